// Entry of the NVMe fast path and its large-request splitter, the bus trampolines and the deferred
// element-error report. Every routine may run on several processors at once.
//
// TV_PerformIoNVMe checks a host request and hands it to its handle's NVMe entry driver, or to
// the splitter: TV_PerformIoNVMeSplitNext cuts pieces of about 8192 sectors from the 100 reserve
// IOCs, at most 64 in flight per host, and runs again as the continuation of every piece. The
// splitter's flag guards the reserve, the wait queue and the split fields of every host; a host
// has one processor cutting its pieces at a time (TV_PATH_SPLIT_ISSUING), and that processor also
// completes the host when its last piece came back while it was cutting, so a host completes once.
#include <algorithm>

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/drivers.h"
#include "tv/entry.h"
#include "tv/nvme_io.h"
#include "tv_nvme_reports_private.h"
#include "tv/nvme_pools.h"
#include "tv/os_services.h"
#include "hw/common.h"
#include "tv_private.h"

TV_IOC* TV_LargeIoWaitQueueHeadNVMe;
TV_IOC* TV_LargeIoWaitQueueTailNVMe;
volatile LONG TV_LargeIoReserveNVMeLock;
volatile LONG TV_ArrayReadCursorNVMe[TV_MAX_LOGICAL_DEVICES];
volatile LONG TV_NVMeElementReportsLost;

void TV_ResetNVMeIoState(void) {
  TV_LargeIoWaitQueueHeadNVMe = TV_LargeIoWaitQueueTailNVMe = nullptr;
  TV_LargeIoReserveNVMeLock = 0;
  for (volatile LONG& cursor : TV_ArrayReadCursorNVMe) cursor = 0;
  TV_NVMeElementReportsLost = 0;
}

static volatile LONG* TV_Word(uint32_t* word) { return reinterpret_cast<volatile LONG*>(word); }

static void TV_CompleteHost(TV_IOC* host, uint32_t status) {
  host->Status = status;
  host->Callback(host);
}

// The request joins its handle's fast-path list before the entry slot is read, so that a drain
// that installs its row afterwards counts it.
static void TV_EnterNVMeDriver(TV_IOC* ioc) {
  TV_TrackIocNVMe(ioc);
  TV_IocCallback entry = TV_DriverTable[ioc->Handle & 0xFF].NVMeEntryDriver;
  if (!entry) {
    TV_UntrackIocNVMe(ioc);
    TV_CompleteHost(ioc, TV_STATUS_UNAVAILABLE);
    return;
  }
  entry(ioc);
}

// The init queue belongs to the serialised core.
static void TV_QueueForSerialisedCore(TV_IOC* host) {
  if (TV_InterruptLock.Acquire) TV_InterruptLock.Acquire();
  TV_QueueRestartIo(host);
  if (TV_InterruptLock.Release) TV_InterruptLock.Release();
}

// Whether the members' PRPs can describe every transfer cut from a host's data list: inside a
// transfer only the first page may start within a page and only the last may end within one, so
// an entry boundary there must lie on pages on both sides. A transfer never crosses a 64 KiB unit
// of the array, so boundaries on the units are free. An empty entry inside the list describes
// nothing; where the list ends the walk ends.
uint32_t TV_NVMeHostListMaps(const TV_IOC* host) {
  const uint64_t sector = (host->Flags & TV_IOC_4K) ? 4096 : 512, unitBytes = 64 * 1024, page = 4096;
  uint64_t left = (uint64_t)host->SectorCount * sector, at = host->Lba * sector;
  const TV_SglSegment* segment = host->pSgSegment ? host->pSgSegment : &host->SgList;
  uint32_t index = host->SgIndex, offset = host->SgOffset;
  bool mustStartOnPage = false;
  while (left) {
    while (segment && index >= segment->EntryCount) segment = segment->pNext, index = 0;
    if (!segment || index >= TV_SGL_ENTRIES) return 1;
    const TV_SglEntry& entry = segment->Entries[index];
    if (entry.Address == 0 || offset >= entry.Length) return 0;
    const uint64_t start = entry.Address + offset, piece = std::min<uint64_t>(entry.Length - offset, left);
    if (mustStartOnPage && (start % page)) return 0;
    left -= piece;
    at += piece;
    mustStartOnPage = left && (at % unitBytes) != 0;
    if (mustStartOnPage && ((start + piece) % page)) return 0;
    index++, offset = 0;
  }
  return 1;
}

void TV_PerformIoNVMe(TV_IOC* host) {
  host->pHostIoc = host;
  if (!TV_InitDone) {
    TV_PRINT("TV_PerformIo: Init not done - queue IO 0x%x\n", (uint32_t)(uintptr_t)host);
    TV_QueueForSerialisedCore(host);
    return;
  }
  if (!TV_RestartDone) {
    TV_PRINT("TV_PerformIo: Restart not done - queue IO 0x%x\n", (uint32_t)(uintptr_t)host);
    TV_QueueForSerialisedCore(host);
    return;
  }
  if (host->Handle == 0) {
    TV_CompleteHost(host, TV_STATUS_REFUSED);
    return;
  }
  host->pTrackPrev = host->pTrackNext = nullptr;
  TV_CoreLogicalDevice* array = host->Handle < TV_DRIVER_ROWS ? TV_LdOfHandle(host->Handle) : nullptr;
  TV_CoreLogicalDevice* layout = array ? TV_RouteHostIoNVMe(host) : nullptr;
  // The sum Lba + SectorCount would wrap for an LBA near 2^64; a request may end at the capacity.
  if (!layout || host->Lba > array->Capacity || host->SectorCount > array->Capacity - host->Lba) {
    TV_CompleteHost(host, TV_STATUS_OUTSIDE_ARRAY);
    return;
  }
  if (InterlockedExchange(TV_Word(&layout->FailNextIo), 0)) {
    TV_CompleteHost(host, TV_STATUS_ONE_SHOT_FAILURE);
    return;
  }
  if (host->SectorCount == 0) {  // nothing to move: no member sees it
    TV_CompleteHost(host, TV_STATUS_SUCCESS);
    return;
  }
  if (!TV_NVMeHostListMaps(host)) {  // the request's own fault: no member is failed for it
    TV_CompleteHost(host, TV_STATUS_REFUSED);
    return;
  }
  if (TV_Services->AlignedIoPolicy &&
      (host->SectorCount > TV_LARGE_IO_MAX_SECTORS || host->Lba + host->SectorCount > host->BoundaryLba)) {
    TV_BeginSplit(host);
    TV_PerformIoNVMeSplitNext(host);
    return;
  }
  host->StartTick = TV_TickCount;
  TV_EnterNVMeDriver(host);
}

// ---- Splitter ----------------------------------------------------------------------------------

static bool TV_SplitWaiting(const TV_IOC* host) {
  return host->pSplitWaitNext || TV_LargeIoWaitQueueTailNVMe == host;
}

static void TV_SplitWaitAppend(TV_IOC* host) {
  TV_SplitQueueAppend(&TV_LargeIoWaitQueueHeadNVMe, &TV_LargeIoWaitQueueTailNVMe, host);
}

static TV_IOC* TV_SplitWaitPop(void) { return TV_SplitQueuePop(&TV_LargeIoWaitQueueHeadNVMe, &TV_LargeIoWaitQueueTailNVMe); }

static bool TV_SplitIssuing(const TV_IOC* host) { return (host->PathFlags & TV_PATH_SPLIT_ISSUING) != 0; }

static void TV_SetSplitIssuing(TV_IOC* host, bool on) {
  if (on)
    InterlockedOr(TV_Word(&host->PathFlags), (LONG)TV_PATH_SPLIT_ISSUING);
  else
    InterlockedAnd(TV_Word(&host->PathFlags), (LONG)~TV_PATH_SPLIT_ISSUING);
}

// Under the flag: a host nobody cuts for that has nothing left and no piece out is done.
static bool TV_SplitFinished(const TV_IOC* host) {
  return host->SplitRemaining == 0 && host->SplitPieces == 0 && !TV_SplitIssuing(host);
}

// Under the flag: the host whose next piece this processor cuts, marked as being cut, or null.
// `host` is the one that asks (a new split, or the host of a piece that came back).
static TV_IOC* TV_SplitChooseHost(TV_IOC* host) {
  if (host && (host->SplitRemaining == 0 || TV_SplitIssuing(host) || TV_SplitWaiting(host))) host = nullptr;
  for (;;) {
    if (!host && !TV_LargeIoWaitQueueHeadNVMe) return nullptr;
    if (TV_LargeIoReserveFreeNVMe == 0) {
      if (host) TV_SplitWaitAppend(host);
      return nullptr;
    }
    if (!host) {
      host = TV_SplitWaitPop();
      if (host->SplitRemaining == 0) {
        host = nullptr;
        continue;
      }
    }
    TV_SetSplitIssuing(host, true);
    return host;
  }
}

// Under the flag: takes a reserve IOC and cuts the host's next piece into it. A piece no layout
// serves ends the host's split with 3; it is returned with Status 3 for the caller to finish.
static TV_IOC* TV_SplitCutPiece(TV_IOC* host) {
  TV_IOC* piece = TV_LargeIoReserveNVMe[--TV_LargeIoReserveFreeNVMe];
  TV_LargeIoReserveNVMe[TV_LargeIoReserveFreeNVMe] = nullptr;
  TV_PrepareTakenIoc(piece, nullptr);
  piece->PathFlags = TV_PATH_NVME_POOL;
  piece->pSgSegment = host->pSplitSgSegment;
  piece->SgIndex = host->SplitSgIndex;
  piece->SgOffset = host->SplitSgOffset;
  piece->Handle = host->Handle;
  piece->Route = host->Route;
  piece->Flags = host->Flags;
  piece->Timeout = host->Timeout;
  piece->Lba = host->SplitLba;
  piece->Callback = TV_PerformIoNVMeSplitNext;
  piece->pSplitHost = host;
  piece->pHostIoc = host;
  host->SplitPieces++;
  TV_CoreLogicalDevice* layout = TV_RouteHostIoNVMe(piece);
  const uint64_t size = layout ? TV_LargeIoPieceSectors(layout, host->SplitLba, piece->BoundaryLba, host->SplitRemaining) : 0;
  if (size == 0) {
    host->SplitRemaining = 0;
    piece->Status = TV_STATUS_FAILED;
    return piece;
  }
  piece->SectorCount = (uint32_t)size;
  host->SplitRemaining -= (uint32_t)size;
  host->SplitLba += size;
  if (host->SplitRemaining)
    TV_SgAdvance(&host->pSplitSgSegment, &host->SplitSgIndex, &host->SplitSgOffset, size * (layout->Is4K ? 4096 : 512));
  piece->StartTick = TV_TickCount;
  return piece;
}

// A finished piece is counted out of its host under the flag; returns the host when it is done.
static TV_IOC* TV_SplitAccountPiece(TV_IOC* piece) {
  TV_IOC* host = piece->pSplitHost;
  if (piece->Status != TV_STATUS_SUCCESS) host->SplitStatus = piece->Status;
  piece->InUse = 0;
  TV_LargeIoReserveNVMe[TV_LargeIoReserveFreeNVMe++] = piece;
  host->SplitPieces--;
  return TV_SplitFinished(host) ? host : nullptr;
}

void TV_PerformIoNVMeSplitNext(TV_IOC* ioc) {
  TV_IOC* host = ioc;
  TV_IOC* done = nullptr;
  TV_SpinFlagAcquire(&TV_LargeIoReserveNVMeLock);
  if (ioc->pSplitHost != ioc) {
    host = ioc->pSplitHost;
    done = TV_SplitAccountPiece(ioc);
    if (done) host = nullptr;
  }
  host = TV_SplitChooseHost(host);
  while (host) {
    TV_IOC* piece = TV_SplitCutPiece(host);
    TV_SpinFlagRelease(&TV_LargeIoReserveNVMeLock);
    if (done) {  // the host whose last piece came in is finished outside the flag
      done->Status = done->SplitStatus;
      done->Callback(done);
      done = nullptr;
    }
    if (piece->Status == TV_STATUS_SUCCESS)
      TV_EnterNVMeDriver(piece);
    else
      TV_PerformIoNVMeSplitNext(piece);  // counted at once: the host is being cut, so it ends here
    TV_SpinFlagAcquire(&TV_LargeIoReserveNVMeLock);
    if (host->SplitRemaining && host->SplitPieces < TV_LARGE_IO_MAX_PIECES && TV_LargeIoReserveFreeNVMe) continue;
    TV_SetSplitIssuing(host, false);
    if (TV_SplitFinished(host)) {
      done = host;
    } else if (host->SplitRemaining && host->SplitPieces < TV_LARGE_IO_MAX_PIECES) {
      TV_SplitWaitAppend(host);  // the reserve ran out
    }
    // A host at its limit goes on when one of its pieces comes back; a waiting one from the queue.
    host = TV_SplitChooseHost(nullptr);
  }
  TV_SpinFlagRelease(&TV_LargeIoReserveNVMeLock);
  if (done) {
    done->Status = done->SplitStatus;
    done->Callback(done);
  }
}

// ---- Bus submission ----------------------------------------------------------------------------

void TV_DoBusIoNVMe(TV_IOC* ioc) {
  ioc->ExternalSavedCallback = ioc->Callback;
  ioc->Callback = TV_DoBusIoDoCallbackNVMe;
  ioc->StartTick = TV_TickCount;
  const uint32_t bus = ioc->Route & 7;
  ioc->Route = (uint16_t)(ioc->Route >> 3);
  TV_IocCallback routine = bus ? TV_Services->OsBusIo[bus - 1] : nullptr;
  if (!routine) {  // a route to a bus that has no routine reaches nothing
    TV_PRINT("TV_DoBusIoNVMe: no routine for bus %d, IOC 0x%x\n", bus, (uint32_t)(uintptr_t)ioc);
    ioc->Status = TV_STATUS_NO_BUS;
    TV_DoBusIoDoCallbackNVMe(ioc);
    return;
  }
  routine(ioc);
}

void TV_DoBusIoDoCallbackNVMe(TV_IOC* ioc) {
  ioc->Callback = ioc->ExternalSavedCallback;
  ioc->Callback(ioc);
}

// ---- Deferred element-error report ---------------------------------------------------------------

// A copy of the failing IO travels to the drive-error handling, which runs in the serialised core
// from the continuation DPC; the failing IO itself goes on at once. Without a free IOC the report
// is counted as lost: the element's next failure reports again.
void TV_ReportElementErrorNVMe(TV_IOC* ioc) {
  TV_IOC* report = TV_MakeElementReportNVMe(ioc);
  if (!report) return;
  TV_HW_CMN_QueueContinuationDpc(report, TV_DriveErrorNotify);
  TV_HW_CMN_IssueContinuationDpc();
}

TV_IOC* TV_MakeElementReportNVMe(const TV_IOC* ioc) {
  TV_IOC* report = nullptr;
  if (!TV_InterlockedNVMeCoreIocPop(nullptr, &report, 1)) {
    InterlockedIncrement(&TV_NVMeElementReportsLost);
    TV_PRINT("TV_ReportElementErrorNVMe: no IOC for the report of 0x%x\n", (uint32_t)(uintptr_t)ioc);
    return nullptr;
  }
  report->Handle = ioc->Handle;
  report->Route = ioc->Route;
  report->DeviceKey = ioc->DeviceKey;
  report->Lba = ioc->Lba;
  report->SectorCount = ioc->SectorCount;
  report->LineLba = ioc->LineLba;
  report->ExpectedChildren = ioc->ExpectedChildren;
  report->ChildrenCompletedIo = ioc->ChildrenCompletedIo;
  report->Flags = ioc->Flags;
  report->Flags2 = ioc->Flags2;
  report->State = ioc->State;
  report->Status = ioc->Status;
  report->pLd = ioc->pLd;
  report->PathFlags = TV_PATH_NVME_POOL;
  report->pParent = nullptr;
  return report;
}
