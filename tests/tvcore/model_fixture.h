// Arrays and disks for the configuration model, driver and map tests, built on a started core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "core_host.h"
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"

namespace tvtest {

constexpr uint64_t kRegionStart = 0x100000;  // the 512 MiB reserve in 512-byte sectors

// The metadata gap between an element's region start and its data, in sectors.
inline uint64_t DataGap(bool is4K) { return 0xA00000 / (is4K ? 4096 : 512); }

// An array installed at its handle: every element on a disk of its own (disk id idBase + index,
// device handle 0x100 x handle + index, sub id 9), regions at 512 MiB, data 10 MiB behind them.
TV_CoreLogicalDevice* MakeArray(uint32_t handle, uint32_t level, uint32_t spans, uint32_t elements, bool is4K = false,
                                uint64_t dataSize = 0x100000);
// The same record, not installed.
TV_CoreLogicalDevice* MakeLooseArray(uint32_t handle, uint32_t level, uint32_t spans, uint32_t elements,
                                     bool is4K = false, uint64_t dataSize = 0x100000);
// Makes the array's first member drive 1 of the drive table, an NVMe drive (or a member naming no
// drive again).
void SetNVMeMembers(TV_CoreLogicalDevice* array, bool nvme);
inline uint64_t DiskIdOf(uint32_t handle, uint32_t index) { return 0x10000ull * handle + index; }

// A disk record appended to a list (the main list by default); records live until the test ends.
TV_CorePhysicalDevice* AddDisk(uint64_t id, uint16_t deviceHandle, uint16_t subId, uint32_t type = TV_PHYS_MEMBER,
                               TV_PhysicalDeviceListHead* list = &TV_PhysicalDeviceList);
TV_CorePhysicalDevice* AddConfiguredDisk(uint64_t id, uint16_t deviceHandle, uint16_t subId);

// A host request record of an array.
struct Request {
  HostRecord record;
  int completions = 0;
  TV_IOC* ioc() { return &record.ioc; }
};
// Requests addressed to an array (Handle and DeviceKey), counting their completions.
Request* NewRequest(uint32_t handle, uint64_t lba, uint32_t count, uint32_t flags = TV_IOC_READ);
// The requests in the order their callbacks ran.
extern std::vector<TV_IOC*> g_completed;

// Takes every free block of the core heap: allocations fail until ReleaseHeap.
void ExhaustHeap();
void ReleaseHeap();

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The core the tests run on: the small one, unless a suite needs more memory.
  virtual void StartCore() { StartSmallCore(host); }
  CoreHost host;
};

}  // namespace tvtest
