// Array deletion through the management client on the configuration device: an array with a
// running task and a dedicated spare goes with its task-log sector, its held requests failing and
// the configuration committed without it; foreign partitioned disks are wiped and made members
// without a commit; an array whose task came back stays; a list past the block is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "io_fixture.h"
#include "mgmt_rig.h"
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/drivers.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/write_lock.h"

namespace {

using fixtures::CommandBlock;
using namespace store;
using mgmt::DiskEntry;
using mgmt::Entry;

constexpr uint32_t kParameters = 32;

struct DeleteRig : mgmt::MgmtRig {
  DeleteRig(unsigned disks, uint32_t sector) : MgmtRig(disks, sector) {}
  CommandBlock DeleteBlock(size_t entries) {
    CommandBlock b = Block(TV_CMD_DELETE_DEVICE, kParameters + 8 + 16 * entries);
    b.U32(36, static_cast<uint32_t>(entries));
    return b;
  }
  void ArrayEntry(CommandBlock& b, size_t index, uint32_t handle) { mgmt::ArrayEntry(b, kParameters + 8 + 16 * index, handle); }
  // Array 1 of the level over the drives, deleted while the disk on `port` was pulled; *id: its id.
  void DeleteWhilePulled(uint32_t level, std::vector<uint32_t> drives, unsigned port, uint64_t* id) {
    ASSERT_EQ(Create(level, std::move(drives), {}, 64), TV_STATUS_SUCCESS);
    *id = TV_CoreLogicalDeviceTable[1]->Key.DeviceId;
    ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(port));
    rig.loop().RunFor(30'000'000);
    CommandBlock b = DeleteBlock(1);
    ArrayEntry(b, 0, 1);
    ASSERT_EQ(Run(b), TV_STATUS_SUCCESS);
  }
  // Array 1 deleted while the disk on port 0 was pulled, then the disk on port 1 pulled: the
  // commit made without it is newer than the delete.
  void DeleteThenPullTheOther() {
    ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(0));
    rig.loop().RunFor(30'000'000);
    CommandBlock b = DeleteBlock(1);
    ArrayEntry(b, 0, 1);
    ASSERT_EQ(Run(b), TV_STATUS_SUCCESS);
    const uint64_t deleted = TV_ConfigGenerationNumber;
    ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(1));
    rig.loop().RunFor(30'000'000);
    ASSERT_GT(TV_ConfigGenerationNumber, deleted) << "the commit without the other member";
  }
};

// While installed, the event of the array's removal hands it a request its drain held: a host
// request that arrived during the drain.
struct HeldRequest {
  explicit HeldRequest(uint32_t handle) : handle(handle) {
    g_held = this;
    next = TV_Services->OsPostEvent;
    TV_Services->OsPostEvent = Posted;
  }
  ~HeldRequest() {
    TV_Services->OsPostEvent = next;
    g_held = nullptr;
  }
  static void Done(TV_IOC* ioc) {
    g_held->status = ioc->Status;
    g_held->completions++;
    TV_FreeIoc(ioc);
  }
  static void Posted(uint16_t code, const uint32_t* args) {
    HeldRequest* h = g_held;
    if (code == TV_EVENT_ARRAY_DELETED && args[0] == h->handle && !h->injected) {
      h->injected = true;
      h->entry = TV_DriverTable[h->handle].EntryDriver;
      TV_IOC* ioc = TV_PopIoc(nullptr);
      ioc->Handle = static_cast<uint16_t>(h->handle);
      ioc->Flags = TV_IOC_READ;
      ioc->Lba = 0;
      ioc->SectorCount = 1;
      ioc->Callback = Done;
      h->entry(ioc);
    }
    h->next(code, args);
  }
  static inline HeldRequest* g_held;
  uint32_t handle;
  TV_OsPostEventRoutine next;
  TV_IocCallback entry = nullptr;
  bool injected = false;
  uint32_t status = 0, completions = 0;
};


bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

class Deletion : public ::testing::TestWithParam<uint32_t> {};

// A RAID5 in the middle of its Create task with a dedicated spare, listed twice: the task is shut
// down, its task-log sector zeroed, the held request fails with 25, 1157 for the spare and 1014
// once, the commit leaves it out and a restart does not bring it back; the other array stays.
TEST_P(Deletion, AnArrayWithARunningTaskGoesOnceWithItsTaskLogAndHeldRequests) {
  DeleteRig r(6, GetParam());
  ASSERT_EQ(r.CreateRaid5({1, 2, 3}, {4}, 300), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.CreateRaid5({5, 6, 4}, {}, 30), TV_STATUS_SUCCESS);
  TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->SpareCount, 1u);
  // The task checkpoints onto one member's region start.
  std::vector<uint64_t> starts;
  for (uint32_t e = 0; e < 3; e++) starts.push_back(d->SpanTable[0][e].RegionStart);
  auto logged = [&] {
    for (uint32_t e = 0; e < 3; e++)
      if (!AllZero(Peek(r.rig, e + 1, starts[e]))) return true;
    return false;
  };
  ASSERT_TRUE(r.rig.loop().RunUntil(logged));
  ASSERT_EQ(d->TaskMarker, TV_TASK_RUNNING);
  const uint64_t id = d->Key.DeviceId, generation = TV_ConfigGenerationNumber;

  cfgtest::EventRecorder events;
  HeldRequest held(1);
  CommandBlock b = r.DeleteBlock(3);
  r.ArrayEntry(b, 0, 1);
  r.ArrayEntry(b, 1, 1);  // the same array again
  Entry(b, kParameters + 8 + 32, 0x123456789ull, 77, 1);  // names nothing
  EXPECT_EQ(r.Run(b), TV_STATUS_SUCCESS);

  EXPECT_EQ(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_FailIoDriver);
  EXPECT_EQ(held.entry, TV_HoldEntryDriver) << "the drain held new requests";
  EXPECT_EQ(held.completions, 1u);
  EXPECT_EQ(held.status, TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(Count(events, TV_EVENT_ARRAY_DELETED), 1u);
  EXPECT_EQ(Count(events, TV_EVENT_SPARE_REMOVED), 1u);
  EXPECT_FALSE(logged()) << "the task-log sector is zero";
  EXPECT_GT(TV_ConfigGenerationNumber, generation) << "committed";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  const uint64_t kept = TV_CoreLogicalDeviceTable[2]->Key.DeviceId;
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "gone after a restart";
  EXPECT_NE(TV_FindLogicalHandleById(kept), 0u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Deletion, ::testing::Values(512u, 4096u));

// A mirror deleted while one member was pulled: at the next start the member is back with the
// older packet, which still holds the array, beside the member that took the delete. The array
// stays deleted (an orderly stop, a power cut with the memory kept and one with it lost), and
// the returning member is free for a new array.
class DeletionWithAMemberAway : public ::testing::TestWithParam<iotest::Rig::Restart> {};

TEST_P(DeletionWithAMemberAway, StaysDeletedWhenTheMemberComesBack) {
  DeleteRig r(2, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 64), TV_STATUS_SUCCESS);
  const uint64_t id = TV_CoreLogicalDeviceTable[1]->Key.DeviceId;
  ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(1));
  r.rig.loop().RunFor(30'000'000);  // the rescan after the port change commits the critical mirror
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_CRITICAL});
  CommandBlock b = r.DeleteBlock(1);
  r.ArrayEntry(b, 0, 1);
  ASSERT_EQ(r.Run(b), TV_STATUS_SUCCESS);
  ASSERT_EQ(TV_FindLogicalHandleById(id), 0u);

  ASSERT_TRUE(r.rig.RestartServer(GetParam()));
  r.client = std::make_unique<fixtures::ManagementClient>(r.rig.host(), "hba0");
  EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "the deleted array came back";
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    EXPECT_EQ(TV_CoreLogicalDeviceTable[h], nullptr) << "handle " << h;
  EXPECT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 64), TV_STATUS_SUCCESS) << "both members are free";
}

// The same with the disk away holding no element of the mirror, and the mirror's own disks pulled
// after the delete, so that every disk of the mirror is outdated at the start too: they took the
// delete, a commit newer than the away disk's packet, and that disk's older packet does not bring
// the mirror back.
TEST_P(DeletionWithAMemberAway, StaysDeletedWhenItsDisksMissedALaterCommit) {
  DeleteRig r(4, 512);
  uint64_t id;
  ASSERT_NO_FATAL_FAILURE(r.DeleteWhilePulled(TV_LEVEL_MIRRORED, {1, 2}, 2, &id));
  const uint64_t deleted = TV_ConfigGenerationNumber;
  for (unsigned port : {0u, 1u}) ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(port));
  r.rig.loop().RunFor(30'000'000);
  ASSERT_GT(TV_ConfigGenerationNumber, deleted) << "the remaining disk took a later commit";

  ASSERT_TRUE(r.rig.RestartServer(GetParam()));
  EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "the deleted array came back";
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    EXPECT_EQ(TV_CoreLogicalDeviceTable[h], nullptr) << "handle " << h;
}

// The same while the server runs: the member away at the delete comes back in the bus change that
// pulls the member that took it. No disk present holds the newer packet of the mirror's disks, but
// the local packet lists the pulled member: the mirror stays deleted, now and at the next start.
TEST_P(DeletionWithAMemberAway, StaysDeletedWhenItComesBackAsTheOtherMemberIsPulled) {
  DeleteRig r(3, 512);
  uint64_t id;
  ASSERT_NO_FATAL_FAILURE(r.DeleteWhilePulled(TV_LEVEL_MIRRORED, {1, 2}, 0, &id));
  ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(1));
  ASSERT_TRUE(cfgtest::Hba(r.rig).InsertDisk(0));
  r.rig.loop().RunFor(30'000'000);
  EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "the deleted array came back at the rescan";
  ASSERT_TRUE(r.rig.RestartServer(GetParam()));
  EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "the deleted array came back at the start";
}

// A volume deleted while a disk holding none of it was pulled; its own disk, which took the delete,
// hangs its commands at the next start and is not read. The disk that comes back brings its older
// packet, but the local packet (of the third disk, which took the delete too) lists the hung disk as
// a member and leaves the volume out: it stays deleted.
TEST_P(DeletionWithAMemberAway, StaysDeletedWhenTheDiskThatTookItHangsAtTheStart) {
  DeleteRig r(3, 512);
  uint64_t id;
  ASSERT_NO_FATAL_FAILURE(r.DeleteWhilePulled(TV_LEVEL_VOLUME, {1}, 1, &id));
  ASSERT_TRUE(r.rig.RestartServer(GetParam(), [&] { r.rig.Disk(1).HangCommands(3); }));
  const TV_CorePhysicalDevice* hung = DiskRecord(1);
  ASSERT_TRUE(hung == nullptr || hung->Type != TV_PHYS_MEMBER) << "the hung disk was read";
  EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "the deleted array came back";
}

// A mirror deleted while one member was pulled; its other member is pulled after the delete (the
// rescan commits without it) and has failed at the next start, so the start reads no disk of the
// mirror that took the delete, and the local packet does not list one. The disk that took it and
// is read holds none of the mirror's elements: in the returning member's older packet it is a
// member holding nothing, the mirror's dedicated spare (taken in when the member went), or the
// element of another array. It took a commit newer than that packet: the configuration went on
// without the mirror, which stays deleted; the other array stays.
TEST_P(DeletionWithAMemberAway, StaysDeletedWhenOnlyADiskOfAnotherRoleTookIt) {
  enum Role { kHoldingNothing, kDedicatedSpare, kOtherArray };
  for (Role role : {kHoldingNothing, kDedicatedSpare, kOtherArray}) {
    SCOPED_TRACE(role == kHoldingNothing   ? "holding nothing"
                 : role == kDedicatedSpare ? "dedicated spare"
                                           : "other array");
    DeleteRig r(3, 512);
    const std::vector<uint32_t> spares = role == kDedicatedSpare ? std::vector<uint32_t>{3} : std::vector<uint32_t>{};
    ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, spares, 64), TV_STATUS_SUCCESS);
    const uint64_t id = TV_CoreLogicalDeviceTable[1]->Key.DeviceId;
    uint64_t other = 0;
    if (role == kOtherArray) {
      ASSERT_EQ(r.Create(TV_LEVEL_VOLUME, {3}, {}, 64), TV_STATUS_SUCCESS);
      other = TV_CoreLogicalDeviceTable[2]->Key.DeviceId;
    }
    ASSERT_NO_FATAL_FAILURE(r.DeleteThenPullTheOther());

    ASSERT_TRUE(r.rig.RestartServer(GetParam(), [&] { r.rig.Disk(2).SetFailed(true); }));
    const TV_CorePhysicalDevice* back = DiskRecord(1);
    ASSERT_TRUE(back && back->Type == TV_PHYS_MEMBER) << "the member away at the delete was not read";
    EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "the deleted array came back";
    if (other) {
      EXPECT_NE(TV_FindLogicalHandleById(other), 0u) << "the other array is gone";
    }
  }
}

// A mirror deleted while one member was pulled; the member that took the delete is pulled after
// it, freed by the delete or still holding a volume, and the commits made without it reach the
// configuration memory alone. Both are back at the next start: the memory copy is newer than
// either disk's packet, the local group yields none, and the returning member's older packet
// still holds the mirror. The member that took the delete is read with a commit newer than that
// packet: the mirror stays deleted; the volume stays.
TEST_P(DeletionWithAMemberAway, StaysDeletedWhenEveryMemberWasAwayAfterIt) {
  enum Role { kFreedByTheDelete, kHoldingAVolume };
  for (Role role : {kFreedByTheDelete, kHoldingAVolume}) {
    SCOPED_TRACE(role == kFreedByTheDelete ? "freed by the delete" : "holding a volume");
    DeleteRig r(2, 512);
    ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 64), TV_STATUS_SUCCESS);
    const uint64_t id = TV_CoreLogicalDeviceTable[1]->Key.DeviceId;
    uint64_t volume = 0;
    if (role == kHoldingAVolume) {
      ASSERT_EQ(r.Create(TV_LEVEL_VOLUME, {2}, {}, 64), TV_STATUS_SUCCESS);
      volume = TV_CoreLogicalDeviceTable[2]->Key.DeviceId;
    }
    ASSERT_NO_FATAL_FAILURE(r.DeleteThenPullTheOther());

    ASSERT_TRUE(r.rig.RestartServer(GetParam()));  // the bus comes back with both disks in place
    for (uint32_t drive : {1u, 2u}) {
      const TV_CorePhysicalDevice* back = DiskRecord(drive);
      ASSERT_TRUE(back && back->Type == TV_PHYS_MEMBER) << "drive " << drive << " was not read";
    }
    EXPECT_EQ(TV_FindLogicalHandleById(id), 0u) << "the deleted array came back";
    if (volume) {
      EXPECT_NE(TV_FindLogicalHandleById(volume), 0u) << "the volume is gone";
    }
  }
}

// The other side of it: a mirror nobody deleted, its members pulled one after the other, so that
// the memory copy is newer than both packets at the next start. Neither member took a commit
// without the mirror: it comes back with both.
TEST_P(DeletionWithAMemberAway, EveryMemberAwayLeavesAnArrayNobodyDeletedIn) {
  DeleteRig r(2, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 64), TV_STATUS_SUCCESS);
  const uint64_t id = TV_CoreLogicalDeviceTable[1]->Key.DeviceId;
  for (unsigned port : {0u, 1u}) {
    ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(port));
    r.rig.loop().RunFor(30'000'000);
  }
  ASSERT_TRUE(r.rig.RestartServer(GetParam()));
  const uint32_t handle = TV_FindLogicalHandleById(id);
  ASSERT_NE(handle, 0u) << "the mirror was left out";
  EXPECT_NE(TV_CoreLogicalDeviceTable[handle]->State, uint32_t{TV_LD_OFFLINE});
}

// The other side: a mirror nobody deleted, both its members away while a disk its packet does not
// list (pulled before the mirror was made) starts the server alone and takes commits past the
// mirror's packet. When the members are back their packet is older than that disk's, but no disk
// of the mirror's configuration took a newer one: the mirror is installed again.
TEST_P(DeletionWithAMemberAway, ANewerDiskItsPacketDoesNotListLeavesNoArrayOut) {
  DeleteRig r(3, 512);
  // A volume made and deleted on the third disk: each member holds a configuration.
  auto makeAndDelete = [&] {
    ASSERT_EQ(r.Create(TV_LEVEL_VOLUME, {3}, {}, 64), TV_STATUS_SUCCESS);
    CommandBlock b = r.DeleteBlock(1);
    r.ArrayEntry(b, 0, 1);
    ASSERT_EQ(r.Run(b), TV_STATUS_SUCCESS);
  };
  ASSERT_NO_FATAL_FAILURE(makeAndDelete());
  ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(2));
  r.rig.loop().RunFor(30'000'000);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 64), TV_STATUS_SUCCESS);
  const uint64_t id = TV_CoreLogicalDeviceTable[1]->Key.DeviceId, made = TV_ConfigGenerationNumber;
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStopCold, [&] {
    for (uint32_t drive : {1u, 2u}) r.rig.Disk(drive).SetFailed(true);
  }));
  r.client = std::make_unique<fixtures::ManagementClient>(r.rig.host(), "hba0");
  ASSERT_EQ(TV_FindLogicalHandleById(id), 0u) << "the lone disk knew the mirror";
  // Past the members' packet, and past what the stop may have committed to them after it.
  while (TV_ConfigGenerationNumber <= made + 2) ASSERT_NO_FATAL_FAILURE(makeAndDelete());
  ASSERT_TRUE(r.rig.RestartServer(GetParam(), [&] {
    for (uint32_t drive : {1u, 2u}) r.rig.Disk(drive).SetFailed(false);
  }));
  for (uint32_t drive : {1u, 2u}) {
    const TV_CorePhysicalDevice* back = DiskRecord(drive);
    ASSERT_TRUE(back && back->Type == TV_PHYS_MEMBER) << "drive " << drive << " was not read";
    ASSERT_GT(DiskRecord(3)->Generation, back->Generation) << "drive " << drive << " is not older";
  }
  EXPECT_NE(TV_FindLogicalHandleById(id), 0u) << "the mirror was left out";
}

INSTANTIATE_TEST_SUITE_P(Restarts, DeletionWithAMemberAway,
                         ::testing::Values(iotest::Rig::Restart::kStop, iotest::Rig::Restart::kPowerCut,
                                           iotest::Rig::Restart::kColdStart));

// A foreign partitioned disk listed alone is wiped (metadata area zero) and gets a boot record
// with a new signature and an anchor, and nothing is committed; a count past the written block is
// refused with nothing changed.
TEST(DeletionOfForeignDisks, AreWipedAndMadeMembersWithoutACommit) {
  DeleteRig r(2, 512);
  Poke(r.rig, 2, 0, rec::EncodeBootRecord(0x1234, 0x07, 0x200000, 512));
  Poke(r.rig, 2, 20480, std::vector<uint8_t>(512, 0));  // no anchor
  Poke(r.rig, 2, 20480 + 4000, std::vector<uint8_t>(512, 0x5A));
  ReadAll(r.rig);
  DropLegacyArrays(r.rig);
  ASSERT_EQ(DiskRecord(2)->Type, TV_PHYS_LEGACY);

  CommandBlock past = r.DeleteBlock(1);
  past.U32(36, 40);
  DiskEntry(past, kParameters + 8, 2);
  EXPECT_EQ(r.Run(past), TV_STATUS_INVALID_REQUEST);
  EXPECT_EQ(DiskRecord(2)->Type, TV_PHYS_LEGACY);

  const uint64_t generation = TV_ConfigGenerationNumber;
  CommandBlock b = r.DeleteBlock(1);
  DiskEntry(b, kParameters + 8, 2);
  EXPECT_EQ(r.Run(b), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ConfigGenerationNumber, generation) << "nothing deleted, nothing committed";
  EXPECT_TRUE(AllZero(Peek(r.rig, 2, 20480 + 4000)));
  const std::vector<uint8_t> boot = Peek(r.rig, 2, 0);
  EXPECT_EQ(rec::Get16(boot.data() + 510), 0xAA55u);
  EXPECT_NE(rec::Get32(boot.data() + 440), 0x1234u) << "a new signature";
  EXPECT_EQ(DiskRecord(2)->Type, TV_PHYS_MEMBER);
  EXPECT_FALSE(AllZero(Peek(r.rig, 2, 20480))) << "an anchor";
}

// An array whose task came back after its shutdown keeps its record and drivers: the command
// reports 60 and still deletes the rest of the list.
TEST(DeletionRechecks, AnArrayWhoseTaskCameBackStaysAndTheRestGo) {
  DeleteRig r(6, 512);
  for (uint32_t h = 1; h <= 3; h++) {
    Plan plan;
    plan.handle = h, plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {2 * h - 1, 2 * h};
    Install(r.rig, plan);
  }
  cfgtest::OnCore(r.rig, [] {
    for (uint32_t h = 1; h <= 3; h++) TV_LdSelectIoDispatch(h);
    TV_CoreLogicalDeviceTable[1]->TaskMarker = TV_TASK_RUNNING;  // resumed behind its shutdown
  });
  CommandBlock b = r.DeleteBlock(2);
  r.ArrayEntry(b, 0, 1);
  r.ArrayEntry(b, 1, 3);
  EXPECT_EQ(r.Run(b), TV_STATUS_BUSY);
  EXPECT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[3], nullptr) << "the other listed array went";
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// ---- Drains that time out ------------------------------------------------------------------------

bool OnMember(const TV_CoreLogicalDevice* d, uint64_t diskId) {
  for (uint32_t e = 0; e < d->ElementsPerSpan; e++)
    if (d->SpanTable[0][e].Key.DeviceId == diskId && !(d->SpanTable[0][e].Flags & TV_ELEMENT_MISSING_MASK)) return true;
  return false;
}

// Two mirrors: array 1 on drives 1 and 2, array 2 on drives 3 and 4.
iotest::RigOptions TwoMirrors() {
  iotest::RigOptions o;
  o.disks = 4;
  o.diskPreset = "";  // the members' write caches on, as a user keeps them
  o.memberCachesOn = true;
  for (uint32_t h : {1u, 2u}) {
    iotest::ArraySpec a;
    a.handle = h, a.level = TV_LEVEL_MIRRORED, a.copies = 2, a.drives = {2 * h - 1, 2 * h};
    o.arrays.push_back(a);
  }
  return o;
}

// A host write hangs on drive 2, so the drain of array 1 never ends and its time-out ends the
// wait. Write 3 of both arrays keeps array 1 and answers 35, the other goes; write 4 of drive 2
// answers 35 and leaves the disk in its array with its metadata as it was. The hung write lands
// once the port retries it, on both copies.
TEST(DrainTimeOuts, TheArrayWhoseDrainTimedOutKeepsItsDisksAndData) {
  constexpr uint32_t kBlocks = 8, kAnchor = 20480;
  struct Case {
    const char* name;
    bool initialise;
  } cases[] = {{"delete both arrays", false}, {"initialise a member", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iotest::Rig rig(TwoMirrors());
    fixtures::ManagementClient client(rig.host(), "hba0");
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    const uint64_t otherId = TV_CoreLogicalDeviceTable[2]->Key.DeviceId;
    const TV_CorePhysicalDevice* disk = DiskRecord(2);
    ASSERT_NE(disk, nullptr);
    const uint64_t diskId = disk->DeviceId;
    const std::vector<uint8_t> anchor = Peek(rig, 2, kAnchor);
    CommandBlock b(c.initialise ? TV_CMD_INITIALIZE_DEVICE_LIST : TV_CMD_DELETE_DEVICE, TV_ConfigGenerationNumber, 512);
    if (c.initialise) {
      b.U32(36, 1).U32(40, 0);
      Entry(b, 44, diskId, disk->DeviceHandle, disk->SubId);
    } else {
      b.U32(36, 2);
      for (uint32_t h : {1u, 2u}) mgmt::ArrayEntry(b, kParameters + 8 + 16 * (h - 1), h);
    }
    iotest::HeldWrite hung(rig, 1, 2, 0, kBlocks, 0xC3);
    iotest::DrainTimeOut timeOut(rig, 1);
    const uint64_t generation = TV_ConfigGenerationNumber;
    EXPECT_FALSE(client.Write(b).ok());
    EXPECT_EQ(client.WriteStatus(generation), TV_STATUS_TIMED_OUT);
    ASSERT_TRUE(timeOut.fired()) << "the command drained the array";
    ASSERT_EQ(TV_CoreLogicalDeviceTable[1], d) << "the array is kept";
    EXPECT_EQ(d->TaskFlags & TV_TASKF_DRAINING, 0u);
    EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "its drivers are back";
    EXPECT_TRUE(OnMember(d, diskId)) << "the disk stays in the array";
    if (c.initialise) {
      EXPECT_EQ(Peek(rig, 2, kAnchor), anchor) << "the disk's metadata untouched";
    } else {
      EXPECT_EQ(TV_FindLogicalHandleById(otherId), 0u) << "the other listed array went";
    }
    ASSERT_TRUE(hung.Finish());
    const uint64_t member = rig.Place(*rig.Array(1), 0).memberLba;
    for (uint32_t drive : {1u, 2u}) {
      std::vector<uint8_t> media(hung.data.size());
      rig.Disk(drive).Peek(member, kBlocks, media.data());
      EXPECT_TRUE(media == hung.data) << "drive " << drive;
    }
    EXPECT_EQ(d->State, TV_LD_NORMAL);
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  }
}

}  // namespace

namespace {

// A delete whose list names nothing, or that is refused (its count runs past the block), pauses the
// adapter like any other and removes nothing, so no commit's rescan resumes it; a quiesce after it
// drains an array that holds no request. The adapter comes back and the array beside them keeps
// serving reads.
TEST(DeletionOfNothing, LeavesTheAdapterAndTheOtherArraysServing) {
  const struct {
    const char* what;
    uint32_t count;
    uint32_t status;
  } cases[] = {
      {"a list that names nothing", 1, TV_STATUS_SUCCESS},
      {"a count past the block", 40, TV_STATUS_INVALID_REQUEST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    iotest::RigOptions o;
    o.disks = 2;
    iotest::ArraySpec mirror;
    mirror.copies = 2, mirror.drives = {1, 2};
    o.arrays = {mirror};
    iotest::Rig rig(o);
    fixtures::ManagementClient client(rig.host(), "hba0");
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> data(8 * 512, 0x3C), back(data.size());
    ASSERT_TRUE(rig.host().Write(*lun, 0, 8, data.data()).ok());

    const uint64_t generation = TV_ConfigGenerationNumber;
    CommandBlock nothing(TV_CMD_DELETE_DEVICE, generation, kParameters + 8 + 16);
    nothing.U32(36, c.count);
    Entry(nothing, kParameters + 8, 0x5555, 9, 0);
    EXPECT_EQ(client.Write(nothing).ok() ? TV_STATUS_SUCCESS : client.WriteStatus(generation), c.status);
    EXPECT_TRUE(rig.loop().RunFor(2'000'000));
    EXPECT_EQ(TV_AdapterPaused, 0u) << "the adapter the delete paused is resumed";
    EXPECT_TRUE(client.Write(CommandBlock(TV_CMD_QUIESCE, TV_ConfigGenerationNumber)).ok());
    EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "the quiesce's drain is released";
    const host::Result read = rig.host().Read(*lun, 0, 8, back.data());
    EXPECT_TRUE(read.ok()) << "SRB status " << int{read.srb_status};
    EXPECT_EQ(back, data);
  }
}

}  // namespace

namespace {

// A degraded mirror or RAID5 (a member failed or pulled under a host write) deleted with its
// missing member's disk in the list, twice as a management application retries it, beside an
// untouched mirror, at once, 2 s later (a pulled disk's port-change wait still runs) and once all
// has settled: each write completes, the write lock and the adapter come free, the array goes
// once a delete succeeded, a later command completes and the untouched mirror reads back.
TEST(DeletionOfADegradedArray, WithItsMissingMemberListedCompletesTwice) {
  const struct {
    const char* what;
    uint32_t level;
    std::vector<uint32_t> drives;
    bool pulled, withTask;
  } cases[] = {
      {"mirror, member failed", TV_LEVEL_MIRRORED, {3, 4}, false, false},
      {"mirror, member pulled", TV_LEVEL_MIRRORED, {3, 4}, true, false},
      {"RAID5, member failed", TV_LEVEL_STRIPED, {3, 4, 5}, false, false},
      {"RAID5, member pulled", TV_LEVEL_STRIPED, {3, 4, 5}, true, false},
      {"RAID5 creating, member pulled", TV_LEVEL_STRIPED, {3, 4, 5}, true, true},
  };
  const auto idle = [] { return pConfigWriteLockOwner == nullptr && !TV_AdapterPaused; };
  for (const auto& c : cases) {
    for (const int64_t wait : {int64_t{0}, int64_t{2'000'000}, int64_t{-1}}) {
      SCOPED_TRACE(std::string(c.what) + ", waited " + std::to_string(wait));
      DeleteRig r(5, 512);
      ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 16, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
      ASSERT_EQ(r.Create(c.level, c.drives, {}, 32, c.withTask ? 0 : TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
      ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
      const uint64_t id = TV_CoreLogicalDeviceTable[2]->Key.DeviceId;
      r.rig.host().Rescan("hba0");
      const host::Lun* guarded = r.rig.ArrayLun(1);
      ASSERT_NE(guarded, nullptr);
      std::vector<uint8_t> data(16 * 512), back(data.size());
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 11 + i / 512);
      ASSERT_TRUE(r.rig.host().Write(*guarded, 0, 16, data.data()).ok());

      const uint32_t lost = c.drives[1];
      const TV_CorePhysicalDevice* disk = DiskRecord(lost);
      ASSERT_NE(disk, nullptr);
      const uint64_t lostId = disk->DeviceId;
      const uint16_t lostHandle = disk->DeviceHandle, lostSub = disk->SubId;
      if (c.pulled) {
        ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(lost - 1));
      } else {
        r.rig.Disk(lost).SetFailed(true);
      }
      if (const host::Lun* lun = r.rig.ArrayLun(2)) {
        std::vector<uint8_t> some(16 * 512, 0x77);
        r.rig.host().Write(*lun, 0, 16, some.data());
      }
      if (wait < 0) {
        // The failure's commit, and for a pulled disk the port-change wait and its rescan, end first.
        r.rig.loop().RunFor(10'000'000);
        ASSERT_TRUE(r.rig.loop().RunUntil(idle, kern::RunLimits{20'000'000, 60'000'000}));
        ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
        EXPECT_NE(TV_CoreLogicalDeviceTable[2]->State, TV_LD_NORMAL) << "degraded";
      } else {
        r.rig.loop().RunFor(kern::Micros(wait));
      }

      bool deleted = false;
      for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        CommandBlock b = r.DeleteBlock(2);
        if (TV_CoreLogicalDeviceTable[2] && TV_CoreLogicalDeviceTable[2]->Key.DeviceId == id) {
          r.ArrayEntry(b, 0, 2);
        } else {
          Entry(b, kParameters + 8, id, 2, 0);
        }
        Entry(b, kParameters + 8 + 16, lostId, lostHandle, lostSub);
        const host::Result w = r.client->Write(b);
        ASSERT_NE(w.srb_status, SRB_STATUS_PENDING) << "the delete never completed";
        deleted = deleted || w.ok();
        ASSERT_TRUE(r.rig.loop().RunUntil(idle, kern::RunLimits{20'000'000, 60'000'000}))
            << "the write lock or the adapter's pause stays";
      }
      if (wait < 0) {
        EXPECT_TRUE(deleted) << "a delete of the settled array succeeds";
      }
      for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES && deleted; h++) {
        const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
        EXPECT_TRUE(!d || d->Key.DeviceId != id) << "the array is still at handle " << h;
      }
      ASSERT_NE(r.client->Write(CommandBlock(TV_CMD_UPDATE_CONFIG, TV_ConfigGenerationNumber)).srb_status,
                SRB_STATUS_PENDING)
          << "a later command completes";
      ASSERT_TRUE(r.rig.loop().RunUntil(idle, kern::RunLimits{20'000'000, 60'000'000}));
      r.rig.host().Rescan("hba0");
      guarded = r.rig.ArrayLun(1);
      ASSERT_NE(guarded, nullptr);
      const host::Result read = r.rig.host().Read(*guarded, 0, 16, back.data());
      EXPECT_TRUE(read.ok()) << "SRB status " << int{read.srb_status};
      EXPECT_EQ(back, data);
    }
  }
}

}  // namespace
