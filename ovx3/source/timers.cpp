// The adapter's StorPort timers, pausing and resuming StorPort's request flow for up to three
// reasons at once, and the watchdog.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// StorPort ends a pause by itself after the timeout it is given: 15 minutes for the adapter here,
// an hour for a device below.
constexpr ULONG kAdapterPauseSeconds = 900;
constexpr ULONG kDevicePauseSeconds = 3600;
// The period is in microseconds, so a tick is about one second and the tick counters in the
// watchdog count roughly in seconds.
constexpr ULONG kWatchdogPeriodUs = 1000000;

// A handle that already exists is kept, so a second initialisation does not lose the first timer.
// On failure the handle ends up null, which CancelTimer and FreeTimer read as no timer.
void InitTimer(Ovx3AdapterExtension* adapter, PVOID* handle, uint32_t trace, CallerContext* ctx) {
  if (*handle) return;
  ULONG status = StorPortInitializeTimer(adapter, handle);
  if (status == STOR_STATUS_SUCCESS) return;
  *handle = nullptr;
  TracePoint(adapter, trace, &status, sizeof status, ctx);
}

// An interval of zero withdraws a pending request; the timer object itself stays allocated and can
// be requested again.
void CancelTimer(Ovx3AdapterExtension* adapter, PVOID handle, PHW_TIMER_EX callback) {
  if (handle) StorPortRequestTimer(adapter, handle, callback, nullptr, 0, 0);
}

// The pending request is cancelled before the timer object goes away. Clearing the handle makes a
// second call do nothing and lets InitTimer create the timer again.
void FreeTimer(Ovx3AdapterExtension* adapter, PVOID* handle, PHW_TIMER_EX callback) {
  if (!*handle) return;
  CancelTimer(adapter, *handle, callback);
  StorPortFreeTimer(adapter, *handle);
  *handle = nullptr;
}

// Starts the reset machine from the watchdog (which does not request itself again).
void ResetFromWatchdog(Ovx3AdapterExtension* adapter, uint32_t reason, uint32_t type, CallerContext* ctx) {
  // ResetState leaves 0 before anything else: the reset history and fault branches of the watchdog
  // test it so as not to start a second reset.
  adapter->ResetState = 1;
  adapter->PrepareForResetActive = 0;
  // Callers must return right after this function, because reaching the end of the watchdog would
  // request the timer cancelled here.
  CancelWatchdog(adapter);
  adapter->ResetReason = reason;
  adapter->ResetActive = 1;
  StartAdapterReset(adapter, type, 0, ctx);
}

// The frame lives on this stack and is zeroed first, so every field not set below goes out as 0.
void PostTimestamp(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  uint8_t frame[kAdminFrameSize] = {};
  auto* request = reinterpret_cast<IoUnitControlRequest*>(frame);
  request->Header.HostTag = HostTagTimestamp;
  request->Header.Function = kFunctionIoUnitControl;
  request->Operation = kIoUnitTimestamp;
  LARGE_INTEGER now;
  StorPortQuerySystemTime(&now);  // 100 ns units since 1601
  const int64_t kUnixEpoch = 116444736000000000LL;
  // Dividing 100 ns units by 10000 gives milliseconds: 10,000,000 units past the 1970 epoch become
  // 1000. A clock at or before the epoch sends 0 instead of a huge unsigned number.
  request->TimeStamp = now.QuadPart > kUnixEpoch ? static_cast<uint64_t>(now.QuadPart - kUnixEpoch) / 10000 : 0;
  AdminQueueRequestPost(adapter, frame, 0, ctx);  // a failed post waits for the next time
}

// The entry at the read index goes out as EVENT ACK. The ring's flag is not held while posting:
// the post takes the adapter locks, under which the router takes the flag.
void SendEventAck(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  // If somebody else holds the flag, this tick sends nothing; the entry stays in the ring and the
  // next tick tries again.
  if (InterlockedCompareExchange(&adapter->EventAckSpin, 1, 0) != 0) return;
  EventAckEntry entry{};
  uint8_t read = adapter->EventAckRead;
  // Only one acknowledgement is outstanding at a time, so an entry is taken only when none is in
  // flight, the ring is not empty and the slot holds an event.
  bool take = !adapter->EventAckInFlight && adapter->EventAckCount && adapter->EventAcks[read].Event;
  if (take) {
    entry = adapter->EventAcks[read];
    adapter->EventAcks[read] = EventAckEntry{};
    adapter->EventAckRead = static_cast<uint8_t>((read + 1) % kEventAckEntries);
    --adapter->EventAckCount;
    // Set before the flag is released, so that no other caller can take a second entry while this
    // one is being posted.
    adapter->EventAckInFlight = 1;
  }
  InterlockedDecrement(&adapter->EventAckSpin);
  if (!take) return;
  uint8_t frame[kAdminFrameSize] = {};
  auto* header = reinterpret_cast<MsgHeader*>(frame);
  header->HostTag = HostTagEventAck;
  header->Function = kFunctionEventAck;
  frame[12] = entry.Event;
  memcpy(frame + 16, &entry.Context, sizeof entry.Context);
  if (AdminQueueRequestPost(adapter, frame, 0, ctx)) return;
  uint32_t event = entry.Event;
  TracePoint(adapter, 666, &event, sizeof event, ctx);
  // Unlike the first attempt this one has to wait for the flag: the entry has already left the
  // ring and would be lost if the function gave up here.
  while (InterlockedCompareExchange(&adapter->EventAckSpin, 1, 0) != 0) {
  }
  // Moving the read index back puts the entry at the head again, so acknowledgements keep their
  // order.
  adapter->EventAckRead = read;  // the entry waits for the next tick
  adapter->EventAcks[read] = entry;
  ++adapter->EventAckCount;
  adapter->EventAckInFlight = 0;
  InterlockedDecrement(&adapter->EventAckSpin);
}

// The table index encodes the StorPort address as 128 targets per path: index 300 is path 2,
// target 44. Hidden entries, entries without a handle and depths already in effect are skipped.
void ApplyQueueDepths(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  for (uint32_t i = 0; adapter->Devices && i < adapter->MaxDevices; ++i) {
    DeviceEntry& d = adapter->Devices[i];
    if (!d.DevHandle || (d.Flags & kPage0FlagsHidden) || d.WantedQueueDepth == d.CurrentQueueDepth) continue;
    if (StorPortSetDeviceQueueDepth(adapter, static_cast<UCHAR>(i / 128), static_cast<UCHAR>(i % 128), 0,
                                    d.WantedQueueDepth)) {
      // CurrentQueueDepth changes only once StorPort has accepted the value, which is what keeps
      // the entry out of the next pass.
      d.CurrentQueueDepth = d.WantedQueueDepth;
      d.Flags = static_cast<uint16_t>(d.Flags & ~kDepthAttempts);
      uint32_t data[2] = {i, d.WantedQueueDepth};
      TracePoint(adapter, 289, data, sizeof data, ctx);
    } else if ((d.Flags & kDepthAttempts) == 3 * kDepthAttempt) {
      // The attempt count sits in a few bits of Flags. Three failures raise it to 3 and the fourth
      // ends here: the wanted depth is recorded as current, so the device is not tried again until
      // another depth is wanted.
      d.CurrentQueueDepth = d.WantedQueueDepth;
      d.Flags = static_cast<uint16_t>(d.Flags & ~kDepthAttempts);
    } else {
      d.Flags = static_cast<uint16_t>(d.Flags + kDepthAttempt);
      // Asks for another pass. The watchdog clears this flag before calling, so a value set here
      // survives until the next tick.
      adapter->QueueDepthPending = 1;
    }
  }
}

}  // namespace

// The request is good for one call only; the watchdog keeps running because it asks again at the
// end of a tick.
void RequestWatchdog(Ovx3AdapterExtension* adapter) {
  StorPortNotification(RequestTimerCall, adapter, WatchdogTimerCallback, kWatchdogPeriodUs);
}

void CancelWatchdog(Ovx3AdapterExtension* adapter) {
  StorPortNotification(RequestTimerCall, adapter, WatchdogTimerCallback, ULONG{0});
}

// The handles stay allocated, so the timers can be armed again afterwards; FreeAdapterTimers is
// the one that gives them up.
void CancelAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t, CallerContext*) {
  CancelWatchdog(adapter);
  CancelTimer(adapter, adapter->ResetTimer, SoftResetTimerCallback);
  CancelTimer(adapter, adapter->ShutdownTimer, ShutdownTimerCallback);
  CancelTimer(adapter, adapter->LogInfoTimer, LogInfoTimerCallback);
  adapter->LogInfoArmed = 0;
  CancelTimer(adapter, adapter->IoRateTimer, IoRateTimerCallback);
}

// The watchdog is not touched here, since it runs on StorPort's built-in timer and has no handle
// to free.
void FreeAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t, CallerContext*) {
  FreeTimer(adapter, &adapter->ResetTimer, SoftResetTimerCallback);
  FreeTimer(adapter, &adapter->ShutdownTimer, ShutdownTimerCallback);
  FreeTimer(adapter, &adapter->LogInfoTimer, LogInfoTimerCallback);
  adapter->LogInfoArmed = 0;
  FreeTimer(adapter, &adapter->IoRateTimer, IoRateTimerCallback);
}

// In a crash dump no timers are created, and the null checks in CancelTimer and FreeTimer cover
// handles that were never filled. LogInfoTimer is not created here either.
void InitAdapterTimers(Ovx3AdapterExtension* adapter, uint16_t, CallerContext* ctx) {
  if (adapter->CrashDump) return;
  InitTimer(adapter, &adapter->ResetTimer, 635, ctx);
  InitTimer(adapter, &adapter->ShutdownTimer, 636, ctx);
  InitTimer(adapter, &adapter->IoRateTimer, 637, ctx);
}

// PauseReasons is a bit set and not a count: reason 2 is bit 0x4. A repeated pause for the same
// reason is logged and dropped, so a single resume lifts it.
void PauseAdapter(Ovx3AdapterExtension* adapter, uint32_t reasonBit, uint16_t callerTag, CallerContext* ctx) {
  uint32_t bit = 1u << reasonBit;
  if (adapter->PauseReasons & bit) {
    LogAdapterEvent(adapter, reasonBit, kEventError, "Controller paused for same reason", callerTag, ctx);
    TracePoint(adapter, 291, &reasonBit, sizeof reasonBit, ctx);
    return;
  }
  // StorPort needs to hear only about the first reason; further ones just add a bit.
  bool first = !adapter->PauseReasons;
  if (first) {
    TracePoint(adapter, 290, &reasonBit, sizeof reasonBit, ctx);
  } else if (reasonBit == kPauseSoftReset) {
    // The soft reset takes over the pause of the preparation. If the older bit stayed, the resume
    // at the end of the reset would leave a reason standing and the adapter paused.
    adapter->PauseReasons &= ~(1u << kPausePrepareForReset);
    LogAdapterEvent(adapter, reasonBit, kEventWarning, "Change Pause reason from PrepareForReset to SoftReset",
                    callerTag, ctx);
    TracePoint(adapter, 292, &reasonBit, sizeof reasonBit, ctx);
  }
  adapter->PauseReasons |= bit;
  // Must follow the change of PauseReasons, because ApplyPauses works from the reasons it finds
  // and is passed none.
  if (first) UpdatePauses(adapter, ctx);
}

void ResumeAdapter(Ovx3AdapterExtension* adapter, uint32_t reasonBit, uint16_t callerTag, CallerContext* ctx) {
  uint32_t bit = 1u << reasonBit;
  if (!adapter->PauseReasons) {
    LogAdapterEvent(adapter, reasonBit, kEventError, "Controller was not paused", callerTag, ctx);
    TracePoint(adapter, 294, &reasonBit, sizeof reasonBit, ctx);
  } else if (!(adapter->PauseReasons & bit)) {
    LogAdapterEvent(adapter, reasonBit, kEventError, "Controller not paused for current resume", callerTag, ctx);
    TracePoint(adapter, 295, &reasonBit, sizeof reasonBit, ctx);
  } else {
    // With reasons 0x3, resuming reason 0 leaves 0x2 and the adapter stays paused; resuming reason
    // 1 then leaves 0 and StorPort is told.
    adapter->PauseReasons &= ~bit;
    if (!adapter->PauseReasons) {
      TracePoint(adapter, 293, &reasonBit, sizeof reasonBit, ctx);
      UpdatePauses(adapter, ctx);
    }
  }
  // Runs whether or not the resume was accepted, so waiting device removals get another step each
  // time.
  if (adapter->PendingRemovals > 0 && !adapter->AdapterKilled) DeviceRemovalFsm(adapter, callerTag, ctx);
}

// StorPort pauses at dispatch level or below: the interrupt path only asks, the DPC does it.
void UpdatePauses(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  // The DPC gets no arguments because ApplyPauses compares wanted and actual state afresh. Several
  // requests may therefore collapse into one DPC without losing a change.
  if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
    ApplyPauses(adapter, ctx);
  else if (adapter->PauseDpcReady)
    StorPortIssueDpc(adapter, &adapter->PauseDpcObject, nullptr, nullptr);
  // Before the DPC exists passive initialisation applies what was asked for.
}

// Brings StorPort in line with the flags. The locks cover only the reading and writing of state
// and are released around the StorPort calls. A call that fails leaves the recorded state as it
// was, so the next run tries again.
void ApplyPauses(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  AcquireAdapterLocks(adapter, 0, ctx);
  bool want = adapter->PauseReasons != 0, have = adapter->AdapterPaused;
  ReleaseAdapterLocks(adapter, 0, ctx);
  if (want && !have && StorPortPause(adapter, kAdapterPauseSeconds)) adapter->AdapterPaused = 1;
  if (!want && have && StorPortResume(adapter)) adapter->AdapterPaused = 0;
  for (uint32_t i = 0; adapter->Devices && i < adapter->MaxDevices; ++i) {
    AcquireAdapterLocks(adapter, 0, ctx);
    DeviceEntry& d = adapter->Devices[i];
    // Any of the low three bits of Flags asks for a pause, while kDevicePortPaused records what
    // StorPort was last told. An entry that has lost its handle no longer wants a pause and is
    // resumed if it had one.
    bool wanted = d.DevHandle && (d.Flags & 7), paused = d.Flags & kDevicePortPaused;
    ReleaseAdapterLocks(adapter, 0, ctx);
    if (wanted == paused) continue;
    auto path = static_cast<UCHAR>(i / 128), target = static_cast<UCHAR>(i % 128);
    bool done = wanted ? StorPortPauseDevice(adapter, path, target, 0, kDevicePauseSeconds)
                       : StorPortResumeDevice(adapter, path, target, 0);
    if (!done) {
      TracePoint(adapter, wanted ? 667 : 668, &i, sizeof i, ctx);
      continue;
    }
    AcquireAdapterLocks(adapter, 0, ctx);
    // Flags is read again under the locks instead of being written from the earlier snapshot, so
    // bits changed during the StorPort call are kept.
    d.Flags = static_cast<uint16_t>(wanted ? d.Flags | kDevicePortPaused : d.Flags & ~kDevicePortPaused);
    ReleaseAdapterLocks(adapter, 0, ctx);
    // PausedDevices moves only together with a successful change of kDevicePortPaused, so a failed
    // call does not disturb the count.
    if (wanted)
      InterlockedIncrement(&adapter->PausedDevices);
    else
      InterlockedDecrement(&adapter->PausedDevices);
  }
}

// Reached from UpdatePauses when the interrupt path wanted a change. A DPC runs at DISPATCH_LEVEL,
// which is low enough for the StorPort pause calls.
void PauseDpc(PSTOR_DPC, PVOID deviceExtension, PVOID, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerReplyDpc, 0};
  ApplyPauses(adapter, &ctx);
}

// One tick works from the gravest condition down: dead adapter, firmware reset, fault, then
// housekeeping and timeouts. A return without RequestWatchdog stops the ticking, so each early
// exit either requests it, leaves that to a reset, or means to end it.
void WatchdogTimerCallback(PVOID deviceExtension) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerWatchdog, 0};
  if (adapter->AdapterKilled) {
    adapter->AdapterState = kAdapterDead;
    return;
  }
  // While the adapter is not up the timer is kept alive, but no countdown runs and no register is
  // read.
  if (!adapter->AdapterUp) {
    RequestWatchdog(adapter);
    return;
  }
  ++adapter->WatchdogTicks;
  // The countdowns stop at 0 and are lowered before they are tested below, so a count of 30
  // expires within the 30th tick.
  for (auto* ticks : {&adapter->TmTimeoutTicks, &adapter->IoctlTimeoutTicks})
    if (*ticks) --*ticks;
  if (adapter->PrepareForResetTicks) --adapter->PrepareForResetTicks;
  uint32_t status = ReadRegister(adapter, adapter->IocStatus);
  if (status & kIocStatusResetHistory) {
    // The firmware reset itself: re-initialise without a reset action.
    TracePoint(adapter, 587, &status, sizeof status, &ctx);
    EtwLogMessage(adapter, &status, sizeof status, kEventError,
                  "Soft Reset (Driver) - Initiated Soft Reset, ResetHistory toggled", 0, &ctx);
    // A reset that is already running is left to finish, and this tick does not request another.
    if (adapter->ResetState != 0) return;
    adapter->ResetState = 1;
    adapter->ResetActive = 1;
    CancelWatchdog(adapter);
    adapter->ResetReason = 18;
    AckResetHistory(adapter);
    ReleaseDiagBuffer(adapter, kDiagBufferTrace, false, kReleaseByIoc, 0, 0, &ctx);
    ReleaseDiagBuffer(adapter, kDiagBufferFirmware, false, kReleaseByIoc, 0, 0, &ctx);
    StartAdapterReset(adapter, kHostDiagSoftReset, 0, &ctx);
    return;
  }
  if (status & kIocStatusFault) {
    // The fault code is the low 16 bits of the register: 0x40001234 gives 0x1234.
    uint32_t code = ReadRegister(adapter, adapter->FaultCode) & 0xFFFF;
    adapter->SavedFaultCode = code;
    adapter->AdapterState = kAdapterFaulted;
    if (code == kFaultPowerCycle || code == kFaultPowerCycleOther) {
      TracePoint(adapter, 579, &code, sizeof code, &ctx);
      LogAdapterEvent(adapter, code, kEventInformation,
                      "RT_EVID_ERROR_KILL_ADAPTER_POWER_CYCLE_COMPLETE_RESET_REQUIRED detected", 0, &ctx);
      // These faults need a power cycle, so no reset is tried. Outstanding I/O is flushed under
      // the adapter locks, then the adapter is marked killed and the timers are cancelled.
      // AdapterKilled stops any later tick at the top.
      adapter->KillRequested = 1;
      AcquireAdapterLocks(adapter, 0, &ctx);
      FlushOutstandingIo(adapter, 0, &ctx);
      ReleaseAdapterLocks(adapter, 0, &ctx);
      adapter->AdapterKilled = 1;
      adapter->AdapterState = kAdapterDead;
      CancelAdapterTimers(adapter, 0, &ctx);
      return;
    }
    if (code == kFaultActivationReset)
      LogAdapterEvent(adapter, code, kEventInformation, "OVX3_SYSIF_FAULT_CODE_CI_ACTIVATION_RESET detected", 0, &ctx);
    // The saved code and the faulted state are updated even when a reset is running; only starting
    // a second reset is held back.
    if (adapter->ResetState != 0) return;
    TracePoint(adapter, 512, &code, sizeof code, &ctx);
    EtwLogMessage(adapter, &code, sizeof code, kEventError,
                  "Soft Reset (Driver) - Initiated Soft Reset, found Adapter in Fault", 0, &ctx);
    ReleaseDiagBuffer(adapter, kDiagBufferTrace, false, kReleaseFault, code, 0, &ctx);
    ReleaseDiagBuffer(adapter, kDiagBufferFirmware, false, kReleaseFault, code, 0, &ctx);
    adapter->ResetState = 1;
    adapter->ResetActive = 1;
    CancelWatchdog(adapter);
    // The code goes into the scratchpad before the reset starts, as does the 17 of the prepare
    // timeout below.
    WriteRegister(adapter, adapter->Scratchpad1, code);
    adapter->ResetReason = 14;
    StartAdapterReset(adapter, kHostDiagSoftReset, 0, &ctx);
    return;
  }
  if (adapter->ResetActive) return;  // the reset requests the watchdog when it ends
  if (adapter->PendingRemovals > 0) DeviceRemovalFsm(adapter, 0, &ctx);
  if (adapter->WatchdogTicks % 900 == 0) PostTimestamp(adapter, &ctx);
  // About once a minute, and only if at least one of the two counters has moved from 0.
  if (adapter->WatchdogTicks % 60 == 0 && (adapter->UnmapWorkaroundSent || adapter->UnmapWorkaroundAnswered)) {
    uint32_t data[2] = {static_cast<uint32_t>(adapter->UnmapWorkaroundSent),
                        static_cast<uint32_t>(adapter->UnmapWorkaroundAnswered)};
    TracePoint(adapter, 262, data, sizeof data, &ctx);
  }
  SendEventAck(adapter, &ctx);
  if (adapter->PrepareForResetActive && adapter->PrepareForResetTicks == 0) {
    LogAdapterEvent(adapter, 0, kEventError, "Prepare for Reset Event Timed Out, Diag Fault Reset issued", 0, &ctx);
    adapter->Event10Seen = 0;
    WriteRegister(adapter, adapter->Scratchpad1, 17);
    TracePoint(adapter, 514, nullptr, 0, &ctx);
    ResetFromWatchdog(adapter, 17, kHostDiagFaultReset, &ctx);
    return;
  }
  // A held task management request whose countdown has run out escalates to a reset of the whole
  // adapter.
  if (adapter->HeldTmRequest && adapter->TmTimeoutTicks == 0) {
    ResetFromWatchdog(adapter, 3, kHostDiagSoftReset, &ctx);
    return;
  }
  // State 5 means the timeout has already been answered with a target reset, so later ticks do not
  // act on the same request again.
  if (adapter->IoctlBusy && adapter->PassThroughState != 5 && adapter->IoctlTimeoutTicks == 0 &&
      adapter->PendingIoctlSrb) {
    // States 1 and 2 get the milder remedy of a target reset first; in the other states the
    // adapter is reset at once.
    if (adapter->PassThroughState == 1 || adapter->PassThroughState == 2) {
      IssuePassThroughTimeoutReset(adapter, adapter->PendingIoctlSrb, 0, &ctx);
      if (adapter->ResetActive) return;  // the target reset could not be posted: the adapter resets
      adapter->PassThroughState = 5;
    } else {
      adapter->PassThroughState = 3;
      ResetFromWatchdog(adapter, 2, kHostDiagSoftReset, &ctx);
      return;
    }
  }
  // A rescan takes precedence in its tick: QueueDepthPending stays set and is served by a later
  // one.
  if (adapter->BusRescanPending) {
    adapter->BusRescanPending = 0;
    StorPortReady(adapter);
    for (uint32_t bus = 0; bus < adapter->BusCount; ++bus)
      StorPortNotification(BusChangeDetected, adapter, static_cast<UCHAR>(bus));
  } else if (adapter->QueueDepthPending) {
    // Cleared before the call, because ApplyQueueDepths sets it again when a device has to be
    // retried.
    adapter->QueueDepthPending = 0;
    ApplyQueueDepths(adapter, &ctx);
  }
  // Requested only after the work is done, so ticks do not overlap and the real period is one
  // second plus the running time.
  RequestWatchdog(adapter);
}

}  // namespace ovx3
