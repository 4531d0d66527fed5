// Address maps of every level on 512-byte and 4K arrays, the reverse maps, the routing lookups
// with their boundaries, the protect-zone choice while a task runs, and the stripe routines.
#include <random>

#include "model_fixture.h"
#include "hw/common.h"
#include "tv/element_errors.h"
#include "tv/nvme_pools.h"
#include "tv/tasks.h"

namespace tvtest {
namespace {

using MapTest = ModelTest;

// Handles such as 9, 0 and 300 have no array behind them in the tests that use them, so MakeIo
// also builds the IOs that the refusal and null-layout checks need.
TV_IOC* MakeIo(uint32_t handle, uint64_t x, uint32_t count = 1, uint32_t flags = TV_IOC_READ, uint32_t flags2 = 0) {
  TV_IOC* io = NewRequest(handle, x, count, flags)->ioc();
  io->Flags2 = flags2;
  return io;
}

// The element of the array whose disk the IO went to.
bool ElementOfIo(const TV_CoreLogicalDevice* array, TV_IOC* ioc, uint32_t* span, uint32_t* element) {
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      // Both halves of the key must match the IO, the disk handle and the sub id against Route;
      // the handle alone would not be enough to name the element.
      const TV_DeviceKey& key = array->SpanTable[s][e].Key;
      if (key.DeviceHandle == ioc->Handle && key.SubId == ioc->Route) {
        *span = s, *element = e;
        return true;
      }
    }
  }
  // On a miss span and element keep whatever the caller put there, so a caller must look at the
  // result before it uses them.
  return false;
}

// The IO went to that element of the array, at that member LBA.
void ExpectOnElement(const TV_CoreLogicalDevice* array, TV_IOC* io, uint32_t span, uint32_t element, uint64_t lba,
                     const std::string& name) {
  // 99 is larger than the spans and elements of the arrays built here, so an output left unset
  // cannot pass for a match. The ASSERT below leaves this helper, not the test that called it.
  uint32_t s = 99, e = 99;
  ASSERT_TRUE(ElementOfIo(array, io, &s, &e)) << name;
  EXPECT_EQ(s, span) << name;
  EXPECT_EQ(e, element) << name;
  EXPECT_EQ(io->Lba, lba) << name;
}

// One row of the map table. offset counts from the DataStart of the expected element, and flags2
// carries the copy number in the rows that read a mirror copy.
struct Example {
  const char* name;
  uint32_t level, spans, elements;
  bool is4K;
  uint64_t x;
  uint32_t flags2;
  uint64_t deviceKeyBits;
  uint32_t span, element;
  uint64_t offset;
};

// X 1000 on a RAID5 of 4: 1000 / 128 is unit 7, remainder 104. With 3 data units a row, unit 7 is
// row 2, position 1, so the member offset is 2 * 128 + 104 = 360. On 4K arrays the unit is 16
// sectors: X 125 is also unit 7, remainder 13, giving 2 * 16 + 13 = 45. In the RAID50 row, X 700
// is unit 5, which is row 1, position 1 of span 0; it lands on element 2.
TEST_F(MapTest, WorkedExamplesOnBothSectorSizes) {
  const Example examples[] = {
      {"RAID5 of 4, X 1000", TV_LEVEL_STRIPED, 1, 4, false, 1000, 0, 0, 0, 1, 360},
      {"RAID5 of 4, X 1200", TV_LEVEL_STRIPED, 1, 4, false, 1200, 0, 0, 0, 0, 432},
      {"RAID50 of 2 x 3, X 700", TV_LEVEL_STRIPED, 2, 3, false, 700, 0, 0, 0, 2, 188},
      {"RAID0 of 3, X 1000", TV_LEVEL_STRIPED, 3, 1, false, 1000, 0, 0, 1, 0, 360},
      {"parity child of row 2", TV_LEVEL_STRIPED, 1, 4, false, 1000, 0, TV_PARITY_CHILD, 0, 2, 360},
      {"two-way copy, second copy", TV_LEVEL_STRIPED, 1, 2, false, 1000, 1, 0, 0, 1, 1000},
      {"RAID10N 2 x 2, X 300", TV_LEVEL_MIRRORED, 2, 2, false, 300, 0, 0, 0, 0, 172},
      {"RAID10N 2 x 2, copy 1", TV_LEVEL_MIRRORED, 2, 2, false, 300, 1, 0, 0, 1, 172},
      {"copy beyond the copies", TV_LEVEL_MIRRORED, 2, 2, false, 300, 5, 0, 0, 0, 172},
      {"RAID1, X 300", TV_LEVEL_MIRRORED, 1, 2, false, 300, 0, 0, 0, 0, 300},
      {"4K RAID10N of 3 spans, X 1000", TV_LEVEL_MIRRORED, 3, 2, true, 1000, 0, 0, 2, 0, 328},
      {"4K RAID5 of 4, X 125", TV_LEVEL_STRIPED, 1, 4, true, 125, 0, 0, 0, 1, 45},
      {"4K RAID5 of 4, X 150", TV_LEVEL_STRIPED, 1, 4, true, 150, 0, 0, 0, 0, 54},
      {"4K RAID50 of 2 x 3, X 88", TV_LEVEL_STRIPED, 2, 3, true, 88, 0, 0, 0, 2, 24},
      {"4K RAID0 of 3, X 125", TV_LEVEL_STRIPED, 3, 1, true, 125, 0, 0, 1, 0, 45},
      {"4K parity child", TV_LEVEL_STRIPED, 1, 4, true, 125, 0, TV_PARITY_CHILD, 0, 2, 45},
      {"4K RAID10N 2 x 2, X 40", TV_LEVEL_MIRRORED, 2, 2, true, 40, 0, 0, 0, 0, 24},
  };
  for (const Example& c : examples) {
    TV_CoreLogicalDevice* array = MakeArray(1, c.level, c.spans, c.elements, c.is4K);
    // A nonzero cache setting makes it visible that the map merges it into the IO's flags, which
    // the check on io->Flags below relies on.
    array->CacheSetting = 0x40000000;
    TV_IOC* io = MakeIo(1, c.x, 1, TV_IOC_WRITE, c.flags2);
    io->DeviceKey |= c.deviceKeyBits;
    // The call goes through the array's own slot, so the case covers the choice of routine for the
    // level as well as the arithmetic.
    ASSERT_EQ(array->Slots.MapDriver(io), TV_MAP_MAPPED) << c.name;
    ExpectOnElement(array, io, c.span, c.element, array->SpanTable[c.span][c.element].DataStart + c.offset, c.name);
    // An exact comparison: the write bit must survive, the cache bit must be added, and no further
    // flag may appear.
    EXPECT_EQ(io->Flags, TV_IOC_WRITE | 0x40000000u) << c.name;
    // The slot is emptied so that the next case can build its array under handle 1 again.
    TV_CoreLogicalDeviceTable[1] = nullptr;
  }
}

TEST_F(MapTest, VolumeServesEachLbaFromTheElementThatHoldsIt) {
  TV_CoreLogicalDevice* volume = MakeArray(1, TV_LEVEL_VOLUME, 2, 1);
  // Unequal sizes make the element depend on a walk over the sizes rather than a division: X 1500
  // lies past the first 1000 sectors and becomes offset 500 of the second element.
  volume->SpanTable[0][0].DataSize = 1000;
  volume->SpanTable[1][0].DataSize = 2000;
  volume->Capacity = 3000;
  struct Case {
    uint64_t x;
    // Despite its name, mapped holds the code that TV_MapVolume returns: 0 is a mapped IO and 1 a
    // refused one, which has no address to check. 990 + 10 ends exactly at 1000 and still fits the
    // first element.
    uint32_t count, mapped, span;
    uint64_t offset;
  } cases[] = {{1500, 1, 0, 1, 500}, {999, 1, 0, 0, 999}, {1000, 128, 0, 1, 0}, {990, 10, 0, 0, 990},
               {990, 128, 1, 0, 0},  // would run past the first element's data
               {2999, 1, 0, 1, 1999}, {3000, 1, 1, 0, 0}, {2990, 20, 1, 0, 0}};
  for (const Case& c : cases) {
    TV_IOC* io = MakeIo(1, c.x, c.count);
    ASSERT_EQ(TV_MapVolume(io), c.mapped) << c.x << "+" << c.count;
    if (c.mapped) continue;
    EXPECT_EQ(io->Handle, volume->SpanTable[c.span][0].Key.DeviceHandle) << c.x;
    EXPECT_EQ(io->Lba, volume->SpanTable[c.span][0].DataStart + c.offset) << c.x;
  }
  // A record from disk that claims more elements than it has span entries.
  volume->StripeSize = 40;
  EXPECT_EQ(TV_MapVolume(MakeIo(1, 2500)), TV_MAP_MAPPED);
  // X 3000 is past the data of both elements. The walk has to stop at the two real span entries
  // and refuse, although StripeSize now claims 40.
  EXPECT_EQ(TV_MapVolume(MakeIo(1, 3000)), TV_MAP_REFUSED);
  // An LBA beyond the last element gives index 1 rather than an error, so the index alone does not
  // prove that the LBA exists.
  EXPECT_EQ(TV_ElementIndexVolume(MakeIo(1, 5000)), 1u);
  // One element: the identity behind its data start.
  TV_CoreLogicalDevice* single = MakeArray(2, TV_LEVEL_VOLUME, 1, 1);
  TV_IOC* io = MakeIo(2, 77);
  ASSERT_EQ(TV_MapVolume(io), TV_MAP_MAPPED);
  EXPECT_EQ(io->Lba, single->SpanTable[0][0].DataStart + 77);
}

// With one of these Flags2 bits set, the member address is a fixed distance from kRegionStart and
// X no longer affects it. X still picks the element for the two bits whose firstElement is false.
TEST_F(MapTest, FixedSectorsOnBothSectorSizes) {
  struct Case {
    const char* name;
    uint32_t level, spans, elements;
    // Dividing by 8 keeps the same unit number: 1000 / 128 and 125 / 16 are both 7, so one
    // expected span and element serves both sector sizes.
    uint64_t x;  // X of 512-byte arrays; X / 8 on 4K arrays
    uint32_t span, element;  // the element the arithmetic picks
  } arrays[] = {{"RAID5 of 4", TV_LEVEL_STRIPED, 1, 4, 1000, 0, 1},
                {"RAID10N 3 x 2", TV_LEVEL_MIRRORED, 3, 2, 1000, 1, 0},
                {"volume of 3", TV_LEVEL_VOLUME, 3, 1, 0x180000, 0, 0}};
  for (const Case& c : arrays) {
    for (bool is4K : {false, true}) {
      // Two of the offsets scale with the stripe unit: the protected copy is at 15 * 128 = 1920 on
      // 512-byte arrays and at 15 * 16 = 240 on 4K arrays. The SECTOR_2 offset stays 2 on both.
      const uint64_t unit = is4K ? 16 : 128;
      const struct {
        uint32_t bit;
        uint64_t offset;
        bool firstElement;
      } bits[] = {{TV_IOC2_LD_GIVEN, unit, true},
                  {TV_IOC2_SECTOR_2, 2, true},
                  {TV_IOC2_REGION_START, 0, false},
                  {TV_IOC2_PROTECTED_COPY, 15 * unit, false}};
      for (const auto& b : bits) {
        TV_CoreLogicalDevice* array = MakeArray(1, c.level, c.spans, c.elements, is4K);
        TV_IOC* io = MakeIo(1, is4K ? c.x / 8 : c.x, 1, TV_IOC_READ, b.bit);
        // TV_IOC2_LD_GIVEN takes the layout from pLd, so the pointer has to be set before the map
        // runs; it is set for the other bits too.
        io->pLd = array;
        const std::string name = std::string(c.name) + (is4K ? " 4K bit " : " bit ") + std::to_string(b.bit);
        ASSERT_EQ(array->Slots.MapDriver(io), TV_MAP_MAPPED) << name;
        ExpectOnElement(array, io, b.firstElement ? 0 : c.span, b.firstElement ? 0 : c.element, kRegionStart + b.offset,
                        name);
        TV_CoreLogicalDeviceTable[1] = nullptr;
      }
    }
  }
  // The legacy map has no fixed sectors.
  TV_CoreLogicalDevice* legacy = MakeArray(2, TV_LEVEL_LEGACY, 1, 1);
  TV_IOC* io = MakeIo(2, 5, 1, TV_IOC_READ, TV_IOC2_SECTOR_2);
  ASSERT_EQ(TV_MapLegacy(io), TV_MAP_MAPPED);
  EXPECT_EQ(io->Lba, legacy->SpanTable[0][0].DataStart + 5);
}

TEST_F(MapTest, RefusedWritesToAnOfflineMemberThatIsThereAreReported) {
  struct Case {
    const char* name;
    uint32_t level, spans, elements;
    uint32_t elementFlags, flags, pathFlags;
    uint64_t diskId;
    uint32_t serialReports, nvmeReports;
  } cases[] = {
      {"RAID5 write", TV_LEVEL_STRIPED, 1, 3, TV_ELEMENT_OFFLINE, TV_IOC_WRITE, 0, 1, 1, 0},
      {"RAID5 write, NVMe path", TV_LEVEL_STRIPED, 1, 3, TV_ELEMENT_OFFLINE, TV_IOC_WRITE, TV_PATH_NVME_POOL, 1, 0, 1},
      {"RAID5 read", TV_LEVEL_STRIPED, 1, 3, TV_ELEMENT_OFFLINE, TV_IOC_READ, 0, 1, 0, 0},
      {"RAID5 write, failed too", TV_LEVEL_STRIPED, 1, 3, TV_ELEMENT_OFFLINE | TV_ELEMENT_FAILED, TV_IOC_WRITE, 0, 1, 0, 0},
      {"RAID5 write, no disk", TV_LEVEL_STRIPED, 1, 3, TV_ELEMENT_OFFLINE, TV_IOC_WRITE, 0, 0, 0, 0},
      {"mirror write", TV_LEVEL_MIRRORED, 1, 2, TV_ELEMENT_OFFLINE, TV_IOC_WRITE, 0, 1, 1, 0},
      {"stripe of single copies", TV_LEVEL_MIRRORED, 2, 1, TV_ELEMENT_OFFLINE, TV_IOC_WRITE, 0, 1, 0, 0},
      {"volume write", TV_LEVEL_VOLUME, 1, 1, TV_ELEMENT_OFFLINE, TV_IOC_WRITE, 0, 1, 0, 0},
      {"failed, not permanent", TV_LEVEL_STRIPED, 1, 3, TV_ELEMENT_FAILED_NOT_PERMANENT, TV_IOC_WRITE, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* array = MakeArray(1, c.level, c.spans, c.elements);
    // A read on the still healthy array finds out which element serves X 0. On the RAID5 that
    // depends on where the row's parity sits, so the test asks the map instead of assuming element
    // 0.
    TV_IOC* probe = MakeIo(1, 0, 1, TV_IOC_READ);
    ASSERT_EQ(array->Slots.MapDriver(probe), TV_MAP_MAPPED) << c.name;
    for (uint32_t e = 0; e < c.elements; e++) {  // the element X 0 maps to
      TV_CoreLogicalElement& element = array->SpanTable[0][e];
      if (element.Key.DeviceHandle != probe->Handle) continue;
      // The flags replace those of the probed element alone; its neighbours stay healthy, so the
      // refusal can come from no other member.
      element.Flags = c.elementFlags;
      // A zero DeviceId stands for a member with no disk behind it. Its write is still refused,
      // but nothing is reported.
      if (c.diskId == 0) element.Key.DeviceId = 0;
    }
    TV_IOC* io = MakeIo(1, 0, 1, c.flags);
    io->PathFlags = c.pathFlags;
    // The refusal is the same in each row, reads included; the rows differ only in whether a
    // report follows and by which path.
    EXPECT_EQ(array->Slots.MapDriver(io), TV_MAP_REFUSED) << c.name;
    // A report on the serialised path fails the element (its array survives the loss).
    uint32_t failed = 0;
    for (uint32_t e = 0; e < c.elements; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[0][e];
      // The element counts as failed when its flags differ from the ones set above, so the test
      // need not know which flag the report adds.
      failed += element.Key.DeviceHandle == probe->Handle && element.Flags != c.elementFlags;
    }
    EXPECT_EQ(failed, c.serialReports) << c.name;
    // The NVMe path's report travels in a copy of the IO to the continuation DPC.
    uint32_t reports = 0;
    // Taking entries until the list is empty both counts the reports and leaves none behind to be
    // counted in the next case.
    while (TV_IOC* report = TV_HW_CMN_TakeOne(&TV_HW_CMN_ContinuationDpcList, nullptr)) {
      EXPECT_EQ(report->HwContinuation, TV_DriveErrorNotify) << c.name;
      EXPECT_EQ(report->Handle, io->Handle) << c.name;
      EXPECT_EQ(report->Flags, io->Flags) << c.name;
      // The report is a separate copy of the IO, so it is released here, after its fields have
      // been compared with those of the original.
      TV_NVMeFreeIoc(report);
      reports++;
    }
    EXPECT_EQ(reports, c.nvmeReports) << c.name;
    TV_CoreLogicalDeviceTable[1] = nullptr;
  }
  // Handles 9, 0 and 300 have no array. The three routines are called directly because there is no
  // slot to call them through.
  EXPECT_EQ(TV_MapRaid5(MakeIo(9, 0)), TV_MAP_REFUSED);  // no layout
  EXPECT_EQ(TV_MapRaid10(MakeIo(0, 0)), TV_MAP_REFUSED);
  EXPECT_EQ(TV_MapLegacy(MakeIo(300, 0)), TV_MAP_REFUSED);
}

// For striped and mirrored arrays the index is the span: on 2 x 3, X 300 is unit 2, the first data
// unit of span 1. A handle without an array gives 0, the same number as span 0, while
// single-element volumes and the legacy level give 1.
TEST_F(MapTest, ElementIndexDrivers) {
  MakeArray(1, TV_LEVEL_STRIPED, 2, 3);
  TV_CoreLogicalDevice* mirror = MakeArray(2, TV_LEVEL_MIRRORED, 3, 2);
  mirror->CacheSetting = 0x80000000;
  TV_CoreLogicalDevice* volume = MakeArray(3, TV_LEVEL_VOLUME, 3, 1, false, 1000);
  MakeArray(4, TV_LEVEL_LEGACY, 1, 1);
  MakeArray(5, TV_LEVEL_VOLUME, 1, 1);
  struct Case {
    TV_MapRoutine index;
    uint32_t handle;
    uint64_t x;
    uint32_t expected;
  } cases[] = {{TV_ElementIndexRaid5, 1, 700, 0},   {TV_ElementIndexRaid5, 1, 300, 1},
               {TV_ElementIndexRaid10, 2, 300, 2},  {TV_ElementIndexRaid10, 2, 100, 0},
               {TV_ElementIndexVolume, 3, 500, 0},  {TV_ElementIndexVolume, 3, 2500, 2},
               {TV_ElementIndexVolume, 3, 3000, 1}, {TV_ElementIndexVolume, 5, 10, 1},
               {TV_ElementIndexLegacy, 4, 10, 1},   {TV_ElementIndexRaid5, 9, 10, 0},
               {TV_ElementIndexLegacy, 9, 10, 0}};
  for (const Case& c : cases) {
    TV_IOC* io = MakeIo(c.handle, c.x);
    EXPECT_EQ(c.index(io), c.expected) << c.handle << " " << c.x;
    // The mirrored index routine also merges the array's cache setting into the IO's flags, a side
    // effect that callers see.
    if (c.index == TV_ElementIndexRaid10) {
      EXPECT_EQ(io->Flags & 0x80000000u, 0x80000000u);
    }
  }
  (void)volume;
}

// ---- Reverse maps ---------------------------------------------------------------------------------

TEST_F(MapTest, ReverseMapOfTheWorkedExample) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 4);
  // The request is filled by position: array, member LBA, array LBA, spans, elements, span,
  // element, data start. A reordering of the fields of TV_UnmapRequest would break it without
  // changing this line.
  TV_UnmapRequest request{array, 0, 0, 1, 4, 0, 1, array->SpanTable[0][1].DataStart};
  request.MemberLba = request.DataStart + 360;
  // The way back from 360: row 2, remainder 104. Element 1 is data position 1 of that row, so the
  // unit is 2 * 3 + 1 = 7 and the LBA 7 * 128 + 104 = 1000. Here 1 means success, the reverse of
  // the map routines' codes.
  ASSERT_EQ(TV_UnmapRaid5(&request), 1u);
  EXPECT_EQ(request.ArrayLba, 1000u);
  // One sector before the data start belongs to no array LBA, so the three unmap routines must
  // give 0 instead of letting the subtraction wrap.
  request.MemberLba = request.DataStart - 1;
  EXPECT_EQ(TV_UnmapRaid5(&request), 0u);
  EXPECT_EQ(TV_UnmapRaid10(&request), 0u);
  EXPECT_EQ(TV_UnmapVolume(&request), 0u);
}

// Random geometries of every level: mapping an LBA and mapping the member address back gives
// the LBA again, and the member address lies inside the element's data.
TEST_F(MapTest, MapThenUnmapGivesBackTheLbaOverRandomGeometries) {
  // The fixed seed repeats the same geometries on each run, so a failure can be reproduced; the
  // where string then names the geometry and X.
  std::mt19937_64 random(20240611);
  const uint32_t levels[] = {TV_LEVEL_STRIPED, TV_LEVEL_MIRRORED, TV_LEVEL_VOLUME};
  for (int round = 0; round < 300; round++) {
    const uint32_t level = levels[random() % 3];
    const bool is4K = random() % 2;
    const uint32_t unit = is4K ? 16 : 128;
    const uint32_t spans = 1 + random() % 6;
    const uint32_t elements = level == TV_LEVEL_VOLUME ? 1 : 1 + random() % 6;
    // Striped and mirrored members get 1 to 64 whole stripe units, so no partial unit is left at
    // the end of their data.
    const uint64_t dataSize = unit * (1 + random() % 64);
    TV_CoreLogicalDevice* array = MakeArray(1, level, spans, elements, is4K, dataSize);
    if (level == TV_LEVEL_VOLUME) {
      // Capacity is summed again from the new sizes, since X is drawn below it; a stale value
      // would produce LBAs that no element holds.
      array->Capacity = 0;
      for (uint32_t s = 0; s < spans; s++) {
        array->SpanTable[s][0].DataSize = 1 + random() % 5000;
        array->SpanTable[s][0].DataStart += random() % 1000;
        array->Capacity += array->SpanTable[s][0].DataSize;
      }
    }
    const TV_UnmapRoutine unmap = TV_LevelDriversFor(level)->Unmap;
    for (int probe = 0; probe < 40; probe++) {
      const uint64_t x = random() % array->Capacity;
      // Mirrored arrays are probed through a random valid copy, 0 to elements - 1, so the way back
      // has to give the same X from whichever copy was read.
      TV_IOC* io = MakeIo(1, x, 1, TV_IOC_READ, level == TV_LEVEL_MIRRORED ? random() % elements : 0);
      const std::string where = std::to_string(level) + " " + std::to_string(spans) + "x" + std::to_string(elements) +
                                (is4K ? " 4K" : "") + " X " + std::to_string(x);
      ASSERT_EQ(array->Slots.MapDriver(io), TV_MAP_MAPPED) << where;
      uint32_t span = 0, element = 0;
      ASSERT_TRUE(ElementOfIo(array, io, &span, &element)) << where;
      const TV_CoreLogicalElement& member = array->SpanTable[span][element];
      ASSERT_GE(io->Lba, member.DataStart) << where;
      ASSERT_LT(io->Lba, member.DataStart + member.DataSize) << where;
      TV_UnmapRequest request{array, io->Lba, 0, spans, elements, span, element, member.DataStart};
      ASSERT_EQ(unmap(&request), 1u) << where;
      ASSERT_EQ(request.ArrayLba, x) << where;
    }
    // The table entry goes before the array is freed, so that the table does not keep a pointer to
    // released memory.
    TV_CoreLogicalDeviceTable[1] = nullptr;
    TV_FreeLogicalDevice(array);
  }
}

// ---- Routing ---------------------------------------------------------------------------------------

class RoutingTest : public ModelTest {
 protected:
  // Watermark 1000 and region size 200 make LBAs 1000 to 1199 the region being worked on; the
  // boundaries 1000 and 1200 in the tests below come from these two values.
  void SetUp() override {
    ModelTest::SetUp();
    array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
    target = MakeLooseArray(50, TV_LEVEL_STRIPED, 1, 4);  // disks of its own
    array->TransformPartner = target;
    array->TaskKind = TV_TASK_TRANSFORM;
    array->Watermark = 1000;
    array->RegionSize = 200;
    // By now the partner and the task kind are in place; the protect-zone test asserts that
    // MapDriver is TV_MapProtectZone after this call.
    TV_InstallLogicalDeviceDrivers(array);
  }
  TV_CoreLogicalDevice* array = nullptr;
  TV_CoreLogicalDevice* target = nullptr;
};

struct RouteCase {
  const char* name;
  uint32_t direction, flags2;
  uint64_t x;
  char layout;  // 'a' the array, 't' the target, '0' none
  uint64_t boundary;  // ~0: the capacity; 0xB0B: untouched
};

// Whatever is neither null nor the array counts as the target, which suffices because these tests
// have just the two layouts.
char LayoutName(const TV_CoreLogicalDevice* layout, const TV_CoreLogicalDevice* array) {
  return !layout ? '0' : layout == array ? 'a' : 't';
}

// Going up, LBAs below the watermark are on the target and the rest on the array; going down it is
// the other way round, with the region itself still on the array. BoundaryLba is where the answer
// stops holding: the watermark for X 500, the region's end for X 1100, the capacity beyond it.
TEST_F(RoutingTest, LineLbaRoutesAndBoundaries) {
  const uint64_t C = ~0ull, U = 0xB0B;
  const RouteCase cases[] = {
      {"up, below the watermark", TV_TRANSFORM_UP, 0, 500, 't', 1000},
      {"up, at the watermark", TV_TRANSFORM_UP, 0, 1000, 'a', 1200},
      {"up, last of the region", TV_TRANSFORM_UP, 0, 1199, 'a', 1200},
      {"up, beyond the region", TV_TRANSFORM_UP, 0, 1200, 'a', C},
      {"up, task IO", TV_TRANSFORM_UP, TV_IOC2_TASK_IO, 5000, 't', 1000},
      {"down, region start bit", TV_TRANSFORM_DOWN, TV_IOC2_REGION_START, 10, 't', C},
      {"down, below the watermark", TV_TRANSFORM_DOWN, 0, 500, 'a', 1000},
      {"down, in the region", TV_TRANSFORM_DOWN, 0, 1100, 'a', 1200},
      {"down, beyond the region", TV_TRANSFORM_DOWN, 0, 1200, 't', C},
      {"old layout asked for", TV_TRANSFORM_UP, TV_IOC2_LD_GIVEN | TV_IOC2_OLD_LAYOUT, 500, 'a', U},
      {"no direction", 0, 0, 500, '0', U},
  };
  for (const RouteCase& c : cases) {
    array->TransformFlags = c.direction;
    TV_IOC* io = MakeIo(1, c.x, 1, TV_IOC_READ, c.flags2);
    // A recognisable value is put in first, so that a route which leaves BoundaryLba alone can be
    // told from one which sets it.
    io->BoundaryLba = U;
    const char layout = LayoutName(TV_RouteIoToLayout(io, 1), array);
    EXPECT_EQ(layout, c.layout) << c.name;
    EXPECT_EQ(io->BoundaryLba, c.boundary == C ? array->Capacity : c.boundary) << c.name;
    EXPECT_EQ((io->Flags & TV_IOC_ON_TARGET) != 0, c.layout == 't') << c.name;
  }
  TV_IOC* given = MakeIo(1, 500, 1, TV_IOC_READ, TV_IOC2_LD_GIVEN);
  given->pLd = target;
  EXPECT_EQ(TV_RouteIoToLayout(given, 1), target);
  TV_IOC* none = MakeIo(9, 0);
  none->BoundaryLba = U;
  EXPECT_EQ(TV_RouteIoToLayout(none, 9), nullptr);
  // An unknown handle sets the boundary to 0, whereas an array with a partner but no direction
  // also gives null and leaves the boundary untouched.
  EXPECT_EQ(none->BoundaryLba, 0u);
  // The last case left the direction at 0, which gave null while there was a partner. Without one
  // the array itself is the answer, valid up to its capacity.
  array->TransformPartner = nullptr;
  TV_IOC* plain = MakeIo(1, 500);
  EXPECT_EQ(TV_RouteIoToLayout(plain, 1), array);
  EXPECT_EQ(plain->BoundaryLba, array->Capacity);
}

TEST_F(RoutingTest, CopyRoutesByTheRegionStartBit) {
  array->TaskKind = TV_TASK_COPY;
  TV_IOC* task = MakeIo(1, 5000, 1, TV_IOC_READ, TV_IOC2_REGION_START);
  EXPECT_EQ(TV_RouteIoToLayout(task, 1), target);  // the top device of the pair
  // The boundary is the watermark even though X 5000 lies far beyond it, so it must not be read as
  // an end that follows the IO.
  EXPECT_EQ(task->BoundaryLba, 1000u);
  TV_IOC* host = MakeIo(1, 500);
  host->BoundaryLba = 0xB0B;
  EXPECT_EQ(TV_RouteIoToLayout(host, 1), array);
  EXPECT_EQ(host->BoundaryLba, 0xB0Bu);
}

TEST_F(RoutingTest, HostRoutesAndTheScanMarkerOnTheNVMePath) {
  const uint64_t C = ~0ull;
  struct Case {
    uint32_t direction;
    uint64_t lba;
    char layout;
    uint64_t boundary;
  } cases[] = {{TV_TRANSFORM_UP, 500, 't', 1000},   {TV_TRANSFORM_UP, 1100, 'a', 1200},
               {TV_TRANSFORM_UP, 1300, 'a', C},     {TV_TRANSFORM_DOWN, 500, 'a', 1000},
               {TV_TRANSFORM_DOWN, 1100, 'a', 1200}, {TV_TRANSFORM_DOWN, 1300, 't', C}};
  for (const Case& c : cases) {
    array->TransformFlags = c.direction;
    // No scan marker is set yet, so both lookups have to agree on the layout and on the boundary.
    for (bool nvme : {false, true}) {
      TV_IOC* io = MakeIo(1, c.lba);
      EXPECT_EQ(LayoutName(nvme ? TV_RouteHostIoNVMe(io) : TV_RouteHostIo(io), array), c.layout);
      EXPECT_EQ(io->BoundaryLba, c.boundary == C ? array->Capacity : c.boundary) << c.lba;
      // Unlike TV_RouteIoToLayout, the host lookups leave TV_IOC_ON_TARGET clear even when they
      // return the target.
      EXPECT_EQ(io->Flags & TV_IOC_ON_TARGET, 0u);
    }
  }
  array->TransformFlags = 0;
  EXPECT_EQ(TV_RouteHostIo(MakeIo(1, 0)), nullptr);
  TV_IOC* none = MakeIo(9, 0);
  EXPECT_EQ(TV_RouteHostIo(none), nullptr);
  EXPECT_EQ(none->BoundaryLba, 0u);

  // While the background array scan runs, the NVMe lookups do not see the target.
  array->TransformFlags = TV_TRANSFORM_UP;
  array->TaskMarker = TV_TASK_SCAN_RUNNING;
  // The local name hides the fixture's host, whose log the protect-zone tests read. LBA 500 is the
  // telling case, since without the marker it goes to the target.
  TV_IOC* host = MakeIo(1, 500);
  EXPECT_EQ(TV_RouteHostIoNVMe(host), array);
  EXPECT_EQ(host->BoundaryLba, array->Capacity);
  EXPECT_EQ(TV_RouteHostIo(MakeIo(1, 500)), target);
  TV_IOC* line = MakeIo(1, 500);
  EXPECT_EQ(TV_RouteIoToLayoutNVMe(line, 1), array);
  EXPECT_EQ(line->BoundaryLba, array->Capacity);
  EXPECT_EQ(TV_RouteIoToLayout(MakeIo(1, 500), 1), target);
  TV_IOC* pooled = MakeIo(1, 500);
  pooled->PathFlags = TV_PATH_NVME_POOL;
  // The pool flag in PathFlags brings TV_GetIoLogicalDevice to the same answer as the NVMe
  // lookups, the array instead of the target.
  EXPECT_EQ(TV_GetIoLogicalDevice(pooled), array);
}

// ---- Protect zone ------------------------------------------------------------------------------

TEST_F(RoutingTest, ProtectZoneChoosesTheLayoutAroundTheWatermark) {
  ASSERT_EQ(array->Slots.MapDriver, TV_MapProtectZone);
  struct Case {
    const char* name;
    uint32_t direction, flags2, taskFlags, regionSize;
    uint64_t x;
    char layout;
  } cases[] = {
      {"up, below", TV_TRANSFORM_UP, 0, 0, 200, 500, 't'},
      {"up, straddling the watermark", TV_TRANSFORM_UP, 0, 0, 200, 996, 'a'},
      {"up, in the region", TV_TRANSFORM_UP, 0, 0, 200, 1100, 'a'},
      {"up, task IO in the region", TV_TRANSFORM_UP, TV_IOC2_TASK_IO, 0, 200, 1100, 't'},
      {"up, beyond", TV_TRANSFORM_UP, 0, 0, 200, 1300, 'a'},
      {"down, below", TV_TRANSFORM_DOWN, 0, 0, 200, 500, 'a'},
      {"down, straddling the watermark", TV_TRANSFORM_DOWN, 0, 0, 200, 996, 'a'},
      {"down, task IO in the region", TV_TRANSFORM_DOWN, TV_IOC2_TASK_IO, 0, 200, 1100, 't'},
      {"down, beyond", TV_TRANSFORM_DOWN, 0, 0, 200, 1300, 't'},
      {"region start bit", TV_TRANSFORM_UP, TV_IOC2_REGION_START, 0, 200, 1300, 't'},
      {"protected copy bit", TV_TRANSFORM_DOWN, TV_IOC2_PROTECTED_COPY, 0, 200, 500, 't'},
      {"partner busy without a region", TV_TRANSFORM_UP, 0, TV_TASKF_PARTNER_BUSY, 0, 5000, 't'},
      {"no direction: the array's own map", 0, 0, 0, 200, 500, 'a'},
  };
  for (const Case& c : cases) {
    array->TransformFlags = c.direction;
    array->TaskFlags = c.taskFlags;
    array->RegionSize = c.regionSize;
    TV_IOC* io = MakeIo(1, c.x, 8, TV_IOC_WRITE, c.flags2);
    ASSERT_EQ(TV_MapProtectZone(io), TV_MAP_MAPPED) << c.name;
    uint32_t span, element;
    // The target has disks of its own, so finding the IO's disk there is enough to tell the
    // layouts apart.
    const bool onTarget = ElementOfIo(target, io, &span, &element);
    EXPECT_EQ(onTarget ? 't' : 'a', c.layout) << c.name;
    EXPECT_EQ((io->Flags & TV_IOC_ON_TARGET) != 0, c.layout == 't') << c.name;
  }
  // An IO that names its layout maps with that layout's own map.
  TV_IOC* given = MakeIo(1, 1300, 8, TV_IOC_READ, TV_IOC2_LD_GIVEN);
  given->pLd = target;
  ASSERT_EQ(TV_MapProtectZone(given), TV_MAP_MAPPED);
  // X 1300 plays no part: TV_IOC2_LD_GIVEN leads to the fixed sector one unit, 128 sectors, past
  // kRegionStart.
  EXPECT_EQ(given->Lba, kRegionStart + 128);
  uint32_t span, element;
  EXPECT_TRUE(ElementOfIo(target, given, &span, &element));
  // Without a target the array's own level map serves.
  array->TransformPartner = nullptr;
  // Clearing the log first ensures that the message found below was written by the orphan IO.
  host.log.clear();
  TV_IOC* orphan = MakeIo(1, 500, 8);
  ASSERT_EQ(TV_MapProtectZone(orphan), TV_MAP_MAPPED);
  EXPECT_TRUE(ElementOfIo(array, orphan, &span, &element));
  EXPECT_NE(host.log.find("Null TLD! Redirecting to the correct routine ..."), std::string::npos);
}

TEST_F(RoutingTest, IoUnderTheRegionBeingProcessedRaisesTheAlarm) {
  array->TransformFlags = TV_TRANSFORM_UP;
  array->TaskFlags = TV_TASKF_REGION_ACTIVE;
  host.log.clear();
  // Two IOs that must stay silent come first, because the log accumulates: task metadata over the
  // region's last sectors, and an IO that starts at 1200, the first sector after the region.
  TV_MapProtectZone(MakeIo(1, 1195, 8, TV_IOC_WRITE, TV_IOC2_TASK_METADATA));
  TV_MapProtectZone(MakeIo(1, 1200, 8));
  EXPECT_EQ(host.log.find("ALERT - io in protect zone"), std::string::npos);
  // Sectors 1195 to 1202 overlap the region's last five. The log prints inclusive ends in hex:
  // 0x4ab to 0x4b2 for the IO and 0x3e8 to 0x4af, or 1000 to 1199, for the region. A read is
  // enough to raise the alarm.
  TV_MapProtectZone(MakeIo(1, 1195, 8));
  EXPECT_NE(host.log.find("ALERT - io in protect zone: handle = 1, io_first_sector = 0x4ab, io_last_sector = 0x4b2"),
            std::string::npos)
      << host.log;
  EXPECT_NE(host.log.find("protect_first_sector = 0x3e8, protect_last_sector = 0x4af"), std::string::npos);
}

// ---- Stripe routines ---------------------------------------------------------------------------

TEST_F(MapTest, StripeAlignmentWidensToWholeSpanStripes) {
  MakeArray(1, TV_LEVEL_STRIPED, 1, 4);
  MakeArray(2, TV_LEVEL_STRIPED, 2, 3);
  MakeArray(3, TV_LEVEL_MIRRORED, 3, 2);
  MakeArray(4, TV_LEVEL_VOLUME, 2, 1);
  MakeArray(5, TV_LEVEL_LEGACY, 1, 1, true);
  // The level is overwritten after the array is built, giving an array whose level has no stripe
  // width.
  MakeArray(6, TV_LEVEL_STRIPED, 1, 3)->Level = TV_LEVEL_RESERVED;
  MakeArray(7, TV_LEVEL_STRIPED, 1, 2);
  struct Case {
    uint32_t handle;
    uint64_t lba;
    uint32_t count;
    uint64_t alignedLba;
    uint32_t alignedCount, width;
  } cases[] = {
      {1, 1000, 10, 768, 384, 384},   // the worked example
      {1, 1000, 400, 768, 768, 384},  // to the end of the stripe holding the last sector
      {2, 300, 10, 256, 256, 256},    {2, 200, 100, 0, 512, 256},
      {3, 200, 100, 128, 256, 128},   {4, 100, 100, 0, 256, 128},
      {5, 17, 1, 16, 16, 16},         {6, 100, 10, 0, 0, 0},
      {7, 130, 1, 128, 128, 128},     {9, 100, 10, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TV_IOC* io = MakeIo(c.handle, c.lba, c.count);
    EXPECT_EQ(TV_GetStripeDataWidth(io), c.width) << c.handle;
    // The result is 1 even where the width is 0, as for handles 6 and 9; there the IO ends up with
    // LBA 0 and no sectors, so a caller cannot detect that from the return value.
    EXPECT_EQ(TV_AlignIoToStripe(io), 1u) << c.handle;
    EXPECT_EQ(io->Lba, c.alignedLba) << c.handle << " " << c.lba;
    EXPECT_EQ(io->SectorCount, c.alignedCount) << c.handle << " " << c.lba;
    // LineLba keeps the address the IO came with, so the original start is still known after Lba
    // has been moved down to the stripe.
    EXPECT_EQ(io->LineLba, c.lba);
  }
}

}  // namespace
}  // namespace tvtest
