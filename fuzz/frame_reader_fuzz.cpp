// Fuzzes the link's frame reader (the one the client's reader thread and the
// stand-in server use) and the decoders of the records it hands out: the
// session records and the conversation records (chat messages with their
// cipher text, visitor messages, typing notices and nudges, membership
// changes).
//
// Input: byte 0 picks the direction (bit 0: a client's stream, checked for
// the marker) and the size of the pieces the stream is fed in (bits 1-7);
// the rest is the stream. Every command the reader hands out is decoded by
// the record of its code. A body whose size disagrees with the frame table
// is a fault; so is a conversation record refused for its size or its text
// length, which the reader has already checked. A member count out of range
// is a refusal the decoders make themselves.
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/frame_reader.h"
#include "shared/protocol/session_records.h"

#include <algorithm>
#include <cstdlib>

using namespace zarvelin;

namespace {

template <class R> void Decode(std::span<const std::uint8_t> body) {
  if (!TryDecodeRecord<R>(body)) {
    std::abort(); // the reader handed out a body of the wrong size
  }
}

// A conversation record that the reader framed may be refused only for its
// member count.
template <class R> void Checked(const ConversationDecode<R> &decoded) {
  if (decoded.Error == ConversationError::WrongSize ||
      decoded.Error == ConversationError::TextLengthOutOfRange) {
    std::abort();
  }
}

void DecodeBody(Direction from, const FrameReader::Frame &f) {
  SizeOrError fixed = FixedPartSize(from, f.code);
  if (!fixed.ok() || f.body.size() < fixed.size) {
    std::abort();
  }
  SizeOrError tail = TailSize(from, f.code, f.body.first(fixed.size));
  if (!tail.ok() || f.body.size() != fixed.size + tail.size) {
    std::abort();
  }
  switch (f.code) {
  case cmdLogin:
    Decode<TLoginRequest>(f.body);
    break;
  case cmdLoginReply:
    Decode<TLoginReply>(f.body);
    break;
  case cmdCheckName:
  case cmdCheckNameReply:
    Decode<TNameCheck>(f.body);
    break;
  case cmdRegister:
    Decode<TRegisterRequest>(f.body);
    break;
  case cmdRegisterReply:
    Decode<TRegisterReply>(f.body);
    break;
  case cmdGroupItem:
  case cmdGroupOperation:
    Decode<TGroupItem>(f.body);
    break;
  case cmdUserItem:
    Decode<TUserItem>(f.body);
    break;
  case cmdFriendReply:
  case cmdFriendNotice:
    Decode<TUserInfo>(f.body);
    break;
  case cmdChangeState:
    Decode<TStateChange>(f.body);
    break;
  case cmdPresence:
    Decode<TPresence>(f.body);
    break;
  case cmdModifyUserInfo:
  case cmdUserInfoChanged:
    Decode<TUserProfile>(f.body);
    break;
  case cmdModifyPassword:
  case cmdPasswordChanged:
    Decode<TPasswordChange>(f.body);
    break;
  case cmdFriendOperation:
    Decode<TFriendOperation>(f.body);
    break;
  case cmdAddFriend:
    Decode<TAddFriendRequest>(f.body);
    break;
  case cmdFindUsers:
    Decode<TFindRequest>(f.body);
    break;
  case cmdFindResult:
    Decode<TFindResult>(f.body);
    break;
  case cmdCompanyInfo:
    Decode<TCompanyInfo>(f.body);
    break;
  case cmdCompanyInfoReply:
    Decode<TCompanyInfoReply>(f.body);
    break;
  case cmdRoomFavorite:
  case cmdRoomItem:
    Decode<TRoomItem>(f.body);
    break;
  case cmdRoomInvite:
    Decode<TRoomInvite>(f.body);
    break;
  case cmdWebUserOnline:
  case cmdWebUserNote:
    Decode<TWebUserRecord>(f.body);
    break;
  case cmdWebUserInfo:
    if (from == Direction::ServerToClient) {
      Decode<TWebUserRecord>(f.body);
    } else {
      Decode<TIdBody>(f.body);
    }
    break;
  case cmdOpenUrl:
    Decode<TOpenUrlBody>(f.body);
    break;
  case cmdWebNotice:
    Decode<TWebNotice>(f.body);
    break;
  case cmdWebURLItem:
    Decode<TWebURLItem>(f.body);
    break;
  case cmdChatMessage: {
    const auto decoded = DecodeChatMessageBody(f.body);
    Checked(decoded);
    if (decoded.ok()) {
      // The receiver's next step: the cipher bytes back to text.
      [[maybe_unused]] const std::string text = DecipherChatText(decoded.Record);
    }
    break;
  }
  case cmdWebChatMessage:
  case cmdWebChatMessageAlt:
    Checked(DecodeWebChatMessage(f.body));
    break;
  case cmdChatNotice:
    Checked(DecodeChatNotice(f.body));
    break;
  case cmdGroupChat:
    Checked(DecodeGroupChatChange(f.body));
    break;
  case cmdSystemNotice:
    if (!DecodeSystemNotice(f.body)) {
      std::abort(); // the reader let an out-of-range length through
    }
    break;
  default:
    break; // records of other subsystems
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Direction from = (data[0] & 1) ? Direction::ClientToServer : Direction::ServerToClient;
  const std::size_t piece = (data[0] >> 1) + 1u;
  FrameReader reader(from);
  auto sink = [&](const FrameReader::Frame &f) { DecodeBody(from, f); };
  for (std::size_t at = 1; at < size; at += piece) {
    if (reader.Feed(std::span<const std::uint8_t>(data + at, std::min(piece, size - at)), sink) !=
        FrameError::None) {
      break;
    }
  }
  return 0;
}
