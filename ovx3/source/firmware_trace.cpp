// The IOC's own text trace, taken into the runtime trace at bring-up: the second half of the entry
// area is lent to the IOC through DIAG BUFFER UPLOAD, and each line it wrote there is recorded as
// an entry of id 256 in the first half.
#include <cstring>

#include "adapter.h"
#include "trace_format.h"

namespace ovx3 {

namespace {

void Direct(Ovx3AdapterExtension* adapter, uint32_t id, const void* payload, uint32_t length, uint16_t callerTag,
            CallerContext* ctx) {
  TraceEvent(adapter, &adapter->Trace, id, payload, length, 0, callerTag, ctx);
}

// The lines between the start and end offsets of the text, each an entry of id 256.
void RecordLines(Ovx3AdapterExtension* adapter, const uint8_t* area, uint32_t textSize, uint32_t start, uint32_t end,
                 uint16_t callerTag, CallerContext* ctx) {
  const uint8_t* text = area + kFirmwareTraceTextOffset;
  const TraceDescriptor& t = adapter->Trace;
  uint32_t at = start;
  // Every line moves on by at least one byte and the text wraps once: the walk is bounded.
  for (uint64_t walked = 0; at != end && walked <= 2ull * textSize;) {
    if (text[at] == 0) {  // the rest of the text is unused: it goes on at its start
      walked += textSize - at;
      at = 0;
      continue;
    }
    const void* nul = memchr(text + at, 0, textSize - at);
    if (!nul) {
      Direct(adapter, 620, &at, sizeof at, callerTag, ctx);
      return;
    }
    uint32_t length = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (text + at)) + 1;
    // The entry, its terminator and the largest entry (a line recorded as id 257) stay short of
    // the text: the entries never reach it.
    uint64_t entry = sizeof(TraceEntryHeader) + ((uint64_t{length} + 7) & ~uint64_t{7});
    if (entry > kTraceEntryLimit) entry = sizeof(TraceEntryHeader) + 24;
    if (t.Write + entry + kTraceMarkLength > area || t.Oldest > t.Write) {
      Direct(adapter, 621, &at, sizeof at, callerTag, ctx);
      return;
    }
    Direct(adapter, kTraceIdFirmwareLine, text + at, length, callerTag, ctx);
    at += length;
    walked += length;
    if (at == textSize) at = 0;
  }
}

}  // namespace

void ImportFirmwareTrace(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  TraceDescriptor& t = adapter->Trace;
  if (!t.InfoBlock || t.Size <= 128) return;
  uint32_t c = (t.Size - 128) / 2;
  if (c <= kFirmwareTraceTextOffset) return;  // no room for any text behind the head
  uint8_t* area = t.End - c;
  uint32_t textSize = c - kFirmwareTraceTextOffset;
  ULONG length = c;
  PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(adapter, nullptr, area, &length);
  if (!pa.QuadPart || length < c) {
    Direct(adapter, 578, nullptr, 0, callerTag, ctx);
    return;
  }
  memset(area, 0, c);
  FirmwareTraceHead head{};
  memcpy(head.Magic, "CRIC", 4);
  head.TextSize = textSize;
  memcpy(area, &head, sizeof head);

  uint8_t* frame = adapter->DiagFrame.Virtual;
  memset(frame, 0, kAdminFrameSize);
  auto* upload = reinterpret_cast<DiagBufferUploadRequest*>(frame);
  upload->Header.HostTag = HostTagTraceUpload;
  upload->Header.Function = kFunctionDiagBufferUpload;
  upload->BufferType = kDiagBufferDriverTrace;
  upload->Data.Address = static_cast<uint64_t>(pa.QuadPart);
  upload->Data.Length = c;
  upload->Data.Flags = kSgeFlagsEndOfList;

  if (UploadDiagBufferWait(adapter, frame, adapter->AdminReplyTimeout, callerTag, ctx)) {
    uint32_t state = adapter->DiagUploadState;
    memcpy(&head, area, sizeof head);
    if (state != 2) {
      Direct(adapter, 616, &state, sizeof state, callerTag, ctx);
    } else if (memcmp(head.Magic, "CRIC", 4) != 0) {
      Direct(adapter, 616, head.Magic, sizeof head.Magic, callerTag, ctx);
    } else if (head.StartOffset == head.EndOffset) {
      Direct(adapter, 619, area, 256, callerTag, ctx);
    } else if (head.StartOffset < textSize && head.EndOffset < textSize) {
      RecordLines(adapter, area, textSize, head.StartOffset, head.EndOffset, callerTag, ctx);
    } else {
      uint32_t offsets[2] = {head.StartOffset, head.EndOffset};
      Direct(adapter, 616, offsets, sizeof offsets, callerTag, ctx);
    }
  }
  adapter->DiagUploadState = 0;
}

}  // namespace ovx3
