// How a piece is served once its leader holds the line's tag lock, and the end of a piece.
//
// TV_GenericIoGetLockDoneRead and TV_GenericIoGetLockDoneWrite choose: unbuffered (the members
// transfer straight to and from the host's buffers) or buffered (through the line's 16 KiB cache
// buffers, write-back included). Unbuffered copies complete in TV_GenericIoFinishIoUnbuffered;
// when the last copy of a piece is in, the tag is placed, the piece counted on its parent and its
// IOCs freed.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/mirror_recovery.h"
#include "tv/statistics.h"
#include "tv_generic_io_private.h"
#include "tv_injection_steps.h"

// ---- End of a piece ----------------------------------------------------------------------------------

static void TV_UnhashAndFreeTag(TV_CacheTag* tag) {
  TV_ReleaseTagBuffers(tag);
  TV_TagUnhash(tag);
  TV_FreeCacheTag(tag);
}

static void TV_DropBuffersToGhost(TV_CacheTag* tag) {
  TV_ReleaseTagBuffers(tag);
  TV_TagToGhostLru(tag);
}

void TV_PlaceTagAtPieceEnd(TV_IOC* leader, uint32_t placement) {
  TV_CacheTag* tag = leader->pTag;
  if (!tag) return;
  if (tag->pWaiterHead || tag->pHolder != leader || tag->pLastSharer != leader) {
    TV_TagReleaseLock(leader);
    leader->pTag = nullptr;
    return;
  }
  tag->pHolder = tag->pLastSharer = nullptr;
  leader->pTag = nullptr;
  const bool tagWaiters = TV_pTagWaitingQueueHead != nullptr;
  const bool bufferWaiters = pDataMemoryWaitingQueueHead != nullptr;
  const bool nvme = TV_HW_CMN_IsNVMeLogicalDevice((uint32_t)(tag->Image.DeviceKey & 0x7FFF)) != 0;
  switch (placement) {
    case TV_PLACE_WRITE_BACK:
      TV_TagToDirtyLru(tag);
      break;
    case TV_PLACE_BUFFERED_READ:
      if (TV_TagHasDirtyData(tag))
        TV_TagToDirtyLru(tag);
      else if (nvme || tagWaiters)  // the NVMe path would not see a clean line go stale
        TV_UnhashAndFreeTag(tag);
      else if (bufferWaiters)
        TV_DropBuffersToGhost(tag);
      else
        TV_TagToCleanLru(tag);
      break;
    case TV_PLACE_WRITE_THROUGH:
      if (nvme || tagWaiters)
        TV_UnhashAndFreeTag(tag);
      else if (bufferWaiters)
        TV_DropBuffersToGhost(tag);
      else
        TV_TagToCleanLru(tag);
      break;
    default:
      if (nvme || tagWaiters || (leader->Flags2 & TV_IOC2_UNCACHED_KINDS))
        TV_UnhashAndFreeTag(tag);
      else
        TV_DropBuffersToGhost(tag);
      break;
  }
}

void TV_CountPieceOnParent(TV_IOC* leader, uint32_t status) {
  TV_IOC* parent = leader->pParent;
  parent->ChildrenCompletedIo++;
  if (status != TV_STATUS_SUCCESS) parent->Status = status;
  if (parent->ChildrenCompletedIo == parent->ExpectedChildren) TV_ScheduleCallback(parent);
}

void TV_FreePieceIocs(TV_IOC* leader) {
  for (uint32_t j = 1; j < leader->ChildCount && j < TV_IOC_MAX_CHILDREN; j++) TV_FreeIoc(leader->ChildIocs[j]);
  TV_FreeIoc(leader);
}

void TV_ReturnPieceBuffers(TV_IOC* leader) {
  const TV_CacheTag* tag = leader->pTag;
  TV_SglSegment* list = &leader->SgList;
  const uint32_t entries = list->EntryCount < TV_SGL_ENTRIES ? list->EntryCount : TV_SGL_ENTRIES;
  for (uint32_t i = 0; i < entries; i++) {
    TV_SglEntry* entry = &list->Entries[i];
    bool tagOwns = false;
    for (int q = 0; tag && q < TV_LINE_QUARTERS; q++) tagOwns = tagOwns || tag->Image.BufferAddress[q] == entry->Address;
    if (entry->Address && !tagOwns) TV_PushCacheBuffer(entry->Address);
    entry->Address = 0;
    entry->Length = 0;
  }
  list->EntryCount = 0;
}

void TV_FailPiece(TV_IOC* leader, uint32_t status) {
  TV_ReturnPieceBuffers(leader);
  TV_CacheTag* tag = leader->pTag;
  if (tag && TV_TagHasDirtyData(tag)) {
    TV_PlaceTagAtPieceEnd(leader, TV_PLACE_WRITE_BACK);  // dirty data stays for destage
  } else {
    if (tag && tag->pHolder == leader && tag->pLastSharer == leader) TV_ReleaseTagBuffers(tag);
    TV_PlaceTagAtPieceEnd(leader, TV_PLACE_UNBUFFERED);
  }
  TV_UntrackIoc(leader);
  TV_CountPieceOnParent(leader, status);
  TV_FreePieceIocs(leader);
  TV_WakeMemoryWaiters();
}

// ---- Strategies ----------------------------------------------------------------------------------------

// The quarters of the line a piece touches: [first, first + count).
static void TV_TouchedBuffers(const TV_IOC* leader, uint32_t* first, uint32_t* count) {
  const uint64_t B = TV_BufferSectors(leader);
  *first = (uint32_t)((leader->LineLba / B) % TV_LINE_QUARTERS);
  uint32_t end = (uint32_t)(((leader->LineLba + leader->SectorCount + B - 1) / B) % TV_LINE_QUARTERS);
  if (end == 0) end = TV_LINE_QUARTERS;
  *count = end > *first ? end - *first : 1;
}

static void TV_SaveCursor(TV_IOC* leader) {
  leader->SavedSectorCount = leader->SectorCount;
  leader->pSavedSgSegment = leader->pSgSegment;
  leader->SavedSgIndex = leader->SgIndex;
  leader->SavedSgOffset = leader->SgOffset;
}

// Points the leader's list at the tag's buffers of the touched quarters (null where a quarter has
// none); returns 1 when every one of them is there.
static uint32_t TV_FillFromTag(TV_IOC* leader, uint32_t first, uint32_t count) {
  const TV_CacheTag* tag = leader->pTag;
  TV_SglSegment* list = &leader->SgList;
  uint32_t present = 1;
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t address = tag->Image.BufferAddress[first + i];
    list->Entries[i].Address = address;
    list->Entries[i].Length = address ? TV_BUFFER_BYTES : 0;
    present = present && address;
  }
  list->EntryCount = (uint8_t)count;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  return present;
}

static uint32_t TV_ValidWhole(const TV_CacheTag* tag, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (!tag->Image.BufferAddress[first + i] || tag->ValidMask[first + i] != 0xFFFFFFFFu) return 0;
  }
  return 1;
}

static TV_MapRoutine TV_MapOf(const TV_IOC* ioc) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(ioc->DeviceKey & 0x7FFF));
  return array ? array->Slots.MapDriver : nullptr;
}

// The element the mirror read was mapped to is failed or missing now. Only then is it mapped
// again: a read whose copy is sound keeps the map it was given.
static bool TV_MappedCopyFailed(TV_IOC* leader) {
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(leader);
  for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
    for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = layout->SpanTable[s][e];
      if (element.Key.DeviceHandle == leader->Handle && element.Key.SubId == leader->Route &&
          (element.Flags & TV_ELEMENT_MISSING_MASK))
        return true;
    }
  return false;
}

void TV_GenericIoGetLockDoneRead(TV_IOC* leader) {
  TV_CacheTag* tag = leader->pTag;
  uint32_t first, count;
  TV_TouchedBuffers(leader, &first, &count);
  if (!(leader->Flags & TV_IOC_READ_AHEAD)) TV_IoStatistics.LockDoneReads++;
  if ((leader->Flags & TV_IOC_MEMBER_MISSING) || leader->Status == 37) {
    leader->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
    leader->SgList.EntryCount = (uint8_t)count;
  }
  if (leader->pLd && leader->pLd->RedundancyClass == TV_CLASS_PARITY) {
    const TV_MapRoutine map = TV_MapOf(leader);
    if (!map || map(leader) != TV_MAP_MAPPED) leader->Flags |= TV_IOC_MEMBER_MISSING;
  }
  // The copy the read was given may have failed while it waited (its line's destage failed
  // there): that copy's media lacks the data, so the read maps again from the copy it had.
  if (leader->pLd && leader->pLd->RedundancyClass == TV_CLASS_MIRROR && !(leader->Flags & TV_IOC_MEMBER_MISSING) &&
      TV_MappedCopyFailed(leader)) {
    const TV_MapRoutine map = TV_MapOf(leader);
    const uint32_t copies = TV_MirrorRecoveryCopies(leader, leader->pLd);
    uint32_t copy = leader->Flags2 & TV_IOC2_COPY_MASK, tried = 0;
    for (; map && tried < copies; tried++, copy = (copy + 1) % copies) {
      leader->Flags2 = (leader->Flags2 & ~TV_IOC2_COPY_MASK) | copy;
      if (map(leader) == TV_MAP_MAPPED) break;
    }
    if (!map || tried == copies) leader->Flags |= TV_IOC_MEMBER_MISSING;
  }
  const bool unbuffered = !(leader->CacheFlags & (TV_CACHE_BUFFERED | TV_CACHE_READ)) &&
                          !(leader->Flags & (TV_IOC_READ_AHEAD | TV_IOC_MEMBER_MISSING)) && !TV_TagHasDirtyData(tag) &&
                          !tag->FailedMark && leader->Status == TV_STATUS_SUCCESS && !TV_Services->InOrderTransfers;
  if (unbuffered) {
    TV_SaveCursor(leader);
    leader->SgList.EntryCount = (uint8_t)count;
    TV_IoStatistics.UnbufferedReads++;
    if (leader->Flags & TV_IOC_LINE_CACHED) TV_ReleaseTagBuffers(tag);
    leader->Callback = TV_GenericIoFinishIoUnbuffered;
    TV_DoBusIo(leader);
    return;
  }
  TV_IoStatistics.BufferedReads++;
  const bool rangeValid = TV_TagRangeValid(leader);
  const uint32_t present = TV_FillFromTag(leader, first, count);
  TV_SaveCursor(leader);
  const uint64_t B = TV_BufferSectors(leader);
  leader->SectorCount = count * (uint32_t)B;
  leader->Lba -= leader->LineLba % B;
  leader->CacheFlags &= ~TV_CACHE_FROM_CACHE;
  leader->Callback = TV_GenericIoBufferedReadGetBuffersDone;
  if ((TV_ValidWhole(tag, first, count) || (present && rangeValid)) && leader->LineLba > TV_CachedStartsAt) {
    TV_ReadHits++;
    leader->CacheFlags |= TV_CACHE_FROM_CACHE;
    leader->Flags &= ~TV_IOC_MEMBER_MISSING;
    leader->pSgSegment = &leader->SgList;
    leader->SgIndex = leader->SgOffset = 0;
    leader->Status = TV_STATUS_SUCCESS;
    TV_GenericIoTransferBufferedReadData(leader);
  } else if (TV_TagHasDirtyData(tag)) {
    leader->CacheFlags |= TV_CACHE_LINE_DIRTY;
    TV_IoStatistics.BufferRequestsRead++;
    TV_GetDataMemoryBlocking(leader, &leader->SgList, count, 0, nullptr);
  } else if (present) {
    TV_ScheduleCallback(leader);
  } else {
    TV_IoStatistics.BufferRequestsRead++;
    TV_GetDataMemoryBlocking(leader, &leader->SgList, count, 1, nullptr);
  }
}

void TV_GenericIoGetLockDoneWrite(TV_IOC* leader) {
  TV_CacheTag* tag = leader->pTag;
  if (TV_TagHasDirtyData(tag)) leader->CacheFlags = TV_CACHE_WRITE_BACK | TV_CACHE_BUFFERED;
  if (leader->CacheFlags & (TV_CACHE_BUFFERED | TV_CACHE_WRITE_BACK)) {
    uint32_t first, count;
    TV_TouchedBuffers(leader, &first, &count);
    const uint32_t present = TV_FillFromTag(leader, first, count);
    leader->SavedSectorCount = leader->SectorCount;
    leader->Callback = TV_GenericIoStartBufferedWrite;
    if (present) {
      if (leader->CacheFlags & TV_CACHE_WRITE_BACK) TV_WriteHits++;
      TV_ScheduleCallback(leader);
    } else {
      TV_IoStatistics.BufferRequestsOther++;
      TV_GetDataMemoryBlocking(leader, &leader->SgList, count, 1, nullptr);
    }
    return;
  }
  if (leader->Flags & TV_IOC_LINE_CACHED) {
    TV_IoStatistics.DataLockWrites++;
    TV_ReleaseTagBuffers(tag);
  }
  for (uint32_t j = 0; j < leader->ChildCount; j++) {
    TV_IOC* child = leader->ChildIocs[j];
    child->Callback = TV_GenericIoFinishIoUnbuffered;
    child->pSgSegment = leader->pSgSegment;
    child->SgIndex = leader->SgIndex;
    child->SgOffset = leader->SgOffset;
    if (child->Flags & TV_IOC_MEMBER_MISSING)
      TV_ScheduleCallback(child);
    else
      TV_DoBusIo(child);
  }
}

// ---- Completion ------------------------------------------------------------------------------------


// ---- Buffered writes ---------------------------------------------------------------------------------

uint32_t TV_BufferedTransfers;
uint32_t TV_BufferedTransfersMax;


// The host's data goes into the line's buffers at the piece's place in its first buffer.
void TV_GenericIoStartBufferedWrite(TV_IOC* leader) {
  leader->Callback = (leader->CacheFlags & TV_CACHE_WRITE_BACK) ? TV_GenericIoFinishIoCachedWrite
                                                                : TV_GenericIoWriteDataBuffered;
  if (++TV_BufferedTransfers > TV_BufferedTransfersMax) TV_BufferedTransfersMax = TV_BufferedTransfers;
  TV_CountCacheLinesSpanned(leader);
  const uint32_t offset = (uint32_t)((leader->LineLba % TV_BufferSectors(leader)) * TV_SectorBytes(leader));
  leader->Status = TV_STATUS_SUCCESS;
  TV_MemMove(leader, &leader->SgList, 0, offset, leader->pPieceSgSegment, leader->SgIndex, leader->SgOffset,
             leader->SectorCount);
}

// Write-back: the sectors are now the line's dirty data, kept in its image; the piece is done.
void TV_GenericIoFinishIoCachedWrite(TV_IOC* leader) {
  if (TV_BufferedTransfers) TV_BufferedTransfers--;
  if (leader->Status != TV_STATUS_SUCCESS) {
    // The buffers never got the host's data: none of it may become the line's.
    TV_FailPiece(leader, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_TagMarkDirty(leader);
  TV_PlaceTagAtPieceEnd(leader, TV_PLACE_WRITE_BACK);
  TV_UntrackIoc(leader);
  TV_IOC* parent = leader->pParent;
  TV_CountPieceOnParent(leader, TV_STATUS_SUCCESS);
  const bool complete = parent->ChildrenCompletedIo == parent->ExpectedChildren;
  TV_FreeCopyIocs(leader);
  if (complete && TV_LazyWriterNeeded()) TV_LazyWriter();
}
