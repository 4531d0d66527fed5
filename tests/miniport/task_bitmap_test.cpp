// The logical bitmap: its size and granularity, which bits a set, a clean and a test touch, the
// whole block written to the first member 64 KiB into its region and read back after a restart,
// and one write of the block in flight per array while further changes wait for the next one.
#include <gtest/gtest.h>

#include <cstring>

#include "store_rig.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/tasks.h"

namespace {

using namespace store;

constexpr uint64_t kGiB512 = (1ull << 30) / 512;

TEST(LogicalBitmapSize, OneSectorUpToEightTiBPerBitmapByte) {
  struct Case {
    uint64_t capacity;
    uint32_t is4K, bytes;
  } cases[] = {
      {900 * kGiB512, 0, 512},
      {1, 0, 512},
      {(1ull << 52) / 512, 0, 512},        // 4 PiB: E / 4096 is still at most a TiB of sectors
      {(1ull << 53) / 512, 0, 1024},       // 8 PiB: two sectors
      {(1ull << 53) / 4096, 1, 4096},      // on 4K sectors one sector holds 32768 bits
      {(1ull << 62) / 512, 0, 524288},     // 2^53 sectors
      {1ull << 56, 0, 512},                // beyond the sizes laid out: one sector
  };
  for (const Case& c : cases)
    EXPECT_EQ(TV_LogicalBitmapBytes(c.capacity, c.is4K), c.bytes) << c.capacity << " sectors, 4K " << c.is4K;
}

// A mirror record with a bitmap block the test owns.
struct BitmapRecord {
  BitmapRecord(uint64_t capacity, uint32_t is4K = 0) {
    device.Level = TV_LEVEL_MIRRORED;
    device.SpanCount = 1;
    device.ElementsPerSpan = 2;
    device.StripeSize = 128;
    device.Capacity = capacity;
    device.Is4K = static_cast<uint8_t>(is4K);
    device.Bitmap = block;
    device.BitmapBytes = sizeof block;
  }
  uint32_t Bit(uint32_t i) const { return (block[i / 8] >> (i % 8)) & 1; }
  TV_CoreLogicalDevice device{};
  uint8_t block[512] = {};
};

TEST(LogicalBitmapBits, SetCleanAndTestByWholeRegions) {
  BitmapRecord r(900 * kGiB512);
  const uint64_t R = TV_LogicalBitmapRegionSize(&r.device);
  const uint64_t f = TV_RegionSize(&r.device, &r.device);
  EXPECT_EQ(R, (524288 + f - 1) / f * f) << "1 TiB / 4096 bits, rounded up to whole task regions";
  r.device.BitmapRegionSize = R;
  r.device.Capacity = 5 * R + R / 2;  // a short last region 5

  TV_MarkBitmapRange(&r.device, R / 2, R);
  EXPECT_EQ(r.block[0], 0x03) << "every region a range touches";
  TV_CleanBitmapRange(&r.device, R / 2, R);
  EXPECT_EQ(r.block[0], 0x03) << "no whole region inside [R/2, R/2 + R)";
  TV_CleanBitmapRange(&r.device, 0, R / 2);
  EXPECT_EQ(r.block[0], 0x03) << "less than a region, short of the capacity";
  TV_CleanBitmapRange(&r.device, 0, 2 * R);
  EXPECT_EQ(r.block[0], 0x00);

  TV_MarkBitmapRange(&r.device, 0, r.device.Capacity);
  EXPECT_EQ(r.block[0], 0x3F);
  TV_CleanBitmapRange(&r.device, 4 * R, 10 * R);
  EXPECT_EQ(r.block[0], 0x0F) << "a clean to the capacity takes the short last region too";
  TV_CleanBitmapRange(&r.device, 3 * R + 1, R);
  EXPECT_EQ(r.block[0], 0x0F) << "starts inside region 3 and ends before region 4 starts";
  TV_MarkBitmapRange(&r.device, r.device.Capacity, 8);
  EXPECT_EQ(r.block[1], 0x00) << "nothing at or past the capacity";

  TV_IOC probe{};
  probe.pLd = &r.device;
  EXPECT_TRUE(TV_BitmapRegionDirty(&probe, 3 * R + 5, 1));
  EXPECT_FALSE(TV_BitmapRegionDirty(&probe, 4 * R, 8));
  EXPECT_TRUE(TV_BitmapRegionDirty(&probe, 4 * R, TV_BITMAP_WHOLE_DEVICE) == 0);
  EXPECT_TRUE(TV_BitmapRegionDirty(&probe, 3 * R, TV_BITMAP_WHOLE_DEVICE));
  EXPECT_FALSE(TV_BitmapRegionDirty(&probe, r.device.Capacity, 1));
  r.device.Bitmap = nullptr;  // management may set ArrayFlags 0x1 on an array without a block
  r.device.ArrayFlags |= TV_ARRAY_HAS_BITMAP;
  EXPECT_FALSE(TV_BitmapRegionDirty(&probe, 0, 1));
  TV_MarkBitmapRange(&r.device, 0, 1);
}

// ---- On the emulated server -------------------------------------------------------------------

TV_CoreLogicalDevice* g_array;
uint64_t g_lba;
uint32_t g_count, g_flags2;

void ChangeBits(TV_IOC* ioc) {
  ioc->pLd = g_array;
  ioc->Flags2 = TV_IOC2_LD_GIVEN | g_flags2;
  ioc->LineLba = ioc->SavedLineLba = g_lba;
  ioc->SectorCount = ioc->SavedSectorCount = g_count;
  TV_SetLogicalBitmap(ioc);
}

struct MirrorRig {
  explicit MirrorRig(uint32_t sector) : rig(Options(2, sector)), sector(sector) {
    MakeMembers(rig, {1, 2});
    Plan plan;
    plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2}, plan.shareMiB = 400;  // four regions
    array = Install(rig, plan);
    cfgtest::OnCore(rig, [&] {
      TV_LdSetLevelRoutines(array);  // the map the bitmap's transfer goes through
      TV_SetupLogicalBitmap(array, array->Capacity);
    });
  }
  uint64_t BitmapLba() const { return array->SpanTable[0][0].RegionStart + (sector == 4096 ? 16 : 128); }
  uint32_t Change(uint64_t lba, uint32_t count, uint32_t flags2 = 0) {
    g_array = array, g_lba = lba, g_count = count, g_flags2 = flags2;
    return Call(rig, ChangeBits);
  }
  StoreRig rig;
  uint32_t sector;
  TV_CoreLogicalDevice* array = nullptr;
};

class BitmapOnMembers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BitmapOnMembers, TheWholeBlockGoesToTheFirstMemberAndComesBackAfterARestart) {
  MirrorRig m(GetParam());
  TV_CoreLogicalDevice* array = m.array;
  ASSERT_NE(array->Bitmap, nullptr);
  ASSERT_EQ(array->BitmapBytes, m.sector);
  const uint64_t R = array->BitmapRegionSize;
  ASSERT_GT(R, 0u);
  const uint32_t writes = m.rig.Disk(2).counters().writes;
  EXPECT_EQ(m.Change(R + 3, 16), TV_STATUS_SUCCESS);
  EXPECT_EQ(array->Bitmap[0], 0x02);
  std::vector<uint8_t> block(array->Bitmap, array->Bitmap + array->BitmapBytes);
  EXPECT_EQ(Peek(m.rig, 1, m.BitmapLba()), block);
  EXPECT_EQ(m.rig.Disk(2).counters().writes, writes) << "only the first member holds the bitmap";
  // A clear below one region changes nothing but still writes the block.
  EXPECT_EQ(m.Change(R, 8, TV_BITMAP_CLEAR), TV_STATUS_SUCCESS);
  EXPECT_EQ(array->Bitmap[0], 0x02);
  // The caller's range is given back as it was.
  EXPECT_EQ(m.Change(0, 0xFFFFFFFF), TV_STATUS_SUCCESS);
  EXPECT_EQ(Peek(m.rig, 1, m.BitmapLba())[0], 0x0F) << "a whole-device set: all four regions";
  EXPECT_EQ(m.Change(2 * R, 0xFFFFFFFF - 1, TV_BITMAP_CLEAR), TV_STATUS_SUCCESS);
  const uint8_t kept = array->Bitmap[0];
  EXPECT_EQ(kept, 0x03) << "regions 0 and 1 stay";

  // Committed, cut, started cold (no cache image, no write log to say which writes were open):
  // the configuration read loads the block into the new record and trusts none of it.
  ASSERT_EQ(Call(m.rig, TV_UpdateConfig, 0, GetParam() == 4096 ? TV_IOC_4K : 0), TV_STATUS_SUCCESS);
  PowerCutAndRestart(m.rig, true);
  TV_CoreLogicalDevice* again = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again->Bitmap, nullptr);
  EXPECT_EQ(again->Bitmap[0], kept);
  EXPECT_EQ(again->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, TV_ARRAY_BITMAP_DIRTY) << "set bits after an unclean stop";
}

INSTANTIATE_TEST_SUITE_P(Sectors, BitmapOnMembers, ::testing::Values(512u, 4096u));

int g_done;
void CountDone(TV_IOC* ioc) {
  g_done++;
  TV_FreeIoc(ioc);
}

void StartChange(TV_CoreLogicalDevice* array, uint64_t lba) {
  TV_IOC* ioc = TV_PopIoc(nullptr);
  ioc->PathFlags = 0;
  ioc->Callback = CountDone;
  ioc->pLd = array;
  ioc->Flags2 = TV_IOC2_LD_GIVEN;
  ioc->LineLba = ioc->SavedLineLba = lba;
  ioc->SectorCount = ioc->SavedSectorCount = 8;
  TV_SetLogicalBitmap(ioc);
}

TEST(BitmapWrites, OneWriteInFlightAndTheNextCarriesEveryChangeMadeMeanwhile) {
  MirrorRig m(512);
  TV_CoreLogicalDevice* array = m.array;
  const uint64_t R = array->BitmapRegionSize, at = m.BitmapLba();
  std::vector<uint8_t> images;  // first byte of the block as each write reaches the disk
  m.rig.Disk(1).WatchWrites([&](uint64_t lba, uint64_t) {
    if (lba == at) images.push_back(0);
  });
  // The first write of the block is still out when the others come; each command ends well within
  // the time a polled cache flush waits for the disk's queue to empty, so the flush is not refused.
  m.rig.Disk(1).SetLatency(20000);
  g_done = 0;
  cfgtest::OnCore(m.rig, [&] { StartChange(array, 0); });
  ASSERT_TRUE(m.rig.loop().RunUntil([&] { return images.size() == 1; }));
  cfgtest::OnCore(m.rig, [&] {
    StartChange(array, R);
    StartChange(array, 2 * R);
  });
  ASSERT_TRUE(m.rig.loop().RunUntil([] { return g_done == 3; })) << "the writers never finished";
  EXPECT_EQ(images.size(), 2u) << "the first write, then one write for both changes made meanwhile";
  EXPECT_EQ(Peek(m.rig, 1, at)[0], 0x07) << "the last write holds every bit";
  EXPECT_EQ(array->pBitmapWrite, nullptr);
  m.rig.Disk(1).WatchWrites(nullptr);  // later writes of the block (an idle clear) are not this test's
}

TEST(BitmapBlocks, ASharedBlockIsFreedOnce) {
  MirrorRig m(512);
  TV_CoreLogicalDevice* array = m.array;
  cfgtest::OnCore(m.rig, [&] {
    TV_CoreLogicalDevice* target = TV_AllocLogicalDevice(1, 2, 1, 0);
    ASSERT_NE(target, nullptr);
    array->TransformPartner = target;
    target->Bitmap = array->Bitmap;
    target->BitmapBytes = array->BitmapBytes;
    target->BitmapRegionSize = array->BitmapRegionSize;
    target->ArrayFlags |= TV_ARRAY_HAS_BITMAP;
    TV_FreeLogicalBitmap(target);
    EXPECT_EQ(target->Bitmap, nullptr);
    EXPECT_EQ(array->Bitmap, nullptr) << "every record naming the block lets go of it";
    EXPECT_EQ(array->ArrayFlags & TV_ARRAY_HAS_BITMAP, 0u);
    EXPECT_EQ(target->BitmapBytes, 0u);
    TV_FreeLogicalBitmap(array);  // nothing left to free
    array->TransformPartner = nullptr;
    TV_FreeLogicalDevice(target);
  });
}

}  // namespace
