// The end of an NVMe controller recovery: once no other controller looks stuck, a configuration
// rescan; its completion counts the finished resets down and, when none is left, resumes the
// global adapter and ends the recovery.
#include "common_private.h"
#include "tv/sequences.h"

uint32_t TV_NVMeEndRecoveryRetry;

namespace {

constexpr uint32_t kCommandTimeoutMs = 5000;

bool IsNVMe(const TV_HW_CommonCtrlInfo* c) { return c && c->Kind == TV_HW_KIND_NVME && c->pNVMe; }

// The age of the oldest command of the I/O queues of a controller whose reset is over, when one
// is older than the command time-out; 0 otherwise.
uint32_t StuckCommandAge(NVMeDeviceExtension* nvme) {
  if (nvme->ResetPending || !nvme->pSubQueueInfo) return 0;
  for (uint32_t q = 1; q <= nvme->SubQueuesCreated; q++) {
    volatile LONG* flag = &nvme->SubQueueFlags[q % NVME_SPIN_FLAGS];
    TV_SpinFlagAcquire(flag);
    const TV_IOC* oldest = nvme->pSubQueueInfo[q].pPendingHead;
    const uint32_t age = oldest ? TV_HW_CMN_StampAge(oldest->HwStartStamp) : 0;
    TV_SpinFlagRelease(flag);
    if (age > kCommandTimeoutMs) return age;
  }
  return 0;
}

}  // namespace

uint32_t TV_HW_CMN_EndNVMeRecovery(void) {
  TV_NVMeEndRecoveryRetry = 0;
  TV_NVMeTimeoutChecksOff = 0;
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!IsNVMe(c) || c->State != TV_HW_STATE_ACTIVE) continue;
    if (const uint32_t age = StuckCommandAge(c->pNVMe)) {
      // Its own reset comes from the time-out scan; this recovery ends after that one.
      TV_NVMeEndRecoveryRetry = 1;
      return age;
    }
  }
  if (!TV_IocStack || TV_IocStackTop == 0) {
    TV_PRINT("TV_HW_CMN_EndNVMeRecovery: no free IOC, tried again on a later tick\n");
    TV_NVMeEndRecoveryRetry = 1;
    return 0;
  }
  TV_IOC* ioc = TV_PopIoc(nullptr);
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = TV_HW_CMN_EndNVMeRecoveryDone;
  TV_ConfigRescan(ioc);
  return 0;
}

void TV_HW_CMN_EndNVMeRecoveryDone(TV_IOC* ioc) {
  TV_FreeIoc(ioc);
  // Every controller whose reset is over is counted down once; one still resetting ends later.
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!IsNVMe(c)) continue;
    NVMeDeviceExtension* nvme = c->pNVMe;
    if (!nvme->ResetCounted || nvme->ResetPending || nvme->ResetRetry) continue;
    nvme->ResetCounted = 0;
    if (TV_NVMeResetCount) TV_NVMeResetCount--;
  }
  if (TV_NVMeResetCount) return;
  if (TV_HW_CMN_Adapter.ResumeAdapter) TV_HW_CMN_Adapter.ResumeAdapter(0);
  TV_NVMeRecoveryTasksDown = 0;
  TV_NVMeRecoveryRunning = 0;
}
