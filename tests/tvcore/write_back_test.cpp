// The write-back cache end to end at core level: write-back writes, the lazy writer and destage
// (with the merge read of a partly valid line and its per-sector fallback), region flushes and
// device discards, on arrays over disk-store images on the test bus.
#include <gtest/gtest.h>

#include <cstring>

#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/periodic.h"

namespace tvtest {
namespace {

class WriteBackTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    TV_BatteryIsOk = 1;
    TV_CacheBudgetEnabled = 1;
    TV_ConfigInitDone = 1;
    bus_.on_submit = [this](TV_IOC* ioc) {
      commands_.push_back({ioc->Handle, ioc->Route, ioc->Lba, ioc->SectorCount, (ioc->Flags & TV_IOC_WRITE) != 0});
    };
  }
  void TearDown() override {
    TV_BatteryIsOk = 0;
    bus_.on_submit = nullptr;
    IoTest::TearDown();
  }
  TV_CoreLogicalDevice* WriteBackArray(uint32_t handle, uint32_t spans, uint32_t elements, bool is4K = false) {
    TV_CoreLogicalDevice* array = MakeBusArray(handle, TV_LEVEL_MIRRORED, spans, elements, is4K);
    array->CacheSetting = TV_CACHE_WRITE_BACK;
    return array;
  }
  HostIo* Write(uint32_t handle, uint64_t lba, uint32_t count, uint32_t seed = 1) {
    HostIo* io = NewIo(handle, lba, count, TV_IOC_WRITE, seed);
    Perform(io);
    EXPECT_EQ(io->status(), TV_STATUS_SUCCESS);
    return io;
  }
  // Sectors of an element (span-major index) that do not hold the pattern of seed.
  uint32_t Wrong(uint32_t handle, uint32_t element, uint64_t memberLba, uint64_t arrayLba, uint32_t count,
                 uint32_t seed) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    const uint32_t bytes = SectorBytes(handle);
    const TV_CoreLogicalElement& e = array->SpanTable[element / array->ElementsPerSpan][element % array->ElementsPerSpan];
    std::vector<uint8_t> sector(bytes);
    uint32_t wrong = 0;
    for (uint32_t s = 0; s < count; s++) {
      Disk(handle, element)->Peek(e.DataStart + memberLba + s, 1, sector.data());
      for (uint32_t b = 0; b < bytes; b++)
        if (sector[b] != PatternByte(handle, arrayLba + s, b, seed)) {
          wrong++;
          break;
        }
    }
    return wrong;
  }
  void Seed(uint32_t handle, uint32_t element, uint64_t lba, uint32_t count, uint32_t seed) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    const uint32_t bytes = SectorBytes(handle);
    const TV_CoreLogicalElement& e = array->SpanTable[element / array->ElementsPerSpan][element % array->ElementsPerSpan];
    std::vector<uint8_t> data((size_t)count * bytes);
    for (size_t b = 0; b < data.size(); b++) data[b] = PatternByte(handle, lba + b / bytes, (uint32_t)(b % bytes), seed);
    Disk(handle, element)->Poke(e.DataStart + lba, count, data.data());
  }
  void Destage() {
    TV_LazyWriter();
    TV_RunCallbackReadyQueue();
    RunLoop();
  }
  std::vector<fixtures::BusCommand> Writes() const {
    std::vector<fixtures::BusCommand> out;
    for (const auto& c : commands_)
      if (c.write) out.push_back(c);
    return out;
  }
  std::vector<fixtures::BusCommand> commands_;
};

TEST_F(WriteBackTest, WritesCompleteBeforeTheMembersSeeThemAndDestageWritesTheDirtyStretch) {
  for (bool is4K : {false, true}) {
    SCOPED_TRACE(is4K ? "4096-byte sectors" : "512-byte sectors");
    const uint32_t handle = is4K ? 2 : 1;
    WriteBackArray(handle, 1, 2, is4K);
    commands_.clear();
    const InFlight before = InFlight::Now();
    Write(handle, 5, 8);
    EXPECT_TRUE(commands_.empty()) << "acknowledged from the cache";
    EXPECT_EQ(TV_DirtyLru.Entries, 1u);
    EXPECT_EQ(Wrong(handle, 0, 5, 5, 8, 1), 8u);
    Destage();
    ASSERT_EQ(commands_.size(), 2u) << "one write per copy, no read";
    for (const auto& c : commands_) {
      EXPECT_TRUE(c.write);
      EXPECT_EQ(c.sectors, 8u) << "only the dirty stretch";
    }
    EXPECT_EQ(Wrong(handle, 0, 5, 5, 8, 1), 0u);
    EXPECT_EQ(Wrong(handle, 1, 5, 5, 8, 1), 0u);
    EXPECT_EQ(TV_DirtyLru.Entries, 0u);
    EXPECT_EQ(InFlight::Now(), before) << "IOCs and buffers all back";
  }
}

struct DestageCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // host writes into line 0
  uint32_t cleanFirst, cleanCount;                     // dirty bits cleared afterwards
  uint32_t reads;                                      // merge reads issued
  std::vector<std::pair<uint64_t, uint32_t>> written;  // member writes of copy 0 (LBA, count)
};

TEST_F(WriteBackTest, DestageReadsOnlyWhatTheCacheLacksAndWritesOnlyTheDirtyStretch) {
  const DestageCase cases[] = {
      {"a fully valid line: written whole, no read", {{0, 128}}, 0, 0, 0, {{0, 128}}},
      {"dirty 5 and 9, valid 5-9: 5-9 written, no read", {{5, 5}}, 6, 3, 0, {{5, 5}}},
      {"dirty 5 and 9, 6-8 not valid: 5-9 read first", {{5, 1}, {9, 1}}, 0, 0, 1, {{5, 5}}},
  };
  uint32_t handle = 1;
  for (const DestageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBackArray(handle, 1, 2);
    for (uint32_t e = 0; e < 2; e++) Seed(handle, e, 0, 128, 7);
    for (const auto& [lba, count] : c.writes) Write(handle, lba, count);
    TV_CacheTag* tag = TV_DirtyLru.pHead;
    ASSERT_NE(tag, nullptr);
    for (uint32_t s = c.cleanFirst; s < c.cleanFirst + c.cleanCount; s++) tag->Image.DirtyMask[s / 32] &= ~(1u << (s % 32));
    commands_.clear();
    Destage();
    uint32_t reads = 0;
    std::vector<std::pair<uint64_t, uint32_t>> written;
    const uint64_t start = TV_CoreLogicalDeviceTable[handle]->SpanTable[0][0].DataStart;
    for (const auto& cmd : commands_) {
      if (!cmd.write) reads++;
      if (cmd.write && cmd.route == TV_CoreLogicalDeviceTable[handle]->SpanTable[0][0].Key.SubId >> 3 &&
          cmd.handle == TV_CoreLogicalDeviceTable[handle]->SpanTable[0][0].Key.DeviceHandle)
        written.push_back({cmd.lba - start, cmd.sectors});
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(written, c.written);
    for (uint32_t e = 0; e < 2; e++) {
      // Host data where it was written, the disk's own data elsewhere.
      for (const auto& [lba, count] : c.writes) EXPECT_EQ(Wrong(handle, e, lba, lba, count, 1), 0u);
      const auto& lastWrite = c.writes.back();
      if (lastWrite.first + lastWrite.second <= 100) {
        EXPECT_EQ(Wrong(handle, e, 100, 100, 28, 7), 0u);
      }
    }
    if (c.reads) {
      EXPECT_EQ(Wrong(handle, 0, 6, 6, 3, 7), 0u) << "merged over the data read";
    }
    handle++;
  }
}

TEST_F(WriteBackTest, AFailedMergeReadWritesTheDirtySectorsOneByOne) {
  WriteBackArray(1, 2, 1);  // RAID0: one copy to read from
  Seed(1, 0, 0, 128, 7);
  Write(1, 90, 1);
  Write(1, 110, 1);
  Disk(1, 0)->AddMediumError({TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].DataStart + 100, 1, dev::FaultOp::kRead});
  commands_.clear();
  Destage();
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  for (const auto& c : Writes()) writes.push_back({c.lba - TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].DataStart, c.sectors});
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint32_t>>{{90, 1}, {110, 1}}));
  EXPECT_EQ(Wrong(1, 0, 90, 90, 1, 1), 0u);
  EXPECT_EQ(Wrong(1, 0, 110, 110, 1, 1), 0u);
  EXPECT_EQ(Wrong(1, 0, 91, 91, 19, 7), 0u) << "clean sectors untouched";
  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
}

struct RegionCase {
  const char* name;
  uint64_t lba;
  uint32_t count;
  std::vector<uint64_t> leftDirty;  // line LBAs still dirty afterwards
};

TEST_F(WriteBackTest, ARegionFlushCleansEveryLineThatOverlapsItsRange) {
  const RegionCase cases[] = {
      {"aligned start, unaligned count reaches the last line", 0, 129, {256}},
      {"unaligned start", 100, 128, {256}},
      {"inside one line", 130, 2, {0, 256}},
      {"all ones: the whole array", 0, 0xFFFFFFFFu, {}},
  };
  uint32_t handle = 1;
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBackArray(handle, 1, 2);
    for (uint64_t line : {0, 128, 256}) Write(handle, line + 3, 4);
    TV_IOC* flush = TV_PopIoc(nullptr);
    flush->DeviceKey = handle;
    flush->Lba = c.lba;
    flush->SectorCount = c.count;
    flush->Callback = RecordRun;
    flush->State = 77;
    g_ran.clear();
    TV_CacheFlushRegionBegin(flush);
    TV_RunCallbackReadyQueue();
    RunLoop();
    EXPECT_EQ(g_ran, std::vector<TV_IOC*>{flush});
    EXPECT_EQ(flush->Status, TV_STATUS_SUCCESS);
    EXPECT_EQ(flush->State, 77u) << "the caller's state back";
    std::vector<uint64_t> dirty;
    for (TV_CacheTag* t = TV_DirtyLru.pHead; t; t = t->pLruNext)
      if ((t->Image.DeviceKey & 0x7FFF) == handle) dirty.push_back(t->Image.LineLba);
    std::sort(dirty.begin(), dirty.end());
    EXPECT_EQ(dirty, c.leftDirty);
    TV_FreeIoc(flush);
    handle++;
  }
}

TEST_F(WriteBackTest, ADiscardDropsOneArraysDirtyLinesAndKeepsTheOthers) {
  WriteBackArray(1, 1, 2);
  WriteBackArray(2, 1, 2);
  Write(1, 0, 8);
  Write(1, 300, 8);
  Write(2, 0, 8);
  commands_.clear();
  TV_IOC* discard = TV_PopIoc(nullptr);
  discard->DeviceKey = 1;
  discard->SectorCount = 0xFFFFFFFFu;
  discard->Callback = RecordRun;
  discard->SavedCallback = RecordRun;
  discard->Callback = TV_CacheFlushDeviceNextTag;
  g_ran.clear();
  TV_AllocHostIoc(discard, &discard->pGrantedIoc[0]);
  TV_RunCallbackReadyQueue();
  RunLoop();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{discard});
  EXPECT_TRUE(commands_.empty()) << "nothing written";
  ASSERT_EQ(TV_DirtyLru.Entries, 1u);
  EXPECT_EQ(TV_DirtyLru.pHead->Image.DeviceKey & 0x7FFF, 2u);
  TV_FreeIoc(discard);
}

TEST_F(WriteBackTest, InternalIoRoundTripsThroughBounceBuffers) {
  for (bool is4K : {false, true}) {
    for (uint32_t count : {1u, 256u, 257u, 2048u}) {
      SCOPED_TRACE(std::to_string(count) + (is4K ? " 4K sectors" : " 512-byte sectors"));
      const uint32_t handle = 1;
      TV_CoreLogicalDevice* array = MakeBusArray(handle, TV_LEVEL_MIRRORED, 1, 1, is4K);
      const TV_CoreLogicalElement& e = array->SpanTable[0][0];
      const uint32_t sectors = is4K ? (count + 7) / 8 : count;
      const uint32_t bytes = sectors * SectorBytes(handle);
      HostIo* out = NewIo(handle, 0, sectors, TV_IOC_WRITE, 3, 3000);  // a list not in the data area
      const uint32_t freeBuffers = TV_CacheBufferCount;
      TV_IOC* ioc = TV_PopIoc(nullptr);
      auto run = [&](uint32_t flags, TV_SglSegment* list) {
        ioc->Handle = e.Key.DeviceHandle;
        ioc->Route = (uint16_t)(1 | (e.Key.SubId >> 3) << 3);
        ioc->Lba = e.DataStart;
        ioc->SectorCount = sectors;
        ioc->Flags = flags | (is4K ? TV_IOC_4K : 0);
        ioc->SgList = *list;
        ioc->pSgSegment = &ioc->SgList;
        ioc->SgIndex = ioc->SgOffset = 0;
        ioc->Callback = RecordRun;
        g_ran.clear();
        TV_InternalIo(ioc);
        TV_RunCallbackReadyQueue();
        RunLoop();
        EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
        EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
      };
      run(TV_IOC_WRITE, out->segments[0].get());
      HostIo* in = NewIo(handle, 0, sectors, TV_IOC_READ, 0, 3000);
      run(TV_IOC_READ, in->segments[0].get());
      EXPECT_EQ(memcmp(in->data.get(), out->data.get(), bytes), 0);
      EXPECT_EQ(TV_CacheBufferCount, freeBuffers) << "bounce buffers back";
      TV_FreeIoc(ioc);
    }
  }
}

TEST(SgLists, AnExtensionOfFortyEntriesFillsSeventeenSeventeenAndSix) {
  CoreHost host;
  StartSmallCore(host);
  TV_IOC* ioc = TV_PopIoc(nullptr);
  TV_SglSegment block[TV_SGL_EXTENSION_SEGMENTS];
  EXPECT_EQ(TV_ChainSglExtension(ioc, block, 40), 6u);
  EXPECT_EQ(ioc->SgList.EntryCount, 17u);
  EXPECT_EQ(ioc->SgList.pNext, &block[0]);
  EXPECT_EQ(block[0].EntryCount, 17u);
  EXPECT_EQ(block[0].pNext, &block[1]);
  EXPECT_EQ(block[1].EntryCount, 6u);
  EXPECT_EQ(block[1].pNext, nullptr);
  TV_FreeIoc(ioc);
}

}  // namespace
}  // namespace tvtest
