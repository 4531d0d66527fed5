// Level 7157: striping with rotating parity. L elements per span, S spans: RAID5 (L >= 3, one
// span), RAID50 (several spans), striping without parity (L = 1) and a two-way copy (L = 2).
#include "tv/array_drivers.h"
#include "tv_maps_private.h"

// An array sector is split into row, span and data chunk, and the chunk is then moved past the
// parity element, whose place rotates with the row. Mapping, span index and unmapping share this
// geometry, in which a span's width counts data chunks only. Spans of fewer than three elements
// hold no parity and are one unit wide.
static TV_StripeGeometry TV_Raid5Geometry(const TV_CoreLogicalDevice* layout, uint32_t unit) {
  const uint64_t width = layout->ElementsPerSpan >= 3 ? (uint64_t)(layout->ElementsPerSpan - 1) * unit : unit;
  return {layout->SpanCount * width, width};
}

// The unit comes from the array the handle names, which a transform target shares.
static uint32_t TV_Raid5Unit(const TV_IOC* ioc, const TV_CoreLogicalDevice* layout) {
  const TV_CoreLogicalDevice* named = TV_LdOfHandle((uint32_t)(ioc->DeviceKey & 0xFFFF));
  return TV_MapUnit(named ? named : layout);
}

static uint32_t TV_MapRaid5On(TV_IOC* ioc, TV_CoreLogicalDevice* layout) {
  ioc->Flags |= layout->CacheSetting;
  const uint32_t unit = TV_Raid5Unit(ioc, layout);
  const uint32_t L = layout->ElementsPerSpan;
  if (!layout->SpanTable || layout->SpanCount == 0 || L == 0) return TV_MAP_REFUSED;
  const TV_CoreLogicalElement* element = &layout->SpanTable[0][0];
  if (!TV_MapFixedFirstSectors(ioc, element, unit)) {
    const TV_StripeGeometry g = TV_Raid5Geometry(layout, unit);
    const uint64_t x = ioc->LineLba, row = x / g.RowSize, v = x % g.RowSize;
    // With L = 4, unit 128 and 2 spans, sector 1000 has row 1, span 0, q = 232 and chunk 1. Parity
    // is on element 1, so the data is on element 2 at offset 128 + 104 = 232.
    const uint64_t span = v / g.Width, q = v % g.Width, chunk = q / unit;
    const uint64_t offset = row * unit + q % unit;
    uint64_t index = 0;
    if (L >= 3) {
      const uint64_t parity = row % L;
      if (ioc->DeviceKey & TV_PARITY_CHILD)
        index = parity;
      else
        index = chunk < parity ? chunk : chunk + 1;  // the parity chunk is skipped
    } else if (L == 2 && (ioc->Flags2 & TV_IOC2_COPY_MASK)) {
      // On a two-way copy any nonzero copy number selects the second element.
      index = 1;
    }
    element = &layout->SpanTable[span][index];
    ioc->Lba = TV_MemberLba(ioc, element, offset, unit);
  }
  return TV_FinishMap(ioc, element, 1);
}

uint32_t TV_MapRaid5(TV_IOC* ioc) { return TV_MapResolvedLayout(ioc, TV_MapRaid5On); }

uint32_t TV_ElementIndexRaid5(TV_IOC* ioc) {
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  if (!layout || layout->SpanCount == 0) return 0;
  const TV_StripeGeometry g = TV_Raid5Geometry(layout, TV_Raid5Unit(ioc, layout));
  // The result is the span number, not the element within the span.
  return (uint32_t)((ioc->LineLba % g.RowSize) / g.Width);
}

uint32_t TV_UnmapRaid5(TV_UnmapRequest* request) {
  const uint32_t L = request->ElementsPerSpan;
  // Without parity a row is one unit per span, which is the RAID10 layout.
  if (L < 3) return TV_UnmapRaid10(request);
  uint64_t d;
  if (!TV_UnmapOffset(request, &d)) return 0;
  const uint32_t unit = TV_MapUnit(request->pLd);
  const uint64_t row = d / unit, parity = row % L, e = request->ElementIndex;
  // Elements behind the parity element move down by one. The parity element itself yields position
  // 0, so its sectors map to the first data chunk of the row in that span.
  const uint64_t position = parity < e ? e - 1 : parity == e ? 0 : e;
  const uint64_t stripeData = (uint64_t)(L - 1) * unit;
  // Offset 232 on element 2 of span 0, with L = 4 and 2 spans, gives 104 + 1 * 128 + 1 * 768 =
  // 1000.
  request->ArrayLba = d % unit + position * unit + row * (request->SpanCount * stripeData) +
                      stripeData * request->SpanIndex;
  return 1;
}

const TV_LevelDrivers TV_Raid5Drivers = {
    TV_LEVEL_STRIPED, TV_EntryDriver,   TV_ExitDriver,    TV_MapRaid5, TV_ElementIndexRaid5,
    TV_MapRaid5On,    TV_UnmapRaid5,    TV_Raid5Geometry, 1,
};
