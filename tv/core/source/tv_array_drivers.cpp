// The five driver slots of an array record, the exit driver, the whole-device hold and drain
// drivers, the release of held IO, and the lookup of the array that carries a copy pair's or a
// transform's IO. The serialised path runs all of this under the adapter's interrupt lock; the
// NVMe fast path calls its twins on any processor.
#include "tv/address_maps.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv_drivers_private.h"

EX_SPIN_LOCK TV_NVMeDrainLock;
TV_InterruptLockHooks TV_InterruptLock;

KIRQL TV_NVMeDrainLockAcquire(void) {
  const KIRQL previous = TV_RaiseToDispatch();
  ExAcquireSpinLockExclusiveAtDpcLevel(&TV_NVMeDrainLock);
  return previous;
}

void TV_NVMeDrainLockRelease(KIRQL previous) {
  ExReleaseSpinLockExclusiveFromDpcLevel(&TV_NVMeDrainLock);
  TV_LowerFromDispatch(previous);
}

// ---- Slot installation ---------------------------------------------------------------------------

// The table slot of the installed array with that id; 0 when none.
static uint32_t TV_HandleOfId(uint64_t logicalDeviceId) {
  if (logicalDeviceId == 0) return 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    if (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->Key.DeviceId == logicalDeviceId) return h;
  }
  return 0;
}

static uint32_t TV_IsCreateOrCheck(uint32_t taskKind) {
  return taskKind == TV_TASK_CREATE || taskKind == TV_TASK_CHECK;
}

// A task leaves nothing to route when it has none, or when it creates or checks single elements.
static uint32_t TV_TaskNeedsNoRouting(const TV_CoreLogicalDevice* array, const TV_LevelDrivers* drivers) {
  if (array->TaskKind == TV_TASK_NONE) return 1;
  return drivers && drivers->TasksUseProtectZone && array->ElementsPerSpan == 1 && TV_IsCreateOrCheck(array->TaskKind);
}

static TV_MapRoutine TV_ActiveMapFor(const TV_CoreLogicalDevice* array, const TV_LevelDrivers* drivers) {
  if (!drivers->TasksUseProtectZone)
    return array->TaskKind == TV_TASK_TRANSFORM ? TV_MapProtectZone : drivers->LevelMapDriver;
  if (array->TaskKind == TV_TASK_COPY || TV_TaskNeedsNoRouting(array, drivers)) return drivers->LevelMapDriver;
  return TV_MapProtectZone;
}

static void TV_InstallLevelSlots(TV_CoreLogicalDevice* array, const TV_LevelDrivers* drivers, TV_MapRoutine map) {
  array->Slots.LevelMapDriver = drivers->LevelMapDriver;
  array->Slots.ElementIndexDriver = drivers->ElementIndexDriver;
  array->Slots.MapDriver = map;
}

void TV_InstallLogicalDeviceDrivers(TV_CoreLogicalDevice* array) {
  if (!array) return;
  if (array->TaskKind == TV_TASK_COPY) {
    array->Slots.AltEntryDriver = TV_EntryDriver;
    array->Slots.EntryDriver = TV_PeerEntryDriver;
    const uint32_t source = TV_HandleOfId(array->CopySourceId);
    if (source) {
      TV_DriverTable[source].EntryDriver = TV_PeerEntryDriver;
      TV_DriverTable[source].ExitDriver = TV_ExitDriver;
    }
  } else {
    array->Slots.AltEntryDriver = TV_FailIoDriver;
    array->Slots.EntryDriver = TV_EntryDriver;
  }
  TV_CoreLogicalDevice* partner = array->TransformPartner;
  if (partner) {
    partner->Slots.EntryDriver = TV_EntryDriver;
    partner->Slots.AltEntryDriver = TV_FailIoDriver;
  }
  const TV_LevelDrivers* drivers = TV_LevelDriversFor(array->Level);
  if (drivers) TV_InstallLevelSlots(array, drivers, TV_ActiveMapFor(array, drivers));
  if (TV_TaskNeedsNoRouting(array, drivers)) {
    array->TransformFlags = 0;
    array->Watermark = 0;
    array->Slots.EntryDriver = TV_FailIoDriver;  // no region routing reaches the slot without a task
    array->TaskKind = TV_TASK_NONE;
    // Our own link goes first, so that the partner's block never stays named here once freed.
    array->TransformPartner = nullptr;
    TV_FreeLogicalDevice(partner);
    array->State = TV_LD_NORMAL;
    if (TV_LdHasFailedElement(array)) array->State = TV_LD_CRITICAL;
    if (TV_LdIsOffline(array)) array->State = TV_LD_OFFLINE;
    return;
  }
  const TV_LevelDrivers* partnerDrivers = partner ? TV_LevelDriversFor(partner->Level) : nullptr;
  if (partnerDrivers && partner->Level != TV_LEVEL_LEGACY)
    TV_InstallLevelSlots(partner, partnerDrivers, partnerDrivers->LevelMapDriver);
}

// ---- Exit driver ---------------------------------------------------------------------------------

void TV_ExitDriver(TV_IOC* ioc) {
  if (ioc->Status != TV_STATUS_SUCCESS) TV_PRINT("TV_ExitDriver: IO Error - logical device %d", ioc->Handle);
  ioc->Callback(ioc);
}

// ---- Held IO -------------------------------------------------------------------------------------

TV_CoreLogicalDevice* TV_HoldTarget(TV_IOC* ioc) {
  const uint32_t handle = TV_IocArrayHandle(ioc);
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array || !TV_DriverTable[handle].EntryDriver) {
    ioc->Status = TV_STATUS_UNAVAILABLE;
    ioc->Callback(ioc);
    return nullptr;
  }
  return array;
}

void TV_HoldIoc(TV_CoreLogicalDevice* array, TV_IOC* ioc) {
  const KIRQL previous = TV_NVMeDrainLockAcquire();
  ioc->pNextInQueue = nullptr;
  // A host request remembers when it was held: one held too long is answered busy.
  if (ioc->Signature != TV_IOC_SIGNATURE) ioc->StartTick = TV_TickCount;
  if (array->HeldIoHead) {
    array->HeldIoTail->pNextInQueue = ioc;
    array->HeldIoCount++;
  } else {
    array->HeldIoHead = ioc;
    array->HeldIoCount = 1;
  }
  array->HeldIoTail = ioc;
  TV_NVMeDrainLockRelease(previous);
}

void TV_ExpireHeldIos(TV_CoreLogicalDevice* array, uint32_t seconds) {
  TV_IOC* expired = nullptr;
  TV_IOC** expiredTail = &expired;
  const KIRQL previous = TV_NVMeDrainLockAcquire();
  TV_IOC* kept = nullptr;
  for (TV_IOC** link = &array->HeldIoHead; *link;) {
    TV_IOC* ioc = *link;
    if (ioc->Signature == TV_IOC_SIGNATURE || TV_TickCount - ioc->StartTick < seconds * 10) {
      kept = ioc;
      link = &ioc->pNextInQueue;
      continue;
    }
    *link = ioc->pNextInQueue;
    if (array->HeldIoCount) array->HeldIoCount--;
    ioc->pNextInQueue = nullptr;
    *expiredTail = ioc;
    expiredTail = &ioc->pNextInQueue;
  }
  array->HeldIoTail = kept;
  TV_NVMeDrainLockRelease(previous);
  while (TV_IOC* ioc = expired) {
    expired = ioc->pNextInQueue;
    ioc->pNextInQueue = nullptr;
    ioc->Status = TV_STATUS_HELD_EXPIRED;
    ioc->Callback(ioc);
  }
}

// Hands one IOC on: from an array with NVMe members through the deferred-IO list, so that it
// never runs inside the lock of the held list; otherwise to the row's entry driver.
static void TV_HandOnHeldIoc(TV_CoreLogicalDevice* array, uint32_t handle, TV_IOC* ioc, uint32_t nvme) {
  if (nvme) {
    InterlockedOr(reinterpret_cast<volatile LONG*>(&ioc->PathFlags), TV_PATH_RESTARTED);
    InterlockedIncrement(&array->DeferredDrainCount);
    TV_HW_CMN_QueueDeferredIo(ioc);
    TV_HW_CMN_IssueDeferredIoDpc();
    return;
  }
  if (array->AsideIoCount) array->AsideIoCount--;
  TV_IocCallback entry = TV_DriverTable[handle].EntryDriver;
  if (!entry) entry = TV_FailIoDriver;
  entry(ioc);
}

void TV_RedispatchHeldIocs(TV_CoreLogicalDevice* array, uint32_t handle) {
  const uint32_t nvme = TV_HW_CMN_IsNVMeLogicalDevice(handle);
  const KIRQL previous = TV_NVMeDrainLockAcquire();
  TV_IOC* chain = array->HeldIoHead;
  const uint32_t count = array->HeldIoCount;
  array->HeldIoHead = array->HeldIoTail = nullptr;
  array->HeldIoCount = 0;
  TV_NVMeDrainLockRelease(previous);
  if (!chain) return;
  const bool walking = array->AsideIoHead != nullptr;
  if (walking) {  // a walk further out hands these on after its own
    TV_IOC* tail = array->AsideIoHead;
    while (tail->pNextInQueue) tail = tail->pNextInQueue;
    tail->pNextInQueue = chain;
    array->AsideIoCount += count;
    return;
  }
  array->AsideIoHead = chain;
  array->AsideIoCount = count;
  while (TV_IOC* ioc = array->AsideIoHead) {
    array->AsideIoHead = ioc->pNextInQueue;
    ioc->pNextInQueue = nullptr;
    TV_HandOnHeldIoc(array, handle, ioc, nvme);
  }
}

void TV_InstallDrainRow(TV_CoreLogicalDevice* array, uint32_t handle, const TV_DriverRow* row, TV_IOC* drainIoc) {
  TV_DriverTable[handle].EntryDriver = row->EntryDriver;
  TV_DriverTable[handle].ExitDriver = row->ExitDriver;
  if (TV_HW_CMN_IsNVMeLogicalDevice(handle)) {
    TV_DriverTable[handle].NVMeEntryDriver = row->NVMeEntryDriver;
    TV_DriverTable[handle].NVMeExitDriver = row->NVMeExitDriver;
  }
  drainIoc->StartTick = TV_TickCount;
  array->pDrainIoc = drainIoc;
}

// ---- Whole-device hold and drain ------------------------------------------------------------------

void TV_HoldEntryDriver(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_HoldTarget(ioc);
  if (array) TV_HoldIoc(array, ioc);
}

// A held fast-path request will not pass an exit driver before the drain ends: what it counted
// is counted out here.
static void TV_CountOutHeldRequest(TV_CoreLogicalDevice* array, TV_IOC* ioc) {
  bool wasZero = false;
  if (TV_TakeCountedMark(ioc, TV_PATH_DRAIN_COUNTED)) {
    TV_IOC* drainIoc = TV_DrainCountDown(array, &array->DrainCount, TV_TASKF_DRAINING, TV_TASKF_DRAINED, &wasZero);
    if (drainIoc) TV_CallDrainIocFromNVMe(drainIoc);
  }
  if (TV_TakeCountedMark(ioc, TV_PATH_REGION_COUNTED)) {
    TV_IOC* drainIoc = TV_DrainCountDown(array, &array->RegionDrainCount, 0, TV_TASKF_REGION_DRAINED, &wasZero);
    if (drainIoc) TV_CallDrainIocFromNVMe(drainIoc);
  }
}

void TV_HoldEntryDriverLocked(TV_IOC* ioc) {
  TV_UntrackIocNVMe(ioc);
  TV_CoreLogicalDevice* array = TV_HoldTarget(ioc);
  if (!array) return;
  TV_HoldIoc(array, ioc);
  TV_CountOutHeldRequest(array, ioc);
}

TV_IOC* TV_DrainCountDown(TV_CoreLogicalDevice* array, uint32_t* counter, uint32_t clearFlags, uint32_t setFlags,
                          bool* wasZero) {
  volatile LONG* count = reinterpret_cast<volatile LONG*>(counter);
  for (;;) {
    const LONG seen = *count;
    if (seen == 0) {
      *wasZero = true;
      return nullptr;
    }
    if (InterlockedCompareExchange(count, seen - 1, seen) != seen) continue;
    if (seen != 1) return nullptr;
    volatile LONG* flags = reinterpret_cast<volatile LONG*>(&array->TaskFlags);
    if (clearFlags) InterlockedAnd(flags, (LONG)~clearFlags);
    InterlockedOr(flags, (LONG)setFlags);
    return static_cast<TV_IOC*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&array->pDrainIoc), nullptr));
  }
}

void TV_CallDrainIocFromNVMe(TV_IOC* drainIoc) {
  const TV_InterruptLockHooks lock = TV_InterruptLock;
  if (!lock.Acquire || !lock.Release) {
    drainIoc->Callback(drainIoc);
    return;
  }
  lock.Acquire();
  drainIoc->Callback(drainIoc);
  TV_RunCallbackReadyQueue();
  lock.Release();
}

void TV_DrainExitDriver(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_IocArrayHandle(ioc));
  if (array && ioc->Lba < array->Capacity) {  // the task-log sector behind the capacity is not counted
    bool wasZero = false;
    TV_IOC* drainIoc = TV_DrainCountDown(array, &array->DrainCount, TV_TASKF_DRAINING, TV_TASKF_DRAINED, &wasZero);
    if (wasZero) TV_PRINT("TV_DrainExitDriver: ****** ALERT ****** Check StartedIo ******");
    if (drainIoc) {
      TV_PRINT("TV_DrainExitDriver: called back drainIoc 0x%x", (ULONG)(ULONG_PTR)drainIoc);
      drainIoc->Callback(drainIoc);
    }
  }
  ioc->Callback(ioc);
}

// Many processors run this at once: only requests the drain marked count it down, and only the
// one that brings the count to 0 calls the drain IOC back.
void TV_DrainExitDriverNVMe(TV_IOC* ioc) {
  TV_UntrackIocNVMe(ioc);
  TV_CoreLogicalDevice* array = TV_LdOfHandle(TV_IocArrayHandle(ioc));
  if (array && TV_TakeCountedMark(ioc, TV_PATH_DRAIN_COUNTED)) {
    bool wasZero = false;
    TV_IOC* drainIoc = TV_DrainCountDown(array, &array->DrainCount, TV_TASKF_DRAINING, TV_TASKF_DRAINED, &wasZero);
    if (wasZero) TV_PRINT("TV_DrainExitDriverNVMe: ****** ALERT ****** Check StartedIo ******");
    if (drainIoc) {
      TV_PRINT("TV_DrainExitDriverNVMe: called back drainIoc 0x%x", (ULONG)(ULONG_PTR)drainIoc);
      TV_CallDrainIocFromNVMe(drainIoc);
    }
  }
  ioc->Callback(ioc);
}

// ---- Release -------------------------------------------------------------------------------------

bool TV_HoldDriversIn(uint32_t handle) {
  const TV_IocCallback entry = TV_DriverTable[handle].EntryDriver;
  return entry == TV_HoldEntryDriver || entry == TV_HoldEntryDriverLocked;
}

static void TV_RestoreNormalRow(uint32_t handle) {
  if (handle == 0 || handle >= TV_MAX_LOGICAL_DEVICES) return;
  if (TV_HoldDriversIn(handle)) TV_LdSelectIoDispatch(handle);
}

static void TV_RestartHeldIocs(uint32_t handle) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (array) TV_RedispatchHeldIocs(array, handle);
}

void TV_ReleaseDrainQueue(uint32_t handle) {
  handle &= 0x7FFF;
  TV_RestoreNormalRow(handle);
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array) return;
  if (array->TaskKind != TV_TASK_COPY) {
    TV_RestartHeldIocs(handle);
    return;
  }
  const uint32_t source = TV_HandleOfId(array->CopySourceId), target = TV_HandleOfId(array->CopyTargetId);
  TV_RestoreNormalRow(source);
  TV_RestoreNormalRow(target);
  TV_RestartHeldIocs(source);
  TV_RestartHeldIocs(target);
}

// An array drained with nothing held has no IOC to show it, but its hold row must go too, or it
// holds every later request. One whose drain still waits is left to that drain's owner, which
// releases what it holds when the drain ends.
void TV_ReleaseAllDrainQueue(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (array && !array->pDrainIoc && (array->HeldIoHead || TV_HoldDriversIn(h))) TV_ReleaseDrainQueue(h);
  }
}

void TV_HoldAllLogicalDevices(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array || TV_LdIsOffline(array)) continue;
    TV_DriverTable[h].EntryDriver = TV_HoldEntryDriver;
    if (TV_HW_CMN_IsNVMeLogicalDevice(h)) TV_DriverTable[h].NVMeEntryDriver = TV_HoldEntryDriverLocked;
  }
}

// ---- Copy pairs and transforms ---------------------------------------------------------------------

static TV_CoreLogicalDevice* TV_NotLegacy(TV_CoreLogicalDevice* array) {
  return array && array->Level != TV_LEVEL_LEGACY ? array : nullptr;
}

TV_CoreLogicalDevice* TV_GetTransformTopDevice(uint32_t handle) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array) return nullptr;
  if (array->CopySourceId == 0 && array->CopyTargetId == 0) {
    if (TV_NotLegacy(array->TransformPartner)) return array->TransformPartner;
    return TV_NotLegacy(array);
  }
  TV_CoreLogicalDevice* source = TV_LdOfHandle(TV_HandleOfId(array->CopySourceId));
  TV_CoreLogicalDevice* target = TV_LdOfHandle(TV_HandleOfId(array->CopyTargetId));
  if (!source) return TV_NotLegacy(target);
  if (!target) return TV_NotLegacy(source);
  return TV_NotLegacy(source) ? source : TV_NotLegacy(target);
}
