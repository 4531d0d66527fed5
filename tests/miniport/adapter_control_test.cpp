// Adapter control on the rig: the control types offered, a stop that puts write-back data on the
// member disks before the controllers go, a restart that serves it again, the stop of an adapter
// that is not the global one, and shutdowns of two adapters, whichever stops first.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hw/common.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "storport/port.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/ioc.h"

namespace iotest {
namespace {

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data(bytes);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

// A write-back mirror on two disks whose write caches are on.
RigOptions WriteBackMirror(uint32_t sector) {
  RigOptions o;
  ArraySpec a;
  a.handle = 1, a.copies = 2, a.drives = {1, 2};
  a.cacheSetting = TV_CACHE_WRITE_BACK;
  o.disks = 2;
  o.sectorSize = sector;
  o.diskMiB = 16;
  o.diskPreset = "";
  o.memberCachesOn = true;
  o.arrays = {a};
  return o;
}

// The caller's list bounds what the query fills: three entries of a list of three, and types 0 to
// 3 of a longer one.
TEST(AdapterControl, TheQueryFillsNoMoreThanTheCallersList) {
  Rig rig(OneStripedArray());
  EXPECT_EQ(rig.adapter().SupportedControlTypes(3), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(rig.adapter().SupportedControlTypes(8),
            (std::vector<bool>{true, true, true, true, false, false, false, false}));
}

class StopRestart : public ::testing::TestWithParam<uint32_t> {};

// Dirty write-back lines at the stop: the core's STOP flushes them and the disks' caches before
// the controller goes, so a power cut of the disks then loses nothing; the restart brings the
// controller and the core back and the data reads back.
TEST_P(StopRestart, AStopPutsWriteBackDataOnTheMembersAndARestartServesItAgain) {
  const uint32_t sector = GetParam();
  Rig rig(WriteBackMirror(sector));
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; }));
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const uint32_t blocks = 64;
  const std::vector<uint8_t> data = Pattern(sector, size_t{blocks} * sector);
  ASSERT_TRUE(rig.host().Write(*lun, 0, blocks, data.data()).ok());
  ASSERT_GT(TV_DirtyLru.Entries, 0u) << "the write stayed in the cache";

  rig.adapter().Stop();
  EXPECT_EQ(TV_CoreStopped, 1u);
  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
  const ArraySpec& a = *rig.Array(1);
  const Placement where = rig.Place(a, 0);
  for (uint32_t drive : a.drives) {
    rig.Disk(drive).PowerCut();
    std::vector<uint8_t> member(data.size());
    rig.Disk(drive).Peek(where.memberLba, blocks, member.data());
    EXPECT_EQ(member, data) << "drive " << drive;
  }

  ASSERT_TRUE(rig.adapter().Restart());
  rig.loop().RunFor(1'000'000);
  EXPECT_EQ(TV_CoreStopped, 0u);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(rig.host().Read(*lun, 0, blocks, back.data()).ok());
  EXPECT_EQ(back, data);
  const std::vector<uint8_t> more = Pattern(sector + 1, size_t{blocks} * sector);
  ASSERT_TRUE(rig.host().Write(*lun, blocks, blocks, more.data()).ok()) << "writes go on after the restart";
  ASSERT_TRUE(rig.host().Read(*lun, blocks, blocks, back.data()).ok());
  EXPECT_EQ(back, more);
}

// Two SATA adapters: the global one with the write-back mirror, a second one with one disk.
RigOptions TwoAdapters() {
  RigOptions o = WriteBackMirror(512);
  o.hbaIds = "vendor=0x8086 device=0x1BA6 subvendor=0x1E7A subsystem=0x0A2D";
  o.extraLines = "ahci name=hba1 vendor=0x8086 device=0x1BA6 subvendor=0x1E7A subsystem=0x0A2D driver=" +
                 std::string(mptest::kDriver) + "\n  sata controller=hba1 port=0 size=16M serial=OTHER0\n";
  return o;
}

TV_HW_CommonCtrlInfo* ControllerOf(const storport::Adapter& adapter) {
  for (TV_HW_CommonCtrlInfo* c : TV_AllControllerInfo)
    if (c && c->AdapterExtension == adapter.extension()) return c;
  return nullptr;
}

// A stop of the second adapter without a power action (a PnP stop) deletes only its controller:
// the core goes on and the global adapter's array serves I/O; the global adapter's own stop later
// stops the core.
TEST(AdapterControl, ANonGlobalStopWithoutPowerActionDeletesOnlyItsController) {
  RigOptions o = TwoAdapters();
  o.arrays[0].cacheSetting = ArraySpec{}.cacheSetting;  // nothing left to write back at the end
  Rig rig(o);
  storport::Adapter* other = storport::Port::Of(rig.server()).Find("hba1");
  ASSERT_NE(other, nullptr);
  TV_HW_CommonCtrlInfo* mine = ControllerOf(*other);
  TV_HW_CommonCtrlInfo* global = ControllerOf(rig.adapter());
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(global, nullptr);
  ASSERT_EQ(TV_PowerAction, static_cast<uint32_t>(StorPowerActionNone));
  other->Stop();
  EXPECT_EQ(mine->State, TV_HW_STATE_SATA_ADDED) << "deleted";
  EXPECT_EQ(global->State, TV_HW_STATE_ACTIVE);
  EXPECT_EQ(TV_CoreStopped, 0u);
  EXPECT_EQ(TV_StopCount, 0u);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const std::vector<uint8_t> data = Pattern(7, 16 * 512);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(rig.host().Write(*lun, 0, 16, data.data()).ok());
  ASSERT_TRUE(rig.host().Read(*lun, 0, 16, back.data()).ok());
  EXPECT_EQ(back, data);
  // The global adapter's shutdown then has no other adapter to wait for: it stops the core itself.
  TV_PowerAction = StorPowerActionShutdown;
  const kern::Micros before = rig.loop().Now();
  rig.adapter().Stop();
  EXPECT_EQ(TV_CoreStopped, 1u);
  EXPECT_LT(rig.loop().Now() - before, 1'000'000u);
}

// 32 blocks written to the global adapter's write-back mirror, left dirty in the cache.
std::vector<uint8_t> WriteDirty(Rig& rig, uint32_t seed) {
  EXPECT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; }));
  const host::Lun* lun = rig.ArrayLun(1);
  std::vector<uint8_t> data = Pattern(seed, 32 * 512);
  EXPECT_TRUE(lun && rig.host().Write(*lun, 0, 32, data.data()).ok());
  EXPECT_GT(TV_DirtyLru.Entries, 0u);
  return data;
}

uint64_t MemberFlushes(Rig& rig) {
  uint64_t n = 0;
  for (uint32_t drive : {1u, 2u}) n += rig.Disk(drive).counters().flushes;
  return n;
}

// After the shutdown the data is on both members: a power cut of the disks loses none of it.
void ExpectOnMembersAfterPowerCut(Rig& rig, const std::vector<uint8_t>& data) {
  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
  const Placement where = rig.Place(*rig.Array(1), 0);
  for (uint32_t drive : {1u, 2u}) {
    rig.Disk(drive).PowerCut();
    std::vector<uint8_t> member(data.size());
    rig.Disk(drive).Peek(where.memberLba, 32, member.data());
    EXPECT_EQ(member, data) << "drive " << drive;
  }
}

// At shutdown the first adapter to stop sends the core its STOP (the write-back data goes to the
// members and their caches are flushed); the global adapter then finds the core stopped and sends
// no second STOP.
TEST(AdapterControl, AShutdownOfTwoSataAdaptersSendsOneStop) {
  Rig rig(TwoAdapters());
  const std::vector<uint8_t> data = WriteDirty(rig, 9);
  TV_PowerAction = StorPowerActionShutdown;
  storport::Port::Of(rig.server()).Find("hba1")->Stop();
  EXPECT_EQ(TV_CoreStopped, 1u);
  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
  EXPECT_EQ(TV_StopCount, 1u);
  const uint64_t afterFirst = MemberFlushes(rig);
  const kern::Micros before = rig.loop().Now();
  rig.adapter().Stop();
  EXPECT_EQ(MemberFlushes(rig), afterFirst) << "no second STOP";
  EXPECT_LT(rig.loop().Now() - before, 1'000'000u) << "the global adapter did not wait out its limit";
  ExpectOnMembersAfterPowerCut(rig, data);
}

// At shutdown the global adapter may be the first to stop: it counts its stop and waits while the
// second adapter, stopping on another processor meanwhile, sends the one STOP; then it goes on at
// once.
TEST(AdapterControl, AGlobalAdapterStoppingFirstWaitsForTheOthersStop) {
  Rig rig(TwoAdapters());
  const std::vector<uint8_t> data = WriteDirty(rig, 11);
  storport::Port& port = storport::Port::Of(rig.server());
  storport::Adapter* other = port.Find("hba1");
  ASSERT_NE(other, nullptr);
  std::vector<const storport::Adapter*> stopped;
  storport::Listener listener;
  listener.stopped = [&stopped](storport::Adapter& a) { stopped.push_back(&a); };
  const int id = port.AddListener(listener);
  const uint64_t flushes = MemberFlushes(rig);
  const kern::Micros before = rig.loop().Now();
  port.StopTogether({&rig.adapter(), other}, 5000);
  port.RemoveListener(id);
  EXPECT_LT(rig.loop().Now() - before, 1'000'000u) << "the wait ended with the other's STOP";
  EXPECT_EQ(stopped, (std::vector<const storport::Adapter*>{other, &rig.adapter()})) << "the global one waited";
  EXPECT_EQ(TV_StopCount, 2u) << "both stops counted";
  EXPECT_EQ(TV_CoreStopped, 1u);
  // One STOP: both members flushed once the write-back wrote the dirty lines (they count clean
  // only then), both before the cleared bitmap block and the first member after it, the first
  // member again after the shutdown's second, unchanged clear; each member at the end.
  EXPECT_EQ(MemberFlushes(rig) - flushes, 8u) << "one STOP";
  ExpectOnMembersAfterPowerCut(rig, data);
}

INSTANTIATE_TEST_SUITE_P(Sectors, StopRestart, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sector" + std::to_string(info.param); });

}  // namespace
}  // namespace iotest
