// PLACEHOLDER: the controller reset (pause, recovery DPC, re-initialisation and the resubmission of
// what was pending) replaces these. Until it lands a reset is only recorded: the controller keeps
// its state and the request is not scheduled, so FALSE is returned; nothing is resubmitted.
#include "nvme_private.h"

uint32_t TV_NVMeResetRequests;
uint32_t TV_NVMeResetLastQueue;
uint32_t TV_NVMeResetsUnderFlag;

BOOLEAN NVMeResetController(NVMeDeviceExtension* nvme, uint32_t queue) {
  nvme->ResetRequested = 1;
  TV_NVMeResetRequests++;
  TV_NVMeResetLastQueue = queue;
  for (uint32_t i = 0; i < NVME_SPIN_FLAGS; i++)
    if (nvme->SubQueueFlags[i] || nvme->CplQueueFlags[i]) {
      TV_NVMeResetsUnderFlag++;
      break;
    }
  return FALSE;
}

void NVMeResubmitPendingCmds(NVMeDeviceExtension*, PVOID) {}
