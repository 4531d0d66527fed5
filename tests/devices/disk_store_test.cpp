#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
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

// Memory media is reused by the disks made next: each reads zeroes wherever it did not write
// itself, also around a sector written into a page an earlier disk filled or trimmed in part.
TEST_P(FlushAndPowerCut, ANewDiskOnReusedMediaReadsOnlyWhatItWrote) {
  const uint32_t sector = GetParam();
  const uint64_t sectors = (1u << 20) / sector;
  const std::vector<uint8_t> zero(size_t(sectors) * sector, 0);
  {
    dev::DiskStore earlier(sectors, sector);
    auto all = Pattern(sector, sectors, 77);
    ASSERT_TRUE(earlier.Write(0, sectors, all.data()).ok());
    ASSERT_TRUE(earlier.Trim(40, 1).ok());
    ASSERT_TRUE(earlier.Trim(64, 64).ok());
  }
  auto one = Pattern(sector, 1, 5);
  for (int disk_made = 0; disk_made < 2; ++disk_made) {
    dev::DiskStore disk(sectors, sector);
    EXPECT_EQ(ReadBack(disk, 0, sectors), zero);
    ASSERT_TRUE(disk.Write(3, 1, one.data()).ok());
    std::vector<uint8_t> want(size_t(16) * sector, 0);
    std::copy(one.begin(), one.end(), want.begin() + 3 * sector);
    EXPECT_EQ(ReadBack(disk, 0, 16), want);
    // Trimmed whole, then written in part: the rest of the page is zero again.
    auto pages = Pattern(sector, 16, 9);
    ASSERT_TRUE(disk.Write(16, 16, pages.data()).ok());
    ASSERT_TRUE(disk.Trim(16, 16).ok());
    ASSERT_TRUE(disk.Write(17, 1, one.data()).ok());
    std::vector<uint8_t> after(size_t(16) * sector, 0);
    std::copy(one.begin(), one.end(), after.begin() + sector);
    EXPECT_EQ(ReadBack(disk, 16, 16), after);
    auto rest = Pattern(sector, sectors - 64, 33);  // left for the next disk to find
    ASSERT_TRUE(disk.Write(64, sectors - 64, rest.data()).ok());
  }
}

// A disk too large to note page by page notes larger units: what it writes and trims in part of
// one reads back as written, the rest as zero.
TEST_P(FlushAndPowerCut, ALargeDiskKeepsWhatItWroteInPartsOfUnits) {
  const uint32_t sector = GetParam();
  dev::DiskStore disk((128ull << 30) / sector, sector);
  const uint64_t far = disk.sectors() - 64;
  auto data = Pattern(sector, 64, 21);
  ASSERT_TRUE(disk.Write(far, 64, data.data()).ok());
  ASSERT_TRUE(disk.Write(1, 1, data.data()).ok());
  ASSERT_TRUE(disk.Trim(far + 5, 20).ok());
  std::fill(data.begin() + 5 * sector, data.begin() + 25 * sector, 0);
  EXPECT_EQ(ReadBack(disk, far, 64), data);
  std::vector<uint8_t> head(size_t(64) * sector, 0);
  std::copy(data.begin(), data.begin() + sector, head.begin() + sector);
  EXPECT_EQ(ReadBack(disk, 0, 64), head);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, FlushAndPowerCut, ::testing::Values(512u, 4096u));

// The cache and media layout against a plain model of sectors: seeded writes (cached and FUA,
// some of zeros), trims, pokes, flushes, power cuts and cache switches around chunk and region
// boundaries, on memory and file media with both sector sizes. After every step reads, peeks and
// the cached sector count agree with the model.
struct LayoutCase {
  uint32_t sector;
  bool file;
};

class CacheLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CacheLayout, AgreesWithAPlainModel) {
  const uint32_t sector = GetParam().sector;
  const uint64_t sectors = (6ull << 20) / sector;  // three 2 MiB regions
  fixtures::TempDir dir;
  std::string error;
  std::unique_ptr<dev::DiskStore> disk =
      GetParam().file ? dev::DiskStore::OpenFile(dir / "d.img", sectors, sector, &error, /*create=*/true)
                      : std::make_unique<dev::DiskStore>(sectors, sector);
  ASSERT_TRUE(disk) << error;
  std::map<uint64_t, std::vector<uint8_t>> media, cache;  // the model: sectors by LBA
  bool cache_on = false;
  auto model_sector = [&](uint64_t lba) {
    if (auto c = cache.find(lba); c != cache.end()) return c->second;
    if (auto m = media.find(lba); m != media.end()) return m->second;
    return std::vector<uint8_t>(sector, 0);
  };
  auto drop = [&](uint64_t lba, uint64_t n) { cache.erase(cache.lower_bound(lba), cache.lower_bound(lba + n)); };
  auto destage = [&] {
    for (auto& [lba, data] : cache) media[lba] = data;
    cache.clear();
  };
  // Starts near the chunk (64 KiB) and region (2 MiB) boundaries, and anywhere.
  const uint64_t per_chunk = 65536 / sector, per_region = (2u << 20) / sector;
  std::mt19937_64 rng(GetParam().sector + GetParam().file);
  auto pick = [&](uint64_t* lba, uint64_t* n) {
    *n = 1 + rng() % (per_chunk + 3);
    uint64_t base = rng() % 3 == 0 ? rng() % sectors : (rng() % 2 ? per_chunk : per_region) * (1 + rng() % 2);
    uint64_t at = base > 2 ? base - 2 + rng() % 5 : base;
    *lba = std::min(at, sectors - *n);
  };
  for (int step = 0; step < 200; ++step) {
    uint64_t lba, n;
    pick(&lba, &n);
    const unsigned op = rng() % 20;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " lba " + std::to_string(lba) +
                 " x" + std::to_string(n));
    if (op < 9) {  // write, through the cache when it is on
      const bool fua = op == 8;
      // Some writes are zeros: where nothing was written they leave the media as they are, and
      // in an image file they become holes. Some have zeros between data, across file blocks.
      auto data = op == 7 ? std::vector<uint8_t>(size_t(n) * sector, 0)
                          : Pattern(sector, n, static_cast<uint8_t>(step));
      if (op == 6)
        for (uint64_t part : {1, 5}) std::fill(data.begin() + n * part / 8 * sector, data.begin() + n * (part + 2) / 8 * sector, 0);
      ASSERT_TRUE(disk->Write(lba, n, data.data(), fua).ok());
      for (uint64_t i = 0; i < n; ++i) {
        std::vector<uint8_t> one(data.begin() + i * sector, data.begin() + (i + 1) * sector);
        if (cache_on && !fua) {
          cache[lba + i] = one;
        } else {
          cache.erase(lba + i);
          media[lba + i] = one;
        }
      }
    } else if (op < 11) {
      ASSERT_TRUE(disk->Trim(lba, n).ok());
      drop(lba, n);
      for (uint64_t i = 0; i < n; ++i) media.erase(lba + i);
    } else if (op == 11) {
      auto data = Pattern(sector, n, static_cast<uint8_t>(step + 128));
      disk->Poke(lba, n, data.data());
      drop(lba, n);
      for (uint64_t i = 0; i < n; ++i) media[lba + i].assign(data.begin() + i * sector, data.begin() + (i + 1) * sector);
    } else if (op == 12) {
      ASSERT_TRUE(disk->Flush().ok());
      destage();
    } else if (op == 13) {
      disk->PowerCut();
      cache.clear();
    } else if (op == 14) {
      cache_on = !cache_on;
      disk->SetWriteCache(cache_on);
      if (!cache_on) destage();
    } else if (op == 15 && rng() % 4 == 0) {
      disk->SetPresent(false);
      disk->SetPresent(true);
      cache.clear();
    } else if (op == 16) {  // a whole region trimmed gives its memory back and reads zero
      const uint64_t region = rng() % 3 * per_region;
      ASSERT_TRUE(disk->Trim(region, per_region).ok());
      drop(region, per_region);
      media.erase(media.lower_bound(region), media.lower_bound(region + per_region));
    }
    ASSERT_EQ(disk->CachedSectors(), cache.size());
    uint64_t check, count;
    pick(&check, &count);
    std::vector<uint8_t> want;
    for (uint64_t i = 0; i < count; ++i) {
      auto one = model_sector(check + i);
      want.insert(want.end(), one.begin(), one.end());
    }
    ASSERT_EQ(ReadBack(*disk, check, count), want) << "read at " << check << " x" << count;
    std::vector<uint8_t> peeked(want.size());
    disk->Peek(check, count, peeked.data());
    ASSERT_EQ(peeked, want);
  }
}

INSTANTIATE_TEST_SUITE_P(MediaAndSectorSizes, CacheLayout,
                         ::testing::Values(LayoutCase{512, false}, LayoutCase{4096, false}, LayoutCase{512, true},
                                           LayoutCase{4096, true}),
                         [](const auto& info) {
                           return std::string(info.param.file ? "File" : "Memory") + std::to_string(info.param.sector);
                         });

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
