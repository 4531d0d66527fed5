// Services of background tasks as the core calls them. Until the task engine is built no task
// runs and no touched map exists, so the routines that have nothing to do in that case take it;
// the others fail with 25.
#include "tv/logical_device.h"
#include "tv/tasks.h"

uint32_t TV_ScansOutstanding;
uint32_t TV_ScansMax = 8;
uint32_t TV_TaskShutdownActive;
uint32_t TV_BusChangePending;


void TV_ConfigUpdateAllDriver(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    if (TV_CoreLogicalDeviceTable[h]) TV_LdSelectIoDispatch(h);
  }
}

uint16_t TV_GetSourceDeviceHandle(TV_CoreLogicalDevice* array) {
  if (!array || array->CopySourceId == 0) return 0;
  return (uint16_t)TV_FindLogicalHandleById(array->CopySourceId);
}

