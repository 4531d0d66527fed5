// What the arrays reach against their bare disks, in virtual time on the timed disk models (a
// 7200-rpm SATA disk, a flash NVMe namespace behind its own PCIe Gen3 x4 link): host requests
// through the whole norvix700 stack onto a RAID0, RAID1 or RAID5 (its members' caches off), and
// the same requests' pattern sent straight to as many bare disks of the same model, in the same
// run. The host keeps as many requests at the array as its LUN takes (the queue depth the driver
// sets; more would only wait in the port), and the bare disks get as many in all, spread over
// them; the disks are also run 32 deep each, what they serve at most. Reports MB/s and requests a
// second of each and the ratios array / bare disks. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/member_image.h"
#include "hw/common.h"
#include "nvme_client.h"
#include "stack_rig.h"

namespace {

using stack_bench::Rate;

constexpr unsigned kDiskDepth = 32;             // a bare disk kept full
constexpr uint64_t kDataBytes = 64ull << 20;    // of each member
constexpr uint64_t kDataSectors = kDataBytes / 512;
constexpr uint64_t kMemberBytes = (stack_bench::kDataStart * 512) + kDataBytes + (1 << 20);

struct Load {
  bool write, random;
  uint32_t bytes;
  uint64_t per_member;  // requests for each member
};

// `depth` requests in flight at the array and over the bare disks; `full_iops`: the disks 32 deep.
void Report(benchmark::State& state, const Load& load, unsigned depth, double iops, double bare_iops,
            double full_iops) {
  state.counters["depth"] = depth;
  state.counters["MBps"] = iops * load.bytes / 1e6;
  state.counters["iops"] = iops;
  state.counters["bare_MBps"] = bare_iops * load.bytes / 1e6;
  state.counters["bare_iops"] = bare_iops;
  state.counters["ratio"] = iops / bare_iops;
  state.counters["full_iops"] = full_iops;
  state.counters["full_ratio"] = iops / full_iops;
}

// The queue depth the driver gave the array's LUN (target 2).
unsigned ArrayDepth(storport::Adapter* adapter) { return adapter->QueueDepth({0, 2, 0}); }

// SATA: the array over `members` disks of one HBA, against `members` bare disks.
void Sata(benchmark::State& state, stack_bench::Shape shape, unsigned members, const Load& load, bool degraded) {
  stack_bench::Stack stack(members, kDataBytes, shape);
  stack_bench::Bare bare(members, kMemberBytes, false);
  bare.first = stack_bench::kDataStart, bare.length = kDataSectors;
  if (!stack.ok || !bare.ok) {
    state.SkipWithError("the stack or the bare disks did not come up");
    return;
  }
  if (degraded && !stack_bench::FailMember(stack, 1, 64 << 10, members)) {
    state.SkipWithError("the array did not go on without the failed member");
    return;
  }
  const unsigned depth = ArrayDepth(stack.adapter);
  const uint64_t count = load.per_member * members;
  Rate array, raw, full;
  for (auto _ : state) {
    array = stack.Run(load.write, load.random, load.bytes, count, depth);
    raw = bare.RunSpread(load.write, load.random, load.bytes, count, depth);
    full = bare.Run(load.write, load.random, load.bytes, count, kDiskDepth);
  }
  Report(state, load, depth, array.virtual_iops, raw.virtual_iops, full.virtual_iops);
}

// NVMe: one SATA disk for the core and `members` controllers of one namespace each holding a
// RAID0 (64 KiB units), target 2.
struct NvmeStack {
  std::unique_ptr<server::Server> server;
  std::unique_ptr<host::Host> host;
  storport::Adapter* adapter = nullptr;
  bool ok = false;

  explicit NvmeStack(unsigned members) {
    norvix700::RegisterDriverPackage();
    std::string text = "server processors=4\n"
                       "ahci name=hba0 vendor=0x8086 device=0x7A66 subvendor=0x1E7A subsystem=0x0B1A driver=norvix700\n"
                       "  sata controller=hba0 port=0 size=64M serial=BENCHS0 preset=no-write-cache\n";
    for (unsigned i = 0; i < members; i++) {
      const std::string name = "nvme" + std::to_string(i);
      text += "nvme name=" + name + " driver=norvix700 msix=4 vwc=0\n  namespace controller=" + name +
              " nsid=1 size=" + std::to_string(kMemberBytes >> 20) + "M sector=512 serial=BENCHN" + std::to_string(i) +
              "\n";
    }
    server::Description d;
    std::string error;
    if (!server::ParseDescription(text, &d, &error)) return;
    server = server::Server::InMemory(d, &error);
    if (!server) return;
    // Drive 1 is the SATA disk; the namespaces follow as drives 2 ...
    namespace rec = fixtures::records;
    rec::Array a = rec::ArrayRecord(7158, members, 1, 0xB001, 1, members * kDataSectors, 512);
    std::vector<std::pair<uint64_t, uint16_t>> ids;
    for (uint16_t m = 0; m < members; m++) {
      const uint16_t drive = static_cast<uint16_t>(m + 2);
      ids.push_back({0xBE00u + drive, drive});
      a.elements.push_back(
          rec::ElementRecord(0xBE00u + drive, drive, stack_bench::kRegionStart, stack_bench::kGap, kDataSectors));
    }
    const std::vector<uint8_t> packet = rec::ConfigPacket(stack_bench::kHostId, 1, ids, {a}, 512);
    for (unsigned m = 0; m < members; m++)
      rec::WriteMemberImage(*server->Disk("nvme" + std::to_string(m), 1), 0x1234u + ids[m].second,
                            {ids[m].first, 1, stack_bench::kHostId, packet});
    if (!server->Start(&error)) return;
    adapter = storport::Port::Of(*server).Find("hba0");
    if (!adapter || !server->loop().RunUntil([this] { return adapter->bus_changes() > 0; })) return;
    host = std::make_unique<host::Host>(*server);
    ok = host->WaitForEnumeration() && host->FindLun("hba0", {0, 2, 0}) && TV_HW_CMN_IsNVMeLogicalDevice(1);
  }
  ~NvmeStack() {
    host.reset();
    if (server && server->running()) server->Stop();
  }
};

// One bare namespace of the members' model behind its own controller, kept `depth` commands
// deep: its requests a second of virtual time.
double BareNamespace(const Load& load, unsigned depth) {
  dev::DiskStore store(kDataSectors, 512);
  dev::NvmeConfig config;
  config.ready_us = 0;
  config.vwc = false;
  dev::NvmeNamespaceConfig ns;
  ns.store = &store;
  ns.timed = true;
  ns.concurrency = 32;
  config.namespaces.push_back(ns);
  nvme_client::Client host(config);
  if (!host.Enable() || !host.AddQueuePairs(1, 256)) return 0;
  const uint32_t pages = load.bytes / 4096, blocks = load.bytes / 512;
  dev::DmaBuffer data(size_t{depth} * load.bytes), lists(size_t{depth} * 4096);
  for (unsigned slot = 0; slot < depth; slot++)
    for (uint32_t p = 1; p < pages; p++) {
      const uint64_t at = data.physical() + uint64_t{slot} * load.bytes + p * 4096ull;
      memcpy(lists.data() + slot * 4096 + (p - 1) * 8, &at, 8);
    }
  std::mt19937_64 rng(11);
  const uint64_t span = kDataSectors / blocks;
  uint64_t issued = 0, done = 0, sequential = 0;
  std::map<uint16_t, unsigned> slot_of;
  auto issue = [&](unsigned slot) {
    const uint64_t lba = (load.random ? rng() % span : sequential++ % span) * blocks;
    const uint64_t at = data.physical() + uint64_t{slot} * load.bytes;
    const uint64_t prp2 = pages == 1 ? 0 : pages == 2 ? at + 4096 : lists.physical() + slot * 4096ull;
    auto c = load.write ? host.WriteCmd(1, lba, blocks, at, prp2) : host.ReadCmd(1, lba, blocks, at, prp2);
    slot_of[host.Submit(1, c)] = slot;
    ++issued;
  };
  const kern::Micros start = host.loop().Now();
  for (unsigned slot = 0; slot < depth; slot++) issue(slot);
  size_t reaped = 0;
  host.Settle(
      [&] {
        host.Reap(1);
        auto& seen = host.queue(1).seen;
        for (; reaped < seen.size(); ++reaped, ++done)
          if (issued < load.per_member) issue(slot_of.at(seen[reaped].cid));
        return done >= load.per_member;
      },
      600'000'000);
  return double(done) / (double(host.loop().Now() - start) / 1e6);
}

void Nvme(benchmark::State& state, unsigned members, const Load& load) {
  NvmeStack stack(members);
  if (!stack.ok) {
    state.SkipWithError("the array did not come up");
    return;
  }
  const unsigned depth = ArrayDepth(stack.adapter);
  double iops = 0, bare = 0, full = 0;
  for (auto _ : state) {
    iops = stack_bench::RunHostRequests(stack.server->loop(), stack.adapter, members * kDataSectors, load.write,
                                        load.random, load.bytes, load.per_member * members, depth)
               .virtual_iops;
    bare = full = 0;
    for (unsigned m = 0; m < members; m++) {  // independent disks: their rates add
      // Its share of the array's depth; the bare queue pair holds 255 at most.
      const unsigned share = std::min(depth / members + (m < depth % members ? 1 : 0), 255u);
      if (share) bare += BareNamespace(load, share);
      full += BareNamespace(load, kDiskDepth);
    }
  }
  Report(state, load, depth, iops, bare, full);
}

// The loads: 4 KiB random, 64 KiB sequential; counts that take a few virtual seconds on a disk.
const Load kRandomRead{false, true, 4096, 400}, kRandomWrite{true, true, 4096, 400};
const Load kSequentialRead{false, false, 65536, 3000}, kSequentialWrite{true, false, 65536, 3000};
const Load kFlashRandomRead{false, true, 4096, 20000};
const Load kFlashSequentialRead{false, false, 65536, 5000}, kFlashSequentialWrite{true, false, 65536, 5000};

stack_bench::Shape Raid0() { return {}; }
stack_bench::Shape Raid1() { return {2, 0, 7158}; }
stack_bench::Shape Raid5(unsigned members) { return {members, 0, 7157}; }

void Register() {
  struct SataCase {
    const char* name;
    stack_bench::Shape shape;
    unsigned members;
    Load load;
    bool degraded;
  };
  const SataCase sata[] = {
      {"Raid0Sata1/4KRandomRead", Raid0(), 1, kRandomRead, false},
      {"Raid0Sata1/64KSequentialRead", Raid0(), 1, kSequentialRead, false},
      {"Raid0Sata1/64KSequentialWrite", Raid0(), 1, kSequentialWrite, false},
      {"Raid0Sata2/4KRandomRead", Raid0(), 2, kRandomRead, false},
      {"Raid0Sata2/64KSequentialRead", Raid0(), 2, kSequentialRead, false},
      {"Raid0Sata2/64KSequentialWrite", Raid0(), 2, kSequentialWrite, false},
      {"Raid0Sata4/4KRandomRead", Raid0(), 4, kRandomRead, false},
      {"Raid0Sata4/64KSequentialRead", Raid0(), 4, kSequentialRead, false},
      {"Raid0Sata4/64KSequentialWrite", Raid0(), 4, kSequentialWrite, false},
      {"Raid1Sata2/4KRandomRead", Raid1(), 2, kRandomRead, false},
      {"Raid1Sata2/4KRandomWrite", Raid1(), 2, kRandomWrite, false},
      {"Raid1Sata2/64KSequentialRead", Raid1(), 2, kSequentialRead, false},
      {"Raid1Sata2/64KSequentialWrite", Raid1(), 2, kSequentialWrite, false},
      {"Raid5Sata3/4KRandomWrite", Raid5(3), 3, kRandomWrite, false},
      {"Raid5Sata3/64KSequentialWrite", Raid5(3), 3, kSequentialWrite, false},
      {"Raid5Sata3/64KSequentialRead", Raid5(3), 3, kSequentialRead, false},
      {"Raid5Sata3Failed/4KRandomWrite", Raid5(3), 3, kRandomWrite, true},
      {"Raid5Sata3Failed/64KSequentialWrite", Raid5(3), 3, kSequentialWrite, true},
      {"Raid5Sata3Failed/64KSequentialRead", Raid5(3), 3, kSequentialRead, true},
      {"Raid5Sata5/4KRandomWrite", Raid5(5), 5, kRandomWrite, false},
      {"Raid5Sata5/64KSequentialWrite", Raid5(5), 5, kSequentialWrite, false},
      {"Raid5Sata5/64KSequentialRead", Raid5(5), 5, kSequentialRead, false},
      {"Raid5Sata5Failed/4KRandomWrite", Raid5(5), 5, kRandomWrite, true},
      {"Raid5Sata5Failed/64KSequentialWrite", Raid5(5), 5, kSequentialWrite, true},
      {"Raid5Sata5Failed/64KSequentialRead", Raid5(5), 5, kSequentialRead, true},
  };
  for (const SataCase& c : sata)
    benchmark::RegisterBenchmark(c.name, [c](benchmark::State& s) { Sata(s, c.shape, c.members, c.load, c.degraded); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  struct NvmeCase {
    const char* name;
    unsigned members;
    Load load;
  };
  const NvmeCase nvme[] = {
      {"Raid0Nvme2/4KRandomRead", 2, kFlashRandomRead},
      {"Raid0Nvme2/64KSequentialRead", 2, kFlashSequentialRead},
      {"Raid0Nvme2/64KSequentialWrite", 2, kFlashSequentialWrite},
      {"Raid0Nvme4/4KRandomRead", 4, kFlashRandomRead},
      {"Raid0Nvme4/64KSequentialRead", 4, kFlashSequentialRead},
      {"Raid0Nvme4/64KSequentialWrite", 4, kFlashSequentialWrite},
  };
  for (const NvmeCase& c : nvme)
    benchmark::RegisterBenchmark(c.name, [c](benchmark::State& s) { Nvme(s, c.members, c.load); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
