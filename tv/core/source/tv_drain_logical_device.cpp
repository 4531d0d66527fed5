// Drains an array (both arrays of a copy pair) so that a management step can change it with no
// host request in flight. New requests are held by the hold drivers, which stay in the row until
// the step reinstalls the drivers and releases the held requests.
// States, in the order they run: start (request record, two IOCs) -> drain each side with its
// child -> done (every child back: free, restore the caller, status 1).
#include "tv/entry.h"
#include "tv/malloc.h"
#include "tv/management.h"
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

// Drains one side with its child; the child completes at once unless counted IO is in flight.
static void TV_DrainSide(TV_IOC* child, uint32_t handle) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array || array->pDrainIoc || (array->TaskFlags & TV_TASKF_DRAINING) ||
      TV_DriverTable[handle].EntryDriver == TV_HoldEntryDriver ||
      TV_DriverTable[handle].EntryDriver == TV_HoldEntryDriverLocked) {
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
  const uint32_t handle = TV_IocArrayHandle(ioc);
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  const bool copyPair = array && array->TaskKind == TV_TASK_COPY;
  ioc->ExpectedChildren = copyPair ? 2 : 1;
  ioc->ChildrenCompletedIo = 0;
  ioc->Callback = TV_DrainLogicalDeviceDone;
  for (uint32_t i = 0; i < ioc->ExpectedChildren; i++) {
    request->Iocs[i]->Callback = TV_ChildIoDone;
    request->Iocs[i]->pParent = ioc;
  }
  if (!copyPair) {
    TV_DrainSide(request->Iocs[0], handle);
    return;
  }
  TV_DrainSide(request->Iocs[0], (uint32_t)(TV_FindLogicalHandleById(array->CopySourceId) & 0x7FFF));
  TV_DrainSide(request->Iocs[1], (uint32_t)(TV_FindLogicalHandleById(array->CopyTargetId) & 0x7FFF));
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
