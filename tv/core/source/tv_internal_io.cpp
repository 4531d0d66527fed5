// Internal requests of the core: the choice between the two machines, list positions, list
// copies through the adapter layer's copy service and the chaining of extension segments.
#include <cstring>

#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/os_services.h"
#include "tv_internal_io_private.h"

// Issues internal requests and list operations for the core. Copies and XORs describe their work
// in the IOC's own SgOp, point pCallArgs at it and put a done routine in Callback, with the
// caller's callback kept in ExternalSavedCallback; an IOC can therefore carry one such operation
// at a time. TV_InternalIoSend uses the same callback swap for bus requests. The list helpers
// share the rule that a segment with a pNext is full, whatever its EntryCount says.
uint32_t TV_MaxInternalBusLatency;
uint32_t TV_MaxInternalIoLatency;

void TV_InternalIo(TV_IOC* ioc) {
  // The machines use State for their own steps, so the caller's value is put aside first.
  ioc->SavedState = ioc->State;
  ioc->State = 1;
  // Counted in the request's own sector size. A request of exactly one chunk still goes to
  // TV_SimpleIO; one sector more takes TV_MultipleIO.
  const uint32_t chunk = (ioc->Flags & TV_IOC_4K) ? TV_MULTIPLE_IO_CHUNK_4K : TV_MULTIPLE_IO_CHUNK_512;
  if (ioc->SectorCount > chunk)
    TV_MultipleIO(ioc);
  else
    TV_SimpleIO(ioc);
}

void TV_InternalIoSend(TV_IOC* child, TV_IocCallback continuation) {
  child->ExternalSavedCallback = continuation;
  child->Callback = TV_ExternalCallDone;
  // A Route of 0x1A has 2 in its low three bits, so it uses OsBusIo[1] and leaves 3 as the route
  // for the next hop. Bus 0 means no routine.
  const uint32_t bus = child->Route & 7;
  child->Route = static_cast<uint16_t>(child->Route >> 3);
  child->StartTick = TV_TickCount;
  TV_IocCallback routine = bus ? TV_Services->OsBusIo[bus - 1] : nullptr;
  if (!routine) {
    // Fails through the same done routine as a sent request, so the continuation runs either way,
    // here before the call returns.
    child->Status = TV_STATUS_NO_BUS;
    TV_ExternalCallDone(child);
    return;
  }
  routine(child);
}

namespace {

// Entries of a segment: a segment that continues is full.
uint32_t TV_SegmentEntries(const TV_SglSegment* segment) {
  if (segment->pNext) return TV_SGL_ENTRIES;
  // Capped at the array size, so an excessive count cannot lead past Entries.
  return segment->EntryCount < TV_SGL_ENTRIES ? segment->EntryCount : TV_SGL_ENTRIES;
}

}  // namespace

// Finds the byte `distance` bytes after the start position, which must lie in the first segment.
// With entries of 512 and 1024 bytes, start index 0, offset 100 and distance 500, the first entry
// has 412 bytes left, so the result is index 1, offset 88. Returns 0 and leaves `out` alone when
// the start is invalid or the list ends first.
uint32_t TV_SgFindPosition(TV_SglSegment* list, uint64_t distance, uint32_t index, uint32_t offset,
                           TV_SglPosition* out) {
  if (!list || index >= TV_SegmentEntries(list) || offset > list->Entries[index].Length) return 0;
  uint64_t before = 0;  // bytes from the start position to the current entry
  bool first = true;
  for (TV_SglSegment* segment = list; segment; segment = segment->pNext, index = 0) {
    const uint32_t entries = TV_SegmentEntries(segment);
    for (; index < entries; index++) {
      const uint32_t skip = first ? offset : 0;
      const uint64_t bytes = segment->Entries[index].Length - skip;
      // Strictly greater, so a distance ending exactly on an entry's end yields the start of the
      // next entry, and empty entries are passed over.
      if (before + bytes > distance) {
        out->Segment = segment;
        out->Index = index;
        out->Offset = static_cast<uint32_t>(distance - before + skip);
        return 1;
      }
      before += bytes;
      first = false;
    }
  }
  return 0;
}

// The request lives inside the IOC, so it stays valid until the copy completes. Callback must
// already hold the caller's continuation, since it is saved here before being replaced.
static void TV_FillCopyRequest(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex,
                               uint32_t destinationOffset, TV_SglSegment* source, uint32_t sourceIndex,
                               uint32_t sourceOffset, uint32_t sectors, TV_IocCallback completion) {
  TV_SgListOpRequest* request = &ioc->SgOp;
  request->pDestination = destination;
  request->DestinationIndex = destinationIndex;
  request->DestinationOffset = destinationOffset;
  request->pSource = source;
  request->SourceIndex = sourceIndex;
  request->SourceOffset = sourceOffset;
  request->SectorCount = sectors;
  ioc->pCallArgs = request;
  ioc->ExternalSavedCallback = ioc->Callback;
  ioc->Callback = completion;
}

void TV_MemMoveList(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                    TV_SglSegment* source, uint32_t sourceIndex, uint32_t sourceOffset, uint32_t sectors) {
  TV_FillCopyRequest(ioc, destination, destinationIndex, destinationOffset, source, sourceIndex, sourceOffset,
                     sectors, TV_ExternalCallDone);
  TV_Services->OsSgCopy(ioc);
}

// Differs from TV_MemMoveList in completing through TV_ExternalCallDoneSync.
void TV_MemMoveNVMe(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                    TV_SglSegment* source, uint32_t sourceIndex, uint32_t sourceOffset, uint32_t sectors) {
  TV_FillCopyRequest(ioc, destination, destinationIndex, destinationOffset, source, sourceIndex, sourceOffset,
                     sectors, TV_ExternalCallDoneSync);
  TV_Services->OsSgCopy(ioc);
}

void TV_MemMoveListNVMe(TV_IOC* ioc, TV_SglSegment* destination, TV_SglSegment* source, uint32_t sectors) {
  TV_MemMoveNVMe(ioc, destination, 0, 0, source, 0, 0, sectors);
}

// The array of source lists is kept by pointer, so it must stay valid until the operation has
// completed.
void TV_XorList(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                TV_SglSegment** sources, uint32_t count, uint32_t sectors, uint32_t mode) {
  TV_SgListOpRequest* request = &ioc->SgOp;
  request->pDestination = destination;
  request->DestinationIndex = destinationIndex;
  request->DestinationOffset = destinationOffset;
  request->ppSources = sources;
  request->SourceCount = count;
  request->SectorCount = sectors;
  request->Mode = mode;
  ioc->pCallArgs = request;
  ioc->ExternalSavedCallback = ioc->Callback;
  ioc->Callback = TV_ExternalCallDone;
  TV_Services->OsSgXor(ioc);
}

// In-order mode: the copies of one host request leave in line order. A transfer waits on its
// host's list, sorted by LinesSpanned (equal keys in arrival order); every head whose line is not
// above the host's next line goes out, the last line ending the sequence.
void TV_MemMove(TV_IOC* ioc, TV_SglSegment* destination, uint32_t destinationIndex, uint32_t destinationOffset,
                TV_SglSegment* source, uint32_t sourceIndex, uint32_t sourceOffset, uint32_t sectors) {
  TV_FillCopyRequest(ioc, destination, destinationIndex, destinationOffset, source, sourceIndex, sourceOffset,
                     sectors, TV_ExternalCallDone);
  TV_IOC* host = ioc->pHostIoc;
  // Without a separate host IOC there is no list to wait on, so the copy goes out at once.
  if (!TV_Services->InOrderTransfers || !host || host == ioc) {
    TV_Services->OsSgCopy(ioc);
    return;
  }
  TV_IOC** at = &host->pInOrderNext;
  while (*at && (*at)->LinesSpanned <= ioc->LinesSpanned) at = &(*at)->pInOrderNext;
  ioc->pInOrderNext = *at;
  *at = ioc;
  // An arrival behind an older head changes nothing, because that head is still held back.
  if (host->pInOrderNext != ioc) return;
  while (TV_IOC* head = host->pInOrderNext) {
    if (head->LinesSpanned > host->NextInOrderLine) break;
    // Unlinked before the copy starts, because the IOC may complete, and be reused, inside that
    // call.
    host->pInOrderNext = head->pInOrderNext;
    head->pInOrderNext = nullptr;
    const bool last = (head->Flags & TV_IOC_LAST_LINE) != 0;
    // Advances once per line: a second transfer of the same line is then below the number and goes
    // out without raising it again.
    if (!last && head->LinesSpanned == host->NextInOrderLine) host->NextInOrderLine++;
    TV_Services->OsSgCopy(head);
  }
}

// The start is given as for TV_SgFindPosition. A return of 0 can come after part of the data has
// been copied, when the list ends before `bytes` is used up.
uint32_t TV_SgCopyToBuffer(TV_SglSegment* list, void* buffer, uint64_t distance, uint32_t bytes, uint32_t index,
                           uint32_t offset) {
  TV_SglPosition at;
  if (!TV_SgFindPosition(list, distance, index, offset, &at)) return 0;
  uint8_t* to = static_cast<uint8_t*>(buffer);
  TV_SglSegment* segment = at.Segment;
  uint32_t i = at.Index, within = at.Offset;
  while (bytes) {
    if (!segment) return 0;
    const uint32_t entries = segment->pNext ? TV_SGL_ENTRIES : (segment->EntryCount < TV_SGL_ENTRIES ? segment->EntryCount : TV_SGL_ENTRIES);
    if (i >= entries) {
      segment = segment->pNext;
      i = 0;
      within = 0;
      continue;
    }
    const TV_SglEntry& entry = segment->Entries[i];
    uint32_t piece = entry.Length > within ? entry.Length - within : 0;
    if (piece > bytes) piece = bytes;
    // Empty entries are stepped over without a copy call.
    if (piece)
      TV_Services->OsMemCopy(to, reinterpret_cast<const void*>(entry.Address + within), TV_Services->CpuMemId,
                             segment->MemId, piece);
    to += piece;
    bytes -= piece;
    i++;
    within = 0;
  }
  return 1;
}

// Spreads n entries over the first segment and then the blocks, filling each before the next. If
// TV_SGL_ENTRIES were 8, n = 20 would give 8, 8 and 4, use two blocks and return 4, the count in
// the last segment.
static uint32_t TV_ChainSegments(TV_SglSegment* segment, TV_SglSegment* block, uint32_t segments, uint32_t n) {
  // Clears all the blocks, used or not, so `block` must have room for `segments` of them. The
  // zeroed pNext is what ends the chain.
  TV_Services->OsMemZero(block, TV_Services->CpuMemId, segments * static_cast<uint32_t>(sizeof(TV_SglSegment)));
  segment->pNext = nullptr;
  for (uint32_t next = 0;; next++) {
    const uint32_t here = n < TV_SGL_ENTRIES ? n : TV_SGL_ENTRIES;
    segment->EntryCount = static_cast<uint8_t>(here);
    n -= here;
    if (n == 0) return here;
    if (next == segments) return n;  // what did not fit
    segment->pNext = &block[next];
    segment = segment->pNext;
  }
}

uint32_t TV_ChainSglExtension(TV_IOC* ioc, TV_SglSegment* block, uint32_t n) {
  return TV_ChainSegments(&ioc->SgList, block, TV_SGL_EXTENSION_SEGMENTS, n);
}

uint32_t TV_ChainSglExtensionNVMe(TV_IOC* ioc, TV_SglSegment* block, uint32_t n) {
  return TV_ChainSglSegmentsNVMe(ioc, block, TV_SGL_EXTENSION_SEGMENTS, n);
}

// Builds on SgListNVMe, so the IOC's ordinary SgList is left as it was.
uint32_t TV_ChainSglSegmentsNVMe(TV_IOC* ioc, TV_SglSegment* block, uint32_t segments, uint32_t n) {
  ioc->NVMeReserved = n;  // the entry count the NVMe path keeps
  return TV_ChainSegments(&ioc->SgListNVMe, block, segments, n);
}
