// 4 KiB random reads and writes through ovx3drv (port, driver, emulated Ovx3 adapter) to a SAS
// disk and an NVMe device, against the same disk store driven raw in the same run, at queue depth
// 32 on 1 and 4 processors. Reports IOPS and CPU time per request, and the ratios stack / raw.
// The trace cost: the same reads with the runtime trace on (default mask) and switched off
// through the "RTTrace" IOCTL, in one run, as ratios. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "adapter.h"
#include "bench_clock.h"
#include "devices/disk_store.h"
#include "host/host.h"
#include "ovx3/ovx3drv.h"
#include "server/server.h"
#include "storport/port.h"

namespace {

constexpr unsigned kDepth = 32;
constexpr uint32_t kBytes = 4096;
constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint64_t kRequests = 4096;

using bench_clock::CpuSeconds;
using bench_clock::WallSeconds;

struct Rate {
  double iops = 0, cpuPerRequestUs = 0;
};

// Every block written once before measuring: reads find data and writes find their media.
void Fill(dev::DiskStore& store) {
  std::vector<uint8_t> chunk(1u << 20, 0xA5);
  const uint64_t per = chunk.size() / store.sector_size();
  for (uint64_t lba = 0; lba < store.sectors(); lba += per) store.Poke(lba, per, chunk.data());
}

// The stack: an emulated server whose Ovx3 adapter has a SAS disk (target 0) and an NVMe device
// (target 1).
struct Stack {
  std::unique_ptr<server::Server> server;
  storport::Adapter* adapter = nullptr;
  bool ok = false;

  explicit Stack(unsigned processors) {
    static bool registered = [] {
      ovx3::RegisterDriverPackage();
      return true;
    }();
    (void)registered;
    // Fast devices: the run measures the driver's CPU time, not the disks'.
    std::string text = "server processors=" + std::to_string(processors) +
                       " disks=fast\novx3 name=hba driver=ovx3drv\n"
                       "  ovx3disk controller=hba port=0 size=64M type=sas\n"
                       "  ovx3disk controller=hba port=1 size=64M type=nvme\n";
    server::Description d;
    std::string error;
    if (!server::ParseDescription(text, &d, &error)) return;
    server = server::Server::InMemory(d, &error);
    if (!server || !server->Start(&error)) return;
    adapter = storport::Port::Of(*server).Find("hba");
    host::Host h(*server);
    ok = adapter && h.WaitForEnumeration() && h.FindLun("hba", {0, 0, 0}) && h.FindLun("hba", {0, 1, 0});
    for (uint32_t port : {0u, 1u}) Fill(*server->Disk("hba", port));
  }
  ~Stack() {
    if (server && server->running()) server->Stop();
  }

  Rate Run(bool write, uint8_t target) {
    std::vector<uint8_t> buffer(size_t{kDepth} * kBytes, 0x3C);
    std::vector<storport::Request> requests(kDepth);
    std::mt19937_64 rng(11);
    const uint64_t blocks = kDiskBytes / kBytes;
    uint64_t count = 0;
    const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
    while (count < kRequests) {
      unsigned done = 0;
      for (unsigned q = 0; q < kDepth; q++) {
        storport::Request& r = requests[q];
        r = storport::Request{};
        r.address = {0, target, 0};
        uint64_t lba = rng() % blocks * (kBytes / 512);
        r.cdb.assign(10, 0);
        r.cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
        for (int i = 0; i < 4; i++) r.cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
        r.cdb[8] = kBytes / 512;
        r.data = buffer.data() + size_t{q} * kBytes;
        r.data_length = kBytes;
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
      server->loop().RunUntil([&] { return done == kDepth; });
      count += kDepth;
    }
    const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    return {count / wall, cpu / count * 1e6};
  }
};

// Switches the runtime trace on or off through the "RTTrace" IOCTL handler (sub-command 2).
void SetTracing(Stack& stack, bool on) {
  std::vector<uint8_t> io(100, 0);
  SRB_IO_CONTROL header{};
  header.HeaderLength = sizeof header;
  memcpy(header.Signature, "RTTrace", 7);
  header.ControlCode = 0x80727474;
  header.Length = static_cast<ULONG>(io.size() - sizeof header);
  memcpy(io.data(), &header, sizeof header);
  const uint32_t sub = 2, enable = 1;
  memcpy(io.data() + 32, &sub, 4);
  memcpy(io.data() + 44, &enable, 4);
  io[60] = on ? 1 : 0;
  STORAGE_REQUEST_BLOCK srb{};
  srb.DataBuffer = io.data();
  srb.DataTransferLength = static_cast<ULONG>(io.size());
  auto* extension = static_cast<ovx3::Ovx3AdapterExtension*>(stack.adapter->extension());
  stack.server->Enter([&] {
    stack.server->loop().RunOn(0, DISPATCH_LEVEL, [&] {
      ovx3::CallerContext ctx = {ovx3::kCallerStartIo, 0};
      ovx3::IoctlRtTrace(extension, &srb, 0, &ctx);
    });
  });
}

// The raw store: the same transfers straight to a disk store of the same size.
Rate Raw(bool write) {
  dev::DiskStore store(kDiskBytes / 512, 512);
  Fill(store);
  std::vector<uint8_t> buffer(size_t{kDepth} * kBytes, 0x3C);
  std::mt19937_64 rng(11);
  const uint64_t blocks = kDiskBytes / kBytes;
  const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
  for (uint64_t count = 0; count < kRequests; ++count) {
    uint64_t lba = rng() % blocks * (kBytes / 512);
    uint8_t* at = buffer.data() + size_t{count % kDepth} * kBytes;
    if (write)
      store.Write(lba, kBytes / 512, at);
    else
      store.Read(lba, kBytes / 512, at);
  }
  const double cpu = CpuSeconds() - cpu0, wall = WallSeconds() - wall0;
  return {kRequests / wall, cpu / kRequests * 1e6};
}

void Compare(benchmark::State& state, bool write, uint8_t target, unsigned processors) {
  Stack stack(processors);
  if (!stack.ok) {
    state.SkipWithError("the stack did not come up");
    return;
  }
  Rate s, r;
  for (auto _ : state) {
    s = stack.Run(write, target);
    r = Raw(write);
  }
  state.counters["iops"] = s.iops;
  state.counters["raw_iops"] = r.iops;
  state.counters["cpu_us_per_req"] = s.cpuPerRequestUs;
  state.counters["raw_cpu_us_per_req"] = r.cpuPerRequestUs;
  state.counters["iops_ratio"] = s.iops / r.iops;
  state.counters["cpu_ratio"] = s.cpuPerRequestUs / r.cpuPerRequestUs;
}

// After a run that warms the stack up, reads with the trace on and off by turns, twice each.
void TraceCost(benchmark::State& state, unsigned processors) {
  Stack stack(processors);
  if (!stack.ok) {
    state.SkipWithError("the stack did not come up");
    return;
  }
  Rate on, off;
  for (auto _ : state) {
    stack.Run(false, 0);
    on = off = Rate{};
    for (int round = 0; round < 2; ++round) {
      Rate r = stack.Run(false, 0);
      on.iops += r.iops / 2, on.cpuPerRequestUs += r.cpuPerRequestUs / 2;
      SetTracing(stack, false);
      r = stack.Run(false, 0);
      off.iops += r.iops / 2, off.cpuPerRequestUs += r.cpuPerRequestUs / 2;
      SetTracing(stack, true);
    }
  }
  state.counters["iops_trace_on"] = on.iops;
  state.counters["iops_trace_off"] = off.iops;
  state.counters["iops_ratio_on_off"] = on.iops / off.iops;
  state.counters["cpu_ratio_on_off"] = on.cpuPerRequestUs / off.cpuPerRequestUs;
}

void BM_SasRandom4KReadTraceCost(benchmark::State& s) { TraceCost(s, static_cast<unsigned>(s.range(0))); }
BENCHMARK(BM_SasRandom4KReadTraceCost)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SasRandom4KRead(benchmark::State& s) { Compare(s, false, 0, static_cast<unsigned>(s.range(0))); }
void BM_SasRandom4KWrite(benchmark::State& s) { Compare(s, true, 0, static_cast<unsigned>(s.range(0))); }
void BM_NvmeRandom4KRead(benchmark::State& s) { Compare(s, false, 1, static_cast<unsigned>(s.range(0))); }
void BM_NvmeRandom4KWrite(benchmark::State& s) { Compare(s, true, 1, static_cast<unsigned>(s.range(0))); }
BENCHMARK(BM_SasRandom4KRead)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SasRandom4KWrite)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NvmeRandom4KRead)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NvmeRandom4KWrite)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
