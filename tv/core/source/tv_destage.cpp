// Destage of one dirty line from an IOC that holds its tag lock (the requester P). Parity lines go
// whole to the parity engine; other lines are written to every copy, only from the first to the
// last dirty sector. When that stretch holds sectors the cache lacks, it is first read from a copy
// into four spare buffers and the dirty sectors are merged over it; a mirror's failed read is
// retried on the other copies and repaired like a host read's; when no read serves, the dirty
// sectors are written one by one.
// States, in the order they run: start (IOCs from the pool, or the reserve, or wait) -> merge read
// (-> retry, bad-block repair or sector recovery) -> merge copy -> writes to every copy -> finish;
// after a failed merge read: per-sector writes -> finish. Also the memory-transfer engine that merges dirty sectors over data read from disk.
// Writes that would leave out a copy whose element failure is still to be committed wait for it.
#include <cstring>

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/mirror_recovery.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv_generic_io_private.h"
#include "tv_injection_steps.h"

uint32_t TV_DestagesInFlight;
uint32_t TV_DestagesStarted;
uint32_t TV_MergeTransfers;
uint32_t TV_MergeTransferWaiters;

#define TV_EVENT_DESTAGE_FAILED 1048u

// Destage modes: pool or reserve, with or without a merge read.
enum : uint32_t {
  TV_DESTAGE_POOL_MERGE = 1,
  TV_DESTAGE_RESERVE_MERGE = 2,
  TV_DESTAGE_POOL = 5,
  TV_DESTAGE_RESERVE = 6,
};

static void TV_IssueMergeReads(TV_IOC* master);
static void TV_IssueDestageWrites(TV_IOC* master);
static void TV_MergeSectorStart(TV_IOC* master);
static void TV_MergeNextSector(TV_IOC* master);
static void TV_MergeSectorDone(TV_IOC* copy);
static void TV_EndFlushWrite(TV_IOC* master);

static uint32_t TV_LineOf(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS; }
static uint32_t TV_QuarterOf(const TV_IOC* ioc) { return TV_LineOf(ioc) / TV_LINE_QUARTERS; }
static uint32_t TV_SectorSizeOf(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096 : 512; }
static uint32_t TV_HandleOf(const TV_IOC* ioc) { return (uint32_t)(ioc->DeviceKey & 0x7FFF); }

static bool TV_SectorDirty(const TV_CacheTag* tag, uint32_t s, uint32_t U) {
  return (tag->Image.DirtyMask[s / U] >> (s % U)) & 1;
}
static bool TV_SectorValid(const TV_CacheTag* tag, uint32_t s, uint32_t U) {
  return (tag->ValidMask[s / U] >> (s % U)) & 1;
}

void TV_FreeCopyIocs(TV_IOC* ioc) {
  const uint32_t n = ioc->ChildCount < TV_IOC_MAX_CHILDREN ? ioc->ChildCount : TV_IOC_MAX_CHILDREN;
  bool selfAmong = false;
  for (uint32_t j = n; j-- > 0;) {
    TV_IOC* child = ioc->ChildIocs[j];
    if (child == ioc)
      selfAmong = true;
    else if (child)
      TV_FreeIoc(child);
  }
  if (selfAmong) TV_FreeIoc(ioc);
}

uint32_t TV_FindMergeRange(TV_IOC* ioc) {
  const TV_CacheTag* tag = ioc->pTag;
  const uint32_t line = TV_LineOf(ioc), U = TV_QuarterOf(ioc);
  const uint64_t start = tag->Image.LineLba - tag->Image.LineLba % line;
  uint32_t first = line, last = 0;
  bool allValid = true;
  for (uint32_t s = 0; s < line; s++) {
    allValid = allValid && TV_SectorValid(tag, s, U);
    if (!TV_SectorDirty(tag, s, U)) continue;
    if (first == line) first = s;
    last = s;
  }
  if (allValid) {
    ioc->MergeRangeLba = start;
    ioc->MergeRangeCount = line;
    return 0;
  }
  if (first == line) first = last = 0;  // nothing dirty: the caller checked, but stay in the line
  ioc->MergeRangeLba = start + first;
  ioc->MergeRangeCount = last - first + 1;
  for (uint32_t s = first; s <= last; s++)
    if (!TV_SectorValid(tag, s, U)) return 1;
  return 0;
}

// ---- Start ------------------------------------------------------------------------------------------

static void TV_ResumeWaitingDestages(void);

// Prepares the c IOCs of a destage of requester P's line; the master is iocs[0].
static void TV_PrepareCopies(TV_IOC* p, TV_IOC** iocs, uint32_t c, uint32_t mode) {
  TV_IOC* master = iocs[0];
  for (uint32_t i = 0; i < c; i++) {
    TV_IOC* copy = iocs[i];
    TV_InitIoc(copy);
    copy->Status = TV_STATUS_SUCCESS;
    copy->pLd = p->pLd;
    copy->DeviceKey = p->pTag->Image.DeviceKey;
    copy->Handle = (uint16_t)(copy->DeviceKey & 0xFFFF);
    copy->pParent = p;
    copy->LineLba = p->LineLba;
    copy->Flags = p->Flags & TV_IOC_4K;
    copy->MergeRangeLba = p->MergeRangeLba;
    copy->MergeRangeCount = p->MergeRangeCount;
    copy->ChildCount = c;
    copy->ChildIocs[0] = master;
    copy->ErrorReported = 0;
  }
  for (uint32_t i = 0; i < c; i++) master->ChildIocs[i] = iocs[i];
  master->pTag = p->pTag;
  master->DestageMode = mode;
}

static void TV_GiveBuffers(TV_IOC* master, const uint64_t* buffers) {
  TV_SglSegment* list = &master->SgList;
  for (uint32_t q = 0; q < TV_LINE_QUARTERS; q++) {
    list->Entries[q].Address = buffers[q];
    list->Entries[q].Length = buffers[q] ? TV_BUFFER_BYTES : 0;
  }
  list->EntryCount = TV_LINE_QUARTERS;
  list->pNext = nullptr;
  list->BufferKind = TV_SGL_KIND_POOL;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  master->pSgSegment = list;
}

void TV_StartDestage(TV_IOC* p) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(p->pTag->Image.DeviceKey & 0x7FFF));
  if (!array) {
    p->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(p);
    return;
  }
  if (array->Is4K)
    p->Flags |= TV_IOC_4K;
  else
    p->Flags &= ~TV_IOC_4K;
  p->SectorCount = TV_LineOf(p);
  if (!p->pLd) p->pLd = array;
  // While a transform runs the line may lie on the new layout: its parity and its copies are
  // those of the layout it was routed to, not of the array's own.
  const TV_CoreLogicalDevice* layout = p->pLd;
  TV_DestagesStarted++;
  if (layout->RedundancyClass == TV_CLASS_PARITY) {
    TV_FlushDirtyDataRAID5(p);
    return;
  }
  TV_IoStatistics.Destages++;
  const uint32_t c = layout->RedundancyClass == TV_CLASS_MIRROR && layout->ElementsPerSpan ? layout->ElementsPerSpan : 1;
  const uint32_t merge = TV_FindMergeRange(p);
  TV_IOC* iocs[TV_IOC_MAX_CHILDREN];
  if (c >= TV_IOC_MAX_CHILDREN || c > TV_DestageReserve.IocCount) {
    p->Status = TV_STATUS_UNAVAILABLE;  // no copy count this large can be served
    TV_ScheduleCallback(p);
    return;
  }
  TV_IOC* master;
  if (c < TV_IocStackTop && TV_CacheBufferCount > 3) {
    TV_DestagesInFlight++;
    for (uint32_t i = 0; i < c; i++) iocs[i] = TV_PopIoc(nullptr);
    master = iocs[0];
    TV_PrepareCopies(p, iocs, c, merge ? TV_DESTAGE_POOL_MERGE : TV_DESTAGE_POOL);
    if (merge) {
      uint64_t buffers[TV_LINE_QUARTERS];
      for (uint32_t q = 0; q < TV_LINE_QUARTERS; q++) buffers[q] = TV_CacheBufferStack[--TV_CacheBufferCount];
      TV_GiveBuffers(master, buffers);
    }
  } else if (TV_DestageReserveInUse) {
    p->pWaitNext = nullptr;
    if (pNewFlushResourceQueueTail)
      pNewFlushResourceQueueTail->pWaitNext = p;
    else
      pNewFlushResourceQueueHead = p;
    pNewFlushResourceQueueTail = p;
    TV_DestagesWaiting++;
    TV_DestagesQueued++;
    return;
  } else {
    TV_DestageReserveInUse = 1;
    TV_DestageReserve.Uses++;
    TV_DestagesInFlight++;
    for (uint32_t i = 0; i < c; i++) iocs[i] = TV_DestageReserve.Iocs[i];
    master = iocs[0];
    TV_PrepareCopies(p, iocs, c, merge ? TV_DESTAGE_RESERVE_MERGE : TV_DESTAGE_RESERVE);
    if (merge) TV_GiveBuffers(master, TV_DestageReserve.Buffers);
  }
  if (merge) {
    TV_IssueMergeReads(master);
  } else {
    TV_GiveBuffers(master, p->pTag->Image.BufferAddress);
    TV_IssueDestageWrites(master);
  }
  TV_ResumeWaitingDestages();
}

static uint32_t TV_Resuming;

static void TV_ResumeWaitingDestages(void) {
  if (TV_Resuming) return;  // the outer pass goes on with the queue
  TV_Resuming = 1;
  while (pNewFlushResourceQueueHead) {
    if (TV_DestageReserveInUse && (TV_IocStackTop <= TV_DESTAGE_RESERVE_IOCS || TV_CacheBufferCount < 4)) break;
    if (TV_DestagesInFlight >= TV_PeakHostQueueDepth + TV_ActiveFlushesLimit) break;
    TV_IOC* next = pNewFlushResourceQueueHead;
    pNewFlushResourceQueueHead = next->pWaitNext;
    if (!pNewFlushResourceQueueHead) pNewFlushResourceQueueTail = nullptr;
    next->pWaitNext = nullptr;
    if (TV_DestagesWaiting) TV_DestagesWaiting--;
    if (TV_DestagesQueued) TV_DestagesQueued--;
    TV_StartDestage(next);
  }
  TV_Resuming = 0;
}

// ---- Merge read -------------------------------------------------------------------------------------

static TV_MapRoutine TV_MapOfKey(uint64_t deviceKey) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(deviceKey & 0x7FFF));
  return array ? array->Slots.MapDriver : nullptr;
}

static uint32_t TV_MapCopy(TV_IOC* ioc, uint32_t copy) {
  ioc->Flags2 = (ioc->Flags2 & ~TV_IOC2_COPY_MASK) | (copy & TV_IOC2_COPY_MASK);
  const TV_MapRoutine map = TV_MapOfKey(ioc->DeviceKey);
  return map ? map(ioc) : TV_MAP_REFUSED;
}

// Points a copy's cursor at the write range's place in the master's four buffers.
static void TV_PointAtRange(TV_IOC* ioc, TV_IOC* master) {
  const uint32_t line = TV_LineOf(master), U = TV_QuarterOf(master);
  const uint32_t s = (uint32_t)(master->MergeRangeLba % line);
  if (ioc != master) ioc->SgList = master->SgList;
  ioc->pSgSegment = &ioc->SgList;
  ioc->SgIndex = s / U;
  ioc->SgOffset = (s % U) * TV_SectorSizeOf(master);
}

static void TV_SendMergeRead(TV_IOC* read, TV_IOC* master) {
  read->LineLba = master->MergeRangeLba;
  read->SectorCount = master->MergeRangeCount;
  TV_PointAtRange(read, master);
  read->Flags = (master->Flags & TV_IOC_4K) | TV_IOC_READ;
  read->Status = TV_STATUS_SUCCESS;
  read->Callback = TV_StartMerge;
  TV_DoBusIo(read);
}

// The master reads whichever copy maps first: the repair of a failed merge read runs on it, the
// one IOC whose child table names the copy IOCs.
static void TV_IssueMergeReads(TV_IOC* master) {
  // A destage on the reserve runs because memory is short: it must not wait for the recovery's
  // buffers, which only destages would free.
  if (master->DestageMode == TV_DESTAGE_RESERVE_MERGE) master->RepairMarks |= TV_REPAIR_NO_RECOVERY;
  const uint32_t c = master->ChildCount;
  const uint32_t is4K = master->Flags & TV_IOC_4K;
  for (uint32_t i = 0; i < c; i++) {
    master->LineLba = master->MergeRangeLba;
    master->SectorCount = 1;
    master->Flags = is4K;
    if (TV_MapCopy(master, i) == TV_MAP_MAPPED) {
      TV_SendMergeRead(master, master);
      return;
    }
  }
  // No copy can be read: the read fails at once and the dirty sectors go out one by one.
  TV_IOC* read = master;
  read->Flags |= TV_IOC_MEMBER_MISSING;
  read->Status = TV_STATUS_UNAVAILABLE;
  read->Callback = TV_StartMerge;
  TV_ScheduleCallback(read);
}

static bool TV_IsMedium(uint32_t status) {
  return status == TV_STATUS_MEDIUM_ERROR || status == TV_STATUS_MEDIUM_RETRY_FAILED;
}

static void TV_FallBackToSectors(TV_IOC* master) {
  master->ErrorReported = 0;
  master->Callback = TV_MergeSectorStart;
  TV_MergeDirtyTag(master);
}

void TV_StartMerge(TV_IOC* read) {
  TV_IOC* master = read->ChildIocs[0];
  const uint32_t handle = TV_HandleOf(master);
  if (!(read->Flags & TV_IOC_MEMBER_MISSING)) TV_INJECTION_POINT(TV_StartMerge, read);
  if (read->Flags & TV_IOC_MEMBER_MISSING) {
    read->Flags &= ~TV_IOC_MEMBER_MISSING;
    master->Status = TV_STATUS_UNAVAILABLE;
    TV_FallBackToSectors(master);
    return;
  }
  if (read->Status == TV_STATUS_SUCCESS) {
    // What a copy gave is good even when the rewrite of the copy that failed was refused (that
    // copy's element error is reported): the dirty sectors go over it.
    master->ErrorReported = 0;
    master->Callback = TV_IssueDestageWrites;
    master->LineLba = master->MergeRangeLba;
    master->SectorCount = master->MergeRangeCount;
    TV_PointAtRange(master, master);
    TV_MergeDirtyTag(master);
    return;
  }
  TV_PRINT("FAIL at TV_StartMerge() dev:%d blk:%d size:%d\n", handle, (uint32_t)read->LineLba, read->SectorCount);
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  const uint32_t kind = array ? array->RedundancyClass : 0;
  const bool redundant = kind == TV_CLASS_PARITY || kind == TV_CLASS_MIRROR;
  // A medium error of a redundant array is its repair's; anything else is the element's failure.
  const bool medium = TV_IsMedium(read->Status);
  if ((!medium || !redundant) && !read->ErrorReported) TV_ElementIoErrorFind(read);
  if (medium)
    TV_PRINT("TV_StartMerge(READ) media error dev:%d blk:%d size:%d\n", handle, (uint32_t)read->LineLba,
             read->SectorCount);
  // A mirror reads the other copies; a medium error is rewritten from the copy that served it,
  // and when no copy served the whole range it is recovered sector by sector. A failure already
  // reported (the rewrite failed, or the recovery ran) writes the dirty sectors one by one.
  if (kind == TV_CLASS_MIRROR && !read->ErrorReported &&
      TV_GenericIoRetryMirror(read, "TV_StartMerge(READ) REMAPPED media error dev:%d blk:%d size:%d\n"))
    return;
  read->Flags &= ~TV_IOC_REPAIR_PENDING;
  TV_FallBackToSectors(master);
}

// ---- Per-sector writes after a failed merge read ----------------------------------------------------

static void TV_MergeSectorStart(TV_IOC* master) {
  // The walk covers the dirty stretch only: from its first to its last sector.
  master->SavedLineLba = master->MergeRangeLba;  // where the walk starts
  master->MergeEndOffset = master->MergeRangeCount - 1;
  master->LineLba = master->MergeRangeLba;
  master->MergeRangeCount = 1;
  TV_MergeNextSector(master);
}

static void TV_MergeNextSector(TV_IOC* master) {
  const uint32_t line = TV_LineOf(master), U = TV_QuarterOf(master);
  if (TV_SectorDirty(master->pTag, (uint32_t)(master->LineLba % line), U)) {
    master->MergeRangeLba = master->LineLba;
    for (uint32_t i = 0; i < master->ChildCount; i++) master->ChildIocs[i]->Callback = TV_MergeSectorDone;
    TV_IssueDestageWrites(master);
    return;
  }
  master->ExpectedChildren = 1;
  master->ChildrenCompletedIo = 0;
  TV_MergeSectorDone(master);
}

static void TV_ReportWriteFailure(TV_IOC* copy) {
  if (copy->Status == TV_STATUS_SUCCESS || (copy->Flags & TV_IOC_MEMBER_MISSING)) return;
  TV_PRINT("FAIL at TV_FinishFlushWrite() dev:%d blk:%d size:%d\n", TV_HandleOf(copy), (uint32_t)copy->LineLba,
           copy->SectorCount);
  TV_ElementIoErrorFind(copy);
}

static void TV_MergeSectorDone(TV_IOC* copy) {
  TV_IOC* master = copy->ChildIocs[0];
  if (copy->Callback == TV_MergeSectorDone) TV_ReportWriteFailure(copy);
  if (++master->ChildrenCompletedIo < master->ExpectedChildren) return;
  if (master->LineLba >= master->SavedLineLba + master->MergeEndOffset) {
    master->LineLba = master->SavedLineLba;
    master->ExpectedChildren = 1;
    master->ChildrenCompletedIo = 0;
    for (uint32_t i = 0; i < master->ChildCount; i++) master->ChildIocs[i]->Callback = TV_FinishFlushWrite;
    master->Flags |= TV_IOC_MEMBER_MISSING;  // its write was reported already
    TV_FinishFlushWrite(master);
    return;
  }
  master->LineLba++;
  master->Callback = TV_MergeNextSector;
  TV_ScheduleCallback(master);
}

// ---- Writes ---------------------------------------------------------------------------------------

// After the commit of a copy's element failure the writes waited for: the master takes its
// copies' continuation back; a failed commit writes nothing.
static void TV_DestageWritesAfterCommit(TV_IOC* master) {
  master->Callback = master->SavedCallback;
  if (master->Status != TV_STATUS_SUCCESS) {
    TV_EndFlushWrite(master);
    return;
  }
  TV_IssueDestageWrites(master);
}

static void TV_IssueDestageWrites(TV_IOC* master) {
  // A copy whose element failure is still to be committed is left out only after that commit.
  master->Status = TV_STATUS_SUCCESS;
  master->SavedCallback = master->Callback;
  if (master->ChildCount > 1 && TV_WaitForCommitBeforeWrites(master, TV_DestageWritesAfterCommit)) return;
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_HandleOf(master));
  const uint32_t is4K = array && array->Is4K ? TV_IOC_4K : 0;
  master->Flags = (master->Flags & ~TV_IOC_4K) | is4K;
  master->ExpectedChildren = master->ChildCount;
  master->ChildrenCompletedIo = 0;
  const uint32_t line = TV_LineOf(master), U = TV_QuarterOf(master);
  const uint32_t s = (uint32_t)(master->MergeRangeLba % line);
  const uint32_t spanned = (s % U + master->MergeRangeCount + U - 1) / U;
  const uint64_t start = master->MergeRangeLba;
  const uint32_t count = master->MergeRangeCount;
  for (uint32_t i = 0; i < master->ChildCount; i++) {
    TV_IOC* copy = master->ChildIocs[i];
    const bool perSector = copy->Callback == TV_MergeSectorDone;
    if (copy != master) {
      copy->SgList = master->SgList;
      copy->DeviceKey = master->DeviceKey;
    }
    copy->LineLba = start;
    copy->Flags = is4K | TV_IOC_WRITE;
    copy->SectorCount = count;
    TV_PointAtRange(copy, master);
    copy->SgList.EntryCount = (uint8_t)(copy->SgIndex + spanned);
    copy->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
    copy->Callback = perSector ? TV_MergeSectorDone : TV_FinishFlushWrite;
    copy->Status = TV_STATUS_SUCCESS;
    if (TV_MapCopy(copy, i) != TV_MAP_MAPPED) {
      copy->Flags |= TV_IOC_MEMBER_MISSING;
      copy->Status = TV_STATUS_UNAVAILABLE;
      TV_ScheduleCallback(copy);
      continue;
    }
    copy->SectorCount = count;
    TV_DoBusIo(copy);
  }
}

static void TV_ReturnReserve(TV_IOC* master) {
  TV_CacheTag* tag = master->pTag;
  if (master->DestageMode == TV_DESTAGE_RESERVE_MERGE) {
    // The reserve's buffers were installed in the tag: they go back to the reserve.
    for (uint32_t q = 0; q < TV_LINE_QUARTERS; q++) {
      TV_DestageReserve.Buffers[q] = tag->Image.BufferAddress[q];
      tag->Image.BufferAddress[q] = 0;
      tag->ValidMask[q] = tag->Image.DirtyMask[q] = 0;
    }
    TV_TagWriteImage(tag);
  } else {
    TV_ReleaseTagBuffers(tag);
  }
  TV_IOC* requester = master->pParent;
  for (uint32_t i = 0; i < master->ChildCount; i++) master->ChildIocs[i]->InUse = 1;
  TV_DestageReserveInUse = 0;
  TV_ScheduleCallback(requester);
  TV_ResumeWaitingDestages();
}

void TV_FinishFlushWrite(TV_IOC* copy) {
  TV_IOC* master = copy->ChildIocs[0];
  if (!(copy->Flags & TV_IOC_MEMBER_MISSING)) TV_INJECTION_POINT(TV_FinishFlushWrite, copy);
  TV_ReportWriteFailure(copy);
  if (++master->ChildrenCompletedIo < master->ExpectedChildren) return;
  bool anySucceeded = false;
  for (uint32_t i = 0; i < master->ChildCount; i++)
    anySucceeded = anySucceeded || master->ChildIocs[i]->Status == TV_STATUS_SUCCESS;
  master->Status = anySucceeded ? TV_STATUS_SUCCESS : TV_STATUS_UNAVAILABLE;
  // The line stays dirty until the members' caches flushed what it wrote, and a line written
  // without a copy until the copy's element failure is committed.
  if (anySucceeded) {
    TV_AwaitMemberFlush(master, TV_EndFlushWrite);
    return;
  }
  TV_EndFlushWrite(master);
}

static void TV_EndFlushWrite(TV_IOC* master) {
  if (TV_DestagesInFlight) TV_DestagesInFlight--;
  TV_IOC* requester = master->pParent;
  if (master->Status != TV_STATUS_SUCCESS) {
    const uint32_t handle = TV_HandleOf(master);
    if (TV_Services)
      TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_DESTAGE_FAILED, handle, 0, 0, 0, 0, 0, 0, 0);
    TV_LdDataDropped(handle);
    requester->Status = TV_STATUS_UNAVAILABLE;
  } else {
    requester->Status = TV_STATUS_SUCCESS;
  }
  const uint32_t mode = master->DestageMode;
  if (mode == TV_DESTAGE_POOL_MERGE || mode == TV_DESTAGE_RESERVE_MERGE) {
    // The merged buffers become the line's, so that the tag's own go back now.
    const uint32_t line = TV_LineOf(master);
    master->LineLba = master->pTag->Image.LineLba - master->pTag->Image.LineLba % line;
    master->SectorCount = line;
    TV_TagInstallBuffers(master);
  }
  if (mode == TV_DESTAGE_RESERVE || mode == TV_DESTAGE_RESERVE_MERGE) {
    TV_ReturnReserve(master);
    return;
  }
  TV_ReleaseTagBuffers(master->pTag);
  TV_FreeCopyIocs(master);
  TV_ScheduleCallback(requester);
}

// ---- Memory-transfer engine ------------------------------------------------------------------------
// One transfer at a time, waiters in arrival order; the lists hold cache-buffer runs as source and
// the IO's buffers as destination.

#define TV_MERGE_SEGMENTS 8
static TV_SglSegment TV_MergeSource[TV_MERGE_SEGMENTS];
static TV_SglSegment TV_MergeDestination[TV_MERGE_SEGMENTS];
static uint32_t TV_MergeBusy;
static TV_IOC* TV_MergeWaitHead;
static TV_IOC* TV_MergeWaitTail;
static TV_IocCallback TV_MergeSavedContinuation;

void TV_InitMergeTransferLists(void) {
  memset(TV_MergeSource, 0, sizeof(TV_MergeSource));
  memset(TV_MergeDestination, 0, sizeof(TV_MergeDestination));
  for (uint32_t i = 0; i + 1 < TV_MERGE_SEGMENTS; i++) {
    TV_MergeSource[i].pNext = &TV_MergeSource[i + 1];
    TV_MergeDestination[i].pNext = &TV_MergeDestination[i + 1];
  }
  TV_MergeBusy = 0;
  TV_MergeWaitHead = TV_MergeWaitTail = nullptr;
  TV_MergeSavedContinuation = nullptr;
  TV_MergeTransfers = TV_MergeTransferWaiters = 0;
}

struct TV_MergeCursor {
  uint32_t Segment;
  uint32_t Entry;
};

static bool TV_MergeAdd(TV_MergeCursor* at, uint64_t source, uint64_t destination, uint32_t bytes) {
  if (at->Entry == TV_SGL_ENTRIES) {
    if (at->Segment + 1 == TV_MERGE_SEGMENTS) return false;
    at->Segment++;
    at->Entry = 0;
  }
  const uint16_t memId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  TV_SglSegment* s = &TV_MergeSource[at->Segment];
  TV_SglSegment* d = &TV_MergeDestination[at->Segment];
  s->Entries[at->Entry] = {source, bytes, 0};
  d->Entries[at->Entry] = {destination, bytes, 0};
  s->MemId = d->MemId = memId;
  at->Entry++;
  s->EntryCount = d->EntryCount = (uint8_t)at->Entry;
  return true;
}

static void TV_MemTransferDone(TV_IOC* ioc);

void TV_MergeDirtyTag(TV_IOC* ioc) {
  if (TV_MergeBusy) {
    ioc->pWaitNext = nullptr;
    if (TV_MergeWaitTail)
      TV_MergeWaitTail->pWaitNext = ioc;
    else
      TV_MergeWaitHead = ioc;
    TV_MergeWaitTail = ioc;
    TV_MergeTransferWaiters++;
    return;
  }
  TV_MergeTransfers++;
  for (uint32_t i = 0; i < TV_MERGE_SEGMENTS; i++) {
    TV_MergeSource[i].EntryCount = TV_MergeDestination[i].EntryCount = 0;
    TV_MergeSource[i].pNext = i + 1 < TV_MERGE_SEGMENTS ? &TV_MergeSource[i + 1] : nullptr;
    TV_MergeDestination[i].pNext = i + 1 < TV_MERGE_SEGMENTS ? &TV_MergeDestination[i + 1] : nullptr;
  }
  const TV_CacheTag* tag = ioc->pTag;
  const uint32_t sector = TV_SectorSizeOf(ioc), U = TV_QuarterOf(ioc);
  TV_SglSegment* list = ioc->pSgSegment ? ioc->pSgSegment : &ioc->SgList;
  uint32_t first, end;
  TV_IoQuarterRange(ioc, &first, &end);
  TV_MergeCursor at = {0, 0};
  uint64_t bytes = 0;
  for (uint32_t q = first, j = ioc->SgIndex; tag && q < end && j < TV_SGL_ENTRIES; q++, j++) {
    const uint32_t mask = tag->Image.DirtyMask[q];
    const uint64_t from = tag->Image.BufferAddress[q], to = list->Entries[j].Address;
    if (!mask || !from || !to) continue;
    for (uint32_t k = 0; k < U;) {
      if (!((mask >> k) & 1)) {
        k++;
        continue;
      }
      uint32_t f = k;
      while (f < U && ((mask >> f) & 1)) f++;
      if (!TV_MergeAdd(&at, from + (uint64_t)k * sector, to + (uint64_t)k * sector, (f - k) * sector)) break;
      bytes += (uint64_t)(f - k) * sector;
      k = f;
    }
  }
  // The last segment used ends the lists.
  TV_MergeSource[at.Segment].pNext = TV_MergeDestination[at.Segment].pNext = nullptr;
  TV_MergeSavedContinuation = ioc->Callback;
  ioc->Callback = TV_MemTransferDone;
  TV_MergeBusy = 1;
  if (bytes == 0 || ioc->ErrorReported) {
    ioc->ErrorReported = 1;
    TV_MemTransferDone(ioc);
    return;
  }
  TV_SgListOpRequest* request = &ioc->SgOp;
  request->pDestination = TV_MergeDestination;
  request->DestinationIndex = request->DestinationOffset = 0;
  request->pSource = TV_MergeSource;
  request->SourceIndex = request->SourceOffset = 0;
  request->SectorCount = (uint32_t)(bytes / sector);
  ioc->pCallArgs = request;
  ioc->ExternalSavedCallback = ioc->Callback;
  ioc->Callback = TV_ExternalCallDone;
  TV_Services->OsSgCopy(ioc);
}

static void TV_MemTransferDone(TV_IOC* ioc) {
  TV_MergeBusy = 0;
  ioc->Callback = TV_MergeSavedContinuation;
  TV_MergeSavedContinuation = nullptr;
  TV_ScheduleCallback(ioc);
  TV_IOC* next = TV_MergeWaitHead;
  if (!next) return;
  TV_MergeWaitHead = next->pWaitNext;
  if (!TV_MergeWaitHead) TV_MergeWaitTail = nullptr;
  next->pWaitNext = nullptr;
  if (TV_MergeTransferWaiters) TV_MergeTransferWaiters--;
  TV_MergeDirtyTag(next);
}
