// The requests in flight that drains count: TV_ActiveIoList of the serialised core, and one list
// per handle of the NVMe fast path's host requests, which run on many processors at once.
#include "tv/entry.h"
#include "tv_drivers_private.h"
#include "tv_maps_private.h"

// Requests sit on doubly linked lists from track to untrack, and a drain counts those whose
// sectors meet a region. The serialised list takes no lock here, while each NVMe list has its own
// spin lock, held at dispatch level. TV_DrainCountInFlight adds up both kinds, marks each NVMe
// request it counted and publishes the total before it lets go of the lock. A finishing request
// leaves its list first and then claims its mark through TV_TakeCountedMark, which tells whether
// the total included it.
TV_NVMeActiveIoList TV_NVMeActiveIo[TV_MAX_LOGICAL_DEVICES];

uint32_t TV_RangesOverlap(uint64_t first, uint64_t last, uint64_t regionFirst, uint64_t regionLast) {
  if (first >= regionFirst && first <= regionLast) return 1;
  if (last >= regionFirst && last <= regionLast) return 1;
  // Catches a range that encloses the region: 0..100 against 40..50 has neither end inside.
  return first <= regionFirst && last >= regionLast;
}

static uint32_t TV_IocOverlaps(const TV_IOC* ioc, uint64_t first, uint64_t last) {
  // The ends are inclusive: Lba 100 with a span of 8 covers 100..107 and misses a region that
  // starts at 108.
  return TV_RangesOverlap(ioc->Lba, ioc->Lba + TV_IoSpan(ioc) - 1, first, last);
}

// ---- Serialised core --------------------------------------------------------------------------

void TV_TrackIoc(TV_IOC* ioc, uint32_t kind) {
  // Kind doubles as the on-list mark that TV_UntrackIoc tests, so a request tracked as
  // TV_IOC_KIND_UNKNOWN could not be unlinked again.
  ioc->Kind = kind;
  ioc->pTrackPrev = nullptr;
  ioc->pTrackNext = TV_ActiveIoListHead;
  if (TV_ActiveIoListHead) TV_ActiveIoListHead->pTrackPrev = ioc;
  TV_ActiveIoListHead = ioc;
  TV_ActiveIoCount++;
}

void TV_UntrackIoc(TV_IOC* ioc) {
  if (ioc->Kind == TV_IOC_KIND_UNKNOWN) return;  // not on the list
  TV_ActiveIoCount--;
  ioc->Kind = TV_IOC_KIND_UNKNOWN;
  if (ioc->pTrackPrev)
    ioc->pTrackPrev->pTrackNext = ioc->pTrackNext;
  else
    TV_ActiveIoListHead = ioc->pTrackNext;
  if (ioc->pTrackNext) ioc->pTrackNext->pTrackPrev = ioc->pTrackPrev;
  ioc->pTrackPrev = ioc->pTrackNext = nullptr;
}

// Array requests only: the physical requests tracked beside them address a drive, not an array.
uint32_t TV_ActiveIoOverlapCount(uint64_t deviceKey, uint64_t start, uint64_t size) {
  // An empty region at 0 would otherwise get a wrapped last sector and match every request.
  if (size == 0) return 0;
  const uint32_t handle = (uint32_t)(deviceKey & 0x7FFF);
  const uint64_t last = start + size - 1;
  uint32_t count = 0;
  for (const TV_IOC* ioc = TV_ActiveIoListHead; ioc; ioc = ioc->pTrackNext) {
    if (ioc->Kind == TV_IOC_KIND_EXTERNAL && ioc->Route == 0 && TV_IocArrayHandle(ioc) == handle &&
        TV_IocOverlaps(ioc, start, last))
      count++;
  }
  return count;
}

// ---- NVMe fast path ---------------------------------------------------------------------------

static TV_NVMeActiveIoList* TV_NVMeListOf(const TV_IOC* ioc) {
  const uint32_t handle = TV_IocArrayHandle(ioc);
  // Handle 0 or one past the table has no list, so tracking and untracking such a request do
  // nothing.
  return handle && handle < TV_MAX_LOGICAL_DEVICES ? &TV_NVMeActiveIo[handle] : nullptr;
}

// Marks change with interlocked operations even under a list lock, because TV_TakeCountedMark
// edits the same word without it.
static volatile LONG* TV_PathFlagsWord(TV_IOC* ioc) { return reinterpret_cast<volatile LONG*>(&ioc->PathFlags); }

void TV_TrackIocNVMe(TV_IOC* ioc) {
  TV_NVMeActiveIoList* list = TV_NVMeListOf(ioc);
  if (!list) return;
  // The AtDpcLevel lock calls expect the processor to be at dispatch level already, and there the
  // holder cannot be preempted.
  const KIRQL previous = TV_RaiseToDispatch();
  ExAcquireSpinLockExclusiveAtDpcLevel(&list->Lock);
  if (!(ioc->PathFlags & TV_PATH_NVME_TRACKED)) {
    ioc->pTrackPrev = nullptr;
    ioc->pTrackNext = list->pHead;
    if (list->pHead) list->pHead->pTrackPrev = ioc;
    list->pHead = ioc;
    list->Count++;
    InterlockedOr(TV_PathFlagsWord(ioc), TV_PATH_NVME_TRACKED);
  }
  ExReleaseSpinLockExclusiveFromDpcLevel(&list->Lock);
  TV_LowerFromDispatch(previous);
}

// Marks taken under the list's lock stay with the request after it leaves the list.
void TV_UntrackIocNVMe(TV_IOC* ioc) {
  // The list is looked up again, so the request must still give the handle it was tracked under;
  // another handle means the wrong lock and head.
  TV_NVMeActiveIoList* list = TV_NVMeListOf(ioc);
  if (!list) return;
  const KIRQL previous = TV_RaiseToDispatch();
  ExAcquireSpinLockExclusiveAtDpcLevel(&list->Lock);
  if (ioc->PathFlags & TV_PATH_NVME_TRACKED) {
    if (ioc->pTrackPrev)
      ioc->pTrackPrev->pTrackNext = ioc->pTrackNext;
    else
      list->pHead = ioc->pTrackNext;
    if (ioc->pTrackNext) ioc->pTrackNext->pTrackPrev = ioc->pTrackPrev;
    ioc->pTrackPrev = ioc->pTrackNext = nullptr;
    list->Count--;
    InterlockedAnd(TV_PathFlagsWord(ioc), (LONG)~TV_PATH_NVME_TRACKED);
  }
  ExReleaseSpinLockExclusiveFromDpcLevel(&list->Lock);
  TV_LowerFromDispatch(previous);
}

void TV_DrainClearMarks(uint32_t handle, uint32_t marks) {
  if (handle == 0 || handle >= TV_MAX_LOGICAL_DEVICES) return;
  TV_NVMeActiveIoList* list = &TV_NVMeActiveIo[handle];
  const KIRQL previous = TV_RaiseToDispatch();
  ExAcquireSpinLockExclusiveAtDpcLevel(&list->Lock);
  for (TV_IOC* ioc = list->pHead; ioc; ioc = ioc->pTrackNext) InterlockedAnd(TV_PathFlagsWord(ioc), (LONG)~marks);
  ExReleaseSpinLockExclusiveFromDpcLevel(&list->Lock);
  TV_LowerFromDispatch(previous);
}

// The test and the clear are one atomic step on the old value, so of two racing callers only one
// gets 1.
uint32_t TV_TakeCountedMark(TV_IOC* ioc, uint32_t mark) {
  return ((uint32_t)InterlockedAnd(TV_PathFlagsWord(ioc), (LONG)~mark) & mark) != 0;
}

uint32_t TV_DrainCountInFlight(uint32_t handle, uint64_t start, uint64_t size, uint32_t mark, uint32_t* counter) {
  uint32_t count = TV_ActiveIoOverlapCount(handle, start, size);
  volatile LONG* word = reinterpret_cast<volatile LONG*>(counter);
  // With no NVMe list to walk, the serialised count alone is published, which is 0 for an empty
  // region.
  if (size == 0 || handle == 0 || handle >= TV_MAX_LOGICAL_DEVICES) {
    InterlockedExchange(word, (LONG)count);
    return count;
  }
  TV_NVMeActiveIoList* list = &TV_NVMeActiveIo[handle];
  const uint64_t last = start + size - 1;
  const KIRQL previous = TV_RaiseToDispatch();
  ExAcquireSpinLockExclusiveAtDpcLevel(&list->Lock);
  for (TV_IOC* ioc = list->pHead; ioc; ioc = ioc->pTrackNext) {
    if (TV_IocOverlaps(ioc, start, last)) {
      InterlockedOr(TV_PathFlagsWord(ioc), (LONG)mark);
      count++;
    } else {
      // Drops a mark left by an earlier count, so this request is not taken for part of the new
      // total.
      InterlockedAnd(TV_PathFlagsWord(ioc), (LONG)~mark);
    }
  }
  // A counted request needs this lock to untrack, so it cannot get past that step before the total
  // is stored.
  InterlockedExchange(word, (LONG)count);
  ExReleaseSpinLockExclusiveFromDpcLevel(&list->Lock);
  TV_LowerFromDispatch(previous);
  return count;
}
