/*
 * Moves files between this side and one peer, from the offer to the finished file. Offers,
 * answers, cancels and the finish go through the module's link as records, while acks and chunks
 * go through the transfer's own socket. The receiver drives the flow: each ack names the next
 * bytes a slot wants, and the sender replies with that one chunk. list_ holds the live transfers
 * under mu_, and each transfer guards its own state with another mutex. Each ending passes through
 * Claim first and Free last, so a transfer ends once, whichever side or thread ends it.
 */
#include "controls/quillet/quillet_file_transfer.h"

#include <QDebug>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "controls/quillet/quillet_file_form.h"
#include "controls/quillet/quillet_handlers.h"
#include "controls/quillet/quillet_hub.h"
#include "controls/quillet/quillet_link.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_record_body.h"
#include "shared/base/md5.h"
#include "shared/base/record.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/file_transfer_records.h"

namespace zarvelin::quillet {

namespace {

// Blanks inside the text stay: " a b " becomes "a b". Text made of blanks alone, or no text, gives
// an empty string; without the npos test, substr would be called with a position past the end and
// throw.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) {
    return {};
  }
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char holds for bytes above 127 where char is signed.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A single pwrite may store fewer bytes than asked, so the loop goes on from where it stopped: 10
// bytes of which 4 were written continue at data + 4 and at + 4. A signal (EINTR) just repeats the
// call. On false, part of the data may already be in the file.
bool PWriteAll(int fd, const std::uint8_t *data, std::size_t n, std::int64_t at) {
  std::size_t put = 0;
  while (put < n) {
    const ssize_t w = ::pwrite(fd, data + put, n - put, static_cast<off_t>(at + put));
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    put += static_cast<std::size_t>(w);
  }
  return true;
}

// Returns n when all was read, fewer when the file ends first, and -1 on an error. CopyAndSync
// takes 0 as the end of the file, and SendChunkLocked treats anything below n as a failed read.
std::int64_t PReadAll(int fd, std::uint8_t *data, std::size_t n, std::int64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, data + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (r == 0) {
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

// The lowest position of the slots in use: every byte below it is in the
// temporary file.
std::int64_t ContiguousEnd(const std::array<QuilletFileSlot, kQuilletFileSlots> &table,
                           std::int64_t allocatedEnd) {
  // With slots in use at 100 and 300 and an allocated end of 400, the result is 100, since the
  // bytes from 100 on may have holes. With no slot in use, all that was allocated has come in and
  // allocatedEnd is the answer.
  std::int64_t low = allocatedEnd;
  for (const QuilletFileSlot &s : table) {
    if (s.InUse) {
      low = std::min<std::int64_t>(low, s.Current);
    }
  }
  return low;
}

// Rounds to the nearest K, halves upward: 1536 bytes show as "2", 512 as "1" and 511 as "0".
std::string RoundedK(std::int64_t bytes) {
  return std::to_string(
      static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) / 1024.0)));
}

} // namespace

// ---- Disk ----

int QuilletFileSystem::Rename(const std::filesystem::path &from, const std::filesystem::path &to) {
  // Returns the errno value instead of a bool because MoveReplacing must tell EXDEV, a move
  // between file systems, from the other failures.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The target must not exist: O_EXCL makes the open fail otherwise, so MoveReplacing removes the
// old part file first. On failure a partly written target may remain, and the caller removes it.
bool QuilletFileSystem::CopyAndSync(const std::filesystem::path &from,
                                    const std::filesystem::path &to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  std::int64_t at = 0;
  bool ok = true;
  for (;;) {
    const std::int64_t n = PReadAll(in, buffer.data(), buffer.size(), at);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    if (!PWriteAll(out, buffer.data(), static_cast<std::size_t>(n), at)) {
      ok = false;
      break;
    }
    at += n;
  }
  // The data must be on disk before the caller renames the copy into place and removes the source.
  ok = ok && ::fsync(out) == 0;
  ::close(in);
  // close stands first so that it runs even when ok is already false; the other way round, the
  // short circuit would leave the descriptor open. A failed close also counts as a failed copy.
  ok = ::close(out) == 0 && ok;
  return ok;
}

bool QuilletFileSystem::Remove(const std::filesystem::path &path) {
  return ::unlink(path.c_str()) == 0;
}

QuilletFileSystem &PosixQuilletFileSystem() {
  static QuilletFileSystem fs;
  return fs;
}

// Tries a plain rename, which replaces the target in one step. Between file systems rename fails
// with EXDEV, so the data are copied to a part file beside the target and that is renamed. The
// target therefore holds either its old content or the whole new file. The source is removed last,
// and on false it is still there.
bool MoveReplacing(QuilletFileSystem &fs, const std::filesystem::path &from,
                   const std::filesystem::path &to) {
  const int err = fs.Rename(from, to);
  if (err == 0) {
    return true;
  }
  if (err != EXDEV) {
    return false;
  }
  std::filesystem::path part = to;
  part += ".zarvelin-part";
  fs.Remove(part); // left by an earlier failed try
  if (!fs.CopyAndSync(from, part) || fs.Rename(part, to) != 0) {
    fs.Remove(part);
    return false;
  }
  fs.Remove(from);
  return true;
}

// ---- One transfer ----

TQuilletTransmitFile::TQuilletTransmitFile(Params p) : p_(std::move(p)) {
  // Reads p_, not p, whose content has been moved away. The peer is the other side: the sender
  // when this side receives, else the receiver.
  PeerId = p_.Receiving ? p_.SenderId : p_.ReceiverId;
}

TQuilletTransmitFile::~TQuilletTransmitFile() {
  // Free and Complete set fd_ to -1 after closing, so the descriptor is closed here only when
  // neither has done so.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Copies the state under one lock, so its values belong to the same moment. The block buffers are
// cleared in the copy only; the transfer keeps its own.
TQuilletTransmitFile::State TQuilletTransmitFile::Snapshot() const {
  std::lock_guard lock(mu_);
  State s;
  s.Active = active_;
  s.Completed = completed_;
  s.Ended = ended_;
  s.BytesDone = bytesDone_;
  s.AllocatedEnd = allocatedEnd_;
  s.Target = target_;
  s.Temp = temp_;
  s.Slots = slots_;
  for (QuilletFileSlot &slot : s.Slots) {
    slot.Data.clear();
  }
  return s;
}

// ---- The transfers ----

TQuilletFiles::TQuilletFiles(QuilletFileOptions options)
    : options_(std::move(options)),
      fs_(options_.fileSystem != nullptr ? options_.fileSystem : &PosixQuilletFileSystem()) {}

TQuilletFiles::~TQuilletFiles() = default;

// A module given in the options goes before the current one. With neither, it throws, so the
// callers can use the reference without a test.
QuilletModule &TQuilletFiles::Module() const {
  QuilletModule *m = options_.module != nullptr ? options_.module : CurrentModule();
  if (m == nullptr) {
    throw std::logic_error("the file transfers run without a module");
  }
  return *m;
}

std::filesystem::path TQuilletFiles::TempFolder() const {
  return Module().Folder() / "tmp";
}

std::string TQuilletFiles::WindowText() const {
  std::lock_guard lock(textMu_);
  return text_;
}

std::int64_t TQuilletFiles::FullScale() const {
  std::lock_guard lock(textMu_);
  return fullScale_;
}

// Text and scale change under one lock. TransmitFile and FileOffer call this before they post to
// the window, so the posted call runs with the new text already in place.
void TQuilletFiles::SetText(std::string text, std::int64_t fullScale) {
  std::lock_guard lock(textMu_);
  text_ = std::move(text);
  fullScale_ = fullScale;
}

// The window is looked up when the posted function runs, not when it is posted, because it may be
// closed in between; then fn is dropped. fn must own what it captures, as it runs after the caller
// may have returned.
void TQuilletFiles::PostToWindow(std::function<void(TTrFileForm &)> fn) {
  QuilletModule *m = &Module();
  m->Hub().Dispatcher().Post([m, fn = std::move(fn)] {
    if (auto *w = dynamic_cast<TTrFileForm *>(m->Hub().FileWindow())) {
      fn(*w);
    }
  });
}

void TQuilletFiles::SendRecord(std::uint8_t code, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> packet;
  packet.reserve(1 + body.size());
  packet.push_back(code);
  packet.insert(packet.end(), body.begin(), body.end());
  Module().Link().SendBuffer(packet.data(), packet.size());
}

void TQuilletFiles::SendRefusal(std::int32_t sender, const std::string &taskId) {
  TFileReply r;
  r.SenderId = sender;
  r.Accepted = false;
  r.TaskId = taskId;
  SendRecord(cmdFileReply, Body(r));
}

// The wanted id is trimmed and compared without regard to case. The shared pointer keeps the
// transfer alive after mu_ is released, but another thread may end it meanwhile, so callers test
// ended_ or go through Claim.
std::shared_ptr<TQuilletTransmitFile>
TQuilletFiles::FindFileTransfer(std::string_view taskId) const {
  const std::string id = Trim(taskId);
  std::lock_guard lock(mu_);
  for (const auto &t : list_) {
    if (SameText(t->p_.TaskId, id)) {
      return t;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<TQuilletTransmitFile>> TQuilletFiles::Transfers() const {
  std::lock_guard lock(mu_);
  return list_;
}

// mu_ is released before the module's own list is touched, so the two are not locked inside each
// other. The module gets a raw pointer, which Claim takes out again.
void TQuilletFiles::Add(const std::shared_ptr<TQuilletTransmitFile> &t) {
  {
    std::lock_guard lock(mu_);
    list_.push_back(t);
  }
  Module().FileTransfers().Add(t.get());
}

// Decides who ends a transfer: the caller that finds it in list_ and erases it gets true and must
// go on to Free. A later or simultaneous caller gets false and must do nothing more. So a finish
// and a cancel that cross cannot both report or both send.
bool TQuilletFiles::Claim(const std::shared_ptr<TQuilletTransmitFile> &t) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(list_.begin(), list_.end(), t);
    if (it == list_.end()) {
      return false;
    }
    list_.erase(it);
  }
  Module().FileTransfers().Remove(t.get());
  return true;
}

// Call it only after a successful Claim. Setting ended_ under the lock stops handlers that already
// hold the pointer from using the file or socket. After Complete fd_ is already -1, so the
// truncation applies only to transfers that were broken off.
void TQuilletFiles::Free(const std::shared_ptr<TQuilletTransmitFile> &t) {
  std::uint64_t generation;
  {
    std::lock_guard lock(t->mu_);
    t->ended_ = true;
    if (t->fd_ >= 0) {
      if (t->p_.Receiving) {
        // Only what came in one piece from byte 0 is kept.
        (void)::ftruncate(t->fd_, ContiguousEnd(t->slots_, t->allocatedEnd_));
      }
      ::close(t->fd_);
      t->fd_ = -1;
    }
    t->socket_.reset();
    generation = t->windowGeneration_;
  }
  Module().Hub().CloseFileWindow(generation);
}

std::shared_ptr<TQuilletTransmitFile> TQuilletFiles::Create(TQuilletTransmitFile::Params p,
                                                            const UdpEndpointText &peerLan,
                                                            const UdpEndpointText &peerPublic) {
  // One session in all: every voice, video and file session ends first.
  if (options_.endAv) {
    options_.endAv();
  }
  // The old transfers must end before the new window is made, since Free closes the window each
  // was made with. The new window's generation is stored for the same use later.
  EndAll();
  QuilletModule &m = Module();
  m.Hub().CreateFileWindow();
  auto t = std::make_shared<TQuilletTransmitFile>(std::move(p));
  t->windowGeneration_ = m.Hub().FileWindowGeneration();
  const std::int32_t peer = t->PeerId;
  t->socket_ = std::make_unique<TMySocket>(m.Transport(), peer);
  // The receiver already has the peer's addresses from the offer and connects now. The sender
  // learns them with the answer and connects in FileAnswer.
  if (t->p_.Receiving) {
    m.Transport().SetPeerLan(peerLan);
    m.Transport().SetPeerPublic(peerPublic);
    t->socket_->Connect();
  }
  return t;
}

// Refusals come as exceptions, thrown before Create, so a bad path leaves running sessions alone.
// The checks use the open descriptor, so they hold for the very file that is sent later.
void TQuilletFiles::TransmitFile(std::int32_t peer, const std::string &peerName,
                                 const std::string &path) {
  QuilletModule &m = Module();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kQuilletMaxFileSize) {
    ::close(fd);
    throw std::runtime_error("not a file that can be sent: " + path);
  }
  const auto bare = BareOfferedName(std::filesystem::path(path).filename().string());
  if (!bare) {
    ::close(fd);
    throw std::runtime_error("no file name: " + path);
  }
  const std::int32_t own = m.OwnId();
  TQuilletTransmitFile::Params p;
  p.Receiving = false;
  p.SenderId = own;
  p.ReceiverId = peer;
  p.ReceiverName = peerName;
  p.Path = path;
  p.Size = static_cast<std::int64_t>(st.st_size);
  p.FileKey = MakeFileKey(*bare, p.Size);
  // With own id 7, peer 9, key K and clock 1000 the task id is "7_9_K_1000". The time keeps two
  // offers of the same file to the same peer apart.
  p.TaskId = std::to_string(own) + "_" + std::to_string(peer) + "_" + p.FileKey + "_" +
             std::to_string(static_cast<std::uint64_t>(m.ClockSource().NowMs()));
  auto t = Create(std::move(p), {}, {});
  // Set before Add makes the transfer visible to other threads, so no lock is needed yet.
  t->fd_ = fd;

  TFileOffer o;
  o.ReceiverId = peer;
  o.SenderId = own;
  o.FileKey = t->p_.FileKey;
  o.TaskId = t->p_.TaskId;
  o.FileName = *bare;
  o.FileSize = t->p_.Size;
  o.Picture = false;
  if (auto members = MakeChatMembers({own, peer})) {
    o.Members = *members;
  }
  const UdpEndpointText lan = m.Transport().OwnLan();
  const UdpEndpointText pub = m.Transport().OwnPublic();
  o.LocalIP = lan.ip;
  o.LocalPort = lan.port;
  o.PublicIP = pub.ip;
  o.PublicPort = pub.port;
  // Listed before the offer leaves, so that a fast answer finds the transfer.
  Add(t);
  SendRecord(cmdFileOffer, Body(o));
  SetText("您要向" + peerName + "发送\"" + *bare + "\"文件", t->p_.Size);
  PostToWindow([](TTrFileForm &w) { w.ShowSending(); });
}

void TQuilletFiles::FileOffer(std::span<const std::uint8_t> body) {
  auto o = TryDecodeRecord<TFileOffer>(body);
  if (!o) {
    return;
  }
  QuilletModule &m = Module();
  const std::int32_t own = m.OwnId();
  auto key = CheckFileKey(o->FileKey);
  if (o->ReceiverId != own || o->SenderId == own || !key || !IsValidTaskId(o->TaskId) ||
      o->FileSize < 0 || o->FileSize > kQuilletMaxFileSize) {
    return; // not an offer this side can take: dropped
  }
  // A valid offer whose name cannot be used is refused with a record, so that the sender learns of
  // it; the malformed offers above get no reply. Both happen before Create and so do not disturb a
  // running session.
  auto name = BareOfferedName(o->FileName);
  if (!name) {
    SendRefusal(o->SenderId, o->TaskId);
    return;
  }
  std::string senderName;
  if (auto peer = m.FindUserItem(o->SenderId); peer && !peer->nickName.empty()) {
    senderName = peer->nickName;
  } else {
    senderName = std::string(kUnknownPeerName);
  }
  TQuilletTransmitFile::Params p;
  p.Receiving = true;
  p.Picture = o->Picture;
  p.SenderId = o->SenderId;
  p.ReceiverId = own;
  p.SenderName = senderName;
  p.Path = *name;
  p.Size = o->FileSize;
  p.FileKey = *key;
  p.TaskId = o->TaskId;
  auto t = Create(std::move(p), {DottedIpv4OrEmpty(o->LocalIP), o->LocalPort},
                  {DottedIpv4OrEmpty(o->PublicIP), o->PublicPort});
  Add(t);
  SetText("您要接收" + senderName + "送的\"" + *name + "\"文件吗？", o->FileSize);
  PostToWindow([](TTrFileForm &w) { w.ShowOffer(); });
}

// Handles the receiver's reply on the sending side. The record's SenderId names the sender of the
// file, so it must match this transfer's. A repeated acceptance does no harm, as StartSending
// returns once the transfer is active.
void TQuilletFiles::FileAnswer(std::span<const std::uint8_t> body) {
  auto r = TryDecodeRecord<TFileReply>(body);
  if (!r) {
    return;
  }
  auto t = FindFileTransfer(r->TaskId);
  if (!t || t->p_.Receiving || r->SenderId != t->p_.SenderId) {
    return;
  }
  if (!r->Accepted) {
    Refuse(t);
    return;
  }
  QuilletModule &m = Module();
  // The transport holds the addresses of one peer, so they are set only while that peer is this
  // transfer's.
  if (m.Transport().PeerId() == t->PeerId) {
    m.Transport().SetPeerLan({DottedIpv4OrEmpty(r->LocalIP), r->LocalPort});
    m.Transport().SetPeerPublic({DottedIpv4OrEmpty(r->PublicIP), r->PublicPort});
  }
  {
    std::lock_guard lock(t->mu_);
    if (t->socket_) {
      t->socket_->Connect();
    }
  }
  StartSending(t);
}

void TQuilletFiles::FileCancel(std::span<const std::uint8_t> body) {
  auto r = TryDecodeRecord<TFileCancel>(body);
  if (!r) {
    return;
  }
  auto t = FindFileTransfer(r->TaskId);
  if (t && t->p_.Receiving && r->ReceiverId == t->p_.ReceiverId) {
    Cancel(t);
  }
}

// OtherId must be this side and ByUserId the peer. Since the peer's id is passed on, Interrupt
// sends no record back and the two sides do not echo each other.
void TQuilletFiles::FileInterrupt(std::span<const std::uint8_t> body) {
  auto r = TryDecodeRecord<TFileInterrupt>(body);
  if (!r) {
    return;
  }
  auto t = FindFileTransfer(r->TaskId);
  if (t && r->OtherId == t->OwnSideId() && r->ByUserId == t->PeerId) {
    Interrupt(t, r->ByUserId);
  }
}

void TQuilletFiles::FileFinished(std::span<const std::uint8_t> body) {
  auto r = TryDecodeRecord<TFileFinished>(body);
  if (!r) {
    return;
  }
  auto t = FindFileTransfer(r->TaskId);
  if (t && !t->p_.Receiving && r->SenderId == t->p_.SenderId && r->ReceiverId == t->p_.ReceiverId) {
    {
      std::lock_guard lock(t->mu_);
      // Set before Complete so that an ack arriving meanwhile is no longer served by FileAck.
      t->completed_ = true;
    }
    Complete(t);
  }
}

// May be called by the answer, by the first ack or by Start, in whatever order they come; active_
// lets the first one through. lastShownMs_ begins at the start time, so the first progress text
// waits a full interval.
void TQuilletFiles::StartSending(const std::shared_ptr<TQuilletTransmitFile> &t) {
  {
    std::lock_guard lock(t->mu_);
    if (t->ended_ || t->active_) {
      return;
    }
    t->active_ = true;
    t->startMs_ = Module().ClockSource().NowMs();
    t->lastShownMs_ = t->startMs_;
  }
  PostToWindow([](TTrFileForm &w) { w.ShowProgressText(); });
}

void TQuilletFiles::StartAll(QWidget *parent, const QuilletSaveDialog &dialog) {
  // Works on a copy of the list, because Start may complete a transfer and so erase it from list_.
  for (const auto &t : Transfers()) {
    Start(t, parent, dialog);
  }
}

// For a received file this asks for the target, makes the temporary file, accepts the offer and
// requests the first blocks. The lock is not held while the dialog runs, so the state is checked
// again afterwards. Until active_ is set, FileChunk drops what arrives, and an early return leaves
// the offer open for another try.
void TQuilletFiles::Start(const std::shared_ptr<TQuilletTransmitFile> &t, QWidget *parent,
                          const QuilletSaveDialog &dialog) {
  if (!t->p_.Receiving) {
    StartSending(t);
    return;
  }
  QuilletModule &m = Module();
  {
    std::lock_guard lock(t->mu_);
    if (t->ended_ || t->active_) {
      return;
    }
    if (t->socket_) {
      t->socket_->Connect();
    }
    t->slots_ = {};
    t->allocatedEnd_ = 0;
    t->bytesDone_ = 0;
  }
  PostToWindow([](TTrFileForm &w) { w.ShowProgressText(); });

  const std::filesystem::path tmp = TempFolder();
  std::filesystem::path target;
  if (t->p_.Picture) {
    const std::filesystem::path folder = tmp / "Screens" / std::to_string(t->p_.SenderId);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    target = folder / ("R" + t->p_.Path);
  } else {
    if (!dialog) {
      return;
    }
    // extension() includes the dot and the dialog is given the suffix without it: "a.tar.gz" gives
    // "gz". A name without an extension gives an empty suffix, where substr(1) would throw.
    const std::string ext = std::filesystem::path(t->p_.Path).extension().string();
    std::optional<std::string> chosen =
        dialog(parent, t->p_.Path, ext.empty() ? std::string() : ext.substr(1));
    if (!chosen || chosen->empty()) {
      return; // cancelled: the offer stays open
    }
    target = *chosen;
  }
  // The dialog may have run for a while: the sender may have cancelled.
  if (FindFileTransfer(t->p_.TaskId) != t) {
    return;
  }

  // The temporary file: made new every time (no resume), never through a
  // link planted under the key's name.
  const std::filesystem::path temp = tmp / t->p_.FileKey;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    fs_->Remove(temp);
    fd = ::open(temp.c_str(), flags, 0600);
  }
  if (fd < 0) {
    qDebug() << "file transfer: cannot create" << temp.c_str() << std::strerror(errno);
    return;
  }

  bool done = false;
  {
    // The lock is held from here until the first acks are sent. A chunk that comes back at once
    // waits in FileChunk until the slots are set up.
    std::lock_guard lock(t->mu_);
    if (t->ended_ || t->active_) {
      ::close(fd);
      return;
    }
    t->fd_ = fd;
    t->temp_ = temp;
    t->target_ = target;
    t->active_ = true;
    t->startMs_ = m.ClockSource().NowMs();
    t->lastShownMs_ = t->startMs_;

    TFileReply r;
    r.SenderId = t->p_.SenderId;
    r.Accepted = true;
    r.TaskId = t->p_.TaskId;
    const UdpEndpointText lan = m.Transport().OwnLan();
    const UdpEndpointText pub = m.Transport().OwnPublic();
    r.LocalIP = lan.ip;
    r.LocalPort = lan.port;
    r.PublicIP = pub.ip;
    r.PublicPort = pub.port;
    SendRecord(cmdFileReply, Body(r));

    const std::int64_t size = t->p_.Size;
    // Deals out the first blocks, one to a slot. With a file of two and a half blocks and at least
    // three slots, the first two get whole blocks, the third gets the half and the rest stay
    // unused. allocatedEnd_ ends at the end of the last block dealt.
    for (int i = 0; i < kQuilletFileSlots; ++i) {
      const std::int64_t start = static_cast<std::int64_t>(i) * kQuilletBlockSize;
      if (start >= size) {
        break;
      }
      QuilletFileSlot &s = t->slots_[static_cast<std::size_t>(i)];
      s.InUse = true;
      s.Start = s.Current = static_cast<std::int32_t>(start);
      s.End = static_cast<std::int32_t>(std::min<std::int64_t>(start + kQuilletBlockSize, size));
      // No chunk has come yet; the start time lets Resend measure the first wait.
      s.LastChunk = t->startMs_;
      t->allocatedEnd_ = s.End;
    }
    (void)::ftruncate(fd, t->allocatedEnd_);
    for (int i = 1; i <= kQuilletFileSlots; ++i) {
      if (t->slots_[static_cast<std::size_t>(i - 1)].InUse) {
        SendAckLocked(*t, i);
      }
    }
    // True here only for an empty file: no slot was set up and 0 >= 0, so it finishes without a
    // chunk.
    done = t->bytesDone_ >= size;
    if (done) {
      t->completed_ = true;
    }
  }
  // Outside the lock, because Complete takes it again.
  if (done) {
    TFileFinished f;
    f.SenderId = t->p_.SenderId;
    f.ReceiverId = t->p_.ReceiverId;
    f.TaskId = t->p_.TaskId;
    SendRecord(cmdFileFinished, Body(f));
    Complete(t);
    return;
  }
  PostToWindow([](TTrFileForm &w) { w.EnableTimer1(); });
}

// The ack is also the request: Offset is the first byte still missing in the slot's block. Slots
// count from 1 in the records and from 0 in the array. The caller holds t.mu_.
void TQuilletFiles::SendAckLocked(TQuilletTransmitFile &t, int slot) {
  const QuilletFileSlot &s = t.slots_[static_cast<std::size_t>(slot - 1)];
  TFileAck a;
  a.SenderId = t.p_.SenderId;
  a.TaskId = t.p_.TaskId;
  a.Offset = s.Current;
  a.BlockStart = s.Start;
  a.BlockEnd = s.End;
  a.Slot = slot;
  a.BytesDone = static_cast<std::int32_t>(std::min<std::int64_t>(t.bytesDone_, INT32_MAX));
  if (t.socket_) {
    t.socket_->SendFileAck(Body(a));
  }
}

// Asks for the slot's next chunk, moves the slot to the next free block, or retires it. If blocks
// were 100 bytes and the file 250, a slot that finishes with allocatedEnd_ at 200 takes 200 to
// 250, and the next to finish goes out of use. Returns true once every byte is in; the caller must
// then release the lock and call Complete.
bool TQuilletFiles::RequestChunkLocked(TQuilletTransmitFile &t, int slot) {
  QuilletFileSlot &s = t.slots_[static_cast<std::size_t>(slot - 1)];
  const std::int64_t size = t.p_.Size;
  if (s.Current < s.End) {
    SendAckLocked(t, slot);
  } else if (t.allocatedEnd_ < size) {
    s.Start = s.Current = static_cast<std::int32_t>(t.allocatedEnd_);
    s.End = static_cast<std::int32_t>(
        std::min<std::int64_t>(t.allocatedEnd_ + kQuilletBlockSize, size));
    s.Retries = 0;
    t.allocatedEnd_ = s.End;
    (void)::ftruncate(t.fd_, t.allocatedEnd_);
    SendAckLocked(t, slot);
  } else {
    s.InUse = false; // its block is done and none is left
  }
  if (t.bytesDone_ >= size) {
    t.completed_ = true;
    return true;
  }
  return false;
}

void TQuilletFiles::FileChunk(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != 1 + TFileChunk::kSize) {
    return;
  }
  auto c = TryDecodeRecord<TFileChunk>(datagram.subspan(1));
  // Length is checked before it is used to view Data, which keeps the digest and the write within
  // the chunk's buffer.
  if (!c || c->ReceiverId != Module().OwnId() || c->Length < 1 || c->Length > kQuilletChunkSize) {
    return;
  }
  const std::string_view data(reinterpret_cast<const char *>(c->Data.data()),
                              static_cast<std::size_t>(c->Length));
  if (Md5Raw(data) != c->Digest) {
    return; // asked again by the resend timer
  }
  auto t = FindFileTransfer(c->TaskId);
  if (!t || !t->p_.Receiving || c->Slot < 1 || c->Slot > kQuilletFileSlots) {
    return;
  }
  bool done = false;
  {
    std::lock_guard lock(t->mu_);
    if (!t->active_ || t->completed_ || t->ended_ || t->fd_ < 0) {
      return;
    }
    QuilletFileSlot &s = t->slots_[static_cast<std::size_t>(c->Slot - 1)];
    // Exactly the slot's next bytes: a repeat, a chunk ahead of the slot or
    // one outside its block would break the count of bytes in.
    if (!s.InUse || c->BlockStart != s.Start || c->BlockEnd != s.End || c->Offset != s.Current ||
        c->Offset + c->Length > s.End) {
      return;
    }
    // Counters move only after the write has succeeded. After a failure the slot still wants the
    // same bytes, and Resend asks for them again.
    if (!PWriteAll(t->fd_, c->Data.data(), static_cast<std::size_t>(c->Length), c->Offset)) {
      return;
    }
    t->bytesDone_ += c->Length;
    s.Current += c->Length;
    s.LastChunk = Module().ClockSource().NowMs();
    // The progress is settled before the next request leaves, so the peer
    // never sees a request whose bytes the window has yet to count.
    if (t->bytesDone_ < t->p_.Size) {
      ShowProgressLocked(*t, false);
    }
    done = RequestChunkLocked(*t, c->Slot);
  }
  if (done) {
    TFileFinished f;
    f.SenderId = t->p_.SenderId;
    f.ReceiverId = t->p_.ReceiverId;
    f.TaskId = t->p_.TaskId;
    SendRecord(cmdFileFinished, Body(f));
    Complete(t);
  }
}

// Serves one request from the receiver. The block must start on a block boundary, be no longer
// than a block and lie inside the file, and the offset must lie within it. SendChunkLocked relies
// on these limits for its buffer arithmetic.
void TQuilletFiles::FileAck(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != 1 + TFileAck::kSize) {
    return;
  }
  auto a = TryDecodeRecord<TFileAck>(datagram.subspan(1));
  QuilletModule &m = Module();
  if (!a || a->SenderId != m.OwnId()) {
    return;
  }
  auto t = FindFileTransfer(a->TaskId);
  if (!t || t->p_.Receiving || t->PeerId != m.Transport().PeerId()) {
    return;
  }
  const std::int64_t size = t->p_.Size;
  const std::int64_t length = static_cast<std::int64_t>(a->BlockEnd) - a->BlockStart;
  if (a->Slot < 1 || a->Slot > kQuilletFileSlots || a->BlockStart < 0 ||
      a->BlockStart % kQuilletBlockSize != 0 || length < 1 || length > kQuilletBlockSize ||
      a->BlockEnd > size || a->Offset < a->BlockStart || a->Offset >= a->BlockEnd) {
    return;
  }
  StartSending(t); // a request before the answer starts the transfer too
  std::lock_guard lock(t->mu_);
  if (t->ended_ || t->completed_ || t->fd_ < 0) {
    return;
  }
  // The sender does not count for itself; its progress is the receiver's own count, with negative
  // values taken as 0.
  t->bytesDone_ = std::max(0, a->BytesDone);
  ShowProgressLocked(*t, false);
  SendChunkLocked(*t, a->BlockStart, a->BlockEnd, a->Offset, a->Slot);
}

void TQuilletFiles::SendChunkLocked(TQuilletTransmitFile &t, std::int32_t blockStart,
                                    std::int32_t blockEnd, std::int64_t offset, int slot) {
  QuilletFileSlot &s = t.slots_[static_cast<std::size_t>(slot - 1)];
  // The slot keeps its block in memory, so the file is read at the block's first chunk and the
  // later ones come from the buffer. A request for another block, or a first offset asked again,
  // reads anew.
  if (offset == blockStart || s.DataStart != blockStart || s.DataEnd != blockEnd) {
    const auto n = static_cast<std::size_t>(blockEnd - blockStart);
    s.Data.resize(kQuilletBlockSize);
    if (PReadAll(t.fd_, s.Data.data(), n, blockStart) != static_cast<std::int64_t>(n)) {
      // Marks the buffer as holding no block, since a valid block start is not negative. Nothing
      // is sent; the receiver asks again when its wait runs out.
      s.DataStart = s.DataEnd = -1;
      return;
    }
    s.DataStart = blockStart;
    s.DataEnd = blockEnd;
  }
  // The last chunk of a block may be short: with chunks of 1000, a block end of 2500 and an offset
  // of 2000, 500 bytes go out.
  const auto length =
      static_cast<std::int32_t>(std::min<std::int64_t>(kQuilletChunkSize, blockEnd - offset));
  const auto at = static_cast<std::size_t>(offset - blockStart);
  TFileChunk c;
  c.ReceiverId = t.p_.ReceiverId;
  c.TaskId = t.p_.TaskId;
  c.BlockStart = blockStart;
  c.BlockEnd = blockEnd;
  c.Offset = offset;
  c.Length = length;
  std::copy_n(s.Data.begin() + static_cast<std::ptrdiff_t>(at), length, c.Data.begin());
  c.Digest = Md5Raw(std::string_view(reinterpret_cast<const char *>(c.Data.data()),
                                     static_cast<std::size_t>(length)));
  c.Slot = slot;
  if (t.socket_) {
    t.socket_->SendFileChunk(Body(c));
  }
}

// Pictures show no progress. Otherwise a new text is posted only when more than kQuilletProgressMs
// has passed since the last, unless force is set. The caller holds t.mu_; the text is built here
// because the posted function runs later, without that lock.
void TQuilletFiles::ShowProgressLocked(TQuilletTransmitFile &t, bool force) {
  if (t.p_.Picture) {
    return;
  }
  const Millis now = Module().ClockSource().NowMs();
  if (!force && now - t.lastShownMs_ <= kQuilletProgressMs) {
    return;
  }
  if (now == t.startMs_) {
    return; // no time has elapsed yet
  }
  t.lastShownMs_ = now;
  const std::int64_t done = std::clamp<std::int64_t>(t.bytesDone_, 0, t.p_.Size);
  std::string text = "已经传输" + RoundedK(done) + "(K),文件总大小" + RoundedK(t.p_.Size) + "(K)";
  PostToWindow([text = std::move(text), done](TTrFileForm &w) { w.SetProgress(text, done); });
}

// Repeats requests that stayed unanswered. Only receiving transfers need it, as the sender just
// replies to acks. LastChunk moves only when a chunk is stored, so a stalled slot is asked again
// at each call until its data come. Returns false when there are no transfers at all.
bool TQuilletFiles::Resend() {
  const auto all = Transfers();
  if (all.empty()) {
    return false;
  }
  const Millis now = Module().ClockSource().NowMs();
  for (const auto &t : all) {
    if (!t->p_.Receiving) {
      continue;
    }
    std::lock_guard lock(t->mu_);
    if (!t->active_ || t->completed_ || t->ended_) {
      continue;
    }
    for (int i = 1; i <= kQuilletFileSlots; ++i) {
      QuilletFileSlot &s = t->slots_[static_cast<std::size_t>(i - 1)];
      if (s.InUse && s.Current < s.End && now - s.LastChunk >= kQuilletResendMs) {
        ++s.Retries;
        SendAckLocked(*t, i);
      }
    }
  }
  return true;
}

// Ends a transfer whose bytes are all across. The received file is synced and closed before it is
// moved to its target, and the hub is told of it only if the move succeeds. Free comes last and
// closes the window.
void TQuilletFiles::Complete(const std::shared_ptr<TQuilletTransmitFile> &t) {
  if (!Claim(t)) {
    return;
  }
  QuilletModule &m = Module();
  std::filesystem::path temp, target;
  {
    std::lock_guard lock(t->mu_);
    t->ended_ = true;
    if (t->fd_ >= 0) {
      if (t->p_.Receiving) {
        (void)::fsync(t->fd_);
      }
      ::close(t->fd_);
      t->fd_ = -1;
    }
    temp = t->temp_;
    target = t->target_;
  }
  if (t->p_.Receiving) {
    if (MoveReplacing(*fs_, temp, target)) {
      m.Hub().FileReceived(target.string(), t->PeerId, t->PeerName());
    } else {
      qDebug() << "file transfer: cannot move" << temp.c_str() << "to" << target.c_str()
               << "; the data stay in the temporary file";
    }
  } else {
    m.Hub().FileSent(t->p_.Path, t->PeerId, t->PeerName());
  }
  Free(t);
}

// Chooses the ending by state: a running transfer is interrupted, an unanswered offer is refused
// by the receiver or cancelled by the sender. The lock is released before the choice because Free,
// which each of them reaches, takes it again.
void TQuilletFiles::EndTransfer(const std::shared_ptr<TQuilletTransmitFile> &t) {
  bool active;
  {
    std::lock_guard lock(t->mu_);
    active = t->active_;
  }
  if (active) {
    Interrupt(t, t->OwnSideId());
  } else if (t->p_.Receiving) {
    Refuse(t);
  } else {
    Cancel(t);
  }
}

void TQuilletFiles::Interrupt(const std::shared_ptr<TQuilletTransmitFile> &t,
                              std::int32_t byUserId) {
  if (!Claim(t)) {
    return;
  }
  // A record goes out only when this side interrupts; when the peer did, it already knows.
  if (byUserId == t->OwnSideId()) {
    TFileInterrupt r;
    r.OtherId = t->PeerId;
    r.ByUserId = byUserId;
    r.TaskId = t->p_.TaskId;
    SendRecord(cmdFileInterrupt, Body(r));
  }
  Free(t);
}

void TQuilletFiles::Cancel(const std::shared_ptr<TQuilletTransmitFile> &t) {
  if (!Claim(t)) {
    return;
  }
  // Only the sender announces a cancel. On the receiving side this runs because the sender's
  // cancel came in, so there is nothing to tell.
  if (!t->p_.Receiving) {
    TFileCancel r;
    r.ReceiverId = t->p_.ReceiverId;
    r.TaskId = t->p_.TaskId;
    SendRecord(cmdFileCancel, Body(r));
  }
  Free(t);
}

void TQuilletFiles::Refuse(const std::shared_ptr<TQuilletTransmitFile> &t) {
  if (!Claim(t)) {
    return;
  }
  // On the sending side this runs when the peer's refusal has arrived, so none is sent back.
  if (t->p_.Receiving) {
    SendRefusal(t->p_.SenderId, t->p_.TaskId);
  }
  Free(t);
}

void TQuilletFiles::EndAll() {
  // Loops over a copy, since each ending erases its transfer from list_.
  for (const auto &t : Transfers()) {
    try {
      EndTransfer(t);
    } catch (...) {
      // A send's error is swallowed; the other transfers still end.
    }
  }
}

// Returns null when the module's sessions are not the split kind or their file half is not a
// TQuilletFiles, so callers must test the result. The module keeps ownership.
TQuilletFiles *FileSessionsOf(QuilletModule &module) {
  auto *split = dynamic_cast<TSplitQuilletSessions *>(&module.Sessions());
  return split != nullptr ? dynamic_cast<TQuilletFiles *>(split->Files()) : nullptr;
}

} // namespace zarvelin::quillet
