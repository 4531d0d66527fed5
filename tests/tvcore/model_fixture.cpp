/*
 * Builds arrays, disks and requests on a started core and takes them down again after each test.
 * Array records come from the core and get elements whose ids and handles follow from the array's
 * handle; disks and requests live in static deques, so pointers to them hold until TearDown. A
 * request's IOC carries a callback that records its completion, which tests read from the request
 * or, in order, from g_completed. SetUp must start the core before it resets the tables, and
 * TearDown first gives back heap blocks a test still holds.
 */
#include "model_fixture.h"

#include <cstring>
#include <memory>

#include "hw/common.h"
#include "tv/malloc.h"

namespace tvtest {
std::vector<TV_IOC*> g_completed;
namespace {
std::deque<TV_CorePhysicalDevice> g_disks;
std::deque<Request> g_requests;
std::vector<void*> g_heapHogs;
TV_HW_DeviceRecord g_nvmeDrive;

void ClearDriveTable() {
  TV_HW_CMN_PhysicalDriveTable[0] = TV_HW_PhysicalDrive{};
  TV_HW_CMN_PhysicalDriveCount = 0;
}

void CountCompletion(TV_IOC* ioc) {
  g_completed.push_back(ioc);
  for (Request& request : g_requests) {
    if (request.ioc() == ioc) request.completions++;
  }
}

uint64_t CapacityOf(uint32_t level, uint32_t spans, uint32_t elements, uint64_t dataSize) {
  switch (level) {
    case TV_LEVEL_STRIPED:
      // With three or more elements a span gives up one for parity; with one or two it holds the
      // data of a single element. Two spans of three elements of 0x100000 sectors give 2 * 2 *
      // 0x100000 = 0x400000.
      return (elements >= 3 ? elements - 1 : 1) * spans * dataSize;
    case TV_LEVEL_VOLUME:
      return spans * dataSize;
    case TV_LEVEL_LEGACY:
      return dataSize;
    default:
      return spans * dataSize;
  }
}
}  // namespace

TV_CoreLogicalDevice* MakeLooseArray(uint32_t handle, uint32_t level, uint32_t spans, uint32_t elements, bool is4K,
                                     uint64_t dataSize) {
  TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(spans, elements, 1, 0);
  EXPECT_NE(array, nullptr);
  if (!array) return nullptr;
  array->Level = level;
  array->State = TV_LD_NORMAL;
  array->Key.DeviceId = 0xA0000 + handle;
  array->Key.DeviceHandle = (uint16_t)handle;
  array->StripeSize = level == TV_LEVEL_VOLUME ? spans : 128;
  array->Is4K = is4K;
  array->Capacity = CapacityOf(level, spans, elements, dataSize);
  for (uint32_t s = 0; s < spans; s++) {
    for (uint32_t e = 0; e < elements; e++) {
      const uint32_t index = s * elements + e;
      TV_CoreLogicalElement& element = array->SpanTable[s][e];
      element.Key.DeviceId = DiskIdOf(handle, index);
      element.Key.DeviceHandle = (uint16_t)(0x100 * handle + index);
      element.Key.SubId = 9;
      element.RegionStart = kRegionStart;
      element.DataStart = kRegionStart + DataGap(is4K);
      element.DataSize = dataSize;
      element.RegionSize = dataSize + DataGap(is4K);
    }
  }
  // The redundancy class depends on the level and the elements per span, so these must be set
  // before.
  TV_LdSetRedundancyClass(array);
  TV_InstallLogicalDeviceDrivers(array);
  return array;
}

TV_CoreLogicalDevice* MakeArray(uint32_t handle, uint32_t level, uint32_t spans, uint32_t elements, bool is4K,
                                uint64_t dataSize) {
  TV_CoreLogicalDevice* array = MakeLooseArray(handle, level, spans, elements, is4K, dataSize);
  TV_CoreLogicalDeviceTable[handle] = array;
  // Gets only the handle, so the array must already be in the table.
  TV_LdSelectIoDispatch(handle);
  return array;
}

void SetNVMeMembers(TV_CoreLogicalDevice* array, bool nvme) {
  g_nvmeDrive = TV_HW_DeviceRecord{};
  g_nvmeDrive.Flags = TV_HW_DEV_NVME;
  TV_HW_CMN_PhysicalDriveTable[0] = TV_HW_PhysicalDrive{};
  TV_HW_CMN_PhysicalDriveTable[0].Device = &g_nvmeDrive;
  TV_HW_CMN_PhysicalDriveCount = 1;
  // Handle 1 names the single entry of the drive table. The other value is the one MakeLooseArray
  // gave this element, 0x100 or more for an installed array, which lies beyond a table of one
  // drive.
  array->SpanTable[0][0].Key.DeviceHandle = nvme ? 1 : static_cast<uint16_t>(0x100 * array->Key.DeviceHandle);
}

// A disk record appended at the end of a chain of records.
static TV_CorePhysicalDevice* AppendDisk(TV_CorePhysicalDevice** chain, uint64_t id, uint16_t deviceHandle,
                                         uint16_t subId, uint32_t type) {
  // A deque does not move its records when it grows at the end, so the Next links and the returned
  // pointers stay valid.
  TV_CorePhysicalDevice& disk = g_disks.emplace_back();
  disk.DeviceId = id;
  disk.DeviceHandle = deviceHandle;
  disk.SubId = subId;
  disk.Type = type;
  disk.Capacity = 0x10000000;
  while (*chain) chain = &(*chain)->Next;
  *chain = &disk;
  return &disk;
}

TV_CorePhysicalDevice* AddDisk(uint64_t id, uint16_t deviceHandle, uint16_t subId, uint32_t type,
                               TV_PhysicalDeviceListHead* list) {
  TV_CorePhysicalDevice* disk = AppendDisk(&list->pHead, id, deviceHandle, subId, type);
  disk->Presence = 0x2000;
  disk->State = TV_PHYS_ONLINE;
  // Lookups stop at Count, so a disk that is linked but not counted would not be found.
  list->Count++;
  list->OtherCount++;
  return disk;
}

TV_CorePhysicalDevice* AddConfiguredDisk(uint64_t id, uint16_t deviceHandle, uint16_t subId) {
  return AppendDisk(&TV_ConfigPhysicalDeviceList, id, deviceHandle, subId, TV_PHYS_MEMBER);
}

Request* NewRequest(uint32_t handle, uint64_t lba, uint32_t count, uint32_t flags) {
  Request& request = g_requests.emplace_back();
  TV_IOC* ioc = request.ioc();
  ioc->Handle = (uint16_t)handle;
  ioc->DeviceKey = handle;
  ioc->Lba = lba;
  ioc->LineLba = lba;
  ioc->SectorCount = count;
  ioc->Flags = flags;
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = CountCompletion;
  return &request;
}

void ExhaustHeap() {
  // Halving the size whenever an allocation fails fills ever smaller gaps: 64 MiB, 32 MiB and so
  // on down to 64 bytes.
  for (uint32_t size = 64 * kMiB; size >= 64; size /= 2) {
    while (void* p = TV_MALLOC(size)) g_heapHogs.push_back(p);
  }
}

void ReleaseHeap() {
  for (void* p : g_heapHogs) TV_FREE(p);
  g_heapHogs.clear();
}

void ModelTest::SetUp() {
  g_completed.clear();
  StartCore();
  TV_ResetConfigModel();
  TV_InterruptLock = TV_InterruptLockHooks{};
  TV_HW_CMN_DeferredIoList.Head = TV_HW_CMN_DeferredIoList.Tail = nullptr;
  for (TV_HW_IocList* list : {&TV_HW_CMN_ContinuationDpcList, &TV_HW_CMN_MirrorFanoutDpcList})
    list->Head = list->Tail = nullptr;
  TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
  ClearDriveTable();
  // Cleared last, so tests that search the log do not meet messages of the start.
  host.log.clear();
}

void ModelTest::TearDown() {
  ReleaseHeap();
  g_disks.clear();
  g_requests.clear();
  g_completed.clear();
  ClearDriveTable();
  TV_ResetConfigModel();
}

}  // namespace tvtest
