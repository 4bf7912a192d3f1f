/*
 * Works out who gets a conversation record, and makes the altered copies that return to a sender
 * when delivery failed. RouteConversationRecord picks the layout by code and checks the body size
 * before it reads at fixed offsets. AddMembers then fills one receiver list from one or two member
 * sets. No state is kept between calls, and the input bytes are not changed.
 */
#include "servers/messaging/conversation_routing.h"

#include "shared/base/record.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"

#include <algorithm>

namespace zarvelin::messaging {

namespace {

// Where each record keeps its sender and its member set(s).
constexpr std::size_t kNoticeSender = 4;
constexpr std::size_t kNoticeMembers = 12;
constexpr std::size_t kMessageSender = 24;
constexpr std::size_t kMessageReceiver = 28;
constexpr std::size_t kMessageMembers = 92;
constexpr std::size_t kChangeSender = 0;
constexpr std::size_t kChangeOldMembers = 4;
constexpr std::size_t kChangeNewMembers = 128;
constexpr std::size_t kWebUndelivered = 561;

bool Fail(std::string *error, const char *why) {
  if (error != nullptr) {
    *error = why;
  }
  return false;
}

// Appends the members of the set at `offset` to `route` (the sender and ids
// already there left out); false for a count above 30 or a repeated id.
bool AddMembers(std::span<const std::uint8_t> body, std::size_t offset, ConversationRoute *route,
                std::string *error) {
  auto members = DecodeChatMembers(body.subspan(offset, TChatMembers::kSize));
  if (!members.ok()) {
    return Fail(error, "member count above 30");
  }
  std::span<const std::int32_t> ids = members.Record.Ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Searches only the ids before this one. For 5, 7, 5 the third id is found at the start, and
    // the whole record is refused.
    if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
        ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail(error, "member named twice");
    }
    // A change of members runs through here twice with the same route, so someone in both sets is
    // added once. With sender 1, old set 1, 2, 3 and new set 1, 2, 4, the receivers are 2, 3, 4.
    if (ids[i] != route->sender && std::find(route->receivers.begin(), route->receivers.end(),
                                             ids[i]) == route->receivers.end()) {
      route->receivers.push_back(ids[i]);
    }
  }
  return true;
}

} // namespace

std::optional<ConversationRoute>
RouteConversationRecord(std::uint8_t code, std::span<const std::uint8_t> body, std::string *error) {
  ConversationRoute route;
  switch (code) {
  case cmdChatNotice:
    if (body.size() != TChatNotice::kSize) {
      Fail(error, "wrong size");
      return std::nullopt;
    }
    route.sender = ReadInt32(body, kNoticeSender);
    if (!AddMembers(body, kNoticeMembers, &route, error)) {
      return std::nullopt;
    }
    return route;
  case cmdChatMessage: {
    // The frame reader has checked n; the size is checked again here so that
    // the function stands on its own.
    if (body.size() < TChatMessage::kFixedSize) {
      Fail(error, "wrong size");
      return std::nullopt;
    }
    const std::int32_t n = ReadInt32(body, TChatMessage::kTextLengthOffset);
    // The sign is tested before the cast, which would turn a negative length into a huge one. The
    // body must then match the length exactly, with no bytes left over.
    if (n < 0 || static_cast<std::size_t>(n) > TChatMessage::kTextCapacity ||
        body.size() !=
            TChatMessage::kFixedSize + static_cast<std::size_t>(n) + TChatMessage::kTrailer) {
      Fail(error, "wrong size");
      return std::nullopt;
    }
    route.sender = ReadInt32(body, kMessageSender);
    if (!AddMembers(body, kMessageMembers, &route, error)) {
      return std::nullopt;
    }
    return route;
  }
  case cmdGroupChat:
    if (body.size() != TGroupChatChange::kSize) {
      Fail(error, "wrong size");
      return std::nullopt;
    }
    route.sender = ReadInt32(body, kChangeSender);
    // The old set goes first, which gives the order of the receivers.
    if (!AddMembers(body, kChangeOldMembers, &route, error) ||
        !AddMembers(body, kChangeNewMembers, &route, error)) {
      return std::nullopt;
    }
    return route;
  default:
    Fail(error, "not a conversation record");
    return std::nullopt;
  }
}

std::vector<std::uint8_t> UndeliveredChatMessage(std::span<const std::uint8_t> body,
                                                 std::int32_t member) {
  std::vector<std::uint8_t> copy(body.begin(), body.end());
  // Overwrites the field in place, so the size and the other bytes stay as they were sent.
  WriteInt32(copy, kMessageReceiver, member);
  return copy;
}

std::vector<std::uint8_t> UndeliveredWebChatMessage(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> copy(body.begin(), body.end());
  // The body must be longer than 561 bytes for this write; the caller has to see to that.
  WriteUInt8(copy, kWebUndelivered, 1);
  return copy;
}

} // namespace zarvelin::messaging
