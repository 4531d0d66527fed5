// Writes of part of a stripe on RAID5 and RAID50 arrays on the test bus, on the serialised and
// the NVMe path: the read-modify-write of a stripe and the single-unit write, which member ranges
// each reads and writes, the cache's share, missing members rebuilt, medium errors repaired sector
// by sector, and seeded random writes against the reference model.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hw/common.h"
#include "parity_core_fixture.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {

class PartialWriteTest : public ParityCoreTest {};

std::string PathName(const ::testing::TestParamInfo<bool>& p) { return p.param ? "NVMe" : "Serialised"; }

// Stripe 0 of these arrays keeps its parity on element 0; data unit i lies on element i + 1.
struct RmwCase {
  const char* name;
  uint32_t members;
  bool is4K, forced;  // forced: the array's flag sends every write piece to the read-modify-write
  uint64_t lba;
  uint32_t count;
  std::set<Range> reads, writes;
};
const RmwCase kRmwCases[] = {
    {"3 members, one whole unit", 3, false, false, 128, 128, {{1, 0, 128}}, {{2, 0, 128}, {0, 0, 128}}},
    {"inside a unit from offset 40 for 10 sectors", 4, false, true, 40, 10,
     {{1, 32, 32}, {2, 32, 32}, {3, 32, 32}}, {{1, 32, 32}, {0, 32, 32}}},
    {"inside a unit, 4K sectors", 4, true, true, 5, 2, {{1, 4, 4}, {2, 4, 4}, {3, 4, 4}}, {{1, 4, 4}, {0, 4, 4}}},
    {"5 members from unit 1 to the stripe end", 5, false, false, 128, 384, {{1, 0, 128}},
     {{2, 0, 128}, {3, 0, 128}, {4, 0, 128}, {0, 0, 128}}},
};

class RmwPaths : public PartialWriteTest, public ::testing::WithParamInterface<bool> {};

// The read-modify-write reads only the data members the piece does not wholly overwrite, over the
// sub-range, never the parity; it writes the changed units and the parity there.
TEST_P(RmwPaths, ReadsOnlyWhatThePieceDoesNotOverwrite) {
  const bool nvme = GetParam();
  uint32_t handle = 1;
  for (const RmwCase& c : kRmwCases) {
    SCOPED_TRACE(c.name);
    fixtures::ParityModel model({});
    TV_CoreLogicalDevice* array = Filled(handle, c.members, 1, c.is4K, nvme, &model);
    if (c.forced) array->ArrayFlags |= 0x100;
    const InFlight before = InFlight::Now();
    const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
    const uint32_t lookups = TV_IoStatistics.RmwMemberLookups;
    WriteChecked(handle, c.lba, c.count, 7 + handle, nvme, &model);
    EXPECT_EQ(Seen(handle, false), c.reads);
    EXPECT_EQ(Seen(handle, true), c.writes);
    EXPECT_EQ(TV_IoStatistics.RmwMemberLookups - lookups, nvme ? 0 : c.members);
    EXPECT_EQ(MismatchesExcept(handle, model, {}), 0u);
    ExpectSettled(before, nvmeIocs, nvmeBuffers);
    ExpectReadBack(handle, 0, (uint32_t)model.layout().StripeSectors(), nvme);
    handle++;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RmwPaths, ::testing::Bool(), PathName);

// A data unit whose sub-range the cache holds is not read: the piece takes the tag's own buffers,
// which then hold the new data; the written unit reads back from the cache.
TEST_F(PartialWriteTest, RmwTakesValidSubRangesFromTheCache) {
  fixtures::ParityModel model({});
  Filled(1, 3, 1, false, false, &model);
  HostIo* cache = NewIo(1, 0, 256, TV_IOC_READ);  // both data units into the cache
  TV_CoreLogicalDeviceTable[1]->CacheSetting = TV_CACHE_READ;
  Perform(cache);
  ASSERT_EQ(cache->status(), TV_STATUS_SUCCESS);
  bus_.ClearLog();
  const uint32_t lookups = TV_IoStatistics.RmwMemberLookups, hits = TV_IoStatistics.RmwMemberHits;
  HostIo* write = NewIo(1, 128, 128, TV_IOC_WRITE, 21);
  Perform(write);
  ASSERT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(Seen(1, false), std::set<Range>{}) << "unit 0 came from the cache";
  EXPECT_EQ(Seen(1, true), (std::set<Range>{{2, 0, 128}, {0, 0, 128}}));
  EXPECT_EQ(TV_IoStatistics.RmwMemberLookups - lookups, 3u);
  EXPECT_GE(TV_IoStatistics.RmwMemberHits - hits, 2u);
  model.Write(128, 128, write->data.get());
  Remember(128, 128, write->data.get(), 512);
  EXPECT_EQ(MismatchesExcept(1, model, {}), 0u);
  bus_.ClearLog();
  ExpectReadBack(1, 10, 100, false);
  ExpectReadBack(1, 138, 100, false);
  EXPECT_EQ(Seen(1, false), std::set<Range>{}) << "the new data is in the tag's buffers";
}

// A member the map refuses: rebuilt from the parity when the piece needs its old data, left out
// when it is the parity or a unit the piece overwrites. Two members refused fail the piece, and
// nothing of it is written.
TEST_F(PartialWriteTest, RmwOnADegradedStripe) {
  struct Case {
    const char* name;
    uint32_t members;
    bool forced;
    uint64_t lba;
    uint32_t count;
    std::vector<uint32_t> refused;
    uint32_t status;
    std::set<Range> reads, writes;
  } cases[] = {
      {"the missing member is among those read", 3, false, 128, 128, {1}, TV_STATUS_SUCCESS,
       {{0, 0, 128}, {2, 0, 128}}, {{2, 0, 128}, {0, 0, 128}}},
      {"the parity is missing, every data member read", 4, true, 40, 10, {0}, TV_STATUS_SUCCESS,
       {{1, 32, 32}, {2, 32, 32}, {3, 32, 32}}, {{1, 32, 32}}},
      {"the overwritten member is missing", 3, false, 128, 128, {2}, TV_STATUS_SUCCESS, {{1, 0, 128}}, {{0, 0, 128}}},
      {"two members missing", 3, false, 128, 128, {1, 0}, TV_STATUS_UNAVAILABLE, {}, {}},
  };
  for (bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, c.members, 1, false, nvme, &model);
      if (c.forced) array->ArrayFlags |= 0x100;
      for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      HostIo* write = NewIo(handle, c.lba, c.count, TV_IOC_WRITE, 30 + handle);
      Go(write, nvme);
      ASSERT_EQ(write->completions, 1);
      EXPECT_EQ(write->status(), c.status);
      if (c.status == TV_STATUS_SUCCESS) {
        EXPECT_EQ(Seen(handle, false), c.reads);
      }
      EXPECT_EQ(Seen(handle, true), c.writes);
      if (c.status == TV_STATUS_SUCCESS) model.Write(c.lba, c.count, write->data.get());
      EXPECT_EQ(MismatchesExcept(handle, model, c.refused), 0u) << "the parity covers the missing unit";
      ExpectSettled(before, nvmeIocs, nvmeBuffers);
      handle++;
    }
  }
}

// Medium errors in the read phase: one failing member is rebuilt; on two members at different
// sectors the sector recovery regenerates each sector and rewrites it to the member that reported
// it, with 1130 and 1052 per sector; at one sector on two members, or a missing member and a medium
// error, the piece fails and writes nothing.
TEST_F(PartialWriteTest, RmwRepairsMediumErrorsSectorBySector) {
  struct Case {
    const char* name;
    bool is4K;
    uint64_t lba;
    uint32_t count;
    std::vector<std::pair<uint32_t, uint64_t>> bad;  // element, member offset
    std::vector<uint32_t> refused;
    uint32_t status;
    std::vector<uint64_t> rewritten;  // array blocks
  } cases[] = {
      {"one member unreadable", false, 40, 10, {{2, 40}}, {}, TV_STATUS_SUCCESS, {}},
      {"two members at different sectors", false, 40, 10, {{2, 35}, {3, 50}}, {}, TV_STATUS_SUCCESS, {128 + 35, 256 + 50}},
      {"member 0 and another", false, 40, 10, {{1, 32}, {3, 63}}, {}, TV_STATUS_SUCCESS, {32, 256 + 63}},
      {"two members at one sector", false, 40, 10, {{2, 45}, {3, 45}}, {}, TV_STATUS_UNAVAILABLE, {}},
      {"a missing member and a medium error", false, 40, 10, {{2, 45}}, {1}, TV_STATUS_UNAVAILABLE, {}},
      {"4K sectors", true, 5, 2, {{2, 5}, {3, 6}}, {}, TV_STATUS_SUCCESS, {16 + 5, 32 + 6}},
  };
  for (bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, 4, 1, c.is4K, nvme, &model);
      array->ArrayFlags |= 0x100;
      for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
      for (auto [e, offset] : c.bad) Disk(handle, e)->AddMediumError({array->SpanTable[0][e].DataStart + offset, 1});
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      const size_t events = host.events.size();
      HostIo* write = NewIo(handle, c.lba, c.count, TV_IOC_WRITE, 50 + handle);
      Go(write, nvme);
      ASSERT_EQ(write->completions, 1);
      EXPECT_EQ(write->status(), c.status);
      DeliverReports();
      EXPECT_EQ(Rewritten(events), c.rewritten);
      if (c.status == TV_STATUS_SUCCESS) {
        model.Write(c.lba, c.count, write->data.get());
        EXPECT_EQ(array->SpanTable[0][1].Flags & TV_ELEMENT_FAILED, 0u) << "a medium error fails no element";
      } else {
        EXPECT_EQ(Seen(handle, true), std::set<Range>{}) << "nothing of the piece is written";
      }
      EXPECT_EQ(MismatchesExcept(handle, model, c.refused), 0u);
      ExpectSettled(before, nvmeIocs, nvmeBuffers);
      for (auto [e, offset] : c.bad) Disk(handle, e)->ClearMediumErrors();
      handle++;
    }
  }
}

// Member replies other than medium errors: a read that times out (35) is a failed member, rebuilt
// from the others while its element is failed; a member gone between the read and the write phase
// (its write ends with 11) is the one member the write may lose. The piece succeeds and the parity
// covers what the member did not take. (A read that times out is shown on the NVMe path, whose
// element errors are handled after the machine: on this fixture's serialised core the element
// error revalidates an array whose elements have no disk records and takes it offline.)
TEST_F(PartialWriteTest, MemberRepliesOtherThanMediumErrors) {
  struct Case {
    const char* name;
    bool rmw;  // the array's flag sends the piece to the read-modify-write, else the single-unit write
    uint32_t element;
    bool onWrite;  // the reply ends the member's write, else its read
    uint32_t reply;
  } const cases[] = {
      {"a read-modify-write read times out", true, 2, false, 35},
      {"a read-modify-write member gone before its write", true, 1, true, 11},
      {"the old data read times out", false, 1, false, 35},
      {"the data member gone before its write", false, 1, true, 11},
      {"the parity member gone before its write", false, 0, true, 11},
  };
  for (const bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      if (!nvme && !c.onWrite) continue;
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, 4, 1, false, nvme, &model);
      if (c.rmw) array->ArrayFlags |= 0x100;
      ListMembers(array);
      const uint16_t drive = drives_.at(handle)[c.element];
      bus_.reply = [&](const TV_IOC* io) -> uint32_t {
        return io->Handle == drive && ((io->Flags & TV_IOC_WRITE) != 0) == c.onWrite ? c.reply : 0;
      };
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      HostIo* write = NewIo(handle, 40, 10, TV_IOC_WRITE, 110 + handle);
      Go(write, nvme);
      bus_.reply = nullptr;
      ASSERT_EQ(write->completions, 1);
      EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
      DeliverReports();
      EXPECT_TRUE(array->SpanTable[0][c.element].Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_OFFLINE));
      model.Write(40, 10, write->data.get());
      EXPECT_EQ(MismatchesExcept(handle, model, {c.element}), 0u) << "the parity covers the member";
      ExpectSettled(before, nvmeIocs, nvmeBuffers);
      handle++;
    }
  }
}

// ---- Single-unit write ----------------------------------------------------------------------------

struct UnitCase {
  const char* name;
  bool is4K;
  uint64_t lba;
  uint32_t count;
  std::set<Range> io;  // read, then written: the data member and the parity member
};
const UnitCase kUnitCases[] = {
    {"sectors 40 to 49", false, 40, 10, {{1, 40, 10}, {0, 40, 10}}},
    {"offset 100 to the unit end", false, 100, 28, {{1, 100, 28}, {0, 100, 28}}},
    {"a whole unit", false, 128, 128, {{2, 0, 128}, {0, 0, 128}}},
    {"4K sectors, inside a quarter", true, 5, 2, {{1, 5, 2}, {0, 5, 2}}},
    {"4K sectors, across quarters", true, 19, 12, {{2, 3, 12}, {0, 3, 12}}},
};

class UnitPaths : public PartialWriteTest, public ::testing::WithParamInterface<bool> {};

// The single-unit write reads the old data and the old parity over the written range only and
// writes both there.
TEST_P(UnitPaths, ReadsAndWritesTheWrittenRangeOnly) {
  const bool nvme = GetParam();
  uint32_t handle = 1;
  for (const UnitCase& c : kUnitCases) {
    SCOPED_TRACE(c.name);
    fixtures::ParityModel model({});
    Filled(handle, 4, 1, c.is4K, nvme, &model);
    const InFlight before = InFlight::Now();
    const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
    WriteChecked(handle, c.lba, c.count, 60 + handle, nvme, &model);
    EXPECT_EQ(Seen(handle, false), c.io);
    EXPECT_EQ(Seen(handle, true), c.io);
    EXPECT_EQ(MismatchesExcept(handle, model, {}), 0u);
    ExpectSettled(before, nvmeIocs, nvmeBuffers);
    ExpectReadBack(handle, 0, (uint32_t)model.layout().StripeSectors(), nvme);
    handle++;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UnitPaths, ::testing::Bool(), PathName);

// Old values valid in the cache are not read: both valid, no read at all and the tags' buffers
// updated in place; the parity valid and the data not, only the data read.
TEST_F(PartialWriteTest, UnitWriteTakesValidOldValuesFromTheCache) {
  fixtures::ParityModel model({});
  Filled(1, 4, 1, false, false, &model);
  struct Step {
    const char* name;
    uint64_t lba;
    uint32_t count;
    std::set<Range> reads;
    uint32_t parityHits, dataHits;
  } steps[] = {
      {"nothing cached", 32, 18, {{1, 32, 18}, {0, 32, 18}}, 0, 0},
      {"both old values cached", 32, 18, {}, 2, 2},
      {"only the parity cached", 168, 10, {{2, 40, 10}}, 2, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bus_.ClearLog();
    const uint32_t parityHits = TV_IoStatistics.ParityOldValueHits, dataHits = TV_IoStatistics.DataOldValueHits;
    HostIo* write = NewIo(1, step.lba, step.count, TV_IOC_WRITE, 70 + (uint32_t)step.lba);
    Perform(write);
    ASSERT_EQ(write->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(Seen(1, false), step.reads);
    EXPECT_EQ(Seen(1, true).size(), 2u);
    EXPECT_EQ(TV_IoStatistics.ParityOldValueHits - parityHits, step.parityHits);
    EXPECT_EQ(TV_IoStatistics.DataOldValueHits - dataHits, step.dataHits);
    model.Write(step.lba, step.count, write->data.get());
    EXPECT_EQ(MismatchesExcept(1, model, {}), 0u);
  }
}

// A data line holding dirty data takes the piece through the cached write path: no member IO.
TEST_F(PartialWriteTest, UnitWriteIntoADirtyLineStaysInTheCache) {
  fixtures::ParityModel model({});
  TV_CoreLogicalDevice* array = Filled(1, 4, 1, false, false, &model);
  array->CacheSetting = TV_CACHE_WRITE_BACK;
  const uint32_t battery = TV_BatteryIsOk;
  TV_BatteryIsOk = 0;  // the write itself goes uncached
  TV_CacheTag* dirty = DirtyLine(1, 0, 0);
  ASSERT_NE(dirty, nullptr);
  HostIo* write = NewIo(1, 40, 10, TV_IOC_WRITE, 80);
  Perform(write);
  EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(bus_.log().size(), 0u) << "no member IO";
  EXPECT_EQ(TV_DirtyLru.Entries, 1u);
  ASSERT_NE(dirty->Image.BufferAddress[1], 0u);
  EXPECT_EQ(memcmp(reinterpret_cast<uint8_t*>(dirty->Image.BufferAddress[1]) + 8 * 512, write->data.get(), 10 * 512), 0);
  EXPECT_EQ(dirty->Image.DirtyMask[1], 0x3FFu << 8);
  EXPECT_EQ(dirty->Image.DirtyMask[0], 0xFFFFFFFFu) << "the line's earlier dirty data stays";
  TV_BatteryIsOk = battery;
}

// ---- Data rebuild of the single-unit write --------------------------------------------------------

// Stripe 0 of a 4-member array: the piece 40-49 lies in unit 0 (element 1), the parity on element
// 0; the rebuild reads quarter 1 of units 1 and 2 (elements 2 and 3).
struct RebuildCase {
  const char* name;
  uint64_t lba;
  uint32_t count;
  std::vector<std::pair<uint32_t, uint64_t>> bad;  // element, member offset
  std::vector<uint32_t> refused;
  uint32_t status;
  std::set<Range> reads, writes;
  std::vector<uint64_t> rewritten;  // array blocks named by the repair events
};
const RebuildCase kRebuildCases[] = {
    {"the data member missing", 40, 10, {}, {1}, TV_STATUS_SUCCESS,
     {{0, 40, 10}, {2, 32, 32}, {3, 32, 32}}, {{0, 40, 10}}, {}},
    {"the old data unreadable", 40, 10, {{1, 45}}, {}, TV_STATUS_SUCCESS,
     {{1, 40, 10}, {0, 40, 10}, {2, 32, 32}, {3, 32, 32}}, {{1, 40, 10}, {0, 40, 10}}, {40}},
    {"the old parity unreadable", 40, 10, {{0, 49}}, {}, TV_STATUS_SUCCESS,
     {{1, 40, 10}, {0, 40, 10}, {2, 32, 32}, {3, 32, 32}}, {{1, 40, 10}, {0, 40, 10}}, {40}},
    {"the old data and a rebuild read unreadable at other sectors", 40, 10, {{1, 42}, {2, 47}}, {},
     TV_STATUS_SUCCESS, {}, {}, {42, 128 + 47}},
    {"a range of one sector", 40, 1, {{1, 40}, {3, 41}}, {}, TV_STATUS_SUCCESS, {}, {}, {40}},
    {"the old data and a rebuild read unreadable at one sector", 40, 10, {{1, 45}, {2, 45}}, {},
     TV_STATUS_UNAVAILABLE, {}, {}, {}},
    {"a rebuild member missing as well", 40, 10, {{1, 45}}, {3}, TV_STATUS_UNAVAILABLE,
     {{1, 40, 10}, {0, 40, 10}}, {}, {}},
};

class UnitRebuildPaths : public PartialWriteTest, public ::testing::WithParamInterface<bool> {};

// Exactly one old value missing or unreadable: it is rebuilt from the other and the stripe's other
// data units, a medium error on it is written back, failing rebuild reads go to the sector
// recovery; the write goes on. Sectors no member can give, or a second member lost, fail the
// piece and nothing of it is written.
TEST_P(UnitRebuildPaths, RebuildsTheOldValueItCannotRead) {
  const bool nvme = GetParam();
  uint32_t handle = 1;
  for (const RebuildCase& c : kRebuildCases) {
    SCOPED_TRACE(c.name);
    fixtures::ParityModel model({});
    TV_CoreLogicalDevice* array = Filled(handle, 4, 1, false, nvme, &model);
    for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
    for (auto [e, offset] : c.bad) Disk(handle, e)->AddMediumError({array->SpanTable[0][e].DataStart + offset, 1});
    const InFlight before = InFlight::Now();
    const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
    const size_t events = host.events.size();
    HostIo* write = NewIo(handle, c.lba, c.count, TV_IOC_WRITE, 90 + handle);
    Go(write, nvme);
    ASSERT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), c.status);
    DeliverReports();
    EXPECT_EQ(Rewritten(events), c.rewritten);
    if (!c.reads.empty()) {
      EXPECT_EQ(Seen(handle, false), c.reads);
    }
    if (c.status == TV_STATUS_SUCCESS) {
      if (!c.writes.empty()) {
        EXPECT_EQ(Seen(handle, true), c.writes);
      }
      model.Write(c.lba, c.count, write->data.get());
      Remember(c.lba, c.count, write->data.get(), 512);
      for (uint32_t e = 0; e < 4 && c.refused.empty(); e++) {
        EXPECT_EQ(array->SpanTable[0][e].Flags & TV_ELEMENT_FAILED, 0u) << "a medium error fails no element";
      }
    } else {
      EXPECT_EQ(Seen(handle, true), std::set<Range>{}) << "nothing of the piece is written";
    }
    EXPECT_EQ(MismatchesExcept(handle, model, c.refused), 0u) << "the parity covers a missing unit";
    ExpectSettled(before, nvmeIocs, nvmeBuffers);
    for (auto [e, offset] : c.bad) Disk(handle, e)->ClearMediumErrors();
    if (c.refused.empty() && c.status == TV_STATUS_SUCCESS)
      ExpectReadBack(handle, 0, (uint32_t)model.layout().StripeSectors(), nvme);
    handle++;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UnitRebuildPaths, ::testing::Bool(), PathName);

// A rebuild unit the cache holds clean and valid is not read: its tag's buffers serve it. A rebuild
// unit whose line holds dirty data is read from the member into fresh buffers, and the line keeps
// its dirty data on the Dirty LRU.
TEST_F(PartialWriteTest, UnitRebuildUsesCleanLinesAndLeavesDirtyLinesDirty) {
  fixtures::ParityModel model({});
  TV_CoreLogicalDevice* array = Filled(1, 4, 1, false, false, &model);
  array->CacheSetting = TV_CACHE_READ;
  HostIo* cache = NewIo(1, 128, 128, TV_IOC_READ);  // unit 1 into the cache
  Perform(cache);
  ASSERT_EQ(cache->status(), TV_STATUS_SUCCESS);
  TV_CacheTag* dirty = DirtyLine(1, 256, 1);  // unit 2's line
  ASSERT_NE(dirty, nullptr);
  array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;  // the old data must be rebuilt
  bus_.ClearLog();
  const uint32_t freeIocs = InFlight::Now().freeIocs;
  const uint32_t buffers = TV_CacheBufferCount + TV_CleanLru.BufferCount;
  const uint32_t lookups = TV_IoStatistics.DataOldValueLookups, hits = TV_IoStatistics.DataOldValueHits;
  HostIo* write = NewIo(1, 40, 10, TV_IOC_WRITE, 95);
  Perform(write);
  ASSERT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(Seen(1, false), (std::set<Range>{{0, 40, 10}, {3, 32, 32}})) << "unit 1 came from the cache";
  EXPECT_EQ(Seen(1, true), (std::set<Range>{{0, 40, 10}}));
  EXPECT_EQ(TV_IoStatistics.DataOldValueLookups - lookups, 4u) << "two of the unit write, two of the rebuild";
  EXPECT_EQ(TV_IoStatistics.DataOldValueHits - hits, 2u) << "the refused data member counts once, unit 1 once";
  model.Write(40, 10, write->data.get());
  EXPECT_EQ(MismatchesExcept(1, model, {1}), 0u) << "the parity was made from the member's data";
  EXPECT_EQ(TV_DirtyLru.Entries, 1u);
  EXPECT_EQ(dirty->Image.DirtyMask[1], 0xFFFFFFFFu);
  ASSERT_NE(dirty->Image.BufferAddress[1], 0u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(dirty->Image.BufferAddress[1])[100], 0x5A) << "the dirty data stays";
  EXPECT_EQ(InFlight::Now().freeIocs, freeIocs);
  EXPECT_EQ(TV_CacheBufferCount + TV_CleanLru.BufferCount, buffers);
}

// The rebuild's read step is an injection point: a rebuild read it fails is a second lost member.
TEST_F(PartialWriteTest, AnInjectedRebuildReadFailureFailsThePiece) {
  fixtures::ParityModel model({});
  TV_CoreLogicalDevice* array = Filled(1, 4, 1, false, false, &model);
  array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
  uint32_t point = 0;
  for (uint32_t k = 1; k < TV_ErrorInjectionCount; k++)
    if (!strcmp(TV_ErrorInjectionTable[k].Name, "TV_UncachedNonStripeWriteDataRebuildDoneReadData")) point = k;
  ASSERT_NE(point, 0u);
  ASSERT_EQ(TV_ArmErrorInjection(TV_INJECTION_PLAIN, point, 1, 0), TV_STATUS_SUCCESS);
  const InFlight before = InFlight::Now();
  HostIo* write = NewIo(1, 40, 10, TV_IOC_WRITE, 96);
  Perform(write);
  EXPECT_EQ(write->status(), TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(TV_ErrorInjectionTable[point].Remaining, 0u);
  EXPECT_EQ(Seen(1, true), std::set<Range>{});
  EXPECT_EQ(MismatchesExcept(1, model, {}), 0u);
  ExpectSettled(before, TV_NVMeIocFreeCount, TV_NVMeBufferFreeCount);
}

// ---- Seeded random writes ---------------------------------------------------------------------------

// RAID5 of 3, 4 and 5 members and a RAID50 of 2 x 3.
const std::pair<uint32_t, uint32_t> kRandomShapes[] = {{3, 1}, {4, 1}, {5, 1}, {3, 2}};

class RandomWritePaths : public PartialWriteTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// Writes of 1 to 2W sectors at any offset of the first stripes, in seeded batches: after each batch
// the member images equal the reference model and the array reads back what was written; on the
// serialised path every piece took the machine the cut and the cost rule give it. A last batch runs
// with one member gone: every write succeeds and the parity covers the missing member's units.
TEST_P(RandomWritePaths, MemberImagesFollowTheModel) {
  const auto [nvme, is4K] = GetParam();
  uint32_t handle = 1;
  for (const auto& [members, spans] : kRandomShapes) {
    SCOPED_TRACE(std::to_string(spans) + " x " + std::to_string(members));
    TV_CoreLogicalDevice* array = Raid5(handle, members, spans, is4K, nvme);
    drives_[handle] = Drives(handle);
    fixtures::ParityModel model = ModelOf(array);
    shadow_.clear();
    const uint64_t W = model.layout().StripeSectors();
    const uint64_t area = 4 * spans * W;
    std::mt19937 rng(1000 + handle);
    const InFlight before = InFlight::Now();
    const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
    for (uint32_t batch = 0; batch < 3; batch++) {
      const bool degraded = batch == 2;
      if (degraded) array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
      fixtures::ParityPieces expected;
      const uint32_t full = TV_IoStatistics.FullStripeWrites, rmw = TV_IoStatistics.RmwMemberLookups,
                     unit = TV_IoStatistics.ParityOldValueLookups;
      for (uint32_t k = 0; k < 4; k++) {
        const uint32_t count = 1 + (uint32_t)(rng() % (2 * W));
        const uint64_t lba = rng() % (area - count + 1);
        SCOPED_TRACE("write " + std::to_string(lba) + " + " + std::to_string(count));
        WriteChecked(handle, lba, count, rng(), nvme, &model);
        const fixtures::ParityPieces pieces = fixtures::PiecesOf(model.layout(), lba, count);
        expected.fullStripes += pieces.fullStripes;
        expected.readModifyWrites += pieces.readModifyWrites;
        expected.unitWrites += pieces.unitWrites;
      }
      EXPECT_EQ(MismatchesExcept(handle, model, degraded ? std::vector<uint32_t>{1} : std::vector<uint32_t>{}), 0u)
          << "batch " << batch;
      if (!nvme) {
        EXPECT_EQ(TV_IoStatistics.FullStripeWrites - full, expected.fullStripes);
        EXPECT_EQ(TV_IoStatistics.RmwMemberLookups - rmw, members * expected.readModifyWrites);
        EXPECT_EQ(TV_IoStatistics.ParityOldValueLookups - unit, 2 * expected.unitWrites);
      }
      const uint64_t written = degraded ? 0 : shadow_.size() / model.layout().sectorBytes;
      for (uint64_t at = 0; at < written; at += 2 * W)
        ExpectReadBack(handle, at, (uint32_t)std::min<uint64_t>(2 * W, written - at), nvme);
    }
    ExpectSettled(before, nvmeIocs, nvmeBuffers);
    handle++;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RandomWritePaths, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& p) {
                           return std::string(std::get<0>(p.param) ? "NVMe" : "Serialised") +
                                  (std::get<1>(p.param) ? "4K" : "512");
                         });

// The flags of the element a case fails, when the host heard of its write.
uint32_t gFailedElement, gFailedFlagsAtCompletion;
void NoteFailedElementThenDone(TV_IOC* ioc) {
  gFailedFlagsAtCompletion = TV_CoreLogicalDeviceTable[ioc->Handle]->SpanTable[0][gFailedElement].Flags;
  reinterpret_cast<HostIo*>(ioc)->completions++;
  g_completed.push_back(ioc);
}

// A piece written without a member that failed under it is answered only once the commit that
// fails the member's element has run (it marks the element for rebuild): a cut before the commit
// would bring the member back current with its old unit in the stripe. On the NVMe path the
// failure reaches the serialised core as a report, and the piece waits for it and the commit.
TEST_F(PartialWriteTest, APieceThatMissedAMemberEndsAfterTheElementFailureIsCommitted) {
  struct Case {
    const char* name;
    bool rmw;
    uint64_t lba;
    uint32_t count, element;
  } const cases[] = {
      {"read-modify-write, a data member fails", true, 40, 10, 1},
      {"read-modify-write, the parity member fails", true, 40, 10, 0},
      {"single unit, the data member fails", false, 40, 10, 1},
      {"single unit, the parity member fails", false, 40, 10, 0},
      {"full stripe, a data member fails", false, 0, 384, 1},
  };
  uint32_t handle = 1;
  for (const bool nvme : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      fixtures::ParityModel model({});
      TV_CoreLogicalDevice* array = Filled(handle, 4, 1, false, nvme, &model);
      if (c.rmw) array->ArrayFlags |= 0x100;
      ListMembers(array);
      Disk(handle, c.element)->SetFailed(true);
      const LONG nvmeIocs = TV_NVMeIocFreeCount;
      HostIo* write = NewIo(handle, c.lba, c.count, TV_IOC_WRITE, 120 + handle);
      write->ioc()->Callback = NoteFailedElementThenDone;
      gFailedElement = c.element;
      gFailedFlagsAtCompletion = 0;
      nvme ? PerformNVMe(write) : Perform(write);
      if (nvme) {
        EXPECT_EQ(write->completions, 0) << "answered before the failure reached the core";
        DeliverReports();
      }
      Disk(handle, c.element)->SetFailed(false);
      ASSERT_EQ(write->completions, 1);
      EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
      EXPECT_EQ(gFailedFlagsAtCompletion & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED),
                TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)
          << "answered before the commit";
      EXPECT_NE(TV_DriveErrorIoc, nullptr) << "the committer is idle";
      EXPECT_EQ(TV_NVMeIocFreeCount, nvmeIocs) << "the report went back to the pool";
      model.Write(c.lba, c.count, write->data.get());
      EXPECT_EQ(MismatchesExcept(handle, model, {c.element}), 0u);
      handle++;
    }
  }
}

}  // namespace
}  // namespace tvtest
