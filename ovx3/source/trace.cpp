// The runtime trace: a circular buffer of binary entries in DMA memory behind a header page with
// the information block, written under the adapter locks and read through the "RTTrace" IOCTL.
// While no buffer exists a trace point only keeps its id.
#include <cstring>

#include "adapter.h"
#include "trace_format.h"

namespace ovx3 {

namespace {

// These strings are copied with sizeof, so the terminating zero goes along: the driver version
// takes 11 bytes for its 10 characters.
constexpr char kDriverFile[] = "ovx3drv.sys";
constexpr char kDriverVersion[] = "8.04.05.00";
constexpr char kInterfaceVersion[] = "3.0";

TraceInfoBlock* Info(const TraceDescriptor* t) { return reinterpret_cast<TraceInfoBlock*>(t->InfoBlock); }

// Copied out with memcpy, so the position in the buffer needs no particular alignment.
TraceEntryHeader EntryAt(const uint8_t* p) {
  TraceEntryHeader e;
  memcpy(&e, p, sizeof e);
  return e;
}

// A mark consists of only the first kTraceMarkLength bytes of an entry header; the time, flags and
// caller fields do not exist for it.
void PutMark(uint8_t* p, uint32_t id, uint16_t back) {
  TraceEntryHeader e{};
  e.Id = id;
  e.BackLength = back;
  e.Length = kTraceMarkLength;
  memcpy(p, &e, kTraceMarkLength);
}

uint16_t BackLengthAt(const uint8_t* p) { return EntryAt(p).BackLength; }

void SetBackLength(uint8_t* p, uint16_t back) {
  memcpy(p + offsetof(TraceEntryHeader, BackLength), &back, sizeof back);
}

uint64_t EntryArea(const TraceDescriptor* t) { return static_cast<uint64_t>(t->End - t->First); }

// Whether an entry of `length` bytes may start at `p` (a mark needs 8 bytes, a bad length stops).
bool FitsArea(const TraceDescriptor* t, const uint8_t* p) {
  // The first test keeps the mark part of a header inside the area before its length is believed.
  if (p < t->First || p + kTraceMarkLength > t->End) return false;
  TraceEntryHeader e = EntryAt(p);
  // The lower bound also guarantees progress: a length of 0 would keep a walk along the chain on
  // the same entry.
  return e.Length >= kTraceMarkLength && e.Length <= t->End - p;
}

// The block gets offsets from the first entry and not pointers, so they make sense to a reader
// that maps the buffer elsewhere.
void PublishPositions(TraceDescriptor* t) {
  TraceInfoBlock* info = Info(t);
  info->OldestOffset = static_cast<uint32_t>(t->Oldest - t->First);
  info->WriteOffset = static_cast<uint32_t>(t->Write - t->First);
}

// An empty entry area: the terminator at the first entry.
void ClearEntryArea(TraceDescriptor* t) {
  // Oldest equal to Write is the empty state. A null Reader makes the next read start at the
  // oldest entry.
  t->Oldest = t->Write = t->First;
  t->Reader = nullptr;
  Info(t)->EntryCount = 0;
  // An area too small for a mark gets none, and Record then refuses to write into it.
  if (EntryArea(t) >= kTraceMarkLength) PutMark(t->First, kTraceIdTerminator, 0);
  PublishPositions(t);
}

// Moves the oldest entry on by one; a wrap marker reached sends it to the first entry. A reader
// cursor on the dropped entry moves with it.
void DropOldest(TraceDescriptor* t) {
  uint8_t* from = t->Oldest;
  if (!FitsArea(t, from)) {  // a length the writer never wrote: start afresh
    ClearEntryArea(t);
    return;
  }
  TraceEntryHeader e = EntryAt(from);
  uint8_t* next;
  if (e.Id == kTraceIdWrap) {
    // A wrap marker is not an entry, so EntryCount stays as it is.
    next = t->First;
  } else {
    next = from + e.Length;
    if (Info(t)->EntryCount) --Info(t)->EntryCount;
    // A marker at the write position is not followed. Record has just put it there and waits for
    // Oldest to arrive at it, which is how it learns that all entries are gone.
    if (next != t->Write && FitsArea(t, next) && EntryAt(next).Id == kTraceIdWrap) next = t->First;
  }
  if (!FitsArea(t, next)) {
    ClearEntryArea(t);
    return;
  }
  t->Oldest = next;
  // Nothing lies before the oldest entry any more, so its back length must not lead into dropped
  // data.
  SetBackLength(next, 0);
  if (t->Reader == from) t->Reader = next;
}

// Header, payload and the new terminator at `at`.
void WriteTraceEntry(TraceDescriptor* t, uint8_t* at, uint16_t back, uint32_t id, const void* payload,
                     uint32_t length, uint32_t padded, uint16_t flags, CallerContext* ctx) {
  TraceEntryHeader e{};
  e.Id = id;
  e.BackLength = back;
  // The length field has 16 bits; TraceEvent keeps header and padded payload within
  // kTraceEntryLimit before coming here.
  e.Length = static_cast<uint16_t>(sizeof e + padded);
  LARGE_INTEGER now;
  StorPortQuerySystemTime(&now);
  e.Time = static_cast<uint64_t>(now.QuadPart);
  e.Flags = flags;
  e.CallerKind = ctx ? static_cast<uint16_t>(ctx->Kind) : 0;
  memcpy(at, &e, sizeof e);
  if (length) memcpy(at + sizeof e, payload, length);
  // The padding is zeroed so that remains of an overwritten entry do not show up behind the
  // payload.
  memset(at + sizeof e + length, 0, padded - length);
  // The terminator carries the length of the entry before it. The next entry is written over the
  // terminator and takes that value as its own back length.
  PutMark(at + e.Length, kTraceIdTerminator, e.Length);
  ++Info(t)->EntryCount;
  t->Write = at + e.Length;
  // The offsets are published last, when the entry and its terminator are complete.
  PublishPositions(t);
}

// Runs under the adapter locks taken by TraceEvent. An entry goes in at the write position if it
// fits there, else at the start of the area, dropping old entries as needed.
void Record(TraceDescriptor* t, uint32_t id, const void* payload, uint32_t length, uint32_t padded, uint16_t flags,
            CallerContext* ctx) {
  uint64_t entry = sizeof(TraceEntryHeader) + padded;
  // A 48-byte entry needs 56 bytes with the 8-byte terminator.
  uint64_t room = entry + kTraceMarkLength;  // the entry and the terminator behind it
  // An entry the area cannot hold with its terminator is not written.
  if (room > EntryArea(t) || !FitsArea(t, t->Write) || !FitsArea(t, t->Oldest)) return;
  // Wrapped: the oldest lies ahead of the write position; make the gap large enough.
  while (t->Oldest > t->Write && static_cast<uint64_t>(t->Oldest - t->Write) < room) DropOldest(t);
  uint8_t* at;
  uint16_t back;
  // After the loop above, a gap ahead of Oldest is large enough, even if it matches exactly.
  // Towards the end of the area more than the room is required: with 56 needed and 56 left, the
  // entry goes to the start.
  if (t->Oldest > t->Write || static_cast<uint64_t>(t->End - t->Write) > room) {
    at = t->Write;
    back = BackLengthAt(t->Write);
  } else {
    // To the start: the terminator becomes a wrap marker and the oldest entries make room.
    uint8_t* marker = t->Write;
    // Read before PutMark rewrites the spot and before DropOldest can zero the back length there.
    uint16_t last = BackLengthAt(marker);
    PutMark(marker, kTraceIdWrap, last);
    bool empty = t->Oldest == marker;  // the oldest walks up to the marker when all are dropped
    while (!empty && static_cast<uint64_t>(t->Oldest - t->First) < room) {
      DropOldest(t);
      // Only ClearEntryArea moves Write during this loop, so a changed Write means that the marker
      // and the value in last no longer apply.
      if (t->Write != marker) return;  // the area was found damaged and cleared
      empty = t->Oldest == marker;
    }
    if (empty) {
      // A reader that had caught up stands on the marker; it is sent to where the next entry will
      // appear.
      if (t->Reader == marker) t->Reader = t->First;
      t->Oldest = t->First;
      Info(t)->EntryCount = 0;
    }
    // After a last entry of 48 bytes the back length here is 56, which spans the marker as well.
    // In an emptied area it is 0.
    at = t->First;
    // Back from the first entry lies the wrap marker and then the last entry.
    back = empty ? 0 : static_cast<uint16_t>(last + kTraceMarkLength);
  }
  WriteTraceEntry(t, at, back, id, payload, length, padded, flags, ctx);
}

}  // namespace

void SetLastTraceId(Ovx3AdapterExtension* adapter, uint32_t id) { adapter->LastTraceId = id; }

void TracePoint(Ovx3AdapterExtension* adapter, uint32_t id, const void* payload, uint32_t length,
                CallerContext* ctx) {
  TraceDescriptor* t = &adapter->Trace;
  if (!t->InfoBlock) {
    SetLastTraceId(adapter, id);
    return;
  }
  // Tested without a lock: a trace point that races a change of the mask may go either way.
  const TraceInfoBlock* info = Info(t);
  // An id passes when it shares at least one bit with the mask: id 290 is 0x122, so mask 0x100
  // lets it through and mask 0x200 does not.
  if (info->Enable != 1 || !(id & info->FilterMask)) return;
  TraceEvent(adapter, t, id, payload, length, 0, 0, ctx);
}

void TraceEvent(Ovx3AdapterExtension* adapter, TraceDescriptor* t, uint32_t id, const void* payload, uint32_t length,
                uint16_t flags, uint16_t callerTag, CallerContext* ctx) {
  // Ids 0 and 1 mark the write position and a wrap: no entry may carry them.
  if (!t->InfoBlock || id == kTraceIdTerminator || id == kTraceIdWrap) return;
  // A caller without a context gets this one, which lives as long as the call.
  CallerContext own = {kCallerAdapterControl, 0};
  if (!ctx) ctx = &own;
  // Rounded up to a multiple of 8: 13 becomes 16 and 16 stays. The 64-bit arithmetic keeps a
  // length near the 32-bit limit from wrapping to a small number.
  uint64_t padded = (uint64_t{length} + 7) & ~uint64_t{7};
  TraceOversizedPayload substitute{};
  // Without a payload the length passed in is ignored and the entry is a bare header.
  if (!payload) length = 0, padded = 0;
  if (sizeof(TraceEntryHeader) + padded > kTraceEntryLimit) {
    // A payload over the limit is not copied. Its address, the low 12 bits of the id and its
    // padded length are recorded instead, the length capped at 0xFFFF, so 70000 bytes show as
    // 65535.
    substitute.Payload = reinterpret_cast<uintptr_t>(payload);
    substitute.Id = id & 0xFFF;
    substitute.Length = static_cast<uint16_t>(padded > 0xFFFF ? 0xFFFF : padded);
    substitute.Flags = flags;
    substitute.HeaderLength = sizeof(TraceEntryHeader);
    id = kTraceIdOversized;
    payload = &substitute;
    length = sizeof substitute;
    padded = (length + 7) & ~7u;
  }
  // Everything above works on local data; only the write into the ring needs the locks.
  AcquireAdapterLocks(adapter, callerTag, ctx);
  Record(t, id, payload, length, static_cast<uint32_t>(padded), flags, ctx);
  ReleaseAdapterLocks(adapter, callerTag, ctx);
}

// A size of 0 means the minimum, and the marker is set only for a buffer larger than that.
void SetTraceBufferSize(TraceDescriptor* trace, uint32_t size) {
  trace->Size = size ? size : kTraceMinimumSize;
  trace->Marker = trace->Size > kTraceMinimumSize ? kTraceMarker : 0;
}

void FormatFirmwareVersion(const uint8_t version[8], char output[16]) {
  uint16_t build;
  memcpy(&build, version, sizeof build);
  // The remainders keep each part within its digits, and version[4] is a byte and needs at most
  // three. With the dots the text has 15 characters, so the zero exactly fills output. Bytes 7 to
  // 4 of 8, 5, 12 and 3 with build 45 give 8.05.12.003.045.
  const unsigned parts[5] = {version[7] % 10u, version[6] % 100u, version[5] % 100u, version[4], build % 1000u};
  const unsigned digits[5] = {1, 2, 2, 3, 3};
  char* out = output;
  for (int i = 0; i < 5; ++i) {
    if (i) *out++ = '.';
    // Digits are filled in from the right, which yields the leading zeros.
    for (unsigned d = digits[i], v = parts[i]; d-- > 0; v /= 10) out[d] = static_cast<char>('0' + v % 10);
    out += digits[i];
  }
  *out = 0;
}

void InitTraceBuffer(Ovx3AdapterExtension* adapter, TraceDescriptor* t, uint16_t callerTag, CallerContext* ctx) {
  const DmaPiece& memory = adapter->RuntimeTraceBuffer;
  SetTraceBufferSize(t, adapter->RuntimeTraceSize);
  // If memory is absent or too small the descriptor keeps its previous pointers, though its size
  // has already been updated.
  if (!memory.Virtual || memory.Size < uint64_t{t->Size} + kTraceInfoOffset) return;
  CallerContext own = {kCallerAdapterControl, 0};
  if (!ctx) ctx = &own;
  // The pointers, header and marks change under the locks, so no entry is written into a
  // half-built buffer.
  AcquireAdapterLocks(adapter, callerTag, ctx);
  t->Buffer = memory.Virtual;
  t->InfoBlock = t->Buffer + kTraceInfoOffset;
  t->First = t->Buffer + kTraceHeaderPage;
  t->End = t->Buffer + kTraceInfoOffset + t->Size;
  memset(t->Buffer, 0, kTraceHeaderPage);

  TraceHeaderPage header{};
  memcpy(header.Magic, "CRIC", 4);
  header.InfoOffset = kTraceInfoOffset;
  header.Version = 1;
  header.EntryAreaSize = t->Size - kTraceMinimumSize;
  memcpy(t->Buffer, &header, sizeof header);

  TraceInfoBlock* info = Info(t);
  memcpy(info->Driver, kDriverFile, sizeof kDriverFile);
  STOR_ADDRESS address{};
  address.Type = STOR_ADDRESS_TYPE_BTL8;
  if (StorPortGetSystemPortNumber(adapter, &address) == STOR_STATUS_SUCCESS) info->PortNumber = address.Port;
  memcpy(info->DriverVersion, kDriverVersion, sizeof kDriverVersion);
  FormatFirmwareVersion(adapter->FirmwareVersion, info->FirmwareVersion);
  memcpy(info->InterfaceVersion, kInterfaceVersion, sizeof kInterfaceVersion);
  info->BufferSize = t->Size;
  info->Magic = kTraceInfoMagic;
  // Must come after First, End and InfoBlock are set, since it writes the terminator and publishes
  // the offsets through them.
  ClearEntryArea(t);
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  // Goes through TraceEvent and not TracePoint, because the start entry has to be written
  // regardless of the enable switch and the filter mask.
  TraceEvent(adapter, t, kTraceIdStarted, nullptr, 0, 1, callerTag, ctx);
}

void InitTraceBufferDefaultFilter(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  InitTraceBuffer(adapter, &adapter->Trace, callerTag, ctx);
  // Set only after the initialisation, and only if that left a buffer to hold the mask.
  if (adapter->Trace.InfoBlock) Info(&adapter->Trace)->FilterMask = kTraceDefaultMask;
}

void SetTraceEnable(TraceDescriptor* trace, uint8_t enable) {
  // No effect without a buffer or with another value.
  if (!trace->InfoBlock || enable > 1) return;
  Info(trace)->Enable = enable;
}

// Zeroing InfoBlock sends later trace points back to keeping just their id. The buffer memory is
// not freed here.
void ClearTraceDescriptor(TraceDescriptor* trace) { memset(trace, 0, sizeof *trace); }

// ---- the "RTTrace" IOCTL ----

namespace {

enum : uint32_t { kSubInformation = 1, kSubSet = 2, kSubRead = 3, kSubInfoBlock = 4 };
// The bits may be combined and are served in the order reinitialise, enable, mask, so new settings
// land in the fresh buffer.
enum : uint32_t { kSetEnable = 0x1, kSetMask = 0x2, kSetReinitialise = 0x4 };
constexpr uint32_t kReadFromOldest = 0x1, kRecordChanges = 0x4, kReadEnd = 2;
constexpr uint32_t kReturnUnknown = 1, kReturnShortInfo = 2, kReturnShortRead = 3, kReturnShortBlock = 5,
                   kReturnDead = 64025;

void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Whole entries from the oldest or the cursor, as many as are smaller than what is left of the
// request; the terminator too when it fits. Each length is checked before it is followed.
uint32_t ReadEntries(TraceDescriptor* t, bool fromOldest, uint8_t* out, uint32_t requested, bool* end) {
  *end = false;
  if (!t->InfoBlock || EntryArea(t) < kTraceMarkLength) {
    *end = true;
    return 0;
  }
  // The cursor continues where the last read stopped; it is ignored when the caller asks for the
  // oldest entry.
  uint8_t* e = fromOldest || !t->Reader ? t->Oldest : t->Reader;
  uint32_t copied = 0;
  // The area cannot hold more than one entry per 8 bytes, so the steps are bounded: an area of
  // 4096 bytes allows 514. A damaged chain that leads back into itself therefore ends.
  for (uint64_t steps = 0; steps <= EntryArea(t) / kTraceMarkLength + 1; ++steps) {
    if (!FitsArea(t, e)) break;
    TraceEntryHeader h = EntryAt(e);
    if (h.Id == kTraceIdWrap) {
      // A wrap marker on the first entry would send the walk back to itself.
      if (e == t->First) break;
      e = t->First;
      continue;
    }
    uint32_t rest = requested - copied;
    if (h.Id == kTraceIdTerminator) {
      // If the 8 bytes do not fit, the cursor stays on the terminator and end remains false. The
      // next entry is written at that very place, so a later read picks it up.
      if (rest >= kTraceMarkLength) {
        memcpy(out + copied, e, kTraceMarkLength);
        copied += kTraceMarkLength;
        *end = true;
      }
      t->Reader = *end ? nullptr : e;
      return copied;
    }
    // An entry that would fill the rest exactly is left for the next read: with 96 bytes requested
    // and two entries of 48, only the first is returned.
    if (rest <= h.Length) {
      t->Reader = e;
      return copied;
    }
    memcpy(out + copied, e, h.Length);
    copied += h.Length;
    e += h.Length;
  }
  t->Reader = nullptr;  // a damaged chain: the next read starts at the oldest
  return copied;
}

}  // namespace

bool IoctlRtTrace(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag, CallerContext* ctx) {
  auto* buffer = static_cast<uint8_t*>(srb->DataBuffer);
  uint64_t transfer = srb->DataTransferLength;
  if (!buffer || transfer < offsetof(RtTraceIoctl, SubCommand)) return false;
  auto* header = reinterpret_cast<SRB_IO_CONTROL*>(buffer);
  header->ReturnCode = 0;
  memcpy(buffer + offsetof(RtTraceIoctl, Version), kInterfaceVersion, sizeof kInterfaceVersion);
  uint64_t behind = transfer - sizeof(SRB_IO_CONTROL);
  // The smaller of the length claimed in the header and the bytes really transferred behind it
  // counts: a claim of 200 with 100 present gives 100.
  uint64_t available = header->Length < behind ? header->Length : behind;
  // Yields null when the four bytes at the offset do not lie wholly inside the transfer.
  auto word = [&](size_t offset) -> uint8_t* { return offset + 4 <= transfer ? buffer + offset : nullptr; };
  // Returns false so that a case can set ok and the return code in one statement. The status word
  // is written only if the transfer reaches it.
  auto refuse = [&](uint32_t code) {
    header->ReturnCode = code;
    if (uint8_t* status = word(offsetof(RtTraceIoctl, Status))) Put32(status, 2);
    return false;
  };
  TraceDescriptor* t = &adapter->Trace;
  bool ok = true;
  uint8_t* sub = word(offsetof(RtTraceIoctl, SubCommand));
  // A transfer that ends before the subcommand counts as 0, which falls to the default case.
  uint32_t command = sub ? Get32(sub) : 0;
  AcquireAdapterLocks(adapter, callerTag, ctx);
  switch (command) {
    case kSubInformation: {
      // The header has 28 bytes, so 72 more reach offset 100, the end of the last field written
      // below.
      if (available < 72) {
        ok = refuse(kReturnShortInfo);
        break;
      }
      const TraceInfoBlock* info = t->InfoBlock ? Info(t) : nullptr;
      Put32(buffer + 48, t->Size);
      Put32(buffer + 52, info ? info->EntryCount : 0);
      Put32(buffer + 56, info ? info->FilterMask : 0);
      memset(buffer + 60, 0, 40);
      buffer[60] = info ? info->Enable : 0;
      memcpy(buffer + 61, kDriverVersion, sizeof kDriverVersion);
      char firmware[16];
      FormatFirmwareVersion(adapter->FirmwareVersion, firmware);
      memcpy(buffer + 77, firmware, sizeof firmware);
      Put32(buffer + 96, kTraceInfoMagic);
      Put32(buffer + offsetof(RtTraceIoctl, Count), 127);
      Put32(buffer + offsetof(RtTraceIoctl, Status), 0);
      break;
    }
    case kSubSet: {
      if (available < 72) {
        ok = refuse(kReturnShortInfo);
        break;
      }
      uint32_t control = Get32(buffer + offsetof(RtTraceIoctl, Control));
      uint32_t set = Get32(buffer + offsetof(RtTraceIoctl, Count));
      bool record = control & kRecordChanges;
      if (set & kSetReinitialise) {
        if (record) {
          ReleaseAdapterLocks(adapter, callerTag, ctx);  // InitTraceBuffer takes them itself
          InitTraceBuffer(adapter, t, callerTag, ctx);
          TraceEvent(adapter, t, kTraceIdReinitialised, nullptr, 0, 0, callerTag, ctx);
          AcquireAdapterLocks(adapter, callerTag, ctx);
        } else {
          // Without the record flag the reinitialisation is not done, and its bit is removed from
          // the returned Count so that the caller can see this.
          set &= ~kSetReinitialise;
          Put32(buffer + offsetof(RtTraceIoctl, Count), set);
        }
      }
      if (set & kSetEnable) {
        uint8_t enable = buffer[60];
        SetTraceEnable(t, enable);
        if (record && t->InfoBlock && enable <= 1)
          TraceEvent(adapter, t, enable ? kTraceIdSwitchedOn : kTraceIdSwitchedOff, nullptr, 0, 0, callerTag, ctx);
      }
      if ((set & kSetMask) && t->InfoBlock) {
        // The old mask is fetched before it is replaced, as the entry reports both values.
        uint32_t masks[2] = {Info(t)->FilterMask, Get32(buffer + 56)};
        Info(t)->FilterMask = masks[1];
        if (record) TraceEvent(adapter, t, kTraceIdMaskChanged, masks, sizeof masks, 0, callerTag, ctx);
      }
      Put32(buffer + offsetof(RtTraceIoctl, Status), 0);
      break;
    }
    case kSubRead: {
      constexpr uint32_t kFields = kRtTraceData - sizeof(SRB_IO_CONTROL);
      // If the fixed fields themselves are not all present, Count is not read, and the test below
      // then refuses the request.
      uint32_t requested = available >= kFields ? Get32(buffer + offsetof(RtTraceIoctl, Count)) : 0;
      // The sum is formed in 64 bits, so a very large Count cannot wrap and pass the check.
      if (available < uint64_t{requested} + kFields) {
        ok = refuse(kReturnShortRead);
        break;
      }
      bool end;
      uint32_t control = Get32(buffer + offsetof(RtTraceIoctl, Control));
      uint32_t copied = ReadEntries(t, control & kReadFromOldest, buffer + kRtTraceData, requested, &end);
      Put32(buffer + offsetof(RtTraceIoctl, Control), end ? kReadEnd : 0);
      Put32(buffer + offsetof(RtTraceIoctl, Count), copied);
      Put32(buffer + offsetof(RtTraceIoctl, Status), 0);
      break;
    }
    case kSubInfoBlock:
      if (available < 144) {
        ok = refuse(kReturnShortBlock);
        break;
      }
      // The fields of the block are zeroed when no buffer exists, so the caller does not get its
      // own input back as data.
      if (t->InfoBlock)
        memcpy(buffer + 44, t->InfoBlock, kTraceInfoSize);
      else
        memset(buffer + 44, 0, kTraceInfoSize);
      Put32(buffer + offsetof(RtTraceIoctl, Control), 0);
      Put32(buffer + offsetof(RtTraceIoctl, Status), 0);
      break;
    default:
      header->ReturnCode = kReturnUnknown;
      ok = false;
  }
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  // This overrides whatever code the command set, while the data already filled in and the result
  // of the function stay as they are.
  if (adapter->AdapterKilled || adapter->AdapterState == kAdapterDead) header->ReturnCode = kReturnDead;
  return ok;
}

}  // namespace ovx3
