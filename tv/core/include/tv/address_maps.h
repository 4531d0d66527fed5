// Address maps: every child IO of an array becomes an IO on one member disk through the array's
// map driver. One table of drivers per level (entry, exit, map, element index, reverse map and
// stripe geometry); the protect-zone map that routes IO between the two layouts of a task; the
// routing lookups that choose the layout and the boundary up to which it serves an IO.
#pragma once

#include <cstdint>

#include "tv/ioc.h"
#include "tv/logical_device.h"

// Map results
#define TV_MAP_MAPPED 0u
#define TV_MAP_REFUSED 1u

// Flags and Flags2 bits the maps and lookups read or set
#define TV_IOC_ON_TARGET 0x100000u       // Flags: served by the transform target
#define TV_IOC2_COPY_MASK 0xFFu          // mirror copy or element index chosen by the caller
#define TV_IOC2_SECTOR_2 0x2000u         // region start + 2 of the first element
#define TV_IOC2_TASK_IO 0x8000u          // the task's own IO into the region being processed
#define TV_IOC2_REGION_START 0x10000u    // region start of the chosen element
#define TV_IOC2_TASK_METADATA 0x40000u   // a task's own metadata IO
#define TV_IOC2_PROTECTED_COPY 0x80000u  // region start + 1920 (240 on 4K arrays)
#define TV_IOC2_NO_PROTECT_ALARM 0x400000u
#define TV_IOC2_OLD_LAYOUT 0x4000000u
#define TV_IOC2_NO_PROTECT_ALARM2 0x20000000u
#define TV_PARITY_CHILD 0x8000u  // DeviceKey: the parity child of a RAID5 stripe

// The reverse map's request: the member address of an element back to the array address.
struct TV_UnmapRequest {
  TV_CoreLogicalDevice* pLd;
  uint64_t MemberLba;
  uint64_t ArrayLba;  // result
  uint32_t SpanCount;
  uint32_t ElementsPerSpan;
  uint32_t SpanIndex;  // a volume's element is its span entry
  uint32_t ElementIndex;
  uint64_t DataStart;
};
typedef uint32_t (*TV_UnmapRoutine)(TV_UnmapRequest* request);

// Row size R and span stripe width W of a layout, in sectors.
struct TV_StripeGeometry {
  uint64_t RowSize;
  uint64_t Width;
};

// One level's drivers.
struct TV_LevelDrivers {
  uint32_t Level;
  TV_IocCallback EntryDriver;  // the row of a usable array
  TV_IocCallback ExitDriver;
  TV_MapRoutine LevelMapDriver;  // slot form: resolves its layout from the IOC
  TV_MapRoutine ElementIndexDriver;
  uint32_t (*MapOn)(TV_IOC* ioc, TV_CoreLogicalDevice* layout);  // maps onto the layout given
  TV_UnmapRoutine Unmap;
  TV_StripeGeometry (*Geometry)(const TV_CoreLogicalDevice* layout, uint32_t unit);
  // 1: every task but a copy (and a create or check of single elements) maps through the protect
  // zone; 0: only a transform does.
  uint32_t TasksUseProtectZone;
};

extern const TV_LevelDrivers TV_Raid5Drivers;
extern const TV_LevelDrivers TV_Raid10Drivers;
extern const TV_LevelDrivers TV_VolumeDrivers;
extern const TV_LevelDrivers TV_LegacyDrivers;
// Null for a level without drivers.
const TV_LevelDrivers* TV_LevelDriversFor(uint32_t level);
// The drivers whose slot-form level map is map; null for any other routine.
const TV_LevelDrivers* TV_LevelDriversOfMap(TV_MapRoutine map);

uint32_t TV_MapRaid5(TV_IOC* ioc);
uint32_t TV_ElementIndexRaid5(TV_IOC* ioc);
uint32_t TV_UnmapRaid5(TV_UnmapRequest* request);
uint32_t TV_MapRaid10(TV_IOC* ioc);
uint32_t TV_ElementIndexRaid10(TV_IOC* ioc);
uint32_t TV_UnmapRaid10(TV_UnmapRequest* request);
uint32_t TV_MapVolume(TV_IOC* ioc);
uint32_t TV_ElementIndexVolume(TV_IOC* ioc);
uint32_t TV_UnmapVolume(TV_UnmapRequest* request);
uint32_t TV_MapLegacy(TV_IOC* ioc);
uint32_t TV_ElementIndexLegacy(TV_IOC* ioc);
uint32_t TV_MapProtectZone(TV_IOC* ioc);

// The layout record an IOC addresses.
TV_CoreLogicalDevice* TV_GetIoLogicalDevice(TV_IOC* ioc);
// Layout by the IOC's LineLba; the boundary up to which it serves goes to BoundaryLba.
TV_CoreLogicalDevice* TV_RouteIoToLayout(TV_IOC* ioc, uint32_t handle);
TV_CoreLogicalDevice* TV_RouteIoToLayoutNVMe(TV_IOC* ioc, uint32_t handle);
// The same for a host request by its Handle and Lba; sets no flag.
TV_CoreLogicalDevice* TV_RouteHostIo(TV_IOC* ioc);
TV_CoreLogicalDevice* TV_RouteHostIoNVMe(TV_IOC* ioc);

// Stripe routines of the write-log replay.
uint32_t TV_AlignIoToStripe(TV_IOC* ioc);
uint32_t TV_GetStripeDataWidth(TV_IOC* ioc);
