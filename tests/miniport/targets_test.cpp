// The SCSI targets of the global adapter as the host sees them: arrays on bus 0, the
// configuration device on bus 1, pass-through disks on bus 2, and the answers given without the
// core. No answer writes past the smaller of the allocation length and the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "hw/common.h"
#include "io_fixture.h"
#include "miniport/miniport.h"

namespace {

using host::Direction;
using iotest::ArraySpec;
using iotest::Cdb;
using iotest::Guarded;
using iotest::Rig;
using iotest::RigOptions;
using iotest::Send;

storport::Address At(uint32_t handle) { return {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0}; }
const storport::Address kConfig{TV_PATH_CONFIG, 0, 0};
constexpr uint32_t kCached = 7;
constexpr uint32_t kLegacy = 8;  // a disk without metadata comes after the packet's arrays

ArraySpec Array(uint32_t handle, std::vector<uint32_t> drives, uint64_t capacity = 0) {
  ArraySpec a;
  a.handle = handle;
  a.spans = static_cast<uint32_t>(drives.size());
  a.drives = std::move(drives);
  a.capacity = capacity;
  return a;
}

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct TargetsTest : testing::Test {
  static RigOptions Options() {
    RigOptions o;
    ArraySpec legacy;
    legacy.handle = kLegacy;
    legacy.level = TV_LEVEL_LEGACY;
    legacy.drives = {4};
    ArraySpec offline = Array(6, {5});
    offline.elementFlags = TV_ELEMENT_FAILED;
    ArraySpec cached = Array(kCached, {5});
    cached.cacheSetting = 1u << 30;
    ArraySpec huge = Array(5, {1}, 0x100000001ull);
    huge.dataSectors = huge.capacity;  // its element holds all of it (a sparse disk)
    o.arrays = {Array(1, {1, 2, 3}), Array(2, {1, 2}), Array(3, {1}, 20479), Array(4, {1}, 20480), huge, offline,
                cached, legacy};
    o.diskPreset = "no-write-cache,ssd";  // the Legacy disk offers UNMAP and reads zeros after it
    o.extraLines = "  sata controller=hba0 port=7 size=8M serial=DVD7 preset=atapi\n";
    return o;
  }
  TargetsTest() : rig(Options()) {}

  // An INQUIRY of a VPD page into a guarded buffer of `room` bytes (allocation length 255).
  host::Result Vpd(storport::Address to, uint8_t page, Guarded& out) {
    return Send(rig, to, Cdb({SCSIOP_INQUIRY, 1, page, 0, 255, 0}, 6), Direction::kIn, out.data(), out.length,
                out.bytes.size());
  }

  Rig rig;
};

TEST_F(TargetsTest, TheHostSeesArraysTheConfigurationDeviceAndPassThroughSlots) {
  const std::vector<host::Lun> luns = rig.host().Luns();
  auto find = [&](storport::Address a) -> const host::Lun* { return rig.host().FindLun("hba0", a); };
  ASSERT_NE(find(At(1)), nullptr);
  EXPECT_EQ(find(At(1))->vendor, "VORN");
  EXPECT_EQ(find(At(1))->product, "VARQ Q350");
  EXPECT_EQ(find(At(1))->revision, "7.2");
  EXPECT_EQ(find(At(1))->sectors, TVTargetTable[1].Capacity);
  ASSERT_NE(find(kConfig), nullptr);
  EXPECT_EQ(find(kConfig)->device_type, PROCESSOR_DEVICE);
  EXPECT_EQ(find(kConfig)->vendor, "TESSAVON");
  EXPECT_EQ(find(kConfig)->product, "Configuration");
  EXPECT_EQ(find(kConfig)->revision, "V7.0");
  EXPECT_EQ(find(At(6)), nullptr);  // OFFLINE answers NO_DEVICE
  // The Legacy array shows its disk's own strings.
  ASSERT_NE(find(At(kLegacy)), nullptr);
  EXPECT_EQ(find(At(kLegacy))->revision.substr(0, 2), std::string(TV_HW_CMN_PhysicalDriveTable[3].Device->FirmwareRevision, 2));
  // The ATAPI drive on port 7 is slot 61 of bus 2.
  EXPECT_EQ(TVTargetTable[TV_TARGET_PASS_FIRST].Address, (TV_PATH_PASS << 8 | 7u));
  EXPECT_EQ(TVTargetTable[TV_TARGET_PASS_FIRST].PeripheralType, TV_PERIPHERAL_PASS);
  EXPECT_EQ(TVTargetTable[TV_TARGET_MAX_ARRAY].LdIndex, 0u);
  for (const host::Lun& l : luns) EXPECT_FALSE(l.address.path == TV_PATH_ARRAYS && l.address.target > 9);
}

TEST_F(TargetsTest, VitalProductDataPages) {
  const uint64_t controllerId = TV_AllControllerInfo[0]->ControllerId;
  Guarded b(64);
  ASSERT_TRUE(Vpd(At(1), 0x00, b).ok());
  EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + 10),
            (std::vector<uint8_t>{0, 0, 0, 6, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2}));

  // 80h of RAID arrays: the controller's id in hexadecimal, the same for every array of it.
  Guarded s1(64), s2(64);
  host::Result r1 = Vpd(At(1), 0x80, s1), r2 = Vpd(At(2), 0x80, s2);
  EXPECT_EQ(r1.transferred, 20u);
  EXPECT_EQ(s1.data()[3], 16);
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(controllerId));
  EXPECT_EQ(Text(s1.data() + 4, strlen(hex)), hex);
  EXPECT_EQ(0, memcmp(s1.data(), s2.data(), 20));
  // 80h of a Legacy array: its disk's serial.
  Guarded s7(64);
  EXPECT_EQ(Vpd(At(kLegacy), 0x80, s7).transferred, 24u);
  EXPECT_EQ(Text(s7.data() + 4, 20), std::string(TV_HW_CMN_PhysicalDriveTable[3].Device->Serial, 20));

  // 83h: the controller's id (first byte 0x6x) and the array's id, both little-endian.
  Guarded d1(64), d2(64);
  ASSERT_EQ(Vpd(At(1), 0x83, d1).transferred, 24u);
  ASSERT_EQ(Vpd(At(2), 0x83, d2).transferred, 24u);
  EXPECT_EQ(d1.data()[3], 20);
  EXPECT_EQ(d1.data()[4], 1);
  EXPECT_EQ(d1.data()[5], 3);
  EXPECT_EQ(d1.data()[7], 16);
  EXPECT_EQ(d1.data()[8], 0x60 | (controllerId & 0x0F));
  for (int i = 1; i < 8; i++) EXPECT_EQ(d1.data()[8 + i], uint8_t(controllerId >> (8 * i)));
  uint64_t id1 = 0, id2 = 0;
  memcpy(&id1, d1.data() + 16, 8);
  memcpy(&id2, d2.data() + 16, 8);
  EXPECT_EQ(id1, TVTargetTable[1].Id);
  EXPECT_EQ(id2, TVTargetTable[2].Id);
  EXPECT_NE(id1, id2);
  // The configuration device on bus 1 names no controller of that number: id 0.
  Guarded dc(64);
  ASSERT_EQ(Vpd(kConfig, 0x83, dc).transferred, 24u);
  EXPECT_EQ(dc.data()[8], 0x60);
  for (int i = 9; i < 16; i++) EXPECT_EQ(dc.data()[i], 0);

  // B0h: UNMAP limits of a target that supports it; B1h rotation; B2h provisioning bits.
  Guarded l7(64), l1(64), rot(64), p7(64), p1(64);
  EXPECT_EQ(Vpd(At(kLegacy), 0xB0, l7).transferred, 64u);
  EXPECT_EQ(l7.data()[3], 0x3C);
  EXPECT_EQ(Be32(l7.data() + 20), 0xFFFFu);
  EXPECT_EQ(Be32(l7.data() + 24), TV_UNMAP_MAX_RANGES);
  EXPECT_EQ(Vpd(At(1), 0xB0, l1).transferred, 20u);
  EXPECT_EQ(l1.data()[3], 16);
  EXPECT_EQ(Vpd(At(kLegacy), 0xB1, rot).transferred, 64u);
  EXPECT_EQ(rot.data()[3], 0x3C);
  EXPECT_EQ(Vpd(At(kLegacy), 0xB2, p7).transferred, 8u);
  EXPECT_EQ(p7.data()[5], 0x84);
  EXPECT_EQ(Vpd(At(1), 0xB2, p1).transferred, 8u);
  EXPECT_EQ(p1.data()[5], 0);

  // D7h and D8h: the texts, with the peripheral type first.
  Guarded t1(64), tc(64), i1(64);
  host::Result name = Vpd(At(1), 0xD7, t1);
  EXPECT_EQ(Text(t1.data() + 1, name.transferred - 1), "TESSAVON Array 1 ");
  host::Result controller = Vpd(kConfig, 0xD7, tc);
  EXPECT_EQ(tc.data()[0], TV_PERIPHERAL_CONFIG);
  EXPECT_EQ(Text(tc.data() + 1, controller.transferred - 1), "TESSAVON Controller");
  host::Result device = Vpd(At(1), 0xD8, i1);
  char expected[64];
  snprintf(expected, sizeof expected, "TESSAVON Array Device ID %-16llx", (unsigned long long)TVTargetTable[1].Id);
  EXPECT_EQ(Text(i1.data() + 1, device.transferred - 1), expected);

  // A page with EVPD clear; a page not known.
  Guarded bad(64);
  host::Result evpd0 = Send(rig, At(1), Cdb({SCSIOP_INQUIRY, 0, 0x83, 0, 64, 0}, 6), Direction::kIn, bad.data(), 64);
  EXPECT_EQ(SRB_STATUS(evpd0.srb_status), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(evpd0.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(evpd0.asc(), SCSI_ADSENSE_INVALID_CDB);
  EXPECT_EQ(evpd0.transferred, 0u);
  Guarded other(16);
  EXPECT_TRUE(Vpd(At(1), 0xC5, other).ok());
  for (int i = 0; i < 16; i++) EXPECT_EQ(other.data()[i], 0);
}

TEST_F(TargetsTest, NoAnswerWritesPastTheAllocationLengthOrTheBuffer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    uint32_t buffer;
    uint32_t transfer;
  };
  const Case cases[] = {
      {"VPD 83h into 10 bytes", Cdb({SCSIOP_INQUIRY, 1, 0x83, 0, 255, 0}, 6), 10, 10},
      {"VPD B0h allocation 30", Cdb({SCSIOP_INQUIRY, 1, 0xB0, 0, 30, 0}, 6), 64, 30},
      {"VPD B1h into 40 bytes", Cdb({SCSIOP_INQUIRY, 1, 0xB1, 0, 255, 0}, 6), 40, 40},
      {"VPD D8h into 12 bytes", Cdb({SCSIOP_INQUIRY, 1, 0xD8, 0, 255, 0}, 6), 12, 12},
      {"standard INQUIRY allocation 20", Cdb({SCSIOP_INQUIRY, 0, 0, 0, 20, 0}, 6), 96, 20},
      {"READ CAPACITY(16) allocation 12", Cdb({SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}, 16),
       32, 12},
      {"REPORT LUNS allocation 16", Cdb({SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 12), 64, 16},
      {"MODE SENSE 3Fh allocation 28", Cdb({SCSIOP_MODE_SENSE, 0, 0x3F, 0, 28, 0}, 6), 64, 24},
      {"REQUEST SENSE into 18 bytes", Cdb({SCSIOP_REQUEST_SENSE, 0, 0, 0, 252, 0}, 6), 18, 18},
      {"REQUEST SENSE allocation 8", Cdb({SCSIOP_REQUEST_SENSE, 0, 0, 0, 8, 0}, 6), 64, 8},
      {"REQUEST SENSE allocation 0", Cdb({SCSIOP_REQUEST_SENSE, 0, 0, 0, 0, 0}, 6), 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded out(c.buffer);
    host::Result r = Send(rig, At(kLegacy), c.cdb, Direction::kIn, out.data(), c.buffer, out.bytes.size());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.transferred, c.transfer);
    EXPECT_TRUE(out.GuardIntact());
  }
  // REQUEST SENSE answers fixed-format sense data: no sense is pending, autosense carries errors.
  Guarded sense(18);
  ASSERT_TRUE(Send(rig, At(1), Cdb({SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 6), Direction::kIn, sense.data(), 18,
                   sense.bytes.size())
                  .ok());
  const uint8_t noSense[18] = {0x70, 0, SCSI_SENSE_NO_SENSE, 0, 0, 0, 0, 10};
  EXPECT_EQ(0, memcmp(sense.data(), noSense, sizeof noSense));
  // An answer never goes into a buffer that the request gives for data out or for no direction.
  for (const Direction direction : {Direction::kOut, Direction::kNone}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direction == Direction::kOut ? ", data out" : ", no direction"));
      Guarded out(c.buffer);
      host::Result r = Send(rig, At(kLegacy), c.cdb, direction, out.data(), c.buffer, out.bytes.size());
      EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
      EXPECT_EQ(r.transferred, 0u);
      EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xEE; }));
    }
  }
}

TEST_F(TargetsTest, ReadCapacityModeSenseAndReportLuns) {
  auto capacity10 = [&](uint32_t handle, uint8_t* out) {
    return Send(rig, At(handle), Cdb({SCSIOP_READ_CAPACITY}, 10), Direction::kIn, out, 8);
  };
  uint8_t c[32];
  EXPECT_EQ(SRB_STATUS(capacity10(3, c).srb_status), SRB_STATUS_NO_DEVICE);  // 20479 sectors
  ASSERT_TRUE(capacity10(4, c).ok());
  EXPECT_EQ(Be32(c), 20479u);
  EXPECT_EQ(Be32(c + 4), 512u);
  ASSERT_TRUE(capacity10(5, c).ok());
  EXPECT_EQ(Be32(c), 0xFFFFFFFFu);
  ASSERT_TRUE(Send(rig, At(5), Cdb({SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 16),
                   Direction::kIn, c, 32)
                  .ok());
  EXPECT_EQ(Be32(c), 1u);
  EXPECT_EQ(Be32(c + 4), 0u);
  // Unmapped blocks of the Legacy target read as zeros (LBPRZ); the LBA field of RC10 must be 0.
  ASSERT_TRUE(Send(rig, At(kLegacy), Cdb({SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 16),
                   Direction::kIn, c, 32)
                  .ok());
  EXPECT_EQ(c[14], 0x40);
  host::Result lba = Send(rig, At(4), Cdb({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 1}, 10), Direction::kIn, c, 8);
  EXPECT_EQ(SRB_STATUS(lba.srb_status), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(lba.asc(), SCSI_ADSENSE_INVALID_CDB);
  // READ CAPACITY(16) names an LBA only with PMI set.
  std::vector<uint8_t> rc16 = Cdb({SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 32}, 16);
  host::Result named = Send(rig, At(4), rc16, Direction::kIn, c, 32);
  EXPECT_EQ(SRB_STATUS(named.srb_status), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(named.asc(), SCSI_ADSENSE_INVALID_CDB);
  rc16[14] = 1;
  EXPECT_TRUE(Send(rig, At(4), rc16, Direction::kIn, c, 32).ok());

  // MODE SENSE: 3Fh with room for the caching page only; the write cache bit follows the array.
  uint8_t m[64];
  host::Result all = Send(rig, At(1), Cdb({SCSIOP_MODE_SENSE, 0, 0x3F, 0, 28, 0}, 6), Direction::kIn, m, 28);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.transferred, 24u);
  EXPECT_EQ(m[0], 23);
  EXPECT_EQ(m[2], 0x10);
  EXPECT_EQ(m[4], 0x08);
  EXPECT_EQ(m[5], 0x12);
  EXPECT_EQ(m[6], 0x01);  // RCD: no read cache, no write cache
  host::Result both = Send(rig, At(kCached), Cdb({SCSIOP_MODE_SENSE, 0, 0x3F, 0, 64, 0}, 6), Direction::kIn, m, 64);
  EXPECT_EQ(both.transferred, 36u);
  EXPECT_EQ(m[6], 0x05);
  EXPECT_EQ(m[24], 0x1C);
  EXPECT_EQ(SRB_STATUS(Send(rig, At(1), Cdb({SCSIOP_MODE_SENSE, 0, 0x3F, 0, 3, 0}, 6), Direction::kIn, m, 3)
                           .srb_status),
            SRB_STATUS_ERROR);
  host::Result page = Send(rig, At(1), Cdb({SCSIOP_MODE_SENSE, 0, 0x0A, 0, 64, 0}, 6), Direction::kIn, m, 64);
  EXPECT_EQ(SRB_STATUS(page.srb_status), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(page.asc(), SCSI_ADSENSE_ILLEGAL_COMMAND);

  // REPORT LUNS with 16 bytes: one entry, list length 8.
  uint8_t l[16];
  host::Result luns = Send(rig, At(1), Cdb({SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 12), Direction::kIn, l, 16);
  ASSERT_TRUE(luns.ok());
  EXPECT_EQ(luns.transferred, 16u);
  EXPECT_EQ(Be32(l), 8u);
  EXPECT_EQ(l[9], 0);

  // VERIFY inside and past the array; an unknown command.
  EXPECT_TRUE(Send(rig, At(4), Cdb({SCSIOP_VERIFY, 0, 0, 0, 0x4F, 0xF0, 0, 0, 0x10, 0}, 10), Direction::kNone, nullptr, 0)
                  .ok());
  host::Result verify =
      Send(rig, At(4), Cdb({SCSIOP_VERIFY, 0, 0, 0, 0x4F, 0xF0, 0, 0, 0x11, 0}, 10), Direction::kNone, nullptr, 0);
  EXPECT_EQ(verify.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(verify.asc(), SCSI_ADSENSE_INVALID_CDB);
  host::Result unknown = Send(rig, At(1), Cdb({0xE5}, 10), Direction::kIn, l, 16);
  EXPECT_EQ(SRB_STATUS(unknown.srb_status), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(unknown.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(unknown.asc(), SCSI_ADSENSE_ILLEGAL_COMMAND);
  EXPECT_EQ(unknown.ascq(), 0);
  EXPECT_EQ(unknown.transferred, 0u);
}

TEST_F(TargetsTest, TheTableIsRebuiltWithoutLosingCountsOfRequestsInFlight) {
  TVTargetTable[1].Outstanding = 2;
  TVTargetTable[1].UnmapOutstanding = 1;
  TVInitLogicalArrays();
  EXPECT_EQ(TVTargetTable[1].Outstanding, 2);
  EXPECT_EQ(TVTargetTable[1].UnmapOutstanding, 1u);
  EXPECT_EQ(TVTargetTable[1].Address, 2u);
  TVTargetTable[1].Outstanding = 0;
  TVTargetTable[1].UnmapOutstanding = 0;
}

}  // namespace
