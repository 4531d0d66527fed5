// Bringing an NVMe controller up: the controller reset and interrupt messages of HwInitialize (in
// crash-dump mode the whole polled bring-up), the queues and buffers of the passive
// initialisation and its wait for the start-up state machine, enabling and disabling the
// controller, and the fatal start-up errors.
#include <cstring>

#include "nvme_private.h"

namespace {

constexpr uint32_t kReadyPollUs = 5000;
constexpr uint32_t kReadyWaitLimitUs = 10'000'000;
constexpr uint32_t kStartSlackUs = 5'000'000;

uint32_t Csts(NVMeDeviceExtension* nvme) { return NVMeRead(nvme, NVME_REG_CSTS); }

// DPC redirection only, when the port offers it.
void SetPerformanceOptions(NVMeDeviceExtension* nvme) {
  PERF_CONFIGURATION_DATA perf;
  memset(&perf, 0, sizeof(perf));
  perf.Version = 2;
  perf.Size = sizeof(perf);
  // The first call, with TRUE, only asks what the port supports; if it fails, the port's own
  // settings stay untouched.
  if (StorPortInitializePerfOpts(nvme->AdapterExtension, TRUE, &perf) != STOR_STATUS_SUCCESS) return;
  ULONG wanted = (perf.Flags & STOR_PERF_DPC_REDIRECTION) ? STOR_PERF_DPC_REDIRECTION : perf.Flags;
  memset(&perf, 0, sizeof(perf));
  perf.Version = 2;
  perf.Size = sizeof(perf);
  perf.Flags = wanted;
  StorPortInitializePerfOpts(nvme->AdapterExtension, FALSE, &perf);
}

// A controller left enabled is disabled first.
bool DisableIfEnabled(NVMeDeviceExtension* nvme, const char* routine) {
  // The ready bit has to follow EN before EN is changed again, so an enabled controller is first
  // given time to come up. That wait's result is ignored, since a controller that never gets ready
  // must be disabled too. A register reading all ones looks enabled here, and the last wait then
  // gives false.
  const uint32_t cc = NVMeRead(nvme, NVME_REG_CC);
  if (!(cc & NVME_CC_EN)) return true;
  NVME_PRINT("%s:%d: %s:  EN already set, wait for RDY...\n", routine, __LINE__, routine);
  NVMeWaitOnReady(nvme, 1);
  NVME_PRINT("%s:%d: %s:  Clearing EN...\n", routine, __LINE__, routine);
  NVMeWrite(nvme, NVME_REG_CC, cc & ~NVME_CC_EN);
  return NVMeWaitOnReady(nvme, 0) != FALSE;
}

// Fills the message table from the port's messages and derives the interrupt mode from what was
// granted: MSI-X is assumed first, then corrected to MSI or to the line interrupt.
void InitializeMessages(NVMeDeviceExtension* nvme) {
  nvme->InterruptMode = NVME_INTERRUPT_MSIX;
  uint32_t granted = 0;
  // The message table holds one message per processor: no more are asked for.
  for (uint32_t i = 0; i < nvme->ActiveProcessors && nvme->pMessageTable; i++) {
    MESSAGE_INTERRUPT_INFORMATION info;
    if (StorPortGetMSIInfo(nvme->AdapterExtension, i, &info) != STOR_STATUS_SUCCESS) break;
    NVMeMessageEntry& m = nvme->pMessageTable[i];
    m.MessageId = info.MessageId;
    m.MessageData = info.MessageData;
    m.MessageAddress = static_cast<uint64_t>(info.MessageAddress.QuadPart);
    granted++;
  }
  nvme->MsiMessagesGranted = granted;
  NVME_PRINT("NVMeEnumMsiMessages: Msg granted=%d\n", granted);
  // MSI has a single address for all its messages and tells them apart by their data, so equal
  // addresses in the first two entries are taken as MSI.
  if (granted >= 2 && nvme->pMessageTable[0].MessageAddress == nvme->pMessageTable[1].MessageAddress)
    nvme->InterruptMode = NVME_INTERRUPT_MSI;
  if (granted == 1) {
    nvme->InterruptMode = NVME_INTERRUPT_MSI;
    nvme->pMessageTable[0].Shared = 1;
  }
  if (granted == 0) {
    nvme->InterruptMode = NVME_INTERRUPT_LINE;
    NVME_PRINT("%s:%d:  Legacy interrupt mode is enabled \n", "NVMeInitialize", __LINE__);
    if (nvme->pMessageTable) nvme->pMessageTable[0].Shared = 1;
    TV_NVMeLegacyInterrupts = 1;
  }
}

bool AllocateQueueRecords(NVMeDeviceExtension* nvme, uint32_t queues) {
  nvme->pSubQueueInfo = static_cast<NVMeSubQueueInfo*>(NVMeAllocatePool(nvme, queues * sizeof(NVMeSubQueueInfo)));
  nvme->pCplQueueInfo = static_cast<NVMeCplQueueInfo*>(NVMeAllocatePool(nvme, queues * sizeof(NVMeCplQueueInfo)));
  return nvme->pSubQueueInfo && nvme->pCplQueueInfo;
}

// The start request, the LUN area and the data buffer decide the result. A missing sanitize log
// does not fail the start, and one that is already there is kept. On failure the blocks obtained
// so far stay in the record for the caller to release with NVMeFreeBuffers.
bool AllocateStartBuffers(NVMeDeviceExtension* nvme) {
  nvme->pStartRequest = static_cast<NVMeRequestRecord*>(NVMeAllocatePool(nvme, sizeof(NVMeRequestRecord)));
  if (!nvme->pStartRequest) return false;
  nvme->pLunExtension = static_cast<NVMeLunExtension*>(NVMeAllocateMem(nvme, NVME_LUN_AREA_BYTES, 0));
  nvme->LunExtensionSize = NVME_LUN_AREA_BYTES;
  nvme->pDataBuffer = static_cast<uint8_t*>(NVMeAllocateMem(nvme, NVME_DATA_BUFFER_BYTES, 0));
  // The erase's status log lands here; the erase runs where the port gives no memory. Without it
  // an erase cannot learn its end (114).
  if (!nvme->DumpMode && !nvme->pSanitizeLog)
    nvme->pSanitizeLog = static_cast<uint8_t*>(NVMeAllocateMem(nvme, NVME_SANITIZE_LOG_BYTES, 0));
  return nvme->pLunExtension && nvme->pDataBuffer;
}

// Crash-dump mode: one processor, polled, one queue pair of two entries from the dump buffer.
BOOLEAN InitializeForDump(NVMeDeviceExtension* nvme) {
  if (!nvme->pDumpBuffer && nvme->pPortConfig) nvme->pDumpBuffer = nvme->pPortConfig->DumpRegion.VirtualBase;
  // Rewinding the offset hands out the dump buffer from its beginning again, so pointers from an
  // earlier bring-up must not be used any more.
  nvme->DumpBufferOffset = 0;
  nvme->ActiveProcessors = 1;
  nvme->InterruptMode = NVME_INTERRUPT_LINE;
  nvme->SubQueuesSupported = nvme->CplQueuesSupported = 1;
  if (!AllocateQueueRecords(nvme, 2)) {
    NVME_PRINT("%s:%d: Exit, error - mem alloc failed \n", "NVMeInitialize", __LINE__);
    return FALSE;
  }
  for (uint32_t q = 0; q <= 1; q++) {
    // A ring counts as full with one slot still free, so two entries allow one outstanding
    // command.
    if (NVMeAllocQueues(nvme, q, 2, 0) != STOR_STATUS_SUCCESS) {
      NVME_PRINT("%s:%d: Exit, error - mem alloc failed \n", "NVMeInitialize", __LINE__);
      return FALSE;
    }
    if (NVMeInitSubQueue(nvme, q) != STOR_STATUS_SUCCESS) {
      NVME_PRINT("%s:%d: Exit, error - NVMeInitSubQueue failed \n", "NVMeInitialize", __LINE__);
      return FALSE;
    }
    if (NVMeInitCplQueue(nvme, q) != STOR_STATUS_SUCCESS) {
      NVME_PRINT("%s:%d: Exit, error - NVMeInitCplQueue failed \n", "NVMeInitialize", __LINE__);
      return FALSE;
    }
    if (NVMeInitCmdEntries(nvme, q) != STOR_STATUS_SUCCESS) {
      NVME_PRINT("%s:%d: Exit, error - NVMeInitCmdEntries failed \n", "NVMeInitialize", __LINE__);
      return FALSE;
    }
  }
  nvme->IoSubQueuesAllocated = nvme->IoCplQueuesAllocated = 1;
  nvme->IoQueuesAllocated = 1;
  // Enabling comes after the queue loop because it writes the admin rings' physical addresses and
  // sizes into the controller.
  NVMeEnableAdapter(nvme);
  if (!AllocateStartBuffers(nvme)) {
    NVME_PRINT("%s:%d: Exit, error - NVMeAllocatePool failed for SRB_EXTENSION\n", "NVMeInitialize", __LINE__);
    return FALSE;
  }
  return NVMeRunningStartAttempt(nvme, FALSE, nullptr) && nvme->StartState == NVME_START_READY;
}

// True while the start-up state machine is still under way, neither ready nor failed. The waiting
// loops end on it, so a path that gives up has to set one of those two states.
bool StartOver(const NVMeDeviceExtension* nvme) {
  return nvme->StartState != NVME_START_READY && nvme->StartState != NVME_START_FAILED;
}

}  // namespace

// Polls CSTS every 5 ms until the ready bit equals wanted, which must be 0 or 1 as it is compared
// with the masked bit itself. The wait ends at ReadyTimeoutUs or at 10 seconds, whichever is
// shorter. With a time-out of 500,000 us the poll at 505,000 us is the last, because the limit has
// to be exceeded.
BOOLEAN NVMeWaitOnReady(NVMeDeviceExtension* nvme, uint32_t wanted) {
  uint32_t csts = Csts(nvme);
  if (csts != NVME_ALL_ONES && (csts & NVME_CSTS_RDY) == wanted) return TRUE;
  for (uint32_t waited = 0;;) {
    NVMeStall(kReadyPollUs, nvme->DumpMode);
    waited += kReadyPollUs;
    csts = Csts(nvme);
    // All ones means that the device does not answer. The first read above does not give up on it,
    // so the controller gets one more poll interval before it is judged gone.
    if (csts == NVME_ALL_ONES) return FALSE;
    if ((csts & NVME_CSTS_RDY) == wanted) return TRUE;
    if (waited > kReadyWaitLimitUs) {
      nvme->ReadyWaitCarry += 10;
      return FALSE;
    }
    if (waited > nvme->ReadyTimeoutUs) {
      nvme->ReadyWaitCarry += nvme->ReadyTimeoutSeconds;
      return FALSE;
    }
  }
}

// Hands the admin rings to the controller and sets EN last, once the queue registers are valid.
// Both rings must be allocated and their Entries set by then. It does not wait for the ready bit:
// TRUE says only that the registers were written.
BOOLEAN NVMeEnableAdapter(NVMeDeviceExtension* nvme) {
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[0];
  NVMeCplQueueInfo& cq = nvme->pCplQueueInfo[0];
  // Both sizes are zero-based, with the completion queue in the upper half: 256 entries each give
  // 0x00FF00FF, the two-entry rings of crash-dump mode 0x00010001.
  NVMeWrite(nvme, NVME_REG_AQA, static_cast<uint32_t>(cq.Entries - 1) << 16 | static_cast<uint32_t>(sq.Entries - 1));
  NVMeWrite(nvme, NVME_REG_ASQ, static_cast<uint32_t>(sq.RingPhysical));
  NVMeWrite(nvme, NVME_REG_ASQ + 4, static_cast<uint32_t>(sq.RingPhysical >> 32));
  NVMeWrite(nvme, NVME_REG_ACQ, static_cast<uint32_t>(cq.RingPhysical));
  NVMeWrite(nvme, NVME_REG_ACQ + 4, static_cast<uint32_t>(cq.RingPhysical >> 32));
  NVME_PRINT("NVMeEnableAdapter:  Setting EN...\n");
  NVMeWrite(nvme, NVME_REG_CC, NVME_CC_START);
  return TRUE;
}

// On success the controller is left disabled, and NVMeInitAdminQueues can rebuild queue 0 and
// enable it again. When the ready bit does not clear, StartState stays as it was and the rings
// must be regarded as still in use by the controller.
BOOLEAN NVMeResetAdapter(NVMeDeviceExtension* nvme) {
  if (!nvme->pRegisters) return FALSE;
  NVME_PRINT("NVMeResetAdapter:  Clearing EN...\n");
  const uint32_t cc = NVMeRead(nvme, NVME_REG_CC);
  if (cc & NVME_CC_EN) {
    NVMeWaitOnReady(nvme, 1);
    NVMeWrite(nvme, NVME_REG_CC, cc & ~NVME_CC_EN);
    if (!NVMeWaitOnReady(nvme, 0)) {
      NVME_PRINT("NVMeResetAdapter: EN bit is not getting Cleared\n");
      return FALSE;
    }
  }
  nvme->StartState = NVME_START_WAIT_READY;
  return TRUE;
}

// Each step runs only if the one before succeeded, and the controller is enabled last, when it
// finds initialised rings.
uint32_t NVMeInitAdminQueues(NVMeDeviceExtension* nvme) {
  uint32_t status = NVMeInitSubQueue(nvme, 0);
  if (status == STOR_STATUS_SUCCESS) status = NVMeInitCplQueue(nvme, 0);
  if (status == STOR_STATUS_SUCCESS) status = NVMeInitCmdEntries(nvme, 0);
  if (status != STOR_STATUS_SUCCESS) return status;
  return NVMeEnableAdapter(nvme) ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
}

// Ends a start: the failed state is what the waiting loops see. ErrorBits collects codes until the
// next start attempt clears it. The timer is requested only in normal running, since crash-dump
// mode and a restart step the state machine from their own loops.
void NVMeDriverFatalError(NVMeDeviceExtension* nvme, uint32_t code) {
  nvme->ErrorBits |= code;
  nvme->StartState = NVME_START_FAILED;
  NVME_PRINT("NVMeDriverFatalError!\n");
  NvmeLogError(nvme, code);
  if (!nvme->DumpMode && !nvme->RestartInProgress)
    StorPortRequestTimerCall(nvme->AdapterExtension, TVNVMeTimerCallback, nvme->TimerPeriod);
}

// Resets the start-up state and sets the state machine going in one of three ways: crash-dump mode
// runs it to its end by polling, a restart does so too but also polls the admin completion queue,
// and the normal case takes one step and returns. Outside crash-dump mode TRUE says nothing about
// success; StartState does.
BOOLEAN NVMeRunningStartAttempt(NVMeDeviceExtension* nvme, BOOLEAN powerUp, PVOID srb) {
  nvme->PowerUpPending = powerUp;
  nvme->pPowerUpSrb = srb;
  nvme->TimerPeriod = NVME_TIMER_PERIOD_US;
  nvme->ErrorBits = 0;
  nvme->StartState = NVME_START_WAIT_READY;
  nvme->StartElapsed = nvme->StateElapsed = 0;
  nvme->NamespacesIdentified = nvme->LunBeingProcessed = nvme->NamespaceIndex = nvme->LunsProcessed = 0;
  nvme->NamespacesFound = nvme->VisibleLuns = 0;
  nvme->CoalescingDone = nvme->ArbitrationDone = 0;
  nvme->SubQueuesCreated = nvme->CplQueuesCreated = 0;
  nvme->QueuesLearned = 1;
  if (nvme->pLunExtension) memset(nvme->pLunExtension, 0, NVME_LUN_AREA_BYTES);
  // A ready time-out of 500,000 us allows 5.5 seconds for the whole start. These loops count it in
  // timer periods, not in measured time.
  const uint32_t limit = nvme->ReadyTimeoutUs + kStartSlackUs;
  if (nvme->DumpMode) {
    nvme->CoresMapped = nvme->ActiveProcessors;
    while (StartOver(nvme)) {
      NVMeRunning(nvme);
      NVMeStall(nvme->TimerPeriod, 1);
      nvme->StartElapsed += nvme->TimerPeriod;
      // Asked again because NVMeRunning may just have finished the start, which must not be turned
      // into a time-out.
      if (StartOver(nvme) && nvme->StartElapsed > limit) NVMeDriverFatalError(nvme, NVME_FATAL_TIMEOUT);
    }
    if (nvme->StartState == NVME_START_FAILED) NVMeRunning(nvme);
    return nvme->StartState == NVME_START_READY;
  }
  if (nvme->RestartInProgress) {
    NVMeRunning(nvme);
    while (StartOver(nvme)) {
      nvme->StartElapsed += nvme->TimerPeriod;
      if (nvme->StartElapsed > limit) {
        NVMeDriverFatalError(nvme, NVME_FATAL_TIMEOUT);
        return TRUE;
      }
      NVMeRunning(nvme);
      NVMeStall(nvme->TimerPeriod, 0);
      BOOLEAN seen = FALSE;
      // Queue 0 is polled here so that admin completions are taken without relying on interrupts.
      IoCompletionRoutine(nvme, &seen, 0);
    }
    return TRUE;
  }
  NVMeRunning(nvme);
  return TRUE;
}

BOOLEAN NVMeInitialize(NVMeDeviceExtension* nvme) {
  if (!nvme->DumpMode) SetPerformanceOptions(nvme);
  // Comes before the pointers below are dropped, because a controller left enabled could still
  // write to the rings it was given earlier.
  if (!DisableIfEnabled(nvme, "NVMeInitialize")) {
    NVME_PRINT("%s:%d: Exit, error - Ctlr not ready \n", "NVMeInitialize", __LINE__);
    return FALSE;
  }
  nvme->pStartRequest = nullptr;
  nvme->pLunExtension = nullptr;
  nvme->pSubQueueInfo = nullptr;
  nvme->pCplQueueInfo = nullptr;
  for (uint32_t i = 0; i < NVME_SPIN_FLAGS; i++) {
    nvme->SubQueueFlags[i] = 0;
    nvme->CplQueueFlags[i] = 0;
  }
  nvme->ResetWanted = 0;
  if (nvme->DumpMode) {
    if (InitializeForDump(nvme)) return TRUE;
    NVMeFreeBuffers(nvme);
    return FALSE;
  }
  InitializeMessages(nvme);
  // Hardware initialisation runs at device interrupt level, where memory for the queues cannot be
  // allocated, so the rest is left to a routine the port calls at passive level.
  StorPortEnablePassiveInitialization(nvme->AdapterExtension, TVNVMeRestartInit);
  return TRUE;
}

BOOLEAN NVMePassiveInitialize(NVMeDeviceExtension* nvme) {
  // Queue 0 is the admin queue; the others leave room for one I/O queue per processor.
  // NVMeFreeBuffers walks the same ActiveProcessors + 1 records, so that count must not change in
  // between.
  const uint32_t queues = nvme->ActiveProcessors + 1;
  nvme->pSubQueueInfo = static_cast<NVMeSubQueueInfo*>(NVMeAllocatePool(nvme, queues * sizeof(NVMeSubQueueInfo)));
  if (!nvme->pSubQueueInfo) {
    NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - NULL pSubQueueInfo \n", "NVMePassiveInitialize", __LINE__, nvme);
    NVMeFreeBuffers(nvme);
    return FALSE;
  }
  nvme->pCplQueueInfo = static_cast<NVMeCplQueueInfo*>(NVMeAllocatePool(nvme, queues * sizeof(NVMeCplQueueInfo)));
  if (!nvme->pCplQueueInfo) {
    NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - NULL pCplQueueInfo \n", "NVMePassiveInitialize", __LINE__, nvme);
    NVMeFreeBuffers(nvme);
    return FALSE;
  }
  if (NVMeAllocQueues(nvme, 0, nvme->AdQEntries, 0) != STOR_STATUS_SUCCESS) {
    NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - NVMeAllocQueues failed \n", "NVMePassiveInitialize", __LINE__, nvme);
    NVMeFreeBuffers(nvme);
    return FALSE;
  }
  // NVMeEnableAdapter computes the AQA register from these counts, so they must be set before the
  // admin queues are initialised.
  nvme->pSubQueueInfo[0].Entries = nvme->pCplQueueInfo[0].Entries = nvme->AdminQueueEntries;
  if (NVMeInitAdminQueues(nvme) != STOR_STATUS_SUCCESS) {
    NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - NVMeInitAdminQueues failed \n", "NVMePassiveInitialize", __LINE__,
               nvme);
    NVMeFreeBuffers(nvme);
    return FALSE;
  }
  if (!AllocateStartBuffers(nvme)) {
    NVME_PRINT("%s:%d: Exit, devExt:0x%x, error - NVMeAllocateMem failed \n", "NVMePassiveInitialize", __LINE__, nvme);
    NVMeFreeBuffers(nvme);
    return FALSE;
  }
  // The DPCs have to be initialised before the start attempt, as completions can arrive once
  // commands go out.
  StorPortInitializeDpc(nvme->AdapterExtension, &nvme->FreeBufferDpc, TVNVMeFreeBufferDpc);
  StorPortInitializeDpc(nvme->AdapterExtension, &nvme->RecoveryDpc, RecoveryDpcRoutine);
  for (uint32_t i = 0; i < nvme->MessageDpcCount && nvme->pMessageDpcs; i++)
    StorPortInitializeDpc(nvme->AdapterExtension, &nvme->pMessageDpcs[i], IoCompletionRoutine);
  nvme->Running = 0;
  nvme->IoQueuesAllocated = 0;
  nvme->CoresMappedToMessages = 0;
  nvme->CoresMapped = 0;
  NVMeRunningStartAttempt(nvme, FALSE, nullptr);
  const uint32_t limit = nvme->ReadyTimeoutUs + kStartSlackUs;
  while (StartOver(nvme)) {
    NVMeStall(NVME_TIMER_PERIOD_US, 0);
    nvme->StartElapsed += nvme->TimerPeriod;
    if (!StartOver(nvme)) break;
    if (nvme->StartElapsed > limit) {
      NVMeDriverFatalError(nvme, NVME_FATAL_TIMEOUT);
      NVME_PRINT("<Error> NVMe Drive Init State machine timeout happened\n");
      NVMeRunning(nvme);
      break;
    }
    // A removed device reads as all ones and no longer matches the version. The ready state ends
    // the wait and makes the function return TRUE, so DeviceRemoved is what tells this case from a
    // finished start.
    if (NVMeRead(nvme, NVME_REG_VS) != nvme->VersionAtDiscovery) {
      nvme->StartState = NVME_START_READY;
      nvme->DeviceRemoved = 1;
      NVME_PRINT("<Error> Device removed during controller initialization\n");
      break;
    }
  }
  return nvme->StartState == NVME_START_READY;
}
