// Configuration sequences the core starts.
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/sequences.h"

TV_PendingSequenceRecord TV_PendingSequences;

// PLACEHOLDER: the init sequence discovers the disks and reads the configuration; until it is
// built the core starts with no arrays: it is marked initialised, what was held meanwhile is
// replayed and the IOC resumes. A test's arrays are installed first.
void (*TV_ConfigInitArrays)(void);

void TV_ConfigInit(TV_IOC* ioc) {
  if (TV_ConfigInitArrays) {
    TV_ConfigInitArrays();
    TV_RebuildLogicalSummaryList();
  }
  TV_InitDone = 1;
  TV_FlushInitQueue();
  ioc->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: the rescan sequence; until it is built a rescan waits in TV_PendingSequences (with
// TV_RescanInProgress set) until it is completed from there.
void TV_ConfigRescan(TV_IOC* ioc) {
  TV_PendingSequences.RescanCalls++;
  TV_RescanInProgress = 1;
  TV_PendingSequences.Rescan = ioc;
}

// PLACEHOLDER: the shutdown sequence; until it is built a shutdown waits in TV_PendingSequences
// until it is completed from there.
void TV_ConfigShutdown(TV_IOC* ioc) {
  TV_PendingSequences.ShutdownCalls++;
  TV_PendingSequences.Shutdown = ioc;
}

void TV_CompletePendingSequence(TV_IOC** slot, uint32_t status) {
  TV_IOC* ioc = *slot;
  if (!ioc) return;
  *slot = nullptr;
  if (slot == &TV_PendingSequences.Rescan) TV_RescanInProgress = 0;
  ioc->Status = status;
  TV_ScheduleCallback(ioc);
  TV_RunCallbackReadyQueue();
}
