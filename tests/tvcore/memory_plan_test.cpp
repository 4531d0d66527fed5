// The memory plan over the regions of the services record, and what TV_Initialize does with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core_host.h"
#include "tv/cache.h"
#include "tv/drivers.h"
#include "tv/entry.h"
#include "tv/model.h"
#include "tv/nvme_pools.h"

namespace tvtest {
namespace {

constexpr uint32_t kNoCheck = ~0u;

struct AreaExpectation {
  uint32_t kind;
  uint32_t size;  // kNoCheck: any
};

// One row of region sizes and the plan it must give. Rows are filled by position, so a field added
// in the middle shifts the values of the existing rows.
struct PlanCase {
  const char* name;
  uint32_t cpu, data, staticSize, flash;
  uint32_t dumpMode;
  uint32_t result;
  uint32_t buffers;  // kNoCheck: any
  AreaExpectation logging, userMessage, configuration;
  uint32_t mallocSize;
};

constexpr uint32_t CPU = TV_MEMKIND_CPU, DATA = TV_MEMKIND_DATA, STATIC = TV_MEMKIND_STATIC, FLASH = TV_MEMKIND_FLASH;
constexpr AreaExpectation kAny{kNoCheck, kNoCheck};
// Data that leaves exactly 255 buffers after the three fixed areas of 4 MiB.
constexpr uint32_t kData255 = 4 * kMiB + 255 * 16448 + 16412;

// The buffer count is Data less 4 MiB of fixed areas and 16412 bytes, divided by 16448: 256 MiB
// leaves 264224740 bytes or 16064 buffers, 10 MiB leaves 6275044 or 381. The failing rows run out
// in the order the areas are taken: logging uses up a CPU region of 1 MiB, logging and messages
// one of 3 MiB, and the next area finds no room. In the row with 3 MiB + 3 of static memory the
// odd 3 bytes are dropped, and 256 KiB + 2 MiB + 768 KiB use up the rest.
const PlanCase kPlanCases[] = {
    {"adapter regions", 80 * kMiB, 256 * kMiB, 0, 0, 0, 0, 16064, {DATA, kMiB}, {DATA, 2 * kMiB}, {DATA, kMiB}, 40 * kMiB},
    {"static of 64 KiB takes the logging area", 80 * kMiB, 256 * kMiB, 64 * kKiB, 0, 0, 0, kNoCheck,
     {STATIC, 64 * kKiB}, {DATA, 2 * kMiB}, {DATA, kMiB}, 40 * kMiB},
    {"static of 64 KiB - 1 does not", 80 * kMiB, 256 * kMiB, 64 * kKiB - 1, 0, 0, 0, kNoCheck, {DATA, kMiB},
     {DATA, 2 * kMiB}, {DATA, kMiB}, 40 * kMiB},
    {"an odd static size is rounded down", 80 * kMiB, 256 * kMiB, 0x10005, 0, 0, 0, kNoCheck, {STATIC, 0x10000},
     kAny, kAny, kNoCheck},
    {"static holds logging (at most 256 KiB), messages and configuration", 80 * kMiB, 256 * kMiB, 3 * kMiB + 3, 0, 0,
     0, kNoCheck, {STATIC, 256 * kKiB}, {STATIC, 2 * kMiB}, {STATIC, 768 * kKiB}, kNoCheck},
    {"flash of 128 KiB takes the configuration", 80 * kMiB, 256 * kMiB, 0, 128 * kKiB + 3, 0, 0, kNoCheck, kAny, kAny,
     {FLASH, 128 * kKiB}, kNoCheck},
    {"flash of 128 KiB - 1 does not", 80 * kMiB, 256 * kMiB, 0, 128 * kKiB - 1, 0, 0, kNoCheck, kAny, kAny,
     {DATA, kMiB}, kNoCheck},
    {"small regions get the 5 MiB heap", 24 * kMiB, 10 * kMiB, 0, 0, 0, 0, 381, kAny, kAny, kAny, 5 * kMiB},
    {"90 MiB in all gets the 40 MiB heap", 80 * kMiB, 10 * kMiB, 0, 0, 0, 0, kNoCheck, kAny, kAny, kAny, 40 * kMiB},
    {"255 buffers are too few", 24 * kMiB, kData255, 0, 0, 0, TV_INIT_TOO_FEW_BUFFERS, 255, kAny, kAny, kAny,
     kNoCheck},
    {"255 buffers do in crash-dump mode", 24 * kMiB, kData255, 0, 0, 1, 0, 255, kAny, kAny, kAny, kNoCheck},
    {"256 buffers do", 24 * kMiB, kData255 + 16448, 0, 0, 0, 0, 256, kAny, kAny, kAny, kNoCheck},
    {"no region holds the logging area", kMiB - 1, 0, 0, 0, 0, TV_INIT_NO_LOGGING_AREA, kNoCheck, kAny, kAny, kAny,
     kNoCheck},
    {"no region holds the messages", kMiB, 0, 0, 0, 0, TV_INIT_NO_USER_MESSAGE_AREA, kNoCheck, {CPU, kMiB}, kAny,
     kAny, kNoCheck},
    {"no region holds the configuration", 3 * kMiB, 0, 0, 0, 0, TV_INIT_NO_CONFIGURATION_AREA, kNoCheck, kAny,
     {CPU, 2 * kMiB}, kAny, kNoCheck},
    {"CPU below the heaps", 4 * kMiB, 8 * kMiB, 0, 0, 0, TV_INIT_CPU_TOO_SMALL, kNoCheck, kAny, kAny, kAny, kNoCheck},
    {"CPU below the 40 MiB heap it is planned", 24 * kMiB, 256 * kMiB, 0, 0, 0, TV_INIT_CPU_TOO_SMALL, kNoCheck, kAny,
     kAny, kAny, kNoCheck},
};

void ExpectArea(const char* what, const TV_MemoryArea& area, AreaExpectation want) {
  if (want.kind != kNoCheck) {
    EXPECT_EQ(area.Kind, want.kind) << what;
  }
  if (want.size != kNoCheck) {
    EXPECT_EQ(area.Size, want.size) << what;
  }
}

TEST(MemoryPlan, AreasFollowTheRegions) {
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.name);
    CoreHost host;
    // Each row has a host of its own, so the global pointer has to follow it before the plan runs.
    // TV_DumpMode is set in every row too, or the crash-dump row would relax the buffer limit for
    // the rows after it.
    TV_Services = &host.services;
    TV_DumpMode = c.dumpMode;
    // A plan that fails early may leave areas unwritten, and those of the row before would then be
    // read as its result.
    memset(TV_MemoryAreas, 0, sizeof(TV_MemoryAreas));
    TV_Plan = {};
    TV_MemorySizes sizes = {c.cpu, c.data, c.staticSize, c.flash};
    EXPECT_EQ(TV_InitComputeMemoryLayout(&host.services, &sizes), c.result);
    if (c.buffers != kNoCheck) {
      EXPECT_EQ(TV_Plan.Buffers, c.buffers);
    }
    ExpectArea("logging", TV_MemoryAreas[TV_MEMCID_LOGGING], c.logging);
    ExpectArea("user messages", TV_MemoryAreas[TV_MEMCID_USER_MESSAGE], c.userMessage);
    ExpectArea("configuration", TV_MemoryAreas[TV_MEMCID_CONFIGURATION], c.configuration);
    if (c.mallocSize != kNoCheck) {
      EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_MALLOC_POOL].Size, c.mallocSize);
    }
    if (c.result == TV_INIT_TOO_FEW_BUFFERS) {
      EXPECT_NE(host.log.find("needs at least 256 buffers, only 255"), std::string::npos);
    }
  }
}

// Pins the plan for 80 MiB of CPU and 256 MiB of Data. A quarter of the 16064 buffers, 4016, get
// cache tags; the other 12048 get a pointer of 8 bytes each in the NVMe pointer area.
TEST(MemoryPlan, AdapterRegionsGiveTheKnownCounts) {
  CoreHost host;
  TV_MemorySizes sizes = {80 * kMiB, 256 * kMiB, 0, 0};
  ASSERT_EQ(TV_InitComputeMemoryLayout(&host.services, &sizes), 0u);
  EXPECT_EQ(TV_Plan.Buffers, 16064u);
  EXPECT_EQ(TV_Plan.Tags, 4016u);
  EXPECT_EQ(TV_Plan.Iocs, 3000u);
  // S is the bytes planned per IOC and D all bytes of cache data, 264237084. The cache gets a
  // quarter and the NVMe side the rest, each rounded down to 8: 66059264 and 198177808. The IOC
  // pools are rounded up instead, since rounding down could cut into the last IOC.
  const uint64_t S = sizeof(TV_IOC) + 40 + 4;
  const uint64_t D = 16064ull * 16448 + 16412;
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_DATA].Size, (D / 4) & ~7ull);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_DATA_NVMe].Size, (D - D / 4) & ~7ull);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_CACHE_TAG].Size, 4016u * 160);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_DATA_PTR_NVMe].Size, (16064u - 4016u) * 8);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_IOC_POOL].Size, (3000 * S + 7) & ~7ull);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_IOC_POOL_NVMe].Size, (5 * 3000 * S + 7) & ~7ull);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_MALLOC_POOL_NVMe].Size, 6 * kMiB);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_DATA].MemId, 50);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_IOC_POOL].MemId, 40);
}

// Without Data the cache data goes to CPU and the buffer count follows the v formula; the
// formula counts two IOCs per buffer, so the six pools of IOCs then never fit the CPU region.
TEST(MemoryPlan, DataZeroPutsTheCacheInCpu) {
  CoreHost host;
  TV_MemorySizes sizes = {80 * kMiB, 0, 0, 0};
  EXPECT_EQ(TV_InitComputeMemoryLayout(&host.services, &sizes), TV_INIT_CPU_TOO_SMALL);
  const uint64_t S = sizeof(TV_IOC) + 40 + 4, G = 160;
  // The fixed areas, the 5 MiB heap and the 6 MiB NVMe heap leave 65 MiB. The small heap applies
  // because the regions add up to only 80 MiB.
  const uint64_t cpu = 80 * kMiB - 4 * kMiB - 5 * kMiB - 6 * kMiB;
  uint64_t v = (cpu - 16412) / (2 * S + G + 16448);
  // At two IOCs per buffer, 1500 buffers already ask for the maximum of 3000 IOCs. Beyond that the
  // IOCs cost a fixed 3000 * S, and only the tag and the buffer, 160 + 16448 = 16608 bytes, grow
  // with the count.
  if (v > 1500) v = (cpu - 3000 * S - 16412) / (G + 16448);
  EXPECT_EQ(TV_Plan.Buffers, v);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_DATA].Kind, CPU);
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_DATA_NVMe].Kind, CPU);
  const uint64_t D = v * 16448 + 16412;
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_DATA].Size, (D / 4) & ~7ull);
  // The size is unsigned, so taking more than is left would wrap to a value far above the 80 MiB
  // it began with.
  EXPECT_LE(sizes.Cpu, 80 * kMiB) << "the remaining CPU size must not wrap";
}

// Every failure of the plan and the placement reaches the completion exactly once.
TEST(CoreInit, PlanFailuresCompleteOnce) {
  struct Case {
    const char* name;
    uint32_t cpu, data;
    uint64_t cpuBase;
    uint32_t code;
  };
  // The codes are written as numbers, which pins the values of the named constants as well. The
  // last row has sizes that plan well and fails only in the placement, because 0x100004 is 4 past
  // a multiple of 8.
  const Case cases[] = {
      {"no logging area", kMiB - 1, 0, 0x100000, 1},
      {"no message area", kMiB, 0, 0x100000, 2},
      {"no configuration area", 3 * kMiB, 0, 0x100000, 3},
      {"CPU too small", 4 * kMiB, 8 * kMiB, 0x100000, 5},
      {"too few buffers", 24 * kMiB, kData255, 0x100000, 6},
      {"misaligned CPU base", 80 * kMiB, 256 * kMiB, 0x100004, TV_INIT_MISALIGNED_AREA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHost host;
    // Regions are never touched before placement succeeds: their bases need no memory.
    host.services.CpuMemBase = c.cpuBase;
    host.services.CpuMemSize = c.cpu;
    host.services.DataMemBase = 0x40000000;
    host.services.DataMemSize = c.data;
    // Start returns the codes of the completions, so comparing with a vector of one element also
    // fails when none or two arrive.
    EXPECT_EQ(host.Start(), std::vector<uint32_t>{c.code});
    EXPECT_EQ(host.services.CorePerformIo, nullptr);
  }
}

bool Inside(const TV_MemoryArea& area, uint64_t base, uint32_t size) {
  return area.Address >= base && area.Address + area.Size <= base + size;
}

TEST(CoreInit, AdapterRegionsStartTheCore) {
  CoreHost host;
  host.SetCpu(80 * kMiB);
  host.SetData(256 * kMiB);
  ASSERT_EQ(host.Start(), std::vector<uint32_t>{0});
  EXPECT_EQ(host.services.CorePerformIo, TV_PerformIo);
  EXPECT_EQ(host.services.ControllerStatus, 2u);
  EXPECT_EQ(TV_InitDone, 1u);
  EXPECT_EQ(TV_RestartDone, 1u);
  EXPECT_EQ(TV_DriverTable[0].EntryDriver, nullptr) << "handle 0 is never an array";
  // No array is installed yet, so an array handle leads to the driver that fails the request
  // instead of to a null pointer; 1 and 255 are the two ends checked.
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_FailIoDriver);
  EXPECT_EQ(TV_DriverTable[255].NVMeExitDriver, TV_FailIoDriver);

  // Areas lie inside their regions and never overlap.
  std::vector<const TV_MemoryArea*> placed;
  for (uint32_t id = 0; id < TV_MEMCID_COUNT; id++) {
    if (id == 3) continue;
    const TV_MemoryArea& area = TV_MemoryAreas[id];
    SCOPED_TRACE(id);
    if (area.Kind == CPU) {
      EXPECT_TRUE(Inside(area, host.services.CpuMemBase, host.services.CpuMemSize));
    }
    if (area.Kind == DATA) {
      EXPECT_TRUE(Inside(area, host.services.DataMemBase, host.services.DataMemSize));
    }
    EXPECT_EQ(area.Address % 8, 0u);
    placed.push_back(&area);
  }
  std::sort(placed.begin(), placed.end(), [](auto* a, auto* b) { return a->Address < b->Address; });
  // After sorting by address it is enough to compare neighbours: if each area ends at or before
  // the start of the next, no two can overlap.
  for (size_t i = 1; i < placed.size(); i++) {
    EXPECT_LE(placed[i - 1]->Address + placed[i - 1]->Size, placed[i]->Address);
  }

  // Pools: the init IOC is back; the drive-error IOC, the rescan IOC, the touched-map loop's IOC,
  // the two periodic IOCs, the stop's watchdog, the write-log release pass's IOC, the 32 IOCs set
  // aside for destage and 100 reserve IOCs are out.
  EXPECT_EQ(TV_IocStackTop, TV_IocStackCapacity - 139);
  // The 139 above are 7 single IOCs, 32 for destage and 100 in reserve. Only the reserve lowers
  // TV_IocCount; the other 39 are off the stack but still counted.
  EXPECT_EQ(TV_IocCount, TV_IocStackCapacity - 100);
  EXPECT_LT(TV_IocStackCapacity, 3000u);
  EXPECT_GT(TV_IocStackCapacity, 2900u);
  for (uint32_t i = 0; i < TV_IocStackTop; i++) {
    TV_IOC* ioc = TV_IocStack[i];
    ASSERT_EQ(ioc->Signature, TV_IOC_SIGNATURE);
    ASSERT_EQ(ioc->HeadGuard, TV_IOC_HEAD_GUARD);
    ASSERT_EQ(ioc->TailGuard, TV_IOC_TAIL_GUARD);
    ASSERT_EQ(ioc->InUse, 0u);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(ioc) % 16, 0u);
    ASSERT_EQ(ioc->pOsExtension, reinterpret_cast<uint8_t*>(ioc) + sizeof(TV_IOC));
  }
  EXPECT_EQ(static_cast<uint32_t>(TV_NVMeIocFreeCount), TV_IocCountNVMe);
  EXPECT_GT(TV_IocCountNVMe, 14000u);
  EXPECT_EQ(TV_LargeIoReserveNVMe[99]->PathFlags, TV_PATH_NVME_POOL);
  EXPECT_EQ(TV_NVMeBufferFreeCount, 12046);
  EXPECT_EQ(TV_NVMeBufferBase % 16384, 0u);
  EXPECT_EQ(TV_CacheBufferCount, TV_CacheTagCount - 4) << "four set aside for destage";
  EXPECT_EQ(TV_FreeCacheTagCount, TV_CacheTagCount);
  // The area was planned at 160 bytes a tag but is divided at 176: 642560 / 176 gives 3650, less 2
  // is 3648 tags, and so 3644 buffers after the four for destage. The multiplication has to come
  // first, since 160 / 176 alone is 0.
  EXPECT_EQ(TV_CacheTagCount, 4016u * 160 / 176 - 2);
}

TEST(CoreInit, OverridesReplaceSettingWords) {
  struct Case {
    const char* name;
    uint32_t mask;
  };
  for (Case c : {Case{"bit 12 only", 1u << 12}, Case{"all bits", 0xFFFFFFFFu}}) {
    SCOPED_TRACE(c.name);
    CoreHost host;
    host.services.TunableOverrideMask = c.mask;
    // All 32 values are given, but only those with a mask bit may take effect: bit i replaces word
    // i, so bit 12 puts 1012 into TV_ActiveFlushesLimit. Mask and values must be set before the
    // core starts, because the start applies them.
    for (uint32_t i = 0; i < 32; i++) host.services.TunableOverride[i] = 1000 + i;
    StartSmallCore(host);
    uint32_t words[TV_SETTING_WORDS];
    memcpy(words, &TV_CoreSettings, sizeof(words));
    if (c.mask == (1u << 12)) {
      EXPECT_EQ(TV_ActiveFlushesLimit, 1012u);
      EXPECT_EQ(TV_SectorsInFlightLimit, 4096u);
      EXPECT_EQ(TV_SmartPollInterval, 288u);
    } else {
      for (uint32_t i = 0; i < 28; i++) {
        EXPECT_EQ(words[i], 1000 + i) << "word " << i;
      }
    }
    for (uint32_t i = 28; i < 32; i++) {
      EXPECT_EQ(words[i], 0u) << "bits 28-31 change nothing";
    }
    // A tunable of a setting's name is that setting.
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(TV_TunableTable[9].Address), 1012u);
    // Table entry 9 and setting word 12 are the same variable; the two indexes differ.
    EXPECT_STREQ(TV_TunableTable[9].Name, "TV_ActiveFlushesLimit");
    EXPECT_EQ(TV_ElementCheckSetting, 0x01019000u);
    EXPECT_EQ(TV_ChangeLevelSetting, 5u);
  }
}

TEST(CoreInit, ControllerIdZeroTurnsLdSupportOff) {
  CoreHost host;
  // The id has to be cleared before the start, as LdSupport and the core's own key are settled
  // there.
  host.services.ControllerId = 0;
  StartSmallCore(host);
  EXPECT_EQ(host.services.LdSupport, 0u);
  EXPECT_EQ(TV_CoreDeviceKey.DeviceHandle, TV_HANDLE_CONTROL);

  CoreHost other;
  StartSmallCore(other);
  EXPECT_EQ(other.services.LdSupport, 1u);
  EXPECT_EQ(TV_CoreDeviceKey.DeviceId, kControllerId);
}

}  // namespace
}  // namespace tvtest
