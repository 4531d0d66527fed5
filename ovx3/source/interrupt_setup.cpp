// How replies reach the processors: message information, performance options (per-request vector
// selection), which processor each vector serves, DPCs or the interrupt routine only, who masks
// MSI-X vectors; then passive initialisation creates the operational queues and starts the timers.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// The flags applied when the port offers them; only the full sets with message targets are used.
constexpr ULONG kPerfWanted = STOR_PERF_DPC_REDIRECTION | STOR_PERF_COMPLETE_ON_REQUEST_PROCESSOR |
                              STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO |
                              STOR_PERF_INTERRUPT_MESSAGE_RANGES | STOR_PERF_ADV_CONFIG_LOCALITY;
// The offered flags must equal one of these two sets exactly; they differ only in bit 0x80. A port
// that offers just a part, such as 0x1C, leaves the options unapplied.
constexpr ULONG kPerfApplied = 0x1D, kPerfAppliedOnProcessor = 0x9D;

// PerRequestVector is cleared first and set again only at the very end, so each early return
// leaves the adapter on a single reply queue. The port is called twice: with TRUE to learn what it
// supports, then with FALSE to apply the choice.
void ChoosePerformanceOptions(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  adapter->PerRequestVector = 0;
  PERF_CONFIGURATION_DATA& perf = adapter->PerfOptions;
  memset(&perf, 0, sizeof perf);
  perf.Version = STOR_PERF_VERSION;
  perf.Size = sizeof perf;
  if (StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, adapter, TRUE, &perf) !=
      STOR_STATUS_SUCCESS)
    return;
  ULONG supported = perf.Flags;
  ULONG flags = supported & kPerfWanted;
  if (flags & STOR_PERF_COMPLETE_ON_REQUEST_PROCESSOR) adapter->CompleteOnProcessor = 1;
  if (flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) {
    // The range is inclusive: 8 vectors give messages 0 to 7. Without vectors the last number is 0
    // instead of wrapping around.
    perf.FirstRedirectionMessageNumber = 0;
    perf.LastRedirectionMessageNumber = adapter->MsixVectors ? adapter->MsixVectors - 1u : 0;
  }
  if (flags & STOR_PERF_ADV_CONFIG_LOCALITY) {
    // The relationship buffer takes one 16-byte target per vector (128 × 16 fit in its 8192).
    memset(adapter->RelationBuffer.Virtual, 0, 16u * adapter->MsixVectors);
    // The port writes the targets here when the options are applied, and PlaceVectors reads them
    // from the same buffer. The entries were zeroed first, so one that is not filled in has an
    // empty mask and is skipped.
    perf.MessageTargets = reinterpret_cast<PGROUP_AFFINITY>(adapter->RelationBuffer.Virtual);
  }
  if (flags != kPerfApplied && flags != kPerfAppliedOnProcessor) return;
  perf.Flags = flags;
  ULONG status = StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, adapter, FALSE, &perf);
  if (status != STOR_STATUS_SUCCESS) {
    TracePoint(adapter, 624, &status, sizeof status, ctx);
    LogAdapterEvent(adapter, status, kEventInformation, "StorPortInitializePerfOpts failed, Numa Disabled",
                    callerTag, ctx);
    return;
  }
  adapter->PerRequestVector = 1;
}

// Each vector goes to the first processor its targets name, when that processor has none yet.
void PlaceVectors(Ovx3AdapterExtension* adapter) {
  auto* targets = reinterpret_cast<const GROUP_AFFINITY*>(adapter->RelationBuffer.Virtual);
  uint32_t placed = 0;
  for (uint32_t v = 0; v < adapter->MsixVectors; ++v) {
    const GROUP_AFFINITY& t = targets[v];
    // Also needed by the next statement, as the count of trailing zeros is undefined for 0.
    if (!t.Mask) continue;
    // The lowest processor in the mask counts, numbered across groups: group 1 with mask 0x30
    // gives kProcessorsPerGroup + 4.
    uint32_t processor = uint32_t{t.Group} * kProcessorsPerGroup + static_cast<uint32_t>(__builtin_ctzll(t.Mask));
    if (processor >= adapter->MapEntries) continue;
    ProcessorQueueMapEntry& e = adapter->ProcessorMap[processor];
    // The first vector to name a processor keeps it. A later one with the same first processor is
    // not moved to another bit of its mask and stays out of PlacedVectors.
    if (e.Vector != kNoVector) continue;
    e.Vector = static_cast<uint16_t>(v);
    ++placed;
  }
  adapter->PlacedVectors = placed;
}

// Tries the port's mask function on message 0 and unmasks it at once when that worked. The result
// decides whether vectors are later masked through StorPort or through the MSI-X table.
void ProbeMsixMasking(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  ULONG status = StorPortExtendedFunction(ExtFunctionMaskMsixInterrupt, adapter, ULONG{0}, TRUE);
  if (status == STOR_STATUS_NOT_IMPLEMENTED) {
    adapter->MsixMaskSupport = 0;
    TracePoint(adapter, 272, &status, sizeof status, ctx);
    LogAdapterEvent(adapter, status, kEventInformation,
                    "SPMaskMsixInterrupt API is unsupported in current OS, alternative used", callerTag, ctx);
  } else if (status != STOR_STATUS_SUCCESS) {
    adapter->MsixMaskSupport = 0;
    TracePoint(adapter, 591, &status, sizeof status, ctx);
    LogAdapterEvent(adapter, status, kEventWarning, "Call to SPMaskMsixInterrupt is unsuccessful at SOD", callerTag,
                    ctx);
  } else {
    adapter->MsixMaskSupport = 1;
    StorPortExtendedFunction(ExtFunctionMaskMsixInterrupt, adapter, ULONG{0}, FALSE);
    LogAdapterEvent(adapter, 0, kEventInformation, "SPMaskMsixInterrupt API is supported", callerTag, ctx);
  }
}

}  // namespace

BOOLEAN HwInitialize(PVOID deviceExtension) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerHwInitialize, 1};
  InitializeInterrupts(adapter, 0, &ctx);
  adapter->BusRescanPending = 0;
  return TRUE;
}

// Settles the interrupt mode in steps that depend on each other: message information, options,
// placement, then DPC and mask support. Failures here only select a simpler mode, and the function
// returns 1 in every case.
ULONG InitializeInterrupts(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  MESSAGE_INTERRUPT_INFORMATION info;
  memset(&info, 0, sizeof info);
  ULONG status = StorPortExtendedFunction(ExtFunctionGetMessageInterruptInformation, adapter, ULONG{0}, &info);
  if (status != STOR_STATUS_SUCCESS) {
    adapter->PerRequestVector = 0;
    TracePoint(adapter, 625, &status, sizeof status, ctx);
    LogAdapterEvent(adapter, status, kEventInformation, "StorPortGetMSIInfo failed, Numa Disabled", callerTag, ctx);
  } else {
    adapter->MsiAvailable = 1;
  }
  // The options are negotiated only before the adapter is first up. A later run keeps the earlier
  // result and places the vectors again from the stored targets.
  if (adapter->PerRequestVector && !adapter->AdapterUp) ChoosePerformanceOptions(adapter, callerTag, ctx);

  if (adapter->PerRequestVector) {
    PlaceVectors(adapter);
  } else {
    // Without per-request vectors there is one reply queue, and map entry 0 points to vector 0.
    adapter->MaxOpReplyQueues = 1;
    adapter->ProcessorMap[0].Vector = 0;
  }
  if (StorPortExtendedFunction(ExtFunctionThreadedDpcSupported, adapter) == STOR_STATUS_NOT_IMPLEMENTED)
    adapter->InterruptRoutineOnly = 1;
  ProbeMsixMasking(adapter, callerTag, ctx);
  uint32_t summary[5] = {adapter->MsiAvailable, adapter->PerRequestVector, adapter->PlacedVectors,
                         adapter->InterruptRoutineOnly, adapter->MsixMaskSupport};
  TracePoint(adapter, 304, summary, sizeof summary, ctx);

  // In a crash dump the queues are created right here instead of in the passive routine, and
  // replies are handled in the interrupt routine alone. The watchdog period is 1000000
  // microseconds, one second.
  if (adapter->CrashDump) {
    CreateOperationalQueues(adapter, callerTag, ctx);
    adapter->AdapterUp = 1;
    adapter->AdapterStarted = 1;
    adapter->InterruptRoutineOnly = 1;
    StorPortNotification(RequestTimerCall, adapter, WatchdogTimerCallback, ULONG{1000000});
  } else {
    BOOLEAN enabled = FALSE;
    StorPortNotification(EnablePassiveInitialization, adapter, HwPassiveInitializeRoutine, &enabled);
  }
  AckResetHistory(adapter);
  adapter->RetryCount = 0;
  return 1;
}

BOOLEAN HwPassiveInitializeRoutine(PVOID deviceExtension) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerPassiveInit, 1};
  // Fails before any DPC, timer or started flag is set up.
  if (!CreateOperationalQueues(adapter, 0, &ctx)) return FALSE;

  // Each DPC object is initialised before its ready flag is set, so code that tests the flag does
  // not issue an unprepared object.
  StorPortNotification(InitializeDpc, adapter, &adapter->EventLogDpcObject, EventLogDpc);
  adapter->EventLogDpcReady = 1;
  StorPortNotification(IssueDpc, adapter, &adapter->EventLogDpcObject, nullptr, nullptr, nullptr);
  StorPortNotification(InitializeDpc, adapter, &adapter->PauseDpcObject, PauseDpc);
  adapter->PauseDpcReady = 1;
  ApplyPauses(adapter, &ctx);  // what events asked for before the DPC existed

  memset(adapter->VectorDpcs, 0, sizeof adapter->VectorDpcs);
  adapter->LastCoalesceControl = 0;
  adapter->CoalescingDisabled = 0;
  // Covers all kMaxVectors entries, not just the vectors in use, because the rate timer walks the
  // same range.
  for (uint32_t v = 0; v < kMaxVectors; ++v) {
    adapter->Vectors[v].Outstanding = 0;
    adapter->Vectors[v].InService = 0;
    if (!adapter->InterruptRoutineOnly)
      StorPortNotification(InitializeThreadedDpc, adapter, &adapter->VectorDpcs[v], ReplyQueueDpc);
    IoRateRecord& rate = adapter->IoRate[v];
    memset(rate.Samples, 0, sizeof rate.Samples);
    rate.Sum = 0;
    // Oldest and newest start one step apart in the 16-sample ring. The first timer tick takes
    // sample 0 out of the sum, moves oldest to 1 and newest to 0, and stores the new value there.
    rate.Oldest = 0;
    rate.Newest = 15;
    // The same value with which the rate timer switches coalescing off for a vector, so register
    // and CoalescingOn agree from the start. Vector 3 gives 0x40030000.
    WriteRegister(adapter, adapter->CoalesceControl, 0x40000000u + v * 65536u);
    adapter->CoalescingOn[v] = 0;
  }

  adapter->StopRequested = 0;
  // The adapter is declared up only after the vector state and DPCs are ready.
  adapter->AdapterUp = 1;
  adapter->AdapterStarted = 1;
  StorPortNotification(RequestTimerCall, adapter, WatchdogTimerCallback, ULONG{1000000});
  if (adapter->IoRateTimer) {
    // Fires once after 2000 microseconds; the callback requests the next run itself. A failure is
    // traced but does not fail the initialisation.
    ULONG status = StorPortRequestTimer(adapter, adapter->IoRateTimer, IoRateTimerCallback, nullptr, 2000, 0);
    if (status != STOR_STATUS_SUCCESS) TracePoint(adapter, 604, &status, sizeof status, &ctx);
  }
  return TRUE;
}

}  // namespace ovx3
