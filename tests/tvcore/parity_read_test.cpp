// Reads of RAID5 and RAID50 arrays on the test bus whose member is missing or unreadable, on the
// serialised and the NVMe path: the degraded read of a line rebuilds the failed quarters from the
// other members, the stripe read of a CRITICAL array rebuilds whole units; both take clean cached
// data from the cache, merge dirty data, repair medium errors and fail a sector no combination of
// members can give.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "parity_core_fixture.h"
#include "tv/cache.h"
#include "tv/logical_device.h"
#include "tv/parity.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {

class ParityReadTest : public ParityCoreTest {
 protected:
  // Without read streams no read adds the parity pre-read; the pre-read tests turn them on.
  void SetUp() override {
    ParityCoreTest::SetUp();
    TV_ReadAheadEnable = 0;
  }
  // A read of [lba, lba + count) that must return what the host wrote there.
  HostIo* ReadBack(uint32_t handle, uint64_t lba, uint32_t count, bool nvme, uint32_t status = TV_STATUS_SUCCESS) {
    HostIo* read = NewIo(handle, lba, count, TV_IOC_READ);
    Go(read, nvme);
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status(), status);
    const uint32_t bytes = SectorBytes(handle);
    if (status == TV_STATUS_SUCCESS) {
      EXPECT_EQ(memcmp(read->data.get(), shadow_.data() + lba * bytes, (size_t)count * bytes), 0);
    }
    return read;
  }
  void Drop(TV_CacheTag* tag) {
    TV_LruRemove(tag);
    TV_TagClearDirty(tag);
    TV_ReleaseTagBuffers(tag);
    TV_TagToCleanLru(tag);
  }
};

// ---- Degraded read ----------------------------------------------------------------------------------

struct Shape {
  uint32_t members, spans;
  bool is4K;
};
const Shape kShapes[] = {{3, 1, false}, {4, 1, false}, {5, 1, false}, {3, 2, false}, {4, 1, true}, {3, 2, true}};

class DegradedPaths : public ParityReadTest, public ::testing::WithParamInterface<bool> {};

// With each member missing in turn, every line of the array is rebuilt from the others.
TEST_P(DegradedPaths, EachMemberMissingInTurnReadsBackThePattern) {
  const bool nvme = GetParam();
  uint32_t handle = 1;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(std::to_string(s.members) + " members, " + std::to_string(s.spans) + " spans" + (s.is4K ? ", 4K" : ""));
    fixtures::ParityModel model({});
    TV_CoreLogicalDevice* array = Filled(handle, s.members, s.spans, s.is4K, nvme, &model);
    const uint32_t sectors = (uint32_t)(2 * s.spans * model.layout().StripeSectors());
    const InFlight before = InFlight::Now();
    const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
    // A CRITICAL array reads its pieces of more than one unit as stripe reads.
    for (uint32_t state : {TV_LD_NORMAL, TV_LD_CRITICAL}) {
      array->State = state;
      for (uint32_t e = 0; e < s.members * s.spans; e++) {
        SCOPED_TRACE("element " + std::to_string(e) + (state == TV_LD_CRITICAL ? ", critical" : ""));
        TV_CoreLogicalElement& element = array->SpanTable[e / s.members][e % s.members];
        element.Flags |= TV_ELEMENT_FAILED;
        ReadBack(handle, 0, sectors, nvme);
        element.Flags &= ~TV_ELEMENT_FAILED;
        ExpectSettled(before, nvmeIocs, nvmeBuffers);
      }
    }
    handle++;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DegradedPaths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "NVMe" : "Serialised"; });

// Only the failed read's quarters are rebuilt: the same quarters of the other data units and of the
// parity are read, whatever the piece's own sectors inside them.
TEST_F(ParityReadTest, TheFailedQuartersAreReadFromTheOtherMembers) {
  struct Case {
    const char* name;
    bool is4K;
    uint64_t lba;
    uint32_t count;
    std::set<Range> reads;
  } cases[] = {
      {"quarter 2", false, 64, 32, {{0, 64, 32}, {2, 64, 32}, {3, 64, 32}}},
      {"three quarters", false, 32, 96, {{0, 32, 96}, {2, 32, 96}, {3, 32, 96}}},
      {"inside a quarter", false, 40, 10, {{0, 32, 32}, {2, 32, 32}, {3, 32, 32}}},
      {"4K sectors", true, 5, 2, {{0, 4, 4}, {2, 4, 4}, {3, 4, 4}}},
  };
  for (bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, 4, 1, c.is4K, nvme, &model);
      array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;  // data unit 0 of stripe 0
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      ReadBack(handle, c.lba, c.count, nvme);
      EXPECT_EQ(Seen(handle, false), c.reads);
      EXPECT_EQ(Seen(handle, true), std::set<Range>{});
      ExpectSettled(before, nvmeIocs, nvmeBuffers);
      handle++;
    }
  }
}

// Serialised path: survivors valid and clean in the cache are not read; the rebuilt line stays
// cached as valid data, so a second read sends nothing to the members. The NVMe path reads every
// survivor.
TEST_F(ParityReadTest, CleanCachedSurvivorsAreTakenFromTheCache) {
  for (bool nvme : {false, true}) {
    SCOPED_TRACE(nvme ? "NVMe" : "serialised");
    const uint32_t handle = nvme ? 2 : 1;
    fixtures::ParityModel model({});
    TV_CoreLogicalDevice* array = Filled(handle, 4, 1, false, nvme, &model);
    const uint64_t W = model.layout().StripeSectors();
    WriteChecked(handle, 0, (uint32_t)W, 7, nvme, &model);  // the data lines stay cached
    if (!nvme) {
      TV_EvictCleanTag();  // the oldest: unit 0's line
      TV_IOC probe{};
      probe.DeviceKey = handle;
      probe.LineLba = 0;
      const TV_CacheTag* line0 = TV_TagLookup(&probe);
      ASSERT_TRUE(line0 == nullptr || !TV_TagHasValidData(line0));
    }
    array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
    bus_.ClearLog();
    const uint32_t hits = TV_IoStatistics.DataOldValueHits;
    ReadBack(handle, 0, 128, nvme);
    if (nvme) {
      EXPECT_EQ(Seen(handle, false), (std::set<Range>{{0, 0, 128}, {2, 0, 128}, {3, 0, 128}}));
      continue;
    }
    EXPECT_EQ(Seen(handle, false), (std::set<Range>{{0, 0, 128}})) << "only the parity is read";
    EXPECT_EQ(TV_IoStatistics.DataOldValueHits, hits + 2);
    bus_.ClearLog();
    ReadBack(handle, 0, 128, nvme);
    EXPECT_EQ(bus_.log().size(), 0u) << "the rebuilt line is served from the cache";
  }
}

// A survivor line holding dirty data is read from its member into fresh buffers (the rebuild needs
// what the member holds) and keeps its dirty data; the failed line's own dirty sectors are merged
// over the rebuilt data before it reaches the host.
TEST_F(ParityReadTest, DirtyLinesKeepTheirDataAndReachTheHost) {
  fixtures::ParityModel model({});
  TV_CoreLogicalDevice* array = Filled(1, 4, 1, false, false, &model);
  array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
  TV_CacheTag* survivor = DirtyLine(1, 128, 0);
  ASSERT_NE(survivor, nullptr);
  ReadBack(1, 0, 32, false);
  EXPECT_EQ(Seen(1, false), (std::set<Range>{{0, 0, 32}, {2, 0, 32}, {3, 0, 32}}));
  EXPECT_TRUE(TV_TagHasDirtyData(survivor));
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(survivor->Image.BufferAddress[0]), 0x5A);
  Drop(survivor);

  TV_CacheTag* failed = DirtyLine(1, 0, 1, 0xFFu, 0xC3);  // sectors 32 to 39
  ASSERT_NE(failed, nullptr);
  HostIo* read = NewIo(1, 32, 32, TV_IOC_READ);
  Perform(read);
  ASSERT_EQ(read->status(), TV_STATUS_SUCCESS);
  std::vector<uint8_t> expected(shadow_.begin() + 32 * 512, shadow_.begin() + 64 * 512);
  memset(expected.data(), 0xC3, 8 * 512);
  EXPECT_EQ(memcmp(read->data.get(), expected.data(), expected.size()), 0);
  EXPECT_TRUE(TV_TagHasDirtyData(failed));
  Drop(failed);
}

// Medium errors: on the read member alone its quarters are rebuilt and written back (1130 and
// 1052); with a second member failing at other sectors the sector recovery repairs each; at one
// sector on both, or with a missing member, the read fails with 80 and the cache keeps nothing
// of that line, so a second read fails too.
TEST_F(ParityReadTest, MediumErrorsAreRebuiltAndRewritten) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> bad;  // element, member offset
    std::vector<uint32_t> refused;
    uint32_t status;
  } cases[] = {
      {"the read member", {{1, 40}}, {}, TV_STATUS_SUCCESS},
      {"first and last sector of a quarter", {{1, 32}, {1, 63}}, {}, TV_STATUS_SUCCESS},
      {"the read member and the parity at other sectors", {{1, 40}, {0, 50}}, {}, TV_STATUS_SUCCESS},
      {"two members at one sector", {{1, 45}, {3, 45}}, {}, TV_STATUS_REPAIR_SKIPPED},
      {"a missing member and a medium error", {{2, 45}}, {1}, TV_STATUS_REPAIR_SKIPPED},
  };
  for (bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, 4, 1, false, nvme, &model);
      for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
      for (auto [e, offset] : c.bad) Disk(handle, e)->AddMediumError({array->SpanTable[0][e].DataStart + offset, 1});
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      const size_t events = host.events.size();
      ReadBack(handle, 0, 128, nvme, c.status);
      DeliverReports();
      std::vector<uint8_t> sector(512);
      if (c.status == TV_STATUS_SUCCESS) {
        EXPECT_FALSE(Rewritten(events).empty());
        for (auto [e, offset] : c.bad) {
          const bool clear = Disk(handle, e)->Read(array->SpanTable[0][e].DataStart + offset, 1, sector.data()).ok();
          EXPECT_TRUE(clear) << "element " << e << " is repaired";
        }
        EXPECT_EQ(array->SpanTable[0][1].Flags & TV_ELEMENT_FAILED, 0u) << "a medium error fails no element";
        EXPECT_EQ(MismatchesExcept(handle, model, c.refused), 0u);
      } else {
        ReadBack(handle, 0, 128, nvme, c.status);  // nothing unrebuilt was left cached as good
        DeliverReports();
      }
      ExpectSettled(before, nvmeIocs, nvmeBuffers);
      for (auto [e, offset] : c.bad) Disk(handle, e)->ClearMediumErrors();
      handle++;
    }
  }
}

// ---- Parity pre-read -------------------------------------------------------------------------------

// A read that begins a stripe (row 1 of a RAID5 of 3: data unit 0 on element 0, parity on
// element 1, at member offset 128)
// in a stream adds one read of the row's parity unit; one sector later, or with the parity member
// missing, it adds none; the host data is the same.
TEST_F(ParityReadTest, AReadFromAStripeStartPreReadsTheRowsParity) {
  struct Case {
    const char* name;
    uint64_t lba;
    uint32_t count;
    std::vector<uint32_t> refused;
    std::set<Range> reads;
  } cases[] = {
      {"from the stripe start", 256, 128, {}, {{0, 128, 128}, {1, 128, 128}}},
      {"one sector later", 257, 127, {}, {{0, 129, 127}}},
      {"the parity member missing", 256, 128, {1}, {{0, 128, 128}}},
  };
  for (bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, 3, 1, false, nvme, &model);
      for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
      TV_ReadAheadEnable = 1;
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      ReadBack(handle, c.lba, c.count, nvme);
      EXPECT_EQ(Seen(handle, false), c.reads);
      TV_ReadAheadEnable = 0;
      ExpectSettled(before, nvmeIocs, nvmeBuffers);
      handle++;
    }
  }
}

// Without a free IOC, or without four buffers once no clean line is left to evict, no pre-read
// is started: nothing reaches the bus and the reading piece is left as it was.
TEST_F(ParityReadTest, APreReadWithoutItsResourcesIsNotStarted) {
  for (bool nvme : {false, true}) {
    for (bool noIoc : {true, false}) {
      SCOPED_TRACE(std::string(noIoc ? "no IOC" : "no buffers") + (nvme ? " on the NVMe path" : ""));
      const uint32_t handle = nvme ? 2 : 1;
      TV_CoreLogicalDevice* array = Raid5(handle, 3, 1, false, nvme);
      while (TV_CleanLru.Entries) TV_EvictCleanTag();
      TV_IOC reading{};
      reading.pLd = array;
      reading.DeviceKey = reading.Handle = handle;
      reading.LineLba = 256;
      reading.Flags = TV_IOC_READ;
      const TV_IOC copy = reading;
      std::vector<TV_IOC*> held;
      std::vector<uint64_t> buffers;
      if (nvme) {
        TV_IOC* ioc = nullptr;
        if (noIoc) {
          while (TV_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1)) held.push_back(ioc);
        } else {
          while (uint64_t address = TV_InterlockedNVMeBufferPop()) buffers.push_back(address);
        }
      } else if (noIoc) {
        while (TV_IocStackTop) held.push_back(TV_PopIoc(nullptr));
      } else {
        while (TV_CacheBufferCount) buffers.push_back(TV_CacheBufferStack[--TV_CacheBufferCount]);
      }
      const LONG nvmeIocs = TV_NVMeIocFreeCount;
      const uint32_t iocs = TV_IocStackTop;
      bus_.ClearLog();
      nvme ? TV_StartParityPreReadNVMe(&reading) : TV_StartParityPreRead(&reading);
      RunLoop();
      EXPECT_EQ(bus_.log().size(), 0u);
      EXPECT_EQ(TV_NVMeIocFreeCount, nvmeIocs);
      EXPECT_EQ(TV_IocStackTop, iocs);
      EXPECT_EQ(memcmp(&reading, &copy, sizeof reading), 0) << "the reading piece is unchanged";
      for (TV_IOC* ioc : held) nvme ? TV_NVMeFreeIoc(ioc) : TV_FreeIoc(ioc);
      for (uint64_t address : buffers) nvme ? TV_InterlockedNVMeBufferPush(address) : TV_PushCacheBuffer(address);
    }
  }
}

// ---- Stripe read ----------------------------------------------------------------------------------

// Pieces of a CRITICAL 4-member array that cover more than one unit (stripe 0: parity on element
// 0, unit i on element i + 1): the touched quarters of the covered units are read; a missing
// covered unit that is not cached makes every other member's whole unit be read once and the unit
// rebuilt; a medium error gets the rebuilt unit written back; two covered members missing fail at
// once; a missing member with a medium error elsewhere in a degraded span is unrecoverable.
TEST_F(ParityReadTest, StripeReadsReadWhatTheyMustAndRebuildWholeUnits) {
  struct Case {
    const char* name;
    bool is4K;
    uint64_t lba;
    uint32_t count;
    std::vector<uint32_t> refused;
    std::vector<std::pair<uint32_t, uint64_t>> bad;  // element, member offset
    uint32_t status;
    std::set<Range> reads, writes;
  } cases[] = {
      {"healthy, from inside a quarter to inside another unit", false, 40, 150, {}, {}, TV_STATUS_SUCCESS,
       {{1, 32, 96}, {2, 0, 64}}, {}},
      {"a missing covered unit", false, 64, 200, {2}, {}, TV_STATUS_SUCCESS, {{0, 0, 128}, {1, 0, 128}, {3, 0, 128}}, {}},
      {"a missing unit the piece does not cover", false, 8, 192, {3}, {}, TV_STATUS_SUCCESS, {{1, 0, 128}, {2, 0, 96}}, {}},
      {"a medium error on a covered member", false, 64, 200, {}, {{2, 10}}, TV_STATUS_SUCCESS,
       {{1, 64, 64}, {2, 0, 128}, {3, 0, 32}, {0, 0, 128}, {1, 0, 128}, {3, 0, 128}}, {{2, 0, 128}}},
      {"two covered members missing", false, 64, 200, {1, 2}, {}, TV_STATUS_REPAIR_SKIPPED, {}, {}},
      {"a missing member and a medium error", false, 64, 200, {1}, {{3, 5}}, TV_STATUS_REPAIR_SKIPPED,
       {{0, 0, 128}, {2, 0, 128}, {3, 0, 128}}, {}},
      {"4K sectors, a missing covered unit", true, 8, 25, {2}, {}, TV_STATUS_SUCCESS, {{0, 0, 16}, {1, 0, 16}, {3, 0, 16}}, {}},
  };
  for (bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, 4, 1, c.is4K, nvme, &model);
      array->State = TV_LD_CRITICAL;
      for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
      for (auto [e, offset] : c.bad) Disk(handle, e)->AddMediumError({array->SpanTable[0][e].DataStart + offset, 1});
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      const size_t events = host.events.size();
      ReadBack(handle, c.lba, c.count, nvme, c.status);
      DeliverReports();
      EXPECT_EQ(Seen(handle, false), c.reads);
      EXPECT_EQ(Seen(handle, true), c.writes);
      if (!c.writes.empty()) {
        EXPECT_FALSE(Rewritten(events).empty());
        std::vector<uint8_t> sector(SectorBytes(handle));
        for (auto [e, offset] : c.bad)
          EXPECT_TRUE(Disk(handle, e)->Read(array->SpanTable[0][e].DataStart + offset, 1, sector.data()).ok());
        EXPECT_EQ(MismatchesExcept(handle, model, c.refused), 0u);
      }
      if (c.status == TV_STATUS_SUCCESS && !c.refused.empty() && !nvme) {
        bus_.ClearLog();
        ReadBack(handle, c.lba, c.count, nvme);
        EXPECT_EQ(bus_.log().size(), 0u) << "the rebuilt unit stayed cached";
      }
      if (c.status != TV_STATUS_SUCCESS) {
        bus_.ClearLog();
        ReadBack(handle, c.lba, c.count, nvme, c.status);  // nothing unrebuilt was left cached as good
        DeliverReports();
      }
      ExpectSettled(before, nvmeIocs, nvmeBuffers);
      for (auto [e, offset] : c.bad) Disk(handle, e)->ClearMediumErrors();
      handle++;
    }
  }
}

// Lines all in the cache are read from it: on a CRITICAL array and, on a healthy one, while the
// in-order transfer policy is on. A covered line's dirty data reaches the host over what was read
// or rebuilt, and the line keeps it.
TEST_F(ParityReadTest, StripeReadsTakeCachedLinesAndDirtyData) {
  fixtures::ParityModel model({});
  TV_CoreLogicalDevice* array = Filled(1, 4, 1, false, false, &model);
  const uint64_t W = model.layout().StripeSectors();
  WriteChecked(1, 0, (uint32_t)W, 5, false, &model);  // the data lines stay cached
  for (bool inOrder : {false, true}) {
    SCOPED_TRACE(inOrder ? "in-order transfers" : "critical");
    array->State = inOrder ? TV_LD_NORMAL : TV_LD_CRITICAL;
    host.services.InOrderTransfers = inOrder;
    bus_.ClearLog();
    ReadBack(1, 0, (uint32_t)W, false);
    EXPECT_EQ(bus_.log().size(), 0u);
  }
  host.services.InOrderTransfers = 0;
  array->State = TV_LD_CRITICAL;
  while (TV_CleanLru.Entries) TV_EvictCleanTag();
  TV_CacheTag* dirty = DirtyLine(1, 128, 0, 0xFFu, 0xC3);  // sectors 128 to 135
  ASSERT_NE(dirty, nullptr);
  for (bool degraded : {false, true}) {
    SCOPED_TRACE(degraded ? "rebuilt" : "read");
    if (degraded) {
      array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
      while (TV_CleanLru.Entries) TV_EvictCleanTag();  // what the first read left cached
    }
    HostIo* read = NewIo(1, 64, 200, TV_IOC_READ);
    Perform(read);
    ASSERT_EQ(read->status(), TV_STATUS_SUCCESS);
    std::vector<uint8_t> expected(shadow_.begin() + 64 * 512, shadow_.begin() + 264 * 512);
    memset(expected.data() + 64 * 512, 0xC3, 8 * 512);
    EXPECT_EQ(memcmp(read->data.get(), expected.data(), expected.size()), 0);
    EXPECT_TRUE(TV_TagHasDirtyData(dirty));
    EXPECT_EQ(dirty->Image.DirtyMask[0], 0xFFu);
  }
  Drop(dirty);
}

}  // namespace
}  // namespace tvtest
