// Task management: OS device and LUN resets go to the IOC one at a time (the others wait in a ring
// of 100), a timed-out pass-through gets a target reset of its device, and an OS bus reset gives
// the outstanding requests three minutes before the adapter is reset.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Sends task-management requests to the IOC through a single slot, HeldTmRequest, which is claimed
// by compare-exchange. While it is taken, OS resets wait in the PendingResets ring, where a null
// entry is free and both indices wrap to 0 at kPendingResetEntries. CompleteTaskMgmtReply frees
// the slot and starts the next waiting reset. A pass-through reset that cannot be sent ends in a
// reset of the whole adapter, and HwResetBus starts one directly when nothing speaks against it.
void Advance(uint8_t* index) { *index = static_cast<uint8_t>(*index + 1 == kPendingResetEntries ? 0 : *index + 1); }

// Builds the message in the request's own context, overwriting the frame that was there, so the
// context must stay valid until the message is posted.
void BuildTaskMgmt(RequestContext* context, uint16_t tag, uint16_t handle, uint8_t type) {
  memset(context->Frame, 0, sizeof context->Frame);
  auto* frame = reinterpret_cast<TaskMgmtRequest*>(context->Frame);
  frame->Header.HostTag = tag;
  frame->Header.Function = kFunctionScsiTaskMgmt;
  frame->DevHandle = handle;
  frame->TaskType = type;
  // The LUN goes into the second byte of the LUN field: LUN 5 gives 00 05 and then zeros. A target
  // reset leaves the field zero.
  if (type == kTaskTypeLunReset) frame->Lun[1] = context->Lun;
}

// Looks at every entry, whatever the indices say, so it finds the request anywhere in the ring.
bool InRing(const Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb) {
  for (PSTORAGE_REQUEST_BLOCK waiting : a->PendingResets)
    if (waiting == srb) return true;
  return false;
}

// Only traces and logs; it changes no adapter state. A null data pointer is passed on with length
// 0.
void BackOut(Ovx3AdapterExtension* a, uint32_t trace, const char* message, const uint32_t* data, CallerContext* ctx) {
  TracePoint(a, trace, data, data ? sizeof *data : 0, ctx);
  EtwLogMessage(a, data, data ? sizeof *data : 0, kEventInformation, message, 0, ctx);
}

}  // namespace

// Called with the adapter locks held. It returns 1 on every path: the request is sent, kept, or
// already completed with an error.
uint32_t QueueOsResetRequest(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                             CallerContext* ctx) {
  RequestContext* context = ContextOf(srb);
  if (!context) {
    TracePoint(a, 524, nullptr, 0, ctx);
    CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_ERROR);
    return 1;
  }
  uint32_t address[3] = {context->Path, context->Target, context->Lun};
  TracePoint(a, srb->SrbFunction == SRB_FUNCTION_RESET_LOGICAL_UNIT ? 0x402 : 0x403, address, sizeof address, ctx);
  // Claims the slot if it is free. From then on SendOsTaskManagement owns the request and
  // completes it if it cannot be sent.
  if (InterlockedCompareExchangePointer(&a->HeldTmRequest, srb, nullptr) == nullptr) {
    a->TmIssuedByDriver = 0;
    SendOsTaskManagement(a, srb, callerTag, ctx);
    return 1;
  }
  // A request handed in again while it is held or waiting must not be queued twice, or it would be
  // completed twice.
  if (a->HeldTmRequest == srb) {
    TracePoint(a, 0x20001, nullptr, 0, ctx);
    return 1;
  }
  if (InRing(a, srb)) {
    TracePoint(a, 0x20002, nullptr, 0, ctx);
    return 1;
  }
  // Entries are filled and emptied in the same order, so an occupied entry at the write index
  // means the ring is full.
  if (!a->PendingResets[a->PendingResetWrite]) {
    a->PendingResets[a->PendingResetWrite] = srb;
    Advance(&a->PendingResetWrite);
    TracePoint(a, 0x20000, nullptr, 0, ctx);
    return 1;
  }
  TracePoint(a, 513, nullptr, 0, ctx);
  LogAdapterEvent(a, 0, kEventWarning, "Reset SRB Queue Full, Incoming Reset Failed", callerTag, ctx);
  CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), SRB_STATUS_ERROR);
  return 1;
}

// The request must already hold the slot. True means that it was posted and the reply will
// complete it; false means that it has been completed here and the slot released.
bool SendOsTaskManagement(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                          CallerContext* ctx) {
  RequestContext* context = ContextOf(srb);
  // The device table has 128 targets per path: path 1, target 5 is entry 133.
  uint32_t index = context->Path * 128u + context->Target;
  // This status remains when the table has no device handle for the address; a failed post changes
  // it to an error.
  UCHAR status = SRB_STATUS_SELECTION_TIMEOUT;
  a->TmIssuedByDriver = 0;
  if (a->Devices && index < a->MaxDevices && a->Devices[index].DevHandle) {
    uint16_t handle = a->Devices[index].DevHandle;
    uint32_t data[4] = {context->Path, context->Target, context->Lun, handle};
    // Set before the post, so the time-out is already loaded when the request reaches the IOC.
    a->TmTimeoutTicks = 60;
    bool lun = srb->SrbFunction == SRB_FUNCTION_RESET_LOGICAL_UNIT;
    BuildTaskMgmt(context, HostTagOsTaskMgmt, handle, lun ? kTaskTypeLunReset : kTaskTypeTargetReset);
    if (lun) {
      TracePoint(a, 0x20005, data, sizeof data, ctx);
      EtwLogMessage(a, data, sizeof data, kEventInformation, "LUN Reset (OS) - LUN Reset SRB received, sent to HBA",
                    callerTag, ctx);
    } else {
      EtwLogMessage(a, data, sizeof data, kEventInformation,
                    "Device Reset (OS) - Device Reset SRB received, sent to HBA", callerTag, ctx);
      TracePoint(a, 0x20003, data, sizeof data, ctx);
    }
    CheckGlobalTrigger(a, 2, callerTag, ctx);
    if (AdminQueueRequestPost(a, context->Frame, callerTag, ctx)) return true;
    TracePoint(a, 549, data, sizeof data, ctx);
    EtwLogMessage(a, data, sizeof data, kEventError,
                  "TM Reset (OS) - Admin Queue Full to post a TM reset, SRB Failed back to OS", callerTag, ctx);
    status = SRB_STATUS_ERROR;
  }
  // Empties the slot only if this request still holds it, and does so before the completion, after
  // which the pointer no longer belongs to the driver.
  InterlockedCompareExchangePointer(&a->HeldTmRequest, nullptr, srb);
  CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), status);
  TracePoint(a, 0x20006, nullptr, 0, ctx);
  return false;
}

bool StartNextQueuedReset(Ovx3AdapterExtension* a, uint16_t callerTag, CallerContext* ctx) {
  // Each request that cannot be sent is completed at once: go on to the next.
  for (;;) {
    PSTORAGE_REQUEST_BLOCK next = a->PendingResets[a->PendingResetRead];
    // The slot is claimed before the entry is removed, so a reset that finds the slot taken keeps
    // its place in the ring.
    if (!next || InterlockedCompareExchangePointer(&a->HeldTmRequest, next, nullptr) != nullptr) return false;
    a->PendingResets[a->PendingResetRead] = nullptr;
    Advance(&a->PendingResetRead);
    // A failed send has released the slot again, so the next pass can claim it. Each pass removes
    // an entry, which ends the loop when the ring is empty.
    if (SendOsTaskManagement(a, next, callerTag, ctx)) return true;
  }
}

bool IssuePassThroughTimeoutReset(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                                  CallerContext* ctx) {
  RequestContext* context = ContextOf(srb);
  // Goes on if the slot was free or this same request already holds it.
  if (InterlockedCompareExchangePointer(&a->HeldTmRequest, srb, nullptr) != nullptr && a->HeldTmRequest != srb) {
    // Another task-management request holds the slot: the adapter is reset instead.
    TracePoint(a, 585, nullptr, 0, ctx);
  } else {
    a->TmTimeoutTicks = 60;
    // Marks the slot as the driver's, so a reply under the OS tag does not complete the IOCTL as
    // if it were an OS reset.
    a->TmIssuedByDriver = 1;
    BuildTaskMgmt(context, HostTagPassThroughReset, a->PassThroughDevHandle, kTaskTypeTargetReset);
    uint32_t data[4] = {context->Path, context->Target, context->Lun, a->PassThroughDevHandle};
    TracePoint(a, 0x20004, data, sizeof data, ctx);
    EtwLogMessage(a, data, sizeof data, kEventInformation,
                  "Target Reset (Driver) - IOCTL Passthrough Timeout - Issue Target Reset", callerTag, ctx);
    // Set before the post; from here HwStartIo turns new IOCTLs away until the reply clears it.
    a->PassThroughResetActive = 1;
    if (AdminQueueRequestPost(a, context->Frame, callerTag, ctx)) return true;
    TracePoint(a, 585, data, sizeof data, ctx);
    // Undoes the claim, so nothing waits for a reply that will not come, and falls through to the
    // adapter reset.
    a->HeldTmRequest = nullptr;
    a->TmIssuedByDriver = 0;
    a->PassThroughResetActive = 0;
  }
  LogAdapterEvent(a, 0, kEventError, "Target Reset (Driver) - IOCTL Passthrough Timeout - TM Reset Queue Full",
                  callerTag, ctx);
  a->PassThroughState = 3;
  a->ResetState = 1;
  a->PrepareForResetActive = 0;
  CancelWatchdog(a);
  // The reason must be in place before StartAdapterReset, which copies it to LastResetReason.
  a->ResetReason = 2;
  a->ResetActive = 1;
  StartAdapterReset(a, kHostDiagSoftReset, callerTag, ctx);
  return false;
}

// A task-management reply under an OS-reset or pass-through-reset tag (under the adapter locks).
void CompleteTaskMgmtReply(Ovx3AdapterExtension* a, uint16_t hostTag, UCHAR status, uint16_t callerTag,
                           CallerContext* ctx) {
  if (hostTag == HostTagOsTaskMgmt) {
    auto* held = static_cast<PSTORAGE_REQUEST_BLOCK>(a->HeldTmRequest);
    // The slot may hold the removal marker, which is no request pointer, or a reset sent by the
    // driver itself. Neither may be completed as an OS reset.
    if (!held || held == reinterpret_cast<void*>(kHeldByRemoval) || a->TmIssuedByDriver) {
      TracePoint(a, 269, nullptr, 0, ctx);
    } else {
      // Cleared before the completion, so the slot never names a request that StorPort has back.
      a->HeldTmRequest = nullptr;
      CompleteSrb(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(held), status);
    }
  } else {
    CheckGlobalTrigger(a, 2, callerTag, ctx);
    TracePoint(a, 266, nullptr, 0, ctx);
    a->PassThroughState = 0;
    a->PassThroughResetActive = 0;
    PSTORAGE_REQUEST_BLOCK ioctl = a->PendingIoctlSrb;
    // The IOCTL is completed only if it is still the one in the slot. IoctlBusy is released below
    // in either case.
    if (ioctl && a->HeldTmRequest == ioctl) {
      a->PendingIoctlSrb = nullptr;
      a->HeldTmRequest = nullptr;
      a->TmIssuedByDriver = 0;
      CompleteIoctl(a, ioctl, SRB_STATUS_COMMAND_TIMEOUT, 64021, callerTag, ctx);
    }
    InterlockedExchange(&a->IoctlBusy, 0);
  }
  // Waiting OS resets get the freed slot first, then pending device removals go on.
  StartNextQueuedReset(a, callerTag, ctx);
  if (a->PendingRemovals > 0) DeviceRemovalFsm(a, callerTag, ctx);
}

// Returns TRUE whether a reset is started or backed out; the reason is only logged.
BOOLEAN HwResetBus(PVOID deviceExtension, ULONG) {
  auto* a = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerBusReset, 0};
  // The order decides what is logged: the end of a shutdown sets both StopRequested and
  // AdapterKilled, and such an adapter is reported as stopped.
  if (a->StopRequested) {
    BackOut(a, 550, "Bus Reset Backout (OS) - Adapter already Stopped", nullptr, &ctx);
  } else if (a->AdapterKilled) {
    BackOut(a, 551, "Bus Reset Backout (OS) - Adapter Gone, already killed", nullptr, &ctx);
  } else if (a->ResetActive) {
    BackOut(a, 552, "Bus Reset Backout (OS) - Reset Already Active", &a->ResetReason, &ctx);
  } else if (CountOutstandingIo(a, 0, &ctx) == 0) {
    BackOut(a, 553, "Bus Reset Backout (OS) - No IOs pending at FW", nullptr, &ctx);
  } else if (a->BusResetPending) {
    BackOut(a, 554, "Bus Reset Backout (OS) - 3 Minute Wait Timer Still Active", nullptr, &ctx);
  } else {
    BackOut(a, 0x20007, "Bus Reset (OS) - Bus Reset from OS Started", nullptr, &ctx);
    // Set before the reset starts, so another bus reset arriving meanwhile backs out.
    a->ResetActive = 1;
    a->BusResetPending = 1;
    a->ResetState = 1;
    a->ResetReason = 1;
    StartAdapterReset(a, kHostDiagSoftReset, 0, &ctx);
  }
  return TRUE;
}

}  // namespace ovx3
