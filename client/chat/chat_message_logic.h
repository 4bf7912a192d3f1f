#pragma once
// What the message traffic of a chat window decides, without widgets: the
// records and packets of contact messages (104), visitor messages (33) and
// typing notices and nudges (103), the plain text and its cuts, which rows
// the archive gets, the guards of typing notices and nudges, the peer that a
// notice goes to, when an away user answers by himself, the automatic answer
// to a visitor from the local answer table, and the plan of a relayed send.
//
// Thread: pure functions and small value types on the caller's thread (the
// UI thread in the client); the answer lookup runs on the caller's database
// connection.
#include "client/chat/chat_html.h"
#include "client/session/form_texts.h"
#include "shared/protocol/conversation_records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

class Database;
class TUserList;

// ---- texts ----

inline constexpr const char *kOfflineSendText = "现在离线状态下不能发送消息！";
inline constexpr const char *kEmptyMessageText = "消息内容不能为空！";
inline constexpr const char *kVisitorGoneText = "对方已经离开，他（她）收不到您的消息！";
inline constexpr const char *kTooManyIconsText = "图标数量过多！";
inline constexpr const char *kVisitorOfflineText = "对方不在线，不能发消息给他（她）！";
inline constexpr const char *kTransferNotePrefix = "您将被转接到";
inline constexpr const char *kVisitorNudgeText = "对方在网页中登陆！不能发送闪屏！";
inline constexpr const char *kOfflineNudgeText = "现在离线状态下不能发送闪屏！";
inline constexpr const char *kNudgeTooSoonText = "不能连续发送闪屏";
inline constexpr const char *kSendFailedText = "消息发送失败";
inline constexpr const char *kGuestSenderName = "客户留言";
inline constexpr const char *kSystemSenderName = "系统消息";
inline constexpr const char *kQuickPhraseSettingsText = "点击设置您的个人常用语";
// The quick-phrase menu's line while the phrases are being read (its key in
// [strings]: kReadingKey).
inline constexpr const char *kQuickPhrasesReadingText = kReadingText;
inline constexpr const char *kPictureNoticeText = "截屏";

// The away states in which a received message is answered by itself.
inline constexpr const char *kAwayStates[] = {"忙碌", "有事不在", "外出就餐"};

// True when the text holds nothing above a blank (a control character or a
// space): such a message is refused.
bool IsBlankMessage(std::string_view utf8);

// The text without its trailing blanks and control characters.
std::string TrimRight(std::string_view utf8);

// The text of a notice: every picture marker, from its start through the
// first end behind it, replaced by "截屏".
std::string StripPictureMarkers(std::string_view utf8);

// The send time that a message carries: the local date and time as
// "yyyy-M-d H:mm:ss" (at most 19 bytes of the 20 that travel).
std::string ChatSendTimeText(std::chrono::system_clock::time_point when);

// The visible line that follows a message which could not be sent.
QString SendFailedLineHtml();

// ---- records and packets ----

// A contact or multi-person message: `plainUtf8` cut to 2538 GBK bytes on a
// character boundary and enciphered with `cipherKey`; the receiver 0 (the
// whole member set); the font of the input.
TChatMessage BuildChatMessage(std::string_view sendTime, std::int32_t senderId,
                              const TChatMembers &members, std::string_view plainUtf8,
                              const ChatFont &font, bool autoReply, std::string_view cipherKey);

// A message to or from a web visitor: the text cut to 502 GBK bytes on a
// character boundary, with its byte count.
TWebChatMessage BuildWebChatMessage(std::int32_t senderId, std::int32_t receiverId,
                                    std::int32_t handoverTarget, std::string_view textUtf8,
                                    const ChatFont &font);

// The 573-byte packet of a visitor message.
std::vector<std::uint8_t> BuildWebChatMessagePacket(const TWebChatMessage &message);

// A typing notice (kChatNoticeTyping) or a nudge (kChatNoticeNudge) of a
// one-to-one conversation, and its 145-byte packet.
TChatNotice BuildChatNotice(std::int32_t receiverId, std::int32_t senderId, std::uint8_t kind,
                            const TChatMembers &members);
std::vector<std::uint8_t> BuildChatNoticePacket(const TChatNotice &notice);

// The archive rows of a sent message: one copy per member other than the
// sender, its receiver set to that member, in member order.
std::vector<TChatMessage> ArchiveCopies(const TChatMessage &message, std::int32_t ownId);

// The copies of a relayed message: one per receiver in the given order, each
// addressed to that receiver alone (receiver field) in the two-member set of
// the user and that receiver. Receivers that are the user, or repeated, are
// left out.
std::vector<TChatMessage> RelayCopies(const TChatMessage &message, std::int32_t ownId,
                                      std::span<const std::int32_t> receivers);

// Between two relayed copies.
inline constexpr std::int64_t kRelaySpacingMs = 500;
// The relay button ignores quicker clicks.
inline constexpr std::int64_t kRelayDebounceMs = 1000;

// ---- guards (32-bit tick counts in milliseconds, 0 before the first) ----

inline constexpr std::uint32_t kTypingNoticeGapMs = 2000;
inline constexpr std::int64_t kNudgeGapMs = 30000;

// The tick of a clock's milliseconds: its low 32 bits, as a tick count wraps.
std::uint32_t TickOf(std::int64_t clockMs);

// A typing notice may go unless the last one went out 0 to 2000 ms ago by the
// unsigned tick difference (a tick that went backwards lets it go).
bool TypingNoticeDue(std::uint32_t nowTick, std::uint32_t lastTick);

// A nudge may go when at least 30000 ms passed since the last attempt; a
// tick that went backwards refuses it.
bool NudgeAllowed(std::uint32_t nowTick, std::uint32_t lastTick);

// The peer of a typing notice or a nudge: only in a two-member set, member 1
// when it is a contact other than the user in a state that allows the
// notice, else member 2 under the same rule. A typing notice goes to any
// state but "断开"; a nudge to neither "断开" nor "隐身".
enum class TNoticeKind { Typing, Nudge };
std::optional<std::int32_t> NoticePeer(const TChatMembers &members, std::int32_t ownId,
                                       TUserList &contacts, TNoticeKind kind);

// ---- automatic reply ----

// A received message is answered by itself when it is no automatic reply
// itself, it is not the user's own, the user's state text (trimmed) is one
// of the away states and the automatic reply is on.
bool ShouldAutoReply(const TChatMessage &message, std::int32_t ownId, std::string_view ownStateText,
                     bool replyOn);

// ---- automatic answers to visitors ----

// The automatic answer of `ownId` to a visitor's text, as the answer store
// finds it (TAutoAnswerStore::FindAnswer): the first matching row, cut to
// 1024 bytes on a character boundary; nothing when there is none or the
// query fails.
std::optional<std::string> LookupAutoAnswer(Database &db, std::int32_t ownId,
                                            std::string_view visitorTextUtf8);

} // namespace zarvelin
