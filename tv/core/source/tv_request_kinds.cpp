// Flush requests of an array, which TV_PerformIo queues on the array's FIFO.
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/statistics.h"
#include "tv_private.h"

// ---- Flush requests --------------------------------------------------------------------------------
// The flush requests of an array run one at a time, in arrival order, from the array's FIFO
// (TV_PerformIo queues them): each drains the array and flushes its write-back cache on a child.

static void TV_FlushRequestStart(TV_IOC* ioc);
static void TV_FlushRequestDone(TV_IOC* child);

void TV_FlushRequestBegin(TV_IOC* ioc) {
  ioc->Callback = TV_FlushRequestStart;
  TV_AllocHostIoc(ioc, &ioc->pGrantedIoc[0]);
}

static void TV_FlushRequestStart(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[0];
  ioc->pGrantedIoc[0] = nullptr;
  child->ExpectedChildren = 1;
  child->ChildrenCompletedIo = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->Handle = ioc->Handle;
  child->Route = ioc->Route;
  child->DeviceKey = ioc->DeviceKey ? ioc->DeviceKey : ioc->Handle;
  child->Flags = ioc->Flags;
  child->Callback = TV_FlushRequestDone;
  child->pParent = ioc;
  child->State = 1;
  TV_DrainFlushLogicalDevice(child);
}

// Ends the request and finishes the ones queued behind it when their array went away.
static void TV_CompleteFlushRequest(TV_IOC* ioc, uint32_t status) {
  ioc->pWaitNext = nullptr;
  ioc->Callback = ioc->SavedCallback;
  ioc->Flags = ioc->SavedFlags;
  ioc->Status = status;
  ioc->Callback(ioc);
}

void TV_FlushRequestNext(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(ioc->Handle);
  TV_IOC* next = ioc->pWaitNext;
  ioc->pWaitNext = nullptr;
  if (array && array->pFlushRequestHead == ioc) {
    array->pFlushRequestHead = next;
    if (!next) array->pFlushRequestTail = nullptr;
    if (next) TV_ScheduleCallback(next);
    return;
  }
  // The FIFO went with its array: nothing would ever start the requests still in it.
  while (next) {
    TV_IOC* after = next->pWaitNext;
    TV_CompleteFlushRequest(next, TV_STATUS_OUTSIDE_ARRAY);
    next = after;
  }
}

static void TV_FlushRequestDone(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_FlushRequestNext(ioc);
  const uint32_t status = child->Status;
  TV_FreeHostIoc(child);
  TV_CompleteFlushRequest(ioc, status);
}
