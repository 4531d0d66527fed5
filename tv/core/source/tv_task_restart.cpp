// Task restart: the decision for one array whose task was interrupted. The checkpoint in the
// logging area (M) and the one in the task-log sector (D) are compared; the task resumes from the
// one that is valid and names the array, starts again from the beginning where its kind allows,
// is completed without running when all its regions were done, or is dropped.
// States of the child: granted -> disk log read -> the choice -> (task set up | sector cleared) ->
// the caller resumed with the child's status.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/discovery.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv_task_private.h"

uint32_t TV_RestartCommitPending;

namespace {

// The choices of the restart.
enum : uint32_t {
  kFromMemory = 16,
  kFromDisk = 17,
  kNoLog = 18,
  kFinished = 19,
  kNoDevice = 20,
};

constexpr uint32_t kResumeFlagsLogged = 0xA20;  // resume from the log, restarted, planned
constexpr uint32_t kRestartFlagsFresh = 0x210;  // restarted, not yet planned
constexpr uint32_t kFlagsDroppedAtResume = 0x1C10;
constexpr uint32_t kRestartedFromLog = 0x200;

uint32_t TV_HandleOf(const TV_IOC* ioc) { return static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF); }
uint16_t TV_LogArea() { return TV_MemoryAreas[TV_MEMCID_LOGGING].MemId; }

bool TV_InitCase(void) { return TV_ConfigInitDone == 1 && !TV_RescanActive; }

bool TV_NamesDevice(const TV_TASK_LOG& log, const TV_CoreLogicalDevice* d) {
  return log.DeviceId == d->Key.DeviceId && log.DeviceHandle == d->Key.DeviceHandle && log.SubId == d->Key.SubId;
}

bool TV_LogValid(const TV_TASK_LOG& log) { return TV_ValidateTaskLog(&log) || TV_TaskLogChecksumLegacy(&log); }

// A start hands the arrays the free handles in the order of the configuration, so a log written
// before it may name its array by an earlier handle: the id decides, and a valid log of the array
// takes its key of now. True when the log was changed.
bool TV_RenameLog(TV_TASK_LOG* log, const TV_CoreLogicalDevice* d) {
  if (!log->DeviceId || log->DeviceId != d->Key.DeviceId || !TV_LogValid(*log)) return false;
  if (log->DeviceHandle == d->Key.DeviceHandle && log->SubId == d->Key.SubId) return false;
  log->DeviceHandle = d->Key.DeviceHandle;
  log->SubId = d->Key.SubId;
  TV_SealTaskLog(log);
  return true;
}

bool TV_Paused(const TV_CoreLogicalDevice* d) {
  return (d->TaskFlags & TV_TASKF_PAUSE) || d->TaskStatus == TV_TASK_PAUSED;
}

// The disk log's buffer hangs on the caller's IOC while the child works.
void TV_RestartDone(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  if (ioc->pCallArgs) TV_FREE(ioc->pCallArgs);
  ioc->pCallArgs = nullptr;
  child->pCallArgs = nullptr;
  ioc->Status = child->Status;
  ioc->Callback = ioc->SavedCallback;
  ioc->State = ioc->SavedState;
  TV_FreeIoc(child);
  TV_ScheduleCallback(ioc);
}

void TV_RestartEnd(TV_IOC* child, uint32_t status) {
  child->Status = status;
  TV_RestartDone(child);
}

// The log of the array's task goes back to the free stack.
void TV_DropTaskLog(TV_CoreLogicalDevice* d) {
  if (d->pTaskLog && !TV_TaskLogInFreeRange(d->pTaskLog, 0, 0)) TV_FreeTaskLog(static_cast<TV_TASK_LOG*>(d->pTaskLog));
  d->pTaskLog = nullptr;
}

// A change of the configuration: the sector goes and the replay commits at its end.
void TV_RestartSectorCleared(TV_IOC* child) {
  TV_RestartCommitPending = 1;
  TV_RestartEnd(child, child->SequenceStatus != TV_STATUS_SUCCESS ? child->SequenceStatus : child->Status);
}

void TV_RestartClearSector(TV_IOC* child, uint32_t status) {
  child->SequenceStatus = status;
  child->pCallArgs = nullptr;
  child->Callback = TV_RestartSectorCleared;
  TV_ClearDiskTaskLog(child);
}

// A rebuild completed at the restart: the global spares it used are members now.
void TV_RestartRetired(TV_IOC* child) { TV_RestartClearSector(child, child->Status); }

// A dropped transform changed the configuration: the replay commits at its end.
void TV_RestartTransformDropped(TV_IOC* child) {
  TV_RestartCommitPending = 1;
  TV_RestartDone(child);
}

// The task set up again: the setup's status is the restart's.
void TV_RestartSetUp(TV_IOC* child) { TV_RestartDone(child); }

void TV_RestartSetup(TV_IOC* child, uint16_t kind, uint32_t code) {
  memset(child->XorBlock, 0, sizeof child->XorBlock);
  memcpy(child->XorBlock, &code, sizeof code);
  child->pCallArgs = child->XorBlock;
  child->RequestKind = kind;
  child->Flags2 = 0;
  child->Callback = TV_RestartSetUp;
  TV_SetupTransform(child);
}

// All regions were done: the task completes without running.
void TV_RestartFinish(TV_IOC* child, TV_CoreLogicalDevice* d) {
  if (d->TaskKind == TV_TASK_COPY && TV_ConfigInitDone == 1) {
    d->TaskFlags = 0;
    TV_RestartEnd(child, TV_STATUS_SUCCESS);
    return;
  }
  const bool restore = d->TaskKind == TV_TASK_RESTORE;
  const uint32_t status = TV_CompleteTaskAtOnce(child);
  if (restore && status == TV_STATUS_SUCCESS) {
    child->Status = status;
    child->Callback = TV_RestartRetired;
    TV_RetireUsedGlobalSpares(child);
    return;
  }
  TV_RestartClearSector(child, status);
}

// After an unclean stop, a region the task had passed may hold a write that reached only some
// members: the touched map marks it. A task that makes the members agree from the copy it keeps
// resumes at the first such region instead (its regions planned afresh from there), so that the
// region is made consistent again and reads there go to the kept copy until it is; behind the
// checkpoint, members that disagree would otherwise answer in turn, and the task's end clears the
// map. True when the log was moved back.
bool TV_RewindToMarkedRegion(const TV_CoreLogicalDevice* d, TV_TASK_LOG* log) {
  const uint32_t kind = d->TaskKind;
  if (kind != TV_TASK_CREATE && kind != TV_TASK_CHECK && kind != TV_TASK_CHECK_BITMAP) return false;
  const TV_CoreLogicalDevice* holder = d->Bitmap ? d : d->TransformPartner;
  if (!(d->ArrayFlags & TV_ARRAY_BITMAP_DIRTY) || !holder || !holder->Bitmap || !(log->TransformFlags & TV_TRANSFORM_UP))
    return false;
  const uint64_t r = holder->BitmapRegionSize;  // whole stripes and whole task regions
  for (uint64_t i = 0; r && i * r < log->NextRegionStart && i / 8 < holder->BitmapBytes; i++) {
    if (!(holder->Bitmap[i / 8] & (1u << (i % 8)))) continue;
    log->NextRegionStart = i * r;
    log->NextRegionSectorCount = 0;
    TV_SealTaskLog(log);
    return true;
  }
  return false;
}

void TV_RestartResume(TV_IOC* child, TV_CoreLogicalDevice* d, const TV_TASK_LOG& logged, uint32_t choice) {
  TV_TASK_LOG log = logged;
  const bool rewound = TV_RewindToMarkedRegion(d, &log);
  d->Watermark = log.NextRegionStart;
  d->TaskWord2 = log.SectorStart;
  d->TransformFlags = log.TransformFlags;
  d->RegionSize = log.NextRegionSectorCount;
  const bool init = TV_InitCase();
  if (!init && TV_Paused(d)) {  // a rescan leaves a paused task paused
    d->TaskStatus = TV_TASK_PAUSED;
    if (d->TransformPartner) d->TransformPartner->TaskStatus = TV_TASK_PAUSED;
    if (d->CopyPeer) d->CopyPeer->TaskStatus = TV_TASK_PAUSED;
    TV_RestartEnd(child, TV_STATUS_FAILED);
    return;
  }
  if (choice == kFromDisk || !d->pTaskLog || rewound) {
    if (!d->pTaskLog) d->pTaskLog = TV_GetTaskLog();
    if (!d->pTaskLog) {
      TV_RestartEnd(child, TV_STATUS_NO_MEMORY);
      return;
    }
    TV_Services->OsMemCopy(d->pTaskLog, &log, TV_LogArea(), TV_Services->StackMemId, sizeof log);
  }
  uint32_t keep = ~kFlagsDroppedAtResume;
  if (init) keep &= ~TV_TASKF_PAUSE;
  d->TaskFlags = (d->TaskFlags & keep) | (log.State ? kResumeFlagsLogged : kRestartFlagsFresh);
  const uint32_t active = TV_CheckTaskActive(child);
  if (active != TV_STATUS_SUCCESS) {
    d->TaskFlags = 0;
    TV_RestartEnd(child, active);
    return;
  }
  d->TaskFlags &= ~TV_TASKF_HAS_PARTNER;
  TV_RestartSetup(child, TV_REQUEST_RESTORE_ANY, 0);
}

// What the found disks of an array took: the highest configuration generation, how many were
// found, and whether each one's configuration is a valid one.
struct TV_MembersTook {
  uint64_t Generation;
  uint32_t Found;
  bool Valid;
};

TV_MembersTook TV_MembersGeneration(const TV_CoreLogicalDevice* array) {
  TV_MembersTook took = {0, 0, true};
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(array->SpanTable[s][e].Key.DeviceId);
      if (!disk || disk->State != TV_PHYS_ONLINE) continue;
      took.Found++;
      if (!(disk->ConfigFlags & TV_CONFIGF_VALID) || (disk->ConfigFlags & TV_CONFIGF_INVALID)) took.Valid = false;
      if (disk->Generation > took.Generation) took.Generation = disk->Generation;
    }
  }
  return took;
}

// A transform moves nothing before its starting commit is on every disk of the source and the
// target. When each target disk found holds an older configuration than the source's, and no
// end of the task was committed since (a task status), that commit never reached the target:
// nothing moved. Without a target disk to show it, nothing says so.
bool TV_TransformNeverCommitted(const TV_CoreLogicalDevice* d) {
  if (d->TaskStatus != 0) return false;
  const TV_MembersTook source = TV_MembersGeneration(d);
  const TV_MembersTook target = TV_MembersGeneration(d->TransformPartner);
  return source.Valid && target.Valid && target.Found && target.Generation &&
         target.Generation < source.Generation;
}

// The transform stays as committed, its task failed and not running, and the array answers
// nothing until a start finds the target again.
void TV_StopTransformOffline(TV_CoreLogicalDevice* d) {
  d->TaskStatus = TV_TASK_FAILED;
  d->TaskMarker = 0;
  d->State = TV_LD_OFFLINE;
  d->TransformPartner->TaskStatus = TV_TASK_FAILED;
  d->TransformPartner->TaskMarker = 0;
}

// No usable log: the kinds that can start again from the beginning do; the others lose the task.
void TV_RestartWithoutLog(TV_IOC* child, TV_CoreLogicalDevice* d) {
  const uint32_t handle = d->Key.DeviceHandle;
  switch (d->TaskKind) {
    case TV_TASK_CREATE:
    case TV_TASK_CHECK:
      d->TaskFlags = kRestartFlagsFresh;
      d->Watermark = 0;
      TV_RestartSetup(child, TV_REQUEST_CODE, d->TaskKind == TV_TASK_CREATE ? TV_REQUEST_CREATE : TV_REQUEST_CHECK);
      return;
    case TV_TASK_CHECK_BITMAP:
    case TV_TASK_ZERO:
      d->TaskFlags = kRestartFlagsFresh;
      d->Watermark = 0;
      TV_RestartSetup(child, d->TaskKind == TV_TASK_ZERO ? TV_REQUEST_TASK_SET : TV_REQUEST_RESTORE_ANY, 0);
      return;
    case TV_TASK_RESTORE:
      switch (TV_RestoreCompatible(handle)) {
        case 1:
          d->RegionSize = TV_RegionSize(d, d->TransformPartner);
          d->TaskKind = d->TaskNext = TV_TASK_RESTORE;
          d->Watermark = 0;
          d->TaskFlags = kRestartFlagsFresh;
          TV_RestartSetup(child, TV_REQUEST_RESTORE_ANY, 0);
          return;
        case 2:
          TV_RestartEnd(child, TV_STATUS_FAILED);
          return;
        default:
          child->Callback = TV_RestartSetUp;
          TV_RemoveLogicalDeviceTask(child);
          return;
      }
    case TV_TASK_COPY:
      if (TV_ConfigInitDone == 0) {
        TV_RestartFinish(child, d);
        return;
      }
      [[fallthrough]];
    case TV_TASK_TRANSFORM:
      // Its checkpoint sits behind the target's end: with the target not found, the transform
      // has neither its position nor the layout it moves to, and would wait for ever. It ends
      // with its failed event. The old layout is kept only where nothing can have moved; else
      // regions the target held would be answered from the source as it was before the move, so
      // the array goes offline with the transform kept for the target's drives to come back.
      if (d->TaskKind == TV_TASK_TRANSFORM && d->TransformPartner && TV_LdIsOffline(d->TransformPartner)) {
        TV_DropTaskLog(d);
        d->TaskFlags = 0;
        TV_PostTaskFailedEvent(TV_TASK_TRANSFORM, handle);
        if (!TV_TransformNeverCommitted(d)) {
          TV_StopTransformOffline(d);
          TV_RestartEnd(child, TV_STATUS_FAILED);
          return;
        }
        child->Callback = TV_RestartTransformDropped;
        TV_RemoveTaskNow(child);
        return;
      }
      [[fallthrough]];
    default:
      TV_DropTaskLog(d);
      d->TaskFlags = 0;
      TV_RestartClearSector(child, TV_STATUS_SUCCESS);
      return;
  }
}

// The choice between the memory log M and the disk log D.
uint32_t TV_RestartChoice(TV_CoreLogicalDevice* d, const TV_TASK_LOG& m, const TV_TASK_LOG& disk, bool init) {
  if (!d->Key.DeviceId) return kNoDevice;
  if (TV_TaskLogEqual(&m, &disk) && !TV_TaskLogEmpty(&disk) && TV_NamesDevice(disk, d) && TV_LogValid(disk)) {
    if (disk.State == 1) {
      d->Watermark = disk.NextRegionStart;
      d->TransformFlags = disk.TransformFlags;
      d->RegionSize = disk.NextRegionSectorCount;
      if (init || !TV_Paused(d)) d->TaskFlags = (d->TaskFlags & ~TV_TASKF_HAS_PARTNER) | kRestartedFromLog;
    }
    return disk.State == 2 ? kFinished : kFromMemory;
  }
  if (TV_NamesDevice(m, d) && TV_LogValid(m)) return m.State == 2 ? kFinished : kFromMemory;
  if (TV_NamesDevice(disk, d) && TV_LogValid(disk)) return disk.State == 2 ? kFinished : kFromDisk;
  return kNoLog;
}

void TV_RestartDiskLogRead(TV_IOC* child) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(child));
  if (!d) {
    TV_RestartEnd(child, TV_STATUS_REFUSED);
    return;
  }
  const bool init = TV_InitCase();
  if (init && d->TaskMarker == TV_TASK_RUNNING) {
    TV_RestartEnd(child, TV_STATUS_SUCCESS);
    return;
  }
  // A sector that could not be read is no log.
  TV_TASK_LOG disk = {};
  if (child->Status == TV_STATUS_SUCCESS) {
    TV_TASK_LOG_IMAGE image;
    memcpy(&image, child->pParent->pCallArgs, sizeof image);
    TV_UnpackTaskLog(&image, &disk);
  }
  TV_TASK_LOG memory = {};
  if (d->pTaskLog)
    TV_Services->OsMemCopy(&memory, d->pTaskLog, TV_Services->StackMemId, TV_LogArea(), sizeof memory);
  TV_RenameLog(&disk, d);
  if (TV_RenameLog(&memory, d))
    TV_Services->OsMemCopy(d->pTaskLog, &memory, TV_LogArea(), TV_Services->StackMemId, sizeof memory);
  const uint32_t choice = TV_RestartChoice(d, memory, disk, init);
  TV_PRINT("TV_RestartTask: logical device %d, tasklog 0x%x, transform status 0x%x\n", d->Key.DeviceHandle,
           (uint32_t)(uintptr_t)d->pTaskLog, d->TaskStatus);
  if (d->TaskMarker == TV_TASK_RUNNING) {
    TV_PRINT("TV_RestartTask: Logical device %d - task already in started state\n", d->Key.DeviceHandle);
    TV_RestartEnd(child, TV_STATUS_SUCCESS);
    return;
  }
  bool finished = false;
  if (d->TaskStatus == TV_TASK_COMPLETED) {
    d->TaskStatus = d->TaskMarker = 0;
    finished = true;
  }
  if (choice == kNoLog && d->Progress == 100000) finished = true;
  if (choice == kNoDevice) {
    TV_DropTaskLog(d);
    TV_RestartEnd(child, TV_STATUS_FAILED);
  } else if (finished || choice == kFinished) {
    TV_RestartFinish(child, d);
  } else if (choice == kFromMemory || choice == kFromDisk) {
    TV_RestartResume(child, d, choice == kFromMemory ? memory : disk, choice);
  } else {
    TV_RestartWithoutLog(child, d);
  }
}

void TV_RestartGranted(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  child->pParent = ioc;
  child->DeviceKey = ioc->DeviceKey & 0xFFFF;
  child->Handle = static_cast<uint16_t>(TV_HandleOf(ioc));
  child->LockHandle = ioc->LockHandle;
  child->Flags = child->Flags2 = 0;
  child->Status = child->SequenceStatus = TV_STATUS_SUCCESS;
  child->pCallArgs = ioc->pCallArgs;
  child->Callback = TV_RestartDiskLogRead;
  TV_ReadDiskTaskLog(child);
}

}  // namespace

void TV_RestartTask(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(ioc));
  if (!d) {
    ioc->Status = TV_STATUS_REFUSED;
    TV_ScheduleCallback(ioc);
    return;
  }
  const bool copySource = d->TaskKind == TV_TASK_COPY && d->CopySourceId == d->Key.DeviceId;
  if (!d->TransformPartner && !copySource) {
    ioc->Status = TV_STATUS_NO_PEER;
    TV_ScheduleCallback(ioc);
    return;
  }
  void* buffer = TV_MALLOC(sizeof(TV_TASK_LOG));
  if (!buffer) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  memset(buffer, 0, sizeof(TV_TASK_LOG));
  ioc->pCallArgs = buffer;
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = TV_RestartGranted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

uint32_t TV_RestoreCompatible(uint32_t handle) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d || d->TaskKind != TV_TASK_RESTORE) return 0;
  if (d->Level >= TV_LEVEL_VOLUME || d->RedundancyClass == TV_CLASS_NONE || TV_LdIsSingleElementStripeOrMirror(d))
    return 0;
  TV_CoreLogicalDevice* t = d->TransformPartner;
  if (!t) return 0;
  t->Is4K = d->Is4K;
  if (!TV_LdIsRedundant(t)) return 0;
  const bool sameShape = d->Level == t->Level && d->SpanCount == t->SpanCount &&
                         d->ElementsPerSpan == t->ElementsPerSpan && d->Capacity == t->Capacity;
  if (!sameShape) {
    if (d->Level == TV_LEVEL_STRIPED && d->SpanCount == t->SpanCount && d->ElementsPerSpan == t->ElementsPerSpan + 1 &&
        t->ElementsPerSpan > 2)
      return 2;
    if (d->Level == TV_LEVEL_MIRRORED && d->SpanCount == t->SpanCount + 1 && d->ElementsPerSpan == t->ElementsPerSpan &&
        t->SpanCount > 1)
      return 2;
    return 0;
  }
  uint32_t missing = 0, missingInTarget = 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      const TV_CoreLogicalElement* y = TV_LdElement(t, s, e);
      if (!x || !y) return 0;
      const bool usable = (x->Key.DeviceHandle || x->Key.SubId) && x->Key.DeviceId &&
                          !(x->Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_OFFLINE | TV_ELEMENT_FAILED_NOT_PERMANENT));
      if (usable) {
        if (x->Key.DeviceId != y->Key.DeviceId || x->Key.DeviceHandle != y->Key.DeviceHandle ||
            x->Key.SubId != y->Key.SubId)
          return 0;
        continue;
      }
      missing++;
      if (y->Flags & TV_ELEMENT_MISSING_MASK) missingInTarget++;
    }
  return missing != missingInTarget && !TV_LdIsOffline(t) ? 1 : 0;
}
