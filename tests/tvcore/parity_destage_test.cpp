// The destage of RAID5 and RAID50 write-back caches on the test bus: which of the four stripe
// flushes a stripe's cache contents choose, which member ranges each reads and writes, seeded
// cached writes destaged against the reference model, and flushes with members missing or
// failing.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tvtest
