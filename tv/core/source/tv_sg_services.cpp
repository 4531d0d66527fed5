// Scatter-gather services of the services record: data copies between chained lists. A position
// in a list is (segment, entry index, byte offset); a used-up entry is passed over to the next one,
// after entry 16 to entry 0 of the next segment. A list ends after the last segment's EntryCount
// entries.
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

TV_SgListOpRequest* TV_SgRequestOf(TV_IOC* ioc) {
  return ioc->pCallArgs ? static_cast<TV_SgListOpRequest*>(ioc->pCallArgs) : &ioc->SgOp;
}

}  // namespace

void TVCopySgListService(TV_IOC* ioc) {
  const TV_SgListOpRequest* request = TV_SgRequestOf(ioc);
  const uint64_t sectorBytes = (ioc->Flags & TV_IOC_4K) ? 4096 : 512;
  uint64_t bytes = request->SectorCount * sectorBytes;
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

// PLACEHOLDER: the XOR engine and the list compare come with the parity engine; until then they
// fail with 25 instead of reporting a result.
void TVXorSgListsService(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  ioc->Callback(ioc);
}

void TVCompareSgListsService(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  ioc->Callback(ioc);
}
