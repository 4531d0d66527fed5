// Words of the NVMe driver that the common controller layer reads.
#include "hw/nvme.h"

uint32_t TV_NVMeTimeoutChecksOff;  // set while a controller recovery runs
uint32_t TV_NVMeLegacyInterrupts;  // the controllers run on line interrupts
uint32_t TV_NVMeRemovalCount;      // NVMe removals the PnP handling has counted and not finished
