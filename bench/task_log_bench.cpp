// What the write log and the logical bitmap cost host writes: 4 KiB random writes to a two-way
// SATA mirror through the whole norvix700 stack, 32 in flight, with the write log and bitmap on
// (the default) against the same stack with TV_DoLogIos 0, in one run. Reports IOPS in virtual
// time and CPU time per request of both and their ratios. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include "stack_rig.h"
#include "tv/init.h"
#include "tv/logical_device.h"

namespace {

using stack_bench::Rate;
using stack_bench::Stack;

constexpr unsigned kDepth = 32;
constexpr uint64_t kDiskBytes = 64ull << 20;

void BM_Mirror4KRandomWriteLogOnAndOff(benchmark::State& state) {
  stack_bench::Shape mirrorShape;
  mirrorShape.copies = 2;
  Stack stack(2, kDiskBytes, mirrorShape);
  if (!stack.ok) {
    state.SkipWithError("the stack did not come up");
    return;
  }
  const TV_CoreLogicalDevice* mirror = TV_CoreLogicalDeviceTable[1];
  Rate on, off;
  for (auto _ : state) {
    TV_DoLogIos = 1;
    on = stack.Run(true, true, 4096, 16384, kDepth);
    TV_DoLogIos = 0;
    off = stack.Run(true, true, 4096, 16384, kDepth);
    TV_DoLogIos = 1;
  }
  state.counters["bitmap_kept"] = mirror && mirror->Bitmap ? 1 : 0;
  state.counters["log_on_virtual_iops"] = on.virtual_iops;
  state.counters["log_off_virtual_iops"] = off.virtual_iops;
  state.counters["iops_ratio_on_to_off"] = on.virtual_iops / off.virtual_iops;
  state.counters["log_on_cpu_us_per_req"] = on.cpu_us_per_request;
  state.counters["log_off_cpu_us_per_req"] = off.cpu_us_per_request;
  state.counters["cpu_ratio_on_to_off"] = on.cpu_us_per_request / off.cpu_us_per_request;
}

}  // namespace

BENCHMARK(BM_Mirror4KRandomWriteLogOnAndOff)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
