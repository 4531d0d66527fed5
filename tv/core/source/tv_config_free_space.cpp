// Free space of one physical disk: the used extents are the regions of the elements of every
// installed array (and transform partner) on the disk, the free extents the gaps between them
// from the end of the metadata reserve to the disk's user-area end.
#include "tv/config_packet.h"
#include "tv/free_space.h"
#include "tv/malloc.h"

namespace {

// Builds a map of one disk's used and free sector extents. A map is initialised first. The build
// then collects the regions that the installed arrays and their transform partners hold on the
// disk, sorts them, and walks them once to turn the space between them into free extents and two
// rounded totals. Used and free extents go through the same insert routine, which merges overlaps
// and grows the buffer when it is full. Running out of memory is reported to the caller at each
// stage, and the map owns both buffers until it is released.
struct TV_ExtentList {
  // Pointers into the map's own fields, so growing or counting through this view updates the map
  // itself.
  TV_Extent** Entries;
  uint32_t* Count;
  uint32_t* Capacity;
};

// The end saturates at the largest 64-bit value instead of wrapping, so an oversized length still
// compares as lying beyond everything else.
uint64_t TV_ExtentEnd(const TV_Extent& e) {
  return e.Length > ~0ull - e.Start ? ~0ull : e.Start + e.Length;  // one past the last sector
}

// The old buffer is freed only after the copy, so a failed allocation leaves the list as it was.
bool TV_Grow(const TV_ExtentList& list) {
  const uint32_t capacity = *list.Capacity + TV_EXTENT_GROWTH;
  auto* grown = static_cast<TV_Extent*>(TV_MALLOC(capacity * sizeof(TV_Extent)));
  if (!grown) return false;
  for (uint32_t i = 0; i < *list.Count; i++) grown[i] = (*list.Entries)[i];
  TV_FREE(*list.Entries);
  *list.Entries = grown;
  *list.Capacity = capacity;
  return true;
}

bool TV_Inside(uint64_t point, uint64_t first, uint64_t last) { return point >= first && point <= last; }

uint32_t TV_ExtentListAdd(const TV_ExtentList& list, const TV_Extent* extent) {
  if (extent->Length == 0) return 1;  // takes nothing
  if (*list.Count >= *list.Capacity && !TV_Grow(list)) return 0;
  // Inclusive last sector; a zero length, returned above, would make it end before its start.
  const uint64_t first = extent->Start, last = TV_ExtentEnd(*extent) - 1;
  for (uint32_t i = 0; i < *list.Count; i++) {
    TV_Extent& entry = (*list.Entries)[i];
    const uint64_t entryFirst = entry.Start, entryLast = TV_ExtentEnd(entry) - 1;
    // The last two tests catch a new extent that encloses the entry: 10..19 against 12..15 has
    // neither of its own ends inside. Extents that merely touch, such as 10..19 and 20..29, stay
    // separate.
    if (!TV_Inside(first, entryFirst, entryLast) && !TV_Inside(last, entryFirst, entryLast) &&
        !TV_Inside(entryFirst, first, last) && !TV_Inside(entryLast, first, last))
      continue;
    // The entry becomes the union: 10..19 with 15..29 gives start 10, length 20. Only the first
    // overlapping entry is widened, so it may now overlap later ones.
    const uint64_t start = first < entryFirst ? first : entryFirst;
    const uint64_t end = last > entryLast ? last : entryLast;
    entry.Start = start;
    entry.Length = end - start + 1;
    return 1;
  }
  (*list.Entries)[(*list.Count)++] = *extent;
  return 1;
}

void TV_SortByStart(TV_Extent* extents, uint32_t count) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (uint32_t i = 1; i < count; i++) {
      if (extents[i - 1].Start <= extents[i].Start) continue;
      const TV_Extent t = extents[i - 1];
      extents[i - 1] = extents[i];
      extents[i] = t;
      swapped = true;
    }
  }
}

bool TV_MapIs4K(const TV_FreeSpaceMap* map) { return TV_IsPhysicalDevice4K(map->Key.DeviceId) != 0; }

}  // namespace

// Overwrites the map without freeing anything, so a map in use must be released first, and the key
// must not point into the map.
uint32_t TV_PhysFreeSpaceInit(TV_FreeSpaceMap* map, const TV_DeviceKey* key) {
  *map = TV_FreeSpaceMap{};
  map->Key = *key;
  map->Used = static_cast<TV_Extent*>(TV_MALLOC(TV_EXTENT_GROWTH * sizeof(TV_Extent)));
  map->Free = static_cast<TV_Extent*>(TV_MALLOC(TV_EXTENT_GROWTH * sizeof(TV_Extent)));
  // The cleared map lets the release free whichever of the two buffers was obtained.
  if (!map->Used || !map->Free) {
    TV_PhysFreeSpaceRelease(map);
    return 0;
  }
  map->UsedCapacity = map->FreeCapacity = TV_EXTENT_GROWTH;
  return 1;
}

void TV_PhysFreeSpaceRelease(TV_FreeSpaceMap* map) {
  if (map->Used) TV_FREE(map->Used);
  if (map->Free) TV_FREE(map->Free);
  map->Used = map->Free = nullptr;
  map->UsedCapacity = map->FreeCapacity = map->UsedCount = map->FreeCount = 0;
}

uint32_t TV_ExtentListAddUsed(TV_FreeSpaceMap* map, const TV_Extent* extent) {
  return TV_ExtentListAdd({&map->Used, &map->UsedCount, &map->UsedCapacity}, extent);
}

uint32_t TV_ExtentListAddFree(TV_FreeSpaceMap* map, const TV_Extent* extent) {
  return TV_ExtentListAdd({&map->Free, &map->FreeCount, &map->FreeCapacity}, extent);
}

// The used extents of one array on the map's disk; false when one could not be kept.
static bool TV_AddArrayExtents(TV_FreeSpaceMap* map, const TV_CoreLogicalDevice* array) {
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      if (element.Key.DeviceId != map->Key.DeviceId || element.Key.DeviceHandle >= TV_PLACEHOLDER_HANDLE) continue;
      const TV_Extent used = {element.RegionStart, element.RegionSize};
      if (!TV_ExtentListAddUsed(map, &used)) return false;
    }
  }
  return true;
}

// Extents already in the used list are kept and count as well. On failure Built stays 0.
uint32_t TV_PhysFreeSpaceBuild(TV_FreeSpaceMap* map) {
  map->Built = 0;
  if (map->UserAreaEnd == 0) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(map->Key.DeviceHandle, map->Key.SubId);
    // An unknown disk gets an end of 0 and therefore no free space, yet the build still succeeds.
    map->UserAreaEnd = disk ? disk->Capacity : 0;
  }
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    if (!TV_AddArrayExtents(map, array) || (array->TransformPartner && !TV_AddArrayExtents(map, array->TransformPartner)))
      return TV_STATUS_NO_MEMORY;
  }
  if (TV_PhysFreeExtentsFromUsed(map) != TV_STATUS_SUCCESS) return TV_STATUS_NO_MEMORY;
  map->Built = 1;
  return TV_STATUS_SUCCESS;
}

// With the reserve ending at R, used extents R..R+99 and R+150..R+199 and a disk end of R+300, the
// free extents are 50 sectors at R+100 and 100 at R+200.
uint32_t TV_PhysFreeExtentsFromUsed(TV_FreeSpaceMap* map) {
  TV_SortByStart(map->Used, map->UsedCount);
  map->FreeCount = 0;
  const uint64_t end = map->UserAreaEnd;
  // A gap starts where every extent so far has ended (an extent merged into an earlier one may
  // end beyond its successors), and never inside the reserve.
  uint64_t cursor = TV_MapIs4K(map) ? TV_RESERVED_SECTORS_4K : TV_RESERVED_SECTORS_512;
  for (uint32_t i = 0; i < map->UsedCount; i++) {
    const TV_Extent& used = map->Used[i];
    if (used.Start > cursor && cursor < end) {
      // A used extent starting past the disk's end must not stretch the gap beyond it.
      const TV_Extent gap = {cursor, (used.Start < end ? used.Start : end) - cursor};
      if (!TV_ExtentListAddFree(map, &gap)) return TV_STATUS_NO_MEMORY;
    }
    const uint64_t usedEnd = TV_ExtentEnd(used);
    if (usedEnd > cursor) cursor = usedEnd;
  }
  if (cursor < end) {
    const TV_Extent tail = {cursor, end - cursor};
    if (!TV_ExtentListAddFree(map, &tail)) return TV_STATUS_NO_MEMORY;
  }
  TV_PhysFreeSpaceSummarise(map);
  return TV_STATUS_SUCCESS;
}

void TV_PhysFreeSpaceSummarise(TV_FreeSpaceMap* map) {
  TV_SortByStart(map->Free, map->FreeCount);
  uint64_t total = 0, largest = 0;
  for (uint32_t i = 0; i < map->FreeCount; i++) {
    total += map->Free[i].Length;
    if (map->Free[i].Length > largest) largest = map->Free[i].Length;
  }
  // Sectors per MiB: 256 of 4096 bytes or 2048 of 512 bytes.
  const uint64_t mib = TV_MapIs4K(map) ? 256 : 2048;
  // Rounded down after summing, so small gaps add up here: two gaps of 1500 sectors of 512 bytes
  // give a total of 2048 but a largest of 0.
  map->TotalFree = total / mib * mib;
  map->LargestFree = largest / mib * mib;
}
