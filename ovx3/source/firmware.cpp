// The firmware download machine: a management application sends the image in pieces through the
// "FIRMWARE" IOCTL; each component goes to the IOC in CI DOWNLOAD chunks (one in flight, the reply
// resumes the machine), and the IOCTL is answered when its piece is used up. Activation is a
// request of its own, answered once the reset that follows it has succeeded.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// The offsets here count from the start of the IOCTL buffer, while the Length field of
// SRB_IO_CONTROL counts only the bytes behind that header. Comparisons between the two therefore
// have to add or take off kPayload.
constexpr uint32_t kPayload = sizeof(SRB_IO_CONTROL);
constexpr uint32_t kAction = kPayload + offsetof(FIRMWARE_REQUEST_BLOCK, Function),
                   kFlags = kPayload + offsetof(FIRMWARE_REQUEST_BLOCK, Flags), kInfo = FIRMWARE_DATA_BUFFER_OFFSET,
                   kPieceLength = kInfo + offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, BufferSize),
                   kSlot = kInfo + offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, Slot),
                   kImage = kInfo + offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer);
constexpr uint32_t kInfoEnd = kInfo + sizeof(STORAGE_FIRMWARE_INFO_V2);  // the information with its one slot
// Pins the layout shared with the caller at compile time. With the 28-byte SRB_IO_CONTROL in
// front, Function at offset 8 of its block lands at 36; a changed packing or structure stops the
// build instead of shifting every read.
static_assert(kAction == 36 && kFlags == 40 && kPieceLength == 72 && kSlot == 80 && kImage == 88 && kInfoEnd == 104);
// Bytes of the header at the front of each component. The component size in that header counts
// these bytes too, so they are sent to the IOC as the first part of the component.
constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kFlagController = FIRMWARE_REQUEST_FLAG_CONTROLLER, kFlagFirstSegment = FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT;
constexpr uint32_t kTypeOffset = 16, kSizeOffset = 24, kLoggedOffset = 48, kHeaderFlagsOffset = 60;
// These go back as the IOCTL's return code. The SRB itself completes with SRB_STATUS_SUCCESS even
// when the code reports a failure.
constexpr uint32_t kReturnOk = 0, kReturnFailed = 1, kReturnNoController = 2, kReturnBadAction = 3,
                   kReturnShortInfo = 5, kReturnBadSlot = 6, kReturnRefused = 7, kReturnInvalidField = 16;
constexpr uint16_t kIocStatusInvalidField = 4;
constexpr uint8_t kActionDownload = 1, kActionActivate = 2;
constexpr uint8_t kMsgFlagsComponentEnd = 0x80, kMsgFlagsActivate = 0x01;

// The state is kept in the adapter extension and so outlives one call. Between two pieces of a
// download it is back at kIdle; what carries the download on are the component and header fields
// beside it. Trace points record the raw number.
enum FwState : uint32_t {
  kIdle = 0, kInformation = 1, kDownload = 2, kPieceStart = 3, kFirstPiece = 14, kNextChunk = 15,
  kDownloadReply = 16, kActivate = 18, kActivateReply = 19, kActivated = 20, kAnswer = 23
};

#pragma pack(push, 1)
struct CiDownloadRequest {
  MsgHeader Header;
  uint8_t Action;  // 10
  uint8_t Reserved11;
  uint32_t ComponentType;  // 12
  uint32_t ComponentSize;  // 16
  uint32_t Offset;         // 20
  uint32_t Length;         // 24
  uint8_t Reserved28[4];
  Sge Sgl[4];  // 32, a chain behind the frame for more
  uint8_t Reserved96[32];
};
#pragma pack(pop)
// The frame is filled in by field and read by the IOC by offset, so the size and the offsets must
// hold exactly.
static_assert(sizeof(CiDownloadRequest) == kAdminFrameSize && offsetof(CiDownloadRequest, Action) == 10 &&
              offsetof(CiDownloadRequest, ComponentType) == 12 && offsetof(CiDownloadRequest, Offset) == 20 &&
              offsetof(CiDownloadRequest, Sgl) == 32);

// Copies instead of dereferencing, because a component header can start at any byte of the image
// and the pointer may be unaligned.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// The type was loaded with memcpy, so its bytes in memory are in the order of the header and can
// be compared with the text directly, whatever the byte order. The fifth byte of each table entry
// is the terminator and takes no part.
bool KnownType(uint32_t type) {
  static const char kTypes[][5] = {"FMC ", "SPD ", "OEM ", "APP ", "BSP ", "GAS ",
                                   "HIIA", "CPLD", "MANF", "HIIM", "PBLP", "BIOS"};
  for (const char* t : kTypes)
    if (memcmp(&type, t, 4) == 0) return true;
  return false;
}

// A view of the pending request that lasts for one call of HbaFwReloadFsm. Anything that must
// survive until the next reply or the next piece has to go into the adapter extension; returnCode
// starts at 0 in each call.
struct Machine {
  Ovx3AdapterExtension* a;
  PSTORAGE_REQUEST_BLOCK srb;
  uint8_t* buffer;
  uint32_t returnCode;
  CallerContext* ctx;

  SRB_IO_CONTROL* Header() { return reinterpret_cast<SRB_IO_CONTROL*>(buffer); }
  // Bytes of the buffer that both the request and its header hold.
  uint64_t Held() {
    // Needs a transfer length of at least kPayload, as the subtraction is unsigned. With a
    // transfer of 1052 bytes and a header Length of 500, the result is 28 + 500 = 528.
    uint64_t behind = srb->DataTransferLength - kPayload;
    return kPayload + (Header()->Length < behind ? Header()->Length : behind);
  }
  // Only records the code and selects kAnswer; the loop in HbaFwReloadFsm completes the request.
  // Callers must therefore return to that loop without posting anything more.
  void Answer(uint32_t code) {
    returnCode = code;
    a->FwFsmState = kAnswer;
  }
};

// The component a header describes, checked; false answers 7.
bool TakeComponent(Machine& m, const uint8_t* header) {
  uint32_t type = Get32(header + kTypeOffset), size = Get32(header + kSizeOffset);
  if (!KnownType(type)) {
    uint32_t data[2] = {type, Get32(header + kLoggedOffset)};
    TracePoint(m.a, 535, data, sizeof data, m.ctx);
    m.Answer(kReturnRefused);
    return false;
  }
  // The size includes the header, so 256 or less would leave a component without content.
  if (size <= kHeaderSize) {
    m.Answer(kReturnRefused);
    return false;
  }
  if (memcmp(&type, "BSP ", 4) == 0 && (Get32(header + kHeaderFlagsOffset) & 0x8)) {
    TracePoint(m.a, 633, &type, sizeof type, m.ctx);
    m.Answer(kReturnRefused);
    return false;
  }
  // Kept for the whole component: PostChunk reads the type from this copy for each chunk, also for
  // chunks of later pieces, whose buffers no longer contain the header.
  memcpy(m.a->FwHeaderBuffer, header, kHeaderSize);
  m.a->FwComponentSize = size;
  m.a->FwComponentSent = 0;
  return true;
}

// Posts one CI DOWNLOAD chunk of the current component; from the piece (at `at` in the buffer)
// or, for a header split across pieces, from the 256-byte area where its bytes were kept.
bool PostChunk(Machine& m, uint32_t at, uint32_t length, bool fromArea) {
  Ovx3AdapterExtension* a = m.a;
  RequestContext* context = ContextOf(m.srb);
  // The frame lives in the request's own context and is built afresh for each chunk. It must stay
  // as it is until the reply, because HbaFwReloadFsm reads the chunk length back from it.
  memset(context->Frame, 0, sizeof context->Frame);
  auto* frame = reinterpret_cast<CiDownloadRequest*>(context->Frame);
  // The chunk that completes the component gets its own host tag and the end flag. With a
  // component of 1000 bytes and 600 already acknowledged, a chunk of 400 is the last one.
  bool ends = a->FwComponentSent + length == a->FwComponentSize;
  frame->Header.HostTag = ends ? HostTagFwDownloadLast : HostTagFwDownload;
  frame->Header.Function = kFunctionCiDownload;
  frame->Header.MsgFlags = ends ? kMsgFlagsComponentEnd : 0;
  frame->Action = kActionDownload;
  frame->ComponentType = Get32(a->FwHeaderBuffer + kTypeOffset);
  frame->ComponentSize = a->FwComponentSize;
  frame->Offset = a->FwComponentSent;
  frame->Length = length;
  if (fromArea) {
    memcpy(a->FwDownloadArea.Virtual, a->FwHeaderBuffer, kHeaderSize);
    frame->Sgl[0].Address = a->FwDownloadArea.Physical;
    frame->Sgl[0].Length = length;
    frame->Sgl[0].Flags = kSgeFlagsEndOfList;
  } else {
    ULONG mapped = kAdminFrameSize;
    uint64_t physical =
        static_cast<uint64_t>(StorPortGetPhysicalAddress(a, nullptr, context->Frame, &mapped).QuadPart);
    // The list describes the request's data up to its transfer length: the chunk's end, for the call.
    ULONG flags = m.srb->SrbFlags, transfer = m.srb->DataTransferLength;
    // Flags and transfer length are changed only while the list is built and are put back before
    // any exit, since the completion of the IOCTL still depends on the caller's values.
    m.srb->SrbFlags = SRB_FLAGS_DATA_OUT;
    m.srb->DataTransferLength = at + length;
    bool described = BuildMessageSgl(a, m.srb, m.buffer + at, context->Frame, physical, 0, m.ctx);
    m.srb->SrbFlags = flags;
    m.srb->DataTransferLength = transfer;
    m.srb->SrbStatus = SRB_STATUS_PENDING;
    if (!described) {
      m.Answer(kReturnFailed);
      return false;
    }
  }
  // The value 2 tells the reply handling that the bytes came from the kept header, not from the
  // piece. Both fields are set before the post, so a reply that comes at once finds them; a failed
  // post clears the mark and turns the state into an answer.
  a->FwInFlight = fromArea ? 2 : 1;
  a->FwFsmState = kDownloadReply;
  if (!AdminQueueRequestPost(a, frame, 0, m.ctx)) {
    a->FwInFlight = 0;
    m.Answer(kReturnFailed);
    return false;
  }
  return true;
}

// The next chunk of this piece, or the answer when the piece is used up.
void SendNext(Machine& m) {
  // A component size of 0 means that the next byte of the image starts a header. Position and
  // remainder of the piece are not moved for a posted chunk; that happens when its reply has
  // succeeded. On return the state is either kDownloadReply or kAnswer.
  Ovx3AdapterExtension* a = m.a;
  for (;;) {
    uint32_t left = a->FwPieceLeft, at = a->FwPiecePosition;
    if (a->FwComponentSize == 0) {
      // At a component's header.
      if (a->FwHeaderIncomplete) {
        // Fills the kept header from where the last piece stopped. With 156 bytes missing and 1000
        // left, 156 bytes are copied to offset 256 - 156 = 100 and the piece moves on by the same
        // amount.
        uint32_t take = a->FwHeaderMissing < left ? a->FwHeaderMissing : left;
        memcpy(a->FwHeaderBuffer + kHeaderSize - a->FwHeaderMissing, m.buffer + at, take);
        a->FwHeaderMissing -= take;
        a->FwPiecePosition += take;
        a->FwPieceLeft -= take;
        // Even this piece was too short to complete the header. It is answered as good, and the
        // next piece fills in more.
        if (a->FwHeaderMissing) {
          m.Answer(kReturnOk);
          return;
        }
        a->FwHeaderIncomplete = 0;
        // TakeComponent copies the header into FwHeaderBuffer, so it must be given a separate
        // copy; source and destination of its memcpy would otherwise be the same memory.
        uint8_t header[kHeaderSize];
        memcpy(header, a->FwHeaderBuffer, kHeaderSize);
        if (!TakeComponent(m, header)) return;
        PostChunk(m, 0, kHeaderSize, true);  // the kept header first, at its offset 0
        return;
      }
      if (left == 0) {
        m.Answer(kReturnOk);
        return;
      }
      // The piece ends inside a header. Its bytes are kept because the buffer goes back to the
      // caller with the answer: 100 bytes left means 156 still missing.
      if (left < kHeaderSize) {
        memcpy(a->FwHeaderBuffer, m.buffer + at, left);
        a->FwHeaderIncomplete = 1;
        a->FwHeaderMissing = kHeaderSize - left;
        a->FwPiecePosition += left;
        a->FwPieceLeft = 0;
        m.Answer(kReturnOk);
        return;
      }
      // A header that lies whole in the piece is only read here, not consumed; it goes out as the
      // start of the component's first chunk.
      if (!TakeComponent(m, m.buffer + at)) return;
    }
    if (left == 0) {
      a->FwContinues = 1;  // the component goes on in the next piece
      m.Answer(kReturnOk);
      return;
    }
    uint32_t rest = a->FwComponentSize - a->FwComponentSent;
    // A chunk stops at the end of the component or of the piece, whichever comes first. With
    // 400000 bytes of the component open and 786432 left in the piece, it takes 400000, and the
    // other 386432 begin with the next header.
    uint32_t chunk = rest < left ? rest : left;
    a->FwContinues = chunk < rest;
    PostChunk(m, at, chunk, false);
    return;
  }
}

// A download reply: the chunk is done, or the piece is answered with the error.
void DownloadReply(Machine& m, ReplyHeader* reply, uint32_t trace, const char* message) {
  Ovx3AdapterExtension* a = m.a;
  a->FwInFlight = 0;
  // Completion without a reply frame counts as status 0. The reply is read for LogInfo only when a
  // status bit is set, which cannot be the case without a frame.
  uint16_t status = reply ? reply->IOCStatus : 0;
  if (!IocStatusSuccess(status)) {
    uint32_t logInfo = (status & kIocStatusLogInfoValid) ? reply->LogInfo : 0;
    uint32_t data[2] = {status, logInfo};
    TracePoint(a, trace, data, sizeof data, m.ctx);
    LogAdapterEvent(a, logInfo, kEventError, message, 0, m.ctx);
    m.Answer((status & kIocStatusMask) == kIocStatusInvalidField ? kReturnInvalidField : kReturnFailed);
    // Drops the component, so that a later piece is not taken for its continuation.
    a->FwComponentSize = 0;
    a->FwHeaderIncomplete = 0;
    return;
  }
  m.returnCode = kReturnOk;
  // Stands for success to both callers. The download branch goes on from it, while the activation
  // branch replaces it with kActivated.
  a->FwFsmState = kNextChunk;
}

}  // namespace

// Entered with resume false for a new IOCTL, and with resume true when a reply or the outcome of a
// reset arrives. PendingIoctlSrb must be set beforehand. The loop then runs from state to state
// until a frame is in flight or the request has been answered.
void HbaFwReloadFsm(Ovx3AdapterExtension* a, bool resume, ReplyHeader* reply, uint16_t callerTag, CallerContext* ctx) {
  PSTORAGE_REQUEST_BLOCK srb = a->PendingIoctlSrb;
  if (!srb) {
    TracePoint(a, 0x400003, &a->FwFsmState, sizeof a->FwFsmState, ctx);
    return;
  }
  Machine m{a, srb, static_cast<uint8_t*>(srb->DataBuffer), 0, ctx};
  if (resume) {
    TracePoint(a, 0x400003, &a->FwFsmState, sizeof a->FwFsmState, ctx);
    if (a->FwFsmState == kDownloadReply) {
      uint32_t sent = Get32(ContextOf(srb)->Frame + offsetof(CiDownloadRequest, Length));
      // Must be read before DownloadReply, which clears FwInFlight.
      bool fromArea = a->FwInFlight == 2;
      DownloadReply(m, reply, 532, "HBA FW download Error occured (HbaFwReloadFsm)-LogInfo recorded");
      if (a->FwFsmState == kNextChunk) {
        a->FwComponentSent += sent;
        // Header bytes sent from the area were already taken off the piece when SendNext collected
        // them; counting them again would skip image data.
        if (!fromArea) {
          a->FwPiecePosition += sent;
          a->FwPieceLeft -= sent;
        }
        if (a->FwComponentSent == a->FwComponentSize) a->FwComponentSize = 0;
      }
    } else if (a->FwFsmState == kActivateReply && !reply) {
      a->FwFsmState = kActivated;  // the IOC reset before it answered: the reset succeeded
    } else if (a->FwFsmState == kActivateReply) {
      DownloadReply(m, reply, 630, "HBA FW Activate Error occured (HbaFwReloadFsm)-LogInfo recorded");
      if (a->FwFsmState == kNextChunk) {
        // Reply byte 16 tells whether the activation is done without a reset.
        bool done = reply && (reinterpret_cast<const uint8_t*>(reply)[16] & 0x0E) == 6;
        a->FwFsmState = kActivated;
        if (!done) return;  // the reset that follows (or an aborted prepare-for-reset) ends it
      }
    } else if (a->FwFsmState == kActivated) {
      // The reset after the activation succeeded, or the prepare-for-reset was aborted.
    } else {
      return;
    }
  } else {
    // Fields that the buffer does not hold are read as 0. A request too short for its flags thus
    // lacks the controller flag and is answered with kReturnNoController.
    uint32_t flags = m.Held() >= kFlags + 4 ? Get32(m.buffer + kFlags) : 0;
    uint32_t action = m.Held() >= kAction + 4 ? Get32(m.buffer + kAction) : 0;
    InterlockedExchange(&a->IoctlBusy, 1);
    if (a->FwFsmState != kIdle) {
      TracePoint(a, 542, &a->FwFsmState, sizeof a->FwFsmState, ctx);
      m.Answer(kReturnFailed);
      a->FwComponentSize = 0;
      a->FwHeaderIncomplete = 0;
    } else if (!(flags & kFlagController)) {
      m.Answer(kReturnNoController);
    } else if (action == 1) {
      TracePoint(a, 0x400004, nullptr, 0, ctx);
      a->FwFsmState = kInformation;
    } else if (action == 2) {
      TracePoint(a, 0x400005, nullptr, 0, ctx);
      a->FwFsmState = kDownload;
    } else if (action == 3) {
      TracePoint(a, 0x400006, nullptr, 0, ctx);
      a->FwFsmState = kActivate;
    } else {
      TracePoint(a, 528, &action, sizeof action, ctx);
      m.Answer(kReturnBadAction);
    }
  }
  for (;;) {
    switch (a->FwFsmState) {
      case kInformation: {
        if (m.Header()->Length < kInfoEnd - kPayload || srb->DataTransferLength < kInfoEnd) {
          srb->DataTransferLength = kPayload;
          m.Answer(kReturnShortInfo);
          break;
        }
        // One writable slot, active, nothing pending; pieces of up to 768 KiB, 4-byte aligned.
        auto* info = reinterpret_cast<STORAGE_FIRMWARE_INFO_V2*>(m.buffer + kInfo);
        memset(info, 0, sizeof *info);
        info->Version = 2;
        info->Size = 24;
        info->UpgradeSupport = 1;
        info->SlotCount = 1;
        info->PendingActivateSlot = 0xFF;
        info->ImagePayloadAlignment = 4;
        info->ImagePayloadMaxSize = 0xC0000;
        char version[16];
        FormatFirmwareVersion(a->FirmwareVersion, version);
        memcpy(info->Slot[0].Revision, version, sizeof version);
        // The whole structure with its slot reaches the caller.
        srb->DataTransferLength = kInfoEnd;
        m.Answer(kReturnOk);
        break;
      }
      case kDownload: {
        // Raises both timeouts to at least 180 seconds, since the request stays open while all
        // chunks of its piece run one after the other. Longer values are kept.
        if (m.Header()->Timeout < 180) m.Header()->Timeout = 180;
        if (srb->TimeOutValue < 180) srb->TimeOutValue = 180;
        PSTOR_SCATTER_GATHER_LIST list = StorPortGetScatterGatherList(a, reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb));
        if (!list) {
          TracePoint(a, 632, nullptr, 0, ctx);
          m.Answer(kReturnFailed);
        } else if (list->NumberOfElements > a->MaxSgList) {
          uint32_t data[2] = {list->NumberOfElements, a->MaxSgList};
          TracePoint(a, 543, data, sizeof data, ctx);
          m.Answer(kReturnFailed);
        } else {
          a->FwFsmState = kPieceStart;
        }
        break;
      }
      case kPieceStart: {
        // The order matters: the slot at offset 80 is read only once the buffer is known to reach
        // the image at 88.
        if (m.Held() < kImage || Get32(m.buffer + kSlot) != 0) {
          TracePoint(a, 531, nullptr, 0, ctx);
          m.Answer(m.Held() < kImage ? kReturnFailed : kReturnBadSlot);
          break;
        }
        uint64_t length;
        memcpy(&length, m.buffer + kPieceLength, sizeof length);
        // The 64-bit length is compared with what remains behind the image offset instead of being
        // added to it, so a huge value cannot wrap. It also bounds the length by the transfer
        // length, which makes the later casts to 32 bits lossless.
        if (length > m.Held() - kImage) {
          m.Answer(kReturnFailed);  // the piece lies beyond the buffer
          break;
        }
        if (length == 0) {
          m.Answer(kReturnOk);
          break;
        }
        a->FwPiecePosition = kImage;
        a->FwPieceLeft = static_cast<uint32_t>(length);
        // A later piece keeps the component fields as the piece before left them and goes straight
        // on.
        if (!(Get32(m.buffer + kFlags) & kFlagFirstSegment)) {
          a->FwFsmState = kNextChunk;
          break;
        }
        // The first piece: every component header in it is checked before anything is sent.
        bool refused = false;
        // Steps from header to header by the component size and stops when a component reaches the
        // end of the piece. The sizes 1000 and 5000 in a piece of 4000 bytes give headers at 0 and
        // 1000, then 3000 <= 5000 ends the walk. A header cut off at the end is checked later, in
        // TakeComponent.
        for (uint32_t at = kImage, rest = static_cast<uint32_t>(length); rest >= kHeaderSize && !refused;) {
          uint32_t type = Get32(m.buffer + at + kTypeOffset), size = Get32(m.buffer + at + kSizeOffset);
          if (!KnownType(type)) {
            uint32_t data[2] = {type, Get32(m.buffer + at + kLoggedOffset)};
            TracePoint(a, 535, data, sizeof data, ctx);
            refused = true;
          } else if (size <= kHeaderSize) {
            refused = true;
          } else if (rest <= size) {
            break;
          } else {
            at += size;
            rest -= size;
          }
        }
        if (refused) {
          m.Answer(kReturnRefused);
          break;
        }
        a->FwFsmState = kFirstPiece;
        break;
      }
      // Clears what an abandoned download may have left before the first header is taken.
      case kFirstPiece:
        a->FwComponentSize = 0;
        a->FwComponentSent = 0;
        a->FwHeaderIncomplete = 0;
        a->FwHeaderMissing = 0;
        a->FwContinues = 0;
        SendNext(m);
        // A chunk is in flight and its reply resumes the machine. In the other case the state is
        // kAnswer and the loop completes the request.
        if (a->FwFsmState == kDownloadReply) return;
        break;
      case kNextChunk:
        SendNext(m);
        if (a->FwFsmState == kDownloadReply) return;
        break;
      case kActivate: {
        if (m.Header()->Timeout < 180) m.Header()->Timeout = 180;
        if (srb->TimeOutValue < 180) srb->TimeOutValue = 180;
        RequestContext* context = ContextOf(srb);
        memset(context->Frame, 0, sizeof context->Frame);
        auto* frame = reinterpret_cast<CiDownloadRequest*>(context->Frame);
        frame->Header.HostTag = HostTagFwDownload;
        frame->Header.Function = kFunctionCiDownload;
        frame->Header.MsgFlags = kMsgFlagsActivate;
        frame->Action = kActionActivate;
        // Set before the post along with the state, because the reset can come before the reply
        // does. A failed post takes the mark back.
        a->ActivationPending = 1;
        a->FwFsmState = kActivateReply;
        if (!AdminQueueRequestPost(a, frame, callerTag, ctx)) {
          a->ActivationPending = 0;
          m.Answer(kReturnFailed);
          break;
        }
        return;
      }
      case kActivated:
        a->ActivationPending = 0;
        srb->DataTransferLength = 0;
        Put32(m.buffer + 20, 0);
        if (m.Held() >= 28) Put32(m.buffer + 24, 0);
        m.Answer(kReturnOk);
        break;
      case kAnswer: {
        // The request is detached and the state is idle before CompleteIoctl runs, so nothing of
        // this request remains when the next one arrives.
        a->PendingIoctlSrb = nullptr;
        uint32_t data[3] = {m.Header()->ControlCode, m.returnCode, SRB_STATUS_SUCCESS};
        TracePoint(a, 0x40001E, data, sizeof data, ctx);
        a->FwFsmState = kIdle;
        // An error returns no data, only the SRB_IO_CONTROL with its code. The short-information
        // answer has already set its own length.
        if (m.returnCode != kReturnOk && srb->DataTransferLength > kPayload && m.returnCode != kReturnShortInfo)
          srb->DataTransferLength = kPayload;
        CompleteIoctl(a, srb, SRB_STATUS_SUCCESS, m.returnCode, callerTag, ctx);
        return;
      }
      default:
        return;
    }
  }
}

}  // namespace ovx3
