// The transform map of a disk shared by two layouts: identical layouts, checkpoints whose
// addresses differ in the middle only, checkpoints outside the other element, a disk the source
// lacks, the level pairs that keep data in place, and the copy of element extents into a new
// layout.
#include "model_fixture.h"
#include "tv/transform_map.h"

namespace tvtest {
namespace {

using TransformMapTest = ModelTest;

// A destination layout over the source's disks, element for element.
TV_CoreLogicalDevice* SameDisks(const TV_CoreLogicalDevice* source, uint32_t level, uint32_t spans, uint32_t elements,
                                uint64_t dataSize = 0x100000) {
  TV_CoreLogicalDevice* destination = MakeLooseArray(2, level, spans, elements, source->Is4K, dataSize);
  uint32_t n = 0;
  for (uint32_t s = 0; s < spans; s++)
    for (uint32_t e = 0; e < elements; e++, n++) {
      const uint32_t from = n % (source->SpanCount * source->ElementsPerSpan), per = source->ElementsPerSpan;
      destination->SpanTable[s][e].Key = source->SpanTable[from / per][from % per].Key;
    }
  return destination;
}

TEST_F(TransformMapTest, IdenticalLayoutsGiveEqualAddressesAtEveryCheckpoint) {
  struct Case {
    const char* name;
    uint32_t level, spans, elements;
    bool is4K;
  } cases[] = {
      {"RAID5 of 3", TV_LEVEL_STRIPED, 1, 3, false},  {"RAID50 of 2 x 3", TV_LEVEL_STRIPED, 2, 3, false},
      {"RAID1", TV_LEVEL_MIRRORED, 1, 2, false},      {"RAID10 2 x 2", TV_LEVEL_MIRRORED, 2, 2, false},
      {"Volume of 3", TV_LEVEL_VOLUME, 3, 1, false},  {"4K RAID5 of 4", TV_LEVEL_STRIPED, 1, 4, true},
  };
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* source = MakeLooseArray(1, c.level, c.spans, c.elements, c.is4K, 0x10000);
    TV_CoreLogicalDevice* destination = SameDisks(source, c.level, c.spans, c.elements, 0x10000);
    for (uint32_t s = 0; s < c.spans; s++)
      for (uint32_t e = 0; e < c.elements; e++) {
        TV_TransformMap map;
        TV_TransformMapInit(&map, &destination->SpanTable[s][e], source, destination);
        const uint64_t start = source->SpanTable[s][e].DataStart;
        EXPECT_EQ(map.SourceCheck[0], start) << c.name;
        EXPECT_EQ(map.SourceCheck[1], start + 0x7FFF) << c.name;
        EXPECT_EQ(map.SourceCheck[2], start + 0xFFFF) << c.name;
        EXPECT_EQ(map.SourceSpan, s) << c.name;
        EXPECT_EQ(map.SourceIndex, e) << c.name;
        for (uint32_t k = 0; k < 3; k++) {
          EXPECT_TRUE(map.SourceInDest[k] && map.DestInSource[k]) << c.name;
          EXPECT_EQ(map.SourceCheckInDest[k], map.SourceCheckInSource[k]) << c.name;
        }
        EXPECT_EQ(TV_TransformAheadCheck(&map), 0u) << c.name;
        EXPECT_EQ(TV_TransformBehindCheck(&map), 0u) << c.name;
        EXPECT_EQ(TV_TransformAheadGap(&map), 0u) << c.name;
        EXPECT_EQ(TV_TransformBehindGap(&map), 0u) << c.name;
        EXPECT_EQ(TV_TransformInPlaceSame(&map), 1u) << c.name;
      }
    TV_FreeLogicalDevice(source);
    TV_FreeLogicalDevice(destination);
  }
}

// A disk that moves from element 0 to element 1 of a RAID5 of 3: rows whose parity lies on
// element 2 place its data one unit further on; the first and the last row do not.
TEST_F(TransformMapTest, AMiddleCheckpointAtAnotherAddressIsNotInPlace) {
  TV_CoreLogicalDevice* source = MakeLooseArray(1, TV_LEVEL_STRIPED, 1, 3, false, 640);
  TV_CoreLogicalDevice* destination = SameDisks(source, TV_LEVEL_STRIPED, 1, 3, 640);
  std::swap(destination->SpanTable[0][0].Key, destination->SpanTable[0][1].Key);
  TV_TransformMap map;
  TV_TransformMapInit(&map, &destination->SpanTable[0][1], source, destination);
  EXPECT_EQ(map.SourceIndex, 0u);
  EXPECT_EQ(map.DestIndex, 1u);
  EXPECT_EQ(map.SourceCheckInSource[0], map.SourceCheckInDest[0]);
  EXPECT_EQ(map.SourceCheckInSource[2], map.SourceCheckInDest[2]);
  EXPECT_EQ(map.SourceCheckInSource[1], 575u);  // row 2, first data unit
  EXPECT_EQ(map.SourceCheckInDest[1], 703u);    // row 2, second data unit
  EXPECT_EQ(TV_TransformLevelCompatible(&map), 1u);
  EXPECT_EQ(TV_TransformInPlaceSame(&map), 0u);
  EXPECT_EQ(TV_TransformBehindCheck(&map), 1u);
  EXPECT_EQ(TV_TransformBehindGap(&map), 128u);
  EXPECT_EQ(TV_TransformAheadCheck(&map), 0u);
  TV_FreeLogicalDevice(source);
  TV_FreeLogicalDevice(destination);
}

TEST_F(TransformMapTest, CheckpointsOutsideTheOtherElementTakeNoPart) {
  TV_CoreLogicalDevice* source = MakeLooseArray(1, TV_LEVEL_MIRRORED, 1, 2, false, 1024);
  TV_CoreLogicalDevice* destination = SameDisks(source, TV_LEVEL_MIRRORED, 1, 2, 1024);
  TV_CoreLogicalElement& moved = destination->SpanTable[0][0];
  const uint64_t start = source->SpanTable[0][0].DataStart;

  // The new data starts behind the old data's end: no checkpoint of one lies in the other.
  moved.DataStart = start + 4096;
  TV_TransformMap map;
  TV_TransformMapInit(&map, &moved, source, destination);
  EXPECT_NE(map.DestCheckInSource[0], map.DestCheckInDest[0]);
  EXPECT_EQ(TV_TransformAheadCheck(&map) + TV_TransformBehindCheck(&map), 0u);
  EXPECT_EQ(TV_TransformAheadGap(&map) + TV_TransformBehindGap(&map), 0u);

  // Half way in: the old end and the new start and middle take part, each 512 sectors ahead.
  moved.DataStart = start + 512;
  TV_TransformMapInit(&map, &moved, source, destination);
  EXPECT_EQ(map.SourceInDest[0] + map.SourceInDest[1] + map.SourceInDest[2], 1);
  EXPECT_EQ(map.DestInSource[0] + map.DestInSource[1] + map.DestInSource[2], 2);
  EXPECT_EQ(TV_TransformAheadCheck(&map), 1u);
  EXPECT_EQ(TV_TransformAheadGap(&map), 512u);
  EXPECT_EQ(TV_TransformBehindCheck(&map), 0u);
  EXPECT_EQ(TV_TransformInPlaceSame(&map), 0u);

  // A disk the source does not have enables no checkpoint at all.
  moved.DataStart = start;
  moved.Key.DeviceId = 0x777;
  TV_TransformMapInit(&map, &moved, source, destination);
  EXPECT_EQ(map.SourceElement.DataSize, 0u);
  EXPECT_EQ(TV_TransformAheadCheck(&map) + TV_TransformBehindCheck(&map), 0u);
  EXPECT_EQ(TV_TransformInPlaceSame(&map), 0u);
  TV_FreeLogicalDevice(source);
  TV_FreeLogicalDevice(destination);
}

TEST(TransformMap, LevelPairsThatKeepTheDataInPlace) {
  const uint32_t S = TV_LEVEL_STRIPED, M = TV_LEVEL_MIRRORED, V = TV_LEVEL_VOLUME, L = TV_LEVEL_LEGACY;
  struct Case {
    uint32_t from, to, fromSpans, toSpans, fromElements, toElements, compatible;
  } cases[] = {
      {V, S, 1, 1, 1, 3, 0}, {V, M, 1, 2, 1, 2, 0}, {V, M, 1, 1, 1, 2, 1}, {V, V, 2, 3, 1, 1, 1},
      {M, S, 1, 1, 2, 3, 0}, {M, V, 2, 1, 2, 1, 0}, {M, V, 1, 1, 2, 1, 1}, {M, M, 2, 2, 2, 3, 1},
      {M, M, 2, 3, 2, 2, 0}, {M, L, 2, 1, 2, 1, 1}, {S, M, 1, 1, 3, 2, 0}, {S, V, 1, 1, 3, 1, 0},
      {S, S, 1, 1, 3, 3, 1}, {S, S, 1, 1, 3, 4, 0}, {S, S, 1, 2, 3, 3, 0}, {S, L, 1, 1, 3, 1, 1},
      {L, S, 1, 1, 1, 3, 1},
  };
  for (const Case& c : cases) {
    TV_TransformMap map = {};
    map.SourceLevel = c.from, map.DestLevel = c.to;
    map.SourceSpans = c.fromSpans, map.DestSpans = c.toSpans;
    map.SourceElementsPerSpan = c.fromElements, map.DestElementsPerSpan = c.toElements;
    EXPECT_EQ(TV_TransformLevelCompatible(&map), c.compatible)
        << c.from << " " << c.fromSpans << "x" << c.fromElements << " -> " << c.to << " " << c.toSpans << "x"
        << c.toElements;
  }
}

TEST_F(TransformMapTest, CopyElementMapKeepsOrMovesTheDataStart) {
  struct Case {
    const char* name;
    bool is4K;
    uint32_t keep;
    TV_ElementGapKind kind;
    uint64_t dataOffset;  // from the old region start
  } cases[] = {
      {"kept", false, 1, TV_GAP_10MIB, 0xA00000 / 512},
      {"10 MiB kind: 1 MiB in", false, 0, TV_GAP_10MIB, 0x100000 / 512},
      {"1 MiB kind: 10 MiB in", false, 0, TV_GAP_1MIB, 0xA00000 / 512},
      {"4K, 10 MiB kind: 1 MiB in", true, 0, TV_GAP_10MIB, 0x100000 / 4096},
  };
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* old = MakeLooseArray(1, TV_LEVEL_MIRRORED, 1, 2, c.is4K, 0x1000);
    TV_CoreLogicalDevice* fresh = SameDisks(old, TV_LEVEL_STRIPED, 1, 3, 0x1000);
    fresh->SpanTable[0][2].Key.DeviceId = 0x999;  // a new disk keeps what it had
    const TV_CoreLogicalElement untouched = fresh->SpanTable[0][2];
    const uint64_t grownRegion = old->SpanTable[0][0].RegionSize + 64;
    TV_CopyElementMap(old, fresh, grownRegion, 0x3000, c.keep, 0, c.kind);
    for (uint32_t e = 0; e < 2; e++) {
      const TV_CoreLogicalElement& from = old->SpanTable[0][e];
      const TV_CoreLogicalElement& to = fresh->SpanTable[0][e];
      EXPECT_EQ(to.RegionStart, from.RegionStart) << c.name;
      EXPECT_EQ(to.RegionSize, grownRegion) << c.name;
      EXPECT_EQ(to.DataSize, 0x3000u) << c.name;
      EXPECT_EQ(to.DataStart, from.RegionStart + c.dataOffset) << c.name;
      EXPECT_EQ(to.Flags & 0xA0000, TV_ELEMENT_EXTENTS_GROWN) << c.name << ": the old region was smaller";
    }
    EXPECT_EQ(fresh->SpanTable[0][2].DataStart, untouched.DataStart) << c.name;
    EXPECT_EQ(fresh->SpanTable[0][2].Flags, untouched.Flags) << c.name;
    // A region of the old size or less marks the extents as copied.
    TV_CopyElementMap(old, fresh, old->SpanTable[0][0].RegionSize, 0x3000, c.keep, 0, c.kind);
    EXPECT_EQ(fresh->SpanTable[0][0].Flags & TV_ELEMENT_EXTENTS_COPIED, TV_ELEMENT_EXTENTS_COPIED) << c.name;
    TV_FreeLogicalDevice(old);
    TV_FreeLogicalDevice(fresh);
  }
}

TEST_F(TransformMapTest, CopyElementMapOfVolumesKeepsAllButTheLastElementsWhole) {
  TV_CoreLogicalDevice* old = MakeLooseArray(1, TV_LEVEL_VOLUME, 3, 1, false, 0x2000);
  TV_CoreLogicalDevice* fresh = SameDisks(old, TV_LEVEL_VOLUME, 3, 1, 0x100);
  old->SpanTable[1][0].DataStart += 8;  // an element whose data sits elsewhere in its region
  TV_CopyElementMap(old, fresh, 0x5000, 0x4000, 0, 3, TV_GAP_10MIB);
  for (uint32_t s = 0; s < 2; s++) {
    const TV_CoreLogicalElement& from = old->SpanTable[s][0];
    const TV_CoreLogicalElement& to = fresh->SpanTable[s][0];
    EXPECT_EQ(to.RegionStart, from.RegionStart);
    EXPECT_EQ(to.RegionSize, from.RegionSize);
    EXPECT_EQ(to.DataStart, from.DataStart);
    EXPECT_EQ(to.DataSize, from.DataSize);
    EXPECT_EQ(to.Flags & 0xA0000, TV_ELEMENT_EXTENTS_COPIED);
  }
  const TV_CoreLogicalElement& last = fresh->SpanTable[2][0];
  EXPECT_EQ(last.RegionSize, 0x5000u);
  EXPECT_EQ(last.DataSize, 0x4000u);
  EXPECT_EQ(last.DataStart, old->SpanTable[2][0].RegionStart + 0x100000 / 512);
  // Without a count every element takes the given sizes.
  TV_CopyElementMap(old, fresh, 0x5000, 0x4000, 1, 0, TV_GAP_10MIB);
  EXPECT_EQ(fresh->SpanTable[0][0].DataSize, 0x4000u);
  TV_FreeLogicalDevice(old);
  TV_FreeLogicalDevice(fresh);
}

}  // namespace
}  // namespace tvtest
