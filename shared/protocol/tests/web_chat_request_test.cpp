/*
 * Checks the 108-byte chat request in both directions: encoding against bytes built by hand, and
 * decoding against damaged, overlong and short input. The two texts have length bytes at 4 and 55,
 * each followed by 50 bytes of room.
 */
#include "shared/protocol/web_chat_request.h"

#include "shared/base/gbk.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvelin {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

TEST(WebChatRequest, GoldenRecordOfUserNickAndText) {
  const auto packed = EncodeRecord(TWebChatRequest{10025, "nick", "hi"});
  // The id is stored low byte first: 10025 is 0x2729, hence 0x29, 0x27.
  std::vector<std::uint8_t> expected = Bytes({0x29, 0x27, 0x00, 0x00, 0x04, 'n', 'i', 'c', 'k'});
  expected.resize(55, 0); // 46 zero bytes after the nick name
  for (std::uint8_t b : Bytes({0x02, 'h', 'i'})) {
    expected.push_back(b);
  }
  expected.resize(108, 0); // 48 zero bytes, then the two filler bytes
  EXPECT_EQ(std::vector<std::uint8_t>(packed.begin(), packed.end()), expected);
  EXPECT_EQ(DecodeWebChatRequest(packed), (TWebChatRequest{10025, "nick", "hi"}));
}

TEST(WebChatRequest, TextsAreGbkCutOnACharacterBoundary) {
  // 49 ASCII bytes, then a two-byte character that would end at byte 51.
  const std::string text = std::string(49, 'a') + "你";
  const auto packed = EncodeRecord(TWebChatRequest{1, "你好", text});
  EXPECT_EQ(std::vector<std::uint8_t>(packed.begin() + 4, packed.begin() + 9),
            Bytes({0x04, 0xC4, 0xE3, 0xBA, 0xC3}));
  EXPECT_EQ(packed[55], 49);
  // This is the 50th text byte, free but too small for the two-byte character.
  EXPECT_EQ(packed[55 + 50], 0) << "the cut character leaves no half behind";
}

TEST(WebChatRequest, LengthBytesAboveTheCapacityReadAsFifty) {
  // Filling everything with 'x' makes a read past a text's 50 bytes visible as extra characters or
  // a wrong length.
  std::vector<std::uint8_t> data(108, 'x');
  data[0] = 5;
  data[1] = data[2] = data[3] = 0;
  data[4] = 200;
  data[55] = 200;
  const auto r = DecodeWebChatRequest(data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UserID, 5);
  EXPECT_EQ(r->NickName, std::string(50, 'x'));
  EXPECT_EQ(r->Text, std::string(50, 'x'));
}

TEST(WebChatRequest, OnlyTheFirst108BytesOfLongerDataAreRead) {
  // The 0xFF tail would break the comparison if it were read; one byte fewer than 108 is refused
  // outright.
  std::vector<std::uint8_t> data(108 + 20, 0xFF);
  const auto packed = EncodeRecord(TWebChatRequest{42, "a", "b"});
  std::copy(packed.begin(), packed.end(), data.begin());
  EXPECT_EQ(DecodeWebChatRequest(data), (TWebChatRequest{42, "a", "b"}));
  data.resize(107);
  EXPECT_FALSE(DecodeWebChatRequest(data));
  EXPECT_FALSE(DecodeWebChatRequest({}));
}

} // namespace
} // namespace zarvelin
