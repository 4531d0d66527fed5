// How the stack uses its members: virtual-time IOPS of 4 KiB random reads and writes through
// norvix700 to a RAID0 of 1, 2 and 4 SATA disks, 32 requests in flight per disk, against the same
// number of bare disks of the same model kept 32 deep each. With the disks' service model a bare
// disk's IOPS is bounded, so N bare disks reach N times one; the ratio shows how much of that the
// stack gets. CPU time per request is reported beside. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include "stack_rig.h"

namespace {

constexpr unsigned kDepthPerDisk = 32;
constexpr uint64_t kDiskBytes = 32ull << 20;

void Scaling(benchmark::State& state, bool write) {
  const unsigned disks = static_cast<unsigned>(state.range(0));
  stack_bench::Stack stack(disks, kDiskBytes);
  stack_bench::Bare bare(disks, kDiskBytes);
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare host did not come up");
    return;
  }
  const uint64_t count = 8192ull * disks;
  stack_bench::Rate s, b;
  for (auto _ : state) {
    s = stack.Run(write, true, 4096, count, kDepthPerDisk * disks);
    b = bare.Run(write, true, 4096, count, kDepthPerDisk);
  }
  state.counters["disks"] = disks;
  state.counters["virtual_iops"] = s.virtual_iops;
  state.counters["bare_virtual_iops"] = b.virtual_iops;
  state.counters["iops_ratio"] = s.virtual_iops / b.virtual_iops;
  state.counters["cpu_us_per_req"] = s.cpu_us_per_request;
  state.counters["bare_cpu_us_per_req"] = b.cpu_us_per_request;
}

void BM_Raid0Random4KRead(benchmark::State& s) { Scaling(s, false); }
void BM_Raid0Random4KWrite(benchmark::State& s) { Scaling(s, true); }
BENCHMARK(BM_Raid0Random4KRead)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid0Random4KWrite)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
