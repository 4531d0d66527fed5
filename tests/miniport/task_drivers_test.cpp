// The region drivers on member disks: Create, Check and Zero tasks handed to the task start as
// management would, run by the engine over mirrors, RAID10 and RAID5 whose members hold different
// data, mismatches and medium errors injected into the member images; the results read back on
// the members. Also the zeroing of a device range and the renewal of its disk signature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "devices/nvme_controller.h"
#include "hw/nvme.h"
#include "server/server.h"
#include "store_rig.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/metadata.h"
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

// An array of the shape over fresh member disks (2 MiB of data per element; 1 GiB disks unless
// `diskMiB` says), its level routines installed as a started core has them.
struct DriverRig {
  DriverRig(Shape shape, uint32_t sector, uint64_t shareMiB = 2, uint32_t spareDisks = 0, uint32_t diskMiB = 0)
      : rig(Sized(Options(shape.spans * shape.perSpan + spareDisks, sector), diskMiB)), shape(shape), sector(sector) {
    std::vector<uint32_t> drives;
    for (uint32_t i = 1; i <= shape.spans * shape.perSpan + spareDisks; i++) drives.push_back(i);
    MakeMembers(rig, drives);
    drives.resize(shape.spans * shape.perSpan);
    Plan plan;
    plan.level = shape.level, plan.spans = shape.spans, plan.perSpan = shape.perSpan, plan.drives = drives;
    plan.shareMiB = shareMiB;
    array = Install(rig, plan);
    cfgtest::OnCore(rig, [&] {
      TV_LdSetLevelRoutines(array);
      TV_LdSelectIoDispatch(1);
    });
    regionStart = array->SpanTable[0][0].RegionStart;
    dataStart = array->SpanTable[0][0].DataStart;
    dataSectors = array->SpanTable[0][0].DataSize;
  }
  static iotest::RigOptions Sized(iotest::RigOptions o, uint32_t diskMiB) {
    if (diskMiB) o.diskMiB = diskMiB;
    return o;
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
  // Hands the request to the task start as management would (kind 258: `code` names the task).
  uint32_t Start(uint32_t code, uint16_t kind = TV_REQUEST_CODE) { return StartTask(rig, code, kind); }
  bool RunUntilIdle() {
    return rig.loop().RunUntil([] {
      return TV_CoreLogicalDeviceTable[1] && TV_CoreLogicalDeviceTable[1]->TaskMarker == 0 &&
             pConfigWriteLockOwner == nullptr;
    });
  }
  // Runs the task to its end; the array's task status then.
  uint32_t Run(uint32_t code, uint16_t kind = TV_REQUEST_CODE) {
    EXPECT_EQ(Start(code, kind), TV_STATUS_SUCCESS);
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
  uint64_t regionStart, dataStart, dataSectors;  // of the first element
};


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
    {"RAID5 check: a parity unit still unreadable once its row is rewritten is reported, and the rows after it "
     "are checked",
     kRaid5, TV_REQUEST_CHECK,
     [](DriverRig& r) {
       r.rig.Disk(1).AddMediumError({r.dataStart + 10, 2, dev::FaultOp::kRead, false});  // row 0's parity unit
       PokeGarbage(r, 2, 700, 3);
     },
     TV_TASK_COMPLETED, 2, 2, 1, 0, true},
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

class Sectors : public ::testing::TestWithParam<uint32_t> {};

// ---- Zero --------------------------------------------------------------------------------------

// The data-area writes one member took: offsets into the data area and their counts.
struct DataWrites {
  DataWrites(DriverRig& r, uint32_t drive) {
    r.rig.Disk(drive).WatchWrites([this, &r](uint64_t lba, uint64_t count) {
      if (lba >= r.dataStart && lba < r.dataStart + r.dataSectors) writes.push_back({lba - r.dataStart, count});
    });
  }
  std::vector<std::pair<uint64_t, uint64_t>> writes;
};

uint32_t RunZero(DriverRig& r) {
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[1]->TaskKind = TV_TASK_ZERO; });
  return r.Run(0, TV_REQUEST_TASK_SET);
}

// Starts a Zero on the array and runs it until its first region is being zeroed.
void ZeroUntilItsFirstRegion(DriverRig& r) {
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[1]->TaskKind = TV_TASK_ZERO; });
  ASSERT_EQ(r.Start(0, TV_REQUEST_TASK_SET), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d && d->pTransform && d->pTransform->TaskPhase == 3;
  })) << "the first region is being zeroed";
}

// After a power cut: the checkpoint the Zero wrote at its first region moved to the region
// [start, start + count), as if the task had run that far, on every member that holds it.
void MoveZeroCheckpoint(DriverRig& r, uint64_t start, uint64_t count) {
  const std::vector<uint8_t> written = Peek(r.rig, 1, r.regionStart);
  TV_TASK_LOG_IMAGE image;
  memcpy(&image, written.data(), sizeof image);
  ASSERT_EQ(image.TaskKind, TV_TASK_ZERO);
  ASSERT_EQ(image.NextRegionStart, 0u) << "the checkpoint of the first region";
  image.NextRegionStart = image.SectorStart = start;
  image.NextRegionSectorCount = static_cast<uint32_t>(count);
  image.Checksum = TV_MetadataChecksum(reinterpret_cast<const uint8_t*>(&image) + 8, TV_TASK_LOG_CHECKED_BYTES);
  std::vector<uint8_t> moved = written;
  memcpy(moved.data(), &image, sizeof image);
  for (uint32_t drive = 1; drive <= r.Drives(); drive++)
    if (Peek(r.rig, drive, r.regionStart) == written) Poke(r.rig, drive, r.regionStart, moved);
}

class ZeroDriver : public ::testing::TestWithParam<uint32_t> {};

// Zero writes 128 KiB of zeros at the same element offsets on every member, parity member too.
TEST_P(ZeroDriver, WritesZerosAtTheSameOffsetOnEveryMember) {
  const uint32_t sector = GetParam();
  DriverRig r(kRaid5, sector, 1);
  r.FillMembersDifferently();
  std::vector<std::unique_ptr<DataWrites>> watched;
  for (uint32_t drive = 1; drive <= r.Drives(); drive++) watched.push_back(std::make_unique<DataWrites>(r, drive));
  EXPECT_EQ(RunZero(r), TV_TASK_COMPLETED);
  const uint64_t z = 0x20000 / sector;
  for (uint32_t drive = 1; drive <= r.Drives(); drive++) {
    EXPECT_EQ(r.Data(drive), std::vector<uint8_t>(r.dataSectors * sector, 0)) << drive;
    const auto& w = watched[drive - 1]->writes;
    EXPECT_EQ(w.size(), r.dataSectors / z) << drive;
    for (const auto& [offset, count] : w) EXPECT_EQ(count, z) << drive << " at " << offset;
    EXPECT_EQ(w, watched[0]->writes) << "the same offsets as member 1";
  }
  for (uint32_t drive = 1; drive <= r.Drives(); drive++) r.rig.Disk(drive).WatchWrites(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sectors, ZeroDriver, ::testing::Values(512u, 4096u));

// On a volume of unequal elements the step is the smallest extent left (at most 10 MiB) times the
// elements that still reach the offset, and only those are written.
TEST(ZeroDriverVolume, WritesOnlyTheElementsThatReachTheOffset) {
  DriverRig r(Shape{TV_LEVEL_VOLUME, 2, 1}, 512, 2);
  const uint64_t shortData = r.dataSectors / 2;
  cfgtest::OnCore(r.rig, [&] {
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    d->SpanTable[0][0].DataSize = shortData;
    d->Capacity = shortData + r.dataSectors;
    d->TaskKind = TV_TASK_ZERO;
    uint32_t count = 0;
    EXPECT_EQ(TV_GetVolumeZeroLimit(d, 0, &count), shortData);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(TV_GetVolumeZeroLimit(d, shortData, &count), r.dataSectors - shortData);
    EXPECT_EQ(count, 1u) << "only the longer element reaches";
    EXPECT_EQ(TV_GetVolumeZeroLimit(d, r.dataSectors, &count), 20480u);
    EXPECT_EQ(count, 0u);
    d->SpanTable[0][0].DataSize = 40000;
    d->SpanTable[1][0].DataSize = 50000;
    EXPECT_EQ(TV_GetVolumeZeroLimit(d, 0, &count), 20480u) << "at most 10 MiB";
    d->SpanTable[0][0].DataSize = shortData;
    d->SpanTable[1][0].DataSize = r.dataSectors;
    d->TaskKind = 0;
  });
  r.FillMembersDifferently();
  const std::vector<uint8_t> beyond = Peek(r.rig, 1, r.dataStart + shortData, 8);
  DataWrites first(r, 1), second(r, 2);
  EXPECT_EQ(RunZero(r), TV_TASK_COMPLETED);
  EXPECT_EQ(r.Data(1, 0, shortData), std::vector<uint8_t>(shortData * 512, 0));
  EXPECT_EQ(r.Data(2), std::vector<uint8_t>(r.dataSectors * 512, 0));
  EXPECT_EQ(Peek(r.rig, 1, r.dataStart + shortData, 8), beyond) << "nothing past the short element's data";
  for (const auto& [offset, count] : first.writes) EXPECT_LE(offset + count, shortData);
  EXPECT_EQ(second.writes.size(), r.dataSectors / 256);
  r.rig.Disk(1).WatchWrites(nullptr);
  r.rig.Disk(2).WatchWrites(nullptr);
}

// The Zero waits its priority's delay before its first piece and every 81920 pieces (655360 on
// 4K), 10 GiB (80 GiB) into each member. The task is cut off by a power cut in its first region,
// whose checkpoint is then moved to the region that holds the 10 GiB piece, as if the task had
// run that far (the members' media stay sparse); after the restart it resumes there, waits the
// delay before that piece's writes and before no other piece's, with its progress as it goes.
TEST_P(ZeroDriver, WaitsThePriorityDelayAtTheFirstPieceAndEveryPauseIntervalOnly) {
  const uint32_t sector = GetParam();
  const uint64_t interval = sector == 512 ? 81920 : 655360, z = 0x20000 / sector, mib = kMiB / sector;
  const uint64_t shareMiB = interval * z / mib + 1;  // a MiB past the piece
  DriverRig r(kMirror, sector, shareMiB, 0, static_cast<uint32_t>(shareMiB + 600));
  const uint64_t region = 0x6400000 / sector, at = interval * z;
  const uint64_t resumeAt = at / region * region;
  ASSERT_GT(at, resumeAt) << "the piece lies inside its region";
  const uint64_t capacity = r.array->Capacity;
  constexpr uint32_t kPriority = 75;
  const uint32_t delayMs = TV_TaskPriorityDelay(kPriority);
  ASSERT_EQ(delayMs, 300u);
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[1]->Priority = kPriority; });
  const uint64_t delay = delayMs * 1000ull, tick = 30000;  // the core's timers run on a 30 ms tick
  int64_t firstWrite = -1;
  r.rig.Disk(1).WatchWrites([&](uint64_t lba, uint64_t) {
    if (lba == r.dataStart && firstWrite < 0) firstWrite = static_cast<int64_t>(r.rig.loop().Now());
  });
  ZeroUntilItsFirstRegion(r);
  const int64_t entered = static_cast<int64_t>(r.rig.loop().Now());
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return firstWrite >= 0; }));
  EXPECT_GE(firstWrite - entered, static_cast<int64_t>(delay)) << "the first piece waits the delay";
  PowerCut(r.rig);
  MoveZeroCheckpoint(r, resumeAt, std::min(region, capacity - resumeAt));
  const std::vector<uint8_t> garbage(2 * z * sector, 0x5A);
  r.rig.Disk(2).Poke(r.dataStart + at - z, 2 * z, garbage.data());
  // Each data write member 1 takes: its offset, the virtual time it came and the task's progress.
  struct Write {
    uint64_t offset, when;
    uint32_t progress;
  };
  std::vector<Write> writes;
  r.rig.Disk(1).WatchWrites([&](uint64_t lba, uint64_t count) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    if (lba >= r.dataStart && lba < r.dataStart + r.dataSectors && count == z)
      writes.push_back({lba - r.dataStart, r.rig.loop().Now(), d ? d->Progress : 0});
  });
  StartAgain(r.rig, true);  // a cold start: only the task-log sector tells where the task was
  ASSERT_TRUE(r.RunUntilIdle());
  r.rig.Disk(1).WatchWrites(nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
  ASSERT_EQ(writes.size(), (r.dataSectors - resumeAt) / z) << "from the checkpoint to the end, once each";
  for (size_t i = 0; i < writes.size(); i++) {
    const Write& w = writes[i];
    ASSERT_EQ(w.offset, resumeAt + i * z) << i;
    EXPECT_EQ(w.progress, std::min<uint64_t>(100000, w.offset / (capacity / 100000)))
        << "progress from the pieces done, at " << w.offset;
    if (i == 0) continue;
    const uint64_t gap = w.when - writes[i - 1].when;
    if (w.offset == at) {
      EXPECT_GE(gap, delay) << "the priority's delay before the piece";
      EXPECT_LT(gap, delay + tick + 10000) << "and only that";
    } else {
      EXPECT_LT(gap, 10000u) << "no pause before the piece at " << w.offset;
    }
  }
  EXPECT_EQ(Peek(r.rig, 2, r.dataStart + at - z, 2 * z), std::vector<uint8_t>(2 * z * sector, 0));
}

// A Zero on a volume resumed after a power cut from a checkpoint moved past its first region: the
// element offset it resumes at is the one the regions before reached (the elements that still
// reach an offset share its logical sectors), also past the end of a shorter element.
struct VolumeResumeCase {
  const char* name;
  uint64_t shortMiB;   // the first element's data; the second holds 12 MiB
  uint64_t resumeMiB;  // the checkpoint's region start, logical
  uint64_t regionMiB;  // and its count
  uint64_t fromMiB;    // the element offset that region starts at
};

class ZeroDriverVolumeResumed : public ::testing::TestWithParam<VolumeResumeCase> {};

TEST_P(ZeroDriverVolumeResumed, GoesOnFromTheElementOffsetTheRegionsBeforeReached) {
  const VolumeResumeCase& c = GetParam();
  DriverRig r(Shape{TV_LEVEL_VOLUME, 2, 1}, 512, 12);
  const uint64_t mib = kMiB / 512, shortData = c.shortMiB * mib, from = c.fromMiB * mib;
  cfgtest::OnCore(r.rig, [&] {
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    d->SpanTable[0][0].DataSize = shortData;
    d->Capacity = shortData + r.dataSectors;
  });
  // Bytes of their own from a little below that offset to each element's end.
  const uint64_t below = from - 8;
  const std::vector<uint8_t> garbage((r.dataSectors - below) * 512, 0x5A);
  for (uint32_t drive = 1; drive <= 2; drive++)
    r.rig.Disk(drive).Poke(r.dataStart + below, r.dataSectors - below, garbage.data());
  ZeroUntilItsFirstRegion(r);
  PowerCut(r.rig);
  MoveZeroCheckpoint(r, c.resumeMiB * mib, c.regionMiB * mib);
  std::vector<uint64_t> lowest(2, ~0ull);
  for (uint32_t drive = 1; drive <= 2; drive++)
    r.rig.Disk(drive).WatchWrites([&, drive](uint64_t lba, uint64_t) {
      if (lba >= r.dataStart && lba < r.dataStart + r.dataSectors)
        lowest[drive - 1] = std::min(lowest[drive - 1], lba - r.dataStart);
    });
  StartAgain(r.rig, true);
  EXPECT_TRUE(r.RunUntilIdle()) << c.name;
  for (uint32_t drive = 1; drive <= 2; drive++) r.rig.Disk(drive).WatchWrites(nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED) << c.name;
  const auto zeros = [](uint64_t sectors) { return std::vector<uint8_t>(sectors * 512, 0); };
  EXPECT_EQ(lowest[1], from) << c.name << ": the long element from the offset reached";
  EXPECT_TRUE(r.Data(2, from, r.dataSectors - from) == zeros(r.dataSectors - from)) << c.name << ": to its end";
  EXPECT_TRUE(r.Data(2, below, 8) == std::vector<uint8_t>(8 * 512, 0x5A)) << c.name << ": nothing below it";
  if (from < shortData) {
    EXPECT_EQ(lowest[0], from) << c.name;
    EXPECT_TRUE(r.Data(1, from, shortData - from) == zeros(shortData - from)) << c.name;
  } else {
    EXPECT_EQ(lowest[0], ~0ull) << c.name << ": the short element is not written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroDriverVolumeResumed,
    ::testing::Values(VolumeResumeCase{"equal elements, at the second region", 12, 20, 4, 10},
                      VolumeResumeCase{"past the end of the shorter element", 11, 22, 1, 11}));

// ---- Zeroing a range, renewing the signature ----------------------------------------------------

uint32_t CallWith(DriverRig& r, void (*entry)(TV_IOC*), uint64_t lba, uint32_t count) {
  cfgtest::CoreIoc ioc(r.rig);
  ioc->DeviceKey = ioc->Handle = 1;
  ioc->Lba = lba;
  ioc->SectorCount = count;
  return ioc.Run(entry);
}

TEST_P(Sectors, ZeroLogicalRangeZeroesTheFirst16KiBOnEveryCopy) {
  const uint32_t sector = GetParam(), count = 16384 / sector;
  DriverRig r(kMirror, sector, 1);
  r.FillMembersDifferently();
  const std::vector<uint8_t> after = r.Data(2, count, 1);
  EXPECT_EQ(CallWith(r, TV_ZeroLogicalRange, 0, count), TV_STATUS_SUCCESS);
  for (uint32_t drive = 1; drive <= 2; drive++)
    EXPECT_EQ(r.Data(drive, 0, count), std::vector<uint8_t>(16384, 0)) << drive;
  EXPECT_EQ(r.Data(2, count, 1), after) << "nothing beyond the range";
  EXPECT_EQ(CallWith(r, TV_ZeroLogicalRange, 0, 18 * 16384 / sector), TV_STATUS_INVALID_REQUEST)
      << "more than one segment of buffers";
  EXPECT_EQ(CallWith(r, TV_ZeroLogicalRange, r.array->Capacity - 1, 2), TV_STATUS_INVALID_REQUEST)
      << "past the capacity";
}

TEST_P(Sectors, RenewDiskSignatureChangesOnlyTheSignatureOfABootRecord) {
  const uint32_t sector = GetParam();
  DriverRig r(kMirror, sector, 1);
  std::vector<uint8_t> zero(sector);
  for (size_t i = 0; i < zero.size(); i++) zero[i] = static_cast<uint8_t>(i * 13);
  for (uint32_t drive = 1; drive <= 2; drive++) r.rig.Disk(drive).Poke(r.dataStart, 1, zero.data());
  EXPECT_EQ(CallWith(r, TV_RenewDiskSignature, 0, 1), TV_STATUS_SUCCESS) << "no boot mark";
  EXPECT_EQ(r.Data(1, 0, 1), zero) << "left untouched";
  zero[510] = 0x55, zero[511] = 0xAA;
  for (uint32_t drive = 1; drive <= 2; drive++) r.rig.Disk(drive).Poke(r.dataStart, 1, zero.data());
  std::vector<uint32_t> signatures;
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(CallWith(r, TV_RenewDiskSignature, 0, 1), TV_STATUS_SUCCESS);
    const std::vector<uint8_t> now = r.Data(1, 0, 1);
    EXPECT_EQ(r.Data(2, 0, 1), now) << "both copies";
    for (size_t i = 0; i < now.size(); i++) {
      if (i >= 440 && i < 444) continue;
      ASSERT_EQ(now[i], zero[i]) << "byte " << i;
    }
    signatures.push_back(rec::Get32(now.data() + 440));
  }
  EXPECT_NE(signatures[0], rec::Get32(zero.data() + 440));
  EXPECT_NE(signatures[1], signatures[0]) << "a new value each time";
  // No memory for the sector's copy: nothing written, and the caller is told.
  const std::vector<uint8_t> before = r.Data(1, 0, 1);
  {
    HeapExhausted exhausted(r.rig);
    EXPECT_EQ(CallWith(r, TV_RenewDiskSignature, 0, 1), TV_STATUS_NO_MEMORY);
  }
  EXPECT_EQ(r.Data(1, 0, 1), before);
}

// ---- The data mover ------------------------------------------------------------------------------

// A two-way mirror whose second copy failed, and by hand the restore target the target builder
// makes: the mirror with a spare extent on disk 3 in the failed element's place, `grow` sectors
// larger than the source. The restore is handed to the task start; the engine runs the data mover.
// With `fresh` the target's first copy moves to disk 4 too: no disk is shared with the source.
void PrepareRestore(DriverRig& r, uint64_t grow, bool fresh = false) {
  cfgtest::OnCore(r.rig, [&] {
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    d->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
    d->State = TV_LD_CRITICAL;
    TV_CoreLogicalDevice* t = TV_AllocLogicalDevice(1, 2, 1, 0);
    ASSERT_NE(t, nullptr);
    TV_LdCopy(t, d);
    TV_CoreLogicalElement& spare = t->SpanTable[0][1];
    const TV_CorePhysicalDevice* disk = DiskRecord(3);
    spare.Key.DeviceId = disk->DeviceId;
    spare.Key.DeviceHandle = disk->DeviceHandle;
    spare.Key.SubId = disk->SubId;
    spare.Flags = 0;
    if (fresh) {
      const TV_CorePhysicalDevice* other = DiskRecord(4);
      TV_CoreLogicalElement& first = t->SpanTable[0][0];
      first.Key.DeviceId = other->DeviceId;
      first.Key.DeviceHandle = other->DeviceHandle;
      first.Key.SubId = other->SubId;
    }
    for (uint32_t e = 0; e < 2; e++) t->SpanTable[0][e].DataSize += grow;
    t->Capacity = d->Capacity + grow;
    t->State = TV_LD_NORMAL;
    t->TransformPartner = nullptr;
    d->TransformPartner = t;
    d->TaskKind = d->TaskNext = t->TaskNext = TV_TASK_RESTORE;
    d->TransformFlags |= 0x241;
    d->Watermark = 0;
    d->RegionSize = TV_RegionSize(d, d);
  });
}

uint32_t RunRestore(DriverRig& r, uint64_t grow) {
  PrepareRestore(r, grow);
  return r.Run(0, TV_REQUEST_RESTORE_ANY);
}

// The spare receives the member's data; past the smaller source's capacity zeros are written, the
// last step cut at the region end.
TEST_P(Sectors, RestoreMovesTheMembersDataOntoTheSpare) {
  const uint32_t sector = GetParam();
  DriverRig r(kMirror, sector, 1, 1);
  r.FillMembersDifferently();
  const uint64_t source = r.array->Capacity, grow = sector == 512 ? 1000 : 125;
  std::vector<uint8_t> garbage((grow + 8) * sector, 0x77);
  r.rig.Disk(3).Poke(r.dataStart + source, grow + 8, garbage.data());
  const std::vector<uint8_t> member = r.Data(1, 0, source);
  cfgtest::EventRecorder events;
  EXPECT_EQ(RunRestore(r, grow), TV_TASK_COMPLETED);
  EXPECT_EQ(Count(events, 1017), 1u);
  EXPECT_EQ(Count(events, 1018), 1u);
  EXPECT_EQ(r.Data(3, 0, source), member) << "the spare holds the member's data";
  EXPECT_EQ(r.Data(3, source, grow), std::vector<uint8_t>(grow * sector, 0)) << "zeros past the source";
  EXPECT_EQ(r.Data(3, source + grow, 8), std::vector<uint8_t>(8 * sector, 0x77)) << "nothing past the target";
  const TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(now->SpanTable[0][1].Key.DeviceHandle, DiskRecord(3)->DeviceHandle) << "the target took the slot";
  EXPECT_EQ(now->Capacity, source + grow);
}

// A medium error on the only copy no longer ends the restore: the sectors no member gives are marked
// unreadable on the spare and named in the event log, and the rest of the member's data moves.
TEST(DataMover, AMediumErrorOnTheSourceIsMarkedOnTheSpareAndTheRestoreEnds) {
  DriverRig r(kMirror, 512, 1, 1);
  r.FillMembersDifferently();
  const uint64_t source = r.array->Capacity;
  const std::vector<uint8_t> member = r.Data(1, 0, source);
  BadSectors(r, 1, 300, 2);
  cfgtest::EventRecorder events;
  EXPECT_EQ(RunRestore(r, 0), TV_TASK_COMPLETED);
  EXPECT_EQ(Count(events, 1137), 0u) << "no medium-error end";
  EXPECT_EQ(Count(events, 1018), 1u) << "completed";
  EXPECT_GE(Count(events, 1056), 1u) << "the lost sectors are named";
  uint64_t first = 0;
  EXPECT_TRUE(r.rig.Disk(3).Uncorrectable(r.dataStart + 300, 2, &first));
  EXPECT_EQ(first, r.dataStart + 300);
  EXPECT_FALSE(r.rig.Disk(3).Uncorrectable(r.dataStart, 300, &first)) << "nothing before them marked";
  EXPECT_FALSE(r.rig.Disk(3).Uncorrectable(r.dataStart + 302, source - 302, &first)) << "nothing after";
  EXPECT_EQ(r.Data(3, 0, 300), r.Data(1, 0, 300));
  EXPECT_EQ(r.Data(3, 302, source - 302), std::vector<uint8_t>(member.begin() + 302 * 512, member.end()));
}

// A restore whose logs did not outlive the stop (none in the logging area, the task-log sector zero)
// is started again from the beginning by the restart when its target still restores the missing
// element, and is removed when the target misses it too.
TEST(DataMover, ARestoreWithoutALogStartsAgainOrIsRemoved) {
  for (bool restores : {true, false}) {
    SCOPED_TRACE(restores ? "the target restores the element" : "the target misses it too");
    DriverRig r(kMirror, 512, 1, 1);
    r.FillMembersDifferently();
    const std::vector<uint8_t> member = r.Data(1, 0, r.array->Capacity);
    PrepareRestore(r, 0);
    if (!restores) cfgtest::OnCore(r.rig, [&] { r.array->TransformPartner->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED; });
    ASSERT_EQ(r.array->pTaskLog, nullptr);
    cfgtest::EventRecorder events;
    Call(r.rig, TV_RestartTask, 1);
    ASSERT_TRUE(r.rig.loop().RunUntil([] {
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      return d && d->TaskMarker == 0 && !d->TransformPartner && pConfigWriteLockOwner == nullptr;
    }));
    const TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
    EXPECT_EQ(Count(events, 1018), restores ? 1u : 0u);
    if (restores) {
      EXPECT_EQ(Count(events, 1017), 1u) << "started afresh";
      EXPECT_EQ(r.Data(3, 0, now->Capacity), member) << "the spare holds the member's data";
      EXPECT_EQ(now->SpanTable[0][1].Key.DeviceHandle, DiskRecord(3)->DeviceHandle) << "the target took the slot";
    } else {
      EXPECT_EQ(Count(events, 1017), 0u) << "nothing started";
      EXPECT_EQ(now->TaskKind, 0u);
      EXPECT_TRUE(now->SpanTable[0][1].Flags & TV_ELEMENT_FAILED) << "the array keeps its failed element";
    }
  }
}

// The buffers of the data mover are zeroed without the 16 KiB block too.
TEST(DataMover, ZeroMoveBuffersZeroesWithoutItsBlock) {
  DriverRig r(kMirror, 512, 1);
  cfgtest::OnCore(r.rig, [&] {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ASSERT_EQ(TV_FillSglCacheBuffers(&ioc->SgList, 3, 0), 3u);
    for (uint32_t i = 0; i < 3; i++) memset(reinterpret_cast<void*>(ioc->SgList.Entries[i].Address), 0xAB, 16384);
    std::vector<void*> blocks;
    for (uint32_t size = 1u << 24; size >= 8; size /= 2)
      while (void* p = TV_MALLOC(size)) blocks.push_back(p);
    TV_ZeroMoveBuffers(ioc);
    for (void* p : blocks) TV_FREE(p);
    for (uint32_t i = 0; i < 3; i++) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(ioc->SgList.Entries[i].Address);
      EXPECT_TRUE(std::all_of(b, b + 16384, [](uint8_t x) { return x == 0; })) << i;
    }
    TV_FreeSglCacheBuffers(&ioc->SgList);
    TV_FreeIoc(ioc);
  });
}

INSTANTIATE_TEST_SUITE_P(Drivers, Sectors, ::testing::Values(512u, 4096u));

}  // namespace

// ---- RAID5 medium errors -----------------------------------------------------------------------

class ParityMediumError : public ::testing::TestWithParam<uint32_t> {};

// A data unit that cannot be read is rebuilt from the rest of its row before the row is written
// back: on a consistent RAID5 every member image afterwards holds exactly what it held before the
// bad sectors appeared, and the bad sectors are gone (rewritten). One unit per row, every member.
TEST_P(ParityMediumError, TheUnreadableUnitIsRebuiltFromTheRow) {
  DriverRig r(kRaid5, 512, 1);
  r.FillMembersDifferently();
  ASSERT_EQ(r.Run(TV_REQUEST_CREATE), TV_TASK_COMPLETED);
  std::vector<std::vector<uint8_t>> before;
  for (uint32_t drive = 1; drive <= r.Drives(); drive++) before.push_back(r.Data(drive));
  for (uint32_t drive = 1; drive <= r.Drives(); drive++) BadSectors(r, drive, 100 + 400 * drive, 3);
  cfgtest::EventRecorder events;
  EXPECT_EQ(r.Run(GetParam()), TV_TASK_COMPLETED);
  EXPECT_EQ(Count(events, 1056), 0u) << "every unit could be rebuilt";
  // The task rewrites a row it could not read (1134); a data read the array rebuilt from parity
  // has its bad sectors rewritten by its own repair (1130) first.
  EXPECT_GE(Count(events, 1134) + Count(events, 1130), 1u);
  for (uint32_t drive = 1; drive <= r.Drives(); drive++)
    EXPECT_TRUE(r.Data(drive) == before[drive - 1]) << "member " << drive;
  for (uint32_t drive = 1; drive <= r.Drives(); drive++) {
    std::vector<uint8_t> buffer(3 * r.sector);
    EXPECT_TRUE(r.rig.Disk(drive).Read(r.dataStart + 100 + 400 * drive, 3, buffer.data()).ok())
        << "member " << drive << " rewritten";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParityMediumError, ::testing::Values(TV_REQUEST_CHECK, TV_REQUEST_CREATE));

namespace {

// The formats of the core's diagnostics while alive.
struct MoverPrints {
  MoverPrints() : saved(TV_Services->OsDebugPrint) {
    self = this;
    TV_Services->OsDebugPrint = Print;
  }
  ~MoverPrints() {
    TV_Services->OsDebugPrint = saved;
    self = nullptr;
  }
  uint32_t Count(const std::string& format) const { return static_cast<uint32_t>(std::count(seen.begin(), seen.end(), format)); }
  static uint32_t Print(const char* format, ...) {
    if (self) self->seen.emplace_back(format);
    return 1;
  }
  static inline MoverPrints* self = nullptr;
  decltype(TV_OsServices::OsDebugPrint) saved;
  std::vector<std::string> seen;
};

// Both copies of the target refuse a step's write: the write is tried once more, then the mover
// reports "Write IO error" and ends the region with the write's status. The restore fails with its
// event and stops, not completed; the array keeps its surviving copy and its data.
TEST(DataMoverWrites, AWriteThatFailsAgainEndsTheRegion) {
  DriverRig r(kMirror, 512, 1, 2);
  r.FillMembersDifferently();
  const std::vector<uint8_t> member = r.Data(1, 0, r.array->Capacity);
  for (uint32_t drive : {3u, 4u}) r.rig.Disk(drive).AddMediumError({r.dataStart + 100, 8, dev::FaultOp::kWrite, false});
  cfgtest::EventRecorder events;
  MoverPrints prints;
  PrepareRestore(r, 0, true);
  EXPECT_EQ(r.Run(0, TV_REQUEST_RESTORE_ANY), TV_TASK_NOT_COMPLETED);
  EXPECT_EQ(prints.Count("TV_MoveDataNextRegion: Write IO error\n"), 1u) << "one retry, then the message";
  EXPECT_GE(Count(events, 1019), 1u) << "the restore failed";
  EXPECT_EQ(Count(events, 1018), 0u) << "not completed";
  // A restore that fails stops: its target, offline now, stays for a removal or a later resume.
  const TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->TaskMarker, 0u) << "nothing runs";
  ASSERT_NE(now->TransformPartner, nullptr);
  EXPECT_EQ(now->TransformPartner->State, TV_LD_OFFLINE);
  EXPECT_EQ(now->State, TV_LD_CRITICAL);
  EXPECT_EQ(now->SpanTable[0][0].Key.DeviceHandle, DiskRecord(1)->DeviceHandle) << "the surviving copy stays";
  EXPECT_EQ(now->SpanTable[0][0].Flags & TV_ELEMENT_FAILED, 0u);
  EXPECT_EQ(r.Data(1, 0, now->Capacity), member) << "the source's data is untouched";
}

}  // namespace

namespace {

// ---- RAID5 Create over a sector no member can give -----------------------------------------------

// Two members of a 1x4 RAID5 with a bad sector at the same place, so the array cannot read that
// sector of the row nor rebuild it. Create reports it (1056 with its position) and still
// makes the parity of the rest of the row from what the members hold: every other sector of every
// row is consistent afterwards, never stale buffer bytes; the members' data is untouched.
TEST(ParityUnrecoverable, CreateKeepsTheRestOfTheRowConsistent) {
  for (uint64_t offset : {300u, 1000u}) {
    SCOPED_TRACE(offset);
    DriverRig r(kRaid5, 512, 1);
    r.FillMembersDifferently();
    BadSectors(r, 1, offset, 1);
    BadSectors(r, 2, offset, 1);
    cfgtest::EventRecorder events;
    EXPECT_EQ(r.Run(TV_REQUEST_CREATE), TV_TASK_COMPLETED);
    EXPECT_GE(Count(events, 1056), 1u) << "the sector is reported";
    std::vector<uint8_t> sum(r.dataSectors * r.sector, 0);
    for (uint32_t drive = 1; drive <= r.Drives(); drive++) {
      const std::vector<uint8_t> d = r.Data(drive);
      for (size_t i = 0; i < sum.size(); i++) sum[i] ^= d[i];
    }
    uint64_t inconsistent = 0;
    for (uint64_t s = 0; s < r.dataSectors; s++)
      if (s != offset && !std::all_of(sum.begin() + s * r.sector, sum.begin() + (s + 1) * r.sector,
                                      [](uint8_t b) { return b == 0; }))
        inconsistent++;
    EXPECT_EQ(inconsistent, 0u) << "sectors of the members whose parity is not their data's";
  }
}

}  // namespace

namespace {

// A consistent two-way mirror whose first copy grows bad sectors: Create takes those sectors from the
// second copy, rewrites them on the first and keeps both copies' data as they were. With the same
// sectors bad on both copies the step is passed over: nothing stale is written on either.
TEST(MirrorCreateMediumError, TheOtherCopyGivesTheStep) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "bad on both copies" : "bad on the first copy");
    DriverRig r(kMirror, 512, 1);
    r.FillMembersDifferently();
    ASSERT_EQ(r.Run(TV_REQUEST_CREATE), TV_TASK_COMPLETED);
    const std::vector<uint8_t> before = r.Data(2);
    ASSERT_EQ(r.Data(1), before);
    BadSectors(r, 1, 600, 8);
    if (both) BadSectors(r, 2, 600, 8);
    EXPECT_EQ(r.Run(TV_REQUEST_CREATE), TV_TASK_COMPLETED);
    EXPECT_EQ(r.Data(2), before) << "the second copy is untouched";
    EXPECT_EQ(r.Data(1), before) << "the first copy holds the data";
    std::vector<uint8_t> buffer(8 * r.sector);
    EXPECT_EQ(r.rig.Disk(1).Read(r.dataStart + 600, 8, buffer.data()).ok(), !both)
        << "rewritten only when a copy gave the step";
  }
}

}  // namespace

namespace {

// A RAID10 whose first span lost its first member before Create runs: nothing can be read for
// that span's rows, so its surviving copy keeps the data it holds; the other span is still made
// equal to its first member.
TEST(MirrorCreateFailedMember, TheSpanMissingAMemberIsPassedOver) {
  DriverRig r(kRaid10, 512, 1);
  r.FillMembersDifferently();
  const std::vector<uint8_t> survivor = r.Data(r.Drive(0, 1)), source = r.Data(r.Drive(1, 0));
  r.rig.Disk(r.Drive(0, 0)).SetFailed(true);
  r.Run(TV_REQUEST_CREATE);
  EXPECT_TRUE(r.Data(r.Drive(0, 1)) == survivor) << "the survivor of the first span is untouched";
  EXPECT_TRUE(r.Data(r.Drive(1, 1)) == source) << "the second span is copied";
}

}  // namespace

namespace {

// A mirror over two SATA disks or two NVMe namespaces whose first copy cannot read one sector 40
// sectors into the Check's first transfer; the drive's position event that follows the read
// error (1047, 1052) and what the Check makes of it.
struct MediumRun {
  uint64_t dataStart = 0;
  std::vector<uint64_t> positions;  // of the 1052 events that follow a 1047
  uint32_t status = 0, repairs = 0;
  bool copiesEqual = false;
};

// `logFault` (NVMe only) hits every Get Log Page on nvme0's admin queue.
MediumRun CheckOverABadSector(bool nvme, uint32_t sector, const char* sataPreset = "",
                              const dev::NvmeCommandFault* logFault = nullptr) {
  iotest::RigOptions o = Options(nvme ? 1 : 2, sector);
  o.diskPreset = sataPreset;
  for (int i = 0; nvme && i < 2; i++) {
    iotest::NVMeSpec n;
    n.name = "nvme" + std::to_string(i);
    n.namespaces[0].mib = 1024;
    n.namespaces[0].sector = sector;
    o.nvme.push_back(n);
  }
  StoreRig rig(o);
  const std::vector<uint32_t> drives = nvme ? std::vector<uint32_t>{2, 3} : std::vector<uint32_t>{1, 2};
  MakeMembers(rig, drives);
  Plan plan;
  plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = drives, plan.shareMiB = 1;
  TV_CoreLogicalDevice* array = Install(rig, plan);
  cfgtest::OnCore(rig, [&] {
    TV_LdSetLevelRoutines(array);
    TV_LdSelectIoDispatch(1);
  });
  MediumRun run;
  run.dataStart = array->SpanTable[0][0].DataStart;
  const uint64_t sectors = array->SpanTable[0][0].DataSize;
  rig.Disk(drives[0]).AddMediumError({run.dataStart + 40, 1, dev::FaultOp::kRead, true});
  if (logFault) dynamic_cast<dev::NvmeController&>(*rig.server().Function("nvme0")).AddFault(*logFault);
  cfgtest::EventRecorder events;
  EXPECT_EQ(StartTask(rig, TV_REQUEST_CHECK, TV_REQUEST_CODE), TV_STATUS_SUCCESS);
  EXPECT_TRUE(rig.loop().RunUntil([] {
    return TV_CoreLogicalDeviceTable[1]->TaskMarker == 0 && pConfigWriteLockOwner == nullptr;
  }));
  for (size_t i = 0; i + 1 < events.events.size(); i++)
    if (events.events[i].code == 1047 && events.events[i + 1].code == 1052) run.positions.push_back(events.events[i + 1].a1);
  run.status = TV_CoreLogicalDeviceTable[1]->TaskStatus;
  run.repairs = TV_CoreLogicalDeviceTable[1]->RepairCount;
  run.copiesEqual = Peek(rig, drives[0], run.dataStart, sectors) == Peek(rig, drives[1], run.dataStart, sectors);
  return run;
}

// A member names the sector its read failed at (a SATA drive in the NCQ error log, or in the
// register FIS of a command without NCQ; an NVMe drive in its error information log): the
// position event names that sector, not the transfer's start. The Check rewrites the sector from
// the other copy either way.
TEST(DirectMediumError, TheDrivesPositionEventNamesTheFailedSectorWhereTheDeviceGivesIt) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    const MediumRun sata = CheckOverABadSector(false, sector);
    const MediumRun unqueued = CheckOverABadSector(false, sector, "no-ncq");
    const MediumRun nvme = CheckOverABadSector(true, sector);
    for (const MediumRun* run : {&sata, &unqueued, &nvme}) {
      EXPECT_EQ(run->status, TV_TASK_COMPLETED);
      EXPECT_EQ(run->repairs, 1u);
      EXPECT_TRUE(run->copiesEqual);
      ASSERT_FALSE(run->positions.empty());
    }
    EXPECT_EQ(sata.positions[0], sata.dataStart + 40) << "the failed sector, from the NCQ error log";
    EXPECT_EQ(unqueued.positions[0], unqueued.dataStart + 40) << "the failed sector, from the register FIS";
    EXPECT_EQ(nvme.positions[0], nvme.dataStart + 40) << "the failed sector, from the error information log";
  }
}

// An NVMe drive whose error log cannot be read (the read fails, or is never answered and the
// command time-out resets the controller): the failed read still ends, its event names the
// transfer's start, and the Check goes on as before.
TEST(DirectMediumError, AnNVMeErrorLogThatCannotBeReadLeavesTheTransfersStart) {
  struct Case {
    const char* name;
    dev::NvmeFaultAction action;
  };
  for (const Case& c : {Case{"the log read fails", dev::NvmeFaultAction::kStatus},
                        Case{"the log read is never answered", dev::NvmeFaultAction::kDrop}}) {
    SCOPED_TRACE(c.name);
    dev::NvmeCommandFault fault;
    fault.queue = 0;
    fault.opcode = NVME_ADMIN_GET_LOG_PAGE;
    fault.count = 0;
    fault.action = c.action;
    fault.sct = 0, fault.sc = 0x06, fault.dnr = true;  // internal error
    const MediumRun run = CheckOverABadSector(true, 512, "", &fault);
    EXPECT_EQ(run.status, TV_TASK_COMPLETED);
    EXPECT_EQ(run.repairs, 1u);
    EXPECT_TRUE(run.copiesEqual);
    ASSERT_FALSE(run.positions.empty());
    EXPECT_EQ(run.positions[0], run.dataStart) << "the transfer's start";
  }
}

}  // namespace
