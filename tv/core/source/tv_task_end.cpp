// The end of a task: the target layout takes the array's handle slot (a finished transform,
// restore, create, check or zero), or is dropped (a removed task), or a copy pair is unlinked.
// The task's fields are cleared, the driver row is rebuilt from level and state, and the host IO
// held during the task is replayed in the order it arrived.
#include "tv/array_drivers.h"
#include "tv/config_packet.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv_drivers_private.h"
#include "tv_task_private.h"

namespace {

// The order of the tests is the order of precedence: a later match overwrites an earlier one, so
// an array that both misses a member and is offline ends as TV_LD_OFFLINE.
void TV_RederiveState(TV_CoreLogicalDevice* d) {
  d->State = TV_LD_NORMAL;
  if (TV_LdHasFailedElement(d)) d->State = TV_LD_CRITICAL;
  if (TV_LdIsOffline(d)) d->State = TV_LD_OFFLINE;
}

// Leaves the record on TV_FailIoDriver, so a caller has to run TV_LdSelectIoDispatch before host
// IO is replayed. pTransform is only forgotten here, not freed: the struct must already be
// released or still be held by another record. copyFieldsToo is true for the two ends of a copy
// pair; a swap or removal passes false and keeps the copy link.
void TV_ClearTaskFields(TV_CoreLogicalDevice* d, bool copyFieldsToo) {
  d->TransformFlags = 0;
  d->RegionSize = 0;
  d->Slots.EntryDriver = TV_FailIoDriver;
  d->Slots.LevelMapDriver = nullptr;
  d->TransformPartner = nullptr;
  d->Watermark = 0;
  d->TaskKind = 0;
  d->pTransform = nullptr;
  d->State = TV_LD_NORMAL;
  // A scan pause belongs to whoever asked for it (a rescan, a command) and lasts until it is
  // cleared, past the end of the task it may have stopped.
  d->TaskFlags &= TV_TASKF_SCAN_PAUSE;
  d->Progress = 0;
  if (!copyFieldsToo) return;
  d->Slots.AltEntryDriver = TV_FailIoDriver;
  d->CopyPeer = nullptr;
  d->CopyRegionStart = d->CopyRegionSize = 0;
  d->CopySourceId = d->CopyTargetId = 0;
}

// Spares of the old record that the new layout may use: online, and not one of its members.
void TV_CarrySpares(const TV_CoreLogicalDevice* s, TV_CoreLogicalDevice* t) {
  if (t->Level == TV_LEVEL_VOLUME || !t->SpareTable) return;
  // One-element stripes and mirrors have no redundancy to rebuild, so their spare table is left as
  // it is, like a volume's.
  if ((t->Level == TV_LEVEL_STRIPED || t->Level == TV_LEVEL_MIRRORED) && t->ElementsPerSpan == 1) return;
  t->SpareCount = 0;
  // Spares keep their order and stop at the new table's capacity: with three usable spares and
  // room for two, the third is dropped.
  for (uint32_t i = 0; i < s->SpareCount && s->SpareTable && t->SpareCount < t->SpareCapacity; i++) {
    const TV_DeviceKey& spare = s->SpareTable[i];
    if (TV_FindElement(t, &spare)) continue;
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(spare.DeviceId);
    if (!disk || (disk->State != TV_PHYS_ONLINE && disk->State != TV_PHYS_SMART_ERROR)) continue;
    t->SpareTable[t->SpareCount++] = spare;
  }
}

void TV_UpdateOptionBits(TV_CoreLogicalDevice* t, uint32_t kind, uint32_t status) {
  // While the bitmap is marked dirty, only a Check Bitmap may clear the parity mark; the other
  // kinds clear it just when no bitmap marks are left. The test must come before
  // TV_ARRAY_BITMAP_DIRTY is cleared below.
  if (kind == TV_TASK_CHECK_BITMAP || !(t->ArrayFlags & TV_ARRAY_BITMAP_DIRTY)) t->ArrayFlags &= ~TV_ARRAY_PARITY_DIRTY;
  if (kind != TV_TASK_CHECK_BITMAP) {
    const bool consistent = kind == TV_TASK_TRANSFORM || kind == TV_TASK_CREATE || kind == TV_TASK_CHECK ||
                            kind == TV_TASK_RESTORE;
    if (consistent && status == TV_STATUS_SUCCESS) t->ArrayFlags &= ~TV_ARRAY_TASK_DUE;
  } else if (t->ArrayFlags & TV_ARRAY_BITMAP_DIRTY) {
    t->ArrayFlags &= ~TV_ARRAY_BITMAP_DIRTY;
  }
}

}  // namespace

namespace {

// Context shared by the two visitors below: one pass counts the holders of Struct, the other drops
// them. Freed makes the first holder release the block and later ones only clear their pointer.
struct TV_StructRelease {
  TV_TRANSFORM_STRUCT* Struct;
  uint32_t References;
  bool Freed;
};

void TV_CountStructReference(TV_CoreLogicalDevice* d, void* context) {
  auto* r = static_cast<TV_StructRelease*>(context);
  if (d->pTransform == r->Struct) r->References++;
}

void TV_DropStructReference(TV_CoreLogicalDevice* d, void* context) {
  auto* r = static_cast<TV_StructRelease*>(context);
  if (d->pTransform != r->Struct) return;
  TV_PRINT(r->Freed ? "TV_FreeLogicalDeviceTransformStructInstance: Logical Device %d CLEAR old TransformStruct 0x%x\n"
                    : "TV_FreeLogicalDeviceTransformStructInstance: Logical Device %d Free old TransformStruct 0x%x\n",
           d->Key.DeviceHandle, (uint32_t)(uintptr_t)r->Struct);
  if (!r->Freed) TV_FREE(r->Struct);
  r->Freed = true;
  d->pTransform = nullptr;
}

}  // namespace

// Visits the records in the handle table and those they link to. A record reachable by two paths
// is visited twice, such as a copy peer that also has its own table slot, so a visitor has to
// tolerate repeats.
void TV_ForEachLinkedRecord(void (*visit)(TV_CoreLogicalDevice* record, void* context), void* context) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (!d) continue;
    TV_CoreLogicalDevice* const links[] = {d, d->TransformPartner, d->CopyPeer, d->PendingVersion};
    for (TV_CoreLogicalDevice* x : links)
      if (x) visit(x, context);
  }
}

TV_CoreLogicalDevice* TV_TaskDeviceById(uint64_t id) {
  return id ? TV_LdOfHandle(static_cast<uint32_t>(TV_FindLogicalHandleById(id) & 0xFFFF)) : nullptr;
}

void TV_FreeLogicalTransformStruct(TV_CoreLogicalDevice* device) {
  TV_TRANSFORM_STRUCT* t = device ? device->pTransform : nullptr;
  if (!t) return;
  TV_StructRelease release = {t, 0, false};
  TV_ForEachLinkedRecord(TV_CountStructReference, &release);
  // The count can exceed the number of holders because of repeated visits. That is harmless: a
  // count of 2 for one real holder takes the longer path, where the first drop frees the struct
  // and the second finds a null pointer.
  if (release.References <= 1) {
    TV_PRINT("TV_FreeLogicalTransformStruct: Logical Device %d Free old TransformStruct 0x%x\n",
             device->Key.DeviceHandle, (uint32_t)(uintptr_t)t);
    TV_FREE(t);
    device->pTransform = nullptr;
    return;
  }
  TV_ForEachLinkedRecord(TV_DropStructReference, &release);
  // The device may be reachable neither from the table nor from a link, so it is dropped by hand;
  // if the walk already cleared its pointer, this call returns at once.
  TV_DropStructReference(device, &release);
}

// Puts the target layout in the source's handle slot and frees the source. What the target needs
// from the source (lock table, repair count, shutdown chain, spares, held IO) must move before
// TV_FreeLogicalDevice. Without a target nothing happens.
void TV_TransformUpdateDriver(uint32_t handle, uint32_t status) {
  TV_CoreLogicalDevice* s = TV_LdOfHandle(handle);
  TV_CoreLogicalDevice* t = s ? s->TransformPartner : nullptr;
  if (!t) return;
  handle = s->Key.DeviceHandle;
  const uint32_t kind = s->pTransform ? s->pTransform->TaskKindOfStruct : s->TaskKind;
  TV_ClearTaskLog(handle, 1);
  // Saved ahead of TV_LdCopy, which may overwrite the target's own map routine, and put back once
  // the copy is done.
  const TV_MapRoutine map = t->Slots.MapDriver;
  if (kind == TV_TASK_CREATE || kind == TV_TASK_ZERO) {
    // The copy would leave both records naming the source's stripe-lock table, which the source's
    // free below would then release under the array; the table is handed over just after.
    TV_StripeLockTable* table = t->ParityWorkArea;
    TV_LdCopy(t, s);
    t->ParityWorkArea = table;
  }
  // The table changes owner: clearing the source's pointer keeps the free of the source from
  // releasing a table the new layout now uses.
  if (s->RedundancyClass == TV_CLASS_PARITY && s->ParityWorkArea && !t->ParityWorkArea) {
    t->ParityWorkArea = s->ParityWorkArea;
    s->ParityWorkArea = nullptr;
  }
  if (status == TV_STATUS_SUCCESS) {
    if (t->TaskStatus != TV_TASK_REMOVED) t->TaskStatus = TV_TASK_COMPLETED;
    if (kind == TV_TASK_ZERO) t->ArrayFlags &= ~TV_ARRAY_NOT_PRESENTED;
  }
  TV_UpdateOptionBits(t, kind, status);
  if (kind == TV_TASK_CHECK || kind == TV_TASK_CHECK_BITMAP) {
    // A Check that ran to its end says which rows are left unsound; one cut short only adds.
    const uint32_t left = s->pTransform ? s->pTransform->UnsyncedRows : 0;
    const uint32_t was = s->StaleParityMarks > t->StaleParityMarks ? s->StaleParityMarks : t->StaleParityMarks;
    // With 5 rows marked before, a finished check that left 0 gives 0; one cut short with 2 left
    // keeps 5, and one cut short with 7 left raises it to 7.
    const uint32_t rows = status == TV_STATUS_SUCCESS || left > was ? left : was;
    s->StaleParityMarks = t->StaleParityMarks = rows;
  }
  t->Slots.MapDriver = map;
  TV_ClearTaskFields(t, false);
  t->HeldIoHead = t->HeldIoTail = nullptr;
  t->HeldIoCount = 0;
  t->RepairCount = s->RepairCount;
  t->PreferredReadCopy = kind == TV_TASK_RESTORE && t->Level == TV_LEVEL_MIRRORED ? s->PreferredReadCopy
                                                                                  : t->PreferredReadCopy;
  // The flags are carried over only now because TV_ClearTaskFields above strips all but the scan
  // pause from the target's TaskFlags.
  if ((s->TaskFlags & TV_TASKF_REMOVE) && s->pShutdownChain) t->TaskFlags |= TV_TASKF_REMOVE;
  t->TaskFlags |= s->TaskFlags & TV_TASKF_SCAN_PAUSE;
  if (s->pShutdownChain) {
    t->pShutdownChain = s->pShutdownChain;
    s->pShutdownChain = nullptr;
  }
  TV_CarrySpares(s, t);
  TV_LdClearElementField(t);
  TV_RederiveState(t);
  TV_FreeLogicalTransformStruct(s);
  // A bitmap block has one owner. A separate one goes with the source; a shared one is only
  // unlinked, so that the freed source no longer names it.
  if (s->Bitmap && s->Bitmap != t->Bitmap) TV_FreeLogicalBitmap(s);
  if (s->Bitmap == t->Bitmap) s->Bitmap = nullptr;  // the block stays the new layout's
  t->HeldIoHead = s->HeldIoHead;
  t->HeldIoTail = s->HeldIoTail;
  t->HeldIoCount = s->HeldIoCount;
  s->HeldIoHead = s->HeldIoTail = nullptr;
  s->HeldIoCount = 0;
  t->Key.DeviceHandle = static_cast<uint16_t>(handle);
  TV_PRINT("TV_TransformUpdateDriver: Free p_src_core_logical_device %x\n", (uint32_t)(uintptr_t)s);
  s->TransformPartner = nullptr;
  // The slot names the new record before the old one is freed, so a lookup by handle does not find
  // a released record. Level routines and the driver row follow, and the held IO comes last
  // because it runs through that row.
  TV_CoreLogicalDeviceTable[handle] = t;
  TV_FreeLogicalDevice(s);
  TV_LdSetLevelRoutines(t);
  TV_LdSelectIoDispatch(handle);
  TV_RedispatchHeldIocs(t, handle);
}

// The counterpart of TV_TransformUpdateDriver: the array keeps its record and the target is
// dropped. The IOC is scheduled on each path, even with no array behind the handle, so its
// callback must be set before the call.
void TV_RemoveTransformUpdateDriver(TV_IOC* ioc) {
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  TV_CoreLogicalDevice* s = TV_LdOfHandle(handle);
  if (!s) {
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_PRINT("TV_RemoveTransformUpdateDriver: Logical device %d Free TaskLog %x\n", handle,
           (uint32_t)(uintptr_t)s->pTaskLog);
  TV_FreeLogicalTransformStruct(s);
  TV_ClearTaskLog(handle, 1);
  TV_ReleaseTaskLogsOfDevice(handle);
  TV_CoreLogicalDevice* t = s->TransformPartner;
  if (t) {
    if (t->Bitmap && t->Bitmap != s->Bitmap) TV_FreeLogicalBitmap(t);
    if (t->Bitmap == s->Bitmap) t->Bitmap = nullptr;  // the block stays the array's
    s->TransformPartner = nullptr;
    TV_FreeLogicalDevice(t);
  }
  if (s->TaskStatus != TV_TASK_REMOVED) s->TaskStatus = TV_TASK_COMPLETED;
  TV_ClearTaskFields(s, false);
  TV_LdClearElementField(s);
  TV_RederiveState(s);
  TV_LdSelectIoDispatch(handle);
  TV_LdSetLevelRoutines(s);
  TV_RedispatchHeldIocs(s, handle);
  TV_ScheduleCallback(ioc);
}

void TV_RemoveTaskDelayed(TV_IOC* ioc) {
  // The real callback has to be back in place first, since the removal ends by scheduling the IOC;
  // otherwise it would come back here.
  ioc->Callback = ioc->SavedCallback;
  TV_RemoveTransformUpdateDriver(ioc);
}

// Unlinks both ends of a copy pair. Both records are looked up before the copy ids are cleared,
// and either may be missing without stopping the cleanup of the other.
void TV_CompleteCopyTask(uint32_t handle) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d) return;
  TV_CoreLogicalDevice* a = TV_TaskDeviceById(d->CopySourceId);
  TV_CoreLogicalDevice* b = TV_TaskDeviceById(d->CopyTargetId);
  if (a) {
    const uint32_t h = a->Key.DeviceHandle;
    TV_FreeLogicalTransformStruct(a);
    TV_CoreLogicalDevice* target = a->TransformPartner;
    a->TransformPartner = nullptr;
    // The target may be the peer itself, which stays on as an array of its own and must not be
    // freed.
    if (target && target != b) TV_FreeLogicalDevice(target);
    TV_ClearTaskLog(h, 1);
    TV_ReleaseTaskLogsOfDevice(h);
    a->TaskStatus = TV_TASK_COMPLETED;
    TV_ClearTaskFields(a, true);
    TV_LdClearElementField(a);
    TV_RederiveState(a);
    TV_LdSetLevelRoutines(a);
  }
  if (b) {
    const uint32_t h = b->Key.DeviceHandle;
    TV_ClearTaskLog(h, 1);
    TV_ReleaseTaskLogsOfDevice(h);
    b->TaskStatus = TV_TASK_COMPLETED;
    b->TaskMarker = 0;
    if (b->pTransform && (!a || b->pTransform != a->pTransform)) TV_FreeLogicalTransformStruct(b);
    b->pTransform = nullptr;
    TV_ClearTaskFields(b, true);
    b->ArrayFlags &= ~TV_ARRAY_TASK_DUE;
    TV_LdClearElementField(b);
    TV_RederiveState(b);
    TV_LdSetLevelRoutines(b);
  }
  // Both driver rows are rebuilt before any held IO is replayed, so IO to one array does not run
  // while the other still has its failing driver.
  if (a) TV_LdSelectIoDispatch(a->Key.DeviceHandle);
  if (b) TV_LdSelectIoDispatch(b->Key.DeviceHandle);
  if (a) TV_RedispatchHeldIocs(a, a->Key.DeviceHandle);
  if (b) TV_RedispatchHeldIocs(b, b->Key.DeviceHandle);
}

void TV_CompleteCopyTaskStep(TV_IOC* ioc) {
  TV_CompleteCopyTask(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  TV_ScheduleCallback(ioc);
}

// Ends a task without running a region. The struct is allocated first because
// TV_TransformUpdateDriver prefers the task kind stored in it. The result is TV_STATUS_REFUSED
// without an array, TV_STATUS_FAILED without a target, or the allocation's own status.
uint32_t TV_CompleteTaskAtOnce(TV_IOC* ioc) {
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d) return TV_STATUS_REFUSED;
  if (!d->TransformPartner) return TV_STATUS_FAILED;
  const uint32_t status = TV_AllocTransformStruct(d);
  if (status != TV_STATUS_SUCCESS) return status;
  TV_ClearTaskLog(handle, 1);
  if (d->TaskKind == TV_TASK_COPY)
    TV_CompleteCopyTask(handle);
  else
    TV_TransformUpdateDriver(handle, TV_STATUS_SUCCESS);
  return TV_STATUS_SUCCESS;
}
