// Level 7159: a volume concatenates its elements, one per span entry; its element count is kept
// in StripeSize. A record read from disk may claim more elements than it has span entries, so
// every walk stops at SpanCount.
#include "tv/array_drivers.h"
#include "tv_maps_private.h"

static uint32_t TV_VolumeElementCount(const TV_CoreLogicalDevice* layout) {
  if (!layout->SpanTable || layout->ElementsPerSpan == 0) return 0;
  return layout->StripeSize < layout->SpanCount ? layout->StripeSize : layout->SpanCount;
}

// The element that serves x and the sum of the data sizes before it; count when none does.
static uint32_t TV_VolumeElementOf(const TV_CoreLogicalDevice* layout, uint64_t x, uint64_t* before) {
  const uint32_t count = TV_VolumeElementCount(layout);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t size = layout->SpanTable[i][0].DataSize;
    if (x < sum + size) {
      *before = sum;
      return i;
    }
    sum += size;
  }
  return count;
}

static TV_StripeGeometry TV_VolumeGeometry(const TV_CoreLogicalDevice*, uint32_t unit) { return {unit, unit}; }

static uint32_t TV_MapVolumeOn(TV_IOC* ioc, TV_CoreLogicalDevice* layout) {
  ioc->Flags |= layout->CacheSetting;
  const uint32_t unit = TV_MapUnit(layout);
  const uint32_t count = TV_VolumeElementCount(layout);
  if (count == 0) return TV_MAP_REFUSED;
  const TV_CoreLogicalElement* element = &layout->SpanTable[0][0];
  if (TV_MapFixedFirstSectors(ioc, element, unit)) return TV_FinishMap(ioc, element, 0);
  if (ioc->Flags2 & (TV_IOC2_REGION_START | TV_IOC2_PROTECTED_COPY)) {
    ioc->Lba = TV_MemberLba(ioc, element, 0, unit);
    return TV_FinishMap(ioc, element, 0);
  }
  uint64_t before = 0;
  const uint32_t index = TV_VolumeElementOf(layout, ioc->LineLba, &before);
  if (index == count) return TV_MAP_REFUSED;
  element = &layout->SpanTable[index][0];
  const uint64_t offset = ioc->LineLba - before;
  // A piece must end inside its element: what follows the element on the disk is not ours.
  if (offset + TV_IoSpan(ioc) > element->DataSize) return TV_MAP_REFUSED;
  ioc->Lba = element->DataStart + offset;
  return TV_FinishMap(ioc, element, 0);
}

uint32_t TV_MapVolume(TV_IOC* ioc) { return TV_MapResolvedLayout(ioc, TV_MapVolumeOn); }

uint32_t TV_ElementIndexVolume(TV_IOC* ioc) {
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  if (!layout) return 0;
  const uint32_t count = TV_VolumeElementCount(layout);
  if (count <= 1) return 1;
  uint64_t before = 0;
  const uint32_t index = TV_VolumeElementOf(layout, ioc->LineLba, &before);
  return index == count ? 1 : index;
}

uint32_t TV_UnmapVolume(TV_UnmapRequest* request) {
  if (request->MemberLba < request->DataStart) return 0;
  const TV_CoreLogicalDevice* layout = request->pLd;
  if (request->SpanIndex >= TV_VolumeElementCount(layout)) return 0;
  uint64_t before = 0;
  for (uint32_t i = 0; i < request->SpanIndex; i++) before += layout->SpanTable[i][0].DataSize;
  request->ArrayLba = request->MemberLba + before - request->DataStart;
  return 1;
}

const TV_LevelDrivers TV_VolumeDrivers = {
    TV_LEVEL_VOLUME, TV_EntryDriver, TV_ExitDriver,     TV_MapVolume, TV_ElementIndexVolume,
    TV_MapVolumeOn,  TV_UnmapVolume, TV_VolumeGeometry, 0,
};
