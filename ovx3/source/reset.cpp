// The reset machine, the one recovery engine: it pauses the adapter, drains or fails the I/O,
// lets the firmware save its state when asked, resets the controller through the host-diagnostic
// register and rebuilds the message interface, or ends with the adapter dead. Each wait arms the
// reset timer and returns (the timer re-enters here), or stalls in place without a timer.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Periods of the reset timer in microseconds: 1 s and 100 ms. A tick count means nothing by
// itself; LongTicks decides from the state which period applies.
constexpr uint32_t kLongTickUs = 1000000, kShortTickUs = 100000;
constexpr uint32_t kSoftResetTicks = 1200;   // 120 s for the reset history
// Counted in 100 ms ticks, so 120 s.
constexpr uint32_t kFaultTicks = 1200;       // for the fault a diagnostic fault raises
// Also 100 ms ticks: a kill gives the controller 5 s to show its fault instead of 120 s.
constexpr uint32_t kKillFaultTicks = 50;     // the same when killing after three attempts
constexpr uint32_t kSaveTicks = 60;          // 1 s ticks of a diagnostic save
// State 4 does not believe a clear save-in-progress bit until six 1 s ticks have passed, since the
// firmware may not have raised it yet.
constexpr uint32_t kSaveLeastTicks = 6;
constexpr uint32_t kDrainTicks = 180;        // an OS bus reset's drain
constexpr uint32_t kSettleTicks = 5;
// 3000 ticks of 100 ms, which is 300 s for the port enable.
constexpr uint32_t kPortEnableTicks = 3000;
// State 25 wants 20 ticks of 100 ms, 2 s, without an admin reply before queues are created.
constexpr uint32_t kQuietTicks = 20;

// The states that wait in 1 s ticks. Every other state waits in 100 ms ticks, so timeouts such as
// AdminReplyTimeout and ReadyTimeout are counts of 100 ms there. A new waiting state with long
// ticks must be added here, or its wait runs ten times too short.
bool LongTicks(uint32_t state) { return state == 2 || state == 3 || state == 4 || state == 8; }

// Sets up a wait: the state to sit in, how many ticks it may take and where it goes on success.
// The count must be set on entry, because the waiting states only count it down. Passing
// a->ResetNextState as `next` keeps the earlier destination.
void Go(Ovx3AdapterExtension* a, uint32_t state, uint32_t ticks, uint32_t next) {
  a->ResetState = state;
  a->ResetWaitTicks = ticks;
  a->ResetNextState = next;
}

// One tick of the current wait; true when the machine returns (its timer calls it again).
bool Wait(Ovx3AdapterExtension* a) {
  // The count drops before the wait, and callers test it for zero before calling. A count of 5
  // therefore gives five whole waits, and the condition is checked once more after the last.
  if (a->ResetWaitTicks) --a->ResetWaitTicks;
  bool longTick = LongTicks(a->ResetState);
  if (a->ResetTimer) {
    StorPortRequestTimer(a, a->ResetTimer, SoftResetTimerCallback, nullptr, longTick ? kLongTickUs : kShortTickUs, 0);
    return true;
  }
  // Without a timer the wait is spent here, and false sends the caller round its loop to test the
  // state again. Ten units to one keeps the ratio of the two timer periods.
  StallTicks(longTick ? 10 : 1);
  return false;
}

// A waiting state whose condition does not hold yet: it gives up to `failState` once its count is
// out, else waits a tick. True when the machine returns.
bool WaitOr(Ovx3AdapterExtension* a, uint32_t failState) {
  // A state with no condition of its own uses this as a plain delay by passing its next state as
  // `failState`, as states 2 and 8 do.
  if (a->ResetWaitTicks == 0) {
    a->ResetState = failState;
    return false;
  }
  return Wait(a);
}

void NotifyBusChanges(Ovx3AdapterExtension* a) {
  StorPortReady(a);
  for (uint32_t bus = 0; bus < a->BusCount; ++bus) StorPortNotification(BusChangeDetected, a, static_cast<UCHAR>(bus));
}

void RestartIoRateTimer(Ovx3AdapterExtension* a, CallerContext* ctx) {
  // The timer is absent in some setups, and a failed request is only traced: the reset's outcome
  // does not depend on it.
  if (!a->IoRateTimer) return;
  ULONG status = StorPortRequestTimer(a, a->IoRateTimer, IoRateTimerCallback, nullptr, 2000, 0);
  if (status != STOR_STATUS_SUCCESS) TracePoint(a, 604, &status, sizeof status, ctx);
}

// Ends the IOCTL that asked for the reset, if there is one. The pending flag and the SRB are taken
// off the adapter before completion, so a second call finds nothing and the SRB cannot be
// completed twice. IoctlBusy is let go last, once the request is finished.
void CompleteIoctlReset(Ovx3AdapterExtension* a, UCHAR status, uint32_t returnCode, CallerContext* ctx) {
  if (!a->IoctlResetPending) return;
  a->IoctlResetPending = 0;
  PSTORAGE_REQUEST_BLOCK srb = a->PendingIoctlSrb;
  a->PendingIoctlSrb = nullptr;
  if (srb) CompleteIoctl(a, srb, status, returnCode, 0, ctx);
  InterlockedExchange(&a->IoctlBusy, 0);
}

// While the machine owns the admin reply queue (AdminPolling) it walks it itself: the reply of
// the polled request (tag 0xADA0 of the function posted) ends the wait, any other goes to its
// handler. True when the polled reply came, with its status.
bool PollOwnedAdminQueue(Ovx3AdapterExtension* a, bool awaiting, uint16_t* status, CallerContext* ctx) {
  auto* queue = reinterpret_cast<volatile ReplyDescriptor*>(a->AdminReplyQueue.Virtual);
  uint8_t posted = reinterpret_cast<const MsgHeader*>(a->BringUpFrame.Virtual)->Function;
  bool found = false;
  AcquireAdapterLocks(a, 0, ctx);
  // An entry is new when bit 0 of its flags equals the phase the driver expects. The kill flag is
  // tested on every pass so that a kill noted while a reply is being handled stops the walk. The
  // loop also ends at the polled reply; later entries stay for the next call.
  while (!found && !a->KillRedirected && (queue[a->AdminReplyCIShadow].Flags & 1) == a->AdminReplyPhase) {
    ReplyDescriptor d;
    memcpy(&d, const_cast<const ReplyDescriptor*>(&queue[a->AdminReplyCIShadow]), sizeof d);
    a->AdminRequestCI = d.RequestQueueCI;
    // For an address descriptor the tag inside the reply frame replaces the one in the descriptor.
    uint16_t type = DescriptorType(d), tag = d.HostTag;
    const ReplyHeader* peek = type == kDescriptorTypeAddress ? ReplyFrameFromAddress(a, d.ReplyFrameAddress) : nullptr;
    if (peek) tag = peek->Header.HostTag;
    // While a reply is awaited, a descriptor of unknown type is taken as that reply, so its
    // decoded status ends the wait. The function can be compared only when there is a frame;
    // status and success descriptors are matched by tag alone.
    bool known = type == kDescriptorTypeStatus || type == kDescriptorTypeSuccess || peek;
    bool polled = awaiting && (!known || (tag == HostTagInit && (!peek || peek->Header.Function == posted)));
    if (polled) {
      uint16_t iocStatus = 0;
      uint32_t logInfo = 0;
      ReplyHeader* frame = nullptr;
      DecodeAdminReply(a, &d, &iocStatus, &logInfo, &frame, &tag, 0, ctx);
      // The polled reply goes to no handler, so its frame has to be handed back here.
      if (frame) ReturnReplyFrame(a, &d, 0);
      *status = iocStatus;
      found = true;
    } else {
      RouteAdminReply(a, &d, 0, ctx);
    }
    // At the end of the ring the index returns to 0 and the expected phase flips, which tells new
    // entries from those of the last lap. With 4 entries, handling index 3 gives index 0 and the
    // other phase.
    if (++a->AdminReplyCIShadow == a->AdminReplyEntries) {
      a->AdminReplyCIShadow = 0;
      a->AdminReplyPhase ^= 1;
    }
    WriteRegister16(a, a->AdminReplyQueueCI, a->AdminReplyCIShadow);
  }
  ReleaseAdapterLocks(a, 0, ctx);
  return found;
}

// Replies owed to a waiting state. The machine walks the admin queue itself: the router is off
// while it owns the queue, and stops at a kill, whose reset still waits for its release replies.
void TakeReplies(Ovx3AdapterExtension* a, CallerContext* ctx) {
  // Never written: with `awaiting` false no reply counts as the polled one.
  uint16_t ignored;
  PollOwnedAdminQueue(a, false, &ignored, ctx);
}

// Posts a request from the bring-up frame and waits for its reply in state 12.
void PostPolled(Ovx3AdapterExtension* a, uint32_t next, CallerContext* ctx) {
  // The request must already be built in the bring-up frame. That frame has to stay untouched
  // until the reply comes, because PollOwnedAdminQueue reads the awaited function from it. `next`
  // is entered only if the reply reports success; a failed post counts as a failed attempt in
  // state 34.
  if (!AdminQueueRequestPost(a, a->BringUpFrame.Virtual, 0, ctx)) {
    a->ResetState = 34;
    return;
  }
  Go(a, 12, a->AdminReplyTimeout, next);
}

// The driver's tables start afresh: requests still held are completed first (resets that skip the
// reset action come here with their slots taken), and devices StorPort holds are let go.
void ClearDriverTables(Ovx3AdapterExtension* a, CallerContext* ctx) {
  AcquireAdapterLocks(a, 0, ctx);
  FlushOutstandingIo(a, 0, ctx);
  ReleaseAdapterLocks(a, 0, ctx);
  for (uint32_t i = 0; a->Devices && i < a->MaxDevices; ++i) {
    DeviceEntry& d = a->Devices[i];
    if (!(d.Flags & kDevicePortPaused)) continue;
    // A device index packs bus and target, 128 targets to a bus: index 300 is bus 2, target 44.
    // The flag and the PausedDevices count change together, so a device is counted down once.
    StorPortResumeDevice(a, static_cast<UCHAR>(i / 128), static_cast<UCHAR>(i % 128), 0);
    d.Flags = static_cast<uint16_t>(d.Flags & ~kDevicePortPaused);
    InterlockedDecrement(&a->PausedDevices);
  }
  FreeOperationalQueueMemory(a, 0, ctx);
  ResetDriverTables(a, 0, ctx);
  RefillFreeQueues(a, 0, ctx);
}

// A buffer is posted again if it has memory, is in use, was not released by a trigger or a global
// request, and driver page 2 does not forbid it. Without a valid page nothing forbids it.
bool RepostWanted(Ovx3AdapterExtension* a, const DiagBuffer& d, uint32_t noRepostBit) {
  if (!d.Size || d.State == kDiagNotInUse) return false;
  if (d.ReleaseType == kReleaseTrigger || d.ReleaseType == kReleaseGlobal) return false;
  if (a->DriverPage2Valid) {
    uint64_t mask;
    memcpy(&mask, a->DriverPage2Copy + offsetof(DriverPage2, GlobalMask), sizeof mask);
    // `noRepostBit` is a bit number, not a mask; the shift binds tighter than the AND.
    if (mask >> noRepostBit & 1) return false;
  }
  return true;
}

// State 5: a posted buffer is released first; then the reset action.
void StartResetAction(Ovx3AdapterExtension* a, CallerContext* ctx) {
  for (unsigned which : {kDiagTrace, kDiagFirmware}) {
    DiagBuffer& d = a->Diag[which];
    if (d.State != kDiagPosted && d.State != kDiagPaused) continue;
    a->DiagReleaseState = 0;
    if (ReleaseDiagBuffer(a, static_cast<uint8_t>(which + 1), true, kReleaseReset, 0, 0, ctx)) {
      Go(a, 30, a->AdminReplyTimeout, 5);
      return;
    }
    d.State = kDiagReleased;  // not sent: the reset takes it back anyway
  }
  a->ResetActive = 1;
  // Queue ids are assigned into the map while queues are created, so each reset action begins from
  // the saved copy.
  if (a->QueueMapSaved && a->ProcessorMap)
    memcpy(a->ProcessorMap, a->QueueMapSaved, sizeof(ProcessorQueueMapEntry) * a->MapEntries);
  a->AdapterState = kAdapterResetting;
  // A time of 0 cancels the timer.
  if (a->LogInfoTimer) StorPortRequestTimer(a, a->LogInfoTimer, LogInfoTimerCallback, nullptr, 0, 0);
  a->LogInfoArmed = 0;
  a->OtherNodeWarned = 0;
  // From here the machine reads the admin reply queue itself, until state 19 gives it back.
  a->AdminPolling = 1;
  uint32_t unlocked = UnlockHostDiagReg(a, 0, ctx);
  if (unlocked == 0xFFFF) {
    // On a kill no fault can be raised while the register stays locked, so state 36 is entered
    // directly and told to clear the enable bit instead. Otherwise state 34 counts the failed
    // attempt.
    if (a->ResetNextState == 36) {
      a->ResetReason = kKillResetFailed;
      a->ResetState = 36;
      a->DeadDisableState = 1;
    } else {
      a->ResetState = 34;
    }
    return;
  }
  WriteRegister(a, a->Scratchpad0, a->ResetReason);
  switch (a->ResetReason) {
    // These reasons have the firmware save its state before the reset. Changing the reason to 4 is
    // what ends the detour: the path is 5, 4, 5, and the second pass falls out of this switch.
    // With the old reason left in place the machine would fault and save again each time.
    // LastResetReason then reads 4 as well.
    case 1: case 2: case 3: case 17: case 20: case 21:
      TracePoint(a, 265, &a->ResetReason, sizeof a->ResetReason, ctx);
      WriteRegister(a, a->IocConfig, ReadRegister(a, a->IocConfig) | kIocConfigDiagSave);
      a->ResetReason = 4;
      Go(a, 4, kSaveTicks, 5);
      WriteRegister(a, a->HostDiagnostic, unlocked | kHostDiagFaultReset);
      return;
  }
  // The type picks the outcome: a soft reset waits in state 7 and rebuilds, a diagnostic fault
  // waits in state 6 and ends dead.
  if (a->ResetType == kHostDiagSoftReset) {
    Go(a, 7, kSoftResetTicks, a->ResetNextState);
    WriteRegister(a, a->HostDiagnostic, unlocked | kHostDiagSoftReset);
    return;
  }
  Go(a, 6, a->ResetReason == kKillResetFailed ? kKillFaultTicks : kFaultTicks, a->ResetNextState);
  WriteRegister(a, a->HostDiagnostic, unlocked | kHostDiagFaultReset);
}

// States 0 and 1.
void Enter(Ovx3AdapterExtension* a, uint32_t resetType, CallerContext* ctx) {
  a->AdapterState = kAdapterResetting;
  // Kept because the timer callback passes it back on each re-entry.
  a->ResetType = resetType;
  if (a->AdapterUp) PauseAdapter(a, kPauseSoftReset, 0, ctx);
  bool saving = ReadRegister(a, a->HostDiagnostic) & kHostDiagSaveInProgress;
  if (resetType == kHostDiagFaultReset) {
    if (a->ResetReason == kKillResetFailed) {
      Go(a, 5, 0, a->ResetNextState);
      // State 34 gives up above 2, so a preset of 4 means that any failure from here on leads to
      // the kill and not to another attempt.
      a->ResetRetryCount = 4;
      return;
    }
    TracePoint(a, 273, &a->ResetReason, sizeof a->ResetReason, ctx);
    WriteRegister(a, a->IocConfig, ReadRegister(a, a->IocConfig) | kIocConfigDiagSave);
    WriteRegister(a, a->HostDiagnostic, ReadRegister(a, a->HostDiagnostic) | kHostDiagFaultReset);
    Go(a, 4, kSaveTicks, 5);
    a->ResetRetryCount = 4;
    return;
  }
  switch (a->ResetReason) {
    // The one reason that may end without a reset action: state 3 gives outstanding requests up to
    // 180 s and goes to state 5 only if some remain.
    case 1:
      Go(a, 3, kDrainTicks, 5);
      return;
    case 2: case 3: case 19: case 21:
      Go(a, 5, 0, 5);
      return;
    // Reasons 7 and 18 skip the reset action and start at the rebuild of the admin queues, so
    // requests still held are flushed later, in ClearDriverTables.
    case 7:
      a->AdminPolling = 1;
      Go(a, 9, 0, 5);
      return;
    case 18:
      Go(a, 9, 0, 5);
      return;
    case 14:
      // A save already running is waited for as a save; otherwise a 5 s delay is enough.
      if (saving)
        Go(a, 4, kSaveTicks, 5);
      else
        Go(a, 2, kSettleTicks, 5);
      return;
    // State 0 on return is the signal to StartAdapterReset that there is nothing to do.
    case 0:
      a->ResetState = 0;
      return;
    default:
      Go(a, 2, kSettleTicks, 5);
  }
}

// State 3 found the requests drained: the bus reset ends without a reset action.
void EndDrained(Ovx3AdapterExtension* a, CallerContext* ctx) {
  a->LastResetReason = a->ResetReason;
  a->ResetReason = 0;
  a->ResetActive = 0;
  a->BusResetPending = 0;
  a->ResetRetryCount = 0;
  a->ResetState = 0;
  a->ResetNextState = 35;
  a->AdapterState = kAdapterOperational;
  RestartIoRateTimer(a, ctx);
  if (a->PelWaitRequested && !a->PelWaitPending) {
    TracePoint(a, 596, nullptr, 0, ctx);
    PostPelGetSeqNum(a, 0, ctx);
  }
  RequestWatchdog(a);
  ResumeAdapter(a, kPauseSoftReset, 0, ctx);
  NotifyBusChanges(a);
}

void Succeed(Ovx3AdapterExtension* a, CallerContext* ctx) {
  a->AdapterUp = 1;
  a->AdapterStarted = 1;
  a->AdapterState = kAdapterOperational;
  RequestWatchdog(a);
  RestartIoRateTimer(a, ctx);
  if (a->PelWaitRequested) {
    // Unlike in EndDrained, a wait posted before the reset is gone, so the pending flag is dropped
    // and the wait is posted anew.
    a->PelWaitPending = 0;
    TracePoint(a, 678, nullptr, 0, ctx);
    PostPelWait(a, 0, ctx);
  }
  for (PerVectorState& v : a->Vectors) v.Outstanding = 0;
  a->PendingRemovals = 0;
  a->ResetActive = 0;
  a->ResetRetryCount = 0;
  a->BusResetPending = 0;
  AckResetHistory(a);
  // The reason is saved before it is cleared, and the log entry below must use the saved copy.
  a->LastResetReason = a->ResetReason;
  a->ResetReason = 0;
  // State 0 comes before the adapter is resumed, so a reset asked for from then on starts at
  // Enter.
  a->ResetState = 0;
  a->ResetNextState = 35;
  a->KillRequested = 0;
  ResumeAdapter(a, kPauseSoftReset, 0, ctx);
  NotifyBusChanges(a);
  CompleteIoctlReset(a, SRB_STATUS_SUCCESS, 0, ctx);
  a->ShutdownState = 0;
  LogAdapterEvent(a, a->LastResetReason, kEventInformation, "SoftReset SUCCESS", 0, ctx);
  // An activation waits for this reset to finish.
  if (a->ActivationPending) HbaFwReloadFsm(a, true, nullptr, 0, ctx);
}

// The end of the kill path. The IOCTL that asked for a reset fails only when the reason is
// kKillResetFailed; otherwise reaching the dead state is what was asked for and it succeeds.
void Die(Ovx3AdapterExtension* a, CallerContext* ctx) {
  AcquireAdapterLocks(a, 0, ctx);
  FlushOutstandingIo(a, 0, ctx);
  ReleaseAdapterLocks(a, 0, ctx);
  if (a->ResetReason == kKillResetFailed) {
    CompleteIoctlReset(a, SRB_STATUS_ERROR, 64019, ctx);
  } else if (a->IoctlResetPending) {
    AckResetHistory(a);
    CompleteIoctlReset(a, SRB_STATUS_SUCCESS, 0, ctx);
  }
  a->AdapterKilled = 1;
  a->ResetActive = 0;
  a->AdapterState = kAdapterDead;
  LogAdapterEvent(a, a->ResetReason, kEventError, "Diag Fault completed", 0, ctx);
  FreeAdapterTimers(a, 0, ctx);
  // The pause must be lifted here too: with AdapterKilled set the timer callback returns at once,
  // so no later tick would do it.
  ResumeAdapter(a, kPauseSoftReset, 0, ctx);
  NotifyBusChanges(a);
}

// State 7: the reset history tells the soft reset happened.
bool SoftResetDone(Ovx3AdapterExtension* a, CallerContext* ctx) {
  uint32_t status = ReadRegister(a, a->IocStatus);
  if (!(status & kIocStatusResetHistory)) return false;
  uint32_t config = ReadRegister(a, a->IocConfig);
  // A controller fresh from reset is neither faulted nor ready, and its enable bit is clear.
  // Anything else is treated as a failed attempt.
  if ((status & (kIocStatusFault | kIocStatusReady)) || (config & kIocConfigEnable)) {
    a->ResetState = 34;
    return true;
  }
  // Requests are flushed only after the history bit has shown the reset, not when it was asked
  // for.
  AcquireAdapterLocks(a, 0, ctx);
  FlushOutstandingIo(a, 0, ctx);
  ReleaseAdapterLocks(a, 0, ctx);
  WriteRegister(a, a->WriteSequence, kHostDiagKeyClose);
  AckResetHistory(a);
  a->ResetState = 9;
  return true;
}

// State 20: how many queue pairs to create, and the cursor at the first map entry.
void PlanQueues(Ovx3AdapterExtension* a) {
  uint32_t count = 1;
  if (!a->CrashDump) {
    count = a->MaxOpRequestQueues < a->MaxOpReplyQueues ? a->MaxOpRequestQueues : a->MaxOpReplyQueues;
    // Tested before the processor clamp, so SingleQueue reflects the adapter's limit and not a
    // machine with one processor.
    if (count == 1) a->SingleQueue = 1;
    if (count > a->ActiveProcessors) count = a->ActiveProcessors;
  }
  if (a->RequestQueueDepth > a->MaxHostRequests) a->RequestQueueDepth = a->MaxHostRequests;
  if (a->ReplyQueueDepth > a->MaxHostRequests) a->ReplyQueueDepth = a->MaxHostRequests;
  a->QueuesToCreate = static_cast<uint16_t>(count);
  a->NextReplyQueueId = a->NextRequestQueueId = 0;
  a->CursorEntry = 0;
  a->RequestQueuesCreated = a->ReplyQueuesCreated = 0;
}

// State 21: the next map entry that gets a queue pair, or state 28 past the last.
void NextQueuePair(Ovx3AdapterExtension* a, CallerContext* ctx) {
  for (;; ++a->CursorEntry) {
    if (a->CursorEntry >= a->MapEntries || a->ReplyQueuesCreated > a->HighestMapEntry ||
        a->ReplyQueuesCreated >= a->QueuesToCreate) {
      // The cursor stands one past the last entry looked at, so stopping at 8 gives 7; the test
      // keeps 0 from wrapping.
      a->LastMapEntry = a->CursorEntry ? static_cast<uint16_t>(a->CursorEntry - 1) : 0;
      a->ResetState = 28;
      return;
    }
    ProcessorQueueMapEntry& e = a->ProcessorMap[a->CursorEntry];
    if (e.Vector >= a->MsixVectors) continue;
    // Ids start at 1 and have no gaps, so the number of queues created is also the last id given
    // out.
    a->NextReplyQueueId = static_cast<uint16_t>(a->ReplyQueuesCreated + 1);
    a->CursorKind = 1;
    uint32_t size = static_cast<uint32_t>(a->ReplyQueueDepth) * a->ReplyEntrySize;
    uint16_t node = a->CrashDump ? 0 : e.Node;
    uint16_t vector = a->CrashDump ? 0 : e.Vector;
    a->ResetState = CreateOperationalReplyQueue(a, a->NextReplyQueueId, vector, size, node, 0, ctx) ? 22 : 34;
    a->ResetWaitTicks = a->AdminReplyTimeout;
    return;
  }
}

// State 22: a creation reply.
void QueueCreated(Ovx3AdapterExtension* a, CallerContext* ctx) {
  ProcessorQueueMapEntry& e = a->ProcessorMap[a->CursorEntry];
  bool reply = a->CursorKind == 1;
  if (!a->QueueCreateOk) {
    LogAdapterEvent(a, reply ? a->NextReplyQueueId : a->NextRequestQueueId, kEventError,
                    reply ? "Create OP Reply Queue Failed" : "create OP Request Queue Failed", 0, ctx);
    a->InitFailureCode = reply ? kInitReplyQueueFailed : kInitRequestQueueFailed;
    a->ResetState = 34;
    return;
  }
  if (reply) {
    if (e.Vector < kMaxVectors) a->VectorToReplyQueue[a->CrashDump ? 0 : e.Vector] = a->NextReplyQueueId;
    e.ReplyQueueId = a->NextReplyQueueId;
    a->ReplyQueuesCreated = a->NextReplyQueueId;
    a->NextRequestQueueId = static_cast<uint16_t>(a->RequestQueuesCreated + 1);
    a->ResetState = 23;
    return;
  }
  e.RequestQueueId = a->NextRequestQueueId;
  a->RequestQueuesCreated = a->NextRequestQueueId;
  ++a->CursorEntry;
  a->ResetState = 21;
}

}  // namespace

// Each `break` goes round the loop into the new state at once; each `return` means a timer is
// armed or the run is over. `resetType` is used only by Enter. A soft reset without errors goes 5,
// 7, 9, 10, 11, 12, 13, 14, 31, 33, 26, 27, 15, 12, 17, 12, 18, 19, 25, 20, then 21 to 23 for each
// queue pair, 28 and 35, with stops in 29 and 30 for diagnostic buffers.
void StartAdapterReset(Ovx3AdapterExtension* a, uint32_t resetType, uint16_t, CallerContext* ctx) {
  uint16_t status = 0;
  for (;;) {
    if (a->KillRedirected) {
      // A kill while the machine ran: no second run, this one turns to the dead state.
      a->KillRedirected = 0;
      a->ResetType = kHostDiagFaultReset;
      a->ResetRetryCount = 4;
      a->ResetNextState = 36;
      // In state 36 the adapter is already being put down, so that is left to finish.
      if (a->ResetState != 36) a->ResetState = 5;
    }
    switch (a->ResetState) {
      case 0:
      case 1:
        Enter(a, resetType, ctx);
        if (a->ResetState == 0) {  // reason 0: nothing to do
          a->ResetActive = 0;
          ResumeAdapter(a, kPauseSoftReset, 0, ctx);
          if (a->ResetTimer) StorPortRequestTimer(a, a->ResetTimer, SoftResetTimerCallback, nullptr, 0, 0);
          return;
        }
        break;
      case 2:
      case 8:
        if (WaitOr(a, a->ResetNextState)) return;
        break;
      case 3:
        if (CountOutstandingIo(a, 0, ctx) == 0) {
          EndDrained(a, ctx);
          return;
        }
        if (WaitOr(a, 5)) return;
        break;
      case 4: {
        SetTraceEnable(&a->Trace, 0);
        // State 4 must be entered with kSaveTicks, as the elapsed time is worked out from it: the
        // test first holds when the count is down to 54.
        bool passed = kSaveTicks - a->ResetWaitTicks >= kSaveLeastTicks;
        bool saving = ReadRegister(a, a->HostDiagnostic) & kHostDiagSaveInProgress;
        // A save that never ends does not block recovery; at zero the reset goes ahead without it.
        if ((passed && !saving) || a->ResetWaitTicks == 0) {
          SetTraceEnable(&a->Trace, 1);
          a->ResetState = 5;
          break;
        }
        if (Wait(a)) return;
        break;
      }
      case 5:
        StartResetAction(a, ctx);
        break;
      case 6:
        if (ReadRegister(a, a->IocStatus) & kIocStatusFault) {
          a->SavedFaultCode = ReadRegister(a, a->FaultCode);
          a->ResetState = 36;
          // One more short tick after the fault is seen, before the adapter is declared dead.
          a->ResetWaitTicks = 1;
          if (Wait(a)) return;
          break;
        }
        if (a->ResetWaitTicks == 0) {
          a->ResetState = 36;
          // No fault came, so state 36 is told to disable the controller itself.
          a->DeadDisableState = 1;
          break;
        }
        if (Wait(a)) return;
        break;
      case 7:
        if (SoftResetDone(a, ctx)) {
          // StartResetAction set ResetActive; if it has been cleared since, the rebuild does not
          // start and the machine stops in state 9 without arming the timer.
          if (a->ResetState == 9 && !a->ResetActive) {
            a->ResetNextState = 35;
            return;
          }
          break;
        }
        if (a->ResetWaitTicks == 0) {
          LogAdapterEvent(a, 0, kEventError, "SoftReset: FW Failed Reset ACK by not toggling ResetHist bit; do KA", 0,
                          ctx);
          a->ResetRetryCount = 4;
          a->ResetState = 34;
          break;
        }
        if (Wait(a)) return;
        break;
      case 9:
        // The admin queue registers are written before the enable bit, so the controller comes up
        // with the queues in place.
        ReprogramAdminQueues(a);
        // A shutdown's request does not outlive the restart that follows it.
        WriteRegister(a, a->IocConfig,
                      (ReadRegister(a, a->IocConfig) & ~kIocConfigShutdownNormal) | kIocConfigEnable);
        a->IocEnabled = 1;
        Go(a, 10, a->ReadyTimeout, a->ResetNextState);
        break;
      case 10:
        if (ReadRegister(a, a->IocStatus) & kIocStatusReady) {
          a->ResetState = 11;
          break;
        }
        if (WaitOr(a, 34)) return;
        break;
      case 11:
        PostIocFacts(a);
        PostPolled(a, 13, ctx);
        break;
      case 12:
        if (PollOwnedAdminQueue(a, true, &status, ctx)) {
          if (IocStatusSuccess(status)) {
            a->ResetState = a->ResetNextState;
          } else {
            LogAdapterEvent(a, status, kEventError, "StartAdapterReset: Admin reply did not complete with Success status",
                            0, ctx);
            a->ResetState = 34;
          }
          break;
        }
        // The poll stops short at a kill, so go straight to the top of the loop, which handles it,
        // without spending a tick.
        if (a->KillRedirected) break;
        if (a->ResetWaitTicks == 0) {
          a->ResetNextState = 12;
          a->ResetState = 34;
          break;
        }
        if (Wait(a)) return;
        break;
      case 13:
        // The order matters: FitLaidOut runs only once the facts have been processed.
        if (!ProcessIocFacts(a, 0, ctx) || !FitLaidOut(a, ctx)) {
          a->ResetState = 34;
        } else if (!a->ScsiInitiator) {
          LogAdapterEvent(a, 0, kEventError, "StartAdapterReset Failed: Adapter is not a SCSI initiator", 0, ctx);
          a->ResetState = 34;
        } else {
          a->ResetState = 14;
        }
        break;
      case 14:
        ClearDriverTables(a, ctx);
        a->ResetState = 31;
        break;
      case 31:
        // Driver page 2 through the queue: the header's reply posts the page request.
        if (a->CrashDump) {
          a->DriverPage2Valid = 0;
          a->ResetState = 15;
          break;
        }
        a->ConfigReplyState = 1;
        a->ConfigPageNumber = 2;
        a->ConfigAction = kConfigActionCurrent;
        if (!ReadDriverPageAsync(a, 0, ctx)) {
          a->DriverPage2Valid = 0;
          a->ResetState = 15;
          break;
        }
        // Twice the usual timeout, for two round trips: header and page. ConfigReplyState reaches
        // 6 when the page is in and 7 on failure; failure goes to state 15 and skips the reposting
        // of diagnostic buffers.
        Go(a, 33, 2 * a->AdminReplyTimeout, 26);
        break;
      case 33:
        TakeReplies(a, ctx);
        if (a->ConfigReplyState == 6) {
          a->ResetState = a->ResetNextState;
          break;
        }
        if (a->ConfigReplyState == 7) {
          a->DriverPage2Valid = 0;
          a->ResetState = 15;
          break;
        }
        if (WaitOr(a, 34)) return;
        break;
      case 26:
      case 27: {
        bool first = a->ResetState == 26;
        DiagBuffer& d = a->Diag[first ? kDiagTrace : kDiagFirmware];
        uint32_t after = first ? 27 : 15;
        // Set beforehand, so an unwanted repost or a failed post simply moves on. Only a post that
        // was sent goes through state 29 first.
        a->ResetState = after;
        if (!RepostWanted(a, d, first ? kGlobalNoRepostBuffer1 : kGlobalNoRepostBuffer2)) break;
        if (PostDiagBuffer(a, first ? kDiagBufferTrace : kDiagBufferFirmware, d.Physical, d.Size, 0, ctx))
          Go(a, 29, a->AdminReplyTimeout, after);
        else
          TracePoint(a, first ? 672 : 673, nullptr, 0, ctx);
        break;
      }
      case 15:
        BuildIocInitRequest(a);
        a->AdminPolling = 1;
        PostPolled(a, 17, ctx);
        break;
      case 17:
        a->WatchdogTicks = 0;
        a->PrepareForResetTicks = 180;
        a->PrepareForResetActive = 0;
        // Spins until the flag goes from 0 to 1; the decrement below lets it go. The
        // acknowledgements held here belong to events from before the reset, so array, indexes and
        // count are cleared together under it.
        while (InterlockedCompareExchange(&a->EventAckSpin, 1, 0) != 0) {
        }
        memset(a->EventAcks, 0, sizeof a->EventAcks);
        a->EventAckWrite = a->EventAckRead = a->EventAckInFlight = 0;
        a->EventAckCount = 0;
        InterlockedDecrement(&a->EventAckSpin);
        PostHeaderOnly(a, HostTagInit, kFunctionEventNotification);
        PostPolled(a, 18, ctx);
        break;
      case 18:
        PostHeaderOnly(a, HostTagPortEnable, kFunctionPortEnable);
        // Raised before the post, so that a quick reply cannot be overwritten by it.
        a->PortEnablePending = 1;
        a->PortEnableOk = 0;
        if (!AdminQueueRequestPost(a, a->BringUpFrame.Virtual, 0, ctx)) {
          a->PortEnablePending = 0;
          a->ResetState = 34;
          break;
        }
        Go(a, 19, kPortEnableTicks, a->ResetNextState);
        break;
      case 19:
        // The machine gives the admin queue back here; from now on replies go through
        // PollAdminReplies.
        a->AdminPolling = 0;
        PollAdminReplies(a, ctx);
        if (!a->PortEnablePending) {
          if (a->PortEnableOk) {
            Go(a, 25, kQuietTicks, a->ResetNextState);
          } else {
            LogAdapterEvent(a, 0, kEventError, "PortEnable completed with Failed statusD", 0, ctx);
            a->ResetState = 34;
          }
          break;
        }
        if (a->ResetWaitTicks == 0) {
          a->PortEnablePending = 0;
          // Reason 20 is one of those that make the next StartResetAction save the firmware state
          // first, unless state 34 turns this attempt into a kill.
          a->ResetReason = 20;
          a->ResetState = 34;
          break;
        }
        if (Wait(a)) return;
        break;
      case 25:
        // Any reply starts the quiet period again: one that arrives with 3 ticks left puts the
        // count back to 20.
        if (PollAdminReplies(a, ctx)) a->ResetWaitTicks = kQuietTicks;
        if (WaitOr(a, 20)) return;
        break;
      case 20:
        PlanQueues(a);
        a->ResetState = 21;
        break;
      case 21:
        NextQueuePair(a, ctx);
        break;
      case 22:
        PollAdminReplies(a, ctx);
        if (!a->QueueCreatePending) {
          QueueCreated(a, ctx);
          break;
        }
        if (a->ResetWaitTicks == 0) {
          bool reply = a->CursorKind == 1;
          // Cleared by hand, as no reply did it, so the next attempt does not begin with a
          // creation still pending.
          a->QueueCreatePending = 0;
          LogAdapterEvent(a, reply ? a->NextReplyQueueId : a->NextRequestQueueId, kEventError,
                          reply ? "Create OP reply Queue TIMEDOUT" : "Create OP Request Queue TIMEDOUT", 0, ctx);
          a->InitFailureCode = reply ? kInitReplyQueueTimeout : kInitRequestQueueTimeout;
          a->ResetState = 34;
          break;
        }
        if (Wait(a)) return;
        break;
      case 23: {
        ProcessorQueueMapEntry& e = a->ProcessorMap[a->CursorEntry];
        a->CursorKind = 0;
        uint32_t size = static_cast<uint32_t>(a->RequestQueueDepth) * a->RequestEntrySize;
        uint16_t node = a->CrashDump ? 0 : e.Node;
        a->ResetState = CreateOperationalRequestQueue(a, a->NextRequestQueueId, a->NextReplyQueueId, size, node, 0, ctx)
                            ? 22
                            : 34;
        // The request queue gets a full timeout of its own, not what the reply queue left over.
        a->ResetWaitTicks = a->AdminReplyTimeout;
        break;
      }
      case 28:
        // The pristine map that later resets start from holds the new queue ids.
        if (a->QueueMapSaved && a->ProcessorMap)
          memcpy(a->QueueMapSaved, a->ProcessorMap, sizeof(ProcessorQueueMapEntry) * a->MapEntries);
        a->ResetState = 35;
        if (!a->CrashDump) {
          PostTraceDiagBuffer(a, 0, ctx);
          if (a->DiagPostPending) Go(a, 29, a->AdminReplyTimeout, 35);
        }
        break;
      case 29:
        TakeReplies(a, ctx);
        if (!a->DiagPostPending) {
          a->ResetState = a->ResetNextState;
          break;
        }
        if (a->ResetWaitTicks == 0) {
          a->DiagPostPending = 0;
          a->ResetState = 34;
          break;
        }
        if (Wait(a)) return;
        break;
      case 30:
        TakeReplies(a, ctx);
        if (a->DiagReleaseState == 2 || a->DiagReleaseState == 3) {
          const auto* release = reinterpret_cast<const DiagBufferReleaseRequest*>(a->DiagFrame.Virtual);
          // The buffer's type is read back from the release request, which is still in the
          // diagnostic frame.
          if (DiagBuffer* d = DiagBufferOfType(a, release->BufferType)) d->State = kDiagReleased;
          a->ResetState = a->ResetNextState;
          break;
        }
        if (a->ResetWaitTicks == 0) {
          LogAdapterEvent(a, 0, kEventInformation, "Diag Buffer release request is Timed out", 0, ctx);
          TracePoint(a, 626, nullptr, 0, ctx);
          const auto* release = reinterpret_cast<const DiagBufferReleaseRequest*>(a->DiagFrame.Virtual);
          // Marked released even though no answer came; otherwise state 5 would find it posted and
          // wait for it again.
          if (DiagBuffer* d = DiagBufferOfType(a, release->BufferType)) d->State = kDiagReleased;
          a->ResetState = 34;
          break;
        }
        if (Wait(a)) return;
        break;
      case 34:
        // From 0, the first and second failures try again and the third kills. Both outcomes go on
        // through state 5, where the changed type selects the diagnostic fault and the reason
        // selects its short wait.
        if (++a->ResetRetryCount > 2) {
          LogAdapterEvent(a, a->ResetRetryCount, kEventError, "SoftReset Failed-Start KillAdapter", 0, ctx);
          a->ResetNextState = 36;
          a->ResetReason = kKillResetFailed;
          a->ResetType = kHostDiagFaultReset;
          a->ShutdownState = 0;
          a->AdapterState = kAdapterDead;
        }
        a->ResetState = 5;
        break;
      case 35:
        Succeed(a, ctx);
        return;
      case 36:
        // DeadDisableState goes from 1 to 2 to 0: clear the enable bit once, wait for the ready
        // bit to drop, then finish. If the count runs out first, the adapter is declared dead
        // anyway. A controller that did fault arrives with 0 and skips this.
        if (a->DeadDisableState == 1) {
          WriteRegister(a, a->IocConfig, ReadRegister(a, a->IocConfig) & ~kIocConfigEnable);
          a->IocEnabled = 0;
          a->DeadDisableState = 2;
          a->ResetWaitTicks = a->ReadyTimeout;
        }
        if (a->DeadDisableState == 2 && (ReadRegister(a, a->IocStatus) & kIocStatusReady) && a->ResetWaitTicks) {
          if (Wait(a)) return;
          break;
        }
        a->DeadDisableState = 0;
        Die(a, ctx);
        return;
      default: {
        uint32_t state = a->ResetState;
        TracePoint(a, 568, &state, sizeof state, ctx);
        EtwLogMessage(a, &state, sizeof state, kEventError,
                      "Kill Adapter (Driver) - Invalid state detected in Soft Reset state machine", 0, ctx);
        // Back to 0 before the kill, so that a reset started for it begins at Enter and not in the
        // bad state again.
        a->ResetState = 0;
        KillAdapter(a, kKillBadResetState, 0, ctx);
        return;
      }
    }
  }
}

void SoftResetTimerCallback(PVOID deviceExtension, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerTimer, 0};
  // A tick may still arrive after the run has ended. State 0 would otherwise start a whole new
  // reset through Enter.
  if (adapter->ResetState == 0 || adapter->AdapterKilled) return;
  StartAdapterReset(adapter, adapter->ResetType, 0, &ctx);
}

}  // namespace ovx3
