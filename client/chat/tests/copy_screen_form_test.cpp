/*
 * Drives the screen capture window with synthetic mouse and key events and checks the selection,
 * the labels and the GIF that results. The window opens over a painted image instead of a real
 * screen, and its finished pictures are collected in a list. Its phase is 0 with no selection, 1
 * while dragging and 2 once a selection is finished. Files are written on the thread pool and
 * closed windows are deleted later, so tests call Settle before they look at the files, the
 * collected pictures or the current window.
 */
#include "client/chat/copy_screen_form.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

using namespace zarvelin;

namespace {

// Names the subfolder of Screens in which the pictures are expected.
constexpr std::int32_t kOwnId = 70001;

// 200 x 100 of at most 200 colours, so the GIF keeps every pixel.
QImage FakeScreen() {
  QImage image(200, 100, QImage::Format_RGB32);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      // x / 10 gives 20 steps and y / 10 gives 10, so there are 20 * 10 = 200 colours, within the
      // 256 a GIF palette can hold. The largest values, 19 * 12 = 228 and 9 * 25 = 225, stay
      // inside a byte.
      image.setPixel(x, y, qRgb(x / 10 * 12, y / 10 * 25, 100));
    }
  }
  return image;
}

// Moves on by 1000 at every reading, so two captures get different ticks and therefore different
// file names. The first reading returns 4000001000.
class CountingClock final : public Clock {
public:
  Millis NowMs() const override { return now_ += 1000; }

private:
  mutable Millis now_ = 4000000000LL; // past 2^31: the tick is unsigned
};

// The arguments of one InsertPicture call.
struct Inserted {
  QImage Picture;
  QString File;
};

class CopyScreenFormTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    chat_ = std::make_unique<QWidget>();
  }
  // Closes a window that a test, or a failed assertion, left open, so the next test does not meet
  // it. Settle then deletes it while the clock and chat widget it points to still exist.
  void TearDown() override {
    if (TCopyScreenForm *f = TCopyScreenForm::Current()) {
      f->close();
    }
    Settle();
  }

  // The setup hands over plain pointers to fixture members, and the callback captures this, so the
  // window must be gone before the fixture is.
  TCopyScreenForm *OpenForm(QImage screen = FakeScreen()) {
    TCopyScreenSetup setup;
    setup.Screen = std::move(screen);
    setup.ProgramFolder = dir_.path();
    setup.OwnUserId = kOwnId;
    setup.TickClock = &clock_;
    setup.ChatForm = chat_.get();
    setup.InsertPicture = [this](const QImage &p, const QString &f) {
      inserted_.push_back({p, f});
    };
    return TCopyScreenForm::Open(std::move(setup));
  }

  // Lets the file writes finish, their insertions run and closed windows go.
  static void Settle() {
    // The order matters: the pool must finish before the insertions it queued can be processed.
    // Deferred deletions are sent explicitly because processEvents, called outside a running event
    // loop, leaves them pending.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // `pos` is local to the widget. The event is handled before the call returns, so its effect can
  // be checked on the next line.
  static void Mouse(QWidget *w, QEvent::Type type, QPoint pos,
                    Qt::MouseButton button = Qt::LeftButton) {
    // On a release the button is named as the cause but no longer counts as held, as Qt reports
    // it.
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent e(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }

  static void Drag(TCopyScreenForm *f, QPoint from, QPoint to) {
    QWidget *img = f->ImgScreen();
    Mouse(img, QEvent::MouseButtonPress, from);
    // The stop halfway makes the window follow a selection that changes during the drag.
    Mouse(img, QEvent::MouseMove, (from + to) / 2);
    Mouse(img, QEvent::MouseMove, to);
    Mouse(img, QEvent::MouseButtonRelease, to);
  }

  // A key press as the application delivers it, to `target`.
  static void Key(QWidget *target, int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : QString());
    // Event filters on the application see the press before `target` does; the Esc and Space tests
    // depend on this when they aim at an unrelated widget.
    QApplication::sendEvent(target, &e);
  }

  QTemporaryDir dir_;
  CountingClock clock_;
  std::unique_ptr<QWidget> chat_;
  std::vector<Inserted> inserted_;
};

// Records the key presses that reach it.
class KeyWitness final : public QWidget {
public:
  int Presses = 0;

protected:
  void keyPressEvent(QKeyEvent *) override { ++Presses; }
};

} // namespace

TEST_F(CopyScreenFormTest, BothDragDirectionsSendTheSamePicture) {
  std::vector<QByteArray> files;
  // The second drag is the first one reversed; both must give the area from (50, 20) to (150, 80),
  // which is 100 x 60 pixels.
  for (auto [from, to] :
       {std::pair{QPoint(150, 80), QPoint(50, 20)}, std::pair{QPoint(50, 20), QPoint(150, 80)}}) {
    TCopyScreenForm *f = OpenForm();
    ASSERT_NE(f, nullptr);
    Drag(f, from, to);
    EXPECT_EQ(f->Phase(), 2);
    EXPECT_EQ(f->LblActionInfo()->text(), QStringLiteral("按空格/回车/双击左键发送当前选区的图像"));
    Key(f, Qt::Key_Space);
    Settle();
    EXPECT_EQ(TCopyScreenForm::Current(), nullptr);
    // `files` grows by one in each pass, so this expects exactly one insertion per capture.
    ASSERT_EQ(inserted_.size(), files.size() + 1);
    const Inserted &last = inserted_.back();
    const QString folder = dir_.path() + "/Screens/" + QString::number(kOwnId);
    EXPECT_TRUE(last.File.startsWith(folder + "/SC")) << last.File.toStdString();
    EXPECT_TRUE(last.File.endsWith(".gif"));
    QFile file(last.File);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    files.push_back(file.readAll());
    QImage gif(last.File);
    ASSERT_EQ(gif.size(), QSize(100, 60));
    const QImage screen = FakeScreen();
    int wrong = 0;
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 100; ++x) {
        // Picture pixel (0, 0) belongs to screen pixel (50, 20). Counting the mismatches gives one
        // failure instead of up to 6000.
        wrong += gif.pixel(x, y) != screen.pixel(50 + x, 20 + y) ? 1 : 0;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_EQ(files[0], files[1]);
  // The ticks differ although the contents are equal. The first name carries 4000001000, which as
  // a signed 32-bit number would read -294966296.
  EXPECT_NE(inserted_[0].File, inserted_[1].File);
  // The tick is written unsigned.
  EXPECT_TRUE(inserted_[0].File.contains("/SC4000001000.gif")) << inserted_[0].File.toStdString();
}

TEST_F(CopyScreenFormTest, EnterAndDoubleClickSendToo) {
  TCopyScreenForm *f = OpenForm();
  Drag(f, QPoint(10, 10), QPoint(30, 40));
  Key(f, Qt::Key_Return);
  Settle();
  ASSERT_EQ(inserted_.size(), 1u);
  // The far corner is not included: 30 - 10 = 20 wide and 40 - 10 = 30 high.
  EXPECT_EQ(inserted_[0].Picture.size(), QSize(20, 30));

  // The first window was deleted in Settle, so the old pointer must be replaced before it is used
  // again.
  f = OpenForm();
  Drag(f, QPoint(10, 10), QPoint(30, 40));
  // The point (20, 20) lies inside the selection.
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(20, 20), QPointF(20, 20), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(f->ImgScreen(), &dbl);
  Settle();
  EXPECT_EQ(inserted_.size(), 2u);
}

TEST_F(CopyScreenFormTest, ZeroSizeSelectionWritesNothing) {
  // A single point and a flat line: the second is 50 wide but has no height.
  for (auto [from, to] :
       {std::pair{QPoint(40, 40), QPoint(40, 40)}, std::pair{QPoint(40, 10), QPoint(90, 10)}}) {
    TCopyScreenForm *f = OpenForm();
    Drag(f, from, to);
    // An empty selection still counts as finished, so Space closes the window but inserts nothing.
    ASSERT_EQ(f->Phase(), 2);
    Key(f, Qt::Key_Space);
    Settle();
    EXPECT_EQ(TCopyScreenForm::Current(), nullptr);
  }
  EXPECT_TRUE(inserted_.empty());
  // Not even the folder is created when there is nothing to write.
  EXPECT_FALSE(QDir(dir_.path() + "/Screens").exists());
}

TEST_F(CopyScreenFormTest, RightClickClearsThenCloses) {
  TCopyScreenForm *f = OpenForm();
  Drag(f, QPoint(10, 10), QPoint(60, 50));
  EXPECT_TRUE(f->FrameShown());
  // The first right click drops the selection and returns to phase 0; only the second, with
  // nothing selected, closes the window.
  Mouse(f->ImgScreen(), QEvent::MouseButtonPress, QPoint(30, 30), Qt::RightButton);
  EXPECT_EQ(f->Phase(), 0);
  EXPECT_FALSE(f->FrameShown());
  EXPECT_EQ(f->LblActionInfo()->text(), QStringLiteral("按住鼠标左键不放选择截取范围"));
  EXPECT_EQ(f->LblCancelInfo()->text(), QStringLiteral("按鼠标右键退出"));
  // Lets a pending close take effect, so the next check would notice a window that is already on
  // its way out.
  Settle();
  EXPECT_EQ(TCopyScreenForm::Current(), f);
  Mouse(f->ImgScreen(), QEvent::MouseButtonPress, QPoint(30, 30), Qt::RightButton);
  Settle();
  EXPECT_EQ(TCopyScreenForm::Current(), nullptr);
  EXPECT_TRUE(inserted_.empty());
}

TEST_F(CopyScreenFormTest, EscClosesFromAnyPhase) {
  KeyWitness other;
  for (int phase = 0; phase <= 2; ++phase) {
    TCopyScreenForm *f = OpenForm();
    QWidget *img = f->ImgScreen();
    // A press and a move without a release hold the window in phase 1; the release below takes it
    // to 2.
    if (phase >= 1) {
      Mouse(img, QEvent::MouseButtonPress, QPoint(10, 10));
      Mouse(img, QEvent::MouseMove, QPoint(50, 50));
    }
    if (phase == 2) {
      Mouse(img, QEvent::MouseButtonRelease, QPoint(50, 50));
    }
    ASSERT_EQ(f->Phase(), phase);
    // Seen for the whole application: the press goes to another widget.
    Key(&other, Qt::Key_Escape);
    Settle();
    EXPECT_EQ(TCopyScreenForm::Current(), nullptr) << phase;
  }
  EXPECT_TRUE(inserted_.empty());
}

TEST_F(CopyScreenFormTest, SpaceWithoutAFinishedSelectionDoesNothingAndGoesNowhere) {
  KeyWitness other;
  TCopyScreenForm *f = OpenForm();
  for (int phase = 0; phase <= 1; ++phase) {
    if (phase == 1) {
      Mouse(f->ImgScreen(), QEvent::MouseButtonPress, QPoint(10, 10));
      Mouse(f->ImgScreen(), QEvent::MouseMove, QPoint(50, 50));
    }
    ASSERT_EQ(f->Phase(), phase);
    // All three send keys are swallowed in phases 0 and 1: the window stays as it is and the other
    // widget receives none of them.
    for (int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
      Key(&other, key);
    }
    Settle();
    EXPECT_EQ(TCopyScreenForm::Current(), f);
    EXPECT_EQ(f->Phase(), phase);
  }
  EXPECT_EQ(other.Presses, 0);
  EXPECT_TRUE(inserted_.empty());
  // Other keys pass, and once the window is gone Space passes too.
  Key(&other, Qt::Key_A);
  EXPECT_EQ(other.Presses, 1);
  // Once the window is closed and deleted it no longer intercepts keys, so Space raises the count
  // from 1 to 2.
  f->close();
  Settle();
  Key(&other, Qt::Key_Space);
  EXPECT_EQ(other.Presses, 2);
}

TEST_F(CopyScreenFormTest, MovingKeepsTheSelectionOnTheScreen) {
  TCopyScreenForm *f = OpenForm();
  Drag(f, QPoint(20, 20), QPoint(60, 50));
  QWidget *img = f->ImgScreen();
  // A move of (-20, +10) would bring the left edge to 0: x stays, y moves.
  Mouse(img, QEvent::MouseButtonPress, QPoint(40, 30));
  Mouse(img, QEvent::MouseMove, QPoint(20, 40));
  Mouse(img, QEvent::MouseButtonRelease, QPoint(20, 40));
  // Each axis is judged on its own: the refused x does not stop y from going from 20 to 30.
  EXPECT_EQ(f->Selection(), QRect(QPoint(20, 30), QPoint(60, 60)));
  // (+19, -5) is allowed: left 39, right 79.
  Mouse(img, QEvent::MouseButtonPress, QPoint(40, 40));
  Mouse(img, QEvent::MouseMove, QPoint(59, 35));
  Mouse(img, QEvent::MouseButtonRelease, QPoint(59, 35));
  EXPECT_EQ(f->Selection(), QRect(QPoint(39, 25), QPoint(79, 55)));
  // Past the right edge (right 79 + 150 > 200): x stays.
  Mouse(img, QEvent::MouseButtonPress, QPoint(50, 40));
  Mouse(img, QEvent::MouseMove, QPoint(200, 41));
  Mouse(img, QEvent::MouseButtonRelease, QPoint(200, 41));
  // The pointer moved by (150, 1), so only y changes, from 25 to 26.
  EXPECT_EQ(f->Selection(), QRect(QPoint(39, 26), QPoint(79, 56)));
  // A press outside the selection does not move it.
  Mouse(img, QEvent::MouseButtonPress, QPoint(150, 90));
  Mouse(img, QEvent::MouseMove, QPoint(140, 80));
  Mouse(img, QEvent::MouseButtonRelease, QPoint(140, 80));
  EXPECT_EQ(f->Selection(), QRect(QPoint(39, 26), QPoint(79, 56)));
  Key(f, Qt::Key_Space);
  Settle();
  ASSERT_EQ(inserted_.size(), 1u);
  // The corners (39, 26) and (79, 56) give 40 x 30 pixels, as the far edge is excluded, and the
  // picture comes from the place the selection was moved to.
  EXPECT_EQ(inserted_[0].Picture, FakeScreen().copy(39, 26, 40, 30));
}

TEST_F(CopyScreenFormTest, ColourLabelReadsThePixelUnderThePointer) {
  QImage screen = FakeScreen();
  // FakeScreen has blue 100 everywhere, so this pure red occurs at no other pixel.
  screen.setPixel(120, 70, qRgb(255, 0, 0));
  TCopyScreenForm *f = OpenForm(screen);
  // No button is held: the label follows the pointer without a drag.
  Mouse(f->ImgScreen(), QEvent::MouseMove, QPoint(120, 70), Qt::NoButton);
  EXPECT_EQ(f->LblRGB()->text(), QStringLiteral("当前像素RGB值（255、0、0）"));
  Mouse(f->ImgScreen(), QEvent::MouseMove, QPoint(0, 0), Qt::NoButton);
  EXPECT_EQ(f->LblRGB()->text(), QStringLiteral("当前像素RGB值（0、0、100）"));
}

TEST_F(CopyScreenFormTest, InfoPanelJumpsAwayFromThePointer) {
  // Only the size matters here; the pixels are left unset. The width gives the panel a free corner
  // to jump to.
  TCopyScreenForm *f = OpenForm(QImage(800, 600, QImage::Format_RGB32));
  QWidget *panel = f->PnlInfo();
  ASSERT_EQ(panel->pos(), QPoint(8, 8));
  Mouse(f->ImgScreen(), QEvent::MouseMove, QPoint(20, 20), Qt::NoButton);
  EXPECT_EQ(panel->pos(), QPoint(800 - panel->width() - 8, 8));
  // This point lies on the panel in its new place at the right, so it jumps back to the left
  // corner.
  Mouse(f->ImgScreen(), QEvent::MouseMove, QPoint(700, 20), Qt::NoButton);
  EXPECT_EQ(panel->pos(), QPoint(8, 8));
}

TEST_F(CopyScreenFormTest, OpensOverAGrab) {
  // Four bytes per pixel in the order blue, green, red, unused, so offset 2 below sets red.
  TScreenGrab red{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 0)};
  for (std::size_t i = 0; i < red.Bgrx.size(); i += 4) {
    red.Bgrx[i + 2] = 255;
  }
  TFakeScreenGrabber grabber({red});
  TCopyScreenSetup setup;
  setup.ProgramFolder = dir_.path();
  // The setup has no clock, chat window or callback, which is enough because this test captures
  // nothing.
  TCopyScreenForm *f = OpenCopyScreen(&grabber, setup);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(grabber.Grabs(), 1u);
  // A second press while the window exists brings the same one forward.
  EXPECT_EQ(OpenCopyScreen(&grabber, setup), f);
  EXPECT_EQ(grabber.Grabs(), 1u);
  // (3, 1) is the last pixel of the 4 x 2 grab, so the conversion has to reach the end of the
  // data.
  EXPECT_EQ(ScreenGrabPicture(red).pixel(3, 1), qRgb(255, 0, 0));

  // The window must be gone first, or the next call would return it instead of trying a new grab.
  f->close();
  Settle();
  // With a grabber of size 0 x 0 no window opens and the result is null.
  TFakeScreenGrabber none(0, 0);
  EXPECT_EQ(OpenCopyScreen(&none, setup), nullptr);
}
