// Tunables and setting words of the core, their load values and the overrides of the services
// record.
#include <cstring>

#include "tv/cache.h"
#include "tv/init.h"

// Holds the core's tunable variables and setting words, gives them their load values and publishes
// a table that pairs names with variable addresses. TV_ResetTunables assigns the loose variables,
// copies the default settings over the live ones and then fills the table.
// TV_ApplySettingOverrides afterwards replaces chosen words of the live settings with values from
// the services record. The order matters: a reset that runs after the overrides wipes them out.
uint32_t TV_IosPerUnitLimit;
uint32_t TV_CachedStartsAt;
uint32_t TV_BuffersInProgressLimit;
uint32_t TV_ZeroStats;
uint32_t TV_Microseconds;
uint32_t TV_TouchedMapDelay;
uint32_t TV_LruEntriesLimit;
uint32_t TV_ActiveBuffersLimitUpper;
uint32_t TV_ActiveBuffersLimitLower;
uint32_t TV_BatteryIsOk;
uint32_t TV_DoLogIos;
TV_CORE_SETTINGS TV_CoreSettings;
uint32_t TV_ElementCheckSetting;
uint32_t TV_ChangeLevelSetting;
TV_TunableEntry TV_TunableTable[TV_TUNABLE_ROWS];

// Kept const and copied whole at each reset, so overrides change only the live copy. Members not
// named here start as zero.
static const TV_CORE_SETTINGS TV_SettingDefaults = {
    .DirtyLruMode = 0,
    .MirrorNearestRead = 1,
    .MirrorStreamSwitchRate = 1024,
    .SeqWriteBurstSectors = 8192,
    .SeqWriteDetect = 1,
    .SectorsInFlightLimit = 4096,
    .MirrorStreamMinHits = 1,
    .FlushDataDelay = 100,
    .ReadAheadMaxSectors = 8192,
    .LazyWriterBatch = 10,
    .LazyWriterMaxDestages = 50,
    .LazyWriterMaxRaid5Flushes = 64,
    .ActiveFlushesLimit = 30,
    .ReadAheadEnable = 1,
    .WriteCacheHits1 = 96,
    .ReadCacheHits1 = 96,
    .ReadCacheLoad1 = 128,
    .WriteCacheLoad1 = 1024,
    .WriteCacheHits2 = 96,
    .ReadCacheHits2 = 96,
    .WriteHitsLow = 12,
    .CoreSetting21 = 12,
    .ReadCacheLoad2 = 256,
    .WriteCacheLoad2 = 256,
    .MirrorStreamSwitchSectors = 8192,
    .SeqWriteCacheLoad = 128,
    .DoSmart = 1,
    .SmartPollInterval = 288,
    .Unused = {0, 0, 0, 0},
};

static void TV_SetTunableRow(int row, const char* name, uint32_t* variable) {
  TV_TunableEntry* entry = &TV_TunableTable[row];
  memset(entry, 0, sizeof(*entry));
  strncpy(entry->Name, name, sizeof(entry->Name));
  // The row refers to the live variable, so a reader must follow the address for the current
  // number. Value stays 0 even where the variable does not: row 0 has Value 0 while its variable
  // loads as 500000.
  entry->Address = reinterpret_cast<uint64_t>(variable);
  entry->Value = 0;
}

void TV_ResetTunables(void) {
  TV_IosPerUnitLimit = 500000;
  TV_CachedStartsAt = 0;
  TV_BuffersInProgressLimit = 0;
  TV_ZeroStats = 0;
  TV_Microseconds = 0;
  TV_TouchedMapDelay = 500;
  TV_LruEntriesLimit = 0;
  TV_ActiveBuffersLimitUpper = 0;
  TV_ActiveBuffersLimitLower = 0;
  TV_BatteryIsOk = 0;
  TV_DoLogIos = 0;
  TV_CoreSettings = TV_SettingDefaults;
  TV_ElementCheckSetting = 0x01019000;
  TV_ChangeLevelSetting = 5;

  // Row numbers are fixed indexes from 0 to 15, so TV_TUNABLE_ROWS must be at least 16.
  TV_SetTunableRow(0, "TV_IosPerUnitLimit", &TV_IosPerUnitLimit);
  TV_SetTunableRow(1, "TV_CachedStartsAt", &TV_CachedStartsAt);
  TV_SetTunableRow(2, "TV_BuffersInProgressLimit", &TV_BuffersInProgressLimit);
  TV_SetTunableRow(3, "TV_ZeroStats", &TV_ZeroStats);
  TV_SetTunableRow(4, "TV_Microseconds", &TV_Microseconds);
  TV_SetTunableRow(5, "TV_TouchedMapDelay", &TV_TouchedMapDelay);
  TV_SetTunableRow(6, "TV_LruEntriesLimit", &TV_LruEntriesLimit);
  TV_SetTunableRow(7, "TV_ActiveBuffersLimitUpper", &TV_ActiveBuffersLimitUpper);
  TV_SetTunableRow(8, "TV_ActiveBuffersLimitLower", &TV_ActiveBuffersLimitLower);
  TV_SetTunableRow(9, "TV_ActiveFlushesLimit", &TV_ActiveFlushesLimit);
  TV_SetTunableRow(10, "TV_GhostLru.Entries", &TV_GhostLru.Entries);
  TV_SetTunableRow(11, "TV_CleanLru.Entries", &TV_CleanLru.Entries);
  TV_SetTunableRow(12, "TV_BatteryIsOk", &TV_BatteryIsOk);
  TV_SetTunableRow(13, "TV_DoLogIos", &TV_DoLogIos);
  TV_SetTunableRow(14, "TV_DoSmart", &TV_DoSmart);
  TV_SetTunableRow(15, "TV_SmartPollInterval", &TV_SmartPollInterval);
}

// Bit i of the mask selects the 32-bit word at byte offset 4 * i, so the member order of
// TV_CORE_SETTINGS decides what a bit overrides. With mask 0x4 only bytes 8 to 11 change, taken
// from TunableOverride[2]. Words with a clear bit keep their value.
void TV_ApplySettingOverrides(const TV_OsServices* services) {
  uint8_t* words = reinterpret_cast<uint8_t*>(&TV_CoreSettings);
  // The shift of 1u needs i below 32, which caps TV_OVERRIDABLE_SETTINGS at 32.
  for (uint32_t i = 0; i < TV_OVERRIDABLE_SETTINGS; i++) {
    if (services->TunableOverrideMask & (1u << i))
      memcpy(words + 4 * i, &services->TunableOverride[i], sizeof(uint32_t));
  }
}
