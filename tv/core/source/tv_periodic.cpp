// Periodic core work. PLACEHOLDER: the data-rate, throttle and touched-map ticks and the delayed
// flush come with the periodic work proper. Until then each tick only parks while the core is
// paused (status 60) and otherwise marks its IOC running (status 1) without re-arming; no delayed
// flush is armed.
#include "tv/entry.h"
#include "tv/periodic.h"

TV_IOC* TV_DataRatesIoc;
TV_IOC* TV_ThrottleIoc;
TV_IOC* TV_TouchedMapIoc;
uint32_t TV_ReadBypassCache;
uint32_t TV_WriteBypassCache;
uint32_t TV_ReadRate;
// PLACEHOLDER: the adapter layer owns this flag and sets it when it stops; the core only reads it.
uint32_t TV_AdapterStopping;

static void TV_PeriodicTick(TV_IOC* ioc) { ioc->Status = TV_CorePaused ? TV_STATUS_BUSY : TV_STATUS_SUCCESS; }

void TV_DoDataRates(TV_IOC* ioc) { TV_PeriodicTick(ioc); }
void TV_DoThrottle(TV_IOC* ioc) { TV_PeriodicTick(ioc); }
void TV_ClearTouchedMapsStart(TV_IOC* ioc) { TV_PeriodicTick(ioc); }

void TV_ScheduleFlushData(void) {}
