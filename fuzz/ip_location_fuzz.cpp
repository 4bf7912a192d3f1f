// Fuzz target: the IP-location database reader on arbitrary files. Every
// failure must be a TIpLocationError; nothing may read outside the file.
#include "client/session/ip_location.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zarvelin;
  // Each input gets its own memory-only file, and the descriptor closes itself on the early return
  // too.
  UniqueFd fd(::memfd_create("qqwry", MFD_CLOEXEC));
  if (!fd.Valid() || ::write(fd.Get(), data, size) != static_cast<ssize_t>(size)) {
    return 0;
  }
  try {
    TQQWry db(std::move(fd));
    const std::uint32_t count = db.RecordCount();
    // First, middle and last record: a count of 5 gives 1, 3 and 5, and a count of 0 gives 1, 1
    // and 0, which are not there to read. Each index has its own catch, so one bad record does not
    // keep the next from being tried.
    for (std::uint32_t index : {1u, count / 2 + 1, count}) {
      try {
        (void)db.GetRecord(index);
      } catch (const TIpLocationError &) {
      }
    }
    for (const char *ip : {"0.0.0.0", "1.2.3.4", "127.0.0.1", "255.255.255.255"}) {
      (void)LocateIp(&db, ip);
    }
    if (size >= 12) {
      // Bytes 8 to 10 form a little-endian 24-bit offset: 10 02 00 in hex gives 0x000210.
      const std::uint32_t offset = static_cast<std::uint32_t>(data[8]) |
                                   (static_cast<std::uint32_t>(data[9]) << 8) |
                                   (static_cast<std::uint32_t>(data[10]) << 16);
      try {
        (void)db.GetLocation(offset);
      } catch (const TIpLocationError &) {
      }
    }
  } catch (const TIpLocationError &) {
  }
  return 0;
}
