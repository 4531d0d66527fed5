// The restart (power-up) and power-down of an NVMe adapter, as the adapter layer's adapter control
// and the management restart call them.
#include "hw/srb.h"
#include "nvme_private.h"

namespace {

constexpr uint32_t kRemovalStepUs = 49;
constexpr uint32_t kRemovalStepsPerCheck = 4;
// A removal pending is finished by the core on another processor; the wait is bounded so that a
// removal that never ends cannot hold the power-down.
constexpr uint32_t kRemovalChecks = 1000;

}  // namespace

BOOLEAN NvmeAdapterControlPowerUp(NVMeDeviceExtension* nvme) {
  if (!nvme->RestartInProgress) {
    nvme->RestartInProgress = 1;
    NVMePauseOwnAdapter(nvme);
    if (NVMeResetAdapter(nvme)) {
      StorPortNotification(ResetDetected, nvme->AdapterExtension, 0);
      NVMeDetectPendingCmds(nvme, TRUE, SRB_STATUS_BUS_RESET);
      // Polled while the restart mark is set.
      if (NVMeInitAdminQueues(nvme) == STOR_STATUS_SUCCESS) NVMeRunningStartAttempt(nvme, FALSE, nullptr);
    }
    nvme->RestartInProgress = 0;
    if (nvme->StartState != NVME_START_READY) {
      NVMeResumeOwnAdapter(nvme);
      NVMeFreeBuffers(nvme);
      NVME_PRINT("NvmeAdapterControlPowerUp: returning FALSE\n");
      return FALSE;
    }
    NVMeRunning(nvme);  // ready: running again and this adapter resumed
  }
  nvme->Shutdown = 0;
  NVME_PRINT("NvmeAdapterControlPowerUp: returning TRUE\n");
  return TRUE;
}

uint32_t NvmeAdapterControlPowerDown(NVMeDeviceExtension* nvme) {
  if (nvme->Shutdown) {
    for (uint32_t i = 0; i < kRemovalChecks && TV_HW_CMN_DeviceRemovalPending; i++)
      NVMeStall(kRemovalStepsPerCheck * kRemovalStepUs, nvme->DumpMode);
  }
  if (nvme->Shutdown) {
    NVME_PRINT("NvmeAdapterControlPowerDown: returning %d\n", 1);
    NVMeFreeBuffers(nvme);
    return 1;
  }
  nvme->Shutdown = 1;
  if (!NVMeDetectPendingCmds(nvme, TRUE, SRB_STATUS_BUS_RESET) && NVMeResetAdapter(nvme))
    NVME_PRINT("NvmeAdapterControlPowerDown: returning %d\n", 0);
  NVMeFreeBuffers(nvme);
  return 0;
}
