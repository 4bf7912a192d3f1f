/*
 * Routes incoming chat messages, notices and membership changes from the dispatch table to the
 * chat windows. A message whose members are all known goes to its window, which is created if
 * needed; one that names a stranger is parked while the server is asked about him. ContactAdded
 * closes that circle: it delivers the parked messages again, refreshes the windows and opens a
 * chat that was waiting for the contact. Parked messages live in the shared PendingMessages
 * registry, while the times of the questions asked are kept in the router.
 */
#include "client/chat/chat_router.h"
#include "shared/base/qt_text.h"

#include "client/chat/chat_form.h"
#include "client/chat/chat_form_registry.h"
#include "client/chat/chat_input_edit.h"
#include "client/link/socket_listen.h"
#include "client/session/session_model.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <QDebug>
#include <QPointer>
#include <QTextCursor>

#include <memory>

namespace zarvelin {

namespace {

bool BlocksMessages(const TUserItem &contact) {
  return contact.Blocked == 1 || contact.Blocked == 3;
}

} // namespace

// UserId is the one who asks and OtherUserId the one asked about; swapping them would ask about
// the user himself.
std::vector<std::uint8_t> BuildAskAboutUserPacket(std::int32_t ownId, std::int32_t userId,
                                                  const std::string &nickName,
                                                  std::int32_t groupId) {
  TFriendOperation op;
  op.Kind = Wire(TFriendOpKind::AskAboutUser);
  op.UserId = ownId;
  op.OtherUserId = userId;
  op.Name = nickName;
  op.GroupId = groupId;
  return BuildClientPacket(cmdFriendOperation, op);
}

TChatRouter::TChatRouter(TChatFormServices &services, TChatRouterHooks hooks)
    : services_(services), hooks_(std::move(hooks)), alive_(std::make_shared<TChatRouter *>(this)) {
}

// The alive token goes first, so handlers still registered in the dispatch table find nothing to
// call. The registry is shared, so only the parked chat messages are taken out and freed; entries
// of other types stay.
TChatRouter::~TChatRouter() {
  alive_.reset();
  if (services_.Globals == nullptr) {
    return;
  }
  auto &pending = services_.Globals->PendingMessages;
  for (TOwnedEntry *entry : pending.Snapshot()) {
    auto *parked = dynamic_cast<TParkedChatMessage *>(entry);
    if (parked != nullptr && pending.Remove(parked)) {
      std::unique_ptr<TParkedChatMessage> owned(parked);
    }
  }
}

// The handlers hold a weak reference, so the table may outlive the router. Locking it keeps the
// small pointer cell alive, not the router itself, so handlers and destructor have to run on the
// same thread.
void TChatRouter::Attach(TDispatchTable &table) {
  std::weak_ptr<TChatRouter *> alive = alive_;
  table.Register(cmdChatNotice, [alive](std::span<const std::uint8_t> body) {
    if (auto router = alive.lock()) {
      (*router)->OnChatNotice(body);
    }
  });
  table.Register(cmdChatMessage, [alive](std::span<const std::uint8_t> body) {
    if (auto router = alive.lock()) {
      (*router)->OnChatMessage(body);
    }
  });
  table.Register(cmdGroupChat, [alive](std::span<const std::uint8_t> body) {
    if (auto router = alive.lock()) {
      (*router)->OnGroupChatChange(body);
    }
  });
}

void TChatRouter::OnChatNotice(std::span<const std::uint8_t> body) {
  const auto decoded = DecodeChatNotice(body);
  if (!decoded.ok()) {
    qDebug() << "chat notice dropped:" << ConversationErrorText(decoded.Error).data();
    return;
  }
  HandleChatNotice(decoded.Record);
}

void TChatRouter::OnChatMessage(std::span<const std::uint8_t> body) {
  const auto decoded = DecodeChatMessageBody(body);
  if (!decoded.ok()) {
    qDebug() << "chat message dropped:" << ConversationErrorText(decoded.Error).data();
    return;
  }
  DeliverChatMessage(decoded.Record);
}

void TChatRouter::OnGroupChatChange(std::span<const std::uint8_t> body) {
  const auto decoded = DecodeGroupChatChange(body);
  if (!decoded.ok()) {
    qDebug() << "membership change dropped:" << ConversationErrorText(decoded.Error).data();
    return;
  }
  HandleGroupChatChange(decoded.Record);
}

std::int64_t TChatRouter::NowMs() const {
  return (services_.TickClock != nullptr ? *services_.TickClock : SystemClock()).NowMs();
}

std::int32_t TChatRouter::OwnId() const {
  return services_.User != nullptr ? services_.User->UserID : 0;
}

// Reads the contact list without a null check, so the caller must have made sure that a user is
// present.
bool TChatRouter::IsKnown(std::int32_t userId) const {
  return userId == OwnId() || FindContact(services_.User->UserList, userId).has_value();
}

// An unknown member does not end the loop, so one pass asks about all strangers in the set. With
// own id 5 and members 5, 8 and 9, of whom only 9 is a contact, the server is asked about 8 and
// the result says Asked.
TScreenResult TChatRouter::ScreenMembers(const TChatMembers &members) {
  TScreenResult result;
  if (services_.User == nullptr) {
    return result;
  }
  const std::int32_t own = OwnId();
  for (std::int32_t id : members.Ids()) {
    if (id == own) {
      continue;
    }
    const std::optional<TUserItem> contact = FindContact(services_.User->UserList, id);
    if (!contact) {
      AskAboutUser(id);
      result.Asked = true;
      continue;
    }
    // Blocking counts in two-member conversations only; in a larger one the blocked contact's
    // message still comes through.
    if (members.Count == 2 && BlocksMessages(*contact)) {
      result.Dropped = true;
      return result;
    }
  }
  return result;
}

void TChatRouter::AskAboutUser(std::int32_t userId) {
  if (services_.Sender == nullptr) {
    return;
  }
  // A flood of records naming the same strangers asks about each once.
  const std::int64_t now = NowMs();
  // A clock that went backwards gives a negative age, which counts as expired, so the question is
  // not held back until the clock catches up.
  if (auto it = asked_.find(userId);
      it != asked_.end() && now - it->second >= 0 && now - it->second < kAskAboutUserRetryMs) {
    return;
  }
  // The sweep waits for this size to keep ordinary calls cheap. Entries still within their wait
  // survive it, so the map can grow beyond 4096 for a while.
  if (asked_.size() >= 4096) {
    // Ids that never got an answer are forgotten once their wait is over.
    std::erase_if(asked_, [now](const auto &entry) {
      return now - entry.second < 0 || now - entry.second >= kAskAboutUserRetryMs;
    });
  }
  // Noted before the send, so a failed attempt also waits out the retry time instead of being
  // repeated with each message.
  asked_[userId] = now;
  // A failure ends here, so the caller still goes on to the other members and can park the
  // message.
  try {
    const std::vector<std::uint8_t> packet = BuildAskAboutUserPacket(OwnId(), userId);
    services_.Sender->SendPacket(packet);
  } catch (const std::exception &e) {
    qDebug() << "asking the server about user" << userId << "failed:" << e.what();
  }
}

// Requires Globals, which DeliverChatMessage has checked. The registry holds other entry types as
// well; only parked chat messages count towards the limit and can be pushed out.
void TChatRouter::Park(const TChatMessage &message) {
  auto &pending = services_.Globals->PendingMessages;
  // Bounded: a peer who floods us with records naming strangers must not
  // grow the client without end. The oldest goes first.
  std::size_t parkedCount = 0;
  std::vector<TParkedChatMessage *> parkedInOrder;
  for (TOwnedEntry *entry : pending.Snapshot()) {
    if (auto *p = dynamic_cast<TParkedChatMessage *>(entry)) {
      parkedInOrder.push_back(p);
      ++parkedCount;
    }
  }
  // Makes room for one more: at the limit a single removal is enough. An entry that Remove does
  // not hand over is neither freed nor counted, and the next oldest is tried.
  for (auto it = parkedInOrder.begin();
       parkedCount >= kMaxParkedMessages && it != parkedInOrder.end(); ++it) {
    if (pending.Remove(*it)) {
      std::unique_ptr<TParkedChatMessage> dropped(*it);
      --parkedCount;
      qDebug() << "parked chat message from" << dropped->Message.SenderId
               << "dropped: too many messages wait for unknown members";
    }
  }
  auto parked = std::make_unique<TParkedChatMessage>(message);
  // If the registry refuses the entry, the unique_ptr still owns the copy and frees it on return;
  // the message is then lost.
  if (services_.Globals->PendingMessages.Add(parked.get())) {
    // The registry owns it now (freed when delivered or at exit).
    (void)parked.release(); // NOLINT(bugprone-unused-return-value)
  }
}

// Serves both fresh messages from the network and parked ones from ContactAdded, so a parked
// message passes the same checks again. The order matters: the record is validated before its
// members are looked up, and the window is created only once the message is known to be
// deliverable.
TDeliverResult TChatRouter::DeliverChatMessage(const TChatMessage &message) {
  if (services_.Globals == nullptr || services_.User == nullptr) {
    return TDeliverResult::Dropped;
  }
  // A record built elsewhere gets the same bounds as one from the network.
  // The member set is checked here once, before anything is looked up.
  const auto members = TUsableMembers::Check(message.Members, OwnId());
  if (message.TextLength < 0 ||
      static_cast<std::size_t>(message.TextLength) > TChatMessage::kTextCapacity || !members) {
    qDebug() << "chat message from" << message.SenderId << "dropped: unusable record";
    return TDeliverResult::Dropped;
  }
  const TScreenResult screen = ScreenMembers(message.Members);
  if (screen.Dropped) {
    return TDeliverResult::Dropped;
  }
  // With two strangers, 8 and 9, the message is parked again when 8 becomes known and is delivered
  // after 9 does.
  if (screen.Asked) {
    Park(message);
    return TDeliverResult::Parked;
  }
  // A QPointer turns null if the window is destroyed while Deliver runs, which is why it is tested
  // again before the pop-up.
  QPointer<TChatingForm> form = FindOrCreateChatForm(services_, *members);
  if (form.isNull()) {
    return TDeliverResult::Dropped;
  }
  form->Conversation().Deliver(message);
  if (!form.isNull() && hooks_.AutoPopUp && hooks_.AutoPopUp()) {
    PopUp(*form);
  }
  return TDeliverResult::Delivered;
}

void TChatRouter::PopUp(TChatingForm &form) {
  form.BringToFront();
  RemoveUnreadChatForm(services_, &form);
}

void TChatRouter::HandleChatNotice(const TChatNotice &notice) {
  if (services_.Globals == nullptr || services_.User == nullptr) {
    return;
  }
  const auto members = TUsableMembers::Check(notice.Members, OwnId());
  if (!members) {
    return;
  }
  // Any kind other than a nudge is handled as typing below, which neither asks the server nor
  // creates a window.
  if (notice.Kind == kChatNoticeNudge) {
    const TScreenResult screen = ScreenMembers(notice.Members);
    // A nudge is not parked: its moment is gone once the answer comes.
    if (screen.Asked || screen.Dropped) {
      return;
    }
    if (TChatingForm *form = FindOrCreateChatForm(services_, *members)) {
      form->Conversation().ReceiveNudge();
    }
    return;
  }
  // Typing: only a window that is open already shows the hint.
  if (TChatingForm *form = FindChatForm(services_, *members)) {
    form->ShowTypingHint(true);
  }
}

// The change is applied first; if that is refused, nobody is asked about. Strangers among the new
// members do not hold the change back, and ContactAdded refreshes the windows once they are known.
void TChatRouter::HandleGroupChatChange(const TGroupChatChange &change) {
  if (services_.Globals == nullptr || services_.User == nullptr ||
      !ApplyGroupChatChange(services_, change)) {
    return;
  }
  for (std::int32_t id : change.NewMembers.Ids()) {
    if (!IsKnown(id)) {
      AskAboutUser(id);
    }
  }
}

// Call this after the contact has entered the user list. Earlier, the screening of the parked
// messages would still miss him, ask again and park them again.
void TChatRouter::ContactAdded(std::int32_t userId) {
  if (services_.Globals == nullptr || services_.User == nullptr) {
    return;
  }
  // The answer came: a later message naming him may ask again at once.
  asked_.erase(userId);
  // In the order they arrived. Each copy leaves the registry before it is
  // delivered again, so a fresh copy parked meanwhile is not visited.
  auto &pending = services_.Globals->PendingMessages;
  std::vector<TOwnedEntry *> entries = pending.Snapshot();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    auto *parked = dynamic_cast<TParkedChatMessage *>(*it);
    // Matches larger conversations too, not just the one with this contact. The entry is freed
    // here only if Remove hands it over.
    if (parked == nullptr || !parked->Message.Members.Contains(userId) || !pending.Remove(parked)) {
      continue;
    }
    std::unique_ptr<TParkedChatMessage> owned(parked);
    DeliverChatMessage(owned->Message);
  }
  if (invitationReplay_) {
    invitationReplay_(userId);
  }
  RefreshAllChatForms(services_);
  // Last, so that messages that waited for this contact have been delivered before the requested
  // chat comes to the front.
  HonourPendingRequest(userId);
}

void TChatRouter::SetPendingChatRequest(std::int32_t userId, std::string text) {
  // There is a single slot: a newer request replaces one that is still waiting.
  pending_ = TPendingChatRequest{userId, std::move(text)};
}

void TChatRouter::HonourPendingRequest(std::int32_t userId) {
  if (!pending_ || pending_->UserId != userId) {
    return;
  }
  // Taken out and cleared before the window opens, so a nested call for the same contact finds no
  // request and does not insert the text twice.
  const TPendingChatRequest request = std::move(*pending_);
  pending_.reset();
  OpenChatWithText(request.UserId, request.Text);
}

// Opens the chat and appends the text to whatever the input already holds; nothing is sent. False
// means that no window could be had.
bool TChatRouter::OpenChatWithText(std::int32_t userId, const std::string &text) {
  if (services_.Globals == nullptr || services_.User == nullptr) {
    return false;
  }
  const std::int32_t own = OwnId();
  const std::optional<TChatMembers> set = MakeChatMembers({userId, own});
  const auto members = set ? TUsableMembers::Check(*set, own) : std::nullopt;
  if (!members) {
    return false;
  }
  // Runs before the window is created, so the contact counts as recent even if that creation
  // fails.
  if (hooks_.TouchRecentContact) {
    hooks_.TouchRecentContact(own, userId);
  }
  TChatingForm *form = FindOrCreateChatForm(services_, *members);
  if (form == nullptr) {
    return false;
  }
  form->show();
  if (ChatInputEdit *input = form->InputEdit()) {
    // A separate cursor at the end leaves the input's own selection alone; inserting through that
    // one would replace selected text.
    QTextCursor cursor(input->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(Q(text));
    input->viewport()->update();
  }
  form->BringToFront();
  return true;
}

// The pointers refer to entries of the registry and must not be kept: delivery, the limit in Park
// or the end of the router frees them.
std::vector<const TChatMessage *> TChatRouter::ParkedMessages() const {
  std::vector<const TChatMessage *> out;
  if (services_.Globals == nullptr) {
    return out;
  }
  for (const TOwnedEntry *entry : services_.Globals->PendingMessages.Snapshot()) {
    if (const auto *parked = dynamic_cast<const TParkedChatMessage *>(entry)) {
      out.push_back(&parked->Message);
    }
  }
  return out;
}

} // namespace zarvelin
