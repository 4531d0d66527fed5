// Configuration sequences the core starts.
#include "tv/entry.h"
#include "tv/sequences.h"

// PLACEHOLDER: the init sequence discovers the disks and reads the configuration; until it is
// built the core starts with no arrays: it is marked initialised and the IOC resumes.
void TV_ConfigInit(TV_IOC* ioc) {
  TV_InitDone = 1;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: the rescan sequence; until it is built a rescan fails with 25.
void TV_ConfigRescan(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}
