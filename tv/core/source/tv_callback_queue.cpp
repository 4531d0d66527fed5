// The callback-ready queue: continuations of the serialised core are appended here and run one
// after another by a single runner, so nested completions cost an append instead of a recursive
// call. External services get a completion routine of this file in place of the continuation.
// The NVMe fast path has a twin queue guarded by a spin flag.
#include "tv/ioc.h"
#include "tv_private.h"

TV_IOC* pCallbackReadyQueueHead;
TV_IOC* pCallbackReadyQueueTail;
uint32_t TV_CallbackQueueRunning;
TV_IOC* pNVMeCallbackQueueHead;
TV_IOC* pNVMeCallbackQueueTail;
volatile LONG TV_NVMeCallbackQueueLock;

void TV_ScheduleCallback(TV_IOC* ioc) { TV_QueueAppend(&pCallbackReadyQueueHead, &pCallbackReadyQueueTail, ioc); }

static TV_IOC* TV_UnlinkCallbackHead(void) {
  TV_IOC* ioc = pCallbackReadyQueueHead;
  if (ioc == pCallbackReadyQueueTail)
    pCallbackReadyQueueHead = nullptr;
  else
    pCallbackReadyQueueHead = ioc->pNextInQueue;
  ioc->pNextInQueue = nullptr;
  return ioc;
}

void TV_RunCallbackReadyQueue(void) {
  while (pCallbackReadyQueueHead) {
    if (TV_CallbackQueueRunning) return;  // an outer runner reaches the queued IOCs
    TV_CallbackQueueRunning = 1;
    TV_IOC* ioc = TV_UnlinkCallbackHead();
    ioc->Callback(ioc);
    TV_CallbackQueueRunning--;
  }
}

void TV_RunOneCallback(void) {
  if (!pCallbackReadyQueueHead) return;
  TV_IOC* ioc = TV_UnlinkCallbackHead();
  ioc->Callback(ioc);
}

void TV_ExternalCallDone(TV_IOC* ioc) {
  ioc->Callback = ioc->ExternalSavedCallback;
  TV_ScheduleCallback(ioc);
  TV_RunCallbackReadyQueue();
}

void TV_ExternalCallDoneSync(TV_IOC* ioc) { ioc->Callback = ioc->ExternalSavedCallback; }

void TV_SpinFlagAcquire(volatile LONG* flag) {
  while (InterlockedExchange(flag, 1) == 1) {
    while (*flag != 0) {
    }
  }
}

void TV_SpinFlagRelease(volatile LONG* flag) { InterlockedExchange(flag, 0); }

void TV_ScheduleCallbackNVMe(TV_IOC* ioc) {
  TV_SpinFlagAcquire(&TV_NVMeCallbackQueueLock);
  TV_QueueAppend(&pNVMeCallbackQueueHead, &pNVMeCallbackQueueTail, ioc);
  TV_SpinFlagRelease(&TV_NVMeCallbackQueueLock);
}

TV_IOC* TV_TakeOneCallbackNVMe(bool* more) {
  TV_SpinFlagAcquire(&TV_NVMeCallbackQueueLock);
  TV_IOC* ioc = pNVMeCallbackQueueHead;
  if (ioc) TV_QueueUnlinkHead(&pNVMeCallbackQueueHead, &pNVMeCallbackQueueTail);
  if (more) *more = pNVMeCallbackQueueHead != nullptr;
  TV_SpinFlagRelease(&TV_NVMeCallbackQueueLock);
  return ioc;
}

bool TV_RunOneCallbackNVMe(void) {
  bool more = false;
  TV_IOC* ioc = TV_TakeOneCallbackNVMe(&more);
  if (!ioc) return false;
  ioc->Callback(ioc);  // never with the flag held
  return more;
}

void TV_ExternalCallDoneNVMe(TV_IOC* ioc) {
  ioc->Callback = ioc->ExternalSavedCallback;
  TV_ScheduleCallbackNVMe(ioc);
  while (TV_RunOneCallbackNVMe()) {
  }
}

void TV_ExternalCallDoneNVMe2(TV_IOC* ioc) { TV_ExternalCallDoneNVMe(ioc); }
