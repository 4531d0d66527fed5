// Driver rows of the array handles.
#include "tv/drivers.h"

// A reset leaves row 0 empty and points all four drivers of every other row at one that fails the
// IOC as unavailable.
TV_DriverRow TV_DriverTable[TV_DRIVER_ROWS];

void TV_FailIoDriver(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  ioc->Callback(ioc);
}

void TV_ResetDriverTable(void) {
  TV_DriverTable[0] = TV_DriverRow{};
  for (int handle = 1; handle < TV_DRIVER_ROWS; handle++)
    TV_DriverTable[handle] = TV_DriverRow{TV_FailIoDriver, TV_FailIoDriver, TV_FailIoDriver, TV_FailIoDriver};
}
