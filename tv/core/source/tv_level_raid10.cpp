// Level 7158: mirroring. L copies per span, S spans striped in 64 KiB units: RAID1 (one span),
// RAID10N (several), plain striping (L = 1).
#include "tv/array_drivers.h"
#include "tv_maps_private.h"

// An array sector is split into row, span and offset within the unit; the span and the copy number
// in Flags2 pick the element, and the row and offset give the position on it. The unmap function
// runs the same calculation backwards. Both directions, the geometry and the span index rely on a
// row being one unit per span, so they have to change together.
static TV_StripeGeometry TV_Raid10Geometry(const TV_CoreLogicalDevice* layout, uint32_t unit) {
  return {(uint64_t)unit * layout->SpanCount, unit};
}

static uint32_t TV_MapRaid10On(TV_IOC* ioc, TV_CoreLogicalDevice* layout) {
  ioc->Flags |= layout->CacheSetting;
  const uint32_t unit = TV_MapUnit(layout);
  const uint32_t L = layout->ElementsPerSpan;
  if (!layout->SpanTable || layout->SpanCount == 0 || L == 0) return TV_MAP_REFUSED;
  const TV_CoreLogicalElement* element = &layout->SpanTable[0][0];
  if (!TV_MapFixedFirstSectors(ioc, element, unit)) {
    const uint64_t rowSize = (uint64_t)unit * layout->SpanCount, x = ioc->LineLba;
    // With unit 128 and 3 spans, sector 600 is in row 1 with u = 216, so span 1 and member offset
    // 128 + 88 = 216.
    const uint64_t row = x / rowSize, u = x % rowSize, span = u / unit;
    const uint32_t copy = ioc->Flags2 & TV_IOC2_COPY_MASK;
    element = &layout->SpanTable[span][L > 1 && copy < L ? copy : 0];
    ioc->Lba = TV_MemberLba(ioc, element, row * unit + u % unit, unit);
  }
  // A lone copy, or a read, is refused without a report: the caller reads another copy.
  return TV_FinishMap(ioc, element, L > 1);
}

uint32_t TV_MapRaid10(TV_IOC* ioc) { return TV_MapResolvedLayout(ioc, TV_MapRaid10On); }

uint32_t TV_ElementIndexRaid10(TV_IOC* ioc) {
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  if (!layout || layout->SpanCount == 0) return 0;
  ioc->Flags |= layout->CacheSetting;
  const uint32_t unit = TV_MapUnit(layout);
  return (uint32_t)((ioc->LineLba % ((uint64_t)unit * layout->SpanCount)) / unit);
}

uint32_t TV_UnmapRaid10(TV_UnmapRequest* request) {
  uint64_t d;
  if (!TV_UnmapOffset(request, &d)) return 0;
  const uint64_t unit = TV_MapUnit(request->pLd);
  // The inverse of the mapping: offset 216 on span 1 of 3 gives 88 + 128 + 1 * 384 = 600.
  request->ArrayLba = d % unit + unit * request->SpanIndex + d / unit * (unit * request->SpanCount);
  return 1;
}

const TV_LevelDrivers TV_Raid10Drivers = {
    TV_LEVEL_MIRRORED, TV_EntryDriver, TV_ExitDriver,     TV_MapRaid10, TV_ElementIndexRaid10,
    TV_MapRaid10On,    TV_UnmapRaid10, TV_Raid10Geometry, 1,
};
