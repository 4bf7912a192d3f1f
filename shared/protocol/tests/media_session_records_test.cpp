/*
 * Pins the wire layout of the records that set up, answer and end audio, video and screen
 * sessions, and of the session reports. Most tests fill a record, build a client packet from it
 * and compare single bytes at fixed offsets; several also decode the body again. The packet is a
 * 9-byte head, the marker and the code, followed by the record, so each expected size is 9 plus
 * the record's size. The first and last tests tie the records to two tables kept apart from them:
 * the frame rules and the local endpoint offsets.
 */
#include "shared/protocol/media_session_records.h"

#include "shared/protocol/frame_table.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarvelin;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// Reads four little-endian bytes without using the codec under test: 11 27 00 00 gives 0x2711,
// which is 10001. Each byte is widened before its shift, because a plain byte becomes a signed int
// and a high bit shifted by 24 would not fit.
std::uint32_t Get32(const ByteVec &b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
// A short string as it stands on the wire: the length byte, then the bytes.
std::string GetText(const ByteVec &b, std::size_t at) {
  return std::string(b.begin() + at + 1, b.begin() + at + 1 + b[at]);
}
// Checks from up to but not including to, so neighbouring ranges can share a bound.
bool AllZero(const ByteVec &b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) {
      return false;
    }
  }
  return true;
}

// The order matters: tests expect 10001 in the first member slot and 10002 in the second.
TChatMembers Pair() {
  return *MakeChatMembers({10001, 10002});
}

// Body offsets are packet offsets minus the 9-byte head.
constexpr std::size_t H = kPacketHeadSize;

// A session record is relayed, so its size must agree with the frame rule in both directions. If a
// record changed without its rule, the receiver would read the wrong number of bytes and lose its
// place in the stream.
TEST(MediaSessionRecords, SizesMatchTheFrameTableBothWays) {
  struct Row {
    std::uint8_t code;
    std::size_t size;
  };
  const Row rows[] = {
      {cmdAudioInvite, TAudioInvite::kSize},     {cmdAudioReply, TMediaReply::kSize},
      {cmdAudioCancel, TSessionControl::kSize},  {cmdAudioStop, TSessionControl::kSize},
      {cmdVideoInvite, TVideoInvite::kSize},     {cmdVideoCancel, TSessionControl::kSize},
      {cmdVideoReply, TVideoReply::kSize},       {cmdVideoStop, TSessionControl::kSize},
      {cmdVideoFormat, TVideoFormat::kSize},     {cmdScreenInvite, TScreenInvite::kSize},
      {cmdScreenCancel, TSessionControl::kSize}, {cmdScreenReply, TMediaReply::kSize},
      {cmdScreenStop, TSessionControl::kSize},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.code));
    EXPECT_TRUE(IsRelayedMediaSessionCode(r.code));
    for (Direction d : {Direction::ClientToServer, Direction::ServerToClient}) {
      const CommandRule *rule = FindCommandRule(d, r.code);
      // Ends the test on null, as the rule is read on the next line.
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(rule->fixedSize, r.size);
    }
  }
  // The reports go to the server only, and are not relayed.
  EXPECT_EQ(FindCommandRule(Direction::ClientToServer, cmdSessionReport)->fixedSize,
            TSessionReport::kSize);
  EXPECT_EQ(FindCommandRule(Direction::ClientToServer, cmdSessionReportRelayed)->fixedSize,
            TSessionReportRelayed::kSize);
  EXPECT_EQ(FindCommandRule(Direction::ServerToClient, cmdSessionReport), nullptr);
  // The braces make the two bare numbers the same type as the named codes; a list of mixed types
  // would not compile in this loop.
  for (std::uint8_t code : {cmdSessionReport, cmdSessionReportRelayed, cmdFileOffer,
                            std::uint8_t{167}, std::uint8_t{158}, cmdChatMessage}) {
    EXPECT_FALSE(IsRelayedMediaSessionCode(code)) << int(code);
  }
}

// The body has 212 bytes. The member count is one byte at 8 and the first member starts at 12, so
// three bytes lie between them. An address takes 16 bytes, which puts the ports at 172 + 16 = 188
// and 192 + 16 = 208.
TEST(MediaSessionRecords, VideoInvitePacketOffsets) {
  TVideoInvite inv;
  inv.ReceiverId = 10002;
  inv.SenderId = 10001;
  inv.Members = Pair();
  inv.LocalIP = "192.168.1.5";
  inv.LocalPort = 40001;
  inv.PublicIP = "203.0.113.7";
  inv.PublicPort = 50001;
  const ByteVec p = BuildClientPacket(cmdVideoInvite, inv);
  ASSERT_EQ(p.size(), 221u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "Zarvelin");
  EXPECT_EQ(p[8], 163);
  EXPECT_EQ(Get32(p, H + 0), 10002u);
  EXPECT_EQ(Get32(p, H + 4), 10001u);
  EXPECT_EQ(p[H + 8], 2);              // member count
  EXPECT_EQ(Get32(p, H + 12), 10001u); // first member
  EXPECT_EQ(Get32(p, H + 16), 10002u); // second member
  // Space between the members and the first address that must go out as zeros.
  EXPECT_TRUE(AllZero(p, H + 132, H + 172));
  EXPECT_EQ(GetText(p, H + 172), "192.168.1.5");
  EXPECT_EQ(Get32(p, H + 188), 40001u);
  EXPECT_EQ(GetText(p, H + 192), "203.0.113.7");
  EXPECT_EQ(Get32(p, H + 208), 50001u);

  // The decoder takes the record alone, so the head is cut off first.
  const ByteVec body(p.begin() + H, p.end());
  auto back = TryDecodeRecord<TVideoInvite>(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(SameConversation(back->Members, inv.Members));
  EXPECT_EQ(back->PublicIP, "203.0.113.7");
  EXPECT_EQ(back->LocalPort, 40001);
  // One byte less than the record's 212: a short body gives no value instead of a partly filled
  // record.
  EXPECT_FALSE(TryDecodeRecord<TVideoInvite>(std::span(body).first(211)).has_value());
}

// The answer is one byte at 8, followed by zeros up to the first address at 52. A refusal sets
// only the two ids, and everything after them must be zero, so it carries no address or port.
TEST(MediaSessionRecords, VideoReplyAcceptAndRefusal) {
  TVideoReply rep;
  rep.ReceiverId = 10001;
  rep.SenderId = 10002;
  rep.Accept = 1;
  rep.LocalIP = "10.0.0.2";
  rep.LocalPort = 40002;
  rep.PublicIP = "198.51.100.2";
  rep.PublicPort = 50002;
  const ByteVec p = BuildClientPacket(cmdVideoReply, rep);
  ASSERT_EQ(p.size(), 101u);
  EXPECT_EQ(p[H + 8], 1);
  EXPECT_TRUE(AllZero(p, H + 9, H + 52));
  EXPECT_EQ(GetText(p, H + 52), "10.0.0.2");
  EXPECT_EQ(Get32(p, H + 68), 40002u);
  EXPECT_EQ(GetText(p, H + 72), "198.51.100.2");
  EXPECT_EQ(Get32(p, H + 88), 50002u);

  TVideoReply no;
  no.ReceiverId = 10001;
  no.SenderId = 10002;
  const ByteVec q = BuildClientPacket(cmdVideoReply, no);
  EXPECT_EQ(q[H + 8], 0);
  EXPECT_TRUE(AllZero(q, H + 8, q.size()));
}

// Cancel and stop records hold just the two ids, so a packet has 9 + 8 = 17 bytes and the code
// alone tells them apart.
TEST(MediaSessionRecords, ControlRecordsAreSeventeenBytePackets) {
  TSessionControl c{10001, 10002};
  for (std::uint8_t code : {cmdVideoCancel, cmdVideoStop, cmdAudioCancel, cmdAudioStop,
                            cmdScreenCancel, cmdScreenStop}) {
    const ByteVec p = BuildClientPacket(code, c);
    ASSERT_EQ(p.size(), 17u);
    EXPECT_EQ(p[8], code);
    EXPECT_EQ(Get32(p, H), 10001u);
    EXPECT_EQ(Get32(p, H + 4), 10002u);
  }
  // The ids 10001 and 10002 and one extra byte. ReadSessionParties uses the first 8 bytes and
  // ignores what follows, so it can also be given a longer record that starts with the two ids; 7
  // bytes are too few.
  const ByteVec body = {0x11, 0x27, 0, 0, 0x12, 0x27, 0, 0, 0xAA};
  auto parties = ReadSessionParties(body);
  ASSERT_TRUE(parties.has_value());
  EXPECT_EQ(parties->ReceiverId, 10001);
  EXPECT_EQ(parties->SenderId, 10002);
  EXPECT_FALSE(ReadSessionParties(std::span(body).first(7)).has_value());
}

TEST(MediaSessionRecords, VideoFormatCarriesTheHeaderAndZeros) {
  TVideoFormat f;
  f.ReceiverId = 10002;
  f.SenderId = 10001;
  for (std::size_t i = 0; i < kCaptureHeaderSize; ++i) {
    // Values count up from 1, so no byte is zero and a header that is shifted or cut short cannot
    // pass the comparison below.
    f.CaptureHeader[i] = static_cast<std::uint8_t>(i + 1);
  }
  const ByteVec p = BuildClientPacket(cmdVideoFormat, f);
  ASSERT_EQ(p.size(), 273u);
  for (std::size_t i = 0; i < kCaptureHeaderSize; ++i) {
    EXPECT_EQ(p[H + 8 + i], i + 1);
  }
  // The rest of the record, from offset 48 to its end at 264, must be zeros.
  EXPECT_TRUE(AllZero(p, H + 48, p.size()));
  auto back = TryDecodeRecord<TVideoFormat>(ByteVec(p.begin() + H, p.end()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CaptureHeader, f.CaptureHeader);
}

// The audio invitation has no gap after its members: the first address starts at 132, where the
// video one has zeros until 172. In the reply the address follows the answer byte directly, at 9,
// and ends at 25; three zero bytes then bring the port to 28.
TEST(MediaSessionRecords, AudioInviteAndReplyOffsets) {
  TAudioInvite inv;
  inv.ReceiverId = 10002;
  inv.SenderId = 10001;
  inv.Members = Pair();
  inv.LocalIP = "127.0.0.1";
  inv.LocalPort = 7001;
  inv.PublicIP = "127.0.0.2";
  inv.PublicPort = 7002;
  const ByteVec p = BuildClientPacket(cmdAudioInvite, inv);
  ASSERT_EQ(p.size(), 181u);
  EXPECT_EQ(GetText(p, H + 132), "127.0.0.1");
  EXPECT_EQ(Get32(p, H + 148), 7001u);
  EXPECT_EQ(GetText(p, H + 152), "127.0.0.2");
  EXPECT_EQ(Get32(p, H + 168), 7002u);

  TMediaReply rep;
  rep.ReceiverId = 10001;
  rep.SenderId = 10002;
  rep.Accept = 1;
  rep.LocalIP = "127.0.0.3";
  rep.LocalPort = 7003;
  rep.PublicIP = "127.0.0.4";
  rep.PublicPort = 7004;
  // Audio and screen replies share one record, so only the code in the head differs.
  for (std::uint8_t code : {cmdAudioReply, cmdScreenReply}) {
    const ByteVec q = BuildClientPacket(code, rep);
    ASSERT_EQ(q.size(), 61u);
    EXPECT_EQ(q[H + 8], 1);
    EXPECT_EQ(GetText(q, H + 9), "127.0.0.3");
    EXPECT_TRUE(AllZero(q, H + 25, H + 28));
    EXPECT_EQ(Get32(q, H + 28), 7003u);
    EXPECT_EQ(GetText(q, H + 32), "127.0.0.4");
    EXPECT_EQ(Get32(q, H + 48), 7004u);
  }
}

// Width and height at 8 and 12 push the members to 16. From there on each field lies 8 bytes
// further than in the audio invitation: the first address at 140 instead of 132, its port at 156
// instead of 148.
TEST(MediaSessionRecords, ScreenInviteCarriesTheScreenSize) {
  TScreenInvite inv;
  inv.ReceiverId = 10002;
  inv.SenderId = 10001;
  inv.ScreenWidth = 1024;
  inv.ScreenHeight = 768;
  inv.Members = Pair();
  inv.LocalIP = "127.0.0.1";
  inv.LocalPort = 9001;
  inv.PublicIP = "127.0.0.1";
  inv.PublicPort = 9002;
  const ByteVec p = BuildClientPacket(cmdScreenInvite, inv);
  ASSERT_EQ(p.size(), 189u);
  EXPECT_EQ(Get32(p, H + 8), 1024u);
  EXPECT_EQ(Get32(p, H + 12), 768u);
  EXPECT_EQ(p[H + 16], 2);
  EXPECT_EQ(Get32(p, H + 20), 10001u);
  EXPECT_EQ(GetText(p, H + 140), "127.0.0.1");
  EXPECT_EQ(Get32(p, H + 156), 9001u);
  EXPECT_EQ(Get32(p, H + 176), 9002u);
  auto back = TryDecodeRecord<TScreenInvite>(ByteVec(p.begin() + H, p.end()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ScreenHeight, 768);
}

// The kind is a short text at offset 8: a length byte and the characters' bytes. The length counts
// bytes, not characters, so two characters give 4. The bytes are written out here because
// comparing with the constant again would not notice a change in its encoding.
TEST(MediaSessionRecords, SessionReportsGoldenBytes) {
  TSessionReport r;
  r.SenderId = 10001;
  r.PeerId = 10002;
  r.Kind = std::string(SessionKindVideo);
  const ByteVec p = BuildClientPacket(cmdSessionReport, r);
  ASSERT_EQ(p.size(), 29u);
  const ByteVec kind(p.begin() + H + 8, p.begin() + H + 13);
  EXPECT_EQ(kind, (ByteVec{0x04, 0xCA, 0xD3, 0xC6, 0xB5}));
  // The unused rest of the text field must be zeros, not leftovers.
  EXPECT_TRUE(AllZero(p, H + 13, p.size()));
  auto back = TryDecodeRecord<TSessionReport>(ByteVec(p.begin() + H, p.end()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);

  r.Kind = std::string(SessionKindVoice);
  const ByteVec v = BuildClientPacket(cmdSessionReport, r);
  EXPECT_EQ(ByteVec(v.begin() + H + 8, v.begin() + H + 13),
            (ByteVec{0x04, 0xD3, 0xEF, 0xD2, 0xF4})); // 语音

  // Two addresses of 16 bytes each come before the kind, which therefore moves from 8 to 8 + 32 =
  // 40.
  TSessionReportRelayed rr;
  rr.SenderId = 10001;
  rr.PeerId = 10002;
  rr.OwnPublicIP = "127.0.0.1";
  rr.PeerPublicIP = "127.0.0.9";
  rr.Kind = std::string(SessionKindVideo);
  const ByteVec q = BuildClientPacket(cmdSessionReportRelayed, rr);
  ASSERT_EQ(q.size(), 61u);
  EXPECT_EQ(GetText(q, H + 8), "127.0.0.1");
  EXPECT_EQ(GetText(q, H + 24), "127.0.0.9");
  EXPECT_EQ(ByteVec(q.begin() + H + 40, q.begin() + H + 45),
            (ByteVec{0x04, 0xCA, 0xD3, 0xC6, 0xB5}));
  EXPECT_TRUE(AllZero(q, H + 45, q.size()));
}

// If a record's layout changed but the table did not, the relay would write an address over other
// fields. Only the local address and port are set in each record, so a match at the given offsets
// cannot come from the public pair.
TEST(MediaSessionRecords, LocalEndpointOffsetsPointAtTheEncodedFields) {
  // Encode each invitation/reply with a local endpoint and find it where the
  // table says the relay must overwrite it.
  auto check = [](std::uint8_t code, const ByteVec &body) {
    SCOPED_TRACE(static_cast<int>(code));
    auto at = LocalEndpointOffsets(code);
    // On failure this leaves only the lambda, so the remaining codes are still checked.
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(GetText(body, at->ip), "10.1.2.3");
    EXPECT_EQ(Get32(body, at->port), 4567u);
  };
  // Copies the encoded record into a vector, the type the reading helpers take. There is no head
  // here, so the offsets count from the start of the body.
  auto bodyOf = [](const auto &rec) {
    auto a = EncodeRecord(rec);
    return ByteVec(a.begin(), a.end());
  };
  TAudioInvite ai;
  ai.LocalIP = "10.1.2.3";
  ai.LocalPort = 4567;
  check(cmdAudioInvite, bodyOf(ai));
  TMediaReply mr;
  mr.LocalIP = "10.1.2.3";
  mr.LocalPort = 4567;
  check(cmdAudioReply, bodyOf(mr));
  check(cmdScreenReply, bodyOf(mr));
  TVideoInvite vi;
  vi.LocalIP = "10.1.2.3";
  vi.LocalPort = 4567;
  check(cmdVideoInvite, bodyOf(vi));
  TVideoReply vr;
  vr.LocalIP = "10.1.2.3";
  vr.LocalPort = 4567;
  check(cmdVideoReply, bodyOf(vr));
  TScreenInvite si;
  si.LocalIP = "10.1.2.3";
  si.LocalPort = 4567;
  check(cmdScreenInvite, bodyOf(si));
  // These records carry no endpoint. An offset for one of them would have the relay write past a
  // short record or into the capture header's record.
  for (std::uint8_t code : {cmdAudioCancel, cmdAudioStop, cmdVideoCancel, cmdVideoStop,
                            cmdVideoFormat, cmdScreenCancel, cmdScreenStop}) {
    EXPECT_FALSE(LocalEndpointOffsets(code).has_value()) << int(code);
  }
}

} // namespace
