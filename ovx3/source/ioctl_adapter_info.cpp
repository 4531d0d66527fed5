// The "CIM" IOCTL (sub-command at byte 28, output from byte 32): adapter information, PCI
// configuration space, the device map, the change count, the diagnostic buffers (state, re-post,
// reading one the IOC has let go of), re-reading driver page 2, and the persistent event log.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Answers the adapter information IOCTL by writing results over the caller's own buffer.
// IoctlAdapterInfo bounds the usable bytes, gathers the request into a Call and switches on the
// sub-command; handlers check their size, fill the output and set DataTransferLength. False means
// failure with a code in the header, and the dispatcher completes the SRB. True lets the
// dispatcher complete it too, except after a re-post, which parks the SRB under PassThroughState
// 4. Offsets count from the start of the header, while available counts from byte 28, so output
// ending at byte N needs N - 28.
enum : uint32_t {
  kSubAdapterInfo = 1, kSubPciConfig = 2, kSubDeviceMap = 4, kSubChangeCount = 5, kSubDiagBuffers = 6,
  kSubRepostDiagBuffer = 7, kSubReadDiagBuffer = 8, kSubReadDriverPage2 = 9, kSubPelWait = 10,
  kSubEventCapacity = 11, kSubEventRecords = 12
};
constexpr uint32_t kReturnShort = 64002, kReturnBeyondBuffer = 64003, kReturnUnknown = 64009,
                   kReturnBadBufferType = 64012, kReturnWrongState = 64024, kReturnDead = 64025,
                   kReturnBadPageAction = 64030, kReturnNoPageInDump = 64031, kReturnBadClass = 64022;
constexpr uint32_t kPayload = sizeof(SRB_IO_CONTROL);

#pragma pack(push, 1)
// Layout the caller reads, hence the packing and the asserts: 24 bytes, with the 8-byte release
// value at offset 8.
struct DiagBufferEntry {
  uint8_t Type;
  uint8_t State;
  uint8_t ReleaseType;
  uint8_t Reserved3;
  uint16_t SizeKib;
  uint8_t Reserved6[2];
  uint64_t ReleaseValue;
  uint8_t Reserved16[8];
};
#pragma pack(pop)
static_assert(sizeof(DiagBufferEntry) == 24 && offsetof(DiagBufferEntry, SizeKib) == 4 &&
              offsetof(DiagBufferEntry, ReleaseValue) == 8);

// Copies rather than casts, because the payload starts at byte 28 and need not be aligned for its
// fields.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Lives on the stack for one request and owns nothing; the pointers belong to the SRB and the
// adapter.
struct Call {
  Ovx3AdapterExtension* adapter;
  PSTORAGE_REQUEST_BLOCK srb;
  uint8_t* buffer;
  SRB_IO_CONTROL* header;
  uint64_t available;  // bytes behind the header that both the header and the request hold
  CallerContext* ctx;

  // Records and traces the code but does not complete the SRB. It returns false so that a handler
  // can return its result directly.
  bool Fail(uint32_t code, uint32_t trace) {
    header->ReturnCode = code;
    TracePoint(adapter, trace, &code, sizeof code, ctx);
    return false;
  }
};

void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

bool AdapterInfo(Call& c) {
  // 172 is the 4-byte sub-command plus the 168-byte block, which ends at byte 200.
  if (c.available < 172) return c.Fail(kReturnShort, 593);
  Ovx3AdapterExtension* a = c.adapter;
  uint8_t* block = c.buffer + 32;
  memset(block, 0, 168);
  // Bus 3, slot 2 gives 3 * 256 + 2 = 770: word 6 holds 770 and word 7 holds 0. Word 7 becomes
  // nonzero only when the sum exceeds 16 bits.
  uint32_t location = a->PciBusNumber * 256 + a->PciSlot;
  const uint32_t words[9] = {1, a->AdapterState, a->PciDeviceId, a->PciRevision, a->PciSubsystemId,
                             a->PciSubsystemVendorId, location & 0xFFFF, (location >> 16) & 0xFF, 6};
  for (unsigned i = 0; i < 9; ++i) Put32(block + 4 * i, words[i]);
  // Driver information starts at byte 80, which leaves 120 bytes of the block; kDriverInfoSize
  // must not exceed that.
  if (a->DriverInfoBuffer.Virtual) memcpy(block + 48, a->DriverInfoBuffer.Virtual, kDriverInfoSize);
  c.srb->DataTransferLength = 200;
  // A dead adapter still returns its block: the SRB succeeds and the header carries 64025.
  if (a->AdapterKilled || a->AdapterState == kAdapterDead) c.header->ReturnCode = kReturnDead;
  return true;
}

bool PciConfig(Call& c) {
  // The limit is 4 + 256 and the output ends at 32 + 256, so both numbers depend on PciConfig
  // being 256 bytes.
  if (c.available < 260) return c.Fail(kReturnShort, 593);
  memcpy(c.buffer + 32, c.adapter->PciConfig, sizeof c.adapter->PciConfig);
  c.srb->DataTransferLength = 288;
  return true;
}

bool DeviceMap(Call& c) {
  if (c.available < 24) return c.Fail(kReturnShort, 593);
  Ovx3AdapterExtension* a = c.adapter;
  // Records start at byte 40, 12 bytes into the payload. With 60 bytes available, (60 - 12) / 12
  // gives room for 4.
  uint64_t room = (c.available - 12) / 12;
  uint16_t inUse = 0, records = 0;
  // Unused records, and the record bytes not written below, read as 0xFF.
  memset(c.buffer + 40, 0xFF, c.available - 12);
  for (uint32_t i = 0; a->Devices && i < a->MaxDevices; ++i) {
    const DeviceEntry& d = a->Devices[i];
    if (!d.DevHandle) continue;
    ++inUse;
    // Counting goes on after the room is used up, so inUse greater than records tells the caller
    // that the map was cut short.
    if (records >= room) continue;
    uint8_t* r = c.buffer + 40 + 12 * records++;
    bool hidden = d.Flags & kPage0FlagsHidden;
    memcpy(r, &d.DevHandle, 2);
    memcpy(r + 2, &d.PersistentId, 2);
    // The persistent id is split at bit 7: 0x185 gives 5 here and 3 in byte 8. Hidden devices get
    // 0xFFFF and 0xFF instead, though their handle and id are still reported.
    Put32(r + 4, hidden ? 0xFFFF : d.PersistentId & 0x7F);
    r[8] = hidden ? 0xFF : static_cast<uint8_t>(d.PersistentId >> 7);
  }
  memcpy(c.buffer + 32, &inUse, 2);
  memcpy(c.buffer + 34, &records, 2);
  c.srb->DataTransferLength = 40 + 12u * records;
  return true;
}

bool ChangeCount(Call& c) {
  if (c.available < 8) return c.Fail(kReturnShort, 593);
  // The counter is copied as 2 bytes, so the upper half of the 4-byte result is zeroed first.
  memset(c.buffer + 32, 0, 4);
  memcpy(c.buffer + 32, &c.adapter->IocChangeCount, 2);
  c.srb->DataTransferLength = 36;
  return true;
}

// The post's reply completes the request (RouteDiagPostReply).
bool RepostDiagBuffer(Call& c, uint16_t callerTag) {
  if (c.available < 8) return c.Fail(kReturnShort, 593);
  Ovx3AdapterExtension* a = c.adapter;
  uint32_t type = Get32(c.buffer + 32);
  // The range check comes before the narrowing cast; otherwise 0x101 would be taken for type 1.
  DiagBuffer* d = type <= 0xFF ? DiagBufferOfType(a, static_cast<uint8_t>(type)) : nullptr;
  if (!d) return c.Fail(kReturnBadBufferType, 610);
  if (d->State != kDiagReleased || !d->Size) return c.Fail(kReturnWrongState, 610);
  // All of this is set before the post, because the reply needs the parked SRB, and state 4 keeps
  // the dispatcher from completing it.
  a->PendingIoctlSrb = c.srb;
  a->PassThroughDevHandle = 0;
  a->IoctlResetPending = 0;
  a->PassThroughState = 4;
  // A timeout of 30 or less, including 0, becomes 60; 31 stays 31.
  a->IoctlTimeoutTicks = c.srb->TimeOutValue > 30 ? c.srb->TimeOutValue : 60;
  if (PostDiagBuffer(a, static_cast<uint8_t>(type), d->Physical, d->Size, callerTag, c.ctx)) return true;
  // Undoes the parking, since no reply will come and the dispatcher completes the failed SRB. The
  // released state lets a later re-post pass the check above.
  d->State = kDiagReleased;
  a->PendingIoctlSrb = nullptr;
  a->PassThroughState = 0;
  return c.Fail(kReturnWrongState, 605);
}

// Widens what the adapter waits for in the persistent event log and returns without parking the
// SRB, so the caller does not wait for an event here.
bool PelWait(Call& c, uint16_t callerTag) {
  if (c.available < 8) return c.Fail(kReturnShort, 593);
  Ovx3AdapterExtension* a = c.adapter;
  uint16_t mask;
  memcpy(&mask, c.buffer + 32, 2);
  uint8_t cls = c.buffer[34];
  if (cls >= 7) return c.Fail(kReturnBadClass, 576);
  c.srb->DataTransferLength = 36;
  bool changed = false;
  // The lowest class asked for wins: after a request for class 2, one for class 4 leaves it at 2.
  if (!a->PelWaitRequested || cls < a->PelClass) {
    a->PelClass = cls;
    changed = true;
  }
  if (mask != a->PelLocaleMask) {
    // Locale bits are added and never removed here: 0x0001 followed by 0x0004 leaves 0x0005.
    a->PelLocaleMask = static_cast<uint16_t>(a->PelLocaleMask | mask);
    changed = true;
  }
  if (!changed) return true;
  a->PelWaitRequested = 1;
  // A wait already pending was posted with the earlier class and mask, so it is aborted; with none
  // pending, the sequence starts by fetching the sequence numbers.
  if (a->PelWaitPending) {
    TracePoint(a, 594, nullptr, 0, c.ctx);
    PostPelAbort(a, callerTag, c.ctx);
  } else {
    TracePoint(a, 595, nullptr, 0, c.ctx);
    PostPelGetSeqNum(a, callerTag, c.ctx);
  }
  return true;
}

bool EventCapacity(Call& c) {
  if (c.available < 8) return c.Fail(kReturnShort, 593);
  Put32(c.buffer + 32, c.adapter->CrashDump ? kEventLogEntriesDump : kEventLogEntries);
  c.srb->DataTransferLength = 36;
  return true;
}

bool EventRecords(Call& c) {
  if (c.available < 112) return c.Fail(kReturnShort, 593);
  Ovx3AdapterExtension* a = c.adapter;
  // Limited by the room behind the sub-command and by the ring, so neither the caller's buffer nor
  // the ring is overrun.
  uint64_t most = (c.available - 4) / kEventLogEntrySize;
  if (most > a->EventLogRingEntries) most = a->EventLogRingEntries;
  uint32_t records = 0;
  for (; records < most; ++records) {
    const uint8_t* entry = a->EventLogRing + records * kEventLogEntrySize;
    // A zero first byte marks an unused slot and ends the copy. Records go out in slot order from
    // slot 0, not sorted by age.
    if (!entry[0]) break;
    memcpy(c.buffer + 32 + records * kEventLogEntrySize, entry, kEventLogEntrySize);
  }
  c.srb->DataTransferLength = 32 + kEventLogEntrySize * records;
  return true;
}

bool DiagBuffers(Call& c) {
  if (c.available < 5) return c.Fail(kReturnShort, 593);
  c.buffer[32] = 2;
  // The full answer ends at 40 + 2 * 24 = 88, which needs 60 bytes. A smaller buffer still
  // succeeds, with just the buffer count in byte 32.
  if (c.available < 60) {
    TracePoint(c.adapter, 607, &c.available, sizeof c.available, c.ctx);
    c.srb->DataTransferLength = 33;
    return true;
  }
  for (unsigned i = 0; i < 2; ++i) {
    const DiagBuffer& d = c.adapter->Diag[i];
    DiagBufferEntry e{};
    e.Type = static_cast<uint8_t>(i + 1);
    e.State = d.State;
    e.ReleaseType = d.ReleaseType;
    // Whole KiB, rounded down: 2 MiB is reported as 2048.
    e.SizeKib = static_cast<uint16_t>(d.Size / 1024);
    e.ReleaseValue = d.ReleaseValue;
    memcpy(c.buffer + 40 + i * sizeof e, &e, sizeof e);
  }
  c.srb->DataTransferLength = 88;
  return true;
}

// Only a buffer the IOC no longer writes (paused or released) is read.
bool ReadDiagBuffer(Call& c) {
  if (c.available < 16) return c.Fail(kReturnShort, 593);
  // The output starts at byte 32 as well, so the three inputs are read into locals before the copy
  // overwrites them.
  uint32_t type = Get32(c.buffer + 32), offset = Get32(c.buffer + 36), length = Get32(c.buffer + 40);
  DiagBuffer* d = type <= 0xFF ? DiagBufferOfType(c.adapter, static_cast<uint8_t>(type)) : nullptr;
  if (!d) return c.Fail(kReturnBadBufferType, 611);
  if (d->State != kDiagPaused && d->State != kDiagReleased) return c.Fail(kReturnWrongState, 611);
  // The data goes to byte 32: the request must hold all of it.
  if (uint64_t{length} + 4 > c.available) return c.Fail(kReturnShort, 607);
  // The sum is taken in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits
  // and pass.
  if (!d->Virtual || uint64_t{offset} + length > d->Size) return c.Fail(kReturnBeyondBuffer, 612);
  memcpy(c.buffer + 32, static_cast<const uint8_t*>(d->Virtual) + offset, length);
  c.srb->DataTransferLength = 32 + length;
  return true;
}

bool ReadDriverPage2(Call& c, uint16_t callerTag) {
  if (c.available < 5) return c.Fail(kReturnShort, 593);
  if (c.adapter->CrashDump) {
    c.adapter->DriverPage2Valid = 0;
    return c.Fail(kReturnNoPageInDump, 598);
  }
  uint8_t action;
  // An unknown action is refused before any of the shared configuration fields change.
  switch (c.buffer[32]) {
    case 1: action = kConfigActionCurrent; break;
    case 2: action = kConfigActionDefault; break;
    case 3: action = kConfigActionPersistent; break;
    default: return c.Fail(kReturnBadPageAction, 643);
  }
  // A read already on its way would take the replies of this one.
  if (c.adapter->ConfigReplyState == 2 || c.adapter->ConfigReplyState == 3) return c.Fail(kReturnWrongState, 643);
  // ReadDriverPageAsync takes neither page nor action as an argument, so these fields must be set
  // before the call.
  c.adapter->ConfigReplyState = 1;
  c.adapter->ConfigPageNumber = 2;
  c.adapter->ConfigAction = action;
  return ReadDriverPageAsync(c.adapter, callerTag, c.ctx);
}

}  // namespace

// A missing or short buffer returns false without a return code, because there is no header to
// hold one.
bool IoctlAdapterInfo(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                      CallerContext* ctx) {
  auto* buffer = static_cast<uint8_t*>(srb->DataBuffer);
  if (!buffer || srb->DataTransferLength < kPayload) return false;
  auto* header = reinterpret_cast<SRB_IO_CONTROL*>(buffer);
  uint64_t behind = srb->DataTransferLength - kPayload;
  // The smaller length wins: a 128-byte transfer whose header claims 200 leaves 100 bytes
  // available.
  Call c{adapter, srb, buffer, header, header->Length < behind ? header->Length : behind, ctx};
  header->ReturnCode = 0;
  if (c.available < 4) return c.Fail(kReturnShort, 593);
  uint32_t sub = Get32(buffer + kPayload);
  // On a dead adapter only sub-command 1 goes on, as it reads fields kept in host memory; the rest
  // stop with 64025.
  if ((adapter->AdapterKilled || adapter->AdapterState == kAdapterDead) && sub != 1) {
    header->ReturnCode = kReturnDead;
    return false;
  }
  switch (sub) {
    case kSubAdapterInfo:
      return AdapterInfo(c);
    case kSubPciConfig:
      return PciConfig(c);
    case kSubDeviceMap:
      return DeviceMap(c);
    case kSubChangeCount:
      return ChangeCount(c);
    case kSubRepostDiagBuffer:
      return RepostDiagBuffer(c, callerTag);
    case kSubPelWait:
      return PelWait(c, callerTag);
    case kSubEventCapacity:
      return EventCapacity(c);
    case kSubEventRecords:
      return EventRecords(c);
    case kSubDiagBuffers:
      return DiagBuffers(c);
    case kSubReadDiagBuffer:
      return ReadDiagBuffer(c);
    case kSubReadDriverPage2:
      return ReadDriverPage2(c, callerTag);
    default:
      return c.Fail(kReturnUnknown, 597);
  }
}

}  // namespace ovx3
