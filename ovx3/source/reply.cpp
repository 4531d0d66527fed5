// Replies: the walk of a vector's operational reply queue, the admin walk on vector 0, and the
// routing of admin replies by descriptor type, function and host tag.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Puts the first three 32-bit words of the descriptor into the fault registers; the fourth is
// copied but not written. Callers do this before the kill.
void SaveDescriptorInFaultInfo(Ovx3AdapterExtension* adapter, const ReplyDescriptor* d) {
  uint32_t words[4];
  memcpy(words, d, sizeof words);
  for (int i = 0; i < 3; ++i) WriteRegister(adapter, adapter->FaultInfo[i], words[i]);
}

// Trace and log come before KillAdapter, so the cause is on record by the time the adapter goes
// down. Callers must stop work on the queue afterwards.
void KillWithMessage(Ovx3AdapterExtension* adapter, uint32_t trace, uint32_t reason, const char* message,
                     uint32_t data, uint16_t callerTag, CallerContext* ctx) {
  TracePoint(adapter, trace, &data, sizeof data, ctx);
  EtwLogMessage(adapter, &data, sizeof data, kEventError, message, callerTag, ctx);
  KillAdapter(adapter, reason, callerTag, ctx);
}

// A removal step answered: the pass may go on.
void ContinueRemoval(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  // The three fields are cleared before the state machine is entered, so that it finds no pass
  // running and no held request and can start the next step.
  adapter->RemovalPassRunning = 0;
  adapter->HeldTmRequest = nullptr;
  adapter->TmIssuedByDriver = 0;
  DeviceRemovalFsm(adapter, callerTag, ctx);
}

// True lets the caller lend the frame back; false follows a kill. The computed status matters only
// to the OS and pass-through reset tags, while device removal goes on whatever the outcome.
bool RouteTaskMgmtReply(Ovx3AdapterExtension* adapter, ReplyHeader* frame, uint16_t callerTag, CallerContext* ctx) {
  uint16_t tag = frame->Header.HostTag;
  UCHAR status;
  // The response code is looked at only when the IOC status reports success; a failed status is an
  // error by itself.
  if (!IocStatusSuccess(frame->IOCStatus)) {
    TracePoint(adapter, 662, &frame->IOCStatus, sizeof frame->IOCStatus, ctx);
    status = SRB_STATUS_ERROR;
  } else {
    uint8_t code = reinterpret_cast<TaskMgmtReply*>(frame)->ResponseCode;
    status = code == 0x00 || code == 0x08 ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
  }
  switch (tag) {
    case HostTagDeviceRemoval:
      ContinueRemoval(adapter, callerTag, ctx);
      return true;
    case HostTagPassThrough:
      // A task-management frame of the management pass-through: it paused the adapter.
      CompletePassThrough(adapter, 2, nullptr, frame, callerTag, ctx);
      // The request is completed first and the adapter resumed second, and only if the
      // pass-through pause is still among the reasons.
      if (adapter->PauseReasons & (1u << kPausePassThrough)) ResumeAdapter(adapter, kPausePassThrough, callerTag, ctx);
      return true;
    case HostTagOsTaskMgmt:
    case HostTagPassThroughReset:
      CompleteTaskMgmtReply(adapter, tag, status, callerTag, ctx);
      return true;
  }
  KillWithMessage(adapter, 566, kKillBadTaskMgmtTag,
                  "Kill Adapter (Driver) - TM completed with Host Tag not used (Host Tag)", tag, callerTag, ctx);
  return false;
}

// Dispatches by function first and by host tag second. True means the frame has been dealt with
// and RouteAdminReply may lend it back, so handlers have to take what they need from it before
// they return.
bool RouteAddressReply(Ovx3AdapterExtension* adapter, ReplyDescriptor* d, uint16_t callerTag, CallerContext* ctx) {
  ReplyHeader* frame = ReplyFrameFromAddress(adapter, d->ReplyFrameAddress);
  if (!frame) {
    // Not one of the frames the driver lent: nothing is read from it.
    KillWithMessage(adapter, 563, kKillBadReplyField, "Kill Adapter (Driver) - Reply frame outside the reply pool",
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
      // A tag that is not one of the driver's own downloads breaks out to the tests below the
      // switch, where a management pass-through using the same function is recognised. The next
      // two cases work the same way.
      if (tag == HostTagFwDownload || tag == HostTagFwDownloadLast) {
        HbaFwReloadFsm(adapter, true, frame, callerTag, ctx);
        return true;
      }
      break;
    case kFunctionIoUnitControl:
      if (tag == HostTagDeviceRemoval) {
        ContinueRemoval(adapter, callerTag, ctx);
        return true;
      }
      break;
    case kFunctionPersistentEventLog:
      if (tag == HostTagPelSeqNum || tag == HostTagPelWait || tag == HostTagPelAbort) {
        RoutePelReply(adapter, reinterpret_cast<PelReply*>(frame), callerTag, ctx);
        return true;
      }
      break;
    case kFunctionScsiTaskMgmt:
      return RouteTaskMgmtReply(adapter, frame, callerTag, ctx);
  }
  // Reached by functions without a case of their own and by those whose tag did not match. Event,
  // diagnostic upload and task-management replies never get here.
  if (tag == HostTagPassThrough) {
    CompletePassThrough(adapter, 2, nullptr, frame, callerTag, ctx);
    return true;
  }
  if (tag == HostTagInit) {
    // The reply of a polled request whose poll gave up: nothing waits for it any more.
    uint32_t data = static_cast<uint32_t>(function) << 16 | tag;
    TracePoint(adapter, 565, &data, sizeof data, ctx);
    return true;
  }
  SaveDescriptorInFaultInfo(adapter, d);
  // The logged word holds the function above the tag: function 0x0A with tag 5 gives 0x000A0005.
  KillWithMessage(adapter, 565, kKillBadAddressReply,
                  "Kill Adapter (Driver) - Bad IOCTL Address-Reply (saved Function & Host Tag)",
                  static_cast<uint32_t>(function) << 16 | tag, callerTag, ctx);
  return false;
}

// Handles replies that carry a status but no frame, so there is nothing to give back to the free
// queue.
void RouteStatusReply(Ovx3AdapterExtension* adapter, const ReplyDescriptor* d, uint16_t callerTag,
                      CallerContext* ctx) {
  CheckReplyTrigger(adapter, d->Status.IOCStatus, d->Status.LogInfo, callerTag, ctx);
  bool success = IocStatusSuccess(d->Status.IOCStatus);
  switch (d->HostTag) {
    case HostTagPortEnable:
      // The result is stored before the pending flag is cleared, because a waiter watches the flag
      // and reads the result once it drops. Queue creation below keeps the same order.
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
      ContinueDriverPageAsync(adapter, success, callerTag, ctx);
      break;
    case HostTagEventAck:
      adapter->EventAckInFlight = 0;
      break;
    case HostTagDiagPost:
      RouteDiagPostReply(adapter, success, callerTag, ctx);
      break;
    case HostTagDiagRelease:
      RouteDiagReleaseReply(adapter, success, callerTag, ctx);
      break;
    case HostTagPassThrough:
      CompletePassThrough(adapter, 1, d, nullptr, callerTag, ctx);
      break;
    case HostTagFwDownload:
    case HostTagFwDownloadLast: {
      // The reload state machine expects a reply frame, so one is built from the descriptor. It
      // lives on the stack and is valid only during the call.
      ReplyHeader reply{};
      reply.Header.HostTag = d->HostTag;
      reply.Header.Function = kFunctionCiDownload;
      reply.IOCStatus = d->Status.IOCStatus;
      reply.LogInfo = d->Status.LogInfo;
      HbaFwReloadFsm(adapter, true, &reply, callerTag, ctx);
      break;
    }
    // Unlike an address reply with an unknown tag, this one is dropped without a kill. That
    // includes a status reply under HostTagInit whose poll has given up.
    default:
      break;
  }
}

// Vector 0's admin replies, under the adapter locks.
bool WalkAdminQueue(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  auto* queue = reinterpret_cast<volatile ReplyDescriptor*>(adapter->AdminReplyQueue.Virtual);
  // This look without the locks avoids taking them when nothing is waiting. Index and phase are
  // read again under the locks, since another path may have consumed the replies in between.
  if (!queue || (queue[adapter->AdminReplyCIShadow].Flags & 1) != adapter->AdminReplyPhase) return false;
  AcquireAdapterLocks(adapter, 0, ctx);
  uint16_t ci = adapter->AdminReplyCIShadow;
  uint32_t phase = adapter->AdminReplyPhase;
  bool handled = false;
  while ((queue[ci].Flags & 1) == phase && !adapter->KillRequested) {
    // Points into the ring itself, not at a copy. That works because the slots go back to the IOC
    // only with the register write after the loop.
    auto* d = const_cast<ReplyDescriptor*>(&queue[ci]);
    adapter->AdminRequestCI = d->RequestQueueCI;
    RouteAdminReply(adapter, d, 0, ctx);
    d->RequestQueueId = 0xFFFF;
    handled = true;
    // With 4 entries, index 3 in phase 1 is followed by index 0 in phase 0, so descriptors of the
    // previous round no longer match.
    if (++ci == adapter->AdminReplyEntries) {
      ci = 0;
      phase ^= 1;
    }
  }
  // The position is kept even when a reply led to a kill, but the IOC's register is then left
  // untouched.
  adapter->AdminReplyCIShadow = ci;
  adapter->AdminReplyPhase = phase;
  if (handled && !adapter->KillRequested) WriteRegister16(adapter, adapter->AdminReplyQueueCI, ci);
  ReleaseAdapterLocks(adapter, 0, ctx);
  return handled;
}

// The slot a host tag names, or null for a tag outside the pools in use.
HostTagSlot* SlotOfTag(Ovx3AdapterExtension* adapter, uint16_t tag) {
  // Tags start at 1. With 256 tags per pool, tag 256 is pool 0 slot 255 and tag 257 is pool 1 slot
  // 0.
  if (tag == 0 || !adapter->TagsPerPool) return nullptr;
  uint32_t pool = (tag - 1u) / adapter->TagsPerPool, slot = (tag - 1u) % adapter->TagsPerPool;
  if (pool >= adapter->PoolsInUse || !adapter->TagPools[pool]) return nullptr;
  return &adapter->TagPools[pool][slot];
}

void SetPoolHint(Ovx3AdapterExtension* adapter, uint16_t tag) {
  // Records the slot just released as its pool's hint. There is no check here, so the tag must
  // already have been accepted by SlotOfTag; tag 0 would wrap.
  adapter->PoolHints[(tag - 1u) / adapter->TagsPerPool] = static_cast<uint16_t>((tag - 1u) % adapter->TagsPerPool);
}

// A success descriptor: the request completes with good status, its data moved as asked.
void CompleteSuccess(Ovx3AdapterExtension* adapter, const ReplyDescriptor* d, uint8_t interruptMode,
                     CallerContext* ctx) {
  // Not tested for null, because WalkReplyQueue has already looked this tag up.
  HostTagSlot* slot = SlotOfTag(adapter, d->HostTag);
  // Taking the request and emptying the slot is one atomic step, so two paths cannot both complete
  // the same request. A second success reply for the tag finds null and is only logged.
  auto* srb = static_cast<PSTORAGE_REQUEST_BLOCK>(InterlockedExchangePointer(&slot->Srb, nullptr));
  SetPoolHint(adapter, d->HostTag);
  if (!srb) {
    LogAdapterEvent(adapter, d->HostTag, kEventError, "Received NULL SRB with bad context ", 0, ctx);
    return;
  }
  RequestContext* context = ContextOf(srb);
  SetScsiStatus(context, SCSISTAT_GOOD);
  srb->SrbStatus = SRB_STATUS_SUCCESS;
  // The vector is copied out now, since the context must not be touched once the request has been
  // completed. An out-of-range value is charged to vector 0.
  uint16_t vector = context->Vector < kMaxVectors ? context->Vector : 0;
  bool negative = InterlockedDecrement(&adapter->Vectors[vector].Outstanding) < 0;
  // Bit 0 of the second CDB byte asks for vital product data, so only a standard INQUIRY is
  // traced.
  if (context->Cdb0 == SCSIOP_INQUIRY && !(context->Cdb1 & 1)) TracePoint(adapter, 8193, &d->HostTag, 2, ctx);
  if (context->Cdb0 == SCSIOP_REPORT_LUNS) TracePoint(adapter, 8196, &d->HostTag, 2, ctx);
  // Throttle accounting needs the request block, so it has to happen before the completion gives
  // the block back to the port driver.
  if (context->ThrottleAccounted) ThrottleCompletion(adapter, srb, 0, ctx);
  if (!interruptMode && adapter->CompleteOnProcessor)
    StorPortNotification(RequestCompleteOnProcessor, adapter, srb);
  else
    StorPortNotification(RequestComplete, adapter, srb);
  if (negative) {  // after the completion: the request is not lost with the adapter
    uint32_t data = vector;
    KillWithMessage(adapter, 664, kKillBadMsix, "Kill Adapter (Driver) - Bad MSIx (logged MSIx Reply QID)", data, 0,
                    ctx);
  }
}

// One operational reply queue; false when the walk must end (a kill).
bool WalkReplyQueue(Ovx3AdapterExtension* adapter, uint16_t q, uint8_t interruptMode, int64_t deadline,
                    bool* handled, CallerContext* ctx) {
  OperationalReplyQueue& queue = adapter->ReplyQueues[q];
  auto* ring = static_cast<volatile ReplyDescriptor*>(queue.Virtual);
  // The depth follows from the byte size of the ring. A queue of size 0 gives 0, and the loop
  // below is skipped.
  uint32_t depth = queue.Size / sizeof(ReplyDescriptor);
  uint16_t ci = queue.ConsumerIndex;
  uint8_t phase = queue.Phase;
  uint32_t count = 0;
  bool alive = true;
  while (depth && (ring[ci].Flags & 1) == phase) {
    ReplyDescriptor d;
    // The descriptor is copied once, so the checks and the later uses see the same values.
    memcpy(&d, const_cast<const ReplyDescriptor*>(&ring[ci]), sizeof d);
    // The IOC's consumer index of the request queue it names; a queue never created is a disagreement.
    if (d.RequestQueueId == 0 || d.RequestQueueId > adapter->LaidOut.MaxOpRequestQueues ||
        !adapter->RequestQueues[d.RequestQueueId].Virtual) {
      uint32_t data = static_cast<uint32_t>(q) << 16 | d.RequestQueueId;
      KillWithMessage(adapter, 561, kKillBadReplyField, "Kill Adapter (Driver) - Reply names an unknown request queue",
                      data, 0, ctx);
      alive = false;
      break;
    }
    // Passes the IOC's progress on to the request queue, and only after the id has been checked,
    // since it indexes the array.
    adapter->RequestQueues[d.RequestQueueId].ConsumerIndex = d.RequestQueueCI;
    uint16_t type = DescriptorType(d);
    if (type == kDescriptorTypeSuccess) {
      // The tag is checked here because CompleteSuccess uses the slot without a test of its own.
      if (!SlotOfTag(adapter, d.HostTag)) {
        KillWithMessage(adapter, 562, kKillHostTagZero, "Kill Adapter (Driver) - Received Host Tag 0", d.HostTag, 0,
                        ctx);
        alive = false;
        break;
      }
      CompleteSuccess(adapter, &d, interruptMode, ctx);
    } else if (type == kDescriptorTypeAddress) {
      auto* frame = reinterpret_cast<ScsiIoReply*>(ReplyFrameFromAddress(adapter, d.ReplyFrameAddress));
      if (!frame) {
        KillWithMessage(adapter, 563, kKillBadReplyField, "Kill Adapter (Driver) - Reply frame outside the reply pool",
                        static_cast<uint32_t>(d.ReplyFrameAddress), 0, ctx);
        alive = false;
        break;
      }
      HostTagSlot* slot = SlotOfTag(adapter, frame->Reply.Header.HostTag);
      if (!slot) {
        KillWithMessage(adapter, 563, kKillHostTagZeroAddressReply,
                        "Kill Adapter (Driver) - Received Host Tag 0 Address Reply", frame->Reply.Header.HostTag, 0,
                        ctx);
        alive = false;
        break;
      }
      CompleteScsiIoReply(adapter, frame, slot, 0, ctx);
      // The hint is set after the completion, and the tag is read from the frame before the frame
      // is lent back below.
      SetPoolHint(adapter, frame->Reply.Header.HostTag);
      if (adapter->KillRequested) {
        alive = false;
        break;
      }
      ReturnReplyFrame(adapter, &d, 0);
    } else {
      // An unknown type is logged and consumed like any other descriptor, so it cannot hold up the
      // replies behind it.
      LogAdapterEvent(adapter, type, kEventWarning, "An invalid reply descriptor type was received, Ignored", 0, ctx);
      TracePoint(adapter, 545, &type, sizeof type, ctx);
    }
    // Leaves before the count, so the descriptor that brought the kill is not recorded as
    // consumed.
    if (adapter->KillRequested) {
      alive = false;
      break;
    }
    ++count;
    if (++ci == depth) {
      ci = 0;
      phase ^= 1;
    }
    // With interruptMode set, the walk runs until the ring holds nothing new. Otherwise it also
    // ends at the deadline, which is tested after each descriptor, so at least one waiting reply
    // is handled even if the deadline has passed.
    if (!interruptMode) {
      LARGE_INTEGER now;
      StorPortQueryTickCount(adapter, &now);
      if (count > 0x0FFFFFFF || now.QuadPart >= deadline) break;
    }
  }
  if (count) {
    *handled = true;
    queue.ConsumerIndex = ci;
    queue.Phase = phase;
    // One register write returns all the slots of this walk. After a kill the position is still
    // saved, but the IOC is not told.
    if (alive) WriteRegister(adapter, OperationalReplyCIRegister(adapter, q), ci);
  }
  return alive;
}

}  // namespace

void RouteAdminReply(Ovx3AdapterExtension* adapter, ReplyDescriptor* d, uint16_t callerTag, CallerContext* ctx) {
  switch (DescriptorType(*d)) {
    case kDescriptorTypeAddress:
      // The frame goes back only when it was routed and no kill is under way; a frame rejected by
      // the pool check never reaches the free queue.
      if (RouteAddressReply(adapter, d, callerTag, ctx) && !adapter->KillRequested)
        ReturnReplyFrame(adapter, d, callerTag);
      return;
    case kDescriptorTypeStatus:
      RouteStatusReply(adapter, d, callerTag, ctx);
      return;
    case kDescriptorTypeSuccess:
      // The management pass-through is the only admin request that may end without a status; under
      // another tag a success descriptor kills the adapter.
      if (d->HostTag == HostTagPassThrough) {
        CompletePassThrough(adapter, 1, d, nullptr, callerTag, ctx);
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

bool ProcessReplyQueue(Ovx3AdapterExtension* adapter, uint8_t interruptMode, int64_t deadline, uint16_t vector,
                       CallerContext* ctx) {
  // This test and the next also apply to PollAdminReplies, which comes through here and handles
  // nothing while either flag is set.
  if (adapter->InterruptsQuiesced) {
    TracePoint(adapter, 657, nullptr, 0, ctx);
    return false;
  }
  if (adapter->AdminPolling) {
    TracePoint(adapter, 658, nullptr, 0, ctx);
    return false;
  }
  uint16_t q = adapter->VectorToReplyQueue && vector < kMaxVectors ? adapter->VectorToReplyQueue[vector] : 0;
  bool handled = false;
  if (q == 0) {
    // A vector without a queue is accepted only for vector 0 during bring-up or a reset, when just
    // the admin queue may exist. Then the operational walk is skipped and the admin walk below
    // still runs.
    if (!(vector == 0 && (!adapter->AdapterUp || adapter->ResetActive))) {
      uint32_t data = vector;
      KillWithMessage(adapter, 561, kKillBadMsix, "Kill Adapter (Driver) - Bad MSIx (logged MSIx Reply QID)", data, 0,
                      ctx);
      return false;
    }
  } else if (q > adapter->LaidOut.MaxOpReplyQueues || !adapter->ReplyQueues[q].Virtual) {
    TracePoint(adapter, 629, &q, sizeof q, ctx);
    LogAdapterEvent(adapter, q, kEventError, "ReplyQ is NULL; Start SoftReset", 0, ctx);
    // A mapped queue without memory leads to a reset, not a kill. The reset state, the reason and
    // the watchdog timer are set up before StartAdapterReset is called.
    adapter->ResetState = 1;
    adapter->ResetActive = 1;
    StorPortNotification(RequestTimerCall, adapter, WatchdogTimerCallback, ULONG{1});
    adapter->ResetReason = 19;
    StartAdapterReset(adapter, kHostDiagSoftReset, 0, ctx);
    return false;
  } else if (!WalkReplyQueue(adapter, q, interruptMode, deadline, &handled, ctx)) {
    // The walk ended in a kill, so the admin queue is left alone even on vector 0.
    return handled;
  }
  if (vector != 0) return handled;
  // The admin walk stands on the left of the operator so that it always runs; the other way round,
  // a handled operational reply would skip it.
  return WalkAdminQueue(adapter, ctx) || handled;
}

// The deadline of 0 has no effect because interruptMode is 1. Vector 0's operational queue, once
// mapped, is walked as well, not just the admin queue.
bool PollAdminReplies(Ovx3AdapterExtension* adapter, CallerContext* ctx) {
  return ProcessReplyQueue(adapter, 1, 0, 0, ctx);
}

}  // namespace ovx3
