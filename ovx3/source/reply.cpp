// Replies: the walk of a vector's reply queue, the admin walk on vector 0, and the routing of admin
// replies by descriptor type, function and host tag.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

static void SaveDescriptorInFaultInfo(Ovx3AdapterExtension* adapter, const ReplyDescriptor* d) {
  uint32_t words[4];
  memcpy(words, d, sizeof words);
  for (int i = 0; i < 3; ++i) WriteRegister(adapter, adapter->FaultInfo[i], words[i]);
}

static void KillWithMessage(Ovx3AdapterExtension* adapter, uint32_t trace, uint32_t reason, const char* message,
                            uint32_t data, uint16_t callerTag, CallerContext* ctx) {
  TracePoint(adapter, trace, &data, sizeof data, ctx);
  EtwLogMessage(adapter, &data, sizeof data, kEventError, message, callerTag, ctx);
  KillAdapter(adapter, reason, callerTag, ctx);
}

// PLACEHOLDER: pass-through completion (of the management IOCTL that waits for the reply) replaces
// this; until that IOCTL exists no request carries the pass-through tag and nothing waits.
static void CompletePassThrough(Ovx3AdapterExtension* adapter, int kind, CallerContext* ctx) {
  TracePoint(adapter, 592, &kind, sizeof kind, ctx);
}

// PLACEHOLDER: the machines that own these replies (firmware download, device removal, persistent
// event log, task management, diagnostic buffers) replace this; none of their requests is sent yet,
// so a reply for one is only traced.
static void RouteLaterReply(Ovx3AdapterExtension* adapter, uint8_t function, uint16_t tag, CallerContext* ctx) {
  uint32_t data = static_cast<uint32_t>(function) << 16 | tag;
  TracePoint(adapter, 565, &data, sizeof data, ctx);
}

static bool RouteAddressReply(Ovx3AdapterExtension* adapter, ReplyDescriptor* d, uint16_t callerTag,
                              CallerContext* ctx) {
  ReplyHeader* frame = ReplyFrameFromAddress(adapter, d->ReplyFrameAddress);
  if (!frame) {
    // Not one of the frames the driver lent: nothing is read from it.
    KillWithMessage(adapter, 563, kKillForeignReplyFrame, "Kill Adapter (Driver) - Reply frame outside the reply pool",
                    static_cast<uint32_t>(d->ReplyFrameAddress), callerTag, ctx);
    return false;
  }
  CheckReplyTrigger(adapter, frame->IOCStatus, frame->LogInfo, callerTag, ctx);
  uint8_t function = frame->Header.Function;
  uint16_t tag = frame->Header.HostTag;
  switch (function) {
    case kFunctionEventNotification:
      TracePoint(adapter, 4096, frame, 28, ctx);
      ProcessEvent(adapter, reinterpret_cast<EventReply*>(frame), callerTag, ctx);
      return true;
    case kFunctionDiagBufferUpload:
      if (IocStatusSuccess(frame->IOCStatus)) {
        adapter->DiagUploadState = 2;
      } else {
        uint32_t data[3] = {frame->LogInfo, frame->IOCStatus, frame->Header.MsgFlags};
        TracePoint(adapter, 663, data, sizeof data, ctx);
        adapter->DiagUploadState = 4;
      }
      return true;
    case kFunctionCiDownload:
      if (tag == HostTagFwDownload || tag == HostTagFwDownloadLast) {
        RouteLaterReply(adapter, function, tag, ctx);
        return true;
      }
      break;
    case kFunctionIoUnitControl:
      if (tag == HostTagDeviceRemoval) {
        RouteLaterReply(adapter, function, tag, ctx);
        return true;
      }
      break;
    case kFunctionPersistentEventLog:
      if (tag == HostTagPelSeqNum || tag == HostTagPelWait || tag == HostTagPelAbort) {
        RouteLaterReply(adapter, function, tag, ctx);
        return true;
      }
      break;
    case kFunctionScsiTaskMgmt:
      if (tag == HostTagPassThrough || tag == HostTagOsTaskMgmt || tag == HostTagDeviceRemoval ||
          tag == HostTagPassThroughReset) {
        RouteLaterReply(adapter, function, tag, ctx);
        return true;
      }
      KillWithMessage(adapter, 566, kKillBadTaskMgmtTag,
                      "Kill Adapter (Driver) - TM completed with Host Tag not used (Host Tag)", tag, callerTag, ctx);
      return false;
  }
  if (tag == HostTagPassThrough) {
    CompletePassThrough(adapter, 2, ctx);
    return true;
  }
  SaveDescriptorInFaultInfo(adapter, d);
  KillWithMessage(adapter, 565, kKillBadAddressReply,
                  "Kill Adapter (Driver) - Bad IOCTL Address-Reply (saved Function & Host Tag)",
                  static_cast<uint32_t>(function) << 16 | tag, callerTag, ctx);
  return false;
}

static void RouteStatusReply(Ovx3AdapterExtension* adapter, const ReplyDescriptor* d, uint16_t callerTag,
                             CallerContext* ctx) {
  CheckReplyTrigger(adapter, d->Status.IOCStatus, d->Status.LogInfo, callerTag, ctx);
  bool success = IocStatusSuccess(d->Status.IOCStatus);
  switch (d->HostTag) {
    case HostTagPortEnable:
      adapter->PortEnableOk = success;
      adapter->PortEnablePending = 0;
      break;
    case HostTagCreateQueue:
      adapter->QueueCreateOk = success;
      adapter->QueueCreatePending = 0;
      break;
    case HostTagMfgPage:
      adapter->MfgPageState = success ? 4 : 5;
      if (!success) TracePoint(adapter, 573, nullptr, 0, ctx);
      break;
    case HostTagConfig:
      adapter->ConfigReplyState = success ? 6 : 7;
      if (!success) TracePoint(adapter, 574, nullptr, 0, ctx);
      if (adapter->ConfigPageNumber == 2) adapter->DriverPage2Valid = success;
      break;
    case HostTagEventAck:
      adapter->EventAckInFlight = 0;
      break;
    case HostTagDiagPost:
    case HostTagDiagRelease:
      RouteLaterReply(adapter, 0, d->HostTag, ctx);
      break;
    case HostTagPassThrough:
      CompletePassThrough(adapter, 1, ctx);
      break;
    default:
      break;
  }
}

void RouteAdminReply(Ovx3AdapterExtension* adapter, ReplyDescriptor* d, uint16_t callerTag, CallerContext* ctx) {
  switch (DescriptorType(*d)) {
    case kDescriptorTypeAddress:
      if (RouteAddressReply(adapter, d, callerTag, ctx)) ReturnReplyFrame(adapter, d, callerTag);
      return;
    case kDescriptorTypeStatus:
      RouteStatusReply(adapter, d, callerTag, ctx);
      return;
    case kDescriptorTypeSuccess:
      if (d->HostTag == HostTagPassThrough) {
        CompletePassThrough(adapter, 1, ctx);
        return;
      }
      SaveDescriptorInFaultInfo(adapter, d);
      KillWithMessage(adapter, 567, kKillBadSuccessDescriptor,
                      "Kill Adapter (Driver) - Incorrect completion IOCTL in SuccessDesc (Host Tag saved)", d->HostTag,
                      callerTag, ctx);
      return;
    default:
      LogAdapterEvent(adapter, DescriptorType(*d), kEventError, "Invalid reply type", callerTag, ctx);
  }
}

// Vector 0's admin replies, under the adapter locks.
static bool WalkAdminQueue(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  auto* queue = reinterpret_cast<volatile ReplyDescriptor*>(adapter->AdminReplyQueue.Virtual);
  if (!queue || (queue[adapter->AdminReplyCIShadow].Flags & 1) != adapter->AdminReplyPhase) return false;
  AcquireAdapterLocks(adapter, 0, ctx);
  uint16_t ci = adapter->AdminReplyCIShadow;
  uint32_t phase = adapter->AdminReplyPhase;
  bool handled = false;
  while ((queue[ci].Flags & 1) == phase && !adapter->KillRequested) {
    auto* d = const_cast<ReplyDescriptor*>(&queue[ci]);
    adapter->AdminRequestCI = d->RequestQueueCI;
    RouteAdminReply(adapter, d, 0, ctx);
    d->RequestQueueId = 0xFFFF;
    handled = true;
    if (++ci == adapter->AdminReplyEntries) {
      ci = 0;
      phase ^= 1;
    }
  }
  adapter->AdminReplyCIShadow = ci;
  adapter->AdminReplyPhase = phase;
  if (handled && !adapter->KillRequested) WriteRegister16(adapter, adapter->AdminReplyQueueCI, ci);
  ReleaseAdapterLocks(adapter, 0, ctx);
  return handled;
}

bool ProcessReplyQueue(Ovx3AdapterExtension* adapter, uint8_t, uint64_t, uint16_t vector, CallerContext* ctx) {
  if (adapter->InterruptsQuiesced) {
    TracePoint(adapter, 657, nullptr, 0, ctx);
    return false;
  }
  if (adapter->AdminPolling) {
    TracePoint(adapter, 658, nullptr, 0, ctx);
    return false;
  }
  uint16_t q = adapter->VectorToReplyQueue && vector < kMaxVectors ? adapter->VectorToReplyQueue[vector] : 0;
  if (q == 0 && !(vector == 0 && (!adapter->AdapterUp || adapter->ResetActive))) {
    uint32_t data = vector;
    KillWithMessage(adapter, 561, kKillBadMsix, "Kill Adapter (Driver) - Bad MSIx (logged MSIx Reply QID)", data, 0,
                    ctx);
    return false;
  }
  // PLACEHOLDER: the operational reply walk (SCSI IO completions on queue q) replaces this; until
  // requests are posted to operational queues nothing can arrive on them.
  bool handled = false;
  if (vector != 0) return handled;
  return WalkAdminQueue(adapter, ctx) || handled;
}

bool PollAdminReplies(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  return ProcessReplyQueue(adapter, 1, 0, 0, ctx);
}

}  // namespace ovx3
