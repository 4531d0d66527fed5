// The all-array steps of the configuration sequences: drain every array, flush every array's
// write-back cache, shut down every array's background task. One form for the three: one child IOC
// per installed array that is not offline, each running the step's operation, joined on the
// caller's IOC.
// States, in the order they run: start (count, bookkeeping, one IOC per array; state 2) -> one
// child per array in handle order (state 7, 58 or 8) -> every child back: the caller restored
// with the first failure of an array, the children and the bookkeeping freed.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "tv_private.h"

namespace {

struct TV_AllArrayStep {
  const char* Name;
  uint32_t DoneState;
  bool Queued;  // the task shutdown resumes through the callback-ready queue when there is nothing to do
  void (*Start)(TV_IOC* child);
};

struct TV_AllArrayWork {
  uint32_t Count;
  TV_IOC** Iocs;
  const TV_AllArrayStep* Step;
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  uint32_t Failure;  // the first array whose operation failed gives its status
};

void TV_AllArraysGranted(TV_IOC* ioc);
void TV_AllArraysDone(TV_IOC* ioc);

bool TV_Counted(const TV_CoreLogicalDevice* array) { return array && !TV_LdIsOffline(array); }

void TV_Resume(TV_IOC* ioc, const TV_AllArrayStep* step, uint32_t status) {
  ioc->Status = status;
  if (step->Queued)
    TV_ScheduleCallback(ioc);
  else
    ioc->Callback(ioc);
}

void TV_AllArraysStart(TV_IOC* ioc, const TV_AllArrayStep* step) {
  uint32_t count = 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) count += TV_Counted(TV_CoreLogicalDeviceTable[h]);
  if (step->Queued) TV_PRINT("%s:%d: total_ioc:0x%X \n", step->Name, __LINE__, count);
  if (count == 0) {
    if (step->Queued) TV_PRINT("%s:%d: Exit, No logical devices \n", step->Name, __LINE__);
    TV_Resume(ioc, step, TV_STATUS_SUCCESS);
    return;
  }
  auto* work = static_cast<TV_AllArrayWork*>(TV_MALLOC(sizeof(TV_AllArrayWork)));
  auto** iocs = work ? static_cast<TV_IOC**>(TV_MALLOC(count * sizeof(TV_IOC*))) : nullptr;
  if (!iocs) {
    if (work) TV_FREE(work);
    if (step->Queued) TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", step->Name, __LINE__);
    TV_Resume(ioc, step, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(iocs, 0, count * sizeof(TV_IOC*));
  *work = TV_AllArrayWork{count, iocs, step, ioc->Callback, ioc->State, ioc->pCallArgs, TV_STATUS_SUCCESS};
  ioc->pCallArgs = work;
  ioc->State = TV_CORE_STATE_GET_IOC_DONE;
  ioc->Callback = TV_AllArraysGranted;
  TV_GetIocs(ioc, iocs, count);
}

// A child is counted on the caller; the first failure stays.
void TV_AllArrayChildDone(TV_IOC* child) {
  auto* work = static_cast<TV_AllArrayWork*>(child->pParent->pCallArgs);
  if (child->Status != TV_STATUS_SUCCESS && work->Failure == TV_STATUS_SUCCESS) work->Failure = child->Status;
  TV_ChildIoDone(child);
}

// Arrays may have gone while the IOCs were waited for: only the ones still there get a child.
void TV_AllArraysGranted(TV_IOC* ioc) {
  auto* work = static_cast<TV_AllArrayWork*>(ioc->pCallArgs);
  TV_IOC* started[TV_MAX_LOGICAL_DEVICES];
  uint32_t n = 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES && n < work->Count; h++) {
    if (!TV_Counted(TV_CoreLogicalDeviceTable[h])) continue;
    TV_IOC* child = work->Iocs[n];
    child->pParent = ioc;
    child->Handle = static_cast<uint16_t>(h);
    child->Route = 0;
    child->DeviceKey = h;
    child->Flags = ioc->Flags;
    child->Status = TV_STATUS_SUCCESS;
    child->Callback = TV_AllArrayChildDone;
    started[n++] = child;
  }
  ioc->ExpectedChildren = n;
  ioc->ChildrenCompletedIo = 0;
  ioc->State = work->Step->DoneState;
  ioc->Callback = TV_AllArraysDone;
  if (n == 0) {
    TV_ScheduleCallback(ioc);
    return;
  }
  for (uint32_t i = 0; i < n; i++) work->Step->Start(started[i]);
}

void TV_AllArraysDone(TV_IOC* ioc) {
  auto* work = static_cast<TV_AllArrayWork*>(ioc->pCallArgs);
  if (work->Step->DoneState == 7) {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
      if (TV_Counted(TV_CoreLogicalDeviceTable[h])) TV_CoreLogicalDeviceTable[h]->pDrainIoc = nullptr;
  }
  ioc->Callback = work->SavedCallback;
  ioc->State = work->SavedState;
  ioc->pCallArgs = work->SavedCallArgs;
  ioc->Status = work->Failure;
  for (uint32_t i = 0; i < work->Count; i++)
    if (work->Iocs[i]) TV_FreeIoc(work->Iocs[i]);
  TV_FREE(work->Iocs);
  TV_FREE(work);
  TV_ScheduleCallback(ioc);
}

// An array whose drain another owner runs (a host flush's, a management step's) is waited for:
// taken as drained, the sequence would go on with that drain's requests in flight, and the
// owner's drain, its callback cleared below, would never end; nor may the owner send its member
// flushes or release what it holds while the sequence changes the layout.
uint64_t& DrainLooks(TV_IOC* child) { return child->Lba; }

void TV_DrainOneLook(TV_IOC* child) {
  child->Callback = TV_AllArrayChildDone;
  if (TV_WaitForOtherDrain(child, child->Handle, &DrainLooks(child), false, TV_DrainOneLook)) return;
  TV_DrainLogicalDevice(child);
}

void TV_DrainOne(TV_IOC* child) {
  DrainLooks(child) = 0;
  TV_DrainOneLook(child);
}

// A whole-array region flush, admitted like a host request.
void TV_FlushOne(TV_IOC* child) {
  child->Lba = 0;
  child->SectorCount = 0xFFFFFFFFu;
  child->SavedCallback = child->Callback;
  child->SavedFlags = child->Flags;
  child->SavedState = child->State;
  child->Callback = TV_CacheFlushNextRegionStart;
  TV_AllocHostIoc(child, &child->pGrantedIoc[0]);
}

void TV_ShutdownTaskOne(TV_IOC* child) { TV_ShutdownLogicalDeviceTask(child, 0); }

const TV_AllArrayStep kDrain = {"TV_DrainAllLogicalDevice", 7, false, TV_DrainOne};
const TV_AllArrayStep kFlush = {"TV_FlushCacheAllLogicalDevice", 58, false, TV_FlushOne};
const TV_AllArrayStep kTaskShutdown = {"TV_ShutdownTaskAllLogicalDevice", 8, true, TV_ShutdownTaskOne};

}  // namespace

void TV_DrainAllLogicalDevice(TV_IOC* ioc) { TV_AllArraysStart(ioc, &kDrain); }
void TV_FlushCacheAllLogicalDevice(TV_IOC* ioc) { TV_AllArraysStart(ioc, &kFlush); }

void TV_ShutdownTaskAllLogicalDevice(TV_IOC* ioc) {
  TV_TaskShutdownActive = 1;
  TV_AllArraysStart(ioc, &kTaskShutdown);
}
