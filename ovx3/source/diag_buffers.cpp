// Diagnostic buffers the driver lends the IOC: the trace (type 1) and firmware (type 2) buffers and
// the runtime trace (type 16). Posting and waiting for the post, releasing, the upload of the IOC's
// own trace, the replies to these requests and the IOC's status event. All requests share one
// frame; posts are waited for one at a time, releases are tracked by their replies.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Entries are kept in the order sent, because the reply handlers learn a reply's buffer type only
// from its place in this queue. A full queue is left unchanged; both posting paths test for room
// before they post, so a request that went out can be recorded.
bool Push(DiagRequestQueue* q, uint8_t type) {
  if (q->Count == sizeof q->Types) return false;
  q->Types[q->Count++] = type;
  return true;
}

// Takes the oldest entry. An empty queue gives 0, for which DiagBufferOfType finds no buffer, so a
// reply with no recorded request changes no buffer's state.
uint8_t Pop(DiagRequestQueue* q) {
  if (!q->Count) return 0;
  uint8_t type = q->Types[0];
  // Count drops before the move, so it is also the number of bytes to shift: with 3 entries, 2
  // move down and Count ends at 2.
  memmove(q->Types, q->Types + 1, --q->Count);
  return type;
}

// ReleaseType must return to 0 here, since ReleaseDiagBuffer records a new reason and value only
// while it is 0.
void ClearRelease(DiagBuffer* d) {
  d->ReleaseType = 0;
  d->ReleaseRequested = 0;
  d->ReleaseValue = 0;
}

}  // namespace

// The runtime trace has no DiagBuffer, so its type gives null like an unknown one. Callers must
// test the result.
DiagBuffer* DiagBufferOfType(Ovx3AdapterExtension* adapter, uint8_t type) {
  if (type == kDiagBufferTrace) return &adapter->Diag[kDiagTrace];
  if (type == kDiagBufferFirmware) return &adapter->Diag[kDiagFirmware];
  return nullptr;
}

// True means only that the request was queued; its outcome arrives in RouteDiagPostReply. The
// locks cover the shared frame from its clearing to the post, as releases build their requests in
// the same memory.
bool PostDiagBuffer(Ovx3AdapterExtension* adapter, uint8_t type, uint64_t address, uint32_t length,
                    uint16_t callerTag, CallerContext* ctx) {
  AcquireAdapterLocks(adapter, callerTag, ctx);
  bool posted = false;
  if (adapter->DiagPostsSent.Count < sizeof adapter->DiagPostsSent.Types) {
    memset(adapter->DiagFrame.Virtual, 0, kAdminFrameSize);
    auto* post = reinterpret_cast<DiagBufferPostRequest*>(adapter->DiagFrame.Virtual);
    post->Header.HostTag = HostTagDiagPost;
    post->Header.Function = kFunctionDiagBufferPost;
    post->BufferType = type;
    post->Address = address;
    post->Length = length;
    posted = AdminQueueRequestPost(adapter, post, callerTag, ctx);
    if (posted) {
      // Recorded before the locks are dropped, so that posts enter the queue in the order they
      // were sent.
      Push(&adapter->DiagPostsSent, type);
      adapter->DiagPostPending = 1;
    }
  }
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  return posted;
}

// True does not mean the IOC accepted the buffer: it says a reply came, or that a reset is under
// way and no wait was made. DiagPostOk holds the reply's result.
bool PostDiagBufferWait(Ovx3AdapterExtension* adapter, uint8_t type, uint64_t address, uint32_t length,
                        uint16_t callerTag, CallerContext* ctx) {
  if (!PostDiagBuffer(adapter, type, address, length, callerTag, ctx)) return false;
  if (adapter->ResetState != 0) return true;  // the reset machine takes the reply itself
  for (uint32_t tick = 0;; ++tick) {
    PollAdminReplies(adapter, ctx);
    if (!adapter->DiagPostPending) return true;
    // The test follows the poll, so even a timeout of 0 polls once; a timeout of 2 polls three
    // times with two stalls between.
    if (tick >= adapter->AdminReplyTimeout) break;
    StallTicks(1);
  }
  LogAdapterEvent(adapter, type, kEventError, "ovx3drv:DiagBuffer registration failed due to timeout", callerTag, ctx);
  adapter->DiagPostPending = 0;
  return false;
}

// A request is posted only from DiagUploadState 0. State 2 ends the wait as success and 4 as
// failure, while a timeout leaves 3. The final state stays set, so it must be back at 0 before
// another upload can go out.
bool UploadDiagBufferWait(Ovx3AdapterExtension* adapter, const void* frame, uint32_t ticks, uint16_t callerTag,
                          CallerContext* ctx) {
  if (adapter->DiagUploadState != 0) {
    LogAdapterEvent(adapter, adapter->DiagUploadState, kEventError, "Attempted upload of diag buffer in bad state",
                    callerTag, ctx);
    TracePoint(adapter, 613, &adapter->DiagUploadState, sizeof adapter->DiagUploadState, ctx);
    return true;
  }
  if (AdminQueueRequestPost(adapter, frame, callerTag, ctx)) {
    for (uint32_t tick = 0;; ++tick) {
      PollAdminReplies(adapter, ctx);
      if (adapter->DiagUploadState == 2 || adapter->DiagUploadState == 4) break;
      if (tick >= ticks) {
        LogAdapterEvent(adapter, ticks, kEventError, "Diag buffer upload request TIMEOUT", callerTag, ctx);
        TracePoint(adapter, 614, nullptr, 0, ctx);
        adapter->DiagUploadState = 3;
        return false;
      }
      StallTicks(1);
    }
  } else {
    adapter->DiagUploadState = 4;  // not posted: nothing will answer
  }
  if (adapter->DiagUploadState == 4) {
    LogAdapterEvent(adapter, 0, kEventError, "Diag buffer upload request FAILED", callerTag, ctx);
    TracePoint(adapter, 615, nullptr, 0, ctx);
    return false;
  }
  return true;
}

// With sendRequest the IOC is asked to give the buffer back, and true means only that the request
// is queued: State changes later, on the status event. Without it nothing is sent and the buffer
// is marked released at once.
bool ReleaseDiagBuffer(Ovx3AdapterExtension* adapter, uint8_t type, bool sendRequest, uint8_t releaseType,
                       uint64_t releaseValue, uint16_t callerTag, CallerContext* ctx) {
  DiagBuffer* d = DiagBufferOfType(adapter, type);
  if (!d) {
    TracePoint(adapter, 651, &type, sizeof type, ctx);
    return false;
  }
  // One release at a time per buffer: the request test and the post are one step.
  AcquireAdapterLocks(adapter, callerTag, ctx);
  bool done = false;
  // A reset's release passes this test even when another request is outstanding; other callers are
  // refused until that one is settled.
  if (releaseType != kReleaseReset && sendRequest && d->ReleaseRequested) {
    TracePoint(adapter, 652, &type, sizeof type, ctx);
  } else if (d->State != kDiagPosted && d->State != kDiagPaused) {
    TracePoint(adapter, 651, &type, sizeof type, ctx);
  } else {
    d->ReleaseRequested = 1;
    // The first reason wins: if a release is already recorded and a reset then releases the same
    // buffer, the earlier type and value stay.
    if (d->ReleaseType == 0) {
      d->ReleaseType = releaseType;
      d->ReleaseValue = releaseValue;
    }
    if (!sendRequest) {
      d->State = kDiagReleased;
      d->ReleaseRequested = 0;
      FireWmiEvent(adapter);
      LogAdapterEvent(adapter, type, kEventInformation, "Diag Buffer is Released", callerTag, ctx);
      TracePoint(adapter, 276, &type, sizeof type, ctx);
      done = true;
    } else {
      memset(adapter->DiagFrame.Virtual, 0, kAdminFrameSize);
      auto* release = reinterpret_cast<DiagBufferReleaseRequest*>(adapter->DiagFrame.Virtual);
      release->Header.HostTag = HostTagDiagRelease;
      release->Header.Function = kFunctionDiagBufferRelease;
      release->BufferType = type;
      release->Release = 1;
      // Room is tested first, and && then skips the post when the queue is full, so no reply can
      // arrive without an entry.
      done = adapter->DiagReleasesSent.Count < sizeof adapter->DiagReleasesSent.Types &&
             AdminQueueRequestPost(adapter, release, callerTag, ctx);
      if (done) {
        Push(&adapter->DiagReleasesSent, type);
        // Only a reset's release sets 1 here; the reply turns it into 2 for success or 3 for
        // failure.
        if (releaseType == kReleaseReset) adapter->DiagReleaseState = 1;
        FireWmiEvent(adapter);
        LogAdapterEvent(adapter, type, kEventInformation, "Diag Buffer ReleaseRquest sent", callerTag, ctx);
        TracePoint(adapter, 277, &type, sizeof type, ctx);
      } else {
        if (releaseType == kReleaseReset) adapter->DiagReleaseState = 3;
        TracePoint(adapter, 628, &type, sizeof type, ctx);
        LogAdapterEvent(adapter, type, kEventError, "Posting Buffer release to admin queue failed", callerTag, ctx);
      }
    }
  }
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  return done;
}

// Replies are matched to posts by order alone, so each must pop one entry, even a failed one or
// one for the runtime trace.
void RouteDiagPostReply(Ovx3AdapterExtension* adapter, bool success, uint16_t callerTag, CallerContext* ctx) {
  DiagBuffer* d = DiagBufferOfType(adapter, Pop(&adapter->DiagPostsSent));
  if (d) {
    if (success) {
      d->State = kDiagPosted;
      ClearRelease(d);
    } else if (d->State != kDiagReleased) {
      d->State = kDiagNotInUse;
    }
  }
  // Set before DiagPostPending falls, because the waiter reads the result once the flag is clear.
  adapter->DiagPostOk = success;
  adapter->DiagPostPending = 0;
  // The "CIM" re-post waits for this reply.
  PSTORAGE_REQUEST_BLOCK srb = adapter->PendingIoctlSrb;
  if (adapter->PassThroughState == 4 && srb) {
    adapter->PassThroughState = 0;
    if (!success && d) {
      d->State = kDiagReleased;
      TracePoint(adapter, 605, nullptr, 0, ctx);
    }
    CompleteIoctl(adapter, srb, success ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR, success ? 0 : 64024, callerTag, ctx);
  }
}

// Success leaves the buffer's State alone, since the IOC's status event reports the actual
// release. A failure clears the recorded release so that it can be requested anew, except during a
// reset.
void RouteDiagReleaseReply(Ovx3AdapterExtension* adapter, bool success, uint16_t callerTag, CallerContext* ctx) {
  uint8_t type = Pop(&adapter->DiagReleasesSent);
  if (success) {
    adapter->DiagReleaseState = 2;
    return;
  }
  DiagBuffer* d = DiagBufferOfType(adapter, type);
  if (d && !adapter->ResetActive) ClearRelease(d);
  adapter->DiagReleaseState = 3;
  LogAdapterEvent(adapter, type, kEventError, "Diag buffer release request FAILED", callerTag, ctx);
  TracePoint(adapter, 627, &type, sizeof type, ctx);
}

void HandleDiagBufferStatusEvent(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag,
                                 CallerContext* ctx) {
  DiagBufferStatusData data;
  memcpy(&data, event->EventData, sizeof data);
  DiagBuffer* d = DiagBufferOfType(adapter, data.BufferType);
  if (!d || (d->State != kDiagPosted && d->State != kDiagPaused)) {
    TracePoint(adapter, 653, &data, sizeof data, ctx);
    return;
  }
  switch (data.Reason) {
    case kDiagStatusReleased:
      // With no request outstanding the IOC let go by itself, so the full release path runs,
      // without a message, to record that reason and raise the WMI event. Otherwise the reason was
      // stored with the request and only the state is left to settle.
      if (!d->ReleaseRequested) {
        ReleaseDiagBuffer(adapter, data.BufferType, false, kReleaseByIoc, 0, callerTag, ctx);
      } else {
        d->State = kDiagReleased;
        d->ReleaseRequested = 0;
      }
      break;
    case kDiagStatusPaused:
      TracePoint(adapter, 298, &data, sizeof data, ctx);
      // A paused buffer still counts as held by the IOC: it can be released or resumed from here.
      d->State = kDiagPaused;
      break;
    case kDiagStatusResumed:
      TracePoint(adapter, 299, &data, sizeof data, ctx);
      d->State = kDiagPosted;
      break;
    default:
      TracePoint(adapter, 653, &data, sizeof data, ctx);
  }
}

void PostTraceDiagBuffer(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  TraceDescriptor& t = adapter->Trace;
  if (!t.Buffer) return;
  uint32_t length = t.Size + kTraceBufferOverhead;
  ULONG mapped = length;
  PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(adapter, nullptr, t.Buffer, &mapped);
  // The request carries a single address, so the whole length must be physically contiguous. The
  // call cuts mapped to the contiguous run: 4096 returned for a length of 65536 refuses the post.
  if (!pa.QuadPart || mapped < length) {
    TraceEvent(adapter, &t, 578, nullptr, 0, 0, callerTag, ctx);
    return;
  }
  if (PostDiagBufferWait(adapter, kDiagBufferDriverTrace, static_cast<uint64_t>(pa.QuadPart), length, callerTag,
                         ctx) &&
      adapter->DiagPostOk)
    TraceEvent(adapter, &t, 264, &length, sizeof length, 0, callerTag, ctx);
  else
    TraceEvent(adapter, &t, 577, nullptr, 0, 0, callerTag, ctx);
}

}  // namespace ovx3
