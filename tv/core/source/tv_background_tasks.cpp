// Services of background tasks as the core calls them. No task, bitmap, touched map or log exists
// before the task engine is built, so the routines that have nothing to do in that case take it;
// the others fail with 25.
#include "tv/logical_device.h"
#include "tv/tasks.h"

uint32_t TV_ScansOutstanding;
uint32_t TV_ScansMax;
uint32_t TV_TaskShutdownActive;
uint32_t TV_BusChangePending;

// PLACEHOLDER: no array needs a scan step until the task engine is built.
void TV_ArrayScan(TV_IOC* ioc) { ioc->Callback(ioc); }

// PLACEHOLDER: no touched map exists until the task engine is built.
void TV_ClearTouchedMapsNext(TV_IOC* ioc) { TV_ScheduleCallback(ioc); }

// PLACEHOLDER: no logical bitmap exists until the task engine is built.
void TV_SetLogicalBitmap(TV_IOC* ioc) {
  ioc->LineLba = ioc->SavedLineLba;
  ioc->SectorCount = ioc->SavedSectorCount;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: no write log exists until the task engine is built: the logging area builds the
// stack and takes entries back.
TV_WRITE_LOG_ENTRY** TV_WriteLogStack;
uint32_t TV_WriteLogTop;
uint32_t TV_WriteLogFree;
void TV_FreeWriteLogEntry(TV_WRITE_LOG_ENTRY*) {}

// PLACEHOLDER: no task runs until the task engine is built: status 3.
void TV_RemoveLogicalDeviceTask(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_FAILED;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: the task state machine; fails with 25 until the task engine is built.
void TV_TransformLogicalDevice(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: no copy task runs until the task engine is built.
void TV_CompleteCopyTask(TV_CoreLogicalDevice*, TV_CoreLogicalDevice*) {}

// PLACEHOLDER: no log exists until the task engine is built.
void TV_InitWriteLogStack(TV_LogDescriptor*) {}
void TV_InitTaskLogStack(TV_LogDescriptor*) {}
void TV_InitLog32Stack(TV_LogDescriptor*) {}

// PLACEHOLDER: bitmaps are not set up until the task engine is built; the array keeps none.
void TV_SetupLogicalBitmap(TV_CoreLogicalDevice*, uint64_t) {}

// PLACEHOLDER: no bitmap to read until the task engine is built.
void TV_FlushLogicalBitmap(TV_IOC* ioc) { TV_ScheduleCallback(ioc); }

// PLACEHOLDER: without a bitmap no region is dirty.
uint32_t TV_BitmapRegionDirty(TV_IOC*, uint64_t, uint64_t) { return 0; }

// PLACEHOLDER: the per-array record I/O; fails with 25 until the task engine is built.
void TV_ReadLogicalBitmap(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: no task runs until the task engine is built.
uint32_t TV_IsAnyTaskRunning(void) { return 0; }

void TV_ConfigUpdateAllDriver(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    if (TV_CoreLogicalDeviceTable[h]) TV_LdSelectIoDispatch(h);
  }
}

// PLACEHOLDER: copy links are restarted once the task engine is built.
void TV_RestartCopyLinks(void) {}

uint16_t TV_GetSourceDeviceHandle(TV_CoreLogicalDevice* array) {
  if (!array || array->CopySourceId == 0) return 0;
  return (uint16_t)TV_FindLogicalHandleById(array->CopySourceId);
}

// PLACEHOLDER: no task runs until the task engine is built, so the IOC resumes at once.
void TV_ShutdownLogicalDeviceTask(TV_IOC* ioc, uint32_t) { TV_ScheduleCallback(ioc); }

// PLACEHOLDER: no log to replay until the task engine is built.
void TV_FlushLogs(TV_IOC* ioc) {
  TV_TaskShutdownActive = 0;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: no touched map to clear until the task engine is built.
void TV_FastClearTouchedMaps(TV_IOC* ioc) { TV_ScheduleCallback(ioc); }

// PLACEHOLDER: no zero task runs until the task engine is built.
uint32_t TV_GetVolumeZeroLimit(TV_CoreLogicalDevice*, uint64_t, uint32_t*) { return 0; }

// PLACEHOLDER: no bitmap to free until the task engine is built.
void TV_FreeLogicalBitmap(TV_CoreLogicalDevice*) {}
