// The IP-location database reader on generated files.
#include "client/session/ip_location.h"
#include "client/session/ip_location_writer.h"
#include "shared/base/gbk.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zarvelin {
namespace {

// An anonymous file in memory needs no path and no cleaning up, and the returned descriptor owns
// it. After the write the file offset stands at the end, so a reader has to address the bytes by
// position.
UniqueFd MemoryFile(const std::string &bytes) {
  UniqueFd fd(::memfd_create("qqwry", MFD_CLOEXEC));
  EXPECT_TRUE(fd.Valid());
  EXPECT_EQ(::write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// The first part is the highest byte, so comparing the numbers compares the addresses: Ip(1, 0, 1,
// 0) is 0x01000100.
std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Writes the low byte first and lengthens the file when needed: the value 200 in 3 bytes becomes
// C8 00 00. Offsets take 3 bytes and addresses 4, hence the count as an argument.
void Put(std::string &out, std::size_t at, std::uint32_t value, int bytes) {
  if (out.size() < at + static_cast<std::size_t>(bytes)) {
    out.resize(at + static_cast<std::size_t>(bytes));
  }
  for (int i = 0; i < bytes; ++i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::vector<TIpRange> ThreeRanges() {
  return {{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "第一", "甲"},
          {Ip(1, 0, 1, 0), Ip(1, 0, 1, 255), "第二", "乙"},
          {Ip(2, 0, 0, 0), Ip(2, 255, 255, 255), "第三", "丙"}};
}

TEST(IpLocationNumber, ConvertsAndRefuses) {
  EXPECT_EQ(TQQWry::IPToNumber("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(TQQWry::IPToNumber("255.255.255.255"), 0xFFFFFFFFu);
  // Only the total has to fit into 32 bits, so a part above 255 after the first carries upwards:
  // this gives the same number as 2.44.1.1. In first place 300 would overflow, and it is refused
  // below.
  EXPECT_EQ(TQQWry::IPToNumber("1.300.1.1"), 16777216u + 300u * 65536u + 257u);
  // What follows the fourth part is ignored.
  EXPECT_EQ(TQQWry::IPToNumber("1.2.3.4.5"), 0x01020304u);
  EXPECT_EQ(TQQWry::IPToNumber("0.0.0.4294967295"), 0xFFFFFFFFu);
  // Too few parts, empty parts, signs, letters, inner blanks and totals above 32 bits are all
  // refused by an exception, never turned into some other address.
  for (const char *bad : {"1.2.3", "a.1.1.1", "300.1.1.1", "1.2.3.-4", "", "1..2.3", "1.2.3.",
                          "1.2.3.4294967296", "1. 2.3.4", "99999999999.0.0.0"}) {
    EXPECT_THROW(TQQWry::IPToNumber(bad), TIpLocationError) << bad;
  }
}

TEST(IpLocationLookup, FindsRangesByStartAddress) {
  TQQWry db(MemoryFile(BuildIpLocationFile(ThreeRanges())));
  EXPECT_EQ(db.RecordCount(), 3u);
  // Below the first start address there is no range to fall back on, so the lookup throws.
  EXPECT_THROW(db.Lookup("0.0.0.0"), TIpLocationError);
  EXPECT_THROW(db.Lookup("0.255.255.255"), TIpLocationError);
  EXPECT_EQ(db.Lookup("1.0.0.0"), 1u);
  EXPECT_EQ(db.Lookup("1.0.0.255"), 1u);
  EXPECT_EQ(db.Lookup("1.0.1.0"), 2u);
  // The end address is not compared: a gap belongs to the range before it.
  EXPECT_EQ(db.Lookup("1.255.255.255"), 2u);
  EXPECT_EQ(db.Lookup("2.0.0.0"), 3u);
  // For the same reason the last range takes everything above it, although it ends at
  // 2.255.255.255.
  EXPECT_EQ(db.Lookup("255.255.255.255"), 3u);
  const TIpRecord second = db.GetRecord(2);
  EXPECT_EQ(second, (TIpRecord{"1.0.1.0", "1.0.1.255", "第二", "乙"}));
  EXPECT_EQ(db.GetRecord(3).Region, "第三");
  // Records are numbered from 1 to RecordCount(), so 0 and 4 are both outside.
  EXPECT_THROW(db.GetRecord(0), TIpLocationError);
  EXPECT_THROW(db.GetRecord(4), TIpLocationError);
}

// A file with one range per location mode, written byte by byte.
class IpLocationModes : public ::testing::Test {
protected:
  void SetUp() override {
    // Texts at fixed places.
    const auto text = [this](std::size_t at, const std::string &utf8) {
      const std::string gbk = Utf8ToGbk(utf8) + '\0';
      if (file_.size() < at + gbk.size()) {
        file_.resize(at + gbk.size());
      }
      file_.replace(at, gbk.size(), gbk);
    };
    file_.assign(400, '\0');
    text(200, "北京");
    text(220, "电信");
    text(240, "上海");
    text(260, "联通");
    // Record 1 at 20, plain: region then area.
    Put(file_, 20, Ip(1, 0, 0, 255), 4);
    text(24, "广州");
    text(29, "移动");
    // Record 2 at 60, mode 2: region elsewhere, area at record + 8 (an
    // area pointer to 220).
    Put(file_, 60, Ip(2, 0, 0, 255), 4);
    Put(file_, 64, 2, 1);
    // The mode byte at 64 and the 3-byte offset at 65 to 67 end at 68, so the area goes on there
    // and not behind the region text at 200.
    Put(file_, 65, 200, 3);
    Put(file_, 68, 2, 1);
    Put(file_, 69, 220, 3);
    // Record 3 at 80, mode 1 to 100, where mode 2 names the region at 240
    // and the area at 104 points to offset 0: the unknown area.
    Put(file_, 80, Ip(3, 0, 0, 255), 4);
    Put(file_, 84, 1, 1);
    // Mode 1 moves the region and the area together. The area is therefore looked for at 104,
    // after the 4 bytes of the region pointer at 100, and no longer near the record at 80.
    Put(file_, 85, 100, 3);
    Put(file_, 100, 2, 1);
    Put(file_, 101, 240, 3);
    Put(file_, 104, 1, 1);
    Put(file_, 105, 0, 3);
    // Record 4 at 120, mode 1 to 130, where the region text itself stands,
    // and the area follows it.
    Put(file_, 120, Ip(4, 0, 0, 255), 4);
    Put(file_, 124, 1, 1);
    Put(file_, 125, 130, 3);
    text(130, "上海");
    text(135, "联通");
    // Index at 300.
    const std::uint32_t starts[] = {Ip(1, 0, 0, 0), Ip(2, 0, 0, 0), Ip(3, 0, 0, 0), Ip(4, 0, 0, 0)};
    const std::uint32_t records[] = {20, 60, 80, 120};
    for (int i = 0; i < 4; ++i) {
      // An index entry takes 7 bytes, 4 for the start address and 3 for the place of the record,
      // so the four entries stand at 300, 307, 314 and 321.
      Put(file_, 300 + static_cast<std::size_t>(i) * 7, starts[i], 4);
      Put(file_, 304 + static_cast<std::size_t>(i) * 7, records[i], 3);
    }
    Put(file_, 0, 300, 4);
    // The header names the place of the last entry and not the end of the index: (321 - 300) / 7 +
    // 1 gives 4 records.
    Put(file_, 4, 321, 4);
  }
  std::string file_;
};

TEST_F(IpLocationModes, ReadsEveryMode) {
  TQQWry db(MemoryFile(file_));
  ASSERT_EQ(db.RecordCount(), 4u);
  // GetLocation takes the place of a record in the file, unlike GetRecord, which takes its number.
  EXPECT_EQ(db.GetLocation(20), (TIpLocationText{"广州", "移动"}));
  EXPECT_EQ(db.GetLocation(60), (TIpLocationText{"北京", "电信"}));
  EXPECT_EQ(db.GetLocation(80), (TIpLocationText{"上海", kUnknownAreaText}));
  EXPECT_EQ(db.GetLocation(120), (TIpLocationText{"上海", "联通"}));
  EXPECT_EQ(LocateIp(&db, " 3.0.0.9 "), (TIpLocationText{"上海", kUnknownAreaText}));
}

TEST_F(IpLocationModes, BrokenFilesFailWithoutCrashing) {
  struct Case {
    const char *name;
    std::function<void(std::string &)> damage;
  };
  // In turn: 293 lies before 300; 320 - 300 is not a multiple of 7; 398 is a whole 14 entries on,
  // but its entry would end at 405 in a file of 400 bytes; the file stops before the last entry at
  // 321; and five bytes cannot hold the header of eight.
  const std::vector<Case> headerCases = {
      {"last below first", [](std::string &f) { Put(f, 4, 293, 4); }},
      {"ragged index", [](std::string &f) { Put(f, 4, 320, 4); }},
      {"index past the end", [](std::string &f) { Put(f, 4, 398, 4); }},
      {"truncated index", [](std::string &f) { f.resize(320); }},
      {"no header", [](std::string &f) { f.resize(5); }},
  };
  for (const Case &c : headerCases) {
    std::string f = file_;
    c.damage(f);
    // A bad header or index is found by the constructor already, before any lookup.
    EXPECT_THROW(TQQWry(MemoryFile(f)), TIpLocationError) << c.name;
  }
  // The header and index bounds are sound in these cases, so the database opens and the failure
  // comes only when the damaged record is read.
  const std::vector<Case> lookupCases = {
      {"record past the end", [](std::string &f) { Put(f, 304, 0xFFFFFF, 3); }},
      {"region pointer past the end", [](std::string &f) { Put(f, 65, 0xFFFF00, 3); }},
      {"region without NUL",
       [](std::string &f) {
         // The bytes from 400 to the end are all 'x', so a text starting there runs into the end
         // of the file.
         f.resize(600, 'x');
         Put(f, 65, 400, 3);
       }},
      {"region longer than 256 bytes",
       [](std::string &f) {
         f.resize(700, 'x');
         Put(f, 65, 400, 3);
         // Here a NUL does follow, but only after 290 bytes, beyond the limit of 256.
         f[690] = '\0';
       }},
  };
  for (const Case &c : lookupCases) {
    std::string f = file_;
    c.damage(f);
    TQQWry db(MemoryFile(f));
    // The first case damages the index entry of range 1, the others the region pointer of record
    // 2, so the address has to fall into the matching range.
    const char *ip = std::string(c.name).starts_with("record") ? "1.0.0.1" : "2.0.0.1";
    EXPECT_THROW(db.GetRecord(db.Lookup(ip)), TIpLocationError) << c.name;
    // LocateIp turns the exception into an empty result, so its callers need no handler for a
    // broken file.
    EXPECT_EQ(LocateIp(&db, ip), std::nullopt) << c.name;
  }
}

TEST(IpLocationOpen, MissingFileLeavesNoDatabase) {
  // The process id keeps runs at the same time apart, and the removal clears what an earlier
  // process with that id may have left.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv_qqwry_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data");
  EXPECT_EQ(OpenIPLocation(dir), nullptr);
  // A null database is allowed here, so the result of OpenIPLocation can be passed on without a
  // check.
  EXPECT_EQ(LocateIp(nullptr, "127.0.0.1"), std::nullopt);
  std::ofstream(dir / "data" / "QQWry.Dat", std::ios::binary)
      << BuildIpLocationFile(DemoIpRanges());
  const std::unique_ptr<TQQWry> db = OpenIPLocation(dir);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(LocateIp(db.get(), "127.0.0.1"), (TIpLocationText{"本机地址", "回环地址"}));
  EXPECT_EQ(LocateIp(db.get(), "   "), std::nullopt);
  EXPECT_EQ(LocateIp(db.get(), "0.0.0.1"), std::nullopt);
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace zarvelin
