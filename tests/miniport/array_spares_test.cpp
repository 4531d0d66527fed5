// Spares and disk write caches on the emulated server: dedicated spares from a create request
// and from the spare requests as the device-management command hands them over, global spares
// with their anchors rewritten on disk, and the write-cache switch of one disk against the
// emulated disk's own cache.
#include <gtest/gtest.h>

#include <cstring>

#include "host/management_client.h"
#include "store_rig.h"
#include "tv/array_management.h"
#include "tv/management.h"
#include "tv/metadata.h"

namespace {

using host::CommandBlock;
using host::ManagementClient;
using namespace store;

// The manage request of the spare commands: code, the array's key, the entries.
std::vector<uint8_t> ManageRequest(uint32_t code, uint16_t handle, const std::vector<uint32_t>& drives) {
  // The buffer starts zeroed, so the fields not set here reach the handler as zero. Each entry
  // takes 20 bytes after the header: three drives make header + 60 bytes, with the third key at
  // header + 40. An empty list leaves the bare header and a count of 0.
  std::vector<uint8_t> r(TV_MANAGE_REQUEST_HEADER + 20 * drives.size(), 0);
  rec::Put32(r.data(), code);
  memcpy(r.data() + 12, &handle, 2);
  rec::Put32(r.data() + 24, static_cast<uint32_t>(drives.size()));
  for (size_t i = 0; i < drives.size(); i++) {
    const TV_DeviceKey key = DiskDeviceKey(drives[i]);
    memcpy(r.data() + TV_MANAGE_REQUEST_HEADER + 20 * i, &key, 20);
  }
  return r;
}

// The request travels by pointer through pCallArgs, so the caller's vector must outlive the run.
// The pointer is cleared afterwards so that the IOC keeps no reference to it.
uint32_t RunRequest(iotest::Rig& rig, void (*entry)(TV_IOC*), std::vector<uint8_t>& request) {
  cfgtest::CoreIoc ioc(rig);
  ioc->pCallArgs = request.data();
  const uint32_t status = ioc.Run(entry);
  ioc->pCallArgs = nullptr;
  return status;
}

// Reads just the first SpareCount entries, in table order, so comparing the result checks order as
// well as content. A stale key beyond the count does not show up here.
std::vector<uint64_t> SpareIds(const TV_CoreLogicalDevice* d) {
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < d->SpareCount; i++) ids.push_back(d->SpareTable[i].DeviceId);
  return ids;
}


// A mirror over drives 1 and 2 created by write 2 with drive 3 as its dedicated spare, the disks'
// write caches off by the policy word.
struct SpareRig {
  // Needs at least three disks, because the create request names drives 1, 2 and 3. The members
  // are made before the host is created.
  explicit SpareRig(unsigned disks) : rig(Options(disks, 512)) {
    std::vector<uint32_t> drives;
    for (uint32_t d = 1; d <= disks; d++) drives.push_back(d);
    MakeMembers(rig, drives);
    rig.CreateHost();
    ManagementClient client(rig.host(), "hba0");
    CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, 1024);
    b.U32(32, TV_LEVEL_MIRRORED).U32(36, 2).U32(40, 1).U32(44, TV_POLICY_DISK_CACHE_OFF).U32(48, TV_CREATE_NO_TASK);
    b.U64(52, 20).U32(68, 1).U32(72, 2);
    // Offsets and drives are paired by index: drive 3, the spare, goes to 32 + 88 = 120, and
    // members 1 and 2 go to 184 and 200. Each key is written as the id, then the handle at +8 and
    // the sub id at +10.
    const std::vector<uint32_t> at = {32 + 88, 32 + 152, 32 + 168};
    const std::vector<uint32_t> which = {3, 1, 2};
    for (size_t i = 0; i < at.size(); i++) {
      const TV_DeviceKey key = DiskDeviceKey(which[i]);
      b.U64(at[i], key.DeviceId).U16(at[i] + 8, key.DeviceHandle).U16(at[i] + 10, key.SubId);
    }
    EXPECT_TRUE(client.Write(b).ok());
    // Slot 1 of the table matches the handle 1 that the spare requests pass. The tests read the
    // core's own object through this pointer, not a copy.
    array = TV_CoreLogicalDeviceTable[1];
  }
  StoreRig rig;
  TV_CoreLogicalDevice* array = nullptr;
};

TEST(DedicatedSpares, AddedOnceKeptInOrderAndRemoved) {
  SpareRig r(6);
  ASSERT_NE(r.array, nullptr);
  EXPECT_EQ(SpareIds(r.array), (std::vector<uint64_t>{DiskDeviceKey(3).DeviceId})) << "from the create request";
  EXPECT_FALSE(r.rig.Disk(3).write_cache()) << "the spare's cache follows the members'";
  EXPECT_EQ(DiskRecord(3)->DiskWriteCacheFlag & 7, 1);

  cfgtest::EventRecorder events;
  // Drive 3 is already a spare and drive 1 is a member, so two of the four entries are skipped and
  // the request still succeeds. That gives two added events, not four.
  auto add = ManageRequest(31906, 1, {3, 4, 5, 1});
  EXPECT_EQ(RunRequest(r.rig, TV_AddSpare, add), TV_STATUS_SUCCESS);
  EXPECT_EQ(SpareIds(r.array), (std::vector<uint64_t>{DiskDeviceKey(3).DeviceId, DiskDeviceKey(4).DeviceId, DiskDeviceKey(5).DeviceId}))
      << "3 not twice, member 1 not at all";
  EXPECT_EQ(Count(events, TV_EVENT_SPARE_ADDED), 2u);
  EXPECT_FALSE(r.rig.Disk(5).write_cache());

  // A full table takes nothing more: nothing added is 3.
  cfgtest::OnCore(r.rig, [&] { r.array->SpareCapacity = r.array->SpareCount; });
  // Drive 6 is neither member nor spare, so the full table (capacity 3, count 3) is what turns it
  // away.
  auto more = ManageRequest(31906, 1, {6});
  EXPECT_EQ(RunRequest(r.rig, TV_AddSpare, more), TV_STATUS_FAILED);
  auto unknown = ManageRequest(31906, 9, {6});
  EXPECT_EQ(RunRequest(r.rig, TV_AddSpare, unknown), TV_STATUS_REFUSED) << "no array at the handle";

  auto first = ManageRequest(31907, 1, {3});
  EXPECT_EQ(RunRequest(r.rig, TV_DeleteSpares, first), TV_STATUS_SUCCESS);
  EXPECT_EQ(SpareIds(r.array), (std::vector<uint64_t>{DiskDeviceKey(4).DeviceId, DiskDeviceKey(5).DeviceId}));
  // Removing the first spare moves drives 4 and 5 down to slots 0 and 1. Slot 2 now lies past the
  // count and must hold the core's key instead of a second copy of drive 5.
  EXPECT_TRUE(TV_DeviceKeyEqual(&r.array->SpareTable[2], &TV_CoreDeviceKey));
  EXPECT_EQ(Count(events, TV_EVENT_SPARE_REMOVED), 1u);
  EXPECT_EQ(RunRequest(r.rig, TV_DeleteSpares, first), TV_STATUS_FAILED) << "no longer a spare";

  cfgtest::OnCore(r.rig, [&] {
    // Slot 1 is drive 5, and the last argument of 0 removes it silently. Drive 4 then goes with an
    // event, taking the running total from 1 to 2.
    EXPECT_EQ(TV_DeleteSpareEntry(r.array, &r.array->SpareTable[1], 0), 1u);
    TV_DeleteAllSpares(r.array);
  });
  EXPECT_EQ(r.array->SpareCount, 0u);
  EXPECT_EQ(Count(events, TV_EVENT_SPARE_REMOVED), 2u) << "the entry removed without its event";
}

// The anchor sits at the same byte position for both sector sizes: 20480 × 512 and 2560 × 4096 are
// both 10,485,760.
rec::Anchor AnchorOf(iotest::Rig& rig, uint32_t drive) {
  return rec::DecodeAnchor(Peek(rig, drive, SectorOf(rig, drive) == 4096 ? 2560 : 20480).data());
}

TEST(GlobalSpares, MarksAreSetClearedAndWrittenToTheAnchors) {
  SpareRig r(6);
  auto assign = ManageRequest(TV_SPARE_ASSIGN, 0, {4, 5});
  EXPECT_EQ(RunRequest(r.rig, TV_ManageGlobalSpare, assign), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_GlobalSpareCount, 2u);
  // The mark is checked in the core's record and again on the disk, since either could be updated
  // without the other.
  for (uint32_t d : {4u, 5u}) {
    EXPECT_TRUE(DiskRecord(d)->Marks & TV_PHYS_MARK_GLOBAL_SPARE) << d;
    EXPECT_TRUE(AnchorOf(r.rig, d).marks & TV_PHYS_MARK_GLOBAL_SPARE) << d;
  }
  // An already marked disk is done again and still gets its anchor written.
  std::vector<uint8_t> blank(512, 0);
  // With the old anchor wiped, a mark found there afterwards can only come from the second
  // request.
  Poke(r.rig, 4, 20480, blank);
  EXPECT_EQ(RunRequest(r.rig, TV_ManageGlobalSpare, assign), TV_STATUS_SUCCESS);
  EXPECT_TRUE(AnchorOf(r.rig, 4).marks & TV_PHYS_MARK_GLOBAL_SPARE);

  // A list that fails part way: the disks marked before the failure have their anchors written.
  auto partly = ManageRequest(TV_SPARE_ASSIGN, 0, {6, 9});
  EXPECT_EQ(RunRequest(r.rig, TV_ManageGlobalSpare, partly), TV_STATUS_REFUSED);
  EXPECT_TRUE(DiskRecord(6)->Marks & TV_PHYS_MARK_GLOBAL_SPARE);
  EXPECT_TRUE(AnchorOf(r.rig, 6).marks & TV_PHYS_MARK_GLOBAL_SPARE);
  // Drives 4, 5 and 6. Assigning 4 and 5 a second time did not count them again, and the refused
  // request still counted drive 6.
  EXPECT_EQ(TV_GlobalSpareCount, 3u);

  auto remove = ManageRequest(TV_SPARE_REMOVE, 0, {4, 6});
  EXPECT_EQ(RunRequest(r.rig, TV_ManageGlobalSpare, remove), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_GlobalSpareCount, 1u);
  EXPECT_FALSE(AnchorOf(r.rig, 4).marks & TV_PHYS_MARK_GLOBAL_SPARE);
  EXPECT_FALSE(DiskRecord(6)->Marks & TV_PHYS_MARK_GLOBAL_SPARE);

  auto none = ManageRequest(TV_SPARE_ASSIGN, 0, {});
  EXPECT_EQ(RunRequest(r.rig, TV_ManageGlobalSpare, none), TV_STATUS_INVALID_REQUEST);
  // Drive 6 was unmarked just above, so its changed state is what decides the answer.
  cfgtest::OnCore(r.rig, [] { DiskRecord(6)->State = TV_PHYS_SMART_ERROR; });
  auto smart = ManageRequest(TV_SPARE_ASSIGN, 0, {6});
  EXPECT_EQ(RunRequest(r.rig, TV_ManageGlobalSpare, smart), TV_STATUS_SMART_ERROR);
  // The state goes back to online so that the type alone causes the different status.
  cfgtest::OnCore(r.rig, [] { DiskRecord(6)->Type = TV_PHYS_UNTYPED, DiskRecord(6)->State = TV_PHYS_ONLINE; });
  EXPECT_EQ(RunRequest(r.rig, TV_ManageGlobalSpare, smart), TV_STATUS_NOT_MEMBER_DISK);
}

// ---- One disk's write cache ------------------------------------------------------------------------

TEST(WriteCache, TheSwitchIsRecordedOnlyWhenTheDiskTookIt) {
  StoreRig rig(Options(2, 512));
  MakeMembers(rig, {1, 2});
  TV_CorePhysicalDevice* disk = DiskRecord(1);
  const TV_DeviceKey key = DiskDeviceKey(1);
  const uint8_t flag = disk->DiskWriteCacheFlag;
  uint32_t result = 0;
  // 0x4002 is neither the enable nor the disable code, and must change neither the record nor the
  // disk.
  cfgtest::OnCore(rig, [&] { result = TV_UpdateDiskWriteCachePolicy(&key, 0x4002, 0); });
  EXPECT_EQ(result, TV_STATUS_FAILED);
  EXPECT_EQ(disk->DiskWriteCacheFlag, flag);
  EXPECT_TRUE(rig.Disk(1).write_cache()) << "untouched";

  cfgtest::OnCore(rig, [&] { result = TV_UpdateDiskWriteCachePolicy(&key, TV_WRITE_CACHE_DISABLE, 0); });
  EXPECT_EQ(result, TV_STATUS_SUCCESS);
  EXPECT_FALSE(rig.Disk(1).write_cache());
  // Switching off leaves 1 in the low three bits of the flag and clears feature bits 1 and 8.
  // Switching on below gives 7 and sets both bits.
  EXPECT_EQ(disk->DiskWriteCacheFlag & 7, 1);
  EXPECT_EQ(disk->Features & 9, 0u);
  cfgtest::OnCore(rig, [&] { result = TV_UpdateDiskWriteCachePolicy(&key, TV_WRITE_CACHE_ENABLE, 1); });
  EXPECT_EQ(result, TV_STATUS_SUCCESS);
  EXPECT_TRUE(rig.Disk(1).write_cache());
  EXPECT_EQ(disk->DiskWriteCacheFlag & 7, 7);
  EXPECT_EQ(disk->Features & 9, 9u);

  // A disk that refuses SET FEATURES keeps its record.
  cfgtest::Hba(rig).InjectFault(1, {dev::AtaFaultKind::kAbort, 0xEF});
  // Disk 2 has not been switched yet, so its cache is still on and a wrongly applied disable would
  // show.
  const TV_DeviceKey failing = DiskDeviceKey(2);
  const uint8_t before = DiskRecord(2)->DiskWriteCacheFlag;
  cfgtest::OnCore(rig, [&] { result = TV_UpdateDiskWriteCachePolicy(&failing, TV_WRITE_CACHE_DISABLE, 0); });
  EXPECT_NE(result, TV_STATUS_SUCCESS);
  EXPECT_EQ(DiskRecord(2)->DiskWriteCacheFlag, before);
  EXPECT_TRUE(rig.Disk(2).write_cache());

  // Of these rows, only the one with default answer 3 refuses the update. 0x800 alone answers 1
  // and succeeds, while adding 0x4000000 turns that into 3 and a failure.
  struct Case {
    uint32_t driveFlags, defaultAnswer, update;
  } cases[] = {
      {0x4000000 | 0x800, 3, TV_STATUS_FAILED}, {0x800, 1, TV_STATUS_SUCCESS}, {0x2, 1, TV_STATUS_SUCCESS},
      {0x4, 2, TV_STATUS_SUCCESS},              {0, 0, TV_STATUS_SUCCESS},
  };
  // DriveFlags is overwritten whole, so no bit carries over from the previous case. A failure
  // trace prints the flags in decimal, for example 2048 for 0x800.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driveFlags);
    cfgtest::OnCore(rig, [&] {
      disk->DriveFlags = c.driveFlags;
      EXPECT_EQ(TV_GetDiskWriteCacheDefault(&key), c.defaultAnswer);
      EXPECT_EQ(TV_UpdateDiskWriteCachePolicy(&key, TV_WRITE_CACHE_ENABLE, 0), c.update);
    });
  }
  // Only the handle differs from disk 1's key, so a matching device id is not enough to find the
  // disk. The last case left flags of 0, which allow the update, so they cannot explain the
  // failure.
  TV_DeviceKey nobody = key;
  nobody.DeviceHandle = 77;
  cfgtest::OnCore(rig, [&] {
    EXPECT_EQ(TV_GetDiskWriteCacheDefault(nullptr), 0u);
    EXPECT_EQ(TV_UpdateDiskWriteCachePolicy(&nobody, TV_WRITE_CACHE_ENABLE, 0), TV_STATUS_FAILED) << "unknown disk";
  });
}

}  // namespace
