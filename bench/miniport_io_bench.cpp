// Host reads and writes through the whole norvix700 stack (port, adapter layer, RAID core,
// controller layer, AHCI driver, emulated HBA) to a RAID0 of three SATA disks, against the same
// transfers sent straight to an emulated AHCI disk by a bare host in the same run: 4 KiB random
// and 1 MiB sequential, at queue depth 32. Reports IOPS, MB/s and CPU time per request, and the
// ratios stack / bare. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "ahci_client.h"
#include "bench_clock.h"
#include "host/host.h"
#include "miniport/miniport.h"
#include "server/server.h"
#include "storport/port.h"
#include "tv/array_drivers.h"
#include "tv/logical_device.h"
#include "tv/sequences.h"

namespace {

constexpr unsigned kDepth = 32;
constexpr uint64_t kDiskSectors = (256ull << 20) / 512;
constexpr uint64_t kDataStart = 2048;

using bench_clock::CpuSeconds;
using bench_clock::WallSeconds;

struct Rate {
  double iops = 0, mbps = 0, cpuPerRequestUs = 0;
};

// A RAID0 of three disks (64 KiB units) installed in place of reading the configuration.
void InstallRaid0(void) {
  TV_CoreLogicalDevice* a = TV_AllocLogicalDevice(3, 1, 1, 0);
  if (!a) return;
  const uint64_t data = kDiskSectors - kDataStart;
  a->Level = TV_LEVEL_MIRRORED;
  a->State = TV_LD_NORMAL;
  a->Key.DeviceId = 0xB001;
  a->Key.DeviceHandle = 1;
  a->StripeSize = 128;
  a->Capacity = 3 * data;
  a->ConfigMarks |= TV_CONFIG_MARK_SEEN;
  for (uint32_t s = 0; s < 3; s++) {
    TV_CoreLogicalElement& e = a->SpanTable[s][0];
    e.Key.DeviceId = TV_HW_CMN_PhysicalDriveTable[s].Device->DriveId;
    e.Key.DeviceHandle = static_cast<uint16_t>(s + 1);
    e.Key.SubId = 1;
    e.DataStart = kDataStart;
    e.DataSize = data;
    e.RegionSize = kDataStart + data;
  }
  TV_LdSetRedundancyClass(a);
  TV_InstallLogicalDeviceDrivers(a);
  TV_CoreLogicalDeviceTable[1] = a;
  TV_LdSelectIoDispatch(1);
}

// The whole stack: an emulated server booting norvix700 on one HBA of three disks.
struct Stack {
  std::unique_ptr<server::Server> server;
  std::unique_ptr<host::Host> host;
  storport::Adapter* adapter = nullptr;
  bool ok = false;

  Stack() {
    norvix700::RegisterDriverPackage();
    std::string text =
        "ahci name=hba0 vendor=0x8086 device=0x7A66 subvendor=0x1E7A subsystem=0x0B1A driver=norvix700 latency=1\n";
    for (int i = 0; i < 3; i++)
      text += "  sata controller=hba0 port=" + std::to_string(i) + " size=256M serial=BENCH" + std::to_string(i) +
              " preset=no-write-cache\n";
    server::Description d;
    std::string error;
    if (!server::ParseDescription(text, &d, &error)) return;
    server = server::Server::InMemory(d, &error);
    if (!server) return;
    TV_ConfigInitArrays = InstallRaid0;
    if (!server->Start(&error)) return;
    adapter = storport::Port::Of(*server).Find("hba0");
    if (!adapter || !server->loop().RunUntil([this] { return adapter->bus_changes() > 0; })) return;
    host = std::make_unique<host::Host>(*server);
    ok = host->WaitForEnumeration() && host->FindLun("hba0", {0, 2, 0});
  }
  ~Stack() {
    host.reset();
    if (server && server->running()) server->Stop();
    TV_ConfigInitArrays = nullptr;
  }

  // Rounds of kDepth requests of `bytes` each until `total` bytes moved.
  Rate Run(bool write, bool random, uint32_t bytes, uint64_t total) {
    const uint32_t chunk = std::min<uint32_t>(bytes, adapter->max_transfer());
    const uint32_t perRequest = (bytes + chunk - 1) / chunk;
    std::vector<uint8_t> buffer(size_t{kDepth} * bytes, 0x3C);
    std::vector<storport::Request> requests(size_t{kDepth} * perRequest);
    std::mt19937_64 rng(11);
    const uint64_t span = 3 * (kDiskSectors - kDataStart) - bytes / 512;
    uint64_t moved = 0, count = 0, sequential = 0;
    const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
    while (moved < total) {
      unsigned done = 0;
      for (unsigned q = 0; q < kDepth; q++) {
        uint64_t lba = random ? rng() % span / 8 * 8 : sequential;
        sequential = (sequential + bytes / 512) % span;
        for (uint32_t p = 0; p < perRequest; p++) {
          storport::Request& r = requests[q * perRequest + p];
          r = storport::Request{};
          r.address = {0, 2, 0};
          const uint64_t at = lba + uint64_t{p} * chunk / 512;
          r.cdb.assign(10, 0);
          r.cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
          for (int i = 0; i < 4; i++) r.cdb[2 + i] = uint8_t(at >> (24 - 8 * i));
          r.cdb[7] = uint8_t((chunk / 512) >> 8);
          r.cdb[8] = uint8_t(chunk / 512);
          r.data = buffer.data() + size_t{q} * bytes + size_t{p} * chunk;
          r.data_length = chunk;
          r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
          r.done = [this, &done](storport::Request& finished) {
            if (SRB_STATUS(finished.srb_status) != SRB_STATUS_BUSY) {
              done++;
              return;
            }
            finished.name.clear();
            server->loop().Schedule(100, [this, &finished] { adapter->Submit(&finished); });
          };
          adapter->Submit(&r);
        }
      }
      server->loop().RunUntil([&] { return done == requests.size(); });
      moved += uint64_t{kDepth} * bytes;
      count += kDepth;
    }
    const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    return {count / wall, moved / wall / 1e6, cpu / count * 1e6};
  }
};

// The bare host: the same transfers straight to one emulated disk through the AHCI registers.
struct Bare {
  kern::EventLoop loop{4, 1};
  dev::DiskStore store{kDiskSectors, 512};
  std::unique_ptr<dev::AhciHba> hba;
  std::unique_ptr<ahcitest::Client> client;
  bool ok = false;

  Bare() {
    kern::LoopScope scope(&loop);
    dev::AhciHbaConfig config;
    config.command_latency = 1;
    hba = std::make_unique<dev::AhciHba>("bare0", dev::PciIds{0x8086, 0x7A66, 0x1E7A, 0x0B1A, 0, 0, 0, 0}, config);
    dev::SataDiskConfig disk;
    disk.write_cache = false;
    hba->InsertDisk(0, &store, disk);
    client = std::make_unique<ahcitest::Client>(loop, *hba);
    client->Enable();
    ok = client->WaitReady(0) && client->StartPort(0);
  }

  Rate Run(bool write, bool random, uint32_t bytes, uint64_t total) {
    kern::LoopScope scope(&loop);
    const uint32_t sectors = bytes / 512;
    const uint32_t prds = (bytes + 65535) / 65536;
    dev::DmaBuffer buffers(size_t{kDepth} * bytes);
    std::mt19937_64 rng(11);
    const uint64_t span = kDiskSectors - sectors;
    uint64_t moved = 0, count = 0, sequential = 0;
    const uint8_t command = write ? ahcitest::ATA_WRITE_FPDMA : ahcitest::ATA_READ_FPDMA;
    const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
    while (moved < total) {
      for (unsigned tag = 0; tag < kDepth; tag++) {
        uint64_t lba = random ? rng() % span / 8 * 8 : sequential;
        sequential = (sequential + sectors) % span;
        std::vector<ahcitest::Prd> list;
        for (uint32_t p = 0; p < prds; p++)
          list.push_back({buffers.physical() + uint64_t{tag} * bytes + p * 65536ull,
                          std::min<uint32_t>(65536, bytes - p * 65536)});
        client->Build(0, tag, ahcitest::ReadWrite(command, lba, sectors, tag), list, write);
      }
      client->Issue(0, ~0u, true);
      loop.RunUntilIdle();
      moved += uint64_t{kDepth} * bytes;
      count += kDepth;
    }
    const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    return {count / wall, moved / wall / 1e6, cpu / count * 1e6};
  }
};

void Compare(benchmark::State& state, bool write, bool random, uint32_t bytes, uint64_t total) {
  Stack stack;
  Bare bare;
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare host did not come up");
    return;
  }
  Rate s, b;
  for (auto _ : state) {
    s = stack.Run(write, random, bytes, total);
    b = bare.Run(write, random, bytes, total);
  }
  state.counters["iops"] = s.iops;
  state.counters["bare_iops"] = b.iops;
  state.counters["MBps"] = s.mbps;
  state.counters["bare_MBps"] = b.mbps;
  state.counters["cpu_us_per_req"] = s.cpuPerRequestUs;
  state.counters["bare_cpu_us_per_req"] = b.cpuPerRequestUs;
  state.counters["iops_ratio"] = s.iops / b.iops;
  state.counters["cpu_ratio"] = s.cpuPerRequestUs / b.cpuPerRequestUs;
}

void BM_Random4KRead(benchmark::State& s) { Compare(s, false, true, 4096, 8ull << 20); }
void BM_Random4KWrite(benchmark::State& s) { Compare(s, true, true, 4096, 8ull << 20); }
void BM_Sequential1MRead(benchmark::State& s) { Compare(s, false, false, 1u << 20, 128ull << 20); }
void BM_Sequential1MWrite(benchmark::State& s) { Compare(s, true, false, 1u << 20, 128ull << 20); }
BENCHMARK(BM_Random4KRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random4KWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sequential1MRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sequential1MWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
