// Host writes of whole stripes to RAID5 and RAID50 arrays on the emulated server, write-back off:
// each member gets one write per stripe and nothing is read, the member images hold the data and
// the parity where the reference model puts them, the data reads back, members that fail are
// tolerated one at a time, and the stripe's data stays cached for the reads that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "config_rig.h"
#include "devices/ahci_hba.h"
#include "hw/common.h"
#include "nvme_fixture.h"
#include "tv/malloc.h"
#include "tv/nvme_pools.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "parity_rig.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"
#include "tv/statistics.h"
#include "tv/write_lock.h"

namespace iotest {
namespace {

constexpr uint32_t kDataMiB = 8;  // a RAID5 of 3 is then large enough to be presented

// On SATA disks either a RAID5 of 3 and a RAID5 of 4 (handles 1 and 2), or a RAID50 of 2x3
// (handle 1): the core takes the disks of up to 8 ports. A whole stripe of each fits one host
// request (of 5 or more members it would not: the adapter's transfers stop at 220 KiB; the core
// tests cover those).
enum class Arrays { kRaid5, kRaid50 };
RigOptions ParityArrays(uint32_t sector, Arrays which, uint32_t cacheSetting = 0) {
  RigOptions o;
  o.sectorSize = sector;
  const uint64_t data = (uint64_t{kDataMiB} << 20) / sector;
  if (which == Arrays::kRaid5) {
    o.disks = 7;
    o.arrays = {Raid5Spec(1, 3, 1, Drives(1, 3), data, cacheSetting),
                Raid5Spec(2, 4, 1, Drives(4, 4), data, cacheSetting)};
  } else {
    o.disks = 6;
    o.arrays = {Raid5Spec(1, 3, 2, Drives(1, 6), data, cacheSetting)};
  }
  return o;
}

// Writes stripes [first, first + count) of the array, one host request each, into the model.
bool WriteStripes(Rig& rig, const ArraySpec& a, fixtures::ParityModel& model, uint64_t first, uint32_t count,
                  uint32_t seed) {
  const uint64_t W = model.layout().StripeSectors();
  const uint32_t bytes = model.layout().sectorBytes;
  bool ok = true;
  for (uint64_t s = first; s < first + count; s++) {
    std::vector<uint8_t> data = Pattern(seed + static_cast<uint32_t>(s), W * bytes);
    // One request per stripe: the host side would cut it at 64 KiB, a physically contiguous
    // buffer goes whole up to the adapter's 220 KiB.
    ok = Send(rig, {TV_PATH_ARRAYS, static_cast<uint8_t>(a.handle + 1), 0},
              ReadWrite(true, false, s * W, static_cast<uint32_t>(W)), host::Direction::kOut, data.data(),
              static_cast<uint32_t>(data.size()))
             .ok() &&
         ok;
    model.Write(s * W, W, data.data());
  }
  return ok;
}

class ParityRigTest : public ::testing::TestWithParam<uint32_t> {};

class WholeStripeRigTest : public ::testing::TestWithParam<std::tuple<uint32_t, Arrays>> {};

TEST_P(WholeStripeRigTest, WholeStripesWriteEachMemberOnceAndReadNothing) {
  const uint32_t sector = std::get<0>(GetParam());
  {
    Rig rig(ParityArrays(sector, std::get<1>(GetParam())));
    for (uint32_t handle = 1; rig.Array(handle); handle++) {
      const ArraySpec& a = *rig.Array(handle);
      SCOPED_TRACE(std::to_string(a.spans) + " x " + std::to_string(a.copies) + " members");
      ASSERT_NE(rig.ArrayLun(handle), nullptr);
      fixtures::ParityModel model = ParityModelOf(a, sector);
      const uint64_t W = model.layout().StripeSectors();
      const MemberWatch watch(rig, a);
      const uint32_t fullStripes = TV_IoStatistics.FullStripeWrites;
      const uint32_t stripes = 2 * a.spans + 1;
      ASSERT_TRUE(WriteStripes(rig, a, model, 1, stripes, 100 * handle));
      const std::vector<uint64_t> writes = watch.DataWrites(), reads = watch.Reads();
      for (uint32_t m = 0; m < a.drives.size(); m++) {
        uint64_t expected = 0;
        for (uint64_t s = 1; s <= stripes; s++) expected += s % a.spans == m / a.copies;
        EXPECT_EQ(writes[m], expected) << "member " << m;
        EXPECT_EQ(reads[m], 0u) << "member " << m;
      }
      EXPECT_EQ(TV_IoStatistics.FullStripeWrites - fullStripes, stripes);
      EXPECT_EQ(TV_IoStatistics.MemoryMovesInFlight, 0u);
      EXPECT_EQ(TV_IoStatistics.XorsInFlight, 0u);
      EXPECT_EQ(ParityMismatches(rig, a, model), 0u);
      // The data reads back whole.
      std::vector<uint8_t> back(W * sector);
      for (uint64_t s = 1; s <= stripes; s++) {
        ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(handle), s * W, static_cast<uint32_t>(W), back.data()).ok());
        for (uint64_t x = 0; x < W; x++) {
          const std::vector<uint8_t> want = model.Expected(model.DataPlace(s * W + x));
          ASSERT_EQ(memcmp(back.data() + x * sector, want.data(), sector), 0) << "stripe " << s << " sector " << x;
        }
      }
    }
    EXPECT_EQ(OutstandingOnTargets(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WholeStripeRigTest,
                         ::testing::Combine(::testing::Values(512u, 4096u), ::testing::Values(Arrays::kRaid5, Arrays::kRaid50)),
                         [](const ::testing::TestParamInfo<std::tuple<uint32_t, Arrays>>& i) {
                           return "Sector" + std::to_string(std::get<0>(i.param)) +
                                  (std::get<1>(i.param) == Arrays::kRaid5 ? "Raid5" : "Raid50");
                         });

// A member whose writes fail is marked failed and the stripe still completes on the others, its
// parity covering the missing unit; later stripes leave the failed member out. A second failing
// member fails the host request, while the members left are still written.
TEST_P(ParityRigTest, OneFailingMemberIsToleratedTwoFailTheWrite) {
  const uint32_t sector = GetParam();
  Rig rig(ParityArrays(sector, Arrays::kRaid5));
  const ArraySpec& four = *rig.Array(2);  // RAID5 of 4 on drives 4 .. 7
  fixtures::ParityModel model = ParityModelOf(four, sector);
  rig.Disk(5).SetFailed(true);
  EXPECT_TRUE(WriteStripes(rig, four, model, 0, 2, 7)) << "one member missing is what RAID5 tolerates";
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[2];
  ASSERT_NE(array, nullptr);
  EXPECT_TRUE(array->SpanTable[0][1].Flags & TV_ELEMENT_MISSING_MASK) << "the failing member's element";
  EXPECT_EQ(array->State, TV_LD_CRITICAL);
  EXPECT_TRUE(WriteStripes(rig, four, model, 2, 1, 9)) << "the missing member is left out";
  EXPECT_EQ(ParityMismatches(rig, four, model, {5}), 0u) << "the parity covers the missing unit";

  // Two members of the RAID5 of 3 fail in the same stripe write: the host is told, the third
  // member is still written.
  const ArraySpec& three = *rig.Array(1);
  fixtures::ParityModel other = ParityModelOf(three, sector);
  rig.Disk(1).SetFailed(true);
  rig.Disk(2).SetFailed(true);
  const MemberWatch watch(rig, three);
  EXPECT_FALSE(WriteStripes(rig, three, other, 3, 1, 11));
  EXPECT_EQ(watch.DataWrites()[2], 1u);
  EXPECT_EQ(OutstandingOnTargets(), 0);
}

// The line of an array (its handle in the tag's key; bit 15 the parity line) in the cache.
const TV_CacheTag* FindTag(uint32_t handle, uint64_t line, bool parity) {
  for (const TV_CacheTag* tag = TV_TagHash[TV_TagHashBucket(line)]; tag; tag = tag->pHashNext) {
    const uint64_t key = tag->Image.DeviceKey;
    if ((key & 0x7FFF) == handle && ((key & 0x8000) != 0) == parity && tag->Image.LineLba == line) return tag;
  }
  return nullptr;
}

// After the write its data units are clean cached lines that hold the stripe's data, and its
// parity line keeps no buffers.
TEST_P(ParityRigTest, TheDataUnitsOfAWrittenStripeStayCachedClean) {
  const uint32_t sector = GetParam();
  Rig rig(ParityArrays(sector, Arrays::kRaid5));
  const ArraySpec& a = *rig.Array(2);
  fixtures::ParityModel model = ParityModelOf(a, sector);
  const uint64_t W = model.layout().StripeSectors(), U = model.layout().Unit();
  ASSERT_TRUE(WriteStripes(rig, a, model, 4, 1, 3));
  const uint32_t perBuffer = 16384 / sector;
  for (uint64_t unit = 0; unit < 3; unit++) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    const TV_CacheTag* tag = FindTag(2, 4 * W + unit * U, false);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->pLru, &TV_CleanLru);
    for (uint32_t q = 0; q < 4; q++) {
      ASSERT_NE(tag->Image.BufferAddress[q], 0u);
      const uint32_t whole = perBuffer == 32 ? 0xFFFFFFFFu : (1u << perBuffer) - 1;
      EXPECT_EQ(tag->ValidMask[q] & whole, whole) << "quarter " << q;
      const auto* bytes = reinterpret_cast<const uint8_t*>(tag->Image.BufferAddress[q]);
      for (uint32_t x = 0; x < perBuffer; x++) {
        const std::vector<uint8_t> want = model.Expected(model.DataPlace(4 * W + unit * U + q * perBuffer + x));
        ASSERT_EQ(memcmp(bytes + size_t{x} * sector, want.data(), sector), 0) << "quarter " << q << " sector " << x;
      }
    }
  }
  if (const TV_CacheTag* parity = FindTag(2, 4 * W, true)) {
    for (uint64_t address : parity->Image.BufferAddress) EXPECT_EQ(address, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sectors, ParityRigTest, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Sector" + std::to_string(i.param); });

// ---- NVMe members ----------------------------------------------------------------------------

// A RAID5 of 4 (handle 1) and a RAID50 of 2x3 (handle 2) on the namespaces of ten NVMe
// controllers (rig drives 2 .. 11 behind one SATA disk), on four processors.
RigOptions NVMeParityArrays(uint32_t sector) {
  RigOptions o;
  o.processors = 4;
  o.disks = 1;
  for (int c = 0; c < 10; c++) o.nvme.push_back(nvmetest::Controller("nvme" + std::to_string(c), "msix=4", sector));
  const uint64_t data = (uint64_t{kDataMiB} << 20) / sector;
  o.arrays = {Raid5Spec(1, 4, 1, Drives(2, 4), data), Raid5Spec(2, 3, 2, Drives(6, 6), data)};
  return o;
}

uint32_t FreeNVMeHeapBytes() {
  uint32_t free = 0;
  for (TV_PoolBlock* b = TV_MallocPoolNVMe.pFirst; b; b = b->pNext)
    if (b->Free) free += b->Size;
  return free;
}

struct StripeIo {
  uint32_t handle;
  uint64_t lba;
  std::vector<uint8_t> data;
  storport::Request request;
  unsigned completions = 0;
};

// Whole stripes of both arrays submitted together and run on the threaded loop: BuildIo takes them
// on every processor into the NVMe fast path, where the stripes' machines run concurrently.
TEST_P(ParityRigTest, WholeStripesOnNVMeMembersFromEveryProcessor) {
  const uint32_t sector = GetParam();
  Rig rig(NVMeParityArrays(sector));
  for (uint32_t h = 1; h <= 2; h++) {
    ASSERT_NE(rig.ArrayLun(h), nullptr) << "array " << h;
    ASSERT_TRUE(TV_HW_CMN_IsNVMeLogicalDevice(h)) << "array " << h;
  }
  const LONG iocs = TV_NVMeIocFreeCount, buffers = TV_NVMeBufferFreeCount, records = TV_NVMeLargeR5BufferFreeCount;
  const uint32_t heap = FreeNVMeHeapBytes();
  std::vector<fixtures::ParityModel> models = {ParityModelOf(*rig.Array(1), sector), ParityModelOf(*rig.Array(2), sector)};
  // A first write of each array marks its regions in the touched map (a small write of its own):
  // the stripes below then write into marked regions.
  for (uint32_t h = 1; h <= 2; h++) ASSERT_TRUE(WriteStripes(rig, *rig.Array(h), models[h - 1], 0, 1, 90 + h));
  std::vector<uint64_t> reads;
  for (uint32_t d = 2; d <= 11; d++) reads.push_back(rig.Disk(d).counters().reads);

  std::vector<std::unique_ptr<StripeIo>> ios;
  for (uint32_t h = 1; h <= 2; h++) {
    const uint64_t W = models[h - 1].layout().StripeSectors();
    for (uint32_t s = 0; s < 4; s++) {
      auto io = std::make_unique<StripeIo>();
      io->handle = h;
      io->lba = (s + 1) * W;
      io->data = Pattern(h * 100 + s, W * sector);
      models[h - 1].Write(io->lba, W, io->data.data());
      ios.push_back(std::move(io));
    }
  }
  for (size_t i = 0; i < ios.size(); i++) {
    StripeIo& io = *ios[i];
    storport::Request& r = io.request;
    r.address = {TV_PATH_ARRAYS, static_cast<uint8_t>(io.handle + 1), 0};
    r.cdb = ReadWrite(true, i % 2 == 1, io.lba, static_cast<uint32_t>(io.data.size() / sector));
    r.data = io.data.data();
    r.data_length = static_cast<uint32_t>(io.data.size());
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    r.done = [&io](storport::Request&) { io.completions++; };
    rig.adapter().Submit(&r);
  }
  std::vector<storport::Request*> requests;
  for (const auto& io : ios) requests.push_back(&io->request);
  const bool done = rig.RunThreadedUntilCompleted(requests);
  ASSERT_TRUE(done) << "stripes left in flight";
  rig.loop().RunFor(1000);
  for (const auto& io : ios) {
    EXPECT_EQ(io->completions, 1u) << "array " << io->handle << " lba " << io->lba;
    EXPECT_EQ(SRB_STATUS(io->request.srb_status), SRB_STATUS_SUCCESS) << "array " << io->handle << " lba " << io->lba;
  }
  for (uint32_t h = 1; h <= 2; h++) EXPECT_EQ(ParityMismatches(rig, *rig.Array(h), models[h - 1]), 0u) << "array " << h;
  for (uint32_t d = 2; d <= 11; d++) EXPECT_EQ(rig.Disk(d).counters().reads, reads[d - 2]) << "drive " << d;
  EXPECT_EQ(TV_NVMeIocFreeCount, iocs);
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffers);
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, records);
  EXPECT_EQ(FreeNVMeHeapBytes(), heap);
  EXPECT_EQ(OutstandingOnTargets(), 0);
}

// A member whose writes never complete is timed out by its port (after its retries) and becomes a
// failed member: the stripe completes on the others with its parity covering the lost unit, never
// hanging, and the counters come back to where they were.
TEST_P(ParityRigTest, AMemberWriteThatNeverCompletesFailsTheMemberNotTheWrite) {
  const uint32_t sector = GetParam();
  Rig rig(ParityArrays(sector, Arrays::kRaid5));
  const ArraySpec& four = *rig.Array(2);  // RAID5 of 4 on drives 4 .. 7
  fixtures::ParityModel model = ParityModelOf(four, sector);
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[2];
  ASSERT_NE(array, nullptr);
  const uint32_t fullStripes = TV_IoStatistics.FullStripeWrites;
  // The member's data writes and their retries hang; the port's own commands still complete.
  const uint64_t dataStart = array->SpanTable[0][2].DataStart;
  rig.Disk(6).HangCommands(8, dataStart, ~0ull - dataStart);
  const kern::Micros start = rig.loop().Now();
  EXPECT_TRUE(WriteStripes(rig, four, model, 1, 1, 21)) << "one member lost is what RAID5 tolerates";
  // The member takes the host request's 10 s time-out: one try and one retry timed out.
  EXPECT_GT(rig.loop().Now() - start, 20'000'000u) << "the port's time-out ended the member write";
  rig.Disk(6).HangCommands(0);
  // The failed element is committed after the stripe completed.
  rig.loop().RunFor(5'000'000);
  EXPECT_TRUE(array->SpanTable[0][2].Flags & TV_ELEMENT_MISSING_MASK) << "the hung member's element";
  EXPECT_EQ(array->State, TV_LD_CRITICAL);
  EXPECT_EQ(ParityMismatches(rig, four, model, {6}), 0u) << "the parity covers the lost unit";
  EXPECT_EQ(TV_IoStatistics.FullStripeWrites - fullStripes, 1u);
  EXPECT_EQ(TV_IoStatistics.MemoryMovesInFlight, 0u);
  EXPECT_EQ(TV_IoStatistics.XorsInFlight, 0u);
  EXPECT_EQ(OutstandingOnTargets(), 0);
}

// On NVMe members a write that never completes is found by the controller's command scan, which
// resets the controller and issues the write again: when that one completes the member holds the
// stripe; when it hangs too the member fails and the stripe completes on the others, its parity
// covering the lost unit. The write never hangs and the pools come back to where they were.
// Sectors of 512 bytes when the reissue completes, of 4K when it hangs.
class NVMeHangRigTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(NVMeHangRigTest, AMemberWriteThatNeverCompletesIsIssuedAgainThenFailed) {
  const uint64_t hangs = GetParam();
  const uint32_t sector = hangs > 1 ? 4096 : 512;
  {
    RigOptions o = NVMeParityArrays(sector);
    o.nvme.resize(4);
    o.arrays.resize(1);
    Rig rig(o);
    const ArraySpec& four = *rig.Array(1);  // RAID5 of 4 on drives 2 .. 5
    ASSERT_NE(rig.ArrayLun(1), nullptr);
    fixtures::ParityModel model = ParityModelOf(four, sector);
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(array, nullptr);
    const LONG iocs = TV_NVMeIocFreeCount, buffers = TV_NVMeBufferFreeCount;
    // The touched map marked first by a stripe the checks leave out (the hung member holds its
    // unit), so the write that hangs is the checked stripe's.
    fixtures::ParityModel first = ParityModelOf(four, sector);
    ASSERT_TRUE(WriteStripes(rig, four, first, 3, 1, 21));
    const uint64_t dataStart = array->SpanTable[0][2].DataStart;
    rig.Disk(4).HangCommands(hangs, dataStart, ~0ull - dataStart);
    const kern::Micros start = rig.loop().Now();
    EXPECT_TRUE(WriteStripes(rig, four, model, 1, 1, 23)) << "one member lost is what RAID5 tolerates";
    EXPECT_GT(rig.loop().Now() - start, 5'000'000u) << "the command scan ended the member write";
    rig.Disk(4).HangCommands(0);
    rig.loop().RunFor(5'000'000);  // the failed element is committed after the stripe completed
    const bool lost = hangs > 1;
    EXPECT_EQ((array->SpanTable[0][2].Flags & TV_ELEMENT_MISSING_MASK) != 0, lost) << "the hung member's element";
    EXPECT_EQ(array->State == TV_LD_CRITICAL, lost);
    EXPECT_EQ(ParityMismatches(rig, four, model, lost ? std::vector<uint32_t>{4} : std::vector<uint32_t>{}), 0u);
    EXPECT_EQ(TV_NVMeIocFreeCount, iocs);
    EXPECT_EQ(TV_NVMeBufferFreeCount, buffers);
    EXPECT_EQ(OutstandingOnTargets(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Hangs, NVMeHangRigTest, ::testing::Values(1u, 8u),
                         [](const ::testing::TestParamInfo<uint64_t>& i) {
                           return i.param > 1 ? "TheReissueHangsToo" : "TheReissueCompletes";
                         });

// A request whose data is shorter than the blocks its CDB names is refused by the translation, on
// SATA members (start-I/O; 512-byte sectors) and on NVMe members (the fast path; 4K sectors):
// nothing reaches the engine or a member, a read's buffer is not written past its length, and the
// stripe keeps its data.
class ShortDataRigTest : public ::testing::TestWithParam<bool> {};

TEST_P(ShortDataRigTest, ARequestWithLessDataThanItsBlocksIsRefused) {
  const bool nvme = GetParam();
  const uint32_t sector = nvme ? 4096 : 512;
  {
    Rig rig(nvme ? NVMeParityArrays(sector) : ParityArrays(sector, Arrays::kRaid5));
    const uint32_t handle = nvme ? 1 : 2;  // a RAID5 of 4 on both
    const ArraySpec& a = *rig.Array(handle);
    ASSERT_NE(rig.ArrayLun(handle), nullptr);
    fixtures::ParityModel model = ParityModelOf(a, sector);
    const uint64_t W = model.layout().StripeSectors();
    ASSERT_TRUE(WriteStripes(rig, a, model, 1, 1, 17));
    const MemberWatch watch(rig, a);
    const uint32_t pieces = TV_IoStatistics.FullStripeWrites + TV_IoStatistics.RmwMemberLookups +
                            TV_IoStatistics.ParityOldValueLookups;
    const uint32_t whole = static_cast<uint32_t>(W) * sector;
    struct Case {
      const char* name;
      bool write;
      uint32_t length;
    } const cases[] = {
        {"a write with half its data", true, whole / 2},
        {"a write one sector short", true, whole - sector},
        {"a write short of a whole sector", true, whole - 1},
        {"a read one sector short", false, whole - sector},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Guarded buffer(whole, 0x6B);
      const host::Result r = Send(rig, {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0},
                                  ReadWrite(c.write, false, W, static_cast<uint32_t>(W)),
                                  c.write ? host::Direction::kOut : host::Direction::kIn, buffer.data(), c.length);
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(buffer.GuardIntact());
      for (uint32_t k = c.length; k < whole; k++) ASSERT_EQ(buffer.data()[k], 0x6B) << "byte " << k;
    }
    for (uint32_t m = 0; m < a.drives.size(); m++) {
      EXPECT_EQ(watch.DataWrites()[m], 0u) << "member " << m;
      EXPECT_EQ(watch.Reads()[m], 0u) << "member " << m;
    }
    EXPECT_EQ(TV_IoStatistics.FullStripeWrites + TV_IoStatistics.RmwMemberLookups + TV_IoStatistics.ParityOldValueLookups,
              pieces);
    EXPECT_EQ(ParityMismatches(rig, a, model), 0u);
    EXPECT_EQ(OutstandingOnTargets(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Members, ShortDataRigTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "NVMe" : "Sata"; });

// ---- Seeded random writes --------------------------------------------------------------------

// The shapes the random writes run on: SATA RAID5 of 3 and 4, of 5 (alone: the core takes the
// disks of 8 ports), a SATA RAID50 of 2x3, and on NVMe members a RAID5 of 4 and a RAID50 of 2x3,
// or a RAID5 of 3 and one of 5.
enum class RandomArrays { kRaid5, kRaid5Of5, kRaid50, kNVMe, kNVMe3And5 };
RigOptions RandomWriteArrays(uint32_t sector, RandomArrays which) {
  if (which == RandomArrays::kNVMe) return NVMeParityArrays(sector);
  if (which == RandomArrays::kNVMe3And5) {
    RigOptions o = NVMeParityArrays(sector);
    o.nvme.resize(8);
    const uint64_t data = (uint64_t{kDataMiB} << 20) / sector;
    o.arrays = {Raid5Spec(1, 3, 1, Drives(2, 3), data), Raid5Spec(2, 5, 1, Drives(5, 5), data)};
    return o;
  }
  if (which != RandomArrays::kRaid5Of5) return ParityArrays(sector, which == RandomArrays::kRaid5 ? Arrays::kRaid5 : Arrays::kRaid50);
  RigOptions o;
  o.sectorSize = sector;
  o.disks = 5;
  o.arrays = {Raid5Spec(1, 5, 1, Drives(1, 5), (uint64_t{kDataMiB} << 20) / sector)};
  return o;
}

std::string RandomShapeName(const ::testing::TestParamInfo<std::tuple<uint32_t, RandomArrays>>& i) {
  static const char* const names[] = {"Raid5", "Raid5Of5", "Raid50", "NVMe", "NVMe3And5"};
  return "Sector" + std::to_string(std::get<0>(i.param)) + names[static_cast<int>(std::get<1>(i.param))];
}

class RandomWriteRigTest : public ::testing::TestWithParam<std::tuple<uint32_t, RandomArrays>> {};

// Host writes of 1 to 2W sectors (at most the adapter's 220 KiB a request) at any offset of the
// first stripes, in seeded batches: after each batch the member images equal the reference model
// and the data reads back; on SATA members every piece took the machine the cut and the cost rule
// give it; the pools end where they began.
TEST_P(RandomWriteRigTest, MemberImagesFollowTheModel) {
  const uint32_t sector = std::get<0>(GetParam());
  const bool nvme = std::get<1>(GetParam()) >= RandomArrays::kNVMe;
  Rig rig(RandomWriteArrays(sector, std::get<1>(GetParam())));
  const LONG iocs = TV_NVMeIocFreeCount, buffers = TV_NVMeBufferFreeCount;
  const uint32_t heap = FreeNVMeHeapBytes();
  for (uint32_t handle = 1; rig.Array(handle); handle++) {
    const ArraySpec& a = *rig.Array(handle);
    SCOPED_TRACE(std::to_string(a.spans) + " x " + std::to_string(a.copies) + " members");
    ASSERT_NE(rig.ArrayLun(handle), nullptr);
    fixtures::ParityModel model = ParityModelOf(a, sector);
    const uint64_t W = model.layout().StripeSectors();
    const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(2 * W, (220u << 10) / sector));
    const uint64_t area = 4 * a.spans * W;
    std::mt19937 rng(500 + handle + sector);
    for (uint32_t batch = 0; batch < 2; batch++) {
      fixtures::ParityPieces expected;
      const uint32_t full = TV_IoStatistics.FullStripeWrites, rmw = TV_IoStatistics.RmwMemberLookups,
                     unit = TV_IoStatistics.ParityOldValueLookups;
      for (uint32_t k = 0; k < 5; k++) {
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % most);
        const uint64_t lba = rng() % (area - count + 1);
        SCOPED_TRACE("write " + std::to_string(lba) + " + " + std::to_string(count));
        std::vector<uint8_t> data = Pattern(static_cast<uint32_t>(rng()), size_t{count} * sector);
        ASSERT_TRUE(Send(rig, {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0}, ReadWrite(true, false, lba, count),
                         host::Direction::kOut, data.data(), static_cast<uint32_t>(data.size()))
                        .ok());
        model.Write(lba, count, data.data());
        const fixtures::ParityPieces pieces = fixtures::PiecesOf(model.layout(), lba, count);
        expected.fullStripes += pieces.fullStripes;
        expected.readModifyWrites += pieces.readModifyWrites;
        expected.unitWrites += pieces.unitWrites;
      }
      EXPECT_EQ(ParityMismatches(rig, a, model), 0u) << "batch " << batch;
      if (!nvme) {
        EXPECT_EQ(TV_IoStatistics.FullStripeWrites - full, expected.fullStripes);
        EXPECT_EQ(TV_IoStatistics.RmwMemberLookups - rmw, a.copies * expected.readModifyWrites);
        EXPECT_EQ(TV_IoStatistics.ParityOldValueLookups - unit, 2 * expected.unitWrites);
      }
      std::vector<uint8_t> back(area * sector);
      ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(handle), 0, static_cast<uint32_t>(area), back.data()).ok());
      for (uint64_t x = 0; x < area; x++) {
        const std::vector<uint8_t> want = model.Expected(model.DataPlace(x));
        ASSERT_EQ(memcmp(back.data() + x * sector, want.data(), sector), 0) << "sector " << x;
      }
    }
  }
  EXPECT_EQ(TV_IoStatistics.MemoryMovesInFlight, 0u);
  EXPECT_EQ(TV_IoStatistics.XorsInFlight, 0u);
  EXPECT_EQ(TV_NVMeIocFreeCount, iocs);
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffers);
  EXPECT_EQ(FreeNVMeHeapBytes(), heap);
  EXPECT_EQ(OutstandingOnTargets(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RandomWriteRigTest,
                         ::testing::Combine(::testing::Values(512u, 4096u),
                                            ::testing::Values(RandomArrays::kRaid5, RandomArrays::kRaid5Of5,
                                                              RandomArrays::kRaid50, RandomArrays::kNVMe,
                                                              RandomArrays::kNVMe3And5)),
RandomShapeName);

// ---- Reads with a member missing --------------------------------------------------------------------

// The array's first `stripes` stripes read back as the model holds them, two units a request.
bool ReadsBack(Rig& rig, const ArraySpec& a, const fixtures::ParityModel& model, uint64_t stripes) {
  const uint32_t sector = model.layout().sectorBytes, chunk = 2 * static_cast<uint32_t>(model.layout().Unit());
  std::vector<uint8_t> back(size_t{chunk} * sector);
  for (uint64_t lba = 0; lba < stripes * model.layout().StripeSectors(); lba += chunk) {
    if (!rig.host().Read(*rig.ArrayLun(a.handle), lba, chunk, back.data()).ok()) return false;
    for (uint32_t x = 0; x < chunk; x++) {
      const std::vector<uint8_t> want = model.Expected(model.DataPlace(lba + x));
      if (memcmp(back.data() + size_t{x} * sector, want.data(), sector) != 0) return false;
    }
  }
  return true;
}

// Writes the array's first stripes: whole stripes a request where one fits the adapter's
// transfers, else halves of them.
bool WriteFirstStripes(Rig& rig, const ArraySpec& a, fixtures::ParityModel& model, uint32_t stripes, uint32_t seed) {
  const uint64_t W = model.layout().StripeSectors();
  const uint32_t sector = model.layout().sectorBytes;
  if (W * sector <= (192u << 10)) return WriteStripes(rig, a, model, 0, stripes, seed);
  bool ok = true;
  for (uint64_t lba = 0; lba < stripes * W; lba += W / 2) {
    std::vector<uint8_t> data = Pattern(seed + static_cast<uint32_t>(lba), W / 2 * sector);
    ok = rig.host().Write(*rig.ArrayLun(a.handle), lba, static_cast<uint32_t>(W / 2), data.data()).ok() && ok;
    model.Write(lba, W / 2, data.data());
  }
  return ok;
}

class DegradedReadRigTest : public ::testing::TestWithParam<std::tuple<uint32_t, RandomArrays>> {};

// With each member of each array missing in turn, the written stripes read back whole: as line
// reads rebuilt from the other members and, once the array is CRITICAL, as stripe reads.
TEST_P(DegradedReadRigTest, EachMemberMissingInTurnReadsBackThePattern) {
  const uint32_t sector = std::get<0>(GetParam());
  const bool nvme = std::get<1>(GetParam()) == RandomArrays::kNVMe;
  Rig rig(RandomWriteArrays(sector, std::get<1>(GetParam())));
  const LONG iocs = TV_NVMeIocFreeCount, buffers = TV_NVMeBufferFreeCount;
  std::vector<fixtures::ParityModel> models;
  for (uint32_t handle = 1; rig.Array(handle); handle++) {
    const ArraySpec& a = *rig.Array(handle);
    SCOPED_TRACE(std::to_string(a.spans) + " x " + std::to_string(a.copies) + " members");
    ASSERT_NE(rig.ArrayLun(handle), nullptr);
    models.push_back(ParityModelOf(a, sector));
    fixtures::ParityModel& model = models.back();
    const uint32_t stripes = 2 * a.spans;
    ASSERT_TRUE(WriteFirstStripes(rig, a, model, stripes, 7 * handle));
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    ASSERT_NE(array, nullptr);
    for (uint32_t k = 0; k < a.drives.size(); k++) {
      TV_CoreLogicalElement& element = array->SpanTable[k / a.copies][k % a.copies];
      element.Flags |= TV_ELEMENT_FAILED;
      for (uint32_t state : {TV_LD_NORMAL, TV_LD_CRITICAL}) {
        SCOPED_TRACE("member " + std::to_string(k) + (state == TV_LD_CRITICAL ? ", critical" : ""));
        array->State = state;
        while (TV_CleanLru.Entries) TV_EvictCleanTag();  // nothing served from an earlier round
        EXPECT_TRUE(ReadsBack(rig, a, model, stripes));
      }
      element.Flags &= ~TV_ELEMENT_FAILED;
      array->State = TV_LD_NORMAL;
    }
    EXPECT_EQ(ParityMismatches(rig, a, model), 0u) << "reads wrote nothing";
  }
  rig.loop().RunFor(1000);
  EXPECT_EQ(OutstandingOnTargets(), 0);
  if (nvme) {
    EXPECT_EQ(TV_NVMeIocFreeCount, iocs);
    EXPECT_EQ(TV_NVMeBufferFreeCount, buffers);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DegradedReadRigTest,
                         ::testing::Combine(::testing::Values(512u, 4096u),
                                            ::testing::Values(RandomArrays::kRaid5, RandomArrays::kRaid5Of5,
                                                              RandomArrays::kRaid50, RandomArrays::kNVMe)),
                         RandomShapeName);

// ---- A member that dies under host reads ------------------------------------------------------------

// A SATA member of a RAID5 of 4 and of a two-copy mirror stops answering after the data was
// written: the first host read that meets it still gets the data (rebuilt from the other members,
// read from the other copy), the member is failed by its element error and the array becomes
// CRITICAL, and later reads are served without it.
TEST(DyingMemberRigTest, TheReadThatMeetsItGetsItsDataAndTheMemberIsFailed) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    RigOptions o;
    o.sectorSize = sector;
    o.disks = 6;
    const uint64_t data = (uint64_t{kDataMiB} << 20) / sector;
    ArraySpec mirror;
    mirror.handle = 2, mirror.copies = 2, mirror.drives = {5, 6};
    o.arrays = {Raid5Spec(1, 4, 1, Drives(1, 4), data), mirror};
    Rig rig(o);
    struct Case {
      uint32_t handle, dying, element;
    } const cases[] = {{2, 5, 0}, {1, 2, 1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.handle);
      const ArraySpec& a = *rig.Array(c.handle);
      ASSERT_NE(rig.ArrayLun(c.handle), nullptr);
      const uint32_t sectors = c.handle == 2 ? (64u << 10) / sector : 0;
      std::vector<uint8_t> written;
      fixtures::ParityModel model = ParityModelOf(a, sector);
      if (c.handle == 2) {
        written = Pattern(31, size_t{sectors} * sector);
        ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(2), 0, sectors, written.data()).ok());
      } else {
        ASSERT_TRUE(WriteFirstStripes(rig, a, model, 2, 17));
      }
      while (TV_CleanLru.Entries) TV_EvictCleanTag();  // the reads must reach the members
      rig.Disk(c.dying).SetFailed(true);
      for (uint32_t round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "the read that meets the dying member" : "a later read");
        if (c.handle == 2) {
          std::vector<uint8_t> back(written.size());
          ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(2), 0, sectors, back.data()).ok());
          EXPECT_EQ(back, written);
        } else {
          EXPECT_TRUE(ReadsBack(rig, a, model, 2));
        }
        while (TV_CleanLru.Entries) TV_EvictCleanTag();
      }
      const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[c.handle];
      ASSERT_NE(array, nullptr);
      EXPECT_TRUE(array->SpanTable[0][c.element].Flags & TV_ELEMENT_MISSING_MASK);
      EXPECT_EQ(array->State, TV_LD_CRITICAL);
    }
    rig.loop().RunFor(1000);
    EXPECT_EQ(OutstandingOnTargets(), 0);
  }
}

// ---- Members that fail in the middle of host reads --------------------------------------------------

// Units [first, first + units) of the array read back as the model holds them, one unit a request.
bool ReadsBackUnits(Rig& rig, const ArraySpec& a, const fixtures::ParityModel& model, uint64_t first, uint32_t units) {
  const uint32_t sector = model.layout().sectorBytes, unit = static_cast<uint32_t>(model.layout().Unit());
  std::vector<uint8_t> back(size_t{unit} * sector);
  for (uint64_t lba = first * unit; lba < (first + units) * unit; lba += unit) {
    if (!rig.host().Read(*rig.ArrayLun(a.handle), lba, unit, back.data()).ok()) return false;
    for (uint32_t x = 0; x < unit; x++) {
      const std::vector<uint8_t> want = model.Expected(model.DataPlace(lba + x));
      if (memcmp(back.data() + size_t{x} * sector, want.data(), sector) != 0) return false;
    }
  }
  return true;
}

// A data member of a RAID5 of 4 fails while host reads of it are in flight: its reads never
// complete (the port times them out), or its disk is pulled with a read outstanding, or, on NVMe
// members, the drive dies. Each read still returns the written data (rebuilt from the other
// members), the member is failed and the array becomes CRITICAL, a later read is served without
// it, and nothing is left counted on the targets or taken from the NVMe pools.
enum class Fault { kTimeOut, kPulled, kNVMeDies };
struct FailingMemberCase {
  const char* name;
  Fault fault;
  uint32_t sector;
};
class FailingMemberRigTest : public ::testing::TestWithParam<FailingMemberCase> {};

TEST_P(FailingMemberRigTest, AReadInFlightWhenItsMemberFailsReturnsTheData) {
  const FailingMemberCase& c = GetParam();
  const bool nvme = c.fault == Fault::kNVMeDies;
  RigOptions o = nvme ? NVMeParityArrays(c.sector) : ParityArrays(c.sector, Arrays::kRaid5);
  if (nvme) o.nvme.resize(4);
  if (nvme) o.arrays.resize(1);
  const uint32_t handle = nvme ? 1 : 2;  // a RAID5 of 4: NVMe drives 2 .. 5, SATA drives 4 .. 7
  Rig rig(o);
  const ArraySpec& a = *rig.Array(handle);
  ASSERT_NE(rig.ArrayLun(handle), nullptr);
  fixtures::ParityModel model = ParityModelOf(a, c.sector);
  ASSERT_TRUE(WriteFirstStripes(rig, a, model, 1, 41));
  // The background scan is held: the repair is the host read's own.
  for (uint32_t h = 1; TV_CoreLogicalDeviceTable[h]; h++) TV_CoreLogicalDeviceTable[h]->TaskFlags |= TV_TASKF_SCAN_PAUSE;
  ASSERT_TRUE(rig.host().RunUntil(CoreIdleWorkEnded));
  while (TV_CleanLru.Entries) TV_EvictCleanTag();  // the reads must reach the members
  const LONG iocs = TV_NVMeIocFreeCount, buffers = TV_NVMeBufferFreeCount;
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
  ASSERT_NE(array, nullptr);
  const uint32_t element = 2, drive = a.drives[element];  // unit 1 of stripe 0
  dev::DiskStore& disk = rig.Disk(drive);
  const uint64_t dataStart = array->SpanTable[0][element].DataStart;
  if (c.fault == Fault::kTimeOut) {
    disk.HangCommands(8, dataStart, ~0ull - dataStart);
    const kern::Micros start = rig.loop().Now();
    EXPECT_TRUE(ReadsBackUnits(rig, a, model, 0, 3));
    EXPECT_GT(rig.loop().Now() - start, 20'000'000u) << "the port's time-out ended the member read";
    disk.HangCommands(0);
  } else if (c.fault == Fault::kPulled) {
    // The member's read is slow enough to be outstanding when its disk goes.
    disk.SetLatency(20'000);
    const uint64_t reads = disk.counters().reads;
    const uint32_t unit = static_cast<uint32_t>(model.layout().Unit());
    std::vector<uint8_t> back(size_t{unit} * c.sector);
    bool done = false;
    host::Result result;
    rig.host().Begin(*rig.ArrayLun(handle), unit, unit, back.data(), false, [&](const host::Result& r) {
      result = r;
      done = true;
    });
    ASSERT_TRUE(rig.host().RunUntil([&] { return disk.counters().reads > reads || done; }));
    ASSERT_FALSE(done) << "the read waits for the member";
    ASSERT_TRUE(dynamic_cast<dev::AhciHba*>(rig.server().Function("hba0"))->RemoveDisk(drive - 1));
    ASSERT_TRUE(rig.host().RunUntil([&] { return done; }));
    EXPECT_TRUE(result.ok());
    bool same = true;
    for (uint32_t x = 0; x < unit; x++)
      same = same && memcmp(back.data() + size_t{x} * c.sector, model.Expected(model.DataPlace(unit + x)).data(),
                            c.sector) == 0;
    EXPECT_TRUE(same) << "the pulled member's unit, rebuilt";
  } else {
    disk.SetFailed(true);
    EXPECT_TRUE(ReadsBackUnits(rig, a, model, 0, 3));
  }
  rig.loop().RunFor(5'000'000);  // the failed element is committed after the reads
  EXPECT_TRUE(array->SpanTable[0][element].Flags & TV_ELEMENT_MISSING_MASK) << "the failing member's element";
  EXPECT_EQ(array->State, TV_LD_CRITICAL);
  while (TV_CleanLru.Entries) TV_EvictCleanTag();
  EXPECT_TRUE(ReadsBackUnits(rig, a, model, 0, 3)) << "a later read, without the member";
  rig.loop().RunFor(1000);
  EXPECT_EQ(OutstandingOnTargets(), 0);
  if (nvme) {
    EXPECT_EQ(TV_NVMeIocFreeCount, iocs);
    EXPECT_EQ(TV_NVMeBufferFreeCount, buffers);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingMemberRigTest,
                         ::testing::Values(FailingMemberCase{"ReadsTimeOut", Fault::kTimeOut, 512},
                                           FailingMemberCase{"TheDiskIsPulled", Fault::kPulled, 4096},
                                           FailingMemberCase{"TheNVMeDriveDies", Fault::kNVMeDies, 512},
                                           FailingMemberCase{"TheNVMeDriveDies4K", Fault::kNVMeDies, 4096}),
                         [](const ::testing::TestParamInfo<FailingMemberCase>& i) { return i.param.name; });

// A read from a stripe start pre-reads the row's parity unit; when the parity member is slow the
// pre-read is still out after the read completed and its IOCs went back to the pool. The reads
// that follow reuse those IOCs while it is out, and its end changes none of them: their data is
// right, and the pools come back to where they were.
TEST(LatePreReadRigTest, APreReadEndingAfterItsReadChangesNothing) {
  for (bool nvme : {false, true}) {
    SCOPED_TRACE(nvme ? "NVMe members" : "SATA members");
    RigOptions o = nvme ? NVMeParityArrays(512) : ParityArrays(512, Arrays::kRaid5);
    if (nvme) o.nvme.resize(4);
    if (nvme) o.arrays.resize(1);
    const uint32_t handle = nvme ? 1 : 2;
    Rig rig(o);
    const ArraySpec& a = *rig.Array(handle);
    ASSERT_NE(rig.ArrayLun(handle), nullptr);
    fixtures::ParityModel model = ParityModelOf(a, 512);
    ASSERT_TRUE(WriteFirstStripes(rig, a, model, 1, 43));
    // The background scan is held: the pools then show the pre-read alone.
    for (uint32_t h = 1; TV_CoreLogicalDeviceTable[h]; h++) TV_CoreLogicalDeviceTable[h]->TaskFlags |= TV_TASKF_SCAN_PAUSE;
    ASSERT_TRUE(rig.host().RunUntil(CoreIdleWorkEnded));
    while (TV_CleanLru.Entries) TV_EvictCleanTag();
    const uint32_t serialIocs = TV_IocStackTop, cacheBuffers = TV_CacheBufferCount;
    const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
    dev::DiskStore& parity = rig.Disk(a.drives[0]);  // stripe 0's parity member
    parity.SetLatency(100'000);
    const uint64_t parityReads = parity.counters().reads;
    auto preReadOut = [&] {
      return nvme ? TV_NVMeIocFreeCount < nvmeIocs : TV_IocStackTop < serialIocs;
    };
    EXPECT_TRUE(ReadsBackUnits(rig, a, model, 0, 1)) << "the read from the stripe start";
    EXPECT_EQ(parity.counters().reads - parityReads, 1u) << "one pre-read of the parity unit";
    EXPECT_TRUE(preReadOut()) << "the pre-read outlives its read";
    for (uint32_t round = 0; round < 3; round++)
      EXPECT_TRUE(ReadsBackUnits(rig, a, model, 1, 2)) << "a read while the pre-read is out";
    EXPECT_TRUE(preReadOut());
    rig.loop().RunFor(200'000);
    EXPECT_FALSE(preReadOut()) << "the pre-read ended";
    parity.SetLatency(0);
    while (TV_CleanLru.Entries) TV_EvictCleanTag();
    EXPECT_TRUE(ReadsBackUnits(rig, a, model, 1, 2));
    rig.loop().RunFor(1000);
    EXPECT_EQ(OutstandingOnTargets(), 0);
    if (nvme) {
      EXPECT_EQ(TV_NVMeIocFreeCount, nvmeIocs);
      EXPECT_EQ(TV_NVMeBufferFreeCount, nvmeBuffers);
    } else {
      EXPECT_EQ(TV_IocStackTop, serialIocs);
      EXPECT_EQ(TV_CacheBufferCount, cacheBuffers);
    }
  }
}

// ---- Unreadable sectors on a member ------------------------------------------------------------------

// A data sector of a RAID5 that its member can no longer read, on SATA members (the serialised
// path) and on NVMe namespaces (the fast path): the host read gets the data rebuilt from the other
// members, the rebuilt data is written over the bad sector (1130, then 1052), which reads clean on
// its member from then on, so a later read meets no error; the member stays in the array.
struct BadSectorCase {
  const char* name;
  bool nvme;
  uint32_t sector;
};
class BadSectorRigTest : public ::testing::TestWithParam<BadSectorCase> {};

TEST_P(BadSectorRigTest, TheRebuiltDataIsWrittenOverTheBadSectorAndLaterReadsAreClean) {
  const BadSectorCase& c = GetParam();
  Rig rig(c.nvme ? NVMeParityArrays(c.sector) : ParityArrays(c.sector, Arrays::kRaid5));
  const ArraySpec& a = *rig.Array(1);
  ASSERT_NE(rig.ArrayLun(1), nullptr);
  ASSERT_EQ(TV_HW_CMN_IsNVMeLogicalDevice(1) != 0, c.nvme);
  fixtures::ParityModel model = ParityModelOf(a, c.sector);
  ASSERT_TRUE(WriteFirstStripes(rig, a, model, 1, 41));
  // The background scan is held: the repair is the host read's own.
  for (uint32_t h = 1; TV_CoreLogicalDeviceTable[h]; h++) TV_CoreLogicalDeviceTable[h]->TaskFlags |= TV_TASKF_SCAN_PAUSE;
  ASSERT_TRUE(rig.host().RunUntil(CoreIdleWorkEnded));
  // A sector inside the second data unit, read by a request of that whole unit.
  const uint32_t unit = static_cast<uint32_t>(model.layout().Unit());
  const uint64_t lba = unit + 5;
  const fixtures::MemberSector place = model.DataPlace(lba);
  dev::DiskStore& disk = rig.Disk(DriveOf(a, place));
  const uint64_t memberLba = rig.DataStart(1) + place.offset;
  disk.AddMediumError({memberLba, 1, dev::FaultOp::kRead});
  while (TV_CleanLru.Entries) TV_EvictCleanTag();  // the read must reach the members
  cfgtest::EventRecorder events;
  EXPECT_TRUE(ReadsBackUnits(rig, a, model, 1, 1)) << "the host gets the rebuilt data";
  EXPECT_TRUE(disk.medium_errors().empty()) << "the bad sector was written again";
  std::vector<uint8_t> sector(c.sector);
  ASSERT_TRUE(disk.Read(memberLba, 1, sector.data()).ok());
  EXPECT_EQ(sector, model.Expected(place));
  uint32_t rewritten = 0;
  for (size_t i = 0; i < events.events.size(); i++) {
    if (events.events[i].code != TV_EVENT_BLOCK_REWRITTEN) continue;
    rewritten++;
    EXPECT_EQ(events.events[i].a1, 1u) << "the array's handle";
    ASSERT_LT(i + 1, events.events.size());
    EXPECT_EQ(events.events[i + 1].code, TV_EVENT_SECTOR_LBA);
  }
  EXPECT_EQ(rewritten, 1u);

  const uint64_t faults = disk.counters().faults;
  while (TV_CleanLru.Entries) TV_EvictCleanTag();
  EXPECT_TRUE(ReadsBackUnits(rig, a, model, 1, 1));
  EXPECT_EQ(disk.counters().faults, faults) << "a later read meets no medium error";
  EXPECT_EQ(ParityMismatches(rig, a, model), 0u);
  EXPECT_EQ(cfgtest::Count(events, 1013), 0u) << "a medium error fails no member";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, TV_LD_NORMAL);
  rig.loop().RunFor(1000);
  EXPECT_EQ(OutstandingOnTargets(), 0);
}

const BadSectorCase kBadSectorCases[] = {
    {"Sata", false, 512},
    {"NVMe", true, 512},
    {"NVMe4K", true, 4096},
};
INSTANTIATE_TEST_SUITE_P(Members, BadSectorRigTest, ::testing::ValuesIn(kBadSectorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Rows whose parity a power cut left behind ----------------------------------------------------

// A write reached one data member of a row and the power went before its parity did (the
// persistent memory lost with it): the start finds the row's region marked in the array's bitmap
// and cannot tell which of its rows were being written. Another data member of the row then cannot
// read one sector. Its parity cannot rebuild that sector: the host read of it fails as unreadable
// rather than returning the XOR of the stale parity and the new data, before the Check Bitmap and
// after it (the check cannot read the row whole, so the row keeps its mark, through an orderly stop
// too), while the member's other sectors and the rest of the row read back as written.
struct StaleRowCase {
  const char* name;
  bool nvme;
  Arrays which;
};
class StaleRowRigTest : public ::testing::TestWithParam<StaleRowCase> {};

TEST_P(StaleRowRigTest, ASectorOnlyTheStaleParityCouldGiveIsUnreadable) {
  const StaleRowCase& c = GetParam();
  const uint32_t sector = 512;
  Rig rig(c.nvme ? NVMeParityArrays(sector) : ParityArrays(sector, c.which));
  const ArraySpec& a = *rig.Array(1);
  fixtures::ParityModel model = ParityModelOf(a, sector);
  ASSERT_TRUE(WriteFirstStripes(rig, a, model, 4, 61));
  const uint64_t W = model.layout().StripeSectors(), U = model.layout().Unit();
  // Stripe 3: the bad sector in its first data unit, the write that beat its parity in the second.
  const uint64_t bad = 3 * W + 5, newer = 3 * W + U + 5;
  const std::vector<uint8_t> again = Pattern(99, sector);
  ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(1), newer, 1, again.data()).ok());
  model.Write(newer, 1, again.data());
  ASSERT_TRUE(rig.host().Flush(*rig.ArrayLun(1)).ok()) << "the members' caches hold nothing the cut could drop";
  ASSERT_NE(TV_CoreLogicalDeviceTable[1]->Bitmap, nullptr);
  ASSERT_NE(TV_CoreLogicalDeviceTable[1]->Bitmap[0], 0u) << "the write marked its region (the whole array)";
  const fixtures::MemberSector badPlace = model.DataPlace(bad), newerPlace = model.DataPlace(newer);
  ASSERT_NE(DriveOf(a, badPlace), DriveOf(a, newerPlace));
  const std::vector<uint8_t> unheard = Pattern(123, sector);
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart, [&] {
    rig.Disk(DriveOf(a, newerPlace)).Poke(rig.DataStart(1) + newerPlace.offset, 1, unheard.data());
    rig.Disk(DriveOf(a, badPlace)).AddMediumError({rig.DataStart(1) + badPlace.offset, 1, dev::FaultOp::kRead});
  }));
  ASSERT_NE(TV_CoreLogicalDeviceTable[1]->ArrayFlags & TV_ARRAY_PARITY_DIRTY, 0u) << "the start found the mark";
  std::vector<uint8_t> back(sector);
  auto readsAsWritten = [&](uint64_t lba, const std::vector<uint8_t>& want) {
    return rig.host().Read(*rig.ArrayLun(1), lba, 1, back.data()).ok() && back == want;
  };
  auto unreadable = [&] {
    const host::Result res = rig.host().Read(*rig.ArrayLun(1), bad, 1, back.data());
    return !res.ok() && res.sense_key() == 3;  // MEDIUM ERROR
  };
  EXPECT_TRUE(unreadable()) << "before the Check Bitmap";
  EXPECT_TRUE(readsAsWritten(newer, unheard)) << "the member holds the write";
  ASSERT_TRUE(rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d && d->StaleParityMarks && d->TaskKind == 0 && d->TaskMarker == 0 && pConfigWriteLockOwner == nullptr;
  })) << "the Check Bitmap ended with the row left as it was";
  EXPECT_TRUE(unreadable()) << "after the Check Bitmap";
  EXPECT_TRUE(readsAsWritten(bad + 1, model.Expected(model.DataPlace(bad + 1))));
  EXPECT_TRUE(readsAsWritten(newer, unheard));
  EXPECT_TRUE(ReadsBackUnits(rig, a, model, 0, 3 * static_cast<uint32_t>(W / U))) << "the rows before it";
  // An orderly stop keeps the marks: the next start checks the row again.
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kStop));
  EXPECT_TRUE(unreadable()) << "after an orderly stop and start";
  EXPECT_TRUE(readsAsWritten(newer, unheard));
}

const StaleRowCase kStaleRowCases[] = {
    {"Raid5", false, Arrays::kRaid5},
    {"Raid50", false, Arrays::kRaid50},
    {"NVMe", true, Arrays::kRaid5},
};
INSTANTIATE_TEST_SUITE_P(Arrays, StaleRowRigTest, ::testing::ValuesIn(kStaleRowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A RAID50 with a member of one span failed keeps its marks over an orderly stop (the clears pass
// over an array with a failed element): they are the stop's own, all its writes ended, so a sector
// a member of the other span then cannot read is rebuilt from that span's parity as anywhere.
TEST(StaleRowRigTest, AnOrderlyRestartOfADegradedRaid50StillRebuildsTheSoundSpan) {
  const uint32_t sector = 512;
  Rig rig(ParityArrays(sector, Arrays::kRaid50));
  const ArraySpec& a = *rig.Array(1);
  fixtures::ParityModel model = ParityModelOf(a, sector);
  ASSERT_TRUE(WriteFirstStripes(rig, a, model, 4, 61));
  const uint64_t W = model.layout().StripeSectors(), U = model.layout().Unit();
  const fixtures::MemberSector lost = model.DataPlace(0);
  rig.Disk(DriveOf(a, lost)).SetFailed(true);
  const std::vector<uint8_t> again = Pattern(77, sector);
  ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(1), 0, 1, again.data()).ok());
  model.Write(0, 1, again.data());
  ASSERT_TRUE(rig.loop().RunUntil([&] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d && (d->SpanTable[lost.span][lost.member].Flags & TV_ELEMENT_FAILED) && pConfigWriteLockOwner == nullptr;
  })) << "the member's element failed";
  ASSERT_TRUE(rig.host().Flush(*rig.ArrayLun(1)).ok());
  uint64_t bad = 0;
  for (uint64_t lba = U + 3; lba < 4 * W && !bad; lba += U)
    if (model.DataPlace(lba).span != lost.span) bad = lba;
  ASSERT_NE(bad, 0u);
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kStop));
  const fixtures::MemberSector place = model.DataPlace(bad);
  rig.Disk(DriveOf(a, place)).AddMediumError({rig.DataStart(1) + place.offset, 1, dev::FaultOp::kRead});
  std::vector<uint8_t> back(sector);
  const host::Result res = rig.host().Read(*rig.ArrayLun(1), bad, 1, back.data());
  ASSERT_TRUE(res.ok()) << "sense key " << static_cast<int>(res.sense_key());
  EXPECT_TRUE(back == model.Expected(place));
  EXPECT_TRUE(rig.host().Read(*rig.ArrayLun(1), 0, 1, back.data()).ok() && back == again) << "the lost member's unit";
}

}  // namespace
}  // namespace iotest
