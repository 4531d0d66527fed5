// Steps the level maps share.
#pragma once

#include <cstdint>

#include "tv/address_maps.h"

// One 64 KiB unit in sectors of the layout.
inline uint32_t TV_MapUnit(const TV_CoreLogicalDevice* layout) { return layout->Is4K ? 16u : 128u; }

// Sectors an IO covers; a count of 0 still addresses its first sector.
inline uint64_t TV_IoSpan(const TV_IOC* ioc) { return ioc->SectorCount ? ioc->SectorCount : 1u; }

// 1 when the element names a present disk and is neither failed nor offline.
uint32_t TV_ElementUsable(const TV_CoreLogicalElement* element);

// The metadata sectors of the first element (Flags2 0x200000: region start + one unit; 0x2000:
// region start + 2). Returns 1 and sets Lba when the IO is one of them.
uint32_t TV_MapFixedFirstSectors(TV_IOC* ioc, const TV_CoreLogicalElement* first, uint32_t unit);

// The member LBA of a data offset, or of the element's fixed sectors (Flags2 0x10000: region
// start; 0x80000: region start + 15 units, the protected copy).
uint64_t TV_MemberLba(const TV_IOC* ioc, const TV_CoreLogicalElement* element, uint64_t offset, uint32_t unit);

// Puts the element's key into the IOC. Returns 0 when the element is usable; otherwise 1, after
// reporting a write refused by an element that is offline while present when report is set.
uint32_t TV_FinishMap(TV_IOC* ioc, const TV_CoreLogicalElement* element, uint32_t report);

// The slot form of a level map: the layout the IOC addresses, then the map onto it; 1 without one.
uint32_t TV_MapResolvedLayout(TV_IOC* ioc, uint32_t (*mapOn)(TV_IOC* ioc, TV_CoreLogicalDevice* layout));

// The reverse maps' offset D: the member LBA less the data start; 0 when it lies below.
inline uint32_t TV_UnmapOffset(const TV_UnmapRequest* request, uint64_t* offset) {
  if (request->MemberLba < request->DataStart) return 0;
  *offset = request->MemberLba - request->DataStart;
  return 1;
}
