/*
 * Times a stop-and-wait file copy between two loopback UDP sockets, and loads or times a Qt event
 * loop. In the copy the caller's thread is the receiver and drives everything by its requests; a
 * second thread only answers them and keeps no record of what was delivered, so a lost datagram is
 * made good by asking again. File bytes and progress pass between the two only in datagrams, apart
 * from one atomic flag that ends the sender. The timer classes act only while the event loop of
 * the thread that made them is turning.
 */
#pragma once
// What the two file-transfer benches share: the protocol's own limit (a
// plain two-thread loop doing the transfer's exchange with sendto/recvfrom
// and nothing else) and the UI thread's load and gap meters.
//
// The protocol loop: the receiving thread keeps 20 slots of 19,500-byte
// blocks, asks for each chunk with a 153 request, checks the chunk's MD5,
// writes it with pwrite and grows the file a block at a time; the sending
// thread reads a block at its first request (pread) and answers each
// request with one digested chunk. Direct datagrams (the code byte and the
// body) on loopback; a slot that hears nothing for 200 ms asks again.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "shared/base/md5.h"

namespace zarvelin::bench {

// The UI thread busy half of the time: a timer that spins 5 ms every 10 ms.
class BusyUi {
public:
  BusyUi() {
    timer_.setTimerType(Qt::PreciseTimer);
    // The spin keeps the thread inside the callback, so no other event is served for those 5 ms; a
    // sleep would block the loop too but leave the core free.
    QObject::connect(&timer_, &QTimer::timeout, [] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
    timer_.start(10);
  }

private:
  QTimer timer_;
};

// The longest gap between two turns of a 1 ms timer on the UI thread.
class UiGapMeter {
public:
  UiGapMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      // The first tick has no predecessor: -1 marks that, and it only sets the base for the next
      // one.
      if (last_ >= 0) {
        longest_ = std::max(longest_, now - last_);
      }
      last_ = now;
    });
    clock_.start();
    timer_.start(1);
  }
  // Counts gaps closed by a later tick; with fewer than two ticks the result is 0.
  double LongestMs() const { return static_cast<double>(longest_) / 1e6; }

private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 longest_ = 0;
};

namespace protocol_loop {

// Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into *a,
// which the other side needs as its destination. A failure ends the process.
inline int BoundUdp(sockaddr_in *a) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  *a = {};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *a;
  if (::bind(fd, reinterpret_cast<sockaddr *>(a), sizeof *a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(a), &len) != 0) {
    std::perror("protocol loop: bind");
    std::exit(1);
  }
  return fd;
}

// The body starts after a single code byte, so its fields lie at odd addresses and are copied
// rather than reached through a cast pointer. The width written is that of T, so the argument's
// type must match the field; byte order is the host's.
template <class T> void Put(std::uint8_t *at, T v) {
  std::memcpy(at, &v, sizeof v);
}
template <class T> T Get(const std::uint8_t *at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

} // namespace protocol_loop

// Seconds for `src` into `target` through the plain loop, with chunks of
// `payload` bytes (1300: 152, 1449-byte datagrams; 512: 176, 665 bytes).
inline double ProtocolLoop(const std::filesystem::path &src, const std::filesystem::path &target,
                           std::int32_t payload) {
  using namespace protocol_loop;
  constexpr int kSlots = 20;
  constexpr std::int32_t kBlock = 19500;
  constexpr std::size_t kAck = 1 + 136;
  // Any value other than 1300 selects the small layout, which has room for 512 data bytes, so
  // payload must be one of these two.
  const bool large = payload == 1300;
  const std::size_t chunkSize = large ? 1449 : 665;
  // The digest follows the data area directly: data starts at 109, and 109 + 1300 = 1409, or 109 +
  // 512 = 621. The slot number comes right after its 16 bytes.
  const std::size_t digestAt = 1 + (large ? 1408 : 620);
  const std::size_t slotAt = 1 + (large ? 1424 : 636);
  const std::uint8_t chunkCode = large ? 152 : 176;
  sockaddr_in ra{};
  sockaddr_in sa{};
  const int rx = BoundUdp(&ra);
  const int tx = BoundUdp(&sa);
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(src));
  std::atomic<bool> done{false};

  std::thread sender([&] {
    std::array<std::vector<std::uint8_t>, kSlots> buffers;
    std::array<std::int32_t, kSlots> held{};
    // Block starts are never negative, so -1 matches no block and forces a read.
    held.fill(-1);
    std::vector<std::uint8_t> d(2048);
    std::vector<std::uint8_t> c(chunkSize, 0);
    c[0] = chunkCode;
    while (!done.load(std::memory_order_relaxed)) {
      // The wait is bounded so that the stop flag is seen even when no request comes; a plain
      // blocking receive could hang the join.
      pollfd p{tx, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      if (::recvfrom(tx, d.data(), d.size(), 0, nullptr, nullptr) != static_cast<ssize_t>(kAck) ||
          d[0] != 153) {
        continue;
      }
      const auto offset = Get<std::int64_t>(d.data() + 1 + 88);
      const auto start = Get<std::int32_t>(d.data() + 1 + 96);
      const auto end = Get<std::int32_t>(d.data() + 1 + 100);
      const auto slot = Get<std::int32_t>(d.data() + 1 + 104);
      // Checked before the slot is used as an index and before offset - start is used as a
      // position in the buffer.
      if (slot < 1 || slot > kSlots || offset < start || offset >= end) {
        continue;
      }
      auto &buf = buffers[static_cast<std::size_t>(slot - 1)];
      auto &at = held[static_cast<std::size_t>(slot - 1)];
      if (offset == start || at != start) {
        buf.resize(kBlock);
        if (::pread(in, buf.data(), static_cast<std::size_t>(end - start), start) != end - start) {
          continue;
        }
        at = start;
      }
      // The last chunk of a block may be short: 19,500 bytes make 15 chunks of 1300, but 38 of 512
      // and one of 44.
      const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(end - offset, payload));
      const std::uint8_t *data = buf.data() + (offset - start);
      Put(c.data() + 1 + 88, start);
      Put(c.data() + 1 + 92, end);
      // The answer's layout differs from the request's: here the offset is at 96 and the start at
      // 88, there the other way round.
      Put(c.data() + 1 + 96, offset);
      Put(c.data() + 1 + 104, length);
      // After a short chunk the rest of the area keeps older bytes; the datagram stays full size,
      // and length bounds both the data and the digest.
      std::memcpy(c.data() + 1 + 108, data, static_cast<std::size_t>(length));
      const Md5Digest md = Md5Raw(
          std::string_view(reinterpret_cast<const char *>(data), static_cast<std::size_t>(length)));
      std::memcpy(c.data() + digestAt, md.data(), md.size());
      Put(c.data() + slotAt, slot);
      ::sendto(tx, c.data(), c.size(), 0, reinterpret_cast<sockaddr *>(&ra), sizeof ra);
    }
  });

  struct Slot {
    // The block is [start, end) and current is the next byte wanted; the slot is finished when
    // current equals end. Positions are 32-bit, so the file must stay below 2 GiB.
    std::int32_t start = 0, current = 0, end = 0;
  };
  std::array<Slot, kSlots> table{};
  int used = 0;
  std::int64_t allocated = 0;
  std::int64_t got = 0;
  std::vector<std::uint8_t> ack(kAck, 0);
  ack[0] = 153;
  auto ask = [&](int i) {
    const Slot &s = table[static_cast<std::size_t>(i)];
    Put(ack.data() + 1 + 88, static_cast<std::int64_t>(s.current));
    Put(ack.data() + 1 + 96, s.start);
    Put(ack.data() + 1 + 100, s.end);
    // Slots count from 1 on the wire and from 0 in the table.
    Put(ack.data() + 1 + 104, i + 1);
    Put(ack.data() + 1 + 128, static_cast<std::int32_t>(got));
    ::sendto(rx, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  };
  const auto begin = std::chrono::steady_clock::now();
  // A small file uses fewer slots: 50,000 bytes give 0-19,500, 19,500-39,000 and 39,000-50,000, so
  // used is 3. An empty file uses none and skips the receive loop.
  for (; used < kSlots && allocated < size; ++used) {
    Slot &s = table[static_cast<std::size_t>(used)];
    s.start = s.current = static_cast<std::int32_t>(allocated);
    s.end = static_cast<std::int32_t>(std::min<std::int64_t>(allocated + kBlock, size));
    allocated = s.end;
  }
  (void)::ftruncate(out, allocated);
  for (int i = 0; i < used; ++i) {
    ask(i);
  }
  std::vector<std::uint8_t> d(2048);
  while (got < size) {
    pollfd p{rx, POLLIN, 0};
    // The timeout covers the whole socket: the unfinished slots repeat their requests only when no
    // datagram at all came for 200 ms.
    if (::poll(&p, 1, 200) <= 0) {
      for (int i = 0; i < used; ++i) {
        if (table[static_cast<std::size_t>(i)].current < table[static_cast<std::size_t>(i)].end) {
          ask(i);
        }
      }
      continue;
    }
    if (::recvfrom(rx, d.data(), d.size(), 0, nullptr, nullptr) !=
            static_cast<ssize_t>(chunkSize) ||
        d[0] != chunkCode) {
      continue;
    }
    const auto slot = Get<std::int32_t>(d.data() + slotAt);
    const auto offset = Get<std::int64_t>(d.data() + 1 + 96);
    const auto length = Get<std::int32_t>(d.data() + 1 + 104);
    // The length must be bounded before the digest is computed, or it would read past the received
    // data.
    if (slot < 1 || slot > used || length < 0 || length > payload) {
      continue;
    }
    Slot &s = table[static_cast<std::size_t>(slot - 1)];
    const std::uint8_t *data = d.data() + 1 + 108;
    const Md5Digest md = Md5Raw(
        std::string_view(reinterpret_cast<const char *>(data), static_cast<std::size_t>(length)));
    // A repeated request can bring the same chunk twice. The second no longer matches current and
    // is dropped; otherwise got would count it again and end the loop early.
    if (offset != s.current || offset + length > s.end ||
        std::memcmp(md.data(), d.data() + digestAt, md.size()) != 0) {
      continue;
    }
    if (::pwrite(out, data, static_cast<std::size_t>(length), offset) != length) {
      break;
    }
    s.current += length;
    got += length;
    if (s.current < s.end) {
      ask(slot - 1);
    } else if (allocated < size) {
      // The slot moves on to the next unassigned block. Late copies from its old block lie below
      // the new start, so the offset check refuses them.
      s.start = s.current = static_cast<std::int32_t>(allocated);
      s.end = static_cast<std::int32_t>(std::min<std::int64_t>(allocated + kBlock, size));
      allocated = s.end;
      (void)::ftruncate(out, allocated);
      ask(slot - 1);
    }
  }
  // Taken before the join, so the sender's last poll of up to 50 ms is not counted.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  done = true;
  // The sender uses the descriptors and locals of this function, so it must have ended before they
  // are closed.
  sender.join();
  ::close(in);
  ::close(out);
  ::close(rx);
  ::close(tx);
  if (std::filesystem::file_size(target) != static_cast<std::uintmax_t>(size)) {
    std::fprintf(stderr, "protocol loop: incomplete\n");
  }
  return seconds;
}

} // namespace zarvelin::bench
