// Core initialisation: the memory plan over the regions of the services record, the placement of
// the core's memory areas, the tunables and setting words, and TV_Initialize with its teardown.
#pragma once

#include <cstdint>

#include "tv/os_services.h"

// Where an area lives.
enum TV_MEMORY_KIND : uint32_t {
  TV_MEMKIND_CPU = 0,
  TV_MEMKIND_DATA = 1,
  TV_MEMKIND_FLASH = 2,
  TV_MEMKIND_STATIC = 3,
};

// The core's areas, by their place in the descriptor table (3 is not used).
enum TV_MEMCID : uint32_t {
  TV_MEMCID_LOGGING = 0,
  TV_MEMCID_USER_MESSAGE = 1,
  TV_MEMCID_CONFIGURATION = 2,
  TV_MEMCID_CACHE_TAG = 4,
  TV_MEMCID_IOC_POOL = 5,
  TV_MEMCID_IOC_POOL_NVMe = 6,
  TV_MEMCID_DATA = 7,
  TV_MEMCID_DATA_NVMe = 8,
  TV_MEMCID_DATA_PTR_NVMe = 9,
  TV_MEMCID_MALLOC_POOL = 10,
  TV_MEMCID_MALLOC_POOL_NVMe = 11,
  TV_MEMCID_COUNT = 12,
};

struct TV_MemoryArea {
  uint32_t Kind;
  uint32_t Size;  // bytes, a multiple of 8
  uint64_t Address;
  uint16_t MemId;  // id of the region it lies in, passed with every OsMemCopy and OsMemZero
};

extern TV_MemoryArea TV_MemoryAreas[TV_MEMCID_COUNT];

// Remaining bytes per region while the plan runs; running bases while the areas are placed.
struct TV_MemorySizes {
  uint32_t Cpu, Data, Static, Flash;
};
struct TV_MemoryBases {
  uint64_t Cpu, Data, Static, Flash;
};

// Plan results besides 0.
#define TV_INIT_NO_LOGGING_AREA 1u
#define TV_INIT_NO_USER_MESSAGE_AREA 2u
#define TV_INIT_NO_CONFIGURATION_AREA 3u
#define TV_INIT_CPU_TOO_SMALL 5u  // also: an area does not fit what remains of its region
#define TV_INIT_TOO_FEW_BUFFERS 6u
#define TV_INIT_MISALIGNED_AREA 7u
#define TV_INIT_UNKNOWN_KIND 8u

#define TV_CACHE_MIN_BUFFERS 256u
#define TV_CACHE_MIN_BUFFERS_DUMP 128u
#define TV_MAX_PLAN_IOCS 3000u
#define TV_NVME_BUFFER_TABLE 15360u

// What the last plan decided (tests and the statistics read it).
struct TV_MemoryPlan {
  uint32_t Buffers;  // C
  uint32_t Tags;     // T
  uint32_t Iocs;     // E
};
extern TV_MemoryPlan TV_Plan;

uint32_t TV_InitComputeMemoryLayout(TV_OsServices* services, TV_MemorySizes* sizes);
uint32_t TV_InitReserveMemory(uint32_t kind, uint64_t size, TV_MemoryArea* area, TV_MemorySizes* sizes,
                              TV_OsServices* services);
uint32_t TV_InitUpdateAddress(TV_MemoryArea* area, TV_MemoryBases* bases);

typedef void (*TV_InitCompletion)(uint32_t code);
void TV_Initialize(TV_OsServices* services, TV_InitCompletion completion);
void TV_InitDoneCallback(TV_IOC* ioc);
void TV_InitFailed(void);
uint32_t TV_FreeCoreMemory(void);

// Set by the adapter layer's driver entry: 1 in the crash-dump instance.
extern uint32_t TV_DumpMode;
// Default memory-area id of the core's own pools (CpuMemId).
extern uint16_t TV_CoreMemId;

// Progress of the init steps; the allocator-pools mark decides whether the teardown frees.
#define TV_INIT_PROGRESS_MALLOC 0x1u
#define TV_INIT_PROGRESS_IOC_POOL 0x2u
#define TV_INIT_PROGRESS_IOC_POOL_NVME 0x4u
#define TV_INIT_PROGRESS_LOGGING 0x8u
#define TV_INIT_PROGRESS_CONFIGURATION 0x10u
#define TV_INIT_PROGRESS_CACHE 0x20u
#define TV_INIT_PROGRESS_NVME_DATA 0x40u
extern uint32_t TV_InitProgress;

// ---- Tunables -----------------------------------------------------------------------------------
// A row as the management protocol replies it: 44 bytes, the work word last.
struct __attribute__((packed)) TV_TunableEntry {
  char Name[32];
  uint64_t Address;  // of the u32 variable
  uint32_t Value;    // work word of the management protocol
};
static_assert(sizeof(TV_TunableEntry) == 44);
static_assert(__builtin_offsetof(TV_TunableEntry, Address) == 32 && __builtin_offsetof(TV_TunableEntry, Value) == 40);

#define TV_TUNABLE_ROWS 16
extern TV_TunableEntry TV_TunableTable[TV_TUNABLE_ROWS];

extern uint32_t TV_IosPerUnitLimit;
extern uint32_t TV_CachedStartsAt;
extern uint32_t TV_BuffersInProgressLimit;
extern uint32_t TV_ZeroStats;
extern uint32_t TV_Microseconds;
extern uint32_t TV_TouchedMapDelay;
extern uint32_t TV_LruEntriesLimit;
extern uint32_t TV_ActiveBuffersLimitUpper;
extern uint32_t TV_ActiveBuffersLimitLower;
extern uint32_t TV_BatteryIsOk;
extern uint32_t TV_DoLogIos;

// ---- Setting words ------------------------------------------------------------------------------
// 32 words in their fixed order; the management protocol reports them in this order and bit i of
// TunableOverrideMask replaces word i. A tunable of the same name is the same word.
struct TV_CORE_SETTINGS {
  uint32_t DirtyLruMode;             // 0
  uint32_t MirrorNearestRead;        // 1
  uint32_t MirrorStreamSwitchRate;   // 2
  uint32_t SeqWriteBurstSectors;     // 3
  uint32_t SeqWriteDetect;           // 4
  uint32_t SectorsInFlightLimit;     // 5
  uint32_t MirrorStreamMinHits;      // 6
  uint32_t FlushDataDelay;           // 7
  uint32_t ReadAheadMaxSectors;      // 8
  uint32_t LazyWriterBatch;          // 9
  uint32_t LazyWriterMaxDestages;    // 10
  uint32_t LazyWriterMaxRaid5Flushes;  // 11
  uint32_t ActiveFlushesLimit;       // 12
  uint32_t ReadAheadEnable;          // 13
  uint32_t WriteCacheHits1;          // 14
  uint32_t ReadCacheHits1;           // 15
  uint32_t ReadCacheLoad1;           // 16
  uint32_t WriteCacheLoad1;          // 17
  uint32_t WriteCacheHits2;          // 18
  uint32_t ReadCacheHits2;           // 19
  uint32_t WriteHitsLow;             // 20
  uint32_t CoreSetting21;            // 21
  uint32_t ReadCacheLoad2;           // 22
  uint32_t WriteCacheLoad2;          // 23
  uint32_t MirrorStreamSwitchSectors;  // 24
  uint32_t SeqWriteCacheLoad;        // 25
  uint32_t DoSmart;                  // 26
  uint32_t SmartPollInterval;        // 27
  uint32_t Unused[4];                // 28-31: overrides of these bits are ignored
};
static_assert(sizeof(TV_CORE_SETTINGS) == 128);
static_assert(__builtin_offsetof(TV_CORE_SETTINGS, ActiveFlushesLimit) == 12 * 4);
static_assert(__builtin_offsetof(TV_CORE_SETTINGS, SmartPollInterval) == 27 * 4);

extern TV_CORE_SETTINGS TV_CoreSettings;
#define TV_SETTING_WORDS 32
#define TV_OVERRIDABLE_SETTINGS 28

#define TV_DirtyLruMode (TV_CoreSettings.DirtyLruMode)
#define TV_MirrorNearestRead (TV_CoreSettings.MirrorNearestRead)
#define TV_MirrorStreamSwitchRate (TV_CoreSettings.MirrorStreamSwitchRate)
#define TV_SeqWriteBurstSectors (TV_CoreSettings.SeqWriteBurstSectors)
#define TV_SeqWriteDetect (TV_CoreSettings.SeqWriteDetect)
#define TV_SectorsInFlightLimit (TV_CoreSettings.SectorsInFlightLimit)
#define TV_MirrorStreamMinHits (TV_CoreSettings.MirrorStreamMinHits)
#define TV_FlushDataDelay (TV_CoreSettings.FlushDataDelay)
#define TV_ReadAheadMaxSectors (TV_CoreSettings.ReadAheadMaxSectors)
#define TV_LazyWriterBatch (TV_CoreSettings.LazyWriterBatch)
#define TV_LazyWriterMaxDestages (TV_CoreSettings.LazyWriterMaxDestages)
#define TV_LazyWriterMaxRaid5Flushes (TV_CoreSettings.LazyWriterMaxRaid5Flushes)
#define TV_ActiveFlushesLimit (TV_CoreSettings.ActiveFlushesLimit)
#define TV_ReadAheadEnable (TV_CoreSettings.ReadAheadEnable)
#define TV_WriteCacheHits1 (TV_CoreSettings.WriteCacheHits1)
#define TV_ReadCacheHits1 (TV_CoreSettings.ReadCacheHits1)
#define TV_ReadCacheLoad1 (TV_CoreSettings.ReadCacheLoad1)
#define TV_WriteCacheLoad1 (TV_CoreSettings.WriteCacheLoad1)
#define TV_WriteCacheHits2 (TV_CoreSettings.WriteCacheHits2)
#define TV_ReadCacheHits2 (TV_CoreSettings.ReadCacheHits2)
#define TV_WriteHitsLow (TV_CoreSettings.WriteHitsLow)
#define TV_CoreSetting21 (TV_CoreSettings.CoreSetting21)
#define TV_ReadCacheLoad2 (TV_CoreSettings.ReadCacheLoad2)
#define TV_WriteCacheLoad2 (TV_CoreSettings.WriteCacheLoad2)
#define TV_MirrorStreamSwitchSectors (TV_CoreSettings.MirrorStreamSwitchSectors)
#define TV_SeqWriteCacheLoad (TV_CoreSettings.SeqWriteCacheLoad)
#define TV_DoSmart (TV_CoreSettings.DoSmart)
#define TV_SmartPollInterval (TV_CoreSettings.SmartPollInterval)

// Two words beside the settings, not overridable: read by the element validation of the
// configuration model and by the rescan change-level logic.
extern uint32_t TV_ElementCheckSetting;
extern uint32_t TV_ChangeLevelSetting;

// Puts the tunables and setting words back at their load values.
void TV_ResetTunables(void);
// Replaces setting word i by TunableOverride[i] for every set bit i below 28.
void TV_ApplySettingOverrides(const TV_OsServices* services);
