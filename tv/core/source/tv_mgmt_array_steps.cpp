// Steps the array commands that remove or rearrange arrays share (deletion, export, handle swap).
#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv_drivers_private.h"
#include "tv_mgmt_private.h"

// Array commands borrow one command IOC for a step and run the work on child IOCs.
// TV_MgmtParkCaller saves where the command was to continue and TV_MgmtReturnToCaller puts it back
// with a status. After a drain, TV_MgmtDrainOutcome says whether the array may be changed; then
// TV_MgmtUndrain reopens it or TV_MgmtFreeArrayRecord removes it. The device and driver tables,
// both indexed by handle, are the state these steps share, and held requests are taken off a
// record under the NVMe drain lock.
TV_CoreLogicalDevice* TV_MgmtNamedArray(const TV_DeviceKey& key) {
  if (key.DeviceHandle == 0 || key.DeviceHandle >= TV_MAX_LOGICAL_DEVICES) return nullptr;
  TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[key.DeviceHandle];
  return d && d->Key.SubId == key.SubId && d->Key.DeviceId == key.DeviceId ? d : nullptr;
}

// The returned copy is the sole record of the old callback, state and arguments, so it must be
// kept until TV_MgmtReturnToCaller.
TV_MgmtCaller TV_MgmtParkCaller(TV_IOC* command, void* work, TV_IocCallback next) {
  const TV_MgmtCaller caller{command->Callback, command->State, command->pCallArgs};
  command->pCallArgs = work;
  command->Callback = next;
  return caller;
}

// The callback runs inline and comes last: a command parked with TV_CoreConfigIo and state 148
// goes straight into its finish here.
void TV_MgmtReturnToCaller(TV_IOC* command, const TV_MgmtCaller& caller, uint32_t status) {
  command->Callback = caller.Callback;
  command->State = caller.State;
  command->pCallArgs = caller.CallArgs;
  command->Status = status;
  command->Callback(command);
}

void TV_MgmtFreeChild(TV_IOC* child) {
  if (!child) return;
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  TV_FreeIoc(child);
}

void TV_MgmtContinue(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  TV_ScheduleCallback(ioc);
}

// Flags is overwritten, so a transfer direction has to be set after this call.
void TV_MgmtAimAtArray(TV_IOC* child, const TV_CoreLogicalDevice* d) {
  child->Handle = d->Key.DeviceHandle;
  child->Route = 0;
  child->DeviceKey = d->Key.DeviceHandle;
  child->Flags = d->Is4K ? TV_IOC_4K : 0;
}

// Call this before TV_MgmtUndrain, which clears the timeout flag read here. Of the drain's own
// status only a lack of memory counts.
uint32_t TV_MgmtDrainOutcome(const TV_CoreLogicalDevice* d, uint32_t drainStatus) {
  if (drainStatus == TV_STATUS_NO_MEMORY) return drainStatus;
  // Requests still in flight would reach a record that changed under them.
  if (d->TaskFlags & TV_TASKF_DRAIN_TIMED_OUT) return TV_STATUS_TIMED_OUT;
  if (TV_TaskRunsAfterShutdown(d)) return TV_STATUS_BUSY;
  return TV_STATUS_SUCCESS;
}

// The queue is released last, once the flags are clear and the dispatch has been chosen anew.
void TV_MgmtUndrain(TV_CoreLogicalDevice* d) {
  d->pDrainIoc = nullptr;
  d->TaskFlags &= ~(TV_TASKF_DRAINED | TV_TASKF_DRAIN_TIMED_OUT);
  TV_LdSelectIoDispatch(d->Key.DeviceHandle);
  TV_ReleaseDrainQueue(d->Key.DeviceHandle);
}

namespace {

TV_IOC* DetachHeldIos(TV_CoreLogicalDevice* d) {
  const KIRQL previous = TV_NVMeDrainLockAcquire();
  TV_IOC* held = d->HeldIoHead;
  d->HeldIoHead = d->HeldIoTail = nullptr;
  d->HeldIoCount = 0;
  TV_NVMeDrainLockRelease(previous);
  return held;
}

void ResubmitList(TV_IOC* held, uint32_t handle) {
  while (TV_IOC* ioc = held) {
    // The link is read and cleared before the driver gets the IOC, which may then be queued
    // elsewhere.
    held = ioc->pNextInQueue;
    ioc->pNextInQueue = nullptr;
    TV_DriverTable[handle].EntryDriver(ioc);
  }
}

}  // namespace

void TV_MgmtResubmitHeldIos(TV_CoreLogicalDevice* d, uint32_t handle) { ResubmitList(DetachHeldIos(d), handle); }

void TV_MgmtWriteBackArray(TV_IOC* child) {
  child->Lba = child->LineLba = 0;
  child->SectorCount = 0xFFFFFFFFu;
  TV_CacheFlushRegionBegin(child);
}

void TV_MgmtDiscardArrayLines(TV_IOC* child) {
  child->Handle = static_cast<uint16_t>(child->DeviceKey & 0xFFFF);
  child->Lba = child->LineLba = 0;
  child->SectorCount = 0xFFFFFFFFu;
  // The flush walk takes over Callback, so the child's own continuation is saved first.
  child->SavedCallback = child->Callback;
  child->SavedFlags = child->Flags;
  child->SavedState = child->State;
  child->Callback = TV_CacheFlushDeviceNextTag;
  child->Status = TV_STATUS_SUCCESS;
  TV_AllocHostIoc(child, &child->pGrantedIoc[0]);
}

// This clears TV_IOC2_OWNS_BUFFERS too; set it afterwards on a child with buffers, or
// TV_MgmtFreeChild leaves them allocated.
void TV_MgmtReadyChild(TV_IOC* command, TV_IOC* child) {
  child->pParent = command;
  child->LockHandle = command->LockHandle;
  child->Flags2 = 0;
  child->PathFlags = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = TV_ChildIoDone;
}

void TV_MgmtCommitOnChild(TV_IOC* command, TV_IOC* child) {
  TV_MgmtReadyChild(command, child);
  child->Flags = command->Flags & TV_IOC_4K;
  child->PathFlags = TV_PATH_REPORT_STATUS;
  // The counts are set before the update starts, because the child's completion reports to this
  // command.
  command->ExpectedChildren = 1;
  command->ChildrenCompletedIo = 0;
  TV_UpdateConfig(child);
}

void TV_MgmtFreeArrayRecord(uint32_t handle) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d) return;
  TV_ClearTaskLog(handle, 1);
  TV_ReleaseTaskLogsOfDevice(handle);
  // The held requests leave the record first: ending a copy link would hand them back to it.
  TV_IOC* held = DetachHeldIos(d);
  if (d->CopySourceId || d->CopyTargetId) TV_CompleteCopyTask(handle);
  if (TV_CoreLogicalDevice* target = d->TransformPartner) {
    // Without this the shared bitmap would be freed twice, here through the target and below
    // through the array.
    if (target->Bitmap == d->Bitmap) target->Bitmap = nullptr;  // the block is the array's own
    TV_FreeLogicalBitmap(target);
    d->TransformPartner = nullptr;
    TV_FreeLogicalDevice(target);
  }
  TV_FreeLogicalBitmap(d);
  TV_FreeLogicalTransformStruct(d);
  TV_CoreLogicalDevice* pending = d->PendingVersion;
  d->PendingVersion = nullptr;
  // The table lets go of the record before it is freed, so a lookup by handle cannot return freed
  // memory.
  TV_CoreLogicalDeviceTable[handle] = nullptr;
  TV_FreeLogicalDevice(d);
  TV_FreeLogicalDevice(pending);
  // The failing drivers must be in place before the resubmission, so that held requests end with
  // an error and do not reach the freed array.
  TV_DriverTable[handle] = TV_DriverRow{TV_FailIoDriver, TV_FailIoDriver, TV_FailIoDriver, TV_FailIoDriver};
  ResubmitList(held, handle);
}
