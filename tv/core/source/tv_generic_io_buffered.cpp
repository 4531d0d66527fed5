// Buffered pieces after their buffers are granted: the read of a line's buffers from a member (or
// its rebuild from parity), the merge of the line's dirty data over what was read, the copy to the
// host and the end of the piece; and the member writes of a write-through piece.
//
// Read: TV_GenericIoBufferedReadGetBuffersDone -> [TV_GenericIoMergeDirtyData] ->
// TV_GenericIoTransferBufferedReadData -> TV_GenericIoFinishIoBufferedRead. A failed read detours
// through the mirror retry, the bad-block repair or the sector recovery (tv_generic_io_repair.cpp),
// or the parity engine's rebuild, and comes back to the step that sent it.
// Write-through: TV_GenericIoWriteDataBuffered -> TV_GenericIoFinishIoBufferedWrite per copy.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/mirror_recovery.h"
#include "tv/parity.h"
#include "tv_generic_io_private.h"

static uint32_t TV_HandleOf(const TV_IOC* ioc) { return (uint32_t)(ioc->DeviceKey & 0x7FFF); }
static uint32_t TV_ClassOf(const TV_IOC* ioc) { return ioc->pLd ? ioc->pLd->RedundancyClass : TV_CLASS_NONE; }

// The failure has had its one repair (or was reported): what is left is the piece's outcome.
static bool TV_FailureSettled(const TV_IOC* ioc) {
  return ioc->ErrorReported || (ioc->RepairMarks & (TV_REPAIR_RECOVERED | TV_REPAIR_REBUILT));
}

// The parity engine rebuilds the line's data strip into the piece's buffers, once.
static void TV_RebuildLine(TV_IOC* leader) {
  const TV_CoreLogicalDevice* layout = leader->pLd;
  const uint32_t n = layout ? layout->ElementsPerSpan : 0;
  leader->FirstCopy = n > 1 ? (uint16_t)((leader->LineLba / TV_LineSectors(leader)) % (n - 1)) : 0;
  leader->RepairMarks |= TV_REPAIR_REBUILT;
  TV_StartReadRebuild(leader);
}

// Prints a failure of a member that was there; a medium error is an element error only on an
// array that cannot repair it.
static void TV_ReportBufferedFailure(TV_IOC* leader, const char* failMessage, const char* mediumMessage) {
  if ((leader->Flags & TV_IOC_MEMBER_MISSING) || (leader->RepairMarks & TV_REPAIR_RECOVERED)) return;
  const uint32_t handle = TV_HandleOf(leader), lba = (uint32_t)leader->LineLba;
  if (failMessage == nullptr)
    TV_PRINT("FAIL at TV_GenericIoMergeDirtyData(ioc:0x%08x) dev:%d blk:%d size:%d\n", (uint32_t)(uintptr_t)leader,
             handle, lba, leader->SectorCount);
  else
    TV_PRINT(failMessage, handle, lba, leader->SectorCount);
  const bool medium = TV_IsMediumError(leader->Status);
  const uint32_t kind = TV_ClassOf(leader);
  if (medium) TV_PRINT(mediumMessage, handle, lba, leader->SectorCount);
  if (!medium || (kind != TV_CLASS_MIRROR && kind != TV_CLASS_PARITY)) TV_ElementIoErrorFind(leader);
}

// The re-read below meeting a medium error: the piece's own sectors are the unreadable ones, and
// it ends as the rebuild found it, unrecoverable and reported.
static void TV_RereadOwnSectorsDone(TV_IOC* leader) {
  if (TV_IsMediumError(leader->Status)) {
    leader->Status = TV_STATUS_REPAIR_SKIPPED;
    leader->ErrorReported = 1;
  }
  TV_GenericIoFinishIoUnbuffered(leader);
}

// The quarters a parity line's rebuild walks can hold sectors no member gives that the piece
// does not want; its own sectors may be good. A piece the rebuild failed that wants less than
// those quarters is read once more, unbuffered, over its own sectors alone and ends on that read
// (the rebuilt mark keeps it from coming back here); nothing of the failed line stays cached.
static bool TV_RereadOwnSectors(TV_IOC* leader) {
  TV_CacheTag* tag = leader->pTag;
  const uint64_t B = TV_BufferSectors(leader);
  if (TV_ClassOf(leader) != TV_CLASS_PARITY || !(leader->RepairMarks & TV_REPAIR_REBUILT) ||
      (leader->Flags & TV_IOC_READ_AHEAD) || !(leader->Flags & TV_IOC_READ) || !tag || TV_TagHasDirtyData(tag) ||
      (leader->LineLba % B == 0 && leader->SectorCount % B == 0))
    return false;
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(leader);
  const TV_MapRoutine map = layout ? layout->Slots.MapDriver : nullptr;
  if (!map || map(leader) != TV_MAP_MAPPED) return false;
  TV_ReturnPieceBuffers(leader);
  for (uint32_t& mask : tag->ValidMask) mask = 0;
  leader->Status = TV_STATUS_SUCCESS;
  leader->ErrorReported = 0;
  leader->Flags &= ~(TV_IOC_MEMBER_MISSING | TV_IOC_REPAIR_PENDING);
  leader->CacheFlags &= ~TV_CACHE_FROM_CACHE;
  leader->ChildIocs[0] = leader;
  leader->ChildCount = leader->ExpectedChildren = 1;
  leader->ChildrenCompletedIo = 0;
  leader->Callback = TV_RereadOwnSectorsDone;
  TV_NewCommand(leader);
  TV_DoBusIo(leader);
  return true;
}

void TV_GenericIoBufferedReadGetBuffersDone(TV_IOC* leader) {
  leader->Callback = (leader->CacheFlags & TV_CACHE_LINE_DIRTY) ? TV_GenericIoMergeDirtyData
                                                                : TV_GenericIoTransferBufferedReadData;
  leader->pSgSegment = &leader->SgList;
  leader->SgIndex = leader->SgOffset = 0;
  if (!(leader->Flags & TV_IOC_MEMBER_MISSING) && leader->Status != TV_STATUS_MEDIUM_ERROR) {
    TV_DoBusIo(leader);
  } else if (TV_ClassOf(leader) == TV_CLASS_PARITY) {
    TV_RebuildLine(leader);
  } else {
    TV_ScheduleCallback(leader);  // the next step sees the failure
  }
}

void TV_GenericIoMergeDirtyData(TV_IOC* leader) {
  if (!(leader->Flags & TV_IOC_MEMBER_MISSING)) TV_INJECTION_POINT(TV_GenericIoMergeDirtyData, leader);
  if (leader->Status != TV_STATUS_SUCCESS && !TV_FailureSettled(leader)) {
    const bool usable = !(leader->Flags & TV_IOC_MEMBER_MISSING);
    TV_ReportBufferedFailure(leader, nullptr, "TV_GenericIoMergeDirtyData(READ) media error dev:%d blk:%d size:%d\n");
    const uint32_t kind = TV_ClassOf(leader);
    if (kind == TV_CLASS_MIRROR && usable &&
        TV_GenericIoRetryMirror(leader, "TV_GenericIoMergeDirtyData(READ) REMAPPED media error dev:%d blk:%d size:%d\n"))
      return;
    if (kind == TV_CLASS_PARITY) {
      TV_PRINT("TV_GenericIoMergeDirtyData(READ) REMAPPED media error dev:%d blk:%d size:%d\n", TV_HandleOf(leader),
               (uint32_t)leader->LineLba, leader->SectorCount);
      TV_RebuildLine(leader);
      return;
    }
  }
  // What failed for good is reported here; the merge then copies nothing over it. Data a copy
  // gave is good even when the rewrite of the copy that failed was refused: the dirty sectors go
  // over it.
  leader->ErrorReported = leader->Status != TV_STATUS_SUCCESS;
  leader->Callback = TV_GenericIoTransferBufferedReadData;
  // The merge counts the quarters from the read's own range: the whole buffers read, counted from
  // a start inside the first one, would end a quarter short (or wrap) and leave dirty data unmerged.
  leader->SectorCount = leader->SavedSectorCount;
  TV_MergeDirtyTag(leader);
}

void TV_GenericIoTransferBufferedReadData(TV_IOC* leader) {
  if (!(leader->Flags & TV_IOC_MEMBER_MISSING)) TV_INJECTION_POINT(TV_GenericIoTransferBufferedReadData, leader);
  if (leader->Status != TV_STATUS_SUCCESS && !TV_FailureSettled(leader)) {
    const bool usable = !(leader->Flags & TV_IOC_MEMBER_MISSING);
    if (usable)
      TV_ReportBufferedFailure(leader, "FAIL at TV_GenericIoTransferBufferedReadData() dev:%d blk:%d size:%d\n",
                               "TV_GenericIoTransferBufferedReadData(READ) media error dev:%d blk:%d size:%d\n");
    const uint32_t kind = TV_ClassOf(leader);
    if (kind == TV_CLASS_MIRROR && usable) {
      // A copy read again comes back through the merge when the line holds dirty data.
      leader->Callback = (leader->CacheFlags & TV_CACHE_LINE_DIRTY) ? TV_GenericIoMergeDirtyData
                                                                    : TV_GenericIoTransferBufferedReadData;
      if (TV_GenericIoRetryMirror(leader,
                                  "TV_GenericIoTransferBufferedReadData(READ) REMAPPED media error dev:%d blk:%d size:%d\n"))
        return;
    } else if (kind == TV_CLASS_PARITY) {
      if (TV_IsMediumError(leader->Status)) leader->Flags |= TV_IOC_REPAIR_PENDING;
      leader->Callback = TV_GenericIoTransferBufferedReadData;
      TV_RebuildLine(leader);
      return;
    }
  }
  if (leader->Status == TV_STATUS_MEDIUM_RETRY_FAILED) leader->Status = TV_STATUS_MEDIUM_ERROR;
  leader->Callback = TV_GenericIoFinishIoBufferedRead;
  leader->SectorCount = leader->SavedSectorCount;
  leader->pSgSegment = leader->pSavedSgSegment;
  leader->SgIndex = leader->SavedSgIndex;
  leader->SgOffset = leader->SavedSgOffset;
  if (leader->Status != TV_STATUS_SUCCESS && TV_RereadOwnSectors(leader)) return;
  if (++TV_BufferedTransfers > TV_BufferedTransfersMax) TV_BufferedTransfersMax = TV_BufferedTransfers;
  if (leader->Status != TV_STATUS_SUCCESS || (leader->Flags & TV_IOC_READ_AHEAD)) {
    TV_GenericIoFinishIoBufferedRead(leader);
    return;
  }
  TV_CountCacheLinesSpanned(leader);
  const uint32_t offset = (uint32_t)((leader->LineLba % TV_BufferSectors(leader)) * TV_SectorBytes(leader));
  TV_MemMove(leader, leader->pSgSegment, leader->SgIndex, leader->SgOffset, &leader->SgList, 0, offset,
             leader->SectorCount);
}

void TV_GenericIoFinishIoBufferedRead(TV_IOC* leader) {
  if (TV_BufferedTransfers) TV_BufferedTransfers--;
  const uint32_t status = leader->Status;
  TV_CacheTag* tag = leader->pTag;
  if (status == TV_STATUS_SUCCESS) {
    if (leader->CacheFlags & TV_CACHE_FROM_CACHE)
      TV_TagInstallBuffersValid(leader);
    else
      TV_TagInstallBuffers(leader);
  } else if (tag) {
    // Nothing read is kept: the line holds its dirty data and no other valid sector.
    TV_ReturnPieceBuffers(leader);
    for (int q = 0; q < TV_LINE_QUARTERS; q++) tag->ValidMask[q] = tag->Image.DirtyMask[q];
  }
  TV_PlaceTagAtPieceEnd(leader, TV_PLACE_BUFFERED_READ);
  TV_UntrackIoc(leader);
  TV_CountPieceOnParent(leader, status);
  TV_FreePieceIocs(leader);
}

// ---- Write-through ---------------------------------------------------------------------------------

void TV_GenericIoWriteDataBuffered(TV_IOC* leader) {
  if (TV_BufferedTransfers) TV_BufferedTransfers--;
  if (leader->Status != TV_STATUS_SUCCESS) {
    TV_FailPiece(leader, TV_STATUS_UNAVAILABLE);  // the buffers never got the host's data
    return;
  }
  const uint32_t offset = (uint32_t)((leader->LineLba % TV_BufferSectors(leader)) * TV_SectorBytes(leader));
  leader->ChildrenCompletedIo = 0;
  for (uint32_t j = 0; j < leader->ChildCount; j++) {
    TV_IOC* child = leader->ChildIocs[j];
    child->Callback = TV_GenericIoFinishIoBufferedWrite;
    child->pSgSegment = &leader->SgList;
    child->SgIndex = 0;
    child->SgOffset = offset;
    if ((child->Flags & TV_IOC_MEMBER_MISSING) || child->Status == TV_STATUS_NOT_ISSUED)
      TV_ScheduleCallback(child);
    else
      TV_DoBusIo(child);
  }
}

static void TV_EndWriteThroughPiece(TV_IOC* leader);

void TV_GenericIoFinishIoBufferedWrite(TV_IOC* child) {
  TV_IOC* leader = child->ChildIocs[0];
  if (child->Flags & TV_IOC_MEMBER_MISSING)
    child->Status = TV_STATUS_UNAVAILABLE;
  else if (child->Status != TV_STATUS_NOT_ISSUED)
    TV_INJECTION_POINT(TV_GenericIoFinishIoBufferedWrite, child);
  const uint32_t status = child->Status;
  if (status != TV_STATUS_SUCCESS && status != TV_STATUS_NOT_ISSUED && !(child->Flags & TV_IOC_MEMBER_MISSING)) {
    TV_PRINT("FAIL at TV_GenericIoFinishIoBufferedWrite() dev:%d blk:%d size:%d\n", TV_HandleOf(child),
             (uint32_t)child->LineLba, child->SectorCount);
    TV_ElementIoErrorFind(child);
  }
  if (++leader->ChildrenCompletedIo < leader->ExpectedChildren) return;
  bool written = false, notIssued = false;
  for (uint32_t j = 0; j < leader->ChildCount; j++) {
    written = written || leader->ChildIocs[j]->Status == TV_STATUS_SUCCESS;
    notIssued = notIssued || leader->ChildIocs[j]->Status == TV_STATUS_NOT_ISSUED;
  }
  if (!written) {
    // No copy holds the data: the line keeps none of it.
    TV_FailPiece(leader, notIssued ? TV_STATUS_NOT_ISSUED : TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_TagInstallBuffersValid(leader);
  bool missed = false;
  for (uint32_t j = 0; j < leader->ChildCount; j++)
    missed = missed || (leader->ChildIocs[j]->Status != TV_STATUS_SUCCESS && leader->ChildIocs[j]->Status != TV_STATUS_NOT_ISSUED);
  leader->Status = notIssued ? TV_STATUS_NOT_ISSUED : TV_STATUS_SUCCESS;
  if (missed && TV_WaitForDriveErrorCommit(leader, TV_EndWriteThroughPiece)) return;
  TV_EndWriteThroughPiece(leader);
}

// A piece that missed a copy ends once the copy's element failure is committed.
static void TV_EndWriteThroughPiece(TV_IOC* leader) {
  TV_PlaceTagAtPieceEnd(leader, TV_PLACE_WRITE_THROUGH);
  TV_UntrackIoc(leader);
  TV_CountPieceOnParent(leader, leader->Status);
  TV_FreePieceIocs(leader);
}
