// The destage of a write-back RAID5 of four SATA disks through the whole norvix700 stack: host
// writes the cache takes at once, then the lazy writer's stripe flushes until no line is dirty;
// against the same requests on the four bare member disks in the same run. Three workloads, one
// per flush kind the destage then chooses: sequential whole stripes (full-stripe flushes: three
// data writes and the parity, nothing read), 4 KiB at random places (per-unit flushes: the old
// data and the old parity read, both written) and a few sectors at the start of every unit of a
// stripe on an array whose flag asks for the merged flush (one common range read and written on
// every member). Reports the host writes' rate up to the drained cache (destage included) and its
// ratio to the bare disks, CPU time per request, and the member IOs per destaged stripe for each
// kind. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench_clock.h"
#include "stack_rig.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/statistics.h"

namespace {

using stack_bench::Rate;
using stack_bench::Stack;

constexpr unsigned kMembers = 4;
constexpr uint64_t kDiskBytes = 32ull << 20;
constexpr uint32_t kUnit = 128;
constexpr uint32_t kStripeSectors = (kMembers - 1) * kUnit;
constexpr unsigned kDepth = 8;

uint64_t MemberIos(Stack& stack) {
  uint64_t ios = 0;
  for (unsigned d = 0; d < kMembers; d++) {
    const dev::DiskCounters c = stack.server->Disk("hba0", d)->counters();
    ios += c.reads + c.writes;
  }
  return ios;
}

bool Drained() { return TV_DirtyLru.Entries == 0 && TV_ActiveRaid5Flushes == 0 && TV_DestagesInFlight == 0; }

uint32_t Flushes() {
  return TV_IoStatistics.FullStripeWrites + TV_IoStatistics.MergedStripeFlushes + TV_IoStatistics.PerUnitStripeFlushes;
}

enum Kind { kFull, kPerUnit, kMerged };

void Measure(benchmark::State& state, Kind kind) {
  stack_bench::Shape raid5;
  raid5.copies = kMembers;
  raid5.level = 7157;
  raid5.cacheSetting = TV_CACHE_WRITE_BACK;
  Stack stack(kMembers, kDiskBytes, raid5);
  stack_bench::Bare bare(kMembers, kDiskBytes);
  kern::EventLoop& loop = stack.server->loop();
  if (!stack.ok || !bare.ok || !loop.RunUntil([] { return TV_BatteryIsOk != 0; })) {
    state.SkipWithError("the stack or the bare disks did not come up");
    return;
  }
  if (kind == kMerged)
    if (TV_CoreLogicalDevice* array = TV_LdOfHandle(1)) array->ArrayFlags |= 0x100;  // the array of the stack
  // What the cache can hold at once: the run is the writes up to the drained cache.
  const uint64_t stripes = std::min<uint64_t>(stack.capacity / kStripeSectors, TV_CacheBufferCount / 16);
  const bool random = kind == kPerUnit;
  // A whole stripe is two host requests (a transfer stops at 220 KiB).
  const uint32_t bytes = kind == kFull ? kStripeSectors * 256 : 4096;
  const uint64_t count = kind == kFull ? 2 * stripes : kind == kMerged ? stripes * (kMembers - 1) : stripes;
  const uint32_t stride = kind == kMerged ? kUnit : 0;
  Rate host, raw;
  double virtualMs = 0, cpuUs = 0;
  uint64_t ios = 0;
  uint32_t flushes = 0;
  for (auto _ : state) {
    const uint64_t ios0 = MemberIos(stack);
    const uint32_t flushes0 = Flushes();
    const kern::Micros start = loop.Now();
    const double cpu0 = bench_clock::CpuSeconds();
    host = stack.Run(true, random, bytes, count, kDepth, stride);
    loop.RunUntil(Drained);
    cpuUs = (bench_clock::CpuSeconds() - cpu0) * 1e6 / double(count);
    virtualMs = double(loop.Now() - start) * 1e-3;
    ios = MemberIos(stack) - ios0;
    flushes = Flushes() - flushes0;
    raw = bare.Run(true, random, bytes, count, kDepth / kMembers);
  }
  const double iops = double(count) / (virtualMs * 1e-3);
  state.counters["requests"] = double(count);
  state.counters["iops_to_drained"] = iops;
  state.counters["raw_iops"] = raw.virtual_iops;
  state.counters["iops_ratio_to_raw"] = iops / raw.virtual_iops;
  state.counters["cpu_us_per_write"] = cpuUs;
  state.counters["raw_cpu_us_per_write"] = raw.cpu_us_per_request;
  state.counters["cpu_ratio_to_raw"] = cpuUs / raw.cpu_us_per_request;
  state.counters["stripe_flushes"] = flushes;
  state.counters["member_ios_per_flush"] = flushes ? double(ios) / flushes : 0;
}

// Half stripes in turn: every stripe wholly dirty, destaged by full-stripe flushes.
void BM_Raid5DestageSequentialStripes(benchmark::State& state) { Measure(state, kFull); }
// 4 KiB at random 4 KiB-aligned places: mostly one dirty unit a stripe, destaged per unit.
void BM_Raid5DestageRandom4K(benchmark::State& state) { Measure(state, kPerUnit); }
// The first 4 KiB of every unit, on an array that asks for the merged flush.
void BM_Raid5DestageMergedRanges(benchmark::State& state) { Measure(state, kMerged); }

}  // namespace

BENCHMARK(BM_Raid5DestageSequentialStripes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5DestageRandom4K)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5DestageMergedRanges)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
