// The start-up state machine of an NVMe controller. One step runs per 5000 us timer call (polled
// in crash-dump mode and during a restart); a step that issues an admin command leaves the next
// timer call to that command's completion, NVMeInitCallback. States, in the order they run:
//   0x20 wait for CSTS.RDY
//   0x21 identify the controller
//   0x22 identify the namespaces, one per step
//   0x23 set features (coalescing, arbitration, number of queues), then the namespace's LBA
//        range type; back to 0x22 for the next namespace
//   0x24 map processors to queues and messages, set up the I/O queues
//   0x26 create the I/O completion queues, one per step
//   0x27 create the I/O submission queues, one per step
//   0x28 learn which message reaches which processor, one read per queue
//   0x29 delete the I/O queues (to create them again with the learned messages)
//   0x88 ready: the adapter is resumed
//   0xFF failed: the controller is stopped and its buffers freed
#include <cstring>

#include "nvme_private.h"

namespace {

// One second, in the microseconds that the timer call takes; Ready uses it for the hot-removal
// callback that follows start-up.
constexpr uint32_t kRemovalWatchUs = 1000000;

// In dump mode or during a restart no timer is requested, because the caller polls the state
// machine itself. A step that has issued a command must not come through here: its completion
// rearms, and an earlier timer call would run the same state again and overwrite the request
// record still in use.
void Rearm(NVMeDeviceExtension* nvme) {
  if (nvme->DumpMode || nvme->RestartInProgress) return;
  StorPortRequestTimerCall(nvme->AdapterExtension, TVNVMeTimerCallback, nvme->TimerPeriod);
}

// Clearing the elapsed time with each change gives the new state a count from zero, so time spent
// in an earlier state is not charged to it.
void SetState(NVMeDeviceExtension* nvme, uint8_t state) {
  nvme->StartState = state;
  nvme->StateElapsed = 0;
}

// Valid only once IdentifyControllerDone has copied the identify data; the field is little-endian
// in the controller's structure.
uint32_t NamespaceCount(const NVMeDeviceExtension* nvme) { return NVMeLe32(nvme->IdentifyController + NVME_IDC_NN); }

// Bounds the index into pLunExtension: the lower of the namespaces provided for and NVME_LUNS. It
// is not the controller's own count, which NamespaceCount returns and which may be higher.
uint32_t LunLimit(const NVMeDeviceExtension* nvme) { return nvme->Namespaces < NVME_LUNS ? nvme->Namespaces : NVME_LUNS; }

// All start-up commands share one record, and this wipes it, so the command fields are filled in
// afterwards and only one such command can be outstanding.
NVMeRequestRecord* StartRequest(NVMeDeviceExtension* nvme, uint8_t opcode) {
  return NVMeFreshStartRequest(nvme, opcode, NVMeInitCallback);
}

// The selector is 0 for the admin commands; LearningRead passes 1 because its read has to travel
// through an I/O queue.
bool Submit(NVMeDeviceExtension* nvme, NVMeRequestRecord* r, uint32_t selector) {
  return ProcessIo(nvme, r, selector) != FALSE;
}

// Identify and LBA range data land in the same buffer, so a completion has to copy what it needs
// before the next command is issued. Zeroing first keeps an earlier command's bytes from being
// read as this one's answer. If the PRP entries cannot be built, nothing is submitted.
bool IssueWithData(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  memset(nvme->pDataBuffer, 0, NVME_DATA_BUFFER_BYTES);
  return NVMePreparePrpBuffer(nvme, r, nvme->pDataBuffer, NVME_DATA_BUFFER_BYTES) && Submit(nvme, r, 0);
}

// ---- 0x20 --------------------------------------------------------------------------------------
void WaitOnReady(NVMeDeviceExtension* nvme) {
  // Time is counted in timer periods, not measured. With a period of 5000 and a timeout of 500000,
  // 101 unsuccessful polls bring the count to 505000 and the next call fails the start-up.
  if (nvme->StateElapsed > nvme->ReadyTimeoutUs || nvme->ErrorBits) {
    NVMeDriverFatalError(nvme, NVME_FATAL_READY);
    return;
  }
  const uint32_t csts = NVMeRead(nvme, NVME_REG_CSTS);
  // A register that cannot be reached reads as all ones, which would also show RDY as set, so that
  // value counts as not ready.
  if (csts != NVME_ALL_ONES && (csts & NVME_CSTS_RDY)) {
    NVME_PRINT("NVMeRunningWaitOnRDY: RDY has been set\n");
    SetState(nvme, NVME_START_IDENTIFY_CONTROLLER);
  } else {
    if (nvme->StateElapsed == 0) NVME_PRINT("NVMeRunningWaitOnRDY: Waiting...\n");
    nvme->StateElapsed += nvme->TimerPeriod;
  }
  Rearm(nvme);
}

// ---- 0x21, 0x22 --------------------------------------------------------------------------------
void GetIdentifyStructures(NVMeDeviceExtension* nvme, uint32_t nsid) {
  // Namespace ids start at 1, which leaves 0 free to ask for the controller structure. That
  // request must skip the range check, since the namespace count is only known from its answer.
  if (nsid != 0 && nsid > NamespaceCount(nvme)) {
    // The walk has passed the last namespace.
    SetState(nvme, NVME_START_MAP_CORES);
    nvme->VisibleLuns = 0;
    Rearm(nvme);
    return;
  }
  NVMeRequestRecord* r = StartRequest(nvme, NVME_ADMIN_IDENTIFY);
  r->Command.Nsid = nsid;
  r->Command.Cdw10 = nsid == 0 ? NVME_CNS_CONTROLLER : NVME_CNS_NAMESPACE;
  if (nsid == 0) NVME_PRINT("NVMeGetIdentifyStructures: IDEN_CONTROLLER\n");
  if (!IssueWithData(nvme, r))
    NVMeDriverFatalError(nvme, nsid == 0 ? NVME_FATAL_IDENTIFY_CONTROLLER : NVME_FATAL_IDENTIFY_NAMESPACE);
}

// ---- 0x23 --------------------------------------------------------------------------------------
uint32_t ArbitrationBurst(const NVMeDeviceExtension* nvme) {
  uint32_t rab = nvme->IdentifyController[NVME_IDC_RAB];
  if (rab == 0) return 2;
  uint32_t halvings = 0;
  while (rab > 1) rab >>= 1, halvings++;
  return halvings > 7 ? 7 : halvings;
}

// Each call issues one command, the first whose result is still missing, and the state stays the
// same until the completion handler records that result. The three controller-wide settings
// therefore run once, and for later namespaces only the LBA range request at the end is left.
void SetFeatures(NVMeDeviceExtension* nvme) {
  NVMeRequestRecord* r;
  bool issued;
  if (!nvme->CoalescingDone) {
    r = StartRequest(nvme, NVME_ADMIN_SET_FEATURES);
    r->Command.Cdw10 = NVME_FEATURE_INTERRUPT_COALESCING;
    // The time goes in bits 8 to 15 and the entry threshold in bits 0 to 7: time 2 with 7 entries
    // gives 0x0207. The masks stop a larger value from spilling into its neighbour.
    r->Command.Cdw11 = (nvme->IntCoalescingTime & 0xFFu) << 8 | (nvme->IntCoalescingEntries & 0xFFu);
    issued = Submit(nvme, r, 0);
  } else if (!nvme->ArbitrationDone) {
    const uint32_t burst = ArbitrationBurst(nvme);
    NVME_PRINT("Arbitration Burst Value used for NVMe controller: %d\n", 1u << burst);
    r = StartRequest(nvme, NVME_ADMIN_SET_FEATURES);
    r->Command.Cdw10 = NVME_FEATURE_ARBITRATION;
    r->Command.Cdw11 = burst;
    issued = Submit(nvme, r, 0);
  } else if (nvme->SubQueuesSupported == 0) {
    uint32_t wanted = 0;
    // Queue counts are sent zero-based, submission queues in the low half and completion queues in
    // the high half. With 8 processors and 5 messages the lower number, 5, is used, so wanted is 4
    // and the word is 0x00040004. Dump mode and line interrupts leave 0, which asks for one pair.
    if (!nvme->DumpMode && nvme->InterruptMode != NVME_INTERRUPT_LINE) {
      uint32_t n = nvme->ActiveProcessors < nvme->MsiMessagesGranted ? nvme->ActiveProcessors : nvme->MsiMessagesGranted;
      wanted = n ? n - 1 : 0;
    }
    r = StartRequest(nvme, NVME_ADMIN_SET_FEATURES);
    r->Command.Cdw10 = NVME_FEATURE_NUMBER_OF_QUEUES;
    r->Command.Cdw11 = wanted << 16 | wanted;
    issued = Submit(nvme, r, 0);
  } else {
    // IdentifyNamespaceDone has already advanced NamespaceIndex, so here it equals the one-based
    // id of the namespace just identified. Zero would mean none has been identified.
    if (nvme->NamespaceIndex == 0 || nvme->NamespaceIndex > NamespaceCount(nvme)) {
      NVMeDriverFatalError(nvme, NVME_FATAL_FEATURES);
      return;
    }
    r = StartRequest(nvme, NVME_ADMIN_GET_FEATURES);
    r->Command.Cdw10 = NVME_FEATURE_LBA_RANGE_TYPE;
    r->Command.Nsid = nvme->NamespaceIndex;
    issued = IssueWithData(nvme, r);
  }
  if (!issued) NVMeDriverFatalError(nvme, NVME_FATAL_FEATURES);
}

// ---- 0x24 --------------------------------------------------------------------------------------
void MsiMapCores(NVMeDeviceExtension* nvme) {
  // Rings that are already allocated are kept and only initialised again below.
  if (!nvme->IoQueuesAllocated && !NVMeAllocIoQueues(nvme)) {
    NVMeDriverFatalError(nvme, NVME_FATAL_QUEUES);
    return;
  }
  const bool messages = nvme->InterruptMode == NVME_INTERRUPT_MSI || nvme->InterruptMode == NVME_INTERRUPT_MSIX;
  // Before learning, queue n is assumed to interrupt on message n - 1, so a processor using queue
  // 3 gets message 2. Both tables are written to agree on that pairing, and the flag set
  // afterwards keeps a later pass from overwriting it.
  if (messages && !nvme->CoresMappedToMessages && nvme->pProcessorTable && nvme->pMessageTable) {
    const uint32_t supported = NVMeQueuesSupported(nvme);
    for (uint32_t p = 0; p < nvme->ActiveProcessors && p < supported; p++) {
      const uint16_t queue = nvme->pProcessorTable[p].CplQueueId;
      // Queue 0 is the admin queue and would make the index below wrap; a queue number above the
      // processor count would index past the entries used here.
      if (queue == 0 || queue - 1u >= nvme->ActiveProcessors) continue;
      nvme->pProcessorTable[p].MsiMessage = static_cast<uint16_t>(queue - 1);
      nvme->pMessageTable[queue - 1].CplQueueId = queue;
      NVME_PRINT("NVMeMsiMapCores: Core(0x%x)Msg#(0x%x)\n", p, queue - 1);
    }
    nvme->CoresMappedToMessages = 1;
  }
  // Both loops start at 1 because entry 0 belongs to the admin queue, which is already in use by
  // the start-up commands.
  for (uint32_t q = 1; q <= nvme->IoSubQueuesAllocated; q++) {
    if (NVMeInitSubQueue(nvme, q) != STOR_STATUS_SUCCESS) {
      NVMeDriverFatalError(nvme, NVME_FATAL_SQ_INIT);
      return;
    }
  }
  for (uint32_t q = 1; q <= nvme->IoCplQueuesAllocated; q++) {
    if (NVMeInitCplQueue(nvme, q) != STOR_STATUS_SUCCESS || NVMeInitCmdEntries(nvme, q) != STOR_STATUS_SUCCESS) {
      NVMeDriverFatalError(nvme, NVME_FATAL_SQ_INIT);
      return;
    }
  }
  SetState(nvme, NVME_START_CREATE_CQS);
  Rearm(nvme);
}

// ---- 0x26, 0x27 --------------------------------------------------------------------------------
// The next I/O queue of a kind: the ring, its id and size, and for a completion queue its message
// with interrupts on, for a submission queue its completion queue.
void CreateQueue(NVMeDeviceExtension* nvme, bool completionQueue) {
  // The created counters move only in CreateDone, so the counter is also the highest id that
  // exists and the next id is one more. Ids thus run without gaps, which DeleteQueue relies on
  // when it counts down.
  const uint32_t id = (completionQueue ? nvme->CplQueuesCreated : nvme->SubQueuesCreated) + 1u;
  const uint32_t allocated = completionQueue ? nvme->IoCplQueuesAllocated : nvme->IoSubQueuesAllocated;
  const uint32_t fatal = completionQueue ? NVME_FATAL_CREATE_CQ : NVME_FATAL_CREATE_SQ;
  if (id > allocated) {
    NVMeDriverFatalError(nvme, fatal);
    return;
  }
  NVMeRequestRecord* r = StartRequest(nvme, completionQueue ? NVME_ADMIN_CREATE_CQ : NVME_ADMIN_CREATE_SQ);
  // The size is zero-based in the upper half and the id is in the lower: 1024 entries for queue 3
  // give 0x03FF0003.
  r->Command.Cdw10 = static_cast<uint32_t>(nvme->IoQueueEntries - 1u) << 16 | id;
  if (completionQueue) {
    const NVMeCplQueueInfo& cq = nvme->pCplQueueInfo[id];
    r->Command.Prp1 = cq.RingPhysical;
    r->Command.Cdw11 = static_cast<uint32_t>(cq.MsiMessage) << 16 | 0x2u | 0x1u;  // interrupts on, contiguous
  } else {
    r->Command.Prp1 = nvme->pSubQueueInfo[id].RingPhysical;
    // Submission queue n reports to completion queue n. The controller requires that completion
    // queue to exist already, which is why all completion queues are created first.
    r->Command.Cdw11 = id << 16 | 0x1u;  // its completion queue, contiguous
  }
  if (!Submit(nvme, r, 0)) NVMeDriverFatalError(nvme, fatal);
}

// ---- 0x28 --------------------------------------------------------------------------------------
void LearningRead(NVMeDeviceExtension* nvme) {
  // Learning needs MSI-X with unshared messages and a visible first LUN to read from. If a
  // condition fails, or the read cannot be issued, the learning is skipped and start-up goes on to
  // ready with the mapping it has.
  const NVMeLunExtension& lun = nvme->pLunExtension[0];
  bool issued = false;
  if (nvme->InterruptMode == NVME_INTERRUPT_MSIX && !(nvme->pMessageTable && nvme->pMessageTable[0].Shared) &&
      nvme->NamespacesIdentified && lun.Visible) {
    // One block is read: a shift of 9 gives 512 bytes, 12 gives 4096.
    const uint32_t block = 1u << NVMeLbads(lun.IdentifyNamespace);
    void* buffer = NVMeAllocatePool(nvme, block);
    if (buffer) {
      NVMeRequestRecord* r = StartRequest(nvme, NVME_IO_READ);
      r->pLearningBuffer = buffer;
      r->Command.Nsid = lun.NamespaceId;
      if (NVMePreparePrpBuffer(nvme, r, buffer, block)) issued = Submit(nvme, r, 1);
      // The pointer must be cleared along with the free, because NVMeFreshStartRequest carries it
      // over into the next command.
      if (!issued && r->pLearningBuffer) {
        StorPortFreePool(nvme->AdapterExtension, r->pLearningBuffer);
        r->pLearningBuffer = nullptr;
      }
    }
  }
  if (issued) return;
  // Marking every processor as mapped keeps CreateDone from choosing the learning state again.
  nvme->CoresMapped = nvme->ActiveProcessors;
  SetState(nvme, NVME_START_READY);
  Rearm(nvme);
}

// ---- 0x29 --------------------------------------------------------------------------------------
void DeleteQueue(NVMeDeviceExtension* nvme) {
  NVMeRequestRecord* r;
  // Submission queues go first, since a completion queue cannot be deleted while a submission
  // queue still reports to it. The counter names the highest existing id, so each kind is removed
  // from the top down.
  if (nvme->SubQueuesCreated) {
    r = StartRequest(nvme, NVME_ADMIN_DELETE_SQ);
    r->Command.Cdw10 = nvme->SubQueuesCreated;
  } else {
    r = StartRequest(nvme, NVME_ADMIN_DELETE_CQ);
    r->Command.Cdw10 = nvme->CplQueuesCreated;
  }
  if (!Submit(nvme, r, 0)) NVMeDriverFatalError(nvme, NVME_FATAL_DELETE_SQ);
}

// ---- 0x88, 0xFF --------------------------------------------------------------------------------
void Ready(NVMeDeviceExtension* nvme) {
  nvme->Running = 1;
  // No Rearm follows: from here on the timer serves the removal watch instead of the state
  // machine.
  if (!nvme->DumpMode) StorPortRequestTimerCall(nvme->AdapterExtension, TVNVMeHotRemovePause, kRemovalWatchUs);
  nvme->CoresMapped = nvme->ActiveProcessors;
  // A power-up request held during start-up is answered only now that the queues exist. The flag
  // and pointer are cleared afterwards so the same SRB is not completed twice.
  if (nvme->PowerUpPending && nvme->pPowerUpSrb) {
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(nvme->pPowerUpSrb);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, nvme->AdapterExtension, srb);
  }
  nvme->PowerUpPending = 0;
  nvme->pPowerUpSrb = nullptr;
  NVME_PRINT("NVMeRunning: StorPortReady...\n");
  NVMeResumeOwnAdapter(nvme);
}

// The controller stops using its rings before they are freed; it takes no more commands.
void GiveUp(NVMeDeviceExtension* nvme) {
  if (nvme->pRegisters && nvme->pSubQueueInfo) {
    const uint32_t cc = NVMeRead(nvme, NVME_REG_CC);
    // All ones means the registers no longer answer, so there is nothing to disable. Otherwise
    // only the enable bit is cleared, and the wait for RDY to drop comes before the rings are
    // freed, as the controller may access them until then.
    if (cc != NVME_ALL_ONES && (cc & NVME_CC_EN)) {
      NVMeWrite(nvme, NVME_REG_CC, cc & ~NVME_CC_EN);
      NVMeWaitOnReady(nvme, 0);
    }
  }
  nvme->Shutdown = 1;
  NVMeFreeBuffers(nvme);
}

// ---- Completions of the start-up commands -----------------------------------------------------
bool CommandFailed(const NVMeRequestRecord* r) { return NVME_STATUS_ERROR(r->pCompletion->Status); }
// Both parts are compared because the same code number stands for different errors under different
// status code types.
bool StatusIs(const NVMeRequestRecord* r, uint32_t sct, uint32_t sc) {
  const uint16_t s = r->pCompletion->Status;
  return NVME_STATUS_SCT(s) == sct && NVME_STATUS_SC(s) == sc;
}

void IdentifyControllerDone(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  if (CommandFailed(r)) {
    NVMeDriverFatalError(nvme, NVME_FATAL_IDENTIFY_CONTROLLER);
    return;
  }
  // The copy is needed because the next identify command clears and refills the data buffer.
  memcpy(nvme->IdentifyController, nvme->pDataBuffer, sizeof(nvme->IdentifyController));
  SetState(nvme, NVME_START_IDENTIFY_NAMESPACES);
  nvme->NamespacesFound = 0;
  const uint32_t mdts = nvme->IdentifyController[NVME_IDC_MDTS];
  // MDTS is a power of two in units of the minimum page size, which is itself 2^(12 + MPSMIN).
  // MPSMIN 0 and MDTS 5 give 2^17, or 128 KB. An MDTS of 0 means no limit. A limit below MaxTXSize
  // ends start-up; MaxTXSize is not lowered to fit.
  const uint32_t exponent = 12 + NVME_CAP_MPSMIN(nvme->Capabilities) + mdts;
  // A size past 32 bits limits nothing MaxTXSize can ask for.
  if (mdts != 0 && exponent < 32 && (1u << exponent) < nvme->MaxTXSize) {
    NVME_PRINT("ERROR: Ctrl reports smaller Max Xfer Sz than INF (0x%x < 0x%x)\n", 1u << exponent, nvme->MaxTXSize);
    NVMeDriverFatalError(nvme, NVME_FATAL_TRANSFER_SIZE);
  }
}

// On entry NamespaceIndex is zero-based, one less than the id that was asked for. The paths that
// skip a namespace advance it without changing state, so the next step identifies the following
// one.
void IdentifyNamespaceDone(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  if (CommandFailed(r)) {
    if (StatusIs(r, NVME_SCT_GENERIC, NVME_SC_INVALID_NAMESPACE) && nvme->NamespaceIndex < NamespaceCount(nvme)) {
      nvme->NamespaceIndex++;  // an inactive namespace: the next one
      return;
    }
    NVMeDriverFatalError(nvme, NVME_FATAL_IDENTIFY_NAMESPACE);
    return;
  }
  nvme->NamespacesIdentified++;
  // A size of zero blocks marks a namespace that is not in use; it is counted as identified but
  // takes no LUN slot.
  const bool sized = NVMeLe64(nvme->pDataBuffer + NVME_IDN_NSZE) != 0;
  if (sized) nvme->NamespacesFound++;
  // Only LUN extensions that exist get a namespace; the rest are identified and counted.
  if (nvme->LunBeingProcessed >= LunLimit(nvme) || !sized) {
    nvme->NamespaceIndex++;
    return;
  }
  NVMeLunExtension& lun = nvme->pLunExtension[nvme->LunBeingProcessed];
  memcpy(lun.IdentifyNamespace, nvme->pDataBuffer, sizeof(lun.IdentifyNamespace));
  // For index 0 the id is 1, and the increment then leaves NamespaceIndex at 1, the id SetFeatures
  // puts in its LBA range request.
  lun.NamespaceId = nvme->NamespaceIndex + 1;
  nvme->NamespaceIndex++;
  SetState(nvme, NVME_START_SET_FEATURES);
}

// Exposed only as 512- or 4096-byte blocks without metadata, and not hidden.
bool Exposable(const NVMeLunExtension& lun, bool checkMetadata, uint8_t attributes) {
  const uint32_t lbads = NVMeLbads(lun.IdentifyNamespace);
  if (lbads != NVME_LBADS_512 && lbads != NVME_LBADS_4K) return false;
  if (checkMetadata && (NVMeMetadataBytes(lun.IdentifyNamespace) || (attributes & NVME_RANGE_HIDDEN))) return false;
  return true;
}

void LbaRangeDone(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  const uint32_t index = nvme->LunBeingProcessed < NVME_LUNS ? nvme->LunBeingProcessed : NVME_LUNS - 1;
  NVMeLunExtension& lun = nvme->pLunExtension[index];
  bool exposed;
  if (CommandFailed(r)) {
    // Invalid Field is how a controller without this optional feature answers, so it is accepted;
    // any other error ends start-up.
    if (!StatusIs(r, NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD)) {
      NVMeDriverFatalError(nvme, NVME_FATAL_LBA_RANGE);
      return;
    }
    lun.ReadOnly = 0;  // no ranges: visible and writable
    exposed = Exposable(lun, false, 0);
  } else {
    // Only the first range entry is looked at, and its attributes are applied to the whole LUN.
    const uint8_t type = nvme->pDataBuffer[0], attributes = nvme->pDataBuffer[NVME_RANGE_ATTRIBUTES];
    NVME_PRINT("pLbaRangeTypeEntry type : 0x%llX lun id %d nsid 0x%x\n", static_cast<unsigned long long>(type), index,
               lun.NamespaceId);
    lun.ReadOnly = (attributes & NVME_RANGE_OVERWRITE) ? 0 : 1;
    exposed = Exposable(lun, true, attributes);
  }
  // A rejected namespace has its slot cleared but LunBeingProcessed stays, so the next one reuses
  // it and visible LUNs remain contiguous. With three namespaces and the second hidden, slot 0
  // holds the first, slot 1 the third; LunsProcessed reaches 3 and VisibleLuns becomes 2.
  if (exposed) {
    lun.Visible = 1;
    nvme->LunBeingProcessed++;
  } else {
    NVME_PRINT("NVMeSetFeaturesCompletion: FYI LnuExt at %d has been cleared (NSID not visible)\n", index);
    memset(&lun, 0, sizeof(lun));
  }
  nvme->LunsProcessed++;
  if (nvme->LunsProcessed != NamespaceCount(nvme)) {
    SetState(nvme, NVME_START_IDENTIFY_NAMESPACES);
  } else {
    nvme->VisibleLuns = nvme->LunBeingProcessed;
    SetState(nvme, NVME_START_MAP_CORES);
  }
}

void NumberOfQueuesDone(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  if (CommandFailed(r)) {
    NVMeDriverFatalError(nvme, NVME_FATAL_QUEUES);
    return;
  }
  // The granted counts are zero-based, so Dw0 of 0x00070003 means 4 submission and 8 completion
  // queues. With a limit of 6 the result is 4 and 6.
  uint32_t sq = (r->pCompletion->Dw0 & 0xFFFFu) + 1, cq = (r->pCompletion->Dw0 >> 16) + 1;
  uint32_t limit = nvme->ActiveProcessors;
  if (nvme->MsiMessagesGranted && nvme->MsiMessagesGranted < limit) limit = nvme->MsiMessagesGranted;
  // Dump mode and line interrupts have a single queue pair to work with, whatever the controller
  // grants.
  if (nvme->DumpMode || nvme->MsiMessagesGranted == 0) limit = 1;
  // No queue gets doorbells beyond the register range.
  while (limit > 1 && NVME_REG_DOORBELLS + (2ull * limit + 1) * nvme->DoorbellStride + 4 > nvme->RegisterLength)
    limit--;
  // The limit has been lowered until the last completion doorbell, number 2 * limit + 1, fits the
  // mapped registers. With doorbells from 0x1000, a stride of 4 and a length of 0x2000, 511 still
  // fits. A non-zero SubQueuesSupported also tells SetFeatures that this step is done.
  nvme->SubQueuesSupported = sq < limit ? sq : limit;
  nvme->CplQueuesSupported = cq < limit ? cq : limit;
}

void SetFeaturesCompletion(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  // The record still holds the command that was sent, so the feature id in its low byte tells
  // which of the requests from SetFeatures has finished.
  const uint32_t feature = r->Command.Cdw10 & 0xFFu;
  if (r->Command.Opcode == NVME_ADMIN_GET_FEATURES && feature == NVME_FEATURE_LBA_RANGE_TYPE) {
    LbaRangeDone(nvme, r);
    return;
  }
  switch (feature) {
    case NVME_FEATURE_INTERRUPT_COALESCING:
      if (CommandFailed(r)) return NVMeDriverFatalError(nvme, NVME_FATAL_COALESCING);
      nvme->CoalescingDone = 1;
      return;
    case NVME_FEATURE_ARBITRATION:
      if (CommandFailed(r)) return NVMeDriverFatalError(nvme, NVME_FATAL_ARBITRATION);
      nvme->ArbitrationDone = 1;
      return;
    case NVME_FEATURE_NUMBER_OF_QUEUES:
      NumberOfQueuesDone(nvme, r);
      return;
    default:
      NVMeDriverFatalError(nvme, NVME_FATAL_FEATURES);
  }
}

void CreateDone(NVMeDeviceExtension* nvme, NVMeRequestRecord* r, bool completionQueue) {
  if (CommandFailed(r)) return NVMeDriverFatalError(nvme, completionQueue ? NVME_FATAL_CREATE_CQ : NVME_FATAL_CREATE_SQ);
  if (completionQueue) {
    if (++nvme->CplQueuesCreated >= nvme->IoCplQueuesAllocated) SetState(nvme, NVME_START_CREATE_SQS);
    return;
  }
  if (++nvme->SubQueuesCreated < nvme->IoSubQueuesAllocated) return;
  // The first creation leads to learning if processors are still unmapped. LearningDone raises
  // CoresMapped to the processor count, so the second creation goes straight to ready and the
  // cycle ends.
  SetState(nvme, nvme->CoresMapped < nvme->ActiveProcessors ? NVME_START_LEARN : NVME_START_READY);
}

void LearningDone(NVMeDeviceExtension* nvme) {
  const uint32_t supported = NVMeQueuesSupported(nvme);
  // Until enough processors are mapped the state is left alone, so the next timer call issues
  // another read.
  if (nvme->CoresMapped < supported) return;
  nvme->CoresMapped = nvme->ActiveProcessors;
  // The learned count has to reach both the granted messages and one more than the supported
  // queues. With 4 queues and 5 messages, 5 passes and the queues are rebuilt, while 4 falls back
  // to sharing and keeps the queues as they are.
  if (nvme->QueuesLearned < nvme->MsiMessagesGranted || nvme->QueuesLearned < supported + 1) {
    NVME_PRINT("Number of IO Queues mapped not equal to MSI, going to Shared mode\n");
    if (nvme->pMessageTable) nvme->pMessageTable[0].Shared = 1;
    SetState(nvme, NVME_START_READY);
    return;
  }
  SetState(nvme, NVME_START_DELETE_QUEUES);
}

void DeleteDone(NVMeDeviceExtension* nvme, NVMeRequestRecord* r) {
  if (r->Command.Opcode == NVME_ADMIN_DELETE_CQ) {
    if (CommandFailed(r)) return NVMeDriverFatalError(nvme, NVME_FATAL_DELETE_CQ);
    NVMeCplQueueInfo& cq = nvme->pCplQueueInfo[nvme->CplQueuesCreated];
    // The queue will be created again on the same ring, so its position restarts at zero. Old
    // entries must be wiped, or their phase bits could be taken for new completions.
    cq.Phase = cq.Head = 0;
    memset(cq.pRing, 0, cq.Entries * sizeof(NVMeCompletion));
    nvme->CplQueuesCreated--;
  } else {
    if (CommandFailed(r)) return NVMeDriverFatalError(nvme, NVME_FATAL_DELETE_SQ);
    NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[nvme->SubQueuesCreated];
    sq.Tail = sq.Head = 0;
    memset(sq.pRing, 0, sq.Entries * sizeof(NVMeCommand));
    nvme->SubQueuesCreated--;
  }
  // With two pairs the order is submission 2, submission 1, completion 2, completion 1. Completion
  // queues remain until the last step, so their counter alone decides when to start creating
  // again.
  SetState(nvme, nvme->CplQueuesCreated ? NVME_START_DELETE_QUEUES : NVME_START_CREATE_CQS);
}

}  // namespace

// The previous command must have finished, as its contents are erased here. The learning buffer
// pointer survives the wipe because the record is what keeps track of that memory. The erase
// commands use this record too, with their own callback.
NVMeRequestRecord* NVMeFreshStartRequest(NVMeDeviceExtension* nvme, uint8_t opcode, NVMeRequestCallback callback) {
  NVMeRequestRecord* r = nvme->pStartRequest;
  void* learning = r->pLearningBuffer;
  memset(r, 0, sizeof(*r));
  r->pLearningBuffer = learning;
  r->pNVMe = nvme;
  r->Command.Opcode = opcode;
  r->Callback = callback;
  return r;
}

// Runs exactly one step. An unknown state does nothing and requests no timer, so the machine stops
// there.
void NVMeRunning(NVMeDeviceExtension* nvme) {
  switch (nvme->StartState) {
    case NVME_START_WAIT_READY: WaitOnReady(nvme); return;
    case NVME_START_IDENTIFY_CONTROLLER: GetIdentifyStructures(nvme, 0); return;
    // NamespaceIndex counts from zero and namespace ids from one.
    case NVME_START_IDENTIFY_NAMESPACES: GetIdentifyStructures(nvme, nvme->NamespaceIndex + 1); return;
    case NVME_START_SET_FEATURES: SetFeatures(nvme); return;
    case NVME_START_MAP_CORES: MsiMapCores(nvme); return;
    case NVME_START_CREATE_CQS: CreateQueue(nvme, true); return;
    case NVME_START_CREATE_SQS: CreateQueue(nvme, false); return;
    case NVME_START_LEARN: LearningRead(nvme); return;
    case NVME_START_DELETE_QUEUES: DeleteQueue(nvme); return;
    case NVME_START_READY: Ready(nvme); return;
    case NVME_START_FAILED: GiveUp(nvme); return;
    default: return;
  }
}

// Completions are matched to handlers by the current state, so a step must not change state after
// issuing its command.
BOOLEAN NVMeInitCallback(NVMeDeviceExtension* nvme, NVMeRequestRecord* request) {
  switch (nvme->StartState) {
    case NVME_START_IDENTIFY_CONTROLLER: IdentifyControllerDone(nvme, request); break;
    case NVME_START_IDENTIFY_NAMESPACES: IdentifyNamespaceDone(nvme, request); break;
    case NVME_START_SET_FEATURES: SetFeaturesCompletion(nvme, request); break;
    case NVME_START_CREATE_CQS: CreateDone(nvme, request, true); break;
    case NVME_START_CREATE_SQS: CreateDone(nvme, request, false); break;
    case NVME_START_LEARN: LearningDone(nvme); break;
    case NVME_START_DELETE_QUEUES: DeleteDone(nvme, request); break;
    case NVME_START_READY: break;
    default: NVMeDriverFatalError(nvme, NVME_FATAL_STATE); break;
  }
  // The timer is requested after the handler has run, so the next step acts on the state the
  // handler chose.
  Rearm(nvme);
  return TRUE;
}
