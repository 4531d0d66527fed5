// Uncached writes of part of a stripe on a RAID5 of four SATA disks (write-back off), through the
// whole norvix700 stack: 4 KiB random writes, each inside one unit (the single-unit write: old
// data and old parity read, both written), and half-stripe writes from stripe starts (the
// read-modify-write of the stripe: the one unit not overwritten read, two units and the parity
// written). Each runs against the same requests on the four bare member disks in the same run.
// Reports IOPS of virtual time, CPU time per request, member IOs per host write and the ratios to
// the bare disks. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include "stack_rig.h"

namespace {

using stack_bench::Rate;
using stack_bench::Stack;

constexpr unsigned kMembers = 4;
constexpr uint64_t kDiskBytes = 32ull << 20;
constexpr uint32_t kStripeSectors = (kMembers - 1) * 128;
constexpr unsigned kDepth = 8;  // host requests in flight; the bare disks get the same in total

uint64_t MemberIos(Stack& stack) {
  uint64_t ios = 0;
  for (unsigned d = 0; d < kMembers; d++) {
    const dev::DiskCounters c = stack.server->Disk("hba0", d)->counters();
    ios += c.reads + c.writes;
  }
  return ios;
}

void Measure(benchmark::State& state, bool random, uint32_t bytes, uint64_t count) {
  stack_bench::Shape raid5;
  raid5.copies = kMembers;
  raid5.level = 7157;
  Stack stack(kMembers, kDiskBytes, raid5);
  stack_bench::Bare bare(kMembers, kDiskBytes);
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare disks did not come up");
    return;
  }
  Rate parity, raw;
  uint64_t ios = 0;
  for (auto _ : state) {
    const uint64_t before = MemberIos(stack);
    parity = stack.Run(true, random, bytes, count, kDepth, random ? 0 : kStripeSectors);
    ios = MemberIos(stack) - before;
    raw = bare.Run(true, random, bytes, count, kDepth / kMembers);
  }
  state.counters["iops"] = parity.virtual_iops;
  state.counters["raw_iops"] = raw.virtual_iops;
  state.counters["iops_ratio_to_raw"] = parity.virtual_iops / raw.virtual_iops;
  state.counters["member_ios_per_write"] = double(ios) / double(parity.requests);
  state.counters["cpu_us_per_write"] = parity.cpu_us_per_request;
  state.counters["raw_cpu_us_per_write"] = raw.cpu_us_per_request;
  state.counters["cpu_ratio_to_raw"] = parity.cpu_us_per_request / raw.cpu_us_per_request;
}

// 4 KiB at random 4 KiB-aligned places: never across a unit.
void BM_Raid5RandomWritesInsideOneUnit(benchmark::State& state) { Measure(state, true, 4096, 4000); }

// Half a stripe (1.5 units) from every stripe start in turn.
void BM_Raid5HalfStripeWrites(benchmark::State& state) {
  const uint64_t stripes = (kMembers - 1) * (kDiskBytes / 512) / kStripeSectors;
  Measure(state, false, kStripeSectors / 2 * 512, stripes - 1);
}

}  // namespace

BENCHMARK(BM_Raid5RandomWritesInsideOneUnit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5HalfStripeWrites)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
