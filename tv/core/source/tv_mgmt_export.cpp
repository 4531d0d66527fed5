// Write command 17: exports the listed arrays to another host. Their member disks get a
// configuration that holds only these arrays under a new random host serial in place of the
// controller's, then the arrays and their member disks leave this controller's model and the
// remaining configuration is written without them. An array that shares a disk with an array
// outside the list refuses the whole command. Each array's task is shut down (its task log kept
// for the other host) under the configuration write lock, the lock given up while the tasks end
// and taken again; each array is drained and its cache written back before anything is written.
// Whatever stops one array (a task that came back, a drain that timed out, a failed write-back or
// export commit) leaves every listed array as it was. One child IOC per named array carries the
// steps; the first child runs both commits.
// States of the command IOC, in the order they run:
//   start (request, IOCs) -> 2 lock -> 3 shared-disk check, task shutdowns, lock given up ->
//   8 lock again -> 69 re-checks, drains -> 7 re-checks, write-back -> 58 marks ->
//   74 export commit -> 75 removal, commit of the rest -> 256 end.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_store_private.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kLockCode = 3777, kReleaseLine = 3879, kRelockCode = 3891, kEndReleaseLine = 4161;
constexpr uint32_t kCountAt = 32, kEntriesAt = 36, kEntryBytes = 16;

enum : uint32_t {
  kLocked = 2,
  kTasksDown = 8,
  kRelocked = 69,
  kDrained = 7,
  kWrittenBack = 58,
  kExportCommit = 74,
  kExported = 75,
  kEnd = 256,
};

struct ExportWork {
  TV_MgmtCaller Caller;
  uint32_t Status;
  uint32_t IocCount;  // the entries that name an array
  TV_IOC** Iocs;
  uint8_t* Drained;
  // The request as the shared-disk check reads it: the count, then the keys.
  uint32_t Count;
  TV_DeviceKey Keys[1];
};

ExportWork* WorkOf(TV_IOC* command) { return static_cast<ExportWork*>(command->pCallArgs); }

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The array of the k-th child: the k-th entry that names one.
TV_CoreLogicalDevice* ArrayOf(ExportWork* w, uint32_t k) {
  for (uint32_t i = 0; i < w->Count; i++)
    if (TV_CoreLogicalDevice* d = TV_MgmtNamedArray(w->Keys[i]); d && k-- == 0) return d;
  return nullptr;
}

void Step(TV_IOC* command);

void Next(TV_IOC* command, uint32_t state) {
  command->State = state;
  command->Callback = Step;
}

// Starts `start` on the child of every named array; the command goes on in `state` when all are
// back, at once when none is.
template <typename Start>
void FanOut(TV_IOC* command, uint32_t state, Start start) {
  ExportWork* w = WorkOf(command);
  TV_CoreLogicalDevice* arrays[TV_MAX_LOGICAL_DEVICES];
  uint32_t n = 0;
  for (uint32_t k = 0; k < w->IocCount; k++) {
    TV_CoreLogicalDevice* d = ArrayOf(w, k);
    if (!d) break;
    TV_MgmtReadyChild(command, w->Iocs[n]);
    arrays[n++] = d;
  }
  command->ExpectedChildren = n;
  command->ChildrenCompletedIo = 0;
  Next(command, state);
  if (n == 0) {
    TV_ScheduleCallback(command);
    return;
  }
  for (uint32_t k = 0; k < n; k++) start(w->Iocs[k], arrays[k]);
}

void End(TV_IOC* command) {
  ExportWork* w = WorkOf(command);
  for (uint32_t k = 0; k < w->IocCount; k++) TV_MgmtFreeChild(w->Iocs[k]);
  const uint32_t status = w->Status;
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w->Iocs);
  TV_FREE(w);
  TV_ReleaseConfigWriteLock(command, kEndReleaseLine);
  TV_MgmtReturnToCaller(command, caller, status);
}

// Nothing is exported: drained arrays get their drivers and held requests back.
void GiveUp(TV_IOC* command, uint32_t status) {
  ExportWork* w = WorkOf(command);
  for (uint32_t k = 0; k < w->IocCount; k++)
    if (TV_CoreLogicalDevice* d = ArrayOf(w, k); d && w->Drained[k]) TV_MgmtUndrain(d);
  TV_PRINT("TV_ExportDevices: nothing exported, status %d\n", status);
  w->Status = status;
  End(command);
}

void Step(TV_IOC* command) {
  ExportWork* w = WorkOf(command);
  switch (command->State) {
    case kLocked:
      if (TV_RequestSharesDisks(&w->Count, sizeof(uint32_t) + w->Count * sizeof(TV_DeviceKey))) {
        TV_PRINT("TV_ExportDevices: a listed array shares a disk with an array not listed\n");
        w->Status = TV_STATUS_FAILED;
        End(command);
        return;
      }
      FanOut(command, kTasksDown, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        TV_MgmtAimAtArray(child, d);
        TV_ShutdownLogicalDeviceTask(child, 1);
      });
      TV_ReleaseConfigWriteLock(command, kReleaseLine);  // the tasks need it to end
      return;
    case kTasksDown:
      command->lockCode = kRelockCode;
      Next(command, kRelocked);
      TV_GetConfigWriteLock(command, 1);
      return;
    case kRelocked:
      for (uint32_t k = 0; k < w->IocCount; k++) {
        const TV_CoreLogicalDevice* d = ArrayOf(w, k);
        if (!d || TV_TaskRunsAfterShutdown(d)) {  // gone or running again while the lock was given up
          GiveUp(command, d ? TV_STATUS_BUSY : TV_STATUS_INVALID_REQUEST);
          return;
        }
      }
      FanOut(command, kDrained, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        d->pShutdownChain = nullptr;
        d->TaskFlags &= ~TV_TASKF_DRAIN_TIMED_OUT;  // only this drain's time-out counts
        TV_MgmtAimAtArray(child, d);
        TV_DrainLogicalDevice(child);
      });
      return;
    case kDrained: {
      uint32_t status = TV_STATUS_SUCCESS;
      for (uint32_t k = 0; k < w->IocCount; k++) {
        const uint32_t outcome = TV_MgmtDrainOutcome(ArrayOf(w, k), w->Iocs[k]->Status);
        w->Drained[k] = w->Iocs[k]->Status != TV_STATUS_NO_MEMORY;
        if (outcome != TV_STATUS_SUCCESS && status == TV_STATUS_SUCCESS) status = outcome;
      }
      if (status != TV_STATUS_SUCCESS) {
        GiveUp(command, status);
        return;
      }
      FanOut(command, kWrittenBack, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        d->pDrainIoc = nullptr;
        TV_MgmtAimAtArray(child, d);
        TV_MgmtWriteBackArray(child);
      });
      return;
    }
    case kWrittenBack:
      // Data the cache could not write would be missing on the other host.
      for (uint32_t k = 0; k < w->IocCount; k++)
        if (w->Iocs[k]->Status != TV_STATUS_SUCCESS) {
          GiveUp(command, w->Iocs[k]->Status);
          return;
        }
      TV_UnmarkDevicesForRescan(0, 1);
      for (uint32_t k = 0; k < w->IocCount; k++) TV_MarkDevicesForRescan(ArrayOf(w, k)->Key.DeviceHandle, 0);
      Next(command, kExportCommit);
      TV_ScheduleCallback(command);
      return;
    case kExportCommit:
      TV_AltHostSerial = TV_NewLogicalDeviceId();  // drawn like an array id: no array has it
      TV_AltHostMode = 1;
      Next(command, kExported);
      TV_MgmtCommitOnChild(command, w->Iocs[0]);
      return;
    case kExported: {
      TV_AltHostMode = 0;
      TV_MarkDevicesForRescan(0, 1);
      const uint32_t exported = w->Iocs[0]->Status;
      if (exported != TV_STATUS_SUCCESS) {  // the other host has nothing to read: nothing goes
        GiveUp(command, exported);
        return;
      }
      TV_CoreLogicalDevice* arrays[TV_MAX_LOGICAL_DEVICES];
      for (uint32_t k = 0; k < w->IocCount; k++) arrays[k] = ArrayOf(w, k);
      for (uint32_t k = 0; k < w->IocCount; k++) {
        const uint32_t handle = arrays[k]->Key.DeviceHandle;
        TV_UnmarkDevicesForRescan(handle, 0);
        TV_RemoveExportedDevice(handle);
        TV_LdSelectIoDispatch(handle);
      }
      Next(command, kEnd);
      TV_MgmtCommitOnChild(command, w->Iocs[0]);
      return;
    }
    case kEnd:
      w->Status = w->Iocs[0]->Status;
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

// The disk record that holds the element, first match of handle, sub id and id.
TV_CorePhysicalDevice** DiskLinkOf(const TV_CoreLogicalElement& element) {
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice** link = &TV_PhysicalDeviceList.pHead; *link && walked < TV_PhysicalDeviceList.Count;
       link = &(*link)->Next, walked++) {
    const TV_CorePhysicalDevice* disk = *link;
    if (disk->DeviceHandle == element.Key.DeviceHandle && disk->SubId == element.Key.SubId &&
        disk->DeviceId == element.Key.DeviceId)
      return link;
  }
  return nullptr;
}

}  // namespace

void TV_ExportDevices(TV_IOC* command) {
  const uint8_t* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t bytes = TV_ConfigWrittenBytes(command);
  const uint32_t count = block && bytes >= kEntriesAt ? Word(block + kCountAt) : 0;
  if (!block || bytes < kEntriesAt || count > (bytes - kEntriesAt) / kEntryBytes) {
    TV_PRINT("TV_ExportDevices: %d entries do not fit the request\n", count);
    TV_MgmtContinue(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  if (count == 0) {
    TV_ScheduleCallback(command);  // nothing asked: the status stays as it is
    return;
  }
  auto* w = static_cast<ExportWork*>(TV_MALLOC(sizeof(ExportWork) + count * sizeof(TV_DeviceKey)));
  if (!w) {
    TV_MgmtContinue(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w, 0, sizeof *w);
  // An entry equal to an earlier one is dropped: each array goes once.
  for (uint32_t i = 0; i < count; i++) {
    const TV_DeviceKey key = TV_KeyOfHostEntry(block + kEntriesAt + i * kEntryBytes);
    bool seen = false;
    for (uint32_t j = 0; j < w->Count && !seen; j++) seen = TV_DeviceKeyEqual(&w->Keys[j], &key);
    if (!seen) w->Keys[w->Count++] = key;
  }
  for (uint32_t i = 0; i < w->Count; i++) w->IocCount += TV_MgmtNamedArray(w->Keys[i]) != nullptr;
  if (w->IocCount == 0) {  // nothing to export, nothing to commit
    TV_FREE(w);
    TV_MgmtContinue(command, TV_STATUS_SUCCESS);
    return;
  }
  w->Iocs = static_cast<TV_IOC**>(TV_MALLOC(w->IocCount * (sizeof(TV_IOC*) + 1)));
  if (!w->Iocs) {
    TV_FREE(w);
    TV_MgmtContinue(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w->Iocs, 0, w->IocCount * (sizeof(TV_IOC*) + 1));
  w->Drained = reinterpret_cast<uint8_t*>(w->Iocs + w->IocCount);
  w->Status = TV_STATUS_SUCCESS;
  w->Caller = TV_MgmtParkCaller(command, w, Granted);
  TV_GetIocs(command, w->Iocs, w->IocCount);
}

uint32_t TV_RemoveExportedDevice(uint32_t handle) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d) return 0;
  // The member disks leave the model with the array: the other host owns them now.
  for (uint32_t s = 0; d->SpanTable && s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      TV_CorePhysicalDevice** link = DiskLinkOf(d->SpanTable[s][e]);
      if (!link) continue;
      TV_CorePhysicalDevice* disk = *link;
      *link = disk->Next;
      TV_FREE(disk);
      if (TV_PhysicalDeviceList.Count) TV_PhysicalDeviceList.Count--;
      if (TV_PhysicalDeviceList.OtherCount) TV_PhysicalDeviceList.OtherCount--;
    }
  TV_MgmtFreeArrayRecord(handle);
  return 1;
}
