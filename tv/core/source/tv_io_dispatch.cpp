// Which drivers an array gets from its state, level and copy link: the row of the driver table
// that host IO of its handle enters, and the level's map and element-index slots.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/init.h"
#include "tv/tasks.h"

static void TV_FillRow(TV_DriverRow* row, TV_IocCallback entry, TV_IocCallback exit) {
  row->EntryDriver = entry;
  row->ExitDriver = exit;
}

void TV_LdSelectIoDispatch(uint32_t handle) {
  handle &= 0x7FFF;
  if (handle == 0 || handle >= TV_MAX_LOGICAL_DEVICES) return;
  TV_DriverRow* row = &TV_DriverTable[handle];
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
  if (!array || array->State == TV_LD_OFFLINE) {
    TV_FillRow(row, TV_FailIoDriver, TV_FailIoDriver);
    row->NVMeEntryDriver = row->NVMeExitDriver = TV_FailIoDriver;
    return;
  }
  const TV_LevelDrivers* drivers = TV_LevelDriversFor(array->Level);
  if (!drivers) {
    TV_FillRow(row, TV_FailIoDriver, TV_ExitDriver);
    row->NVMeEntryDriver = TV_FailIoDriver;
    row->NVMeExitDriver = TV_ExitDriver;
    return;
  }
  TV_FillRow(row, drivers->EntryDriver, drivers->ExitDriver);
  if (TV_HW_CMN_IsNVMeLogicalDevice(handle) && !TV_DumpMode) {
    row->NVMeEntryDriver = TV_StartGenericIoNVMe;
    row->NVMeExitDriver = TV_ExitDriver;
  }
  if (TV_LdIsLinkedCopySource(handle)) TV_FillRow(row, TV_PeerEntryDriver, TV_ExitDriver);
}

uint32_t TV_LdIsLinkedCopySource(uint32_t handle) {
  handle &= 0x7FFF;
  const TV_CoreLogicalDevice* array = handle < TV_MAX_LOGICAL_DEVICES ? TV_CoreLogicalDeviceTable[handle] : nullptr;
  if (!array || array->CopySourceId == 0 || array->CopyTargetId == 0) return 0;
  const uint64_t target = TV_FindLogicalHandleById(array->CopyTargetId);
  return (target & 0xFFFF) != 0 && TV_GetSourceDeviceHandle(const_cast<TV_CoreLogicalDevice*>(array)) == handle;
}

void TV_LdSetLevelRoutines(TV_CoreLogicalDevice* array) {
  const TV_LevelDrivers* drivers = TV_LevelDriversFor(array->Level);
  if (!drivers) drivers = &TV_VolumeDrivers;  // every other level maps as a volume
  array->Slots.MapDriver = drivers->LevelMapDriver;
  array->Slots.ElementIndexDriver = drivers->ElementIndexDriver;
}
