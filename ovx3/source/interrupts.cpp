// The interrupt routines, the per-vector DPC that takes over a loaded vector while it is masked,
// and the 2 ms timer that switches interrupt coalescing by each vector's load.
#include "adapter.h"

namespace ovx3 {

namespace {

constexpr LONG kDpcThreshold = 100;     // outstanding requests above which the DPC walks
constexpr uint32_t kBusyAverage = 4;    // moving average from which a vector coalesces
constexpr uint32_t kVectorControl = 12;  // offset of the vector-control dword in an MSI-X entry

// An MSI-X table entry has 16 bytes, so the control dword of vector 3 lies 16 * 3 + 12 = 60 bytes
// into the table.
PULONG VectorControlRegister(Ovx3AdapterExtension* adapter, uint32_t vector) {
  return reinterpret_cast<PULONG>(adapter->RegisterBase + adapter->MsixTableOffset + 16u * vector + kVectorControl);
}

// Masks a vector (or unmasks it again): StorPort's mask function, else the MSI-X table itself.
void SetVectorMask(Ovx3AdapterExtension* adapter, uint32_t vector, bool mask, CallerContext* ctx) {
  if (!adapter->MsixMaskSupport) {
    // Bit 0 is the mask bit. The other bits come from the saved value, so the register need not be
    // read; with a table offset of 0 nothing is written.
    uint32_t saved = adapter->SavedVectorControl[vector];
    if (adapter->MsixTableOffset)
      WriteRegister(adapter, VectorControlRegister(adapter, vector), mask ? saved | 1u : saved & ~1u);
    return;
  }
  ULONG status = StorPortExtendedFunction(ExtFunctionMaskMsixInterrupt, adapter, ULONG{vector}, mask ? TRUE : FALSE);
  if (status == STOR_STATUS_SUCCESS) return;
  LogAdapterEvent(adapter, status, kEventError,
                  mask ? "ThreadedDPC Call to StorPortMaskMsixInterrupt unsuccessful"
                       : "ThreadedDPC Call to StorPortUnMaskMsixInterrupt unsuccessful",
                  0, ctx);
  TracePoint(adapter, mask ? 591 : 590, &status, sizeof status, ctx);
}

// One processor at a time serves a vector: whoever claims its in-service flag walks it.
BOOLEAN ServeVector(Ovx3AdapterExtension* adapter, volatile LONG* inService, uint16_t vector, CallerContext* ctx) {
  // When another processor already walks the vector, the interrupt is reported as handled, because
  // that processor is taking care of the queue.
  if (InterlockedCompareExchange(inService, 1, 0) != 0) return TRUE;
  BOOLEAN handled = ProcessReplyQueue(adapter, 1, 0, vector, ctx);
  InterlockedExchange(inService, 0);
  return handled;
}

void SetCoalescing(Ovx3AdapterExtension* adapter, uint32_t value) {
  WriteRegister(adapter, adapter->CoalesceControl, value);
}

}  // namespace

BOOLEAN HwInterrupt(PVOID deviceExtension) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerInterrupt, 0};
  return ServeVector(adapter, &adapter->LineInService, 0, &ctx);
}

BOOLEAN HwMSInterruptRoutine(PVOID deviceExtension, ULONG messageId) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerInterrupt, 0};
  // The message number indexes the per-vector arrays, so it is checked first.
  if (messageId >= kMaxVectors) return FALSE;
  PerVectorState& v = adapter->Vectors[messageId];
  if (v.Outstanding <= kDpcThreshold || adapter->InterruptRoutineOnly)
    return ServeVector(adapter, &v.InService, static_cast<uint16_t>(messageId), &ctx);
  // A loaded vector: masked, and walked by its DPC within the DPC budget.
  SetVectorMask(adapter, messageId, true, &ctx);
  // Issued only after masking. The vector stays masked while the DPC walks the queue, and the DPC
  // unmasks it when it has finished.
  StorPortNotification(IssueDpc, adapter, &adapter->VectorDpcs[messageId],
                       reinterpret_cast<PVOID>(static_cast<uintptr_t>(messageId)), nullptr, nullptr);
  return TRUE;
}

void ReplyQueueDpc(PSTOR_DPC, PVOID deviceExtension, PVOID argument, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerReplyDpc, 0};
  auto vector = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(argument));
  if (vector >= kMaxVectors) return;
  PerVectorState& v = adapter->Vectors[vector];
  if (InterlockedCompareExchange(&v.InService, 1, 0) != 0) return;

  // The deadline is in ticks: the smaller of the two watchdog counts, or 500 when they cannot be
  // had, less 25 so that the walk ends before the limit. The default gives now + 475.
  int64_t budget = 500;
  STOR_DPC_WATCHDOG_INFORMATION info = {};
  if (StorPortExtendedFunction(ExtFunctionGetDpcWatchdogInformation, adapter, &info) == STOR_STATUS_SUCCESS)
    budget = info.DpcTimeCount < info.DpcWatchdogCount ? info.DpcTimeCount : info.DpcWatchdogCount;
  LARGE_INTEGER now;
  StorPortQueryTickCount(adapter, &now);
  ProcessReplyQueue(adapter, 0, now.QuadPart + budget - 25, vector, &ctx);

  // The flag is released before the vector is unmasked, so that an interrupt arriving right after
  // the unmasking can claim it. The trace records a flag that was no longer set.
  if (InterlockedCompareExchange(&v.InService, 0, 1) != 1) TracePoint(adapter, 589, &vector, sizeof vector, &ctx);
  SetVectorMask(adapter, vector, false, &ctx);
}

void IoRateTimerCallback(PVOID deviceExtension, PVOID) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerTimer, 0};
  uint32_t busy = 0, total = 0;
  for (uint32_t v = 0; v < kMaxVectors; ++v) {
    IoRateRecord& rate = adapter->IoRate[v];
    // Keeps the sum of the 16 samples by exchanging one value instead of adding all up again. A
    // vector counts as busy from a sum of 64, an average of 4.
    rate.Sum -= rate.Samples[rate.Oldest];
    rate.Oldest = static_cast<uint8_t>((rate.Oldest + 1) % 16);
    rate.Newest = static_cast<uint8_t>((rate.Newest + 1) % 16);
    rate.Samples[rate.Newest] = static_cast<uint8_t>(adapter->Vectors[v].Outstanding);
    rate.Sum += rate.Samples[rate.Newest];
    uint32_t average = rate.Sum / 16;
    if (average >= kBusyAverage) {
      ++busy;
      total += average;
      // The register is written only when a vector changes between busy and quiet, not on each
      // tick.
      if (!adapter->CoalescingOn[v]) {
        SetCoalescing(adapter, 0xC0000000u + v * 65536u);
        adapter->CoalescingOn[v] = 1;
      }
    } else if (adapter->CoalescingOn[v]) {
      SetCoalescing(adapter, 0x40000000u + v * 65536u);
      adapter->CoalescingOn[v] = 0;
    }
  }
  if (busy) {
    // Half the mean load of the busy vectors sets the depth, and the timeout grows with it.
    // Averages of 10 and 30 give 40 / 2 / 2 = 10, hence timeout 16 and the value 0xE000100A.
    // Samples are bytes, so the depth is at most 127.
    uint32_t a = total / busy / 2;
    uint32_t timeout = a < 5 ? 8 : a < 8 ? 12 : a < 15 ? 16 : 24;
    adapter->LastCoalesceControl = 0xE0000000u + timeout * 256u + (a % 256u);
    SetCoalescing(adapter, adapter->LastCoalesceControl);
    adapter->CoalescingDisabled = 0;
  } else if (!adapter->CoalescingDisabled) {
    // Written once when the last busy vector goes quiet; CoalescingDisabled keeps idle ticks from
    // repeating it.
    adapter->LastCoalesceControl = 0x60000000u;
    SetCoalescing(adapter, adapter->LastCoalesceControl);
    adapter->CoalescingDisabled = 1;
  }
  // The timer runs only once per request, so each run has to arm the next.
  ULONG status = StorPortRequestTimer(adapter, adapter->IoRateTimer, IoRateTimerCallback, nullptr, 2000, 0);
  if (status != STOR_STATUS_SUCCESS) TracePoint(adapter, 604, &status, sizeof status, &ctx);
}

}  // namespace ovx3
