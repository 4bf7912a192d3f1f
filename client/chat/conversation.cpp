/*
 * Runs one conversation: it turns input into packets, shows and archives messages, and guards
 * notices and media starts. A contact message is shown first, then sent, then archived, while a
 * received one is archived before it is shown. Relayed copies wait in a queue drained by a timer
 * whose zero id means idle. Visitor messages take their own path, which shows and sends but writes
 * no archive row. Showing can itself send, because an automatic reply or answer starts there.
 * Failures in sending, archiving and showing are logged here, so one bad message does not stop the
 * caller.
 */
#include "client/chat/conversation.h"
#include "shared/base/qt_text.h"

#include "client/chat/archive_store.h"
#include "client/chat/chat_message_logic.h"
#include "client/session/session_model.h"
#include "client/session/system_queries.h"
#include "client/session/system_set.h"
#include "shared/base/gbk.h"
#include "shared/base/line_ends.h"

#include <QDebug>

#include <exception>

namespace zarvelin {

namespace {

// Shared by both record types, so contact and visitor messages get their fonts by the same rules.
// The signed colour keeps its bits: -1 becomes 0xFFFFFFFF.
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

} // namespace

TConversation::TConversation(TChatFormServices &services, TConversationView &view,
                             TimerService &timers)
    : services_(services), view_(view), timers_(timers) {}

TConversation::~TConversation() {
  // Flushing also stops the timer, whose callback holds this object. A failed send still writes to
  // the view, so the view and the services must be alive here.
  FlushRelayQueue();
}

std::int32_t TConversation::OwnId() const {
  return services_.User->UserID;
}

std::int64_t TConversation::NowMs() const {
  return (services_.TickClock != nullptr ? *services_.TickClock : SystemClock()).NowMs();
}

// ---- helpers ----

bool TConversation::TrySend(const std::vector<std::uint8_t> &packet) {
  // No sender counts as a failed send, so callers show the failure line just as they do after an
  // exception.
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

// Invite and Leave use this after the member set has changed; a failed send does not undo that
// change.
void TConversation::Send(const std::vector<std::uint8_t> &packet) {
  if (services_.Sender == nullptr) {
    return;
  }
  try {
    services_.Sender->SendPacket(packet);
  } catch (const std::exception &e) {
    qDebug() << "sending a chat packet failed:" << e.what();
  }
}

void TConversation::ShowSendFailed() {
  view_.AppendMessageHtml(SendFailedLineHtml());
}

void TConversation::ArchiveRow(const TChatMessage &row) {
  if (services_.Archive == nullptr) {
    return;
  }
  // A failed write is logged and dropped, since Deliver still has to show the message afterwards.
  try {
    services_.Archive->SaveChatMessage(row);
  } catch (const std::exception &e) {
    qDebug() << "archiving a chat message failed:" << e.what();
  }
}

std::string TConversation::SendTimeNow() const {
  // The visible send time comes from the wall clock; the debounces and notice guards use NowMs
  // instead.
  return ChatSendTimeText(services_.WallClock ? services_.WallClock()
                                              : std::chrono::system_clock::now());
}

void TConversation::PlaySound(const std::string &file) {
  if (services_.PlaySound) {
    services_.PlaySound(file);
  } else {
    PlaySoundFile(file);
  }
}

bool TConversation::SoundOn() const {
  // Without settings the sound is on.
  return services_.SystemSet == nullptr || services_.SystemSet->Sound.IsOpen;
}

bool TConversation::DrawAttention() {
  // The result tells ShowReceived whether a notice is worth opening; with sound off the window
  // still flashes and the result is still true.
  if (view_.IsActiveWindow()) {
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
  view_.FlashWindow();
  return true;
}

void TConversation::MarkUnreadIfHidden() {
  if (!view_.IsShownWindow()) {
    view_.MarkUnread();
  }
}

std::optional<TChatVisitor> TConversation::Visitor() const {
  // A result here implies that OtherMember found an id, which is why the visitor senders
  // dereference OtherMember without a check of their own.
  const std::optional<std::int32_t> id = OtherMember(members_, OwnId());
  if (!id || !services_.FindVisitor) {
    return std::nullopt;
  }
  return services_.FindVisitor(*id);
}

// ---- receiving ----

void TConversation::Deliver(const TChatMessage &message) {
  // Archived before it is shown: the automatic reply that showing may send
  // gets its row after the message it answers.
  // The user's own message comes back only when the server could not
  // deliver it to a member: its row was written when it was sent.
  if (message.SenderId == OwnId()) {
    ShowReceived(message);
    return;
  }
  // A sender's client leaves the receiver field 0 on the one packet of a
  // conversation; the row is ours, so it names us, or the message manager
  // (which looks up sender and receiver) would never find it. A relayed
  // copy names us already.
  TChatMessage row = message;
  if (row.ReceiverId == 0) {
    row.ReceiverId = OwnId();
  }
  ArchiveRow(row);
  // The message goes on unchanged, not the filled-in row, so ShouldAutoReply sees the receiver
  // field as it arrived.
  ShowReceived(message);
}

void TConversation::ShowReceived(const TChatMessage &message) {
  try {
    const std::optional<TUserItem> sender = FindContact(services_.User->UserList, message.SenderId);
    // A sender missing from the contact list gets the guest name, and no notice is opened for it
    // below.
    QString name = sender ? Q(sender->NickName) : QString::fromUtf8(kGuestSenderName);
    // The user's own message has come back, so the head names the contact it did not reach. If
    // that contact is unknown, the name found above stays.
    if (message.SenderId == OwnId() && message.ReceiverId != 0) {
      if (auto receiver = FindContact(services_.User->UserList, message.ReceiverId)) {
        name = UndeliveredHeadName(Q(receiver->NickName));
      }
    }
    // Deciphering comes first because its result is still GBK bytes; converting earlier would
    // change the bytes the cipher works on.
    const std::string text = GbkToUtf8(DecipherChatText(message, services_.CipherKey));
    view_.AppendMessageHtml(
        ChatMessageHtml(ChatMessageHeadText(name, Q(message.SendTime)), Q(text), FontOf(message)));
    const bool popUp = services_.SystemSet != nullptr && services_.SystemSet->IsZiDongMessage;
    // DrawAttention stands first in the condition so that sound and flash happen even when the
    // notice is then left out.
    if (DrawAttention() && sender && !popUp) {
      view_.OpenNotice(sender->NickName + ":", StripPictureMarkers(text));
    }
    MarkUnreadIfHidden();
    const bool replyOn = services_.SystemSet == nullptr || services_.SystemSet->IsReplySelf;
    // This comes last so that the reply's own line appears below the message it answers.
    if (ShouldAutoReply(message, OwnId(), services_.User->StateText, replyOn)) {
      SendAutoReply();
    }
  } catch (const std::exception &e) {
    qDebug() << "showing a chat message failed:" << e.what();
  }
}

void TConversation::ShowOwn(const TChatMessage &message) {
  try {
    // The message is already enciphered when it gets here, so the view shows what the packet
    // really carries.
    const std::string text = GbkToUtf8(DecipherChatText(message, services_.CipherKey));
    view_.AppendMessageHtml(
        ChatMessageHtml(ChatMessageHeadText(Q(services_.User->Nickname), Q(message.SendTime)),
                        Q(text), FontOf(message)));
    // Does nothing while the user types in the active window, but an automatic reply can go out
    // from a window in the background.
    DrawAttention();
    MarkUnreadIfHidden();
  } catch (const std::exception &e) {
    qDebug() << "showing an own chat message failed:" << e.what();
  }
}

void TConversation::ShowWebMessage(const TWebChatMessage &message) {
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
    // The name is settled in steps and a later step wins: the sender, then the receiver of an
    // undelivered message, then the system name when the receiver field is 0.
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
    view_.AppendMessageHtml(
        ChatMessageHtml(WebChatMessageHeadText(name), Q(message.Text), FontOf(message)));
    DrawAttention();
    MarkUnreadIfHidden();
    // Only a message addressed to the user is answered. The answer is shown through this same
    // method with the visitor as receiver, so it does not trigger another answer.
    if (message.ReceiverId == OwnId() && services_.Worker != nullptr) {
      // Looked up on the worker; a window closed meanwhile answers nothing.
      const std::int32_t own = OwnId();
      // The query takes copies of the id and text because it runs off the UI thread and must not
      // touch this object.
      services_.Worker->Ask<std::optional<std::string>>(
          [own, text = message.Text](Database &db) { return LookupAutoAnswer(db, own, text); },
          dbAnswers_.token(),
          [this](std::optional<std::string> answer) {
            if (answer) {
              SendWebAutoAnswer(*answer);
            }
          });
    } else if (message.ReceiverId == OwnId() && services_.LocalDb != nullptr) {
      // Without a worker the lookup blocks here, and the answer is shown before this call returns.
      if (auto answer = LookupAutoAnswer(*services_.LocalDb, OwnId(), message.Text)) {
        SendWebAutoAnswer(*answer);
      }
    }
  } catch (const std::exception &e) {
    qDebug() << "showing a visitor message failed:" << e.what();
  }
}

void TConversation::ReceiveNudge() {
  // Unlike DrawAttention, this plays even when the window is active. SendNudge calls it too, so
  // the sender's window reacts the same way.
  if (SoundOn()) {
    PlaySound((services_.Globals->Folders.Sound / "nudge.wav").string());
  }
  view_.ShakeWindow();
}

// ---- sending to contacts ----

bool TConversation::SendInput(const TOutgoingInput &input) {
  // Checks run before anything is shown or sent, so a refusal leaves both the view and the input
  // as they were.
  if (!services_.Globals->IsOnline) {
    view_.Tell(kOfflineSendText);
    return false;
  }
  if (isWebChat_) {
    const std::optional<std::int32_t> visitorId = OtherMember(members_, OwnId());
    if (!visitorId || !Visitor()) {
      view_.Tell(kVisitorGoneText);
      return false;
    }
    if (input.TooLargeForVisitor) {
      view_.Inform(kTooManyIconsText, kPromptCaption);
      return false;
    }
    if (IsBlankMessage(input.WireText)) {
      view_.Inform(kEmptyMessageText, kPromptCaption);
      return false;
    }
    SendWebRecord(BuildWebChatMessage(OwnId(), *visitorId, 0, input.WireText, view_.InputFont()));
    return true;
  }
  if (IsBlankMessage(input.WireText)) {
    view_.Inform(kEmptyMessageText, kPromptCaption);
    return false;
  }
  // The false marks a typed message; SendAutoReply passes true in the same place.
  const TChatMessage message = BuildChatMessage(SendTimeNow(), OwnId(), members_, input.WireText,
                                                view_.InputFont(), false, services_.CipherKey);
  if (!relayMode_) {
    SendOwn(message);
    return true;
  }
  // Shown once however many copies follow; each copy gets its archive row when it is sent.
  ShowOwn(message);
  const std::vector<TChatMessage> copies = RelayCopies(message, OwnId(), view_.RelayReceivers());
  if (copies.empty()) {
    ShowSendFailed(); // nobody to relay to
  }
  relayQueue_.insert(relayQueue_.end(), copies.begin(), copies.end());
  // A running timer will reach the new copies by itself. Starting a step now would cut short the
  // gap after the last copy.
  if (relayTimer_ == 0) {
    RelayStep();
  }
  return true;
}

void TConversation::SendOwn(const TChatMessage &message) {
  ShowOwn(message);
  if (!TrySend(BuildChatMessagePacket(message))) {
    ShowSendFailed();
  }
  // Rows are written even when the send failed. Deliver relies on this when it skips the archive
  // for a message that comes back.
  for (const TChatMessage &row : ArchiveCopies(message, OwnId())) {
    ArchiveRow(row);
  }
}

void TConversation::SendRelayCopy(const TChatMessage &copy) {
  if (!TrySend(BuildChatMessagePacket(copy))) {
    ShowSendFailed();
  }
  ArchiveRow(copy);
}

void TConversation::RelayStep() {
  // Cleared before the empty check, so an empty queue leaves the relay idle. With two copies, the
  // first goes at 0 ms and the second at 500, and the step at 1000 finds nothing. A message sent
  // at 700 waits for that step.
  relayTimer_ = 0;
  if (relayQueue_.empty()) {
    return; // the spacing after the last copy is over
  }
  // Taken by value, because pop_front destroys the element.
  const TChatMessage copy = relayQueue_.front();
  relayQueue_.pop_front();
  SendRelayCopy(copy);
  // The next copy, also one of a later message, waits its 500 ms.
  relayTimer_ = timers_.Start(kRelaySpacingMs, false, [this] { RelayStep(); });
}

void TConversation::FlushRelayQueue() {
  timers_.Stop(relayTimer_);
  relayTimer_ = 0;
  // The rest goes out in queue order without spacing.
  while (!relayQueue_.empty()) {
    const TChatMessage copy = relayQueue_.front();
    relayQueue_.pop_front();
    SendRelayCopy(copy);
  }
}

void TConversation::SendAutoReply() {
  try {
    std::string reply;
    if (services_.SystemSet != nullptr) {
      reply = services_.SystemSet->ReplyText;
    }
    const std::string text = ToCrLfLineEnds(TrimRight(reply));
    // An empty reply text means no reply, and no message box, since the user did not ask to send
    // anything.
    if (IsBlankMessage(text)) {
      return;
    }
    SendOwn(BuildChatMessage(SendTimeNow(), OwnId(), members_, text, view_.InputFont(), true,
                             services_.CipherKey));
  } catch (const std::exception &e) {
    qDebug() << "sending the automatic reply failed:" << e.what();
  }
}

void TConversation::SendQuickPhrase(const std::string &phrase) {
  if (isWebChat_) {
    SendWebPhrase(phrase);
    return;
  }
  try {
    const std::string text = ToCrLfLineEnds(phrase);
    if (IsBlankMessage(text)) {
      view_.Inform(kEmptyMessageText, kPromptCaption);
      return;
    }
    SendOwn(BuildChatMessage(SendTimeNow(), OwnId(), members_, text, view_.InputFont(), false,
                             services_.CipherKey));
  } catch (const std::exception &e) {
    qDebug() << "sending a quick phrase failed:" << e.what();
  }
}

// ---- sending to visitors ----

void TConversation::SendWebRecord(const TWebChatMessage &message) {
  // Shown before sending so that a failure line lands below the message.
  ShowWebMessage(message);
  if (!TrySend(BuildWebChatMessagePacket(message))) {
    ShowSendFailed();
  }
}

void TConversation::SendTransferNote(std::int32_t targetId, const std::string &targetName) {
  const std::optional<TChatVisitor> visitor = Visitor();
  if (!visitor || visitor->Record.VisitorId == -1) {
    view_.Tell(kVisitorOfflineText);
    return;
  }
  try {
    // The target id fills the argument that the other visitor senders leave at 0.
    SendWebRecord(BuildWebChatMessage(OwnId(), *OtherMember(members_, OwnId()), targetId,
                                      ToCrLfLineEnds(kTransferNotePrefix + targetName),
                                      view_.InputFont()));
  } catch (const std::exception &e) {
    qDebug() << "sending the hand-over note failed:" << e.what();
  }
}

void TConversation::SendWebPhrase(const std::string &text) {
  const std::optional<TChatVisitor> visitor = Visitor();
  if (!visitor || visitor->Record.VisitorId == -1) {
    view_.Tell(kVisitorOfflineText);
    return;
  }
  try {
    SendWebRecord(BuildWebChatMessage(OwnId(), *OtherMember(members_, OwnId()), 0,
                                      ToCrLfLineEnds(text), view_.InputFont()));
  } catch (const std::exception &e) {
    qDebug() << "sending a phrase to a visitor failed:" << e.what();
  }
}

void TConversation::SendWebAutoAnswer(const std::string &text) {
  const std::optional<TChatVisitor> visitor = Visitor();
  // This tests State rather than the visitor id and stays silent, as nobody pressed a button.
  if (!visitor || visitor->State == 0) {
    return;
  }
  try {
    const std::string plain = ToCrLfLineEnds(text);
    if (IsBlankMessage(plain)) {
      return;
    }
    SendWebRecord(
        BuildWebChatMessage(OwnId(), *OtherMember(members_, OwnId()), 0, plain, view_.InputFont()));
  } catch (const std::exception &e) {
    qDebug() << "sending an automatic answer failed:" << e.what();
  }
}

// ---- typing notices and nudges ----

void TConversation::InputChanged() {
  // Checked before posting, so fast typing does not queue a step for each key.
  if (!TypingNoticeDue(TickOf(NowMs()), lastTypingTick_)) {
    return;
  }
  view_.Post([this] { SendTypingNotice(); });
}

void TConversation::SendTypingNotice() {
  const std::uint32_t now = TickOf(NowMs());
  // Checked again because several changes can be posted before the first step runs; the first one
  // to send sets the tick and the others stop here.
  if (!TypingNoticeDue(now, lastTypingTick_) || members_.Count != 2) {
    return;
  }
  const std::optional<std::int32_t> peer =
      NoticePeer(members_, OwnId(), services_.User->UserList, TNoticeKind::Typing);
  if (!peer) {
    return;
  }
  TrySend(BuildChatNoticePacket(BuildChatNotice(*peer, OwnId(), kChatNoticeTyping, members_)));
  // Set whether or not the packet went out, so a failing link is not tried again at each key.
  lastTypingTick_ = now;
}

void TConversation::SendNudge() {
  if (isWebChat_) {
    view_.Tell(kVisitorNudgeText);
    return;
  }
  if (!services_.Globals->IsOnline) {
    view_.Tell(kOfflineNudgeText);
    return;
  }
  const std::uint32_t now = TickOf(NowMs());
  if (!NudgeAllowed(now, lastNudgeTick_)) {
    view_.Tell(kNudgeTooSoonText);
    return;
  }
  // Set before the peer is looked up, so an attempt that reaches nobody counts too: a second press
  // 10 s later is told it is too soon.
  lastNudgeTick_ = now;
  const std::optional<std::int32_t> peer =
      NoticePeer(members_, OwnId(), services_.User->UserList, TNoticeKind::Nudge);
  if (!peer) {
    return;
  }
  TrySend(BuildChatNoticePacket(BuildChatNotice(*peer, OwnId(), kChatNoticeNudge, members_)));
  // A nudge also holds back the next typing notice, as if one had just been sent.
  lastTypingTick_ = now;
  ReceiveNudge();
}

// ---- membership ----

std::optional<std::string> TConversation::InvitationRefusal(const TChatTaskCounts &tasks) const {
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  return zarvelin::InvitationRefusal(services_.Globals->IsOnline, tasks);
}

bool TConversation::Invite(const std::vector<std::int32_t> &picked) {
  // The old set is kept both to see whether the set grew and because the packet carries both sets.
  const TChatMembers old = members_;
  members_ = InviteMembers(old, picked);
  if (members_.Count <= old.Count) {
    return false;
  }
  Send(BuildGroupChatChangePacket(OwnId(), old, members_));
  return true;
}

void TConversation::Leave() {
  // An empty result leaves the member set untouched and sends nothing.
  if (const auto left = LeaveMembers(members_, OwnId())) {
    const TChatMembers before = members_;
    members_ = *left;
    Send(BuildGroupChatChangePacket(OwnId(), before, *left));
  }
}

// ---- media ----

TChatPeer TConversation::MediaPeer() const {
  TChatPeer peer;
  if (isWebChat_) {
    if (auto id = OtherMember(members_, OwnId())) {
      peer.UserId = *id;
      peer.Visitor = true;
      // A visitor who can no longer be looked up still yields a peer with its id, just without a
      // name.
      if (auto visitor = Visitor()) {
        peer.Name = visitor->DisplayName;
      }
    }
    return peer;
  }
  // Takes the first other member who is in the contact list and passes over those who are not.
  for (std::int32_t id : members_.Ids()) {
    if (id == OwnId()) {
      continue;
    }
    if (auto contact = FindContact(services_.User->UserList, id)) {
      peer.UserId = id;
      peer.Name = contact->NickName;
      break;
    }
  }
  return peer;
}

bool TConversation::LargeChunksFor(const TChatPeer &peer) const {
  // Stays empty for a peer outside the contact list, and UseLargeChunks then decides from that.
  std::string peerOs;
  if (auto contact = FindContact(services_.User->UserList, peer.UserId)) {
    peerOs = contact->WindowsVersion;
  }
  return UseLargeChunks(services_.Globals->WindowsVersionText, peerOs);
}

std::optional<TMediaStart> TConversation::CheckMediaStart(TChatMediaKind kind) {
  TClickDebounce *debounce = nullptr;
  switch (kind) {
  case TChatMediaKind::Video:
    debounce = &videoDebounce_;
    break;
  case TChatMediaKind::Voice:
    debounce = &voiceDebounce_;
    break;
  case TChatMediaKind::RemoteDesktop:
    debounce = &remoteDebounce_;
    break;
  case TChatMediaKind::File:
    debounce = &fileDebounce_;
    break;
  case TChatMediaKind::ScreenCapture:
    break;
  }
  // Each kind has its own debounce, so a click on video does not block one on files. A click too
  // soon is dropped without a message.
  if (debounce != nullptr && !debounce->Accept(NowMs())) {
    return std::nullopt;
  }
  TMediaCheckInput in;
  in.Online = services_.Globals->IsOnline;
  in.Visitor = isWebChat_;
  in.MemberCount = members_.Count;
  in.PeerOnline = IsPeerOnline(members_, OwnId(), services_.User->UserList);
  const TMediaCheck check = zarvelin::CheckMediaStart(kind, in);
  if (check.Refusal) {
    if (check.Boxed) {
      view_.Inform(*check.Refusal, kPromptCaption);
    } else {
      view_.Tell(*check.Refusal);
    }
    return std::nullopt;
  }
  // A warning informs the user but does not stop the session, unlike a refusal.
  if (check.Warning) {
    view_.Inform(*check.Warning, kPromptCaption);
  }
  TMediaStart start;
  // Returns before the peer test below, which would refuse a capture for its empty peer.
  if (kind == TChatMediaKind::ScreenCapture) {
    return start;
  }
  start.Peer = MediaPeer();
  // An id of 0 means MediaPeer found nobody to connect to.
  if (start.Peer.UserId == 0) {
    return std::nullopt;
  }
  switch (kind) {
  case TChatMediaKind::Video:
    // Visitors get a fixed choice, small chunks for video and large ones for files; for contacts
    // the two Windows versions decide.
    start.LargeChunks = start.Peer.Visitor ? false : LargeChunksFor(start.Peer);
    break;
  case TChatMediaKind::File:
    start.LargeChunks = start.Peer.Visitor ? true : LargeChunksFor(start.Peer);
    break;
  case TChatMediaKind::RemoteDesktop:
    start.LargeChunks = LargeChunksFor(start.Peer);
    break;
  default:
    break;
  }
  return start;
}

} // namespace zarvelin
