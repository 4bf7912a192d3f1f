// The notice windows on the offscreen platform, with their timers on a
// ManualClock.
#include "client/chat/notice_center.h"
#include "client/chat/notice_system_window.h"
#include "client/chat/notice_toast_window.h"
#include "client/chat/notice_web_window.h"
#include "client/chat/tests/chat_items.h"

#include "shared/base/lang_strings.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <vector>

using namespace zarvelin;

using zarvelin::testing::ProcessDeferredDeletes;

namespace {

const NoticeWorkArea kCenterWorkArea{0, 0, 800, 600};

// Counts the calls that bring the chat forward. The count goes up before the throw, so a test can
// tell a failed call from one that was not made.
struct FakeChatWindow final : NoticeChatWindow {
  int broughtForward = 0;
  bool throws = false;
  void BringToFront() override {
    ++broughtForward;
    if (throws) {
      throw std::runtime_error("chat window busy");
    }
  }
};

// Sends press and release straight to the notice, past its child labels. The release carries
// NoButton as the held buttons, since the left one is up by then. A click that closes the notice
// leaves w valid, because the object is freed later, in ProcessDeferredDeletes.
void ClickAt(QWidget *w, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), w->mapToGlobal(QPointF(at)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

QString ShotPath(const char *name) {
  return QDir::current().absoluteFilePath(QLatin1String(name));
}

// The string table is global, so it is emptied before and after each test. Tests call MakeCenter
// themselves, which lets them fill the table first.
class NoticeCenterTest : public ::testing::Test {
protected:
  void SetUp() override { SetLangStrings({}); }
  // The center goes first, while clock and globals still exist; the windows it leaves for deferred
  // deletion are then freed inside the test.
  void TearDown() override {
    center.reset();
    ProcessDeferredDeletes();
    SetLangStrings({});
  }

  // The one clock fills both clock parameters, so a single Advance moves the rate limit and the
  // slides together. The hooks give a fixed work area and note the contacts whose chat is asked
  // for. Another call replaces the center.
  void MakeCenter() {
    NoticeHooks hooks;
    hooks.WorkArea = [] { return kCenterWorkArea; };
    hooks.OpenChatWithUser = [this](std::int32_t id) { openedChats.push_back(id); };
    center = std::make_unique<NoticeCenter>(globals, clock, clock, std::move(hooks));
  }

  ManualClock clock{1000};
  ClientGlobals globals;
  std::vector<std::int32_t> openedChats;
  // Declared after the clock, the globals and the list its hook writes to, so it is destroyed
  // before them.
  std::unique_ptr<NoticeCenter> center;
};

} // namespace

// The notice starts with its top at 610 and moves 12 px a step. The first step is made inside
// ShowNotice, giving 598; nine more bring it to 610 - 10 * 12 = 490, where it rests. Its left edge
// is 800 - 184 - 3 = 613.
TEST_F(NoticeCenterTest, NoticeOpensBelowTheBottomRightCornerAndRisesIntoIt) {
  MakeCenter();
  TMsgForm *form = center->ShowNotice("小王:", "晚上一起吃饭吗？", nullptr, 0);
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->size(), QSize(184, 104));
  EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(form->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(form->TitleText(), QStringLiteral("小王:"));
  EXPECT_EQ(form->BodyText(), QStringLiteral("晚上一起吃饭吗？"));
  EXPECT_EQ(form->HeadingText(), QStringLiteral("状态提示")); // no language file
  EXPECT_TRUE(center->MsgForms().Contains(form));
  // The first pass has moved it one step up from 10 px below the area.
  EXPECT_EQ(form->pos(), QPoint(800 - 184 - 3, 610 - 12));
  clock.Advance(100);
  EXPECT_EQ(form->pos(), QPoint(613, 490)); // 110 px above the bottom
  EXPECT_EQ(form->SlidePhase(), NoticeSlide::Phase::Waiting);
}

TEST_F(NoticeCenterTest, HeadingComesFromTheStringTableWhenItHasOne) {
  SetLangStrings({{"zhuangtaitishi", "Status"}});
  MakeCenter();
  TMsgForm *form = center->ShowNotice("A", "B", nullptr, 0);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->HeadingText(), QStringLiteral("Status"));
}

TEST_F(NoticeCenterTest, TextsAreShownAsPlainText) {
  MakeCenter();
  TMsgForm *form = center->ShowNotice("<b>nick</b>", "line1\r\n<img src=x>", nullptr, 0);
  ASSERT_NE(form, nullptr);
  auto *title = form->findChild<QLabel *>(QStringLiteral("bsSkinTextLabel2"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(form->TitleText(), QStringLiteral("<b>nick</b>"));
  EXPECT_EQ(form->BodyText(), QStringLiteral("line1\n<img src=x>"));
}

TEST_F(NoticeCenterTest, NoticesWithin800MsOfTheLastAreDropped) {
  MakeCenter();
  TMsgForm *first = center->ShowNotice("登陆失败", "登陆超时！", nullptr, 0);
  // 500 ms after the first notice the second gives null. The third comes 400 ms later, 900 ms
  // after the first, and is shown: a dropped notice doesn't restart the interval.
  clock.Advance(500);
  TMsgForm *second = center->ShowNotice("登陆失败", "用户名或密码错误!", nullptr, 0);
  clock.Advance(400);
  TMsgForm *third = center->ShowNotice("注册失败", "注册超时！", nullptr, 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(center->MsgForms().Count(), 2u);
  // Not stacked: the newer notice takes the same place.
  clock.Advance(100);
  EXPECT_EQ(third->pos().x(), first->pos().x());
}

TEST_F(NoticeCenterTest, ANoticeLeftAloneIsGoneAfterItsRestAndSlides) {
  MakeCenter();
  QPointer<TMsgForm> form = center->ShowNotice("老李", "上线了！", nullptr, 42);
  ASSERT_TRUE(form);
  clock.Advance(8000);
  EXPECT_TRUE(center->MsgForms().Contains(form.data()));
  // At 8270 ms the top is at 706, which is 18 steps of 12 px below the resting 490 and past the
  // bottom of the work area. The next 10 ms close it.
  clock.Advance(270);
  EXPECT_TRUE(center->MsgForms().Contains(form.data())) << "still falling";
  EXPECT_EQ(form->pos().y(), 600 + 106);
  clock.Advance(10);
  EXPECT_FALSE(center->MsgForms().Contains(form.data()));
  // Closing hides the window and takes it off the list at once; the object lives until the
  // deferred deletes are run.
  EXPECT_FALSE(form->isVisible());
  ProcessDeferredDeletes();
  EXPECT_TRUE(form.isNull()) << "freed once closed";
  EXPECT_TRUE(openedChats.empty());
}

TEST_F(NoticeCenterTest, ClicksBringTheChatForwardOpenTheContactChatAndClose) {
  const QPoint picture(100, 95), title(60, 40), text(50, 75), heading(60, 20);
  struct Case {
    bool withChat;
    std::int32_t userId;
    QPoint at;
    int broughtForward;
    std::vector<std::int32_t> opened;
    bool closes;
  };
  // The chat window comes forward from the picture and the title alike, a contact's chat opens
  // from the picture but not from title or text, and the heading does nothing, so that notice
  // stays.
  const Case cases[] = {
      {false, 0, picture, 0, {}, true},      {false, 0, text, 0, {}, true},
      {true, 0, title, 1, {}, true},         {true, 0, picture, 1, {}, true},
      {false, 501, picture, 0, {501}, true}, {false, 501, text, 0, {}, true},
      {false, 501, title, 0, {}, true},      {true, 501, heading, 0, {}, false},
  };
  for (const Case &c : cases) {
    clock.Advance(1000); // clear of the rate limit
    openedChats.clear();
    // Each round has its own center and chat window. The center is reset at the end of the round,
    // while the chat that a notice still open was given exists.
    MakeCenter();
    FakeChatWindow chat;
    QPointer<TMsgForm> form =
        center->ShowNotice("nick:", "hi", c.withChat ? &chat : nullptr, c.userId);
    ASSERT_TRUE(form);
    clock.Advance(30); // still rising
    ClickAt(form, c.at);
    EXPECT_EQ(chat.broughtForward, c.broughtForward) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(openedChats, c.opened) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(center->MsgForms().Contains(form.data()), !c.closes) << c.at.x() << "," << c.at.y();
    ProcessDeferredDeletes();
    EXPECT_EQ(form.isNull(), c.closes);
    clock.Advance(20000); // a closed notice's slide never fires again
    center.reset();
    ProcessDeferredDeletes();
  }
}

TEST_F(NoticeCenterTest, AFailingChatWindowStillLetsTheNoticeClose) {
  MakeCenter();
  FakeChatWindow chat;
  chat.throws = true;
  TMsgForm *form = center->ShowNotice("nick:", "hi", &chat, 0);
  // The exception has to be caught before it leaves the event handler, as Qt doesn't support
  // throwing through event delivery. The notice then closes as after a successful click.
  ClickAt(form, QPoint(60, 40));
  EXPECT_EQ(chat.broughtForward, 1);
  EXPECT_TRUE(center->MsgForms().Empty());
}

TEST_F(NoticeCenterTest, DestroyingAChatWindowClosesItsNoticesAlsoWhileRising) {
  MakeCenter();
  FakeChatWindow a, b;
  QPointer<TMsgForm> a1 = center->ShowNotice("a:", "1", &a, 0);
  // The 900 ms gaps clear the rate limit. When a2 is 30 ms into its rise, a1 is 1830 ms old and at
  // rest, so the closing call meets notices in both phases.
  clock.Advance(900);
  QPointer<TMsgForm> b1 = center->ShowNotice("b:", "1", &b, 0);
  clock.Advance(900);
  QPointer<TMsgForm> a2 = center->ShowNotice("a:", "2", &a, 0);
  clock.Advance(30);
  ASSERT_EQ(a2->SlidePhase(), NoticeSlide::Phase::Rising);
  ASSERT_EQ(center->MsgForms().Count(), 3u);

  // Called directly, so a itself stays alive and its counter can show that closing its notices
  // didn't bring it forward.
  center->CloseChatNotices(&a);
  EXPECT_EQ(center->MsgForms().Snapshot(), std::vector<TMsgForm *>{b1.data()});
  EXPECT_FALSE(a2->isVisible());
  ProcessDeferredDeletes();
  EXPECT_TRUE(a1.isNull());
  EXPECT_TRUE(a2.isNull());
  EXPECT_FALSE(b1.isNull());
  clock.Advance(20000); // the closed notices' slides are gone with them
  EXPECT_EQ(a.broughtForward, 0);
}

TEST_F(NoticeCenterTest, ToastSlidesUpAndStaysUntilClosed) {
  MakeCenter();
  QPointer<Tnoticeyouform> toast = center->ShowToast("服务器将于今晚22点维护。\r\n请提前保存。");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->size(), QSize(toast_form::kWidth, toast_form::kHeight));
  EXPECT_EQ(toast->pos(), QPoint(800 - toast_form::kWidth - 3, 610));
  EXPECT_EQ(toast->Text(), QStringLiteral("服务器将于今晚22点维护。\n请提前保存。"));
  EXPECT_TRUE(toast->Sliding());
  // A second toast at once is not rate-limited.
  EXPECT_NE(center->ShowToast("second"), nullptr);
  EXPECT_EQ(center->ToastForms().Count(), 2u);

  clock.Advance(3600 * 1000);
  ASSERT_TRUE(toast);
  EXPECT_TRUE(toast->isVisible());
  EXPECT_FALSE(toast->Sliding());
  // Fourteen steps give 442, still one pixel below 600 - 159 = 441, so a fifteenth takes the top
  // to 430.
  EXPECT_EQ(toast->pos().y(), 610 - 15 * 12); // first top at or above 600 - 159
  EXPECT_TRUE(center->ToastForms().Contains(toast.data()));

  toast->CloseButton()->click();
  EXPECT_FALSE(center->ToastForms().Contains(toast.data()));
  ProcessDeferredDeletes();
  EXPECT_TRUE(toast.isNull());
  EXPECT_EQ(center->ToastForms().Count(), 1u);
}

TEST_F(NoticeCenterTest, SystemNoticeIsSizedToItsTextAndClosedAtExit) {
  MakeCenter();
  const std::string text =
      "各位用户：\r\n系统将于本周六凌晨两点至四点进行升级维护，届时将无法登陆。\r\n"
      "给您带来不便，敬请谅解。";
  QPointer<TNoticeForm> form = center->ShowSystemNotice("升级通知", text);
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->windowTitle(), QStringLiteral("系统消息"));
  EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(form->parentWidget(), nullptr) << "a window of its own, with its taskbar button";
  EXPECT_TRUE(globals.NoticeForms.Contains(form.data()));

  const QRect textRect = form->TextLabel()->geometry();
  const QRect titleRect = form->TitleLabel()->geometry();
  EXPECT_EQ(textRect.topLeft(), QPoint(5, 40));
  const QFontMetrics fm(form->TextLabel()->font());
  // Text sizes depend on the font in use, so the longest line is measured with the label's own
  // font, and 1 px is allowed for rounding.
  EXPECT_GE(textRect.width(), fm.horizontalAdvance(QStringLiteral(
                                  "系统将于本周六凌晨两点至四点进行升级维护，届时将无法登陆。")) -
                                  1);
  EXPECT_GE(textRect.height(), 3 * fm.height()) << "three lines";
  // The margins are 5 left, 30 right, 40 above and 80 below the text. The width follows the text
  // here because the title is shorter.
  EXPECT_EQ(form->width(), 5 + textRect.width() + 30);
  EXPECT_EQ(form->height(), 40 + textRect.height() + 80);
  EXPECT_EQ(titleRect.top(), 8);
  EXPECT_EQ(titleRect.left(), (form->width() - titleRect.width()) / 2);
  EXPECT_EQ(form->TextLabel()->text().count(QLatin1Char('\n')), 2);

  const QImage shot = form->grab().toImage();
  EXPECT_TRUE(shot.save(ShotPath("notice_system_window.png")));

  // The callback runs the deferred deletes within the clean-up, so the window is freed, not just
  // closed, when the call returns.
  FreeAllSessions(globals, [] { ProcessDeferredDeletes(); });
  EXPECT_TRUE(globals.NoticeForms.Empty());
  EXPECT_TRUE(form.isNull());
}

TEST_F(NoticeCenterTest, ScreenshotOfANoticeAndAToast) {
  MakeCenter();
  TMsgForm *notice = center->ShowNotice("小王:", "晚上一起吃饭吗？", nullptr, 0);
  Tnoticeyouform *toast = center->ShowToast("服务器将于今晚22点维护，请提前保存聊天记录。");
  clock.Advance(1000);
  ASSERT_NE(notice, nullptr);
  const QImage noticeShot = notice->grab().toImage();
  EXPECT_TRUE(noticeShot.save(ShotPath("notice_window.png")));
  EXPECT_TRUE(toast->grab().toImage().save(ShotPath("notice_toast_window.png")));
  // The corners are see-through: outside the notice's mask.
  EXPECT_FALSE(notice->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(notice->mask().contains(QPoint(92, 52)));
  // Something besides the background was drawn where the text is.
  const QRgb background = noticeShot.pixel(170, 95);
  bool textDrawn = false;
  for (int x = 9; x < 178 && !textDrawn; ++x) {
    for (int y = 69; y < 89 && !textDrawn; ++y) {
      // The scan covers x 9 to 177 and y 69 to 88, the text area, and stops at the first pixel
      // more than 80 grey levels darker than a point below it. With a background of 240, that
      // means under 160.
      textDrawn = qGray(noticeShot.pixel(x, y)) + 80 < qGray(background);
    }
  }
  EXPECT_TRUE(textDrawn);
}
