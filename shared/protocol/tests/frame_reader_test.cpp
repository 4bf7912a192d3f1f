/*
 * Checks how FrameReader cuts a byte stream into commands when the bytes arrive in arbitrary
 * pieces. Helpers build bodies with a chosen length field, ReadAll feeds the stream and collects
 * the frames, and the tests compare them with a list. The two directions differ: client packets
 * start with a marker and an unknown code is an error, while in server commands an unknown code is
 * skipped. Errors are final, so a fresh reader is needed for each stream.
 */
#include "shared/protocol/frame_reader.h"

#include "shared/base/record.h"
#include "shared/protocol/packet.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zarvelin;

namespace {

using ByteVec = std::vector<std::uint8_t>;

// Owns a copy of a frame, so it stays usable after Feed returns. The defaulted comparison lets
// whole lists be compared at once.
struct Seen {
  std::uint8_t code;
  ByteVec body;
  bool operator==(const Seen &) const = default;
};

void Append(ByteVec &to, const ByteVec &more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The length field and the number of bytes that follow are set separately, so a test can announce
// a length without sending the text. A well-formed body has tail = n + 3 because of the trailer.
// The tail bytes count up from 1 and wrap at 256, which makes shifted or lost bytes visible.
ByteVec ChatMessageBody(std::int32_t n, std::size_t tail) {
  ByteVec body(kChatMessageFixedSize + tail, 0);
  WriteInt32(body, kChatMessageLengthOffset, n);
  for (std::size_t i = 0; i < tail; ++i) {
    body[kChatMessageFixedSize + i] = static_cast<std::uint8_t>(i + 1);
  }
  return body;
}

// The length is written after the fill, since it lies inside the header. A notice has no trailer,
// so a well-formed body has tail = n.
ByteVec SystemNoticeBody(std::int32_t n, std::size_t tail) {
  ByteVec body(kSystemNoticeHeaderSize + tail, 'x');
  WriteInt32(body, kSystemNoticeLengthOffset, n);
  return body;
}

// Feeds `stream` in pieces of `piece` bytes (0: all at once).
std::vector<Seen> ReadAll(FrameReader &reader, const ByteVec &stream, std::size_t piece,
                          FrameError *error = nullptr) {
  std::vector<Seen> seen;
  auto sink = [&](const FrameReader::Frame &f) {
    seen.push_back({f.code, ByteVec(f.body.begin(), f.body.end())});
  };
  // An empty stream with piece 0 gives a step of 0, but then the loop does not run at all.
  std::size_t step = piece == 0 ? stream.size() : piece;
  FrameError e = FrameError::None;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    std::size_t n = std::min(step, stream.size() - at);
    // Feeding goes on after an error and only the last result is kept, so the caller sees an error
    // only if the reader keeps reporting it.
    e = reader.Feed(std::span<const std::uint8_t>(stream.data() + at, n), sink);
  }
  if (error != nullptr) {
    *error = e;
  }
  return seen;
}

TEST(FrameReader, ServerStreamFramesTheSameInAnyPieces) {
  // Commands without a body, an empty text and the largest lengths allowed, 2048 and 2548, stand
  // next to each other. If one frame ended a byte early or late, the frames behind it would be
  // wrong too.
  const std::vector<Seen> want = {
      {cmdListEnd, {}},
      {cmdFindEnd, {}},
      {cmdChatMessage, ChatMessageBody(0, 3)},
      {cmdSystemNotice, SystemNoticeBody(2048, 2048)},
      {cmdPresence, ByteVec(12, 7)},
      {cmdChatMessage, ChatMessageBody(2548, 2551)},
      {cmdListEnd, {}},
  };
  ByteVec stream;
  for (const Seen &s : want) {
    Append(stream, BuildServerCommand(s.code, s.body));
  }
  // 0 sends everything in one call, so several frames must come out of one Feed. Pieces of 1 split
  // every field that is longer than a byte.
  for (std::size_t piece : {0, 1, 2, 7, 216, 217, 1000}) {
    SCOPED_TRACE(piece);
    FrameReader reader(Direction::ServerToClient);
    FrameError error;
    EXPECT_EQ(ReadAll(reader, stream, piece, &error), want);
    EXPECT_EQ(error, FrameError::None);
    EXPECT_TRUE(reader.AtCommandStart());
  }
}

TEST(FrameReader, ClientSkipsAnUnknownCodeAndReadsTheNextByteAsACode) {
  // 250 is unknown; its "body" starts with 101, which is then a command.
  ByteVec stream = {250, cmdListEnd, 0, cmdFindEnd};
  FrameReader reader(Direction::ServerToClient);
  FrameError error;
  std::vector<Seen> seen = ReadAll(reader, stream, 1, &error);
  EXPECT_EQ(error, FrameError::None);
  EXPECT_EQ(seen, (std::vector<Seen>{{cmdListEnd, {}}, {cmdFindEnd, {}}}));
  // The 0 after the first command is no known code either, so it is counted together with the 250.
  EXPECT_EQ(reader.skippedCodes(), 2u);
}

TEST(FrameReader, BrokenStreamsStopTheReaderForGood) {
  struct Case {
    const char *what;
    Direction from;
    ByteVec stream;
    FrameError want;
    std::size_t framesBefore;
  };
  ByteVec login = BuildClientPacket(cmdLogin, ByteVec(108, 0));
  ByteVec badMarker = login;
  badMarker[3] = 'X';
  // No text follows, so the error must come from the length field alone, before the reader waits
  // for or stores the 2549 bytes.
  ByteVec longChat = BuildServerCommand(cmdChatMessage, ChatMessageBody(2549, 0));
  ByteVec longNotice = BuildServerCommand(cmdSystemNotice, SystemNoticeBody(2049, 0));
  ByteVec negativeNotice = BuildServerCommand(cmdSystemNotice, SystemNoticeBody(-1, 0));
  // This code is one the reader does not accept from a client, although the packet itself is well
  // formed.
  ByteVec unknownFromClient = BuildClientPacket(cmdLoginReply, ByteVec(4, 0));
  ByteVec loginThenJunk = login;
  loginThenJunk.push_back('z'); // not the first byte of the next marker
  const Case cases[] = {
      {"bad marker", Direction::ClientToServer, badMarker, FrameError::BadMarker, 0},
      {"junk after a good packet", Direction::ClientToServer, loginThenJunk, FrameError::BadMarker,
       1},
      {"unknown code from a client", Direction::ClientToServer, unknownFromClient,
       FrameError::UnknownCode, 0},
      {"chat length above 2548", Direction::ServerToClient, longChat, FrameError::LengthOutOfRange,
       0},
      {"notice length above 2048", Direction::ServerToClient, longNotice,
       FrameError::LengthOutOfRange, 0},
      {"negative notice length", Direction::ServerToClient, negativeNotice,
       FrameError::LengthOutOfRange, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader reader(c.from);
    FrameError error;
    std::vector<Seen> seen = ReadAll(reader, c.stream, 1, &error);
    EXPECT_EQ(seen.size(), c.framesBefore);
    // The stream went in byte by byte, so this also shows that calls made after the failure still
    // return the first error.
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(reader.error(), c.want);
    EXPECT_FALSE(reader.AtCommandStart());
    // Later bytes, even a good packet, are not read.
    ByteVec more = c.from == Direction::ClientToServer ? login : ByteVec{cmdListEnd};
    EXPECT_TRUE(ReadAll(reader, more, 0).empty());
  }
}

// One reader is used throughout and must keep its partial state between calls. The 13-byte packet
// is split after 3 bytes and again before the last one, and the frame may appear only with that
// last byte. When a connection closes, AtCommandStart tells a complete stream from one that was
// cut off.
TEST(FrameReader, KnowsWhenACommandIsCutOff) {
  ByteVec packet = BuildClientPacket(cmdKeepAlive, ByteVec{1, 0, 0, 0});
  FrameReader reader(Direction::ClientToServer);
  EXPECT_TRUE(reader.AtCommandStart());
  std::vector<Seen> seen = ReadAll(reader, ByteVec(packet.begin(), packet.begin() + 3), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(reader.AtCommandStart()); // inside the marker
  seen = ReadAll(reader, ByteVec(packet.begin() + 3, packet.end() - 1), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(reader.AtCommandStart()); // inside the body
  seen = ReadAll(reader, ByteVec(packet.end() - 1, packet.end()), 0);
  EXPECT_EQ(seen, (std::vector<Seen>{{cmdKeepAlive, {1, 0, 0, 0}}}));
  EXPECT_TRUE(reader.AtCommandStart());
}

} // namespace
