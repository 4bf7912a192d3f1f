#pragma once
// The visitor's module with its real file transfers, a fake server link
// (TCP, logged in) and a fake server UDP endpoint that plays the peer: the
// records the peer sends are the shared ones, fed to the module as the
// server would relay them.
#include "controls/quillet/tests/quillet_test_support.h"

#include <QLabel>
#include <QPushButton>

#include <QPointer>

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <map>

#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_file_form.h"
#include "controls/quillet/quillet_file_transfer.h"
#include "controls/quillet/quillet_handlers.h"
#include "shared/base/md5.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/file_transfer_records.h"
#include "shared/protocol/session_records.h"
#include "tests/support/byte_files.h"

namespace zarvelin::quillet::testing {

// Renames from a temporary file (named by a key) fail with `renameError`
// when it is set; everything else is the plain file system.
class FakeQuilletFs final : public QuilletFileSystem {
public:
  std::atomic<int> renameError{0};
  std::atomic<int> copies{0};
  int Rename(const std::filesystem::path &from, const std::filesystem::path &to) override {
    const int err = renameError.load();
    if (err != 0 && from.filename().string().size() == 32) {
      return err;
    }
    return QuilletFileSystem::Rename(from, to);
  }
  bool CopyAndSync(const std::filesystem::path &from, const std::filesystem::path &to) override {
    ++copies;
    return QuilletFileSystem::CopyAndSync(from, to);
  }
};

class EventSink final : public ax::IEventSink {
public:
  ax::HRESULT Invoke(std::int32_t dispid, std::vector<ax::Variant> &args) override {
    std::lock_guard lock(mu);
    events.emplace_back(dispid, args);
    return ax::S_OK;
  }
  std::vector<std::pair<std::int32_t, std::vector<ax::Variant>>> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::pair<std::int32_t, std::vector<ax::Variant>>> events;
};

inline Bytes Pattern(std::size_t n, unsigned seed = 7) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

using test::ReadFile;
using test::WriteFile;

inline int ThreadCount() {
  int n = 0;
  if (DIR *dir = ::opendir("/proc/self/task")) {
    while (dirent *e = ::readdir(dir)) {
      if (e->d_name[0] != '.') {
        ++n;
      }
    }
    ::closedir(dir);
  }
  return n;
}

class QuilletFileFixture : public ::testing::Test {
protected:
  void SetUp() override {
    threadsBefore_ = ThreadCount();
    folder_ = MakeModuleFolder("quillet-file", ++counter_);
    std::filesystem::create_directories(folder_ / "out");
    QuilletOptions o = ManualClockOptions(clock_, folder_);
    o.udpPort = server_.Port();
    o.sessions = [this]() -> std::unique_ptr<QuilletSessions> {
      QuilletFileOptions fo;
      fo.fileSystem = &fs_;
      fo.endAv = [this] { ++avEnded_; };
      return std::make_unique<TSplitQuilletSessions>(nullptr, std::make_unique<TQuilletFiles>(fo));
    };
    o.makeFileWindow = [this] {
      return MakeFileWindow([this](QWidget *, const std::string &name, const std::string &ext) {
        dialogName_ = name;
        dialogSuffix_ = ext;
        return savePath_;
      });
    };
    StartControlModule(std::move(o));
    Module().SetOwnId(kWebVisitor);
    Module().SetTcpPort(tcp_.Port());
    Module().Login();
    ASSERT_TRUE(tcp_.Accept());
    ASSERT_EQ(tcp_.Read(585).size(), 585u);
    server_.Drain(50);
  }
  void TearDown() override {
    StopControlModule();
    std::filesystem::remove_all(folder_);
  }

  QuilletModule &Module() { return *CurrentModule(); }
  TQuilletFiles &Files() { return *FileSessionsOf(Module()); }
  TTrFileForm *Window() { return dynamic_cast<TTrFileForm *>(Module().Hub().FileWindow()); }
  std::filesystem::path Tmp() const { return folder_ / "tmp"; }
  static void Pump() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  // A server command as the link's reader hands it to the hub.
  template <class R> void Command(std::uint8_t code, const R &r) {
    const auto body = EncodeRecord(r);
    HandleServerCommand(Module(), code, body);
  }
  // The next packet the module sends on its link: code + body of `size`.
  Bytes NextPacket(std::size_t size, int ms = 3000) { return tcp_.Read(1 + size, ms); }
  bool LinkQuiet(int ms = 150) { return tcp_.Read(1, ms).empty(); }

  // A datagram the peer sends through the server (the server strips the
  // marker): code + body.
  template <class R> void Datagram(std::uint8_t code, const R &r) {
    server_.SendTo(Packet(code, r), Module().Transport().LocalPort());
  }
  // The next relayed datagram of `code` the module sends (its body), else
  // nothing within `ms`.
  std::optional<Bytes> NextRelayed(std::uint8_t code, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      auto d = server_.Recv(50);
      if (!d) {
        continue;
      }
      if (d->bytes.size() > 9 && d->bytes[8] == code) {
        return Bytes(d->bytes.begin() + 9, d->bytes.end());
      }
    }
    return std::nullopt;
  }
  std::optional<TFileAck> NextRequest(int ms = 3000) {
    auto b = NextRelayed(cmdFileAck, ms);
    if (!b) {
      return std::nullopt;
    }
    return TryDecodeRecord<TFileAck>(std::span<const std::uint8_t>(*b));
  }
  std::optional<TFileChunk> NextChunk(int ms = 3000) {
    auto b = NextRelayed(cmdFileChunk, ms);
    if (!b) {
      return std::nullopt;
    }
    return TryDecodeRecord<TFileChunk>(std::span<const std::uint8_t>(*b));
  }

  void StorePeer(std::int32_t id, const std::string &nick) {
    TUserItem u;
    u.UserId = id;
    u.NickName = nick;
    Command(cmdPeerUserItem, u);
  }

  TFileOffer Offer(std::string name, std::int64_t size, bool picture = false,
                   std::int32_t sender = kPeer) {
    TFileOffer o;
    o.ReceiverId = kWebVisitor;
    o.SenderId = sender;
    o.FileKey = Md5HexUpper(name + std::to_string(size));
    o.TaskId = std::to_string(sender) + "_" + std::to_string(kWebVisitor) + "_" + o.FileKey + "_77";
    o.FileName = std::move(name);
    o.FileSize = size;
    o.Picture = picture;
    o.LocalIP = "127.0.0.1";
    o.LocalPort = 9;
    o.PublicIP = "127.0.0.1";
    o.PublicPort = 9;
    return o;
  }

  // The peer's chunk of `data` for a request.
  static TFileChunk ChunkFor(const TFileAck &a, const Bytes &data,
                             std::int32_t receiver = kWebVisitor) {
    TFileChunk c;
    c.ReceiverId = receiver;
    c.TaskId = a.TaskId;
    c.BlockStart = a.BlockStart;
    c.BlockEnd = a.BlockEnd;
    c.Offset = a.Offset;
    c.Length =
        static_cast<std::int32_t>(std::min<std::int64_t>(kQuilletChunkSize, a.BlockEnd - a.Offset));
    std::copy_n(data.begin() + a.Offset, c.Length, c.Data.begin());
    c.Digest = Md5Raw(std::string_view(reinterpret_cast<const char *>(c.Data.data()),
                                       static_cast<std::size_t>(c.Length)));
    c.Slot = a.Slot;
    return c;
  }

  // Offers `name` with `data`, "接收" with the save path `target`: the
  // acceptance (body) and the first requests in the order they came.
  std::pair<Bytes, std::vector<TFileAck>> OfferAndAccept(const std::string &name, const Bytes &data,
                                                         const std::filesystem::path &target,
                                                         bool picture = false,
                                                         std::int32_t sender = kPeer) {
    const TFileOffer o = Offer(name, static_cast<std::int64_t>(data.size()), picture, sender);
    Command(cmdFileOffer, o);
    Pump();
    savePath_ = target.string();
    EXPECT_NE(Window(), nullptr);
    if (Window() != nullptr) {
      Window()->Button1()->click();
    }
    Bytes reply = NextPacket(TFileReply::kSize);
    std::vector<TFileAck> first;
    const std::size_t slotCount =
        std::min<std::size_t>(20, (data.size() + kQuilletBlockSize - 1) / kQuilletBlockSize);
    for (std::size_t i = 0; i < slotCount; ++i) {
      if (auto a = NextRequest()) {
        first.push_back(*a);
      }
    }
    Pump(); // the window's resend timer starts
    return {reply, first};
  }

  // Answers every request until the module reports the end (156), starting
  // with `pending`; the 156 body.
  Bytes ServeAll(const Bytes &data, std::vector<TFileAck> pending) {
    while (true) {
      for (const TFileAck &a : pending) {
        Datagram(cmdFileChunk, ChunkFor(a, data));
      }
      pending.clear();
      auto next = NextRequest(1500);
      if (next) {
        pending.push_back(*next);
        continue;
      }
      return NextPacket(TFileFinished::kSize, 3000);
    }
  }

  static inline int counter_ = 0;
  ManualClock clock_{10000};
  TestUdp server_;
  TestTcpServer tcp_;
  FakeQuilletFs fs_;
  std::filesystem::path folder_;
  std::optional<std::string> savePath_;
  std::string dialogName_;
  std::string dialogSuffix_;
  std::atomic<int> avEnded_{0};
  int threadsBefore_ = 0;
};

} // namespace zarvelin::quillet::testing
