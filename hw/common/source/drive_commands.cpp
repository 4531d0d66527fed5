// Drive commands of management opcode 29: a subcommand for each drive of the command's list,
// carried out through the operations of the drive's controller (write cache and read look-ahead
// by SET FEATURES, cache flush, the periodic SMART status poll), and the direct write-cache
// switch of array management.
#include <cstring>

#include "common_private.h"
#include "hw/ahci.h"

uint64_t TV_HW_CMN_LastCommandGeneration;

namespace {

constexpr uint32_t kListOffset = 40, kEntryBytes = 16, kNumberInEntry = 8;
constexpr uint32_t kPortNotReady = 1;  // port states 0 and 1

enum : uint32_t {
  kWriteCacheOn = 0x4000,
  kWriteCacheOff = 0x4001,
  kLookAheadOn = 0x4002,
  kLookAheadOff = 0x4003,
  kFlushCache = 0x4004,
  kLedFirst = 0x4005,
  kLedLast = 0x4008,
  kSmartPollOn = 0x401B,
  kSmartPollOff = 0x401C,
  kLedAll = 0x4021,
  kEraseFirst = 0x4023,
  kEraseLast = 0x4025,
};

bool IsLed(uint32_t sub) { return (sub >= kLedFirst && sub <= kLedLast) || sub == kLedAll; }

// The subcommands whose work lives elsewhere: LED requests, drive reset, SMART logs and
// self-tests, the vendor drive operations and the drive-type feature choice.
bool IsNotBuilt(uint32_t sub) {
  return IsLed(sub) || (sub >= 0x400D && sub <= 0x4018) || sub == 0x401D || sub == 0x401E || sub == 0x4022;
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
      return ops.Feature && ops.Feature(c->pControllerPrivate, port, sub, 0, 0) ? TV_STATUS_SUCCESS : TV_STATUS_FAILED;
    case kFlushCache:
      return ops.AtaPassThrough ? ops.AtaPassThrough(c->pControllerPrivate, port, kFlushCache, 0, 0, 0, 0, 0)
                                : TV_STATUS_FAILED;
    default:
      // PLACEHOLDER: LED requests, SMART logs and self-tests, drive reset, the vendor operations
      // and the drive-type choice come with the rest of the drive commands; they fail until then.
      return IsNotBuilt(sub) ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS;
  }
}

}  // namespace

void TV_HW_CMN_DriveCommand(const uint8_t* block, TV_IOC* ioc) {
  memcpy(&TV_HW_CMN_LastCommandGeneration, block + 8, sizeof TV_HW_CMN_LastCommandGeneration);
  const uint32_t sub = TV_HW_CMN_Word(block + 32), count = TV_HW_CMN_Word(block + 36);
  // The list must lie inside the request block; a longer count is refused before any drive is.
  if (count > TV_HW_DRIVE_LIST_MAX) {
    ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
    return;
  }
  if ((sub >= kEraseFirst && sub <= kEraseLast) || (sub == kLedAll && count == 0)) {
    // PLACEHOLDER: the NVMe erase commands and the LED request of all drives come with the rest
    // of the drive commands; they fail until then.
    ioc->Status = TV_STATUS_UNAVAILABLE;
    return;
  }
  for (uint32_t k = 0; k < count; k++) {
    uint16_t number;
    memcpy(&number, block + kListOffset + kEntryBytes * k + kNumberInEntry, sizeof number);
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
    if (TV_HW_AHCI_PortState(c->pControllerPrivate, entry.Device->Port) <= kPortNotReady && !IsLed(sub)) {
      ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
      return;
    }
    // A flush that did not reach the disk fails the request (the list goes on): reported done,
    // it would let a commit or a shutdown rely on data the disk may lose. Placeholders fail too.
    const uint32_t result = OnDrive(c, entry, sub);
    if (result != TV_STATUS_SUCCESS && (sub == kFlushCache || result == TV_STATUS_UNAVAILABLE)) ioc->Status = result;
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
