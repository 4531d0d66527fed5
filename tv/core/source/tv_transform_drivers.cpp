// Region drivers of the task engine: each works through the open region of a task step by step and
// returns to the engine through the task IOC's saved state and callback with the region's status.
//   TV_CreateRaid10NextRegion  Create on mirrors: member 0 of each row to the other members, two
//                              buffers, the next read overlapping the writes.
//   TV_MirrorCheckNextRegion   Check on mirrors: every copy read and compared; repaired through
//                              the array's entry driver.
//   TV_ParityNextRegion        Create and Check on RAID5: the row's parity from its data, or
//                              compared with it; repaired by writing the row back.
//   TV_ZeroNextRegion          Zero: 128 KiB of zeros at one element offset on every member.
//   TV_MoveDataNextRegion      Transform, Copy, Restore, Flush Bitmap: source layout to target.
// Also the two small write sequences TV_ZeroLogicalRange and TV_RenewDiskSignature, and
// TV_GetVolumeZeroLimit.
#include <cstring>

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/direct_io.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/mirror_recovery.h"
#include "tv/parity.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv_drivers_private.h"

#define TV_DRIVER_PATH "tv\\core\\source\\tv_transform_drivers"
#define TV_IOC2_TASK_CHILD 0x20000000u  // every child of a region driver
#define TV_IOC2_MOVER_BITS 0x140000u    // the data mover's requests: task-internal, not drained
#define TV_TRANSFORM_STRIPES 0x100u
#define TV_TRANSFORM_OVERLAP_FIRST 0x200000u  // first pass of an overlap region: to the reserved area
#define TV_TRANSFORM_OVERLAP_PLACE 0x400000u  // second pass: in place, one stripe
#define TV_TRANSFORM_OVERLAP_RESUME 0x800000u
#define TV_ELEMENT_UNUSABLE 0x4030u
#define TV_EVENT_TASK_REWROTE 1134u
#define TV_EVENT_SCAN_REWROTE 1130u
#define TV_STATUS_UNRECOVERABLE 80u

namespace {

// What a driver keeps for the region besides the transform record: its child IOCs and list
// pointers (one block, so that one allocation either gives both or none).
struct TV_RegionRun {
  uint32_t Count;   // child IOCs
  uint32_t Retry;   // repairs left for the step (one per step)
  uint32_t Skip;    // the mirror create's row is skipped
  uint32_t Good;    // the mirror check's good copy
  uint32_t Taken;   // lists that hold buffers so far
  uint32_t Owners;  // the first IOCs own their buffer lists; the others share one
  uint32_t Written; // the zero driver's count on the last volume element written
  uint32_t Probe;   // the RAID5 unit read alone next (the row's parity unit last)
  uint32_t Lost;    // RAID5 units that could not be read alone, and the last of them
  uint32_t LostUnit;
  uint32_t LostMask;  // Create: the data units that could not be read alone
  uint64_t HeldRegionStart;  // a scan's region while one of its steps is held for a rewrite
  uint32_t HeldRegionCount;
  uint64_t HeldNVMeRegionStart;  // and the region the NVMe path's entry held meanwhile
  uint32_t HeldNVMeRegionSize;
  uint32_t Unserved;  // Create: a sector of the row could not be read or rebuilt
  TV_IocCallback Driver;
  TV_IOC** Iocs;
  TV_SglSegment** Lists;
};

uint32_t TV_HandleOf(const TV_IOC* ioc) { return static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF); }
TV_CoreLogicalDevice* TV_DeviceOf(const TV_IOC* ioc) { return TV_LdOfHandle(TV_HandleOf(ioc)); }
TV_RegionRun* TV_RunOf(TV_TRANSFORM_STRUCT* t) { return reinterpret_cast<TV_RegionRun*>(t->ChildIocs); }
uint32_t TV_BuffersFor(const TV_CoreLogicalDevice* d, uint32_t sectors) {
  const uint32_t per = d->Is4K ? 4u : 32u;
  return (sectors + per - 1) / per;
}

void TV_Goto(TV_IOC* task, TV_RegionRun* run, uint32_t state) {
  task->State = state;
  task->Callback = run->Driver;
}

// Allocates the run with `count` IOC slots and `lists` list pointers; null without memory.
TV_RegionRun* TV_NewRun(TV_TRANSFORM_STRUCT* t, uint32_t count, uint32_t lists, TV_IocCallback driver) {
  const uint32_t bytes = sizeof(TV_RegionRun) + (count + lists) * sizeof(void*);
  auto* run = static_cast<TV_RegionRun*>(TV_MALLOC(bytes));
  if (!run) return nullptr;
  memset(run, 0, bytes);
  run->Count = count;
  run->Retry = 1;
  run->Driver = driver;
  run->Iocs = reinterpret_cast<TV_IOC**>(run + 1);
  run->Lists = reinterpret_cast<TV_SglSegment**>(run->Iocs + count);
  t->ChildIocs = reinterpret_cast<TV_IOC**>(run);
  t->MemberSgLists = run->Lists;
  memset(t->ChainSgArea, 0, sizeof t->ChainSgArea);
  memset(t->MemberSgArea, 0, sizeof t->MemberSgArea);
  return run;
}

// The driver's entry: the engine's state and callback are kept; the run's IOCs are asked for.
// Without memory for the run the region ends at once with 48.
// A shape the driver cannot work on ends the region with 3.
TV_RegionRun* TV_EnterDriver(TV_IOC* task, uint32_t count, uint32_t lists, TV_IocCallback driver, uint32_t next,
                             bool shapeOk) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  task->SavedState = task->State;
  task->SavedCallback = task->Callback;
  TV_TRANSFORM_STRUCT* t = d && shapeOk ? d->pTransform : nullptr;
  TV_RegionRun* run = t && count ? TV_NewRun(t, count, lists, driver) : nullptr;
  if (!run) {
    task->Status = t ? TV_STATUS_NO_MEMORY : TV_STATUS_FAILED;
    task->State = task->SavedState;
    task->Callback = task->SavedCallback;
    TV_ScheduleCallback(task);
    return nullptr;
  }
  t->ProtectRegionSectorCompleted = 0;
  TV_Goto(task, run, next);
  TV_GetIocs(task, run->Iocs, count);
  return run;
}

// A child of the driver, as every step starts it: parent, device, status 1, one retry, no
// buffers of its own unless given.
void TV_PrepareChild(TV_IOC* c, TV_IOC* task, uint32_t flags, uint32_t flags2) {
  c->pParent = task;
  c->DeviceKey = task->DeviceKey & 0xFFFF;
  c->Handle = static_cast<uint16_t>(TV_HandleOf(task));
  c->Flags = flags;
  c->Flags2 = (c->Flags2 & TV_IOC2_OWNS_BUFFERS) | TV_IOC2_TASK_CHILD | flags2;
  c->Status = TV_STATUS_SUCCESS;
  c->Callback = TV_ChildIoDone;
  c->pSgSegment = &c->SgList;
  c->SgIndex = c->SgOffset = 0;
  c->SgList.BufferKind = TV_SGL_KIND_POOL;
  c->ErrorReported = 0;
}

// Chains the list of `buffers` entries into the chain area from segment *next on.
void TV_ChainList(TV_TRANSFORM_STRUCT* t, TV_SglSegment* list, uint32_t buffers, uint32_t* next) {
  list->pNext = nullptr;
  TV_SglSegment* at = list;
  for (uint32_t left = buffers > TV_SGL_ENTRIES ? buffers - TV_SGL_ENTRIES : 0; left && *next < 8;) {
    TV_SglSegment* seg = &t->ChainSgArea[(*next)++];
    memset(seg, 0, sizeof *seg);
    seg->BufferKind = TV_SGL_KIND_POOL;
    at->pNext = seg;
    at = seg;
    left = left > TV_SGL_ENTRIES ? left - TV_SGL_ENTRIES : 0;
  }
}

uint32_t TV_ListCapacity(uint32_t segmentsLeft) { return TV_SGL_ENTRIES * (1 + segmentsLeft); }

// Starts the reservation of a child's buffers; the task goes on in `state` once they are there.
void TV_ReserveBuffers(TV_IOC* task, TV_RegionRun* run, TV_IOC* c, uint32_t buffers, uint32_t state) {
  c->Flags2 |= TV_IOC2_OWNS_BUFFERS;
  c->SgList.BufferKind = TV_SGL_KIND_POOL;
  TV_Goto(task, run, state);
  TV_GetDataMemoryBlocking(task, &c->SgList, buffers, 0, nullptr);
}

// The region ends: buffers, IOCs and the run go back; the engine goes on with the status.
void TV_LeaveDriver(TV_IOC* task, uint32_t status) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  TV_RegionRun* run = t ? TV_RunOf(t) : nullptr;
  if (run) {
    for (uint32_t i = 0; i < run->Count; i++) {
      TV_IOC* c = run->Iocs[i];
      if (!c) continue;
      if (c->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(c);
      c->Flags2 &= ~TV_IOC2_OWNS_BUFFERS;
      memset(&c->SgList, 0, sizeof c->SgList);
      TV_FreeIoc(c);
    }
    TV_FREE(run);
    t->ChildIocs = nullptr;
    t->MemberSgLists = nullptr;
  }
  if (d && (d->TaskFlags & TV_TASKF_SHUTDOWN)) d->TaskStatus = TV_TASK_SHUTDOWN;
  task->Status = status;
  task->State = task->SavedState;
  task->Callback = task->SavedCallback;
  TV_ScheduleCallback(task);
}

// Members of a row of the task's target (0 without a task).
uint32_t TV_RowMembers(const TV_IOC* task) {
  const TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  return d && d->pTransform ? d->pTransform->TargetElementsPerSpan : 0;
}

uint32_t TV_ShutdownAsked(const TV_CoreLogicalDevice* d) { return (d->TaskFlags & TV_TASKF_SHUTDOWN) != 0; }

// Host requests over a check's region wait for the region's end. A check whose steps last (a
// member that does not answer takes two command time-outs a read) ends its region at the step it
// reached once a host request has waited this long, so what it held goes on well before it would
// be answered busy; the next region starts at that step.
#define TV_CHECK_HOLD_TICKS 50u  // 5 s

uint32_t TV_CheckYieldsToHost(const TV_CoreLogicalDevice* d) {
  if (d->TaskKind != TV_TASK_CHECK && d->TaskKind != TV_TASK_CHECK_BITMAP) return 0;
  if (d->TaskMarker == TV_TASK_SCAN_RUNNING || !d->HeldIoCount) return 0;
  uint32_t waited = 0;
  const KIRQL previous = TV_NVMeDrainLockAcquire();
  for (const TV_IOC* ioc = d->HeldIoHead; ioc && !waited; ioc = ioc->pNextInQueue)
    waited = ioc->Signature != TV_IOC_SIGNATURE && TV_TickCount - ioc->StartTick >= TV_CHECK_HOLD_TICKS;
  TV_NVMeDrainLockRelease(previous);
  return waited;
}

enum TV_RegionTest : uint32_t { kRegionGoesOn, kRegionDone, kRegionInconsistent };

// After a step of s sectors: the next step, the region done, or (not for the Zero driver) the
// last step shortened to the region end.
uint32_t TV_EndOfRegionTest(const TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t, uint64_t s, uint32_t shorten,
                            uint32_t line, uint32_t* shortened) {
  const uint64_t p = t->SectorStart, start = t->ProtectRegionStart;
  const uint64_t end = start + t->ProtectRegionSectorCount;
  const uint64_t capacity = t->TargetCapacity ? t->TargetCapacity : d->Capacity;
  if (p >= end) return kRegionDone;
  if (p > start && p < capacity && p + s <= end) return kRegionGoesOn;
  if (shorten && p > start && p < capacity && p + s > end) {
    *shortened = static_cast<uint32_t>(end - p);
    return kRegionGoesOn;
  }
  char text[8];
  uint32_t at = 0;
  for (uint32_t div = 1000; div; div /= 10) text[at++] = static_cast<char>('0' + line / div % 10);
  text[at] = 0;
  TV_PRINT("%s - %s:ERROR\n", TV_DRIVER_PATH, text);
  return kRegionInconsistent;
}

void TV_PostPosition(uint32_t code, uint32_t handle, uint64_t lba) {
  const uint32_t level = TV_Services->ControllerStatus;
  TV_PostEvent(level, static_cast<uint16_t>(code), handle, 0, 0, 0, 0, 0, 0, 0);
  TV_PostEvent(level, TV_EVENT_SECTOR_LBA, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32), 0, 0, 0, 0,
               0, 0);
}

// Starts `count` children; the task runs its state once all are back. A child that needs no IO
// (its Status set, `skip` given) comes back through the callback-ready queue.
void TV_ExpectChildren(TV_IOC* task, uint32_t count) {
  task->ExpectedChildren = count;
  task->ChildrenCompletedIo = 0;
}

void TV_CompleteWithoutIo(TV_IOC* c) {
  c->Callback = TV_ChildIoDone;
  TV_ScheduleCallback(c);
}

// A write of the child's list at the array position through the array's own entry driver (the
// level's rows, which write every copy or the row's parity too).
// A child goes out through the array's entry driver; without one it fails with 3.
void TV_StartThroughEntry(TV_CoreLogicalDevice* d, TV_IOC* c) {
  TV_IocCallback entry = d->Slots.EntryDriver;
  if (!entry || entry == TV_FailIoDriver) {
    c->Status = TV_STATUS_FAILED;
    TV_CompleteWithoutIo(c);
    return;
  }
  entry(c);
}

void TV_WriteThroughEntry(TV_CoreLogicalDevice* d, TV_IOC* c, uint64_t lba, uint32_t count) {
  c->Flags = TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0);
  c->Flags2 = (c->Flags2 & TV_IOC2_OWNS_BUFFERS) | TV_IOC2_TASK_CHILD | TV_IOC2_TASK_METADATA;
  c->Lba = c->LineLba = lba;
  c->SectorCount = count;
  c->Status = TV_STATUS_SUCCESS;
  c->pSgSegment = &c->SgList;
  c->SgIndex = c->SgOffset = 0;
  c->StartTick = 0;
  c->Callback = TV_ChildIoDone;
  TV_StartThroughEntry(d, c);
}

// A background scan holds nothing while it reads, so a host write (or a dirty cache line the
// direct reads missed) may have changed a step since. Before the scan rewrites a step, host IO over
// it is held and what is in flight drained, the cache's lines over it are written back and the step
// is read again through the entry driver; that is what the rewrite carries. The hold ends after the
// rewrite. A step of an array that another drain holds is left for the next pass.
enum : uint32_t {
  kScanHeld = 901,
  kScanFlushed,
  kScanRead,
  kScanWritten,
};

void TV_ScanRewriteStep(TV_IOC* c);

void TV_ScanRewriteIo(TV_CoreLogicalDevice* d, TV_IOC* c, uint32_t direction, uint32_t state) {
  const TV_TRANSFORM_STRUCT* t = d->pTransform;
  c->Flags = direction | (d->Is4K ? TV_IOC_4K : 0);
  c->Flags2 = (c->Flags2 & TV_IOC2_OWNS_BUFFERS) | TV_IOC2_TASK_CHILD | TV_IOC2_TASK_METADATA;
  c->Lba = c->LineLba = t->ProtectRegionStart;
  c->SectorCount = t->ProtectRegionSectorCount;
  c->Status = TV_STATUS_SUCCESS;
  c->pSgSegment = &c->SgList;
  c->SgIndex = c->SgOffset = 0;
  c->StartTick = 0;
  c->State = state;
  c->Callback = TV_ScanRewriteStep;
  d->Slots.EntryDriver(c);
}

// The scan's own region back, the array's row back and the held IO restarted.
void TV_ScanRewriteEnd(TV_IOC* c, uint32_t status) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(c->DeviceKey & 0xFFFF));
  if (d && d->pTransform) {
    TV_TRANSFORM_STRUCT* t = d->pTransform;
    TV_RegionRun* run = TV_RunOf(t);
    t->ProtectRegionStart = run->HeldRegionStart;
    t->ProtectRegionSectorCount = run->HeldRegionCount;
    d->NVMeRegionStart = run->HeldNVMeRegionStart;
    d->NVMeRegionSize = run->HeldNVMeRegionSize;
    TV_LdSelectIoDispatch(d->Key.DeviceHandle);
    TV_ReleaseRegionDrain(c);
  }
  c->Status = status;
  c->Callback = TV_ChildIoDone;
  TV_ChildIoDone(c);
}

void TV_ScanRewriteStep(TV_IOC* c) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(c->DeviceKey & 0xFFFF));
  if (!d || !d->pTransform) {
    TV_ScanRewriteEnd(c, TV_STATUS_FAILED);
    return;
  }
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  switch (c->State) {
    case kScanHeld:
      c->Lba = c->LineLba = t->ProtectRegionStart;
      c->SectorCount = t->ProtectRegionSectorCount;
      c->State = kScanFlushed;
      c->Callback = TV_ScanRewriteStep;
      TV_CacheFlushRegionBegin(c);
      return;
    case kScanFlushed:
      TV_ScanRewriteIo(d, c, TV_IOC_READ, kScanRead);
      return;
    case kScanRead:
      if (c->Status != TV_STATUS_SUCCESS) {
        TV_ScanRewriteEnd(c, c->Status);
        return;
      }
      TV_ScanRewriteIo(d, c, TV_IOC_WRITE, kScanWritten);
      return;
    case kScanWritten:
    default:
      TV_ScanRewriteEnd(c, c->Status);
      return;
  }
}

bool TV_ArrayHeldByAnotherDrain(const TV_CoreLogicalDevice* d) {
  const TV_IocCallback entry = TV_DriverTable[d->Key.DeviceHandle].EntryDriver;
  return d->pDrainIoc || (d->TaskFlags & TV_TASKF_DRAINING) || entry == TV_HoldEntryDriver ||
         entry == TV_HoldEntryDriverLocked || entry == TV_RegionHoldEntryDriver;
}

void TV_ScanRewrite(TV_CoreLogicalDevice* d, TV_IOC* c, uint64_t lba, uint32_t count) {
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  TV_RegionRun* run = TV_RunOf(t);
  if (TV_ArrayHeldByAnotherDrain(d) || !d->Slots.EntryDriver || d->Slots.EntryDriver == TV_FailIoDriver) {
    c->Status = TV_STATUS_SUCCESS;
    TV_CompleteWithoutIo(c);
    return;
  }
  run->HeldRegionStart = t->ProtectRegionStart;
  run->HeldRegionCount = t->ProtectRegionSectorCount;
  run->HeldNVMeRegionStart = d->NVMeRegionStart;
  run->HeldNVMeRegionSize = d->NVMeRegionSize;
  t->ProtectRegionStart = lba;
  t->ProtectRegionSectorCount = count;
  // Host IO of an NVMe array enters through the NVMe path's entry, which holds by its own region.
  d->NVMeRegionStart = lba;
  d->NVMeRegionSize = count;
  c->DeviceKey = d->Key.DeviceHandle;
  c->State = kScanHeld;
  c->Callback = TV_ScanRewriteStep;
  TV_StartRegionDrain(c);
}

// The repair of a step: a task holds its region already; a scan holds the step first.
void TV_RewriteStep(TV_CoreLogicalDevice* d, TV_IOC* c, uint64_t lba, uint32_t count) {
  if (d->TaskMarker == TV_TASK_SCAN_RUNNING)
    TV_ScanRewrite(d, c, lba, count);
  else
    TV_WriteThroughEntry(d, c, lba, count);
}

// Zeroes every buffer of one segment.
void TV_ZeroList(TV_SglSegment* list) {
  for (uint32_t i = 0; i < list->EntryCount && i < TV_SGL_ENTRIES; i++)
    TV_Services->OsMemZero(reinterpret_cast<void*>(list->Entries[i].Address), list->MemId, list->Entries[i].Length);
}

uint32_t TV_ElementUsableForTask(const TV_CoreLogicalElement* e) {
  return e && (e->Key.DeviceHandle || e->Key.SubId) && e->Key.DeviceId && !(e->Flags & TV_ELEMENT_UNUSABLE);
}

}  // namespace

// ---- Mirror create --------------------------------------------------------------------------------

namespace {

enum : uint32_t {
  kCreateIocs = 501,
  kCreateBuffers0,
  kCreateBuffers1,
  kCreateReadDone,
  kCreateRepairDone,
  kCreateWritesDone,
  kCreateOtherCopyDone,
};

void TV_CreateRaid10Step(TV_IOC* task);

uint32_t TV_CreateRowSkipped(TV_CoreLogicalDevice* d, TV_IOC* c) {
  const TV_MapRoutine index = d->Slots.ElementIndexDriver;
  const uint32_t span = index ? index(c) : 0;
  return TV_LdSpanHasFailedElement(d, span) ? 1u : 0u;
}

// Reads the step at SectorStart from member 0 into the IOC of the buffer. A row in a span with a
// missing element is not read and its writes are skipped too: the buffer holds nothing of it, and
// the span's survivors keep their data for the rebuild.
void TV_CreateStartRead(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t, uint32_t buffer) {
  TV_RegionRun* run = TV_RunOf(t);
  TV_IOC* c = run->Iocs[buffer];
  TV_PrepareChild(c, task, TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0), 0);
  c->Lba = c->LineLba = t->SectorStart;
  c->SectorCount = t->IoSectorCount < t->StepSectorCount ? t->IoSectorCount : t->StepSectorCount;
  if (TV_CreateRowSkipped(d, c)) {
    TV_DebugTrace("TV_CreateRaid10NextRegion: Skip - R: %I64x\n", t->SectorStart);
    run->Skip = 1;
    TV_CompleteWithoutIo(c);
    return;
  }
  TV_DebugTrace("TV_CreateRaid10NextRegion: R: %I64x\n", t->SectorStart);
  TV_StartDirectIo(c);
}

void TV_CreateWrites(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan, active = t->ActiveBuffer & 1;
  TV_IOC* reader = run->Iocs[active];
  const uint64_t at = t->SectorStart;
  const uint32_t count = t->IoSectorCount < t->StepSectorCount ? t->IoSectorCount : t->StepSectorCount;
  const uint32_t skip = run->Skip;
  // Advance first: the overlapped read of the next step starts with the writes.
  t->SectorStart += t->IoSectorCount;
  t->ProtectRegionSectorCompleted += t->IoSectorCount;
  t->ActiveBuffer = active ^ 1;
  run->Retry = 1;
  run->Skip = 0;
  uint32_t shortened = 0;
  const uint32_t test = TV_EndOfRegionTest(d, t, t->IoSectorCount, 1, 2302, &shortened);
  if (shortened) t->IoSectorCount = shortened;
  const bool more = test == kRegionGoesOn && !TV_ShutdownAsked(d);
  run->Written = test == kRegionInconsistent ? 1 : 0;
  TV_Goto(task, run, kCreateWritesDone);
  TV_ExpectChildren(task, (n - 1) + (more ? 1 : 0));
  for (uint32_t i = 2; i <= n; i++) {
    TV_IOC* w = run->Iocs[i];
    TV_PrepareChild(w, task, TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0), i - 1);
    w->SgList = reader->SgList;  // the read's buffers, not the writer's own
    w->Lba = w->LineLba = at;
    w->SectorCount = count;
    if (skip) {
      TV_CompleteWithoutIo(w);
      continue;
    }
    TV_StartDirectIo(w);
  }
  if (more) TV_CreateStartRead(task, d, t, t->ActiveBuffer);
}

void TV_CreateRaid10Step(TV_IOC* task) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan;
  switch (task->State) {
    case kCreateIocs: {
      uint32_t next = 0;
      for (uint32_t i = 0; i <= n; i++) TV_PrepareChild(run->Iocs[i], task, 0, 0);
      const uint32_t buffers = TV_BuffersFor(d, t->StepSectorCount);
      TV_ChainList(t, &run->Iocs[0]->SgList, buffers, &next);
      TV_ChainList(t, &run->Iocs[1]->SgList, buffers, &next);
      if (buffers > TV_ListCapacity(4)) {
        TV_LeaveDriver(task, TV_STATUS_FAILED);
        return;
      }
      TV_ReserveBuffers(task, run, run->Iocs[0], buffers, kCreateBuffers0);
      return;
    }
    case kCreateBuffers0:
      TV_ReserveBuffers(task, run, run->Iocs[1], TV_BuffersFor(d, t->StepSectorCount), kCreateBuffers1);
      return;
    case kCreateBuffers1:
      t->ActiveBuffer = 0;
      if (TV_ShutdownAsked(d)) {
        TV_LeaveDriver(task, TV_STATUS_SUCCESS);
        return;
      }
      TV_Goto(task, run, kCreateReadDone);
      TV_ExpectChildren(task, 1);
      TV_CreateStartRead(task, d, t, 0);
      return;
    case kCreateReadDone: {
      if (TV_ShutdownAsked(d)) {
        TV_LeaveDriver(task, TV_STATUS_SUCCESS);
        return;
      }
      TV_IOC* c = run->Iocs[t->ActiveBuffer & 1];
      if (c->Status == TV_STATUS_MEDIUM_ERROR && run->Retry && n >= 2) {
        // A failed read leaves nothing of the step in the buffer: the second copy gives it, which
        // then rewrites the bad place and goes to the other members.
        run->Retry = 0;
        TV_PrepareChild(c, task, TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0), 1);
        TV_Goto(task, run, kCreateOtherCopyDone);
        TV_ExpectChildren(task, 1);
        TV_StartDirectIo(c);
        return;
      }
      if (c->Status == TV_STATUS_MEDIUM_ERROR && run->Retry) {
        // The read's own buffer rewrites the bad place, then goes to the other members too.
        run->Retry = 0;
        c->Flags = TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0);
        c->Status = TV_STATUS_SUCCESS;
        c->Callback = TV_ChildIoDone;
        c->pSgSegment = &c->SgList;
        c->SgIndex = c->SgOffset = 0;
        TV_Goto(task, run, kCreateRepairDone);
        TV_ExpectChildren(task, 1);
        TV_StartDirectIo(c);
        return;
      }
      if (c->Status != TV_STATUS_SUCCESS) run->Skip = 1;
      TV_CreateWrites(task, d, t);
      return;
    }
    case kCreateRepairDone:
      run->Skip = run->Iocs[t->ActiveBuffer & 1]->Status != TV_STATUS_SUCCESS ? 1 : 0;
      TV_CreateWrites(task, d, t);
      return;
    case kCreateOtherCopyDone: {
      // No copy gives the step: the row is passed over, its bad sectors left to report themselves.
      TV_IOC* c = run->Iocs[t->ActiveBuffer & 1];
      if (c->Status != TV_STATUS_SUCCESS) {
        run->Skip = 1;
        TV_CreateWrites(task, d, t);
        return;
      }
      TV_PrepareChild(c, task, TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0), 0);
      TV_Goto(task, run, kCreateRepairDone);
      TV_ExpectChildren(task, 1);
      TV_StartDirectIo(c);
      return;
    }
    case kCreateWritesDone: {
      if (run->Written) {
        TV_LeaveDriver(task, TV_STATUS_FAILED);
        return;
      }
      const uint64_t end = t->ProtectRegionStart + t->ProtectRegionSectorCount;
      if (TV_ShutdownAsked(d) || t->SectorStart >= end) {
        TV_LeaveDriver(task, TV_STATUS_SUCCESS);
        return;
      }
      task->State = kCreateReadDone;
      TV_CreateRaid10Step(task);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void TV_CreateRaid10NextRegion(TV_IOC* task) {
  const uint32_t n = TV_RowMembers(task);
  TV_EnterDriver(task, n + 1, n, TV_CreateRaid10Step, kCreateIocs, n >= 2 && n + 1 <= TV_IOC_MAX_CHILDREN);
}

// ---- Mirror check ---------------------------------------------------------------------------------

namespace {

enum : uint32_t {
  kCheckIocs = 601,
  kCheckBuffers,
  kCheckReadsDone,
  kCheckCompareDone,
  kCheckRepairDone,
};

void TV_MirrorCheckStep(TV_IOC* task);
void TV_MirrorCheckRecovered(TV_IOC* owner);

uint32_t TV_IsScan(const TV_CoreLogicalDevice* d) { return d->TaskMarker == TV_TASK_SCAN_RUNNING; }

uint32_t TV_StepClean(TV_IOC* task, TV_CoreLogicalDevice* d, uint64_t start, uint64_t count) {
  TV_CoreLogicalDevice* g = d->TransformPartner;
  if (d->TaskKind != TV_TASK_CHECK_BITMAP || !g || !g->Bitmap) return 0;
  TV_CoreLogicalDevice* own = task->pLd;
  task->pLd = g;
  const uint32_t dirty = TV_BitmapRegionDirty(task, start, count);
  task->pLd = own;
  return dirty ? 0u : 1u;
}

// Counts the step as done and runs the next one or ends the region.
void TV_MirrorCheckCount(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t);

void TV_MirrorCheckReads(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  if (TV_ShutdownAsked(d)) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  if (TV_StepClean(task, d, t->SectorStart, t->IoSectorCount)) {
    TV_MirrorCheckCount(task, d, t);
    return;
  }
  const uint32_t n = t->TargetElementsPerSpan;
  TV_Goto(task, run, kCheckReadsDone);
  TV_ExpectChildren(task, n);
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* c = run->Iocs[i];
    TV_PrepareChild(c, task, TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0), i);
    c->Lba = c->LineLba = t->SectorStart;
    c->SectorCount = t->IoSectorCount < t->StepSectorCount ? t->IoSectorCount : t->StepSectorCount;
    run->Lists[i] = &c->SgList;
  }
  for (uint32_t i = 0; i < n; i++) TV_StartDirectIo(run->Iocs[i]);
}

void TV_MirrorCheckCount(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  t->SectorStart += t->IoSectorCount;
  t->ProtectRegionSectorCompleted += t->IoSectorCount;
  run->Retry = 1;
  if (TV_CheckYieldsToHost(d)) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  uint32_t shortened = 0;
  const uint32_t test = TV_EndOfRegionTest(d, t, t->IoSectorCount, 1, 3162, &shortened);
  if (test == kRegionDone) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  if (test == kRegionInconsistent) {
    TV_LeaveDriver(task, TV_STATUS_FAILED);
    return;
  }
  if (shortened) t->IoSectorCount = shortened;
  TV_MirrorCheckReads(task, d, t);
}

// The first copy's buffer goes through the array's entry driver, which writes every copy.
void TV_MirrorCheckRepair(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  d->RepairCount++;
  TV_PostPosition(TV_IsScan(d) ? TV_EVENT_SCAN_REWROTE : TV_EVENT_TASK_REWROTE, d->Key.DeviceHandle, t->SectorStart);
  TV_IOC* c = run->Iocs[run->Good];
  TV_Goto(task, run, kCheckRepairDone);
  TV_ExpectChildren(task, 1);
  TV_RewriteStep(d, c, t->SectorStart, t->IoSectorCount < t->StepSectorCount ? t->IoSectorCount : t->StepSectorCount);
}

void TV_MirrorCheckEvaluate(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan;
  uint32_t good = n, failed = 0, usable = 0;
  // The first good copy is the one kept: reads ahead of the check go there too.
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* c = run->Iocs[i];
    if (c->Status == TV_STATUS_SUCCESS) {
      if (good == n) good = i;
      continue;
    }
    failed++;
    if (TV_ElementUsableForTask(TV_LdFindElementOfIo(c))) usable++;
  }
  if (good == n || failed - usable >= n - 1) {
    if (usable > 1 && good == n && run->Retry) {
      // Every copy failed: the sector recovery reads sector by sector from all of them into
      // copy 0's buffers and rewrites what it finds.
      run->Retry = 0;
      TV_IOC* owner = run->Iocs[0];
      owner->CopyCount = static_cast<uint8_t>(n);
      owner->ChildCount = 1;
      owner->ChildIocs[0] = owner;
      owner->pLd = nullptr;
      owner->Flags = TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0);
      owner->Flags2 = (owner->Flags2 & TV_IOC2_OWNS_BUFFERS) | TV_IOC2_TASK_CHILD;
      owner->Lba = owner->LineLba = t->SectorStart;
      owner->pSgSegment = &owner->SgList;
      owner->SgIndex = owner->SgOffset = 0;
      owner->RepairMarks = 0;
      owner->RepairCallback = TV_MirrorCheckRecovered;
      owner->pRecovery = nullptr;
      TV_StartMirrorRecovery(owner);
      return;
    }
    if (usable >= 1) TV_PostPosition(TV_EVENT_MEDIUM_ERROR_UNSERVED, d->Key.DeviceHandle, t->SectorStart);
    if (TV_IsScan(d)) {
      TV_LeaveDriver(task, TV_STATUS_SUCCESS);
      return;
    }
    TV_MirrorCheckCount(task, d, t);
    return;
  }
  run->Good = good;
  if (usable > 0) {
    if (!run->Retry) {  // rewritten once already: the step counts as done
      TV_PostPosition(TV_EVENT_MEDIUM_ERROR_UNSERVED, d->Key.DeviceHandle, t->SectorStart);
      TV_MirrorCheckCount(task, d, t);
      return;
    }
    run->Retry = 0;
    TV_MirrorCheckRepair(task, d, t);
    return;
  }
  if (TV_IsScan(d)) {
    TV_MirrorCheckCount(task, d, t);
    return;
  }
  // Copy g first; the others are compared with it.
  TV_SglSegment* first = run->Lists[0];
  run->Lists[0] = run->Lists[good];
  run->Lists[good] = first;
  TV_SgListOpRequest* request = &task->SgOp;
  memset(request, 0, sizeof *request);
  request->ppSources = run->Lists;
  request->SourceCount = n;
  request->SectorCount = t->IoSectorCount < t->StepSectorCount ? t->IoSectorCount : t->StepSectorCount;
  task->pCallArgs = request;
  TV_Goto(task, run, kCheckCompareDone);
  task->ExternalSavedCallback = task->Callback;
  task->Callback = TV_ExternalCallDone;
  TV_Services->OsSgCompare(task);
}

// The sector recovery is back on copy 0's IOC: with every sector found the step is read again,
// else the position is reported and the step counts as done.
void TV_MirrorCheckRecovered(TV_IOC* owner) {
  TV_IOC* task = owner->pParent;
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  if (!t) return;  // as in TV_MirrorCheckStep: the core's memory went while the recovery was out
  const uint32_t status = owner->Status;
  owner->ChildCount = 0;
  owner->CopyCount = 0;
  owner->pRecovery = nullptr;
  owner->Callback = TV_ChildIoDone;
  if (status == TV_STATUS_SUCCESS) {
    TV_MirrorCheckReads(task, d, t);
    return;
  }
  TV_PostPosition(TV_EVENT_MEDIUM_ERROR_UNSERVED, d->Key.DeviceHandle, t->SectorStart);
  if (TV_IsScan(d)) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  TV_MirrorCheckCount(task, d, t);
}

void TV_MirrorCheckStep(TV_IOC* task) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  if (!t) return;  // the core's memory went with its arrays while a member read was out
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan;
  switch (task->State) {
    case kCheckIocs: {
      for (uint32_t i = 0; i < n; i++) TV_PrepareChild(run->Iocs[i], task, 0, 0);
      uint32_t next = 0;
      const uint32_t buffers = TV_BuffersFor(d, t->StepSectorCount);
      for (uint32_t i = 0; i < n; i++) TV_ChainList(t, &run->Iocs[i]->SgList, buffers, &next);
      if (buffers > TV_SGL_ENTRIES && n * (buffers - TV_SGL_ENTRIES) > 8 * TV_SGL_ENTRIES) {
        TV_LeaveDriver(task, TV_STATUS_FAILED);
        return;
      }
      run->Taken = 0;
      TV_ReserveBuffers(task, run, run->Iocs[0], buffers, kCheckBuffers);
      return;
    }
    case kCheckBuffers:
      if (++run->Taken < n) {
        TV_ReserveBuffers(task, run, run->Iocs[run->Taken], TV_BuffersFor(d, t->StepSectorCount), kCheckBuffers);
        return;
      }
      TV_MirrorCheckReads(task, d, t);
      return;
    case kCheckReadsDone:
      TV_MirrorCheckEvaluate(task, d, t);
      return;
    case kCheckCompareDone:
      if (task->Status == TV_STATUS_SUCCESS) {
        TV_MirrorCheckCount(task, d, t);
      } else if (task->Status == TV_STATUS_COMPARE_MISMATCH) {
        if (run->Retry) {
          run->Retry = 0;
          // The compared lists were swapped: the first one is copy Good's.
          TV_MirrorCheckRepair(task, d, t);
        } else {
          TV_MirrorCheckCount(task, d, t);
        }
      } else {
        TV_LeaveDriver(task, task->Status);
      }
      return;
    case kCheckRepairDone:
      // The rewrite made the copies agree (or failed the copy it could not write): with host
      // requests waiting the step is not read again before they go on.
      if (TV_CheckYieldsToHost(d))
        TV_MirrorCheckCount(task, d, t);
      else
        TV_MirrorCheckReads(task, d, t);
      return;
    default:
      return;
  }
}

}  // namespace

void TV_MirrorCheckNextRegion(TV_IOC* task) {
  const uint32_t n = TV_RowMembers(task);
  TV_EnterDriver(task, n, n, TV_MirrorCheckStep, kCheckIocs, n >= 1 && n <= TV_IOC_MAX_CHILDREN);
}

// ---- RAID5 parity create and check ------------------------------------------------------------

namespace {

enum : uint32_t {
  kParityIocs = 701,
  kParityBuffers0,
  kParityBuffers1,
  kParityReadsDone,
  kParityXorDone,
  kParityWriteDone,
  kParityRepairDone,
  kParityProbeDone,
  kParityRebuilt,
  kParityWalkDone,
};

void TV_ParityStep(TV_IOC* task);

uint32_t TV_ParityStepSectors(const TV_TRANSFORM_STRUCT* t) {
  return t->IoSectorCount < t->StepSectorCount ? t->IoSectorCount : t->StepSectorCount;
}

// The data row's list split into one list per data member (one step each).
void TV_SplitMemberLists(TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t, TV_RegionRun* run) {
  const uint32_t n = t->TargetElementsPerSpan, per = TV_BuffersFor(d, t->StepSectorCount);
  TV_SglSegment* seg = &run->Iocs[0]->SgList;
  uint32_t index = 0;
  for (uint32_t m = 0; m + 1 < n; m++) {
    TV_SglSegment* list = &t->MemberSgArea[m];
    memset(list, 0, sizeof *list);
    list->BufferKind = TV_SGL_KIND_POOL;
    list->MemId = seg ? seg->MemId : 0;
    for (uint32_t k = 0; k < per && seg; k++) {
      list->Entries[k] = seg->Entries[index];
      if (++index == TV_SGL_ENTRIES) {
        seg = seg->pNext;
        index = 0;
      }
    }
    list->EntryCount = static_cast<uint8_t>(per);
    run->Lists[m] = list;
  }
}

void TV_ParityCount(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t);
void TV_ParityUnrecoverable(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t, bool unsound);
void TV_ParityProbeStart(TV_IOC* task, TV_TRANSFORM_STRUCT* t);

void TV_ParityReads(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  if (TV_ShutdownAsked(d)) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  const uint32_t n = t->TargetElementsPerSpan, s = TV_ParityStepSectors(t);
  const bool create = d->TaskKind == TV_TASK_CREATE;
  if (TV_StepClean(task, d, t->SectorStart, uint64_t{n - 1} * t->IoSectorCount)) {
    TV_ParityCount(task, d, t);
    return;
  }
  TV_IOC* data = run->Iocs[0];
  TV_IOC* parity = run->Iocs[1];
  TV_PrepareChild(data, task, TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0), TV_IOC2_TASK_METADATA);
  data->Lba = data->LineLba = t->SectorStart;
  data->SectorCount = (n - 1) * s;
  if (create || d->TaskKind == TV_TASK_CHECK_BITMAP) {
    // A row whose span lies outside the device or holds a missing member is passed over: a
    // degraded array's check compares the spans that miss no member.
    const TV_MapRoutine index = d->Slots.ElementIndexDriver;
    const uint32_t span = index ? index(data) : ~0u;
    bool skip = span >= d->SpanCount || !d->SpanTable;
    for (uint32_t e = 0; !skip && e < d->ElementsPerSpan; e++)
      skip = (d->SpanTable[span][e].Flags & TV_ELEMENT_MISSING_MASK) != 0;
    if (skip) {
      TV_ParityCount(task, d, t);
      return;
    }
  }
  TV_Goto(task, run, kParityReadsDone);
  TV_ExpectChildren(task, create ? 1 : 2);
  if (!create) {
    TV_PrepareChild(parity, task, TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0), 0);
    parity->DeviceKey |= TV_PARITY_CHILD;
    parity->Lba = parity->LineLba = t->SectorStart;
    parity->SectorCount = s;
  }
  data->StartTick = 0;
  TV_StartThroughEntry(d, data);
  if (!create) TV_StartDirectIo(parity);
}

void TV_ParityCount(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan;
  const uint64_t row = uint64_t{n - 1} * t->IoSectorCount;
  t->SectorStart += row;
  t->ProtectRegionSectorCompleted += static_cast<uint32_t>(row);
  run->Retry = 1;
  if (TV_CheckYieldsToHost(d)) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  uint32_t shortened = 0;
  const uint32_t test = TV_EndOfRegionTest(d, t, row, 1, 1704, &shortened);
  if (test == kRegionDone) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  if (test == kRegionInconsistent) {
    TV_LeaveDriver(task, TV_STATUS_FAILED);
    return;
  }
  if (shortened) t->IoSectorCount = shortened / (n - 1);
  if (t->IoSectorCount == 0) {
    TV_LeaveDriver(task, TV_STATUS_FAILED);
    return;
  }
  TV_ParityReads(task, d, t);
}

// The data row goes back through the array's entry driver, which writes it with its parity.
void TV_ParityRepair(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  run->Retry = 0;
  d->RepairCount++;
  TV_PostPosition(TV_EVENT_TASK_REWROTE, d->Key.DeviceHandle, t->SectorStart);
  TV_Goto(task, run, kParityRepairDone);
  TV_ExpectChildren(task, 1);
  TV_RewriteStep(d, run->Iocs[0], t->SectorStart, (t->TargetElementsPerSpan - 1) * TV_ParityStepSectors(t));
}

void TV_ParityXor(TV_IOC* task, TV_TRANSFORM_STRUCT* t, uint32_t mode) {
  TV_RegionRun* run = TV_RunOf(t);
  TV_Goto(task, run, kParityXorDone);
  TV_XorList(task, &run->Iocs[1]->SgList, 0, 0, run->Lists, t->TargetElementsPerSpan - 1, TV_ParityStepSectors(t),
             mode);
}

// Whether the row in work lies where the array's parity may not match its data.
bool TV_RowUntrusted(const TV_IOC* task, TV_CoreLogicalDevice* d, const TV_TRANSFORM_STRUCT* t) {
  TV_IOC probe = *task;
  probe.pLd = d;
  probe.DeviceKey = d->Key.DeviceHandle;
  probe.LineLba = t->SectorStart;
  return TV_ParityUntrusted(&probe);
}

// A Check over a row where the parity may not match its data.
bool TV_CheckOverUntrusted(const TV_IOC* task, TV_CoreLogicalDevice* d, const TV_TRANSFORM_STRUCT* t) {
  return (d->TaskKind == TV_TASK_CHECK || d->TaskKind == TV_TASK_CHECK_BITMAP) && TV_RowUntrusted(task, d, t);
}

// A row with more than one unit unreadable (or not laid out for a rebuild): reported, and counted
// without writing anything of it. A row whose one lost data unit the parity could not be trusted
// to rebuild (`unsound`) stays untrusted after the Check: its region keeps its mark.
void TV_ParityUnrecoverable(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t, bool unsound) {
  TV_PostPosition(TV_EVENT_MEDIUM_ERROR_UNSERVED, d->Key.DeviceHandle, t->SectorStart);
  if (unsound) t->UnsyncedRows++;
  TV_ParityCount(task, d, t);
}

// Reads unit run->Probe of the row alone (data units at their array position, then the parity
// unit) into its own part of the buffers.
void TV_ParityProbe(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan, s = TV_ParityStepSectors(t), m = run->Probe;
  TV_IOC* c = run->Iocs[2];
  TV_PrepareChild(c, task, TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0), 0);
  c->Lba = c->LineLba = t->SectorStart + (m + 1 < n ? uint64_t{m} * s : 0);
  if (m + 1 == n) c->DeviceKey |= TV_PARITY_CHILD;
  c->pSgSegment = m + 1 < n ? run->Lists[m] : &run->Iocs[1]->SgList;
  c->SectorCount = s;
  TV_Goto(task, run, kParityProbeDone);
  TV_ExpectChildren(task, 1);
  TV_StartDirectIo(c);
}

void TV_ParityProbeStart(TV_IOC* task, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  run->Probe = run->Lost = run->LostUnit = run->LostMask = 0;
  // The units lie one after the other in the buffers only for a full step.
  if (t->IoSectorCount < t->StepSectorCount) {
    TV_ParityUnrecoverable(task, d, t, TV_CheckOverUntrusted(task, d, t));
    return;
  }
  TV_ParityProbe(task, d, t);
}

// Create over a data unit that could not be read alone: the unit is read again a sector at a time
// through the array, whose read rebuilds (and rewrites) a sector the rest of its row gives; a
// sector that nothing gives is left zero in the buffer and reported once for the row. The parity
// is then made from what was read, so every other sector of the row keeps its redundancy.
void TV_ParityWalk(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan, s = TV_ParityStepSectors(t);
  while (run->Probe < (n - 1) * s && !(run->LostMask & (1u << (run->Probe / s)))) run->Probe += s;
  if (run->Probe >= (n - 1) * s) {
    if (run->Unserved) TV_PostPosition(TV_EVENT_MEDIUM_ERROR_UNSERVED, d->Key.DeviceHandle, t->SectorStart);
    TV_ParityXor(task, t, TV_SGOP_OVERWRITE);
    return;
  }
  TV_IOC* c = run->Iocs[2];
  TV_PrepareChild(c, task, TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0), TV_IOC2_TASK_METADATA);
  c->Lba = c->LineLba = t->SectorStart + run->Probe;
  c->SectorCount = 1;
  c->pSgSegment = run->Lists[run->Probe / s];
  TV_SgAdvance(&c->pSgSegment, &c->SgIndex, &c->SgOffset, uint64_t{run->Probe % s} * (d->Is4K ? 4096u : 512u));
  c->StartTick = 0;
  TV_Goto(task, run, kParityWalkDone);
  TV_ExpectChildren(task, 1);
  TV_StartThroughEntry(d, c);
}

void TV_ParityWalkDone(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  TV_IOC* c = run->Iocs[2];
  if (c->Status != TV_STATUS_SUCCESS) {
    run->Unserved = 1;
    const TV_SglEntry& e = c->pSgSegment->Entries[c->SgIndex];
    TV_Services->OsMemZero(reinterpret_cast<uint8_t*>(e.Address) + c->SgOffset, c->pSgSegment->MemId,
                           d->Is4K ? 4096u : 512u);
  }
  c->pSgSegment = &c->SgList;
  c->SgIndex = c->SgOffset = 0;
  run->Probe++;
  TV_ParityWalk(task, d, t);
}

// A unit read alone is back. After the last: nothing lost goes on as read; one lost unit is rebuilt
// from the others (a lost parity unit is rebuilt by the rewrite) and the row written back; more
// cannot be rebuilt.
void TV_ParityProbeDone(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan;
  if (run->Iocs[2]->Status != TV_STATUS_SUCCESS) {
    run->Lost++;
    run->LostUnit = run->Probe;
    if (run->Probe + 1 < n) run->LostMask |= 1u << run->Probe;
  }
  run->Iocs[2]->pSgSegment = &run->Iocs[2]->SgList;
  if (++run->Probe < n) {
    TV_ParityProbe(task, d, t);
    return;
  }
  if (d->TaskKind == TV_TASK_CREATE) {
    // Create makes the parity and never trusts the old one for a whole unit: what a lost data
    // unit still gives is read a sector at a time.
    if (!run->LostMask) {
      TV_ParityXor(task, t, TV_SGOP_OVERWRITE);
      return;
    }
    run->Probe = run->Unserved = 0;
    TV_ParityWalk(task, d, t);
    return;
  }
  if (run->Lost > 1) {
    TV_ParityUnrecoverable(task, d, t, false);
    return;
  }
  if (run->Lost == 0) {
    TV_ParityXor(task, t, d->TaskKind == TV_TASK_CREATE ? TV_SGOP_OVERWRITE : TV_SGOP_COMPARE);
    return;
  }
  if (run->LostUnit + 1 == n) {
    TV_ParityRepair(task, d, t);
    return;
  }
  // Parity that may not match its data rebuilds nothing: the unit's lost sectors stay unreadable.
  if (TV_RowUntrusted(task, d, t)) {
    TV_ParityUnrecoverable(task, d, t, TV_CheckOverUntrusted(task, d, t));
    return;
  }
  // The lost unit's list is the destination (kept in the spare last slot); the parity takes its
  // place among the sources.
  const uint32_t f = run->LostUnit;
  run->Lists[n - 1] = run->Lists[f];
  run->Lists[f] = &run->Iocs[1]->SgList;
  TV_Goto(task, run, kParityRebuilt);
  TV_XorList(task, run->Lists[n - 1], 0, 0, run->Lists, n - 1, TV_ParityStepSectors(t), TV_SGOP_OVERWRITE);
}

void TV_ParityReadsDone(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const bool create = d->TaskKind == TV_TASK_CREATE;
  const bool scan = TV_IsScan(d);
  TV_IOC* reads[2] = {run->Iocs[0], run->Iocs[1]};
  const uint32_t count = create ? 1 : 2;
  TV_CoreLogicalDevice* g = d->TransformPartner;
  const bool failedElement = TV_LdHasFailedElement(d) || (g && TV_LdHasFailedElement(g));
  // A Check Bitmap reads only rows of spans that miss no member (see TV_ParityReads).
  const bool rowsWhole = create || d->TaskKind == TV_TASK_CHECK_BITMAP;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t& status = reads[i]->Status;
    if (!scan && !rowsWhole && failedElement) status = TV_STATUS_FAILED;
    if (scan && failedElement) {
      if (status == TV_STATUS_MEDIUM_ERROR) status = TV_STATUS_UNRECOVERABLE;
      if (status != TV_STATUS_UNRECOVERABLE && status != TV_STATUS_SUCCESS) status = TV_STATUS_FAILED;
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t status = reads[i]->Status;
    if (status == TV_STATUS_SUCCESS) continue;
    // Create: the buffers of a row the array could not read hold none of it, so the units are read
    // alone and what they give makes the parity; never stale buffer bytes.
    if (create && status != TV_STATUS_FAILED) {
      TV_ParityProbeStart(task, t);
      return;
    }
    // A unit still unreadable after the row was rewritten is reported and the row counted, as an
    // unrecoverable one is: ending the region there would leave every row after it unchecked.
    // A data row the array would not rebuild over parity that may not match it: its units are read
    // alone, which tells one lost unit (the row stays unsound) from more.
    if (i == 0 && status == TV_STATUS_UNRECOVERABLE && run->Retry && !scan && TV_CheckOverUntrusted(task, d, t)) {
      TV_ParityProbeStart(task, t);
      return;
    }
    if (status == TV_STATUS_UNRECOVERABLE || (status == TV_STATUS_MEDIUM_ERROR && !run->Retry)) {
      TV_PostPosition(TV_EVENT_MEDIUM_ERROR_UNSERVED, d->Key.DeviceHandle, t->SectorStart);
      if (scan) {
        TV_LeaveDriver(task, TV_STATUS_SUCCESS);
        return;
      }
      TV_ParityCount(task, d, t);
      return;
    }
    if (run->Retry && status != TV_STATUS_FAILED) {
      // Writing the row back from a data read that failed would put whatever the buffer held on
      // the unreadable unit: each unit is read alone first and the one lost rebuilt.
      if (i == 0) {
        TV_ParityProbeStart(task, t);
        return;
      }
      TV_ParityRepair(task, d, t);
      return;
    }
    TV_LeaveDriver(task, status);
    return;
  }
  if (scan) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  TV_ParityXor(task, t, create ? TV_SGOP_OVERWRITE : TV_SGOP_COMPARE);
}

void TV_ParityStep(TV_IOC* task) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  if (!t) return;  // the core's memory went with its arrays while a member read was out
  TV_RegionRun* run = TV_RunOf(t);
  const uint32_t n = t->TargetElementsPerSpan;
  switch (task->State) {
    case kParityIocs: {
      TV_PrepareChild(run->Iocs[0], task, 0, 0);
      TV_PrepareChild(run->Iocs[1], task, 0, 0);
      TV_PrepareChild(run->Iocs[2], task, 0, 0);
      const uint32_t rowBuffers = TV_BuffersFor(d, (n - 1) * t->StepSectorCount);
      uint32_t next = 0;
      TV_ChainList(t, &run->Iocs[0]->SgList, rowBuffers, &next);
      if (rowBuffers > TV_ListCapacity(8) || TV_BuffersFor(d, t->StepSectorCount) > TV_SGL_ENTRIES || n - 1 > 16) {
        TV_LeaveDriver(task, TV_STATUS_FAILED);
        return;
      }
      TV_ReserveBuffers(task, run, run->Iocs[0], rowBuffers, kParityBuffers0);
      return;
    }
    case kParityBuffers0:
      TV_ReserveBuffers(task, run, run->Iocs[1], TV_BuffersFor(d, t->StepSectorCount), kParityBuffers1);
      return;
    case kParityBuffers1:
      TV_SplitMemberLists(d, t, run);
      TV_ParityReads(task, d, t);
      return;
    case kParityReadsDone:
      TV_ParityReadsDone(task, d, t);
      return;
    case kParityXorDone: {
      const uint32_t status = task->Status;
      if (d->TaskKind == TV_TASK_CREATE) {
        if (status != TV_STATUS_SUCCESS) {
          TV_LeaveDriver(task, status);
          return;
        }
        TV_IOC* parity = run->Iocs[1];
        TV_PrepareChild(parity, task, TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0), 0);
        parity->DeviceKey |= TV_PARITY_CHILD;
        parity->Lba = parity->LineLba = t->SectorStart;
        parity->SectorCount = TV_ParityStepSectors(t);
        TV_Goto(task, run, kParityWriteDone);
        TV_ExpectChildren(task, 1);
        TV_StartDirectIo(parity);
        return;
      }
      if (status == TV_STATUS_SUCCESS || (status == TV_STATUS_XOR_MISMATCH && !run->Retry)) {
        TV_ParityCount(task, d, t);
      } else if (status == TV_STATUS_XOR_MISMATCH) {
        TV_ParityRepair(task, d, t);
      } else {
        TV_LeaveDriver(task, status);
      }
      return;
    }
    case kParityWriteDone:
      if (run->Iocs[1]->Status != TV_STATUS_SUCCESS) {
        TV_LeaveDriver(task, run->Iocs[1]->Status);
        return;
      }
      TV_ParityCount(task, d, t);
      return;
    case kParityRepairDone:
      if (TV_CheckYieldsToHost(d))
        TV_ParityCount(task, d, t);
      else
        TV_ParityReads(task, d, t);
      return;
    case kParityProbeDone:
      TV_ParityProbeDone(task, d, t);
      return;
    case kParityWalkDone:
      TV_ParityWalkDone(task, d, t);
      return;
    case kParityRebuilt: {
      const uint32_t f = run->LostUnit;
      run->Lists[f] = run->Lists[n - 1];
      run->Lists[n - 1] = nullptr;
      if (task->Status != TV_STATUS_SUCCESS) {
        TV_LeaveDriver(task, task->Status);
        return;
      }
      TV_ParityRepair(task, d, t);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void TV_ParityNextRegion(TV_IOC* task) {
  const uint32_t n = TV_RowMembers(task);
  TV_EnterDriver(task, 3, n, TV_ParityStep, kParityIocs, n >= 3 && n <= 17);
}

// ---- Zero -------------------------------------------------------------------------------------

uint32_t TV_ZeroUnit(const TV_CoreLogicalDevice* d) { return d->Is4K ? 32u : 256u; }

namespace {

enum : uint32_t {
  kZeroIocs = 801,
  kZeroBuffers,
  kZeroPaused,
  kZeroWritesDone,
};

void TV_ZeroStep(TV_IOC* task);

// Progress on the scale of 100000 from the pieces written so far; every 81920 pieces (655360 on
// 4K devices) the task waits its priority delay first.
void TV_ZeroProgressAndPause(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  const uint64_t pieces = t->ZeroPiece + 8ull * t->ZeroRow;
  const uint64_t e = uint64_t{TV_ZeroUnit(d)} * t->ZeroElementsTotal * pieces;
  const uint64_t c = t->TargetCapacity;
  uint64_t progress;
  if (c >= 100000)
    progress = e / (c / 100000);
  else if (c >= 100)
    progress = (e / (c / 100) < 100 ? e / (c / 100) : 100) * 1000;
  else
    progress = 100000;
  if (progress > 100000) progress = 100000;
  d->Progress = static_cast<uint32_t>(progress);
  if (d->TransformPartner) d->TransformPartner->Progress = d->Progress;
  TV_Goto(task, run, kZeroPaused);
  if (pieces % (d->Is4K ? 655360u : 81920u) == 0) {
    TV_ScheduleDelay(task, TV_TaskPriorityDelay(d->Priority));
    return;
  }
  TV_ScheduleCallback(task);
}

void TV_ZeroWrites(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  if (TV_ShutdownAsked(d)) {
    TV_LeaveDriver(task, TV_STATUS_SUCCESS);
    return;
  }
  const uint32_t z = TV_ZeroUnit(d);
  const uint64_t o = uint64_t{t->ZeroRowSectors} * t->ZeroRow + uint64_t{z} * t->ZeroPiece;
  const bool volume = d->Level == TV_LEVEL_VOLUME;
  uint32_t started = 0;
  uint64_t sum = 0;
  TV_IOC* zeros = run->Iocs[0];
  TV_IOC* ready[TV_IOC_MAX_CHILDREN * 4];
  for (uint32_t s = 0; s < d->SpanCount && d->SpanTable; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = d->SpanTable[s][e];
      if (!TV_ElementUsableForTask(&element)) continue;
      if (volume && element.DataSize <= o) continue;
      if (started >= run->Count || started >= sizeof ready / sizeof ready[0]) continue;
      uint64_t count = z;
      if (volume && count > element.DataSize - o) count = element.DataSize - o;
      TV_IOC* c = run->Iocs[started];
      TV_PrepareChild(c, task, TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0), 0);
      if (c != zeros) c->SgList = zeros->SgList;
      c->Lba = element.DataStart + o;
      c->LineLba = t->SectorStart;
      c->SectorCount = static_cast<uint32_t>(count);
      c->Handle = element.Key.DeviceHandle;
      c->Route = element.Key.SubId;
      ready[started++] = c;
      sum += count;
      run->Written = static_cast<uint32_t>(count);
    }
  run->Taken = static_cast<uint32_t>(sum);
  TV_Goto(task, run, kZeroWritesDone);
  if (!started) {
    TV_ScheduleCallback(task);
    return;
  }
  TV_ExpectChildren(task, started);
  for (uint32_t i = 0; i < started; i++) TV_StartDirectPhysicalIo(ready[i]);
}

void TV_ZeroWritesDone(TV_IOC* task, TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t) {
  TV_RegionRun* run = TV_RunOf(t);
  TV_CoreLogicalDevice* g = d->TransformPartner;
  if (TV_LdIsOffline(d) || (g && TV_LdIsOffline(g))) {
    TV_LeaveDriver(task, TV_STATUS_FAILED);
    return;
  }
  const uint32_t z = TV_ZeroUnit(d);
  uint64_t f = uint64_t{z} * t->ZeroElementsTotal;
  if (d->Level == TV_LEVEL_VOLUME) {
    f = run->Taken;
    t->ZeroVolumeLimit += run->Written;
  }
  t->ZeroSectorsDone += f;
  if (++t->ZeroPiece * z >= t->ZeroRowSectors) {
    t->ZeroRow++;
    t->ZeroPiece = 0;
  }
  t->SectorStart += f;
  t->ProtectRegionSectorCompleted += static_cast<uint32_t>(f);
  uint32_t unused = 0;
  const uint32_t test = f ? TV_EndOfRegionTest(d, t, f, 0, 647, &unused) : kRegionInconsistent;
  if (test == kRegionGoesOn) {
    TV_ZeroProgressAndPause(task, d, t);
    return;
  }
  TV_LeaveDriver(task, test == kRegionDone ? TV_STATUS_SUCCESS : TV_STATUS_FAILED);
}

void TV_ZeroStep(TV_IOC* task) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  TV_RegionRun* run = TV_RunOf(t);
  switch (task->State) {
    case kZeroIocs:
      for (uint32_t i = 0; i < run->Count; i++) TV_PrepareChild(run->Iocs[i], task, TV_IOC_WRITE, 0);
      t->ZeroBufferBytes = 0x20000;
      TV_ReserveBuffers(task, run, run->Iocs[0], 8, kZeroBuffers);
      return;
    case kZeroBuffers: {
      TV_ZeroList(&run->Iocs[0]->SgList);
      TV_ZeroProgressAndPause(task, d, t);
      return;
    }
    case kZeroPaused:
      TV_ZeroWrites(task, d, t);
      return;
    case kZeroWritesDone:
      TV_ZeroWritesDone(task, d, t);
      return;
    default:
      return;
  }
}

}  // namespace

void TV_ZeroNextRegion(TV_IOC* task) {
  const TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  const TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  const uint32_t count = t ? t->ZeroElementCount : 0;
  TV_EnterDriver(task, count, 0, TV_ZeroStep, kZeroIocs,
                 t && count && count <= TV_IOC_MAX_CHILDREN * 4 && t->ZeroRowSectors);
}

uint32_t TV_GetVolumeZeroLimit(TV_CoreLogicalDevice* d, uint64_t offset, uint32_t* count) {
  uint32_t elements = 0;
  if (count) *count = 0;
  if (!d || d->Level != TV_LEVEL_VOLUME || d->TaskKind != TV_TASK_ZERO || !d->SpanTable) return 0;
  uint64_t result = d->Is4K ? 2560u : 20480u;  // 10 MiB
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = d->SpanTable[s][e];
      if (element.DataSize <= offset) continue;
      elements++;
      if (element.DataSize - offset < result) result = element.DataSize - offset;
    }
  if (count) *count = elements;
  return static_cast<uint32_t>(result);
}

// ---- Zeroing a range, renewing the disk signature -------------------------------------------------

namespace {

#define TV_MBR_SIGNATURE_OFFSET 440u
#define TV_MBR_BOOT_MARK_OFFSET 510u
#define TV_MBR_BYTES 512u

// The caller's IOC gets one child; the caller's State and Callback come back at the end.
void TV_BeginSequence(TV_IOC* ioc, TV_IocCallback granted) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = granted;
  ioc->pGrantedIoc[1] = nullptr;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

void TV_EndSequence(TV_IOC* child, uint32_t status) {
  TV_IOC* ioc = child->pParent;
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  child->Flags2 = 0;
  memset(&child->SgList, 0, sizeof child->SgList);
  TV_FreeIoc(child);
  ioc->Status = status;
  ioc->Callback = ioc->SavedCallback;
  ioc->State = ioc->SavedState;
  TV_ScheduleCallback(ioc);
}

TV_IOC* TV_SequenceChild(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  child->pParent = ioc;
  child->DeviceKey = ioc->DeviceKey & 0xFFFF;
  child->Handle = static_cast<uint16_t>(TV_HandleOf(ioc));
  child->Flags = ioc->Flags & TV_IOC_4K;
  const TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  if (d && d->Is4K) child->Flags |= TV_IOC_4K;
  child->Flags2 = TV_IOC2_OWNS_BUFFERS;
  child->LineLba = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  child->SgList.pNext = nullptr;
  return child;
}

// Through the entry driver of the device's row, as host IO goes.
void TV_SequenceIo(TV_IOC* child, uint32_t flags, TV_IocCallback done) {
  child->Flags = (child->Flags & TV_IOC_4K) | flags;
  child->Status = TV_STATUS_SUCCESS;
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  child->StartTick = 0;
  child->Callback = done;
  const uint32_t handle = child->Handle & 0xFF;
  TV_IocCallback entry = TV_LdOfHandle(handle) ? TV_DriverTable[handle].EntryDriver : nullptr;
  if (!entry) {
    child->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(child);
    return;
  }
  entry(child);
}

void TV_ZeroRangeWritten(TV_IOC* child) { TV_EndSequence(child, child->Status); }

void TV_ZeroRangeBuffers(TV_IOC* child) {
  TV_ZeroList(&child->SgList);
  TV_SequenceIo(child, TV_IOC_WRITE, TV_ZeroRangeWritten);
}

void TV_ZeroRangeGranted(TV_IOC* ioc) {
  TV_IOC* child = TV_SequenceChild(ioc);
  child->Lba = child->LineLba = ioc->Lba;
  child->SectorCount = ioc->SectorCount;
  const TV_CoreLogicalDevice* d = TV_DeviceOf(ioc);
  const uint32_t buffers = d ? TV_BuffersFor(d, ioc->SectorCount) : 0;
  // One segment of buffers at most; a range that does not fit is refused.
  if (!d || ioc->SectorCount == 0 || buffers > TV_SGL_ENTRIES || ioc->Lba >= d->Capacity ||
      ioc->SectorCount > d->Capacity - ioc->Lba) {
    child->Flags2 = 0;
    TV_EndSequence(child, d ? TV_STATUS_INVALID_REQUEST : TV_STATUS_REFUSED);
    return;
  }
  child->Callback = TV_ZeroRangeBuffers;
  TV_GetDataMemoryBlocking(child, &child->SgList, buffers, 0, nullptr);
}

void TV_SignatureWritten(TV_IOC* child) { TV_EndSequence(child, child->Status); }

void TV_SignatureRead(TV_IOC* child) {
  if (child->Status != TV_STATUS_SUCCESS) {
    TV_EndSequence(child, child->Status);
    return;
  }
  uint8_t* sector = static_cast<uint8_t*>(TV_MALLOC(TV_MBR_BYTES));
  if (!sector) {  // nothing written, and not reported as done
    TV_EndSequence(child, TV_STATUS_NO_MEMORY);
    return;
  }
  void* buffer = reinterpret_cast<void*>(child->SgList.Entries[0].Address);
  const uint16_t area = child->SgList.MemId;
  TV_Services->OsMemCopy(sector, buffer, TV_MemoryAreas[TV_MEMCID_MALLOC_POOL].MemId, area, TV_MBR_BYTES);
  const bool marked = sector[TV_MBR_BOOT_MARK_OFFSET] == 0x55 && sector[TV_MBR_BOOT_MARK_OFFSET + 1] == 0xAA;
  if (marked) {
    uint32_t signature;
    memcpy(&signature, sector + TV_MBR_SIGNATURE_OFFSET, 4);
    signature += TV_Random();
    memcpy(sector + TV_MBR_SIGNATURE_OFFSET, &signature, 4);
    TV_Services->OsMemCopy(buffer, sector, area, TV_MemoryAreas[TV_MEMCID_MALLOC_POOL].MemId, TV_MBR_BYTES);
  }
  TV_FREE(sector);
  if (!marked) {
    TV_EndSequence(child, TV_STATUS_SUCCESS);
    return;
  }
  TV_SequenceIo(child, TV_IOC_WRITE, TV_SignatureWritten);
}

void TV_SignatureBuffer(TV_IOC* child) { TV_SequenceIo(child, TV_IOC_READ, TV_SignatureRead); }

void TV_SignatureGranted(TV_IOC* ioc) {
  TV_IOC* child = TV_SequenceChild(ioc);
  child->Lba = child->LineLba = 0;
  child->SectorCount = 1;
  child->Callback = TV_SignatureBuffer;
  TV_GetDataMemoryBlocking(child, &child->SgList, 1, 0, nullptr);
}

}  // namespace

void TV_ZeroLogicalRange(TV_IOC* ioc) { TV_BeginSequence(ioc, TV_ZeroRangeGranted); }

void TV_RenewDiskSignature(TV_IOC* ioc) { TV_BeginSequence(ioc, TV_SignatureGranted); }

// ---- Data mover ---------------------------------------------------------------------------------

namespace {

enum : uint32_t {
  kMoveGranted = 901,
  kMoveBuffers,
  kMoveReadDone,
  kMoveWriteDone,
};

void TV_MoveStep(TV_IOC* c);

struct TV_MovePair {
  TV_CoreLogicalDevice* Source;
  TV_CoreLogicalDevice* Target;
  bool Copy;
};

TV_MovePair TV_MovePairOf(TV_CoreLogicalDevice* d) {
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  if (d->TaskKind == TV_TASK_COPY) return {TV_LdOfHandle(t->CopyOwnHandle), TV_LdOfHandle(t->CopyPeerHandleCopy), true};
  return {d, d->TransformPartner, false};
}

TV_IOC* TV_MoveTask(TV_IOC* c) { return c->pParent; }

void TV_MoveEnd(TV_IOC* c, uint32_t status, bool stripeLimit) {
  TV_IOC* task = TV_MoveTask(c);
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  if (t && d->TaskKind == TV_TASK_COPY && status == TV_STATUS_SUCCESS && !stripeLimit &&
      !(d->TransformFlags & (0x100000u | TV_TRANSFORM_OVERLAP_FIRST))) {
    // The parts of the region outside the copy region count as done without moving.
    const uint64_t s = t->ProtectRegionStart, e = s + t->ProtectRegionSectorCount;
    const uint64_t cs = t->CopyRegionStartCopy, ce = cs + t->CopyRegionLengthCopy;
    if (s < cs) t->ProtectRegionSectorCompleted += static_cast<uint32_t>((cs < e ? cs : e) - s);
    if (!t->RedundantTarget && e > ce) t->ProtectRegionSectorCompleted += static_cast<uint32_t>(e - (ce > s ? ce : s));
  }
  if (c->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(c);
  c->Flags2 = 0;
  memset(&c->SgList, 0, sizeof c->SgList);
  TV_FreeIoc(c);
  if (d && TV_ShutdownAsked(d)) d->TaskStatus = TV_TASK_SHUTDOWN;
  task->Status = status;
  task->State = task->SavedState;
  task->Callback = task->SavedCallback;
  TV_ScheduleCallback(task);
}

uint32_t TV_MoveCount(const TV_TRANSFORM_STRUCT* t, uint32_t a) { return a < t->StepSectorCount ? a : t->StepSectorCount; }

void TV_MoveRead(TV_IOC* c);
void TV_MoveWrite(TV_IOC* c);

void TV_MoveRead(TV_IOC* c) {
  TV_IOC* task = TV_MoveTask(c);
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  if (TV_ShutdownAsked(d)) {
    TV_MoveEnd(c, TV_STATUS_SUCCESS, false);
    return;
  }
  const TV_MovePair pair = TV_MovePairOf(d);
  if (!pair.Source || !pair.Target) {
    TV_MoveEnd(c, TV_STATUS_FAILED, false);
    return;
  }
  c->Lba = c->LineLba = t->SectorStart;
  c->Flags = TV_IOC_READ | (d->Is4K ? TV_IOC_4K : 0);
  c->Status = TV_STATUS_SUCCESS;
  c->DeviceKey = pair.Source->Key.DeviceHandle;
  c->Handle = pair.Source->Key.DeviceHandle;
  uint32_t count = TV_MoveCount(t, t->PieceSectorCount);
  const uint64_t capacity = pair.Source->Capacity;
  if (t->SectorStart < capacity && t->PieceSectorCount != 0) {
    if (t->SectorStart + count > capacity) {
      TV_ZeroMoveBuffers(c);
      count = static_cast<uint32_t>(capacity - t->SectorStart);
      t->TailZeroFilled = 1;
    }
    if (pair.Copy) {
      const uint64_t end = t->CopyRegionStartCopy + t->CopyRegionLengthCopy;
      if (t->SectorStart + count > end && t->SectorStart < end) {
        count = static_cast<uint32_t>(end - t->SectorStart);
        t->IoSectorCount = count;
      }
    }
    if (d->RegionSize && count > d->RegionSize) count = d->RegionSize;
    c->SectorCount = count;
    c->Flags2 = (c->Flags2 & TV_IOC2_OWNS_BUFFERS) | TV_IOC2_MOVER_BITS;
    if (d->TransformFlags & TV_TRANSFORM_OVERLAP_RESUME)
      c->Flags2 |= TV_IOC2_PROTECTED_COPY;
    else if (pair.Source->State != TV_LD_CRITICAL)
      c->Flags2 |= TV_IOC2_OLD_LAYOUT;
    c->pSgSegment = &c->SgList;
    c->SgIndex = c->SgOffset = 0;
    c->StartTick = 0;
    t->IoStartTick = TV_TickCount;
    c->State = kMoveReadDone;
    c->Callback = TV_MoveStep;
    t->TailDone = 0;
    TV_IocCallback entry = pair.Source->Slots.EntryDriver;
    if (!entry) {
      c->Status = TV_STATUS_FAILED;
      TV_ScheduleCallback(c);
      return;
    }
    entry(c);
    return;
  }
  // A step beyond the source writes zeros: the buffers still hold the last read's data unless
  // they were zero-filled since.
  if (t->TailDone == 0) {
    TV_ZeroMoveBuffers(c);
    t->TailDone = 1;
  }
  TV_MoveWrite(c);
}

void TV_MoveWrite(TV_IOC* c) {
  TV_IOC* task = TV_MoveTask(c);
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  const TV_MovePair pair = TV_MovePairOf(d);
  if (!pair.Target) {
    TV_MoveEnd(c, TV_STATUS_FAILED, false);
    return;
  }
  c->DeviceKey = pair.Copy ? (t->CopyPeerHandleCopy & 0xFF) : d->Key.DeviceHandle;
  c->Handle = static_cast<uint16_t>(c->DeviceKey & 0xFFFF);
  c->Lba = c->LineLba = t->SectorStart;
  c->Flags = TV_IOC_WRITE | (d->Is4K ? TV_IOC_4K : 0);
  c->Status = TV_STATUS_SUCCESS;
  c->Flags2 = (c->Flags2 & TV_IOC2_OWNS_BUFFERS) | TV_IOC2_TASK_IO | TV_IOC2_OWNS_BUFFERS | TV_IOC2_MOVER_BITS;
  if (d->TransformFlags & TV_TRANSFORM_OVERLAP_FIRST) c->Flags2 |= TV_IOC2_PROTECTED_COPY;
  d->TransformFlags &= ~TV_TRANSFORM_OVERLAP_RESUME;
  uint32_t count = TV_MoveCount(t, t->IoSectorCount);
  if (pair.Copy) {
    const uint64_t end = t->CopyRegionStartCopy + t->CopyRegionLengthCopy;
    if (t->SectorStart + count > end && t->SectorStart < end) {
      count = static_cast<uint32_t>(end - t->SectorStart);
      t->IoSectorCount = count;
    }
    if (count < t->StepSectorCount && t->RedundantTarget && t->TailZeroFilled) {
      count = t->StepSectorCount;
      t->TailPending = 1;
    }
  }
  c->SectorCount = count;
  c->pSgSegment = &c->SgList;
  c->SgIndex = c->SgOffset = 0;
  c->StartTick = 0;
  t->IoStartTick = TV_TickCount;
  c->State = kMoveWriteDone;
  c->Callback = TV_MoveStep;
  TV_IocCallback entry = pair.Target->Slots.EntryDriver;
  if (!entry) {
    c->Status = TV_STATUS_FAILED;
    TV_ScheduleCallback(c);
    return;
  }
  entry(c);
}

void TV_MoveNoteTicks(TV_TRANSFORM_STRUCT* t) {
  const uint32_t took = TV_TickCount - t->IoStartTick;
  if (took > t->MaxIoTicks) t->MaxIoTicks = took;
}

// A descending task moves data up on the disks its layouts share (the new layout's data starts
// further in): each region goes from its top step down, so that a step overwrites only source
// sectors moved already. Its first step, as a region's run begins.
bool TV_DescendsByElements(const TV_CoreLogicalDevice* d) {
  return (d->TransformFlags & (TV_TRANSFORM_DOWN | TV_TRANSFORM_STRIPES)) == TV_TRANSFORM_DOWN;
}

void TV_TopStepOfRegion(TV_TRANSFORM_STRUCT* t) {
  const uint64_t s = t->ProtectRegionStart, e = s + t->ProtectRegionSectorCount;
  if (e <= s) return;
  t->SectorStart = e - s > t->StepSectorCount ? e - t->StepSectorCount : s;
  t->IoSectorCount = t->PieceSectorCount = static_cast<uint32_t>(e - t->SectorStart);
}

// The next step below, a short one at the region's start; the region ends once its start is written.
void TV_MoveAdvanceDown(TV_IOC* c, TV_TRANSFORM_STRUCT* t, const TV_MovePair& pair) {
  t->ProtectRegionSectorCompleted += t->IoSectorCount;
  const uint64_t s = t->ProtectRegionStart, p = t->SectorStart;
  if (p <= s) {
    TV_MoveEnd(c, TV_STATUS_SUCCESS, false);
    return;
  }
  const uint64_t next = p - s > t->StepSectorCount ? p - t->StepSectorCount : s;
  const uint64_t source = pair.Source ? pair.Source->Capacity : 0;
  t->SectorStart = next;
  t->IoSectorCount = static_cast<uint32_t>(p - next);
  t->PieceSectorCount = next < source ? t->IoSectorCount : 0;  // beyond the source: zeros written
  c->CopyCount = 1;
  TV_MoveRead(c);
}

// After a written step: the next step, or the end of the region.
void TV_MoveAdvance(TV_IOC* c) {
  TV_IOC* task = TV_MoveTask(c);
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  const TV_MovePair pair = TV_MovePairOf(d);
  const uint32_t flags = d->TransformFlags;
  if (flags & TV_TRANSFORM_OVERLAP_FIRST) {  // the second pass writes the same data to its place
    TV_MoveEnd(c, TV_STATUS_SUCCESS, false);
    return;
  }
  if ((flags & 0x102u) == 0x102u) {
    t->SectorStart = t->SectorStart > t->IoSectorCount ? t->SectorStart - t->IoSectorCount : 0;
  } else if (flags & TV_TRANSFORM_DOWN) {
    TV_MoveAdvanceDown(c, t, pair);
    return;
  } else {
    t->SectorStart += t->IoSectorCount;
  }
  t->ProtectRegionSectorCompleted += t->IoSectorCount;
  if (flags & TV_TRANSFORM_OVERLAP_PLACE) {
    t->CurrentStripe++;
    TV_MoveEnd(c, TV_STATUS_SUCCESS, true);
    return;
  }
  if (flags & TV_TRANSFORM_STRIPES) {
    t->CurrentStripe++;
    if ((t->StripeLimitB && t->CurrentStripe % t->StripeLimitB == 0) ||
        (t->StripeLimitA && t->CurrentStripe % t->StripeLimitA == 0)) {
      TV_MoveEnd(c, TV_STATUS_SUCCESS, true);
      return;
    }
  }
  c->CopyCount = 1;
  if (pair.Copy && !t->RedundantTarget && t->SectorStart >= t->CopyRegionStartCopy + t->CopyRegionLengthCopy) {
    TV_MoveEnd(c, TV_STATUS_SUCCESS, false);
    return;
  }
  const uint64_t p = t->SectorStart, s = t->ProtectRegionStart, e = s + t->ProtectRegionSectorCount;
  const uint64_t source = pair.Source ? pair.Source->Capacity : 0, target = pair.Target ? pair.Target->Capacity : 0;
  if (p >= s && p < e && p < source && p + t->IoSectorCount <= e) {
    if (t->PieceSectorCount == 0) t->PieceSectorCount = t->StepSectorCount;
  } else if (p >= e) {
    TV_MoveEnd(c, TV_STATUS_SUCCESS, false);
    return;
  } else if (p + t->IoSectorCount > e && p >= s) {
    t->IoSectorCount = t->PieceSectorCount = static_cast<uint32_t>(e - p);
  } else if (p < source && source < p + t->IoSectorCount && p + t->IoSectorCount <= target) {
    t->PieceSectorCount = static_cast<uint32_t>(source - p);
  } else if (p < s || p < source || p >= target) {
    TV_PRINT("ERROR: SectorStart %I64x, ProtectRegionStart %I64x, ProtectRegionSectorCount %x\n", p, s,
             t->ProtectRegionSectorCount);
    TV_PRINT("ERROR: Src Capacity %I64x, Dst Capacity %I64x, IoSectorCount %x\n", source, target, t->IoSectorCount);
    TV_PRINT("ERROR: ProtectRegionSectorCompleted %x, TransformFlags %x, CurrentStripe %x\n",
             t->ProtectRegionSectorCompleted, flags, t->CurrentStripe);
    TV_SetControllerStatus(3, 0);
    TV_MoveEnd(c, TV_STATUS_FAILED, false);
    return;
  } else {
    t->PieceSectorCount = 0;  // a write-only step beyond the source
  }
  TV_MoveRead(c);
}

// A step the restore rebuilt element by element counts as written.
void TV_MoveRebuilt(TV_IOC* c) {
  if (c->Status == TV_STATUS_SUCCESS) {
    TV_MoveAdvance(c);
    return;
  }
  TV_MoveEnd(c, c->Status, false);
}

void TV_MoveStep(TV_IOC* c) {
  TV_IOC* task = TV_MoveTask(c);
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  switch (c->State) {
    case kMoveBuffers:
      TV_MoveRead(c);
      return;
    case kMoveReadDone:
      TV_MoveNoteTicks(t);
      if (c->Status == TV_STATUS_SUCCESS) {
        c->CopyCount = 1;
        TV_MoveWrite(c);
        return;
      }
      TV_PRINT("%s: error %d, dev %d, block 0x%x, retr %d\n", "TV_MoveDataNextRegion", c->Status,
               static_cast<uint32_t>(c->DeviceKey & 0xFFFF), static_cast<uint32_t>(c->LineLba), c->CopyCount);
      if ((c->Status == TV_STATUS_MEDIUM_ERROR || c->Status == TV_STATUS_UNRECOVERABLE) &&
          TV_RestoreStepByElement(c, t->SectorStart, TV_MoveCount(t, t->IoSectorCount), TV_MoveRebuilt))
        return;
      if (c->Status == TV_STATUS_MEDIUM_ERROR || c->Status == TV_STATUS_UNRECOVERABLE || c->CopyCount == 0) {
        TV_MoveEnd(c, c->Status, false);
        return;
      }
      c->CopyCount = 0;
      TV_MoveRead(c);
      return;
    case kMoveWriteDone:
      TV_MoveNoteTicks(t);
      if (c->Status == TV_STATUS_SUCCESS) {
        TV_MoveAdvance(c);
        return;
      }
      if (c->CopyCount) {
        c->CopyCount = 0;
        TV_MoveWrite(c);
        return;
      }
      TV_PRINT("TV_MoveDataNextRegion: Write IO error\n");
      TV_MoveEnd(c, c->Status, false);
      return;
    default:
      return;
  }
}

void TV_MoveWriteAgain(TV_IOC* c) { TV_MoveWrite(c); }

void TV_MoveGranted(TV_IOC* task) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  TV_IOC* c = task->pGrantedIoc[1];
  task->pGrantedIoc[1] = nullptr;
  c->pParent = task;
  c->DeviceKey = task->DeviceKey & 0xFFFF;
  c->Handle = static_cast<uint16_t>(TV_HandleOf(task));
  c->CopyCount = 1;  // the retry
  c->Status = TV_STATUS_SUCCESS;
  t->IoSectorCount = t->StepSectorCount;
  if (TV_DescendsByElements(d)) TV_TopStepOfRegion(t);
  t->ProtectRegionSectorCompleted = 0;
  memset(t->ChainSgArea, 0, sizeof t->ChainSgArea);
  const uint32_t buffers = TV_BuffersFor(d, t->StepSectorCount);
  uint32_t next = 0;
  TV_ChainList(t, &c->SgList, buffers, &next);
  c->Flags2 = TV_IOC2_OWNS_BUFFERS;
  if (buffers == 0 || buffers > TV_ListCapacity(8)) {
    TV_MoveEnd(c, TV_STATUS_FAILED, false);
    return;
  }
  c->State = kMoveBuffers;
  c->Callback = TV_MoveStep;
  TV_GetDataMemoryBlocking(c, &c->SgList, buffers, 0, nullptr);
}

}  // namespace

void TV_MoveDataNextRegion(TV_IOC* task) {
  TV_CoreLogicalDevice* d = TV_DeviceOf(task);
  task->SavedState = task->State;
  task->SavedCallback = task->Callback;
  if (!d || !d->pTransform) {
    task->Status = TV_STATUS_FAILED;
    task->State = task->SavedState;
    task->Callback = task->SavedCallback;
    TV_ScheduleCallback(task);
    return;
  }
  task->State = kMoveGranted;
  task->Callback = TV_MoveGranted;
  task->pGrantedIoc[1] = nullptr;
  TV_GetIocs(task, &task->pGrantedIoc[1], 1);
}

// Zeroes every buffer of the IOC's chained list: from a zeroed 16 KiB block, or in place when
// the block cannot be had.
void TV_ZeroMoveBuffers(TV_IOC* ioc) {
  void* block = TV_MALLOC(TV_BUFFER_BYTES);
  if (block) TV_Services->OsMemZero(block, TV_MemoryAreas[TV_MEMCID_MALLOC_POOL].MemId, TV_BUFFER_BYTES);
  for (TV_SglSegment* seg = &ioc->SgList; seg; seg = seg->pNext) {
    const uint32_t count = seg->EntryCount < TV_SGL_ENTRIES ? seg->EntryCount : TV_SGL_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
      void* buffer = reinterpret_cast<void*>(seg->Entries[i].Address);
      if (!buffer) continue;
      if (block)
        TV_Services->OsMemCopy(buffer, block, seg->MemId, TV_MemoryAreas[TV_MEMCID_MALLOC_POOL].MemId, TV_BUFFER_BYTES);
      else
        TV_Services->OsMemZero(buffer, seg->MemId, TV_BUFFER_BYTES);
    }
  }
  if (block) TV_FREE(block);
}

// Runs the data mover's write step again for its child.
void TV_RecoverRebuildRegion(TV_IOC* ioc) {
  ioc->CopyCount = 1;
  ioc->Callback = TV_MoveWriteAgain;
  TV_ScheduleCallback(ioc);
}
