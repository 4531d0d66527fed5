// The NVMe command time-out scan: once per second per controller, the oldest command of each I/O
// queue that has been pending more than 5000 ms asks for a controller reset.
#include "common_private.h"

namespace {

constexpr uint32_t kCommandTimeoutMs = 5000;

bool ScanHeldOff(TV_HW_CommonCtrlInfo* c) {
  if (TV_HW_CMN_DeviceRemovalPending || TV_HW_CMN_PortDriveRemoved || TV_HW_CMN_PortDriveInserted ||
      TV_NVMeHotPlugSeen || TV_NVMeLegacyInterrupts)
    return true;
  uint32_t state = c->Devices[0].State;
  if (state == TV_HW_DRIVE_MISSING || state == TV_HW_DRIVE_UNSUPPORTED) return true;
  NVMeDeviceExtension* nvme = c->pNVMe;
  return !nvme || nvme->ResetPending || nvme->ErrorBits != 0;
}

}  // namespace

void TV_HW_CMN_NvmeQueueTimeoutScan(void* priv) {
  uint32_t index = TV_HW_CMN_ControllerIndexOfPrivate(priv);
  if (index == TV_HW_NO_CONTROLLER) return;
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[index];
  if (!c || ScanHeldOff(c)) return;
  NVMeDeviceExtension* nvme = c->pNVMe;
  if (!nvme->pSubQueueInfo) return;
  uint32_t queues = nvme->IoSubQueuesAllocated;
  if (queues > nvme->ActiveProcessors) queues = nvme->ActiveProcessors;
  for (uint32_t q = 1; q <= queues; q++) {
    volatile LONG* flag = &nvme->SubQueueFlags[q % NVME_SPIN_FLAGS];
    TV_SpinFlagAcquire(flag);
    bool expired = false;
    if (!TV_NVMeTimeoutChecksOff) {
      TV_IOC* oldest = nvme->pSubQueueInfo[q].pPendingHead;
      expired = oldest && !nvme->ResetRequested && TV_HW_CMN_StampAge(oldest->HwStartStamp) > kCommandTimeoutMs;
      if (expired) nvme->ResetRequested = 1;
    }
    TV_SpinFlagRelease(flag);
    if (expired) {
      NVMeResetController(nvme, q);
      return;
    }
  }
}
