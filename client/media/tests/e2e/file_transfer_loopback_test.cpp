// Whole file transfers between two clients in one process through the
// stand-in messaging server: the control records over each client's TCP
// link, the data over the transfers' own media sockets, direct after
// punching or kept on the server's relay. Each client's data path runs on
// its own transfer thread, as in the program.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>

#include <gtest/gtest.h>

#include "client/media/file_transfer_link.h"
#include "client/media/tests/file_transfer_rig.h"
#include "client/media/transfer_thread.h"
#include "servers/messaging/messaging_server.h"
#include "servers/messaging/tests/raw_client.h"
#include "shared/base/md5.h"
#include "shared/base/qt_timer_service.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/media/udp_socket.h"
#include "shared/protocol/session_records.h"

namespace zarvelin::testing {
namespace {

using messaging::DemoFixture;
using messaging::MessagingServer;
using messaging::RelayVerdict;

class FileTransferLoopback : public ::testing::Test {
protected:
  struct Client {
    std::int32_t id = 0;
    std::unique_ptr<messaging::testing::RawClient> link;
    FakeWindow window;
    std::unique_ptr<TTransferThread> engine; // outlives files
    std::unique_ptr<TFileTransferClient> files;
    fs::path appDir;
  };

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    root = fs::temp_directory_path() / ("zarvelin-ftl-" + std::to_string(::getpid()));
    fs::remove_all(root);
    Make(alice, kAlice, "alice", "爱丽丝");
    Make(bob, kBob, "bob", "鲍勃", bobFiles);
    bob.window.saveAnswer = root / "bob-target.bin";
  }

  void TearDown() override {
    alice.files.reset();
    bob.files.reset();
    EXPECT_TRUE(PumpUntil([] { return ThxUDPSocket::LiveReceiveThreads() == 0; }, 5000));
    server.Stop();
    fs::remove_all(root);
  }

  void Make(Client &c, std::int32_t id, const std::string &login, const std::string &nick,
            TFileLayer *files = nullptr) {
    c.id = id;
    c.appDir = root / login;
    fs::create_directories(c.appDir / "Cache");
    fs::create_directories(c.appDir / "Screens");
    c.link = std::make_unique<messaging::testing::RawClient>(server.Port());
    TLoginRequest r;
    r.LoginName = login;
    r.PasswordDigest = Md5HexLower(login + "123");
    r.State = "联机";
    c.link->SendRecord(cmdLogin, r);
    c.window.members = *MakeChatMembers({kAlice, kBob});
    TFileTransferOptions o;
    o.OwnId = id;
    o.OwnName = nick;
    o.AppDir = c.appDir;
    o.TimeSource = &SystemClock();
    o.Timers = &timers;
    o.Ui = &ui;
    c.engine = std::make_unique<TTransferThread>();
    o.Engine = c.engine.get();
    o.Files = files;
    messaging::testing::RawClient *raw = c.link.get();
    o.SendPacket = [raw](std::span<const std::uint8_t> packet) { raw->SendRaw(packet); };
    TFileLinkSettings ls;
    ls.OwnId = id;
    ls.Network.CurrentServer = "127.0.0.1";
    ls.Network.CurrentPort = server.Port();
    ls.TimeSource = &SystemClock();
    ls.Timers = c.engine.get();
    ls.Ui = c.engine.get();
    o.MakeLink = MySocketFileLinks(ls);
    Client *self = &c;
    o.ResolveOffer = [self](const TFileOffer &) -> std::optional<TOfferPeer> {
      return TOfferPeer{&self->window, self->id == kBob ? "爱丽丝" : "鲍勃", true};
    };
    c.files = std::make_unique<TFileTransferClient>(std::move(o));
  }

  // Reads the server link of both clients and runs the UI thread.
  void Pump() {
    for (Client *c : {&alice, &bob}) {
      while (auto cmd = c->link->Next(std::chrono::milliseconds(2))) {
        c->files->HandleServerRecord(cmd->code, cmd->body);
      }
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  bool PumpUntil(const std::function<bool()> &done, int timeoutMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      if (alice.files && bob.files) {
        Pump();
      } else {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool Idle() {
    return alice.files->Count() == 0 && bob.files->Count() == 0 &&
           alice.files->MoversRunning() == 0 && bob.files->MoversRunning() == 0;
  }

  // Alice offers a file of `size` random bytes; bob accepts.
  void OfferAndAccept(std::size_t size) {
    data = TransferRig::Random(size, 42);
    const fs::path src = root / "src" / "report.bin";
    fs::create_directories(src.parent_path());
    std::ofstream(src, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(size));
    auto sent = alice.files->SendFile(alice.window, kBob, "鲍勃", src, true);
    ASSERT_TRUE(sent);
    task = sent->TaskId();
    ASSERT_TRUE(PumpUntil([&] { return bob.files->Count() == 1; }));
    ASSERT_TRUE(bob.files->HandleLink("TFAccept_" + task));
  }

  // The same, until both end.
  void Transfer(std::size_t size) {
    ASSERT_NO_FATAL_FAILURE(OfferAndAccept(size));
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  }

  int Forwarded(std::uint8_t code) {
    int n = 0;
    for (const auto &r : server.Media().Log()) {
      n += r.code == code && r.verdict == RelayVerdict::Forwarded;
    }
    return n;
  }

  TFileLayer *bobFiles = nullptr; // none: the plain one
  QtUiDispatcher ui;
  QtTimerService timers;
  MessagingServer server{DemoFixture()};
  fs::path root;
  Client alice;
  Client bob;
  Bytes data;
  std::string task;
};

TEST_F(FileTransferLoopback, OneMegabyteArrivesIdenticalWithBothBoxesDone) {
  Transfer(1 << 20);
  EXPECT_EQ(TransferRig::ReadAll(*bob.window.saveAnswer), data);
  EXPECT_EQ(bob.window.inner["Percent_" + task], "已完成");
  EXPECT_NE(bob.window.inner["Action" + task].find("打开所在文件夹"), std::string::npos);
  EXPECT_NE(alice.window.inner["Action" + task].find("文件发送完毕"), std::string::npos);
}

TEST_F(FileTransferLoopback, ForcedRelayCarriesEveryChunkThroughTheServer) {
  server.Media().ForceRelay(true);
  Transfer(1 << 20);
  EXPECT_EQ(TransferRig::ReadAll(*bob.window.saveAnswer), data);
  EXPECT_EQ(bob.window.inner["Percent_" + task], "已完成");
  // Every chunk came through the server (duplicates from stall checks may
  // add to them).
  EXPECT_GE(Forwarded(cmdFileChunk), (1 << 20) / 1300);
  EXPECT_GE(Forwarded(cmdFileAck), (1 << 20) / 1300);
}

TEST_F(FileTransferLoopback, InterruptedAndResumedOnANewOffer) {
  server.Media().ForceRelay(true);
  data = TransferRig::Random(3 << 20, 7);
  const fs::path src = root / "src" / "big.bin";
  fs::create_directories(src.parent_path());
  std::ofstream(src, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()),
             static_cast<std::streamsize>(data.size()));
  auto sent = alice.files->SendFile(alice.window, kBob, "鲍勃", src, true);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(PumpUntil([&] { return bob.files->Count() == 1; }));
  auto t = bob.files->Transfers().front();
  // The data goes through the server (forced relay), which stops passing
  // it on after a share of the chunks: the movers' threads cannot finish
  // the file while this thread, however slowly it runs, waits for the state
  // that it stops at. A lost chunk can hold the first block back while the
  // other slots run ahead; then the relay lets a few more chunks (the
  // resent one among them) through at a time until the file has a resume
  // point. Control records pass over the TCP links all the while.
  const int chunksInFile = static_cast<int>(data.size() / 1300);
  std::atomic<int> chunks{0};
  std::atomic<int> holdAt{chunksInFile / 3};
  std::atomic<bool> held{false};
  server.Media().SetForwardObserver([&](const messaging::RelayRecord &r) {
    if (r.code == cmdFileChunk && ++chunks >= holdAt.load() && !held.exchange(true)) {
      server.Media().DropAllDatagrams(true);
    }
  });
  ASSERT_TRUE(bob.files->HandleLink("TFAccept_" + t->TaskId()));
  ASSERT_TRUE(PumpUntil([&] {
    if (t->BytesDone() * 10 >= t->FileSize() * 3 && t->ResumePosition() > 0) {
      return true;
    }
    if (held.load()) {
      holdAt += chunksInFile / 50;
      server.Media().DropAllDatagrams(false);
      held = false; // after the thaw, so that a new hold is not undone
    }
    return false;
  }));
  ASSERT_TRUE(bob.files->HandleLink("TFStop_" + t->TaskId()));
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_LT(t->BytesDone(), t->FileSize());
  t.reset();
  EXPECT_EQ(alice.window.inner["Percent_" + sent->TaskId()], "对方中断了此文件的传输");
  sent.reset();
  server.Media().SetForwardObserver(nullptr);
  server.Media().DropAllDatagrams(false);

  sent = alice.files->SendFile(alice.window, kBob, "鲍勃", src, true);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(PumpUntil([&] { return bob.files->Count() == 1; }));
  bob.files->HandleLink("TFAccept_" + sent->TaskId());
  EXPECT_EQ(bob.window.resumeAsked, 1);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_EQ(TransferRig::ReadAll(*bob.window.saveAnswer), data);
}

// The UI thread stands still for 2 s in the middle of a transfer: the
// transfer thread keeps moving the bytes, and the box catches up once the
// UI thread runs again.
TEST_F(FileTransferLoopback, BytesKeepMovingWhileTheUiThreadIsBlocked) {
  ASSERT_NO_FATAL_FAILURE(OfferAndAccept(24 << 20));
  std::shared_ptr<TTransmitFile> t = bob.files->Transfers().front();
  ASSERT_TRUE(PumpUntil([&] { return t->BytesDone() > 0; }));
  const std::int64_t before = t->BytesDone();
  ASSERT_LT(before, t->FileSize());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::int64_t after = t->BytesDone();
  EXPECT_GT(after, before);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }, 120000));
  EXPECT_EQ(TransferRig::ReadAll(*bob.window.saveAnswer), data);
  EXPECT_EQ(bob.window.widths["Completed_" + task], "100%");
  EXPECT_EQ(bob.window.inner["Percent_" + task], "已完成");
  EXPECT_NE(alice.window.inner["Action" + task].find("文件发送完毕"), std::string::npos);
}

// A target on a folder whose writes are slow (each takes a second): the
// UI thread's timer keeps its beat, which writes on the UI thread would
// stop for a second each.
class SlowWrites final : public TFileLayer {
public:
  std::atomic<int> writes{0};

  std::unique_ptr<TTransferFile> OpenWrite(const std::filesystem::path &path, bool truncate,
                                           std::string &error) override {
    auto inner = TFileLayer::OpenWrite(path, truncate, error);
    if (!inner) {
      return nullptr;
    }
    return std::make_unique<File>(std::move(inner), writes);
  }

private:
  class File final : public TTransferFile {
  public:
    File(std::unique_ptr<TTransferFile> inner, std::atomic<int> &writes)
        : inner_(std::move(inner)), writes_(writes) {}
    std::int64_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
      return inner_->ReadAt(offset, out);
    }
    bool WriteAt(std::int64_t offset, std::span<const std::uint8_t> data) override {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ++writes_;
      return inner_->WriteAt(offset, data);
    }
    bool Truncate(std::int64_t size) override { return inner_->Truncate(size); }
    std::int64_t Size() override { return inner_->Size(); }
    bool Sync() override { return inner_->Sync(); }

  private:
    std::unique_ptr<TTransferFile> inner_;
    std::atomic<int> &writes_;
  };
};

class FileTransferLoopbackSlowTarget : public FileTransferLoopback {
protected:
  void SetUp() override {
    bobFiles = &slow;
    FileTransferLoopback::SetUp();
  }
  SlowWrites slow;
};

TEST_F(FileTransferLoopbackSlowTarget, WritesLeaveTheUiThreadsTimersOnTime) {
  // Four chunks in one slot: four writes one after the other.
  ASSERT_NO_FATAL_FAILURE(OfferAndAccept(5200));
  QElapsedTimer clock;
  clock.start();
  qint64 last = -1;
  qint64 longest = 0;
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    if (last >= 0 && slow.writes.load() > 0) {
      longest = std::max(longest, now - last);
    }
    last = now;
  });
  beat.start(10);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }, 60000));
  beat.stop();
  EXPECT_EQ(TransferRig::ReadAll(*bob.window.saveAnswer), data);
  EXPECT_GE(slow.writes.load(), 4);
  // One write on the UI thread alone would have held the beat for 1000 ms.
  EXPECT_LT(longest, 1000);
}

} // namespace
} // namespace zarvelin::testing
