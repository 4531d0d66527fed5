// Entries of the lazy writer, the cache flushes and destage that buffer reservation and admission
// reach.
#include "tv/cache.h"
#include "tv_private.h"

uint32_t TV_DestagesWaiting;
uint32_t TV_DestagesQueued;
uint32_t TV_DestageReserveInUse;
uint32_t TV_ActiveRaid5Flushes;
uint32_t TV_LazyWriterHoldOff;

// PLACEHOLDER: the lazy writer decides from the dirty budget and the free buffers; until it is
// built it is never wanted.
uint32_t TV_LazyWriterNeeded(void) { return 0; }

// PLACEHOLDER: the lazy writer starts destages of the Dirty LRU; until it is built no line is dirty.
void TV_LazyWriter(void) {}

// PLACEHOLDER: destage of one dirty line; until it is built a destage start fails with 25.
void TV_StartDestage(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}

// PLACEHOLDER: the steps of a region flush and of a device discard replace these.
void TV_CacheFlushNextRegionStart(TV_IOC* ioc) { TV_FailAdmittedRequest(ioc, true, false); }
void TV_CacheFlushDeviceNextTag(TV_IOC* ioc) { TV_FailAdmittedRequest(ioc, true, false); }
