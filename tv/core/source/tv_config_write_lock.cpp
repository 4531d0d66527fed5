// The configuration write lock. Requesters queue in FIFO order through pWaitNext; the head owns the
// lock and every IOC it spawns works under it. Lock handles come from the configuration store's
// generator, so an IOC that kept the owner's handle releases the owner's lock.
#include "tv/write_lock.h"

#include "hw/common.h"
#include "tv/cache.h"
#include "tv/logical_device.h"
#include "tv/periodic.h"

TV_IOC* pConfigWriteLockOwner;
TV_IOC* pConfigWriteLockTail;

void TV_ResetConfigWriteLock(void) { pConfigWriteLockOwner = pConfigWriteLockTail = nullptr; }

static void TV_Trace(const char* line, const TV_IOC* ioc) { TV_DebugTrace(line, reinterpret_cast<uintptr_t>(ioc)); }

// The IOC or one of the pool IOCs above it carries the owner's handle.
static bool TV_LineageHolds(const TV_IOC* ioc, uint32_t handle) {
  for (const TV_IOC* at = ioc; at; at = at->pParent) {
    if (at->LockHandle == handle) return true;
    if (!at->pParent || at->pParent->Signature != TV_IOC_SIGNATURE) break;
  }
  return false;
}

static void TV_StartOwner(TV_IOC* ioc) {
  if (ioc->PathFlags & TV_PATH_ADAPTER_PAUSE_WANTED) {
    ioc->PathFlags = (ioc->PathFlags & ~TV_PATH_ADAPTER_PAUSE_WANTED) | TV_PATH_ADAPTER_PAUSED;
    TV_PauseAdapterForConfig(ioc);
  } else if (ioc->PathFlags & TV_PATH_DEVICE_PAUSE_WANTED) {
    ioc->PathFlags = (ioc->PathFlags & ~TV_PATH_DEVICE_PAUSE_WANTED) | TV_PATH_DEVICE_PAUSED;
    TV_PauseDeviceForConfig(ioc);
  } else {
    TV_ScheduleCallback(ioc);
  }
}

void TV_GetConfigWriteLock(TV_IOC* ioc, uint32_t exclusive) {
  const uint32_t handle = TV_Random();  // drawn whatever happens next
  TV_IOC* owner = pConfigWriteLockOwner;
  if (owner && !exclusive && TV_LineageHolds(ioc, owner->LockHandle)) {
    TV_Trace("TV_GetConfigWriteLock: parent owns lock 0x%x, handle %d, state %d, lockCode 0x%x, lockLine %d\n", ioc);
    TV_ScheduleCallback(ioc);
    return;
  }
  ioc->LockHandle = handle;
  ioc->pWaitNext = nullptr;
  if (owner) {
    pConfigWriteLockTail->pWaitNext = ioc;
    pConfigWriteLockTail = ioc;
    TV_Trace("TV_GetConfigWriteLock: Queue not empty, queue 0x%x, handle %d, state %d, lockCode 0x%x, lockLine %d\n", ioc);
    return;
  }
  pConfigWriteLockOwner = pConfigWriteLockTail = ioc;
  TV_Trace("TV_GetConfigWriteLock: Queue empty, got lock 0x%x, handle %d, state %d, lockCode 0x%x, lockLine %d\n", ioc);
  TV_StartOwner(ioc);
}

void TV_ReleaseConfigWriteLock(TV_IOC* ioc, uint32_t) {
  if (ioc->PathFlags & TV_PATH_ADAPTER_PAUSED) {
    ioc->PathFlags &= ~TV_PATH_ADAPTER_PAUSED;
    // Refused while an owned pause of the adapter layer holds; a failed resume is retried there.
    if (TV_HW_CMN_Adapter.ResumeAdapter) TV_HW_CMN_Adapter.ResumeAdapter(1);
  }
  if (ioc->PathFlags & TV_PATH_DEVICE_PAUSED) {
    ioc->PathFlags &= ~TV_PATH_DEVICE_PAUSED;
    if (TV_HW_CMN_Adapter.ResumeDevice) TV_HW_CMN_Adapter.ResumeDevice(static_cast<uint16_t>(ioc->DeviceKey));
  }
  TV_Trace("TV_ReleaseConfigWriteLock: release item 0x%x, handle %d, state %d, lockCode 0x%x, lockLine %d, "
           "releaseLine %d Head 0x%x\n",
           ioc);
  TV_IOC* owner = pConfigWriteLockOwner;
  // A descendant let in under the owner's hold keeps its own handle: it releases nothing.
  if (!owner || ioc->LockHandle != owner->LockHandle) return;
  TV_IOC* next = owner->pWaitNext;
  owner->pWaitNext = nullptr;
  if (!next) {
    pConfigWriteLockOwner = pConfigWriteLockTail = nullptr;
    TV_Trace("TV_ReleaseConfigWriteLock: release last item 0x%x, handle %d, state %d, lockCode 0x%x, lockLine %d, "
             "releaseLine %d\n",
             ioc);
    return;
  }
  pConfigWriteLockOwner = next;
  TV_Trace("TV_ReleaseConfigWriteLock: schedule next item 0x%x, handle %d, state %d, lockCode 0x%x, lockLine %d\n",
           next);
  TV_StartOwner(next);
}

bool TV_ConfigWriteLockLetIn(TV_IOC* ioc) {
  TV_IOC* owner = pConfigWriteLockOwner;
  if (!owner || owner == ioc) return false;
  for (TV_IOC* before = owner; before->pWaitNext; before = before->pWaitNext) {
    if (before->pWaitNext != ioc) continue;
    before->pWaitNext = ioc->pWaitNext;
    if (pConfigWriteLockTail == ioc) pConfigWriteLockTail = before;
    ioc->pWaitNext = nullptr;
    if (ioc->LockHandle == owner->LockHandle) ioc->LockHandle ^= 1;  // its release must not free the owner's
    ioc->PathFlags &= ~(TV_PATH_ADAPTER_PAUSE_WANTED | TV_PATH_DEVICE_PAUSE_WANTED);
    TV_Trace("TV_ConfigWriteLockLetIn: beside the owner 0x%x, handle %d, state %d, lockCode 0x%x, lockLine %d\n", ioc);
    TV_ScheduleCallback(ioc);
    return true;
  }
  return false;
}

uint32_t TV_IsConfigWriteLockOwner(const TV_IOC* ioc) {
  return pConfigWriteLockOwner && TV_LineageHolds(ioc, pConfigWriteLockOwner->LockHandle);
}

// A pause that does not take still lets the owner run after the same delay.
void TV_PauseAdapterForConfig(TV_IOC* ioc) {
  if (TV_HW_CMN_Adapter.PauseAdapter) TV_HW_CMN_Adapter.PauseAdapter(1);
  TV_ScheduleDelay(ioc, TV_ADAPTER_PAUSE_DELAY_MS);
}

void TV_PauseDeviceForConfig(TV_IOC* ioc) {
  if (TV_HW_CMN_Adapter.PauseDevice) TV_HW_CMN_Adapter.PauseDevice(static_cast<uint16_t>(ioc->DeviceKey));
  TV_ScheduleDelay(ioc, TV_DEVICE_PAUSE_DELAY_MS);
}
