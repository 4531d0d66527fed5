// Configuration sequences the core starts, and the logging area they set up.
#pragma once

#include <cstdint>

#include "tv/init.h"
#include "tv/ioc.h"

// Start: discovers the disks, reads the configuration, sets TV_InitDone and resumes the IOC.
void TV_ConfigInit(TV_IOC* ioc);
// PLACEHOLDER: until the init sequence reads the configuration from the disks, a test installs
// the arrays it wants here; the placeholder init sequence calls it before the core is marked
// initialised.
extern void (*TV_ConfigInitArrays)(void);
// Rescan on a management request; resumes the IOC when it has finished.
void TV_ConfigRescan(TV_IOC* ioc);
// STOP, SHUTDOWN and the flush of all arrays: tasks shut down, arrays drained, caches and disks
// flushed; resumes the IOC with the sequence's status.
void TV_ConfigShutdown(TV_IOC* ioc);

// PLACEHOLDER: the sequences that are not built yet wait here once started, until
// TV_CompletePendingSequence resumes one of them with a status (the sequences proper replace
// this record).
struct TV_PendingSequenceRecord {
  TV_IOC* Rescan;
  TV_IOC* Shutdown;
  uint32_t RescanCalls;
  uint32_t ShutdownCalls;
};
extern TV_PendingSequenceRecord TV_PendingSequences;
void TV_CompletePendingSequence(TV_IOC** slot, uint32_t status);
// Sets up the logging area; a non-zero result fails the initialisation.
uint32_t TV_InitLoggingMemory(TV_MemoryArea* area);
