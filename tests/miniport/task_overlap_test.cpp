// The overlap zone of a restore onto a distributed spare: a 1x4 RAID5 that loses a member is laid
// out anew on its three other disks, over the same regions, so each step of the zone is moved in
// two passes: first into the members' reserved area (the protected copy), then to its place. The
// power goes while the second pass overwrites a stripe in place; the restart resumes from the
// protected copy and the data the host wrote reads back whole.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config_rig.h"
#include "fixtures/management_client.h"
#include "store_rig.h"
#include "tv/array_management.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using fixtures::CommandBlock;
using store::DiskDeviceKey;

constexpr uint32_t kSector = 512;
constexpr uint64_t kProtectedCopyAt = 1920;  // sectors into an element's region
constexpr uint32_t kBytes = 64 * 1024;

struct OverlapRig {
  OverlapRig() : rig(Opts()) {
    store::MakeMembers(rig, {1, 2, 3, 4});
    rig.CreateHost();
    Connect();
  }
  static iotest::RigOptions Opts() {
    iotest::RigOptions o = store::Options(4, kSector);
    o.diskMiB = 768;
    return o;
  }
  void Connect() { client = std::make_unique<fixtures::ManagementClient>(rig.host(), "hba0"); }
  // A 1x4 RAID5 of 12 MiB with a distributed spare, without its Create task.
  uint32_t CreateProtected() {
    constexpr size_t kParameters = 32;
    CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, kParameters + 152 + 16 * 4);
    b.U32(32, TV_LEVEL_STRIPED).U32(36, 4).U32(48, TV_CREATE_NO_TASK).U64(52, 12).U32(68, 1).U32(72, 4).U32(76, 1);
    for (uint32_t i = 0; i < 4; i++) {
      const TV_DeviceKey key = DiskDeviceKey(i + 1);
      b.U64(kParameters + 152 + 16 * i, key.DeviceId).U16(kParameters + 160 + 16 * i, key.DeviceHandle);
      b.U16(kParameters + 162 + 16 * i, key.SubId);
    }
    const uint64_t generation = TV_ConfigGenerationNumber;
    return client->Write(b).ok() ? TV_STATUS_SUCCESS : client->WriteStatus(generation);
  }
  bool Idle() {
    return rig.loop().RunUntil([] {
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      return d && !d->TaskMarker && !d->TaskKind && pConfigWriteLockOwner == nullptr;
    });
  }
  std::vector<uint8_t> Pattern(uint64_t at) const {
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + at * 7 + i / 4096);
    return data;
  }
  // Every 64 KiB of the array written with data of its own place.
  void WriteAll() {
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    for (uint64_t at = 0; at < lun->sectors; at += kBytes / kSector)
      ASSERT_TRUE(rig.host().Write(*lun, at, kBytes / kSector, Pattern(at).data()).ok()) << at;
  }
  void ExpectAll() {
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> back(kBytes);
    for (uint64_t at = 0; at < lun->sectors; at += kBytes / kSector) {
      ASSERT_TRUE(rig.host().Read(*lun, at, kBytes / kSector, back.data()).ok()) << at;
      ASSERT_TRUE(back == Pattern(at)) << "array sector " << at;
    }
  }
  store::StoreRig rig;
  std::unique_ptr<fixtures::ManagementClient> client;
};

// Watches the member writes of the restore: writes into an element's reserved area past its
// task-log sector are first passes, writes into its data area second ones. At the second member
// write of the second pass of the bottom step, whose new place covers its own old one, the power
// goes: that write and everything later never reach a disk, and the step's old data on the
// members is half overwritten, so only the protected copy still holds it.
struct CutInSecondPass {
  CutInSecondPass(iotest::Rig& rig, uint64_t regionStart, uint64_t dataStart)
      : rig(rig), regionStart(regionStart), dataStart(dataStart) {
    for (uint32_t drive = 1; drive <= 4; drive++)
      rig.Disk(drive).GateWrites([this](uint64_t lba, uint64_t count) { return Gate(lba, count); });
  }
  uint64_t Gate(uint64_t lba, uint64_t count) {
    if (cut) return 0;
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const uint64_t step = d && d->pTransform ? d->pTransform->SectorStart : ~0ull;
    if (lba >= regionStart + kProtectedCopyAt && lba < dataStart) {
      firstPasses++;
      placeWrites = 0;
    } else if (firstPasses && lba >= dataStart) {
      if (step == cutStep && ++placeWrites == 2) {
        cut = true;
        rig.server().pmem()->Freeze();
        for (uint32_t drive = 1; drive <= 4; drive++) rig.Disk(drive).Freeze();
        return 0;
      }
    }
    return count;
  }
  iotest::Rig& rig;
  uint64_t regionStart, dataStart;
  const uint64_t cutStep = 0;
  uint32_t firstPasses = 0, placeWrites = 0;
  bool cut = false;
};

TEST(OverlapZone, ACutInTheSecondPassResumesFromTheProtectedCopy) {
  OverlapRig r;
  ASSERT_EQ(r.CreateProtected(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.Idle());
  r.WriteAll();
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->DistributedSpare, 0u);
  const uint64_t regionStart = d->SpanTable[0][0].RegionStart, dataStart = d->SpanTable[0][0].DataStart;
  for (uint32_t e = 1; e < 4; e++) ASSERT_EQ(d->SpanTable[0][e].RegionStart, regionStart);

  CutInSecondPass cut(r.rig, regionStart, dataStart);
  ASSERT_TRUE(cfgtest::Hba(r.rig).RemoveDisk(1));  // drive 2
  ASSERT_TRUE(r.client->Write(CommandBlock(TV_CMD_RESCAN, 0x51)).ok());
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return cut.cut; }));
  EXPECT_GT(cut.firstPasses, 0u);
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  r.Connect();
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->TaskKind, TV_TASK_RESTORE) << "the restore goes on";
  cfgtest::EventRecorder events;
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(cfgtest::Count(events, 1018), 1u) << "restore completed";
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ElementsPerSpan, 3u);
  EXPECT_EQ(d->State, TV_LD_NORMAL);
  r.ExpectAll();
}

}  // namespace
