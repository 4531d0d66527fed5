// Error-injection points on the test bus: an armed point fails the IOs through its step with 25
// as often as it was armed and for the device it names, and the write-hole point stays quiet
// while no stripe's parity is held dirty.
#include <gtest/gtest.h>

#include <cstring>

#include "io_fixture.h"
#include "tv/error_injection.h"
#include "tv/logical_device.h"
#include "tv/parity.h"
#include "tv/tasks.h"

namespace tvtest {
namespace {

constexpr uint32_t kFullStripeWrites = 7, kUnbufferedIos = 4, kWriteHole = 25;

class ErrorInjection : public IoTest {
 protected:
  void StartCore() override { StartNVMeCore(host); }
  void SetUp() override {
    IoTest::SetUp();
    TV_Services->AlignedIoPolicy = 1;
  }
  void TearDown() override {
    for (uint32_t k = 1; k < TV_ErrorInjectionCount; k++) TV_ErrorInjectionTable[k].Remaining = 0;
    TV_OpenWriteHoles = 0;
    IoTest::TearDown();
  }
  // One write of `sectors` at 0, through the whole stack; its final status.
  uint32_t WriteAt(uint32_t handle, uint32_t sectors) {
    HostIo* write = NewIo(handle, 0, sectors, TV_IOC_WRITE, handle);
    Perform(write);
    EXPECT_EQ(write->completions, 1);
    return write->status();
  }
  static uint32_t FailedElements(const TV_CoreLogicalDevice* array) {
    uint32_t failed = 0;
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++)
      failed += (array->SpanTable[0][e].Flags & TV_ELEMENT_FAILED) != 0;
    return failed;
  }
  static uint32_t StripeSectors(const TV_CoreLogicalDevice* array) {
    return (array->ElementsPerSpan - 1) * (array->Is4K ? 16u : 128u);
  }
};

// Armed twice for any device, the full-stripe point fails two member writes of the next stripe
// (which then fails as two lost members do) and stays quiet for the stripe after it.
TEST_F(ErrorInjection, ACountOfTwoFailsTwoMemberWritesThenStaysQuiet) {
  TV_CoreLogicalDevice* first = MakeBusArray(1, TV_LEVEL_STRIPED, 1, 4, false, 0x4000);
  TV_CoreLogicalDevice* second = MakeBusArray(2, TV_LEVEL_STRIPED, 1, 4, false, 0x4000);
  ASSERT_EQ(TV_ArmErrorInjection(TV_INJECTION_PLAIN, kFullStripeWrites, 2, 0), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ErrorInjectionTable[kFullStripeWrites].DeviceFilter, 0xFFFFu);
  EXPECT_EQ(WriteAt(1, StripeSectors(first)), TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(TV_ErrorInjectionTable[kFullStripeWrites].Remaining, 0u);
  EXPECT_EQ(WriteAt(2, StripeSectors(second)), TV_STATUS_SUCCESS);
  EXPECT_EQ(FailedElements(second), 0u);
}

// A point armed for array 3 lets the writes of array 4 pass and fails array 3's own; one armed
// for a member device fails only that member's write.
TEST_F(ErrorInjection, AFilterFiresOnlyForItsArrayOrDevice) {
  struct Case {
    const char* name;
    uint32_t target, other, filter;
    uint32_t failed;
  } const cases[] = {{"array 3", 3, 4, 3, 2}, {"array 5's element 1", 5, 6, 0x501, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* target = MakeBusArray(c.target, TV_LEVEL_MIRRORED, 1, 2);
    TV_CoreLogicalDevice* other = MakeBusArray(c.other, TV_LEVEL_MIRRORED, 1, 2);
    ASSERT_EQ(TV_ArmErrorInjection(TV_INJECTION_PLAIN, kUnbufferedIos, 5, c.filter), TV_STATUS_SUCCESS);
    EXPECT_EQ(WriteAt(c.other, 8), TV_STATUS_SUCCESS);
    EXPECT_EQ(FailedElements(other), 0u);
    EXPECT_EQ(TV_ErrorInjectionTable[kUnbufferedIos].Remaining, 5u) << "nothing fired for the other array";
    EXPECT_EQ(WriteAt(c.target, 8), c.failed == 2 ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS);
    EXPECT_EQ(TV_ErrorInjectionTable[kUnbufferedIos].Remaining, 5u - c.failed);
    if (c.failed == 1) {
      EXPECT_EQ(target->SpanTable[0][0].Flags & TV_ELEMENT_FAILED, 0u);
      EXPECT_NE(target->SpanTable[0][1].Flags & TV_ELEMENT_FAILED, 0u);
    }
  }
}

// The write-hole point fires on a successful member write only while a write hole is open.
TEST_F(ErrorInjection, TheWriteHolePointFiresOnlyWhileAHoleIsOpen) {
  TV_CoreLogicalDevice* mirror = MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 2);
  ASSERT_EQ(TV_ArmErrorInjection(TV_INJECTION_PLAIN, kWriteHole, 1, 0), TV_STATUS_SUCCESS);
  EXPECT_EQ(WriteAt(1, 8), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ErrorInjectionTable[kWriteHole].Remaining, 1u);
  TV_OpenWriteHoles = 1;
  EXPECT_EQ(WriteAt(1, 8), TV_STATUS_SUCCESS) << "the other copy holds the data";
  EXPECT_EQ(TV_ErrorInjectionTable[kWriteHole].Remaining, 0u);
  EXPECT_EQ(FailedElements(mirror), 1u);
}

// Arming refuses the reserved entry and entries past the registered ones of each table.
TEST_F(ErrorInjection, ArmingChecksTheTableAndIndex) {
  const uint32_t counts[] = {TV_ErrorInjectionCount, TV_ErrorInjectionCountBBR, TV_ErrorInjectionCountMEM};
  EXPECT_EQ(counts[0], 26u);
  EXPECT_EQ(counts[1], 12u);
  EXPECT_EQ(counts[2], 22u);
  for (uint32_t table = 0; table < 3; table++) {
    EXPECT_EQ(TV_ArmErrorInjection(table, 0, 1, 0), TV_STATUS_INVALID_REQUEST);
    EXPECT_EQ(TV_ArmErrorInjection(table, counts[table], 1, 0), TV_STATUS_INVALID_REQUEST);
    EXPECT_EQ(TV_ArmErrorInjection(table, counts[table] - 1, 0, 0), TV_STATUS_SUCCESS);
  }
  EXPECT_EQ(TV_ArmErrorInjection(3, 1, 1, 0), TV_STATUS_INVALID_REQUEST);
  EXPECT_EQ(TV_ErrorInjectionTable[0].Remaining, 0u);
}

}  // namespace
}  // namespace tvtest
