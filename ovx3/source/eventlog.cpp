// How ovx3drv reports to the operating system: the system event log (directly before the adapter
// is up, through a ring drained by a DPC afterwards), StorPort's ETW error log for messages with
// data words, and the suppression of repeated LogInfo values.
#include <cstring>

#include "adapter.h"
#include "storport/extra.h"

namespace ovx3 {

// Builds the record of a message: at most 72 characters, widened.
static void BuildRecord(EventMessageSlot* slot, uint32_t value, uint32_t eventCode, const char* message) {
  // Clears the slot so that text behind a short message is zero. Length carries the real size,
  // since a message of full length leaves no terminator in Text.
  memset(slot, 0, sizeof *slot);
  slot->Value = value;
  slot->EventCode = eventCode;
  uint32_t n = 0;
  // A null message gives an empty record. The cast to uint8_t keeps characters above 0x7F from
  // being sign-extended when widened.
  for (; message && message[n] && n < kEventMessageChars; ++n)
    slot->Text[n] = static_cast<uint8_t>(message[n]);
  slot->Length = static_cast<uint8_t>(n);
}

// The system event log: the event code, the value as 4 bytes of dump data, the message as the
// one string (none when empty).
static void LogSystemEvent(Ovx3AdapterExtension* adapter, const EventMessageSlot* slot) {
  // One element more than a record can hold, for the terminator that the slot's text does not
  // carry.
  char text[kEventMessageChars + 1];
  for (uint32_t i = 0; i < slot->Length; ++i) text[i] = static_cast<char>(slot->Text[i]);
  text[slot->Length] = 0;
  PCSTR strings[1] = {text};
  uint32_t value = slot->Value;
  STOR_LOG_EVENT_DETAILS details;
  memset(&details, 0, sizeof details);
  details.InterfaceRevision = STOR_CURRENT_LOG_INTERFACE_REVISION;
  details.Size = sizeof details;
  details.EventAssociation = StorEventAdapterAssociation;
  details.ErrorCode = slot->EventCode;
  details.DumpDataSize = sizeof value;
  details.DumpData = &value;
  details.StringCount = slot->Length ? 1 : 0;
  details.StringList = slot->Length ? strings : nullptr;
  ULONG maximum = 0;
  StorPortLogSystemEvent(adapter, &details, &maximum);
}

// Equal read and write indexes mean an empty ring. EventRingEnd is set even without a ring buffer,
// which is why LogAdapterEvent tests the pointer as well.
void InitEventLogRing(Ovx3AdapterExtension* adapter) {
  if (adapter->EventRing) memset(adapter->EventRing, 0, kEventMessageSlots * sizeof(EventMessageSlot));
  adapter->EventRingWrite = adapter->EventRingRead = 0;
  adapter->EventRingEnd = kEventMessageSlots;
  adapter->EventRingOverflow = 0;
}

// Writes directly until the adapter is up, or when there is no ring; otherwise the record is
// queued under the adapter locks and the DPC is requested after they are released. Calls from
// HwInitialize use the ring although AdapterUp may not be set yet.
void LogAdapterEvent(Ovx3AdapterExtension* adapter, uint32_t value, uint32_t eventCode, const char* message,
                     uint16_t callerTag, CallerContext* ctx) {
  EventMessageSlot record;
  BuildRecord(&record, value, eventCode, message);
  bool fromInitialize = ctx && ctx->Kind == kCallerHwInitialize;
  if (!(adapter->AdapterUp || fromInitialize) || !adapter->EventRing || !adapter->EventRingEnd) {
    LogSystemEvent(adapter, &record);
    return;
  }
  AcquireAdapterLocks(adapter, callerTag, ctx);
  // One slot stays unused so that full and empty can be told apart. With an end of 8, a write
  // index of 7 and a read index of 0, next is 0 and the new record is dropped; those already
  // queued are kept.
  uint16_t next = static_cast<uint16_t>((adapter->EventRingWrite + 1) % adapter->EventRingEnd);
  if (next == adapter->EventRingRead) {
    adapter->EventRingOverflow = 1;  // one warning when the DPC next runs
  } else {
    adapter->EventRing[adapter->EventRingWrite] = record;
    adapter->EventRingWrite = next;
  }
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  // From HwInitialize the DPCs do not exist yet: the record waits for the DPC's first run.
  if (!fromInitialize && adapter->EventLogDpcReady)
    StorPortIssueDpc(adapter, &adapter->EventLogDpcObject, nullptr, nullptr);
}

// Takes one record per pass under the locks and logs it after releasing them, so the locks are not
// held across the StorPort call. An empty ring ends the run.
void EventLogDpc(PSTOR_DPC, PVOID deviceExtension, PVOID, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerReplyDpc, 0};
  LARGE_INTEGER frequency, start;
  StorPortQueryPerformanceCounter(adapter, &frequency, &start);
  for (;;) {
    EventMessageSlot record;
    AcquireAdapterLocks(adapter, 0, &ctx);
    // Tested before the ring, so the warning about dropped records is logged ahead of the records
    // still queued.
    if (adapter->EventRingOverflow) {
      adapter->EventRingOverflow = 0;
      BuildRecord(&record, 0, kEventWarning, "System Log Event dropped");
    } else if (adapter->EventRingRead == adapter->EventRingWrite || !adapter->EventRingEnd) {
      ReleaseAdapterLocks(adapter, 0, &ctx);
      return;
    } else {
      // Copied out while the locks are held, because a producer may reuse the slot once the read
      // index has moved on.
      record = adapter->EventRing[adapter->EventRingRead];
      adapter->EventRingRead = static_cast<uint16_t>((adapter->EventRingRead + 1) % adapter->EventRingEnd);
    }
    ReleaseAdapterLocks(adapter, 0, &ctx);
    LogSystemEvent(adapter, &record);
    LARGE_INTEGER now;
    StorPortQueryPerformanceCounter(adapter, nullptr, &now);
    // Microseconds since the run began: 1500 counts at 10 MHz give 150, which ends the run. A zero
    // frequency counts as no time passed, so the ring is then drained in one go.
    uint64_t elapsedUs = frequency.QuadPart
                             ? static_cast<uint64_t>(now.QuadPart - start.QuadPart) * 1000000ull /
                                   static_cast<uint64_t>(frequency.QuadPart)
                             : 0;
    if (elapsedUs >= 100) {  // the rest in a later run, so one DPC stays short
      StorPortIssueDpc(adapter, &adapter->EventLogDpcObject, nullptr, nullptr);
      return;
    }
  }
}

// Tries the ETW error log first. Where StorPort does not implement it, the message goes to the
// system event log with only its first data word; on another failure the status code is logged
// instead. dataLength is in bytes.
void EtwLogMessage(Ovx3AdapterExtension* adapter, const uint32_t* data, uint32_t dataLength, uint32_t eventCode,
                   const char* message, uint16_t callerTag, CallerContext* ctx) {
  static const uint32_t kZero = 0;
  // Stands in a zero word for absent data, which also keeps the later read of data[0] valid.
  if (!data || dataLength == 0) {
    data = &kZero;
    dataLength = sizeof kZero;
  }
  char text[kEventMessageChars + 1];
  size_t n = 0;
  for (; message && message[n] && n < kEventMessageChars; ++n) text[n] = message[n];
  text[n] = 0;
  ULONG status = StorPortEtwLogError(adapter, nullptr, eventCode, text, const_cast<uint32_t*>(data), dataLength);
  if (status == STOR_STATUS_SUCCESS) return;
  if (status == STOR_STATUS_NOT_IMPLEMENTED) {
    LogAdapterEvent(adapter, data[0], eventCode, text, callerTag, ctx);
    return;
  }
  TracePoint(adapter, 548, &status, sizeof status, ctx);
  LogAdapterEvent(adapter, status, kEventWarning, "StorPortEtwLogError API failed,it's RetCode logged", callerTag,
                  ctx);
}

// ---- LogInfo suppression ----

static void TakeLogInfoSpin(Ovx3AdapterExtension* adapter) {
  // Held only around table work. Timer requests and logging wait until it is dropped, so no other
  // lock is taken inside it.
  while (InterlockedCompareExchange(&adapter->LogInfoSpin, 1, 0) != 0) {
  }
}

static void DropLogInfoSpin(Ovx3AdapterExtension* adapter) { InterlockedExchange(&adapter->LogInfoSpin, 0); }

static void ArmLogInfoTimer(Ovx3AdapterExtension* adapter) {
  // One shot of 10 seconds, given in microseconds, with 0.1 second of tolerance.
  // LogInfoTimerCallback adds 10 to each age per run, so the two figures have to change together.
  if (adapter->LogInfoTimer)
    StorPortRequestTimer(adapter, adapter->LogInfoTimer, LogInfoTimerCallback, adapter, 10'000'000, 100'000);
}

// Counts each value in a small table and reports only some repeats: occurrence 1 as received, 2 to
// 5 plainly, then 1000 and every multiple of 10000 as babbling. Occurrences 6 to 999 stay silent.
void ReportLogInfo(Ovx3AdapterExtension* adapter, uint32_t logInfo, uint16_t value16, uint8_t a, uint8_t b,
                   uint8_t c, uint16_t callerTag, CallerContext* ctx) {
  const char* message = nullptr;
  bool arm = false;
  uint32_t count = 0;
  TakeLogInfoSpin(adapter);
  LogInfoEntry* entry = nullptr;
  for (LogInfoEntry& e : adapter->LogInfoTable)
    if (e.Value && e.Value == logInfo) entry = &e;
  if (entry) {
    entry->Age = 0;
    // The count stops at its maximum instead of wrapping to 0, which would start the early reports
    // again.
    if (entry->Count != 0xFFFFFFFFu) {
      count = ++entry->Count;
      if (count <= 5)
        message = "LogInfo";
      else if (count == 1000 || count % 10000 == 0)
        message = "LogInfo(BABBLING)";
    }
  } else {
    // A zero Value marks a free row; one is used before a live row is replaced.
    for (LogInfoEntry& e : adapter->LogInfoTable)
      if (!e.Value) {
        entry = &e;
        break;
      }
    if (!entry) {  // the entry silent longest gives way
      entry = &adapter->LogInfoTable[0];
      for (LogInfoEntry& e : adapter->LogInfoTable)
        if (e.Age > entry->Age) entry = &e;
    }
    *entry = LogInfoEntry{logInfo, 1, 0};
    count = 1;
    message = "LogInfo received";
    // The flag is set under the spin flag, so concurrent reporters cannot both request the timer;
    // the request itself follows once the spin flag is dropped.
    if (!adapter->LogInfoArmed && adapter->LogInfoTimer) {
      adapter->LogInfoArmed = 1;
      arm = true;
    }
  }
  DropLogInfoSpin(adapter);
  if (arm) ArmLogInfoTimer(adapter);
  if (message) {
    // The three bytes share one word, a lowest: 1, 2 and 3 give 0x00030201.
    uint32_t record[4] = {logInfo, count, static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) |
                                              (static_cast<uint32_t>(c) << 16),
                          value16};
    EtwLogMessage(adapter, record, sizeof record, kEventInformation, message, callerTag, ctx);
  }
}

// Ages each live row by 10 seconds and frees it at 3600, so a value unseen for an hour is reported
// as new when it returns. The timer is requested again only while rows remain.
void LogInfoTimerCallback(PVOID deviceExtension, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  bool remain = false;
  TakeLogInfoSpin(adapter);
  for (LogInfoEntry& e : adapter->LogInfoTable) {
    if (!e.Value) continue;
    e.Age += 10;
    if (e.Age >= 3600)
      e = LogInfoEntry{0, 0, 0};
    else
      remain = true;
  }
  // Cleared before the spin flag is dropped, so the next reporter to add a row sees it and arms
  // the timer.
  if (!remain) adapter->LogInfoArmed = 0;
  DropLogInfoSpin(adapter);
  if (remain) ArmLogInfoTimer(adapter);
}

void InitLogInfoSuppression(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  memset(adapter->LogInfoTable, 0, sizeof adapter->LogInfoTable);
  adapter->LogInfoArmed = 0;
  if (adapter->CrashDump || adapter->LogInfoTimer) return;  // no timers while dumping; one per adapter
  ULONG status = StorPortInitializeTimer(adapter, &adapter->LogInfoTimer);
  if (status != STOR_STATUS_SUCCESS) {
    // Null is what the other functions test for. Without a timer, counting and suppression still
    // work, but rows no longer age.
    adapter->LogInfoTimer = nullptr;
    EtwLogMessage(adapter, &status, sizeof status, kEventWarning, "LogInfo Timer Init Failed, Return Status Logged",
                  callerTag, ctx);
  }
}

}  // namespace ovx3
