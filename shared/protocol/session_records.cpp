/*
 * Converts system notices between the in-memory record and a header followed by GBK text, and
 * sorts state texts into online or not. Encoding converts the text before the header, which must
 * carry its final byte count.
 */
#include "shared/protocol/session_records.h"

#include "shared/protocol/frame_table.h"

#include <algorithm>
#include <cstring>

namespace zarvelin {

static_assert(TSystemNotice::kSize == kSystemNoticeHeaderSize);
static_assert(TSystemNotice::kMaxText == kSystemNoticeMaxText);

bool IsOnlineState(std::string_view state) {
  return state != StateOffline && state != StateInvisible;
}

std::vector<std::uint8_t> EncodeSystemNotice(const TSystemNotice &notice) {
  // The length counts GBK bytes: "联机" takes 6 bytes in UTF-8 but 4 here, giving a 116-byte body.
  const std::string text = Utf8ToGbkCut(notice.Text, TSystemNotice::kMaxText);
  TSystemNotice header = notice;
  header.TextLength = static_cast<std::int32_t>(text.size());
  std::vector<std::uint8_t> body(TSystemNotice::kSize + text.size());
  EncodeRecordInto(
      header, std::span<std::uint8_t, TSystemNotice::kSize>(body.data(), TSystemNotice::kSize));
  std::memcpy(body.data() + TSystemNotice::kSize, text.data(), text.size());
  return body;
}

std::optional<TSystemNotice> DecodeSystemNotice(std::span<const std::uint8_t> body) {
  if (body.size() < TSystemNotice::kSize) {
    return std::nullopt;
  }
  TSystemNotice notice = DecodeRecord<TSystemNotice>(
      std::span<const std::uint8_t, TSystemNotice::kSize>(body.data(), TSystemNotice::kSize));
  // Negative lengths are refused before the casts, which would make -1 a huge size. TextLength 5
  // needs exactly 117 bytes.
  if (notice.TextLength < 0 ||
      static_cast<std::size_t>(notice.TextLength) > TSystemNotice::kMaxText ||
      body.size() != TSystemNotice::kSize + static_cast<std::size_t>(notice.TextLength)) {
    return std::nullopt;
  }
  const auto text = body.subspan(TSystemNotice::kSize);
  // Without a zero byte the whole text is used; with one, TextLength still keeps the received
  // count.
  const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
  notice.Text = GbkToUtf8(std::string_view(reinterpret_cast<const char *>(text.data()),
                                           static_cast<std::size_t>(end - text.begin())));
  return notice;
}

} // namespace zarvelin
