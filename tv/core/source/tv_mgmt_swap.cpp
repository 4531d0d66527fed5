// Write command 40: two arrays trade their handles (their slots in the array table and the driver
// table). Both tasks are shut down under the configuration write lock (without keeping their task
// logs), the lock given up while they end and taken again; both arrays are drained and their
// caches written back, then every line the cache still holds for either handle is dropped, so no
// line of one array is found under the other's handle. Host requests held meanwhile fail with 25;
// the records trade places, their targets follow, copy links are pointed at the moved records, the
// other array of a copy pair (drained with its partner) is given back and the configuration is
// committed. Child 0 works for the first array, child 1 for the second.
// States of the command IOC, in the order they run:
//   start (request, IOCs) -> 2 lock -> 3 task shutdowns, lock given up -> 8 lock again ->
//   69 re-checks, drains -> 7 re-checks, write-back -> 58 discard -> 153 swap, commit -> 291 end.
#include <cstring>
#include <initializer_list>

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

constexpr uint32_t kLockCode = 4662, kReleaseLine = 4714, kRelockCode = 4726, kEndReleaseLine = 4997;
constexpr uint32_t kEntriesAt = 32, kEntryBytes = 16;

enum : uint32_t {
  kLocked = 2,
  kTasksDown = 8,
  kRelocked = 69,
  kDrained = 7,
  kWrittenBack = 58,
  kSwap = 153,
  kEnd = 291,
};

struct SwapWork {
  TV_MgmtCaller Caller;
  TV_IOC* Iocs[2];
  TV_DeviceKey Keys[2];
  uint8_t Drained[2];
  uint32_t Status;
  // The other array of a copy pair, drained beside one of the two (by its ID: handles move).
  uint64_t Partners[4];
  uint32_t PartnerCount;
};

SwapWork* WorkOf(TV_IOC* command) { return static_cast<SwapWork*>(command->pCallArgs); }

TV_CoreLogicalDevice* DeviceOf(SwapWork* w, uint32_t k) { return TV_MgmtNamedArray(w->Keys[k]); }

void Step(TV_IOC* command);

void Next(TV_IOC* command, uint32_t state) {
  command->State = state;
  command->Callback = Step;
}

void ChildBack(TV_IOC* child) { TV_ChildIoDone(child); }

// Starts `start` on the child of each array still in place; the command goes on in `state` when
// all are back, at once through the queue when none is.
template <typename Start>
void FanOut(TV_IOC* command, uint32_t state, Start start) {
  SwapWork* w = WorkOf(command);
  uint32_t n = 0;
  bool picked[2] = {};
  for (uint32_t k = 0; k < 2; k++) {
    if (!DeviceOf(w, k)) continue;
    TV_IOC* child = w->Iocs[k];
    child->pParent = command;
    child->LockHandle = command->LockHandle;
    child->Flags2 = 0;
    child->PathFlags = 0;
    child->Status = TV_STATUS_SUCCESS;
    child->Callback = ChildBack;
    picked[k] = true;
    n++;
  }
  command->ExpectedChildren = n;
  command->ChildrenCompletedIo = 0;
  Next(command, state);
  if (n == 0) {
    TV_ScheduleCallback(command);
    return;
  }
  for (uint32_t k = 0; k < 2; k++)
    if (picked[k]) start(w->Iocs[k], DeviceOf(w, k));
}

bool Held(const TV_CoreLogicalDevice* d) {
  const uint32_t h = d->Key.DeviceHandle;
  return d->pDrainIoc || (d->TaskFlags & (TV_TASKF_DRAINING | TV_TASKF_DRAINED)) || TV_HoldDriversIn(h);
}

// A drain of one array of a copy pair holds the other one too: the arrays of a pair that are not
// among the two, and that nothing held before, are noted so that the end gives them back.
void NotePartners(SwapWork* w) {
  w->PartnerCount = 0;
  for (uint32_t k = 0; k < 2; k++) {
    const TV_CoreLogicalDevice* d = DeviceOf(w, k);
    if (!d || d->TaskKind != TV_TASK_COPY) continue;
    for (const uint64_t id : {d->CopySourceId, d->CopyTargetId}) {
      if (id == 0 || id == w->Keys[0].DeviceId || id == w->Keys[1].DeviceId) continue;
      const TV_CoreLogicalDevice* p = TV_LdOfHandle(static_cast<uint32_t>(TV_FindLogicalHandleById(id) & 0x7FFF));
      bool noted = false;
      for (uint32_t i = 0; i < w->PartnerCount; i++) noted = noted || w->Partners[i] == id;
      if (p && !noted && !Held(p) && w->PartnerCount < 4) w->Partners[w->PartnerCount++] = id;
    }
  }
}

void UndrainPartners(SwapWork* w) {
  for (uint32_t i = 0; i < w->PartnerCount; i++) {
    TV_CoreLogicalDevice* p =
        TV_LdOfHandle(static_cast<uint32_t>(TV_FindLogicalHandleById(w->Partners[i]) & 0x7FFF));
    if (p && Held(p)) TV_MgmtUndrain(p);
  }
  w->PartnerCount = 0;
}

void End(TV_IOC* command) {
  SwapWork* w = WorkOf(command);
  for (TV_IOC* child : w->Iocs) TV_MgmtFreeChild(child);
  const uint32_t status = w->Status;
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w);
  TV_ReleaseConfigWriteLock(command, kEndReleaseLine);
  TV_MgmtReturnToCaller(command, caller, status);
}

// The swap will not happen: drained arrays get their drivers and held requests back.
void GiveUp(TV_IOC* command, uint32_t status) {
  SwapWork* w = WorkOf(command);
  for (uint32_t k = 0; k < 2; k++)
    if (TV_CoreLogicalDevice* d = DeviceOf(w, k); d && w->Drained[k]) TV_MgmtUndrain(d);
  UndrainPartners(w);
  TV_PRINT("TV_SwapDeviceHandles: handles not swapped, status %d\n", status);
  w->Status = status;
  End(command);
}

// A target record carries the key of the array whose layout it holds: its own array's, or for a
// copy the copy target's.
void FollowKeys() {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* x = TV_CoreLogicalDeviceTable[h];
    TV_CoreLogicalDevice* target = x ? x->TransformPartner : nullptr;
    if (!target) continue;
    const uint64_t handle = target->Key.DeviceId == x->Key.DeviceId ? h : TV_FindLogicalHandleById(target->Key.DeviceId);
    if (const TV_CoreLogicalDevice* owner = TV_LdOfHandle(static_cast<uint32_t>(handle & 0xFFFF))) target->Key = owner->Key;
  }
}

// Both arrays are drained and hold nothing in the cache: the records trade places.
void Swap(TV_IOC* command) {
  SwapWork* w = WorkOf(command);
  TV_CoreLogicalDevice* a = DeviceOf(w, 0);
  TV_CoreLogicalDevice* b = DeviceOf(w, 1);
  const uint32_t ha = w->Keys[0].DeviceHandle, hb = w->Keys[1].DeviceHandle;
  const TV_DriverRow failing = {TV_FailIoDriver, TV_FailIoDriver, TV_FailIoDriver, TV_FailIoDriver};
  TV_DriverTable[ha] = failing;
  TV_DriverTable[hb] = failing;
  TV_MgmtResubmitHeldIos(a, ha);
  TV_MgmtResubmitHeldIos(b, hb);
  a->pDrainIoc = b->pDrainIoc = nullptr;
  a->TaskFlags &= ~TV_TASKF_DRAINED;
  b->TaskFlags &= ~TV_TASKF_DRAINED;
  a->Key.DeviceHandle = static_cast<uint16_t>(hb);
  b->Key.DeviceHandle = static_cast<uint16_t>(ha);
  TV_CoreLogicalDeviceTable[ha] = b;
  TV_CoreLogicalDeviceTable[hb] = a;
  FollowKeys();
  TV_LdSelectIoDispatch(ha);
  TV_LdSelectIoDispatch(hb);
  TV_RepointCopyPeers(b);
  TV_RepointCopyPeers(a);
  UndrainPartners(w);  // with its peer pointed at the moved record
  TV_PRINT("TV_SwapDeviceHandles: handles %d and %d swapped\n", ha, hb);
  Next(command, kEnd);
  TV_MgmtCommitOnChild(command, w->Iocs[0]);
}

void Step(TV_IOC* command) {
  SwapWork* w = WorkOf(command);
  switch (command->State) {
    case kLocked:
      FanOut(command, kTasksDown, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        TV_MgmtAimAtArray(child, d);
        TV_ShutdownLogicalDeviceTask(child, 0);
      });
      TV_ReleaseConfigWriteLock(command, kReleaseLine);  // the tasks need it to end
      return;
    case kTasksDown:
      command->lockCode = kRelockCode;
      Next(command, kRelocked);
      TV_GetConfigWriteLock(command, 1);
      return;
    case kRelocked:
      if (!DeviceOf(w, 0) || !DeviceOf(w, 1)) {  // one went while the lock was given up
        GiveUp(command, TV_STATUS_INVALID_REQUEST);
        return;
      }
      for (uint32_t k = 0; k < 2; k++)
        if (TV_TaskRunsAfterShutdown(DeviceOf(w, k))) {
          GiveUp(command, TV_STATUS_BUSY);
          return;
        }
      NotePartners(w);
      FanOut(command, kDrained, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        d->pShutdownChain = nullptr;
        d->TaskFlags &= ~TV_TASKF_DRAIN_TIMED_OUT;  // only this drain's time-out counts
        TV_MgmtAimAtArray(child, d);
        TV_DrainLogicalDevice(child);
      });
      return;
    case kDrained: {
      uint32_t status = TV_STATUS_SUCCESS;
      for (uint32_t k = 0; k < 2; k++) {
        const uint32_t outcome = TV_MgmtDrainOutcome(DeviceOf(w, k), w->Iocs[k]->Status);
        w->Drained[k] = w->Iocs[k]->Status != TV_STATUS_NO_MEMORY;
        if (outcome != TV_STATUS_SUCCESS && status == TV_STATUS_SUCCESS) status = outcome;
      }
      if (status != TV_STATUS_SUCCESS) {
        GiveUp(command, status);
        return;
      }
      FanOut(command, kWrittenBack, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        TV_MgmtAimAtArray(child, d);
        TV_MgmtWriteBackArray(child);
      });
      return;
    }
    case kWrittenBack:
      // A line that could not be written stays dirty: dropping it would lose the host's data.
      for (TV_IOC* child : w->Iocs)
        if (child->Status != TV_STATUS_SUCCESS) {
          GiveUp(command, child->Status);
          return;
        }
      FanOut(command, kSwap, [](TV_IOC* child, TV_CoreLogicalDevice* d) {
        TV_MgmtAimAtArray(child, d);
        TV_MgmtDiscardArrayLines(child);
      });
      return;
    case kSwap:
      if (!DeviceOf(w, 0) || !DeviceOf(w, 1)) {
        GiveUp(command, TV_STATUS_INVALID_REQUEST);
        return;
      }
      Swap(command);
      return;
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

}  // namespace

void TV_SwapDeviceHandles(TV_IOC* command) {
  const uint8_t* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  if (!block || TV_ConfigWrittenBytes(command) < kEntriesAt + 2 * kEntryBytes) {
    TV_MgmtContinue(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  auto* w = static_cast<SwapWork*>(TV_MALLOC(sizeof(SwapWork)));
  if (!w) {
    TV_MgmtContinue(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w, 0, sizeof *w);
  w->Keys[0] = TV_KeyOfHostEntry(block + kEntriesAt);
  w->Keys[1] = TV_KeyOfHostEntry(block + kEntriesAt + kEntryBytes);
  if (w->Keys[0].DeviceId == w->Keys[1].DeviceId || w->Keys[0].DeviceId == 0 || w->Keys[1].DeviceId == 0 ||
      !TV_MgmtNamedArray(w->Keys[0]) || !TV_MgmtNamedArray(w->Keys[1])) {
    TV_PRINT("TV_SwapDeviceHandles: the entries do not name two arrays\n");
    TV_FREE(w);
    TV_MgmtContinue(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  w->Status = TV_STATUS_SUCCESS;
  w->Caller = TV_MgmtParkCaller(command, w, Granted);
  TV_GetIocs(command, w->Iocs, 2);
}

// The copy task's working record names both arrays of the pair by handle too.
void TV_RepointCopyPeers(TV_CoreLogicalDevice* p) {
  if (!p) return;
  if (p->TaskKind == TV_TASK_COPY && p->pTransform && p->CopySourceId == p->Key.DeviceId)
    p->pTransform->CopyOwnHandle = p->Key.DeviceHandle;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* x = TV_CoreLogicalDeviceTable[h];
    if (!x || x->CopyTargetId == 0 || x->CopyTargetId != p->Key.DeviceId) continue;
    if (x == p) {
      x->CopyPeer = nullptr;
      continue;
    }
    x->CopyPeer = p;
    if (x->TaskKind == TV_TASK_COPY && x->pTransform) x->pTransform->CopyPeerHandleCopy = p->Key.DeviceHandle;
  }
}
