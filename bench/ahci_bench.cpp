// 4 KiB queued reads and writes at depth 32 through the AHCI model and its test host, against
// the bare disk store in the same run. Reports IOPS and the ratio model / bare store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "ahci_client.h"

namespace {
// Times one access pattern on two paths. BareIops calls the store directly; QueuedIo brings up the
// port, takes the bare rate, then in each iteration builds 32 commands, issues them together and
// drains the event loop. Both seed their generator with 7, so they draw the same LBA sequence.
constexpr uint64_t kSectors = 1 << 17;  // 64 MiB of 512-byte sectors
constexpr unsigned kDepth = 32, kSectorsPerIo = 8;

using Clock = std::chrono::steady_clock;

double BareIops(bool write) {
  dev::DiskStore store(kSectors, 512);
  std::vector<uint8_t> block(4096, 0x5A);
  std::mt19937_64 rng(7);
  const int kOps = 50000;
  auto start = Clock::now();
  for (int i = 0; i < kOps; ++i) {
    // Picks one of 16384 aligned blocks: a draw of 16385 gives LBA 8, and the highest LBA, 131064,
    // still leaves room for 8 sectors.
    uint64_t lba = rng() % (kSectors / kSectorsPerIo) * kSectorsPerIo;
    if (write)
      store.Write(lba, kSectorsPerIo, block.data());
    else
      store.Read(lba, kSectorsPerIo, block.data());
  }
  return kOps / std::chrono::duration<double>(Clock::now() - start).count();
}

void QueuedIo(benchmark::State& state, bool write) {
  kern::EventLoop loop(4, 1);
  kern::LoopScope scope(&loop);
  dev::DiskStore store(kSectors, 512);
  dev::AhciHbaConfig config;
  config.command_latency = 1;
  dev::AhciHba hba("hba0", {0x8086, 0x1BA6, 0x1E6B, 0x0A2D, 0, 0, 0, 0}, config);
  dev::SataDiskConfig disk;
  disk.write_cache = false;
  hba.InsertDisk(0, &store, disk);
  ahcitest::Client host(loop, hba);
  host.Enable();
  if (!host.WaitReady(0) || !host.StartPort(0)) {
    state.SkipWithError("port did not start");
    return;
  }
  dev::DmaBuffer buffers(kDepth * 4096);
  std::mt19937_64 rng(7);
  // Runs before the clock starts, so its time stays out of the model's rate.
  const double bare = BareIops(write);
  const uint8_t command = write ? ahcitest::ATA_WRITE_FPDMA : ahcitest::ATA_READ_FPDMA;
  uint64_t ops = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    for (unsigned tag = 0; tag < kDepth; ++tag) {
      uint64_t lba = rng() % (kSectors / kSectorsPerIo) * kSectorsPerIo;
      // Each tag owns a 4 KiB slice of the buffer; tag 3 starts at byte 12288.
      host.Build(0, tag, ahcitest::ReadWrite(command, lba, kSectorsPerIo, tag),
                 {{buffers.physical() + 4096ull * tag, 4096}}, write);
    }
    // The mask has 32 bits set, one per slot built above, so it must match kDepth.
    host.Issue(0, ~0u, true);
    // Drained before the next iteration reuses the same slots and buffers.
    loop.RunUntilIdle();
    ops += kDepth;
  }
  double model = ops / std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(int64_t(ops));
  state.counters["iops"] = model;
  state.counters["bare_iops"] = bare;
  state.counters["ratio"] = model / bare;
}

void BM_AhciQueuedRead(benchmark::State& state) { QueuedIo(state, false); }
void BM_AhciQueuedWrite(benchmark::State& state) { QueuedIo(state, true); }
BENCHMARK(BM_AhciQueuedRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AhciQueuedWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
