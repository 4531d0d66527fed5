// Changes to an array that may only be made with no host request in flight on it, each run on one
// child IOC of the caller: the flush of a per-array flush request, the cache policy, the option
// bits, the preferred element of a mirror, forcing the elements back online, and removing a task
// that does not run. Host requests that arrive meanwhile are held by the drain's hold drivers and
// restarted, in arrival order, when the step reinstalls the array's drivers.
// States of the child, in the order they run:
//   lock (a task removal outside the lock) -> wait for another owner's drain -> drain -> flush the
//   array's cache -> flush the members' disk caches (flush requests) -> change the record ->
//   reinstall and release -> end (the lock given back when the child took it, the child freed,
//   the caller resumed).
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/element_errors.h"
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

enum TV_DrainStepKind : uint32_t {
  kFlushRequest,
  kCachePolicy,
  kOptions,
  kPreferElement,
  kForceOnline,
  kRemoveTask,
  kTouchedMap,
};

enum : uint32_t {
  kLocked = 1,
  kDrained,
  kFlushed,
  kMemberFlushed,
  kMapCleared,
  kReinstall,
  kMemberCommitted,
  kOtherDrain,
};

#define TV_OPTION_SCAN_EVENTS 0x4000000u    // the option word reports the scan bit's new value
#define TV_OPTION_PRESENT_EVENTS 0x2000000u  // ... and the presentation bit's
#define TV_REMOVE_TASK_LOCK_CODE 460u
#define TV_REMOVE_TASK_RELEASE_LINE 534u

struct TV_DrainStepWork {
  TV_IOC* Caller;
  TV_MgmtCaller Parked;  // given back as soon as the child is granted
  TV_IOC* Child;
  uint32_t Kind;
  uint32_t Value;  // the request's word at offset 28
  uint32_t Handle;
  uint32_t Status;
  uint32_t Drain;      // the step drains the array
  uint32_t HeldBefore;  // another drain (a configuration sequence's) held the array already: it releases it
  uint32_t TookLock;   // the child holds the lock of its own
  uint32_t NextMember;  // member-flush cursor over the spans' elements
  uint64_t Looks;       // at another drain that holds the array
};

TV_DrainStepWork* TV_WorkOf(TV_IOC* child) { return static_cast<TV_DrainStepWork*>(child->pCallArgs); }

void TV_DrainStepRun(TV_IOC* child);

void TV_DrainStepNext(TV_IOC* child, uint32_t state) {
  child->State = state;
  child->Callback = TV_DrainStepRun;
}

void TV_DrainStepNote(TV_DrainStepWork* w, uint32_t status) {
  if (status != TV_STATUS_SUCCESS && w->Status == TV_STATUS_SUCCESS) w->Status = status;
}

// The caller goes on with the step's status; the options step then reports the new options.
void TV_DrainStepEnd(TV_IOC* child) {
  TV_DrainStepWork* w = TV_WorkOf(child);
  if (w->TookLock) TV_ReleaseConfigWriteLock(child, TV_REMOVE_TASK_RELEASE_LINE);
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  TV_FreeIoc(child);
  TV_IOC* caller = w->Caller;
  const uint32_t kind = w->Kind, status = w->Status;
  TV_FREE(w);
  caller->Status = status;
  if (kind == kOptions && status == TV_STATUS_SUCCESS) {
    TV_RebuildLogicalSummaryList();
    TV_SetControllerStatus(5, TV_Services->ControllerStatus);
  }
  caller->Callback(caller);
}

void TV_DrainStepGranted(TV_IOC* caller) {
  auto* w = static_cast<TV_DrainStepWork*>(caller->pCallArgs);
  caller->Callback = w->Parked.Callback;
  caller->State = w->Parked.State;
  caller->pCallArgs = w->Parked.CallArgs;
  TV_IOC* child = w->Child;
  child->pParent = caller;
  child->pCallArgs = w;
  child->Handle = static_cast<uint16_t>(w->Handle);
  child->Route = 0;
  child->DeviceKey = w->Handle;
  child->Flags = caller->Flags & TV_IOC_4K;
  child->Status = TV_STATUS_SUCCESS;
  child->PathFlags = 0;
  if (w->Kind == kRemoveTask && !TV_IsConfigWriteLockOwner(caller)) {
    w->TookLock = 1;
    child->lockCode = TV_REMOVE_TASK_LOCK_CODE;
    TV_DrainStepNext(child, kLocked);
    TV_GetConfigWriteLock(child, 0);
    return;
  }
  child->State = kLocked;
  TV_DrainStepRun(child);
}

// Starts the step on a child of the caller; without memory the caller goes on with 48.
void TV_DrainStepBegin(TV_IOC* caller, uint32_t kind, uint32_t handle, uint32_t value, uint32_t drain) {
  auto* w = static_cast<TV_DrainStepWork*>(TV_MALLOC(sizeof(TV_DrainStepWork)));
  if (!w) {
    caller->Status = TV_STATUS_NO_MEMORY;
    caller->Callback(caller);
    return;
  }
  memset(w, 0, sizeof *w);
  w->Caller = caller;
  w->Kind = kind;
  w->Handle = handle;
  w->Value = value;
  w->Drain = drain;
  w->Status = TV_STATUS_SUCCESS;
  w->Parked = TV_MgmtParkCaller(caller, w, TV_DrainStepGranted);
  TV_GetIocs(caller, &w->Child, 1);
}

struct TV_FlushMember {
  TV_CoreLogicalDevice* Layout;
  const TV_CoreLogicalElement* Element;
};

// The layouts whose disks hold the array's data: its own, and while a task runs its target's (what
// moved, and the host's writes there since) and its copy peer's (the host's writes mirrored). The
// cursor's member over them in turn; false past the last. A disk an earlier layout holds is
// flushed with it.
bool TV_FlushMemberAt(TV_CoreLogicalDevice* d, uint32_t i, TV_FlushMember* m) {
  TV_CoreLogicalDevice* const layouts[] = {d, d ? d->TransformPartner : nullptr, d ? d->CopyPeer : nullptr};
  for (uint32_t k = 0; k < 3; k++) {
    TV_CoreLogicalDevice* l = layouts[k];
    for (uint32_t j = 0; j < k; j++)
      if (layouts[j] == l) l = nullptr;
    const uint32_t n = l && l->SpanTable ? l->SpanCount * l->ElementsPerSpan : 0;
    if (i >= n) {
      i -= n;
      continue;
    }
    m->Layout = l;
    m->Element = TV_LdElement(l, i / l->ElementsPerSpan, i % l->ElementsPerSpan);
    for (uint32_t j = 0; j < k && m->Element; j++)
      if (TV_LdHasElementOnDisk(layouts[j], m->Element->Key.DeviceId)) m->Element = nullptr;
    return true;
  }
  return false;
}

// The member disks' write caches: what the region flush wrote must outlast a power cut.
void TV_FlushNextMember(TV_IOC* child) {
  TV_DrainStepWork* w = TV_WorkOf(child);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
  TV_FlushMember m;
  while (TV_FlushMemberAt(d, w->NextMember, &m)) {
    w->NextMember++;
    const TV_CoreLogicalElement* e = m.Element;
    if (!e || TV_ElementIsMissing(e) || (e->Key.DeviceHandle == 0 && e->Key.SubId == 0)) continue;
    child->DeviceKey = e->Key.DeviceHandle | static_cast<uint64_t>(e->Key.SubId) << 16;
    child->Flags = TV_IOC_FLUSH;
    TV_DrainStepNext(child, kMemberFlushed);
    TV_FlushPhysicalDeviceCache(child);
    return;
  }
  child->DeviceKey = w->Handle;
  child->Flags = d && d->Is4K ? TV_IOC_4K : 0;
  if (w->Kind == kTouchedMap && d) {
    // Every member holds what the map marked: the whole map goes, on disk too.
    child->pLd = d;
    child->Flags2 = (child->Flags2 & ~TV_BITMAP_TIB_UNITS) | TV_BITMAP_CLEAR;
    child->LineLba = child->SavedLineLba = 0;
    child->SectorCount = child->SavedSectorCount = TV_BITMAP_WHOLE_DEVICE;
    child->Status = TV_STATUS_SUCCESS;
    TV_DrainStepNext(child, kMapCleared);
    TV_SetLogicalBitmap(child);
    return;
  }
  child->State = kReinstall;
  TV_DrainStepRun(child);
}

// A member whose cache flush failed may have lost what the array wrote to it: its element fails as
// under a failed write, and the flush goes on once that failure is committed (the survivors hold
// the data); it fails when the array cannot do without the member or the commit failed. A copy
// peer's member fails in the peer.
void TV_MemberFlushFailed(TV_IOC* child) {
  TV_DrainStepWork* w = TV_WorkOf(child);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
  TV_FlushMember m = {};
  const bool found = w->NextMember && TV_FlushMemberAt(d, w->NextMember - 1, &m) && m.Element;
  const uint32_t owner = found && d && m.Layout == d->CopyPeer ? m.Layout->Key.DeviceHandle : w->Handle;
  if (!found || !TV_LdFailElementsOnDisk(owner, m.Element->Key.DeviceId)) {
    TV_DrainStepNote(w, child->Status);
    TV_FlushNextMember(child);
    return;
  }
  child->Status = TV_STATUS_SUCCESS;
  child->DeviceKey = owner;  // the commit awaited is the array's
  TV_DrainStepNext(child, kMemberCommitted);
  if (!TV_WaitForDriveErrorCommit(child, TV_DrainStepRun)) TV_DrainStepRun(child);
}

uint32_t TV_ApplyOptions(TV_CoreLogicalDevice* d, uint32_t w) {
  d->ArrayFlags = w | (d->ArrayFlags & ~(w >> 16));
  const uint32_t handle = d->Key.DeviceHandle, level = TV_Services->ControllerStatus;
  if (w & TV_OPTION_SCAN_EVENTS)
    TV_PostEvent(level, (d->ArrayFlags & TV_ARRAY_NO_SCAN) ? 1117 : 1116, handle, 0, 0, 0, 0, 0, 0, 0);
  if (w & TV_OPTION_PRESENT_EVENTS)
    TV_PostEvent(level, (d->ArrayFlags & TV_ARRAY_NOT_PRESENTED) ? 1135 : 1136, handle, 0, 0, 0, 0, 0, 0, 0);
  return TV_STATUS_SUCCESS;
}

// Validated again with the failed, offline and updated marks of every element whose disk is present
// cleared: the validation itself clears only the offline and updated ones.
void TV_Revalidate(TV_CoreLogicalDevice* d) {
  for (uint32_t s = 0; d->SpanTable && s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      const TV_CorePhysicalDevice* disk = x && x->Key.DeviceId ? TV_FindPhysicalDeviceById(x->Key.DeviceId) : nullptr;
      if (disk && (disk->State == TV_PHYS_ONLINE || disk->State == TV_PHYS_SMART_ERROR))
        x->Flags &= ~(TV_ELEMENT_FAILED | TV_ELEMENT_FAILED_NOT_PERMANENT);
    }
  TV_ValidateLogicalDevice(d, 1, 0, 1);
}

// The device, and its target during a task, brought back; 3 when either stays offline.
uint32_t TV_BringOnline(TV_CoreLogicalDevice* d) {
  TV_CoreLogicalDevice* g = d->TransformPartner;
  if (!g) {
    TV_Revalidate(d);
    return TV_LdIsOffline(d) || d->State == TV_LD_OFFLINE ? TV_STATUS_FAILED : TV_STATUS_SUCCESS;
  }
  if (TV_LdIsOffline(d)) TV_Revalidate(d);
  if (TV_LdIsOffline(g)) TV_Revalidate(g);
  return TV_LdIsOffline(d) || TV_LdIsOffline(g) ? TV_STATUS_FAILED : TV_STATUS_SUCCESS;
}

// The change of the step, made while nothing runs on the array.
void TV_ChangeRecord(TV_IOC* child) {
  TV_DrainStepWork* w = TV_WorkOf(child);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
  if (!d) {
    TV_DrainStepNote(w, TV_STATUS_REFUSED);
    return;
  }
  switch (w->Kind) {
    case kCachePolicy:
      d->CacheSetting = w->Value;
      break;
    case kOptions:
      TV_DrainStepNote(w, TV_ApplyOptions(d, w->Value));
      break;
    case kPreferElement:
      if (w->Value > d->ElementsPerSpan) {
        TV_PRINT("TV_SetPreferElement: invalid element %d\n", w->Value);
        TV_DrainStepNote(w, TV_STATUS_INVALID_REQUEST);
      } else {
        d->PreferredReadCopy = w->Value;
      }
      break;
    case kForceOnline:
      TV_DrainStepNote(w, TV_BringOnline(d));
      break;
    default:
      break;
  }
}

void TV_DrainStepRun(TV_IOC* child) {
  TV_DrainStepWork* w = TV_WorkOf(child);
  switch (child->State) {
    case kLocked:
      if (w->Kind == kRemoveTask) {
        // The owner of the task is the array drained and changed.
        TV_CoreLogicalDevice* owner = TV_GetTaskOwnerDevice(w->Handle);
        if (owner) w->Handle = owner->Key.DeviceHandle;
        child->Handle = static_cast<uint16_t>(w->Handle);
        child->DeviceKey = w->Handle;
        child->pLd = owner;
        child->Flags2 |= TV_IOC2_LD_GIVEN;
      }
      if (!w->Drain) {
        child->State = kDrained;
        TV_DrainStepRun(child);
        return;
      }
      w->Looks = 0;
      child->State = kOtherDrain;
      [[fallthrough]];
    case kOtherDrain:
      // A drain that another owner runs (a host flush's, a step's, a sequence's) is waited for:
      // taken as drained, the step went on with its requests in flight and that drain never ended.
      if (TV_WaitForOtherDrain(child, w->Handle, &w->Looks, true, TV_DrainStepRun)) return;
      w->HeldBefore = TV_HoldDriversIn(w->Handle);
      TV_DrainStepNext(child, kDrained);
      TV_DrainLogicalDevice(child);
      return;
    case kDrained: {
      if (child->Status == TV_STATUS_NO_MEMORY) {  // not drained: nothing is changed
        TV_DrainStepNote(w, child->Status);
        TV_DrainStepEnd(child);
        return;
      }
      TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
      if (w->Kind == kForceOnline) {
        child->State = kReinstall;
        TV_DrainStepRun(child);
        return;
      }
      if (w->Kind == kRemoveTask) {
        TV_ClearTaskLog(w->Handle, 1);
        TV_DrainStepNext(child, kReinstall);
        child->Status = TV_STATUS_SUCCESS;
        if (d && d->TaskKind == TV_TASK_COPY)
          TV_CompleteCopyTaskStep(child);
        else
          TV_RemoveTransformUpdateDriver(child);
        return;
      }
      if (d && w->Kind == kFlushRequest) d->FlushTick = TV_DataRateSeconds;
      child->Lba = child->LineLba = 0;
      child->SectorCount = 0xFFFFFFFFu;
      child->DeviceKey = w->Handle;
      TV_DrainStepNext(child, kFlushed);
      TV_CacheFlushRegionBegin(child);
      return;
    }
    case kFlushed:
      TV_DrainStepNote(w, child->Status);
      if (w->Kind == kFlushRequest || w->Kind == kTouchedMap) {
        TV_FlushNextMember(child);
        return;
      }
      TV_ChangeRecord(child);
      child->State = kReinstall;
      TV_DrainStepRun(child);
      return;
    case kMemberFlushed:
      if (child->Status != TV_STATUS_SUCCESS) {
        TV_MemberFlushFailed(child);
        return;
      }
      TV_FlushNextMember(child);
      return;
    case kMemberCommitted:
      TV_DrainStepNote(w, child->Status);
      TV_FlushNextMember(child);
      return;
    case kMapCleared:
      child->Flags2 &= ~TV_BITMAP_CLEAR;
      TV_DrainStepNote(w, child->Status);
      child->State = kReinstall;
      TV_DrainStepRun(child);
      return;
    case kReinstall: {
      if (w->Kind == kForceOnline) TV_ChangeRecord(child);
      // Without a drain there is nothing held to give back (a flush request of an array that runs
      // a task leaves the task's region drivers in place).
      const TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
      if ((w->Drain && !w->HeldBefore) || (w->Kind == kForceOnline && d && !d->TransformPartner)) {
        TV_LdSelectIoDispatch(w->Handle);
        TV_ReleaseDrainQueue(w->Handle);
      }
      TV_DrainStepEnd(child);
      return;
    }
    default:
      TV_DrainStepNote(w, TV_STATUS_FAILED);
      TV_DrainStepEnd(child);
      return;
  }
}

uint32_t TV_RequestWord(const void* request) {
  uint32_t w = 0;
  if (request) memcpy(&w, static_cast<const uint8_t*>(request) + 28, sizeof w);
  return w;
}

// The steps that change an array's settings refuse an array with a task.
void TV_SettingStep(TV_IOC* ioc, const void* request, uint32_t kind) {
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d || d->TaskKind != TV_TASK_NONE) {
    ioc->Status = d ? TV_STATUS_TASK_ACTIVE : TV_STATUS_REFUSED;
    ioc->Callback(ioc);
    return;
  }
  const uint32_t value = TV_RequestWord(request);
  if (kind == kCachePolicy && (value & ~TV_POLICY_ARRAY_CACHE_BITS)) {
    // Every map adds the policy to its member requests' flags: a bit the stack does not know
    // would change what those requests are.
    TV_PRINT("TV_SetLogicalCachePolicy: unknown policy bits 0x%x\n", value & ~TV_POLICY_ARRAY_CACHE_BITS);
    ioc->Status = TV_STATUS_INVALID_REQUEST;
    ioc->Callback(ioc);
    return;
  }
  TV_DrainStepBegin(ioc, kind, handle, value, 1);
}

// An array that can keep no data: offline, or no member disk left.
bool TV_ArrayHoldsNoData(const TV_CoreLogicalDevice* d) {
  if (d->State == TV_LD_OFFLINE || TV_LdIsOffline(d)) return true;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (x && !TV_ElementIsMissing(x) && (x->Key.DeviceHandle || x->Key.SubId)) return false;
    }
  return true;
}

}  // namespace

void TV_DrainFlushLogicalDevice(TV_IOC* ioc) {
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d || TV_ArrayHoldsNoData(d)) {
    // A flush of what no disk keeps cannot succeed.
    ioc->Status = d ? TV_STATUS_UNAVAILABLE : TV_STATUS_REFUSED;
    ioc->Callback(ioc);
    return;
  }
  d->FlushTick = 0;
  TV_DrainStepBegin(ioc, kFlushRequest, handle, 0, d->TaskKind == TV_TASK_NONE);
}

void TV_SetLogicalCachePolicy(TV_IOC* ioc, const void* request) { TV_SettingStep(ioc, request, kCachePolicy); }

void TV_SetLogicalOptions(TV_IOC* ioc, const void* request) { TV_SettingStep(ioc, request, kOptions); }

void TV_SetPreferElement(TV_IOC* ioc, const void* request) { TV_SettingStep(ioc, request, kPreferElement); }

void TV_ForceLogicalOnline(TV_IOC* ioc) {
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d) {
    ioc->Status = TV_STATUS_REFUSED;
    ioc->Callback(ioc);
    return;
  }
  const TV_CoreLogicalDevice* g = d->TransformPartner;
  const bool offline = TV_LdIsOffline(d) || d->State == TV_LD_OFFLINE;
  const bool targetOffline = g && TV_LdIsOffline(g);
  if ((!g && d->State == TV_LD_NORMAL) || (g && !offline && !targetOffline)) {
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->Callback(ioc);
    return;
  }
  TV_DrainStepBegin(ioc, kForceOnline, handle, 0, !offline && !targetOffline);
}

void TV_DrainClearTouchedMap(TV_IOC* ioc) {
  TV_DrainStepBegin(ioc, kTouchedMap, static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF), 0, 1);
}

void TV_RemoveTaskNow(TV_IOC* ioc) {
  TV_DrainStepBegin(ioc, kRemoveTask, static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF), 0, 1);
}
