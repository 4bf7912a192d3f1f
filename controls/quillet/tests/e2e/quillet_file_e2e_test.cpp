// Files between the web visitor's control and alice's whole client through
// the stand-in messaging server: a file from the visitor's page to alice's
// chat window, and files from alice's window to the visitor's file window,
// each byte-identical, with the page's completion events.
//
// Thread: the test's thread is the module's hub thread and alice's UI
// thread; every wait runs the Qt event loop and moves both manual clocks.
#include "client/app/tests/chat_clients_rig.h"
#include "client/chat/chat_form_logic.h"
#include "client/media/file_transfer.h"
#include "client/media/media_handshakes.h"
#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_file_form.h"
#include "controls/quillet/quillet_file_transfer.h"
#include "controls/quillet/quillet_hub.h"
#include "controls/quillet/quillet_link.h"
#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_transport.h"
#include "controls/quillet/tests/e2e/visitor_page_test_support.h"
#include "controls/quillet/tests/quillet_test_support.h"
#include "tests/support/byte_files.h"
#include "tests/support/test_artifacts.h"

#include <QElapsedTimer>
#include <QPushButton>

namespace zarvelin::quillet {
namespace {

using test::RandomBytes;
using test::ReadFile;
using test::WriteFile;
using testing::Bytes;
using testing::kWebVisitor;
using testing::PageEvents;

class QuilletFileE2E : public ::testing::Test {
protected:
  void SetUp() override {
    group.Configure = [this](std::int32_t, TZarvelinClientConfig &c) { c.ChatDialogs = &alice_; };
    ASSERT_TRUE(group.Start({test::kAlice}));
    folder_ = dir_.path() / "quillet";
    testing::PrepareModuleFolder(folder_);
    QuilletOptions o = testing::ManualClockOptions(clock_, folder_);
    o.udpPort = group.server.VisitorUdpPort();
    o.sessions = []() -> std::unique_ptr<QuilletSessions> {
      return std::make_unique<TSplitQuilletSessions>(nullptr, std::make_unique<TQuilletFiles>());
    };
    o.makeFileWindow = [this] {
      return MakeFileWindow(
          [this](QWidget *, const std::string &, const std::string &) { return savePath_; });
    };
    StartControlModule(std::move(o));
    Module().SetTcpPort(group.server.VisitorPort());
    Module().SetOwnId(kWebVisitor);
    page_ = std::make_unique<TQuillet>(
        nullptr, [this](QWidget *) { return std::optional<std::string>(sendPath_); });
    page_->Advise(events_);
    ASSERT_EQ(page_->ZVLogin(), ax::S_OK);
    ASSERT_TRUE(Module().WaitConnectIdle(std::chrono::seconds(10)));
    ASSERT_TRUE(Module().Link().Connected());
    // The server answers the visitor's registrations once his link is
    // logged in: the timer's next one.
    ASSERT_TRUE(group.server.WaitForOnline(kWebVisitor));
    clock_.Advance(1000);
    ASSERT_TRUE(test::PumpUntil([&] { return !Module().Transport().OwnPublic().ip.empty(); }));
  }
  void TearDown() override {
    page_.reset();
    StopControlModule();
  }

  QuilletModule &Module() { return *CurrentModule(); }
  TQuilletFiles &Files() { return *FileSessionsOf(Module()); }
  TTrFileForm *Window() { return dynamic_cast<TTrFileForm *>(Module().Hub().FileWindow()); }
  test::ChatTestClient &A() { return group.Client(test::kAlice); }
  TFileTransferClient &FA() { return A().client->Media().FileTransfers(); }

  // Runs the event loop and both clocks until `done` (a wall-clock guard).
  bool Run(const std::function<bool()> &done) {
    QElapsedTimer guard;
    guard.start();
    while (guard.elapsed() < 120000) {
      QApplication::processEvents(QEventLoop::AllEvents, 2);
      if (done()) {
        return true;
      }
      A().clock.Advance(20);
      clock_.Advance(20);
    }
    return false;
  }
  std::size_t EventsOf(std::int32_t dispid) const {
    return static_cast<std::size_t>(
        std::count_if(events_->events.begin(), events_->events.end(),
                      [&](const auto &e) { return e.first == dispid; }));
  }

  void AliceSends(const std::string &name, const Bytes &bytes) {
    SCOPED_TRACE(name);
    const auto source = A().dir.path() / name;
    WriteFile(source, bytes);
    const auto target = dir_.path() / ("visitor-" + name);
    alice_.sendPath = source;
    savePath_ = target.string();
    const std::size_t before = EventsOf(quillet_dispid::kOnReceFileComplete);

    A().chat->Windows().OpenChat({test::kAlice, kWebVisitor}, true);
    TChatingForm *form = A().Window({test::kAlice, kWebVisitor});
    ASSERT_NE(form, nullptr);
    // A second click of 传文件 within the debounce time is ignored; her clock
    // only moves while the test waits, so the next file waits that long.
    A().clock.Advance(kFileDebounceMs);
    form->btnFileClick();
    ASSERT_EQ(FA().Count(), 1u);
    // The question names alice by the record the server sent ahead.
    const std::string question = "您要接收爱丽丝送的\"" + name + "\"文件吗？";
    ASSERT_TRUE(Run([&] {
      return Files().Transfers().size() == 1 && Window() != nullptr &&
             Window()->Label1()->text().toStdString() == question;
    }));
    if (bytes.size() > 1) {
      SavePicture(*Window(), "quillet_file_e2e_offer.png");
    }
    Window()->Button1()->click();
    ASSERT_TRUE(Run([&] {
      return FA().Count() == 0 && FA().MoversRunning() == 0 && Files().Transfers().empty() &&
             EventsOf(quillet_dispid::kOnReceFileComplete) == before + 1;
    }));
    EXPECT_EQ(ReadFile(target), bytes);
    const auto &e = events_->events.back();
    EXPECT_EQ(e.first, quillet_dispid::kOnReceFileComplete);
    EXPECT_EQ(e.second[0].str, target.string());
    EXPECT_EQ(e.second[1].num, test::kAlice);
    EXPECT_EQ(e.second[2].str, "爱丽丝");
  }

  static void SavePicture(QWidget &w, const std::string &file) {
    const std::filesystem::path dir = test::ArtifactsDir();
    EXPECT_TRUE(w.grab().save(QString::fromStdString((dir / file).string())));
  }

  zarvelin::test::FileDialogs alice_;
  test::ChatClientGroup group{messaging::DemoFixture()};
  test::TempDir dir_{"zv_quillet_file_e2e"};
  std::filesystem::path folder_;
  ManualClock clock_;
  std::string sendPath_;
  std::optional<std::string> savePath_;
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>();
  std::unique_ptr<TQuillet> page_;
};

// The visitor is no contact of alice: her client takes the offer in the
// visitor's window.
TEST_F(QuilletFileE2E, VisitorSendsAFileToAlice) {
  const Bytes bytes = RandomBytes(1'000'003, 3);
  sendPath_ = (dir_.path() / "visit.bin").string();
  WriteFile(sendPath_, bytes);
  const auto target = A().dir.path() / "from-visitor.bin";
  alice_.savePath = target;

  ASSERT_EQ(page_->ZVTransmiFile(test::kAlice, ax::Variant::Str("爱丽丝")), ax::S_OK);
  ASSERT_EQ(Files().Transfers().size(), 1u);
  const std::string taskId = Files().Transfers()[0]->Info().TaskId;
  ASSERT_TRUE(Run([&] { return FA().FindFileTransfer(taskId) != nullptr; }));
  ASSERT_TRUE(FA().HandleLink("TFAccept_" + taskId));
  ASSERT_TRUE(Run([&] {
    return FA().Count() == 0 && FA().MoversRunning() == 0 && Files().Transfers().empty() &&
           EventsOf(quillet_dispid::kOnSendFileComplete) == 1;
  }));
  EXPECT_EQ(ReadFile(target), bytes);
  const auto &e = events_->events.back();
  EXPECT_EQ(e.second[0].str, sendPath_);
  EXPECT_EQ(e.second[1].num, test::kAlice);
  EXPECT_EQ(e.second[2].str, "爱丽丝");
  EXPECT_TRUE(alice_.errors.empty());
}

TEST_F(QuilletFileE2E, AliceSendsFilesToTheVisitor) {
  AliceSends("a.bin", RandomBytes(19'501, 5));
  AliceSends("empty.txt", Bytes{});
  EXPECT_TRUE(alice_.errors.empty());
}

} // namespace
} // namespace zarvelin::quillet
