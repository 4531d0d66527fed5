// PLACEHOLDER: stand-ins for what the array drivers call of the NVMe path and the element-error
// handling before those land (the NVMe pools replace the NVMe report, the element-error commit
// TV_ElementIoErrorFind, the protect-pair and NVMe paths their two entry drivers). Each records
// what it got; the entry drivers fail their IO with 25.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

#define TV_PENDING_LOG_SLOTS 64

struct TV_PendingIocLog {
  uint32_t Count;  // calls, also beyond the slots
  TV_IOC* Iocs[TV_PENDING_LOG_SLOTS];
};

struct TV_PendingServiceRecord {
  TV_PendingIocLog ElementErrors;
  TV_PendingIocLog NVMeElementErrors;
};

extern TV_PendingServiceRecord TV_PendingServices;
void TV_ResetPendingServices(void);
