// 4 KiB random reads through the bus routine TV_HW_CMN_DeviceIO to one NVMe namespace from four
// processors (norvix700 on an emulated server: NVMe driver, port, emulated controller), against the
// same reads sent to the emulated controller directly by a bare host, four queue pairs, in the same
// run. NVMe-path IOCs go to the submission queue at once; serialised ones by way of the start DPC.
// Reports IOPS and CPU time per command, and the ratios driver / bare. It measures; it asserts
// nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "hw/common.h"
#include "miniport/miniport.h"
#include "nvme_client.h"
#include "server/server.h"
#include "storport/port.h"
#include "tv/ioc.h"

namespace {

// Compare builds both sides outside the timed loop, checks their ok flags, then runs the driver
// stack and the bare host one after the other and publishes the last pair of rates as counters.
// Both Run methods send batches of 4 * 32 = 128 commands and wait for a whole batch before the
// next, so command slots and data buffers are reused without overlap. Each seeds its generator
// with 7, so a repeated run draws the same numbers.
constexpr unsigned kProcessors = 4, kDepth = 32;
constexpr uint64_t kSectors = (64ull << 20) / 512;
// A multiple of the 128-command batch, so a run ends on exactly 65536 / 128 = 512 batches.
constexpr uint64_t kCommands = 64 * 1024;

using bench_clock::CpuSeconds;
using bench_clock::WallSeconds;

struct Rate {
  double iops = 0, cpuPerCommandUs = 0;
};

// Writes 1 MiB per step, 64 steps in all; kSectors must stay a multiple of 2048 or the last step
// would pass the end of the store.
void Prefill(dev::DiskStore& store) {
  std::vector<uint8_t> chunk(2048 * 512, 0x11);
  for (uint64_t lba = 0; lba < kSectors; lba += 2048) store.Poke(lba, 2048, chunk.data());
}

// The driver's side: one HBA for the core and one NVMe controller with MSI-X on every processor.
struct Stack {
  std::unique_ptr<server::Server> server;
  // One-based drive handle; 0 means that no NVMe drive was found.
  uint32_t drive = 0;
  uint8_t* buffers = nullptr;
  std::vector<TV_IOC*> iocs;
  // Owns the raw storage; iocs holds only aligned pointers into it, so nothing is freed through
  // them.
  std::vector<std::unique_ptr<uint8_t[]>> memory;
  uint64_t done = 0;
  // Stays false on every early return of the constructor, which is how Compare learns of a failed
  // start.
  bool ok = false;

  Stack() {
    norvix700::RegisterDriverPackage();
    const std::string text =
        "server processors=4\n"
        "ahci name=hba0 vendor=0x8086 device=0x7A66 subvendor=0x1E7A subsystem=0x0B1A driver=norvix700\n"
        "  sata controller=hba0 port=0 size=64M serial=BENCHS0 preset=no-write-cache\n"
        "nvme name=nvme0 driver=norvix700 msix=4 latency_us=0 vwc=0\n"
        "  namespace controller=nvme0 nsid=1 size=64M sector=512 serial=BENCHN0\n";
    server::Description d;
    std::string error;
    if (!server::ParseDescription(text, &d, &error)) return;
    server = server::Server::InMemory(d, &error);
    if (!server || !server->Start(&error)) return;
    storport::Adapter* hba = storport::Port::Of(*server).Find("hba0");
    // The drive table is read further down, so the adapter must first have reported a bus change.
    if (!hba || !server->loop().RunUntil([hba] { return hba->bus_changes() > 0; })) return;
    Prefill(*server->Disk("nvme0", 1));
    for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++) {
      const TV_HW_PhysicalDrive& e = TV_HW_CMN_PhysicalDriveTable[i];
      // The handle is the table index plus one: a match at index 1 gives drive 2. With several
      // matches the last one wins.
      if (TV_AllControllerInfo[e.ControllerIndex] && TV_AllControllerInfo[e.ControllerIndex]->Kind == TV_HW_KIND_NVME)
        drive = i + 1;
    }
    const uint32_t bytes = kProcessors * kDepth * 4096;
    server->Enter([&] {
      server->loop().RunOn(0, PASSIVE_LEVEL, [&] {
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        // All bits set, so the allocation has no upper address limit.
        high.QuadPart = -1;
        void* p = nullptr;
        StorPortAllocateContiguousMemorySpecifyCacheNode(TV_GlobalDeviceExtension, bytes, low, high, boundary,
                                                         MmCached, 0, &p);
        buffers = static_cast<uint8_t*>(p);
      });
    });
    for (unsigned i = 0; i < kProcessors * kDepth; i++) {
      // The 16 spare bytes let std::align move up to the next 16-byte boundary and still fit a
      // whole TV_IOC: an address ending in 8 moves by 8.
      memory.push_back(std::make_unique<uint8_t[]>(sizeof(TV_IOC) + 16));
      void* p = memory.back().get();
      size_t space = sizeof(TV_IOC) + 16;
      iocs.push_back(new (std::align(16, sizeof(TV_IOC), p, space)) TV_IOC{});
    }
    ok = drive != 0 && buffers;
  }
  ~Stack() {
    // The constructor may have returned with no server or with one that never started, hence both
    // tests.
    if (server && server->running()) server->Stop();
  }

  // Rebuilds the whole IOC, so it must not be called on one still in flight. SectorCount and the
  // single scatter entry have to agree: 8 * 512 = 4096 bytes.
  void Prepare(TV_IOC* ioc, uint8_t* data, uint64_t lba, bool nvmePath) {
    *ioc = TV_IOC{};
    ioc->Signature = TV_IOC_SIGNATURE;
    ioc->PathFlags = nvmePath ? TV_PATH_NVME_POOL : 0;
    ioc->Handle = static_cast<uint16_t>(drive);
    ioc->Flags = TV_IOC_READ;
    ioc->Lba = lba;
    ioc->SectorCount = 8;
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->pSgSegment = &ioc->SgList;
    ioc->SgList.EntryCount = 1;
    ioc->SgList.Entries[0].Address = reinterpret_cast<uintptr_t>(data);
    ioc->SgList.Entries[0].Length = 4096;
    ioc->pCallArgs = this;
    // The lambda captures nothing, so it reaches the counter through pCallArgs.
    ioc->Callback = [](TV_IOC* finished) { static_cast<Stack*>(finished->pCallArgs)->done++; };
  }

  Rate Run(bool nvmePath) {
    std::mt19937_64 rng(7);
    uint64_t count = 0;
    const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
    server->Enter([&] {
      while (count < kCommands) {
        // Cleared before the first submission, because a completion counted earlier would be lost
        // and the wait for exactly 128 would never end.
        done = 0;
        for (unsigned cpu = 0; cpu < kProcessors; cpu++) {
          server->loop().RunOn(cpu, DISPATCH_LEVEL, [&] {
            for (unsigned i = 0; i < kDepth; i++) {
              const unsigned slot = cpu * kDepth + i;
              // For cpu 2 and i 5 the slot is 69 and the buffer offset 282624. The LBA is a
              // multiple of 8, at most 16383 * 8 = 131064, so the read ends on the last sector.
              Prepare(iocs[slot], buffers + 4096ull * slot, rng() % (kSectors / 8) * 8, nvmePath);
              TV_HW_CMN_DeviceIO(iocs[slot]);
            }
          });
        }
        server->loop().RunUntil([&] { return done == kProcessors * kDepth; });
        count += kProcessors * kDepth;
      }
    });
    const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    // CPU seconds become microseconds per command: 2 s over 65536 commands is about 30.5.
    return {count / wall, cpu / count * 1e6};
  }
};

// The bare host: four queue pairs on the emulated controller, the same reads.
struct Bare {
  // Declared before host, whose configuration points to it, so it is destroyed after the host.
  dev::DiskStore store{kSectors, 512};
  std::unique_ptr<nvme_client::Client> host;
  std::unique_ptr<dev::DmaBuffer> buffers;
  bool ok = false;

  Bare() {
    Prefill(store);
    dev::NvmeConfig config;
    config.latency_us = 0;
    config.ready_us = 0;
    config.vwc = false;
    dev::NvmeNamespaceConfig ns;
    ns.store = &store;
    config.namespaces.push_back(ns);
    host = std::make_unique<nvme_client::Client>(config, kProcessors);
    // Queue pairs are added only once the controller is enabled; 256 entries leave ample room for
    // 32 commands per queue.
    ok = host->Enable() && host->AddQueuePairs(kProcessors, 256);
    buffers = std::make_unique<dev::DmaBuffer>(size_t{kProcessors} * kDepth * 4096);
  }

  Rate Run() {
    std::mt19937_64 rng(7);
    uint64_t count = 0;
    const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
    while (count < kCommands) {
      for (uint16_t q = 1; q <= kProcessors; ++q)
        for (unsigned i = 0; i < kDepth; ++i) {
          // I/O queues count from 1, as queue 0 is the admin queue, so q - 1 picks the buffer
          // block.
          const uint64_t at = buffers->physical() + 4096ull * ((q - 1) * kDepth + i);
          host->Submit(q, host->ReadCmd(1, rng() % (kSectors / 8) * 8, 8, at));
        }
      host->loop().RunUntilIdle();
      for (uint16_t q = 1; q <= kProcessors; ++q) {
        host->Reap(q);
        // Emptied after each batch so that entries do not pile up over the run.
        host->queue(q).seen.clear();
      }
      count += kProcessors * kDepth;
    }
    const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    return {count / wall, cpu / count * 1e6};
  }
};

void Compare(benchmark::State& state, bool nvmePath) {
  Stack stack;
  Bare bare;
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the driver or the bare host did not come up");
    return;
  }
  Rate s, b;
  for (auto _ : state) {
    s = stack.Run(nvmePath);
    b = bare.Run();
  }
  state.counters["iops"] = s.iops;
  state.counters["bare_iops"] = b.iops;
  state.counters["cpu_us_per_cmd"] = s.cpuPerCommandUs;
  state.counters["bare_cpu_us_per_cmd"] = b.cpuPerCommandUs;
  // Below 1 the driver is slower than the bare host; for the CPU ratio, above 1 means it costs
  // more per command.
  state.counters["iops_ratio"] = s.iops / b.iops;
  state.counters["cpu_ratio"] = s.cpuPerCommandUs / b.cpuPerCommandUs;
}

void BM_NVMePath4KRandomRead(benchmark::State& s) { Compare(s, true); }
void BM_Serialised4KRandomRead(benchmark::State& s) { Compare(s, false); }
// One iteration already holds a full run of both sides, so the library must not repeat it; its
// reported time covers both, and the counters separate them.
BENCHMARK(BM_NVMePath4KRandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialised4KRandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
