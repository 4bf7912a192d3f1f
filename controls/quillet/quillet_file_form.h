#pragma once
// TTrFileForm ("文件传输"): the window in which the web visitor confirms,
// watches and cancels a file transfer. The hub creates it when a transfer
// is made and frees it when the transfer ends; the transfers reach it only
// through posts to the hub's thread (ShowOffer, ShowSending,
// ShowProgressText, SetProgress, EnableTimer1).
//
// Thread: the hub's thread.
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "controls/quillet/quillet_file_transfer.h"
#include "shared/base/clock.h"

class QLabel;
class QPushButton;

namespace zarvelin {
class TMultilanguage;
}

namespace zarvelin::quillet {

// The painted progress bar (RxSliderMic, 243 x 9).
class TFileProgressBar final : public QWidget {
public:
  explicit TFileProgressBar(QWidget *parent = nullptr);
  void SetValue(std::int64_t value);
  void SetFullScale(std::int64_t fullScale);
  std::int64_t Value() const { return value_; }
  // The width of the filled part for the current value (2 to width - 2).
  int FilledWidth() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  std::int64_t value_ = 0;
  std::int64_t fullScale_ = 0;
};

class TTrFileForm final : public QWidget {
public:
  static constexpr Millis kTimer1Ms = 3000;

  // `dialog` null: a Qt save dialog.
  TTrFileForm(TrFileFormHost &host, TimerService &timers, QuilletSaveDialog dialog = {},
              QWidget *parent = nullptr);
  ~TTrFileForm() override;

  // 5123: "接收" enabled, the module's text shown.
  void ShowOffer();
  // 5125: "接收" disabled, the module's text shown.
  void ShowSending();
  // 5126: the progress text shown.
  void ShowProgressText();
  void SetProgress(const std::string &text, std::int64_t value);
  void EnableTimer1();
  bool Timer1Enabled() const { return timer1_ != 0; }

  void Button1Click(); // "接收"
  void Button2Click(); // "取消"
  void Timer1Timer();

  QLabel *Label1() const { return label1_; }
  QLabel *Label3() const { return label3_; }
  QPushButton *Button1() const { return button1_; }
  QPushButton *Button2() const { return button2_; }
  TFileProgressBar *Bar() const { return bar_; }

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void StopTimer1();

  TrFileFormHost &host_;
  TimerService &timers_;
  QuilletSaveDialog dialog_;
  TimerId timer1_ = 0;
  std::shared_ptr<bool> alive_;
  QLabel *label1_ = nullptr;
  QLabel *label2_ = nullptr;
  QLabel *label3_ = nullptr;
  TFileProgressBar *bar_ = nullptr;
  QPushButton *button1_ = nullptr;
  QPushButton *button2_ = nullptr;
  TMultilanguage *translator_ = nullptr;
};

// The Qt save dialog of the file window; nullopt (as cancelled) when no one
// can see it.
std::optional<std::string> QtSaveDialog(QWidget *parent, const std::string &defaultName,
                                        const std::string &defaultSuffix);

// The hub's maker of the file window: the module's file transfers as its
// host, `dialog` as its save dialog; none when the module has no file half.
std::unique_ptr<QWidget> MakeFileWindow(QuilletSaveDialog dialog = {});

} // namespace zarvelin::quillet
