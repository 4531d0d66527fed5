// Disk store throughput: 4 KiB writes and reads, memory-backed, write cache off and on.
#include <benchmark/benchmark.h>

#include <vector>

#include "devices/disk_store.h"

namespace {

void BM_DiskStore4K(benchmark::State& state) {
  dev::DiskStore disk(1 << 20, 512);
  disk.SetWriteCache(state.range(1) != 0);
  std::vector<uint8_t> buf(4096, 0x5A);
  uint64_t lba = 0;
  for (auto _ : state) {
    if (state.range(0))
      disk.Write(lba, 8, buf.data());
    else
      disk.Read(lba, 8, buf.data());
    lba = (lba + 8 * 97) % ((1 << 20) - 8);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
  state.SetLabel(std::string(state.range(0) ? "write" : "read") + (state.range(1) ? ", cache on" : ", cache off"));
}
BENCHMARK(BM_DiskStore4K)->Args({0, 0})->Args({1, 0})->Args({1, 1});

}  // namespace

BENCHMARK_MAIN();
