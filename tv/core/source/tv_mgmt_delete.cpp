// Write command 3: deletes the listed arrays and wipes the listed foreign partitioned disks. Each
// array's task is shut down under the configuration write lock, the lock given up while the tasks
// end and taken again; then each array loses its task logs (in memory and the task-log sector on
// its members), is drained, has its cache written back and is removed, the held host requests
// failing with 25. A foreign disk (type 0x1203) gets its metadata area zeroed and a fresh boot
// record with an anchor, so it can take arrays. The configuration is committed only when an array
// went. One child IOC per entry carries each step; the command goes on when all are back.
// States of the command IOC, in the order they run:
//   start (request, IOCs) -> 2 lock -> 3 task shutdowns, lock given up -> 8 lock again ->
//   69 re-checks, task logs, task-log sectors -> 61 drains -> 7 re-checks, cache write-back ->
//   58 removal -> 306 foreign disks wiped -> 307 boot records -> 308 commit -> 214 end.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_drivers_private.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kLockCode = 5146, kRelockCode = 5234, kReleaseLine = 5222, kEndReleaseLine = 5663;
constexpr uint32_t kCountAt = 36, kEntriesAt = 40, kEntryBytes = 16;
constexpr uint32_t kSectorBytes = 4096;
constexpr uint32_t kFeaturesOfWipedDisk = 0x1C;

enum : uint32_t {
  kLocked = 2,
  kTasksDown = 8,
  kRelocked = 69,
  kLogsCleared = 61,
  kDrained = 7,
  kFlushed = 58,
  kWipe = 306,
  kWiped = 307,
  kBootRecordsDone = 308,
  kEnd = 214,
};

struct DeleteWork {
  TV_MgmtCaller Caller;
  uint32_t Count;    // entries, duplicates removed
  uint32_t Deleted;  // an array was removed: the configuration is committed
  uint32_t Status;   // the first failure, else 1
  uint32_t IocCount;
  TV_IOC** Iocs;
  uint32_t* ChildEntry;  // the entry each started child works for
  uint8_t* Sector;   // zeros for the task-log sectors
  TV_DeviceKey* Keys;
  uint8_t* Skip;     // the entry's array failed a re-check: its record stays
  uint8_t* Wiped;    // the entry's foreign disk had its metadata area zeroed
};

DeleteWork* WorkOf(TV_IOC* command) { return static_cast<DeleteWork*>(command->pCallArgs); }

void Note(DeleteWork* w, uint32_t status) {
  if (status != TV_STATUS_SUCCESS && w->Status == TV_STATUS_SUCCESS) w->Status = status;
}

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The array an entry names: handle 1..255 with the same sub id and id.
TV_CoreLogicalDevice* NamedDevice(const DeleteWork* w, uint32_t i) {
  return w->Skip[i] ? nullptr : TV_MgmtNamedArray(w->Keys[i]);
}

// The foreign partitioned disk with the entry's id.
TV_CorePhysicalDevice* NamedForeignDisk(const DeleteWork* w, uint32_t i) {
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
       disk = disk->Next, walked++)
    if (disk->DeviceId == w->Keys[i].DeviceId && disk->Type == TV_PHYS_LEGACY) return disk;
  return nullptr;
}

void Step(TV_IOC* command);

void Next(TV_IOC* command, uint32_t state) {
  command->State = state;
  command->Callback = Step;
}

void ChildBack(TV_IOC* child) { TV_ChildIoDone(child); }

// Starts `start` on the child of each entry that `pick` accepts (entries share their IOC by
// index); the command goes on in `state` once all are back, at once through the queue when none.
template <typename Pick, typename Start>
void FanOut(TV_IOC* command, uint32_t state, Pick pick, Start start) {
  DeleteWork* w = WorkOf(command);
  TV_IOC* picked[TV_MAX_LOGICAL_DEVICES];
  uint32_t n = 0;
  for (uint32_t i = 0; i < w->Count && n < w->IocCount; i++) {
    if (!pick(w, i)) continue;
    TV_IOC* child = w->Iocs[n];
    child->pParent = command;
    child->LockHandle = command->LockHandle;
    child->Flags = 0;
    child->Flags2 = 0;
    child->PathFlags = 0;
    child->Status = TV_STATUS_SUCCESS;
    child->Callback = ChildBack;
    w->ChildEntry[n] = i;
    picked[n++] = child;
  }
  command->ExpectedChildren = n;
  command->ChildrenCompletedIo = 0;
  Next(command, state);
  if (n == 0) {
    TV_ScheduleCallback(command);
    return;
  }
  for (uint32_t k = 0; k < n; k++) start(picked[k], w, w->ChildEntry[k]);
}

// The child's own status for a step whose failures count.
void NoteChildren(TV_IOC* command) {
  DeleteWork* w = WorkOf(command);
  for (uint32_t k = 0; k < command->ExpectedChildren; k++) Note(w, w->Iocs[k]->Status);
}

// An array that cannot go keeps its record, its drivers and its held requests.
void Keep(DeleteWork* w, uint32_t i, TV_CoreLogicalDevice* d, uint32_t status, bool drained) {
  TV_PRINT("TV_DeleteDevice: Logical device %d kept, status %d\n", d->Key.DeviceHandle, status);
  if (drained) TV_MgmtUndrain(d);
  w->Skip[i] = 1;
  Note(w, status);
}

void End(TV_IOC* command) {
  DeleteWork* w = WorkOf(command);
  for (uint32_t k = 0; k < w->IocCount; k++) TV_MgmtFreeChild(w->Iocs[k]);
  const uint32_t status = w->Status;
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w->Iocs);
  TV_FREE(w->Sector);
  TV_FREE(w);
  TV_ReleaseConfigWriteLock(command, kEndReleaseLine);
  TV_MgmtReturnToCaller(command, caller, status);
}

void Step(TV_IOC* command) {
  DeleteWork* w = WorkOf(command);
  switch (command->State) {
    case kLocked: {
      bool any = false;
      for (uint32_t i = 0; i < w->Count; i++) any = any || NamedDevice(w, i);
      if (!any) {  // nothing to shut down or drain: the foreign disks, still under the lock
        Next(command, kWipe);
        TV_ScheduleCallback(command);
        return;
      }
      FanOut(command, kTasksDown, NamedDevice, [](TV_IOC* child, DeleteWork* w, uint32_t i) {
        TV_MgmtAimAtArray(child, NamedDevice(w, i));
        TV_ShutdownLogicalDeviceTask(child, 1);
      });
      TV_ReleaseConfigWriteLock(command, kReleaseLine);  // the tasks need it to end
      return;
    }
    case kTasksDown:
      command->lockCode = kRelockCode;
      Next(command, kRelocked);
      TV_GetConfigWriteLock(command, 1);
      return;
    case kRelocked:
      for (uint32_t i = 0; i < w->Count; i++)
        if (TV_CoreLogicalDevice* d = NamedDevice(w, i)) {
          if (TV_TaskRunsAfterShutdown(d)) {
            Keep(w, i, d, TV_STATUS_BUSY, false);
            continue;
          }
          if (d->pTaskLog) {
            TV_PRINT("TV_DeleteDevice: Logical device %d Free TaskLog %x\n", d->Key.DeviceHandle,
                     (uint32_t)(uintptr_t)d->pTaskLog);
            TV_ClearTaskLog(d->Key.DeviceHandle, 1);
          }
        }
      FanOut(command, kLogsCleared, NamedDevice, [](TV_IOC* child, DeleteWork* w, uint32_t i) {
        TV_MgmtAimAtArray(child, NamedDevice(w, i));
        child->SgList = TV_SglSegment{};
        child->SgList.EntryCount = 1;
        child->SgList.MemId = TV_Services->CpuMemId;
        child->SgList.Entries[0] = {reinterpret_cast<uint64_t>(w->Sector), kSectorBytes, 0};
        TV_ClearDiskTaskLog(child);
      });
      return;
    case kLogsCleared:
      for (uint32_t k = 0; k < command->ExpectedChildren; k++) {
        TV_IOC* child = w->Iocs[k];
        if (child->Status != TV_STATUS_SUCCESS)
          TV_PRINT("TV_DeleteDevice: task-log sector of device %d not cleared, status %d\n", child->Handle,
                   child->Status);
        child->SgList = TV_SglSegment{};  // the sector buffer is the command's
      }
      FanOut(command, kDrained, NamedDevice, [](TV_IOC* child, DeleteWork* w, uint32_t i) {
        TV_CoreLogicalDevice* d = NamedDevice(w, i);
        d->pShutdownChain = nullptr;
        d->TaskFlags &= ~TV_TASKF_DRAIN_TIMED_OUT;  // only this drain's time-out counts
        TV_MgmtAimAtArray(child, d);
        TV_DrainLogicalDevice(child);
      });
      return;
    case kDrained: {
      for (uint32_t k = 0; k < command->ExpectedChildren; k++) {
        const uint32_t i = w->ChildEntry[k];
        TV_CoreLogicalDevice* d = NamedDevice(w, i);
        if (!d) continue;
        const uint32_t status = w->Iocs[k]->Status;
        if (status == TV_STATUS_NO_MEMORY)
          Keep(w, i, d, status, false);  // not drained: nothing was held
        else if (d->TaskFlags & TV_TASKF_DRAIN_TIMED_OUT)
          Keep(w, i, d, TV_STATUS_TIMED_OUT, true);  // requests still in flight would outlive the record
        else if (TV_TaskRunsAfterShutdown(d))
          Keep(w, i, d, TV_STATUS_BUSY, true);
        else
          d->pDrainIoc = nullptr;
      }
      FanOut(command, kFlushed, NamedDevice, [](TV_IOC* child, DeleteWork* w, uint32_t i) {
        TV_MgmtAimAtArray(child, NamedDevice(w, i));
        TV_MgmtWriteBackArray(child);
      });
      return;
    }
    case kFlushed:
      for (uint32_t i = 0; i < w->Count; i++)
        if (TV_CoreLogicalDevice* d = NamedDevice(w, i)) {
          const uint32_t handle = d->Key.DeviceHandle;
          if (TV_DeleteLogicalDevice(handle)) w->Deleted = 1;
          TV_LdSelectIoDispatch(handle);
        }
      Next(command, kWipe);
      TV_ScheduleCallback(command);
      return;
    case kWipe:
      FanOut(command, kWiped, NamedForeignDisk, [](TV_IOC* child, DeleteWork* w, uint32_t i) {
        const TV_CorePhysicalDevice* disk = NamedForeignDisk(w, i);
        child->DeviceKey = TV_DiskIocKey(disk);
        child->Flags = disk->Is4K == 1 ? TV_IOC_4K : 0;
        TV_ClearMetaData(child);
      });
      return;
    case kWiped: {
      // Only a disk whose metadata area is zero becomes a member.
      for (uint32_t k = 0; k < command->ExpectedChildren; k++) {
        const uint32_t status = w->Iocs[k]->Status;
        Note(w, status);
        w->Wiped[w->ChildEntry[k]] = status == TV_STATUS_SUCCESS;
      }
      auto wiped = [](DeleteWork* w, uint32_t i) { return w->Wiped[i] && NamedForeignDisk(w, i); };
      FanOut(command, kBootRecordsDone, wiped, [](TV_IOC* child, DeleteWork* w, uint32_t i) {
        TV_CorePhysicalDevice* disk = NamedForeignDisk(w, i);
        disk->Marks = 0;
        disk->Features = (disk->Features & 0xFFFF0000u) | kFeaturesOfWipedDisk;  // the reported half stays
        child->DeviceKey = TV_DiskIocKey(disk);
        child->Flags = disk->Is4K == 1 ? TV_IOC_4K : 0;
        TV_WriteTessavonBootRecord(child);
      });
      return;
    }
    case kBootRecordsDone: {
      NoteChildren(command);
      if (!w->Deleted || w->IocCount == 0) {
        // No commit reports a change, so nothing rescans the bus: ask for the rescan that
        // resumes the adapter this command paused.
        TV_SetControllerStatus(5, TV_Services->ControllerStatus);
        End(command);
        return;
      }
      Next(command, kEnd);
      TV_MgmtCommitOnChild(command, w->Iocs[0]);
      return;
    }
    case kEnd:
      Note(w, w->Iocs[0]->Status);
      End(command);
      return;
    default:
      return;
  }
}

void Granted(TV_IOC* command) {
  command->lockCode = kLockCode;
  Next(command, kLocked);
  TV_GetConfigWriteLock(command, 1);
}

// A delete refused before it starts removed nothing, so no commit rescans the bus: it asks for
// the rescan that resumes the adapter it paused, as one that deleted nothing does.
void Refuse(TV_IOC* command, uint32_t status) {
  TV_SetControllerStatus(5, TV_Services->ControllerStatus);
  TV_MgmtContinue(command, status);
}

}  // namespace

void TV_DeleteDevice(TV_IOC* command) {
  const uint8_t* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t bytes = TV_ConfigWrittenBytes(command);
  const uint32_t count = block && bytes >= kEntriesAt ? Word(block + kCountAt) : 0;
  if (!block || bytes < kEntriesAt || count > (bytes - kEntriesAt) / kEntryBytes) {
    TV_PRINT("TV_DeleteDevice: %d entries do not fit the request\n", count);
    Refuse(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  auto* w = static_cast<DeleteWork*>(TV_MALLOC(sizeof(DeleteWork) + count * (sizeof(TV_DeviceKey) + 2)));
  uint8_t* sector = w ? static_cast<uint8_t*>(TV_MALLOC(kSectorBytes)) : nullptr;
  if (!sector) {
    if (w) TV_FREE(w);
    Refuse(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w, 0, sizeof(DeleteWork) + count * (sizeof(TV_DeviceKey) + 2));
  memset(sector, 0, kSectorBytes);
  w->Sector = sector;
  w->Status = TV_STATUS_SUCCESS;
  w->Keys = reinterpret_cast<TV_DeviceKey*>(w + 1);
  w->Skip = reinterpret_cast<uint8_t*>(w->Keys + count);
  w->Wiped = w->Skip + count;
  // An entry equal to an earlier one is dropped: each array goes once.
  for (uint32_t i = 0; i < count; i++) {
    const TV_DeviceKey key = TV_KeyOfHostEntry(block + kEntriesAt + i * kEntryBytes);
    bool seen = false;
    for (uint32_t j = 0; j < w->Count && !seen; j++)
      seen = w->Keys[j].DeviceId == key.DeviceId && w->Keys[j].DeviceHandle == key.DeviceHandle &&
             w->Keys[j].SubId == key.SubId;
    if (!seen) w->Keys[w->Count++] = key;
  }
  // One IOC per entry that names something; entries naming nothing take none.
  for (uint32_t i = 0; i < w->Count; i++) w->IocCount += NamedDevice(w, i) || NamedForeignDisk(w, i);
  if (w->IocCount > TV_MAX_LOGICAL_DEVICES) w->IocCount = TV_MAX_LOGICAL_DEVICES;
  const uint32_t slots = w->IocCount ? w->IocCount : 1;
  w->Iocs = static_cast<TV_IOC**>(TV_MALLOC(slots * (sizeof(TV_IOC*) + sizeof(uint32_t))));
  if (!w->Iocs) {
    TV_FREE(sector);
    TV_FREE(w);
    Refuse(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w->Iocs, 0, slots * (sizeof(TV_IOC*) + sizeof(uint32_t)));
  w->ChildEntry = reinterpret_cast<uint32_t*>(w->Iocs + slots);
  w->Caller = TV_MgmtParkCaller(command, w, Granted);
  if (w->IocCount == 0) {
    TV_ScheduleCallback(command);
    return;
  }
  TV_GetIocs(command, w->Iocs, w->IocCount);
}

uint32_t TV_TaskRunsAfterShutdown(const TV_CoreLogicalDevice* d) {
  const TV_CoreLogicalDevice* owner = TV_GetTaskOwnerDevice(d->Key.DeviceHandle);
  return d->TaskMarker == TV_TASK_RUNNING || (owner && owner->TaskMarker == TV_TASK_RUNNING);
}

uint32_t TV_DeleteLogicalDevice(uint32_t handle) {
  if (handle == 0 || handle >= TV_MAX_LOGICAL_DEVICES) return 0;
  TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  if (!d) return 0;
  TV_PRINT("TV_DeleteLogicalDevice: Logical device %d Free TaskLog %x\n", handle, (uint32_t)(uintptr_t)d->pTaskLog);
  for (uint32_t i = 0; i < d->SpareCount && d->SpareTable; i++) {
    const TV_DeviceKey& spare = d->SpareTable[i];
    if (TV_DeviceKeyEqual(&spare, &TV_CoreDeviceKey)) continue;
    if (const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(spare.DeviceId))
      TV_PostDiskEvent(TV_EVENT_SPARE_REMOVED, disk, handle);
  }
  TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_ARRAY_DELETED, handle, 0, 0, 0, 0, 0, 0, 0);
  TV_MgmtFreeArrayRecord(handle);
  return 1;
}
