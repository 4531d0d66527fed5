// Write command 34: pauses, resumes or removes the background tasks of the listed arrays. Each
// array that an entry names gets one child; entries that name the same array, or arrays whose
// task has one owner (the two arrays of a copy pair), count once. A pause or removal only marks
// the task and waits on the owner's shutdown chain until the task has paused or ended, with the
// configuration write lock given up meanwhile; a resume restarts the task under the lock. The
// configuration is committed in any case; the command ends with the status of the last child in
// list order that failed, else with the commit's.
// States of the command IOC, in the order they run:
//   start (request, IOCs) -> 2 lock -> 3 children started (lock given up for pause and removal)
//   -> 151 lock again -> 290 commit -> 286 end.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kLockCode = 4316, kReleaseLine = 4425, kRelockCode = 4438, kEndReleaseLine = 4474;
constexpr uint32_t kSubcodeAt = 32, kCountAt = 40, kEntriesAt = 44, kEntryBytes = 16;
constexpr uint32_t kPause = 0x6000, kResume = 0x6001, kRemove = 0x6002;

enum : uint32_t {
  kLocked = 2,
  kRelock = 151,
  kCommit = 290,
  kEnd = 286,
};

struct ControlWork {
  TV_MgmtCaller Caller;
  uint32_t Subcode;
  uint32_t Count;     // entries, duplicates removed
  uint32_t IocCount;  // children: the entries that name an array, at least one for the commit
  TV_IOC** Iocs;
  uint32_t* ChildStatus;
  TV_DeviceKey* Keys;
};

ControlWork* WorkOf(TV_IOC* command) { return static_cast<ControlWork*>(command->pCallArgs); }

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The owner of the task of the array an id names; null when the id names none.
const TV_CoreLogicalDevice* OwnerById(uint64_t id) {
  const uint64_t handle = TV_FindLogicalHandleById(id);
  return (handle & 0xFFFF) ? TV_GetTaskOwnerDevice(static_cast<uint32_t>(handle & 0xFFFF)) : nullptr;
}

bool SameGroup(const TV_DeviceKey& a, const TV_DeviceKey& b) {
  if (a.DeviceId == b.DeviceId && a.DeviceHandle == b.DeviceHandle && a.SubId == b.SubId) return true;
  return OwnerById(a.DeviceId) == OwnerById(b.DeviceId);  // the same task, or neither names an array
}

void Step(TV_IOC* command);

void Next(TV_IOC* command, uint32_t state) {
  command->State = state;
  command->Callback = Step;
}

// A pause waits on the owner's shutdown chain until the task engine has paused the task.
void Pause(TV_IOC* child) {
  TV_CoreLogicalDevice* owner = TV_GetTaskOwnerDevice(child->Handle);
  if (!owner || !owner->TransformPartner || owner->TaskStatus != TV_TASK_RUNNING) {
    TV_MgmtContinue(child, TV_STATUS_FAILED);
    return;
  }
  owner->TaskFlags |= TV_TASKF_PAUSE;
  child->pWaitNext = nullptr;
  child->StartTick = TV_TickCount;
  TV_IOC** link = &owner->pShutdownChain;
  while (*link) link = &(*link)->pWaitNext;
  *link = child;
}

// A copy pair's task is its source's: a resume that names the target restarts it there.
void Resume(TV_IOC* child) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(child->Handle);
  const TV_CoreLogicalDevice* owner = d ? TV_GetTaskOwnerDevice(child->Handle) : nullptr;
  if (!d || d->TaskMarker == TV_TASK_RUNNING || owner->TaskMarker == TV_TASK_RUNNING) {
    TV_MgmtContinue(child, TV_STATUS_FAILED);
    return;
  }
  TV_MgmtAimAtArray(child, owner);
  TV_RestartTask(child);
}

void Remove(TV_IOC* child) {
  child->Flags2 = TV_IOC2_WAIT_FOR_END;
  TV_RemoveLogicalDeviceTask(child);
}

void StartChildren(TV_IOC* command) {
  ControlWork* w = WorkOf(command);
  TV_IOC* started[TV_MAX_LOGICAL_DEVICES];
  uint32_t n = 0;
  for (uint32_t i = 0; i < w->Count && n < w->IocCount; i++) {
    const TV_CoreLogicalDevice* d = TV_MgmtNamedArray(w->Keys[i]);
    if (!d) continue;
    TV_IOC* child = w->Iocs[n];
    TV_MgmtReadyChild(command, child);
    TV_MgmtAimAtArray(child, d);
    child->State = 8;
    started[n++] = child;
  }
  command->ExpectedChildren = n;
  command->ChildrenCompletedIo = 0;
  const bool resume = w->Subcode == kResume;
  Next(command, resume ? kCommit : kRelock);
  if (n == 0) {
    Next(command, kCommit);  // nothing to wait for: still under the lock
    TV_ScheduleCallback(command);
    return;
  }
  for (uint32_t k = 0; k < n; k++) {
    if (w->Subcode == kPause)
      Pause(started[k]);
    else if (resume)
      Resume(started[k]);
    else
      Remove(started[k]);
  }
  if (!resume) TV_ReleaseConfigWriteLock(command, kReleaseLine);  // the tasks need it to pause or end
}

void End(TV_IOC* command) {
  ControlWork* w = WorkOf(command);
  uint32_t status = TV_STATUS_SUCCESS;
  for (uint32_t k = 0; k < w->IocCount; k++)
    if (w->ChildStatus[k] != TV_STATUS_SUCCESS) status = w->ChildStatus[k];
  if (status == TV_STATUS_SUCCESS) status = w->Iocs[0]->Status;
  for (uint32_t k = 0; k < w->IocCount; k++) TV_MgmtFreeChild(w->Iocs[k]);
  if (TV_IsConfigWriteLockOwner(command)) TV_ReleaseConfigWriteLock(command, kEndReleaseLine);
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w->Iocs);
  TV_FREE(w);
  TV_MgmtReturnToCaller(command, caller, status);
}

void Step(TV_IOC* command) {
  ControlWork* w = WorkOf(command);
  switch (command->State) {
    case kLocked:
      StartChildren(command);
      return;
    case kRelock:
      command->lockCode = kRelockCode;
      Next(command, kCommit);
      TV_GetConfigWriteLock(command, 1);
      return;
    case kCommit:
      for (uint32_t k = 0; k < command->ExpectedChildren; k++) w->ChildStatus[k] = w->Iocs[k]->Status;
      Next(command, kEnd);
      TV_MgmtCommitOnChild(command, w->Iocs[0]);
      return;
    case kEnd:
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

}  // namespace

void TV_ControlDeviceTasks(TV_IOC* command) {
  const uint8_t* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t bytes = TV_ConfigWrittenBytes(command);
  if (!block || bytes < kEntriesAt) {
    TV_MgmtContinue(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  const uint32_t subcode = Word(block + kSubcodeAt), count = Word(block + kCountAt);
  if (count > (bytes - kEntriesAt) / kEntryBytes) {
    TV_PRINT("TV_ControlDeviceTasks: %d entries do not fit the request\n", count);
    TV_MgmtContinue(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  if (count == 0) {
    TV_ScheduleCallback(command);  // nothing asked: the status stays as it is
    return;
  }
  if (subcode != kPause && subcode != kResume && subcode != kRemove) {
    TV_PRINT("TV_ControlDeviceTasks: unknown subcode 0x%x\n", subcode);
    TV_MgmtContinue(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  auto* w = static_cast<ControlWork*>(TV_MALLOC(sizeof(ControlWork) + count * sizeof(TV_DeviceKey)));
  if (!w) {
    TV_MgmtContinue(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w, 0, sizeof *w);
  w->Subcode = subcode;
  w->Keys = reinterpret_cast<TV_DeviceKey*>(w + 1);
  for (uint32_t i = 0; i < count; i++) {
    const TV_DeviceKey key = TV_KeyOfHostEntry(block + kEntriesAt + i * kEntryBytes);
    bool seen = false;
    for (uint32_t j = 0; j < w->Count && !seen; j++) seen = SameGroup(w->Keys[j], key);
    if (!seen) w->Keys[w->Count++] = key;
  }
  for (uint32_t i = 0; i < w->Count; i++) w->IocCount += TV_MgmtNamedArray(w->Keys[i]) != nullptr;
  if (w->IocCount == 0) w->IocCount = 1;  // the commit's
  w->Iocs = static_cast<TV_IOC**>(TV_MALLOC(w->IocCount * (sizeof(TV_IOC*) + sizeof(uint32_t))));
  if (!w->Iocs) {
    TV_FREE(w);
    TV_MgmtContinue(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w->Iocs, 0, w->IocCount * (sizeof(TV_IOC*) + sizeof(uint32_t)));
  w->ChildStatus = reinterpret_cast<uint32_t*>(w->Iocs + w->IocCount);
  for (uint32_t k = 0; k < w->IocCount; k++) w->ChildStatus[k] = TV_STATUS_SUCCESS;
  w->Caller = TV_MgmtParkCaller(command, w, Granted);
  TV_GetIocs(command, w->Iocs, w->IocCount);
}
