// What a failed NVMe command means to the rest of the driver: the SRB status and sense data of a
// driver request, and the data error of a core IOC with its events.
#include <cstring>

#include "hw/srb.h"
#include "nvme_private.h"

volatile LONG TV_HW_CMN_NVMeReadErrorCount;
volatile LONG TV_HW_CMN_NVMeWriteErrorCount;

namespace {

struct Translation {
  uint8_t sct;
  uint8_t first, last;  // status codes
  uint8_t srb, scsi, key, asc, ascq;
};

constexpr uint8_t kOk = SRB_STATUS_SUCCESS, kErr = SRB_STATUS_ERROR, kAborted = SRB_STATUS_ABORTED;
constexpr uint8_t kCheck = SCSISTAT_CHECK_CONDITION, kTaskAborted = 0x40;

const Translation kTable[] = {
    {0, 0x00, 0x00, kOk, 0x00, 0x0, 0x00, 0x00},          {0, 0x01, 0x01, kErr, kCheck, 0x5, 0x20, 0x00},
    {0, 0x02, 0x03, kErr, kCheck, 0x5, 0x24, 0x00},       {0, 0x04, 0x04, kErr, kCheck, 0x3, 0x00, 0x00},
    {0, 0x05, 0x05, kAborted, kTaskAborted, 0xB, 0, 0},   {0, 0x06, 0x06, kErr, kCheck, 0x4, 0x44, 0x00},
    {0, 0x07, 0x0A, kAborted, kTaskAborted, 0xB, 0, 0},   {0, 0x0B, 0x0B, kErr, kCheck, 0x5, 0x20, 0x09},
    {0, 0x80, 0x80, kErr, kCheck, 0x5, 0x21, 0x00},       {0, 0x81, 0x81, kErr, kCheck, 0x3, 0x00, 0x00},
    {0, 0x82, 0x82, kErr, kCheck, 0x2, 0x04, 0x01},       {1, 0x00, 0x00, kErr, kCheck, 0x5, 0x00, 0x00},
    {1, 0x01, 0x02, kErr, kCheck, 0x6, 0x44, 0x00},       {1, 0x03, 0x03, kErr, kCheck, 0x5, 0x00, 0x00},
    {1, 0x04, 0x09, kErr, kCheck, 0x6, 0x44, 0x00},       {1, 0x0A, 0x0A, kErr, kCheck, 0x5, 0x31, 0x01},
    {1, 0x80, 0x80, kErr, kCheck, 0x5, 0x24, 0x00},       {2, 0x80, 0x80, kErr, kCheck, 0x3, 0x03, 0x00},
    {2, 0x81, 0x81, kErr, kCheck, 0x3, 0x11, 0x00},       {2, 0x82, 0x82, kErr, kCheck, 0x3, 0x10, 0x01},
    {2, 0x83, 0x83, kErr, kCheck, 0x3, 0x10, 0x02},       {2, 0x84, 0x84, kErr, kCheck, 0x3, 0x10, 0x03},
    {2, 0x85, 0x85, kErr, kCheck, 0xE, 0x1D, 0x00},       {2, 0x86, 0x86, kErr, kCheck, 0x5, 0x20, 0x09},
};

// A status the tables do not name is an internal target failure, never a success.
const Translation kUnknown = {0, 0, 0, kErr, kCheck, 0x4, 0x44, 0x00};

const Translation& Translate(uint32_t sct, uint32_t sc) {
  for (const Translation& t : kTable)
    if (t.sct == sct && sc >= t.first && sc <= t.last) return t;
  return kUnknown;
}

}  // namespace

BOOLEAN NVMeSetSenseData(PSCSI_REQUEST_BLOCK srb, uint8_t scsiStatus, uint8_t senseKey, uint8_t asc, uint8_t ascq) {
  TVSrbSetScsiStatus(srb, scsiStatus);
  uint32_t length;
  auto* sense = static_cast<uint8_t*>(TVSrbSenseBuffer(srb, &length));
  if (scsiStatus == SCSISTAT_GOOD || !sense || length < SENSE_BUFFER_SIZE) return FALSE;
  memset(sense, 0, length);
  sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
  sense[2] = senseKey;
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  TVSrbSetSenseLength(srb, SENSE_BUFFER_SIZE);
  TVSrbSetStatus(srb, TVSrbStatus(srb) | SRB_STATUS_AUTOSENSE_VALID);
  return TRUE;
}

BOOLEAN NVMeMapStatusToSrb(NVMeRequestRecord* request) {
  PSCSI_REQUEST_BLOCK srb = request->pSrb;
  if (!srb || !request->pCompletion) return FALSE;
  const uint16_t status = request->pCompletion->Status;
  const Translation& t = Translate(NVME_STATUS_SCT(status), NVME_STATUS_SC(status));
  NVMeSetSenseData(srb, t.scsi, t.key, t.asc, t.ascq);
  TVSrbSetStatus(srb, TVSrbStatus(srb) | t.srb);
  if (TVSrbFunction(srb) != SRB_FUNCTION_ABORT_COMMAND) return TRUE;
  // An abort completes in several parts: the SRB goes once the last one is in.
  if (t.srb != kOk) request->PartErrors++;
  if (request->PartsOutstanding) request->PartsOutstanding--;
  if (request->PartsCounted) request->PartsCounted--;
  if (request->PartsOutstanding > 0) return FALSE;
  if (request->PartsCounted || request->PartErrors) TVSrbSetStatus(srb, SRB_STATUS_ERROR);
  return TRUE;
}

void TV_HW_NVMe_StoreRawAnswer(TV_IOC* ioc, const NVMeCompletion& entry) {
  if (!(ioc->Flags & TV_IOC_RAW_ANSWER) || !ioc->pHwCommandBlock) return;
  auto* raw = static_cast<TV_HW_NVMeRawCommand*>(ioc->pHwCommandBlock);
  raw->Result = entry.Dw0;
  // Each completion answers for itself: a retry that succeeds leaves no sense behind.
  ioc->Flags &= ~TV_IOC_SENSE_VALID;
  if (!NVME_STATUS_ERROR(entry.Status) || !raw->pSense || raw->SenseLength < SENSE_BUFFER_SIZE) return;
  const Translation& t = Translate(NVME_STATUS_SCT(entry.Status), NVME_STATUS_SC(entry.Status));
  auto* sense = static_cast<uint8_t*>(raw->pSense);
  memset(sense, 0, SENSE_BUFFER_SIZE);
  sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
  sense[2] = t.key;
  // The drive's own status code type and code in the information bytes.
  sense[3] = static_cast<uint8_t>(NVME_STATUS_SCT(entry.Status));
  sense[4] = static_cast<uint8_t>(NVME_STATUS_SC(entry.Status));
  sense[7] = SENSE_BUFFER_SIZE - 8;
  sense[12] = t.asc;
  sense[13] = t.ascq;
  raw->SenseLength = SENSE_BUFFER_SIZE;
  ioc->Flags |= TV_IOC_SENSE_VALID;
}

void TV_HW_CMN_NVMe_Set_Data_Error(TV_IOC* ioc) { TV_HW_NVMe_SetDataErrorAt(ioc, NVME_NO_LBA); }

void TV_HW_NVMe_SetDataErrorAt(TV_IOC* ioc, uint64_t failedAt) {
  if (ioc->Handle > TV_HW_MAX_DRIVES) {
    ioc->Status = TV_STATUS_UNAVAILABLE;
    return;
  }
  if (ioc->Flags & 0x10000u) {
    ioc->Status = TV_STATUS_FAILED;
    return;
  }
  const TV_HW_PhysicalDrive* entry = NVMeEntryOfIoc(ioc);
  const uint32_t controller = entry ? entry->ControllerIndex : TV_HW_NO_CONTROLLER;
  if (ioc->Flags & TV_IOC_READ) {
    TV_HW_CMN_PostEvent(1047, controller, 0, 0);
    InterlockedIncrement(&TV_HW_CMN_NVMeReadErrorCount);
    ioc->Status = TV_STATUS_MEDIUM_ERROR;
    NVME_PRINT("%s:%d:Controller:%d - Read Media ERROR pIoc = 0x%x, sec=%I64x\n", "TV_HW_CMN_NVMe_Set_Data_Error",
               __LINE__, controller, ioc, ioc->Lba);
  } else if (ioc->Flags & TV_IOC_WRITE) {
    TV_HW_CMN_PostEvent(1041, controller, 0, 0);
    if (ioc->Status == TV_STATUS_SUCCESS) ioc->Status = TV_STATUS_UNAVAILABLE;
    InterlockedIncrement(&TV_HW_CMN_NVMeWriteErrorCount);
    NVME_PRINT("%s:%d:Controller:%d -Write IO ERROR  pIoc = 0x%x, sec=%I64x\n", "TV_HW_CMN_NVMe_Set_Data_Error",
               __LINE__, controller, ioc, ioc->Lba);
  } else if (ioc->Status == TV_STATUS_SUCCESS) {
    // A failed flush (neither read nor write) must not read as done.
    ioc->Status = TV_STATUS_UNAVAILABLE;
  }
  // The place the drive named when it lies in the transfer, else the transfer's start.
  const bool inside = failedAt >= ioc->Lba && failedAt - ioc->Lba < ioc->SectorCount;
  const uint64_t lba = inside ? failedAt : ioc->Lba;
  TV_HW_CMN_PostEvent(1052, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32), 0);
}
