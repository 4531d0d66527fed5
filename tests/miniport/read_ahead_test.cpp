// Read-ahead on the emulated server: a sequential stream of host reads of a RAID0 with the read
// cache on is read ahead into the cache line by line, later reads of it are cache hits, and no
// line is read past the array's end.
#include <gtest/gtest.h>

#include <random>

#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/read_streams.h"

namespace {

using iotest::ArraySpec;
using iotest::Rig;
using iotest::RigOptions;

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

RigOptions StripedWithReadCache(uint32_t sectorSize) {
  ArraySpec a;
  a.handle = 1;
  a.spans = 2;
  a.drives = {1, 2};
  a.cacheSetting = TV_CACHE_READ;
  RigOptions o;
  o.disks = 2;
  o.diskMiB = 32;
  o.sectorSize = sectorSize;
  o.arrays = {a};
  return o;
}

class ReadAhead : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReadAhead, TheFifthReadOfAStreamReadsAheadAndLaterReadsHitTheCache) {
  const uint32_t ss = GetParam(), line = ss == 4096 ? 16 : 128;
  Rig rig(StripedWithReadCache(ss));
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const uint32_t blocks = 65536 / ss;  // one line per read
  const uint64_t start = 64 * line;
  const uint32_t reads = 12;
  const std::vector<uint8_t> data = Pattern(ss, size_t{reads} * 65536);
  ASSERT_TRUE(rig.host().Write(*lun, start, reads * blocks, data.data()).ok());

  std::vector<uint8_t> back(65536);
  uint32_t issued = TV_ReadAheadRequests;
  for (uint32_t i = 0; i < reads; i++) {
    SCOPED_TRACE("read " + std::to_string(i + 1));
    const uint32_t hits = TV_ReadHits;
    ASSERT_TRUE(rig.host().Read(*lun, start + i * blocks, blocks, back.data()).ok());
    EXPECT_EQ(0, memcmp(back.data(), data.data() + size_t{i} * 65536, 65536));
    const uint32_t now = TV_ReadAheadRequests;
    if (i < 4) {
      EXPECT_EQ(now, issued) << "a stream of fewer than five reads is not read ahead";
    } else if (i == 4) {
      EXPECT_EQ(now - issued, 10u) << "the line of the read and nine after it";
    } else {
      EXPECT_GT(TV_ReadHits, hits) << "the line was read ahead";
    }
    issued = now;
  }
  EXPECT_EQ(TV_ReadAheadInProgress, 0u);
}

// The highest sector end any bus-1 request reached.
struct BusReach {
  BusReach() {
    end_ = &end;
    real_ = TV_Services->OsBusIo[0];
    TV_Services->OsBusIo[0] = Entry;
  }
  ~BusReach() { TV_Services->OsBusIo[0] = real_; }
  uint64_t end = 0;

 private:
  static void Entry(TV_IOC* ioc) {
    if (ioc->Lba + ioc->SectorCount > *end_) *end_ = ioc->Lba + ioc->SectorCount;
    real_(ioc);
  }
  static inline uint64_t* end_;
  static inline TV_IocCallback real_;
};

// A stream of a legacy disk that starts near its end is not read ahead; one that starts further
// away is, and no line it reads runs past the array's last sector.
TEST_P(ReadAhead, NoLineIsReadPastTheEndOfTheArray) {
  const uint32_t ss = GetParam(), line = ss == 4096 ? 16 : 128;
  ArraySpec legacy;
  legacy.handle = 1;
  legacy.level = TV_LEVEL_LEGACY;
  legacy.drives = {1};
  RigOptions o = StripedWithReadCache(ss);
  o.arrays = {legacy};
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(array, nullptr);
  array->CacheSetting |= TV_CACHE_READ;  // a disk without metadata keeps no cache setting of its own
  // The array ends half a line before the disk does: a line read ahead past the end would show.
  array->Capacity -= line / 2;
  const uint64_t capacity = array->Capacity;
  const uint32_t blocks = line / 2;
  std::vector<uint8_t> back(size_t{blocks} * ss);
  BusReach reach;
  const uint32_t issued = TV_ReadAheadRequests;
  const uint64_t near = (capacity / line - 10) * line;
  for (uint64_t lba = near; lba + blocks <= capacity; lba += blocks)
    ASSERT_TRUE(rig.host().Read(*lun, lba, blocks, back.data()).ok());
  EXPECT_EQ(TV_ReadAheadRequests, issued) << "the stream starts too near the end";

  const uint64_t far = (capacity / line - 40) * line + 1;
  for (uint64_t lba = far; lba + blocks <= capacity; lba += blocks)
    ASSERT_TRUE(rig.host().Read(*lun, lba, blocks, back.data()).ok());
  EXPECT_GT(TV_ReadAheadRequests, issued);
  EXPECT_LE(reach.end, capacity) << "a read reached past the array's last sector";
  EXPECT_EQ(TV_ReadAheadInProgress, 0u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, ReadAhead, ::testing::Values(512u, 4096u));

}  // namespace
