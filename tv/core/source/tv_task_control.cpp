// Task control and lookups: which array owns the task of a handle, whether any usable array runs
// a task, a request to shut a task down (it acts only through flags the engine reads between
// regions and through the array's shutdown chain), the wait between two regions, and the decision
// after each region whether the task goes on, stops or is removed.
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv_task_private.h"

namespace {

const char kShutdownName[] = "TV_ShutdownLogicalDeviceTask";

void TV_AppendShutdownChain(TV_CoreLogicalDevice* device, TV_IOC* ioc) {
  ioc->pWaitNext = nullptr;
  ioc->StartTick = TV_TickCount;
  TV_IOC** link = &device->pShutdownChain;
  while (*link) link = &(*link)->pWaitNext;
  *link = ioc;
}

bool TV_SameSpansAndOffsets(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b) {
  const TV_ElementGapKind kind = TV_LdElementDataOffsetKind(a);
  return a->SpanCount == b->SpanCount && a->ElementsPerSpan == b->ElementsPerSpan && kind != 0 &&
         kind == TV_LdElementDataOffsetKind(b);
}

// Every element missing from the device is missing from the target too, and one at least is.
bool TV_TargetMissesTheSameElements(const TV_CoreLogicalDevice* d, const TV_CoreLogicalDevice* t) {
  uint32_t missing = 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (!x || !TV_ElementIsMissing(x)) continue;
      const TV_CoreLogicalElement* y = TV_LdElement(t, s, e);
      if (!y || !TV_ElementIsMissing(y)) return false;
      missing++;
    }
  return missing > 0;
}

}  // namespace

TV_CoreLogicalDevice* TV_GetTaskOwnerDevice(uint32_t handle) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d || (d->CopySourceId == 0 && d->CopyTargetId == 0)) return d;
  TV_CoreLogicalDevice* a = TV_TaskDeviceById(d->CopySourceId);
  TV_CoreLogicalDevice* b = TV_TaskDeviceById(d->CopyTargetId);
  if (a && b && a->CopySourceId == b->CopySourceId && b->CopyTargetId == a->CopyTargetId && d == b) return a;
  return d;
}

uint32_t TV_IsAnyTaskRunning(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (d && !TV_LdIsOffline(d) && d->TaskMarker == TV_TASK_RUNNING) return 1;
  }
  return 0;
}

// A copy's target runs its source's task: it ends with the source's, whose shutdown it waits for.
uint32_t TV_RunningTasksAllEnding(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (!d || TV_LdIsOffline(d) || d->TaskMarker != TV_TASK_RUNNING || d->pShutdownChain) continue;
    const TV_CoreLogicalDevice* owner = TV_GetTaskOwnerDevice(h);
    if (!owner || !owner->pShutdownChain) return 0;
  }
  return 1;
}

void TV_ShutdownLogicalDeviceTask(TV_IOC* ioc, uint32_t keepTaskLog) {
  TV_CoreLogicalDevice* d = TV_GetTaskOwnerDevice(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  TV_PRINT("%s:%d: Entry, pIoc:0x%X, KeepTaskLog:0x%X \n", kShutdownName, __LINE__, (uint32_t)(uintptr_t)ioc,
           keepTaskLog);
  if (!d) {
    ioc->Status = TV_STATUS_REFUSED;
    TV_ScheduleCallback(ioc);
    TV_PRINT("%s:%d: Exit, error - NULL p_core_logical_device \n", kShutdownName, __LINE__);
    return;
  }
  const uint32_t handle = d->Key.DeviceHandle;
  d->TaskFlags |= TV_TASKF_SCAN_PAUSE;
  TV_PRINT("%s:%d: Pausing BAS on Logical Device p_core_logical_device:%p (handle:%d), ArrayScanStart:0x%I64x\n",
           kShutdownName, __LINE__, d, handle, d->ArrayScanStart);
  if (d->TaskMarker == TV_TASK_SCAN_RUNNING) {
    TV_PRINT("%s:%d: Logical Device %d - waiting for BAS to finish\n", kShutdownName, __LINE__, handle);
    if (d->pShutdownChain) TV_PRINT("%s:%d: Non NULL ShutdownIoc, chaining ... \n", kShutdownName, __LINE__);
    TV_AppendShutdownChain(d, ioc);
    TV_PRINT("%s:%d: Exit, active BAS \n", kShutdownName, __LINE__);
    return;
  }
  if (d->TaskMarker == TV_TASK_RUNNING && d->pShutdownChain && d->TaskStatus != TV_TASK_RUNNING) {
    // Ending after an earlier request: answered at its end with that one, not while it still runs.
    TV_PRINT("%s:%d: Logical Device %d - Task is shutting down, call back now\n", kShutdownName, __LINE__, handle);
    TV_AppendShutdownChain(d, ioc);
  } else if (!d->TransformPartner || !d->pTransform || d->TaskStatus != TV_TASK_RUNNING) {
    TV_PRINT("%s:%d: Logical Device %d - No Task running, call back now\n", kShutdownName, __LINE__, handle);
    TV_ScheduleCallback(ioc);
  } else if (TV_CorePaused == 1 && d->pTransform->TaskPhase == 2) {
    TV_PRINT("%s:%d: Logical Device %d - Task in delay, call back now\n", kShutdownName, __LINE__, handle);
    d->TaskFlags |= TV_TASKF_RESTART_DELAY;
    TV_ScheduleCallback(ioc);
  } else if ((d->TaskFlags & TV_TASKF_SHUTDOWN) && d->pShutdownChain) {
    TV_PRINT("%s:%d: Logical Device %d - Task is shutting down, call back now\n", kShutdownName, __LINE__, handle);
    TV_AppendShutdownChain(d, ioc);
  } else {
    TV_PRINT("%s:%d: Logical Device %d - Schedule shutting down\n", kShutdownName, __LINE__, handle);
    TV_PRINT("-->ShutdownIoc %x, Ioc %x\n", (uint32_t)(uintptr_t)d->pShutdownChain, (uint32_t)(uintptr_t)ioc);
    d->TaskFlags |= keepTaskLog ? TV_TASKF_SHUTDOWN | TV_TASKF_KEEP_TASK_LOG : TV_TASKF_SHUTDOWN;
    TV_AppendShutdownChain(d, ioc);
  }
  TV_PRINT("%s:%d: Exit \n", kShutdownName, __LINE__);
}

// ---- Removal of a task ---------------------------------------------------------------------------

// A running task ends between regions: a remove, unless dropping a half-done transform onto another
// layout would lose data, which only pauses it.
static uint32_t TV_RemoveRequestFlag(const TV_CoreLogicalDevice* d) {
  const TV_CoreLogicalDevice* g = d->TransformPartner;
  if (d->TaskKind == TV_TASK_COPY) return TV_TASKF_REMOVE;
  if (d->TaskKind != TV_TASK_TRANSFORM &&
      uint64_t{g->SpanCount} * g->ElementsPerSpan == uint64_t{d->SpanCount} * d->ElementsPerSpan)
    return TV_TASKF_REMOVE;
  const uint32_t same = TV_LdCompare(d, g);
  return same == TV_LD_SAME || same == TV_LD_KEYS_DIFFER ? TV_TASKF_REMOVE : TV_TASKF_PAUSE;
}

void TV_RemoveLogicalDeviceTask(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_GetTaskOwnerDevice(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  if (!d || (d->TaskKind == TV_TASK_NONE && !d->TransformPartner)) {
    ioc->Status = d ? TV_STATUS_FAILED : TV_STATUS_REFUSED;
    TV_ScheduleCallback(ioc);
    return;
  }
  ioc->Status = TV_STATUS_SUCCESS;
  if (d->TransformPartner && d->TaskMarker == TV_TASK_RUNNING) {
    d->TaskFlags |= TV_RemoveRequestFlag(d);
    if (!(ioc->Flags2 & TV_IOC2_WAIT_FOR_END)) {
      TV_ScheduleCallback(ioc);
      return;
    }
    TV_AppendShutdownChain(d, ioc);
    if (d->TaskNext == TV_TASK_RESTORE) d->TaskFlags |= TV_TASKF_RESTORE_REMOVED;
    return;
  }
  if (d->TransformPartner && d->TaskKind == TV_TASK_TRANSFORM && d->TaskMarker == 0) {
    ioc->Status = TV_STATUS_FAILED;
    TV_ScheduleCallback(ioc);
    return;
  }
  // The task does not run: it goes now.
  const uint32_t kind = d->TaskKind, handle = d->Key.DeviceHandle;
  TV_RemoveTaskNow(ioc);
  TV_PostTaskRemovedEvent(kind, handle);
}

// ---- Waits between regions ----------------------------------------------------------------------

uint32_t TV_TaskPriorityDelay(uint32_t priority) {
  static const uint32_t kDelays[] = {10, 20, 45, 90, 135, 180, 240, 300, 420, 540};  // by tens
  if (priority <= 10 || priority > 100) return 10;
  return kDelays[(priority - 1) / 10];
}

uint32_t TV_TaskNVMeDelay(uint32_t running) {
  struct Step {
    uint32_t upTo, perTask;
  };
  static const Step kSteps[] = {{5, 20}, {10, 40}, {15, 60}, {20, 100}, {25, 130}, {30, 160}};
  for (const Step& step : kSteps)
    if (running <= step.upTo) return step.perTask * running;
  return 200 * running;
}

uint32_t TV_CountRunningTasks(void) {
  uint32_t n = 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->TaskMarker == TV_TASK_RUNNING) n++;
  return n;
}

uint32_t TV_TaskRegionDelay(const TV_CoreLogicalDevice* device) {
  if (TV_HW_CMN_IsNVMeLogicalDevice(device->Key.DeviceHandle)) return TV_TaskNVMeDelay(TV_CountRunningTasks());
  return TV_TaskPriorityDelay(device->Priority);
}

// ---- The decision after a region ----------------------------------------------------------------

uint32_t TV_CreateTaskDecision(const TV_CoreLogicalDevice* d) {
  const TV_CoreLogicalDevice* t = d->TransformPartner;
  if (!t || TV_LdIsOffline(d) || TV_LdIsOffline(t)) return TV_TASK_REMOVE;
  const TV_ElementGapKind kind = TV_LdElementDataOffsetKind(d);
  if (kind == 0 || kind != TV_LdElementDataOffsetKind(t) || d->SpanCount == 0) return TV_TASK_CONTINUE;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    if (TV_LdSpanHasFailedElement(d, s)) return TV_TASK_REMOVE;
  return TV_TASK_CONTINUE;
}

uint32_t TV_TaskContinueDecision(TV_CoreLogicalDevice* d) {
  TV_CoreLogicalDevice* t = d->TransformPartner;
  switch (d->TaskKind) {
    case TV_TASK_TRANSFORM:
      if (!t) return TV_TASK_REMOVE;
      return TV_LdIsOffline(d) || TV_LdIsOffline(t) ? TV_TASK_STOP : TV_TASK_CONTINUE;
    case TV_TASK_CREATE:
    case TV_TASK_ZERO:
      return TV_CreateTaskDecision(d);
    case TV_TASK_CHECK:
    case TV_TASK_CHECK_BITMAP: {
      // A degraded mirror whose spans still hold copies to compare is checked on to its end: it
      // is what the start's check after a power cut is for (a span's copies that differ).
      if (!t) return TV_TASK_REMOVE;
      const bool comparable = TV_LdHasComparableCopies(d) && TV_LdHasComparableCopies(t);
      if (!comparable && (d->State == TV_LD_CRITICAL || t->State == TV_LD_CRITICAL)) return TV_TASK_REMOVE;
      if ((!comparable && (TV_LdHasFailedElement(d) || TV_LdHasFailedElement(t))) || TV_LdIsOffline(d) ||
          TV_LdIsOffline(t))
        return TV_TASK_STOP;
      return TV_TASK_CONTINUE;
    }
    case TV_TASK_COPY:
      return !d->CopyPeer || TV_LdIsOffline(d) || TV_LdIsOffline(d->CopyPeer) ? TV_TASK_REMOVE : TV_TASK_CONTINUE;
    case TV_TASK_RESTORE:
      if (!t) return TV_TASK_REMOVE;
      t->Is4K = d->Is4K;
      if (TV_LdIsOffline(d) || TV_LdIsOffline(t)) return TV_TASK_STOP;
      return TV_SameSpansAndOffsets(d, t) && TV_TargetMissesTheSameElements(d, t) ? TV_TASK_REMOVE
                                                                                   : TV_TASK_CONTINUE;
    default:
      return TV_TASK_CONTINUE;
  }
}
