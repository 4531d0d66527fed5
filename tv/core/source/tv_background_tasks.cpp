// Services of background tasks as the core calls them. Until the task engine is built no task
// runs and no touched map exists, so the routines that have nothing to do in that case take it;
// the others fail with 25.
#include "tv/logical_device.h"
#include "tv/tasks.h"

uint32_t TV_ScansOutstanding;
uint32_t TV_ScansMax = 8;
uint32_t TV_TaskShutdownActive;
uint32_t TV_BusChangePending;


// An array whose drain still waits for its counted requests keeps the drain's drivers: a request
// in flight counts itself out only through the drain's exit driver, and the drain's owner puts the
// array's drivers back when it ends.
void TV_ConfigUpdateAllDriver(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (array && !array->pDrainIoc) TV_LdSelectIoDispatch(h);
  }
}

uint16_t TV_GetSourceDeviceHandle(TV_CoreLogicalDevice* array) {
  if (!array || array->CopySourceId == 0) return 0;
  return (uint16_t)TV_FindLogicalHandleById(array->CopySourceId);
}

