// Completions of an NVMe controller: the interrupt hands a message to its DPC, which walks the
// completion queues the message serves by phase bit, releases each command entry and finishes the
// core IOC or driver request that owned it; while start-up learns it, the DPC also records which
// processor each message reaches.
#include <cstring>

#include "nvme_private.h"

namespace {

constexpr uint32_t kBatch = 32;  // entries taken per pass under the completion flag

struct Finished {
  void* owner;
  bool isIoc;
  NVMeCompletion entry;
};

bool IsLearning(const NVMeDeviceExtension* nvme) { return nvme->StartState == NVME_START_LEARN; }

NVMeMessageEntry* MessageOf(NVMeDeviceExtension* nvme, ULONG message) {
  return nvme->pMessageTable && message < nvme->ActiveProcessors ? &nvme->pMessageTable[message] : nullptr;
}

bool MessageShared(NVMeDeviceExtension* nvme, ULONG message) {
  NVMeMessageEntry* m = MessageOf(nvme, message);
  return m && m->Shared;
}

// The processor that runs this DPC gets the queue now being learned and this message.
void Learn(NVMeDeviceExtension* nvme, ULONG message) {
  NVMeMessageEntry* m = MessageOf(nvme, message);
  if (!m || m->Learned || !nvme->pProcessorTable) return;
  PROCESSOR_NUMBER number;
  if (!NVMeCurrentProcessor(nvme, &number) || !nvme->pGroupTable) return;
  uint32_t processor = number.Number;
  for (uint16_t g = 0; g < nvme->ProcessorGroups; g++)
    if (nvme->pGroupTable[g].Group == number.Group) processor = nvme->pGroupTable[g].FirstProcessor + number.Number;
  const uint32_t queue = nvme->QueuesLearned;
  if (processor >= nvme->ActiveProcessors || queue == 0 || queue > nvme->ActiveProcessors) return;
  m->Learned = 1;
  NVMeProcessorEntry& p = nvme->pProcessorTable[processor];
  p.SubQueueId = p.CplQueueId = static_cast<uint16_t>(queue);
  p.MsiMessage = static_cast<uint16_t>(message);
  p.Learned = 1;
  if (nvme->pCplQueueInfo) nvme->pCplQueueInfo[queue].MsiMessage = static_cast<uint16_t>(message);
  nvme->QueuesLearned++;
  nvme->CoresMapped++;
  NVME_PRINT("%s:%d: Mapped#%d: core(%d) to MSI ID(%d)\n", "IoCompletionRoutine", __LINE__, nvme->CoresMapped,
             processor, message);
}

void FinishIoc(NVMeDeviceExtension* nvme, TV_IOC* ioc, const NVMeCompletion& entry) {
  TV_HW_NVMe_StoreRawAnswer(ioc, entry);
  // A media error waits for the error log to name its sector; the log read finishes the IOC.
  if (NVMeReadErrorPlace(nvme, ioc, entry)) return;
  NVMeFinishIoc(nvme, ioc, entry.Status, NVME_NO_LBA);
}

void FinishRequest(NVMeDeviceExtension* nvme, NVMeRequestRecord* request, const NVMeCompletion& entry) {
  request->CompletionEntry = entry;
  request->pCompletion = &request->CompletionEntry;
  if (IsLearning(nvme) && request->pLearningBuffer) {
    StorPortFreePool(nvme->AdapterExtension, request->pLearningBuffer);
    request->pLearningBuffer = nullptr;
  }
  BOOLEAN complete = request->Callback ? request->Callback(nvme, request) : NVMeMapStatusToSrb(request);
  if (complete && request->pSrb) StorPortNotification(RequestComplete, nvme->AdapterExtension, request->pSrb);
}

// Takes up to a batch of new entries of one queue under its flags; false when the walk must end
// (nothing more, or an entry the queue cannot have issued).
bool TakeBatch(NVMeDeviceExtension* nvme, uint32_t queue, Finished* batch, uint32_t* taken, bool* consumed) {
  NVMeCplQueueInfo& cq = nvme->pCplQueueInfo[queue];
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  *taken = 0;
  bool more = true;
  while (*taken < kBatch) {
    NVMeCompletion entry;
    memcpy(&entry, cq.pRing + uint32_t{cq.Head} * sizeof(NVMeCompletion), sizeof(entry));
    if (NVME_STATUS_PHASE(entry.Status) == (cq.Phase & 1u)) {
      more = false;
      break;
    }
    *consumed = true;
    cq.EntriesConsumed++;
    if (++cq.Head == cq.Entries) {
      cq.Head = 0;
      cq.Phase ^= 1;
    }
    volatile LONG* subFlag = NVMeSubFlag(nvme, queue);
    if (entry.CommandId >= sq.Entries || entry.SqId != queue) {
      TV_SpinFlagAcquire(subFlag);
      sq.Head = static_cast<uint16_t>((sq.Tail + 1u) % sq.Entries);
      NVMeWantReset(nvme, queue);
      TV_SpinFlagRelease(subFlag);
      more = false;
      break;
    }
    TV_SpinFlagAcquire(subFlag);
    const bool isIoc = sq.pCmdEntries[entry.CommandId].IsIoc != 0;
    void* owner = nullptr;
    const BOOLEAN known = NVMeCompleteCmdEntry(nvme, queue, entry.SqHead, entry.CommandId, &owner);
    TV_SpinFlagRelease(subFlag);
    if (!known) {
      more = false;
      break;
    }
    batch[(*taken)++] = {owner, isIoc, entry};
  }
  return more;
}

// Drains one completion queue; true when an entry was consumed.
bool DrainQueue(NVMeDeviceExtension* nvme, uint32_t queue, ULONG message) {
  if (!nvme->pCplQueueInfo || !nvme->pSubQueueInfo || queue > nvme->ActiveProcessors) return false;
  NVMeCplQueueInfo& cq = nvme->pCplQueueInfo[queue];
  if (!cq.pRing || !cq.Entries || !nvme->pSubQueueInfo[queue].pCmdEntries) return false;
  bool consumed = false;
  for (;;) {
    Finished batch[kBatch];
    uint32_t taken = 0;
    bool consumedNow = false;
    volatile LONG* flag = NVMeCplFlag(nvme, queue);
    TV_SpinFlagAcquire(flag);
    const bool more = TakeBatch(nvme, queue, batch, &taken, &consumedNow);
    if (consumedNow) NVMeWriteDoorbell(nvme, cq.pCplHDBL, cq.Head);
    TV_SpinFlagRelease(flag);
    consumed = consumed || consumedNow;
    // Owners are finished with no flag held: their continuations may submit again.
    NVMeResetIfWanted(nvme);
    for (uint32_t i = 0; i < taken; i++) {
      if (IsLearning(nvme)) Learn(nvme, message);
      if (batch[i].isIoc)
        FinishIoc(nvme, static_cast<TV_IOC*>(batch[i].owner), batch[i].entry);
      else
        FinishRequest(nvme, static_cast<NVMeRequestRecord*>(batch[i].owner), batch[i].entry);
    }
    if (!more) break;
  }
  return consumed;
}

void DrainForMessage(NVMeDeviceExtension* nvme, ULONG message) {
  const uint32_t created = nvme->CplQueuesCreated;
  if (nvme->DumpMode || MessageShared(nvme, message)) {
    for (uint32_t q = 0; q <= created; q++) DrainQueue(nvme, q, message);
    return;
  }
  if (nvme->StartState == NVME_START_READY) {
    NVMeMessageEntry* m = MessageOf(nvme, message);
    if (m && m->CplQueueId) DrainQueue(nvme, m->CplQueueId, message);
  } else if (IsLearning(nvme)) {
    DrainQueue(nvme, message + 1, message);
  } else {
    DrainQueue(nvme, 0, message);
    return;
  }
  if (message == 0) DrainQueue(nvme, 0, message);
}

}  // namespace

void NVMeFinishIoc(NVMeDeviceExtension* nvme, TV_IOC* ioc, uint16_t status, uint64_t failedAt) {
  if (NVME_STATUS_ERROR(status) && !NVME_STATUS_DNR(status)) {
    TV_HW_NVMe_ParkRetryable(nvme, ioc, failedAt);
    return;
  }
  if (!ioc->Callback) return;
  if (NVME_STATUS_ERROR(status))
    TV_HW_NVMe_SetDataErrorAt(ioc, failedAt);
  else
    ioc->Status = TV_STATUS_SUCCESS;
  NVMeCompleteIoc(ioc);
}

BOOLEAN NVMeInterruptHandler(NVMeDeviceExtension* nvme, ULONG message, ULONG queue) {
  if (nvme->RestartInProgress) return TRUE;
  if (nvme->DumpMode) {
    BOOLEAN seen = FALSE;
    return IoCompletionRoutine(nvme, &seen, queue);
  }
  if (nvme->InterruptMode == NVME_INTERRUPT_LINE && !nvme->InterruptPathMasked) {
    NVMeWrite(nvme, NVME_REG_INTMS, 1);
    nvme->InterruptPathMasked = 1;
  }
  ULONG index = queue;
  if (!MessageShared(nvme, 0)) {
    NVMeMessageEntry* m = MessageOf(nvme, message);
    index = m ? m->CplQueueId : message;
  }
  if (nvme->pMessageDpcs && index < nvme->MessageDpcCount)
    StorPortIssueDpc(nvme->AdapterExtension, &nvme->pMessageDpcs[index],
                     reinterpret_cast<PVOID>(static_cast<uintptr_t>(message)), nvme);
  return TRUE;
}

VOID IoCompletionRoutine(PSTOR_DPC, PVOID, PVOID message, PVOID record) {
  auto* nvme = static_cast<NVMeDeviceExtension*>(record);
  if (!nvme) return;
  DrainForMessage(nvme, static_cast<ULONG>(reinterpret_cast<uintptr_t>(message)));
  if (nvme->InterruptPathMasked) {
    NVMeWrite(nvme, NVME_REG_INTMC, 1);
    nvme->InterruptPathMasked = 0;
  }
}

BOOLEAN IoCompletionRoutine(NVMeDeviceExtension* nvme, BOOLEAN* seen, ULONG queue) {
  const bool consumed = DrainQueue(nvme, queue, 0);
  if (seen && consumed) *seen = TRUE;
  return consumed ? TRUE : FALSE;
}
