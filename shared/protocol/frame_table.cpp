/*
 * Maps a direction and a command code to its size rule, and from that rule works out how many
 * bytes a reader must take in two steps. Hand-written rule lists are turned at compile time into
 * 256-entry index arrays, and static assertions compare the lists with one another and with the
 * record types, so a wrong row stops the build. At run time every lookup goes through
 * FindCommandRule. FixedPartSize must come before TailSize, because TailSize reads its length out
 * of the fixed part that the first step sized. Nothing is modified after compilation.
 */
#include "shared/protocol/frame_table.h"

#include "shared/base/record.h"
#include "shared/protocol/conversation_records.h"
#include "shared/protocol/session_records.h"

#include <array>
#include <limits>

namespace zarvelin {

namespace {

// Builds a rule for a body of one constant size. The tail limit of 0 matches TailSize, which
// returns 0 for this shape without looking at the bytes.
constexpr CommandRule Fixed(std::uint8_t code, std::string_view name, std::size_t size) {
  return {code, name, BodyShape::Fixed, size, 0};
}

// Both direction lists take their chat row from here, so the two cannot drift apart. The longest
// body is 217 fixed bytes plus a tail of 2548 + 3 = 2551, which makes 2768.
constexpr CommandRule ChatMessage() {
  return {cmdChatMessage, "cmdChatMessage", BodyShape::ChatMessage, kChatMessageFixedSize,
          kChatMessageMaxText + kChatMessageTrailer};
}

// Bodies the server sends.
constexpr CommandRule kFromServer[] = {
    Fixed(cmdRoomFavorite, "cmdRoomFavorite", 60),
    Fixed(cmdRoomItem, "cmdRoomItem", 60),
    Fixed(cmdRoomInvite, "cmdRoomInvite", 976),
    Fixed(cmdWebUserNote, "cmdWebUserNote", 584),
    Fixed(cmdCompanyInfoReply, "cmdCompanyInfoReply", 1040),
    Fixed(cmdWebUserInfo, "cmdWebUserInfo", 584),
    Fixed(cmdWebUserOnline, "cmdWebUserOnline", 584),
    Fixed(cmdWebChatMessage, "cmdWebChatMessage", 564),
    Fixed(cmdWebChatMessageAlt, "cmdWebChatMessageAlt", 564),
    Fixed(cmdPresence, "cmdPresence", 12),
    Fixed(cmdOpenUrl, "cmdOpenUrl", 101),
    Fixed(cmdLoginReply, "cmdLoginReply", 2452),
    Fixed(cmdCheckNameReply, "cmdCheckNameReply", 52),
    Fixed(cmdRegisterReply, "cmdRegisterReply", 255),
    Fixed(cmdGroupItem, "cmdGroupItem", 36),
    Fixed(cmdUserItem, "cmdUserItem", 372),
    Fixed(cmdListEnd, "cmdListEnd", 0),
    Fixed(cmdWebURLItem, "cmdWebURLItem", 136),
    Fixed(cmdChangeState, "cmdChangeState", 72),
    Fixed(cmdUserInfoChanged, "cmdUserInfoChanged", 244),
    Fixed(cmdPasswordChanged, "cmdPasswordChanged", 40),
    Fixed(cmdFriendReply, "cmdFriendReply", 368),
    Fixed(cmdGroupOperation, "cmdGroupOperation", 36),
    Fixed(cmdAddFriend, "cmdAddFriend", 148),
    Fixed(cmdFriendNotice, "cmdFriendNotice", 368),
    Fixed(cmdFindResult, "cmdFindResult", 108),
    Fixed(cmdFindEnd, "cmdFindEnd", 0),
    Fixed(cmdGroupChat, "cmdGroupChat", 252),
    ChatMessage(),
    Fixed(cmdAudioInvite, "cmdAudioInvite", 172),
    Fixed(cmdAudioReply, "cmdAudioReply", 52),
    Fixed(cmdAudioCancel, "cmdAudioCancel", 8),
    Fixed(cmdAudioStop, "cmdAudioStop", 8),
    Fixed(cmdFileOffer, "cmdFileOffer", 400),
    Fixed(cmdFileReply, "cmdFileReply", 128),
    Fixed(cmdFileCancel, "cmdFileCancel", 88),
    Fixed(cmdFileInterrupt, "cmdFileInterrupt", 92),
    Fixed(cmdFileFinished, "cmdFileFinished", 92),
    Fixed(cmdVideoInvite, "cmdVideoInvite", 212),
    Fixed(cmdVideoFormat, "cmdVideoFormat", 264),
    Fixed(cmdVideoCancel, "cmdVideoCancel", 8),
    Fixed(cmdVideoReply, "cmdVideoReply", 92),
    Fixed(cmdVideoStop, "cmdVideoStop", 8),
    Fixed(cmdScreenInvite, "cmdScreenInvite", 180),
    Fixed(cmdScreenCancel, "cmdScreenCancel", 8),
    Fixed(cmdScreenReply, "cmdScreenReply", 52),
    Fixed(cmdScreenStop, "cmdScreenStop", 8),
    Fixed(cmdChatNotice, "cmdChatNotice", 136),
    {cmdSystemNotice, "cmdSystemNotice", BodyShape::SystemNotice, kSystemNoticeHeaderSize,
     kSystemNoticeMaxText},
    Fixed(cmdWebNotice, "cmdWebNotice", 112),
};

// Records the client sends (the packet adds the 9-byte head).
constexpr CommandRule kFromClient[] = {
    Fixed(cmdLogin, "cmdLogin", 108),
    Fixed(cmdCheckName, "cmdCheckName", 52),
    Fixed(cmdRegister, "cmdRegister", 173),
    Fixed(cmdChangeState, "cmdChangeState", 72),
    Fixed(cmdModifyUserInfo, "cmdModifyUserInfo", 244),
    Fixed(cmdModifyPassword, "cmdModifyPassword", 40),
    Fixed(cmdFriendOperation, "cmdFriendOperation", 92),
    Fixed(cmdWebChatMessage, "cmdWebChatMessage", 564),
    Fixed(cmdAskWebUser, "cmdAskWebUser", 4),
    Fixed(cmdKeepAlive, "cmdKeepAlive", 4),
    Fixed(cmdChatNotice, "cmdChatNotice", 136),
    ChatMessage(),
    Fixed(cmdGroupOperation, "cmdGroupOperation", 36),
    Fixed(cmdAddFriend, "cmdAddFriend", 148),
    Fixed(cmdFindUsers, "cmdFindUsers", 114),
    Fixed(cmdGroupChat, "cmdGroupChat", 252),
    Fixed(cmdCompanyInfo, "cmdCompanyInfo", 936),
    Fixed(cmdWebUserNote, "cmdWebUserNote", 584),
    Fixed(cmdWebUserInfo, "cmdWebUserInfo", 4),
    Fixed(cmdFileOffer, "cmdFileOffer", 400),
    Fixed(cmdFileReply, "cmdFileReply", 128),
    Fixed(cmdFileCancel, "cmdFileCancel", 88),
    Fixed(cmdFileInterrupt, "cmdFileInterrupt", 92),
    Fixed(cmdFileFinished, "cmdFileFinished", 92),
    Fixed(cmdAudioInvite, "cmdAudioInvite", 172),
    Fixed(cmdAudioReply, "cmdAudioReply", 52),
    Fixed(cmdAudioCancel, "cmdAudioCancel", 8),
    Fixed(cmdAudioStop, "cmdAudioStop", 8),
    Fixed(cmdVideoInvite, "cmdVideoInvite", 212),
    Fixed(cmdVideoCancel, "cmdVideoCancel", 8),
    Fixed(cmdVideoReply, "cmdVideoReply", 92),
    Fixed(cmdVideoStop, "cmdVideoStop", 8),
    Fixed(cmdVideoFormat, "cmdVideoFormat", 264),
    Fixed(cmdScreenInvite, "cmdScreenInvite", 180),
    Fixed(cmdScreenCancel, "cmdScreenCancel", 8),
    Fixed(cmdScreenReply, "cmdScreenReply", 52),
    Fixed(cmdScreenStop, "cmdScreenStop", 8),
    Fixed(cmdSessionReport, "cmdSessionReport", 20),
    Fixed(cmdSessionReportRelayed, "cmdSessionReportRelayed", 52),
};

// Records the web visitor sends: no marker, and the client's sizes for the
// media and file control records.
constexpr CommandRule kFromVisitor[] = {
    Fixed(cmdWebLogin, "cmdWebLogin", 584),
    Fixed(cmdWebChatMessageAlt, "cmdWebChatMessageAlt", 564),
    Fixed(cmdFileOffer, "cmdFileOffer", 400),
    Fixed(cmdFileReply, "cmdFileReply", 128),
    Fixed(cmdFileCancel, "cmdFileCancel", 88),
    Fixed(cmdFileInterrupt, "cmdFileInterrupt", 92),
    Fixed(cmdFileFinished, "cmdFileFinished", 92),
    Fixed(cmdAudioInvite, "cmdAudioInvite", 172),
    Fixed(cmdAudioReply, "cmdAudioReply", 52),
    Fixed(cmdAudioCancel, "cmdAudioCancel", 8),
    Fixed(cmdAudioStop, "cmdAudioStop", 8),
    Fixed(cmdVideoInvite, "cmdVideoInvite", 212),
    Fixed(cmdVideoCancel, "cmdVideoCancel", 8),
    Fixed(cmdVideoReply, "cmdVideoReply", 92),
    Fixed(cmdVideoStop, "cmdVideoStop", 8),
};

// What the server sends the web visitor on top of the client's commands.
constexpr CommandRule kPeerUserItem = Fixed(cmdPeerUserItem, "cmdPeerUserItem", 372);

// Marks a code that has no rule. Zero cannot serve, since it is the position of the first row in
// each list.
constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

// code -> index into the rule list, for a lookup per command without a search.
template <std::size_t N>
constexpr std::array<std::size_t, 256> IndexRules(const CommandRule (&rules)[N]) {
  // One slot for each value a std::uint8_t can hold, so a lookup by code needs no range check.
  std::array<std::size_t, 256> index{};
  // Without this fill the value-initialised zeros would make every unlisted code resolve to the
  // first rule.
  index.fill(kNoIndex);
  for (std::size_t i = 0; i < N; ++i) {
    // A slot that is already taken means a second row for the same code. Letting it overwrite the
    // first would leave a row that no lookup reaches.
    if (index[rules[i].code] != kNoIndex) {
      throw "a code is listed twice for one direction"; // stops the constant evaluation
    }
    index[rules[i].code] = i;
  }
  return index;
}

// The constexpr variables force IndexRules to run during compilation, which is what turns its
// throw into a build error. Rows may be reordered freely, because the positions are computed again
// from the lists.
constexpr auto kFromServerIndex = IndexRules(kFromServer);
constexpr auto kFromClientIndex = IndexRules(kFromClient);
constexpr auto kFromVisitorIndex = IndexRules(kFromVisitor);

// The visitor's control records have the client's sizes.
constexpr bool VisitorAgreesWithClient() {
  for (const CommandRule &v : kFromVisitor) {
    // This may be kNoIndex, so it must not be used as a subscript before the test below.
    std::size_t c = kFromClientIndex[v.code];
    // These two codes are not required to match a client row. Their sizes are compared directly
    // with TWebUserRecord and TWebChatMessage further down.
    if (v.code == cmdWebLogin || v.code == cmdWebChatMessageAlt) {
      continue;
    }
    // The kNoIndex test has to come first: the short circuit keeps the subscript within
    // kFromClient. A visitor code that the client list lacks therefore counts as a disagreement,
    // just like a different size.
    if (c == kNoIndex || kFromClient[c].fixedSize != v.fixedSize) {
      return false;
    }
  }
  // FindCommandRule tests for cmdPeerUserItem before it falls back to the server list, so a row
  // for that code in kFromServer would be hidden from the ServerToVisitor direction.
  return kFromServerIndex[cmdPeerUserItem] == kNoIndex;
}
static_assert(VisitorAgreesWithClient());

// A code that travels both ways has one name, and the same body both ways
// except cmdWebUserInfo (a visitor record from the server, a visitor id from
// the client).
constexpr bool DirectionsAgree() {
  // Walking the client rows alone is enough, since a code used both ways must appear among them.
  // Codes that only the server sends are never visited.
  for (const CommandRule &c : kFromClient) {
    std::size_t s = kFromServerIndex[c.code];
    if (s == kNoIndex) {
      continue;
    }
    const CommandRule &r = kFromServer[s];
    // Name and shape must match even for cmdWebUserInfo. CommandName depends on the equal names,
    // as it takes the first match without knowing the direction.
    if (r.name != c.name || r.shape != c.shape) {
      return false;
    }
    // For cmdWebUserInfo the server row says 584 bytes and the client row 4, so only the size
    // comparison is waived.
    if (c.code != cmdWebUserInfo && (r.fixedSize != c.fixedSize || r.maxTail != c.maxTail)) {
      return false;
    }
  }
  return true;
}
static_assert(DirectionsAgree());

// Finds the largest fixed part plus longest tail over the server and client lists. The chat row
// wins with 2768, ahead of cmdLoginReply with 2452 and cmdSystemNotice with 112 + 2048 = 2160. The
// visitor rows are not walked; the largest of them is 584.
constexpr std::size_t LargestBody() {
  std::size_t most = 0;
  for (const CommandRule &r : kFromServer) {
    most = std::max(most, r.fixedSize + r.maxTail);
  }
  for (const CommandRule &r : kFromClient) {
    most = std::max(most, r.fixedSize + r.maxTail);
  }
  return most;
}
// FrameReader copies bodies into an array of kMaxBodySize bytes and relies on the sizes from this
// table to stay inside it. A larger row must come with a larger constant, or the build stops here.
static_assert(LargestBody() == kMaxBodySize);

// Gives the fixed part only, for the assertions below. Any direction other than ServerToClient
// reads the client list, so visitor rows are checked through kFromVisitorIndex instead.
constexpr std::size_t BodySize(Direction from, std::uint8_t code) {
  std::size_t i =
      from == Direction::ServerToClient ? kFromServerIndex[code] : kFromClientIndex[code];
  if (i == kNoIndex) {
    // A missing row yields a value that no record size equals, so the assertion that asked for it
    // fails.
    return kNoIndex;
  }
  return from == Direction::ServerToClient ? kFromServer[i].fixedSize : kFromClient[i].fixedSize;
}

// The table and the session records must agree.
constexpr auto S2C = Direction::ServerToClient;
constexpr auto C2S = Direction::ClientToServer;
// Each assertion ties a number typed into a list to the size of the record type. When a record
// changes its layout, the matching rows must change in the same edit, in both directions where the
// code travels both ways.
static_assert(BodySize(C2S, cmdLogin) == TLoginRequest::kSize);
// If the visitor row were removed, the subscript would be out of bounds, which a constant
// expression rejects, so this also proves that the row exists.
static_assert(kFromVisitor[kFromVisitorIndex[cmdWebLogin]].fixedSize == TWebUserRecord::kSize);
static_assert(kFromVisitor[kFromVisitorIndex[cmdWebChatMessageAlt]].fixedSize ==
              TWebChatMessage::kSize);
static_assert(kPeerUserItem.fixedSize == TUserItem::kSize);
static_assert(BodySize(S2C, cmdLoginReply) == TLoginReply::kSize);
static_assert(BodySize(C2S, cmdCheckName) == TNameCheck::kSize);
static_assert(BodySize(S2C, cmdCheckNameReply) == TNameCheck::kSize);
static_assert(BodySize(C2S, cmdRegister) == TRegisterRequest::kSize);
static_assert(BodySize(S2C, cmdRegisterReply) == TRegisterReply::kSize);
static_assert(BodySize(S2C, cmdGroupItem) == TGroupItem::kSize);
static_assert(BodySize(S2C, cmdGroupOperation) == TGroupItem::kSize);
static_assert(BodySize(C2S, cmdGroupOperation) == TGroupItem::kSize);
static_assert(BodySize(S2C, cmdUserItem) == TUserItem::kSize);
static_assert(BodySize(S2C, cmdFriendReply) == TUserInfo::kSize);
static_assert(BodySize(S2C, cmdFriendNotice) == TUserInfo::kSize);
static_assert(BodySize(S2C, cmdWebURLItem) == TWebURLItem::kSize);
static_assert(BodySize(S2C, cmdChangeState) == TStateChange::kSize);
static_assert(BodySize(C2S, cmdChangeState) == TStateChange::kSize);
static_assert(BodySize(S2C, cmdPresence) == TPresence::kSize);
static_assert(BodySize(C2S, cmdModifyUserInfo) == TUserProfile::kSize);
static_assert(BodySize(S2C, cmdUserInfoChanged) == TUserProfile::kSize);
static_assert(BodySize(C2S, cmdModifyPassword) == TPasswordChange::kSize);
static_assert(BodySize(S2C, cmdPasswordChanged) == TPasswordChange::kSize);
static_assert(BodySize(C2S, cmdFriendOperation) == TFriendOperation::kSize);
static_assert(BodySize(C2S, cmdAddFriend) == TAddFriendRequest::kSize);
static_assert(BodySize(S2C, cmdAddFriend) == TAddFriendRequest::kSize);
static_assert(BodySize(C2S, cmdFindUsers) == TFindRequest::kSize);
static_assert(BodySize(S2C, cmdFindResult) == TFindResult::kSize);
static_assert(BodySize(C2S, cmdCompanyInfo) == TCompanyInfo::kSize);
static_assert(BodySize(S2C, cmdCompanyInfoReply) == TCompanyInfoReply::kSize);
static_assert(BodySize(S2C, cmdRoomFavorite) == TRoomItem::kSize);
static_assert(BodySize(S2C, cmdRoomItem) == TRoomItem::kSize);
static_assert(BodySize(S2C, cmdRoomInvite) == TRoomInvite::kSize);
static_assert(BodySize(S2C, cmdWebUserOnline) == TWebUserRecord::kSize);
static_assert(BodySize(S2C, cmdWebUserNote) == TWebUserRecord::kSize);
static_assert(BodySize(C2S, cmdWebUserNote) == TWebUserRecord::kSize);
static_assert(BodySize(S2C, cmdWebUserInfo) == TWebUserRecord::kSize);
// The client's form of this code is the 4-byte one that DirectionsAgree exempts, hence a different
// record type from the server's line above.
static_assert(BodySize(C2S, cmdWebUserInfo) == TIdBody::kSize);
static_assert(BodySize(C2S, cmdAskWebUser) == TIdBody::kSize);
static_assert(BodySize(C2S, cmdKeepAlive) == TIdBody::kSize);
static_assert(BodySize(S2C, cmdOpenUrl) == TOpenUrlBody::kSize);
// Compares the 112-byte header alone; the text that follows is bounded by maxTail, not by this
// size.
static_assert(BodySize(S2C, cmdSystemNotice) == TSystemNotice::kSize);
static_assert(BodySize(S2C, cmdWebNotice) == TWebNotice::kSize);
static_assert(BodySize(S2C, cmdWebChatMessage) == TWebChatMessage::kSize);
static_assert(BodySize(C2S, cmdWebChatMessage) == TWebChatMessage::kSize);
static_assert(BodySize(S2C, cmdWebChatMessageAlt) == TWebChatMessage::kSize);
static_assert(BodySize(S2C, cmdChatNotice) == TChatNotice::kSize);
static_assert(BodySize(C2S, cmdChatNotice) == TChatNotice::kSize);
static_assert(BodySize(S2C, cmdGroupChat) == TGroupChatChange::kSize);
static_assert(BodySize(C2S, cmdGroupChat) == TGroupChatChange::kSize);
static_assert(BodySize(S2C, cmdChatMessage) == TChatMessage::kFixedSize);
static_assert(BodySize(C2S, cmdChatMessage) == TChatMessage::kFixedSize);
// BodySize leaves the tail out, so the limit of 2551 bytes needs its own comparison with the
// record.
static_assert(ChatMessage().maxTail == TChatMessage::kTextCapacity + TChatMessage::kTrailer);

} // namespace

// The result points into a constant table that lives as long as the program, so callers may keep
// the pointer and must not free it. The cost is one array read per lookup, whatever the length of
// the list.
const CommandRule *FindCommandRule(Direction from, std::uint8_t code) {
  if (from == Direction::VisitorToServer) {
    std::size_t i = kFromVisitorIndex[code];
    return i == kNoIndex ? nullptr : &kFromVisitor[i];
  }
  if (from == Direction::ServerToVisitor) {
    // Must be tested before the direction is rewritten below, because the server list has no row
    // for this code.
    if (code == cmdPeerUserItem) {
      return &kPeerUserItem;
    }
    // From here a visitor's incoming stream is treated as the client's, so a row added to
    // kFromServer applies to both links.
    from = Direction::ServerToClient;
  }
  if (from == Direction::ServerToClient) {
    std::size_t i = kFromServerIndex[code];
    return i == kNoIndex ? nullptr : &kFromServer[i];
  }
  // Of the four directions only ClientToServer gets this far.
  std::size_t i = kFromClientIndex[code];
  return i == kNoIndex ? nullptr : &kFromClient[i];
}

// Takes no direction, so it tries the server list and then the client list. The order does not
// affect the result, as DirectionsAgree guarantees one name per shared code. A code that none of
// the lookups match gives an empty view.
std::string_view CommandName(std::uint8_t code) {
  if (const CommandRule *r = FindCommandRule(Direction::ServerToClient, code)) {
    return r->name;
  }
  if (const CommandRule *r = FindCommandRule(Direction::ClientToServer, code)) {
    return r->name;
  }
  // The two lookups above use directions that do not consult kPeerUserItem, so it needs a test of
  // its own.
  if (code == cmdPeerUserItem) {
    return kPeerUserItem.name;
  }
  return {};
}

std::string_view FrameErrorText(FrameError error) {
  switch (error) {
  case FrameError::None:
    return "no error";
  case FrameError::UnknownCode:
    return "unknown command code";
  case FrameError::LengthOutOfRange:
    return "length field out of range";
  case FrameError::BadFixedPart:
    return "fixed part of the wrong size";
  case FrameError::BadMarker:
    return "packet does not start with the marker";
  }
  // Reached only by a value that is not one of the enumerators, since every case returns.
  return "unknown frame error";
}

// Callers must test ok() and not the size: cmdListEnd is a valid command with a fixed part of 0
// bytes, and an unknown code also carries size 0.
SizeOrError FixedPartSize(Direction from, std::uint8_t code) {
  const CommandRule *rule = FindCommandRule(from, code);
  if (rule == nullptr) {
    return {0, FrameError::UnknownCode};
  }
  return {rule->fixedSize, FrameError::None};
}

// Looks the rule up again from the code, so it needs nothing remembered from FixedPartSize. The
// direction and code must be the same in both calls, or the size test below compares against
// another rule.
SizeOrError TailSize(Direction from, std::uint8_t code, std::span<const std::uint8_t> fixedPart) {
  const CommandRule *rule = FindCommandRule(from, code);
  if (rule == nullptr) {
    return {0, FrameError::UnknownCode};
  }
  // The exact match guarantees that the length field is present before it is read. The notice's
  // field takes bytes 108 to 111 of a 112-byte header, so a header even one byte short would not
  // contain it.
  if (fixedPart.size() != rule->fixedSize) {
    return {0, FrameError::BadFixedPart};
  }
  switch (rule->shape) {
  case BodyShape::Fixed:
    return {0, FrameError::None};
  case BodyShape::ChatMessage: {
    std::int32_t n = ReadInt32(fixedPart, kChatMessageLengthOffset);
    // The length comes off the wire as a signed number, so negatives are refused before the cast
    // to an unsigned type. The upper limit keeps the later addition small and the body within
    // kMaxBodySize.
    if (n < 0 || static_cast<std::size_t>(n) > kChatMessageMaxText) {
      return {0, FrameError::LengthOutOfRange};
    }
    // The trailer is counted even for empty text: n = 0 gives a tail of 3, n = 5 gives 8 and a
    // body of 225, and n = 2548 gives the full 2551. A length of 2549 has already been refused.
    return {static_cast<std::size_t>(n) + kChatMessageTrailer, FrameError::None};
  }
  case BodyShape::SystemNotice: {
    std::int32_t n = ReadInt32(fixedPart, kSystemNoticeLengthOffset);
    // Same test with the notice's own limit: 2048 is accepted and makes a body of 2160 bytes, 2049
    // is refused.
    if (n < 0 || static_cast<std::size_t>(n) > kSystemNoticeMaxText) {
      return {0, FrameError::LengthOutOfRange};
    }
    // No trailer is added here, so a notice with n = 0 ends with its header.
    return {static_cast<std::size_t>(n), FrameError::None};
  }
  }
  // Each known shape returns inside the switch; this covers a shape value outside the enumeration.
  return {0, FrameError::UnknownCode};
}

} // namespace zarvelin
