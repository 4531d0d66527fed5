// 4 KiB random reads and writes through the NVMe model with 1 and 4 queue pairs, against the
// bare disk store in the same run. Reports IOPS and the ratio model / bare store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>

#include "nvme_client.h"

namespace {
constexpr uint64_t kSectors = 16384;  // 64 MiB of 4 KiB blocks
constexpr unsigned kDepth = 32;       // commands in flight per queue

using Clock = std::chrono::steady_clock;

// Every block written once, so that neither side pays for first-touch allocation.
void Prefill(dev::DiskStore& store) {
  std::vector<uint8_t> chunk(256 * 4096, 0x11);
  for (uint64_t lba = 0; lba < kSectors; lba += 256) store.Poke(lba, 256, chunk.data());
}

// Operations per second of the disk store alone, for the same pattern.
double BareIops(bool write) {
  dev::DiskStore store(kSectors, 4096);
  Prefill(store);
  std::vector<uint8_t> block(4096, 0x5A);
  std::mt19937_64 rng(7);
  const int kOps = 50000;
  auto start = Clock::now();
  for (int i = 0; i < kOps; ++i) {
    uint64_t lba = rng() % kSectors;
    if (write)
      store.Write(lba, 1, block.data());
    else
      store.Read(lba, 1, block.data());
  }
  return kOps / std::chrono::duration<double>(Clock::now() - start).count();
}

void RandomIo(benchmark::State& state, bool write) {
  const unsigned pairs = unsigned(state.range(0));
  dev::DiskStore store(kSectors, 4096);
  Prefill(store);
  dev::NvmeConfig config;
  config.latency_us = 0;
  config.ready_us = 0;
  config.vwc = false;
  dev::NvmeNamespaceConfig ns;
  ns.store = &store;
  config.namespaces.push_back(ns);
  nvme_client::Client host(config, 4);
  if (!host.Enable() || !host.AddQueuePairs(pairs, 256)) {
    state.SkipWithError("controller did not start");
    return;
  }
  dev::DmaBuffer buffers(size_t(pairs) * kDepth * 4096);
  std::mt19937_64 rng(7);
  const double bare = BareIops(write);
  uint64_t ops = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    for (uint16_t q = 1; q <= pairs; ++q)
      for (unsigned i = 0; i < kDepth; ++i) {
        uint64_t at = buffers.physical() + 4096ull * ((q - 1) * kDepth + i), lba = rng() % kSectors;
        host.Submit(q, write ? host.WriteCmd(1, lba, 1, at) : host.ReadCmd(1, lba, 1, at));
      }
    host.loop().RunUntilIdle();
    for (uint16_t q = 1; q <= pairs; ++q) {
      host.Reap(q);
      host.queue(q).seen.clear();
    }
    ops += uint64_t(pairs) * kDepth;
  }
  double model = ops / std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(int64_t(ops));
  state.counters["iops"] = model;
  state.counters["bare_iops"] = bare;
  state.counters["ratio"] = model / bare;
}

void BM_NvmeRandomRead(benchmark::State& state) { RandomIo(state, false); }
void BM_NvmeRandomWrite(benchmark::State& state) { RandomIo(state, true); }
BENCHMARK(BM_NvmeRandomRead)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NvmeRandomWrite)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
