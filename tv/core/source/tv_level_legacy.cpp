// Level 7161: one disk without metadata, passed through.
#include "tv/array_drivers.h"
#include "tv_maps_private.h"

// Array sectors map one to one onto the first element: the member sector is that element's data
// start plus the line address, without striping, copies or parity.
static TV_StripeGeometry TV_LegacyGeometry(const TV_CoreLogicalDevice*, uint32_t unit) { return {unit, unit}; }

static uint32_t TV_MapLegacyOn(TV_IOC* ioc, TV_CoreLogicalDevice* layout) {
  ioc->Flags |= layout->CacheSetting;
  // A layout without tables or with a zero count has no element [0][0], so it is refused before
  // the read.
  if (!layout->SpanTable || layout->SpanCount == 0 || layout->ElementsPerSpan == 0) return TV_MAP_REFUSED;
  const TV_CoreLogicalElement* element = &layout->SpanTable[0][0];
  ioc->Lba = element->DataStart + ioc->LineLba;
  return TV_FinishMap(ioc, element, 0);
}

uint32_t TV_MapLegacy(TV_IOC* ioc) { return TV_MapResolvedLayout(ioc, TV_MapLegacyOn); }

uint32_t TV_ElementIndexLegacy(TV_IOC* ioc) { return TV_GetIoLogicalDevice(ioc) ? 1 : 0; }

const TV_LevelDrivers TV_LegacyDrivers = {
    TV_LEVEL_LEGACY, TV_EntryDriver, TV_ExitDriver,     TV_MapLegacy, TV_ElementIndexLegacy,
    TV_MapLegacyOn,  nullptr,        TV_LegacyGeometry, 0,
};
