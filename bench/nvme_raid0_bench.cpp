// 4 KiB random reads and writes of host requests to a RAID0 of four NVMe namespaces (norvix700 on
// an emulated server: port, build-I/O fast path on four processors, the NVMe path, the NVMe
// driver, four emulated controllers), against the same requests sent by a bare host straight to
// four emulated namespaces over four queue pairs, in the same run. Reports IOPS,
// CPU time per request and the ratios array / bare. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "fixtures/member_image.h"
#include "host/host.h"
#include "hw/common.h"
#include "miniport/miniport.h"
#include "nvme_client.h"
#include "server/server.h"
#include "stack_rig.h"
#include "storport/port.h"

namespace {

constexpr unsigned kProcessors = 4, kMembers = 4, kDepth = 32;  // requests in flight per processor
constexpr uint64_t kDataSectors = (32ull << 20) / 512;         // data of each member
constexpr uint64_t kRequests = 32 * 1024;
constexpr uint32_t kBlock = 4096, kBlockSectors = kBlock / 512;
// A member's region starts behind the 512 MiB metadata reserve, its data 10 MiB in.
constexpr uint64_t kRegionStart = (512ull << 20) / 512, kGap = (10ull << 20) / 512;
constexpr uint64_t kDataStart = kRegionStart + kGap;
constexpr uint64_t kHostId = 0x4E5658414843ull;  // the emulated AHCI controller's id

using bench_clock::CpuSeconds;

struct Rate {
  double iops = 0;  // per second of CPU time (the loop runs on one thread)
  double cpuPerRequestUs = 0;
};

void Prefill(dev::DiskStore& store, uint64_t from, uint64_t sectors) {
  std::vector<uint8_t> chunk(2048 * 512, 0x11);
  for (uint64_t lba = from; lba < from + sectors; lba += 2048) store.Poke(lba, 2048, chunk.data());
}

// The array's side: one HBA of one SATA disk for the core, and four NVMe controllers of one
// namespace each that hold a RAID0 (64 KiB units), presented as target 2.
struct Stack {
  std::unique_ptr<server::Server> server;
  std::unique_ptr<host::Host> host;
  storport::Adapter* adapter = nullptr;
  bool ok = false;

  Stack() {
    norvix700::RegisterDriverPackage();
    const uint64_t memberMiB = 640;  // the reserve and one whole 128 MiB piece that holds the region
    std::string text = "server processors=4\n"
                       "ahci name=hba0 vendor=0x8086 device=0x7A66 subvendor=0x1E7A subsystem=0x0B1A driver=norvix700\n"
                       "  sata controller=hba0 port=0 size=64M serial=BENCHS0 preset=no-write-cache\n";
    for (unsigned i = 0; i < kMembers; i++) {
      const std::string name = "nvme" + std::to_string(i);
      text += "nvme name=" + name + " driver=norvix700 msix=4 latency_us=0 vwc=0\n  namespace controller=" + name +
              " nsid=1 size=" + std::to_string(memberMiB) + "M sector=512 serial=BENCHN" + std::to_string(i) + "\n";
    }
    server::Description d;
    std::string error;
    if (!server::ParseDescription(text, &d, &error)) return;
    server = server::Server::InMemory(d, &error);
    if (!server) return;
    // Drive 1 is the SATA disk; the namespaces follow as drives 2 .. 5.
    namespace rec = fixtures::records;
    rec::Array a = rec::ArrayRecord(7158, kMembers, 1, 0xB001, 1, kMembers * kDataSectors, 512);
    std::vector<std::pair<uint64_t, uint16_t>> ids;
    for (uint16_t m = 0; m < kMembers; m++) {
      const uint16_t drive = static_cast<uint16_t>(m + 2);
      ids.push_back({0xBE00u + drive, drive});
      a.elements.push_back(rec::ElementRecord(0xBE00u + drive, drive, kRegionStart, kGap, kDataSectors));
    }
    const std::vector<uint8_t> packet = rec::ConfigPacket(kHostId, 1, ids, {a}, 512);
    for (unsigned m = 0; m < kMembers; m++) {
      dev::DiskStore& store = *server->Disk("nvme" + std::to_string(m), 1);
      Prefill(store, kDataStart, kDataSectors);
      rec::WriteMemberImage(store, 0x1234u + ids[m].second, {ids[m].first, 1, kHostId, packet});
    }
    if (!server->Start(&error)) return;
    adapter = storport::Port::Of(*server).Find("hba0");
    if (!adapter || !server->loop().RunUntil([this] { return adapter->bus_changes() > 0; })) return;
    host = std::make_unique<host::Host>(*server);
    // The array's requests take the NVMe fast path only when its members are NVMe drives.
    ok = host->WaitForEnumeration() && host->FindLun("hba0", {0, 2, 0}) && TV_HW_CMN_IsNVMeLogicalDevice(1);
  }
  ~Stack() {
    host.reset();
    if (server && server->running()) server->Stop();
  }

  // kProcessors * kDepth requests in flight, each replaced as it completes; the port hands them
  // to BuildIo on the processors in turn.
  Rate Run(bool write) {
    const stack_bench::Rate r = stack_bench::RunHostRequests(server->loop(), adapter, kMembers * kDataSectors, write,
                                                             true, kBlock, kRequests, kProcessors * kDepth);
    return {1e6 / r.cpu_us_per_request, r.cpu_us_per_request};
  }
};

// The bare host: one emulated controller with four namespaces of the members' size, four queue
// pairs, the same requests spread over the namespaces as the array's units spread them.
struct Bare {
  std::vector<std::unique_ptr<dev::DiskStore>> stores;
  std::unique_ptr<nvme_client::Client> host;
  std::unique_ptr<dev::DmaBuffer> buffers;
  bool ok = false;

  Bare() {
    dev::NvmeConfig config;
    config.latency_us = 0;
    config.ready_us = 0;
    config.vwc = false;
    for (unsigned m = 0; m < kMembers; m++) {
      stores.push_back(std::make_unique<dev::DiskStore>(kDataSectors, 512));
      Prefill(*stores.back(), 0, kDataSectors);
      dev::NvmeNamespaceConfig ns;
      ns.store = stores.back().get();
      config.namespaces.push_back(ns);
    }
    host = std::make_unique<nvme_client::Client>(config, kProcessors);
    ok = host->Enable() && host->AddQueuePairs(kProcessors, 256);
    buffers = std::make_unique<dev::DmaBuffer>(size_t{kProcessors} * kDepth * kBlock);
  }

  Rate Run(bool write) {
    std::mt19937_64 rng(11);
    const uint64_t blocks = kMembers * kDataSectors / kBlockSectors;
    const uint64_t unit = 128;  // sectors of a RAID0 unit
    uint64_t count = 0;
    kern::EventLoop& loop = host->loop();
    const double cpu0 = CpuSeconds();
    while (count < kRequests) {
      for (uint16_t q = 1; q <= kProcessors; ++q)
        for (unsigned i = 0; i < kDepth; ++i) {
          const uint64_t lba = rng() % blocks * kBlockSectors;
          const uint32_t nsid = uint32_t(lba / unit % kMembers) + 1;
          const uint64_t member = lba / (unit * kMembers) * unit + lba % unit;
          const uint64_t at = buffers->physical() + kBlock * ((q - 1) * kDepth + i);
          host->Submit(q, write ? host->WriteCmd(nsid, member, kBlockSectors, at)
                                : host->ReadCmd(nsid, member, kBlockSectors, at));
        }
      loop.RunUntilIdle();
      for (uint16_t q = 1; q <= kProcessors; ++q) {
        host->Reap(q);
        host->queue(q).seen.clear();
      }
      count += kProcessors * kDepth;
    }
    const double cpu = CpuSeconds() - cpu0;
    return {double(count) / cpu, cpu / double(count) * 1e6};
  }
};

void Compare(benchmark::State& state, bool write) {
  Stack stack;
  Bare bare;
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the array or the bare host did not come up");
    return;
  }
  Rate s, b;
  for (auto _ : state) {
    s = stack.Run(write);
    b = bare.Run(write);
  }
  state.counters["iops"] = s.iops;
  state.counters["bare_iops"] = b.iops;
  state.counters["cpu_us_per_req"] = s.cpuPerRequestUs;
  state.counters["bare_cpu_us_per_req"] = b.cpuPerRequestUs;
  state.counters["iops_ratio"] = s.iops / b.iops;
  state.counters["cpu_ratio"] = s.cpuPerRequestUs / b.cpuPerRequestUs;
}

void BM_NVMeRaid0Of4_4KRandomRead(benchmark::State& s) { Compare(s, false); }
void BM_NVMeRaid0Of4_4KRandomWrite(benchmark::State& s) { Compare(s, true); }
BENCHMARK(BM_NVMeRaid0Of4_4KRandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NVMeRaid0Of4_4KRandomWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
