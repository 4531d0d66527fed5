// Write command 4: each listed disk becomes a clean disk that no array uses. The arrays on it have
// their tasks shut down under the configuration write lock (the adapter paused), the lock is given
// up while the tasks end and taken again; then they are drained and written back, a legacy array
// on the disk is deleted, any other array loses the disk (and the other listed disks it holds) and
// is deleted when that leaves it offline, else validated again and reinstalled with its held
// requests released. The disk's write cache goes on, its metadata area is zeroed, and unless it is
// to become an initialised disk (type 1) it gets a boot record and anchor; the configuration is
// committed. Disks are found by their 64-bit ID: a handle of the host's may be stale.
// States of the list IOC: start (the adapter resumed, one child per known disk) -> every child back
// (the first failure, else 1). States of a disk's child, in the order they run:
//   start (the disk's arrays, one IOC each) -> 1 lock, paused -> 2 task shutdowns, lock given up ->
//   3 lock again -> 4 re-checks, drains -> 5 re-checks, cache write-back -> 6 arrays changed, write
//   cache, metadata area zeroed -> 7 boot record -> 8 write-cache default, commit -> 9 end.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "hw/common.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kLockCode = 6890, kReleaseLine = 6977, kRelockCode = 7007, kEndReleaseLine = 7518;
constexpr uint32_t kCountAt = 36, kTypeAt = 40, kEntriesAt = 44, kEntryBytes = 16;
constexpr uint32_t kInitialisedDisk = 1;
constexpr uint16_t kEventDiskInitialised = 1029;
constexpr uint32_t kFeaturesOfCleanDisk = 0x1C;

enum : uint32_t {
  kLocked = 1,
  kTasksDown,
  kRelocked,
  kDrained,
  kFlushed,
  kWiped,
  kBootRecord,
  kCommitted,
};

struct InitList;

struct InitDisk {
  InitList* List;
  uint64_t Id;
  uint32_t Type;
  uint32_t Status;  // the first failure, else 1
  TV_IocCallback SavedCallback;
  uint32_t ArrayCount;
  uint32_t IocCount;
  TV_IOC** Iocs;
  uint16_t Arrays[TV_MAX_LOGICAL_DEVICES];
  uint8_t Drained[TV_MAX_LOGICAL_DEVICES];
};

struct InitList {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  uint32_t Status;
  uint32_t Count;  // children: the known disks
  TV_IOC** Iocs;
  InitDisk* Disks;
  uint32_t ListCount;  // every entry, for the other disks of the list
  uint64_t* ListIds;
};

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void Note(uint32_t* first, uint32_t status) {
  if (status != TV_STATUS_SUCCESS && *first == TV_STATUS_SUCCESS) *first = status;
}

// A disk's IOC finds its record through the list of its parent: waits on the timer take over the
// IOC's pCallArgs.
InitDisk* DiskWorkOf(TV_IOC* ioc) {
  auto* list = static_cast<InitList*>(ioc->pParent->pCallArgs);
  for (uint32_t i = 0; i < list->Count; i++)
    if (list->Iocs[i] == ioc) return &list->Disks[i];
  return nullptr;
}

TV_CorePhysicalDevice* DiskOf(const InitDisk* w) { return TV_FindPhysicalDeviceById(w->Id); }

TV_DeviceKey KeyOf(const TV_CorePhysicalDevice* disk) {
  TV_DeviceKey key = {};
  key.DeviceId = disk->DeviceId;
  key.DeviceHandle = disk->DeviceHandle;
  key.SubId = disk->SubId;
  return key;
}

// The arrays that use the disk: an element holds its id, or a legacy array's element its handle.
bool UsesDisk(const TV_CoreLogicalDevice* d, const TV_CorePhysicalDevice* disk) {
  if (!d) return false;
  const TV_DeviceKey key = KeyOf(disk);
  if (d->Level == TV_LEVEL_LEGACY) {
    const TV_CoreLogicalElement* first = TV_LdElement(d, 0, 0);
    return first && first->Key.DeviceHandle == disk->DeviceHandle && first->Key.SubId == disk->SubId;
  }
  return TV_IsMemberDevice(d, &key) != 0;
}

TV_CoreLogicalDevice* ArrayOf(const InitDisk* w, uint32_t k) { return TV_LdOfHandle(w->Arrays[k]); }

void Step(TV_IOC* ioc);

void Next(TV_IOC* ioc, uint32_t state) {
  ioc->State = state;
  ioc->Callback = Step;
}

// One child per array still there; the disk's IOC goes on in `state` when all are back.
template <typename Start>
void FanOut(TV_IOC* ioc, uint32_t state, Start start) {
  InitDisk* w = DiskWorkOf(ioc);
  uint32_t n = 0;
  TV_IOC* picked[TV_MAX_LOGICAL_DEVICES];
  TV_CoreLogicalDevice* arrays[TV_MAX_LOGICAL_DEVICES];
  for (uint32_t k = 0; k < w->ArrayCount && n < w->IocCount; k++) {
    TV_CoreLogicalDevice* d = ArrayOf(w, k);
    if (!d) continue;
    TV_IOC* child = w->Iocs[n];
    TV_MgmtReadyChild(ioc, child);
    TV_MgmtAimAtArray(child, d);
    arrays[n] = d;
    picked[n++] = child;
  }
  ioc->ExpectedChildren = n;
  ioc->ChildrenCompletedIo = 0;
  Next(ioc, state);
  if (n == 0) {
    TV_ScheduleCallback(ioc);
    return;
  }
  for (uint32_t k = 0; k < n; k++) start(picked[k], arrays[k]);
}

// Every drained array gets its drivers and held requests back.
void Undrain(InitDisk* w) {
  for (uint32_t k = 0; k < w->ArrayCount; k++) {
    TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Arrays[k]);
    if (!d || w->Drained[k] != 1) continue;
    d->pDrainIoc = nullptr;
    d->TaskFlags &= ~(TV_TASKF_DRAINED | TV_TASKF_DRAIN_TIMED_OUT);
    TV_LdSelectIoDispatch(d->Key.DeviceHandle);
    TV_ReleaseDrainQueue(d->Key.DeviceHandle);
    w->Drained[k] = 0;
  }
}

void End(TV_IOC* ioc) {
  InitDisk* w = DiskWorkOf(ioc);
  for (uint32_t k = 0; k < w->IocCount; k++) TV_FreeIoc(w->Iocs[k]);
  TV_FREE(w->Iocs);
  w->Iocs = nullptr;
  TV_ReleaseConfigWriteLock(ioc, kEndReleaseLine);
  ioc->Status = w->Status;
  ioc->Callback = w->SavedCallback;
  ioc->Callback(ioc);
}

// The disk leaves each array; an array left offline, or the legacy array on it, goes.
void ChangeArrays(InitDisk* w) {
  const TV_CorePhysicalDevice* disk = DiskOf(w);
  for (uint32_t k = 0; k < w->ArrayCount; k++) {
    TV_CoreLogicalDevice* d = ArrayOf(w, k);
    if (!d) continue;
    const uint32_t handle = d->Key.DeviceHandle;
    d->pDrainIoc = nullptr;
    if (d->Level == TV_LEVEL_LEGACY) {
      TV_DeleteLogicalDevice(handle);
      TV_LdSelectIoDispatch(handle);
      continue;
    }
    if (disk) {
      const TV_DeviceKey key = KeyOf(disk);
      TV_RemoveMemberDisk(d, &key);
    }
    for (uint32_t i = 0; i < w->List->ListCount; i++) {
      TV_DeviceKey other = {};
      other.DeviceId = w->List->ListIds[i];
      if (other.DeviceId && other.DeviceId != w->Id && other.DeviceId != TV_CoreDeviceKey.DeviceId)
        while (TV_RemoveMemberDisk(d, &other)) {
        }
    }
    TV_ValidateLogicalDevice(d, 0, 0, 0);
    if (TV_LdIsOffline(d) || d->State == TV_LD_OFFLINE) {
      TV_DeleteLogicalDevice(handle);
      TV_LdSelectIoDispatch(handle);
      continue;
    }
    d->TaskFlags &= ~TV_TASKF_DRAINED;
    TV_LdSelectIoDispatch(handle);
    TV_ReleaseDrainQueue(handle);
  }
}

// The disk's own writes go on the first IOC.
TV_IOC* DiskChild(TV_IOC* ioc, TV_CorePhysicalDevice* disk, uint32_t state) {
  InitDisk* w = DiskWorkOf(ioc);
  TV_IOC* child = w->Iocs[0];
  TV_MgmtReadyChild(ioc, child);
  child->DeviceKey = TV_DiskIocKey(disk);
  child->Flags = disk->Is4K == 1 ? TV_IOC_4K : 0;
  ioc->ExpectedChildren = 1;
  ioc->ChildrenCompletedIo = 0;
  Next(ioc, state);
  return child;
}

void Commit(TV_IOC* ioc) {
  InitDisk* w = DiskWorkOf(ioc);
  TV_CorePhysicalDevice* disk = DiskOf(w);
  if (disk) {
    const TV_DeviceKey key = KeyOf(disk);
    const uint32_t fallback = TV_GetDiskWriteCacheDefault(&key);
    if (fallback == 1 || fallback == 2) {
      const uint32_t result =
          TV_UpdateDiskWriteCachePolicy(&key, fallback == 1 ? TV_WRITE_CACHE_ENABLE : TV_WRITE_CACHE_DISABLE, 1);
      if (result != TV_STATUS_SUCCESS)
        TV_PRINT("%s: TV_UpdateDiskWriteCachePolicy method returned Failure. Failure Code = %d\n",
                 "TV_InitializeDevice", result);
    }
  }
  TV_IOC* child = w->Iocs[0];
  child->pParent = ioc;
  child->LockHandle = ioc->LockHandle;
  child->Flags = disk && disk->Is4K == 1 ? TV_IOC_4K : 0;
  child->PathFlags = TV_PATH_REPORT_STATUS;
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = TV_ChildIoDone;
  ioc->ExpectedChildren = 1;
  ioc->ChildrenCompletedIo = 0;
  Next(ioc, kCommitted);
  TV_UpdateConfig(child);
}

void Step(TV_IOC* ioc) {
  InitDisk* w = DiskWorkOf(ioc);
  switch (ioc->State) {
    case kLocked:
      FanOut(ioc, kTasksDown, [](TV_IOC* child, TV_CoreLogicalDevice*) { TV_ShutdownLogicalDeviceTask(child, 1); });
      TV_ReleaseConfigWriteLock(ioc, kReleaseLine);  // the tasks need it to end
      return;
    case kTasksDown:
      ioc->lockCode = kRelockCode;
      ioc->PathFlags &= ~TV_PATH_ADAPTER_PAUSE_WANTED;
      Next(ioc, kRelocked);
      TV_GetConfigWriteLock(ioc, 1);
      return;
    case kRelocked:
      // A task that came back after its shutdown keeps the disk in its array.
      for (uint32_t k = 0; k < w->ArrayCount; k++)
        if (const TV_CoreLogicalDevice* d = ArrayOf(w, k); d && TV_TaskRunsAfterShutdown(d)) Note(&w->Status, TV_STATUS_BUSY);
      if (w->Status != TV_STATUS_SUCCESS) {
        End(ioc);
        return;
      }
      FanOut(ioc, kDrained, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        d->pShutdownChain = nullptr;
        d->TaskFlags &= ~TV_TASKF_DRAIN_TIMED_OUT;  // only this drain's time-out counts
        TV_DrainLogicalDevice(child);
      });
      return;
    case kDrained: {
      uint32_t n = 0;
      for (uint32_t k = 0; k < w->ArrayCount && n < ioc->ExpectedChildren; k++) {
        TV_CoreLogicalDevice* d = ArrayOf(w, k);
        if (!d) continue;
        const uint32_t status = w->Iocs[n++]->Status;
        if (status == TV_STATUS_SUCCESS) w->Drained[k] = 1;
        Note(&w->Status, status);
        // Requests still in flight would outlive a change of the record.
        if (d->TaskFlags & TV_TASKF_DRAIN_TIMED_OUT) Note(&w->Status, TV_STATUS_TIMED_OUT);
        if (TV_TaskRunsAfterShutdown(d)) Note(&w->Status, TV_STATUS_BUSY);
      }
      if (w->Status != TV_STATUS_SUCCESS) {
        Undrain(w);
        End(ioc);
        return;
      }
      FanOut(ioc, kFlushed, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        d->pDrainIoc = nullptr;
        child->Lba = child->LineLba = 0;
        child->SectorCount = 0xFFFFFFFFu;
        TV_CacheFlushRegionBegin(child);
      });
      return;
    }
    case kFlushed: {
      ChangeArrays(w);
      TV_CorePhysicalDevice* disk = DiskOf(w);
      if (!disk) {
        Note(&w->Status, TV_STATUS_REFUSED);
        Commit(ioc);
        return;
      }
      const uint32_t result = TV_SetDriveWriteCacheRoutine ? TV_SetDriveWriteCacheRoutine(disk->DeviceHandle, 0x4000)
                                                          : TV_STATUS_UNAVAILABLE;
      if (result == TV_STATUS_SUCCESS)
        disk->DiskWriteCacheFlag |= TV_DISK_CACHE_ON | TV_DISK_CACHE_FOLLOWS_DEFAULT;
      else
        TV_PRINT("%s: SET FEATURES command to set Disk Write Cache Policy Failed. Failure Code = %d\n",
                 "TV_InitializeDevice", result);
      if (w->Type == kInitialisedDisk) {
        disk->Type = TV_PHYS_UNKNOWN;
        disk->Marks = 0;
      }
      TV_ClearMetaData(DiskChild(ioc, disk, kWiped));
      return;
    }
    case kWiped: {
      const uint32_t status = w->Iocs[0]->Status;
      Note(&w->Status, status);
      TV_CorePhysicalDevice* disk = DiskOf(w);
      // Only a disk whose metadata area is zero becomes a member.
      if (w->Type == kInitialisedDisk || status != TV_STATUS_SUCCESS || !disk) {
        Commit(ioc);
        return;
      }
      disk->Features = (disk->Features & 0xFFFF0000u) | kFeaturesOfCleanDisk;  // the reported half stays
      disk->Marks = 0;
      TV_WriteTessavonBootRecord(DiskChild(ioc, disk, kBootRecord));
      return;
    }
    case kBootRecord:
      Note(&w->Status, w->Iocs[0]->Status);
      Commit(ioc);
      return;
    case kCommitted:
      Note(&w->Status, w->Iocs[0]->Status);
      End(ioc);
      return;
    default:
      return;
  }
}

void DiskGranted(TV_IOC* ioc) {
  ioc->lockCode = kLockCode;
  ioc->PathFlags |= TV_PATH_ADAPTER_PAUSE_WANTED;
  Next(ioc, kLocked);
  TV_GetConfigWriteLock(ioc, 1);
}

// ---- The list --------------------------------------------------------------------------------------

void ListDone(TV_IOC* command) {
  auto* list = static_cast<InitList*>(command->pCallArgs);
  for (uint32_t i = 0; i < list->Count; i++) {
    Note(&list->Status, list->Disks[i].Status);
    TV_FreeIoc(list->Iocs[i]);
  }
  const uint32_t status = list->Status;
  command->Callback = list->SavedCallback;
  command->State = list->SavedState;
  command->pCallArgs = list->SavedCallArgs;
  TV_FREE(list->Iocs);
  TV_FREE(list->Disks);
  TV_FREE(list->ListIds);
  TV_FREE(list);
  command->Status = status;
  command->Callback(command);
}

void DiskBack(TV_IOC* child) {
  InitDisk* w = DiskWorkOf(child);
  w->Status = child->Status;
  TV_ChildIoDone(child);
}

void ListGranted(TV_IOC* command) {
  auto* list = static_cast<InitList*>(command->pCallArgs);
  command->ExpectedChildren = list->Count;
  command->ChildrenCompletedIo = 0;
  command->Callback = ListDone;
  for (uint32_t i = 0; i < list->Count; i++) {
    TV_IOC* child = list->Iocs[i];
    InitDisk* w = &list->Disks[i];
    const TV_CorePhysicalDevice* disk = DiskOf(w);
    child->pParent = command;
    child->pCallArgs = nullptr;
    child->Lba = 0;
    child->Flags = TV_IOC_WRITE;
    child->SectorCount = 0;
    child->Status = TV_STATUS_SUCCESS;
    child->PathFlags = 0;
    child->Callback = DiskBack;
    if (disk) {
      child->DeviceKey = TV_DiskIocKey(disk);
      TV_PostDiskEvent(kEventDiskInitialised, disk, 0);
    }
    TV_InitializeDevice(child);
  }
}

void ResumeAdapter(void) {
  if (!TV_ResumeAfterInitialize) return;
  TV_ResumeAfterInitialize = 0;
  if (TV_HW_CMN_Adapter.ResumeAdapter) TV_HW_CMN_Adapter.ResumeAdapter(0);
}

void Refuse(TV_IOC* command, uint32_t status) {
  command->Status = status;
  TV_ScheduleCallback(command);
}

}  // namespace

void TV_InitializeDevice(TV_IOC* ioc) {
  InitDisk* w = DiskWorkOf(ioc);
  const TV_CorePhysicalDevice* disk = DiskOf(w);
  w->SavedCallback = ioc->Callback;
  w->Status = TV_STATUS_SUCCESS;
  if (!disk) {  // an unknown id: nothing is written
    ioc->Status = TV_STATUS_REFUSED;
    TV_ScheduleCallback(ioc);
    return;
  }
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (UsesDisk(TV_CoreLogicalDeviceTable[h], disk)) w->Arrays[w->ArrayCount++] = static_cast<uint16_t>(h);
  w->IocCount = w->ArrayCount ? w->ArrayCount : 1;
  w->Iocs = static_cast<TV_IOC**>(TV_MALLOC(w->IocCount * sizeof(TV_IOC*)));
  if (!w->Iocs) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  memset(w->Iocs, 0, w->IocCount * sizeof(TV_IOC*));
  ioc->Callback = DiskGranted;
  TV_GetIocs(ioc, w->Iocs, w->IocCount);
}

void TV_InitializeDeviceList(TV_IOC* command) {
  ResumeAdapter();  // the pause of the command ends whatever follows
  const auto* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t bytes = TV_ConfigWrittenBytes(command);
  const uint32_t count = block && bytes >= kEntriesAt ? Word(block + kCountAt) : 0;
  if (count == 0 || count > (bytes - kEntriesAt) / kEntryBytes) {
    TV_PRINT("TV_InitializeDeviceList: %d disk entries do not fit the request\n", count);
    Refuse(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  auto* list = static_cast<InitList*>(TV_MALLOC(sizeof(InitList)));
  auto* ids = list ? static_cast<uint64_t*>(TV_MALLOC(count * sizeof(uint64_t))) : nullptr;
  if (!ids) {
    if (list) TV_FREE(list);
    Refuse(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(list, 0, sizeof *list);
  list->Status = TV_STATUS_SUCCESS;
  list->ListIds = ids;
  list->ListCount = count;
  for (uint32_t i = 0; i < count; i++) {
    memcpy(&ids[i], block + kEntriesAt + i * kEntryBytes, sizeof ids[i]);
    if (TV_FindPhysicalDeviceById(ids[i]) && list->Count < TV_MAX_LOGICAL_DEVICES)
      list->Count++;
    else
      Note(&list->Status, TV_STATUS_REFUSED);  // an unknown disk: nothing is written for it
  }
  list->Disks = list->Count ? static_cast<InitDisk*>(TV_MALLOC(list->Count * sizeof(InitDisk))) : nullptr;
  list->Iocs = list->Count ? static_cast<TV_IOC**>(TV_MALLOC(list->Count * sizeof(TV_IOC*))) : nullptr;
  if (list->Count && (!list->Disks || !list->Iocs)) {
    if (list->Disks) TV_FREE(list->Disks);
    if (list->Iocs) TV_FREE(list->Iocs);
    TV_FREE(ids);
    TV_FREE(list);
    Refuse(command, TV_STATUS_NO_MEMORY);
    return;
  }
  uint32_t n = 0;
  const uint32_t type = Word(block + kTypeAt);
  for (uint32_t i = 0; i < count && n < list->Count; i++) {
    if (!TV_FindPhysicalDeviceById(ids[i])) continue;
    InitDisk& w = list->Disks[n++];
    memset(&w, 0, sizeof w);
    w.List = list;
    w.Id = ids[i];
    w.Type = type;
    w.Status = TV_STATUS_SUCCESS;
  }
  list->SavedCallback = command->Callback;
  list->SavedState = command->State;
  list->SavedCallArgs = command->pCallArgs;
  command->pCallArgs = list;
  if (list->Count == 0) {
    command->Callback = ListDone;
    TV_ScheduleCallback(command);
    return;
  }
  command->Callback = ListGranted;
  TV_GetIocs(command, list->Iocs, list->Count);
}
