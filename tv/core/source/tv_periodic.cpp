// Periodic core work on IOCs that re-arm themselves through the adapter layer's timer list: the
// data-rate tick (every 100 ms; once per second it measures the load and decides whether reads
// and writes use the write-back cache), the throttle tick, the delayed cache flush and the slow
// touched-map loop that also watches drains and task shutdowns for time-outs.
// Touched-map loop states, in the order they run: start -> delay loop (1200 rounds) -> done
// (time-out checks, then the next idle array's touched map) -> start.
#include "hw/common.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_drivers_private.h"

TV_IOC* TV_DataRatesIoc;
TV_IOC* TV_ThrottleIoc;
TV_IOC* TV_TouchedMapIoc;
uint32_t TV_ReadBypassCache;
uint32_t TV_WriteBypassCache;
uint32_t TV_ReadRate;
// Set by the adapter layer on SCSI shutdown and adapter stop; the core only reads it.
uint32_t TV_AdapterStopping;
#define TV_BATTERY_TABLE_MAX 32
uint32_t TV_DataRateSeconds;
uint32_t TV_FlushDataPending;
uint32_t TV_TouchedMapRounds;
uint32_t TV_MemoryReducedPosts;
uint32_t TV_HostSplitsSinceFlush;

void TV_ResetPeriodicState(void) {
  TV_DataRatesIoc = TV_ThrottleIoc = TV_TouchedMapIoc = TV_ReleasePassIoc = nullptr;
  TV_ReadBypassCache = TV_WriteBypassCache = TV_ReadRate = 0;
  TV_DataRateSeconds = TV_FlushDataPending = TV_TouchedMapRounds = TV_MemoryReducedPosts = 0;
  TV_HostSplitsSinceFlush = 0;
  TV_ResetStopWatch();
}

// A periodic IOC parks while the core is paused; the restart resumes it.
static bool TV_Parked(TV_IOC* ioc) {
  if (!TV_CorePaused) return false;
  ioc->Status = TV_STATUS_BUSY;
  return true;
}

// Without a timer service there is no time to wait for: the periodic IOC stays idle instead of
// running its tick again at once, for ever.
static void TV_Rearm(TV_IOC* ioc, uint32_t milliseconds) {
  if (!TV_CorePaused && (!TV_Services || !TV_Services->OsStartTimer)) return;
  TV_ScheduleDelay(ioc, milliseconds);
}

void TV_FlushAllBitmapsDone(TV_IOC* ioc) { TV_FreeIoc(ioc); }

static TV_IOC* TV_ShortLivedIoc(void) {
  TV_IOC* ioc = TV_PopIoc(nullptr);
  if (!ioc) return nullptr;
  ioc->Callback = TV_FlushAllBitmapsDone;
  ioc->State = 1;
  return ioc;
}

static bool TV_ArrayScanAllowed(void) {
  return TV_InitDone && !TV_DumpMode && !TV_HW_CMN_DeviceRemovalPending && !TV_NVMeHotPlugSeen && !TV_CoreStopped &&
         !TV_AdapterStopping && !TV_StopRequested && TV_IocStackTop &&
         TV_CleanLru.BufferCount + TV_CacheBufferCount >= TV_ActiveBuffersLimitLower;
}

// Reads of the next second use the cache when the load was light and the hits many; loads must
// stay strictly below their bounds.
uint32_t TV_DecideReadBypass(uint32_t hits, uint32_t outstanding, uint32_t sectors, uint32_t* rate) {
  if (outstanding == 0) {
    *rate = 0;
    return 1;
  }
  const uint32_t load = outstanding * sectors;
  *rate = load;
  const bool cached = load > 0 && ((hits > TV_ReadCacheHits1 && load < TV_ReadCacheLoad1) ||
                                   (hits > TV_ReadCacheHits2 && load < TV_ReadCacheLoad2));
  return cached ? 0 : 1;
}

// Writes stay cached unless a heavy load meets few hits; write loads may equal their bounds.
uint32_t TV_DecideWriteBypass(uint32_t hits, uint32_t outstanding, uint32_t sectors, uint32_t sequential) {
  if (outstanding == 0 && sectors <= TV_WriteCacheLoad2) return 0;
  uint32_t load = (outstanding ? outstanding : 1) * sectors;
  if (load == 0) load = sectors;
  if (hits > TV_WriteCacheHits1 && load <= TV_WriteCacheLoad1) return 0;
  if (hits > TV_WriteCacheHits2 && load <= TV_WriteCacheLoad2) return 0;
  if (hits < TV_WriteHitsLow && outstanding < 64 && (!sequential || load < TV_SeqWriteCacheLoad)) return 0;
  if ((hits >= TV_WriteHitsLow || outstanding >= 64) && sequential && load < TV_SeqWriteCacheLoad) return 0;
  return 1;
}

static void TV_DataRatesEverySecond(TV_IOC* ioc) {
  if (TV_DataRateSeconds % 300 == 0 && !TV_DumpMode && TV_InitDone && TV_DataMemoryReduced) {
    if (TV_MemoryReducedPosts >= 6) {
      TV_DataMemoryReduced = 0;
    } else {
      TV_MemoryReducedPosts++;
      TV_PostEvent(TV_Services->ControllerStatus, 1171, 0, 0, 0, 0, 0, 0, 0, 0);
    }
  }
  TV_IosThisTick = 0;
  TV_FreeIoc(nullptr);  // the IOC wake-up loop
  TV_StartWriteLogRelease();  // the entries of the writes of the last second
  TV_WakeMemoryWaiters();
  if (TV_DumpTrackRequested) {
    TV_DumpTrackRequested = 0;
    TV_DumpTrackQueue();
  }
  ioc->Status = TV_STATUS_SUCCESS;
  TV_INJECTION_POINT(TV_DoDataRates, ioc);  // FORCE_CORE_EXIT: the status has no further use
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    array->IoCountLastSecond = array->IoCount;
    array->IoCount = 0;
  }
  if (TV_DataRateSeconds % 600 == 0) {
    if (TV_WritesSinceIdleCheck || TV_DirtyLru.Entries) {
      TV_WritesSinceIdleCheck = 0;
    } else if (TV_IOC* scan = TV_ShortLivedIoc()) {
      TV_ClearTouchedMapsNext(scan);
    }
  }
  if (TV_DataRateSeconds % 10 == 0 && TV_Services->OsGetBatteryStatus) {
    // The last word names a table the adapter layer fills (up to 20 words).
    uint32_t words[5] = {}, table[TV_BATTERY_TABLE_MAX] = {};
    TV_Services->OsGetBatteryStatus(&words[0], &words[1], &words[2], &words[3], &words[4], table);
    TV_BatteryIsOk = words[0] != 0;
  }
  TV_ReadBypassCache = TV_DecideReadBypass(TV_ReadHitWindow.Ones, TV_ReadRateStats.MaxOutstanding,
                                           TV_ReadRateStats.MaxSectors, &TV_ReadRate);
  if (TV_ReadRateStats.MaxOutstanding) TV_ReadRateStats = {};
  const TV_RateStats writes = TV_WriteRateStats;
  TV_WriteBypassCache =
      TV_DecideWriteBypass(TV_WriteHitWindow.Ones, writes.MaxOutstanding, writes.MaxSectors, TV_LastWriteSequential);
  if (writes.MaxOutstanding || writes.MaxSectors > TV_WriteCacheLoad2) TV_WriteRateStats = {};
  TV_DataRateSeconds++;
}

void TV_DoDataRates(TV_IOC* ioc) {
  if (TV_Parked(ioc)) return;
  TV_TickCount++;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_PeakHostQueueDepth = TV_OutstandingIos;
  if (TV_ArrayScanAllowed()) {
    if (TV_IOC* scan = TV_ShortLivedIoc()) TV_ArrayScan(scan);
  }
  if (TV_TickCount % 10 == 0) TV_DataRatesEverySecond(ioc);
  ioc->Callback = TV_DoDataRates;
  TV_Rearm(ioc, 100);
}

void TV_DoThrottle(TV_IOC* ioc) {
  if (TV_Parked(ioc)) return;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_IosThisTick = 0;
  TV_WakeMemoryWaiters();
  const TV_IOC* host = ioc->pHostIoc;
  ioc->Callback = TV_DoThrottle;
  TV_Rearm(ioc, host && (host->Flags & TV_IOC_WRITE) ? 400 : 100);
}

// ---- Delayed cache flush ----------------------------------------------------------------------------

static void TV_DoFlushData(TV_IOC* ioc) {
  TV_FreeIoc(ioc);
  TV_FlushDataPending = 0;
  TV_LazyWriter();
}

void TV_ScheduleFlushData(void) {
  if (TV_FlushDataPending) return;
  TV_FlushDataPending = 1;
  TV_IOC* ioc = TV_IocStackTop ? TV_PopIoc(nullptr) : nullptr;
  if (!ioc) {
    TV_FlushDataPending = 0;
    return;
  }
  ioc->Callback = TV_DoFlushData;
  TV_HostSplitsSinceFlush = 0;
  if (TV_FlushDataDelay == 0) {
    TV_ScheduleCallback(ioc);
  } else if (TV_CorePaused || !TV_Services->OsStartTimer) {
    TV_FreeIoc(ioc);
    TV_FlushDataPending = 0;
  } else {
    TV_ScheduleDelay(ioc, TV_FlushDataDelay);
  }
}

// ---- Touched-map loop ----------------------------------------------------------------------------

static void TV_ClearTouchedMapsDelayLoop(TV_IOC* ioc);
static void TV_ClearTouchedMapsDone(TV_IOC* ioc);

void TV_ClearTouchedMapsStart(TV_IOC* ioc) {
  if (TV_Parked(ioc)) return;
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = TV_ClearTouchedMapsDelayLoop;
  TV_ScheduleCallback(ioc);
}

static void TV_ClearTouchedMapsDelayLoop(TV_IOC* ioc) {
  if (TV_Parked(ioc)) return;
  if (TV_TouchedMapRounds) {
    TV_TouchedMapRounds--;
    ioc->Callback = TV_ClearTouchedMapsDelayLoop;
  } else {
    TV_TouchedMapRounds = 1200;
    ioc->Callback = TV_ClearTouchedMapsDone;
  }
  // A delay of 0 (the tunable is writable) would turn the loop into a spin.
  TV_Rearm(ioc, TV_TouchedMapDelay ? TV_TouchedMapDelay : 1);
}

// Seconds since a tick stamp, as the time-out checks count them.
static uint32_t TV_SecondsSince(uint32_t tick) { return (TV_TickCount - tick) / 10; }

// Ends the array's drain wait: its IOC is called back with the time-out mark set, and nothing the
// drain counted may count down a later one.
void TV_EndDrainWait(uint32_t handle) {
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
  TV_IOC* drain = array ? array->pDrainIoc : nullptr;
  if (!drain) return;
  array->TaskFlags = (array->TaskFlags & ~TV_TASKF_DRAINING) | TV_TASKF_DRAIN_TIMED_OUT;
  array->pDrainIoc = nullptr;
  array->DrainCount = array->RegionDrainCount = 0;
  TV_DrainClearMarks(handle, TV_PATH_DRAIN_COUNTED | TV_PATH_REGION_COUNTED);
  drain->Callback(drain);
}

// Ends the wait of the IOCs chained for the array's task shutdown: they go on as if it had ended.
void TV_EndShutdownWait(uint32_t handle) {
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
  TV_IOC* chain = array ? array->pShutdownChain : nullptr;
  if (!chain) return;
  array->TaskFlags |= TV_TASKF_DRAIN_TIMED_OUT;
  array->pShutdownChain = nullptr;
  TV_ScheduleCallbackShutdownIoc(chain);
}

static bool TV_CheckTaskTimeouts(TV_IOC* loop) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    TV_IOC* drain = array ? array->pDrainIoc : nullptr;
    if (!drain || TV_SecondsSince(drain->StartTick) <= 60000) continue;
    const uint32_t seconds = TV_SecondsSince(drain->StartTick);
    TV_PRINT("TV_CheckTaskTimeout: Logical Device %d - DrainIO timeout - %d\n", h, seconds);
    TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_STOP_WAIT_ENDED, h, TV_STOP_WAIT_DRAIN, seconds, 0, 0, 0, 0, 0);
    TV_EndDrainWait(h);
    TV_ScheduleCallback(loop);
    return true;
  }
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    TV_IOC* chain = array ? array->pShutdownChain : nullptr;
    if (!chain || TV_SecondsSince(chain->StartTick) <= 60000) continue;
    const uint32_t seconds = TV_SecondsSince(chain->StartTick);
    TV_PRINT("TV_CheckTaskTimeout: Logical Device %d - shutdown timeout - %d\n", h, seconds);
    TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_STOP_WAIT_ENDED, h, TV_STOP_WAIT_TASK_SHUTDOWN, seconds, 0, 0,
                 0, 0, 0);
    TV_EndShutdownWait(h);
    TV_ScheduleCallback(loop);
    return true;
  }
  return false;
}

uint32_t TV_TouchedMapPasses;

static void TV_ClearTouchedMapsDone(TV_IOC* ioc) {
  if (TV_Parked(ioc)) return;
  ioc->Callback = TV_ClearTouchedMapsStart;
  if (TV_CheckTaskTimeouts(ioc)) return;
  if (TV_RescanInProgress) {
    TV_ScheduleCallback(ioc);
    return;
  }
  // The pass would queue for the lock behind its owner, and the loop with it: a step that holds
  // the lock while its drain waits would then never see that drain time out. Try again next round.
  if (pConfigWriteLockOwner) {
    TV_TouchedMapRounds = 0;
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_TouchedMapPasses++;
  ioc->State = 1;
  TV_ClearTouchedMapsNext(ioc);
}
