// Degraded read of one line piece of a parity array: the generic read path hands over a read IOC
// whose member was refused or whose read failed; the same quarters of the other n - 1 members of
// the stripe are read and XORed into the failed member's buffers, which go back to the read IOC
// for the generic step that was waiting (after a medium error, the bad-block repair read, which
// then rewrites the block). Two or more members without data go through the sector recovery, as
// does a row whose parity may not match its data (written before a power cut, not yet resynced).
//
// Serialised path (the read IOC holds its tag lock on entry and gets it back at the end):
//   TV_StartReadRebuild (buffers and lock given up, n member IOs) -> TV_ReadRebuildDoneGetIocs
//   (parity tag lock) -> TV_UncachedStripeWriteDoneParityLock (data tag locks) ->
//   TV_ReadRebuildDoneGetDataLocks (4n buffers) -> TV_ReadRebuildDoneReserveBufferSpace (lists,
//   cache hits, reads) -> TV_ReadRebuildDoneRead (XOR or sector recovery) -> TV_ReadRebuildDoneXor
//   (hand-back, tags settled, the generic step resumed).
// NVMe path (the stripe lock is held): the twins without tags, every survivor read.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/init.h"
#include "tv/generic_io.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv_generic_io_private.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

#define TV_REBUILD_READ_FAIL "FAIL but continue rebuild TV_ReadRebuildDoneRead() dev:%d blk:%d size:%d\n"
#define TV_READ_REBUILD_XOR_RUNNING 0x4u  // ParityCachedBits: the rebuild's XOR was started
#define TV_REBUILD_READ_FAIL_NVME "FAIL but continue rebuild TV_ReadRebuildDoneReadNVMe() dev:%d blk:%d size:%d\n"

static void TV_ReadRebuildDoneGetIocs(TV_IOC* read);
static void TV_ReadRebuildDoneGetDataLocks(TV_IOC* member);
static void TV_ReadRebuildDoneReserveBufferSpace(TV_IOC* read);
static void TV_ReadRebuildDoneGetIocsNVMe(TV_IOC* read);
static void TV_ReadRebuildDoneGetDataLocksNVMe(TV_IOC* member);
static void TV_ReadRebuildDoneReserveBufferSpaceNVMe(TV_IOC* read);
static void TV_ReadRebuildDoneReadNVMe(TV_IOC* member);
static void TV_ReadRebuildDoneXorNVMe(TV_IOC* read);

namespace {

// The failed read's range: from the start of its first quarter, SectorCount sectors (whole
// quarters), at q0 of its unit; f is the unit's place among the data units of the stripe.
struct TV_RebuildShape {
  uint64_t B, S;
  uint32_t n, U, Q, q0, f, quarters;
};

TV_RebuildShape TV_ShapeOf(const TV_IOC* read) {
  TV_RebuildShape g;
  g.n = TV_ParityMembers(read);
  g.U = TV_ParityUnit(read);
  g.Q = TV_ParityQuarter(read);
  g.B = read->LineLba - read->LineLba % g.Q;
  const uint64_t W = (uint64_t)(g.n > 1 ? g.n - 1 : 1) * g.U;
  g.S = g.B - g.B % W;
  g.q0 = (uint32_t)(g.B % g.U);
  g.f = (uint32_t)((g.B - g.S) / g.U);
  g.quarters = read->SectorCount / g.Q;
  if (g.quarters > TV_PARITY_QUARTERS - g.q0 / g.Q) g.quarters = TV_PARITY_QUARTERS - g.q0 / g.Q;
  return g;
}

// Member IO i reads data unit i (the parity member IO, last, the parity unit) over the read's
// quarters into its own buffers.
void TV_SetUpRebuildMembers(TV_IOC* read, TV_IocCallback parityNext, TV_IocCallback dataNext) {
  const TV_RebuildShape g = TV_ShapeOf(read);
  for (uint32_t i = 0; i < g.n; i++) {
    TV_IOC* member = read->ChildIocs[i];
    const bool parity = i + 1 == g.n;
    TV_ParitySetUpMember(read, member, (parity ? g.S : g.S + (uint64_t)i * g.U) + g.q0, g.quarters * g.Q, parity,
                         parity ? parityNext : dataNext);
    member->Flags2 &= ~TV_IOC2_COPY_MASK;
    member->CacheFlags &= ~(TV_PARITY_FROM_TAG | TV_CACHE_LINE_DIRTY);
    member->ErrorReported = 0;
    member->pSgSegment = &member->SgList;
    member->SgIndex = member->SgOffset = 0;
  }
  read->ParityFailedMember = (uint16_t)g.f;
  read->ParityQuarters = (uint8_t)g.quarters;
}

// Members without data: refused ones (member IO f among them) and failed reads.
uint32_t TV_BadMembers(const TV_IOC* read) {
  uint32_t bad = 0;
  for (uint32_t i = 0; i < read->ChildCount; i++) {
    const TV_IOC* member = read->ChildIocs[i];
    bad += (member->Flags & TV_IOC_MEMBER_MISSING) || member->Status != TV_STATUS_SUCCESS;
  }
  return bad;
}

// Prints a survivor read that failed; its element error is the generic path's business.
void TV_NoteFailedSurvivor(const TV_IOC* member, const char* message) {
  if ((member->Flags & TV_IOC_MEMBER_MISSING) || member->Status == TV_STATUS_SUCCESS) return;
  TV_PRINT(message, member->Handle, (uint32_t)member->LineLba, member->SectorCount);
}

// Member IO f's buffers become the read IOC's list, which starts at them; entries past them are
// cleared so that nothing later finds a stale buffer there.
void TV_HandBack(TV_IOC* read, TV_IOC* failed, uint32_t memId) {
  TV_SglSegment* list = &read->SgList;
  const uint32_t q = read->ParityQuarters;
  for (uint32_t j = 0; j < TV_SGL_ENTRIES; j++) {
    list->Entries[j] = j < q ? failed->SgList.Entries[j] : TV_SglEntry{};
    failed->SgList.Entries[j] = TV_SglEntry{};
  }
  failed->SgList.EntryCount = 0;
  list->EntryCount = (uint8_t)q;
  list->MemId = memId;
  list->pNext = nullptr;
  read->pSgSegment = list;
  read->SgIndex = read->SgOffset = 0;
}

// The read IOC takes member IO f's place on the line's tag: holder, sharer links and all.
void TV_TakeOverTagHold(TV_IOC* read, TV_IOC* failed) {
  TV_CacheTag* tag = failed->pTag;
  read->pTag = tag;
  read->pTagPrev = failed->pTagPrev;
  read->pTagNext = failed->pTagNext;
  if (read->pTagPrev) read->pTagPrev->pTagNext = read;
  if (read->pTagNext) read->pTagNext->pTagPrev = read;
  if (tag && tag->pHolder == failed) tag->pHolder = read;
  if (tag && tag->pLastSharer == failed) tag->pLastSharer = read;
  failed->pTag = nullptr;
  failed->pTagPrev = failed->pTagNext = nullptr;
}

void TV_CountLookup(bool parity, bool hit) {
  if (parity) {
    TV_IoStatistics.ParityOldValueLookups++;
    TV_IoStatistics.ParityOldValueHits += hit;
  } else {
    TV_IoStatistics.DataOldValueLookups++;
    TV_IoStatistics.DataOldValueHits += hit;
  }
}

// The read IOC's line with the rebuilt data, when the line holds no dirty data: on success its
// quarters become valid data; otherwise nothing of it is valid any more, so no later read takes
// an unrebuilt sector from the cache.
void TV_SettleReadLine(TV_IOC* read) {
  TV_CacheTag* tag = read->pTag;
  if (!tag || TV_TagHasDirtyData(tag) || read->SavedCallback == TV_GenericIoFinishIoUnbuffered) return;
  if (read->Status == TV_STATUS_SUCCESS) {
    const uint64_t lineLba = read->LineLba;
    const uint32_t sectors = read->SectorCount;
    const TV_RebuildShape g = TV_ShapeOf(read);
    read->LineLba = g.B;
    read->SectorCount = g.quarters * g.Q;
    TV_TagInstallBuffers(read);
    read->LineLba = lineLba;
    read->SectorCount = sectors;
    return;
  }
  for (uint32_t& mask : tag->ValidMask) mask = 0;
}

}  // namespace

// ---- Serialised path -------------------------------------------------------------------------------

void TV_StartReadRebuild(TV_IOC* read) {
  const uint32_t n = TV_ParityMembers(read);
  if (n < 3 || n > TV_IOC_MAX_CHILDREN || !read->pTag) {
    read->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(read);
    return;
  }
  const TV_RebuildShape g = TV_ShapeOf(read);
  read->FirstCopy = (uint16_t)g.f;
  // A failure of a member that was there was printed and reported by the generic step; a
  // medium error is repaired from the rebuilt data.
  if (!(read->Flags & TV_IOC_MEMBER_MISSING) && read->Status == TV_STATUS_MEDIUM_ERROR) {
    TV_PRINT("TV_StartReadRebuild() media error dev:0x%x blk:0x%x size:0x%x\n", read->Handle, (uint32_t)read->LineLba,
             read->SectorCount);
    read->Flags |= TV_IOC_REPAIR_PENDING;
    read->RepairCallback = read->Callback;
    read->Callback = TV_GenericIoAttemptBBRFinishRead;
  }
  read->SavedCallback = read->Callback;
  read->Status = TV_STATUS_SUCCESS;
  // The line's data goes: a dirty line keeps its newer data, a clean one keeps nothing.
  TV_ReturnPieceBuffers(read);
  if (!TV_TagHasDirtyData(read->pTag)) TV_ReleaseTagBuffers(read->pTag);
  read->Flags &= ~TV_IOC_MEMBER_MISSING;
  TV_TagReleaseLock(read);
  read->ChildCount = n;
  read->Callback = TV_ReadRebuildDoneGetIocs;
  TV_GetIocs(read, read->ChildIocs, n);
}

static void TV_ReadRebuildDoneGetIocs(TV_IOC* read) {
  TV_SetUpRebuildMembers(read, TV_UncachedStripeWriteDoneParityLock, TV_ReadRebuildDoneGetDataLocks);
  TV_ParityExpect(read, read->ChildCount - 1);
  TV_TagGetLock(read->ChildIocs[read->ChildCount - 1]);
}

static void TV_ReadRebuildDoneGetDataLocks(TV_IOC* member) {
  if (!TV_ParityArrive(member)) return;
  TV_IOC* read = member->pParent;
  TV_GetDataMemoryBlocking(read, &read->SgList, TV_PARITY_QUARTERS * read->ChildCount, 0,
                           TV_ReadRebuildDoneReserveBufferSpace);
}

// Survivors valid and clean in the cache are not read; the failed member and refused ones arrive
// without a read; the others read their quarters into fresh buffers.
static void TV_ReadRebuildDoneReserveBufferSpace(TV_IOC* read) {
  const uint32_t n = read->ChildCount, q = read->ParityQuarters, f = read->ParityFailedMember;
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* member = read->ChildIocs[i];
    const bool parity = i + 1 == n;
    const bool hit = i != f && !TV_TagHasDirtyData(member->pTag) && TV_ParityListTagBuffers(member, q);
    if (!hit) TV_ParityTakeBuffers(member, q);
    const uint32_t mapped = TV_ParityMapMember(member, TV_IOC_READ, TV_ReadRebuildDoneRead);
    TV_CountLookup(parity, hit);
    if (hit) {
      member->Flags &= ~TV_IOC_MEMBER_MISSING;
      member->CacheFlags |= TV_PARITY_FROM_TAG;
      arrive[arrivals++] = member;
    } else if (!mapped || i == f) {
      member->Flags |= TV_IOC_MEMBER_MISSING;
      arrive[arrivals++] = member;
    } else {
      issue[issued++] = member;
    }
  }
  TV_ParityExpect(read, n);
  for (uint32_t k = 0; k < arrivals; k++) TV_ScheduleCallback(arrive[k]);
  for (uint32_t k = 0; k < issued; k++) TV_DoBusIo(issue[k]);
}

void TV_ReadRebuildDoneRead(TV_IOC* member) {
  if (!(member->Flags & TV_IOC_MEMBER_MISSING) && !(member->CacheFlags & TV_PARITY_FROM_TAG))
    TV_INJECTION_POINT(TV_ReadRebuildDoneRead, member);
  TV_NoteFailedSurvivor(member, TV_REBUILD_READ_FAIL);
  if (!TV_ParityArrive(member)) return;
  TV_IOC* read = member->pParent;
  if (TV_BadMembers(read) >= 2) {
    read->Callback = TV_ReadRebuildDoneXor;
    TV_StartSectorRecovery(read);
    return;
  }
  if (read->ErrorReported) {
    read->Callback = TV_ReadRebuildDoneXor;
    TV_ScheduleCallback(read);
    return;
  }
  // A member that could not read its range, over parity that may not match its data, is read again
  // a sector at a time: what it still gives is kept, and nothing is made from that parity alone.
  if ((read->Flags & TV_IOC_REPAIR_PENDING) && TV_ParityUntrusted(read)) {
    read->Callback = TV_ReadRebuildDoneXor;
    TV_StartSectorRecovery(read);
    return;
  }
  TV_IOC* failed = read->ChildIocs[read->ParityFailedMember];
  TV_SglSegment** sources = TV_ParitySourcesFor(read, failed);
  read->ParityCachedBits |= TV_READ_REBUILD_XOR_RUNNING;
  TV_ParityXor(read, &failed->SgList, sources, read->ChildCount - 1, read->ParityQuarters * TV_ParityQuarter(read),
               TV_SGOP_OVERWRITE, TV_ReadRebuildDoneXor);
}

// Entered from the XOR, from the sector recovery and after a reported failure.
void TV_ReadRebuildDoneXor(TV_IOC* read) {
  if (read->ParityCachedBits & TV_READ_REBUILD_XOR_RUNNING) {
    read->ParityCachedBits &= ~TV_READ_REBUILD_XOR_RUNNING;
    TV_StatLower(&TV_IoStatistics.XorsInFlight);
  }
  const uint32_t n = read->ChildCount, f = read->ParityFailedMember;
  if (read->Status == TV_STATUS_NOT_ISSUED && read->pParent) read->pParent->Status = TV_STATUS_NOT_ISSUED;
  if (read->ErrorReported && read->Status == TV_STATUS_SUCCESS) read->Status = TV_STATUS_REPAIR_SKIPPED;
  // After a sector recovery that had every sector, the survivors hold good data too.
  const bool recovered = !read->ErrorReported && read->Status == TV_STATUS_SUCCESS;
  TV_IOC* failed = read->ChildIocs[f];
  TV_HandBack(read, failed, TV_MemoryAreas[TV_MEMCID_DATA].MemId);
  TV_TakeOverTagHold(read, failed);
  read->CacheFlags &= ~TV_CACHE_FROM_CACHE;
  TV_SettleReadLine(read);
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* member = read->ChildIocs[i];
    if (i == f) continue;
    const bool good = recovered && !(member->Flags & TV_IOC_MEMBER_MISSING) &&
                      (member->Status == TV_STATUS_SUCCESS || member->Status == TV_STATUS_MEDIUM_ERROR);
    TV_ParitySettleReadTag(member, good, 0, 0);
  }
  for (uint32_t i = n; i-- > 0;) {
    TV_FreeIoc(read->ChildIocs[i]);
    read->ChildIocs[i] = nullptr;
  }
  read->ChildIocs[0] = read;
  read->ChildCount = 1;
  read->Callback = read->SavedCallback;
  if (read->Callback == TV_GenericIoFinishIoUnbuffered) {
    read->Callback = TV_GenericIoTransferBufferedReadData;
    TV_ScheduleCallback(read);
    return;
  }
  TV_ParityExpect(read, 1);
  const bool dirty = read->pTag && TV_TagHasDirtyData(read->pTag);
  if (dirty && read->Callback != TV_GenericIoMergeDirtyData && read->Callback != TV_GenericIoAttemptBBRFinishRead) {
    TV_GenericIoMergeDirtyData(read);  // the line's newer sectors over the rebuilt data
    return;
  }
  TV_ScheduleCallback(read);
}

// ---- NVMe path -------------------------------------------------------------------------------------

void TV_StartReadRebuildNVMe(TV_IOC* read) {
  const uint32_t n = TV_ParityMembers(read);
  if (n < 3 || n > TV_IOC_MAX_CHILDREN) {
    read->Status = TV_STATUS_UNAVAILABLE;
    read->Callback(read);
    return;
  }
  const TV_RebuildShape g = TV_ShapeOf(read);
  read->FirstCopy = (uint16_t)g.f;
  if (!(read->Flags & TV_IOC_MEMBER_MISSING) && read->Status == TV_STATUS_MEDIUM_ERROR) {
    TV_PRINT("TV_StartReadRebuildNVMe() media error dev:0x%x blk:0x%x size:0x%x\n", read->Handle,
             (uint32_t)read->LineLba, read->SectorCount);
    read->Flags |= TV_IOC_REPAIR_PENDING;
    read->RepairCallback = read->Callback;
    read->Callback = TV_GenericIoAttemptBBRFinishReadNVMe;
  }
  // The generic path reported a failed transfer already and marked it so; what counts from here
  // is whether the rebuild has every sector.
  read->ErrorReported = 0;
  read->SavedCallback = read->Callback;
  read->Status = TV_STATUS_SUCCESS;
  read->ParityReports = 0;
  TV_FreeSglNVMeBuffers(&read->SgList, nullptr);
  read->Flags &= ~TV_IOC_MEMBER_MISSING;
  read->ChildCount = n;
  read->Callback = TV_ReadRebuildDoneGetIocsNVMe;
  TV_NVMeGetIocs(read, read->ChildIocs, n);
}

static void TV_ReadRebuildDoneGetIocsNVMe(TV_IOC* read) {
  TV_SetUpRebuildMembers(read, TV_StripeReadDoneGetParityLockNVMe, TV_ReadRebuildDoneGetDataLocksNVMe);
  TV_ParityExpect(read, read->ChildCount - 1);
  TV_IOC* parity = read->ChildIocs[read->ChildCount - 1];
  parity->Callback(parity);
}

static void TV_ReadRebuildDoneGetDataLocksNVMe(TV_IOC* member) {
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* read = member->pParent;
  TV_ParityReserveNVMe(read, TV_PARITY_QUARTERS * read->ChildCount, TV_ReadRebuildDoneReserveBufferSpaceNVMe);
}

static void TV_ReadRebuildDoneReserveBufferSpaceNVMe(TV_IOC* read) {
  const uint32_t n = read->ChildCount, q = read->ParityQuarters, f = read->ParityFailedMember;
  TV_SglPosition cursor = {&read->SgListNVMe, 0, 0};
  TV_IOC* arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* issue[TV_IOC_MAX_CHILDREN];
  uint32_t arrivals = 0, issued = 0;
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* member = read->ChildIocs[i];
    TV_ParityHandOutNVMe(&cursor, member, q);
    const uint32_t mapped = TV_ParityMapMember(member, TV_IOC_READ, TV_ReadRebuildDoneReadNVMe);
    if (!mapped || i == f) {
      member->Flags |= TV_IOC_MEMBER_MISSING;
      arrive[arrivals++] = member;
    } else {
      issue[issued++] = member;
    }
  }
  TV_FreeSglNVMeBuffers(&read->SgListNVMe, nullptr);  // what the quarters do not need
  TV_ParityReturnExtensionNVMe(read);
  TV_ParityExpect(read, n);
  TV_ParityStartPhaseNVMe(arrive, arrivals, issue, issued);
}

static void TV_ReadRebuildDoneReadNVMe(TV_IOC* member) {
  TV_NoteFailedSurvivor(member, TV_REBUILD_READ_FAIL_NVME);
  if (!TV_ParityArriveNVMe(member)) return;
  TV_IOC* read = member->pParent;
  if (TV_BadMembers(read) >= 2 ||
      (!read->ErrorReported && (read->Flags & TV_IOC_REPAIR_PENDING) && TV_ParityUntrusted(read))) {
    read->Callback = TV_ReadRebuildDoneXorNVMe;
    TV_StartSectorRecoveryNVMe(read);
    return;
  }
  if (!read->ErrorReported) {
    TV_IOC* failed = read->ChildIocs[read->ParityFailedMember];
    TV_SglSegment** sources = TV_ParitySourcesFor(read, failed);
    TV_ParityXorNVMe(read, &failed->SgList, sources, read->ChildCount - 1, read->ParityQuarters * TV_ParityQuarter(read),
                     TV_SGOP_OVERWRITE);
  }
  TV_ReadRebuildDoneXorNVMe(read);
}

static void TV_ReadRebuildDoneXorNVMe(TV_IOC* read) {
  const uint32_t n = read->ChildCount, f = read->ParityFailedMember;
  if (read->Status == TV_STATUS_NOT_ISSUED && read->pParent) read->pParent->Status = TV_STATUS_NOT_ISSUED;
  if (read->ErrorReported && read->Status == TV_STATUS_SUCCESS) read->Status = TV_STATUS_REPAIR_SKIPPED;
  TV_HandBack(read, read->ChildIocs[f], TV_MemoryAreas[TV_MEMCID_DATA_NVMe].MemId);
  read->CacheFlags &= ~TV_CACHE_FROM_CACHE;
  for (uint32_t i = n; i-- > 0;) {
    TV_IOC* member = read->ChildIocs[i];
    read->ChildIocs[i] = nullptr;
    TV_FreeSglNVMeBuffers(&member->SgList, nullptr);
    TV_NVMeFreeIoc(member);
  }
  read->ChildIocs[0] = read;
  read->ChildCount = 1;
  TV_ParityRetryReservationsNVMe();
  read->Callback = read->SavedCallback;
  if (read->Callback == TV_GenericIoFinishIoUnbufferedNVMe) {
    TV_GenericIoTransferBufferedReadDataNVMe(read);
    return;
  }
  TV_ParityExpect(read, 1);
  read->Callback(read);
}
