// Sequential 64 KiB host reads of a RAID0 of two SATA disks with the read cache on, read ahead and
// not, and physical pass-through reads of one member bounced through the core's cache buffers,
// each against 64 KiB sequential reads of the same emulated disks by a bare host in the same run.
// Reports CPU time per request, the ratios to the bare path and the IOPS reached in virtual time.
// It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include "stack_rig.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/read_streams.h"

namespace {

using stack_bench::Bare;
using stack_bench::Rate;
using stack_bench::Shape;
using stack_bench::Stack;

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint32_t kBytes = 64 * 1024;
constexpr uint64_t kCount = 4096;

void Report(benchmark::State& state, const Rate& s, const Rate& b) {
  state.counters["cpu_us_per_req"] = s.cpu_us_per_request;
  state.counters["bare_cpu_us_per_req"] = b.cpu_us_per_request;
  state.counters["cpu_ratio"] = s.cpu_us_per_request / b.cpu_us_per_request;
  state.counters["virtual_iops"] = s.virtual_iops;
  state.counters["bare_virtual_iops"] = b.virtual_iops;
  state.counters["iops_ratio"] = s.virtual_iops / b.virtual_iops;
}

void SequentialReads(benchmark::State& state, bool readAhead) {
  Shape shape;
  shape.cacheSetting = TV_CACHE_READ;
  Stack stack(2, kDiskBytes, shape);
  Bare bare(2, kDiskBytes);
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare host did not come up");
    return;
  }
  const uint32_t saved = TV_ReadAheadEnable;
  TV_ReadAheadEnable = readAhead ? 1 : 0;
  Rate s, b;
  const uint32_t lines = TV_ReadAheadRequests;
  for (auto _ : state) {
    s = stack.Run(false, false, kBytes, kCount, 1);
    b = bare.Run(false, false, kBytes, kCount, 1);
  }
  TV_ReadAheadEnable = saved;
  Report(state, s, b);
  state.counters["lines_read_ahead"] = double(TV_ReadAheadRequests - lines);
}

// A physical pass-through request of 64 KiB at a time to member 1 through the core's entry.
struct CoreRead {
  alignas(16) TV_IOC ioc{};
  bool done = false;
};
void CoreReadDone(TV_IOC* ioc) { reinterpret_cast<CoreRead*>(ioc)->done = true; }

void BouncedReads(benchmark::State& state) {
  Stack stack(2, kDiskBytes);
  Bare bare(1, kDiskBytes);
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare host did not come up");
    return;
  }
  std::vector<uint8_t> buffer(kBytes);
  kern::EventLoop& loop = stack.server->loop();
  const uint64_t sectors = kBytes / 512, span = (kDiskBytes / 512) - sectors;
  Rate s, b;
  for (auto _ : state) {
    const double cpu0 = bench_clock::CpuSeconds();
    const kern::Micros virtual0 = loop.Now();
    uint64_t done = 0;
    for (uint64_t i = 0; i < kCount; i++) {
      CoreRead r;
      r.ioc.HeadGuard = TV_IOC_HEAD_GUARD;
      r.ioc.TailGuard = TV_IOC_TAIL_GUARD;
      r.ioc.Signature = TV_TOP_IOC_SIGNATURE;
      r.ioc.Handle = 1;  // the first drive
      r.ioc.Route = 1;
      r.ioc.Flags = TV_IOC_READ;
      r.ioc.Lba = i * sectors % span;
      r.ioc.SectorCount = static_cast<uint32_t>(sectors);
      r.ioc.SgList.EntryCount = 1;
      r.ioc.SgList.Entries[0] = {reinterpret_cast<uintptr_t>(buffer.data()), kBytes, 0};
      r.ioc.pSgSegment = &r.ioc.SgList;
      r.ioc.Callback = CoreReadDone;
      loop.Schedule(
          0,
          [&r] {
            TVAcquireInterruptLock();
            TV_Services->CorePerformIo(&r.ioc);
            TVReleaseInterruptLock();
          },
          0, DISPATCH_LEVEL, "bounced read");
      if (!loop.RunUntil([&r] { return r.done; })) break;
      done++;
    }
    const double cpu = bench_clock::CpuSeconds() - cpu0;
    const double virtual_s = double(loop.Now() - virtual0) * 1e-6;
    s = {done, cpu / double(kCount) * 1e6, double(done) / virtual_s, double(done) * kBytes / cpu / 1e6, 0};
    b = bare.Run(false, false, kBytes, kCount, 1);
  }
  Report(state, s, b);
}

void BM_Sequential64KReadAhead(benchmark::State& s) { SequentialReads(s, true); }
void BM_Sequential64KNoReadAhead(benchmark::State& s) { SequentialReads(s, false); }
void BM_Bounced64KPassThroughRead(benchmark::State& s) { BouncedReads(s); }
BENCHMARK(BM_Sequential64KReadAhead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sequential64KNoReadAhead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bounced64KPassThroughRead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
