// The controller layer's IOC lists, through which work crosses from one execution context to
// another, with their guards and the rules by which each is drained. The DPCs that drain the
// start, continuation, mirror fan-out and done lists belong to the adapter layer.
#include "common_private.h"
#include "storport/storport.h"
#include "tv/init.h"

TV_HW_IocList TV_HW_CMN_NVMeStartDpcList = {nullptr, nullptr, 0, TV_HW_LINK_START};
TV_HW_IocList TV_HW_CMN_DoneList = {nullptr, nullptr, 0, TV_HW_LINK_DONE};
TV_HW_IocList TV_HW_CMN_CompletionList = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};
TV_HW_IocList TV_HW_CMN_PolledList = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};
TV_HW_IocList TV_HW_CMN_RetryListA = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};
TV_HW_IocList TV_HW_CMN_RetryListB = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};
TV_HW_IocList TV_HW_CMN_RetryListC = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};

namespace {

void FreeReissueCopies(TV_IOC* ioc) {
  void* extension = ioc->pHwNVMe ? ioc->pHwNVMe->AdapterExtension : nullptr;
  if (ioc->pHwCommand) StorPortFreePool(extension, ioc->pHwCommand);
  if (ioc->pHwPrpList) StorPortFreePool(extension, ioc->pHwPrpList);
  ioc->pHwCommand = nullptr;
  ioc->pHwPrpList = nullptr;
}

// One pass of a retry list: every IOC parked there when the pass starts is looked at once; the
// ones to keep go back in front of whatever was parked meanwhile, so the order holds.
enum class Verdict { Keep, Submitted, Done };

Verdict RetryOne(TV_IOC* ioc, uint32_t which) {
  uint32_t index = TV_HW_CMN_DriveIndex(ioc->Handle);
  TV_HW_PhysicalDrive* entry = index < TV_HW_MAX_DRIVES ? &TV_HW_CMN_PhysicalDriveTable[index] : nullptr;
  TV_HW_CommonCtrlInfo* controller = entry ? TV_HW_CMN_ControllerOfEntry(entry) : nullptr;
  if (!controller || controller->Kind != TV_HW_KIND_NVME || !TV_HW_CMN_NVMePresent(controller, entry)) {
    if (which == TV_HW_RETRY_A) TV_PRINT("%s:%d: TV_IsDeviceBeingRemoved\n", "TV_TimedoutIoActivateCallback", __LINE__);
    FreeReissueCopies(ioc);
    ioc->Status = TV_STATUS_OFFLINE;
    return Verdict::Done;
  }
  NVMeDeviceExtension* nvme = ioc->pHwNVMe ? ioc->pHwNVMe : controller->pNVMe;
  uint8_t& tries = ioc->HwRetries[which];
  switch (which) {
    case TV_HW_RETRY_A:
      if (tries >= 1) {
        FreeReissueCopies(ioc);
        return Verdict::Done;
      }
      break;
    case TV_HW_RETRY_B:
      if (tries >= 1) {
        FreeReissueCopies(ioc);
        TV_HW_CMN_PostDriveEvent(1167, ioc);
        return Verdict::Done;
      }
      break;
    default:
      if (tries >= TV_HW_RETRY_C_LIMIT) {
        FreeReissueCopies(ioc);
        TV_HW_CMN_PostDriveEvent(1167, ioc);
        ioc->Status = TV_STATUS_UNAVAILABLE;
        return Verdict::Done;
      }
      if (nvme->ResetPending && !nvme->Shutdown) return Verdict::Keep;
      break;
  }
  tries++;
  uint32_t selector = (ioc->Flags & (TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE)) == (TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE)
                          ? ioc->HwQueueSelector
                          : 1;
  if (TVProcessIo(nvme, ioc->pHwCommand, ioc, ioc->pHwPrpList, ioc->HwPrpCount, selector)) {
    FreeReissueCopies(ioc);  // the command now sits in the submission queue
    return Verdict::Submitted;
  }
  if (nvme->Shutdown) {
    FreeReissueCopies(ioc);
    ioc->Status = TV_STATUS_OFFLINE;
    return Verdict::Done;
  }
  return Verdict::Keep;
}

void ReissuePass(TV_HW_IocList* list, uint32_t which) {
  TV_IOC* tail = nullptr;
  TV_IOC* ioc = TV_HW_CMN_TakeAll(list, &tail);
  TV_HW_IocList kept = {nullptr, nullptr, 0, list->Link};
  while (ioc) {
    TV_IOC* next = TV_HW_CMN_ListNext(list, ioc, tail);
    Verdict verdict = RetryOne(ioc, which);
    if (verdict == Verdict::Keep)
      TV_HW_CMN_AppendLocked(&kept, ioc);
    else if (verdict == Verdict::Done)
      TV_HW_CMN_CompleteNVMeIoc(ioc);
    ioc = next;
  }
  TV_HW_CMN_PutBackInFront(list, &kept);
}

}  // namespace

void TV_HW_CMN_ContinueNVMeIoc(TV_IOC* ioc) {
  // The NVMe path continues outside the interrupt lock and takes it itself where it needs the
  // serialised core. Called back under that lock (a drive command's polled flush, a recovery
  // step, the removal's drain wait), an NVMe-path IOC continues from the IOC-callback DPC, as a
  // SATA member's does.
  if (TV_HW_CMN_IsNVMePathIoc(ioc) && !TV_DumpMode && KeGetCurrentIrql() > DISPATCH_LEVEL &&
      TV_HW_CMN_Adapter.QueueIocCallbackDpc) {
    TV_HW_CMN_Adapter.QueueIocCallbackDpc(ioc);
    return;
  }
  TV_HW_CMN_CallBack(ioc);
}

void TV_HW_CMN_CompleteNVMeIoc(TV_IOC* ioc) {
  if (TV_HW_CMN_IsTopIoc(ioc) || TV_HW_CMN_IsNVMePathIoc(ioc) || TV_DumpMode) {
    ioc->HwContinuation = ioc->Callback;
    TV_HW_CMN_ContinueNVMeIoc(ioc);
    return;
  }
  TV_HW_CMN_QueueDone(ioc, ioc->Callback);
  TV_HW_CMN_IssueAdapterDpc(TV_HW_CMN_Adapter.IssueDoneListDpc);
}

// ---- Queues and drains -------------------------------------------------------------------------

void TV_HW_CMN_QueueDone(TV_IOC* ioc, TV_IocCallback continuation) {
  ioc->HwContinuation = continuation;
  TV_HW_CMN_Append(&TV_HW_CMN_DoneList, ioc);
}

void TV_HW_CMN_QueueCompletion(TV_IOC* ioc, TV_IocCallback continuation) {
  ioc->HwContinuation = continuation;
  TV_HW_CMN_AppendLocked(&TV_HW_CMN_CompletionList, ioc);
}

void TV_HW_CMN_DrainCompletions(void) {
  TV_HW_IocList* list = &TV_HW_CMN_CompletionList;
  TV_IOC* ioc = list->Head;
  TV_IOC* tail = list->Tail;
  list->Head = list->Tail = nullptr;
  while (ioc) {
    TV_IOC* next = TV_HW_CMN_ListNext(list, ioc, tail);
    // The SATA completions drain under the interrupt lock. An NVMe-path IOC (a SATA member of an
    // array on the NVMe path) continues outside it, as from an NVMe completion: its steps take
    // that lock themselves where they need the serialised core.
    const bool ownCompletion = !ioc->HwContinuation || ioc->HwContinuation == ioc->Callback;
    if (ownCompletion && TV_HW_CMN_IsNVMePathIoc(ioc) && !TV_DumpMode && TV_HW_CMN_Adapter.QueueIocCallbackDpc)
      TV_HW_CMN_Adapter.QueueIocCallbackDpc(ioc);
    else
      TV_HW_CMN_RunContinuation(ioc);
    ioc = next;
  }
}

void TV_HW_CMN_QueuePolled(TV_IOC* ioc) { TV_HW_CMN_Append(&TV_HW_CMN_PolledList, ioc); }

void TV_HW_CMN_RunPolledList(void) {
  while (TV_IOC* ioc = TV_HW_CMN_TakeOne(&TV_HW_CMN_PolledList, nullptr)) TV_HW_CMN_ContinueNVMeIoc(ioc);
}

void TV_HW_CMN_QueueRetryA(TV_IOC* ioc) { TV_HW_CMN_Append(&TV_HW_CMN_RetryListA, ioc); }
void TV_HW_CMN_QueueRetryB(TV_IOC* ioc) { TV_HW_CMN_Append(&TV_HW_CMN_RetryListB, ioc); }
void TV_HW_CMN_QueueRetryC(TV_IOC* ioc) { TV_HW_CMN_Append(&TV_HW_CMN_RetryListC, ioc); }

void TV_TimedoutIoActivateCallback(void) { ReissuePass(&TV_HW_CMN_RetryListA, TV_HW_RETRY_A); }
void TV_HW_CMN_ReissueRetryListB(void) { ReissuePass(&TV_HW_CMN_RetryListB, TV_HW_RETRY_B); }
void TV_HW_CMN_ReissueRetryListC(void) { ReissuePass(&TV_HW_CMN_RetryListC, TV_HW_RETRY_C); }
