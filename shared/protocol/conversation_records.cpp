/*
 * Packs conversation records for the wire and unpacks received ones, refusing bodies that break a
 * size or count rule. Outgoing contact text is converted, cut and enciphered into the record
 * first; EncodeChatMessageBody then trims the packed record to the text in use, and the Build
 * functions prefix it for their direction. Incoming chat bodies are widened back to the full
 * record before unpacking, while the fixed-size records share one exact-size decoder and add their
 * own member checks. A refusal carries a default-constructed record, so callers must test the
 * error before using it.
 */
#include "shared/protocol/conversation_records.h"

#include "shared/base/gbk.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/frame_table.h"
#include "shared/protocol/packet.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zarvelin {

// The frame reader sizes its buffers from frame_table.h; the record must
// agree with it.
static_assert(TChatMessage::kSize == kChatMessageRecordSize);
static_assert(TChatMessage::kFixedSize == kChatMessageFixedSize);
static_assert(TChatMessage::kTextLengthOffset == kChatMessageLengthOffset);
static_assert(TChatMessage::kTextCapacity == kChatMessageMaxText);
static_assert(TChatMessage::kTrailer == kChatMessageTrailer);
static_assert(TChatMessage::kTextOffset + TChatMessage::kTextCapacity + TChatMessage::kTrailer ==
              TChatMessage::kSize);
// The sender's cut leaves room for the cipher's padding.
static_assert((TChatMessage::kMaxPlainText + 7) / 8 * 8 <= TChatMessage::kTextCapacity);

std::span<const std::int32_t> TChatMembers::Ids() const {
  if (!IsValid()) {
    // An empty span keeps callers from reading past the 30-entry array; Contains then answers
    // false whatever the id.
    return {};
  }
  return std::span<const std::int32_t>(UserIds.data(), Count);
}

bool TChatMembers::Contains(std::int32_t userId) const {
  const auto ids = Ids();
  return std::find(ids.begin(), ids.end(), userId) != ids.end();
}

std::optional<TChatMembers> MakeChatMembers(std::span<const std::int32_t> ids) {
  if (ids.size() > TChatMembers::kMaxMembers) {
    return std::nullopt;
  }
  TChatMembers members;
  members.Count = static_cast<std::uint8_t>(ids.size());
  std::copy(ids.begin(), ids.end(), members.UserIds.begin());
  return members;
}

std::optional<TChatMembers> MakeChatMembers(std::initializer_list<std::int32_t> ids) {
  return MakeChatMembers(std::span<const std::int32_t>(ids.begin(), ids.size()));
}

bool SameConversation(const TChatMembers &a, const TChatMembers &b) {
  if (!a.IsValid() || !b.IsValid() || a.Count != b.Count) {
    return false;
  }
  // Sorted copies: {A, A, B} and {A, B, B} are not the same set of people.
  std::array<std::int32_t, TChatMembers::kMaxMembers> x{};
  std::array<std::int32_t, TChatMembers::kMaxMembers> y{};
  const auto ia = a.Ids();
  const auto ib = b.Ids();
  std::copy(ia.begin(), ia.end(), x.begin());
  std::copy(ib.begin(), ib.end(), y.begin());
  // Only the used entries are sorted: over the whole array, the zero padding would move in front
  // of positive ids. {7, 3} becomes {3, 7} and matches {3, 7}; two empty sets match as well.
  std::sort(x.begin(), x.begin() + a.Count);
  std::sort(y.begin(), y.begin() + b.Count);
  return std::equal(x.begin(), x.begin() + a.Count, y.begin());
}

std::string_view ChatCipherBytes(const TChatMessage &message) {
  // The view points into the message, so it must not outlive it. A negative TextLength gives an
  // empty view.
  const std::size_t n = static_cast<std::size_t>(
      std::clamp<std::int32_t>(message.TextLength, 0, TChatMessage::kTextCapacity));
  return std::string_view(reinterpret_cast<const char *>(message.Text.data()), n);
}

void SetChatCipherBytes(TChatMessage &message, std::string_view cipher) {
  if (cipher.size() > TChatMessage::kTextCapacity) {
    throw std::length_error("chat message text of " + std::to_string(cipher.size()) +
                            " bytes does not fit the 2548-byte text area");
  }
  // Clears what a longer earlier text left behind. `cipher` must not view this same area, which is
  // wiped before the copy.
  message.Text.fill(0);
  std::memcpy(message.Text.data(), cipher.data(), cipher.size());
  message.TextLength = static_cast<std::int32_t>(cipher.size());
}

void EncipherChatText(TChatMessage &message, std::string_view plainUtf8, std::string_view key) {
  // The limit counts GBK bytes, so the cut belongs to the conversion; 2538 bytes pad to 2544,
  // which fits the 2548-byte area.
  const std::string plain = Utf8ToGbkCut(plainUtf8, TChatMessage::kMaxPlainText);
  SetChatCipherBytes(message, EncipherString(plain, key));
}

std::string DecipherChatText(const TChatMessage &message, std::string_view key) {
  const std::string_view cipher = ChatCipherBytes(message);
  // Rounds down to whole blocks: 20 cipher bytes give 16.
  const std::size_t whole = cipher.size() / 8 * 8;
  // A whole number of blocks always deciphers.
  return DecipherString(cipher.substr(0, whole), key).value_or(std::string());
}

void SetWebChatText(TWebChatMessage &message, std::string_view utf8) {
  const std::string gbk = Utf8ToGbkCut(utf8, TWebChatMessage::kMaxText);
  // Converting the cut bytes back keeps Text in step with the cut. TextLength counts GBK bytes:
  // two common Chinese characters are 4 here, though 6 in UTF-8.
  message.Text = GbkToUtf8(gbk);
  message.TextLength = static_cast<std::int32_t>(gbk.size());
}

std::string_view ConversationErrorText(ConversationError error) {
  switch (error) {
  case ConversationError::None:
    return "no error";
  case ConversationError::WrongSize:
    return "record of the wrong size";
  case ConversationError::TextLengthOutOfRange:
    return "chat message text length out of range";
  case ConversationError::MemberCountOutOfRange:
    return "member set of more than 30 members";
  }
  return "unknown conversation record error";
}

std::vector<std::uint8_t> EncodeChatMessageBody(const TChatMessage &message) {
  // TextLength is a public field and may not come from SetChatCipherBytes; unchecked, a negative
  // value would turn into a huge size and run the copy below past the record.
  if (message.TextLength < 0 ||
      static_cast<std::size_t>(message.TextLength) > TChatMessage::kTextCapacity) {
    throw std::length_error("chat message text length " + std::to_string(message.TextLength) +
                            " is outside 0..2548");
  }
  const auto record = EncodeRecord(message);
  const std::size_t n = static_cast<std::size_t>(message.TextLength);
  // With n = 16 this keeps 233 of the 2768 bytes, and the trailer brings the body to 236.
  std::vector<std::uint8_t> body(record.begin(), record.begin() + TChatMessage::kTextOffset + n);
  // Whatever the record holds behind the text, the wire carries zeros there.
  body.resize(body.size() + TChatMessage::kTrailer, 0);
  return body;
}

std::vector<std::uint8_t> BuildChatMessagePacket(const TChatMessage &message) {
  return BuildClientPacket(cmdChatMessage, EncodeChatMessageBody(message));
}

std::vector<std::uint8_t> BuildChatMessageCommand(const TChatMessage &message) {
  return BuildServerCommand(cmdChatMessage, EncodeChatMessageBody(message));
}

namespace {

template <class R> ConversationDecode<R> Refuse(ConversationError error) {
  ConversationDecode<R> out;
  out.Error = error;
  return out;
}

template <class R> ConversationDecode<R> DecodeWhole(std::span<const std::uint8_t> body) {
  // The size must match before a fixed-extent span is made over the body. Member counts are left
  // to the callers.
  if (body.size() != R::kSize) {
    return Refuse<R>(ConversationError::WrongSize);
  }
  ConversationDecode<R> out;
  out.Record = DecodeRecord<R>(std::span<const std::uint8_t, R::kSize>(body.data(), R::kSize));
  return out;
}

} // namespace

ConversationDecode<TChatMessage> DecodeChatMessageBody(std::span<const std::uint8_t> body) {
  // The length field lies in the fixed part, so that part must be present before it is read.
  if (body.size() < TChatMessage::kFixedSize) {
    return Refuse<TChatMessage>(ConversationError::WrongSize);
  }
  const std::int32_t n = ReadInt32(body, TChatMessage::kTextLengthOffset);
  // Checked before the sum below, where a negative n would wrap. The upper bound also keeps the
  // copy within the record: 217 + 2548 + 3 is exactly 2768.
  if (n < 0 || static_cast<std::size_t>(n) > TChatMessage::kTextCapacity) {
    return Refuse<TChatMessage>(ConversationError::TextLengthOutOfRange);
  }
  if (body.size() !=
      TChatMessage::kFixedSize + static_cast<std::size_t>(n) + TChatMessage::kTrailer) {
    return Refuse<TChatMessage>(ConversationError::WrongSize);
  }
  // The reader's way: the body at the start of a zeroed 2768-byte record.
  std::array<std::uint8_t, TChatMessage::kSize> record{};
  // A body with n = 16 leaves its trailer at offsets 233 to 235, inside the text area; TextLength
  // marks where the text ends.
  std::memcpy(record.data(), body.data(), body.size());
  ConversationDecode<TChatMessage> out;
  out.Record = DecodeRecord<TChatMessage>(record);
  if (!out.Record.Members.IsValid()) {
    return Refuse<TChatMessage>(ConversationError::MemberCountOutOfRange);
  }
  return out;
}

ConversationDecode<TChatMembers> DecodeChatMembers(std::span<const std::uint8_t> bytes) {
  auto out = DecodeWhole<TChatMembers>(bytes);
  if (out.ok() && !out.Record.IsValid()) {
    return Refuse<TChatMembers>(ConversationError::MemberCountOutOfRange);
  }
  return out;
}

ConversationDecode<TWebChatMessage> DecodeWebChatMessage(std::span<const std::uint8_t> body) {
  // There is no member set to check, and TextLength passes unchecked because Text is read up to
  // its first NUL instead.
  return DecodeWhole<TWebChatMessage>(body);
}

ConversationDecode<TChatNotice> DecodeChatNotice(std::span<const std::uint8_t> body) {
  auto out = DecodeWhole<TChatNotice>(body);
  // Any count from 0 to 30 passes; that a notice has two members is not tested here.
  if (out.ok() && !out.Record.Members.IsValid()) {
    return Refuse<TChatNotice>(ConversationError::MemberCountOutOfRange);
  }
  return out;
}

ConversationDecode<TGroupChatChange> DecodeGroupChatChange(std::span<const std::uint8_t> body) {
  auto out = DecodeWhole<TGroupChatChange>(body);
  // Each set is tested alone; how the two differ is not compared.
  if (out.ok() && (!out.Record.OldMembers.IsValid() || !out.Record.NewMembers.IsValid())) {
    return Refuse<TGroupChatChange>(ConversationError::MemberCountOutOfRange);
  }
  return out;
}

} // namespace zarvelin
