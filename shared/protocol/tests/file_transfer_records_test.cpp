/*
 * Fixes the offsets and sizes of the file transfer records, and the checks on keys, task ids and
 * file names that arrive from a peer. Records are filled in, encoded and then read at literal
 * offsets, so a field that moves fails here even if encoding and decoding still agree with each
 * other. TryDecodeRecord accepts only the exact size of a record. The last test covers the input
 * checks, which give back a cleaned value or nothing.
 */
#include "shared/protocol/file_transfer_records.h"

#include "shared/base/md5.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zarvelin;

namespace {

// Reads 8 little-endian bytes without the codec under test, starting with the highest byte and
// shifting each earlier result up. Eight bytes of 0xFF give -1 after the cast. The caller must
// make sure that at + 8 does not exceed the size.
std::int64_t Le64At(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | b[at + i];
  }
  return static_cast<std::int64_t>(v);
}

TEST(FileTransferRecords, PacketSizesOfTheControlRecords) {
  // A client packet adds 9 head bytes, so the offer record itself is 400 bytes, the reply 128, the
  // cancel 88, and the interrupt and finished records 92 each. The kSize values below are record
  // sizes without a head.
  EXPECT_EQ(BuildClientPacket(cmdFileOffer, TFileOffer{}).size(), 409u);
  EXPECT_EQ(BuildClientPacket(cmdFileReply, TFileReply{}).size(), 137u);
  EXPECT_EQ(BuildClientPacket(cmdFileCancel, TFileCancel{}).size(), 97u);
  EXPECT_EQ(BuildClientPacket(cmdFileInterrupt, TFileInterrupt{}).size(), 101u);
  EXPECT_EQ(BuildClientPacket(cmdFileFinished, TFileFinished{}).size(), 101u);
  EXPECT_EQ(TFileChunk::kSize, 1448u);
  EXPECT_EQ(TFileChunkSmall::kSize, 664u);
  EXPECT_EQ(TFileAck::kSize, 136u);
}

TEST(FileTransferRecords, OfferOfATxtOf1024BytesByteForByte) {
  TFileOffer o;
  o.ReceiverId = 10002;
  o.SenderId = 10001;
  // The key is the upper-case MD5 of the name directly followed by the size in decimal, here
  // "a.txt1024". Both sides must build that string alike to arrive at the same key.
  o.FileKey = MakeFileKey("a.txt", 1024);
  o.TaskId = "10001_10002_" + o.FileKey + "_77";
  o.FileName = "a.txt";
  o.FileSize = 1024;
  o.Picture = true;
  o.Members = *MakeChatMembers({10001, 10002});
  o.LocalIP = "192.168.1.5";
  o.LocalPort = 4000;
  o.PublicIP = "1.2.3.4";
  // This port does not fit in 16 bits on purpose: it shows that the field is carried as a full
  // 32-bit integer.
  o.PublicPort = 0x12345;
  const auto b = EncodeRecord(o);
  EXPECT_EQ(o.FileKey, "4F0A13499A2ECF2E517F342AA5B3CFC4");
  EXPECT_EQ(o.FileKey, Md5HexUpper("a.txt1024"));
  EXPECT_EQ(ReadInt32(b, 0), 10002);
  EXPECT_EQ(ReadInt32(b, 4), 10001);
  EXPECT_EQ(b[8], 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[9]), 32),
            "4F0A13499A2ECF2E517F342AA5B3CFC4");
  // Strings carry a length byte in front. The key takes 8 to 40, so the task id's length is at 41,
  // and its 80 reserved bytes put the file name's length at 122.
  EXPECT_EQ(b[41], o.TaskId.size());
  EXPECT_EQ(b[122], 5);
  EXPECT_EQ(std::memcmp(&b[123], "a.txt", 5), 0);
  EXPECT_EQ(Le64At(b, 224), 1024);
  EXPECT_EQ(b[232], 1);
  EXPECT_EQ(b[236], 2); // member count
  EXPECT_EQ(ReadInt32(b, 240), 10001);
  EXPECT_EQ(ReadShortString(b, 360, 15), "192.168.1.5");
  EXPECT_EQ(ReadInt32(b, 376), 4000);
  EXPECT_EQ(ReadShortString(b, 380, 15), "1.2.3.4");
  EXPECT_EQ(ReadInt32(b, 396), 0x12345);

  const auto back = TryDecodeRecord<TFileOffer>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FileSize, 1024);
  EXPECT_EQ(back->TaskId, o.TaskId);
  EXPECT_TRUE(back->Picture);
  EXPECT_TRUE(SameConversation(back->Members, o.Members));
}

TEST(FileTransferRecords, SixtyFourBitFieldsKeepLargeAndNegativeValues) {
  TFileOffer o;
  // -1 checks the sign, 2147483648 is the first value too large for a signed 32-bit integer, and
  // the last value has eight different bytes, so any swapped order shows.
  for (std::int64_t v :
       {std::int64_t{-1}, std::int64_t{2147483648}, std::int64_t{0x0102030405060708}}) {
    o.FileSize = v;
    const auto b = EncodeRecord(o);
    EXPECT_EQ(Le64At(b, 224), v);
    EXPECT_EQ(TryDecodeRecord<TFileOffer>(b)->FileSize, v);
  }
  TFileAck a;
  // Needs five bytes, so an offset cut to 32 bits would be noticed.
  a.Offset = 0x1122334455;
  a.BlockStart = 19500;
  a.BlockEnd = 39000;
  a.Slot = 2;
  a.BytesDone = 77;
  const auto ab = EncodeRecord(a);
  EXPECT_EQ(Le64At(ab, 88), 0x1122334455);
  EXPECT_EQ(ReadInt32(ab, 96), 19500);
  EXPECT_EQ(ReadInt32(ab, 100), 39000);
  EXPECT_EQ(ReadInt32(ab, 104), 2);
  EXPECT_EQ(ReadInt32(ab, 128), 77);
}

// The two chunk records share their layout up to the data at 108 and differ in its length, 1300 or
// 512 bytes. Marking the last data byte and the digest next to it catches a data area of the wrong
// size.
TEST(FileTransferRecords, ChunkFieldsAtTheirOffsetsInBothSizes) {
  TFileChunk c;
  c.ReceiverId = 5;
  c.TaskId = "t";
  c.BlockStart = 1;
  c.BlockEnd = 2;
  c.Offset = 3;
  c.Length = 4;
  c.Data[0] = 0xAB;
  c.Data[1299] = 0xCD;
  c.Digest[0] = 0xEE;
  c.Slot = 20;
  const auto b = EncodeRecord(c);
  EXPECT_EQ(ReadInt32(b, 88), 1);
  EXPECT_EQ(ReadInt32(b, 92), 2);
  EXPECT_EQ(Le64At(b, 96), 3);
  EXPECT_EQ(ReadInt32(b, 104), 4);
  // The data runs from 108 to 108 + 1299 = 1407, and the digest follows at once at 1408.
  EXPECT_EQ(b[108], 0xAB);
  EXPECT_EQ(b[1407], 0xCD);
  EXPECT_EQ(b[1408], 0xEE);
  EXPECT_EQ(ReadInt32(b, 1424), 20);

  TFileChunkSmall s;
  s.Data[511] = 0x11;
  s.Digest[15] = 0x22;
  s.Slot = 7;
  const auto sb = EncodeRecord(s);
  // 108 + 511 = 619 is the last data byte. The 16 digest bytes then end at 635, and the slot
  // follows at 636.
  EXPECT_EQ(sb[619], 0x11);
  EXPECT_EQ(sb[635], 0x22);
  EXPECT_EQ(ReadInt32(sb, 636), 7);
}

TEST(FileTransferRecords, DecodingRefusesWrongLengths) {
  // Apart from 0 and 1, these are the neighbours of the real sizes 136, 400, 664 and 1448, so both
  // a missing and an extra byte are refused.
  for (std::size_t n : {0u, 1u, 135u, 137u, 399u, 401u, 663u, 665u, 1447u, 1449u}) {
    std::vector<std::uint8_t> b(n, 0);
    EXPECT_EQ(TryDecodeRecord<TFileOffer>(b).has_value(), n == 400) << n;
    EXPECT_FALSE(TryDecodeRecord<TFileChunk>(b).has_value()) << n;
    EXPECT_FALSE(TryDecodeRecord<TFileChunkSmall>(b).has_value()) << n;
    EXPECT_FALSE(TryDecodeRecord<TFileAck>(b).has_value()) << n;
  }
  EXPECT_TRUE(TryDecodeRecord<TFileReply>(std::vector<std::uint8_t>(128)).has_value());
  EXPECT_FALSE(TryDecodeRecord<TFileReply>(std::vector<std::uint8_t>(129)).has_value());
  EXPECT_TRUE(TryDecodeRecord<TFileCancel>(std::vector<std::uint8_t>(88)).has_value());
  // 88 bytes make a cancel record but not an interrupt record, which has a second id and needs 92.
  EXPECT_FALSE(TryDecodeRecord<TFileInterrupt>(std::vector<std::uint8_t>(88)).has_value());
}

TEST(FileTransferRecords, ReplyAndControlRecordsLayout) {
  TFileReply r;
  r.SenderId = 9;
  r.Accepted = true;
  r.TaskId = "abc";
  r.LocalIP = "10.0.0.1";
  r.LocalPort = 55;
  r.PublicIP = "8.8.8.8";
  r.PublicPort = 66;
  const auto b = EncodeRecord(r);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(ReadShortString(b, 5, 80), "abc");
  EXPECT_EQ(ReadShortString(b, 88, 15), "10.0.0.1");
  EXPECT_EQ(ReadInt32(b, 104), 55);
  EXPECT_EQ(ReadShortString(b, 108, 15), "8.8.8.8");
  EXPECT_EQ(ReadInt32(b, 124), 66);

  // Filled by position, so reordering the members of the struct would change what these values
  // mean. The second id moves the task id to 8, while the cancel record has it at 4.
  TFileInterrupt i{1, 2, "xyz"};
  const auto ib = EncodeRecord(i);
  EXPECT_EQ(ReadInt32(ib, 4), 2);
  EXPECT_EQ(ReadShortString(ib, 8, 80), "xyz");
  TFileCancel c{3, "q"};
  EXPECT_EQ(ReadShortString(EncodeRecord(c), 4, 80), "q");
}

// The rewrite works on the encoded bytes in place. It may change only the local address and port,
// so the public address is decoded again to show that it survived.
TEST(FileTransferRecords, RewriteLocalEndpointOfOfferAndReply) {
  TFileOffer o;
  o.LocalIP = "192.168.0.9";
  o.LocalPort = 1;
  o.PublicIP = "5.5.5.5";
  auto b = EncodeRecord(o);
  RewriteFileOfferLocal(b, "127.0.0.1", 9);
  const auto d = DecodeRecord<TFileOffer>(b);
  EXPECT_EQ(d.LocalIP, "127.0.0.1");
  EXPECT_EQ(d.LocalPort, 9);
  EXPECT_EQ(d.PublicIP, "5.5.5.5");

  TFileReply r;
  r.LocalIP = "192.168.100.100";
  auto rb = EncodeRecord(r);
  RewriteFileReplyLocal(rb, "127.0.0.1", 7);
  EXPECT_EQ(ReadShortString(rb, 88, 15), "127.0.0.1");
  // The length byte is at 88 and the 9 new characters fill 89 to 97. Byte 98 held the tenth
  // character of the old address and would leak to the receiver if only the length were changed.
  EXPECT_EQ(rb[88 + 1 + 9], 0); // the longer old text is cleared
  EXPECT_EQ(ReadInt32(rb, 104), 7);
}

TEST(FileTransferInput, KeysTaskIdsAndNames) {
  // Lower-case digits are accepted but come back in upper case, so one file has a single spelling
  // of its key. The refused keys are a path, one with 31 digits and one with a G at the end.
  EXPECT_EQ(CheckFileKey("4f0a13499a2ecf2e517f342aa5b3cfc4"), "4F0A13499A2ECF2E517F342AA5B3CFC4");
  EXPECT_FALSE(CheckFileKey("../../x"));
  EXPECT_FALSE(CheckFileKey("4F0A13499A2ECF2E517F342AA5B3CFC"));
  EXPECT_FALSE(CheckFileKey("4F0A13499A2ECF2E517F342AA5B3CFCG"));

  EXPECT_TRUE(IsValidTaskId("10001_10002_ABC_123"));
  // 80 is also the room for a task id in the records, so a valid id is never cut when it is
  // encoded.
  EXPECT_TRUE(IsValidTaskId(std::string(80, 'a')));
  EXPECT_FALSE(IsValidTaskId(std::string(81, 'a')));
  EXPECT_FALSE(IsValidTaskId(""));
  EXPECT_FALSE(IsValidTaskId("a\"b"));
  EXPECT_FALSE(IsValidTaskId("a b"));
  EXPECT_FALSE(IsValidTaskId("../x"));

  struct Row {
    const char *in;
    const char *out; // nullptr: ignored
  };
  // Only the part behind the last slash, backslash or drive colon counts, and it is judged after
  // the split: "a/.." leaves ".." and "dir/" leaves nothing, so both are refused.
  const Row rows[] = {
      {"..\\..\\x.exe", "x.exe"},
      {"/etc/passwd", "passwd"},
      {"C:\\a\\b.txt", "b.txt"},
      {"C:b.txt", "b.txt"},
      {"..", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"dir/", nullptr},
      {"a\nb", nullptr},
      {"报告.doc", "报告.doc"},
      {"a.txt", "a.txt"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in);
    const auto got = BareOfferedName(r.in);
    if (r.out == nullptr) {
      EXPECT_FALSE(got);
    } else {
      // The optional must hold a value before it is dereferenced. A failure here ends the whole
      // test, and the remaining rows are not tried.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, r.out);
    }
  }
}

} // namespace
