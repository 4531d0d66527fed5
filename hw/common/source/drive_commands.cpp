// Drive commands of management opcode 29: a subcommand for each drive of the command's list,
// carried out through the operations of the drive's controller (write cache and read look-ahead
// by SET FEATURES, cache flush, SMART data, logs and self-tests, the periodic SMART status poll,
// the LED requests), and the direct write-cache switch of array management. SMART and log data
// land in the pass-through buffer, from which read 0x1013 or opcode 38 return them.
#include <cstring>

#include "common_private.h"
#include "hw/ahci.h"
#include "tv/management.h"
#include "tv/periodic.h"

uint64_t TV_HW_CMN_LastCommandGeneration;

namespace {

constexpr uint32_t kListOffset = 40, kLedListOffset = 56, kEntryBytes = 16, kNumberInEntry = 8;
constexpr uint32_t kPortNotReady = 1;  // port states 0 and 1
constexpr uint32_t kRecheckRetryMs = 1000;

enum : uint32_t {
  kWriteCacheOn = 0x4000,
  kWriteCacheOff = 0x4001,
  kLookAheadOn = 0x4002,
  kLookAheadOff = 0x4003,
  kFlushCache = 0x4004,
  kLedFirst = 0x4005,
  kLedLast = 0x4008,
  kDriveReset = 0x400D,
  kLogDirectory = 0x400E,
  kSummaryErrorLog = 0x400F,
  kSelfTestLog = 0x4010,
  kComprehensiveErrorLog = 0x4011,
  kExtendedErrorLog = 0x4012,
  kExtendedSelfTestLog = 0x4013,
  kSmartData = 0x4014,
  kOfflineFirst = 0x4015,  // off-line collection, then the short, extended and conveyance self-tests
  kOfflineLast = 0x4018,
  kSmartPollOn = 0x401B,
  kSmartPollOff = 0x401C,
  kVendorOp1 = 0x401D,
  kVendorOp2 = 0x401E,
  kLedAll = 0x4021,
  kDriveTypeCache = 0x4022,
  kEraseFirst = 0x4023,
  kEraseLast = 0x4025,
};

// SMART commands and their signature.
constexpr uint32_t kSmart = 0xB0, kSmartReadData = 0xD0, kSmartOffline = 0xD4, kSmartReadLog = 0xD5;
constexpr uint32_t kSmartMid = 0x4F, kSmartHigh = 0xC2;
// Drive flags the subcommands read.
constexpr uint32_t kLogsOneSector = 0x10000, kNonRotating = 0x800, kDeviceFlag2 = 0x2, kDeviceFlag4 = 0x4;
constexpr uint32_t kAttributes = 30, kAttributeBytes = 12;

bool IsLed(uint32_t sub) { return (sub >= kLedFirst && sub <= kLedLast) || sub == kLedAll; }

uint32_t Done(bool ok) { return ok ? TV_STATUS_SUCCESS : TV_STATUS_FAILED; }

uint32_t Smart(TV_HW_CommonCtrlInfo* c, void* port, uint32_t feature, uint32_t count, uint32_t lbaLow) {
  const TV_HW_ControllerOps& ops = c->Type.Ops;
  if (!ops.AtaPassThrough) return TV_STATUS_FAILED;
  return ops.AtaPassThrough(c->pControllerPrivate, port, kSmart, feature, count, lbaLow, kSmartMid, kSmartHigh);
}

// The log's sectors as the drive's log directory gives them (kept with the port, as drive-table
// entries are made afresh at each rescan); a drive that reads its logs one sector at a time has 1.
uint32_t LogSectors(TV_HW_CommonCtrlInfo* c, const TV_HW_PhysicalDrive& entry, uint32_t log) {
  if (entry.Device->Flags & kLogsOneSector) return 1;
  return TV_HW_AHCI_LogSectors(c->pControllerPrivate, entry.Device->Port, log);
}

// A log read moves its first sector only: the polled command moves one 512-byte sector through
// the port buffer. A log the directory lists as empty is not read and reads as an empty buffer.
uint32_t ReadLog(TV_HW_CommonCtrlInfo* c, const TV_HW_PhysicalDrive& entry, uint32_t log, bool extended) {
  if (LogSectors(c, entry, log) == 0) {
    TV_HW_CMN_PassThroughBuffer[0] = 0;
    return TV_STATUS_SUCCESS;
  }
  void* port = entry.Device->PortInfo;
  if (!extended) return Smart(c, port, kSmartReadLog, 1, log);
  const TV_HW_ControllerOps& ops = c->Type.Ops;
  // Without the operation the controller cannot read the log: nothing is sent.
  if (!ops.ReadLogExt) return TV_STATUS_FAILED;
  return Done(ops.ReadLogExt(c->pControllerPrivate, port, 1, log, 0, TV_HW_CMN_PassThroughBuffer) != 0);
}

// SMART READ DATA, then each attribute's last byte takes its threshold from the port's threshold
// sector (0 where the IDs differ or the threshold's is 0).
uint32_t SmartDataWithThresholds(TV_HW_CommonCtrlInfo* c, const TV_HW_PhysicalDrive& entry) {
  const uint32_t status = Smart(c, entry.Device->PortInfo, kSmartReadData, 1, 0);
  if (status != TV_STATUS_SUCCESS) return status;
  const uint8_t* thresholds = TV_HW_AHCI_SmartThresholds(c->pControllerPrivate, entry.Device->Port);
  for (uint32_t k = 0; k < kAttributes; k++) {
    const uint8_t id = thresholds ? thresholds[2 + kAttributeBytes * k] : 0;
    const bool same = id != 0 && id == TV_HW_CMN_PassThroughBuffer[2 + kAttributeBytes * k];
    TV_HW_CMN_PassThroughBuffer[13 + kAttributeBytes * k] = same ? thresholds[3 + kAttributeBytes * k] : 0;
  }
  return TV_STATUS_SUCCESS;
}

uint32_t FeatureOf(TV_HW_CommonCtrlInfo* c, void* port, uint32_t sub) {
  const TV_HW_ControllerOps& ops = c->Type.Ops;
  return Done(ops.Feature && ops.Feature(c->pControllerPrivate, port, sub, 0, 0));
}

// One subcommand on a ready SATA drive: 1 when the drive did it.
uint32_t OnDrive(TV_HW_CommonCtrlInfo* c, const TV_HW_PhysicalDrive& entry, uint32_t sub) {
  const TV_HW_ControllerOps& ops = c->Type.Ops;
  void* port = entry.Device->PortInfo;
  switch (sub) {
    case kWriteCacheOn:
    case kWriteCacheOff:
    case kLookAheadOn:
    case kLookAheadOff:
    case kSmartPollOn:
    case kSmartPollOff:
      return FeatureOf(c, port, sub);
    case kDriveTypeCache: {
      const uint32_t flags = entry.Device->Flags;
      return FeatureOf(c, port, (flags & (kNonRotating | kDeviceFlag2)) ? kWriteCacheOn
                                : (flags & kDeviceFlag4)                 ? kWriteCacheOff
                                                                         : kDriveTypeCache);
    }
    case kFlushCache:
      return ops.AtaPassThrough ? ops.AtaPassThrough(c->pControllerPrivate, port, kFlushCache, 0, 0, 0, 0, 0)
                                : TV_STATUS_FAILED;
    case kDriveReset:
      if (ops.DriveReset) ops.DriveReset(c->pControllerPrivate, port);
      return TV_STATUS_SUCCESS;
    case kLogDirectory:
      return Smart(c, port, kSmartReadLog, 1, 0);
    case kSummaryErrorLog:
      return ReadLog(c, entry, 1, false);
    case kSelfTestLog:
      return ReadLog(c, entry, 6, false);
    case kComprehensiveErrorLog:
      return ReadLog(c, entry, 2, false);
    case kExtendedErrorLog:
      return ReadLog(c, entry, 3, true);
    case kExtendedSelfTestLog:
      return ReadLog(c, entry, 7, true);
    case kSmartData:
      return SmartDataWithThresholds(c, entry);
    case kVendorOp1:
      return ops.VendorDriveOp1 ? Done(ops.VendorDriveOp1(c->pControllerPrivate, entry.Device->Port) != 0)
                                : TV_STATUS_SUCCESS;
    case kVendorOp2:
      return ops.VendorDriveOp2 ? Done(ops.VendorDriveOp2(c->pControllerPrivate, entry.Device->Port) != 0)
                                : TV_STATUS_SUCCESS;
    default:
      if (sub >= kOfflineFirst && sub <= kOfflineLast) return Smart(c, port, kSmartOffline, 0, sub - kOfflineFirst);
      return TV_STATUS_SUCCESS;
  }
}

// Feature operations keep their answer to themselves (a refused SET FEATURES restores the port's
// word); a command whose data or effect the application relies on fails the request.
bool ReportsFailure(uint32_t sub) {
  return sub == kFlushCache || (sub >= kLogDirectory && sub <= kOfflineLast);
}

// The NVMe controller record of the first listed drive, its controller and drive number; null
// when the list is empty, the number is past the table or the drive is not on an NVMe controller.
TV_HW_CommonCtrlInfo* EraseTarget(const uint8_t* block, uint32_t count, uint32_t* driveNumber) {
  if (count == 0) return nullptr;
  uint16_t number;
  memcpy(&number, block + kListOffset + kNumberInEntry, sizeof number);
  const uint32_t index = TV_HW_CMN_DriveIndex(number);
  if (index >= TV_HW_MAX_DRIVES || index >= TV_HW_CMN_PhysicalDriveCount) return nullptr;
  const TV_HW_PhysicalDrive& entry = TV_HW_CMN_PhysicalDriveTable[index];
  TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerOfEntry(&entry);
  if (!c || !entry.Device || c->Kind != TV_HW_KIND_NVME) return nullptr;
  *driveNumber = index + 1;
  return c;
}

// 0x4023 answers in the write-status ring; 0x4024 and 0x4025 start the erase on the drive's
// controller, whose start-up request record carries it (so only on a started controller with
// no reset pending and no erase command out).
uint32_t Erase(const uint8_t* block, uint32_t sub, uint32_t count) {
  const uint64_t generation = TV_HW_CMN_LastCommandGeneration;
  uint32_t driveNumber = 0;
  TV_HW_CommonCtrlInfo* c = EraseTarget(block, count, &driveNumber);
  if (!c) return TV_STATUS_NO_SUCH_DRIVE;
  NVMeDeviceExtension* nvme = c->AdapterExtension ? c->pNVMe : nullptr;
  if (sub == kEraseFirst) {
    uint32_t answer = 0;
    if (nvme) {
      const uint8_t* id = nvme->IdentifyController;
      answer = (TV_HW_CMN_Word(id + NVME_IDC_SANICAP) & 1u) ? TV_HW_ERASE_BY_SANITIZE
               : (id[NVME_IDC_FNA] & 4u)              ? TV_HW_ERASE_BY_FORMAT
                                                      : TV_HW_ERASE_NONE;
    } else {
      answer = count == 1 ? TV_HW_ERASE_BY_SANITIZE : 0;
    }
    if (answer) TV_ConfigRecordWriteStatus(generation, answer);
    return TV_STATUS_SUCCESS;
  }
  if (!nvme) return TV_STATUS_NO_SUCH_DRIVE;
  if (sub == kEraseFirst + 1 && nvme->SanitizeResult == TV_HW_ERASE_SANITIZE_RUNNING) {
    TV_ConfigRecordWriteStatus(generation, TV_HW_ERASE_SANITIZE_RUNNING);
    return TV_STATUS_SUCCESS;
  }
  if (nvme->StartState != NVME_START_READY || nvme->ResetPending || nvme->Shutdown || !nvme->pStartRequest ||
      NVMeEraseCommandOut(nvme))
    return TV_STATUS_NO_SUCH_DRIVE;
  nvme->SanitizeDriveNumber = driveNumber;
  nvme->SanitizeGeneration = generation;
  nvme->SanitizeReissued = 0;
  const BOOLEAN issued = sub == kEraseFirst + 1 ? NVMeIssueSanitize(nvme, TRUE) : NVMeIssueCryptoFormat(nvme);
  return issued ? TV_STATUS_SUCCESS : TV_STATUS_FAILED;
}

}  // namespace

void TV_HW_CMN_PostEraseEvent(uint32_t code, uint32_t driveNumber) {
  static const struct {
    uint32_t Code;
    uint16_t Event;
  } kEvents[] = {{TV_HW_ERASE_SANITIZE_ACCEPTED, 1186}, {TV_HW_ERASE_SANITIZE_RUNNING, 1187},
                 {TV_HW_ERASE_STATUS_UNKNOWN, 1192},    {TV_HW_ERASE_COMPLETED, 1189},
                 {TV_HW_ERASE_FAILED, 1188},            {TV_HW_ERASE_FORMAT_COMPLETED, 1190},
                 {TV_HW_ERASE_FORMAT_FAILED, 1191}};
  for (const auto& row : kEvents)
    if (row.Code == code) TV_HW_CMN_PostEvent(row.Event, driveNumber, 0, 0);
}

void TV_HW_CMN_EraseRecheck(TV_IOC* ioc) {
  NVMeDeviceExtension* nvme = ioc->pHwNVMe;
  // A controller in its reset is asked again a second later.
  if (nvme && !nvme->Shutdown && nvme->pStartRequest && nvme->StartState != NVME_START_FAILED &&
      (nvme->ResetPending || nvme->StartState != NVME_START_READY)) {
    TV_ScheduleDelay(ioc, kRecheckRetryMs);
    return;
  }
  TV_FreeIoc(ioc);
  if (nvme) NVMeRequestSanitizeLog(nvme);
}

void TV_HW_CMN_DriveCommand(const uint8_t* block, TV_IOC* ioc) {
  memcpy(&TV_HW_CMN_LastCommandGeneration, block + 8, sizeof TV_HW_CMN_LastCommandGeneration);
  const uint32_t sub = TV_HW_CMN_Word(block + 32), count = TV_HW_CMN_Word(block + 36);
  const uint32_t listOffset = sub == kLedAll ? kLedListOffset : kListOffset;
  const uint32_t listMax = sub == kLedAll ? TV_HW_LED_LIST_MAX : TV_HW_DRIVE_LIST_MAX;
  // The list must lie inside the request block; a longer count is refused before any drive is.
  if (count > listMax) {
    ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
    return;
  }
  if (sub >= kEraseFirst && sub <= kEraseLast) {
    const uint32_t status = Erase(block, sub, count);
    if (status != TV_STATUS_SUCCESS) ioc->Status = status;
    return;
  }
  if (sub == kLedAll && count == 0) {
    TV_LED_ManageRequest(block, nullptr, nullptr, sub);
    return;
  }
  for (uint32_t k = 0; k < count; k++) {
    uint16_t number;
    memcpy(&number, block + listOffset + kEntryBytes * k + kNumberInEntry, sizeof number);
    const uint32_t index = TV_HW_CMN_DriveIndex(number);
    if (index >= TV_HW_MAX_DRIVES) {
      ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
      continue;
    }
    const TV_HW_PhysicalDrive& entry = TV_HW_CMN_PhysicalDriveTable[index];
    TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerOfEntry(&entry);
    if (!c || !entry.Device) {
      ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
      return;
    }
    if (c->Kind == TV_HW_KIND_NVME) {
      // A flush reaches the namespace; reported done without it, a commit or shutdown could lose
      // what the drive's cache holds.
      if (sub == kFlushCache) {
        const uint32_t result = TV_HW_NVMe_FlushDrive(index);
        if (result != TV_STATUS_SUCCESS) ioc->Status = result;
      }
      continue;
    }
    if (c->State != TV_HW_STATE_ACTIVE) {
      ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
      return;
    }
    if (IsLed(sub)) {
      TV_LED_ManageRequest(block, c, &entry, sub);
      continue;
    }
    if (TV_HW_AHCI_PortState(c->pControllerPrivate, entry.Device->Port) <= kPortNotReady) {
      ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
      return;
    }
    // A flush, a log or SMART read or a self-test that the drive did not do fails the request
    // (the list goes on): reported done, the caller would rely on what did not happen.
    const uint32_t result = OnDrive(c, entry, sub);
    if (result != TV_STATUS_SUCCESS && ReportsFailure(sub)) ioc->Status = result;
  }
}

uint32_t TV_HW_CMN_SetDriveWriteCache(uint16_t driveNumber, uint32_t subcommand) {
  const uint32_t index = TV_HW_CMN_DriveIndex(driveNumber);
  if (index >= TV_HW_MAX_DRIVES) return TV_STATUS_FAILED;
  const TV_HW_PhysicalDrive& entry = TV_HW_CMN_PhysicalDriveTable[index];
  TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerOfEntry(&entry);
  if (!c || !entry.Device) return TV_STATUS_NO_SUCH_DRIVE;
  if (c->Kind == TV_HW_KIND_NVME) return TV_HW_STATUS_NVME_DRIVE;
  if (c->State != TV_HW_STATE_ACTIVE) return TV_STATUS_NO_SUCH_DRIVE;
  if (subcommand != kWriteCacheOn && subcommand != kWriteCacheOff) return TV_STATUS_FAILED;
  return OnDrive(c, entry, subcommand);
}
