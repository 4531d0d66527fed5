// Where a failed read or write of the core failed: the completion of a media error names no
// sector, so before the IOC is finished the controller's error information log is read, and its
// entry of that command (same queue and command id, a sector inside the transfer) names the
// sector the position event reports. States, in the order they run:
//   NVMeReadErrorPlace: an IOC and a buffer from the NVMe pools, Get Log Page on the admin queue;
//     the failed IOC waits, held by the log read alone (no queue or reset list holds it)
//   ErrorLogDone: the entry looked up, pool memory given back -> NVMeFinishIoc
// A log read that cannot go out, fails, or is cut off by a reset or a removal finishes the IOC
// with the transfer's start; one that never completes is ended by the command time-out scan,
// which watches the admin queue too.
#include <cstring>

#include "nvme_private.h"
#include "tv/nvme_pools.h"

namespace {

constexpr uint32_t kLogBytes = 512;  // the newest eight entries
constexpr uint32_t kLogDwords = kLogBytes / 4 - 1;
// The log read is no drive's data: a failure of its own posts no drive events.
constexpr uint16_t kNoDriveHandle = 0xFFFF;

bool IsRawNVMe(const TV_IOC* ioc) {
  return (ioc->Flags & (TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE)) == (TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE);
}

// Only a failure that posts a position event, on a controller that takes commands now, waits for
// the log; a polled completion (above dispatch level, crash-dump mode) cannot wait for another.
bool WantsPlace(const NVMeDeviceExtension* nvme, const TV_IOC* ioc, uint16_t status) {
  if (!NVME_STATUS_ERROR(status) || NVME_STATUS_SCT(status) != NVME_SCT_MEDIA) return false;
  if (IsRawNVMe(ioc) || !(ioc->Flags & (TV_IOC_READ | TV_IOC_WRITE))) return false;
  if (ioc->Handle > TV_HW_MAX_DRIVES || (ioc->Flags & 0x10000u)) return false;
  if (NVME_STATUS_DNR(status) && !ioc->Callback) return false;
  if (nvme->DumpMode || TV_DumpMode || KeGetCurrentIrql() > DISPATCH_LEVEL) return false;
  return nvme->StartState == NVME_START_READY && !nvme->ResetPending && !nvme->Shutdown && !TV_NVMeRecoveryRunning;
}

// The newest entry of the command whose sector lies in the IOC's transfer.
uint64_t PlaceInLog(const uint8_t* log, uint16_t sqid, uint16_t cid, const TV_IOC* ioc) {
  for (uint32_t at = 0; at + sizeof(NVMeErrorLogEntry) <= kLogBytes; at += sizeof(NVMeErrorLogEntry)) {
    NVMeErrorLogEntry e;
    memcpy(&e, log + at, sizeof(e));
    if (e.ErrorCount == 0) break;
    if (e.SqId == sqid && e.CommandId == cid && e.Lba >= ioc->Lba && e.Lba - ioc->Lba < ioc->SectorCount)
      return e.Lba;
  }
  return NVME_NO_LBA;
}

void GiveBack(TV_IOC* log, uint64_t buffer) {
  if (buffer) TV_InterlockedNVMeBufferPush(buffer);
  log->SgList.EntryCount = 0;
  TV_InterlockedNVMeCoreIocPush(log);
}

void ErrorLogDone(TV_IOC* log) {
  auto* ioc = static_cast<TV_IOC*>(log->pCallArgs);
  NVMeDeviceExtension* nvme = log->pHwNVMe;
  const uint16_t status = static_cast<uint16_t>(log->SavedState);
  const uint64_t buffer = log->SgList.EntryCount ? log->SgList.Entries[0].Address : 0;
  uint64_t failedAt = NVME_NO_LBA;
  if (log->Status == TV_STATUS_SUCCESS && buffer)
    failedAt = PlaceInLog(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(buffer)),
                          static_cast<uint16_t>(log->HwPlace >> 16), static_cast<uint16_t>(log->HwPlace), ioc);
  GiveBack(log, buffer);
  NVMeFinishIoc(nvme, ioc, status, failedAt);
}

}  // namespace

bool NVMeReadErrorPlace(NVMeDeviceExtension* nvme, TV_IOC* ioc, const NVMeCompletion& entry) {
  if (!WantsPlace(nvme, ioc, entry.Status)) return false;
  TV_IOC* log = nullptr;
  if (!TV_InterlockedNVMeCoreIocPop(nullptr, &log, 1) || !log) return false;
  const uint64_t buffer = TV_InterlockedNVMeBufferPop();
  if (!buffer) {
    TV_InterlockedNVMeCoreIocPush(log);
    return false;
  }
  log->Status = TV_STATUS_SUCCESS;
  log->pHwNVMe = nvme;
  log->Flags = TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE | TV_IOC_READ;  // 512 bytes in, on the admin queue
  log->Handle = kNoDriveHandle;
  log->Route = 0;
  log->HwQueueSelector = 0;
  log->SectorCount = kLogBytes;
  log->pSgSegment = &log->SgList;
  log->SgIndex = log->SgOffset = 0;
  log->SgList.EntryCount = 1;
  log->SgList.Entries[0] = {buffer, kLogBytes, 0};
  log->pCallArgs = ioc;
  log->HwPlace = static_cast<uint32_t>(entry.SqId) << 16 | entry.CommandId;
  log->SavedState = entry.Status;
  log->Callback = ErrorLogDone;
  NVMeCommand command{};
  command.Opcode = NVME_ADMIN_GET_LOG_PAGE;
  command.Nsid = 0xFFFFFFFFu;
  command.Cdw10 = kLogDwords << 16 | NVME_LOG_ERROR_INFORMATION;
  uint64_t list[NVME_PRP_BUFFER_BYTES / sizeof(uint64_t)];
  uint32_t count = 0;
  if (TV_HW_NVMe_BuildPrpList(log, list, &command, &count) && TVProcessIo(nvme, &command, log, list, count, 0))
    return true;
  GiveBack(log, buffer);
  return false;
}
