#pragma once
// TConversation: one conversation (one member set) without its window. It
// decides everything the chat window used to decide itself:
// - sending: the input, quick phrases and the away reply are enciphered into
//   104 packets; relayed copies go one after the other, 500 ms apart, from
//   timer steps; a packet that does not go out puts "消息发送失败" into the
//   view after the message;
// - receiving: what a received message shows, whether it draws attention,
//   opens a notice or marks the window unread, and the automatic reply to a
//   contact or automatic answer to a visitor;
// - archiving: this file is the one place that writes archive rows (sent
//   messages once per other member, relayed copies, received messages);
// - the typing-notice and nudge guards, the membership packets (invitation,
//   leaving) and the checks before a media session starts.
//
// What to show goes out through TConversationView, which the chat window
// implements; a received message goes router -> conversation -> (view,
// archive) and nothing flows back.
//
// Thread: UI thread (every call; the timers it uses fire there).
#include "client/chat/chat_form_logic.h"
#include "client/chat/chat_form_services.h"
#include "client/chat/chat_html.h"
#include "shared/base/clock.h"
#include "shared/protocol/conversation_records.h"
#include "shared/storage/database_worker.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

// What a conversation needs from its window.
class TConversationView {
public:
  virtual ~TConversationView() = default;
  // Appends one block of message HTML (built by chat_html) to the view.
  virtual void AppendMessageHtml(const QString &html) = 0;
  // The window is the active window (a message then needs no attention).
  virtual bool IsActiveWindow() const = 0;
  // The window is on the screen (a hidden one goes into the unread list).
  virtual bool IsShownWindow() const = 0;
  // Flashes the window's task-bar entry.
  virtual void FlashWindow() = 0;
  // Puts the window into the client's unread list.
  virtual void MarkUnread() = 0;
  // Opens a sliding notice bound to this window.
  virtual void OpenNotice(const std::string &title, const std::string &text) = 0;
  // The nudge: the window comes forward (leaving the unread list) and shakes.
  virtual void ShakeWindow() = 0;
  // A plain message box, and one with a caption and the information icon.
  virtual void Tell(const std::string &text) = 0;
  virtual void Inform(const std::string &text, const std::string &caption) = 0;
  // The font of the input, which the user's messages carry.
  virtual ChatFont InputFont() const = 0;
  // The contacts of the member list that relayed copies go to, in list order.
  virtual std::vector<std::int32_t> RelayReceivers() const = 0;
  // Posts `step` to run once the current event is handled (the typing notice
  // goes after the key press that changed the input).
  virtual void Post(std::function<void()> step) = 0;
};

// What the send button gives the conversation.
struct TOutgoingInput {
  std::string WireText; // UTF-8, CR LF line ends, picture markers in place
  bool TooLargeForVisitor = false;
};

// A media session that may start: to whom, and with which chunk size.
struct TMediaStart {
  TChatPeer Peer;
  bool LargeChunks = false;
};

class TConversation {
public:
  // `services` and `view` must outlive the conversation; `timers` carry the
  // relay's spacing.
  TConversation(TChatFormServices &services, TConversationView &view, TimerService &timers);
  // Sends the relayed copies still waiting (a closing window loses none).
  ~TConversation();
  TConversation(const TConversation &) = delete;
  TConversation &operator=(const TConversation &) = delete;

  const TChatMembers &Members() const { return members_; }
  void SetMembers(const TChatMembers &members) { members_ = members; }
  bool IsWebChat() const { return isWebChat_; }
  // Once a visitor conversation, always one.
  void MarkWebChat() { isWebChat_ = true; }
  bool RelayMode() const { return relayMode_; }
  void SetRelayMode(bool relay) { relayMode_ = relay; }

  // ---- receiving ----
  // A message the router handed over: shown, then archived as the user's
  // row (receiver field 0 becomes the own id); the user's own message,
  // returned undelivered, is not archived again (its sending was).
  void Deliver(const TChatMessage &message);
  // Shows a contact's or multi-person message: rendered, attention drawn,
  // notice opened, unread marked, automatic reply sent when away.
  void ShowReceived(const TChatMessage &message);
  // A visitor's message (or the user's own to a visitor); a visitor's may
  // get the stored automatic answer.
  void ShowWebMessage(const TWebChatMessage &message);
  // A nudge from the peer: the sound, then the window shakes.
  void ReceiveNudge();

  // ---- sending ----
  // The send button: true when the input went out (the window then clears
  // it); false when a refusal was shown and the input stays.
  bool SendInput(const TOutgoingInput &input);
  // A quick phrase, as if typed.
  void SendQuickPhrase(const std::string &text);
  // The away reply ([State] ReplyText) to the member set.
  void SendAutoReply();
  // To the visitor: the hand-over note, a phrase, an automatic answer.
  void SendTransferNote(std::int32_t targetId, const std::string &targetName);
  void SendWebPhrase(const std::string &text);
  void SendWebAutoAnswer(const std::string &text);
  // Relayed copies that still wait for their turn.
  std::size_t PendingRelayCopies() const { return relayQueue_.size(); }
  // Sends every waiting copy now and stops the relay timer.
  void FlushRelayQueue();

  // ---- notices ----
  // The input changed: a typing notice goes (posted) at most every 2000 ms,
  // only in a one-to-one conversation with a reachable contact.
  void InputChanged();
  void SendTypingNotice();
  // "对方会话窗口震动": at most one attempt per 30 s; the window shakes too.
  void SendNudge();

  // ---- membership ----
  // The invitation refusal (offline, or tasks that a new member would break).
  std::optional<std::string> InvitationRefusal(const TChatTaskCounts &tasks) const;
  // The picked contacts join; true (and a 170 packet sent) when the set grew.
  bool Invite(const std::vector<std::int32_t> &picked);
  // The user leaves a multi-person conversation (a 170 packet); nothing for
  // two members.
  void Leave();

  // ---- media ----
  // Runs the click debounce and the checks of a media button (refusals and
  // warnings go to the view); the peer when the session may start. A screen
  // capture has no peer and no debounce: its peer stays empty.
  std::optional<TMediaStart> CheckMediaStart(TChatMediaKind kind);

  std::int32_t OwnId() const;

private:
  std::int64_t NowMs() const;
  bool TrySend(const std::vector<std::uint8_t> &packet);
  // A packet whose failure shows nothing (the link's own send).
  void Send(const std::vector<std::uint8_t> &packet);
  void ShowSendFailed();
  void ArchiveRow(const TChatMessage &row);
  std::string SendTimeNow() const;
  void PlaySound(const std::string &file);
  bool SoundOn() const;
  // Sound and flash when the window is not active (then true).
  bool DrawAttention();
  void MarkUnreadIfHidden();
  void ShowOwn(const TChatMessage &message);
  void SendOwn(const TChatMessage &message);
  void SendRelayCopy(const TChatMessage &copy);
  void RelayStep();
  void SendWebRecord(const TWebChatMessage &message);
  std::optional<TChatVisitor> Visitor() const;
  TChatPeer MediaPeer() const;
  bool LargeChunksFor(const TChatPeer &peer) const;

  TChatFormServices &services_;
  TConversationView &view_;
  TimerService &timers_;
  TChatMembers members_;
  bool isWebChat_ = false;
  bool relayMode_ = false;
  std::deque<TChatMessage> relayQueue_;
  TimerId relayTimer_ = 0;
  std::uint32_t lastTypingTick_ = 0;
  std::uint32_t lastNudgeTick_ = 0;
  TClickDebounce videoDebounce_{kVideoDebounceMs};
  TClickDebounce voiceDebounce_{kVoiceDebounceMs};
  TClickDebounce remoteDebounce_{kRemoteDebounceMs};
  TClickDebounce fileDebounce_{kFileDebounceMs};
  // Answers of the database worker (automatic answers) for this window.
  AnswerScope dbAnswers_;
};

} // namespace zarvelin
