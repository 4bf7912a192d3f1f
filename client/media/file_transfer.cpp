/*
 * Carries files and pictures between two users: packets through the server make, accept and end an
 * offer, while a peer link carries the data. The receiver drives the flow: each slot requests one
 * chunk of its block, checks and writes the answer, then requests the next, and a timer repeats
 * requests that stay unanswered. Once all bytes are in, the receiver tells the sender and each
 * side hands its transfer to a mover thread. Windows belong to the UI thread, the running link,
 * stream and slots to the transfer thread, and OnUi and OnEngine cross between them. A transfer
 * that ends leaves the client's list and releases its link and stream through Free.
 */
#include "client/media/file_transfer.h"

#include "client/media/move_file.h"
#include "client/media/transfer_thread.h"
#include "shared/base/md5.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvelin {

namespace {

// The result is a view into the argument, so the caller's text has to outlive it. Text made only
// of white space gives an empty view. The casts are needed because isspace is undefined for
// negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, which keeps the three-iterator form of std::equal inside b. Case
  // is folded byte by byte, so multi-byte characters get no folding of their own.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Makes names and paths from the peer or the disk usable inside the chat markup. The apostrophe is
// not escaped, so the result may stand in text or in double-quoted attributes, but not in
// single-quoted ones.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// The shortest decimal text of a number, as a general float format writes
// it ("12.345", "1", "1.2").
std::string FloatText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// The task id as it travels (trimmed) if it is well formed.
std::optional<std::string> WireTaskId(const std::string &raw) {
  const std::string_view t = Trim(raw);
  if (!IsValidTaskId(t)) {
    return std::nullopt;
  }
  return std::string(t);
}

// The note kept beside a temporary file: whose file it is, its full size, and the position below
// which all bytes are stored.
struct Sidecar {
  std::int32_t Sender = 0;
  std::int64_t Size = -1;
  std::int64_t Position = -1;
};

// Reads what WriteSidecar writes, so the two formats have to change together. All three numbers
// must be present in that order, and the position must lie within the size: size=1000 with
// position=1500 gives no note, and the transfer then starts from the beginning.
std::optional<Sidecar> ParseSidecar(const std::string &text) {
  Sidecar s;
  long long sender = 0;
  long long size = 0;
  long long position = 0;
  if (std::sscanf(text.c_str(), "sender=%lld\nsize=%lld\nposition=%lld", &sender, &size,
                  &position) != 3 ||
      size < 0 || position < 0 || position > size) {
    return std::nullopt;
  }
  s.Sender = static_cast<std::int32_t>(sender);
  s.Size = size;
  s.Position = position;
  return s;
}

} // namespace

// ---- TFileTransferWindow ----

std::string TFileTransferWindow::TextToHtml(const std::string &text) const {
  return EscapeHtml(text);
}

std::string TFileTransferWindow::PathToHtml(const std::string &path) const {
  return EscapeHtml(path);
}

// ---- TTransmitFile: texts ----

std::string TTransmitFile::SizeText(std::int64_t size) {
  // The division is whole, so 1024 shows as bytes, 1025 as "1 K" and 2048 as "2 K".
  if (size <= 1024) {
    return std::to_string(size) + " 字节";
  }
  return std::to_string(size / 1024) + " K";
}

std::string TTransmitFile::CountText(std::int64_t size) {
  if (size < 1001) {
    return std::to_string(size) + " 字节";
  }
  return std::to_string(size / 1024) + " K";
}

std::string TTransmitFile::SpeedText(std::int64_t speed) {
  // The number is cut to its first three characters and written again:
  // 12.345 shows as 12, 1.234 as 1.2.
  auto cut = [](double v) {
    // The cut can end in the decimal point, as in "12."; reading the text back as a number and
    // writing it again drops that point.
    std::string t = FloatText(v).substr(0, 3);
    return FloatText(std::strtod(t.c_str(), nullptr));
  };
  if (speed > 1000000) {
    return cut(static_cast<double>(speed) / 1000000.0) + "M/秒";
  }
  if (speed > 1000) {
    return cut(static_cast<double>(speed) / 1000.0) + "K/秒";
  }
  return cut(static_cast<double>(speed)) + "字节/秒";
}

// ---- TTransmitFile ----

TTransmitFile::TTransmitFile(TFileTransferClient &client, Params params)
    : client_(client), p_(std::move(params)) {}

TTransmitFile::~TTransmitFile() = default;

std::filesystem::path TTransmitFile::TempPath() const {
  // The key alone names the file. Two transfers with the same key would therefore share it, which
  // is why KeyInUse is asked before one starts to write.
  return client_.CacheDir() / p_.FileKey;
}

// Builds the link on the transfer thread and keeps one that already exists, so a second call is
// harmless. With an engine, PrepareLink runs here on the caller's thread and returns the factory;
// otherwise MakeLink is used. A receiver knows the sender's endpoints from the offer and connects
// once its link is ready. A sender has to wait for the reply, see SetPeerEndpointsAndConnect.
void TTransmitFile::CreateLink() {
  const TFileTransferOptions &o = client_.Options();
  TFileLinkFactory make = o.PrepareLink && client_.HasEngine() ? o.PrepareLink() : o.MakeLink;
  client_.OnEngine([self = shared_from_this(), make = std::move(make)] {
    if (self->freed_ || self->link_ || !make) {
      return;
    }
    self->link_ = make(self->PeerId(), self.get());
    if (self->link_ && self->p_.Receiving) {
      self->link_->SetPeerEndpoints(self->p_.PeerLocal, self->p_.PeerPublic);
      // The callback takes a plain pointer to the link, so it does not own the transfer that owns
      // the link.
      TFileLink *link = self->link_.get();
      self->link_->WhenReady([link] { link->Connect(); });
    }
  });
}

// The sender's half of connecting, called when the reply brings the receiver's endpoints. It is
// posted after CreateLink's step, so a link that could be made is already in place.
void TTransmitFile::SetPeerEndpointsAndConnect(const TEndpoint &local, const TEndpoint &pub) {
  client_.OnEngine([self = shared_from_this(), local, pub] {
    if (self->link_ && !self->freed_) {
      self->link_->SetPeerEndpoints(local, pub);
      self->link_->Connect();
    }
  });
}

// Returns an error text, or no value on success. The file is opened and its size checked before
// any link is made, so a failure sends nothing to the peer. Success means that the offer is
// queued, not that it has gone out.
std::optional<std::string> TTransmitFile::OpenAndOffer() {
  std::string error;
  stream_ = client_.Files().OpenRead(p_.LocalPath, error);
  if (!stream_) {
    return error;
  }
  p_.FileSize = stream_->Size();
  if (p_.FileSize < 0) {
    stream_.reset();
    return std::string("the file's size cannot be read");
  }
  // Block bounds are held in 32-bit integers further down, so the size has to be limited before a
  // block is ever cut.
  if (p_.FileSize > kMaxTransferSize) {
    stream_.reset();
    return std::string(kFileTooLargeToSend);
  }
  const std::string bare = std::filesystem::path(p_.LocalPath).filename().string();
  if (!p_.PictureMode) {
    // A plain file gets its key and task id here; a picture keeps the ones its caller gave. With
    // sender 5, receiver 9, key K and a clock of 1000, the id is "5_9_K_1000". The cast to an
    // unsigned 32-bit value keeps a minus sign out of the id.
    p_.FileKey = MakeFileKey(bare, p_.FileSize);
    p_.TaskId = std::to_string(p_.SenderId) + "_" + std::to_string(p_.ReceiverId) + "_" +
                p_.FileKey + "_" + std::to_string(static_cast<std::uint32_t>(client_.Now()));
  }
  CreateLink();
  TFileOffer o;
  o.ReceiverId = p_.ReceiverId;
  o.SenderId = p_.SenderId;
  o.FileKey = p_.FileKey;
  o.TaskId = p_.TaskId;
  o.FileName = bare;
  o.FileSize = p_.FileSize;
  o.Picture = p_.PictureMode;
  if (p_.Window != nullptr) {
    // Read now, on the caller's thread, because the offer is encoded later on the transfer thread,
    // where the window must not be touched.
    o.Members = p_.Window->Members();
  }
  // The offer names the endpoints of the transfer's socket, which it knows
  // once the server answered its registration.
  std::weak_ptr<TTransmitFile> weak = weak_from_this();
  // Transfer thread: the link's registration ended.
  auto send = [weak, o]() mutable {
    // The callback holds only a weak reference, so a transfer that ended while its link was still
    // registering is not kept alive and sends no offer.
    auto self = weak.lock();
    if (!self || self->freed_ || !self->link_) {
      return;
    }
    o.LocalIP = self->link_->OwnLocal().IP;
    o.LocalPort = self->link_->OwnLocal().Port;
    o.PublicIP = self->link_->OwnPublic().IP;
    o.PublicPort = self->link_->OwnPublic().Port;
    const auto body = EncodeRecord(o);
    self->SendPacket(cmdFileOffer, body);
  };
  client_.OnEngine([self = shared_from_this(), send = std::move(send)]() mutable {
    if (self->link_) {
      self->link_->WhenReady(std::move(send));
    }
  });
  return std::nullopt;
}

void TTransmitFile::SendPacket(std::uint8_t code, std::span<const std::uint8_t> body) {
  client_.Send(code, body);
}

std::string TTransmitFile::FileGif(const char *name) const {
  return p_.Window != nullptr
             ? p_.Window->PathToHtml((client_.Options().AppDir / "Images" / name).string())
             : std::string();
}

std::string TTransmitFile::ShownPath() const {
  return p_.Window != nullptr ? p_.Window->PathToHtml(p_.LocalPath) : std::string();
}

// Draws the box for an open offer; pictures have none. Its elements carry the task id, so later
// steps find the right box among several. The link prefixes written here are the ones HandleLink
// looks for, and the two have to stay in step.
void TTransmitFile::WriteInvitation() {
  TFileTransferWindow *w = p_.Window;
  if (w == nullptr || p_.PictureMode) {
    return;
  }
  const std::string &id = p_.TaskId;
  std::string h;
  h += "<table width=\"100%\" style=\"font-size:9pt;border:1px solid "
       "#808080;background-color:#FFFFCE;padding:2px;Scolor:#545454;margin-top:2px;margin-"
       "bottom:5px;filter: alpha(opacity=80);\"><tr><td>";
  h += "<img id=\"Image_" + id + "\" src=\"" + FileGif("File.gif") + "\" align=\"absbottom\"> ";
  if (p_.Receiving) {
    h += w->TextToHtml(p_.SenderName) + " 要给您发送文件：" + ShownPath() + "（" +
         SizeText(p_.FileSize) + "）<br>";
  } else {
    h += " 您要给 " + w->TextToHtml(p_.ReceiverName) + " 发送文件：" + ShownPath() + "（" +
         SizeText(p_.FileSize) + "）<br>";
  }
  h += "<span id=\"Percent_" + id + "\" style=\"position:relative;top:18px;left:5px;\">" +
       std::string(p_.Receiving ? "等待您的回应..." : "等待对方回应...") + "</span><br>";
  h += "<table  width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"1\" "
       "bgcolor=\"#808080\" style=\"margin-bottom:5px\">";
  h += "   <tr bgcolor=\"#FFFFCE\">";
  h += "     <td>";
  h += "       <table width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
       "bgcolor=\"#FFFFCE\" height=\"18\">";
  h += "       <tr bgcolor=\"#FFFFCE\">";
  // The bar is two cells whose widths add up to 100%. DrawProgress widens this one and narrows the
  // next by the same amount.
  h += "<td id=\"Completed_" + id + "\" width=\"0%\" bgcolor=\"#5FFF3F\"></td>";
  h += "<td id=\"Undone_" + id + "\" width=\"100%\" ></td>";
  h += "      </tr>";
  h += "      </table>";
  h += "    </td>";
  h += "  </tr>";
  h += "</table>";
  h += "<span id=\"Action" + id + "\">";
  if (p_.Receiving) {
    h += "<a href=\"TFAccept_" + id + "\" title=\"接受此文件\">接受</a>　" +
         "<a href=\"TFdecline_" + id + "\" title=\"拒绝接受此文件\">拒绝</a> ";
  } else {
    h += "<a href=\"TFCancel_" + id + "\" title=\"取消发送此文件\">取消</a> ";
  }
  h += "</span>";
  h += "</td></tr></table>";
  w->AppendHtml(h);
}

// Begins the data phase on either side: the sender once its offer is accepted, the receiver once
// the user accepts or at once for a picture. It returns nothing, and a receiver that cannot begin
// simply leaves running_ false, which callers can test. A transfer already running, finished or
// freed is left alone, so a second click does no harm.
void TTransmitFile::Start() {
  // Held for the whole call, because other events may end the transfer while a question to the
  // user is open and drop it from the client's list.
  auto self = shared_from_this();
  TFileTransferWindow *w = p_.Window;
  if (running_ || finished_ || freed_) {
    return;
  }
  if (!p_.Receiving) {
    // The transfer thread reads these once it sees running_.
    startTick_ = client_.Now();
    startTickSet_ = true;
    elapsed_ = 0;
    lastShown_ = 0;
    running_ = true;
    client_.OnEngine([self] {
      // The requests are moved out before they are replayed. running_ is already true, so FileAck
      // now answers them instead of storing them again.
      auto early = std::move(self->early_);
      self->early_.clear();
      for (const auto &body : early) {
        self->FileAck(body);
      }
    });
    if (!p_.PictureMode && w != nullptr) {
      w->SetInnerHtml(PercentId(), "准备发送文件...");
      w->SetInnerHtml(ActionId(),
                      "<a href=\"TFStop_" + p_.TaskId + "\" title=\"中断传输文件\" >中断</a> ");
    }
    return;
  }
  // Two transfers writing the same temporary file would spoil each other.
  if (client_.KeyInUse(p_.FileKey, this)) {
    if (w != nullptr && !p_.PictureMode) {
      w->ShowInformation(kSameTransferRunning);
    }
    return;
  }
  TFileLayer &files = client_.Files();
  // 1. The target.
  if (p_.PictureMode) {
    // Each sender has a folder of their own: "a.png" from user 42 is stored as "42/Ra.png" below
    // the screens folder.
    const auto folder = client_.ScreensDir() / std::to_string(p_.SenderId);
    files.CreateDirectories(folder);
    targetPath_ = folder / ("R" + p_.LocalPath);
  } else {
    if (w == nullptr) {
      return;
    }
    const TFileTransferSettings settings = client_.Settings();
    std::filesystem::path suggested = p_.LocalPath;
    // The configured folder is used only if it exists at this moment; otherwise the bare file name
    // is suggested.
    const std::string saveDir(Trim(settings.SaveFilePath));
    if (!saveDir.empty() && files.IsDirectory(saveDir)) {
      suggested = std::filesystem::path(saveDir) / p_.LocalPath;
    }
    std::string suffix = std::filesystem::path(p_.LocalPath).extension().string();
    // extension() includes the dot, while the dialog gets the suffix without it: ".txt" becomes
    // "txt". A name without an extension leaves the suffix empty.
    if (!suffix.empty() && suffix.front() == '.') {
      suffix.erase(0, 1);
    }
    auto chosen = w->AskSavePath(suggested, suffix);
    if (!chosen || chosen->empty() || freed_) {
      return; // the offer stays open
    }
    targetPath_ = *chosen;
  }
  // 2. The temporary file: resumed when its note names this sender and
  // size, else started empty.
  const auto temp = TempPath();
  // The size of the temporary file alone does not tell how much was received, since BeginReceiving
  // extends the file ahead of the data. Only the note beside it gives a position that can be
  // continued from.
  std::int64_t resumeFrom = 0;
  if (const auto tempSize = files.FileSize(temp)) {
    if (const auto text = files.ReadSmallText(temp.string() + ".part")) {
      if (const auto note = ParseSidecar(*text);
          note && note->Sender == p_.SenderId && note->Size == p_.FileSize) {
        // The smaller value wins: a note at 60000 with a file of 40000 bytes continues from 40000.
        // Pictures continue without a question; for a file the user may decline, and then it
        // starts empty.
        const std::int64_t at = std::min(note->Position, *tempSize);
        if (at > 0 && (p_.PictureMode || (w != nullptr && w->AskResume()))) {
          resumeFrom = at;
        }
      }
    }
  }
  if (freed_) {
    return; // ended while the question was open
  }
  std::string error;
  files.CreateDirectories(client_.CacheDir());
  stream_ = files.OpenWrite(temp, resumeFrom == 0, error);
  // Cutting to the resume point drops blocks beyond it, which may contain holes. For a fresh start
  // it leaves the file empty.
  if (!stream_ || !stream_->Truncate(resumeFrom)) {
    stream_.reset();
    if (w != nullptr && !p_.PictureMode) {
      w->ShowError(error.empty() ? std::string("the temporary file cannot be written") : error);
    }
    return;
  }
  // All three counters start at the resume point. speedBase_ keeps the bytes of an earlier run out
  // of the speed, and resumePosition_ is what the note written next records.
  bytesDone_ = resumeFrom;
  speedBase_ = resumeFrom;
  resumePosition_ = resumeFrom;
  WriteSidecar();
  // 3. and 4.
  startTick_ = client_.Now();
  startTickSet_ = true;
  elapsed_ = 0;
  lastShown_ = 0;
  running_ = true;
  if (!p_.PictureMode && w != nullptr) {
    w->SetInnerHtml(PercentId(), "准备接受文件...");
    w->SetInnerHtml(ActionId(),
                    "<a href=\"TFStop_" + p_.TaskId + "\" title=\"中断传输文件\" >中断</a> ");
  }
  // 5. to 9. on the transfer thread once the link knows its endpoints (the
  // acceptance carries them). A plain offer's link is made now, at its
  // acceptance (a picture's is made already; CreateLink keeps that one).
  CreateLink();
  std::weak_ptr<TTransmitFile> weak = weak_from_this();
  auto begin = [weak] {
    // Checked again because the user or the peer may have ended the transfer while the link was
    // registering.
    if (auto t = weak.lock(); t && !t->freed_ && t->running_) {
      t->BeginReceiving();
    }
  };
  client_.OnEngine([self, begin = std::move(begin)]() mutable {
    if (self->link_) {
      // Without a link the acceptance still goes out, but carries no endpoints.
      self->link_->WhenReady(std::move(begin));
    } else {
      begin();
    }
  });
}

// Runs on the transfer thread: sends the acceptance, deals the first blocks out to the slots, and
// asks for the first chunk of each. The order matters, since the sender answers requests only
// after it has heard the acceptance.
void TTransmitFile::BeginReceiving() {
  auto self = shared_from_this();
  // 5. The acceptance.
  TFileReply reply;
  reply.SenderId = p_.SenderId;
  reply.Accepted = true;
  reply.TaskId = p_.TaskId;
  if (link_) {
    reply.LocalIP = link_->OwnLocal().IP;
    reply.LocalPort = link_->OwnLocal().Port;
    reply.PublicIP = link_->OwnPublic().IP;
    reply.PublicPort = link_->OwnPublic().Port;
  }
  SendPacket(cmdFileReply, EncodeRecord(reply));
  // 6. and 7. The blocks.
  allocatedEnd_ = 0;
  slotCount_ = 0;
  for (int s = 1; s <= kFileSlots; ++s) {
    TFileSlot &slot = slots_[s - 1];
    // Slots take neighbouring blocks from the resume point on. For a block size B, a size of 2.5 B
    // and at least three slots, they get 0 to B, B to 2 B and 2 B to 2.5 B; the last one ends the
    // loop and slotCount_ is 3.
    const std::int64_t start = bytesDone_ + std::int64_t{s - 1} * kFileBlockSize;
    slot.BlockStart = static_cast<std::int32_t>(start);
    slot.Current = slot.BlockStart;
    slot.HadActivity = false;
    // An empty file, or one already complete on resume, yields a single slot with BlockStart equal
    // to BlockEnd. The first RequestChunk then finds nothing to ask for and finishes the transfer.
    if (start + kFileBlockSize >= p_.FileSize) {
      slot.BlockEnd = static_cast<std::int32_t>(p_.FileSize);
      allocatedEnd_ = p_.FileSize;
      slotCount_ = s;
      break;
    }
    slot.BlockEnd = static_cast<std::int32_t>(start + kFileBlockSize);
    allocatedEnd_ = slot.BlockEnd;
    slotCount_ = s;
  }
  // Extends the file over all blocks dealt out so far, since the slots fill them in no fixed
  // order.
  stream_->Truncate(allocatedEnd_);
  // 8. The first requests; 9. the stall timer.
  for (int s = 1; s <= slotCount_ && running_ && !finished_; ++s) {
    RequestChunk(slots_[s - 1].Current, slots_[s - 1].BlockEnd, s);
  }
  client_.EnableTimer();
}

// Asks the sender for the chunk at `current`. The request also reports the bytes done, which is
// the sender's only source for its progress display. Without a link nothing is sent, and the stall
// check comes back to the slot later.
void TTransmitFile::SendAck(std::int64_t current, int slot) {
  const TFileSlot &s = slots_[slot - 1];
  TFileAck ack;
  ack.SenderId = p_.SenderId;
  ack.TaskId = p_.TaskId;
  ack.Offset = current;
  ack.BlockStart = s.BlockStart;
  ack.BlockEnd = s.BlockEnd;
  ack.Slot = slot;
  ack.BytesDone = static_cast<std::int32_t>(bytesDone_);
  if (link_) {
    link_->SendFileAck(EncodeRecord(ack));
  }
}

void TTransmitFile::UpdateResumePosition() {
  // Every byte below the lowest unfinished block is in the file (a slot
  // whose block is done and that found no other holds nothing back).
  std::int64_t lowest = allocatedEnd_;
  // With blocks dealt out up to 4 B and only the second one, B to 2 B, unfinished, the result is
  // B. A partly filled block counts from its start, so it is fetched again in full after a resume.
  for (int s = 1; s <= slotCount_; ++s) {
    const TFileSlot &slot = slots_[s - 1];
    if (slot.Current < slot.BlockEnd) {
      lowest = std::min<std::int64_t>(lowest, slot.BlockStart);
    }
  }
  // The position only moves forward, so the note is rewritten when a block boundary is passed and
  // not for each chunk.
  if (lowest > resumePosition_) {
    resumePosition_ = lowest;
    WriteSidecar();
  }
}

void TTransmitFile::WriteSidecar() {
  // Nothing is written if the note already holds this position. sidecarPosition_ moves only after
  // a successful write, so a failed one is tried again by the next call.
  if (!p_.Receiving || sidecarPosition_ == resumePosition_) {
    return;
  }
  const std::string text = "sender=" + std::to_string(p_.SenderId) +
                           "\nsize=" + std::to_string(p_.FileSize) +
                           "\nposition=" + std::to_string(resumePosition_) + "\n";
  if (client_.Files().WriteSmallText(TempPath().string() + ".part", text)) {
    sidecarPosition_ = resumePosition_;
  }
}

// Decides what a slot does next: ask for the rest of its block, take the next free block, or rest
// when none is left. It runs after each accepted chunk, at the start and from the stall check.
// When the last byte is counted it also ends the data phase. Slots are numbered from 1.
void TTransmitFile::RequestChunk(std::int64_t current, std::int32_t blockEnd, int slot) {
  if (!p_.Receiving || slot < 1 || slot > kFileSlots || !running_ || finished_) {
    return;
  }
  try {
    TFileSlot &s = slots_[slot - 1];
    if (current < blockEnd) {
      SendAck(current, slot);
    } else if (allocatedEnd_ >= p_.FileSize) {
      UpdateResumePosition(); // the block is done and none is left
    } else {
      // The next block begins where the last one dealt out ends and is cut at the file's end: with
      // allocatedEnd_ at 5 B and a size of 5 B + 100, the slot gets those last 100 bytes.
      s.BlockStart = static_cast<std::int32_t>(allocatedEnd_);
      s.Current = s.BlockStart;
      s.BlockEnd = static_cast<std::int32_t>(
          std::min<std::int64_t>(allocatedEnd_ + kFileBlockSize, p_.FileSize));
      allocatedEnd_ = s.BlockEnd;
      if (stream_) {
        stream_->Truncate(allocatedEnd_);
      }
      UpdateResumePosition();
      SendAck(s.Current, slot);
    }
    if (bytesDone_ < p_.FileSize) {
      elapsed_ = client_.Now() - startTick_;
      // Limits drawing to one update per kFileProgressMs, however fast the chunks arrive.
      if (elapsed_ - lastShown_ > kFileProgressMs) {
        lastShown_ = elapsed_;
        ShowProgress();
      }
      return;
    }
    // Every byte is in.
    finished_ = true;
    // finished_ is set by now: further chunks are dropped, the stall check passes this transfer
    // over, and ReleaseOnEngine will not cut the file.
    resumePosition_ = p_.FileSize;
    TFileFinished done;
    done.SenderId = p_.SenderId;
    done.ReceiverId = p_.ReceiverId;
    done.TaskId = p_.TaskId;
    // Sent before the move to the target, so the sender's side completes whatever becomes of that
    // move.
    SendPacket(cmdFileFinished, EncodeRecord(done));
    // The mover takes the temporary file from here.
    stream_.reset();
    // The list of movers and the settings belong to the UI thread. The transfer may have been
    // freed by the time this step runs there.
    client_.OnUi([self = shared_from_this()] {
      if (!self->freed_) {
        self->client_.StartMover(*self);
      }
    });
  } catch (const std::exception &) {
    // A failed step leaves the transfer as it is; the stall rule asks again.
  }
}

// Answers one request by sending the chunk at `offset`. Each slot keeps its whole block in memory,
// so the file is read once per block and not once per chunk. The bounds tested here keep every
// copy below inside that buffer.
void TTransmitFile::SendChunk(std::int32_t blockStart, std::int64_t offset, int slot,
                              std::int32_t blockEnd) {
  if (slot < 1 || slot > kFileSlots || offset < blockStart || offset >= blockEnd ||
      blockEnd - blockStart > kFileBlockSize || !stream_) {
    return;
  }
  try {
    TFileSlot &s = slots_[slot - 1];
    const std::int32_t blockLength = blockEnd - blockStart;
    // A request for the start of a block, or for a block other than the buffered one, reads the
    // file again. Requests further into the same block are served from memory.
    if (offset == blockStart || s.BufferStart != blockStart || s.BufferEnd != blockEnd) {
      s.Buffer.resize(kFileBlockSize);
      // Marked as empty before the read, so a failed or short read cannot leave old bounds on new
      // contents.
      s.BufferStart = s.BufferEnd = -1;
      if (stream_->ReadAt(blockStart, std::span(s.Buffer.data(), blockLength)) != blockLength) {
        return;
      }
      s.BufferStart = blockStart;
      s.BufferEnd = blockEnd;
    }
    const std::int32_t most = p_.LargeChunks ? kLargeChunkData : kSmallChunkData;
    // The chunk is cut at the block's end: if `most` were 1000, offset 2500 in a block ending at
    // 3000 would give 500 bytes.
    const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(blockEnd - offset, most));
    const std::uint8_t *data = s.Buffer.data() + (offset - blockStart);
    // The digest covers just the bytes in use, not the whole data field; AcceptChunk computes it
    // over the same range.
    const Md5Digest digest = Md5Raw(std::string_view(reinterpret_cast<const char *>(data), length));
    // The two record types differ in the size of Data, so one generic function fills either.
    // Length tells the receiver how much of Data counts.
    auto fill = [&](auto &chunk) {
      chunk.ReceiverId = p_.ReceiverId;
      chunk.TaskId = p_.TaskId;
      chunk.BlockStart = blockStart;
      chunk.BlockEnd = blockEnd;
      chunk.Offset = offset;
      chunk.Length = length;
      std::memcpy(chunk.Data.data(), data, length);
      chunk.Digest = digest;
      chunk.Slot = slot;
    };
    if (link_) {
      if (p_.LargeChunks) {
        TFileChunk chunk;
        fill(chunk);
        link_->SendFileChunk(EncodeRecord(chunk));
      } else {
        TFileChunkSmall chunk;
        fill(chunk);
        link_->SendFileChunkSmall(EncodeRecord(chunk));
      }
    }
  } catch (const std::exception &) {
  }
  MaybeShowProgress(true);
}

// Draws when enough time has passed since the last drawing. With orSmaller it also draws when the
// elapsed time has fallen below the last shown one, which would otherwise hold back updates until
// it caught up.
void TTransmitFile::MaybeShowProgress(bool orSmaller) {
  if (!startTickSet_) {
    startTick_ = client_.Now();
    startTickSet_ = true;
  }
  elapsed_ = client_.Now() - startTick_;
  if (elapsed_ - lastShown_ > kFileProgressMs || (orSmaller && elapsed_ < lastShown_)) {
    ShowProgress();
  }
}

// An elapsed time or a file size of zero is turned away here because DrawProgress divides by both.
void TTransmitFile::ShowProgress() {
  // The moment's figures go to the UI thread; a later moment's draw
  // replaces this one's.
  if (p_.PictureMode || elapsed_ == 0 || p_.FileSize == 0) {
    return;
  }
  lastShown_ = elapsed_;
  // The counters are copied when the step is posted, so the figures drawn belong to one moment
  // although the transfer thread goes on counting.
  client_.OnUi([self = shared_from_this(), done = bytesDone_.load(), base = speedBase_.load(),
                elapsed = elapsed_] { self->DrawProgress(done, base, elapsed); });
}

void TTransmitFile::DrawProgress(std::int64_t done, std::int64_t base, Millis elapsed) {
  TFileTransferWindow *w = p_.Window;
  if (freed_ || w == nullptr || elapsed == 0) {
    return;
  }
  // With 512000 of 2048000 bytes done from base 0 in 2000 ms, this gives 25 and 75 percent, a
  // speed of 256000 shown as "256K/秒", and counts of "500 K" done and "1500 K" left.
  const std::int64_t percent = done * 100 / p_.FileSize;
  w->SetWidthStyle(CompletedId(), std::to_string(percent) + "%");
  w->SetWidthStyle(UndoneId(), std::to_string(100 - percent) + "%");
  const auto speed = static_cast<std::int64_t>(
      std::llround(static_cast<double>(done - base) * 1000.0 / static_cast<double>(elapsed)));
  w->SetInnerHtml(PercentId(), "已传输 " + CountText(done) + "，剩余 " +
                                   CountText(p_.FileSize - done) + "，速度 " + SpeedText(speed));
}

void TTransmitFile::FileChunk(std::span<const std::uint8_t> body) {
  ReceiveChunk(body, false);
}

void TTransmitFile::FileChunkSmall(std::span<const std::uint8_t> body) {
  ReceiveChunk(body, true);
}

// Common to both chunk sizes. The body is decoded as the type the caller names, and one that does
// not decode is dropped without an answer; the stall check then asks for the chunk again.
void TTransmitFile::ReceiveChunk(std::span<const std::uint8_t> body, bool small) {
  if (!p_.Receiving || !running_ || finished_ || moverStarted_ || freed_) {
    return;
  }
  auto self = shared_from_this();
  auto take = [&](const auto &chunk) {
    // The chunk must name this transfer: it came on this transfer's link.
    const auto id = WireTaskId(chunk.TaskId);
    // Looking the id up in the client's list also rejects chunks for a transfer that was just
    // removed, although its link is still open.
    if (!id || client_.FindFileTransfer(*id) != this || chunk.ReceiverId != p_.ReceiverId) {
      return;
    }
    // The length comes from the peer, so it is checked against the record's data field before a
    // span of that length is made.
    const auto length = chunk.Length;
    if (length < 0 || length > static_cast<std::int32_t>(chunk.Data.size())) {
      return;
    }
    AcceptChunk(chunk.BlockStart, chunk.BlockEnd, chunk.Offset, length,
                std::span(chunk.Data.data(), static_cast<std::size_t>(length)), chunk.Digest,
                chunk.Slot);
  };
  if (small) {
    if (const auto c = TryDecodeRecord<TFileChunkSmall>(body)) {
      take(*c);
    }
  } else if (const auto c = TryDecodeRecord<TFileChunk>(body)) {
    take(*c);
  }
}

// Takes one chunk into the file and asks for the next. The tests run from cheap to costly: slot,
// position, digest, then the write. False leaves the slot unchanged, so the same offset can be
// requested again. A chunk that arrives twice no longer matches s.Current and is not counted a
// second time.
bool TTransmitFile::AcceptChunk(std::int32_t blockStart, std::int32_t blockEnd, std::int64_t offset,
                                std::int32_t length, std::span<const std::uint8_t> data,
                                const Md5Digest &digest, int slot) {
  if (slot < 1 || slot > slotCount_) {
    return false;
  }
  TFileSlot &s = slots_[slot - 1];
  // Exactly the slot's next chunk, inside its own block: anything else would
  // leave holes or stall the slot.
  if (blockStart != s.BlockStart || blockEnd != s.BlockEnd || offset != s.Current ||
      offset + length > s.BlockEnd) {
    return false;
  }
  if (Md5Raw(std::string_view(reinterpret_cast<const char *>(data.data()), data.size())) !=
      digest) {
    return false;
  }
  if (!stream_ || !stream_->WriteAt(offset, data)) {
    return false;
  }
  // The counters move only after the bytes are written, so bytesDone_ does not run ahead of the
  // file. RequestChunk below relies on it to see that the transfer is complete.
  bytesDone_ += length;
  s.Current += length;
  s.LastActivity = client_.Now();
  s.HadActivity = true;
  // This may give the slot a new block or finish the transfer, so the slot's fields can differ
  // afterwards.
  RequestChunk(offset + length, s.BlockEnd, slot);
  return true;
}

// The sender's side of a request: checks that it names this transfer, takes over the receiver's
// progress, and sends the chunk asked for. While the offer is still open, the request is only
// stored.
void TTransmitFile::FileAck(std::span<const std::uint8_t> body) {
  if (p_.Receiving || finished_ || freed_) {
    return;
  }
  const auto ack = TryDecodeRecord<TFileAck>(body);
  if (!ack) {
    return;
  }
  const auto id = WireTaskId(ack->TaskId);
  if (!id || client_.FindFileTransfer(*id) != this || ack->SenderId != p_.SenderId) {
    return;
  }
  if (!running_) {
    // Relayed, the receiver's first requests often overtake its acceptance
    // (which goes over the server link): kept, one per slot at most, they
    // are answered when the acceptance comes instead of after a stall.
    if (early_.size() < static_cast<std::size_t>(kFileSlots)) {
      early_.emplace_back(body.begin(), body.end());
    }
    return;
  }
  // The block bounds come from the peer. They must form a block of at most kFileBlockSize inside
  // the file, with the offset in it, before the file is read by them.
  if (ack->Slot < 1 || ack->Slot > kFileSlots || ack->BlockStart < 0 ||
      ack->Offset < ack->BlockStart || ack->Offset >= ack->BlockEnd ||
      ack->BlockEnd > p_.FileSize || ack->BlockEnd - ack->BlockStart > kFileBlockSize) {
    return;
  }
  auto self = shared_from_this();
  // The first count other than zero becomes the base for the speed. If the receiver resumes at
  // 1000000 bytes, the speed covers only what comes after them.
  if (speedBase_.load() == 0) {
    speedBase_ = ack->BytesDone;
  }
  // Replaced, not added to: the receiver's count is the measure, so a chunk sent twice does not
  // raise the progress twice.
  bytesDone_ = ack->BytesDone;
  SendChunk(ack->BlockStart, ack->Offset, ack->Slot, ack->BlockEnd);
}

// Marks the box as ended. Overwriting the action element also removes its links, so the user
// cannot click them any more.
void TTransmitFile::SetBoxClosed(const std::string &percent, const std::string &action) {
  TFileTransferWindow *w = p_.Window;
  if (p_.PictureMode || w == nullptr) {
    return;
  }
  w->SetAttribute(ImageId(), "src", FileGif("FileClose.gif"));
  w->SetInnerHtml(PercentId(), percent);
  w->SetInnerHtml(ActionId(), "<font color=\"#990000\">" + action + "</font>");
}

namespace {
std::string RedLine(const std::string &gif, const std::string &text) {
  return "<div style=\"color:#990000\"><img src=\"" + gif + "\" align=\"absbottom\"> " + text +
         "</div>";
}
} // namespace

// Ends an offer that was not accepted, on either side. The receiver sends the refusal; the sender,
// which runs this on hearing it, only shows it.
void TTransmitFile::Refuse() {
  // Remove hands back what may be the last reference. It has to be held until Free has posted the
  // release.
  auto self = client_.Remove(this);
  TFileTransferWindow *w = p_.Window;
  SetBoxClosed(p_.Receiving ? "您已拒绝接受此文件" : "对方拒绝接受此文件",
               p_.Receiving ? "已拒绝" : "已被拒绝");
  if (!p_.Receiving && !p_.PictureMode && w != nullptr) {
    w->AppendHtml(RedLine(FileGif("FileClose.gif"),
                          w->TextToHtml(p_.ReceiverName) + " 拒绝接受文件：" + ShownPath()));
  }
  if (p_.Receiving) {
    TFileReply reply;
    reply.SenderId = p_.SenderId;
    reply.Accepted = false;
    reply.TaskId = p_.TaskId;
    SendPacket(cmdFileReply, EncodeRecord(reply));
  }
  Free();
}

// Withdraws an offer before data flows. The sender tells the receiver with a packet; on the
// receiver, where the packet leads here, only the window changes.
void TTransmitFile::Cancel() {
  auto self = client_.Remove(this);
  TFileTransferWindow *w = p_.Window;
  SetBoxClosed(p_.Receiving ? "对方已取消发送此文件" : "您已取消发送此文件", "已取消");
  if (p_.Receiving && !p_.PictureMode && w != nullptr) {
    w->AppendHtml(RedLine(FileGif("FileClose.gif"),
                          w->TextToHtml(p_.SenderName) + " 取消了发送文件：" + ShownPath()));
  }
  if (!p_.Receiving) {
    TFileCancel c;
    c.ReceiverId = p_.ReceiverId;
    c.TaskId = p_.TaskId;
    SendPacket(cmdFileCancel, EncodeRecord(c));
  }
  Free();
}

// Ends a running transfer. byUserId decides between the texts and also whether the peer is told.
void TTransmitFile::Interrupt(std::int32_t byUserId) {
  auto self = client_.Remove(this);
  TFileTransferWindow *w = p_.Window;
  const std::int32_t own = client_.Options().OwnId;
  SetBoxClosed(byUserId == own ? "您中断了此文件的传输" : "对方中断了此文件的传输", "已中断");
  if (byUserId != own && !p_.PictureMode && w != nullptr) {
    const std::string &name = byUserId == p_.SenderId ? p_.SenderName : p_.ReceiverName;
    w->AppendHtml(
        RedLine(FileGif("FileClose.gif"), w->TextToHtml(name) + " 中断了传输文件：" + ShownPath()));
  }
  // Only the side that interrupts sends the packet. If the other side answered in kind, each would
  // report the end to the other.
  if (byUserId == own) {
    TFileInterrupt i;
    i.OtherId = PeerId();
    i.ByUserId = own;
    i.TaskId = p_.TaskId;
    SendPacket(cmdFileInterrupt, EncodeRecord(i));
  }
  Free();
}

// Ends the transfer in whatever way its state calls for, for example when its window closes: a
// running one is interrupted, a waiting one is refused by the receiver or cancelled by the sender.
void TTransmitFile::EndTransfer() {
  if (freed_) {
    return;
  }
  if (moverStarted_ || finished_) {
    // The mover holds the transfer; its completion frees it without the
    // window.
    endRequested_ = true;
    // Cleared so that progress and completion steps still in the queue find no window to write to.
    p_.Window = nullptr;
    return;
  }
  if (running_) {
    Interrupt(client_.Options().OwnId);
  } else if (p_.Receiving) {
    Refuse();
  } else {
    Cancel();
  }
}

// The last step of a transfer whose mover has run. It leaves the list first, then shows one of
// these results: nothing without a window, the image for a received picture, a failure line, or
// the finished box.
void TTransmitFile::ShowCompletion() {
  auto self = client_.Remove(this);
  if (freed_) {
    return;
  }
  TFileTransferWindow *w = endRequested_ ? nullptr : p_.Window;
  if (w == nullptr) {
    Free();
    return;
  }
  if (p_.PictureMode) {
    if (p_.Receiving && moved_) {
      w->SetAttribute(ImageId(), "src", targetPath_.string());
    }
    Free();
    return;
  }
  const std::string fileGif = FileGif("File.gif");
  if (p_.Receiving && !moved_) {
    // The temporary file is still there after a failed move, so the line shows its path.
    w->SetInnerHtml(PercentId(), "文件移动失败");
    w->SetInnerHtml(ActionId(), "<font color=\"#990000\">移动失败</font>");
    w->AppendHtml(RedLine(FileGif("FileClose.gif"),
                          "文件移动失败，已接收的数据仍在 " + w->PathToHtml(TempPath().string())));
    Free();
    return;
  }
  w->SetWidthStyle(CompletedId(), "100%");
  w->SetWidthStyle(UndoneId(), "0%");
  w->SetInnerHtml(PercentId(), "已完成");
  if (p_.Receiving) {
    const std::string folder = targetPath_.parent_path().string();
    const std::string target = targetPath_.string();
    // Both paths are registered with the window before the links that name them appear.
    w->RegisterOpenablePath(targetPath_.parent_path());
    w->RegisterOpenablePath(targetPath_);
    w->SetInnerHtml(ActionId(), "<font color=\"#545454\">文件接受完毕</font>　<a "
                                "href=\"about:blankFile://_" +
                                    w->PathToHtml(folder) + "\" >打开所在文件夹</a>");
    w->AppendHtml("<div style=\"color:#545454\"><img src=\"" + fileGif +
                  "\" align=\"absbottom\"> 您成功的从 " + w->TextToHtml(p_.SenderName) +
                  " 处接收了 <a href=\"about:blankFile://_" + w->PathToHtml(target) + "\" >" +
                  w->PathToHtml(target) + "</a></div>");
  } else {
    w->SetInnerHtml(ActionId(), "<font color=\"#545454\">文件发送完毕</font>");
    w->AppendHtml("<div style=\"color:#545454\"><img src=\"" + fileGif +
                  "\" align=\"absbottom\"> 文件 " + ShownPath() + " 发送完毕</div>");
  }
  Free();
}

void TTransmitFile::Free() {
  // The exchange lets only the first call through, so the several ways to end a transfer may
  // overlap. The flag also stops steps already queued on either thread, and the posted step holds
  // the object until its link and stream are released.
  if (freed_.exchange(true)) {
    return;
  }
  client_.OnEngine([self = shared_from_this()] { self->ReleaseOnEngine(); });
}

void TTransmitFile::ReleaseOnEngine() {
  // The link goes first, so no more chunks come from it while the file is cut below.
  link_.reset();
  // A finished transfer is left out: its temporary file belongs to the mover by then.
  if (p_.Receiving && stream_ && !finished_) {
    // A later resume starts at a block boundary below which every byte is
    // in the file.
    stream_->Truncate(resumePosition_);
    WriteSidecar();
  }
  stream_.reset();
}

// ---- TFileTransferClient ----

struct TFileTransferClient::Mover {
  std::thread Thread;
  std::shared_ptr<TTransmitFile> Transfer;
  // Shared with the thread, which sets it as its last act, so a join after seeing it waits hardly
  // at all.
  std::shared_ptr<std::atomic<bool>> Done = std::make_shared<std::atomic<bool>>(false);
};

TFileTransferClient::TFileTransferClient(TFileTransferOptions options)
    : o_(std::move(options)), files_(o_.Files != nullptr ? o_.Files : &PosixFileLayer()),
      alive_(std::make_shared<bool>(true)) {}

// The order counts. Clearing the alive flag first makes UI steps still queued do nothing. Then the
// transfers are ended, the timer is stopped, the movers are joined and what is left is freed. The
// flush comes last, because steps on the transfer thread still use this object.
TFileTransferClient::~TFileTransferClient() {
  *alive_ = false;
  try {
    EndAll();
  } catch (const std::exception &) {
  }
  OnEngine([this] {
    if (timer_ != 0) {
      EngineTimers().Stop(timer_);
      timer_ = 0;
    }
  });
  // Movers never wait on the UI thread.
  for (auto &m : movers_) {
    if (m->Thread.joinable()) {
      m->Thread.join();
    }
    // The completion step that would have freed this transfer is suppressed by the alive flag, so
    // it is freed here.
    m->Transfer->Free();
  }
  for (auto &t : Transfers()) {
    t->Free();
  }
  // The transfer thread never waits on the UI thread either: this waits
  // only for the steps already queued there (the last writes, the frees).
  FlushEngine();
}

void TFileTransferClient::FlushEngine() {
  if (o_.Engine != nullptr) {
    o_.Engine->Flush();
  }
}

void TFileTransferClient::Send(std::uint8_t code, std::span<const std::uint8_t> body) {
  if (!o_.SendPacket) {
    return;
  }
  // Built before the thread is considered, because the body may be a temporary that does not
  // outlive this call.
  auto packet = BuildClientPacket(code, body);
  if (o_.Engine != nullptr && o_.Engine->OnThread()) {
    // The server link is the UI thread's.
    OnUi([this, packet = std::move(packet)] { o_.SendPacket(packet); });
    return;
  }
  o_.SendPacket(packet);
}

// Runs a step on the transfer thread, or at once when there is no engine. A caller therefore has
// to have its state ready beforehand and must not hold mu_, since the step may run inside this
// call.
void TFileTransferClient::OnEngine(std::function<void()> fn) {
  if (o_.Engine == nullptr) {
    fn();
    return;
  }
  o_.Engine->Post(std::move(fn));
}

// The way back to the UI thread, with the same direct call when there is no engine or no
// dispatcher. A step that was posted is dropped once the client has begun to go.
void TFileTransferClient::OnUi(std::function<void()> fn) {
  if (o_.Engine == nullptr || o_.Ui == nullptr) {
    fn();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  o_.Ui->Post([alive, fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a) {
      fn();
    }
  });
}

TimerService &TFileTransferClient::EngineTimers() const {
  // An engine is a timer service itself, so its callbacks arrive on the transfer thread. Without
  // an engine, the options have to supply Timers.
  return o_.Engine != nullptr ? static_cast<TimerService &>(*o_.Engine) : *o_.Timers;
}

void TFileTransferClient::Add(const std::shared_ptr<TTransmitFile> &t) {
  {
    std::lock_guard lock(mu_);
    transfers_.push_back(t);
  }
  if (o_.Registry != nullptr) {
    // The registry gets a plain pointer, so each Add needs its Remove before the transfer is
    // destroyed.
    o_.Registry->Add(t.get());
  }
}

// Takes the transfer off the list and returns the list's reference, or null if it was not there.
// The caller has to hold the result while it goes on using the transfer.
std::shared_ptr<TTransmitFile> TFileTransferClient::Remove(TTransmitFile *t) {
  std::shared_ptr<TTransmitFile> kept;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [t](const auto &p) { return p.get() == t; });
    if (it != transfers_.end()) {
      kept = *it;
      transfers_.erase(it);
    }
  }
  if (o_.Registry != nullptr) {
    o_.Registry->Remove(t);
  }
  return kept;
}

// The plain pointer is good only while something owns the transfer. A caller that goes on to end
// it takes a shared reference first. Ids are compared trimmed and without regard to case.
TTransmitFile *TFileTransferClient::FindFileTransfer(std::string_view taskId) const {
  const std::string_view id = Trim(taskId);
  std::lock_guard lock(mu_);
  for (const auto &t : transfers_) {
    if (EqualNoCase(t->TaskId(), id)) {
      return t.get();
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<TTransmitFile>> TFileTransferClient::Transfers() const {
  // A copy is returned so that callers can end transfers while they walk through it. Ending one
  // calls Remove, which changes the list and takes this same lock.
  std::lock_guard lock(mu_);
  return transfers_;
}

std::size_t TFileTransferClient::Count() const {
  std::lock_guard lock(mu_);
  return transfers_.size();
}

std::size_t TFileTransferClient::CountFor(const TFileTransferWindow *window) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(transfers_.begin(), transfers_.end(), [window](const auto &t) {
        // A transfer asked to end but still held by its mover no longer counts for the window.
        return t->Window() == window && !t->EndRequested();
      }));
}

void TFileTransferClient::EndTransfersOf(const TFileTransferWindow *window) {
  auto all = Transfers();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if ((*it)->Window() == window) {
      (*it)->EndTransfer();
    }
  }
}

void TFileTransferClient::EndAll() {
  auto all = Transfers();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    (*it)->EndTransfer();
  }
}

bool TFileTransferClient::KeyInUse(const std::string &key, const TTransmitFile *except) const {
  std::lock_guard lock(mu_);
  return std::any_of(transfers_.begin(), transfers_.end(), [&](const auto &t) {
    // Only a running receiver writes to the temporary file, so open offers and sending transfers
    // do not count.
    return t.get() != except && t->Receiving() && t->Running() && EqualNoCase(t->FileKey(), key);
  });
}

TFileTransferSettings TFileTransferClient::Settings() const {
  return o_.Settings ? o_.Settings() : TFileTransferSettings{};
}

// Can be called for each transfer that starts, as a timer already running is kept.
void TFileTransferClient::EnableTimer() {
  if (timer_ == 0) {
    timer_ = EngineTimers().Start(kTransmitFilesTimerMs, true, [this] { StallCheck(); });
  }
}

// Repeats requests that got no answer, whether the request or the chunk was lost. With no
// transfers left it stops its own timer, and the next BeginReceiving starts it again.
void TFileTransferClient::StallCheck() {
  auto all = Transfers();
  if (all.empty()) {
    if (timer_ != 0) {
      EngineTimers().Stop(timer_);
      timer_ = 0;
    }
    return;
  }
  const Millis now = Now();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    TTransmitFile &t = **it;
    if (!t.Receiving() || !t.Running() || t.MoverStarted() || t.Finished()) {
      continue;
    }
    for (int s = 1; s <= t.SlotCount(); ++s) {
      const TFileSlot &slot = t.Slot(s);
      // A slot is asked for again if no chunk has come since it was set up, or if the last one is
      // older than the limit; an age equal to the limit does not count yet. Should the first
      // answer arrive after all, AcceptChunk drops the second.
      if (slot.Current < slot.BlockEnd &&
          (!slot.HadActivity || now - slot.LastActivity > kTransmitFilesTimerMs)) {
        t.RequestChunk(slot.Current, slot.BlockEnd, s);
      }
    }
  }
}

void TFileTransferClient::JoinFinishedMovers() {
  for (auto it = movers_.begin(); it != movers_.end();) {
    if ((*it)->Done->load()) {
      if ((*it)->Thread.joinable()) {
        (*it)->Thread.join();
      }
      it = movers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t TFileTransferClient::MoversRunning() const {
  return static_cast<std::size_t>(std::count_if(movers_.begin(), movers_.end(),
                                                [](const auto &m) { return !m->Done->load(); }));
}

// Gives a completed transfer, sent or received, to a thread that finishes it. The started flag
// makes a second call do nothing, and the threads that have already ended are joined on this
// occasion.
void TFileTransferClient::StartMover(TTransmitFile &t) {
  if (t.MoverStarted()) {
    return;
  }
  t.SetMoverStarted();
  JoinFinishedMovers();
  auto mover = std::make_shared<Mover>();
  // The mover shares ownership, so the transfer lives on even if it leaves the list in the
  // meantime.
  mover->Transfer = t.shared_from_this();
  TMoveFile::Job job;
  job.Transfer = mover->Transfer;
  job.Receiving = t.Receiving();
  job.Picture = t.PictureMode();
  job.Temp = t.TempPath();
  job.Target = t.TargetPath();
  job.Settings = Settings(); // read here, on the UI thread
  job.Files = files_;
  job.StartProgram = o_.StartProgram;
  std::weak_ptr<bool> alive = alive_;
  UiDispatcher *ui = o_.Ui;
  // The mover reports back only through this function. The work is dropped if there is no
  // dispatcher or if the client is going.
  job.PostToUi = [ui, alive](std::function<void()> work) {
    if (ui == nullptr) {
      return;
    }
    ui->Post([alive, work = std::move(work)] {
      if (auto a = alive.lock(); a && *a) {
        work();
      }
    });
  };
  auto done = mover->Done;
  mover->Thread = std::thread([job = std::move(job), done]() mutable {
    TMoveFile::Execute(job);
    done->store(true);
  });
  movers_.push_back(std::move(mover));
}

std::shared_ptr<TTransmitFile> TFileTransferClient::SendFile(TFileTransferWindow &window,
                                                             std::int32_t peerId,
                                                             const std::string &peerName,
                                                             const std::filesystem::path &path,
                                                             bool largeChunks) {
  // The empty key and task id mark a plain file, for which OpenAndOffer makes both.
  return SendPicture(window, peerId, peerName, path, {}, {}, largeChunks);
}

std::shared_ptr<TTransmitFile>
TFileTransferClient::SendPicture(TFileTransferWindow &window, std::int32_t peerId,
                                 const std::string &peerName, const std::filesystem::path &path,
                                 const std::string &key, const std::string &taskId,
                                 bool largeChunks) {
  // The task id alone decides: if one is given, the transfer is a picture and uses the caller's
  // key as it stands.
  const bool picture = !taskId.empty();
  {
    // The same path may go to the same person only once at a time. Sending it to someone else is
    // not affected.
    std::lock_guard lock(mu_);
    for (const auto &t : transfers_) {
      if (t->SenderId() == o_.OwnId && t->ReceiverId() == peerId &&
          EqualNoCase(t->LocalPath(), path.string())) {
        window.ShowInformation(kSameTransferRunning);
        return nullptr;
      }
    }
  }
  TTransmitFile::Params p;
  p.Receiving = false;
  p.SenderId = o_.OwnId;
  p.SenderName = o_.OwnName;
  p.ReceiverId = peerId;
  p.ReceiverName = peerName;
  p.LocalPath = path.string();
  p.Window = &window;
  p.FileKey = key;
  p.TaskId = taskId;
  p.LargeChunks = largeChunks;
  p.PictureMode = picture;
  auto t = std::make_shared<TTransmitFile>(*this, std::move(p));
  // The offer is prepared before the transfer is listed, so a file that cannot be opened leaves no
  // entry behind.
  if (const auto error = t->OpenAndOffer()) {
    t->Free();
    window.ShowError(*error);
    return nullptr;
  }
  Add(t);
  if (picture) {
    window.SetAttribute(t->ImageId(), "src", t->LocalPath());
  } else {
    t->WriteInvitation();
  }
  return t;
}

void TFileTransferClient::HandleFileInvite(std::span<const std::uint8_t> body) {
  const auto offer = TryDecodeRecord<TFileOffer>(body);
  if (!offer) {
    return;
  }
  HandleOffer(*offer);
}

// Decides what becomes of an offer, either fresh from the server or replayed by ReplayKeptOffer,
// which passes through all the same tests. The outcome is silence, an automatic refusal, an offer
// kept for later, or a new transfer.
void TFileTransferClient::HandleOffer(const TFileOffer &raw) {
  if (raw.ReceiverId != o_.OwnId || raw.SenderId == o_.OwnId) {
    return;
  }
  // The key and the name later become file names on this machine, so an offer without acceptable
  // forms of them is dropped. So is one whose task id is already in use.
  const auto key = CheckFileKey(raw.FileKey);
  const auto taskId = WireTaskId(raw.TaskId);
  const auto name = BareOfferedName(raw.FileName);
  if (!key || !taskId || !name || FindFileTransfer(*taskId) != nullptr) {
    return;
  }
  // From here on only the checked forms are used; the raw record is not read again.
  TFileOffer offer = raw;
  offer.FileKey = *key;
  offer.TaskId = *taskId;
  offer.FileName = *name;
  std::optional<TOfferPeer> peer;
  if (o_.ResolveOffer) {
    peer = o_.ResolveOffer(offer);
  }
  if (peer && peer->Ignore) {
    return;
  }
  // There is room for one kept offer, so a later one from a stranger replaces it.
  if (!peer || peer->Window == nullptr) {
    // Not a contact: kept until the sender becomes one; ask the server
    // about the sender.
    keptOffer_ = offer;
    TFriendOperation ask;
    ask.Kind = 7;
    ask.UserId = o_.OwnId;
    ask.OtherUserId = offer.SenderId;
    const auto askBody = EncodeRecord(ask);
    Send(cmdFriendOperation, askBody);
    return;
  }
  TFileTransferWindow &w = *peer->Window;
  if (offer.FileSize < 0 || offer.FileSize > kMaxTransferSize) {
    SendRefusal(offer);
    w.AppendHtml("<div style=\"color:#990000\">" + w.TextToHtml(peer->SenderName) +
                 " 发送的文件超过2GB，已自动拒绝。</div>");
    return;
  }
  if (offer.Picture) {
    // A picture starts without a question, so the peer alone decides what
    // it costs: its size, how many run, and which temporary file it uses.
    std::int64_t most = Settings().MaxPictureSize;
    // A setting of zero or less stands for the default limit, not for a ban on pictures or for no
    // limit.
    if (most <= 0) {
      most = kDefaultMaxPictureSize;
    }
    if (offer.FileSize > most) {
      SendRefusal(offer);
      w.AppendHtml("<div style=\"color:#990000\">" + w.TextToHtml(peer->SenderName) +
                   " 发送的图片超过10MB，已自动拒绝。</div>");
      return;
    }
    if (const auto why = PictureRefusal(offer)) {
      qDebug() << "file transfer: picture" << offer.TaskId.c_str() << "from" << offer.SenderId
               << "refused:" << why->c_str();
      SendRefusal(offer);
      return;
    }
  }
  {
    // The task ids differ at this point, so this test goes by sender and file name: the same file
    // offered twice is not received twice at once.
    std::lock_guard lock(mu_);
    for (const auto &t : transfers_) {
      if (t->SenderId() == offer.SenderId && t->ReceiverId() == o_.OwnId &&
          EqualNoCase(t->LocalPath(), offer.FileName)) {
        if (offer.Picture) {
          // Nobody asked for it: no box either.
          qDebug() << "file transfer: picture" << offer.TaskId.c_str()
                   << "refused: the same picture is under way";
          SendRefusal(offer);
        } else {
          w.ShowInformation(kSameTransferRunning);
        }
        return;
      }
    }
  }
  TTransmitFile::Params p;
  p.Receiving = true;
  p.SenderId = offer.SenderId;
  p.SenderName = peer->SenderName;
  p.ReceiverId = o_.OwnId;
  p.ReceiverName = o_.OwnName;
  p.LocalPath = offer.FileName;
  p.Window = &w;
  p.PeerLocal = {offer.LocalIP, offer.LocalPort};
  p.PeerPublic = {offer.PublicIP, offer.PublicPort};
  p.FileSize = offer.FileSize;
  p.FileKey = offer.FileKey;
  p.TaskId = offer.TaskId;
  p.LargeChunks = peer->LargeChunks;
  p.PictureMode = offer.Picture;
  auto t = std::make_shared<TTransmitFile>(*this, std::move(p));
  Add(t);
  if (offer.Picture) {
    t->CreateLink();
    t->Start();
    // Start reports no result, so running_ tells whether it got as far as opening the file. If
    // not, the sender gets a refusal and does not wait in vain.
    if (!t->Running()) {
      t->Refuse(); // its temporary file cannot be written
    }
  } else {
    // The link (a socket and its thread) waits for the acceptance: offers
    // alone cost nothing however many come.
    t->WriteInvitation();
  }
}

// Used before a transfer object exists, so the reply is built from the offer alone.
void TFileTransferClient::SendRefusal(const TFileOffer &offer) {
  TFileReply refuse;
  refuse.SenderId = offer.SenderId;
  refuse.TaskId = offer.TaskId;
  Send(cmdFileReply, EncodeRecord(refuse));
}

// Returns the reason to refuse a picture, or no value if it may start. The reasons are for the
// log; the sender gets the plain refusal.
std::optional<std::string> TFileTransferClient::PictureRefusal(const TFileOffer &offer) const {
  std::size_t fromPeer = 0;
  std::size_t all = 0;
  {
    // The lock covers only the counting and is released before KeyInUse, which takes it again
    // itself.
    std::lock_guard lock(mu_);
    for (const auto &t : transfers_) {
      if (t->Receiving() && t->PictureMode()) {
        ++all;
        fromPeer += t->SenderId() == offer.SenderId ? 1 : 0;
      }
    }
  }
  // The counts do not include the new picture, so reaching the limit already refuses it: if the
  // limit were 3, a fourth would be turned away.
  if (fromPeer >= kMaxPicturesPerPeer) {
    return "too many pictures of this peer at once";
  }
  if (all >= kMaxPicturesInAll) {
    return "too many pictures at once";
  }
  // The key names the temporary file: one that another transfer writes, or
  // whose note names another sender or size, belongs to someone else.
  if (KeyInUse(offer.FileKey, nullptr)) {
    return "its key is in use";
  }
  const auto temp = CacheDir() / offer.FileKey;
  std::error_code ec;
  // symlink_status looks at a link itself and not at its target, so a link does not pass as a
  // regular file. If the query fails, the type is neither not_found nor regular, and the picture
  // is refused as well.
  const auto type = std::filesystem::symlink_status(temp, ec).type();
  if (type != std::filesystem::file_type::not_found) {
    if (type != std::filesystem::file_type::regular) {
      return "its temporary file is not a plain file";
    }
    const auto text = files_->ReadSmallText(temp.string() + ".part");
    const auto note = text ? ParseSidecar(*text) : std::nullopt;
    // A temporary file without a readable note is refused too, since nothing shows that it belongs
    // to this sender.
    if (!note || note->Sender != offer.SenderId || note->Size != offer.FileSize) {
      return "its key names another transfer's file";
    }
  }
  return std::nullopt;
}

void TFileTransferClient::ReplayKeptOffer(std::int32_t contactId) {
  if (keptOffer_ && keptOffer_->SenderId == contactId) {
    // Copied before the reset, because HandleOffer may fill keptOffer_ again while it is still
    // reading its argument.
    const TFileOffer offer = *keptOffer_;
    keptOffer_.reset();
    HandleOffer(offer);
  }
}

void TFileTransferClient::HandleFileReply(std::span<const std::uint8_t> body) {
  const auto r = TryDecodeRecord<TFileReply>(body);
  if (!r) {
    return;
  }
  TTransmitFile *t = FindFileTransfer(r->TaskId);
  // Only the sending side of an offer still open hears the answer.
  if (t == nullptr || t->Receiving() || t->Running() || t->Window() == nullptr ||
      r->SenderId != o_.OwnId) {
    return;
  }
  // Refuse takes the transfer off the list, so a reference is held here until it returns.
  auto self = t->shared_from_this();
  // Queued before Start, so the link has the endpoints and begins to connect before the stored
  // early requests are answered.
  t->SetPeerEndpointsAndConnect({r->LocalIP, r->LocalPort}, {r->PublicIP, r->PublicPort});
  if (r->Accepted) {
    t->Start();
  } else {
    t->Refuse();
  }
}

void TFileTransferClient::HandleFileCancel(std::span<const std::uint8_t> body) {
  const auto c = TryDecodeRecord<TFileCancel>(body);
  if (!c) {
    return;
  }
  TTransmitFile *t = FindFileTransfer(c->TaskId);
  // A cancel applies only to an offer still waiting on the receiving side. Once data flows, the
  // peer has to interrupt instead.
  if (t == nullptr || !t->Receiving() || t->Running() || t->Window() == nullptr ||
      c->ReceiverId != o_.OwnId) {
    return;
  }
  t->Cancel();
}

void TFileTransferClient::HandleFileInterrupt(std::span<const std::uint8_t> body) {
  const auto i = TryDecodeRecord<TFileInterrupt>(body);
  if (!i) {
    return;
  }
  TTransmitFile *t = FindFileTransfer(i->TaskId);
  // The packet must name the peer as the one who interrupted. Interrupt then shows the peer's line
  // and sends nothing back.
  if (t == nullptr || t->Window() == nullptr || i->OtherId != o_.OwnId ||
      i->ByUserId != t->PeerId() || !t->Running() || t->MoverStarted() || t->Finished()) {
    return;
  }
  t->Interrupt(i->ByUserId);
}

void TFileTransferClient::HandleFileFinished(std::span<const std::uint8_t> body) {
  const auto f = TryDecodeRecord<TFileFinished>(body);
  if (!f) {
    return;
  }
  TTransmitFile *t = FindFileTransfer(f->TaskId);
  if (t == nullptr || t->Receiving() || !t->Running() || t->Finished() || f->SenderId != o_.OwnId ||
      f->ReceiverId != t->ReceiverId()) {
    return;
  }
  // From here on FileAck ignores requests. The mover is started on the sending side as well, since
  // completion is shown through it.
  t->SetFinished();
  StartMover(*t);
}

// True means that the code belongs to file transfers, even if the record was malformed or named no
// known transfer. False leaves the record to other handlers.
bool TFileTransferClient::HandleServerRecord(std::uint8_t code,
                                             std::span<const std::uint8_t> body) {
  switch (code) {
  case cmdFileOffer:
    HandleFileInvite(body);
    return true;
  case cmdFileReply:
    HandleFileReply(body);
    return true;
  case cmdFileCancel:
    HandleFileCancel(body);
    return true;
  case cmdFileInterrupt:
    HandleFileInterrupt(body);
    return true;
  case cmdFileFinished:
    HandleFileFinished(body);
    return true;
  default:
    return false;
  }
}

// Carries out a click on one of the links in a box. "TFStop_5_9_K_1000" is split into action 3 and
// the task id "5_9_K_1000". The result is true for any address with a known prefix, even when its
// transfer is gone.
bool TFileTransferClient::HandleLink(const std::string &address) {
  struct Word {
    const char *prefix;
    int action;
  };
  static const Word words[] = {
      {"TFAccept_", 0}, {"TFdecline_", 1}, {"TFCancel_", 2}, {"TFStop_", 3}};
  for (const Word &w : words) {
    const std::size_t n = std::strlen(w.prefix);
    if (address.size() < n || !EqualNoCase(std::string_view(address).substr(0, n), w.prefix)) {
      continue;
    }
    TTransmitFile *t = FindFileTransfer(std::string_view(address).substr(n));
    if (t == nullptr) {
      return true;
    }
    auto self = t->shared_from_this();
    // Each action tests the state again, because the transfer may have moved on since the link was
    // drawn. A click that no longer fits does nothing.
    switch (w.action) {
    case 0:
      if (t->Receiving() && !t->Running()) {
        t->Start();
      }
      break;
    case 1:
      if (t->Receiving() && !t->Running()) {
        t->Refuse();
      }
      break;
    case 2:
      if (!t->Receiving() && !t->Running()) {
        t->Cancel();
      }
      break;
    default:
      if (t->Running() && !t->MoverStarted() && !t->Finished()) {
        t->Interrupt(o_.OwnId);
      }
      break;
    }
    return true;
  }
  return false;
}

} // namespace zarvelin
