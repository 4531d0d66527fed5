// The RAID5 destage as the cache reaches it.
//
// PLACEHOLDER: the destage of a parity array's dirty line with its whole stripe comes with the
// rest of the parity engine; until then it keeps its contract without a transfer: the destage IOC
// resumes with 25.
#include "tv/internal_io.h"
#include "tv/parity.h"

uint32_t TV_OpenWriteHoles;

void TV_FlushDirtyDataRAID5(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}
