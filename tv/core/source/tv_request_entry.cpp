// The core's request entry and the request-path state.
#include "tv/entry.h"
#include "tv/management.h"
#include "tv_private.h"

uint32_t TV_InitDone;
uint32_t TV_RestartDone;
uint32_t TV_CoreStopped;
uint32_t TV_RescanInProgress;
TV_IOC* TV_InitQueueHead;
TV_IOC* TV_InitQueueTail;
TV_IOC* TV_LargeIoWaitQueueHead;
TV_IOC* TV_ActiveIoListHead;
uint32_t TV_ActiveIoCount;
uint32_t TV_TickCount;

void TV_ResetRequestPath(void) {
  TV_InitDone = TV_RestartDone = TV_CoreStopped = TV_RescanInProgress = 0;
  TV_InitQueueHead = TV_InitQueueTail = nullptr;
  TV_LargeIoWaitQueueHead = nullptr;
  TV_ActiveIoListHead = nullptr;
  TV_ActiveIoCount = 0;
  TV_TickCount = 0;
}

// PLACEHOLDER: the request entry proper checks handle and range, holds requests until the core is
// ready, runs STOP, SHUTDOWN and RESCAN and dispatches to the array drivers. Until it is built,
// management requests reach the management command processor and everything else fails with 25.
void TV_PerformIo(TV_IOC* ioc) {
  ioc->pHostIoc = ioc;
  if (ioc->Handle == TV_HANDLE_CONTROL && ioc->Route == 0 &&
      !(ioc->Flags & (TV_IOC_STOP | TV_IOC_SHUTDOWN | TV_IOC_RESCAN))) {
    ioc->State = 101;
    TV_CoreConfigIo(ioc);
  } else {
    ioc->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(ioc);
  }
  TV_RunCallbackReadyQueue();
}

void TV_FailAdmittedRequest(TV_IOC* ioc, bool sectorsCounted) {
  TV_IOC* granted = ioc->pGrantedIoc[0];
  ioc->pGrantedIoc[0] = nullptr;
  uint32_t buffers = TV_IoBufferCount(ioc);
  TV_BuffersInFlight -= buffers < TV_BuffersInFlight ? buffers : TV_BuffersInFlight;
  if (sectorsCounted) TV_SectorsInFlight -= ioc->SectorCount < TV_SectorsInFlight ? ioc->SectorCount : TV_SectorsInFlight;
  ioc->Callback = ioc->SavedCallback;
  ioc->Flags = ioc->SavedFlags;
  ioc->Status = TV_STATUS_UNAVAILABLE;
  if (granted) TV_FreeHostIoc(granted);
  if (ioc->Callback) TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: the generic path's split step replaces this.
void TV_GenericIoSplit(TV_IOC* ioc) { TV_FailAdmittedRequest(ioc, true); }
// PLACEHOLDER: the first step of a physical pass-through request replaces this.
void TV_BounceIoStart(TV_IOC* ioc) { TV_FailAdmittedRequest(ioc, true); }
