#pragma once
// TChatRouter: the server commands of the conversations (103 typing notice
// or nudge, 104 contact or multi-person message, 170 membership change) and
// what keeps them in order while members are still unknown.
//
// Member screening: a member that is neither a contact nor the user is
// asked about (a 101-byte friend operation of kind 7 through the link's one
// send); a contact whose relation byte is 1 or 3 in a two-member set drops
// the message or nudge. A message whose members had to be asked about is
// parked (a copy in ClientGlobals::PendingMessages) and delivered again
// when the server's answer about one of them comes (ContactAdded); a nudge
// is not kept.
//
// Records from the network are decoded with their bounds checked; a record
// that fails (a member count above 30, a text length outside its area, a
// body of the wrong size) is dropped before it reaches a window, a registry
// or the archive. A member set that no window may have (IsUsableMemberSet)
// is dropped before anything is looked up, asked about or parked.
//
// The router works on the services it is given (never on the installed
// ones), so several sessions may live in one process. Parked copies belong
// to the router: FreeAllSessions frees them at exit, the router's
// destructor frees the ones still left.
//
// Thread: UI thread (the link's dispatcher runs every handler there).
#include "client/chat/chat_form_services.h"
#include "shared/protocol/conversation_records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace zarvelin {

class MessageArchive;
class TChatingForm;
class TDispatchTable;

// A parked copy of a message in PendingMessages.
class TParkedChatMessage final : public TOwnedEntry {
public:
  explicit TParkedChatMessage(const TChatMessage &message) : Message(message) {}
  TChatMessage Message;
};

// A chat request of the chat launcher that waits until its user is a
// contact.
struct TPendingChatRequest {
  std::int32_t UserId = 0;
  std::string Text; // UTF-8
};

enum class TDeliverResult {
  Delivered, // shown (or at least given a window) and archived
  Parked,    // waiting for the server's answer about unknown members
  Dropped,   // blocked contact, unusable set, or no window could be made
};

// What screening a member set found.
struct TScreenResult {
  bool Asked = false;   // someone is unknown (asked about now or before)
  bool Dropped = false; // a blocked contact in a two-member set
};

struct TChatRouterHooks {
  // system.ini [Common] IsZiDongMessage, read at each message.
  std::function<bool()> AutoPopUp;
  // The local cache's recent contacts: a chat with `userId` was opened.
  std::function<void(std::int32_t ownId, std::int32_t userId)> TouchRecentContact;
};

// An unknown member is asked about once; while the answer is pending he is
// not asked again, until this long has passed without one.
inline constexpr std::int64_t kAskAboutUserRetryMs = 30'000;
// The most parked messages kept; past it the oldest is dropped.
inline constexpr std::size_t kMaxParkedMessages = 1000;

class TChatRouter {
public:
  TChatRouter(TChatFormServices &services, TChatRouterHooks hooks);
  // Frees the parked copies still in PendingMessages. Handlers left in a
  // dispatch table do nothing from here on.
  ~TChatRouter();
  TChatRouter(const TChatRouter &) = delete;
  TChatRouter &operator=(const TChatRouter &) = delete;

  // Registers the handlers of 103, 104 and 170 on the link's table. The
  // table may outlive the router: its handlers then do nothing.
  void Attach(TDispatchTable &table);

  // The raw bodies as the reader hands them over.
  void OnChatNotice(std::span<const std::uint8_t> body);
  void OnChatMessage(std::span<const std::uint8_t> body);
  void OnGroupChatChange(std::span<const std::uint8_t> body);

  // The screening of 103 and 104: asks the server about unknown members, in
  // set order, and stops at a blocked contact of a two-member set.
  TScreenResult ScreenMembers(const TChatMembers &members);

  // Command 104: screen, park or find or create the window, and hand the
  // message to its conversation (which shows and archives it), then pop
  // the window up when the settings say so.
  TDeliverResult DeliverChatMessage(const TChatMessage &message);
  // Command 103: a nudge shakes the window (created when needed) of a
  // screened set; a typing notice shows the hint in an open window only.
  void HandleChatNotice(const TChatNotice &notice);
  // Command 170: the window of the old set takes the new set; the new
  // members that are unknown are asked about.
  void HandleGroupChatChange(const TGroupChatChange &change);

  // The server told about `userId` (added, or answered a question): the
  // parked messages that name him are delivered again in the order they
  // arrived, every window refreshes its panels, and a chat request that
  // waited for him is honoured.
  void ContactAdded(std::int32_t userId);
  // Runs in ContactAdded after the parked messages, before the windows
  // refresh: the media invitations kept for `userId` are replayed.
  void SetInvitationReplay(std::function<void(std::int32_t userId)> replay) {
    invitationReplay_ = std::move(replay);
  }

  // The chat launcher's request for a user who is not a contact yet; a
  // newer request replaces the older one.
  void SetPendingChatRequest(std::int32_t userId, std::string text);
  // The chat launcher's request for a contact: his two-member chat is
  // found or created, shown, `text` is appended to its input box and the
  // window comes to the front. False when no window could be had.
  bool OpenChatWithText(std::int32_t userId, const std::string &text);
  const std::optional<TPendingChatRequest> &PendingChatRequest() const { return pending_; }

  // The friend operation of kind 7 about `userId` (the 101-byte packet),
  // unless a question about him is still waiting for its answer.
  void AskAboutUser(std::int32_t userId);

  // The parked copies, in registry order.
  std::vector<const TChatMessage *> ParkedMessages() const;

private:
  std::int32_t OwnId() const;
  bool IsKnown(std::int32_t userId) const;
  void Park(const TChatMessage &message);
  void PopUp(TChatingForm &form);
  void HonourPendingRequest(std::int32_t userId);
  std::int64_t NowMs() const;

  TChatFormServices &services_;
  TChatRouterHooks hooks_;
  std::optional<TPendingChatRequest> pending_;
  std::function<void(std::int32_t)> invitationReplay_;
  // The users asked about whose answer has not come, with the time asked.
  std::unordered_map<std::int32_t, std::int64_t> asked_;
  // Handlers in a dispatch table reach the router only through this.
  std::shared_ptr<TChatRouter *> alive_;
};

// The friend operation of kind 7: the own id, the unknown user's id;
// marker, 16 and the 92-byte record. The screening sends empty texts and
// group 0; the chat launcher's request names the nick name it was given
// (cut to 20 bytes on a character boundary) and a group.
std::vector<std::uint8_t> BuildAskAboutUserPacket(std::int32_t ownId, std::int32_t userId,
                                                  const std::string &nickName = {},
                                                  std::int32_t groupId = 0);

} // namespace zarvelin
