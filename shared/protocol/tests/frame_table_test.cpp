/*
 * Pins the sizes of framed messages: how many bytes follow a code in a given direction. A frame is
 * sized in two steps: FixedPartSize gives the bytes to read after the code, then TailSize looks
 * into those bytes and gives the rest. The main test walks a table through both steps in that
 * order, feeding a buffer of the first result's size to the second call. The other tests cover a
 * fixed part that is too short, and the command names and rules behind the sizes.
 */
#include "shared/protocol/frame_table.h"

#include "shared/base/record.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace zarvelin;

namespace {

constexpr auto S2C = Direction::ServerToClient;
constexpr auto C2S = Direction::ClientToServer;
constexpr auto V2S = Direction::VisitorToServer;
constexpr auto S2V = Direction::ServerToVisitor;
// Lies far below the 32-bit range, so the row that uses the smallest 32-bit value can still be a
// real length on the wire.
constexpr std::int64_t kNoLength = std::numeric_limits<std::int64_t>::min();

// One row: the expected outcome of each step. A size of 0 goes with every error, and kNoLength
// leaves the fixed part all zero.
struct Case {
  const char *what;
  Direction from;
  std::uint8_t code;
  std::int64_t length; // put into the fixed part's length field, if not kNoLength
  FrameError fixedError;
  std::size_t fixed;
  FrameError tailError;
  std::size_t tail;
};

// The direction is part of the key: cmdWebUserInfo has 584 bytes from the server but 4 from a
// client, and cmdLogin is unknown when it comes from the server. A chat message's tail is its
// length plus 3, so 2548 gives 2551 and 2549 is refused; a system notice's tail is the length
// itself, from 0 to 2048. A bad length shows only in the second step, because the fixed part has
// to be read before the length is known.
TEST(FrameTable, BytesThatFollowEachCode) {
  const FrameError ok = FrameError::None;
  const FrameError range = FrameError::LengthOutOfRange;
  const FrameError unknown = FrameError::UnknownCode;
  const Case cases[] = {
      {"list end has no body", S2C, cmdListEnd, kNoLength, ok, 0, ok, 0},
      {"find end has no body", S2C, cmdFindEnd, kNoLength, ok, 0, ok, 0},
      {"chat message, length 0: 3 more bytes", S2C, cmdChatMessage, 0, ok, 217, ok, 3},
      {"chat message filling its text area", S2C, cmdChatMessage, 2548, ok, 217, ok, 2551},
      {"chat message one byte too long", S2C, cmdChatMessage, 2549, ok, 217, range, 0},
      {"chat message, negative length", S2C, cmdChatMessage, -1, ok, 217, range, 0},
      {"chat message, most negative length", S2C, cmdChatMessage,
       std::numeric_limits<std::int32_t>::min(), ok, 217, range, 0},
      {"chat message from a client, 8 cipher bytes", C2S, cmdChatMessage, 8, ok, 217, ok, 11},
      {"chat message from a client too long", C2S, cmdChatMessage, 2600, ok, 217, range, 0},
      {"empty system notice", S2C, cmdSystemNotice, 0, ok, 112, ok, 0},
      {"system notice of exactly 2048 bytes", S2C, cmdSystemNotice, 2048, ok, 112, ok, 2048},
      {"system notice of 2049 bytes", S2C, cmdSystemNotice, 2049, ok, 112, range, 0},
      {"system notice, negative length", S2C, cmdSystemNotice, -5, ok, 112, range, 0},
      {"visitor info from the server", S2C, cmdWebUserInfo, kNoLength, ok, 584, ok, 0},
      {"visitor info request from a client", C2S, cmdWebUserInfo, kNoLength, ok, 4, ok, 0},
      {"login reply", S2C, cmdLoginReply, kNoLength, ok, 2452, ok, 0},
      {"login request", C2S, cmdLogin, kNoLength, ok, 108, ok, 0},
      {"company information reply", S2C, cmdCompanyInfoReply, kNoLength, ok, 1040, ok, 0},
      {"file offer", S2C, cmdFileOffer, kNoLength, ok, 400, ok, 0},
      {"video format", C2S, cmdVideoFormat, kNoLength, ok, 264, ok, 0},
      {"relayed session report", C2S, cmdSessionReportRelayed, kNoLength, ok, 52, ok, 0},
      {"login request from the server", S2C, cmdLogin, kNoLength, unknown, 0, unknown, 0},
      {"session report from the server", S2C, cmdSessionReport, kNoLength, unknown, 0, unknown, 0},
      {"system notice from a client", C2S, cmdSystemNotice, kNoLength, unknown, 0, unknown, 0},
      {"code 0", S2C, 0, kNoLength, unknown, 0, unknown, 0},
      {"code 255", S2C, 255, kNoLength, unknown, 0, unknown, 0},
      {"visitor login", V2S, cmdWebLogin, kNoLength, ok, 584, ok, 0},
      {"visitor's busy reply", V2S, cmdWebChatMessageAlt, kNoLength, ok, 564, ok, 0},
      {"visitor's voice invitation", V2S, cmdAudioInvite, kNoLength, ok, 172, ok, 0},
      {"visitor's file finished", V2S, cmdFileFinished, kNoLength, ok, 92, ok, 0},
      {"visitor's file chunk is no link record", V2S, 152, kNoLength, unknown, 0, unknown, 0},
      {"visitor's chat message is not taken", V2S, cmdChatMessage, kNoLength, unknown, 0, unknown,
       0},
      {"visitor's video format is not taken", V2S, cmdVideoFormat, kNoLength, unknown, 0, unknown,
       0},
      {"client login on the visitor link", V2S, cmdLogin, kNoLength, unknown, 0, unknown, 0},
      {"user record for the visitor", S2V, cmdPeerUserItem, kNoLength, ok, 372, ok, 0},
      {"user record is not a client command", S2C, cmdPeerUserItem, kNoLength, unknown, 0, unknown,
       0},
      {"visitor gets the client's chat message", S2V, cmdChatMessage, 5, ok, 217, ok, 8},
      {"visitor gets the client's video format", S2V, cmdVideoFormat, kNoLength, ok, 264, ok, 0},
      {"code 250 to the visitor", S2V, 250, kNoLength, unknown, 0, unknown, 0},
      {"datagram kind 152 on the link", C2S, 152, kNoLength, unknown, 0, unknown, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SizeOrError fixed = FixedPartSize(c.from, c.code);
    EXPECT_EQ(fixed.error, c.fixedError);
    EXPECT_EQ(fixed.size, c.fixed);

    // An unknown code gives size 0, so TailSize gets an empty buffer here and must still answer
    // UnknownCode, not BadFixedPart.
    std::vector<std::uint8_t> fixedPart(fixed.size, 0);
    if (c.length != kNoLength) {
      // The chat length sits at offset 32 of 217 bytes. The other rows that set a length are
      // system notices, where it fills the last four of the 112 bytes: 108 + 4 = 112. A new row
      // with a length in some other record needs its own offset here.
      std::size_t at = c.code == cmdChatMessage ? 32 : 108;
      WriteInt32(fixedPart, at, static_cast<std::int32_t>(c.length));
    }
    SizeOrError tail = TailSize(c.from, c.code, fixedPart);
    EXPECT_EQ(tail.error, c.tailError);
    EXPECT_EQ(tail.size, c.tail);
  }
}

// 100 bytes are fewer than each of the three fixed parts (217, 112 and 2452). The chat length at
// offset 32 could be read from them, and a login reply has no tail at all, yet both calls must
// fail: the whole fixed part is required first.
TEST(FrameTable, TailNeedsTheWholeFixedPart) {
  std::vector<std::uint8_t> shortPart(100, 0);
  EXPECT_EQ(TailSize(S2C, cmdChatMessage, shortPart).error, FrameError::BadFixedPart);
  EXPECT_EQ(TailSize(S2C, cmdSystemNotice, shortPart).error, FrameError::BadFixedPart);
  EXPECT_EQ(TailSize(S2C, cmdLoginReply, shortPart).error, FrameError::BadFixedPart);
}

// A code without a name gives empty text, not an error, and a rule is looked up by direction and
// code together, so a login reply has none from the client side.
TEST(FrameTable, NamesAndRules) {
  EXPECT_EQ(CommandName(cmdChatMessage), "cmdChatMessage");
  EXPECT_EQ(CommandName(cmdWebChatMessageAlt), "cmdWebChatMessageAlt");
  EXPECT_EQ(CommandName(cmdLogin), "cmdLogin");
  EXPECT_EQ(CommandName(cmdSessionReportRelayed), "cmdSessionReportRelayed");
  EXPECT_EQ(CommandName(0), "");

  const CommandRule *chat = FindCommandRule(S2C, cmdChatMessage);
  // Stops the test here on null, since the next lines read through the pointer.
  ASSERT_NE(chat, nullptr);
  // Ties the body limit to the chat message: raising its tail limit means raising kMaxBodySize
  // too, which in turn must not pass kChatMessageRecordSize.
  EXPECT_EQ(chat->fixedSize + chat->maxTail, kMaxBodySize);
  EXPECT_LE(kMaxBodySize, kChatMessageRecordSize);
  EXPECT_EQ(FindCommandRule(C2S, cmdLoginReply), nullptr);
  EXPECT_STRNE(FrameErrorText(FrameError::LengthOutOfRange).data(), "");
}

} // namespace
