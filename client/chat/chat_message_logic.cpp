/*
 * Builds the records and packets a chat window sends and answers the yes-or-no questions around
 * them. An outgoing contact message is built and enciphered once; the archive and relay functions
 * then copy that record and change the addressing, not the text. The guards for typing notices and
 * nudges keep no state: the caller supplies the current and the last tick and has to remember the
 * latter itself. Contact states decide who gets a notice, and the user's own state whether a reply
 * goes out by itself.
 */
#include "client/chat/chat_message_logic.h"

#include "client/chat/chat_form_logic.h"
#include "shared/protocol/packet.h"
#include "shared/storage/auto_answer_store.h"
#include "shared/storage/database.h"

#include <algorithm>
#include <ctime>

namespace zarvelin {

namespace {

// The cast matters where char is signed: bytes of a multi-byte UTF-8 character are 0x80 or more,
// would turn negative and be trimmed as blanks.
bool IsBlankByte(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankByte(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlankByte(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

void PutFont(const ChatFont &font, std::string &name, std::int32_t &color, std::uint8_t &size,
             bool &bold, bool &italic, bool &underline, bool &strikeOut) {
  name = font.Name.toStdString();
  color = static_cast<std::int32_t>(font.Color);
  // Clamped before it is narrowed to a byte, so 300 becomes 255 instead of wrapping to 44.
  size = static_cast<std::uint8_t>(std::clamp(font.Size, 0, 255));
  bold = font.Bold;
  italic = font.Italic;
  underline = font.Underline;
  strikeOut = font.StrikeOut;
}

} // namespace

bool IsBlankMessage(std::string_view utf8) {
  return Trim(utf8).empty();
}

std::string TrimRight(std::string_view utf8) {
  while (!utf8.empty() && IsBlankByte(utf8.back())) {
    utf8.remove_suffix(1);
  }
  return std::string(utf8);
}

// Each round searches from the beginning again, so the notice text must not contain the start
// marker, or a replacement could be found as a new picture. A start without an end behind it stays
// in the text and ends the loop.
std::string StripPictureMarkers(std::string_view utf8) {
  const std::string_view start = kPictureMarkerStart;
  const std::string_view end = kPictureMarkerEnd;
  std::string text(utf8);
  for (;;) {
    const std::size_t s = text.find(start);
    if (s == std::string::npos) {
      break;
    }
    // Searching behind the start marker keeps an end marker that stands earlier in the text from
    // being paired with it.
    const std::size_t e = text.find(end, s + start.size());
    if (e == std::string::npos) {
      break;
    }
    text.replace(s, e + end.size() - s, kPictureNoticeText);
  }
  return text;
}

// Month, day and hour are not padded, minutes and seconds are: 5 March 2024, 9:07:03 gives
// "2024-3-5 9:07:03". The year in std::tm counts from 1900 and the month from 0, hence the
// additions.
std::string ChatSendTimeText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%d-%d-%d %d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

QString SendFailedLineHtml() {
  return QLatin1String("<DIV style=\"padding-left:9px;padding-bottom:2px;color:#CC0000\">") +
         HtmlEscapeText(QString::fromUtf8(kSendFailedText)) + QLatin1String("</DIV>");
}

TChatMessage BuildChatMessage(std::string_view sendTime, std::int32_t senderId,
                              const TChatMembers &members, std::string_view plainUtf8,
                              const ChatFont &font, bool autoReply, std::string_view cipherKey) {
  TChatMessage message;
  message.SendTime = std::string(sendTime);
  message.SenderId = senderId;
  message.ReceiverId = 0;
  message.Members = members;
  message.AutoReply = autoReply;
  PutFont(font, message.FontName, message.FontColor, message.FontSize, message.Bold, message.Italic,
          message.Underline, message.StrikeOut);
  EncipherChatText(message, plainUtf8, cipherKey);
  return message;
}

TWebChatMessage BuildWebChatMessage(std::int32_t senderId, std::int32_t receiverId,
                                    std::int32_t handoverTarget, std::string_view textUtf8,
                                    const ChatFont &font) {
  TWebChatMessage message;
  message.SenderId = senderId;
  message.ReceiverId = receiverId;
  message.HandoverTarget = handoverTarget;
  PutFont(font, message.FontName, message.FontColor, message.FontSize, message.Bold, message.Italic,
          message.Underline, message.StrikeOut);
  SetWebChatText(message, textUtf8);
  return message;
}

std::vector<std::uint8_t> BuildWebChatMessagePacket(const TWebChatMessage &message) {
  return BuildClientPacket(cmdWebChatMessage, message);
}

TChatNotice BuildChatNotice(std::int32_t receiverId, std::int32_t senderId, std::uint8_t kind,
                            const TChatMembers &members) {
  TChatNotice notice;
  notice.ReceiverId = receiverId;
  notice.SenderId = senderId;
  notice.Kind = kind;
  notice.Members = members;
  return notice;
}

std::vector<std::uint8_t> BuildChatNoticePacket(const TChatNotice &notice) {
  return BuildClientPacket(cmdChatNotice, notice);
}

// Each row keeps the full member set and differs only in the receiver: members 5, 8 and 9 with own
// id 5 give two rows, for 8 and 9.
std::vector<TChatMessage> ArchiveCopies(const TChatMessage &message, std::int32_t ownId) {
  std::vector<TChatMessage> rows;
  for (std::int32_t id : message.Members.Ids()) {
    if (id == ownId) {
      continue;
    }
    TChatMessage row = message;
    row.ReceiverId = id;
    rows.push_back(row);
  }
  return rows;
}

// With own id 5, the receivers 8, 5, 9, 8 give two copies, for 8 and 9. Unlike the archive rows,
// each copy also has its member set narrowed, so the receiver sees a one-to-one conversation.
std::vector<TChatMessage> RelayCopies(const TChatMessage &message, std::int32_t ownId,
                                      std::span<const std::int32_t> receivers) {
  std::vector<TChatMessage> copies;
  std::vector<std::int32_t> seen;
  for (std::int32_t id : receivers) {
    if (id == ownId || std::find(seen.begin(), seen.end(), id) != seen.end()) {
      continue;
    }
    seen.push_back(id);
    TChatMessage copy = message;
    copy.ReceiverId = id;
    copy.Members = *MakeChatMembers({ownId, id});
    copies.push_back(copy);
  }
  return copies;
}

std::uint32_t TickOf(std::int64_t clockMs) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(clockMs));
}

// Unsigned subtraction survives the wrap of the tick: last 4294967000 and now 704 give 1000, so
// not yet due. A tick one step backwards gives 4294967295 and is due. Exactly 2000 is still too
// soon.
bool TypingNoticeDue(std::uint32_t nowTick, std::uint32_t lastTick) {
  const std::uint32_t diff = nowTick - lastTick;
  return diff > kTypingNoticeGapMs;
}

bool NudgeAllowed(std::uint32_t nowTick, std::uint32_t lastTick) {
  // Both ticks are widened before subtracting, so a smaller current tick gives a negative number
  // instead of a huge one: now 1000 and last 5000 give -4000, which refuses. Exactly 30000 is
  // allowed.
  const std::int64_t diff =
      static_cast<std::int64_t>(nowTick) - static_cast<std::int64_t>(lastTick);
  return diff >= kNudgeGapMs;
}

// A member who is no contact, or whose state forbids the notice, is skipped rather than ending the
// search. When nobody remains the result is empty and there is no one to send to.
std::optional<std::int32_t> NoticePeer(const TChatMembers &members, std::int32_t ownId,
                                       TUserList &contacts, TNoticeKind kind) {
  if (!members.IsValid() || members.Count != 2) {
    return std::nullopt;
  }
  for (std::int32_t id : members.Ids()) {
    if (id == ownId) {
      continue;
    }
    const auto contact = FindContact(contacts, id);
    if (!contact) {
      continue;
    }
    const bool allowed =
        kind == TNoticeKind::Typing ? contact->State != "断开" : IsReachableState(contact->State);
    if (allowed) {
      return id;
    }
  }
  return std::nullopt;
}

bool ShouldAutoReply(const TChatMessage &message, std::int32_t ownId, std::string_view ownStateText,
                     bool replyOn) {
  // Refusing automatic replies here stops two away users from answering each other without end.
  if (message.AutoReply || message.SenderId == ownId || !replyOn) {
    return false;
  }
  const std::string_view state = Trim(ownStateText);
  // The whole trimmed text must equal an away state; a longer text that merely contains one does
  // not count.
  return std::any_of(std::begin(kAwayStates), std::end(kAwayStates),
                     [state](const char *away) { return state == away; });
}

std::optional<std::string> LookupAutoAnswer(Database &db, std::int32_t ownId,
                                            std::string_view visitorTextUtf8) {
  return TAutoAnswerStore(db).FindAnswer(ownId, visitorTextUtf8);
}

} // namespace zarvelin
