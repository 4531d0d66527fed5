// Rebuild checks: an array that lost a member restores itself onto a spare without a management
// request. TV_CheckRebuild decides for one array and starts the Restore task; TV_CheckRebuildAll
// runs it for every array that has a failed element, side by side.
// States of a check's child: lock held (the array's SCSI device paused) -> the scan paused (while
// it verifies a region the lock is given up for 250 time units between looks, as the region's
// writes may wait for a commit that needs it) -> the restore asked for -> release, resume. A stop
// or a task shutdown ends the wait at once (no restore starts then), and a scan that does not end
// its region within the bound ends it with the failed-restore event.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_mgmt_private.h"

namespace {

const char kCheckName[] = "TV_CheckRebuild";
constexpr uint32_t kRebuildLockCode = 8929;
constexpr uint32_t kScanWaitMs = 250;
constexpr uint16_t kRestoreFailedEvent = 1019;

constexpr uint32_t kScanLooks = 240;  // a minute of 250-unit looks

enum : uint32_t { kLocked = 1, kScanPaused, kLookAgain };

bool TV_SpareAvailable(const TV_CoreLogicalDevice* d) {
  return d->SpareCount || TV_GlobalSpareCount || d->DistributedSpare;
}

// The arrays whose failed element a restore can replace.
bool TV_RebuildCandidate(const TV_CoreLogicalDevice* d) {
  return d && TV_LdHasFailedElement(d) && d->Level != TV_LEVEL_VOLUME && d->Level != TV_LEVEL_RESERVED &&
         d->Level != TV_LEVEL_LEGACY && d->RedundancyClass != TV_CLASS_NONE && !TV_LdIsSingleElementStripeOrMirror(d);
}

// What a check keeps of its caller while its child works.
struct TV_RebuildCheckWork {
  TV_IOC* Caller;
  TV_IOC* Child;
  TV_MgmtCaller Parked;
  uint32_t Handle;
  uint32_t Looks;  // at the scan's region
};

uint32_t TV_HandleOfCheck(const TV_IOC* ioc) {
  return ioc->Handle ? ioc->Handle & 0x7FFFu : static_cast<uint32_t>(ioc->DeviceKey & 0x7FFF);
}

void TV_CheckRebuildEnd(TV_IOC* child) {
  auto* work = static_cast<TV_RebuildCheckWork*>(child->pCallArgs);
  TV_IOC* caller = work->Caller;
  if (TV_IsConfigWriteLockOwner(child)) TV_ReleaseConfigWriteLock(child, 9028);
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  TV_FreeIoc(child);
  const TV_MgmtCaller parked = work->Parked;
  TV_FREE(work);
  TV_MgmtReturnToCaller(caller, parked, caller->Status);
}

void TV_CheckRebuildSteps(TV_IOC* child) {
  const uint32_t handle = static_cast<uint32_t>(child->DeviceKey & 0xFFFF);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  switch (child->State) {
    case kLocked:
      if (!d || (d->ArrayFlags & TV_ARRAY_NO_SCAN)) {
        TV_PRINT("%s: WARNING: no logical device to pause BAS\n", kCheckName);
      } else {
        d->TaskFlags |= TV_TASKF_SCAN_PAUSE;
        TV_PRINT("%s: Pausing BAS on Logical Device %p:%d -- 0x%I64x\n", kCheckName, d, handle, d->ArrayScanStart);
        if (d->TaskMarker == TV_TASK_SCAN_RUNNING) {
          auto* work = static_cast<TV_RebuildCheckWork*>(child->pCallArgs);
          if (TV_CorePaused || TV_TaskShutdownActive) {
            TV_PRINT("%s: Logical Device %d - the core stops, not waiting for BAS\n", kCheckName, handle);
            TV_CheckRebuildEnd(child);
            return;
          }
          if (++work->Looks > kScanLooks) {
            TV_PRINT("%s: Logical Device %d - BAS did not finish, no restore\n", kCheckName, handle);
            TV_PostEvent(TV_Services->ControllerStatus, kRestoreFailedEvent, handle, 0, 0, 0, 0, 0, 0, 0);
            TV_CheckRebuildEnd(child);
            return;
          }
          TV_PRINT("%s: Logical Device %d - waiting for BAS to finish\n", kCheckName, handle);
          TV_ReleaseConfigWriteLock(child, 9028);
          child->State = kLookAgain;
          child->Callback = TV_CheckRebuildSteps;
          TV_ScheduleDelay(child, kScanWaitMs);
          return;
        }
      }
      if (!TV_TaskShutdownActive && d && TV_CheckTaskAllowed(child) == TV_STATUS_SUCCESS) {
        // The task start reads its request from the IOC: a restore needs no block.
        child->RequestKind = TV_REQUEST_RESTORE_IF_SPARE;
        child->State = kScanPaused;
        child->Callback = TV_CheckRebuildSteps;
        TV_SetupTransform(child);
        return;
      }
      TV_CheckRebuildEnd(child);
      return;
    case kLookAgain:
      child->State = kLocked;
      child->Callback = TV_CheckRebuildSteps;
      TV_GetConfigWriteLock(child, 0);
      return;
    case kScanPaused:
    default:
      TV_CheckRebuildEnd(child);
      return;
  }
}

void TV_CheckRebuildGranted(TV_IOC* caller) {
  auto* work = static_cast<TV_RebuildCheckWork*>(caller->pCallArgs);
  caller->pCallArgs = work->Parked.CallArgs;
  TV_IOC* child = work->Child;
  const uint32_t handle = work->Handle;
  child->pParent = caller;
  child->pCallArgs = work;
  child->DeviceKey = handle;
  child->Handle = static_cast<uint16_t>(handle);
  child->Route = 0;
  child->Flags = 0;
  child->Flags2 = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->PathFlags = TV_PATH_DEVICE_PAUSE_WANTED;
  child->lockCode = kRebuildLockCode;
  child->State = kLocked;
  child->Callback = TV_CheckRebuildSteps;
  TV_GetConfigWriteLock(child, 0);
}

struct TV_RebuildAllWork {
  uint32_t Count;
  uint32_t Reserved;
  TV_IOC** Iocs;
  TV_MgmtCaller Caller;
};

void TV_CheckRebuildAllDone(TV_IOC* ioc) {
  auto* work = static_cast<TV_RebuildAllWork*>(ioc->pCallArgs);
  for (uint32_t i = 0; i < work->Count; i++) TV_FreeIoc(work->Iocs[i]);
  const TV_MgmtCaller caller = work->Caller;
  TV_FREE(work->Iocs);
  TV_FREE(work);
  TV_MgmtReturnToCaller(ioc, caller, ioc->Status);
}

void TV_CheckRebuildAllGranted(TV_IOC* ioc) {
  auto* work = static_cast<TV_RebuildAllWork*>(ioc->pCallArgs);
  ioc->ExpectedChildren = work->Count;
  ioc->ChildrenCompletedIo = 0;
  ioc->Callback = TV_CheckRebuildAllDone;
  uint32_t started = 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES && started < work->Count; h++) {
    if (!TV_RebuildCandidate(TV_CoreLogicalDeviceTable[h])) continue;
    TV_IOC* child = work->Iocs[started++];
    child->pParent = ioc;
    child->DeviceKey = h;
    child->Handle = static_cast<uint16_t>(h);
    child->Status = TV_STATUS_SUCCESS;
    child->Callback = TV_ChildIoDone;
  }
  ioc->ExpectedChildren = started;
  for (uint32_t i = 0; i < started; i++) TV_CheckRebuild(work->Iocs[i]);
}

}  // namespace

void TV_CheckRebuild(TV_IOC* ioc) {
  const uint32_t handle = TV_HandleOfCheck(ioc);
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d || TV_TaskShutdownActive || !TV_LdHasFailedElement(d) || !TV_LdIsRedundant(d) || !TV_SpareAvailable(d) ||
      d->TransformPartner) {
    TV_ScheduleCallback(ioc);
    return;
  }
  auto* work = static_cast<TV_RebuildCheckWork*>(TV_MALLOC(sizeof(TV_RebuildCheckWork)));
  if (!work) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  memset(work, 0, sizeof *work);
  work->Caller = ioc;
  work->Handle = handle;
  // The caller has its own call arguments back once the child is granted: the child carries the record.
  work->Parked = TV_MgmtParkCaller(ioc, work, TV_CheckRebuildGranted);
  TV_GetIocs(ioc, &work->Child, 1);
}

void TV_CheckRebuildAll(TV_IOC* ioc) {
  if (TV_TaskShutdownActive) {
    ioc->Status = TV_STATUS_FAILED;
    TV_ScheduleCallback(ioc);
    return;
  }
  uint32_t count = 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) count += TV_RebuildCandidate(TV_CoreLogicalDeviceTable[h]);
  if (count == 0) {
    TV_ScheduleCallback(ioc);
    return;
  }
  auto* work = static_cast<TV_RebuildAllWork*>(TV_MALLOC(sizeof(TV_RebuildAllWork)));
  auto** iocs = work ? static_cast<TV_IOC**>(TV_MALLOC(count * sizeof(TV_IOC*))) : nullptr;
  if (!iocs) {
    if (work) TV_FREE(work);
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  memset(work, 0, sizeof *work);
  work->Count = count;
  work->Iocs = iocs;
  work->Caller = TV_MgmtParkCaller(ioc, work, TV_CheckRebuildAllGranted);
  TV_GetIocs(ioc, iocs, count);
}

void TV_ClearBasPauseAll(void) {
  if (TV_TaskShutdownActive) return;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h]) d->TaskFlags &= ~TV_TASKF_SCAN_PAUSE;
}
