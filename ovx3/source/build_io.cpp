// HwBuildIo: every request is answered here or handed to HwStartIo; SCSI commands are built into
// a SCSI IO frame in the request's context, given a host tag, assigned to the issuing processor's
// queue pair and posted there, without a lock but the queue's ticket lock. Also the UNMAP
// workaround of the first two silicon revisions, the I/O throttle and the count of held requests.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// The smallest list that still holds one descriptor: the 8-byte UNMAP header plus one 16-byte
// block descriptor.
constexpr uint32_t kUnmapParameterMinimum = 24;

// Decides which opcodes AccountThrottle may charge. Anything that falls out of the switch moves
// data uncounted, however large the transfer.
bool IsReadWrite(uint8_t opcode) {
  switch (opcode) {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case 0xA8:
    case 0xAA:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
      return true;
  }
  return false;
}

// Gives back what the throttle accounted, once.
void UndoThrottle(Ovx3AdapterExtension* adapter, RequestContext* context) {
  // Finish calls this on every path, also for requests never charged, so the flag decides whether
  // there is anything to give back. Clearing it first keeps a second call from subtracting the
  // same sectors again.
  if (!context->ThrottleAccounted) return;
  context->ThrottleAccounted = 0;
  // ThrottleSectors is stored negated, so adding it subtracts: a 1 MiB request was charged 2048
  // and adds -2048 here.
  InterlockedExchangeAdd64(&adapter->PendingSectors, context->ThrottleSectors);
  // VirtualDisk is set only where a group was charged as well, so the group index is meaningful
  // only behind this test.
  if (context->VirtualDisk)
    InterlockedExchangeAdd64(&adapter->ThrottleGroupTable[context->ThrottleGroupIndex].PendingSectors,
                             context->ThrottleSectors);
}

// Ends a request inside HwBuildIo. FALSE tells StorPort not to call HwStartIo for it. The throttle
// is undone before completion because the SRB and its context belong to StorPort again afterwards.
BOOLEAN Finish(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, UCHAR status) {
  UndoThrottle(adapter, ContextOf(srb));
  CompleteSrb(adapter, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), status);
  return FALSE;
}

// Asks StorPort to hold back new requests until `hold` outstanding ones have completed, then
// returns this one as busy so that it is retried.
BOOLEAN Busy(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, ULONG hold) {
  StorPortBusy(adapter, hold);
  return Finish(adapter, srb, SRB_STATUS_BUSY);
}

const STOR_ADDR_BTL8* AddressOf(PSTORAGE_REQUEST_BLOCK srb) {
  // The address must begin behind the fixed header and end within SrbLength. The sum is taken in
  // 64 bits so that a huge offset cannot wrap and pass.
  if (srb->AddressOffset < sizeof(STORAGE_REQUEST_BLOCK_HEADER) ||
      uint64_t{srb->AddressOffset} + sizeof(STOR_ADDR_BTL8) > srb->SrbLength)
    return nullptr;
  auto* address = reinterpret_cast<const STOR_ADDR_BTL8*>(reinterpret_cast<const uint8_t*>(srb) + srb->AddressOffset);
  return address->Type == STOR_ADDRESS_TYPE_BTL8 ? address : nullptr;
}

// Claims a free slot of the pool from its hint on, by compare-and-swap.
HostTagSlot* ClaimSlot(Ovx3AdapterExtension* adapter, uint32_t pool, PSTORAGE_REQUEST_BLOCK srb, uint16_t* tag) {
  // The SRB pointer doubles as the ownership mark: a slot is free while Srb is null, and whoever
  // swaps its own SRB in owns it.
  HostTagSlot* slots = adapter->TagPools[pool];
  if (!slots) return nullptr;
  uint32_t n = adapter->TagsPerPool, start = adapter->PoolHints[pool] % n;
  for (uint32_t i = 0; i < n; ++i) {
    // Wraps around so that each slot is tried once; the hint affects only where the search begins,
    // so a stale one costs time but misses nothing.
    uint32_t s = (start + i) % n;
    // A plain read skips taken slots cheaply; the swap below settles a race for a slot that looked
    // free.
    if (slots[s].Srb) continue;
    if (InterlockedCompareExchangePointer(&slots[s].Srb, srb, nullptr) != nullptr) continue;
    *tag = static_cast<uint16_t>(pool * n + s + 1);
    return &slots[s];
  }
  return nullptr;
}

// Reverses the tag arithmetic of ClaimSlot. With 1024 tags per pool, slot 5 of pool 2 has tag 2 *
// 1024 + 5 + 1 = 2054; here 2053 / 1024 gives pool 2 and 2053 % 1024 gives slot 5. Tag 0 is never
// handed out. The freed slot becomes the hint, as it is likely still free for the next claim.
void ReleaseSlot(Ovx3AdapterExtension* adapter, HostTagSlot* slot, uint16_t tag) {
  InterlockedExchangePointer(&slot->Srb, nullptr);
  adapter->PoolHints[(tag - 1u) / adapter->TagsPerPool] = static_cast<uint16_t>((tag - 1u) % adapter->TagsPerPool);
}

// Queue id 0 means no queue, so valid ids run from 1 to MaxOpRequestQueues. The range test must
// come before the id indexes RequestQueues.
bool Usable(Ovx3AdapterExtension* adapter, const ProcessorQueueMapEntry& e) {
  return e.RequestQueueId && e.RequestQueueId <= adapter->LaidOut.MaxOpRequestQueues && e.Vector != kNoVector &&
         adapter->RequestQueues[e.RequestQueueId].Virtual;
}

// Another entry on the same node with a queue pair: forward first, then backward.
ProcessorQueueMapEntry* SearchNode(Ovx3AdapterExtension* adapter, uint32_t processor) {
  // The processor's own entry is left out on purpose, since the caller has already found it
  // unusable or full. For processor 3 of 8 the order is 4, 5, 6, 7, 2, 1, 0.
  ProcessorQueueMapEntry* map = adapter->ProcessorMap;
  uint16_t node = map[processor].Node;
  for (uint32_t i = processor + 1; i < adapter->MapEntries; ++i)
    if (map[i].Node == node && Usable(adapter, map[i])) return &map[i];
  for (uint32_t i = processor; i-- > 0;)
    if (map[i].Node == node && Usable(adapter, map[i])) return &map[i];
  return nullptr;
}

ProcessorQueueMapEntry* ChooseQueue(Ovx3AdapterExtension* adapter, uint32_t processor, uint16_t vector, bool force,
                                    CallerContext* ctx) {
  // Picks the map entry whose queue Post will use. With `force` the processor's own entry is
  // passed over even if usable, which is how a second attempt avoids the queue that was just full.
  ProcessorQueueMapEntry& e = adapter->ProcessorMap[processor];
  if (!force) {
    // An entry without a queue or vector is filled on first use from the request's vector. The
    // vector indexes VectorToReplyQueue unchecked, so the caller must have bounded it.
    if (!e.RequestQueueId || e.Vector == kNoVector) {
      uint16_t id = adapter->VectorToReplyQueue[vector];
      e.RequestQueueId = e.ReplyQueueId = id;
      e.Vector = vector;
      TracePoint(adapter, 305, &processor, sizeof processor, ctx);
    }
    if (Usable(adapter, e)) return &e;
  }
  ProcessorQueueMapEntry* other = SearchNode(adapter, processor);
  // An entry with no reply queue borrows the neighbour's request queue id, so that later requests
  // from this processor can pass Usable without another search.
  if (other && !e.ReplyQueueId) e.RequestQueueId = other->RequestQueueId;
  // The neighbour's entry itself is returned, so Post records the neighbour's processor and vector
  // in the context. Null means the node offers no other queue.
  return other;
}

void AccountThrottle(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, RequestContext* context,
                     const DeviceEntry& device, ScsiIoRequest* frame, CallerContext* ctx) {
  // Thresholds 0 and 0xFFFF both switch throttling off. Otherwise a request is charged only if it
  // is a read or write of at least the threshold, in 512-byte sectors, to a device whose flags ask
  // for it.
  uint32_t threshold = adapter->IoThrottleThreshold;
  uint64_t sectors = srb->DataTransferLength / 512u;
  if (threshold == 0 || threshold == 0xFFFF || sectors < threshold || !IsReadWrite(context->Cdb0) ||
      !(device.Flags & kPage0FlagsThrottle))
    return;
  context->ThrottleAccounted = 1;
  // Kept negated so that UndoThrottle can return the amount with a plain interlocked add.
  context->ThrottleSectors = -static_cast<int64_t>(sectors);
  // InterlockedExchangeAdd64 returns the value before the add, so the sectors are added once more
  // to get the new total.
  LONG64 total = InterlockedExchangeAdd64(&adapter->PendingSectors, static_cast<LONG64>(sectors)) +
                 static_cast<LONG64>(sectors);
  // Of several requests crossing the mark at once, only the one that swaps 0 to 1 writes the
  // trace.
  if (total >= static_cast<LONG64>(adapter->ThrottleHighWatermark) &&
      InterlockedCompareExchange(&adapter->ThrottlingActive, 1, 0) == 0)
    TracePoint(adapter, 280, &total, sizeof total, ctx);
  bool groupActive = false;
  if (device.Form == kFormVirtualDisk && device.ThrottleGroup <= adapter->ThrottleGroups) {
    ThrottleGroup& g = adapter->ThrottleGroupTable[device.ThrottleGroup];
    context->VirtualDisk = 1;
    context->ThrottleGroupIndex = device.ThrottleGroup;
    LONG64 pending = InterlockedExchangeAdd64(&g.PendingSectors, static_cast<LONG64>(sectors)) +
                     static_cast<LONG64>(sectors);
    if (pending >= static_cast<LONG64>(g.HighWatermark) && InterlockedCompareExchange(&g.Active, 1, 0) == 0)
      TracePoint(adapter, 282, &pending, sizeof pending, ctx);
    groupActive = g.Active != 0;
  }
  // Tested after the marks above, so the request that crosses a high watermark is itself sent with
  // the throttled flags.
  if (adapter->ThrottlingActive || groupActive) {
    frame->Header.MsgFlags |= kScsiIoMsgFlagsThrottled;
    frame->Flags |= kScsiIoFlagsThrottled;
  }
}

// Copies the frame into the queue at the producer index; false when the queue is full.
bool Post(Ovx3AdapterExtension* adapter, ProcessorQueueMapEntry* entry, RequestContext* context) {
  // On false nothing in the queue or the context has changed, so the caller may try another queue
  // with the same frame and tag.
  OperationalRequestQueue& q = adapter->RequestQueues[entry->RequestQueueId];
  uint32_t entrySize = adapter->RequestEntrySize;
  uint32_t depth = entrySize ? q.Size / entrySize : 0;
  TicketLockAcquire(&q.Lock);
  uint32_t next = q.ProducerIndex + 1u;
  // One entry is always left empty, since equal indices must mean an empty queue. With depth 8,
  // producer 3 and consumer 4 is full, and so is producer 7 with consumer 0, where next is 8 and
  // has yet to wrap. A depth below 2 could therefore hold nothing.
  if (depth < 2 || q.ConsumerIndex == next || (q.ConsumerIndex == 0 && next == depth)) {
    TicketLockRelease(&q.Lock);
    return false;
  }
  // The context and the vector's count are filled in before the index register is written, because
  // the controller may complete the request as soon as it sees the new index.
  context->Vector = entry->Vector;
  context->Processor = static_cast<uint16_t>(entry - adapter->ProcessorMap);
  InterlockedIncrement(&adapter->Vectors[entry->Vector].Outstanding);
  uint8_t* at = static_cast<uint8_t*>(q.Virtual) + size_t{q.ProducerIndex} * entrySize;
  // An entry larger than the frame carries the frame, then zeros.
  uint32_t copy = entrySize < kAdminFrameSize ? entrySize : kAdminFrameSize;
  memcpy(at, context->Frame, copy);
  if (entrySize > copy) memset(at + copy, 0, entrySize - copy);
  q.ProducerIndex = static_cast<uint16_t>(next == depth ? 0 : next);
  // Written while the lock is still held. Outside it, two processors could write their indices in
  // the wrong order and move the controller's view of the producer backwards.
  WriteRegister(adapter, OperationalRequestPIRegister(adapter, entry->RequestQueueId), q.ProducerIndex);
  TicketLockRelease(&q.Lock);
  return true;
}

// Returns FALSE on every path: the command has been either completed or posted, so HwStartIo never
// receives it. Up to the claim of a tag slot an exit needs only Finish; after it the slot must be
// released too.
BOOLEAN BuildScsiRequest(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, RequestContext* context,
                         CallerContext* ctx) {
  auto* block16 = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(
      FindDataBlock(srb, SrbExDataTypeScsiCdb16, sizeof(SRBEX_DATA_SCSI_CDB16)));
  auto* block32 = block16 ? nullptr
                          : reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(
                                FindDataBlock(srb, SrbExDataTypeScsiCdb32, sizeof(SRBEX_DATA_SCSI_CDB32)));
  if (!block16 && !block32) return Finish(adapter, srb, SRB_STATUS_ERROR);
  uint8_t* cdb = block16 ? block16->Cdb : block32->Cdb;
  uint32_t cdbLength = block16 ? block16->CdbLength : block32->CdbLength;
  // The stated length is cut to what the block can hold, which bounds the later copy into the
  // frame.
  uint32_t cdbRoom = block16 ? 16 : 32;
  if (cdbLength > cdbRoom) cdbLength = cdbRoom;
  context->CdbBlock = block16 ? static_cast<void*>(block16) : static_cast<void*>(block32);
  context->Cdb0 = cdb[0];
  context->Cdb1 = cdb[1];

  // A sense kept for a request without auto-sense answers the REQUEST SENSE that follows it.
  if (adapter->SavedSenseValid) {
    // The saved sense is good for one command only. Whatever SCSI command comes next drops it,
    // even one for another device.
    adapter->SavedSenseValid = 0;
    if (cdb[0] == SCSIOP_REQUEST_SENSE && adapter->SavedSensePath == context->Path &&
        adapter->SavedSenseTarget == context->Target && adapter->SavedSenseLun == context->Lun) {
      // At most 255 bytes are returned, and the transfer length is lowered to match: a request for
      // 4096 reports 255, one for 18 stays 18.
      uint32_t n = srb->DataTransferLength < 255 ? srb->DataTransferLength : 255;
      if (srb->DataBuffer) memcpy(srb->DataBuffer, adapter->SavedSense.Virtual, n);
      srb->DataTransferLength = n;
      SetScsiStatus(context, SCSISTAT_GOOD);
      TracePoint(adapter, 2, &n, sizeof n, ctx);
      return Finish(adapter, srb, SRB_STATUS_SUCCESS);
    }
  }
  if (context->Path + 1u == adapter->BusCount && cdb[0] == SCSIOP_INQUIRY && context->Target == 127)
    adapter->QueueDepthPending = 1;

  // The device table has 128 targets per bus, so path 1, target 5 is entry 133. Selection timeout
  // tells the port driver that nothing answers at that address.
  uint32_t index = context->Path * 128u + context->Target;
  if (!adapter->Devices || index >= adapter->MaxDevices) return Finish(adapter, srb, SRB_STATUS_SELECTION_TIMEOUT);
  // A copy, so that the handle, form and flags checked here are the same ones used for the frame,
  // the slot and the throttle further down.
  const DeviceEntry device = adapter->Devices[index];
  if (device.DevHandle == 0 || (device.Flags & kPage0FlagsHidden))
    return Finish(adapter, srb, SRB_STATUS_SELECTION_TIMEOUT);
  if (device.Form == kFormVirtualDisk && (cdb[0] == SCSIOP_READ || cdb[0] == SCSIOP_WRITE) &&
      srb->DataTransferLength == 512) {
    Busy(adapter, srb, 16);
    StorPortNotification(BusChangeDetected, adapter, static_cast<UCHAR>(context->Path));
    return FALSE;
  }
  if (adapter->BlockSyncCache && (cdb[0] == SCSIOP_SYNCHRONIZE_CACHE || cdb[0] == SCSIOP_SYNCHRONIZE_CACHE16))
    return Finish(adapter, srb, SRB_STATUS_SUCCESS);
  if (device.Form == kFormPcie && cdb[0] == SCSIOP_UNMAP) {
    // Must run before the CDB is copied into the frame, because it may shorten the list length in
    // the SRB's own CDB. Zero means the request is already answered, with its result in SrbStatus.
    if (!ApplyUnmapWorkaround(adapter, srb, cdb, static_cast<const uint8_t*>(srb->DataBuffer), 0, ctx)) {
      InterlockedIncrement(&adapter->UnmapWorkaroundAnswered);
      return Finish(adapter, srb, srb->SrbStatus);
    }
    InterlockedIncrement(&adapter->UnmapWorkaroundSent);
  }

  memset(context->Frame, 0, sizeof context->Frame);
  auto* frame = reinterpret_cast<ScsiIoRequest*>(context->Frame);
  frame->Header.Function = kFunctionScsiIo;
  frame->DevHandle = device.DevHandle;
  // The low two bits of the tag message give the task attribute: 0x20 simple becomes 0, 0x21 head
  // of queue 1, 0x22 ordered 2. This is a plain assignment, so it has to come before the flags
  // that are merged in with |=.
  if (srb->SrbFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE)
    frame->Flags = static_cast<uint32_t>(srb->RequestAttribute & 3u) << kScsiIoFlagsTaskAttributeShift;
  if (block32) frame->Flags |= kScsiIoFlagsLongCdb;
  frame->DataLength = srb->DataTransferLength;
  // In the 8-byte SCSI LUN a single-level number sits in the second byte; the others stay zero
  // from the memset.
  frame->Lun[1] = context->Lun;
  memcpy(frame->Cdb, cdb, cdbLength);

  ULONG length = sizeof context->Frame;
  uint64_t framePhysical = static_cast<uint64_t>(StorPortGetPhysicalAddress(adapter, nullptr, context->Frame, &length).QuadPart);
  if ((srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)) && srb->DataTransferLength) {
    if (!BuildScsiIoSgl(adapter, srb, srb->DataBuffer, context->Frame, framePhysical, 0, ctx))
      return Finish(adapter, srb, SRB_STATUS_ERROR);
  } else {
    // A request without data still gets one element: zero bytes long and marked as the end of the
    // list, so nothing is transferred.
    frame->Sgl[0].Address = framePhysical + kAdminFrameSize;
    frame->Sgl[0].Length = 0;
    frame->Sgl[0].Flags = kSgeFlagsEndOfList;
  }

  uint16_t vector = 0;
  uint32_t processor = 0;
  // Without per-request vectors, or if StorPort cannot supply the parameters, the request goes out
  // as processor 0 with vector 0.
  if (adapter->PerRequestVector) {
    STARTIO_PERFORMANCE_PARAMETERS perf = {};
    perf.Version = STOR_STARTIO_PERF_VERSION;
    perf.Size = sizeof perf;
    ULONG status = StorPortExtendedFunction(ExtFunctionGetStartIoPerformanceParameters, adapter,
                                            reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), &perf);
    if (status == STOR_STATUS_SUCCESS) {
      // Flattens group and number into one map index; with 64 processors per group, processor 3 of
      // group 1 would be 67. An index past the map is pulled back to the last entry.
      processor = perf.ProcessorNumber.Group * kProcessorsPerGroup + perf.ProcessorNumber.Number;
      if (processor > adapter->LastMapEntry) processor = adapter->LastMapEntry;
      vector = static_cast<uint16_t>(perf.MessageNumber);
      // A message number beyond the vectors in place falls back to the last one: with 8 placed,
      // message 9 uses vector 7.
      if (perf.MessageNumber >= adapter->PlacedVectors) {
        TracePoint(adapter, 306, &perf.MessageNumber, sizeof perf.MessageNumber, ctx);
        vector = static_cast<uint16_t>(adapter->PlacedVectors ? adapter->PlacedVectors - 1 : 0);
      }
    } else {
      TracePoint(adapter, 631, &status, sizeof status, ctx);
    }
  }
  if (processor >= adapter->MapEntries) processor = 0;

  uint32_t pools = adapter->PoolsInUse, start = 0;
  if (!adapter->CrashDump) {
    PROCESSOR_NUMBER current = {};
    StorPortGetCurrentProcessorNumber(adapter, &current);
    // Processors start at different pools so that they seldom compete for the same slots. With 4
    // pools, processor 6 tries 2, 3, 0, 1. A crash dump skips the query and starts at pool 0.
    start = current.Number % pools;
  }
  HostTagSlot* slot = nullptr;
  uint16_t tag = 0;
  for (uint32_t i = 0; i < pools && !slot; ++i) slot = ClaimSlot(adapter, (start + i) % pools, srb, &tag);
  if (!slot) {
    TracePoint(adapter, 588, nullptr, 0, ctx);
    return Busy(adapter, srb, 32);
  }
  // The tag goes into both the frame and the slot. Slot and frame must be complete before Post,
  // after which a reply may arrive.
  frame->Header.HostTag = tag;
  slot->HostTag = tag;
  slot->Path = context->Path;
  slot->Lun = context->Lun;
  slot->DevHandle = device.DevHandle;
  slot->SrbTag = static_cast<uint8_t>(srb->RequestTag);

  // Done after the slot is claimed, so a tag shortage charges nothing, and before Post, which
  // copies the frame together with any throttled flags set here.
  AccountThrottle(adapter, srb, context, device, frame, ctx);
  // The first attempt uses the processor's own queue where it can; the second forces another queue
  // on the same node.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ProcessorQueueMapEntry* entry = ChooseQueue(adapter, processor, vector, attempt != 0, ctx);
    if (!entry) break;
    if (Post(adapter, entry, context)) {
      // Once posted, the request may already be complete on another processor, so only the adapter
      // is touched from here on.
      adapter->BusyReturned = 0;
      return FALSE;
    }
  }
  // The slot is freed before the SRB is completed; otherwise it would go on pointing at a request
  // StorPort has taken back. Busy also returns the throttle charge.
  ReleaseSlot(adapter, slot, tag);
  return Busy(adapter, srb, 16);
}

}  // namespace

PSRBEX_DATA FindDataBlock(PSTORAGE_REQUEST_BLOCK srb, SRBEXDATATYPE type, size_t size) {
  // The end of the offset table, and so the earliest place a block may begin. It is computed in 64
  // bits so that a large count cannot wrap, and a table that does not fit within SrbLength ends
  // the search.
  uint64_t offsets = offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) + 4ull * srb->NumSrbExData;
  if (offsets > srb->SrbLength) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(srb);
  for (ULONG i = 0; i < srb->NumSrbExData; ++i) {
    ULONG offset = srb->SrbExDataOffset[i];
    // An offset that points into the table, is not a multiple of 8 or leaves less than `size`
    // bytes is skipped, and the search goes on with the next. Offset 100 fails the alignment test,
    // as 100 % 8 is 4.
    if (offset < offsets || offset % 8 || uint64_t{offset} + size > srb->SrbLength) continue;
    auto* block = reinterpret_cast<PSRBEX_DATA>(base + offset);
    if (block->Type == type) return block;
  }
  return nullptr;
}

// Only sets the status and notifies StorPort; throttle charge and tag slot must be given back by
// the caller beforehand. The SRB must not be touched afterwards.
void CompleteSrb(Ovx3AdapterExtension* adapter, PSCSI_REQUEST_BLOCK srb, UCHAR status) {
  srb->SrbStatus = status;
  StorPortNotification(RequestComplete, adapter, srb);
}

// TRUE passes the request on to HwStartIo; FALSE means it was completed or posted here. StorPort
// calls this without the StartIo lock, so shared counters and slots are changed with interlocked
// operations.
BOOLEAN HwBuildIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK request) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerBuildIo, 0};
  if (request->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) return TRUE;  // HwStartIo refuses it
  auto* srb = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(request);
  RequestContext* context = ContextOf(srb);
  context->Signature = kRequestSignature;
  // Both flags are cleared before any path can reach Finish, which would otherwise subtract
  // sectors recorded by an earlier use of this context.
  context->ThrottleAccounted = 0;
  context->VirtualDisk = 0;
  ULONG function = srb->SrbFunction;

  if (!adapter->AdapterUp || adapter->AdapterKilled) {
    UCHAR status = adapter->Trace.Marker ? SRB_STATUS_NO_DEVICE : SRB_STATUS_NO_HBA;
    if (function == SRB_FUNCTION_IO_CONTROL) {
      // An IOCTL is not completed here: the status is only stored and HwStartIo gets the request.
      srb->SrbStatus = status;
      return TRUE;
    }
    return Finish(adapter, srb, status);
  }
  // IOCTLs go on: their answer during a reset carries its own return code.
  if ((adapter->ResetActive || adapter->AdapterPaused) && function != SRB_FUNCTION_IO_CONTROL) {
    // Uses Finish rather than Busy, so the request is returned for retry without asking StorPort
    // to hold the adapter.
    adapter->BusyReturned = 1;
    return Finish(adapter, srb, SRB_STATUS_BUSY);
  }
  const STOR_ADDR_BTL8* address = AddressOf(srb);
  // Applies to every function that gets this far, so even requests that go on to HwStartIo need a
  // valid bus-target-LUN address.
  if (!address) return Finish(adapter, srb, SRB_STATUS_ERROR);
  context->Path = address->Path;
  context->Target = address->Target;
  context->Lun = address->Lun;

  switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      return BuildScsiRequest(adapter, srb, context, &ctx);
    case SRB_FUNCTION_IO_CONTROL:
    case SRB_FUNCTION_PNP:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
      return TRUE;
    case SRB_FUNCTION_SHUTDOWN:
      adapter->AdapterStarted = 0;
      return Finish(adapter, srb, SRB_STATUS_BAD_FUNCTION);
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_TERMINATE_IO:
      return Finish(adapter, srb, SRB_STATUS_ABORT_FAILED);
    case SRB_FUNCTION_RESET_BUS:
      // As it stands; a request still pending has nothing to report and succeeds.
      return Finish(adapter, srb, srb->SrbStatus == SRB_STATUS_PENDING ? SRB_STATUS_SUCCESS : srb->SrbStatus);
    case SRB_FUNCTION_WMI:
      if (!adapter->CrashDump) return TRUE;
      return Finish(adapter, srb, SRB_STATUS_BAD_FUNCTION);
    case SRB_FUNCTION_POWER:
      // PowerBlock is null if the SRB carries no such block, and the request goes on all the same.
      context->PowerBlock = FindDataBlock(srb, SrbExDataTypePower, sizeof(SRBEX_DATA_POWER));
      return TRUE;
    default:
      return Finish(adapter, srb, SRB_STATUS_BAD_FUNCTION);
  }
}

uint32_t ApplyUnmapWorkaround(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint8_t* cdb,
                              const uint8_t* parameterData, uint16_t callerTag, CallerContext* ctx) {
  // The parameter list length is big-endian in CDB bytes 7 and 8: 0x00, 0x18 is 24. A return of 0
  // means SrbStatus holds the answer and nothing is to be sent; 1 means send the CDB, possibly
  // with a shorter length. Only the CDB changes, not the SRB's transfer length.
  uint32_t length = static_cast<uint32_t>(cdb[7]) << 8 | cdb[8];
  auto write = [cdb](uint32_t value) {
    cdb[7] = static_cast<uint8_t>(value >> 8);
    cdb[8] = static_cast<uint8_t>(value);
  };
  RequestContext* context = ContextOf(srb);
  if (adapter->SiliconRevision == 1) {
    if (length == 0) {
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      LogAdapterEvent(adapter, 0, kEventInformation, "SCSI Unmap: Parameter List Length = 0, return Success to OS",
                      callerTag, ctx);
      return 0;
    }
    if (length < kUnmapParameterMinimum) {
      SetScsiStatus(context, SCSISTAT_CHECK_CONDITION);
      uint8_t sense[18] = {};
      sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
      sense[2] = SCSI_SENSE_ILLEGAL_REQUEST;
      // The additional sense length counts the bytes after byte 7, so 18 bytes in all give 10.
      sense[7] = 10;
      sense[12] = SCSI_ADSENSE_PARAMETER_LIST_LENGTH;
      auto* block = static_cast<PSRBEX_DATA_SCSI_CDB16>(context->CdbBlock);
      // Copies no more than the caller's buffer takes, nothing if there is none, and then reports
      // the copied length back in the block.
      uint32_t n = block->SenseInfoBuffer ? block->SenseInfoBufferLength : 0;
      if (n > sizeof sense) n = sizeof sense;
      if (n) memcpy(block->SenseInfoBuffer, sense, n);
      block->SenseInfoBufferLength = static_cast<UCHAR>(n);
      srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
      LogAdapterEvent(adapter, length, kEventInformation,
                      "SCSI Unmap: Parameter List Length 1 to 23, return 05/1A sense data to OS", callerTag, ctx);
      return 0;
    }
    // The descriptor length lies in the parameter data, which must reach that far.
    if (parameterData && srb->DataTransferLength >= 4) {
      uint32_t descriptors = static_cast<uint32_t>(parameterData[2]) << 8 | parameterData[3];
      // Bytes 2 and 3 give the size of the descriptors, to which the 8-byte header is added. With
      // 16 descriptor bytes and a stated length of 40, the length is cut to 24; a length that is
      // already as short or shorter is kept.
      if (descriptors + 8 < length) {
        write(descriptors + 8);
        LogAdapterEvent(adapter, descriptors + 8, kEventInformation, "SCSI Unmap: Applied QX7_A0 ", callerTag, ctx);
      }
    }
    return 1;
  }
  // Rounds down to whole 16-byte descriptors: 50 becomes 8 + 42 / 16 * 16 = 40. The minimum is
  // tested first so that length - 8 cannot wrap below zero.
  if (adapter->SiliconRevision == 2 && length >= kUnmapParameterMinimum && (length - 8) % 16) {
    uint32_t fixed = 8 + (length - 8) / 16 * 16;
    write(fixed);
    LogAdapterEvent(adapter, fixed, kEventInformation, "SCSI Unmap: Applied QX7_B0 WorkAround", callerTag, ctx);
    TracePoint(adapter, 297, &fixed, sizeof fixed, ctx);
  }
  return 1;
}

// Counts slots that hold an SRB, passing over pools without a table. No lock is taken, so while
// requests start and finish the result is only a snapshot.
uint32_t CountOutstandingIo(Ovx3AdapterExtension* adapter, uint16_t, CallerContext* ctx) {
  uint32_t count = 0;
  for (uint32_t p = 0; p < adapter->PoolsInUse; ++p)
    for (uint32_t s = 0; adapter->TagPools[p] && s < adapter->TagsPerPool; ++s)
      if (adapter->TagPools[p][s].Srb) ++count;
  TracePoint(adapter, 296, &count, sizeof count, ctx);
  return count;
}

void ThrottleCompletion(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t, CallerContext* ctx) {
  RequestContext* context = srb ? ContextOf(srb) : nullptr;
  if (!context) {
    TracePoint(adapter, 656, nullptr, 0, ctx);
    return;
  }
  // Requests that were never charged, or were already given back, leave the counters and the
  // throttle state alone.
  if (!context->ThrottleAccounted) return;
  bool group = context->VirtualDisk;
  uint16_t index = context->ThrottleGroupIndex;
  UndoThrottle(adapter, context);
  LONG64 total = adapter->PendingSectors;
  // Throttling starts at the high watermark and ends only at the low one, so it does not flip with
  // each request near a single limit. The swap from 1 to 0 lets just one processor trace the end.
  if (total <= static_cast<LONG64>(adapter->ThrottleLowWatermark) &&
      InterlockedCompareExchange(&adapter->ThrottlingActive, 0, 1) == 1)
    TracePoint(adapter, 281, &total, sizeof total, ctx);
  // The group has its own counter and marks, so it can stop throttling while the adapter as a
  // whole still does, or the other way round.
  if (group) {
    ThrottleGroup& g = adapter->ThrottleGroupTable[index];
    LONG64 pending = g.PendingSectors;
    if (pending <= static_cast<LONG64>(g.LowWatermark) && InterlockedCompareExchange(&g.Active, 0, 1) == 1)
      TracePoint(adapter, 283, &pending, sizeof pending, ctx);
  }
}

}  // namespace ovx3
