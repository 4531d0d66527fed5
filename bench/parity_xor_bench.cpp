// Throughput of the XOR engine (TVXorSgLists and TVXorSgListsService) against a plain XOR loop
// over the same buffers in the same run: overwrite with 3, 7 and 16 sources and a compare of a
// consistent stripe, on buffers of 64 MiB (DRAM-resident) and of 64 KiB (cache-resident). The
// engine walks each buffer as a list of 16 KiB entries, as it meets cache buffers; the plain loop
// reads the same bytes flat. Rates count source bytes; the ratios at the end are engine over
// plain loop. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tv/parity.h"

namespace {

constexpr uint32_t kMaxSources = 16;
constexpr uint32_t kEntryBytes = 16384;

void Ignore(TV_IOC*) {}

// The destination and kMaxSources sources, each a flat buffer and a chained list over it.
struct Buffers {
  uint64_t bytes;
  std::vector<uint8_t*> flat;  // [0] the destination
  std::vector<std::unique_ptr<TV_SglSegment[]>> lists;
  std::vector<TV_SglSegment*> sources;

  explicit Buffers(uint64_t size) : bytes(size) {
    const uint64_t entries = size / kEntryBytes;
    const uint64_t segments = (entries + TV_SGL_ENTRIES - 1) / TV_SGL_ENTRIES;
    for (uint32_t b = 0; b <= kMaxSources; b++) {
      uint8_t* p = static_cast<uint8_t*>(aligned_alloc(4096, size));
      for (uint64_t k = 0; k < size; k++) p[k] = (uint8_t)(k * 131 + b * 7 + (k >> 12));
      flat.push_back(p);
      lists.emplace_back(new TV_SglSegment[segments]());
      TV_SglSegment* chain = lists.back().get();
      for (uint64_t e = 0; e < entries; e++) {
        TV_SglSegment& segment = chain[e / TV_SGL_ENTRIES];
        segment.Entries[e % TV_SGL_ENTRIES] = {reinterpret_cast<uint64_t>(p + e * kEntryBytes), kEntryBytes, 0};
        segment.EntryCount++;
        if (e % TV_SGL_ENTRIES == 0 && e) chain[e / TV_SGL_ENTRIES - 1].pNext = &segment;
      }
      if (b) sources.push_back(chain);
    }
  }
  ~Buffers() {
    for (uint8_t* p : flat) free(p);
  }
  TV_SglSegment* Destination() { return lists[0].get(); }

  // Source 0 becomes the XOR of sources 1 to n-1 and the destination zero: a compare of the
  // destination with n sources then matches, and leaves the destination zero for the next pass.
  void MakeConsistent(uint32_t n) {
    memset(flat[1], 0, bytes);
    for (uint32_t s = 2; s <= n; s++)
      for (uint64_t k = 0; k < bytes; k++) flat[1][k] ^= flat[s][k];
    memset(flat[0], 0, bytes);
  }
};

Buffers& BuffersOf(uint64_t size) {
  static std::map<uint64_t, std::unique_ptr<Buffers>> all;
  std::unique_ptr<Buffers>& b = all[size];
  if (!b) b = std::make_unique<Buffers>(size);
  return *b;
}

// The loop a compiler makes of the plain statement, 64 bits at a time.
uint64_t PlainXor(uint8_t* destination, uint8_t* const* sources, uint32_t n, uint64_t bytes, bool accumulate) {
  uint64_t* d = reinterpret_cast<uint64_t*>(destination);
  uint64_t any = 0;
  for (uint64_t w = 0; w < bytes / 8; w++) {
    uint64_t x = accumulate ? d[w] : 0;
    for (uint32_t s = 0; s < n; s++) x ^= reinterpret_cast<const uint64_t*>(sources[s])[w];
    d[w] = x;
    any |= x;
  }
  return any;
}

enum Form { kDirect, kService, kPlain };

void XorThroughput(benchmark::State& state, uint64_t size, uint32_t n, uint32_t mode, Form form) {
  Buffers& b = BuffersOf(size);
  if (mode & TV_SGOP_COMPARE) b.MakeConsistent(n);
  alignas(16) static TV_IOC ioc;
  ioc.Callback = Ignore;
  ioc.Flags = 0;
  ioc.pCallArgs = &ioc.SgOp;
  ioc.SgOp.pDestination = b.Destination();
  ioc.SgOp.DestinationIndex = 0;
  ioc.SgOp.DestinationOffset = 0;
  ioc.SgOp.ppSources = b.sources.data();
  ioc.SgOp.SourceCount = n;
  ioc.SgOp.SectorCount = (uint32_t)(b.bytes / 512);
  ioc.SgOp.Mode = mode;
  uint32_t failures = 0;
  for (auto _ : state) {
    if (form == kPlain) {
      const uint64_t any = PlainXor(b.flat[0], b.flat.data() + 1, n, b.bytes, mode & TV_SGOP_COMPARE);
      benchmark::DoNotOptimize(any);
      failures += (mode & TV_SGOP_COMPARE) && any;
    } else {
      (form == kDirect ? TVXorSgLists : TVXorSgListsService)(&ioc);
      failures += ioc.Status != TV_STATUS_SUCCESS;
    }
    benchmark::ClobberMemory();
  }
  if (failures) state.SkipWithError("the compare did not match");
  state.SetBytesProcessed((int64_t)(state.iterations() * n * b.bytes));
}

const char* const kFormNames[] = {"TVXorSgLists", "TVXorSgListsService", "plain loop"};

std::string NameOf(uint64_t size, uint32_t n, uint32_t mode, int form) {
  char name[96];
  snprintf(name, sizeof name, "%s/%s/%s/%u", kFormNames[form], size >= (1u << 20) ? "64MiB" : "64KiB",
           (mode & TV_SGOP_COMPARE) ? "compare" : "overwrite", n);
  return name;
}

// Prints as usual and keeps the pass rates for the ratios at the end.
class XorRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.real_accumulated_time <= 0) continue;
      passes[run.run_name.function_name] = static_cast<double>(run.iterations) / run.real_accumulated_time;
    }
  }
  std::map<std::string, double> passes;  // calls per second
};

const uint64_t kSizes[] = {64ull << 20, 64ull << 10};
const uint32_t kModes[] = {TV_SGOP_OVERWRITE, TV_SGOP_COMPARE};
const uint32_t kCounts[] = {3, 7, 16};

}  // namespace

int main(int argc, char** argv) {
  for (uint64_t size : kSizes)
    for (uint32_t mode : kModes)
      for (uint32_t n : kCounts)
        for (Form form : {kDirect, kService, kPlain})
          benchmark::RegisterBenchmark(NameOf(size, n, mode, form).c_str(), XorThroughput, size, n, mode, form)
              ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  XorRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nThroughput against the plain loop over the same buffers (same run):\n");
  printf("%-28s %14s %14s %14s %9s %9s\n", "case", "direct GB/s", "service GB/s", "plain GB/s", "direct", "service");
  for (uint64_t size : kSizes) {
    for (uint32_t mode : kModes) {
      for (uint32_t n : kCounts) {
        auto rate = [&](int form) {
          auto it = reporter.passes.find(NameOf(size, n, mode, form));
          return it == reporter.passes.end() ? 0.0 : it->second * (double)(n * size) / 1e9;
        };
        const double direct = rate(kDirect), service = rate(kService), plain = rate(kPlain);
        if (plain <= 0) continue;
        char what[64];
        snprintf(what, sizeof what, "%s %s %u", size >= (1u << 20) ? "64 MiB" : "64 KiB",
                 (mode & TV_SGOP_COMPARE) ? "compare" : "overwrite", n);
        printf("%-28s %14.2f %14.2f %14.2f %8.2fx %8.2fx\n", what, direct, service, plain, direct / plain,
               service / plain);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
