// First steps of the request kinds that TV_PerformIo hands on besides array reads and writes:
// controller commands, raw and physical pass-through commands and per-array flushes.
//
// PLACEHOLDER: the raw, pass-through and controller-command paths and the flush-request chain
// replace these steps. Until then each gives back what the request was given on its way in (the admitted IOC, the counted buffers and sectors, its tracking, its callback and
// flags) and completes it with 25.
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/statistics.h"
#include "tv_private.h"

void TV_FailAdmittedRequest(TV_IOC* ioc, bool buffersCounted, bool sectorsCounted) {
  TV_IOC* granted = ioc->pGrantedIoc[0];
  ioc->pGrantedIoc[0] = nullptr;
  uint32_t buffers = buffersCounted ? TV_IoBufferCount(ioc) : 0;
  TV_BuffersInFlight -= buffers < TV_BuffersInFlight ? buffers : TV_BuffersInFlight;
  if (sectorsCounted) TV_SectorsInFlight -= ioc->SectorCount < TV_SectorsInFlight ? ioc->SectorCount : TV_SectorsInFlight;
  TV_UntrackIoc(ioc);
  ioc->Callback = ioc->SavedCallback;
  ioc->Flags = ioc->SavedFlags;
  ioc->Status = TV_STATUS_UNAVAILABLE;
  if (granted) TV_FreeHostIoc(granted);
  if (ioc->Callback) TV_ScheduleCallback(ioc);
}

void TV_BounceIoStart(TV_IOC* ioc) { TV_FailAdmittedRequest(ioc, true, true); }

void TV_ControllerCommandStart(TV_IOC* ioc) { TV_FailAdmittedRequest(ioc, false, false); }

void TV_StartRawIo(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}

// The array's flush FIFO moves on as the flush chain's last step would.
void TV_FlushRequestBegin(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(ioc->Handle);
  if (array && array->pFlushRequestHead == ioc) {
    array->pFlushRequestHead = ioc->pWaitNext;
    if (!array->pFlushRequestHead) array->pFlushRequestTail = nullptr;
    if (array->pFlushRequestHead) TV_ScheduleCallback(array->pFlushRequestHead);
  }
  ioc->pWaitNext = nullptr;
  ioc->Callback = ioc->SavedCallback;
  ioc->Flags = ioc->SavedFlags;
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}
