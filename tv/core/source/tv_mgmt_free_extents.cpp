// Free extents of member disks for new elements: the four finders over a free-space map built
// afresh for each call, the placement of one element, the survey of a member list's free space
// and the size left after a layout's distributed spare units.
#include "tv/array_management.h"
#include "tv/free_space.h"

namespace {

// Sectors in one MiB: 256 of 4096 bytes or 2048 of 512 bytes. Sizes here are in the disk's own
// sectors, so this is the unit for every rounding and reserve.
uint64_t MiBOf(uint64_t deviceId) { return TV_IsPhysicalDevice4K(deviceId) ? 256 : 2048; }

// The map of the key's disk, or false (nothing held) when it cannot be had or built: the finders
// then see no free extent.
bool BuildMap(TV_FreeSpaceMap* map, const TV_DeviceKey* key) {
  if (!key || !TV_PhysFreeSpaceInit(map, key)) return false;
  // A failed build is released here because WithMap returns at once on false and releases only a
  // map it could use.
  if (TV_PhysFreeSpaceBuild(map) != TV_STATUS_SUCCESS) {
    TV_PhysFreeSpaceRelease(map);
    return false;
  }
  return true;
}

// The choice is returned by value, since the map's extents must not be read after the release. No
// map and no match both give {0, 0}, so callers test Count.
template <typename Choose>
TV_FreeExtent WithMap(const TV_DeviceKey* key, Choose choose) {
  TV_FreeSpaceMap map;
  if (!BuildMap(&map, key)) return {0, 0};
  const TV_FreeExtent found = choose(map);
  TV_PhysFreeSpaceRelease(&map);
  return found;
}

}  // namespace

TV_FreeExtent TV_FindLargestFreeExtent(const TV_DeviceKey* key) {
  return WithMap(key, [key](const TV_FreeSpaceMap& map) -> TV_FreeExtent {
    const TV_Extent* kept = nullptr;
    // Of equally long extents the first in map order stays.
    for (uint32_t i = 0; i < map.FreeCount; i++)
      if (!kept || map.Free[i].Length > kept->Length) kept = &map.Free[i];
    if (!kept || kept->Length == 0) return {0, 0};
    const uint64_t mib = MiBOf(key->DeviceId);
    // Only whole MiB count: 5000 free sectors of 512 bytes give 4096. An extent under one MiB
    // gives its start with Count 0.
    return {kept->Start, kept->Length - kept->Length % mib};
  });
}

TV_FreeExtent TV_FindFreeExtentAt(const TV_DeviceKey* key, uint64_t start) {
  return WithMap(key, [key, start](const TV_FreeSpaceMap& map) -> TV_FreeExtent {
    // The extent must begin exactly at start; one that merely contains it does not match.
    for (uint32_t i = 0; i < map.FreeCount; i++)
      if (map.Free[i].Start == start) return {start, map.Free[i].Length - map.Free[i].Length % MiBOf(key->DeviceId)};
    return {0, 0};
  });
}

// Count is only the minimum here: the result carries the extent's full length, not rounded to MiB.
TV_FreeExtent TV_FindFreeExtentAtOfSize(const TV_DeviceKey* key, uint64_t start, uint64_t count) {
  return WithMap(key, [start, count](const TV_FreeSpaceMap& map) -> TV_FreeExtent {
    for (uint32_t i = 0; i < map.FreeCount; i++)
      if (map.Free[i].Length >= count && map.Free[i].Start == start) return {start, map.Free[i].Length};
    return {0, 0};
  });
}

// Takes the first extent in map order that is long enough, not the tightest, and returns just the
// count asked for.
TV_FreeExtent TV_FindFirstFitExtent(const TV_DeviceKey* key, uint64_t count) {
  return WithMap(key, [count](const TV_FreeSpaceMap& map) -> TV_FreeExtent {
    for (uint32_t i = 0; i < map.FreeCount; i++)
      if (map.Free[i].Length >= count) return {map.Free[i].Start, count};
    return {0, 0};
  });
}

// Fills the element only on success; on failure out is {0, 0} and the element is untouched.
TV_FreeExtent* TV_AllocateElementExtent(TV_FreeExtent* out, const TV_DeviceKey* key, TV_CoreLogicalElement* element,
                                        uint64_t extentCount, uint64_t dataCount, uint32_t offsetKind, uint32_t level) {
  *out = {0, 0};
  if (!key || !element) return out;
  const uint64_t mib = MiBOf(key->DeviceId), reserve = 10 * mib;
  TV_FreeExtent found = TV_FindFirstFitExtent(key, extentCount);
  // A volume may get less than it asked for; other levels need the full extentCount in one piece.
  if (found.Count == 0 && level == TV_LEVEL_VOLUME) found = TV_FindLargestFreeExtent(key);
  // An extent of 10 MiB or less would leave no room for data after the reserve.
  if (found.Count <= reserve) return out;
  element->Key = *key;
  element->Flags |= TV_ELEMENT_NEW_EXTENT;
  element->RegionStart = found.Start;
  element->RegionSize = found.Count;
  element->DataStart = found.Start + (offsetKind == TV_GAP_1MIB ? mib : reserve);
  // A volume gives up the full 10 MiB even with the 1 MiB gap: 1024000 sectors of 512 bytes leave
  // 1003520 for data. For other levels the caller must choose extentCount to cover the gap plus
  // dataCount.
  element->DataSize = level == TV_LEVEL_VOLUME ? found.Count - reserve : dataCount;
  *out = found;
  return out;
}

namespace {

// The first value sets both bounds; otherwise the zeroed minimum would stay 0.
void Widen(uint64_t value, uint64_t* max, uint64_t* min, bool first) {
  if (first || value > *max) *max = value;
  if (first || value < *min) *min = value;
}

// The element of the source that lies on the key's disk (spans, then elements, in order).
const TV_CoreLogicalElement* SourceElementOf(const TV_CoreLogicalDevice* source, const TV_DeviceKey* key) {
  for (uint32_t s = 0; source && s < source->SpanCount; s++)
    for (uint32_t e = 0; e < source->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(source, s, e);
      if (x && TV_DeviceKeyEqual(&x->Key, key)) return x;
    }
  return nullptr;
}

}  // namespace

// Elements of newDevice take precedence over the list, which is read only without a newDevice.
void TV_SurveyFreeSpace(const TV_CoreLogicalDevice* source, const TV_CoreLogicalDevice* newDevice,
                        const TV_DeviceKey* list, TV_FreeSpaceSurvey* survey, uint32_t spans,
                        uint32_t elementsPerSpan, uint32_t level) {
  *survey = TV_FreeSpaceSurvey{};
  if (!list && !newDevice) return;
  const uint64_t firstId = newDevice ? (TV_LdElement(newDevice, 0, 0) ? TV_LdElement(newDevice, 0, 0)->Key.DeviceId : 0)
                                     : list[0].DeviceId;
  // The first disk's sector size sets the reserve for the whole survey; an unknown disk counts as
  // 512-byte sectors.
  const uint64_t reserve = 10 * (TV_FindPhysicalDeviceById(firstId) ? MiBOf(firstId) : 2048);
  const bool volume = level == TV_LEVEL_VOLUME;
  // Growth needs its own flag: volume disks without a shared element skip GrowRoomMin, so its
  // first value may come from a later disk.
  bool first = true, growFirst = true;
  for (uint32_t i = 0; i < spans; i++)
    for (uint32_t j = 0; j < elementsPerSpan; j++) {
      const TV_CoreLogicalElement* element = newDevice ? TV_LdElement(newDevice, i, j) : nullptr;
      if (newDevice && !element) continue;
      // The list runs span by span: with 4 elements per span, span 1 element 2 is list[6].
      const TV_DeviceKey* key = element ? &element->Key : &list[i * elementsPerSpan + j];
      const uint64_t w = TV_FindLargestFreeExtent(key).Count;
      Widen(w, &survey->LargestMax, &survey->LargestMin, first);
      if (volume && w > reserve) survey->VolumeFreeSum += w - reserve;
      uint64_t extent = w;
      const TV_CoreLogicalElement* shared =
          source && element && (element->Flags & TV_ELEMENT_SHARED) ? SourceElementOf(source, key) : nullptr;
      if (shared) {
        // Room to grow in place is the region plus the free extent right behind it: 204800 sectors
        // followed by 50000 free ones, rounded to 49152, give 253952.
        const uint64_t d = TV_FindFreeExtentAt(key, shared->RegionStart + shared->RegionSize).Count + shared->RegionSize;
        if (d > survey->GrowRoomMax) survey->GrowRoomMax = d;
        if (growFirst || d < survey->GrowRoomMin) survey->GrowRoomMin = d;
        growFirst = false;
        // The better of moving to the largest free extent and growing in place.
        const uint64_t grow = w > d ? w : d;
        if (volume && grow > reserve) survey->VolumeGrowSum += grow - reserve;
        extent = grow > shared->RegionSize ? grow : shared->RegionSize;
      } else if (volume) {
        if (w > reserve) survey->VolumeGrowSum += w - reserve;
      } else {
        // A disk without a shared element can lower GrowRoomMin but never raises GrowRoomMax,
        // which stays 0 when nothing is shared.
        if (growFirst || w < survey->GrowRoomMin) survey->GrowRoomMin = w;
        growFirst = false;
      }
      Widen(extent, &survey->ExtentMax, &survey->ExtentMin, first);
      first = false;
    }
}

uint64_t TV_SizeAfterDistributedSpares(uint32_t level, uint32_t spans, uint32_t elementsPerSpan, uint32_t autoFlag,
                                       uint32_t protect, uint64_t size) {
  uint32_t g = protect;
  // Smaller striped or mirrored layouts skip the map and keep their size; other levels end with 0.
  if ((level == TV_LEVEL_STRIPED && elementsPerSpan >= 4) || (level == TV_LEVEL_MIRRORED && spans >= 3)) {
    const uint32_t units =
        level == TV_LEVEL_STRIPED ? elementsPerSpan - 2 : TV_StripeUnits(level, spans, elementsPerSpan);
    g = TV_StripeMap(level, autoFlag, spans, elementsPerSpan, units, protect);
    size = TV_MapOffset2(g, units, size);
  } else if (level != TV_LEVEL_STRIPED && level != TV_LEVEL_MIRRORED) {
    size = 0;
  }
  // g still equals protect when no map was requested, so this zero result arises only when
  // TV_StripeMap returned 0 with protect 1.
  return protect == 1 && g == 0 ? 0 : size;
}
