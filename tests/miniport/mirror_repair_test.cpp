// Medium errors and failed copies on the member disks of mirrors, through the host side of the
// rig: the host gets correct data, the bad sector is written again from a good copy (from the copy
// that read the whole piece, or sector by sector), and the management application learns of it
// through events.
#include <gtest/gtest.h>

#include <random>

#include "config_rig.h"
#include "host/management_client.h"
#include "hw/common.h"
#include "io_fixture.h"
#include "mgmt_rig.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/tasks.h"

namespace {

using iotest::ArraySpec;
using iotest::Rig;
using iotest::RigOptions;

ArraySpec Mirror(std::vector<uint32_t> drives) {
  ArraySpec a;
  a.copies = static_cast<uint32_t>(drives.size());
  a.drives = std::move(drives);
  return a;
}

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A 2-copy mirror with a medium error on copy 0: the host gets copy 1's data, copy 0 is cured.
// Its members are two SATA disks, or two NVMe namespaces (whose reads take the NVMe path).
void ServeAndCureOneBadSector(uint32_t sectorSize, bool nvme = false) {
  RigOptions o;
  o.sectorSize = sectorSize;
  o.arrays = {Mirror({1, 2})};
  if (nvme) {
    o.processors = 4;
    o.disks = 1;
    for (const char* name : {"nvme0", "nvme1"}) {
      iotest::NVMeSpec c;
      c.name = name;
      c.namespaces[0].sector = sectorSize;
      o.nvme.push_back(c);
    }
    o.arrays = {Mirror({2, 3})};
  }
  Rig rig(o);
  const uint32_t first = o.arrays[0].drives[0];
  ASSERT_EQ(TV_HW_CMN_IsNVMeLogicalDevice(1) != 0, nvme);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const uint32_t sectors = sectorSize == 512 ? 64 : 16;
  const std::vector<uint8_t> data = Pattern(sectorSize, sectors * sectorSize);
  ASSERT_TRUE(rig.host().Write(*lun, 0, sectors, data.data()).ok());
  TV_CoreLogicalDeviceTable[1]->PreferredReadCopy = 1;  // reads go to copy 0 first
  const uint64_t bad = rig.Place(o.arrays[0], 5).memberLba;
  rig.Disk(first).AddMediumError({bad, 1, dev::FaultOp::kRead});
  cfgtest::EventRecorder events;
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(rig.host().Read(*lun, 0, sectors, back.data()).ok());
  EXPECT_EQ(back, data);
  std::vector<uint8_t> sector(sectorSize);
  EXPECT_TRUE(rig.Disk(first).Read(bad, 1, sector.data()).ok()) << "the rewrite cleared the medium error";
  EXPECT_EQ(0, memcmp(sector.data(), data.data() + 5 * sectorSize, sectorSize));
  // The drive's own report of the medium error comes first; then the rewrite's pair, once.
  EXPECT_EQ(Count(events, TV_EVENT_BLOCK_REWRITTEN), 1u);
  for (size_t i = 0; i < events.events.size(); i++) {
    if (events.events[i].code != TV_EVENT_BLOCK_REWRITTEN) continue;
    EXPECT_EQ(events.events[i].a1, 1u);
    ASSERT_LT(i + 1, events.events.size());
    EXPECT_EQ(events.events[i + 1], (cfgtest::EventRecorder::Event{TV_EVENT_SECTOR_LBA, 0, 0}));
  }
  EXPECT_EQ(Count(events, 1013), 0u) << "the element stays in the array";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, TV_LD_NORMAL);
}

TEST(MirrorRepair, AMediumErrorOnOneCopyIsServedFromTheOtherAndCured) { ServeAndCureOneBadSector(512); }
TEST(MirrorRepair, AMediumErrorOnOneCopyOf4KDisksIsServedFromTheOtherAndCured) { ServeAndCureOneBadSector(4096); }
TEST(MirrorRepair, AMediumErrorOnOneNVMeCopyIsServedFromTheOtherAndCured) { ServeAndCureOneBadSector(512, true); }
TEST(MirrorRepair, AMediumErrorOnOneCopyOf4KNamespacesIsServedFromTheOtherAndCured) {
  ServeAndCureOneBadSector(4096, true);
}

// A 2-copy mirror read whose copy 0 aborts the piece (a device error, no UNC) until the drive's
// retries are used up, and whose copy 1 has a medium error inside the same piece: neither copy
// reads it whole, so it is recovered sector by sector, each sector from the copy that holds it,
// and the host gets every sector right.
void RecoverPastAnAbortAndABadSector(uint32_t sectorSize) {
  RigOptions o;
  o.sectorSize = sectorSize;
  o.arrays = {Mirror({1, 2})};
  Rig rig(o);
  const uint32_t sectors = 65536 / sectorSize, bad = sectorSize == 512 ? 20 : 12;
  const std::vector<uint8_t> data = Pattern(sectorSize + 7, size_t{sectors} * sectorSize);
  ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(1), 0, sectors, data.data()).ok());
  TV_CoreLogicalDeviceTable[1]->PreferredReadCopy = 1;  // reads go to copy 0 first
  for (uint8_t read : {uint8_t{0x60}, uint8_t{0x25}}) {
    dev::AtaFault abort;
    abort.kind = dev::AtaFaultKind::kAbort;
    abort.opcode = read;
    abort.times = 8;  // more than the drive's retries of one command
    cfgtest::Hba(rig).InjectFault(0, abort);
  }
  rig.Disk(2).AddMediumError({rig.Place(o.arrays[0], bad).memberLba, 1, dev::FaultOp::kRead});
  std::vector<uint8_t> back(data.size());
  const host::Result r = rig.host().Read(*rig.ArrayLun(1), 0, sectors, back.data());
  EXPECT_TRUE(r.ok()) << "srb status " << int(r.srb_status);
  EXPECT_EQ(back, data);
  std::vector<uint8_t> sector(sectorSize);
  EXPECT_TRUE(rig.Disk(2).Read(rig.Place(o.arrays[0], bad).memberLba, 1, sector.data()).ok())
      << "the bad sector was written again from copy 0";
  EXPECT_EQ(0, memcmp(sector.data(), data.data() + bad * sectorSize, sectorSize));
}

TEST(MirrorRepair, AnAbortOnOneCopyAndABadSectorOnTheOtherAreRecoveredSectorBySector) {
  RecoverPastAnAbortAndABadSector(512);
  RecoverPastAnAbortAndABadSector(4096);
}

// A 3-copy mirror whose third disk was removed, with medium errors on copies 0 and 1 at different
// sectors of one 64 KiB read: no copy reads it whole, so it is recovered sector by sector, each
// bad sector is rewritten from the copy that holds it, and one pair of events goes out for each.
// A sector bad on both remaining copies fails the read; the others are still recovered.
void RecoverWithTheThirdDiskRemoved(uint32_t sectorSize, bool badOnEveryCopy) {
  RigOptions o;
  o.disks = 3;
  o.sectorSize = sectorSize;
  o.arrays = {Mirror({1, 2, 3})};
  Rig rig(o);
  const uint32_t sectors = 65536 / sectorSize;
  const std::vector<uint8_t> data = Pattern(sectorSize + 3, size_t{sectors} * sectorSize);
  ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(1), 0, sectors, data.data()).ok());
  ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(2));
  host::ManagementClient client(rig.host(), "hba0");
  ASSERT_TRUE(client.Write(host::CommandBlock(TV_CMD_RESCAN, 0x41)).ok());
  ASSERT_EQ(client.WriteStatus(0x41), 1u);
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->State, TV_LD_CRITICAL);
  TV_CoreLogicalDeviceTable[1]->PreferredReadCopy = 1;  // reads go to copy 0 first
  const uint64_t first = 5, second = sectors - 3, both = sectors / 2;
  rig.Disk(1).AddMediumError({rig.Place(o.arrays[0], first).memberLba, 1, dev::FaultOp::kRead});
  rig.Disk(2).AddMediumError({rig.Place(o.arrays[0], second).memberLba, 1, dev::FaultOp::kRead});
  if (badOnEveryCopy) {
    for (uint32_t drive : {1u, 2u})
      rig.Disk(drive).AddMediumError({rig.Place(o.arrays[0], both).memberLba, 1, dev::FaultOp::kRead, false});
  }
  cfgtest::EventRecorder events;
  std::vector<uint8_t> back(data.size());
  const bool ok = rig.host().Read(*rig.ArrayLun(1), 0, sectors, back.data()).ok();
  EXPECT_EQ(ok, !badOnEveryCopy);
  if (ok) {
    EXPECT_EQ(back, data);
  }
  // Both bad sectors hold their data again, on the copy that had lost it.
  std::vector<uint8_t> sector(sectorSize);
  for (auto [drive, lba] : {std::pair<uint32_t, uint64_t>{1, first}, {2, second}}) {
    EXPECT_TRUE(rig.Disk(drive).Read(rig.Place(o.arrays[0], lba).memberLba, 1, sector.data()).ok()) << lba;
    EXPECT_EQ(0, memcmp(sector.data(), data.data() + lba * sectorSize, sectorSize)) << lba;
  }
  std::vector<uint64_t> rewritten;
  for (size_t i = 0; i + 1 < events.events.size(); i++) {
    if (events.events[i].code != TV_EVENT_BLOCK_REWRITTEN) continue;
    EXPECT_EQ(events.events[i + 1].code, TV_EVENT_SECTOR_LBA);
    rewritten.push_back(events.events[i + 1].a1);
  }
  EXPECT_EQ(rewritten, (std::vector<uint64_t>{first, second}));
  EXPECT_EQ(Count(events, 1013), 0u) << "medium errors fail no element";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, TV_LD_CRITICAL);
}

TEST(MirrorRepair, AThreeCopyMirrorMissingADiskRecoversBadSectorsOfTwoCopies) {
  RecoverWithTheThirdDiskRemoved(512, false);
}
TEST(MirrorRepair, AThreeCopyMirrorOf4KDisksMissingADiskRecoversBadSectorsOfTwoCopies) {
  RecoverWithTheThirdDiskRemoved(4096, false);
}
TEST(MirrorRepair, ASectorBadOnEveryRemainingCopyFailsTheReadAndTheOthersAreRecovered) {
  RecoverWithTheThirdDiskRemoved(512, true);
}

// A write-back mirror on two NVMe namespaces whose background scan rewrites a step (copy 0 cannot
// read a sector of it): a host write that reaches the step once the rewrite has read copy 1 is
// held until the rewrite ends, and both copies keep the host's data. The host write took the NVMe
// path past the step's hold before, and the rewrite then wrote the older copy over it.
TEST(MirrorRepair, AScanRewriteOfAnNVMeMirrorHoldsAHostWriteThatComesAfterItsRead) {
  RigOptions o;
  o.processors = 4;
  o.disks = 1;
  for (const char* name : {"nvme0", "nvme1"}) {
    iotest::NVMeSpec c;
    c.name = name;
    o.nvme.push_back(c);
  }
  ArraySpec a = Mirror({2, 3});
  a.cacheSetting = TV_CACHE_WRITE_BACK;
  o.arrays = {a};
  Rig rig(o);
  ASSERT_NE(TV_HW_CMN_IsNVMeLogicalDevice(1), 0u);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  constexpr uint64_t kStep = 2816, kAt = 2888;
  constexpr uint32_t kSectors = 29;
  const std::vector<uint8_t> before = Pattern(11, 256 * 512), after = Pattern(12, kSectors * 512);
  ASSERT_TRUE(rig.host().Write(*lun, kStep, 256, before.data()).ok());
  ASSERT_TRUE(rig.host().Flush(*lun).ok());
  const uint64_t bad = rig.Place(a, kAt).memberLba;
  bool rewriting = false, sent = false, done = false, ok = false;
  rig.Disk(2).WatchWrites([&](uint64_t lba, uint64_t count) {
    if (lba <= bad && bad < lba + count) rewriting = true;  // copy 0's bad place, from copy 1's data
  });
  for (uint32_t drive : {2u, 3u}) rig.Disk(drive).SetLatency(20'000);
  rig.Disk(2).AddMediumError({bad, 1, dev::FaultOp::kRead});
  std::vector<uint8_t> data = after;
  mgmt::Poll poll(rig.loop(), 100, [&] {
    if (!rewriting || sent) return;
    sent = true;
    rig.host().Begin(*lun, kAt, kSectors, data.data(), true, [&](const host::Result& r) { done = true, ok = r.ok(); });
  });
  TV_CoreLogicalDeviceTable[1]->ArrayScanStart = kStep;
  ASSERT_TRUE(rig.host().RunUntil([&] { return done; })) << "the scan came to the step and the host write ended";
  EXPECT_TRUE(ok);
  for (uint32_t drive : {2u, 3u}) rig.Disk(drive).SetLatency(0);
  ASSERT_TRUE(rig.host().RunUntil([] { return TV_CoreLogicalDeviceTable[1]->TaskMarker != TV_TASK_SCAN_RUNNING; }));
  std::vector<uint8_t> back(after.size());
  for (uint32_t drive : {2u, 3u}) {
    ASSERT_TRUE(rig.Disk(drive).Read(rig.Place(a, kAt).memberLba, kSectors, back.data()).ok()) << drive;
    EXPECT_TRUE(back == after) << "drive " << drive << " holds the host write";
  }
  ASSERT_TRUE(rig.host().Read(*lun, kAt, kSectors, back.data()).ok());
  EXPECT_TRUE(back == after) << "the host reads its write back";
}

}  // namespace
