// Configuration sequences the core starts, and the logging area they set up.
#pragma once

#include <cstdint>

#include "tv/init.h"
#include "tv/ioc.h"

// Start: discovers the disks, reads the configuration, sets TV_InitDone and resumes the IOC.
void TV_ConfigInit(TV_IOC* ioc);
// Rescan on a management request; resumes the IOC when it has finished.
void TV_ConfigRescan(TV_IOC* ioc);
// Sets up the logging area; a non-zero result fails the initialisation.
uint32_t TV_InitLoggingMemory(TV_MemoryArea* area);
