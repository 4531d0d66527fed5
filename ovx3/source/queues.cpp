// The queues between the driver and the IOC: the admin pair with its two posting routines, the
// operational pairs created along the processor map, the ticket lock of a request queue, and
// the reply-free and sense-buffer-free queues.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

// ---- admin queue ----

// One slot always stays empty.
static bool AdminQueueFull(const Ovx3AdapterExtension* adapter) {
  // The sum is 32 bits wide, so it does not wrap at 65535. With 8 entries, a producer index of 3
  // is full when the consumer stands at 4, and a producer index of 7 is full when the consumer
  // stands at 0, because next is then 8.
  uint32_t next = adapter->AdminRequestPIShadow + 1u;
  return adapter->AdminRequestCI == next || (adapter->AdminRequestCI == 0 && next == adapter->AdminRequestEntries);
}

// The caller must already have found room with AdminQueueFull. A whole kAdminFrameSize is copied
// whatever the request's own length, so the buffer behind frame has to be at least that long.
static void CopyToAdminQueue(Ovx3AdapterExtension* adapter, const void* frame) {
  memcpy(adapter->AdminRequestQueue.Virtual + adapter->AdminRequestPIShadow * kAdminFrameSize, frame,
         kAdminFrameSize);
  uint16_t pi = static_cast<uint16_t>(adapter->AdminRequestPIShadow + 1);
  if (pi == adapter->AdminRequestEntries) pi = 0;
  adapter->AdminRequestPIShadow = pi;
  // The register write comes last: it hands the slot to the IOC, so the frame must be complete in
  // the ring by then.
  WriteRegister16(adapter, adapter->AdminRequestQueuePI, pi);
}

// The check for room and the copy happen under one hold of the adapter locks, so two posters
// cannot take the same slot. True means only that the frame was posted; its reply arrives later
// through RouteAdminReply.
bool AdminQueueRequestPost(Ovx3AdapterExtension* adapter, const void* frame, uint16_t callerTag, CallerContext* ctx) {
  AcquireAdapterLocks(adapter, callerTag, ctx);
  if (AdminQueueFull(adapter)) {
    // The locks are dropped before the event is logged, which keeps the logging out of the locked
    // section.
    ReleaseAdapterLocks(adapter, callerTag, ctx);
    LogAdapterEvent(adapter, 0, kEventError, "AdminQueueRequestPost Failed: Admin queue is full", callerTag, ctx);
    adapter->InitFailureCode = kInitAdminQueueFull;
    return false;
  }
  CopyToAdminQueue(adapter, frame);
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  return true;
}

void ProgramAdminQueues(Ovx3AdapterExtension* adapter) {
  // Both depths share one register, reply entries in the upper 16 bits and request entries in the
  // lower. 64 reply and 32 request entries give 0x00400020.
  WriteRegister(adapter, adapter->AdminQueueEntries,
                static_cast<uint32_t>(adapter->AdminReplyEntries) << 16 | adapter->AdminRequestEntries);
  WriteRegister(adapter, adapter->AdminRequestQueueAddressLow, static_cast<uint32_t>(adapter->AdminRequestQueue.Physical));
  WriteRegister(adapter, adapter->AdminRequestQueueAddressHigh,
                static_cast<uint32_t>(adapter->AdminRequestQueue.Physical >> 32));
  WriteRegister(adapter, adapter->AdminReplyQueueAddressLow, static_cast<uint32_t>(adapter->AdminReplyQueue.Physical));
  WriteRegister(adapter, adapter->AdminReplyQueueAddressHigh,
                static_cast<uint32_t>(adapter->AdminReplyQueue.Physical >> 32));
  WriteRegister16(adapter, adapter->AdminRequestQueuePI, 0);
  WriteRegister16(adapter, adapter->AdminReplyQueueCI, 0);
  // Clearing the reply ring sets every phase bit to 0, so descriptors left from an earlier run
  // cannot pass for new ones.
  memset(adapter->AdminReplyQueue.Virtual, 0, adapter->AdminReplyQueue.Size);
  memset(adapter->AdminRequestQueue.Virtual, 0, adapter->AdminRequestQueue.Size);
  adapter->AdminRequestPIShadow = adapter->AdminRequestCI = adapter->AdminReplyCIShadow = 0;
  // A slot is new when its phase bit equals this value. The cleared ring holds 0, so nothing is
  // new until the IOC writes descriptors with the bit set.
  adapter->AdminReplyPhase = 1;
}

// Turns a physical address reported by the IOC into a pointer the driver may read, or null when it
// is not the exact start of a frame in the pool.
ReplyHeader* ReplyFrameFromAddress(Ovx3AdapterExtension* adapter, uint64_t address) {
  const DmaPiece& pool = adapter->ReplyFramePool;
  // The lower bound is tested before the subtraction below, which would otherwise wrap to a huge
  // unsigned offset.
  if (!pool.Virtual || !adapter->ReplyFrameSize || address < pool.Physical) return nullptr;
  uint64_t offset = address - pool.Physical;
  // With 128-byte frames, 4 of them and a pool at 0x1000, address 0x1080 is frame 1. 0x1090 fails
  // because it lies inside a frame, and 0x1200 fails because its index would be 4.
  if (offset % adapter->ReplyFrameSize || offset / adapter->ReplyFrameSize >= adapter->ReplyFrameCount) return nullptr;
  return reinterpret_cast<ReplyHeader*>(pool.Virtual + offset);
}

// The status an admin reply carries; false for an invalid descriptor (status 0x7FFF then).
static bool DecodeReply(Ovx3AdapterExtension* adapter, const ReplyDescriptor* d, uint16_t* status, uint32_t* logInfo,
                        ReplyHeader** frame, uint16_t* hostTag, uint16_t callerTag, CallerContext* ctx) {
  *frame = nullptr;
  *status = 0;
  *logInfo = 0;
  *hostTag = 0;
  switch (DescriptorType(*d)) {
    case kDescriptorTypeAddress:
      // A frame the driver never lent is invalid before anything is read from it.
      *frame = ReplyFrameFromAddress(adapter, d->ReplyFrameAddress);
      // Leaves the switch, not the function, so a bad frame address ends in the same
      // invalid-descriptor path as an unknown type, with the frame pointer null.
      if (!*frame) break;
      *status = (*frame)->IOCStatus;
      *logInfo = (*frame)->LogInfo;
      *hostTag = (*frame)->Header.HostTag;
      return true;
    case kDescriptorTypeStatus:
      *status = d->Status.IOCStatus;
      *logInfo = d->Status.LogInfo;
      *hostTag = d->HostTag;
      return true;
    // A success descriptor contributes only its host tag; status and log info keep the zeros set
    // above.
    case kDescriptorTypeSuccess:
      *hostTag = d->HostTag;
      return true;
  }
  LogAdapterEvent(adapter, DescriptorType(*d), kEventError, "Invalid Reply Descriptor received", callerTag, ctx);
  *status = kIocStatusInvalidDescriptor;
  return false;
}

// Adds the trigger check to DecodeReply. The check runs for an invalid descriptor too, with the
// status DecodeReply gave it.
bool DecodeAdminReply(Ovx3AdapterExtension* adapter, const ReplyDescriptor* descriptor, uint16_t* iocStatus,
                      uint32_t* logInfo, ReplyHeader** replyFrame, uint16_t* hostTag, uint16_t callerTag,
                      CallerContext* ctx) {
  bool valid = DecodeReply(adapter, descriptor, iocStatus, logInfo, replyFrame, hostTag, callerTag, ctx);
  CheckReplyTrigger(adapter, *iocStatus, *logInfo, callerTag, ctx);
  return valid;
}

// Call this only when the slot is finished with, since the index written to the register gives it
// back to the IOC. The expected phase flips on each wrap, which lets old descriptors be told from
// new ones without clearing the ring.
static void AdvanceAdminReply(Ovx3AdapterExtension* adapter) {
  if (++adapter->AdminReplyCIShadow == adapter->AdminReplyEntries) {
    adapter->AdminReplyCIShadow = 0;
    adapter->AdminReplyPhase ^= 1;
  }
  WriteRegister16(adapter, adapter->AdminReplyQueueCI, adapter->AdminReplyCIShadow);
}

// The pointer is volatile so that a polling loop reads the slot's flags from memory on each pass.
static volatile ReplyDescriptor* AdminReplyAt(Ovx3AdapterExtension* adapter, uint16_t index) {
  return reinterpret_cast<volatile ReplyDescriptor*>(adapter->AdminReplyQueue.Virtual) + index;
}

// Unlike AdminQueueRequestPost, this takes no locks itself. It posts the frame and, for
// HostTagInit, consumes admin replies in place until the matching one arrives or the time runs
// out.
bool AdminRequestPostAndPoll(Ovx3AdapterExtension* adapter, const void* frame, uint16_t hostTag, uint32_t ticks,
                             uint16_t callerTag, CallerContext* ctx) {
  if (AdminQueueFull(adapter)) {
    LogAdapterEvent(adapter, 0, kEventError, "INIT Failed: Admin Queue is full", callerTag, ctx);
    adapter->InitFailureCode = kInitAdminQueueFull;
    return false;
  }
  CopyToAdminQueue(adapter, frame);
  // With another tag the function returns as soon as the frame is posted, and the reply is left to
  // the normal admin walk.
  if (hostTag != HostTagInit) return true;

  // Each stall lasts 1000 microseconds, so a tick is 100 milliseconds: 30 ticks allow 3000 stalls,
  // about 3 seconds plus the loop's own work. The 64-bit product cannot overflow.
  uint64_t stalls = static_cast<uint64_t>(ticks) * 100;
  for (uint64_t waited = 0;;) {
    volatile ReplyDescriptor* slot = AdminReplyAt(adapter, adapter->AdminReplyCIShadow);
    if ((slot->Flags & 1) != adapter->AdminReplyPhase) {
      // Only passes that find no new descriptor use up the budget; routing other replies neither
      // spends nor restores it.
      if (waited++ >= stalls) break;
      StorPortStallExecution(1000);
      continue;
    }
    ReplyDescriptor d;
    // Works on a local copy, because the IOC may reuse the slot once AdvanceAdminReply has written
    // the consumer index.
    memcpy(&d, const_cast<const ReplyDescriptor*>(slot), sizeof d);
    // The IOC reports here how far it has consumed the request ring, which is what AdminQueueFull
    // compares against.
    adapter->AdminRequestCI = d.RequestQueueCI;
    uint16_t status, tag;
    uint32_t logInfo;
    ReplyHeader* replyFrame;
    // DecodeReply is called directly, without the trigger check of DecodeAdminReply: address and
    // status replies handed to RouteAdminReply are checked there, and the polled reply is checked
    // further down.
    bool valid = DecodeReply(adapter, &d, &status, &logInfo, &replyFrame, &tag, callerTag, ctx);
    // A reply of another function under the polled tag answers an earlier poll that gave up.
    bool late = valid && replyFrame && replyFrame->Header.Function != static_cast<const MsgHeader*>(frame)->Function;
    // An invalid descriptor is not routed; it falls through and is judged by its status as the end
    // of the poll. A late reply can be told only by the function in its frame, so a status or
    // success descriptor under HostTagInit counts as the answer.
    if (valid && (tag != HostTagInit || late)) {
      // Only the polled request's reply ends the poll; anything else is routed as usual.
      RouteAdminReply(adapter, &d, callerTag, ctx);
      AdvanceAdminReply(adapter);
      continue;
    }
    CheckReplyTrigger(adapter, status, logInfo, callerTag, ctx);
    // The poll consumed this reply itself, so it must lend the frame back itself. A rejected
    // address left replyFrame null and is never put into the free queue.
    if (replyFrame) ReturnFreeQueueEntry(adapter, &adapter->ReplyFree, d.ReplyFrameAddress);
    AdvanceAdminReply(adapter);
    if (IocStatusSuccess(status)) return true;
    LogAdapterEvent(adapter, status, kEventError, "INIT Failed: Admin reply did not complete with Success status",
                    callerTag, ctx);
    adapter->InitFailureCode = kInitAdminReplyFailed;
    return false;
  }
  LogAdapterEvent(adapter, 0, kEventWarning, "Reply not posted within timeout", callerTag, ctx);
  adapter->InitFailureCode = kInitNoAdminReply;
  // Set only for a timeout, not for a full queue or a failed reply. The request is still with the
  // IOC, so its reply may yet arrive during a later poll or admin walk.
  adapter->RetryFlag = 1;
  return false;
}

// ---- ticket lock ----

void TicketLockInit(TicketLock* lock) {
  lock->NextTicket = 0;
  lock->NowServing = 1;
}

// Callers enter in the order of their tickets: the second caller draws 2 and spins until the first
// release raises NowServing from 1 to 2. The lock is not recursive; a holder that acquires it
// again waits for itself for ever.
void TicketLockAcquire(TicketLock* lock) {
  LONG mine = InterlockedIncrement(&lock->NextTicket);
  // Exchanging a value for itself changes nothing; it serves as an atomic read with a full memory
  // barrier.
  while (InterlockedCompareExchange(&lock->NowServing, mine, mine) != mine) {
  }
}

// Only the holder may call this, once for each acquire, since an extra increment would admit a
// ticket whose turn has not come.
void TicketLockRelease(TicketLock* lock) { InterlockedIncrement(&lock->NowServing); }

// ---- free queues ----

static void FillFreeQueue(Ovx3AdapterExtension* adapter, FreeQueue* queue, uint64_t start, uint32_t step,
                          uint32_t count) {
  // One slot more than there are buffers, so that with all of them lent the index still differs
  // from that of an empty ring. The value is stored in 16 bits, so count must stay below 65535.
  queue->EntryCount = static_cast<uint16_t>(count + 1);
  // The buffers lie back to back in physical memory. A start of 0x10000, a step of 128 and a count
  // of 3 give 0x10000, 0x10080 and 0x10100, then the empty slot 3, which is where both indexes
  // start.
  for (uint32_t i = 0; i < count; ++i) queue->Entries[i] = start + static_cast<uint64_t>(i) * step;
  queue->Entries[count] = 0;
  for (uint32_t i = 0; i < queue->EntryCount; ++i) queue->Stored[i] = 0;
  queue->Reserve = static_cast<LONG>(count);
  queue->Published = static_cast<LONG>(count);
  // Written after the entries, because it is what offers them to the IOC.
  WriteRegister(adapter, queue->HostIndexRegister, count);
}

// Lends out every reply frame and sense buffer again from the beginning. No buffer may still be in
// use by a reply path at that time, or it would be owned twice.
void RefillFreeQueues(Ovx3AdapterExtension* adapter, uint16_t, CallerContext*) {
  FillFreeQueue(adapter, &adapter->ReplyFree, adapter->ReplyFramePool.Physical, adapter->ReplyFrameSize,
                adapter->ReplyFrameCount);
  FillFreeQueue(adapter, &adapter->SenseFree, adapter->SenseBufferPool.Physical, kSenseBufferSize,
                adapter->SenseBufferCount);
}

// Several reply paths hand entries back at once. Each takes a slot by compare-and-swap and stores
// its address; whoever finds the slot at the published index stored advances the index, in slot
// order, so the IOC never sees a host index past a slot that is still being written.
void ReturnFreeQueueEntry(Ovx3AdapterExtension* adapter, FreeQueue* queue, uint64_t physical) {
  // Nothing here checks for a full ring. It holds because a caller returns only a buffer it was
  // lent, and the ring has one slot more than there are buffers.
  LONG count = queue->EntryCount;
  LONG slot;
  for (;;) {
    slot = queue->Reserve;
    LONG next = slot + 1 == count ? 0 : slot + 1;
    if (InterlockedCompareExchange(&queue->Reserve, next, slot) == slot) break;
  }
  queue->Entries[slot] = physical;
  // The mark follows the address, and the interlocked exchange keeps that order visible to other
  // processors, so a publisher that sees the mark also sees the entry.
  InterlockedExchange(&queue->Stored[slot], 1);
  for (;;) {
    // Suppose slot 6 is stored while slot 5 is still being written: its path finds no mark at
    // published index 5 and leaves. The path of slot 5 then publishes index 6, loops, finds the
    // mark of slot 6 and publishes 7.
    LONG published = InterlockedCompareExchange(&queue->Published, 0, 0);
    // Claiming the stored mark of the slot at the published index makes this path its publisher.
    if (InterlockedCompareExchange(&queue->Stored[published], 0, 1) != 1) return;
    LONG next = published + 1 == count ? 0 : published + 1;
    // The register is written before Published moves on. Until then no other path can claim the
    // next slot, so the host index never goes backwards.
    WriteRegister(adapter, queue->HostIndexRegister, static_cast<uint32_t>(next));
    InterlockedExchange(&queue->Published, next);
  }
}

// The address goes into the queue unchecked, so the descriptor must already have passed
// ReplyFrameFromAddress.
void ReturnReplyFrame(Ovx3AdapterExtension* adapter, const ReplyDescriptor* descriptor, uint16_t) {
  ReturnFreeQueueEntry(adapter, &adapter->ReplyFree, descriptor->ReplyFrameAddress);
}

// ---- operational queues ----

void* AllocateQueueMemory(Ovx3AdapterExtension* adapter, uint32_t size, uint16_t node, uint64_t* physical,
                          uint16_t callerTag, CallerContext* ctx) {
  PHYSICAL_ADDRESS low, high, boundary;
  low.QuadPart = 0;
  // All bits set removes the upper address limit, and a boundary of 0 means the block may cross
  // any boundary.
  high.QuadPart = -1;
  boundary.QuadPart = 0;
  PVOID memory = nullptr;
  if (StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, size, low, high, boundary, MmCached, node, &memory) !=
          STOR_STATUS_SUCCESS ||
      !memory) {
    memory = nullptr;
    // The second attempt accepts any node. The queue then works but may sit in remote memory,
    // which is reported once per run of CreateOperationalQueues, where OtherNodeWarned is cleared.
    if (StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, size, low, high, boundary, MmCached,
                                                         MM_ANY_NODE_OK, &memory) == STOR_STATUS_SUCCESS &&
        memory && !adapter->OtherNodeWarned) {
      EtwLogMessage(adapter, nullptr, 0, kEventInformation,
                    "ovx3:OpQueue created on different Node; not ideal for performance", callerTag, ctx);
      TracePoint(adapter, 267, &node, sizeof node, ctx);
      adapter->OtherNodeWarned = 1;
    }
  }
  if (!memory) {
    TracePoint(adapter, 582, &size, sizeof size, ctx);
    return nullptr;
  }
  ULONG length = size;
  PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(adapter, nullptr, memory, &length);
  // Without a physical address the IOC cannot use the block, so it is freed here and the caller
  // sees the same null as for a failed allocation.
  if (pa.QuadPart == 0) {
    TracePoint(adapter, 583, &size, sizeof size, ctx);
    StorPortFreeContiguousMemorySpecifyCache(adapter, memory, size, MmCached);
    return nullptr;
  }
  // Zeroed phase bits go with the starting phase of 1 in a new reply queue: no slot looks filled.
  memset(memory, 0, size);
  *physical = static_cast<uint64_t>(pa.QuadPart);
  return memory;
}

// What differs between creating a reply queue and a request queue.
struct QueueKind {
  uint8_t Function;
  uint8_t Flags;
  uint32_t NoMemoryTrace;
  // Values for InitFailureCode, telling which step of the creation failed.
  uint32_t NoMemoryCode, TimeoutCode, FailedCode;
  const char* NoMemoryMessage;
  const char* TimeoutMessage;
  const char* FailedMessage;
};

static const QueueKind kReplyQueueKind = {
    kFunctionCreateReplyQueue, kCreateQueueFlagsReply, 581, kInitReplyQueueNoMemory, kInitReplyQueueTimeout,
    kInitReplyQueueFailed, "CreateOperationalReplyQueue:Memory allocation failed due to Insufficient Resources",
    "Create OP reply Queue TIMEDOUT", "Create OP Reply Queue Failed"};
static const QueueKind kRequestQueueKind = {
    kFunctionCreateRequestQueue, 0, 580, kInitRequestQueueNoMemory, kInitRequestQueueTimeout,
    kInitRequestQueueFailed, "CreateOperationalRequestQueue:Memory allocation failed due to Insufficient Resources",
    "Create OP Request Queue TIMEDOUT", "create OP Request Queue Failed"};

// Memory for one queue: allocated, or in crash-dump mode the piece laid out at bring-up.
static uint8_t* QueueMemory(Ovx3AdapterExtension* adapter, const DmaPiece& dumpPiece,
                            uint32_t size, uint16_t node, uint64_t* physical, uint16_t callerTag, CallerContext* ctx) {
  if (adapter->CrashDump) {
    // Dump mode has one laid-out piece per kind of queue, which is enough because
    // CreateOperationalQueues then wants a single pair.
    if (!dumpPiece.Virtual || size > dumpPiece.Size) return nullptr;
    memset(dumpPiece.Virtual, 0, dumpPiece.Size);
    *physical = dumpPiece.Physical;
    return dumpPiece.Virtual;
  }
  return static_cast<uint8_t*>(AllocateQueueMemory(adapter, size, node, physical, callerTag, ctx));
}

// Posts the creation request and, before the adapter is up, waits for its reply.
static bool PostQueueCreation(Ovx3AdapterExtension* adapter, const QueueKind& kind, uint16_t depth, uint16_t queueId,
                              uint16_t vectorOrReply, uint64_t base, uint16_t callerTag, CallerContext* ctx) {
  // The one bring-up frame is shared by all creations, so they must run one at a time. Posting
  // copies it into the admin ring, which leaves it free for the next request.
  auto* frame = reinterpret_cast<CreateQueueRequest*>(adapter->BringUpFrame.Virtual);
  memset(adapter->BringUpFrame.Virtual, 0, kAdminFrameSize);
  frame->Header.HostTag = HostTagCreateQueue;
  frame->Header.Function = kind.Function;
  frame->Flags = kind.Flags;
  frame->Depth = depth;
  frame->QueueId = queueId;
  frame->VectorOrReplyId = vectorOrReply;
  frame->BaseAddress = base;
  // Both flags are set before the post, because the reply may be routed at once. Setting them
  // afterwards could overwrite the answer and make the loop below wait for its full timeout.
  adapter->QueueCreatePending = 1;
  adapter->QueueCreateOk = 0;
  if (!AdminQueueRequestPost(adapter, frame, callerTag, ctx)) {
    adapter->QueueCreatePending = 0;
    return false;
  }
  if (adapter->AdapterUp) return true;  // the reset machine waits for the reply itself
  for (uint32_t tick = 0; adapter->QueueCreatePending && tick < adapter->AdminReplyTimeout; ++tick) {
    StallTicks(1);
    // In dump mode the wait walks the admin queue itself. Otherwise RouteStatusReply has to clear
    // the flag from another path while this one stalls.
    if (adapter->CrashDump) PollAdminReplies(adapter, ctx);
  }
  if (adapter->QueueCreatePending) {
    adapter->QueueCreatePending = 0;
    LogAdapterEvent(adapter, queueId, kEventError, kind.TimeoutMessage, callerTag, ctx);
    adapter->InitFailureCode = kind.TimeoutCode;
    return false;
  }
  if (!adapter->QueueCreateOk) {
    LogAdapterEvent(adapter, queueId, kEventError, kind.FailedMessage, callerTag, ctx);
    adapter->InitFailureCode = kind.FailedCode;
    return false;
  }
  return true;
}

bool CreateOperationalReplyQueue(Ovx3AdapterExtension* adapter, uint16_t queueId, uint16_t vector, uint32_t size,
                                 uint16_t node, uint16_t callerTag, CallerContext* ctx) {
  uint64_t physical = 0;
  uint8_t* memory = QueueMemory(adapter, adapter->DumpReplyQueue, size, node, &physical, callerTag, ctx);
  if (!memory) {
    LogAdapterEvent(adapter, queueId, kEventError, kReplyQueueKind.NoMemoryMessage, callerTag, ctx);
    TracePoint(adapter, kReplyQueueKind.NoMemoryTrace, &queueId, sizeof queueId, ctx);
    adapter->InitFailureCode = kReplyQueueKind.NoMemoryCode;
    return false;
  }
  // The queue's state is complete before the creation request goes out. If the creation fails, the
  // memory stays recorded in this entry and is not freed here.
  OperationalReplyQueue& q = adapter->ReplyQueues[queueId];
  q.Physical = physical;
  q.Virtual = memory;
  q.Size = size;
  q.ConsumerIndex = 0;
  q.Phase = 1;
  if (!PostQueueCreation(adapter, kReplyQueueKind, adapter->ReplyQueueDepth, queueId, vector, physical, callerTag, ctx))
    return false;
  // The vector is mapped only after the queue exists; until then ProcessReplyQueue finds id 0 for
  // it. Once the adapter is up, a re-creation leaves the existing map alone.
  if (!adapter->AdapterUp && vector < kMaxVectors) adapter->VectorToReplyQueue[vector] = queueId;
  return true;
}

bool CreateOperationalRequestQueue(Ovx3AdapterExtension* adapter, uint16_t queueId, uint16_t replyQueueId,
                                   uint32_t size, uint16_t node, uint16_t callerTag, CallerContext* ctx) {
  uint64_t physical = 0;
  uint8_t* memory =
      QueueMemory(adapter, adapter->DumpRequestQueue, size, node, &physical, callerTag, ctx);
  if (!memory) {
    LogAdapterEvent(adapter, queueId, kEventError, kRequestQueueKind.NoMemoryMessage, callerTag, ctx);
    TracePoint(adapter, kRequestQueueKind.NoMemoryTrace, &queueId, sizeof queueId, ctx);
    adapter->InitFailureCode = kRequestQueueKind.NoMemoryCode;
    return false;
  }
  OperationalRequestQueue& q = adapter->RequestQueues[queueId];
  q.Physical = physical;
  q.Virtual = memory;
  q.Size = size;
  q.ReplyQueueId = replyQueueId;
  q.ProducerIndex = q.ConsumerIndex = 0;
  // The indexes and the lock restart together, so nobody may hold or wait for this lock while the
  // queue is being created again.
  TicketLockInit(&q.Lock);
  return PostQueueCreation(adapter, kRequestQueueKind, adapter->RequestQueueDepth, queueId, replyQueueId, physical,
                           callerTag, ctx);
}

bool CreateOperationalQueues(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  adapter->OtherNodeWarned = 0;
  uint32_t wanted;
  if (adapter->CrashDump) {
    wanted = 1;
  } else {
    wanted = adapter->MaxOpRequestQueues < adapter->MaxOpReplyQueues ? adapter->MaxOpRequestQueues
                                                                     : adapter->MaxOpReplyQueues;
    // Tested before the processor limit is applied: limits of 8 request queues and 1 reply queue
    // set SingleQueue, but limits of 8 and 8 on a single processor do not.
    if (wanted == 1) adapter->SingleQueue = 1;
    if (wanted > adapter->ActiveProcessors) wanted = adapter->ActiveProcessors;
  }
  // The reduced depths are written back to the adapter because PostQueueCreation's callers read
  // them from there; they must agree with the sizes computed below.
  if (adapter->RequestQueueDepth > adapter->MaxHostRequests) adapter->RequestQueueDepth = adapter->MaxHostRequests;
  if (adapter->ReplyQueueDepth > adapter->MaxHostRequests) adapter->ReplyQueueDepth = adapter->MaxHostRequests;
  uint32_t requestSize = static_cast<uint32_t>(adapter->RequestQueueDepth) * adapter->RequestEntrySize;
  uint32_t replySize = static_cast<uint32_t>(adapter->ReplyQueueDepth) * adapter->ReplyEntrySize;

  uint16_t requestQueues = 0, replyQueues = 0;
  uint16_t entry = 0;
  for (; entry < adapter->MapEntries && requestQueues < wanted; ++entry) {
    ProcessorQueueMapEntry& e = adapter->ProcessorMap[entry];
    // An entry whose vector was not granted gets no queue pair and does not count towards the
    // number wanted.
    if (e.Vector >= adapter->MsixVectors) continue;
    uint16_t node = adapter->CrashDump ? 0 : e.Node;
    // Queue ids start at 1, since 0 in VectorToReplyQueue means that a vector has no queue.
    uint16_t replyId = static_cast<uint16_t>(replyQueues + 1);
    // Dump mode wants one pair whatever the limits are, so this still ends the loop when a limit
    // is 0.
    if (replyId > adapter->MaxOpReplyQueues || requestQueues + 1u > adapter->MaxOpRequestQueues) break;
    // The reply queue comes first because the request queue names it in its creation request.
    if (!CreateOperationalReplyQueue(adapter, replyId, e.Vector, replySize, node, callerTag, ctx)) return false;
    replyQueues = replyId;
    e.ReplyQueueId = replyId;
    uint16_t requestId = static_cast<uint16_t>(requestQueues + 1);
    if (!CreateOperationalRequestQueue(adapter, requestId, replyId, requestSize, node, callerTag, ctx)) return false;
    requestQueues = requestId;
    e.RequestQueueId = requestId;
    if (requestQueues > adapter->HighestMapEntry) {
      // The break skips the loop's own increment, so it is done here to leave entry one past the
      // last entry used. With HighestMapEntry 3 the loop stops after the fourth pair.
      ++entry;
      break;
    }
  }
  adapter->RequestQueuesCreated = requestQueues;
  adapter->ReplyQueuesCreated = replyQueues;
  // Four entries walked give 3; no entries give 0 instead of wrapping to 65535.
  adapter->LastMapEntry = entry ? static_cast<uint16_t>(entry - 1) : 0;
  // Taken after the loop, so the saved copy includes the queue ids just assigned.
  memcpy(adapter->QueueMapSaved, adapter->ProcessorMap, sizeof(ProcessorQueueMapEntry) * adapter->MapEntries);
  return true;
}

}  // namespace ovx3
