// Region planning of a running task: the engine asks for the next region under the configuration
// write lock. A resumed task first takes the region its task log names; then the planner of the
// task's direction and granularity leaves the next region in NextRegionStart and
// NextRegionSectorCount with RegionPlanned set, or marks the end (TaskFlags 0x80, no region).
#include "tv/logical_device.h"
#include "tv/tasks.h"
#include "tv_task_private.h"

#define TV_TRANSFORM_STRIPES 0x100u
#define TV_TRANSFORM_OVERLAP 0x100000u
#define TV_TRANSFORM_OVERLAP_PLACE 0x400000u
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

}  // namespace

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
      if (d->TransformFlags & TV_TRANSFORM_OVERLAP_PLACE) d->TransformFlags |= TV_TRANSFORM_OVERLAP_RESUME;
      if (t->CurrentStripe == t->StripeLimitA || t->CurrentStripe == t->StripeLimitB) {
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
