#pragma once
// Writes IP-location databases in the format TQQWry reads: the demo file of
// the bundle, the files of the tests and the benchmark. Each range's record
// holds its end address, then the region and the area as plain GBK texts.
//
// Thread: any.
#include <cstdint>
#include <string>
#include <vector>

namespace zarvelin {

struct TIpRange {
  std::uint32_t Start = 0;
  std::uint32_t End = 0;
  std::string Region; // UTF-8
  std::string Area;   // UTF-8
};

// The whole file for `ranges`, which must be sorted by start address and
// not overlap. Throws std::length_error when an offset would need more
// than three bytes (a file of 16 MiB or more).
std::string BuildIpLocationFile(const std::vector<TIpRange> &ranges);

// The ranges of the bundled demo database: loopback, the private networks
// and a few made-up public blocks, with the gaps between them left out.
std::vector<TIpRange> DemoIpRanges();

} // namespace zarvelin
