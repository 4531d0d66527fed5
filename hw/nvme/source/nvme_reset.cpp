// The controller reset of the NVMe driver and what it does with the pending commands. Steps, in the
// order they run:
//   NVMeResetController: this adapter and the global adapter paused, the recovery counted, the
//     background tasks shut down, 2.5 s, the recovery DPC (adapter layer) -> the controller reset
//   NVMeResubmitPendingCmds: driver requests completed with bus reset, core IOCs collected, the
//     admin queue re-initialised, the start-up state machine started -> 5000 ms ->
//   NVMeResubmitDelayed: the collection parked for reissue (retry list A), the reset no longer
//     pending, the end-of-recovery step of the controller layer
// A reset that failed in the DPC is retried by the controller timer every 11 s
// (NVMeRecoveryRetry) until the ready-wait total reaches the ready time-out; then the controller
// is given up.
#include "hw/srb.h"
#include "nvme_private.h"
#include "tv/array_drivers.h"
#include "tv/nvme_pools.h"
#include "tv/periodic.h"
#include "tv/sequences.h"

uint32_t TV_NVMeResetCount;
uint32_t TV_NVMeRecoveryTasksDown;

namespace {

constexpr uint32_t kSettleUs = 2'500'000;
constexpr uint32_t kAfterResetUs = 100'000;
constexpr uint32_t kReissueDelayMs = 5000;

// Appends an IOC to a chain linked through pHwPendingNext.
void Collect(TV_IOC*** tail, TV_IOC* ioc) {
  ioc->pHwPendingNext = nullptr;
  **tail = ioc;
  *tail = &ioc->pHwPendingNext;
}

void EndRecoveryLocked(void) {
  const bool taken = NVMeTakeInterruptLock();
  TV_HW_CMN_EndNVMeRecovery();
  NVMeGiveInterruptLock(taken);
}

// The reset of this controller is over: new commands go to it again and a later time-out may ask
// for another reset.
void ResetOver(NVMeDeviceExtension* nvme) {
  nvme->ResetPending = 0;
  nvme->ResetRequested = 0;
}

void FailCollected(TV_IOC* chain) {
  while (chain) {
    TV_IOC* next = chain->pHwPendingNext;
    chain->pHwPendingNext = nullptr;
    if (chain->Callback) {
      TV_HW_CMN_NVMe_Set_Data_Error(chain);
      NVMeCompleteIoc(chain);
    }
    chain = next;
  }
}

void GiveUp(NVMeDeviceExtension* nvme, TV_HW_CommonCtrlInfo* controller) {
  NVME_PRINT("NVMeControllerTimer: controller not ready within %d s, given up\n", nvme->ReadyTimeoutSeconds);
  controller->Devices[0].State = TV_HW_DRIVE_MISSING;
  NVMeDetectPendingCmds(nvme, TRUE, SRB_STATUS_NO_DEVICE);
  ResetOver(nvme);
  nvme->ReadyWaitCarry = 0;
  NVMeDriverFatalError(nvme, NVME_FATAL_READY);
  NVMeFreeBuffers(nvme);
  nvme->ResetRetry = 0;
  // The recovery ends as every other one does: counted down, the adapters resumed, a rescan.
  NVMeResumeOwnAdapter(nvme);
  EndRecoveryLocked();
}

}  // namespace

bool NVMeTakeInterruptLock(void) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL || !TV_InterruptLock.Acquire) return false;
  TV_InterruptLock.Acquire();
  return true;
}

void NVMeGiveInterruptLock(bool taken) {
  if (taken && TV_InterruptLock.Release) TV_InterruptLock.Release();
}

void NVMePauseOwnAdapter(NVMeDeviceExtension* nvme) {
  if (!nvme->DumpMode && KeGetCurrentIrql() <= DISPATCH_LEVEL)
    StorPortPause(nvme->AdapterExtension, STOR_PAUSE_NO_TIME_LIMIT);
}

void NVMeResumeOwnAdapter(NVMeDeviceExtension* nvme) {
  if (!nvme->DumpMode && KeGetCurrentIrql() <= DISPATCH_LEVEL) StorPortResume(nvme->AdapterExtension);
}

BOOLEAN NVMeResetController(NVMeDeviceExtension* nvme, uint32_t queue) {
  if (nvme->DumpMode) return TRUE;
  if (!nvme->Running || nvme->ResetPending) {
    NVME_PRINT("NVMeResetController: reset called but already pending\n");
    return TRUE;
  }
  NVME_PRINT("NVMeResetController: queue 0x%X\n", queue);
  const bool underLock = KeGetCurrentIrql() > DISPATCH_LEVEL;
  // Under the interrupt lock the port refuses the pause: the recovery DPC makes it.
  if (underLock)
    nvme->PauseInRecoveryDpc = 1;
  else
    NVMePauseOwnAdapter(nvme);
  nvme->ResetPending = 1;
  if (TV_HW_CMN_Adapter.PauseAdapter) TV_HW_CMN_Adapter.PauseAdapter(0);
  if (!nvme->ResetCounted) {
    nvme->ResetCounted = 1;
    TV_NVMeResetCount++;
  }
  TV_NVMeTimeoutChecksOff = 1;
  TV_NVMeRecoveryRunning = 1;
  if (!TV_NVMeRecoveryTasksDown) {
    TV_NVMeRecoveryTasksDown = 1;
    TV_ShutdownBackgroundTasksSync(underLock ? 0 : 1);
  }
  NVMeStall(kSettleUs, 0);
  NVME_PRINT("NVMeResetController: Issue DPC.\n");
  if (StorPortIssueDpc(nvme->AdapterExtension, &nvme->RecoveryDpc, nullptr, nullptr)) {
    nvme->Running = 0;
    NVME_PRINT("NVMeResetController: Issue DPC succeeds.\n");
  }
  return TRUE;
}

BOOLEAN NVMeResubmitPendingCmds(NVMeDeviceExtension* nvme, PVOID request) {
  const char* const name = "NVMeResubmitPendingCmds";
  if (!nvme->pSubQueueInfo) {
    NVME_PRINT("%s:%d: Exit, error - NULL pSubQueueInfo \n", name, __LINE__);
    if (NVMeInitAdminQueues(nvme) == STOR_STATUS_SUCCESS) NVMeRunningStartAttempt(nvme, TRUE, request);
    ResetOver(nvme);
    EndRecoveryLocked();
    return FALSE;
  }
  BOOLEAN pending = FALSE;
  TV_IOC* collected = nullptr;
  TV_IOC** tail = &collected;
  for (uint32_t q = 0; q <= nvme->SubQueuesCreated; q++) {
    NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[q];
    if (!sq.pCmdEntries) continue;
    NVME_PRINT("%s:%d: QueueID:0x%X \n", name, __LINE__, q);
    volatile LONG* flag = NVMeSubFlag(nvme, q);
    TV_SpinFlagAcquire(flag);
    for (uint32_t i = 0; i < sq.Entries; i++) {
      NVMeCMDEntry* entry = &sq.pCmdEntries[i];
      if (!entry->Pending || !entry->pOwner) continue;
      NVME_PRINT("%s:%d: CmdID:0x%X, pending TRUE \n", name, __LINE__, entry->CommandId);
      void* owner = entry->pOwner;
      const bool isIoc = entry->IsIoc != 0;
      NVMeReleaseCmdEntry(nvme, q, entry);
      if (isIoc) {
        NVME_PRINT("%s:%d: IsIoc set and Ioc:0x%X \n", name, __LINE__, owner);
        Collect(&tail, static_cast<TV_IOC*>(owner));
        continue;
      }
      auto* r = static_cast<NVMeRequestRecord*>(owner);
      if (r->Command.Opcode != NVME_ADMIN_ASYNC_EVENT) pending = TRUE;
      if (r->pSrb) {
        TVSrbSetStatus(r->pSrb, SRB_STATUS_BUS_RESET);
        StorPortNotification(RequestComplete, nvme->AdapterExtension, r->pSrb);
      }
    }
    while (TV_IOC* ioc = sq.pPendingHead) {
      sq.pPendingHead = ioc->pHwPendingNext;
      Collect(&tail, ioc);
    }
    sq.pPendingTail = nullptr;
    TV_SpinFlagRelease(flag);
  }
  if (NVMeInitAdminQueues(nvme) != STOR_STATUS_SUCCESS) {
    // The controller cannot be brought back: it is failed, so that nothing waits on it.
    ResetOver(nvme);
    NVMeDriverFatalError(nvme, NVME_FATAL_SQ_INIT);
    EndRecoveryLocked();
    FailCollected(collected);
    NVME_PRINT("%s:%d: Exit \n", name, __LINE__);
    return pending;
  }
  NVMeRunningStartAttempt(nvme, TRUE, request);
  TV_IOC* delay = nullptr;
  if (TV_InterlockedNVMeCoreIocPop(nullptr, &delay, 1) && delay) {
    delay->Status = TV_STATUS_SUCCESS;
    delay->pHwNVMe = nvme;
    delay->pHwPendingNext = collected;
    delay->Callback = NVMeResubmitDelayed;
    const bool taken = NVMeTakeInterruptLock();
    TV_ScheduleDelay(delay, kReissueDelayMs);
    NVMeGiveInterruptLock(taken);
  } else {
    TV_HW_NVMe_ParkChainForReissue(nvme, collected);
    ResetOver(nvme);
    EndRecoveryLocked();
  }
  NVME_PRINT("%s:%d: Exit \n", name, __LINE__);
  return pending;
}

void NVMeResubmitDelayed(TV_IOC* ioc) {
  NVMeDeviceExtension* nvme = ioc->pHwNVMe;
  TV_IOC* chain = ioc->pHwPendingNext;
  ioc->pHwPendingNext = nullptr;
  // Parking takes pool memory: it runs at dispatch level, outside the interrupt lock the core's
  // timer holds; the end of the recovery runs under it again.
  const bool held = KeGetCurrentIrql() > DISPATCH_LEVEL;
  if (held) NVMeGiveInterruptLock(true);
  TV_HW_NVMe_ParkChainForReissue(nvme, chain);
  TV_InterlockedNVMeCoreIocPush(ioc);
  ResetOver(nvme);
  const bool taken = NVMeTakeInterruptLock();
  TV_HW_CMN_EndNVMeRecovery();
  if (!held) NVMeGiveInterruptLock(taken);
}

void NVMeRecoveryRetry(NVMeDeviceExtension* nvme, TV_HW_CommonCtrlInfo* controller) {
  if (!nvme->ResetRetry) return;
  if (nvme->ReadyWaitCarry >= nvme->ReadyTimeoutSeconds) {
    GiveUp(nvme, controller);
    return;
  }
  const bool taken = NVMeTakeInterruptLock();
  const BOOLEAN reset = NVMeResetAdapter(nvme);
  if (reset) {
    NVMeStall(kAfterResetUs, 0);
    nvme->ResetRetry = 0;
    // As after the recovery DPC's reset: the reissue and the end of the recovery follow.
    NVMeResubmitPendingCmds(nvme, nullptr);
  }
  NVMeGiveInterruptLock(taken);
  if (reset) return;
  // Both pauses again, where the port takes them: the global one lapses after 30 s.
  NVMePauseOwnAdapter(nvme);
  if (TV_HW_CMN_Adapter.PauseAdapter) TV_HW_CMN_Adapter.PauseAdapter(0);
}
