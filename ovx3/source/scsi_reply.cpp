// The completion of a SCSI IO address reply: the SRB status and SCSI status from the IOC status,
// the SCSI status and the sense state, the sense data into the request (or the saved sense), and
// the sense buffer back to the IOC.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Turns a SCSI IO address reply into a completed request. CompleteScsiIoReply takes the request
// out of its tag slot, MapIocStatus gives a first verdict in an Outcome, and then the sense, the
// response data and finally the SCSI status may overrule it before both statuses are written to
// the request. The request goes back to StorPort only after its vector's outstanding count has
// been lowered. Sense is read from the adapter's shared pool, and DeliverSense returns the buffer
// to the IOC once it has been copied.
constexpr uint32_t kLogInfoBusy = 0x31170000;

// IOC statuses of SCSI replies.
enum : uint16_t {
  kIocStatusInvalidFunction = 0x01,
  kIocStatusBusy = 0x02,
  kIocStatusInvalidSgl = 0x03,
  kIocStatusInsufficientResources = 0x06,
  kIocStatusInvalidField = 0x07,
  kIocStatusRecoveredError = 0x40,
  kIocStatusInvalidTarget = 0x42,
  kIocStatusDeviceNotThere = 0x43,
  kIocStatusDataOverrun = 0x44,
  kIocStatusDataUnderrun = 0x45,
  kIocStatusIoDataError = 0x46,
  kIocStatusProtocolError = 0x47,
  kIocStatusTaskTerminated = 0x48,
  kIocStatusResidualMismatch = 0x49,
  kIocStatusTaskMgmtFailed = 0x4A,
  kIocStatusIocTerminated = 0x4B,
  kIocStatusExtTerminated = 0x4C,
  kIocStatusEedpGuardError = 0x4D,
  kIocStatusEedpRefTagError = 0x4E,
  kIocStatusEedpAppTagError = 0x4F,
};

// The sense buffer an IOC address names, or null when it names none of the driver's.
const uint8_t* SenseBufferFromAddress(Ovx3AdapterExtension* adapter, uint64_t address) {
  const DmaPiece& pool = adapter->SenseBufferPool;
  // An address below the pool would wrap the unsigned subtraction to a huge offset, so it is
  // turned away first.
  if (!pool.Virtual || address < pool.Physical) return nullptr;
  uint64_t offset = address - pool.Physical;
  // Only the exact start of a buffer passes: with n buffers, the offsets 0 to (n - 1) *
  // kSenseBufferSize in whole steps. An address inside a buffer gives null, which the caller
  // treats as no sense.
  if (offset % kSenseBufferSize || offset / kSenseBufferSize >= adapter->SenseBufferCount) return nullptr;
  return pool.Virtual + offset;
}

// The verdict while it is being formed. Later stages overwrite earlier ones, and the request's
// status fields are written only when the last stage is done.
struct Outcome {
  UCHAR srb;
  uint8_t scsi;
  bool responseData;  // the response-data case: the SCSI status is not looked at again
};

// Sets out->srb for every IOC status, unknown ones included. out->scsi starts as the frame's SCSI
// status and is replaced only in the busy cases.
void MapIocStatus(Ovx3AdapterExtension* adapter, const ScsiIoReply* frame, PSTORAGE_REQUEST_BLOCK srb,
                  const RequestContext* context, Outcome* out, uint16_t callerTag, CallerContext* ctx) {
  uint16_t status = frame->Reply.IOCStatus & kIocStatusMask;
  out->scsi = frame->ScsiStatus;
  switch (status) {
    case 0x00:
    case kIocStatusRecoveredError:
      out->srb = SRB_STATUS_SUCCESS;
      break;
    case kIocStatusInvalidFunction:
      out->srb = SRB_STATUS_INVALID_REQUEST;
      break;
    case kIocStatusBusy:
    case kIocStatusResidualMismatch:
      // The SCSI status is forced to busy as well, so the last stage in CompleteScsiIoReply
      // settles on SRB_STATUS_BUSY whatever the frame carried.
      out->srb = SRB_STATUS_BUSY;
      out->scsi = SCSISTAT_BUSY;
      break;
    case kIocStatusInvalidSgl:
    case kIocStatusInsufficientResources:
    case kIocStatusInvalidField:
    case kIocStatusIoDataError:
    case kIocStatusProtocolError:
    case kIocStatusTaskMgmtFailed:
      TracePoint(adapter, 518, &status, sizeof status, ctx);
      out->srb = SRB_STATUS_ERROR;
      break;
    case kIocStatusInvalidTarget:
      out->srb = SRB_STATUS_INVALID_TARGET_ID;
      break;
    case kIocStatusDeviceNotThere:
      out->srb = SRB_STATUS_SELECTION_TIMEOUT;
      break;
    case kIocStatusDataOverrun:
      out->srb = SRB_STATUS_DATA_OVERRUN;
      break;
    case kIocStatusDataUnderrun:
      // A plain short transfer is reported as DATA_OVERRUN with the length cut to what moved: 4096
      // bytes asked and 512 moved leave a DataTransferLength of 512. With sense, or a busy or
      // queue-full status, the length stays as it was.
      if (out->scsi != SCSISTAT_BUSY && out->scsi != SCSISTAT_QUEUE_FULL && frame->SenseCount == 0) {
        out->srb = SRB_STATUS_DATA_OVERRUN;
        // The IOC's count never claims more than the request carried.
        if (frame->TransferCount < srb->DataTransferLength) srb->DataTransferLength = frame->TransferCount;
      } else {
        out->srb = SRB_STATUS_ERROR;  // the sense or the SCSI status decides below
      }
      break;
    case kIocStatusTaskTerminated:
      TracePoint(adapter, 516, &status, sizeof status, ctx);
      out->srb = SRB_STATUS_BUSY;
      break;
    case kIocStatusIocTerminated:
      out->srb = SRB_STATUS_BUSY;
      // With this log info the SCSI status becomes busy, so the last stage returns to BUSY even if
      // sense has turned the verdict into an error.
      if (frame->Reply.LogInfo == kLogInfoBusy) out->scsi = SCSISTAT_BUSY;
      break;
    case kIocStatusExtTerminated:
      out->srb = SRB_STATUS_BUSY;
      break;
    case kIocStatusEedpGuardError:
    case kIocStatusEedpRefTagError:
    case kIocStatusEedpAppTagError: {
      out->srb = SRB_STATUS_PARITY_ERROR;
      // Packs the address and the status into one event value: path 0, target 5, LUN 1 and a guard
      // error (0x4D) give 0x0005014D.
      uint32_t value = static_cast<uint32_t>(context->Path) << 24 | static_cast<uint32_t>(context->Target) << 16 |
                       static_cast<uint32_t>(context->Lun) << 8 | (status & 0xFF);
      LogAdapterEvent(adapter, value, kEventError, "EEDP DIF error detected", callerTag, ctx);
      TracePoint(adapter, 517, &value, sizeof value, ctx);
      break;
    }
    default:
      TracePoint(adapter, 519, &status, sizeof status, ctx);
      out->srb = SRB_STATUS_ERROR;
  }
}

// The sense length to hand on: fixed-format sense by its additional length (at most 244 + 8).
uint32_t SenseLength(const RequestContext* context, const uint8_t* sense, uint32_t senseCount) {
  // For ATA pass-through commands the IOC's count is taken as it is, whatever the response code in
  // the sense.
  if (context->Cdb0 == SCSIOP_ATA_PASSTHROUGH16 || context->Cdb0 == SCSIOP_ATA_PASSTHROUGH12) return senseCount;
  uint8_t code = sense[0] & 0x7F;
  // Byte 7 counts the bytes that follow the first eight: 10 gives 18, while 250 is held at 244 and
  // gives 252, which still fits a UCHAR length.
  if (code == 0x70 || code == 0x71) return (sense[7] > 244 ? 244u : sense[7]) + 8u;
  return senseCount;
}

// Needs a non-null sense from the pool. It either saves the sense on the adapter or copies it to
// the request, and gives the buffer back in both cases.
void DeliverSense(Ovx3AdapterExtension* adapter, const ScsiIoReply* frame, const uint8_t* sense,
                  PSTORAGE_REQUEST_BLOCK srb, RequestContext* context, Outcome* out, uint16_t callerTag,
                  CallerContext* ctx) {
  CheckScsiSenseTrigger(adapter, sense[2] & 0x0F, sense[12], sense[13], callerTag, ctx);
  // With autosense disabled the request's own sense buffer is left alone and AUTOSENSE_VALID is
  // not set.
  if (srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) {
    // Kept for the REQUEST SENSE that follows, from this address only.
    memcpy(adapter->SavedSense.Virtual, sense, 255);
    adapter->SavedSenseValid = 1;
    adapter->SavedSensePath = context->Path;
    adapter->SavedSenseTarget = context->Target;
    adapter->SavedSenseLun = context->Lun;
    out->srb = SRB_STATUS_ERROR;
  } else {
    uint32_t length = SenseLength(context, sense, frame->SenseCount);
    if (length > kSenseBufferSize) length = kSenseBufferSize;
    auto* block = static_cast<PSRBEX_DATA_SCSI_CDB16>(context->CdbBlock);
    if (block) {
      uint32_t copy = block->SenseInfoBuffer ? block->SenseInfoBufferLength : 0;
      // The smaller of the requester's buffer and the sense length wins: 18 bytes of sense for a
      // 14-byte buffer copy 14. Without a buffer, copy is 0.
      if (copy > length) copy = length;
      if (copy) {
        auto* into = static_cast<uint8_t*>(block->SenseInfoBuffer);
        memcpy(into, sense, copy);
        uint8_t code = sense[0] & 0x7F;
        // The copy's own length byte gets the same limit, so a reader who adds 8 to it arrives at
        // 252 at most.
        if ((code == 0x70 || code == 0x71) && copy > 7 && into[7] > 244) into[7] = 244;
      }
      // Tells the requester how many bytes arrived. copy never exceeds the old value of this
      // field, so the cast loses nothing.
      block->SenseInfoBufferLength = static_cast<UCHAR>(copy);
      out->srb = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    } else {
      // Without a CDB block there is nowhere to put the sense, and the verdict of MapIocStatus
      // stands.
      TracePoint(adapter, 586, nullptr, 0, ctx);
    }
  }
  // This has to follow the copy: once the address is in the free queue, the IOC may fill the
  // buffer again.
  ReturnFreeQueueEntry(adapter, &adapter->SenseFree, frame->SenseBufferAddress);
}

}  // namespace

RequestContext* ContextOf(PSTORAGE_REQUEST_BLOCK srb) { return static_cast<RequestContext*>(srb->MiniportContext); }

// Does nothing for a request without a CDB block, which has no field for a SCSI status.
void SetScsiStatus(RequestContext* context, uint8_t status) {
  // The CDB16 and CDB32 blocks begin alike.
  if (context->CdbBlock) static_cast<PSRBEX_DATA_SCSI_CDB16>(context->CdbBlock)->ScsiStatus = status;
}

void CompleteScsiIoReply(Ovx3AdapterExtension* adapter, ScsiIoReply* frame, HostTagSlot* slot, uint16_t callerTag,
                         CallerContext* ctx) {
  CheckReplyTrigger(adapter, frame->Reply.IOCStatus, frame->Reply.LogInfo, callerTag, ctx);
  if (frame->Reply.Header.Function != kFunctionScsiIo) {
    uint32_t data = frame->Reply.Header.Function;
    TracePoint(adapter, 564, &data, sizeof data, ctx);
    EtwLogMessage(adapter, &data, sizeof data, kEventError,
                  "Kill Adapter (Driver) - Invalid Function in Ovx SCSI Reply (saved Function)", callerTag, ctx);
    KillAdapter(adapter, kKillBadScsiFunction, callerTag, ctx);
    return;
  }
  if (!slot) {
    KillAdapter(adapter, kKillNoTagSlot, callerTag, ctx);
    return;
  }
  // Taken out at once: whoever takes it completes it, so no request completes twice.
  auto* srb = static_cast<PSTORAGE_REQUEST_BLOCK>(InterlockedExchangePointer(&slot->Srb, nullptr));
  if (!srb) {
    TracePoint(adapter, 515, &frame->Reply.Header.HostTag, 2, ctx);
    LogAdapterEvent(adapter, frame->Reply.Header.HostTag, kEventError, "NULL SRB", callerTag, ctx);
    return;
  }
  RequestContext* context = ContextOf(srb);
  // Runs before MapIocStatus, which may shorten DataTransferLength, so the request still carries
  // its full length here.
  if (context->ThrottleAccounted) ThrottleCompletion(adapter, srb, callerTag, ctx);
  if (frame->Reply.IOCStatus & kIocStatusLogInfoValid) {
    ReportLogInfo(adapter, frame->Reply.LogInfo, frame->DevHandle, context->Path, context->Target, context->Lun,
                  callerTag, ctx);
    TracePoint(adapter, 523, &frame->Reply.LogInfo, sizeof frame->Reply.LogInfo, ctx);
  }

  Outcome out = {SRB_STATUS_ERROR, frame->ScsiStatus, false};
  MapIocStatus(adapter, frame, srb, context, &out, callerTag, ctx);
  uint8_t senseState = frame->ScsiState & kScsiStateSenseMask;
  const uint8_t* sense = nullptr;
  // A count, an address and the delivered state are all required.
  if (frame->SenseCount && frame->SenseBufferAddress && senseState == kScsiStateSenseDelivered)
    sense = SenseBufferFromAddress(adapter, frame->SenseBufferAddress);  // anything else carries no sense
  if (sense) {
    DeliverSense(adapter, frame, sense, srb, context, &out, callerTag, ctx);
  } else if (senseState == 1 || senseState == 2) {
    out.srb = SRB_STATUS_ERROR;
    TracePoint(adapter, 520, &senseState, sizeof senseState, ctx);
  } else if ((frame->ScsiState & kScsiStateResponseDataValid) && out.srb == SRB_STATUS_SUCCESS &&
             frame->ResponseData != 0) {
    // The IOC saw a success but the response data is not zero: the request fails with a good SCSI
    // status, and the flag keeps the next stage from changing that.
    out.srb = SRB_STATUS_ERROR;
    out.scsi = SCSISTAT_GOOD;
    out.responseData = true;
  }
  // The SCSI status has the last word over the IOC status: an IOC success with QUEUE_FULL ends as
  // SRB_STATUS_BUSY. A check condition only replaces a success, so an error with valid autosense
  // keeps its flag.
  if (!out.responseData) {
    if (out.scsi == SCSISTAT_RESERVATION_CONFLICT || out.scsi == SCSISTAT_COMMAND_TERMINATED || out.scsi == 0x40)
      out.srb = SRB_STATUS_ERROR;
    else if (out.scsi == SCSISTAT_BUSY || out.scsi == SCSISTAT_QUEUE_FULL)
      out.srb = SRB_STATUS_BUSY;
    else if (out.scsi == SCSISTAT_CHECK_CONDITION && out.srb == SRB_STATUS_SUCCESS)
      out.srb = SRB_STATUS_ERROR;  // a check condition whose sense did not come is no success
  }

  SetScsiStatus(context, out.scsi);
  srb->SrbStatus = out.srb;
  // An out-of-range vector is counted on vector 0, which keeps the index inside Vectors.
  uint16_t vector = context->Vector < kMaxVectors ? context->Vector : 0;
  // Lowered before the completion, while the context may still be read. A negative count means
  // more replies than requests on this vector.
  bool negative = InterlockedDecrement(&adapter->Vectors[vector].Outstanding) < 0;
  if (context->Cdb0 == SCSIOP_INQUIRY && !(context->Cdb1 & 1))
    TracePoint(adapter, 8194, &frame->Reply.Header.HostTag, 2, ctx);
  if (context->Cdb0 == SCSIOP_REPORT_LUNS) TracePoint(adapter, 8197, &frame->Reply.Header.HostTag, 2, ctx);
  // The request belongs to StorPort again from here on, so neither srb nor context may be touched
  // afterwards.
  StorPortNotification(RequestComplete, adapter, srb);
  if (negative) KillAdapter(adapter, kKillBadMsix, callerTag, ctx);  // after the completion: nothing is lost
}

}  // namespace ovx3
