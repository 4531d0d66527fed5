// Scatter-gather lists of request frames: StorPort's list from the buffer start on, cut to the
// transfer length, as up to four elements in the frame or three and a chain to segments of up to
// 255 elements behind the frame, each segment chained to the next 4096 bytes further.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Walks the kept pieces of a list: whole elements before the start dropped, the first shortened
// by the remaining offset, the last cut at the length.
struct Pieces {
  const STOR_SCATTER_GATHER_LIST* list;
  uint64_t skip, left;
  ULONG next = 0;

  bool Next(uint64_t* address, uint32_t* length) {
    while (left && next < list->NumberOfElements) {
      const STOR_SCATTER_GATHER_ELEMENT& e = list->List[next++];
      uint64_t at = static_cast<uint64_t>(e.PhysicalAddress.QuadPart), bytes = e.Length;
      if (skip >= bytes) {
        skip -= bytes;
        continue;
      }
      at += skip;
      bytes -= skip;
      skip = 0;
      if (bytes > left) bytes = left;
      left -= bytes;
      *address = at;
      *length = static_cast<uint32_t>(bytes);
      return true;
    }
    return false;
  }
};

void SetSge(Sge* sge, uint64_t address, uint32_t length, uint8_t flags) {
  memset(sge, 0, sizeof *sge);
  sge->Address = address;
  sge->Length = length;
  sge->Flags = flags;
}

uint32_t ChainSegments(const Ovx3AdapterExtension* adapter) {
  uint32_t breaks = adapter->CrashDump ? 17 : adapter->MaxSgList;
  return (breaks - 3) / kChainSegmentSges + 1;
}

bool BuildSgl(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, const void* bufferStart, uint8_t* frame,
              uint32_t sglOffset, uint64_t framePhysical, CallerContext* ctx) {
  auto* request = reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb);
  PSTOR_SCATTER_GATHER_LIST list = StorPortGetScatterGatherList(adapter, request);
  if (!list) {
    TracePoint(adapter, 586, nullptr, 0, ctx);
    srb->SrbStatus = SRB_STATUS_ERROR;
    return false;
  }
  auto* base = static_cast<const uint8_t*>(srb->DataBuffer);
  auto* start = static_cast<const uint8_t*>(bufferStart);
  uint64_t skip = base && start > base ? static_cast<uint64_t>(start - base) : 0;
  uint64_t length = srb->DataTransferLength > skip ? srb->DataTransferLength - skip : 0;
  if (!LayOutSgl(list, skip, length, reinterpret_cast<Sge*>(frame + sglOffset), frame + kAdminFrameSize,
                 framePhysical, ChainSegments(adapter))) {
    TracePoint(adapter, 586, &length, sizeof length, ctx);
    srb->SrbStatus = SRB_STATUS_ERROR;
    return false;
  }
  return true;
}

}  // namespace

bool LayOutSgl(const STOR_SCATTER_GATHER_LIST* list, uint64_t skip, uint64_t length, Sge* sgl, uint8_t* chain,
               uint64_t framePhysical, uint32_t chainSegments) {
  // First the count: a list short of the length, or longer than the chain space, is refused.
  Pieces count{list, skip, length};
  uint64_t address = 0;
  uint32_t bytes = 0, n = 0;
  while (count.Next(&address, &bytes)) ++n;
  if (count.left || n == 0) return false;
  if (n > kScsiIoFrameSges && (n - (kScsiIoFrameSges - 1) + kChainSegmentSges - 1) / kChainSegmentSges > chainSegments)
    return false;

  Pieces pieces{list, skip, length};
  if (n <= kScsiIoFrameSges) {
    for (uint32_t i = 0; i < n; ++i) {
      pieces.Next(&address, &bytes);
      SetSge(&sgl[i], address, bytes, i + 1 == n ? kSgeFlagsEndOfList : kSgeFlagsSimple);
    }
    return true;
  }
  for (uint32_t i = 0; i + 1 < kScsiIoFrameSges; ++i) {
    pieces.Next(&address, &bytes);
    SetSge(&sgl[i], address, bytes, kSgeFlagsSimple);
  }
  uint32_t left = n - (kScsiIoFrameSges - 1);
  Sge* chainSge = &sgl[kScsiIoFrameSges - 1];
  uint64_t segmentPhysical = framePhysical + kAdminFrameSize;
  for (uint8_t* segment = chain; left; segment += kChainSegmentSize, segmentPhysical += kChainSegmentSize) {
    uint32_t here = left > kChainSegmentSges ? kChainSegmentSges : left;
    bool more = left > here;
    SetSge(chainSge, segmentPhysical, (here + (more ? 1 : 0)) * static_cast<uint32_t>(sizeof(Sge)),
           kSgeFlagsLastChain);
    auto* sges = reinterpret_cast<Sge*>(segment);
    for (uint32_t i = 0; i < here; ++i) {
      pieces.Next(&address, &bytes);
      SetSge(&sges[i], address, bytes, !more && i + 1 == here ? kSgeFlagsEndOfList : kSgeFlagsSimple);
    }
    chainSge = &sges[here];
    left -= here;
  }
  return true;
}

bool BuildScsiIoSgl(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, const void* bufferStart,
                    uint8_t* frame, uint64_t framePhysical, uint16_t, CallerContext* ctx) {
  auto* request = reinterpret_cast<ScsiIoRequest*>(frame);
  request->Flags |= (srb->SrbFlags & SRB_FLAGS_DATA_OUT) ? kScsiIoFlagsWrite : kScsiIoFlagsRead;
  return BuildSgl(adapter, srb, bufferStart, frame, kScsiIoSglOffset, framePhysical, ctx);
}

bool BuildMessageSgl(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, const void* bufferStart,
                     uint8_t* frame, uint64_t framePhysical, uint16_t, CallerContext* ctx) {
  return BuildSgl(adapter, srb, bufferStart, frame, 32, framePhysical, ctx);
}

}  // namespace ovx3
