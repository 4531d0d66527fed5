// The active map while a task routes IO between two layouts: IO below the watermark of an upward
// task and beyond the region of a downward one is served by the new layout (the transform
// target); the rest by the array's own. Each chosen map runs on the record it belongs to.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/events.h"
#include "tv_maps_private.h"

// Runs a layout's map slot on that layout.
static uint32_t TV_MapWithSlot(TV_IOC* ioc, TV_MapRoutine map, TV_CoreLogicalDevice* layout) {
  const TV_LevelDrivers* drivers = TV_LevelDriversOfMap(map);
  if (drivers) return drivers->MapOn(ioc, layout);
  return map ? map(ioc) : TV_MAP_REFUSED;
}

// IO that a task's region step is working under, unless it is the task's own.
static void TV_CheckProtectZone(const TV_IOC* ioc, const TV_CoreLogicalDevice* array) {
  const uint32_t exempt = TV_IOC2_TASK_METADATA | TV_IOC2_NO_PROTECT_ALARM | TV_IOC2_LD_GIVEN | TV_IOC2_NO_PROTECT_ALARM2;
  if (!(array->TaskFlags & TV_TASKF_REGION_ACTIVE) || (ioc->Flags2 & exempt) || array->RegionSize == 0) return;
  const uint64_t first = ioc->LineLba, last = first + TV_IoSpan(ioc) - 1;
  const uint64_t zoneFirst = array->Watermark, zoneLast = zoneFirst + array->RegionSize - 1;
  if (!TV_RangesOverlap(first, last, zoneFirst, zoneLast)) return;
  TV_PRINT("ALERT - io in protect zone: handle = %d, io_first_sector = 0x%I64x, io_last_sector = 0x%I64x "
           "LogicalSector:0x%I64x",
           array->Key.DeviceHandle, first, last, ioc->Lba);
  TV_PRINT("protect_first_sector = 0x%I64x, protect_last_sector = 0x%I64x", zoneFirst, zoneLast);
  TV_SetControllerStatus(3, 0);
}

// 1 when the IO goes to the transform target.
static uint32_t TV_ProtectZoneChoosesTarget(const TV_IOC* ioc, const TV_CoreLogicalDevice* array) {
  if ((array->TaskFlags & TV_TASKF_PARTNER_BUSY) && array->RegionSize == 0) return 1;
  const uint64_t x = ioc->LineLba;
  const bool below = x + TV_IoSpan(ioc) <= array->Watermark;
  const bool inRegion = x < array->Watermark + array->RegionSize;
  const bool taskIo = ioc->Flags2 & TV_IOC2_TASK_IO;
  if (array->TransformFlags & TV_TRANSFORM_UP) return below || (inRegion && taskIo);
  return !below && (!inRegion || taskIo);
}

uint32_t TV_MapProtectZone(TV_IOC* ioc) {
  ioc->Flags &= ~TV_IOC_ON_TARGET;
  TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(ioc->DeviceKey & 0xFFFF));
  if (!array) return TV_MAP_REFUSED;
  TV_CoreLogicalDevice* target = array->TransformPartner;
  if (!target) {
    TV_PRINT("Null TLD! Redirecting to the correct routine ...");
    return TV_MapWithSlot(ioc, array->Slots.LevelMapDriver, array);
  }
  TV_CheckProtectZone(ioc, array);
  bool toTarget;
  if (ioc->Flags2 & (TV_IOC2_REGION_START | TV_IOC2_PROTECTED_COPY)) {
    toTarget = true;
  } else if (ioc->Flags2 & TV_IOC2_LD_GIVEN) {
    if (!ioc->pLd) return TV_MAP_REFUSED;
    return TV_MapWithSlot(ioc, ioc->pLd->Slots.LevelMapDriver, ioc->pLd);
  } else if (array->TransformFlags & (TV_TRANSFORM_UP | TV_TRANSFORM_DOWN)) {
    toTarget = TV_ProtectZoneChoosesTarget(ioc, array);
  } else {
    toTarget = false;  // no direction: the array's own layout
  }
  if (!toTarget) return TV_MapWithSlot(ioc, array->Slots.LevelMapDriver, array);
  ioc->Flags |= TV_IOC_ON_TARGET;
  return TV_MapWithSlot(ioc, target->Slots.LevelMapDriver, target);
}
