/*
 * Pins the framing of the app server connection: a four-byte length, high byte first, and then
 * that many body bytes. The encoder tests check the exact bytes and the size limits; the reader
 * tests feed encoded frames in pieces, in batches or with bad lengths. The reader keeps an
 * unfinished frame between Feed calls, hands over a body only once it is complete, and repeats its
 * error on later calls.
 */
#include "shared/appserver/app_server_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvelin::appserver {
namespace {

// Collects the bodies of one Feed call. The callback gets views, so each body is copied and the
// result does not depend on how long the reader keeps its bytes.
std::vector<std::string> FeedAll(AppServerFrameReader &reader, std::string_view bytes,
                                 FrameError *error = nullptr) {
  std::vector<std::string> bodies;
  const FrameError e =
      reader.Feed(bytes, [&bodies](std::string_view body) { bodies.emplace_back(body); });
  if (error != nullptr) {
    *error = e;
  }
  return bodies;
}

TEST(AppServerFrame, LengthIsFourBigEndianBytes) {
  // 0x010203 is 66051 bytes, so the header is 00 01 02 03: four different bytes, which shows up a
  // swapped order.
  const std::string body(0x010203, 'x');
  const std::string frame = EncodeFrame(body);
  ASSERT_EQ(frame.size(), 4 + body.size());
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(frame[2]), 0x02);
  EXPECT_EQ(static_cast<unsigned char>(frame[3]), 0x03);
  // The count 6 is needed: without it the string would end at the first NUL byte.
  EXPECT_EQ(EncodeFrame("{}"), std::string("\0\0\0\2{}", 6));
}

TEST(AppServerFrame, EncodeRefusesEmptyAndOversizeBodies) {
  EXPECT_THROW(EncodeFrame(""), std::length_error);
  EXPECT_THROW(EncodeFrame(std::string(kMaxFrameBody + 1, 'x')), std::length_error);
  EXPECT_NO_THROW(EncodeFrame(std::string(kMaxFrameBody, 'x')));
}

TEST(AppServerFrame, FrameFedByteByByteDecodes) {
  const std::string frame = EncodeFrame(R"({"ok":true})");
  AppServerFrameReader reader;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    EXPECT_TRUE(bodies.empty()) << "a body before its last byte, at " << i;
    EXPECT_EQ(reader.AtFrameStart(), i == 0);
    auto more = FeedAll(reader, std::string_view(frame).substr(i, 1));
    bodies.insert(bodies.end(), more.begin(), more.end());
  }
  EXPECT_EQ(bodies, std::vector<std::string>{R"({"ok":true})"});
  EXPECT_TRUE(reader.AtFrameStart());
}

TEST(AppServerFrame, TwoFramesInOneReadAndASplitThird) {
  const std::string third = EncodeFrame("third");
  // Six bytes of the third frame are its whole length field and "th", so the split falls inside
  // the body.
  const std::string bytes = EncodeFrame("one") + EncodeFrame("two") + third.substr(0, 6);
  AppServerFrameReader reader;
  EXPECT_EQ(FeedAll(reader, bytes), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(reader.AtFrameStart());
  EXPECT_EQ(FeedAll(reader, third.substr(6)), std::vector<std::string>{"third"});
}

TEST(AppServerFrame, BadLengthsStopTheReaderBeforeAnyBody) {
  struct Case {
    const char *name;
    std::string header;
    FrameError error;
  };
  // 01 00 00 01 is 16777217; ff ff ff ff would turn into -1 if the length were read as a signed
  // 32-bit number.
  const std::vector<Case> cases = {
      {"zero", std::string("\0\0\0\0", 4), FrameError::EmptyBody},
      {"16 MiB + 1", std::string("\x01\x00\x00\x01", 4), FrameError::BodyTooLarge},
      {"4 GiB - 1", std::string("\xff\xff\xff\xff", 4), FrameError::BodyTooLarge},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AppServerFrameReader reader;
    FrameError error = FrameError::None;
    // The bytes after the header would be a valid frame; none is delivered.
    EXPECT_TRUE(FeedAll(reader, c.header + EncodeFrame("{}"), &error).empty());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(reader.Error(), c.error);
    // The error sticks: even a good frame in a later call yields no body and the same error.
    EXPECT_TRUE(FeedAll(reader, EncodeFrame("{}"), &error).empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(AppServerFrame, LargestBodyIsAccepted) {
  AppServerFrameReader reader;
  const std::string frame = EncodeFrame(std::string(kMaxFrameBody, 'y'));
  std::size_t got = 0;
  const FrameError error = reader.Feed(frame, [&got](std::string_view body) { got = body.size(); });
  EXPECT_EQ(error, FrameError::None);
  EXPECT_EQ(got, kMaxFrameBody);
}

} // namespace
} // namespace zarvelin::appserver
