// Single-unit write: a write piece inside one stripe unit, by the parity update. The old data and
// the old parity of the written range are read (or taken from the cache where the tags hold them
// valid), the old data is XORed out of the parity, the new host data copied into the data buffers
// and XORed in, and data and parity are written. When exactly one old value cannot be had the
// data rebuild (tv_parity_data_rebuild.cpp) makes it from the other members first. A data line
// holding dirty data takes the piece through the cached write path instead.
//
// Serialised path (the generic path grants the 2 member IOs: 0 data, 1 parity):
//   TV_UncachedNonStripeWriteDoneGetIocs (parity tag lock) -> TV_UncachedNonStripeWriteDoneParityLock
//   (data tag lock) -> TV_UncachedNonStripeWriteDoneDataLock (cached path, or lookups and buffers) ->
//   TV_UncachedNonStripeWriteDoneGetMemory (lists, reads) -> TV_UncachedNonStripeWriteDoneOldDataReads
//   (rebuild, or old data out of the parity) -> TV_UncachedNonStripeWriteDoneOldDataXor (host copy) ->
//   TV_UncachedNonStripeWriteDoneNewDataTransfer (new data into the parity) ->
//   TV_UncachedNonStripeWriteDoneGenXorData (writes) -> TV_UncachedNonStripeWriteDoneWrites (end).
// NVMe path: the twins without tags or cache, with NVMe buffers and everything after the reads in
// place.
//
// Once the piece's failed flag is set nothing is written: it ends with 25 (58 where that was seen)
// and its tags keep none of its buffers.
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

#define TV_SU_PARITY_FAIL "FAIL at TV_UncachedNonStripeWriteDoneOldDataReads(PARITY) dev:%d blk:%d size:%d\n"
#define TV_SU_DATA_FAIL "FAIL at TV_UncachedNonStripeWriteDoneOldDataReads(DATA) dev:%d blk:%d size:%d\n"
#define TV_SU_WRITES_FAIL "FAIL at TV_UncachedNonStripeWriteDoneWrites() dev:%d blk:%d size:%d\n"
#define TV_SU_PARITY_FAIL_NVME "FAIL at TV_UncachedNonStripeWriteDoneOldDataReadsNVMe(PARITY) dev:%d blk:%d size:%d\n"
#define TV_SU_DATA_FAIL_NVME "FAIL at TV_UncachedNonStripeWriteDoneOldDataReadsNVMe(DATA) dev:%d blk:%d size:%d\n"
#define TV_SU_WRITES_FAIL_NVME "FAIL at TV_UncachedNonStripeWriteDoneWritesNVMe() dev:%d blk:%d size:%d\n"

#define TV_SU_DATA_CACHED 0x1u
#define TV_SU_PARITY_CACHED 0x2u

static void TV_UncachedNonStripeWriteDoneParityLock(TV_IOC* parity);
static void TV_UncachedNonStripeWriteDoneDataLock(TV_IOC* data);
static void TV_UncachedNonStripeWriteDoneGetMemory(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDoneGetIocsNVMe(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDoneParityLockNVMe(TV_IOC* parity);
static void TV_UncachedNonStripeWriteDoneGetMemoryNVMe(TV_IOC* stripe);
static void TV_UncachedNonStripeWriteDoneWritesNVMe(TV_IOC* member);
static void TV_EndUnitWrites(TV_IOC* stripe);

// ---- Shared with the data rebuild -----------------------------------------------------------------

TV_UnitShape TV_UnitShapeOf(const TV_IOC* stripe) {
  TV_UnitShape g;
  const uint32_t n = TV_ParityMembers(stripe);
  g.U = TV_ParityUnit(stripe);
  g.Q = TV_ParityQuarter(stripe);
  g.K = stripe->LineLba;
  g.L = stripe->SectorCount;
  const uint64_t W = (uint64_t)(n > 1 ? n - 1 : 1) * g.U;
  g.S = g.K - g.K % W;
  const uint32_t at = (uint32_t)(g.K % g.U);
  g.qK = at / g.Q;
  g.quarters = (at + g.L - 1) / g.Q - g.qK + 1;
  g.B = (uint32_t)(g.K % g.Q) * TV_ParitySectorBytes(stripe);
  return g;
}

void TV_ParityFillUnitList(TV_IOC* member, const TV_UnitShape& g, bool fromTag, bool valid) {
  TV_CacheTag* tag = fromTag ? member->pTag : nullptr;
  TV_SglSegment* list = &member->SgList;
  for (uint32_t j = 0; j < g.quarters; j++) {
    const uint32_t q = g.qK + j;
    uint64_t buffer = tag ? tag->Image.BufferAddress[q] : 0;
    if (buffer && !valid) {
      tag->Image.BufferAddress[q] = 0;
      tag->ValidMask[q] = 0;
    }
    if (!buffer) buffer = TV_CacheBufferCount ? TV_CacheBufferStack[--TV_CacheBufferCount] : 0;
    list->Entries[j].Address = buffer;
    list->Entries[j].Length = TV_BUFFER_BYTES;
  }
  list->EntryCount = (uint8_t)g.quarters;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  list->pNext = nullptr;
}

bool TV_ParityHoldsRange(const TV_IOC* member, const TV_UnitShape& g) {
  if (!TV_TagRangeValid(member)) return false;
  for (uint32_t j = 0; j < g.quarters; j++)
    if (!member->pTag->Image.BufferAddress[g.qK + j]) return false;
  return true;
}

namespace {

TV_IOC* TV_Data(const TV_IOC* stripe) { return stripe->ChildIocs[0]; }
TV_IOC* TV_Parity(const TV_IOC* stripe) { return stripe->ChildIocs[1]; }

// Both member IOs: the data member IO at K, the parity member IO from K's quarter (its lock and
// cache range) with the parity bit.
void TV_SetUpUnitMembers(TV_IOC* stripe, TV_IocCallback parityNext) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_ParitySetUpMember(stripe, TV_Data(stripe), g.K, g.L, 0, nullptr);
  TV_ParitySetUpMember(stripe, TV_Parity(stripe), g.S + (uint64_t)g.Q * g.qK, g.L + (uint32_t)(g.K % g.Q), 1,
                       parityNext);
  stripe->ParityCachedBits = 0;
  stripe->ParityQuarters = (uint8_t)g.quarters;
}

// The read and write ranges: the data at K, the parity at the same place of the parity unit; both
// from offset B of their own first buffer.
void TV_SetExactRanges(TV_IOC* stripe) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_IOC* members[2] = {TV_Data(stripe), TV_Parity(stripe)};
  members[0]->LineLba = g.K;
  members[1]->LineLba = g.S + g.K % g.U;
  for (TV_IOC* member : members) {
    member->SectorCount = g.L;
    member->pSgSegment = &member->SgList;
    member->SgIndex = 0;
    member->SgOffset = g.B;
  }
}

// The two old values after their reads. Sets the failed flag (status 25 unless 58) when neither is
// there; returns 0 to go on, or the index of the one old value to rebuild, + 1.
uint32_t TV_JudgeOldValues(TV_IOC* stripe, bool nvme) {
  TV_IOC* data = TV_Data(stripe);
  TV_IOC* parity = TV_Parity(stripe);
  if (stripe->Status != TV_STATUS_NOT_ISSUED) stripe->Status = TV_STATUS_SUCCESS;
  const bool parityRefused = (parity->Flags & TV_IOC_MEMBER_MISSING) != 0;
  bool parityFailed = parityRefused, dataFailed = (data->Flags & TV_IOC_MEMBER_MISSING) != 0;
  if (!parityRefused && parity->Status != TV_STATUS_SUCCESS) {
    TV_PRINT(nvme ? TV_SU_PARITY_FAIL_NVME : TV_SU_PARITY_FAIL, parity->Handle, (uint32_t)parity->LineLba,
             parity->SectorCount);
    parityFailed = true;
    if (parity->Status == TV_STATUS_MEDIUM_ERROR) {
      if (stripe->Status != TV_STATUS_NOT_ISSUED) stripe->Status = TV_STATUS_MEDIUM_ERROR;
      stripe->ParityFailedMember = 1;
    } else if (nvme) {
      stripe->ParityReports |= 2;
    } else {
      TV_ElementIoErrorFind(parity);
    }
  }
  if (!dataFailed && data->Status != TV_STATUS_SUCCESS) {
    dataFailed = true;
    if (data->Status == TV_STATUS_MEDIUM_ERROR && !parityFailed) {
      if (stripe->Status != TV_STATUS_NOT_ISSUED) stripe->Status = TV_STATUS_MEDIUM_ERROR;
      stripe->ParityFailedMember = 0;
    } else if (nvme) {
      stripe->ParityReports |= 1;
    } else {
      TV_ElementIoErrorFind(data);
    }
    TV_PRINT(nvme ? TV_SU_DATA_FAIL_NVME : TV_SU_DATA_FAIL, data->Handle, (uint32_t)data->LineLba, data->SectorCount);
  }
  if ((parityFailed && dataFailed) || stripe->ErrorReported) {
    if (stripe->Status != TV_STATUS_NOT_ISSUED) {
      stripe->ErrorReported = 1;
      stripe->Status = TV_STATUS_UNAVAILABLE;
    }
    return 0;
  }
  if ((parityFailed || dataFailed) && !parityRefused) {
    stripe->ParityFailedMember = dataFailed ? 0 : 1;
    return 1u + stripe->ParityFailedMember;
  }
  return 0;
}

// A copy or XOR that did not succeed, or 58, stops the piece before anything is written.
void TV_CheckStep(TV_IOC* stripe) {
  if (stripe->Status == TV_STATUS_SUCCESS) return;
  stripe->ErrorReported = 1;
  if (stripe->Status != TV_STATUS_NOT_ISSUED) stripe->Status = TV_STATUS_UNAVAILABLE;
}

// The write phase: one refused or failed member write is tolerated, two set the failed flag.
// Returns the members missed.
uint32_t TV_JudgeUnitWrites(TV_IOC* stripe, bool nvme) {
  uint32_t failed = 0;
  for (uint32_t i = 0; i < 2; i++) {
    TV_IOC* member = stripe->ChildIocs[i];
    if (member->Flags & TV_IOC_MEMBER_MISSING) {
      failed++;
      continue;
    }
    if (member->Status == TV_STATUS_SUCCESS || stripe->ErrorReported) continue;
    TV_PRINT(nvme ? TV_SU_WRITES_FAIL_NVME : TV_SU_WRITES_FAIL, member->Handle, (uint32_t)member->LineLba,
             member->SectorCount);
    failed++;
    if (nvme)
      stripe->ParityReports |= 1ull << i;
    else
      TV_ElementIoErrorFind(member);
  }
  if (failed >= 2) stripe->ErrorReported = 1;
  return failed;
}

uint32_t TV_UnitHostStatus(const TV_IOC* stripe) {
  if (stripe->Status == TV_STATUS_NOT_ISSUED) return TV_STATUS_NOT_ISSUED;
  return stripe->ErrorReported ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS;
}

}  // namespace

// ---- Serialised path -------------------------------------------------------------------------------

void TV_UncachedNonStripeWriteDoneGetIocs(TV_IOC* stripe) {
  TV_SetUpUnitMembers(stripe, TV_UncachedNonStripeWriteDoneParityLock);
  TV_TagGetLock(TV_Parity(stripe));
}

static void TV_UncachedNonStripeWriteDoneParityLock(TV_IOC* parity) {
  TV_IOC* data = TV_Data(parity->pParent);
  data->Callback = TV_UncachedNonStripeWriteDoneDataLock;
  TV_TagGetLock(data);
}

// Dirty data in the line: the piece becomes a cached write of the line. The stripe IOC queues on
// the data line behind the data member IO, whose release hands the line over.
static void TV_HandToCachedWrite(TV_IOC* stripe) {
  TV_IOC* data = TV_Data(stripe);
  TV_IOC* parity = TV_Parity(stripe);
  stripe->ChildIocs[0] = stripe;
  stripe->ChildIocs[1] = nullptr;
  stripe->ChildCount = 1;
  stripe->Callback = TV_GenericIoGetLockDoneWrite;
  TV_TagGetLock(stripe);
  TV_PlaceTagAtPieceEnd(parity, TV_PLACE_BUFFERED_READ);
  TV_PlaceTagAtPieceEnd(data, TV_PLACE_BUFFERED_READ);
  TV_FreeIoc(parity);
  TV_FreeIoc(data);
}

static void TV_UncachedNonStripeWriteDoneDataLock(TV_IOC* data) {
  TV_IOC* stripe = data->pParent;
  if (data->pTag && TV_TagHasDirtyData(data->pTag)) {
    TV_HandToCachedWrite(stripe);
    return;
  }
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  stripe->ParityCachedBits = 0;
  uint32_t buffers = 0;
  TV_IoStatistics.ParityOldValueLookups++;
  if (TV_ParityHoldsRange(TV_Parity(stripe), g)) {
    TV_IoStatistics.ParityOldValueHits++;
    stripe->ParityCachedBits |= TV_SU_PARITY_CACHED;
  } else {
    buffers += g.quarters;
  }
  TV_IoStatistics.DataOldValueLookups++;
  if (TV_ParityHoldsRange(data, g)) {
    TV_IoStatistics.DataOldValueHits++;
    stripe->ParityCachedBits |= TV_SU_DATA_CACHED;
  } else {
    buffers += g.quarters;
  }
  if (!buffers) {
    stripe->Callback = TV_UncachedNonStripeWriteDoneGetMemory;
    TV_ScheduleCallback(stripe);
    return;
  }
  TV_GetDataMemoryBlocking(stripe, &stripe->SgList, buffers, 0, TV_UncachedNonStripeWriteDoneGetMemory);
}

static void TV_UncachedNonStripeWriteDoneGetMemory(TV_IOC* stripe) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_IOC* data = TV_Data(stripe);
  TV_IOC* parity = TV_Parity(stripe);
  const bool parityCached = stripe->ParityCachedBits & TV_SU_PARITY_CACHED;
  const bool dataCached = stripe->ParityCachedBits & TV_SU_DATA_CACHED;
  TV_ParityFillUnitList(parity, g, true, parityCached);
  TV_ParityFillUnitList(data, g, true, dataCached);
  TV_SetExactRanges(stripe);
  const uint32_t parityMapped = TV_ParityMapMember(parity, TV_IOC_READ, TV_UncachedNonStripeWriteDoneOldDataReads);
  const uint32_t dataMapped = TV_ParityMapMember(data, TV_IOC_READ, TV_UncachedNonStripeWriteDoneOldDataReads);
  TV_ParityExpect(stripe, 2);
  TV_IoStatistics.ParityOldValueLookups++;
  TV_IoStatistics.DataOldValueLookups++;
  const bool parityRead = parityMapped && !parityCached, dataRead = dataMapped && !dataCached;
  if (!parityRead) {
    TV_IoStatistics.ParityOldValueHits++;
    TV_ScheduleCallback(parity);
  }
  if (!dataRead) {
    TV_IoStatistics.DataOldValueHits++;
    TV_ScheduleCallback(data);
  }
  // The last read may carry the machine on: nothing of it is touched after.
  if (parityRead) TV_DoBusIo(parity);
  if (dataRead) TV_DoBusIo(data);
}

void TV_UncachedNonStripeWriteDoneOldDataReads(TV_IOC* member) {
  if (!(member->Flags & TV_IOC_MEMBER_MISSING)) TV_INJECTION_POINT(TV_UncachedNonStripeWriteDoneOldDataReads, member);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  if (TV_JudgeOldValues(stripe, false)) {
    stripe->Callback = TV_UncachedNonStripeWriteStartDataRebuild;
    TV_ScheduleCallback(stripe);
    return;
  }
  stripe->Callback = TV_UncachedNonStripeWriteDoneOldDataXor;
  TV_IOC* data = TV_Data(stripe);
  data->SourceLists[0] = &data->SgList;
  if (stripe->ErrorReported) {
    TV_ScheduleCallback(stripe);
    return;
  }
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_StatRaise(&TV_IoStatistics.XorsInFlight, &TV_IoStatistics.XorsInFlightMax);
  TV_XorList(stripe, &TV_Parity(stripe)->SgList, 0, g.B, data->SourceLists, 1, g.L, 0);
}

void TV_UncachedNonStripeWriteDoneOldDataXor(TV_IOC* stripe) {
  stripe->Callback = TV_UncachedNonStripeWriteDoneNewDataTransfer;
  if (stripe->ErrorReported) {
    TV_ScheduleCallback(stripe);
    return;
  }
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  TV_CheckStep(stripe);
  if (stripe->ErrorReported) {
    TV_ScheduleCallback(stripe);
    return;
  }
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_StatRaise(&TV_IoStatistics.MemoryMovesInFlight, &TV_IoStatistics.MemoryMovesInFlightMax);
  TV_CountCacheLinesSpanned(stripe);
  TV_MemMove(stripe, &TV_Data(stripe)->SgList, 0, g.B, stripe->pSgSegment, stripe->SgIndex, stripe->SgOffset, g.L);
}

void TV_UncachedNonStripeWriteDoneNewDataTransfer(TV_IOC* stripe) {
  stripe->Callback = TV_UncachedNonStripeWriteDoneGenXorData;
  if (stripe->ErrorReported) {
    TV_ScheduleCallback(stripe);
    return;
  }
  TV_StatLower(&TV_IoStatistics.MemoryMovesInFlight);
  TV_CheckStep(stripe);
  if (stripe->ErrorReported) {
    TV_ScheduleCallback(stripe);
    return;
  }
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_IOC* data = TV_Data(stripe);
  data->SourceLists[0] = &data->SgList;
  TV_StatRaise(&TV_IoStatistics.XorsInFlight, &TV_IoStatistics.XorsInFlightMax);
  TV_XorList(stripe, &TV_Parity(stripe)->SgList, 0, g.B, data->SourceLists, 1, g.L, 0);
}

// Both member IOs mapped for their writes; with the failed flag set neither goes out.
static uint32_t TV_PrepareUnitWrites(TV_IOC* stripe, TV_IocCallback done, TV_IOC** issue, TV_IOC** arrive,
                                     uint32_t* arrivals) {
  TV_SetExactRanges(stripe);
  TV_ParityExpect(stripe, 2);
  uint32_t issued = 0;
  *arrivals = 0;
  TV_IOC* const order[2] = {TV_Parity(stripe), TV_Data(stripe)};
  for (TV_IOC* member : order) {
    if (TV_ParityMapMember(member, TV_IOC_WRITE, done) && !stripe->ErrorReported)
      issue[issued++] = member;
    else
      arrive[(*arrivals)++] = member;
  }
  return issued;
}

void TV_UncachedNonStripeWriteDoneGenXorData(TV_IOC* stripe) {
  if (!stripe->ErrorReported) {
    TV_StatLower(&TV_IoStatistics.XorsInFlight);
    TV_CheckStep(stripe);
  }
  TV_IOC* issue[2];
  TV_IOC* arrive[2];
  uint32_t arrivals;
  const uint32_t issued = TV_PrepareUnitWrites(stripe, TV_UncachedNonStripeWriteDoneWrites, issue, arrive, &arrivals);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

void TV_UncachedNonStripeWriteDoneWrites(TV_IOC* member) {
  if (!(member->Flags & TV_IOC_MEMBER_MISSING) && !member->pParent->ErrorReported)
    TV_INJECTION_POINT(TV_UncachedNonStripeWriteDoneWrites, member);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  // A unit written without its data or parity member ends once the member's element failure is
  // committed.
  if (TV_JudgeUnitWrites(stripe, false) == 1 && TV_UnitHostStatus(stripe) == TV_STATUS_SUCCESS) {
    stripe->Status = TV_STATUS_SUCCESS;  // a failed commit makes it 25
    if (TV_WaitForDriveErrorCommit(stripe, TV_EndUnitWrites)) return;
  }
  TV_EndUnitWrites(stripe);
}

static void TV_EndUnitWrites(TV_IOC* stripe) {
  if (stripe->Status == TV_STATUS_UNAVAILABLE) stripe->ErrorReported = 1;  // the commit failed
  const uint32_t status = TV_UnitHostStatus(stripe);
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_IOC* const order[2] = {TV_Data(stripe), TV_Parity(stripe)};
  for (TV_IOC* m : order) {
    const bool keep = status == TV_STATUS_SUCCESS && !(m->Flags & TV_IOC_MEMBER_MISSING);
    const uint32_t first = (uint32_t)(g.K % g.U);
    TV_ParitySettleReadTag(m, keep, m == TV_Data(stripe) ? first : 0, m == TV_Data(stripe) ? first + g.L : 0);
  }
  TV_ParityEndMachine(stripe, status, nullptr);
}

// ---- NVMe path -------------------------------------------------------------------------------------

void TV_StartUncachedNonStripeWriteNVMe(TV_IOC* stripe) {
  stripe->ChildCount = 2;
  stripe->ParityReports = 0;
  stripe->Callback = TV_UncachedNonStripeWriteDoneGetIocsNVMe;
  TV_NVMeGetIocs(stripe, stripe->ChildIocs, 2);
}

static void TV_UncachedNonStripeWriteDoneGetIocsNVMe(TV_IOC* stripe) {
  TV_SetUpUnitMembers(stripe, TV_UncachedNonStripeWriteDoneParityLockNVMe);
  TV_IOC* parity = TV_Parity(stripe);
  parity->Callback(parity);
}

// No tags on this path: the lock step reserves both lists at once.
static void TV_UncachedNonStripeWriteDoneParityLockNVMe(TV_IOC* parity) {
  TV_IOC* stripe = parity->pParent;
  TV_ParityReserveNVMe(stripe, 2u * stripe->ParityQuarters, TV_UncachedNonStripeWriteDoneGetMemoryNVMe);
}

static void TV_UncachedNonStripeWriteDoneGetMemoryNVMe(TV_IOC* stripe) {
  TV_SglPosition cursor = {&stripe->SgListNVMe, 0, 0};
  TV_ParityHandOutNVMe(&cursor, TV_Parity(stripe), stripe->ParityQuarters);
  TV_ParityHandOutNVMe(&cursor, TV_Data(stripe), stripe->ParityQuarters);
  TV_FreeSglNVMeBuffers(&stripe->SgListNVMe, nullptr);
  TV_SetExactRanges(stripe);
  TV_IOC* issue[2];
  TV_IOC* arrive[2];
  uint32_t issued = 0, arrivals = 0;
  TV_IOC* const order[2] = {TV_Parity(stripe), TV_Data(stripe)};
  for (TV_IOC* member : order) {
    if (TV_ParityMapMember(member, TV_IOC_READ, TV_UncachedNonStripeWriteDoneOldDataReadsNVMe))
      issue[issued++] = member;
    else
      arrive[arrivals++] = member;
  }
  TV_ParityExpect(stripe, 2);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

// With both old values present: old data out of the parity, the host data in place, the new data
// into the parity, then both writes; each step in place on this processor.
static void TV_UnitUpdateNVMe(TV_IOC* stripe) {
  const TV_UnitShape g = TV_UnitShapeOf(stripe);
  TV_IOC* data = TV_Data(stripe);
  TV_IOC* parity = TV_Parity(stripe);
  if (!stripe->ErrorReported) {
    data->SourceLists[0] = &data->SgList;
    TV_XorListNVMe(stripe, &parity->SgList, 0, g.B, data->SourceLists, 1, g.L, 0);
    TV_CheckStep(stripe);
  }
  if (!stripe->ErrorReported) {
    TV_CountCacheLinesSpanned(stripe);
    TV_MemMoveNVMe(stripe, &data->SgList, 0, g.B, stripe->pSgSegment, stripe->SgIndex, stripe->SgOffset, g.L);
    TV_CheckStep(stripe);
  }
  if (!stripe->ErrorReported) {
    data->SourceLists[0] = &data->SgList;
    TV_XorListNVMe(stripe, &parity->SgList, 0, g.B, data->SourceLists, 1, g.L, 0);
    TV_CheckStep(stripe);
  }
  TV_IOC* issue[2];
  TV_IOC* arrive[2];
  uint32_t arrivals;
  const uint32_t issued = TV_PrepareUnitWrites(stripe, TV_UncachedNonStripeWriteDoneWritesNVMe, issue, arrive, &arrivals);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

void TV_UncachedNonStripeWriteDoneOldDataReadsNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  if (TV_JudgeOldValues(stripe, true)) {
    TV_UncachedNonStripeWriteStartDataRebuildNVMe(stripe);
    return;
  }
  TV_UnitUpdateNVMe(stripe);
}

static void TV_UncachedNonStripeWriteDoneWritesNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_JudgeUnitWrites(stripe, true);
  TV_ParityEndReportedNVMe(stripe, TV_UnitHostStatus(stripe));
}
