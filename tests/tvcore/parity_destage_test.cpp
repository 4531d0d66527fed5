// The destage of RAID5 and RAID50 write-back caches on the test bus: which of the four stripe
// flushes a stripe's cache contents choose, which member ranges each reads and writes, seeded
// cached writes destaged against the reference model, and flushes with members missing or
// failing.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "parity_core_fixture.h"
#include "tv/cache.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/parity.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {

class DestageTest : public ParityCoreTest {
 protected:
  void SetUp() override {
    ParityCoreTest::SetUp();
    TV_BatteryIsOk = TV_CacheBudgetEnabled = TV_ConfigInitDone = 1;
  }
  void TearDown() override {
    TV_BatteryIsOk = 0;
    ParityCoreTest::TearDown();
  }
  // A RAID5 (or RAID50) whose first stripes hold a full-stripe pattern, its cache write-back.
  TV_CoreLogicalDevice* WriteBack(uint32_t handle, uint32_t members, uint32_t spans, bool is4K,
                                  fixtures::ParityModel* model) {
    TV_CoreLogicalDevice* array = Filled(handle, members, spans, is4K, false, model);
    array->CacheSetting = TV_CACHE_WRITE_BACK;
    return array;
  }
  // The lazy writer runs until the cache holds no dirty line and no flush is left.
  void Drain() {
    for (int pass = 0; pass < 2000 && (TV_DirtyLru.Entries || TV_ActiveRaid5Flushes); pass++) {
      TV_LazyWriter();
      TV_RunCallbackReadyQueue();
      RunLoop();
    }
    EXPECT_EQ(TV_DirtyLru.Entries, 0u);
    EXPECT_EQ(TV_ActiveRaid5Flushes, 0u);
    EXPECT_EQ(TV_OpenWriteHoles, 0u);
  }
  struct Kinds {
    uint32_t full, merged, unit;
  };
  static Kinds KindsNow() {
    return {TV_IoStatistics.FullStripeWrites, TV_IoStatistics.MergedStripeFlushes, TV_IoStatistics.PerUnitStripeFlushes};
  }
};

struct ArrayCase {
  const char* name;
  uint32_t members, spans;
};
const ArrayCase kArrays[] = {{"3 members", 3, 1}, {"4 members", 4, 1}, {"5 members", 5, 1}, {"2x3 RAID50", 3, 2}};

class DestageSectors : public DestageTest, public ::testing::WithParamInterface<bool> {};

// Seeded cached writes, some whole stripes, some scattered sectors: once the lazy writer has
// drained the cache the members hold what the model says and reads return the data; every IOC,
// buffer and tracked IOC is back and no flush or write hole is left open.
TEST_P(DestageSectors, SeededCachedWritesDrainToTheModel) {
  const bool is4K = GetParam();
  uint32_t handle = 1;
  const Kinds start = KindsNow();
  for (const ArrayCase& c : kArrays) {
    SCOPED_TRACE(c.name);
    fixtures::ParityModel model({});
    shadow_.clear();
    TV_CoreLogicalDevice* array = WriteBack(handle, c.members, c.spans, is4K, &model);
    const uint32_t U = is4K ? 16 : 128;
    const uint64_t W = model.layout().StripeSectors(), span = 4 * W * c.spans;
    const InFlight before = InFlight::Now();
    std::mt19937 random(handle * 77);
    for (int k = 0; k < 16; k++) {
      uint64_t lba;
      uint32_t count;
      switch (k % 4) {
        case 0:  // a whole stripe
          lba = (random() % (span / W)) * W;
          count = (uint32_t)W;
          break;
        case 1:  // a few sectors
          lba = random() % span;
          count = 1 + random() % 9;
          break;
        case 2:  // a unit and a bit
          lba = random() % span;
          count = U + random() % U;
          break;
        default:  // one quarter
          lba = (random() % (span / (U / 4))) * (U / 4);
          count = U / 4;
          break;
      }
      if (lba + count > span) count = (uint32_t)(span - lba);
      WriteChecked(handle, lba, count, 1000 + k + handle * 100, false, &model);
    }
    Drain();
    EXPECT_EQ(Mismatches(handle, model), 0u);
    ExpectReadBack(handle, 0, (uint32_t)span, false);
    EXPECT_EQ(array->State, TV_LD_NORMAL);
    ExpectSettled(before, TV_NVMeIocFreeCount, TV_NVMeBufferFreeCount);
    handle++;
  }
  const Kinds end = KindsNow();
  EXPECT_GT(end.full, start.full);
  EXPECT_GT(end.merged, start.merged);
  EXPECT_GT(end.unit, start.unit);
}
INSTANTIATE_TEST_SUITE_P(Arrays, DestageSectors, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Sectors4K" : "Sectors512"); });

// One stripe's lines as a restored cache image holds them: line `unit` of stripe 0 (the parity
// line when unit is members - 1) gets sectors [first, last] valid and dirty in buffers of `fill`;
// a data line's sectors go into the model and the shadow.
struct DirtyRun {
  uint32_t unit, first, last;
};

class DestageChoiceTest : public DestageTest {
 protected:
  void MakeDirty(uint32_t handle, const DirtyRun& r, uint8_t fill, fixtures::ParityModel* model) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    const uint32_t n = array->ElementsPerSpan, U = array->Is4K ? 16 : 128, q = U / 4;
    const uint32_t bytes = SectorBytes(handle);
    const bool parity = r.unit + 1 == n;
    TV_IOC probe{};
    probe.DeviceKey = handle | (parity ? TV_PARITY_CHILD : 0);
    probe.LineLba = parity ? 0 : (uint64_t)r.unit * U;
    probe.Flags = array->Is4K ? TV_IOC_4K : 0;
    probe.Callback = [](TV_IOC*) {};
    TV_TagGetLock(&probe);
    RunLoop();
    TV_RunCallbackReadyQueue();  // the granted probe leaves the ready queue before its frame ends
    TV_CacheTag* tag = probe.pTag;
    ASSERT_NE(tag, nullptr);
    for (uint32_t s = r.first; s <= r.last; s++) {
      uint64_t& buffer = tag->Image.BufferAddress[s / q];
      if (!buffer) buffer = TV_CacheBufferStack[--TV_CacheBufferCount];
      memset(reinterpret_cast<uint8_t*>(buffer) + (s % q) * bytes, fill, bytes);
      tag->ValidMask[s / q] |= 1u << (s % q);
      tag->Image.DirtyMask[s / q] |= 1u << (s % q);
    }
    TV_TagWriteImage(tag);
    TV_TagReleaseLock(&probe);
    TV_TagToDirtyLru(tag);
    if (parity) return;
    const uint32_t count = r.last - r.first + 1;
    std::vector<uint8_t> data((size_t)count * bytes, fill);
    const uint64_t lba = (uint64_t)r.unit * U + r.first;
    model->Write(lba, count, data.data());
    Remember(lba, count, data.data(), bytes);
  }
};

enum FlushKind : uint32_t { kFull, kMerged, kPerUnit };

// Stripe 0 keeps its parity on element 0; data unit i lies on element i + 1.
struct ChoiceCase {
  const char* name;
  uint32_t members;
  bool is4K, forced;  // forced: the array's flag asks for the merged flush
  std::vector<DirtyRun> dirty;
  std::vector<uint32_t> cleanUnits;  // read into the cache first
  std::vector<uint32_t> refused;     // elements the map refuses
  FlushKind kind;
  std::set<Range> reads, writes;
};
const ChoiceCase kChoices[] = {
    {"three data lines wholly dirty: full stripe", 4, false, false, {{0, 0, 127}, {1, 0, 127}, {2, 0, 127}}, {}, {},
     kFull, {}, {{1, 0, 128}, {2, 0, 128}, {3, 0, 128}, {0, 0, 128}}},
    {"the same with 4096-byte sectors", 4, true, false, {{0, 0, 15}, {1, 0, 15}, {2, 0, 15}}, {}, {}, kFull, {},
     {{1, 0, 16}, {2, 0, 16}, {3, 0, 16}, {0, 0, 16}}},
    {"5 members, one line dirty at 100-110 (M 6, R 3): per unit", 5, false, false, {{0, 100, 110}}, {}, {}, kPerUnit,
     {{1, 100, 11}, {0, 100, 11}}, {{1, 100, 11}, {0, 100, 11}}},
    {"3 members, the other data line valid (M 3, R 3): a tie goes per unit", 3, false, false, {{0, 5, 9}}, {1}, {},
     kPerUnit, {{1, 5, 5}, {0, 5, 5}}, {{1, 5, 5}, {0, 5, 5}}},
    {"a dirty member missing: merged, rebuilt from the parity", 4, false, false, {{0, 10, 20}}, {}, {1}, kMerged,
     {{2, 0, 32}, {3, 0, 32}, {0, 0, 32}}, {{0, 0, 32}}},
    {"a clean data member missing: by cost", 4, false, false, {{0, 100, 110}}, {}, {2}, kPerUnit,
     {{1, 100, 11}, {0, 100, 11}}, {{1, 100, 11}, {0, 100, 11}}},
    {"merged, 10-20 and 40-45: sectors 0-63 on every member", 4, false, true, {{0, 10, 20}, {2, 40, 45}}, {}, {},
     kMerged, {{1, 0, 64}, {2, 0, 64}, {3, 0, 64}}, {{1, 0, 64}, {3, 0, 64}, {0, 0, 64}}},
    {"per unit, 0-10 and 60-70: the parity over 0-70", 5, false, false, {{0, 0, 10}, {1, 60, 70}}, {}, {}, kPerUnit,
     {{1, 0, 11}, {2, 60, 11}, {0, 0, 71}}, {{1, 0, 11}, {2, 60, 11}, {0, 0, 71}}},
};

// The choice takes the flush its case names, and that flush reads and writes exactly the member
// ranges listed; the members then hold the model (a missing one aside) and reads return the data.
TEST_F(DestageChoiceTest, EachStripeTakesItsFlushWithItsMemberRanges) {
  uint32_t handle = 1;
  for (const ChoiceCase& c : kChoices) {
    SCOPED_TRACE(c.name);
    fixtures::ParityModel model({});
    shadow_.clear();
    TV_CoreLogicalDevice* array = WriteBack(handle, c.members, 1, c.is4K, &model);
    array->CacheSetting |= TV_CACHE_READ;
    if (c.forced) array->ArrayFlags |= 0x100;
    const InFlight before = InFlight::Now();
    const uint32_t U = c.is4K ? 16 : 128;
    for (uint32_t unit : c.cleanUnits) ExpectReadBack(handle, (uint64_t)unit * U, U, false);
    for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
    uint8_t fill = 0x31;
    for (const DirtyRun& r : c.dirty) MakeDirty(handle, r, fill++, &model);
    bus_.ClearLog();
    const Kinds start = KindsNow();
    Drain();
    const Kinds end = KindsNow();
    EXPECT_EQ(end.full - start.full, c.kind == kFull ? 1u : 0u);
    EXPECT_EQ(end.merged - start.merged, c.kind == kMerged ? 1u : 0u);
    EXPECT_EQ(end.unit - start.unit, c.kind == kPerUnit ? 1u : 0u);
    EXPECT_EQ(Seen(handle, false), c.reads);
    EXPECT_EQ(Seen(handle, true), c.writes);
    EXPECT_EQ(MismatchesExcept(handle, model, c.refused), 0u);
    ExpectReadBack(handle, 0, (uint32_t)model.layout().StripeSectors(), false);
    ExpectSettled(before, TV_NVMeIocFreeCount, TV_NVMeBufferFreeCount);
    handle++;
  }
}

// A dirty parity line (a stripe write cut short, as a restart finds it) takes the write-hole flush:
// every member's dirty runs are written from the cache as they stand, nothing is read, and the
// sectors between runs are left alone.
TEST_F(DestageChoiceTest, ADirtyParityLineRewritesEachMembersDirtyRuns) {
  struct Case {
    const char* name;
    std::vector<DirtyRun> dirty;  // unit 2 is the parity line
    std::set<Range> writes;
  } cases[] = {
      {"30-33 spans two buffers", {{2, 30, 33}, {0, 30, 33}}, {{0, 30, 4}, {1, 30, 4}}},
      {"two runs, 21-99 untouched", {{2, 10, 20}, {2, 100, 110}, {0, 10, 20}, {0, 100, 110}},
       {{0, 10, 11}, {0, 100, 11}, {1, 10, 11}, {1, 100, 11}}},
  };
  uint32_t handle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ParityModel model({});
    WriteBack(handle, 3, 1, false, &model);
    const InFlight before = InFlight::Now();
    uint8_t fill = 0x51;
    for (const DirtyRun& r : c.dirty) MakeDirty(handle, r, fill++, &model);
    bus_.ClearLog();
    const Kinds start = KindsNow();
    Drain();
    const Kinds end = KindsNow();
    EXPECT_EQ(end.full + end.merged + end.unit, start.full + start.merged + start.unit) << "no other flush";
    EXPECT_EQ(Seen(handle, false), std::set<Range>{});
    EXPECT_EQ(Seen(handle, true), c.writes);
    EXPECT_EQ(MismatchesExcept(handle, model, {0}), 0u) << "the data members hold their runs and nothing else";
    // The parity member holds what the parity line held.
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    std::vector<uint8_t> sector(512);
    uint8_t parityFill = 0x51;
    for (const DirtyRun& r : c.dirty) {
      if (r.unit != 2) continue;
      for (uint32_t s : {r.first, r.last}) {
        Disk(handle, 0)->Peek(array->SpanTable[0][0].DataStart + s, 1, sector.data());
        EXPECT_EQ(sector, std::vector<uint8_t>(512, parityFill)) << "parity sector " << s;
      }
      parityFill++;
    }
    ExpectSettled(before, TV_NVMeIocFreeCount, TV_NVMeBufferFreeCount);
    handle++;
  }
}

// A line that was cleaned while its flush waited for the stripe's locks: nothing is left to write,
// the tags are freed and no member sees a command.
TEST_F(DestageChoiceTest, ALineCleanedWhileTheFlushWaitedForItsLocksIsNotWritten) {
  fixtures::ParityModel model({});
  WriteBack(1, 3, 1, false, &model);
  const uint32_t freeTags = TV_FreeCacheTagCount;
  const InFlight before = InFlight::Now();
  MakeDirty(1, {0, 5, 9}, 0x44, &model);
  TV_IOC holder{};
  holder.DeviceKey = 1;
  holder.LineLba = 128;  // data unit 1's line, held by someone else
  holder.Callback = [](TV_IOC*) {};
  TV_TagGetLock(&holder);
  RunLoop();
  ASSERT_NE(holder.pTag, nullptr);
  bus_.ClearLog();
  TV_LazyWriter();
  RunLoop();
  EXPECT_EQ(TV_ActiveRaid5Flushes, 1u) << "waiting for the held line";
  TV_IOC probe{};
  probe.DeviceKey = 1;
  probe.LineLba = 0;
  TV_ReleaseTagBuffers(TV_TagLookup(&probe));  // cleaned meanwhile
  TV_TagReleaseLock(&holder);
  Drain();
  EXPECT_TRUE(bus_.log().empty());
  for (const auto& [key, line] : {std::pair<uint64_t, uint64_t>{1, 0}, {1, 128}, {1 | TV_PARITY_CHILD, 0}}) {
    probe.DeviceKey = key;
    probe.LineLba = line;
    EXPECT_EQ(TV_TagLookup(&probe), nullptr) << "the stripe's tags are freed";
  }
  EXPECT_GE(TV_FreeCacheTagCount, freeTags);
  EXPECT_EQ(InFlight::Now(), before);
}

// Failures: two missing members write nothing, fail the flush and drop each dirty data line with
// 1048; a medium error on a dirty unit's read sends the per-unit flush back to the choice, which
// completes it as a merged flush that rebuilds the unit; two forced member write failures fail
// the full-stripe flush.
TEST_F(DestageChoiceTest, FailedMembersAndFailedWrites) {
  const size_t events = host.events.size();
  auto dropped = [&](size_t from) {
    uint32_t count = 0;
    for (size_t i = from; i < host.events.size(); i++) count += host.events[i].code == 1048;
    return count;
  };
  {
    SCOPED_TRACE("two members missing");
    fixtures::ParityModel model({});
    TV_CoreLogicalDevice* array = WriteBack(1, 4, 1, false, &model);
    const InFlight before = InFlight::Now();
    MakeDirty(1, {0, 10, 20}, 0x61, &model);
    MakeDirty(1, {1, 0, 127}, 0x62, &model);
    array->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
    array->SpanTable[0][2].Flags |= TV_ELEMENT_FAILED;
    bus_.ClearLog();
    Drain();
    EXPECT_EQ(Seen(1, true), std::set<Range>{}) << "nothing written";
    EXPECT_EQ(dropped(events), 2u) << "one 1048 per dirty data line";
    EXPECT_EQ(InFlight::Now(), before);
  }
  {
    SCOPED_TRACE("a medium error on the dirty unit's read");
    fixtures::ParityModel model({});
    shadow_.clear();
    TV_CoreLogicalDevice* array = WriteBack(2, 5, 1, false, &model);
    const InFlight before = InFlight::Now();
    MakeDirty(2, {0, 100, 110}, 0x71, &model);
    Disk(2, 1)->AddMediumError({array->SpanTable[0][1].DataStart + 105, 1});
    bus_.ClearLog();
    const Kinds start = KindsNow();
    Drain();
    const Kinds end = KindsNow();
    EXPECT_EQ(end.unit - start.unit, 1u);
    EXPECT_EQ(end.merged - start.merged, 1u) << "the choice made again";
    EXPECT_EQ(Mismatches(2, model), 0u);
    ExpectReadBack(2, 0, 512, false);
    EXPECT_EQ(array->State, TV_LD_NORMAL) << "a medium error leaves the member in place";
    ExpectSettled(before, TV_NVMeIocFreeCount, TV_NVMeBufferFreeCount);
  }
  {
    SCOPED_TRACE("two member writes forced to fail");
    fixtures::ParityModel model({});
    WriteBack(3, 3, 1, false, &model);
    uint32_t point = 0;
    for (uint32_t k = 1; k < TV_ErrorInjectionCount; k++)
      if (!strcmp(TV_ErrorInjectionTable[k].Name, "TV_CachedStripeWriteWritesDone")) point = k;
    ASSERT_NE(point, 0u);
    ASSERT_EQ(TV_ArmErrorInjection(0, point, 2, 0), TV_STATUS_SUCCESS);
    const size_t from = host.events.size();
    MakeDirty(3, {0, 0, 127}, 0x72, &model);
    MakeDirty(3, {1, 0, 127}, 0x73, &model);
    Drain();
    EXPECT_EQ(TV_ErrorInjectionTable[point].Remaining, 0u);
    EXPECT_EQ(dropped(from), 2u);
  }
}

// With the logging area attached each flush holds one write-log entry for the line it was asked
// for while its member writes are out, and gives it back cleared.
TEST_F(DestageChoiceTest, AFlushHoldsOneWriteLogEntry) {
  ASSERT_NE(TV_WriteLogStack, nullptr);
  fixtures::ParityModel model({});
  TV_CoreLogicalDevice* array = WriteBack(1, 3, 1, false, &model);
  TV_DoLogIos = 1;
  TV_ReleaseRetiredWriteLogEntries();  // what ended before, as once the members flushed
  const uint32_t free = TV_WriteLogFree;
  MakeDirty(1, {1, 3, 9}, 0x21, &model);
  TV_ReleaseRetiredWriteLogEntries();  // the host writes' own, as once the members flushed
  ASSERT_EQ(TV_WriteLogFree, free);
  TV_WRITE_LOG_ENTRY* entry = TV_WriteLogStack[TV_WriteLogTop];
  std::vector<uint32_t> held;
  std::vector<TV_WRITE_LOG_ENTRY> logged;
  bus_.on_submit = [&](TV_IOC* ioc) {
    if (!(ioc->Flags & TV_IOC_WRITE)) return;
    held.push_back(free - TV_WriteLogFree);
    logged.push_back(*entry);
  };
  Drain();
  bus_.on_submit = nullptr;
  ASSERT_FALSE(held.empty());
  for (size_t i = 0; i < held.size(); i++) {
    EXPECT_EQ(held[i], 1u);
    EXPECT_EQ(logged[i].LogicalDeviceUid, array->Key.DeviceId);
    EXPECT_EQ(logged[i].Lba, 128u) << "the line";
    EXPECT_EQ(logged[i].SectorCount, 128u);
  }
  EXPECT_EQ(TV_WriteLogRetiredCount, 1u) << "the flush retired its entry";
  TV_ReleaseRetiredWriteLogEntries();
  EXPECT_EQ(TV_WriteLogFree, free);
  EXPECT_EQ(entry->SectorCount, 0u);
  TV_DoLogIos = 0;
  EXPECT_EQ(Mismatches(1, model), 0u);
}

// ---- Power cuts in the middle of stripe flushes ----------------------------------------------------

// The core runs over one of two Data regions; a power cut copies the region as it is at that
// instant into the other, the member disks keep what reached them, and the core starts again over
// the copy with a write-back RAID5 of three on disks holding those images.
class DestagePowerCutTest : public DestageTest {
 protected:
  static constexpr uint32_t kData = 10 * kMiB;
  void SetUp() override {
    DestageTest::SetUp();
    for (uint8_t*& region : regions_) {
      void* p = mmap(nullptr, kData, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(p, MAP_FAILED);
      region = static_cast<uint8_t*>(p);
    }
  }
  void TearDown() override {
    DestageTest::TearDown();
    for (uint8_t* region : regions_) munmap(region, kData);
  }
  // Starts the core over region `live`; the array's members get `images` (none: fresh disks).
  void Restart(const std::vector<std::vector<uint8_t>>& images) {
    host.log.clear();
    host.SetCpu(24 * kMiB);
    host.SetDataGiven(regions_[live_], kData);
    ASSERT_EQ(host.Start().back(), 0u);
    host.services.OsBusIo[0] = fixtures::TestBus::OsBusIo;
    host.services.OsSgCopy = TVCopySgListService;
    host.services.OsSgXor = TVXorSgListsService;
    host.services.AlignedIoPolicy = 1;
    TV_ResetConfigModel();
    TV_BatteryIsOk = TV_CacheBudgetEnabled = TV_ConfigInitDone = 1;
    TV_CoreLogicalDevice* array = Raid5(1, 3, 1, false);
    array->CacheSetting = TV_CACHE_WRITE_BACK;
    drives_[1] = Drives(1);
    for (uint32_t e = 0; e < images.size(); e++)
      Disk(1, e)->Poke(array->SpanTable[0][e].DataStart, images[e].size() / 512, images[e].data());
  }
  // Counting from now, the k-th member write lets its first `sectors` reach the disk; then the
  // region is copied as it stands and no disk takes anything more.
  void CutAtWrite(uint64_t k, uint64_t sectors) {
    left_ = k;
    fired_ = false;
    for (uint32_t e = 0; e < 3; e++)
      Disk(1, e)->GateWrites([this, sectors](uint64_t, uint64_t count) -> uint64_t {
        if (fired_ || --left_) return count;
        fired_ = true;
        memcpy(regions_[live_ ^ 1], regions_[live_], kData);
        for (uint32_t d = 0; d < 3; d++) Disk(1, d)->Freeze();
        return std::min(count, sectors);
      });
  }
  // The first `sectors` of each member's data region.
  std::vector<std::vector<uint8_t>> Images(uint32_t sectors) {
    std::vector<std::vector<uint8_t>> images;
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
    for (uint32_t e = 0; e < 3; e++) {
      images.emplace_back(size_t{sectors} * 512);
      Disk(1, e)->Peek(array->SpanTable[0][e].DataStart, sectors, images.back().data());
    }
    return images;
  }
  uint8_t* regions_[2] = {};
  uint32_t live_ = 0;
  uint64_t left_ = 0;
  bool fired_ = false;
};

// A dirty parity line in the restored cache.
bool ParityLineRestored() {
  for (uint32_t b = 0; b < TV_TAG_HASH_BUCKETS; b++)
    for (const TV_CacheTag* tag = TV_TagHash[b]; tag; tag = tag->pHashNext)
      if ((tag->Image.DeviceKey & TV_PARITY_CHILD) && TV_TagHasDirtyData(tag)) return true;
  return false;
}

uint32_t FlushesAndLookups() {
  const TV_CoreStatistics& s = TV_IoStatistics;
  return s.FullStripeWrites + s.MergedStripeFlushes + s.PerUnitStripeFlushes + s.DataOldValueLookups +
         s.ParityOldValueLookups;
}

// One power cut a flush kind, in one rig: a per-unit flush at the arrival of its first write with
// three sectors on the disk, a full-stripe flush at the completion of its second write, a merged
// flush at the arrival of its last write with nothing on the disk.
struct CutCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // offset in the stripe, sectors
  uint64_t k, sectors;
};
const CutCase kCuts[] = {
    {"per unit, write 1 cut short", {{10, 8}}, 1, 3},
    {"full stripe, write 2 complete", {{0, 256}}, 2, ~0ull},
    {"merged, write 3 not begun", {{0, 128}, {138, 8}}, 3, 0},
};

// After the restart the stripe's dirty parity line sends it through the write-hole flush, which
// reads nothing; once the cache has drained every stripe's parity is the XOR of its data and the
// host reads what it wrote before the cut.
TEST_F(DestagePowerCutTest, EveryStripeComesBackConsistentAndNothingAcknowledgedIsLost) {
  Restart({});
  fixtures::ParityModel model({3, 1, 512});
  shadow_.clear();
  uint64_t stripe = 0;
  uint32_t seed = 1;
  for (const CutCase& c : kCuts) {
    SCOPED_TRACE(c.name);
    for (const auto& [offset, count] : c.writes) WriteChecked(1, stripe * 256 + offset, count, seed++, false, &model);
    ASSERT_GT(TV_DirtyLru.Entries, 0u);
    CutAtWrite(c.k, c.sectors);
    Drain();
    ASSERT_TRUE(fired_);
    const std::vector<std::vector<uint8_t>> images = Images((uint32_t)(stripe + 1) * 128);
    live_ ^= 1;
    Restart(images);
    ASSERT_GT(TV_DirtyLru.Entries, 0u) << "the image came back";
    EXPECT_TRUE(ParityLineRestored()) << "the parity went in dirty before the first write";
    const uint32_t before = FlushesAndLookups();
    Drain();
    EXPECT_EQ(FlushesAndLookups(), before) << "the write-hole flush alone, reading nothing";
    EXPECT_EQ(Mismatches(1, model), 0u);
    ExpectReadBack(1, 0, (uint32_t)(shadow_.size() / 512), false);
    stripe++;
  }
}

}  // namespace
}  // namespace tvtest
