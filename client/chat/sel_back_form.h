#pragma once
// TSelBackForm: the background picker. A borderless pop-up with six
// thumbnails of the bundled backgrounds Back/1.jpg to Back/6.jpg, "取消聊天
//场景" (no background) and "自定义聊天场景..." (a picture file of the
// user's). The picture under the pointer gets a raised frame (sunken while
// pressed); a 200 ms check removes the frame once the pointer has left the
// picker. A choice goes to the chat window's SetBackground and the focus to
// the chat input, which closes the picker. At most one exists.
//
// Thread: UI thread.
#include "shared/base/clock.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace zarvelin {

class QtTimerService;
class TBackFrameSurface;

struct TSelBackSetup {
  QString ProgramFolder; // Back/<n>.jpg under it
  // The chat window's SetBackground (a file name, or empty for none).
  std::function<void(const std::string &)> SetBackground;
  QPointer<QWidget> ChatInput; // takes the focus after a choice
  // The custom picture's file dialog; none: QFileDialog.
  std::function<QString(QWidget *parent)> ChoosePicture;
  // Where the pointer is on the screen; none: QCursor::pos().
  std::function<QPoint()> PointerPos;
  TimerService *Timers = nullptr; // none: the picker's own QTimers
};

class TSelBackForm final : public QWidget {
public:
  // Opens the picker with its bottom-left corner at the top left of the
  // background button (screen coordinates); an open picker is closed first.
  static TSelBackForm *Open(TSelBackSetup setup, QPoint buttonTopLeft);
  static TSelBackForm *Current();
  ~TSelBackForm() override;

  // Image1..Image6 are tags 1..6, ImageCancel 7, ImageCustom 8.
  QLabel *Image(int tag) const;
  int HoverTag() const { return hoverTag_; }
  int FramedTag() const { return framedTag_; }
  bool TimerRunning() const { return timer1_ != 0; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  bool event(QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  explicit TSelBackForm(TSelBackSetup setup);

  void RegisterTranslation();
  void Hover(int tag);
  void Press(int tag);
  void Release(int tag, bool inside);
  void Click(int tag);
  void StartTimer1();
  void StopTimer1();
  void Timer1Timer();
  void Choose(const std::string &file);

  TSelBackSetup setup_;
  std::unique_ptr<QtTimerService> ownTimers_;
  TimerService *timers_ = nullptr;
  TimerId timer1_ = 0;
  QWidget *shape1_ = nullptr;
  TBackFrameSurface *imgDraw_ = nullptr;
  std::array<QLabel *, 8> images_{};
  int hoverTag_ = -1;
  int framedTag_ = -1;
};

} // namespace zarvelin
