// Requests TV_PerformIo hands on past the generic path: physical pass-through reads and writes of
// one drive (bounced through 16 KiB cache buffers in pieces that never cross a 64 KiB line),
// controller commands (a command block for a controller), and raw commands (a command the
// controller layer executes as it stands, on one bus child, with no copy of the data).
//
// Bounce:  TV_BounceIoStart -> [TV_BounceIoThrottleDone] -> TV_BounceIoSetup -> TV_BounceIoSplit
//          per piece: read  TV_BounceReadIssue -> TV_BounceReadCopyOut -> TV_BounceIoDone
//                     write TV_BounceWriteCopyIn -> TV_BounceWriteIssue -> TV_BounceIoDone
//          last piece done -> TV_BounceIoComplete
// Command: TV_ControllerCommandStart -> TV_ControllerCommandFromBuffer -> TV_ControllerCommandDone
// Raw:     TV_StartRawIo -> TV_RawIoStartChild -> TV_RawIoDone
#include "hw/common.h"
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/statistics.h"
#include "tv_internal_io_private.h"
#include "tv_private.h"

// Carries a host IOC through its pass-through, controller or raw request by way of pool IOCs, with
// the host set aside until the work under it has ended. A granted IOC arrives in pGrantedIoc[0],
// and the step that takes it clears the slot before going on. Steps are chained through Callback,
// so each step sets the next one before starting the grant, copy, delay or bus IO that leads to
// it. When an accepted request ends, the host gets back its SavedCallback and SavedFlags, then its
// status, and its callback is due last.
uint32_t TV_RawRequests;
uint32_t TV_RawChildrenInFlight;
uint32_t TV_RawChildrenInFlightMax;

#define TV_BOUNCE_COPY_RAN 1u  // a piece's State once its memory move was started

// Sectors in one 64 KiB line: 16 of 4096 bytes or 128 of 512 bytes both make 65536.
// TV_BounceIoSplit cuts at multiples of this count.
static uint32_t TV_BounceLine(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 16u : 128u; }
static uint32_t TV_BounceSectorBytes(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096u : 512u; }

// Clamped because the counter is unsigned: taking 4 buffers from a count of 3 leaves 0 and does
// not wrap to a huge value.
static void TV_LowerBuffersInFlight(const TV_IOC* host) {
  const uint32_t buffers = TV_IoBufferCount(host);
  TV_BuffersInFlight -= buffers < TV_BuffersInFlight ? buffers : TV_BuffersInFlight;
}

// The child that carries a host request: one expected completion, the host's address, range and
// time-out.
static void TV_TakeOverRequest(TV_IOC* child, TV_IOC* host) {
  child->ExpectedChildren = 1;
  child->ChildrenCompletedIo = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->Handle = host->Handle;
  child->Route = host->Route;
  child->Flags = host->Flags;
  child->SectorCount = host->SectorCount;
  child->Lba = host->Lba;
  child->Timeout = host->Timeout;
  child->pParent = host;
}

// ---- Physical pass-through -------------------------------------------------------------------------

static void TV_BounceIoSetup(TV_IOC* host);
static void TV_BounceIoThrottleDone(TV_IOC* parent);
static void TV_BounceIoSplit(TV_IOC* parent);
static void TV_BounceReadIssue(TV_IOC* piece);
static void TV_BounceReadCopyOut(TV_IOC* piece);
static void TV_BounceWriteCopyIn(TV_IOC* piece);
static void TV_BounceWriteIssue(TV_IOC* piece);
static void TV_BounceIoDone(TV_IOC* piece);
static void TV_BounceIoComplete(TV_IOC* parent);

// A throttled request waits first, and the already granted parent carries the delay. It stays in
// the host's pGrantedIoc[0] meanwhile, so TV_BounceIoSetup finds it there with or without the
// wait. pParent is set early only so that TV_BounceIoThrottleDone can get back to the host.
void TV_BounceIoStart(TV_IOC* host) {
  if (!(host->Flags & TV_IOC_THROTTLED)) {
    TV_BounceIoSetup(host);
    return;
  }
  TV_IOC* parent = host->pGrantedIoc[0];
  parent->pParent = host;
  parent->Callback = TV_BounceIoThrottleDone;
  TV_ScheduleDelay(parent, (host->Flags & TV_IOC_WRITE) ? 400 : 100);
}

static void TV_BounceIoThrottleDone(TV_IOC* parent) { TV_BounceIoSetup(parent->pParent); }

static void TV_BounceIoSetup(TV_IOC* host) {
  TV_IOC* parent = host->pGrantedIoc[0];
  host->pGrantedIoc[0] = nullptr;
  host->NextInOrderLine = 1;  // the in-order copy mode counts the pieces' lines from here
  host->pInOrderNext = nullptr;
  TV_TakeOverRequest(parent, host);  // its one expected child holds it until the last piece is cut
  parent->pSgSegment = host->pSgSegment;
  parent->SgIndex = host->SgIndex;
  parent->SgOffset = host->SgOffset;
  // Admission counted the host's sectors: the parent gives them back when it leaves the list.
  parent->ActiveSectors = host->SectorCount;
  TV_ActiveParentLink(parent);
  // TV_BounceIoSplit runs once for each IOC granted to the parent, so the callback has to be in
  // place before the first one is asked for.
  parent->Callback = TV_BounceIoSplit;
  TV_GetIocs(parent, &parent->pGrantedIoc[0], 1);
}

// Cuts one piece off the front of the parent's remaining range, then asks for another IOC while
// sectors are left. With 512-byte sectors, LBA 100 and 300 sectors, the pieces are 28 sectors at
// 100, 128 at 128, 128 at 256 and 16 at 384. Only the first can start inside a line, and only the
// last can stop short of a line's end for want of sectors.
static void TV_BounceIoSplit(TV_IOC* parent) {
  TV_IOC* piece = parent->pGrantedIoc[0];
  parent->pGrantedIoc[0] = nullptr;
  const uint32_t line = TV_BounceLine(parent), sectorBytes = TV_BounceSectorBytes(parent);
  const uint32_t intoLine = (uint32_t)(parent->Lba % line);
  const uint32_t b = parent->SectorCount < line - intoLine ? parent->SectorCount : line - intoLine;
  parent->SectorCount -= b;
  // ExpectedChildren began at 1, so it stays one above the number of pieces cut and early
  // completions cannot end the parent. The last cut takes that extra one away: four pieces raise
  // it to 5, then it drops to 4.
  parent->ExpectedChildren++;
  piece->SectorCount = b;
  piece->Handle = parent->Handle;
  piece->Route = parent->Route;
  piece->Flags = parent->Flags;
  piece->Lba = piece->LineLba = parent->Lba;
  // The piece takes the data position before TV_SgAdvance moves the parent's on to the start of
  // the next piece.
  piece->pSgSegment = parent->pSgSegment;
  piece->SgIndex = parent->SgIndex;
  piece->SgOffset = parent->SgOffset;
  piece->Status = TV_STATUS_SUCCESS;
  piece->pParent = parent;
  piece->State = 0;
  if (parent->SectorCount) {
    parent->Lba += b;
    if (!TV_SgAdvance(&parent->pSgSegment, &parent->SgIndex, &parent->SgOffset, (uint64_t)b * sectorBytes)) {
      // The host's list ends before the request does: nothing more is cut and the host is told.
      TV_PRINT("TV_BounceIoSplit: data list ends before sector %d of IOC 0x%x\n", (uint32_t)parent->Lba,
               (uint32_t)(uintptr_t)parent->pParent);
      // The piece already cut is still carried out. The request fails even if that piece succeeds,
      // because TV_BounceIoDone writes the parent's status only for a failed piece.
      parent->Status = TV_STATUS_FAILED;
      parent->SectorCount = 0;
    }
  }
  // Reached by the normal last piece and by a list that ended early. It has to come before the
  // piece is started, since that piece's completion may be the one that calls the parent's
  // callback.
  if (!parent->SectorCount) {
    parent->Callback = TV_BounceIoComplete;
    parent->ExpectedChildren--;
    piece->Flags |= TV_IOC_LAST_LINE;
  }
  piece->SgList.EntryCount = 0;
  piece->SgList.pNext = nullptr;
  // A write must fill its buffers before the bus IO, while a read has to fetch the data before
  // there is anything to copy.
  piece->Callback = (piece->Flags & TV_IOC_WRITE) ? TV_BounceWriteCopyIn : TV_BounceReadIssue;
  // Rounded up to whole 16 KiB buffers: 28 sectors of 512 bytes are 14336 bytes and take 1, a full
  // line takes 4.
  const uint32_t buffers = (uint32_t)(((uint64_t)b * sectorBytes + TV_BUFFER_BYTES - 1) / TV_BUFFER_BYTES);
  TV_GetDataMemoryBlocking(piece, &piece->SgList, buffers, 0, nullptr);
  if (parent->SectorCount) TV_GetIocs(parent, &parent->pGrantedIoc[0], 1);
}

// Points the bus IO at the piece's own buffers. The host's data position is saved because
// TV_BounceReadCopyOut needs it as the destination of the copy.
static void TV_BounceReadIssue(TV_IOC* piece) {
  piece->pSavedSgSegment = piece->pSgSegment;
  piece->SavedSgIndex = piece->SgIndex;
  piece->SavedSgOffset = piece->SgOffset;
  piece->pSgSegment = &piece->SgList;
  piece->SgIndex = piece->SgOffset = 0;
  piece->Callback = TV_BounceReadCopyOut;
  TV_DoBusIo(piece);
}

static void TV_BounceReadCopyOut(TV_IOC* piece) {
  piece->Callback = TV_BounceIoDone;
  piece->pSgSegment = piece->pSavedSgSegment;
  piece->SgIndex = piece->SavedSgIndex;
  piece->SgOffset = piece->SavedSgOffset;
  // After a failed bus read nothing is copied to the host. State is still 0 here, so
  // TV_BounceIoDone does not lower a memory move count that was never raised.
  if (piece->Status != TV_STATUS_SUCCESS) {
    TV_BounceIoDone(piece);
    return;
  }
  TV_StatRaise(&TV_IoStatistics.MemoryMovesInFlight, &TV_IoStatistics.MemoryMovesInFlightMax);
  piece->State = TV_BOUNCE_COPY_RAN;
  TV_CountCacheLinesSpanned(piece);
  TV_MemMove(piece, piece->pSgSegment, piece->SgIndex, piece->SgOffset, &piece->SgList, 0, 0, piece->SectorCount);
}

// The copy goes from the host's list into the piece's buffers. Unlike the read path it saves no
// host position, as nothing needs it after the copy. State stays set through the bus write, so the
// move is counted in flight until TV_BounceIoDone.
static void TV_BounceWriteCopyIn(TV_IOC* piece) {
  piece->Callback = TV_BounceWriteIssue;
  TV_StatRaise(&TV_IoStatistics.MemoryMovesInFlight, &TV_IoStatistics.MemoryMovesInFlightMax);
  piece->State = TV_BOUNCE_COPY_RAN;
  TV_CountCacheLinesSpanned(piece);
  TV_MemMoveList(piece, &piece->SgList, 0, 0, piece->pSgSegment, piece->SgIndex, piece->SgOffset, piece->SectorCount);
}

static void TV_BounceWriteIssue(TV_IOC* piece) {
  piece->Callback = TV_BounceIoDone;
  if (piece->Status != TV_STATUS_SUCCESS) {  // the buffers never got the host's data: nothing is written
    TV_BounceIoDone(piece);
    return;
  }
  piece->pSgSegment = &piece->SgList;
  piece->SgIndex = piece->SgOffset = 0;
  TV_DoBusIo(piece);
}

// Common end of each piece, good or failed. The piece's status has to reach the parent before the
// piece is freed and counted, because the last count completes the parent. If several pieces fail,
// the host sees the status of the one that finished last.
static void TV_BounceIoDone(TV_IOC* piece) {
  TV_IOC* parent = piece->pParent;
  if (piece->State == TV_BOUNCE_COPY_RAN) TV_StatLower(&TV_IoStatistics.MemoryMovesInFlight);
  TV_FreeSglCacheBuffers(&piece->SgList);
  if (piece->Status != TV_STATUS_SUCCESS) parent->Status = piece->Status;
  TV_FreeIoc(piece);
  if (++parent->ChildrenCompletedIo == parent->ExpectedChildren) parent->Callback(parent);
}

static void TV_BounceIoComplete(TV_IOC* parent) {
  TV_IOC* host = parent->pParent;
  host->Status = parent->Status;
  host->Callback = host->SavedCallback;
  host->Flags = host->SavedFlags;
  TV_LowerBuffersInFlight(host);
  // The parent leaves the active list while it is still a valid record, and is freed only after
  // that.
  TV_ActiveParentUnlink(parent);
  TV_FreeHostIoc(parent);
  TV_UntrackIoc(host);
  host->Callback(host);
}

// ---- Controller commands ---------------------------------------------------------------------------

static void TV_ControllerCommandDone(TV_IOC* command);

// Used both for a refused command and for a finished one. The host's callback is scheduled, not
// called from here, so a refusal does not run it inside TV_ControllerCommandStart.
static void TV_EndControllerCommand(TV_IOC* host, TV_IOC* command, uint32_t status) {
  host->Callback = host->SavedCallback;
  host->Flags = host->SavedFlags;
  host->Status = status;
  TV_UntrackIoc(host);
  TV_FreeHostIoc(command);
  TV_ScheduleCallback(host);
}

// The limit comes to 32 sectors of 512 bytes or 4 of 4096. The product is taken in 64 bits so that
// a large sector count cannot wrap and slip under it. A refused command ends with
// TV_STATUS_UNAVAILABLE and its granted IOC is given back.
void TV_ControllerCommandStart(TV_IOC* host) {
  TV_IOC* command = host->pGrantedIoc[0];
  host->pGrantedIoc[0] = nullptr;
  // The command block is copied into one 16 KiB buffer: a longer one cannot be sent.
  if ((uint64_t)host->SectorCount * TV_BounceSectorBytes(host) > TV_BUFFER_BYTES) {
    TV_PRINT("TV_ControllerCommandStart: %d sectors do not fit one buffer, IOC 0x%x\n", host->SectorCount,
             (uint32_t)(uintptr_t)host);
    TV_EndControllerCommand(host, command, TV_STATUS_UNAVAILABLE);
    return;
  }
  TV_TakeOverRequest(command, host);
  command->SgList = host->SgList;
  // A segment pointer into the host's embedded list is moved to the command's own copy of that
  // list. A pointer to a separate segment is kept, so both IOCs then share it.
  command->pSgSegment = host->pSgSegment == &host->SgList ? &command->SgList : host->pSgSegment;
  command->SgIndex = host->SgIndex;
  command->SgOffset = host->SgOffset;
  command->Callback = TV_ControllerCommandDone;
  TV_ControllerCommandFromBuffer(command);
}

static void TV_ControllerCommandDone(TV_IOC* command) {
  TV_EndControllerCommand(command->pParent, command, command->Status);
}

// ---- Raw commands ----------------------------------------------------------------------------------

static void TV_RawIoStartChild(TV_IOC* host);
static void TV_RawIoDone(TV_IOC* child);

// The rescan refusal comes before any counter is raised or Callback replaced, so the host can be
// called back at once with nothing to undo.
void TV_StartRawIo(TV_IOC* host) {
  if (TV_RescanInProgress) {
    TV_PRINT("%s: raw command during rescan, failing IOC\n", "TV_StartRawIo");
    host->Status = TV_STATUS_REFUSED;
    host->Callback(host);
    return;
  }
  TV_RawRequests++;
  TV_StatRaise(&TV_IoStatistics.SplitRequestsInFlight, &TV_IoStatistics.SplitRequestsInFlightMax);
  TV_StatRaise(&TV_HostRequestsInCore, &TV_IoStatistics.HostRequestsInCoreMax);
  // A start tick or time-out that is already set is kept; only zero fields are filled in.
  if (!host->StartTick) host->StartTick = TV_TickCount;
  if (!host->Timeout) host->Timeout = TV_IOC_DEFAULT_TIMEOUT;
  host->SavedCallback = host->Callback;
  host->SavedFlags = host->Flags;
  host->Callback = TV_RawIoStartChild;
  host->Status = TV_STATUS_SUCCESS;
  TV_AllocHostIoc(host, &host->pGrantedIoc[0]);
}

// Builds the one child. It uses the host's data list in place, so that list has to stay valid
// until TV_RawIoDone.
static void TV_RawIoStartChild(TV_IOC* host) {
  TV_IOC* child = host->pGrantedIoc[0];
  host->pGrantedIoc[0] = nullptr;
  TV_StatRaise(&TV_RawChildrenInFlight, &TV_RawChildrenInFlightMax);
  child->Status = TV_STATUS_SUCCESS;
  child->Flags2 = 0;
  child->pParent = child->pHostIoc = host;
  child->Handle = host->Handle;
  child->Route = host->Route;
  child->DeviceKey = host->DeviceKey;
  // Set on the child only: TV_RawIoDone rebuilds the host's flags from SavedFlags and takes over
  // just TV_IOC_SENSE_VALID from the child.
  child->Flags = host->Flags | TV_IOC_BYTE_LENGTH;
  child->SectorCount = host->SectorCount;
  child->pSgSegment = host->pSgSegment;
  child->SgIndex = host->SgIndex;
  child->SgOffset = host->SgOffset;
  child->SgList.MemId = host->pSgSegment ? host->pSgSegment->MemId : host->SgList.MemId;
  child->Timeout = host->Timeout;
  // The command itself, where its answer lands, and the queue it asks for.
  child->pHwCommandBlock = host->pHwCommandBlock;
  child->HwQueueSelector = host->HwQueueSelector;
  child->TargetDriveId = host->TargetDriveId;
  if (host->Flags & TV_IOC_RAW) child->pLd = TV_RouteHostIo(host);
  TV_StatRaise(&TV_IoStatistics.BusIosInFlight, &TV_IoStatistics.BusIosInFlightMax);
  TV_IoStatistics.BusIos++;
  TV_InternalIoSend(child, TV_RawIoDone);
}

static void TV_RawIoDone(TV_IOC* child) {
  TV_IOC* host = child->pParent;
  TV_StatLower(&TV_BusIosInFlight);
  host->Callback = host->SavedCallback;
  host->Flags = host->SavedFlags | (child->Flags & TV_IOC_SENSE_VALID);
  host->Status = child->Status;
  // The host gets the count the child ended with, which replaces the one it asked for. This and
  // the status are read before the child is freed.
  host->SectorCount = child->SectorCount;
  TV_FreeHostIoc(child);
  TV_StatLower(&TV_RawChildrenInFlight);
  TV_StatLower(&TV_IoStatistics.SplitRequestsInFlight);
  TV_StatLower(&TV_HostRequestsInCore);
  host->Callback(host);
}
