#include "client/media/reost_form.h"

#include "client/translation/multilanguage.h"
#include "shared/media/video_disp.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zarvelin {

TReostForm::TReostForm(TimerService &timers, std::function<void()> redraw)
    : QWidget(nullptr, Qt::Window), timers_(timers), redraw_(std::move(redraw)) {
  setObjectName("ReostForm");
  setWindowTitle(QString::fromUtf8(kReostCaption));
  setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The scroll area stands in for the two scroll bars and the panel they
  // moved.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("Panel2");
  scroll_->setWidgetResizable(false);
  scroll_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  videoDisp_ = new TVideoDisp;
  videoDisp_->setObjectName("VideoDisp");
  videoDisp_->SetScaleToWindow(true);
  videoDisp_->SetScaleProportional(true);
  videoDisp_->SetStreamRate(kStreamRate);
  scroll_->setWidget(videoDisp_);
  layout->addWidget(scroll_);
  resize(800, 600);
  translator_ = new TMultilanguage(this);
  translator_->SetActive(true);
  timer_ = timers_.Start(kRedrawMs, true, [this] {
    if (redraw_) {
      redraw_();
    }
  });
}

TReostForm::~TReostForm() {
  StopTimer();
}

void TReostForm::StopTimer() {
  if (timer_ != 0) {
    timers_.Stop(timer_);
    timer_ = 0;
  }
}

void TReostForm::SizeDisplay(int width, int height) {
  videoDisp_->resize(width, height);
  // The window fits the picture where the desktop has room; the scroll
  // area shows the rest.
  QSize want(width + 2 * scroll_->frameWidth(), height + 2 * scroll_->frameWidth());
  if (const QScreen *screen = QGuiApplication::primaryScreen()) {
    want = want.boundedTo(screen->availableGeometry().size() * 9 / 10);
  }
  resize(want);
}

void TReostForm::ShowRate(const std::string &rateText) {
  setWindowTitle(QString::fromStdString(rateText));
}

void TReostForm::CloseQuietly() {
  quiet_ = true;
  close();
}

void TReostForm::closeEvent(QCloseEvent *event) {
  StopTimer();
  event->accept();
  if (!quiet_) {
    quiet_ = true; // once
    if (OnClosed) {
      // The owner may free the session (and close this window again).
      std::function<void()> closed = std::move(OnClosed);
      OnClosed = nullptr;
      closed();
    }
  }
}

} // namespace zarvelin
