// Replies of the status reads the processor assembles in one buffer: system status (4097, 4099),
// the statistics record (4103, 4104 with its counters reset after the copy), the deferred-print
// counters and first message (4110, 4111) and the tunables table (4112).
#include <cstring>

#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/init.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/statistics.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

constexpr uint32_t kTableWords = 20;
constexpr char kCoreVersion[] = "7.2.0-0003";
constexpr uint32_t kMessageText = 224, kMessageBytes = 256;

uint64_t LocationOf(const void* p) { return reinterpret_cast<uint64_t>(p); }

void PutWord(uint8_t* reply, uint32_t at, uint32_t value) { memcpy(reply + at, &value, sizeof value); }

uint32_t FreeHeapBytes() {
  uint32_t free = 0;
  for (TV_PoolBlock* b = TV_MallocPool.pFirst; b; b = b->pNext)
    if (b->Free) free += b->Size;
  return free;
}

// The fields of the record that are a picture of the moment rather than running counts.
void RefreshSnapshot(TV_CoreStatistics* s) {
  memset(s->Version, 0, sizeof s->Version);
  memcpy(s->Version, kCoreVersion, sizeof kCoreVersion - 1);
  memcpy(s->ControllerModel, TV_Services->ControllerModel, sizeof s->ControllerModel);
  s->ConfigGeneration = TV_ConfigGenerationNumber;
  s->ConfigLockOwner = LocationOf(pConfigWriteLockOwner);
  s->ConfigLockQueueHead = LocationOf(pConfigWriteLockOwner ? pConfigWriteLockOwner->pWaitNext : nullptr);
  s->DataMemoryWaiterHead = LocationOf(pDataMemoryWaitingQueueHead);
  s->ReservedWaiterHead = LocationOf(pIocWaitingQueueHeadReserved);
  s->DoSmart = TV_DoSmart;
  s->SmartPollInterval = TV_CoreSettings.SmartPollInterval;
  s->FreeIocs = TV_IocStackTop;
  s->CleanLruBuffers = TV_CleanLru.BufferCount;
  s->DirtyLruBuffers = TV_DirtyLru.BufferCount;
  s->FreeCacheBuffers = TV_CacheBufferCount;
  // Kept from the start: the record itself is zeroed after the cache and the logs were set up.
  s->CacheStartTags = TV_CacheTagCount;
  s->WriteLogLiveAtStart = TV_WriteLogLiveAtStart;
  s->ConfigLockCode = pConfigWriteLockOwner ? pConfigWriteLockOwner->lockCode : 0;
  s->OutstandingHostIocs = TV_OutstandingHostIocs;
  s->BuffersInFlight = TV_BuffersInFlight;
  s->BuffersInProgressLimit = TV_BuffersInProgressLimit;
  s->ActiveBuffersLimitUpper = TV_ActiveBuffersLimitUpper;
  s->InitDone = TV_InitDone;
  s->HeapFreeBytes = FreeHeapBytes();
  // The policy constants are the setting words behind the first, in their order.
  const auto* words = reinterpret_cast<const uint32_t*>(&TV_CoreSettings);
  for (uint32_t i = 0; i < 24; i++) s->PolicyConstants[i] = words[1 + i];
  s->PolicyConstant656 = TV_CoreSettings.SeqWriteCacheLoad;
}

// The counters a statistics read with reset zeroes after its copy, as byte ranges of the record.
struct Range {
  uint32_t From, To;  // [From, To)
};
constexpr Range kResetRanges[] = {{136, 148}, {156, 168}, {176, 208}, {224, 228}, {232, 244},
                                  {248, 276}, {288, 480}};

}  // namespace

uint32_t TV_FillSystemStatus(TV_IOC*, const uint8_t* request, uint8_t* reply) {
  uint32_t code;
  memcpy(&code, request, sizeof code);
  if (code == 4099) TV_SetControllerStatus(3, 0);
  // Outputs the routine leaves unset read as zero.
  uint32_t out[5] = {}, table[kTableWords] = {};
  if (TV_Services->OsGetBatteryStatus) TV_Services->OsGetBatteryStatus(&out[0], &out[1], &out[2], &out[3], &out[4], table);
  for (uint32_t i = 0; i < 3; i++) PutWord(reply, 4 * i, out[i] ? 0xFFFFFFFFu : 0);
  PutWord(reply, 12, out[3]);
  PutWord(reply, 16, out[4]);
  memcpy(reply + 20, table, sizeof table);
  return TV_STATUS_SUCCESS;
}

uint32_t TV_FillStatistics(TV_IOC* command, const uint8_t* request, uint8_t* reply) {
  uint32_t code;
  memcpy(&code, request, sizeof code);
  TV_ZeroStats = code == 4104 ? 1 : 0;
  command->Status = TV_STATUS_SUCCESS;
  RefreshSnapshot(&TV_IoStatistics);
  memcpy(reply, &TV_IoStatistics, sizeof TV_IoStatistics);
  if (TV_ZeroStats) {
    auto* bytes = reinterpret_cast<uint8_t*>(&TV_IoStatistics);
    for (const Range& r : kResetRanges) memset(bytes + r.From, 0, r.To - r.From);
  }
  return TV_STATUS_SUCCESS;
}

uint32_t TV_FillDeferredPrintCounters(TV_IOC*, const uint8_t*, uint8_t* reply) {
  const uint32_t words[] = {TV_DeferredPrintCount, TV_DeferredPrintMark, TV_DeferredPrintSwitch,
                            TV_DeferredPrintReserved, 1};
  memcpy(reply, words, sizeof words);
  return TV_STATUS_SUCCESS;
}

uint32_t TV_FillFirstDeferredPrint(TV_IOC*, const uint8_t*, uint8_t* reply) {
  TV_DeferredPrintMark++;
  const TV_DeferredPrintEntry& entry = TV_DeferredPrintRing[0];
  memset(reply, 0, kMessageBytes);
  if (entry.Format) {
    const size_t n = strnlen(entry.Format, kMessageText);
    memcpy(reply, entry.Format, n);
  } else {
    reply[0] = '\n';
  }
  memcpy(reply + kMessageText, entry.Arguments, sizeof entry.Arguments);
  return TV_STATUS_SUCCESS;
}

uint32_t TV_FillTunables(TV_IOC*, const uint8_t*, uint8_t* reply) {
  for (uint32_t i = 0; i < TV_TUNABLE_ROWS; i++) {
    TV_TunableEntry& row = TV_TunableTable[i];
    const auto* variable = reinterpret_cast<const uint32_t*>(row.Address);
    row.Value = variable ? *variable : 0;
    memcpy(reply + sizeof(TV_TunableEntry) * i, &row, sizeof row);
  }
  // The rows past the table are empty: they were zeroed with the buffer.
  return TV_STATUS_SUCCESS;
}
