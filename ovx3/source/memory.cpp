// The adapter's memory: the fixed part from StorPort's uncached extension, the virtual area of
// tables and the DMA area of reply frames, sense buffers, free queues and diagnostic buffers, all
// carved from the uncached extension in crash-dump mode; the tables' reset; freeing it all.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Cuts aligned pieces from one contiguous area.
struct Carver {
  uint8_t* Virtual;
  // Take aligns on this address, so for a plain virtual area it is set to the virtual address
  // itself.
  uint64_t Physical;
  uint64_t Size;
  // Counts the alignment gaps as well as the pieces, so it is the offset from which the next piece
  // is sought.
  uint64_t Used;
  // Once false it stays false and later calls to Take return null pieces, so a caller can cut a
  // whole series and test this flag once at the end.
  bool Ok;
};

// Rounds the physical address of the next free byte up to align and turns it back into an offset.
// With Physical 0x1008, Used 0 and align 16 the address becomes 0x1010, so start is 8. A request
// for zero bytes still succeeds: it returns the aligned address with length 0 and moves Used
// there.
DmaPiece Take(Carver& c, uint64_t bytes, uint32_t align = 8) {
  uint64_t start = (c.Physical + c.Used + align - 1) / align * align - c.Physical;
  // A piece stores its length in 32 bits, so a larger request fails here instead of being cut
  // short by the cast below.
  if (!c.Ok || start + bytes > c.Size || bytes > 0xFFFFFFFFu) {
    c.Ok = false;
    return DmaPiece{nullptr, 0, 0};
  }
  c.Used = start + bytes;
  return DmaPiece{c.Virtual + start, c.Physical + start, static_cast<uint32_t>(bytes)};
}

// Keeps only the virtual address; a failed carve gives null. Many callers write the record size as
// a plain number, which must change together with the record.
template <class T>
T* TakeTable(Carver& c, uint64_t bytes, uint32_t align = 8) {
  return reinterpret_cast<T*>(Take(c, bytes, align).Virtual);
}

// A physical address of zero counts as a failed translation and starts the carver in the failed
// state. StorPort takes a 32-bit length, hence the clamp for larger areas.
Carver CarverFor(Ovx3AdapterExtension* adapter, void* memory, uint64_t size) {
  ULONG length = static_cast<ULONG>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
  PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(adapter, nullptr, memory, &length);
  return Carver{static_cast<uint8_t*>(memory), static_cast<uint64_t>(pa.QuadPart), size, 0, pa.QuadPart != 0};
}

// Sums the tables of LayoutTables in 32-bit words and multiplies by 4 at the end. A device costs 6
// words, 16 bytes in Devices and 8 in Removals; a map entry costs 4, because there are two maps of
// 8-byte entries. Whatever has no term of its own, such as the tag pools and the rings, has to fit
// in the constant, so a table added there needs room here or the carve fails.
uint32_t VirtualAreaSize(const Ovx3AdapterExtension* a) {
  uint64_t words = uint64_t{a->MaxHostRequests} + 6ull * a->MaxDevices + 4ull * a->MapEntries +
                   16ull * a->ThrottleGroups + 10ull * a->MaxOpRequestQueues + 6ull * a->MaxOpReplyQueues +
                   a->MsixVectors + 77744;
  // The stored marks of both free queues.
  words += uint64_t{a->ReplyFreeEntries} + a->SenseFreeEntries;
  return static_cast<uint32_t>(4 * words);
}

// Each reply frame is counted with 8 more bytes for a free-queue entry, and each sense buffer as
// 264: 256 bytes plus its 8-byte entry. The constant must hold what has no term, namely the trace
// overhead, the alignment gaps and spare free-queue entries.
uint64_t DmaAreaSize(const Ovx3AdapterExtension* a) {
  return uint64_t{a->Diag[kDiagFirmware].Size} + a->Diag[kDiagTrace].Size + a->RuntimeTraceSize +
         (uint64_t{a->ReplyFrameSize} + 8) * a->ReplyFrameCount + 264ull * a->SenseBufferCount + 8208;
}

// The tables of the virtual area (of the uncached extension in crash-dump mode).
bool LayoutTables(Ovx3AdapterExtension* a, Carver& c) {
  bool dump = a->CrashDump;
  uint32_t align = dump ? 16 : 8;
  a->ProcessorMap = TakeTable<ProcessorQueueMapEntry>(c, 8ull * a->MapEntries);
  a->QueueMapSaved = TakeTable<ProcessorQueueMapEntry>(c, 8ull * a->MapEntries);
  a->VectorToReplyQueue = TakeTable<uint16_t>(c, 2 * kMaxVectors);
  a->HostRequestList = TakeTable<uint32_t>(c, 4ull * a->MaxHostRequests);
  // Crash-dump mode uses one pool with a slot for each host request. The other pool pointers
  // become null, and ResetDriverTables sets PoolsInUse and TagsPerPool to match this choice.
  uint32_t pools = dump ? 1 : kTagPools, slots = dump ? a->MaxHostRequests : kTagsPerPool;
  for (uint32_t p = 0; p < kTagPools; ++p)
    a->TagPools[p] = p < pools ? TakeTable<HostTagSlot>(c, 16ull * slots, align) : nullptr;
  a->Devices = TakeTable<DeviceEntry>(c, 16ull * a->MaxDevices);
  a->Removals = TakeTable<RemovalEntry>(c, 8ull * a->MaxDevices);
  a->EventLogRingEntries = static_cast<uint16_t>(dump ? kEventLogEntriesDump : kEventLogEntries);
  a->EventLogRing = TakeTable<uint8_t>(c, uint64_t{kEventLogEntrySize} * a->EventLogRingEntries);
  // One record more than the queue count, because queue ids start at 1 and index the table
  // directly: with 4 queues, records 1 to 4 of 5 are used.
  a->RequestQueues = TakeTable<OperationalRequestQueue>(c, 40ull * (a->MaxOpRequestQueues + 1u));
  a->ReplyQueues = TakeTable<OperationalReplyQueue>(c, 24ull * (a->MaxOpReplyQueues + 1u));
  a->EventRing = TakeTable<EventMessageSlot>(c, kEventMessageSlots * sizeof(EventMessageSlot));
  a->SavedMsiIrqls = TakeTable<ULONG>(c, 4ull * a->MsixVectors);
  a->ThrottleGroupTable = TakeTable<ThrottleGroup>(c, 64ull * (a->ThrottleGroups + 1u));
  a->ReplyFree.Stored = TakeTable<volatile LONG>(c, 4ull * a->ReplyFreeEntries);
  a->SenseFree.Stored = TakeTable<volatile LONG>(c, 4ull * a->SenseFreeEntries);
  // The pointers are stored as they are cut, so after a failure some are null and others are not;
  // the tables may be used only when this is true.
  return c.Ok;
}

// Reply frames, sense buffers, free queues, diagnostic and trace buffers (and in crash-dump mode the
// one operational queue pair).
bool LayoutDma(Ovx3AdapterExtension* a, Carver& c) {
  bool dump = a->CrashDump;
  // In crash-dump mode the frame count follows the frame size after the carve (2048 / size − 1):
  // the pool keeps room for 2048 bytes and 17 free-queue entries.
  uint64_t frameBytes = dump ? 2048 : uint64_t{a->ReplyFrameCount} * a->ReplyFrameSize;
  uint64_t frameEntries = dump ? 17 : a->ReplyFreeEntries;
  a->ReplyFramePool = Take(c, frameBytes, 16);
  a->SenseBufferPool = Take(c, uint64_t{kSenseBufferSize} * a->SenseBufferCount, 16);
  // Both free queues stay in locals until the carve has been checked, so the adapter's queues are
  // not set up from a partial layout.
  DmaPiece replyFree = Take(c, 8 * frameEntries, 16);
  DmaPiece senseFree = Take(c, 8ull * a->SenseFreeEntries, 16);
  for (DiagBuffer& d : a->Diag) {
    DmaPiece piece = Take(c, d.Size, 16);
    // A zero-length piece still has an address, so the size is tested to keep a null pointer as
    // the sign of no buffer.
    d.Virtual = d.Size ? piece.Virtual : nullptr;
    d.Physical = d.Size ? piece.Physical : 0;
    d.State = 1;  // posted later, when the IOC has taken IOC INIT
  }
  a->RuntimeTraceBuffer = Take(c, uint64_t{a->RuntimeTraceSize} + kTraceBufferOverhead, 16);
  if (dump) {
    // The dump-mode queue pair is part of the carved area and has no allocation of its own, so
    // FreeOperationalQueueMemory has nothing to free in that mode.
    a->DumpReplyQueue = Take(c, uint64_t{a->ReplyQueueDepth} * a->ReplyEntrySize, 128);
    a->DumpRequestQueue = Take(c, uint64_t{a->RequestQueueDepth} * a->RequestEntrySize, 16);
  }
  if (!c.Ok) return false;
  a->ReplyFree.Entries = reinterpret_cast<FreeQueueEntry*>(replyFree.Virtual);
  a->ReplyFree.Physical = replyFree.Physical;
  a->ReplyFree.EntryCount = a->ReplyFreeEntries;
  a->ReplyFree.HostIndexRegister = a->ReplyFreeHostIndex;
  a->SenseFree.Entries = reinterpret_cast<FreeQueueEntry*>(senseFree.Virtual);
  a->SenseFree.Physical = senseFree.Physical;
  a->SenseFree.EntryCount = a->SenseFreeEntries;
  a->SenseFree.HostIndexRegister = a->SenseBufferFreeHostIndex;
  // Virtual base minus physical base, one value for the whole area because it is contiguous. With
  // virtual 0x5000 and physical 0x1000 it is 0x4000, and adding it to physical 0x1230 gives
  // virtual 0x5230.
  a->DmaOffset = reinterpret_cast<intptr_t>(c.Virtual) - static_cast<int64_t>(c.Physical);
  return true;
}

// Remembers the sizes the memory was cut for, since the working counts in the adapter can change
// afterwards. Code that walks the tables later needs these values as its bound.
void RecordLaidOut(Ovx3AdapterExtension* a) {
  a->LaidOut.MaxHostRequests = a->MaxHostRequests;
  a->LaidOut.ReplyFrameCount = a->ReplyFrameCount;
  // In dump mode the pool has a fixed 2048 bytes, so this is the largest frame it can hold and not
  // the current frame size.
  a->LaidOut.ReplyFrameSize = a->CrashDump ? 2048 : a->ReplyFrameSize;
  a->LaidOut.SenseBufferCount = a->SenseBufferCount;
  a->LaidOut.MaxDevices = a->MaxDevices;
  a->LaidOut.MaxOpRequestQueues = a->MaxOpRequestQueues;
  a->LaidOut.MaxOpReplyQueues = a->MaxOpReplyQueues;
  a->LaidOut.MsixVectors = a->MsixVectors;
  a->LaidOut.ThrottleGroups = a->ThrottleGroups;
  for (int i = 0; i < 2; ++i) a->LaidOut.DiagSize[i] = a->Diag[i].Size;
}

// The fixed sizes of crash-dump mode, set before IOC FACTS.
void SetDumpSizes(Ovx3AdapterExtension* a) {
  uint32_t config = ReadRegister(a, a->IocConfig);
  a->RequestQueueDepth = a->ReplyQueueDepth = 16;
  a->ReplyFrameSize = 128;
  a->ReplyFrameCount = 16;
  // One entry more than there are frames, just as the sense queue below has 5 entries for 4
  // buffers.
  a->ReplyFreeEntries = 17;
  a->SenseBufferCount = 4;
  a->SenseFreeEntries = 5;
  a->MaxHostRequests = 16;
  a->MaxDevices = 801;
  a->MaxOpRequestQueues = a->MaxOpReplyQueues = 1;
  a->MsixVectors = 1;
  a->ActiveGroups = 1;
  a->MapEntries = 1;
  a->ActiveProcessors = 1;
  a->Diag[kDiagTrace].Size = a->Diag[kDiagFirmware].Size = 0;
  // The register holds exponents: 7 gives 128-byte request entries, which the next line turns into
  // 32 words.
  a->RequestEntrySize = static_cast<uint16_t>(1u << IocConfigRequestEntryLog2(config));
  a->RequestEntryWords = static_cast<uint16_t>(a->RequestEntrySize / 4);
  a->ReplyEntrySize = static_cast<uint16_t>(1u << IocConfigReplyEntryLog2(config));
}

}  // namespace

// Needs the sizes that SetDumpSizes stores. A host request costs 5 words, 4 bytes in the request
// list plus a 16-byte tag slot, because the single pool is sized by MaxHostRequests. Unlike
// DmaAreaSize, the sum includes the operational queue pair.
uint32_t ComputeDumpMemorySize(Ovx3AdapterExtension* a) {
  uint64_t tables = 4 * (6ull * a->MaxDevices + a->MsixVectors + 4ull * a->MapEntries + 6ull * a->MaxOpReplyQueues +
                         10ull * a->MaxOpRequestQueues + 5ull * a->MaxHostRequests + 1524 +
                         a->ReplyFreeEntries + a->SenseFreeEntries);
  uint64_t dma = uint64_t{a->RuntimeTraceSize} + (uint64_t{a->ReplyFrameSize} + 8) * a->ReplyFrameCount +
                 uint64_t{a->RequestEntrySize} * a->RequestQueueDepth + uint64_t{a->ReplyEntrySize} * a->ReplyQueueDepth +
                 264ull * a->SenseBufferCount + 5008;
  return static_cast<uint32_t>(tables + dma);
}

// Continues behind the fixed pieces and cuts tables and DMA buffers with the same carver.
// RuntimeAllocated is set only when both layouts succeed, and AllocateFixedMemory reads it to
// learn the result.
void CarveDumpMemory(Ovx3AdapterExtension* a) {
  Carver c{a->Uncached.Virtual, a->Uncached.Physical, a->Uncached.Size, a->UncachedCarved, true};
  if (LayoutTables(a, c) && LayoutDma(a, c)) {
    a->UncachedCarved = static_cast<uint32_t>(c.Used);
    // This points into StorPort's uncached extension and is not an allocation of its own, so
    // FreeAdapterMemory only forgets it in dump mode.
    a->DmaArea = a->Uncached.Virtual;
    a->DmaAreaPhysical = a->Uncached.Physical;
    RecordLaidOut(a);
    a->RuntimeAllocated = 1;
  }
}

bool AllocateFixedMemory(Ovx3AdapterExtension* a, PPORT_CONFIGURATION_INFORMATION config, uint16_t callerTag,
                         CallerContext* ctx) {
  bool dump = a->CrashDump;
  a->AdminRequestEntries = static_cast<uint16_t>(dump ? kAdminRequestEntriesDump : kAdminRequestEntries);
  a->AdminReplyEntries = static_cast<uint16_t>(dump ? kAdminReplyEntriesDump : kAdminReplyEntries);
  uint32_t size;
  if (dump) {
    // Must come before the size is computed, which reads the counts set here.
    SetDumpSizes(a);
    size = 18304 + ComputeDumpMemorySize(a);
  } else {
    // A reply descriptor takes 16 bytes. The PRP page can cost up to 4095 bytes of gap besides its
    // own 4096, which stays within 8192.
    size = a->AdminReplyEntries * 16u + 30720 + 8192;  // with a page-aligned PRP page
  }
  void* memory = StorPortGetUncachedExtension(a, config, size);
  Carver c = memory ? CarverFor(a, memory, size) : Carver{nullptr, 0, 0, 0, false};
  if (c.Ok) {
    // The pieces start at a 4096-byte physical boundary.
    DmaPiece whole = Take(c, 0, 4096);
    // The zero-length piece finds the page boundary: at physical 0x12340 it skips 0xCC0 bytes. The
    // size left needs the old Used, so it is taken before c is replaced.
    a->Uncached = DmaPiece{whole.Virtual, whole.Physical, static_cast<uint32_t>(size - c.Used)};
    c = Carver{whole.Virtual, whole.Physical, size - c.Used, 0, whole.Virtual != nullptr};
    a->AdminRequestQueue = Take(c, uint64_t{a->AdminRequestEntries} * kAdminFrameSize, 16);
    a->AdminReplyQueue = Take(c, uint64_t{a->AdminReplyEntries} * sizeof(ReplyDescriptor), 16);
    for (DmaPiece* frame : {&a->FactsBuffer, &a->BringUpFrame, &a->DriverInfoBuffer, &a->RemovalFrame, &a->DiagFrame,
                            &a->PelFrame, &a->PelData})
      *frame = Take(c, kAdminFrameSize, 16);
    a->MfgPageData = Take(c, 512, 16);
    a->MfgPageFrame = Take(c, kAdminFrameSize, 16);
    a->MfgPageDataLeft = 512;
    if (!dump) {
      a->DriverPage = Take(c, 8192, 16);
      a->DriverPageFrame = Take(c, kAdminFrameSize, 16);
      a->RelationBuffer = Take(c, 8192, 16);
      a->PrpPage = Take(c, 4096, 4096);
    }
    a->SavedSense = Take(c, 256, 16);
    a->FwDownloadArea = Take(c, 256, 16);
    // Stored before CarveDumpMemory runs, because that starts cutting at this offset.
    a->UncachedCarved = static_cast<uint32_t>(c.Used);
    if (c.Ok && dump) CarveDumpMemory(a);
    // CarveDumpMemory works on its own carver, so its failure does not show in c.Ok but only in
    // RuntimeAllocated.
    if (c.Ok && (!dump || a->RuntimeAllocated)) return true;
  }
  LogAdapterEvent(a, size, kEventError, "Failed to allocate fixed memory", callerTag, ctx);
  a->InitFailureCode = kInitNoUncachedExtension;
  return false;
}

// Having no area counts as success. The pointer is cleared even when the free fails, so a second
// call does not free the same memory again.
static bool FreeVirtualArea(Ovx3AdapterExtension* a) {
  if (!a->VirtualArea) return true;
  ULONG status = StorPortFreePool(a, a->VirtualArea);
  a->VirtualArea = nullptr;
  return status == STOR_STATUS_SUCCESS;
}

// A buffer that cannot shrink any further leaves the request.
static void DropDiagBuffer(Ovx3AdapterExtension* a, unsigned which, uint64_t* total, uint16_t callerTag,
                           CallerContext* ctx) {
  DiagBuffer& d = a->Diag[which];
  LogAdapterEvent(a, d.Size, kEventWarning,
                  which == kDiagFirmware ? "Memory Allocation Failed: Failed to allocate DMA'able memory for FW Diag buffer"
                                         : "Memory Allocation Failed: Failed to allocate DMA'able memory for Trace Diag buffer",
                  callerTag, ctx);
  *total -= d.Size;
  // Zero takes the buffer out: the retry loop skips it and LayoutDma gives it a null pointer.
  d.Size = 0;
  d.State = 1;
}

// Keeps the existing memory while the adapter is up. Otherwise it allocates the virtual area, then
// the DMA area, retrying with smaller diagnostic buffers, and then carves both. The counts in the
// adapter must be final before the call, since both sizes follow from them.
bool AllocateRuntimeMemory(Ovx3AdapterExtension* a, uint16_t callerTag, CallerContext* ctx) {
  if (a->AdapterUp) return true;
  a->VirtualAreaSize = VirtualAreaSize(a);
  PVOID pool = nullptr;
  if (StorPortAllocatePool(a, a->VirtualAreaSize, kVirtualAreaTag, &pool) != STOR_STATUS_SUCCESS || !pool) {
    LogAdapterEvent(a, a->VirtualAreaSize, kEventError, "INIT Failed: Failed to allocate virtual Memory", callerTag,
                    ctx);
    a->InitFailureCode = kInitNoVirtualArea;
    return false;
  }
  a->VirtualArea = pool;
  // ResetDriverTables does not clear the processor maps, the event log ring or the marks of the
  // free queues, so their zero start depends on this.
  memset(pool, 0, a->VirtualAreaSize);

  uint64_t total = DmaAreaSize(a);
  PHYSICAL_ADDRESS low, high, boundary;
  low.QuadPart = 0;
  high.QuadPart = -1;
  boundary.QuadPart = 0x100000000LL;  // never across a 4 GiB boundary
  PVOID dma = nullptr;
  while (StorPortAllocateContiguousMemorySpecifyCacheNode(a, total, low, high, boundary, MmCached, MM_ANY_NODE_OK,
                                                          &dma) != STOR_STATUS_SUCCESS ||
         !dma) {
    dma = nullptr;
    DiagBuffer& fw = a->Diag[kDiagFirmware];
    DiagBuffer& trace = a->Diag[kDiagTrace];
    // Only the diagnostic buffers can be given up, so once both are gone the failure is final.
    if (fw.Size == 0 && trace.Size == 0) {
      LogAdapterEvent(a, static_cast<uint32_t>(total), kEventError, "INIT Failed: Failed to allocate DMA'able memory",
                      callerTag, ctx);
      a->InitFailureCode = kInitNoDmaArea;
      if (!FreeVirtualArea(a))
        LogAdapterEvent(a, 0, kEventError, "INIT Failed: Failed to free memory on INIT failure", callerTag, ctx);
      return false;
    }
    // Shrink each buffer by its decrement; one that cannot shrink (no decrement, or one larger than
    // the buffer) or falls below its minimum is dropped, so the loop always ends.
    for (unsigned which : {kDiagFirmware, kDiagTrace}) {
      DiagBuffer& d = a->Diag[which];
      if (d.Size == 0) continue;
      // With size 4 MiB, minimum 1 MiB and decrement 1 MiB, failed attempts leave 3, 2 and 1 MiB;
      // the next one reaches 0 and the check below drops the buffer.
      if (d.Size >= d.MinSize) {
        if (d.Decrement == 0 || d.Decrement > d.Size) {
          DropDiagBuffer(a, which, &total, callerTag, ctx);
          continue;
        }
        d.Size -= d.Decrement;
        total -= d.Decrement;
      }
      if (d.Size < d.MinSize || d.Size == 0) DropDiagBuffer(a, which, &total, callerTag, ctx);
    }
  }
  // Address and size are stored before the layout so that a failed carve still leaves the caller
  // what it needs to free the area.
  a->DmaArea = static_cast<uint8_t*>(dma);
  a->DmaAreaSize = total;
  // The pool's own address stands in for the physical one, so the alignment applies to virtual
  // addresses.
  Carver tables{static_cast<uint8_t*>(pool), reinterpret_cast<uintptr_t>(pool), a->VirtualAreaSize, 0, true};
  Carver area = CarverFor(a, dma, total);
  a->DmaAreaPhysical = area.Physical;
  if (!LayoutTables(a, tables) || !LayoutDma(a, area)) {
    LogAdapterEvent(a, 0, kEventError, "INIT Failed: Failed to allocate DMA'able memory", callerTag, ctx);
    // When the tables fail, LayoutDma does not run and area.Ok keeps the result of the
    // translation; so a good DMA carver means that the virtual area was too small.
    a->InitFailureCode = area.Ok ? kInitNoVirtualArea : kInitNoDmaArea;
    return false;  // the caller frees both areas
  }
  RecordLaidOut(a);
  a->RuntimeAllocated = 1;
  return true;
}

// Brings the laid-out tables back to their empty state. Request pointers still in the tag slots
// are overwritten, so FlushOutstandingIo has to complete them first.
void ResetDriverTables(Ovx3AdapterExtension* a, uint16_t, CallerContext*) {
  bool dump = a->CrashDump;
  a->TagsPerPool = static_cast<uint16_t>(dump ? a->MaxHostRequests : kTagsPerPool);
  a->PoolsInUse = static_cast<uint16_t>(dump ? 1 : kTagPools);
  memset(a->Devices, 0, sizeof(DeviceEntry) * a->MaxDevices);
  memset(a->Removals, 0, sizeof(RemovalEntry) * a->MaxDevices);
  // Tags run from 1: with 16 requests the list holds 1 to 16, and 0 is not handed out.
  for (uint32_t i = 0; i < a->MaxHostRequests; ++i) a->HostRequestList[i] = i + 1;
  for (uint32_t p = 0; p < a->PoolsInUse; ++p) {
    for (uint32_t s = 0; s < a->TagsPerPool; ++s) {
      a->TagPools[p][s] = HostTagSlot{};
      a->TagPools[p][s].HostTag = static_cast<uint16_t>(s);
    }
    a->PoolHints[p] = 0;
  }
  memset(a->VectorToReplyQueue, 0, 2 * kMaxVectors);
  if (!dump) {
    // These records hold the addresses of the queue memory, so FreeOperationalQueueMemory must run
    // before they are cleared or that memory is lost.
    memset(a->RequestQueues, 0, sizeof(OperationalRequestQueue) * (a->MaxOpRequestQueues + 1u));
    memset(a->ReplyQueues, 0, sizeof(OperationalReplyQueue) * (a->MaxOpReplyQueues + 1u));
    memset(a->ThrottleGroupTable, 0, sizeof(ThrottleGroup) * (a->ThrottleGroups + 1u));
    a->PendingSectors = 0;
  }
  // While the adapter is up, the trace, the event messages and the saved interrupt levels survive
  // this call.
  if (!a->AdapterUp) {
    if (a->RuntimeTraceBuffer.Virtual) memset(a->RuntimeTraceBuffer.Virtual, 0, a->RuntimeTraceBuffer.Size);
    memset(a->EventRing, 0, kEventMessageSlots * sizeof(EventMessageSlot));
    memset(a->SavedMsiIrqls, 0, 4u * a->MsixVectors);
  }
}

void FreeOperationalQueueMemory(Ovx3AdapterExtension* a, uint16_t callerTag, CallerContext* ctx) {
  if (a->CrashDump) return;
  // Every queue that holds memory, created or not (a creation that failed half-way leaves some),
  // over the records that were laid out: a later IOC FACTS may name more.
  struct Which {
    uint8_t* records;
    uint32_t stride;
    uint16_t count;
    uint32_t trace, reason;
    const char* message;
  } kinds[2] = {{reinterpret_cast<uint8_t*>(a->RequestQueues), sizeof(OperationalRequestQueue),
                 a->LaidOut.MaxOpRequestQueues, 557, kKillFreeRequestQueue,
                 "Kill Adapter (Driver) - Free mermory for Operationl Request Queue Failed"},
                {reinterpret_cast<uint8_t*>(a->ReplyQueues), sizeof(OperationalReplyQueue), a->LaidOut.MaxOpReplyQueues, 558,
                 kKillFreeReplyQueue, "Kill Adapter (Driver) - Free mermory for Operationl Reply Queue Failed"}};
  for (const Which& k : kinds) {
    if (!k.records) continue;
    for (uint32_t id = 1; id <= k.count; ++id) {
      // Both records start with physical address, virtual address and size.
      uint8_t* record = k.records + id * k.stride;
      // The virtual address lies at byte 8 and the size at byte 16 of either record, so the
      // leading fields of both types must keep this order.
      void*& memory = *reinterpret_cast<void**>(record + 8);
      uint32_t& size = *reinterpret_cast<uint32_t*>(record + 16);
      if (!memory) continue;
      if (StorPortFreeContiguousMemorySpecifyCache(a, memory, size, MmCached) != STOR_STATUS_SUCCESS) {
        TracePoint(a, k.trace, &id, sizeof id, ctx);
        EtwLogMessage(a, &id, sizeof id, kEventError, k.message, callerTag, ctx);
        KillAdapter(a, k.reason, callerTag, ctx);
      }
      // Clears just the 20 bytes of addresses and size, also after a failed free, so the loop goes
      // on and the same block is not freed again.
      memset(record, 0, 20);
    }
  }
  a->RequestQueuesCreated = a->ReplyQueuesCreated = 0;
}

// The order matters: the addresses of the queue memory are kept in records inside the virtual
// area, so the queues are freed first. A failed free kills the adapter but does not stop the rest.
void FreeAdapterMemory(Ovx3AdapterExtension* a, uint16_t callerTag, CallerContext* ctx) {
  if (!a->CrashDump) {
    FreeOperationalQueueMemory(a, callerTag, ctx);
    if (!FreeVirtualArea(a)) {
      TracePoint(a, 559, nullptr, 0, ctx);
      EtwLogMessage(a, nullptr, 0, kEventError, "Kill Adapter (Driver) - Free mermory pool Failed", callerTag, ctx);
      KillAdapter(a, kKillFreePool, callerTag, ctx);
    }
    if (a->DmaArea) {
      // The size must be the one really allocated, after any shrinking of the diagnostic buffers,
      // so it is stored and not computed again.
      ULONG status = StorPortFreeContiguousMemorySpecifyCache(a, a->DmaArea, a->DmaAreaSize, MmCached);
      if (status != STOR_STATUS_SUCCESS) {
        TracePoint(a, 560, &status, sizeof status, ctx);
        EtwLogMessage(a, &status, sizeof status, kEventError,
                      "Kill Adapter (Driver) - Free DMA mermory pointer Failed (logged status)", callerTag, ctx);
        KillAdapter(a, kKillFreeDma, callerTag, ctx);
      }
    }
    ClearTraceDescriptor(&a->Trace);
  }
  // Forget every piece of both areas.
  a->DmaArea = nullptr;
  a->DmaAreaSize = 0;
  a->VirtualArea = nullptr;
  a->RuntimeAllocated = 0;
  a->ProcessorMap = a->QueueMapSaved = nullptr;
  a->VectorToReplyQueue = nullptr;
  a->HostRequestList = nullptr;
  // FlushOutstandingIo passes over null pools, so it can still run after this.
  for (HostTagSlot*& pool : a->TagPools) pool = nullptr;
  a->Devices = nullptr;
  a->Removals = nullptr;
  a->EventLogRing = nullptr;
  a->RequestQueues = nullptr;
  a->ReplyQueues = nullptr;
  a->EventRing = nullptr;
  a->SavedMsiIrqls = nullptr;
  a->ThrottleGroupTable = nullptr;
  a->ReplyFree = FreeQueue{};
  a->SenseFree = FreeQueue{};
  a->ReplyFramePool = a->SenseBufferPool = a->RuntimeTraceBuffer = DmaPiece{};
  a->DumpReplyQueue = a->DumpRequestQueue = DmaPiece{};
  // The sizes are kept, so a later allocation starts from the values the last one ended with.
  for (DiagBuffer& d : a->Diag) d.Virtual = nullptr, d.Physical = 0;
}

}  // namespace ovx3
