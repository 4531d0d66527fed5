// Per-unit flush: the dirty data of a stripe written by read-modify-write, one dirty data unit at
// a time against the parity. Each dirty unit's old contents are read over its own dirty range and
// the old parity over the union of those ranges (not at all when the parity line holds it); each
// old range is XORed out of the parity, the dirty cached sectors merged over the old data, each
// new range XORed into the parity, the new parity installed dirty in the parity line, and the
// dirty units and the parity written. Clean data units are neither read nor written. A read that
// fails sends the flush back to the choice, which then takes the merged flush and its rebuild.
//
// States, in the order they run (entered from the choice with the buffers reserved):
//   TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory (lists, old-value reads) ->
//   TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads (judged; back to the choice on a failure)
//   -> TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors (old data out of the parity, one unit a
//   pass; then the merges) -> TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge ->
//   TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors (new data into the parity, one unit a
//   pass) -> TV_UnitFlushWrites (after the commit of a member left out; parity installed, writes) ->
//   TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite (end).
// The flush IOC's arrival count is the cursor of the XOR loops; its own list is the window of the
// parity buffers that cover the unit being XORed.
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

#define TV_UNIT_READ_FAIL "FAIL at TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(ERROR) dev:%d blk:%d size:%d\n"
#define TV_UNIT_WRITE_FAIL "FAIL at TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(ERROR) dev:%d blk:%d size:%d\n"

static void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge(TV_IOC* member);
static void TV_EndUnitFlush(TV_IOC* flush);
static void TV_UnitFlushWrites(TV_IOC* flush);


static uint32_t TV_FirstQuarterOf(const TV_IOC* member) {
  return (uint32_t)(member->LineLba % TV_ParityUnit(member)) / TV_ParityQuarter(member);
}

// The quarters the member IO's range touches.
static uint32_t TV_QuartersOf(const TV_IOC* member) {
  const uint32_t q = TV_ParityQuarter(member);
  return (uint32_t)((member->SectorCount + member->LineLba % q + q - 1) / q);
}

// A member IO the per-unit flush works on: a dirty data member, or the parity.
static bool TV_UnitMember(const TV_IOC* flush, uint32_t i) {
  return i + 1 == flush->ChildCount || (flush->ChildIocs[i]->CacheFlags & TV_FLUSH_DIRTY);
}

static bool TV_ParityCached(const TV_IOC* parity) { return (parity->CacheFlags & TV_FLUSH_RANGE_CACHED) != 0; }

void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory(TV_IOC* flush) {
  const uint32_t n = flush->ChildCount;
  TV_FlushPhase phase{};
  for (uint32_t i = 0; i < n; i++) {
    if (!TV_UnitMember(flush, i)) continue;
    TV_IOC* m = flush->ChildIocs[i];
    const bool parity = i + 1 == n;
    const uint32_t Qi = TV_QuartersOf(m);
    // A parity line that holds the range is updated in its own buffers.
    if (!(parity && TV_ParityCached(m) && TV_FlushListTagQuarters(m, TV_FirstQuarterOf(m), Qi))) {
      m->CacheFlags &= ~TV_FLUSH_RANGE_CACHED;
      TV_ParityTakeBuffers(m, Qi);
    }
    TV_FlushReadyRead(m, TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads);
    m->Status = TV_STATUS_SUCCESS;
    const bool mapped = TV_FlushMapMember(m);
    if (parity) {
      TV_IoStatistics.ParityOldValueLookups++;
      if (TV_ParityCached(m)) {
        TV_IoStatistics.ParityOldValueHits++;
        TV_FlushPhaseAdd(&phase, m, false);
        continue;
      }
    } else {
      TV_IoStatistics.DataOldValueLookups++;
    }
    TV_FlushPhaseAdd(&phase, m, mapped);
  }
  TV_FlushPhaseStart(flush, &phase);
}

void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(TV_IOC* member) {
  if (member->CacheFlags & TV_FLUSH_ISSUED)
    TV_INJECTION_POINT(TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads, member);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  const uint32_t n = flush->ChildCount;
  uint32_t bad = 0;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    if (!TV_UnitMember(flush, i) || (i + 1 == n && TV_ParityCached(m))) continue;
    if (m->Flags & TV_IOC_MEMBER_MISSING) {
      bad++;
      continue;
    }
    if (m->Status == TV_STATUS_SUCCESS) continue;
    TV_PRINT(TV_UNIT_READ_FAIL, m->Handle, (uint32_t)m->LineLba, m->SectorCount);
    if (m->Status != TV_STATUS_MEDIUM_ERROR) TV_ElementIoErrorFind(m);
    bad++;
  }
  if (bad) {
    // Every buffer this flush took goes back (a parity line's own stay with it), the member IOs
    // get their units back, and the choice is made again: the bad member now counts as failed.
    for (uint32_t i = 0; i < n; i++) {
      TV_IOC* m = flush->ChildIocs[i];
      if (TV_UnitMember(flush, i)) TV_FlushReturnOwnBuffers(m);
      m->LineLba = m->SavedLineLba;
      m->SectorCount = m->SavedSectorCount;
      m->CacheFlags &= ~TV_FLUSH_ISSUED;
    }
    TV_WakeMemoryWaiters();
    TV_IOC* parity = flush->ChildIocs[n - 1];
    parity->Callback = TV_FlushDirtyDataRAID5DoneGetDataLocks;
    TV_ParityExpect(flush, 1);
    TV_ScheduleCallback(parity);
    return;
  }
  TV_ParityExpect(flush, 0);  // the cursor of the XOR loop
  TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(flush);
}

// One pass of an XOR loop: the next dirty data member's range is XORed into the parity buffers
// that cover it (the flush IOC's window), and the pass runs again when the XOR is done. Returns 0
// when no dirty data member is left.
static uint32_t TV_XorNextUnit(TV_IOC* flush, TV_IocCallback again) {
  if (flush->ParityCachedBits & TV_FLUSH_XOR_RUNNING) {
    flush->ParityCachedBits &= ~TV_FLUSH_XOR_RUNNING;
    TV_StatLower(&TV_IoStatistics.XorsInFlight);
  }
  const uint32_t n = flush->ChildCount;
  uint32_t i = flush->ChildrenCompletedIo;
  while (i + 1 < n && !(flush->ChildIocs[i]->CacheFlags & TV_FLUSH_DIRTY)) i++;
  if (i + 1 >= n) return 0;
  flush->ChildrenCompletedIo = i + 1;
  TV_IOC* data = flush->ChildIocs[i];
  TV_IOC* parity = flush->ChildIocs[n - 1];
  const uint32_t Qi = TV_QuartersOf(data), from = TV_FirstQuarterOf(data) - TV_FirstQuarterOf(parity);
  TV_SglSegment* window = &flush->SgList;
  for (uint32_t j = 0; j < Qi && from + j < TV_SGL_ENTRIES; j++) window->Entries[j] = parity->SgList.Entries[from + j];
  window->EntryCount = (uint8_t)Qi;
  window->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  window->pNext = nullptr;
  flush->Callback = again;
  if (parity->Flags & TV_IOC_MEMBER_MISSING) {
    TV_ScheduleCallback(flush);  // no parity to keep: nothing to XOR
    return 1;
  }
  data->SourceLists[0] = &data->SgList;
  flush->ParityCachedBits |= TV_FLUSH_XOR_RUNNING;
  TV_StatRaise(&TV_IoStatistics.XorsInFlight, &TV_IoStatistics.XorsInFlightMax);
  TV_XorList(flush, window, 0, data->SgOffset, data->SourceLists, 1, data->SectorCount, 0);
  return 1;
}

void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(TV_IOC* flush) {
  if (TV_XorNextUnit(flush, TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors)) return;
  // The old data is out of the parity: the dirty cached sectors make each unit's new data.
  TV_FlushMergeDirty(flush, TV_FLUSH_DIRTY, TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge);
}

static void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  TV_ParityExpect(flush, 0);
  TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(flush);
}

void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(TV_IOC* flush) {
  if (TV_XorNextUnit(flush, TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors)) return;
  TV_UnitFlushWrites(flush);
}

// After the commit the flush waited for: a failed one leaves the stripe unwritten.
static void TV_UnitFlushWritesAfterCommit(TV_IOC* flush) {
  if (flush->Status != TV_STATUS_SUCCESS) {
    TV_EndUnitFlush(flush);
    return;
  }
  TV_UnitFlushWrites(flush);
}

static void TV_UnitFlushWrites(TV_IOC* flush) {
  if (TV_FlushWaitsForCommit(flush, TV_UnitFlushWritesAfterCommit)) return;
  const uint32_t n = flush->ChildCount;
  TV_FlushPhase phase{};
  for (uint32_t i = 0; i < n; i++) {
    if (!TV_UnitMember(flush, i)) continue;
    TV_IOC* m = flush->ChildIocs[i];
    m->CacheFlags &= ~TV_FLUSH_ISSUED;
    m->pSgSegment = &m->SgList;
    m->SgIndex = 0;
    m->SgOffset = (uint32_t)(m->LineLba % TV_ParityQuarter(m)) * TV_ParitySectorBytes(m);
    TV_FlushPhaseAdd(&phase, m, TV_ParityMapMember(m, TV_IOC_WRITE, TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite));
  }
  // The new parity is in the line's image before any write can reach a member.
  TV_IOC* parity = flush->ChildIocs[n - 1];
  if (parity->CacheFlags & TV_FLUSH_ISSUED) TV_TagMarkDirty(parity);
  TV_FlushPhaseStart(flush, &phase);
}

void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(TV_IOC* member) {
  if (member->CacheFlags & TV_FLUSH_ISSUED)
    TV_INJECTION_POINT(TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite, member);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  const uint32_t n = flush->ChildCount;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!TV_UnitMember(flush, i)) continue;
    TV_IOC* m = flush->ChildIocs[i];
    if (m->Flags & TV_IOC_MEMBER_MISSING) {
      failed++;
      continue;
    }
    if (m->Status == TV_STATUS_SUCCESS) continue;
    TV_PRINT(TV_UNIT_WRITE_FAIL, m->Handle, (uint32_t)m->LineLba, m->SectorCount);
    TV_ElementIoErrorFind(m);
    failed++;
  }
  TV_FlushEndAfterCommit(flush, failed > 1 ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS, TV_EndUnitFlush);
}

static void TV_EndUnitFlush(TV_IOC* flush) {
  const uint32_t n = flush->ChildCount, status = flush->Status;
  if (status != TV_STATUS_SUCCESS) TV_FlushPostDropped(flush);  // the dirty data is being dropped
  // The written lines and those of refused members leave the cache; a clean data line that was
  // not written keeps what it holds.
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    const bool refused = (m->Flags & TV_IOC_MEMBER_MISSING) != 0;
    if (TV_UnitMember(flush, i) || refused) TV_FlushEmptyLine(m);
    if (refused)
      TV_FlushFreeTag(m);
    else
      TV_FlushSettleTag(m, true);
  }
  TV_FlushEnd(flush, status);
}
