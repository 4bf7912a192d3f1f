// File transfers between two whole clients (alice 10001, bob 10002) in one
// process through the stand-in server: alice's "send file" button, bob's
// offer box and its accept link, the save dialog, the chunks over the
// transfers' own media sockets (direct, and relayed by the server), the
// completion in both chat views and the byte-identical target.
#include "client/app/tests/chat_clients_rig.h"
#include "client/media/file_transfer.h"
#include "client/media/file_transfer_link.h"
#include "client/media/media_handshakes.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The chat windows' dialogs of one client: the file to send, where to save
// a received one, and every box and question recorded.
class FileDialogs final : public TChatFormDialogs {
public:
  void ShowMessage(QWidget *, const std::string &text) override { messages.push_back(text); }
  void ShowInformation(QWidget *, const std::string &text, const std::string &) override {
    messages.push_back(text);
  }
  bool AskOkCancel(QWidget *, const std::string &text, const std::string &) override {
    messages.push_back(text);
    return true;
  }
  std::optional<std::vector<TContactChoice>>
  PickContacts(QWidget *, const TPickerAnchor &, bool,
               const std::vector<TContactChoice> &) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> ChooseFile(QWidget *, const std::string &) override {
    return sendPath;
  }
  bool AskYesNo(QWidget *, const std::string &text, const std::string &) override {
    questions.push_back(text);
    return false;
  }
  void ShowError(QWidget *, const std::string &text, const std::string &) override {
    errors.push_back(text);
  }
  std::optional<std::filesystem::path> ChooseSaveFile(QWidget *,
                                                      const std::filesystem::path &suggested,
                                                      const std::string &suffix) override {
    saveSuggested.push_back(suggested);
    saveSuffixes.push_back(suffix);
    return savePath;
  }

  std::optional<std::filesystem::path> sendPath;
  std::optional<std::filesystem::path> savePath;
  std::vector<std::filesystem::path> saveSuggested;
  std::vector<std::string> saveSuffixes;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  std::vector<std::string> errors;
};

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto &b : out) {
    b = static_cast<std::uint8_t>(gen());
  }
  return out;
}

void WriteFile(const std::filesystem::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  // both sides, leaving no target behind.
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
