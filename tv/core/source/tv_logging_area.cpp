// The logging area of the write log, task logs and the third log: laid out afresh, or attached
// again when it kept a valid header from an earlier start of the core. The area is reached only
// through the services' copy and zero routines; the stacks over the logs are built by the
// background tasks.
#include "tv/config_store.h"
#include "tv/logging_area.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/sequences.h"
#include "tv/tasks.h"

TV_LOGGING_AREA_HEADER TV_LoggingHeader;
uint32_t TV_WriteLogNotAttached = 1;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kHeaderGap = 4096;  // the header's page: the write log starts behind it

uint64_t TV_RoundUpPage(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// A log of `count` entries at `offset`, cut to the entries the area holds behind it.
void TV_PlaceLog(TV_LOG_DESCRIPTOR* log, uint64_t offset, uint64_t count, uint32_t entrySize, uint32_t magic,
                 uint32_t areaBytes, uint64_t base) {
  if (offset > areaBytes) offset = areaBytes;
  const uint64_t room = (areaBytes - offset) / entrySize;
  if (count > room) count = room;
  log->Offset = static_cast<uint32_t>(offset);
  log->Address = base + offset;
  log->Count = static_cast<uint32_t>(count);
  log->EntrySize = entrySize;
  log->Bytes = static_cast<uint32_t>(count * entrySize);
  log->Magic = magic;
  log->Mark = TV_LOG_DESCRIPTOR_MARK;
}

// A descriptor kept from before names a log this start can use: its own magic and entry size,
// entries, and all of them inside the area behind the header.
bool TV_LogUsable(const TV_LOG_DESCRIPTOR& log, uint32_t magic, uint32_t entrySize, uint32_t areaBytes) {
  if (log.Magic != magic || log.EntrySize != entrySize || log.Count == 0) return false;
  const uint64_t end = uint64_t{log.Offset} + uint64_t{log.Count} * entrySize;
  return log.Offset >= sizeof(TV_LOGGING_AREA_HEADER) && end <= areaBytes;
}

// The log's pointer stack, one slot per entry; null when it cannot be had (the log then stays
// without one).
void* TV_AllocLogStack(const TV_LOG_DESCRIPTOR* log) {
  if (!log->Count) return nullptr;
  void* stack = TV_MALLOC(log->Count * 8u);
  if (!stack) TV_PRINT("TV_InitLoggingMemory: no memory for a stack of %d entries\n", log->Count);
  return stack;
}

// Builds the stacks of the logs this start uses; true when the write log got one.
bool TV_BuildStacks(bool writeLog, bool taskLog, bool log32) {
  TV_LOGGING_AREA_HEADER* h = &TV_LoggingHeader;
  if (writeLog && (TV_WriteLogStack = static_cast<TV_WRITE_LOG_ENTRY**>(TV_AllocLogStack(&h->WriteLog))))
    TV_InitWriteLogStack(&h->WriteLog);
  if (taskLog && (TV_TaskLogStackPtr = static_cast<void**>(TV_AllocLogStack(&h->TaskLog))))
    TV_InitTaskLogStack(&h->TaskLog);
  if (log32 && (TV_Log32Stack = static_cast<void**>(TV_AllocLogStack(&h->Log32)))) TV_InitLog32Stack(&h->Log32);
  return TV_WriteLogStack != nullptr;
}

void TV_ClearConfigurationState(void) {
  TV_ConfigPacketSize512 = 0;
  TV_ConfigPacketChecksum512 = 0;
  TV_InForceGeneration = TV_InForceChecksum512 = TV_InForceChecksum4K = 0;
  TV_ConfigGenerationNumber = 0;
  TV_ReadConfigHostSerial = 0;
  TV_ReadConfigGeneration = 0;
  TV_ReadCommittedChecksum512 = 0;
  TV_AltHostSerial = 0;
  TV_DoLogIos = 1;
}

}  // namespace

void TV_LoggingAreaLayout(uint32_t areaBytes, uint64_t base, uint32_t iocs, TV_LOGGING_AREA_HEADER* header) {
  *header = TV_LOGGING_AREA_HEADER{};
  header->Magic = TV_LOGGING_AREA_MAGIC;
  header->Version = TV_LOGGING_AREA_VERSION;
  // Whole pages of write log for one entry per IOC, filled with entries.
  const uint64_t writeEntries =
      (uint64_t{TV_WRITE_LOG_ENTRY_BYTES} * iocs / kPage + 1) * kPage / TV_WRITE_LOG_ENTRY_BYTES;
  TV_PlaceLog(&header->WriteLog, kHeaderGap, writeEntries, TV_WRITE_LOG_ENTRY_BYTES, TV_WRITE_LOG_MAGIC, areaBytes,
              base);
  const uint64_t w = TV_RoundUpPage(header->WriteLog.Bytes);
  // What is left feeds 8 KiB steps of task logs and third-log entries.
  uint64_t taskEntries = 0, log32Entries = 128;
  if (w + 3 * kPage < areaBytes) {
    const uint64_t k = (areaBytes - w - 3 * kPage) / 8192;
    taskEntries = 36 * (k + 1) * TV_TASK_LOG_BYTES / kPage * kPage / TV_TASK_LOG_BYTES;
    log32Entries = (k + 1) * 128;
  }
  TV_PlaceLog(&header->TaskLog, w + kHeaderGap, taskEntries, TV_TASK_LOG_BYTES, TV_TASK_LOG_MAGIC, areaBytes, base);
  const uint64_t l = TV_RoundUpPage(header->TaskLog.Bytes);
  TV_PlaceLog(&header->Log32, w + l + kHeaderGap, log32Entries, TV_LOG32_ENTRY_BYTES, TV_LOG32_MAGIC, areaBytes,
              base);
}

uint32_t TV_InitLoggingMemory(TV_MemoryArea* area) {
  TV_PRINT("I/O Logging is ON\n");
  TV_ClearConfigurationState();
  TV_WriteLogNotAttached = 1;
  TV_WriteLogStack = nullptr;
  TV_WriteLogTop = TV_WriteLogFree = TV_WriteLogLiveAtStart = 0;
  TV_ResetWriteLogRelease(0);
  TV_TaskLogStackPtr = nullptr;
  TV_Log32Stack = nullptr;

  void* const base = reinterpret_cast<void*>(area->Address);
  const uint16_t stack = TV_Services->StackMemId;
  TV_LOGGING_AREA_HEADER header;
  TV_Services->OsMemCopy(&header, base, stack, area->MemId, sizeof header);

  if (header.Magic == TV_LOGGING_AREA_MAGIC) {
    const bool writeLog = TV_LogUsable(header.WriteLog, TV_WRITE_LOG_MAGIC, TV_WRITE_LOG_ENTRY_BYTES, area->Size);
    const bool taskLog = TV_LogUsable(header.TaskLog, TV_TASK_LOG_MAGIC, TV_TASK_LOG_BYTES, area->Size);
    const bool log32 = TV_LogUsable(header.Log32, TV_LOG32_MAGIC, TV_LOG32_ENTRY_BYTES, area->Size);
    if (writeLog) header.WriteLog.Address = area->Address + header.WriteLog.Offset;
    if (taskLog) header.TaskLog.Address = area->Address + header.TaskLog.Offset;
    if (log32) header.Log32.Address = area->Address + header.Log32.Offset;
    TV_Services->OsMemCopy(base, &header, area->MemId, stack, sizeof header);
    TV_LoggingHeader = header;
    if (TV_BuildStacks(writeLog, taskLog, log32)) TV_WriteLogNotAttached = 0;
    return 0;
  }

  TV_Services->OsMemZero(base, area->MemId, area->Size);
  TV_LoggingAreaLayout(area->Size, area->Address, TV_IocStackCapacity, &header);
  TV_Services->OsMemCopy(base, &header, area->MemId, stack, sizeof header);
  TV_LoggingHeader = header;
  TV_BuildStacks(true, true, true);
  return 0;
}
