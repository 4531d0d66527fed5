// The generic path from the entry driver to the first piece, and the parent's completion.
//
// A host request passes: TV_EntryDriver (counted, tracked, admitted for a parent IOC) ->
// TV_GenericIoSplit (throttle) -> TV_GenericIoStart (split queue, parent set-up, stream, cache
// policy, logical bitmap) -> TV_GenericIoSetLogicalBitmapDone (a write waits for its array's
// drive-error commit still to come; write log, read-ahead, IOCs of the first piece) ->
// TV_GenericIoGenChild once per piece -> TV_GenericIoParentDone.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/drivers.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/periodic.h"
#include "tv/read_streams.h"
#include "tv/statistics.h"
#include "tv/tasks.h"
#include "tv_generic_io_private.h"

TV_IOC* TV_SplitQueueHead;
TV_IOC* TV_SplitQueueTail;
TV_IOC* TV_ActiveParentListHead;
TV_IOC* TV_ActiveParentListTail;
uint32_t TV_OutstandingIos;
uint32_t TV_OutstandingIosMax;
uint32_t TV_OutstandingReads;
uint32_t TV_OutstandingWrites;
uint32_t TV_SeqWriteSectors;
uint32_t TV_MirrorReadCursor;
uint32_t TV_MirrorNearestCount;
uint32_t TV_MirrorStreamCounter;
uint64_t TV_MirrorLastLba[TV_MIRROR_LAST_LBA_ENTRIES];
uint32_t TV_WriteLogEntriesMissed;

void TV_ResetGenericIoState(void) {
  TV_SplitQueueHead = TV_SplitQueueTail = nullptr;
  TV_ActiveParentListHead = TV_ActiveParentListTail = nullptr;
  TV_OutstandingIos = TV_OutstandingIosMax = TV_OutstandingReads = TV_OutstandingWrites = 0;
  TV_SeqWriteSectors = 0;
  TV_MirrorReadCursor = TV_MirrorNearestCount = TV_MirrorStreamCounter = 0;
  for (uint64_t& lba : TV_MirrorLastLba) lba = 0;
  TV_WriteLogEntriesMissed = 0;
  TV_AlignedIoGuardFired = 0;
}

static bool TV_IsPoolIoc(const TV_IOC* ioc) { return ioc->Signature == TV_IOC_SIGNATURE; }

// ---- Entry ---------------------------------------------------------------------------------------

// A plain write ends a sequential-write burst: the requests it held back are admitted first.
static void TV_EndSeqWriteBurst(void) {
  if (!TV_SeqWriteBurst) return;
  TV_SeqWriteBurst = 0;
  TV_FreeIoc(nullptr);
}

void TV_EntryDriver(TV_IOC* host) {
  TV_StatRaise(&TV_OutstandingIos, &TV_OutstandingIosMax);
  if (TV_OutstandingIos > TV_PeakHostQueueDepth) TV_PeakHostQueueDepth = TV_OutstandingIos;
  if (!host->StartTick) host->StartTick = TV_TickCount;
  if (host->Flags & TV_IOC_READ) {
    TV_OutstandingReads++;
  } else {
    if (TV_SeqWriteDetect && (host->Flags & TV_IOC_SEQUENTIAL_WRITE)) {
      TV_SeqWriteSectors += host->SectorCount;
      if (TV_SeqWriteSectors > TV_SeqWriteBurstSectors && TV_BusIosInFlight > 3) {
        TV_SeqWriteSectors = 0;
        TV_SeqWriteBurst = 1;
      }
    } else {
      TV_EndSeqWriteBurst();
    }
    TV_OutstandingWrites++;
  }
  host->SavedCallback = host->Callback;
  host->SavedFlags = host->Flags;
  host->Callback = TV_GenericIoSplit;
  TV_TrackIoc(host, TV_IOC_KIND_EXTERNAL);
  host->Status = TV_STATUS_SUCCESS;
  TV_AllocHostIoc(host, &host->pGrantedIoc[0]);
}

void TV_GenericIoSplit(TV_IOC* host) {
  if (!(host->Flags & TV_IOC_THROTTLED)) {
    TV_GenericIoStart(host);
    return;
  }
  TV_IOC* parent = host->pGrantedIoc[0];
  parent->pParent = host;
  parent->Callback = TV_GenericIoThrottleDone;
  TV_ScheduleDelay(parent, (host->Flags & TV_IOC_WRITE) ? 400 : 100);
}

void TV_GenericIoThrottleDone(TV_IOC* parent) { TV_GenericIoStart(parent->pParent); }

// ---- Split queue and active parents ------------------------------------------------------------------

void TV_StartNextSplitIo(void) {
  TV_IOC* head = TV_SplitQueueHead;
  if (!head) return;
  TV_SplitQueueHead = head->pSplitQueueNext;
  head->pSplitQueueNext = nullptr;
  if (!TV_SplitQueueHead) {
    TV_SplitQueueTail = nullptr;
    return;
  }
  TV_ScheduleCallback(TV_SplitQueueHead);
}

// Only the head of the split queue is split, so that the tag locks of an earlier request are asked
// for before those of a later one. Returns false when the host waits its turn.
static bool TV_TakeSplitTurn(TV_IOC* host) {
  if (!TV_SplitQueueHead) {
    host->pSplitQueueNext = nullptr;
    TV_SplitQueueHead = TV_SplitQueueTail = host;
    return true;
  }
  if (TV_SplitQueueHead == host) return true;
  host->pSplitQueueNext = nullptr;
  TV_SplitQueueTail->pSplitQueueNext = host;
  TV_SplitQueueTail = host;
  host->Callback = TV_GenericIoStart;  // resumed here when it reaches the head
  return false;
}

// Admission counted the request's sectors into TV_SectorsInFlight; the parent gives them back when
// it leaves the list.
void TV_ActiveParentLink(TV_IOC* parent) {
  parent->pActiveNext = nullptr;
  parent->pActivePrev = TV_ActiveParentListTail;
  if (TV_ActiveParentListTail)
    TV_ActiveParentListTail->pActiveNext = parent;
  else
    TV_ActiveParentListHead = parent;
  TV_ActiveParentListTail = parent;
}

void TV_ActiveParentUnlink(TV_IOC* parent) {
  if (parent->pActivePrev)
    parent->pActivePrev->pActiveNext = parent->pActiveNext;
  else if (TV_ActiveParentListHead == parent)
    TV_ActiveParentListHead = parent->pActiveNext;
  if (parent->pActiveNext)
    parent->pActiveNext->pActivePrev = parent->pActivePrev;
  else if (TV_ActiveParentListTail == parent)
    TV_ActiveParentListTail = parent->pActivePrev;
  parent->pActivePrev = parent->pActiveNext = nullptr;
  TV_SectorsInFlight -= parent->ActiveSectors < TV_SectorsInFlight ? parent->ActiveSectors : TV_SectorsInFlight;
  parent->ActiveSectors = 0;
}

// ---- Start -------------------------------------------------------------------------------------------

static void TV_ReleaseBufferCount(const TV_IOC* host) {
  const uint32_t buffers = TV_IoBufferCount(host);
  TV_BuffersInFlight -= buffers < TV_BuffersInFlight ? buffers : TV_BuffersInFlight;
}

// Undoes what the entry driver counted for a host request.
static void TV_UncountHost(const TV_IOC* host) {
  if (!TV_IsPoolIoc(host)) TV_StatLower(&TV_HostRequestsInCore);
  TV_StatLower(&TV_OutstandingIos);
  if (host->Flags & TV_IOC_READ)
    TV_StatLower(&TV_OutstandingReads);
  else
    TV_StatLower(&TV_OutstandingWrites);
}

static void TV_CallExitDriver(TV_IOC* host) {
  TV_IocCallback exit = TV_DriverTable[host->Handle & 0xFF].ExitDriver;
  if (exit)
    exit(host);
  else
    host->Callback(host);
}

// An offline array, or no layout for the handle: nothing reaches a member.
static void TV_GenericIoOfflineExit(TV_IOC* host, TV_IOC* parent) {
  TV_ActiveParentUnlink(parent);
  TV_ReleaseBufferCount(host);
  TV_FreeHostIoc(parent);
  host->Callback = host->SavedCallback;
  host->Flags = host->SavedFlags;
  host->Status = TV_STATUS_UNAVAILABLE;
  TV_UncountHost(host);
  TV_UntrackIoc(host);
  TV_StartNextSplitIo();
  TV_CallExitDriver(host);
}

void TV_CopyHostToParent(TV_IOC* host, TV_IOC* parent) {
  parent->ExpectedChildren = 1;  // the split itself holds one count until its last piece
  parent->ChildrenCompletedIo = 0;
  parent->Status = TV_STATUS_SUCCESS;
  parent->Handle = host->Handle;
  parent->Route = host->Route;
  parent->DeviceKey = (uint64_t)host->Handle | (uint64_t)host->Route << 16;
  parent->Flags = host->Flags;
  parent->SectorCount = host->SectorCount;
  parent->Lba = host->Lba;
  parent->LineLba = host->Lba;
  parent->pSgSegment = host->pSgSegment;
  parent->SgIndex = host->SgIndex;
  parent->SgOffset = host->SgOffset;
  parent->SgList.MemId = host->pSgSegment ? host->pSgSegment->MemId : 0;
  parent->Timeout = host->Timeout;
  parent->pHostIoc = host;
  parent->pParent = host;
  const TV_IOC* request = host->pHostIoc;
  if (!request || request->Handle == TV_HANDLE_CONTROL) {  // an internal request
    const TV_CoreLogicalDevice* array = TV_LdOfHandle(host->Handle);
    parent->Flags = (parent->Flags & ~TV_IOC_4K) | (array && array->Is4K ? TV_IOC_4K : 0);
  }
}

static void TV_SetUpParent(TV_IOC* host, TV_IOC* parent) {
  TV_CopyHostToParent(host, parent);
  parent->ActiveSectors = parent->SectorCount;
  TV_ActiveParentLink(parent);
  if (TV_IsPoolIoc(host)) {
    parent->Flags2 = host->Flags2;
  } else {
    TV_StatRaise(&TV_HostRequestsInCore, &TV_IoStatistics.HostRequestsInCoreMax);
    parent->Flags2 = 0;
  }
  parent->Callback = TV_GenericIoGenChild;
}

static void TV_FindStream(TV_IOC* parent) {
  parent->pStream = nullptr;
  if (!(parent->Flags & TV_IOC_READ) || (parent->Flags2 & TV_IOC2_INTERNAL_KINDS) || !TV_ReadAheadEnable) return;
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(parent->Handle);
  if (array && array->TransformPartner) return;
  parent->pStream = TV_StreamLookup(parent->Lba, parent->SectorCount);
}

bool TV_IsLoggedWrite(const TV_IOC* parent) {
  const TV_CoreLogicalDevice* layout = parent->pLd;
  return (parent->Flags & TV_IOC_WRITE) && !(parent->Flags2 & TV_IOC2_INTERNAL_KINDS) &&
         (layout->RedundancyClass == TV_CLASS_PARITY || layout->RedundancyClass == TV_CLASS_MIRROR);
}

// The bitmap is set and written first unless every region of the write is marked already and no
// bitmap write is out (bits it carries are not on disk yet); the bitmap writes of an array go one
// at a time, so a write into marked regions must not wait for one.
bool TV_BitmapNeedsSetting(const TV_IOC* parent) {
  const TV_CoreLogicalDevice* array = parent->pLd;
  const uint64_t r = array->BitmapRegionSize, start = parent->LineLba;
  if (!array->Bitmap || !r || start >= array->Capacity || array->pBitmapWrite) return true;
  const uint64_t room = array->Capacity - start;
  const uint64_t n = parent->SectorCount == 0xFFFFFFFFu || parent->SectorCount > room ? room : parent->SectorCount;
  if (n == 0) return false;
  for (uint64_t i = start / r; i <= (start + n - 1) / r; i++)
    if (i / 8 >= array->BitmapBytes || !(array->Bitmap[i / 8] & (1u << (i % 8)))) return true;
  return false;
}

void TV_GenericIoStart(TV_IOC* host) {
  if (!TV_TakeSplitTurn(host)) return;
  TV_HostSplitsSinceFlush++;
  host->NextInOrderLine = 1;
  host->pInOrderNext = nullptr;
  TV_IOC* parent = host->pGrantedIoc[0];
  host->pGrantedIoc[0] = nullptr;
  TV_SetUpParent(host, parent);
  TV_FindStream(parent);
  if (TV_SetIoCachePolicy(parent) == TV_LD_OFFLINE) {
    TV_GenericIoOfflineExit(host, parent);
    return;
  }
  TV_TrackIoc(parent, TV_IOC_KIND_PARENT);
  // A write to a redundant array marks its regions in the logical bitmap first.
  if (TV_IsLoggedWrite(parent) && TV_LdHasComparableCopies(parent->pLd) && TV_BitmapNeedsSetting(parent)) {
    TV_MarkBitmapForWrite(parent, TV_GenericIoSetLogicalBitmapDone);
    return;
  }
  TV_GenericIoSetLogicalBitmapDone(parent);
}

void TV_MarkBitmapForWrite(TV_IOC* parent, TV_IocCallback then) {
  parent->SavedLineLba = parent->LineLba;
  parent->SavedSectorCount = parent->SectorCount;
  parent->LineLba = parent->Lba & ~0x1FFFFFull;
  parent->SectorCount = 0x200000;
  parent->Callback = then;
  TV_SetLogicalBitmap(parent);
}

// The write log has one entry per core IOC; should it still run dry, the write goes without one.
void TV_TakeWriteLogEntry(TV_IOC* parent) {
  parent->pWriteLogSlot = nullptr;
  if (!TV_WriteLogStack || TV_WriteLogFree == 0) {
    TV_WriteLogEntriesMissed++;
    return;
  }
  TV_WRITE_LOG_ENTRY* entry = TV_WriteLogStack[TV_WriteLogTop];
  TV_WriteLogTop--;
  TV_WriteLogFree--;
  TV_WRITE_LOG_ENTRY record;
  record.LogicalDeviceUid = parent->pLd->Key.DeviceId;
  record.Lba = parent->Lba;
  record.SectorCount = parent->SectorCount;
  TV_Services->OsMemCopy(entry, &record, TV_MemoryAreas[TV_MEMCID_LOGGING].MemId, TV_Services->StackMemId,
                         sizeof(record));
  parent->pWriteLogSlot = entry;
}

// After the commit the write waited for: a failed one is met again where the write ends.
static void TV_GenericIoCommitWaited(TV_IOC* parent) {
  parent->Status = TV_STATUS_SUCCESS;
  TV_GenericIoSetLogicalBitmapDone(parent);
}

void TV_GenericIoSetLogicalBitmapDone(TV_IOC* parent) {
  // A write through to an array whose element failure is still to be committed reaches no member
  // before that commit: the member it leaves out must count failed on disk first (a write-back
  // write goes to the cache, and its destage waits).
  if (TV_IsLoggedWrite(parent) && !(parent->CacheFlags & TV_CACHE_WRITE_BACK) &&
      TV_WaitForCommitBeforeWrites(parent, TV_GenericIoCommitWaited))
    return;
  parent->Callback = TV_GenericIoGenChild;
  if (TV_IsLoggedWrite(parent) && TV_DoLogIos == 1) TV_TakeWriteLogEntry(parent);
  const TV_CoreLogicalDevice* layout = parent->pLd;
  if ((parent->Flags & TV_IOC_READ) && TV_ReadAheadEnable && parent->pStream &&
      parent->SectorCount < TV_ReadAheadMaxSectors && (layout->CacheSetting & TV_CACHE_READ) &&
      parent->LineLba > TV_CachedStartsAt)
    TV_ReadAheadDecide(parent);
  TV_GetIocs(parent, parent->ChildIocs, parent->ChildrenPerPiece);
}

// ---- Completion ----------------------------------------------------------------------------------------

static void TV_RecordHostLatency(const TV_IOC* host) {
  const uint32_t elapsed = TV_TickCount - host->StartTick;
  if (elapsed < TV_IoStatistics.MaxHostLatency) return;
  TV_IoStatistics.MaxHostLatency = elapsed;
  TV_IoStatistics.MaxHostLatencyRoute = host->Route;
  TV_IoStatistics.MaxHostLatencyHandle = (uint32_t)host->Handle - 1;
}

static void TV_FinishReadAhead(TV_IOC* parent) {
  TV_ReadStream* stream = static_cast<TV_ReadStream*>(parent->pStream);
  if (stream) stream->ReadAheadEnd = parent->Lba + stream->ReadAheadLength;
  TV_ReadAheadInProgress = 0;
  TV_FreeIoc(parent);
}

void TV_GenericIoParentDone(TV_IOC* parent) {
  if (parent->Flags & TV_IOC_READ_AHEAD) {
    TV_FinishReadAhead(parent);
    return;
  }
  TV_IOC* host = parent->pParent;
  if (host->Status == TV_STATUS_SUCCESS) host->Status = parent->Status;
  host->Callback = host->SavedCallback;
  host->Flags = host->SavedFlags;
  TV_UntrackIoc(parent);
  if (TV_DoLogIos && parent->pWriteLogSlot)
    TV_RetireWriteLogEntry(parent->pWriteLogSlot, parent->pLd->Key.DeviceHandle);
  parent->pWriteLogSlot = nullptr;
  TV_ActiveParentUnlink(parent);
  TV_ReleaseBufferCount(host);
  TV_FreeHostIoc(parent);
  TV_UntrackIoc(host);
  TV_UncountHost(host);
  TV_RecordHostLatency(host);
  if (host->Status != TV_STATUS_SUCCESS) TV_PRINT(">>>>>>> ERROR ReturnStatus:%d\n", host->Status);
  const bool plainWrite = (host->Flags & TV_IOC_WRITE) && !(host->Flags & TV_IOC_SEQUENTIAL_WRITE);
  TV_CallExitDriver(host);
  if (TV_AdapterStopping) {
    TV_LazyWriterHoldOff = 0;
    TV_LazyWriter();
  } else if (plainWrite && TV_Services->CacheFlushMode != 1 && !TV_LazyWriterHoldOff) {
    TV_LazyWriter();
  } else {
    TV_ScheduleFlushData();
  }
}

void TV_CountCacheLinesSpanned(TV_IOC* child) {
  const uint32_t s = (child->Flags & TV_IOC_4K) ? 4 : 7;
  const TV_IOC* host = child->pHostIoc ? child->pHostIoc : child;
  const uint64_t hostLast = (host->Lba + (host->SectorCount ? host->SectorCount : 1) - 1) >> s;
  const uint64_t childLast = (child->LineLba + (child->SectorCount ? child->SectorCount : 1) - 1) >> s;
  child->LinesSpanned = (uint32_t)((child->LineLba >> s) - (host->Lba >> s) + 1);
  if (childLast == hostLast)
    child->Flags |= TV_IOC_LAST_LINE;
  else
    child->Flags &= ~TV_IOC_LAST_LINE;
}
