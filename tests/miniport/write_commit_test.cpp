// A member that fails under a write, on each write path of a RAID5 array (and of a RAID50) and of
// a mirror (on SATA drives and on NVMe namespaces, and through the cache's buffers), each kind of
// parity destage among them, with the members' write caches on: the host hears of the write (or,
// write-back, of its cache flush) only once the commit that fails the member's element reached the
// members. A power cut at the survivor's commit record then never leaves an acknowledged write
// behind a member the disks still count current, and a commit whose metadata writes fail fails the
// write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "config_rig.h"
#include "io_fixture.h"
#include "parity_rig.h"
#include "miniport/miniport.h"
#include "tv/cache.h"
#include "tv/discovery.h"
#include "tv/element_errors.h"
#include "tv/init.h"
#include "tv/generic_io.h"
#include "tv/statistics.h"
#include "tv/write_lock.h"

namespace iotest {
namespace {

constexpr uint32_t kDataMiB = 8;

// The write-back parity kinds name the destage a line takes: merged (the member failed before the
// write, so the per-unit pass's read of it fails and the flush chooses again), per-unit (the member
// refuses only the destage's write), full-stripe (every data unit dirty, nothing read) and
// write-hole (a full-stripe destage the power cut at its first member write, the memory kept: the
// start finds the new parity dirty in the line and writes each member's dirty runs).
enum class Kind {
  kRmw,
  kSingleUnit,
  kFullStripe,
  kParityWriteBack,
  kParityUnitDestage,
  kParityStripeDestage,
  kParityWriteHole,  // the stripe's destage cut, the start's write-hole flush
  kMirror,
  kMirrorWriteBack,
  kMirrorBuffered  // write-through, the host's buffer off 8-byte alignment
};

struct PathCase {
  const char* name;
  Kind kind;
  bool nvme = false;
  uint32_t spans = 1;  // 2: a RAID50 of two spans of three
};

bool WriteBack(Kind kind) {
  return kind == Kind::kParityWriteBack || kind == Kind::kParityUnitDestage || kind == Kind::kParityStripeDestage ||
         kind == Kind::kParityWriteHole || kind == Kind::kMirrorWriteBack;
}
bool Mirror(Kind kind) { return kind == Kind::kMirror || kind == Kind::kMirrorWriteBack || kind == Kind::kMirrorBuffered; }

// A RAID5 of 4 (a RAID50 of two spans of 3, a mirror of 2), its members' caches on: on SATA
// drives 1-4 (1-6), or on one namespace of each of four NVMe controllers (drives 2-5, behind one
// SATA disk of no array), whose volatile caches are on.
RigOptions Options(const PathCase& c) {
  RigOptions o;
  o.disks = c.nvme ? 1 : 2 + 2 * c.spans;
  o.diskPreset = "";
  o.memberCachesOn = true;
  const uint32_t first = c.nvme ? 2 : 1;
  for (uint32_t i = 0; c.nvme && i < 4; i++) {
    NVMeSpec n;
    n.name = "nvme" + std::to_string(i);
    o.nvme.push_back(n);
  }
  const uint64_t data = (uint64_t{kDataMiB} << 20) / 512;
  if (Mirror(c.kind)) {
    ArraySpec m;
    m.copies = 2, m.drives = Drives(first, 2), m.dataSectors = 3 * data;  // arrays under 16 MiB stay unsized
    m.cacheSetting = WriteBack(c.kind) ? TV_CACHE_WRITE_BACK : 0;
    o.arrays = {m};
  } else {
    const uint32_t members = c.spans == 1 ? 4 : 3;
    o.arrays = {Raid5Spec(1, members, c.spans, Drives(first, members * c.spans), data,
                          WriteBack(c.kind) ? TV_CACHE_WRITE_BACK : 0)};
  }
  return o;
}

// The host write of a case: where, how long, and the drive that fails under it (a member of the
// first unit written, so that a read serves the sectors from it).
struct Shot {
  uint64_t lba;
  uint32_t count;
  uint32_t failing;
};
Shot ShotOf(Rig& rig, Kind kind) {
  const ArraySpec& a = *rig.Array(1);
  if (Mirror(kind)) return {8, 16, a.drives[1]};
  const fixtures::ParityModel model = ParityModelOf(a, 512);
  const uint32_t U = static_cast<uint32_t>(model.layout().Unit()), W = static_cast<uint32_t>(model.layout().StripeSectors());
  Shot s{0, 0, 0};
  switch (kind) {
    case Kind::kRmw: s = {0, 2 * U, 0}; break;
    case Kind::kSingleUnit: s = {8, 16, 0}; break;
    case Kind::kFullStripe:
    case Kind::kParityStripeDestage:
    case Kind::kParityWriteHole: s = {0, W, 0}; break;
    default: s = {8, 16, 0}; break;
  }
  s.failing = DriveOf(a, model.DataPlace(s.lba));
  return s;
}

// The host's write of a case. A buffer off 8-byte alignment turns the members' direct transfers
// off: the write goes through the line's cache buffers, and so does every later one.
bool HostWrite(Rig& rig, Kind kind, const Shot& s, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> shifted;
  const uint8_t* from = data.data();
  if (kind == Kind::kMirrorBuffered) {
    shifted.assign(data.size() + 1, 0);
    std::copy(data.begin(), data.end(), shifted.begin() + 1);
    from = shifted.data() + 1;
  }
  return rig.host().Write(*rig.ArrayLun(1), s.lba, s.count, from).ok();
}

bool CommitterIdle() { return TV_DriveErrorIoc != nullptr && !pConfigWriteLockOwner && !TV_AdapterPaused; }

// Every write of the array's data on a member, each refused with a medium error.
dev::MediumErrorRange RefusedWrites(Rig& rig) {
  return {rig.DataStart(1), 3 * ((uint64_t{kDataMiB} << 20) / 512), dev::FaultOp::kWrite, false};
}

// The member fails as the case has it (only its writes of the array's data refused, for the
// per-unit destage, whose reads must go through, and for the write-hole flush, which the start
// runs only with the member found), and comes back sound.
void FailMember(Rig& rig, Kind kind, uint32_t drive) {
  if (kind != Kind::kParityUnitDestage && kind != Kind::kParityWriteHole) {
    rig.Disk(drive).SetFailed(true);
    return;
  }
  rig.Disk(drive).AddMediumError(RefusedWrites(rig));
}
void MendMember(Rig& rig, uint32_t drive) {
  rig.Disk(drive).SetFailed(false);
  rig.Disk(drive).ClearMediumErrors();
}

// What the host was told before any power cut: its write, and (write-back) the cache flush that
// destages it, answered good. The drive fails before the write; on a write-back mirror and for
// the per-unit and full-stripe destages after it, so that the line's destage meets the failure
// (failed first, a mirror's is met by the write itself, which then waits for the commit, and a
// parity flush's read of it sends the flush to the merged way). The write-hole case's write
// is answered before its destage is cut; the member fails while the power is off, and its flush
// is the host's first one after the start. `armed` runs as the member fails (before the start, for
// the write-hole case): a cut or a count of the writes from there.
struct Answers {
  bool written = false, flushed = false;
};
Answers WriteAndFlush(Rig& rig, Kind kind, const Shot& s, const std::vector<uint8_t>& data,
                      const std::function<void()>& armed = {}) {
  Answers a;
  if (WriteBack(kind) && !rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) return a;
  if (kind == Kind::kParityWriteHole) {
    a.written = HostWrite(rig, kind, s, data);
    rig.server().CutPowerAtWrite(1, 0);
    rig.host().Flush(*rig.ArrayLun(1));
    if (!a.written || !rig.server().power_was_cut() ||
        !rig.RestartServer(Rig::Restart::kPowerCut, [&] {
          FailMember(rig, kind, s.failing);
          if (armed) armed();
        }))
      return a;
    a.flushed = rig.ArrayLun(1) && rig.host().Flush(*rig.ArrayLun(1)).ok() && !rig.server().power_was_cut();
    return a;
  }
  const host::Lun& lun = *rig.ArrayLun(1);
  if (armed) armed();
  const bool atDestage =
      kind == Kind::kMirrorWriteBack || kind == Kind::kParityUnitDestage || kind == Kind::kParityStripeDestage;
  if (!atDestage) FailMember(rig, kind, s.failing);
  a.written = HostWrite(rig, kind, s, data) && !rig.server().power_was_cut();
  if (atDestage) FailMember(rig, kind, s.failing);
  a.flushed = a.written && (!WriteBack(kind) || (rig.host().Flush(lun).ok() && !rig.server().power_was_cut()));
  return a;
}

// The destage a write-back parity case names is the one its flush took (the write-hole case's,
// counted from the start); the buffered mirror's write went through the cache buffers.
void ExpectDestage(Kind kind, const TV_CoreStatistics& taken) {
  const TV_CoreStatistics before = kind == Kind::kParityWriteHole ? TV_CoreStatistics{} : taken;
  const uint32_t merged = TV_IoStatistics.MergedStripeFlushes - before.MergedStripeFlushes;
  const uint32_t unit = TV_IoStatistics.PerUnitStripeFlushes - before.PerUnitStripeFlushes;
  const uint32_t stripe = TV_IoStatistics.FullStripeWrites - before.FullStripeWrites;
  if (kind == Kind::kParityWriteBack) {
    EXPECT_GT(merged, 0u) << "a merged flush";
  }
  if (kind == Kind::kParityUnitDestage) {
    EXPECT_TRUE(unit > 0 && !merged) << "a per-unit flush only";
  }
  if (kind == Kind::kParityStripeDestage) {
    EXPECT_TRUE(stripe > 0 && !merged && !unit) << "a full-stripe flush only";
  }
  if (kind == Kind::kParityWriteHole) {
    EXPECT_GT(TV_IoStatistics.Raid5Destages, merged + unit + stripe) << "a destage that took none of the other ways";
  }
  if (kind == Kind::kMirrorBuffered) {
    EXPECT_GT(TV_IoStatistics.PolicyBuffered, before.PolicyBuffered) << "through the cache buffers";
  }
}

class WriteCommit : public ::testing::TestWithParam<PathCase> {};

// The power goes as the failure's commit reaches the first survivor's commit record (the
// write-hole case's first one after a write of the array's data: its start may commit before
// the flush). The write is not acknowledged before that; after the restart, the failed drive back,
// the acknowledged data (a write-back write always is) reads back.
TEST_P(WriteCommit, ACutAtTheSurvivorsCommitRecordLosesNoAcknowledgedWrite) {
  const Kind kind = GetParam().kind;
  std::vector<uint8_t> written;
  uint64_t at = 0;
  Shot s{};
  {
    Rig rig(Options(GetParam()));
    s = ShotOf(rig, kind);
    written = Pattern(77, size_t{s.count} * 512);
    uint64_t seen = 0;
    const uint64_t commitLba = 20481;
    bool data = kind != Kind::kParityWriteHole;
    const auto count = [&] {
      for (uint32_t d = 1; d <= rig.Drives(); d++)
        rig.Disk(d).WatchWrites([&, d](uint64_t lba, uint64_t) {
          seen++;
          data = data || lba >= rig.DataStart(1);
          if (d != s.failing && lba == commitLba && data && !at) at = seen;
        });
    };
    const TV_CoreStatistics before = TV_IoStatistics;
    ASSERT_TRUE(WriteAndFlush(rig, kind, s, written, count).flushed);
    ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
    ExpectDestage(kind, before);
    for (uint32_t d = 1; d <= rig.Drives(); d++) rig.Disk(d).WatchWrites(nullptr);
    ASSERT_NE(at, 0u) << "a survivor takes the failure's commit record";
  }
  for (const Rig::Restart how : {Rig::Restart::kPowerCut, Rig::Restart::kColdStart}) {
    if (WriteBack(kind) && how == Rig::Restart::kColdStart) continue;  // the cache lives in the memory
    SCOPED_TRACE(how == Rig::Restart::kColdStart ? "cold" : "memory kept");
    Rig rig(Options(GetParam()));
    const Answers told = WriteAndFlush(rig, kind, s, written, [&] { rig.server().CutPowerAtWrite(at, 0); });
    rig.host().RunUntil(CommitterIdle);
    ASSERT_TRUE(rig.server().power_was_cut());
    EXPECT_FALSE(told.flushed) << "done before a survivor took the failure";
    EXPECT_EQ(told.written, WriteBack(kind)) << "a write-back write is answered from the cache";
    ASSERT_TRUE(rig.RestartServer(how, [&] { MendMember(rig, s.failing); }));
    ASSERT_NE(rig.ArrayLun(1), nullptr);
    if (!told.written) continue;
    std::vector<uint8_t> data(written.size());
    ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), s.lba, s.count, data.data()).ok());
    EXPECT_TRUE(data == written) << "the acknowledged write reads back";
    ASSERT_TRUE(rig.host().Flush(*rig.ArrayLun(1)).ok());
    ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), s.lba, s.count, data.data()).ok());
    EXPECT_TRUE(data == written) << "and after the cache drained";
  }
}

// Every member refuses its configuration writes (the failing one too, where it still answers):
// the commit that fails the member's element reaches no member, so the write (write-back: its
// flush) fails, and so does a later write that misses the member again.
TEST_P(WriteCommit, AFailedCommitFailsTheWriteThatMissedTheMember) {
  const Kind kind = GetParam().kind;
  Rig rig(Options(GetParam()));
  const Shot s = ShotOf(rig, kind);
  for (uint32_t d : rig.Array(1)->drives) FailConfigurationWrites(rig, d);
  const std::vector<uint8_t> written = Pattern(78, size_t{s.count} * 512);
  EXPECT_FALSE(WriteAndFlush(rig, kind, s, written).flushed);
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  EXPECT_FALSE(WriteAndFlush(rig, kind, s, Pattern(79, written.size())).flushed) << "a later write that misses the member";
}

// The member takes no write of the array's data any more: each one ends with a medium error,
// which no read path repairs. Its element fails, the host hears of the write (write-back: of its
// flush) once that is committed, and every read, before and after an orderly restart, gives the
// write: no copy or parity left behind answers older data.
TEST_P(WriteCommit, AWriteTheMemberRefusesWithAMediumErrorFailsItsElement) {
  const Kind kind = GetParam().kind;
  if (kind == Kind::kParityUnitDestage) GTEST_SKIP() << "ParityWriteBack's run: its destage is refused per unit here";
  if (kind == Kind::kParityWriteHole) GTEST_SKIP() << "ParityStripeDestage's run: uncut, its destage is a full stripe's";
  Rig rig(Options(GetParam()));
  const Shot s = ShotOf(rig, kind);
  const dev::MediumErrorRange refused = RefusedWrites(rig);
  const std::vector<uint8_t> written = Pattern(80, size_t{s.count} * 512);
  const host::Lun& lun = *rig.ArrayLun(1);
  if (WriteBack(kind)) {
    ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; }));
  }
  if (!WriteBack(kind)) rig.Disk(s.failing).AddMediumError(refused);
  ASSERT_TRUE(HostWrite(rig, kind, s, written));
  if (WriteBack(kind)) rig.Disk(s.failing).AddMediumError(refused);  // met by the destage
  ASSERT_TRUE(rig.host().Flush(lun).ok());
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  uint32_t failed = 0;
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  for (uint32_t e = 0; e < array->ElementsPerSpan; e++)
    failed += (array->SpanTable[0][e].Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)) ==
              (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED);
  EXPECT_EQ(failed, 1u) << "the refusing member's element failed and was committed";
  std::vector<uint8_t> data(written.size());
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round ? "after an orderly restart" : "before");
    for (int i = 0; i < 4; i++) {  // mirror reads take the copies in turn
      ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), s.lba, s.count, data.data()).ok());
      EXPECT_TRUE(data == written) << "read " << i;
    }
    if (!round) {
      ASSERT_TRUE(rig.RestartServer(Rig::Restart::kStop));
    }
  }
}

// A write-back RAID50's cache flush meets members of both spans refusing their writes, the second
// (slow to answer) while the commit that fails the first is writing its records. That commit
// holds the first failure only: the second element counts committed only after a commit of its
// own, which the flush waits for. A power cut right after the flush, the memory kept, then brings
// both back failed and every block the host wrote reads back; counted committed with the first,
// the second stayed current on the disks with a unit that never took its write.
TEST(WriteCommitRaid50, AMemberThatFailsWhileAnotherFailuresCommitIsWrittenGetsACommitOfItsOwn) {
  RigOptions o;
  o.disks = 6;
  o.diskPreset = "";
  o.memberCachesOn = true;
  const uint64_t sectors = (uint64_t{kDataMiB} << 20) / 512;
  o.arrays = {Raid5Spec(1, 3, 2, Drives(1, 6), sectors, TV_CACHE_WRITE_BACK)};
  Rig rig(o);
  const ArraySpec& a = *rig.Array(1);
  const fixtures::ParityModel model = ParityModelOf(a, 512);
  const uint64_t U = model.layout().Unit();
  // A unit of each span, and the drive that holds its data.
  uint64_t at[2] = {~0ull, ~0ull};
  uint32_t drive[2] = {0, 0};
  for (uint64_t lba = 0; lba < sectors && (at[0] == ~0ull || at[1] == ~0ull); lba += U) {
    const uint32_t d = DriveOf(a, model.DataPlace(lba));
    const uint32_t span = static_cast<uint32_t>(std::find(a.drives.begin(), a.drives.end(), d) - a.drives.begin()) / 3;
    if (span < 2 && at[span] == ~0ull) at[span] = lba, drive[span] = d;
  }
  ASSERT_NE(at[0], ~0ull);
  ASSERT_NE(at[1], ~0ull);
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; }));
  const host::Lun& lun = *rig.ArrayLun(1);
  const std::vector<uint8_t> written[2] = {Pattern(91, 16 * 512), Pattern(92, 16 * 512)};
  for (int k = 0; k < 2; k++) ASSERT_TRUE(rig.host().Write(lun, at[k] + 8, 16, written[k].data()).ok());
  for (uint32_t d : drive) rig.Disk(d).AddMediumError(RefusedWrites(rig));
  // The second member's answers take so long that its failure comes while the first one's commit
  // writes its records.
  rig.Disk(drive[1]).SetLatency(300'000);
  ASSERT_TRUE(rig.host().Flush(lun).ok());
  // The flush is answered once both failures are on the disks: a power cut then loses neither.
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut, [&] { rig.Disk(drive[1]).SetLatency(0); }));
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(array, nullptr);
  for (int k = 0; k < 2; k++) {
    uint32_t failed = 0;
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++)
      failed += (array->SpanTable[k][e].Flags & TV_ELEMENT_FAILED) != 0;
    EXPECT_EQ(failed, 1u) << "the refusing member of span " << k << " comes back failed";
    std::vector<uint8_t> data(written[k].size());
    ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), at[k] + 8, 16, data.data()).ok());
    EXPECT_TRUE(data == written[k]) << "the write into span " << k << " reads back";
  }
}

// The owner of the configuration write lock waits for a write that waits for its commit: a host
// shutdown (which drains every array under the lock) comes while a mirror's write hangs on its
// second member, and that member fails before the port's time-out sends the write again. The
// commit that fails the member's element cannot queue behind the shutdown, which waits for the
// write: it runs beside it, the write is answered good once the survivor took the commit, and the
// shutdown ends.
TEST(WriteCommitBesideTheLock, AShutdownDrainingAWriteThatWaitsForItsCommitEnds) {
  RigOptions o;
  o.disks = 2;
  o.diskPreset = "";
  o.memberCachesOn = true;
  ArraySpec m;
  m.copies = 2, m.drives = {1, 2}, m.dataSectors = (24ull << 20) / 512;
  o.arrays = {m};
  Rig rig(o);
  HeldWrite held(rig, 1, 2, 64, 8, 0x5A);
  // Once the shutdown's drain waits for the write, the drive fails: the write's retry meets it.
  std::function<void()> look = [&] {
    if (TV_CoreLogicalDeviceTable[1]->pDrainIoc && pConfigWriteLockOwner) rig.Disk(2).SetFailed(true);
    else rig.loop().Schedule(10'000, look);
  };
  rig.loop().Schedule(0, look);
  const host::Result shut = rig.host().Shutdown(*rig.ArrayLun(1));
  ASSERT_TRUE(rig.Disk(2).failed()) << "the drain waited for the write";
  EXPECT_TRUE(shut.ok()) << "the shutdown ended: " << int(shut.srb_status);
  ASSERT_TRUE(held.Finish()) << "the write is answered good";
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  const TV_CoreLogicalElement& e = TV_CoreLogicalDeviceTable[1]->SpanTable[0][1];
  EXPECT_EQ(e.Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED), TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)
      << "the member's failure was committed";
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut, [&] { rig.Disk(2).SetFailed(false); }));
  std::vector<uint8_t> data(held.data.size());
  ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), 64, 8, data.data()).ok());
  EXPECT_TRUE(data == held.data) << "the write reads back from the survivor";
}

// A write-back mirror on drives 1-2 and a write-back RAID50 of two spans of three on drives 1-6
// (SATA disks of 4096 bytes, caches on), and an NVMe namespace with an array of its own that hangs
// its next two commands. Drive 1 fails whole, then a read of the mirror meets it: its commit's metadata write to
// the namespace hangs, the controller is reset twice and the recovery ends in a rescan. While the
// rescan replays the logs, under the configuration write lock, the lazy writer destages the RAID50's
// dirty line on drive 1: its read of the member fails, and its writes wait for the commit that fails
// the member's element in the RAID50; the replay's cache flush waits for that line. The commit then
// goes beside the rescan, whose configuration read is behind it: the destage ends, the replay ends,
// and a host read of the line is answered with what was written.
TEST(WriteCommitBesideTheLock, ARescanReplayingTheLogsLetsInTheCommitADestageWaitsFor) {
  RigOptions o;
  o.disks = 6;
  o.sectorSize = 4096;
  o.diskPreset = "";
  o.memberCachesOn = true;
  NVMeSpec n;
  n.namespaces = {{1, 16, 512, ""}};
  o.nvme = {n};
  ArraySpec mirror;
  mirror.handle = 1, mirror.copies = 2, mirror.drives = {1, 2}, mirror.dataSectors = (24ull << 20) / 4096;
  mirror.cacheSetting = TV_CACHE_WRITE_BACK;
  ArraySpec parity = Raid5Spec(2, 3, 2, Drives(1, 6), (4ull << 20) / 4096, TV_CACHE_WRITE_BACK);
  ArraySpec own;
  own.handle = 3, own.drives = {7}, own.dataSectors = (4ull << 20) / 512;
  for (ArraySpec* spec : {&mirror, &parity, &own}) spec->arrayFlags = TV_ARRAY_NO_SCAN;
  o.arrays = {mirror, parity, own};
  Rig rig(o);
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; }));
  const ArraySpec& a = *rig.Array(2);
  const fixtures::ParityModel model = ParityModelOf(a, 4096);
  uint64_t lba = 2;
  while (DriveOf(a, model.DataPlace(lba)) != 1) lba += model.layout().Unit();
  const std::vector<uint8_t> written = Pattern(83, size_t{14} * 4096);
  TV_FlushDataDelay = 600000;  // the lines stay dirty until the replay flushes them
  ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(1), 8, 14, written.data()).ok());
  ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(2), lba, 14, written.data()).ok());
  rig.Namespace("nvme0").HangCommands(2);
  rig.Disk(1).SetFailed(true);
  // While the rescan's replay destages the mirror's line, the lazy writer takes the RAID50's.
  std::function<void()> look = [&] {
    if (TV_RescanActive && TV_DestagesInFlight) TV_LazyWriter();
    else rig.loop().Schedule(1'000, look);
  };
  rig.loop().Schedule(0, look);
  std::vector<uint8_t> seen(size_t{16} * 4096);
  for (uint64_t at = 0; at < 256; at += 16) rig.host().Read(*rig.ArrayLun(1), at, 16, seen.data());
  std::vector<uint8_t> back(written.size());
  ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(2), lba, 14, back.data()).ok()) << "the read of the line is answered";
  EXPECT_TRUE(back == written) << "the line reads back as written";
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  EXPECT_EQ(TV_RescanActive, 0u) << "the rescan ended";
  const TV_CoreLogicalElement& e = TV_CoreLogicalDeviceTable[2]->SpanTable[0][0];
  EXPECT_EQ(e.Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED), TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)
      << "the RAID50 runs degraded, the member's failure committed";
}

// A RAID5 of 4 (a mirror of 2), the members' caches off (SATA drives, or NVMe namespaces behind
// one SATA disk of no array), whose first member (it holds the logical bitmap) is pulled before a write into its unit, so that the write leaves the member out (write-
// back: it is answered from the cache and its destage does). The write reaches the survivors only
// once the commit that fails the member reached them: a power cut at the first survivor's commit
// record, the memory lost, brings the member back current, and the survivors still agree with it
// (the member's blocks would otherwise read one way from the member and another from the others).
struct DegradedCase {
  uint32_t sector;
  bool mirror, writeBack, nvme = false;
};
class DegradedWrite : public ::testing::TestWithParam<DegradedCase> {};

TEST_P(DegradedWrite, ReachesNoSurvivorBeforeTheMembersFailureIsCommitted) {
  const uint32_t sector = GetParam().sector;
  const bool mirror = GetParam().mirror;
  const uint32_t cache = GetParam().writeBack ? TV_CACHE_WRITE_BACK : 0;
  const bool nvme = GetParam().nvme;
  const uint32_t members = mirror ? 2 : 4, first = nvme ? 2 : 1;
  RigOptions o;
  o.disks = nvme ? 1 : members;
  o.sectorSize = sector;
  for (uint32_t i = 0; nvme && i < members; i++) {
    NVMeSpec n;
    n.name = "nvme" + std::to_string(i);
    n.keys += " vwc=0";
    n.namespaces = {{1, 64, sector, ""}};
    o.nvme.push_back(n);
  }
  const uint64_t data = (uint64_t{kDataMiB} << 20) / sector;
  if (mirror) {
    ArraySpec m;
    m.copies = 2, m.drives = Drives(first, 2), m.dataSectors = 3 * data, m.cacheSetting = cache;
    o.arrays = {m};
  } else {
    o.arrays = {Raid5Spec(1, 4, 1, Drives(first, 4), data, cache)};
  }
  const uint64_t commitLba = sector == 4096 ? 2561 : 20481;
  const std::vector<uint8_t> written = Pattern(81, size_t{16} * sector);
  const auto writeAndFlush = [&](Rig& rig, uint64_t lba) {
    if (!rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) return false;
    rig.Disk(rig.Array(1)->drives[0]).SetFailed(true);
    const host::Lun& lun = *rig.ArrayLun(1);
    return rig.host().Write(lun, lba, 16, written.data()).ok() && rig.host().Flush(lun).ok() &&
           !rig.server().power_was_cut();
  };
  // The row of the write: each member's sectors of the unit written.
  const auto unitOf = [&](Rig& rig, uint64_t lba) {
    if (mirror) return rig.DataStart(1);
    const fixtures::ParityModel model = ParityModelOf(*rig.Array(1), sector);
    return rig.DataStart(1) + model.DataPlace(lba - lba % model.layout().Unit()).offset;
  };
  uint64_t lba = 8, at = 0;
  {
    Rig rig(o);
    const ArraySpec& a = *rig.Array(1);
    const fixtures::ParityModel model = ParityModelOf(a, sector);
    while (!mirror && DriveOf(a, model.DataPlace(lba)) != a.drives[0]) lba += model.layout().Unit();
    uint64_t seen = 0;
    for (uint32_t d : a.drives)
      rig.Disk(d).WatchWrites([&, d](uint64_t w, uint64_t) {
        seen++;
        if (d != a.drives[0] && w == commitLba && !at) at = seen;
      });
    ASSERT_TRUE(writeAndFlush(rig, lba));
    ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
    for (uint32_t d : a.drives) rig.Disk(d).WatchWrites(nullptr);
    ASSERT_NE(at, 0u) << "a survivor takes the failure's commit record";
  }
  Rig rig(o);
  const ArraySpec& a = *rig.Array(1);
  rig.server().CutPowerAtWrite(at, 0);
  EXPECT_FALSE(writeAndFlush(rig, lba)) << "the write (write-back: its flush) is answered only after the commit";
  rig.host().RunUntil(CommitterIdle);
  ASSERT_TRUE(rig.server().power_was_cut());
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart, [&] { rig.Disk(a.drives[0]).SetFailed(false); }));
  ASSERT_NE(rig.ArrayLun(1), nullptr);
  // The members' sectors of the row XOR to zero (a mirror's two copies are equal).
  const uint64_t U = 65536 / sector, row = unitOf(rig, lba);
  std::vector<uint8_t> sum(size_t{U} * sector), one(sum.size());
  for (uint32_t d : a.drives) {
    rig.Disk(d).Peek(row, U, one.data());
    for (size_t i = 0; i < sum.size(); i++) sum[i] ^= one[i];
  }
  EXPECT_TRUE(std::all_of(sum.begin(), sum.end(), [](uint8_t b) { return b == 0; }))
      << "the survivors agree with the member that came back";
}

const DegradedCase kDegraded[] = {
    {512, false, true}, {4096, false, true}, {512, true, true}, {4096, true, true},
    {512, false, false}, {4096, false, false}, {512, true, false}, {4096, true, false},
    {512, false, false, true}, {512, true, false, true},
};
INSTANTIATE_TEST_SUITE_P(Arrays, DegradedWrite, ::testing::ValuesIn(kDegraded), [](const auto& info) {
  return std::string(info.param.nvme ? "NVMe" : "") + (info.param.mirror ? "Mirror" : "Raid5") +
         (info.param.writeBack ? "WriteBack" : "") + std::to_string(info.param.sector);
});

const PathCase kPaths[] = {
    {"ReadModifyWrite", Kind::kRmw},
    {"SingleUnit", Kind::kSingleUnit},
    {"FullStripe", Kind::kFullStripe},
    {"Mirror", Kind::kMirror},
    {"ParityWriteBack", Kind::kParityWriteBack},
    {"ParityUnitDestage", Kind::kParityUnitDestage},
    {"ParityStripeDestage", Kind::kParityStripeDestage},
    {"ParityWriteHole", Kind::kParityWriteHole},
    {"Raid50ReadModifyWrite", Kind::kRmw, false, 2},
    {"Raid50SingleUnit", Kind::kSingleUnit, false, 2},
    {"MirrorWriteBack", Kind::kMirrorWriteBack},
    {"MirrorBuffered", Kind::kMirrorBuffered},
    {"NVMeReadModifyWrite", Kind::kRmw, true},
    {"NVMeSingleUnit", Kind::kSingleUnit, true},
    {"NVMeFullStripe", Kind::kFullStripe, true},
    {"NVMeMirror", Kind::kMirror, true},
};
INSTANTIATE_TEST_SUITE_P(Paths, WriteCommit, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iotest
