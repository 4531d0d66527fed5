// The persistent-event-log loop: ask for the newest sequence number, wait for entries after it,
// and on each new entry (the WMI event tells listeners) ask again.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Keeps one wait request outstanding at the controller so that new log entries are announced as
// they arrive. The requests are built in the one shared PelFrame buffer, so each new request
// overwrites the previous one there. RoutePelReply drives the cycle by host tag: a sequence-number
// reply posts the wait, and a successful wait reply fires the event and asks for the number again.
// PelWaitPending keeps a second wait from being posted, and a failed reply ends the cycle until
// PostPelGetSeqNum is called again.
PelRequest* PrepareFrame(Ovx3AdapterExtension* adapter, uint16_t tag, uint8_t action, uint32_t length) {
  memset(adapter->PelFrame.Virtual, 0, length);  // only the action's own bytes
  auto* frame = reinterpret_cast<PelRequest*>(adapter->PelFrame.Virtual);
  frame->Header.HostTag = tag;
  frame->Header.Function = kFunctionPersistentEventLog;
  frame->Action = action;
  return frame;
}

}  // namespace

void PostPelGetSeqNum(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  if (adapter->ResetActive) return;
  PelRequest* frame = PrepareFrame(adapter, HostTagPelSeqNum, kPelActionGetSequenceNumbers, kPelGetSequenceLength);
  memset(adapter->PelData.Virtual, 0, kPelSequenceBufferSize);
  frame->Data.Address = adapter->PelData.Physical;
  frame->Data.Length = kPelSequenceBufferSize;
  frame->Data.Flags = kSgeFlagsEndOfList;
  TracePoint(adapter, 310, nullptr, 0, ctx);
  AdminQueueRequestPost(adapter, frame, callerTag, ctx);
}

void PostPelWait(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  PelRequest* frame = PrepareFrame(adapter, HostTagPelWait, kPelActionWait, kPelWaitLength);
  // Starts just past the newest known entry: if that is 41, the wait begins at 42.
  frame->StartingSequence = adapter->PelNewestSequence + 1;
  frame->LocaleMask = adapter->PelLocaleMask;
  frame->Class = adapter->PelClass;
  // The flag is set only when the post succeeds; otherwise no reply would come to clear it and
  // later sequence-number replies would skip the wait.
  if (AdminQueueRequestPost(adapter, frame, callerTag, ctx)) {
    TracePoint(adapter, 311, &frame->StartingSequence, sizeof frame->StartingSequence, ctx);
    adapter->PelWaitPending = 1;
  }
}

void PostPelAbort(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  PelRequest* frame = PrepareFrame(adapter, HostTagPelAbort, kPelActionAbort, kPelAbortLength);
  // The abort names the wait by its host tag. PelWaitPending is left alone here and is cleared
  // when the wait's own reply arrives.
  frame->AbortTag = HostTagPelWait;
  TracePoint(adapter, 312, nullptr, 0, ctx);
  AdminQueueRequestPost(adapter, frame, callerTag, ctx);
}

void RoutePelReply(Ovx3AdapterExtension* adapter, PelReply* frame, uint16_t callerTag, CallerContext* ctx) {
  uint16_t status = frame->Reply.IOCStatus;
  switch (frame->Reply.Header.HostTag) {
    case HostTagPelSeqNum:
      TracePoint(adapter, 307, &status, sizeof status, ctx);
      if (status != 0) {  // the LogInfo bit counts as a failure here
        TracePoint(adapter, 661, &status, sizeof status, ctx);
        return;
      }
      memcpy(&adapter->PelNewestSequence, adapter->PelData.Virtual, sizeof adapter->PelNewestSequence);
      if (!adapter->PelWaitPending) {
        TracePoint(adapter, 677, nullptr, 0, ctx);
        PostPelWait(adapter, callerTag, ctx);
      }
      return;
    case HostTagPelWait:
      TracePoint(adapter, 308, &status, sizeof status, ctx);
      // Cleared before the next request is posted, because the sequence-number reply posts a new
      // wait only when none is pending.
      adapter->PelWaitPending = 0;
      if (status == 0 && (frame->LogStatus == 0 || frame->LogStatus == 2)) {
        FireWmiEvent(adapter);
        TracePoint(adapter, 676, nullptr, 0, ctx);
        PostPelGetSeqNum(adapter, callerTag, ctx);
      }
      return;
    default:
      TracePoint(adapter, 309, &status, sizeof status, ctx);
  }
}

}  // namespace ovx3
