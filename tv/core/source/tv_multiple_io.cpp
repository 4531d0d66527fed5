// TV_MultipleIO: an internal request R larger than 128 KiB, cut into 128 KiB chunks (256 sectors,
// 32 on 4K), each a child IOC with 8 bounce buffers; the children run together and join in R.
// States, in the order they run: 1 take the children -> 2 give each its buffers -> 4 copy a
// write's data in -> 18 send every child to the bus -> 6 copy a read's data out -> 17 release,
// resume R with 1 when every child succeeded, else 25.
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv_internal_io_private.h"

namespace {

// Runs one large request as a state machine that is re-entered through R's own callback. Each step
// names the next state and the number of children to wait for, then starts work on the children. A
// child that failed or has nothing to do still has its callback scheduled, otherwise the join
// would never fill. Errors stay in the children's Status until the release step folds them into
// one result. Between the first step and the last, pCallArgs points to the record and not to the
// caller's data.
constexpr uint32_t kTakeChildren = 1, kGotChildren = 2, kCopyIn = 4, kSend = 18, kCopyOut = 6, kRelease = 17;

struct TV_MultipleIoRecord {
  uint32_t ChildCount;
  TV_IOC** Children;
  void* SavedCallArgs;  // the caller's, back at the end
};

// Valid only after the first step has stored the record and before the release step puts the
// caller's pointer back.
TV_MultipleIoRecord* TV_RecordOf(TV_IOC* r) { return static_cast<TV_MultipleIoRecord*>(r->pCallArgs); }

uint32_t TV_Chunk(const TV_IOC* r) { return (r->Flags & TV_IOC_4K) ? TV_MULTIPLE_IO_CHUNK_4K : TV_MULTIPLE_IO_CHUNK_512; }

// Both sector sizes give the same chunk: 256 * 512 and 32 * 4096 are each 131072 bytes.
uint64_t TV_ChunkBytes(const TV_IOC* r) { return uint64_t{TV_Chunk(r)} * ((r->Flags & TV_IOC_4K) ? 4096 : 512); }

// Subtracts the smaller tick from the larger, so a start tick ahead of the counter does not become
// a huge unsigned latency.
uint32_t TV_Elapsed(uint32_t since) { return TV_TickCount >= since ? TV_TickCount - since : since - TV_TickCount; }

void TV_RaiseTo(uint32_t* maximum, uint32_t value) {
  if (value > *maximum) *maximum = value;
}

// Every round joins all children again.
void TV_StartRound(TV_IOC* r, uint32_t next) {
  // State and counts are set before any child is started, because a completion may bring R back
  // into the state machine.
  r->State = next;
  r->ExpectedChildren = TV_RecordOf(r)->ChildCount;
  r->ChildrenCompletedIo = 0;
}

void TV_FreeRecord(TV_MultipleIoRecord* record) {
  if (record->Children) TV_FREE(record->Children);
  TV_FREE(record);
}

void TV_MultipleIoTakeChildren(TV_IOC* r) {
  r->StartTick = TV_TickCount;
  const uint32_t chunk = TV_Chunk(r);
  // Rounds up: 600 sectors in chunks of 256 make 2 full children and one for the remaining 88, so
  // n is 3.
  const uint32_t n = r->SectorCount / chunk + (r->SectorCount % chunk ? 1 : 0);
  auto* record = static_cast<TV_MultipleIoRecord*>(TV_MALLOC(sizeof(TV_MultipleIoRecord)));
  TV_IOC** children = record ? static_cast<TV_IOC**>(TV_MALLOC(n * sizeof(TV_IOC*))) : nullptr;
  // Children the pools can never hold at once would wait for ever and stall every waiter behind.
  const bool fits = n <= TV_IocCount && uint64_t{n} * TV_MULTIPLE_IO_BUFFERS <= TV_CacheBufferCapacity;
  // Nothing in R but StartTick has changed yet, so a refusal only has to set the status and put
  // the saved state back before calling the caller's callback.
  if (!children || !fits) {
    if (record) {
      // May be null when the array itself could not be allocated; TV_FreeRecord allows for that.
      record->Children = children;
      TV_FreeRecord(record);
    }
    r->Status = TV_STATUS_NO_MEMORY;
    r->State = r->SavedState;
    r->Callback(r);
    return;
  }
  record->ChildCount = n;
  record->Children = children;
  // The caller's pointer must be saved before the next line replaces it, as the record is the only
  // place that keeps it.
  record->SavedCallArgs = r->pCallArgs;
  r->pCallArgs = record;
  r->SavedCallback = r->Callback;
  // From here R's completions come back to TV_MultipleIO; the caller's callback waits in
  // SavedCallback.
  r->Callback = TV_MultipleIO;
  r->State = kGotChildren;
  TV_GetIocs(r, children, n);
}

void TV_MultipleIoGotChildren(TV_IOC* r) {
  TV_MultipleIoRecord* record = TV_RecordOf(r);
  TV_StartRound(r, kCopyIn);
  const uint32_t chunk = TV_Chunk(r), n = record->ChildCount;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* child = record->Children[i];
    child->State = kCopyIn;
    child->pParent = r;
    child->Callback = TV_ChildIoDone;
    child->Flags2 = TV_IOC2_OWNS_BUFFERS;
    child->Lba = r->Lba + uint64_t{i} * chunk;
    // The last child takes what is left. For 600 sectors, child 2 starts at Lba + 512 and gets 600
    // - 512 = 88.
    child->SectorCount = i + 1 < n ? chunk : r->SectorCount - i * chunk;
    child->SgList.EntryCount = TV_MULTIPLE_IO_BUFFERS;
    child->SgList.pNext = nullptr;
    child->pSgSegment = &child->SgList;
    // Even a short last child asks for the full set of buffers, which is what the capacity check
    // in the first step counted on.
    TV_GetDataMemoryBlocking(child, &child->SgList, TV_MULTIPLE_IO_BUFFERS, 0, nullptr);
  }
}

// The child's part of R's list, from R's data cursor.
bool TV_ChildPart(TV_IOC* r, uint32_t i, TV_SglPosition* at) {
  // A request without a cursor is read from its own list. Child 2 then lies 2 * 131072 = 262144
  // bytes past R's index and offset.
  TV_SglSegment* cursor = r->pSgSegment ? r->pSgSegment : &r->SgList;
  return TV_SgFindPosition(cursor, i * TV_ChunkBytes(r), r->SgIndex, r->SgOffset, at) != 0;
}

// The failed child is still scheduled, so it counts in the current round and R does not wait for
// it for ever.
void TV_FailChild(TV_IOC* child) {
  child->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(child);
}

void TV_MultipleIoCopyIn(TV_IOC* r) {
  TV_MultipleIoRecord* record = TV_RecordOf(r);
  TV_StartRound(r, kSend);
  // A read has no data to bring in, so R itself is scheduled straight into the send step, which
  // sets the counts afresh.
  if (!(r->Flags & TV_IOC_WRITE)) {
    TV_ScheduleCallback(r);
    return;
  }
  const uint32_t n = record->ChildCount;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* child = record->Children[i];
    TV_SglPosition at;
    if (!TV_ChildPart(r, i, &at)) {
      TV_FailChild(child);
      continue;
    }
    child->LinesSpanned = 1;
    child->Flags |= TV_IOC_LAST_LINE;
    TV_MemMoveList(child, &child->SgList, 0, 0, at.Segment, at.Index, at.Offset, child->SectorCount);
  }
}

void TV_MultipleIoSend(TV_IOC* r) {
  TV_MultipleIoRecord* record = TV_RecordOf(r);
  TV_StartRound(r, kCopyOut);
  const uint32_t n = record->ChildCount;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* child = record->Children[i];
    if ((r->Flags & TV_IOC_WRITE) && child->Status != TV_STATUS_SUCCESS) {
      TV_ScheduleCallback(child);  // its data never reached its buffers: it is not written
      continue;
    }
    child->State = kCopyOut;
    child->Flags2 = TV_IOC2_OWNS_BUFFERS;
    child->Route = r->Route;
    child->Handle = r->Handle;
    // Replaces the flags used for the copy-in, so the child goes out with R's direction and sector
    // size.
    child->Flags = r->Flags;
    child->Status = TV_STATUS_SUCCESS;
    child->SgList.BufferKind = TV_SGL_KIND_POOL;
    child->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
    TV_InternalIoSend(child, TV_ChildIoDone);
  }
}

void TV_MultipleIoCopyOut(TV_IOC* r) {
  TV_MultipleIoRecord* record = TV_RecordOf(r);
  TV_StartRound(r, kRelease);
  // Held in a local so that the loop test does not read the record after the last child has been
  // started: the step that follows frees it.
  const uint32_t n = record->ChildCount;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* child = record->Children[i];
    // A failed child keeps its status for the release step, and its buffers are not copied over
    // R's data.
    if (child->Status != TV_STATUS_SUCCESS) {
      TV_ScheduleCallback(child);
      continue;
    }
    TV_RaiseTo(&TV_MaxInternalBusLatency, TV_Elapsed(child->StartTick));
    // A write is finished once the bus has answered; its children only need to be counted.
    if (!(r->Flags & TV_IOC_READ)) {
      TV_ScheduleCallback(child);
      continue;
    }
    TV_SglPosition at;
    if (!TV_ChildPart(r, i, &at)) {
      TV_FailChild(child);
      continue;
    }
    // The reverse of the copy-in: R's list is now the destination and the child's buffers are the
    // source.
    TV_MemMoveList(child, at.Segment, at.Index, at.Offset, &child->SgList, 0, 0, child->SectorCount);
  }
}

void TV_MultipleIoRelease(TV_IOC* r) {
  TV_MultipleIoRecord* record = TV_RecordOf(r);
  TV_RaiseTo(&TV_MaxInternalIoLatency, TV_Elapsed(r->StartTick));
  uint32_t status = TV_STATUS_SUCCESS;
  for (uint32_t i = 0; i < record->ChildCount; i++) {
    TV_IOC* child = record->Children[i];
    // One failed child fails the whole request, whatever its own status was.
    if (child->Status != TV_STATUS_SUCCESS) status = TV_STATUS_UNAVAILABLE;
    TV_FreeIocBuffers(child);
    TV_FreeIoc(child);
  }
  // The caller's pointer is taken out before the record is freed. Callback and State must also be
  // back in place before the last call, since R belongs to its caller again from then on.
  r->pCallArgs = record->SavedCallArgs;
  TV_FreeRecord(record);
  r->Status = status;
  r->Callback = r->SavedCallback;
  r->State = r->SavedState;
  r->Callback(r);
}

}  // namespace

// The caller must enter with State at kTakeChildren and with SavedState holding the state its own
// callback expects, because both the refusal and the release put that value back.
void TV_MultipleIO(TV_IOC* ioc) {
  TV_PRINT("TV_MultipleIO:STATE:%d FLAG:0x%x\n", ioc->State, ioc->Flags);
  switch (ioc->State) {
    case kTakeChildren:
      TV_MultipleIoTakeChildren(ioc);
      return;
    case kGotChildren:
      TV_MultipleIoGotChildren(ioc);
      return;
    case kCopyIn:
      TV_MultipleIoCopyIn(ioc);
      return;
    case kSend:
      TV_MultipleIoSend(ioc);
      return;
    case kCopyOut:
      TV_MultipleIoCopyOut(ioc);
      return;
    case kRelease:
      TV_MultipleIoRelease(ioc);
      return;
    default:
      TV_PRINT("TV_MultipleIO: IOC 0x%x in unknown state %d\n", (uint32_t)(uintptr_t)ioc, ioc->State);
      return;
  }
}
