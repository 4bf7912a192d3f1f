/*
 * Finds the region and area of an IPv4 address in a database file through positioned reads.
 * Construction checks the header and fixes the index bounds that later reads rely on. A lookup
 * turns the address into a number, searches the index for an entry, follows that entry to its
 * record and decodes the texts, which may sit elsewhere in the file. Reads of the file go through
 * ReadAt, which checks bounds, and LocateIp turns failures into an empty result.
 */
#include "client/session/ip_location.h"

#include "shared/base/blanks.h"
#include "shared/base/gbk.h"

#include <QDebug>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zarvelin {

namespace {

constexpr std::uint64_t kIndexEntrySize = 7;

// Ten digits at most keep a part below 2^34, so even the first part shifted left by 24 bits stays
// under 2^58 and the sum in IPToNumber cannot overflow 64 bits. An empty part, as in "1..2.3",
// throws.
std::uint64_t ParsePart(std::string_view part) {
  if (part.empty() || part.size() > 10) {
    throw TIpLocationError("not an address part: '" + std::string(part) + "'");
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') {
      throw TIpLocationError("not an address part: '" + std::string(part) + "'");
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

} // namespace

TQQWry::TQQWry(const std::filesystem::path &file) {
  fd_ = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.Valid()) {
    throw TIpLocationError("cannot open " + file.string() + ": " + std::strerror(errno));
  }
  ReadHeader();
}

TQQWry::TQQWry(UniqueFd fd) : fd_(std::move(fd)) {
  if (!fd_.Valid()) {
    throw TIpLocationError("no file");
  }
  ReadHeader();
}

void TQQWry::ReadHeader() {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw TIpLocationError("not a regular file");
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  firstIndex_ = UInt32(0);
  lastIndex_ = UInt32(4);
  // Both bounds are offsets of entries, the last one included, so they must lie a whole number of
  // entries apart and the last entry must fit in the file. With 100 and 114 there are 14 / 7 + 1 =
  // 3 entries.
  if (firstIndex_ > lastIndex_ || (lastIndex_ - firstIndex_) % kIndexEntrySize != 0 ||
      static_cast<std::uint64_t>(lastIndex_) + kIndexEntrySize > size_) {
    throw TIpLocationError("bad index bounds");
  }
  recordCount_ = (lastIndex_ - firstIndex_) / kIndexEntrySize + 1;
}

void TQQWry::ReadAt(std::uint64_t offset, void *buffer, std::size_t size) const {
  // Written as a subtraction because offset + size could wrap around; the first test keeps size_ -
  // offset from going below zero.
  if (offset > size_ || size > size_ - offset) {
    throw TIpLocationError("offset " + std::to_string(offset) + " past the end");
  }
  auto *out = static_cast<char *>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so the loop continues from where it stopped. Zero
    // means the file has become shorter since its size was taken, and it throws rather than
    // looping forever.
    const ssize_t n =
        ::pread(fd_.Get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw TIpLocationError("read failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint8_t TQQWry::Byte(std::uint64_t offset) const {
  std::uint8_t b = 0;
  ReadAt(offset, &b, 1);
  return b;
}

std::uint32_t TQQWry::UInt24(std::uint64_t offset) const {
  std::uint8_t b[3];
  ReadAt(offset, b, 3);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16);
}

std::uint32_t TQQWry::UInt32(std::uint64_t offset) const {
  std::uint8_t b[4];
  ReadAt(offset, b, 4);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Returns the bytes undecoded and without the NUL, so that callers can step over a text by its
// stored length plus one. The read covers up to 257 bytes, enough for a text of 256 and its NUL,
// and is shortened near the end of the file.
std::string TQQWry::RawText(std::uint64_t offset) const {
  if (offset >= size_) {
    throw TIpLocationError("text past the end");
  }
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(kMaxIpLocationText + 1, size_ - offset));
  std::vector<char> buffer(n);
  ReadAt(offset, buffer.data(), n);
  const void *nul = std::memchr(buffer.data(), '\0', n);
  if (nul == nullptr) {
    throw TIpLocationError("text without its end");
  }
  return {buffer.data(), static_cast<std::size_t>(static_cast<const char *>(nul) - buffer.data())};
}

// A first byte of 1 or 2 means a three-byte offset to the text follows, with offset 0 standing for
// an unknown area. With any other value that byte is already the first of the text.
std::string TQQWry::AreaAt(std::uint64_t offset) const {
  const std::uint8_t mode = Byte(offset);
  if (mode == 1 || mode == 2) {
    const std::uint32_t target = UInt24(offset + 1);
    if (target == 0) {
      return kUnknownAreaText;
    }
    return GbkToUtf8(RawText(target));
  }
  return GbkToUtf8(RawText(offset));
}

// The record opens with its four-byte end address, so the mode byte is at +4. Mode 1 sends region
// and area together to another place, where the region may be redirected once more by a 2; mode 2
// redirects the region alone; otherwise the region text starts right there.
TIpLocationText TQQWry::GetLocation(std::uint32_t recordOffset) const {
  const std::uint64_t at = static_cast<std::uint64_t>(recordOffset) + 4;
  TIpLocationText result;
  const std::uint8_t mode = Byte(at);
  if (mode == 1) {
    const std::uint64_t moved = UInt24(at + 1);
    if (Byte(moved) == 2) {
      result.Region = GbkToUtf8(RawText(UInt24(moved + 1)));
      result.Area = AreaAt(moved + 4);
    } else {
      const std::string region = RawText(moved);
      result.Region = GbkToUtf8(region);
      // The step uses the GBK length, not that of the converted text: two Chinese characters take
      // 4 bytes in the file but 6 in UTF-8.
      result.Area = AreaAt(moved + region.size() + 1);
    }
  } else if (mode == 2) {
    result.Region = GbkToUtf8(RawText(UInt24(at + 1)));
    // The area follows the end address (4), the mode byte (1) and the region's offset (3), hence
    // +8.
    result.Area = AreaAt(static_cast<std::uint64_t>(recordOffset) + 8);
  } else {
    const std::string region = RawText(at);
    result.Region = GbkToUtf8(region);
    result.Area = AreaAt(at + region.size() + 1);
  }
  return result;
}

std::uint32_t TQQWry::IPToNumber(std::string_view text) {
  std::uint64_t parts[4] = {};
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos && i < 3) {
      throw TIpLocationError("fewer than four parts");
    }
    parts[i] = ParsePart(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    start = dot == std::string_view::npos ? text.size() : dot + 1;
  }
  const std::uint64_t value = (parts[0] << 24) + (parts[1] << 16) + (parts[2] << 8) + parts[3];
  if (value > 0xFFFFFFFFULL) {
    throw TIpLocationError("address above 32 bits");
  }
  return static_cast<std::uint32_t>(value);
}

// Binary search over 1-based indexes. An entry is taken to reach up to the start of the next one;
// the end address in the record is not read here. The bounds are signed so that high can fall to 0
// when the address lies below the first start.
std::uint32_t TQQWry::Lookup(std::string_view ip) const {
  const std::uint64_t value = IPToNumber(ip);
  std::int64_t low = 1;
  std::int64_t high = recordCount_;
  while (low <= high) {
    const std::int64_t mid = low + (high - low) / 2;
    const std::uint64_t entry = firstIndex_ + static_cast<std::uint64_t>(mid - 1) * kIndexEntrySize;
    const std::uint64_t start = UInt32(entry);
    const std::uint64_t next =
        mid == static_cast<std::int64_t>(recordCount_) ? (1ULL << 32) : UInt32(entry + 7);
    if (start <= value && value < next) {
      return static_cast<std::uint32_t>(mid);
    }
    if (value > start) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  throw TIpLocationError("address not covered");
}

TIpRecord TQQWry::GetRecord(std::uint32_t index) const {
  if (index < 1 || index > recordCount_) {
    throw TIpLocationError("no range " + std::to_string(index));
  }
  const std::uint64_t entry = firstIndex_ + static_cast<std::uint64_t>(index - 1) * kIndexEntrySize;
  TIpRecord record;
  record.StartIp = NumberToIp(UInt32(entry));
  // An entry is four bytes of start address and three of record offset; the record itself begins
  // with the end address.
  const std::uint32_t offset = UInt24(entry + 4);
  record.EndIp = NumberToIp(UInt32(offset));
  TIpLocationText where = GetLocation(offset);
  record.Region = std::move(where.Region);
  record.Area = std::move(where.Area);
  return record;
}

std::string NumberToIp(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::unique_ptr<TQQWry> OpenIPLocation(const std::filesystem::path &appDir) {
  try {
    return std::make_unique<TQQWry>(appDir / "data" / "QQWry.Dat");
  } catch (const std::exception &e) {
    qDebug() << "IP location database:" << e.what();
    return nullptr;
  }
}

std::optional<TIpLocationText> LocateIp(const TQQWry *database, std::string_view ip) {
  ip = TrimBlanks(ip, kSpaceAndTab);
  if (database == nullptr || ip.empty()) {
    return std::nullopt;
  }
  try {
    TIpRecord record = database->GetRecord(database->Lookup(ip));
    return TIpLocationText{std::move(record.Region), std::move(record.Area)};
  } catch (const std::exception &e) {
    qDebug() << "IP location of" << QString::fromStdString(std::string(ip)) << ":" << e.what();
    return std::nullopt;
  }
}

} // namespace zarvelin
