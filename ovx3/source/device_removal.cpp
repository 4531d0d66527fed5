// The device-removal machine: one pass over the removal table per call. Each entry goes
//   1 send task management (target reset) → 2 send IO UNIT CONTROL (remove, or acknowledge a
//   hidden device) → 3 finish → 4 finished,
// one admin round trip per step; the pass holds the task-management slot meanwhile, so devices
// are removed one at a time. Every step reply, a resume and the watchdog run the next pass.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

enum RemovalState : uint32_t { kNone = 0, kSendTaskMgmt = 1, kSendIoUnitControl = 2, kFinish = 3, kFinished = 4 };

bool TakeTaskMgmtSlot(Ovx3AdapterExtension* adapter) {
  return InterlockedCompareExchangePointer(&adapter->HeldTmRequest, reinterpret_cast<PVOID>(kHeldByRemoval),
                                           nullptr) == nullptr;
}

void DropTaskMgmtSlot(Ovx3AdapterExtension* adapter) {
  adapter->HeldTmRequest = nullptr;
  adapter->TmIssuedByDriver = 0;
}

// Posts the prepared removal frame; true when the adapter has it.
bool PostRemovalFrame(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  adapter->TmTimeoutTicks = 60;
  adapter->TmIssuedByDriver = 1;
  return AdminQueueRequestPost(adapter, adapter->RemovalFrame.Virtual, callerTag, ctx);
}

bool SendTaskMgmt(Ovx3AdapterExtension* adapter, const RemovalEntry& r, uint16_t callerTag, CallerContext* ctx) {
  memset(adapter->RemovalFrame.Virtual, 0, kAdminFrameSize);
  auto* frame = reinterpret_cast<TaskMgmtRequest*>(adapter->RemovalFrame.Virtual);
  frame->Header.HostTag = HostTagDeviceRemoval;
  frame->Header.Function = kFunctionScsiTaskMgmt;
  frame->DevHandle = r.DevHandle;
  frame->TaskType = kTaskTypeTargetReset;
  return PostRemovalFrame(adapter, callerTag, ctx);
}

bool SendIoUnitControl(Ovx3AdapterExtension* adapter, const RemovalEntry& r, uint16_t callerTag, CallerContext* ctx) {
  memset(adapter->RemovalFrame.Virtual, 0, kAdminFrameSize);
  auto* frame = reinterpret_cast<IoUnitControlRequest*>(adapter->RemovalFrame.Virtual);
  frame->Header.HostTag = HostTagDeviceRemoval;
  frame->Header.Function = kFunctionIoUnitControl;
  frame->Operation = r.Reason == kRemovalAckHidden ? kIoUnitAckHiddenDevice : kIoUnitRemoveDevice;
  frame->DevHandle = r.DevHandle;
  return PostRemovalFrame(adapter, callerTag, ctx);
}

// State 1 or 2 of one entry: true when its request went out (the pass then waits for the reply).
bool SendStep(Ovx3AdapterExtension* adapter, RemovalEntry& r, uint16_t callerTag, CallerContext* ctx) {
  bool taskMgmt = r.State == kSendTaskMgmt;
  const char* failed = taskMgmt ? "Posting TM for device Remove-Hide failed" : "Posting IOU for device Remove failed";
  uint32_t trace = taskMgmt ? 546 : 547;
  if (!TakeTaskMgmtSlot(adapter)) {
    TracePoint(adapter, 546, &r.DevHandle, sizeof r.DevHandle, ctx);
    LogAdapterEvent(adapter, r.DevHandle, kEventError, "Posting TM for device Remove-Hide failed", callerTag, ctx);
    return false;
  }
  bool posted = taskMgmt ? SendTaskMgmt(adapter, r, callerTag, ctx) : SendIoUnitControl(adapter, r, callerTag, ctx);
  if (!posted) {
    DropTaskMgmtSlot(adapter);
    TracePoint(adapter, trace, &r.DevHandle, sizeof r.DevHandle, ctx);
    LogAdapterEvent(adapter, r.DevHandle, kEventError, failed, callerTag, ctx);
    return false;
  }
  r.State = taskMgmt ? kSendIoUnitControl : kFinish;
  return true;
}

// State 3: the device is gone (or hidden); true when it was the last pending removal.
bool FinishEntry(Ovx3AdapterExtension* adapter, uint32_t index, RemovalEntry& r, uint16_t callerTag,
                 CallerContext* ctx) {
  if (r.Reason == kRemovalRemove) adapter->Devices[index].DevHandle = 0;
  CheckGlobalTrigger(adapter, 4, callerTag, ctx);
  LogAdapterEvent(adapter, r.DevHandle, kEventInformation, "Device Removed Completely", callerTag, ctx);
  TracePoint(adapter, 259, &index, sizeof index, ctx);
  r.State = kFinished;
  r.DevHandle = 0;
  if (InterlockedDecrement(&adapter->PendingRemovals) <= 0) {
    adapter->PendingRemovals = 0;
    TracePoint(adapter, 260, nullptr, 0, ctx);
    LogAdapterEvent(adapter, 0, kEventInformation, "All devices have been removed/Hidden", callerTag, ctx);
    adapter->BusRescanPending = 1;
    return true;
  }
  TracePoint(adapter, 261, nullptr, 0, ctx);
  LogAdapterEvent(adapter, 0, kEventInformation, "we have not handled everything; returing back in loop", callerTag,
                  ctx);
  return false;
}

}  // namespace

uint32_t DeviceRemovalFsm(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  if (adapter->PendingRemovals <= 0 || adapter->RemovalPassRunning) {
    TracePoint(adapter, 654, nullptr, 0, ctx);
    return 0;
  }
  if (adapter->ResetActive) {
    TracePoint(adapter, 655, nullptr, 0, ctx);
    return 0;
  }
  adapter->RemovalPassRunning = 1;
  bool handled = false;
  for (uint32_t index = 0; adapter->Removals && index < adapter->MaxDevices; ++index) {
    RemovalEntry& r = adapter->Removals[index];
    if (!r.DevHandle) continue;
    switch (r.State) {
      case kNone:
        TracePoint(adapter, 556, &index, sizeof index, ctx);
        EtwLogMessage(adapter, &index, sizeof index, kEventError, "Kill Adapter (Driver) - Incorrect Device Setup",
                      callerTag, ctx);
        adapter->RemovalPassRunning = 0;
        KillAdapter(adapter, kKillBadDeviceSetup, callerTag, ctx);
        return 0;
      case kSendTaskMgmt:
      case kSendIoUnitControl:
        handled = true;
        if (SendStep(adapter, r, callerTag, ctx)) return 0;  // the reply runs the next pass
        break;
      case kFinish:
        handled = true;
        if (FinishEntry(adapter, index, r, callerTag, ctx)) {
          adapter->RemovalPassRunning = 0;
          return 0;
        }
        break;
      default:
        break;
    }
  }
  if (!handled) TracePoint(adapter, 669, nullptr, 0, ctx);
  adapter->RemovalPassRunning = 0;
  return 0;
}

}  // namespace ovx3
