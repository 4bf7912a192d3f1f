// The message traffic's decisions without a window: the cuts on character
// boundaries, the packets, the archive and relay copies, the tick guards,
// the peer of a notice, the away reply and the automatic answer lookup.
#include "client/chat/chat_message_logic.h"
#include "client/chat/tests/chat_items.h"

#include "client/session/session_model.h"
#include "shared/base/gbk.h"
#include "shared/base/hex_text.h"
#include "shared/base/line_ends.h"
#include "shared/protocol/command_codes.h"
#include "shared/storage/client_database.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace zarvelin;

using zarvelin::testing::kChatKey;
using zarvelin::testing::kMe;
using zarvelin::testing::Set;

namespace {

// Joins whole units, so a multi-byte character is not split here; a cut found in a result comes
// from the code under test.
std::string Repeat(std::string_view unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) {
    s += unit;
  }
  return s;
}

// The limit of 2538 counts GBK bytes before enciphering. 1500 characters of two bytes make 3000
// and are cut to 1269 characters; with a single letter in front, 2538 falls inside a character, so
// the cut moves back to 1 + 2 * 1268 = 2537.
TEST(ChatMessageLogic, ChatMessageCutsOnCharacterBoundaryAndEnciphers) {
  struct Case {
    std::string text;
    std::size_t plainBytes;
  };
  const Case cases[] = {
      {Repeat("a", 3000), 2538},        {Repeat("中", 1500), 2538}, // 2538 is a boundary
      {"a" + Repeat("中", 1500), 2537},                             // 2538 would split a character
      {Repeat("a", 2538), 2538},        {"x", 1},
  };
  ChatFont font;
  font.Name = QStringLiteral("微软雅黑很长的字体名称超过二十个字节了吧");
  font.Color = 0x0000FF;
  font.Size = 12;
  font.Bold = true;
  for (const Case &c : cases) {
    const TChatMessage m =
        BuildChatMessage("2024-5-3 14:05:09", kMe, Set({kMe, 1002}), c.text, font, false, kChatKey);
    const std::string plain = DecipherChatText(m, kChatKey);
    EXPECT_EQ(plain.size(), c.plainBytes);
    EXPECT_EQ(plain, Utf8ToGbk(c.text).substr(0, c.plainBytes));
    // TextLength is the enciphered length, rounded up to blocks of eight: 2538 and 2537 plain
    // bytes both give 2544, and one byte gives 8. The plain length is only known after
    // deciphering.
    EXPECT_EQ(m.TextLength % 8, 0);
    EXPECT_EQ(static_cast<std::size_t>(m.TextLength), (c.plainBytes + 7) / 8 * 8);
    // A freshly built message leaves the receiver at 0; the member set says who takes part, and
    // the copies made for the archive or a relay fill the field in.
    EXPECT_EQ(m.ReceiverId, 0);
    EXPECT_EQ(m.SenderId, kMe);
    EXPECT_FALSE(m.AutoReply);
    EXPECT_EQ(m.FontColor, 0xFF);
    EXPECT_EQ(m.FontSize, 12);
    EXPECT_TRUE(m.Bold);
  }
}

TEST(ChatMessageLogic, PacketLengths) {
  const TChatMessage m = BuildChatMessage("2024-5-3 14:05:09", kMe, Set({kMe, 1002}), "你好 world",
                                          ChatFont{}, true, kChatKey);
  // "你好 world" is 10 GBK bytes: two cipher blocks.
  ASSERT_EQ(m.TextLength, 16);
  const auto packet = BuildChatMessagePacket(m);
  // 229 bytes are fixed: the 8-byte marker, the command byte and 220 bytes of record. The
  // enciphered text adds its own length to them.
  ASSERT_EQ(packet.size(), 16u + 229u);
  EXPECT_EQ(packet[kPacketMarkerSize], cmdChatMessage);
  EXPECT_EQ(packet[kPacketMarkerSize + 1 + 216], 1); // the automatic-reply flag

  const TWebChatMessage w = BuildWebChatMessage(kMe, 77, 5, Repeat("好", 300), ChatFont{});
  // 300 characters are 600 GBK bytes, cut to 502, which is 251 whole characters. This text is not
  // padded to cipher blocks.
  EXPECT_EQ(w.TextLength, 502);
  EXPECT_EQ(w.HandoverTarget, 5);
  const auto webPacket = BuildWebChatMessagePacket(w);
  ASSERT_EQ(webPacket.size(), 573u);
  EXPECT_EQ(webPacket[kPacketMarkerSize], cmdWebChatMessage);
  // Decoding starts behind the marker and the command byte, as the record itself contains neither.
  const auto decoded = DecodeWebChatMessage(std::span(webPacket).subspan(kPacketMarkerSize + 1));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.Record.Text, Repeat("好", 251));

  const auto notice =
      BuildChatNoticePacket(BuildChatNotice(1002, kMe, kChatNoticeTyping, Set({kMe, 1002})));
  ASSERT_EQ(notice.size(), 145u);
  EXPECT_EQ(notice[kPacketMarkerSize], cmdChatNotice);
  const auto n = DecodeChatNotice(std::span(notice).subspan(kPacketMarkerSize + 1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.Record.ReceiverId, 1002);
  EXPECT_EQ(n.Record.SenderId, kMe);
  EXPECT_EQ(n.Record.Kind, kChatNoticeTyping);
}

TEST(ChatMessageLogic, ArchiveAndRelayCopies) {
  const TChatMessage m =
      BuildChatMessage("t", kMe, Set({1002, kMe, 1003}), "hi", ChatFont{}, false, kChatKey);
  // One archive row is made for each member other than the user, in the order of the member set.
  const auto rows = ArchiveCopies(m, kMe);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ReceiverId, 1002);
  EXPECT_EQ(rows[1].ReceiverId, 1003);

  const std::int32_t receivers[] = {1004, kMe, 1002, 1004, 1003};
  // The user and the repeated 1004 are dropped, and the rest keep the order in which they first
  // appear.
  const auto copies = RelayCopies(m, kMe, receivers);
  ASSERT_EQ(copies.size(), 3u);
  const std::int32_t expected[] = {1004, 1002, 1003};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(copies[i].ReceiverId, expected[i]);
    // A relayed copy belongs to the two-person conversation with its receiver and no longer to the
    // original three, while its text still deciphers with the same key.
    EXPECT_TRUE(SameConversation(copies[i].Members, Set({kMe, expected[i]})));
    EXPECT_EQ(DecipherChatText(copies[i], kChatKey), "hi");
  }
}

TEST(ChatMessageLogic, TickGuards) {
  // Typing: blocked 0 to 2000 ms after the last notice; a tick that went
  // backwards lets it go.
  EXPECT_FALSE(TypingNoticeDue(10'000, 10'000));
  EXPECT_FALSE(TypingNoticeDue(12'000, 10'000));
  EXPECT_TRUE(TypingNoticeDue(12'001, 10'000));
  // The result fits an unsigned difference: 9999 - 10000 wraps to 4294967295, far above 2000, so
  // the notice may go.
  EXPECT_TRUE(TypingNoticeDue(9'999, 10'000));
  // Across the wrap of the tick count: 756 ms, then 2256 ms later.
  EXPECT_FALSE(TypingNoticeDue(500, 0xFFFF'FF00u));
  EXPECT_TRUE(TypingNoticeDue(2000, 0xFFFF'FF00u));
  // Nudge: at least 30000 ms; backwards refuses.
  EXPECT_FALSE(NudgeAllowed(39'999, 10'000));
  EXPECT_TRUE(NudgeAllowed(40'000, 10'000));
  // An unsigned difference alone would wrap to 4294966296 and let this nudge through, so the nudge
  // guard has to treat an earlier tick separately.
  EXPECT_FALSE(NudgeAllowed(9'000, 10'000));
  EXPECT_TRUE(NudgeAllowed(50'000, 0));
  // Keeps the low 32 bits of a longer count: 0x100000005 becomes 5. That is why the typing guard
  // has to cope with a wrap.
  EXPECT_EQ(TickOf(0x1'0000'0005LL), 5u);
}

TEST(ChatMessageLogic, NoticePeerAndAutoReply) {
  test::TempDir dir;
  TClientUser user(dir.path(), nullptr);
  auto put = [&](std::int32_t id, const std::string &state) {
    TUserItem item;
    item.UserId = id;
    item.NickName = "c" + std::to_string(id);
    item.State = state;
    user.UserList.PutItem(item);
  };
  // Contact 2 is online, 3 is invisible and 4 is disconnected; the cases below differ by these
  // states.
  put(2, "联机");
  put(3, "隐身");
  put(4, "断开");
  auto peer = [&](std::initializer_list<std::int32_t> ids, TNoticeKind kind) {
    return NoticePeer(Set(ids), kMe, user.UserList, kind);
  };
  // A peer exists only in a set of two, in either order, where the other member is a listed
  // contact who is not disconnected. An invisible contact gets typing notices but no nudges.
  EXPECT_EQ(peer({kMe, 2}, TNoticeKind::Typing), 2);
  EXPECT_EQ(peer({2, kMe}, TNoticeKind::Nudge), 2);
  EXPECT_EQ(peer({kMe, 3}, TNoticeKind::Typing), 3); // invisible still sees typing
  EXPECT_EQ(peer({kMe, 3}, TNoticeKind::Nudge), std::nullopt);
  EXPECT_EQ(peer({kMe, 4}, TNoticeKind::Typing), std::nullopt);
  EXPECT_EQ(peer({kMe, 99}, TNoticeKind::Typing), std::nullopt); // not a contact
  EXPECT_EQ(peer({kMe, 2, 3}, TNoticeKind::Typing), std::nullopt);

  TChatMessage m;
  m.SenderId = 2;
  // A reply needs an away state, the setting switched on, a message from someone else, and a
  // message that is not itself an automatic reply. Without the last condition two away users would
  // answer each other without end.
  EXPECT_TRUE(ShouldAutoReply(m, kMe, "忙碌", true));
  EXPECT_TRUE(ShouldAutoReply(m, kMe, " 外出就餐 ", true));
  EXPECT_TRUE(ShouldAutoReply(m, kMe, "有事不在", true));
  EXPECT_FALSE(ShouldAutoReply(m, kMe, "联机", true));
  EXPECT_FALSE(ShouldAutoReply(m, kMe, "离 开", true));
  EXPECT_FALSE(ShouldAutoReply(m, kMe, "忙碌", false));
  m.AutoReply = true;
  EXPECT_FALSE(ShouldAutoReply(m, kMe, "忙碌", true));
  m.AutoReply = false;
  m.SenderId = kMe;
  EXPECT_FALSE(ShouldAutoReply(m, kMe, "忙碌", true));
}

TEST(ChatMessageLogic, Texts) {
  EXPECT_TRUE(IsBlankMessage("   \r\n\t "));
  EXPECT_TRUE(IsBlankMessage(""));
  EXPECT_FALSE(IsBlankMessage("  a "));
  EXPECT_EQ(TrimRight("回复  \r\n"), "回复");
  // Lone LF and lone CR both become CR LF, while an existing CR LF is kept as one line end and not
  // doubled.
  EXPECT_EQ(ToCrLfLineEnds("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
  // What stands between the start and end marks is not checked here, unlike in the HTML
  // conversion: even a malformed id is replaced. A start mark with no end stays as text.
  EXPECT_EQ(StripPictureMarkers("看[zarvelinBmpStart1_2_AB_3BmpEndzarvelin]和[zarvelinBmpStartx"),
            "看截屏和[zarvelinBmpStartx");
  // The search for the end begins after a start mark, so an end mark that comes earlier is left in
  // place.
  EXPECT_EQ(StripPictureMarkers("BmpEndzarvelin][zarvelinBmpStart1BmpEndzarvelin]"),
            "BmpEndzarvelin]截屏");

  // The time text is in local time, so the zone is fixed, and tzset makes the C library take it
  // over. Month and day come without leading zeros, minutes and seconds with them.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto when = std::chrono::system_clock::from_time_t(1714745109); // 2024-05-03 14:05:09
  EXPECT_EQ(ChatSendTimeText(when), "2024-5-3 14:05:09");
  EXPECT_TRUE(SendFailedLineHtml().contains(QStringLiteral("消息发送失败")));
}

// The directory is declared before the database: it must exist when the database is opened and is
// removed only after the database is closed.
class AutoAnswerTest : public ::testing::Test {
protected:
  AutoAnswerTest() : db(OpenClientDatabase(dir.path())) {}
  // Questions and answers are stored as the hex text of their GBK bytes, so the tests pass them in
  // that form.
  void Add(std::int32_t id, std::int32_t owner, const std::string &issueHex,
           const std::string &answerHex) {
    auto insert =
        db.Prepare("INSERT INTO Automaticanswer (ID, UserID, Issue, Answer) VALUES (?, ?, ?, ?)");
    insert.Bind(1, id).Bind(2, owner).Bind(3, std::string_view(issueHex));
    insert.Bind(4, std::string_view(answerHex));
    insert.Execute();
  }
  test::TempDir dir;
  Database db;
};

TEST_F(AutoAnswerTest, FindsTheOwnAnswerByHexPrefix) {
  Add(1, 2002, "C4E3BAC3", BytesToHex(Utf8ToGbk("别人的回答")));
  Add(5, kMe, "C4E3BAC3A3AC", BytesToHex(Utf8ToGbk("您好，有什么可以帮您？\r\n请讲")));
  Add(9, kMe, "C4E3BAC3", BytesToHex(Utf8ToGbk("later row")));
  // 你好 is C4E3BAC3, the start of row 5 and the whole of row 9; row 5 wins, so an exact match is
  // not preferred over an earlier row. Row 1 matches as well but belongs to another owner.
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "你好"), "您好，有什么可以帮您？\r\n请讲");
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "你好，"), "您好，有什么可以帮您？\r\n请讲");
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "你"), "您好，有什么可以帮您？\r\n请讲");
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "再见"), std::nullopt);
  // An empty text would be a prefix of every stored question, so it has to be refused before any
  // comparison.
  EXPECT_EQ(LookupAutoAnswer(db, kMe, ""), std::nullopt);
  // A wildcard in the visitor's text is hex, never a wildcard.
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "%"), std::nullopt);
  EXPECT_EQ(LookupAutoAnswer(db, 3003, "你好"), std::nullopt);
}

TEST_F(AutoAnswerTest, LongBrokenAndFailingAnswers) {
  // 600 two-byte characters: the first 1024 bytes are used.
  Add(1, kMe, "41", BytesToHex(Utf8ToGbk(Repeat("答", 600))));
  // 1023 bytes then a character: cut before it.
  Add(2, kMe, "42", BytesToHex(Utf8ToGbk(Repeat("b", 1023) + "答")));
  // The question matches, but the stored answer is not hex, which must count as no answer.
  Add(3, kMe, "43", "ZZ");
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "A"), Repeat("答", 512));
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "B"), Repeat("b", 1023));
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "C"), std::nullopt);
  // With the table gone the query itself fails, and the lookup reports no answer instead of
  // passing the error on.
  db.Exec("DROP TABLE Automaticanswer");
  EXPECT_EQ(LookupAutoAnswer(db, kMe, "A"), std::nullopt);
}

} // namespace
