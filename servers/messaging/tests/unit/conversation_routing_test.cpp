// Reading the sender and the receivers of a conversation record, and the
// copies that go back to a sender.
#include "servers/messaging/conversation_routing.h"
#include "servers/messaging/tests/record_body.h"
#include "shared/protocol/command_codes.h"
#include "shared/protocol/conversation_records.h"

#include <gtest/gtest.h>

namespace zarvelin::messaging {
namespace {

// Packs conversation records with known members and checks what RouteConversationRecord reads from
// the bytes: a sender and receivers, or an error for a damaged body. ChangeBody and MessageBody
// supply well-formed starting bodies, some of which the refusal cases then spoil at one point. The
// last test turns to the copies returned to a sender, where one field alone may differ from the
// original. Lists given to either helper must be ones MakeChatMembers accepts, since its result is
// dereferenced at once.
std::vector<std::uint8_t> ChangeBody(std::int32_t sender,
                                     std::initializer_list<std::int32_t> before,
                                     std::initializer_list<std::int32_t> after) {
  TGroupChatChange c;
  c.UserId = sender;
  c.OldMembers = *MakeChatMembers(before);
  c.NewMembers = *MakeChatMembers(after);
  return testing::RecordBody(c);
}

// The span only borrows the ids, so a temporary vector is enough: it lives until the call has
// returned the packed bytes.
std::vector<std::uint8_t> MessageBody(std::int32_t sender, std::span<const std::int32_t> ids,
                                      std::string_view text = "hi") {
  TChatMessage m;
  m.SenderId = sender;
  m.Members = *MakeChatMembers(ids);
  EncipherChatText(m, text);
  return EncodeChatMessageBody(m);
}

TEST(ConversationRouting, ReceiversAreTheOtherMembersOnceEachInRecordOrder) {
  struct Case {
    const char *name;
    std::uint8_t code;
    std::vector<std::uint8_t> body;
    std::int32_t sender;
    std::vector<std::int32_t> receivers;
  };
  const std::vector<std::int32_t> pair = {9, 5};
  const std::vector<std::int32_t> outsider = {7, 8};
  const std::vector<std::int32_t> none = {};
  // A change draws its receivers from the old and new sets together: sender 5 with {5, 9} and {5,
  // 9, 12, 13} gives 9, 12, 13, with 9 once although both sets hold it. A message's sender need
  // not be a member, so 5 writing to {7, 8} reaches both.
  const std::vector<Case> cases = {
      {"message", cmdChatMessage, MessageBody(5, pair), 5, {9}},
      {"message from outside the set", cmdChatMessage, MessageBody(5, outsider), 5, {7, 8}},
      {"message to an empty set", cmdChatMessage, MessageBody(5, none), 5, {}},
      {"invitation", cmdGroupChat, ChangeBody(5, {5, 9}, {5, 9, 12, 13}), 5, {9, 12, 13}},
      {"leaving", cmdGroupChat, ChangeBody(9, {5, 9, 12}, {5, 12}), 9, {5, 12}},
  };
  for (const Case &c : cases) {
    std::string error;
    auto route = RouteConversationRecord(c.code, c.body, &error);
    // An assertion, because the route is dereferenced below; a refusal here ends the whole test,
    // not just this case.
    ASSERT_TRUE(route) << c.name << ": " << error;
    EXPECT_EQ(route->sender, c.sender) << c.name;
    EXPECT_EQ(route->receivers, c.receivers) << c.name;
  }
}

TEST(ConversationRouting, RefusesBrokenRecords) {
  const std::vector<std::int32_t> pair = {5, 9};
  // Takes the body by value, so each case spoils its own copy. The offsets used are those of a
  // member count: 92 in a message, 12 in a notice, 128 for the new set of a change.
  auto withByte = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](std::vector<std::uint8_t> b, std::size_t size) {
    b.resize(size);
    return b;
  };
  auto withLength = [](std::vector<std::uint8_t> b, std::int32_t n) {
    WriteInt32(b, TChatMessage::kTextLengthOffset, n);
    return b;
  };
  struct Case {
    const char *name;
    std::uint8_t code;
    std::vector<std::uint8_t> body;
  };
  const std::vector<Case> cases = {
      {"message count 31", cmdChatMessage, withByte(MessageBody(5, pair), 92, 31)},
      {"message id twice", cmdChatMessage, MessageBody(5, std::vector<std::int32_t>{5, 9, 12, 9})},
      {"message shorter than its n says", cmdChatMessage, cut(MessageBody(5, pair), 227)},
      {"message n negative", cmdChatMessage, withLength(MessageBody(5, pair), -8)},
      {"message n above the capacity", cmdChatMessage, withLength(MessageBody(5, pair), 2549)},
      {"message without its fixed part", cmdChatMessage, std::vector<std::uint8_t>(216)},
      {"notice of 135 bytes", cmdChatNotice, std::vector<std::uint8_t>(135)},
      {"notice count 31", cmdChatNotice, withByte(std::vector<std::uint8_t>(136), 12, 31)},
      {"change new count 31", cmdGroupChat, withByte(ChangeBody(5, {5, 9}, {5, 9}), 128, 31)},
      {"change old id twice", cmdGroupChat, ChangeBody(5, {5, 5}, {5, 9})},
      {"change of 253 bytes", cmdGroupChat, std::vector<std::uint8_t>(253)},
      {"not a conversation code", cmdWebChatMessage, std::vector<std::uint8_t>(564)},
  };
  for (const Case &c : cases) {
    // A fresh string for each case, so a message left by an earlier refusal cannot satisfy the
    // check below.
    std::string error;
    EXPECT_FALSE(RouteConversationRecord(c.code, c.body, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ConversationRouting, ReturnedCopiesChangeOnlyTheirOneField) {
  const std::vector<std::int32_t> trio = {5, 9, 12};
  const auto body = MessageBody(5, trio, "一段较长的消息文本");
  const auto back = UndeliveredChatMessage(body, 12);
  ASSERT_EQ(back.size(), body.size());
  auto decoded = DecodeChatMessageBody(back);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.Record.ReceiverId, 12);
  // Bytes 28 to 31 hold ReceiverId, checked above through the decoder; the rest must match the
  // sent body, enciphered text included.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i < 28 || i >= 32) {
      EXPECT_EQ(back[i], body[i]) << i;
    }
  }

  TWebChatMessage web;
  web.SenderId = 5;
  web.ReceiverId = 5001;
  SetWebChatText(web, "hello");
  auto encoded = EncodeRecord(web);
  const auto returned = UndeliveredWebChatMessage(encoded);
  auto again = DecodeWebChatMessage(returned);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.Record.Undelivered);
  // The same record encoded again with the flag set is the expected copy. The four-iterator
  // std::equal also fails on a difference in length.
  web.Undelivered = true;
  auto expected = EncodeRecord(web);
  EXPECT_TRUE(std::equal(returned.begin(), returned.end(), expected.begin(), expected.end()));
}

} // namespace
} // namespace zarvelin::messaging
