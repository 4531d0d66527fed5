// Region by region: while a background task works on one region of an array, IO that overlaps
// the region is held and the IO already in flight over it is counted down; IO elsewhere goes on to
// the layout that serves it.
#include "tv/address_maps.h"
#include "tv/entry.h"
#include "tv/tasks.h"
#include "tv_drivers_private.h"
#include "tv_maps_private.h"

#define TV_REGION_WHOLE_ARRAY 0xFFFFFFFFu

struct TV_Region {
  uint64_t Start;
  uint32_t Size;  // all ones: the whole array; 0: no region
};

static TV_Region TV_TaskRegion(const TV_CoreLogicalDevice* array) {
  if (!array->pTransform) return {0, 0};
  return {array->pTransform->ProtectRegionStart, array->pTransform->ProtectRegionSectorCount};
}

static TV_Region TV_NVMeRegion(const TV_CoreLogicalDevice* array) {
  return {array->NVMeRegionStart, array->NVMeRegionSize};
}

// The entry drivers hold every IO of a whole-array region.
static uint32_t TV_HoldsIo(const TV_IOC* ioc, TV_Region region) {
  if (region.Size == TV_REGION_WHOLE_ARRAY) return 1;
  if (region.Size == 0) return 0;
  return TV_RangesOverlap(ioc->Lba, ioc->Lba + TV_IoSpan(ioc) - 1, region.Start, region.Start + region.Size - 1);
}

// The exit drivers end a whole-array region at the capacity, or 0xFFFFFFFE past its start.
static uint32_t TV_CountsIo(const TV_IOC* ioc, const TV_CoreLogicalDevice* array, TV_Region region) {
  if (region.Size == 0) return 0;
  uint64_t last = region.Start + region.Size - 1;
  if (region.Size == TV_REGION_WHOLE_ARRAY)
    last = array->Capacity >= 0xFFFFFFFEull ? array->Capacity : region.Start + 0xFFFFFFFEull;
  return TV_RangesOverlap(ioc->Lba, ioc->Lba + TV_IoSpan(ioc) - 1, region.Start, last);
}

// ---- Entry drivers -----------------------------------------------------------------------------

// IO outside the region: below it to this layout, beyond it to the layout the task builds. An
// array without a second layout (a scan's rewrite of one step) serves both sides itself.
static TV_IocCallback TV_RegionPassOn(const TV_IOC* ioc, const TV_CoreLogicalDevice* array, TV_Region region) {
  const TV_CoreLogicalDevice* partner = array->TransformPartner;
  TV_IocCallback entry;
  if (array->TaskKind == TV_TASK_COPY || !partner)
    entry = array->Slots.EntryDriver;
  else if (region.Start < array->Capacity && ioc->Lba + TV_IoSpan(ioc) - 1 < region.Start)
    entry = array->Slots.EntryDriver;
  else
    entry = partner->Slots.EntryDriver;
  return entry ? entry : TV_FailIoDriver;
}

void TV_RegionHoldEntryDriver(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_HoldTarget(ioc);
  if (!array) return;
  const TV_Region region = TV_TaskRegion(array);
  if (TV_HoldsIo(ioc, region)) {
    TV_HoldIoc(array, ioc);
    return;
  }
  TV_RegionPassOn(ioc, array, region)(ioc);
}

void TV_RegionHoldEntryDriverLocked(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_IocArrayHandle(ioc));
  if (array && TV_DriverTable[TV_IocArrayHandle(ioc)].EntryDriver && !TV_HoldsIo(ioc, TV_NVMeRegion(array))) {
    TV_StartGenericIoNVMe(ioc);
    return;
  }
  TV_HoldEntryDriverLocked(ioc);
}

// ---- Exit drivers ------------------------------------------------------------------------------

static void TV_PrintRegionCountAtZero(const TV_IOC* ioc) {
  TV_PRINT("TV_DrainRegionExitDriver: RegionStartedIo = 0 ************* handle %d, route %d, start %I64x, size %d",
           ioc->Handle, ioc->Route, ioc->Lba, ioc->SectorCount);
}

static TV_IOC* TV_RegionCountDown(TV_CoreLogicalDevice* array, const TV_IOC* ioc) {
  bool wasZero = false;
  TV_IOC* drainIoc = TV_DrainCountDown(array, &array->RegionDrainCount, 0, TV_TASKF_REGION_DRAINED, &wasZero);
  if (wasZero) TV_PrintRegionCountAtZero(ioc);
  if (drainIoc) TV_PRINT("TV_DrainRegionExitDriver: called back drainIoc 0x%x", (ULONG)(ULONG_PTR)drainIoc);
  return drainIoc;
}

// The task's own metadata IO runs from the core pool with Flags2 0x40000.
static uint32_t TV_IsTaskMetadataIo(const TV_IOC* ioc) {
  return ioc->Signature == TV_IOC_SIGNATURE && !(ioc->PathFlags & TV_PATH_NVME_POOL) &&
         (ioc->Flags2 & TV_IOC2_TASK_METADATA);
}

void TV_DrainRegionExitDriver(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_IocArrayHandle(ioc));
  if (array && !TV_IsTaskMetadataIo(ioc) && TV_CountsIo(ioc, array, TV_TaskRegion(array))) {
    TV_IOC* drainIoc = TV_RegionCountDown(array, ioc);
    if (drainIoc) drainIoc->Callback(drainIoc);
  }
  ioc->Callback(ioc);
}

void TV_DrainRegionExitDriverNVMe(TV_IOC* ioc) {
  TV_UntrackIocNVMe(ioc);
  TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_IocArrayHandle(ioc));
  if (array && TV_TakeCountedMark(ioc, TV_PATH_REGION_COUNTED)) {
    TV_IOC* drainIoc = TV_RegionCountDown(array, ioc);
    if (drainIoc) TV_CallDrainIocFromNVMe(drainIoc);
  }
  ioc->Callback(ioc);
}

// ---- Start and release -------------------------------------------------------------------------

void TV_StartRegionDrain(TV_IOC* drainIoc) {
  const uint32_t handle = (uint32_t)(drainIoc->DeviceKey & 0x7FFF);
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array) {
    drainIoc->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(drainIoc);
    return;
  }
  const TV_Region region = TV_TaskRegion(array);
  uint64_t size = region.Size;
  if (region.Size == TV_REGION_WHOLE_ARRAY)
    size = array->TransformPartner ? array->TransformPartner->Capacity : array->Capacity;
  static const TV_DriverRow kRegionRow = {TV_RegionHoldEntryDriver, TV_DrainRegionExitDriver,
                                          TV_RegionHoldEntryDriverLocked, TV_DrainRegionExitDriverNVMe};
  TV_InstallDrainRow(array, handle, &kRegionRow, drainIoc);
  uint32_t counted = 0;
  if (size)
    counted = TV_DrainCountInFlight(handle, region.Start, size, TV_PATH_REGION_COUNTED, &array->RegionDrainCount);
  else
    array->RegionDrainCount = 0;
  TV_RedispatchHeldIocs(array, handle);
  if (counted) return;  // the last counted exit calls it back
  InterlockedOr(reinterpret_cast<volatile LONG*>(&array->TaskFlags), TV_TASKF_REGION_DRAINED);
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&array->pDrainIoc), nullptr, drainIoc);
  TV_ScheduleCallback(drainIoc);
}

void TV_ReleaseRegionDrain(TV_IOC* drainIoc) {
  const uint32_t handle = (uint32_t)(drainIoc->DeviceKey & 0x7FFF);
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (array) TV_RedispatchHeldIocs(array, handle);
}
