#pragma once
// Who a conversation record goes to. The server forwards a chat notice
// (103), a chat message (104) or a membership change (170) to every other
// member of the conversation, as the very bytes the sender sent; this reads
// the sender and the members out of the body without rebuilding it.
//
// A membership change goes to the members of the old and of the new set:
// the members who stay need it (their window of the old set takes the new
// set); the invited ones have no window of the old set, so it does nothing
// there, and the leaver is the sender.
//
// Thread: plain functions over bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvelin::messaging {

struct ConversationRoute {
  std::int32_t sender = 0; // the id the record names as its sender
  // Every member but the sender, each once, in the order of the record (old
  // set first for a membership change).
  std::vector<std::int32_t> receivers;
};

// The route of a 103, 104 or 170 body as the frame reader hands it over;
// nothing (with the reason in `error`) when the body has the wrong size, a
// member set counts more than 30 members or names an id twice, or the code
// is none of the three.
std::optional<ConversationRoute> RouteConversationRecord(std::uint8_t code,
                                                         std::span<const std::uint8_t> body,
                                                         std::string *error = nullptr);

// A chat message (104 body) returned to its sender because `member` could not
// be reached: the same bytes with the receiver field naming that member.
std::vector<std::uint8_t> UndeliveredChatMessage(std::span<const std::uint8_t> body,
                                                 std::int32_t member);

// A visitor message (33 body, 564 bytes) returned to its sender because the
// visitor could not be reached: the same bytes with the undelivered flag set.
std::vector<std::uint8_t> UndeliveredWebChatMessage(std::span<const std::uint8_t> body);

} // namespace zarvelin::messaging
