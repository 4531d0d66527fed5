// The task engine: one IOC state machine runs a background task of an array region by region.
// The start IOC (from the task start) gets a task IOC and waits on it until the task ends.
//
// States of the task IOC, in the order they run:
//   2 child arrived (on the start IOC)  4 buffer held, take the lock  3 plan the region
//   32 the moved data flushed  30 task log in memory  27 task-log sector  26 the members' caches
//   flushed (a failure of 32 or 26: 29)
//   28/24 open and drain the region, flush its cache
//   25 throttle  90 restart wait and region driver  29 region ended  31 between regions
//   220 end: take the lock  215 commit  293 settle the region  216 whole-array drain
//   258 whole-array flush  314 bitmaps  217 swap or remove  287 copy finished  219 commit
//   218 finish: drivers, struct, end event, call back the start IOC.
// The configuration write lock is held from 4 to 24 and from 220 to 218.
#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/nvme_pools.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "hw/common.h"
#include "tv_task_private.h"

// The TV_TRANSFORM_ flags are tested in the array's own TransformFlags, the TV_TARGET_ masks in
// those of its target layout. The two sets must not be mixed up.
#define TV_TRANSFORM_STRIPES 0x100u
#define TV_TRANSFORM_ONE_REGION 0x10000000u
#define TV_TARGET_NO_MOVE_MASK 0x5000000u
#define TV_TARGET_SAME_LAYOUT 0x2000000u
// The union of the two masks above: 0x5000000 | 0x2000000 = 0x7000000. TV_ThrottleStep uses it to
// decide whether a region without data to move can be finished without a region driver.
#define TV_TARGET_FINISH_MASK 0x7000000u
// Used as a sector count together with start 0, to make the drain and the flush at the end of a
// task cover the whole array.
#define TV_WHOLE_REGION 0xFFFFFFFFu

// A value names the step that runs when the IOC's callback fires next, not the one running now.
// TV_TransformLogicalDevice takes a state without a case for the start of a new task, so a new
// state needs a case there too.
enum : uint32_t {
  kChildArrived = 2,
  kPlan = 3,
  kBufferHeld = 4,
  kRegionDrained = 24,
  kThrottle = 25,
  kLogDurable = 26,
  kDiskLog = 27,
  kOpenRegion = 28,
  kRegionEnded = 29,
  kLogInMemory = 30,
  kBetweenRegions = 31,
  kDataDurable = 32,
  kRunRegion = 90,
  kCommitIfDone = 215,
  kWholeDrain = 216,
  kSwapOrRemove = 217,
  kFinish = 218,
  kCommit = 219,
  kEnd = 220,
  kWholeFlush = 258,
  kCopyFinished = 287,
  kSettle = 293,
  kBitmaps = 314,
};

// The region drivers by task kind, for RAID5 and for other levels.
TV_IocCallback TV_RegionDriverTable[TV_TASK_KINDS][2] = {
    {TV_MoveDataNextRegion, TV_MoveDataNextRegion},          // Transform
    {TV_ParityNextRegion, TV_CreateRaid10NextRegion},        // Create
    {TV_ParityNextRegion, TV_MirrorCheckNextRegion},         // Check
    {TV_MoveDataNextRegion, TV_MoveDataNextRegion},          // Copy
    {TV_MoveDataNextRegion, TV_MoveDataNextRegion},          // Restore
    {TV_ParityNextRegion, TV_MirrorCheckNextRegion},         // Check Bitmap
    {TV_MoveDataNextRegion, TV_MoveDataNextRegion},          // Flush Bitmap
    {TV_ZeroNextRegion, TV_ZeroNextRegion},                  // Zero
};

// Task IOCs parked by TV_RunRegionStep while the core is paused, linked through pWaitNext. New
// ones go in at the head; TV_ResumeWaitingTasks empties the list.
TV_IOC* TV_TaskRestartWaitHead;

namespace {

// A code of 0 means no event, because TV_TaskEvent drops it. Flush Bitmap has zeros throughout and
// so runs without events.
struct TV_KindEvents {
  uint32_t Kind;
  const char* Text;
  uint16_t Started, Completed, Failed, Shutdown, Removed, Paused;
};

// Check Bitmap shares its codes with Check, and Zero with Create, so the event code alone does not
// tell those kinds apart.
const TV_KindEvents kKindEvents[] = {
    {TV_TASK_TRANSFORM, " Transform \n", 1020, 1021, 1022, 1107, 1102, 1097},
    {TV_TASK_CREATE, " Create \n", 1026, 1027, 0x404, 1110, 1105, 1100},
    {TV_TASK_CHECK, " Check \n", 1023, 1024, 1025, 1108, 1103, 1098},
    {TV_TASK_COPY, " Copy \n", 1053, 1054, 1055, 1111, 1106, 1101},
    {TV_TASK_RESTORE, " Restore \n", 1017, 1018, 1019, 1109, 1104, 1099},
    {TV_TASK_CHECK_BITMAP, " Check Bitmap \n", 1023, 1024, 1025, 1108, 1103, 1098},
    {TV_TASK_FLUSH_BITMAP, " Flush Bitmap \n", 0, 0, 0, 0, 0, 0},
    {TV_TASK_ZERO, " Zero \n", 1026, 1027, 0x404, 1110, 1105, 1100},
};

// The fallback for a kind outside the table, so that TV_EventsOf can return a reference in every
// case and its callers need no null test.
const TV_KindEvents kNoEvents = {0, " unknown \n", 0, 0, 0, 0, 0, 0};

const TV_KindEvents& TV_EventsOf(uint32_t kind) {
  for (const TV_KindEvents& e : kKindEvents)
    if (e.Kind == kind) return e;
  return kNoEvents;
}

void TV_TaskEvent(uint16_t code, uint32_t handle) {
  if (code) TV_PostEvent(TV_Services->ControllerStatus, code, handle, 0, 0, 0, 0, 0, 0, 0);
}

uint32_t TV_HandleOf(const TV_IOC* ioc) { return static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF); }

TV_CoreLogicalDevice* TV_DeviceOf(const TV_IOC* ioc) { return TV_LdOfHandle(TV_HandleOf(ioc)); }

// Only records where the IOC resumes. The step must then pass the IOC to a call that completes it
// later, or the task stands still; TV_GoOn is for steps with nothing to wait for.
void TV_Next(TV_IOC* ioc, uint32_t state) {
  ioc->State = state;
  ioc->Callback = TV_TransformLogicalDevice;
}

void TV_GoOn(TV_IOC* ioc, uint32_t state) {
  TV_Next(ioc, state);
  TV_ScheduleCallback(ioc);
}

bool TV_PlainTarget(const TV_CoreLogicalDevice* t) {
  return t->Level == TV_LEVEL_VOLUME || TV_LdIsSingleElementStripeOrMirror(t);
}

// State and callback are set before the lock is requested, because the grant resumes the IOC
// through them. Regions pass the device pause flag, the end of the task the adapter pause flag.
void TV_TakeLock(TV_IOC* ioc, uint32_t pauseFlag, uint32_t code, uint32_t next) {
  ioc->PathFlags |= pauseFlag;
  ioc->lockCode = code;
  TV_Next(ioc, next);
  TV_GetConfigWriteLock(ioc, 1);
}

// ---- Start -----------------------------------------------------------------------------------

void TV_StartTask(TV_IOC* start) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(start);
  TV_CoreLogicalDevice* g = d ? d->TransformPartner : nullptr;
  if (g) g->Is4K = d->Is4K;
  start->Status = TV_AllocTransformStruct(d);
  if (d && d->Is4K) start->Flags |= TV_IOC_4K;
  // A failed start goes back through the start IOC's own callback, before a marker is set, an
  // event posted or a task IOC requested.
  if (start->Status != TV_STATUS_SUCCESS) {
    TV_PRINT("TV_TransformLogicalDevice: logical device %d start FAILED\n", TV_HandleOf(start));
    TV_ScheduleCallback(start);
    return;
  }
  d->TaskMarker = g->TaskMarker = TV_TASK_RUNNING;
  if (d->TaskKind == TV_TASK_COPY && d->CopyPeer) d->CopyPeer->TaskMarker = TV_TASK_RUNNING;
  if (d->TaskKind == TV_TASK_RESTORE) TV_LdMarkElementsRebuild(start);
  const TV_KindEvents& events = TV_EventsOf(d->TaskKind);
  TV_PRINT("TV_TransformLogicalDevice: logical device %d started, ", TV_HandleOf(start));
  TV_PRINT("type =");
  TV_PRINT("%s", events.Text);
  if (d->TaskKind == TV_TASK_COPY)
    TV_PRINT((d->pTransform->CopyFlagsCopy & 1) ? "TV_TransformLogicalDevice: remove copy link when completed\n"
                                                : "TV_TransformLogicalDevice: keep copy link when completed\n");
  TV_TaskEvent(events.Started, TV_HandleOf(start));
  // The start IOC lends its state and callback to the engine while it waits; TV_FinishStep puts
  // both back before it calls the requester.
  start->SavedState = start->State;
  start->SavedCallback = start->Callback;
  start->pHostIoc = nullptr;
  TV_Next(start, kChildArrived);
  TV_GetIocs(start, &start->pGrantedIoc[1], 1);
}

// Sets up the task IOC as a child of the start IOC. From here the child runs the state machine,
// and the start IOC stays idle until TV_FinishStep schedules it.
void TV_ChildArrivedStep(TV_IOC* start) {
  TV_IOC* ioc = start->pGrantedIoc[1];
  start->pGrantedIoc[1] = nullptr;
  ioc->pParent = start;
  ioc->DeviceKey = start->DeviceKey;
  ioc->Handle = static_cast<uint16_t>(TV_HandleOf(start));
  ioc->Flags = start->Flags & TV_IOC_4K;
  ioc->Status = TV_STATUS_SUCCESS;
  // A start IOC that waits for the end of the task gives up the write lock here, since the task
  // IOC asks for the same lock as soon as it has its buffer.
  if (start->Flags2 & TV_IOC2_WAIT_FOR_END) TV_ReleaseConfigWriteLock(start, 793);
  // Tells TV_FinishStep to give the buffer back. One buffer serves the whole task; it is not
  // requested again for each region.
  ioc->Flags2 |= TV_IOC2_OWNS_BUFFERS;
  TV_Next(ioc, kBufferHeld);
  TV_GetDataMemoryBlocking(ioc, &ioc->SgList, 1, 0, nullptr);
}

// ---- One region -------------------------------------------------------------------------------

void TV_BufferHeldStep(TV_IOC* ioc) {
  TV_PRINT("TV_TransformLogicalDevice %d: TV_CORE_STATE_ALLOC_BUFFER_DONE, pIoc 0x%x\n", TV_HandleOf(ioc),
           (uint32_t)(uintptr_t)ioc);
  ioc->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  ioc->SgList.BufferKind = TV_SGL_KIND_POOL;
  ioc->SgList.pNext = nullptr;
  TV_TakeLock(ioc, TV_PATH_DEVICE_PAUSE_WANTED, 833, kPlan);
}

// Whether the planned region needs no data moved.
bool TV_RegionNeedsNoMove(const TV_CoreLogicalDevice* d, const TV_CoreLogicalDevice* g, const TV_TRANSFORM_STRUCT* t) {
  const uint32_t flags = g->TransformFlags;
  if (flags & TV_TARGET_NO_MOVE_MASK) return true;
  if (flags & TV_TARGET_SAME_LAYOUT) {
    if (g->Level == d->Level && g->StripeSize == d->StripeSize) {
      if (TV_PlainTarget(g)) return true;
      // Both comparisons are strict. With a capacity of 1000, a region at 800 of 100 sectors ends
      // at 900 and is skipped; one at 900 of 100 ends at 1000 and is not. An array in any state
      // but normal is not skipped here either.
      return d->State == TV_LD_NORMAL && t->ProtectRegionStart < d->Capacity &&
             t->ProtectRegionStart + t->NextRegionSectorCount < d->Capacity;
    }
    // Each member of a plain mirror already holds the full data, so turning it into a volume moves
    // nothing.
    return TV_LdIsPlainMirror(d) && g->Level == TV_LEVEL_VOLUME;
  }
  return TV_PlainTarget(g) && t->ProtectRegionStart > d->Capacity;
}

// Runs under the configuration write lock. The paths to kEnd release it first, because TV_EndStep
// requests it again; the normal path keeps it until TV_RegionDrainedStep.
void TV_PlanStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  TV_CoreLogicalDevice* g = d ? d->TransformPartner : nullptr;
  if (!t || !g) {
    if (d) d->TaskStatus = TV_TASK_STOPPED;
    ioc->pParent->Status = TV_STATUS_FAILED;
    TV_ReleaseConfigWriteLock(ioc, 884);
    TV_GoOn(ioc, kEnd);
    return;
  }
  for (;;) {
    // The planner reports through the IOC status, so it is reset on each pass; an old failure
    // would otherwise look like a missing planner.
    ioc->Status = TV_STATUS_SUCCESS;
    TV_PlanNextRegion(ioc);
    if (ioc->Status != TV_STATUS_SUCCESS) {  // no planner for this task's direction
      d->TaskStatus = TV_TASK_STOPPED;
      ioc->pParent->Status = TV_STATUS_FAILED;
      TV_ReleaseConfigWriteLock(ioc, 884);
      TV_GoOn(ioc, kEnd);
      return;
    }
    // Only a Check Bitmap with a bitmap stays in the loop, passing over clean regions until it
    // meets a dirty one or runs out. The other kinds leave after one pass.
    if (d->TaskKind != TV_TASK_CHECK_BITMAP || !g->Bitmap) break;
    if (d->TaskFlags == TV_TASKF_PARTNER_BUSY && d->RegionSize == 0) {
      TV_ReleaseConfigWriteLock(ioc, 884);
      TV_GoOn(ioc, kEnd);
      return;
    }
    TV_CoreLogicalDevice* const own = ioc->pLd;
    // The bitmap belongs to the target layout, so the IOC points at the target for this one query
    // and is put back right after.
    ioc->pLd = g;
    const uint32_t dirty = TV_BitmapRegionDirty(ioc, t->NextRegionStart, t->NextRegionSectorCount);
    ioc->pLd = own;
    if (dirty) {
      ioc->Flags2 &= ~TV_IOC2_TASK_NO_MOVE;
      break;
    }
    // A clean region is passed over as if done.
    t->ProtectRegionStart = d->NVMeRegionStart = t->NextRegionStart;
    t->ProtectRegionSectorCount = d->NVMeRegionSize = t->NextRegionSectorCount;
    d->Watermark = t->ProtectRegionStart;
    d->RegionSize = t->ProtectRegionSectorCount;
    // A clean region at 0x2000 of 0x800 sectors moves SectorStart to 0x2800. Clearing
    // RegionPlanned keeps TV_OpenRegionStep from opening the region that was just passed over.
    t->SectorStart = t->ProtectRegionStart + t->ProtectRegionSectorCount;
    t->RegionPlanned = 0;
  }
  bool noMove = d->TaskKind == TV_TASK_FLUSH_BITMAP && g->Bitmap;
  // A Check Bitmap is left out of the test: the region that ended its loop is dirty and has to be
  // checked even where the layouts match.
  if (!noMove && d->TaskKind != TV_TASK_CHECK_BITMAP) noMove = TV_RegionNeedsNoMove(d, g, t);
  if (noMove) {
    ioc->Flags2 |= TV_IOC2_TASK_NO_MOVE;
    ioc->Lba = t->ProtectRegionStart;
  } else {
    ioc->Flags2 &= ~TV_IOC2_TASK_NO_MOVE;
  }
  // The task log in the logging area outlasts a power cut at once: what the last region moved must
  // be on the media before it says so, not only in a disk's volatile cache.
  TV_Next(ioc, kDataDurable);
  TV_FlushCacheArrayDisks(ioc);
}

void TV_LogInMemoryStep(TV_IOC* ioc) {
  TV_Next(ioc, kDiskLog);
  TV_TransformDiskLogNextRegion(ioc);
}

// The checkpoint must outlast a power cut before the region's data moves: the write caches of the
// disks that hold it are flushed behind the task-log sector. A checkpoint that did not reach the
// disks ends the task as a failed region would, before the region opens: moving data whose
// checkpoint may be lost would resume the task after a cut from an older region over moved data.
// Returns whether the checkpoint failed and ended the task; without a region to open it goes on.
bool TV_CheckpointFailed(TV_IOC* ioc, const char* what) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  if (ioc->Status == TV_STATUS_SUCCESS) return false;
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  if (t->RegionPlanned != 1 && t->RegionFromLog != 1) return false;  // no region opens: nothing moves
  TV_PRINT("TV_TransformLogicalDevice: Logical device %d - task log sector %s, status %d\n", TV_HandleOf(ioc), what,
           ioc->Status);
  // The failing status stays in the IOC on purpose: TV_RegionEndedStep reads it and ends the task.
  // The lock is released here because the step that normally does so is skipped.
  t->TaskPhase = 0;
  TV_ReleaseConfigWriteLock(ioc, 1152);
  TV_GoOn(ioc, kRegionEnded);
  return true;
}

void TV_DataDurableStep(TV_IOC* ioc) {
  if (TV_CheckpointFailed(ioc, "not preceded by a flush")) return;
  // A failure that got past the test above had no region to open; it is cleared so that it does
  // not count against the later steps.
  ioc->Status = TV_STATUS_SUCCESS;
  TV_Next(ioc, kLogInMemory);
  TV_WriteTaskLog(ioc);
}

void TV_DiskLogWrittenStep(TV_IOC* ioc) {
  if (TV_CheckpointFailed(ioc, "not written")) return;
  TV_Next(ioc, kLogDurable);
  TV_FlushCacheArrayDisks(ioc);
}

// Turns the planned region (the Next fields) into the open one (the Protect fields) and copies its
// bounds to both layouts. It runs only after the checkpoint naming the region has been flushed.
void TV_OpenRegionStep(TV_IOC* ioc) {
  if (TV_CheckpointFailed(ioc, "not flushed")) return;
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  TV_CoreLogicalDevice* g = d->TransformPartner;
  ioc->Status = TV_STATUS_SUCCESS;
  bool open = true;
  // A freshly planned region first releases the drain of the one before it. A region taken from
  // the task log after a restart only uses up its flag.
  if (t->RegionPlanned == 1) {
    TV_ReleaseRegionDrain(ioc);
  } else if (t->RegionFromLog == 1) {
    t->RegionFromLog = 0;
  } else {
    // With no region to open the step still goes through the drain; TV_RegionDrainedStep then
    // finds out whether the task is done.
    open = false;
    t->TaskPhase = 0;
  }
  if (open) {
    t->TaskPhase = 1;
    t->ProtectRegionStart = t->NextRegionStart;
    t->ProtectRegionSectorCount = t->NextRegionSectorCount;
    d->NVMeRegionStart = t->NextRegionStart;
    d->NVMeRegionSize = t->NextRegionSectorCount;
    if (g) {
      g->NVMeRegionStart = t->NextRegionStart;
      g->NVMeRegionSize = t->NextRegionSectorCount;
    }
    d->Watermark = t->ProtectRegionStart;
    d->RegionSize = t->ProtectRegionSectorCount;
    t->RegionPlanned = 0;
  }
  ioc->StartTick = TV_TickCount;
  TV_Next(ioc, kRegionDrained);
  TV_StartRegionDrain(ioc);
}

void TV_RegionDrainedStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  if (d->TaskFlags & TV_TASKF_DRAIN_TIMED_OUT) {
    d->TaskFlags &= ~TV_TASKF_DRAIN_TIMED_OUT;
    TV_PRINT("TV_TransformLogicalDevice: TV_DrainLogicalNextRegion timeout, logical sector start %I64x, sector "
             "start %I64x, sector count %d\n",
             ioc->LineLba, ioc->Lba, ioc->SectorCount);
  }
  // The lock covers planning, logging and opening. It is not held while data moves, and
  // TV_BetweenRegionsStep requests it again for the next region.
  TV_ReleaseConfigWriteLock(ioc, 1152);
  if (TV_DeviceRegionsDone(d)) {
    d->TaskStatus = TV_TASK_COMPLETED;
    TV_GoOn(ioc, kEnd);
    return;
  }
  // In a stripe-wise transform the region's cache is flushed only before its first stripe; with
  // CurrentStripe at 1 or more the step goes straight on.
  if ((d->TransformFlags & TV_TRANSFORM_STRIPES) && t->CurrentStripe != 0) {
    TV_GoOn(ioc, kThrottle);
    return;
  }
  ioc->LineLba = ioc->Lba = t->ProtectRegionStart;
  ioc->SectorCount = t->ProtectRegionSectorCount;
  TV_Next(ioc, kThrottle);
  TV_CacheFlushRegionBegin(ioc);
}

void TV_ThrottleStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  TV_CoreLogicalDevice* g = d->TransformPartner;
  t->ThrottleTick = TV_TickCount;
  // With no data to move, no region driver runs, so the position is advanced here: a region at
  // 4096 of 1024 sectors sets SectorStart to 5120.
  if ((ioc->Flags2 & TV_IOC2_TASK_NO_MOVE) && g && (g->TransformFlags & TV_TARGET_FINISH_MASK)) {
    t->SectorStart = t->ProtectRegionStart + t->ProtectRegionSectorCount;
    TV_GoOn(ioc, kRegionEnded);
    return;
  }
  // The position jumps to the capacity, so this one pass stands for the whole array.
  // TV_IOC2_TASK_NO_MOVE makes TV_RegionEndedStep count the region as completed.
  if (d->TransformFlags & TV_TRANSFORM_ONE_REGION) {
    ioc->Flags2 |= TV_IOC2_TASK_NO_MOVE;
    t->SectorStart = d->Capacity;
    TV_GoOn(ioc, kRegionEnded);
    return;
  }
  // Phase 1 is set when a region opens, so the delay is taken once per opened region. While the
  // core is paused the step goes on without it, since the timer would not run.
  if (t->TaskPhase != 1 || TV_CorePaused) {
    TV_GoOn(ioc, kRunRegion);
    return;
  }
  t->TaskPhase = 2;
  TV_Next(ioc, kRunRegion);
  TV_ScheduleDelay(ioc, TV_TaskRegionDelay(d));
}

void TV_RunRegionStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  const uint32_t handle = TV_HandleOf(ioc);
  if (d->TaskFlags & TV_TASKF_RESTART_DELAY) {
    if (TV_CorePaused == 1) {
      // The timer would not run while the core is paused: the task waits for the pause to end.
      TV_PRINT("TV_TransformLogicalDevice: Logical Device %d - restart not complete yet, continue delay\n", handle);
      t->TaskPhase = 2;
      // The state stays kRunRegion, so a resumed IOC tests the pause again and may park once more.
      // Nothing is scheduled here; only TV_ResumeWaitingTasks wakes it.
      TV_Next(ioc, kRunRegion);
      ioc->pWaitNext = TV_TaskRestartWaitHead;
      TV_TaskRestartWaitHead = ioc;
      return;
    }
    TV_PRINT("TV_TransformLogicalDevice: Logical Device %d - continue transform\n", handle);
    d->TaskFlags &= ~TV_TASKF_RESTART_DELAY;
  }
  t->TaskPhase = 3;
  d->TaskFlags |= TV_TASKF_REGION_ACTIVE;
  // Set before the driver is called: the driver completes the IOC, and its status is then judged
  // in TV_RegionEndedStep.
  TV_Next(ioc, kRegionEnded);
  const uint32_t kind = d->TaskKind;
  TV_IocCallback driver = nullptr;
  // The range test guards the table index at both ends. The column follows the level of the array
  // itself, not of its target.
  if (kind >= TV_TASK_TRANSFORM && kind < TV_TASK_TRANSFORM + TV_TASK_KINDS)
    driver = TV_RegionDriverTable[kind - TV_TASK_TRANSFORM][d->Level == TV_LEVEL_STRIPED ? 0 : 1];
  if (!driver) {
    // A kind without a driver takes the same way out as a region that failed, so the task ends
    // through TV_RegionEndedStep.
    ioc->Status = TV_STATUS_FAILED;
    TV_ScheduleCallback(ioc);
    return;
  }
  driver(ioc);
}

// Medium errors have codes of their own for two kinds: a restore reports 1137 instead of 1019, a
// transform 1153 instead of 1022. The other kinds use the table whatever the status.
uint16_t TV_FailedEvent(uint32_t kind, uint32_t status) {
  const bool medium = status == TV_STATUS_MEDIUM_ERROR || status == 80;
  if (kind == TV_TASK_TRANSFORM && medium) return 1153;
  if (kind == TV_TASK_RESTORE && medium) return 1137;
  return TV_EventsOf(kind).Failed;
}

// Judges a finished region. A copy passes through twice the first time: once with the region's
// status, then again after the peer's signature has been renewed. Later regions pass once, because
// SignatureRenewed stays set.
void TV_RegionEndedStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  // On the second pass DeviceKey still names the peer, so the record that owns the task has to be
  // looked up.
  if (d && d->TaskKind == TV_TASK_COPY) d = TV_GetTaskOwnerDevice(d->Key.DeviceHandle);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  d->TaskFlags &= ~TV_TASKF_REGION_ACTIVE;
  t->RegionEndTick = TV_TickCount;
  if (d->TaskKind == TV_TASK_COPY && d->CopyPeer) {
    if (t->SignatureRenewed == 0) {
      t->SignatureRenewed = 1;
      t->RenewalRegionStatus = ioc->Status;
      ioc->DeviceKey = d->CopyPeer->Key.DeviceHandle;
      TV_Next(ioc, kRegionEnded);
      TV_RenewDiskSignature(ioc);
      return;
    }
    // The renewal comes back with its own status: a failed region keeps its failure.
    const uint32_t region = t->RenewalRegionStatus;
    t->RenewalRegionStatus = 0;
    // A saved status of 0 means no renewal was under way, so the IOC's own status stands. After a
    // good region, a renewal that failed still counts as a failure of the task.
    if (region != 0 && region != TV_STATUS_SUCCESS) ioc->Status = region;
    ioc->DeviceKey = d->Key.DeviceHandle;
  }
  if (ioc->Flags2 & TV_IOC2_TASK_NO_MOVE) t->ProtectRegionSectorCompleted = t->ProtectRegionSectorCount;
  const uint32_t handle = d->Key.DeviceHandle, kind = d->TaskKind, status = ioc->Status;
  // A decision to remove or stop wins over the region's status, which is looked at only in the
  // default case.
  switch (TV_TaskContinueDecision(d)) {
    case TV_TASK_REMOVE:
      TV_PRINT("TV_TransformLogicalDevice: Logical device %d - remove task\n", handle);
      d->TaskStatus = TV_TASK_REMOVED;
      break;
    case TV_TASK_STOP:
      TV_PRINT("TV_TransformLogicalDevice: Logical device %d - stop task\n", handle);
      d->TaskStatus = TV_TASK_STOPPED;
      break;
    default:
      if (status == TV_STATUS_SUCCESS) break;
      // A Check that is being shut down may end its region with a bad status; that is not taken as
      // a failure, and TV_BetweenRegionsStep ends it as a shutdown.
      if (kind == TV_TASK_CHECK && d->TaskStatus == TV_TASK_SHUTDOWN && (d->TaskFlags & TV_TASKF_SHUTDOWN)) break;
      if (kind == TV_TASK_CHECK || kind == TV_TASK_CHECK_BITMAP) {
        TV_PRINT("TV_TransformLogicalDevice: Logical device %d - remove check task\n", handle);
        // A failed check is removed rather than stopped: it has no half-moved data to resume. The
        // kinds below get TV_TASK_STOPPED, for which TV_SettleStep leaves the task log in place.
        d->TaskStatus = TV_TASK_REMOVED;
        break;
      }
      if (kind == TV_TASK_CREATE || kind == TV_TASK_ZERO)
        TV_PRINT("TV_TransformLogicalDevice: Logical device %d - stop create task\n", handle);
      else if (kind == TV_TASK_COPY)
        TV_PRINT("TV_TransformLogicalDevice: Logical device %d - stop copy task\n", handle);
      else if (kind == TV_TASK_RESTORE)
        TV_PRINT("TV_TransformLogicalDevice: Logical device %d - stop restore task\n", handle);
      else
        TV_PRINT("TV_TransformLogicalDevice: Logical device %d - stop transform task\n", handle);
      d->TaskStatus = TV_TASK_STOPPED;
  }
  // Both endings fail the start IOC, even when the region itself went well and the decision alone
  // ended the task.
  if (d->TaskStatus == TV_TASK_REMOVED || d->TaskStatus == TV_TASK_STOPPED) {
    TV_TaskEvent(TV_FailedEvent(kind, status), handle);
    ioc->pParent->Status = TV_STATUS_FAILED;
    TV_GoOn(ioc, kEnd);
    return;
  }
  TV_GoOn(ioc, kBetweenRegions);
}

void TV_BetweenRegionsStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  // The requests are tested in order of precedence and before the test for completion: a shutdown
  // asked for during the last region ends the task as shut down, not as completed.
  if (d->TaskFlags & TV_TASKF_SHUTDOWN) {
    d->TaskStatus = TV_TASK_SHUTDOWN;
  } else if (d->TaskFlags & TV_TASKF_PAUSE) {
    d->TaskStatus = TV_TASK_PAUSED;
  } else if (d->TaskFlags & TV_TASKF_REMOVE) {
    d->TaskStatus = TV_TASK_REMOVED;
    if (d->TaskKind == TV_TASK_TRANSFORM) {
      // A transform can be dropped only while both layouts compare as the same, apart from their
      // keys. Otherwise some of the data may already lie in the new layout, so the removal becomes
      // a pause that keeps the target. A missing target counts as the same.
      const uint32_t same = d->TransformPartner ? TV_LdCompare(d, d->TransformPartner) : TV_LD_SAME;
      if (same != TV_LD_SAME && same != TV_LD_KEYS_DIFFER) d->TaskStatus = TV_TASK_PAUSED;
    }
  } else if (TV_DeviceRegionsDone(d)) {
    d->TaskStatus = TV_TASK_COMPLETED;
  } else {
    TV_TakeLock(ioc, TV_PATH_DEVICE_PAUSE_WANTED, 833, kPlan);
    return;
  }
  TV_GoOn(ioc, kEnd);
}

// ---- The end ----------------------------------------------------------------------------------

void TV_EndStep(TV_IOC* ioc) {
  ioc->Handle = static_cast<uint16_t>(TV_HandleOf(ioc));
  TV_PRINT("TV_TransformLogicalDevice %d: TV_TransformLogicalDevice_STATE_DONE, pIoc 0x%x\n", TV_HandleOf(ioc),
           (uint32_t)(uintptr_t)ioc);
  TV_BusChangePending = 1;
  // The end asks for an adapter pause where regions ask for a device pause. The lock stays held
  // until TV_FinishStep, through the swap and the commit.
  TV_TakeLock(ioc, TV_PATH_ADAPTER_PAUSE_WANTED, 1817, kCommitIfDone);
}

void TV_CommitIfDoneStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  TV_Next(ioc, kSettle);
  // A completed task is recorded in the configuration before TV_SettleStep clears its log, so the
  // checkpoint is not given up before the result is written.
  if (d->TaskStatus == TV_TASK_COMPLETED)
    TV_UpdateConfig(ioc);
  else
    TV_ScheduleCallback(ioc);
}

// A size of 0 marks the region as closed; the start values may stay. The drain is released last,
// once no field shows an open region.
void TV_CloseRegion(TV_IOC* ioc, TV_CoreLogicalDevice* d) {
  if (d->pTransform) d->pTransform->ProtectRegionSectorCount = 0;
  d->NVMeRegionSize = 0;
  d->RegionSize = 0;
  TV_ReleaseRegionDrain(ioc);
}

void TV_SettleStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  const uint32_t s = d->TaskStatus;
  if (s == TV_TASK_PAUSED || s == TV_TASK_SHUTDOWN || s == TV_TASK_STOPPED) {
    // Must come before TV_CloseRegion, which zeroes RegionSize: a watermark of 5000 with a region
    // of 100 becomes 5100, and after the close it would stay at 5000.
    if (d->TransformFlags & TV_TRANSFORM_DOWN) d->Watermark += d->RegionSize;
    TV_CloseRegion(ioc, d);
    // A paused, shut down or stopped task skips the log clearing, the swap and the second commit,
    // so its target and checkpoint remain for a later resume.
    TV_GoOn(ioc, kFinish);
    return;
  }
  if (s == TV_TASK_REMOVED) TV_CloseRegion(ioc, d);
  TV_ClearTaskLog(TV_HandleOf(ioc), 0);
  // Set for this one call and cleared as soon as TV_WholeDrainStep runs, so that a later log write
  // does not take it up.
  ioc->Flags2 |= TV_IOC2_ZERO_DISK_LOG;
  TV_Next(ioc, kWholeDrain);
  TV_TransformDiskLogNextRegion(ioc);
}

// Opens a region covering the whole array on both layouts, so that the drain catches host IO at
// any address before the record behind the handle is swapped or its target dropped.
void TV_WholeDrainStep(TV_IOC* ioc) {
  ioc->Flags2 &= ~TV_IOC2_ZERO_DISK_LOG;
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  t->ProtectRegionStart = 0;
  t->ProtectRegionSectorCount = TV_WHOLE_REGION;
  d->NVMeRegionStart = 0;
  d->NVMeRegionSize = TV_WHOLE_REGION;
  if (d->TransformPartner) {
    d->TransformPartner->NVMeRegionStart = 0;
    d->TransformPartner->NVMeRegionSize = TV_WHOLE_REGION;
  }
  TV_Next(ioc, kWholeFlush);
  TV_StartRegionDrain(ioc);
}

void TV_WholeFlushStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  if (d->TaskFlags & TV_TASKF_DRAIN_TIMED_OUT) {
    d->TaskFlags &= ~TV_TASKF_DRAIN_TIMED_OUT;
    TV_PRINT("TV_TransformLogicalDevice: TV_DrainFlushLogicalNextDeviceRegion timeout, logical sector start %I64x, "
             "sector start %I64x, sector count %d\n",
             ioc->LineLba, ioc->Lba, ioc->SectorCount);
  }
  // The bounds of the last region are still in the IOC; they are replaced so that the flush takes
  // in the whole array.
  ioc->LineLba = ioc->Lba = 0;
  ioc->SectorCount = TV_WHOLE_REGION;
  TV_Next(ioc, kBitmaps);
  TV_CacheFlushRegionBegin(ioc);
}

// A copy makes neither array agree with itself: it reads the source and writes the target region
// by region from its checkpoint, so a write an unclean stop left on some members only, behind the
// checkpoint, stays. Their marks stay for a Check Bitmap; so do those of a transform's new layout
// that were found marked when it was read, and those of a restore's array, for the same reason: a
// restore only writes the spare ahead of its checkpoint, so behind it a write the stop left on the
// survivor or on the spare alone stays there. The marks of rows a Check could not make consistent
// stay too. Kept marks are written to the new layout's own first element, which may be a disk that
// never held the block.
void TV_BitmapsStep(TV_IOC* ioc) {
  TV_Next(ioc, kSwapOrRemove);
  const TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  const TV_CoreLogicalDevice* t = d->TransformPartner;
  const bool marked = t && (t->ArrayFlags & TV_ARRAY_BITMAP_DIRTY);
  const bool keep = d->TaskKind == TV_TASK_TRANSFORM || d->TaskKind == TV_TASK_RESTORE;
  if (d->TaskKind == TV_TASK_COPY) {
    TV_ScheduleCallback(ioc);
    return;
  }
  // A transform with a marked target keeps its marks. A Check whose target is marked but which
  // left no unsynced rows clears them; with rows left, they are kept for that kind too.
  if ((keep && marked) || (d->pTransform && d->pTransform->UnsyncedRows)) {
    TV_WriteKeptTaskBitmap(ioc);
    return;
  }
  TV_ClearTaskBitmaps(ioc);
}

void TV_SwapOrRemoveStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  // Kind and handle are read up front because TV_TransformUpdateDriver frees the record d points
  // to; d must not be used after that call.
  const uint32_t kind = d->TaskKind, handle = TV_HandleOf(ioc);
  if (kind == TV_TASK_TRANSFORM || kind == TV_TASK_CREATE || kind == TV_TASK_ZERO) ioc->PathFlags |= TV_PATH_REPORT_STATUS;
  if (kind == TV_TASK_COPY) {
    // A copy that ended before a region did has not renewed the peer's signature yet, so it is
    // done here. DeviceKey names the peer until TV_CopyFinishedStep sets it back.
    if (d->pTransform && d->pTransform->SignatureRenewed == 0 && d->CopyPeer) {
      ioc->DeviceKey = d->CopyPeer->Key.DeviceHandle;
      TV_Next(ioc, kCopyFinished);
      TV_RenewDiskSignature(ioc);
      return;
    }
    TV_GoOn(ioc, kCopyFinished);
    return;
  }
  if (d->TaskStatus == TV_TASK_REMOVED) {
    if (d->TaskNext == TV_TASK_RESTORE && (d->TaskFlags & TV_TASKF_RESTORE_REMOVED)) TV_TaskEvent(1152, handle);
    TV_Next(ioc, kCommit);
    // Buffers are out when fewer are free than were carved: 8 carved and 6 free means 2 in use. A
    // parity array then waits before its target is dropped.
    const bool largePoolInUse = TV_NVMeLargeR5BufferCarved &&
                                static_cast<uint32_t>(TV_NVMeLargeR5BufferFreeCount) < TV_NVMeLargeR5BufferCarved;
    if (d->RedundancyClass == TV_CLASS_PARITY && largePoolInUse) {
      // TV_RemoveTaskDelayed takes the callback back out of SavedCallback, so the IOC still goes
      // on to kCommit after the delay.
      ioc->SavedCallback = ioc->Callback;
      ioc->Callback = TV_RemoveTaskDelayed;
      TV_ScheduleDelay(ioc, 300);
      return;
    }
    TV_RemoveTransformUpdateDriver(ioc);
    return;
  }
  TV_TransformUpdateDriver(handle, ioc->Status);
  if (kind == TV_TASK_RESTORE) {
    // The global spare the rebuild went onto is a member now; the commit records it so.
    TV_Next(ioc, kCommit);
    TV_RetireUsedGlobalSpares(ioc);
    return;
  }
  TV_GoOn(ioc, kCommit);
}

void TV_CopyFinishedStep(TV_IOC* ioc) {
  TV_CoreLogicalDevice* owner = TV_GetTaskOwnerDevice(TV_HandleOf(ioc));
  TV_TRANSFORM_STRUCT* t = owner ? owner->pTransform : nullptr;
  if (!owner) {
    TV_GoOn(ioc, kCommit);
    return;
  }
  if (t) t->SignatureRenewed = 1;
  ioc->DeviceKey = owner->Key.DeviceHandle;
  // The link is cut when the copy was removed or when bit 0 of the copy flags asks for it.
  // Otherwise both ends are only marked completed and stay linked, and the step goes to kFinish
  // without another commit.
  if (owner->TaskStatus == TV_TASK_REMOVED || (t && (t->CopyFlagsCopy & 1))) {
    TV_Next(ioc, kCommit);
    TV_CompleteCopyTaskStep(ioc);
    return;
  }
  owner->TaskStatus = TV_TASK_COMPLETED;
  TV_CoreLogicalDevice* peer = t ? TV_LdOfHandle(t->CopyPeerHandleCopy) : nullptr;
  if (owner->TaskNext == TV_TASK_COPY && peer) {
    peer->TaskStatus = TV_TASK_COMPLETED;
    peer->ArrayFlags &= ~TV_ARRAY_TASK_DUE;
  }
  TV_GoOn(ioc, kFinish);
}

// The second write of a completed task: the one in TV_CommitIfDoneStep came before the swap, this
// one records the array as the swap or removal left it.
void TV_CommitStep(TV_IOC* ioc) {
  TV_Next(ioc, kFinish);
  TV_UpdateConfig(ioc);
}

// The end event by the task IOC's last status and the task status; the new task status.
void TV_ReportEnd(TV_CoreLogicalDevice* d, uint32_t status, uint32_t handle) {
  // TaskNext is read because TV_ClearTaskFields has already set TaskKind to 0 on a swapped or
  // removed task, while it leaves TaskNext alone.
  const uint32_t kind = d->TaskNext;
  const TV_KindEvents& events = TV_EventsOf(kind);
  const bool scanOn = !(d->ArrayFlags & TV_ARRAY_NO_SCAN);
  if (status != TV_STATUS_SUCCESS) {
    // A check cut off by a shutdown may carry a failing status; it is reported as shut down and
    // not completed, so that it does not count as failed.
    if (d->TaskStatus == TV_TASK_SHUTDOWN && kind == TV_TASK_CHECK) {
      TV_PRINT("TV_TransformLogicalDevice: shutdown\n");
      d->TaskStatus = TV_TASK_NOT_COMPLETED;
      TV_TaskEvent(1108, handle);
    } else {
      TV_PRINT("TV_TransformLogicalDevice: failed\n");
      d->TaskStatus = TV_TASK_FAILED;
      TV_TaskEvent(events.Failed, handle);
    }
    return;
  }
  switch (d->TaskStatus) {
    case TV_TASK_COMPLETED:
      TV_PRINT("TV_TransformLogicalDevice: completed\n");
      if (kind == TV_TASK_TRANSFORM || kind == TV_TASK_CREATE || kind == TV_TASK_ZERO || kind == TV_TASK_RESTORE)
        (void)TV_ValidateLogicalDevice(d, 0, 0, 0);
      TV_TaskEvent(events.Completed, handle);
      if (kind != TV_TASK_CREATE && scanOn) TV_TaskEvent(1155, handle);
      break;
    case TV_TASK_SHUTDOWN:
      TV_PRINT("TV_TransformLogicalDevice: shutdown\n");
      d->TaskStatus = TV_TASK_NOT_COMPLETED;
      TV_TaskEvent(events.Shutdown, handle);
      break;
    case TV_TASK_REMOVED:
      TV_PRINT("TV_TransformLogicalDevice: removed\n");
      TV_TaskEvent(events.Removed, handle);
      if (scanOn) TV_TaskEvent(1155, handle);
      break;
    case TV_TASK_PAUSED:
      TV_PRINT("TV_TransformLogicalDevice: paused\n");
      TV_TaskEvent(events.Paused, handle);
      break;
    default:
      TV_PRINT("TV_TransformLogicalDevice: Logical Device %d not completed\n", handle);
      d->TaskStatus = TV_TASK_NOT_COMPLETED;
  }
}

void TV_FinishStep(TV_IOC* ioc) {
  const uint32_t handle = TV_HandleOf(ioc);
  TV_IOC* start = ioc->pParent;
  TV_LdSelectIoDispatch(handle);
  // Looked up again by handle, since the swap may have put another record in the slot than the one
  // the task started on.
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  TV_FreeLogicalTransformStruct(d);
  TV_ReleaseConfigWriteLock(ioc, 2185);
  TV_ReleaseDrainQueue(handle);
  // The status is copied out because the IOC is freed just below; nothing may read ioc after
  // TV_FreeIoc.
  const uint32_t status = ioc->Status;
  if (ioc->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(ioc);
  TV_FreeIoc(ioc);
  start->State = start->SavedState;
  start->Callback = start->SavedCallback;
  if (d) {
    TV_ReportEnd(d, status, handle);
    d->TaskMarker = 0;
    // A target is still linked when the task was paused, shut down or stopped. It gets the same
    // final status, so that both records agree.
    if (d->TransformPartner) {
      d->TransformPartner->TaskMarker = 0;
      d->TransformPartner->TaskStatus = d->TaskStatus;
    }
    if (d->TaskNext == TV_TASK_COPY && d->CopyPeer) {
      d->CopyPeer->TaskMarker = 0;
      d->CopyPeer->TaskStatus = d->TaskStatus;
    }
  }
  // Comes last: the requester then finds the lock released, the struct freed and the task status
  // final.
  TV_ScheduleCallback(start);
}

}  // namespace

void TV_ResumeWaitingTasks(void) {
  TV_IOC* ioc = TV_TaskRestartWaitHead;
  // The list is detached before the walk, so an IOC that parks again starts a new list and is not
  // met twice. The next pointer is read before scheduling, because the resumed IOC may use
  // pWaitNext again.
  TV_TaskRestartWaitHead = nullptr;
  while (ioc) {
    TV_IOC* next = ioc->pWaitNext;
    ioc->pWaitNext = nullptr;
    TV_ScheduleCallback(ioc);
    ioc = next;
  }
}

// The callback of both IOCs. The start IOC enters through the default case and then kChildArrived;
// the task IOC runs the other states. A requester's own State must therefore differ from the
// values listed here, or its start would be taken for a running step.
void TV_TransformLogicalDevice(TV_IOC* ioc) {
  switch (ioc->State) {
    case kChildArrived: return TV_ChildArrivedStep(ioc);
    case kBufferHeld: return TV_BufferHeldStep(ioc);
    case kPlan: return TV_PlanStep(ioc);
    case kDataDurable: return TV_DataDurableStep(ioc);
    case kLogInMemory: return TV_LogInMemoryStep(ioc);
    case kDiskLog: return TV_DiskLogWrittenStep(ioc);
    case kLogDurable: return TV_OpenRegionStep(ioc);
    case kRegionDrained: return TV_RegionDrainedStep(ioc);
    case kThrottle: return TV_ThrottleStep(ioc);
    case kRunRegion: return TV_RunRegionStep(ioc);
    case kRegionEnded: return TV_RegionEndedStep(ioc);
    case kBetweenRegions: return TV_BetweenRegionsStep(ioc);
    case kEnd: return TV_EndStep(ioc);
    case kCommitIfDone: return TV_CommitIfDoneStep(ioc);
    case kSettle: return TV_SettleStep(ioc);
    case kWholeDrain: return TV_WholeDrainStep(ioc);
    case kWholeFlush: return TV_WholeFlushStep(ioc);
    case kBitmaps: return TV_BitmapsStep(ioc);
    case kSwapOrRemove: return TV_SwapOrRemoveStep(ioc);
    case kCopyFinished: return TV_CopyFinishedStep(ioc);
    case kCommit: return TV_CommitStep(ioc);
    case kFinish: return TV_FinishStep(ioc);
    default: return TV_StartTask(ioc);
  }
}

// Lets code outside the engine post the same events by task kind. A kind that is unknown or has no
// code posts nothing.
void TV_PostTaskRemovedEvent(uint32_t kind, uint32_t handle) { TV_TaskEvent(TV_EventsOf(kind).Removed, handle); }

void TV_PostTaskFailedEvent(uint32_t kind, uint32_t handle) { TV_TaskEvent(TV_EventsOf(kind).Failed, handle); }
