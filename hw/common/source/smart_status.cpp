// The health of the drives as the controllers report it: the completion of an NVMe SMART / Health
// log poll, and the report of a predicted failure that pauses the adapter for a rescan.
#include "common_private.h"
#include "hw/nvme.h"
#include "tv/array_drivers.h"
#include "tv/nvme_pools.h"

namespace {

constexpr uint32_t kPredictedFailureBit = 0x80000000u;
constexpr uint8_t kCriticalWarnings = 0x1D;  // spare, reliability, read-only, backup; not temperature
constexpr uint32_t kPredictedFailureEvent = 1061;

void PauseForRescan(void) {
  if (TV_HW_CMN_Adapter.PauseAdapter)
    TV_HW_CMN_Adapter.PauseAdapter(0);
  else
    TV_HW_CMN_PauseGlobalAdapter();
}

}  // namespace

void TV_HW_CMN_PredictedFailure(uint32_t* smartWord, uint32_t controllerIndex, uint32_t slot) {
  if (controllerIndex >= TV_HW_MAX_CONTROLLERS || !TV_AllControllerInfo[controllerIndex]) return;
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[controllerIndex];
  TV_HW_DeviceRecord* device = slot < TV_HW_DEVICES_PER_CONTROLLER ? &c->Devices[slot] : nullptr;
  if (device && !device->PredictedFailure) {
    PauseForRescan();
    TV_HW_CMN_HwConfigChanged = 1;
  }
  if (device) device->PredictedFailure = 1;
  if (smartWord) *smartWord |= kPredictedFailureBit;
  TV_HW_CMN_PostEvent(kPredictedFailureEvent, controllerIndex, slot, 0);
}

void TV_HW_CMN_SmartStatusDone(TV_IOC* ioc) {
  const uint64_t buffer = ioc->SgList.EntryCount ? ioc->SgList.Entries[0].Address : 0;
  const uint32_t index = TV_HW_CMN_DriveIndex(ioc->Handle);
  TV_HW_PhysicalDrive* entry = index < TV_HW_MAX_DRIVES ? &TV_HW_CMN_PhysicalDriveTable[index] : nullptr;
  TV_HW_CommonCtrlInfo* c = entry ? TV_HW_CMN_ControllerOfEntry(entry) : nullptr;
  // A log that was not read says nothing of the drive: stale bytes must not raise or clear a
  // predicted failure.
  if (c && c->Kind == TV_HW_KIND_NVME && c->pControllerPrivate && entry->Device && buffer &&
      ioc->Status == TV_STATUS_SUCCESS) {
    auto* p = static_cast<NVMeControllerPrivate*>(c->pControllerPrivate);
    uint32_t* word = &p->Port.Capability[1];
    const uint8_t warnings = *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(buffer)) & kCriticalWarnings;
    const TV_InterruptLockHooks lock = TV_InterruptLock;
    if (lock.Acquire) lock.Acquire();
    if (!warnings) {
      if (*word & kPredictedFailureBit) {
        PauseForRescan();
        TV_HW_CMN_HwConfigChanged = 1;
      }
      *word &= ~kPredictedFailureBit;
      entry->Device->PredictedFailure = 0;
    } else if (!(*word & kPredictedFailureBit)) {
      TV_HW_CMN_PredictedFailure(word, c->Index, entry->Device->Port);
    }
    if (lock.Release) lock.Release();
  }
  if (buffer) TV_InterlockedNVMeBufferPush(buffer);
  ioc->SgList.EntryCount = 0;
  TV_InterlockedNVMeCoreIocPush(ioc);
}
