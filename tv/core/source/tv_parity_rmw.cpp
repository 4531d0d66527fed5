// Read-modify-write of a stripe: a write piece that covers part of one stripe. The data units the
// piece does not wholly overwrite are read over the member sub-range (the quarters the piece
// touches when it lies inside one unit, else whole units), the new host data is copied into the
// buffers of the units it writes, the new parity is the XOR of all data buffers, and the changed
// units and the parity are written. The old parity is read only to rebuild a member that could
// not be read.
//
// Serialised path (the generic path grants the n member IOs):
//   TV_UncachedRMWStripeDoneGetIocs (member IOs, parity tag lock) -> TV_UncachedRMWStripeDoneParityLock
//   (data tag locks) -> TV_UncachedRMWStripeDoneGetLocks (sub-ranges, 4n buffers) ->
//   TV_UncachedRMWStripeDoneGetBuffers (lists, cache lookups, reads) -> TV_UncachedRMWStripeDoneRead
//   (one failure rebuilt: TV_UncachedRMWStripeDoneRebuildRead; more: sector recovery and
//   TV_UncachedRMWStripeDoneRecoveredRead; then the host copies) -> TV_UncachedRMWStripeDoneMemoryMove
//   (XOR) -> TV_UncachedRMWStripeDoneXor (writes) -> TV_UncachedRMWStripeDoneWrites (status, tags, end).
// NVMe path (the stripe lock is held): the twins of the same steps without tags, with NVMe
// buffers, copies and XORs done in place, and failure reports carried to the serialised core.
//
// A piece whose old values cannot all be had (sectors no member can give, a member refused while
// another is rebuilt, a copy or XOR that failed) writes no member: it ends with 25 (58 where that
// was seen) and none of its buffers becomes cached data.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv/error_injection.h"
#include "tv_generic_io_private.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

#define TV_RMW_READ_FAIL "FAIL at TV_UncachedRMWStripeDoneRead() dev:%d blk:%d size:%d\n"
#define TV_RMW_REBUILD_FAIL "FAIL at TV_UncachedRMWStripeDoneRebuildRead() dev:%d blk:%d size:%d\n"
#define TV_RMW_WRITES_FAIL "FAIL at TV_UncachedRMWStripeDoneWrites() dev:%d blk:%d size:%d\n"
#define TV_RMW_READ_FAIL_NVME "FAIL at TV_UncachedRMWStripeDoneReadNVMe() dev:%d blk:%d size:%d\n"
#define TV_RMW_REBUILD_FAIL_NVME "FAIL at TV_UncachedRMWStripeDoneRebuildReadNVMe() dev:%d blk:%d size:%d\n"
#define TV_RMW_WRITES_FAIL_NVME "FAIL at TV_UncachedRMWStripeDoneWritesNVMe() dev:%d blk:%d size:%d\n"

static void TV_UncachedRMWStripeDoneGetLocks(TV_IOC* member);
static void TV_UncachedRMWStripeDoneGetBuffers(TV_IOC* stripe);
static void TV_UncachedRMWStripeDoneRebuilt(TV_IOC* rebuilt);
static void TV_UncachedRMWStripeDoneRecoveredRead(TV_IOC* stripe);
static void TV_UncachedRMWStripeDoneGetIocsNVMe(TV_IOC* stripe);
static void TV_UncachedRMWStripeDoneGetLocksNVMe(TV_IOC* member);
static void TV_UncachedRMWStripeDoneGetBuffersNVMe(TV_IOC* stripe);
static void TV_UncachedRMWStripeDoneReadNVMe(TV_IOC* member);
static void TV_UncachedRMWStripeDoneRebuildReadNVMe(TV_IOC* member);
static void TV_UncachedRMWStripeDoneRecoveredReadNVMe(TV_IOC* stripe);
static void TV_UncachedRMWStripeDoneWritesNVMe(TV_IOC* member);

namespace {

// The piece's stripe and the member sub-range [m, m + o) of every unit.
struct TV_RmwShape {
  uint64_t S, K, end;
  uint32_t n, U, m, o;
};

TV_RmwShape TV_ShapeOf(const TV_IOC* stripe) {
  TV_RmwShape g;
  g.n = stripe->ChildCount;
  g.U = TV_ParityUnit(stripe);
  const uint32_t Q = TV_ParityQuarter(stripe);
  const uint64_t W = (uint64_t)(g.n - 1) * g.U;
  g.K = stripe->LineLba;
  g.end = g.K + stripe->SectorCount;
  g.S = g.K - g.K % W;
  if (g.K / g.U == (g.end - 1) / g.U) {
    const uint32_t at = (uint32_t)(g.K % g.U);
    g.m = at / Q * Q;
    g.o = (at - g.m + stripe->SectorCount + Q - 1) / Q * Q;
  } else {
    g.m = 0;
    g.o = g.U;
  }
  return g;
}

// Data member IO i takes unit i, the parity member IO (last) the stripe's parity unit; each reads
// and writes its own buffers.
void TV_SetUpRmwMembers(TV_IOC* stripe, TV_IocCallback parityNext, TV_IocCallback dataNext) {
  const TV_RmwShape g = TV_ShapeOf(stripe);
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    const bool parity = i + 1 == g.n;
    TV_ParitySetUpMember(stripe, member, parity ? g.S : g.S + (uint64_t)i * g.U, g.U, parity, parity ? parityNext : dataNext);
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
  }
  TV_ParityExpect(stripe, g.n - 1);
}

// Every member IO moves to its sub-range once the locks of the whole units are held.
void TV_NarrowToSubRange(TV_IOC* stripe) {
  const TV_RmwShape g = TV_ShapeOf(stripe);
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->Flags2 &= ~TV_IOC2_COPY_MASK;
    member->LineLba = (i + 1 == g.n ? g.S : g.S + (uint64_t)i * g.U) + g.m;
    member->SectorCount = g.o;
  }
}

bool TV_IsParityMember(const TV_IOC* stripe, uint32_t i) { return i + 1 == stripe->ChildCount; }

// A data member IO whose whole sub-range the piece overwrites needs no old data; neither does the
// parity, which the XOR of the data makes anew.
bool TV_Overwritten(const TV_IOC* stripe, uint32_t i, const TV_RmwShape& g) {
  if (TV_IsParityMember(stripe, i)) return true;
  const TV_IOC* member = stripe->ChildIocs[i];
  return member->LineLba >= g.K && member->LineLba + g.o <= g.end;
}

// The sectors of unit i the piece writes, line-relative: [first, end), empty for the parity.
void TV_WrittenSectors(const TV_IOC* stripe, uint32_t i, const TV_RmwShape& g, uint32_t* first, uint32_t* end) {
  *first = *end = 0;
  if (TV_IsParityMember(stripe, i)) return;
  const uint64_t unit = g.S + (uint64_t)i * g.U;
  const uint64_t from = g.K > unit ? g.K : unit, to = g.end < unit + g.U ? g.end : unit + g.U;
  if (from >= to) return;
  *first = (uint32_t)(from - unit);
  *end = (uint32_t)(to - unit);
}

// What the read phase found.
struct TV_ReadVerdict {
  uint32_t failed;  // members that were to be read and gave nothing
  uint32_t index;   // the last of them
  bool notIssued;   // 58 was seen
};

// Members that were read (not overwritten, or read for a rebuild) and failed: a refused one
// silently, any other with the step's message; a medium error leaves the element as it is.
TV_ReadVerdict TV_JudgeReads(TV_IOC* stripe, const char* message, bool nvme) {
  TV_ReadVerdict v = {0, 0, false};
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (member->CacheFlags & TV_PARITY_NOT_READ) continue;
    if (member->Flags & TV_IOC_MEMBER_MISSING) {
      v.failed++;
      v.index = i;
      continue;
    }
    if (member->Status == TV_STATUS_SUCCESS) continue;
    if (member->Status == TV_STATUS_NOT_ISSUED) {
      v.notIssued = true;
      continue;
    }
    TV_PRINT(message, member->Handle, (uint32_t)member->LineLba, member->SectorCount);
    v.failed++;
    v.index = i;
    if (member->Status == TV_STATUS_MEDIUM_ERROR) continue;
    if (nvme)
      stripe->ParityReports |= 1ull << i;
    else
      TV_ElementIoErrorFind(member);
  }
  return v;
}

// The member IOs that were not read (the parity, the overwritten units) are read now so that the
// failed one can be rebuilt from them. Returns those to read (0 when one of them is refused: the
// stripe then lacks two members); all are mapped before the caller issues any.
uint32_t TV_PrepareRebuildReads(TV_IOC* stripe, TV_IocCallback done, TV_IOC** reads, bool* refused) {
  uint32_t count = 0;
  *refused = false;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (!(member->CacheFlags & TV_PARITY_NOT_READ)) continue;
    member->CacheFlags = (member->CacheFlags & ~(TV_PARITY_NOT_READ | TV_PARITY_FROM_TAG)) | TV_PARITY_REBUILD_READ;
    if (!TV_ParityMapMember(member, TV_IOC_READ, done)) *refused = true;
    reads[count++] = member;
  }
  return count;
}

// The failed member's sub-range is the XOR of the n - 1 others, listed in its own source lists.
TV_SglSegment** TV_RebuildSources(TV_IOC* stripe, TV_IOC* failed) {
  uint32_t k = 0;
  TV_SglSegment* lists[TV_IOC_MAX_CHILDREN];
  for (uint32_t i = 0; i < stripe->ChildCount; i++)
    if (stripe->ChildIocs[i] != failed) lists[k++] = &stripe->ChildIocs[i]->SgList;
  failed->Flags &= ~TV_IOC_MEMBER_MISSING;
  failed->Status = TV_STATUS_SUCCESS;
  for (uint32_t j = 0; j < k; j++) failed->SourceLists[j] = lists[j];
  return failed->SourceLists;
}

// One host copy into a data member IO's buffers.
struct TV_HostCopy {
  TV_IOC* member;
  uint32_t entry, offset, sectors;
  TV_SglSegment* segment;
  uint32_t index, byteOffset;
};

// Walks the piece's host data unit by unit from K: each data member IO of a unit the piece writes
// gets one copy at its place in its sub-range; the others are marked unchanged.
uint32_t TV_PlanHostCopies(TV_IOC* stripe, TV_HostCopy* copies) {
  const TV_RmwShape g = TV_ShapeOf(stripe);
  const uint32_t Q = TV_ParityQuarter(stripe), bytes = TV_ParitySectorBytes(stripe);
  TV_SglSegment* segment = stripe->pSgSegment;
  uint32_t index = stripe->SgIndex, offset = stripe->SgOffset, count = 0;
  uint64_t e = g.K;
  for (uint32_t i = 0; i + 1 < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->CacheFlags |= TV_PARITY_UNCHANGED;
    const uint64_t unit = g.S + (uint64_t)i * g.U;
    if (e >= g.end || e < unit || e >= unit + g.U) continue;
    member->CacheFlags &= ~TV_PARITY_UNCHANGED;
    const uint64_t limit = unit + g.U < g.end ? unit + g.U : g.end;
    const uint32_t d = (uint32_t)(e - member->LineLba), t = (uint32_t)(limit - e);
    copies[count++] = {member, d / Q, (d % Q) * bytes, t, segment, index, offset};
    TV_SgAdvance(&segment, &index, &offset, (uint64_t)t * bytes);  // a short list fails the copy
    e += t;
  }
  return count;
}

// A copy that did not succeed keeps the stripe from being written; 58 is passed on as it is.
void TV_NoteResult(TV_IOC* stripe, uint32_t status) {
  if (status == TV_STATUS_SUCCESS || stripe->Status == TV_STATUS_NOT_ISSUED) return;
  stripe->Status = status == TV_STATUS_NOT_ISSUED ? TV_STATUS_NOT_ISSUED : TV_STATUS_UNAVAILABLE;
}

// The write phase: refused members count 1, 58 counts 1001, other failures 1 with the message.
// `missed` (when given) tells whether a member to be written was missed.
uint32_t TV_JudgeWrites(TV_IOC* stripe, const char* message, bool nvme, bool* missed = nullptr) {
  uint32_t failed = 0;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (member->CacheFlags & TV_PARITY_UNCHANGED) continue;
    if (member->Flags & TV_IOC_MEMBER_MISSING) {
      failed++;
    } else if (member->Status == TV_STATUS_NOT_ISSUED) {
      failed += 1001;
    } else if (member->Status != TV_STATUS_SUCCESS) {
      TV_PRINT(message, member->Handle, (uint32_t)member->LineLba, member->SectorCount);
      failed++;
      if (nvme)
        stripe->ParityReports |= 1ull << i;
      else
        TV_ElementIoErrorFind(member);
    }
  }
  if (missed) *missed = failed == 1;
  if (failed <= 1) return TV_STATUS_SUCCESS;
  return failed < 1000 ? TV_STATUS_UNAVAILABLE : TV_STATUS_NOT_ISSUED;
}

// Serialised end: the tags take the buffers as valid data when the piece succeeded, the machine
// ends.
void TV_EndRmw(TV_IOC* stripe, uint32_t status) {
  const TV_RmwShape g = TV_ShapeOf(stripe);
  const bool keep = status == TV_STATUS_SUCCESS;
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    uint32_t first = 0, end = 0;
    if (!(member->CacheFlags & TV_PARITY_UNCHANGED)) TV_WrittenSectors(stripe, i, g, &first, &end);
    TV_ParitySettleReadTag(member, keep, first, end);
  }
  TV_ParityEndMachine(stripe, status, nullptr);
}

}  // namespace

// ---- Serialised path -------------------------------------------------------------------------------

void TV_UncachedRMWStripeDoneGetIocs(TV_IOC* stripe) {
  TV_SetUpRmwMembers(stripe, TV_UncachedStripeWriteDoneParityLock, TV_UncachedRMWStripeDoneGetLocks);
  TV_TagGetLock(stripe->ChildIocs[stripe->ChildCount - 1]);
}

static void TV_UncachedRMWStripeDoneGetLocks(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t n = stripe->ChildCount;
  TV_NarrowToSubRange(stripe);
  // Dirty parity in the cache is older than the parity this write makes from the data.
  TV_CacheTag* parityTag = stripe->ChildIocs[n - 1]->pTag;
  if (parityTag && TV_TagHasDirtyData(parityTag)) TV_ReleaseTagBuffers(parityTag);
  TV_GetDataMemoryBlocking(stripe, &stripe->SgList, TV_PARITY_QUARTERS * n, 0, TV_UncachedRMWStripeDoneGetBuffers);
}

// A member's sub-range valid in a tag without dirty data is taken from the tag's own buffers; a
// dirty tag keeps its buffers to itself (its data is not on the member, and the parity must agree
// with the members).
static bool TV_ShareTagBuffers(TV_IOC* member, uint32_t m, uint32_t o) {
  const TV_CacheTag* tag = member->pTag;
  const uint32_t Q = TV_ParityQuarter(member);
  if (!tag || TV_TagHasDirtyData(tag) || !TV_TagSectorsValid(tag, m, o)) return false;
  for (uint32_t q = m / Q; q < (m + o) / Q; q++)
    if (!tag->Image.BufferAddress[q]) return false;
  TV_SglSegment* list = &member->SgList;
  for (uint32_t j = 0; j < o / Q; j++) {
    list->Entries[j].Address = tag->Image.BufferAddress[m / Q + j];
    list->Entries[j].Length = TV_BUFFER_BYTES;
  }
  list->EntryCount = (uint8_t)(o / Q);
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  list->pNext = nullptr;
  return true;
}

static void TV_UncachedRMWStripeDoneGetBuffers(TV_IOC* stripe) {
  const TV_RmwShape g = TV_ShapeOf(stripe);
  const uint32_t Q = TV_ParityQuarter(stripe);
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0;
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    TV_IoStatistics.RmwMemberLookups++;
    const bool cached = TV_ShareTagBuffers(member, g.m, g.o);
    if (cached) {
      TV_IoStatistics.RmwMemberHits++;
      member->CacheFlags |= TV_PARITY_FROM_TAG;
    } else {
      member->CacheFlags &= ~TV_PARITY_FROM_TAG;
      TV_ParityTakeBuffers(member, g.o / Q);
    }
    member->CacheFlags &= ~(TV_PARITY_NOT_READ | TV_PARITY_UNCHANGED | TV_PARITY_REBUILD_READ);
    const uint32_t mapped = TV_ParityMapMember(member, TV_IOC_READ, TV_UncachedRMWStripeDoneRead);
    if (TV_Overwritten(stripe, i, g)) {
      member->CacheFlags |= TV_PARITY_NOT_READ;
      continue;
    }
    if (mapped && !cached)
      issue[issued++] = member;
    else
      arrive[arrivals++] = member;
  }
  TV_ParityExpect(stripe, arrivals + issued);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  // The last read may carry the machine on: nothing of it is touched after.
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

static void TV_RmwCopyHostData(TV_IOC* stripe) {
  TV_HostCopy copies[TV_IOC_MAX_CHILDREN];
  const uint32_t count = TV_PlanHostCopies(stripe, copies);
  TV_ParityExpect(stripe, count);
  for (uint32_t k = 0; k < count; k++) {
    const TV_HostCopy& c = copies[k];
    TV_StatRaise(&TV_IoStatistics.MemoryMovesInFlight, &TV_IoStatistics.MemoryMovesInFlightMax);
    TV_CountCacheLinesSpanned(c.member);
    c.member->Callback = TV_UncachedRMWStripeDoneMemoryMove;
    TV_MemMove(c.member, &c.member->SgList, c.entry, c.offset, c.segment, c.index, c.byteOffset, c.sectors);
  }
}

// After the reads, and again after a rebuild or a sector recovery.
static void TV_RmwAfterReads(TV_IOC* stripe) {
  const TV_ReadVerdict v = TV_JudgeReads(stripe, TV_RMW_READ_FAIL, false);
  if (v.notIssued) {
    TV_EndRmw(stripe, TV_STATUS_NOT_ISSUED);
    return;
  }
  if (stripe->ErrorReported) {  // sectors no member could give: nothing is written
    TV_EndRmw(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  if (v.failed >= 2) {
    stripe->Callback = TV_UncachedRMWStripeDoneRecoveredRead;
    TV_StartSectorRecovery(stripe);
    return;
  }
  if (v.failed == 1) {
    stripe->ParityFailedMember = (uint16_t)v.index;
    TV_IOC* reads[TV_IOC_MAX_CHILDREN];
    bool refused;
    const uint32_t count = TV_PrepareRebuildReads(stripe, TV_UncachedRMWStripeDoneRebuildRead, reads, &refused);
    if (refused) {
      stripe->Callback = TV_UncachedRMWStripeDoneRecoveredRead;
      TV_StartSectorRecovery(stripe);
      return;
    }
    TV_ParityExpect(stripe, count);
    for (uint32_t k = 0; k < count; k++) TV_DoBusIo(reads[k]);
    return;
  }
  TV_RmwCopyHostData(stripe);
}

// A step's injection point forces 25 on the member IOs it checks while it is armed.
// Members with a flag of `skipped`, or without one of `wanted` (when given), are not checked.
static void TV_InjectInto(TV_IOC* stripe, TV_IocCallback step, uint32_t skipped, uint32_t wanted) {
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    const bool checked = !(member->CacheFlags & skipped) && (!wanted || (member->CacheFlags & wanted));
    if (!(member->Flags & TV_IOC_MEMBER_MISSING) && checked) {
      if (step == TV_UncachedRMWStripeDoneRead) TV_INJECTION_POINT(TV_UncachedRMWStripeDoneRead, member);
      if (step == TV_UncachedRMWStripeDoneRebuildRead) TV_INJECTION_POINT(TV_UncachedRMWStripeDoneRebuildRead, member);
      if (step == TV_UncachedRMWStripeDoneWrites) TV_INJECTION_POINT(TV_UncachedRMWStripeDoneWrites, member);
    }
  }
}

void TV_UncachedRMWStripeDoneRead(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_InjectInto(member->pParent, TV_UncachedRMWStripeDoneRead, TV_PARITY_NOT_READ, 0);
  TV_RmwAfterReads(member->pParent);
}

// A failed read for the rebuild leaves two members without data: sector recovery decides.
void TV_UncachedRMWStripeDoneRebuildRead(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_InjectInto(stripe, TV_UncachedRMWStripeDoneRebuildRead, 0, TV_PARITY_REBUILD_READ);
  bool failed = false;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* read = stripe->ChildIocs[i];
    if (!(read->CacheFlags & TV_PARITY_REBUILD_READ) || read->Status == TV_STATUS_SUCCESS) continue;
    TV_PRINT(TV_RMW_REBUILD_FAIL, read->Handle, (uint32_t)read->LineLba, read->SectorCount);
    TV_ElementIoErrorFind(read);
    failed = true;
  }
  if (failed) {
    stripe->Callback = TV_UncachedRMWStripeDoneRecoveredRead;
    TV_StartSectorRecovery(stripe);
    return;
  }
  TV_IOC* rebuilt = stripe->ChildIocs[stripe->ParityFailedMember];
  TV_SglSegment** sources = TV_RebuildSources(stripe, rebuilt);
  TV_StatRaise(&TV_IoStatistics.XorsInFlight, &TV_IoStatistics.XorsInFlightMax);
  rebuilt->Callback = TV_UncachedRMWStripeDoneRebuilt;
  TV_XorList(rebuilt, &rebuilt->SgList, 0, 0, sources, stripe->ChildCount - 1, rebuilt->SectorCount, TV_SGOP_OVERWRITE);
}

static void TV_UncachedRMWStripeDoneRebuilt(TV_IOC* rebuilt) {
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  TV_IOC* stripe = rebuilt->pParent;
  if (rebuilt->Status != TV_STATUS_SUCCESS) {
    TV_EndRmw(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_RmwAfterReads(stripe);
}

// Sector recovery gave every member its sub-range back, regenerated where one member failed at a
// sector; with its failed flag set some sector could not be had and the piece writes nothing.
static void TV_UncachedRMWStripeDoneRecoveredRead(TV_IOC* stripe) {
  if (stripe->ErrorReported) {
    TV_EndRmw(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->Flags &= ~TV_IOC_MEMBER_MISSING;
    member->Status = TV_STATUS_SUCCESS;
  }
  TV_RmwAfterReads(stripe);
}

void TV_UncachedRMWStripeDoneMemoryMove(TV_IOC* member) {
  TV_StatLower(&TV_IoStatistics.MemoryMovesInFlight);
  TV_IOC* stripe = member->pParent;
  TV_NoteResult(stripe, member->Status);
  if (!TV_ParityArrive(member)) return;
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_EndRmw(stripe, stripe->Status);
    return;
  }
  const uint32_t n = stripe->ChildCount;
  TV_SglSegment** sources = stripe->ChildIocs[0]->SourceLists;
  for (uint32_t i = 0; i + 1 < n; i++) sources[i] = &stripe->ChildIocs[i]->SgList;
  TV_ParityXor(stripe, &stripe->ChildIocs[n - 1]->SgList, sources, n - 1, stripe->ChildIocs[0]->SectorCount,
               TV_SGOP_OVERWRITE, TV_UncachedRMWStripeDoneXor);
}

// The changed members and the parity are written; unchanged ones arrive at once. Returns, in
// `issue`, the member IOs to submit, all mapped first.
static uint32_t TV_PrepareRmwWrites(TV_IOC* stripe, TV_IocCallback done, TV_IOC** arrive, uint32_t* arrivals,
                                    TV_IOC** issue) {
  uint32_t issued = 0;
  *arrivals = 0;
  TV_ParityExpect(stripe, stripe->ChildCount);
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
    if (member->CacheFlags & TV_PARITY_UNCHANGED) {
      member->Flags &= ~TV_IOC_MEMBER_MISSING;
      member->Status = TV_STATUS_SUCCESS;
      member->Callback = done;
      arrive[(*arrivals)++] = member;
    } else if (!TV_ParityMapMember(member, TV_IOC_WRITE, done)) {
      arrive[(*arrivals)++] = member;
    } else {
      issue[issued++] = member;
    }
  }
  return issued;
}

void TV_UncachedRMWStripeDoneXor(TV_IOC* stripe) {
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_EndRmw(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals;
  const uint32_t issued = TV_PrepareRmwWrites(stripe, TV_UncachedRMWStripeDoneWrites, arrive, &arrivals, issue);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

static void TV_EndRmwWrites(TV_IOC* stripe) { TV_EndRmw(stripe, stripe->Status); }

void TV_UncachedRMWStripeDoneWrites(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_InjectInto(stripe, TV_UncachedRMWStripeDoneWrites, TV_PARITY_UNCHANGED, 0);
  bool missed = false;
  stripe->Status = TV_JudgeWrites(stripe, TV_RMW_WRITES_FAIL, false, &missed);
  // A stripe written without a member ends once the member's element failure is committed.
  if (missed && TV_WaitForDriveErrorCommit(stripe, TV_EndRmwWrites)) return;
  TV_EndRmwWrites(stripe);
}

// ---- NVMe path -------------------------------------------------------------------------------------

void TV_StartUncachedRMWStripeNVMe(TV_IOC* stripe) {
  stripe->ChildCount = TV_ParityMembers(stripe);
  stripe->ParityReports = 0;
  stripe->Callback = TV_UncachedRMWStripeDoneGetIocsNVMe;
  TV_NVMeGetIocs(stripe, stripe->ChildIocs, stripe->ChildCount);
}

static void TV_UncachedRMWStripeDoneGetIocsNVMe(TV_IOC* stripe) {
  TV_SetUpRmwMembers(stripe, TV_StripeReadDoneGetParityLockNVMe, TV_UncachedRMWStripeDoneGetLocksNVMe);
  TV_IOC* parity = stripe->ChildIocs[stripe->ChildCount - 1];
  parity->Callback(parity);
}

static void TV_UncachedRMWStripeDoneGetLocksNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_NarrowToSubRange(stripe);
  TV_ParityReserveNVMe(stripe, TV_PARITY_QUARTERS * stripe->ChildCount, TV_UncachedRMWStripeDoneGetBuffersNVMe);
}

static void TV_UncachedRMWStripeDoneGetBuffersNVMe(TV_IOC* stripe) {
  const TV_RmwShape g = TV_ShapeOf(stripe);
  const uint32_t Q = TV_ParityQuarter(stripe);
  TV_SglPosition cursor = {&stripe->SgListNVMe, 0, 0};
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0;
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    TV_ParityHandOutNVMe(&cursor, member, g.o / Q);
    member->CacheFlags &= ~(TV_PARITY_FROM_TAG | TV_PARITY_NOT_READ | TV_PARITY_UNCHANGED | TV_PARITY_REBUILD_READ);
    const uint32_t mapped = TV_ParityMapMember(member, TV_IOC_READ, TV_UncachedRMWStripeDoneReadNVMe);
    if (TV_Overwritten(stripe, i, g)) {
      member->CacheFlags |= TV_PARITY_NOT_READ;
      continue;
    }
    if (mapped)
      issue[issued++] = member;
    else
      arrive[arrivals++] = member;
  }
  TV_FreeSglNVMeBuffers(&stripe->SgListNVMe, nullptr);  // what the sub-ranges do not need
  TV_ParityExpect(stripe, arrivals + issued);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

static void TV_RmwWriteNVMe(TV_IOC* stripe) {
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals;
  const uint32_t issued = TV_PrepareRmwWrites(stripe, TV_UncachedRMWStripeDoneWritesNVMe, arrive, &arrivals, issue);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

// The copies and the parity run in place on this processor.
static void TV_RmwCopyAndXorNVMe(TV_IOC* stripe) {
  TV_HostCopy copies[TV_IOC_MAX_CHILDREN];
  const uint32_t count = TV_PlanHostCopies(stripe, copies);
  for (uint32_t k = 0; k < count; k++) {
    const TV_HostCopy& c = copies[k];
    TV_CountCacheLinesSpanned(c.member);
    TV_MemMoveNVMe(c.member, &c.member->SgList, c.entry, c.offset, c.segment, c.index, c.byteOffset, c.sectors);
    TV_NoteResult(stripe, c.member->Status);
  }
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndReportedNVMe(stripe, stripe->Status);
    return;
  }
  const uint32_t n = stripe->ChildCount;
  TV_SglSegment** sources = stripe->ChildIocs[0]->SourceLists;
  for (uint32_t i = 0; i + 1 < n; i++) sources[i] = &stripe->ChildIocs[i]->SgList;
  TV_ParityXorNVMe(stripe, &stripe->ChildIocs[n - 1]->SgList, sources, n - 1, stripe->ChildIocs[0]->SectorCount,
                   TV_SGOP_OVERWRITE);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_RmwWriteNVMe(stripe);
}

static void TV_RmwAfterReadsNVMe(TV_IOC* stripe) {
  const TV_ReadVerdict v = TV_JudgeReads(stripe, TV_RMW_READ_FAIL_NVME, true);
  if (v.notIssued) {
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_NOT_ISSUED);
    return;
  }
  if (stripe->ErrorReported) {
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  if (v.failed >= 2) {
    stripe->Callback = TV_UncachedRMWStripeDoneRecoveredReadNVMe;
    TV_StartSectorRecoveryNVMe(stripe);
    return;
  }
  if (v.failed == 1) {
    stripe->ParityFailedMember = (uint16_t)v.index;
    TV_IOC* reads[TV_IOC_MAX_CHILDREN];
    bool refused;
    const uint32_t count = TV_PrepareRebuildReads(stripe, TV_UncachedRMWStripeDoneRebuildReadNVMe, reads, &refused);
    if (refused) {
      stripe->Callback = TV_UncachedRMWStripeDoneRecoveredReadNVMe;
      TV_StartSectorRecoveryNVMe(stripe);
      return;
    }
    TV_ParityExpect(stripe, count);
    TV_ParityStartPhaseNVMe(nullptr, 0, reads, count);
    return;
  }
  TV_RmwCopyAndXorNVMe(stripe);
}

static void TV_UncachedRMWStripeDoneReadNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_RmwAfterReadsNVMe(member->pParent);
}

static void TV_UncachedRMWStripeDoneRebuildReadNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  bool failed = false;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* read = stripe->ChildIocs[i];
    if (!(read->CacheFlags & TV_PARITY_REBUILD_READ) || read->Status == TV_STATUS_SUCCESS) continue;
    TV_PRINT(TV_RMW_REBUILD_FAIL_NVME, read->Handle, (uint32_t)read->LineLba, read->SectorCount);
    if (read->Status != TV_STATUS_MEDIUM_ERROR) stripe->ParityReports |= 1ull << i;
    failed = true;
  }
  if (failed) {
    stripe->Callback = TV_UncachedRMWStripeDoneRecoveredReadNVMe;
    TV_StartSectorRecoveryNVMe(stripe);
    return;
  }
  TV_IOC* rebuilt = stripe->ChildIocs[stripe->ParityFailedMember];
  TV_SglSegment** sources = TV_RebuildSources(stripe, rebuilt);
  TV_XorListNVMe(rebuilt, &rebuilt->SgList, 0, 0, sources, stripe->ChildCount - 1, rebuilt->SectorCount,
                 TV_SGOP_OVERWRITE);
  if (rebuilt->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_RmwAfterReadsNVMe(stripe);
}

static void TV_UncachedRMWStripeDoneRecoveredReadNVMe(TV_IOC* stripe) {
  if (stripe->ErrorReported) {
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->Flags &= ~TV_IOC_MEMBER_MISSING;
    member->Status = TV_STATUS_SUCCESS;
  }
  TV_RmwAfterReadsNVMe(stripe);
}

static void TV_UncachedRMWStripeDoneWritesNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_ParityEndReportedNVMe(stripe, TV_JudgeWrites(stripe, TV_RMW_WRITES_FAIL_NVME, true));
}
