// Free space of a physical disk: the extents the elements of installed arrays take on it, the
// free extents between them, their total and the largest one. The first 512 MiB of a disk hold
// the metadata and are never free.
#pragma once

#include <cstdint>

#include "tv/model.h"

struct TV_Extent {
  uint64_t Start;   // sectors of the disk's own size
  uint64_t Length;  // covers Start .. Start + Length - 1
};

struct TV_FreeSpaceMap {
  uint64_t UserAreaEnd;  // 0: from the disk record
  uint64_t TotalFree;    // whole MiB, in sectors
  uint64_t LargestFree;  // whole MiB, in sectors
  uint32_t UsedCapacity;
  uint32_t FreeCapacity;
  uint32_t UsedCount;
  uint32_t FreeCount;
  uint32_t Built;
  TV_DeviceKey Key;
  TV_Extent* Used;
  TV_Extent* Free;
};

#define TV_EXTENT_GROWTH 16u

// A map for the disk of key with two arrays of 16 extents from TV_MALLOC; 0 when they cannot be
// had (nothing is held then). TV_PhysFreeSpaceRelease frees both arrays.
uint32_t TV_PhysFreeSpaceInit(TV_FreeSpaceMap* map, const TV_DeviceKey* key);
void TV_PhysFreeSpaceRelease(TV_FreeSpaceMap* map);
// Fills the map for its disk: 1, or 48 when an extent array could not grow (the map is then not
// built: a used extent is never dropped).
uint32_t TV_PhysFreeSpaceBuild(TV_FreeSpaceMap* map);
uint32_t TV_PhysFreeExtentsFromUsed(TV_FreeSpaceMap* map);
void TV_PhysFreeSpaceSummarise(TV_FreeSpaceMap* map);
// Adds an extent, merging it into the first entry it overlaps; 0 when the array could not grow.
uint32_t TV_ExtentListAddUsed(TV_FreeSpaceMap* map, const TV_Extent* extent);
uint32_t TV_ExtentListAddFree(TV_FreeSpaceMap* map, const TV_Extent* extent);
