/*
 * Pins the byte layout of the session records and of the packets built from them. Some tests write
 * bytes at fixed offsets into a zeroed buffer and decode it; others fill a record, encode it and
 * look at single bytes. The offsets are written as plain numbers and not taken from the records,
 * so the expected side stays independent of the layouts under test. The tests share no state.
 */
#include "shared/protocol/session_records.h"

#include "shared/protocol/packet.h"
#include "shared/protocol/tests/golden_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarvelin;

namespace {

using namespace zarvelin::golden;

TEST(SessionRecords, LoginRequestPacketGoldenBytes) {
  TLoginRequest req;
  req.LoginName = "alice";
  req.PasswordDigest = "5eb65d433a752f20d1da4eb86c784c8a";
  // Two characters are six bytes of UTF-8 here but four bytes of GBK in the packet, so the length
  // byte expected at 54 is 4.
  req.State = "联机";
  req.HasAudio = true;
  req.HasVideo = false;
  req.ClientVersion = 100;
  req.WindowsVersion = "Linux 6.1";

  // clang-format off
  const ByteVec want = Cat({
      Str("Zarvelin"), {0x01},                          // head: marker, cmdLogin
      {0x05}, Str("alice"), Zeros(15),                  // 0   login name
      {0x20}, Str("5eb65d433a752f20d1da4eb86c784c8a"),  // 21  password digest
      {0x04, 0xC1, 0xAA, 0xBB, 0xFA}, Zeros(16),        // 54  state "联机"
      {0x01},                                           // 75  audio device
      {0x00},                                           // 76  video device
      Zeros(3),                                         // 77  filler
      {0x64, 0x00, 0x00, 0x00},                         // 80  client version 100
      {0x09}, Str("Linux 6.1"), Zeros(11),              // 84  system text
      Zeros(3),                                         // 105 filler
  });
  // clang-format on
  ASSERT_EQ(want.size(), 117u);
  // The 117 bytes are a head of 9 (eight for the marker, one for the command) and a body of 108.
  // The size check stops the test when the hand-made bytes are miscounted, so a mismatch here
  // points at the builder.
  EXPECT_EQ(BuildClientPacket(cmdLogin, req), want);
}

TEST(SessionRecords, LoginReplyFixtureDecodesFieldByField) {
  ByteVec buf(2452, 0);
  buf[0] = 1;    // result: newer version
  buf[1] = 0x5A; // an unread byte, passed through
  PutText(buf, 82, "http://update.example/z.exe");
  Put32(buf, 164, 10001);
  PutText(buf, 168, "alice");
  PutText(buf, 189, "5eb65d433a752f20d1da4eb86c784c8a");
  // GBK bytes go in as escapes because plain literals in this source are UTF-8; the values
  // expected further down are the UTF-8 form.
  PutText(buf, 222, "\xD0\xA1\xC3\xF7"); // 小明
  PutText(buf, 263, "12");
  buf[284] = 3;
  PutText(buf, 285, "\xC5\xAE"); // 女
  PutText(buf, 288, "sig");
  PutText(buf, 353, "\xB1\xB1\xBE\xA9"); // 北京
  PutText(buf, 360, "\xBA\xA3\xB5\xED"); // 海淀
  Put32(buf, 368, 1);
  Put32(buf, 376, 0xFFFFFFFF);
  PutText(buf, 380, "2024-01-02");
  PutText(buf, 401, "a@example.com");
  PutText(buf, 432, "1990-05-06");
  PutText(buf, 453, "010-1234");
  PutText(buf, 474, "13800000000");
  buf[495] = 2;
  PutText(buf, 496, "\xC3\xA6\xC2\xB5"); // 忙碌
  buf[517] = 1;
  buf[518] = 0;
  PutText(buf, 519, "ftp.example");
  Put32(buf, 572, 2121);
  // The explicit length 4 keeps the zero byte inside the text; a view made from the bare literal
  // would end before it. The same four bytes are expected after decoding, so this field must not
  // go through the GBK conversion.
  PutText(buf, 576, std::string_view("\x8F\x00\xFF\x10", 4)); // cipher bytes, not text
  PutText(buf, 677, "C0FFEE");
  // The texts from 576 to 1283 start 101 bytes apart (677, 778, 879 and so on), so a wrong width
  // in one of them would shift those behind it.
  PutText(buf, 778, "http://tab1");
  PutText(buf, 879, "http://tab2");
  PutText(buf, 980, "http://advert");
  PutText(buf, 1081, "http://unused");
  PutText(buf, 1182, "http://menu");
  PutText(buf, 1283, "http://find");
  Put32(buf, 1488, 7);
  // 1492 is the start of the nested company record and the second number the offset inside it,
  // with the same 55 and 433 that TCompanyInfo has when encoded alone.
  Put32(buf, 1492 + 0, 10001); // company information
  PutText(buf, 1492 + 4, "Acme");
  PutText(buf, 1492 + 55, "Sales");
  PutText(buf, 1492 + 417, "Bob");
  const std::string_view intro = "We make things.";
  // Copied without PutText because the introduction has no length byte: its text starts right at
  // 433 and ends at a zero byte. Its 503 bytes reach to 1492 + 433 + 503 = 2428, where BaseId
  // begins.
  std::copy(intro.begin(), intro.end(), buf.begin() + 1492 + 433);
  PutText(buf, 2428, "B42");

  auto r = TryDecodeRecord<TLoginReply>(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Result, 1);
  EXPECT_EQ(r->Reserved1[0], 0x5A);
  EXPECT_EQ(r->UpdateUrl, "http://update.example/z.exe");
  EXPECT_EQ(r->UserId, 10001);
  EXPECT_EQ(r->LoginName, "alice");
  EXPECT_EQ(r->PasswordDigest, "5eb65d433a752f20d1da4eb86c784c8a");
  EXPECT_EQ(r->NickName, "小明");
  EXPECT_EQ(r->Picture, "12");
  EXPECT_EQ(r->Level, 3);
  EXPECT_EQ(r->Sex, SexFemale);
  EXPECT_EQ(r->Signature, "sig");
  EXPECT_EQ(r->Province, "北京");
  EXPECT_EQ(r->City, "海淀");
  EXPECT_EQ(r->SearchRight, 1);
  EXPECT_EQ(r->Reserved376, -1);
  EXPECT_EQ(r->RegisterTime, "2024-01-02");
  EXPECT_EQ(r->Email, "a@example.com");
  EXPECT_EQ(r->Birthday, "1990-05-06");
  EXPECT_EQ(r->Telephone, "010-1234");
  EXPECT_EQ(r->Mobile, "13800000000");
  EXPECT_EQ(r->Validation, 2);
  EXPECT_EQ(r->State, StateBusy);
  EXPECT_TRUE(r->AudioAllowed);
  EXPECT_FALSE(r->VideoAllowed);
  EXPECT_EQ(r->FtpHost, "ftp.example");
  EXPECT_EQ(r->FtpPort, 2121);
  EXPECT_EQ(r->FtpUserName, std::string("\x8F\x00\xFF\x10", 4));
  EXPECT_EQ(r->FtpPassword, "C0FFEE");
  EXPECT_EQ(r->SideTabUrl1, "http://tab1");
  EXPECT_EQ(r->SideTabUrl2, "http://tab2");
  EXPECT_EQ(r->AdvertClickUrl, "http://advert");
  EXPECT_EQ(r->Reserved1081, "http://unused");
  EXPECT_EQ(r->MenuUrl, "http://menu");
  EXPECT_EQ(r->FindPageUrl, "http://find");
  EXPECT_EQ(r->Reserved1384, "");
  EXPECT_EQ(r->AdvertVersion, 7);
  EXPECT_EQ(r->CompanyInfo.UserId, 10001);
  EXPECT_EQ(r->CompanyInfo.CompanyName, "Acme");
  EXPECT_EQ(r->CompanyInfo.Department, "Sales");
  EXPECT_EQ(r->CompanyInfo.ContactPerson, "Bob");
  EXPECT_EQ(r->CompanyInfo.Introduction, "We make things.");
  EXPECT_EQ(r->BaseId, "B42");

  // Written back, the reply is the same bytes: nothing lost, nothing moved.
  const auto again = EncodeRecord(*r);
  EXPECT_EQ(ByteVec(again.begin(), again.end()), buf);
}

TEST(SessionRecords, ContactRecordsReadAtTheirOwnOffsets) {
  // TUserItem and TUserInfo carry the same fields at different offsets.
  ByteVec item(372, 0);
  // The distance between the two layouts is not constant: UserId, GroupId and the blocked byte lie
  // 4 bytes later here than in TUserInfo, the remark and the stranger kind 5 bytes later. A fixed
  // shift can't turn one record into the other.
  Put32(item, 8, 555);
  PutText(item, 267, "\xB6\xCF\xBF\xAA"); // 断开
  Put32(item, 292, 12);
  item[296] = 3;
  PutText(item, 319, "remark");
  item[370] = 2;
  auto u = TryDecodeRecord<TUserItem>(item);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->UserId, 555);
  EXPECT_EQ(u->State, StateOffline);
  EXPECT_FALSE(IsOnlineState(u->State));
  EXPECT_EQ(u->GroupId, 12);
  EXPECT_TRUE(IsBlockedFlag(u->Blocked));
  EXPECT_EQ(u->Remark, "remark");
  EXPECT_EQ(u->StrangerKind, 2);

  ByteVec info(368, 0);
  info[0] = 11;
  Put32(info, 4, 555);
  Put32(info, 288, 14);
  info[292] = 1;
  PutText(info, 314, "remark");
  info[365] = 2;
  auto i = TryDecodeRecord<TUserInfo>(info);
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->Kind, 11);
  EXPECT_EQ(i->UserId, 555);
  EXPECT_EQ(i->GroupId, 14);
  EXPECT_EQ(i->BlockedOrValidation, 1);
  EXPECT_EQ(i->Remark, "remark");
  EXPECT_EQ(i->StrangerKind, 2);
}

TEST(SessionRecords, OversizeLengthByteReadsOnlyTheCapacity) {
  TStateChange s;
  s.UserId = 7;
  s.State = "忙碌";
  s.HasAudio = true;
  auto bytes = EncodeRecord(s);
  bytes[25] = 0xFF; // string[20] at 25 claims 255 bytes
  auto back = TryDecodeRecord<TStateChange>(bytes);
  ASSERT_TRUE(back.has_value());
  // The 20 bytes of the field: the text and its zero bytes, never the audio
  // flag at 46 behind it.
  EXPECT_EQ(back->State, std::string("忙碌") + std::string(16, '\0'));
  // The flag lies directly behind the field's bytes 25 to 45 and still reads true, so the oversize
  // length moved nothing after it.
  EXPECT_TRUE(back->HasAudio);
  EXPECT_EQ(back->WindowsVersion, "");
}

TEST(SessionRecords, LongChineseTextIsCutOnACharacterBoundary) {
  TCompanyInfo c;
  c.Department = "市场部销售经理助理"; // 9 characters, 18 bytes, into string[15]
  c.Introduction = std::string(301, 'x') + std::string("中文中文中文中文中文中文中文中文中文中文"
                                                       "中文中文中文中文中文中文中文中文中文中文"
                                                       "中文中文中文中文中文中文中文中文中文中文"
                                                       "中文中文中文中文中文中文中文中文中文中文"
                                                       "中文中文中文中文中文中文中文中文中文中文"
                                                       "中文中文");
  const auto bytes = EncodeRecord(c);
  EXPECT_EQ(bytes[55], 14); // 7 characters: the 8th would need bytes 15 and 16
  EXPECT_EQ(bytes[55 + 1 + 14], 0);
  // The 503-byte area holds 502 bytes of text: 301 + 2 x 100 = 501, since the
  // 101st character would need bytes 501 and 502.
  EXPECT_EQ(bytes[433 + 500], 0xC4); // trail byte of the last whole character
  EXPECT_EQ(bytes[433 + 501], 0);
  EXPECT_EQ(bytes[433 + 502], 0);
  auto back = TryDecodeRecord<TCompanyInfo>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Department, "市场部销售经理");
  // The text grows again in UTF-8: 301 single bytes and 100 characters of 3 bytes make 601,
  // although the record held 501.
  EXPECT_EQ(back->Introduction.size(), 301u + 100u * 3u);

  TLoginRequest req;
  req.State = "一二三四五六七八九十十一"; // 12 characters into string[20]
  const auto packet = BuildClientPacket(cmdLogin, req);
  // Behind the 9-byte head, offset 54 is the length byte of State. Twelve characters need 24
  // bytes; ten fill the 20 exactly.
  EXPECT_EQ(packet[9 + 54], 20);
  EXPECT_EQ(TryDecodeRecord<TLoginRequest>(std::span(packet).subspan(9))->State,
            "一二三四五六七八九十");
}

TEST(SessionRecords, SystemNoticeBodies) {
  TSystemNotice n;
  n.Kind = 1;
  n.Title = "通知";
  n.Text = std::string(2048, 'a');
  ByteVec body = EncodeSystemNotice(n);
  ASSERT_EQ(body.size(), 112u + 2048u);
  auto back = DecodeSystemNotice(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Kind, 1);
  EXPECT_EQ(back->Title, "通知");
  EXPECT_EQ(back->TextLength, 2048);
  EXPECT_EQ(back->Text, n.Text);

  // A text of 2049 bytes is cut on a character boundary: "a" + 1024 Chinese
  // characters keeps "a" and 1023 of them.
  n.Text = "a";
  for (int i = 0; i < 1024; ++i) {
    n.Text += "中";
  }
  body = EncodeSystemNotice(n);
  EXPECT_EQ(body.size(), 112u + 2047u);

  // The head claims length, while textBytes is what really follows it. In the third row both are
  // 2049, so only the limit itself can refuse it; in the last two rows the sizes differ by one
  // byte, once each way.
  struct Case {
    const char *what;
    std::int32_t length;
    std::size_t textBytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"empty", 0, 0, true, ""},
      {"zero byte ends the text", 5, 5, true, "ab"},
      {"length above 2048", 2049, 2049, false, ""},
      {"negative length", -1, 0, false, ""},
      {"body shorter than the length", 10, 9, false, ""},
      {"body longer than the length", 2, 3, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec b(112 + c.textBytes, 0);
    Put32(b, 0, 2);
    // The length sits at byte 108, in the last four bytes of the head. The cast turns -1 into
    // 0xFFFFFFFF, which the decoder must read back as negative.
    Put32(b, 108, static_cast<std::uint32_t>(c.length));
    const std::string_view stored = "ab\0cd";
    std::copy(stored.begin(), stored.begin() + std::min<std::size_t>(5, c.textBytes),
              b.begin() + 112);
    auto d = DecodeSystemNotice(b);
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(d->Text, c.text);
    }
  }
  // 50 bytes can't hold the 112-byte head, so the decoder has to refuse before it reads the length
  // at 108.
  EXPECT_FALSE(DecodeSystemNotice(ByteVec(50, 0)).has_value());
}

TEST(SessionRecords, StatesAndPacketPairing) {
  // The last entry is a plain text and not one of the constants: such a state still counts as
  // online.
  for (std::string_view online : {StateOnline, StateBusy, StateAwayOnBusiness, StateOutForMeal,
                                  StateAwayIdle, std::string_view("开会中")}) {
    EXPECT_TRUE(IsOnlineState(online)) << online;
  }
  EXPECT_FALSE(IsOnlineState(StateOffline));
  EXPECT_FALSE(IsOnlineState(StateInvisible));

  // A record sent under a code whose body has another size is refused.
  EXPECT_THROW(BuildClientPacket(cmdModifyPassword, TUserProfile{}), std::logic_error);
  EXPECT_THROW(BuildClientPacket(cmdLoginReply, TLoginReply{}), std::logic_error);
  // The body depends on the direction as well as on the code: cmdWebUserInfo takes a 4-byte id
  // from the client, 9 + 4 = 13 bytes in all, and a web user record from the server. The id is
  // therefore refused here.
  EXPECT_THROW(BuildServerCommand(cmdWebUserInfo, TIdBody{}), std::logic_error);
  EXPECT_EQ(BuildClientPacket(cmdWebUserInfo, TIdBody{42}).size(), 13u);
  EXPECT_EQ(BuildServerCommand(cmdWebUserInfo, TWebUserRecord{}).size(), 585u);
}

} // namespace
