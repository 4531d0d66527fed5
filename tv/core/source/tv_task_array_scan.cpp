// The background array scan: while the core is idle each sweep visits the redundant arrays in
// turn and verifies one region of each with the region check drivers (parity rows on RAID5, the
// copies elsewhere), from a per-array position that wraps at the capacity and that a small record
// on the first member keeps across restarts.
// States: the scan IOC starts a sweep and takes one child -> the child visits an array (verify or
// pass over) -> region checked: position, record -> end of the visit -> the next array, or the
// end of the sweep (the child freed, the scan IOC resumed).
#include <cstring>

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/direct_io.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/metadata.h"
#include "tv/tasks.h"
#include "hw/common.h"

uint32_t TV_LastDataCheckDevice;
uint32_t TV_CurrentScanDevice;
uint32_t TV_ScanSweepCount;

namespace {

const char kScanName[] = "TV_ArrayScan";
constexpr uint32_t kSweepVisits = 256;
constexpr uint32_t kReclaimableBuffers = 64;

enum : uint32_t {
  kVisit = 1,
  kRegionChecked,
  kRecordWritten,
};

uint32_t g_roundRobinCursor;
uint32_t g_scanCursor;

// The handles after a cursor, wrapping after 255 to 1, the cursor's own last.
template <typename Test>
uint32_t TV_NextAfter(uint32_t* cursor, Test test) {
  for (uint32_t i = 1; i < TV_MAX_LOGICAL_DEVICES; i++) {
    const uint32_t h = (*cursor + i - 1) % (TV_MAX_LOGICAL_DEVICES - 1) + 1;
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (d && test(d)) {
      *cursor = h;
      return h;
    }
  }
  return 0;
}

uint32_t TV_SpareAvailable(const TV_CoreLogicalDevice* d) {
  return d->SpareCount || TV_GlobalSpareCount || d->DistributedSpare;
}

uint64_t TV_ScanRecordStride(const TV_CoreLogicalDevice* d) { return (100ull << 20) / (d->Is4K ? 4096 : 512); }

void TV_WakeShutdownChain(TV_CoreLogicalDevice* d) {
  TV_IOC* chain = d->pShutdownChain;
  d->pShutdownChain = nullptr;
  TV_ScheduleCallbackShutdownIoc(chain);
}

void TV_ScanChild(TV_IOC* child);

void TV_ScanNext(TV_IOC* child, uint32_t state) {
  child->State = state;
  child->Callback = TV_ScanChild;
}

void TV_EndSweep(TV_IOC* child) {
  TV_IOC* scan = child->pParent;
  TV_ScansOutstanding--;
  TV_PRINT("%s:%d: Decreased TV_ScansOutstanding:0x%X \n", kScanName, __LINE__, TV_ScansOutstanding);
  TV_FreeIoc(child);
  scan->Callback = scan->SavedCallback;
  scan->Callback(scan);
}

// The next array of the sweep, unless the cache runs short or the sweep came round.
void TV_NextVisit(TV_IOC* child) {
  const uint32_t reclaimable = TV_CacheBufferCount + TV_CleanLru.BufferCount;
  if (reclaimable < kReclaimableBuffers) {
    TV_PRINT("%s:%d: Exit, warning - less free_buffers(0x%X), than required (0x%X) \n", kScanName, __LINE__,
             reclaimable, kReclaimableBuffers);
    TV_EndSweep(child);
    return;
  }
  const uint32_t next = TV_NextLogicalRoundRobin();
  if (next == 0 || next == TV_LastDataCheckDevice || TV_ScanSweepCount > kSweepVisits) {
    TV_PRINT("%s:%d: Exit, TV_LastDataCheckDevice(%d) \n", kScanName, __LINE__, TV_LastDataCheckDevice);
    TV_EndSweep(child);
    return;
  }
  TV_PRINT("%s:%d: Exit, NOT TV_LastDataCheckDevice(%d) \n", kScanName, __LINE__, TV_LastDataCheckDevice);
  TV_CurrentScanDevice = next;
  child->State = kVisit;
  TV_ScheduleCallback(child);
}

// The region's working record goes; requests that waited for the scan to stop go on.
void TV_EndVisit(TV_IOC* child, TV_CoreLogicalDevice* d) {
  if (d && d->TaskMarker == TV_TASK_SCAN_RUNNING) {
    TV_PRINT("%s:%d: BAS end: %d pIoc:%p p_core_logical_device:%p %u\n", kScanName, __LINE__, d->Key.DeviceHandle,
             child, d, (uint32_t)d->ArrayScanStart);
    TV_FREE(d->pTransform);
    d->pTransform = nullptr;
    d->Slots.EntryDriver = TV_FailIoDriver;
    d->TransformPartner = nullptr;
    d->TaskMarker = 0;
    if ((d->TaskFlags & TV_TASKF_SCAN_PAUSE) && d->pShutdownChain) {
      TV_PRINT("%s:%d: starting up waiting shutdown/pause IOCs\n", kScanName, __LINE__);
      TV_WakeShutdownChain(d);
    }
  }
  TV_NextVisit(child);
}

bool TV_ScanVerifies(const TV_CoreLogicalDevice* d) {
  // Only a layout with a second copy of its data has anything to verify.
  if (!TV_LdIsRedundant(d) || d->RedundancyClass == TV_CLASS_NONE) return false;
  const uint32_t spare = TV_SpareAvailable(d);
  if (TV_LdHasFailedElement(d) && spare && d->TaskNext == TV_TASK_TRANSFORM) return false;
  // A visit borrows the task kind and the target entry slot: an array with a task of its own (one
  // half of a copy pair, paused or linked) keeps them.
  return !d->TransformPartner && !d->pTransform && d->TaskMarker == 0 && d->TaskKind == TV_TASK_NONE &&
         !(d->TaskFlags & TV_TASKF_SCAN_PAUSE) && (d->TaskStatus != TV_TASK_REMOVED || !spare);
}

// One region of the array from its scan position: the region check driver of its level runs on
// the child with a working record of its own.
void TV_VerifyRegion(TV_IOC* child, TV_CoreLogicalDevice* d) {
  auto* t = static_cast<TV_TRANSFORM_STRUCT*>(TV_MALLOC(sizeof(TV_TRANSFORM_STRUCT)));
  if (!t) {
    TV_EndVisit(child, d);
    return;
  }
  memset(t, 0, sizeof *t);
  const uint32_t handle = d->Key.DeviceHandle;
  child->DeviceKey = handle;
  child->Handle = static_cast<uint16_t>(handle);
  child->Route = 0;
  child->Flags = d->Is4K ? TV_IOC_4K : 0;
  child->SectorCount = d->Is4K ? 32 : 256;
  child->Status = TV_STATUS_SUCCESS;
  d->pTransform = t;
  d->TaskKind = TV_TASK_CHECK;
  d->TaskMarker = TV_TASK_SCAN_RUNNING;
  d->TransformPartner = d;
  const uint64_t watermark = d->Watermark;
  const uint32_t regionSectors = d->RegionSize;
  TV_SetupTaskRegion(d);
  d->Watermark = watermark;
  d->RegionSize = regionSectors;
  d->TaskKind = TV_TASK_NONE;
  d->TransformPartner = nullptr;
  d->Slots.EntryDriver = TV_EntryDriver;
  if (d->ArrayScanStart >= d->Capacity) d->ArrayScanStart = 0;
  const uint64_t start = d->ArrayScanStart;
  uint64_t advance = t->StepSectorCount;
  if (d->RedundancyClass == TV_CLASS_PARITY && t->TargetElementsPerSpan > 1) advance *= t->TargetElementsPerSpan - 1;
  if (advance > d->Capacity - start) advance = d->Capacity - start;
  t->SectorStart = t->ProtectRegionStart = start;
  t->ProtectRegionSectorCount = static_cast<uint32_t>(advance);
  t->IoSectorCount = t->StepSectorCount;
  t->TargetCapacity = d->Capacity;
  d->ArrayScanStart = start + advance;
  const uint32_t level = TV_Services->ControllerStatus;
  if (start == 0) {
    d->ArrayScanProgress = 0;
    d->ArrayScanPasses++;
    TV_PostEvent(level, 1114, d->ArrayScanPasses, TV_CurrentScanDevice, 0, 0, 0, 0, 0, 0);
  }
  const uint32_t progress = static_cast<uint32_t>(d->ArrayScanStart * 100 / d->Capacity);
  if (progress != d->ArrayScanProgress) {
    d->ArrayScanProgress = progress;
    TV_PostEvent(level, 1160, progress, TV_CurrentScanDevice, 0, 0, 0, 0, 0, 0);
  }
  child->Lba = child->LineLba = start;
  TV_ScanNext(child, kRegionChecked);
  (d->Level == TV_LEVEL_STRIPED ? TV_ParityNextRegion : TV_MirrorCheckNextRegion)(child);
}

// The position wraps at the capacity; the record on disk follows every 100 MiB of it.
void TV_RegionChecked(TV_IOC* child, TV_CoreLogicalDevice* d) {
  const TV_TRANSFORM_STRUCT* t = d->pTransform;
  const uint64_t start = t ? t->ProtectRegionStart : 0;
  if (d->ArrayScanStart >= d->Capacity) {
    d->ArrayScanStart = 0;
    child->Lba = child->LineLba = 0;
    TV_PostEvent(TV_Services->ControllerStatus, 1115, d->ArrayScanPasses, d->Key.DeviceHandle, 0, 0, 0, 0, 0, 0);
  }
  // Positions that are no multiple of the stride still write the record once past each one.
  const uint64_t stride = TV_ScanRecordStride(d);
  const bool crossed = d->ArrayScanStart == 0 || d->ArrayScanStart / stride != start / stride;
  if (!crossed || d->Level == TV_LEVEL_LEGACY || (d->ArrayFlags & TV_ARRAY_NO_SCAN)) {
    TV_EndVisit(child, d);
    return;
  }
  child->Flags = TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0);
  child->Flags2 = 0x2000000;
  child->SectorCount = 1;
  child->Status = TV_STATUS_SUCCESS;
  child->pLd = d;
  TV_ScanNext(child, kRecordWritten);
  TV_WriteArrayScanRecord(child);
}

// Sweeps overlap when a visit outlasts the tick that starts the next sweep: a visit that verifies
// nothing leaves the array alone (its working record may be another sweep's), and a visit that
// verified an array ends on that array (its child's handle), wherever TV_CurrentScanDevice moved.
void TV_ScanChild(TV_IOC* child) {
  TV_CoreLogicalDevice* d =
      TV_LdOfHandle(child->State == kVisit ? TV_CurrentScanDevice : static_cast<uint32_t>(child->DeviceKey & 0x7FFF));
  switch (child->State) {
    case kVisit:
      TV_ScanSweepCount++;
      if (d && TV_ScanVerifies(d)) {
        TV_VerifyRegion(child, d);
        return;
      }
      TV_PRINT("%s:%d: Exit, TV_ArrayScan_CHILD_DONE \n", kScanName, __LINE__);
      TV_NextVisit(child);
      return;
    case kRegionChecked:
      if (!d) {
        TV_NextVisit(child);
        return;
      }
      TV_RegionChecked(child, d);
      return;
    case kRecordWritten:
    default:
      TV_EndVisit(child, d);
      return;
  }
}

void TV_ScanGotChild(TV_IOC* scan) {
  TV_IOC* child = scan->pGrantedIoc[1];
  scan->pGrantedIoc[1] = nullptr;
  child->pParent = scan;
  child->Timeout = TV_IOC_DEFAULT_TIMEOUT;
  child->State = kVisit;
  child->Callback = TV_ScanChild;
  TV_ScanChild(child);
}

}  // namespace

uint32_t TV_NextLogicalRoundRobin(void) {
  return TV_NextAfter(&g_roundRobinCursor, [](const TV_CoreLogicalDevice* d) {
    return !(d->ArrayFlags & TV_ARRAY_NO_SCAN) && TV_LdGeometryValid(d) && !TV_LdIsOffline(d);
  });
}

TV_CoreLogicalDevice* TV_NextLogicalForScan(void) {
  const uint32_t h = TV_NextAfter(&g_scanCursor, [](const TV_CoreLogicalDevice* d) {
    return TV_LdGeometryValid(d) && !TV_LdIsOffline(d) && !TV_LdHasFailedElement(d) && d->Level != TV_LEVEL_VOLUME &&
           d->Level != TV_LEVEL_RESERVED && d->Level != TV_LEVEL_LEGACY && d->RedundancyClass != TV_CLASS_NONE &&
           !TV_LdIsSingleElementStripeOrMirror(d);
  });
  return TV_LdOfHandle(h);
}

void TV_ResetArrayScan(void) {
  g_roundRobinCursor = g_scanCursor = 0;
  TV_LastDataCheckDevice = TV_CurrentScanDevice = TV_ScanSweepCount = 0;
  TV_ScansOutstanding = 0;
}

void TV_ArrayScan(TV_IOC* scan) {
  if (TV_ScansOutstanding > TV_ScansMax) {
    TV_PRINT("%s:%d: Exit, error - TV_ScansOutstanding(0x%X) more than TV_ScansMax \n", kScanName, __LINE__,
             TV_ScansOutstanding);
    scan->Callback(scan);
    return;
  }
  if (TV_HW_CMN_DeviceRemovalPending) {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
      TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
      if (d && !TV_LdIsOffline(d) && d->TaskMarker == TV_TASK_SCAN_RUNNING && (d->TaskFlags & TV_TASKF_SCAN_PAUSE) &&
          d->pShutdownChain)
        TV_WakeShutdownChain(d);
    }
    scan->Callback(scan);
    return;
  }
  // Only an idle core is scanned: no host request and no write-back in flight.
  if (TV_OutstandingIos || TV_DestagesInFlight) {
    scan->Callback(scan);
    return;
  }
  TV_ScanSweepCount = 0;
  const uint32_t first = TV_NextLogicalRoundRobin();
  TV_LastDataCheckDevice = TV_CurrentScanDevice = first;
  if (!first) {
    TV_PRINT("%s:%d: Exit, TV_CORE_STATE_START \n", kScanName, __LINE__);
    scan->Callback(scan);
    return;
  }
  TV_ScansOutstanding++;
  TV_PRINT("%s:%d: Increased TV_ScansOutstanding:0x%X \n", kScanName, __LINE__, TV_ScansOutstanding);
  scan->SavedCallback = scan->Callback;
  scan->Callback = TV_ScanGotChild;
  scan->pGrantedIoc[1] = nullptr;
  TV_GetIocs(scan, &scan->pGrantedIoc[1], 1);
}

// ---- The scan record -------------------------------------------------------------------------------

namespace {

struct TV_ScanRecordWork {
  TV_IOC* Caller;
  TV_IOC* Child;
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
};

void TV_ScanRecordDone(TV_IOC* child) {
  auto* work = static_cast<TV_ScanRecordWork*>(child->pCallArgs);
  TV_IOC* caller = work->Caller;
  const uint32_t status = child->Status;
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  else memset(&child->SgList, 0, sizeof child->SgList);
  TV_FreeIoc(child);
  caller->Callback = work->SavedCallback;
  caller->State = work->SavedState;
  caller->pCallArgs = work->SavedCallArgs;
  TV_FREE(work);
  caller->Status = status;
  TV_ScheduleCallback(caller);
}

// The record at the start of the sector, the rest of the sector zeroed.
void TV_ScanRecordBuffered(TV_IOC* child) {
  auto* work = static_cast<TV_ScanRecordWork*>(child->pCallArgs);
  const TV_CoreLogicalDevice* d = work->Caller->pLd;
  auto* record = d ? static_cast<TV_ArrayScanRecord*>(TV_MALLOC(sizeof(TV_ArrayScanRecord))) : nullptr;
  if (!record) {
    child->Status = d ? TV_STATUS_NO_MEMORY : TV_STATUS_REFUSED;
    TV_ScanRecordDone(child);
    return;
  }
  memset(record, 0, sizeof *record);
  record->DeviceId = d->Key.DeviceId;
  record->DeviceHandle = d->Key.DeviceHandle;
  record->SubId = d->Key.SubId;
  record->KeyByte0 = static_cast<uint8_t>(d->Key.KeyWord);
  record->KeyByte1 = static_cast<uint8_t>(d->Key.KeyWord >> 8);
  record->ArrayScanStart = d->ArrayScanStart;
  record->ScanPassCount = d->ArrayScanPasses;
  record->One = 1;
  record->Checksum = TV_MetadataChecksum(reinterpret_cast<const uint8_t*>(record) + 8, TV_ARRAY_SCAN_RECORD_CHECKED);
  void* buffer = reinterpret_cast<void*>(child->SgList.Entries[0].Address);
  TV_Services->OsMemZero(buffer, child->SgList.MemId, TV_BUFFER_BYTES);
  TV_Services->OsMemCopy(buffer, record, child->SgList.MemId, TV_Services->CpuMemId, sizeof *record);
  TV_FREE(record);
  child->Callback = TV_ScanRecordDone;
  child->Status = TV_STATUS_SUCCESS;
  TV_StartDirectIo(child);
}

void TV_ScanRecordGranted(TV_IOC* caller) {
  auto* work = static_cast<TV_ScanRecordWork*>(caller->pCallArgs);
  TV_IOC* child = work->Child;
  const TV_CoreLogicalDevice* d = caller->pLd;
  const bool write = caller->Flags & TV_IOC_WRITE;
  child->pParent = caller;
  child->pCallArgs = work;
  child->pLd = caller->pLd;
  child->DeviceKey = d ? d->Key.DeviceHandle : caller->DeviceKey;
  child->Handle = static_cast<uint16_t>(child->DeviceKey & 0xFFFF);
  child->Flags = (write ? TV_IOC_WRITE : TV_IOC_READ) | (d && d->Is4K ? TV_IOC_4K : 0);
  child->Lba = child->LineLba = 0;
  child->SectorCount = 1;
  child->Status = TV_STATUS_SUCCESS;
  if (!d) {
    child->Status = TV_STATUS_REFUSED;
    TV_ScanRecordDone(child);
    return;
  }
  if (!write) {
    // The configuration reader's own buffer takes the sector (the array by its handle: an explicit
    // array would address its bitmap block instead).
    child->Flags2 = TV_IOC2_SECTOR_2;
    child->SgList = caller->SgList;
    child->pSgSegment = &child->SgList;
    child->SgIndex = child->SgOffset = 0;
    child->Callback = TV_ScanRecordDone;
    TV_StartDirectIo(child);
    return;
  }
  child->Flags2 = TV_IOC2_SECTOR_2 | TV_IOC2_OWNS_BUFFERS;
  memset(&child->SgList, 0, sizeof child->SgList);
  child->SgList.EntryCount = 1;
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  child->Callback = TV_ScanRecordBuffered;
  TV_GetDataMemoryBlocking(child, &child->SgList, 1, 0, nullptr);
}

}  // namespace

void TV_WriteArrayScanRecord(TV_IOC* ioc) {
  auto* work = static_cast<TV_ScanRecordWork*>(TV_MALLOC(sizeof(TV_ScanRecordWork)));
  if (!work) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  memset(work, 0, sizeof *work);
  work->Caller = ioc;
  work->SavedCallback = ioc->Callback;
  work->SavedState = ioc->State;
  work->SavedCallArgs = ioc->pCallArgs;
  ioc->pCallArgs = work;
  ioc->Callback = TV_ScanRecordGranted;
  TV_GetIocs(ioc, &work->Child, 1);
}
