// The cryptographic erase of an NVMe drive: Sanitize (crypto erase) followed through the
// Sanitize Status log until it ends, or Format NVM with cryptographic erase. Every command runs on
// the start-up request record and completes in NVMeSanitizeCompletion. States, in the order they
// run: 1 sanitize issued -> 3 status log requested (again after the drive's estimate while the
// sanitize runs) -> final answer; 2 format issued -> final answer; 114 the log could not be read.
#include <cstring>

#include "nvme_private.h"
#include "tv/management.h"
#include "tv/periodic.h"

namespace {

constexpr uint32_t kCryptoErase = 0x04, kAllowUnrestrictedExit = 0x08;
constexpr uint32_t kSecureErase2 = 0x400;  // SES 2: cryptographic erase
constexpr uint32_t kSanitizeLogCdw10 = 0x001E0081u;
constexpr uint32_t kLogPrpBytes = 512;
constexpr uint32_t kScFailed = 0x1C, kScInProgress = 0x1D, kScPmrEnabled = 0x23;
constexpr uint32_t kScInvalidNamespace = 0x0B, kScInvalidFormat = 0x10, kScInvalidQueueDeletion = 0x11;
constexpr uint32_t kSstatCompleted = 1, kSstatInProgress = 2, kSstatFailed = 3, kSstatCompletedNoDealloc = 4;
constexpr uint32_t kEstimateNone = 0xFFFFFFFFu;
constexpr uint64_t kRecheckMinMs = 1000, kRecheckMaxMs = 60000;

NVMeRequestRecord* EraseRequest(NVMeDeviceExtension* nvme, uint8_t opcode) {
  return NVMeFreshStartRequest(nvme, opcode, NVMeSanitizeCompletion);
}

// A command that could not be issued leaves the record free for the next one.
BOOLEAN Submit(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  if (ProcessIo(nvme, r, 0)) return TRUE;
  r->Callback = nullptr;
  return FALSE;
}

void ManagementResult(NVMeDeviceExtension* nvme, uint32_t code) {
  TV_ConfigRecordWriteStatus(nvme->SanitizeGeneration, code);
}

// The result word, with the event of a final answer or of a sanitize still running.
void EraseOutcome(NVMeDeviceExtension* nvme, uint32_t code) {
  nvme->SanitizeResult = code;
  TV_HW_CMN_PostEraseEvent(code, nvme->SanitizeDriveNumber);
}

void LogUnreadable(NVMeDeviceExtension* nvme) {
  nvme->SanitizeState = NVME_ERASE_LOG_UNREADABLE;
  EraseOutcome(nvme, TV_HW_ERASE_STATUS_UNKNOWN);
}

// The drive's estimate for a crypto erase, in core time units: none or out of reason is a minute.
uint32_t RecheckDelay(const uint8_t* log) {
  const uint32_t seconds = NVMeLe32(log + 16);
  uint64_t ms = seconds == kEstimateNone ? kRecheckMaxMs : uint64_t{seconds} * 1000;
  if (ms < kRecheckMinMs) ms = kRecheckMinMs;
  if (ms > kRecheckMaxMs) ms = kRecheckMaxMs;
  return static_cast<uint32_t>(ms);
}

// Sanitize still running: the log is read again after the drive's estimate, from the core timer.
void ScheduleRecheck(NVMeDeviceExtension* nvme) {
  if (!TV_IocStack || TV_IocStackTop == 0) {
    LogUnreadable(nvme);
    return;
  }
  TV_IOC* ioc = TV_PopIoc(nullptr);
  TV_InitIoc(ioc);
  ioc->InUse = 1;
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->pHwNVMe = nvme;
  ioc->Callback = TV_HW_CMN_EraseRecheck;
  TV_ScheduleDelay(ioc, RecheckDelay(nvme->pSanitizeLog));
}

void SanitizeDone(NVMeDeviceExtension* nvme, uint16_t status) {
  const uint32_t sc = NVME_STATUS_SC(status);
  if (sc == kScInProgress) {
    ManagementResult(nvme, TV_HW_ERASE_SANITIZE_RUNNING);
  } else if (sc == kScFailed) {
    // Issued once more without unrestricted exit; a drive that fails again has failed the erase.
    if (nvme->SanitizeReissued) {
      EraseOutcome(nvme, TV_HW_ERASE_FAILED);
      return;
    }
    nvme->SanitizeReissued = 1;
    ManagementResult(nvme, TV_HW_ERASE_SANITIZE_REISSUED);
    if (!NVMeIssueSanitize(nvme, FALSE)) EraseOutcome(nvme, TV_HW_ERASE_FAILED);
  } else if (sc == kScInvalidNamespace || sc == kScInvalidFormat || sc == kScInvalidQueueDeletion) {
    ManagementResult(nvme, TV_HW_ERASE_SANITIZE_REFUSED);
  } else if (sc == kScPmrEnabled) {
    ManagementResult(nvme, TV_HW_ERASE_SANITIZE_PMR);
  } else if (!NVME_STATUS_ERROR(status)) {
    ManagementResult(nvme, TV_HW_ERASE_SANITIZE_ACCEPTED);
    TV_HW_CMN_PostEraseEvent(TV_HW_ERASE_SANITIZE_ACCEPTED, nvme->SanitizeDriveNumber);
    nvme->SanitizeResult = TV_HW_ERASE_SANITIZE_RUNNING;
    NVMeRequestSanitizeLog(nvme);
  }
}

void LogRead(NVMeDeviceExtension* nvme, uint16_t status) {
  if (NVME_STATUS_ERROR(status) || !nvme->pSanitizeLog) {
    LogUnreadable(nvme);
    return;
  }
  switch (NVMeLe16(nvme->pSanitizeLog + 2) & 7u) {
    case kSstatCompleted:
    case kSstatCompletedNoDealloc:
      EraseOutcome(nvme, TV_HW_ERASE_COMPLETED);
      break;
    case kSstatInProgress:
      EraseOutcome(nvme, TV_HW_ERASE_SANITIZE_RUNNING);
      ScheduleRecheck(nvme);
      break;
    case kSstatFailed:
      EraseOutcome(nvme, TV_HW_ERASE_FAILED);
      break;
    default:  // never sanitized: nothing to say yet
      break;
  }
}

}  // namespace

BOOLEAN NVMeIssueSanitize(NVMeDeviceExtension* nvme, BOOLEAN allowUnrestrictedExit) {
  NVMeRequestRecord* r = EraseRequest(nvme, NVME_ADMIN_SANITIZE);
  r->Command.Cdw10 = kCryptoErase | (allowUnrestrictedExit ? kAllowUnrestrictedExit : 0);
  nvme->SanitizeState = NVME_ERASE_SANITIZE;
  return Submit(nvme, r);
}

BOOLEAN NVMeIssueCryptoFormat(NVMeDeviceExtension* nvme) {
  NVMeRequestRecord* r = EraseRequest(nvme, NVME_ADMIN_FORMAT_NVM);
  r->Command.Nsid = 1;
  r->Command.Cdw10 = kSecureErase2;
  nvme->SanitizeState = NVME_ERASE_FORMAT;
  return Submit(nvme, r);
}

BOOLEAN NVMeReadSanitizeLog(NVMeDeviceExtension* nvme) {
  if (!nvme->pSanitizeLog || !nvme->pStartRequest || nvme->Shutdown) return FALSE;
  NVMeRequestRecord* r = EraseRequest(nvme, NVME_ADMIN_GET_LOG_PAGE);
  r->Command.Nsid = 0xFFFFFFFFu;
  r->Command.Cdw10 = kSanitizeLogCdw10;
  memset(nvme->pSanitizeLog, 0, kLogPrpBytes);
  if (NVMePreparePrpBuffer(nvme, r, nvme->pSanitizeLog, kLogPrpBytes)) return Submit(nvme, r);
  r->Callback = nullptr;
  return FALSE;
}

void NVMeRequestSanitizeLog(NVMeDeviceExtension* nvme) {
  nvme->SanitizeState = NVME_ERASE_LOG;
  if (!NVMeReadSanitizeLog(nvme)) LogUnreadable(nvme);
}

void NVMeFreeSanitizeLog(NVMeDeviceExtension* nvme) {
  if (nvme->pSanitizeLog && !nvme->DumpMode)
    StorPortFreeContiguousMemorySpecifyCache(nvme->AdapterExtension, nvme->pSanitizeLog, NVME_SANITIZE_LOG_BYTES,
                                             MmCached);
  nvme->pSanitizeLog = nullptr;
}

BOOLEAN NVMeEraseCommandOut(const NVMeDeviceExtension* nvme) {
  const NVMeRequestRecord* r = nvme->pStartRequest;
  return r && r->Callback == NVMeSanitizeCompletion && !r->pCompletion;
}

BOOLEAN NVMeSanitizeCompletion(NVMeDeviceExtension* nvme, NVMeRequestRecord* request) {
  const uint16_t status = request->pCompletion ? request->pCompletion->Status : 0;
  // The result ring, the events and the re-check IOC belong to the serialised core.
  const bool taken = NVMeTakeInterruptLock();
  switch (nvme->SanitizeState) {
    case NVME_ERASE_SANITIZE:
      SanitizeDone(nvme, status);
      break;
    case NVME_ERASE_FORMAT:
      if (NVME_STATUS_ERROR(status)) {
        ManagementResult(nvme, TV_HW_ERASE_FORMAT_FAILED);
        TV_HW_CMN_PostEraseEvent(TV_HW_ERASE_FORMAT_FAILED, nvme->SanitizeDriveNumber);
      } else {
        ManagementResult(nvme, TV_HW_ERASE_FORMAT_COMPLETED);
        TV_HW_CMN_PostEraseEvent(TV_HW_ERASE_FORMAT_COMPLETED, nvme->SanitizeDriveNumber);
      }
      break;
    case NVME_ERASE_LOG:
      LogRead(nvme, status);
      break;
    default:
      break;
  }
  NVMeGiveInterruptLock(taken);
  return TRUE;
}
