// Requests to an adapter that is not the global one: it presents no device, only its own address
// 0/0/0 for the port's housekeeping (TEST UNIT READY, REPORT LUNS, power and PnP).
#include "miniport/miniport.h"
#include "tv_private.h"
#include "hw/srb.h"

namespace {

// Requests enter at TVMiniportNonGlobalDeviceStartIo, which filters NVMe adapters by removal and
// status, then turns away other addresses, and only then acts on the function code. Each request
// is completed on the spot, except a TEST UNIT READY that may be parked in ParkedRequest.
// TVCompleteParked later releases that one, for the controller layer's callback or for an abort or
// bus reset.
bool NVMeRemoved(const TVDeviceExtension* x) {
  return x->Controller.State == TV_HW_STATE_NVME_REMOVED || x->NVMe.DeviceRemoved;
}

void Complete(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request, uint8_t status) {
  TVSrbSetStatus(request, status);
  StorPortNotification(RequestComplete, x, request);
}

void AnswerScsi(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request) {
  uint32_t cdbLength;
  const uint8_t* cdb = TVSrbCdb(request, &cdbLength);
  // A missing or empty CDB becomes 0xFF, which falls to the default case and is rejected as an
  // illegal command.
  const uint8_t op = cdb && cdbLength ? cdb[0] : 0xFF;
  auto* data = static_cast<uint8_t*>(TVGetSrbSystemAddress(x, request));
  const uint32_t length = data ? TVSrbDataLength(request) : 0;
  switch (op) {
    case SCSIOP_TEST_UNIT_READY:
      // There is one parking slot, so a second TEST UNIT READY arriving while it is taken succeeds
      // at once.
      if (x->Kind == TV_KIND_AHCI && !TV_HW_CMN_PollPending && !x->ParkedRequest) {
        // Held until the adapter's timer or the interrupt path lets it go; the timer is armed here.
        x->ParkedRequest = request;
        StorPortRequestTimerCall(x, TVAdapterTimer, TVNonGlobalTimerInterval());
        if (TV_PnpRemoveCount && TV_GlobalDeviceExtension) TVAdapterTimer(TV_GlobalDeviceExtension);
        return;
      }
      return Complete(x, request, SRB_STATUS_SUCCESS);
    case SCSIOP_REPORT_LUNS: {
      // The allocation length is cut to the real buffer. With 16 bytes or more the answer is 16: a
      // list length of 8 and a zeroed entry. With 12 it is the 8-byte header alone, and with 4
      // just four zero bytes.
      uint32_t room = cdbLength >= 10 ? TVBe32(cdb + 6) : 0;
      if (room > length) room = length;
      TVZeroBuffer(data, room);
      uint32_t written = room < 8 ? room : 8;
      if (room >= 8) TVPutBe32(data, 8);
      if (room >= 16) written = 16;  // LUN 0
      TVSrbSetDataLength(request, written);
      return Complete(x, request, SRB_STATUS_SUCCESS);
    }
    case SCSIOP_INQUIRY:
      TVZeroBuffer(data, length);
      TVSrbSetDataLength(request, 0);
      return Complete(x, request, SRB_STATUS_NO_DEVICE);
    default:
      TVSrbReject(request, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0);
      StorPortNotification(RequestComplete, x, request);
      return;
  }
}

}  // namespace

uint32_t TVCompleteParked(TVDeviceExtension* extension, uint8_t status) {
  auto* parked = static_cast<PSCSI_REQUEST_BLOCK>(extension->ParkedRequest);
  if (!parked) return 0;
  // The slot is emptied before the completion, so the request cannot be completed twice and a new
  // one can be parked.
  extension->ParkedRequest = nullptr;
  Complete(extension, parked, status);
  return 1;
}

BOOLEAN TVMiniportNonGlobalDeviceStartIo(TVDeviceExtension* x, PSCSI_REQUEST_BLOCK request) {
  const uint32_t function = TVSrbFunction(request);
  if (x->Kind == TV_KIND_NVME) {
    if (NVMeRemoved(x)) {
      uint32_t action = 0, flags = 0;
      // A removed adapter still accepts its own removal requests, so the port can finish taking it
      // away; everything else fails.
      if (function == SRB_FUNCTION_PNP && TVSrbPnp(request, &action, &flags) &&
          (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) && (action == StorRemoveDevice || action == StorSurpriseRemoval)) {
        Complete(x, request, SRB_STATUS_SUCCESS);
        return TRUE;
      }
      TV_PRINT("%s:%d: devExt:0x%x, Error NO DEVICE\n", "TVMiniportNonGlobalDeviceStartIo", __LINE__, x);
      Complete(x, request, SRB_STATUS_ERROR);
      return TRUE;
    }
    uint8_t path, target, lun;
    TVSrbAddress(request, &path, &target, &lun);
    // On FALSE the check has already completed the request, so it must not be completed again
    // here.
    if (!NVMeExtensionStatusCheck(&x->NVMe, path, target, lun, request)) return TRUE;
  }
  const uint32_t key = TVSrbAddressKey(request);
  if (key != 0) {
    // Key 0x010000 is LUN 1 at path 0, target 0 and gives INVALID_LUN; 0x000100 is path 1 and
    // gives NO_DEVICE.
    Complete(x, request, TVKeyLun(key) ? SRB_STATUS_INVALID_LUN : SRB_STATUS_NO_DEVICE);
    return TRUE;
  }
  switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      AnswerScsi(x, request);
      return TRUE;
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_RESET_BUS:
      // The parked request is returned as aborted before the abort or reset itself is reported
      // done.
      TVCompleteParked(x, SRB_STATUS_ABORTED);
      Complete(x, request, SRB_STATUS_SUCCESS);
      return TRUE;
    case SRB_FUNCTION_POWER: {
      uint32_t action;
      if (TVSrbPowerAction(request, &action)) TV_PowerAction = action;
      Complete(x, request, SRB_STATUS_SUCCESS);
      return TRUE;
    }
    case SRB_FUNCTION_PNP:
      Complete(x, request,
               x->Kind == TV_KIND_NVME ? TVHandleNVMePnP(&x->NVMe, request) : TVHandlePnpSrb(x, request));
      return TRUE;
    default:
      Complete(x, request, SRB_STATUS_INVALID_REQUEST);
      return TRUE;
  }
}
