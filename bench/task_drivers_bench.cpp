// What the region drivers reach: a Create of a two-way mirror and of a RAID5 of four, and a Zero
// of the mirror, run by the task engine over SATA members through the whole norvix700 stack,
// each against host-side sequential writes of whole rows (128 KiB, a 192 KiB stripe) of the same bytes to the same array on the
// same emulated disks in the same run. Reports the task's and the writes' MB/s of virtual time,
// the CPU time of both and their ratios. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include "stack_rig.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"

namespace {

using stack_bench::Rate;
using stack_bench::Stack;

constexpr uint64_t kDiskBytes = 32ull << 20;

struct TaskRate {
  double virtual_s = 0, cpu_s = 0;
};

void OnCore(kern::EventLoop& loop, const std::function<void()>& fn) {
  loop.RunOn(0, DISPATCH_LEVEL, [&] {
    TVAcquireInterruptLock();
    fn();
    TV_RunCallbackReadyQueue();
    TVReleaseInterruptLock();
  });
}

int g_started;
void StartDone(TV_IOC*) { g_started++; }

// Starts the task of the request on array 1 and runs it to its end.
TaskRate RunTask(Stack& stack, uint16_t requestKind, uint32_t code, uint32_t kind) {
  kern::EventLoop& loop = stack.server->loop();
  static uint32_t block[21];
  block[0] = code;
  TV_IOC* ioc = nullptr;
  g_started = 0;
  const double cpu0 = stack_bench::CpuSeconds();
  const kern::Micros virtual0 = loop.Now();
  OnCore(loop, [&] {
    if (kind) TV_CoreLogicalDeviceTable[1]->TaskKind = kind;
    ioc = TV_PopIoc(nullptr);
    ioc->DeviceKey = ioc->Handle = 1;
    ioc->RequestKind = requestKind;
    ioc->pCallArgs = block;
    ioc->Callback = StartDone;
    TV_SetupTransform(ioc);
  });
  kern::RunLimits limits;
  limits.max_events = 1ull << 32;
  loop.RunUntil(
      [] {
        const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
        return g_started > 0 && d && d->TaskMarker == 0 && !d->TransformPartner;
      },
      limits);
  TaskRate rate{double(loop.Now() - virtual0) * 1e-6, stack_bench::CpuSeconds() - cpu0};
  OnCore(loop, [&] {
    ioc->pCallArgs = nullptr;
    TV_FreeIoc(ioc);
  });
  return rate;
}

void Report(benchmark::State& state, const char* name, const TaskRate& task, const Rate& raw, uint64_t bytes,
            uint32_t writeBytes) {
  const double taskMBps = double(bytes) / task.virtual_s / 1e6;
  const double rawMBps = raw.virtual_iops * writeBytes / 1e6;
  const double rawCpu = raw.cpu_us_per_request * 1e-6 * raw.requests;
  state.counters[std::string(name) + "_virtual_MBps"] = taskMBps;
  state.counters[std::string(name) + "_raw_virtual_MBps"] = rawMBps;
  state.counters[std::string(name) + "_ratio_to_raw"] = taskMBps / rawMBps;
  state.counters[std::string(name) + "_cpu_ratio_to_raw"] = task.cpu_s / rawCpu;
}

// The host writes are whole rows of the array: 128 KiB on the mirror, a full stripe on RAID5.
void Measure(benchmark::State& state, stack_bench::Shape shape, unsigned disks, bool zero, uint32_t writeBytes) {
  Stack stack(disks, kDiskBytes, shape);
  if (!stack.ok) {
    state.SkipWithError("the stack did not come up");
    return;
  }
  const uint64_t bytes = stack.capacity * 512;
  TaskRate create, zeroing;
  Rate raw;
  for (auto _ : state) {
    raw = stack.Run(true, false, writeBytes, bytes / writeBytes, 8);
    create = RunTask(stack, TV_REQUEST_CODE, TV_REQUEST_CREATE, 0);
    if (zero) zeroing = RunTask(stack, TV_REQUEST_TASK_SET, 0, TV_TASK_ZERO);
  }
  Report(state, "create", create, raw, bytes, writeBytes);
  if (zero) Report(state, "zero", zeroing, raw, bytes, writeBytes);
}

void BM_MirrorCreateAndZero(benchmark::State& state) {
  stack_bench::Shape mirror;
  mirror.copies = 2;
  Measure(state, mirror, 2, true, 128u << 10);
}

void BM_Raid5Create(benchmark::State& state) {
  stack_bench::Shape raid5;
  raid5.copies = 4;
  raid5.level = 7157;
  Measure(state, raid5, 4, false, 192u << 10);
}

}  // namespace

BENCHMARK(BM_MirrorCreateAndZero)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5Create)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
