// The core's statistics record: one instance, raised and lowered by the I/O paths as they run and
// copied whole into the reply of the management statistics read. Little-endian, byte-exact.
#pragma once

#include <cstddef>
#include <cstdint>

// Holds the counters, high-water marks and state words of the core in a single global record whose
// layout is fixed byte for byte, because the whole record is copied out as a reply. The I/O paths
// change fields in place; pairs of a current count and its maximum go through the raise and lower
// helpers at the end, and a few macros give single fields names of their own. Packing removes
// padding, while the 4-byte alignment keeps the 32-bit fields addressable through ordinary
// pointers, as those helpers need.
struct __attribute__((packed, aligned(4))) TV_CoreStatistics {
  char Version[32];
  char ControllerModel[32];
  uint64_t ConfigGeneration;
  uint64_t ConfigLockOwner;
  uint64_t ConfigLockQueueHead;
  uint64_t DataMemoryWaiterHead;
  uint64_t ReservedWaiterHead;
  uint64_t HostSectors;  // all host requests entered through TV_PerformIo
  uint64_t BusSectors;   // bus and direct I/O
  uint32_t DoSmart;
  uint32_t SmartPollInterval;
  uint32_t BusIosInFlight;
  uint32_t BusIosInFlightMax;
  uint32_t BusIos;
  uint32_t BusSectorsRead;
  uint32_t BusSectorsWritten;
  uint32_t HostRequestsInCore;
  uint32_t HostRequestsInCoreMax;
  uint32_t HostRequests;
  uint32_t HostSectorsRead;
  uint32_t HostSectorsWritten;
  uint32_t SplitRequestsInFlight;  // split, raw and UNMAP requests
  uint32_t SplitRequestsInFlightMax;
  uint32_t LockDoneReads;
  uint32_t TagLockWrites;
  uint32_t NewTagReads;
  uint32_t NewTagWrites;
  uint32_t BufferedReads;
  uint32_t DataLockWrites;
  uint32_t BufferRequestsRead;
  uint32_t BufferRequestsOther;
  uint32_t MemoryMovesInFlight;
  uint32_t MemoryMovesInFlightMax;
  uint32_t XorsInFlight;
  uint32_t XorsInFlightMax;
  uint32_t DirtyMerges;
  uint32_t DestageWritesInFlight;
  uint32_t WriteLogMisses;  // lookups that found no entry
  uint32_t WriteLogHits;
  uint32_t ReadAheadStarts;
  uint32_t FreeIocs;
  uint32_t ParityOldValueLookups;
  uint32_t ParityOldValueHits;
  uint32_t DataOldValueLookups;
  uint32_t DataOldValueHits;
  uint32_t FullStripeWrites;
  uint32_t MergedStripeFlushes;
  uint32_t PerUnitStripeFlushes;
  uint32_t CleanLruBuffers;
  uint32_t DirtyLruBuffers;
  uint32_t FreeCacheBuffers;
  uint32_t Destages;
  uint32_t Raid5Destages;
  uint32_t TouchedMapClears;
  uint32_t RmwMemberHits;
  uint32_t RmwMemberLookups;
  uint32_t UnbufferedReads;
  uint32_t MaxHostLatency;  // ticks of TV_TickCount
  uint32_t MaxHostLatencyRoute;
  uint32_t MaxHostLatencyHandle;  // array handle - 1
  // Handle h uses index h - 1, so handle 1 is at offset 324 and handle 32 at 448; a larger handle
  // would land in the fields that follow.
  uint32_t MaxLatency[32];        // per drive handle 1..32
  uint32_t MaxFailedInternalLatency;
  uint32_t MaxDirectLatency;
  uint32_t MaxInternalLatency;
  uint32_t PolicyDirect;
  uint32_t PolicyBuffered;
  uint32_t PolicyWriteBack;
  uint32_t PolicyReadCache;
  uint32_t CacheStartTags;
  uint32_t WriteLogLiveAtStart;
  // Keeps offsets 488 to 495 occupied so that the next field stays at 496.
  uint32_t Zero488[2];
  uint32_t SecondPolicyWordZero;
  uint32_t DirectIosInFlight;
  uint32_t InternalIosInFlight;
  uint32_t ConfigLockCode;
  uint32_t OutstandingHostIocs;
  uint32_t BuffersInFlight;
  uint32_t BuffersInProgressLimit;
  uint32_t ActiveBuffersLimitUpper;
  uint32_t InitDone;
  uint32_t RescanListActive;
  uint32_t Zero536[2];
  uint32_t HeapFreeBytes;
  uint32_t LruLimit;
  // 24 words from offset 552 end at 648, where the data-rate words begin; a change of the count
  // moves them.
  uint32_t PolicyConstants[24];
  uint32_t DataRateWord1;
  uint32_t DataRateWord2;
  uint32_t PolicyConstant656;
};
// The last field ends at 656 + 4 = 660. Without packing, the 64-bit fields would round the size up
// to 664 and add four bytes to the reply.
static_assert(sizeof(TV_CoreStatistics) == 660);
// The size alone would not reveal two swapped fields or an insertion offset by a removal, so these
// checks pin fields throughout the record.
static_assert(offsetof(TV_CoreStatistics, HostSectors) == 104 && offsetof(TV_CoreStatistics, BusIosInFlight) == 128);
static_assert(offsetof(TV_CoreStatistics, HostRequestsInCore) == 148 && offsetof(TV_CoreStatistics, HostRequests) == 156);
static_assert(offsetof(TV_CoreStatistics, SplitRequestsInFlight) == 168 && offsetof(TV_CoreStatistics, LockDoneReads) == 176);
static_assert(offsetof(TV_CoreStatistics, MemoryMovesInFlight) == 208 && offsetof(TV_CoreStatistics, WriteLogMisses) == 232);
static_assert(offsetof(TV_CoreStatistics, FreeIocs) == 244 && offsetof(TV_CoreStatistics, FullStripeWrites) == 264);
static_assert(offsetof(TV_CoreStatistics, CleanLruBuffers) == 276 && offsetof(TV_CoreStatistics, UnbufferedReads) == 308);
static_assert(offsetof(TV_CoreStatistics, MaxHostLatency) == 312 && offsetof(TV_CoreStatistics, MaxLatency) == 324);
static_assert(offsetof(TV_CoreStatistics, MaxFailedInternalLatency) == 452 && offsetof(TV_CoreStatistics, PolicyDirect) == 464);
static_assert(offsetof(TV_CoreStatistics, CacheStartTags) == 480 && offsetof(TV_CoreStatistics, SecondPolicyWordZero) == 496);
static_assert(offsetof(TV_CoreStatistics, ConfigLockCode) == 508 && offsetof(TV_CoreStatistics, InitDone) == 528);
static_assert(offsetof(TV_CoreStatistics, HeapFreeBytes) == 544 && offsetof(TV_CoreStatistics, PolicyConstants) == 552);
static_assert(offsetof(TV_CoreStatistics, DataRateWord1) == 648 && offsetof(TV_CoreStatistics, PolicyConstant656) == 656);

extern TV_CoreStatistics TV_IoStatistics;

// Counters that other routines name on their own.
#define TV_BusIosInFlight (TV_IoStatistics.BusIosInFlight)
// Expands to the field itself, so it can be assigned to or have its address passed to the raise
// and lower helpers.
#define TV_HostRequestsInCore (TV_IoStatistics.HostRequestsInCore)
#define TV_MaxLatency (TV_IoStatistics.MaxLatency)

// Raises a current/maximum pair.
inline void TV_StatRaise(uint32_t* current, uint32_t* maximum) {
  // The maximum follows only a new peak: from 4 and 4 a raise gives 5 and 5; after a lower to 4,
  // the next raise leaves the maximum at 5.
  if (++*current > *maximum) *maximum = *current;
}
// Takes no maximum, because the peak must outlast the requests that caused it.
inline void TV_StatLower(uint32_t* current) {
  // A count already at zero stays there; decrementing it would wrap to 4294967295, and later
  // raises could then store a huge false maximum.
  if (*current) --*current;
}
