// Which rows and slots an array gets for its state, level, task and copy link, and the array that
// carries a copy pair's or a transform's IO.
#include "model_fixture.h"
#include "tv/init.h"

namespace tvtest {
namespace {

using RowTest = ModelTest;

// Brace initialisers in the case table fill these by position: plain entry and exit first, then
// the NVMe pair.
struct Row {
  TV_IocCallback entry, exit, nvmeEntry, nvmeExit;
};

// Returns a copy, so the four callbacks compared are those the row held at the time of the call.
Row RowOf(uint32_t handle) {
  const TV_DriverRow& row = TV_DriverTable[handle];
  return {row.EntryDriver, row.ExitDriver, row.NVMeEntryDriver, row.NVMeExitDriver};
}

// EXPECT rather than ASSERT lets one wrong slot be reported without hiding the other three; the
// name tells which table case failed.
void ExpectRow(uint32_t handle, Row expected, const char* name) {
  const Row row = RowOf(handle);
  EXPECT_EQ(row.entry, expected.entry) << name;
  EXPECT_EQ(row.exit, expected.exit) << name;
  EXPECT_EQ(row.nvmeEntry, expected.nvmeEntry) << name;
  EXPECT_EQ(row.nvmeExit, expected.nvmeExit) << name;
}

// A callback that matches none of the real drivers. A slot that still holds it after selection was
// left unwritten.
void Sentinel(TV_IOC*) {}

TEST_F(RowTest, RowFollowsStateLevelAndMembers) {
  const TV_IocCallback F = TV_FailIoDriver, X = TV_ExitDriver, E = TV_EntryDriver, N = TV_StartGenericIoNVMe;
  struct Case {
    const char* name;
    uint32_t level, state;
    // Whether the array's members are NVMe, and the value given to the global TV_DumpMode. The
    // mirror, volume and legacy cases keep TV_EntryDriver in the plain slot even with NVMe
    // members; only the NVMe slots vary.
    bool nvme, dump;
    Row expected;
  } cases[] = {
      {"RAID5 on SATA keeps its NVMe slots", TV_LEVEL_STRIPED, TV_LD_NORMAL, false, false, {E, X, Sentinel, Sentinel}},
      {"mirror on NVMe", TV_LEVEL_MIRRORED, TV_LD_CRITICAL, true, false, {E, X, N, X}},
      {"volume on NVMe", TV_LEVEL_VOLUME, TV_LD_NORMAL, true, false, {E, X, N, X}},
      {"legacy on NVMe in the crash-dump instance", TV_LEVEL_LEGACY, TV_LD_NORMAL, true, true, {E, X, Sentinel, Sentinel}},
      {"offline", TV_LEVEL_STRIPED, TV_LD_OFFLINE, true, false, {F, F, F, F}},
      {"level 7160", TV_LEVEL_RESERVED, TV_LD_NORMAL, true, false, {F, X, F, X}},
  };
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* array = MakeArray(5, c.level, 1, 3);
    array->State = c.state;
    SetNVMeMembers(array, c.nvme);
    TV_DumpMode = c.dump;
    // All four slots start from the sentinel so that untouched ones show. The SATA case ends as
    // {E, X, Sentinel, Sentinel}, while the offline case must overwrite all four with the fail
    // driver.
    TV_DriverTable[5] = TV_DriverRow{Sentinel, Sentinel, Sentinel, Sentinel};
    TV_LdSelectIoDispatch(5);
    ExpectRow(5, c.expected, c.name);
    // Handle 5 is emptied after each case, and the check after the loop relies on finding no
    // record there.
    TV_CoreLogicalDeviceTable[5] = nullptr;
  }
  // The dump flag is global, so it goes back to zero here. The row still holds {F, X, F, X} from
  // the last case, so seeing F in both exit slots shows that selection rewrites the row when the
  // handle has no array.
  TV_DumpMode = 0;
  TV_LdSelectIoDispatch(5);
  ExpectRow(5, {F, F, F, F}, "no record");
}

TEST_F(RowTest, OnlyTheSourceOfACopyLinkEntersThroughThePeerDriver) {
  TV_CoreLogicalDevice* source = MakeArray(2, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* target = MakeArray(3, TV_LEVEL_MIRRORED, 1, 2);
  // Both records get the same pair of ids, so carrying a link is not enough to earn the peer
  // driver: the array's own id must be the source id.
  for (TV_CoreLogicalDevice* array : {source, target}) {
    array->CopySourceId = source->Key.DeviceId;
    array->CopyTargetId = target->Key.DeviceId;
  }
  TV_LdSelectIoDispatch(2);
  TV_LdSelectIoDispatch(3);
  EXPECT_EQ(TV_DriverTable[2].EntryDriver, TV_PeerEntryDriver);
  EXPECT_EQ(TV_DriverTable[2].ExitDriver, TV_ExitDriver);
  EXPECT_EQ(TV_DriverTable[3].EntryDriver, TV_EntryDriver);
  // A link whose target is not installed is no link.
  TV_CoreLogicalDeviceTable[3] = nullptr;
  // The source still carries both ids and its row still has the peer driver from the first
  // selection. Selecting again must look the target up and put the plain entry driver back.
  TV_LdSelectIoDispatch(2);
  EXPECT_EQ(TV_DriverTable[2].EntryDriver, TV_EntryDriver);
}

// ---- Slots ---------------------------------------------------------------------------------------

struct Slots {
  TV_IocCallback alt, entry;
  // MapDriver is the routine in use and may be TV_MapProtectZone during a task, while levelMap
  // stays the level's own routine.
  TV_MapRoutine map, levelMap, index;
};

// With no task, both entry slots fail and the map is the level's own. A copy fills both entry
// slots, with the peer driver in EntryDriver. Create, restore and transform use the plain entry
// and the protect-zone map, except that a volume keeps its own map for create and zero.
TEST_F(RowTest, SlotsForEveryLevelAndTask) {
  const TV_IocCallback F = TV_FailIoDriver, E = TV_EntryDriver, P = TV_PeerEntryDriver;
  const TV_MapRoutine Z = TV_MapProtectZone;
  struct Case {
    uint32_t level, elements, task;
    // True where installing must drop the task and clear its progress. A one-element mirror with a
    // create task ends with no task, yet a one-element volume keeps its create task.
    bool reset;
    Slots expected;
  } cases[] = {
      {TV_LEVEL_STRIPED, 3, TV_TASK_NONE, true, {F, F, TV_MapRaid5, TV_MapRaid5, TV_ElementIndexRaid5}},
      {TV_LEVEL_STRIPED, 3, TV_TASK_COPY, false, {E, P, TV_MapRaid5, TV_MapRaid5, TV_ElementIndexRaid5}},
      {TV_LEVEL_STRIPED, 3, TV_TASK_CREATE, false, {F, E, Z, TV_MapRaid5, TV_ElementIndexRaid5}},
      {TV_LEVEL_STRIPED, 1, TV_TASK_CHECK, true, {F, F, TV_MapRaid5, TV_MapRaid5, TV_ElementIndexRaid5}},
      {TV_LEVEL_STRIPED, 3, TV_TASK_TRANSFORM, false, {F, E, Z, TV_MapRaid5, TV_ElementIndexRaid5}},
      {TV_LEVEL_MIRRORED, 2, TV_TASK_RESTORE, false, {F, E, Z, TV_MapRaid10, TV_ElementIndexRaid10}},
      {TV_LEVEL_MIRRORED, 1, TV_TASK_CREATE, true, {F, F, TV_MapRaid10, TV_MapRaid10, TV_ElementIndexRaid10}},
      {TV_LEVEL_MIRRORED, 2, TV_TASK_COPY, false, {E, P, TV_MapRaid10, TV_MapRaid10, TV_ElementIndexRaid10}},
      {TV_LEVEL_VOLUME, 1, TV_TASK_TRANSFORM, false, {F, E, Z, TV_MapVolume, TV_ElementIndexVolume}},
      {TV_LEVEL_VOLUME, 1, TV_TASK_ZERO, false, {F, E, TV_MapVolume, TV_MapVolume, TV_ElementIndexVolume}},
      {TV_LEVEL_VOLUME, 1, TV_TASK_CREATE, false, {F, E, TV_MapVolume, TV_MapVolume, TV_ElementIndexVolume}},
      {TV_LEVEL_LEGACY, 1, TV_TASK_TRANSFORM, false, {F, E, Z, TV_MapLegacy, TV_ElementIndexLegacy}},
      {TV_LEVEL_LEGACY, 1, TV_TASK_NONE, true, {F, F, TV_MapLegacy, TV_MapLegacy, TV_ElementIndexLegacy}},
  };
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* array = MakeArray(6, c.level, 2, c.elements);
    array->TaskKind = c.task;
    // Nonzero seeds make clearing visible: a reset case must end with watermark 0 and no flags,
    // the others with 500 and TV_TRANSFORM_UP intact.
    array->Watermark = 500;
    array->TransformFlags = TV_TRANSFORM_UP;
    TV_InstallLogicalDeviceDrivers(array);
    const std::string name = std::to_string(c.level) + " x" + std::to_string(c.elements) + " task " + std::to_string(c.task);
    EXPECT_EQ(array->Slots.AltEntryDriver, c.expected.alt) << name;
    EXPECT_EQ(array->Slots.EntryDriver, c.expected.entry) << name;
    EXPECT_EQ(array->Slots.MapDriver, c.expected.map) << name;
    EXPECT_EQ(array->Slots.LevelMapDriver, c.expected.levelMap) << name;
    EXPECT_EQ(array->Slots.ElementIndexDriver, c.expected.index) << name;
    EXPECT_EQ(array->TaskKind, c.reset ? TV_TASK_NONE : c.task) << name;
    EXPECT_EQ(array->Watermark, c.reset ? 0u : 500u) << name;
    EXPECT_EQ(array->TransformFlags, c.reset ? 0u : TV_TRANSFORM_UP) << name;
    TV_CoreLogicalDeviceTable[6] = nullptr;
  }
}

TEST_F(RowTest, UnknownLevelKeepsItsMapSlots) {
  TV_CoreLogicalDevice* array = MakeArray(6, TV_LEVEL_STRIPED, 1, 3);
  // The level changes only after the fixture has built the array as a striped one.
  array->Level = TV_LEVEL_RESERVED;
  // Nulled first, so a map slot that is still null after installing was not written. The entry
  // slot is set to the fail driver all the same.
  array->Slots.MapDriver = array->Slots.LevelMapDriver = array->Slots.ElementIndexDriver = nullptr;
  TV_InstallLogicalDeviceDrivers(array);
  EXPECT_EQ(array->Slots.MapDriver, nullptr);
  EXPECT_EQ(array->Slots.EntryDriver, TV_FailIoDriver);
  TV_LdSetLevelRoutines(array);  // every other level maps as a volume
  EXPECT_EQ(array->Slots.MapDriver, TV_MapVolume);
  EXPECT_EQ(array->Slots.ElementIndexDriver, TV_ElementIndexVolume);
}

TEST_F(RowTest, ResetFreesThePartnerAndRecomputesTheState) {
  // An array outside the table: nothing else names its partner, so the partner's block goes and
  // the array no longer names it.
  TV_CoreLogicalDevice* loose = MakeLooseArray(8, TV_LEVEL_MIRRORED, 1, 2);
  loose->TransformPartner = MakeLooseArray(8, TV_LEVEL_MIRRORED, 1, 3);
  // A live restore task keeps the partner linked, and installing fills the partner's slots too.
  // The partner gets the plain RAID10 map, not the protect-zone map that a mirror under restore
  // gets itself.
  loose->TaskKind = TV_TASK_RESTORE;
  TV_InstallLogicalDeviceDrivers(loose);
  EXPECT_EQ(loose->TransformPartner->Slots.EntryDriver, TV_EntryDriver);
  EXPECT_EQ(loose->TransformPartner->Slots.AltEntryDriver, TV_FailIoDriver);
  EXPECT_EQ(loose->TransformPartner->Slots.MapDriver, TV_MapRaid10);
  // Without a task the same call takes the reset path, which drops the partner and works the state
  // out again.
  loose->TaskKind = TV_TASK_NONE;
  loose->SpanTable[0][0].Flags = TV_ELEMENT_FAILED;
  // Seeded with a wrong state to prove the recomputation: one failed element of a two-way mirror
  // must give critical.
  loose->State = TV_LD_OFFLINE;
  // Cleared so that the free message found below can only come from the next call.
  host.log.clear();
  TV_InstallLogicalDeviceDrivers(loose);
  EXPECT_EQ(loose->TransformPartner, nullptr);
  EXPECT_NE(host.log.find("TV_FreeLogicalDevice: FREE Logical Device 8"), std::string::npos);
  EXPECT_EQ(loose->State, TV_LD_CRITICAL);
  // Now both elements of the mirror are lost, one failed and one offline, so the state falls to
  // offline. This call also runs with no partner left to free.
  loose->SpanTable[0][1].Flags = TV_ELEMENT_OFFLINE;
  TV_InstallLogicalDeviceDrivers(loose);
  EXPECT_EQ(loose->State, TV_LD_OFFLINE);

  // An installed array: its partner is freed once, the link cleared.
  TV_CoreLogicalDevice* installed = MakeArray(9, TV_LEVEL_STRIPED, 1, 3);
  installed->TransformPartner = MakeLooseArray(9, TV_LEVEL_STRIPED, 1, 4);
  host.log.clear();
  TV_InstallLogicalDeviceDrivers(installed);
  EXPECT_EQ(installed->TransformPartner, nullptr);
  EXPECT_EQ(installed->State, TV_LD_NORMAL);
  EXPECT_NE(host.log.find("FREE Logical Device 9"), std::string::npos);
}

TEST_F(RowTest, CopyTaskGivesTheSourceRowThePeerDriver) {
  TV_CoreLogicalDevice* source = MakeArray(2, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* target = MakeArray(3, TV_LEVEL_MIRRORED, 1, 2);
  target->TaskKind = TV_TASK_COPY;
  // Only the target carries the task and names the source; the test sets no link on the source
  // itself. Installing array 3 must therefore also rewrite the row at handle 2.
  target->CopySourceId = source->Key.DeviceId;
  TV_InstallLogicalDeviceDrivers(target);
  EXPECT_EQ(TV_DriverTable[2].EntryDriver, TV_PeerEntryDriver);
  EXPECT_EQ(TV_DriverTable[2].ExitDriver, TV_ExitDriver);
  EXPECT_EQ(TV_DriverTable[3].EntryDriver, TV_EntryDriver);
}

TEST_F(RowTest, TransformTopDeviceIsNeverALegacyArray) {
  TV_CoreLogicalDevice* a = MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* legacy = MakeArray(2, TV_LEVEL_LEGACY, 1, 1);
  TV_CoreLogicalDevice* b = MakeArray(3, TV_LEVEL_STRIPED, 1, 3);
  TV_CoreLogicalDevice* partner = MakeLooseArray(1, TV_LEVEL_STRIPED, 1, 3);
  EXPECT_EQ(TV_GetTransformTopDevice(1), a);
  EXPECT_EQ(TV_GetTransformTopDevice(2), nullptr);
  EXPECT_EQ(TV_GetTransformTopDevice(4), nullptr);
  // A linked partner is preferred to the array itself, unless the partner is a legacy array, in
  // which case the lookup falls back to the array.
  a->TransformPartner = partner;
  EXPECT_EQ(TV_GetTransformTopDevice(1), partner);
  partner->Level = TV_LEVEL_LEGACY;
  EXPECT_EQ(TV_GetTransformTopDevice(1), a);
  // Unlinked so that the copy ids alone decide the cases below.
  a->TransformPartner = nullptr;

  struct Case {
    // The source is tried first, then the target, skipping legacy arrays and ids such as 0x999
    // that match no array here. So {legacy, b} gives b, and {legacy, legacy} gives null even
    // though array 1 itself is not legacy.
    uint64_t source, target;
    TV_CoreLogicalDevice* expected;
  } cases[] = {
      {a->Key.DeviceId, b->Key.DeviceId, a},       {legacy->Key.DeviceId, b->Key.DeviceId, b},
      {legacy->Key.DeviceId, legacy->Key.DeviceId, nullptr}, {0x999, b->Key.DeviceId, b},
      {0x999, legacy->Key.DeviceId, nullptr},      {b->Key.DeviceId, 0x999, b},
      {legacy->Key.DeviceId, 0x999, nullptr},
  };
  for (const Case& c : cases) {
    // The link is always written on array 1 and looked up by handle 1, but the answer may be
    // another array: {b, 0x999} returns the one at handle 3.
    a->CopySourceId = c.source;
    a->CopyTargetId = c.target;
    EXPECT_EQ(TV_GetTransformTopDevice(1), c.expected) << std::hex << c.source << " " << c.target;
  }
}

}  // namespace
}  // namespace tvtest
