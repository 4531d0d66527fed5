// Destage of a parity array's dirty line: the whole stripe the line belongs to is flushed. The
// flush locks the stripe's n lines, sums up what the cache holds of each member and writes the
// stripe in the cheapest of four ways: the write-hole flush (the parity line itself is dirty: new
// parity whose stripe write may not have finished, as a restart finds it), the full-stripe flush
// (every data unit wholly dirty: the parity is the XOR of the cached units, nothing is read), the
// merged flush and the per-unit flush (files of their own). Before the first member write goes
// out the new parity is installed dirty in the parity line and its persistent image rewritten, so
// the image holds new data together with its parity whenever a write may be on its way; the dirty
// marks go only when every write is in. A flush that leaves out a member whose element failure is
// still to be committed writes nothing before that commit.
//
// States, in the order they run:
//   TV_FlushDirtyDataRAID5 (bookkeeping, write-log entry, n member IOs) ->
//   TV_FlushDirtyDataRAID5DoneGetIocs (parity tag lock) -> TV_UncachedStripeWriteDoneParityLock
//   (data tag locks) -> TV_FlushDirtyDataRAID5DoneGetDataLocks (the choice).
//   Full stripe: TV_FlushDirtyDataRAID5DoneGetParityMemory (XOR) -> TV_CachedStripeWriteDoneXor
//   (parity installed, writes) -> TV_CachedStripeWriteWritesDone (lines leave the cache, end).
//   Write hole: TV_WriteHoleFlush (each member's dirty runs from the cache) -> TV_WriteHoleFinishWrite.
//   Nothing dirty: the tags are freed and the flush ends without IO.
// Every flush ends by resuming the IOC that asked for it (the lazy writer's destage completion or
// a region flush's line step) with 1, or 25 when the stripe could not be written.
#include "hw/common.h"
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv/tasks.h"
#include "tv_generic_io_private.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

uint32_t TV_OpenWriteHoles;

#define TV_EVENT_DESTAGE_FAILED 1048u
#define TV_FLUSH_WRITE_FAIL "FAIL at TV_CachedStripeWriteWritesDone(ERROR) dev:%d blk:%d size:%d\n"
#define TV_WRITE_HOLE_FAIL "FAIL at TV_WriteHoleFinishWrite(ERROR) dev:%d blk:%d size:%d\n"
// The array's flag that sends its writes to the read-modify-write of a stripe.
#define TV_ARRAY_FLAG_WHOLE_STRIPE 0x100u

static void TV_FlushDirtyDataRAID5DoneGetIocs(TV_IOC* flush);
static void TV_FlushDirtyDataRAID5DoneGetParityMemory(TV_IOC* parity);
static void TV_WriteHoleFlush(TV_IOC* flush);
static void TV_WriteHoleFinishWrite(TV_IOC* member);
static void TV_EndStripeFlush(TV_IOC* flush);

// Valid only within the step that fills it: the core runs one step at a time.
static TV_TagDirtySummary TV_DirtySummaries[TV_IOC_MAX_CHILDREN];

static uint64_t TV_UnitStart(const TV_IOC* member) {
  const uint32_t U = TV_ParityUnit(member);
  return member->LineLba - member->LineLba % U;
}

static uint32_t TV_QuarterMask(const TV_IOC* ioc) {
  return TV_ParityQuarter(ioc) == 32 ? 0xFFFFFFFFu : (1u << TV_ParityQuarter(ioc)) - 1;
}

// ---- Shared procedures ---------------------------------------------------------------------------

void TV_GetTagDirtyRange(TV_IOC* member, TV_TagDirtySummary* record) {
  const TV_CacheTag* tag = member->pTag ? member->pTag : TV_TagLookup(member);
  *record = TV_TagDirtySummary{};
  if (!tag) return;
  const uint32_t p = TV_ParityQuarter(member), full = TV_QuarterMask(member);
  bool allDirty = true, allValid = true, any = false;
  for (uint32_t q = 0; q < TV_PARITY_QUARTERS; q++) {
    // A quarter without a buffer holds no data, whatever its marks say.
    const bool held = tag->Image.BufferAddress[q] != 0;
    const uint32_t dirty = held ? tag->Image.DirtyMask[q] & full : 0;
    const uint32_t valid = held ? tag->ValidMask[q] & full : 0;
    allDirty = allDirty && dirty == full;
    allValid = allValid && valid == full;
    if (!dirty) continue;
    if (!any) record->FirstDirty = q * p + (uint32_t)__builtin_ctz(dirty);
    record->LastDirty = q * p + 31 - (uint32_t)__builtin_clz(dirty);
    any = true;
  }
  record->FullyDirty = allDirty;
  record->AllValid = allValid || allDirty;
  record->AnyDirty = any;
}

uint32_t TV_FlushMapMember(TV_IOC* member) {
  const uint32_t status = member->Status;
  const uint32_t mapped = TV_ParityMapMember(member, member->Flags & (TV_IOC_READ | TV_IOC_WRITE), member->Callback);
  member->Status = status;
  return mapped;
}

uint32_t TV_FlushListTagQuarters(TV_IOC* member, uint32_t first, uint32_t quarters) {
  const TV_CacheTag* tag = member->pTag;
  TV_SglSegment* list = &member->SgList;
  list->EntryCount = 0;
  list->pNext = nullptr;
  list->MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  if (!tag || first + quarters > TV_PARITY_QUARTERS) return 0;
  for (uint32_t j = 0; j < quarters; j++)
    if (!tag->Image.BufferAddress[first + j]) return 0;
  for (uint32_t j = 0; j < quarters; j++) {
    list->Entries[j].Address = tag->Image.BufferAddress[first + j];
    list->Entries[j].Length = TV_BUFFER_BYTES;
  }
  list->EntryCount = (uint8_t)quarters;
  return 1;
}

void TV_FlushReadyRead(TV_IOC* member, TV_IocCallback next) {
  member->pSgSegment = &member->SgList;
  member->SgIndex = 0;
  member->SgOffset = (uint32_t)(member->LineLba % TV_ParityQuarter(member)) * TV_ParitySectorBytes(member);
  member->Flags = (member->Flags & ~(TV_IOC_WRITE | TV_IOC_REPAIR_WRITE | TV_IOC_REPAIR_PENDING)) | TV_IOC_READ;
  member->Flags2 &= ~TV_IOC2_COPY_MASK;
  member->CacheFlags &= ~TV_FLUSH_ISSUED;
  member->Callback = next;
}

void TV_FlushPhaseAdd(TV_FlushPhase* phase, TV_IOC* member, bool send) {
  if (send) {
    member->CacheFlags |= TV_FLUSH_ISSUED;
    phase->Issue[phase->Issued++] = member;
  } else {
    phase->Arrive[phase->Arrivals++] = member;
  }
}

void TV_FlushPhaseStart(TV_IOC* flush, TV_FlushPhase* phase) {
  TV_ParityExpect(flush, phase->Arrivals + phase->Issued);
  for (uint32_t k = 0; k < phase->Arrivals; k++) TV_ScheduleCallback(phase->Arrive[k]);
  for (uint32_t k = 0; k < phase->Issued; k++) TV_DoBusIo(phase->Issue[k]);
}

uint32_t TV_FlushMergeDirty(TV_IOC* flush, uint32_t flag, TV_IocCallback next) {
  TV_IOC* merges[TV_IOC_MAX_CHILDREN];
  uint32_t count = 0;
  for (uint32_t i = 0; i + 1 < flush->ChildCount; i++)
    if (flush->ChildIocs[i]->CacheFlags & flag) merges[count++] = flush->ChildIocs[i];
  TV_ParityExpect(flush, count);
  for (uint32_t k = 0; k < count; k++) {
    merges[k]->ErrorReported = 0;
    merges[k]->pSgSegment = &merges[k]->SgList;
    merges[k]->SgIndex = 0;
    merges[k]->Callback = next;
    TV_MergeDirtyTag(merges[k]);
  }
  return count;
}

void TV_FlushReturnOwnBuffers(TV_IOC* member) {
  TV_ReturnPieceBuffers(member);
  member->SgList.pNext = nullptr;
}

void TV_FlushPostDropped(TV_IOC* flush) {
  const uint32_t handle = (uint32_t)(flush->DeviceKey & 0x7FFF);
  for (uint32_t i = 0; i + 1 < flush->ChildCount; i++) {
    const TV_CacheTag* tag = flush->ChildIocs[i]->pTag;
    if (!tag || !TV_TagHasDirtyData(tag)) continue;
    if (TV_Services)
      TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_DESTAGE_FAILED, handle, 0, 0, 0, 0, 0, 0, 0);
    else
      TV_LogEventToRing(TV_EVENT_DESTAGE_FAILED, handle, 0, 0);
    TV_LdDataDropped(handle);
  }
}

void TV_FlushEmptyLine(TV_IOC* member) {
  TV_FlushReturnOwnBuffers(member);
  TV_CacheTag* tag = member->pTag;
  if (!tag) return;
  TV_TagClearDirty(tag);
  TV_ReleaseTagBuffers(tag);
  tag->ValidBufferCount = 0;
}

namespace {
enum TV_FlushTagEnd : uint32_t { TV_FLUSH_TAG_FREE, TV_FLUSH_TAG_GHOST, TV_FLUSH_TAG_KEEP };
}

// The member IO lets go of its line: others waiting or sharing get the lock; otherwise the tag is
// freed (NVMe arrays, IOCs waiting for a tag, or `end` asks for it), kept as an empty Ghost, or
// (TV_FLUSH_TAG_KEEP, while no IOC waits for buffers) keeps what it holds on the Clean LRU.
static void TV_SettleFlushTag(TV_IOC* member, uint32_t end) {
  TV_CacheTag* tag = member->pTag;
  if (!tag) return;
  member->pTag = nullptr;
  if (tag->pWaiterHead || tag->pHolder != member || tag->pLastSharer != member) {
    member->pTag = tag;
    TV_TagReleaseLock(member);
    member->pTag = nullptr;
    return;
  }
  tag->pHolder = tag->pLastSharer = nullptr;
  const bool nvme = TV_HW_CMN_IsNVMeLogicalDevice((uint32_t)(tag->Image.DeviceKey & 0x7FFF)) != 0;
  if (end == TV_FLUSH_TAG_FREE || nvme || TV_pTagWaitingQueueHead) {
    TV_ReleaseTagBuffers(tag);
    TV_TagUnhash(tag);
    TV_FreeCacheTag(tag);
  } else if (end == TV_FLUSH_TAG_KEEP && !pDataMemoryWaitingQueueHead && TV_TagHasValidData(tag)) {
    TV_TagToCleanLru(tag);
  } else {
    TV_ReleaseTagBuffers(tag);
    TV_TagToGhostLru(tag);
  }
}

void TV_FlushSettleTag(TV_IOC* member, bool clean) {
  TV_SettleFlushTag(member, clean ? TV_FLUSH_TAG_KEEP : TV_FLUSH_TAG_GHOST);
}

void TV_FlushFreeTag(TV_IOC* member) { TV_SettleFlushTag(member, TV_FLUSH_TAG_FREE); }

void TV_FlushEnd(TV_IOC* flush, uint32_t status) {
  const uint32_t n = flush->ChildCount < TV_IOC_MAX_CHILDREN ? flush->ChildCount : TV_IOC_MAX_CHILDREN;
  for (uint32_t i = n; i-- > 0;) {
    TV_FreeIoc(flush->ChildIocs[i]);
    flush->ChildIocs[i] = nullptr;
  }
  flush->ChildCount = 0;
  for (TV_SglEntry& entry : flush->SgList.Entries) entry = TV_SglEntry{};  // the per-unit XOR window
  flush->SgList.EntryCount = 0;
  flush->SgList.pNext = nullptr;
  if (TV_ActiveRaid5Flushes) TV_ActiveRaid5Flushes--;
  if (flush->ParityCachedBits & TV_FLUSH_HOLE_OPEN) {
    flush->ParityCachedBits &= ~TV_FLUSH_HOLE_OPEN;
    if (TV_OpenWriteHoles) TV_OpenWriteHoles--;
  }
  if (flush->pWriteLogSlot) TV_RetireWriteLogEntry(flush->pWriteLogSlot, flush->Handle);
  flush->pWriteLogSlot = nullptr;
  TV_UntrackIoc(flush);
  // The requester goes on as after any other line: the lazy writer frees the IOC and drives the
  // cache on, a region flush moves to its next line.
  flush->Status = status;
  flush->pTag = nullptr;
  flush->Callback = flush->SavedCallback;
  TV_ScheduleCallback(flush);
}

// ---- Entry and locks ------------------------------------------------------------------------------

void TV_FlushDirtyDataRAID5(TV_IOC* flush) {
  TV_ActiveRaid5Flushes++;
  TV_IoStatistics.Raid5Destages++;
  TV_TagReleaseLock(flush);
  flush->pTag = nullptr;
  flush->DeviceKey &= ~(uint64_t)TV_PARITY_CHILD;  // a dirty parity line is destaged as its stripe
  flush->Handle = (uint16_t)(flush->DeviceKey & 0xFFFF);
  flush->SavedCallback = flush->Callback;
  flush->Status = TV_STATUS_SUCCESS;
  flush->ErrorReported = 0;
  flush->ParityCachedBits = 0;
  flush->ChildCount = 0;
  flush->pWriteLogSlot = nullptr;
  TV_TrackIoc(flush, TV_IOC_KIND_CHILD);
  const uint32_t n = TV_ParityMembers(flush);
  if (n < 3 || n > TV_IOC_MAX_CHILDREN) {
    TV_FlushEnd(flush, TV_STATUS_UNAVAILABLE);
    return;
  }
  // The stripe's data lines leave the LRU lists, so no second flush of the stripe starts.
  const uint32_t U = TV_ParityUnit(flush);
  const uint64_t line = flush->LineLba, W = (uint64_t)(n - 1) * U, S = line - line % W;
  for (uint32_t i = 0; i + 1 < n; i++) {
    flush->LineLba = S + (uint64_t)i * U;
    TV_CacheTag* tag = TV_TagLookup(flush);
    if (tag && tag->pLru) TV_LruRemove(tag);
  }
  flush->LineLba = line;
  if (TV_DoLogIos && (flush->Flags & TV_IOC_WRITE) && flush->pLd->RedundancyClass == TV_CLASS_PARITY)
    TV_TakeWriteLogEntry(flush);
  flush->ChildCount = n;
  flush->Callback = TV_FlushDirtyDataRAID5DoneGetIocs;
  TV_GetIocs(flush, flush->ChildIocs, n);
}

static void TV_FlushDirtyDataRAID5DoneGetIocs(TV_IOC* flush) {
  const uint32_t n = flush->ChildCount, U = TV_ParityUnit(flush);
  const uint64_t W = (uint64_t)(n - 1) * U, S = flush->LineLba - flush->LineLba % W;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* member = flush->ChildIocs[i];
    const bool parity = i + 1 == n;
    TV_ParitySetUpMember(flush, member, parity ? S : S + (uint64_t)i * U, U, parity,
                         parity ? TV_UncachedStripeWriteDoneParityLock : TV_FlushDirtyDataRAID5DoneGetDataLocks);
    member->CacheFlags &= ~(TV_FLUSH_CHOICE_FLAGS | TV_FLUSH_ISSUED);
    member->ErrorReported = 0;
    member->FirstCopy = 0;
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
  }
  TV_ParityExpect(flush, n - 1);
  TV_TagGetLock(flush->ChildIocs[n - 1]);
}

// ---- The choice -----------------------------------------------------------------------------------

// The tag holds [first, last] of its line valid, with a buffer for every quarter of it.
static bool TV_TagHoldsRange(const TV_IOC* member, uint32_t first, uint32_t last) {
  const TV_CacheTag* tag = member->pTag;
  const uint32_t q = TV_ParityQuarter(member);
  if (!tag || !TV_TagSectorsValid(tag, first, last - first + 1)) return false;
  for (uint32_t k = first / q; k <= last / q; k++)
    if (!tag->Image.BufferAddress[k]) return false;
  return true;
}

// Nothing is left to write: every line is let go of and the flush ends without IO.
static void TV_FlushNothingDirty(TV_IOC* flush) {
  for (uint32_t i = 0; i < flush->ChildCount; i++) TV_FlushFreeTag(flush->ChildIocs[i]);
  TV_FlushEnd(flush, TV_STATUS_SUCCESS);
}

void TV_FlushDirtyDataRAID5DoneGetDataLocks(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  const uint32_t n = flush->ChildCount, U = TV_ParityUnit(flush), q = TV_ParityQuarter(flush);
  TV_IOC* parity = flush->ChildIocs[n - 1];
  if (parity->pTag && TV_TagHasDirtyData(parity->pTag)) {
    TV_WriteHoleFlush(flush);
    return;
  }
  TV_TagDirtySummary* rec = TV_DirtySummaries;
  uint32_t Fc = 0, Vc = 0, Dc = 0, failed = 0;
  for (uint32_t i = 0; i < n; i++) {
    TV_GetTagDirtyRange(flush->ChildIocs[i], &rec[i]);
    if (i + 1 == n) continue;
    Fc += rec[i].FullyDirty;
    Vc += rec[i].AllValid;
    Dc += rec[i].AnyDirty;
  }
  // A member that cannot take the write counts as failed when it holds dirty data or is the
  // parity; so does one whose earlier read failed (a medium error left by a per-unit pass).
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    if (!TV_FlushMapMember(m)) {
      if (rec[i].AnyDirty || i + 1 == n)
        failed++;
      else
        m->Flags &= ~TV_IOC_MEMBER_MISSING;
      continue;
    }
    if (m->Status != TV_STATUS_SUCCESS) {
      failed++;
      flush->ParityFailedMember = (uint16_t)i;
    }
  }
  if (!Dc) {
    TV_FlushNothingDirty(flush);
    return;
  }
  uint32_t Fmin = U, Lmax = 0;
  for (uint32_t i = 0; i + 1 < n; i++) {
    if (!rec[i].AnyDirty) continue;
    Fmin = rec[i].FirstDirty < Fmin ? rec[i].FirstDirty : Fmin;
    Lmax = rec[i].LastDirty > Lmax ? rec[i].LastDirty : Lmax;
  }
  const uint32_t Fq = Fmin - Fmin % q, Lq = Lmax | (q - 1);
  const uint32_t Bq = (Lmax + q - 1) / q - Fmin / q + 1;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    m->CacheFlags &= ~(TV_FLUSH_CHOICE_FLAGS | TV_FLUSH_ISSUED);
    if (rec[i].AllValid || TV_TagHoldsRange(m, Fq, Lq))
      m->CacheFlags |= TV_FLUSH_RANGE_CACHED;
    else
      m->CacheFlags |= rec[i].AnyDirty ? TV_FLUSH_READ_MERGE : TV_FLUSH_READ_CLEAN;
    if (rec[i].AnyDirty) m->CacheFlags |= TV_FLUSH_DIRTY;
  }
  if (Vc == n - 1 && Fc == n - 1) {
    TV_LazyWriterSingleSteps++;  // the lazy writer ends its pass after its next start
    TV_IoStatistics.FullStripeWrites++;
    parity->Callback = TV_FlushDirtyDataRAID5DoneGetParityMemory;
    TV_GetDataMemoryBlocking(parity, &parity->SgList, TV_PARITY_QUARTERS, 0, nullptr);
    return;
  }
  const uint32_t M = n + Dc - Vc, R = 2 * Dc + 1 + (rec[n - 1].AllValid ? 1 : 0);
  if (M < R || failed || (flush->pLd->ArrayFlags & TV_ARRAY_FLAG_WHOLE_STRIPE)) {
    for (uint32_t i = 0; i < n; i++) {
      TV_IOC* m = flush->ChildIocs[i];
      m->LineLba = TV_UnitStart(m) + Fq;
      m->SectorCount = Lq - Fq + 1;
    }
    TV_IoStatistics.MergedStripeFlushes++;
    TV_GetDataMemoryBlocking(flush, &flush->SgList, Bq * n, 0, TV_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory);
    return;
  }
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    const uint64_t unit = TV_UnitStart(m);
    m->SavedLineLba = unit;
    m->SavedSectorCount = U;
    if (i + 1 == n) {
      m->LineLba = unit + Fmin;
      m->SectorCount = Lmax - Fmin + 1;
    } else if (rec[i].AnyDirty) {
      m->LineLba = unit + rec[i].FirstDirty;
      m->SectorCount = rec[i].LastDirty - rec[i].FirstDirty + 1;
    }
  }
  TV_IoStatistics.PerUnitStripeFlushes++;
  const uint32_t Nm = Dc + ((parity->CacheFlags & TV_FLUSH_RANGE_CACHED) ? 0 : 1);
  TV_GetDataMemoryBlocking(flush, &flush->SgList, Bq * Nm, 0,
                           TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory);
}

// ---- Full-stripe flush and the writes of a stripe ----------------------------------------------

static void TV_FlushDirtyDataRAID5DoneGetParityMemory(TV_IOC* parity) {
  TV_IOC* flush = parity->pParent;
  const uint32_t n = flush->ChildCount;
  for (uint32_t i = 0; i + 1 < n; i++) {
    TV_IOC* data = flush->ChildIocs[i];
    TV_FlushListTagQuarters(data, 0, TV_PARITY_QUARTERS);  // wholly dirty: every quarter is there
    parity->SourceLists[i] = &data->SgList;
  }
  parity->SgList.pNext = nullptr;
  TV_ParityXor(flush, &parity->SgList, parity->SourceLists, n - 1, TV_ParityUnit(flush), TV_SGOP_OVERWRITE,
               TV_CachedStripeWriteDoneXor);
}

void TV_CachedStripeWriteDoneXor(TV_IOC* flush) {
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  if (flush->Status != TV_STATUS_SUCCESS) flush->ErrorReported = 1;  // no parity: nothing is written
  TV_FlushIssueStripeWrites(flush);
}

bool TV_FlushWaitsForCommit(TV_IOC* flush, TV_IocCallback resume) {
  bool leftOut = false;
  for (uint32_t i = 0; i < flush->ChildCount && !leftOut; i++) leftOut = !TV_FlushMapMember(flush->ChildIocs[i]);
  if (!leftOut) return false;
  flush->Status = TV_STATUS_SUCCESS;
  return TV_WaitForCommitBeforeWrites(flush, resume);
}

// After the commit the flush waited for: a failed one leaves the stripe unwritten.
static void TV_FlushStripeWritesAfterCommit(TV_IOC* flush) {
  if (flush->Status != TV_STATUS_SUCCESS) flush->ErrorReported = 1;
  TV_FlushIssueStripeWrites(flush);
}

void TV_FlushIssueStripeWrites(TV_IOC* flush) {
  if (!flush->ErrorReported && TV_FlushWaitsForCommit(flush, TV_FlushStripeWritesAfterCommit)) return;
  const uint32_t n = flush->ChildCount;
  const bool failed = flush->ErrorReported != 0;
  TV_FlushPhase phase{};
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    m->CacheFlags &= ~TV_FLUSH_ISSUED;
    m->pSgSegment = &m->SgList;
    m->SgIndex = 0;
    m->SgOffset = (uint32_t)(m->LineLba % TV_ParityQuarter(m)) * TV_ParitySectorBytes(m);
    const bool mapped = TV_ParityMapMember(m, TV_IOC_WRITE, TV_CachedStripeWriteWritesDone);
    const bool wanted = i + 1 == n || (m->CacheFlags & TV_FLUSH_DIRTY);
    TV_FlushPhaseAdd(&phase, m, !failed && mapped && wanted);
  }
  // The new parity is in the line's image before any write can reach a member.
  TV_IOC* parity = flush->ChildIocs[n - 1];
  if (parity->CacheFlags & TV_FLUSH_ISSUED) {
    TV_TagMarkDirty(parity);
    TV_OpenWriteHoles++;
    flush->ParityCachedBits |= TV_FLUSH_HOLE_OPEN;
  }
  TV_FlushPhaseStart(flush, &phase);
}

void TV_CachedStripeWriteWritesDone(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  const uint32_t n = flush->ChildCount;
  if (flush->ParityCachedBits & TV_FLUSH_HOLE_OPEN) {
    flush->ParityCachedBits &= ~TV_FLUSH_HOLE_OPEN;
    if (TV_OpenWriteHoles) TV_OpenWriteHoles--;
  }
  uint32_t failed = 0;
  if (!flush->ErrorReported) {
    for (uint32_t i = 0; i < n; i++)
      if (flush->ChildIocs[i]->CacheFlags & TV_FLUSH_ISSUED)
        TV_INJECTION_POINT(TV_CachedStripeWriteWritesDone, flush->ChildIocs[i]);
    failed = TV_ParityClassify(flush, n, TV_FLUSH_WRITE_FAIL, nullptr);
  }
  const uint32_t status = flush->ErrorReported || failed >= 2 ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS;
  TV_FlushEndAfterCommit(flush, status, TV_EndStripeFlush);
}

void TV_FlushEndAfterCommit(TV_IOC* flush, uint32_t status, TV_IocCallback end) {
  flush->Status = status;
  // The lines stay dirty until the members' caches flushed what the stripe wrote, and after a
  // member missed until its element failure is committed.
  if (status == TV_STATUS_SUCCESS) {
    TV_AwaitMemberFlush(flush, end);
    return;
  }
  end(flush);
}

// The lines of a written stripe leave the cache.
static void TV_EndStripeFlush(TV_IOC* flush) {
  const uint32_t n = flush->ChildCount, status = flush->Status;
  if (status != TV_STATUS_SUCCESS) TV_FlushPostDropped(flush);
  for (uint32_t i = 0; i < n; i++) {
    TV_FlushEmptyLine(flush->ChildIocs[i]);
    TV_SettleFlushTag(flush->ChildIocs[i], TV_FLUSH_TAG_GHOST);
  }
  TV_FlushEnd(flush, status);
}

// ---- Write-hole flush ----------------------------------------------------------------------------

// The next run of dirty sectors of the member's line at or after `from` that the tag holds data
// for: [*first, *end). 0 when there is none.
static uint32_t TV_NextDirtyRun(const TV_IOC* member, uint32_t from, uint32_t* first, uint32_t* end) {
  const TV_CacheTag* tag = member->pTag;
  const uint32_t U = TV_ParityUnit(member), q = TV_ParityQuarter(member);
  auto dirty = [&](uint32_t s) {
    return tag->Image.BufferAddress[s / q] && ((tag->Image.DirtyMask[s / q] >> (s % q)) & 1);
  };
  if (!tag) return 0;
  uint32_t s = from;
  while (s < U && !dirty(s)) s++;
  if (s == U) return 0;
  *first = s;
  while (s < U && dirty(s)) s++;
  *end = s;
  return 1;
}

// Points the member IO at the run [first, end) of its unit, its list the tag's own buffers.
static void TV_AimAtRun(TV_IOC* member, uint64_t unit, uint32_t first, uint32_t end) {
  const uint32_t q = TV_ParityQuarter(member);
  member->LineLba = unit + first;
  member->SectorCount = end - first;
  TV_FlushListTagQuarters(member, first / q, (end - 1) / q - first / q + 1);
  member->pSgSegment = &member->SgList;
  member->SgIndex = 0;
  member->SgOffset = (first % q) * TV_ParitySectorBytes(member);
}

static void TV_WriteHoleFlushAfterCommit(TV_IOC* flush) {
  if (flush->Status != TV_STATUS_SUCCESS) {
    TV_EndStripeFlush(flush);
    return;
  }
  TV_WriteHoleFlush(flush);
}

static void TV_WriteHoleFlush(TV_IOC* flush) {
  if (TV_FlushWaitsForCommit(flush, TV_WriteHoleFlushAfterCommit)) return;
  const uint32_t n = flush->ChildCount;
  TV_FlushPhase phase{};
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* m = flush->ChildIocs[i];
    const uint64_t unit = TV_UnitStart(m);
    m->SavedLineLba = unit;
    m->CacheFlags &= ~(TV_FLUSH_CHOICE_FLAGS | TV_FLUSH_ISSUED);
    uint32_t first = 0, end = 0;
    const bool run = TV_NextDirtyRun(m, 0, &first, &end);
    if (run) {
      TV_AimAtRun(m, unit, first, end);
    } else {
      m->SectorCount = 0;
    }
    const bool mapped = TV_ParityMapMember(m, TV_IOC_WRITE, TV_WriteHoleFinishWrite);
    if (!run) continue;
    TV_FlushPhaseAdd(&phase, m, mapped);
  }
  if (!phase.Arrivals && !phase.Issued) TV_FlushPhaseAdd(&phase, flush->ChildIocs[n - 1], false);  // nothing to write
  TV_FlushPhaseStart(flush, &phase);
}

// Each member writes its dirty runs one after the other; the last one's arrival is counted.
static void TV_WriteHoleFinishWrite(TV_IOC* member) {
  if ((member->CacheFlags & TV_FLUSH_ISSUED) && member->Status == TV_STATUS_SUCCESS) {
    const uint64_t unit = member->SavedLineLba;
    uint32_t first = 0, end = 0;
    if (TV_NextDirtyRun(member, (uint32_t)(member->LineLba - unit) + member->SectorCount, &first, &end)) {
      TV_AimAtRun(member, unit, first, end);
      if (TV_ParityMapMember(member, TV_IOC_WRITE, TV_WriteHoleFinishWrite)) {
        TV_DoBusIo(member);
        return;
      }
    }
  }
  if (!TV_ParityArrive(member)) return;
  TV_IOC* flush = member->pParent;
  const uint32_t n = flush->ChildCount;
  const uint32_t failed = TV_ParityClassify(flush, n, TV_WRITE_HOLE_FAIL, nullptr);
  TV_FlushEndAfterCommit(flush, failed >= 2 ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS, TV_EndStripeFlush);
}
