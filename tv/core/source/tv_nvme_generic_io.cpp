// One request of the NVMe fast path, from its entry driver to its exit driver. Every step may run
// on any processor, several requests at once.
//
// TV_StartGenericIoNVMe (one NVMe-pool IOC for the parent) -> TV_GenericIoGetIocsNVMe (parent
// set-up, the first piece's IOCs) -> TV_GenericIoGenChildNVMe (the pieces, in a loop while IOCs
// can be had) -> per piece: the stripe lock of a parity array, then TV_GenericIoGetLockDoneReadNVMe
// or TV_GenericIoGetLockDoneWriteNVMe (or a parity machine) -> member transfers completing in
// TV_GenericIoFinishIoUnbufferedNVMe (a failed mirror read tries the other copies, a medium error
// is written again from the copy that served it, then the mirror recovery) or, for buffered
// parity reads, TV_GenericIoTransferBufferedReadDataNVMe and TV_GenericIoChildDoneNVMe ->
// TV_GenericIoParentDoneNVMe.
//
// Counting: a piece counts on its leader and the leader on the parent with interlocked adds; the
// completion whose add reaches the expected count goes on. The parent's expected count holds one
// for the split itself until its last piece is cut, so no completion reaches it early.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/drivers.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/stripe_lock.h"
#include "hw/common.h"
#include "tv_generic_io_private.h"
#include "tv_nvme_reports_private.h"
#include "tv_parity_private.h"

static volatile LONG* TV_Word(uint32_t* word) { return reinterpret_cast<volatile LONG*>(word); }

static bool TV_IsParity(const TV_IOC* ioc) { return ioc->pLd && ioc->pLd->RedundancyClass == TV_CLASS_PARITY; }

static TV_MapRoutine TV_MapOfHandle(uint32_t handle) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  return array ? array->Slots.MapDriver : nullptr;
}

static uint32_t TV_MapCopy(TV_MapRoutine map, TV_IOC* ioc, uint32_t index) {
  ioc->Flags2 = (ioc->Flags2 & ~TV_IOC2_COPY_MASK) | (index & TV_IOC2_COPY_MASK);
  return map ? map(ioc) : TV_MAP_REFUSED;
}

// The request leaves its handle's fast-path list before the exit slot is read.
static void TV_CallNVMeExitDriver(TV_IOC* host) {
  TV_UntrackIocNVMe(host);
  TV_IocCallback exit = TV_DriverTable[host->Handle & 0xFF].NVMeExitDriver;
  if (exit)
    exit(host);
  else
    host->Callback(host);
}

// ---- Request start -------------------------------------------------------------------------------

void TV_StartGenericIoNVMe(TV_IOC* host) {
  if (!host->StartTick) host->StartTick = TV_TickCount;
  host->SavedCallback = host->Callback;
  host->SavedFlags = host->Flags;
  host->Callback = TV_GenericIoGetIocsNVMe;
  host->Status = TV_STATUS_SUCCESS;
  host->pGrantedIoc[0] = nullptr;
  TV_NVMeGetOneIoc(host, &host->pGrantedIoc[0]);
}

void TV_GenericIoGetIocsNVMe(TV_IOC* host) {
  TV_IOC* parent = host->pGrantedIoc[0];
  host->pGrantedIoc[0] = nullptr;
  TV_CopyHostToParent(host, parent);
  parent->Flags2 = host->Signature == TV_IOC_SIGNATURE ? host->Flags2 : 0;
  parent->CacheFlags = TV_CACHE_DIRECT;
  TV_CoreLogicalDevice* layout = (parent->Flags2 & TV_IOC2_LD_GIVEN) && host->pLd
                                     ? host->pLd
                                     : TV_RouteIoToLayoutNVMe(parent, parent->Handle);
  parent->pLd = layout;
  if (!layout || layout->State == TV_LD_OFFLINE) {
    TV_NVMeFreeIoc(parent);
    host->Callback = host->SavedCallback;
    host->Flags = host->SavedFlags;
    host->Status = TV_STATUS_UNAVAILABLE;
    TV_CallNVMeExitDriver(host);
    return;
  }
  TV_SetIoCopies(parent, layout);
  parent->pWriteLogSlot = nullptr;
  // A write to a redundant array marks its regions in the logical bitmap first, as on the
  // serialised path: the marks are what a start after a power cut resynchronises, a member's
  // volatile cache having perhaps dropped a finished write that another copy kept. The marking
  // runs in the serialised core, from the continuation DPC; writes into marked regions go on at
  // once.
  if (layout->Bitmap && TV_IsLoggedWrite(parent) && TV_LdHasComparableCopies(layout) && TV_BitmapNeedsSetting(parent)) {
    TV_HW_CMN_QueueContinuationDpc(parent, TV_GenericIoMarkBitmapNVMe);
    TV_HW_CMN_IssueContinuationDpc();
    return;
  }
  TV_GenericIoFirstPieceNVMe(parent);
}

// Under the serialised core's lock the bitmap is looked at again; the marking's end resumes the
// request from the callback-ready queue, in the serialised core.
void TV_GenericIoMarkBitmapNVMe(TV_IOC* parent) {
  const bool locked = TV_InterruptLock.Acquire != nullptr;
  if (locked) TV_InterruptLock.Acquire();
  const bool mark = TV_BitmapNeedsSetting(parent);
  if (mark) TV_MarkBitmapForWrite(parent, TV_GenericIoFirstPieceNVMe);
  if (locked) TV_InterruptLock.Release();
  if (!mark) TV_GenericIoFirstPieceNVMe(parent);
}

static void TV_GenericIoPiecesNVMe(TV_IOC* parent) {
  parent->Callback = TV_GenericIoGenChildNVMe;
  TV_NVMeGetIocs(parent, parent->ChildIocs, parent->ChildrenPerPiece);
}

// After the commit the write waited for: a failed one is met again where its pieces end.
static void TV_GenericIoCommitWaitedNVMe(TV_IOC* parent) {
  parent->Status = TV_STATUS_SUCCESS;
  TV_GenericIoPiecesNVMe(parent);
}

// Under the serialised core's lock the write parks for its array's commit, or goes on.
static void TV_GenericIoWaitForCommitNVMe(TV_IOC* parent) {
  const bool locked = TV_InterruptLock.Acquire != nullptr;
  if (locked) TV_InterruptLock.Acquire();
  const bool parked = TV_WaitForCommitBeforeWrites(parent, TV_GenericIoCommitWaitedNVMe);
  if (locked) TV_InterruptLock.Release();
  if (!parked) TV_GenericIoPiecesNVMe(parent);
}

// A write to an array whose element failure is still to be committed reaches no member before
// that commit, as on the serialised path.
void TV_GenericIoFirstPieceNVMe(TV_IOC* parent) {
  if (TV_IsLoggedWrite(parent) && TV_DriveErrorCommitToCome((uint32_t)(parent->DeviceKey & 0x7FFF))) {
    TV_HW_CMN_QueueContinuationDpc(parent, TV_GenericIoWaitForCommitNVMe);
    TV_HW_CMN_IssueContinuationDpc();
    return;
  }
  TV_GenericIoPiecesNVMe(parent);
}

// ---- Pieces ------------------------------------------------------------------------------------

// The copy a mirror read tries first: the preferred one, else the array's own counter.
static uint32_t TV_FirstMirrorCopyNVMe(const TV_IOC* parent, const TV_CoreLogicalDevice* layout, uint32_t copies) {
  if (layout->PreferredReadCopy > 0 && layout->PreferredReadCopy <= copies) return layout->PreferredReadCopy - 1;
  const LONG next = InterlockedIncrement(&TV_ArrayReadCursorNVMe[parent->Handle % TV_MAX_LOGICAL_DEVICES]);
  return (uint32_t)next % copies;
}

static uint32_t TV_MapPieceNVMe(TV_IOC* parent, TV_IOC* leader, TV_MapRoutine map) {
  const TV_CoreLogicalDevice* layout = parent->pLd;
  if ((parent->Flags & TV_IOC_READ) && layout->RedundancyClass == TV_CLASS_MIRROR) {
    const uint32_t copies = parent->CopyCount ? parent->CopyCount : 1;
    uint32_t index = TV_MirrorReadTakesFirstCopy(parent, leader->SectorCount) ? 0
                                                                           : TV_FirstMirrorCopyNVMe(parent, layout, copies);
    leader->FirstCopy = (uint16_t)index;
    for (uint32_t tried = 0; tried < copies; tried++, index = (index + 1) % copies) {
      if (TV_MapCopy(map, leader, index) == TV_MAP_MAPPED) {
        leader->FirstCopy = (uint16_t)index;
        return 1;
      }
    }
    leader->Flags |= TV_IOC_MEMBER_MISSING;
    return 0;
  }
  uint32_t mapped = 0;
  for (uint32_t j = 0; j < leader->ChildCount; j++) {
    TV_IOC* child = leader->ChildIocs[j];
    if (TV_MapCopy(map, child, (parent->Flags & TV_IOC_WRITE) ? j : 0) == TV_MAP_MAPPED)
      mapped++;
    else
      child->Flags |= TV_IOC_MEMBER_MISSING;
  }
  return mapped;
}

static TV_IocCallback TV_ParityStepNVMe(uint32_t kind, bool read) {
  switch (kind) {
    case TV_PIECE_FULL_STRIPE:
      return TV_StartUncachedStripeWriteNVMe;
    case TV_PIECE_RMW_STRIPE:
      return TV_StartUncachedRMWStripeNVMe;
    case TV_PIECE_STRIPE_READ:
      return TV_StartStripeReadNVMe;
    default:
      return read ? TV_GenericIoLockedNVMe : TV_StartUncachedNonStripeWriteNVMe;
  }
}

// Cuts, maps and starts the parent's next piece with the IOCs in its ChildIocs; returns true for
// the last one, after which the parent is not touched again here.
static bool TV_IssuePieceNVMe(TV_IOC* parent) {
  TV_CoreLogicalDevice* layout = parent->pLd;
  const TV_Piece piece = TV_ChoosePiece(parent, layout);
  const uint32_t o = (uint32_t)piece.Sectors;
  const bool parity = layout->RedundancyClass == TV_CLASS_PARITY;
  const bool read = parent->Flags & TV_IOC_READ;
  const bool last = parent->SectorCount <= o;

  TV_IOC* leader = TV_FillPieceChildren(parent, o);
  if (TV_MapPieceNVMe(parent, leader, TV_MapOfHandle(parent->Handle)) == 0 && !parity) {
    leader->Flags |= TV_IOC_MEMBER_MISSING;
    leader->Status = TV_STATUS_UNAVAILABLE;
  }
  leader->pSgSegment = parent->pSgSegment;
  leader->SgIndex = parent->SgIndex;
  leader->SgOffset = parent->SgOffset;
  leader->pPieceSgSegment = parent->pSgSegment;
  leader->SgList.MemId = parent->SgList.MemId;

  // Everything of the parent is settled before the piece can complete.
  if (!last) {
    InterlockedIncrement(TV_Word(&parent->ExpectedChildren));
    parent->SectorCount -= o;
    parent->Lba += o;
    TV_SgAdvance(&parent->pSgSegment, &parent->SgIndex, &parent->SgOffset, (uint64_t)o * TV_SectorBytes(parent));
  } else {
    parent->SectorCount = 0;
    parent->Callback = TV_GenericIoParentDoneNVMe;
    leader->Flags |= TV_IOC_LAST_LINE;
  }

  if (!parity) {
    leader->Callback = read ? TV_GenericIoGetLockDoneReadNVMe : TV_GenericIoGetLockDoneWriteNVMe;
    leader->Callback(leader);
    return last;
  }
  leader->Callback = TV_ParityStepNVMe(piece.Kind, read);
  if (TV_NVMeStripeLockAcquire(leader)) leader->Callback(leader);  // else resumed by a release
  return last;
}

void TV_GenericIoGenChildNVMe(TV_IOC* parent) {
  const uint32_t n = parent->ChildrenPerPiece;
  while (!TV_IssuePieceNVMe(parent)) {
    if (TV_InterlockedNVMeCoreIocPop(parent, parent->ChildIocs, n)) continue;
    TV_NVMeGetIocs(parent, parent->ChildIocs, n);  // tries once more, else waits in order
    return;
  }
}

// ---- End of a piece ------------------------------------------------------------------------------

void TV_GenericIoCountPieceNVMe(TV_IOC* parent, uint32_t status) {
  if (status != TV_STATUS_SUCCESS) InterlockedExchange(TV_Word(&parent->Status), (LONG)status);
  const LONG done = InterlockedIncrement(TV_Word(&parent->ChildrenCompletedIo));
  if ((uint32_t)done == parent->ExpectedChildren) parent->Callback(parent);
}

uint32_t TV_CarryWritePieceNVMe(const TV_IOC* leader, bool missed, TV_IOC** reports, uint32_t made) {
  if (made || !missed || !TV_DriveErrorCommitAwaited((uint32_t)(leader->DeviceKey & 0x7FFF))) return made;
  TV_IOC* waiter = nullptr;
  if (!TV_InterlockedNVMeCoreIocPop(nullptr, &waiter, 1)) return 0;
  waiter->DeviceKey = leader->DeviceKey;
  waiter->Handle = leader->Handle;
  waiter->Status = TV_STATUS_SUCCESS;  // no failure of its own
  waiter->PathFlags = TV_PATH_NVME_POOL;
  reports[0] = waiter;
  return 1;
}

void TV_GenericIoEndPieceNVMe(TV_IOC* leader, uint32_t status) { TV_GenericIoEndWritePieceNVMe(leader, status, nullptr, 0); }

void TV_GenericIoEndWritePieceNVMe(TV_IOC* leader, uint32_t status, TV_IOC** reports, uint32_t carried) {
  TV_IOC* parent = leader->pParent;
  TV_IOC* waiter = TV_IsParity(leader) ? TV_NVMeStripeLockRelease(leader) : nullptr;
  const uint32_t releaserFlags = leader->PathFlags;
  TV_NVMeFreeChildIocs(leader);
  if (carried) {
    // Each report counts once: the piece is in when the last of them is.
    if (carried > 1) InterlockedExchangeAdd(TV_Word(&parent->ExpectedChildren), (LONG)(carried - 1));
    for (uint32_t k = 0; k < carried; k++) {
      reports[k]->PathFlags |= TV_PATH_COUNTS_PIECE;
      reports[k]->pParent = parent;
    }
  } else {
    TV_GenericIoCountPieceNVMe(parent, status);
  }
  if (waiter) TV_NVMeStripeLockResume(waiter, releaserFlags);
}

void TV_GenericIoChildDoneNVMe(TV_IOC* leader) {
  TV_FreeSglNVMeBuffers(&leader->SgList, nullptr);
  if (leader->Flags2 & TV_IOC2_EXTENSION_ALLOCATED) {
    auto* extension = reinterpret_cast<TV_NVMeLargeR5Buffer*>(leader->SgListNVMe.pNext);
    leader->SgListNVMe.pNext = nullptr;
    leader->Flags2 &= ~TV_IOC2_EXTENSION_ALLOCATED;
    if (leader->PathFlags & TV_PATH_LARGE_SGL_ALLOCATED)
      TV_FREE_NVMe(extension);
    else
      TV_InterlockedNVMeLargeR5BufferPush(extension);
  }
  TV_GenericIoEndPieceNVMe(leader, leader->Status);
}

// ---- Line reads and writes -----------------------------------------------------------------------

static void TV_SaveCursorNVMe(TV_IOC* leader) {
  leader->SavedSectorCount = leader->SectorCount;
  leader->SavedLineLba = leader->LineLba;
  leader->pSavedSgSegment = leader->pSgSegment;
  leader->SavedSgIndex = leader->SgIndex;
  leader->SavedSgOffset = leader->SgOffset;
}

static void TV_RestoreCursorNVMe(TV_IOC* leader) {
  leader->SectorCount = leader->SavedSectorCount;
  leader->LineLba = leader->SavedLineLba;
  leader->pSgSegment = leader->pSavedSgSegment;
  leader->SgIndex = leader->SavedSgIndex;
  leader->SgOffset = leader->SavedSgOffset;
}

void TV_GenericIoLockedNVMe(TV_IOC* leader) {
  TV_StartParityPreReadNVMe(leader);
  TV_GenericIoGetLockDoneReadNVMe(leader);
}

// 16 KiB buffers that hold the leader's range from the start of its first buffer.
static uint32_t TV_BuffersOfRange(const TV_IOC* leader) {
  const uint64_t B = TV_BufferSectors(leader);
  return (uint32_t)((leader->LineLba % B + leader->SectorCount + B - 1) / B);
}

void TV_GenericIoGetLockDoneReadNVMe(TV_IOC* leader) {
  const bool parity = TV_IsParity(leader);
  if (parity) {
    const TV_MapRoutine map = TV_MapOfHandle((uint32_t)(leader->DeviceKey & 0x7FFF));
    if (!map || map(leader) != TV_MAP_MAPPED) leader->Flags |= TV_IOC_MEMBER_MISSING;
  }
  const bool failed = (leader->Flags & TV_IOC_MEMBER_MISSING) || leader->Status != TV_STATUS_SUCCESS;
  if (!(leader->CacheFlags & TV_CACHE_BUFFERED) && !failed) {
    TV_SaveCursorNVMe(leader);
    leader->Callback = TV_GenericIoFinishIoUnbufferedNVMe;
    if (parity) leader->PathFlags |= TV_PATH_PARITY_TRANSFER;
    TV_DoBusIoNVMe(leader);
    return;
  }
  if (!parity) {  // no copy to read from: nothing rebuilds a line of this array
    TV_GenericIoEndPieceNVMe(leader, TV_STATUS_UNAVAILABLE);
    return;
  }
  // A parity line is rebuilt from the other members into NVMe buffers, then copied to the host.
  const uint32_t d = TV_BuffersOfRange(leader);
  if (d > TV_SGL_ENTRIES) {
    TV_GenericIoEndPieceNVMe(leader, TV_STATUS_UNAVAILABLE);
    return;
  }
  for (uint32_t i = 0; i < TV_SGL_ENTRIES; i++) leader->SgList.Entries[i] = TV_SglEntry{};
  TV_SaveCursorNVMe(leader);
  leader->SgList.EntryCount = (uint8_t)d;
  leader->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA_NVMe].MemId;
  leader->SgList.pNext = nullptr;
  leader->CacheFlags &= ~TV_CACHE_FROM_CACHE;
  const uint64_t B = TV_BufferSectors(leader);
  leader->LineLba -= leader->LineLba % B;
  leader->SectorCount = d * (uint32_t)B;
  leader->Callback = TV_GenericIoBufferedReadGetBuffersDoneNVMe;
  TV_NVMeGetBuffers(leader, &leader->SgList, d, 1, nullptr);
}

void TV_GenericIoBufferedReadGetBuffersDoneNVMe(TV_IOC* leader) {
  leader->pSgSegment = &leader->SgList;
  leader->SgIndex = leader->SgOffset = 0;
  leader->Callback = TV_GenericIoTransferBufferedReadDataNVMe;
  TV_StartReadRebuildNVMe(leader);
}

void TV_GenericIoTransferBufferedReadDataNVMe(TV_IOC* leader) {
  if (leader->Status != TV_STATUS_SUCCESS) {
    TV_PRINT("FAIL at TV_GenericIoTransferBufferedReadDataNVMe() dev:%d blk:%d size:%d\n",
             (uint32_t)(leader->DeviceKey & 0x7FFF), (uint32_t)leader->SavedLineLba, leader->SavedSectorCount);
    TV_GenericIoChildDoneNVMe(leader);
    return;
  }
  const uint64_t skip = (leader->SavedLineLba - leader->LineLba) * TV_SectorBytes(leader);
  const uint32_t entry = (uint32_t)(skip / TV_BUFFER_BYTES), offset = (uint32_t)(skip % TV_BUFFER_BYTES);
  TV_RestoreCursorNVMe(leader);
  TV_MemMoveNVMe(leader, leader->pSgSegment, leader->SgIndex, leader->SgOffset, &leader->SgList, entry, offset,
                 leader->SectorCount);
  TV_GenericIoChildDoneNVMe(leader);  // the copy ran in place; its status is the leader's
}

void TV_GenericIoGetLockDoneWriteNVMe(TV_IOC* leader) {
  // The children go out only after all are set up: the last to complete frees the piece.
  TV_IOC* children[TV_IOC_MAX_CHILDREN];
  const uint32_t n = leader->ChildCount < TV_IOC_MAX_CHILDREN ? leader->ChildCount : TV_IOC_MAX_CHILDREN;
  const bool parity = TV_IsParity(leader);
  for (uint32_t j = 0; j < n; j++) {
    TV_IOC* child = children[j] = leader->ChildIocs[j];
    child->Callback = TV_GenericIoFinishIoUnbufferedNVMe;
    child->pSgSegment = leader->pSgSegment;
    child->SgIndex = leader->SgIndex;
    child->SgOffset = leader->SgOffset;
    if (parity) child->PathFlags |= TV_PATH_PARITY_TRANSFER;
  }
  for (uint32_t j = 0; j < n; j++) {
    if (children[j]->Flags & TV_IOC_MEMBER_MISSING)
      TV_GenericIoFinishIoUnbufferedNVMe(children[j]);
    else
      TV_DoBusIoNVMe(children[j]);
  }
}

// ---- Member transfer completion ----------------------------------------------------------------

// A copy that failed on a member that was there is the element's failure; a medium error of a
// redundant array is left to its repair. A write's report is made at the end of its piece, which
// may hand it the piece's count.
static void TV_ReportCopyFailureNVMe(TV_IOC* child) {
  if (child->Status == TV_STATUS_SUCCESS || (child->Flags & TV_IOC_MEMBER_MISSING) || child->ErrorReported) return;
  const uint32_t handle = (uint32_t)(child->DeviceKey & 0x7FFF);
  TV_PRINT("FAIL at TV_GenericIoFinishIoUnbuffered() dev:%d blk:%d size:%d\n", handle, (uint32_t)child->LineLba,
           child->SectorCount);
  const TV_CoreLogicalDevice* layout = TV_RouteIoToLayoutNVMe(child, handle);
  const bool medium = child->Status == TV_STATUS_MEDIUM_ERROR || child->Status == TV_STATUS_MEDIUM_RETRY_FAILED;
  const bool redundant =
      layout && (layout->RedundancyClass == TV_CLASS_PARITY || layout->RedundancyClass == TV_CLASS_MIRROR);
  if (medium && redundant) return;
  child->ErrorReported = 1;
  if (!(child->Flags & TV_IOC_WRITE)) TV_ReportElementErrorNVMe(child);
}

static void TV_CountCopyOnLeaderNVMe(TV_IOC* child) {
  TV_IOC* leader = child->ChildIocs[0];
  const LONG done = InterlockedIncrement(TV_Word(&leader->ChildrenCompletedIo));
  if ((uint32_t)done < leader->ExpectedChildren) return;
  bool anySucceeded = false, offline = false;
  const uint32_t n = leader->ChildCount < TV_IOC_MAX_CHILDREN ? leader->ChildCount : TV_IOC_MAX_CHILDREN;
  for (uint32_t j = 0; j < n; j++) {
    anySucceeded = anySucceeded || leader->ChildIocs[j]->Status == TV_STATUS_SUCCESS;
    offline = offline || leader->ChildIocs[j]->Status == TV_STATUS_OFFLINE;
  }
  uint32_t status = TV_STATUS_SUCCESS;
  if (!anySucceeded) status = (leader->Flags & TV_IOC_READ) && !offline ? TV_STATUS_MEDIUM_ERROR : TV_STATUS_UNAVAILABLE;
  if (!(leader->Flags & TV_IOC_WRITE)) {
    TV_GenericIoEndPieceNVMe(leader, status);
    return;
  }
  // The failed copies' reports, made now: a piece that succeeded hands them its count.
  TV_IOC* reports[TV_IOC_MAX_CHILDREN];
  uint32_t made = 0;
  bool missed = false;
  for (uint32_t j = 0; j < n; j++) {
    const TV_IOC* copy = leader->ChildIocs[j];
    missed = missed || copy->Status != TV_STATUS_SUCCESS;
    if (copy->ErrorReported && copy->Status != TV_STATUS_SUCCESS && !(copy->Flags & TV_IOC_MEMBER_MISSING))
      if (TV_IOC* report = TV_MakeElementReportNVMe(copy)) reports[made++] = report;
  }
  const uint32_t carried = status == TV_STATUS_SUCCESS ? TV_CarryWritePieceNVMe(leader, missed, reports, made) : 0;
  TV_GenericIoEndWritePieceNVMe(leader, status, reports, carried);
  TV_ParitySendReportsNVMe(reports, carried > made ? carried : made);
}

// ---- Repair of a failed mirror read ----------------------------------------------------------------

// A transfer of the repair: a failure of it is its own member's again.
static void TV_IssueRepairNVMe(TV_IOC* leader) {
  leader->ErrorReported = 0;
  if (TV_IsParity(leader)) leader->PathFlags |= TV_PATH_PARITY_TRANSFER;
  TV_DoBusIoNVMe(leader);
}

static void TV_ResumeRepairNVMe(TV_IOC* leader) {
  leader->Callback = leader->RepairCallback;
  leader->Callback(leader);
}

// Every copy failed as a whole: the sector-by-sector recovery runs in the serialised core, unless
// the array went OFFLINE meanwhile.
static void TV_RecoverMirrorNVMe(TV_IOC* leader) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(leader->DeviceKey & 0x7FFF));
  if (!array || array->State == TV_LD_OFFLINE) {
    leader->Status = TV_STATUS_OFFLINE;
    TV_CountCopyOnLeaderNVMe(leader);
    return;
  }
  TV_RestoreCursorNVMe(leader);
  leader->RepairCallback = TV_GenericIoMirrorRecoveryDoneNVMe;
  leader->Callback = TV_GenericIoMirrorRecoveryDoneNVMe;
  TV_HW_CMN_QueueMirrorFanoutDpc(leader);
  TV_HW_CMN_IssueMirrorFanoutDpc();
}

// A mirror copy's retry and repair move the host's data: the host cursor again. A parity line
// rebuilt into the leader's own buffers is written back from them, whole buffers from the first.
static uint32_t TV_RemapNVMe(TV_IOC* leader) {
  if (leader->pSgSegment != &leader->SgList) TV_RestoreCursorNVMe(leader);
  return TV_RemapKeepingOffset(leader);
}

static const TV_RepairPath TV_NVMeRepairPath = {
    TV_IssueRepairNVMe,
    TV_ResumeRepairNVMe,
    TV_RecoverMirrorNVMe,
    TV_ReportElementErrorNVMe,
    TV_PostSectorEventNVMe,
    TV_RemapNVMe,
    TV_GenericIoAttemptBBRFinishReadNVMe,
    TV_GenericIoAttemptBBRFinishWriteNVMe,
    "FAIL but continue rebuild TV_GenericIoAttemptBBRFinishReadNVMe() dev:%d blk:%d size:%d\n",
    "TV_GenericIoAttemptBBRFinishReadNVMe(WRITING) dev:%x lblk:%x pblk:%x size:%x\n",
    "TV_GenericIoAttemptBBRFinishWriteNVMe() BBR Success dev:%d Lblk:%d Pblk:%d size:%d\n",
    "TV_GenericIoAttemptBBRFinishWriteNVMe() BBR Failed\n",
};

void TV_GenericIoAttemptBBRFinishReadNVMe(TV_IOC* leader) { TV_RepairReadDoneOn(leader, &TV_NVMeRepairPath); }

void TV_GenericIoAttemptBBRFinishWriteNVMe(TV_IOC* leader) { TV_RepairWriteDoneOn(leader, &TV_NVMeRepairPath); }

void TV_PostSectorEventNVMe(const TV_IOC* ioc, uint32_t code) {
  if (TV_InterruptLock.Acquire) TV_InterruptLock.Acquire();
  TV_PostSectorEvent(ioc, code);
  if (TV_InterruptLock.Release) TV_InterruptLock.Release();
}

// ---- Member transfer completion ----------------------------------------------------------------

void TV_GenericIoFinishIoUnbufferedNVMe(TV_IOC* child) {
  if (child->Flags & TV_IOC_MEMBER_MISSING) child->Status = TV_STATUS_UNAVAILABLE;
  // A failure already reported (a repair write that failed, a repair skipped) ends the piece.
  const bool open =
      child->Status != TV_STATUS_SUCCESS && !(child->Flags & TV_IOC_MEMBER_MISSING) && !child->ErrorReported;
  TV_ReportCopyFailureNVMe(child);
  TV_IOC* leader = child->ChildIocs[0];
  if (open && (child->Flags & TV_IOC_READ) && child == leader) {
    const TV_CoreLogicalDevice* layout = leader->pLd;
    if (layout && layout->RedundancyClass == TV_CLASS_PARITY) {
      // Read again through a rebuild; a medium error keeps its status, so the rebuilt data is
      // written over the bad sectors.
      if (!TV_IsMediumError(leader->Status)) leader->Flags |= TV_IOC_MEMBER_MISSING;
      TV_RestoreCursorNVMe(leader);
      TV_GenericIoGetLockDoneReadNVMe(leader);
      return;
    }
    if (layout && layout->RedundancyClass == TV_CLASS_MIRROR && leader->CopyCount > 1 &&
        TV_RetryMirrorOn(leader, "TV_GenericIoTransferBufferedReadData(READ) REMAPPED media error dev:%d blk:%d size:%d\n",
                         &TV_NVMeRepairPath))
      return;
  }
  TV_CountCopyOnLeaderNVMe(child);
}

void TV_GenericIoMirrorRecoveryDoneNVMe(TV_IOC* leader) { TV_CountCopyOnLeaderNVMe(leader); }

// ---- Request completion --------------------------------------------------------------------------

void TV_GenericIoParentDoneNVMe(TV_IOC* parent) {
  TV_IOC* host = parent->pParent;
  if (host->Status == TV_STATUS_SUCCESS) host->Status = parent->Status;
  host->Callback = host->SavedCallback;
  host->Flags = host->SavedFlags;
  TV_NVMeFreeIoc(parent);
  if (host->Status != TV_STATUS_SUCCESS) TV_PRINT(">>>>>>> ERROR ReturnStatus:%d\n", host->Status);
  TV_CallNVMeExitDriver(host);
}
