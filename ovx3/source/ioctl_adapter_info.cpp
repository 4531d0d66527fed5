// The "CIM" IOCTL (sub-command at byte 28, output from byte 32): the state of the diagnostic
// buffers, reading a buffer the IOC has let go of, and re-reading driver page 2.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

enum : uint32_t { kSubDiagBuffers = 6, kSubReadDiagBuffer = 8, kSubReadDriverPage2 = 9 };
constexpr uint32_t kReturnShort = 64002, kReturnBeyondBuffer = 64003, kReturnUnknown = 64009,
                   kReturnBadBufferType = 64012, kReturnWrongState = 64024, kReturnDead = 64025,
                   kReturnBadPageAction = 64030, kReturnNoPageInDump = 64031;
constexpr uint32_t kPayload = sizeof(SRB_IO_CONTROL);

#pragma pack(push, 1)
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

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

struct Call {
  Ovx3AdapterExtension* adapter;
  PSTORAGE_REQUEST_BLOCK srb;
  uint8_t* buffer;
  SRB_IO_CONTROL* header;
  uint64_t available;  // bytes behind the header that both the header and the request hold
  CallerContext* ctx;

  bool Fail(uint32_t code, uint32_t trace) {
    header->ReturnCode = code;
    TracePoint(adapter, trace, &code, sizeof code, ctx);
    return false;
  }
};

bool DiagBuffers(Call& c) {
  if (c.available < 5) return c.Fail(kReturnShort, 593);
  c.buffer[32] = 2;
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
  uint32_t type = Get32(c.buffer + 32), offset = Get32(c.buffer + 36), length = Get32(c.buffer + 40);
  DiagBuffer* d = type <= 0xFF ? DiagBufferOfType(c.adapter, static_cast<uint8_t>(type)) : nullptr;
  if (!d) return c.Fail(kReturnBadBufferType, 611);
  if (d->State != kDiagPaused && d->State != kDiagReleased) return c.Fail(kReturnWrongState, 611);
  // The data goes to byte 32: the request must hold all of it.
  if (uint64_t{length} + 4 > c.available) return c.Fail(kReturnShort, 607);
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
  switch (c.buffer[32]) {
    case 1: action = kConfigActionCurrent; break;
    case 2: action = kConfigActionDefault; break;
    case 3: action = kConfigActionPersistent; break;
    default: return c.Fail(kReturnBadPageAction, 643);
  }
  // A read already on its way would take the replies of this one.
  if (c.adapter->ConfigReplyState == 2 || c.adapter->ConfigReplyState == 3) return c.Fail(kReturnWrongState, 643);
  c.adapter->ConfigReplyState = 1;
  c.adapter->ConfigPageNumber = 2;
  c.adapter->ConfigAction = action;
  return ReadDriverPageAsync(c.adapter, callerTag, c.ctx);
}

}  // namespace

bool IoctlAdapterInfo(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                      CallerContext* ctx) {
  auto* buffer = static_cast<uint8_t*>(srb->DataBuffer);
  if (!buffer || srb->DataTransferLength < kPayload) return false;
  auto* header = reinterpret_cast<SRB_IO_CONTROL*>(buffer);
  uint64_t behind = srb->DataTransferLength - kPayload;
  Call c{adapter, srb, buffer, header, header->Length < behind ? header->Length : behind, ctx};
  header->ReturnCode = 0;
  if (c.available < 4) return c.Fail(kReturnShort, 593);
  uint32_t sub = Get32(buffer + kPayload);
  if ((adapter->AdapterKilled || adapter->AdapterState == kAdapterDead) && sub != 1) {
    header->ReturnCode = kReturnDead;
    return false;
  }
  switch (sub) {
    case kSubDiagBuffers:
      return DiagBuffers(c);
    case kSubReadDiagBuffer:
      return ReadDiagBuffer(c);
    case kSubReadDriverPage2:
      return ReadDriverPage2(c, callerTag);
    default:
      // PLACEHOLDER: the adapter-information, PCI, device-map, change-count, re-post and event-log
      // sub-commands (1, 2, 4, 5, 7, 10-12) come with the IOCTL interface; until then they are
      // refused as unrecognised.
      return c.Fail(kReturnUnknown, 597);
  }
}

}  // namespace ovx3
