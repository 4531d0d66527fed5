// PLACEHOLDER: steps of the configuration read whose owners come later. The release of elements
// whose disks came back belongs to the element-error handling; the write-intent bitmaps and the
// per-array records to the logging area's set-up. Until they are built nothing is released or
// restored, and a step with work to do reports it undone (25).
#include "tv_config_store_private.h"

// PLACEHOLDER: element-error handling releases the elements that carry a placeholder handle
// although their disk is present; until then they keep it.
void TV_LdResolveElementDisks(void) {}

static void TV_PendingStepDone(TV_IOC* ioc, bool work) {
  ioc->Status = work ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: the logging area's set-up loads the bitmap of every array that keeps one.
void TV_ConfigBitmap(TV_IOC* ioc) {
  bool work = false;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDeviceTable[h] && (TV_CoreLogicalDeviceTable[h]->ArrayFlags & TV_ARRAY_HAS_BITMAP)) work = true;
  TV_PendingStepDone(ioc, work);
}

// PLACEHOLDER: the logging area's set-up restores two values of every usable array from its
// per-array record.
void TV_ReadPerLdRecords(TV_IOC* ioc) {
  bool work = false;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (array && array->State != TV_LD_OFFLINE && !(array->ArrayFlags & 0x400)) work = true;
  }
  TV_PendingStepDone(ioc, work);
}
