// What the NVMe driver says of requests addressed to an NVMe adapter's own device extension: the
// status check before a request may proceed, and the PnP requests (removal, capabilities).
#include <cstring>

#include "hw/srb.h"
#include "nvme_private.h"

namespace {

// A request first meets NVMeExtensionStatusCheck, which either passes it with TRUE or completes it
// through Refuse and returns FALSE, so a caller must not touch the request after FALSE.
// TVHandleNVMePnP works the other way: it returns a status for its request and leaves completing
// that request to the caller. Both work from the state words of the device extension. A removal
// outside dump mode sets Shutdown there, and the submission code turns new commands away from then
// on.
constexpr uint8_t kReadWriteOpcodes[] = {SCSIOP_READ6, SCSIOP_WRITE6, SCSIOP_READ,   SCSIOP_WRITE,
                                         0xA8 /* READ(12) */, 0xAA /* WRITE(12) */, SCSIOP_READ16, SCSIOP_WRITE16};
constexpr uint32_t kCapabilitiesCleared = 0x6EF, kCapabilityRemovable = 0x10;

bool IsReadWrite(uint8_t op) {
  for (uint8_t o : kReadWriteOpcodes)
    if (o == op) return true;
  return false;
}

void Refuse(NVMeDeviceExtension* nvme, PSCSI_REQUEST_BLOCK request, uint8_t status) {
  TVSrbSetStatus(request, status);
  StorPortNotification(RequestComplete, nvme->AdapterExtension, request);
}

// Searches by pointer and gives null when no table slot holds this extension; the removal path
// then skips the parked request.
TV_HW_CommonCtrlInfo* ControllerOf(const NVMeDeviceExtension* nvme) {
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i]->pNVMe == nvme) return TV_AllControllerInfo[i];
  return nullptr;
}

// The bound is tested before the indexing, because lun comes from the request and can be as high
// as 255.
bool LunVisible(const NVMeDeviceExtension* nvme, uint8_t lun) {
  return nvme->pLunExtension && lun < NVME_LUNS && nvme->pLunExtension[lun].Visible;
}

}  // namespace

BOOLEAN NVMeExtensionStatusCheck(NVMeDeviceExtension* nvme, UCHAR path, UCHAR target, UCHAR lun,
                                 PSCSI_REQUEST_BLOCK request) {
  const char* const name = "NVMeExtensionStatusCheck";
  // A controller whose start-up failed, or that knows no namespaces or queues yet, has no queue to
  // touch here: the request goes on to the adapter layer's own answers.
  if (nvme->StartState == NVME_START_FAILED || nvme->NamespacesFound == 0 || nvme->SubQueuesSupported == 0)
    return TRUE;
  const uint32_t function = TVSrbFunction(request);
  // Only path 0 and target 0 are accepted. An invisible LUN is refused only while the controller
  // is not Running, and an IO control passes even then.
  if (path != 0 || target != 0 || !nvme->pLunExtension ||
      (!nvme->Running && !LunVisible(nvme, lun) && function != SRB_FUNCTION_IO_CONTROL)) {
    NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - Not supported P/T/L \n", name, __LINE__, nvme);
    Refuse(nvme, request, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
  }
  // A format holds back reads and writes alone: on every LUN when the whole namespace is
  // formatted, otherwise on FormatLun only. Other commands go on to the start state test below.
  if (nvme->FormatRunning && function == SRB_FUNCTION_EXECUTE_SCSI && IsReadWrite(TVSrbOpcode(request))) {
    if (nvme->FormatWholeNamespace) {
      NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - Read/Write during format NS, ret FALSE \n", name, __LINE__, nvme);
      Refuse(nvme, request, SRB_STATUS_INVALID_REQUEST);
      return FALSE;
    }
    if (lun == nvme->FormatLun) {
      NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - Read/Wrire during format Lun, ret FALSE \n", name, __LINE__, nvme);
      Refuse(nvme, request, SRB_STATUS_INVALID_REQUEST);
      return FALSE;
    }
  }
  // A power request passes here whatever the start state; other requests get BUSY until start-up
  // is ready.
  if (function == SRB_FUNCTION_POWER || nvme->StartState == NVME_START_READY) return TRUE;
  NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - BUSY \n", name, __LINE__, nvme);
  Refuse(nvme, request, SRB_STATUS_BUSY);
  return FALSE;
}

uint8_t TVHandleNVMePnP(NVMeDeviceExtension* nvme, PSCSI_REQUEST_BLOCK request) {
  const char* const name = "TVHandleNVMePnP";
  uint32_t action = 0, flags = 0;
  uint8_t status = SRB_STATUS_INVALID_REQUEST;
  const bool known = TVSrbPnp(request, &action, &flags);
  NVME_PRINT("%s:%d: SrbPnPFlags:0x%X, PnPAction:0x%X \n", name, __LINE__, flags, action);
  if (known && (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) &&
      (action == StorRemoveDevice || action == StorSurpriseRemoval)) {
    NVME_PRINT("%s:%d: StorRemoveDevice/StorSurpriseRemoval \n", name, __LINE__);
    if (!nvme->DumpMode) {
      // Shutdown is set before the drive is removed, so Prepare in the submission code refuses new
      // commands while the pending ones are being ended.
      nvme->Shutdown = 1;
      nvme->DeviceRemoved = 1;
      TV_HW_CMN_DeviceRemovalPending = 1;
      TV_HW_CMN_PauseGlobalAdapter();
      // The drive leaves the table; what it had pending ends with status 42.
      TV_NVME_RemoveDrive(nvme->AdapterExtension);
    }
    // The request parked on the adapter ends with the adapter layer's timer step.
    if (TV_HW_CommonCtrlInfo* controller = ControllerOf(nvme))
      if (TV_HW_CMN_Adapter.CompleteParkedSrb) TV_HW_CMN_Adapter.CompleteParkedSrb(controller);
    TV_NVMeRemovalCount++;
    status = SRB_STATUS_SUCCESS;
  } else if (known && !(flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) && action == StorQueryCapabilities) {
    auto* block = static_cast<uint8_t*>(TVSrbDataBuffer(request));
    // A missing or short buffer is left untouched, and the request keeps the INVALID_REQUEST set
    // at the top.
    if (block && TVSrbDataLength(request) >= sizeof(STOR_DEVICE_CAPABILITIES)) {
      NVME_PRINT("%s:%d: StorQueryCapabilities", name, __LINE__);
      uint32_t bits;
      memcpy(&bits, block + 4, sizeof bits);
      // Bits outside the mask survive: 0xFFFFFFFF becomes 0xFFFFF910, and 0 becomes 0x10.
      bits = (bits & ~kCapabilitiesCleared) | kCapabilityRemovable;
      memcpy(block + 4, &bits, sizeof bits);
      const uint16_t version = 0;
      memcpy(block, &version, sizeof version);
      status = SRB_STATUS_SUCCESS;
    }
  } else {
    NVME_PRINT("%s:%d: Invalid SrbPnPFlags/PnPAction (0x%X/%X)", name, __LINE__, flags, action);
  }
  NVME_PRINT("%s:%d: Exit, DevExt 0x%X - Return Status 0x%x", name, __LINE__, nvme, status);
  return status;
}
