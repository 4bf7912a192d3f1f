// IP-location lookups per second: TQQWry, which reads the file with pread
// for every step of its binary search and holds no table, against a binary
// search over the same index held in memory, on one generated file of
// 500,000 ranges, in one run.
//
//   BM_InMemoryIndex  std::upper_bound over a vector of the start addresses,
//                     then the record's texts from the file image in memory.
//   BM_TQQWry         Lookup + GetRecord through the file.
//
// BM_TQQWry reports "ratio_to_memory": its mean time per lookup over that of
// BM_InMemoryIndex in the same run (the price of keeping no table).
#include "client/session/ip_location.h"
#include "client/session/ip_location_writer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace zarvelin {
namespace {

constexpr std::uint32_t kRanges = 500000;

struct Fixture {
  Fixture() {
    std::vector<TIpRange> ranges;
    ranges.reserve(kRanges);
    const std::uint32_t step = 0xFFFFFFFFu / kRanges;
    for (std::uint32_t i = 0; i < kRanges; ++i) {
      ranges.push_back({i * step, i * step + step - 1, "区" + std::to_string(i % 97),
                        "段" + std::to_string(i % 13)});
    }
    image = BuildIpLocationFile(ranges);
    file = std::filesystem::temp_directory_path() /
           ("zv_qqwry_bench_" + std::to_string(::getpid()) + ".dat");
    std::ofstream(file, std::ios::binary) << image;
    for (const TIpRange &r : ranges) {
      starts.push_back(r.Start);
    }
    std::mt19937 rng(1);
    for (int i = 0; i < 4096; ++i) {
      const std::uint32_t v = rng();
      addresses.push_back(NumberToIp(v));
    }
    db = std::make_unique<TQQWry>(file);
  }
  ~Fixture() { std::filesystem::remove(file); }

  std::string image;
  std::filesystem::path file;
  std::vector<std::uint32_t> starts;
  std::vector<std::string> addresses;
  std::unique_ptr<TQQWry> db;
};

Fixture &Data() {
  static Fixture f;
  return f;
}

double gMemoryNs = 0;

void BM_InMemoryIndex(benchmark::State &state) {
  Fixture &f = Data();
  std::size_t i = 0;
  const std::uint32_t first =
      static_cast<std::uint8_t>(f.image[0]) | (static_cast<std::uint8_t>(f.image[1]) << 8) |
      (static_cast<std::uint8_t>(f.image[2]) << 16) |
      (static_cast<std::uint32_t>(static_cast<std::uint8_t>(f.image[3])) << 24);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::uint32_t ip = TQQWry::IPToNumber(f.addresses[i++ % f.addresses.size()]);
    const auto it = std::upper_bound(f.starts.begin(), f.starts.end(), ip);
    const std::size_t index = static_cast<std::size_t>(it - f.starts.begin()) - 1;
    const std::size_t entry = first + index * 7 + 4;
    const std::size_t record = static_cast<std::uint8_t>(f.image[entry]) |
                               (static_cast<std::uint8_t>(f.image[entry + 1]) << 8) |
                               (static_cast<std::uint8_t>(f.image[entry + 2]) << 16);
    std::string region(f.image.c_str() + record + 4);
    std::string area(f.image.c_str() + record + 5 + region.size());
    benchmark::DoNotOptimize(region);
    benchmark::DoNotOptimize(area);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  gMemoryNs = ns / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_TQQWry(benchmark::State &state) {
  Fixture &f = Data();
  std::size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    TIpRecord r = f.db->GetRecord(f.db->Lookup(f.addresses[i++ % f.addresses.size()]));
    benchmark::DoNotOptimize(r);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const double mean = ns / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  if (gMemoryNs > 0) {
    state.counters["ratio_to_memory"] = mean / gMemoryNs;
  }
}

BENCHMARK(BM_InMemoryIndex);
BENCHMARK(BM_TQQWry);

} // namespace
} // namespace zarvelin

BENCHMARK_MAIN();
