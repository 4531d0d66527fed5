// Words of the NVMe driver that the common controller layer and the adapter layer read, and the
// small helpers the driver's sources share.
#include "nvme_private.h"

uint32_t TV_NVMeTimeoutChecksOff;  // set while a controller recovery runs
uint32_t TV_NVMeLegacyInterrupts;  // the controllers run on line interrupts
uint32_t TV_NVMeRingBoundaryMoves;

void TV_HW_NVMe_ResetDriver(void) {
  TV_NVMeTimeoutChecksOff = TV_NVMeLegacyInterrupts = TV_NVMeRemovalCount = TV_NVMeRecoveryRunning = 0;
  TV_NVMeRingBoundaryMoves = 0;
  TV_NVMeResetCount = TV_NVMeRecoveryTasksDown = 0;
  TV_NVMeEndRecoveryRetry = 0;
  TV_HW_CMN_NVMeReadErrorCount = 0;
  TV_HW_CMN_NVMeWriteErrorCount = 0;
}

namespace {

const uint8_t* FormatOf(const uint8_t* identifyNamespace) {
  const uint32_t format = identifyNamespace[NVME_IDN_FLBAS] & 0xFu;
  return identifyNamespace + NVME_IDN_LBAF + 4 * format;
}

}  // namespace

uint32_t NVMeLbads(const uint8_t* identifyNamespace) { return FormatOf(identifyNamespace)[2]; }

uint32_t NVMeMetadataBytes(const uint8_t* identifyNamespace) { return NVMeLe16(FormatOf(identifyNamespace)); }

void NVMeStall(uint32_t microseconds, uint8_t) {
  // Both forms wait on the virtual clock: the processor stall moves it.
  StorPortStallExecution(microseconds);
}

void NvmeLogError(NVMeDeviceExtension* nvme, uint32_t code) {
  NVME_PRINT("NvmeLogError: logging error (0x%x)\n", code);
  StorPortLogError(nvme->AdapterExtension, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, code);
}
