// The transform map of one member disk that serves both layouts of a transform: its element in the
// old (source) and the new (destination) layout, three checkpoints of each element's data mapped
// to their logical addresses in both layouts, and whether the destination runs ahead of or behind
// the source there. Also the copy of element extents from an old layout into a new one.
#pragma once

#include <cstdint>

#include "tv/address_maps.h"
#include "tv/logical_device.h"

struct TV_TransformMap {
  TV_CoreLogicalDevice* Source;
  TV_CoreLogicalDevice* Destination;
  TV_CoreLogicalElement SourceElement;  // zero when the source has no element on the disk
  uint32_t SourceSpan, SourceIndex;
  TV_CoreLogicalElement DestElement;
  uint32_t SourceLevel, DestLevel;
  uint32_t SourceSpans, SourceElementsPerSpan, DestSpan, DestIndex, DestSpans, DestElementsPerSpan;
  TV_UnmapRoutine SourceUnmap, DestUnmap;  // null for a level without a reverse map
  uint64_t SourceCheck[3];  // start, middle and end of the source element's data
  uint8_t SourceInDest[3];  // the checkpoint lies inside the destination element's data
  uint64_t SourceCheckInSource[3];
  uint64_t SourceCheckInDest[3];
  uint64_t DestCheck[3];
  uint8_t DestInSource[3];
  uint64_t DestCheckInDest[3];
  uint64_t DestCheckInSource[3];
};

// Fills the map for the disk of `destElement` (an element of `destination`); returns the map.
TV_TransformMap* TV_TransformMapInit(TV_TransformMap* map, const TV_CoreLogicalElement* destElement,
                                     TV_CoreLogicalDevice* source, TV_CoreLogicalDevice* destination);
// The logical LBA of a sector of the destination element in the destination layout.
uint64_t TV_TransformMapDest(const TV_TransformMap* map, uint64_t physicalLba);
// Over the checkpoints that lie inside the other element: 1 when a destination address is below
// (ahead) or above (behind) its source address; the gaps are the largest such distances.
uint32_t TV_TransformAheadCheck(const TV_TransformMap* map);
uint32_t TV_TransformBehindCheck(const TV_TransformMap* map);
uint64_t TV_TransformAheadGap(const TV_TransformMap* map);
uint64_t TV_TransformBehindGap(const TV_TransformMap* map);
// 1 when the level pair keeps the data layout for an in-place transform.
uint32_t TV_TransformLevelCompatible(const TV_TransformMap* map);
// 1 when the levels are compatible, every source checkpoint lies inside the destination element
// and maps to the same logical address in both layouts.
uint32_t TV_TransformInPlaceSame(const TV_TransformMap* map);
// 1 unless both layouts rotate parity and the disk's element sits at another position in the new
// one. A parity unit maps back to its row's first address, so a checkpoint on parity in one layout
// and on the first data unit in the other looks unmoved; parity rotates by position, so a disk
// keeps its data in place only at its own position.
uint32_t TV_TransformKeepsParityPosition(const TV_TransformMap* map);

// Extent marks of the new layout's elements.
#define TV_ELEMENT_EXTENTS_COPIED 0x20000u
#define TV_ELEMENT_EXTENTS_GROWN 0x80000u
// Copies the element extents of every disk the two layouts share from `old` into `fresh`.
void TV_CopyElementMap(const TV_CoreLogicalDevice* old, TV_CoreLogicalDevice* fresh, uint64_t regionSize,
                       uint64_t dataSize, uint32_t keepDataStart, uint32_t volumeCount, TV_ElementGapKind gapKind);
