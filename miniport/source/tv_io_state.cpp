// The load values of the I/O side's process-wide words: every driver entry is a fresh image.
#include <cstring>
#include <initializer_list>

#include "miniport/miniport.h"
#include "tv/periodic.h"
#include "tv_private.h"

// Sets the target table and the timer, unmap, pause and PnP words back to zero with plain stores
// and no lock, so it must run before requests, timers or DPCs use them.
void TVResetIoGlobals(void) {
  memset(TVTargetTable, 0, sizeof TVTargetTable);
  TV_ArrayInquirySeen = TV_ReportLunsSeen = TV_ReadCapacitySeen = 0;
  TV_InquiryBusChangeArmed = TV_InquiryBusChangeSent = 0;
  TV_TimerNowMs = 0;
  TV_TimerNowMs64 = 0;
  TV_TimerRebaseFrom = 0;
  memset(TV_UnmapGrantMask, 0, sizeof TV_UnmapGrantMask);
  TV_UnmapGrant = 0;
  TV_PowerAction = 0;
  TV_AdapterStopping = 0;
  TV_PnpRemoveCount = 0;
  TV_AdapterPaused = TV_AdapterResumePending = TV_AdapterResumeFailed = TV_AdapterResumeRetryKind = 0;
  TVResetPauseRequests();
  TVTopIocStackTop = 0;
  TV_NVMeTopIocFreeCount = 0;
  // Only the ends are cleared: the TV_HW_LINK_SHARED setting from the lists' initialisers has to
  // survive.
  for (TV_HW_IocList* list : {&TV_CallbackReadyDpcList, &TV_IocCallbackDpcList}) list->Head = list->Tail = nullptr;
}
