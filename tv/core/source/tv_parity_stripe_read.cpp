// Stripe read: a read piece of one stripe that covers more than one unit (the generic path sends
// them here on CRITICAL arrays and while the in-order transfer policy is on). All the stripe's
// lines are locked; covered ranges valid in the cache are taken from it, the rest read from the
// members over the quarters the piece touches. When a covered member is missing or fails, every
// member's whole unit is read once and that member's unit rebuilt by XOR (a medium error gets
// the rebuilt unit written back); only then are the requested sectors copied to the host.
//
// Serialised path (the generic path grants the n member IOs):
//   TV_StripeReadDoneGetIocs (member IOs, parity tag lock) -> TV_UncachedStripeWriteDoneParityLock
//   (data tag locks) -> TV_StripeReadDoneGetDataLock (covered members mapped, buffers) ->
//   TV_StripeReadDoneGetMemory (lists from the cache or fresh, reads) -> TV_StripeReadDoneRead
//   (a bad member: the rebuild; else dirty data merged) -> TV_StripeReadDoneMerge (host copies)
//   -> TV_StripeReadDoneMemoryMove (tags settled, end).
//   Rebuild: TV_StripeReadRebuildDoneGetMemory (whole units) -> TV_StripeReadRebuildDoneRead (XOR,
//   or sector recovery and TV_StripeReadRebuildDoneRecoveredRead) -> TV_StripeReadRebuildDoneXor
//   (write-back after a medium error: TV_StripeReadRebuildMediumError; dirty data merged) ->
//   TV_StripeReadRebuildDoneMerge -> the host copies from the whole units.
// NVMe path (the stripe lock is held): the twins without tags or cache, copies and XORs in place.
//
// Nothing read or rebuilt becomes cached data unless the piece succeeded, so a sector that no
// member combination could give is never served from the cache later.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv_generic_io_private.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

// Member IO cache flags of the stripe read: its line holds dirty data (merged after its read);
// the member being rebuilt (not read).
#define TV_STRIPE_READ_DIRTY 0x80u

static void TV_StripeReadDoneGetDataLock(TV_IOC* member);
static void TV_StripeReadDoneGetMemory(TV_IOC* stripe);
static void TV_StripeReadDoneMerge(TV_IOC* member);
static void TV_StripeReadRebuildDoneGetMemory(TV_IOC* stripe);
static void TV_StripeReadRebuildDoneXorred(TV_IOC* stripe);
static void TV_StripeReadRebuildMediumError(TV_IOC* member);
static void TV_StripeReadRebuildDoneMerge(TV_IOC* member);
static void TV_StripeReadRebuildDoneRecoveredRead(TV_IOC* stripe);
static void TV_StripeReadDoneGetIocsNVMe(TV_IOC* stripe);
static void TV_StripeReadDoneGetDataLockNVMe(TV_IOC* member);
static void TV_StripeReadDoneGetMemoryNVMe(TV_IOC* stripe);
static void TV_StripeReadDoneReadNVMe(TV_IOC* member);
static void TV_StripeReadRebuildDoneGetMemoryNVMe(TV_IOC* stripe);
static void TV_StripeReadRebuildDoneReadNVMe(TV_IOC* member);
static void TV_StripeReadRebuildDoneXorNVMe(TV_IOC* stripe);
static void TV_StripeReadRebuildMediumErrorNVMe(TV_IOC* member);
static void TV_StripeReadRebuildDoneRecoveredReadNVMe(TV_IOC* stripe);

namespace {

// The piece [K, K + L) of stripe S; covered data units c0 .. c0 + m - 1.
struct TV_StripeShape {
  uint64_t S, K;
  uint32_t L, n, U, Q, c0, m;
};

TV_StripeShape TV_ShapeOf(const TV_IOC* stripe) {
  TV_StripeShape g;
  g.n = stripe->ChildCount;
  g.U = TV_ParityUnit(stripe);
  g.Q = TV_ParityQuarter(stripe);
  const uint64_t W = (uint64_t)(g.n - 1) * g.U;
  g.K = stripe->LineLba;
  g.L = stripe->SectorCount;
  g.S = g.K - g.K % W;
  g.c0 = (uint32_t)((g.K - g.S) / g.U);
  g.m = (uint32_t)((g.K % g.U + g.L + g.U - 1) / g.U);
  if (g.c0 + g.m > g.n - 1) g.m = g.n - 1 - g.c0;  // the piece never passes its stripe
  return g;
}

uint64_t TV_UnitOf(const TV_StripeShape& g, uint32_t i) { return i + 1 == g.n ? g.S : g.S + (uint64_t)i * g.U; }

// Data member IO i takes unit i, the parity member IO (last) the stripe's parity unit, whole.
void TV_SetUpStripeMembers(TV_IOC* stripe, TV_IocCallback parityNext, TV_IocCallback dataNext) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    const bool parity = i + 1 == g.n;
    TV_ParitySetUpMember(stripe, member, TV_UnitOf(g, i), g.U, parity, parity ? parityNext : dataNext);
    member->Flags2 &= ~TV_IOC2_COPY_MASK;
    member->CacheFlags &= ~(TV_PARITY_FROM_TAG | TV_STRIPE_READ_DIRTY | TV_PARITY_NOT_READ);
    member->ErrorReported = 0;
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
  }
  stripe->ParityCachedBits = 0;  // the medium-error mark
  stripe->ParityReports = 0;
  TV_ParityExpect(stripe, g.n - 1);
}

// Maps the covered member IOs; returns the refused ones.
uint32_t TV_MapCovered(TV_IOC* stripe, TV_IocCallback next) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  uint32_t refused = 0;
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++) refused += !TV_ParityMapMember(stripe->ChildIocs[j], TV_IOC_READ, next);
  return refused;
}

uint32_t TV_TouchedQuarters(const TV_StripeShape& g) { return (uint32_t)((g.K % g.Q + g.L + g.Q - 1) / g.Q); }

// The covered member IOs move to the quarters the piece touches: from the start of K's quarter,
// whole quarters, unit by unit.
void TV_NarrowToPiece(TV_IOC* stripe) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  uint64_t D = g.K - g.K % g.Q;
  uint32_t H = TV_TouchedQuarters(g) * g.Q;
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++) {
    TV_IOC* member = stripe->ChildIocs[j];
    const uint32_t toUnitEnd = (uint32_t)(g.U - D % g.U);
    const uint32_t o = H < toUnitEnd ? H : toUnitEnd;
    member->LineLba = D;
    member->SectorCount = o;
    member->Status = TV_STATUS_SUCCESS;
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
    member->CacheFlags &= ~(TV_PARITY_FROM_TAG | TV_STRIPE_READ_DIRTY | TV_PARITY_NOT_READ);
    H -= o;
    D += o;
  }
}

// Every member IO reads its whole unit.
void TV_WidenToUnits(TV_IOC* stripe) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->LineLba = TV_UnitOf(g, i);
    member->SectorCount = g.U;
    member->Status = TV_STATUS_SUCCESS;
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
    member->CacheFlags &= ~(TV_PARITY_FROM_TAG | TV_STRIPE_READ_DIRTY | TV_PARITY_NOT_READ);
  }
}

// What the first reads found: the bad covered members (refused without the range in the cache,
// or failed), the last of them (f) and whether a medium error was among them.
struct TV_ReadVerdict {
  uint32_t bad, f;
  bool medium;
};

TV_ReadVerdict TV_JudgeCovered(TV_IOC* stripe, const char* mediumMessage, const char* failMessage, bool nvme) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  TV_ReadVerdict v = {0, 0, false};
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++) {
    TV_IOC* member = stripe->ChildIocs[j];
    if (member->Flags & TV_IOC_MEMBER_MISSING) {
      if (member->CacheFlags & TV_PARITY_FROM_TAG) continue;  // its data is in the cache
      v.bad++;
      v.f = j;
      continue;
    }
    if (member->Status == TV_STATUS_SUCCESS) continue;
    v.bad++;
    v.f = j;
    if (member->Status == TV_STATUS_MEDIUM_ERROR) {
      TV_PRINT(mediumMessage, member->Handle, (uint32_t)member->LineLba, member->SectorCount);
      v.medium = true;
      continue;
    }
    TV_PRINT(failMessage, member->Handle, (uint32_t)member->LineLba, member->SectorCount);
    if (nvme)
      stripe->ParityReports |= 1ull << j;
    else
      TV_ElementIoErrorFind(member);
  }
  return v;
}

// The rebuild reads: member IO f is not read and always counts; any other member counts when it
// failed, or was refused without its unit in the cache.
uint32_t TV_JudgeRebuildReads(TV_IOC* stripe, const char* message, bool nvme) {
  const uint32_t f = stripe->ParityFailedMember;
  uint32_t bad = 0;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (i == f) {
      bad++;
      continue;
    }
    if (member->Status != TV_STATUS_SUCCESS) {
      TV_PRINT(message, member->Handle, (uint32_t)member->LineLba, member->SectorCount, member->Status, member->Flags);
      bad++;
      if (member->Status == TV_STATUS_MEDIUM_ERROR) continue;
      if (nvme)
        stripe->ParityReports |= 1ull << i;
      else
        TV_ElementIoErrorFind(member);
    } else if ((member->Flags & TV_IOC_MEMBER_MISSING) && !(member->CacheFlags & TV_PARITY_FROM_TAG)) {
      bad++;
    }
  }
  return bad;
}

// Walks the piece's host data from K through the covered member IOs, each holding its range from
// its own LineLba (the touched quarters, or the whole unit after a rebuild).
uint32_t TV_PlanHostCopies(TV_IOC* stripe, TV_ParityHostCopy* copies) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  const uint32_t bytes = TV_ParitySectorBytes(stripe);
  TV_SglSegment* segment = stripe->pSgSegment;
  uint32_t index = stripe->SgIndex, offset = stripe->SgOffset, count = 0, left = g.L;
  uint64_t P = g.K;
  for (uint32_t j = g.c0; j < g.c0 + g.m && left; j++) {
    TV_IOC* member = stripe->ChildIocs[j];
    const uint32_t d = (uint32_t)(P - member->LineLba);
    const uint32_t room = member->SectorCount - d, s = left < room ? left : room;
    copies[count++] = {member, d / g.Q, (d % g.Q) * bytes, s, segment, index, offset};
    TV_SgAdvance(&segment, &index, &offset, (uint64_t)s * bytes);
    P += s;
    left -= s;
  }
  return count;
}

// The piece's outcome: the stripe IOC's status, else the first covered member's failure.
uint32_t TV_PieceStatus(const TV_IOC* stripe) {
  if (stripe->Status != TV_STATUS_SUCCESS) return stripe->Status;
  const TV_StripeShape g = TV_ShapeOf(stripe);
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++)
    if (stripe->ChildIocs[j]->Status != TV_STATUS_SUCCESS) return stripe->ChildIocs[j]->Status;
  return TV_STATUS_SUCCESS;
}

// Serialised end: on success every member IO that holds data gives it to its tag as valid data
// (a dirty line keeps its own); otherwise nothing of this piece stays cached.
void TV_EndStripeRead(TV_IOC* stripe, uint32_t status) {
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (!member->SgList.EntryCount) {
      if (member->pTag) TV_PlaceTagAtPieceEnd(member, TV_PLACE_BUFFERED_READ);
      continue;
    }
    const bool keep = status == TV_STATUS_SUCCESS && member->Status == TV_STATUS_SUCCESS &&
                      (!(member->Flags & TV_IOC_MEMBER_MISSING) || (member->CacheFlags & TV_PARITY_FROM_TAG));
    TV_ParitySettleReadTag(member, keep, 0, 0);
  }
  TV_ParityEndMachine(stripe, status, nullptr);
}

// The unrecoverable end: status 80 with the failed flag, nothing cached.
void TV_Unrecoverable(TV_IOC* stripe) {
  stripe->Status = TV_STATUS_REPAIR_SKIPPED;
  stripe->ErrorReported = 1;
}

// Serialised: the dirty cached sectors of the members with TV_STRIPE_READ_DIRTY (or, with
// `uncached`, of every covered member whose range was read and whose line is dirty) are copied
// over what was read; `next` counts them. Returns the merges started.
uint32_t TV_MergeDirtyMembers(TV_IOC* stripe, TV_IocCallback next, bool uncached) {
  TV_IOC* merges[TV_IOC_MAX_CHILDREN];
  uint32_t count = 0;
  const TV_StripeShape g = TV_ShapeOf(stripe);
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    const bool wanted = uncached ? (i >= g.c0 && i < g.c0 + g.m && !(member->CacheFlags & TV_PARITY_FROM_TAG) &&
                                    member->pTag && TV_TagHasDirtyData(member->pTag))
                                 : (member->CacheFlags & TV_STRIPE_READ_DIRTY) != 0;
    if (wanted) merges[count++] = member;
  }
  TV_ParityExpect(stripe, count ? count : 1);
  for (uint32_t k = 0; k < count; k++) {
    merges[k]->Callback = next;
    TV_MergeDirtyTag(merges[k]);
  }
  return count;
}

}  // namespace

// ---- Serialised path -------------------------------------------------------------------------------

void TV_StripeReadDoneGetIocs(TV_IOC* stripe) {
  TV_SetUpStripeMembers(stripe, TV_UncachedStripeWriteDoneParityLock, TV_StripeReadDoneGetDataLock);
  TV_TagGetLock(stripe->ChildIocs[stripe->ChildCount - 1]);
}

void TV_StartStripeRead(TV_IOC* stripe) {
  stripe->ChildCount = TV_ParityMembers(stripe);
  stripe->Callback = TV_StripeReadDoneGetIocs;
  TV_GetIocs(stripe, stripe->ChildIocs, stripe->ChildCount);
}

static void TV_StripeReadDoneGetDataLock(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  if (TV_MapCovered(stripe, TV_StripeReadDoneRead) >= 2) {
    TV_PRINT("TV_StripeReadDoneGetDataLock(DOUBLE ERROR)\n");
    TV_Unrecoverable(stripe);
    TV_EndStripeRead(stripe, TV_STATUS_REPAIR_SKIPPED);
    return;
  }
  TV_GetDataMemoryBlocking(stripe, &stripe->SgList, TV_TouchedQuarters(TV_ShapeOf(stripe)), 0,
                           TV_StripeReadDoneGetMemory);
}

// Covered ranges valid in the cache are its own buffers and are not read; the others read into
// fresh buffers, unless a refused member's range is not cached: then nothing is read and the
// rebuild takes over.
static void TV_StripeReadDoneGetMemory(TV_IOC* stripe) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  TV_NarrowToPiece(stripe);
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0, refusedUncached = 0;
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++) {
    TV_IOC* member = stripe->ChildIocs[j];
    const uint32_t quarters = member->SectorCount / g.Q;
    if (TV_ParityListTagBuffers(member, quarters))
      member->CacheFlags |= TV_PARITY_FROM_TAG;
    else
      TV_ParityTakeBuffers(member, quarters);
    const uint32_t mapped = TV_ParityMapMember(member, TV_IOC_READ, TV_StripeReadDoneRead);
    const bool cached = member->CacheFlags & TV_PARITY_FROM_TAG;
    if (!mapped && !cached) refusedUncached++;
    if (mapped && !cached)
      issue[issued++] = member;
    else
      arrive[arrivals++] = member;
  }
  if (refusedUncached) {
    for (uint32_t k = 0; k < issued; k++) arrive[arrivals++] = issue[k];
    issued = 0;
  }
  TV_ParityExpect(stripe, g.m);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

void TV_StripeReadDoneRead(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  const TV_StripeShape g = TV_ShapeOf(stripe);
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++) {
    TV_IOC* covered = stripe->ChildIocs[j];
    if (!(covered->Flags & TV_IOC_MEMBER_MISSING)) TV_INJECTION_POINT(TV_StripeReadDoneRead, covered);
  }
  const TV_ReadVerdict v = TV_JudgeCovered(stripe, "Medium Error at TV_StripeReadDoneRead() dev:%d blk:%d size:%d\n",
                                           "FAIL at TV_StripeReadDoneRead() dev:%d blk:%d size:%d\n", false);
  if (v.bad) {
    for (uint32_t j = g.c0; j < g.c0 + g.m; j++) {
      TV_IOC* covered = stripe->ChildIocs[j];
      if (covered->CacheFlags & TV_PARITY_FROM_TAG) {
        for (TV_SglEntry& entry : covered->SgList.Entries) entry = TV_SglEntry{};
        covered->SgList.EntryCount = 0;
      } else {
        TV_FreeSglCacheBuffers(&covered->SgList);
        covered->SgList.EntryCount = 0;
      }
    }
    stripe->ParityFailedMember = (uint16_t)v.f;
    stripe->ParityCachedBits = v.medium && stripe->ChildIocs[v.f]->Status == TV_STATUS_MEDIUM_ERROR;
    TV_GetDataMemoryBlocking(stripe, &stripe->SgList, TV_PARITY_QUARTERS * g.n, 0, TV_StripeReadRebuildDoneGetMemory);
    return;
  }
  if (!TV_MergeDirtyMembers(stripe, TV_StripeReadDoneMerge, true)) {
    TV_IOC* first = stripe->ChildIocs[g.c0];
    first->Callback = TV_StripeReadDoneMerge;
    TV_ScheduleCallback(first);
  }
}

static void TV_StripeReadDoneMerge(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_ParityHostCopy copies[TV_IOC_MAX_CHILDREN];
  const uint32_t count = TV_PlanHostCopies(stripe, copies);
  TV_ParityExpect(stripe, count);
  for (uint32_t k = 0; k < count; k++) {
    const TV_ParityHostCopy& c = copies[k];
    c.member->ErrorReported = 0;
    TV_StatRaise(&TV_IoStatistics.MemoryMovesInFlight, &TV_IoStatistics.MemoryMovesInFlightMax);
    TV_CountCacheLinesSpanned(c.member);
    c.member->Callback = TV_StripeReadDoneMemoryMove;
    TV_MemMove(c.member, c.segment, c.index, c.byteOffset, &c.member->SgList, c.entry, c.offset, c.sectors);
  }
}

void TV_StripeReadDoneMemoryMove(TV_IOC* member) {
  TV_StatLower(&TV_IoStatistics.MemoryMovesInFlight);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_EndStripeRead(stripe, TV_PieceStatus(stripe));
}

// ---- Rebuild (serialised) ---------------------------------------------------------------------------

// Every member's whole unit: clean lines valid over the whole unit from their tags, dirty data
// lines read and merged later, member IO f prepared for the rebuilt unit but not read.
static void TV_StripeReadRebuildDoneGetMemory(TV_IOC* stripe) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  const uint32_t f = stripe->ParityFailedMember;
  TV_WidenToUnits(stripe);
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0;
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    const bool dirty = member->pTag && TV_TagHasDirtyData(member->pTag);
    if (dirty && i + 1 < g.n) member->CacheFlags |= TV_STRIPE_READ_DIRTY;
    if (!dirty && i != f && TV_ParityListTagBuffers(member, TV_PARITY_QUARTERS))
      member->CacheFlags |= TV_PARITY_FROM_TAG;
    else
      TV_ParityTakeBuffers(member, TV_PARITY_QUARTERS);
    const uint32_t mapped = TV_ParityMapMember(member, TV_IOC_READ, TV_StripeReadRebuildDoneRead);
    if (i == f) {
      member->CacheFlags |= TV_PARITY_NOT_READ;
      continue;
    }
    if (mapped && !(member->CacheFlags & TV_PARITY_FROM_TAG))
      issue[issued++] = member;
    else
      arrive[arrivals++] = member;
  }
  TV_ParityExpect(stripe, arrivals + issued);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

void TV_StripeReadRebuildDoneRead(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* read = stripe->ChildIocs[i];
    if (!(read->Flags & TV_IOC_MEMBER_MISSING) && !(read->CacheFlags & TV_PARITY_NOT_READ))
      TV_INJECTION_POINT(TV_StripeReadRebuildDoneRead, read);
  }
  const uint32_t bad = TV_JudgeRebuildReads(
      stripe, "FAIL at TV_StripeReadRebuildDoneRead() dev:%d blk:%d size:%d, rt=%d, flg=%x\n", false);
  // A unit its member could not read, over parity that may not match its data, is walked a sector
  // at a time: what the member still gives is kept, and nothing is made from that parity alone.
  if (bad > 1 || (stripe->ParityCachedBits && TV_ParityUntrusted(stripe))) {
    stripe->Callback = TV_StripeReadRebuildDoneRecoveredRead;
    TV_StartSectorRecovery(stripe);
    return;
  }
  TV_IOC* failed = stripe->ChildIocs[stripe->ParityFailedMember];
  for (uint32_t i = 0; i < stripe->ChildCount; i++) stripe->ChildIocs[i]->Status = TV_STATUS_SUCCESS;
  TV_SglSegment** sources = TV_ParitySourcesFor(stripe, failed);
  TV_ParityXor(stripe, &failed->SgList, sources, stripe->ChildCount - 1, TV_ParityUnit(stripe), TV_SGOP_OVERWRITE,
               TV_StripeReadRebuildDoneXorred);
}

static void TV_StripeReadRebuildDoneRecoveredRead(TV_IOC* stripe) {
  stripe->ParityCachedBits = 0;  // the recovery rewrote what it regenerated
  if (stripe->ErrorReported) {
    TV_EndStripeRead(stripe, TV_STATUS_REPAIR_SKIPPED);
    return;
  }
  for (uint32_t i = 0; i < stripe->ChildCount; i++) stripe->ChildIocs[i]->Status = TV_STATUS_SUCCESS;
  TV_StripeReadRebuildDoneXor(stripe);
}

static void TV_StripeReadRebuildDoneXorred(TV_IOC* stripe) {
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_EndStripeRead(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_StripeReadRebuildDoneXor(stripe);
}

// A medium error of member f: its rebuilt unit is written back over it first (a member the map
// refuses is never written). Then the dirty data lines' sectors go over what was read.
void TV_StripeReadRebuildDoneXor(TV_IOC* stripe) {
  TV_IOC* failed = stripe->ChildIocs[stripe->ParityFailedMember];
  if (stripe->ParityCachedBits) {
    stripe->ParityCachedBits = 0;
    if (TV_ParityMapMember(failed, TV_IOC_WRITE, TV_StripeReadRebuildMediumError)) {
      TV_PRINT("Write of failed %d, RebuildMedium ERR, ioc %x\n", stripe->ParityFailedMember,
               (uint32_t)(uintptr_t)stripe);
      TV_DoBusIo(failed);
      return;
    }
  }
  if (stripe->Status == TV_STATUS_NOT_ISSUED && stripe->pParent) stripe->pParent->Status = TV_STATUS_NOT_ISSUED;
  if (!TV_MergeDirtyMembers(stripe, TV_StripeReadRebuildDoneMerge, false)) {
    TV_IOC* first = stripe->ChildIocs[0];
    first->Callback = TV_StripeReadRebuildDoneMerge;
    TV_ScheduleCallback(first);
  }
}

static void TV_StripeReadRebuildMediumError(TV_IOC* failed) {
  TV_IOC* stripe = failed->pParent;
  if (failed->Status == TV_STATUS_SUCCESS) {
    TV_PRINT("Write SUCCESS at TV_StripeReadRebuildMediumError() dev:%d blk:%d size:%d\n", failed->Handle,
             (uint32_t)failed->LineLba, failed->SectorCount);
    TV_PostSectorEvent(failed, TV_EVENT_BLOCK_REWRITTEN);
  } else {
    TV_PRINT("FAIL at TV_StripeReadRebuildMediumError() dev:%d blk:%d size:%d\n", failed->Handle,
             (uint32_t)failed->LineLba, failed->SectorCount);
    TV_ElementIoErrorFind(failed);
  }
  failed->Status = TV_STATUS_SUCCESS;
  failed->Flags = (failed->Flags & ~TV_IOC_WRITE) | TV_IOC_READ;
  stripe->Callback = TV_StripeReadRebuildDoneXor;
  TV_ScheduleCallback(stripe);
}

// Every member IO now holds its unit: the host copies are made from them, and at the end the
// units become the lines' valid data.
static void TV_StripeReadRebuildDoneMerge(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* unit = stripe->ChildIocs[i];
    unit->Flags &= ~TV_IOC_MEMBER_MISSING;
    unit->Status = TV_STATUS_SUCCESS;
  }
  TV_ParityExpect(stripe, 1);
  TV_StripeReadDoneMerge(stripe->ChildIocs[0]);
}

// ---- NVMe path -------------------------------------------------------------------------------------

void TV_StartStripeReadNVMe(TV_IOC* stripe) {
  const TV_IOC* parent = stripe->pParent;
  if (parent && (parent->CacheFlags & TV_CACHE_DIRECT)) TV_StartParityPreReadNVMe(stripe);
  stripe->ChildCount = TV_ParityMembers(stripe);
  stripe->Callback = TV_StripeReadDoneGetIocsNVMe;
  TV_NVMeGetIocs(stripe, stripe->ChildIocs, stripe->ChildCount);
}

static void TV_StripeReadDoneGetIocsNVMe(TV_IOC* stripe) {
  TV_SetUpStripeMembers(stripe, TV_StripeReadDoneGetParityLockNVMe, TV_StripeReadDoneGetDataLockNVMe);
  TV_IOC* parity = stripe->ChildIocs[stripe->ChildCount - 1];
  parity->Callback(parity);
}

static void TV_StripeReadDoneGetDataLockNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  if (TV_MapCovered(stripe, TV_StripeReadDoneReadNVMe) >= 2) {
    TV_PRINT("TV_StripeReadDoneGetDataLockNVMe(DOUBLE ERROR)\n");
    TV_Unrecoverable(stripe);
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_REPAIR_SKIPPED);
    return;
  }
  TV_ParityReserveNVMe(stripe, TV_TouchedQuarters(TV_ShapeOf(stripe)), TV_StripeReadDoneGetMemoryNVMe);
}

static void TV_StripeReadDoneGetMemoryNVMe(TV_IOC* stripe) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  TV_NarrowToPiece(stripe);
  TV_SglPosition cursor = {&stripe->SgListNVMe, 0, 0};
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0, refused = 0;
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++) {
    TV_IOC* member = stripe->ChildIocs[j];
    TV_ParityHandOutNVMe(&cursor, member, member->SectorCount / g.Q);
    if (TV_ParityMapMember(member, TV_IOC_READ, TV_StripeReadDoneReadNVMe)) {
      issue[issued++] = member;
    } else {
      refused++;
      arrive[arrivals++] = member;
    }
  }
  TV_FreeSglNVMeBuffers(&stripe->SgListNVMe, nullptr);
  TV_ParityReturnExtensionNVMe(stripe);
  if (refused) {  // the rebuild reads every unit anyway
    for (uint32_t k = 0; k < issued; k++) arrive[arrivals++] = issue[k];
    issued = 0;
  }
  TV_ParityExpect(stripe, g.m);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

// The copies run in place; the piece ends.
static void TV_StripeReadCopyNVMe(TV_IOC* stripe) {
  TV_ParityHostCopy copies[TV_IOC_MAX_CHILDREN];
  const uint32_t count = TV_PlanHostCopies(stripe, copies);
  for (uint32_t k = 0; k < count; k++) {
    const TV_ParityHostCopy& c = copies[k];
    TV_CountCacheLinesSpanned(c.member);
    TV_MemMoveNVMe(c.member, c.segment, c.index, c.byteOffset, &c.member->SgList, c.entry, c.offset, c.sectors);
  }
  TV_ParityEndReportedNVMe(stripe, TV_PieceStatus(stripe));
}

static void TV_StripeReadDoneReadNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  const TV_StripeShape g = TV_ShapeOf(stripe);
  const TV_ReadVerdict v =
      TV_JudgeCovered(stripe, "Medium Error at TV_StripeReadDoneReadNVMe() dev:%d blk:%d size:%d\n",
                      "FAIL at TV_StripeReadDoneReadNVMe() dev:%d blk:%d size:%d\n", true);
  if (!v.bad) {
    TV_StripeReadCopyNVMe(stripe);
    return;
  }
  for (uint32_t j = g.c0; j < g.c0 + g.m; j++) TV_FreeSglNVMeBuffers(&stripe->ChildIocs[j]->SgList, nullptr);
  stripe->ParityFailedMember = (uint16_t)v.f;
  stripe->ParityCachedBits = v.medium && stripe->ChildIocs[v.f]->Status == TV_STATUS_MEDIUM_ERROR;
  TV_ParityReserveNVMe(stripe, TV_PARITY_QUARTERS * g.n, TV_StripeReadRebuildDoneGetMemoryNVMe);
}

// Every member IO takes four buffers for its whole unit; all but member IO f are read.
static void TV_StripeReadRebuildDoneGetMemoryNVMe(TV_IOC* stripe) {
  const TV_StripeShape g = TV_ShapeOf(stripe);
  const uint32_t f = stripe->ParityFailedMember;
  TV_WidenToUnits(stripe);
  TV_SglPosition cursor = {&stripe->SgListNVMe, 0, 0};
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0;
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    TV_ParityHandOutNVMe(&cursor, member, TV_PARITY_QUARTERS);
    const uint32_t mapped = TV_ParityMapMember(member, TV_IOC_READ, TV_StripeReadRebuildDoneReadNVMe);
    if (i == f) {
      member->CacheFlags |= TV_PARITY_NOT_READ;
      continue;
    }
    if (mapped)
      issue[issued++] = member;
    else
      arrive[arrivals++] = member;
  }
  TV_ParityReturnExtensionNVMe(stripe);
  TV_ParityExpect(stripe, arrivals + issued);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

static void TV_StripeReadRebuildDoneReadNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t bad = TV_JudgeRebuildReads(
      stripe, "FAIL at TV_StripeReadRebuildDoneReadNVMe() dev:%d blk:%d size:%d, rt=%d, flg=%x\n", true);
  if (bad > 1 || (stripe->ParityCachedBits && TV_ParityUntrusted(stripe))) {
    stripe->Callback = TV_StripeReadRebuildDoneRecoveredReadNVMe;
    TV_StartSectorRecoveryNVMe(stripe);
    return;
  }
  TV_IOC* failed = stripe->ChildIocs[stripe->ParityFailedMember];
  for (uint32_t i = 0; i < stripe->ChildCount; i++) stripe->ChildIocs[i]->Status = TV_STATUS_SUCCESS;
  TV_SglSegment** sources = TV_ParitySourcesFor(stripe, failed);
  TV_ParityXorNVMe(stripe, &failed->SgList, sources, stripe->ChildCount - 1, TV_ParityUnit(stripe), TV_SGOP_OVERWRITE);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_StripeReadRebuildDoneXorNVMe(stripe);
}

static void TV_StripeReadRebuildDoneRecoveredReadNVMe(TV_IOC* stripe) {
  stripe->ParityCachedBits = 0;
  if (stripe->ErrorReported) {
    TV_ParityEndReportedNVMe(stripe, TV_STATUS_REPAIR_SKIPPED);
    return;
  }
  TV_StripeReadRebuildDoneXorNVMe(stripe);
}

static void TV_StripeReadRebuildDoneXorNVMe(TV_IOC* stripe) {
  TV_IOC* failed = stripe->ChildIocs[stripe->ParityFailedMember];
  if (stripe->ParityCachedBits) {
    stripe->ParityCachedBits = 0;
    if (TV_ParityMapMember(failed, TV_IOC_WRITE, TV_StripeReadRebuildMediumErrorNVMe)) {
      TV_PRINT("TV_StripeReadRebuildDoneXorNVMe : Write of failed %d, RebuildMedium ERR, ioc %x\n",
               stripe->ParityFailedMember, (uint32_t)(uintptr_t)stripe);
      TV_ParityStartPhaseNVMe(nullptr, 0, &failed, 1);
      return;
    }
  }
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* unit = stripe->ChildIocs[i];
    unit->Flags &= ~TV_IOC_MEMBER_MISSING;
    unit->Status = TV_STATUS_SUCCESS;
  }
  if (stripe->Status == TV_STATUS_NOT_ISSUED && stripe->pParent) stripe->pParent->Status = TV_STATUS_NOT_ISSUED;
  TV_StripeReadCopyNVMe(stripe);
}

static void TV_StripeReadRebuildMediumErrorNVMe(TV_IOC* failed) {
  TV_IOC* stripe = failed->pParent;
  if (failed->Status == TV_STATUS_SUCCESS) {
    TV_PRINT("Write SUCCESS at TV_StripeReadRebuildMediumErrorNVMe() dev:%d blk:%d size:%d\n", failed->Handle,
             (uint32_t)failed->LineLba, failed->SectorCount);
    TV_PostSectorEventNVMe(failed, TV_EVENT_BLOCK_REWRITTEN);
  } else {
    TV_PRINT("FAIL at TV_StripeReadRebuildMediumErrorNVMe() dev:%d blk:%d size:%d\n", failed->Handle,
             (uint32_t)failed->LineLba, failed->SectorCount);
    stripe->ParityReports |= 1ull << stripe->ParityFailedMember;
  }
  failed->Status = TV_STATUS_SUCCESS;
  failed->Flags = (failed->Flags & ~TV_IOC_WRITE) | TV_IOC_READ;
  TV_StripeReadRebuildDoneXorNVMe(stripe);
}
