// Touched maps: the logical bitmap of a redundant array gains bits with every write; once the
// array is idle, drained and flushed, every region is consistent again and the whole map can be
// cleared. TV_ClearTouchedMapsNext does that for one array at a time from the periodic steps,
// TV_FastClearTouchedMaps at the configuration shutdown.
// States of the child: lock held -> pick the array, test its map -> drained, flushed, members'
// caches flushed and the map cleared on a drained step (tv_mgmt_drain_steps) -> release, resume.
#include "tv/array_drivers.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_sequence_frame.h"
#include "tv/sequences.h"

namespace {

constexpr uint32_t kTouchedMapLockCode = 1014;

enum : uint32_t { kCleared = 2 };

// The marks a start found and those a Check Bitmap still has to visit stay until a check has made
// what they cover agree, and so do those of rows a Check left unsound: an idle, flushed array is
// consistent only where nothing was marked before, however much was flushed. Cleared, the next
// start would pass over copies or rows an unclean stop left apart.
bool TV_MarksStay(const TV_CoreLogicalDevice* d) {
  return d->TaskKind == TV_TASK_CHECK_BITMAP || (d->ArrayFlags & TV_ARRAY_BITMAP_DIRTY) || d->StaleParityMarks;
}

void TV_ClearTouchedMapSteps(TV_IOC* child) {
  switch (child->State) {
    case TV_CORE_STATE_LOCK_DONE: {
      TV_CoreLogicalDevice* d = TV_NextLogicalForScan();
      if (!d) {
        TV_SequenceRelease(child, 1074);
        TV_SequenceEnd(child);
        return;
      }
      child->pLd = d;
      const uint32_t dirty = TV_BitmapRegionDirty(child, 0, TV_BITMAP_WHOLE_DEVICE);
      // An array with host requests in flight is not idle: its drain would hold the lock, and the
      // loop that watches drains for time-outs, for as long as one of them hangs.
      if (d->TaskMarker == TV_TASK_RUNNING || TV_MarksStay(d) || !dirty ||
          TV_ActiveIoOverlapCount(d->Key.DeviceHandle, 0, d->Capacity)) {
        TV_SequenceRelease(child, 1053);
        TV_SequenceEnd(child);
        return;
      }
      child->DeviceKey = d->Key.DeviceHandle;
      child->Handle = d->Key.DeviceHandle;
      child->State = kCleared;
      TV_DrainClearTouchedMap(child);
      return;
    }
    case kCleared:
    default:
      TV_SequenceNote(child, child->Status);
      TV_SequenceRelease(child, 1143);
      TV_SequenceEnd(child);
      return;
  }
}

// The periodic steps run every half second: the lock is taken without pausing the adapter, which
// would hold every host request for the pause; the drain holds the array's own.
void TV_ClearTouchedMapsGranted(TV_IOC* caller) {
  TV_IOC* child = caller->pGrantedIoc[1];
  caller->pGrantedIoc[1] = nullptr;
  child->pParent = caller;
  child->Flags = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->SequenceStatus = TV_STATUS_SUCCESS;
  child->PathFlags = 0;
  child->Callback = TV_ClearTouchedMapSteps;
  child->State = TV_CORE_STATE_LOCK_DONE;
  child->lockCode = kTouchedMapLockCode;
  TV_GetConfigWriteLock(child, 0);
}

}  // namespace

void TV_ClearTouchedMapsNext(TV_IOC* ioc) { TV_SequenceBegin(ioc, TV_ClearTouchedMapsGranted); }

// The shutdown's clear, after every task was shut down: a Check Bitmap stopped in its regions
// keeps the marks it has yet to visit, as the idle-time clear does.
void TV_FastClearTouchedMaps(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_NextLogicalForScan();
  if (!d || d->TaskMarker == TV_TASK_RUNNING || TV_MarksStay(d)) {
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_PRINT("TV_FastClearTouchedMaps: Call  TV_SetLogicalBitmap - pIoc = %x\n", (uint32_t)(uintptr_t)ioc);
  ioc->pLd = d;
  ioc->Flags2 |= TV_BITMAP_CLEAR;
  ioc->LineLba = ioc->SavedLineLba = 0;
  ioc->SectorCount = ioc->SavedSectorCount = TV_BITMAP_WHOLE_DEVICE;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_SetLogicalBitmap(ioc);
}
