/*
 * Pins the byte layout and limits of the chat records by comparing encoded output with
 * hand-written bytes and decoding it back. HelloFrom1001 supplies a valid message, which tests
 * copy and then push past a limit. Building and decoding fail in different ways: the builders
 * throw or cut overlong input, while the decoders return a result whose Error must be checked
 * before its Record means anything. The golden bytes are written out by hand, so a mistake made
 * alike in encoder and decoder still shows. Offsets are relative to the body, which starts 9 bytes
 * into a client packet and 1 byte into a server command.
 */
#include "shared/protocol/conversation_records.h"

#include "shared/protocol/frame_reader.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/tests/golden_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarvelin;

namespace {

using namespace zarvelin::golden;

// Returned by value, so a test may damage its message without touching another test's. ReceiverId,
// Italic and the other unset fields keep their defaults, which the golden packet expects to be
// zero. Enciphering sets the text and TextLength together: the 5 bytes of "hello" become 8 cipher
// bytes.
TChatMessage HelloFrom1001() {
  TChatMessage m;
  m.SendTime = "2024-05-03 14:05:09";
  m.SenderId = 1001;
  m.FontName = "宋体";
  m.FontColor = 0x0000FF; // red
  m.FontSize = 9;
  m.Bold = true;
  m.Members = *MakeChatMembers({1001, 1002});
  EncipherChatText(m, "hello");
  return m;
}

TEST(ConversationRecords, HelloPacketGoldenBytesAndDecoding) {
  // clang-format off
  const ByteVec want = Cat({
      Str("Zarvelin"), {0x68},                         // head: marker, cmdChatMessage
      {19}, Str("2024-05-03 14:05:09"), Zeros(1),      // 0   send time
      Zeros(3),                                        // 21  filler
      Le32(1001),                                      // 24  sender
      Le32(0),                                         // 28  receiver: the whole set
      Le32(8),                                         // 32  n
      Zeros(21),                                       // 36  reserved
      {4, 0xCB, 0xCE, 0xCC, 0xE5}, Zeros(16),          // 57  font "宋体"
      Zeros(2),                                        // 78  filler
      Le32(0xFF),                                      // 80  colour
      {9, 1, 0, 0, 0},                                 // 84  size, bold, italic, underline, strike
      Zeros(3),                                        // 89  filler
      {2}, Zeros(3), Le32(1001), Le32(1002), Zeros(112), // 92 members
      {0},                                             // 216 automatic reply
      {0xEB, 0x1A, 0xFE, 0xF8, 0x43, 0x4B, 0xBB, 0xB7}, // 217 cipher bytes of "hello"
      Zeros(3),                                        // trailer
  });
  // clang-format on
  ASSERT_EQ(want.size(), 237u);
  // The total is 9 head bytes, 217 fixed bytes, 8 cipher bytes and 3 trailer bytes, which makes
  // 237. Any field that moves shifts all the bytes behind it, so a change here breaks the format
  // for peers that are already deployed.
  EXPECT_EQ(BuildChatMessagePacket(HelloFrom1001()), want);

  // What the server sends on: the code, then the same body. It frames and
  // decodes back to the message.
  const ByteVec command = BuildChatMessageCommand(HelloFrom1001());
  // Dropping the 8 marker bytes leaves the code byte as the first byte of a server command.
  ASSERT_EQ(command, ByteVec(want.begin() + 8, want.end()));
  FrameReader reader(Direction::ServerToClient);
  // The checks on the message sit inside the callback and would pass unnoticed if it were never
  // called. The count proves that it ran exactly once.
  int frames = 0;
  ASSERT_EQ(reader.Feed(command,
                        [&](const FrameReader::Frame &f) {
                          ++frames;
                          EXPECT_EQ(f.code, cmdChatMessage);
                          // A failed ASSERT inside the lambda leaves only the lambda, so the test
                          // goes on to the frame count afterwards.
                          const auto got = DecodeChatMessageBody(f.body);
                          ASSERT_TRUE(got.ok()) << ConversationErrorText(got.Error);
                          const TChatMessage &m = got.Record;
                          EXPECT_EQ(m.SendTime, "2024-05-03 14:05:09");
                          EXPECT_EQ(m.SenderId, 1001);
                          EXPECT_EQ(m.ReceiverId, 0);
                          EXPECT_EQ(m.TextLength, 8);
                          EXPECT_EQ(m.FontName, "宋体");
                          EXPECT_EQ(m.FontColor, 0xFF);
                          EXPECT_EQ(m.FontSize, 9);
                          EXPECT_TRUE(m.Bold);
                          EXPECT_FALSE(m.Italic || m.Underline || m.StrikeOut || m.AutoReply);
                          // The ids are given in reverse on purpose: membership is compared
                          // without regard to order.
                          EXPECT_TRUE(SameConversation(m.Members, *MakeChatMembers({1002, 1001})));
                          EXPECT_EQ(DecipherChatText(m), "hello");
                        }),
            FrameError::None);
  EXPECT_EQ(frames, 1);
}

TEST(ConversationRecords, ChatMessageLengthsOnTheWire) {
  // The longest text a sender makes: 2538 plain bytes pad to 2544 cipher bytes.
  TChatMessage longest = HelloFrom1001();
  // The 3000 bytes are cut to 2538 before enciphering. 2544 is 318 blocks of 8, and it stays below
  // the 2548 bytes of the text area.
  EncipherChatText(longest, std::string(3000, 'x'));
  EXPECT_EQ(longest.TextLength, 2544);
  EXPECT_EQ(DecipherChatText(longest), std::string(2538, 'x'));
  // Garbage behind the text never reaches the wire.
  longest.Text[2544] = 0x55;
  longest.Text[2547] = 0x66;
  // 9 head, 217 fixed, 2544 text and 3 trailer bytes make 2773. The trailer has to be written as
  // zeros and not copied from Text, or the 0x55 placed just behind the text would show up as its
  // first byte.
  const ByteVec packet = BuildChatMessagePacket(longest);
  ASSERT_EQ(packet.size(), 2773u);
  EXPECT_EQ(ByteVec(packet.end() - 3, packet.end()), Zeros(3));

  // Chinese text is cut on a character boundary: 1269 two-byte characters.
  TChatMessage chinese = HelloFrom1001();
  std::string many;
  // 1300 characters of two bytes are 2600 bytes, enough to go over the 2538 limit.
  for (int i = 0; i < 1300; ++i) {
    many += "好";
  }
  EncipherChatText(chinese, many);
  EXPECT_EQ(DecipherChatText(chinese).size(), 2538u);

  TChatMessage empty = HelloFrom1001();
  // With no cipher bytes only the head, the fixed part and the trailer remain: 9 + 217 + 3 = 229.
  SetChatCipherBytes(empty, "");
  EXPECT_EQ(BuildChatMessagePacket(empty).size(), 229u);

  TChatMessage tooLong = HelloFrom1001();
  // The text area holds 2548 bytes, so 2549 is the first size that cannot be stored.
  EXPECT_THROW(SetChatCipherBytes(tooLong, std::string(2549, 'c')), std::length_error);
  // TextLength is a plain field that can be set without the setter, so the encoder has to check
  // the range itself before it uses the number as a byte count. Both ends are tried, one above the
  // area and one below zero.
  tooLong.TextLength = 2549;
  EXPECT_THROW(EncodeChatMessageBody(tooLong), std::length_error);
  tooLong.TextLength = -1;
  EXPECT_THROW(EncodeChatMessageBody(tooLong), std::length_error);
  // The generic builder refuses the record: it would send all 2768 bytes.
  EXPECT_THROW(BuildClientPacket(cmdChatMessage, tooLong), std::logic_error);
}

// A received body must be exactly 220 + n bytes long: 217 fixed, n of text and 3 of trailer. The
// range of n is judged apart from the size. In the 2549 case the size 2769 agrees with n, so only
// the range check can refuse it, and a negative n reports the range error although its size does
// not match either.
TEST(ConversationRecords, ReceivedChatMessageBounds) {
  struct Case {
    const char *what;
    std::int32_t n;
    std::size_t bodySize;
    ConversationError error;
  };
  const Case cases[] = {
      {"empty text", 0, 220, ConversationError::None},
      {"a full text area", 2548, 2768, ConversationError::None},
      {"one byte more than the area", 2549, 2769, ConversationError::TextLengthOutOfRange},
      {"negative length", -8, 217, ConversationError::TextLengthOutOfRange},
      {"body shorter than n says", 16, 220 + 8, ConversationError::WrongSize},
      {"body longer than n says", 8, 220 + 9, ConversationError::WrongSize},
      {"no trailer", 8, 217 + 8, ConversationError::WrongSize},
      {"cut inside the fixed part", 8, 100, ConversationError::WrongSize},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec body(c.bodySize, 0);
    // The length field takes bytes 32 to 35, so a shorter body has no room for it and the write
    // would run past the vector.
    if (body.size() >= 36) {
      Put32(body, 32, static_cast<std::uint32_t>(c.n));
    }
    // Byte 92 is the member count. A valid count keeps the member check from deciding the result
    // in place of the length checks.
    if (body.size() >= 93) {
      body[92] = 2;
    }
    EXPECT_EQ(DecodeChatMessageBody(body).Error, c.error);
  }

  // A full area is stored whole and deciphered.
  TChatMessage full = HelloFrom1001();
  // 2544 cipher bytes and 4 zero bytes fill all 2548 bytes of the area, a length that
  // EncipherChatText does not reach by itself.
  SetChatCipherBytes(full, EncipherString(std::string(2544, 'q')) + std::string(4, '\0'));
  full.TextLength = 2548;
  const auto got = DecodeChatMessageBody(EncodeChatMessageBody(full));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.Record.TextLength, 2548);
  // 2548 is not a whole number of blocks: the last four bytes are left out.
  EXPECT_EQ(DecipherChatText(got.Record), std::string(2544, 'q'));
}

// A packed member set is a count byte, 3 filler bytes and 30 slots of 4 bytes, 124 bytes in all.
// The tests go to 30 members, then one past it, through the factory, the bare decoder and the
// records that embed a set.
TEST(ConversationRecords, MemberSetBounds) {
  std::vector<std::int32_t> thirty;
  for (int i = 1; i <= 30; ++i) {
    thirty.push_back(1000 + i);
  }
  const auto full = MakeChatMembers(thirty);
  ASSERT_TRUE(full.has_value());
  const auto bytes = EncodeRecord(*full);
  EXPECT_EQ(bytes[0], 30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(ReadInt32(bytes, 4 + 4 * i), 1001 + i) << "slot " << i;
  }
  EXPECT_EQ(full->Ids().size(), 30u);
  EXPECT_TRUE(full->Contains(1030));

  // The 31st id has no slot. The factory returns an empty optional instead of dropping an id, so
  // callers must check it before dereferencing.
  thirty.push_back(2000);
  EXPECT_FALSE(MakeChatMembers(thirty).has_value());

  // A count above 30 from the wire is refused wherever a member set arrives.
  const auto packed = EncodeRecord(*full);
  ByteVec members(packed.begin(), packed.end());
  // The count is patched in the packed bytes, because MakeChatMembers will not produce a set of
  // 31.
  members[0] = 31;
  EXPECT_EQ(DecodeChatMembers(members).Error, ConversationError::MemberCountOutOfRange);
  members[0] = 255;
  EXPECT_EQ(DecodeChatMembers(members).Error, ConversationError::MemberCountOutOfRange);
  members[0] = 30;
  EXPECT_TRUE(DecodeChatMembers(members).ok());
  // One byte short of the 124. The count in it is 0 and valid, so the size alone is at fault.
  EXPECT_EQ(DecodeChatMembers(ByteVec(123, 0)).Error, ConversationError::WrongSize);

  // Count can also be set directly. Such a set must act as empty, since a loop up to 31 would read
  // past the 30 slots.
  TChatMembers bad;
  bad.Count = 31;
  EXPECT_FALSE(bad.IsValid());
  EXPECT_TRUE(bad.Ids().empty());
  EXPECT_FALSE(bad.Contains(0));

  TChatMessage message = HelloFrom1001();
  message.Members = bad;
  // Encoding lets the bad count through, so it is the receiving side that has to refuse it.
  EXPECT_EQ(DecodeChatMessageBody(EncodeChatMessageBody(message)).Error,
            ConversationError::MemberCountOutOfRange);

  TChatNotice notice;
  notice.Members = bad;
  const auto noticeBytes = EncodeRecord(notice);
  EXPECT_EQ(DecodeChatNotice(noticeBytes).Error, ConversationError::MemberCountOutOfRange);

  // The two sets are broken one at a time with the other one valid, which shows that both are
  // checked.
  TGroupChatChange change;
  change.OldMembers = *MakeChatMembers({1, 2, 3});
  change.NewMembers = bad;
  EXPECT_EQ(DecodeGroupChatChange(EncodeRecord(change)).Error,
            ConversationError::MemberCountOutOfRange);
  change.NewMembers = *MakeChatMembers({1, 2});
  change.OldMembers = bad;
  EXPECT_EQ(DecodeGroupChatChange(EncodeRecord(change)).Error,
            ConversationError::MemberCountOutOfRange);
}

// Sets match when they hold the same ids equally often, in any order. {5,5,9} against {5,9,9} is
// the case to keep in mind: the sizes are equal and each id occurs on both sides, so a plain
// containment test would wrongly call them the same.
TEST(ConversationRecords, SameConversation) {
  struct Case {
    std::vector<std::int32_t> a, b;
    bool same;
  };
  const Case cases[] = {
      {{5, 9}, {9, 5}, true},
      {{5, 9}, {5, 9}, true},
      {{5, 9}, {5, 9, 12}, false},
      {{5, 9, 12}, {12, 5, 9}, true},
      {{5, 9}, {5, 8}, false},
      {{5, 5, 9}, {5, 9, 9}, false},
      {{}, {}, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SameConversation(*MakeChatMembers(c.a), *MakeChatMembers(c.b)), c.same)
        << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
  }
  // An invalid set equals nothing, not even itself.
  TChatMembers bad;
  bad.Count = 31;
  EXPECT_FALSE(SameConversation(bad, bad));
}

TEST(ConversationRecords, WebChatMessage) {
  TWebChatMessage m;
  m.SenderId = 7;
  m.ReceiverId = 1001;
  m.FontName = "Microsoft YaHei UI Light"; // 24 characters
  SetWebChatText(m, std::string(502, 'a'));
  EXPECT_EQ(m.TextLength, 502);
  const ByteVec packet = BuildClientPacket(cmdWebChatMessage, m);
  // The record is 564 bytes, and the head adds 9.
  ASSERT_EQ(packet.size(), 573u);
  const ByteVec body(packet.begin() + 9, packet.end());
  EXPECT_EQ(body[16], 20); // the font name cut to 20
  EXPECT_EQ(std::string(body.begin() + 17, body.begin() + 37), "Microsoft YaHei UI L");
  // The text starts at 49, so its 502nd byte is at 49 + 501 = 550. The zeros behind it give
  // receivers the NUL at which they stop.
  EXPECT_EQ(body[550], 'a');
  EXPECT_EQ(ByteVec(body.begin() + 551, body.begin() + 561), Zeros(10));

  // More than 502 bytes are cut, also when Text is set directly.
  SetWebChatText(m, std::string(600, 'b') + "好");
  EXPECT_EQ(m.TextLength, 502);
  // Assigning Text bypasses the cut in SetWebChatText, so the encoder must make the same cut
  // again.
  m.Text = std::string(600, 'c');
  const auto encoded = EncodeRecord(m);
  EXPECT_EQ(encoded[49 + 501], 'c');
  EXPECT_EQ(encoded[49 + 502], 0);

  // A Chinese text is cut on a character boundary.
  std::string chinese;
  for (int i = 0; i < 300; ++i) {
    chinese += "你";
  }
  SetWebChatText(m, "a" + chinese);
  // One byte for "a" and 250 characters of two bytes give 501. One more character would need 503,
  // so a byte of the limit stays unused.
  EXPECT_EQ(m.TextLength, 501);

  // Receivers read up to the NUL and ignore the length field.
  ByteVec in(564, 0);
  Put32(in, 0, 7);
  // The length field claims 400 while the text ends after two bytes. The 'x' behind the NUL must
  // not appear in the result.
  Put32(in, 12, 400);
  in[49] = 0xC4;
  in[50] = 0xE3;
  in[51] = 0;
  in[52] = 'x';
  in[561] = 1;
  auto got = DecodeWebChatMessage(in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.Record.Text, "你");
  EXPECT_TRUE(got.Record.Undelivered);
  // No NUL in the whole area: at most 511 bytes are taken.
  std::fill(in.begin() + 49, in.begin() + 561, 'z');
  // The area from 49 to 560 has 512 bytes. The last one is never taken as text, even when it is
  // not a NUL.
  EXPECT_EQ(DecodeWebChatMessage(in).Record.Text, std::string(511, 'z'));
  EXPECT_EQ(DecodeWebChatMessage(ByteVec(563, 0)).Error, ConversationError::WrongSize);

  // Both server codes carry the same record.
  EXPECT_EQ(BuildServerCommand(cmdWebChatMessageAlt, m).size(), 565u);
}

// The name field holds 20 bytes, so the 26 letters end at T. Both encoders must cut, or the name
// would run into the fields behind it.
TEST(ConversationRecords, FontNameCutInBothMessageRecords) {
  TChatMessage chat = HelloFrom1001();
  chat.FontName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const auto got = DecodeChatMessageBody(EncodeChatMessageBody(chat));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.Record.FontName, "ABCDEFGHIJKLMNOPQRST");

  TWebChatMessage web;
  web.FontName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(DecodeWebChatMessage(EncodeRecord(web)).Record.FontName, "ABCDEFGHIJKLMNOPQRST");
}

TEST(ConversationRecords, NoticeAndMembershipChangePackets) {
  TChatNotice notice;
  notice.ReceiverId = 1002;
  notice.SenderId = 1001;
  notice.Kind = kChatNoticeTyping;
  notice.Members = *MakeChatMembers({1001, 1002});
  // clang-format off
  const ByteVec wantNotice = Cat({
      Str("Zarvelin"), {103},
      Le32(1002), Le32(1001), {1}, Zeros(3),
      {2}, Zeros(3), Le32(1001), Le32(1002), Zeros(112),
  });
  // clang-format on
  ASSERT_EQ(wantNotice.size(), 145u);
  EXPECT_EQ(BuildClientPacket(cmdChatNotice, notice), wantNotice);
  // Skipping the 9 head bytes leaves the 136-byte body: two ids, the kind with 3 filler bytes, and
  // a member set of 124 bytes.
  const auto backNotice = DecodeChatNotice(ByteVec(wantNotice.begin() + 9, wantNotice.end()));
  ASSERT_TRUE(backNotice.ok());
  EXPECT_EQ(backNotice.Record.Kind, kChatNoticeTyping);
  EXPECT_EQ(backNotice.Record.SenderId, 1001);

  // Carol leaves {Alice, Bob, Carol}.
  TGroupChatChange change;
  change.UserId = 3;
  change.OldMembers = *MakeChatMembers({1, 2, 3});
  change.NewMembers = *MakeChatMembers({1, 2});
  const ByteVec packet = BuildClientPacket(cmdGroupChat, change);
  // The body is 252 bytes: the user id and two member sets of 124 bytes, the old one at 4 and the
  // new one at 128.
  ASSERT_EQ(packet.size(), 261u);
  const ByteVec body(packet.begin() + 9, packet.end());
  EXPECT_EQ(ReadInt32(body, 0), 3);
  EXPECT_EQ(body[4], 3);
  // Slots start 4 bytes into a set, so the third old member is at 4 + 4 + 8 = 16. In the new set
  // the second member is at 136, and the unused third slot at 140 must be zero.
  EXPECT_EQ(ReadInt32(body, 16), 3);
  EXPECT_EQ(body[128], 2);
  EXPECT_EQ(ReadInt32(body, 136), 2);
  EXPECT_EQ(ReadInt32(body, 140), 0);
  const auto back = DecodeGroupChatChange(body);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(SameConversation(back.Record.NewMembers, change.NewMembers));
  EXPECT_EQ(DecodeGroupChatChange(ByteVec(251, 0)).Error, ConversationError::WrongSize);
}

} // namespace
