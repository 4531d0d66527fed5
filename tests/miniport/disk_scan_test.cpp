// Disk discovery on the emulated server: TV_ScanBus and the controller read command run on the
// rig's loop in the serialised core over the real controller layer, on 512- and 4096-byte disks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config_rig.h"
#include "fixtures/records.h"
#include "hw/common.h"
#include "tv/discovery.h"
#include "tv/malloc.h"

namespace {

using cfgtest::CoreIoc;
using cfgtest::OnCore;
using cfgtest::Padded;
using iotest::Rig;
using iotest::RigOptions;
namespace rec = fixtures::records;

// The disk size stays at the rig's default; the first test's capacity check expects 64 MiB, which
// is 131072 sectors of 512 bytes or 16384 of 4096.
RigOptions FourDisks(uint32_t sector) {
  RigOptions o;
  o.disks = 4;
  o.sectorSize = sector;
  return o;
}

// Follows the Next links and checks the list's own Count against the walk. The result holds
// pointers to the live records, not copies, so comparing two results compares identity and order,
// not contents.
std::vector<const TV_CorePhysicalDevice*> Records(const TV_PhysicalDeviceListHead& list) {
  std::vector<const TV_CorePhysicalDevice*> out;
  for (const TV_CorePhysicalDevice* d = list.pHead; d; d = d->Next) out.push_back(d);
  EXPECT_EQ(out.size(), list.Count);
  return out;
}

class DiskScan : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Both words are globals that outlive a rig. Clearing them here also covers a failed ASSERT,
  // which leaves the test body early.
  void TearDown() override {
    TV_RescanActive = 0;
    TV_ConfigInitDone = 0;
  }
};

// The start sequence's scan is the first: it took the bus's first channel and recorded the disks;
// their boot records hold nothing, so they are of no configuration.
TEST_P(DiskScan, FirstScanTakesAChannelAndRecordsTheDisks) {
  const uint32_t sector = GetParam();
  Rig rig(FourDisks(sector));
  EXPECT_EQ(TV_Services->BusScanWord[0], 16u);

  const auto disks = Records(TV_PhysicalDeviceList);
  // Must stop the test on a mismatch, since the loop below indexes four entries.
  ASSERT_EQ(disks.size(), 4u);
  for (uint32_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const TV_CorePhysicalDevice& d = *disks[i];
    const std::string serial = Padded("IOD" + std::to_string(i), 20);
    EXPECT_EQ(d.DeviceId, TV_HW_CMN_SerialToDriveId(serial.c_str()));
    // Handles count from 1 in list order, so the disk at index 0 has handle 1.
    EXPECT_EQ(d.DeviceHandle, i + 1);
    EXPECT_EQ(d.SubId, 1u) << "sub id 0 x 8 + bus 1";
    EXPECT_EQ(d.Capacity, (64ull << 20) / sector);
    EXPECT_EQ(d.Is4K, sector == 4096 ? 1 : 0);
    EXPECT_EQ(d.Presence, 0x2000u);
    EXPECT_EQ(d.State, TV_PHYS_ONLINE);
    EXPECT_EQ(d.Type, TV_PHYS_UNKNOWN);
    EXPECT_TRUE(d.Flags & TV_PHYS_FLAG_MARKED);
    // 40 characters of model, 20 of serial and 3 of the last part ("00M" for disk 0) make the 63
    // compared.
    EXPECT_EQ(std::string(d.IdentityText, 63),
              Padded("Emulated SATA Disk", 40) + serial + "0" + std::to_string(i) + "M");
    EXPECT_EQ(d.Features >> 16 & 1, 1u) << "48-bit addressing from the port's capability word";
  }
  ASSERT_EQ(TV_ControllerRecordCount, 1u);
  rec::Controller c;
  c.id = c.id2 = 0x4E5658414843ull;
  c.subId = 1;
  c.inventoryWord = 0x4E37303000010001ull;
  c.portCount = 8;
  c.productText = c.name = "Q350";
  c.vendorId = 0x8086, c.deviceId = 0x7A66, c.subsystemVendorId = 0x1E7A, c.subsystemId = 0x0B1A;
  // Comparing the raw 128 bytes also pins the record's layout and the fields not set above, which
  // must equal the encoder's defaults.
  const auto* kept = reinterpret_cast<const uint8_t*>(&TV_ControllerRecords[0]);
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + 128), rec::EncodeController(c));
  EXPECT_EQ(TV_AttachmentRecordCount, 0u);
}

TEST_P(DiskScan, LaterScansRescanFirstAndKeepTheirChannel) {
  Rig rig(FourDisks(GetParam()));
  CoreIoc ioc(rig);
  ASSERT_EQ(ioc.Run(TV_ScanBus), TV_STATUS_SUCCESS);
  const auto first = Records(TV_PhysicalDeviceList);

  TV_ConfigInitDone = 1;
  // Placed after the baseline scan, so that it sees the second scan's traffic alone.
  cfgtest::BusTap tap;
  ASSERT_EQ(ioc.Run(TV_ScanBus), TV_STATUS_SUCCESS);
  EXPECT_EQ(tap.seen, (std::vector<uint32_t>{16, 1, 0x10010})) << "rescan, registration, result";
  EXPECT_EQ(TV_Services->BusScanWord[0], 16u);
  EXPECT_EQ(Records(TV_PhysicalDeviceList), first) << "the same records, refreshed";
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveCount, 4u);

  // While a rescan runs only the rescan list is filled.
  std::vector<std::vector<uint8_t>> before;
  // Whole records are copied, links included, because the pointers in first would show any later
  // change on both sides of the comparison.
  for (const TV_CorePhysicalDevice* d : first)
    before.emplace_back(reinterpret_cast<const uint8_t*>(d), reinterpret_cast<const uint8_t*>(d + 1));
  TV_RescanActive = 1;
  ASSERT_EQ(ioc.Run(TV_ScanBus), TV_STATUS_SUCCESS);
  const auto main = Records(TV_PhysicalDeviceList);
  ASSERT_EQ(main, first);
  for (size_t i = 0; i < main.size(); i++) EXPECT_EQ(memcmp(main[i], before[i].data(), before[i].size()), 0);
  const auto rescan = Records(TV_RescanPhysicalDeviceList);
  ASSERT_EQ(rescan.size(), 4u);
  EXPECT_EQ(rescan[3]->DeviceId, main[3]->DeviceId);
}

TEST_P(DiskScan, ControllerReadCommandBringsTheInventoryIntoTheCallersList) {
  Rig rig(FourDisks(GetParam()));
  CoreIoc scan(rig);
  ASSERT_EQ(scan.Run(TV_ScanBus), TV_STATUS_SUCCESS);  // takes the bus's channel ID
  CoreIoc ioc(rig);
  std::vector<uint8_t> parameters(176, 0);
  rec::Put32(parameters.data(), 0x1000);
  std::vector<uint8_t> reply(4096, 0);
  ioc.UseBuffer(reply.data(), 4096);
  ioc->Route = 1;
  // Eight units of 512 bytes match the 4096-byte buffer; the count is the same in the 4096-byte
  // sector run.
  ioc->SectorCount = 8;
  ioc->pCallArgs = parameters.data();
  EXPECT_EQ(ioc.Run(TV_ControllerReadCommand), TV_STATUS_SUCCESS);
  EXPECT_EQ(ioc->pCallArgs, parameters.data());
  const rec::Header h = rec::DecodeHeader(reply.data());
  EXPECT_EQ(h.diskBytes, 4 * 256u);
  for (uint32_t i = 0; i < 4; i++) {
    // Disk records follow a 512-byte header, 256 bytes each: the last starts at 1280 and ends at
    // 1536.
    const rec::Disk d = rec::DecodeDisk(reply.data() + 512 + 256 * i);
    // Looked up by the reply's handle, so the check does not depend on the reply listing disks in
    // the list's order.
    const TV_CorePhysicalDevice* known = TV_FindPhysicalDeviceByHandle(d.handle, 1);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->DeviceId, d.id);
    EXPECT_EQ(known->Capacity, d.capacity);
    EXPECT_EQ(known->Features, d.features);
    EXPECT_EQ(known->DriveFlags, d.driveFlags);
    EXPECT_EQ(std::string(known->IdentityText, 40), d.model);
  }
  // Only the route changes from the call that succeeded, so the new status comes from it alone.
  ioc->Route = 5;
  EXPECT_EQ(ioc.Run(TV_ControllerReadCommand), TV_STATUS_NO_BUS) << "a bus that does not exist";
}

// Each test above runs once per sector size, six runs in all.
INSTANTIATE_TEST_SUITE_P(SectorSizes, DiskScan, ::testing::Values(512u, 4096u));

}  // namespace
