// Metadata that protects data reaches the media before the data it protects, with the members'
// volatile write caches on: the logical bitmap's mark is on the first member's media before the
// write it marks goes out, and a clear reaches the disk only once the writes it unmarks are on
// every member's media; a write-log entry is given up only once the copies of its write are on
// the members' media, by the write's own end and by the start's replay alike.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io_fixture.h"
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
    cfgtest::EntryWrite(rig, lba, Blocks(), fill, sector, [](TV_IOC*) { g_written++; });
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
// region dirty and a Check Bitmap runs over it. The same when the first member refuses the flush
// after the mark (as while a command of the disk hangs until its port's time-out): the write waits
// and the flush is tried again a second later.
TEST_P(BitmapDurability, TheMarkIsOnTheMediaWhenTheDataWriteLands) {
  for (const uint32_t refusals : {0u, 1u, 3u}) {
    SCOPED_TRACE(std::to_string(refusals) + " flushes refused");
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
    m.rig.Disk(1).FailFlushes(refusals);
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
}

// A first member that refuses every flush of the mark counts, after the last try, as a disk that
// may have lost what its cache held: its element fails and the write goes to the other copy only.
TEST_P(BitmapDurability, AMarkWhoseFlushIsRefusedToTheLastTryFailsItsDiskBeforeTheWriteGoesOut) {
  CachedMirror m(GetParam());
  ASSERT_EQ(m.committed, TV_STATUS_SUCCESS);
  uint32_t dataWritesOnFirst = 0;
  m.rig.Disk(1).WatchWrites([&](uint64_t lba, uint64_t) { dataWritesOnFirst += lba >= m.dataStart; });
  m.rig.Disk(1).FailFlushes(TV_MEMBER_FLUSH_TRIES);
  const kern::Micros before = m.rig.loop().Now();
  m.Write(640, 0x5A);
  ASSERT_TRUE(m.rig.loop().RunUntil([] { return g_written == 1; }));
  EXPECT_GE(m.rig.loop().Now() - before, (TV_MEMBER_FLUSH_TRIES - 1) * 1'000'000ull) << "the tries came a second apart";
  m.rig.Disk(1).WatchWrites(nullptr);
  EXPECT_NE(m.array->SpanTable[0][0].Flags & TV_ELEMENT_FAILED, 0u) << "the first member stayed current";
  EXPECT_EQ(m.array->SpanTable[0][1].Flags & TV_ELEMENT_FAILED, 0u);
  EXPECT_EQ(dataWritesOnFirst, 0u) << "the write reached the member whose mark may be lost";
  EXPECT_EQ(Peek(m.rig, 2, m.dataStart + 640)[0], 0x5A);
}

// A first member that cannot take the mark at all (its sectors refuse writes) is no better: its
// element fails before the write goes, and the write goes to the other copy only.
TEST_P(BitmapDurability, AMarkTheFirstMemberRefusesToWriteFailsItsDiskBeforeTheWriteGoesOut) {
  CachedMirror m(GetParam());
  ASSERT_EQ(m.committed, TV_STATUS_SUCCESS);
  uint32_t dataWritesOnFirst = 0;
  m.rig.Disk(1).WatchWrites([&](uint64_t lba, uint64_t) { dataWritesOnFirst += lba >= m.dataStart; });
  m.rig.Disk(1).AddMediumError({m.bitmapLba, 1, dev::FaultOp::kWrite, false});
  m.Write(640, 0x5A);
  ASSERT_TRUE(m.rig.loop().RunUntil([] { return g_written == 1; }));
  m.rig.Disk(1).WatchWrites(nullptr);
  EXPECT_EQ(m.MarkOnDisk(), 0u) << "the mark reached the media after all";
  EXPECT_NE(m.array->SpanTable[0][0].Flags & TV_ELEMENT_FAILED, 0u) << "the first member stayed current";
  EXPECT_EQ(m.array->SpanTable[0][1].Flags & TV_ELEMENT_FAILED, 0u);
  EXPECT_EQ(dataWritesOnFirst, 0u) << "the write reached the member that holds no mark of it";
  EXPECT_EQ(Peek(m.rig, 2, m.dataStart + 640)[0], 0x5A);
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

// ---- The write log -------------------------------------------------------------------------------

// A two-way mirror on SATA drives 1-2 whose write caches are on, written through by the host,
// and the write the tests start on it (array LBA 64, at `at` on both members).
struct LoggedMirror {
  static iotest::RigOptions Options(uint32_t sector) {
    iotest::RigOptions o;
    o.disks = 2;
    o.sectorSize = sector;
    o.diskPreset = "";
    o.memberCachesOn = true;
    iotest::ArraySpec m;
    m.copies = 2, m.drives = {1, 2};
    o.arrays = {m};
    return o;
  }
  LoggedMirror(uint32_t sector, uint8_t seed)
      : rig(Options(sector)), blocks(sector == 4096 ? 2 : 16), data(size_t{blocks} * sector) {
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    at = rig.Place(*rig.Array(1), lba).memberLba;
  }
  void Begin(std::function<void(const host::Result&)> done) {
    rig.host().Begin(*rig.ArrayLun(1), lba, blocks, data.data(), true, std::move(done));
  }
  std::vector<uint8_t> Media(uint32_t drive) {
    std::vector<uint8_t> got(data.size());
    rig.Disk(drive).Peek(at, blocks, got.data());
    return got;
  }
  // A live entry of the write log names the write.
  bool Logged() const {
    for (uint32_t i = 0; TV_WriteLogStack && i < TV_WriteLogCount; i++) {
      TV_WRITE_LOG_ENTRY e;
      memcpy(&e, TV_WriteLogStack[i], sizeof e);
      if (e.SectorCount && e.Lba == lba) return true;
    }
    return false;
  }
  iotest::Rig rig;
  const uint64_t lba = 64;
  uint32_t blocks;
  std::vector<uint8_t> data;
  uint64_t at = 0;
};

class WriteLogDurability : public ::testing::TestWithParam<uint32_t> {};

// The power goes the moment the entry of an answered write is given up: both copies hold the
// write on their media by then, so no range the log stopped naming can differ between them.
TEST_P(WriteLogDurability, AnEntryIsGivenUpOnlyOnceEveryCopyHoldsTheWriteOnItsMedia) {
  LoggedMirror m(GetParam(), 0x31);
  bool answered = false, good = false;
  m.Begin([&](const host::Result& r) { answered = true, good = r.ok(); });
  ASSERT_TRUE(m.rig.host().RunUntil([&] { return m.Logged(); })) << "the write takes an entry";
  ASSERT_TRUE(m.rig.host().RunUntil([&] { return answered && !m.Logged(); }));
  EXPECT_TRUE(good);
  ASSERT_TRUE(m.rig.RestartServer(iotest::Rig::Restart::kPowerCut, [&] {
    for (uint32_t drive : {1u, 2u}) EXPECT_TRUE(m.Media(drive) == m.data) << "drive " << drive << " lost the write";
  }));
}

// A cut leaves a live entry over a range whose copies differ on the media; the start's replay
// makes them agree and gives the entry up. The power goes again right after that start: the
// copies still agree, so the rewrite was on the media before the entry went.
TEST_P(WriteLogDurability, TheReplayGivesAnEntryUpOnlyOnceItsRewriteIsOnTheMedia) {
  LoggedMirror m(GetParam(), 0x52);
  bool landed = false;
  m.rig.Disk(2).WatchWrites([&](uint64_t first, uint64_t) { landed = landed || first == m.at; });
  m.Begin([](const host::Result&) {});
  ASSERT_TRUE(m.rig.host().RunUntil([&] { return landed; }));
  ASSERT_TRUE(m.Logged());
  m.rig.Disk(2).WatchWrites(nullptr);
  // The first copy reached its media before the cut, the second did not.
  ASSERT_TRUE(m.rig.RestartServer(iotest::Rig::Restart::kPowerCut, [&] {
    m.rig.Disk(1).Poke(m.at, m.blocks, m.data.data());
    ASSERT_FALSE(m.Media(2) == m.data);
  }));
  ASSERT_TRUE(m.rig.host().RunUntil([&] { return !m.Logged() && !pConfigWriteLockOwner; })) << "the replay ends";
  ASSERT_TRUE(m.rig.RestartServer(iotest::Rig::Restart::kPowerCut, [&] {
    EXPECT_TRUE(m.Media(1) == m.Media(2)) << "the copies differ where the log names nothing";
  }));
}

INSTANTIATE_TEST_SUITE_P(Sectors, WriteLogDurability, ::testing::Values(512u, 4096u));

// ---- A degraded array ------------------------------------------------------------------------------

// A RAID10 of two spans (drives 1-2 and 3-4) whose SATA members' caches are on, started with one
// member of the first span failed, and a write into the second, whole span.
struct DegradedTenFixture {
  static iotest::RigOptions Options() {
    iotest::RigOptions o;
    o.disks = 4;
    o.diskPreset = "";
    o.memberCachesOn = true;
    iotest::ArraySpec a;
    a.spans = 2, a.copies = 2, a.drives = {1, 2, 3, 4};
    o.arrays = {a};
    return o;
  }
  // `farther`: the write goes as far into the second span as the array reaches, past the first
  // region a check takes.
  explicit DegradedTenFixture(uint32_t failedDrive, bool farther = false) : rig(Options()), data(size_t{blocks} * 512) {
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0x6D + i * 5 + i / 512);
    if (farther) lba = (TV_CoreLogicalDeviceTable[1]->Capacity - 512) / 256 * 256 + 128 + 24;
    const iotest::Placement p = rig.Place(*rig.Array(1), lba);
    EXPECT_EQ(p.span, 1u);
    at = p.memberLba;
    started = rig.RestartServer(iotest::Rig::Restart::kStop, [&] { rig.Disk(failedDrive).SetFailed(true); });
  }
  std::vector<uint8_t> Media(uint32_t drive) {
    std::vector<uint8_t> got(data.size());
    rig.Disk(drive).Peek(at, blocks, got.data());
    return got;
  }
  iotest::Rig rig;
  uint64_t lba = 128 + 24;  // the second span's first unit
  const uint32_t blocks = 16;
  std::vector<uint8_t> data;
  uint64_t at = 0;
  bool started = false;
};

// No task on the array and the lock free: what a start began (its checks) has ended.
bool StartWorkEnded() {
  const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
  return a && a->TaskKind == 0 && !a->TransformPartner && !pConfigWriteLockOwner;
}

class DegradedTen : public ::testing::TestWithParam<uint32_t> {};

// The power goes, with the persistent memory, the moment the write lands on the whole span's
// first copy; that copy keeps it, the other does not. The failed member (the one that holds the
// bitmap, or its partner) leaves the whole span two copies to compare: the start brings them
// back together, whichever data it keeps.
TEST_P(DegradedTen, AColdStartBringsTheWholeSpansCopiesBackTogether) {
  for (const bool farther : {false, true}) {
    SCOPED_TRACE(farther ? "a write far into the array" : "a write into the first region");
    DegradedTenFixture m(GetParam(), farther);
    ASSERT_TRUE(m.started);
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_TRUE(d && TV_LdHasFailedElement(d)) << "the array starts degraded";
    ASSERT_TRUE(m.rig.host().RunUntil(StartWorkEnded));
    bool landed = false;
    m.rig.Disk(3).WatchWrites([&](uint64_t first, uint64_t) { landed = landed || first == m.at; });
    m.rig.host().Begin(*m.rig.ArrayLun(1), m.lba, m.blocks, m.data.data(), true, [](const host::Result&) {});
    ASSERT_TRUE(m.rig.host().RunUntil([&] { return landed; }));
    m.rig.Disk(3).WatchWrites(nullptr);
    ASSERT_TRUE(m.rig.RestartServer(iotest::Rig::Restart::kColdStart, [&] {
      m.rig.Disk(3).Poke(m.at, m.blocks, m.data.data());
      ASSERT_FALSE(m.Media(4) == m.data);
    }));
    ASSERT_TRUE(m.rig.host().RunUntil(StartWorkEnded)) << "the start's work ends";
    d = TV_CoreLogicalDeviceTable[1];
    ASSERT_TRUE(d && TV_LdHasFailedElement(d) && !TV_LdIsOffline(d)) << "the array stays degraded, not offline";
    EXPECT_TRUE(m.Media(3) == m.Media(4)) << "the whole span's copies differ: reads of the write flip";
  }
}

INSTANTIATE_TEST_SUITE_P(FailedDrive, DegradedTen, ::testing::Values(1u, 2u));

// The same on a RAID50 of two spans of three (drives 1-3 and 4-6) started with drive 6 failed: a
// write far into the whole first span lands on its data member, the cut comes before the row's
// parity. The start's check brings the whole span's row back to agreeing with itself (else a read
// of the block gives the data while the span is whole and the XOR of the others once its member
// goes).
TEST(DegradedFifty, AColdStartBringsTheWholeSpansRowBackTogether) {
  iotest::RigOptions o;
  o.disks = 6;
  o.diskPreset = "";
  o.memberCachesOn = true;
  iotest::ArraySpec a;
  a.level = TV_LEVEL_STRIPED, a.spans = 2, a.copies = 3, a.drives = {1, 2, 3, 4, 5, 6};
  o.arrays = {a};
  iotest::Rig rig(o);
  constexpr uint64_t kUnit = 128, kRow = 2 * 2 * kUnit;  // two data units per span, two spans
  constexpr uint32_t kBlocks = 16;
  const uint64_t row = TV_CoreLogicalDeviceTable[1]->Capacity / kRow - 2, lba = row * kRow + 8;
  const uint32_t parity = static_cast<uint32_t>(row % 3), unit = parity == 0 ? 1 : 0;  // data unit 0's member
  const uint64_t at = TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].DataStart + row * kUnit + 8;
  std::vector<uint8_t> data(size_t{kBlocks} * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0x3B + i * 7 + i / 512);
  ASSERT_TRUE(rig.RestartServer(iotest::Rig::Restart::kStop, [&] { rig.Disk(6).SetFailed(true); }));
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_TRUE(d && TV_LdHasFailedElement(d)) << "the array starts degraded";
  ASSERT_TRUE(rig.host().RunUntil(StartWorkEnded));
  bool landed = false;
  rig.Disk(1 + unit).WatchWrites([&](uint64_t first, uint64_t) { landed = landed || first == at; });
  rig.host().Begin(*rig.ArrayLun(1), lba, kBlocks, data.data(), true, [](const host::Result&) {});
  ASSERT_TRUE(rig.host().RunUntil([&] { return landed; }));
  rig.Disk(1 + unit).WatchWrites(nullptr);
  const std::vector<uint8_t> zeros(data.size(), 0);
  ASSERT_TRUE(rig.RestartServer(iotest::Rig::Restart::kColdStart, [&] {
    rig.Disk(1 + unit).Poke(at, kBlocks, data.data());
    rig.Disk(1 + parity).Poke(at, kBlocks, zeros.data());
  }));
  ASSERT_TRUE(rig.host().RunUntil(StartWorkEnded)) << "the start's work ends";
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_TRUE(d && TV_LdHasFailedElement(d) && !TV_LdIsOffline(d)) << "the array stays degraded, not offline";
  std::vector<uint8_t> sum(data.size(), 0), one(data.size());
  for (uint32_t drive = 1; drive <= 3; drive++) {
    rig.Disk(drive).Peek(at, kBlocks, one.data());
    for (size_t i = 0; i < sum.size(); i++) sum[i] ^= one[i];
  }
  EXPECT_TRUE(sum == zeros) << "the whole span's row does not agree with its parity";
}

}  // namespace
