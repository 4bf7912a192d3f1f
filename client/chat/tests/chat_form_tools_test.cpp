// The chat window's tools on the offscreen platform: inline pictures and
// their slots, paste into a GIF, the pictures sent after a message, dropped
// files, the capture button's step, the volume sliders over the fake mixer,
// the big picture window and the remaining menu items.
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_html.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_video_panel.h"
#include "client/chat/copy_screen_form.h"
#include "client/chat/tests/chat_form_test_support.h"
#include "client/chat/tests/chat_items.h"
#include "client/chat/tests/image_test_support.h"
#include "client/chat/tests/recording_sender.h"
#include "client/chat/video_form.h"
#include "client/chat/volume_controls.h"
#include "client/session/branding.h"
#include "client/session/client_ini.h"
#include "client/session/forms/visitor_note_form.h"
#include "client/session/session_model.h"
#include "client/session/system_set.h"
#include "shared/base/ini_file.h"
#include "shared/base/qt_ui_dispatcher.h"
#include "shared/deaudio/mixer_fake.h"
#include "shared/media/video_disp.h"
#include "shared/platform/screen_grabber.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace zarvelin;

using zarvelin::testing::Contact;
using zarvelin::testing::Picture;
using zarvelin::testing::ScriptedDialogs;
using zarvelin::testing::Set;
using zarvelin::testing::Settle;

namespace {

// These ids also appear in the expected strings, for example "picture 3002 张三" or the "3001_3002_"
// start of a transfer id.
constexpr std::int32_t kToolsMe = 3001;
constexpr std::int32_t kToolsPeer = 3002; // 张三, online
constexpr std::int32_t kOld = 3003;       // 李四, online, an old system
constexpr std::int32_t kAway = 3004;      // 王五, offline
// This id is not put into the user list. The window learns about the visitor through the fixture's
// FindVisitor callback.
constexpr std::int32_t kToolsVisitor = 1000777;

// Runs the thread pool's jobs and the events until `done` (false after two
// seconds).
bool PumpWithPoolUntil(const std::function<bool()> &done) {
  // Real time, not the fixture's ManualClock: pool jobs run on real threads, and a manual clock
  // that nobody advances would never end the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    // Waits at most 10 ms for the pool, then lets this thread handle the events the jobs posted.
    // Both halves are needed, because a job's result may reach a widget only through the event
    // loop.
    QThreadPool::globalInstance()->waitForDone(10);
    QCoreApplication::processEvents();
  }
  return true;
}

// What reaches the session owner, with the tick of each call.
class Media final : public TChatFormMedia {
public:
  // Keeps a reference, so the clock must outlive this object. The fixture declares clock before
  // media for that reason.
  explicit Media(const ManualClock &clock) : clock_(clock) {}
  void SendFile(TChatingForm &, const TChatPeer &peer, const std::filesystem::path &file,
                bool large) override {
    // Folds the call into one string that a test can compare whole. Only the file name is kept, so
    // /tmp/c.txt sent to 3002 becomes "file 3002 c.txt large".
    Calls.push_back("file " + std::to_string(peer.UserId) + " " + file.filename().string() +
                    (large ? " large" : " small"));
  }
  void SendPicture(TChatingForm &, const TChatPeer &peer, const TPictureSlot &slot,
                   bool large) override {
    // Stores a copy of the slot, which stays readable after the input has emptied its own slots.
    Pictures.push_back(slot);
    // The tick is taken when the call arrives, so the tests can check the spacing between pictures
    // as well as their order.
    Calls.push_back("picture " + std::to_string(peer.UserId) + " " + peer.Name + " @" +
                    std::to_string(clock_.NowMs()) + (large ? " large" : " small"));
  }
  std::vector<std::string> Calls;
  std::vector<TPictureSlot> Pictures;

private:
  const ManualClock &clock_;
};

// Fixture for tests that open real chat windows over fake services. The windows reach the
// fixture's members through raw pointers in services, so they have to be closed before those
// members are destroyed.
class ChatFormToolsTest : public ::testing::Test {
protected:
  // The clock starts at 70000, which is why transfer ids and capture file names made before an
  // Advance contain 70000.
  ChatFormToolsTest() : user(dir.path(), nullptr), clock(70'000), media(clock) {}

  void SetUp() override {
    InitClientGlobals(globals, dir.path());
    globals.IsOnline = true;
    globals.WindowsVersionText = "Linux 6";
    // Questions are answered with OK by default, so an action that asks first goes ahead.
    dialogs.AnswerOk = true;
    user.UserID = kToolsMe;
    user.LoginName = "me";
    user.Nickname = "我";
    user.UserList.PutItem(Contact(kToolsPeer, "张三", "联机", "Linux"));
    // The system text decides the transfer size: files and pictures to this "98 SE" contact are
    // expected as "small", those to the "Linux" contact as "large".
    user.UserList.PutItem(Contact(kOld, "李四", "联机", "98 SE"));
    user.UserList.PutItem(Contact(kAway, "王五", "断开", "Linux"));
    services.Globals = &globals;
    services.User = &user;
    services.Sender = &sender;
    services.Dialogs = &dialogs;
    services.Media = &media;
    // One ManualClock is both the tick source and the timer service. Advance therefore moves the
    // time and runs the steps that fall due, with no real waiting.
    services.TickClock = &clock;
    services.Timers = &clock;
    // Knows exactly one visitor and returns nullopt for other ids, so a contact is not mistaken
    // for a visitor.
    services.FindVisitor = [](std::int32_t id) -> std::optional<TChatVisitor> {
      if (id != kToolsVisitor) {
        return std::nullopt;
      }
      TChatVisitor v;
      v.DisplayName = "客户1000777";
      v.Record.VisitorId = kToolsVisitor;
      v.Record.Ip = "192.0.2.9";
      return v;
    };
    // Records the address instead of starting a browser or file manager, and returns true to
    // report success.
    services.OpenUrl = [this](const QUrl &url) {
      opened.push_back(url);
      return true;
    };
  }

  void TearDown() override {
    // A test that fails halfway can leave the capture window open. It is closed here so that
    // Current() does not carry it into the next test.
    if (TCopyScreenForm *capture = TCopyScreenForm::Current()) {
      capture->close();
    }
    // Closes the windows a test left open while the fakes behind services still exist; the
    // fixture's members are destroyed only after TearDown returns.
    for (TClosableWindow *w : globals.ChatForms.Snapshot()) {
      w->CloseWindow();
    }
    // Pool jobs started by a paste may still be running. They must end before the temporary folder
    // and the other members go away.
    QThreadPool::globalInstance()->waitForDone();
    Settle();
  }

  // Returns the window without handing over ownership. The tests end it with CloseWindow, or
  // TearDown does.
  TChatingForm *Open(const std::vector<std::int32_t> &ids, bool visitor = false) {
    TChatingForm *form = FindOrCreateChatForm(services, Set(ids));
    if (visitor) {
      form->SetWebChat(true);
    }
    return form;
  }

  // A picture file in the program folder.
  QString PictureFile(const std::string &name) {
    const auto path = globals.Folders.Program / name;
    // Six bytes are enough, because the tests pass the image itself separately and need the file
    // only for its name and existence. The temporary stream closes at the end of the statement, so
    // the content is on disk before the path is used.
    std::ofstream(path) << "GIF89a";
    return QString::fromStdString(path.string());
  }

  // Declared first and so destroyed last: the folder outlives the members that were given its
  // path.
  test::TempDir dir;
  ClientGlobals globals;
  TClientUser user;
  ManualClock clock;
  test::RecordingSender sender;
  ScriptedDialogs dialogs;
  Media media;
  TChatFormServices services;
  std::vector<QUrl> opened;
};

// Counts image tags in the document's HTML, which is what the user sees, whether or not a picture
// holds a slot.
int ImagesIn(const ChatInputEdit &input) {
  return input.toHtml().count(QStringLiteral("<img"));
}

// Counts the slots marked Used, which is what can be transferred. Comparing this with ImagesIn
// shows pictures that are displayed but will not be sent.
int UsedSlots(const ChatInputEdit &input) {
  int used = 0;
  for (const TPictureSlot &s : input.PictureSlots()) {
    used += s.Used ? 1 : 0;
  }
  return used;
}

} // namespace

TEST_F(ChatFormToolsTest, APictureTakesASlotOnlyInAOneToOneContactWindow) {
  struct Case {
    const char *name;
    std::vector<std::int32_t> members;
    bool visitor;
    // Slots expected to be in use after one picture has been inserted into an empty input.
    int slotCount;
  };
  const Case cases[] = {
      {"contact", {kToolsMe, kToolsPeer}, false, 1},
      {"visitor", {kToolsMe, kToolsVisitor}, true, 0},
      {"three members", {kToolsMe, kToolsPeer, kOld}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TChatingForm *form = Open(c.members, c.visitor);
    const QString file = PictureFile("SC1.gif");
    ASSERT_TRUE(form->InsertPicture(Picture(Qt::red, {24, 16}), file));
    EXPECT_EQ(ImagesIn(*form->InputEdit()), 1) << "the picture is shown in any window";
    EXPECT_EQ(UsedSlots(*form->InputEdit()), c.slotCount);
    if (c.slotCount == 1) {
      const TPictureSlot &slot = form->InputEdit()->PictureSlots()[0];
      // The id is sender, receiver, digest of the file name and tick, joined by underscores:
      // 3001_3002_<digest>_70000. The digest is taken from "SC1.gif" without its folder.
      EXPECT_EQ(slot.TransferId, QStringLiteral("%1_%2_%3_70000")
                                     .arg(kToolsMe)
                                     .arg(kToolsPeer)
                                     .arg(PictureNameDigest("SC1.gif")));
      EXPECT_EQ(slot.File, file);
      EXPECT_EQ(form->InputEdit()->WireText(), PictureMarker(slot.TransferId));
    } else {
      // The picture is on screen, yet the text to be sent stays empty, so the other side gets no
      // marker for a picture that would never arrive.
      EXPECT_EQ(form->InputEdit()->WireText(), QString()) << "no marker without a slot";
    }
    form->CloseWindow();
  }
}

TEST_F(ChatFormToolsTest, TheTwentyFirstPictureIsNotInserted) {
  TChatingForm *form = Open({kToolsMe, kToolsPeer});
  const QString file = PictureFile("p.gif");
  for (int i = 0; i < kPictureSlotCount; ++i) {
    // The file name is the same each time, so the tick is the part that makes each transfer id
    // different.
    clock.Advance(1);
    ASSERT_TRUE(form->InsertPicture(Picture(Qt::green, {24, 16}), file)) << i;
  }
  // With the slots full the insert is refused as a whole: the image count below stays at the limit
  // too, so no picture without a slot slips into the text.
  EXPECT_FALSE(form->InsertPicture(Picture(Qt::green, {24, 16}), file));
  EXPECT_EQ(ImagesIn(*form->InputEdit()), kPictureSlotCount);
  EXPECT_EQ(UsedSlots(*form->InputEdit()), kPictureSlotCount);
}

TEST_F(ChatFormToolsTest, SentPicturesGoOutTwoHundredMillisecondsApart) {
  TChatingForm *form = Open({kToolsMe, kToolsPeer});
  ChatInputEdit *input = form->InputEdit();
  input->insertPlainText("看");
  ASSERT_TRUE(form->InsertPicture(Picture(Qt::red, {24, 16}), PictureFile("a.gif")));
  clock.Advance(1);
  // Deleted from the input before the send: never transferred.
  ASSERT_TRUE(form->InsertPicture(Picture(Qt::blue, {24, 16}), PictureFile("b.gif")));
  // An inline image counts as one character in a Qt text document, so this removes b.gif, the
  // picture inserted just before.
  input->textCursor().deletePreviousChar();
  clock.Advance(1);
  ASSERT_TRUE(form->InsertPicture(Picture(Qt::green, {24, 16}), PictureFile("c.gif")));
  clock.Advance(1);
  // Its file is gone by the time its turn comes.
  const QString gone = PictureFile("d.gif");
  ASSERT_TRUE(form->InsertPicture(Picture(Qt::gray, {24, 16}), gone));
  // The picture is already in the input and holds a slot, so the missing file can be noticed only
  // when its turn to be sent comes.
  std::filesystem::remove(gone.toStdString());

  // Three advances of 1 ms were made since 70000, so this is 70003 and the two transfers are
  // expected at 70203 and 70403.
  const std::int64_t sent = clock.NowMs();
  form->bsSkinMenuSpeedButton1Click();
  EXPECT_EQ(UsedSlots(*input), 0) << "the slots are empty once the message went";
  EXPECT_TRUE(media.Calls.empty()) << "nothing before the first step";
  // Stops one millisecond short of the 200 ms step, and the next advance crosses it. Together they
  // pin the delay exactly.
  clock.Advance(199);
  EXPECT_TRUE(media.Calls.empty());
  clock.Advance(1);
  clock.Advance(200);
  // Leaves time for the turn of d.gif and one more step. The missing file must produce no call and
  // must not stay in the queue, hence PicturesWaiting() of 0 at the end.
  clock.Advance(400);
  const std::vector<std::string> expected{
      "picture 3002 张三 @" + std::to_string(sent + 200) + " large",
      "picture 3002 张三 @" + std::to_string(sent + 400) + " large"};
  EXPECT_EQ(media.Calls, expected);
  ASSERT_EQ(media.Pictures.size(), 2u);
  EXPECT_EQ(QFileInfo(media.Pictures[0].File).fileName(), "a.gif");
  // c.gif follows a.gif directly at the second step: the deleted b.gif does not use up a turn.
  EXPECT_EQ(QFileInfo(media.Pictures[1].File).fileName(), "c.gif");
  EXPECT_EQ(media.Pictures[1].NameDigest, PictureNameDigest("c.gif"));
  EXPECT_TRUE(IsPictureTransferId(media.Pictures[1].TransferId));
  EXPECT_EQ(form->PicturesWaiting(), 0u);
}

TEST_F(ChatFormToolsTest, PicturesToAnOldSystemUseSmallChunksAndStopWithTheWindow) {
  TChatingForm *form = Open({kToolsMe, kOld});
  ASSERT_TRUE(form->InsertPicture(Picture(Qt::red, {24, 16}), PictureFile("a.gif")));
  clock.Advance(1);
  ASSERT_TRUE(form->InsertPicture(Picture(Qt::red, {24, 16}), PictureFile("b.gif")));
  form->bsSkinMenuSpeedButton1Click();
  // Just one step, so the second picture is still waiting when the window closes.
  clock.Advance(200);
  ASSERT_EQ(media.Calls.size(), 1u);
  EXPECT_TRUE(media.Calls[0].ends_with(" small")) << media.Calls[0];
  form->CloseWindow();
  // Five steps' worth of time. If closing did not drop the waiting picture, b.gif would go out
  // here.
  clock.Advance(1000);
  EXPECT_EQ(media.Calls.size(), 1u) << "a closed window sends nothing more";
}

TEST_F(ChatFormToolsTest, PasteStoresTheClipboardPictureAsAGifOrFallsBackToItsText) {
  struct Case {
    const char *name;
    bool blockFolder;
  };
  for (const Case c : {Case{"saved", false}, Case{"folder blocked", true}}) {
    SCOPED_TRACE(c.name);
    TChatingForm *form = Open({kToolsMe, kToolsPeer});
    const auto screens = globals.Folders.Program / "Screens";
    std::filesystem::remove_all(screens);
    if (c.blockFolder) {
      // A plain file with the folder's name makes it impossible to create the folder below it, so
      // saving the GIF fails without touching permissions.
      std::ofstream(screens) << "a file where the folder goes";
    }
    // The clipboard takes ownership in setMimeData, so the test must not delete this object.
    auto *mime = new QMimeData;
    mime->setImageData(Picture(Qt::yellow, {24, 16}));
    // The same clipboard content carries a picture and a text, so the blocked case shows that the
    // text is used only when the picture cannot be stored.
    mime->setText("替代文字");
    QApplication::clipboard()->setMimeData(mime);
    form->MenuAction("Paste")->trigger();
    // Built after the trigger, but the manual clock has not moved, so the name still matches:
    // Screens/3001/SC70000.gif.
    const QString expectedFile = QString::fromStdString(
        (screens / std::to_string(kToolsMe) / ("SC" + std::to_string(clock.NowMs()) + ".gif"))
            .string());
    ChatInputEdit *input = form->InputEdit();
    if (c.blockFolder) {
      ASSERT_TRUE(PumpWithPoolUntil([&] { return !input->toPlainText().isEmpty(); }));
      EXPECT_EQ(input->WireText(), QStringLiteral("替代文字"));
      EXPECT_EQ(UsedSlots(*input), 0);
    } else {
      // The picture may arrive from a pool job, so the slot is awaited instead of being checked
      // straight after the trigger.
      ASSERT_TRUE(PumpWithPoolUntil([&] { return UsedSlots(*input) == 1; }));
      EXPECT_EQ(input->PictureSlots()[0].File, expectedFile);
      // Reads the file back, which proves that a decodable image of the right size was written and
      // not just a file name recorded.
      EXPECT_TRUE(QImage(expectedFile).size() == QSize(24, 16));
      EXPECT_EQ(ImagesIn(*input), 1);
    }
    // Removes a folder tree as well as the plain file that stood in for it, so neither case leaves
    // anything for what follows.
    std::filesystem::remove_all(screens);
    form->CloseWindow();
    Settle();
  }
}

TEST_F(ChatFormToolsTest, OfDroppedFilesOnlyTheLastIsOffered) {
  struct Case {
    const char *name;
    std::vector<std::int32_t> members;
    std::vector<std::string> calls;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"one to one", {kToolsMe, kToolsPeer}, {"file 3002 c.txt large"}, {}},
      {"old system", {kToolsMe, kOld}, {"file 3003 c.txt small"}, {}},
      {"three members", {kToolsMe, kToolsPeer, kOld}, {}, {"提示:多人模式下不能进行传文件"}},
      {"peer offline", {kToolsMe, kAway}, {}, {"提示:对方不在线，不能进行传文件"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    media.Calls.clear();
    dialogs.Messages.clear();
    TChatingForm *form = Open(c.members);
    // Three paths go in and at most one call comes out, for c.txt. In the refused cases there is
    // one message for the whole drop, not one per file.
    form->DropFiles({"/tmp/a.txt", "/tmp/b.txt", "/tmp/c.txt"});
    EXPECT_EQ(media.Calls, c.calls);
    EXPECT_EQ(dialogs.Messages, c.messages);
    form->CloseWindow();
  }

  // Files the input reports as dropped are offered the same way.
  media.Calls.clear();
  TChatingForm *form = Open({kToolsMe, kToolsPeer});
  // Emits the input's signal directly, which tests the connection to the window without building a
  // drag and drop event.
  emit form->InputEdit()->FilesDropped(
      {QUrl::fromLocalFile("/tmp/x.txt"), QUrl::fromLocalFile("/tmp/y.txt")});
  EXPECT_EQ(media.Calls, std::vector<std::string>{"file 3002 y.txt large"});
  // The dropped files must not also end up as text in the message.
  EXPECT_EQ(form->InputEdit()->toPlainText(), QString());
}

TEST_F(ChatFormToolsTest, CaptureButtonOpensTheCaptureWindowAfterItsStep) {
  TFakeScreenGrabber grabber(200, 100);
  // Set before the button is used, so that the capture reads this 200 x 100 fake and not the real
  // screen.
  services.ScreenGrabber = &grabber;
  TChatingForm *form = Open({kToolsMe, kToolsPeer});
  form->MenuAction("BitBtn12")->trigger();
  EXPECT_TRUE(form->CapturePending());
  // The step is 50 ms: at 49 nothing has been grabbed, and one more millisecond opens the window.
  clock.Advance(49);
  EXPECT_EQ(TCopyScreenForm::Current(), nullptr);
  EXPECT_EQ(grabber.Grabs(), 0u);
  clock.Advance(1);
  TCopyScreenForm *capture = TCopyScreenForm::Current();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(grabber.Grabs(), 1u);
  EXPECT_EQ(capture->size(), QSize(200, 100));
  // Closed so that Current() is null again; otherwise the check after the next click could not
  // tell a new capture window from this one.
  capture->close();
  Settle();

  // A window that closes within the step opens nothing.
  form->MenuAction("BitBtn12")->trigger();
  // Closes the window with the step still pending. The grab count staying at 1 shows that the step
  // itself was dropped, not merely that no window appeared.
  form->CloseWindow();
  clock.Advance(100);
  EXPECT_EQ(TCopyScreenForm::Current(), nullptr);
  EXPECT_EQ(grabber.Grabs(), 1u);

  // Refused in a visitor window: no step at all.
  TChatingForm *web = Open({kToolsMe, kToolsVisitor}, true);
  web->BitBtn12Click();
  EXPECT_FALSE(web->CapturePending());
  EXPECT_EQ(dialogs.Messages.back(), "对方在网页中登陆！不能截屏！");
}

// ---- volume ----

TEST(VolumeSlider, BarsAndPointerPositions) {
  // A bar stands for up to 7500 and a started one counts in full: 7500 gives 1, 7501 gives 2, and
  // 65535 / 7500 = 8.7 gives 9.
  const std::pair<std::uint32_t, int> bars[] = {{0, 0}, {7500, 1}, {7501, 2}, {65535, 9}};
  for (const auto &[value, count] : bars) {
    EXPECT_EQ(VolumeSliderBars(value), count) << value;
  }
  // Half of 65535 is 32767.5, which rounds up to 32768.
  EXPECT_EQ(VolumeAtX(25, 50), 32768u);
  EXPECT_EQ(VolumeAtX(0, 50), 0u);
  EXPECT_EQ(VolumeAtX(50, 50), 65535u);
  // Both edges belong to the slider, so 0 and 50 give values, while one pixel outside gives none
  // instead of being clamped.
  EXPECT_EQ(VolumeAtX(51, 50), std::nullopt);
  EXPECT_EQ(VolumeAtX(-1, 50), std::nullopt);
  // A slider without width gives no value, even at x 0, so there is no division by zero.
  EXPECT_EQ(VolumeAtX(0, 0), std::nullopt);

  // Bar i covers x 5i+1..5i+5 and rises one pixel per step.
  TVolumeSlider slider;
  slider.SetValue(65535);
  const QImage full = slider.grab().toImage();
  // Image rows count downward, so this is the lowest row and a bar's top lies at a smaller y.
  const int bottom = TVolumeSlider::kHeight - 1;
  EXPECT_EQ(full.pixel(1, bottom), kVolumeBar);
  EXPECT_EQ(full.pixel(0, bottom), kVolumeGround);
  // Bar 8 covers x 41 to 45 and is nine pixels tall, from bottom up to bottom - 8. The row above
  // it must already be background.
  EXPECT_EQ(full.pixel(45, bottom - 8), kVolumeBar); // bar 8's top
  EXPECT_EQ(full.pixel(45, bottom - 9), kVolumeGround);
  EXPECT_EQ(full.pixel(46, bottom), kVolumeGround); // no tenth bar
  slider.SetValue(7501);
  const QImage two = slider.grab().toImage();
  // 7501 gives two bars. Bar 1 covers x 6 to 10 and is two pixels tall, and x 11, where bar 2
  // would start, stays background.
  EXPECT_EQ(two.pixel(6, bottom - 1), kVolumeBar);
  EXPECT_EQ(two.pixel(11, bottom), kVolumeGround);
}

// Fixture for the volume controls without a chat window: two bare sliders and one fake sound card,
// whose control ids are looked up to compare with what the controls find.
class VolumeControlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    mixerId = fake.AddMixer(FakeMixerBackend::TypicalCard("card"));
    micControl = fake.ControlId(mixerId, "Microphone", mcVolume, 0);
    speakerControl = fake.ControlId(mixerId, "Volume Control", mcVolume);
    // 0 is also what the controls report when they have no mixer, so a failed lookup here could
    // make later comparisons pass by accident.
    ASSERT_NE(micControl, 0u);
    ASSERT_NE(speakerControl, 0u);
  }

  // Sends press, move and release straight to the slider, as Qt would for a drag with the left
  // button.
  static void Drag(TVolumeSlider &slider, int fromX, int toX) {
    auto send = [&](QEvent::Type type, int x, Qt::MouseButtons held) {
      QMouseEvent e(type, QPointF(x, 5), slider.mapToGlobal(QPointF(x, 5)),
                    type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                    Qt::NoModifier);
      QApplication::sendEvent(&slider, &e);
    };
    send(QEvent::MouseButtonPress, fromX, Qt::LeftButton);
    send(QEvent::MouseMove, toX, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, toX, Qt::NoButton);
  }

  test::TempDir dir;
  QtUiDispatcher ui;
  FakeMixerBackend fake;
  std::uint32_t mixerId = 0;
  std::uint32_t micControl = 0;
  std::uint32_t speakerControl = 0;
  TVolumeSlider mic;
  TVolumeSlider speaker;
};

TEST_F(VolumeControlsTest, InitFindsTheFadersAndAppliesTheSavedVolumes) {
  // Only the microphone volume is saved, so the speaker shows what happens without a saved value:
  // it gets kDefaultVolume.
  ASSERT_TRUE(WriteMicVolume(dir.path(), 21000));
  TChatVolumeControls controls(mic, speaker, dir.path(), &fake, &ui);
  controls.Init();
  EXPECT_EQ(controls.MicControlID(), micControl);
  EXPECT_EQ(controls.SpeakerControlID(), speakerControl);
  EXPECT_EQ(mic.Value(), 21000u);
  EXPECT_EQ(speaker.Value(), static_cast<std::uint32_t>(kDefaultVolume));
  EXPECT_EQ(fake.Values(mixerId, micControl)[0], 21000u);
  EXPECT_EQ(fake.Values(mixerId, speakerControl)[0], static_cast<std::uint32_t>(kDefaultVolume));
  controls.CloseMixer();
  EXPECT_EQ(fake.OpenDevices(), 0);

  // Without a mixer the saved values still show.
  TChatVolumeControls none(mic, speaker, dir.path(), nullptr, nullptr);
  // Cleared first, so that the 21000 below can come only from this Init and not from the earlier
  // controls.
  mic.SetValue(0);
  none.Init();
  EXPECT_EQ(mic.Value(), 21000u);
  EXPECT_EQ(none.MicControlID(), 0u);
}

TEST_F(VolumeControlsTest, ADragWritesTheMixerAndClientIni) {
  TChatVolumeControls controls(mic, speaker, dir.path(), &fake, &ui);
  controls.Init();
  // The drag ends in the middle of the slider, which gives 32768, as in the VolumeAtX check.
  Drag(mic, 3, TVolumeSlider::kWidth / 2);
  EXPECT_EQ(mic.Value(), 32768u);
  EXPECT_EQ(fake.Values(mixerId, micControl)[0], 32768u);
  EXPECT_EQ(ReadMicVolume(dir.path()), 32768);
  EXPECT_EQ(ReadWaveVolume(dir.path()), kDefaultVolume) << "the other slider is untouched";

  // A move without a button down changes nothing.
  const int calls = fake.SetCalls();
  QMouseEvent move(QEvent::MouseMove, QPointF(10, 5), mic.mapToGlobal(QPointF(10, 5)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&mic, &move);
  EXPECT_EQ(mic.Value(), 32768u);
  EXPECT_EQ(fake.SetCalls(), calls);
}

TEST_F(VolumeControlsTest, MixerNoticesMoveTheSlidersWithoutWritingBack) {
  TChatVolumeControls controls(mic, speaker, dir.path(), &fake, &ui);
  controls.Init();
  // Init itself sets the saved volumes, so the count is compared from here on.
  const int calls = fake.SetCalls();
  // Plays a change made outside the chat window. Writing it back would send the value round in a
  // circle and overwrite the user's saved volume.
  fake.ChangeValues(mixerId, speakerControl, {12345, 12345});
  // The notice reaches the slider through the UI dispatcher, so events have to run before the new
  // value shows.
  ASSERT_TRUE(PumpWithPoolUntil([&] { return speaker.Value() == 12345u; }));
  fake.ChangeValues(mixerId, micControl, {4000, 4000});
  ASSERT_TRUE(PumpWithPoolUntil([&] { return mic.Value() == 4000u; }));
  EXPECT_EQ(fake.SetCalls(), calls) << "nothing is written back";
  EXPECT_EQ(ReadWaveVolume(dir.path()), kDefaultVolume);
  EXPECT_EQ(ReadMicVolume(dir.path()), kDefaultVolume);

  // Another control, or the mixer closed: the sliders stay.
  const std::uint32_t cd = fake.ControlId(mixerId, "CD Audio", mcVolume, 0);
  fake.ChangeValues(mixerId, cd, {1, 1});
  controls.CloseMixer();
  // The mixer is closed by now, so this 9 must not reach the speaker slider, which keeps 12345.
  fake.ChangeValues(mixerId, speakerControl, {9, 9});
  Settle();
  EXPECT_EQ(speaker.Value(), 12345u);
  EXPECT_EQ(mic.Value(), 4000u);
}

TEST_F(ChatFormToolsTest, SessionsStartTheWindowsVolumeControls) {
  // A local of the test, destroyed before TearDown runs. The window that uses it is therefore
  // closed inside the test.
  FakeMixerBackend fake;
  const std::uint32_t id = fake.AddMixer(FakeMixerBackend::TypicalCard("card"));
  services.Mixer = &fake;
  TChatingForm *form = Open({kToolsMe, kToolsPeer});
  TChatVideoPanel *panels = form->VideoPanels();
  EXPECT_EQ(panels->RxSliderMic()->objectName(), "RxSliderMic");
  EXPECT_EQ(panels->RxSliderSpk()->objectName(), "RxSliderSpk");
  form->InitVolumeControls();
  EXPECT_EQ(fake.OpenDevices(), 1);
  EXPECT_EQ(fake.Values(id, form->VolumeControls()->SpeakerControlID())[0],
            static_cast<std::uint32_t>(kDefaultVolume));
  form->CloseVolumeMixer();
  EXPECT_EQ(fake.OpenDevices(), 0);
  // Opens the mixer a second time, which checks that it can be started again after a close and
  // gives CloseWindow a device to release.
  form->InitVolumeControls();
  form->CloseWindow();
  EXPECT_EQ(fake.OpenDevices(), 0) << "a closing window lets go of the mixer";
}

// ---- the big picture window ----

TEST_F(ChatFormToolsTest, BigVideoTakesThePeersFramesWhileItIsOpen) {
  TChatingForm *form = Open({kToolsMe, kToolsPeer});
  TChatVideoPanel *panels = form->VideoPanels();
  std::vector<TVideoDisp *> targets;
  // The callback holds a reference to the local list, so the chat window must be closed before the
  // test returns, as happens at the end.
  panels->OnPeerDisplayChanged = [&](TVideoDisp *d) { targets.push_back(d); };
  EXPECT_EQ(panels->PeerDisplay(), panels->VideoPanel());
  form->show();
  panels->Label4()->show();
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, QPointF(2, 2), panels->Label4()->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(panels->Label4(), &e);
  }
  TVideoForm *big = panels->BigVideo();
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->windowTitle(), QStringLiteral("视频窗口"));
  EXPECT_EQ(panels->PeerDisplay(), big->Display());
  // A second request returns the window that is already open instead of creating another.
  EXPECT_EQ(panels->OpenBigVideo(), big) << "one at a time";
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), big->Display());

  // The session's end closes it: the frames go back to the panel.
  panels->CloseBigVideo();
  Settle();
  EXPECT_EQ(panels->BigVideo(), nullptr);
  EXPECT_EQ(panels->PeerDisplay(), panels->VideoPanel());
  EXPECT_EQ(targets.back(), panels->VideoPanel());

  // Open when the chat window goes: it goes along, cleanly.
  QPointer<TVideoForm> again = panels->OpenBigVideo();
  ASSERT_TRUE(again);
  form->CloseWindow();
  EXPECT_FALSE(again);
}

// ---- the other menu items and labels ----

TEST_F(ChatFormToolsTest, MenuItemsAndLabelsReachTheirTargets) {
  std::vector<std::pair<std::int32_t, int>> infos;
  // Records the contact and the page: N16 and N1 lead to page 0 of the peer's information, N2 to
  // page 1.
  services.ShowUserInfo = [&](std::int32_t id, int page) { infos.emplace_back(id, page); };
  std::vector<int> settings;
  services.OpenSettings = [&](QWidget *, int page) { settings.push_back(page); };
  TSystemSet systemSet(globals.Folders.Program, nullptr);
  systemSet.FileTransfer.SaveFilePath = (globals.Folders.Program / "收到").string();
  services.SystemSet = &systemSet;
  TChatingForm *form = Open({kToolsMe, kToolsPeer});

  form->MenuAction("N16")->trigger();
  form->MenuAction("N1")->trigger();
  form->MenuAction("N2")->trigger();
  EXPECT_EQ(infos, (std::vector<std::pair<std::int32_t, int>>{
                       {kToolsPeer, 0}, {kToolsPeer, 0}, {kToolsPeer, 1}}));

  form->MenuAction("N17")->trigger();
  form->MenuAction("N33")->trigger();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0],
            QUrl::fromLocalFile(QString::fromStdString(systemSet.FileTransfer.SaveFilePath)));
  EXPECT_EQ(opened[1].toLocalFile(),
            QString::fromStdString((globals.Folders.Program / "用户协议.txt").string()));
  // The help address opens only when it is a web address.
  for (const char *help : {"https://help.example.org/zv", "file:///etc/passwd"}) {
    // The address is rewritten before each click on the same window. The file address must add
    // nothing to opened, so two clicks leave three entries; an address remembered from the first
    // click would make four.
    IniFile ini(globals.Folders.Program / "system.ini");
    ini.WriteString(kBrandSection, "Help", help);
    ASSERT_TRUE(ini.UpdateFile());
    form->MenuAction("N31")->trigger();
  }
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2], QUrl("https://help.example.org/zv"));

  form->show();
  QLabel *mine = form->InfoLabel("MeSexLabel");
  ASSERT_NE(mine, nullptr);
  // A release alone is enough for this label; no press is sent first.
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(1, 1), mine->mapToGlobal(QPointF(1, 1)),
                 Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(mine, &up);
  EXPECT_EQ(settings, std::vector<int>{0});

  // The visitor's annotation opens over a copy of its record.
  TChatingForm *web = Open({kToolsMe, kToolsVisitor}, true);
  web->AnnotateVisitor();
  TUpDateForm *note = web->findChild<TUpDateForm *>();
  ASSERT_NE(note, nullptr);
  // Accepts either sign of modality, since a window can block its parent through windowModality as
  // well as through isModal.
  EXPECT_TRUE(note->isModal() || note->windowModality() != Qt::NonModal);
  note->close();
  // In a contact window the label does nothing.
  form->AnnotateVisitor();
  // Looks among the children of the contact window itself, so the note opened from the visitor
  // window cannot affect the result.
  EXPECT_EQ(form->findChild<TUpDateForm *>(), nullptr);
}
