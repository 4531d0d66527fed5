// Targets of restore and copy tasks on the emulated server: an array that loses a member restores
// itself onto a global or a dedicated spare when the rescan's rebuild check finds one, the task
// runs to its end and the host reads its data back; the choice among spares and the failures that
// leave the array as it was; the target of a restore onto distributed spares; copy links refused,
// run to their end, linked again after a power cut and ended by deleting one array of the pair;
// transforms with their size query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "firmware/firmware.h"
#include "fixtures/management_client.h"
#include "store_rig.h"
#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/config_packet.h"
#include "tv/drivers.h"
#include "tv/generic_io.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using fixtures::CommandBlock;
using fixtures::ManagementClient;
using namespace store;

constexpr uint32_t kParameters = 32;

void Entry(CommandBlock& block, size_t at, uint32_t drive) {
  const TV_DeviceKey key = DiskDeviceKey(drive);
  block.U64(at, key.DeviceId).U16(at + 8, key.DeviceHandle).U16(at + 10, key.SubId);
}

struct Layout {
  uint32_t level = TV_LEVEL_STRIPED, spans = 1, perSpan = 4;
  uint64_t sizeMiB = 12;
  std::vector<uint32_t> drives;
  std::vector<uint32_t> spares;
  uint32_t protect = 0;
  uint32_t flags = 0;
  uint32_t policy = 0;  // the cache policy word (0: the default)
};


std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; i++) data[i] = static_cast<uint8_t>((i * 131 + seed * 7 + i / 4096) & 0xFF);
  return data;
}

// SATA disks made members; arrays created through write 2, their Create task run to its end.
// SATA disks, then `namespaces` NVMe controllers of one namespace each (the drives after them).
struct TargetRig {
  TargetRig(unsigned disks, uint32_t sector, unsigned namespaces = 0, const char* serverLines = "")
      : rig(Opts(disks, sector, namespaces, serverLines)) {
    std::vector<uint32_t> drives;
    for (uint32_t d = 1; d <= disks + namespaces; d++) drives.push_back(d);
    MakeMembers(rig, drives);
    rig.CreateHost();
    client = std::make_unique<ManagementClient>(rig.host(), "hba0");
  }
  static iotest::RigOptions Opts(unsigned disks, uint32_t sector, unsigned namespaces, const char* serverLines) {
    iotest::RigOptions o = Options(disks, sector);
    o.diskMiB = 768;
    o.extraLines = serverLines;
    for (unsigned i = 0; i < namespaces; i++) {
      iotest::NVMeSpec c;
      c.name = "nvme" + std::to_string(i);
      c.namespaces[0].mib = 768;
      c.namespaces[0].sector = sector;
      o.nvme.push_back(c);
    }
    return o;
  }
  uint32_t Sector() { return rig.Disk(1).sector_size(); }
  uint32_t Create(const Layout& l) {
    CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, kParameters + 152 + 16 * l.drives.size());
    b.U32(32, l.level).U32(36, static_cast<uint32_t>(l.drives.size())).U32(40, static_cast<uint32_t>(l.spares.size()));
    b.U32(44, l.policy).U32(48, l.flags).U64(52, l.sizeMiB).U32(68, l.spans).U32(72, l.perSpan).U32(76, l.protect);
    for (size_t i = 0; i < l.spares.size(); i++) Entry(b, kParameters + 88 + 16 * i, l.spares[i]);
    for (size_t i = 0; i < l.drives.size(); i++) Entry(b, kParameters + 152 + 16 * i, l.drives[i]);
    const uint64_t generation = TV_ConfigGenerationNumber;
    client->Write(b);
    const uint32_t status = client->WriteStatus(generation);
    if (status == TV_STATUS_SUCCESS) {
      EXPECT_TRUE(Idle());
    }
    return status;
  }
  // Write 3 of the one array under the handle; the driver's status of it.
  uint32_t Delete(uint32_t handle) {
    const TV_CoreLogicalDevice* gone = TV_CoreLogicalDeviceTable[handle];
    CommandBlock del(TV_CMD_DELETE_DEVICE, TV_ConfigGenerationNumber, kParameters + 8 + 16);
    del.U32(36, 1).U64(40, gone->Key.DeviceId).U16(48, gone->Key.DeviceHandle).U16(50, gone->Key.SubId);
    const uint64_t deleting = TV_ConfigGenerationNumber;
    client->Write(del);
    return client->WriteStatus(deleting);
  }
  // Every task ended and the configuration lock free; a kept copy link stays a Copy kind.
  bool Idle() {
    return rig.loop().RunUntil([] {
      for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
        const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
        if (d && (d->TaskMarker || (d->TaskKind && d->TaskKind != TV_TASK_COPY) ||
                  (d->TaskKind == TV_TASK_COPY && d->TaskStatus != TV_TASK_COMPLETED)))
          return false;
      }
      return pConfigWriteLockOwner == nullptr;
    });
  }
  void GlobalSpare(uint64_t diskId) {
    std::vector<uint8_t> r(TV_MANAGE_REQUEST_HEADER + 20, 0);
    uint32_t code = TV_SPARE_ASSIGN, one = 1;
    memcpy(r.data(), &code, 4);
    memcpy(r.data() + 24, &one, 4);
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(diskId);
    ASSERT_NE(disk, nullptr);
    TV_DeviceKey key = {};
    key.DeviceId = diskId, key.DeviceHandle = disk->DeviceHandle, key.SubId = disk->SubId;
    memcpy(r.data() + TV_MANAGE_REQUEST_HEADER, &key, 20);
    cfgtest::CoreIoc ioc(rig);
    ioc->pCallArgs = r.data();
    EXPECT_EQ(ioc.Run(TV_ManageGlobalSpare), TV_STATUS_SUCCESS);
    ioc->pCallArgs = nullptr;
  }
  void Drop(uint32_t handle) {
    cfgtest::OnCore(rig, [handle] {
      TV_FreeLogicalDevice(TV_CoreLogicalDeviceTable[handle]);
      TV_CoreLogicalDeviceTable[handle] = nullptr;
      TV_LdSelectIoDispatch(handle);
    });
  }
  // The disk of a drive pulled out, then the rescan of write 16, which runs the rebuild checks.
  void Pull(uint32_t drive) {
    ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(drive - 1));
    ASSERT_TRUE(client->Write(CommandBlock(TV_CMD_RESCAN, 0x51)).ok());
  }
  // The LUN is looked up for each transfer: a bus change in between rescans the host's list.
  void WriteData(uint32_t handle, uint32_t seed) {
    const std::vector<uint8_t> data = Pattern(kBytes, seed);
    written[handle] = Places(handle);
    for (uint64_t at : written[handle]) {
      const host::Lun* lun = rig.ArrayLun(handle);
      ASSERT_NE(lun, nullptr);
      ASSERT_TRUE(rig.host().Write(*lun, at, kBytes / Sector(), data.data()).ok()) << at;
    }
  }
  void WriteFlushed(uint32_t handle, uint32_t seed) {
    ASSERT_NO_FATAL_FAILURE(WriteData(handle, seed));
    ASSERT_TRUE(rig.host().Flush(*rig.ArrayLun(handle)).ok());
  }
  // The host's list of LUNs made anew.
  void Enumerate() {
    rig.host().Rescan("hba0");
    rig.host().WaitForEnumeration();
  }
  // The server stopped and started again, a new management client, every task ended.
  void Restart(iotest::Rig::Restart how) {
    client.reset();
    ASSERT_TRUE(rig.RestartServer(how));
    client = std::make_unique<ManagementClient>(rig.host(), "hba0");
    ASSERT_TRUE(Idle());
  }
  void ExpectData(uint32_t handle, uint32_t seed) {
    const std::vector<uint8_t> data = Pattern(kBytes, seed);
    for (uint64_t at : written[handle]) {
      const host::Lun* lun = rig.ArrayLun(handle);
      ASSERT_NE(lun, nullptr);
      std::vector<uint8_t> back(kBytes);
      ASSERT_TRUE(rig.host().Read(*lun, at, kBytes / Sector(), back.data()).ok()) << at;
      EXPECT_TRUE(back == data) << "at " << at;
    }
  }
  // The start, a place inside and the end of the array.
  std::vector<uint64_t> Places(uint32_t handle) {
    const uint64_t capacity = TV_CoreLogicalDeviceTable[handle]->Capacity, n = kBytes / Sector();
    return {0, capacity / 2 + 7, capacity - n};
  }
  static constexpr uint32_t kBytes = 192 * 1024;
  std::map<uint32_t, std::vector<uint64_t>> written;  // by handle
  StoreRig rig;
  std::unique_ptr<ManagementClient> client;
};

bool OnDisk(const TV_CoreLogicalDevice* d, uint64_t id) {
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++)
      if (d->SpanTable[s][e].Key.DeviceId == id && !(d->SpanTable[s][e].Flags & TV_ELEMENT_MISSING_MASK)) return true;
  return false;
}

// ---- Restore onto global and dedicated spares -------------------------------------------------

struct SpareCase {
  const char* name;
  Layout layout;
  uint32_t pulled;
  bool dedicated;
};

const SpareCase kSpareCases[] = {
    {"RAID5 1x4, global spare", {TV_LEVEL_STRIPED, 1, 4, 12, {1, 2, 3, 4}, {}}, 2, false},
    {"mirror 1x2, global spare", {TV_LEVEL_MIRRORED, 1, 2, 12, {1, 2}, {}}, 1, false},
    {"RAID5 1x4, dedicated spare", {TV_LEVEL_STRIPED, 1, 4, 12, {1, 2, 3, 4}, {5}}, 4, true},
};

class SpareRestore : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

// A member pulled with a spare at hand: the rescan's rebuild check starts the restore, which puts
// the spare in the member's place, runs to its end and leaves the array NORMAL with its data.
TEST_P(SpareRestore, ALostMemberIsRestoredOntoTheSpareAndTheDataStays) {
  const SpareCase& c = kSpareCases[std::get<0>(GetParam())];
  SCOPED_TRACE(c.name);
  TargetRig r(5, std::get<1>(GetParam()));
  ASSERT_EQ(r.Create(c.layout), TV_STATUS_SUCCESS);
  const uint64_t spareId = DiskDeviceKey(5).DeviceId;
  if (!c.dedicated) r.GlobalSpare(spareId);
  r.WriteData(1, 3);
  cfgtest::EventRecorder events;
  r.Pull(c.pulled);
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(Count(events, 1017), 1u) << "restore started";
  EXPECT_EQ(Count(events, 1018), 1u) << "restore completed";
  EXPECT_EQ(Count(events, TV_EVENT_SPARE_REMOVED), c.dedicated ? 1u : 0u);
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  EXPECT_TRUE(OnDisk(d, spareId)) << "the spare took the member's place";
  EXPECT_EQ(d->SpareCount, 0u) << "a used dedicated spare is dropped";
  r.ExpectData(1, 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpareRestore, ::testing::Combine(::testing::Values(0u, 1u, 2u), ::testing::Values(512u, 4096u)));

// The restore meets a sector that a survivor cannot read and nothing else gives: it rebuilds the
// rest and ends, the array NORMAL on the spare. The array sectors it could not rebuild (on a
// RAID5 the survivor's own and the one of the lost member in the same row; on a mirror the one
// sector) are named by events 1056 and 1052 and read back as a medium error; the rest of the data
// reads back as written.
struct LostSectorCase {
  uint32_t spareCase;  // of kSpareCases
  uint32_t survivor;   // the drive that cannot read the sector
  uint32_t unitOffset; // the sector: this far into the survivor's first unit of the row
};

class RestoreOverLostSectors : public ::testing::TestWithParam<std::tuple<LostSectorCase, uint32_t>> {};

TEST_P(RestoreOverLostSectors, TheRestEndsRebuiltAndTheLostSectorsReadAsMediumErrors) {
  const LostSectorCase& c = std::get<0>(GetParam());
  const SpareCase& s = kSpareCases[c.spareCase];
  SCOPED_TRACE(s.name);
  TargetRig r(5, std::get<1>(GetParam()));
  ASSERT_EQ(r.Create(s.layout), TV_STATUS_SUCCESS);
  const uint64_t spareId = DiskDeviceKey(5).DeviceId;
  r.GlobalSpare(spareId);
  r.WriteData(1, 3);
  const TV_CoreLogicalDevice* before = TV_CoreLogicalDeviceTable[1];
  const uint32_t unit = 65536 / r.Sector();
  const uint64_t member = before->SpanTable[0][c.survivor - 1].DataStart + c.unitOffset;
  r.rig.Disk(c.survivor).AddMediumError({member, 1, dev::FaultOp::kRead, true});
  // Row 0 of the RAID5 keeps its parity on drive 1: drive 2's unit is the first data unit,
  // drive 3's the second. The mirror's sector is the array's.
  std::set<uint64_t> lost = {c.unitOffset};
  if (s.layout.level == TV_LEVEL_STRIPED) lost.insert(uint64_t{c.survivor - 2} * unit + c.unitOffset);
  cfgtest::EventRecorder events;
  r.Pull(s.pulled);
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(Count(events, 1018), 1u) << "restore completed";
  EXPECT_EQ(Count(events, 1137), 0u) << "not stopped by the medium error";
  std::set<uint64_t> named;
  for (size_t i = 0; i + 1 < events.events.size(); i++)
    if (events.events[i].code == 1056 && events.events[i + 1].code == 1052) named.insert(events.events[i + 1].a1);
  for (uint64_t lba : lost) EXPECT_TRUE(named.count(lba)) << "array sector " << lba << " named";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  EXPECT_TRUE(OnDisk(d, spareId));
  const host::Lun* lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const std::vector<uint8_t> data = Pattern(TargetRig::kBytes, 3);
  std::vector<uint8_t> back(r.Sector());
  for (uint64_t at : r.written[1])
    for (uint64_t lba = at; lba < at + TargetRig::kBytes / r.Sector(); lba++) {
      const host::Result read = r.rig.host().Read(*lun, lba, 1, back.data());
      if (lost.count(lba)) {
        EXPECT_FALSE(read.ok()) << "array sector " << lba;
        EXPECT_EQ(read.sense.empty() ? 0 : read.sense_key(), 3) << "array sector " << lba << ": a medium error";
        continue;
      }
      ASSERT_TRUE(read.ok()) << "array sector " << lba;
      EXPECT_EQ(memcmp(back.data(), &data[(lba - at) * r.Sector()], r.Sector()), 0) << "array sector " << lba;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreOverLostSectors,
                         ::testing::Combine(::testing::Values(LostSectorCase{0, 3, 5}, LostSectorCase{1, 2, 5}),
                                            ::testing::Values(512u, 4096u)));

// Write 7 on an array: the request code, the array's entry and the listed disks.
// Disks are named by id: handles change at every rescan.
CommandBlock ManageBlock(uint32_t code, const TV_CoreLogicalDevice* d, const std::vector<uint64_t>& diskIds,
                         uint32_t value = 0) {
  CommandBlock b(TV_CMD_MANAGE_DEVICE, TV_ConfigGenerationNumber, kParameters + 60 + 16 * diskIds.size());
  b.U32(32, code).U64(36, d->Key.DeviceId).U16(44, d->Key.DeviceHandle).U16(46, d->Key.SubId);
  b.U32(52, static_cast<uint32_t>(diskIds.size())).U32(56, value);
  for (size_t i = 0; i < diskIds.size(); i++) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(diskIds[i]);
    b.U64(kParameters + 60 + 16 * i, diskIds[i]);
    if (disk) b.U16(kParameters + 68 + 16 * i, disk->DeviceHandle).U16(kParameters + 70 + 16 * i, disk->SubId);
  }
  return b;
}

// An array created without dedicated spares loses a member; adding a spare to it through write 7
// starts the restore at once, which runs onto the spare and leaves the array NORMAL with its data.
TEST(SpareRestore, ASpareAddedToADegradedArrayIsRestoredOntoAtOnce) {
  TargetRig r(5, 512);
  Layout raid5;
  raid5.drives = {1, 2, 3, 4}, raid5.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->SpareCount, 0u);
  r.WriteData(1, 7);
  const uint64_t spareId = DiskDeviceKey(5).DeviceId;
  r.Pull(3);
  ASSERT_TRUE(r.Idle());
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->State, TV_LD_CRITICAL) << "no spare: nothing to restore onto";
  cfgtest::EventRecorder events;
  const uint64_t generation = TV_ConfigGenerationNumber;
  r.client->Write(ManageBlock(31906, TV_CoreLogicalDeviceTable[1], {spareId}));
  EXPECT_EQ(r.client->WriteStatus(generation), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(Count(events, TV_EVENT_SPARE_ADDED), 1u);
  EXPECT_EQ(Count(events, 1017), 1u) << "restore started";
  EXPECT_EQ(Count(events, 1018), 1u) << "restore completed";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  EXPECT_TRUE(OnDisk(d, spareId));
  EXPECT_EQ(d->SpareCount, 0u) << "the used spare leaves the list";
  r.ExpectData(1, 7);
}

// A start finds the marks of a degraded mirror whose first element was lost; a restore onto a
// spare keeps them, and the spare becomes the first element, where the block lives. A stop without
// shutdown just after the restore (its Check Bitmap only begun) leaves the copies of a marked block
// apart: the next start finds the marks on the spare, and its Check Bitmap makes the copies agree
// on the first one.
TEST(SpareRestore, MarksARestoreKeptReachTheSpareThatNowHoldsTheBitmap) {
  TargetRig r(3, 512);
  ASSERT_EQ(r.Create({TV_LEVEL_MIRRORED, 1, 2, 12, {1, 2}, {}}), TV_STATUS_SUCCESS);
  r.WriteData(1, 7);
  r.Pull(1);
  ASSERT_TRUE(r.Idle());
  r.WriteData(1, 8);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kPowerCut));
  ASSERT_NE(TV_CoreLogicalDeviceTable[1]->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, 0u) << "the start found the marks";
  const uint64_t spareId = DiskDeviceKey(3).DeviceId;
  const uint64_t generation = TV_ConfigGenerationNumber;
  r.client->Write(ManageBlock(31906, TV_CoreLogicalDeviceTable[1], {spareId}));
  ASSERT_EQ(r.client->WriteStatus(generation), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* x = TV_CoreLogicalDeviceTable[1];
    return x && x->State == TV_LD_NORMAL && x->TaskKind != TV_TASK_RESTORE && pConfigWriteLockOwner == nullptr;
  })) << "the restore ended";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_EQ(d->SpanTable[0][0].Key.DeviceId, spareId) << "the spare is the first element";
  ASSERT_NE(d->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, 0u) << "the restore kept the marks";
  const uint64_t at = d->SpanTable[0][0].DataStart;
  ASSERT_EQ(d->SpanTable[0][1].DataStart, at);
  r.client.reset();
  // A write the stop left on the first copy only.
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kColdStart, [&] {
    std::vector<uint8_t> sector = Peek(r.rig, 3, at, 1);
    sector[100] ^= 0x5A;
    r.rig.Disk(3).Poke(at, 1, sector.data());
  }));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  ASSERT_TRUE(r.Idle());
  EXPECT_TRUE(Peek(r.rig, 3, at, 8) == Peek(r.rig, 2, at, 8)) << "the copies agree on the first one";
}

// The spares passed over: one without room for the element, one whose capability bits differ from
// the members' disks. No restore starts and the array stays as it was; a suitable spare marked
// later is taken at the next rescan.
TEST(SpareChoice, SparesThatDoNotMatchOrHaveNoRoomArePassedOver) {
  TargetRig r(8, 512);
  Layout raid5;
  // Blank disks hold consistent parity: no Create task needed.
  raid5.drives = {1, 2, 3, 4}, raid5.sizeMiB = 60, raid5.flags = TV_CREATE_NO_TASK;  // 30 MiB regions
  Layout mirror;
  mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = {6, 7}, mirror.sizeMiB = 230;
  mirror.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(mirror), TV_STATUS_SUCCESS);
  // Handles change at the rescan: the disks are named by id from here on.
  const uint64_t mismatched = DiskDeviceKey(5).DeviceId, full = DiskDeviceKey(6).DeviceId, good = DiskDeviceKey(8).DeviceId;
  r.GlobalSpare(full);
  r.WriteData(1, 5);
  cfgtest::EventRecorder events;
  r.Pull(3);
  ASSERT_TRUE(r.Idle());
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(Count(events, 1017), 0u) << "no spare with room";
  EXPECT_EQ(d->State, TV_LD_CRITICAL);
  EXPECT_EQ(d->TransformPartner, nullptr);
  EXPECT_EQ(d->TaskKind, 0u);
  EXPECT_EQ(d->TransformFlags, 0u);
  cfgtest::OnCore(r.rig, [&] { TV_FindPhysicalDeviceById(mismatched)->DriveFlags ^= 0x10000u; });
  r.GlobalSpare(mismatched);
  r.GlobalSpare(good);
  ASSERT_TRUE(r.client->Write(CommandBlock(TV_CMD_RESCAN, 0x52)).ok());
  ASSERT_TRUE(r.Idle());
  d = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(Count(events, 1018), 1u);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  EXPECT_TRUE(OnDisk(d, good)) << "the spare whose bits differ is passed over";
  r.ExpectData(1, 5);
}

// ---- Restore onto distributed spares --------------------------------------------------------------

// The shapes that cannot give up a member, and a region with no room for the widened data behind
// its 10 MiB gap, are refused with nothing changed.
TEST(ProtectRestore, ShapesWithoutRoomAreRefusedUnchanged) {
  TargetRig r(4, 512);
  Layout raid5;
  raid5.drives = {1, 2, 3}, raid5.perSpan = 3, raid5.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  cfgtest::OnCore(r.rig, [] {
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    d->DistributedSpare = 1;
    EXPECT_EQ(TV_CreateTransformProtectDevice(d), 0u) << "1x3";
    EXPECT_EQ(d->TransformPartner, nullptr);
  });
  r.Drop(1);
  raid5.drives = {1, 2, 3, 4}, raid5.perSpan = 4, raid5.protect = 1;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  cfgtest::OnCore(r.rig, [] {
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    d->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
    for (uint32_t e = 0; e < 4; e++) d->SpanTable[0][e].RegionSize -= 1;  // one sector short of data + gap
    EXPECT_EQ(TV_CreateTransformProtectDevice(d), 0u);
    EXPECT_EQ(d->TransformPartner, nullptr);
    EXPECT_EQ(d->TaskKind, 0u);
    for (uint32_t e = 0; e < 4; e++) d->SpanTable[0][e].RegionSize += 1;
    EXPECT_EQ(TV_CreateTransformProtectDevice(d), 1u);
    ASSERT_NE(d->TransformPartner, nullptr);
    EXPECT_EQ(d->TransformPartner->ElementsPerSpan, 3u);
    EXPECT_EQ(d->TransformFlags, 0x40u | 0x100u | 0x100000u | 0x20000u | 0x4002u);
    EXPECT_EQ(d->TransformPartner->TransformFlags, 0x40u | 0x100u | 0x100000u | 0x24002u);
    d->TransformPartner = nullptr;
    d->TaskKind = d->TaskNext = 0;
  });
}

// The transform flags of the array and of its target when the array's task starts (event 1017).
struct RestoreStartFlags {
  RestoreStartFlags() {
    self = this;
    next = TV_Services->OsPostEvent;
    TV_Services->OsPostEvent = Posted;
  }
  ~RestoreStartFlags() {
    TV_Services->OsPostEvent = next;
    self = nullptr;
  }
  static void Posted(uint16_t code, const uint32_t* args) {
    const TV_CoreLogicalDevice* d = code == 1017 ? TV_LdOfHandle(args[0]) : nullptr;
    if (d && d->TransformPartner) {
      self->source = d->TransformFlags;
      self->target = d->TransformPartner->TransformFlags;
      self->targetElements = d->TransformPartner->ElementsPerSpan;
    }
    self->next(code, args);
  }
  static inline RestoreStartFlags* self;
  TV_OsPostEventRoutine next;
  uint32_t source = 0, target = 0, targetElements = 0;
};

// A 1x4 RAID5 with a distributed spare that loses a member is restored onto its three other disks:
// the restore runs from the top down with the overlap zone's two passes a step, and the array ends
// NORMAL on three members with its data.
TEST(ProtectRestore, ALostMemberIsRestoredOntoTheOtherThreeDisks) {
  for (const auto& [sector, sizeMiB] : {std::pair{512u, 12u}, std::pair{4096u, 40u}}) {
    SCOPED_TRACE(sector);
    TargetRig r(4, sector);
    Layout raid5;
    raid5.drives = {1, 2, 3, 4}, raid5.protect = 1, raid5.flags = TV_CREATE_NO_TASK, raid5.sizeMiB = sizeMiB;
    ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
    ASSERT_NE(TV_CoreLogicalDeviceTable[1]->DistributedSpare, 0u);
    r.WriteData(1, 11);
    cfgtest::EventRecorder events;
    RestoreStartFlags started;
    r.Pull(2);
    ASSERT_TRUE(r.Idle());
    EXPECT_EQ(started.targetElements, 3u);
    EXPECT_EQ(started.source & 0x10010Fu, 0x100102u) << "descending, stripe by stripe, overlap passes";
    EXPECT_GE(Count(events, 1017), 1u) << "restore started";
    EXPECT_EQ(Count(events, 1018), 1u) << "restore completed";
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ElementsPerSpan, 3u);
    EXPECT_EQ(d->State, TV_LD_NORMAL);
    r.ExpectData(1, 11);
  }
}

// A power cut in the middle of a step's second pass in the overlap zone, where the new layout is
// written over the data it was read from: the first pass had put the step into the members'
// reserved area, so the restart does the second pass again from that copy; the restore completes
// and every block the host wrote reads back.
class OverlapCut : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OverlapCut, APowerCutInTheOverlapZoneResumesFromTheReservedCopy) {
  const uint32_t sector = GetParam();
  TargetRig r(4, sector);
  Layout raid5;
  raid5.drives = {1, 2, 3, 4}, raid5.protect = 1, raid5.flags = TV_CREATE_NO_TASK, raid5.sizeMiB = sector == 4096 ? 40 : 12;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  r.WriteData(1, 17);
  r.written[1].erase(r.written[1].begin());  // the low end is checked on its own
  const std::vector<uint8_t> low = Pattern(1 << 20, 19);
  const uint64_t dataStart = TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].DataStart;
  // The cut: in the second step of the zone (the first one's place holds source stripes already
  // moved; this one's covers some of its own source) the second member write of the second pass
  // lands in half, and nothing after it reaches the disks or the persistent memory.
  std::vector<uint64_t> placeSteps;
  uint32_t placeWrites = 0, flagsAtCut = 0;
  bool cut = false;
  auto gate = [&](uint64_t lba, uint64_t count) -> uint64_t {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
    if (cut || !t || (d->TransformFlags & 0x500000) != 0x500000 || lba < dataStart) return count;
    if (placeSteps.empty() || placeSteps.back() != t->SectorStart) placeSteps.push_back(t->SectorStart);
    if (placeSteps.size() < 2 || ++placeWrites < 2) return count;
    cut = true;
    flagsAtCut = d->TransformFlags;
    if (fw::PersistentMemory* pmem = r.rig.server().pmem()) pmem->Freeze();
    for (uint32_t drive = 1; drive <= 4; drive++) r.rig.Disk(drive).Freeze();
    return count / 2;
  };
  for (uint32_t drive = 1; drive <= 4; drive++) r.rig.Disk(drive).GateWrites(gate);
  r.rig.Disk(2).SetFailed(true);
  // The low end, which the zone covers, written whole: the writes find the member failed and the
  // restore starts.
  ASSERT_TRUE(r.rig.host().Write(*r.rig.ArrayLun(1), 0, low.size() / sector, low.data()).ok());
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return cut; })) << "the restore reached the overlap zone";
  EXPECT_EQ(flagsAtCut & 0x100102u, 0x100102u) << "descending, stripe by stripe, overlap passes";
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  cfgtest::EventRecorder events;
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(Count(events, 1018), 1u) << "restore completed";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ElementsPerSpan, 3u);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  r.ExpectData(1, 17);
  std::vector<uint8_t> back(low.size());
  ASSERT_TRUE(r.rig.host().Read(*r.rig.ArrayLun(1), 0, low.size() / sector, back.data()).ok());
  EXPECT_TRUE(back == low) << "the low end, moved in two passes";
}

INSTANTIATE_TEST_SUITE_P(ProtectRestore, OverlapCut, ::testing::Values(512u, 4096u));

// ---- Copy links ---------------------------------------------------------------------------------

CommandBlock CopyLinkBlock(uint64_t source, uint64_t target, uint64_t start, uint64_t length, uint32_t priority) {
  CommandBlock b(TV_CMD_TRANSFORM_DEVICE_ONLINE, TV_ConfigGenerationNumber, 512);
  b.U64(32, source).U64(48, target).U64(64, start).U64(72, length).U32(80, 0).U32(84, priority);
  return b;
}

// Two 1x2 mirrors of the same size without tasks: array 1 on drives 1 and 2, array 2 on 3 and 4.
void CreateMirrorPair(TargetRig& r, uint64_t sizeMiB = 12) {
  Layout a;
  a.level = TV_LEVEL_MIRRORED, a.perSpan = 2, a.drives = {1, 2}, a.sizeMiB = sizeMiB, a.flags = TV_CREATE_NO_TASK;
  Layout b = a;
  b.drives = {3, 4};
  ASSERT_EQ(r.Create(a), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(b), TV_STATUS_SUCCESS);
}

// Write 35 with a region past the target's end, one whose start and length wrap, one starting past
// the end, or an unknown array links nothing.
TEST(CopyLink, BadRegionsAndUnknownArraysLinkNothing) {
  TargetRig r(4, 512);
  CreateMirrorPair(r);
  TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  TV_CoreLogicalDevice* target = TV_CoreLogicalDeviceTable[2];
  const uint64_t capacity = target->Capacity;
  const uint64_t sourceId = source->Key.DeviceId, targetId = target->Key.DeviceId;
  struct Refused {
    const char* name;
    uint64_t source, target, start, length;
    uint32_t status;
  } refused[] = {
      {"past the end", sourceId, targetId, 8, capacity, TV_STATUS_INVALID_REQUEST},
      {"start and length wrap", sourceId, targetId, 16, ~0ull - 7, TV_STATUS_INVALID_REQUEST},
      {"start beyond the end", sourceId, targetId, capacity + 1, 1, TV_STATUS_INVALID_REQUEST},
      {"unknown target", sourceId, 0x1234, 0, 0, TV_STATUS_FAILED},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const uint64_t generation = TV_ConfigGenerationNumber;
    r.client->Write(CopyLinkBlock(c.source, c.target, c.start, c.length, 50));
    EXPECT_EQ(r.client->WriteStatus(generation), c.status);
    EXPECT_EQ(source->TransformPartner, nullptr);
    EXPECT_EQ(source->CopyTargetId, 0u);
    EXPECT_EQ(target->CopySourceId, 0u);
    EXPECT_EQ(source->TaskKind, 0u);
  }
}

CommandBlock CopyLinkBlock(const TV_CoreLogicalDevice* source, const TV_CoreLogicalDevice* target, uint32_t flags) {
  CommandBlock b = CopyLinkBlock(source->Key.DeviceId, target->Key.DeviceId, 0, 0, 50);
  b.U32(80, flags);
  return b;
}

struct CopyCase {
  const char* name;
  Layout source, target;
  uint32_t sector, linkFlags;
  bool waits;  // the command waits for the task's end
  unsigned namespaces = 0;  // NVMe drives 6, 7 ... after the five SATA disks
};

const CopyCase kCopyCases[] = {
    {"mirror to mirror, link kept", {TV_LEVEL_MIRRORED, 1, 2, 12, {1, 2}, {}, 0, TV_CREATE_NO_TASK},
     {TV_LEVEL_MIRRORED, 1, 2, 12, {3, 4}, {}, 0, TV_CREATE_NO_TASK}, 512, 0, false},
    {"RAID5 to mirror, 4K, link removed, waiting for the end", {TV_LEVEL_STRIPED, 1, 3, 12, {1, 2, 3}, {}, 0, TV_CREATE_NO_TASK},
     {TV_LEVEL_MIRRORED, 1, 2, 16, {4, 5}, {}, 0, TV_CREATE_NO_TASK}, 4096, 1, true},
    // Its host requests would take the NVMe path, which writes to the source alone.
    {"NVMe mirror to mirror, link kept", {TV_LEVEL_MIRRORED, 1, 2, 12, {6, 7}, {}, 0, TV_CREATE_NO_TASK},
     {TV_LEVEL_MIRRORED, 1, 2, 12, {3, 4}, {}, 0, TV_CREATE_NO_TASK}, 512, 0, false, 2},
};

// A copy pair linked by write 35 copies the whole source onto the target and ends: a kept link
// goes on sending the source's host writes to the target as well; a removed one leaves both arrays
// on their own. A source on NVMe drives sends them through the serialised path too.
TEST(CopyLink, TheCopyRunsToItsEndWithTheSourcesDataOnTheTarget) {
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(c.name);
    TargetRig r(5, c.sector, c.namespaces);
    ASSERT_EQ(r.Create(c.source), TV_STATUS_SUCCESS);
    ASSERT_EQ(r.Create(c.target), TV_STATUS_SUCCESS);
    r.WriteData(1, 5);
    cfgtest::EventRecorder events;
    const uint64_t generation = TV_ConfigGenerationNumber;
    CommandBlock b = CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], c.linkFlags);
    if (c.waits) b.Flags(1);
    EXPECT_TRUE(r.client->Write(b).ok()) << r.client->WriteStatus(generation);
    if (c.waits) {
      EXPECT_EQ(Count(events, 1054), 1u) << "ended before the command";
    }
    ASSERT_TRUE(r.Idle());
    EXPECT_EQ(Count(events, 1053), 1u) << "copy started";
    EXPECT_EQ(Count(events, 1054), 1u) << "copy completed";
    r.written[2] = r.written[1];
    r.ExpectData(2, 5);
    const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
    const TV_CoreLogicalDevice* target = TV_CoreLogicalDeviceTable[2];
    if (c.linkFlags & 1) {
      EXPECT_EQ(source->TransformPartner, nullptr);
      EXPECT_EQ(source->CopyTargetId, 0u);
      EXPECT_EQ(target->CopySourceId, 0u);
      EXPECT_EQ(source->TaskKind, 0u);
      continue;
    }
    EXPECT_EQ(source->CopyTargetId, target->Key.DeviceId) << "the link stays";
    r.WriteData(1, 6);
    r.written[2] = r.written[1];
    r.ExpectData(2, 6);
  }
}

// A copy onto a larger array leaves the target's blocks past the source's end as the host wrote
// them, lines still dirty in its write-back cache among them: the copy's checkpoint, one sector
// past the source's capacity in the source's reserved area, belongs to the source alone and does
// not reach the target's block at that address.
TEST(CopyLink, TheTargetsBlocksPastTheSourcesEndStayItsOwn) {
  constexpr uint32_t kRemoveLinkAtEnd = 1;
  CopyCase cases[] = {
      {"mirror onto a larger mirror", {TV_LEVEL_MIRRORED, 1, 2, 12, {1, 2}, {}}, {TV_LEVEL_MIRRORED, 1, 2, 20, {3, 4}, {}},
       512, kRemoveLinkAtEnd, false},
      {"RAID5 onto a larger RAID5, 4K", {TV_LEVEL_STRIPED, 1, 3, 12, {1, 2, 3}, {}},
       {TV_LEVEL_STRIPED, 1, 3, 24, {1, 2, 3}, {}}, 4096, kRemoveLinkAtEnd, false},
  };
  for (CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TargetRig r(4, c.sector);
    c.target.policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ | TV_CACHE_WRITE_BACK;
    ASSERT_EQ(r.Create(c.source), TV_STATUS_SUCCESS);
    ASSERT_EQ(r.Create(c.target), TV_STATUS_SUCCESS);
    const uint64_t end = TV_CoreLogicalDeviceTable[1]->Capacity;
    ASSERT_GT(TV_CoreLogicalDeviceTable[2]->Capacity, end + 64);
    r.rig.host().Rescan("hba0");
    r.rig.host().WaitForEnumeration();
    const uint32_t n = 32;  // sectors on each side of the source's end
    const std::vector<uint8_t> own = Pattern(size_t{n} * c.sector, 11), theirs = Pattern(size_t{n} * c.sector, 12);
    const host::Lun* source = r.rig.ArrayLun(1);
    const host::Lun* target = r.rig.ArrayLun(2);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(r.rig.host().Write(*source, end - n, n, theirs.data()).ok());
    ASSERT_TRUE(r.rig.host().Write(*target, end - n, n, Pattern(size_t{n} * c.sector, 13).data()).ok());
    ASSERT_TRUE(r.rig.host().Write(*target, end, n, own.data()).ok());
    cfgtest::EventRecorder events;
    const uint64_t generation = TV_ConfigGenerationNumber;
    r.client->Write(CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], c.linkFlags));
    ASSERT_EQ(r.client->WriteStatus(generation), TV_STATUS_SUCCESS);
    ASSERT_TRUE(r.Idle());
    EXPECT_EQ(Count(events, 1054), 1u) << "copy completed";
    ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->CopyTargetId, 0u) << "the link was removed";
    target = r.rig.ArrayLun(2);
    ASSERT_NE(target, nullptr);
    std::vector<uint8_t> back(size_t{n} * c.sector);
    ASSERT_TRUE(r.rig.host().Read(*target, end - n, n, back.data()).ok());
    EXPECT_TRUE(back == theirs) << "the source's last blocks were copied";
    ASSERT_TRUE(r.rig.host().Read(*target, end, n, back.data()).ok());
    for (uint32_t s = 0; s < n; s++)
      EXPECT_TRUE(std::equal(back.begin() + size_t{s} * c.sector, back.begin() + size_t{s + 1} * c.sector,
                             own.begin() + size_t{s} * c.sector))
          << "the target's block " << end + s << " changed";
  }
}

// The target of a copy that ran to its end with the link kept trades handles with a third array:
// the drain of the target holds the source too, and the swap gives it back: its drivers are the
// copy source's again, and the host reads and writes it, with or without host requests during
// the swap.
TEST(CopyLink, ASwapOfTheTargetLeavesTheSourceServing) {
  for (const bool hostIo : {false, true}) {
    SCOPED_TRACE(hostIo ? "host reads during the swap" : "no host requests during the swap");
    TargetRig r(6, 512);
    CreateMirrorPair(r);
    Layout third;
    third.level = TV_LEVEL_MIRRORED, third.perSpan = 2, third.drives = {5, 6}, third.sizeMiB = 12;
    third.flags = TV_CREATE_NO_TASK;
    ASSERT_EQ(r.Create(third), TV_STATUS_SUCCESS);
    r.WriteData(1, 5);
    const uint64_t generation = TV_ConfigGenerationNumber;
    EXPECT_TRUE(r.client->Write(CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], 0)).ok())
        << r.client->WriteStatus(generation);
    ASSERT_TRUE(r.Idle());
    TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
    ASSERT_EQ(source->CopyTargetId, TV_CoreLogicalDeviceTable[2]->Key.DeviceId) << "the link stays";
    CommandBlock swap(40, TV_ConfigGenerationNumber, 512);
    for (uint32_t k = 0; k < 2; k++) {
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[2 + k];
      swap.U64(32 + 16 * k, d->Key.DeviceId).U16(40 + 16 * k, d->Key.DeviceHandle).U16(42 + 16 * k, d->Key.SubId);
    }
    const host::Lun* lun = r.rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> during(64 * 512);
    host::Result duringResult;
    bool duringDone = !hostIo;
    if (hostIo)
      r.rig.host().Begin(*lun, 0, 64, during.data(), false, [&](const host::Result& x) {
        duringResult = x;
        duringDone = true;
      });
    const uint64_t swapGeneration = TV_ConfigGenerationNumber;
    EXPECT_TRUE(r.client->Write(swap).ok()) << r.client->WriteStatus(swapGeneration);
    ASSERT_TRUE(r.rig.host().RunUntil([&] { return duringDone; }));
    if (hostIo) {
      EXPECT_TRUE(duringResult.ok()) << int(duringResult.srb_status);
    }
    ASSERT_TRUE(r.Idle());
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1], source);
    EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "the source is not held";
    EXPECT_EQ(source->TaskFlags & (TV_TASKF_DRAINING | TV_TASKF_DRAINED), 0u);
    r.rig.loop().RunFor(5'000'000);  // a held request would end busy meanwhile
    r.ExpectData(1, 5);
    r.WriteData(1, 6);
    r.ExpectData(1, 6);
  }
}

// A copy cut off by a power cut while its second region moves: the start re-links the pair from
// the copy ids kept in the configuration, the task goes on from its checkpoint and completes with
// every region of the source on the target.
TEST(CopyLink, ACopyCutOffByAPowerCutIsLinkedAgainAndCompletes) {
  TargetRig r(4, 512);
  CreateMirrorPair(r, 40);
  const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  const uint64_t region = TV_RegionSize(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2]);
  ASSERT_LT(region, source->Capacity) << "two regions";
  const uint64_t sourceData = source->SpanTable[0][0].DataStart;
  const uint64_t targetData = TV_CoreLogicalDeviceTable[2]->SpanTable[0][0].DataStart;
  const uint64_t places[] = {0, region, source->Capacity - 64};
  for (const uint64_t at : places) {
    const std::vector<uint8_t> data = Pattern(64 * 512, static_cast<uint32_t>(at));
    for (uint32_t drive : {1u, 2u}) r.rig.Disk(drive).Poke(sourceData + at, 64, data.data());
  }
  const uint64_t generation = TV_ConfigGenerationNumber;
  r.client->Write(CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], 0));
  ASSERT_EQ(r.client->WriteStatus(generation), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
    return t && t->ProtectRegionStart != 0 && t->TaskPhase == 3;
  })) << "the second region is being copied";
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  cfgtest::EventRecorder events;
  ASSERT_TRUE(r.Idle());
  const TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->CopyPeer, TV_CoreLogicalDeviceTable[2]) << "linked again";
  EXPECT_EQ(now->TaskStatus, TV_TASK_COMPLETED);
  EXPECT_EQ(Count(events, 1054), 1u) << "copy completed";
  for (const uint64_t at : places)
    for (uint32_t drive : {3u, 4u})
      EXPECT_EQ(Peek(r.rig, drive, targetData + at, 64), Peek(r.rig, 1, sourceData + at, 64)) << at << " on " << drive;
}

// A power cut that loses the persistent memory while a copy runs, just after a host write behind
// its checkpoint, may leave that write on one copy of each mirror only: the copy resumes from its
// checkpoint and so rewrites neither the source nor the target there. Its end leaves the arrays'
// bitmap marks, and a Check Bitmap of each array makes its copies agree. Until then reads of the
// marked region come from the copy the check keeps: every read gives what the array holds after.
TEST(CopyLink, AfterACutTheCopysEndLeavesItsArraysWriteHolesToACheckOfEach) {
  TargetRig r(4, 512);
  CreateMirrorPair(r, 40);
  r.rig.host().Rescan("hba0");
  r.rig.host().WaitForEnumeration();
  const uint64_t region = TV_RegionSize(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2]);
  ASSERT_LT(region, TV_CoreLogicalDeviceTable[1]->Capacity) << "two regions";
  const uint64_t sourceData = TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].DataStart;
  const uint64_t targetData = TV_CoreLogicalDeviceTable[2]->SpanTable[0][0].DataStart;
  constexpr uint32_t kRemoveLinkAtEnd = 1;
  const uint64_t generation = TV_ConfigGenerationNumber;
  r.client->Write(CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], kRemoveLinkAtEnd));
  ASSERT_EQ(r.client->WriteStatus(generation), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
    return t && t->ProtectRegionStart != 0 && t->TaskPhase == 3;
  })) << "the second region is being copied";
  const std::vector<uint8_t> data = Pattern(8 * 512, 3);
  const host::Lun* lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  ASSERT_TRUE(r.rig.host().Write(*lun, 0, 8, data.data()).ok());
  r.client.reset();
  // The write reached the first copy of each array only.
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kColdStart, [&] {
    for (const auto& [drive, at] : {std::pair{2u, sourceData}, std::pair{4u, targetData}}) {
      std::vector<uint8_t> sector = Peek(r.rig, drive, at, 1);
      sector[100] ^= 0x5A;
      r.rig.Disk(drive).Poke(at, 1, sector.data());
    }
  }));
  lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const std::vector<uint8_t> kept = Peek(r.rig, 1, sourceData, 8);
  ASSERT_NE(kept, Peek(r.rig, 2, sourceData, 8));
  std::vector<uint8_t> back(kept.size());
  for (uint32_t i = 0; i < 24; i++) {  // enough for the copy choice to turn to each copy
    ASSERT_TRUE(r.rig.host().Read(*lun, 0, 8, back.data()).ok());
    EXPECT_TRUE(back == kept) << "read " << i << " gave the copy the check overwrites";
  }
  ASSERT_NE(TV_CoreLogicalDeviceTable[1]->CopyTargetId, 0u) << "the reads came while the copy ran";
  ASSERT_TRUE(r.Idle());
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->CopyTargetId, 0u) << "the copy ended";
  EXPECT_EQ(Peek(r.rig, 1, sourceData, 8), kept) << "the check kept the first copy";
  EXPECT_EQ(Peek(r.rig, 1, sourceData, 8), Peek(r.rig, 2, sourceData, 8)) << "the source's copies";
  EXPECT_EQ(Peek(r.rig, 3, targetData, 8), Peek(r.rig, 4, targetData, 8)) << "the target's copies";
}

// A copy whose first region cannot be read (the same sectors bad on both source members) stops
// there with the copy's failed event: the target's signature renewal at that region's end does not
// turn the failure into success. The region is not tried again, so a bad range that stays is read
// once, and one that would read on a later try does not let the copy go on as if nothing failed.
TEST(CopyLink, AFailedFirstRegionStopsTheCopy) {
  for (const bool clears : {false, true}) {
    SCOPED_TRACE(clears ? "the bad range reads again after the first try" : "the bad range stays");
    TargetRig r(4, 512);
    CreateMirrorPair(r, 40);
    const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
    const uint64_t region = TV_RegionSize(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2]);
    ASSERT_LT(region, source->Capacity) << "two regions";
    const uint64_t sourceData = source->SpanTable[0][0].DataStart;
    const uint64_t targetData = TV_CoreLogicalDeviceTable[2]->SpanTable[0][0].DataStart;
    const std::vector<uint8_t> data = Pattern(64 * 512, 9);
    for (uint32_t drive : {1u, 2u}) {
      r.rig.Disk(drive).Poke(sourceData + region, 64, data.data());
      r.rig.Disk(drive).AddMediumError({sourceData + 100, 8, dev::FaultOp::kRead, true});
    }
    cfgtest::EventRecorder events;
    const uint64_t generation = TV_ConfigGenerationNumber;
    r.client->Write(CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], 0));
    ASSERT_EQ(r.client->WriteStatus(generation), TV_STATUS_SUCCESS);
    ASSERT_TRUE(r.rig.loop().RunUntil([] {
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      return d && d->pTransform && d->pTransform->SignatureRenewed;
    })) << "the first region ended";
    const auto faults = [&r] { return r.rig.Disk(1).counters().faults + r.rig.Disk(2).counters().faults; };
    const uint64_t seen = faults();
    EXPECT_GT(seen, 0u);
    if (clears)
      for (uint32_t drive : {1u, 2u}) r.rig.Disk(drive).ClearMediumErrors();
    ASSERT_TRUE(r.rig.loop().RunUntil([&] {
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      return (Count(events, 1054) || Count(events, 1055)) && d && !d->TaskMarker && pConfigWriteLockOwner == nullptr;
    })) << "the copy ended";
    EXPECT_EQ(Count(events, 1055), 1u) << "copy failed";
    EXPECT_EQ(Count(events, 1054), 0u) << "copy completed";
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_NOT_COMPLETED);
    EXPECT_EQ(faults(), seen) << "the failed region was read again";
    for (uint32_t drive : {3u, 4u})
      EXPECT_TRUE(Peek(r.rig, drive, targetData + region, 64) != Peek(r.rig, 1, sourceData + region, 64))
          << "the second region was copied onto drive " << drive;
  }
}

// A copy whose task cannot start (no free task log) fails the command and leaves both arrays
// unlinked, serving host I/O as before, whether or not the command waits for the task's end.
TEST(CopyLink, ACopyThatCannotStartLeavesBothArraysUnlinked) {
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waiting for the end" : "not waiting");
    TargetRig r(4, 512);
    CreateMirrorPair(r);
    std::vector<TV_TASK_LOG*> taken;
    cfgtest::OnCore(r.rig, [&] {
      while (TV_TASK_LOG* log = TV_GetTaskLog()) taken.push_back(log);
    });
    const uint64_t generation = TV_ConfigGenerationNumber;
    CommandBlock b = CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], 0);
    if (waits) b.Flags(1);
    r.client->Write(b);
    EXPECT_EQ(r.client->WriteStatus(generation), TV_STATUS_NO_MEMORY);
    cfgtest::OnCore(r.rig, [&] {
      for (TV_TASK_LOG* log : taken) TV_FreeTaskLog(log);
    });
    ASSERT_TRUE(r.Idle());
    for (uint32_t handle : {1u, 2u}) {
      SCOPED_TRACE(handle);
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
      EXPECT_EQ(d->CopySourceId, 0u);
      EXPECT_EQ(d->CopyTargetId, 0u);
      EXPECT_EQ(d->CopyPeer, nullptr);
      EXPECT_EQ(d->TransformPartner, nullptr);
      EXPECT_EQ(d->TaskKind, 0u);
      r.WriteData(handle, 30 + handle);
    }
    r.ExpectData(1, 31);
    r.ExpectData(2, 32);
  }
}

// Deleting one array of a linked pair, after its copy ended or while it runs: the other array
// stays, unlinked, and serves host reads and writes on its own.
TEST(CopyLink, DeletingOneArrayOfThePairLeavesTheOtherOnItsOwn) {
  struct Case {
    const char* name;
    uint32_t deleted;
    bool running;
  } cases[] = {{"source after the copy", 1, false}, {"target mid-copy", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetRig r(4, 512);
    CreateMirrorPair(r);
    const uint64_t generation = TV_ConfigGenerationNumber;
    r.client->Write(CopyLinkBlock(TV_CoreLogicalDeviceTable[1], TV_CoreLogicalDeviceTable[2], 0));
    ASSERT_EQ(r.client->WriteStatus(generation), TV_STATUS_SUCCESS);
    if (c.running)
      ASSERT_TRUE(r.rig.loop().RunUntil([] {
        const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
        return d && d->pTransform && d->pTransform->TaskPhase == 3;
      }));
    else
      ASSERT_TRUE(r.Idle());
    cfgtest::EventRecorder events;
    EXPECT_EQ(r.Delete(c.deleted), TV_STATUS_SUCCESS);
    ASSERT_TRUE(r.Idle());
    EXPECT_EQ(TV_CoreLogicalDeviceTable[c.deleted], nullptr);
    EXPECT_EQ(Count(events, 1014), 1u);
    const uint32_t kept = 3 - c.deleted;
    const TV_CoreLogicalDevice* other = TV_CoreLogicalDeviceTable[kept];
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->CopySourceId, 0u);
    EXPECT_EQ(other->CopyTargetId, 0u);
    EXPECT_EQ(other->CopyPeer, nullptr);
    EXPECT_EQ(other->TaskKind, 0u);
    EXPECT_EQ(other->TransformPartner, nullptr);
    EXPECT_EQ(other->State, TV_LD_NORMAL);
    r.WriteData(kept, 9);
    r.ExpectData(kept, 9);
  }
}

// ---- Transforms ---------------------------------------------------------------------------------

struct TransformAsk {
  uint32_t level = TV_LEVEL_STRIPED, spans = 1, perSpan = 4;
  uint64_t sizeMiB = 0;
  std::vector<uint32_t> drives;  // rig drives, span by span
  uint32_t flags = 0, priority = 0;
};

// The parameters of write 8 (and of read 4108 from its byte 4): the array's entry, the new
// layout's shape and its member entries.
std::vector<uint8_t> TransformParameters(const TV_CoreLogicalDevice* array, const TransformAsk& a) {
  std::vector<uint8_t> p(124 + 16 * a.drives.size(), 0);
  auto put32 = [&](size_t at, uint32_t v) { memcpy(p.data() + at, &v, 4); };
  put32(0, a.level);
  memcpy(p.data() + 4, &array->Key.DeviceId, 8);
  memcpy(p.data() + 12, &array->Key.DeviceHandle, 2);
  put32(20, static_cast<uint32_t>(a.drives.size()));
  put32(28, a.flags);
  memcpy(p.data() + 32, &a.sizeMiB, 8);
  put32(40, a.spans);
  put32(44, a.perSpan);
  put32(56, a.priority);
  for (size_t i = 0; i < a.drives.size(); i++) {
    const TV_DeviceKey key = DiskDeviceKey(a.drives[i]);
    memcpy(p.data() + 124 + 16 * i, &key.DeviceId, 8);
    memcpy(p.data() + 132 + 16 * i, &key.DeviceHandle, 2);
    memcpy(p.data() + 134 + 16 * i, &key.SubId, 2);
  }
  return p;
}

uint32_t Transform(TargetRig& r, const TV_CoreLogicalDevice* array, const TransformAsk& a) {
  const std::vector<uint8_t> p = TransformParameters(array, a);
  CommandBlock b(TV_CMD_TRANSFORM_DEVICE, TV_ConfigGenerationNumber, 32 + p.size() + 64);
  memcpy(b.bytes.data() + 32, p.data(), p.size());
  const uint64_t generation = TV_ConfigGenerationNumber;
  // A success leaves the status ring as an earlier failure of the same generation left it.
  return r.client->Write(b).ok() ? TV_STATUS_SUCCESS : r.client->WriteStatus(generation);
}

// Read 4108's answer: the size in MiB (0 when the read failed).
uint64_t SizeQuery(TargetRig& r, const TV_CoreLogicalDevice* array, const TransformAsk& a) {
  fixtures::Reply reply = r.client->Read(TV_CMD_CONFIG_READ_TRANSFORM, TransformParameters(array, a), 4096 / 512 * 1);
  if (!reply.ok()) return 0;
  const uint8_t* answer = reply.data.data() + kParameters;
  EXPECT_EQ(rec::Get32(answer), a.level);
  EXPECT_EQ(rec::Get32(answer + 40), a.spans);
  EXPECT_EQ(rec::Get32(answer + 44), a.perSpan);
  uint64_t size;
  memcpy(&size, answer + 32, 8);
  return size;
}

uint64_t CreateQuery(TargetRig& r, const Layout& l) {
  CommandBlock b(TV_CMD_CREATE_DEVICE, 0, kParameters + 152 + 16 * l.drives.size());
  b.U32(32, l.level).U32(36, static_cast<uint32_t>(l.drives.size())).U32(68, l.spans).U32(72, l.perSpan);
  for (size_t i = 0; i < l.drives.size(); i++) Entry(b, kParameters + 152 + 16 * i, l.drives[i]);
  std::vector<uint8_t> parameters(b.bytes.begin() + kParameters, b.bytes.end());
  fixtures::Reply reply = r.client->Read(TV_CMD_CONFIG_READ_CREATE, parameters, 3);
  if (!reply.ok()) return 0;
  uint64_t size;
  memcpy(&size, reply.data.data() + kParameters + 20, 8);
  return size;
}

// The counts, from 1, of the writes drives 1 to `drives` take while `run` runs, of those that land
// on a disk's commit record; with `drivesOf`, the drive of each.
std::vector<uint64_t> CommitRecordWrites(TargetRig& r, uint32_t drives, const std::function<void()>& run,
                                         std::vector<uint32_t>* drivesOf = nullptr) {
  const uint64_t commitLba = r.Sector() == 4096 ? TV_COMMIT_LBA_4K : TV_COMMIT_LBA_512;
  std::vector<uint64_t> records;
  uint64_t seen = 0;
  for (uint32_t d = 1; d <= drives; d++)
    r.rig.Disk(d).WatchWrites([&, d](uint64_t lba, uint64_t) {
      seen++;
      if (lba != commitLba) return;
      records.push_back(seen);
      if (drivesOf) drivesOf->push_back(d);
    });
  run();
  for (uint32_t d = 1; d <= drives; d++) r.rig.Disk(d).WatchWrites(nullptr);
  return records;
}

// The transform of array 1 asked, the power cut at the drives' write numbered `write` (none of it
// written) and a start with the memory lost (or kept, by `how`); `whileOff` runs while the server
// is off.
void TransformCutAtWrite(TargetRig& r, const TransformAsk& ask, uint64_t write,
                         const std::function<void()>& whileOff = {},
                         iotest::Rig::Restart how = iotest::Rig::Restart::kColdStart) {
  r.rig.server().CutPowerAtWrite(write, 0);
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], ask), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.rig.server().power_was_cut(); }));
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(how, whileOff));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
}

// A 1x3 RAID5 of 12 MiB over drives 1 to 3 with the host's data (of the fill) on it, and the ask
// that grows it onto drive 4.
TransformAsk Raid5ToGrow(TargetRig& r, uint8_t fill = 23) {
  Layout raid5;
  raid5.drives = {1, 2, 3}, raid5.perSpan = 3, raid5.sizeMiB = 12, raid5.flags = TV_CREATE_NO_TASK;
  EXPECT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  r.WriteData(1, fill);
  TransformAsk grow;
  grow.drives = {1, 2, 3, 4}, grow.sizeMiB = 18;
  return grow;
}

class Expansion : public ::testing::TestWithParam<uint32_t> {};

// A 1x3 RAID5 grows onto a fourth disk: the size query answers as a creation query does over
// disks it does not share, the transform runs to its end with the host reading its data while it
// runs, and both flag words are those of an ascending move over shared elements.
TEST_P(Expansion, A1x3ParityArrayGrowsOntoAFourthDisk) {
  TargetRig r(7, GetParam());
  Layout raid5;
  raid5.drives = {1, 2, 3}, raid5.perSpan = 3, raid5.sizeMiB = 12, raid5.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  r.WriteData(1, 21);
  TransformAsk elsewhere;
  elsewhere.perSpan = 3, elsewhere.drives = {5, 6, 7};
  Layout same;
  same.perSpan = 3, same.drives = {5, 6, 7};
  const uint64_t created = CreateQuery(r, same);
  EXPECT_GT(created, 0u);
  EXPECT_EQ(SizeQuery(r, source, elsewhere), created) << "no disk shared: the creation query's size";
  EXPECT_EQ(source->TransformPartner, nullptr) << "the query builds nothing";

  TransformAsk grow;
  grow.drives = {1, 2, 3, 4}, grow.sizeMiB = 18;
  cfgtest::EventRecorder events;
  ASSERT_EQ(Transform(r, source, grow), TV_STATUS_SUCCESS);
  // Ascending, granularity 0x10, whole stripes, shared elements stay; the source's data 10 MiB into
  // its regions, the target's new extents 1 MiB in.
  EXPECT_EQ(source->TransformFlags, 0x22211u);
  ASSERT_NE(source->TransformPartner, nullptr);
  EXPECT_EQ(source->TransformPartner->TransformFlags, 0x12211u);
  for (uint32_t e = 0; e < 3; e++) {
    const TV_CoreLogicalElement& x = source->TransformPartner->SpanTable[0][e];
    EXPECT_EQ(x.RegionStart, source->SpanTable[0][e].RegionStart) << "a shared element keeps its region";
    EXPECT_EQ(x.DataStart, x.RegionStart + kMiB / GetParam());
  }
  r.ExpectData(1, 21);  // while the task runs
  EXPECT_EQ(Count(events, 1140), 1u);
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(Count(events, 1021), 1u) << "transform completed";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ElementsPerSpan, 4u);
  EXPECT_EQ(d->Capacity, 18 * kMiB / GetParam());
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  r.ExpectData(1, 21);
}

// A 1x3 RAID5 of 16 MiB whose first two members trade places, each on its own extent: every
// checkpoint of both disks falls in a row where one of them holds parity, so only the positions
// tell that their data must move. The transform moves it, the host reads its data while the
// task runs and after its end, and the array then lists the members in their new order.
TEST_P(Expansion, AParityArrayWhoseFirstTwoMembersTradePlacesMovesTheirData) {
  TargetRig r(3, GetParam());
  Layout raid5;
  raid5.drives = {1, 2, 3}, raid5.perSpan = 3, raid5.sizeMiB = 16, raid5.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  r.WriteData(1, 29);
  TransformAsk swap;
  swap.perSpan = 3, swap.drives = {2, 1, 3}, swap.sizeMiB = 16;
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], swap), TV_STATUS_SUCCESS);
  r.ExpectData(1, 29);  // while the task runs
  ASSERT_TRUE(r.Idle());
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->SpanTable[0][0].Key.DeviceId, DiskDeviceKey(2).DeviceId);
  EXPECT_EQ(d->SpanTable[0][1].Key.DeviceId, DiskDeviceKey(1).DeviceId);
  r.ExpectData(1, 29);
}

// A 1x3 RAID5 growing onto a fourth disk loses power while the data moves: the start resumes the
// transform from the checkpoint in its task-log sector, it completes, and every block the host
// wrote reads back.
TEST_P(Expansion, APowerCutMidTransformResumesAndKeepsTheData) {
  TargetRig r(4, GetParam());
  const TransformAsk grow = Raid5ToGrow(r);
  r.rig.server().CutPowerAtWrite(120);  // past the commit of the new layout, inside the move
  Transform(r, TV_CoreLogicalDeviceTable[1], grow);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.rig.server().power_was_cut(); }));
  PowerCut(r.rig);
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->TaskKind, TV_TASK_TRANSFORM) << "the transform goes on";
  EXPECT_EQ(d->ElementsPerSpan, 3u);
  ASSERT_TRUE(r.Idle());
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->TransformPartner, nullptr);
  EXPECT_EQ(d->ElementsPerSpan, 4u);
  EXPECT_EQ(d->Capacity, 18 * kMiB / GetParam());
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  r.ExpectData(1, 23);
}

// The same after the array in front of it was deleted: the start hands the transforming array the
// freed handle, and its task's checkpoints, which name it by its old one, still take it on.
TEST_P(Expansion, ATransformResumesAfterAPowerCutUnderAnotherHandle) {
  TargetRig r(6, GetParam());
  Layout mirror;
  mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = {5, 6}, mirror.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(mirror), TV_STATUS_SUCCESS);
  Layout raid5;
  raid5.drives = {1, 2, 3}, raid5.perSpan = 3, raid5.sizeMiB = 12, raid5.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  r.rig.host().Rescan("hba0");
  r.rig.host().WaitForEnumeration();
  r.WriteData(2, 23);
  const uint64_t id = TV_CoreLogicalDeviceTable[2]->Key.DeviceId;
  ASSERT_EQ(r.Delete(1), TV_STATUS_SUCCESS);
  TransformAsk grow;
  grow.drives = {1, 2, 3, 4}, grow.sizeMiB = 18;
  r.rig.server().CutPowerAtWrite(120);
  Transform(r, TV_CoreLogicalDeviceTable[2], grow);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.rig.server().power_was_cut(); }));
  PowerCut(r.rig);
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Key.DeviceId, id) << "the start gave the array the first free handle";
  EXPECT_EQ(d->TaskKind, TV_TASK_TRANSFORM);
  ASSERT_TRUE(r.Idle()) << "the transform ends";
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->TransformPartner, nullptr);
  EXPECT_EQ(d->ElementsPerSpan, 4u);
  EXPECT_EQ(d->Capacity, 18 * kMiB / GetParam());
  r.written[1] = r.written[2];
  r.ExpectData(1, 23);
}

// A transform of a 1x3 RAID5 into a 1x4 one whose ending commit is cut at a member's commit
// record, the memory lost: the members that took it hold the new layout without a task, those
// that missed it the running transform whose target is that layout. The start counts the
// outdated members' elements of the target, so the array comes back in its new layout with its
// data, never offline.
TEST_P(Expansion, ATransformEndCutAtAMemberCommitRecordLeavesTheNewLayoutOnline) {
  const uint32_t sector = GetParam();
  // The commit records to the transform's end, drives 1 to 4 in turn.
  std::vector<uint64_t> records;
  {
    TargetRig r(4, sector);
    const TransformAsk grow = Raid5ToGrow(r);
    records = CommitRecordWrites(r, 4, [&] {
      ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], grow), TV_STATUS_SUCCESS);
      ASSERT_TRUE(r.Idle());
    });
    ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->ElementsPerSpan, 4u);
  }
  ASSERT_GE(records.size(), 4u);
  // The last commit's records of drives 2 to 4: drive 1 (and those before) took it.
  for (size_t i = records.size() - 3; i < records.size(); i++) {
    SCOPED_TRACE("cut at write " + std::to_string(records[i]));
    TargetRig r(4, sector);
    const TransformAsk grow = Raid5ToGrow(r);
    ASSERT_NO_FATAL_FAILURE(TransformCutAtWrite(r, grow, records[i]));
    ASSERT_TRUE(r.Idle());
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->State, TV_LD_NORMAL);
    EXPECT_EQ(d->TransformPartner, nullptr);
    EXPECT_EQ(d->ElementsPerSpan, 4u);
    EXPECT_EQ(d->Capacity, 18 * kMiB / sector);
    ASSERT_NE(r.rig.ArrayLun(1), nullptr) << "the host lost the array";
    r.ExpectData(1, 23);
    r.client.reset();
  }
}

// A volume on drive 1 becomes a RAID0 or a larger volume over drives 2 and 3; the commit that
// starts the transform is cut at a target drive's commit record, the memory lost. The source's
// drive took that commit and agrees with the outdated members about the source, but the target's
// elements on the members that missed it count again all the same: the transform runs from its
// first region to its end and the host's data reads back.
TEST_P(Expansion, AStartCutAtATargetsCommitRecordFindsTheTargetOnTheOutdatedMembers) {
  const uint32_t sector = GetParam();
  struct Case {
    const char* name;
    uint32_t level, spans;
  } cases[] = {{"RAID0", TV_LEVEL_MIRRORED, 2}, {"volume", TV_LEVEL_VOLUME, 2}};
  for (const Case& c : cases) {
    TransformAsk next;
    next.level = c.level, next.spans = c.spans, next.perSpan = 1, next.drives = {2, 3}, next.sizeMiB = 16;
    auto volumeOnDrive1 = [&](TargetRig& r) {
      Layout volume;
      volume.level = TV_LEVEL_VOLUME, volume.spans = 1, volume.perSpan = 1, volume.drives = {1};
      volume.flags = TV_CREATE_NO_TASK;
      ASSERT_EQ(r.Create(volume), TV_STATUS_SUCCESS);
      r.WriteData(1, 29);
    };
    std::vector<uint64_t> records;
    std::vector<uint32_t> drives;
    {
      TargetRig r(3, sector);
      volumeOnDrive1(r);
      records = CommitRecordWrites(r, 3, [&] {
        ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], next), TV_STATUS_SUCCESS);
        ASSERT_TRUE(r.Idle());
      }, &drives);
    }
    // The first commit's records of drives 2 and 3: drive 1 (and those before) took it.
    ASSERT_GE(records.size(), 3u);
    ASSERT_EQ(drives[1], 2u);
    ASSERT_EQ(drives[2], 3u);
    for (size_t i = 1; i <= 2; i++) {
      SCOPED_TRACE(std::string(c.name) + ", cut at write " + std::to_string(records[i]));
      TargetRig r(3, sector);
      volumeOnDrive1(r);
      ASSERT_NO_FATAL_FAILURE(TransformCutAtWrite(r, next, records[i]));
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      ASSERT_NE(d, nullptr);
      ASSERT_NE(d->TransformPartner, nullptr) << "the transform goes on";
      for (uint32_t s = 0; s < d->TransformPartner->SpanCount; s++)
        EXPECT_FALSE(d->TransformPartner->SpanTable[s][0].Flags & TV_ELEMENT_MISSING_MASK) << "target element " << s;
      ASSERT_TRUE(r.Idle()) << "the transform ends";
      d = TV_CoreLogicalDeviceTable[1];
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->TransformPartner, nullptr);
      EXPECT_EQ(d->Level, c.level);
      EXPECT_EQ(d->State, TV_LD_NORMAL);
      EXPECT_EQ(d->Capacity, 16 * kMiB / sector);
      EXPECT_FALSE(OnDisk(d, DiskDeviceKey(1).DeviceId)) << "the data left the source's drive";
      r.ExpectData(1, 29);
      r.client.reset();
    }
  }
}

// A volume on drive 1 with the host's data (of fill 31), and the ask to make it a RAID0 over
// drives 2 and 3.
void VolumeForRaid0(TargetRig& r, TransformAsk* raid0) {
  Layout volume;
  volume.level = TV_LEVEL_VOLUME, volume.spans = 1, volume.perSpan = 1, volume.drives = {1};
  volume.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(volume), TV_STATUS_SUCCESS);
  r.WriteData(1, 31);
  raid0->level = TV_LEVEL_MIRRORED, raid0->spans = 2, raid0->perSpan = 1, raid0->drives = {2, 3}, raid0->sizeMiB = 16;
}

// That volume asked to become the RAID0, the power cut at write 6 (the first commit's record on
// drive 2) and drive 3 failed while the power is off; `how` says whether the memory outlives the cut.
void VolumeToRaid0CutWithoutDrive3(TargetRig& r, iotest::Rig::Restart how) {
  TransformAsk raid0;
  ASSERT_NO_FATAL_FAILURE(VolumeForRaid0(r, &raid0));
  ASSERT_NO_FATAL_FAILURE(TransformCutAtWrite(r, raid0, 6, [&] { r.rig.Disk(3).SetFailed(true); }, how));
}

// The same cut with a target drive failed while the power is off: the target cannot be found, so
// the transform ends at the start with its failed event instead of waiting for it, and the volume
// stays on its drive with its data.
TEST_P(Expansion, AStartWithoutTheTransformsTargetEndsTheTask) {
  const uint32_t sector = GetParam();
  TargetRig r(3, sector);
  ASSERT_NO_FATAL_FAILURE(VolumeToRaid0CutWithoutDrive3(r, iotest::Rig::Restart::kColdStart));
  ASSERT_TRUE(r.Idle()) << "the transform ends";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->TransformPartner, nullptr);
  EXPECT_EQ(d->Level, TV_LEVEL_VOLUME);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  EXPECT_EQ(d->Capacity, 12 * kMiB / sector);
  EXPECT_TRUE(cfgtest::Logged(*r.client, 1022, 1, 0)) << "the transform's failed event";
  r.ExpectData(1, 31);
  r.client.reset();
}

// The same with the persistent memory kept: the transform resumes from the log there, cannot
// write its checkpoint onto the target and stops as one whose target fails while it runs: its
// failed event after the start, nothing running, the target kept (offline) for a resume once its
// drive is back, and the host's data read from the source, which nothing had left.
TEST_P(Expansion, AResumeWithoutTheTransformsTargetStopsWithItsFailedEvent) {
  const uint32_t sector = GetParam();
  TargetRig r(3, sector);
  ASSERT_NO_FATAL_FAILURE(VolumeToRaid0CutWithoutDrive3(r, iotest::Rig::Restart::kPowerCut));
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d && d->TaskStatus == TV_TASK_NOT_COMPLETED && !d->TaskMarker && !pConfigWriteLockOwner;
  })) << "the transform stops";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(d->Level, TV_LEVEL_VOLUME);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  EXPECT_EQ(d->Watermark, 0u) << "nothing moved";
  ASSERT_NE(d->TransformPartner, nullptr);
  EXPECT_EQ(d->TransformPartner->State, TV_LD_OFFLINE);
  EXPECT_TRUE(cfgtest::Logged(*r.client, 1022, 1, 0)) << "the transform's failed event";
  r.ExpectData(1, 31);
  r.client.reset();
}

// A transform that moved data onto its target, the host's flushed writes there, cut by a cold
// start with a target drive failed while the power is off: the target's data is out of reach
// with its drive, so the array must not come back in its old layout answering with what the
// source held before the move. It goes offline with the transform's failed event, the transform
// kept, and each read of what the host wrote fails, after a rescan too; a start with the drive
// back resumes the transform from its checkpoint and the host reads what it wrote.
TEST_P(Expansion, AColdStartWithoutTheTransformsTargetAfterTheMoveNeverServesTheOldData) {
  const uint32_t sector = GetParam();
  TargetRig r(3, sector);
  TransformAsk raid0;
  ASSERT_NO_FATAL_FAILURE(VolumeForRaid0(r, &raid0));
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], raid0), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d && d->TransformPartner && d->Watermark > 0;
  }));
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(1, 41));
  ASSERT_NE(TV_CoreLogicalDeviceTable[1]->TransformPartner, nullptr) << "the transform still runs";
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kColdStart, [&] { r.rig.Disk(3).SetFailed(true); }));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d && !d->TaskMarker && !pConfigWriteLockOwner;
  }));
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(d->State, TV_LD_OFFLINE);
  EXPECT_NE(d->TransformPartner, nullptr) << "the transform kept";
  EXPECT_TRUE(cfgtest::Logged(*r.client, 1022, 1, 0)) << "the transform's failed event";
  const std::vector<uint8_t> old = Pattern(TargetRig::kBytes, 31);
  const auto expectNothingServed = [&](const char* when) {
    for (uint64_t at : r.written[1]) {
      const host::Lun* lun = r.rig.ArrayLun(1);
      if (!lun) break;  // gone: nothing stale is served
      std::vector<uint8_t> back(TargetRig::kBytes);
      EXPECT_FALSE(r.rig.host().Read(*lun, at, TargetRig::kBytes / sector, back.data()).ok()) << when << at;
      EXPECT_FALSE(back == old) << "the old layout's data " << when << at;
    }
  };
  expectNothingServed("at the start, at ");
  ASSERT_TRUE(r.client->Write(CommandBlock(TV_CMD_RESCAN, 0x51)).ok());
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return !pConfigWriteLockOwner; }));
  expectNothingServed("after a rescan, at ");
  r.rig.Disk(3).SetFailed(false);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kColdStart));
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  EXPECT_EQ(d->Level, TV_LEVEL_MIRRORED);
  r.ExpectData(1, 41);
  r.client.reset();
}

// The target builder's refusals, on the core: each leaves the source without a target or task.
TEST(TransformTarget, RefusalsLeaveTheSourceAsItWas) {
  TargetRig r(5, 512);
  Layout raid5;
  raid5.drives = {1, 2, 3}, raid5.perSpan = 3, raid5.sizeMiB = 12, raid5.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
  TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  TransformAsk same;
  same.perSpan = 3, same.drives = {1, 2, 3}, same.sizeMiB = 12;
  TransformAsk shortList = same;
  shortList.perSpan = 4;  // four per span, three entries
  TransformAsk twice = same;
  twice.drives = {1, 2, 2};
  TransformAsk smaller = same;
  smaller.sizeMiB = 6;
  struct Case {
    const char* name;
    TransformAsk ask;
    uint32_t status;
    bool noMemory;
  } cases[] = {
      {"the source itself", same, TV_STATUS_TASK_STARTED, false},
      {"entries short of spans x elements", shortList, TV_STATUS_INVALID_REQUEST, false},
      {"a disk twice", twice, TV_STATUS_DUPLICATE_DEVICES, false},
      {"smaller than the source", smaller, TV_STATUS_INVALID_REQUEST, false},
      {"no memory for the target", same, TV_STATUS_NO_MEMORY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> parameters = TransformParameters(source, c.ask);
    parameters.resize(1024);
    std::vector<uint8_t> request(244 + 20 * c.ask.drives.size());
    uint32_t status = 0;
    std::unique_ptr<HeapExhausted> exhausted;
    if (c.noMemory) exhausted = std::make_unique<HeapExhausted>(r.rig);
    cfgtest::OnCore(r.rig, [&] {
      TV_CopyTransformRequest(request.data(), parameters.data());
      status = TV_CreateTransformRaidArray(request.data());
    });
    exhausted.reset();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(source->TransformPartner, nullptr);
    EXPECT_EQ(source->TaskKind, 0u);
    EXPECT_EQ(source->TransformFlags, 0u);
  }
}

// A disk with a SMART error may stay in the array it already serves, but no transform takes it on
// as a new member: the size query and write 8 refuse it with 76 and the source stays as it was; a
// SMART-flagged member of the source is accepted and the array grows onto a healthy fourth disk.
TEST(TransformTarget, ASmartFlaggedDiskIsTakenOnlyWhenItIsAlreadyAMember) {
  TargetRig r(4, 512);
  const TransformAsk grow = Raid5ToGrow(r, 41);
  cfgtest::OnCore(r.rig, [] { DiskRecord(4)->State = TV_PHYS_SMART_ERROR; });
  TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(SizeQuery(r, source, grow), 0u) << "the query is refused";
  EXPECT_EQ(Transform(r, source, grow), TV_STATUS_SMART_ERROR);
  EXPECT_EQ(source->TransformPartner, nullptr);
  EXPECT_EQ(source->TaskKind, 0u);
  EXPECT_EQ(source->ElementsPerSpan, 3u);

  cfgtest::OnCore(r.rig, [] {
    DiskRecord(4)->State = TV_PHYS_ONLINE;
    DiskRecord(1)->State = TV_PHYS_SMART_ERROR;
  });
  EXPECT_GT(SizeQuery(r, source, grow), 0u);
  ASSERT_EQ(Transform(r, source, grow), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.Idle());
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ElementsPerSpan, 4u);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  r.ExpectData(1, 41);
}

// A volume asked to grow a little over one more disk grows its element in place: the new disk is
// not needed, the target keeps one span and the request's member count says so.
TEST(TransformTarget, AVolumeGrowsInPlaceAndTheRequestCountsThePlacedMembers) {
  TargetRig r(2, 512);
  Layout volume;
  volume.level = TV_LEVEL_VOLUME, volume.perSpan = 1, volume.drives = {1}, volume.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(volume), TV_STATUS_SUCCESS);
  TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  TransformAsk grow;
  grow.level = TV_LEVEL_VOLUME, grow.spans = 2, grow.perSpan = 1, grow.drives = {1, 2}, grow.sizeMiB = 14;
  std::vector<uint8_t> parameters = TransformParameters(source, grow);
  parameters.resize(1024);
  std::vector<uint8_t> request(244 + 20 * grow.drives.size());
  uint32_t status = 0;
  cfgtest::OnCore(r.rig, [&] {
    TV_CopyTransformRequest(request.data(), parameters.data());
    status = TV_CreateTransformRaidArray(request.data());
  });
  ASSERT_EQ(status, TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* target = source->TransformPartner;
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->SpanCount, 1u);
  EXPECT_EQ(target->SpanTable[0][0].RegionStart, source->SpanTable[0][0].RegionStart) << "grown in place";
  EXPECT_EQ(rec::Get32(request.data() + 24), 1u) << "one member placed";
}

// A write-back RAID0 becomes a larger volume over its own two disks while another array fills the
// rest of its first disk: the volume gets no extent there, so it lies on the second disk alone, the
// host's data (some of it still in the cache) reads back while the data moves and after, and the
// array behind keeps its own.
TEST_P(Expansion, AStripeBecomesAVolumeOnlyWhereItsDisksHaveRoom) {
  TargetRig r(2, GetParam());
  Layout raid0;
  raid0.level = TV_LEVEL_MIRRORED, raid0.spans = 2, raid0.perSpan = 1, raid0.drives = {1, 2}, raid0.sizeMiB = 34;
  raid0.policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ | TV_CACHE_WRITE_BACK, raid0.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(raid0), TV_STATUS_SUCCESS);
  Layout behind;
  behind.level = TV_LEVEL_VOLUME, behind.spans = 1, behind.perSpan = 1, behind.drives = {1};
  behind.sizeMiB = CreateQuery(r, behind), behind.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(behind), TV_STATUS_SUCCESS);
  r.rig.host().Rescan("hba0");
  r.rig.host().WaitForEnumeration();
  r.WriteData(1, 71);
  r.WriteData(2, 72);
  TransformAsk volume;
  volume.level = TV_LEVEL_VOLUME, volume.spans = 2, volume.perSpan = 1, volume.drives = {1, 2}, volume.sizeMiB = 42;
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], volume), TV_STATUS_SUCCESS);
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->TaskKind, TV_TASK_TRANSFORM);
  r.ExpectData(1, 71);
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->Level, TV_LEVEL_VOLUME);
  r.ExpectData(1, 71);
  r.ExpectData(2, 72);
}

// A mirror with another array right behind it becomes a larger volume over its own disks: the
// first disk's copy stays the first element, its data 10 MiB into its region, and the second
// disk's element, placed where the other copy was, has its data 1 MiB in. Growing that volume
// again on the same disks grows the second element in place: its data stays where it is, and the
// host's data past the mirror's end with it.
TEST_P(Expansion, AVolumeMadeFromAMirrorGrowsAgainInPlaceAndKeepsItsData) {
  TargetRig r(2, GetParam());
  Layout mirror;
  mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = {1, 2}, mirror.sizeMiB = 40;
  mirror.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(mirror), TV_STATUS_SUCCESS);
  Layout behind = mirror;
  behind.sizeMiB = CreateQuery(r, behind);
  ASSERT_EQ(r.Create(behind), TV_STATUS_SUCCESS);
  TransformAsk volume;
  volume.level = TV_LEVEL_VOLUME, volume.spans = 2, volume.perSpan = 1, volume.drives = {2, 1}, volume.sizeMiB = 60;
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], volume), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.Idle());
  const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  ASSERT_EQ(source->Level, TV_LEVEL_VOLUME);
  ASSERT_EQ(source->SpanCount, 2u);
  const TV_CoreLogicalElement second = source->SpanTable[1][0];
  ASSERT_NE(second.DataStart - second.RegionStart, source->SpanTable[0][0].DataStart - source->SpanTable[0][0].RegionStart)
      << "the case of elements whose data start at different offsets";
  r.WriteData(1, 81);  // its end 20 MiB into the second element
  volume.sizeMiB = 64;
  ASSERT_EQ(Transform(r, source, volume), TV_STATUS_SUCCESS);
  ASSERT_NE(source->TransformPartner, nullptr);
  const TV_CoreLogicalElement& grown = source->TransformPartner->SpanTable[1][0];
  EXPECT_EQ(grown.RegionStart, second.RegionStart) << "grown in place";
  EXPECT_EQ(grown.DataStart, second.DataStart) << "its data stays";
  r.ExpectData(1, 81);  // while the task runs
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->Capacity, 64 * kMiB / GetParam());
  r.ExpectData(1, 81);
}

INSTANTIATE_TEST_SUITE_P(Sectors, Expansion, ::testing::Values(512u, 4096u));

// Three write-back mirrors; the first is deleted, so the next start hands the others the freed
// handles. The lines the second held dirty when the power went come back from the persistent
// cache image under the handle they were written with, and go with their array to its new one,
// whichever copy of the configuration the start installs it from: never to the array the start
// puts under their old handle.
class HandleAtStart : public ::testing::TestWithParam<uint32_t> {};

TEST_P(HandleAtStart, DirtyLinesOfThePersistentCacheFollowTheirArrayToItsNewHandle) {
  TargetRig r(6, GetParam(), 0, "server pmem=512M\n");
  for (uint32_t first : {1u, 3u, 5u}) {
    Layout mirror;
    mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = {first, first + 1};
    mirror.policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ | TV_CACHE_WRITE_BACK, mirror.flags = TV_CREATE_NO_TASK;
    ASSERT_EQ(r.Create(mirror), TV_STATUS_SUCCESS);
  }
  r.rig.host().Rescan("hba0");
  r.rig.host().WaitForEnumeration();
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) << "write-back on";
  r.WriteData(3, 31);
  ASSERT_TRUE(r.rig.host().Flush(*r.rig.ArrayLun(3)).ok());
  const uint64_t second = TV_CoreLogicalDeviceTable[2]->Key.DeviceId, third = TV_CoreLogicalDeviceTable[3]->Key.DeviceId;
  ASSERT_EQ(r.Delete(1), TV_STATUS_SUCCESS);
  r.rig.host().Rescan("hba0");
  r.rig.host().WaitForEnumeration();
  // A check of the third: on 4K members its commits leave the memory copy in the 4K form, which a
  // start does not read, so the start takes its arrays from the disks' packet.
  const TV_CoreLogicalDevice* checked = TV_CoreLogicalDeviceTable[3];
  CommandBlock check(TV_CMD_MANAGE_DEVICE, TV_ConfigGenerationNumber, kParameters + 60);
  check.U32(32, TV_REQUEST_CHECK).U64(36, checked->Key.DeviceId).U16(44, checked->Key.DeviceHandle).U16(46, checked->Key.SubId);
  const uint64_t checking = TV_ConfigGenerationNumber;
  r.client->Write(check);
  ASSERT_EQ(r.client->WriteStatus(checking), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.Idle());
  TV_FlushDataDelay = 600000;  // nothing destages before the cut
  r.WriteData(2, 21);
  ASSERT_GT(TV_DirtyLru.Entries, 0u) << "the writes wait in the cache";
  PowerCut(r.rig);
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->Key.DeviceId, second) << "the start gave the arrays the first free handles";
  ASSERT_EQ(TV_CoreLogicalDeviceTable[2]->Key.DeviceId, third);
  r.written[1] = r.written[2];
  r.written[2] = r.written[3];
  r.ExpectData(1, 21);
  r.ExpectData(2, 31);
  ASSERT_TRUE(r.rig.host().Flush(*r.rig.ArrayLun(1)).ok());
  ASSERT_TRUE(r.rig.host().Flush(*r.rig.ArrayLun(2)).ok());
  r.ExpectData(1, 21);
  r.ExpectData(2, 31);
}

INSTANTIATE_TEST_SUITE_P(Sectors, HandleAtStart, ::testing::Values(512u, 4096u));

// The mirror of 24 MiB over drives 1 and 2 that a volume on drive 1 became, with the host's data;
// its growth to 80 MiB over drives 2 and 1 moves the data up on both disks.
void MirrorMadeByATransform(TargetRig& r, uint32_t seed, TransformAsk* grow) {
  Layout volume;
  volume.level = TV_LEVEL_VOLUME, volume.spans = 1, volume.perSpan = 1, volume.drives = {1}, volume.sizeMiB = 16;
  volume.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(volume), TV_STATUS_SUCCESS);
  TransformAsk mirror;
  mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = {1, 2}, mirror.sizeMiB = 24;
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], mirror), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.Idle());
  r.WriteData(1, seed);
  *grow = mirror;
  grow->drives = {2, 1}, grow->sizeMiB = 80;
}

// A mirror made by a transform has its data 1 MiB into its regions; growing it again on the same
// disks places the new layout's data further in, so the data moves up and the task descends: every
// step may overwrite only source sectors it has moved already, and the host's data stays.
TEST_P(Expansion, AGrowthThatMovesTheDataUpOnTheSameDisksKeepsIt) {
  TargetRig r(2, GetParam());
  TransformAsk grow;
  ASSERT_NO_FATAL_FAILURE(MirrorMadeByATransform(r, 61, &grow));
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], grow), TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(source->TransformPartner, nullptr);
  ASSERT_TRUE(source->TransformFlags & TV_TRANSFORM_DOWN) << "the case of a descending move";
  EXPECT_GT(source->TransformPartner->SpanTable[0][0].DataStart, source->SpanTable[0][1].DataStart)
      << "the data moves up on a shared disk";
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->Capacity, 80 * kMiB / GetParam());
  r.ExpectData(1, 61);
}

// Starts the transform with the writes of drives 1 and 2 gated, their caches off so that writes
// reach the media at once, as a drive's cache may write them back at any time. The power goes at
// the first member write once a region of a descending move has moved two steps and `due` holds
// of the move: that write and every later one never reach a disk.
void CutInADescendingRegion(TargetRig& r, const TransformAsk& ask,
                            std::function<bool(const TV_CoreLogicalDevice*, const TV_TRANSFORM_STRUCT*)> due) {
  auto cut = std::make_shared<bool>(false);
  auto gate = [&r, cut, due](uint64_t, uint64_t count) -> uint64_t {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
    if (*cut || !t || !(d->TransformFlags & TV_TRANSFORM_DOWN) || t->ProtectRegionSectorCount == 0 ||
        t->ProtectRegionSectorCompleted < 2 * t->StepSectorCount || !due(d, t))
      return count;
    *cut = true;
    if (fw::PersistentMemory* pmem = r.rig.server().pmem()) pmem->Freeze();
    for (uint32_t drive = 1; drive <= 2; drive++) r.rig.Disk(drive).Freeze();
    return 0;
  };
  for (uint32_t drive = 1; drive <= 2; drive++) r.rig.Disk(drive).SetWriteCache(false);
  for (uint32_t drive = 1; drive <= 2; drive++) r.rig.Disk(drive).GateWrites(gate);
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], ask), TV_STATUS_SUCCESS);
  ASSERT_TRUE(TV_CoreLogicalDeviceTable[1]->TransformFlags & TV_TRANSFORM_DOWN) << "the case of a descending move";
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return *cut; })) << "the move reached the cut";
}

void RestartAfterTheCut(TargetRig& r) {
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
}

// The same growth cut by a power loss inside a region, some of its steps moved, where the new
// layout's data written from there on covers the old layout's data: the start moves the region
// again from its checkpoint, so no step of it may have written over source sectors of its own.
TEST_P(Expansion, AGrowthThatMovesTheDataUpCutInsideARegionKeepsIt) {
  TargetRig r(2, GetParam());
  TransformAsk grow;
  ASSERT_NO_FATAL_FAILURE(MirrorMadeByATransform(r, 63, &grow));
  const uint64_t source = TV_CoreLogicalDeviceTable[1]->Capacity, mib = kMiB / GetParam();
  ASSERT_NO_FATAL_FAILURE(CutInADescendingRegion(r, grow, [&](const TV_CoreLogicalDevice* d, const TV_TRANSFORM_STRUCT* t) {
    // The target's data lies `up` further in on each disk: what the region's pass wrote covers the
    // source from SectorStart + up on.
    const uint64_t up = d->TransformPartner->SpanTable[0][0].DataStart - d->SpanTable[0][0].DataStart;
    return t->SectorStart + up + 2 * mib <= source;
  }));
  ASSERT_NO_FATAL_FAILURE(RestartAfterTheCut(r));
  ASSERT_TRUE(r.Idle());
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->Capacity, 80 * mib);
  r.ExpectData(1, 63);
}

// The mirror becomes a larger volume on the same disks, its data further in, so the task descends
// from a top region that starts below the source's end and reaches past it. The power goes while
// that first region moves: the start must resume it and move every region under it, not take the
// task for done because its first checkpoint was written while the top lay past the source.
TEST_P(Expansion, AMirrorBecomingAVolumeCutInItsFirstRegionMovesEveryRegionAfterTheStart) {
  TargetRig r(2, GetParam());
  TransformAsk grow;
  ASSERT_NO_FATAL_FAILURE(MirrorMadeByATransform(r, 67, &grow));
  grow.level = TV_LEVEL_VOLUME, grow.spans = 2, grow.perSpan = 1, grow.sizeMiB = 60;
  ASSERT_NO_FATAL_FAILURE(CutInADescendingRegion(r, grow, [](const TV_CoreLogicalDevice*, const TV_TRANSFORM_STRUCT*) { return true; }));
  const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  ASSERT_EQ(source->TransformPartner->Level, TV_LEVEL_VOLUME);
  const TV_TRANSFORM_STRUCT* t = source->pTransform;
  ASSERT_LT(t->ProtectRegionStart, source->Capacity);
  ASSERT_GT(t->ProtectRegionStart, 0u) << "regions remain under the first";
  ASSERT_GT(t->ProtectRegionStart + t->ProtectRegionSectorCount, source->Capacity) << "the top reaches past the source";
  ASSERT_NO_FATAL_FAILURE(RestartAfterTheCut(r));
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskKind, TV_TASK_TRANSFORM) << "the transform goes on";
  ASSERT_TRUE(r.Idle());
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->Level, TV_LEVEL_VOLUME);
  r.ExpectData(1, 67);
}

// A volume becoming a mirror on two other disks (their write caches on) is paused once the data
// of its start has moved: host writes there go to the new layout's disks, and the host's flush
// must empty those disks' caches too. After a power cut the transform resumes and ends, and every
// block written before the flush reads back.
TEST_P(Expansion, WritesFlushedOnTheNewLayoutsDisksOutliveAPowerCut) {
  TargetRig r(3, GetParam());
  ASSERT_TRUE(r.rig.KeepWriteCachesOn({1, 2, 3}));
  Layout volume;
  volume.level = TV_LEVEL_VOLUME, volume.spans = 1, volume.perSpan = 1, volume.drives = {1}, volume.sizeMiB = 160;
  volume.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(volume), TV_STATUS_SUCCESS);
  TransformAsk mirror;
  mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = {2, 3}, mirror.sizeMiB = 192;
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], mirror), TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return d->Watermark > 0; })) << "the first region moved";
  // Paused as the pause of write 34 marks it: at the end of the region in work.
  cfgtest::OnCore(r.rig, [d] { const_cast<TV_CoreLogicalDevice*>(d)->TaskFlags |= TV_TASKF_PAUSE; });
  ASSERT_TRUE(r.rig.loop().RunUntil([d] { return d->TaskStatus == TV_TASK_PAUSED && !d->TaskMarker; }));
  ASSERT_LT(d->Watermark, d->Capacity);
  r.WriteData(1, 31);  // LBA 0 below the watermark: on the new layout
  ASSERT_TRUE(r.rig.host().Flush(*r.rig.ArrayLun(1)).ok());
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  ASSERT_TRUE(r.Idle());
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Level, TV_LEVEL_MIRRORED);
  EXPECT_EQ(d->TransformPartner, nullptr);
  r.ExpectData(1, 31);
}

// What the host reads of array 1 at an LBA.
std::vector<uint8_t> HostRead(TargetRig& r, uint64_t lba, uint64_t count) {
  std::vector<uint8_t> back(count * r.rig.Disk(r.rig.Drives()).sector_size());
  EXPECT_TRUE(r.rig.host().Read(*r.rig.ArrayLun(1), lba, static_cast<uint32_t>(count), back.data()).ok());
  return back;
}

// `n` host reads of array 1 at an LBA, each giving `answer`.
void ExpectAnswer(TargetRig& r, uint64_t lba, uint64_t count, const std::vector<uint8_t>& answer, int n,
                  const char* when) {
  for (int i = 0; i < n; i++) ASSERT_TRUE(HostRead(r, lba, count) == answer) << "read " << i << " " << when;
}

// The first host read of array 1 at an LBA where the copies may differ: one of the `allowed`
// contents (the write or what was there), and `n` reads after it give the same.
std::vector<uint8_t> OneAnswer(TargetRig& r, uint64_t lba, uint64_t count,
                               const std::vector<std::vector<uint8_t>>& allowed, int n, const char* when) {
  const std::vector<uint8_t> answer = HostRead(r, lba, count);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), answer), allowed.end()) << "the write or what was there";
  ExpectAnswer(r, lba, count, answer, n, when);
  return answer;
}

// Whether the members of the array agree at an LBA: every copy of a mirror's span the same, the
// row of a one-span RAID5 XORing to zero (64 KiB units).
bool MembersAgree(TargetRig& r, const TV_CoreLogicalDevice* d, uint64_t lba) {
  const uint32_t sector = r.Sector(), unit = 65536 / sector, n = d->ElementsPerSpan;
  uint64_t span = 0, offset = lba;
  if (d->Level == TV_LEVEL_STRIPED) {
    offset = lba / ((n - 1) * uint64_t{unit}) * unit + lba % unit;
  } else {
    span = lba / unit % d->SpanCount, offset = lba / unit / d->SpanCount * unit + lba % unit;
  }
  std::vector<uint8_t> first, one(sector), sum(sector, 0);
  for (uint32_t e = 0; e < n; e++) {
    const TV_CoreLogicalElement& x = d->SpanTable[span][e];
    uint32_t drive = 0;
    for (uint32_t k = 1; k <= r.rig.Drives(); k++) drive = DiskDeviceKey(k).DeviceId == x.Key.DeviceId ? k : drive;
    if (!drive) return false;
    r.rig.Disk(drive).Peek(x.DataStart + offset, 1, one.data());
    for (uint32_t i = 0; i < sector; i++) sum[i] ^= one[i];
    if (d->Level != TV_LEVEL_STRIPED && !first.empty() && one != first) return false;
    first = one;
  }
  return d->Level != TV_LEVEL_STRIPED || std::all_of(sum.begin(), sum.end(), [](uint8_t b) { return b == 0; });
}

// A mirror moving onto two other disks is paused past its first region; a host write there (on the
// new layout) reaches its first copy while the second never answers, and the power goes with the
// memory. Behind the checkpoint nothing moves the block again: its copies differ, and only the new
// layout's bitmap recalls it. Every read gives one answer from the start on, and once the
// transform and the check after it have ended the copies agree and still give it.
TEST_P(Expansion, AMirrorMovedWithAWriteOnOneNewCopyBehindTheCheckpointReadsOneAnswer) {
  const uint32_t sector = GetParam();
  TargetRig r(4, sector);
  Layout mirror;
  mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = {1, 2}, mirror.sizeMiB = 40;
  mirror.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(mirror), TV_STATUS_SUCCESS);
  TransformAsk move;
  move.level = TV_LEVEL_MIRRORED, move.perSpan = 2, move.drives = {3, 4}, move.sizeMiB = 48;
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], move), TV_STATUS_SUCCESS);
  TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return d->Watermark > 0; })) << "the first region moved";
  cfgtest::OnCore(r.rig, [d] { d->TaskFlags |= TV_TASKF_PAUSE; });
  ASSERT_TRUE(r.rig.loop().RunUntil([d] { return d->TaskStatus == TV_TASK_PAUSED && !d->TaskMarker; }));
  ASSERT_TRUE(d->TransformFlags & TV_TRANSFORM_UP);
  const uint64_t lba = 8, count = sector == 4096 ? 1 : 8;
  ASSERT_LT(lba + count, d->Watermark) << "behind the checkpoint: on the new layout";
  const TV_CoreLogicalElement first = d->TransformPartner->SpanTable[0][0];
  const TV_CoreLogicalElement second = d->TransformPartner->SpanTable[0][1];
  ASSERT_EQ(first.Key.DeviceId, DiskDeviceKey(3).DeviceId);
  ASSERT_EQ(second.Key.DeviceId, DiskDeviceKey(4).DeviceId);
  const std::vector<uint8_t> before = Peek(r.rig, 4, second.DataStart + lba, count);
  const std::vector<uint8_t> data = Pattern(count * sector, 71);
  r.rig.Disk(3).SetWriteCache(false);
  r.rig.Disk(4).HangCommands(1, second.DataStart + lba, count);
  r.rig.host().Begin(*r.rig.ArrayLun(1), lba, static_cast<uint32_t>(count), const_cast<uint8_t*>(data.data()), true,
                     [](const host::Result&) {});
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return Peek(r.rig, 3, first.DataStart + lba, count) == data; }))
      << "the first copy has the write";
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kColdStart));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  ASSERT_EQ(Peek(r.rig, 4, second.DataStart + lba, count), before) << "the second copy missed it";
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->TaskKind, TV_TASK_TRANSFORM) << "the transform goes on";
  const std::vector<uint8_t> answer = OneAnswer(r, lba, count, {data, before}, 40, "while the transform runs");
  ASSERT_TRUE(r.Idle());
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->TransformPartner, nullptr);
  ASSERT_EQ(d->SpanTable[0][0].Key.DeviceId, DiskDeviceKey(3).DeviceId) << "the new layout";
  for (uint64_t at = lba; at < lba + count; at++) EXPECT_TRUE(MembersAgree(r, d, at)) << "LBA " << at;
  ExpectAnswer(r, lba, count, answer, 40, "after the transform");
}

struct LevelChange {
  const char* name;
  Layout from;
  TransformAsk to;
};

class LevelChangeWriteBack : public ::testing::TestWithParam<std::tuple<LevelChange, uint32_t>> {};

// A write-back array changes its level while the host writes and flushes: the lines the cache
// writes out on the new layout get that layout's copies or parity, so once the transform has
// ended the members agree and every block reads back.
TEST_P(LevelChangeWriteBack, LinesWrittenOutDuringTheMoveHaveTheNewLayoutsRedundancy) {
  const auto& [change, sector] = GetParam();
  TargetRig r(3, sector);
  Layout from = change.from;
  from.policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ | TV_CACHE_WRITE_BACK, from.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(from), TV_STATUS_SUCCESS);
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], change.to), TV_STATUS_SUCCESS);
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->TaskKind, TV_TASK_TRANSFORM);
  r.WriteData(1, 51);
  const host::Lun* lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  ASSERT_TRUE(r.rig.host().Flush(*lun).ok());
  ASSERT_TRUE(r.Idle());
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Level, change.to.level);
  ASSERT_EQ(d->ElementsPerSpan, change.to.perSpan);
  const uint64_t n = TargetRig::kBytes / sector;
  for (uint64_t at : r.written[1])
    for (uint64_t lba = at; lba < at + n; lba += 7) ASSERT_TRUE(MembersAgree(r, d, lba)) << change.name << " LBA " << lba;
  r.ExpectData(1, 51);
}

LevelChange Change(const char* name, uint32_t fromLevel, uint32_t fromSpans, uint32_t fromPer, uint32_t toLevel,
                   uint32_t toPer, uint64_t toMiB) {
  LevelChange c{name, {}, {}};
  c.from.level = fromLevel, c.from.spans = fromSpans, c.from.perSpan = fromPer, c.from.sizeMiB = 16;
  for (uint32_t d = 1; d <= fromSpans * fromPer; d++) c.from.drives.push_back(d);
  c.to.level = toLevel, c.to.perSpan = toPer, c.to.sizeMiB = toMiB;
  for (uint32_t d = toPer; d >= 1; d--) c.to.drives.push_back(d);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelChangeWriteBack,
    ::testing::Combine(::testing::Values(Change("RAID0 to RAID1", TV_LEVEL_MIRRORED, 2, 1, TV_LEVEL_MIRRORED, 2, 24),
                                         Change("RAID1 to RAID5", TV_LEVEL_MIRRORED, 1, 2, TV_LEVEL_STRIPED, 3, 24),
                                         Change("RAID5 to RAID1", TV_LEVEL_STRIPED, 1, 3, TV_LEVEL_MIRRORED, 2, 24)),
                       ::testing::Values(512u, 4096u)));


// A volume on an NVMe drive becomes a RAID5 over it and two more NVMe drives: the parity array's
// writes take the NVMe path, where two writes into different units of one stripe run at once
// unless the stripe lock holds the second back; without it the later parity write drops the
// other's update, and a member lost afterwards would rebuild that unit wrong.
TEST_P(Expansion, ARaid5MadeFromAVolumeWritesOneStripeAtATime) {
  const uint32_t sector = GetParam();
  TargetRig r(1, sector, 3);  // NVMe drives 2, 3 and 4
  Layout volume;
  volume.level = TV_LEVEL_VOLUME, volume.spans = 1, volume.perSpan = 1, volume.drives = {2}, volume.sizeMiB = 16;
  volume.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(volume), TV_STATUS_SUCCESS);
  TransformAsk raid5;
  raid5.perSpan = 3, raid5.drives = {2, 3, 4}, raid5.sizeMiB = 16;
  ASSERT_EQ(Transform(r, TV_CoreLogicalDeviceTable[1], raid5), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.Idle());
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Level, TV_LEVEL_STRIPED);
  const host::Lun* lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  // Both data units of a few stripes, a write each, all in flight together.
  const uint32_t unit = 65536 / sector, count = 8;
  std::vector<uint64_t> at;
  for (uint64_t stripe = 0; stripe < 4; stripe++)
    for (uint64_t u = 0; u < 2; u++) at.push_back((2 * stripe + u) * unit + 5);
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < at.size(); i++) data.push_back(Pattern(count * sector, 70 + static_cast<uint32_t>(i)));
  size_t done = 0, failed = 0;
  for (size_t i = 0; i < at.size(); i++)
    r.rig.host().Begin(*lun, at[i], count, data[i].data(), true, [&](const host::Result& res) {
      done++;
      failed += !res.ok();
    });
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return done == at.size(); }));
  EXPECT_EQ(failed, 0u);
  for (uint64_t lba : at)
    for (uint64_t k = 0; k < count; k++) EXPECT_TRUE(MembersAgree(r, d, lba + k)) << "LBA " << lba + k;
  for (size_t i = 0; i < at.size(); i++) {
    std::vector<uint8_t> back(count * sector);
    ASSERT_TRUE(r.rig.host().Read(*lun, at[i], count, back.data()).ok());
    EXPECT_TRUE(back == data[i]) << "at " << at[i];
  }
}


// ---- Rebuild checks ---------------------------------------------------------------------------

// A member that fails under host writes with a global spare at hand: the drive-error commit's
// rebuild check starts the restore without a rescan, which ends with the array NORMAL and its data.
// Without a spare nothing starts; while tasks are shut down the checks refuse with 3.
TEST(RebuildChecks, AFailedMemberIsRestoredFromTheDriveErrorCommitOnlyWithASpare) {
  for (const bool spare : {true, false}) {
    SCOPED_TRACE(spare ? "a global spare" : "no spare");
    TargetRig r(5, 512);
    Layout raid5;
    raid5.drives = {1, 2, 3, 4};
    ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
    const uint64_t spareId = DiskDeviceKey(5).DeviceId;
    if (spare) r.GlobalSpare(spareId);
    r.WriteData(1, 3);
    cfgtest::EventRecorder events;
    r.rig.Disk(2).SetFailed(true);
    r.WriteData(1, 4);  // the writes find the member failed
    ASSERT_TRUE(r.Idle());
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Count(events, 1017), spare ? 1u : 0u) << "restore started";
    EXPECT_EQ(Count(events, 1018), spare ? 1u : 0u) << "restore completed";
    EXPECT_EQ(d->State, spare ? TV_LD_NORMAL : TV_LD_CRITICAL);
    EXPECT_EQ(OnDisk(d, spareId), spare);
    EXPECT_EQ(d->TransformPartner, nullptr);
    r.ExpectData(1, 4);
    if (spare) continue;
    // Task starts held: the checks start nothing and say so.
    r.GlobalSpare(spareId);
    cfgtest::OnCore(r.rig, [] { TV_TaskShutdownActive = 1; });
    EXPECT_EQ(Call(r.rig, TV_CheckRebuildAll), TV_STATUS_FAILED);
    ASSERT_TRUE(r.Idle());
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TransformPartner, nullptr);
    EXPECT_EQ(Count(events, 1017), 0u);
    cfgtest::OnCore(r.rig, [] { TV_TaskShutdownActive = 0; });
  }
}

// A RAID5 of 96 MiB on drives 1-4 written in chunks and flushed, drive 5 a global spare, the
// write-cache policy of all five recorded on (else the start and the rescan switch the caches
// off): large enough that the restore a pull of drive 2 starts checkpoints and commits its
// progress part of the way. The writes the disks take from the pull to the restore's end are
// counted, from 1.
struct RestoreSweep {
  static constexpr uint32_t kChunk = 64 << 10, kStride = 4 << 20;
  // The spare's id, taken while every drive is in (the drive numbers name the disks in order).
  static void Setup(TargetRig& r, uint64_t* spareId) {
    Layout raid5;
    raid5.drives = {1, 2, 3, 4}, raid5.flags = TV_CREATE_NO_TASK, raid5.sizeMiB = 96;
    ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
    *spareId = DiskDeviceKey(5).DeviceId;
    r.GlobalSpare(*spareId);
    ASSERT_TRUE(r.rig.KeepWriteCachesOn({1, 2, 3, 4, 5}));
    const host::Lun* lun = r.rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    const std::vector<uint8_t> data = Pattern(kChunk, 9);
    for (uint64_t at = 0; at < TV_CoreLogicalDeviceTable[1]->Capacity; at += kStride / r.Sector())
      ASSERT_TRUE(r.rig.host().Write(*lun, at, kChunk / r.Sector(), data.data()).ok()) << at;
    ASSERT_TRUE(r.rig.host().Flush(*lun).ok());  // a member pulled later keeps it
  }
  // A run to the restore's end that shows each write to `watch` (its count, drive, LBA, sectors).
  static void DryRun(uint32_t sector, const std::function<void(uint64_t, uint32_t, uint64_t, uint64_t)>& watch) {
    TargetRig r(5, sector);
    uint64_t spareId = 0, seen = 0;
    Setup(r, &spareId);
    for (uint32_t d = 1; d <= 5; d++)
      r.rig.Disk(d).WatchWrites([&, d](uint64_t lba, uint64_t count) { watch(++seen, d, lba, count); });
    r.Pull(2);
    ASSERT_TRUE(r.Idle());
    for (uint32_t d = 1; d <= 5; d++) r.rig.Disk(d).WatchWrites(nullptr);
    ASSERT_TRUE(OnDisk(TV_CoreLogicalDeviceTable[1], spareId));
  }
  // The power goes as the k-th write lands (nothing of it reaches the disk), the memory kept or
  // lost. The start resumes the restore no later than where it was at the cut, and not from its
  // start once it had committed a later point; it runs to its end, the array NORMAL on the spare,
  // and the array's whole data, written before, reads back.
  static void CutAt(uint32_t sector, uint64_t k, iotest::Rig::Restart how, bool fromItsStartAllowed) {
    SCOPED_TRACE("cut at write " + std::to_string(k) + (how == iotest::Rig::Restart::kColdStart ? ", cold" : ""));
    TargetRig r(5, sector);
    uint64_t spareId = 0;
    Setup(r, &spareId);
    r.rig.server().CutPowerAtWrite(k, 0);
    r.Pull(2);
    ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.rig.server().power_was_cut(); }));
    const TV_CoreLogicalDevice* cut = TV_CoreLogicalDeviceTable[1];
    const bool running = cut && cut->TaskKind == TV_TASK_RESTORE;
    const uint64_t reached = running ? cut->Watermark : 0;
    r.client.reset();
    uint64_t resumed = 0;
    bool sawRestore = false;
    ASSERT_TRUE(r.rig.RestartServer(how));
    r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
    // The first region the restarted restore opens.
    ASSERT_TRUE(r.rig.loop().RunUntil([&] {
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      if (d && d->TaskKind == TV_TASK_RESTORE && !sawRestore) {
        sawRestore = true;
        resumed = d->Watermark;
      }
      return sawRestore || (d && d->TaskKind == 0 && d->State == TV_LD_NORMAL && pConfigWriteLockOwner == nullptr);
    }));
    ASSERT_TRUE(running && sawRestore);
    EXPECT_LE(resumed, reached) << "resumed from a later point than it had reached";
    if (!fromItsStartAllowed) {
      EXPECT_GT(resumed, 0u) << "resumed from its start, not from where it was";
    }
    ASSERT_TRUE(r.Idle());
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->State, TV_LD_NORMAL);
    EXPECT_TRUE(OnDisk(d, spareId));
    const host::Lun* lun = r.rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    const std::vector<uint8_t> data = Pattern(kChunk, 9);
    std::vector<uint8_t> back(kChunk);
    for (uint64_t at = 0; at < d->Capacity; at += kStride / r.Sector()) {
      ASSERT_TRUE(r.rig.host().Read(*lun, at, kChunk / r.Sector(), back.data()).ok()) << at;
      EXPECT_TRUE(back == data) << "array sector " << at;
    }
    r.client.reset();
  }
};

// The cut sweeps of a rebuild, on members of each sector size.
class RebuildCuts : public ::testing::TestWithParam<uint32_t> {};

// A rebuild onto a global spare cut at each member's commit record of the configuration commits
// it makes once it has gone part of the way (the power cut with the memory kept, and a cold
// start): the members that took the commit and those that missed it hold different packets.
TEST_P(RebuildCuts, ARestoreCutAtEachCommitRecordOnItsWayResumesNoLaterThanItWas) {
  const uint32_t sector = GetParam();
  const uint64_t commitLba = sector == 4096 ? TV_COMMIT_LBA_4K : TV_COMMIT_LBA_512;
  // The commit records, with the restore's progress when each was written.
  std::vector<uint64_t> records, progress;
  RestoreSweep::DryRun(sector, [&](uint64_t seen, uint32_t, uint64_t lba, uint64_t) {
    if (lba != commitLba) return;
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
    records.push_back(seen);
    progress.push_back(a && a->TaskKind == TV_TASK_RESTORE ? a->Watermark : 0);
  });
  // The commits the restore makes once it has gone part of the way, before the two that end it
  // (each goes to drives 1, 3, 4 and the spare).
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 8 < records.size(); i++)
    if (progress[i]) cuts.push_back(i);
  ASSERT_GE(cuts.size(), 4u);
  for (const size_t i : cuts)
    for (const auto how : {iotest::Rig::Restart::kPowerCut, iotest::Rig::Restart::kColdStart})
      RestoreSweep::CutAt(sector, records[i], how, false);
}

// The same rebuild cut as each checkpoint it writes part of the way reaches the first disk's
// task-log sector, and as the first data write after it lands on the spare. Whatever the
// checkpoint in the logging area (memory kept) or in the sector (cold) names as done is on the
// spare's media by then, not only in its write cache: the restart that resumes from it loses
// nothing. (The checkpoints of its start and end come with the commits that begin and end it.)
TEST_P(RebuildCuts, ARestoreCutAtEachCheckpointResumesWhereItsDataIsOnTheMedia) {
  const uint32_t sector = GetParam();
  std::vector<uint64_t> checkpoints, landings;
  uint64_t logLba = 0, lastSector = 0;
  bool opened = false;
  RestoreSweep::DryRun(sector, [&](uint64_t seen, uint32_t drive, uint64_t lba, uint64_t count) {
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
    if (!logLba && a) logLba = a->SpanTable[0][0].RegionStart;  // the sector sits at an element's region start
    if (lba == logLba && count == 1) {
      const bool first = seen != lastSector + 1;  // two disks take it in turn
      lastSector = seen;
      if (first && a && a->TaskKind == TV_TASK_RESTORE && a->Watermark && a->Watermark < a->Capacity) {
        checkpoints.push_back(seen);
        opened = true;
      }
    } else if (opened && drive == 5 && lba > logLba) {
      landings.push_back(seen);
      opened = false;
    }
  });
  ASSERT_FALSE(checkpoints.empty() || landings.empty());
  for (const uint64_t k : checkpoints)
    for (const auto how : {iotest::Rig::Restart::kPowerCut, iotest::Rig::Restart::kColdStart})
      RestoreSweep::CutAt(sector, k, how, true);
  for (const uint64_t k : landings) RestoreSweep::CutAt(sector, k, iotest::Rig::Restart::kColdStart, false);
}

// A rebuild onto a global spare that ends with the power cut at a member's commit record of the
// commit that swaps the spare in: the members that missed the commit are outdated and the packet
// of the one that took it names the spare in the failed member's place. The outdated members'
// elements on the same disks count again, so the array comes back with its data, never offline,
// and the next cold start finds it the same.
TEST_P(RebuildCuts, ARestoreEndCutAtAMemberCommitRecordLeavesTheArrayOnline) {
  const uint32_t sector = GetParam();
  const auto Setup = [](TargetRig& r) {
    Layout raid5;
    raid5.drives = {1, 2, 3, 4};
    ASSERT_EQ(r.Create(raid5), TV_STATUS_SUCCESS);
    r.GlobalSpare(DiskDeviceKey(5).DeviceId);
    r.WriteData(1, 3);
    r.rig.Disk(2).SetFailed(true);
  };
  // The commit records from the member's failure to the restore's end, drives 1, 3, 4, 5 in turn.
  std::vector<uint64_t> records;
  {
    TargetRig r(5, sector);
    Setup(r);
    records = CommitRecordWrites(r, 5, [&] {
      r.WriteData(1, 4);  // the writes find the member failed: the restore runs and ends
      ASSERT_TRUE(r.Idle());
    });
    ASSERT_TRUE(OnDisk(TV_CoreLogicalDeviceTable[1], DiskDeviceKey(5).DeviceId));
  }
  ASSERT_GE(records.size(), 8u);
  // Drive 3's record of each of the last two commits (drives 1, 3, 4, 5 in turn): drive 1 took it.
  for (const size_t i : {records.size() - 7, records.size() - 3}) {
    SCOPED_TRACE("cut at write " + std::to_string(records[i]));
    TargetRig r(5, sector);
    Setup(r);
    r.rig.server().CutPowerAtWrite(records[i], 0);
    const std::vector<uint8_t> data = Pattern(TargetRig::kBytes, 4);
    std::vector<bool> answered;
    for (uint64_t place : r.written[1]) {
      const host::Lun* lun = r.rig.ArrayLun(1);
      answered.push_back(lun && !r.rig.server().power_was_cut() &&
                         r.rig.host().Write(*lun, place, TargetRig::kBytes / r.Sector(), data.data()).ok() &&
                         !r.rig.server().power_was_cut());
    }
    ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.rig.server().power_was_cut(); }));
    r.client.reset();
    for (int start = 0; start < 2; start++) {
      ASSERT_TRUE(r.rig.RestartServer(start ? iotest::Rig::Restart::kColdStart : iotest::Rig::Restart::kPowerCut));
      r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
      ASSERT_TRUE(r.Idle());
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      ASSERT_NE(d, nullptr);
      EXPECT_NE(d->State, TV_LD_OFFLINE) << "start " << start;
      // An answered write reads back whole; one the cut left unanswered reads old or new.
      const std::vector<uint8_t> before = Pattern(TargetRig::kBytes, 3);
      for (size_t p = 0; p < r.written[1].size(); p++) {
        std::vector<uint8_t> back(TargetRig::kBytes);
        const host::Lun* lun = r.rig.ArrayLun(1);
        ASSERT_NE(lun, nullptr);
        ASSERT_TRUE(r.rig.host().Read(*lun, r.written[1][p], TargetRig::kBytes / r.Sector(), back.data()).ok());
        if (answered[p]) {
          EXPECT_TRUE(back == data) << "place " << p;
          continue;
        }
        for (size_t at = 0; at < back.size(); at += r.Sector())
          EXPECT_TRUE(!memcmp(&back[at], &data[at], r.Sector()) || !memcmp(&back[at], &before[at], r.Sector()))
              << "place " << p << " byte " << at;
      }
      r.client.reset();
    }
  }
}

// A mirror over an NVMe drive and a SATA disk loses the SATA disk and rebuilds onto its dedicated
// spare, paused past its first region; a host write behind the checkpoint reaches one copy only
// before the power goes with the memory. The restore resumes from its checkpoint, so it rewrites
// neither copy there, and only the array's bitmap recalls the block. Every read gives one answer
// from the start on, and once the restore and the check after it have ended the copies agree and
// still give it: whichever copy missed the write, with the spare in the first or the second place.
struct RebuildHoleCase {
  const char* name;
  std::vector<uint32_t> drives;  // drive 1 is pulled; drive 2 is the spare, drive 3 the NVMe drive
  bool spareMisses;              // else the copy the restore reads from misses the write
};

const RebuildHoleCase kRebuildHoleCases[] = {
    {"spare second, the source misses it", {3, 1}, false},
    {"spare second, the spare misses it", {3, 1}, true},
    {"spare first, the source misses it", {1, 3}, false},
    {"spare first, the spare misses it", {1, 3}, true},
};

class RebuildHole : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

TEST_P(RebuildHole, AWriteOnOneCopyBehindTheCheckpointReadsOneAnswer) {
  const RebuildHoleCase& c = kRebuildHoleCases[std::get<0>(GetParam())];
  const uint32_t sector = std::get<1>(GetParam());
  SCOPED_TRACE(c.name);
  TargetRig r(2, sector, 1);
  Layout mirror;
  mirror.level = TV_LEVEL_MIRRORED, mirror.perSpan = 2, mirror.drives = c.drives, mirror.spares = {2};
  mirror.sizeMiB = 40, mirror.flags = TV_CREATE_NO_TASK;
  ASSERT_EQ(r.Create(mirror), TV_STATUS_SUCCESS);
  // The pull renumbers the disks' handles: the ids name them.
  const uint64_t spareId = DiskDeviceKey(2).DeviceId, nvmeId = DiskDeviceKey(3).DeviceId;
  // Write 34 of subcode 0x6001: the array's paused task resumed.
  const auto resume = [&r] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    CommandBlock b(34, TV_ConfigGenerationNumber, kParameters + 12 + 16);
    b.U32(32, 0x6001).U32(40, 1).U64(44, d->Key.DeviceId).U16(52, d->Key.DeviceHandle).U16(54, d->Key.SubId);
    const uint64_t generation = TV_ConfigGenerationNumber;
    r.client->Write(b);
    return r.client->WriteStatus(generation);
  };
  r.Pull(1);
  TV_CoreLogicalDevice* d = nullptr;
  ASSERT_TRUE(r.rig.loop().RunUntil([&] {
    d = TV_CoreLogicalDeviceTable[1];
    return d && d->TaskKind == TV_TASK_RESTORE && d->Watermark > 0;
  })) << "the first region rebuilt";
  cfgtest::OnCore(r.rig, [d] { d->TaskFlags |= TV_TASKF_PAUSE; });
  ASSERT_TRUE(r.rig.loop().RunUntil([d] { return d->TaskStatus == TV_TASK_PAUSED && !d->TaskMarker; }));
  const uint64_t lba = 8, count = sector == 4096 ? 1 : 8;
  ASSERT_LT(d->Watermark, d->Capacity) << "paused before its end";
  ASSERT_LT(lba + count, d->Watermark) << "behind the checkpoint";
  ASSERT_NE(d->TransformPartner, nullptr);
  const uint32_t spareAt = c.drives[0] == 1 ? 0 : 1;
  const TV_CoreLogicalElement spare = d->TransformPartner->SpanTable[0][spareAt];
  const TV_CoreLogicalElement source = d->TransformPartner->SpanTable[0][1 - spareAt];
  ASSERT_EQ(spare.Key.DeviceId, spareId);
  ASSERT_EQ(source.Key.DeviceId, nvmeId);
  const uint32_t missing = c.spareMisses ? 2 : 3;
  const uint64_t missingAt = (c.spareMisses ? spare : source).DataStart + lba;
  const std::vector<uint8_t> before = Peek(r.rig, missing, missingAt, count);
  const std::vector<uint8_t> data = Pattern(count * sector, 83);
  ASSERT_TRUE(r.rig.host().Write(*r.rig.ArrayLun(1), lba, static_cast<uint32_t>(count), data.data()).ok());
  ASSERT_TRUE(r.rig.host().Flush(*r.rig.ArrayLun(1)).ok());  // out of the NVMe drive's cache
  ASSERT_TRUE(d->Bitmap && (d->Bitmap[0] & 1)) << "the write's region is marked";
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kColdStart,
                                  [&] { r.rig.Disk(missing).Poke(missingAt, count, before.data()); }));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->TaskKind, TV_TASK_RESTORE) << "the restore is back";
  const std::vector<uint8_t> answer = OneAnswer(r, lba, count, {data, before}, 20, "before the restore goes on");
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_PAUSED) << "its log kept the pause";
  ASSERT_EQ(resume(), TV_STATUS_SUCCESS);
  ExpectAnswer(r, lba, count, answer, 20, "while the restore runs");
  ASSERT_TRUE(r.Idle());
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->TransformPartner, nullptr);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  ASSERT_EQ(d->SpanTable[0][spareAt].Key.DeviceId, spareId) << "the spare took the member's place";
  EXPECT_EQ(Peek(r.rig, 2, d->SpanTable[0][spareAt].DataStart + lba, count),
            Peek(r.rig, 3, d->SpanTable[0][1 - spareAt].DataStart + lba, count))
      << "the copies agree";
  ExpectAnswer(r, lba, count, answer, 40, "after the restore");
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildHole,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u), ::testing::Values(512u, 4096u)));

// A RAID10 of 96 MiB (spans of drives 1-2 and 3-4), the caches of all five drives recorded on,
// restoring drive 1's place onto the global spare, drive 5, when drive 3 fails under the host's
// reads part of the way: the commit of drive 3's failure goes to drives 2, 4 and 5 in turn. The
// writes the disks take from the pull of drive 1 are counted, from 1.
struct FailureDuringRestore {
  static constexpr uint32_t kChunk = 64 << 10, kStride = 4 << 20;
  TargetRig r{5, 512};
  uint64_t seen = 0, before = 0;
  FailureDuringRestore() {
    Layout raid10;
    raid10.level = TV_LEVEL_MIRRORED, raid10.spans = 2, raid10.perSpan = 2, raid10.drives = {1, 2, 3, 4};
    raid10.flags = TV_CREATE_NO_TASK, raid10.sizeMiB = 96;
    EXPECT_EQ(r.Create(raid10), TV_STATUS_SUCCESS);
    r.GlobalSpare(DiskDeviceKey(5).DeviceId);
    EXPECT_TRUE(r.rig.KeepWriteCachesOn({1, 2, 3, 4, 5}));
    const std::vector<uint8_t> data = Pattern(kChunk, 9);
    for (uint64_t at = 0; at < Array()->Capacity; at += kStride / r.Sector())
      EXPECT_TRUE(r.rig.host().Write(*r.rig.ArrayLun(1), at, kChunk / r.Sector(), data.data()).ok()) << at;
    EXPECT_TRUE(r.rig.host().Flush(*r.rig.ArrayLun(1)).ok());
    for (uint32_t d = 1; d <= 5; d++) r.rig.Disk(d).WatchWrites([this](uint64_t, uint64_t) { seen++; });
  }
  ~FailureDuringRestore() {
    for (uint32_t d = 1; d <= 5; d++) r.rig.Disk(d).WatchWrites(nullptr);
    r.client.reset();
  }
  static const TV_CoreLogicalDevice* Array() { return TV_CoreLogicalDeviceTable[1]; }
  // Drive 3's element in the array and in the layout the restore builds.
  static bool Drive3Out(const TV_CoreLogicalDevice* layout) {
    return layout && TV_ElementIsMissing(&layout->SpanTable[1][0]);
  }
  // Drive 1 pulled; once the restore has gone part of the way and no commit runs, drive 3 fails
  // under reads of the host in span 2 (the odd 64 KiB units), until one of them meets it.
  void PullAndFail() {
    r.Pull(1);
    ASSERT_TRUE(r.rig.loop().RunUntil([] {
      const TV_CoreLogicalDevice* a = Array();
      return a && a->TaskKind == TV_TASK_RESTORE && a->Watermark && !pConfigWriteLockOwner;
    }));
    before = TV_ConfigGenerationNumber;
    r.rig.Disk(3).SetFailed(true);
    const uint32_t unit = kChunk / r.Sector();
    for (uint32_t i = 0; i < kReads; i++) {
      reads[i].assign(kChunk, 0);
      r.rig.host().Begin(*r.rig.ArrayLun(1), (2 * i + 1) * unit, unit, reads[i].data(), false,
                         [this](const host::Result&) { readsDone++; });
    }
    ASSERT_TRUE(r.rig.loop().RunUntil([this] { return Drive3Out(Array()) || r.rig.server().power_was_cut(); }))
        << "the reads met drive 3";
  }
  static constexpr uint32_t kReads = 8;
  std::vector<uint8_t> reads[kReads] = {};
  uint32_t readsDone = 0;
  void ExpectData() {
    const std::vector<uint8_t> data = Pattern(kChunk, 9);
    std::vector<uint8_t> back(kChunk);
    for (uint64_t at = 0; at < Array()->Capacity; at += kStride / r.Sector()) {
      ASSERT_TRUE(r.rig.host().Read(*r.rig.ArrayLun(1), at, kChunk / r.Sector(), back.data()).ok()) << at;
      EXPECT_TRUE(back == data) << "array sector " << at;
    }
  }
};

// The commit of drive 3's failure cut at each member's commit record, the memory kept (where the
// copy in it is older than the member that took the commit) and lost, drive 3 working again at
// the restart. Once a member holds the commit, drive 3 is out in the array and in the layout the
// restore builds alike, and stays out when the restore has ended; before, it may come back. The
// restore resumes no later than it was, the data reads back, and a cold start finds it the same.
TEST(RebuildChecks, AMemberFailureCommitCutDuringARestoreKeepsTheMemberOutOfBothLayouts) {
  constexpr uint64_t kCommitLba = 20481;
  // The commit records from the failure on; the first commit's run until a drive takes a second.
  std::vector<uint64_t> records;
  {
    FailureDuringRestore run;
    std::vector<std::pair<uint64_t, uint32_t>> all;
    for (uint32_t d = 1; d <= 5; d++)
      run.r.rig.Disk(d).WatchWrites([&, d](uint64_t lba, uint64_t) {
        run.seen++;
        if (run.before && lba == kCommitLba) all.emplace_back(run.seen, d);
      });
    ASSERT_NO_FATAL_FAILURE(run.PullAndFail());
    ASSERT_TRUE(run.r.Idle());
    ASSERT_TRUE(run.r.rig.loop().RunUntil([&] { return run.readsDone == run.kReads; }));
    std::set<uint32_t> drives;
    for (size_t i = 0; i < all.size() && drives.insert(all[i].second).second; i++) records.push_back(all[i].first);
    ASSERT_EQ(drives, (std::set<uint32_t>{2, 4, 5})) << "drives 2, 4 and 5 take the commit";
  }
  for (const uint64_t k : records)
    for (const auto how : {iotest::Rig::Restart::kPowerCut, iotest::Rig::Restart::kColdStart}) {
      SCOPED_TRACE("cut at write " + std::to_string(k) + (how == iotest::Rig::Restart::kColdStart ? ", cold" : ""));
      FailureDuringRestore run;
      run.r.rig.server().CutPowerAtWrite(k, 0);
      ASSERT_NO_FATAL_FAILURE(run.PullAndFail());
      ASSERT_TRUE(run.r.rig.loop().RunUntil([&] { return run.r.rig.server().power_was_cut(); }));
      const uint64_t reached = run.Array()->Watermark;
      ASSERT_EQ(run.Array()->TaskKind, TV_TASK_RESTORE);
      bool took = false;
      run.r.client.reset();
      ASSERT_TRUE(run.r.rig.RestartServer(how, [&] {
        run.r.rig.Disk(3).SetFailed(false);
        took = rec::DecodeCommit(Peek(run.r.rig, 2, kCommitLba).data()).generation > run.before;
      }));
      run.r.client = std::make_unique<ManagementClient>(run.r.rig.host(), "hba0");
      bool resumed = false;
      ASSERT_TRUE(run.r.rig.loop().RunUntil([&] {
        const TV_CoreLogicalDevice* d = run.Array();
        if (d && d->TaskKind == TV_TASK_RESTORE && d->TransformPartner && !resumed) {
          resumed = true;
          EXPECT_LE(d->Watermark, reached) << "resumed from a later point than it had reached";
          if (took) {
            EXPECT_TRUE(run.Drive3Out(d)) << "drive 3 current in the array";
            EXPECT_TRUE(run.Drive3Out(d->TransformPartner)) << "drive 3 current in the restore's layout";
          }
        }
        return resumed;
      }));
      ASSERT_TRUE(run.r.Idle());
      const TV_CoreLogicalDevice* d = run.Array();
      ASSERT_NE(d, nullptr);
      EXPECT_NE(d->State, TV_LD_OFFLINE);
      EXPECT_TRUE(OnDisk(d, DiskDeviceKey(5).DeviceId)) << "the restore ended on the spare";
      if (took) {
        EXPECT_TRUE(run.Drive3Out(d)) << "drive 3 came back current after the restore";
      }
      const uint32_t state = d->State;
      const bool out = run.Drive3Out(d);
      ASSERT_NO_FATAL_FAILURE(run.ExpectData());
      run.r.client.reset();
      ASSERT_TRUE(run.r.rig.RestartServer(iotest::Rig::Restart::kColdStart));
      run.r.client = std::make_unique<ManagementClient>(run.r.rig.host(), "hba0");
      ASSERT_TRUE(run.r.Idle());
      ASSERT_NE(run.Array(), nullptr);
      EXPECT_EQ(run.Array()->State, state) << "what the start found is what the members hold";
      EXPECT_EQ(run.Drive3Out(run.Array()), out);
    }
}

INSTANTIATE_TEST_SUITE_P(Sectors, RebuildCuts, ::testing::Values(512u, 4096u));

// ---- Members apart --------------------------------------------------------------------------------

// A layout made without its first task.
Layout Untasked(uint32_t level, uint32_t spans, uint32_t perSpan, std::vector<uint32_t> drives) {
  Layout l;
  l.level = level, l.spans = spans, l.perSpan = perSpan, l.drives = std::move(drives), l.flags = TV_CREATE_NO_TASK;
  return l;
}

// Two members, each away at the other's last commits: drive 2 pulled (drive 1 commits without it),
// then drive 1 failed before a cold start, which reads drive 2 alone and commits on it up to the
// number drive 1 holds, with other records. Once drive 1 works again, the next start takes drive
// 1's commit as the current one and reads drive 2's behind it as an older one: the volume that
// drive 2 alone holds comes back with its data, and so does the stripe over both.
TEST(MembersApart, ADiskBackWithTheSameGenerationKeepsTheArraysItAloneHolds) {
  TargetRig r(2, 512);
  ASSERT_EQ(r.Create(Untasked(TV_LEVEL_MIRRORED, 2, 1, {1, 2})), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(Untasked(TV_LEVEL_VOLUME, 1, 1, {2})), TV_STATUS_SUCCESS);
  r.rig.host().Rescan("hba0");
  r.rig.host().WaitForEnumeration();
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(2, 81));
  r.Pull(2);
  ASSERT_TRUE(r.Idle());
  const uint64_t apart = TV_ConfigGenerationNumber;
  r.rig.Disk(1).SetFailed(true);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kStopCold));
  ASSERT_EQ(TV_ConfigGenerationNumber, apart) << "the case of one number for two commits";
  r.rig.Disk(1).SetFailed(false);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kStopCold));
  for (uint32_t handle : {1u, 2u}) {
    ASSERT_NE(TV_CoreLogicalDeviceTable[handle], nullptr);
    EXPECT_EQ(TV_CoreLogicalDeviceTable[handle]->State, TV_LD_NORMAL) << "array " << handle;
  }
  r.rig.host().Rescan("hba0");
  r.rig.host().WaitForEnumeration();
  r.ExpectData(2, 81);
}

// How drive 1, back from its failure, is read again while drive 2's configuration runs.
enum class Arrival { kRescan, kHotInsert, kOrderlyStop };
struct ArrivalCase {
  const char* name;
  Arrival how;
};
// The orderly stop's start finds the running commit named by the memory copy.
const ArrivalCase kArrivals[] = {
    {"Rescan", Arrival::kRescan}, {"HotInsert", Arrival::kHotInsert}, {"OrderlyStop", Arrival::kOrderlyStop}};

// Drive 1 answers again and is read as `how` says; every task ended after.
void Arrive(TargetRig& r, Arrival how) {
  switch (how) {
    case Arrival::kRescan:
      r.rig.Disk(1).SetFailed(false);
      ASSERT_TRUE(r.client->Write(CommandBlock(TV_CMD_RESCAN, 0x51)).ok());
      break;
    case Arrival::kHotInsert:
      ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(0));
      r.rig.Disk(1).SetFailed(false);
      ASSERT_TRUE(cfgtest::Hba(r.rig).InsertDisk(0));
      break;
    case Arrival::kOrderlyStop:
      r.rig.Disk(1).SetFailed(false);
      ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kStop));
      break;
  }
  r.rig.loop().RunFor(30'000'000);
  ASSERT_TRUE(r.Idle());
}

// The commit record of a member of 512-byte sectors.
rec::Commit CommitOf(TargetRig& r, uint32_t drive) {
  return rec::DecodeCommit(Peek(r.rig, drive, TV_COMMIT_LBA_512).data());
}

// The mirror (handle 1) critical on drive 2's copy, which holds the host's last data (`seed`),
// drive 1's copy out.
void ExpectMirrorOnDrive2(TargetRig& r, const char* when, uint32_t seed) {
  r.Enumerate();
  const TV_CoreLogicalDevice* m = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(m, nullptr) << when;
  EXPECT_EQ(m->State, TV_LD_CRITICAL) << when;
  ASSERT_NE(DiskRecord(1), nullptr) << when;
  ASSERT_NE(DiskRecord(2), nullptr) << when;
  EXPECT_FALSE(OnDisk(m, DiskRecord(1)->DeviceId)) << when << ": drive 1's copy counted again";
  EXPECT_TRUE(OnDisk(m, DiskRecord(2)->DeviceId)) << when << ": drive 2's copy out";
  r.ExpectData(1, seed);
}

// Both members hold one commit, newer than `past`.
void ExpectOneCommitPast(TargetRig& r, uint64_t past) {
  const rec::Commit after1 = CommitOf(r, 1), after2 = CommitOf(r, 2);
  EXPECT_GT(after1.generation, past);
  EXPECT_EQ(after1.generation, after2.generation);
  EXPECT_EQ(after1.committed, after2.committed) << "the members hold different records";
}

class MembersApartMirror : public ::testing::TestWithParam<ArrivalCase> {};

// A mirror's members each changed alone under one generation number: drive 2 pulled (drive 1 runs
// the mirror alone and commits without it), then drive 1 failed before a cold start, which reads
// drive 2 alone and commits on it up to drive 1's number with other records, and the host writes
// on. Drive 1 answers again and is read while drive 2's configuration runs. That configuration
// stays: the mirror keeps serving drive 2's data, drive 1's element stays out until rebuilt (it
// missed those writes), both members take one newer commit, and a cold start keeps all that.
TEST_P(MembersApartMirror, TheRunningConfigurationStaysAndBothMembersTakeItsNextCommit) {
  TargetRig r(2, 512);
  ASSERT_EQ(r.Create(Untasked(TV_LEVEL_MIRRORED, 1, 2, {1, 2})), TV_STATUS_SUCCESS);
  r.Enumerate();
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(1, 81));
  r.Pull(2);
  ASSERT_TRUE(r.Idle());
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(1, 82));  // drive 1 alone
  r.rig.Disk(1).SetFailed(true);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kStopCold));
  r.Enumerate();
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(1, 83));  // drive 2 alone
  const rec::Commit apart1 = CommitOf(r, 1), apart2 = CommitOf(r, 2);
  ASSERT_EQ(apart1.generation, apart2.generation) << "the case of one number for two commits";
  ASSERT_NE(apart1.committed, apart2.committed);
  ASSERT_NO_FATAL_FAILURE(Arrive(r, GetParam().how));
  ASSERT_NO_FATAL_FAILURE(ExpectMirrorOnDrive2(r, "read again", 83));
  ExpectOneCommitPast(r, apart1.generation);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kStopCold));
  ASSERT_NO_FATAL_FAILURE(ExpectMirrorOnDrive2(r, "at the next cold start", 83));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, MembersApartMirror, ::testing::ValuesIn(kArrivals),
                         [](const ::testing::TestParamInfo<ArrivalCase>& i) { return std::string(i.param.name); });

// The other way round: drive 1, away at the running configuration's commits, comes back with a
// newer number than the running one, from a line of commits the running configuration never had.
// Drive 2 pulled; drive 1 runs the mirror alone, and the volume on drive 2 is deleted there; drive
// 1 fails before a cold start, which reads drive 2 alone (the volume comes back) and commits on it
// under numbers below drive 1's; the host writes on both arrays. Drive 1 answers again and a rescan
// reads it while drive 2's configuration runs. That configuration stays, both arrays with their
// data (drive 1's element out, it missed the writes), and both members take one commit newer than
// any number seen, so that a cold start keeps it. (A start that finds both takes the newest
// number, as at any start: the memory copy may be older than the members for good reasons.)
class MembersApartNewer : public ::testing::TestWithParam<ArrivalCase> {};
const ArrivalCase kRescans[] = {{"Rescan", Arrival::kRescan}, {"HotInsert", Arrival::kHotInsert}};

TEST_P(MembersApartNewer, TheRunningConfigurationStaysAndBothMembersTakeACommitPastBoth) {
  TargetRig r(2, 512);
  ASSERT_EQ(r.Create(Untasked(TV_LEVEL_MIRRORED, 1, 2, {1, 2})), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(Untasked(TV_LEVEL_VOLUME, 1, 1, {2})), TV_STATUS_SUCCESS);
  r.Enumerate();
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(1, 81));
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(2, 91));
  r.Pull(2);
  ASSERT_TRUE(r.Idle());
  ASSERT_EQ(r.Delete(2), TV_STATUS_SUCCESS);  // on drive 1 alone
  ASSERT_TRUE(r.Idle());
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(1, 82));
  r.rig.Disk(1).SetFailed(true);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kStopCold));
  r.Enumerate();
  ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr) << "drive 2 never heard of the delete";
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(1, 83));  // drive 2 alone
  ASSERT_NO_FATAL_FAILURE(r.WriteFlushed(2, 92));
  const rec::Commit apart1 = CommitOf(r, 1), apart2 = CommitOf(r, 2);
  ASSERT_GT(apart1.generation, apart2.generation) << "the case of a newer number on the stale line";
  ASSERT_NO_FATAL_FAILURE(Arrive(r, GetParam().how));
  auto expectRunning = [&r](const char* when) {
    ASSERT_NO_FATAL_FAILURE(ExpectMirrorOnDrive2(r, when, 83));
    const TV_CoreLogicalDevice* v = TV_CoreLogicalDeviceTable[2];
    ASSERT_NE(v, nullptr) << when << ": the running volume is gone";
    EXPECT_EQ(v->State, TV_LD_NORMAL) << when;
    r.ExpectData(2, 92);
  };
  ASSERT_NO_FATAL_FAILURE(expectRunning("read again"));
  ExpectOneCommitPast(r, apart1.generation);
  ASSERT_NO_FATAL_FAILURE(r.Restart(iotest::Rig::Restart::kStopCold));
  ASSERT_NO_FATAL_FAILURE(expectRunning("at the next cold start"));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, MembersApartNewer, ::testing::ValuesIn(kRescans),
                         [](const ::testing::TestParamInfo<ArrivalCase>& i) { return std::string(i.param.name); });

}  // namespace
