// A host flush on the emulated server with the disks' volatile write caches on (and the array's
// write-back cache): SYNCHRONIZE CACHE reaches the core as a flush request of the array, which
// writes the array's dirty lines back and flushes every member's disk cache before the host hears
// of it, so that what was written before it survives a power cut. Without it the lazy writer's
// write-back counts a line clean only once the members flushed what it wrote, so those survive too.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "config_rig.h"
#include "fixtures/platform.h"
#include "io_fixture.h"
#include "parity_rig.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"

namespace {

using iotest::ArraySpec;
using iotest::Rig;
using iotest::RigOptions;

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data(bytes);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

struct FlushCase {
  uint32_t sector;
  bool parity;  // a RAID5 of three, else a two-way mirror
  const char* name;
};

RigOptions FlushRig(const FlushCase& c, const std::string& folder) {
  RigOptions o;
  o.sectorSize = c.sector;
  o.diskMiB = 16;
  o.folder = folder;
  o.diskPreset = "";  // write caches on: a power cut drops what they hold
  o.memberCachesOn = true;
  const uint64_t data = (8ull << 20) / c.sector;
  if (c.parity) {
    o.disks = 3;
    o.arrays = {iotest::Raid5Spec(1, 3, 1, {1, 2, 3}, data, TV_CACHE_WRITE_BACK)};
  } else {
    o.disks = 2;
    ArraySpec a;
    a.handle = 1, a.copies = 2, a.drives = {1, 2};
    a.cacheSetting = TV_CACHE_WRITE_BACK;
    o.arrays = {a};
  }
  return o;
}

struct Stretch {
  uint64_t lba;
  uint32_t count;
};

class HostFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(HostFlush, WhatWasWrittenBeforeTheFlushOutlivesAPowerCut) {
  const FlushCase c = GetParam();
  const uint32_t line = c.sector == 4096 ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
  const std::vector<Stretch> before = {{0, 8}, {line - 2, 4}, {5 * line + 3, 2 * line}, {40 * line, 1}};
  const std::vector<Stretch> after = {{90 * line, 8}, {100 * line + 1, line}};
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "with the flush" : "without");
    fixtures::TempDir dir;
    Rig rig(FlushRig(c, dir / "srv"));
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    // No idle-time clear of the touched map, which flushes the members' caches too: only the
    // host's flush may make the writes durable.
    TV_TouchedMapDelay = 100000000;
    ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) << "write-back on";
    // Only the host's flush writes back before the cut; the run without it lets the lazy writer
    // write everything back to the disks' caches instead.
    TV_FlushDataDelay = flush ? 600000 : TV_FlushDataDelay;
    // The drives keep their write caches on, as the drive setting of a user may have it.
    for (uint32_t d = 1; d <= (c.parity ? 3u : 2u); d++) rig.Disk(d).SetWriteCache(true);
    uint32_t seed = 10;
    for (const Stretch& s : before) {
      const std::vector<uint8_t> data = Pattern(seed++, size_t{s.count} * c.sector);
      const host::Result w = rig.host().Write(*lun, s.lba, s.count, data.data());
      ASSERT_TRUE(w.ok()) << "write at " << s.lba;
    }
    if (flush) {
      ASSERT_GT(TV_DirtyLru.Entries, 0u) << "the writes wait in the array's cache";
      const host::Result f = rig.host().Flush(*lun);
      ASSERT_TRUE(f.ok()) << int(f.srb_status);
      EXPECT_EQ(TV_DirtyLru.Entries, 0u) << "the flush wrote the array's cache back";
      for (const Stretch& s : after) {
        const std::vector<uint8_t> data = Pattern(seed++, size_t{s.count} * c.sector);
        ASSERT_TRUE(rig.host().Write(*lun, s.lba, s.count, data.data()).ok());
      }
    } else {
      // Every stripe flush ended too: one still in flight holds its lines dirty in the persistent
      // cache image, which a restart writes back again.
      ASSERT_TRUE(rig.loop().RunUntil(
          [] { return TV_DirtyLru.Entries == 0 && TV_DestagesInFlight == 0 && TV_ActiveRaid5Flushes == 0; }));
    }
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
    lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    seed = 10;
    uint32_t intact = 0;
    for (const Stretch& s : before) {
      std::vector<uint8_t> got(size_t{s.count} * c.sector);
      ASSERT_TRUE(rig.host().Read(*lun, s.lba, s.count, got.data()).ok());
      const bool same = got == Pattern(seed++, got.size());
      if (flush) {
        EXPECT_TRUE(same) << "written before the flush at " << s.lba;
      }
      intact += same;
    }
    if (!flush) {
      // A line the lazy writer wrote back stays dirty in the persistent cache image until the
      // members flushed their caches, so the restart writes back what a cut took from them: the
      // run without the host's flush holds more than it did once, never less.
      EXPECT_EQ(intact, before.size()) << "a line written back was counted clean while the disks' caches held it";
    }
  }
}

// SYNCHRONIZE CACHE (10 and 16) moves no data: one that comes with a data-in buffer succeeds with
// nothing reported transferred and its buffer untouched, on a striped array and a Legacy array.
TEST(HostFlushData, ASynchronizeCacheWithADataInBufferReportsNothingMoved) {
  RigOptions o;
  o.disks = 3;
  o.diskMiB = 16;
  ArraySpec stripe, legacy;
  stripe.handle = 1, stripe.spans = 2, stripe.drives = {1, 2};
  legacy.handle = 2, legacy.level = TV_LEVEL_LEGACY, legacy.drives = {3};
  o.arrays = {stripe, legacy};
  Rig rig(o);
  for (uint32_t handle : {1u, 2u}) {
    const host::Lun* lun = rig.ArrayLun(handle);
    ASSERT_NE(lun, nullptr) << handle;
    for (uint32_t bytes : {512u, 3072u}) {
      for (bool sixteen : {false, true}) {
        SCOPED_TRACE("array " + std::to_string(handle) + ", " + std::to_string(bytes) + " bytes" +
                     (sixteen ? ", 16-byte CDB" : ""));
        iotest::Guarded buffer(bytes);
        const std::vector<uint8_t> cdb =
            sixteen ? iotest::Cdb({0x91}, 16) : iotest::Cdb({0x35, 0x00, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 10);
        const host::Result r = iotest::Send(rig, lun->address, cdb, host::Direction::kIn, buffer.data(), bytes);
        EXPECT_TRUE(r.ok()) << int(r.srb_status);
        EXPECT_EQ(r.transferred, 0u);
        EXPECT_TRUE(buffer.GuardIntact());
        EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + bytes, [&](uint8_t b) { return b == buffer.fill; }))
            << "nothing is written into the buffer";
      }
    }
  }
}

// A member whose cache flush fails (refused, never answered, or the whole drive failed since the
// data reached its cache) cannot be counted on to hold what the host wrote: its element is failed
// and committed before the host hears of the flush, which succeeds on a redundant array and fails
// on a stripe. After a power cut (the failed member's cache lost with it) what was written before
// the flush reads back from the survivors.
struct MemberFlushCase {
  const char* name;
  bool nvme;
  uint32_t copies, spans;  // copies 3 stands for a RAID5 of three
};

class MemberFlush : public ::testing::TestWithParam<MemberFlushCase> {};

TEST_P(MemberFlush, AMemberWhoseFlushFailsIsFailedBeforeTheFlushIsAnswered) {
  const MemberFlushCase c = GetParam();
  enum class Fault { kRefused, kHung, kDriveFailed };
  for (const Fault fault : {Fault::kRefused, Fault::kHung, Fault::kDriveFailed}) {
    SCOPED_TRACE(fault == Fault::kRefused ? "refused" : fault == Fault::kHung ? "hung" : "drive failed");
    RigOptions o;
    o.diskPreset = "";
    o.memberCachesOn = true;
    o.disks = c.nvme ? 1 : 3;
    const uint32_t first = c.nvme ? 2 : 1, members = c.copies == 3 ? 3 : c.copies * c.spans;
    if (c.nvme) iotest::AddNVMe(o, members, 64);
    const uint64_t data = (24ull << 20) / 512;  // arrays under 16 MiB are not sized by the host
    if (c.copies == 3) {
      o.arrays = {iotest::Raid5Spec(1, 3, 1, iotest::Drives(first, 3), data, 0)};
    } else {
      ArraySpec a;
      a.copies = c.copies, a.spans = c.spans, a.drives = iotest::Drives(first, members), a.dataSectors = data;
      o.arrays = {a};
    }
    Rig rig(o);
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    for (uint32_t d = first; d < first + members; d++) rig.Disk(d).SetWriteCache(true);
    // Both units of the first stripes, so that every member holds some of it.
    const uint32_t count = 512;
    const std::vector<uint8_t> written = Pattern(31, size_t{count} * 512);
    ASSERT_TRUE(rig.host().Write(*lun, 0, count, written.data()).ok());
    const uint32_t faulty = first + 1;
    dev::DiskStore& disk = rig.Disk(faulty);
    ASSERT_GT(disk.CachedSectors(), 0u) << "the member's cache holds its part";
    if (fault == Fault::kRefused) disk.FailFlushes(1);
    if (fault == Fault::kHung) disk.HangCommands(1);
    if (fault == Fault::kDriveFailed) disk.SetFailed(true);
    const bool redundant = c.copies > 1;
    const host::Result f = rig.host().Flush(*lun);
    EXPECT_EQ(f.ok(), redundant) << int(f.srb_status);
    const TV_CoreLogicalDevice* array = TV_LdOfHandle(1);
    ASSERT_NE(array, nullptr);
    const uint32_t perSpan = array->ElementsPerSpan;
    const TV_CoreLogicalElement* element = TV_LdElement(array, 1 / perSpan, 1 % perSpan);  // the second member's
    ASSERT_NE(element, nullptr);
    EXPECT_NE(element->Flags & TV_ELEMENT_MISSING_MASK, 0u) << "the member's element is failed";
    if (!redundant) continue;
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut, [&] { disk.SetFailed(false); }));
    lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> got(written.size());
    ASSERT_TRUE(rig.host().Read(*lun, 0, count, got.data()).ok());
    EXPECT_TRUE(got == written) << "what the flush made durable reads back";
  }
}

INSTANTIATE_TEST_SUITE_P(Arrays, MemberFlush,
                         ::testing::Values(MemberFlushCase{"Mirror", false, 2, 1}, MemberFlushCase{"Raid5", false, 3, 1},
                                           MemberFlushCase{"NVMeMirror", true, 2, 1},
                                           MemberFlushCase{"Stripe", false, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write with FUA set is on the members' media when the host hears of it: a cold start right
// after the answer (the disks' caches and the persistent cache image lost) reads it back, from a
// write-through array and from a write-back one, whose FUA write the array's cache may not keep to
// itself. Writes without FUA before it may be lost; the ones it covers are whole.
class ForcedUnitAccess : public ::testing::TestWithParam<FlushCase> {};

TEST_P(ForcedUnitAccess, AWriteWithFuaIsOnTheMembersMediaWhenAnswered) {
  const FlushCase c = GetParam();
  const uint32_t line = c.sector == 4096 ? TV_LINE_SECTORS_4K : TV_LINE_SECTORS;
  for (const bool writeBack : {false, true}) {
    SCOPED_TRACE(writeBack ? "write-back" : "write-through");
    RigOptions o = FlushRig(c, "");
    if (!writeBack) o.arrays[0].cacheSetting = 0;
    Rig rig(o);
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    TV_TouchedMapDelay = 100000000;  // no idle-time clear, which flushes the members' caches
    if (writeBack) {
      ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) << "write-back on";
    }
    for (uint32_t d = 1; d <= (c.parity ? 3u : 2u); d++) rig.Disk(d).SetWriteCache(true);
    const std::vector<Stretch> forced = {{3 * line + 5, 8}, {20 * line, 2 * line}};
    uint32_t seed = 40;
    for (const Stretch& s : forced) {
      const std::vector<uint8_t> data = Pattern(seed++, size_t{s.count} * c.sector);
      const host::Result w = rig.host().Write(*lun, s.lba, s.count, data.data(), true);
      ASSERT_TRUE(w.ok()) << "write at " << s.lba << ": " << int(w.srb_status);
    }
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart));
    lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    seed = 40;
    for (const Stretch& s : forced) {
      std::vector<uint8_t> got(size_t{s.count} * c.sector);
      ASSERT_TRUE(rig.host().Read(*lun, s.lba, s.count, got.data()).ok());
      EXPECT_TRUE(got == Pattern(seed++, got.size())) << "the FUA write at " << s.lba << " was lost";
    }
  }
}

// The same on a mirror of two NVMe namespaces, whose writes without FUA take the NVMe path.
TEST(ForcedUnitAccessNVMe, AWriteWithFuaIsOnTheNamespacesMediaWhenAnswered) {
  RigOptions o;
  o.diskPreset = "";
  o.memberCachesOn = true;
  o.disks = 1;
  iotest::AddNVMe(o, 2, 64);
  ArraySpec a;
  a.copies = 2, a.drives = iotest::Drives(2, 2), a.dataSectors = (24ull << 20) / 512;
  o.arrays = {a};
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  TV_TouchedMapDelay = 100000000;
  for (uint32_t d = 2; d <= 3; d++) rig.Disk(d).SetWriteCache(true);
  const std::vector<uint8_t> data = Pattern(50, 64 * 512);
  const host::Result w = rig.host().Write(*lun, 100, 64, data.data(), true);
  ASSERT_TRUE(w.ok()) << int(w.srb_status);
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart));
  lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(rig.host().Read(*lun, 100, 64, got.data()).ok());
  EXPECT_TRUE(got == data) << "the FUA write was lost";
}

INSTANTIATE_TEST_SUITE_P(Arrays, ForcedUnitAccess,
                         ::testing::Values(FlushCase{512, false, "Mirror512"}, FlushCase{4096, false, "Mirror4K"},
                                           FlushCase{512, true, "Raid5_512"}, FlushCase{4096, true, "Raid5_4K"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Arrays, HostFlush,
                         ::testing::Values(FlushCase{512, false, "Mirror512"}, FlushCase{4096, false, "Mirror4K"},
                                           FlushCase{512, true, "Raid5_512"}, FlushCase{4096, true, "Raid5_4K"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mirror write that only one member's cache had written to its media when the power went: the
// copies differ there after the cut, whether or not the persistent memory (and with it the write
// log, which no longer names the finished write) survived. The start finds the region in the
// array's touched map and makes the copies equal before reads can see them differ.
// On NVMe members the write takes the fast path, which marks the touched map as the serialised
// path does.
TEST(HostFlushMirror, CopiesAMemberCacheLeftApartAreMadeEqualAtTheStart) {
  for (const bool nvme : {false, true})
    for (const Rig::Restart how : {Rig::Restart::kPowerCut, Rig::Restart::kColdStart}) {
      SCOPED_TRACE(std::string(nvme ? "NVMe members, " : "SATA members, ") +
                   (how == Rig::Restart::kPowerCut ? "memory kept" : "memory lost"));
      RigOptions o = FlushRig(FlushCase{512, false, "Mirror512"}, "");
      o.arrays[0].cacheSetting = 0;
      if (nvme) {
        o.disks = 1;
        iotest::AddNVMe(o, 2, 64);
        o.arrays[0].drives = {2, 3};
        o.arrays[0].dataSectors = (24ull << 20) / 512;  // arrays under 16 MiB are not sized by the host
      }
      const uint32_t one = o.arrays[0].drives[0], two = o.arrays[0].drives[1];
      Rig rig(o);
      const host::Lun* lun = rig.ArrayLun(1);
      ASSERT_NE(lun, nullptr);
      TV_TouchedMapDelay = 100000000;  // no idle-time clear, which flushes the members' caches
      for (const uint32_t d : {one, two}) rig.Disk(d).SetWriteCache(true);
      const std::vector<uint8_t> data = Pattern(7, 64 * 512);
      ASSERT_TRUE(rig.host().Write(*lun, 300, 64, data.data()).ok());
      ASSERT_TRUE(rig.Disk(one).Flush().ok());  // the first member wrote its cache back on its own
      ASSERT_TRUE(rig.RestartServer(how));
      ASSERT_TRUE(rig.loop().RunUntil([] {
        const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
        return d && d->TaskKind == TV_TASK_NONE && d->TaskMarker == 0;
      }));
      const uint64_t at = rig.Place(*rig.Array(1), 300).memberLba;
      std::vector<uint8_t> first(64 * 512), second(64 * 512);
      rig.Disk(one).Peek(at, 64, first.data());
      rig.Disk(two).Peek(at, 64, second.data());
      EXPECT_TRUE(first == data) << "the first copy is the one kept";
      EXPECT_TRUE(second == first) << "the copies agree";
    }
}

// A flush whose drain waits on a write hung on an NVMe member: the controller times the write out,
// resets and sends it again, and it hangs again. The end of the first recovery rescans the
// configuration while the flush's drain still waits; the drain keeps its drivers through that
// rescan, so the write's end counts it out and the flush is answered. The write fails on the
// member for good after the second reset: its element is failed (a logged event) and the array,
// which keeps the data on the other two, answers both good.
TEST(HostFlushNVMe, AFlushWaitingOnAHungMemberWriteIsAnsweredAfterTheRecoveryRescan) {
  RigOptions o;
  o.diskPreset = "";
  o.disks = 2;
  iotest::AddNVMe(o, 1, 64);
  o.arrays = {iotest::Raid5Spec(1, 3, 1, iotest::Drives(1, 3), (24ull << 20) / 512, 0)};
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const uint32_t nvme = 3, count = 128;
  rig.Disk(nvme).HangCommands(2, rig.DataStart(1), ~0ull - rig.DataStart(1), dev::FaultOp::kWrite);
  const std::vector<uint8_t> data = Pattern(61, size_t{count} * 512);
  bool written = false;
  host::Result w;
  // Row 0's parity member takes both units' writes, each data member one: one of the two units
  // reaches the namespace.
  uint64_t lba = 0;
  for (; lba < 2 * count; lba += count) {
    written = false;
    rig.host().Begin(*lun, lba, count, const_cast<uint8_t*>(data.data()), true, [&](const host::Result& r) {
      w = r;
      written = true;
    });
    rig.loop().RunFor(50'000);
    if (!written) break;
    ASSERT_TRUE(w.ok()) << int(w.srb_status);
  }
  ASSERT_FALSE(written) << "a write was to hang on the namespace";
  cfgtest::EventRecorder events;
  const host::Result f = rig.host().Flush(*lun);
  EXPECT_TRUE(f.ok()) << int(f.srb_status);
  ASSERT_TRUE(rig.host().RunUntil([&] { return written; }));
  EXPECT_TRUE(w.ok()) << int(w.srb_status);
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(1);
  ASSERT_NE(array, nullptr);
  const TV_CoreLogicalElement* element = TV_LdElement(array, 0, 2);
  ASSERT_NE(element, nullptr);
  EXPECT_NE(element->Flags & TV_ELEMENT_MISSING_MASK, 0u) << "the namespace's element is failed";
  EXPECT_EQ(cfgtest::Count(events, TV_EVENT_DRIVE_MISSING), 1u) << "the failure is logged";
  EXPECT_EQ(cfgtest::Count(events, TV_EVENT_ARRAY_CRITICAL), 1u);
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(rig.host().Read(*lun, lba, count, got.data()).ok());
  EXPECT_TRUE(got == data);
}

// Copies a power cut (the memory lost) left apart, the second holding a write the first does
// not, and the server stopped in order while the start's Check Bitmap was in their region: the
// stop keeps the marks the check has yet to visit, so the next start finds them, its reads keep
// to the first copy and its check makes the second equal to it. Cleared by the stop, the map read
// clean at the next start: the check passed over the region and reads went to either copy.
TEST(HostFlushMirror, AnOrderlyStopDuringTheCheckKeepsTheMarksOfCopiesLeftApart) {
  RigOptions o = FlushRig(FlushCase{512, false, "Mirror512"}, "");
  o.arrays[0].cacheSetting = 0;
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  TV_TouchedMapDelay = 100000000;  // no idle-time clear: the region stays marked up to the cut
  constexpr uint64_t kLba = 12000;  // far into the check's first region
  const std::vector<uint8_t> data = Pattern(8, 64 * 512), lost = Pattern(9, 64 * 512);
  ASSERT_TRUE(rig.host().Write(*lun, kLba, 64, data.data()).ok());
  for (const uint32_t drive : {1u, 2u}) ASSERT_TRUE(rig.Disk(drive).Flush().ok());
  const uint64_t at = rig.Place(*rig.Array(1), kLba).memberLba;
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart, [&] { rig.Disk(2).Poke(at, 64, lost.data()); }));
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->TaskKind, TV_TASK_CHECK_BITMAP) << "the start found the region marked";
  ASSERT_TRUE(rig.loop().RunUntil([d] { return d->pTransform && d->pTransform->TaskPhase == 3; }))
      << "the check works on its first region";
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kStop));
  std::vector<uint8_t> second(64 * 512), back(64 * 512);
  rig.Disk(2).Peek(at, 64, second.data());
  ASSERT_TRUE(second == lost) << "the stop came before the check reached the block";
  lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  uint32_t overwritten = 0;
  for (uint32_t i = 0; i < 24; i++) {  // enough for a balanced choice to turn to each copy
    ASSERT_TRUE(rig.host().Read(*lun, kLba, 64, back.data()).ok());
    overwritten += back != data;
  }
  EXPECT_EQ(overwritten, 0u) << "reads that gave the copy the check overwrites";
  ASSERT_TRUE(rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
    return a && a->TaskKind == TV_TASK_NONE && a->TaskMarker == 0;
  }));
  rig.Disk(2).Peek(at, 64, second.data());
  EXPECT_TRUE(second == data) << "the check made the second copy equal to the first";
}

}  // namespace
