// Disk initialisation, the disks' feature update, device management and the controller commands
// through the management client on the configuration device: disks leave their arrays (an array
// left offline goes, a degraded one stays), get their metadata area cleared and a boot record
// unless they are to stay initialised; feature subcodes change the disk records with their
// events; the request codes of write 7 act on the array; controller commands reach the management
// device of their route's bus, a route without a bus refused with nothing sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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
// committed; entries past the block are refused with nothing sent.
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
  EXPECT_EQ(Count(events, 1036), 0u) << "a refused policy posts nothing";
  EXPECT_EQ(d->CacheSetting, 0xC0000000u);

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

}  // namespace
