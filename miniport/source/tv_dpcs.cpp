// The DPCs of the global adapter, which drain the lists the core and the controller layer leave
// work on, the interrupt lock under which the serialised side of the core runs, and the routines
// the layer hands to the controller layer and the core.
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "tv/nvme_pools.h"
#include "miniport_private.h"
#include "tv_private.h"

// An IOC is appended to a list first, then Issue queues the DPC that takes it off again.
// TVPublishAdapterCalls hands the issue and queue routines to the controller layer as function
// pointers, so that layer starts work here without calling this one by name. Some DPCs take one
// IOC per run and issue themselves again while entries remain, whereas the NVMe start DPC detaches
// its whole list. The per-queue, buffer-free and recovery routines work on the extension passed to
// them, not on the global one.
TV_HW_IocList TV_CallbackReadyDpcList = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};
TV_HW_IocList TV_IocCallbackDpcList = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};

namespace {

// Only the global extension's DPCs are issued; the crash-dump instance issues none.
void Issue(uint32_t index) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global || TV_DumpMode) return;
  StorPortIssueDpc(global, &global->Dpcs[index], nullptr, nullptr);
}

void IssueDeferredIo(void) { Issue(TV_DPC_DEFERRED_IO); }
void IssueNVMeStart(void) { Issue(TV_DPC_NVME_START); }
void IssueContinuation(void) { Issue(TV_DPC_CONTINUATION); }
void IssueMirrorFanout(void) { Issue(TV_DPC_MIRROR_FANOUT); }
void IssueNVMeBufferWaiter(void) { Issue(TV_DPC_NVME_BUFFER_WAITER); }

void QueueIocCallback(TV_IOC* ioc) {
  // The append comes before the issue, or the DPC could run on another processor, find the list
  // empty and leave this IOC waiting.
  TV_HW_CMN_Append(&TV_IocCallbackDpcList, ioc);
  TVIssueIocCallbackDpc();
}

void QueueCallbackReady(TV_IOC* ioc) {
  TV_HW_CMN_Append(&TV_CallbackReadyDpcList, ioc);
  TVIssueCallbackReadyDpc();
}

// One IOC of a list per pass: the DPC is issued again when entries remain.
TV_IOC* TakeOneAndReissue(TV_HW_IocList* list, uint32_t dpc) {
  bool more = false;
  TV_IOC* ioc = TV_HW_CMN_TakeOne(list, &more);
  // Issuing a DPC that is already queued does not queue it twice, so three appends may give a
  // single run. That run takes the first IOC and issues the DPC again, as does the second, and the
  // third finds nothing more. Without this the later IOCs would stay on the list.
  if (more) Issue(dpc);
  return ioc;
}

uint32_t CompleteParkedSrb(TV_HW_CommonCtrlInfo* controller) {
  auto* x = controller ? static_cast<TVDeviceExtension*>(controller->AdapterExtension) : nullptr;
  // Returns 1 only when a request was parked and has now been completed; a null controller, or one
  // without an extension, gives 0.
  return x ? TVCompleteParked(x, SRB_STATUS_SUCCESS) : 0;
}

uint32_t AdapterPausedNow(void) { return TV_AdapterPaused; }

}  // namespace

void TVIssueCallbackReadyDpc(void) { Issue(TV_DPC_CALLBACK_READY); }
void TVIssueIocCallbackDpc(void) { Issue(TV_DPC_IOC_CALLBACK); }
void TVIssueDoneListDpc(void) { Issue(TV_DPC_DONE_LIST); }

void TVIssuePortDpc(void* argument, uint32_t portIndex) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  // The bound keeps an index of TV_PORT_DPCS or more from reaching DPC slots past the port ones.
  if (!global || portIndex >= TV_PORT_DPCS) return;
  // Interrupts stay masked from now until the DPC has polled.
  if (StorPortIssueDpc(global, &global->Dpcs[TV_DPC_PORT0 + portIndex], argument, nullptr))
    TV_HW_CMN_DisableAllInterrupts();
}

BOOLEAN TVNVMeIssueQueueDpc(PVOID extension, ULONG messageId) {
  auto* x = static_cast<TVDeviceExtension*>(extension);
  NVMeDeviceExtension* nvme = &x->NVMe;
  if (nvme->Shutdown) return TRUE;
  // With at most one message granted every interrupt shares DPC 0; otherwise message 5 uses DPC 5,
  // if MessageDpcCount is above 5. The DPC still receives the unchanged messageId as its argument.
  const ULONG message = nvme->MsiMessagesGranted <= 1 ? 0 : messageId;
  if (nvme->pMessageDpcs && message < nvme->MessageDpcCount)
    StorPortIssueDpc(x, &nvme->pMessageDpcs[message], reinterpret_cast<PVOID>(static_cast<uintptr_t>(messageId)),
                     nvme);
  return TRUE;
}

// The order is the DPC numbering and has to agree with the TV_DPC_ indices. The eight TVPortDpc
// entries sit at positions 5 to 12, one for each port index, so inserting a routine ahead of them
// shifts every later one.
PHW_DPC_ROUTINE const TVDpcRoutines[TV_DPC_COUNT] = {
    TVDeferredIoDpc, TVNVMeStartDpc, TVDoneListDpc, TVContinuationDpc, TVMirrorFanoutDpc,
    TVPortDpc,       TVPortDpc,      TVPortDpc,     TVPortDpc,         TVPortDpc,
    TVPortDpc,       TVPortDpc,      TVPortDpc,     TVTimerDpc,        TVNVMeBufferWaiterDpc,
    TVCallbackReadyDpc, TVIocCallbackDpc, TVPauseDpc};

void TVPublishAdapterCalls(void) {
  TV_HW_CMN_Adapter.IssueNVMeStartDpc = IssueNVMeStart;
  TV_HW_CMN_Adapter.IssueContinuationDpc = IssueContinuation;
  TV_HW_CMN_Adapter.IssueMirrorFanoutDpc = IssueMirrorFanout;
  TV_HW_CMN_Adapter.IssueDoneListDpc = TVIssueDoneListDpc;
  TV_HW_CMN_Adapter.IssueDeferredIoDpc = IssueDeferredIo;
  TV_HW_CMN_Adapter.IssuePortDpc = TVIssuePortDpc;
  TV_HW_CMN_Adapter.CompleteParkedSrb = CompleteParkedSrb;
  TV_HW_CMN_Adapter.ResumeAdapter = TVResumeAdapter;
  TV_HW_CMN_Adapter.PauseAdapter = TVPauseAdapter;
  TV_HW_CMN_Adapter.SetAllUnmapGrants = TVSetAllUnmapGrants;
  TV_HW_CMN_Adapter.AdapterPaused = AdapterPausedNow;
  TV_HW_CMN_Adapter.IssueNVMeBufferWaiterDpc = IssueNVMeBufferWaiter;
  TV_HW_CMN_Adapter.QueueIocCallbackDpc = QueueIocCallback;
  TV_HW_CMN_Adapter.QueueCallbackReadyDpc = QueueCallbackReady;
  TV_HW_CMN_Adapter.PauseDevice = TVPauseArrayDevice;
  TV_HW_CMN_Adapter.ResumeDevice = TVResumeArrayDevice;
}

// Assigning an empty record resets every pointer at once, so a call added to TVPublishAdapterCalls
// needs no matching line here.
void TVWithdrawAdapterCalls(void) { TV_HW_CMN_Adapter = TV_HW_AdapterCalls{}; }

// ---- DPC routines ----------------------------------------------------------------------------------

VOID TVDeferredIoDpc(PSTOR_DPC, PVOID, PVOID, PVOID) { TV_HW_CMN_RunDeferredIos(); }

VOID TVNVMeStartDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  TVAcquireInterruptLock();
  TV_IOC* tail = nullptr;
  // The lock covers only the detaching of the list; the commands are started after it is released.
  // IOCs appended meanwhile belong to a later run.
  TV_IOC* ioc = TV_HW_CMN_TakeAll(&TV_HW_CMN_NVMeStartDpcList, &tail);
  TVReleaseInterruptLock();
  while (ioc) {
    // The successor is read before the start, because a started IOC may complete and be linked
    // elsewhere.
    TV_IOC* next = TV_HW_CMN_ListNext(&TV_HW_CMN_NVMeStartDpcList, ioc, tail);
    TV_HW_NVMe_Internal_StartIo(ioc->pHwNVMe, ioc);
    ioc = next;
  }
}

VOID TVDoneListDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  bool more = false;
  TV_IOC* ioc = TV_HW_CMN_TakeOne(&TV_HW_CMN_DoneList, &more);
  if (!ioc) return;
  TVAcquireInterruptLock();
  TV_HW_CMN_RunContinuation(ioc);
  // Reissued only after the continuation has run, still under the interrupt lock.
  if (more) Issue(TV_DPC_DONE_LIST);
  TVReleaseInterruptLock();
}

VOID TVContinuationDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  if (TV_IOC* ioc = TakeOneAndReissue(&TV_HW_CMN_ContinuationDpcList, TV_DPC_CONTINUATION))
    TV_HW_CMN_RunContinuation(ioc);
}

VOID TVMirrorFanoutDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  if (TV_IOC* ioc = TakeOneAndReissue(&TV_HW_CMN_MirrorFanoutDpcList, TV_DPC_MIRROR_FANOUT))
    TV_StartMirrorRecoveryNVMe(ioc);
}

VOID TVIocCallbackDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  // The DPC is reissued before the callback runs, and ioc is not touched after it, so a callback
  // may free or requeue its IOC.
  if (TV_IOC* ioc = TakeOneAndReissue(&TV_IocCallbackDpcList, TV_DPC_IOC_CALLBACK)) ioc->Callback(ioc);
}

VOID TVCallbackReadyDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  bool more = false;
  TV_IOC* ioc = TV_HW_CMN_TakeOne(&TV_CallbackReadyDpcList, &more);
  if (ioc) {
    TVAcquireInterruptLock();
    // Scheduling and running the ready queue share one hold of the interrupt lock, so nothing else
    // under that lock comes between them.
    TV_ScheduleCallback(ioc);
    TV_RunCallbackReadyQueue();
    TVReleaseInterruptLock();
  }
  if (more) Issue(TV_DPC_CALLBACK_READY);
}

VOID TVPortDpc(PSTOR_DPC, PVOID, PVOID argument, PVOID) {
  TVAcquireInterruptLock();
  // The argument is the value given to TVIssuePortDpc, carried through the DPC as a pointer and
  // narrowed back to 32 bits.
  TV_HW_CMN_PollControllers(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
  TVReleaseInterruptLock();
}

VOID TVNVMeBufferWaiterDpc(PSTOR_DPC, PVOID, PVOID, PVOID) { TV_NVMeServeBufferWaiter(); }

VOID TVNVMeFreeBufferDpc(PSTOR_DPC, PVOID extension, PVOID, PVOID) {
  NVMeDeviceExtension* nvme = &static_cast<TVDeviceExtension*>(extension)->NVMe;
  // A cleared pointer makes a repeated run harmless. The size and cache type passed to the free
  // must match those of the allocation.
  if (!nvme->pDataBuffer) return;
  StorPortFreeContiguousMemorySpecifyCache(extension, nvme->pDataBuffer, NVME_DATA_BUFFER_BYTES, MmCached);
  nvme->pDataBuffer = nullptr;
}

VOID RecoveryDpcRoutine(PSTOR_DPC, PVOID extension, PVOID, PVOID) {
  TV_PRINT("RecoveryDpcRoutine: Entry\n");
  NVMeDeviceExtension* nvme = &static_cast<TVDeviceExtension*>(extension)->NVMe;
  // A reset asked for under the interrupt lock left this adapter's pause to here.
  if (nvme->PauseInRecoveryDpc) {
    nvme->PauseInRecoveryDpc = 0;
    StorPortPause(extension, STOR_PAUSE_NO_TIME_LIMIT);
  }
  STOR_LOCK_HANDLE handle;
  // StartIoLock is held over the reset and the wait of 100 stalls of 999 us, about 100 ms, so no
  // new request is started on the adapter in between.
  StorPortAcquireSpinLock(extension, StartIoLock, nullptr, &handle);
  if (NVMeResetAdapter(nvme)) {
    for (int i = 0; i < 100; i++) StorPortStallExecution(999);
    NVMeResubmitPendingCmds(nvme, nullptr);
  } else {
    // A reset that could not be carried out is only noted here; this routine does not loop on it.
    nvme->ResetRetry = 1;
  }
  StorPortReleaseSpinLock(extension, &handle);
}
