// The chat window's decisions without a window: member sets, invitation and
// leaving, the 170 packet, refusals, debounce, bounds, placement, picture fit
// and the panel texts.
#include "client/chat/chat_form_logic.h"
#include "client/chat/tests/chat_items.h"
#include "client/session/session_model.h"
#include "shared/base/lang_strings.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zarvelin;

using zarvelin::testing::Contact;
using zarvelin::testing::Ids;
using zarvelin::testing::Set;

namespace {

// Copying the bytes avoids an unaligned read, since the ids in the packet start at odd offsets.
// The value is taken in the host's byte order, and the caller must make sure that four bytes exist
// at the offset.
std::int32_t ReadInt(const std::vector<std::uint8_t> &b, std::size_t at) {
  std::int32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

} // namespace

TEST(ChatFormLogic, UsableMemberSets) {
  constexpr std::int32_t me = 1001;
  std::vector<std::int32_t> thirty;
  for (int i = 0; i < 30; ++i) {
    thirty.push_back(me + i);
  }
  TChatMembers countAbove30 = *MakeChatMembers(thirty);
  // The thirty ids stay valid and include the own one, so the count alone, one past the limit,
  // must make this set unusable.
  countAbove30.Count = 31;
  struct Case {
    const char *what;
    TChatMembers members;
    bool usable;
  } cases[] = {
      {"two, own first", Set({me, 1002}), true},
      {"two, own second", Set({1002, me}), true},
      {"thirty", *MakeChatMembers(thirty), true},
      {"empty", TChatMembers{}, false},
      {"only me", Set({me}), false},
      {"me twice", Set({me, me}), false},
      {"a peer twice", Set({me, 1002, 1002}), false},
      {"without me", Set({1002, 1003}), false},
      {"count above 30", countAbove30, false},
  };
  for (const Case &c : cases) {
    // A usable set holds 2 to 30 different ids, the own one among them at any position.
    EXPECT_EQ(IsUsableMemberSet(c.members, me), c.usable) << c.what;
  }
}

TEST(ChatFormLogic, InvitationAppendsFromTheLastCheckedSkipsMembersAndStopsAt30) {
  const TChatMembers old = Set({1, 2});
  const std::int32_t checked[] = {3, 4, 2};
  // The checked ids are taken from the back: 2 is already a member and is skipped, then 4 and 3
  // are appended.
  EXPECT_EQ(Ids(InviteMembers(old, checked)), (std::vector<std::int32_t>{1, 2, 4, 3}));

  std::vector<std::int32_t> ids;
  for (int i = 1; i <= 29; ++i) {
    ids.push_back(i);
  }
  const std::int32_t two[] = {100, 101};
  // With 29 members there is one free place. It goes to 101, and 100 is left out without an error.
  const TChatMembers full = InviteMembers(*MakeChatMembers(ids), two);
  EXPECT_EQ(full.Count, 30);
  EXPECT_EQ(full.UserIds[29], 101); // the last checked comes first

  // Inviting into a full set returns it unchanged, as does an empty selection below.
  const TChatMembers same = InviteMembers(full, two);
  EXPECT_EQ(Ids(same), Ids(full));
  EXPECT_EQ(Ids(InviteMembers(old, {})), Ids(old));
}

TEST(ChatFormLogic, LeavingKeepsTheOthersInTheirOrder) {
  const auto left = LeaveMembers(Set({5, 1, 9, 7}), 1);
  ASSERT_TRUE(left.has_value());
  // The ids behind the leaving member move up one place, so 9 and 7 go from slots 2 and 3 to slots
  // 1 and 2.
  EXPECT_EQ(Ids(*left), (std::vector<std::int32_t>{5, 9, 7}));
  EXPECT_EQ(left->UserIds[3], 0); // the freed slot is zero on the wire
  // No set is returned when fewer than two members would remain, nor, in the next case, when the
  // leaving id is not a member at all.
  EXPECT_FALSE(LeaveMembers(Set({1, 2}), 1).has_value());
  EXPECT_FALSE(LeaveMembers(Set({2, 3, 4}), 1).has_value());
}

TEST(ChatFormLogic, GroupChatChangePacketIs261Bytes) {
  const auto packet = BuildGroupChatChangePacket(1001, Set({1001, 1002, 1003}), Set({1002, 1003}));
  // The size is 8 bytes of name, 1 of command, 4 for the sender's id and two member sets of 4 + 30
  // * 4 = 124 bytes: 9 + 4 + 248 = 261.
  ASSERT_EQ(packet.size(), 261u);
  EXPECT_EQ(std::string(packet.begin(), packet.begin() + 8), "Zarvelin");
  EXPECT_EQ(packet[8], 170);
  // The offsets below count from the end of the name and the command byte.
  const std::size_t body = 9;
  EXPECT_EQ(ReadInt(packet, body + 0), 1001);
  // Old set at 4: count, three filler bytes, the ids.
  EXPECT_EQ(packet[body + 4], 3);
  // Joined with "or", the three filler bytes give zero only if all of them are zero.
  EXPECT_EQ(packet[body + 5] | packet[body + 6] | packet[body + 7], 0);
  EXPECT_EQ(ReadInt(packet, body + 8), 1001);
  EXPECT_EQ(ReadInt(packet, body + 12), 1002);
  EXPECT_EQ(ReadInt(packet, body + 16), 1003);
  // New set at 128.
  EXPECT_EQ(packet[body + 128], 2);
  EXPECT_EQ(ReadInt(packet, body + 132), 1002);
  EXPECT_EQ(ReadInt(packet, body + 136), 1003);
  // The new set's two ids end at offset 140. The 28 unused slots behind them, 112 bytes, must be
  // sent as zeros and not as leftover memory.
  for (std::size_t i = body + 140; i < packet.size(); ++i) {
    ASSERT_EQ(packet[i], 0) << "offset " << i;
  }
}

TEST(ChatFormLogic, InvitationRefusalsInTheirOrder) {
  struct Case {
    bool online;
    // The counts stand in the order file, voice, video, screen, as the expected texts show. {0, 2,
    // 1, 1} gives the voice text because the first kind that is not zero decides.
    TChatTaskCounts tasks;
    std::optional<std::string> refusal;
  } cases[] = {
      {false, {1, 1, 1, 1}, kInviteOfflineText}, {true, {1, 1, 1, 1}, kInviteFileText},
      {true, {0, 2, 1, 1}, kInviteVoiceText},    {true, {0, 0, 1, 1}, kInviteVideoText},
      {true, {0, 0, 0, 1}, kInviteScreenText},   {true, {0, 0, 0, 0}, std::nullopt},
  };
  for (const Case &c : cases) {
    // Being offline comes before the running tasks: the first row has all four kinds open and
    // still gets the offline text.
    EXPECT_EQ(InvitationRefusal(c.online, c.tasks), c.refusal);
  }
  EXPECT_EQ(CloseTasksQuestion(2), "有 2 个任务在本窗口还未结束，确定要关闭吗！");
}

// The refusals and warnings come from the language's string table; a key
// the table lacks keeps the Chinese text.
TEST(ChatFormLogic, RefusalsAndWarningsSpeakTheCurrentLanguage) {
  // The string table is shared by the whole process, so what is set here stays in force until it
  // is replaced.
  SetLangStrings({{"yaoqingyouyuyin", "A voice call is open in this window"},
                  {"lixianbunengshipin", "Offline: no video"},
                  {"duifangbuzaixianwenjian", "He may not get the file"},
                  {"duorenyuancheng", "Not with several people"}});
  EXPECT_EQ(InvitationRefusal(true, {0, 1, 0, 0}), "A voice call is open in this window");
  // The table above has no entry for this text, so the built-in one must appear.
  EXPECT_EQ(InvitationRefusal(false, {}), kInviteOfflineText);
  const TMediaCheck offline =
      CheckMediaStart(TChatMediaKind::Video, TMediaCheckInput{false, false, 2, true});
  EXPECT_EQ(offline.Refusal, "Offline: no video");
  const TMediaCheck away =
      CheckMediaStart(TChatMediaKind::File, TMediaCheckInput{true, false, 2, false});
  EXPECT_EQ(away.Warning, "He may not get the file");
  const TMediaCheck many =
      CheckMediaStart(TChatMediaKind::RemoteDesktop, TMediaCheckInput{true, false, 3, true});
  EXPECT_EQ(many.Refusal, "Not with several people");
  // Emptying the table brings the built-in texts back for the tests that follow. The checks above
  // do not abort, so this line is reached even if one of them fails.
  SetLangStrings({});
}

TEST(ChatFormLogic, DebounceIgnoresClicksWithinTheIntervalAndWhenTimeRunsBack) {
  TClickDebounce d(1000);
  EXPECT_TRUE(d.Accept(0)); // the first click always counts
  EXPECT_FALSE(d.Accept(999));
  EXPECT_TRUE(d.Accept(1000));
  EXPECT_FALSE(d.Accept(500)); // backwards
  // 1999 is 999 after the last accepted click at 1000. The refused click at 500 must not have
  // become the new reference, or 1499 would seem to have passed and this one would count.
  EXPECT_FALSE(d.Accept(1999));
  EXPECT_TRUE(d.Accept(2500));
}

TEST(ChatFormLogic, PictureFit) {
  struct Case {
    QSize picture;
    QSize panel;
    // Left, top, width and height. The picture may use the panel less 2 pixels on each side, here
    // 174x167. For 400x100 the width decides: 100 * 174 / 400 = 43.5 is rounded to 44, and the top
    // is (171 - 44) / 2 = 63, rounded down.
    QRect drawn;
  } cases[] = {
      {{400, 100}, {178, 171}, {2, 63, 174, 44}}, // wide: scaled by the width
      {{100, 400}, {178, 171}, {68, 2, 42, 167}}, // tall: scaled by the height
      {{50, 40}, {178, 171}, {64, 65, 50, 40}},   // fits: natural size, centred
      {{174, 167}, {178, 171}, {2, 2, 174, 167}}, // exactly the box
      {{175, 167}, {178, 171}, {2, 2, 174, 166}}, // one pixel too wide
      {{96, 96}, {178, 171}, {41, 37, 96, 96}},
      {{10, 10}, {2, 2}, {0, 0, 1, 1}}, // a panel not laid out yet
      {{0, 0}, {178, 171}, {}},         // no picture
  };
  for (const Case &c : cases) {
    // Pictures are scaled down but not up. In a 2x2 panel the margins leave nothing, so the size
    // is held at 1x1 instead of turning negative, while an empty picture gives an empty rectangle.
    EXPECT_EQ(FitPicture(c.picture, c.panel), c.drawn)
        << c.picture.width() << "x" << c.picture.height();
  }
}

TEST(ChatFormLogic, WhenTheRectangleIsSaved) {
  const QSize screen(1024, 768);
  // The right and bottom edges must stay below the screen size: 100 + 923 = 1023 and 100 + 667 =
  // 767 pass, while one pixel more in either direction fails in the next two cases.
  EXPECT_TRUE(ShouldSaveChatBounds(QRect(100, 100, 923, 667), screen));
  EXPECT_FALSE(ShouldSaveChatBounds(QRect(100, 100, 924, 400), screen));
  EXPECT_FALSE(ShouldSaveChatBounds(QRect(100, 100, 400, 668), screen));
  // On closing, the left edge must also be above 0: 1 is accepted, 0 and -40 are not.
  EXPECT_TRUE(ShouldSaveChatBoundsOnClose(QRect(1, 100, 400, 300), screen));
  EXPECT_FALSE(ShouldSaveChatBoundsOnClose(QRect(0, 100, 400, 300), screen));
  EXPECT_FALSE(ShouldSaveChatBoundsOnClose(QRect(-40, 100, 400, 300), screen));
  // Ending inside the screen is not enough on closing: 10 + 1000 = 1010 is below 1024 and is still
  // refused.
  EXPECT_FALSE(ShouldSaveChatBoundsOnClose(QRect(10, 10, 1000, 300), screen));
}

TEST(ChatFormLogic, PickerOpensRightOfTheButtonOrAgainstTheScreenEdge) {
  // The arguments are the button's position, its width, the picker's width and the screen's width.
  // The picker starts 5 pixels right of the button, 300 + 60 + 5 = 365, and 30 below its top.
  EXPECT_EQ(PlaceInvitePicker(QPoint(300, 40), 60, 220, 1024), QPoint(365, 70));
  // 800 + 60 + 5 = 865; 865 + 220 + 5 reaches past 1024.
  EXPECT_EQ(PlaceInvitePicker(QPoint(800, 40), 60, 220, 1024), QPoint(804, 70));
  // Exactly at the edge counts as past it.
  EXPECT_EQ(PlaceInvitePicker(QPoint(734, 0), 60, 220, 1024), QPoint(804, 30));
}

TEST(ChatFormLogic, PeerLineAndDates) {
  TUserItem c = Contact(2, "张三", "联机");
  c.Signature = "今天很好";
  EXPECT_EQ(PeerTitleLine(c), "张三 今天很好");
  // A hidden contact must read exactly like a disconnected one, and in both cases the notice takes
  // the place of the signature.
  c.State = "隐身";
  EXPECT_EQ(PeerTitleLine(c), "张三  对方不在线,现在可能没法接到您的消息");
  c.State = "断开";
  EXPECT_EQ(PeerTitleLine(c), "张三  对方不在线,现在可能没法接到您的消息");
  c.State = "忙碌";
  c.Signature = std::string(60, 'x') + std::string(60, 'y');
  const std::string line = PeerTitleLine(c);
  // The limit counts characters and not UTF-8 bytes: 2 for the name, 1 for the space, 60 times x
  // and 42 times y make 105.
  EXPECT_EQ(QString::fromStdString(line).size(), 105);
  EXPECT_EQ(line, "张三 " + std::string(60, 'x') + std::string(42, 'y'));

  struct Case {
    const char *stored;
    const char *shown;
  } dates[] = {
      {"2008-5-12", "2008年5月12日"},
      {"2008/05/12 10:00:00", "2008年5月12日"},
      {"2000-02-29", "2000年2月29日"},
      {"2007-02-29", ""},
      {"2008-13-01", ""},
      {"2008-5", ""},
      {"20080512", ""},
      {"", ""},
      {"2008-5-12abc", ""},
  };
  for (const Case &d : dates) {
    // Either separator works, leading zeros are dropped and a time after a space is ignored.
    // Anything that is not a real date gives an empty text: 2007 had no 29 February, whereas 2000
    // did.
    EXPECT_EQ(DateText(d.stored), d.shown) << d.stored;
  }
  // The language file orders the parts; a pattern that lacks one, or
  // whose text holds a format directive, changes nothing else.
  const std::pair<const char *, const char *> patterns[] = {
      {"%2/%3/%1", "5/12/2008"},
      {"%1-%2", "2008年5月12日"},
      {"%3.%2.%1 %s%n%1", "12.5.2008 %s%n%1"},
  };
  for (const auto &[pattern, shown] : patterns) {
    SetLangStrings({{"riqi", pattern}});
    // %1, %2 and %3 are year, month and day. A pattern without all three falls back to the
    // built-in form. A placeholder is replaced at its first occurrence only, so the last pattern
    // keeps its second %1, and %s and %n stay plain text.
    EXPECT_EQ(DateText("2008-5-12"), shown) << pattern;
  }
  SetLangStrings({});
}

TEST(ChatFormLogic, PeerOnlineAndCaptions) {
  TUserList contacts;
  contacts.PutItem(Contact(2, "张三", "联机"));
  contacts.PutItem(Contact(3, "李四", "断开"));
  contacts.PutItem(Contact(4, "王五", "隐身"));
  constexpr std::int32_t me = 1;

  // The peer is the member that is not the own id, so its position in the set does not matter.
  EXPECT_TRUE(IsPeerOnline(Set({me, 2}), me, contacts));
  EXPECT_TRUE(IsPeerOnline(Set({2, me}), me, contacts));
  EXPECT_FALSE(IsPeerOnline(Set({me, 3}), me, contacts));
  EXPECT_FALSE(IsPeerOnline(Set({me, 4}), me, contacts));
  EXPECT_FALSE(IsPeerOnline(Set({me, 99}), me, contacts)); // not a contact (a visitor)
  // With three members there is no single peer, so the answer is no although contact 2 is online.
  EXPECT_FALSE(IsPeerOnline(Set({me, 2, 3}), me, contacts));

  ASSERT_TRUE(ContactPeer(Set({me, 3}), me, contacts).has_value());
  // Contact 3 is disconnected and is found all the same: this lookup depends on the contact list,
  // not on the state.
  EXPECT_EQ(ContactPeer(Set({3, me}), me, contacts)->UserId, 3);
  EXPECT_FALSE(ContactPeer(Set({me, 99}), me, contacts).has_value());

  EXPECT_EQ(BuildChatCaption(Set({me, 2}), me, contacts), "与张三  会话中");
  // Names follow the order of the set, with the own id and unknown ids left out: 3, me, 99, 2
  // gives the names of 3 and 2.
  EXPECT_EQ(BuildChatCaption(Set({3, me, 99, 2}), me, contacts), "与李四  张三  会话中");

  // Visitors are not in the contact list, so the caption gets them through a lookup function that
  // returns no value for an unknown id.
  FindVisitorFn visitors = [](std::int32_t id) -> std::optional<TChatVisitor> {
    if (id != 1000123) {
      return std::nullopt;
    }
    TChatVisitor v;
    v.DisplayName = "客户1000123";
    return v;
  };
  EXPECT_EQ(BuildWebChatCaption(Set({1000123, me}), me, visitors), "与  客户1000123  会话中");
  // With no known visitor the spaces around the name go as well, and the two fixed parts of the
  // caption join up.
  EXPECT_EQ(BuildWebChatCaption(Set({1000999, me}), me, visitors), "与会话中");
}

TEST(ChatFormLogic, MediaChecks) {
  using K = TChatMediaKind;
  // The fields are: online, peer is a web visitor, number of members, peer reachable.
  const TMediaCheckInput reachable{true, false, 2, true};
  const TMediaCheckInput away{true, false, 2, false};
  const TMediaCheckInput offline{false, false, 2, true};
  // The peer is also unreachable here, yet the table expects a refusal and no warning: the number
  // of members decides first.
  const TMediaCheckInput many{true, false, 3, false};
  // A visitor counts as unreachable, but video and file start without a warning. Remote desktop
  // looks at reachability alone and refuses, and screen capture refuses visitors outright.
  const TMediaCheckInput visitor{true, true, 2, false};
  struct Case {
    K kind;
    TMediaCheckInput in;
    // A null pointer here or in the warning means that none is expected.
    const char *refusal;
    bool boxed;
    const char *warning;
  } cases[] = {
      {K::Video, reachable, nullptr, false, nullptr},
      {K::Video, offline, "现在离线状态下不能视频！", false, nullptr},
      {K::Video, many, "多人模式下不能进行视频", true, nullptr},
      {K::Video, away, nullptr, false, "对方不在线，可能无法接收到您的视频请求!"},
      {K::Video, visitor, nullptr, false, nullptr},
      {K::Voice, offline, "现在离线状态下不能语音通话！", false, nullptr},
      {K::Voice, many, "多人模式下不能进行语音通话", true, nullptr},
      {K::Voice, away, nullptr, false, "对方不在线，可能无法接收到您的语音请求!"},
      {K::RemoteDesktop, offline, nullptr, false, nullptr}, // no offline check of its own
      {K::RemoteDesktop, many, "多人模式下不能进行远程协助", true, nullptr},
      {K::RemoteDesktop, away, "对方不在线，不能进行远程协助", true, nullptr},
      {K::RemoteDesktop, visitor, "对方不在线，不能进行远程协助", true, nullptr},
      {K::File, offline, "现在离线状态下不能传文件！", false, nullptr},
      {K::File, many, "多人模式下不能进行传文件", true, nullptr},
      {K::File, away, nullptr, false, "对方不在线，可能无法接收到您的文件传输请求!"},
      {K::File, visitor, nullptr, false, nullptr},
      {K::ScreenCapture, visitor, "对方在网页中登陆！不能截屏！", false, nullptr},
      {K::ScreenCapture, offline, "现在离线状态下不能进行截屏操作！", false, nullptr},
      {K::ScreenCapture, many, "多人模式下不能进行截屏操作", true, nullptr},
      {K::ScreenCapture, away, nullptr, false, "对方不在线，可能接收不到您的截屏"},
  };
  for (const Case &c : cases) {
    const TMediaCheck check = CheckMediaStart(c.kind, c.in);
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The pointer is tested first because building a std::string from a null pointer is undefined.
    EXPECT_EQ(check.Refusal, c.refusal ? std::optional<std::string>(c.refusal) : std::nullopt);
    // The boxed flag describes a refusal, so it is not compared in rows without one.
    if (c.refusal) {
      EXPECT_EQ(check.Boxed, c.boxed);
    }
    EXPECT_EQ(check.Warning, c.warning ? std::optional<std::string>(c.warning) : std::nullopt);
  }
  EXPECT_TRUE(UseLargeChunks("5.1", "6.0"));
  // A 98 on either side is enough to turn large chunks off, with or without further text behind
  // it.
  EXPECT_FALSE(UseLargeChunks("98 SE", "6.0"));
  EXPECT_FALSE(UseLargeChunks("5.1", "98"));
}
