// STOP and SHUTDOWN on the core lock, and the restart that ends a RESCAN.
//
// A STOP or SHUTDOWN request queues for the core lock (TV_QueueCoreLockRequest); once granted it
// takes a child IOC (TV_StopShutdownGetIoc), runs the shutdown sequence on it
// (TV_StopShutdownStart) and completes when the sequence does (TV_StopShutdownDone), passing the
// lock to the next request. A request granted after the core was stopped is answered 42 at once.
// A RESCAN runs on TV_RescanIoc and ends in TV_RestartCompleted, which resumes the parked
// periodic IOCs and replays the requests held meanwhile before the RESCAN itself completes.
// While the core is paused its periodic time-out checks are parked and its delays go on at once,
// so a drain or a task shutdown that cannot end would hold the STOP for ever: a watchdog on the
// adapter timer counts the seconds of every STOP or SHUTDOWN and, past the bound, ends each drain
// and task-shutdown wait it finds with an event, so the sequence goes on to its end.
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"
#include "tv/periodic.h"
#include "tv/sequences.h"
#include "tv_private.h"

TV_IOC* pCoreLockQueueHead;
TV_IOC* pCoreLockQueueTail;
uint32_t TV_CoreLockHeld;

// ---- The stop's watchdog ---------------------------------------------------------------------------

TV_IOC* TV_StopWatchIoc;
uint32_t TV_StopWatchArmed;    // its IOC waits in the adapter's timer list
uint32_t TV_StopWatchRunning;  // a STOP or SHUTDOWN sequence runs
uint32_t TV_StopWatchSeconds;  // of the running sequence
uint32_t TV_StopWaitsEnded;

static void TV_StopWatchTick(TV_IOC* ioc);

static void TV_StopWatchFired(TV_IOC* ioc) {
  ioc->Callback = TV_StopWatchTick;
  TV_ScheduleCallback(ioc);
  TV_RunCallbackReadyQueue();
}

// The adapter timer, not TV_ScheduleDelay: that one goes on at once while the core is paused.
static void TV_StopWatchArm(TV_IOC* ioc) {
  ioc->SgOp.TimerDelay = 1000;
  ioc->pCallArgs = &ioc->SgOp;
  ioc->Callback = TV_StopWatchFired;
  TV_StopWatchArmed = 1;
  TV_Services->OsStartTimer(ioc);
}

// One wait a tick's pass ends, then the pass comes again through the callback-ready queue: a
// drain's callback may start work that changes the table.
static bool TV_EndOneStopWait(TV_IOC* ioc) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array || (!array->pDrainIoc && !array->pShutdownChain)) continue;
    const uint32_t kind = array->pDrainIoc ? TV_STOP_WAIT_DRAIN : TV_STOP_WAIT_TASK_SHUTDOWN;
    TV_PRINT("TV_StopWatch: Logical Device %d - %s ended after %d s\n", h,
             kind == TV_STOP_WAIT_DRAIN ? "drain" : "task shutdown", TV_StopWatchSeconds);
    TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_STOP_WAIT_ENDED, h, kind, TV_StopWatchSeconds, 0, 0, 0, 0,
                 0);
    TV_StopWaitsEnded++;
    if (kind == TV_STOP_WAIT_DRAIN)
      TV_EndDrainWait(h);
    else
      TV_EndShutdownWait(h);
    ioc->Callback = TV_StopWatchTick;
    TV_ScheduleCallback(ioc);
    return true;
  }
  return false;
}

static void TV_StopWatchTick(TV_IOC* ioc) {
  if (!TV_StopWatchRunning) {
    TV_StopWatchArmed = 0;  // idle until the next STOP or SHUTDOWN
    return;
  }
  if (TV_StopWatchSeconds >= TV_STOP_WAIT_LIMIT_S && TV_EndOneStopWait(ioc)) return;
  TV_StopWatchSeconds++;
  TV_StopWatchArm(ioc);
}

static void TV_StopWatchStart(void) {
  TV_StopWatchRunning = 1;
  TV_StopWatchSeconds = 0;
  if (TV_StopWatchArmed) return;  // the tick of an earlier sequence counts this one
  if (!TV_StopWatchIoc || !TV_Services || !TV_Services->OsStartTimer) {
    TV_PRINT("TV_StopWatch: no timer, the sequence runs unwatched\n");
    return;
  }
  TV_StopWatchArm(TV_StopWatchIoc);
}

void TV_ResetStopWatch(void) {
  TV_StopWatchIoc = nullptr;
  TV_StopWatchArmed = TV_StopWatchRunning = TV_StopWatchSeconds = 0;
}

// ---- The core lock ---------------------------------------------------------------------------------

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
  TV_StopWatchStart();
  TV_ConfigShutdown(child);
}

void TV_StopShutdownDone(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_StopWatchRunning = 0;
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
