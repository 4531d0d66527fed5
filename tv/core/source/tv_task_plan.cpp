// Region planning of a running task: the engine asks for the next region under the configuration
// write lock. A resumed task first takes the region its task log names; then the planner of the
// task's direction and granularity leaves the next region in NextRegionStart and
// NextRegionSectorCount with RegionPlanned set, or marks the end (TaskFlags 0x80, no region).
#include "tv/logical_device.h"
#include "tv/tasks.h"
#include "tv_task_private.h"

#include <algorithm>

#define TV_TRANSFORM_STRIPES 0x100u
#define TV_TRANSFORM_OVERLAP 0x100000u
#define TV_TRANSFORM_OVERLAP_FIRST 0x200000u
#define TV_TRANSFORM_OVERLAP_PLACE 0x400000u
#define TV_TRANSFORM_OVERLAP_MASK 0x700000u
#define TV_TRANSFORM_OVERLAP_RESUME 0x800000u

namespace {

void TV_SetRegionOf(TV_CoreLogicalDevice* d, uint64_t start, uint32_t count) {
  if (!d) return;
  d->NVMeRegionStart = start;
  d->NVMeRegionSize = count;
}

void TV_PlanRegion(TV_TRANSFORM_STRUCT* t, uint64_t start, uint32_t count) {
  t->NextRegionStart = start;
  t->NextRegionSectorCount = count;
  t->RegionPlanned = 1;
}

// Nothing is left: the task stands at its end position.
void TV_PlanComplete(TV_CoreLogicalDevice* d, TV_TRANSFORM_STRUCT* t, uint64_t end) {
  TV_CoreLogicalDevice* g = d->TransformPartner;
  d->TaskFlags = TV_TASKF_PARTNER_BUSY;
  d->RegionSize = 0;
  d->Watermark = end;
  d->Progress = 100000;
  t->ProtectRegionStart = t->NextRegionStart = end;
  t->ProtectRegionSectorCount = t->NextRegionSectorCount = 0;
  TV_SetRegionOf(d, end, 0);
  TV_SetRegionOf(g, end, 0);
}

void TV_StripeLimits(TV_TRANSFORM_STRUCT* t) {
  const uint32_t g = t->TargetStripeSectors;
  t->StripeLimitA = t->StripeLimitB = g ? t->NextRegionSectorCount / g : 0;
}

// The count of a region from start, cut at the target's capacity.
uint32_t TV_CutAtCapacity(const TV_TRANSFORM_STRUCT* t, uint64_t start, uint64_t count) {
  if (start >= t->TargetCapacity) return 0;
  const uint64_t left = t->TargetCapacity - start;
  return static_cast<uint32_t>(count < left ? count : left);
}

struct TV_PlanContext {
  TV_CoreLogicalDevice* d;
  TV_TRANSFORM_STRUCT* t;
  TV_CoreLogicalDevice* g;
};

bool TV_PlanContextOf(TV_IOC* ioc, TV_PlanContext* c) {
  c->d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  c->t = c->d ? c->d->pTransform : nullptr;
  c->g = c->d ? c->d->TransformPartner : nullptr;
  if (!c->t) ioc->Status = TV_STATUS_FAILED;
  return c->t != nullptr;
}

// The first planning of a task; true when this is it.
bool TV_TakeFirstRegion(TV_CoreLogicalDevice* d) {
  if (!(d->TaskFlags & TV_TASKF_FIRST_REGION)) return false;
  d->Progress = 0;
  d->TaskFlags = (d->TaskFlags & ~TV_TASKF_FIRST_REGION) | TV_TASKF_PLANNED;
  return true;
}

// A descending task starts above its last region.
void TV_StartFromTheTop(const TV_PlanContext& c) {
  const uint64_t top = uint64_t{c.t->RegionSize} * c.t->RegionCount;
  c.t->ProtectRegionStart = top;
  c.t->ProtectRegionSectorCount = 0;
  TV_SetRegionOf(c.d, top, 0);
  TV_SetRegionOf(c.g, top, 0);
}

void TV_UpdateDistributionOf(const TV_PlanContext& c) {
  if (c.g) TV_UpdateDistribution(c.t, c.g->Level, c.d->Is4K);
}

// A new region of a stripe-granular task starts once the stripes of the last one are done.
bool TV_StripeRegionDue(TV_TRANSFORM_STRUCT* t, bool first) {
  const bool due = first || (t->CurrentStripe != 0 && t->CurrentStripe == t->StripeLimitA);
  if (due) t->CurrentStripe = 0;
  return due;
}

// The overlap zone of a new region: its first pass writes each step to the members' reserved area.
// The second-pass mark of the region before is dropped with it, so that a resume in the first pass
// never reads a reserved copy that was still being written. An ascending task that has left the
// zone never meets it again and drops the overlap marks; a descending one reaches the zone only at
// its last regions and keeps them until then.
void TV_EnterOverlapZone(TV_CoreLogicalDevice* d, uint64_t start, uint32_t limit, bool ascending) {
  if (!(d->TransformFlags & TV_TRANSFORM_OVERLAP)) return;
  if (start < limit)
    d->TransformFlags = (d->TransformFlags & ~TV_TRANSFORM_OVERLAP_PLACE) | TV_TRANSFORM_OVERLAP_FIRST;
  else if (ascending)
    d->TransformFlags &= ~TV_TRANSFORM_OVERLAP_MASK;
}

// Inside a region of the overlap zone every step moves in two passes: to the reserved area, then to
// its place.
void TV_AlternateOverlapPass(TV_CoreLogicalDevice* d) {
  if (!(d->TransformFlags & TV_TRANSFORM_OVERLAP)) return;
  if (d->TransformFlags & TV_TRANSFORM_OVERLAP_FIRST)
    d->TransformFlags = (d->TransformFlags & ~TV_TRANSFORM_OVERLAP_FIRST) | TV_TRANSFORM_OVERLAP_PLACE;
  else if (d->TransformFlags & TV_TRANSFORM_OVERLAP_PLACE)
    d->TransformFlags = (d->TransformFlags & ~TV_TRANSFORM_OVERLAP_PLACE) | TV_TRANSFORM_OVERLAP_FIRST;
}

void TV_OneStripeSteps(TV_TRANSFORM_STRUCT* t) {
  t->StepSectorCount = t->IoSectorCount = t->PieceSectorCount = t->TargetStripeSectors;
}

}  // namespace

void TV_PlanNextRegionStripeUp(TV_IOC* ioc) {
  TV_PlanContext c;
  if (!TV_PlanContextOf(ioc, &c)) return;
  TV_CoreLogicalDevice* d = c.d;
  TV_TRANSFORM_STRUCT* t = c.t;
  const bool first = TV_TakeFirstRegion(d);
  const bool due = TV_StripeRegionDue(t, first);
  if (first) {
    t->ProtectRegionStart = t->SectorStart = 0;
    t->ProtectRegionSectorCount = 0;
    TV_SetRegionOf(d, 0, 0);
    TV_SetRegionOf(c.g, 0, 0);
  }
  t->RegionPlanned = 0;
  if (due) {
    const uint64_t e = t->SectorStart;
    const uint64_t f = t->TargetStripeSectors, src = t->SourceStripeSectors;
    const uint64_t readAhead = src ? e / src : 0, written = f ? e / f : 0;
    const uint64_t room = f * (readAhead > written ? readAhead - written : 0);
    const uint64_t csm = t->CommonStripeMultiple;
    if (room < csm) {
      TV_PlanRegion(t, e, TV_CutAtCapacity(t, e, csm));
      t->StripeLimitB = 1;
      TV_OneStripeSteps(t);
      t->StripeLimitA = f ? static_cast<uint32_t>(t->NextRegionSectorCount / f) : 0;
    } else {
      if (room < t->RegionSize) {
        TV_PlanRegion(t, e, TV_CutAtCapacity(t, e, csm * (room / csm)));
      } else {
        TV_PlanRegion(t, e, TV_CutAtCapacity(t, e, t->RegionSize));
        d->NVMeRegionSize = t->RegionSize;
        if (c.g) c.g->NVMeRegionSize = t->RegionSize;
      }
      TV_StripeLimits(t);
      TV_UpdateDistributionOf(c);
    }
    t->ProtectRegionStart = e;
    t->ProtectRegionSectorCount = 0;
    d->NVMeRegionStart = e;
    if (c.g) c.g->NVMeRegionStart = e;
    TV_EnterOverlapZone(d, t->ProtectRegionStart, t->OverlapLimit, true);
  } else {
    TV_AlternateOverlapPass(d);
  }
  if (t->SectorStart >= t->TargetCapacity) TV_PlanComplete(d, t, t->TargetCapacity);
  d->Progress = TV_TaskProgress(t, 1);
}

void TV_PlanNextRegionDown(TV_IOC* ioc) {
  TV_PlanContext c;
  if (!TV_PlanContextOf(ioc, &c)) return;
  TV_CoreLogicalDevice* d = c.d;
  TV_TRANSFORM_STRUCT* t = c.t;
  if (TV_TakeFirstRegion(d)) TV_StartFromTheTop(c);
  const uint64_t b = t->ProtectRegionStart, size = t->RegionSize;
  t->ProtectRegionSectorCount = 0;
  if (b == 0) {
    TV_PlanComplete(d, t, 0);
  } else {
    if (b < size) {
      TV_PlanRegion(t, 0, static_cast<uint32_t>(b));
    } else {
      // A top region that passes the target's capacity is cut at it.
      const uint64_t beyond = t->TargetCapacity < b ? b - t->TargetCapacity : 0;
      TV_PlanRegion(t, b - size, static_cast<uint32_t>(beyond < size ? size - beyond : 0));
    }
    d->NVMeRegionSize = 0;
    if (c.g) c.g->NVMeRegionSize = 0;
    TV_StripeLimits(t);
    TV_UpdateDistributionOf(c);
  }
  d->Progress = TV_TaskProgress(t, 0);
  t->SectorStart = t->NextRegionStart;
}

void TV_PlanNextRegionStripeDown(TV_IOC* ioc) {
  TV_PlanContext c;
  if (!TV_PlanContextOf(ioc, &c)) return;
  TV_CoreLogicalDevice* d = c.d;
  TV_TRANSFORM_STRUCT* t = c.t;
  const bool first = TV_TakeFirstRegion(d);
  const bool due = TV_StripeRegionDue(t, first);
  if (first) TV_StartFromTheTop(c);
  t->RegionPlanned = 0;
  // The first top (regions x region size) may lie past the target's end: no region starts there.
  const uint64_t top = std::min<uint64_t>(t->ProtectRegionStart, t->TargetCapacity);
  if (!due) {
    TV_AlternateOverlapPass(d);
  } else if (top == 0) {
    TV_PlanComplete(d, t, 0);
  } else {
    const uint64_t src = t->SourceStripeSectors, f = t->TargetStripeSectors, csm = t->CommonStripeMultiple;
    const uint64_t e = src ? std::min<uint64_t>(t->SourceLastStripe, top / src) : 0;
    const uint64_t g = f ? std::min<uint64_t>(t->TargetLastStripe, top / f) : 0;
    const uint64_t room = (g > e ? g - e : 0) * f;
    t->ProtectRegionSectorCount = 0;
    d->NVMeRegionSize = 0;
    if (c.g) c.g->NVMeRegionSize = 0;
    uint64_t n;
    if (room < csm) {
      // Never below the array's start: the first region of the task has planned nothing before it.
      n = std::min<uint64_t>(csm, top);
      TV_PlanRegion(t, top - n, static_cast<uint32_t>(n));
      t->StripeLimitB = 1;
      t->StripeLimitA = f ? static_cast<uint32_t>(n / f) : 0;
      TV_OneStripeSteps(t);
    } else {
      if (room < t->RegionSize) {
        n = csm * (room / csm);
        TV_PlanRegion(t, top - n, static_cast<uint32_t>(n));
      } else {
        const uint64_t size = t->RegionSize;
        n = t->TargetCapacity < top ? size - std::min<uint64_t>(size, top - t->TargetCapacity) : size;
        TV_PlanRegion(t, top - size, static_cast<uint32_t>(n));
      }
      TV_StripeLimits(t);
      TV_UpdateDistributionOf(c);
    }
    // The top step of the region first.
    const uint64_t end = t->NextRegionStart + n;
    t->SectorStart = end > t->StepSectorCount ? end - t->StepSectorCount : 0;
    TV_EnterOverlapZone(d, t->NextRegionStart, t->OverlapLimit, false);
  }
  d->Progress = TV_TaskProgress(t, 0);
}

void TV_PlanNextRegionUp(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  if (!t) return;
  TV_CoreLogicalDevice* g = d->TransformPartner;
  const bool copy = d->TaskKind == TV_TASK_COPY;
  if (d->TaskFlags & TV_TASKF_FIRST_REGION) {
    const uint64_t first = copy ? t->CopyRegionStartCopy : 0;
    t->ProtectRegionStart = t->SectorStart = first;
    t->ProtectRegionSectorCount = 0;
    TV_SetRegionOf(d, first, 0);
    TV_SetRegionOf(g, first, 0);
    d->Progress = 0;
    d->TaskFlags = (d->TaskFlags & ~TV_TASKF_FIRST_REGION) | TV_TASKF_PLANNED;
  }
  uint64_t s = t->SectorStart;
  if (copy && t->RegionSize) s -= s % t->RegionSize;
  uint64_t count = t->RegionSize;
  if (s >= t->TargetCapacity) count = 0;
  else if (count > t->TargetCapacity - s) count = t->TargetCapacity - s;
  if (d->TaskKind == TV_TASK_ZERO && d->Level == TV_LEVEL_VOLUME) {
    uint32_t elements = 0;
    count = uint64_t{TV_GetVolumeZeroLimit(d, t->ZeroVolumeLimit, &elements)} * elements;
  }
  TV_PlanRegion(t, s, static_cast<uint32_t>(count));
  t->ProtectRegionStart = s;
  t->ProtectRegionSectorCount = 0;
  TV_SetRegionOf(d, s, 0);
  TV_SetRegionOf(g, s, 0);
  TV_StripeLimits(t);
  const uint32_t kind = d->TaskKind;
  if (kind != TV_TASK_CREATE && kind != TV_TASK_CHECK && kind != TV_TASK_CHECK_BITMAP && g)
    TV_UpdateDistribution(t, g->Level, d->Is4K);
  const bool done = t->SectorStart >= t->TargetCapacity ||
                    (copy && !t->RedundantTarget && t->SectorStart >= t->CopyRegionStartCopy + t->CopyRegionLengthCopy);
  if (done) TV_PlanComplete(d, t, t->TargetCapacity);
  d->Progress = TV_TaskProgress(t, 1);
  if (copy && d->CopyPeer) d->CopyPeer->Progress = d->Progress;
}

void TV_PlanNextRegion(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
  if (!t) return;
  TV_CoreLogicalDevice* g = d->TransformPartner;
  t->IoSectorCount = t->PieceSectorCount = t->StepSectorCount;
  if (d->TaskFlags & TV_TASKF_RESUME) {
    d->TaskFlags = (d->TaskFlags & ~(TV_TASKF_RESUME | TV_TASKF_FIRST_REGION)) | TV_TASKF_PLANNED;
    t->ProtectRegionSectorCompleted = 0;
    bool plan = false;
    if (d->TransformFlags & TV_TRANSFORM_OVERLAP) {
      // A step of the overlap zone is done again in the pass its log names: planning on would flip
      // the pass, and a second pass cut off (its source partly overwritten) would then be read
      // from the source again instead of from its copy in the reserved area. Its regions are one
      // step each, so a stripe limit there does not mean that the region is done.
      const bool inPasses = d->TransformFlags & (TV_TRANSFORM_OVERLAP_FIRST | TV_TRANSFORM_OVERLAP_PLACE);
      if (d->TransformFlags & TV_TRANSFORM_OVERLAP_PLACE) d->TransformFlags |= TV_TRANSFORM_OVERLAP_RESUME;
      if (!inPasses && (t->CurrentStripe == t->StripeLimitA || t->CurrentStripe == t->StripeLimitB)) {
        t->ProtectRegionStart = t->NextRegionStart;
        t->ProtectRegionSectorCount = t->NextRegionSectorCount;
        TV_SetRegionOf(d, t->NextRegionStart, t->NextRegionSectorCount);
        TV_SetRegionOf(g, t->NextRegionStart, t->NextRegionSectorCount);
        plan = true;
      }
    } else if (!(d->TransformFlags & TV_TRANSFORM_STRIPES)) {
      t->SectorStart = t->NextRegionStart;
    }
    if (!plan && t->NextRegionSectorCount == 0) {
      t->ProtectRegionStart = t->NextRegionStart;
      TV_SetRegionOf(d, t->NextRegionStart, d->NVMeRegionSize);
      TV_SetRegionOf(g, t->NextRegionStart, g ? g->NVMeRegionSize : 0);
      plan = true;
    }
    if (!plan) {  // the region of the log is taken as it stands
      t->TransformFlagsCopy = d->TransformFlags;
      return;
    }
  }
  const bool stripes = d->TransformFlags & TV_TRANSFORM_STRIPES;
  if (d->TransformFlags & TV_TRANSFORM_UP)
    (stripes ? TV_PlanNextRegionStripeUp : TV_PlanNextRegionUp)(ioc);
  else if (d->TransformFlags & TV_TRANSFORM_DOWN)
    (stripes ? TV_PlanNextRegionStripeDown : TV_PlanNextRegionDown)(ioc);
  t->TransformFlagsCopy = d->TransformFlags;
  if (g) {
    g->Progress = d->Progress;
    g->Watermark = t->ProtectRegionStart;
    g->RegionSize = t->ProtectRegionSectorCount;
  }
  d->Watermark = t->ProtectRegionStart;
  d->RegionSize = t->ProtectRegionSectorCount;
}
