// What the level maps share (element usability, the fixed metadata sectors, the refused-write
// report), the table of level drivers, the routing lookups that pick the layout record an IO
// addresses, and the stripe routines of the write-log replay.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/tasks.h"
#include "tv_maps_private.h"

// ---- Shared steps ------------------------------------------------------------------------------

uint32_t TV_ElementUsable(const TV_CoreLogicalElement* element) {
  // The flags alone do not reveal an empty slot, since a zeroed element has none of them set; the
  // address and the device id must be present too.
  if (element->Key.DeviceHandle == 0 && element->Key.SubId == 0) return 0;
  if (element->Key.DeviceId == 0) return 0;
  return (element->Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_OFFLINE | TV_ELEMENT_FAILED_NOT_PERMANENT)) == 0;
}

// Returns 1 when it has set Lba and 0 when the caller has to map the address itself.
// TV_IOC2_LD_GIVEN wins over TV_IOC2_SECTOR_2: with RegionStart 2048 and a unit of 128 the first
// gives 2176, the second 2050.
uint32_t TV_MapFixedFirstSectors(TV_IOC* ioc, const TV_CoreLogicalElement* first, uint32_t unit) {
  if (ioc->Flags2 & TV_IOC2_LD_GIVEN) {
    ioc->Lba = first->RegionStart + unit;
    return 1;
  }
  if (ioc->Flags2 & TV_IOC2_SECTOR_2) {
    ioc->Lba = first->RegionStart + 2;
    return 1;
  }
  return 0;
}

// The offset counts only for ordinary data. The two metadata cases are placed from RegionStart
// instead, the protected copy 15 units in: 1920 sectors for a unit of 128.
uint64_t TV_MemberLba(const TV_IOC* ioc, const TV_CoreLogicalElement* element, uint64_t offset, uint32_t unit) {
  if (ioc->Flags2 & TV_IOC2_REGION_START) return element->RegionStart;
  if (ioc->Flags2 & TV_IOC2_PROTECTED_COPY) return element->RegionStart + 15ull * unit;
  return element->DataStart + offset;
}

// A write that an offline element refuses while its disk is still there is an element error.
static uint32_t TV_IsRefusedWriteOfPresentElement(const TV_IOC* ioc, const TV_CoreLogicalElement* element) {
  const bool present = (element->Key.DeviceHandle != 0 || element->Key.SubId != 0) && element->Key.DeviceId != 0;
  return (ioc->Flags & TV_IOC_WRITE) && (element->Flags & TV_ELEMENT_OFFLINE) && present &&
         !(element->Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_FAILED_NOT_PERMANENT));
}

// Handle and Route are set even for a refused IO, so the disk is known when the error is reported.
// They replace the array's handle, so TV_RouteByHostLba, which reads Handle, has to run before
// this.
uint32_t TV_FinishMap(TV_IOC* ioc, const TV_CoreLogicalElement* element, uint32_t report) {
  ioc->Handle = element->Key.DeviceHandle;
  ioc->Route = element->Key.SubId;
  if (TV_ElementUsable(element)) return TV_MAP_MAPPED;
  if (report && TV_IsRefusedWriteOfPresentElement(ioc, element)) {
    if (ioc->PathFlags & TV_PATH_NVME_POOL)
      TV_ReportElementErrorNVMe(ioc);
    else
      TV_ElementIoErrorFind(ioc);
  }
  return TV_MAP_REFUSED;
}

// An IO without a layout is refused here, so mapOn can rely on a non-null one.
uint32_t TV_MapResolvedLayout(TV_IOC* ioc, uint32_t (*mapOn)(TV_IOC* ioc, TV_CoreLogicalDevice* layout)) {
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  return layout ? mapOn(ioc, layout) : TV_MAP_REFUSED;
}

// ---- Level table -------------------------------------------------------------------------------

static const TV_LevelDrivers* const TV_LevelTable[] = {&TV_Raid5Drivers, &TV_Raid10Drivers, &TV_VolumeDrivers,
                                                       &TV_LegacyDrivers};

const TV_LevelDrivers* TV_LevelDriversFor(uint32_t level) {
  for (const TV_LevelDrivers* drivers : TV_LevelTable) {
    if (drivers->Level == level) return drivers;
  }
  return nullptr;
}

const TV_LevelDrivers* TV_LevelDriversOfMap(TV_MapRoutine map) {
  for (const TV_LevelDrivers* drivers : TV_LevelTable) {
    // Without the null test, a null map would match any entry whose own map driver is null.
    if (map && drivers->LevelMapDriver == map) return drivers;
  }
  return nullptr;
}

// ---- Routing -----------------------------------------------------------------------------------

// The layout a task builds, unless the background array scan's marker hides it from the NVMe path.
static TV_CoreLogicalDevice* TV_TransformTarget(const TV_CoreLogicalDevice* array, bool scanHidesTarget) {
  // With the target hidden, routing treats the array as if no transform were under way and sends
  // everything to the old layout.
  if (scanHidesTarget && array->TaskMarker == TV_TASK_SCAN_RUNNING) return nullptr;
  return array->TransformPartner;
}

// Chooses a layout by LineLba and, where it splits the array, sets BoundaryLba to the address at
// which that choice ends. Going up with Watermark 1000 and RegionSize 100, address 999 goes to the
// target with boundary 1000, 1050 to the array with boundary 1100, and 1200 to the array up to its
// capacity.
static TV_CoreLogicalDevice* TV_RouteByLineLba(TV_IOC* ioc, uint32_t handle, bool scanHidesTarget) {
  // A layout handed in with the IO is used as it is, and BoundaryLba keeps its earlier value.
  if ((ioc->Flags2 & TV_IOC2_LD_GIVEN) && ioc->pLd) return ioc->pLd;
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array) {
    ioc->BoundaryLba = 0;
    return nullptr;
  }
  // During a copy, only region-start IO leaves the array for the top device; the scan marker plays
  // no part here.
  if (array->TaskKind == TV_TASK_COPY) {
    if (!(ioc->Flags2 & TV_IOC2_REGION_START)) return array;
    ioc->BoundaryLba = array->Watermark;
    return TV_GetTransformTopDevice(handle);
  }
  TV_CoreLogicalDevice* target = TV_TransformTarget(array, scanHidesTarget);
  if (!target) {
    ioc->BoundaryLba = array->Capacity;
    return array;
  }
  const bool up = array->TransformFlags & TV_TRANSFORM_UP;
  // The task's own IO and the metadata IO go to the new layout whatever their address, so this
  // comes before the split by LineLba.
  if (ioc->Flags2 & (TV_IOC2_TASK_IO | TV_IOC2_REGION_START | TV_IOC2_PROTECTED_COPY)) {
    ioc->BoundaryLba = up ? array->Watermark : array->Capacity;
    ioc->Flags |= TV_IOC_ON_TARGET;
    return target;
  }
  // TV_IOC2_LD_GIVEN gets this far only with a null pLd, as a set one returned at the top.
  if ((ioc->Flags2 & TV_IOC2_LD_GIVEN) && (ioc->Flags2 & TV_IOC2_OLD_LAYOUT)) return array;
  // The region that starts at the watermark is still served by the old layout in both directions.
  const uint64_t x = ioc->LineLba, regionEnd = array->Watermark + array->RegionSize;
  if (up) {
    if (x < array->Watermark) {
      ioc->Flags |= TV_IOC_ON_TARGET;
      ioc->BoundaryLba = array->Watermark;
      return target;
    }
    ioc->BoundaryLba = x < regionEnd ? regionEnd : array->Capacity;
    return array;
  }
  if (array->TransformFlags & TV_TRANSFORM_DOWN) {
    // Going down, the moved part lies above: with Watermark 1000 and RegionSize 100, 1099 still
    // goes to the array and 1100 to the target. The array serves both sides of the watermark, yet
    // the boundary stops there to keep the current region apart.
    if (x < array->Watermark) {
      ioc->BoundaryLba = array->Watermark;
      return array;
    }
    if (x < regionEnd) {
      ioc->BoundaryLba = regionEnd;
      return array;
    }
    ioc->BoundaryLba = array->Capacity;
    ioc->Flags |= TV_IOC_ON_TARGET;
    return target;
  }
  // A partner without a direction gives no layout, which TV_MapResolvedLayout turns into a
  // refusal.
  return nullptr;
}

TV_CoreLogicalDevice* TV_RouteIoToLayout(TV_IOC* ioc, uint32_t handle) { return TV_RouteByLineLba(ioc, handle, false); }

TV_CoreLogicalDevice* TV_RouteIoToLayoutNVMe(TV_IOC* ioc, uint32_t handle) {
  return TV_RouteByLineLba(ioc, handle, true);
}

// Splits the array as TV_RouteByLineLba does, but by the IO's own Handle and Lba. It ignores given
// layouts and task flags, and it does not set TV_IOC_ON_TARGET.
static TV_CoreLogicalDevice* TV_RouteByHostLba(TV_IOC* ioc, bool scanHidesTarget) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(ioc->Handle);
  if (!array) {
    ioc->BoundaryLba = 0;
    return nullptr;
  }
  TV_CoreLogicalDevice* target = TV_TransformTarget(array, scanHidesTarget);
  if (!target) {
    ioc->BoundaryLba = array->Capacity;
    return array;
  }
  const uint64_t lba = ioc->Lba, regionEnd = array->Watermark + array->RegionSize;
  const bool up = array->TransformFlags & TV_TRANSFORM_UP;
  // Rules out a missing direction first, so below this point not up means down.
  if (!up && !(array->TransformFlags & TV_TRANSFORM_DOWN)) return nullptr;
  if (lba < array->Watermark) {
    ioc->BoundaryLba = array->Watermark;
    return up ? target : array;
  }
  if (lba < regionEnd) {
    ioc->BoundaryLba = regionEnd;
    return array;
  }
  ioc->BoundaryLba = array->Capacity;
  return up ? array : target;
}

TV_CoreLogicalDevice* TV_RouteHostIo(TV_IOC* ioc) { return TV_RouteByHostLba(ioc, false); }
TV_CoreLogicalDevice* TV_RouteHostIoNVMe(TV_IOC* ioc) { return TV_RouteByHostLba(ioc, true); }

TV_CoreLogicalDevice* TV_GetIoLogicalDevice(TV_IOC* ioc) {
  if ((ioc->Flags2 & TV_IOC2_LD_GIVEN) && ioc->pLd) return ioc->pLd;
  const uint32_t handle = (uint32_t)(ioc->DeviceKey & 0xFFFF);
  // On the NVMe path a running scan hides the transform target; the serialised path still sees it.
  if (ioc->PathFlags & TV_PATH_NVME_POOL) return TV_RouteIoToLayoutNVMe(ioc, handle);
  return TV_RouteIoToLayout(ioc, handle);
}

// ---- Stripe routines ---------------------------------------------------------------------------

uint32_t TV_GetStripeDataWidth(TV_IOC* ioc) {
  // This lookup can route the IO, which may change BoundaryLba and set TV_IOC_ON_TARGET as a side
  // effect.
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  const TV_LevelDrivers* drivers = layout ? TV_LevelDriversFor(layout->Level) : nullptr;
  // A width of 0 means no layout or no driver for its level, so check it before dividing by it.
  if (!drivers) return 0;
  return (uint32_t)drivers->Geometry(layout, TV_MapUnit(layout)).Width;
}

// Widens Lba and SectorCount outward to the span stripes that hold the first and the last sector
// (whole units on volumes and legacy arrays). A range too long for the count is left as it is.
uint32_t TV_AlignIoToStripe(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  const TV_LevelDrivers* drivers = layout ? TV_LevelDriversFor(layout->Level) : nullptr;
  // Without a layout the range becomes empty and the result is still 1; 0 is kept for a range that
  // is too long.
  if (!drivers) {
    ioc->Lba = 0;
    ioc->SectorCount = 0;
    return 1;
  }
  const TV_StripeGeometry g = drivers->Geometry(layout, TV_MapUnit(layout));
  const uint64_t last = ioc->Lba + TV_IoSpan(ioc) - 1;
  // Each end is measured within its own row before it is cut to the width. With RowSize 1024 and
  // Width 256, Lba 1270 and 20 sectors end at 1289; the start drops by 246 to 1024, the end
  // becomes 1289 - 9 + 256 = 1536, and the count is 512.
  const uint64_t start = ioc->Lba - (ioc->Lba % g.RowSize) % g.Width;
  const uint64_t end = last - (last % g.RowSize) % g.Width + g.Width;
  if (end - start > 0xFFFFFFFFull) return 0;
  ioc->Lba = start;
  ioc->SectorCount = (uint32_t)(end - start);
  return 1;
}
