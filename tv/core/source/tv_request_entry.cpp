// The core's request entry: every request reaches the serialised core through TV_PerformIo, which
// holds it while the core is not ready, dispatches it by kind (physical, control handle, array),
// checks an array request against the array, splits it when it is too large or crosses a layout
// boundary, and finally runs the callback-ready queue.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/drivers.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/nvme_io.h"
#include "tv/os_services.h"
#include "tv/sequences.h"
#include "tv/statistics.h"
#include "tv_private.h"

// Decides for each incoming request whether it runs now or waits, and which path takes it. Two
// gates come first: TV_InitDone, then TV_RestartDone. A request stopped at either is linked into
// the init queue through pTrackNext, and TV_FlushInitQueue later sends it through TV_PerformIo
// again from the top. Paths that need further steps keep the requester's callback and flags in
// SavedCallback and SavedFlags and put their own step in Callback.
uint32_t TV_InitDone;
uint32_t TV_RestartDone;
uint32_t TV_CoreStopped;
// Set by STOP and RESCAN and cleared when either ends; while it is set, TV_ScheduleDelay goes on
// without waiting.
uint32_t TV_CorePaused;
uint32_t TV_StopRequested;
uint32_t TV_RescanInProgress;
TV_IOC* TV_InitQueueHead;
TV_IOC* TV_InitQueueTail;
TV_IOC* TV_ActiveIoListHead;
uint32_t TV_ActiveIoCount;
uint32_t TV_TickCount;
TV_IOC* TV_RescanIoc;
TV_RateStats TV_ReadRateStats;
TV_RateStats TV_WriteRateStats;
uint32_t TV_LastWriteSequential;
uint32_t TV_WritesSinceIdleCheck;
uint32_t TV_UnmapRequests;
uint32_t TV_UnmapCount;
TV_CoreStatistics TV_IoStatistics;

// Forgets the queued requests without completing them, so their callbacks never run from here.
void TV_ResetRequestPath(void) {
  TV_InitDone = TV_RestartDone = TV_CoreStopped = TV_RescanInProgress = 0;
  TV_CorePaused = TV_StopRequested = 0;
  TV_InitQueueHead = TV_InitQueueTail = nullptr;
  TV_LargeIoWaitQueueHead = TV_LargeIoWaitQueueTail = nullptr;
  pCoreLockQueueHead = pCoreLockQueueTail = nullptr;
  TV_CoreLockHeld = 0;
  // Tasks of the last start that waited for a pause to end: their IOCs went with that start's pool.
  TV_TaskRestartWaitHead = nullptr;
  TV_ActiveIoListHead = nullptr;
  TV_ActiveIoCount = 0;
  TV_TickCount = 0;
  TV_ReadRateStats = TV_RateStats{};
  TV_WriteRateStats = TV_RateStats{};
  TV_LastWriteSequential = TV_WritesSinceIdleCheck = TV_UnmapRequests = TV_UnmapCount = 0;
  TV_IoStatistics = TV_CoreStatistics{};
  TV_ResetGenericIoState();
}

// ---- Init and restart queue ----------------------------------------------------------------------

void TV_QueueRestartIo(TV_IOC* ioc) {
  ioc->pTrackNext = nullptr;
  if (TV_InitQueueHead)
    TV_InitQueueTail->pTrackNext = ioc;
  else
    TV_InitQueueHead = ioc;
  TV_InitQueueTail = ioc;
}

void TV_FlushInitQueue(void) {
  // The whole list is detached before the replay. A request that meets a closed gate again then
  // joins a fresh queue, and this loop still ends.
  TV_IOC* ioc = TV_InitQueueHead;
  TV_InitQueueHead = TV_InitQueueTail = nullptr;
  while (ioc) {
    // The link is read first, because TV_PerformIo may complete the IOC or queue it again, which
    // overwrites pTrackNext.
    TV_IOC* next = ioc->pTrackNext;
    ioc->pTrackNext = nullptr;
    TV_PRINT("TV_FlushInitQueue: Flush IO 0x%x\n", (uint32_t)(uintptr_t)ioc);
    TV_PerformIo(ioc);
    ioc = next;
  }
}

// ---- Dispatch by kind ----------------------------------------------------------------------------

static void TV_SaveAndTrack(TV_IOC* ioc, TV_IocCallback next) {
  // The requester's callback must be saved before the next step replaces it, and that step must be
  // in place before the child is asked for, since it is what runs once pGrantedIoc[0] is filled.
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedFlags = ioc->Flags;
  TV_TrackIoc(ioc, TV_IOC_KIND_EXTERNAL);
  ioc->Callback = next;
  TV_AllocHostIoc(ioc, &ioc->pGrantedIoc[0]);
}

static void TV_PerformPhysicalIo(TV_IOC* ioc) {
  // Only the low three bits count here: a Route of 8 is nonzero and so gets this far, but 8 & 7 is
  // 0 and the request ends with no bus.
  if ((ioc->Route & 7) == 0) {
    ioc->Status = TV_STATUS_NO_BUS;
    ioc->Callback(ioc);
  } else if (ioc->Handle == TV_HANDLE_CONTROL) {
    TV_SaveAndTrack(ioc, TV_ControllerCommandStart);
  } else if (ioc->Flags & TV_IOC_RAW) {
    TV_StartRawIo(ioc);
  } else {
    TV_SaveAndTrack(ioc, TV_BounceIoStart);
  }
}

// A RESCAN while one runs would overwrite the running rescan's IOC: it is answered busy.
static void TV_StartRescan(TV_IOC* ioc) {
  // A non-null pParent marks a running rescan; TV_RestartCompleted clears it.
  TV_IOC* rescan = TV_RescanIoc;
  if (!rescan || rescan->pParent) {
    TV_PRINT("TV_PerformIo: rescan already running, RESCAN 0x%x busy\n", (uint32_t)(uintptr_t)ioc);
    ioc->Status = TV_STATUS_BUSY;
    ioc->Callback(ioc);
    return;
  }
  // TV_RestartCompleted calls the request's callback without writing a status, so one has to be
  // set beforehand.
  ioc->Status = TV_STATUS_SUCCESS;
  TV_CorePaused = 1;
  // Left over from an earlier STOP, this flag would make a later SHUTDOWN clear TV_RestartDone and
  // hold array requests.
  TV_StopRequested = 0;
  rescan->Callback = TV_RestartCompleted;
  rescan->pParent = ioc;
  rescan->Flags = ioc->Flags;
  rescan->State = 1;
  TV_ConfigRescan(rescan);
}

static void TV_PerformControlIo(TV_IOC* ioc) {
  if (ioc->Flags & TV_IOC_STOP) {
    if (TV_CoreStopped) {
      TV_PRINT("TV_PerformIo: Core is already stopped, not doing STOP \n");
      ioc->Status = TV_STATUS_OFFLINE;
      ioc->Callback(ioc);
      return;
    }
    // A STOP, unlike a SHUTDOWN, pauses the core and sets TV_StopRequested, which makes
    // TV_StopShutdownDone close the restart gate, so later array requests wait for a RESCAN.
    TV_CorePaused = 1;
    TV_StopRequested = 1;
    TV_QueueCoreLockRequest(ioc);
  } else if (ioc->Flags & TV_IOC_SHUTDOWN) {
    if (TV_CoreStopped) {
      TV_PRINT("TV_PerformIo: Core is already stopped, not doing SHUTDOWN \n");
      ioc->Status = TV_STATUS_OFFLINE;
      ioc->Callback(ioc);
      return;
    }
    TV_QueueCoreLockRequest(ioc);
  } else if (ioc->Flags & TV_IOC_RESCAN) {
    TV_StartRescan(ioc);
  } else {
    ioc->State = 101;
    TV_CoreConfigIo(ioc);
  }
}

// The callback goes through the ready queue instead of being called inside the dispatch code.
static void TV_Complete(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  TV_ScheduleCallback(ioc);
}

static void TV_PerformUnmap(TV_IOC* ioc) {
  if (TV_RescanInProgress) {
    TV_PRINT("%s: unmap command during rescan, failing IOC\n", "TV_StartPassThroughUNMAPIo");
    ioc->Status = TV_STATUS_REFUSED;
    ioc->Callback(ioc);
    return;
  }
  TV_UnmapRequests++;
  TV_StatRaise(&TV_IoStatistics.SplitRequestsInFlight, &TV_IoStatistics.SplitRequestsInFlightMax);
  // A start tick already present is kept; zero counts as not yet set.
  if (!ioc->StartTick) ioc->StartTick = TV_TickCount;
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedFlags = ioc->Flags;
  ioc->Timeout = 10;
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Route = 1;
  ioc->Callback = TV_PassThroughUNMAPIoInternalIOC;
  TV_AllocHostIoc(ioc, &ioc->pGrantedIoc[0]);
}

static void TV_QueueFlushRequest(TV_IOC* ioc, TV_CoreLogicalDevice* array) {
  if (!array) {
    TV_Complete(ioc, TV_STATUS_OUTSIDE_ARRAY);
    return;
  }
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedFlags = ioc->Flags;
  ioc->Callback = TV_FlushRequestBegin;
  ioc->pWaitNext = nullptr;
  // The running flush stays at the head until TV_FlushRequestNext unlinks it, so an empty FIFO
  // means none is running. If A, B and C arrive together, only A is scheduled here; B starts when
  // A ends, then C.
  const bool wasEmpty = array->pFlushRequestHead == nullptr;
  if (wasEmpty)
    array->pFlushRequestHead = ioc;
  else
    array->pFlushRequestTail->pWaitNext = ioc;
  array->pFlushRequestTail = ioc;
  if (wasEmpty) TV_ScheduleCallback(ioc);
}

static void TV_CountHostTransfer(TV_IOC* ioc) {
  TV_IosThisTick++;
  const bool read = ioc->Flags & TV_IOC_READ;
  TV_RateStats* rate = read ? &TV_ReadRateStats : &TV_WriteRateStats;
  const uint32_t outstanding = read ? TV_OutstandingReads : TV_OutstandingWrites;
  rate->Count++;
  if (outstanding > rate->MaxOutstanding) rate->MaxOutstanding = outstanding;
  if (ioc->SectorCount > rate->MaxSectors) rate->MaxSectors = ioc->SectorCount;
  if (read) {
    TV_IoStatistics.HostSectorsRead += ioc->SectorCount;
  } else if (ioc->Flags & TV_IOC_WRITE) {
    TV_IoStatistics.HostSectorsWritten += ioc->SectorCount;
    TV_WritesSinceIdleCheck++;
  }
}

// Starts the large-request splitter on a host request.
static void TV_StartLargeIo(TV_IOC* host) {
  TV_BeginSplit(host);
  TV_StatRaise(&TV_IoStatistics.SplitRequestsInFlight, &TV_IoStatistics.SplitRequestsInFlightMax);
  TV_PerformLargeIo(host);
}

static void TV_PerformArrayIo(TV_IOC* ioc) {
  // Unmaps leave before the host counters, the routing and the capacity check below.
  if (ioc->Flags & TV_IOC_UNMAP) {
    TV_PerformUnmap(ioc);
    return;
  }
  TV_IoStatistics.HostRequests++;
  TV_IoStatistics.HostSectors += ioc->SectorCount;
  ioc->pTrackPrev = ioc->pTrackNext = nullptr;
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[ioc->Handle & 0xFF];
  // A flush needs only the array, so a null layout fails transfers but not flushes.
  TV_CoreLogicalDevice* layout = array ? TV_RouteHostIo(ioc) : nullptr;
  if (ioc->Flags & TV_IOC_FLUSH) {
    TV_QueueFlushRequest(ioc, array);
    return;
  }
  // Counted ahead of the checks, so refused transfers are in the statistics too.
  TV_CountHostTransfer(ioc);
  // The sum Lba + SectorCount would wrap for an LBA near 2^64; a request may end at the capacity.
  if (!array || !layout || ioc->Lba > array->Capacity || ioc->SectorCount > array->Capacity - ioc->Lba) {
    // With a capacity of 1000, 8 sectors at LBA 992 pass (8 > 1000 - 992 is false) and 9 end here.
    // Testing Lba against the capacity first keeps the subtraction from wrapping.
    TV_Complete(ioc, TV_STATUS_OUTSIDE_ARRAY);
    return;
  }
  if (ioc->SectorCount == 0) {  // nothing to move: no member sees it
    TV_Complete(ioc, TV_STATUS_SUCCESS);
    return;
  }
  // Cleared as it is used, so one request fails; flushes, unmaps, empty and out-of-range requests
  // do not use it up.
  if (array->FailNextIo) {
    array->FailNextIo = 0;
    TV_Complete(ioc, TV_STATUS_ONE_SHOT_FAILURE);
    return;
  }
  if (TV_HW_CMN_IsNVMeLogicalDevice(ioc->Handle & 0xFF) && !TV_NVMeHostListMaps(ioc)) {
    TV_Complete(ioc, TV_STATUS_REFUSED);
    return;
  }
  if (ioc->Flags & TV_IOC_WRITE) {
    // A write of 8 sectors at LBA 100 stores 108, so a next write at 108 is marked sequential. The
    // end is stored when the write is accepted, not when it completes, so writes still in flight
    // can form a run.
    if (ioc->Lba == array->LastWriteEndLba) {
      ioc->Flags |= TV_IOC_SEQUENTIAL_WRITE;
      TV_LastWriteSequential = 1;
    } else {
      TV_LastWriteSequential = 0;
    }
    array->LastWriteEndLba = ioc->Lba + ioc->SectorCount;
  }
  // With a boundary at 128, 16 sectors from LBA 120 end at 136 and are split, while 8 sectors end
  // exactly at 128 and go on whole. Without AlignedIoPolicy neither limit applies.
  if (TV_Services->AlignedIoPolicy &&
      (ioc->SectorCount > TV_LARGE_IO_MAX_SECTORS || ioc->Lba + ioc->SectorCount > ioc->BoundaryLba)) {
    TV_StartLargeIo(ioc);
    return;
  }
  ioc->StartTick = TV_TickCount;
  TV_CallbackQueueRunning++;
  TV_DriverTable[ioc->Handle & 0xFF].EntryDriver(ioc);
  TV_CallbackQueueRunning--;
}

void TV_PerformIo(TV_IOC* ioc) {
  ioc->pHostIoc = ioc;
  // Before init everything waits. Before the restart is done the control handle still passes,
  // because the RESCAN that opens this gate arrives on it; holding it would leave the queue
  // waiting for ever.
  if (!TV_InitDone) {
    TV_PRINT("TV_PerformIo: Init not done - queue IO 0x%x\n", (uint32_t)(uintptr_t)ioc);
    TV_QueueRestartIo(ioc);
  } else if (!TV_RestartDone && ioc->Handle != TV_HANDLE_CONTROL) {
    TV_PRINT("TV_PerformIo: Restart not done - queue IO 0x%x\n", (uint32_t)(uintptr_t)ioc);
    TV_QueueRestartIo(ioc);
  } else if (ioc->Route) {
    // Route is tested before Handle, so a control handle with a route goes to the physical path
    // and not to STOP, SHUTDOWN or RESCAN.
    TV_PerformPhysicalIo(ioc);
  } else if (ioc->Handle == TV_HANDLE_CONTROL) {
    TV_PerformControlIo(ioc);
  } else if (ioc->Handle == 0) {
    TV_Complete(ioc, TV_STATUS_REFUSED);
  } else if (ioc->Handle >= TV_DRIVER_ROWS) {  // no array and no row has such a handle
    TV_Complete(ioc, TV_STATUS_OUTSIDE_ARRAY);
  } else {
    TV_PerformArrayIo(ioc);
  }
  // Reached on every branch, since TV_Complete only schedules the callbacks.
  TV_RunCallbackReadyQueue();
}
