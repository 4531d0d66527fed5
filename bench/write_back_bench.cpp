// The write-back cache through the whole norvix700 stack: 4 KiB host writes, each to a line of
// its own, to a write-back RAID1 of two SATA disks, 32 in flight, then the destage of every line
// they dirtied; against 4 KiB writes to one bare emulated disk of the same model in the same run.
// Reports the host writes' throughput (CPU time per request; virtual time, which cached writes
// hardly take) and the destage's (the written data reaching both members, from the first member
// write to the last line clean, in virtual time; CPU time per line), each beside and as a ratio
// to the bare writes; and the bytes the core wrote into the persistent cache image per dirtied
// line (dirtying and cleaning it). It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench_clock.h"
#include "stack_rig.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/init.h"

namespace {

using stack_bench::Bare;
using stack_bench::Rate;
using stack_bench::Stack;

constexpr unsigned kDepth = 32;
constexpr uint64_t kDiskBytes = 128ull << 20;
constexpr uint32_t kLineSectors = 128;  // 64 KiB lines of a 512-byte array

// Counts what the core copies into the tag images of the persistent cache image.
uint64_t g_imageBytes;
TV_OsMemCopyRoutine g_copy;
void CountingCopy(void* destination, const void* source, uint16_t to, uint16_t from, uint32_t length) {
  const uint64_t at = reinterpret_cast<uint64_t>(destination);
  if (at >= TV_CacheTagImages && at < TV_CacheTagImages + uint64_t{TV_CacheTagCount} * sizeof(TV_CacheTagImage))
    g_imageBytes += length;
  g_copy(destination, source, to, from, length);
}

bool Clean() { return TV_DirtyLru.Entries == 0 && TV_DestagesInFlight == 0; }

// The host writes, then the destage of what they left dirty.
struct Pass {
  Rate host;
  double hostVirtualMs = 0, destageVirtualMs = 0, destageCpuUsPerLine = 0, imageBytesPerLine = 0;
};

Pass WriteLines(Stack& stack, uint64_t lines) {
  kern::EventLoop& loop = stack.server->loop();
  Pass p;
  g_imageBytes = 0;
  kern::Micros firstMemberWrite = 0;
  for (unsigned d = 0; d < 2; d++)
    stack.server->Disk("hba0", d)->WatchWrites([&](uint64_t lba, uint64_t) {
      if (lba >= stack_bench::kDataStart && !firstMemberWrite) firstMemberWrite = loop.Now();
    });
  const kern::Micros start = loop.Now();
  p.host = stack.Run(true, false, 4096, lines, kDepth, kLineSectors);
  p.hostVirtualMs = double(loop.Now() - start) * 1e-3;
  const double cpu0 = bench_clock::CpuSeconds();
  loop.RunUntil(Clean);
  p.destageCpuUsPerLine = (bench_clock::CpuSeconds() - cpu0) * 1e6 / double(lines);
  if (firstMemberWrite) p.destageVirtualMs = double(loop.Now() - firstMemberWrite) * 1e-3;
  p.imageBytesPerLine = double(g_imageBytes) / double(lines);
  for (unsigned d = 0; d < 2; d++) stack.server->Disk("hba0", d)->WatchWrites(nullptr);
  return p;
}

void BM_WriteBackRaid1(benchmark::State& state) {
  Stack stack(2, kDiskBytes, {2, TV_CACHE_WRITE_BACK});
  Bare bare(1, kDiskBytes);
  // Write-back is on once the adapter layer's battery answer came with a per-second tick.
  if (!stack.ok || !bare.ok || !stack.server->loop().RunUntil([] { return TV_BatteryIsOk != 0; })) {
    state.SkipWithError("the stack or the bare host did not come up");
    return;
  }
  g_copy = TV_Services->OsMemCopy;
  TV_Services->OsMemCopy = CountingCopy;
  // Every line fits the cache: the host writes measure cached writes.
  const uint64_t lines = std::min<uint64_t>(stack.capacity / kLineSectors, TV_CacheBufferCount / 2);
  Pass wb;
  Rate plain;
  for (auto _ : state) {
    wb = WriteLines(stack, lines);
    plain = bare.Run(true, false, 4096, lines, kDepth);
  }
  const double bytes = double(lines) * 4096, bareMBps = plain.virtual_iops * 4096 / 1e6;
  const double destageMBps = wb.destageVirtualMs > 0 ? bytes / (wb.destageVirtualMs * 1e-3) / 1e6 : 0;
  state.counters["lines"] = double(lines);
  state.counters["host_cpu_us_per_req"] = wb.host.cpu_us_per_request;
  state.counters["bare_cpu_us_per_req"] = plain.cpu_us_per_request;
  state.counters["host_cpu_ratio"] = wb.host.cpu_us_per_request / plain.cpu_us_per_request;
  state.counters["host_virtual_ms"] = wb.hostVirtualMs;
  state.counters["bare_virtual_ms"] = double(lines) / plain.virtual_iops * 1e3;
  state.counters["destage_virtual_MBps"] = destageMBps;
  state.counters["bare_virtual_MBps"] = bareMBps;
  state.counters["destage_ratio"] = destageMBps / bareMBps;
  state.counters["destage_cpu_us_per_line"] = wb.destageCpuUsPerLine;
  state.counters["image_bytes_per_line"] = wb.imageBytesPerLine;
}
BENCHMARK(BM_WriteBackRaid1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
