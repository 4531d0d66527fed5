// The transform map: checkpoints of one disk's element in the old and the new layout of a
// transform, their logical addresses in both layouts, the checks and gaps array management takes
// from them, the level pairs that keep the data in place, and the copy of element extents.
#include <cstring>

#include "tv/transform_map.h"

namespace {

// The extents are not compared, so one disk's elements in two layouts still match when their data
// areas differ.
bool TV_SameDisk(const TV_CoreLogicalElement& a, const TV_CoreLogicalElement& b) {
  return a.Key.DeviceHandle == b.Key.DeviceHandle && a.Key.SubId == b.Key.SubId && a.Key.DeviceId == b.Key.DeviceId;
}

// The position of the element on the disk of `key` in the layout; false when it has none.
bool TV_FindElement(const TV_CoreLogicalDevice* layout, const TV_CoreLogicalElement& key, uint32_t* span,
                    uint32_t* index) {
  // A layout without a span table counts as not holding the disk. The first match wins, and on a
  // miss span and index stay untouched, so TV_TransformMapInit keeps the zeros it cleared them to.
  for (uint32_t s = 0; layout->SpanTable && s < layout->SpanCount; s++)
    for (uint32_t e = 0; e < layout->ElementsPerSpan; e++)
      if (TV_SameDisk(layout->SpanTable[s][e], key)) {
        *span = s;
        *index = e;
        return true;
      }
  return false;
}

// A level without a routine yields nullptr, which TV_Unmap turns into address 0 instead of calling
// it.
TV_UnmapRoutine TV_UnmapFor(uint32_t level) {
  switch (level) {
    case TV_LEVEL_STRIPED: return TV_UnmapRaid5;
    case TV_LEVEL_MIRRORED: return TV_UnmapRaid10;
    case TV_LEVEL_VOLUME: return TV_UnmapVolume;
    default: return nullptr;
  }
}

uint64_t TV_Unmap(TV_UnmapRoutine unmap, TV_CoreLogicalDevice* layout, uint32_t span, uint32_t index,
                  uint64_t dataStart, uint64_t lba) {
  // Zero is also a possible array address, so the result alone does not show failure; users of the
  // checkpoint addresses look at the SourceInDest and DestInSource flags first.
  if (!unmap || !layout) return 0;
  TV_UnmapRequest request = {};
  request.pLd = layout;
  request.MemberLba = lba;
  request.SpanCount = layout->SpanCount;
  request.ElementsPerSpan = layout->ElementsPerSpan;
  request.SpanIndex = span;
  request.ElementIndex = index;
  request.DataStart = dataStart;
  return unmap(&request) ? request.ArrayLba : 0;
}

// Start, middle and end of an element's data; an element without data has none.
bool TV_Checkpoints(const TV_CoreLogicalElement& element, uint64_t check[3]) {
  // With a size of zero the inclusive end below would fall before the start.
  if (!element.DataSize) return false;
  check[0] = element.DataStart;
  // The end is the last sector itself: a start of 100 and a size of 11 give checkpoints 100, 105
  // and 110. Halving the distance rather than the sum keeps the middle from overflowing.
  check[2] = element.DataStart + element.DataSize - 1;
  check[1] = check[0] + (check[2] - check[0]) / 2;
  return true;
}

bool TV_Inside(const uint64_t range[3], uint64_t lba) { return range[0] <= lba && lba <= range[2]; }

// The largest (a - b) over the enabled checkpoints where it is positive.
uint64_t TV_LargestLead(const TV_TransformMap* map, bool destinationFirst) {
  uint64_t gap = 0;
  for (uint32_t k = 0; k < 3; k++) {
    // Each pair holds one physical checkpoint as {address in source, address in destination}. With
    // pairs {500, 300} and {900, 950} enabled, the lead is 200 for the source and 50 for the
    // destination.
    const uint64_t pairs[2][2] = {{map->SourceCheckInSource[k], map->SourceCheckInDest[k]},
                                  {map->DestCheckInSource[k], map->DestCheckInDest[k]}};
    const bool enabled[2] = {map->SourceInDest[k] != 0, map->DestInSource[k] != 0};
    for (uint32_t side = 0; side < 2; side++) {
      if (!enabled[side]) continue;
      const uint64_t source = pairs[side][0], destination = pairs[side][1];
      const uint64_t a = destinationFirst ? destination : source, b = destinationFirst ? source : destination;
      // The comparison comes first because the unsigned difference would wrap to a huge gap when b
      // is larger.
      if (a > b && a - b > gap) gap = a - b;
    }
  }
  return gap;
}

}  // namespace

TV_TransformMap* TV_TransformMapInit(TV_TransformMap* map, const TV_CoreLogicalElement* destElement,
                                     TV_CoreLogicalDevice* source, TV_CoreLogicalDevice* destination) {
  // Later steps rely on these zeros: a disk missing from a layout keeps position 0, and a
  // checkpoint flag not set below stays disabled.
  memset(map, 0, sizeof *map);
  // Only the pointers are kept, so the destination layout must outlive the map:
  // TV_TransformMapDest passes it to the unmap routine on every call.
  map->Source = source;
  map->Destination = destination;
  map->DestElement = *destElement;
  map->SourceLevel = source->Level;
  map->DestLevel = destination->Level;
  map->SourceSpans = source->SpanCount;
  map->SourceElementsPerSpan = source->ElementsPerSpan;
  map->DestSpans = destination->SpanCount;
  map->DestElementsPerSpan = destination->ElementsPerSpan;
  const bool inSource = TV_FindElement(source, *destElement, &map->SourceSpan, &map->SourceIndex);
  if (inSource) map->SourceElement = source->SpanTable[map->SourceSpan][map->SourceIndex];
  TV_FindElement(destination, *destElement, &map->DestSpan, &map->DestIndex);
  map->SourceUnmap = TV_UnmapFor(source->Level);
  map->DestUnmap = TV_UnmapFor(destination->Level);

  // A disk the source lacks, or an element without data, enables no checkpoint.
  const bool sourceChecks = inSource && TV_Checkpoints(map->SourceElement, map->SourceCheck);
  const bool destChecks = TV_Checkpoints(map->DestElement, map->DestCheck);
  // Each flag says whether a checkpoint of one layout lies in the other's data. Source data
  // 100..199 and destination data 150..299 give source checkpoints 100, 149, 199 with only the
  // last enabled, and destination checkpoints 150, 224, 299 with only the first enabled.
  for (uint32_t k = 0; k < 3 && sourceChecks && destChecks; k++) {
    map->SourceInDest[k] = TV_Inside(map->DestCheck, map->SourceCheck[k]);
    map->DestInSource[k] = TV_Inside(map->SourceCheck, map->DestCheck[k]);
  }
  // Addresses are filled in for disabled checkpoints too, and mean nothing there.
  // TV_TransformMapDest reads the destination routine, position and element from the map, so those
  // must be set before this loop.
  for (uint32_t k = 0; k < 3; k++) {
    map->SourceCheckInSource[k] = TV_Unmap(map->SourceUnmap, source, map->SourceSpan, map->SourceIndex,
                                           map->SourceElement.DataStart, map->SourceCheck[k]);
    map->DestCheckInSource[k] = TV_Unmap(map->SourceUnmap, source, map->SourceSpan, map->SourceIndex,
                                         map->SourceElement.DataStart, map->DestCheck[k]);
    map->DestCheckInDest[k] = TV_TransformMapDest(map, map->DestCheck[k]);
    map->SourceCheckInDest[k] = TV_TransformMapDest(map, map->SourceCheck[k]);
  }
  return map;
}

uint64_t TV_TransformMapDest(const TV_TransformMap* map, uint64_t physicalLba) {
  return TV_Unmap(map->DestUnmap, map->Destination, map->DestSpan, map->DestIndex, map->DestElement.DataStart,
                  physicalLba);
}

uint32_t TV_TransformAheadCheck(const TV_TransformMap* map) { return TV_TransformAheadGap(map) ? 1 : 0; }

uint32_t TV_TransformBehindCheck(const TV_TransformMap* map) { return TV_TransformBehindGap(map) ? 1 : 0; }

// Ahead means the same physical sector has a higher array address in the source than in the
// destination; behind is the reverse. Different checkpoints can make both gaps nonzero at once.
uint64_t TV_TransformAheadGap(const TV_TransformMap* map) { return TV_LargestLead(map, false); }

uint64_t TV_TransformBehindGap(const TV_TransformMap* map) { return TV_LargestLead(map, true); }

// Returns 1 for a pair that keeps the data in place. Levels outside the three handled ones also
// pass.
uint32_t TV_TransformLevelCompatible(const TV_TransformMap* map) {
  const uint32_t from = map->SourceLevel, to = map->DestLevel;
  switch (from) {
    case TV_LEVEL_VOLUME:
      if (to == TV_LEVEL_STRIPED) return 0;
      return to == TV_LEVEL_MIRRORED && map->DestSpans > 1 ? 0 : 1;
    case TV_LEVEL_MIRRORED:
      if (to == TV_LEVEL_STRIPED) return 0;
      if (to == TV_LEVEL_VOLUME) return map->SourceSpans >= 2 ? 0 : 1;
      // Mirrored spans must match in number: 2 to 2 passes, 2 to 3 does not.
      if (to == TV_LEVEL_MIRRORED) return map->SourceSpans == map->DestSpans ? 1 : 0;
      return 1;
    case TV_LEVEL_STRIPED:
      if (to == TV_LEVEL_MIRRORED || to == TV_LEVEL_VOLUME) return 0;
      if (to == TV_LEVEL_STRIPED)
        return map->SourceSpans == map->DestSpans && map->SourceElementsPerSpan == map->DestElementsPerSpan ? 1 : 0;
      return 1;
    default:
      return 1;
  }
}

// The position matters only between two striped layouts when at least one has three or more
// elements per span; otherwise the answer is 1.
uint32_t TV_TransformKeepsParityPosition(const TV_TransformMap* map) {
  if (map->SourceLevel != TV_LEVEL_STRIPED || map->DestLevel != TV_LEVEL_STRIPED) return 1;
  if (map->SourceElementsPerSpan < 3 && map->DestElementsPerSpan < 3) return 1;
  return map->SourceSpan == map->DestSpan && map->SourceIndex == map->DestIndex ? 1 : 0;
}

uint32_t TV_TransformInPlaceSame(const TV_TransformMap* map) {
  if (!TV_TransformLevelCompatible(map) || !TV_TransformKeepsParityPosition(map)) return 0;
  // Destination checkpoints are not consulted, so a destination that merely extends past the
  // source's end can still pass.
  for (uint32_t k = 0; k < 3; k++)
    if (!map->SourceInDest[k] || map->SourceCheckInDest[k] != map->SourceCheckInSource[k]) return 0;
  return 1;
}

void TV_CopyElementMap(const TV_CoreLogicalDevice* old, TV_CoreLogicalDevice* fresh, uint64_t regionSize,
                       uint64_t dataSize, uint32_t keepDataStart, uint32_t volumeCount, TV_ElementGapKind gapKind) {
  // Sectors per MiB: 2048 with 512-byte sectors, 256 with 4K sectors.
  const uint64_t mib = 0x100000u / (old->Is4K ? 4096u : 512u);
  const bool volumes = volumeCount && old->Level == TV_LEVEL_VOLUME && fresh->Level == TV_LEVEL_VOLUME;
  for (uint32_t os = 0; old->SpanTable && os < old->SpanCount; os++)
    for (uint32_t oe = 0; oe < old->ElementsPerSpan; oe++) {
      const TV_CoreLogicalElement& from = old->SpanTable[os][oe];
      // Without this skip, elements with no device id could match each other as one disk.
      if (!from.Key.DeviceId) continue;
      for (uint32_t ns = 0; fresh->SpanTable && ns < fresh->SpanCount; ns++)
        for (uint32_t ne = 0; ne < fresh->ElementsPerSpan; ne++) {
          TV_CoreLogicalElement& to = fresh->SpanTable[ns][ne];
          if (!TV_SameDisk(from, to)) continue;
          // Volumes before the last keep their extents unchanged: with a volumeCount of 3, spans 0
          // and 1 are copied and span 2 takes the new sizes below.
          if (volumes && ns + 1 < volumeCount) {
            to.RegionStart = from.RegionStart;
            to.RegionSize = from.RegionSize;
            to.DataStart = from.DataStart;
            to.DataSize = from.DataSize;
            to.Flags |= TV_ELEMENT_EXTENTS_COPIED;
            continue;
          }
          // A region that stays equal or shrinks is also marked as copied; only a larger one is
          // marked as grown.
          to.Flags |= from.RegionSize < regionSize ? TV_ELEMENT_EXTENTS_GROWN : TV_ELEMENT_EXTENTS_COPIED;
          to.RegionStart = from.RegionStart;
          to.RegionSize = regionSize;
          // The size is the caller's whichever way the start is chosen. For a region at 2048 with
          // 512-byte sectors, the start is 4096 for the 10 MiB gap kind and 22528 for others.
          to.DataSize = dataSize;
          // The data of a 10 MiB gap kind starts 1 MiB into the region: as the stored layouts do.
          if (keepDataStart == 1)
            to.DataStart = from.DataStart;
          else
            to.DataStart = from.RegionStart + (gapKind == TV_GAP_10MIB ? mib : 10 * mib);
        }
    }
}
