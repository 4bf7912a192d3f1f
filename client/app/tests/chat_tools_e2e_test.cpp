// The chat window's tools against the client's real session owner (alice
// 10001 and bob 10002 in one process through the stand-in server): the
// buttons' debounce ahead of the sessions, the pictures of a sent message
// as picture transfers 200 ms apart, and the small chunks for a contact on
// an old system across video, remote desktop, files and pictures.
#include "client/app/tests/chat_clients_rig.h"
#include "client/chat/chat_html.h"
#include "client/chat/chat_input_edit.h"
#include "client/media/file_transfer.h"
#include "client/media/media_handshakes.h"

#include <QApplication>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace zarvelin;
using namespace zarvelin::test;

namespace {

// Clicks and sends go straight to alice's chat form, and the results are read from the session
// registries in her globals and from her media client. Time is a clock the tests advance by hand,
// so limits can be checked to the millisecond without real waiting. Where something has to finish
// through events, Run alternates event processing with small clock steps. Both clients start
// afresh for each test, with bob there as the peer.
class ChatToolsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to be set before Start, so that the clients are created with these hooks and with a
    // video device reported whatever the machine has.
    group.Configure = [this](std::int32_t, TZarvelinClientConfig &c) {
      c.MediaHooks = &hooks; // sessions without pictures or sound
      c.Devices.HasVideo = [] { return true; };
    };
    ASSERT_TRUE(group.Start({kAlice, kBob}));
  }

  ChatTestClient &A() { return group.Client(kAlice); }
  TMediaClient &MA() { return A().client->Media(); }

  // Events, then `stepMs` on alice's clock, until `done`.
  bool Run(const std::function<bool()> &done, Millis stepMs = 50) {
    // Gives up after 2000 rounds, which at the default step is 100 seconds on alice's clock. The
    // condition is tested before the clock moves, so one that already holds costs no simulated
    // time.
    for (int i = 0; i < 2000; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 2);
      if (done()) {
        return true;
      }
      A().clock.Advance(stepMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Counts only the sessions started from this form; registry entries that are not chat form tasks
  // add nothing.
  int SessionsOf(const ThreadSafeRegistry<TEndableSession> &registry, const TChatingForm *form) {
    int n = 0;
    for (TEndableSession *e : registry.Snapshot()) {
      const auto *task = dynamic_cast<const TChatFormTask *>(e);
      n += task != nullptr && task->OwnerChatForm() == form ? 1 : 0;
    }
    return n;
  }

  // A picture file of alice's, as a capture would leave it.
  QString PictureFile(const std::string &name) {
    const auto folder = A().Core().Globals().Folders.Program / "Screens" / "10001";
    std::filesystem::create_directories(folder);
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QString file = QString::fromStdString((folder / name).string());
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(picture.save(file, "PNG"));
    return file;
  }

  // Alice's record of bob, with his system text.
  void SetBobsSystem(const std::string &os) {
    auto bob = FindContact(A().User().UserList, kBob);
    ASSERT_TRUE(bob.has_value());
    bob->WindowsVersion = os;
    // The lookup gives a copy of the record, so the new system text takes effect only once it is
    // put back.
    A().User().UserList.PutItem(*bob);
  }

  std::vector<std::shared_ptr<TTransmitFile>> Transfers() {
    return MA().FileTransfers().Transfers();
  }

  // Declared before the group and therefore destroyed after it: the clients keep a pointer to
  // these hooks.
  TMediaSessionHooks hooks;
  ChatClientGroup group{messaging::DemoFixture()};
};

} // namespace

// Both outcomes leave exactly one session, so the count alone cannot tell them apart; the refusal
// text does. At 2999 ms the second video click is swallowed silently, while at 3000 ms it gets
// through and the owner answers with kVideoTwiceText.
TEST_F(ChatToolsE2E, ButtonDebounceDecidesWhichClicksReachTheSessions) {
  struct Case {
    const char *name;
    void (TChatingForm::*click)();
    Millis apart;
    bool video;              // else remote desktop
    bool secondReachesOwner; // the owner then refuses a second session
  };
  // The video cases pin the limit exactly. The remote desktop cases only place it above 999 ms and
  // at most 1500 ms.
  const Case cases[] = {
      {"视频 2999 ms apart", &TChatingForm::btnVoideClick, 2999, true, false},
      {"视频 3000 ms apart", &TChatingForm::btnVoideClick, 3000, true, true},
      {"远程协助 999 ms apart", &TChatingForm::btnRostClick, 999, false, false},
      {"远程协助 1500 ms apart", &TChatingForm::btnRostClick, 1500, false, true},
  };
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  const ClientGlobals &g = A().Core().Globals();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto &registry = c.video ? g.VideoSessions : g.ScreenSessions;
    const char *twice = c.video ? kVideoTwiceText : kScreenTwiceText;
    A().clock.Advance(10'000); // past every earlier click
    // Otherwise a refusal from an earlier case would be taken for this one's.
    A().dialogs.messages.clear();
    (form->*c.click)();
    EXPECT_EQ(SessionsOf(registry, form), 1);
    A().clock.Advance(c.apart);
    (form->*c.click)();
    EXPECT_EQ(SessionsOf(registry, form), 1);
    const bool refused = std::find(A().dialogs.messages.begin(), A().dialogs.messages.end(),
                                   twice) != A().dialogs.messages.end();
    EXPECT_EQ(refused, c.secondReachesOwner);
    // The next case may use the same registry and needs its first click to find no session, so
    // this waits until the ended one has left.
    EndChatFormTasks(g, form);
    ASSERT_TRUE(Run([&] { return SessionsOf(registry, form) == 0; }));
  }
}

TEST_F(ChatToolsE2E, SentPicturesStartPictureTransfersTwoHundredMillisecondsApart) {
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);
  const QString first = PictureFile("SC1.png");
  const QString second = PictureFile("SC2.png");
  ASSERT_TRUE(form->InsertPicture(QImage(first), first));
  A().clock.Advance(1);
  ASSERT_TRUE(form->InsertPicture(QImage(second), second));
  // Copied before sending, which empties the slots; the ids and digests are compared with the
  // transfers further down.
  const std::array<TPictureSlot, kPictureSlotCount> inserted = form->InputEdit()->PictureSlots();
  form->bsSkinMenuSpeedButton1Click();
  for (const TPictureSlot &s : form->InputEdit()->PictureSlots()) {
    EXPECT_FALSE(s.Used) << "the slots are empty once the message went";
  }
  EXPECT_TRUE(Transfers().empty());

  const QRegularExpression id(QStringLiteral("^10001_10002_[0-9A-F]{32}_\\d+$"));
  // Counted from the send, there is no transfer at 199 ms, one at 200, still one at 399 and two at
  // 400. Looking each one up by its slot's id also shows that they start in the order of
  // insertion.
  for (std::size_t n = 1; n <= 2; ++n) {
    A().clock.Advance(199);
    EXPECT_EQ(Transfers().size(), n - 1);
    A().clock.Advance(1);
    ASSERT_EQ(Transfers().size(), n);
    const TPictureSlot &slot = inserted[n - 1];
    TTransmitFile *t = MA().FileTransfers().FindFileTransfer(slot.TransferId.toStdString());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(id.match(QString::fromStdString(t->TaskId())).hasMatch()) << t->TaskId();
    EXPECT_TRUE(t->PictureMode());
    EXPECT_EQ(t->FileKey(), slot.NameDigest.toStdString());
    EXPECT_EQ(t->ReceiverId(), kBob);
    EXPECT_TRUE(t->LargeChunks());
  }
  // No third transfer follows, and the two already started stay listed.
  A().clock.Advance(1000);
  EXPECT_EQ(Transfers().size(), 2u);
}

TEST_F(ChatToolsE2E, AContactOnAnOldSystemGetsSmallChunksEverywhere) {
  // Done before the window opens, so that all four paths below start with the old system on
  // record.
  SetBobsSystem("98 SE");
  TChatingForm *form = A().Open({kAlice, kBob});
  ASSERT_NE(form, nullptr);

  form->btnVoideClick();
  TVideoHandShake *video = MA().FindVideoSessionByPeer(kBob);
  ASSERT_NE(video, nullptr);
  EXPECT_FALSE(video->LargeChunks);

  form->btnRostClick();
  TReostHandShake *screen = MA().FindScreenSessionByPeer(kBob);
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(screen->LargeChunks);

  const QString file = PictureFile("note.png");
  form->DropFiles({file.toStdString()});
  // A dropped file starts its transfer at once, with no clock step, and even a PNG goes as an
  // ordinary file rather than in picture mode.
  ASSERT_EQ(Transfers().size(), 1u);
  EXPECT_FALSE(Transfers()[0]->PictureMode());
  EXPECT_FALSE(Transfers()[0]->LargeChunks());

  const QString picture = PictureFile("SC3.png");
  ASSERT_TRUE(form->InsertPicture(QImage(picture), picture));
  form->bsSkinMenuSpeedButton1Click();
  // A single picture needs just the first 200 ms interval.
  A().clock.Advance(200);
  ASSERT_EQ(Transfers().size(), 2u);
  // Covers the dropped file and the picture together, whatever their order in the list.
  for (const auto &t : Transfers()) {
    EXPECT_FALSE(t->LargeChunks()) << t->TaskId();
  }
}
