// The message traffic of a chat window, the window's side of it: the send
// button, the input and the tool buttons pass to the conversation, which
// decides; what it wants shown comes back through TConversationView. The
// relay picker, the quick-phrase menu and the shake's moves live here.
//
// Thread: UI thread. Nothing here sleeps: the shake's moves run from the
// window's timers.
#include "client/chat/chat_form.h"

#include "client/chat/chat_form_parts.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/chat/notice_center.h"
#include "client/chat/wrap_tool_bar.h"
#include "client/session/client_ini.h"
#include "client/session/forms/window_alert.h"
#include "client/session/quick_replies.h"
#include "client/session/session_model.h"
#include "client/session/system_queries.h"
#include "shared/base/lang_strings.h"

#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>

#include <exception>

namespace zarvelin {

using namespace chat_form;

namespace {

// Pixels the shake moves the window to the right and down at once.
constexpr int kShakeOffset = 5;
// Counts pairs of moves, away and back. ShakeStep makes 2 * 11 = 22 steps; the first runs at once,
// so 21 waits of 5 ms lie between them, about 105 ms in all.
constexpr int kShakeMoves = 11;
constexpr Millis kShakeStepMs = 5;

// A menu caption shows "&" as it is.
QString MenuCaption(const std::string &text) {
  // A single "&" in a menu caption marks the next character as the access key, so "A & B" is
  // passed as "A && B".
  return Q(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

// ---- wiring ----

void TChatingForm::ConnectMessageTraffic() {
  connect(this, &TChatingForm::SendClicked, this, [this] { bsSkinMenuSpeedButton1Click(); });
  connect(toolButton2_, &QAction::triggered, this, [this] { ToolButton2Click(); });
  connect(toolButton5_, &QToolButton::clicked, this, [this] { ToolButton5Click(); });
  connect(actions_.value("ToolButton6"), &QAction::triggered, this, [this] { ToolButton6Click(); });
  connect(inputEdit_, &QTextEdit::textChanged, this, [this] { MsgInputChange(); });
  // Created empty and kept for the window's life; ToolButton6Click clears and refills it on each
  // click.
  shouCutMenu_ = new QMenu(this);
  shouCutMenu_->setObjectName("ShouCutMenu");

  // PopupMenu4, the send button's context menu: Ctrl+Enter or Enter sends.
  static constexpr TSendKeyItem kKeyItems[] = {{"CtrlEnter2", "按 Ctrl+Enter 键发送消息"},
                                               {"Enter2", "按 Enter 键发送消息"}};
  // The order of kKeyItems matters: Ctrl+Enter becomes mode 0 and Enter mode 1.
  QMenu *keyMenu = NewSendKeyMenu(sendButton_, kKeyItems);
  keyMenu->setObjectName("PopupMenu4");
  // Qt emits customContextMenuRequested only under this policy; without it the menu below would
  // not open.
  sendButton_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(sendButton_, &QWidget::customContextMenuRequested, this,
          [this, keyMenu](const QPoint &at) { keyMenu->popup(sendButton_->mapToGlobal(at)); });
}

// Builds a menu whose entries choose the send key. An entry's position in items is the mode number
// that is applied and stored, so reordering the table changes what stored settings mean. The
// entries also go into actions_ by name, where a name used twice would replace the earlier action.
// At least one item is needed, since the handler below uses modes.front().
QMenu *TChatingForm::NewSendKeyMenu(QWidget *owner, std::span<const TSendKeyItem> items) {
  auto *menu = new QMenu(owner);
  auto *group = new QActionGroup(menu);
  std::vector<QAction *> modes;
  for (const TSendKeyItem &entry : items) {
    // Taken before the push_back below, so the first entry gets 0 and the second 1.
    const auto mode = static_cast<std::int32_t>(modes.size());
    QAction *item = menu->addAction(QString::fromUtf8(entry.Caption));
    item->setObjectName(entry.Name);
    item->setCheckable(true);
    item->setVisible(entry.Shown);
    group->addAction(item);
    actions_.insert(entry.Name, item);
    modes.push_back(item);
    connect(item, &QAction::triggered, this, [this, mode] {
      // Applied to this window first, then written to the settings, where RefreshInfo reads it
      // back.
      ApplySendKeyMode(mode);
      WriteSendKeyMode(services_.Globals->Folders.Program, LoginName(), mode);
    });
  }
  // The mode is read again at each opening, because it may have changed since the menu was built.
  // The captured pointers stay good as long as the menu, which owns the actions.
  connect(menu, &QMenu::aboutToShow, this, [this, modes] {
    const std::int32_t mode = ReadSendKeyMode(services_.Globals->Folders.Program, LoginName());
    // A stored mode without an entry here, such as 2 in a menu of two, must not index the vector;
    // the old check mark is taken off instead.
    if (mode >= 0 && static_cast<std::size_t>(mode) < modes.size()) {
      modes[static_cast<std::size_t>(mode)]->setChecked(true);
    } else if (QAction *checked = modes.front()->actionGroup()->checkedAction()) {
      checked->setChecked(false);
    }
  });
  return menu;
}

void TChatingForm::FinishMessageTraffic() {
  // Copies still waiting go now: a closing window must not lose them.
  conversation_->FlushRelayQueue();
  // A waiting step holds a pointer to this window, so its timer must not outlive the form. The
  // move undoes an "away" step that may just have been made.
  if (shakeTimer_ != 0) {
    timers_->Stop(shakeTimer_);
    shakeTimer_ = 0;
    move(shakeOrigin_);
  }
}

// ---- the send button and the input ----

void TChatingForm::bsSkinMenuSpeedButton1Click() {
  // An exception must not leave a slot into Qt's event loop. If SendInput throws, the text is
  // still in the input, as the clearing comes later.
  try {
    TOutgoingInput input;
    input.WireText = inputEdit_->WireText().toStdString();
    input.TooLargeForVisitor = IsWebChat() && inputEdit_->IsTooLargeForVisitor();
    const bool web = IsWebChat();
    // A refused message leaves the input untouched, so the user can change it and try again.
    if (!conversation_->SendInput(input)) {
      return;
    }
    // A visitor's chat ends here: the picture slots are not sent on this path.
    if (web) {
      ClearInput();
      inputEdit_->setFocus();
      return;
    }
    // The slots are collected before the input is cleared, so the list does not depend on what
    // clearing leaves behind. The text has already gone through SendInput, and the pictures follow
    // it.
    const std::vector<TPictureSlot> pictures = inputEdit_->PicturesToSend();
    ClearInput();
    SendPictures(pictures);
    inputEdit_->ClearPictureSlots();
    inputEdit_->setFocus();
  } catch (const std::exception &e) {
    qDebug() << "sending a chat message failed:" << e.what();
  }
}

void TChatingForm::MsgInputChange() {
  // Our own clearing is no typing.
  if (!clearingInput_) {
    conversation_->InputChanged();
  }
}

void TChatingForm::ClearInput() {
  // clear() emits textChanged before it returns, so the flag has to be up during the call for
  // MsgInputChange to see it.
  clearingInput_ = true;
  inputEdit_->clear();
  clearingInput_ = false;
}

// ---- TConversationView ----

void TChatingForm::AppendMessageHtml(const QString &html) {
  msgContent_->AppendChatHtml(html);
}

bool TChatingForm::IsActiveWindow() const {
  return isActiveWindow();
}

bool TChatingForm::IsShownWindow() const {
  // Qt also counts a covered or minimized window as visible, so this can be true while
  // IsActiveWindow is false.
  return isVisible();
}

void TChatingForm::FlashWindow() {
  // The service's own way of flashing, when set, replaces the default one.
  if (services_.FlashWindow) {
    services_.FlashWindow(this);
  } else {
    FlashIfInactive(this);
  }
}

void TChatingForm::MarkUnread() {
  AddUnreadChatForm(services_, this);
}

void TChatingForm::OpenNotice(const std::string &title, const std::string &text) {
  // Without a notice center the notice is dropped.
  if (services_.Notices != nullptr) {
    services_.Notices->ShowNotice(title, text, this, 0);
  }
}

void TChatingForm::Tell(const std::string &text) {
  Dialogs().ShowMessage(this, text);
}

void TChatingForm::Inform(const std::string &text, const std::string &caption) {
  Dialogs().ShowInformation(this, text, caption);
}

ChatFont TChatingForm::InputFont() const {
  return inputEdit_->CurrentChatFont();
}

std::vector<std::int32_t> TChatingForm::RelayReceivers() const {
  // Taken from the member list as it stands, in its order. Both places that fill it,
  // ToolButton5Click and FillMemberList, leave out the user's own id.
  std::vector<std::int32_t> receivers;
  for (const TChatMemberNode &node : memberNodes_) {
    receivers.push_back(node.User.UserId);
  }
  return receivers;
}

void TChatingForm::Post(std::function<void()> step) {
  // Queued, so the step runs from the event loop after the current call has returned, even when
  // posted from the UI thread. With this window as the context, a step still waiting when the
  // window is destroyed is dropped.
  QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

// ---- the shake ----

void TChatingForm::ShakeWindow() {
  BringWindowToFront(this);
  // The list only: the tray icon is left as it is.
  services_.Globals->UnreadChatForms.Remove(this);
  // A second shake must not start over: pos() could be the moved place, and taking (105, 105) for
  // an origin of (100, 100) would leave the window shifted for good.
  if (shakeTimer_ != 0) {
    return; // already shaking
  }
  shakeOrigin_ = pos();
  shakeStep_ = 0;
  ShakeStep();
}

void TChatingForm::ShakeStep() {
  // The timer that led here is spent. Clearing its id first leaves 0 after the last step, which is
  // how ShakeWindow knows that a new shake may start.
  shakeTimer_ = 0;
  // Even steps move the window away, odd steps back: 11 moves each way.
  const bool away = shakeStep_ % 2 == 0;
  move(away ? shakeOrigin_ + QPoint(kShakeOffset, kShakeOffset) : shakeOrigin_);
  ++shakeStep_;
  // Steps run from 0 to 21; the last is odd, so the window ends at shakeOrigin_.
  if (shakeStep_ < 2 * kShakeMoves) {
    shakeTimer_ = timers_->Start(kShakeStepMs, false, [this] { ShakeStep(); });
  }
}

// ---- relay ----

void TChatingForm::ToolButton5Click() {
  if (!relayDebounce_.Accept(NowMs())) {
    return;
  }
  // The picker opens only on the way into relay mode; on the way out the click just switches back.
  if (!RelayMode()) {
    const QScreen *shown = screen();
    const TPickerAnchor anchor{btnAdd_->mapToGlobal(QPoint(0, 0)), btnAdd_->width(),
                               shown != nullptr ? shown->geometry().width() : 1024};
    const auto picked = Dialogs().PickContacts(this, anchor, false, OfferedContacts());
    if (closed_) {
      return; // the session ended while the picker was open
    }
    if (picked) {
      const int treeHeight = services_.ContactNodeHeight
                                 ? services_.ContactNodeHeight()
                                 : ReadIconSize(services_.Globals->Folders.Program);
      // Only two row heights are used here: 20 stays 20, and any other value, such as 32, gives
      // 28.
      const int height = treeHeight == 20 ? 20 : 28;
      memberList_->clear();
      memberNodes_.clear();
      roomListPanel_->show();
      roomListPanel_->raise();
      // Walked backwards: contacts picked as A, B, C are listed as C, B, A.
      for (auto it = picked->rbegin(); it != picked->rend(); ++it) {
        // Each pick is looked up again in the user list; an id no longer found there, or the
        // user's own, is skipped.
        const auto contact = FindContact(services_.User->UserList, it->UserId);
        if (!contact || contact->UserId == OwnId()) {
          continue;
        }
        TChatMemberNode node{
            *contact, services_.ContactImageIndex ? services_.ContactImageIndex(*contact) : 0};
        auto *item = new QListWidgetItem(Q(contact->NickName), memberList_);
        item->setData(Qt::UserRole, contact->UserId);
        item->setSizeHint(QSize(0, height));
        if (services_.ContactImage) {
          item->setIcon(QIcon(services_.ContactImage(node.ImageIndex)));
        }
        // The node is moved away here, so its ImageIndex has to be read for the icon before this.
        memberNodes_.push_back(std::move(node));
      }
    }
  }
  // RefreshInfo comes after the switch: in relay mode it leaves the picked list alone, otherwise
  // it fills the panels for the chat's members again.
  SetRelayMode(!RelayMode());
  RefreshInfo();
}

// ---- quick phrases ----

void TChatingForm::ToolButton6Click() {
  if (!services_.Globals->IsOnline) {
    Dialogs().ShowMessage(this, kOfflineSendText);
    return;
  }
  // Deletes the actions the menu owns, including a "reading" line still waiting for its answer;
  // that turns the QPointer below null.
  shouCutMenu_->clear();
  QAction *settings = shouCutMenu_->addAction(QString::fromUtf8(kQuickPhraseSettingsText));
  connect(settings, &QAction::triggered, this, [this] {
    if (services_.OpenQuickPhraseSettings) {
      services_.OpenQuickPhraseSettings();
    }
  });
  shouCutMenu_->insertSeparator(settings);
  auto addPhrases = [this](const std::vector<TPhrase> &phrases) {
    for (const TPhrase &phrase : phrases) {
      auto *item = new QAction(MenuCaption(phrase.Text), shouCutMenu_);
      // The handler keeps its own copy, since the vector is gone by the time of a click, and sends
      // the plain text rather than the caption with its doubled "&".
      const std::string text = phrase.Text;
      connect(item, &QAction::triggered, this, [this, text] { SendQuickPhrase(text); });
      // Each phrase goes on top: the list reads from the last to the first.
      shouCutMenu_->insertAction(shouCutMenu_->actions().value(0), item);
    }
  };
  if (services_.Worker != nullptr) {
    // The phrases are read (and a new user's defaults stored) on the
    // worker: the menu says so until they come, and the window goes on.
    QAction *reading =
        new QAction(Q(LangStringOr(kReadingKey, kQuickPhrasesReadingText)), shouCutMenu_);
    reading->setEnabled(false);
    shouCutMenu_->insertAction(shouCutMenu_->actions().value(0), reading);
    dbAnswers_.Renew(); // an earlier click's answer would fill this menu twice
    // The folder and the id are copied on the UI thread, so the worker's function does not reach
    // into this window.
    const std::filesystem::path appDir = services_.Globals->Folders.Program;
    const std::int32_t own = OwnId();
    QPointer<QAction> readingLine(reading);
    services_.Worker->Ask<std::vector<TPhrase>>(
        [appDir, own](Database &db) {
          return TLeaveWord(db, appDir, own).LoadForUser(own, kQuickReply);
        },
        dbAnswers_.token(),
        [readingLine, addPhrases](std::vector<TPhrase> phrases) {
          if (readingLine.isNull()) {
            return; // the menu was built again meanwhile
          }
          delete readingLine.data();
          addPhrases(phrases);
        });
  } else if (services_.LocalDb != nullptr) {
    TLeaveWord store(*services_.LocalDb, services_.Globals->Folders.Program, OwnId());
    // Without a worker the phrases are read on the spot and are in the menu before it opens.
    addPhrases(store.LoadForUser(OwnId(), kQuickReply));
  }
  // The menu opens at the button's left edge, 30 pixels below the top of the tool bar, or at the
  // window's corner when the action has no button there. popup() does not wait, so a worker's
  // answer can fill the menu while it is open.
  QPoint at = mapToGlobal(QPoint(0, 0));
  if (QWidget *button = toolBar2_->widgetForAction(actions_.value("ToolButton6"))) {
    at = QPoint(button->mapToGlobal(QPoint(0, 0)).x(),
                toolBar2_->mapToGlobal(QPoint(0, 0)).y() + 30);
  }
  shouCutMenu_->popup(at);
}

} // namespace zarvelin
