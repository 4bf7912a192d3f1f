// File transfers between two whole clients (alice 10001, bob 10002) in one
// process through the stand-in server: alice's "send file" button, bob's
// offer box and its accept link, the save dialog, the chunks over the
// transfers' own media sockets (direct, and relayed by the server), the
// completion in both chat views and the byte-identical target.
#include "client/app/tests/chat_clients_rig.h"
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_html.h"
#include "client/media/file_transfer.h"
#include "client/media/file_transfer_chat.h"
#include "client/media/file_transfer_link.h"
#include "client/media/media_handshakes.h"
#include "client/session/web_users.h"
#include "shared/protocol/media_datagrams.h"
#include "tests/support/byte_files.h"

#include <QApplication>
#include <QElapsedTimer>
#include <atomic>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

class FileTransferClientsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    group.Configure = [this](std::int32_t id, TZarvelinClientConfig &c) {
      c.ChatDialogs = id == kAlice ? &aliceDialogs : &bobDialogs;
    };
    ASSERT_TRUE(group.Start({kAlice, kBob}));
  }

  ChatTestClient &A() { return group.Client(kAlice); }
  ChatTestClient &B() { return group.Client(kBob); }
  TFileTransferClient &FA() { return A().client->Media().FileTransfers(); }
  TFileTransferClient &FB() { return B().client->Media().FileTransfers(); }
  TChatingForm *AliceWindow() { return A().Window({kAlice, kBob}); }
  TChatingForm *BobWindow() { return B().Window({kAlice, kBob}); }
  QString ViewA() { return ChatTestClient::ViewText(AliceWindow()); }
  QString ViewB() { return ChatTestClient::ViewText(BobWindow()); }

  // Runs both clients: events, then `stepMs` more on both clocks, until
  // `done` holds (false after a wall-clock guard).
  bool Run(const std::function<bool()> &done, Millis stepMs = 20) {
    QElapsedTimer guard;
    guard.start();
    while (guard.elapsed() < 120000) {
      QApplication::processEvents(QEventLoop::AllEvents, 2);
      if (done()) {
        return true;
      }
      A().clock.Advance(stepMs);
      B().clock.Advance(stepMs);
    }
    return false;
  }

  // Alice sends `bytes` as `name` from her chat window's file button; bob
  // accepts into his folder; both sides end done.
  void SendAndAccept(const std::string &name, const Bytes &bytes) {
    const std::filesystem::path source = A().dir.path() / name;
    WriteFile(source, bytes);
    const std::filesystem::path target = B().dir.path() / "received" / name;
    std::filesystem::create_directories(target.parent_path());
    aliceDialogs.sendPath = source;
    bobDialogs.savePath = target;

    TChatingForm *form = A().Open({kAlice, kBob});
    ASSERT_NE(form, nullptr);
    form->btnFileClick();
    ASSERT_EQ(FA().Count(), 1u);
    // The close prompt of alice's window counts the transfer.
    EXPECT_EQ(CountChatFormTasks(A().globals, form).Files, 1);
    const std::string taskId = FA().Transfers()[0]->TaskId();
    const std::string key = FA().Transfers()[0]->FileKey();

    // The offer reaches bob: his window opens with the offer box.
    ASSERT_TRUE(Run([&] {
      return FB().FindFileTransfer(taskId) != nullptr && BobWindow() != nullptr &&
             ViewB().contains("要给您发送文件");
    }));
    EXPECT_TRUE(ViewB().contains(QString::fromStdString(name)));
    EXPECT_TRUE(ViewA().contains("您要给"));
    EXPECT_EQ(CountChatFormTasks(B().globals, BobWindow()).Files, 1);
    EXPECT_EQ(B().globals.FileTransfers.Count(), 1u);

    // Bob accepts through his view's link; the save dialog answers.
    BobWindow()->MsgContent()->ActivateLink(QString::fromStdString("TFAccept_" + taskId));
    ASSERT_EQ(bobDialogs.saveSuggested.size(), 1u);
    EXPECT_EQ(bobDialogs.saveSuggested[0].filename().string(), name);
    EXPECT_TRUE(FB().FindFileTransfer(taskId)->Running());

    ASSERT_TRUE(Run([&] {
      return FA().Count() == 0 && FB().Count() == 0 && FB().MoversRunning() == 0 &&
             ViewA().contains("文件发送完毕") && ViewB().contains("打开所在文件夹");
    })) << ViewA().toStdString()
        << "\n----\n"
        << ViewB().toStdString();
    EXPECT_TRUE(ViewB().contains("已完成"));
    EXPECT_TRUE(ViewA().contains("已完成"));
    EXPECT_EQ(ReadFile(target), bytes);
    // No partial file is left in bob's cache, and nothing counts any more.
    EXPECT_FALSE(std::filesystem::exists(B().globals.Folders.Cache / key));
    EXPECT_EQ(A().globals.FileTransfers.Count(), 0u);
    EXPECT_EQ(B().globals.FileTransfers.Count(), 0u);
    EXPECT_EQ(CountChatFormTasks(A().globals, AliceWindow()).Files, 0);
    EXPECT_TRUE(bobDialogs.questions.empty());
    EXPECT_TRUE(bobDialogs.errors.empty());
    EXPECT_TRUE(aliceDialogs.errors.empty());
  }

  // Runs until both clocks have gone `ms` further.
  void RunFor(Millis ms) {
    const Millis until = B().clock.NowMs() + ms;
    Run([&] { return B().clock.NowMs() >= until; });
  }

  // The records of `code` the server received from `user`.
  std::vector<Bytes> From(std::int32_t user, std::uint8_t code) {
    std::vector<Bytes> out;
    for (const auto &p : group.server.Packets()) {
      if (p.user == user && p.code == code) {
        out.push_back(p.record);
      }
    }
    return out;
  }

  // Alice's window sends `source`; bob's window shows the offer. The task
  // id of bob's side.
  std::string OfferToBob(const std::filesystem::path &source) {
    aliceDialogs.sendPath = source;
    TChatingForm *form = A().Open({kAlice, kBob});
    EXPECT_NE(form, nullptr);
    if (form == nullptr) {
      return {};
    }
    A().clock.Advance(kFileDebounceMs); // a click right after another is ignored
    form->btnFileClick();
    const bool offered = Run([&] {
      return FB().Count() == 1 && BobWindow() != nullptr && !FB().Transfers()[0]->Running();
    });
    EXPECT_TRUE(offered);
    return offered ? FB().Transfers()[0]->TaskId() : std::string();
  }

  void Click(TChatingForm *form, const std::string &link) {
    ASSERT_NE(form, nullptr);
    form->MsgContent()->ActivateLink(QString::fromStdString(link));
  }

  bool BothDone() {
    return FA().Count() == 0 && FB().Count() == 0 && FA().MoversRunning() == 0 &&
           FB().MoversRunning() == 0;
  }

  // An offer record as a sender would make it.
  static TFileOffer Offer(std::int32_t sender, const std::string &name, std::int64_t size) {
    TFileOffer o;
    o.ReceiverId = kBob;
    o.SenderId = sender;
    o.FileKey = MakeFileKey(name, size);
    o.TaskId = std::to_string(sender) + "_" + std::to_string(kBob) + "_" + o.FileKey + "_77";
    o.FileName = name;
    o.FileSize = size;
    o.Members = Members({sender, kBob});
    o.LocalIP = o.PublicIP = "127.0.0.1";
    o.LocalPort = o.PublicPort = 9;
    return o;
  }

  FileDialogs aliceDialogs;
  FileDialogs bobDialogs;
  ChatClientGroup group{messaging::DemoFixture()};
};

TEST_F(FileTransferClientsE2E, FileGoesDirectFromAlicesWindowToBobs) {
  const Bytes bytes = RandomBytes(1 << 20, 7);
  SendAndAccept("report.bin", bytes);
}

TEST_F(FileTransferClientsE2E, FileGoesThroughTheServerUnderForcedRelay) {
  group.server.Media().ForceRelay(true);
  const std::uint64_t before = group.server.Media().LastSeq();
  const Bytes bytes = RandomBytes(300'001, 11);
  SendAndAccept("notes.txt", bytes);
  // The chunks went through the server.
  EXPECT_TRUE(
      group.server.Media().WaitForForwarded(152, std::chrono::milliseconds(0), before).has_value());
}

TEST_F(FileTransferClientsE2E, ClosingAWindowRefusesAnOfferAndInterruptsARunningTransfer) {
  const Bytes bytes = RandomBytes(3 << 20, 5);
  const std::filesystem::path source = A().dir.path() / "big.bin";
  WriteFile(source, bytes);
  aliceDialogs.sendPath = source;
  bobDialogs.savePath = B().dir.path() / "big.bin";

  // Bob closes his window over an open offer: the prompt counts it and the
  // offer is refused.
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  form->btnFileClick();
  ASSERT_TRUE(Run([&] { return FB().Count() == 1 && BobWindow() != nullptr; }));
  BobWindow()->close();
  EXPECT_EQ(bobDialogs.messages.size(), 1u);
  EXPECT_EQ(FB().Count(), 0u);
  EXPECT_TRUE(B().globals.FileTransfers.Empty());
  ASSERT_TRUE(Run([&] { return FA().Count() == 0 && ViewA().contains("拒绝接受文件"); }));
  EXPECT_TRUE(A().globals.FileTransfers.Empty());

  // A running transfer: alice closes her window and it is interrupted on
  // both sides, leaving no target behind. (The file button takes a second
  // click only after its debounce.)
  A().clock.Advance(kFileDebounceMs);
  form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  form->btnFileClick();
  ASSERT_TRUE(Run([&] {
    return FB().Count() == 1 && BobWindow() != nullptr && ViewB().contains("要给您发送文件");
  }));
  const std::string taskId = FB().Transfers()[0]->TaskId();
  BobWindow()->MsgContent()->ActivateLink(QString::fromStdString("TFAccept_" + taskId));
  ASSERT_TRUE(Run([&] {
    TTransmitFile *t = FB().FindFileTransfer(taskId);
    return t != nullptr && t->BytesDone() > 0;
  }));
  ASSERT_NE(AliceWindow(), nullptr);
  AliceWindow()->close();
  EXPECT_EQ(FA().Count(), 0u);
  EXPECT_TRUE(A().globals.FileTransfers.Empty());
  ASSERT_TRUE(Run([&] { return FB().Count() == 0 && ViewB().contains("中断了传输文件"); }));
  EXPECT_TRUE(B().globals.FileTransfers.Empty());
  EXPECT_FALSE(std::filesystem::exists(B().dir.path() / "big.bin"));
}

} // namespace

namespace {

TEST_F(FileTransferClientsE2E, BobInterruptsAtAThirdAndResumesTheNextOffer) {
  const Bytes bytes = RandomBytes(2 << 20, 21);
  const std::filesystem::path source = A().dir.path() / "movie.bin";
  WriteFile(source, bytes);
  const std::filesystem::path target = B().dir.path() / "movie.bin";
  bobDialogs.savePath = target;

  // The data goes through the server (forced relay), which stops passing
  // it on after a share of the chunks, so that the movers' threads cannot
  // finish the file while this thread waits for the state it stops at
  // (under ThreadSanitizer they otherwise did). While the file has no
  // resume point yet (a lost chunk of the first block), the relay lets a
  // few more chunks through at a time.
  messaging::MediaRelay &relay = group.server.Media();
  relay.ForceRelay(true);
  const int chunksInFile = static_cast<int>(bytes.size() / 1300);
  std::atomic<int> chunks{0};
  std::atomic<int> holdAt{chunksInFile / 3};
  std::atomic<bool> held{false};
  relay.SetForwardObserver([&](const messaging::RelayRecord &r) {
    if (r.code == cmdFileChunk && ++chunks >= holdAt.load() && !held.exchange(true)) {
      relay.DropAllDatagrams(true);
    }
  });
  std::string taskId = OfferToBob(source);
  ASSERT_FALSE(taskId.empty());
  const std::string key = FB().Transfers()[0]->FileKey();
  Click(BobWindow(), "TFAccept_" + taskId);
  const auto third = static_cast<std::int64_t>(bytes.size()) * 3 / 10;
  ASSERT_TRUE(Run([&] {
    TTransmitFile *t = FB().FindFileTransfer(taskId);
    if (t != nullptr && t->BytesDone() >= third && t->ResumePosition() > 0) {
      return true;
    }
    if (held.load()) {
      holdAt += chunksInFile / 50;
      relay.DropAllDatagrams(false);
      held = false; // after the thaw, so that a new hold is not undone
    }
    return false;
  }));
  Click(BobWindow(), "TFStop_" + taskId);
  EXPECT_EQ(FB().Count(), 0u);
  EXPECT_TRUE(ViewB().contains("您中断了此文件的传输"));
  ASSERT_TRUE(Run([&] { return FA().Count() == 0 && ViewA().contains("中断了传输文件"); }));
  // The transfer thread cuts the temporary file after the steps queued
  // before the stop.
  FB().FlushEngine();
  EXPECT_TRUE(ViewA().contains("对方中断了此文件的传输"));
  // The temporary file holds whole blocks from the start, no more.
  const std::filesystem::path temp = B().globals.Folders.Cache / key;
  ASSERT_TRUE(std::filesystem::exists(temp));
  const auto kept = static_cast<std::int64_t>(std::filesystem::file_size(temp));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(kept % kFileBlockSize, 0);
  const Bytes partial = ReadFile(temp);
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), bytes.begin()));
  EXPECT_FALSE(std::filesystem::exists(target));

  relay.SetForwardObserver(nullptr);
  relay.DropAllDatagrams(false);

  // Alice offers the same file again; bob accepts and answers Yes.
  taskId = OfferToBob(source);
  ASSERT_FALSE(taskId.empty());
  bobDialogs.answerYes = true;
  Click(BobWindow(), "TFAccept_" + taskId);
  ASSERT_EQ(bobDialogs.questions, std::vector<std::string>{kResumeQuestion});
  TTransmitFile *resumed = FB().FindFileTransfer(taskId);
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(resumed->BytesDone(), kept);
  EXPECT_EQ(resumed->SpeedBase(), kept);
  ASSERT_TRUE(Run([&] { return BothDone() && ViewB().contains("打开所在文件夹"); }))
      << ViewB().toStdString();
  EXPECT_EQ(ReadFile(target), bytes);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(bobDialogs.errors.empty());
}

TEST_F(FileTransferClientsE2E, TransferOutlastsARelayThatStopsForwardingForTenSeconds) {
  messaging::MediaRelay &relay = group.server.Media();
  relay.ForceRelay(true);
  const Bytes bytes = RandomBytes(1 << 20, 33);
  const std::filesystem::path source = A().dir.path() / "dark.bin";
  WriteFile(source, bytes);
  const std::filesystem::path target = B().dir.path() / "dark.bin";
  bobDialogs.savePath = target;
  const std::string taskId = OfferToBob(source);
  ASSERT_FALSE(taskId.empty());
  Click(BobWindow(), "TFAccept_" + taskId);
  ASSERT_TRUE(Run([&] {
    TTransmitFile *t = FB().FindFileTransfer(taskId);
    return t != nullptr && t->BytesDone() > 0;
  }));

  // Ten seconds of the test clock without a datagram through the server:
  // the transfer stands still but stays.
  relay.DropAllDatagrams(true);
  RunFor(1000);
  // Datagrams already past the server may still be on their way into the
  // transfer thread: the count is taken once it has stopped moving.
  std::int64_t before = -1;
  for (int i = 0; i < 100; ++i) {
    FA().FlushEngine();
    FB().FlushEngine();
    const std::int64_t now = FB().FindFileTransfer(taskId)->BytesDone();
    if (now == before) {
      break;
    }
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunFor(20);
  }
  RunFor(10000);
  TTransmitFile *t = FB().FindFileTransfer(taskId);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Running());
  EXPECT_EQ(t->BytesDone(), before);
  EXPECT_LT(before, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(FA().Count(), 1u);

  // Forwarding again: the stalled slots ask again and the file completes.
  const std::uint64_t mark = relay.LastSeq();
  relay.DropAllDatagrams(false);
  ASSERT_TRUE(Run([&] { return BothDone() && ViewA().contains("文件发送完毕"); }))
      << ViewB().toStdString();
  EXPECT_EQ(ReadFile(target), bytes);
  EXPECT_TRUE(relay.WaitForForwarded(153, std::chrono::milliseconds(0), mark).has_value());
  EXPECT_TRUE(relay.WaitForForwarded(152, std::chrono::milliseconds(0), mark).has_value());
}

TEST_F(FileTransferClientsE2E, PictureLandsInBobsScreensUnderItsPlaceholder) {
  const std::string name = "shot.bmp";
  const Bytes bytes = RandomBytes(70'001, 3);
  const std::filesystem::path source = A().dir.path() / name;
  WriteFile(source, bytes);
  const std::string key = PictureNameDigest(QString::fromStdString(name)).toStdString();
  const std::string taskId = std::to_string(kAlice) + "_" + std::to_string(kBob) + "_" + key + "_5";
  // A part of an earlier try of the same picture waits in bob's cache: the
  // picture resumes it without a question.
  const std::filesystem::path temp = B().globals.Folders.Cache / key;
  std::filesystem::create_directories(temp.parent_path());
  WriteFile(temp, Bytes(bytes.begin(), bytes.begin() + kFileBlockSize));
  {
    std::ofstream note(temp.string() + ".part");
    note << "sender=" << kAlice << "\nsize=" << bytes.size() << "\nposition=" << kFileBlockSize
         << "\n";
  }

  // The message with the picture's marker puts the placeholder in both
  // views; then the picture goes.
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  ChatTestClient::Send(*form, PictureMarker(QString::fromStdString(taskId)));
  ASSERT_TRUE(Run([&] {
    return BobWindow() != nullptr && BobWindow()
                                         ->MsgContent()
                                         ->Document()
                                         .Attribute(QString::fromStdString(taskId), "src")
                                         .has_value();
  }));
  TMediaClient &media = A().client->Media();
  auto sent = FA().SendPicture(media.ChatFileTransfers().WindowOf(*form), kBob, "鲍勃", source, key,
                               taskId, true);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(AliceWindow()
                ->MsgContent()
                ->Document()
                .Attribute(QString::fromStdString(taskId), "src")
                .value_or(QString()),
            QString::fromStdString(source.string()));
  sent.reset();

  const std::filesystem::path landed =
      B().globals.Folders.Screens / std::to_string(kAlice) / ("R" + name);
  ASSERT_TRUE(Run([&] { return BothDone() && std::filesystem::exists(landed); }));
  EXPECT_EQ(ReadFile(landed), bytes);
  EXPECT_EQ(BobWindow()
                ->MsgContent()
                ->Document()
                .Attribute(QString::fromStdString(taskId), "src")
                .value_or(QString()),
            QString::fromStdString(landed.string()));
  EXPECT_TRUE(bobDialogs.questions.empty());
  EXPECT_TRUE(bobDialogs.saveSuggested.empty());
  EXPECT_FALSE(ViewB().contains("要给您发送文件"));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(FileTransferClientsE2E, VisitorsOfferOpensTheVisitorsWindow) {
  constexpr std::int32_t kVisitor = 1000002;
  const TFileOffer offer = Offer(kVisitor, "price.xls", 4000);
  ASSERT_TRUE(group.server.Push(kBob, cmdFileOffer, EncodeRecord(offer)));
  ASSERT_TRUE(Run([&] { return FB().FindFileTransfer(offer.TaskId) != nullptr; }));
  TTransmitFile *t = FB().FindFileTransfer(offer.TaskId);
  EXPECT_TRUE(t->Receiving());
  EXPECT_TRUE(t->LargeChunks());
  EXPECT_FALSE(FB().KeptOffer().has_value());
  TChatingForm *form = B().Window({kVisitor, kBob});
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->IsWebChat());
  EXPECT_TRUE(ChatTestClient::ViewText(form).contains("要给您发送文件：price.xls"));
  EXPECT_NE(FindWebUser(B().globals.WebUsers, kVisitor), nullptr);
  ASSERT_TRUE(B().Sentinel(group.server));
  const auto asks = From(kBob, cmdAskWebUser);
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(ReadInt32(asks[0], 0), kVisitor);
  EXPECT_TRUE(From(kBob, cmdFriendOperation).empty());
  // Refusing answers the visitor.
  Click(form, "TFdecline_" + offer.TaskId);
  EXPECT_EQ(FB().Count(), 0u);
  ASSERT_TRUE(B().Sentinel(group.server));
  const auto replies = From(kBob, cmdFileReply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ReadInt32(replies[0], 0), kVisitor);
  EXPECT_EQ(replies[0][4], 0);
}

TEST_F(FileTransferClientsE2E, OfferOverTwoGigabytesRingsAndIsRefused) {
  // Bob's message sound is on; his windows flash where they may.
  ASSERT_NE(B().chat->Services().SystemSet, nullptr);
  B().chat->Services().SystemSet->Sound.IsOpen = true;
  int flashes = 0;
  B().chat->Services().FlashWindow = [&flashes](QWidget *) { ++flashes; };
  const std::size_t soundsBefore = B().sounds.size();
  const TFileOffer offer = Offer(kAlice, "disk.img", std::int64_t{1} << 31);
  ASSERT_TRUE(group.server.Push(kBob, cmdFileOffer, EncodeRecord(offer)));
  ASSERT_TRUE(Run([&] { return BobWindow() != nullptr && ViewB().contains("已自动拒绝"); }));
  EXPECT_TRUE(ViewB().contains("爱丽丝 发送的文件超过2GB，已自动拒绝。"));
  EXPECT_EQ(B().sounds.size(), soundsBefore + 1);
  EXPECT_EQ(flashes, 1);
  EXPECT_EQ(FB().Count(), 0u);
  ASSERT_TRUE(B().Sentinel(group.server));
  const auto replies = From(kBob, cmdFileReply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ReadInt32(replies[0], 0), kAlice);
  EXPECT_EQ(replies[0][4], 0);
  EXPECT_EQ(
      QString::fromLatin1(reinterpret_cast<const char *>(replies[0].data()) + 6, replies[0][5]),
      QString::fromStdString(offer.TaskId));
}

} // namespace
