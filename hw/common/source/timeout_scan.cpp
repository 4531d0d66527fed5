// The NVMe command time-out scan: once per second per controller, the oldest core command of each
// queue (the admin queue's health poll and error log read as well as the I/O queues' commands)
// that has been pending more than 5000 ms asks for a controller reset. While a hot-plug
// change is handled the scan gives commands longer, not for ever: the change's own rescan reads
// every drive's metadata and would wait for good on a command that never completes.
#include "common_private.h"

namespace {

constexpr uint32_t kCommandTimeoutMs = 5000;
constexpr uint32_t kHotPlugTimeoutMs = 30000;

bool HotPlugChange(void) {
  return TV_HW_CMN_DeviceRemovalPending || TV_HW_CMN_PortDriveRemoved || TV_HW_CMN_PortDriveInserted ||
         TV_NVMeHotPlugSeen;
}

bool ScanHeldOff(TV_HW_CommonCtrlInfo* c) {
  if (TV_NVMeLegacyInterrupts) return true;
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
  const uint32_t limit = HotPlugChange() ? kHotPlugTimeoutMs : kCommandTimeoutMs;
  uint32_t queues = nvme->IoSubQueuesAllocated;
  if (queues > nvme->ActiveProcessors) queues = nvme->ActiveProcessors;
  for (uint32_t q = 0; q <= queues; q++) {
    volatile LONG* flag = &nvme->SubQueueFlags[q % NVME_SPIN_FLAGS];
    TV_SpinFlagAcquire(flag);
    bool expired = false;
    if (!TV_NVMeTimeoutChecksOff) {
      TV_IOC* oldest = nvme->pSubQueueInfo[q].pPendingHead;
      expired = oldest && !nvme->ResetRequested && TV_HW_CMN_StampAge(oldest->HwStartStamp) > limit;
      if (expired) nvme->ResetRequested = 1;
    }
    TV_SpinFlagRelease(flag);
    if (expired) {
      NVMeResetController(nvme, q);
      return;
    }
  }
}
