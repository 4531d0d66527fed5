// Host reads and writes of 4 KiB and 64 KiB through TV_PerformIo on a RAID0 of 4 and a RAID1 of
// 2 memory-backed members on the test bus, against the same transfers sent straight to the test
// bus in the same run: requests per second, CPU time per request and the ratio of the two CPU
// times. The core's periodic ticks run on the wall clock between requests, as its admission of
// host requests needs. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core_start.h"
#include "fixtures/test_bus.h"
#include "tv/array_drivers.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"

namespace {

constexpr uint64_t kRegionStart = 0x100000, kDataStart = kRegionStart + 0x5000, kDataSize = 0x8000;

uint32_t g_done;
void Done(TV_IOC*) { g_done++; }

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// A started core with two arrays whose members are memory-backed disks on the test bus.
struct Rig {
  TV_OsServices services{};
  fixtures::TestBus bus;
  std::vector<std::unique_ptr<dev::DiskStore>> disks;
  bool ok = false;

  Rig() {
    services.AlignedIoPolicy = 1;
    services.BusCount = 1;
    services.OsBusIo[0] = fixtures::TestBus::OsBusIo;
    services.OsStartTimer = bench_core::Timers::Start;
    if (!bench_core::StartCore(&services)) return;
    TV_ResetConfigModel();
    ok = MakeArray(1, 4, 1) && MakeArray(2, 1, 2);
  }

  // Level 7158: spans striped in 64 KiB units, copies per span; one disk per element.
  bool MakeArray(uint32_t handle, uint32_t spans, uint32_t copies) {
    TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(spans, copies, 1, 0);
    if (!array) return false;
    array->Level = TV_LEVEL_MIRRORED;
    array->State = TV_LD_NORMAL;
    array->Key.DeviceId = 0xA0000 + handle;
    array->Key.DeviceHandle = (uint16_t)handle;
    array->StripeSize = 128;
    array->Capacity = spans * kDataSize;
    for (uint32_t s = 0; s < spans; s++) {
      for (uint32_t c = 0; c < copies; c++) {
        TV_CoreLogicalElement& element = array->SpanTable[s][c];
        const uint32_t index = s * copies + c;
        element.Key.DeviceId = 0x10000ull * handle + index + 1;
        element.Key.DeviceHandle = (uint16_t)(0x100 * handle + index);
        element.Key.SubId = 9;  // bus 1, then hop 1
        element.RegionStart = kRegionStart;
        element.DataStart = kDataStart;
        element.DataSize = kDataSize;
        element.RegionSize = kDataSize + (kDataStart - kRegionStart);
        disks.push_back(std::make_unique<dev::DiskStore>(kDataStart + kDataSize, 512));
        // Written once, so that every run finds its sectors' memory in place.
        std::vector<uint8_t> fill(2048 * 512, 0xA5);
        for (uint64_t lba = 0; lba < kDataSize; lba += 2048) disks.back()->Poke(kDataStart + lba, 2048, fill.data());
        bus.Attach(element.Key.DeviceHandle, 1, disks.back().get());
      }
    }
    TV_LdSetRedundancyClass(array);
    TV_InstallLogicalDeviceDrivers(array);
    TV_CoreLogicalDeviceTable[handle] = array;
    TV_LdSelectIoDispatch(handle);
    return true;
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

struct Transfer {
  alignas(16) TV_IOC ioc{};
  TV_SglSegment list{};
  std::vector<uint8_t> buffer;
  explicit Transfer(uint32_t bytes) : buffer(bytes, 0x5A) {
    list.EntryCount = 1;
    list.Entries[0] = {reinterpret_cast<uint64_t>(buffer.data()), bytes, 0};
  }
  void Prepare(uint16_t handle, uint16_t route, uint64_t lba, uint32_t sectors, bool write) {
    TV_IOC* x = &ioc;
    x->Handle = handle;
    x->Route = route;
    x->Lba = lba;
    x->SectorCount = sectors;
    x->Flags = write ? TV_IOC_WRITE : TV_IOC_READ;
    x->Status = TV_STATUS_SUCCESS;
    x->Callback = Done;
    x->pSgSegment = &list;
    x->SgIndex = x->SgOffset = 0;
    x->StartTick = 0;
  }
};

// Runs the transfers through the core; before that, the same number of transfers straight to the
// bus on the array's first member give the CPU time the core's share is measured against.
void HostIo(benchmark::State& state, uint16_t handle, uint32_t bytes, bool write) {
  Rig& rig = TheRig();
  if (!rig.ok) return state.SkipWithError("core did not start");
  const uint32_t sectors = bytes / 512;
  const uint64_t span = TV_CoreLogicalDeviceTable[handle]->Capacity / sectors;
  Transfer transfer(bytes);

  const uint32_t directRuns = 20000;
  const double directStart = ThreadCpuSeconds();
  for (uint32_t i = 0; i < directRuns; i++) {
    transfer.Prepare((uint16_t)(0x100 * handle), 1, kDataStart + (i % (kDataSize / sectors)) * sectors, sectors, write);
    fixtures::TestBus::OsBusIo(&transfer.ioc);
  }
  const double directPerIo = (ThreadCpuSeconds() - directStart) / directRuns;

  g_done = 0;
  uint64_t i = 0, failed = 0;
  const double coreStart = ThreadCpuSeconds();
  for (auto _ : state) {
    if ((i & 255) == 0) bench_core::Timers::Fire();
    transfer.Prepare(handle, 0, (i++ * 7919 % span) * sectors, sectors, write);
    rig.services.CorePerformIo(&transfer.ioc);
    failed += transfer.ioc.Status != TV_STATUS_SUCCESS;
  }
  const double corePerIo = (ThreadCpuSeconds() - coreStart) / (double)(i ? i : 1);
  if (failed || g_done != i) state.SkipWithError("a request failed or did not complete");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed((int64_t)state.iterations() * bytes);
  state.counters["cpu_us_per_io"] = corePerIo * 1e6;
  state.counters["bus_cpu_us_per_io"] = directPerIo * 1e6;
  state.counters["ratio_to_bus"] = directPerIo > 0 ? corePerIo / directPerIo : 0;
}

void Raid0Read4K(benchmark::State& s) { HostIo(s, 1, 4096, false); }
void Raid0Write4K(benchmark::State& s) { HostIo(s, 1, 4096, true); }
void Raid0Read64K(benchmark::State& s) { HostIo(s, 1, 65536, false); }
void Raid0Write64K(benchmark::State& s) { HostIo(s, 1, 65536, true); }
void Raid1Read4K(benchmark::State& s) { HostIo(s, 2, 4096, false); }
void Raid1Write4K(benchmark::State& s) { HostIo(s, 2, 4096, true); }
void Raid1Read64K(benchmark::State& s) { HostIo(s, 2, 65536, false); }
void Raid1Write64K(benchmark::State& s) { HostIo(s, 2, 65536, true); }

}  // namespace

BENCHMARK(Raid0Read4K);
BENCHMARK(Raid0Write4K);
BENCHMARK(Raid0Read64K);
BENCHMARK(Raid0Write64K);
BENCHMARK(Raid1Read4K);
BENCHMARK(Raid1Write4K);
BENCHMARK(Raid1Read64K);
BENCHMARK(Raid1Write64K);

BENCHMARK_MAIN();
