// Write-back RAID5 and RAID50 arrays on the emulated server: host writes complete from the cache,
// the lazy writer destages them a stripe at a time, and the member images then hold the data and
// the parity where the reference model puts them. On a server whose persistent memory holds the
// adapter's uncached extension the cache image outlives a power cut that comes in the middle of
// the destage: the restart restores the dirty lines, the host reads every acknowledged write, and
// once the cache drains every stripe's parity matches its data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "config_rig.h"
#include "io_fixture.h"
#include "parity_rig.h"
#include "tv/cache.h"
#include "tv/ioc.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv/tasks.h"

namespace iotest {
namespace {

constexpr uint32_t kDataMiB = 8;
// Room for the adapter's whole uncached extension (the Data area and the controllers' memory).
constexpr const char* kPersistentServer = "server pmem=512M\n";

bool Drained() {
  return TV_DirtyLru.Entries == 0 && TV_DestagesInFlight == 0 && TV_ActiveRaid5Flushes == 0;
}

bool Write(Rig& rig, const ArraySpec& a, fixtures::ParityModel& model, uint64_t lba, uint32_t count, uint32_t seed) {
  const std::vector<uint8_t> data = Pattern(seed, size_t{count} * model.layout().sectorBytes);
  if (!rig.host().Write(*rig.ArrayLun(a.handle), lba, count, data.data()).ok()) return false;
  model.Write(lba, count, data.data());
  return true;
}

// The first `sectors` of the array read back as the model holds them.
::testing::AssertionResult ReadsBack(Rig& rig, const ArraySpec& a, const fixtures::ParityModel& model,
                                     uint64_t sectors) {
  const uint32_t bytes = model.layout().sectorBytes;
  const uint32_t chunk = static_cast<uint32_t>(model.layout().Unit());
  std::vector<uint8_t> back(size_t{chunk} * bytes);
  for (uint64_t lba = 0; lba < sectors; lba += chunk) {
    if (!rig.host().Read(*rig.ArrayLun(a.handle), lba, chunk, back.data()).ok())
      return ::testing::AssertionFailure() << "read at " << lba << " failed";
    for (uint32_t x = 0; x < chunk; x++) {
      const std::vector<uint8_t> want = model.Expected(model.DataPlace(lba + x));
      if (memcmp(back.data() + size_t{x} * bytes, want.data(), bytes) != 0)
        return ::testing::AssertionFailure() << "sector " << lba + x << " reads other data";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- Seeded write-back writes ----------------------------------------------------------------------

// The shapes on SATA: RAID5 of 3 and of 4 (handles 1 and 2), a RAID5 of 5, a RAID50 of 2x3.
enum class Shape { kRaid5Of3And4, kRaid5Of5, kRaid50 };

RigOptions WriteBackArrays(uint32_t sector, Shape shape) {
  struct Layout {
    uint32_t members, spans;
  };
  static const std::vector<Layout> kArrays[] = {{{3, 1}, {4, 1}}, {{5, 1}}, {{3, 2}}};
  RigOptions o;
  o.sectorSize = sector;
  uint32_t next = 1;
  for (const Layout& l : kArrays[static_cast<int>(shape)]) {
    const uint32_t handle = static_cast<uint32_t>(o.arrays.size()) + 1;
    o.arrays.push_back(Raid5Spec(handle, l.members, l.spans, Drives(next, l.members * l.spans),
                                 (uint64_t{kDataMiB} << 20) / sector, TV_CACHE_WRITE_BACK));
    next += l.members * l.spans;
  }
  o.disks = next - 1;
  return o;
}

class SeededWriteBack : public ::testing::TestWithParam<std::tuple<uint32_t, Shape>> {};

// Seeded writes of 1 to 2W sectors over the first stripes complete before the members see them
// and read back from the cache; once the lazy writer has drained the cache the member images
// equal the model, every dirty line left through a stripe flush, and the pools are back.
TEST_P(SeededWriteBack, TheDrainedCacheLeavesTheModelOnTheMembers) {
  const uint32_t sector = std::get<0>(GetParam());
  Rig rig(WriteBackArrays(sector, std::get<1>(GetParam())));
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) << "write-back on";
  ASSERT_TRUE(rig.loop().RunUntil(Drained));
  const uint32_t iocs = TV_IocStackTop, buffers = TV_CacheBufferCount;
  for (uint32_t handle = 1; rig.Array(handle); handle++) {
    const ArraySpec& a = *rig.Array(handle);
    SCOPED_TRACE(std::to_string(a.spans) + " x " + std::to_string(a.copies) + " members");
    fixtures::ParityModel model = ParityModelOf(a, sector);
    const uint64_t W = model.layout().StripeSectors();
    const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(2 * W, (220u << 10) / sector));
    const uint64_t area = 4 * a.spans * W;
    const TV_CoreStatistics before = TV_IoStatistics;
    std::mt19937 rng(700 + handle + sector);
    for (uint32_t k = 0; k < 8; k++) {
      const uint32_t count = 1 + static_cast<uint32_t>(rng() % most);
      ASSERT_TRUE(Write(rig, a, model, rng() % (area - count + 1), count, static_cast<uint32_t>(rng())));
    }
    EXPECT_TRUE(ReadsBack(rig, a, model, area)) << "from the cache";
    ASSERT_TRUE(rig.loop().RunUntil(Drained)) << "the lazy writer drains the cache";
    EXPECT_EQ(ParityMismatches(rig, a, model), 0u);
    EXPECT_TRUE(ReadsBack(rig, a, model, area)) << "after the destage";
    const uint32_t flushes = (TV_IoStatistics.FullStripeWrites - before.FullStripeWrites) +
                             (TV_IoStatistics.MergedStripeFlushes - before.MergedStripeFlushes) +
                             (TV_IoStatistics.PerUnitStripeFlushes - before.PerUnitStripeFlushes);
    EXPECT_GT(TV_IoStatistics.Raid5Destages, before.Raid5Destages);
    EXPECT_LE(flushes, TV_IoStatistics.Raid5Destages - before.Raid5Destages) << "a choice for each flush at most";
    EXPECT_EQ(TV_IoStatistics.Destages, before.Destages) << "no line of a parity array is destaged alone";
  }
  EXPECT_EQ(TV_OpenWriteHoles, 0u);
  EXPECT_EQ(TV_IocStackTop, iocs);
  EXPECT_EQ(TV_CacheBufferCount + TV_CleanLru.BufferCount, buffers) << "a flushed line's buffers stay clean or go free";
}

std::string ShapeName(const ::testing::TestParamInfo<std::tuple<uint32_t, Shape>>& i) {
  static const char* const names[] = {"Raid5Of3And4", "Raid5Of5", "Raid50"};
  return "Sector" + std::to_string(std::get<0>(i.param)) + names[static_cast<int>(std::get<1>(i.param))];
}

INSTANTIATE_TEST_SUITE_P(Shapes, SeededWriteBack,
                         ::testing::Combine(::testing::Values(512u, 4096u),
                                            ::testing::Values(Shape::kRaid5Of3And4, Shape::kRaid5Of5, Shape::kRaid50)),
                         ShapeName);

// ---- A power cut in the middle of the destage --------------------------------------------------

struct CutCase {
  uint64_t write;    // the member write, counted from the start of the destage, at which the power goes
  uint64_t sectors;  // of which this many sectors reach the medium
};

class DestagePowerCut : public ::testing::TestWithParam<uint32_t> {};

// A write-back RAID5 of 4 holds a whole stripe, a write inside one unit and two pieces of a third
// stripe, all acknowledged and dirty; the power goes at a member write of their destage, cut short
// or at its completion. After the restart every acknowledged write reads back, and when the cache
// has drained every stripe's parity is the XOR of its data.
TEST_P(DestagePowerCut, AcknowledgedWritesOutliveTheCutAndEveryStripeComesBackConsistent) {
  const uint32_t sector = GetParam();
  const std::vector<CutCase> cuts = {{1, 1}, {4, ~0ull}, {7, 2}};
  for (const CutCase& cut : cuts) {
    SCOPED_TRACE("cut at write " + std::to_string(cut.write));
    RigOptions o;
    o.sectorSize = sector;
    o.disks = 4;
    o.arrays = {Raid5Spec(1, 4, 1, Drives(1, 4), (uint64_t{kDataMiB} << 20) / sector, TV_CACHE_WRITE_BACK)};
    o.extraLines = kPersistentServer;
    Rig rig(o);
    const ArraySpec& a = *rig.Array(1);
    ASSERT_NE(rig.ArrayLun(1), nullptr);
    ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) << "write-back on";
    fixtures::ParityModel model = ParityModelOf(a, sector);
    const uint64_t W = model.layout().StripeSectors(), U = model.layout().Unit();
    TV_FlushDataDelay = 600000;  // nothing destages until the test lets it
    ASSERT_TRUE(Write(rig, a, model, 0, static_cast<uint32_t>(W), 1));
    ASSERT_TRUE(Write(rig, a, model, W + 10, 8, 2));
    ASSERT_TRUE(Write(rig, a, model, 2 * W + 5, static_cast<uint32_t>(U / 4), 3));
    ASSERT_TRUE(Write(rig, a, model, 2 * W + 2 * U + 1, static_cast<uint32_t>(U / 2), 4));
    ASSERT_GT(TV_DirtyLru.Entries, 0u) << "the writes wait in the cache";
    rig.server().CutPowerAtWrite(cut.write, cut.sectors);
    cfgtest::OnCore(rig, [] { TV_LazyWriter(); });
    ASSERT_TRUE(rig.loop().RunUntil([&] { return rig.server().power_was_cut(); })) << "the destage writes";
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
    ASSERT_NE(rig.ArrayLun(1), nullptr);
    EXPECT_TRUE(ReadsBack(rig, a, model, 3 * W)) << "after the restart";
    ASSERT_TRUE(rig.loop().RunUntil(Drained));
    EXPECT_EQ(ParityMismatches(rig, a, model), 0u);
    EXPECT_TRUE(ReadsBack(rig, a, model, 3 * W)) << "after the destage";
    EXPECT_EQ(TV_OpenWriteHoles, 0u);
  }
}

// The power goes at each member write of the destage in turn, in one rig: once cut short after
// its first sector, once at its completion. A destage without a cut counts the writes first.
// Every cut keeps every acknowledged write and, once the cache has drained, leaves every stripe
// consistent.
TEST(DestagePowerCutSweep, EveryMemberWriteOfTheDestageInTurn) {
  constexpr uint32_t sector = 512;
  RigOptions o;
  o.sectorSize = sector;
  o.disks = 4;
  o.arrays = {Raid5Spec(1, 4, 1, Drives(1, 4), (uint64_t{kDataMiB} << 20) / sector, TV_CACHE_WRITE_BACK)};
  Rig rig(o);
  const ArraySpec& a = *rig.Array(1);
  ASSERT_NE(rig.ArrayLun(1), nullptr);
  fixtures::ParityModel model = ParityModelOf(a, sector);
  const uint64_t W = model.layout().StripeSectors(), U = model.layout().Unit();
  uint32_t seed = 1;
  // A whole stripe, a write inside one unit and two pieces of a third stripe, held in the cache.
  auto dirty = [&] {
    if (!rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) return false;
    TV_FlushDataDelay = 600000;
    return Write(rig, a, model, 0, static_cast<uint32_t>(W), seed++) && Write(rig, a, model, W + 10, 8, seed++) &&
           Write(rig, a, model, 2 * W + 5, static_cast<uint32_t>(U / 4), seed++) &&
           Write(rig, a, model, 2 * W + 2 * U + 1, static_cast<uint32_t>(U / 2), seed++);
  };
  auto memberWrites = [&] {
    uint64_t n = 0;
    for (uint32_t d = 1; d <= 4; d++) n += rig.Disk(d).counters().writes;
    return n;
  };
  ASSERT_TRUE(dirty());
  const uint64_t before = memberWrites();
  cfgtest::OnCore(rig, [] { TV_LazyWriter(); });
  ASSERT_TRUE(rig.loop().RunUntil(Drained));
  const uint64_t writes = memberWrites() - before;
  ASSERT_GE(writes, 8u) << "every stripe written";
  // The member write the cut falls on: the last one the disks saw before they froze, whether it
  // reaches the array's data (the background scan's position record does not) and the stripe
  // flushes then in flight.
  const uint64_t dataFirst = rig.DataStart(a.handle), dataEnd = dataFirst + a.dataSectors;
  bool cutOnData = false;
  uint32_t flushesAtCut = 0, retiredAtCut = 0;
  uint32_t replayed = 0, dataCuts = 0;
  for (uint64_t cut = 2; cut <= 2 * writes + 1; cut++) {
    const uint64_t k = cut / 2, part = cut % 2 ? ~0ull : 1;
    SCOPED_TRACE("cut at write " + std::to_string(k) +
                 (part == 1 ? " after its first sector" : " at its completion"));
    ASSERT_TRUE(dirty());
    cutOnData = false;
    flushesAtCut = ~0u;
    for (uint32_t d = 1; d <= 4; d++)
      rig.Disk(d).WatchWrites([&](uint64_t lba, uint64_t) {
        cutOnData = lba >= dataFirst && lba < dataEnd;
        flushesAtCut = TV_ActiveRaid5Flushes;
        retiredAtCut = TV_WriteLogRetiredCount;
      });
    rig.server().CutPowerAtWrite(k, part);
    cfgtest::OnCore(rig, [] { TV_LazyWriter(); });
    ASSERT_TRUE(rig.loop().RunUntil([&] { return rig.server().power_was_cut(); })) << "the destage writes";
    for (uint32_t d = 1; d <= 4; d++) rig.Disk(d).WatchWrites(nullptr);
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
    ASSERT_NE(rig.ArrayLun(1), nullptr);
    // Every stripe flush in flight at the cut holds one write-log entry, and every write that
    // ended since the members last flushed their caches keeps its own, so the start finds one
    // live entry for each; a data write comes only from a flush. The replay rewrites each range
    // and gives the entry back.
    ASSERT_NE(flushesAtCut, ~0u) << "the cut fell on a member write";
    EXPECT_EQ(TV_WriteLogLiveAtStart, flushesAtCut + retiredAtCut) << (cutOnData ? "data write" : "metadata write");
    if (cutOnData) {
      dataCuts++;
      EXPECT_GT(flushesAtCut, 0u) << "a data write outside a stripe flush";
    }
    replayed += TV_WriteLogLiveAtStart != 0;
    EXPECT_EQ(TV_WriteLogReplayCount, 0u);
    EXPECT_TRUE(ReadsBack(rig, a, model, 3 * W)) << "after the restart";
    ASSERT_TRUE(rig.loop().RunUntil(Drained));
    EXPECT_EQ(ParityMismatches(rig, a, model), 0u);
    EXPECT_EQ(TV_OpenWriteHoles, 0u);
    EXPECT_EQ(TV_WriteLogFree, TV_WriteLogCount);
  }
  EXPECT_GT(replayed, 0u) << "write-log entries outlived the cuts";
  EXPECT_GT(dataCuts, 0u) << "cuts at the stripes' member writes";
  EXPECT_TRUE(ReadsBack(rig, a, model, 3 * W));
}

INSTANTIATE_TEST_SUITE_P(Sectors, DestagePowerCut, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sector" + std::to_string(info.param); });

}  // namespace
}  // namespace iotest
