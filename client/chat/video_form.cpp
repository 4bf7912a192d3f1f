/*
 * Builds the separate video window and decides which display takes the peer's picture. DrawFrame
 * asks Target() again for each frame, while OnTargetChanged tells a listener when the window opens
 * or goes away. The last accepted format stays in format_, so a window created in mid-session is
 * set up before its first frame. Closing the form leads to its deletion, which empties form_ and
 * lets the next opening build a new one.
 */
#include "client/chat/video_form.h"

#include "client/translation/multilanguage.h"
#include "shared/media/video_disp.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace zarvelin {

TVideoForm::TVideoForm(QWidget *chatWindow)
    : QWidget(chatWindow, Qt::Window | Qt::WindowStaysOnTopHint), chat_(chatWindow) {
  setObjectName("VideoForm");
  setWindowTitle(QStringLiteral("视频窗口"));
  setAttribute(Qt::WA_DeleteOnClose);
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  display_ = new TVideoDisp(this);
  display_->SetColor(Qt::black);
  display_->SetScaleToWindow(true);
  display_->SetScaleProportional(true);
  layout->addWidget(display_);
  resize(320, 240);
  auto *translator = new TMultilanguage(this);
  translator->SetActive(true);
}

void TVideoForm::closeEvent(QCloseEvent *event) {
  // The base handler goes first because the event's accepted state is read after it; a refused
  // close emits nothing.
  QWidget::closeEvent(event);
  if (event->isAccepted()) {
    emit Closing();
  }
}

TPeerVideoRoute::TPeerVideoRoute(QWidget *chatWindow, TVideoDisp *panel)
    : chat_(chatWindow), panel_(panel) {}

TVideoForm *TPeerVideoRoute::OpenSeparateWindow() {
  if (!form_) {
    if (!chat_) {
      return nullptr;
    }
    form_ = new TVideoForm(chat_);
    // A biSize of 0 means that no format has been accepted so far, so there is nothing to pass on.
    if (format_.biSize != 0) {
      form_->Display()->SetFormat(format_);
    }
    // Closed (or taken along by the chat window): the panel again.
    std::weak_ptr<bool> alive = alive_;
    // Closing (still shown) or half gone: the panel is named directly.
    QObject::connect(form_, &TVideoForm::Closing, [this, alive] {
      // alive_ belongs to the route, so a failed lock means the route is gone and its members must
      // not be touched.
      if (alive.lock() && OnTargetChanged) {
        OnTargetChanged(panel_);
      }
    });
    // Covers a form destroyed without a close event, as when the chat window deletes its children.
    // After an ordinary close the listener hears of the panel a second time.
    QObject::connect(form_, &QObject::destroyed, [this, alive] {
      if (alive.lock() && OnTargetChanged) {
        OnTargetChanged(panel_);
      }
    });
  }
  form_->show();
  form_->raise();
  TargetChanged();
  return form_;
}

void TPeerVideoRoute::CloseSeparateWindow() {
  if (form_) {
    form_->close();
  }
}

TVideoDisp *TPeerVideoRoute::Target() const {
  // A window being closed no longer counts as open.
  if (form_ && form_->isVisible()) {
    return form_->Display();
  }
  return panel_;
}

void TPeerVideoRoute::TargetChanged() {
  if (OnTargetChanged) {
    OnTargetChanged(Target());
  }
}

bool TPeerVideoRoute::SetFormat(const TBitmapInfoHeader &header) {
  bool ok = false;
  if (panel_) {
    ok = panel_->SetFormat(header);
  }
  if (form_) {
    // The call stands left of || so that the form gets the header even when the panel has already
    // accepted it. One acceptance is enough to keep the format.
    ok = form_->Display()->SetFormat(header) || ok;
  }
  if (!panel_ && !form_) {
    // Kept for a window opened later; checked when it takes it.
    ok = true;
  }
  if (ok) {
    format_ = header;
  }
  return ok;
}

bool TPeerVideoRoute::DrawFrame(const std::uint8_t *bits, std::size_t length, bool keyFrame) {
  TVideoDisp *target = Target();
  return target != nullptr && target->DrawFrame(bits, length, keyFrame);
}

} // namespace zarvelin
