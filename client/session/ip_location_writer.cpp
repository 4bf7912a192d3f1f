/*
 * Builds a complete location file in memory: eight header bytes, then the records, then the index
 * that points at them. The header is filled in last because the index position is known only once
 * the records are written. Ranges keep the order given, which the reader's binary search depends
 * on.
 */
#include "client/session/ip_location_writer.h"

#include "shared/base/gbk.h"

#include <stdexcept>

namespace zarvelin {

namespace {

// Least significant byte first, as the reader expects: 0x010203 in three bytes becomes 03 02 01.
void Put(std::string &out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

} // namespace

std::string BuildIpLocationFile(const std::vector<TIpRange> &ranges) {
  constexpr std::size_t kLimit = 1u << 24;
  std::string out(8, '\0');
  std::vector<std::uint32_t> offsets;
  offsets.reserve(ranges.size());
  for (const TIpRange &r : ranges) {
    // Checked before the offset is stored, since an index entry keeps only its low three bytes.
    if (out.size() >= kLimit) {
      throw std::length_error("location file too large");
    }
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    Put(out, r.End, 4);
    out += Utf8ToGbk(r.Region);
    out += '\0';
    out += Utf8ToGbk(r.Area);
    out += '\0';
  }
  const std::size_t first = out.size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    Put(out, ranges[i].Start, 4);
    Put(out, offsets[i], 3);
  }
  if (ranges.empty() || out.size() >= kLimit) {
    throw std::length_error(ranges.empty() ? "no ranges" : "location file too large");
  }
  // Start of the last seven-byte entry, not the end of the file. One range with empty texts has a
  // 6-byte record at 8, so first is 14, the size 21 and last 14 as well.
  const std::size_t last = out.size() - 7;
  for (int i = 0; i < 4; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>((first >> (8 * i)) & 0xFF);
    out[4 + static_cast<std::size_t>(i)] = static_cast<char>((last >> (8 * i)) & 0xFF);
  }
  return out;
}

std::vector<TIpRange> DemoIpRanges() {
  return {
      {Ip(1, 0, 0, 0), Ip(1, 255, 255, 255), "示例网络", "演示数据"},
      {Ip(10, 0, 0, 0), Ip(10, 255, 255, 255), "局域网", "私有地址"},
      {Ip(100, 64, 0, 0), Ip(100, 127, 255, 255), "运营商内网", "共享地址"},
      {Ip(127, 0, 0, 0), Ip(127, 255, 255, 255), "本机地址", "回环地址"},
      {Ip(128, 0, 0, 0), Ip(169, 253, 255, 255), "示例网络", "演示数据"},
      {Ip(169, 254, 0, 0), Ip(169, 254, 255, 255), "局域网", "链路本地地址"},
      {Ip(172, 16, 0, 0), Ip(172, 31, 255, 255), "局域网", "私有地址"},
      {Ip(192, 0, 2, 0), Ip(192, 0, 2, 255), "文档示例", "测试网络"},
      {Ip(192, 168, 0, 0), Ip(192, 168, 255, 255), "局域网", "私有地址"},
      {Ip(198, 51, 100, 0), Ip(198, 51, 100, 255), "文档示例", "测试网络"},
      {Ip(203, 0, 113, 0), Ip(203, 0, 113, 255), "文档示例", "测试网络"},
      {Ip(224, 0, 0, 0), Ip(239, 255, 255, 255), "组播地址", "组播"},
      {Ip(240, 0, 0, 0), Ip(255, 255, 255, 255), "保留地址", "保留"},
  };
}

} // namespace zarvelin
