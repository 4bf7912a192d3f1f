#include "client/chat/video_form.h"

#include "client/translation/multilanguage.h"
#include "shared/media/video_disp.h"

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

TPeerVideoRoute::TPeerVideoRoute(QWidget *chatWindow, TVideoDisp *panel)
    : chat_(chatWindow), panel_(panel) {}

TVideoForm *TPeerVideoRoute::OpenSeparateWindow() {
  if (!form_) {
    if (!chat_) {
      return nullptr;
    }
    form_ = new TVideoForm(chat_);
    if (format_.biSize != 0) {
      form_->Display()->SetFormat(format_);
    }
  }
  form_->show();
  form_->raise();
  return form_;
}

bool TPeerVideoRoute::SetFormat(const TBitmapInfoHeader &header) {
  bool ok = false;
  if (panel_) {
    ok = panel_->SetFormat(header);
  }
  if (form_) {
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
  // A window being closed no longer counts as open.
  if (form_ && form_->isVisible()) {
    return form_->Display()->DrawFrame(bits, length, keyFrame);
  }
  if (panel_) {
    return panel_->DrawFrame(bits, length, keyFrame);
  }
  return false;
}

} // namespace zarvelin
