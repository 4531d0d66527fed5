// Data rebuild of the single-unit write: when exactly one of its two old values (ParityFailedMember
// 0 the data, 1 the parity) could not be had, it is made from the surviving one and the same
// quarters of the other n - 2 data units of the stripe, read by rebuild member IOs 2 .. n - 1 (or
// taken from their tags where the cache holds them clean and valid). A medium error on the rebuilt
// member is written back to its disk by bad-block repair; a rebuild read that fails hands the
// range to the sector recovery. Then the single-unit write judges its two old values again.
//
// Serialised: TV_UncachedNonStripeWriteStartDataRebuild (IOCs) -> ..DoneGetIocs (tag locks) ->
//   ..DoneGetLock (buffers) -> ..DoneReserveMemory (lists, reads) -> ..DoneReadData (copy of the
//   survivor; or sector recovery -> ..DoneRecoveredRead) -> ..DoneParityMove (XOR) -> ..DoneXors
//   (bad-block repair -> ..DoneBBR -> ..DoneXors; tags settled, back to the single-unit write).
// NVMe: the twins without tags or cache, the copy and the XOR in place.
//
// A rebuild that cannot be made (a second member refused, sectors no member can give, a copy or
// an XOR that failed) sets the piece's failed flag: the single-unit write then writes nothing. A
// rebuild tag holding dirty data keeps it whatever happens.
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/ioc.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv_generic_io_private.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

#define TV_REBUILD_READ_FAIL "FAIL at TV_UncachedNonStripeWriteDataRebuildDoneReadData() dev:%d blk:%d size:%d\n"
#define TV_REBUILD_FIRST 2u
#define TV_REBUILD_XOR_RUNNING 0x4u  // ParityCachedBits: the rebuild's XOR was started

static void TV_UncachedNonStripeWriteDataRebuildDoneGetIocs(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDataRebuildDoneGetLock(TV_IOC* member);
static void TV_UncachedNonStripeWriteDataRebuildDoneReserveMemory(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDataRebuildDoneBBR(TV_IOC* rebuilt);
static void TV_UncachedNonStripeWriteDataRebuildDoneRecoveredRead(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDataRebuildDoneGetIocsNVMe(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDataRebuildDoneReserveMemoryNVMe(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDataRebuildDoneReadDataNVMe(TV_IOC* member);
static void TV_UncachedNonStripeWriteDataRebuildDoneXorsNVMe(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDataRebuildDoneBBRNVMe(TV_IOC* rebuilt);
static void TV_UncachedNonStripeWriteDataRebuildDoneRecoveredReadNVMe(TV_IOC* stripe);

namespace {

TV_IOC* TV_Data(const TV_IOC* stripe) { return stripe->ChildIocs[0]; }
TV_IOC* TV_Rebuilt(const TV_IOC* stripe) { return stripe->ChildIocs[stripe->ParityFailedMember ? 1 : 0]; }
TV_IOC* TV_Survivor(const TV_IOC* stripe) { return stripe->ChildIocs[stripe->ParityFailedMember ? 0 : 1]; }

// The rebuild cannot be made: the single-unit write ends with 25 (58 where that was seen).
void TV_RebuildFails(TV_IOC* stripe) {
  stripe->ErrorReported = 1;
  if (stripe->Status != TV_STATUS_NOT_ISSUED) stripe->Status = TV_STATUS_UNAVAILABLE;
}

// Rebuild member IO 2.. takes the next other data unit of the stripe in unit order, from K's
// quarter (its lock range); the stripe IOC then holds all n member IOs.
void TV_SetUpRebuildMembers(TV_IOC* stripe, TV_IocCallback next) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  const uint32_t n = TV_ParityMembers(stripe);
  const uint32_t own = (uint32_t)((g.K - g.S) / g.U);
  uint32_t i = TV_REBUILD_FIRST;
  for (uint32_t unit = 0; unit + 1 < n && i < n; unit++) {
    if (unit == own) continue;
    TV_IOC* member = stripe->ChildIocs[i++];
    TV_ParitySetUpMember(stripe, member, g.S + (uint64_t)unit * g.U + (uint64_t)g.Q * g.qK, g.L, 0, next);
    member->CacheFlags &= ~TV_PARITY_FROM_TAG;
  }
  stripe->ChildCount = n;
  TV_ParityExpect(stripe, n - TV_REBUILD_FIRST);
}

// Each rebuild member IO reads the piece's whole quarters of its unit into its own list.
void TV_SetRebuildRange(TV_IOC* member, const TV_UnitShape& g) {
  member->SectorCount = g.Q * g.quarters;
  member->pSgSegment = &member->SgList;
  member->SgIndex = member->SgOffset = 0;
}

// The rebuild reads: refused ones are marked; 1 when any was refused.
bool TV_MapRebuildReads(TV_IOC* stripe, TV_IocCallback done) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  bool refused = false;
  for (uint32_t i = TV_REBUILD_FIRST; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    TV_SetRebuildRange(member, g);
    if (!TV_ParityMapMember(member, TV_IOC_READ, done)) refused = true;
  }
  return refused;
}

// After the rebuild reads: a refused member leaves the stripe two members short; every other
// failure is printed and handed to the element-error handling (on the NVMe path marked for a
// report; a medium error only leaves its sectors to the recovery). Returns the failed reads, or
// sets the failed flag for a refused one.
uint32_t TV_JudgeRebuildReads(TV_IOC* stripe, bool nvme) {
  uint32_t failed = 0;
  for (uint32_t i = TV_REBUILD_FIRST; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (member->Flags & TV_IOC_MEMBER_MISSING) {
      TV_RebuildFails(stripe);
      continue;
    }
    if (member->Status == TV_STATUS_SUCCESS) continue;
    TV_PRINT(TV_REBUILD_READ_FAIL, member->Handle, (uint32_t)member->LineLba, member->SectorCount);
    failed++;
    if (!nvme)
      TV_ElementIoErrorFind(member);
    else if (member->Status != TV_STATUS_MEDIUM_ERROR)
      stripe->ParityReports |= 1ull << i;
  }
  return failed;
}

// The sector recovery walks the piece's range on all n members: the rebuild member IOs at K's
// place in their units, from the data member IO's entry and offset, the parity member IO last.
void TV_PrepareRecovery(TV_IOC* stripe, TV_IocCallback resume) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  const TV_IOC* data = TV_Data(stripe);
  const uint32_t n = stripe->ChildCount;
  for (uint32_t i = TV_REBUILD_FIRST; i < n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->SavedLineLba = member->LineLba;
    member->SavedSectorCount = member->SectorCount;
    member->pSavedSgSegment = member->pSgSegment;
    member->SavedSgIndex = member->SgIndex;
    member->SavedSgOffset = member->SgOffset;
    member->LineLba += g.K % g.Q;
    member->SectorCount = g.L;
    member->SgIndex = data->SgIndex;
    member->SgOffset = data->SgOffset;
  }
  TV_IOC* parity = stripe->ChildIocs[1];
  stripe->ChildIocs[1] = stripe->ChildIocs[n - 1];
  stripe->ChildIocs[n - 1] = parity;
  stripe->Callback = resume;
}

// Back from the recovery: the parity in slot 1 again, the rebuild member IOs on their quarters
// with 37 (their tags keep nothing of this piece). What the recovery could regenerate it wrote to
// the members that reported medium errors: no bad-block repair follows.
void TV_AfterRecovery(TV_IOC* stripe) {
  const uint32_t n = stripe->ChildCount;
  TV_IOC* parity = stripe->ChildIocs[n - 1];
  stripe->ChildIocs[n - 1] = stripe->ChildIocs[1];
  stripe->ChildIocs[1] = parity;
  for (uint32_t i = TV_REBUILD_FIRST; i < n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->LineLba = member->SavedLineLba;
    member->SectorCount = member->SavedSectorCount;
    member->pSgSegment = member->pSavedSgSegment;
    member->SgIndex = member->SavedSgIndex;
    member->SgOffset = member->SavedSgOffset;
    member->Status = TV_STATUS_MEDIUM_ERROR;
  }
  TV_Data(stripe)->Status = TV_STATUS_SUCCESS;
}

// The XOR's sources: the rebuild member IOs' lists, listed in rebuild member IO 2.
TV_SglSegment** TV_RebuildSources(TV_IOC* stripe) {
  TV_SglSegment** sources = stripe->ChildIocs[TV_REBUILD_FIRST]->SourceLists;
  for (uint32_t i = TV_REBUILD_FIRST; i < stripe->ChildCount; i++)
    sources[i - TV_REBUILD_FIRST] = &stripe->ChildIocs[i]->SgList;
  return sources;
}

// A medium error on the rebuilt member (member IO 0 carries the 37 that started the rebuild) is
// written back from the rebuilt buffers by bad-block repair, which resumes at `resume`.
bool TV_RepairRebuilt(TV_IOC* stripe, TV_IocCallback resume) {
  if (stripe->ErrorReported || TV_Data(stripe)->Status != TV_STATUS_MEDIUM_ERROR) return false;
  TV_IOC* rebuilt = TV_Rebuilt(stripe);
  rebuilt->Status = TV_STATUS_SUCCESS;
  rebuilt->FirstCopy = 0;
  rebuilt->RepairCallback = resume;
  stripe->Status = TV_STATUS_SUCCESS;
  return true;
}

// The end of the repair: the write goes on whether the sectors took the data or not (a failed
// repair write failed the element, whose write is then refused as its one lost member).
void TV_AfterRepair(TV_IOC* rebuilt) {
  TV_IOC* stripe = rebuilt->pParent;
  rebuilt->ErrorReported = 0;
  rebuilt->Status = TV_STATUS_SUCCESS;
  TV_Data(stripe)->Status = TV_STATUS_SUCCESS;
  stripe->Status = TV_STATUS_SUCCESS;
}

// The stripe IOC goes back to its two member IOs, present and read, and judges them again.
void TV_BackToOldValues(TV_IOC* stripe) {
  stripe->ChildCount = TV_REBUILD_FIRST;
  for (uint32_t i = 0; i < TV_REBUILD_FIRST; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->Flags &= ~TV_IOC_MEMBER_MISSING;
    member->Status = TV_STATUS_SUCCESS;
  }
  if (stripe->ErrorReported) {
    TV_RebuildFails(stripe);
  } else if (stripe->Status != TV_STATUS_NOT_ISSUED) {
    stripe->Status = TV_STATUS_SUCCESS;
  }
  TV_ParityExpect(stripe, 1);
}

}  // namespace

// ---- Serialised path -------------------------------------------------------------------------------

void TV_UncachedNonStripeWriteStartDataRebuild(TV_IOC* stripe) {
  const uint32_t n = TV_ParityMembers(stripe);
  if (n < 3 || n > TV_IOC_MAX_CHILDREN) {  // no stripe to rebuild from
    TV_RebuildFails(stripe);
    TV_BackToOldValues(stripe);
    TV_Data(stripe)->Callback = TV_UncachedNonStripeWriteDoneOldDataReads;
    TV_ScheduleCallback(TV_Data(stripe));
    return;
  }
  stripe->Callback = TV_UncachedNonStripeWriteDataRebuildDoneGetIocs;
  TV_GetIocs(stripe, &stripe->ChildIocs[TV_REBUILD_FIRST], n - TV_REBUILD_FIRST);
}

static void TV_UncachedNonStripeWriteDataRebuildDoneGetIocs(TV_IOC* stripe) {
  TV_SetUpRebuildMembers(stripe, TV_UncachedNonStripeWriteDataRebuildDoneGetLock);
  // The last grant may carry the rebuild on: the member IOs are listed first.
  TV_IOC* members[TV_IOC_MAX_CHILDREN];
  const uint32_t n = stripe->ChildCount;
  for (uint32_t i = TV_REBUILD_FIRST; i < n; i++) members[i] = stripe->ChildIocs[i];
  for (uint32_t i = TV_REBUILD_FIRST; i < n; i++) TV_TagGetLock(members[i]);
}

static void TV_UncachedNonStripeWriteDataRebuildDoneGetLock(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t buffers = (stripe->ChildCount - TV_REBUILD_FIRST) * stripe->ParityQuarters;
  TV_GetDataMemoryBlocking(stripe, &stripe->SgList, buffers, 0, TV_UncachedNonStripeWriteDataRebuildDoneReserveMemory);
}

// A clean tag whose quarters are valid serves the member without a read; a dirty tag keeps its
// buffers to itself (its data is not on the member); with any member refused nothing is read.
static void TV_UncachedNonStripeWriteDataRebuildDoneReserveMemory(TV_IOC* stripe) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  const bool refused = TV_MapRebuildReads(stripe, TV_UncachedNonStripeWriteDataRebuildDoneReadData);
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0;
  for (uint32_t i = TV_REBUILD_FIRST; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    const bool clean = !(member->pTag && TV_TagHasDirtyData(member->pTag));
    const bool mapped = !(member->Flags & TV_IOC_MEMBER_MISSING);
    const bool valid = clean && mapped && TV_ParityHoldsRange(member, g);
    TV_ParityFillUnitList(member, g, clean, valid);
    TV_IoStatistics.DataOldValueLookups++;
    if (valid) {
      TV_IoStatistics.DataOldValueHits++;
      member->CacheFlags |= TV_PARITY_FROM_TAG;
    }
    if (valid || refused)
      arrive[arrivals++] = member;
    else
      issue[issued++] = member;
  }
  TV_ParityExpect(stripe, stripe->ChildCount - TV_REBUILD_FIRST);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  // The last read may carry the machine on: nothing of it is touched after.
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

void TV_UncachedNonStripeWriteDataRebuildDoneReadData(TV_IOC* member) {
  if (!(member->Flags & TV_IOC_MEMBER_MISSING) && !(member->CacheFlags & TV_PARITY_FROM_TAG))
    TV_INJECTION_POINT(TV_UncachedNonStripeWriteDataRebuildDoneReadData, member);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t failed = TV_JudgeRebuildReads(stripe, false);
  if (stripe->Status == TV_STATUS_NOT_ISSUED) TV_RebuildFails(stripe);
  if (stripe->ErrorReported) {
    stripe->Callback = TV_UncachedNonStripeWriteDataRebuildDoneXors;
    TV_ScheduleCallback(stripe);
    return;
  }
  TV_Data(stripe)->Status = stripe->Status;  // 37 when a medium error started the rebuild
  if (failed) {
    TV_PrepareRecovery(stripe, TV_UncachedNonStripeWriteDataRebuildDoneRecoveredRead);
    TV_StartSectorRecovery(stripe);
    return;
  }
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  stripe->Callback = TV_UncachedNonStripeWriteDataRebuildDoneParityMove;
  TV_MemMoveList(stripe, &TV_Rebuilt(stripe)->SgList, 0, 0, &TV_Survivor(stripe)->SgList, 0, 0, g.Q * g.quarters);
}

void TV_UncachedNonStripeWriteDataRebuildDoneParityMove(TV_IOC* stripe) {
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_RebuildFails(stripe);
    stripe->Callback = TV_UncachedNonStripeWriteDataRebuildDoneXors;
    TV_ScheduleCallback(stripe);
    return;
  }
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  stripe->ParityCachedBits |= TV_REBUILD_XOR_RUNNING;
  TV_ParityXor(stripe, &TV_Rebuilt(stripe)->SgList, TV_RebuildSources(stripe), stripe->ChildCount - TV_REBUILD_FIRST,
               g.Q * g.quarters, 0, TV_UncachedNonStripeWriteDataRebuildDoneXors);
}

void TV_UncachedNonStripeWriteDataRebuildDoneXors(TV_IOC* stripe) {
  if (stripe->ParityCachedBits & TV_REBUILD_XOR_RUNNING) {
    stripe->ParityCachedBits &= ~TV_REBUILD_XOR_RUNNING;
    TV_StatLower(&TV_IoStatistics.XorsInFlight);
    if (stripe->Status != TV_STATUS_SUCCESS) TV_RebuildFails(stripe);
  }
  if (TV_RepairRebuilt(stripe, TV_UncachedNonStripeWriteDataRebuildDoneBBR)) {
    TV_IOC* rebuilt = TV_Rebuilt(stripe);
    rebuilt->Callback = TV_GenericIoAttemptBBRFinishRead;
    TV_ScheduleCallback(rebuilt);
    return;
  }
  const bool keep = !stripe->ErrorReported;
  for (uint32_t i = stripe->ChildCount; i-- > TV_REBUILD_FIRST;) {
    TV_IOC* member = stripe->ChildIocs[i];
    TV_ParitySettleReadTag(member, keep && member->Status == TV_STATUS_SUCCESS, 0, 0);
  }
  for (uint32_t i = stripe->ChildCount; i-- > TV_REBUILD_FIRST;) {
    TV_FreeIoc(stripe->ChildIocs[i]);
    stripe->ChildIocs[i] = nullptr;
  }
  TV_BackToOldValues(stripe);
  TV_IOC* data = TV_Data(stripe);
  data->Callback = TV_UncachedNonStripeWriteDoneOldDataReads;
  TV_ScheduleCallback(data);
}

static void TV_UncachedNonStripeWriteDataRebuildDoneBBR(TV_IOC* rebuilt) {
  TV_AfterRepair(rebuilt);
  TV_IOC* stripe = rebuilt->pParent;
  stripe->Callback = TV_UncachedNonStripeWriteDataRebuildDoneXors;
  TV_ScheduleCallback(stripe);
}

static void TV_UncachedNonStripeWriteDataRebuildDoneRecoveredRead(TV_IOC* stripe) {
  TV_AfterRecovery(stripe);
  stripe->Callback = TV_UncachedNonStripeWriteDataRebuildDoneXors;
  TV_ScheduleCallback(stripe);
}

// ---- NVMe path -------------------------------------------------------------------------------------

void TV_UncachedNonStripeWriteStartDataRebuildNVMe(TV_IOC* stripe) {
  const uint32_t n = TV_ParityMembers(stripe);
  if (n < 3 || n > TV_IOC_MAX_CHILDREN) {
    TV_RebuildFails(stripe);
    TV_BackToOldValues(stripe);
    TV_UncachedNonStripeWriteDoneOldDataReadsNVMe(TV_Data(stripe));
    return;
  }
  stripe->Callback = TV_UncachedNonStripeWriteDataRebuildDoneGetIocsNVMe;
  TV_NVMeGetIocs(stripe, &stripe->ChildIocs[TV_REBUILD_FIRST], n - TV_REBUILD_FIRST);
}

// No tags on this path: the member IOs set up, their buffers are reserved at once.
static void TV_UncachedNonStripeWriteDataRebuildDoneGetIocsNVMe(TV_IOC* stripe) {
  TV_SetUpRebuildMembers(stripe, nullptr);
  const uint32_t buffers = (stripe->ChildCount - TV_REBUILD_FIRST) * stripe->ParityQuarters;
  TV_ParityReserveNVMe(stripe, buffers, TV_UncachedNonStripeWriteDataRebuildDoneReserveMemoryNVMe);
}

static void TV_UncachedNonStripeWriteDataRebuildDoneReserveMemoryNVMe(TV_IOC* stripe) {
  TV_SglPosition cursor = {&stripe->SgListNVMe, 0, 0};
  for (uint32_t i = TV_REBUILD_FIRST; i < stripe->ChildCount; i++)
    TV_ParityHandOutNVMe(&cursor, stripe->ChildIocs[i], stripe->ParityQuarters);
  TV_FreeSglNVMeBuffers(&stripe->SgListNVMe, nullptr);
  const bool refused = TV_MapRebuildReads(stripe, TV_UncachedNonStripeWriteDataRebuildDoneReadDataNVMe);
  TV_IOC* members[TV_IOC_MAX_CHILDREN];
  const uint32_t count = stripe->ChildCount - TV_REBUILD_FIRST;
  for (uint32_t k = 0; k < count; k++) members[k] = stripe->ChildIocs[TV_REBUILD_FIRST + k];
  TV_ParityExpect(stripe, count);
  if (refused)
    TV_ParityStartPhaseNVMe(members, count, nullptr, 0);
  else
    TV_ParityStartPhaseNVMe(nullptr, 0, members, count);
}

static void TV_UncachedNonStripeWriteDataRebuildDoneReadDataNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t failed = TV_JudgeRebuildReads(stripe, true);
  if (stripe->Status == TV_STATUS_NOT_ISSUED) TV_RebuildFails(stripe);
  if (stripe->ErrorReported) {
    TV_UncachedNonStripeWriteDataRebuildDoneXorsNVMe(stripe);
    return;
  }
  TV_Data(stripe)->Status = stripe->Status;
  if (failed) {
    TV_PrepareRecovery(stripe, TV_UncachedNonStripeWriteDataRebuildDoneRecoveredReadNVMe);
    TV_StartSectorRecoveryNVMe(stripe);
    return;
  }
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  const uint32_t sectors = g.Q * g.quarters;
  TV_IOC* rebuilt = TV_Rebuilt(stripe);
  TV_MemMoveListNVMe(stripe, &rebuilt->SgList, &TV_Survivor(stripe)->SgList, sectors);
  if (stripe->Status == TV_STATUS_SUCCESS)
    TV_ParityXorNVMe(stripe, &rebuilt->SgList, TV_RebuildSources(stripe), stripe->ChildCount - TV_REBUILD_FIRST,
                     sectors, 0);
  if (stripe->Status != TV_STATUS_SUCCESS) TV_RebuildFails(stripe);
  TV_UncachedNonStripeWriteDataRebuildDoneXorsNVMe(stripe);
}

// The rebuild member IOs go: their buffers back, a failed one as its own report.
static void TV_UncachedNonStripeWriteDataRebuildDoneXorsNVMe(TV_IOC* stripe) {
  if (TV_RepairRebuilt(stripe, TV_UncachedNonStripeWriteDataRebuildDoneBBRNVMe)) {
    TV_IOC* rebuilt = TV_Rebuilt(stripe);
    // The repair maps the member IO from its saved range: its own.
    rebuilt->SavedLineLba = rebuilt->LineLba;
    rebuilt->SavedSectorCount = rebuilt->SectorCount;
    rebuilt->pSavedSgSegment = rebuilt->pSgSegment;
    rebuilt->SavedSgIndex = rebuilt->SgIndex;
    rebuilt->SavedSgOffset = rebuilt->SgOffset;
    TV_GenericIoAttemptBBRFinishReadNVMe(rebuilt);
    return;
  }
  TV_IOC* carriers[TV_IOC_MAX_CHILDREN];
  uint32_t carried = 0;
  for (uint32_t i = stripe->ChildCount; i-- > TV_REBUILD_FIRST;) {
    TV_IOC* member = stripe->ChildIocs[i];
    stripe->ChildIocs[i] = nullptr;
    TV_FreeSglNVMeBuffers(&member->SgList, nullptr);
    if (stripe->ParityReports & (1ull << i)) {
      member->Status = TV_STATUS_UNAVAILABLE;
      carriers[carried++] = member;
    } else {
      TV_NVMeFreeIoc(member);
    }
  }
  stripe->ParityReports &= (1ull << TV_REBUILD_FIRST) - 1;
  TV_ParitySendReportsNVMe(carriers, carried);
  TV_BackToOldValues(stripe);
  TV_UncachedNonStripeWriteDoneOldDataReadsNVMe(TV_Data(stripe));
}

static void TV_UncachedNonStripeWriteDataRebuildDoneBBRNVMe(TV_IOC* rebuilt) {
  TV_AfterRepair(rebuilt);
  TV_UncachedNonStripeWriteDataRebuildDoneXorsNVMe(rebuilt->pParent);
}

static void TV_UncachedNonStripeWriteDataRebuildDoneRecoveredReadNVMe(TV_IOC* stripe) {
  TV_AfterRecovery(stripe);
  TV_UncachedNonStripeWriteDataRebuildDoneXorsNVMe(stripe);
}
