// Disk initialisation, the disks' feature update, device management and the controller commands
// through the management client on the configuration device: disks leave their arrays (an array
// left offline goes, a degraded one stays), get their metadata area cleared and a boot record
// unless they are to stay initialised; feature subcodes change the disk records with their
// events; the request codes of write 7 act on the array; controller commands reach the management
// device of their route's bus, a route without a bus refused with nothing sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "hw/common.h"
#include "mgmt_rig.h"
#include "tv/array_management.h"
#include "tv/config_packet.h"
#include "tv/discovery.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using fixtures::CommandBlock;
using mgmt::DiskEntry;
using mgmt::Entry;
using mgmt::MgmtRig;
using namespace store;

constexpr uint32_t kAnchorLba512 = 20480;


bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TV_CoreLogicalDevice* InstallArray(MgmtRig& r, uint32_t handle, uint32_t level, uint32_t perSpan,
                                   std::vector<uint32_t> drives, uint64_t offsetMiB = 0) {
  Plan plan;
  plan.handle = handle, plan.level = level, plan.perSpan = perSpan, plan.drives = std::move(drives);
  plan.offsetMiB = offsetMiB;
  TV_CoreLogicalDevice* d = Install(r.rig, plan);
  cfgtest::OnCore(r.rig, [&] {
    TV_LdSetLevelRoutines(d);
    TV_LdSelectIoDispatch(handle);
  });
  return d;
}

// The drives of an array's elements, 0 for an element that names no disk.
std::vector<uint32_t> Members(const TV_CoreLogicalDevice* d) {
  std::vector<uint32_t> out;
  for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
    const TV_CoreLogicalElement& x = d->SpanTable[0][e];
    out.push_back(TV_DeviceKeyEqual(&x.Key, &TV_CoreDeviceKey) ? 0 : x.Key.DeviceHandle);
  }
  return out;
}

CommandBlock InitBlock(MgmtRig& r, uint32_t type, const std::vector<uint64_t>& ids) {
  CommandBlock b = r.Block(TV_CMD_INITIALIZE_DEVICE_LIST, 44 + 16 * ids.size());
  b.U32(36, static_cast<uint32_t>(ids.size())).U32(40, type);
  for (size_t i = 0; i < ids.size(); i++) Entry(b, 44 + 16 * i, ids[i], 99, 1);  // handles of the host are not used
  return b;
}

class Initialisation : public ::testing::TestWithParam<uint32_t> {};

// Disk 1 holds a RAID5 element, whose array has another failed member, and a three-way mirror's
// element: the RAID5 goes; disks 1 and 4 of the mirror, listed together, both leave it and it
// stays, degraded. Each disk is cleared, gets a boot record and an anchor, and the write cache on;
// the configuration is committed.
TEST_P(Initialisation, DisksLeaveTheirArraysAndStartClean) {
  const uint32_t sector = GetParam();
  MgmtRig r(5, sector);
  const uint64_t anchor = kAnchorLba512 * 512 / sector;
  TV_CoreLogicalDevice* raid5 = InstallArray(r, 1, TV_LEVEL_STRIPED, 3, {1, 2, 3});
  InstallArray(r, 2, TV_LEVEL_MIRRORED, 3, {1, 4, 5}, 100);
  cfgtest::OnCore(r.rig, [&] {
    raid5->SpanTable[0][2].Flags |= TV_ELEMENT_FAILED;
    raid5->State = TV_LD_CRITICAL;
  });
  for (uint32_t d : {1u, 4u}) Poke(r.rig, d, anchor + 100, std::vector<uint8_t>(sector, 0x5A));
  const uint64_t generation = TV_ConfigGenerationNumber;
  cfgtest::EventRecorder events;
  CommandBlock b = InitBlock(r, 0, {DiskRecord(1)->DeviceId, DiskRecord(4)->DeviceId});
  EXPECT_EQ(r.Run(b), TV_STATUS_SUCCESS);

  EXPECT_EQ(TV_CoreLogicalDeviceTable[1], nullptr) << "left offline: deleted";
  const TV_CoreLogicalDevice* mirror = TV_CoreLogicalDeviceTable[2];
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(Members(mirror), (std::vector<uint32_t>{0, 0, 5})) << "both listed disks left the mirror";
  EXPECT_EQ(mirror->State, TV_LD_CRITICAL);
  EXPECT_EQ(Count(events, 1029), 2u);
  EXPECT_EQ(Count(events, TV_EVENT_ARRAY_DELETED), 1u);
  for (uint32_t d : {1u, 4u}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(AllZero(Peek(r.rig, d, anchor + 100)));
    EXPECT_EQ(rec::Get16(Peek(r.rig, d, 0).data() + 510), 0xAA55u);
    EXPECT_FALSE(AllZero(Peek(r.rig, d, anchor))) << "an anchor";
    EXPECT_EQ(DiskRecord(d)->Type, TV_PHYS_MEMBER);
    EXPECT_EQ(DiskRecord(d)->DiskWriteCacheFlag & 0x6, 0x6) << "write cache on";
  }
  EXPECT_GT(TV_ConfigGenerationNumber, generation);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  // What the command committed is what the disks hold: a restart reads the same arrays back (the
  // start hands out handles afresh).
  auto byId = [] {
    std::vector<ArrayView> arrays = Arrays();
    for (ArrayView& a : arrays) a.handle = 0;
    return arrays;
  };
  const std::vector<ArrayView> written = byId();
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  EXPECT_EQ(byId(), written) << Describe(written) << "\nafter the restart:\n" << Describe(Arrays());
  for (uint32_t d : {1u, 4u}) EXPECT_EQ(DiskRecord(d)->Type, TV_PHYS_MEMBER) << d;
}

// The power goes the moment the command is answered, with the disks' write caches on: what it
// wrote to the disk (the zeroed metadata area, and for a clean member the boot record and anchor)
// is on the media, so the next start finds the disk as the command left it: the initialised disk
// without an anchor, so presented whole as a Legacy disk. One whose old anchor came back with the
// cut would be a member again.
TEST_P(Initialisation, WhatTheCommandWroteIsOnTheMediaWhenItIsAnswered) {
  const uint32_t sector = GetParam();
  const uint64_t anchor = kAnchorLba512 * 512 / sector;
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t typeAfter;
  } cases[] = {{"initialised disk", 1, TV_PHYS_LEGACY}, {"clean member", 0, TV_PHYS_MEMBER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MgmtRig r(2, sector);
    ASSERT_TRUE(r.rig.Disk(1).write_cache());
    Poke(r.rig, 1, anchor + 100, std::vector<uint8_t>(sector, 0x5A));
    ASSERT_FALSE(AllZero(Peek(r.rig, 1, anchor))) << "a member's anchor to start with";
    ASSERT_EQ(r.Run(InitBlock(r, c.type, {DiskRecord(1)->DeviceId})), TV_STATUS_SUCCESS);
    const std::vector<uint8_t> written = Peek(r.rig, 1, 0), anchorWritten = Peek(r.rig, 1, anchor);
    r.client.reset();
    ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut, [&] {
      EXPECT_EQ(Peek(r.rig, 1, 0), written) << "the boot sector";
      EXPECT_EQ(Peek(r.rig, 1, anchor), anchorWritten) << "the anchor";
      EXPECT_TRUE(AllZero(Peek(r.rig, 1, anchor + 100))) << "the metadata area";
    }));
    ASSERT_NE(DiskRecord(1), nullptr);
    EXPECT_EQ(DiskRecord(1)->Type, c.typeAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Initialisation, ::testing::Values(512u, 4096u));

// Type 1 leaves an initialised disk without a new boot record; an unknown id is answered 29 and
// nothing is written for it; an empty list and one past the block are refused with 7.
TEST(InitialisationRequests, AnInitialisedDiskKeepsItsBootRecordAndBadListsAreRefused) {
  MgmtRig r(2, 512);
  const std::vector<uint8_t> boot = Peek(r.rig, 1, 0);
  EXPECT_EQ(r.Run(InitBlock(r, 1, {DiskRecord(1)->DeviceId, 0xDEADBEEFull})), TV_STATUS_REFUSED);

  EXPECT_EQ(DiskRecord(1)->Type, TV_PHYS_UNKNOWN);
  EXPECT_EQ(Peek(r.rig, 1, 0), boot) << "no boot record";
  EXPECT_TRUE(AllZero(Peek(r.rig, 1, kAnchorLba512))) << "the anchor went with the metadata area";
  EXPECT_EQ(r.Run(InitBlock(r, 0, {})), TV_STATUS_INVALID_REQUEST);
  CommandBlock past = InitBlock(r, 0, {DiskRecord(2)->DeviceId});
  past.U32(36, 50);
  EXPECT_EQ(r.Run(past), TV_STATUS_INVALID_REQUEST);
  EXPECT_EQ(DiskRecord(2)->Type, TV_PHYS_MEMBER);
}

// ---- Feature update ---------------------------------------------------------------------------

CommandBlock DriveCommand(MgmtRig& r, uint32_t subcode, const std::vector<uint32_t>& drives) {
  CommandBlock b = r.Block(TV_CMD_MANAGE_PHYSICAL_DEVICE, 1024);
  b.U32(32, subcode).U32(36, static_cast<uint32_t>(drives.size()));
  for (size_t i = 0; i < drives.size(); i++) DiskEntry(b, 40 + 16 * i, drives[i]);
  return b;
}

// 0x4000 records the write cache on for both disks, posting 1142 only for the one whose drive did
// not already report it on; 0x4001 posts 1143 for a drive reporting it on; the configuration is
// committed; 0x4022 makes a drive follow its own default; entries past the block are refused with
// nothing sent.
TEST(FeatureUpdate, SubcodesChangeTheRecordsAndPostWhatTheDrivesDidNotReport) {
  MgmtRig r(2, 512);
  cfgtest::OnCore(r.rig, [] {
    DiskRecord(1)->Features = (DiskRecord(1)->Features | 0x400000 | 0x8) & ~0x1u;
    DiskRecord(2)->Features = (DiskRecord(2)->Features & ~0x400001u) | 0x8;
  });
  cfgtest::EventRecorder events;
  ManagementTap tap;
  const uint64_t generation = TV_ConfigGenerationNumber;
  EXPECT_EQ(r.Run(DriveCommand(r, 0x4000, {1, 2})), TV_STATUS_SUCCESS);
  EXPECT_EQ(Count(events, 1142), 1u);
  for (uint32_t d : {1u, 2u}) {
    EXPECT_EQ(DiskRecord(d)->Features & 0x9, 0x1u) << d;
    EXPECT_EQ(DiskRecord(d)->DiskWriteCacheFlag & 0x7, 0x3) << d;
  }
  EXPECT_GT(TV_ConfigGenerationNumber, generation);
  ASSERT_FALSE(tap.seen.empty());
  EXPECT_EQ(tap.seen[0].opcode, 29u);

  EXPECT_EQ(r.Run(DriveCommand(r, 0x4001, {1})), TV_STATUS_SUCCESS);
  EXPECT_EQ(Count(events, 1143), 1u);
  EXPECT_EQ(DiskRecord(1)->Features & 0x1, 0u);

  // Following the drive's default on a drive that defaults to off: the byte's cache bit goes.
  cfgtest::OnCore(r.rig, [] {
    DiskRecord(2)->DriveFlags = (DiskRecord(2)->DriveFlags & ~TV_DRIVE_CACHE_DEFAULT_ON) | TV_DRIVE_CACHE_DEFAULT_OFF;
  });
  EXPECT_EQ(r.Run(DriveCommand(r, 0x4022, {2})), TV_STATUS_SUCCESS);
  EXPECT_EQ(DiskRecord(2)->DiskWriteCacheFlag & 0x7, 0x5) << "policy set, follows the default, cache off";
  EXPECT_EQ(DiskRecord(2)->Features & 0x9, 0x8u);

  tap.seen.clear();
  CommandBlock past = DriveCommand(r, 0x4002, {1});
  past.U32(36, 62);  // entries past the 1 KiB the controller layer is sent
  EXPECT_EQ(r.Run(past), TV_STATUS_INVALID_REQUEST);
  EXPECT_TRUE(tap.seen.empty());
}

// ---- Device management ------------------------------------------------------------------------

CommandBlock Manage(MgmtRig& r, uint32_t code, uint32_t handle, uint32_t value) {
  CommandBlock b = r.Block(TV_CMD_MANAGE_DEVICE, 32 + 60);
  b.U32(32, code).U32(56, value);
  if (const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle])
    Entry(b, 36, d->Key.DeviceId, d->Key.DeviceHandle, d->Key.SubId);
  else
    Entry(b, 36, 0x5555, static_cast<uint16_t>(handle), 0);
  return b;
}

// Priorities 1 and 99 are taken (99 also by the task's target), 0 and 100 refused with 7; a cache
// policy posts its event only when set; host data replaced; a handle without an array 29.
TEST(DeviceManagement, ValuesAreCheckedAndSetOnTheArray) {
  MgmtRig r(3, 512);
  TV_CoreLogicalDevice* d = InstallArray(r, 1, TV_LEVEL_STRIPED, 3, {1, 2, 3});
  struct Case {
    uint32_t value, status, priority;
  } priorities[] = {{0, TV_STATUS_INVALID_REQUEST, 0}, {1, 1, 1}, {99, 1, 99}, {100, TV_STATUS_INVALID_REQUEST, 99}};
  for (const Case& c : priorities) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(r.Run(Manage(r, 31914, 1, c.value)), c.status);
    EXPECT_EQ(d->Priority, c.priority);
  }
  cfgtest::EventRecorder events;
  EXPECT_EQ(r.Run(Manage(r, 31912, 1, 0xC0000000u)), TV_STATUS_SUCCESS);
  EXPECT_EQ(d->CacheSetting, 0xC0000000u);
  EXPECT_EQ(Count(events, 1067), 1u);
  cfgtest::OnCore(r.rig, [&] { d->TaskKind = TV_TASK_CHECK; });
  EXPECT_EQ(r.Run(Manage(r, 31912, 1, 0)), TV_STATUS_TASK_ACTIVE);
  cfgtest::OnCore(r.rig, [&] { d->TaskKind = TV_TASK_NONE; });
  for (uint32_t unknown : {0x10000u, 0xC0000001u}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(r.Run(Manage(r, 31912, 1, unknown)), TV_STATUS_INVALID_REQUEST) << "a bit no map may add to a member request";
  }
  EXPECT_EQ(Count(events, 1036), 0u) << "a refused policy posts nothing";
  EXPECT_EQ(d->CacheSetting, 0xC0000000u);
  EXPECT_EQ(r.Run(r.Block(6)), TV_STATUS_SUCCESS) << "the next command completes";

  CommandBlock host = Manage(r, 31916, 1, 0);
  for (uint32_t i = 0; i < 32; i++) host.bytes[32 + 28 + i] = static_cast<uint8_t>('a' + i % 26);
  EXPECT_EQ(r.Run(host), TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(d->Text, host.bytes.data() + 60, 32), 0);
  EXPECT_EQ(r.Run(Manage(r, 31914, 9, 50)), TV_STATUS_REFUSED);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// A Check starts and runs; with the remove bit the running task is removed; a Check of a
// single-disk array has nothing to verify (43), nor has a Check or Check Bitmap of an array with a
// failed element (41).
TEST(DeviceManagement, ACheckStartsAndIsRemoved) {
  MgmtRig r(4, 512);
  TV_CoreLogicalDevice* d = InstallArray(r, 1, TV_LEVEL_STRIPED, 3, {1, 2, 3});
  InstallArray(r, 2, TV_LEVEL_MIRRORED, 1, {4});
  cfgtest::OnCore(r.rig, [&] { d->Priority = 99; });
  EXPECT_EQ(r.Run(Manage(r, 31904, 1, 0)), TV_STATUS_SUCCESS);
  EXPECT_EQ(d->TaskKind, TV_TASK_CHECK);
  EXPECT_EQ(r.Run(Manage(r, 31904, 1, 0x10000000u)), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil(
      [&] { return d->TaskKind == TV_TASK_NONE && !d->TransformPartner && !pConfigWriteLockOwner; }));
  r.rig.loop().RunFor(100'000);
  EXPECT_EQ(r.Run(Manage(r, 31904, 2, 0)), TV_STATUS_COMMAND_REFUSED);
  cfgtest::OnCore(r.rig, [&] { d->SpanTable[0][2].Flags |= TV_ELEMENT_FAILED; });
  for (uint32_t code : {31904u, 31911u}) {
    EXPECT_EQ(r.Run(Manage(r, code, 1, 0)), TV_STATUS_VERIFY_FAILED_ELEMENT) << code;
    EXPECT_EQ(d->TaskKind, TV_TASK_NONE) << code;
  }
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// The key names the array by its id and sub id as well as its handle: a key whose handle is an
// array's but whose id is none (zero, a stale one) or another array's is refused with 29 and
// changes nothing, so a stale or forged key never starts a task on, or sets a value of, the array
// that now holds the handle.
TEST(DeviceManagement, AKeyThatIsNotTheArraysIsRefused) {
  MgmtRig r(5, 512);
  TV_CoreLogicalDevice* d = InstallArray(r, 1, TV_LEVEL_STRIPED, 3, {1, 2, 3});
  const TV_CoreLogicalDevice* other = InstallArray(r, 2, TV_LEVEL_MIRRORED, 2, {4, 5});
  struct Case {
    const char* name;
    uint64_t id;
    uint16_t subId;
  } cases[] = {{"no id", 0, d->Key.SubId},
               {"another array's id", other->Key.DeviceId, d->Key.SubId},
               {"another sub id", d->Key.DeviceId, static_cast<uint16_t>(d->Key.SubId + 1)}};
  const uint32_t priority = d->Priority;
  for (const Case& c : cases) {
    for (uint32_t code : {31904u, 31905u, 31914u}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
      CommandBlock b = Manage(r, code, 1, 50);
      Entry(b, 36, c.id, 1, c.subId);
      EXPECT_EQ(r.Run(b), TV_STATUS_REFUSED);
      EXPECT_EQ(d->TaskKind, TV_TASK_NONE);
      EXPECT_EQ(d->TransformPartner, nullptr);
      EXPECT_EQ(d->Priority, priority);
    }
  }
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// Write 7 with the disks it lists (0: a disk nobody knows).
CommandBlock ManageDisks(MgmtRig& r, uint32_t code, uint32_t handle, uint32_t value, const std::vector<uint32_t>& drives) {
  CommandBlock b = r.Block(TV_CMD_MANAGE_DEVICE, 32 + 60 + 16 * drives.size());
  b.U32(32, code).U32(52, static_cast<uint32_t>(drives.size())).U32(56, value);
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  Entry(b, 36, d->Key.DeviceId, d->Key.DeviceHandle, d->Key.SubId);
  for (size_t i = 0; i < drives.size(); i++) {
    if (drives[i])
      DiskEntry(b, 92 + 16 * i, drives[i]);
    else
      Entry(b, 92 + 16 * i, 0xDEAD0000ull, 77, 0);
  }
  return b;
}

// The codes that hand over to the spare and drain steps, in turn on one RAID5 (array 1) and one
// mirror (array 2): each leaves the records as its step says, posts that step's events, and a
// success is committed; refusals change nothing.
TEST(DeviceManagement, SpareOptionAndOnlineCodesActOnTheArray) {
  MgmtRig r(7, 512);
  TV_CoreLogicalDevice* raid5 = InstallArray(r, 1, TV_LEVEL_STRIPED, 3, {1, 2, 3});
  TV_CoreLogicalDevice* mirror = InstallArray(r, 2, TV_LEVEL_MIRRORED, 2, {4, 5});
  // The mirror OFFLINE with both elements' disks unknown, then the disks known again.
  const uint64_t ids[] = {mirror->SpanTable[0][0].Key.DeviceId, mirror->SpanTable[0][1].Key.DeviceId};
  auto offline = [&] {
    for (uint32_t e = 0; e < 2; e++) {
      mirror->SpanTable[0][e].Flags |= TV_ELEMENT_OFFLINE;
      mirror->SpanTable[0][e].Key.DeviceId = 0xBAD0 + e;
    }
    mirror->State = TV_LD_OFFLINE;
  };
  auto known = [&] {
    for (uint32_t e = 0; e < 2; e++) mirror->SpanTable[0][e].Key.DeviceId = ids[e];
  };
  struct Case {
    const char* name;
    uint32_t code, handle, value;
    std::vector<uint32_t> drives;
    std::function<void()> before;
    uint32_t status;
    std::function<bool()> after;
    uint32_t event, events;
  } cases[] = {
      {"a global spare assigned", 31908, 1, 0, {6}, nullptr, TV_STATUS_SUCCESS,
       [] { return (DiskRecord(6)->Marks & TV_PHYS_MARK_GLOBAL_SPARE) && TV_GlobalSpareCount == 1; }, 1132, 1},
      {"an unknown disk as global spare", 31908, 1, 0, {0}, nullptr, TV_STATUS_REFUSED,
       [] { return TV_GlobalSpareCount == 1; }, 1132, 0},
      {"the global spare removed", 31909, 1, 0, {6}, nullptr, TV_STATUS_SUCCESS,
       [] { return !(DiskRecord(6)->Marks & TV_PHYS_MARK_GLOBAL_SPARE) && TV_GlobalSpareCount == 0; }, 1133, 1},
      {"the mirror's second copy preferred", 31913, 2, 2, {}, nullptr, TV_STATUS_SUCCESS,
       [&] { return mirror->PreferredReadCopy == 2; }, 0, 0},
      {"an element past the mirror's", 31913, 2, 3, {}, nullptr, TV_STATUS_INVALID_REQUEST,
       [&] { return mirror->PreferredReadCopy == 2; }, 0, 0},
      {"no background scan", 31915, 1, 0x04000400u, {}, nullptr, TV_STATUS_SUCCESS,
       [&] { return (raid5->ArrayFlags & 0x400) != 0; }, 1117, 1},
      {"the background scan again", 31915, 1, 0x04000000u, {}, nullptr, TV_STATUS_SUCCESS,
       [&] { return (raid5->ArrayFlags & 0x400) == 0; }, 1116, 1},
      {"two dedicated spares added", 31906, 1, 0, {6, 7}, nullptr, TV_STATUS_SUCCESS,
       [&] { return raid5->SpareCount == 2; }, TV_EVENT_SPARE_ADDED, 2},
      {"every dedicated spare removed", 31917, 1, 0, {}, nullptr, TV_STATUS_SUCCESS,
       [&] { return raid5->SpareCount == 0 && TV_DeviceKeyEqual(&raid5->SpareTable[0], &TV_CoreDeviceKey); },
       TV_EVENT_SPARE_REMOVED, 2},
      {"forced online with its disks gone", 31910, 2, 0, {}, offline, TV_STATUS_FAILED,
       [&] { return mirror->State == TV_LD_OFFLINE; }, 0, 0},
      {"forced online", 31910, 2, 0, {}, known, TV_STATUS_SUCCESS,
       [&] {
         return mirror->State == TV_LD_NORMAL && !(mirror->SpanTable[0][0].Flags & TV_ELEMENT_MISSING_MASK) &&
                !(mirror->SpanTable[0][1].Flags & TV_ELEMENT_MISSING_MASK);
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) cfgtest::OnCore(r.rig, c.before);
    cfgtest::EventRecorder events;
    const uint64_t generation = TV_ConfigGenerationNumber;
    EXPECT_EQ(r.Run(ManageDisks(r, c.code, c.handle, c.value, c.drives)), c.status);
    EXPECT_TRUE(c.after());
    if (c.event) {
      EXPECT_EQ(Count(events, c.event), c.events);
    }
    if (c.status == TV_STATUS_SUCCESS) {
      EXPECT_GT(TV_ConfigGenerationNumber, generation) << "committed";
    }
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  }
}

// ---- Controller commands ------------------------------------------------------------------------

// Write 9 goes to the bus of the route at byte 34, writes 41 and 49 to a known controller's bus
// (an unknown one is answered 1 with nothing sent); a route whose bus is 0 or past the buses is
// refused with 36 and nothing reaches any bus; the core's own controller command from a buffer
// goes out as its data holds it.
TEST(ControllerCommands, BlocksReachTheirRoutesBusAndBadRoutesNone) {
  MgmtRig r(1, 512);
  ASSERT_GT(TV_ControllerRecordCount, 0u);
  const uint64_t id = TV_ControllerRecords[0].ControllerId;
  ManagementTap tap;
  struct Case {
    const char* name;
    int32_t command;
    uint32_t at;
    uint64_t value;
    uint32_t status;
    bool sent;
  } cases[] = {
      {"inject on bus 1", TV_CMD_INJECT_DRIVE_ERROR, 34, 1 | 5u << 3, 1, true},
      {"inject on bus 0", TV_CMD_INJECT_DRIVE_ERROR, 34, 0, TV_STATUS_NO_BUS, false},
      {"inject on bus 8", TV_CMD_INJECT_DRIVE_ERROR, 34, 8, TV_STATUS_NO_BUS, false},
      {"check a known controller", TV_CMD_CHECK_CONTROLLER, 32, id, 0, true},
      {"check an unknown controller", TV_CMD_CHECK_CONTROLLER, 32, id + 1, 1, false},
      {"a command to an unknown controller", TV_CMD_CONTROLLER_COMMAND, 32, id + 1, 1, false},
      {"firmware of an unknown controller", TV_CMD_UPDATE_CONTROLLER_FIRMWARE, 32, id + 1, TV_STATUS_NO_BUS, false},
      {"drive firmware on bus 0", TV_CMD_UPDATE_DRIVE_FIRMWARE, 42, 0, TV_STATUS_NO_BUS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tap.seen.clear();
    CommandBlock b = r.Block(c.command, 1024);
    if (c.at == 32)
      b.U64(32, c.value);
    else
      b.U16(c.at, static_cast<uint16_t>(c.value));
    const uint32_t status = r.Run(b);
    if (c.status) {
      EXPECT_EQ(status, c.status);
    }
    ASSERT_EQ(tap.seen.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(tap.seen[0].bus, 1u);
      EXPECT_EQ(tap.seen[0].opcode, static_cast<uint32_t>(c.command));
    }
  }
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  tap.seen.clear();
  std::vector<uint8_t> block(1024, 0);
  rec::Put32(block.data(), TV_CMD_CHECK_CONTROLLER);
  rec::Put64(block.data() + 32, id);
  cfgtest::CoreIoc ioc(r.rig);
  ioc->Route = 1;
  ioc->Flags = TV_IOC_WRITE;
  ioc->SectorCount = 2;
  ioc.UseBuffer(block.data(), static_cast<uint32_t>(block.size()));
  ioc.Run(TV_ControllerCommandFromBuffer);
  ASSERT_EQ(tap.seen.size(), 1u);
  EXPECT_EQ(tap.seen[0].opcode, static_cast<uint32_t>(TV_CMD_CHECK_CONTROLLER));
  EXPECT_EQ(rec::Get64(tap.seen[0].bytes.data() + 32), id);
  ioc->Route = 0;
  EXPECT_EQ(ioc.Run(TV_ControllerCommandFromBuffer), TV_STATUS_NO_BUS);
}

// A frame of each firmware kind, its image 8 KiB into the 16 KiB block, goes through the
// configuration device whole: the controller's image arrives with its checksum intact (the flash
// write that follows has no sector-write operation here and fails with 71, a damaged checksum is
// 66), and the drive's image reaches the disk byte for byte by DOWNLOAD MICROCODE.
TEST(ControllerCommands, FirmwareFramesReachTheControllerWhole) {
  MgmtRig r(1, 512);
  ASSERT_GT(TV_ControllerRecordCount, 0u);
  const TV_ControllerRecord& controller = TV_ControllerRecords[0];
  constexpr uint32_t kImageAt = 8192, kImageBytes = 4096;
  std::vector<uint8_t> image(kImageBytes);
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + i / 512);
  const uint32_t crc = TV_Crc32(image.data(), kImageBytes);
  auto controllerFrame = [&](uint32_t checksum) {
    CommandBlock b = r.Block(TV_CMD_UPDATE_CONTROLLER_FIRMWARE, 16384);
    b.U64(32, controller.ControllerId).U32(44, kImageBytes).U32(48, kImageBytes).U32(52, 0).U32(56, 1).U32(60, 1);
    b.U32(64, kImageAt).U32(68, 1).U32(72, checksum).U32(76, controller.VendorId).U32(80, controller.DeviceId);
    memcpy(b.bytes.data() + kImageAt, image.data(), kImageBytes);
    return b;
  };
  ManagementTap tap;
  EXPECT_EQ(r.Run(controllerFrame(crc ^ 1)), TV_HW_STATUS_BAD_CRC);
  EXPECT_EQ(r.Run(controllerFrame(crc)), TV_HW_STATUS_FLASH_WRITE_FAILED) << "the checksum held";
  ASSERT_EQ(tap.seen.size(), 2u);
  EXPECT_EQ(tap.seen[1].bus, 1u);

  const TV_CorePhysicalDevice* disk = DiskRecord(1);
  const uint32_t index = TV_HW_CMN_DriveIndex(disk->DeviceHandle);
  ASSERT_LT(index, TV_HW_CMN_PhysicalDriveCount);
  CommandBlock drive = r.Block(TV_CMD_UPDATE_DRIVE_FIRMWARE, 16384);
  drive.U64(32, TV_HW_CMN_PhysicalDriveTable[index].Device->DriveId).U16(40, disk->DeviceHandle).U16(42, disk->SubId);
  drive.U32(48, kImageBytes).U32(52, kImageBytes).U32(60, 1).U32(64, 1).U32(68, kImageAt).U32(72, 1).U32(76, crc);
  memcpy(drive.bytes.data() + kImageAt, image.data(), kImageBytes);
  EXPECT_EQ(r.Run(drive), TV_STATUS_SUCCESS);
  EXPECT_EQ(cfgtest::Hba(r.rig).disk_counters(0).microcode_downloads, 1u);
  EXPECT_EQ(cfgtest::Hba(r.rig).disk_counters(0).last_microcode, image) << "byte for byte";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

}  // namespace
