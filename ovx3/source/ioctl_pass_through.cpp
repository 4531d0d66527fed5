// The management pass-through ("ovx"): a request frame of the message interface from the caller,
// its buffers described by element lists (or PRP entries for an encapsulated NVMe command) built
// in the request's frame area, posted on the admin queue under tag 0xADB0. The reply writes the
// reply, response and data-in areas back over the buffer from byte 28.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

constexpr uint32_t kPayload = sizeof(SRB_IO_CONTROL);
constexpr uint32_t kDescriptorsAt = 40;
constexpr uint32_t kFrameArea = kAdminFrameSize + 4096;  // the frame, then the second part
constexpr uint32_t kSecondPart = kAdminFrameSize;
constexpr uint32_t kReturnShort = 64002, kReturnNoDescriptors = 64011, kReturnBadType = 64012,
                   kReturnNvmeBuffers = 64013, kReturnNotInline = 64014, kReturnElementsTooLong = 64015,
                   kReturnNotPosted = 64016, kReturnDead = 64025, kReturnPrpList = 64032,
                   kReturnRefusedFunction = 64033;
constexpr uint8_t kFunctionManagementPassThrough = 0x0A, kFunctionSmpPassThrough = 0x22,
                  kFunctionNvmeEncapsulated = 0x24;
constexpr uint32_t kPrp1 = 56, kPrp2 = 64;
constexpr uint8_t kSgeFlagsEndOfBuffer = 0x04;

enum DescriptorType : uint8_t {
  kInline = 1, kResponse = 2, kDataIn = 3, kDataOut = 4, kReply = 5, kResponseBehind = 6
};

#pragma pack(push, 1)
struct BufferDescriptor {
  uint8_t Type;
  uint8_t Reserved1[3];
  uint32_t Length;
};
#pragma pack(pop)
static_assert(sizeof(BufferDescriptor) == 8 && offsetof(BufferDescriptor, Length) == 4);

uint8_t* FrameArea(PSTORAGE_REQUEST_BLOCK srb) { return ContextOf(srb)->Frame; }

uint64_t PhysicalOf(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, void* va, ULONG* length) {
  return static_cast<uint64_t>(StorPortGetPhysicalAddress(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb), va, length).QuadPart);
}

struct Build {
  Ovx3AdapterExtension* a;
  PSTORAGE_REQUEST_BLOCK srb;
  uint8_t* buffer;
  SRB_IO_CONTROL* header;
  CallerContext* ctx;
  uint8_t* area;        // the frame area of the request
  uint32_t frameLength;
  uint8_t function;
  uint32_t elementAt;   // offset in the area of the next element
  Sge* lastElement = nullptr;

  bool Fail(uint32_t code, uint32_t trace) {
    header->ReturnCode = code;
    if (trace) TracePoint(a, trace, &code, sizeof code, ctx);
    return false;
  }
  // The physical address of `length` bytes of the area from `offset`, or 0 when they are not
  // contiguous.
  uint64_t AreaPhysical(uint32_t offset, uint32_t length) {
    ULONG mapped = length;
    uint64_t physical = PhysicalOf(a, nullptr, area + offset, &mapped);
    return mapped >= length ? physical : 0;
  }
};

// One element per physically contiguous run of the buffer, the last flagged end of buffer.
// Returns the bytes written, or 0 when the runs do not fit `room`.
uint32_t BuildPassThroughSgl(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, Sge* elements, uint8_t* va,
                             uint32_t length, uint32_t room) {
  uint32_t written = 0;
  for (uint32_t done = 0; done < length;) {
    ULONG run = length - done;
    uint64_t physical = PhysicalOf(a, srb, va + done, &run);
    if (!physical || !run || written + sizeof(Sge) > room) return 0;
    if (run > length - done) run = length - done;
    Sge& e = elements[written / sizeof(Sge)];
    e = Sge{};
    e.Address = physical;
    e.Length = run;
    written += sizeof(Sge);
    done += run;
  }
  if (written) elements[written / sizeof(Sge) - 1].Flags |= kSgeFlagsEndOfBuffer;
  return written;
}

// Counts the runs of a buffer without writing them.
uint32_t RunsOf(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, uint8_t* va, uint32_t length) {
  uint32_t runs = 0;
  for (uint32_t done = 0; done < length; ++runs) {
    ULONG run = length - done;
    if (!PhysicalOf(a, srb, va + done, &run) || !run) return 0xFFFFFFFF;
    done += run < length - done ? run : length - done;
  }
  return runs;
}

uint32_t PageSizeOf(Ovx3AdapterExtension* a, uint16_t handle) {
  for (uint32_t i = 0; handle && a->Devices && i < a->MaxDevices; ++i)
    if (a->Devices[i].DevHandle == handle) {
      uint8_t shift = a->Devices[i].PageShift;
      return shift >= 12 && shift <= 27 ? 1u << shift : 4096;
    }
  return 4096;
}

// The SGE modifier: addresses whose high bits it claims cannot be given; the value goes into them.
bool Modify(Ovx3AdapterExtension* a, uint64_t* address) {
  uint32_t mask = a->SgeModifierMask << a->SgeModifierShift, value = a->SgeModifierValue << a->SgeModifierShift;
  if (static_cast<uint32_t>(*address >> 32) & mask) return false;
  *address |= static_cast<uint64_t>(value) << 32;
  return true;
}

// PRP entries for the data of an encapsulated NVMe command: entry 1 at frame byte 56, entry 2 at
// 64, a list in the adapter's PRP page when the data spans more than two pages.
bool BuildNvmePrpList(Build& b, uint8_t* va, uint32_t length) {
  Ovx3AdapterExtension* a = b.a;
  if (!length) return true;
  uint32_t page = PageSizeOf(a, a->PassThroughDevHandle);
  // The physical page addresses of the data, page by page.
  uint64_t entries[2] = {};
  uint32_t count = 0, listed = 0;
  auto* list = reinterpret_cast<uint64_t*>(a->PrpPage.Virtual);
  if (a->PrpPage.Virtual) memset(a->PrpPage.Virtual, 0, a->PrpPage.Size);
  for (uint32_t done = 0; done < length;) {
    ULONG run = length - done;
    uint64_t physical = PhysicalOf(a, b.srb, va + done, &run);
    if (!physical) return b.Fail(kReturnPrpList, 586);
    uint64_t entry = physical;
    if (!Modify(a, &entry)) return b.Fail(kReturnPrpList, 647);
    // An entry after the first starts at a page boundary.
    if (count && physical % page) return b.Fail(kReturnPrpList, 647);
    uint32_t step = page - static_cast<uint32_t>(physical % page);
    if (step > length - done) step = length - done;
    if (count < 2) entries[count] = entry;
    if (count >= 1) {
      if (!list || listed >= a->PrpPage.Size / 8) return b.Fail(kReturnPrpList, 646);
      list[listed++] = entry;
    }
    ++count;
    done += step;
  }
  memcpy(b.area + kPrp1, &entries[0], 8);
  uint64_t second = entries[1];
  if (count > 2) {
    second = a->PrpPage.Physical;
    if (!Modify(a, &second)) return b.Fail(kReturnPrpList, 646);
  }
  memcpy(b.area + kPrp2, &second, 8);
  return true;
}

// Describes one data buffer (data in or out) in the frame area.
bool DescribeBuffer(Build& b, uint8_t* va, uint32_t length) {
  if (b.function == kFunctionNvmeEncapsulated) {
    if (!BuildNvmePrpList(b, va, length)) {
      TracePoint(b.a, 679, nullptr, 0, b.ctx);
      return false;
    }
    return true;
  }
  if (!length) return true;
  uint32_t runs = RunsOf(b.a, b.srb, va, length);
  if (runs == 0xFFFFFFFF || uint64_t{runs} * sizeof(Sge) > 4096) return b.Fail(kReturnElementsTooLong, 601);
  uint32_t bytes = runs * sizeof(Sge);
  uint32_t at = b.elementAt;
  // Past the 128-byte frame: a chain element to the second part, where the elements go.
  if (b.function != kFunctionManagementPassThrough && at < kSecondPart && at + bytes > kAdminFrameSize) {
    if (at + sizeof(Sge) > kAdminFrameSize) return b.Fail(kReturnElementsTooLong, 601);
    auto* chain = reinterpret_cast<Sge*>(b.area + at);
    *chain = Sge{};
    chain->Address = b.AreaPhysical(kSecondPart, bytes);
    if (!chain->Address) return b.Fail(kReturnElementsTooLong, 601);
    chain->Length = bytes;
    chain->Flags = kSgeFlagsLastChain;
    at = kSecondPart;
  }
  if (at + bytes > kFrameArea) return b.Fail(kReturnElementsTooLong, 601);
  auto* elements = reinterpret_cast<Sge*>(b.area + at);
  if (BuildPassThroughSgl(b.a, b.srb, elements, va, length, kFrameArea - at) != bytes)
    return b.Fail(kReturnElementsTooLong, 601);
  if (b.function == kFunctionSmpPassThrough) elements[0].Flags |= kSgeFlagsEndOfList;
  b.lastElement = &elements[runs - 1];
  b.elementAt = at + bytes;
  return true;
}

bool Refused(uint8_t function) {
  switch (function) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x70: case 0x72: case 0x81: case 0x82: case 0x83:
      return true;  // they re-program the interface or lend it host memory
  }
  return false;
}

}  // namespace

bool IoctlMessagePassThrough(Ovx3AdapterExtension* a, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                             CallerContext* ctx) {
  auto* buffer = static_cast<uint8_t*>(srb->DataBuffer);
  auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
  Build b{a, srb, buffer, header, ctx, FrameArea(srb), 0, 0, 0};
  if (a->AdapterKilled) return b.Fail(kReturnDead, 648);
  a->IoctlTimeoutTicks = srb->TimeOutValue > 30 ? srb->TimeOutValue : 60;
  a->PassThroughReplyLength = a->PassThroughResponseLength = a->PassThroughDataInLength = 0;
  uint64_t behind = srb->DataTransferLength - kPayload;
  uint64_t available = header->Length < behind ? header->Length : behind;
  if (available < kDescriptorsAt - kPayload) return b.Fail(kReturnShort, 593);
  uint32_t n = buffer[28];
  uint32_t frameLength = static_cast<uint32_t>(buffer[30] | buffer[31] << 8) * 4u;
  if (n == 0) return b.Fail(kReturnNoDescriptors, 593);
  uint64_t descriptorsEnd = kDescriptorsAt + uint64_t{n} * sizeof(BufferDescriptor);
  if (descriptorsEnd - kPayload > available) return b.Fail(kReturnShort, 593);
  const auto* descriptors = reinterpret_cast<const BufferDescriptor*>(buffer + kDescriptorsAt);
  uint64_t in = 0, out = 0;
  uint32_t dataBuffers = 0, otherBuffers = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t type = descriptors[i].Type;
    if (type < kInline || type > kResponseBehind) return b.Fail(kReturnBadType, 600);
    if (type == kInline || type == kDataOut) in += descriptors[i].Length;
    else out += descriptors[i].Length;
    dataBuffers += type == kInline || type == kDataOut;
    otherBuffers += type == kResponse || type == kDataIn;
  }
  if (frameLength < sizeof(MsgHeader) || frameLength > kAdminFrameSize) return b.Fail(kReturnShort, 593);
  uint64_t need = descriptorsEnd - kPayload + frameLength + in;
  if (need < kDescriptorsAt - kPayload + out) need = kDescriptorsAt - kPayload + out;
  if (need > available) return b.Fail(kReturnShort, 593);
  const uint8_t* frame = buffer + descriptorsEnd;
  uint8_t function = frame[offsetof(MsgHeader, Function)];
  b.function = function;
  b.frameLength = frameLength;
  if (Refused(function)) return b.Fail(kReturnRefusedFunction, 600);
  if (function == kFunctionNvmeEncapsulated && (dataBuffers > 1 || otherBuffers > 1))
    return b.Fail(kReturnNvmeBuffers, 599);
  if (function == kFunctionManagementPassThrough && descriptors[0].Type != kInline)
    return b.Fail(kReturnNotInline, 593);

  memset(b.area, 0, kFrameArea);
  memcpy(b.area, frame, frameLength);
  a->PassThroughState = 0;
  a->PassThroughFunction = function;
  b.elementAt = frameLength;
  switch (function) {
    case kFunctionManagementPassThrough:
    case kFunctionNvmeEncapsulated:
      b.elementAt = kSecondPart;
      break;
  }
  if (function == kFunctionScsiIo || function == kFunctionNvmeEncapsulated) {
    a->PassThroughState = function == kFunctionScsiIo ? 1 : 2;
    memcpy(&a->PassThroughDevHandle, frame + 10, 2);
    if (!a->PassThroughDevHandle) TracePoint(a, 522, nullptr, 0, ctx);
  }

  // The areas: input after the frame; output over the buffer from byte 28.
  uint32_t input = static_cast<uint32_t>(descriptorsEnd) + frameLength, output = kPayload;
  uint32_t replyLength = 0, responseLength = 0, responseAt = kPayload, inlineAt = b.elementAt, inlineBytes = 0;
  uint32_t dataIn = 0, dataInAt = 0;
  bool data = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t length = descriptors[i].Length;
    switch (descriptors[i].Type) {
      case kInline:
        if (b.elementAt + uint64_t{length} > kFrameArea) return b.Fail(kReturnElementsTooLong, 601);
        memcpy(b.area + b.elementAt, buffer + input, length);
        b.elementAt += length;
        inlineBytes += length;
        input += length;
        break;
      case kReply:
        replyLength = length;
        responseAt = kPayload + replyLength;
        output = responseAt + responseLength;
        break;
      case kResponse:
      case kResponseBehind:
        responseLength = length;
        responseAt = kPayload + replyLength;
        output = responseAt + length;
        break;
      case kDataIn:
        if (!dataIn) dataInAt = output;
        if (!DescribeBuffer(b, buffer + output, length)) return false;
        output += length;
        dataIn += length;
        data = data || length;
        break;
      case kDataOut:
        if (!DescribeBuffer(b, buffer + input, length)) return false;
        input += length;
        data = data || length;
        break;
    }
  }
  auto* sgl = reinterpret_cast<Sge*>(b.area + frameLength);
  if (function == kFunctionManagementPassThrough) {
    // One element over the inline blocks, and one for the response area when there is one.
    if (frameLength + 2 * sizeof(Sge) > kAdminFrameSize) return b.Fail(kReturnShort, 593);
    sgl[0] = Sge{};
    sgl[0].Address = b.AreaPhysical(inlineAt, inlineBytes);
    if (!sgl[0].Address) return b.Fail(kReturnElementsTooLong, 601);
    sgl[0].Length = inlineBytes;
    sgl[0].Flags = kSgeFlagsEndOfList;
    if (responseLength) {
      ULONG run = responseLength;
      sgl[1] = Sge{};
      sgl[1].Address = PhysicalOf(a, srb, buffer + responseAt, &run);
      if (!sgl[1].Address || run < responseLength) return b.Fail(kReturnElementsTooLong, 601);
      sgl[1].Length = responseLength;
      sgl[1].Flags = kSgeFlagsEndOfList;
    }
  } else if (b.lastElement) {
    b.lastElement->Flags |= kSgeFlagsEndOfList;
  } else if (!data && function != kFunctionNvmeEncapsulated) {
    if (b.elementAt + sizeof(Sge) > kFrameArea) return b.Fail(kReturnElementsTooLong, 601);
    auto* none = reinterpret_cast<Sge*>(b.area + b.elementAt);
    *none = Sge{};
    none->Address = ~0ull;
    none->Flags = kSgeFlagsEndOfList;
  }
  a->PassThroughReplyLength = replyLength;
  a->PassThroughResponseLength = responseLength;
  a->PassThroughResponseOffset = responseAt;
  a->PassThroughDataInOffset = dataInAt;
  a->PassThroughDataInLength = dataIn;
  reinterpret_cast<MsgHeader*>(b.area)->HostTag = HostTagPassThrough;
  if (function == kFunctionScsiTaskMgmt && !a->CrashDump) PauseAdapter(a, kPausePassThrough, callerTag, ctx);
  a->PendingIoctlSrb = srb;
  if (!AdminQueueRequestPost(a, b.area, callerTag, ctx)) {
    TracePoint(a, 602, nullptr, 0, ctx);
    a->PendingIoctlSrb = nullptr;
    a->PassThroughState = 0;
    if (function == kFunctionScsiTaskMgmt && !a->CrashDump) ResumeAdapter(a, kPausePassThrough, callerTag, ctx);
    return b.Fail(kReturnNotPosted, 0);
  }
  return true;
}

void CompletePassThrough(Ovx3AdapterExtension* a, int kind, const ReplyDescriptor* descriptor, ReplyHeader* frame,
                         uint16_t callerTag, CallerContext* ctx) {
  PSTORAGE_REQUEST_BLOCK srb = a->PendingIoctlSrb;
  if (!srb || a->PassThroughState == 3 || a->PassThroughState == 5) {
    // Nothing waits (a reset or the target reset took the request): the reply is late.
    TracePoint(a, 592, &kind, sizeof kind, ctx);
    return;
  }
  auto* buffer = static_cast<uint8_t*>(srb->DataBuffer);
  uint32_t area = a->PassThroughReplyLength;
  if (area > 3) {
    // The source is the descriptor or the frame: copy at most that much, the rest of the area zero.
    const uint8_t* source = kind == 1 ? reinterpret_cast<const uint8_t*>(descriptor) : reinterpret_cast<uint8_t*>(frame);
    uint32_t sourceBytes = kind == 1 ? sizeof(ReplyDescriptor) : a->ReplyFrameSize;
    uint32_t copy = area - 4 < sourceBytes ? area - 4 : sourceBytes;
    uint32_t reply = static_cast<uint32_t>(kind);
    memcpy(buffer + kPayload, &reply, 4);
    memset(buffer + kPayload + 4, 0, area - 4);
    if (source) memcpy(buffer + kPayload + 4, source, copy);
  }
  a->PassThroughState = 0;
  a->PendingIoctlSrb = nullptr;
  CompleteIoctl(a, srb, SRB_STATUS_SUCCESS, 0, callerTag, ctx);
}

}  // namespace ovx3
