// Scatter-gather services of the services record and the NVMe path's XOR: copies, XORs and
// compares between chained lists. A position in a list is (segment, entry index, byte offset); a
// used-up entry is passed over to the next one, after entry 16 to entry 0 of the next segment. A
// list ends after the last segment's EntryCount entries, or at an entry without memory.
#include <cstring>

#include "tv/parity.h"

namespace {

struct TV_SgPosition {
  TV_SglSegment* Segment;
  uint32_t Index;
  uint32_t Offset;
};

// Moves past used-up and empty entries; false when the list has no byte left.
bool TV_SgSettle(TV_SgPosition* p) {
  for (;;) {
    if (!p->Segment || p->Index >= TV_SGL_ENTRIES) return false;
    if (!p->Segment->pNext && p->Index >= p->Segment->EntryCount) return false;
    const TV_SglEntry& entry = p->Segment->Entries[p->Index];
    if (p->Offset < entry.Length) return entry.Address != 0;  // an entry without memory ends the walk
    p->Offset = 0;
    if (++p->Index == TV_SGL_ENTRIES) {
      p->Segment = p->Segment->pNext;
      p->Index = 0;
    }
  }
}

uint32_t TV_SgLeft(const TV_SgPosition* p) { return p->Segment->Entries[p->Index].Length - p->Offset; }

uint8_t* TV_SgAddress(const TV_SgPosition* p) {
  return reinterpret_cast<uint8_t*>(p->Segment->Entries[p->Index].Address) + p->Offset;
}

// Whether the list holds `bytes` from the position on.
bool TV_SgHolds(TV_SgPosition p, uint64_t bytes) {
  while (bytes) {
    if (!TV_SgSettle(&p)) return false;
    const uint32_t left = TV_SgLeft(&p);
    if (left >= bytes) return true;
    bytes -= left;
    p.Offset += left;
  }
  return true;
}

TV_SgListOpRequest* TV_SgRequestOf(TV_IOC* ioc) {
  return ioc->pCallArgs ? static_cast<TV_SgListOpRequest*>(ioc->pCallArgs) : &ioc->SgOp;
}

uint64_t TV_SgSectorBytes(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096 : 512; }

// Every list of the array is there and holds `bytes` from (index, offset): a request that names a
// missing or short list is refused before anything is read or written.
bool TV_SgListsHold(TV_SglSegment* const* lists, uint32_t count, uint32_t index, uint32_t offset, uint64_t bytes) {
  if (!lists) return false;
  for (uint32_t i = 0; i < count; i++)
    if (!lists[i] || !TV_SgHolds({lists[i], index, offset}, bytes)) return false;
  return true;
}

// The XOR of the request's sources into its destination, one group of up to 16 sources after the
// other, each group a walk over the whole range in chunks cut at every entry boundary of any list.
// `block` is the caller's scratch block; without one the kernels build in TVXorBlockScratch.
void TV_XorWalk(TV_IOC* ioc, uint8_t* block) {
  const TV_SgListOpRequest* request = TV_SgRequestOf(ioc);
  ioc->Status = TV_STATUS_SUCCESS;
  const uint32_t count = request->SourceCount;
  if (count == 0) return;
  const uint64_t bytes = request->SectorCount * TV_SgSectorBytes(ioc);
  const TV_SgPosition start = {request->pDestination, request->DestinationIndex, request->DestinationOffset};
  if (!start.Segment || !TV_SgHolds(start, bytes) ||
      !TV_SgListsHold(request->ppSources, count, start.Index, start.Offset, bytes)) {
    ioc->Status = TV_STATUS_UNAVAILABLE;
    return;
  }
  for (uint32_t first = 0; first < count; first += 16) {
    const uint32_t n = count - first < 16 ? count - first : 16;
    const bool compare = (request->Mode & TV_SGOP_COMPARE) && first + n == count;
    const uint32_t accumulate = (first == 0 && (request->Mode & TV_SGOP_OVERWRITE)) ? 0 : 1;
    TV_SgPosition destination = start;
    TV_SgPosition sources[16];
    const uint8_t* runs[16];
    for (uint32_t i = 0; i < n; i++) sources[i] = {request->ppSources[first + i], start.Index, start.Offset};
    for (uint64_t left = bytes; left;) {
      TV_SgSettle(&destination);  // the lists were measured: every walk finds its bytes
      uint64_t chunk = TV_SgLeft(&destination);
      if (left < chunk) chunk = left;
      for (uint32_t i = 0; i < n; i++) {
        TV_SgSettle(&sources[i]);
        if (TV_SgLeft(&sources[i]) < chunk) chunk = TV_SgLeft(&sources[i]);
      }
      for (uint32_t i = 0; i < n; i++) runs[i] = TV_SgAddress(&sources[i]);
      uint8_t* run = TV_SgAddress(&destination);
      if (!compare) {
        if (block)
          TVXorBlocksIoc(block, run, runs, chunk, n, accumulate);
        else
          TVXorBlocksGlobal(run, runs, chunk, n, accumulate);
      } else if (block ? TVXorCompareBlocksIoc(block, run, runs, chunk, n, accumulate)
                       : TVXorCompareBlocksGlobal(run, runs, chunk, n, accumulate)) {
        ioc->Status = TV_STATUS_XOR_MISMATCH;
      }
      destination.Offset += (uint32_t)chunk;
      for (uint32_t i = 0; i < n; i++) sources[i].Offset += (uint32_t)chunk;
      left -= chunk;
    }
  }
}

// The first difference between lists i - 1 and i, as the index of its sector from the start of the
// compare; false when they match.
bool TV_SgFirstDifference(TV_SglSegment* a, TV_SglSegment* b, uint32_t offset, uint64_t bytes, uint64_t sectorBytes,
                          uint64_t* sector) {
  TV_SgPosition p = {a, 0, offset}, q = {b, 0, offset};
  for (uint64_t done = 0; done < bytes;) {
    TV_SgSettle(&p);
    TV_SgSettle(&q);
    uint64_t chunk = bytes - done;
    if (TV_SgLeft(&p) < chunk) chunk = TV_SgLeft(&p);
    if (TV_SgLeft(&q) < chunk) chunk = TV_SgLeft(&q);
    const uint8_t* x = TV_SgAddress(&p);
    const uint8_t* y = TV_SgAddress(&q);
    if (memcmp(x, y, chunk) != 0) {
      uint64_t at = 0;
      while (x[at] == y[at]) at++;
      *sector = (done + at) / sectorBytes;
      return true;
    }
    p.Offset += (uint32_t)chunk;
    q.Offset += (uint32_t)chunk;
    done += chunk;
  }
  return false;
}

}  // namespace

void TVCopySgListService(TV_IOC* ioc) {
  const TV_SgListOpRequest* request = TV_SgRequestOf(ioc);
  uint64_t bytes = request->SectorCount * TV_SgSectorBytes(ioc);
  TV_SgPosition source = {request->pSource, request->SourceIndex, request->SourceOffset};
  TV_SgPosition destination = {request->pDestination, request->DestinationIndex, request->DestinationOffset};
  ioc->Status = TV_STATUS_SUCCESS;
  while (bytes) {
    if (!TV_SgSettle(&source) || !TV_SgSettle(&destination)) {
      // A list shorter than the count: what fitted is copied, nothing beyond the list is touched.
      ioc->Status = TV_STATUS_UNAVAILABLE;
      break;
    }
    uint64_t chunk = TV_SgLeft(&source);
    if (TV_SgLeft(&destination) < chunk) chunk = TV_SgLeft(&destination);
    if (bytes < chunk) chunk = bytes;
    memmove(TV_SgAddress(&destination), TV_SgAddress(&source), chunk);
    source.Offset += (uint32_t)chunk;
    destination.Offset += (uint32_t)chunk;
    bytes -= chunk;
  }
  ioc->Callback(ioc);
}

void TVXorSgListsService(TV_IOC* ioc) {
  TV_XorWalk(ioc, nullptr);
  ioc->Callback(ioc);
}

void TVXorSgLists(TV_IOC* ioc) {
  memset(ioc->XorBlock, 0, sizeof ioc->XorBlock);
  TV_XorWalk(ioc, ioc->XorBlock);
  ioc->Callback(ioc);
}

void TV_XorListNVMe(TV_IOC* ioc, TV_SglSegment* destination, uint32_t, uint32_t offset, TV_SglSegment** sources,
                    uint32_t count, uint32_t sectors, uint32_t mode) {
  ioc->ExternalSavedCallback = ioc->Callback;
  ioc->Callback = TV_ExternalCallDoneSync;
  TV_SgListOpRequest* request = &ioc->SgOp;
  request->pDestination = destination;
  request->DestinationIndex = 0;
  request->DestinationOffset = offset;
  request->ppSources = sources;
  request->SourceCount = count;
  request->SectorCount = sectors;
  request->Mode = mode;
  ioc->pCallArgs = request;
  TVXorSgLists(ioc);
}

void TVCompareSgListsService(TV_IOC* ioc) {
  const TV_SgListOpRequest* request = TV_SgRequestOf(ioc);
  const uint32_t count = request->SourceCount;
  const uint64_t sectorBytes = TV_SgSectorBytes(ioc);
  const uint64_t bytes = request->SectorCount * sectorBytes;
  ioc->Status = TV_STATUS_SUCCESS;
  if (count >= 2 && !TV_SgListsHold(request->ppSources, count, 0, request->DestinationOffset, bytes)) {
    ioc->Status = TV_STATUS_UNAVAILABLE;
  } else {
    for (uint32_t i = 1; i < count; i++) {
      uint64_t sector;
      if (TV_SgFirstDifference(request->ppSources[i - 1], request->ppSources[i], request->DestinationOffset, bytes,
                               sectorBytes, &sector)) {
        ioc->Status = TV_STATUS_COMPARE_MISMATCH;
        ioc->WantedIocs = (uint16_t)sector;
        break;
      }
    }
  }
  ioc->Callback(ioc);
}
