// What other layers ask the controller layer about an array's members, answered from the drive
// table: the drive a member's device handle names, the controller model of any member, and the
// ATAPI drives the pass-through targets present.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/common.h"
#include "tv/logical_device.h"

namespace {

struct Drives : testing::Test {
  static constexpr uint32_t kHandle = 9;
  TV_HW_DeviceRecord devices[10]{};
  TV_HW_CommonCtrlInfo controllers[2]{};
  TV_CoreLogicalDevice array{};
  TV_CoreLogicalElement elements[2]{};
  TV_CoreLogicalElement* spans[1] = {elements};

  void SetUp() override {
    for (uint32_t i = 0; i < 10; i++) {
      devices[i].DriveId = 0x1000 + i;
      devices[i].Port = i;
      TV_HW_CMN_PhysicalDriveTable[i] = TV_HW_PhysicalDrive{};
      TV_HW_CMN_PhysicalDriveTable[i].Device = &devices[i];
      TV_HW_CMN_PhysicalDriveTable[i].ControllerIndex = i < 5 ? 0 : 1;
    }
    TV_HW_CMN_PhysicalDriveCount = 10;
    TV_AllControllerInfo[0] = &controllers[0];
    TV_AllControllerInfo[1] = &controllers[1];
    TV_HW_CMN_ControllerCount = 2;
    array.SpanCount = 1;
    array.ElementsPerSpan = 2;
    array.SpanTable = spans;
    TV_CoreLogicalDeviceTable[kHandle] = &array;
  }
  void TearDown() override {
    TV_CoreLogicalDeviceTable[kHandle] = nullptr;
    TV_AllControllerInfo[0] = TV_AllControllerInfo[1] = nullptr;
    TV_HW_CMN_ControllerCount = 0;
    for (auto& entry : TV_HW_CMN_PhysicalDriveTable) entry = TV_HW_PhysicalDrive{};
    TV_HW_CMN_PhysicalDriveCount = 0;
  }
};

TEST_F(Drives, TheFirstMemberNamingADriveDecidesWhetherAnArrayIsOnNVMe) {
  struct Case {
    uint16_t first, second;
    uint32_t nvmeIndex;  // the table entry that is NVMe
    uint32_t expected;
  };
  const Case cases[] = {
      {70, 3, 2, 1},  // 70 names no drive: handle 3 is entry 2
      {70, 3, 3, 0},
      {0, 3, 0, 1},  // 0 and 1 both name the first entry
      {1, 3, 0, 1},
      {70, 80, 0, 0},  // no member names a drive
      {11, 3, 2, 0},   // handle 11 is past the drive count: it decides, and names nothing
  };
  for (const Case& c : cases) {
    for (auto& d : devices) d.Flags = 0;
    devices[c.nvmeIndex].Flags = TV_HW_DEV_NVME;
    elements[0].Key.DeviceHandle = c.first;
    elements[1].Key.DeviceHandle = c.second;
    EXPECT_EQ(TV_HW_CMN_IsNVMeLogicalDevice(kHandle), c.expected) << c.first << ", " << c.second;
  }
  EXPECT_EQ(TV_HW_CMN_IsNVMeLogicalDevice(kHandle + 1), 0u);
}

TEST_F(Drives, AnyMemberOnAController0B60Counts) {
  elements[0].Key.DeviceId = devices[1].DriveId;
  elements[1].Key.DeviceId = devices[7].DriveId;
  EXPECT_EQ(TV_HW_CMN_ArrayOnDevice0B60(kHandle), 0u);
  controllers[1].DeviceId = 0x0B60;  // the second member's controller
  EXPECT_EQ(TV_HW_CMN_ArrayOnDevice0B60(kHandle), 1u);
  elements[1].Key.DeviceId = 0x9999;  // a member on no known drive
  EXPECT_EQ(TV_HW_CMN_ArrayOnDevice0B60(kHandle), 0u);
}

TEST_F(Drives, AtMostEightAtapiDrivesAreListed) {
  for (uint32_t i = 0; i < 10; i++) {
    devices[i].Flags = i == 0 ? 0 : TV_HW_DEV_ATAPI;  // nine ATAPI drives after a disk
    memcpy(devices[i].Vendor, "VENDORX ", 8);
    memset(devices[i].Model, ' ', sizeof devices[i].Model);
    memcpy(devices[i].Model, "DVD\0junk", 8);
    memcpy(devices[i].FirmwareRevision, "1.00    ", 8);
    snprintf(devices[i].Serial, sizeof devices[i].Serial, "SER%u", i);
  }
  TV_HW_AtapiRecord out[TV_HW_MAX_ATAPI + 1];
  memset(out, 0xAB, sizeof out);
  ASSERT_EQ(TV_HW_CMN_ListAtapiDevices(out), 8u);
  EXPECT_EQ(out[0].DriveId, devices[1].DriveId);
  EXPECT_EQ(out[0].DriveNumber, 2);
  EXPECT_EQ(out[0].One, 1);
  EXPECT_EQ(out[0].Port, 1);
  EXPECT_EQ(std::string(out[0].Product, 16), "DVD             ");
  EXPECT_EQ(std::string(out[0].Revision, 4), "1.00");
  EXPECT_EQ(std::string(out[7].Serial), "SER8");
  EXPECT_EQ(out[8].DriveId, 0xABABABABABABABABull);  // nothing past the eighth record
}

// The ATA code of a drive command follows the capability word and leaves it updated: the upper
// bits of the answer carry the word, the low byte the code (0: not supported).
TEST(DriveFeatureCode, CodesFollowTheCapabilityWord) {
  struct Case {
    uint32_t subcode, word, code, after;
  };
  const Case cases[] = {
      {0x4000, 0x20, 0x02, 0x60},   {0x4000, 0x00, 0x00, 0x00},  {0x4001, 0x60, 0x82, 0x20},
      {0x4002, 0x80, 0xAA, 0x180},  {0x4002, 0x20, 0x00, 0x20},  {0x4003, 0x180, 0x55, 0x80},
      {0x4004, 0x201, 0xEA, 0x201}, {0x4004, 0x200, 0xE7, 0x200}, {0x4005, 0x21, 0x00, 0x21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.subcode) + " on " + std::to_string(c.word));
    uint32_t word = c.word;
    const uint32_t answer = TV_HW_CMN_DriveFeatureCode(c.subcode, &word);
    EXPECT_EQ(answer & 0xFF, c.code);
    EXPECT_EQ(word, c.after);
    EXPECT_EQ(answer >> 8, c.after >> 8);
  }
}

}  // namespace
