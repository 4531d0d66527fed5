// Services of background tasks as the core calls them. Until the task engine is built no task
// runs and no touched map exists, so the routines that have nothing to do in that case take it;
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

// PLACEHOLDER: the restore targets on distributed and on global or dedicated spares replace these;
// until then no restore target is built (the restore ends with 3).
uint32_t TV_CreateTransformProtectDevice(TV_CoreLogicalDevice*) { return 0; }
uint32_t TV_ReplaceMissingElements(TV_CoreLogicalDevice*, TV_CoreLogicalDevice*, uint32_t) { return 0; }

// PLACEHOLDER: the transform target builder, its size query and the copy link replace these;
// until then a transform or copy-link command ends with 3.
uint32_t TV_CreateTransformRaidArray(const void*) { return TV_STATUS_FAILED; }
uint32_t TV_CalculateTransformMaxSize(const void*) { return TV_STATUS_FAILED; }
uint32_t TV_StartCopyLink(const void*) { return TV_STATUS_FAILED; }

TV_PendingTaskServiceRecord TV_PendingTaskServices;

void TV_ResetPendingTaskServices(void) { TV_PendingTaskServices = TV_PendingTaskServiceRecord{}; }

static void TV_RecordArrayCall(TV_PendingArrayCalls* calls, TV_CoreLogicalDevice* array, uint64_t start,
                               uint64_t count) {
  if (calls->Count < TV_PENDING_LOG_SLOTS) calls->Calls[calls->Count] = {array, start, count};
  calls->Count++;
}

// PLACEHOLDER: the per-array record I/O fails with 25 until the task engine is built, unless a
// test answers a read for the array.
void TV_WriteArrayScanRecord(TV_IOC* ioc) {
  TV_RecordArrayCall(&TV_PendingTaskServices.ScanRecordReads, ioc->pLd, 0, 0);
  const TV_SglEntry& entry = ioc->SgList.Entries[0];
  ioc->Status = TV_STATUS_UNAVAILABLE;
  if ((ioc->Flags & TV_IOC_READ) && TV_PendingTaskServices.ScanRecordRead && entry.Address)
    ioc->Status = TV_PendingTaskServices.ScanRecordRead(ioc->pLd, reinterpret_cast<uint8_t*>(entry.Address));
  TV_ScheduleCallback(ioc);
}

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

// PLACEHOLDER: no log to replay until the task engine is built.
void TV_FlushLogs(TV_IOC* ioc) {
  TV_TaskShutdownActive = 0;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: no touched map to clear until the task engine is built.
void TV_FastClearTouchedMaps(TV_IOC* ioc) { TV_ScheduleCallback(ioc); }
