// Sequential reads of a RAID5 of four SATA disks (cache setting 0) through the whole norvix700
// stack, healthy and with one member failed, against sequential reads of the four bare member
// disks in the same run. Host reads are of one 64 KiB unit, the most one request moves through the
// adapter's page breaks. Healthy, they go straight to the members, every third one (a stripe
// start) with the parity pre-read beside it; with a member failed the array is CRITICAL, its
// reads pass through the cache (with read-ahead) and each unit of the failed member is rebuilt
// from the other three. Reports the throughput of virtual time, CPU time per request and per MB,
// member reads per host read and the ratios to the bare disks. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include "stack_rig.h"

namespace {

using stack_bench::Rate;
using stack_bench::Stack;

constexpr unsigned kMembers = 4;
constexpr uint64_t kDiskBytes = 32ull << 20;
constexpr uint32_t kUnitBytes = 64 << 10;
constexpr unsigned kDepth = 8;  // host requests in flight; the bare disks get the same in total

uint64_t MemberReads(Stack& stack) {
  uint64_t reads = 0;
  for (unsigned d = 0; d < kMembers; d++) reads += stack.server->Disk("hba0", d)->counters().reads;
  return reads;
}

void Measure(benchmark::State& state, bool degraded) {
  stack_bench::Shape raid5;
  raid5.copies = kMembers;
  raid5.level = 7157;
  Stack stack(kMembers, kDiskBytes, raid5);
  stack_bench::Bare bare(kMembers, kDiskBytes);
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare disks did not come up");
    return;
  }
  if (degraded && !stack_bench::FailMember(stack, 1, kUnitBytes, kMembers)) {
    state.SkipWithError("the array did not go on without the failed member");
    return;
  }
  const uint64_t count = stack.capacity * 512 / kUnitBytes - 1;  // the array once through
  Rate parity, raw;
  uint64_t reads = 0;
  for (auto _ : state) {
    const uint64_t before = MemberReads(stack);
    parity = stack.Run(false, false, kUnitBytes, count, kDepth);
    reads = MemberReads(stack) - before;
    raw = bare.Run(false, false, kUnitBytes, count, kDepth / kMembers);
  }
  const double mbps = parity.virtual_iops * kUnitBytes / 1e6, raw_mbps = raw.virtual_iops * kUnitBytes / 1e6;
  state.counters["MBps"] = mbps;
  state.counters["raw_MBps"] = raw_mbps;
  state.counters["throughput_ratio_to_raw"] = mbps / raw_mbps;
  state.counters["member_reads_per_read"] = double(reads) / double(parity.requests);
  state.counters["cpu_us_per_read"] = parity.cpu_us_per_request;
  state.counters["cpu_us_per_MB"] = parity.cpu_us_per_request * 1e6 / kUnitBytes;
  state.counters["raw_cpu_us_per_MB"] = raw.cpu_us_per_request * 1e6 / kUnitBytes;
}

void BM_Raid5SequentialUnitReads(benchmark::State& state) { Measure(state, false); }
void BM_Raid5SequentialUnitReadsOneMemberFailed(benchmark::State& state) { Measure(state, true); }
}  // namespace

BENCHMARK(BM_Raid5SequentialUnitReads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5SequentialUnitReadsOneMemberFailed)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
