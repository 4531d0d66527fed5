// Host reads and writes through the whole norvix700 stack (port, adapter layer, RAID core,
// controller layer, AHCI driver, emulated HBA) to a RAID0 of three SATA disks, against the same
// transfers sent straight to one emulated disk of the same model by a bare host in the same run:
// 4 KiB random and sequential at the adapter's longest transfer (a 1 MiB stream as the host splits
// it), 32 requests in flight, every disk prefilled. Reports CPU time
// per request of both, their ratio, and the IOPS each reaches in virtual time; a last case is the
// bare path writing sectors never written before. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include "stack_rig.h"

namespace {

using stack_bench::Bare;
using stack_bench::Rate;
using stack_bench::Stack;

constexpr unsigned kDepth = 32;
constexpr uint64_t kDiskBytes = 64ull << 20;

void Compare(benchmark::State& state, bool write, bool random, uint32_t bytes, uint64_t count) {
  Stack stack(3, kDiskBytes);
  Bare bare(1, kDiskBytes);
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare host did not come up");
    return;
  }
  // Both paths move requests of the length one stack request carries.
  bytes = std::min<uint32_t>(bytes, stack.adapter->max_transfer());
  Rate s, b;
  for (auto _ : state) {
    s = stack.Run(write, random, bytes, count, kDepth);
    b = bare.Run(write, random, bytes, count, kDepth);
  }
  state.counters["request_KiB"] = bytes / 1024;
  state.counters["cpu_us_per_req"] = s.cpu_us_per_request;
  state.counters["bare_cpu_us_per_req"] = b.cpu_us_per_request;
  state.counters["cpu_ratio"] = s.cpu_us_per_request / b.cpu_us_per_request;
  state.counters["virtual_iops"] = s.virtual_iops;
  state.counters["bare_virtual_iops"] = b.virtual_iops;
  state.counters["events_per_req"] = s.events_per_request;
  state.counters["bare_events_per_req"] = b.events_per_request;
  state.counters["cpu_MBps"] = s.mbps;
  state.counters["bare_cpu_MBps"] = b.mbps;
}

// The bare path on a disk never written: each 4 KiB write lands on fresh sectors, against reads
// of a prefilled disk in the same way. Media of a disk that went away is reused by the next one
// (as tests make disks one after another); media the process never had costs the kernel's first
// touch of each page.
void BM_BareFresh4KWrite(benchmark::State& state) {
  Bare prefilled(1, kDiskBytes);
  if (!prefilled.ok) {
    state.SkipWithError("the bare host did not come up");
    return;
  }
  Rate read, reused, untouched;
  for (auto _ : state) {
    read = prefilled.Run(false, false, 4096, 8192, kDepth);
    { Bare before(1, kDiskBytes); }  // leaves its media behind
    Bare fresh(1, kDiskBytes, /*prefill=*/false);
    reused = fresh.Run(true, false, 4096, 8192, kDepth);  // 32 MiB of the 64 MiB disk
    Bare larger(1, 2 * kDiskBytes, /*prefill=*/false);  // larger than any media left behind
    untouched = larger.Run(true, false, 4096, 8192, kDepth);
  }
  state.counters["bare_read_cpu_us_per_req"] = read.cpu_us_per_request;
  state.counters["fresh_write_cpu_us_per_req"] = reused.cpu_us_per_request;
  state.counters["fresh_write_to_read"] = reused.cpu_us_per_request / read.cpu_us_per_request;
  state.counters["new_memory_write_cpu_us_per_req"] = untouched.cpu_us_per_request;
  state.counters["new_memory_write_to_read"] = untouched.cpu_us_per_request / read.cpu_us_per_request;
}

void BM_Random4KRead(benchmark::State& s) { Compare(s, false, true, 4096, 32768); }
void BM_Random4KWrite(benchmark::State& s) { Compare(s, true, true, 4096, 32768); }
void BM_SequentialLongestRead(benchmark::State& s) { Compare(s, false, false, 1u << 20, 4096); }
void BM_SequentialLongestWrite(benchmark::State& s) { Compare(s, true, false, 1u << 20, 4096); }
BENCHMARK(BM_Random4KRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random4KWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialLongestRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialLongestWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFresh4KWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
