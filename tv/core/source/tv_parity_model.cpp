// The procedures every parity machine is built from, on the serialised path and on the NVMe path.
// The machines themselves (one file each) only say which procedure runs at which step.
#include "hw/common.h"
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv/tasks.h"
#include "tv_generic_io_private.h"
#include "tv_parity_private.h"
#include "tv_nvme_reports_private.h"

// Parity machines are assembled from these steps: a stripe IOC sets up one child IOC per member,
// gives them buffers, maps and issues them, sorts their results and hands everything back. Control
// moves through the IOCs' Callback fields, and each phase first sets the number of arrivals it
// expects so that the last one carries the stripe on. The serialised path counts plainly and
// settles cache tags at its end. The NVMe path counts with interlocks, takes its buffers through a
// list in the stripe IOC, and parks stripes that find no list extension in a queue under a spin
// flag. Once a phase can complete, the stripe IOC belongs to its completions and must not be
// touched by the starter.
static volatile LONG* TV_Word(uint32_t* word) { return reinterpret_cast<volatile LONG*>(word); }

// Counts the parity unit too, and covers one span only; without a logical device the result is 0.
uint32_t TV_ParityMembers(const TV_IOC* stripe) { return stripe->pLd ? stripe->pLd->ElementsPerSpan : 0; }

// ---- Member IOs ---------------------------------------------------------------------------------

void TV_ParitySetUpMember(TV_IOC* stripe, TV_IOC* member, uint64_t block, uint32_t sectors, uint32_t parity,
                          TV_IocCallback next) {
  member->pLd = stripe->pLd;
  member->pHostIoc = stripe->pHostIoc;
  member->pParent = stripe;
  // A missing member is a finding about one child, made again at each mapping, so it is not
  // inherited from the stripe.
  member->Flags = stripe->Flags & ~TV_IOC_MEMBER_MISSING;
  member->Flags2 = stripe->Flags2 & ~TV_IOC2_COPY_MASK;
  // The parity bit is the only difference between the keys of a parity and a data child;
  // TV_SettleMemberTag later tells them apart by it.
  member->DeviceKey = parity ? stripe->DeviceKey | TV_PARITY_CHILD : stripe->DeviceKey & ~(uint64_t)TV_PARITY_CHILD;
  member->CacheFlags = stripe->CacheFlags;
  member->Handle = stripe->Handle;
  member->Route = stripe->Route;
  member->LineLba = member->Lba = block;
  member->SectorCount = sectors;
  member->Status = TV_STATUS_SUCCESS;
  // No tag and an empty list: a machine that ends before locks or buffers were granted then finds
  // nothing of an earlier use to give back.
  member->pTag = nullptr;
  member->SgList.EntryCount = 0;
  member->SgList.pNext = nullptr;
  member->Callback = next;
}

// Has to run before the first child of a phase is started, since it resets the count. In a
// five-member full-stripe write the copies expect 4 arrivals and the member writes 5.
void TV_ParityExpect(TV_IOC* stripe, uint32_t arrivals) {
  stripe->ExpectedChildren = arrivals;
  stripe->ChildrenCompletedIo = 0;
}

// Returns nonzero for the arrival that completes the phase. The increment is not interlocked, so
// this belongs to the serialised path only.
uint32_t TV_ParityArrive(TV_IOC* member) {
  TV_IOC* stripe = member->pParent;
  return ++stripe->ChildrenCompletedIo >= stripe->ExpectedChildren;
}

// The arrival whose add reaches the count owns the stripe IOC from then on.
uint32_t TV_ParityArriveNVMe(TV_IOC* member) {
  TV_IOC* stripe = member->pParent;
  // Read before the increment: once this arrival is counted, another one may complete the phase
  // and set up the stripe IOC for the next. The equality lets exactly one arrival win.
  const uint32_t expected = stripe->ExpectedChildren;
  return (uint32_t)InterlockedIncrement(TV_Word(&stripe->ChildrenCompletedIo)) == expected;
}

// Runs as the parity member's callback, so the data tags are asked for only once the parity tag is
// locked. The count is taken first, and nothing of the stripe is read after the last request.
void TV_UncachedStripeWriteDoneParityLock(TV_IOC* parity) {
  TV_IOC* stripe = parity->pParent;
  const uint32_t n = stripe->ChildCount;
  for (uint32_t i = 0; i + 1 < n; i++) TV_TagGetLock(stripe->ChildIocs[i]);
}

// Takes no lock itself: each data member's callback is called directly, in the place where the
// serialised path would wait for a tag grant.
void TV_StripeReadDoneGetParityLockNVMe(TV_IOC* parity) {
  TV_IOC* stripe = parity->pParent;
  const uint32_t n = stripe->ChildCount;
  // The last data member's step may end the phase and hand the stripe IOC on: nothing of it is
  // read after that call.
  TV_IOC* data[TV_IOC_MAX_CHILDREN];
  for (uint32_t i = 0; i + 1 < n; i++) data[i] = stripe->ChildIocs[i];
  for (uint32_t i = 0; i + 1 < n; i++) data[i]->Callback(data[i]);
}

// ---- Buffers ------------------------------------------------------------------------------------

void TV_ParityTakeBuffers(TV_IOC* member, uint32_t count) {
  TV_SglSegment* list = &member->SgList;
  for (uint32_t i = 0; i < count && i < TV_SGL_ENTRIES; i++) {
    // The stack is popped from its top, and an empty one yields address 0 instead of an index
    // below it. The full-stripe write gets here only after TV_GetDataMemoryBlocking has resumed
    // it.
    list->Entries[i].Address = TV_CacheBufferCount ? TV_CacheBufferStack[--TV_CacheBufferCount] : 0;
    list->Entries[i].Length = TV_BUFFER_BYTES;
  }
  list->EntryCount = (uint8_t)count;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  list->pNext = nullptr;
}

// Lets a member IO use the buffers its tag already holds, without copying. It returns 1 only if
// the whole range is valid and buffered; the buffers remain the tag's, so the ending must not free
// them as the piece's own.
uint32_t TV_ParityListTagBuffers(TV_IOC* member, uint32_t quarters) {
  const TV_CacheTag* tag = member->pTag;
  const uint32_t Q = TV_ParityQuarter(member), first = (uint32_t)(member->LineLba % TV_ParityUnit(member));
  // With a unit of 128 sectors a quarter is 32: a start at sector 32 and 2 quarters uses buffers 1
  // and 2, while a start at 64 with 3 quarters would need 2 + 3 = 5 and is refused.
  if (!tag || first / Q + quarters > TV_PARITY_QUARTERS || !TV_TagSectorsValid(tag, first, quarters * Q)) return 0;
  // All addresses are checked before the list is written, so a refusal leaves the member's list as
  // it was.
  for (uint32_t j = 0; j < quarters; j++)
    if (!tag->Image.BufferAddress[first / Q + j]) return 0;
  TV_SglSegment* list = &member->SgList;
  for (uint32_t j = 0; j < quarters; j++) {
    list->Entries[j].Address = tag->Image.BufferAddress[first / Q + j];
    list->Entries[j].Length = TV_BUFFER_BYTES;
  }
  list->EntryCount = (uint8_t)quarters;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  list->pNext = nullptr;
  return 1;
}

namespace {

// Stripe IOCs that found no extension for their reservation, in arrival order (linked through
// pWaitNext), retried whenever a parity machine of the NVMe path returns one.
TV_IOC* TV_ExtensionWaitHead;
TV_IOC* TV_ExtensionWaitTail;
// Guards the head, the tail and the pWaitNext links between them; the tail is null whenever the
// head is.
volatile LONG TV_ExtensionWaitLock;

// Above 153 buffers the extension is a run of segments from the NVMe allocator pool.
TV_SglSegment* TV_TakeExtension(TV_IOC* stripe, uint32_t count, uint32_t* segments) {
  *segments = (count - 1) / TV_SGL_ENTRIES;  // behind the stripe IOC's own segment
  // The division rounds so that TV_SGL_ENTRIES + 1 and 2 x TV_SGL_ENTRIES buffers both need one
  // further segment, and one buffer more needs two.
  if (*segments <= TV_SGL_EXTENSION_SEGMENTS) {
    TV_NVMeLargeR5Buffer* record = TV_InterlockedNVMeLargeR5BufferPop(stripe);
    return record ? record->Segments : nullptr;
  }
  auto* block = static_cast<TV_SglSegment*>(TV_MALLOC_NVMe(*segments * (uint32_t)sizeof(TV_SglSegment)));
  // Remembers where the block came from: TV_ParityReturnExtensionNVMe picks the matching way to
  // free it by this flag.
  if (block) stripe->PathFlags |= TV_PATH_LARGE_SGL_ALLOCATED;
  return block;
}

// 1 when the stripe IOC's list can take the reservation; the buffers are then asked for.
uint32_t TV_TryReserveNVMe(TV_IOC* stripe) {
  // The count and the next step are kept in the stripe IOC, so a retry from the wait queue needs
  // nothing but the IOC.
  const uint32_t count = stripe->WaitBuffers;
  TV_SglSegment* list = &stripe->SgListNVMe;
  for (TV_SglEntry& entry : list->Entries) entry = TV_SglEntry{};
  list->pNext = nullptr;
  if (count <= TV_SGL_ENTRIES) {
    list->EntryCount = (uint8_t)count;
  } else {
    uint32_t segments;
    TV_SglSegment* block = TV_TakeExtension(stripe, count, &segments);
    // Neither extension flag is set yet, so the stripe can be queued and tried again from the
    // start.
    if (!block) return 0;
    TV_ChainSglSegmentsNVMe(stripe, block, segments, count);
    stripe->Flags2 |= TV_IOC2_EXTENSION_ALLOCATED;
  }
  // Set before the buffers are asked for, as the grant resumes the stripe through it and may do so
  // at once. A return of 1 therefore means only that the request is out; the stripe is not touched
  // after it.
  stripe->Callback = stripe->pWaitGrant;
  TV_NVMeGetBuffers(stripe, list, count, 0, nullptr);
  return 1;
}

// Serves waiters from the front until the queue is empty or one fails. The attempt is made with
// the flag released, because it allocates and may start the waiter's next step. With two waiters
// and one free extension, the first goes on and the second returns to the front.
void TV_RetryExtensionWaitersNVMe(void) {
  for (;;) {
    TV_SpinFlagAcquire(&TV_ExtensionWaitLock);
    TV_IOC* waiter = TV_ExtensionWaitHead;
    if (waiter) {
      TV_ExtensionWaitHead = waiter->pWaitNext;
      if (!TV_ExtensionWaitHead) TV_ExtensionWaitTail = nullptr;
      waiter->pWaitNext = nullptr;
    }
    TV_SpinFlagRelease(&TV_ExtensionWaitLock);
    if (!waiter) return;
    if (TV_TryReserveNVMe(waiter)) continue;
    // Still none: it stays first.
    TV_SpinFlagAcquire(&TV_ExtensionWaitLock);
    waiter->pWaitNext = TV_ExtensionWaitHead;
    TV_ExtensionWaitHead = waiter;
    // The tail needs setting only if the queue was empty when the waiter was put back; otherwise
    // the last one in it is still the last.
    if (!TV_ExtensionWaitTail) TV_ExtensionWaitTail = waiter;
    TV_SpinFlagRelease(&TV_ExtensionWaitLock);
    return;
  }
}

}  // namespace

// The stripe either goes on to its next step or waits in the queue. The caller can't tell which
// and must leave the stripe IOC alone after the call.
void TV_ParityReserveNVMe(TV_IOC* stripe, uint32_t count, TV_IocCallback next) {
  stripe->WaitBuffers = count;
  stripe->pWaitGrant = next;
  if (TV_TryReserveNVMe(stripe)) return;
  TV_SpinFlagAcquire(&TV_ExtensionWaitLock);
  stripe->pWaitNext = nullptr;
  if (TV_ExtensionWaitTail)
    TV_ExtensionWaitTail->pWaitNext = stripe;
  else
    TV_ExtensionWaitHead = stripe;
  TV_ExtensionWaitTail = stripe;
  TV_SpinFlagRelease(&TV_ExtensionWaitLock);
  TV_RetryExtensionWaitersNVMe();  // one may have come back meanwhile
}

// Moves the next count entries from the stripe's chained list to a member. The cursor keeps its
// place between calls, so successive members get consecutive buffers.
void TV_ParityHandOutNVMe(TV_SglPosition* cursor, TV_IOC* member, uint32_t count) {
  TV_SglSegment* list = &member->SgList;
  for (uint32_t i = 0; i < count && i < TV_SGL_ENTRIES; i++) {
    // The step to the next segment is put off until another entry is needed, so a list used up
    // exactly at a segment's end is not followed further.
    if (cursor->Index == TV_SGL_ENTRIES && cursor->Segment) {
      cursor->Segment = cursor->Segment->pNext;
      cursor->Index = 0;
    }
    TV_SglEntry* from = cursor->Segment ? &cursor->Segment->Entries[cursor->Index++] : nullptr;
    list->Entries[i] = from ? *from : TV_SglEntry{};
    // The source entry is cleared because the buffer now belongs to the member, whose list is the
    // one TV_ParityEndMachineNVMe frees.
    if (from) *from = TV_SglEntry{};
  }
  list->EntryCount = (uint8_t)count;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA_NVMe].MemId;
  list->pNext = nullptr;
}

// ---- Member submission and results ---------------------------------------------------------------

uint32_t TV_ParityMapMember(TV_IOC* member, uint32_t direction, TV_IocCallback done) {
  // The same member IOC may read in one phase and write in the next, so the old direction is
  // removed first.
  member->Flags = (member->Flags & ~(TV_IOC_READ | TV_IOC_WRITE)) | direction;
  member->Status = TV_STATUS_SUCCESS;
  member->Callback = done;
  member->Flags2 &= ~TV_IOC2_COPY_MASK;
  // The low 15 bits of the key name the logical device whose map driver is asked, which need not
  // be the one in pLd.
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(member->DeviceKey & 0x7FFF));
  const TV_MapRoutine map = array ? array->Slots.MapDriver : nullptr;
  if (!map || map(member) != TV_MAP_MAPPED) {
    // A refused member is never issued, so the caller must count its arrival itself, as
    // TV_IssueStripeWrites does by calling done. Its Status still reads success; only this flag
    // shows the failure.
    member->Flags |= TV_IOC_MEMBER_MISSING;
    return 0;
  }
  member->Flags &= ~TV_IOC_MEMBER_MISSING;
  return 1;
}

// All members to be issued are marked before anything can complete. The expected count must cover
// both groups: then the direct arrivals cannot end the phase while transfers are still to go out.
void TV_ParityStartPhaseNVMe(TV_IOC** arrive, uint32_t arrivals, TV_IOC** issue, uint32_t issued) {
  for (uint32_t k = 0; k < issued; k++) issue[k]->PathFlags |= TV_PATH_PARITY_TRANSFER;
  for (uint32_t k = 0; k < arrivals; k++) arrive[k]->Callback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIoNVMe(issue[k]);
}

bool TV_ParityUntrusted(const TV_IOC* ioc) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(ioc->DeviceKey & 0x7FFF));
  const TV_CoreLogicalDevice* layout = ioc->pLd ? ioc->pLd : array;
  if (!layout || layout->RedundancyClass != TV_CLASS_PARITY) return false;
  // The bitmap is consulted only if the layout's device or the addressed array has stale marks at
  // all; the region of the first sector decides.
  const bool stale = layout->StaleParityMarks || (array && array->StaleParityMarks);
  return stale && TV_BitmapRegionDirty(const_cast<TV_IOC*>(ioc), ioc->LineLba, 1) != 0;
}

// Returns how many of the first count members failed, missing ones included. If member 1 is
// missing and member 3 returned an error, the result is 2 and the reports mask is 8: a missing
// member gets no report of its own.
uint32_t TV_ParityClassify(TV_IOC* stripe, uint32_t count, const char* failFormat, uint64_t* reports) {
  uint32_t failed = 0;
  for (uint32_t i = 0; i < count; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    // Tested before Status, which TV_ParityMapMember leaves at success for a member it could not
    // map.
    if (member->Flags & TV_IOC_MEMBER_MISSING) {
      failed++;
      continue;
    }
    if (member->Status == TV_STATUS_SUCCESS) continue;
    TV_PRINT(failFormat, member->Handle, (uint32_t)member->LineLba, member->SectorCount);
    failed++;
    // With a mask the error is left for the ending to report; without one it is handled here at
    // once.
    if (reports)
      *reports |= 1ull << i;
    else
      TV_ElementIoErrorFind(member);
  }
  return failed;
}

// ---- Data ---------------------------------------------------------------------------------------

void TV_ParityCopyFromHost(TV_IOC* member, TV_IocCallback next) {
  // Raised here and lowered by the callback, so each next step passed in has to lower
  // MemoryMovesInFlight exactly once.
  TV_StatRaise(&TV_IoStatistics.MemoryMovesInFlight, &TV_IoStatistics.MemoryMovesInFlightMax);
  TV_CountCacheLinesSpanned(member);
  member->Callback = next;
  TV_MemMove(member, &member->SgList, 0, 0, member->pSgSegment, member->SgIndex, member->SgOffset,
             member->SectorCount);
}

// Uses no callback: the caller goes on right after the call and finds the result in the member's
// Status.
void TV_ParityCopyFromHostNVMe(TV_IOC* member) {
  TV_CountCacheLinesSpanned(member);
  TV_MemMoveNVMe(member, &member->SgList, 0, 0, member->pSgSegment, member->SgIndex, member->SgOffset,
                 member->SectorCount);
}

void TV_ParityXor(TV_IOC* stripe, TV_SglSegment* destination, TV_SglSegment** sources, uint32_t count,
                  uint32_t sectors, uint32_t mode, TV_IocCallback next) {
  // The step passed as next lowers this count again. The sources array must outlive this call,
  // which is why callers keep it in a member IOC and not on the stack.
  TV_StatRaise(&TV_IoStatistics.XorsInFlight, &TV_IoStatistics.XorsInFlightMax);
  stripe->Callback = next;
  TV_XorList(stripe, destination, 0, 0, sources, count, sectors, mode);
}

void TV_ParityXorNVMe(TV_IOC* stripe, TV_SglSegment* destination, TV_SglSegment** sources, uint32_t count,
                      uint32_t sectors, uint32_t mode) {
  TV_XorListNVMe(stripe, destination, 0, 0, sources, count, sectors, mode);
}

// Gathers the lists of all children but the failed one, parity included, as the sources to rebuild
// it. With five children and child 2 failed these are 0, 1, 3 and 4. The array is kept in the
// failed member's IOC so that it is still there when the XOR runs.
TV_SglSegment** TV_ParitySourcesFor(TV_IOC* stripe, TV_IOC* failed) {
  uint32_t k = 0;
  TV_SglSegment* lists[TV_IOC_MAX_CHILDREN];
  for (uint32_t i = 0; i < stripe->ChildCount && i < TV_IOC_MAX_CHILDREN; i++)
    if (stripe->ChildIocs[i] != failed) lists[k++] = &stripe->ChildIocs[i]->SgList;
  for (uint32_t j = 0; j < k; j++) failed->SourceLists[j] = lists[j];
  return failed->SourceLists;
}

// ---- Endings ------------------------------------------------------------------------------------

static void TV_SettleMemberTag(TV_IOC* member, uint32_t end) {
  const bool parity = (member->DeviceKey & TV_PARITY_CHILD) != 0;
  TV_CacheTag* tag = member->pTag;
  // Buffers are installed only for a clean end with a tag to take them; in the other cases they
  // are freed. Either way the member no longer owns them, so its list is emptied below.
  if (tag && end == TV_PARITY_TAG_CLEAN) {
    TV_TagInstallBuffers(member);  // what the tag held before goes back to the free stack
    tag->ValidBufferCount = 0;
  } else {
    TV_FreeSglCacheBuffers(&member->SgList);
  }
  member->SgList.EntryCount = 0;
  // A parity line never stays cached: its buffers go back with it.
  TV_PlaceTagAtPieceEnd(member, end == TV_PARITY_TAG_CLEAN && !parity ? TV_PLACE_WRITE_THROUGH
                                                                       : TV_PLACE_UNBUFFERED);
}

// Only this piece's own buffers go back: a list entry that is one of the tag's buffers stays with it.
static void TV_ReturnOwnBuffers(TV_IOC* member) {
  TV_ReturnPieceBuffers(member);
  member->SgList.pNext = nullptr;
}

// Clears the dirty and valid bits of sectors first up to, but not including, end. With 32 sectors
// to a quarter, sector 40 is bit 8 of word 1. The image is written once, after all bits are
// changed.
static void TV_ForgetWrittenSectors(TV_CacheTag* tag, const TV_IOC* member, uint32_t first, uint32_t end) {
  const uint32_t per = TV_ParityQuarter(member);
  for (uint32_t s = first; s < end && s < TV_PARITY_QUARTERS * per; s++) {
    tag->Image.DirtyMask[s / per] &= ~(1u << (s % per));
    tag->ValidMask[s / per] &= ~(1u << (s % per));
  }
  TV_TagWriteImage(tag);
}

// Settles a member's tag in one of three ways. Dirty data comes first and is kept whatever keep
// says; otherwise keep installs the piece's buffers as valid, and without it the line is emptied.
void TV_ParitySettleReadTag(TV_IOC* member, uint32_t keep, uint32_t written, uint32_t writtenEnd) {
  TV_CacheTag* tag = member->pTag;
  if (!tag) {
    TV_FreeSglCacheBuffers(&member->SgList);
    member->SgList.EntryCount = 0;
    return;
  }
  if (TV_TagHasDirtyData(tag)) {
    TV_ReturnOwnBuffers(member);
    if (written < writtenEnd) TV_ForgetWrittenSectors(tag, member, written, writtenEnd);
    tag->ValidBufferCount = 0;
    // Asked again because forgetting the written sectors may have removed the last dirty one, and
    // then the line need not stay for a destage.
    TV_PlaceTagAtPieceEnd(member, TV_TagHasDirtyData(tag) ? TV_PLACE_WRITE_BACK : TV_PLACE_UNBUFFERED);
    return;
  }
  if (keep) {
    TV_TagInstallBuffersValid(member);
    // The buffers are the tag's now; clearing the entries keeps the member IOC from naming them a
    // second time.
    for (TV_SglEntry& entry : member->SgList.Entries) entry = TV_SglEntry{};
    member->SgList.EntryCount = 0;
    tag->ValidBufferCount = 0;
    TV_PlaceTagAtPieceEnd(member, TV_PLACE_WRITE_THROUGH);
    return;
  }
  // The tag's own buffers may hold new data that never reached the member: they go too.
  TV_ReturnOwnBuffers(member);
  // Comes after the piece's own buffers went back, since that step needs the tag's buffers to
  // recognise shared entries.
  TV_ReleaseTagBuffers(tag);
  TV_PlaceTagAtPieceEnd(member, TV_PLACE_UNBUFFERED);
}

// Gives back tags and buffers, then the children, then the stripe. A null tagEnds drops every
// member's data. The stripe IOC is gone on return.
void TV_ParityEndMachine(TV_IOC* stripe, uint32_t hostStatus, const uint32_t* tagEnds) {
  const uint32_t n = stripe->ChildCount < TV_IOC_MAX_CHILDREN ? stripe->ChildCount : TV_IOC_MAX_CHILDREN;
  for (uint32_t i = 0; i < n; i++) TV_SettleMemberTag(stripe->ChildIocs[i], tagEnds ? tagEnds[i] : TV_PARITY_TAG_DROP);
  for (uint32_t i = n; i-- > 0;) {
    TV_FreeIoc(stripe->ChildIocs[i]);
    stripe->ChildIocs[i] = nullptr;
  }
  stripe->ChildCount = 0;
  TV_UntrackIoc(stripe);
  const TV_IOC* parent = stripe->pParent;
  // If the parent already holds 58, a piece that ended with 25 is counted as 58 too.
  if (hostStatus == TV_STATUS_UNAVAILABLE && parent->Status == TV_STATUS_NOT_ISSUED) hostStatus = TV_STATUS_NOT_ISSUED;
  TV_CountPieceOnParent(stripe, hostStatus);
  TV_FreeIoc(stripe);
}

// Finds the extension through the list's pNext, so that link must be intact until here. Clearing
// both flags makes a second call harmless. Waiting stripes are not retried by this function.
void TV_ParityReturnExtensionNVMe(TV_IOC* stripe) {
  if (stripe->Flags2 & TV_IOC2_EXTENSION_ALLOCATED) {
    void* extension = stripe->SgListNVMe.pNext;
    if (stripe->PathFlags & TV_PATH_LARGE_SGL_ALLOCATED)
      TV_FREE_NVMe(extension);
    else
      TV_InterlockedNVMeLargeR5BufferPush(static_cast<TV_NVMeLargeR5Buffer*>(extension));
    stripe->Flags2 &= ~TV_IOC2_EXTENSION_ALLOCATED;
    stripe->PathFlags &= ~TV_PATH_LARGE_SGL_ALLOCATED;
  }
  stripe->SgListNVMe.pNext = nullptr;
  stripe->SgListNVMe.EntryCount = 0;
}

void TV_ParityRetryReservationsNVMe(void) { TV_RetryExtensionWaitersNVMe(); }

void TV_ParityEndMachineNVMe(TV_IOC* stripe, uint32_t hostStatus, uint64_t reports) {
  const uint32_t n = stripe->ChildCount < TV_IOC_MAX_CHILDREN ? stripe->ChildCount : TV_IOC_MAX_CHILDREN;
  TV_IOC* carriers[TV_IOC_MAX_CHILDREN];
  uint32_t carried = 0;
  bool missed = false;
  for (uint32_t i = 0; i < n; i++) {
    TV_FreeSglNVMeBuffers(&stripe->ChildIocs[i]->SgList, nullptr);
    // Noted now, because the next loop frees the members whose flags it reads.
    missed = missed || (stripe->ChildIocs[i]->Flags & TV_IOC_MEMBER_MISSING) || (reports & (1ull << i));
  }
  for (uint32_t i = n; i-- > 0;) {
    TV_IOC* member = stripe->ChildIocs[i];
    stripe->ChildIocs[i] = nullptr;
    // Members with a report are kept as carriers, the others go back to the pool. The loop runs
    // downwards: a mask of 10 puts member 3 in carriers[0] and member 1 in carriers[1].
    if (reports & (1ull << i))
      carriers[carried++] = member;
    else
      TV_NVMeFreeIoc(member);
  }
  TV_ParityReturnExtensionNVMe(stripe);
  // The generic path's end of a piece: the stripe left, the stripe IOC freed, the piece counted
  // and the stripe's next waiter resumed.
  stripe->ChildIocs[0] = stripe;
  stripe->ChildCount = 1;
  // A write that succeeded without a member is counted by the reports once its failure is committed.
  const uint32_t counting = (stripe->Flags & TV_IOC_WRITE) && hostStatus == TV_STATUS_SUCCESS
                                ? TV_CarryWritePieceNVMe(stripe, missed, carriers, carried)
                                : 0;
  // The stripe IOC is given up here; what follows uses only the local carriers.
  TV_GenericIoEndWritePieceNVMe(stripe, hostStatus, carriers, counting);
  // What this piece or others gave back may let a waiting reservation go on.
  TV_RetryExtensionWaitersNVMe();
  // A read or a failed write has counting 0 but may still have errors to report, so the larger
  // number is sent.
  TV_ParitySendReportsNVMe(carriers, counting > carried ? counting : carried);
}

// A failed member IO is an NVMe-pool IOC the machine already holds: it travels as its own report,
// so no report waits for a free IOC or is lost for want of one. TV_DriveErrorNotify returns it to
// the pool.
void TV_ParitySendReportsNVMe(TV_IOC** carriers, uint32_t count) {
  for (uint32_t k = 0; k < count; k++) {
    TV_IOC* report = carriers[k];
    const uint32_t counts = report->PathFlags & TV_PATH_COUNTS_PIECE;
    report->PathFlags = TV_PATH_NVME_POOL | counts;
    // The report outlives the stripe IOC, so the link is cut unless the report still has a piece
    // to count.
    if (!counts) report->pParent = nullptr;
    TV_HW_CMN_QueueContinuationDpc(report, TV_DriveErrorNotify);
  }
  // One request after the loop serves all reports queued in it.
  if (count) TV_HW_CMN_IssueContinuationDpc();
}

// Ends a machine whose failures were noted in ParityReports during an earlier phase.
void TV_ParityEndReportedNVMe(TV_IOC* stripe, uint32_t hostStatus) {
  const uint64_t reports = stripe->ParityReports;
  for (uint32_t i = 0; i < stripe->ChildCount && i < TV_IOC_MAX_CHILDREN; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    // A later mapping may have set the Status back to success; the report has to carry a failure.
    if ((reports & (1ull << i)) && member->Status == TV_STATUS_SUCCESS) member->Status = TV_STATUS_UNAVAILABLE;
  }
  stripe->ParityReports = 0;
  TV_ParityEndMachineNVMe(stripe, hostStatus, reports);
}
