// PLACEHOLDER: see tv_pending.h for what replaces each of these.
#include "tv_pending.h"

#include "miniport/miniport.h"
#include "hw/srb.h"

// The status check completes the request with an error before returning FALSE, so its caller must
// leave the request alone; resubmission does nothing and PnP is refused.
void NVMeResubmitPendingCmds(NVMeDeviceExtension*, PVOID) {}

BOOLEAN NVMeExtensionStatusCheck(NVMeDeviceExtension* nvme, UCHAR, UCHAR, UCHAR, PSCSI_REQUEST_BLOCK request) {
  TVSrbSetStatus(request, SRB_STATUS_ERROR);
  StorPortNotification(RequestComplete, nvme->AdapterExtension, request);
  return FALSE;
}

uint8_t TVHandleNVMePnP(NVMeDeviceExtension*, PSCSI_REQUEST_BLOCK) { return SRB_STATUS_INVALID_REQUEST; }
