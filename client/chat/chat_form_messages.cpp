// The message traffic of a chat window: sending the input, relaying it to
// picked contacts, the away reply, visitor messages and automatic answers,
// showing received and own messages, typing notices, nudges and quick
// phrases. The decisions live in chat_message_logic.h; this file is the
// window's side of them.
//
// Thread: UI thread. Nothing here sleeps: the relay's spacing and the shake's
// moves run from the window's timers.
#include "client/chat/chat_form.h"

#include "client/chat/archive_store.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_message_logic.h"
#include "client/chat/chat_view.h"
#include "client/chat/notice_center.h"
#include "client/session/client_ini.h"
#include "client/session/quick_replies.h"
#include "client/session/session_model.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "shared/base/gbk.h"

#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>

#include <exception>

namespace zarvelin {

namespace {

constexpr int kShakeOffset = 5;
constexpr int kShakeMoves = 11;
constexpr Millis kShakeStepMs = 5;

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

ChatFont FontOfRecord(const std::string &name, std::int32_t color, std::uint8_t size, bool bold,
                      bool italic, bool underline, bool strikeOut) {
  ChatFont font;
  font.Name = Q(name);
  font.Color = static_cast<std::uint32_t>(color);
  font.Size = size;
  font.Bold = bold;
  font.Italic = italic;
  font.Underline = underline;
  font.StrikeOut = strikeOut;
  return font;
}

ChatFont FontOf(const TChatMessage &m) {
  return FontOfRecord(m.FontName, m.FontColor, m.FontSize, m.Bold, m.Italic, m.Underline,
                      m.StrikeOut);
}

ChatFont FontOf(const TWebChatMessage &m) {
  return FontOfRecord(m.FontName, m.FontColor, m.FontSize, m.Bold, m.Italic, m.Underline,
                      m.StrikeOut);
}

// A menu caption shows "&" as it is.
QString MenuCaption(const std::string &text) {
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
  shouCutMenu_ = new QMenu(this);
  shouCutMenu_->setObjectName("ShouCutMenu");

  // PopupMenu4, the send button's context menu: Ctrl+Enter or Enter sends.
  auto *keyMenu = new QMenu(sendButton_);
  keyMenu->setObjectName("PopupMenu4");
  auto *group = new QActionGroup(keyMenu);
  const std::pair<const char *, const char *> items[] = {{"CtrlEnter2", "按 Ctrl+Enter 键发送消息"},
                                                         {"Enter2", "按 Enter 键发送消息"}};
  for (std::int32_t mode = 0; mode < 2; ++mode) {
    QAction *item = keyMenu->addAction(QString::fromUtf8(items[mode].second));
    item->setObjectName(items[mode].first);
    item->setCheckable(true);
    group->addAction(item);
    actions_.insert(items[mode].first, item);
    connect(item, &QAction::triggered, this, [this, mode] {
      ApplySendKeyMode(mode);
      WriteSendKeyMode(services_.Globals->Folders.Program, services_.LoginName, mode);
    });
  }
  connect(keyMenu, &QMenu::aboutToShow, this, [this] {
    const std::int32_t mode =
        ReadSendKeyMode(services_.Globals->Folders.Program, services_.LoginName);
    actions_.value("CtrlEnter2")->setChecked(mode == kSendByCtrlEnter);
    actions_.value("Enter2")->setChecked(mode == kSendByEnter);
  });
  sendButton_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(sendButton_, &QWidget::customContextMenuRequested, this,
          [this, keyMenu](const QPoint &at) { keyMenu->popup(sendButton_->mapToGlobal(at)); });
}

void TChatingForm::FinishMessageTraffic() {
  timers_->Stop(relayTimer_);
  relayTimer_ = 0;
  // Copies still waiting go now: a closing window must not lose them.
  while (!relayQueue_.empty()) {
    const TChatMessage copy = relayQueue_.front();
    relayQueue_.pop_front();
    SendRelayCopy(copy);
  }
  if (shakeTimer_ != 0) {
    timers_->Stop(shakeTimer_);
    shakeTimer_ = 0;
    move(shakeOrigin_);
  }
}

// ---- helpers ----

bool TChatingForm::TrySendPacket(const std::vector<std::uint8_t> &packet) {
  if (services_.Sender == nullptr) {
    return false;
  }
  try {
    return services_.Sender->TrySendPacket(packet);
  } catch (const std::exception &e) {
    qDebug() << "sending a chat packet failed:" << e.what();
    return false;
  }
}

void TChatingForm::ShowSendFailed() {
  AppendMessageHtml(SendFailedLineHtml());
}

void TChatingForm::AppendMessageHtml(const QString &html) {
  msgContent_->AppendChatHtml(html);
}

void TChatingForm::ArchiveRow(const TChatMessage &row) {
  if (services_.Archive == nullptr) {
    return;
  }
  try {
    services_.Archive->SaveChatMessage(row);
  } catch (const std::exception &e) {
    qDebug() << "archiving a chat message failed:" << e.what();
  }
}

void TChatingForm::PlaySound(const std::string &file) {
  if (services_.PlaySound) {
    services_.PlaySound(file);
  } else {
    PlaySoundFile(file);
  }
}

bool TChatingForm::SoundOn() const {
  return services_.SystemSet == nullptr || services_.SystemSet->Sound.IsOpen;
}

ChatFont TChatingForm::InputFont() const {
  return inputEdit_->CurrentChatFont();
}

std::string TChatingForm::SendTimeNow() const {
  return ChatSendTimeText(services_.WallClock ? services_.WallClock()
                                              : std::chrono::system_clock::now());
}

void TChatingForm::ClearInput() {
  // Our own clearing is no typing.
  clearingInput_ = true;
  inputEdit_->clear();
  clearingInput_ = false;
}

std::optional<TChatVisitor> TChatingForm::Visitor() const {
  const std::optional<std::int32_t> id = OtherMember(members_, OwnId());
  if (!id || !services_.FindVisitor) {
    return std::nullopt;
  }
  return services_.FindVisitor(*id);
}

bool TChatingForm::DrawAttention() {
  if (isActiveWindow()) {
    return false;
  }
  if (SoundOn()) {
    std::string file;
    if (services_.SystemSet != nullptr) {
      file = services_.SystemSet->Sound.MsgSoundFile;
    }
    if (file.empty()) {
      file = (services_.Globals->Folders.Sound / "type.wav").string();
    }
    PlaySound(file);
  }
  if (services_.FlashWindow) {
    services_.FlashWindow(this);
  } else {
    FlashIfInactive(this);
  }
  return true;
}

void TChatingForm::MarkUnreadIfHidden() {
  if (!isVisible()) {
    AddUnreadChatForm(services_, this);
  }
}

// ---- sending to contacts ----

void TChatingForm::bsSkinMenuSpeedButton1Click() {
  if (!services_.Globals->IsOnline) {
    Dialogs().ShowMessage(this, kOfflineSendText);
    return;
  }
  if (isWebChat_) {
    SendWebChatMessage();
    return;
  }
  try {
    const std::string text = inputEdit_->WireText().toStdString();
    if (IsBlankMessage(text)) {
      Dialogs().ShowInformation(this, kEmptyMessageText, kPromptCaption);
      return;
    }
    const TChatMessage message = BuildChatMessage(SendTimeNow(), OwnId(), members_, text,
                                                  InputFont(), false, services_.CipherKey);
    if (!relayMode_) {
      SendOwnChatMessage(message);
    } else {
      ShowOwnChatMessage(message);
      std::vector<std::int32_t> receivers;
      for (const TChatMemberNode &node : memberNodes_) {
        receivers.push_back(node.User.UserId);
      }
      const std::vector<TChatMessage> copies = RelayCopies(message, OwnId(), receivers);
      if (copies.empty()) {
        ShowSendFailed(); // nobody to relay to
      }
      relayQueue_.insert(relayQueue_.end(), copies.begin(), copies.end());
      if (relayTimer_ == 0) {
        RelayStep();
      }
    }
    const std::vector<TPictureSlot> pictures = inputEdit_->PicturesToSend();
    ClearInput();
    if (!pictures.empty() && services_.Media != nullptr) {
      services_.Media->SendPictures(*this, pictures);
    }
    inputEdit_->ClearPictureSlots();
    inputEdit_->setFocus();
  } catch (const std::exception &e) {
    qDebug() << "sending a chat message failed:" << e.what();
  }
}

void TChatingForm::SendOwnChatMessage(const TChatMessage &message) {
  ShowOwnChatMessage(message);
  if (!TrySendPacket(BuildChatMessagePacket(message))) {
    ShowSendFailed();
  }
  for (const TChatMessage &row : ArchiveCopies(message, OwnId())) {
    ArchiveRow(row);
  }
}

void TChatingForm::SendRelayCopy(const TChatMessage &copy) {
  if (!TrySendPacket(BuildChatMessagePacket(copy))) {
    ShowSendFailed();
  }
  ArchiveRow(copy);
}

void TChatingForm::RelayStep() {
  relayTimer_ = 0;
  if (relayQueue_.empty()) {
    return; // the spacing after the last copy is over
  }
  const TChatMessage copy = relayQueue_.front();
  relayQueue_.pop_front();
  SendRelayCopy(copy);
  // The next copy, also one of a later message, waits its 500 ms.
  relayTimer_ = timers_->Start(kRelaySpacingMs, false, [this] { RelayStep(); });
}

void TChatingForm::SendAutoReply() {
  try {
    std::string reply;
    if (services_.SystemSet != nullptr) {
      reply = services_.SystemSet->ReplyText;
    }
    const std::string text = ToWireLineEnds(TrimRight(reply));
    if (IsBlankMessage(text)) {
      return;
    }
    SendOwnChatMessage(BuildChatMessage(SendTimeNow(), OwnId(), members_, text, InputFont(), true,
                                        services_.CipherKey));
  } catch (const std::exception &e) {
    qDebug() << "sending the automatic reply failed:" << e.what();
  }
}

void TChatingForm::SendQuickPhrase(const std::string &phrase) {
  if (isWebChat_) {
    SendWebPhrase(phrase);
    return;
  }
  try {
    const std::string text = ToWireLineEnds(phrase);
    if (IsBlankMessage(text)) {
      Dialogs().ShowInformation(this, kEmptyMessageText, kPromptCaption);
      return;
    }
    SendOwnChatMessage(BuildChatMessage(SendTimeNow(), OwnId(), members_, text, InputFont(), false,
                                        services_.CipherKey));
  } catch (const std::exception &e) {
    qDebug() << "sending a quick phrase failed:" << e.what();
  }
}

// ---- sending to visitors ----

void TChatingForm::SendWebRecord(const TWebChatMessage &message) {
  ShowWebChatMessage(message);
  if (!TrySendPacket(BuildWebChatMessagePacket(message))) {
    ShowSendFailed();
  }
}

void TChatingForm::SendWebChatMessage() {
  try {
    const std::optional<std::int32_t> visitorId = OtherMember(members_, OwnId());
    if (!visitorId || !Visitor()) {
      Dialogs().ShowMessage(this, kVisitorGoneText);
      return;
    }
    if (inputEdit_->IsTooLargeForVisitor()) {
      Dialogs().ShowInformation(this, kTooManyIconsText, kPromptCaption);
      return;
    }
    const std::string text = inputEdit_->WireText().toStdString();
    if (IsBlankMessage(text)) {
      Dialogs().ShowInformation(this, kEmptyMessageText, kPromptCaption);
      return;
    }
    SendWebRecord(BuildWebChatMessage(OwnId(), *visitorId, 0, text, InputFont()));
    ClearInput();
    inputEdit_->setFocus();
  } catch (const std::exception &e) {
    qDebug() << "sending a visitor message failed:" << e.what();
  }
}

void TChatingForm::SendTransferNote(std::int32_t targetId, const std::string &targetName) {
  const std::optional<TChatVisitor> visitor = Visitor();
  if (!visitor || visitor->Record.VisitorId == -1) {
    Dialogs().ShowMessage(this, kVisitorOfflineText);
    return;
  }
  try {
    SendWebRecord(BuildWebChatMessage(OwnId(), *OtherMember(members_, OwnId()), targetId,
                                      ToWireLineEnds(kTransferNotePrefix + targetName),
                                      InputFont()));
  } catch (const std::exception &e) {
    qDebug() << "sending the hand-over note failed:" << e.what();
  }
}

void TChatingForm::SendWebPhrase(const std::string &text) {
  const std::optional<TChatVisitor> visitor = Visitor();
  if (!visitor || visitor->Record.VisitorId == -1) {
    Dialogs().ShowMessage(this, kVisitorOfflineText);
    return;
  }
  try {
    SendWebRecord(BuildWebChatMessage(OwnId(), *OtherMember(members_, OwnId()), 0,
                                      ToWireLineEnds(text), InputFont()));
  } catch (const std::exception &e) {
    qDebug() << "sending a phrase to a visitor failed:" << e.what();
  }
}

void TChatingForm::SendWebAutoAnswer(const std::string &text) {
  const std::optional<TChatVisitor> visitor = Visitor();
  if (!visitor || visitor->State == 0) {
    return;
  }
  try {
    const std::string plain = ToWireLineEnds(text);
    if (IsBlankMessage(plain)) {
      return;
    }
    SendWebRecord(
        BuildWebChatMessage(OwnId(), *OtherMember(members_, OwnId()), 0, plain, InputFont()));
  } catch (const std::exception &e) {
    qDebug() << "sending an automatic answer failed:" << e.what();
  }
}

// ---- showing ----

void TChatingForm::ShowChatMessage(const TChatMessage &message) {
  try {
    const std::optional<TUserItem> sender = FindContact(services_.User->UserList, message.SenderId);
    QString name = sender ? Q(sender->NickName) : QString::fromUtf8(kGuestSenderName);
    if (message.SenderId == OwnId() && message.ReceiverId != 0) {
      if (auto receiver = FindContact(services_.User->UserList, message.ReceiverId)) {
        name = UndeliveredHeadName(Q(receiver->NickName));
      }
    }
    const std::string text = GbkToUtf8(DecipherChatText(message, services_.CipherKey));
    AppendMessageHtml(
        ChatMessageHtml(ChatMessageHeadText(name, Q(message.SendTime)), Q(text), FontOf(message)));
    const bool popUp = services_.SystemSet != nullptr && services_.SystemSet->IsZiDongMessage;
    if (DrawAttention() && sender && !popUp && services_.Notices != nullptr) {
      services_.Notices->ShowNotice(sender->NickName + ":", StripPictureMarkers(text), this, 0);
    }
    MarkUnreadIfHidden();
    const bool replyOn = services_.SystemSet == nullptr || services_.SystemSet->IsReplySelf;
    if (ShouldAutoReply(message, OwnId(), services_.User->StateText, replyOn)) {
      SendAutoReply();
    }
  } catch (const std::exception &e) {
    qDebug() << "showing a chat message failed:" << e.what();
  }
}

void TChatingForm::ShowOwnChatMessage(const TChatMessage &message) {
  try {
    const std::string text = GbkToUtf8(DecipherChatText(message, services_.CipherKey));
    AppendMessageHtml(
        ChatMessageHtml(ChatMessageHeadText(Q(services_.User->Nickname), Q(message.SendTime)),
                        Q(text), FontOf(message)));
    DrawAttention();
    MarkUnreadIfHidden();
  } catch (const std::exception &e) {
    qDebug() << "showing an own chat message failed:" << e.what();
  }
}

void TChatingForm::ShowWebChatMessage(const TWebChatMessage &message) {
  try {
    auto visitorName = [this](std::int32_t id) -> std::optional<std::string> {
      if (!services_.FindVisitor) {
        return std::nullopt;
      }
      if (auto visitor = services_.FindVisitor(id)) {
        return visitor->DisplayName;
      }
      return std::nullopt;
    };
    QString name = message.SenderId == OwnId()
                       ? Q(services_.User->Nickname)
                       : Q(visitorName(message.SenderId).value_or(std::string()));
    if (message.Undelivered) {
      if (auto receiver = visitorName(message.ReceiverId)) {
        name = UndeliveredHeadName(Q(*receiver));
      }
    }
    if (message.ReceiverId == 0) {
      name = QString::fromUtf8(kSystemSenderName);
    }
    AppendMessageHtml(
        ChatMessageHtml(WebChatMessageHeadText(name), Q(message.Text), FontOf(message)));
    DrawAttention();
    MarkUnreadIfHidden();
    if (message.ReceiverId == OwnId() && services_.LocalDb != nullptr) {
      if (auto answer = LookupAutoAnswer(*services_.LocalDb, OwnId(), message.Text)) {
        SendWebAutoAnswer(*answer);
      }
    }
  } catch (const std::exception &e) {
    qDebug() << "showing a visitor message failed:" << e.what();
  }
}

// ---- typing notices ----

void TChatingForm::MsgInputChange() {
  if (clearingInput_ || !TypingNoticeDue(TickOf(NowMs()), lastTypingTick_)) {
    return;
  }
  // Posted, as the key press that changed the text is still being handled.
  QMetaObject::invokeMethod(
      this, [this] { SendTypingNotice(); }, Qt::QueuedConnection);
}

void TChatingForm::SendTypingNotice() {
  const std::uint32_t now = TickOf(NowMs());
  if (!TypingNoticeDue(now, lastTypingTick_) || members_.Count != 2) {
    return;
  }
  const std::optional<std::int32_t> peer =
      NoticePeer(members_, OwnId(), services_.User->UserList, TNoticeKind::Typing);
  if (!peer) {
    return;
  }
  TrySendPacket(
      BuildChatNoticePacket(BuildChatNotice(*peer, OwnId(), kChatNoticeTyping, members_)));
  lastTypingTick_ = now;
}

// ---- nudge ----

void TChatingForm::ToolButton2Click() {
  if (isWebChat_) {
    Dialogs().ShowMessage(this, kVisitorNudgeText);
    return;
  }
  if (!services_.Globals->IsOnline) {
    Dialogs().ShowMessage(this, kOfflineNudgeText);
    return;
  }
  const std::uint32_t now = TickOf(NowMs());
  if (!NudgeAllowed(now, lastNudgeTick_)) {
    Dialogs().ShowMessage(this, kNudgeTooSoonText);
    return;
  }
  lastNudgeTick_ = now;
  const std::optional<std::int32_t> peer =
      NoticePeer(members_, OwnId(), services_.User->UserList, TNoticeKind::Nudge);
  if (!peer) {
    return;
  }
  TrySendPacket(BuildChatNoticePacket(BuildChatNotice(*peer, OwnId(), kChatNoticeNudge, members_)));
  lastTypingTick_ = now;
  Shake();
}

void TChatingForm::Shake() {
  if (SoundOn()) {
    PlaySound((services_.Globals->Folders.Sound / "nudge.wav").string());
  }
  BringWindowToFront(this);
  // The list only: the tray icon is left as it is.
  services_.Globals->UnreadChatForms.Remove(this);
  if (shakeTimer_ != 0) {
    return; // already shaking
  }
  shakeOrigin_ = pos();
  shakeStep_ = 0;
  ShakeStep();
}

void TChatingForm::ShakeStep() {
  shakeTimer_ = 0;
  // Even steps move the window away, odd steps back: 11 moves each way.
  const bool away = shakeStep_ % 2 == 0;
  move(away ? shakeOrigin_ + QPoint(kShakeOffset, kShakeOffset) : shakeOrigin_);
  ++shakeStep_;
  if (shakeStep_ < 2 * kShakeMoves) {
    shakeTimer_ = timers_->Start(kShakeStepMs, false, [this] { ShakeStep(); });
  }
}

// ---- relay ----

void TChatingForm::ToolButton5Click() {
  if (!relayDebounce_.Accept(NowMs())) {
    return;
  }
  if (!relayMode_) {
    const QScreen *shown = screen();
    const TPickerAnchor anchor{btnAdd_->mapToGlobal(QPoint(0, 0)), btnAdd_->width(),
                               shown != nullptr ? shown->geometry().width() : 1024};
    const auto picked = Dialogs().PickContacts(this, anchor, false, OfferedContacts());
    if (picked) {
      const int treeHeight = services_.ContactNodeHeight
                                 ? services_.ContactNodeHeight()
                                 : ReadIconSize(services_.Globals->Folders.Program);
      const int height = treeHeight == 20 ? 20 : 28;
      memberList_->clear();
      memberNodes_.clear();
      roomListPanel_->show();
      roomListPanel_->raise();
      for (auto it = picked->rbegin(); it != picked->rend(); ++it) {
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
        memberNodes_.push_back(std::move(node));
      }
    }
  }
  relayMode_ = !relayMode_;
  RefreshInfo();
}

// ---- quick phrases ----

void TChatingForm::ToolButton6Click() {
  if (!services_.Globals->IsOnline) {
    Dialogs().ShowMessage(this, kOfflineSendText);
    return;
  }
  shouCutMenu_->clear();
  QAction *settings = shouCutMenu_->addAction(QString::fromUtf8(kQuickPhraseSettingsText));
  connect(settings, &QAction::triggered, this, [this] {
    if (services_.OpenQuickPhraseSettings) {
      services_.OpenQuickPhraseSettings();
    }
  });
  shouCutMenu_->insertSeparator(settings);
  if (services_.LocalDb != nullptr) {
    TLeaveWord store(*services_.LocalDb, services_.Globals->Folders.Program, OwnId());
    for (const TPhrase &phrase : store.LoadForUser(OwnId(), kQuickReply)) {
      auto *item = new QAction(MenuCaption(phrase.Text), shouCutMenu_);
      const std::string text = phrase.Text;
      connect(item, &QAction::triggered, this, [this, text] { SendQuickPhrase(text); });
      // Each phrase goes on top: the list reads from the last to the first.
      shouCutMenu_->insertAction(shouCutMenu_->actions().value(0), item);
    }
  }
  QPoint at = mapToGlobal(QPoint(0, 0));
  if (QWidget *button = toolBar2_->widgetForAction(actions_.value("ToolButton6"))) {
    at = QPoint(button->mapToGlobal(QPoint(0, 0)).x(),
                toolBar2_->mapToGlobal(QPoint(0, 0)).y() + 30);
  }
  shouCutMenu_->popup(at);
}

} // namespace zarvelin
