// PLACEHOLDER: routines of the NVMe driver that the adapter layer calls before they land (the NVMe
// driver's recovery, status check and PnP replace them). Each fails or does nothing, never fakes
// success.
#pragma once

#include <cstdint>

#include "hw/nvme.h"
#include "storport/storport.h"

void NVMeResubmitPendingCmds(NVMeDeviceExtension* nvme, PVOID request);
BOOLEAN NVMeExtensionStatusCheck(NVMeDeviceExtension* nvme, UCHAR path, UCHAR target, UCHAR lun,
                                 PSCSI_REQUEST_BLOCK request);
uint8_t TVHandleNVMePnP(NVMeDeviceExtension* nvme, PSCSI_REQUEST_BLOCK request);
