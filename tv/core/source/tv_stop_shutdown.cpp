// STOP and SHUTDOWN on the core lock, and the restart that ends a RESCAN.
//
// A STOP or SHUTDOWN request queues for the core lock (TV_QueueCoreLockRequest); once granted it
// takes a child IOC (TV_StopShutdownGetIoc), runs the shutdown sequence on it
// (TV_StopShutdownStart) and completes when the sequence does (TV_StopShutdownDone), passing the
// lock to the next request. A request granted after the core was stopped is answered 42 at once.
// A RESCAN runs on TV_RescanIoc and ends in TV_RestartCompleted, which resumes the parked
// periodic IOCs and replays the requests held meanwhile before the RESCAN itself completes.
#include "tv/entry.h"
#include "tv/tasks.h"
#include "tv/periodic.h"
#include "tv/sequences.h"
#include "tv_private.h"

TV_IOC* pCoreLockQueueHead;
TV_IOC* pCoreLockQueueTail;
uint32_t TV_CoreLockHeld;

void TV_ReleaseCoreLock(void) {
  if (!pCoreLockQueueHead || TV_CoreLockHeld) {
    TV_PRINT("TV_ReleaseCoreLock Head Null \n");
    return;
  }
  TV_PRINT("TV_ReleaseCoreLock Head:%x Tail:%x\n", (uint32_t)(uintptr_t)pCoreLockQueueHead,
           (uint32_t)(uintptr_t)pCoreLockQueueTail);
  TV_IOC* head = TV_QueueUnlinkHead(&pCoreLockQueueHead, &pCoreLockQueueTail);
  TV_CoreLockHeld = 1;
  TV_ScheduleCallback(head);
}

void TV_QueueCoreLockRequest(TV_IOC* ioc) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedFlags = ioc->Flags;
  ioc->Callback = TV_StopShutdownGetIoc;
  const bool wasEmpty = pCoreLockQueueHead == nullptr;
  TV_QueueAppend(&pCoreLockQueueHead, &pCoreLockQueueTail, ioc);
  if (wasEmpty) TV_ReleaseCoreLock();
}

// Gives the lock on and completes the request with its saved callback and flags.
static void TV_FinishCoreLockRequest(TV_IOC* ioc, uint32_t status) {
  TV_CoreLockHeld = 0;
  TV_ReleaseCoreLock();
  ioc->Callback = ioc->SavedCallback;
  ioc->Flags = ioc->SavedFlags;
  ioc->Status = status;
  if (TV_CorePaused) TV_CorePaused = 0;
  TV_ResumeWaitingTasks();
}

void TV_StopShutdownGetIoc(TV_IOC* ioc) {
  // The core may have stopped while this request waited for the lock.
  if (TV_CoreStopped) {
    TV_PRINT("TV_PerformIo: Core is already stopped, not doing %s \n",
             (ioc->SavedFlags & TV_IOC_STOP) ? "STOP" : "SHUTDOWN");
    TV_FinishCoreLockRequest(ioc, TV_STATUS_OFFLINE);
    ioc->Callback(ioc);
    return;
  }
  ioc->Callback = TV_StopShutdownStart;
  TV_AllocHostIoc(ioc, &ioc->pGrantedIoc[0]);
}

void TV_StopShutdownStart(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[0];
  ioc->pGrantedIoc[0] = nullptr;
  child->ExpectedChildren = 1;
  child->ChildrenCompletedIo = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->Handle = ioc->Handle;
  child->Route = ioc->Route;
  child->DeviceKey = (uint64_t)ioc->Handle | (uint64_t)ioc->Route << 16;
  child->Flags = ioc->Flags;
  child->Callback = TV_StopShutdownDone;
  child->pParent = ioc;
  child->State = 1;
  TV_ConfigShutdown(child);
}

void TV_StopShutdownDone(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  if (child->Status == TV_STATUS_SUCCESS) TV_CoreStopped = 1;
  TV_FinishCoreLockRequest(ioc, child->Status);
  TV_FreeHostIoc(child);
  if (TV_StopRequested) TV_RestartDone = 0;  // array requests wait in the init queue from now on
  ioc->Callback(ioc);
}

static void TV_ResumeParked(TV_IOC* ioc, TV_IocCallback firstStep) {
  if (ioc && ioc->Status == TV_STATUS_BUSY) firstStep(ioc);
}

void TV_RestartCompleted(TV_IOC* rescanIoc) {
  TV_IOC* ioc = rescanIoc->pParent;
  rescanIoc->pParent = nullptr;  // the next RESCAN may use it
  if (TV_CorePaused) TV_CorePaused = 0;
  TV_ResumeWaitingTasks();
  TV_PRINT("TV_RestartCompleted - Enter\n");
  TV_ResumeParked(TV_DataRatesIoc, TV_DoDataRates);
  TV_ResumeParked(TV_ThrottleIoc, TV_DoThrottle);
  TV_ResumeParked(TV_TouchedMapIoc, TV_ClearTouchedMapsStart);
  TV_RestartDone = 1;
  TV_CoreStopped = 0;  // a restarted core shuts down again on the next STOP or SHUTDOWN
  TV_FlushInitQueue();
  TV_PRINT("TV_RestartCompleted - Exit\n");
  ioc->Callback(ioc);
}
