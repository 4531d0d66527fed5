// Drains an array (both arrays of a copy pair) so that a management step can change it with no
// host request in flight. New requests are held by the hold drivers, which stay in the row until
// the step reinstalls the drivers and releases the held requests.
// States, in the order they run: start (request record, two IOCs) -> drain each side with its
// child -> done (every child back: free, restore the caller, status 1).
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv_drivers_private.h"

struct TV_DrainRequest {
  uint32_t IocCount;  // always 2
  TV_IOC** Iocs;      // two slots, from TV_MALLOC
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
};

static void TV_DrainLogicalDeviceGotIocs(TV_IOC* ioc);
static void TV_DrainLogicalDeviceDone(TV_IOC* ioc);

void TV_DrainLogicalDevice(TV_IOC* ioc) {
  auto* request = static_cast<TV_DrainRequest*>(TV_MALLOC(sizeof(TV_DrainRequest)));
  auto** iocs = request ? static_cast<TV_IOC**>(TV_MALLOC(2 * sizeof(TV_IOC*))) : nullptr;
  if (!iocs) {
    if (request) TV_FREE(request);
    ioc->Status = TV_STATUS_NO_MEMORY;
    ioc->Callback(ioc);
    return;
  }
  request->IocCount = 2;
  request->Iocs = iocs;
  request->SavedCallback = ioc->Callback;
  request->SavedState = ioc->State;
  request->SavedCallArgs = ioc->pCallArgs;
  ioc->pCallArgs = request;
  ioc->Callback = TV_DrainLogicalDeviceGotIocs;
  TV_GetIocs(ioc, iocs, 2);
}

// A drain waits on the array (its IOC or its counting), or, unless only a waiting one counts, a
// drain's hold row is in.
static bool TV_HeldByAnotherDrain(uint32_t handle, bool waitingOnly) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array) return false;
  if (array->pDrainIoc || (array->TaskFlags & TV_TASKF_DRAINING)) return true;
  return !waitingOnly && TV_HoldDriversIn(handle);
}

// The sides the drain drains: both arrays of a copy pair.
static uint32_t TV_DrainSides(uint32_t handle, uint32_t sides[2]) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array || array->TaskKind != TV_TASK_COPY) {
    sides[0] = handle;
    return 1;
  }
  sides[0] = static_cast<uint32_t>(TV_FindLogicalHandleById(array->CopySourceId) & 0x7FFF);
  sides[1] = static_cast<uint32_t>(TV_FindLogicalHandleById(array->CopyTargetId) & 0x7FFF);
  return 2;
}

// Drains one side with its child; the child completes at once unless counted IO is in flight.
static void TV_DrainSide(TV_IOC* child, uint32_t handle) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array || TV_HeldByAnotherDrain(handle, false)) {
    TV_ScheduleCallback(child);
    return;
  }
  volatile LONG* flags = reinterpret_cast<volatile LONG*>(&array->TaskFlags);
  InterlockedOr(flags, TV_TASKF_DRAINING);
  static const TV_DriverRow kDrainRow = {TV_HoldEntryDriver, TV_DrainExitDriver, TV_HoldEntryDriverLocked,
                                         TV_DrainExitDriverNVMe};
  TV_InstallDrainRow(array, handle, &kDrainRow, child);
  if (array->State != TV_LD_OFFLINE &&
      TV_DrainCountInFlight(handle, 0, array->Capacity, TV_PATH_DRAIN_COUNTED, &array->DrainCount) != 0)
    return;  // the last counted exit calls the child back
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&array->pDrainIoc), nullptr, child);
  array->DrainCount = 0;
  InterlockedAnd(flags, (LONG)~TV_TASKF_DRAINING);
  InterlockedOr(flags, TV_TASKF_DRAINED);
  TV_ScheduleCallback(child);
}

static void TV_DrainLogicalDeviceGotIocs(TV_IOC* ioc) {
  auto* request = static_cast<TV_DrainRequest*>(ioc->pCallArgs);
  uint32_t sides[2];
  ioc->ExpectedChildren = TV_DrainSides(TV_IocArrayHandle(ioc), sides);
  ioc->ChildrenCompletedIo = 0;
  ioc->Callback = TV_DrainLogicalDeviceDone;
  for (uint32_t i = 0; i < ioc->ExpectedChildren; i++) {
    request->Iocs[i]->Callback = TV_ChildIoDone;
    request->Iocs[i]->pParent = ioc;
  }
  for (uint32_t i = 0; i < ioc->ExpectedChildren; i++) TV_DrainSide(request->Iocs[i], sides[i]);
}

static void TV_DrainLogicalDeviceDone(TV_IOC* ioc) {
  auto* request = static_cast<TV_DrainRequest*>(ioc->pCallArgs);
  for (uint32_t i = 0; i < request->IocCount; i++) TV_FreeIoc(request->Iocs[i]);
  ioc->Callback = request->SavedCallback;
  ioc->State = request->SavedState;
  ioc->pCallArgs = request->SavedCallArgs;
  TV_FREE(request->Iocs);
  TV_FREE(request);
  ioc->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

// ---- Waiting for another drain -----------------------------------------------------------------
// Two drains of one array at once: the second would find the array held and take it as drained,
// going on with the first one's requests in flight, and whatever the second then cleared or
// released the first one's owner still counts on. The looks run on the adapter timer, not
// TV_ScheduleDelay: that one goes on at once while the core is paused.
static constexpr uint32_t kDrainLookMs = 100;
static constexpr uint64_t kDrainLooksBound = TV_STOP_WAIT_LIMIT_S * 1000 / kDrainLookMs;

static void TV_DrainLookDue(TV_IOC* ioc) {
  ioc->pCallArgs = ioc->SgOp.pDelayedCallArgs;
  ioc->Callback = ioc->SavedCallback;
  TV_ScheduleCallback(ioc);
  TV_RunCallbackReadyQueue();
}

static bool TV_DrainLookLater(TV_IOC* ioc, TV_IocCallback again) {
  if (!TV_Services || !TV_Services->OsStartTimer) return false;
  ioc->SgOp.TimerDelay = kDrainLookMs;
  ioc->SgOp.pDelayedCallArgs = ioc->pCallArgs;
  ioc->SavedCallback = again;
  ioc->pCallArgs = &ioc->SgOp;
  ioc->Callback = TV_DrainLookDue;
  TV_Services->OsStartTimer(ioc);
  return true;
}

bool TV_WaitForOtherDrain(TV_IOC* ioc, uint32_t handle, uint64_t* looks, bool waitingOnly, TV_IocCallback again) {
  uint32_t sides[2];
  const uint32_t n = TV_DrainSides(handle, sides);
  uint32_t held = 0;
  for (uint32_t i = 0; i < n; i++) held += TV_HeldByAnotherDrain(sides[i], waitingOnly);
  const uint64_t look = (*looks)++;
  const bool end = look == kDrainLooksBound, give = look >= 2 * kDrainLooksBound;
  for (uint32_t i = 0; held && (end || give) && i < n; i++) {
    const TV_CoreLogicalDevice* array = TV_LdOfHandle(sides[i]);
    if (!TV_HeldByAnotherDrain(sides[i], waitingOnly) || (end && !array->pDrainIoc)) continue;
    const uint32_t seconds = static_cast<uint32_t>(look * kDrainLookMs / 1000);
    TV_PRINT("TV_WaitForOtherDrain: Logical Device %d - another drain holds it after %d s: %s\n", sides[i], seconds,
             end ? "its wait ends" : "taken as it is");
    TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_STOP_WAIT_ENDED, sides[i], TV_STOP_WAIT_OTHER_DRAIN, seconds, 0,
                 0, 0, 0, 0);
    if (end) TV_EndDrainWait(sides[i]);
  }
  if (give) held = 0;
  return held && TV_DrainLookLater(ioc, again);  // without a timer there is nothing to wait with
}
