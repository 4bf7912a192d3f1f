// The chat window's handlers: the invitation, the media buttons, showing,
// resizing and painting, the keys of the input, and closing.
//
// Thread: UI thread.
#include "client/chat/chat_form.h"

#include "client/chat/chat_form_parts.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/session/client_ini.h"
#include "client/session/forms/theme_style.h"
#include "client/session/safe_names.h"
#include "client/session/session_model.h"
#include "client/session/skin_tint.h"

#include <QAction>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QToolButton>
#include <QUrl>

#include <exception>

namespace zarvelin {

using namespace chat_form;

// ---- invitation ----

std::vector<TContactChoice> TChatingForm::OfferedContacts() const {
  std::vector<TContactChoice> offered;
  for (const TUserItem &item : services_.User->UserList.Snapshot()) {
    if (item.UserId != OwnId()) {
      offered.push_back({item.UserId, item.NickName});
    }
  }
  return offered;
}

void TChatingForm::btnAddClick() {
  if (!inviteDebounce_.Accept(NowMs())) {
    return;
  }
  const QScreen *shown = screen();
  const TPickerAnchor anchor{btnAdd_->mapToGlobal(QPoint(0, 0)), btnAdd_->width(),
                             shown != nullptr ? shown->geometry().width() : 1024};
  if (IsWebChat()) {
    // The hand-over of a visitor to a contact.
    const auto picked = Dialogs().PickContacts(this, anchor, true, OfferedContacts());
    if (picked && !picked->empty() && !closed_) {
      if (services_.SendTransferNote) {
        services_.SendTransferNote(*this, picked->front().UserId, picked->front().Nickname);
      } else {
        SendTransferNote(picked->front().UserId, picked->front().Nickname);
      }
    }
    return;
  }
  if (const auto refusal =
          conversation_->InvitationRefusal(CountChatFormTasks(*services_.Globals, this))) {
    Dialogs().ShowMessage(this, *refusal);
    return;
  }
  const auto picked = Dialogs().PickContacts(this, anchor, false, OfferedContacts());
  if (closed_) {
    return; // the session ended while the picker was open
  }
  if (picked) {
    std::vector<std::int32_t> ids;
    for (const TContactChoice &c : *picked) {
      ids.push_back(c.UserId);
    }
    conversation_->Invite(ids);
  }
  RefreshInfo();
}

// ---- media buttons ----
// The conversation runs the debounce and the checks; the media parts start
// the session on this window.

void TChatingForm::btnVoideClick() {
  const auto start = conversation_->CheckMediaStart(TChatMediaKind::Video);
  if (start && services_.Media != nullptr) {
    services_.Media->StartVideo(*this, start->Peer, start->LargeChunks);
  }
}

void TChatingForm::btnAuidoClick() {
  const auto start = conversation_->CheckMediaStart(TChatMediaKind::Voice);
  if (start && services_.Media != nullptr) {
    services_.Media->StartVoice(*this, start->Peer);
  }
}

void TChatingForm::btnRostClick() {
  const auto start = conversation_->CheckMediaStart(TChatMediaKind::RemoteDesktop);
  if (start && services_.Media != nullptr) {
    services_.Media->StartRemoteDesktop(*this, start->Peer, start->LargeChunks);
  }
}

void TChatingForm::btnFileClick() {
  const auto start = conversation_->CheckMediaStart(TChatMediaKind::File);
  if (!start) {
    return;
  }
  const auto file = Dialogs().ChooseFile(this, "请选择要给 " + start->Peer.Name + " 发送的文件");
  if (file && !closed_ && services_.Media != nullptr) {
    services_.Media->SendFile(*this, start->Peer, *file, start->LargeChunks);
  }
}

// ---- showing, resizing, painting ----

void TChatingForm::setVisible(bool visible) {
  if (visible && !boundsApplied_) {
    // Left and top are the frame's (as move places it), width and height the
    // window's own.
    const QRect bounds = ReadChatFormBounds(services_.Globals->Folders.Program, LoginName());
    resize(bounds.size());
    move(bounds.topLeft());
    lastSavedBounds_ = bounds;
    boundsApplied_ = true;
  }
  QWidget::setVisible(visible);
}

void TChatingForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) {
    FormShow();
  }
}

void TChatingForm::FormShow() {
  RemoveUnreadChatForm(services_, this);
  try {
    const std::string caption =
        IsWebChat() ? BuildWebChatCaption(Members(), OwnId(), services_.FindVisitor)
                    : BuildChatCaption(Members(), OwnId(), services_.User->UserList);
    setWindowTitle(Q(caption));
    RefreshInfo();
    inputEdit_->SetChatFont(
        ToChatFont(ReadChatFont(services_.Globals->Folders.Program, LoginName())));
    ApplyTheme(services_.Globals->ThemeColor);
  } catch (const std::exception &e) {
    qDebug() << "showing a chat window failed:" << e.what();
  }
}

void TChatingForm::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  FormResize();
}

void TChatingForm::FormResize() {
  // Dragging a border sends a stream of resizes: the bounds are written
  // once the stream has been quiet for a moment (and on close), not for
  // each of them.
  if (boundsApplied_) {
    timers_->Stop(boundsTimer_);
    boundsTimer_ = timers_->Start(kBoundsSettleMs, false, [this] {
      boundsTimer_ = 0;
      SaveBoundsIf(false);
    });
  }
  RefreshPanels();
}

void TChatingForm::SaveBoundsIf(bool onClose) {
  // Until the saved rectangle has been applied, the window's size is its
  // design size, which must not overwrite the user's.
  if (!boundsApplied_) {
    return;
  }
  const QRect bounds(pos(), size());
  const QScreen *shown = screen();
  const QSize screenSize = shown != nullptr ? shown->geometry().size() : QSize(1024, 768);
  const bool save = onClose ? ShouldSaveChatBoundsOnClose(bounds, screenSize)
                            : ShouldSaveChatBounds(bounds, screenSize);
  if (save && bounds != lastSavedBounds_) {
    if (WriteChatFormBounds(services_.Globals->Folders.Program, LoginName(), bounds)) {
      lastSavedBounds_ = bounds;
    }
  }
}

void TChatingForm::paintEvent(QPaintEvent *) {
  QPainter p(this);
  QPixmap background;
  if (services_.MainBackground) {
    background = services_.MainBackground();
  }
  if (background.isNull()) {
    p.fillRect(rect(), kFormColor);
    return;
  }
  // The left 200 pixels (full height) of the main window's background,
  // stretched over the whole form.
  const QRect source(0, 0, std::min(200, background.width()), background.height());
  p.drawPixmap(rect(), background, source);
}

void TChatingForm::ApplyTheme(const QColor &color) {
  themeColor_ = color;
  setStyleSheet(ThemeStyleSheet(color));
  ShowArrowPicture();
}

void TChatingForm::ShowArrowPicture() {
  QImage arrow = arrowPictures_[arrowTag_].toImage();
  if (themeColor_.isValid()) {
    TintBitmap(arrow, themeColor_);
  }
  imgArrow_->setPixmap(QPixmap::fromImage(arrow));
}

bool TChatingForm::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::Resize && watched == ptopPanel_) {
    PTOPPanelResize();
  } else if (event->type() == QEvent::MouseButtonRelease) {
    if (watched == imgArrow_) {
      ImgArrowClick();
      return true;
    }
    if (watched == image7_) {
      btnVoideClick();
      return true;
    }
    if (watched == infoLabels_.value("MeSexLabel")) {
      OpenOwnSettings();
      return true;
    }
    if (watched == infoLabels_.value("YouSexLabel")) {
      AnnotateVisitor();
      return true;
    }
    if (watched == infoLabels_.value("YoujibeiLabel") && IsWebChat()) {
      // The visitor's page, in the desktop's browser: http and https only.
      const std::string url = watched->property(kPageUrlProperty).toString().toStdString();
      if (IsWebAddress(url)) {
        QDesktopServices::openUrl(QUrl(Q(url)));
      }
      return true;
    }
  } else if ((event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) &&
             watched == inputEdit_) {
    // A send key typed in the input: the input claims it (so that it is not
    // taken for a new line nor left to the window's accelerator) and the
    // message goes.
    if (QAction *send = SendAcceleratorFor(*static_cast<QKeyEvent *>(event))) {
      if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
      } else {
        send->trigger();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QAction *TChatingForm::SendAcceleratorFor(const QKeyEvent &key) const {
  Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
  int code = key.key();
  if (code == Qt::Key_Enter) {
    code = Qt::Key_Return;
  }
  const QKeySequence typed(QKeyCombination(modifiers, static_cast<Qt::Key>(code)));
  for (const char *name : {"CtrlEnter1", "Enter1", "AltS1"}) {
    QAction *action = actions_.value(name);
    if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == typed) {
      return action;
    }
  }
  return nullptr;
}

// ---- closing ----

bool TChatingForm::RunCloseSteps(bool askAboutTasks) {
  if (closed_) {
    return true;
  }
  SaveBoundsIf(true);
  const TChatTaskCounts tasks = CountChatFormTasks(*services_.Globals, this);
  if (askAboutTasks && tasks.Total() > 0) {
    const bool close =
        Dialogs().AskOkCancel(this, CloseTasksQuestion(tasks.Total()), kPromptCaption);
    // The session's end closed the window while the question was open.
    if (!close || closed_) {
      return false;
    }
  }
  timers_->Stop(timer1_);
  timers_->Stop(inputTimer_);
  timers_->Stop(boundsTimer_);
  boundsTimer_ = 0;
  FinishMessageTraffic();
  FinishTools();
  EndChatFormTasks(*services_.Globals, this);
  conversation_->Leave();
  closed_ = true;
  return true;
}

void TChatingForm::closeEvent(QCloseEvent *event) {
  if (!RunCloseSteps(true)) {
    event->ignore();
    return;
  }
  event->accept();
}

void TChatingForm::CloseWindow() {
  RunCloseSteps(false);
  if (modalDepth_ == 0) {
    delete this;
    return;
  }
  // A box of this window runs its loop under one of our handlers, which
  // goes on once the box returns: the box is closed now, the window goes
  // when the last box has returned (TModalScope).
  freeAfterModals_ = true;
  const std::vector<QPointer<QDialog>> boxes = modalBoxes_;
  for (const QPointer<QDialog> &box : boxes) {
    if (!box.isNull()) {
      box->reject();
    }
  }
  hide();
}

TChatingForm::TModalScope::TModalScope(TChatingForm &form, QDialog &box)
    : form_(&form), box_(&box) {
  ++form.modalDepth_;
  form.modalBoxes_.emplace_back(&box);
}

TChatingForm::TModalScope::~TModalScope() {
  if (form_.isNull()) {
    return;
  }
  TChatingForm &form = *form_;
  std::erase_if(form.modalBoxes_, [this](const QPointer<QDialog> &box) {
    return box.isNull() || box.data() == box_.data();
  });
  --form.modalDepth_;
  if (form.modalDepth_ == 0 && form.freeAfterModals_) {
    // From the event loop, after the handler under the box has returned.
    form.deleteLater();
  }
}

void TChatingForm::BringToFront() {
  BringWindowToFront(this);
}

} // namespace zarvelin
