// The request entries of the miniport: build-I/O (the NVMe fast path and the checks before it)
// and start-I/O (admission, the target answers, core requests under the interrupt lock), and the
// one place where a request is completed to the port.
#include <cstring>

#include "miniport/miniport.h"
#include "tv/discovery.h"
#include "tv/nvme_pools.h"
#include "tv/periodic.h"
#include "tv_private.h"
#include "hw/srb.h"

uint32_t TV_UnmapGrantMask[TV_UNMAP_GRANT_WORDS];
uint32_t TV_UnmapGrant;

namespace {

constexpr uint32_t kNVMeIocReserve = 600;
constexpr uint32_t kNVMeBufferReserve = 500;
constexpr uint32_t kNVMeLargeReserve = 100;
constexpr uint32_t kConfigKey = TV_PATH_CONFIG << 8;
constexpr uint32_t kDumpPointersMinimum = 72;

bool IsReadWrite(uint8_t op) {
  return op == SCSIOP_READ || op == SCSIOP_WRITE || op == SCSIOP_READ16 || op == SCSIOP_WRITE16;
}

bool GrantBit(uint32_t slot) { return (TV_UnmapGrantMask[slot / 32] >> (slot % 32)) & 1; }
void ClearGrantBit(uint32_t slot) { TV_UnmapGrantMask[slot / 32] &= ~(1u << (slot % 32)); }

// Whether the NVMe throttles answer busy for an array's read or write.
bool NVMeThrottled(uint32_t slot) {
  if (TV_NVMeIocFreeCount < static_cast<LONG>(kNVMeIocReserve)) return true;
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(TVTargetTable[slot].LdIndex);
  if (!array || array->RedundancyClass != TV_CLASS_PARITY) return false;
  if (TV_NVMeBufferFreeCount < static_cast<LONG>(kNVMeBufferReserve)) return true;
  return TV_NVMeLargePoolPresent && TV_NVMeLargeR5BufferFreeCount < static_cast<LONG>(kNVMeLargeReserve);
}

// Stores the data buffer's system address in the request extension; false when data is expected
// but there is no address.
bool StoreSystemAddress(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request, bool passThrough) {
  TVSrbExtension* se = TVSrbExtensionOf(request);
  const uint32_t length = TVSrbDataLength(request);
  if (!se) return length == 0;
  void* address = length ? TVGetSrbSystemAddress(x, request) : nullptr;
  se->SystemAddress = address;
  se->Length = length;
  se->AddressValid = address != nullptr;
  if (passThrough) se->PassThroughAddress = address;
  return length == 0 || address != nullptr;
}

// Completes a request build-I/O answers itself.
bool AnsweredInBuildIo(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request, uint8_t status) {
  if (TVSrbExtension* se = TVSrbExtensionOf(request)) se->CompletedInBuildIo = 1;
  TVCompleteWithStatus(x, request, status);
  return true;
}

// Reads and writes of the fast path: true when build-I/O took the request.
bool BuildIoReadWrite(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request) {
  if (TV_NVMeHotPlugSeen || TV_HW_CMN_DeviceRemovalPending) {
    TVPauseAdapter(0);
    return AnsweredInBuildIo(x, request, SRB_STATUS_BUSY);
  }
  if (!StoreSystemAddress(x, request, false)) return AnsweredInBuildIo(x, request, SRB_STATUS_INVALID_REQUEST);
  if (x != TV_GlobalDeviceExtension) return false;
  const uint32_t slot = TVLookupTarget(TVSrbAddressKey(request), nullptr);
  if (slot == TV_TARGET_NONE) return false;
  if (TVTargetTable[slot].State == TV_LD_OFFLINE) return AnsweredInBuildIo(x, request, SRB_STATUS_NO_DEVICE);
  // While the core's rescan reads the disks, the drive table may have moved under the arrays'
  // keys and name another drive's kind: the request takes the serialised path, which holds it on
  // its drained array until the keys are moved.
  const uint32_t array = TVTargetTable[slot].LdIndex;
  if (TV_DumpMode || TV_RescanActive || !TV_HW_CMN_IsNVMeLogicalDevice(array)) return false;
  // The source of a copy takes the serialised path, whose entry driver writes to its target too.
  if (TV_LdIsLinkedCopySource(array)) return false;
  // A write with FUA takes the serialised path, where the array's flush follows it.
  // The length is read after the call that sets it: as two arguments of one call their order is free.
  uint32_t cdbLength;
  const uint8_t* cdb = TVSrbCdb(request, &cdbLength);
  if (TVCdbForcesUnitAccess(cdb, cdbLength)) return false;
  if (NVMeThrottled(slot)) return AnsweredInBuildIo(x, request, SRB_STATUS_BUSY);
  x->ActiveRequest = request;
  if (TVBuildNVMeTopIoc(x, request, slot)) {
    TVSrbExtensionOf(request)->CompletedInBuildIo = 1;
    TVFinishRequest(x, request);
  }
  return true;
}

// Park the request until the core is ready (at most one).
BOOLEAN Park(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request) {
  if (x->ParkedRequest) {
    TVCompleteWithStatus(x, request, SRB_STATUS_BUSY);
    return TRUE;
  }
  x->ParkedRequest = request;
  return TRUE;
}

// A core request under the interrupt lock (not taken in the crash-dump instance).
uint32_t SubmitToCore(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request, uint32_t slot, uint32_t kind) {
  if (!TV_DumpMode) TVAcquireInterruptLock();
  const uint32_t finished = TVBuildCoreIocFromSrb(x, request, slot, kind);
  if (!TV_DumpMode) TVReleaseInterruptLock();
  return finished;
}

// SRB functions other than EXECUTE SCSI; returns the status to complete with.
uint8_t OtherFunction(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request, uint32_t function, uint32_t slot,
                      bool* pending) {
  uint32_t action;
  if (function == SRB_FUNCTION_POWER && TVSrbPowerAction(request, &action)) TV_PowerAction = action;
  if (function == SRB_FUNCTION_IO_CONTROL) return SRB_STATUS_INVALID_REQUEST;
  if (function == SRB_FUNCTION_PNP) return TVHandlePnpSrb(x, request);
  if (slot == TV_TARGET_NONE) return SRB_STATUS_NO_DEVICE;
  switch (function) {
    case SRB_FUNCTION_SHUTDOWN:
      TV_AdapterStopping = 1;
      if (!SubmitToCore(x, request, slot, TV_CORE_IOC_SHUTDOWN)) *pending = true;
      return TVSrbStatus(request);
    case SRB_FUNCTION_FLUSH:
      // An array's flush goes to the core; the configuration device and pass-through disks keep
      // nothing in the driver.
      if (slot == TV_TARGET_CONFIG_SLOT || TVKeyPath(TVTargetTable[slot].Address) == TV_PATH_PASS)
        return SRB_STATUS_SUCCESS;
      if (!SubmitToCore(x, request, slot, TV_CORE_IOC_FLUSH)) *pending = true;
      return TVSrbStatus(request);
    case SRB_FUNCTION_DUMP_POINTERS:
    case SRB_FUNCTION_POWER:
      return SRB_STATUS_SUCCESS;
    case SRB_FUNCTION_ABORT_COMMAND:
      return x->ActiveRequest ? SRB_STATUS_SUCCESS : SRB_STATUS_ABORT_FAILED;
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
      TV_HW_CMN_LogLunResetEvent(TVTargetTable[slot].Address);
      return SRB_STATUS_SUCCESS;
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}

}  // namespace

void TVCountOnTarget(PSCSI_REQUEST_BLOCK request, uint32_t slot, uint32_t marks) {
  TVSrbExtension* se = TVSrbExtensionOf(request);
  if (!se || slot >= TV_TARGET_SLOTS) return;
  TVTarget& t = TVTargetTable[slot];
  se->CountedSlot = static_cast<uint8_t>(slot);
  if (marks & TV_SRB_COUNTED_OUTSTANDING) InterlockedIncrement(&t.Outstanding);
  if (marks & TV_SRB_COUNTED_UNMAP) t.UnmapOutstanding++;
  se->Counted |= static_cast<uint8_t>(marks);
}

void TVFinishRequest(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  TVSrbExtension* se = TVSrbExtensionOf(request);
  if (se && se->Counted) {
    TVTarget& t = TVTargetTable[se->CountedSlot];
    if (se->Counted & TV_SRB_COUNTED_OUTSTANDING) InterlockedDecrement(&t.Outstanding);
    if ((se->Counted & TV_SRB_COUNTED_UNMAP) && t.UnmapOutstanding) t.UnmapOutstanding--;
    se->Counted = 0;
  }
  if (extension->ActiveRequest == request) extension->ActiveRequest = nullptr;
  StorPortNotification(RequestComplete, extension, request);
}

void TVCompleteWithStatus(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint8_t status) {
  TVSrbSetStatus(request, status);
  TVFinishRequest(extension, request);
}

void TVAnswerDumpPointers(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  auto* pointers = static_cast<uint8_t*>(TVGetSrbSystemAddress(extension, request));
  if (!pointers || TVSrbDataLength(request) < kDumpPointersMinimum) {
    TVCompleteWithStatus(extension, request, SRB_STATUS_INVALID_REQUEST);
    return;
  }
  const uint32_t room = TVSrbDataLength(request) < sizeof(MINIPORT_DUMP_POINTERS) ? TVSrbDataLength(request)
                                                                                   : sizeof(MINIPORT_DUMP_POINTERS);
  memset(pointers, 0, room);
  const uint32_t head = DUMP_MINIPORT_VERSION_1 | uint32_t{sizeof(MINIPORT_DUMP_POINTERS)} << 16;
  memcpy(pointers, &head, sizeof head);
  void* table = TVDumpBarTable;
  memcpy(pointers + offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData), &table, sizeof table);
  TVCompleteWithStatus(extension, request, SRB_STATUS_SUCCESS);
}

BOOLEAN TVMiniportBuildIo(PVOID extension, PSCSI_REQUEST_BLOCK request) {
  auto* x = static_cast<TVDeviceExtension*>(extension);
  if (TVSrbExtension* se = TVSrbExtensionOf(request)) memset(se, 0, sizeof *se);
  const uint32_t function = TVSrbFunction(request);
  const uint32_t key = TVSrbAddressKey(request);
  if (TVKeyPath(key) == TV_PATH_PASS) {
    StoreSystemAddress(x, request, true);
    return TRUE;
  }
  if (function == SRB_FUNCTION_DUMP_POINTERS) {
    TVAnswerDumpPointers(x, request);
    return FALSE;
  }
  if (function != SRB_FUNCTION_EXECUTE_SCSI) return TRUE;
  const uint8_t op = TVSrbOpcode(request);
  if (IsReadWrite(op)) return BuildIoReadWrite(x, request) ? FALSE : TRUE;
  if (op == SCSIOP_UNMAP) StoreSystemAddress(x, request, false);
  return TRUE;
}

BOOLEAN TVMiniportStartIo(PVOID extension, PSCSI_REQUEST_BLOCK request) {
  auto* x = static_cast<TVDeviceExtension*>(extension);
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  const uint32_t function = TVSrbFunction(request);
  const uint32_t key = TVSrbAddressKey(request);
  TVSrbSetStatus(request, SRB_STATUS_SUCCESS);
  if (global) {
    if (!TV_ArrayInquirySeen && TV_SataAdapterExpected > 1) TVBusChangeOnFirstInquiry(x, request);
    const bool adapterRequest = function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP;
    if ((!global->Ready && !adapterRequest) || (TV_AdapterRestartPending && key == kConfigKey)) {
      TVCompleteWithStatus(x, request, SRB_STATUS_BUSY);
      return TRUE;
    }
  }
  if (x != global) return TVMiniportNonGlobalDeviceStartIo(x, request);
  if (((TV_BusChangeReported && TV_SataAdapterExpected == 1) || TV_DumpMode) && !x->CoreReady)
    return Park(x, request);

  uint32_t sameTarget = 0;
  const uint32_t slot = TVLookupTarget(key, &sameTarget);
  if (slot == TV_TARGET_NONE) TVSrbSetStatus(request, SRB_STATUS_NO_DEVICE);
  const uint8_t op = function == SRB_FUNCTION_EXECUTE_SCSI ? TVSrbOpcode(request) : 0xFF;
  const bool pass = TVKeyPath(key) == TV_PATH_PASS && op != SCSIOP_REPORT_LUNS;
  if (op == SCSIOP_UNMAP && !pass && slot != TV_TARGET_NONE) {
    TVTarget& t = TVTargetTable[slot];
    if (t.Outstanding) {
      if (t.UnmapOutstanding || !GrantBit(slot)) {
        TVCompleteWithStatus(x, request, SRB_STATUS_BUSY);
        return TRUE;
      }
      ClearGrantBit(slot);
      TV_UnmapGrant++;
    }
  }

  if (function != SRB_FUNCTION_EXECUTE_SCSI) {
    bool pending = false;
    const uint8_t status = OtherFunction(x, request, function, slot, &pending);
    if (pending) return TRUE;
    TVCompleteWithStatus(x, request, status);
    return TRUE;
  }
  if (!pass) {
    if (TVAnswerScsiCommand(x, request, slot, sameTarget)) {
      TVFinishRequest(x, request);
      return TRUE;
    }
    if (IsReadWrite(op)) {
      const bool nvme = slot != TV_TARGET_NONE && TV_HW_CMN_IsNVMeLogicalDevice(TVTargetTable[slot].LdIndex);
      if ((!TV_DumpMode && !TV_ReportLunsSeen) || (!TV_DumpMode && nvme && NVMeThrottled(slot))) {
        TVCompleteWithStatus(x, request, SRB_STATUS_BUSY);
        return TRUE;
      }
    }
    if (op == SCSIOP_UNMAP && slot != TV_TARGET_NONE) TVCountOnTarget(request, slot, TV_SRB_COUNTED_UNMAP);
  }
  x->ActiveRequest = request;
  if (!SubmitToCore(x, request, slot, TV_CORE_IOC_DATA)) return TRUE;
  TVFinishRequest(x, request);
  return TRUE;
}

void TVSetAllUnmapGrants(void) {
  for (uint32_t i = 0; i < TV_UNMAP_GRANT_WORDS; i++) TV_UnmapGrantMask[i] = 0;
  for (uint32_t slot = 0; slot < TV_TARGET_SLOTS; slot++) TV_UnmapGrantMask[slot / 32] |= 1u << (slot % 32);
}
