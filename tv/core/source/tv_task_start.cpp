// Task start and setup: a request for a task becomes a task kind with a target layout
// (TV_SetupTransform), the task gets its task log and first commit and is handed to the engine
// (TV_StartTransform), which starts a follow-on task when it has ended. Also the working record:
// its geometry (TV_BuildTransformMaps) and its step sizes (TV_SetupTaskRegion), and the checks a
// start passes first.
#include <cstring>

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/config_packet.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_task_private.h"

// These bits are tested in the source array's TransformFlags, while the two TV_TARGET_ values are
// tested in the target's. TV_TARGET_NO_MOVE_MASK holds two bits, and either one is enough for a
// match.
#define TV_TRANSFORM_STRIPES 0x100u
#define TV_TRANSFORM_COPY_LINK 0x80000000u
#define TV_TRANSFORM_ONE_REGION 0x10000000u
#define TV_TRANSFORM_REGION_KINDS 0x600u
#define TV_TARGET_NO_MOVE_MASK 0x5000000u
#define TV_TARGET_SAME_LAYOUT 0x2000000u

// Own marks of the start IOC, kept in its SavedFlags.
#define TV_START_TOOK_LOCK 0x1u
#define TV_START_FOLLOW_ON 0x2u

// The target is unlinked here but not freed, so a caller that still owns it frees it itself, as
// TV_CreateTransformDevice does. I/O meets TV_FailIoDriver until drivers are installed again.
// TaskKind is cleared too, so a second attempt at the same task must set it anew.
void TV_ResetTaskFields(TV_CoreLogicalDevice* d, bool keepState) {
  d->TransformFlags = 0;
  d->RegionSize = 0;
  d->Watermark = 0;
  d->Slots.EntryDriver = TV_FailIoDriver;
  d->TaskKind = 0;
  d->TaskStatus = d->TaskMarker = 0;
  d->TransformPartner = nullptr;
  if (!keepState) d->State = TV_LD_NORMAL;
}

// The pointers and counters are cleared after the copy because they belong to the source's own
// requests, log and buffers; two records must not both act on them. Null when no record could be
// allocated.
TV_CoreLogicalDevice* TV_NewTargetRecord(const TV_CoreLogicalDevice* from, uint32_t spans, uint32_t elementsPerSpan,
                                         uint32_t parents, uint32_t spares) {
  TV_CoreLogicalDevice* t = TV_AllocLogicalDevice(spans, elementsPerSpan, parents, spares);
  if (!t) return nullptr;
  TV_LdCopy(t, from);
  t->TransformPartner = nullptr;
  t->CopyPeer = t->PendingVersion = nullptr;
  t->pTransform = nullptr;
  t->pTaskLog = nullptr;
  t->pShutdownChain = nullptr;
  t->HeldIoHead = t->HeldIoTail = t->AsideIoHead = nullptr;
  t->HeldIoCount = t->AsideIoCount = 0;
  t->pDrainIoc = nullptr;
  t->pFlushRequestHead = t->pFlushRequestTail = nullptr;
  t->ParityWorkArea = nullptr;
  t->pBitmapWrite = nullptr;
  t->BitmapWaitHead = t->BitmapWaitTail = nullptr;
  return t;
}

namespace {

// The array's handle is the low 16 bits of the key.
uint32_t TV_HandleOf(const TV_IOC* ioc) { return static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF); }

void TV_StartEvent(uint16_t code, uint32_t handle) {
  TV_PostEvent(TV_Services->ControllerStatus, code, handle, 0, 0, 0, 0, 0, 0, 0);
}

// The stripe unit in sectors, 64 KiB in both cases: 16 sectors of 4096 bytes or 128 of 512.
uint32_t TV_UnitOf(const TV_CoreLogicalDevice* d) { return d->Is4K ? 16u : 128u; }

// A volume counts as one span whatever its SpanCount says.
uint32_t TV_SpansOf(const TV_CoreLogicalDevice* d) { return d->Level == TV_LEVEL_VOLUME ? 1u : d->SpanCount; }

bool TV_PlainLayout(const TV_CoreLogicalDevice* d) {
  return d->Level == TV_LEVEL_VOLUME || TV_LdIsSingleElementStripeOrMirror(d);
}

// A copy of the array as a task's target: the record's shape and contents, none of its queues.
TV_CoreLogicalDevice* TV_CopyAsTarget(TV_CoreLogicalDevice* d) {
  TV_CoreLogicalDevice* t = TV_NewTargetRecord(d, d->SpanCount, d->ElementsPerSpan, 1, d->SpareCount);
  if (t) d->TransformPartner = t;
  return t;
}

// The count is compared in 64 bits and narrowed only after the cut.
uint32_t TV_CutToCapacity(uint64_t count, const TV_CoreLogicalDevice* s) {
  return static_cast<uint32_t>(count > s->Capacity ? s->Capacity : count);
}

// The region's length is kept in three places that must agree: the working record, the array and
// its target. Writing them together here, cut to the array's capacity, keeps a first region on a
// small array from running past its end.
void TV_RegionCounts(TV_CoreLogicalDevice* s, TV_TRANSFORM_STRUCT* x, uint64_t count) {
  const uint32_t n = TV_CutToCapacity(count, s);
  x->ProtectRegionSectorCount = n;
  s->NVMeRegionSize = n;
  if (s->TransformPartner) s->TransformPartner->NVMeRegionSize = n;
}

// The IOC granted to a caller that asked with its own continuation saved: the caller's continuation
// back, the child its own, with the caller's array and lock handle.
TV_IOC* TV_TakeTaskChild(TV_IOC* caller) {
  TV_IOC* child = caller->pGrantedIoc[1];
  caller->pGrantedIoc[1] = nullptr;
  // Put back before the caller is scheduled again; otherwise its end would run the grant function
  // a second time instead of the caller's own continuation.
  caller->Callback = caller->SavedCallback;
  caller->State = caller->SavedState;
  child->pParent = caller;
  child->DeviceKey = caller->DeviceKey;
  child->Handle = static_cast<uint16_t>(TV_HandleOf(caller));
  child->LockHandle = caller->LockHandle;
  return child;
}

// Tells only that a spare exists somewhere, global ones included. Whether one can stand in for a
// missing element shows later, when the target is built.
bool TV_HasSpare(const TV_CoreLogicalDevice* d) {
  return d->SpareCount || d->DistributedSpare || TV_GlobalSpareCount;
}

}  // namespace

// ---- Checks -----------------------------------------------------------------------------------

uint32_t TV_CheckTaskAllowed(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(ioc));
  if (!d) return TV_STATUS_REFUSED;
  if (TV_LdIsOffline(d)) return TV_STATUS_OFFLINE;
  // Three things block a new task: one that is running, a kind already set although nothing runs
  // yet, and a failed task whose target is still attached.
  if (d->TaskMarker == TV_TASK_RUNNING || d->TaskKind || (d->TaskStatus == TV_TASK_FAILED && d->TransformPartner))
    return TV_STATUS_TASK_ACTIVE;
  return TV_STATUS_SUCCESS;
}

// Narrower than TV_CheckTaskAllowed: a task that is set up but not marked as running, or one that
// failed and kept its target, passes here.
uint32_t TV_CheckTaskActive(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(ioc));
  if (!d) return TV_STATUS_REFUSED;
  if (TV_LdIsOffline(d)) return TV_STATUS_OFFLINE;
  return d->TaskMarker == TV_TASK_RUNNING ? TV_STATUS_TASK_ACTIVE : TV_STATUS_SUCCESS;
}

void TV_ClearBasPause(uint32_t handle) {
  // The pause is a single flag with no count of who set it, so this also ends a pause that
  // TV_SetupBegin set for its own wait.
  TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (d) d->TaskFlags &= ~TV_TASKF_SCAN_PAUSE;
}

// ---- The target of a task ----------------------------------------------------------------------

uint32_t TV_CreateTransformDevice(TV_CoreLogicalDevice* d, uint32_t useGlobalSpares) {
  // Returns 1 with the target linked in TransformPartner and the kind noted in TaskNext of both
  // records. Returns 0 with no target and the task fields reset, TaskKind included. The caller
  // sets TaskKind beforehand, as the layout of the work is chosen from it.
  if (!d) return 0;
  const uint32_t a = TV_RegionSize(d, d);
  // Read now because the resets below clear TaskKind, while TaskNext still needs it at the end.
  const uint32_t kind = d->TaskKind;
  if (kind == TV_TASK_CREATE || kind == TV_TASK_CHECK || kind == TV_TASK_RESTORE || kind == TV_TASK_CHECK_BITMAP ||
      kind == TV_TASK_ZERO) {
    d->TransformFlags |= 0x41;
    d->Watermark = 0;
  } else if (TV_LdElementDataOffsetKind(d) == TV_GAP_1MIB) {
    d->TransformFlags |= 0x22;
    // This walk begins with the last region: with a capacity of 10000 sectors and regions of 1024,
    // the watermark starts at 8976.
    d->Watermark = d->Capacity - a;
  } else {
    d->TransformFlags |= 0x11;
    d->Watermark = 0;
  }
  d->TransformFlags |= 0x200;
  d->RegionSize = a;
  TV_CoreLogicalDevice* t = nullptr;
  const bool striped = d->Level == TV_LEVEL_STRIPED || d->Level == TV_LEVEL_MIRRORED;
  // With one element per span there is nothing redundant to build or check, so no target is made
  // and the call ends in the failure path below. Zeroing is let through, since it needs no second
  // element.
  if (striped && d->ElementsPerSpan == 1 && kind != TV_TASK_ZERO) {
    TV_ResetTaskFields(d, false);
  } else if (striped || (d->Level == TV_LEVEL_VOLUME && kind == TV_TASK_ZERO)) {
    t = TV_CopyAsTarget(d);
    // A restore whose target had nothing replaced is of no use. The link is cut before the record
    // is freed, so the array does not point at freed memory.
    if (t && kind == TV_TASK_RESTORE && TV_ReplaceMissingElements(d, t, useGlobalSpares) == 0) {
      d->TransformPartner = nullptr;
      TV_FreeLogicalDevice(t);
      t = nullptr;
    }
  } else {
    // No target is made on this path either, so it also returns 0, with the volume's mapping
    // drivers in place.
    TV_ResetTaskFields(d, false);
    d->Slots.MapDriver = TV_MapVolume;
    d->Slots.ElementIndexDriver = TV_ElementIndexVolume;
  }
  d->TaskNext = kind;
  if (t && TV_LdGeometryValid(t)) {
    t->TaskNext = kind;
    return 1;
  }
  if (t) {
    d->TransformPartner = nullptr;
    TV_FreeLogicalDevice(t);
  }
  TV_ResetTaskFields(d, true);
  TV_PRINT("TV_CreateTransformDevice: Failed to create transform device\n");
  return 0;
}

// ---- The working record --------------------------------------------------------------------------

namespace {

// A descending move shifts the data up on the disks both layouts share, and a region resumed after
// a cut is moved again from its top: no step may have written over source sectors of its own
// region, so a region spans at most the smallest such shift times the old layout's data width,
// less a stripe unit at each end for where a row starts. All ones: nothing limits it.
uint64_t TV_DescendingRegionLimit(const TV_CoreLogicalDevice* s, const TV_CoreLogicalDevice* t, uint32_t width,
                                  uint32_t unit) {
  uint64_t shift = ~0ull;
  for (uint32_t a = 0; s->SpanTable && a < s->SpanCount * s->ElementsPerSpan; a++) {
    const TV_CoreLogicalElement& x = s->SpanTable[a / s->ElementsPerSpan][a % s->ElementsPerSpan];
    for (uint32_t b = 0; t->SpanTable && b < t->SpanCount * t->ElementsPerSpan; b++) {
      const TV_CoreLogicalElement& y = t->SpanTable[b / t->ElementsPerSpan][b % t->ElementsPerSpan];
      // Only a disk found in both layouts counts, and only where its data moves up. A DeviceId of
      // 0 matches nothing, so empty places do not limit the region.
      if (x.Key.DeviceId && y.Key.DeviceId == x.Key.DeviceId && y.DataStart > x.DataStart)
        shift = y.DataStart - x.DataStart < shift ? y.DataStart - x.DataStart : shift;
    }
  }
  if (shift == ~0ull) return shift;
  // With a smallest shift of 2048 sectors, a unit of 128 and a width of 4, the limit is (2048 -
  // 256) * 4 = 7168 sectors. A shift of two units or less gives 0, which the caller turns into one
  // target row.
  return shift > 2ull * unit ? (shift - 2ull * unit) * width : 0;
}

}  // namespace

// Needs the working record and the target already attached, and does nothing without them.
// Geometry is worked out from both layouts first; a resumed task then takes its position from the
// task log. For a fresh task TV_AllocTransformStruct calls TV_SetupTaskRegion afterwards, which
// relies on the stripe multiple found here.
void TV_BuildTransformMaps(TV_CoreLogicalDevice* s) {
  TV_TRANSFORM_STRUCT* x = s->pTransform;
  TV_CoreLogicalDevice* t = s->TransformPartner;
  if (!x || !t) return;
  const uint32_t unit = TV_UnitOf(s);
  if (s->TaskKind == TV_TASK_COPY) {
    x->CopyOwnHandle = s->Key.DeviceHandle;
    // Handle 0 stands for no peer. TV_AllocTransformStruct finds the peer again through this
    // handle.
    x->CopyPeerHandleCopy = s->CopyPeer ? s->CopyPeer->Key.DeviceHandle : 0;
    x->CopyRegionStartCopy = s->CopyRegionStart;
    x->CopyRegionLengthCopy = s->CopyRegionSize;
    x->CopyFlagsCopy = (s->TransformFlags & TV_TRANSFORM_COPY_LINK) ? 1 : 0;
    x->SignatureRenewed = 0;
  } else if (s->TaskKind == TV_TASK_ZERO) {
    x->ZeroElementsTotal = TV_DataElementsTotal(s);
    x->ZeroRow = 0;
    x->ZeroElementCount = s->ElementsPerSpan * s->SpanCount;
    x->ZeroSectorsDone = 0;
    // One row is 1 MiB on each element: 256 sectors of 4096 bytes or 2048 of 512.
    x->ZeroRowSectors = s->Is4K ? 256 : 2048;
  }
  const uint32_t sourceData = TV_DataElementsPerSpan(s->Level, s->ElementsPerSpan) * TV_SpansOf(s);
  const uint32_t targetData = TV_DataElementsPerSpan(t->Level, t->ElementsPerSpan) * TV_SpansOf(t);
  // A stripe here is the data width of a full row over the spans: four data elements in one span
  // with units of 128 make 512 sectors. A volume has no row and counts as one unit.
  x->SourceStripeSectors = s->Level == TV_LEVEL_VOLUME ? unit : unit * sourceData;
  x->TargetStripeSectors = t->Level == TV_LEVEL_VOLUME ? unit : unit * targetData;
  // Stripes are numbered from 0, hence the capacity less one: 1024 sectors in stripes of 512 end
  // in stripe 1, not 2.
  if (x->SourceStripeSectors) x->SourceLastStripe = (s->Capacity - 1) / x->SourceStripeSectors;
  if (x->TargetStripeSectors) x->TargetLastStripe = (t->Capacity - 1) / x->TargetStripeSectors;
  x->RegionSize = TV_RegionSize(s, t);
  if ((s->TransformFlags & (TV_TRANSFORM_DOWN | TV_TRANSFORM_STRIPES)) == TV_TRANSFORM_DOWN) {
    const uint64_t limit = TV_DescendingRegionLimit(s, t, x->SourceStripeSectors / unit, unit);
    const uint32_t row = x->TargetStripeSectors ? x->TargetStripeSectors : unit;
    // The limit is rounded down to whole target rows, so that a region never ends inside one: 7168
    // with rows of 640 gives 11 * 640 = 7040. A limit of one row or less still gives one row,
    // because a region of 0 would make no progress.
    if (limit < x->RegionSize) x->RegionSize = limit > row ? static_cast<uint32_t>(limit / row * row) : row;
  }
  x->TargetElementsPerSpan = t->ElementsPerSpan;
  if (s->TransformFlags & TV_TRANSFORM_STRIPES) {
    uint32_t m = sourceData * unit, b = targetData * unit;
    const uint32_t tt = b;
    uint32_t result = tt;
    // Finds a length that is whole stripes in both layouts by halving the two widths together and
    // multiplying the target's by what is left of the source's. From 384 to 512 the halving ends
    // at 3 and 4, giving 512 * 3 = 1536. Only factors of two are taken out, so the result is a
    // common multiple but not always the least one. Other classes, or equal widths, use one target
    // stripe.
    if (s->RedundancyClass == TV_CLASS_PARITY && m != tt) {
      while (b % 2 == 0 && m > 1 && b > 1) {
        m /= 2;
        b /= 2;
        if (m % 2) break;
      }
      result = tt * m;
    }
    x->ProtectRegionSectorCount = x->CommonStripeMultiple = result;
    s->NVMeRegionSize = t->NVMeRegionSize = result;
  }
  x->TargetDataWidth = t->RedundancyClass == TV_CLASS_PARITY ? targetData * unit : 0;
  // Both branches round a product up to the next multiple of the wider stripe, adding a full
  // stripe even when it already fits. From 384 (three data elements) to 512 in one span: k is 384
  // * 3 = 1152, and 512 + 1152 - 128 = 1536. The opposite direction gives the same 1536 with the
  // roles exchanged.
  if (x->SourceStripeSectors < x->TargetStripeSectors) {
    const uint64_t k = uint64_t{x->SourceStripeSectors} * s->SpanCount * sourceData;
    x->OverlapLimit = static_cast<uint32_t>(x->TargetStripeSectors + k - (k % x->TargetStripeSectors));
  } else if (x->SourceStripeSectors) {
    const uint64_t dd = uint64_t{targetData} * x->TargetStripeSectors * t->SpanCount;
    x->OverlapLimit = static_cast<uint32_t>(dd + x->SourceStripeSectors - (dd % x->SourceStripeSectors));
  }
  if ((s->TransformFlags & 0x102) == 0x102 && x->SourceLastStripe < x->TargetLastStripe) {
    x->ExtraStripes = x->TargetLastStripe - x->SourceLastStripe;
    x->ExtraSectors = x->ExtraStripes * x->TargetStripeSectors;
  }
  if (s->TaskKind == TV_TASK_COPY) {
    const TV_CoreLogicalDevice* peer = s->CopyPeer;
    // For a copy the redundancy that counts is the peer's, and only while a task is still due on
    // it; for other kinds it is the target's.
    x->RedundantTarget = peer && TV_LdIsRedundant(peer) && (peer->ArrayFlags & TV_ARRAY_TASK_DUE) ? 1 : 0;
  } else {
    x->RedundantTarget = TV_LdIsRedundant(t) ? 1 : 0;
  }
  const uint64_t over = x->RedundantTarget ? t->Capacity : s->Capacity;
  // Rounded up so that a short last region is counted: 10000 sectors in regions of 1024 make 10. A
  // region size of 0 gives 0 rather than a division by zero.
  x->RegionCount = x->RegionSize ? (over + x->RegionSize - 1) / x->RegionSize : 0;
  x->TargetCapacity = t->Capacity;
  // Applied after the region count is taken, so RegionCount still reflects the calculated size. On
  // its path without TV_TRANSFORM_STRIPES, TV_SetupTaskRegion later cuts the all-ones length to
  // the capacity.
  if (s->TransformFlags & TV_TRANSFORM_ONE_REGION) {
    x->RegionSize = x->ProtectRegionSectorCount = 0xFFFFFFFFu;
    s->RegionSize = 0xFFFFFFFFu;
    s->NVMeRegionSize = t->NVMeRegionSize = 0xFFFFFFFFu;
  }
  // From here on only a resumed task that has a log goes further; others keep a zeroed position
  // from the allocation.
  if (!(s->TaskFlags & TV_TASKF_RESUME) || !s->pTaskLog) return;
  TV_TASK_LOG log;
  // The log lies in another memory area, so it is copied to the stack once and the fields are then
  // read from that one copy.
  TV_Services->OsMemCopy(&log, s->pTaskLog, TV_Services->StackMemId, TV_MemoryAreas[TV_MEMCID_LOGGING].MemId,
                         sizeof log);
  x->TaskKindOfStruct = log.TaskKind;
  x->SectorStart = log.SectorStart;
  x->StepSectorCount = log.StepSectorCount;
  x->TransformFlagsCopy = log.TransformFlags;
  x->CurrentStripe = log.CurrentStripe;
  x->StripeLimitA = log.StripeLimitA;
  x->StripeLimitB = log.StripeLimitB;
  x->NextRegionStart = log.NextRegionStart;
  x->NextRegionSectorCount = log.NextRegionSectorCount;
  // The protected range starts out empty in the working record and on both arrays. Where to go on
  // is held in NextRegionStart and NextRegionSectorCount, and RegionFromLog marks that they came
  // from the log.
  x->ProtectRegionStart = 0;
  x->ProtectRegionSectorCount = 0;
  x->RegionFromLog = 1;
  s->NVMeRegionStart = s->NVMeRegionSize = t->NVMeRegionStart = t->NVMeRegionSize = 0;
  if (s->TaskKind != TV_TASK_ZERO) return;
  // The element offset the regions before reached: the logical sectors over the data elements, or
  // on a volume the walk over its extents, each shared by the elements that still reach it (past
  // the last element nothing is left to walk).
  uint64_t reached = x->ZeroElementsTotal ? x->NextRegionStart / x->ZeroElementsTotal : 0;
  if (s->Level == TV_LEVEL_VOLUME) {
    uint64_t covered = 0;
    uint32_t count = 0, limit = 0;
    reached = 0;
    // Each extent covers its length times the number of elements sharing it. With 1000 sectors on
    // three elements and then 500 on two, a logical position of 4000 is reached after 3000 + 1000,
    // at element offset 1500. A limit or count of 0 ends the walk, which would otherwise never
    // advance.
    while (covered < x->NextRegionStart && (limit = TV_GetVolumeZeroLimit(s, reached, &count)) != 0 && count) {
      covered += uint64_t{limit} * count;
      reached += limit;
    }
    x->ZeroVolumeLimit = reached;
    x->RegionSize = TV_GetVolumeZeroLimit(s, reached, &count) * count;
  }
  if (x->ZeroRowSectors) {
    // The offset is split into a row and a piece within it: offset 5000 with rows of 2048 sectors
    // is row 2 with 904 sectors left over, which are then divided by the zeroing unit.
    x->ZeroRow = static_cast<uint32_t>(reached / x->ZeroRowSectors);
    x->ZeroPiece = static_cast<uint32_t>(reached % x->ZeroRowSectors / TV_ZeroUnit(s));
  }
  x->ZeroSectorsDone = x->NextRegionStart;
}

// Sets where a task begins and how much it moves or checks per step. The general rule is that a
// region holds whole steps or rows, so where a step is derived from the row width, the region is
// shortened to match. It must run after TV_BuildTransformMaps, and TV_AllocTransformStruct leaves
// it out for a resumed task, whose position would be overwritten by the watermark.
void TV_SetupTaskRegion(TV_CoreLogicalDevice* s) {
  TV_TRANSFORM_STRUCT* x = s->pTransform;
  TV_CoreLogicalDevice* t = s->TransformPartner;
  if (!x || !t) return;
  if (s->Is4K) t->Is4K = 1;
  const uint32_t sector = t->Is4K ? 4096u : 512u, u = t->Is4K ? 16u : 128u;
  // The two step sizes in sectors: q is 256 KiB and M is 1 MiB, which is 512 and 2048 sectors of
  // 512 bytes, or 64 and 256 of 4096.
  const uint32_t q = 0x40000u / sector, M = 0x100000u / sector;
  x->ProtectRegionStart = s->NVMeRegionStart = t->NVMeRegionStart = x->SectorStart = s->Watermark;
  x->TransformFlagsCopy = s->TransformFlags;
  const uint32_t kind = s->TaskKind;
  const uint32_t n = t->ElementsPerSpan;
  if (s->TransformFlags & TV_TRANSFORM_STRIPES) {
    const uint32_t d = n ? TV_DataElementsPerSpan(t->Level, n) * TV_SpansOf(t) * u : u;
    x->StepSectorCount = d;
    x->CurrentStripe = 0;
    x->StripeLimitB = 1;
    // The number of target stripes in one region: a multiple of 1536 with a stripe of 512 gives 3,
    // and it never drops below 1.
    x->StripeLimitA = x->CommonStripeMultiple > d ? x->CommonStripeMultiple / d : 1;
    if (s->TaskFlags & TV_TASKF_RESUME) {
      x->SectorStart = s->TaskWord2;
      // The stripe is counted from the start of the region. The comparison keeps the unsigned
      // subtraction from wrapping when the saved position lies before it.
      if (x->SectorStart > x->ProtectRegionStart)
        x->CurrentStripe = static_cast<uint32_t>((x->SectorStart - x->ProtectRegionStart) / d);
    }
    s->RegionSize = x->ProtectRegionSectorCount;
    return;
  }
  const uint64_t standard = s->RegionSize;
  TV_RegionCounts(s, x, standard);
  const bool moves = kind == TV_TASK_TRANSFORM || kind == TV_TASK_RESTORE;
  // r is the data width of a row over the spans and w that of one span, both with one element per
  // span set aside. Five elements in one span with units of 128 give 512 for both. With two
  // elements or fewer, w is 0 and means unused.
  const uint32_t r = n <= 2 ? TV_SpansOf(t) * u : TV_SpansOf(t) * (n - 1) * u;
  const uint32_t w = n <= 2 ? 0 : (n - 1) * u;
  if (moves && t->RedundancyClass == TV_CLASS_PARITY) {
    // When a full row is wider than 1 MiB, the step falls back to something smaller: 1 MiB for
    // spans of at most two elements, one span's row if that is below 1 MiB, else 256 KiB. Nine
    // elements in three spans give r = 3072 and w = 1024, so the step is 1024 sectors.
    if (r > M && n <= 2) {
      x->StepSectorCount = M;
    } else if (r > M && w < M) {
      x->StepSectorCount = w;
      if (w && t->RegionSize % w) TV_RegionCounts(s, x, t->RegionSize / w * w);
    } else if (r > M) {
      x->StepSectorCount = q;
    } else {
      // As many whole rows as fit in 1 MiB, at least one. Four elements in one span have rows of
      // 384, so five rows make a step of 1920 sectors.
      const uint32_t k = r * (M / r > 1 ? M / r : 1);
      x->StepSectorCount = k;
      if (s->RegionSize % k) {
        // The region is cut to whole steps but keeps at least one: 8192 with steps of 1920 becomes
        // 4 * 1920 = 7680.
        const uint64_t c = uint64_t{s->RegionSize / k > 1 ? s->RegionSize / k : 1} * k;
        TV_RegionCounts(s, x, c);
        // A descending task must begin exactly one region below the end. The region has just
        // changed length, so the start is worked out again and written to each place that holds
        // it; with the old start, the top of the array would be missed.
        if (s->TransformFlags & TV_TRANSFORM_DOWN) {
          const uint64_t start = t->Capacity - x->ProtectRegionSectorCount;
          s->Watermark = x->ProtectRegionStart = s->NVMeRegionStart = t->NVMeRegionStart = start;
        }
        s->RegionSize = x->ProtectRegionSectorCount;
      }
    }
  } else {
    x->StepSectorCount = q;
    if (kind == TV_TASK_CREATE || kind == TV_TASK_CHECK || kind == TV_TASK_CHECK_BITMAP) {
      x->IoSectorCount = x->StepSectorCount;
      x->TargetElementsPerSpan = n;
      if (t->RedundancyClass == TV_CLASS_PARITY) {
        x->UnitsPerStep = n;
        x->StepSectorCount = x->IoSectorCount = u;
        // The region becomes whole rows, at least one, so that parity is worked on for complete
        // rows.
        if (r && t->RegionSize % r) TV_RegionCounts(s, x, uint64_t{t->RegionSize / r > 1 ? t->RegionSize / r : 1} * r);
      } else if (t->RedundancyClass == TV_CLASS_MIRROR) {
        x->UnitsPerStep = 1;
        uint32_t f = n ? M / (n * u) : 1;
        // One or two units per step, depending on how many elements share 1 MiB. Two elements give
        // 2048 / 256 = 8, held to 2, while sixteen give 1. Arrays of more than one span stay at
        // one unit.
        f = f < 1 ? 1 : f > 2 ? 2 : f;
        x->StepSectorCount = x->IoSectorCount = t->SpanCount == 1 ? u * f : u;
      } else {
        x->StepSectorCount = x->IoSectorCount = u;
      }
    }
  }
  // Comes last because it replaces the step chosen above. The 256 KiB are shared among the
  // elements, rounded up to a unit if they do not divide evenly: three elements give 170, rounded
  // to 256 sectors. Creating and checking are held to 128 KiB.
  if (TV_LdIsPlainMirror(t)) {
    x->TargetElementsPerSpan = x->UnitsPerStep = n;
    uint32_t step = q / n;
    if (q % n) step = (step + u - 1) / u * u;
    const uint32_t cap = 0x20000u / sector;
    if ((kind == TV_TASK_CREATE || kind == TV_TASK_CHECK || kind == TV_TASK_CHECK_BITMAP) && step > cap) step = cap;
    x->StepSectorCount = x->IoSectorCount = step;
  }
}

// Expects the target to be attached and TaskKind set. Attaches a zeroed working record, marks both
// records as running and fills in geometry and position.
uint32_t TV_AllocTransformStruct(TV_CoreLogicalDevice* s) {
  TV_CoreLogicalDevice* t = s ? s->TransformPartner : nullptr;
  if (!t) return TV_STATUS_NO_TARGET;
  auto* x = static_cast<TV_TRANSFORM_STRUCT*>(TV_MALLOC(sizeof(TV_TRANSFORM_STRUCT)));
  if (!x) return TV_STATUS_NO_MEMORY;
  memset(x, 0, sizeof *x);
  x->TargetOfStruct = t;
  x->TaskKindOfStruct = s->TaskKind;
  // The old record is freed only after the new one is allocated, so running out of memory leaves
  // the array as it was.
  if (s->pTransform) TV_FreeLogicalTransformStruct(s);
  s->pTransform = x;
  s->TaskStatus = t->TaskStatus = TV_TASK_RUNNING;
  t->TaskKind = s->TaskKind;
  // Decided before TV_BuildTransformMaps runs, since that reads the flag to choose the region
  // length.
  if (s->TaskKind == TV_TASK_TRANSFORM &&
      ((t->TransformFlags & TV_TARGET_NO_MOVE_MASK) || ((t->TransformFlags & TV_TARGET_SAME_LAYOUT) && TV_PlainLayout(t)))) {
    s->TransformFlags |= TV_TRANSFORM_ONE_REGION;
    t->TransformFlags |= TV_TRANSFORM_ONE_REGION;
  }
  s->TaskWord1 = s->Capacity;
  t->TaskWord1 = t->Capacity;
  TV_BuildTransformMaps(s);
  if (s->TaskKind == TV_TASK_COPY) {
    TV_CoreLogicalDevice* peer = TV_LdOfHandle(x->CopyPeerHandleCopy);
    TV_CoreLogicalDevice* const pair[] = {t, peer};
    // The target and the peer point at the same working record as the source, not at copies, so a
    // change through one is seen by the others. A peer that is gone is skipped.
    for (TV_CoreLogicalDevice* shared : pair) {
      if (!shared) continue;
      shared->pTransform = x;
      shared->TaskKind = s->TaskKind;
      shared->TaskStatus = s->TaskStatus;
      shared->Priority = s->Priority;
    }
  }
  if (!(s->TaskFlags & TV_TASKF_RESUME)) {
    TV_SetupTaskRegion(s);
    if (s->TaskKind == TV_TASK_CHECK) s->RepairCount = 0;
  }
  if ((s->TransformFlags & TV_TRANSFORM_REGION_KINDS) && x->ProtectRegionSectorCount != s->RegionSize)
    s->RegionSize = t->RegionSize = x->ProtectRegionSectorCount;
  return TV_STATUS_SUCCESS;
}

// ---- TV_SetupTransform ------------------------------------------------------------------------------

namespace {

// For a transform this many bytes are copied from the caller's pCallArgs, so the block passed in
// must be at least this long.
constexpr uint32_t kRequestCopyBytes = 244;

// 0 means that nothing is to be started; TV_SetupBegin then ends with success, for example for a
// restore asked of an array without redundancy. The first three request kinds rely on the
// requester having set TaskKind on the array.
uint32_t TV_KindOfRequest(const TV_IOC* ioc, TV_CoreLogicalDevice* d) {
  uint32_t code = 0;
  if (ioc->pCallArgs) memcpy(&code, ioc->pCallArgs, sizeof code);
  switch (ioc->RequestKind) {
    case TV_REQUEST_TASK_SET:
    case TV_REQUEST_RESTORE_ANY:
    case TV_REQUEST_COPY_LINK:
      return d->TaskKind;
    case TV_REQUEST_CODE:
      switch (code) {
        case TV_REQUEST_CHECK: return TV_TASK_CHECK;
        case TV_REQUEST_CREATE: return TV_TASK_CREATE;
        case TV_REQUEST_RESTORE:
        case TV_REQUEST_RESTORE_IF_REDUNDANT: return TV_LdIsRedundant(d) ? TV_TASK_RESTORE : 0;
        case TV_REQUEST_CHECK_BITMAP: return TV_TASK_CHECK_BITMAP;
        default: return 0;
      }
    case TV_REQUEST_TRANSFORM:
      return TV_TASK_TRANSFORM;
    case TV_REQUEST_RESTORE_IF_SPARE:
      return TV_LdIsRedundant(d) && TV_HasSpare(d) ? TV_TASK_RESTORE : 0;
    default:
      TV_PRINT("TV_SetupTransform: Unknown transform type\n");
      return 0;
  }
}

void TV_MarkOfflineElementsFailed(TV_CoreLogicalDevice* d) {
  for (uint32_t s = 0; d && s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (x && (x->Flags & TV_ELEMENT_OFFLINE) && !(x->Flags & TV_ELEMENT_FAILED)) x->Flags |= TV_ELEMENT_FAILED;
    }
}

// A restore's target: dedicated spares, then distributed, then global ones. The status.
uint32_t TV_PrepareRestore(TV_IOC* setup, TV_CoreLogicalDevice* d) {
  const uint32_t handle = d->Key.DeviceHandle;
  // TV_REQUEST_RESTORE_ANY passes this check, but without a spare it gets further only if a target
  // is already attached.
  if (!TV_HasSpare(d) && setup->RequestKind != TV_REQUEST_RESTORE_ANY) {
    TV_ResetTaskFields(d, true);
    return TV_STATUS_NO_SPARE;
  }
  if (!d->TransformPartner) {
    bool built = false;
    TV_PRINT("TV_SetupTransform: Checking for Dedicated Spare\n");
    if (d->SpareCount) built = TV_CreateTransformDevice(d, 0);
    TV_PRINT("TV_SetupTransform: Checking for Distributed Spare\n");
    if (!built && d->DistributedSpare) {
      // Set again because a failed attempt before it has cleared TaskKind.
      d->TaskKind = TV_TASK_RESTORE;
      built = TV_CreateTransformProtectDevice(d);
    }
    TV_PRINT("TV_SetupTransform: Checking for Global Spare\n");
    if (!built && TV_GlobalSpareCount) {
      d->TaskKind = TV_TASK_RESTORE;
      built = TV_CreateTransformDevice(d, 1);
    }
    if (!built) {
      d->TaskKind = 0;
      // A failed attempt leaves the array's entry at TV_FailIoDriver, so the drivers are put back
      // here to keep ordinary I/O going although the restore did not start.
      TV_InstallLogicalDeviceDrivers(d);
      return TV_STATUS_FAILED;
    }
    if (!(d->ArrayFlags & TV_ARRAY_NO_SCAN)) TV_StartEvent(1154, handle);
    TV_StartEvent(1139, handle);
  }
  TV_InstallLogicalDeviceDrivers(d);
  TV_MarkOfflineElementsFailed(d);
  TV_MarkOfflineElementsFailed(d->TransformPartner);
  return TV_STATUS_SUCCESS;
}

// Builds what the task needs before it starts; 1 when it may start.
uint32_t TV_PrepareTask(TV_IOC* setup, TV_CoreLogicalDevice* d, uint32_t kind) {
  const uint32_t handle = d->Key.DeviceHandle;
  // A target that is already attached is used as it is, without new events. Kinds that have no
  // case here build nothing, so their target must have been made beforehand.
  switch (kind) {
    case TV_TASK_CHECK:
    case TV_TASK_CHECK_BITMAP:
      if (d->TransformPartner) return TV_STATUS_SUCCESS;
      if (!TV_CreateTransformDevice(d, 0)) return TV_STATUS_FAILED;
      TV_InstallLogicalDeviceDrivers(d);
      if (!(d->ArrayFlags & TV_ARRAY_NO_SCAN)) TV_StartEvent(1154, handle);
      TV_StartEvent(1141, handle);
      return TV_STATUS_SUCCESS;
    case TV_TASK_RESTORE:
      return TV_PrepareRestore(setup, d);
    case TV_TASK_CREATE:
    case TV_TASK_ZERO:
      if (d->TransformPartner) return TV_STATUS_SUCCESS;
      if (!TV_CreateTransformDevice(d, 0)) return TV_STATUS_FAILED;
      TV_InstallLogicalDeviceDrivers(d);
      return TV_STATUS_SUCCESS;
    default:
      return TV_STATUS_SUCCESS;
  }
}

// Serves both as the direct way out of a failed setup and as the continuation of
// TV_StartTransform. The caller's pointer and status are taken before the child is freed, and a
// missing argument block is accepted.
void TV_SetupFinish(TV_IOC* child) {
  TV_IOC* caller = child->pParent;
  caller->Status = child->Status;
  if (child->pCallArgs) TV_FREE(child->pCallArgs);
  child->pCallArgs = nullptr;
  TV_FreeIoc(child);
  TV_ScheduleCallback(caller);
}

// A region the background scan has out on the array runs with a working record of the scan's own
// where the task's goes, and its end takes the array's target away: a task set up meanwhile would
// lose its target and never start. The setup waits for the region's end, the scan paused so that
// no next visit comes first (as a command's transform waits), and gives up after a bound.
constexpr uint32_t kScanWaitMs = 250;
constexpr uint32_t kScanWaitTries = 2400;  // ten minutes
constexpr uint32_t kScanPausedBySetup = 0x1u;  // in the child's SavedFlags

void TV_SetupBegin(TV_IOC* child);

void TV_SetupGranted(TV_IOC* caller) {
  TV_IOC* child = TV_TakeTaskChild(caller);
  child->Flags2 = caller->Flags2;
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = TV_SetupFinish;
  child->SavedFlags = 0;
  // State counts the waits in TV_SetupBegin until the setup goes ahead.
  child->State = 0;
  child->pCallArgs = TV_MALLOC(kRequestCopyBytes);
  if (!child->pCallArgs) {
    child->Status = TV_STATUS_NO_MEMORY;
    TV_SetupFinish(child);
    return;
  }
  memset(child->pCallArgs, 0, kRequestCopyBytes);
  TV_SetupBegin(child);
}

void TV_SetupBegin(TV_IOC* child) {
  TV_IOC* caller = child->pParent;
  // Looked up anew on each visit, because the array may have gone while the setup was waiting.
  TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(caller));
  if (d && d->TaskMarker == TV_TASK_SCAN_RUNNING) {
    // Only a pause set here is marked as its own, so one that somebody else asked for survives the
    // end of this wait.
    if (!(d->TaskFlags & TV_TASKF_SCAN_PAUSE)) {
      d->TaskFlags |= TV_TASKF_SCAN_PAUSE;
      child->SavedFlags |= kScanPausedBySetup;
    }
    if (++child->State > kScanWaitTries) {
      TV_PRINT("TV_SetupTransform: logical device %d - the scan's region did not end, task not started\n",
               d->Key.DeviceHandle);
      TV_PostTaskFailedEvent(TV_KindOfRequest(caller, d), d->Key.DeviceHandle);
      if (child->SavedFlags & kScanPausedBySetup) d->TaskFlags &= ~TV_TASKF_SCAN_PAUSE;
      child->Status = TV_STATUS_TASK_ACTIVE;
      TV_SetupFinish(child);
      return;
    }
    child->Callback = TV_SetupBegin;
    TV_ScheduleDelay(child, kScanWaitMs);
    return;
  }
  // TV_StartTransform saves the child's Callback as its continuation, so this must no longer be
  // TV_SetupBegin, which would set the task up again.
  child->Callback = TV_SetupFinish;
  if (d && (child->SavedFlags & kScanPausedBySetup)) d->TaskFlags &= ~TV_TASKF_SCAN_PAUSE;
  child->SavedFlags = 0;
  const uint32_t kind = d ? TV_KindOfRequest(caller, d) : 0;
  if (kind == 0 || kind == TV_TASK_FLUSH_BITMAP) {
    if (kind == TV_TASK_FLUSH_BITMAP) TV_PRINT("TV_SetupTransform: Unknown transform type\n");
    TV_SetupFinish(child);
    return;
  }
  if (kind == TV_TASK_TRANSFORM && caller->pCallArgs)
    TV_Services->OsMemCopy(child->pCallArgs, caller->pCallArgs, TV_Services->CpuMemId, TV_Services->CpuMemId,
                           kRequestCopyBytes);
  // Must be set before TV_PrepareTask, since TV_CreateTransformDevice reads the kind from the
  // array.
  d->TaskKind = kind;
  // The end status of the array's last task is not this one's: recorded by the setup's commit, a
  // completed one would have the next start finish this task without moving its data.
  d->TaskStatus = 0;
  child->Status = TV_PrepareTask(caller, d, kind);
  if (child->Status != TV_STATUS_SUCCESS) {
    TV_SetupFinish(child);
    return;
  }
  TV_StartTransform(child);
}

}  // namespace

// Returns at once; the result comes in ioc->Status when its own continuation runs. SavedCallback,
// SavedState and pGrantedIoc[1] are used meanwhile, so the caller must not keep values of its own
// there.
void TV_SetupTransform(TV_IOC* ioc) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = TV_SetupGranted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

// ---- TV_StartTransform ------------------------------------------------------------------------------

namespace {

// Each state names what has just ended when TV_StartStep runs. A first start goes through them in
// order up to kCommitted, then waits in kEngineDone for the task itself.
enum : uint32_t {
  kLogBuffer = 1,
  kLogWritten,
  kDiskLogWritten,
  kLocked,
  kCommitted,
  kEngineDone,
  kEndLocked,
  kFollowOnDone,
};

void TV_StartStep(TV_IOC* start);

// Called before the next request is issued, so that its end finds the new state already in place.
void TV_StartNext(TV_IOC* start, uint32_t state) {
  start->State = state;
  start->Callback = TV_StartStep;
}

// For failures before the configuration lock is requested, which is why no lock is released here.
void TV_StartFails(TV_IOC* start, uint32_t status) {
  TV_IOC* caller = start->pParent;
  if (start->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(start);
  TV_FreeIoc(start);
  caller->Status = status;
  TV_ScheduleCallback(caller);
}

void TV_HandToEngine(TV_IOC* start) {
  // The lock is given back only if this start took it. One already held through the caller's lock
  // handle stays with whoever owns it.
  if (start->SavedFlags & TV_START_TOOK_LOCK) {
    start->SavedFlags &= ~TV_START_TOOK_LOCK;
    TV_ReleaseConfigWriteLock(start, 3873);
  }
  // A caller that does not wait is answered now, and pParent is cleared so that kEngineDone does
  // not answer it again, by when it may be gone.
  if (!(start->Flags2 & TV_IOC2_WAIT_FOR_END)) {
    TV_IOC* caller = start->pParent;
    start->pParent = nullptr;
    caller->Status = TV_STATUS_SUCCESS;
    TV_ScheduleCallback(caller);
  }
  start->Status = TV_STATUS_SUCCESS;
  TV_StartNext(start, kEngineDone);  // not a state of the engine: it starts the task
  TV_TransformLogicalDevice(start);
}

// After the end of a task: a Check Bitmap where writes may be unfinished, else a Restore where an
// element failed and a spare waits; else the Check Bitmap of another array that waited for the
// task (the other array of a copy: a start does not check an array in a task).
bool TV_StartFollowOn(TV_IOC* start) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(start));
  // No new task is begun while this array or the whole controller is shutting down.
  if (!d || d->pShutdownChain || TV_TaskShutdownActive) return false;
  uint32_t code = 0;
  const auto key = start->DeviceKey;
  const uint32_t own = TV_HandleOf(start);
  if (TV_BitmapCheckDue(start, own))
    code = TV_REQUEST_CHECK_BITMAP;
  else if (TV_LdIsRedundant(d) && !d->TransformPartner && TV_LdHasFailedElement(d) && TV_HasSpare(d) &&
           TV_CheckTaskAllowed(start) == TV_STATUS_SUCCESS)
    code = TV_REQUEST_RESTORE;
  for (uint32_t h = 1; !code && h < TV_MAX_LOGICAL_DEVICES; h++) {
    // Arrays with a shutdown waiting are passed over, and the search stops at the first one that
    // is due.
    if (h == own || !TV_LdOfHandle(h) || TV_LdOfHandle(h)->pShutdownChain || !TV_BitmapCheckDue(start, h)) continue;
    d = TV_LdOfHandle(h);
    start->Handle = static_cast<uint16_t>(h);
    code = TV_REQUEST_CHECK_BITMAP;
  }
  if (!code) {
    start->DeviceKey = key;
    return false;
  }
  start->SavedFlags |= TV_START_FOLLOW_ON;
  // The request code is kept inside the start IOC itself, so nothing is allocated; TV_StartDone
  // therefore only clears pCallArgs and does not free it. The short block is enough because a code
  // request never becomes a transform, the one kind that copies the full argument block.
  memset(start->XorBlock, 0, sizeof start->XorBlock);
  memcpy(start->XorBlock, &code, sizeof code);
  start->pCallArgs = start->XorBlock;
  start->RequestKind = TV_REQUEST_CODE;
  start->Flags2 &= ~TV_IOC2_WAIT_FOR_END;  // nobody waits for the follow-on
  d->TaskFlags |= TV_TASKF_FIRST_REGION;
  TV_StartNext(start, kFollowOnDone);
  // The configuration lock taken after the engine's end is still held here. It is released in
  // TV_StartDone, once the follow-on has been handed over or has failed.
  TV_SetupTransform(start);
  return true;
}

void TV_StartDone(TV_IOC* start) {
  const bool followOn = start->SavedFlags & TV_START_FOLLOW_ON;
  if (start->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(start);
  start->pCallArgs = nullptr;
  TV_ReleaseConfigWriteLock(start, followOn ? 4106 : 4046);
  // The handle is read from the start IOC, so the array is looked up before that IOC is freed.
  TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(start));
  TV_FreeIoc(start);
  if (!d || !d->pShutdownChain) return;
  TV_PRINT(followOn ? "TV_StartTransform: 2, Callback shutdown ioc %x\n" : "TV_StartTransform: 1, Callback shutdown ioc %x\n",
           (uint32_t)(uintptr_t)d->pShutdownChain);
  // The array lets go of its log before the shutdown goes on, except after a first task whose
  // flags ask to keep the log or pause the task.
  if (followOn || !(d->TaskFlags & (TV_TASKF_KEEP_TASK_LOG | TV_TASKF_PAUSE))) d->pTaskLog = nullptr;
  TV_IOC* chain = d->pShutdownChain;
  // Cleared before scheduling, so that the waiting shutdown is continued only once.
  d->pShutdownChain = nullptr;
  TV_ScheduleCallbackShutdownIoc(chain);
}

void TV_StartStep(TV_IOC* start) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(start));
  switch (start->State) {
    case kLogBuffer:
      start->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
      start->SgList.BufferKind = TV_SGL_KIND_POOL;
      TV_StartNext(start, kLogWritten);
      TV_WriteTaskLog(start);
      return;
    case kLogWritten:
      TV_StartNext(start, kDiskLogWritten);
      TV_TransformDiskLogNextRegion(start);
      return;
    case kDiskLogWritten:
      TV_StartNext(start, kLocked);
      // An owner already holding the lock does not ask again. TV_START_TOOK_LOCK then stays clear,
      // and TV_HandToEngine leaves the lock alone.
      if (TV_IsConfigWriteLockOwner(start)) {
        TV_ScheduleCallback(start);
        return;
      }
      start->SavedFlags |= TV_START_TOOK_LOCK;
      start->lockCode = 3834;
      TV_GetConfigWriteLock(start, 0);
      return;
    case kLocked:
      // The flag is meant for this one commit only and is taken off again in kCommitted.
      if (d && d->TaskKind == TV_TASK_CREATE) start->PathFlags |= TV_PATH_REPORT_STATUS;
      TV_BusChangePending = 1;
      TV_StartNext(start, kCommitted);
      TV_UpdateConfig(start);
      return;
    case kCommitted:
      start->PathFlags &= ~TV_PATH_REPORT_STATUS;
      TV_HandToEngine(start);
      return;
    case kEngineDone:
      if (start->pParent) {  // the caller waited for the end
        start->pParent->Status = start->Status;
        TV_ScheduleCallback(start->pParent);
        start->pParent = nullptr;
      }
      start->lockCode = 3948;
      TV_StartNext(start, kEndLocked);
      // Taken before a follow-on is chosen, so the choice and the setup it leads to happen under
      // one hold of the lock.
      TV_GetConfigWriteLock(start, 0);
      return;
    case kEndLocked:
      if (!TV_StartFollowOn(start)) TV_StartDone(start);
      return;
    // kFollowOnDone arrives here: whether or not the follow-on could start, this IOC's work is
    // over.
    default:
      TV_StartDone(start);
  }
}

void TV_StartGranted(TV_IOC* caller) {
  TV_IOC* start = TV_TakeTaskChild(caller);
  // Of the caller's flags only the wish to wait for the end is carried over; buffer ownership
  // belongs to each IOC itself.
  start->Flags2 = caller->Flags2 & TV_IOC2_WAIT_FOR_END;
  start->SavedFlags = 0;
  start->Status = TV_STATUS_SUCCESS;
  TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_HandleOf(caller));
  if (!d || !d->TaskKind || d->State == TV_LD_OFFLINE) {
    TV_StartFails(start, TV_STATUS_COMMAND_REFUSED);
    return;
  }
  if (!(d->TaskFlags & TV_TASKF_PLANNED)) d->TaskFlags |= TV_TASKF_FIRST_REGION;
  // A log pointer that lies in the free range no longer belongs to this array, so a new log is
  // fetched just as for a null one.
  if (!d->pTaskLog || TV_TaskLogInFreeRange(d->pTaskLog, 0, 0)) {
    d->pTaskLog = TV_GetTaskLog();
    if (!d->pTaskLog) {
      TV_StartFails(start, TV_STATUS_NO_MEMORY);
      return;
    }
  }
  // Without a first region to record, the log writes and the commit are skipped and the engine
  // gets the task at once.
  if (!(d->TaskFlags & TV_TASKF_FIRST_REGION)) {
    TV_HandToEngine(start);
    return;
  }
  // Marks that the buffers requested below must be freed with this IOC, which TV_StartDone does.
  start->Flags2 |= TV_IOC2_OWNS_BUFFERS;
  TV_StartNext(start, kLogBuffer);
  TV_GetDataMemoryBlocking(start, &start->SgList, 1, 0, nullptr);
}

}  // namespace

// The caller continues once the task is with the engine or, with TV_IOC2_WAIT_FOR_END set, when
// the task has ended. The array must already have its TaskKind, otherwise the start is refused.
void TV_StartTransform(TV_IOC* ioc) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = TV_StartGranted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}
