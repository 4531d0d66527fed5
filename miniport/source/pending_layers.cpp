// PLACEHOLDER: routines of later work that the common controller layer calls, so that the driver
// links as one image before they exist. Each fails or gives back what it was handed; none pretends
// the work was done: the hardware-change handling replaces the rescan request and the NVMe
// removal wait.
#include "miniport_private.h"
#include "tv/nvme_pools.h"

void TV_HW_CMN_RequestCoreRescan(void) {}

void TV_HW_CMN_NVMeRemovalWait(TV_IOC* ioc) { TV_FreeIoc(ioc); }
