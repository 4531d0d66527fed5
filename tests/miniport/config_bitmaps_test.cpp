// Write-intent bitmaps and per-array records after a configuration read of member images built
// with the independent encoder: which arrays and transform partners get a bitmap of their own or
// share one, the dirty test at a start (and of untrusted bitmaps later), and the per-array
// record's checks. Dirty bitmaps are written to the first member's bitmap sectors (64 KiB into the
// first element's region) before the read; the per-array record reads are recorded.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store_rig.h"
#include "tv/init.h"
#include "tv/cache.h"
#include "tv/logging_area.h"
#include "tv/management.h"
#include "tv/tasks.h"

namespace {

using namespace store;

uint64_t Host() { return TV_Services->ControllerId; }

constexpr uint64_t kRaid1 = 0xB1, kRaid10 = 0xB2, kRaid5 = 0xB3, kVolume = 0xB4, kRaid0 = 0xB5, kSingle = 0xB6;

Plan MakePlan(uint64_t id, uint32_t level, uint32_t spans, uint32_t perSpan, std::vector<uint32_t> drives,
              uint64_t offsetMiB) {
  Plan p;
  p.id = id, p.level = level, p.spans = spans, p.perSpan = perSpan, p.drives = std::move(drives);
  p.offsetMiB = offsetMiB, p.shareMiB = 16;
  return p;
}

// Members 1-4 and the answers of the background tasks' routines, reset around each test.
struct BitmapRig {
  explicit BitmapRig(uint32_t disks = 5) : rig(Options(disks)) {
    for (uint32_t d = 0; d < 4; d++) ids.push_back(0x8001 + d);
    TV_ConfigHold = 1;  // the images stay as written
  }
  ~BitmapRig() {
    TV_ConfigHold = 0;
    TV_NvCacheNotRestored = 1;
  }
  // Forgets the model for the next images on the same disks; the next read is a start's first
  // after an unclean stop (the start sequence cleared both marks).
  void Forget() {
    cfgtest::OnCore(rig, [] {
      TV_FreeCoreMemory();
      TV_ResetConfigModel();
      TV_ConfigGenerationNumber = 0;
      TV_NvCacheNotRestored = 1;
      TV_WriteLogNotAttached = 1;
    });
  }
  rec::Array Record(const Plan& p) {
    std::vector<uint64_t> disks;
    std::vector<uint16_t> handles;
    for (uint32_t drive : p.drives) disks.push_back(ids[drive - 1]), handles.push_back(static_cast<uint16_t>(drive));
    rec::Array a = ArrayRecord(p, disks, 512, handles);
    if (p.level == 7157 && p.perSpan == 1) a.capacity = uint64_t{p.shareMiB} * kMiB / 512 * p.spans;  // RAID0
    return a;
  }
  // The records committed to members 1-4, then the reads.
  void Commit(const std::vector<rec::Array>& records) {
    const auto packet = Packet(Host(), 1, ids, records, 512);
    for (uint32_t d = 1; d <= 4; d++) WriteImage(rig, d, {ids[d - 1], 2, Host(), packet});
    ReadAll(rig);
  }
  TV_CoreLogicalDevice* ById(uint64_t id) {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
      if (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->Key.DeviceId == id)
        return TV_CoreLogicalDeviceTable[h];
    return nullptr;
  }
  StoreRig rig;
  std::vector<uint64_t> ids;
};

// Region 0 of the array's bitmap set on its first member, as a write before an unclean stop left it.
void MarkDirtyOnDisk(BitmapRig& r, const rec::Array& array, uint32_t firstDrive) {
  std::vector<uint8_t> sector(512, 0);
  sector[0] = 0x01;
  Poke(r.rig, firstDrive, array.elements[0].regionStart + 128, sector);
}

std::vector<rec::Array> SixLevels(BitmapRig& r) {
  return {r.Record(MakePlan(kRaid1, 7158, 1, 2, {1, 2}, 0)),
          r.Record(MakePlan(kRaid10, 7158, 2, 2, {1, 2, 3, 4}, 40)),
          r.Record(MakePlan(kRaid5, 7157, 1, 3, {1, 2, 3}, 80)),
          r.Record(MakePlan(kVolume, 7159, 2, 1, {3, 4}, 120)),
          r.Record(MakePlan(kRaid0, 7157, 2, 1, {1, 2}, 160)),
          r.Record(MakePlan(kSingle, 7158, 1, 1, {4}, 200))};
}

TEST(ConfigBitmaps, RedundantArraysGetABitmapOfTheirCapacityOthersNone) {
  BitmapRig r;
  Poke(r.rig, 5, 0, rec::EncodeBootRecord(0x55, 0x07, 0x200000, 512));  // a Legacy disk
  r.Commit(SixLevels(r));
  auto check = [&](const char* when) {
    for (uint64_t id : {kRaid1, kRaid10, kRaid5}) {
      TV_CoreLogicalDevice* array = r.ById(id);
      ASSERT_NE(array, nullptr) << when << " " << id;
      EXPECT_TRUE(array->ArrayFlags & TV_ARRAY_HAS_BITMAP) << when << " " << id;
      ASSERT_NE(array->Bitmap, nullptr) << when << " " << id;
      EXPECT_EQ(array->BitmapBytes, 512u) << when << " " << id;
      EXPECT_EQ(array->BitmapRegionSize, TV_LogicalBitmapRegionSize(array)) << when << " " << id;
      EXPECT_EQ(array->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, 0u) << when << " " << id << ": read back clean";
    }
    for (uint64_t id : {kVolume, kRaid0, kSingle}) {
      ASSERT_NE(r.ById(id), nullptr) << when << " " << id;
      EXPECT_FALSE(r.ById(id)->ArrayFlags & TV_ARRAY_HAS_BITMAP) << when << " " << id;
      EXPECT_EQ(r.ById(id)->Bitmap, nullptr) << when << " " << id;
    }
  };
  check("first read");
  // A second read finds the Legacy array the first one presented: still no bitmap for it.
  bool legacy = false;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    legacy = legacy || (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->Level == TV_LEVEL_LEGACY);
  ASSERT_TRUE(legacy);
  ASSERT_EQ(Call(r.rig, TV_ReadConfig), TV_STATUS_SUCCESS);
  check("second read");
}

struct PartnerCase {
  const char* name;
  uint32_t task;
  uint32_t level, spans, perSpan;  // the partner's shape
  uint32_t partnerFlags;           // as the partner's record stores them
  uint32_t source;                 // what the partner does: TV_BITMAP_*, or ~0u: left alone
};

TEST(ConfigBitmaps, TransformPartnersShareKeepTheirOwnOrHaveNone) {
  const PartnerCase cases[] = {
      {"create shares", 21333, 7158, 1, 2, 0, TV_BITMAP_SHARED},
      {"check shares", 21334, 7158, 1, 2, 0, TV_BITMAP_SHARED},
      {"check bitmap shares", 21337, 7158, 1, 2, 0, TV_BITMAP_SHARED},
      {"restore of the same shape shares", 21336, 7158, 1, 2, 0, TV_BITMAP_SHARED},
      {"restore of another shape keeps its own", 21336, 7158, 2, 2, 0, TV_BITMAP_OWN},
      {"transform keeps its own", 21332, 7157, 1, 3, 0, TV_BITMAP_OWN},
      {"a partner without redundancy has none", 21332, 7157, 2, 1, TV_ARRAY_HAS_BITMAP, TV_BITMAP_NONE},
      {"copy leaves the partner alone", 21335, 7158, 1, 2, 0x5, ~0u},
  };
  BitmapRig r(4);
  for (const PartnerCase& c : cases) {
    r.Forget();
    rec::Array array = r.Record(MakePlan(kRaid1, 7158, 1, 2, {1, 2}, 0));
    array.taskKind = c.task;
    array.partnerFollows = 1;
    std::vector<uint32_t> drives = c.spans * c.perSpan == 4 ? std::vector<uint32_t>{1, 2, 3, 4}
                                   : c.perSpan == 3         ? std::vector<uint32_t>{1, 2, 3}
                                                            : std::vector<uint32_t>{1, 2};
    rec::Array partner = r.Record(MakePlan(0xC1, c.level, c.spans, c.perSpan, drives, 0));
    partner.arrayFlags = c.partnerFlags;
    MarkDirtyOnDisk(r, array, 1);  // both layouts start on the first member
    r.Commit({array, partner});
    TV_CoreLogicalDevice* installed = r.ById(kRaid1);
    ASSERT_NE(installed, nullptr) << c.name;
    TV_CoreLogicalDevice* p = installed->TransformPartner;
    ASSERT_NE(p, nullptr) << c.name;
    ASSERT_NE(installed->Bitmap, nullptr) << c.name;
    EXPECT_EQ(installed->ArrayFlags & 0x105, 0x5u) << c.name << ": dirty, no parity bit";
    if (c.source == TV_BITMAP_OWN) {
      ASSERT_NE(p->Bitmap, nullptr) << c.name;
      EXPECT_NE(p->Bitmap, installed->Bitmap) << c.name;
      EXPECT_EQ(p->Bitmap[0], 0x01) << c.name << ": read from its own place";
    }
    switch (c.source) {
      case TV_BITMAP_SHARED:
        EXPECT_EQ(p->Bitmap, installed->Bitmap) << c.name;
        EXPECT_EQ(p->ArrayFlags & 0x105, installed->ArrayFlags & 0x105) << c.name << ": the array's bits";
        break;
      case TV_BITMAP_OWN:
        // A parity partner's dirty bitmap steers the parity engine.
        EXPECT_EQ(p->ArrayFlags & 0x105, c.level == 7157 ? 0x105u : 0x5u) << c.name;
        break;
      case TV_BITMAP_NONE:
        EXPECT_EQ(p->ArrayFlags & 0x5, 0u) << c.name;
        EXPECT_EQ(p->Bitmap, nullptr) << c.name;
        break;
      default:
        EXPECT_EQ(p->ArrayFlags, c.partnerFlags) << c.name << ": the copy's partner is not touched";
    }
  }
}

TEST(ConfigBitmaps, TheDirtyTestRunsOverTheWholeDeviceWhenNothingCameBack) {
  BitmapRig r(4);
  // As at a start's first read after an unclean stop.
  TV_NvCacheNotRestored = 1;
  TV_WriteLogNotAttached = 1;
  TV_ConfigInitDone = 0;
  auto records = SixLevels(r);
  records[1].arrayFlags = 0x4;  // the RAID10N's bitmap was dirty before
  MarkDirtyOnDisk(r, records[0], 1);
  MarkDirtyOnDisk(r, records[2], 1);
  r.Commit(records);
  EXPECT_EQ(r.ById(kRaid1)->ArrayFlags & 0x104, 0x4u);
  EXPECT_EQ(r.ById(kRaid5)->ArrayFlags & 0x104, 0x104u) << "a dirty parity array";
  EXPECT_EQ(r.ById(kRaid10)->ArrayFlags & 0x4, 0u) << "a clean bitmap clears bit 2";
  EXPECT_EQ(r.ById(kRaid1)->Bitmap[0], 0x01);
  TV_ConfigInitDone = 1;
}

TEST(ConfigBitmaps, ABitmapThatCannotBeReadCountsAsDirtyEverywhere) {
  BitmapRig r(4);
  TV_NvCacheNotRestored = 0;
  auto records = SixLevels(r);
  r.rig.Disk(1).AddMediumError({records[0].elements[0].regionStart + 128, 1, dev::FaultOp::kRead, false});
  r.Commit(records);
  TV_CoreLogicalDevice* mirror = r.ById(kRaid1);
  ASSERT_NE(mirror->Bitmap, nullptr);
  EXPECT_EQ(mirror->ArrayFlags & 0x4, 0x4u) << "stale bytes must not decide what is checked";
  for (uint32_t i = 0; i < mirror->BitmapBytes; i++) ASSERT_EQ(mirror->Bitmap[i], 0xFF) << "byte " << i;
  EXPECT_EQ(r.ById(kRaid10)->ArrayFlags & 0x4, 0u);
}

TEST(ConfigBitmaps, APowerCutReattachesTheLoggingAreaAndAColdStartLaysItOutAfresh) {
  StoreRig rig(Options(1));
  auto area = [] { return reinterpret_cast<uint8_t*>(TV_MemoryAreas[TV_MEMCID_LOGGING].Address); };
  EXPECT_EQ(TV_MemoryAreas[TV_MEMCID_LOGGING].Kind, TV_MEMKIND_DATA);
  EXPECT_EQ(rec::Get32(area()), 0x17325A96u);
  for (const bool cold : {false, true}) {
    SCOPED_TRACE(cold ? "cold start" : "power cut");
    rec::Put32(area() + 4096 + 16, 8);  // a live entry of the write log, naming no array
    PowerCutAndRestart(rig, cold);
    EXPECT_EQ(rec::Get32(area()), 0x17325A96u);
    EXPECT_EQ(rec::Get32(area() + 4096 + 16), cold ? 0u : 8u);
    // Kept in the replay range for a later replay, as its array may still come.
    EXPECT_EQ(TV_WriteLogReplayCount, cold ? 0u : 1u);
    EXPECT_EQ(TV_WriteLogFree, TV_WriteLogCount - (cold ? 0u : 1u));
  }
}

// With the cache image and the write log back, a start still tests every bitmap: the log names only
// writes in flight, and a member's volatile cache may have dropped finished ones the map marks. A
// later reading (a rescan) tests only the untrusted ones.
TEST(ConfigBitmaps, WithTheCacheImageBackAStartTestsEveryBitmapARescanOnlyUntrustedOnes) {
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start ? "start" : "rescan");
    BitmapRig r(4);
    TV_NvCacheNotRestored = 0;
    TV_WriteLogNotAttached = 0;
    TV_ConfigInitDone = start ? 0 : 1;
    auto records = SixLevels(r);
    records[0].arrayFlags = 0x4;  // the RAID1's
    records[4].arrayFlags = 0x4;  // a RAID0 keeps no bitmap: its bit 2 goes
    MarkDirtyOnDisk(r, records[0], 1);
    MarkDirtyOnDisk(r, records[2], 1);
    r.Commit(records);
    EXPECT_EQ(r.ById(kRaid1)->ArrayFlags & 0x4, 0x4u);
    EXPECT_EQ(r.ById(kRaid5)->ArrayFlags & 0x104, start ? 0x104u : 0u) << "tested only at the start";
    EXPECT_EQ(r.ById(kRaid0)->ArrayFlags & 0x4, 0u);
    TV_ConfigInitDone = 1;
  }
}

// The per-array record of each array as the test writes it on the first member, 2 sectors into
// its region: right, or wrong in one way.
struct RecordAnswer {
  bool unreadable = false;
  uint64_t id = 0;  // 0: the array's own
  bool badChecksum = false;
};

void WriteScanRecord(BitmapRig& r, const rec::Array& array, uint32_t firstDrive, const RecordAnswer& a) {
  std::vector<uint8_t> sector(512, 0);
  rec::Put64(sector.data() + 8, a.id ? a.id : array.key.id);
  rec::Put16(sector.data() + 16, array.key.handle);
  rec::Put64(sector.data() + 24, 0x123400 + array.key.id);
  rec::Put32(sector.data() + 36, 7);
  rec::Put32(sector.data() + 40, 1);
  rec::Put64(sector.data(), rec::Checksum(sector.data() + 8, 36) ^ (a.badChecksum ? 1 : 0));
  const uint64_t at = array.elements[0].regionStart + 2;
  Poke(r.rig, firstDrive, at, sector);
  if (a.unreadable) r.rig.Disk(firstDrive).AddMediumError({at, 1, dev::FaultOp::kRead});
}

TEST(ConfigBitmaps, PerArrayRecordsRestoreOnlyWhenChecksumAndIdMatch) {
  BitmapRig r(4);
  auto records = SixLevels(r);
  records[4].arrayFlags = TV_ARRAY_NO_SCAN;  // the RAID0 has no scan, so no record
  records[5].elements[0].key.id = 0x8FFF;   // the single-element mirror's disk is gone: offline
  WriteScanRecord(r, records[0], 1, {});                                // the RAID1's: taken
  WriteScanRecord(r, records[1], 1, {false, 0, true});                  // RAID10: bad checksum
  WriteScanRecord(r, records[2], 1, {false, kRaid1, false});            // RAID5: another array's
  WriteScanRecord(r, records[3], 3, {true, 0, false});                  // volume: unreadable
  WriteScanRecord(r, records[4], 1, {});                                // RAID0: never read
  r.Commit(records);
  ASSERT_EQ(r.ById(kSingle)->State, TV_LD_OFFLINE);
  EXPECT_EQ(r.ById(kRaid1)->ArrayScanStart, 0x123400 + kRaid1);
  EXPECT_EQ(r.ById(kRaid1)->ArrayScanPasses, 7u);
  for (uint64_t id : {kRaid10, kRaid5, kVolume, kRaid0}) {
    EXPECT_EQ(r.ById(id)->ArrayScanStart, 0u) << id;
    EXPECT_EQ(r.ById(id)->ArrayScanPasses, 0u) << id;
  }
}

}  // namespace
