/*
 * Pins the sizes and layouts of the media datagrams. A direct datagram is one code byte and a
 * body; a relayed one has nine bytes before its body, the marker and the code. The tests first
 * check the table of kinds and the two size checks built on it, CheckReceivedDatagram and
 * CheckRelayedDatagram, which return null for a refused datagram. They then check field offsets in
 * the encoded records, and how a destination address is written into a body and read back.
 */
#include "shared/protocol/media_datagrams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zarvelin {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Datagram sizes per kind: the relayed one (marker included) and the direct
// one; 0 where the kind never travels in that form.
struct SizeRow {
  std::uint8_t code;
  std::size_t relayed;
  std::size_t direct;
  // Both offsets count from the start of the body, not of the datagram, and are 0 for a kind
  // without a destination. For 174 the body has 37 - 9 = 28 bytes, and the port at 24 ends it.
  std::size_t destIp;
  std::size_t destPort;
};

TEST(MediaDatagramTable, FixedSizesAndDestinationsPerKind) {
  const SizeRow rows[] = {
      {171, 53, 0, 0, 0},        {172, 77, 69, 8, 24},
      {173, 0, 29, 0, 0},        {174, 37, 0, 8, 24},
      {175, 77, 69, 8, 24},      {233, 117, 0, 0, 0},
      {240, 0, 1, 0, 0},         {158, 1041, 1013, 1009, 1028},
      {184, 65, 57, 36, 52},     {152, 1457, 1449, 1428, 1444},
      {176, 673, 665, 640, 656}, {153, 145, 137, 108, 124},
      {187, 0, 41, 0, 0},
  };
  for (const SizeRow &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.code));
    const MediaKind *k = FindMediaKind(r.code);
    ASSERT_NE(k, nullptr);
    // Longer than each body in the table and all zero, so a chunk length read from it is 0 and the
    // expected size is that of the header alone.
    const ByteVec body(2000, 0);
    auto relayed = ExpectedBodySize(*k, MediaForm::Relayed, body);
    auto direct = ExpectedBodySize(*k, MediaForm::Direct, body);
    // No value means the kind lacks this form, which is not the same as an empty body: 240 has a
    // direct body of 0 bytes and so a datagram of 1.
    EXPECT_EQ(relayed ? *relayed + 9 : 0, r.relayed);
    EXPECT_EQ(direct ? *direct + 1 : 0, r.direct);
    EXPECT_EQ(k->destIpOffset, r.destIp);
    EXPECT_EQ(k->destPortOffset, r.destPort);
  }
  EXPECT_EQ(FindMediaKind(0), nullptr);
  EXPECT_EQ(FindMediaKind(168), nullptr);
  EXPECT_EQ(FindMediaKind(255), nullptr);
}

// Builds a direct datagram: code, header, then filler. The stated length and the real number of
// data bytes are separate arguments, so a test can make them disagree.
ByteVec VideoChunk(std::int32_t chunkLength, std::size_t dataBytes) {
  TVideoChunkHeader h;
  h.ChunkLength = chunkLength;
  auto head = EncodeRecord(h);
  ByteVec d{cmdVideoChunk};
  d.insert(d.end(), head.begin(), head.end());
  d.resize(d.size() + dataBytes, 0x5A);
  return d;
}

// The length must lie in 0 to 2048 and equal the bytes that really follow the header. With 2049
// the two agree and the datagram is still refused, for the range alone.
TEST(MediaDatagramTable, ChunkKindsMustCarryExactlyTheirChunk) {
  struct Case {
    std::int32_t length;
    std::size_t data;
    bool ok;
  } cases[] = {
      {0, 0, true},        {1, 1, true},   {1024, 1024, true}, {2048, 2048, true}, {-1, 0, false},
      {2049, 2049, false}, {10, 9, false}, {10, 11, false},    {1024, 100, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    const ByteVec d = VideoChunk(c.length, c.data);
    EXPECT_EQ(CheckReceivedDatagram(d) != nullptr, c.ok);
  }
  // A header cut short is no chunk at all.
  ByteVec cut = VideoChunk(0, 0);
  // Leaves the code and 29 header bytes. ChunkLength at offset 16 is still whole and reads 0, so
  // the length alone would not reveal the cut.
  cut.resize(30);
  EXPECT_EQ(CheckReceivedDatagram(cut), nullptr);
}

// A received datagram carries no marker, but its body may have the direct or the relayed size of
// its kind. Both are tried as they are, one byte longer and one byte shorter. This relies on the
// two sizes of a kind never differing by exactly one, or the longer direct body would pass as a
// relayed one.
TEST(MediaDatagramTable, ReceivedSizesOneByteOffAreRefused) {
  for (const MediaKind &k : MediaKinds()) {
    // The size of these depends on the length in their header; the chunk test above covers that.
    if (k.Chunked()) {
      continue;
    }
    for (std::size_t body : {k.directBody, k.relayedBody}) {
      // A size of 0 marks a form the kind does not have, except for the keep-alive, whose whole
      // datagram is its code byte.
      if (body == 0 && k.code != cmdPeerKeepAlive) {
        continue;
      }
      SCOPED_TRACE(static_cast<int>(k.code));
      ByteVec d(1 + body, 0);
      d[0] = k.code;
      EXPECT_NE(CheckReceivedDatagram(d), nullptr);
      d.push_back(0);
      EXPECT_EQ(CheckReceivedDatagram(d), nullptr);
      // Two bytes off the end: the one just added and one of its own. The keep-alive becomes empty
      // here and is skipped.
      d.resize(body);
      if (!d.empty()) {
        EXPECT_EQ(CheckReceivedDatagram(d), nullptr);
      }
    }
  }
}

TEST(MediaDatagramTable, RelayedDatagramsNeedMarkerDestinationAndExactSize) {
  TPunchProbe notice;
  auto body = EncodeRecord(notice);
  ByteVec ok = FrameDatagram(MediaForm::Relayed, cmdPunchNotice, body);
  ASSERT_EQ(ok.size(), 37u);
  EXPECT_NE(CheckRelayedDatagram(ok), nullptr);

  ByteVec badMarker = ok;
  badMarker[0] = 'z';
  EXPECT_EQ(CheckRelayedDatagram(badMarker), nullptr);
  ByteVec longer = ok;
  longer.push_back(0);
  EXPECT_EQ(CheckRelayedDatagram(longer), nullptr);
  // A probe (173) is direct only: no destination to forward it to.
  ByteVec probe = FrameDatagram(MediaForm::Relayed, cmdPunchProbe, body);
  // The body has the right size for a probe, 28 bytes as in its direct form, so the refusal comes
  // from the kind and not from the length.
  EXPECT_EQ(CheckRelayedDatagram(probe), nullptr);
  // A direct-sized audio block is not a relayed one.
  ByteVec audio = FrameDatagram(MediaForm::Relayed, cmdAudioBlock, ByteVec(1012, 0));
  EXPECT_EQ(CheckRelayedDatagram(audio), nullptr);
  audio = FrameDatagram(MediaForm::Relayed, cmdAudioBlock, ByteVec(1032, 0));
  EXPECT_NE(CheckRelayedDatagram(audio), nullptr);
}

// An address takes 16 bytes, a length byte and room for 15 characters, which puts the ports at 4 +
// 16 = 20 and 24 + 16 = 40.
TEST(MediaDatagramRecords, RegistrationFieldsAtTheirOffsets) {
  TUdpRegistration r;
  r.UserId = 10001;
  r.LocalIP = "192.0.2.2";
  r.LocalPort = 40000;
  r.PublicIP = "203.0.113.2";
  r.PublicPort = 50000;
  auto b = EncodeRecord(r);
  EXPECT_EQ(ReadInt32(b, 0), 10001);
  EXPECT_EQ(b[4], 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[5]), 9), "192.0.2.2");
  EXPECT_EQ(ReadInt32(b, 20), 40000);
  EXPECT_EQ(b[24], 11);
  EXPECT_EQ(ReadInt32(b, 40), 50000);
  auto back = DecodeRecord<TUdpRegistration>(b);
  EXPECT_EQ(back.PublicIP, "203.0.113.2");
  EXPECT_EQ(back.PublicPort, 50000);
}

// The KeyFrame byte at 36 moves the video address to 37. It ends at 53, and the port follows at
// 56, the next multiple of four. The screen header has no such byte, so its address starts at 36
// and its port directly after it, at 52.
TEST(MediaDatagramRecords, ChunkHeadersKeepTheirFieldsApart) {
  TVideoChunkHeader v;
  v.ChunkCount = 3;
  v.ChunkIndex = 2;
  v.ChunkLength = 1024;
  v.KeyFrame = 1;
  v.DestIP = "127.0.0.1";
  v.DestPort = 4321;
  auto b = EncodeRecord(v);
  EXPECT_EQ(ReadInt32(b, 8), 3);
  EXPECT_EQ(ReadInt32(b, 12), 2);
  EXPECT_EQ(ReadInt32(b, 16), 1024);
  EXPECT_EQ(b[36], 1);
  EXPECT_EQ(b[37], 9);
  EXPECT_EQ(ReadInt32(b, 56), 4321);
  const MediaKind *k = FindMediaKind(cmdVideoChunk);
  auto dest = ReadDestination(*k, b);
  EXPECT_EQ(dest.ip, "127.0.0.1");
  EXPECT_EQ(dest.port, 4321);

  TScreenChunkHeader s;
  s.DestIP = "10.1.2.3";
  s.DestPort = 99;
  auto sb = EncodeRecord(s);
  EXPECT_EQ(sb[36], 8);
  EXPECT_EQ(ReadInt32(sb, 52), 99);
}

TEST(MediaDatagramRecords, FileDestinationsAtFixedOffsets) {
  struct Row {
    std::uint8_t code;
    std::size_t body;
    std::size_t ip;
    std::size_t port;
  } rows[] = {{152, 1448, 1428, 1444}, {176, 664, 640, 656}, {153, 136, 108, 124}};
  for (const Row &r : rows) {
    const MediaKind *k = FindMediaKind(r.code);
    ASSERT_NE(k, nullptr);
    // Filled with a value other than zero, so that a write outside the destination fields would
    // show.
    ByteVec body(r.body, 0xEE);
    WriteDestination(*k, body, "198.51.100.2", 7777);
    EXPECT_EQ(body[r.ip], 12);
    EXPECT_EQ(ReadInt32(body, r.port), 7777);
    EXPECT_EQ(body[r.ip - 1], 0xEE); // the file's own bytes before it stay
    auto d = ReadDestination(*k, body);
    EXPECT_EQ(d.ip, "198.51.100.2");
  }
}

TEST(MediaDatagramRecords, DestinationTextClampedAndCheckedAsIpv4) {
  const MediaKind *k = FindMediaKind(cmdPunchNotice);
  ByteVec body(28, 0);
  // A length byte above 15 reads 15 bytes, which here is no IPv4 text.
  body[8] = 200;
  // Copies exactly 15 bytes, up to offset 23, so the port at 24 stays untouched.
  std::memcpy(&body[9], "127.0.0.1xxxxxx", 15);
  EXPECT_EQ(ReadDestination(*k, body).ip, "");
  // Same bytes, but now the length ends the text before the filler.
  body[8] = 9;
  EXPECT_EQ(ReadDestination(*k, body).ip, "127.0.0.1");
}

// The whole text must be four numbers of 0 to 255 with single dots between them. A trailing space,
// an empty part or a part of four digits such as 0001 is refused, and so is a host name, since
// nothing is looked up.
TEST(MediaDatagramRecords, DottedIpv4Texts) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {{"127.0.0.1", true},  {"255.255.255.255", true}, {"0.0.0.0", true},
               {"", false},          {"256.0.0.1", false},      {"1.2.3", false},
               {"1.2.3.4.5", false}, {"a.b.c.d", false},        {"1.2.3.4 ", false},
               {"1..3.4", false},    {"0001.2.3.4", false},     {"localhost", false}};
  for (const Case &c : cases) {
    EXPECT_EQ(IsDottedIpv4(c.text), c.ok) << c.text;
  }
}

} // namespace
} // namespace zarvelin
