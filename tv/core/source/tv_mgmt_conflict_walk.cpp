// TV_CheckConflictAllDevices: after each configuration group the read has every array that kept a
// pending version read from a disk (not from the memory copy) checked in turn, in handle order, on
// one child IOC.
// States, in the order they run: 1 the work block and the child -> 2 the next array's check ->
// 3 its check back (to 2 while arrays remain) -> release, resume the caller with the child's status.
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

enum : uint32_t { kChild = 1, kNext = 2, kBack = 3 };

struct TV_ConflictWalk {
  TV_IocCallback SavedCallback;
  void* SavedCallArgs;
  TV_IOC* Child;
  uint32_t SavedState;
  uint32_t NextHandle;  // where the walk resumes
};
static_assert(sizeof(TV_ConflictWalk) == 32);

TV_ConflictWalk* TV_WalkOf(TV_IOC* ioc) { return static_cast<TV_ConflictWalk*>(ioc->pCallArgs); }

bool TV_NeedsCheck(const TV_CoreLogicalDevice* array) {
  return array && (array->ConfigMarks & TV_CONFIG_MARK_PENDING_VERSION) && array->PendingVersion &&
         array->SourceKey.SubId != 0;
}

uint32_t TV_NextToCheck(uint32_t from) {
  while (from < TV_MAX_LOGICAL_DEVICES && !TV_NeedsCheck(TV_CoreLogicalDeviceTable[from])) from++;
  return from;
}

void TV_Next(TV_IOC* ioc);

void TV_Finish(TV_IOC* ioc) {
  TV_ConflictWalk* walk = TV_WalkOf(ioc);
  const uint32_t status = walk->Child ? walk->Child->Status : TV_STATUS_SUCCESS;
  const TV_IocCallback callback = walk->SavedCallback;
  const uint32_t state = walk->SavedState;
  void* const callArgs = walk->SavedCallArgs;
  if (walk->Child) TV_FreeIoc(walk->Child);
  TV_FREE(walk);
  TV_ResumeSaved(ioc, callback, state, callArgs, status, true);
}

void TV_Granted(TV_IOC* ioc) {
  TV_WalkOf(ioc)->Child->Status = TV_STATUS_SUCCESS;
  TV_Next(ioc);
}

void TV_Back(TV_IOC* child) { TV_Next(child->pParent); }

void TV_Next(TV_IOC* ioc) {
  TV_ConflictWalk* walk = TV_WalkOf(ioc);
  ioc->State = kNext;
  const uint32_t handle = TV_NextToCheck(walk->NextHandle);
  if (handle >= TV_MAX_LOGICAL_DEVICES) {
    TV_Finish(ioc);
    return;
  }
  walk->NextHandle = handle + 1;
  TV_IOC* child = walk->Child;
  child->pParent = ioc;
  child->Handle = static_cast<uint16_t>(handle);
  child->DeviceKey = handle;
  child->Flags = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = TV_Back;
  ioc->State = kBack;
  TV_CheckConflict(child);
}

}  // namespace

void TV_CheckConflictAllDevices(TV_IOC* ioc) {
  auto* walk = static_cast<TV_ConflictWalk*>(TV_MALLOC(sizeof(TV_ConflictWalk)));
  if (!walk) {
    TV_ScheduleCallback(ioc);
    return;
  }
  *walk = TV_ConflictWalk{ioc->Callback, ioc->pCallArgs, nullptr, ioc->State, 1};
  ioc->pCallArgs = walk;
  if (TV_NextToCheck(1) >= TV_MAX_LOGICAL_DEVICES) {
    TV_Finish(ioc);
    return;
  }
  ioc->State = kChild;
  ioc->Callback = TV_Granted;
  TV_GetIocs(ioc, &walk->Child, 1);
}
