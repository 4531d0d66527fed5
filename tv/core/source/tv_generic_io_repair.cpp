// The completion of an unbuffered piece's copies, and what a failed read goes through before its
// piece ends: the retry on the other copies of a mirror, the bad-block repair that rewrites the
// failed copy from the good data (TV_GenericIoAttemptBBRFinishRead, then
// TV_GenericIoAttemptBBRFinishWrite), the mirror sector recovery when no copy read the whole
// piece, and the hand-over of a failed parity read to the buffered path, which rebuilds it.
// Every detour resumes the step saved in RepairCallback; RepairMarks keeps each detour to once.
// The retry and the bad-block repair run on a table of what their path does (TV_RepairPath): the
// NVMe path takes the same decisions with its own issue, resume, recovery and reports.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/mirror_recovery.h"
#include "tv_generic_io_private.h"

static uint32_t TV_HandleOf(const TV_IOC* ioc) { return (uint32_t)(ioc->DeviceKey & 0x7FFF); }

static uint32_t TV_ClassOf(const TV_IOC* ioc) { return ioc->pLd ? ioc->pLd->RedundancyClass : TV_CLASS_NONE; }

uint32_t TV_IsMediumError(uint32_t status) {
  return status == TV_STATUS_MEDIUM_ERROR || status == TV_STATUS_MEDIUM_RETRY_FAILED;
}

void TV_PostSectorEvent(const TV_IOC* ioc, uint32_t code) {
  const uint32_t level = TV_Services->ControllerStatus;
  TV_PostEvent(level, (uint16_t)code, TV_HandleOf(ioc), 0, 0, 0, 0, 0, 0, 0);
  TV_PostEvent(level, TV_EVENT_SECTOR_LBA, (uint32_t)ioc->LineLba, (uint32_t)(ioc->LineLba >> 32), 0, 0, 0, 0, 0, 0);
}

uint32_t TV_RemapKeepingOffset(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  const TV_MapRoutine map = layout ? layout->Slots.MapDriver : nullptr;
  if (!map || map(ioc) != TV_MAP_MAPPED) return 0;
  // A piece read into its own buffers from the start reads them whole: from the first sector of
  // the buffer. A cursor inside a buffer (a destage's merge read) stands at LineLba itself.
  if (ioc->pSgSegment == &ioc->SgList && ioc->SgOffset == 0) ioc->Lba -= ioc->LineLba % TV_BufferSectors(ioc);
  return 1;
}

static void TV_ResumeRepairCallback(TV_IOC* ioc) {
  ioc->Callback = ioc->RepairCallback;
  TV_ScheduleCallback(ioc);
}

static void TV_PointAtFirstCopy(TV_IOC* ioc) {
  ioc->Flags2 = (ioc->Flags2 & ~TV_IOC2_COPY_MASK) | (ioc->FirstCopy & TV_IOC2_COPY_MASK);
}

const TV_RepairPath TV_SerialRepairPath = {
    TV_DoBusIo,
    TV_ResumeRepairCallback,
    TV_StartMirrorRecovery,
    TV_ElementIoErrorFind,
    TV_PostSectorEvent,
    TV_RemapKeepingOffset,
    TV_GenericIoAttemptBBRFinishRead,
    TV_GenericIoAttemptBBRFinishWrite,
    "FAIL but continue rebuild TV_GenericIoAttemptBBRFinishRead() dev:%d blk:%d size:%d\n",
    "TV_GenericIoAttemptBBRFinishRead(WRITING) dev:%x lblk:%x pblk:%x size:%x\n",
    "TV_GenericIoAttemptBBRFinishWrite() BBR Success dev:%d Lblk:%d Pblk:%d size:%d\n",
    "TV_GenericIoAttemptBBRFinishWrite() BBR Failed\n",
};

// ---- Retry on the other copies ---------------------------------------------------------------------

uint32_t TV_RetryMirrorOn(TV_IOC* ioc, const char* remapped, const TV_RepairPath* path) {
  if (ioc->RepairMarks & TV_REPAIR_RECOVERED) return 0;  // the sector recovery had its turn
  const uint32_t copies = TV_MirrorRecoveryCopies(ioc, TV_GetIoLogicalDevice(ioc));
  const bool medium = TV_IsMediumError(ioc->Status);
  if (copies < 2) {
    if (medium) path->PostSectorEvent(ioc, TV_EVENT_MEDIUM_ERROR_UNSERVED);
    return 0;
  }
  uint32_t current = (ioc->Flags2 & TV_IOC2_COPY_MASK) % copies, count;
  if (ioc->Status != TV_STATUS_MEDIUM_RETRY_FAILED) {
    ioc->FirstCopy = (uint16_t)current;
    count = copies;
  } else {
    const uint32_t first = ioc->FirstCopy % copies;
    count = current < first ? first - current : copies - current + first;
  }
  // Device errors that keep moving the first copy could go round for ever: each copy is read at
  // most twice, then the recovery decides.
  const uint32_t retries = (ioc->RepairMarks & TV_REPAIR_RETRY_MASK) >> TV_REPAIR_RETRY_SHIFT;
  if (retries >= 2 * copies) count = 1;
  for (uint32_t i = 1; i < count; i++) {
    current = (current + 1) % copies;
    ioc->Flags2 = (ioc->Flags2 & ~TV_IOC2_COPY_MASK) | current;
    if (!path->Remap(ioc)) continue;
    if (medium) {
      TV_PRINT(remapped, TV_HandleOf(ioc), (uint32_t)ioc->LineLba, ioc->SectorCount);
      ioc->RepairCallback = ioc->Callback;
      ioc->Flags |= TV_IOC_REPAIR_PENDING;
      ioc->Callback = path->ReadDone;
    }
    ioc->RepairMarks += 1u << TV_REPAIR_RETRY_SHIFT;
    ioc->Status = TV_STATUS_SUCCESS;
    TV_NewCommand(ioc);
    path->Issue(ioc);
    return 1;
  }
  ioc->RepairCallback = ioc->Callback;
  path->Recover(ioc);
  return 1;
}

uint32_t TV_GenericIoRetryMirror(TV_IOC* ioc, const char* remapped) {
  return TV_RetryMirrorOn(ioc, remapped, &TV_SerialRepairPath);
}

// ---- Bad-block repair ------------------------------------------------------------------------------

void TV_RepairReadDoneOn(TV_IOC* ioc, const TV_RepairPath* path) {
  const uint32_t kind = TV_ClassOf(ioc);
  if (ioc->Status != TV_STATUS_SUCCESS) {
    if (kind != TV_CLASS_MIRROR && kind != TV_CLASS_PARITY) {
      TV_PRINT("TV_GenericIoAttemptBBRFinishRead() FAILED returning error\n");
      path->ReportElement(ioc);
      TV_PointAtFirstCopy(ioc);
      path->ReportElement(ioc);
      ioc->Status = TV_STATUS_UNAVAILABLE;
      path->Resume(ioc);
      return;
    }
    TV_PRINT(path->ContinueMessage, TV_HandleOf(ioc), (uint32_t)ioc->LineLba, ioc->SectorCount);
    if (kind == TV_CLASS_MIRROR) {
      const uint32_t copies = TV_MirrorRecoveryCopies(ioc, TV_GetIoLogicalDevice(ioc));
      ioc->Status = TV_STATUS_MEDIUM_RETRY_FAILED;
      const uint32_t next = copies ? ((ioc->Flags2 & TV_IOC2_COPY_MASK) + 1) % copies : 0;
      if (next == ioc->FirstCopy % (copies ? copies : 1))
        path->Recover(ioc);
      else
        path->Resume(ioc);
      return;
    }
    // A line the parity engine could not rebuild is never written back: that would turn an
    // unreadable sector into a readable wrong one.
    path->PostSectorEvent(ioc, TV_EVENT_MEDIUM_ERROR_UNSERVED);
    if (ioc->pParent && ioc->pParent->ErrorReported) {
      ioc->ErrorReported = 1;
      ioc->Status = TV_STATUS_REPAIR_SKIPPED;
    }
    path->Resume(ioc);
    return;
  }
  if (ioc->pParent && ioc->pParent->ErrorReported) {
    ioc->ErrorReported = 1;
    ioc->Status = TV_STATUS_REPAIR_SKIPPED;
    path->Resume(ioc);
    return;
  }
  TV_PointAtFirstCopy(ioc);
  if (!path->Remap(ioc)) {
    TV_PRINT("TV_GenericIoAttemptBBRFinishRead() FAILED MapDriver\n");
    path->ReportElement(ioc);
    ioc->Status = TV_STATUS_SUCCESS;  // the host still gets the good data
    path->Resume(ioc);
    return;
  }
  ioc->Flags = (ioc->Flags & ~TV_IOC_READ) | TV_IOC_WRITE | TV_IOC_REPAIR_WRITE;
  TV_PRINT(path->WritingMessage, TV_HandleOf(ioc), (uint32_t)ioc->LineLba, (uint32_t)ioc->Lba, ioc->SectorCount);
  ioc->Callback = path->WriteDone;
  TV_NewCommand(ioc);
  path->Issue(ioc);
}

void TV_RepairWriteDoneOn(TV_IOC* ioc, const TV_RepairPath* path) {
  if (ioc->Status == TV_STATUS_SUCCESS) {
    TV_PRINT(path->SuccessMessage, TV_HandleOf(ioc), (uint32_t)ioc->LineLba, (uint32_t)ioc->Lba, ioc->SectorCount);
    path->PostSectorEvent(ioc, TV_EVENT_BLOCK_REWRITTEN);
  } else {
    TV_PointAtFirstCopy(ioc);
    const uint32_t mapped = path->Remap(ioc);
    ioc->ErrorReported = 1;
    TV_PRINT(path->FailedMessage);
    if (mapped) path->ReportElement(ioc);
    // The good data read for the host is in the buffers all the same: the host gets it, and the
    // member that could not take it goes through its element error.
    ioc->Status = TV_STATUS_SUCCESS;
  }
  // The piece goes on as the read it is: a failure is then counted as a read's.
  ioc->Flags = (ioc->Flags & ~(TV_IOC_WRITE | TV_IOC_REPAIR_WRITE | TV_IOC_REPAIR_PENDING)) | TV_IOC_READ;
  path->Resume(ioc);
}

void TV_GenericIoAttemptBBRFinishRead(TV_IOC* ioc) {
  TV_INJECTION_POINT(TV_GenericIoAttemptBBRFinishRead, ioc);
  TV_RepairReadDoneOn(ioc, &TV_SerialRepairPath);
}

void TV_GenericIoAttemptBBRFinishWrite(TV_IOC* ioc) {
  TV_INJECTION_POINT(TV_GenericIoAttemptBBRFinishWrite, ioc);
  TV_RepairWriteDoneOn(ioc, &TV_SerialRepairPath);
}

// ---- Unbuffered completion -------------------------------------------------------------------------

// A copy that failed on a member that was there is the element's failure. A medium error of a
// redundant array is left to its repair; on any other array a read posts the sector's events.
static void TV_ReportCopyFailure(TV_IOC* child) {
  TV_PRINT("FAIL at TV_GenericIoFinishIoUnbuffered() dev:%d blk:%d size:%d\n", TV_HandleOf(child),
           (uint32_t)child->LineLba, child->SectorCount);
  const uint32_t kind = TV_ClassOf(child);
  const bool medium = TV_IsMediumError(child->Status);
  if (medium && (kind == TV_CLASS_PARITY || kind == TV_CLASS_MIRROR)) return;
  if (medium && (child->Flags & TV_IOC_READ)) TV_PostSectorEvent(child, TV_EVENT_MEDIUM_ERROR_UNSERVED);
  TV_ElementIoErrorFind(child);
}

// A parity line whose member read failed is read again through the line's buffers, which the
// parity engine fills by rebuilding it from the other members.
static void TV_RereadParityLineBuffered(TV_IOC* child) {
  const bool medium = TV_IsMediumError(child->Status);
  child->Callback = TV_GenericIoGetLockDoneRead;
  child->SectorCount = child->SavedSectorCount;
  child->pSgSegment = child->pSavedSgSegment;
  child->SgIndex = child->SavedSgIndex;
  child->SgOffset = child->SavedSgOffset;
  child->CacheFlags = (child->CacheFlags & ~TV_CACHE_DIRECT) | TV_CACHE_BUFFERED;
  if (!TV_RemapKeepingOffset(child) || !medium) child->Flags |= TV_IOC_MEMBER_MISSING;
  TV_ScheduleCallback(child);
}

static void TV_EndUnbufferedPiece(TV_IOC* leader);

void TV_GenericIoFinishIoUnbuffered(TV_IOC* child) {
  TV_IOC* leader = child->ChildIocs[0];
  if (leader->pTag) TV_ReleaseTagBuffers(leader->pTag);  // an unbuffered transfer drops the line's cached data
  if (child->Flags & TV_IOC_MEMBER_MISSING)
    child->Status = TV_STATUS_UNAVAILABLE;
  else if (!child->ErrorReported)
    TV_INJECTION_POINT(TV_GenericIoFinishIoUnbuffered, child);
  // A failure already reported (a repair write that failed, a repair skipped) ends the piece.
  const bool open = child->Status != TV_STATUS_SUCCESS && !(child->Flags & TV_IOC_MEMBER_MISSING) &&
                    !child->ErrorReported;
  if (open && !(child->RepairMarks & TV_REPAIR_RECOVERED)) TV_ReportCopyFailure(child);
  if (open && (child->Flags & TV_IOC_READ)) {
    const uint32_t kind = TV_ClassOf(child);
    if (kind == TV_CLASS_MIRROR &&
        TV_GenericIoRetryMirror(child, "TV_GenericIoTransferBufferedReadData(READ) REMAPPED media error dev:%d blk:%d size:%d\n"))
      return;
    if (kind == TV_CLASS_PARITY && !(child->RepairMarks & TV_REPAIR_REBUILT)) {
      TV_RereadParityLineBuffered(child);
      return;
    }
  }
  if (++leader->ChildrenCompletedIo < leader->ExpectedChildren) return;
  // A read that reached a member and got nothing fails as unreadable; a piece no member took is
  // unavailable; a failure already reported keeps its own status.
  bool reached = false, succeeded = false;
  uint32_t reported = 0;
  for (uint32_t j = 0; j < leader->ChildCount; j++) {
    const TV_IOC* copy = leader->ChildIocs[j];
    succeeded = succeeded || copy->Status == TV_STATUS_SUCCESS;
    reached = reached || !(copy->Flags & TV_IOC_MEMBER_MISSING) || copy->RepairMarks;
    if (copy->ErrorReported && copy->Status != TV_STATUS_MEDIUM_RETRY_FAILED) reported = copy->Status;
  }
  uint32_t status = (reached && (leader->Flags & TV_IOC_READ)) ? TV_STATUS_MEDIUM_ERROR : TV_STATUS_UNAVAILABLE;
  if (reported) status = reported;
  if (succeeded) status = TV_STATUS_SUCCESS;
  bool missed = false;
  for (uint32_t j = 0; j < leader->ChildCount; j++) missed = missed || leader->ChildIocs[j]->Status != TV_STATUS_SUCCESS;
  leader->Status = status;
  if (succeeded && missed && (leader->Flags & TV_IOC_WRITE) &&
      TV_WaitForDriveErrorCommit(leader, TV_EndUnbufferedPiece))
    return;
  TV_EndUnbufferedPiece(leader);
}

// A write that missed a copy ends once the copy's element failure is committed.
static void TV_EndUnbufferedPiece(TV_IOC* leader) {
  TV_PlaceTagAtPieceEnd(leader, TV_PLACE_UNBUFFERED);
  TV_UntrackIoc(leader);
  TV_CountPieceOnParent(leader, leader->Status);
  TV_FreePieceIocs(leader);
}
