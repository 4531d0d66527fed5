#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/disk_store.h"
#include "fixtures/platform.h"

namespace {

std::vector<uint8_t> Pattern(uint32_t sector, uint64_t count, uint8_t seed) {
  std::vector<uint8_t> v(sector * count);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 511);
  return v;
}

std::vector<uint8_t> ReadBack(dev::DiskStore& d, uint64_t lba, uint64_t count) {
  std::vector<uint8_t> v(d.sector_size() * count);
  EXPECT_TRUE(d.Read(lba, count, v.data()).ok());
  return v;
}

class FlushAndPowerCut : public ::testing::TestWithParam<uint32_t> {};

// Written, flushed, written again, power-cut: the flushed data stays, the unflushed is gone;
// the same after reopening the image file in a new store (a restart of the process).
TEST_P(FlushAndPowerCut, KeepsWhatWasFlushedOnly) {
  const uint32_t sector = GetParam();
  fixtures::TempDir dir;
  std::string error;
  auto disk = dev::DiskStore::OpenFile(dir / "d.img", 1024, sector, &error, /*create=*/true);
  ASSERT_TRUE(disk) << error;
  disk->SetWriteCache(true);
  auto first = Pattern(sector, 8, 1), second = Pattern(sector, 8, 99), forced = Pattern(sector, 2, 50);
  ASSERT_TRUE(disk->Write(100, 8, first.data()).ok());
  EXPECT_EQ(disk->CachedSectors(), 8u);
  ASSERT_TRUE(disk->Flush().ok());
  EXPECT_EQ(disk->CachedSectors(), 0u);
  ASSERT_TRUE(disk->Write(100, 8, second.data()).ok());
  ASSERT_TRUE(disk->Write(200, 2, forced.data(), /*force_unit_access=*/true).ok());
  EXPECT_EQ(ReadBack(*disk, 100, 8), second);  // the cache serves reads
  disk->PowerCut();
  EXPECT_EQ(ReadBack(*disk, 100, 8), first);
  EXPECT_EQ(ReadBack(*disk, 200, 2), forced);
  // Written again and stopped in order: everything reads back, also from a fresh store.
  ASSERT_TRUE(disk->Write(100, 8, second.data()).ok());
  ASSERT_TRUE(disk->Flush().ok());
  disk->Sync();
  disk.reset();
  auto reopened = dev::DiskStore::OpenFile(dir / "d.img", 1024, sector, &error);
  ASSERT_TRUE(reopened) << error;
  EXPECT_EQ(ReadBack(*reopened, 100, 8), second);
  EXPECT_EQ(ReadBack(*reopened, 200, 2), forced);
  EXPECT_EQ(ReadBack(*reopened, 0, 1), std::vector<uint8_t>(sector, 0));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, FlushAndPowerCut, ::testing::Values(512u, 4096u));

TEST(DiskStore, MemoryBackingAndCacheOffWriteThrough) {
  dev::DiskStore disk(1 << 20, 4096);
  auto data = Pattern(4096, 3, 5);
  ASSERT_TRUE(disk.Write((1 << 20) - 3, 3, data.data()).ok());
  disk.PowerCut();
  EXPECT_EQ(ReadBack(disk, (1 << 20) - 3, 3), data);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(disk.Read(1 << 20, 1, buf.data()).status, dev::DiskStatus::kOutOfRange);
  EXPECT_EQ(disk.Read((1 << 20) - 1, 2, buf.data()).status, dev::DiskStatus::kOutOfRange);
  EXPECT_EQ(disk.Read(~0ull, 2, buf.data()).status, dev::DiskStatus::kOutOfRange);
  ASSERT_TRUE(disk.Trim((1 << 20) - 3, 2).ok());
  EXPECT_EQ(ReadBack(disk, (1 << 20) - 3, 1), std::vector<uint8_t>(4096, 0));
  auto c = disk.counters();
  EXPECT_EQ(c.writes, 1u);
  EXPECT_EQ(c.bytes_written, 3u * 4096);
  EXPECT_EQ(c.trims, 1u);
}

TEST(DiskStore, EachFaultKind) {
  dev::DiskStore disk(4096, 512);
  auto data = Pattern(512, 4, 3);
  ASSERT_TRUE(disk.Write(10, 4, data.data()).ok());
  std::vector<uint8_t> buf(512 * 4);

  // Medium error on reads; a write over the range remaps it.
  disk.AddMediumError({12, 1, dev::FaultOp::kRead, true});
  auto r = disk.Read(10, 4, buf.data());
  EXPECT_EQ(r.status, dev::DiskStatus::kMediumError);
  EXPECT_EQ(r.bad_lba, 12u);
  EXPECT_TRUE(disk.Read(13, 1, buf.data()).ok());
  ASSERT_TRUE(disk.Write(12, 1, data.data()).ok());
  EXPECT_TRUE(disk.Read(10, 4, buf.data()).ok());

  // Write errors, and a read error that a write does not clear.
  disk.AddMediumError({20, 5, dev::FaultOp::kWrite, false});
  EXPECT_EQ(disk.Write(24, 1, data.data()).status, dev::DiskStatus::kWriteError);
  EXPECT_TRUE(disk.Read(24, 1, buf.data()).ok());
  disk.AddMediumError({30, 1, dev::FaultOp::kBoth, false});
  EXPECT_EQ(disk.Write(30, 1, data.data()).status, dev::DiskStatus::kWriteError);
  EXPECT_EQ(disk.Read(30, 1, buf.data()).status, dev::DiskStatus::kMediumError);
  disk.ClearMediumErrors();

  // Silent corruption: the read differs, the media does not.
  disk.CorruptReads(10, 1);
  ASSERT_TRUE(disk.Read(10, 1, buf.data()).ok());
  EXPECT_NE(std::memcmp(buf.data(), data.data(), 512), 0);
  std::vector<uint8_t> media(512);
  disk.Peek(10, 1, media.data());
  EXPECT_EQ(std::memcmp(media.data(), data.data(), 512), 0);

  // Latency is reported to the model; hangs are counted down and limited to a range.
  disk.SetLatency(250);
  EXPECT_EQ(disk.Read(0, 1, buf.data()).latency_us, 250u);
  disk.HangCommands(1, 100, 10);
  EXPECT_TRUE(disk.Read(0, 1, buf.data()).ok());
  EXPECT_EQ(disk.Read(105, 1, buf.data()).status, dev::DiskStatus::kHang);
  EXPECT_TRUE(disk.Read(105, 1, buf.data()).ok());

  // Whole-disk failure, removal and re-insertion.
  disk.SetFailed(true);
  EXPECT_EQ(disk.Read(0, 1, buf.data()).status, dev::DiskStatus::kFailed);
  disk.SetFailed(false);
  disk.SetWriteCache(true);
  ASSERT_TRUE(disk.Write(40, 1, data.data()).ok());
  disk.SetPresent(false);
  EXPECT_EQ(disk.Read(0, 1, buf.data()).status, dev::DiskStatus::kNotPresent);
  EXPECT_EQ(disk.Flush().status, dev::DiskStatus::kNotPresent);
  disk.SetPresent(true);
  ASSERT_TRUE(disk.Read(40, 1, buf.data()).ok());
  EXPECT_EQ(buf[0], 0) << "a pulled disk loses its volatile cache";
  EXPECT_GE(disk.counters().faults, 6u);
}

}  // namespace
