// Host reads and writes through the whole norvix700 stack (port, adapter layer, RAID core,
// controller layer, AHCI driver, emulated HBA) to a RAID0 of three SATA disks, against the same
// transfers sent straight to one emulated disk of the same model by a bare host in the same run:
// 4 KiB random and sequential at the adapter's longest transfer (a 1 MiB stream as the host splits
// it), 32 requests in flight, every disk prefilled. Reports CPU time
// per request of both, their ratio, and the IOPS each reaches in virtual time; a last case is the
// bare path writing sectors never written before, and a run of 2,000,000 requests in a row (far
// past one tick's admission budget) with the count that completed. It measures; it asserts
// nothing.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>

#include "bench_clock.h"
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

// What the machine charges for the first touch of a page the process never had, with no disk
// model at all: 4 KiB written to each page of a fresh anonymous mapping, CPU us per page.
double FirstTouchMicroseconds(uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return 0;
  madvise(p, bytes, MADV_NOHUGEPAGE);  // as the disk store maps its media
  std::vector<uint8_t> page(4096, 0x5A);
  auto* base = static_cast<uint8_t*>(p);
  const double start = bench_clock::CpuSeconds();
  for (uint64_t at = 0; at < bytes; at += page.size()) std::memcpy(base + at, page.data(), page.size());
  benchmark::DoNotOptimize(base);
  const double us = (bench_clock::CpuSeconds() - start) * 1e6 / double(bytes / page.size());
  munmap(p, bytes);
  return us;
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
  double first_touch = 0;
  for (auto _ : state) {
    read = prefilled.Run(false, false, 4096, 8192, kDepth);
    { Bare before(1, kDiskBytes); }  // leaves its media behind
    Bare fresh(1, kDiskBytes, /*prefill=*/false);
    reused = fresh.Run(true, false, 4096, 8192, kDepth);  // 32 MiB of the 64 MiB disk
    Bare larger(1, 2 * kDiskBytes, /*prefill=*/false);  // larger than any media left behind
    untouched = larger.Run(true, false, 4096, 8192, kDepth);
    first_touch = FirstTouchMicroseconds(32ull << 20);
  }
  state.counters["bare_read_cpu_us_per_req"] = read.cpu_us_per_request;
  state.counters["fresh_write_cpu_us_per_req"] = reused.cpu_us_per_request;
  state.counters["fresh_write_to_read"] = reused.cpu_us_per_request / read.cpu_us_per_request;
  state.counters["new_memory_write_cpu_us_per_req"] = untouched.cpu_us_per_request;
  state.counters["new_memory_write_to_read"] = untouched.cpu_us_per_request / read.cpu_us_per_request;
  // The machine's own price for a page new to the process, which no media layout avoids (on later
  // repetitions the larger disk's media is reused too).
  state.counters["page_first_touch_us"] = first_touch;
  state.counters["page_first_touch_to_read"] = first_touch / read.cpu_us_per_request;
}

// Requests of one sector, so that the run is as long in requests as it can be made short in time.
void BM_TwoMillionRequests(benchmark::State& state) {
  Stack stack(3, kDiskBytes);
  if (!stack.ok) {
    state.SkipWithError("the stack did not come up");
    return;
  }
  constexpr uint64_t kCount = 2'000'000;
  Rate s;
  for (auto _ : state) s = stack.Run(false, true, 512, kCount, kDepth);
  state.counters["requests"] = double(kCount);
  state.counters["completed"] = double(s.requests);
  state.counters["cpu_us_per_req"] = s.cpu_us_per_request;
  state.counters["virtual_iops"] = s.virtual_iops;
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
BENCHMARK(BM_TwoMillionRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
