// What a controller that must stop or be reset does with the commands it has pending: core IOCs
// and the driver's own requests, found through each queue's command entries.
#include "hw/srb.h"
#include "nvme_private.h"

namespace {

constexpr uint8_t kSrbStatusNoDevice = 0x08;

void CompleteRequest(NVMeDeviceExtension* nvme, NVMeRequestRecord* request, uint8_t status) {
  if (!request->pSrb) return;
  TVSrbSetStatus(request->pSrb, status);
  StorPortNotification(RequestComplete, nvme->AdapterExtension, request->pSrb);
}

}  // namespace

BOOLEAN NVMeDetectPendingCmds(NVMeDeviceExtension* nvme, BOOLEAN complete, uint8_t srbStatus) {
  const char* const name = "NVMeDetectPendingCmds";
  NVME_PRINT("%s:%d: Enter, HwDevExt:0x%X, completeCmd:0x%X, SrbStatus:0x%X \n", name, __LINE__, nvme, complete,
             srbStatus);
  BOOLEAN pending = FALSE;
  TV_IOC* failed = nullptr;  // IOCs are completed once every flag is released
  for (uint32_t q = 0; nvme->pSubQueueInfo && q <= nvme->SubQueuesCreated; q++) {
    NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[q];
    if (!sq.pCmdEntries) continue;
    volatile LONG* flag = NVMeSubFlag(nvme, q);
    TV_SpinFlagAcquire(flag);
    for (uint32_t i = 0; i < sq.Entries; i++) {
      NVMeCMDEntry* entry = &sq.pCmdEntries[i];
      if (!entry->Pending || !entry->pOwner) continue;
      if (entry->IsIoc) {
        if (!complete) continue;
        auto* ioc = static_cast<TV_IOC*>(entry->pOwner);
        NVMeReleaseCmdEntry(nvme, q, entry);
        if (!ioc->Callback) continue;
        ioc->Status = srbStatus == kSrbStatusNoDevice ? TV_STATUS_OFFLINE : srbStatus;
        ioc->pHwListNext = failed;
        failed = ioc;
        continue;
      }
      auto* request = static_cast<NVMeRequestRecord*>(entry->pOwner);
      // An Asynchronous Event Request is always outstanding: it makes nothing pending.
      if (request->Command.Opcode != NVME_ADMIN_ASYNC_EVENT) pending = TRUE;
      if (!complete) continue;
      NVMeReleaseCmdEntry(nvme, q, entry);
      CompleteRequest(nvme, request, srbStatus);
    }
    TV_SpinFlagRelease(flag);
  }
  while (failed) {
    TV_IOC* next = failed->pHwListNext;
    failed->pHwListNext = nullptr;
    NVMeCompleteIoc(failed);
    failed = next;
  }
  NVME_PRINT("%s:%d: Exit \n", name, __LINE__);
  return pending;
}
