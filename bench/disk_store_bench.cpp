// Disk store throughput, memory-backed, 4 KiB at a time: reads of written and of never-written
// sectors, writes over written sectors and to fresh ones, and writes through the volatile cache.
// The fresh-write case runs a fixed count so the memory it commits stays bounded.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "devices/disk_store.h"

namespace {

constexpr uint64_t kWritten = (256ull << 20) / 512;  // sectors written before the timed part
constexpr uint64_t kDisk = (64ull << 30) / 512;       // a large sparse disk

std::unique_ptr<dev::DiskStore> Prefilled() {
  auto disk = std::make_unique<dev::DiskStore>(kDisk, 512);
  std::vector<uint8_t> fill(1 << 20, 0x33);
  for (uint64_t lba = 0; lba < kWritten; lba += fill.size() / 512) disk->Write(lba, fill.size() / 512, fill.data());
  return disk;
}

void BM_Read4KWritten(benchmark::State& state) {
  auto disk = Prefilled();
  std::vector<uint8_t> buf(4096);
  std::mt19937_64 rng(1);
  for (auto _ : state) disk->Read(rng() % (kWritten / 8) * 8, 8, buf.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_Read4KNeverWritten(benchmark::State& state) {
  dev::DiskStore disk(kDisk, 512);
  std::vector<uint8_t> buf(4096);
  std::mt19937_64 rng(2);
  for (auto _ : state) disk.Read(rng() % (kDisk / 8) * 8, 8, buf.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_Write4KOverWritten(benchmark::State& state) {
  auto disk = Prefilled();
  std::vector<uint8_t> buf(4096, 0x5A);
  std::mt19937_64 rng(3);
  for (auto _ : state) disk->Write(rng() % (kWritten / 8) * 8, 8, buf.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

// Every write lands on sectors never written before.
void BM_Write4KFresh(benchmark::State& state) {
  dev::DiskStore disk(kDisk, 512);
  std::vector<uint8_t> buf(4096, 0x5A);
  uint64_t lba = 0;
  for (auto _ : state) {
    disk.Write(lba, 8, buf.data());
    lba += 8;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_Write4KCached(benchmark::State& state) {
  auto disk = Prefilled();
  disk->SetWriteCache(true);
  std::vector<uint8_t> buf(4096, 0x5A);
  std::mt19937_64 rng(4);
  uint64_t n = 0;
  for (auto _ : state) {
    disk->Write(rng() % (kWritten / 8) * 8, 8, buf.data());
    if (++n % 4096 == 0) disk->Flush();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

BENCHMARK(BM_Read4KWritten);
BENCHMARK(BM_Read4KNeverWritten);
BENCHMARK(BM_Write4KOverWritten);
BENCHMARK(BM_Write4KFresh)->Iterations(65536);
BENCHMARK(BM_Write4KCached);

}  // namespace

BENCHMARK_MAIN();
