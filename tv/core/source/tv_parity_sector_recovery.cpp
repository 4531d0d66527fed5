// Sector-by-sector medium-error recovery of a parity stripe: when two or more member reads of a
// range failed, the range is walked one sector at a time. Every member is read at the sector;
// where exactly one fails, the sector is the XOR of the others and is rewritten to that member
// when it reported a medium error (a missing member is never written); where two or more fail, or
// a data member fails in a row whose parity is not trusted, the sector is unrecoverable (status
// 80, failed flag on the stripe IOC and its parent). At the end the member IOs get their ranges
// back and the caller's step resumes.
//
// The stripe IOC's ChildIocs hold the n member IOs, each reading its own buffers from the same
// entry and offset; member IO 0's block and count are the range walked.
//
// Serialised: TV_StartSectorRecovery -> TV_SectorRecoveryReadSector -> TV_SectorRecoveryDoneReads
// -> TV_SectorRecoveryRewriteSector -> TV_SectorRecoveryDoneRewrite (next sector, or the end).
// NVMe: the twins, counting with interlocked adds and going on in place.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/nvme_io.h"
#include "tv/parity.h"
#include "tv/periodic.h"
#include "tv/statistics.h"
#include "tv_generic_io_private.h"
#include "tv_parity_private.h"

// What a member IO had on entry, and the step its stripe IOC resumes at the end.
struct TV_SectorRecoverySave {
  uint64_t Block;
  uint32_t SectorCount;
  uint32_t SgIndex;
  uint32_t SgOffset;
  uint32_t Reserved;
  TV_SglSegment* pSgSegment;
  TV_IocCallback Resume;
};
static_assert(sizeof(TV_SectorRecoverySave) == 40);

#define TV_IOC2_RECOVERY_CLEARED 0x4000000u
#define TV_RECOVERY_RETRY_MS 10u  // a pool without room for the save records is asked again after this

static void TV_SectorRecoveryReadSector(TV_IOC* stripe);
static void TV_SectorRecoveryDoneReads(TV_IOC* member);
static void TV_SectorRecoveryRewriteSector(TV_IOC* stripe);
static void TV_SectorRecoveryDoneRewrite(TV_IOC* member);
static void TV_SectorRecoveryReadSectorNVMe(TV_IOC* stripe);
static void TV_SectorRecoveryDoneReadsNVMe(TV_IOC* member);
static void TV_SectorRecoveryDoneRewriteNVMe(TV_IOC* member);

namespace {

TV_SectorRecoverySave* TV_SaveOf(const TV_IOC* member) { return static_cast<TV_SectorRecoverySave*>(member->pRecovery); }

// On a CRITICAL array a span that already lacks a member cannot regenerate anything.
bool TV_SpanAlreadyDegraded(TV_IOC* stripe) {
  const TV_CoreLogicalDevice* layout = stripe->pLd;
  if (!layout || layout->State != TV_LD_CRITICAL || !layout->SpanTable) return false;
  TV_IOC probe = *stripe;
  const TV_CoreLogicalElement* found = TV_LdFindElementOfIo(&probe);
  for (uint32_t s = 0; s < layout->SpanCount; s++) {
    const TV_CoreLogicalElement* span = layout->SpanTable[s];
    if (!found || found < span || found >= span + layout->ElementsPerSpan) continue;
    for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = span[e];
      const bool noKey = element.Key.DeviceId == 0 && element.Key.DeviceHandle == 0 && element.Key.SubId == 0;
      if (noKey || (element.Flags & 0x4030u)) return true;
    }
  }
  return false;
}

// The one member that failed at the sector is rebuilt from the others, except a data sector its
// member reports unreadable in a row whose parity may not match its data: that sector stays
// unreadable. A member the array lacks, or whose read failed otherwise than as a medium error, is
// rebuilt all the same, as any rebuild of its rows is. (The disk drivers answer every failed read
// as a medium error, so a drive that failed as a whole is refused here until its element fails.)
bool TV_SectorRebuildable(TV_IOC* stripe, const TV_IOC* failed) {
  if ((failed->Flags & TV_IOC_MEMBER_MISSING) || (failed->DeviceKey & TV_PARITY_CHILD) ||
      !TV_IsMediumError(failed->Status))
    return true;
  return !TV_ParityUntrusted(stripe);
}

void TV_MarkUnrecoverable(TV_IOC* stripe) {
  stripe->Status = TV_STATUS_REPAIR_SKIPPED;
  stripe->ErrorReported = 1;
  if (stripe->pParent) stripe->pParent->ErrorReported = 1;
}

// One save record per member IO, or none at all.
bool TV_TakeSaves(TV_IOC* stripe, bool nvme) {
  const uint32_t n = stripe->ChildCount;
  for (uint32_t i = 0; i < n; i++) {
    void* record = nvme ? TV_MALLOC_NVMe(sizeof(TV_SectorRecoverySave)) : TV_MALLOC(sizeof(TV_SectorRecoverySave));
    if (!record) {
      for (uint32_t k = 0; k < i; k++) {
        nvme ? TV_FREE_NVMe(stripe->ChildIocs[k]->pRecovery) : TV_FREE(stripe->ChildIocs[k]->pRecovery);
        stripe->ChildIocs[k]->pRecovery = nullptr;
      }
      return false;
    }
    TV_IOC* member = stripe->ChildIocs[i];
    member->pRecovery = record;
    *TV_SaveOf(member) = {member->LineLba, member->SectorCount, member->SgIndex, member->SgOffset, 0,
                          member->pSgSegment, stripe->Callback};
    member->Flags2 &= ~TV_IOC2_RECOVERY_CLEARED;
    member->SectorCount = 1;
  }
  stripe->ErrorReported = 0;
  return true;
}

// The members failed at this sector; *failed the last of them.
uint32_t TV_FailuresAtSector(TV_IOC* stripe, TV_IOC** failed) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if ((member->Flags & TV_IOC_MEMBER_MISSING) || member->Status != TV_STATUS_SUCCESS) {
      count++;
      *failed = member;
    }
  }
  return count;
}

// The sector of the one failed member is the XOR of the others, from the same entry and offset.
TV_SglSegment** TV_SectorSources(TV_IOC* stripe, TV_IOC* failed) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (member == failed) continue;
    member->Status = TV_STATUS_SUCCESS;
    failed->SourceLists[k++] = &member->SgList;
  }
  return failed->SourceLists;
}

// Only a member that reported a medium error at the sector is rewritten; the others arrive at
// once. Returns the member IOs to submit, all mapped first.
uint32_t TV_PrepareRewrites(TV_IOC* stripe, TV_IocCallback done, TV_IOC** arrive, uint32_t* arrivals, TV_IOC** issue) {
  uint32_t issued = 0;
  *arrivals = 0;
  TV_ParityExpect(stripe, stripe->ChildCount);
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    member->Callback = done;
    if (member->Status != TV_STATUS_MEDIUM_ERROR || (member->Flags & TV_IOC_MEMBER_MISSING)) {
      arrive[(*arrivals)++] = member;
      continue;
    }
    if (TV_ParityMapMember(member, TV_IOC_WRITE, done))
      issue[issued++] = member;
    else
      arrive[(*arrivals)++] = member;
  }
  return issued;
}

// Every member read at the sector: refused ones arrive at once.
uint32_t TV_PrepareSectorReads(TV_IOC* stripe, TV_IocCallback done, TV_IOC** arrive, uint32_t* arrivals, TV_IOC** issue) {
  uint32_t issued = 0;
  *arrivals = 0;
  TV_ParityExpect(stripe, stripe->ChildCount);
  for (uint32_t i = 0; i < stripe->ChildCount; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (TV_ParityMapMember(member, TV_IOC_READ, done))
      issue[issued++] = member;
    else
      arrive[(*arrivals)++] = member;
  }
  return issued;
}

// After the rewrites: the events of each member written back, every member a read again; then the
// stripe IOC's next step is the next sector, or with the range done the caller's step, the
// members' ranges back.
void TV_AfterSector(TV_IOC* stripe, bool nvme, TV_IocCallback next) {
  const uint32_t n = stripe->ChildCount;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if ((member->Flags & TV_IOC_WRITE) && member->Status == TV_STATUS_SUCCESS && !(member->Flags & TV_IOC_MEMBER_MISSING))
      nvme ? TV_PostSectorEventNVMe(member, TV_EVENT_BLOCK_REWRITTEN) : TV_PostSectorEvent(member, TV_EVENT_BLOCK_REWRITTEN);
    member->Flags = (member->Flags & ~(TV_IOC_WRITE | 0x20000000u)) | TV_IOC_READ;
  }
  TV_IOC* first = stripe->ChildIocs[0];
  const TV_SectorRecoverySave* save = TV_SaveOf(first);
  if (first->LineLba + first->SectorCount < save->Block + save->SectorCount) {
    const uint32_t bytes = TV_ParitySectorBytes(stripe);
    for (uint32_t i = 0; i < n; i++) {
      TV_IOC* member = stripe->ChildIocs[i];
      member->LineLba += member->SectorCount;
      TV_SgAdvance(&member->pSgSegment, &member->SgIndex, &member->SgOffset, bytes);
    }
    stripe->Callback = next;
    return;
  }
  if (stripe->ErrorReported) stripe->Status = TV_STATUS_REPAIR_SKIPPED;
  const TV_IocCallback resume = save->Resume;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    TV_SectorRecoverySave* own = TV_SaveOf(member);
    member->LineLba = own->Block;
    member->SectorCount = own->SectorCount;
    member->pSgSegment = own->pSgSegment;
    member->SgIndex = own->SgIndex;
    member->SgOffset = own->SgOffset;
    if (stripe->Status != TV_STATUS_SUCCESS) member->Status = TV_STATUS_MEDIUM_ERROR;
    nvme ? TV_FREE_NVMe(own) : TV_FREE(own);
    member->pRecovery = nullptr;
  }
  stripe->Callback = resume;
}

}  // namespace

// ---- Serialised path -------------------------------------------------------------------------------

void TV_StartSectorRecovery(TV_IOC* stripe) {
  if (TV_SpanAlreadyDegraded(stripe)) {
    TV_MarkUnrecoverable(stripe);
    TV_ScheduleCallback(stripe);
    return;
  }
  if (!TV_TakeSaves(stripe, false)) {
    // A shortage only delays the recovery: nothing is held while it waits.
    const TV_IocCallback resume = stripe->Callback;
    stripe->SavedCallback = resume;
    stripe->Callback = [](TV_IOC* waiting) {
      waiting->Callback = waiting->SavedCallback;
      TV_StartSectorRecovery(waiting);
    };
    TV_ScheduleDelay(stripe, TV_RECOVERY_RETRY_MS);
    return;
  }
  stripe->Callback = TV_SectorRecoveryReadSector;
  TV_ScheduleCallback(stripe);
}

static void TV_SectorRecoveryReadSector(TV_IOC* stripe) {
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals;
  const uint32_t issued = TV_PrepareSectorReads(stripe, TV_SectorRecoveryDoneReads, arrive, &arrivals, issue);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

static void TV_SectorRecoveryDoneReads(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_IOC* failed = nullptr;
  const uint32_t failures = TV_FailuresAtSector(stripe, &failed);
  if (failures == 1 && TV_SectorRebuildable(stripe, failed)) {
    TV_SglSegment** sources = TV_SectorSources(stripe, failed);
    TV_StatRaise(&TV_IoStatistics.XorsInFlight, &TV_IoStatistics.XorsInFlightMax);
    stripe->Callback = TV_SectorRecoveryRewriteSector;
    TV_XorList(stripe, &failed->SgList, failed->SgIndex, failed->SgOffset, sources, stripe->ChildCount - 1, 1,
               TV_SGOP_OVERWRITE);
    return;
  }
  if (failures >= 1) TV_MarkUnrecoverable(stripe);
  TV_AfterSector(stripe, false, TV_SectorRecoveryReadSector);
  TV_ScheduleCallback(stripe);
}

static void TV_SectorRecoveryRewriteSector(TV_IOC* stripe) {
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    // The sector could not be made: it counts as unrecoverable, and nothing is written.
    stripe->Status = TV_STATUS_SUCCESS;
    TV_MarkUnrecoverable(stripe);
    TV_AfterSector(stripe, false, TV_SectorRecoveryReadSector);
    TV_ScheduleCallback(stripe);
    return;
  }
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals;
  const uint32_t issued = TV_PrepareRewrites(stripe, TV_SectorRecoveryDoneRewrite, arrive, &arrivals, issue);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

static void TV_SectorRecoveryDoneRewrite(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_AfterSector(stripe, false, TV_SectorRecoveryReadSector);
  TV_ScheduleCallback(stripe);
}

// ---- NVMe path -------------------------------------------------------------------------------------

void TV_StartSectorRecoveryNVMe(TV_IOC* stripe) {
  if (TV_SpanAlreadyDegraded(stripe)) {
    TV_MarkUnrecoverable(stripe);
    stripe->Callback(stripe);
    return;
  }
  if (!TV_TakeSaves(stripe, true)) {
    const TV_IocCallback resume = stripe->Callback;
    stripe->SavedCallback = resume;
    stripe->Callback = [](TV_IOC* waiting) {
      waiting->Callback = waiting->SavedCallback;
      TV_StartSectorRecoveryNVMe(waiting);
    };
    TV_ScheduleDelay(stripe, TV_RECOVERY_RETRY_MS);
    return;
  }
  TV_SectorRecoveryReadSectorNVMe(stripe);
}

static void TV_SectorRecoveryReadSectorNVMe(TV_IOC* stripe) {
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals;
  const uint32_t issued = TV_PrepareSectorReads(stripe, TV_SectorRecoveryDoneReadsNVMe, arrive, &arrivals, issue);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

static void TV_SectorRecoveryNextNVMe(TV_IOC* stripe) {
  TV_AfterSector(stripe, true, TV_SectorRecoveryReadSectorNVMe);
  stripe->Callback(stripe);
}

static void TV_SectorRecoveryDoneReadsNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_IOC* failed = nullptr;
  const uint32_t failures = TV_FailuresAtSector(stripe, &failed);
  if (failures == 1 && TV_SectorRebuildable(stripe, failed)) {
    TV_SglSegment** sources = TV_SectorSources(stripe, failed);
    TV_SglSegment* list = &failed->SgList;
    stripe->SgOp = TV_SgListOpRequest{};
    stripe->SgOp.pDestination = list;
    stripe->SgOp.DestinationIndex = failed->SgIndex;
    stripe->SgOp.DestinationOffset = failed->SgOffset;
    stripe->SgOp.ppSources = sources;
    stripe->SgOp.SourceCount = stripe->ChildCount - 1;
    stripe->SgOp.SectorCount = 1;
    stripe->SgOp.Mode = TV_SGOP_OVERWRITE;
    stripe->pCallArgs = &stripe->SgOp;
    stripe->ExternalSavedCallback = nullptr;
    stripe->Callback = TV_ExternalCallDoneSync;
    TVXorSgLists(stripe);
    if (stripe->Status != TV_STATUS_SUCCESS) {
      stripe->Status = TV_STATUS_SUCCESS;
      TV_MarkUnrecoverable(stripe);
      TV_SectorRecoveryNextNVMe(stripe);
      return;
    }
    TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
    TV_IOC* issue[TV_IOC_MAX_CHILDREN];
    uint32_t arrivals;
    const uint32_t issued = TV_PrepareRewrites(stripe, TV_SectorRecoveryDoneRewriteNVMe, arrive, &arrivals, issue);
    TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
    return;
  }
  if (failures >= 1) TV_MarkUnrecoverable(stripe);
  TV_SectorRecoveryNextNVMe(stripe);
}

static void TV_SectorRecoveryDoneRewriteNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_SectorRecoveryNextNVMe(member->pParent);
}
