// TV_SimpleIO: an internal request R sent to its bus through one child IOC C. C uses R's own list
// when that lies in the data area (or R asks for it with Flags2 0x4000), else bounce buffers from
// the cache buffer pool that carry the data in (write) or out (read).
// States, in the order they run: 1 (R) take C -> 2 (R) give C its list -> 4 (C) copy a write's
// data in -> 18 (C) send C to the bus -> 6 (C) copy a read's data out -> 17 (C) release, resume R.
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv_internal_io_private.h"

namespace {

constexpr uint32_t kTakeChild = 1, kGotChild = 2, kCopyIn = 4, kSend = 18, kCopyOut = 6, kRelease = 17;

bool TV_UsesBounceBuffers(const TV_IOC* c) { return (c->Flags2 & TV_IOC2_OWNS_BUFFERS) != 0; }

uint16_t TV_DataAreaMemId() { return TV_MemoryAreas[TV_MEMCID_DATA].MemId; }

TV_SglSegment* TV_CursorSegment(TV_IOC* r) { return r->pSgSegment ? r->pSgSegment : &r->SgList; }

uint32_t TV_Elapsed(uint32_t since) { return TV_TickCount >= since ? TV_TickCount - since : since - TV_TickCount; }

void TV_RaiseTo(uint32_t* maximum, uint32_t value) {
  if (value > *maximum) *maximum = value;
}

void TV_ResumeCaller(TV_IOC* r, uint32_t status) {
  r->State = r->SavedState;
  r->Callback = r->SavedCallback;
  r->Status = status;
  r->Callback(r);
}

void TV_SimpleIoTakeChild(TV_IOC* r) {
  r->StartTick = TV_TickCount;
  r->SavedCallback = r->Callback;
  r->State = kGotChild;
  r->Callback = TV_SimpleIO;
  TV_GetIocs(r, &r->pGrantedIoc[1], 1);
}

void TV_SimpleIoGotChild(TV_IOC* r) {
  TV_IOC* c = r->pGrantedIoc[1];
  r->pGrantedIoc[1] = nullptr;
  c->Callback = TV_SimpleIO;
  c->State = kCopyIn;
  c->pParent = r;
  c->Flags2 = 0;
  if (r->SgList.MemId == TV_DataAreaMemId() || (r->Flags2 & TV_IOC2_USE_CALLER_LIST)) {
    c->SgList = r->SgList;
    c->pSgSegment = r->pSgSegment && r->pSgSegment != &r->SgList ? r->pSgSegment : &c->SgList;
    c->SgIndex = r->SgIndex;
    c->SgOffset = r->SgOffset;
    TV_ScheduleCallback(c);
    return;
  }
  const uint32_t buffers = (r->Flags & TV_IOC_4K) ? (r->SectorCount + 3) / 4 : (r->SectorCount + 31) / 32;
  if (buffers > TV_SIMPLE_IO_MAX_BUFFERS) {
    TV_PRINT("TV_SimpleIO: IoSize too large, not supported yet!\n");
    TV_FreeIoc(c);
    TV_ResumeCaller(r, TV_STATUS_NO_MEMORY);
    return;
  }
  if (buffers > TV_SGL_ENTRIES) {
    auto* block = static_cast<TV_SglSegment*>(TV_MALLOC(TV_SGL_EXTENSION_SEGMENTS * sizeof(TV_SglSegment)));
    if (!block) {
      TV_FreeIoc(c);
      TV_ResumeCaller(r, TV_STATUS_NO_MEMORY);
      return;
    }
    TV_ChainSglExtension(c, block, buffers);
    c->Flags2 = TV_IOC2_EXTENSION_ALLOCATED | TV_IOC2_OWNS_BUFFERS;
  } else {
    c->SgList.EntryCount = static_cast<uint8_t>(buffers);
    c->SgList.pNext = nullptr;
    c->Flags2 = TV_IOC2_OWNS_BUFFERS;
  }
  c->pSgSegment = &c->SgList;
  TV_GetDataMemoryBlocking(c, &c->SgList, buffers, 0, nullptr);
}

void TV_SimpleIoCopyIn(TV_IOC* c) {
  TV_IOC* r = c->pParent;
  c->State = kSend;
  if ((r->Flags & TV_IOC_WRITE) && TV_UsesBounceBuffers(c)) {
    c->LinesSpanned = 1;
    c->Flags |= TV_IOC_LAST_LINE;
    TV_MemMoveList(c, &c->SgList, 0, 0, TV_CursorSegment(r), r->SgIndex, r->SgOffset, r->SectorCount);
    return;
  }
  c->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(c);
}

void TV_SimpleIoSend(TV_IOC* c) {
  TV_IOC* r = c->pParent;
  if (c->Status != TV_STATUS_SUCCESS) {  // the data never reached the bounce buffers
    r->Status = TV_STATUS_UNAVAILABLE;
    c->State = kRelease;
    TV_ScheduleCallback(c);
    return;
  }
  c->State = kCopyOut;
  c->Route = r->Route;
  c->Handle = r->Handle;
  c->Lba = r->Lba;
  c->Flags = r->Flags;
  c->SectorCount = r->SectorCount;
  c->Status = TV_STATUS_SUCCESS;
  if (TV_UsesBounceBuffers(c)) {
    c->SgList.BufferKind = TV_SGL_KIND_POOL;
    c->SgList.MemId = TV_DataAreaMemId();
  }
  TV_InternalIoSend(c, TV_SimpleIO);
}

void TV_SimpleIoCopyOut(TV_IOC* c) {
  TV_IOC* r = c->pParent;
  c->State = kRelease;
  if (c->Status != TV_STATUS_SUCCESS) {
    // The control handle passes the bus's own status on (26 carries the size a reply needs).
    r->Status = r->Handle == TV_HANDLE_CONTROL ? c->Status : TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(c);
    return;
  }
  TV_RaiseTo(&TV_MaxInternalBusLatency, TV_Elapsed(c->StartTick));
  r->Status = TV_STATUS_SUCCESS;
  if ((r->Flags & TV_IOC_READ) && TV_UsesBounceBuffers(c)) {
    c->Flags |= TV_IOC_LAST_LINE;
    TV_MemMoveList(c, TV_CursorSegment(r), r->SgIndex, r->SgOffset, &c->SgList, 0, 0, r->SectorCount);
    return;
  }
  TV_ScheduleCallback(c);
}

void TV_SimpleIoRelease(TV_IOC* c) {
  TV_IOC* r = c->pParent;
  // A copy that ran out of list moved less than asked: the request did not complete.
  if (r->Status == TV_STATUS_SUCCESS && c->Status != TV_STATUS_SUCCESS) r->Status = TV_STATUS_UNAVAILABLE;
  TV_RaiseTo(&TV_MaxInternalIoLatency, TV_Elapsed(r->StartTick));
  TV_SglSegment* extension = (c->Flags2 & TV_IOC2_EXTENSION_ALLOCATED) ? c->SgList.pNext : nullptr;
  if (TV_UsesBounceBuffers(c))
    TV_FreeIocBuffers(c);
  else
    c->SgList.Entries[0].Address = 0;  // a copy of the caller's entry, not ours to free
  if (extension) TV_FREE(extension);
  TV_PRINT("%s:%d: In:STATE:%d FLAG:0x%x, freeing IOC: 0x%x\n", "TV_SimpleIO", __LINE__, c->State, c->Flags,
           (uint32_t)(uintptr_t)c);
  TV_FreeIoc(c);
  TV_ResumeCaller(r, r->Status);
}

}  // namespace

void TV_SimpleIO(TV_IOC* ioc) {
  TV_PRINT("%s:%d: In:STATE:%d FLAG:0x%x IOC:0x%x\n", "TV_SimpleIO", __LINE__, ioc->State, ioc->Flags,
           (uint32_t)(uintptr_t)ioc);
  switch (ioc->State) {
    case kTakeChild:
      TV_SimpleIoTakeChild(ioc);
      return;
    case kGotChild:
      TV_SimpleIoGotChild(ioc);
      return;
    case kCopyIn:
      TV_SimpleIoCopyIn(ioc);
      return;
    case kSend:
      TV_SimpleIoSend(ioc);
      return;
    case kCopyOut:
      TV_SimpleIoCopyOut(ioc);
      return;
    case kRelease:
      TV_SimpleIoRelease(ioc);
      return;
    default:
      TV_PRINT("TV_SimpleIO: IOC 0x%x in unknown state %d\n", (uint32_t)(uintptr_t)ioc, ioc->State);
      return;
  }
}
