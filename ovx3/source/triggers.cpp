// Diagnostic triggers from driver page 2: global-trigger bits, event codes, reply statuses and SCSI
// sense codes release the buffers an entry names, or, with page bit 61, every posted buffer, and
// the adapter is reset so that the IOC's state is saved. Only the first matching entry fires.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Values from the IOC are checked against a private copy of the page, which TakeTriggerPage stores
// and counts by kind so that a check can return early when its kind has no entries. Each Check
// function compares one sort of value; on a match it logs the value, records a trace point and
// passes the buffers to FireDiagTrigger. That function works under the adapter locks and, if the
// page asks for a reset, marks it active there but starts it after the locks are released. The
// checks do nothing until DriverPage2Valid is set.
uint64_t GlobalMask(const Ovx3AdapterExtension* adapter) {
  uint64_t mask;
  memcpy(&mask, adapter->DriverPage2Copy + offsetof(DriverPage2, GlobalMask), sizeof mask);
  return mask;
}

// Copied out with memcpy, since an entry in the byte copy need not be aligned for DiagTrigger. The
// index is not checked: it must be below TriggerEntries, which TakeTriggerPage keeps inside the
// copy.
DiagTrigger EntryOf(const Ovx3AdapterExtension* adapter, uint32_t index) {
  DiagTrigger e;
  memcpy(&e, adapter->DriverPage2Copy + sizeof(DriverPage2) + size_t{index} * sizeof e, sizeof e);
  return e;
}

// Builds the mask that FireDiagTrigger takes: bit 0 is the trace buffer, bit 1 the firmware
// buffer. An entry that names both gives 3.
uint32_t BuffersOf(uint8_t flags) {
  return ((flags & kTriggerFlagBuffer1) ? 1u : 0u) | ((flags & kTriggerFlagBuffer2) ? 2u : 0u);
}

// The kind indexes TriggersOfKind directly, so it must not exceed kTriggerReply, the highest kind
// that is counted.
bool Valid(const Ovx3AdapterExtension* adapter, uint8_t kind) {
  return adapter->DriverPage2Valid && adapter->TriggersOfKind[kind];
}

// The first entry of a kind that `match` accepts, or -1.
template <class Match>
int64_t FirstMatch(const Ovx3AdapterExtension* adapter, uint8_t kind, Match match) {
  for (uint32_t i = 0; i < adapter->TriggerEntries; ++i) {
    DiagTrigger e = EntryOf(adapter, i);
    if (e.Kind == kind && match(e)) return i;
  }
  // The signed 64-bit result holds every uint32_t index and leaves -1 free.
  return -1;
}

bool SenseMatches(uint8_t want, uint8_t got) { return want == kTriggerAnySense || want == got; }

}  // namespace

void TakeTriggerPage(Ovx3AdapterExtension* adapter, const uint8_t* page, uint32_t bytes) {
  if (bytes > sizeof adapter->DriverPage2Copy) bytes = sizeof adapter->DriverPage2Copy;
  // Clearing first matters for a short page: a mask or count that the read did not reach is then
  // 0, not a leftover of the former page.
  memset(adapter->DriverPage2Copy, 0, sizeof adapter->DriverPage2Copy);
  memcpy(adapter->DriverPage2Copy, page, bytes);
  adapter->DriverPage2Size = bytes;
  // Only entries that lie inside the page read count, whatever the page says.
  uint32_t count;
  memcpy(&count, adapter->DriverPage2Copy + offsetof(DriverPage2, TriggerCount), sizeof count);
  // The size test keeps the unsigned subtraction from wrapping, and the division drops a partial
  // last entry. With room for two and a half entries and a count of 5, TriggerEntries becomes 2.
  uint32_t fit = bytes > sizeof(DriverPage2) ? (bytes - sizeof(DriverPage2)) / sizeof(DiagTrigger) : 0;
  adapter->TriggerEntries = count < fit ? count : fit;
  memset(adapter->TriggersOfKind, 0, sizeof adapter->TriggersOfKind);
  for (uint32_t i = 0; i < adapter->TriggerEntries; ++i) {
    uint8_t kind = EntryOf(adapter, i).Kind;
    // The bound keeps an unknown kind in the page from indexing past the counters.
    if (kind <= kTriggerReply) ++adapter->TriggersOfKind[kind];
  }
}

// With the release-all bit set, bufferMask is ignored; otherwise only the buffers it names are
// released and no reset follows.
void FireDiagTrigger(Ovx3AdapterExtension* adapter, uint8_t releaseType, uint64_t releaseValue, uint32_t bufferMask,
                     uint16_t callerTag, CallerContext* ctx) {
  // Under the adapter locks: triggers fire on any processor's completions, and two must never
  // fill the shared frame or test "release requested" at once.
  AcquireAdapterLocks(adapter, callerTag, ctx);
  bool reset = false;
  if (GlobalMask(adapter) >> kGlobalReleaseAllAndReset & 1) {
    bool any = false;
    for (uint8_t type : {kDiagBufferTrace, kDiagBufferFirmware}) {
      DiagBuffer* d = DiagBufferOfType(adapter, type);
      // A buffer in another state does not count, so a trigger that finds nothing to release does
      // not reset the adapter.
      if (d->State != kDiagPosted && d->State != kDiagPaused) continue;
      ReleaseDiagBuffer(adapter, type, false, releaseType, releaseValue, callerTag, ctx);
      any = true;
    }
    bool saving = any && (ReadRegister(adapter, adapter->HostDiagnostic) & kHostDiagSaveInProgress);
    // A reset that runs already takes the IOC's state; triggers fire inside it too.
    if (any && !saving && !adapter->ResetActive) {
      adapter->ResetState = 1;
      adapter->PrepareForResetActive = 0;
      // A timer value of 0 cancels the watchdog timer.
      StorPortNotification(RequestTimerCall, adapter, WatchdogTimerCallback, ULONG{0});
      adapter->ResetReason = 21;
      // Set while the locks are held, so that a trigger on another processor sees it and does not
      // start a second reset.
      adapter->ResetActive = 1;
      reset = true;
    }
  } else {
    if (bufferMask & 1) ReleaseDiagBuffer(adapter, kDiagBufferTrace, true, releaseType, releaseValue, callerTag, ctx);
    if (bufferMask & 2)
      ReleaseDiagBuffer(adapter, kDiagBufferFirmware, true, releaseType, releaseValue, callerTag, ctx);
  }
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  if (reset) StartAdapterReset(adapter, kHostDiagSoftReset, callerTag, ctx);
}

void CheckGlobalTrigger(Ovx3AdapterExtension* adapter, uint32_t value, uint16_t callerTag, CallerContext* ctx) {
  if (!adapter->DriverPage2Valid) return;
  uint64_t mask = GlobalMask(adapter);
  if (!(value & mask)) return;
  // The second bit is isolated before it is shifted into place: both bits set give 1 | 1 << 1 = 3,
  // buffer 2 alone gives 2.
  uint32_t buffers = static_cast<uint32_t>((mask >> kGlobalReleasesBuffer1 & 1) | (mask >> kGlobalReleasesBuffer2 & 1) << 1);
  FireDiagTrigger(adapter, kReleaseGlobal, value, buffers, callerTag, ctx);
  LogAdapterEvent(adapter, value, kEventError, "ovx3drv: GlobalTrigger Occured. Trigger Type logged", callerTag, ctx);
  TracePoint(adapter, 284, &value, sizeof value, ctx);
}

void CheckEventTrigger(Ovx3AdapterExtension* adapter, uint8_t event, uint16_t callerTag, CallerContext* ctx) {
  if (!Valid(adapter, kTriggerEvent)) return;
  int64_t i = FirstMatch(adapter, kTriggerEvent, [&](const DiagTrigger& e) { return e.Event.Code == event; });
  if (i < 0) return;
  LogAdapterEvent(adapter, event, kEventError, "ovx3drv: Event trigger occured. Event logged", callerTag, ctx);
  TracePoint(adapter, 285, &event, sizeof event, ctx);
  // The release value is the index of the matching entry, not the event code, which goes to the
  // log and the trace.
  FireDiagTrigger(adapter, kReleaseTrigger, static_cast<uint64_t>(i), BuffersOf(EntryOf(adapter, i).Flags), callerTag,
                  ctx);
}

void CheckReplyTrigger(Ovx3AdapterExtension* adapter, uint16_t iocStatus, uint32_t logInfo, uint16_t callerTag,
                       CallerContext* ctx) {
  if (!Valid(adapter, kTriggerReply)) return;
  uint16_t status = iocStatus & kIocStatusMask;
  int64_t i = FirstMatch(adapter, kTriggerReply, [&](const DiagTrigger& e) {
    // The mask is applied to the reply's value only. With LogInfo 0x1200 and mask 0xFF00, a reply
    // of 0x1234 matches; with both 0, every log info does.
    return (e.IocStatus == kTriggerAnyStatus || e.IocStatus == status) && e.LogInfo == (logInfo & e.LogInfoMask);
  });
  if (i < 0) return;
  LogAdapterEvent(adapter, iocStatus, kEventError, "ovx3drv: Reply trigger occured. IOCStatus logged", callerTag, ctx);
  TracePoint(adapter, 287, &iocStatus, sizeof iocStatus, ctx);
  FireDiagTrigger(adapter, kReleaseTrigger, static_cast<uint64_t>(i), BuffersOf(EntryOf(adapter, i).Flags), callerTag,
                  ctx);
}

void CheckScsiSenseTrigger(Ovx3AdapterExtension* adapter, uint8_t key, uint8_t asc, uint8_t ascq, uint16_t callerTag,
                           CallerContext* ctx) {
  if (!Valid(adapter, kTriggerSense)) return;
  int64_t i = FirstMatch(adapter, kTriggerSense, [&](const DiagTrigger& e) {
    return SenseMatches(e.Sense.Key, key) && SenseMatches(e.Sense.Asc, asc) && SenseMatches(e.Sense.Ascq, ascq);
  });
  if (i < 0) return;
  // Key in bits 16-23, ASC in 8-15, ASCQ in 0-7: 3, 0x11 and 0 give 0x031100.
  uint32_t value = uint32_t{key} * 65536 + uint32_t{asc} * 256 + ascq;
  LogAdapterEvent(adapter, value, kEventError, "ovx3drv: SCSI sense trigger occured. Ascq,Asc,SenseKey logged",
                  callerTag, ctx);
  TracePoint(adapter, 286, &value, sizeof value, ctx);
  FireDiagTrigger(adapter, kReleaseTrigger, static_cast<uint64_t>(i), BuffersOf(EntryOf(adapter, i).Flags), callerTag,
                  ctx);
}

}  // namespace ovx3
