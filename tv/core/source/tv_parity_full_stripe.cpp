// Full-stripe write: one whole stripe of a RAID5 or RAID50 array written without reading anything.
// The host data of the n - 1 data units is copied into 16 KiB buffers, the parity unit is the XOR
// of those buffers, and all n members are written at once. Afterwards the data units stay cached
// as clean lines where nothing else wants the buffers or tags.
//
// Serialised path (the generic path grants the n member IOs):
//   TV_UncachedStripeWriteDoneGetIocs (member IOs, parity tag lock) -> TV_UncachedStripeWriteDoneParityLock
//   (data tag locks) -> TV_UncachedStripeWriteDoneGetLocks (stale cached data dropped, 4n buffers) ->
//   TV_UncachedStripeWriteDoneGetBuffers (host copies) -> TV_UncachedStripeWriteDoneMemoryTransfer (XOR)
//   -> TV_UncachedStripeWriteDoneXor (member writes) -> TV_UncachedStripeWriteWritesDone (status, tags, end).
// NVMe path (the stripe lock is held): TV_StartUncachedStripeWriteNVMe and the twins of the same
// steps, without tags, with NVMe buffers and the XOR done in place.
//
// A stripe whose host copies or XOR did not succeed writes no member: the piece ends with 58 when
// that was the status found, else 25, and nothing of its data stays cached.
#include "tv/parity.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/element_errors.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/statistics.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

#define TV_FULL_STRIPE_FAIL "FAIL at TV_UncachedStripeWriteWritesDone() dev:%d blk:%d size:%d\n"

static void TV_UncachedStripeWriteDoneGetLocks(TV_IOC* member);
static void TV_EndStripeWrite(TV_IOC* stripe);
static void TV_UncachedStripeWriteDoneGetBuffers(TV_IOC* stripe);
static void TV_UncachedStripeWriteDoneGetIocsNVMe(TV_IOC* stripe);
static void TV_UncachedStripeWriteDoneGetLocksNVMe(TV_IOC* member);
static void TV_UncachedStripeWriteDoneGetBuffersNVMe(TV_IOC* stripe);
static void TV_UncachedStripeWriteDoneMemoryTransferNVMe(TV_IOC* member);
static void TV_UncachedStripeWriteDoneXorNVMe(TV_IOC* stripe);
static void TV_UncachedStripeWriteWritesDoneNVMe(TV_IOC* member);

// Data member IO i takes unit i of the stripe at the host position 64 KiB x i into the piece;
// the parity member IO (last) addresses the stripe's first block with the parity bit.
static void TV_SetUpStripeMembers(TV_IOC* stripe, TV_IocCallback parityNext, TV_IocCallback dataNext) {
  const uint32_t n = stripe->ChildCount, U = TV_ParityUnit(stripe);
  const uint64_t S = stripe->LineLba;
  TV_IOC* parity = stripe->ChildIocs[n - 1];
  TV_ParitySetUpMember(stripe, parity, S, U, 1, parityNext);
  parity->pSgSegment = stripe->pSgSegment;
  parity->SgIndex = stripe->SgIndex;
  parity->SgOffset = stripe->SgOffset;
  TV_SglSegment* segment = stripe->pSgSegment;
  uint32_t index = stripe->SgIndex, offset = stripe->SgOffset;
  for (uint32_t i = 0; i + 1 < n; i++) {
    TV_IOC* data = stripe->ChildIocs[i];
    TV_ParitySetUpMember(stripe, data, S + (uint64_t)i * U, U, 0, dataNext);
    if (i) TV_SgAdvance(&segment, &index, &offset, TV_PARITY_UNIT_BYTES);  // a short list fails the copy
    data->pSgSegment = segment;
    data->SgIndex = index;
    data->SgOffset = offset;
  }
  TV_ParityExpect(stripe, n - 1);
}

// A copy that did not succeed keeps the stripe from being written; 58 is passed on as it is.
static void TV_NoteCopyResult(TV_IOC* member) {
  TV_IOC* stripe = member->pParent;
  if (member->Status == TV_STATUS_SUCCESS || stripe->Status == TV_STATUS_NOT_ISSUED) return;
  stripe->Status = member->Status == TV_STATUS_NOT_ISSUED ? TV_STATUS_NOT_ISSUED : TV_STATUS_UNAVAILABLE;
}

// The XOR's sources: the data member IOs' own lists, kept in data member IO 0.
static TV_SglSegment** TV_StripeSources(TV_IOC* stripe) {
  const uint32_t n = stripe->ChildCount;
  TV_SglSegment** sources = stripe->ChildIocs[0]->SourceLists;
  for (uint32_t i = 0; i + 1 < n; i++) sources[i] = &stripe->ChildIocs[i]->SgList;
  return sources;
}

// Each member IO goes out from its own buffers as soon as it is mapped (a refused one arrives at
// once); none can complete the count before the last one is out, after which the stripe IOC
// belongs to the completions.
static void TV_IssueStripeWrites(TV_IOC* stripe, TV_IocCallback done, bool nvme) {
  const uint32_t n = stripe->ChildCount;
  TV_IOC* members[TV_IOC_MAX_CHILDREN];
  for (uint32_t i = 0; i < n; i++) members[i] = stripe->ChildIocs[i];
  TV_ParityExpect(stripe, n);
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* member = members[i];
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
    if (!TV_ParityMapMember(member, TV_IOC_WRITE, done)) {
      done(member);
    } else if (nvme) {
      member->PathFlags |= TV_PATH_PARITY_TRANSFER;
      TV_DoBusIoNVMe(member);
    } else {
      TV_DoBusIo(member);
    }
  }
}

static uint32_t TV_StripeWriteStatus(uint32_t failed) {
  return failed >= 2 ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS;
}

// ---- Serialised path -------------------------------------------------------------------------------

void TV_UncachedStripeWriteDoneGetIocs(TV_IOC* stripe) {
  TV_SetUpStripeMembers(stripe, TV_UncachedStripeWriteDoneParityLock, TV_UncachedStripeWriteDoneGetLocks);
  TV_TagGetLock(stripe->ChildIocs[stripe->ChildCount - 1]);
}

static void TV_UncachedStripeWriteDoneGetLocks(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t n = stripe->ChildCount;
  stripe->ChildrenCompletedIo = 0;
  // Whatever the lines held is older than this write.
  for (uint32_t i = 0; i + 1 < n; i++) TV_ReleaseTagBuffers(stripe->ChildIocs[i]->pTag);
  TV_CacheTag* parityTag = stripe->ChildIocs[n - 1]->pTag;
  if ((stripe->pLd->CacheSetting & TV_CACHE_WRITE_BACK) && TV_TagHasDirtyData(parityTag))
    TV_ReleaseTagBuffers(parityTag);
  TV_GetDataMemoryBlocking(stripe, &stripe->SgList, TV_PARITY_QUARTERS * n, 0,
                           TV_UncachedStripeWriteDoneGetBuffers);
}

static void TV_UncachedStripeWriteDoneGetBuffers(TV_IOC* stripe) {
  const uint32_t n = stripe->ChildCount;
  TV_IOC* members[TV_IOC_MAX_CHILDREN];
  for (uint32_t i = 0; i < n; i++) {
    members[i] = stripe->ChildIocs[i];
    TV_ParityTakeBuffers(members[i], TV_PARITY_QUARTERS);
  }
  TV_ParityExpect(stripe, n - 1);
  // The last copy may carry the machine on: the stripe IOC is not touched after it.
  for (uint32_t i = 0; i + 1 < n; i++) TV_ParityCopyFromHost(members[i], TV_UncachedStripeWriteDoneMemoryTransfer);
}

void TV_UncachedStripeWriteDoneMemoryTransfer(TV_IOC* member) {
  TV_StatLower(&TV_IoStatistics.MemoryMovesInFlight);
  TV_NoteCopyResult(member);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t n = stripe->ChildCount;
  TV_SglSegment** sources = TV_StripeSources(stripe);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndMachine(stripe, stripe->Status, nullptr);
    return;
  }
  TV_ParityXor(stripe, &stripe->ChildIocs[n - 1]->SgList, sources, n - 1, TV_ParityUnit(stripe), TV_SGOP_OVERWRITE,
               TV_UncachedStripeWriteDoneXor);
}

void TV_UncachedStripeWriteDoneXor(TV_IOC* stripe) {
  TV_StatLower(&TV_IoStatistics.XorsInFlight);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndMachine(stripe, TV_STATUS_UNAVAILABLE, nullptr);
    return;
  }
  TV_IssueStripeWrites(stripe, TV_UncachedStripeWriteWritesDone, false);
}

void TV_UncachedStripeWriteWritesDone(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t n = stripe->ChildCount;
  for (uint32_t i = 0; i < n; i++)
    if (!(stripe->ChildIocs[i]->Flags & TV_IOC_MEMBER_MISSING))
      TV_INJECTION_POINT(TV_UncachedStripeWriteWritesDone, stripe->ChildIocs[i]);
  const uint32_t failed = TV_ParityClassify(stripe, n, TV_FULL_STRIPE_FAIL, nullptr);
  stripe->Status = TV_StripeWriteStatus(failed);
  // A stripe written without a member ends once the member's element failure is committed: the
  // member must not come back current with its old data.
  if (failed == 1 && TV_WaitForDriveErrorCommit(stripe, TV_EndStripeWrite))
    return;
  TV_EndStripeWrite(stripe);
}

// A stripe the host is told failed leaves nothing of its data in the cache.
static void TV_EndStripeWrite(TV_IOC* stripe) {
  const uint32_t n = stripe->ChildCount, status = stripe->Status;
  uint32_t ends[TV_IOC_MAX_CHILDREN];
  for (uint32_t i = 0; i < n; i++) ends[i] = status == TV_STATUS_SUCCESS ? TV_PARITY_TAG_CLEAN : TV_PARITY_TAG_DROP;
  TV_ParityEndMachine(stripe, status, ends);
}

// ---- NVMe path -------------------------------------------------------------------------------------

void TV_StartUncachedStripeWriteNVMe(TV_IOC* stripe) {
  stripe->ChildCount = TV_ParityMembers(stripe);
  stripe->Callback = TV_UncachedStripeWriteDoneGetIocsNVMe;
  TV_NVMeGetIocs(stripe, stripe->ChildIocs, stripe->ChildCount);
}

static void TV_UncachedStripeWriteDoneGetIocsNVMe(TV_IOC* stripe) {
  TV_SetUpStripeMembers(stripe, TV_StripeReadDoneGetParityLockNVMe, TV_UncachedStripeWriteDoneGetLocksNVMe);
  TV_IOC* parity = stripe->ChildIocs[stripe->ChildCount - 1];
  parity->Callback(parity);
}

static void TV_UncachedStripeWriteDoneGetLocksNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  TV_ParityReserveNVMe(stripe, TV_PARITY_QUARTERS * stripe->ChildCount, TV_UncachedStripeWriteDoneGetBuffersNVMe);
}

static void TV_UncachedStripeWriteDoneGetBuffersNVMe(TV_IOC* stripe) {
  const uint32_t n = stripe->ChildCount;
  TV_IOC* members[TV_IOC_MAX_CHILDREN];
  TV_SglPosition cursor = {&stripe->SgListNVMe, 0, 0};
  for (uint32_t i = 0; i < n; i++) {
    members[i] = stripe->ChildIocs[i];
    TV_ParityHandOutNVMe(&cursor, members[i], TV_PARITY_QUARTERS);
  }
  TV_ParityExpect(stripe, n - 1);
  for (uint32_t i = 0; i + 1 < n; i++) {
    TV_ParityCopyFromHostNVMe(members[i]);
    TV_UncachedStripeWriteDoneMemoryTransferNVMe(members[i]);
  }
}

// The copies run one after another on this processor: the status is noted without interlocks.
static void TV_UncachedStripeWriteDoneMemoryTransferNVMe(TV_IOC* member) {
  TV_NoteCopyResult(member);
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  const uint32_t n = stripe->ChildCount;
  TV_SglSegment** sources = TV_StripeSources(stripe);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndMachineNVMe(stripe, stripe->Status, 0);
    return;
  }
  TV_ParityXorNVMe(stripe, &stripe->ChildIocs[n - 1]->SgList, sources, n - 1, TV_ParityUnit(stripe),
                   TV_SGOP_OVERWRITE);
  if (stripe->Status != TV_STATUS_SUCCESS) {
    TV_ParityEndMachineNVMe(stripe, TV_STATUS_UNAVAILABLE, 0);
    return;
  }
  TV_UncachedStripeWriteDoneXorNVMe(stripe);
}

static void TV_UncachedStripeWriteDoneXorNVMe(TV_IOC* stripe) {
  TV_IssueStripeWrites(stripe, TV_UncachedStripeWriteWritesDoneNVMe, true);
}

static void TV_UncachedStripeWriteWritesDoneNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* stripe = member->pParent;
  uint64_t reports = 0;
  const uint32_t failed = TV_ParityClassify(stripe, stripe->ChildCount, TV_FULL_STRIPE_FAIL, &reports);
  TV_ParityEndMachineNVMe(stripe, TV_StripeWriteStatus(failed), reports);
}
