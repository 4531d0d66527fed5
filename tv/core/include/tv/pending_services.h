// PLACEHOLDER: stand-ins for what the array drivers call of the NVMe path before it lands (the
// NVMe path replaces the NVMe report and its entry driver). The report records what it got; the
// entry driver fails its IO with 25.
#pragma once

#include <cstdint>

#include "tv/ioc.h"
#include "tv/logging_area.h"

#define TV_PENDING_LOG_SLOTS 64

struct TV_PendingIocLog {
  uint32_t Count;  // calls, also beyond the slots
  TV_IOC* Iocs[TV_PENDING_LOG_SLOTS];
};

struct TV_PendingServiceRecord {
  TV_PendingIocLog NVMeElementErrors;
};

extern TV_PendingServiceRecord TV_PendingServices;
void TV_ResetPendingServices(void);

// PLACEHOLDER: the per-array records as the configuration read calls them, and requests to end
// an array's task, before the background array scan and the task control land (they replace this
// record). Each call is recorded with its arguments; a test may set the answer of the per-array
// record read, which otherwise fails with 25. No task runs: a request to end one gets status 3.
struct TV_PendingArrayCall {
  TV_CoreLogicalDevice* Array;
  uint64_t Start;
  uint64_t Count;
};

struct TV_PendingArrayCalls {
  uint32_t Count;  // calls, also beyond the slots
  TV_PendingArrayCall Calls[TV_PENDING_LOG_SLOTS];
};

struct TV_PendingTaskServiceRecord {
  TV_PendingArrayCalls ScanRecordReads;
  TV_PendingIocLog RemoveTaskRequests;
  // Fills the record sector of the array; returns the read's status.
  uint32_t (*ScanRecordRead)(TV_CoreLogicalDevice* array, uint8_t* sector);
};

extern TV_PendingTaskServiceRecord TV_PendingTaskServices;
void TV_ResetPendingTaskServices(void);
