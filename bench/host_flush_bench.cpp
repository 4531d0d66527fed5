// Host flushes through the whole norvix700 stack: 4 KiB random host writes to a write-back RAID1 of
// two SATA disks with their write caches on, 8 in flight, once with a SYNCHRONIZE CACHE after
// every 64 writes (the writes wait for it: the array's dirty lines written back and both members'
// caches flushed before it completes) and once without; the same run reports both, in CPU time
// per write and in virtual time, and the ratio of the flushed run to the plain one. It measures;
// it asserts nothing.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_clock.h"
#include "stack_rig.h"
#include "tv/generic_io.h"
#include "tv/init.h"

namespace {

using stack_bench::Stack;

constexpr unsigned kDepth = 8;
constexpr uint64_t kWrites = 4096;
constexpr uint64_t kFlushEvery = 64;
constexpr uint64_t kDiskBytes = 128ull << 20;
constexpr uint32_t kSectors = 8;

struct Run {
  double cpuUsPerWrite = 0, virtualMs = 0;
  uint64_t flushes = 0, failed = 0;
};

// `count` writes; with `flushEvery` a SYNCHRONIZE CACHE(10) after that many have completed, the
// next writes sent once it completes.
Run WriteWithFlushes(Stack& stack, uint64_t count, uint64_t flushEvery) {
  kern::EventLoop& loop = stack.server->loop();
  storport::Adapter* adapter = stack.adapter;
  std::vector<uint8_t> buffer(size_t{kDepth} * kSectors * 512, 0x3C);
  std::vector<storport::Request> writes(kDepth);
  storport::Request flush;
  std::mt19937_64 rng(7);
  const uint64_t span = stack.capacity - kSectors;
  uint64_t issued = 0, done = 0, sinceFlush = 0;
  bool flushing = false;
  Run run;
  std::vector<storport::Request*> idle;
  auto submit = [&](storport::Request& r) {
    stack_bench::PutLba10(r.cdb, rng() % span / 8 * 8, kSectors, true);
    ++issued;
    adapter->Submit(&r);
  };
  auto goOn = [&] {
    while (!flushing && !idle.empty() && issued < count) {
      storport::Request* r = idle.back();
      idle.pop_back();
      submit(*r);
    }
  };
  flush.address = {0, 2, 0};
  flush.cdb.assign(10, 0);
  flush.cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
  flush.srb_flags = 0;
  flush.done = [&](storport::Request& f) {
    if (SRB_STATUS(f.srb_status) == SRB_STATUS_BUSY) {
      loop.Schedule(100, [&] { adapter->Submit(&f); }, kern::kAnyProcessor, 0, "busy retry");
      return;
    }
    if (SRB_STATUS(f.srb_status) != SRB_STATUS_SUCCESS) ++run.failed;
    ++run.flushes;
    flushing = false;
    goOn();
  };
  for (unsigned q = 0; q < kDepth; q++) {
    storport::Request& r = writes[q];
    r.address = {0, 2, 0};
    r.cdb.assign(10, 0);
    r.data = buffer.data() + size_t{q} * kSectors * 512;
    r.data_length = kSectors * 512;
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    r.done = [&](storport::Request& finished) {
      if (SRB_STATUS(finished.srb_status) == SRB_STATUS_BUSY) {
        loop.Schedule(100, [&] { adapter->Submit(&finished); }, kern::kAnyProcessor, 0, "busy retry");
        return;
      }
      if (SRB_STATUS(finished.srb_status) != SRB_STATUS_SUCCESS) ++run.failed;
      ++done;
      idle.push_back(&finished);
      if (flushEvery && ++sinceFlush == flushEvery) {
        sinceFlush = 0;
        flushing = true;
      }
      // The flush goes out once the writes sent before it are back.
      if (flushing && idle.size() == kDepth) {
        adapter->Submit(&flush);
        return;
      }
      goOn();
    };
  }
  const double cpu0 = bench_clock::CpuSeconds();
  const kern::Micros virtual0 = loop.Now();
  for (unsigned q = 0; q < kDepth && issued < count; q++) submit(writes[q]);
  kern::RunLimits limits;
  limits.max_events = std::max<uint64_t>(limits.max_events, count * 400);
  loop.RunUntil([&] { return done == count && !flushing; }, limits);
  run.cpuUsPerWrite = (bench_clock::CpuSeconds() - cpu0) * 1e6 / double(count);
  run.virtualMs = double(loop.Now() - virtual0) * 1e-3;
  return run;
}

void BM_HostFlushEvery64Writes(benchmark::State& state) {
  Stack stack(2, kDiskBytes, {2, TV_CACHE_WRITE_BACK});
  if (!stack.ok || !stack.server->loop().RunUntil([] { return TV_BatteryIsOk != 0; })) {
    state.SkipWithError("the stack did not come up");
    return;
  }
  for (unsigned d = 0; d < 2; d++) stack.server->Disk("hba0", d)->SetWriteCache(true);
  Run flushed, plain;
  for (auto _ : state) {
    flushed = WriteWithFlushes(stack, kWrites, kFlushEvery);
    plain = WriteWithFlushes(stack, kWrites, 0);
  }
  state.counters["writes"] = double(kWrites);
  state.counters["flushes"] = double(flushed.flushes);
  state.counters["failed"] = double(flushed.failed + plain.failed);
  state.counters["flushed_cpu_us_per_write"] = flushed.cpuUsPerWrite;
  state.counters["plain_cpu_us_per_write"] = plain.cpuUsPerWrite;
  state.counters["cpu_ratio"] = plain.cpuUsPerWrite > 0 ? flushed.cpuUsPerWrite / plain.cpuUsPerWrite : 0;
  state.counters["flushed_virtual_ms"] = flushed.virtualMs;
  state.counters["plain_virtual_ms"] = plain.virtualMs;
  state.counters["virtual_time_ratio"] = plain.virtualMs > 0 ? flushed.virtualMs / plain.virtualMs : 0;
}
BENCHMARK(BM_HostFlushEvery64Writes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
