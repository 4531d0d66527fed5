// Periodic core work as the request path uses it: the three periodic IOCs that park while the
// core is paused, the delayed cache flush, timed waits and the switches the data-rate tick sets.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

extern TV_IOC* TV_DataRatesIoc;
extern TV_IOC* TV_ThrottleIoc;
extern TV_IOC* TV_TouchedMapIoc;

extern uint32_t TV_ReadBypassCache;   // reads of this second bypass the write-back cache
extern uint32_t TV_WriteBypassCache;  // writes of this second bypass it
extern uint32_t TV_ReadRate;          // read load of the last second

// Set by the adapter layer once a shutdown request or an adapter stop began.
extern uint32_t TV_AdapterStopping;

extern uint32_t TV_DataRateSeconds;   // one-second blocks completed
extern uint32_t TV_FlushDataPending;  // a delayed flush is armed
extern uint32_t TV_TouchedMapRounds;  // rounds left before the next touched-map pass
extern uint32_t TV_TouchedMapPasses;
// Host requests split since the delayed flush was last armed.
extern uint32_t TV_HostSplitsSinceFlush;

// Periodic entries; each is also how a restart resumes its parked IOC.
void TV_DoDataRates(TV_IOC* ioc);
void TV_DoThrottle(TV_IOC* ioc);
void TV_ClearTouchedMapsStart(TV_IOC* ioc);
// Arms one delayed flush of the write-back cache.
void TV_ScheduleFlushData(void);
// Continues the IOC at its Callback after n milliseconds of the adapter timer.
void TV_ScheduleDelay(TV_IOC* ioc, uint32_t milliseconds);
// Continuation of the short-lived IOCs of the data-rate tick: frees the IOC.
void TV_FlushAllBitmapsDone(TV_IOC* ioc);
// The once-per-second cache decisions: 1 = bypass the write-back cache next second.
uint32_t TV_DecideReadBypass(uint32_t hits, uint32_t outstanding, uint32_t sectors, uint32_t* rate);
uint32_t TV_DecideWriteBypass(uint32_t hits, uint32_t outstanding, uint32_t sectors, uint32_t sequential);
void TV_ResetPeriodicState(void);

// Ends an array's drain wait (its IOC called back with the time-out mark), or the wait of the
// IOCs chained for its task shutdown; nothing when the array has none.
void TV_EndDrainWait(uint32_t handle);
void TV_EndShutdownWait(uint32_t handle);

// The watchdog of STOP and SHUTDOWN: a tick a second on the adapter timer while a sequence runs;
// past the bound it ends the drain and task-shutdown waits, one event each (handle, kind, seconds).
#define TV_STOP_WAIT_LIMIT_S 60u
#define TV_EVENT_STOP_WAIT_ENDED 1185u
#define TV_STOP_WAIT_DRAIN 1u
#define TV_STOP_WAIT_TASK_SHUTDOWN 2u
#define TV_STOP_WAIT_OTHER_DRAIN 3u  // a sequence's drain of all arrays waited for another drain
extern TV_IOC* TV_StopWatchIoc;  // set aside at the cache's initialisation
extern uint32_t TV_StopWatchArmed;
extern uint32_t TV_StopWatchRunning;
extern uint32_t TV_StopWatchSeconds;
extern uint32_t TV_StopWaitsEnded;  // waits the watchdog ended, for good
void TV_ResetStopWatch(void);
