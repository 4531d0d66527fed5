// The write-back cache seen from the host on the emulated server: a RAID1 and a RAID0 whose
// records ask for write-back caching; host writes acknowledged before the members see them; the
// lazy writer destaging them once the core goes idle and past the dirty-buffer threshold; the
// merge read of a partly valid line and its per-sector fallback; SHUTDOWN and the adapter's stop
// leaving no dirty line behind; and host requests admitted tick after tick.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/platform.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"
#include "tv/write_lock.h"

namespace {

using iotest::ArraySpec;
using iotest::Placement;
using iotest::Rig;
using iotest::RigOptions;

constexpr uint32_t kMirror = 1, kStripe = 2;  // handles

ArraySpec Mirror() {
  ArraySpec a;
  a.handle = kMirror, a.copies = 2, a.drives = {1, 2};
  a.cacheSetting = TV_CACHE_WRITE_BACK;
  return a;
}

ArraySpec Stripe() {
  ArraySpec a;
  a.handle = kStripe, a.spans = 2, a.drives = {3, 4};
  a.cacheSetting = TV_CACHE_WRITE_BACK;
  return a;
}

// A write-back RAID1 on drives 1 and 2 and a write-back RAID0 on drives 3 and 4.
RigOptions TwoArrays(uint32_t sector, const std::string& folder = "") {
  RigOptions o;
  o.disks = 4;
  o.sectorSize = sector;
  o.diskMiB = 16;
  o.folder = folder;
  if (!folder.empty()) {  // write caches on: a power cut drops what they hold
    o.diskPreset = "";
    o.memberCachesOn = true;
  }
  o.arrays = {Mirror(), Stripe()};
  return o;
}

uint32_t LineSectors(uint32_t sector) { return sector == 4096 ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS; }

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data(bytes);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

// One member transfer: drive, member sector, count.
struct Piece {
  uint32_t drive;
  uint64_t lba, count;
  bool operator==(const Piece&) const = default;
};

std::string Describe(const std::vector<Piece>& pieces) {
  std::string s;
  for (const Piece& p : pieces)
    s += "drive " + std::to_string(p.drive) + " " + std::to_string(p.lba) + "+" + std::to_string(p.count) + "\n";
  return s;
}

// The writes the member disks take inside the arrays' data (metadata and touched maps lie
// before it), in arrival order.
struct DataWrites {
  Rig& rig;
  std::vector<Piece> seen;
  DataWrites(Rig& r, const std::vector<ArraySpec>& arrays, uint64_t dataSectors) : rig(r) {
    for (const ArraySpec& a : arrays)
      for (uint32_t drive : a.drives) {
        const uint64_t first = rig.DataStart(a.handle), end = first + dataSectors;
        rig.Disk(drive).WatchWrites([this, drive, first, end](uint64_t lba, uint64_t count) {
          if (lba >= first && lba < end) seen.push_back({drive, lba, count});
        });
      }
  }
  ~DataWrites() {
    for (uint32_t d = 1; d <= 4; d++) rig.Disk(d).WatchWrites(nullptr);
  }
};

// The member transfers that a write of [lba, lba + count) of an array becomes, cut at its lines
// (which are its stripe units), each copy of a span in drive order.
std::vector<Piece> MemberPieces(const Rig& rig, const ArraySpec& a, uint64_t lba, uint64_t count, uint32_t line) {
  std::vector<Piece> out;
  while (count) {
    const uint64_t n = std::min<uint64_t>(count, line - lba % line);
    const Placement p = rig.Place(a, lba);
    for (uint32_t c = 0; c < a.copies; c++) out.push_back({a.drives[p.span * a.copies + c], p.memberLba, n});
    lba += n, count -= n;
  }
  return out;
}

// The battery answer of the adapter layer turns write-back on with the first per-second tick.
void UntilWriteBack(Rig& rig) { ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })); }

bool Clean() { return TV_DirtyLru.Entries == 0 && TV_DestagesInFlight == 0; }

void Write(Rig& rig, uint32_t handle, uint64_t lba, uint32_t count, uint32_t seed) {
  const host::Lun* lun = rig.ArrayLun(handle);
  ASSERT_NE(lun, nullptr) << handle;
  const std::vector<uint8_t> data = Pattern(seed, size_t{count} * lun->sector_size);
  ASSERT_TRUE(rig.host().Write(*lun, lba, count, data.data()).ok()) << handle << " at " << lba;
}

// The host reads the pattern back.
void ExpectRead(Rig& rig, uint32_t handle, uint64_t lba, uint32_t count, uint32_t seed) {
  const host::Lun* lun = rig.ArrayLun(handle);
  ASSERT_NE(lun, nullptr) << handle;
  std::vector<uint8_t> data(size_t{count} * lun->sector_size);
  ASSERT_TRUE(rig.host().Read(*lun, lba, count, data.data()).ok()) << handle << " at " << lba;
  EXPECT_TRUE(data == Pattern(seed, data.size())) << handle << " at " << lba;
}

// The member copies hold the pattern (the media as the disk's cache shows it).
void ExpectOnMembers(Rig& rig, const ArraySpec& a, uint64_t lba, uint32_t count, uint32_t seed, uint32_t sector) {
  const std::vector<uint8_t> want = Pattern(seed, size_t{count} * sector);
  std::vector<uint8_t> got(sector);
  for (uint32_t s = 0; s < count; s++) {
    const Placement p = rig.Place(a, lba + s);
    for (uint32_t c = 0; c < a.copies; c++) {
      rig.Disk(a.drives[p.span * a.copies + c]).Peek(p.memberLba, 1, got.data());
      ASSERT_EQ(0, memcmp(got.data(), want.data() + size_t{s} * sector, sector))
          << "array " << a.handle << " sector " << lba + s << " copy " << c;
    }
  }
}

struct Stretch {
  uint64_t lba;
  uint32_t count;
};

// ---- Write-back and destage --------------------------------------------------------------------

class WriteBackHost : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WriteBackHost, WritesCompleteFirstAndTheLazyWriterWritesOnlyEachLinesDirtyStretch) {
  const uint32_t sector = GetParam(), line = LineSectors(sector);
  Rig rig(TwoArrays(sector));
  UntilWriteBack(rig);
  const std::vector<ArraySpec> arrays = {Mirror(), Stripe()};
  DataWrites writes(rig, arrays, rig.ArrayLun(kMirror)->sectors);
  // Inside one line; across a line end (on the RAID0 also a span change); at the array's end.
  const uint64_t last = rig.ArrayLun(kMirror)->sectors - 3;
  const std::vector<Stretch> stretches = {{5, 8}, {3 * line - 4, 8}, {last, 3}};
  uint32_t seed = 10;
  for (const ArraySpec& a : arrays)
    for (const Stretch& s : stretches) Write(rig, a.handle, s.lba, s.count, seed++);
  EXPECT_EQ(writes.seen, std::vector<Piece>{}) << "acknowledged before any member saw them\n" << Describe(writes.seen);
  EXPECT_EQ(TV_DirtyLru.Entries, 8u) << "four dirty lines in each array";
  seed = 10;
  for (const ArraySpec& a : arrays)
    for (const Stretch& s : stretches) ExpectRead(rig, a.handle, s.lba, s.count, seed++);

  // The delayed flush runs the lazy writer once the core is idle.
  ASSERT_TRUE(rig.loop().RunUntil(Clean));
  std::vector<Piece> want;
  for (const ArraySpec& a : arrays)
    for (const Stretch& s : stretches)
      for (const Piece& p : MemberPieces(rig, a, s.lba, s.count, line)) want.push_back(p);
  std::vector<Piece> got = writes.seen;
  auto order = [](const Piece& x, const Piece& y) { return std::tie(x.drive, x.lba) < std::tie(y.drive, y.lba); };
  std::sort(got.begin(), got.end(), order);
  std::sort(want.begin(), want.end(), order);
  EXPECT_EQ(got, want) << "written:\n" << Describe(got) << "expected:\n" << Describe(want);
  seed = 10;
  for (const ArraySpec& a : arrays)
    for (const Stretch& s : stretches) {
      ExpectOnMembers(rig, a, s.lba, s.count, seed, sector);
      ExpectRead(rig, a.handle, s.lba, s.count, seed++);
    }
}

// Past the dirty-buffer threshold the lazy writer runs from the write path, long before the
// delayed flush would.
TEST_P(WriteBackHost, TheLazyWriterStartsAtTheDirtyBufferThreshold) {
  const uint32_t sector = GetParam(), line = LineSectors(sector);
  Rig rig(TwoArrays(sector));
  UntilWriteBack(rig);
  DataWrites writes(rig, {Mirror()}, rig.ArrayLun(kMirror)->sectors);
  TV_FlushDataDelay = 600000;
  TV_ActiveBuffersLimitLower = 6;
  uint32_t most = 0;
  for (uint32_t i = 0; i < 24; i++) {
    Write(rig, kMirror, i * line, 2, 100 + i);
    most = std::max(most, TV_DirtyLru.BufferCount);
  }
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_DestagesInFlight == 0; }));
  EXPECT_FALSE(writes.seen.empty());
  EXPECT_LE(most, 6u + TV_LazyWriterBatch) << "destage kept the dirty buffers near the threshold";
  EXPECT_LT(TV_DirtyLru.BufferCount, 24u);
  for (uint32_t i = 0; i < 24; i++) ExpectRead(rig, kMirror, i * line, 2, 100 + i);
}

INSTANTIATE_TEST_SUITE_P(Sectors, WriteBackHost, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sector" + std::to_string(info.param); });

// A mirror write marks its region in the array's bitmap, which goes to the first member before
// the write goes on; a write into a region already marked goes on at once.
TEST(MirrorBitmap, OnlyTheFirstWriteIntoARegionWritesTheBitmap) {
  Rig rig(TwoArrays(512));
  uint32_t bitmapWrites = 0;
  const uint64_t dataStart = rig.DataStart(kMirror);
  rig.Disk(1).WatchWrites([&](uint64_t lba, uint64_t) { bitmapWrites += lba < dataStart; });
  Write(rig, kMirror, 0, 8, 1);
  EXPECT_EQ(bitmapWrites, 1u);
  for (uint32_t i = 1; i < 16; i++) Write(rig, kMirror, i * 1000, 8, 1 + i);
  EXPECT_EQ(bitmapWrites, 1u) << "one region of the bitmap covers them all";
  rig.Disk(1).WatchWrites(nullptr);
  for (uint32_t i = 0; i < 16; i++) ExpectRead(rig, kMirror, i * 1000, 8, 1 + i);
}

// ---- Merge reads -------------------------------------------------------------------------------

// Two writes into one line leave a hole between them: destage reads the hole from the member
// first and writes the stretch in one piece; the hole keeps what the member held.
TEST(WriteBackMerge, APartlyValidLineIsReadFirstAndWrittenInOnePiece) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE("sector " + std::to_string(sector));
    const uint32_t line = LineSectors(sector);
    const uint32_t a = line / 16, b = line / 2, n = line / 16;  // dirty [a, a+n) and [b, b+n)
    Rig rig(TwoArrays(sector));
    UntilWriteBack(rig);
    for (const ArraySpec& spec : {Mirror(), Stripe()}) {
      SCOPED_TRACE("array " + std::to_string(spec.handle));
      const uint64_t lineLba = 4 * line;
      // The members hold an older pattern over the whole line.
      const std::vector<uint8_t> old = Pattern(7, size_t{line} * sector);
      const Placement p = rig.Place(spec, lineLba);
      for (uint32_t c = 0; c < spec.copies; c++) rig.Disk(spec.drives[p.span * spec.copies + c]).Poke(p.memberLba, line, old.data());
      DataWrites writes(rig, {spec}, rig.ArrayLun(spec.handle)->sectors);
      std::vector<uint64_t> reads;
      for (uint32_t d : spec.drives) reads.push_back(rig.Disk(d).counters().reads);
      Write(rig, spec.handle, lineLba + a, n, 20);
      Write(rig, spec.handle, lineLba + b, n, 21);
      ASSERT_TRUE(rig.loop().RunUntil(Clean));
      std::vector<Piece> want;
      for (uint32_t c = 0; c < spec.copies; c++) want.push_back({spec.drives[p.span * spec.copies + c], p.memberLba + a, b + n - a});
      EXPECT_EQ(writes.seen, want) << Describe(writes.seen);
      uint64_t readsAfter = 0, readsBefore = 0;
      for (size_t i = 0; i < spec.drives.size(); i++) {
        readsAfter += rig.Disk(spec.drives[i]).counters().reads;
        readsBefore += reads[i];
      }
      EXPECT_GT(readsAfter, readsBefore) << "the hole was read";
      std::vector<uint8_t> want_line = old;
      const std::vector<uint8_t> first = Pattern(20, size_t{n} * sector), second = Pattern(21, size_t{n} * sector);
      std::copy(first.begin(), first.end(), want_line.begin() + size_t{a} * sector);
      std::copy(second.begin(), second.end(), want_line.begin() + size_t{b} * sector);
      std::vector<uint8_t> got(want_line.size());
      for (uint32_t c = 0; c < spec.copies; c++) {
        rig.Disk(spec.drives[p.span * spec.copies + c]).Peek(p.memberLba, line, got.data());
        EXPECT_TRUE(got == want_line) << "copy " << c;
      }
    }
  }
}

// On a RAID0 a merge read that hits a medium error gives up the merge: the dirty sectors go to
// the member one by one and the hole is left as it was.
TEST(WriteBackMerge, AMediumErrorInTheHoleWritesTheDirtySectorsOneByOne) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE("sector " + std::to_string(sector));
    const uint32_t line = LineSectors(sector);
    const uint32_t a = line / 16, b = line / 2, n = 2;
    Rig rig(TwoArrays(sector));
    UntilWriteBack(rig);
    const ArraySpec spec = Stripe();
    const uint64_t lineLba = 5 * line;  // on the second span
    const Placement p = rig.Place(spec, lineLba);
    const uint32_t drive = spec.drives[p.span];
    dev::MediumErrorRange bad;
    bad.first = p.memberLba + (a + b) / 2;
    bad.count = 1;
    rig.Disk(drive).AddMediumError(bad);
    DataWrites writes(rig, {spec}, rig.ArrayLun(spec.handle)->sectors);
    Write(rig, spec.handle, lineLba + a, n, 30);
    Write(rig, spec.handle, lineLba + b, n, 31);
    ASSERT_TRUE(rig.loop().RunUntil(Clean));
    std::vector<Piece> want;
    for (uint32_t s : {a, a + 1, b, b + 1}) want.push_back({drive, p.memberLba + s, 1});
    EXPECT_EQ(writes.seen, want) << Describe(writes.seen);
    ExpectRead(rig, spec.handle, lineLba + a, n, 30);
    ExpectRead(rig, spec.handle, lineLba + b, n, 31);
  }
}

// On a mirror whose first copy can neither read the line nor take its rewrite, the line is read
// from the other copy; the dirty sectors still go over what that copy gave, for a host read of
// the whole line while it is dirty and for its destage.
TEST(WriteBackMerge, AMirrorCopyThatFailsTheReadAndItsRewriteStillGetsTheDirtySectorsMerged) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE("sector " + std::to_string(sector));
    const uint32_t line = LineSectors(sector);
    const uint32_t a = line / 16, b = line / 2, n = line / 16;
    Rig rig(TwoArrays(sector));
    UntilWriteBack(rig);
    const ArraySpec spec = Mirror();
    const uint64_t lineLba = 6 * line;
    const Placement p = rig.Place(spec, lineLba);
    const std::vector<uint8_t> old = Pattern(9, size_t{line} * sector);
    for (uint32_t d : spec.drives) rig.Disk(d).Poke(p.memberLba, line, old.data());
    dev::MediumErrorRange bad;
    bad.first = p.memberLba;
    bad.count = line;
    bad.op = dev::FaultOp::kBoth;
    bad.cleared_by_write = false;
    rig.Disk(spec.drives[0]).AddMediumError(bad);
    Write(rig, spec.handle, lineLba + a, n, 40);
    Write(rig, spec.handle, lineLba + b, n, 41);
    std::vector<uint8_t> want = old;
    const std::vector<uint8_t> first = Pattern(40, size_t{n} * sector), second = Pattern(41, size_t{n} * sector);
    std::copy(first.begin(), first.end(), want.begin() + size_t{a} * sector);
    std::copy(second.begin(), second.end(), want.begin() + size_t{b} * sector);
    const host::Lun* lun = rig.ArrayLun(spec.handle);
    std::vector<uint8_t> got(want.size());
    ASSERT_TRUE(rig.host().Read(*lun, lineLba, line, got.data()).ok());
    EXPECT_TRUE(got == want) << "the read of the dirty line";
    ASSERT_TRUE(rig.loop().RunUntil(Clean));
    rig.Disk(spec.drives[1]).Peek(p.memberLba, line, got.data());
    EXPECT_TRUE(got == want) << "the second copy after the destage";
    ExpectRead(rig, spec.handle, lineLba + a, n, 40);
    ExpectRead(rig, spec.handle, lineLba + b, n, 41);
  }
}

// ---- A copy that hangs under the destage ----------------------------------------------------------

// A mirror's second copy hangs under the destage of a dirty line while a host read, sent to that
// copy, waits for the line: the destage's tries time out, the copy's element fails and is
// committed, and only then does the read go on. It goes to the other copy: the failed one holds
// older data on its media, which the read must never answer.
TEST(WriteBackHungCopy, AReadThatWaitedForTheLineWhileItsCopyFailedReadsTheOtherCopy) {
  Rig rig(TwoArrays(512));
  UntilWriteBack(rig);
  const ArraySpec spec = Mirror();
  const uint64_t lba = 6 * LineSectors(512);
  Write(rig, spec.handle, lba, 16, 50);
  TV_CoreLogicalDeviceTable[kMirror]->PreferredReadCopy = 2;  // reads go to the second copy
  rig.Disk(spec.drives[1]).HangCommands(3);                  // the destage's tries
  const host::Lun* lun = rig.ArrayLun(spec.handle);
  std::vector<uint8_t> got(16 * 512);
  bool sent = false, done = false;
  host::Result read;
  std::function<void()> look = [&] {
    if (!TV_DestagesInFlight) {
      rig.loop().Schedule(1'000, look);
      return;
    }
    sent = true;
    rig.host().Begin(*lun, lba, 16, got.data(), false, [&](const host::Result& r) {
      read = r;
      done = true;
    });
  };
  rig.loop().Schedule(0, look);
  // The lazy writer destages the line: a host flush would hold the read behind it.
  ASSERT_TRUE(rig.host().RunUntil([&] { return sent; })) << "the read came while the destage ran";
  ASSERT_TRUE(rig.host().RunUntil([&] { return done && TV_DriveErrorIoc && !pConfigWriteLockOwner; }));
  const TV_CoreLogicalElement& second = TV_CoreLogicalDeviceTable[kMirror]->SpanTable[0][1];
  EXPECT_EQ(second.Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED), TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)
      << "the hung copy's element failed";
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(got == Pattern(50, got.size())) << "the read gives the write";
}

// ---- A member that refuses the destage ------------------------------------------------------------

struct RefusedCase {
  uint32_t sector;
  bool atStop;  // the adapter's stop destages the line; else the lazy writer
  Rig::Restart how;
  const char* name;
};

class WriteBackRefused : public ::testing::TestWithParam<RefusedCase> {};

// A RAID0 member refuses every write of the array's data after a write was acknowledged from
// the cache: the destage cannot place it, and the array goes offline. It stays offline after an
// orderly restart, the persistent memory kept or lost: it never answers the older data the member
// still holds as good.
TEST_P(WriteBackRefused, ARaid0WhoseMemberRefusesTheDestageNeverReadsOlderDataAsGood) {
  const RefusedCase c = GetParam();
  fixtures::TempDir dir;
  Rig rig(TwoArrays(c.sector, dir / "srv"));
  UntilWriteBack(rig);
  TV_FlushDataDelay = 600000;
  const ArraySpec spec = Stripe();
  const uint64_t lba = 8;
  const Placement p = rig.Place(spec, lba);
  const uint32_t drive = spec.drives[p.span];
  Write(rig, kStripe, lba, 4, 90);
  rig.Disk(drive).AddMediumError({rig.DataStart(kStripe), 1u << 20, dev::FaultOp::kWrite, false});
  if (!c.atStop) {
    TV_FlushDataDelay = 1;
    ASSERT_TRUE(rig.loop().RunUntil(Clean));
    const host::Lun* lun = rig.ArrayLun(kStripe);
    std::vector<uint8_t> data(size_t{4} * c.sector);
    EXPECT_TRUE(!lun || !rig.host().Read(*lun, lba, 4, data.data()).ok()) << "the array went offline";
  }
  ASSERT_TRUE(rig.RestartServer(c.how));
  const host::Lun* lun = rig.ArrayLun(kStripe);
  std::vector<uint8_t> data(size_t{4} * c.sector);
  EXPECT_TRUE(!lun || !rig.host().Read(*lun, lba, 4, data.data()).ok()) << "the array came back with the older data";
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteBackRefused,
                         ::testing::Values(RefusedCase{512, false, Rig::Restart::kStop, "LazyWriter512"},
                                           RefusedCase{4096, false, Rig::Restart::kStopCold, "LazyWriter4KCold"},
                                           RefusedCase{512, true, Rig::Restart::kStop, "Stop512"},
                                           RefusedCase{4096, true, Rig::Restart::kStopCold, "Stop4KCold"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Shutdown and stop -------------------------------------------------------------------------

struct StopCase {
  uint32_t sector;
  bool shutdown;  // a host SHUTDOWN, then a power cut; else the adapter's stop
  const char* name;
};

class WriteBackStop : public ::testing::TestWithParam<StopCase> {};

// With the delayed flush far away every written line is still dirty when the host stops; what
// the stop leaves on the members is all there is after the restart (the data area starts
// zeroed).
TEST_P(WriteBackStop, NoDirtyLineOutlivesTheStopAndARestartReadsEveryWrite) {
  const StopCase c = GetParam();
  fixtures::TempDir dir;
  Rig rig(TwoArrays(c.sector, dir / "srv"));
  UntilWriteBack(rig);
  TV_FlushDataDelay = 600000;
  const uint32_t line = LineSectors(c.sector);
  const std::vector<Stretch> stretches = {{0, 8}, {line - 2, 4}, {7 * line + 3, 2 * line}};
  uint32_t seed = 40;
  for (uint32_t handle : {kMirror, kStripe})
    for (const Stretch& s : stretches) Write(rig, handle, s.lba, s.count, seed++);
  ASSERT_GT(TV_DirtyLru.Entries, 0u);
  if (c.shutdown) {
    ASSERT_TRUE(rig.host().Shutdown(*rig.ArrayLun(kMirror)).ok());
    EXPECT_EQ(TV_DirtyLru.Entries, 0u);
    EXPECT_EQ(TV_DestagesInFlight, 0u);
    seed = 40;
    for (const ArraySpec& a : {Mirror(), Stripe()})
      for (const Stretch& s : stretches) ExpectOnMembers(rig, a, s.lba, s.count, seed++, c.sector);
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
  } else {
    // The core's STOP, as the adapter's stop sends it and polls for it.
    uint32_t stopped = 0;
    rig.loop().RunOn(0, PASSIVE_LEVEL, [&] { stopped = TVSendInternalCommand(TV_GlobalDeviceExtension, TV_INTERNAL_STOP); });
    ASSERT_EQ(stopped, 1u);
    EXPECT_EQ(TV_DirtyLru.Entries, 0u);
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
  }
  seed = 40;
  for (uint32_t handle : {kMirror, kStripe})
    for (const Stretch& s : stretches) ExpectRead(rig, handle, s.lba, s.count, seed++);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteBackStop,
                         ::testing::Values(StopCase{512, true, "Shutdown512"}, StopCase{4096, true, "Shutdown4K"},
                                           StopCase{512, false, "Stop512"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Backup power ---------------------------------------------------------------------------------

struct PowerCase {
  const char* name;
  const char* serverLine;  // the description's server line ("" keeps the default memory)
  bool writeBack;
};

class WriteBackPower : public ::testing::TestWithParam<PowerCase> {};

// Write-back caching rests on the battery answer, which says whether the platform keeps the
// adapter's Data area (the cache image and the logs) through a power loss. With the default
// persistent memory the extension lies in it: the writes wait in the cache and the image brings
// them back after a power cut. A server whose persistent memory is too small for the extension
// answers no battery: the writes go to the members before they are acknowledged. Either way a
// power cut right after the writes keeps every one of them.
TEST_P(WriteBackPower, APowerCutKeepsEveryAcknowledgedWrite) {
  const PowerCase c = GetParam();
  RigOptions o = TwoArrays(512);
  o.extraLines = c.serverLine;
  Rig rig(o);
  ASSERT_TRUE(rig.loop().RunFor(12'000'000));  // past the battery reads of seconds 0 and 10
  EXPECT_EQ(TV_BatteryIsOk != 0, c.writeBack);
  TV_FlushDataDelay = 600000;
  const uint32_t line = LineSectors(512);
  const std::vector<Stretch> stretches = {{0, 8}, {line - 2, 4}, {7 * line + 3, 2 * line}};
  uint32_t seed = 60;
  for (uint32_t handle : {kMirror, kStripe})
    for (const Stretch& s : stretches) Write(rig, handle, s.lba, s.count, seed++);
  EXPECT_EQ(TV_DirtyLru.Entries != 0, c.writeBack) << "the writes wait in the cache";
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
  seed = 60;
  for (uint32_t handle : {kMirror, kStripe})
    for (const Stretch& s : stretches) ExpectRead(rig, handle, s.lba, s.count, seed++);
}

INSTANTIATE_TEST_SUITE_P(Memories, WriteBackPower,
                         ::testing::Values(PowerCase{"DefaultPersistentMemory", "", true},
                                           PowerCase{"PersistentMemoryTooSmall", "server pmem=64M\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Admission over time -----------------------------------------------------------------------

// The throttle and data-rate ticks give each tick its own budget of admissions: far more
// requests than one budget complete in a row, spread over the ticks.
TEST(HostAdmission, RequestsBeyondOneTicksBudgetCompleteOnLaterTicks) {
  Rig rig(TwoArrays(512));
  const host::Lun* lun = rig.ArrayLun(kStripe);
  ASSERT_NE(lun, nullptr);
  TV_IosPerUnitLimit = 40;
  constexpr uint32_t kDepth = 8, kCount = 400;
  std::vector<uint8_t> buffer(size_t{kDepth} * 512);
  std::vector<storport::Request> requests(kDepth);
  uint32_t issued = 0, done = 0, failed = 0, most = 0;
  auto submit = [&](storport::Request& r) {
    r.cdb = iotest::ReadWrite(false, false, (issued * 8) % 4096, 1);
    issued++;
    rig.adapter().Submit(&r);
  };
  for (uint32_t q = 0; q < kDepth; q++) {
    storport::Request& r = requests[q];
    r.address = lun->address;
    r.data = buffer.data() + q * 512;
    r.data_length = 512;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    r.done = [&](storport::Request& finished) {
      most = std::max(most, TV_IosThisTick);
      failed += SRB_STATUS(finished.srb_status) != SRB_STATUS_SUCCESS;
      done++;
      if (issued < kCount) submit(finished);
    };
  }
  const kern::Micros start = rig.loop().Now();
  for (uint32_t q = 0; q < kDepth; q++) submit(requests[q]);
  ASSERT_TRUE(rig.loop().RunUntil([&] { return done == kCount; })) << done << " of " << kCount;
  EXPECT_EQ(failed, 0u);
  // A request is counted as it enters, admitted or not: the queue depth bounds the excess.
  EXPECT_LE(most, 40u + kDepth);
  // Ten budgets: the throttle tick reset the count at least eight times on its way.
  EXPECT_GE(rig.loop().Now() - start, kern::Micros{8 * 100000});
  TV_IosPerUnitLimit = 500000;
}

}  // namespace
