// The per-handle driver rows through which the core reaches an array.
#pragma once

#include "tv/ioc.h"

struct TV_DriverRow {
  TV_IocCallback EntryDriver;
  TV_IocCallback ExitDriver;
  TV_IocCallback NVMeEntryDriver;
  TV_IocCallback NVMeExitDriver;
};

#define TV_DRIVER_ROWS 256  // indexed by the handle with bit 15 cleared
extern TV_DriverRow TV_DriverTable[TV_DRIVER_ROWS];

// Entry driver of a handle without a usable array: status 25, then the IOC's callback.
void TV_FailIoDriver(TV_IOC* ioc);
// Every row 1-255 fails its IO until the configuration installs drivers.
void TV_ResetDriverTable(void);
