#pragma once
// TQQWry: the IP-location database (data/QQWry.Dat), read in place.
//
// The file holds a sorted index of IPv4 ranges, each with a region and an
// area text in GBK. Lookups read the file with pread and keep no table in
// memory: the header once, then a binary search over the index and the
// range's record. Every offset is checked against the file before it is
// read, every text must end with a NUL within 256 bytes; whatever breaks a
// rule throws TIpLocationError, which the callers swallow (a visitor then
// shows no location).
//
// Thread: the lookups are const and use pread only, so one instance may be
// shared by threads; the main window uses it on the UI thread.
#include "shared/base/socket_io.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvelin {

class TIpLocationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char *kUnknownAreaText = "未知地区";
inline constexpr std::size_t kMaxIpLocationText = 256;

// One range of the database; texts in UTF-8.
struct TIpRecord {
  std::string StartIp;
  std::string EndIp;
  std::string Region;
  std::string Area;
  bool operator==(const TIpRecord &) const = default;
};

struct TIpLocationText {
  std::string Region;
  std::string Area;
  bool operator==(const TIpLocationText &) const = default;
};

class TQQWry {
public:
  // Opens the file (read-only) and checks its header; throws.
  explicit TQQWry(const std::filesystem::path &file);
  // Reads an already open descriptor (tests and the fuzz target); throws.
  explicit TQQWry(UniqueFd fd);

  // "a.b.c.d" as a number: a·256³ + b·256² + c·256 + d, added in 64 bits.
  // Fewer than four parts, a part that is not a decimal number (a sign
  // included) or a sum above 0xFFFFFFFF throws; parts after the fourth are
  // ignored, and a single part above 255 is not refused by itself.
  static std::uint32_t IPToNumber(std::string_view text);
  // The 1-based index of the range that holds `ip`; throws when the address
  // lies below the first range or the text is no address.
  std::uint32_t Lookup(std::string_view ip) const;
  // The range `index` (1-based): its start and end as dotted text, region
  // and area.
  TIpRecord GetRecord(std::uint32_t index) const;
  // Region and area of the record at `recordOffset`.
  TIpLocationText GetLocation(std::uint32_t recordOffset) const;

  std::uint32_t RecordCount() const { return recordCount_; }
  std::uint64_t FileSize() const { return size_; }

private:
  void ReadHeader();
  void ReadAt(std::uint64_t offset, void *buffer, std::size_t size) const;
  std::uint8_t Byte(std::uint64_t offset) const;
  std::uint32_t UInt24(std::uint64_t offset) const;
  std::uint32_t UInt32(std::uint64_t offset) const;
  // The GBK text at `offset` and its byte length.
  std::string RawText(std::uint64_t offset) const;
  std::string AreaAt(std::uint64_t offset) const;

  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint32_t firstIndex_ = 0;
  std::uint32_t lastIndex_ = 0;
  std::uint32_t recordCount_ = 0;
};

// The database of `appDir`, or nothing when it cannot be opened (the main
// window then has no IPLocation).
std::unique_ptr<TQQWry> OpenIPLocation(const std::filesystem::path &appDir);

// Region and area of a visitor's address; nothing on any failure (no
// database, a blank or malformed address, one no range holds).
std::optional<TIpLocationText> LocateIp(const TQQWry *database, std::string_view ip);

// The dotted text of a number, most significant byte first.
std::string NumberToIp(std::uint32_t value);

} // namespace zarvelin
