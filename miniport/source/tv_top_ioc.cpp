// Request records (TVTopIoc) and their pools, the core request built from a SCSI request with
// the handshake between submitter and completion, the status and sense translation back, and the
// synchronous internal commands on the control handle.
#include <cstring>

#include "miniport/miniport.h"
#include "tv/malloc.h"
#include "tv_private.h"
#include "hw/srb.h"

TVTopIoc* TVTopIocStack[TV_TOP_IOC_STACK];
uint32_t TVTopIocStackTop;
SLIST_HEADER TVNVMeTopIocSList;
volatile LONG TV_NVMeTopIocFreeCount;

namespace {

TVTopIoc TVTopIocRecords[TV_TOP_IOC_STACK];
TVTopIoc TVNVMeTopIocRecords[TV_NVME_TOP_IOCS];
SLIST_ENTRY TVNVMeTopIocEntries[TV_NVME_TOP_IOCS];  // entry i carries record i
uint32_t TVInternalSequence;

constexpr uint32_t kStatusTimedOut = 35;
constexpr uint32_t kStatusMediumError = 37;
constexpr uint32_t kStatusHeldExpired = 78;
constexpr uint32_t kStatusDataError = 80;
constexpr uint32_t kStatusInCore = 20;
constexpr uint32_t kDriveSense = 0x8000000u;
constexpr uint32_t kInternalPollUs = 500;
constexpr uint32_t kInternalPollSteps = 20;
constexpr uint32_t kInternalWaitMs = 120000;

PVOID ExtensionHandle(void) { return TV_GlobalDeviceExtension; }

TVTopIoc* PopStack(void) {
  if (TVTopIocStackTop == 0) return nullptr;
  return TVTopIocStack[--TVTopIocStackTop];
}

void PushStack(TVTopIoc* record) {
  if (TVTopIocStackTop < TV_TOP_IOC_STACK) TVTopIocStack[TVTopIocStackTop++] = record;
}

TVTopIoc* PopNVMe(void) {
  if (InterlockedDecrement(&TV_NVMeTopIocFreeCount) < 0) {
    InterlockedIncrement(&TV_NVMeTopIocFreeCount);
    return nullptr;
  }
  PSLIST_ENTRY entry = nullptr;
  const ULONG status = StorPortInterlockedPopEntrySList(ExtensionHandle(), &TVNVMeTopIocSList, &entry);
  if (status != STOR_STATUS_SUCCESS || !entry) {
    if (status != STOR_STATUS_SUCCESS)
      TV_PRINT("void TV_InterlockedNVMeTopIocPop(): error returned by StorPortInterlockedPopEntrySList, error code: %d\n",
               status);
    InterlockedIncrement(&TV_NVMeTopIocFreeCount);
    return nullptr;
  }
  return &TVNVMeTopIocRecords[entry - TVNVMeTopIocEntries];
}

// A record fresh for a request: the head of an IOC with the record's own signature.
void Prepare(TVTopIoc* record) {
  memset(record, 0, sizeof *record);
  TV_IOC& ioc = record->Ioc;
  ioc.HeadGuard = TV_IOC_HEAD_GUARD;
  ioc.TailGuard = TV_IOC_TAIL_GUARD;
  ioc.Signature = TV_TOP_IOC_SIGNATURE;
  ioc.pOsExtension = record->OsExtension;
  ioc.pSgSegment = &ioc.SgList;
  ioc.pHostIoc = &ioc;
}

// LBA and block count of READ/WRITE (10) and (16); false when the CDB is too short to hold them.
bool CdbRange(const uint8_t* cdb, uint32_t length, uint64_t* lba, uint32_t* blocks) {
  if (cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16) {
    if (length < 16) return false;
    *lba = TVBe64(cdb + 2);
    *blocks = TVBe32(cdb + 10);
    return true;
  }
  if (length < 10) return false;
  *lba = TVBe32(cdb + 2);
  *blocks = TVBe16(cdb + 7);
  return true;
}

bool IsPassThrough(uint32_t slot) { return TVKeyPath(TVTargetTable[slot].Address) == TV_PATH_PASS; }

bool IsLegacy(uint32_t slot) { return memcmp(TVTargetTable[slot].Kind, "LEGACY", 7) == 0; }

bool LdIndexServed(uint16_t ld) { return (ld >= 1 && ld <= TV_TARGET_MAX_ARRAY) || ld == TV_TARGET_CONTROL; }

// The checks before a record is taken: a served target, and a data transfer of whole sectors
// (pass-through and UNMAP requests count bytes); false with the request's status set.
bool TargetTakes(PSCSI_REQUEST_BLOCK request, uint32_t slot, bool data) {
  if (slot >= TV_TARGET_NONE || !LdIndexServed(TVTargetTable[slot].LdIndex)) {
    TVSrbSetStatus(request, SRB_STATUS_NO_DEVICE);
    return false;
  }
  const uint32_t sector = TVTargetTable[slot].SectorSize4K ? 4096u : 512u;
  if (data && !IsPassThrough(slot) && TVSrbOpcode(request) != SCSIOP_UNMAP && TVSrbDataLength(request) % sector) {
    TVSrbSetStatus(request, SRB_STATUS_ERROR);
    return false;
  }
  return true;
}

// The data entry: the buffer's system address as build-I/O stored it, or asked now.
void FillDataEntry(TVTopIoc* record, TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  TV_SglSegment& sgl = record->Ioc.SgList;
  void* const userArea[2] = {request, extension};
  memcpy(sgl.UserArea, userArea, sizeof userArea);
  sgl.MemId = TV_MEMID_HOST_BUFFER;
  const uint32_t length = TVSrbDataLength(request);
  if (!length) return;
  const TVSrbExtension* se = TVSrbExtensionOf(request);
  void* address = se && se->AddressValid ? se->SystemAddress : TVGetSrbSystemAddress(extension, request);
  sgl.Entries[0].Address = reinterpret_cast<uintptr_t>(address);
  sgl.Entries[0].Length = length;
  sgl.EntryCount = 1;
}

// Direction from the command, with the request's data flags checked against it: data that moves
// the other way, or with no direction at all, contradicts the command.
bool DirectionOf(PSCSI_REQUEST_BLOCK request, uint8_t op, bool pass, uint32_t* flags) {
  const uint32_t srbFlags = TVSrbFlags(request) & SRB_FLAGS_UNSPECIFIED_DIRECTION;
  if (pass) {
    // The drive moves a read's or write's data the way its CDB says, whatever the request claims.
    const bool reads = op == SCSIOP_READ6 || op == SCSIOP_READ || op == SCSIOP_READ16;
    const bool writes = op == SCSIOP_WRITE6 || op == SCSIOP_WRITE || op == SCSIOP_WRITE16;
    if ((reads && srbFlags == SRB_FLAGS_DATA_OUT) || (writes && srbFlags == SRB_FLAGS_DATA_IN)) return false;
    *flags = (!(srbFlags & SRB_FLAGS_DATA_OUT) || (srbFlags & SRB_FLAGS_DATA_IN)) ? TV_IOC_READ : TV_IOC_WRITE;
    return true;
  }
  const bool write = op == SCSIOP_WRITE || op == SCSIOP_WRITE16;
  if (write ? srbFlags == SRB_FLAGS_DATA_IN : srbFlags == SRB_FLAGS_DATA_OUT) return false;
  if (srbFlags == 0 && TVSrbDataLength(request)) return false;
  *flags = write ? TV_IOC_WRITE : TV_IOC_READ;
  return true;
}

// An array's read or write moves exactly the blocks its CDB addresses: inside the capacity, with
// data for all of them (a longer buffer moves only those). False with the request finished: out
// of range, short or malformed, or nothing to move.
bool TakeCdbRange(TVTopIoc* record, PSCSI_REQUEST_BLOCK request, const uint8_t* cdb, uint32_t cdbLength,
                  const TVTarget& t) {
  TV_IOC& ioc = record->Ioc;
  uint64_t lba;
  uint32_t blocks;
  if (!CdbRange(cdb, cdbLength, &lba, &blocks)) {
    TVSrbReject(request, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
    return false;
  }
  if (lba > t.Capacity || blocks > t.Capacity - lba) {
    TVSrbReject(request, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0);
    return false;
  }
  const uint64_t bytes = uint64_t{blocks} << (t.SectorSize4K ? 12 : 9);
  if (bytes > TVSrbDataLength(request)) {
    TVSrbReject(request, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
    return false;
  }
  if (!blocks) {
    TVSrbSetStatus(request, SRB_STATUS_SUCCESS);
    TVSrbSetDataLength(request, 0);
    return false;
  }
  ioc.Lba = lba;
  ioc.SectorCount = blocks;
  ioc.SgList.Entries[0].Length = static_cast<uint32_t>(bytes);
  record->DataBytes = static_cast<uint32_t>(bytes);
  record->FlushAfterWrite = TVCdbForcesUnitAccess(cdb, cdbLength) ? 1 : 0;
  return true;
}

// Fills the record for a data, pass-through or UNMAP request (the steps shared with the NVMe
// path); false when the request is already finished with its status set.
bool FillRequest(TVTopIoc* record, TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint32_t slot) {
  TVTarget& t = TVTargetTable[slot];
  TV_IOC& ioc = record->Ioc;
  uint32_t cdbLength;
  const uint8_t* cdb = TVSrbCdb(request, &cdbLength);
  const uint8_t op = cdb && cdbLength ? cdb[0] : 0xFF;
  const bool pass = IsPassThrough(slot);
  ioc.Handle = t.LdIndex;
  ioc.Route = t.Route;
  ioc.Timeout = TVSrbTimeout(request);
  record->TargetSlot = slot;
  record->Request = request;
  record->Extension = extension;
  FillDataEntry(record, extension, request);
  const uint32_t length = TVSrbDataLength(request);
  if (!pass && (op == SCSIOP_SYNCHRONIZE_CACHE || op == SCSIOP_SYNCHRONIZE_CACHE16)) {
    // Whatever range the command names, the whole array is flushed; no data moves, whatever
    // buffer the request brought, so none is reported.
    ioc.Flags = TV_IOC_FLUSH;
    ioc.Lba = 0;
    ioc.SectorCount = 0;
    record->DataBytes = 0;
    TVSrbSetDataLength(request, 0);
    return true;
  }
  if (!pass && op == SCSIOP_UNMAP) {
    ioc.Flags = TV_IOC_UNMAP;
    if (!IsLegacy(slot)) {
      // The host's parameter list is no core allocation: the core's UNMAP path would free it.
      TVSrbSetStatus(request, SRB_STATUS_ERROR);
      return false;
    }
    const uint32_t sectors = TVBuildUnmapIoc(request, slot, record);
    if (!sectors) return false;
    ioc.Lba = 0;
    ioc.SectorCount = sectors;
    ioc.TargetDriveId = t.Id;
    return true;
  }
  uint32_t direction;
  if (!DirectionOf(request, op, pass, &direction)) {
    TVSrbSetStatus(request, SRB_STATUS_INVALID_REQUEST);
    return false;
  }
  ioc.Flags = direction;
  if (pass) {
    TV_HW_AtaCommandBlock& block = record->PassThroughBlock;
    if (!cdb || cdbLength == 0 || cdbLength > sizeof block.Cdb) {  // no packet command carries it
      TVSrbSetStatus(request, SRB_STATUS_INVALID_REQUEST);
      return false;
    }
    ioc.Flags |= TV_IOC_RAW;
    ioc.SectorCount = length;
    record->Cdb = cdb;
    record->CdbLengthPlusOne = cdbLength + 1;
    uint32_t senseLength;
    record->SenseBuffer = TVSrbSenseBuffer(request, &senseLength);
    record->SenseLength = senseLength;
    memcpy(block.Cdb, cdb, cdbLength);
    block.CdbLength = static_cast<uint8_t>(cdbLength);
    block.pSense = record->SenseBuffer;
    block.SenseLength = record->SenseBuffer ? senseLength : 0;
    ioc.pHwCommandBlock = &block;
    ioc.Lba = 0;
    return true;
  }
  if (t.SectorSize4K) ioc.Flags |= TV_IOC_4K;
  if (TVKeyPath(t.Address) == TV_PATH_ARRAYS) return TakeCdbRange(record, request, cdb, cdbLength, t);
  // The configuration device carries management transfers: their LBA names a channel.
  uint32_t blocks;
  ioc.SectorCount = length >> (t.SectorSize4K ? 12 : 9);
  if (!CdbRange(cdb, cdbLength, &ioc.Lba, &blocks)) ioc.Lba = 0;
  return true;
}

// Status and sense of a finished record, set on its request while the record is still ours.
void TranslateCompletion(TVTopIoc* record, bool startIoPath) {
  PSCSI_REQUEST_BLOCK request = static_cast<PSCSI_REQUEST_BLOCK>(record->Request);
  if (!request) return;
  const TV_IOC& ioc = record->Ioc;
  const bool pass = (ioc.Flags & TV_IOC_RAW) != 0;  // only pass-through requests are raw
  const uint32_t status = ioc.Status;
  if (status == TV_STATUS_SUCCESS) {
    TVSrbSetStatus(request, SRB_STATUS_SUCCESS);
  } else if (status == kStatusTimedOut && pass) {
    TVSrbSetStatus(request, SRB_STATUS_COMMAND_TIMEOUT);
  } else if (status == kStatusHeldExpired && startIoPath) {
    TVSrbSetStatus(request, SRB_STATUS_BUSY);
  } else if ((status == kStatusMediumError || status == kStatusDataError) && !pass) {
    TVSrbSetStatus(request, SRB_STATUS_ERROR);
    NVMeSetSenseData(request, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_MEDIUM_ERROR, 0, 0);
  } else {
    TVSrbSetStatus(request, SRB_STATUS_ERROR);
  }
  if (!pass) {
    if (status == TV_STATUS_SUCCESS && record->DataBytes) TVSrbSetDataLength(request, record->DataBytes);
    return;
  }
  if (status == TV_STATUS_SUCCESS) {
    if ((ioc.Flags & TV_IOC_READ) && ioc.SectorCount <= TVSrbDataLength(request))
      TVSrbSetDataLength(request, ioc.SectorCount);
    TVSrbSetSenseLength(request, 0);
    return;
  }
  TVSrbSetDataLength(request, 0);
  // The drive says how much sense it returned; a request the core never sent keeps the buffer's.
  const uint32_t senseLength = ioc.pHwCommandBlock == &record->PassThroughBlock && record->PassThroughBlock.SenseLength
                                   ? record->PassThroughBlock.SenseLength
                                   : record->SenseLength;
  if ((ioc.Flags & kDriveSense) && record->SenseBuffer && senseLength) {
    TVSrbSetStatus(request, TVSrbStatus(request) | SRB_STATUS_AUTOSENSE_VALID);
    TVSrbSetScsiStatus(request, SCSISTAT_CHECK_CONDITION);
    TVSrbSetSenseLength(request, static_cast<uint8_t>(senseLength > 255 ? 255 : senseLength));
  } else {
    TVSrbSetSenseLength(request, 0);
  }
}

}  // namespace

bool TVCdbForcesUnitAccess(const uint8_t* cdb, uint32_t length) {
  return cdb && length > 1 && (cdb[0] == SCSIOP_WRITE || cdb[0] == SCSIOP_WRITE16) && (cdb[1] & 0x08);
}

void TV_TopIocSlistInitialize(void) {
  TVTopIocStackTop = 0;
  for (uint32_t i = 0; i < TV_TOP_IOC_STACK; i++) PushStack(&TVTopIocRecords[i]);
  TV_NVMeTopIocFreeCount = 0;
  const ULONG status = StorPortInitializeSListHead(ExtensionHandle(), &TVNVMeTopIocSList);
  if (status != STOR_STATUS_SUCCESS) {
    TV_PRINT("void TV_TopIocSlistInitialize(): error returned by StorPortInitializeSListHead, error code: %d\n",
             status);
    return;
  }
  for (uint32_t i = 0; i < TV_NVME_TOP_IOCS; i++) TV_InterlockedNVMeTopIocPush(&TVNVMeTopIocRecords[i]);
}

void TV_InterlockedNVMeTopIocPush(TVTopIoc* record) {
  const ptrdiff_t i = record - TVNVMeTopIocRecords;
  if (i < 0 || i >= TV_NVME_TOP_IOCS) return;
  PSLIST_ENTRY previous = nullptr;
  const ULONG status =
      StorPortInterlockedPushEntrySList(ExtensionHandle(), &TVNVMeTopIocSList, &TVNVMeTopIocEntries[i], &previous);
  if (status != STOR_STATUS_SUCCESS) {
    TV_PRINT("void TV_InterlockedNVMeTopIocPush(): error returned by StorPortInterlockedPushEntrySList, error code: %d\n",
             status);
    return;
  }
  InterlockedIncrement(&TV_NVMeTopIocFreeCount);
}

void TVTopIocFreeTrim(TVTopIoc* record) {
  void* list = record->TrimRanges;
  if (!list) return;
  record->TrimRanges = nullptr;
  TV_SglEntry& entry = record->Ioc.SgList.Entries[0];
  // The core's UNMAP completion may have freed it already and cleared the entry.
  if (entry.Address != reinterpret_cast<uintptr_t>(list)) return;
  entry.Address = 0;
  entry.Length = 0;
  TV_FREE(list);
}

void TVCorePerformIo(TV_IOC* ioc) {
  if (TV_Services && TV_Services->CorePerformIo) {
    TV_Services->CorePerformIo(ioc);
    return;
  }
  ioc->Status = TV_STATUS_UNAVAILABLE;  // no core to take it
  ioc->Callback(ioc);
}

uint32_t TVBuildCoreIocFromSrb(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint32_t slot,
                               uint32_t kind) {
  if (!TargetTakes(request, slot, kind == TV_CORE_IOC_DATA)) return 1;
  TVTopIoc* record = PopStack();
  if (!record) {
    TVSrbSetStatus(request, SRB_STATUS_BUSY);
    return 1;
  }
  Prepare(record);
  TV_IOC& ioc = record->Ioc;
  if (kind == TV_CORE_IOC_SHUTDOWN) {
    ioc.Handle = TV_HANDLE_CONTROL;
    ioc.Route = 0;
    ioc.Flags = TV_IOC_SHUTDOWN;
    ioc.Timeout = TVSrbTimeout(request);
    record->TargetSlot = slot;
    record->Request = request;
    record->Extension = extension;
    FillDataEntry(record, extension, request);
  } else if (kind == TV_CORE_IOC_FLUSH) {
    const TVTarget& t = TVTargetTable[slot];
    ioc.Handle = t.LdIndex;
    ioc.Route = t.Route;
    ioc.Flags = TV_IOC_FLUSH;
    ioc.Lba = 0;
    ioc.SectorCount = 0;
    ioc.Timeout = TVSrbTimeout(request);
    record->TargetSlot = slot;
    record->Request = request;
    record->Extension = extension;
    FillDataEntry(record, extension, request);
  } else if (!FillRequest(record, extension, request, slot)) {
    TVTopIocFreeTrim(record);
    PushStack(record);
    return 1;
  }
  TVCountOnTarget(request, slot, TV_SRB_COUNTED_OUTSTANDING);
  ioc.Status = kStatusInCore;
  ioc.Callback = TVStartIoIocDone;
  record->Done = 0;
  TVCorePerformIo(&ioc);
  if (!record->Done) {
    record->Done = 1;
    return 0;
  }
  TVTopIocFreeTrim(record);
  PushStack(record);
  return 1;
}

void TVStartIoIocDone(TV_IOC* ioc) {
  auto* record = reinterpret_cast<TVTopIoc*>(ioc);
  if (record->FlushAfterWrite && ioc->Status == TV_STATUS_SUCCESS) {
    // The write sits in the array's cache or in the members' caches: the request is answered
    // once the array's flush, on the same record, put it on the members' media.
    record->FlushAfterWrite = 0;
    const TVTarget& t = TVTargetTable[record->TargetSlot];
    ioc->Handle = t.LdIndex;
    ioc->Route = t.Route;
    ioc->DeviceKey = 0;
    ioc->Flags = TV_IOC_FLUSH;
    ioc->Lba = 0;
    ioc->SectorCount = 0;
    ioc->Status = kStatusInCore;
    ioc->Callback = TVStartIoIocDone;
    TVCorePerformIo(ioc);
    return;
  }
  TranslateCompletion(record, true);
  TVTopIocFreeTrim(record);
  if (!record->Done) {
    record->Done = 1;  // the submitter is still inside the core and finishes the request
    return;
  }
  auto* request = static_cast<PSCSI_REQUEST_BLOCK>(record->Request);
  TVDeviceExtension* extension = record->Extension;
  PushStack(record);
  TVFinishRequest(extension, request);
}

uint32_t TVBuildNVMeTopIoc(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint32_t slot) {
  if (!TargetTakes(request, slot, true)) return 1;
  TVTopIoc* record = PopNVMe();
  if (!record) {
    TVSrbSetStatus(request, SRB_STATUS_BUSY);
    return 1;
  }
  Prepare(record);
  if (!FillRequest(record, extension, request, slot)) {
    TVTopIocFreeTrim(record);
    TV_InterlockedNVMeTopIocPush(record);
    return 1;
  }
  TVCountOnTarget(request, slot, TV_SRB_COUNTED_OUTSTANDING);
  record->Ioc.Status = kStatusInCore;
  record->Ioc.Callback = TVNVMeTopIocDone;
  record->CompletionCount = 0;
  TV_PerformIoNVMe(&record->Ioc);
  if (TV_DumpMode) return 0;  // the completion always finishes in the crash-dump instance
  if (InterlockedExchangeAdd(&record->CompletionCount, 1) != 1) return 0;
  TVTopIocFreeTrim(record);
  TV_InterlockedNVMeTopIocPush(record);
  return 1;
}

void TVNVMeTopIocDone(TV_IOC* ioc) {
  auto* record = reinterpret_cast<TVTopIoc*>(ioc);
  TranslateCompletion(record, false);
  TVTopIocFreeTrim(record);
  auto* request = static_cast<PSCSI_REQUEST_BLOCK>(record->Request);
  TVDeviceExtension* extension = record->Extension;
  // Nothing of the record is touched once the submitter may have it back.
  if (!TV_DumpMode && InterlockedExchangeAdd(&record->CompletionCount, 1) == 0) return;
  TV_InterlockedNVMeTopIocPush(record);
  TVFinishRequest(extension, request);
}

void TVInternalCommandDone(TV_IOC* ioc) {
  auto* record = reinterpret_cast<TVTopIoc*>(ioc);
  if (!record->Done) {
    record->Done = 1;
    return;
  }
  PushStack(record);  // the waiter gave up and left the record to this completion
}

uint32_t TVSendInternalCommand(TVDeviceExtension* extension, uint32_t kind) {
  TVTopIoc* record = PopStack();
  if (!record) return 0;
  Prepare(record);
  TV_IOC& ioc = record->Ioc;
  record->TargetSlot = ++TVInternalSequence;
  record->Extension = extension;
  ioc.Handle = TV_HANDLE_CONTROL;
  ioc.Lba = 0;
  ioc.SectorCount = 0;
  ioc.Flags = TV_IOC_WRITE | (kind == TV_INTERNAL_STOP ? TV_IOC_STOP : TV_IOC_RESCAN);
  ioc.Status = kStatusInCore;
  ioc.Callback = TVInternalCommandDone;
  record->Done = 0;
  TVCorePerformIo(&ioc);
  for (uint32_t waited = 0; !record->Done; waited += kInternalPollSteps * kInternalPollUs / 1000) {
    if (waited >= kInternalWaitMs) {
      record->Done = 1;  // the completion puts the record back
      return 0;
    }
    if (extension) TV_HW_CMN_ServiceInterrupts(&extension->Controller);
    for (uint32_t i = 0; i < kInternalPollSteps && !record->Done; i++) StorPortStallExecution(kInternalPollUs);
    // The core's stop watchdog runs on its timers, which the tick no longer fires during a stop.
    if (kind == TV_INTERNAL_STOP) TVCoreTimersWhileTickOff(kInternalPollSteps * kInternalPollUs / 1000);
  }
  PushStack(record);
  return 1;
}

PVOID TVGetSrbSystemAddress(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  PVOID address = nullptr;
  if (extension && TVSrbDataBuffer(request) &&
      StorPortGetSystemAddress(extension, request, &address) == STOR_STATUS_SUCCESS && address)
    return address;
  return TVSrbDataBuffer(request);
}
