// Medium errors and failed copies on the member disks of mirrors, through the host side of the
// rig: the host gets correct data, the bad sector is written again from a good copy, and the
// management application learns of it through events.
#include <gtest/gtest.h>

#include <random>

#include "config_rig.h"
#include "hw/common.h"
#include "io_fixture.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"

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

uint32_t Count(const cfgtest::EventRecorder& r, uint32_t code) {
  uint32_t n = 0;
  for (const auto& e : r.events) n += e.code == code;
  return n;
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

}  // namespace
