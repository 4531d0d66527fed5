// Merged partial-stripe flush: every member works on one common range of its unit, the stripe's
// dirty ranges widened to whole quarters. The data members' contents over the range are put
// together (from the cache, from disk, and by merging the dirty cached sectors over what was
// read), the parity of the range is computed afresh from all data members, installed dirty in the
// parity line, and the dirty data members and the parity are written over the whole range. A
// missing or failing member's contents are rebuilt from the others first (a medium error gets the
// rebuilt sectors written back); two bad members go through the sector-by-sector recovery.
//
// States, in the order they run (entered from the choice with the buffers reserved):
//   TV_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory (lists, reads of what the cache lacks) ->
//   TV_FlushDirtyDataRAID5NonStripeWriteDoneReads (judged; rebuild, recovery or merges) ->
//   TV_FlushDirtyDataRAID5NonStripeWriteDoneMerge (cached dirty lines into the lists, parity XOR) ->
//   TV_FlushDirtyDataRAID5NonStripeWriteDoneXor (parity installed, writes) ->
//   TV_CachedStripeWriteWritesDone (shared with the full-stripe flush).
//   Rebuild: TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone (XOR, or the recovery and
//   TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildDone), back to the reads' judgement.
// A failed flush (two members refused, or sectors no combination gives) writes nothing: its dirty
// lines are dropped with event 1048 each.
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

#define TV_MERGED_READ_FAIL "FAIL at TV_UncachedStripeWriteWritesDone() dev:%d blk:%d size:%d\n"

// Marks in the flush IOC's ParityQuarters: a rebuild read failed; the sector recovery has run.
#define TV_MERGED_REBUILD_READ_FAILED 0x1u
#define TV_MERGED_RECOVERED 0x2u

static void TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildDone(TV_IOC* flush);

static uint32_t TV_FirstQuarter(const TV_IOC* member) {
  return (uint32_t)(member->LineLba % TV_ParityUnit(member)) / TV_ParityQuarter(member);
}

void TV_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory(TV_IOC* flush) {
  const uint32_t n = flush->ChildCount;
  TV_FlushPhase phase{};
  flush->Status = TV_STATUS_SUCCESS;
  flush->ParityQuarters = 0;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    const bool parity = i + 1 == n;
    const uint32_t Qm = m->SectorCount / TV_ParityQuarter(m);
    const bool cached = m->CacheFlags & TV_FLUSH_RANGE_CACHED;
    // A clean line valid over the range serves from its own buffers; every other list is fresh
    // (a dirty one takes its tag's buffers only once what it needs from disk is in).
    if (!(cached && !(m->CacheFlags & TV_FLUSH_DIRTY) && TV_FlushListTagQuarters(m, TV_FirstQuarter(m), Qm)))
      TV_ParityTakeBuffers(m, Qm);
    if (m->Status != TV_STATUS_MEDIUM_ERROR) m->Status = TV_STATUS_SUCCESS;
    TV_FlushReadyRead(m, TV_FlushDirtyDataRAID5NonStripeWriteDoneReads);
    const bool mapped = TV_FlushMapMember(m);
    if (parity)
      TV_IoStatistics.ParityOldValueLookups++;
    else
      TV_IoStatistics.DataOldValueLookups++;
    if (cached) {
      if (parity)
        TV_IoStatistics.ParityOldValueHits++;
      else
        TV_IoStatistics.DataOldValueHits++;
      TV_FlushPhaseAdd(&phase, m, false);
    } else {
      // The parity is recomputed whole, never read.
      TV_FlushPhaseAdd(&phase, m, mapped && m->Status == TV_STATUS_SUCCESS && !parity);
    }
  }
  TV_FlushPhaseStart(flush, &phase);
}

// The dirty cached sectors go over what was read of each line that lacked the range.
static void TV_MergeDirtyMembers(TV_IOC* flush) {
  if (!TV_FlushMergeDirty(flush, TV_FLUSH_READ_MERGE, TV_FlushDirtyDataRAID5NonStripeWriteDoneMerge)) {
    TV_IOC* last = flush->ChildIocs[flush->ChildCount - 1];
    last->Callback = TV_FlushDirtyDataRAID5NonStripeWriteDoneMerge;
    TV_ParityExpect(flush, 1);
    TV_ScheduleCallback(last);
  }
}

// A failed flush goes straight to the writes, which write nothing.
static void TV_FailMerged(TV_IOC* flush) {
  flush->Status = TV_STATUS_UNAVAILABLE;
  flush->ErrorReported = 1;
  TV_FlushIssueStripeWrites(flush);
}

void TV_FlushDirtyDataRAID5NonStripeWriteDoneReads(TV_IOC* member) {
  if (member->CacheFlags & TV_FLUSH_ISSUED)
    TV_INJECTION_POINT(TV_FlushDirtyDataRAID5NonStripeWriteDoneReads, member);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  const uint32_t n = flush->ChildCount;
  uint32_t bad = 0, refused = 0;
  int failedRead = -1, failedRefused = -1;
  if (!(flush->ParityQuarters & TV_MERGED_RECOVERED)) {
    for (uint32_t i = 0; i < n; i++) {
      TV_IOC* m = flush->ChildIocs[i];
      m->Flags &= ~(TV_IOC_REPAIR_WRITE | TV_IOC_REPAIR_PENDING);
      if (m->Flags & TV_IOC_MEMBER_MISSING) {
        bad++;
        failedRefused = (int)i;
        continue;
      }
      if (m->Status == TV_STATUS_SUCCESS) continue;
      TV_PRINT(TV_MERGED_READ_FAIL, m->Handle, (uint32_t)m->LineLba, m->SectorCount);
      if (m->Status != TV_STATUS_MEDIUM_ERROR && (m->CacheFlags & TV_FLUSH_ISSUED)) TV_ElementIoErrorFind(m);
      bad++;
      failedRead = (int)i;
    }
  }
  for (uint32_t i = 0; i < n; i++) refused += !TV_FlushMapMember(flush->ChildIocs[i]);
  if (refused >= 2 || flush->ErrorReported || flush->Status != TV_STATUS_SUCCESS) {
    TV_FailMerged(flush);
    return;
  }
  if (!bad) {
    TV_MergeDirtyMembers(flush);
    return;
  }
  const uint32_t f = (uint32_t)(failedRead >= 0 ? failedRead : failedRefused);
  flush->ParityFailedMember = (uint16_t)f;
  if (bad >= 2) {
    TV_PRINT("TV_FlushDirtyDataRAID5NonStripeWriteDoneReads() DOUBLE FAILURE\n");
    flush->Callback = TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildDone;
    flush->pSplitHost = flush->pParent;  // the recovery marks the parent of a failed IOC: none here
    flush->pParent = nullptr;
    TV_StartSectorRecovery(flush);
    return;
  }
  // The one bad member is rebuilt from the others' disk contents: dirty lines and the parity are
  // read (again); clean lines already hold what their members hold.
  TV_FlushPhase phase{};
  flush->ParityQuarters &= ~TV_MERGED_REBUILD_READ_FAILED;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    const uint32_t status = m->Status;
    TV_FlushReadyRead(m, TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone);
    if (i == f || !(i + 1 == n || (m->CacheFlags & TV_FLUSH_DIRTY))) continue;
    TV_FlushPhaseAdd(&phase, m, !(m->Flags & TV_IOC_MEMBER_MISSING) && status == TV_STATUS_SUCCESS);
  }
  TV_FlushPhaseStart(flush, &phase);
}

void TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone(TV_IOC* member) {
  if (member->CacheFlags & TV_FLUSH_ISSUED)
    TV_INJECTION_POINT(TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone, member);
  TV_IOC* flush = member->pParent;
  if (member->Status != TV_STATUS_SUCCESS) flush->ParityQuarters |= TV_MERGED_REBUILD_READ_FAILED;
  if (!TV_ParityArrive(member)) return;
  const uint32_t n = flush->ChildCount;
  if (flush->ParityQuarters & TV_MERGED_REBUILD_READ_FAILED) {
    for (uint32_t i = 0; i < n; i++) {
      TV_IOC* m = flush->ChildIocs[i];
      if ((m->CacheFlags & TV_FLUSH_ISSUED) && m->Status != TV_STATUS_SUCCESS && m->Status != TV_STATUS_MEDIUM_ERROR)
        TV_ElementIoErrorFind(m);
    }
    flush->Callback = TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildDone;
    flush->pSplitHost = flush->pParent;
    flush->pParent = nullptr;
    TV_StartSectorRecovery(flush);
    return;
  }
  TV_IOC* rebuilt = flush->ChildIocs[flush->ParityFailedMember];
  TV_SglSegment** sources = TV_ParitySourcesFor(flush, rebuilt);
  const bool medium = rebuilt->Status == TV_STATUS_MEDIUM_ERROR && !(rebuilt->Flags & TV_IOC_MEMBER_MISSING);
  rebuilt->Flags &= ~TV_IOC_MEMBER_MISSING;
  rebuilt->Status = TV_STATUS_SUCCESS;
  TV_ParityExpect(flush, 1);
  if (medium) {
    // The rebuilt sectors are written back to the member before the reads are judged again.
    rebuilt->Flags |= TV_IOC_REPAIR_PENDING;
    rebuilt->FirstCopy = 0;
    rebuilt->RepairCallback = TV_FlushDirtyDataRAID5NonStripeWriteDoneReads;
    rebuilt->Callback = TV_GenericIoAttemptBBRFinishRead;
  } else {
    rebuilt->Callback = TV_FlushDirtyDataRAID5NonStripeWriteDoneReads;
  }
  rebuilt->CacheFlags &= ~TV_FLUSH_ISSUED;
  TV_XorList(rebuilt, &rebuilt->SgList, 0, rebuilt->SgOffset, sources, n - 1, rebuilt->SectorCount,
             TV_SGOP_OVERWRITE);
}

static void TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildDone(TV_IOC* flush) {
  flush->pParent = flush->pSplitHost;
  flush->pSplitHost = nullptr;
  flush->ParityQuarters |= TV_MERGED_RECOVERED;
  if (flush->Status != TV_STATUS_SUCCESS || flush->ErrorReported) {
    flush->Status = TV_STATUS_UNAVAILABLE;
    flush->ErrorReported = 1;
  }
  TV_IOC* first = flush->ChildIocs[0];
  first->CacheFlags &= ~TV_FLUSH_ISSUED;
  first->Callback = TV_FlushDirtyDataRAID5NonStripeWriteDoneReads;
  TV_ParityExpect(flush, 1);
  TV_ScheduleCallback(first);
}

void TV_FlushDirtyDataRAID5NonStripeWriteDoneMerge(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  const uint32_t n = flush->ChildCount;
  // A dirty line valid over the range gives its own buffers: they hold the new data.
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    if ((m->CacheFlags & (TV_FLUSH_RANGE_CACHED | TV_FLUSH_DIRTY)) != (TV_FLUSH_RANGE_CACHED | TV_FLUSH_DIRTY)) continue;
    const uint32_t first = TV_FirstQuarter(m);
    for (uint32_t j = 0; j < m->SgList.EntryCount && first + j < TV_PARITY_QUARTERS; j++) {
      const uint64_t theirs = m->pTag ? m->pTag->Image.BufferAddress[first + j] : 0;
      TV_SglEntry& entry = m->SgList.Entries[j];
      if (!theirs) {
        TV_PRINT("TV_FlushDirtyDataRAID5NonStripeWriteDoneMerge() NO DATA FOUND\n");
        continue;
      }
      if (entry.Address && entry.Address != theirs) TV_PushCacheBuffer(entry.Address);
      entry.Address = theirs;
      entry.Length = TV_BUFFER_BYTES;
    }
  }
  TV_IOC* parity = flush->ChildIocs[n - 1];
  for (uint32_t i = 0; i + 1 < n; i++) parity->SourceLists[i] = &flush->ChildIocs[i]->SgList;
  TV_ParityXor(flush, &parity->SgList, parity->SourceLists, n - 1, parity->SectorCount, TV_SGOP_OVERWRITE,
               TV_FlushDirtyDataRAID5NonStripeWriteDoneXor);
}

void TV_FlushDirtyDataRAID5NonStripeWriteDoneXor(TV_IOC* flush) {
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  if (flush->Status != TV_STATUS_SUCCESS) flush->ErrorReported = 1;
  TV_FlushIssueStripeWrites(flush);
}
