// Metadata that protects data reaches the media before the data it protects, with the members'
// volatile write caches on: the logical bitmap's mark is on the first member's media before the
// write it marks goes out, and a clear reaches the disk only once the writes it unmarks are on
// every member's media.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store_rig.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using namespace store;

int g_written;

// A two-way mirror with a bitmap over fresh members whose write caches are on, committed.
struct CachedMirror {
  explicit CachedMirror(uint32_t sector) : rig(Options(2, sector)), sector(sector) {
    MakeMembers(rig, {1, 2});
    Plan plan;
    plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2}, plan.shareMiB = 8;
    array = Install(rig, plan);
    cfgtest::OnCore(rig, [&] {
      TV_LdSetLevelRoutines(array);
      TV_LdSelectIoDispatch(1);
      TV_SetupLogicalBitmap(array, array->Capacity);
    });
    dataStart = array->SpanTable[0][0].DataStart;
    bitmapLba = array->SpanTable[0][0].RegionStart + (sector == 4096 ? 16 : 128);
    committed = Call(rig, TV_UpdateConfig, 0, sector == 4096 ? TV_IOC_4K : 0);
  }
  bool CachesOn() { return rig.Disk(1).write_cache() && rig.Disk(2).write_cache(); }
  uint32_t Blocks() const { return sector == 4096 ? 1 : 8; }
  // A write of the array as the host path hands it to the array's entry driver.
  void Write(uint64_t lba, uint8_t fill) {
    g_written = 0;
    cfgtest::OnCore(rig, [&] {
      TV_IOC* w = TV_PopIoc(nullptr);
      w->SgList.EntryCount = 1;
      w->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
      w->SgList.BufferKind = TV_SGL_KIND_POOL;
      w->SgList.Entries[0] = {TV_CacheBufferStack[--TV_CacheBufferCount], TV_BUFFER_BYTES, 0};
      memset(reinterpret_cast<void*>(w->SgList.Entries[0].Address), fill, Blocks() * sector);
      w->pSgSegment = &w->SgList;
      w->SgIndex = w->SgOffset = 0;
      w->DeviceKey = w->Handle = 1;
      w->Flags = TV_IOC_WRITE | (sector == 4096 ? TV_IOC_4K : 0);
      w->Lba = w->LineLba = lba;
      w->SectorCount = Blocks();
      w->Status = TV_STATUS_SUCCESS;
      w->Callback = [](TV_IOC*) { g_written++; };
      TV_DriverTable[1].EntryDriver(w);
    });
  }
  uint8_t MarkOnDisk() { return Peek(rig, 1, bitmapLba)[0]; }
  StoreRig rig;
  uint32_t sector;
  TV_CoreLogicalDevice* array;
  uint64_t dataStart = 0, bitmapLba = 0;
  uint32_t committed = 0;
};

TV_CoreLogicalDevice* g_array;

// A whole-map clear of the array, as the touched-map step and the shutdown ask for it.
void ClearWholeMap(TV_IOC* ioc) {
  ioc->pLd = g_array;
  ioc->Flags2 = TV_IOC2_LD_GIVEN | TV_BITMAP_CLEAR;
  ioc->LineLba = ioc->SavedLineLba = 0;
  ioc->SectorCount = ioc->SavedSectorCount = TV_BITMAP_WHOLE_DEVICE;
  TV_SetLogicalBitmap(ioc);
}

class BitmapDurability : public ::testing::TestWithParam<uint32_t> {};

// The power goes the moment the write's data reaches a member: the mark of its region is on the
// first member's media, so the cold start (nothing else says which writes were open) finds the
// region dirty and a Check Bitmap runs over it.
TEST_P(BitmapDurability, TheMarkIsOnTheMediaWhenTheDataWriteLands) {
  CachedMirror m(GetParam());
  ASSERT_EQ(m.committed, TV_STATUS_SUCCESS);
  ASSERT_TRUE(m.CachesOn());
  ASSERT_EQ(m.MarkOnDisk(), 0u);
  bool cut = false;
  for (uint32_t drive : {1u, 2u})
    m.rig.Disk(drive).GateWrites([&](uint64_t lba, uint64_t count) -> uint64_t {
      if (!cut && lba >= m.dataStart) {
        cut = true;
        m.rig.Disk(1).Freeze();
        m.rig.Disk(2).Freeze();
      }
      return cut ? 0 : count;
    });
  m.Write(640, 0x5A);
  ASSERT_TRUE(m.rig.loop().RunUntil([&] { return cut; })) << "no data write reached a member";
  PowerCut(m.rig);
  ASSERT_EQ(m.MarkOnDisk() & 1u, 1u) << "the mark of the written region did not outlive the cut";
  StartAgain(m.rig, true);
  ASSERT_TRUE(m.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d && d->TaskStatus == TV_TASK_COMPLETED && d->TaskMarker == 0 && d->TaskKind == 0 &&
           pConfigWriteLockOwner == nullptr;
  })) << "no Check Bitmap ran over the marked region";
}

// A whole-map clear after a write both copies took into their caches: when the cleared block
// reaches the first member, the other member holds the write on its media, not only in its cache.
TEST_P(BitmapDurability, AClearReachesTheDiskOnlyAfterTheWritesItUnmarks) {
  CachedMirror m(GetParam());
  ASSERT_EQ(m.committed, TV_STATUS_SUCCESS);
  ASSERT_TRUE(m.CachesOn());
  m.Write(640, 0x5A);
  ASSERT_TRUE(m.rig.loop().RunUntil([] { return g_written == 1; }));
  ASSERT_EQ(m.MarkOnDisk() & 1u, 1u);
  ASSERT_GT(m.rig.Disk(2).CachedSectors(), 0u) << "the second copy holds the write in its cache";
  std::vector<size_t> cachedOnSecond;  // at each write of the block to the first member
  m.rig.Disk(1).WatchWrites([&](uint64_t lba, uint64_t) {
    if (lba == m.bitmapLba) cachedOnSecond.push_back(m.rig.Disk(2).CachedSectors());
  });
  g_array = m.array;
  EXPECT_EQ(Call(m.rig, ClearWholeMap), TV_STATUS_SUCCESS);
  m.rig.Disk(1).WatchWrites(nullptr);
  ASSERT_EQ(cachedOnSecond.size(), 1u);
  EXPECT_EQ(cachedOnSecond[0], 0u) << "the clear went out while the second copy's write was still cached";
  EXPECT_EQ(m.MarkOnDisk(), 0u);
  EXPECT_EQ(m.rig.Disk(1).CachedSectors(), 0u) << "the cleared block itself is on the media";
}

// A member whose cache flush fails before a clear: the disk gets every region marked instead of
// the clear; the next write of the block flushes the members again and carries the clear.
TEST_P(BitmapDurability, AClearWhoseMemberFlushFailedLeavesEveryRegionMarkedUntilTheNextWrite) {
  CachedMirror m(GetParam());
  ASSERT_EQ(m.committed, TV_STATUS_SUCCESS);
  m.Write(640, 0x5A);
  ASSERT_TRUE(m.rig.loop().RunUntil([] { return g_written == 1; }));
  ASSERT_EQ(m.MarkOnDisk(), 0x01u);
  g_array = m.array;
  m.rig.Disk(2).FailFlushes(1);
  EXPECT_EQ(Call(m.rig, ClearWholeMap), TV_STATUS_SUCCESS) << "the bitmap's writes are not the caller's";
  EXPECT_EQ(m.MarkOnDisk(), 0xFFu) << "the clear reached the disk before the second copy's write";
  EXPECT_EQ(m.array->Bitmap[0], 0u) << "in memory the map is clear";
  EXPECT_GT(m.rig.Disk(2).CachedSectors(), 0u) << "the failed flush kept the second copy's cache";

  EXPECT_EQ(Call(m.rig, ClearWholeMap), TV_STATUS_SUCCESS);
  EXPECT_EQ(m.MarkOnDisk(), 0u);
  EXPECT_EQ(m.rig.Disk(2).CachedSectors(), 0u);
  EXPECT_EQ(m.array->BitmapClearPending, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sectors, BitmapDurability, ::testing::Values(512u, 4096u));

}  // namespace
