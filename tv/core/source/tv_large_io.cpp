// The large-request splitter: a host request longer than 8192 sectors or crossing its layout's
// boundary runs as pieces taken from the 100 IOCs of TV_LargeIoReserve, at most 64 of them in
// flight per host. Every piece but the first starts on a stripe row and none crosses the boundary.
// Hosts that find the reserve empty wait in FIFO order and go on when a piece comes back.
//
// TV_PerformLargeIo runs once when the split starts (with the host) and as the Callback of every
// finished piece: account the piece, choose the host to split, cut pieces while the reserve and
// the host's in-flight limit allow.
#include "tv/address_maps.h"
#include "tv/drivers.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/statistics.h"
#include "tv_private.h"

TV_IOC* TV_LargeIoWaitQueueHead;
TV_IOC* TV_LargeIoWaitQueueTail;
// Set while an entry driver starts a piece: a piece that completes inside it comes back through
// the callback-ready queue, so that a host of many pieces never nests one call per piece.
static uint32_t TV_LargeIoStartingPiece;

static bool TV_LargeIoWaiting(const TV_IOC* host) {
  return host->pSplitWaitNext || TV_LargeIoWaitQueueTail == host;
}

void TV_BeginSplit(TV_IOC* host) {
  host->pSplitSgSegment = host->pSgSegment;
  host->SplitSgIndex = host->SgIndex;
  host->SplitSgOffset = host->SgOffset;
  host->SplitLba = host->Lba;
  host->SplitRemaining = host->SectorCount;
  host->SplitPieces = 0;
  host->SplitStatus = TV_STATUS_SUCCESS;
  host->pSplitHost = host;
  host->pSplitWaitNext = nullptr;
}

void TV_SplitQueueAppend(TV_IOC** head, TV_IOC** tail, TV_IOC* host) {
  host->pSplitWaitNext = nullptr;
  if (*head)
    (*tail)->pSplitWaitNext = host;
  else
    *head = host;
  *tail = host;
}

TV_IOC* TV_SplitQueuePop(TV_IOC** head, TV_IOC** tail) {
  TV_IOC* host = *head;
  *head = host->pSplitWaitNext;
  if (!*head) *tail = nullptr;
  host->pSplitWaitNext = nullptr;
  return host;
}

static void TV_LargeIoWaitAppend(TV_IOC* host) {
  TV_SplitQueueAppend(&TV_LargeIoWaitQueueHead, &TV_LargeIoWaitQueueTail, host);
}

static TV_IOC* TV_LargeIoWaitPop(void) { return TV_SplitQueuePop(&TV_LargeIoWaitQueueHead, &TV_LargeIoWaitQueueTail); }

uint32_t TV_SgAdvance(TV_SglSegment** segment, uint32_t* index, uint32_t* offset, uint64_t bytes) {
  TV_SglSegment* seg = *segment;
  uint32_t i = *index, off = *offset;
  if (!seg || i >= TV_SGL_ENTRIES) return 0;
  uint32_t ok = 1;
  for (;;) {
    const uint32_t length = seg->Entries[i].Length;
    const uint64_t left = length > off ? length - off : 0;
    if (bytes < left) {
      off += (uint32_t)bytes;
      break;
    }
    bytes -= left;
    // The entry is used up: the position moves to the start of the next one.
    TV_SglSegment* nextSeg = seg;
    uint32_t next = i + 1;
    if (next == TV_SGL_ENTRIES) {
      nextSeg = seg->pNext;
      next = 0;
    }
    if (!nextSeg) {
      off = length;
      ok = bytes == 0;
      break;
    }
    seg = nextSeg;
    i = next;
    off = 0;
    if (bytes == 0) break;
  }
  *segment = seg;
  *index = i;
  *offset = off;
  return ok;
}

// One full stripe row of 64 KiB units, the unit on which every piece but the first starts.
static uint64_t TV_StripeRowSectors(const TV_CoreLogicalDevice* layout) {
  const uint64_t unit = layout->Is4K ? 16 : 128;
  uint64_t units = layout->RedundancyClass == TV_CLASS_PARITY ? (uint64_t)layout->ElementsPerSpan - 1
                                                                : layout->SpanCount;
  if (units == 0 || units > 0xFFFFFF) units = 1;
  return units * unit;
}

uint64_t TV_LargeIoPieceSectors(const TV_CoreLogicalDevice* layout, uint64_t lba, uint64_t boundary, uint32_t remaining) {
  if (boundary <= lba) return 0;
  const uint64_t row = TV_StripeRowSectors(layout);
  const uint64_t most = TV_LARGE_IO_MAX_SECTORS - TV_LARGE_IO_MAX_SECTORS % row;
  const uint64_t room = (most > row ? most : row) - lba % row;
  uint64_t size = boundary - lba;
  if (room < size) size = room;
  if (remaining < size) size = remaining;
  return size;
}

static void TV_ReturnPiece(TV_IOC* piece) {
  if (TV_LargeIoReserveFree < TV_LARGE_IO_RESERVE) TV_LargeIoReserve[TV_LargeIoReserveFree++] = piece;
}

// Step 1: a finished piece is counted out of its host; the host completes with its last piece.
// Returns the host that may take more pieces, or null.
static TV_IOC* TV_AccountPiece(TV_IOC* piece) {
  TV_IOC* host = piece->pSplitHost;
  if (piece->Status != TV_STATUS_SUCCESS) host->SplitStatus = piece->Status;
  host->SplitPieces--;
  TV_ReturnPiece(piece);
  if (host->SplitRemaining) return host;
  if (host->SplitPieces == 0) {
    TV_StatLower(&TV_IoStatistics.SplitRequestsInFlight);
    host->Status = host->SplitStatus;
    host->Callback(host);
  }
  return nullptr;
}

// Steps 3-7: cuts one piece of the host and starts it. Returns 0 when the host cannot go on.
static uint32_t TV_StartPiece(TV_IOC* host) {
  TV_IOC* piece = TV_LargeIoReserve[--TV_LargeIoReserveFree];
  TV_InitIoc(piece);
  piece->Handle = host->Handle;
  piece->Route = host->Route;
  piece->Flags = host->Flags;
  piece->Timeout = host->Timeout;
  piece->DeviceKey = host->DeviceKey;
  piece->pSgSegment = host->pSplitSgSegment;
  piece->SgIndex = host->SplitSgIndex;
  piece->SgOffset = host->SplitSgOffset;
  piece->Lba = host->SplitLba;
  piece->Status = TV_STATUS_SUCCESS;
  piece->Callback = TV_PerformLargeIo;
  piece->pSplitHost = host;
  piece->pHostIoc = host;
  host->SplitPieces++;

  TV_CoreLogicalDevice* array = TV_LdOfHandle(host->Handle);
  TV_CoreLogicalDevice* layout = array ? TV_RouteHostIo(piece) : nullptr;
  const uint64_t size = layout ? TV_LargeIoPieceSectors(layout, host->SplitLba, piece->BoundaryLba, host->SplitRemaining) : 0;
  if (size == 0) {  // no layout serves the rest: the host ends with 3 once its pieces are back
    host->SplitRemaining = 0;
    piece->Status = TV_STATUS_FAILED;
    TV_ScheduleCallback(piece);
    return 0;
  }
  array->IoCount++;
  piece->SectorCount = (uint32_t)size;
  host->SplitRemaining -= (uint32_t)size;
  host->SplitLba += size;
  if (host->SplitRemaining) {
    const uint64_t sectorBytes = array->Is4K ? 4096 : 512;
    TV_SgAdvance(&host->pSplitSgSegment, &host->SplitSgIndex, &host->SplitSgOffset, size * sectorBytes);
  }
  piece->StartTick = TV_TickCount;
  TV_CallbackQueueRunning++;
  TV_LargeIoStartingPiece++;
  TV_DriverTable[host->Handle & 0xFF].EntryDriver(piece);
  TV_LargeIoStartingPiece--;
  TV_CallbackQueueRunning--;
  return host->SplitRemaining && host->SplitPieces < TV_LARGE_IO_MAX_PIECES;
}

void TV_PerformLargeIo(TV_IOC* ioc) {
  TV_IOC* host = ioc;
  if (ioc->pSplitHost != ioc) {
    if (TV_LargeIoStartingPiece) {
      TV_ScheduleCallback(ioc);
      return;
    }
    host = TV_AccountPiece(ioc);
    // A host already waiting keeps its place: the queue is served in order.
    if (host && TV_LargeIoWaiting(host)) host = nullptr;
  }
  for (;;) {
    if (!host && !TV_LargeIoWaitQueueHead) return;
    if (TV_LargeIoReserveFree == 0) {
      if (host && !TV_LargeIoWaiting(host)) TV_LargeIoWaitAppend(host);
      return;
    }
    if (!host) {
      host = TV_LargeIoWaitPop();
      if (host->SplitRemaining == 0) {
        host = nullptr;
        continue;
      }
    }
    if (!TV_StartPiece(host)) return;
  }
}
