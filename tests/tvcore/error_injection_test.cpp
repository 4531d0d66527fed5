// Error-injection points on the test bus: an armed point fails the IOs through its step with 25
// as often as it was armed and for the device it names, and the write-hole point stays quiet
// while no stripe's parity is held dirty.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "io_fixture.h"
#include "parity_core_fixture.h"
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
  // A mirror whose members are in the disk list, as the drive-error commit that ends a write
  // which lost a copy revalidates the array against it.
  TV_CoreLogicalDevice* MakeMirror(uint32_t handle) {
    TV_CoreLogicalDevice* array = MakeBusArray(handle, TV_LEVEL_MIRRORED, 1, 2);
    for (uint32_t e = 0; e < 2; e++) {
      const TV_DeviceKey& key = array->SpanTable[0][e].Key;
      AddDisk(key.DeviceId, key.DeviceHandle, key.SubId);
    }
    return array;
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
    TV_CoreLogicalDevice* target = MakeMirror(c.target);
    TV_CoreLogicalDevice* other = MakeMirror(c.other);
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
  TV_CoreLogicalDevice* mirror = MakeMirror(1);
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

// ---- Points of the parity machines ----------------------------------------------------------------

// The continuations the machines hand to the bus, the copy service and the XOR service.
std::set<TV_IocCallback> gContinuations;
TV_IocCallback gBus, gCopy, gXor;
void Recorded(TV_IOC* ioc, TV_IocCallback service) {
  gContinuations.insert(ioc->ExternalSavedCallback);
  service(ioc);
}

class ParityPoints : public ParityCoreTest {
 protected:
  void SetUp() override {
    ParityCoreTest::SetUp();
    TV_ReadAheadEnable = 0;
    gBus = TV_Services->OsBusIo[0], gCopy = TV_Services->OsSgCopy, gXor = TV_Services->OsSgXor;
    TV_Services->OsBusIo[0] = [](TV_IOC* ioc) { Recorded(ioc, gBus); };
    TV_Services->OsSgCopy = [](TV_IOC* ioc) { Recorded(ioc, gCopy); };
    TV_Services->OsSgXor = [](TV_IOC* ioc) { Recorded(ioc, gXor); };
  }
  void TearDown() override {
    TV_Services->OsBusIo[0] = gBus, TV_Services->OsSgCopy = gCopy, TV_Services->OsSgXor = gXor;
    ParityCoreTest::TearDown();
  }
  static TV_IocCallback RoutineOf(const TV_ErrorInjectionEntry* table, uint32_t count, const char* name) {
    for (uint32_t k = 1; k < count; k++)
      if (!strcmp(table[k].Name, name)) return table[k].Routine;
    return nullptr;
  }
};

// Each parity machine's bad-block and memory-transfer points name steps the machine really
// continues in: a member read's completion and the end of one of its copies or XORs.
TEST_F(ParityPoints, EachMachinesPointsNameStepsItRunsThrough) {
  struct Case {
    const char* machine;
    uint32_t direction;
    uint64_t lba;
    uint32_t count;
    int failed;  // the element the map refuses, or -1
    bool critical, forced;
    const char *bbr, *mem;
  } const cases[] = {
      {"read-modify-write", TV_IOC_WRITE, 40, 10, -1, false, true, "BBR_TV_UncachedRMWStripeDoneRead",
       "MEM_TV_UncachedRMWStripeDoneXor"},
      {"single-unit write", TV_IOC_WRITE, 40, 10, -1, false, false, "BBR_TV_UncachedNonStripeWriteDoneOldDataReads",
       "MEM_TV_UncachedNonStripeWriteDoneGenXorData"},
      {"data rebuild", TV_IOC_WRITE, 40, 10, 1, false, false, "BBR_TV_UncachedNonStripeWriteDataRebuildDoneReadData",
       "MEM_TV_UncachedNonStripeWriteDataRebuildDoneParityMove"},
      {"read rebuild", TV_IOC_READ, 40, 10, 1, false, false, "BBR_TV_ReadRebuildDoneRead", "MEM_TV_ReadRebuildDoneXor"},
      {"stripe read", TV_IOC_READ, 40, 150, -1, true, false, "BBR_TV_StripeReadDoneRead",
       "MEM_TV_StripeReadDoneMemoryMove"},
  };
  uint32_t handle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    fixtures::ParityModel model({});
    TV_CoreLogicalDevice* array = Filled(handle, 4, 1, false, false, &model);
    if (c.forced) array->ArrayFlags |= 0x100;  // every write piece takes the read-modify-write
    if (c.critical) array->State = TV_LD_CRITICAL;
    if (c.failed >= 0) array->SpanTable[0][c.failed].Flags |= TV_ELEMENT_FAILED;
    const TV_IocCallback bbr = RoutineOf(TV_ErrorInjectionTableBBR, TV_ErrorInjectionCountBBR, c.bbr);
    const TV_IocCallback mem = RoutineOf(TV_ErrorInjectionTableMEM, TV_ErrorInjectionCountMEM, c.mem);
    ASSERT_NE(bbr, nullptr);
    ASSERT_NE(mem, nullptr);
    gContinuations.clear();
    if (c.direction == TV_IOC_WRITE) {
      WriteChecked(handle, c.lba, c.count, 70 + handle, false, &model);
    } else {
      ExpectReadBack(handle, c.lba, c.count, false);
    }
    EXPECT_TRUE(gContinuations.count(bbr)) << c.bbr;
    EXPECT_TRUE(gContinuations.count(mem)) << c.mem;
    handle++;
  }
}

}  // namespace
}  // namespace tvtest
