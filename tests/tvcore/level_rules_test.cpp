// Level rules the array management and the task engine decide by: redundancy by level, spans with
// missing elements, the comparisons of two layouts, the region and piece sizes of a task, its
// progress, and the offset and distributed-spare rules of the transforms.
#include "model_fixture.h"
#include "tv/tasks.h"

namespace tvtest {
namespace {

using LevelRules = ModelTest;

// The class follows from the level and the elements per span: a stripe needs three for parity and
// a mirror two for a copy. The second table asks whole arrays the same question, where the number
// of spans matters too.
TEST_F(LevelRules, RedundancyByLevelAndShape) {
  struct Case {
    uint32_t level, n, classFor;
  } cases[] = {{TV_LEVEL_STRIPED, 3, TV_CLASS_PARITY}, {TV_LEVEL_STRIPED, 2, 0},           {TV_LEVEL_MIRRORED, 2, TV_CLASS_MIRROR},
               {TV_LEVEL_MIRRORED, 1, TV_CLASS_NONE},  {TV_LEVEL_VOLUME, 4, TV_CLASS_NONE}, {TV_LEVEL_LEGACY, 1, TV_CLASS_NONE},
               {TV_LEVEL_RESERVED, 3, 0}};
  for (const auto& c : cases) EXPECT_EQ(TV_RedundancyClassFor(c.level, c.n), c.classFor) << c.level << " " << c.n;
  // The stored class of a two-element stripe stays the array's own rule.
  TV_CoreLogicalDevice* copy = MakeLooseArray(1, TV_LEVEL_STRIPED, 1, 2);
  EXPECT_EQ(copy->RedundancyClass, TV_CLASS_MIRROR);
  EXPECT_EQ(TV_LdIsRedundant(copy), 1u);
  // Redundancy depends on the elements within a span, so a mirrored level with two spans of one
  // element has none. A second span of two keeps the redundancy but is no longer a plain mirror.
  struct Shape {
    uint32_t level, spans, n, redundant, plainMirror;
  } shapes[] = {{TV_LEVEL_MIRRORED, 1, 2, 1, 1}, {TV_LEVEL_MIRRORED, 2, 2, 1, 0}, {TV_LEVEL_MIRRORED, 2, 1, 0, 0},
                {TV_LEVEL_STRIPED, 1, 4, 1, 0},  {TV_LEVEL_VOLUME, 3, 1, 0, 0},   {TV_LEVEL_LEGACY, 1, 1, 0, 0}};
  for (const auto& s : shapes) {
    TV_CoreLogicalDevice* a = MakeLooseArray(2, s.level, s.spans, s.n);
    EXPECT_EQ(TV_LdIsRedundant(a), s.redundant) << s.level << " " << s.spans << "x" << s.n;
    EXPECT_EQ(TV_LdIsPlainMirror(a), s.plainMirror) << s.level << " " << s.spans << "x" << s.n;
    TV_FreeLogicalDevice(a);
  }
  TV_FreeLogicalDevice(copy);
  // One element's worth of a striped span goes to parity, 4 - 1 = 3. A mirrored span holds one
  // element's data however many copies it has, and the reserved level counts all its elements.
  EXPECT_EQ(TV_DataElementsPerSpan(TV_LEVEL_STRIPED, 4), 3u);
  EXPECT_EQ(TV_DataElementsPerSpan(TV_LEVEL_MIRRORED, 3), 1u);
  EXPECT_EQ(TV_DataElementsPerSpan(TV_LEVEL_RESERVED, 3), 3u);
}

TEST_F(LevelRules, SpansWithMissingElementsAndTaskMarks) {
  TV_CoreLogicalDevice* a = MakeArray(1, TV_LEVEL_MIRRORED, 2, 2);
  // Combines a lasting failure flag with the bits of the task field 0x30000. The clear below must
  // remove the field and keep the failure.
  a->SpanTable[1][0].Flags = TV_ELEMENT_FAILED_NOT_PERMANENT | 0x30000;
  // Span indexes start at 0, so only index 1 holds the failed element.
  EXPECT_EQ(TV_LdSpanHasFailedElement(a, 0), 0u);
  EXPECT_EQ(TV_LdSpanHasFailedElement(a, 1), 1u);
  EXPECT_EQ(TV_LdSpanHasFailedElement(a, 2), 1u) << "a span beyond the array";
  TV_LdClearElementField(a);
  EXPECT_EQ(a->SpanTable[1][0].Flags, uint32_t{TV_ELEMENT_FAILED_NOT_PERMANENT});
}

TEST_F(LevelRules, ComparisonsOfTwoLayouts) {
  TV_CoreLogicalDevice* a = MakeLooseArray(1, TV_LEVEL_STRIPED, 2, 3);
  TV_CoreLogicalDevice* b = MakeLooseArray(1, TV_LEVEL_STRIPED, 2, 3);
  EXPECT_EQ(TV_IsGeometryCompatible(a, b), 1u);
  // The result is a span number counted from 1, with 0 for no match at all. It cannot tell a full
  // match from a mismatch late in the last span, so the geometry check is needed beside it.
  EXPECT_EQ(TV_CompareElements(a, b), 2u) << "every element matches: the last span";
  b->SpanTable[1][1].Key.DeviceId = 0x77;
  EXPECT_EQ(TV_IsGeometryCompatible(a, b), 0u);
  EXPECT_EQ(TV_CompareElements(a, b), 2u) << "the element before the mismatch lies in span 2";
  // Now the very first element differs and nothing matches before it, so no span can be named.
  b->SpanTable[0][0].Key.DeviceId = 0x77;
  EXPECT_EQ(TV_CompareElements(a, b), 0u);
  b->StripeSize = a->StripeSize / 2;
  EXPECT_EQ(TV_CompareElements(a, b), 0u);

  // Shared disks get the mark on both sides; the growth kind follows the data elements.
  TV_CoreLogicalDevice* wider = MakeLooseArray(1, TV_LEVEL_STRIPED, 2, 4);
  // The narrow array has 2 x 3 = 6 disks and the wide one 2 x 4. The sixth disk is [1][2] in the
  // first and [1][1] in the second, so the wide array's marks end there.
  EXPECT_EQ(TV_SharesElements(a, wider), 1u);
  EXPECT_TRUE(a->SpanTable[1][2].Flags & TV_ELEMENT_SHARED);
  EXPECT_TRUE(wider->SpanTable[1][1].Flags & TV_ELEMENT_SHARED) << "the disk of a's last element";
  EXPECT_FALSE(wider->SpanTable[1][2].Flags & TV_ELEMENT_SHARED);
  EXPECT_EQ(TV_ElementStateSummary(wider), 4096u);
  wider->SpanTable[0][0].Flags |= TV_ELEMENT_COPIED2;
  EXPECT_EQ(TV_ElementStateSummary(wider), 0x4000u);
  // The COPIED2 mark on the first element is still set, yet the summary changes: COPIED outweighs
  // COPIED2, which in turn outweighed the shared mark.
  wider->SpanTable[1][1].Flags |= TV_ELEMENT_COPIED;
  EXPECT_EQ(TV_ElementStateSummary(wider), 8192u);
  EXPECT_EQ(TV_CompareGrowthKind(a, wider), 0x10211u | 8192u) << "data 10 MiB in: the 0x20000 gap";
  // The arguments are not interchangeable. The state summary merged into the result is that of the
  // second array: 8192 for the wide one above, 4096 within 0x21241 for this one.
  EXPECT_EQ(TV_CompareGrowthKind(wider, a), 0x21241u);
  // Moves the data start to 0x100000 / 512 = 2048 sectors, or 1 MiB, behind the region start. The
  // disks stay the same, so the new result comes from the gap alone.
  for (uint32_t s = 0; s < 2; s++)
    for (uint32_t e = 0; e < 3; e++) a->SpanTable[s][e].DataStart = a->SpanTable[s][e].RegionStart + 0x100000 / 512;
  EXPECT_EQ(TV_CompareGrowthKind(a, wider), 0x110141u | 8192u);

  TV_DeviceKey key = a->SpanTable[1][2].Key;
  EXPECT_EQ(TV_FindElement(a, &key), &a->SpanTable[1][2]);
  // The sub id is part of the key: flipping one bit is enough for the element not to be found,
  // though the device id still matches.
  key.SubId ^= 1;
  EXPECT_EQ(TV_FindElement(a, &key), nullptr);
  TV_CoreLogicalDevice* mirror = MakeLooseArray(2, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* single = MakeLooseArray(2, TV_LEVEL_MIRRORED, 1, 1);
  EXPECT_EQ(TV_MirrorHoldsDiskOf(mirror, single), 1u);
  EXPECT_EQ(TV_MirrorHoldsDiskOf(mirror, a), 0u);
  for (TV_CoreLogicalDevice* x : {a, b, wider, mirror, single}) TV_FreeLogicalDevice(x);
}

TEST_F(LevelRules, RegionSizesAreCommonMultiplesOfBothRows) {
  struct Case {
    const char* name;
    uint32_t level, spans, n;
    uint32_t targetLevel, targetSpans, targetN;
    bool is4K;
    uint32_t task;
    // Counted in the array's own sectors. The 4K row therefore expects an eighth of its 512-byte
    // twin, 110592 / 8 = 13824, which is the same number of bytes.
    uint32_t sectors;
  } cases[] = {
      {"RAID5 of 4 onto itself", TV_LEVEL_STRIPED, 1, 4, TV_LEVEL_STRIPED, 1, 4, false, 0, 110592},
      {"RAID1 of 2 to RAID5 of 3", TV_LEVEL_MIRRORED, 1, 2, TV_LEVEL_STRIPED, 1, 3, false, 0, 73728},
      {"RAID1 of 2 onto itself", TV_LEVEL_MIRRORED, 1, 2, TV_LEVEL_MIRRORED, 1, 2, false, 0, 73728},
      {"RAID0 of 3 to RAID0 of 4, above the bound", TV_LEVEL_MIRRORED, 3, 1, TV_LEVEL_MIRRORED, 4, 1, false, 0, 96768},
      {"RAID5 of 4 onto itself, 4K", TV_LEVEL_STRIPED, 1, 4, TV_LEVEL_STRIPED, 1, 4, true, 0, 13824},
      {"zero task of a RAID5 of 3", TV_LEVEL_STRIPED, 1, 3, TV_LEVEL_STRIPED, 1, 3, false, TV_TASK_ZERO, 409600},
  };
  for (const auto& c : cases) {
    TV_CoreLogicalDevice* source = MakeLooseArray(1, c.level, c.spans, c.n, c.is4K);
    TV_CoreLogicalDevice* target = MakeLooseArray(2, c.targetLevel, c.targetSpans, c.targetN, c.is4K);
    source->TaskKind = c.task;
    // Large enough not to limit any of the sizes. The zero task is then repeated with 1000
    // sectors, where the capacity does cut the region.
    source->Capacity = 0x100000000ull;
    EXPECT_EQ(TV_RegionSize(source, target), c.sectors) << c.name;
    if (c.task) {
      source->Capacity = 1000;
      EXPECT_EQ(TV_RegionSize(source, target), 1000u) << c.name << ": at most the capacity";
    }
    TV_FreeLogicalDevice(source);
    TV_FreeLogicalDevice(target);
  }
}

// Progress is given in units where 100000 is the whole, so 500 of 1000 yields 50000. A position
// past the end is held at 100000 done and 0 remaining. The two values are not always complements:
// a total of 99 reports 100000 for both.
TEST_F(LevelRules, ProgressAndTheSplitOfARegion) {
  TV_TRANSFORM_STRUCT task{};
  struct Progress {
    uint64_t total, position;
    uint32_t done, remaining;
  } progress[] = {{99, 50, 100000, 100000}, {1000, 500, 50000, 50000}, {1000, 2000, 100000, 0},
                  {500000, 250000, 50000, 50000}, {500000, 600000, 100000, 0}};
  for (const auto& p : progress) {
    task.TargetCapacity = p.total;
    task.ProtectRegionStart = p.position;
    EXPECT_EQ(TV_TaskProgress(&task, 1), p.done) << p.total << " " << p.position;
    EXPECT_EQ(TV_TaskProgress(&task, 0), p.remaining) << p.total << " " << p.position;
  }

  struct Split {
    const char* name;
    uint32_t level, count, limit, granule, unit;
    bool is4K;
    // The piece count is rounded down: 65536 sectors in pieces of 1536, four stripes of 384, make
    // 42 pieces with 1024 sectors left over. Without a granule the limit alone divides, 65536 / 16
    // = 4096, and a piece may exceed 1 MiB.
    uint32_t piece, pieces;
  } splits[] = {
      {"one MiB or less is one piece", TV_LEVEL_MIRRORED, 2048, 4, 384, 0, false, 2048, 1},
      {"whole stripes below 1 MiB", TV_LEVEL_STRIPED, 65536, 12, 384, 256, false, 1536, 42},
      {"no granule: the count over the pieces", TV_LEVEL_MIRRORED, 65536, 16, 0, 0, false, 4096, 16},
      {"a stripe above 1 MiB on a mirror: halved", TV_LEVEL_MIRRORED, 65536, 1, 4096, 0, false, 2048, 32},
      {"a stripe above 1 MiB on RAID5: the unit", TV_LEVEL_STRIPED, 65536, 1, 4096, 512, false, 512, 128},
      {"a stripe above 1 MiB on RAID5 without a unit", TV_LEVEL_STRIPED, 65536, 1, 4096, 0, false, 65536, 1},
      {"4K sectors", TV_LEVEL_MIRRORED, 256, 4, 48, 0, true, 256, 1},
  };
  for (const auto& s : splits) {
    // The function writes its results into the same structure it reads, so every case starts from
    // a zeroed one.
    task = TV_TRANSFORM_STRUCT{};
    task.NextRegionSectorCount = s.count;
    // Both limits go in as the most pieces wanted and come out as the number of pieces chosen.
    task.StripeLimitA = task.StripeLimitB = s.limit;
    task.TargetStripeSectors = s.granule;
    task.TargetDataWidth = s.unit;
    TV_UpdateDistribution(&task, s.level, s.is4K);
    EXPECT_EQ(task.StepSectorCount, s.piece) << s.name;
    EXPECT_EQ(task.IoSectorCount, s.piece) << s.name;
    EXPECT_EQ(task.PieceSectorCount, s.piece) << s.name;
    EXPECT_EQ(task.StripeLimitA, s.pieces) << s.name;
    EXPECT_EQ(task.StripeLimitB, s.pieces) << s.name;
  }
  // The region count is zero here, and the step size of 7 must survive the call.
  task = TV_TRANSFORM_STRUCT{};
  task.StepSectorCount = 7;
  TV_UpdateDistribution(&task, TV_LEVEL_STRIPED, 0);
  EXPECT_EQ(task.StepSectorCount, 7u) << "nothing planned: nothing changes";
}

TEST_F(LevelRules, OffsetsAndDistributedSpareUnits) {
  EXPECT_EQ(TV_MapOffset1(2, 3, 12), 12u + 4 + 8);  // 12 + ceil(12 / 3) = 16, 16 + ceil(16 / 2) = 24
  // The first step adds 10 / 2 = 5 and the second 15 / 1 = 15, giving 30. A third would divide by
  // zero, so the remaining three of the five steps are not taken.
  EXPECT_EQ(TV_MapOffset1(5, 2, 10), 10u + 5 + 15);  // the divisor runs out after two steps
  // This undoes the first mapping: 12 became 24 there with the same first two arguments, and 24
  // becomes 12 again here.
  EXPECT_EQ(TV_MapOffset2(2, 3, 24), 24u - 8 - 4);   // k from 3: 24 - ceil(24 / 3) = 16, 16 - ceil(16 / 4) = 12
  EXPECT_EQ(TV_MapOffset2(0, 3, 24), 24u);
  EXPECT_EQ(TV_MapOffset2(1, 1, 9), 9u - 5);  // k = 2 once
  // A stripe of four or five elements gives two fewer units than elements, and three mirrored
  // spans give one fewer than spans. The smallest shapes, a stripe of three and two mirrored
  // spans, give none.
  struct Units {
    uint32_t level, spans, n, units;
  } units[] = {{TV_LEVEL_STRIPED, 1, 3, 0}, {TV_LEVEL_STRIPED, 1, 5, 3}, {TV_LEVEL_STRIPED, 1, 4, 2},
               {TV_LEVEL_MIRRORED, 3, 2, 2}, {TV_LEVEL_MIRRORED, 2, 2, 0}, {TV_LEVEL_VOLUME, 4, 4, 0}};
  for (const auto& u : units) EXPECT_EQ(TV_StripeUnits(u.level, u.spans, u.n), u.units) << u.level << " " << u.n;
  // The first and fourth rows differ only in units: 3 map to 1, while a single unit maps to 0. The
  // rows with shape 0 pass a nonzero protect value and those with shape 1 pass none.
  struct Map {
    uint32_t level, shape, spans, elements, units, protect, result;
  } maps[] = {{TV_LEVEL_STRIPED, 1, 1, 5, 3, 0, 1},  {TV_LEVEL_STRIPED, 1, 1, 16, 8, 0, 2},
              {TV_LEVEL_STRIPED, 0, 1, 8, 3, 9, 2},  {TV_LEVEL_STRIPED, 1, 1, 5, 1, 0, 0},
              {TV_LEVEL_MIRRORED, 1, 9, 2, 8, 0, 1}, {TV_LEVEL_MIRRORED, 0, 5, 2, 4, 2, 1},
              {TV_LEVEL_VOLUME, 0, 1, 1, 3, 2, 2}};
  for (const auto& m : maps)
    EXPECT_EQ(TV_StripeMap(m.level, m.shape, m.spans, m.elements, m.units, m.protect), m.result)
        << m.level << " " << m.spans << "x" << m.elements;
}

}  // namespace
}  // namespace tvtest
