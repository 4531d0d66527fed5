// Pause and resume of the global adapter with the bookkeeping the core, the configuration store
// and the controller layer share, and the PnP requests of an adapter.
#include <cstring>

#include "miniport/miniport.h"
#include "tv/periodic.h"
#include "tv_private.h"
#include "hw/srb.h"

uint32_t TV_PowerAction;
uint32_t TV_PnpRemoveCount;
uint32_t TV_AdapterPaused;
uint32_t TV_AdapterResumePending;
uint32_t TV_AdapterResumeFailed;
uint32_t TV_AdapterResumeRetryKind;

namespace {

constexpr ULONG kPauseSeconds = 30;
constexpr uint32_t kPauseRetries = 5;
constexpr ULONG kPauseRetryUs = 500;

}  // namespace

uint32_t TVPauseAdapter(uint32_t flag) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global) return 0;
  TV_AdapterResumeFailed = 0;
  if (flag == 0) TV_AdapterResumePending = 1;
  for (uint32_t attempt = 0;; attempt++) {
    if (StorPortPause(global, kPauseSeconds)) break;
    if (attempt == kPauseRetries) return 0;
    StorPortStallExecution(kPauseRetryUs);
  }
  TV_AdapterPaused = 1;
  return 1;
}

uint32_t TVResumeAdapter(uint32_t flag) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global) return 0;
  if (flag == 1 && TV_AdapterResumePending) return 0;
  if (flag == 0) {
    if (!TV_AdapterResumePending) return 0;
    TV_AdapterResumePending = 0;
  }
  if (!StorPortResume(global)) {
    TV_AdapterResumeFailed = 1;
    TV_AdapterResumeRetryKind = flag;
    // An owned pause stays owned, or the timer DPC's retry of this resume would find nothing to do.
    if (flag == 0) TV_AdapterResumePending = 1;
    return 0;
  }
  TV_AdapterPaused = 0;
  TV_AdapterResumeFailed = 0;
  return 1;
}

uint8_t TVHandlePnpSrb(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  uint32_t action, flags;
  if (!TVSrbIsExtended(request) || !TVSrbPnp(request, &action, &flags)) return SRB_STATUS_INVALID_REQUEST;
  switch (action) {
    case StorStartDevice:
    case StorFilterResourceRequirements:
      return SRB_STATUS_SUCCESS;
    case StorRemoveDevice:
      TVAdapterTimer(extension);
      TV_AdapterRestartPending = 1;
      TV_PnpRemoveCount++;
      return SRB_STATUS_SUCCESS;
    case StorStopDevice:
      TV_AdapterRestartPending = 1;
      extension->Ready = 0;
      if (extension != TV_GlobalDeviceExtension) TV_HW_CMN_DeleteController(&extension->Controller);
      return SRB_STATUS_SUCCESS;
    case StorQueryCapabilities: {
      void* buffer = TVGetSrbSystemAddress(extension, request);
      if (buffer && TVSrbDataLength(request) >= sizeof(STOR_DEVICE_CAPABILITIES)) {
        memset(buffer, 0, TVSrbDataLength(request));
        static_cast<STOR_DEVICE_CAPABILITIES*>(buffer)->Version = 1;
      }
      return SRB_STATUS_SUCCESS;
    }
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}
