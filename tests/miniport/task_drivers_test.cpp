// The region drivers on member disks: Create, Check and Zero tasks handed to the task start as
// management would, run by the engine over mirrors, RAID10 and RAID5 whose members hold different
// data, mismatches and medium errors injected into the member images; the results read back on
// the members. Also the zeroing of a device range and the renewal of its disk signature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "store_rig.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using namespace store;

struct Shape {
  uint32_t level, spans, perSpan;
};
constexpr Shape kMirror{TV_LEVEL_MIRRORED, 1, 2};
constexpr Shape kRaid10{TV_LEVEL_MIRRORED, 2, 2};
constexpr Shape kRaid5{TV_LEVEL_STRIPED, 1, 4};

// An array of the shape over fresh member disks (2 MiB of data per element), its level routines
// installed as a started core has them.
struct DriverRig {
  DriverRig(Shape shape, uint32_t sector, uint64_t shareMiB = 2)
      : rig(Options(shape.spans * shape.perSpan, sector)), shape(shape), sector(sector) {
    std::vector<uint32_t> drives;
    for (uint32_t i = 1; i <= shape.spans * shape.perSpan; i++) drives.push_back(i);
    MakeMembers(rig, drives);
    Plan plan;
    plan.level = shape.level, plan.spans = shape.spans, plan.perSpan = shape.perSpan, plan.drives = drives;
    plan.shareMiB = shareMiB;
    array = Install(rig, plan);
    cfgtest::OnCore(rig, [&] {
      TV_LdSetLevelRoutines(array);
      TV_LdSelectIoDispatch(1);
    });
    dataStart = array->SpanTable[0][0].DataStart;
    dataSectors = array->SpanTable[0][0].DataSize;
  }
  uint32_t Drive(uint32_t span, uint32_t element) const { return span * shape.perSpan + element + 1; }
  uint32_t Drives() const { return shape.spans * shape.perSpan; }
  // Every member's data area filled with bytes of its own.
  void FillMembersDifferently() {
    for (uint32_t drive = 1; drive <= Drives(); drive++) {
      std::vector<uint8_t> bytes(dataSectors * sector);
      std::mt19937 random(drive * 7919);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      rig.Disk(drive).Poke(dataStart, dataSectors, bytes.data());
    }
  }
  std::vector<uint8_t> Data(uint32_t drive, uint64_t offset = 0, uint64_t count = 0) {
    return Peek(rig, drive, dataStart + offset, count ? count : dataSectors);
  }
  uint32_t Start(uint32_t code) {
    cfgtest::CoreIoc ioc(rig);
    ioc->DeviceKey = 1;
    ioc->Handle = 1;
    ioc->RequestKind = TV_REQUEST_CODE;
    uint32_t block[21] = {code};
    ioc->pCallArgs = block;
    const uint32_t status = ioc.Run(TV_SetupTransform);
    ioc->pCallArgs = nullptr;
    return status;
  }
  bool RunUntilIdle() {
    return rig.loop().RunUntil([] {
      return TV_CoreLogicalDeviceTable[1] && TV_CoreLogicalDeviceTable[1]->TaskMarker == 0 &&
             pConfigWriteLockOwner == nullptr;
    });
  }
  // Runs the task to its end; the array's task status then.
  uint32_t Run(uint32_t code) {
    EXPECT_EQ(Start(code), TV_STATUS_SUCCESS);
    EXPECT_TRUE(RunUntilIdle());
    return TV_CoreLogicalDeviceTable[1]->TaskStatus;
  }
  // Each RAID5 row's units XOR to zero over the members.
  bool ParityConsistent() {
    std::vector<uint8_t> sum(dataSectors * sector, 0);
    for (uint32_t drive = 1; drive <= Drives(); drive++) {
      const std::vector<uint8_t> d = Data(drive);
      for (size_t i = 0; i < sum.size(); i++) sum[i] ^= d[i];
    }
    return std::all_of(sum.begin(), sum.end(), [](uint8_t b) { return b == 0; });
  }
  StoreRig rig;
  Shape shape;
  uint32_t sector;
  TV_CoreLogicalDevice* array;
  uint64_t dataStart, dataSectors;
};

uint32_t Count(const cfgtest::EventRecorder& r, uint32_t code) {
  return static_cast<uint32_t>(
      std::count_if(r.events.begin(), r.events.end(), [&](const auto& e) { return e.code == code; }));
}

struct CreateCase {
  Shape shape;
  uint32_t sector;
};

class CreateDrivers : public ::testing::TestWithParam<CreateCase> {};

// Create makes the copies of every span equal to its first member, and every RAID5 row's parity
// the XOR of its data; a Check afterwards finds nothing to repair.
TEST_P(CreateDrivers, CreateMakesCopiesEqualAndParityConsistent) {
  const Shape shape = GetParam().shape;
  DriverRig r(shape, GetParam().sector);
  r.FillMembersDifferently();
  const std::vector<uint8_t> first = r.Data(1);
  cfgtest::EventRecorder events;
  EXPECT_EQ(r.Run(TV_REQUEST_CREATE), TV_TASK_COMPLETED);
  EXPECT_EQ(Count(events, 1027), 1u) << "completed";
  if (shape.level == TV_LEVEL_MIRRORED) {
    EXPECT_EQ(r.Data(1), first) << "member 0 is the source";
    for (uint32_t s = 0; s < shape.spans; s++)
      for (uint32_t e = 1; e < shape.perSpan; e++)
        EXPECT_EQ(r.Data(r.Drive(s, e)), r.Data(r.Drive(s, 0))) << "span " << s << " element " << e;
  } else {
    EXPECT_TRUE(r.ParityConsistent());
  }
  events.events.clear();
  EXPECT_EQ(r.Run(TV_REQUEST_CHECK), TV_TASK_COMPLETED);
  EXPECT_EQ(Count(events, 1134), 0u) << "nothing rewritten";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->RepairCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CreateDrivers,
                         ::testing::Values(CreateCase{kMirror, 512}, CreateCase{kMirror, 4096}, CreateCase{kRaid10, 512},
                                           CreateCase{kRaid10, 4096}, CreateCase{kRaid5, 512},
                                           CreateCase{kRaid5, 4096}));

// One fault injected into a created array before a task runs on it, and what the task does.
struct FaultCase {
  const char* name;
  Shape shape;
  uint32_t code;  // the request
  void (*inject)(DriverRig& r);
  uint32_t taskStatus;
  uint32_t repairs;       // RepairCount afterwards
  uint32_t rewrites;      // events 1134
  uint32_t unserved;      // events 1056
  uint32_t failedEvent;   // 1025 when the Check was removed
  bool consistent;        // copies equal / parity consistent afterwards
};

void PokeGarbage(DriverRig& r, uint32_t drive, uint64_t offset, uint64_t count) {
  std::vector<uint8_t> bytes(count * r.sector, 0x5A);
  r.rig.Disk(drive).Poke(r.dataStart + offset, count, bytes.data());
}
void BadSectors(DriverRig& r, uint32_t drive, uint64_t offset, uint64_t count) {
  r.rig.Disk(drive).AddMediumError({r.dataStart + offset, count, dev::FaultOp::kRead, true});
}

const FaultCase kFaults[] = {
    {"RAID5 check: a unit that mismatches once is rewritten with its parity", kRaid5, TV_REQUEST_CHECK,
     [](DriverRig& r) { PokeGarbage(r, 2, 700, 3); }, TV_TASK_COMPLETED, 1, 1, 0, 0, true},
    {"RAID5 check: a mismatch that persists is rewritten once, then counted", kRaid5, TV_REQUEST_CHECK,
     [](DriverRig& r) { r.rig.Disk(3).CorruptReads(r.dataStart + 900, 1); }, TV_TASK_COMPLETED, 1, 1, 0, 0, true},
    {"RAID5 check: a failed element ends the region with 3, the check is stopped", kRaid5, TV_REQUEST_CHECK,
     [](DriverRig&) { TV_CoreLogicalDeviceTable[1]->SpanTable[0][2].Flags |= TV_ELEMENT_FAILED; },
     TV_TASK_NOT_COMPLETED, 0, 0, 0, 1, true},
    {"mirror check: a copy with bad sectors is rewritten from the good copy", kMirror, TV_REQUEST_CHECK,
     [](DriverRig& r) { BadSectors(r, 2, 300, 4); }, TV_TASK_COMPLETED, 1, 1, 0, 0, true},
    {"mirror check: a mismatch is rewritten through the array", kMirror, TV_REQUEST_CHECK,
     [](DriverRig& r) { PokeGarbage(r, 1, 1500, 2); }, TV_TASK_COMPLETED, 1, 1, 0, 0, true},
    {"mirror check: every copy bad in one step goes to the sector recovery", kMirror, TV_REQUEST_CHECK,
     [](DriverRig& r) {
       BadSectors(r, 1, 40, 1);
       BadSectors(r, 2, 41, 1);
     },
     TV_TASK_COMPLETED, 0, 0, 0, 0, true},
    {"mirror check: a sector bad on every copy is reported and counted", kMirror, TV_REQUEST_CHECK,
     [](DriverRig& r) {
       BadSectors(r, 1, 40, 1);
       BadSectors(r, 2, 40, 1);
     },
     TV_TASK_COMPLETED, 0, 0, 1, 0, true},
    {"mirror create: bad sectors on member 0 are rewritten and copied on", kMirror, TV_REQUEST_CREATE,
     [](DriverRig& r) {
       BadSectors(r, 1, 600, 8);
       PokeGarbage(r, 2, 600, 8);
     },
     TV_TASK_COMPLETED, 0, 0, 0, 0, true},
};

class FaultDrivers : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultDrivers, TheTaskRepairsOrReportsWhatItFinds) {
  const FaultCase& c = GetParam();
  DriverRig r(c.shape, 512, 1);
  r.FillMembersDifferently();
  ASSERT_EQ(r.Run(TV_REQUEST_CREATE), TV_TASK_COMPLETED);
  c.inject(r);
  cfgtest::EventRecorder events;
  EXPECT_EQ(r.Run(c.code), c.taskStatus) << c.name;
  TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(now->RepairCount, c.repairs) << c.name;
  EXPECT_EQ(Count(events, 1134), c.rewrites) << c.name;
  EXPECT_EQ(Count(events, 1056), c.unserved) << c.name;
  EXPECT_EQ(Count(events, 1025), c.failedEvent) << c.name;
  for (size_t i = 0; i < events.events.size(); i++) {
    const uint32_t code = events.events[i].code;
    if (code != 1134 && code != 1056) continue;
    ASSERT_LT(i + 1, events.events.size()) << c.name;
    EXPECT_EQ(events.events[i + 1].code, 1052u) << c.name << ": the position follows";
    EXPECT_EQ(events.events[i].a1, 1u) << c.name << ": the array's handle";
  }
  if (!c.consistent) return;
  if (c.shape.level == TV_LEVEL_STRIPED) {
    EXPECT_TRUE(r.ParityConsistent()) << c.name;
  } else {
    EXPECT_EQ(r.Data(1), r.Data(2)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultDrivers, ::testing::ValuesIn(kFaults));

}  // namespace
