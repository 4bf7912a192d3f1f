#pragma once
// The conversation records of the messaging server link, byte for byte: the
// member set of a conversation, contact and multi-person messages (104),
// web-visitor messages (33 and 38), typing notices and nudges (103) and
// membership changes (170).
//
// Each record is a struct of in-memory values (texts as UTF-8) with its packed
// layout (shared/base/record.h), as in session_records.h. The records that
// carry a member set are read with the Decode* functions below, which check
// what the layout cannot: the member count (0 to 30) and, for a chat message,
// the text length and the size of the body that it implies. A record that
// fails a check is reported with a ConversationError and must not reach a
// window, a registry or the archive.
//
// A chat message is a 2768-byte record of which only the first 220 + n bytes
// travel (n cipher bytes of text behind the 217-byte fixed part, then three
// zero bytes); use EncodeChatMessageBody and DecodeChatMessageBody for it,
// never the generic packet builders.
//
// Everything here is free of state and callable from any thread.
#include "shared/base/record.h"
#include "shared/base/string_cipher.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zarvelin {

// The member set of a conversation: it names the conversation and its chat
// window and is copied into every record of that conversation.
struct TChatMembers {
  static constexpr std::size_t kSize = 124;
  static constexpr std::size_t kMaxMembers = 30;
  std::uint8_t Count = 0; // 0 to 30; the first Count ids are used
  std::array<std::int32_t, kMaxMembers> UserIds{};

  // Count within 0 to 30.
  bool IsValid() const { return Count <= kMaxMembers; }
  // The used ids, the first Count entries; empty when Count is out of range.
  std::span<const std::int32_t> Ids() const;
  bool Contains(std::int32_t userId) const;

  static constexpr auto Layout() {
    using namespace layout;
    using R = TChatMembers;
    // clang-format off
    return std::tuple{
        UInt8(&R::Count, 0),
        Filler(1, 3),
        Int32Array(&R::UserIds, 4),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TChatMembers>());

// A member set of `ids` in their order; nothing when there are more than 30.
std::optional<TChatMembers> MakeChatMembers(std::span<const std::int32_t> ids);
std::optional<TChatMembers> MakeChatMembers(std::initializer_list<std::int32_t> ids);

// Two member sets denote the same conversation when both are valid and hold
// the same ids, in any order.
bool SameConversation(const TChatMembers &a, const TChatMembers &b);

// Command 104 cmdChatMessage both ways: a contact or multi-person message.
// The text area holds TextLength bytes of string-cipher output.
struct TChatMessage {
  static constexpr std::size_t kSize = 2768;
  static constexpr std::size_t kFixedSize = 217;
  static constexpr std::size_t kTextOffset = 217;
  static constexpr std::size_t kTextLengthOffset = 32;
  static constexpr std::size_t kTextCapacity = 2548; // most cipher bytes a record holds
  static constexpr std::size_t kTrailer = 3;         // zero bytes behind the text on the wire
  static constexpr std::size_t kMaxPlainText = 2538; // plain bytes a sender enciphers at most

  std::string SendTime; // the sender's local time as text, cut to 20 bytes
  std::int32_t SenderId = 0;
  std::int32_t ReceiverId = 0; // 0: the whole member set; a relayed copy: its one receiver
  std::int32_t TextLength = 0; // n: cipher bytes at offset 217
  std::array<std::uint8_t, 21> Reserved36{}; // no sender fills it, no receiver reads it
  std::string FontName;
  std::int32_t FontColor = 0; // colour value: red in the low byte, then green, then blue
  std::uint8_t FontSize = 0;  // points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  TChatMembers Members;
  bool AutoReply = false; // sent by the client itself as an away reply; never answered
  std::array<std::uint8_t, kTextCapacity> Text{};

  static constexpr auto Layout() {
    using namespace layout;
    using R = TChatMessage;
    // clang-format off
    return std::tuple{
        ShortString<20>(&R::SendTime, 0),
        Filler(21, 3),
        Int32(&R::SenderId, 24),
        Int32(&R::ReceiverId, 28),
        Int32(&R::TextLength, 32),
        Bytes(&R::Reserved36, 36),
        ShortString<20>(&R::FontName, 57),
        Filler(78, 2),
        Int32(&R::FontColor, 80),
        UInt8(&R::FontSize, 84),
        Bool(&R::Bold, 85),
        Bool(&R::Italic, 86),
        Bool(&R::Underline, 87),
        Bool(&R::StrikeOut, 88),
        Filler(89, 3),
        Record(&R::Members, 92),
        Bool(&R::AutoReply, 216),
        Bytes(&R::Text, 217),
        Filler(2765, 3),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TChatMessage>());

// The first TextLength bytes of the text area (TextLength clamped to 0..2548).
std::string_view ChatCipherBytes(const TChatMessage &message);

// Puts `cipher` into the text area and TextLength; the rest of the area is
// zeroed. Raises std::length_error above 2548 bytes.
void SetChatCipherBytes(TChatMessage &message, std::string_view cipher);

// The sender's step: `plainUtf8` as GBK, cut to 2538 bytes on a character
// boundary, enciphered with `key` into the text area.
void EncipherChatText(TChatMessage &message, std::string_view plainUtf8,
                      std::string_view key = kDefaultStringCipherKey);

// The receiver's step: the plain GBK bytes of the first TextLength cipher
// bytes, trailing NUL padding removed. Only whole 8-byte blocks can be
// deciphered; a trailing partial block (a length no sender of ours makes) is
// left out.
std::string DecipherChatText(const TChatMessage &message,
                             std::string_view key = kDefaultStringCipherKey);

// A zero-terminated text in a Width-byte area of which senders fill at most
// MaxText bytes; readers take whatever stands before the first NUL (at most
// Width - 1 bytes).
namespace layout {
template <class R, std::size_t Width, std::size_t MaxText> struct CappedTextField {
  static_assert(MaxText < Width);
  std::string R::*member;
  std::size_t offset;
  constexpr FieldSpan Span() const { return {offset, Width, 1, false}; }
  void Read(std::span<const std::uint8_t> in, R &r) const {
    r.*member = ReadZeroTerminated(in, offset, Width);
  }
  void Write(const R &r, std::span<std::uint8_t> out) const {
    // The area was zero-filled: the bytes behind MaxText + 1 stay zero.
    WriteZeroTerminated(out, offset, MaxText + 1, r.*member);
  }
};
} // namespace layout

// Command 33 cmdWebChatMessage both ways and 38 cmdWebChatMessageAlt from the
// server: a message between the user and a web visitor, in plain text.
struct TWebChatMessage {
  static constexpr std::size_t kSize = 564;
  static constexpr std::size_t kTextArea = 512;
  static constexpr std::size_t kMaxText = 502; // text bytes a sender puts in at most

  std::int32_t SenderId = 0;
  std::int32_t ReceiverId = 0;     // 0: a system message of the service
  std::int32_t HandoverTarget = 0; // the hand-over note: who takes the visitor over
  std::int32_t TextLength = 0;     // written by senders, never used for reading
  std::string FontName;
  std::int32_t FontColor = 0;
  std::uint8_t FontSize = 0;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  std::string Text;         // NUL-terminated GBK on the wire; at most 502 bytes written
  bool Undelivered = false; // set by the server on a message it returns

  static constexpr auto Layout() {
    using namespace layout;
    using R = TWebChatMessage;
    // clang-format off
    return std::tuple{
        Int32(&R::SenderId, 0),
        Int32(&R::ReceiverId, 4),
        Int32(&R::HandoverTarget, 8),
        Int32(&R::TextLength, 12),
        ShortString<20>(&R::FontName, 16),
        Filler(37, 3),
        Int32(&R::FontColor, 40),
        UInt8(&R::FontSize, 44),
        Bool(&R::Bold, 45),
        Bool(&R::Italic, 46),
        Bool(&R::Underline, 47),
        Bool(&R::StrikeOut, 48),
        CappedTextField<R, kTextArea, kMaxText>{&R::Text, 49},
        Bool(&R::Undelivered, 561),
        Filler(562, 2),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TWebChatMessage>());

// Sets Text to `utf8` cut to 502 GBK bytes on a character boundary and
// TextLength to that byte count.
void SetWebChatText(TWebChatMessage &message, std::string_view utf8);

// Command 103 cmdChatNotice both ways: a typing notice or a nudge.
inline constexpr std::uint8_t kChatNoticeNudge = 0;
inline constexpr std::uint8_t kChatNoticeTyping = 1;

struct TChatNotice {
  static constexpr std::size_t kSize = 136;
  std::int32_t ReceiverId = 0; // the peer of the one-to-one conversation
  std::int32_t SenderId = 0;
  std::uint8_t Kind = 0; // kChatNoticeNudge or kChatNoticeTyping
  TChatMembers Members;  // always two members
  static constexpr auto Layout() {
    using namespace layout;
    using R = TChatNotice;
    // clang-format off
    return std::tuple{
        Int32(&R::ReceiverId, 0),
        Int32(&R::SenderId, 4),
        UInt8(&R::Kind, 8),
        Filler(9, 3),
        Record(&R::Members, 12),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TChatNotice>());

// Command 170 cmdGroupChat both ways: a change of a conversation's member set
// (an invitation appends ids, leaving removes the leaver's id).
struct TGroupChatChange {
  static constexpr std::size_t kSize = 252;
  std::int32_t UserId = 0; // who invites or who leaves
  TChatMembers OldMembers;
  TChatMembers NewMembers;
  static constexpr auto Layout() {
    using namespace layout;
    using R = TGroupChatChange;
    // clang-format off
    return std::tuple{
        Int32(&R::UserId, 0),
        Record(&R::OldMembers, 4),
        Record(&R::NewMembers, 128),
    };
    // clang-format on
  }
};
static_assert(CheckRecordLayout<TGroupChatChange>());

// Why a received conversation record was refused.
enum class ConversationError : std::uint8_t {
  None,
  WrongSize,             // the body does not have the record's size (or 220 + n)
  TextLengthOutOfRange,  // a chat message's n is negative or above 2548
  MemberCountOutOfRange, // a member set counts more than 30 members
};

std::string_view ConversationErrorText(ConversationError error);

template <class R> struct ConversationDecode {
  R Record{};
  ConversationError Error = ConversationError::None;
  bool ok() const { return Error == ConversationError::None; }
};

// The bytes of a chat message on the wire: the 217 fixed bytes, the
// TextLength cipher bytes and three zero bytes (220 + n). Raises
// std::length_error when TextLength is outside 0..2548.
std::vector<std::uint8_t> EncodeChatMessageBody(const TChatMessage &message);

// Client to server: PacketMarker, cmdChatMessage, the body (n + 229 bytes).
std::vector<std::uint8_t> BuildChatMessagePacket(const TChatMessage &message);

// Server to client: cmdChatMessage, the body.
std::vector<std::uint8_t> BuildChatMessageCommand(const TChatMessage &message);

// `body` is what follows the code: the fixed part and the n + 3 bytes behind
// it, as the frame reader hands it over. The n + 3 bytes land at offset 217 of
// the record.
ConversationDecode<TChatMessage> DecodeChatMessageBody(std::span<const std::uint8_t> body);

ConversationDecode<TChatMembers> DecodeChatMembers(std::span<const std::uint8_t> bytes);
ConversationDecode<TWebChatMessage> DecodeWebChatMessage(std::span<const std::uint8_t> body);
ConversationDecode<TChatNotice> DecodeChatNotice(std::span<const std::uint8_t> body);
ConversationDecode<TGroupChatChange> DecodeGroupChatChange(std::span<const std::uint8_t> body);

} // namespace zarvelin
