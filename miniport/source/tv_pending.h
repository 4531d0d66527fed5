// PLACEHOLDER: routines and words of the NVMe driver and the core's NVMe path that the adapter
// layer calls before those land (the NVMe driver's recovery, status check and PnP replace the
// NVMe* routines; the core's NVMe fast path and its mirror recovery replace the TV_ ones).
// Each fails or does nothing, never fakes success.
#pragma once

#include <cstdint>

#include "hw/nvme.h"
#include "storport/storport.h"
#include "tv/ioc.h"

// The core's NVMe path.
void TV_PerformIoNVMe(TV_IOC* ioc);
void TV_StartMirrorRecoveryNVMe(TV_IOC* ioc);

// The NVMe driver.
void NVMeResubmitPendingCmds(NVMeDeviceExtension* nvme, PVOID request);
BOOLEAN NVMeExtensionStatusCheck(NVMeDeviceExtension* nvme, UCHAR path, UCHAR target, UCHAR lun,
                                 PSCSI_REQUEST_BLOCK request);
uint8_t TVHandleNVMePnP(NVMeDeviceExtension* nvme, PSCSI_REQUEST_BLOCK request);
