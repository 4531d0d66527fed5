// The write-back cache end to end at core level: write-back writes, the lazy writer and destage
// (with the merge read of a partly valid line and its per-sector fallback), region flushes and
// device discards, on arrays over disk-store images on the test bus.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/parity.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/entry.h"
#include "tv/array_drivers.h"
#include "hw/common.h"

namespace tvtest {
namespace {

// Drives the write-back cache over real disk images. A test writes through the host path, which
// ends in the cache, then runs the lazy writer by hand and compares two things: the commands the
// bus saw, kept in commands_, and the bytes that reached each disk. Host data carries pattern seed
// 1 by default and data put straight on a disk carries another seed, so a sector's bytes tell
// where they came from.
class WriteBackTest : public IoTest {
 protected:
  // The flags go on after the base setup has started the core. With TV_BatteryIsOk at 0 the lazy
  // writer would run after every write, and no line would stay dirty for a test to look at.
  void SetUp() override {
    IoTest::SetUp();
    TV_BatteryIsOk = 1;
    TV_CacheBudgetEnabled = 1;
    TV_ConfigInitDone = 1;
    bus_.on_submit = [this](TV_IOC* ioc) {
      commands_.push_back({ioc->Handle, ioc->Route, ioc->Lba, ioc->SectorCount, (ioc->Flags & TV_IOC_WRITE) != 0});
    };
  }
  // The hook goes before the base teardown, because it refers to this fixture, or to a test's own
  // locals where a test replaced it, and must not be called for commands that teardown may still
  // send.
  void TearDown() override {
    TV_BatteryIsOk = 0;
    bus_.on_submit = nullptr;
    IoTest::TearDown();
  }
  // Spans and elements choose the layout under the one level: 1 x 2 is a mirror pair, 2 x 1 is a
  // RAID0 with a single copy of each sector. The setting is assigned whole, so a test that also
  // wants read caching has to add TV_CACHE_READ.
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
    // A span-major index splits into span and element by division and remainder: with 2 spans of 1
    // element, index 1 is span 1, element 0. The same split is used by Seed.
    const TV_CoreLogicalElement& e = array->SpanTable[element / array->ElementsPerSpan][element % array->ElementsPerSpan];
    std::vector<uint8_t> sector(bytes);
    uint32_t wrong = 0;
    for (uint32_t s = 0; s < count; s++) {
      Disk(handle, element)->Peek(e.DataStart + memberLba + s, 1, sector.data());
      // The first wrong byte ends the sector, so the result counts sectors and not bytes. It
      // ranges from 0 to count, and count means that nothing of the pattern has arrived.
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
  // The lazy writer only starts the destages. The ready queue and the loop then carry their
  // callbacks and bus completions to the end, so a caller can check disks and counters right after
  // the return.
  void Destage() {
    TV_LazyWriter();
    TV_RunCallbackReadyQueue();
    RunLoop();
  }
  std::vector<fixtures::BusCommand> Writes() const {
    // Keeps the order of submission, which the test of the failed merge read compares.
    std::vector<fixtures::BusCommand> out;
    for (const auto& c : commands_)
      if (c.write) out.push_back(c);
    return out;
  }
  // Commands of all disks since the last clear. Tests clear it just before the step they measure,
  // so that earlier traffic does not count.
  std::vector<fixtures::BusCommand> commands_;
};

TEST_F(WriteBackTest, WritesCompleteBeforeTheMembersSeeThemAndDestageWritesTheDirtyStretch) {
  for (bool is4K : {false, true}) {
    SCOPED_TRACE(is4K ? "4096-byte sectors" : "512-byte sectors");
    const uint32_t handle = is4K ? 2 : 1;
    WriteBackArray(handle, 1, 2, is4K);
    commands_.clear();
    // Taken before the write, so the comparison at the end covers what the host write and the
    // destage took together.
    const InFlight before = InFlight::Now();
    Write(handle, 5, 8);
    EXPECT_TRUE(commands_.empty()) << "acknowledged from the cache";
    EXPECT_EQ(TV_DirtyLru.Entries, 1u);
    // All 8 sectors are still wrong on the disk although the host already has its success status:
    // the data is in the cache alone.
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

// One line's state before a destage and the traffic expected from it. Host writes make sectors
// both valid and dirty; clearing dirty bits afterwards gives sectors that are valid but clean,
// which the writes alone would not leave inside the stretch.
struct DestageCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // host writes into line 0
  uint32_t cleanFirst, cleanCount;                     // dirty bits cleared afterwards
  uint32_t reads;                                      // merge reads issued
  std::vector<std::pair<uint64_t, uint32_t>> written;  // member writes of copy 0 (LBA, count)
};

TEST_F(WriteBackTest, DestageReadsOnlyWhatTheCacheLacksAndWritesOnlyTheDirtyStretch) {
  // The written stretch runs from the first dirty sector to the last. In the second case a write
  // of 5-9 with bits 6, 7 and 8 cleared leaves 5 and 9 dirty, and the cache can fill the gap
  // itself. In the third, 5 and 9 are written separately, so 6-8 have to come from a disk before
  // the same 5 sectors go out.
  const DestageCase cases[] = {
      {"a fully valid line: written whole, no read", {{0, 128}}, 0, 0, 0, {{0, 128}}},
      {"dirty 5 and 9, valid 5-9: 5-9 written, no read", {{5, 5}}, 6, 3, 0, {{5, 5}}},
      {"dirty 5 and 9, 6-8 not valid: 5-9 read first", {{5, 1}, {9, 1}}, 0, 0, 1, {{5, 5}}},
  };
  uint32_t handle = 1;
  for (const DestageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBackArray(handle, 1, 2);
    // Both copies get the same old data, since the merge read may be served by either of them.
    for (uint32_t e = 0; e < 2; e++) Seed(handle, e, 0, 128, 7);
    for (const auto& [lba, count] : c.writes) Write(handle, lba, count);
    // The head is this case's line, because the destage of each earlier case emptied the list.
    TV_CacheTag* tag = TV_DirtyLru.pHead;
    ASSERT_NE(tag, nullptr);
    // The mask has one bit per sector in 32-bit words: sector 6 is bit 6 of word 0, sector 40
    // would be bit 8 of word 1.
    for (uint32_t s = c.cleanFirst; s < c.cleanFirst + c.cleanCount; s++) tag->Image.DirtyMask[s / 32] &= ~(1u << (s % 32));
    commands_.clear();
    Destage();
    uint32_t reads = 0;
    std::vector<std::pair<uint64_t, uint32_t>> written;
    const uint64_t start = TV_CoreLogicalDeviceTable[handle]->SpanTable[0][0].DataStart;
    // Reads count from whichever disk they use, but writes are kept for copy 0 alone, as copy 1
    // gets the same ones. Route and handle together pick out that disk, and subtracting the data
    // start turns disk addresses into line offsets.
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
      // Sectors 100-127 must still hold the old data unless the host wrote them. The full-line
      // case ends at 128 and is skipped; the other two end at 10 and are checked.
      const auto& lastWrite = c.writes.back();
      if (lastWrite.first + lastWrite.second <= 100) {
        EXPECT_EQ(Wrong(handle, e, 100, 100, 28, 7), 0u);
      }
    }
    if (c.reads) {
      EXPECT_EQ(Wrong(handle, 0, 6, 6, 3, 7), 0u) << "merged over the data read";
    }
    // A new array for each case starts with no cached line and with its own disks.
    handle++;
  }
}

TEST_F(WriteBackTest, AFailedMergeReadWritesTheDirtySectorsOneByOne) {
  WriteBackArray(1, 2, 1);  // RAID0: one copy to read from
  Seed(1, 0, 0, 128, 7);
  Write(1, 90, 1);
  Write(1, 110, 1);
  // Sector 100 is clean and lies between the dirty sectors 90 and 110, so the merge read of 90-110
  // runs into it. The fault is for reads only, which leaves the writes able to succeed.
  Disk(1, 0)->AddMediumError({TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].DataStart + 100, 1, dev::FaultOp::kRead});
  commands_.clear();
  Destage();
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  for (const auto& c : Writes()) writes.push_back({c.lba - TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].DataStart, c.sectors});
  // Without the merge read the cache has no contents for 91-109, so writing the stretch as one
  // piece would put unknown bytes over good sectors. Two writes of one sector each avoid that.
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
  // Dirty lines start at 0, 128 and 256. LBA 0 with count 129 ends at sector 128 and so touches
  // the second line; 100 with 128 ends at 227 and touches the first two; 130 with 2 touches the
  // middle one only.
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
    // The dirty sectors are 3-6 of each line. In the first case the range reaches only sector 128
    // while the dirty ones are 131-134, yet that line must be cleaned: overlap is judged by line,
    // not by dirty sector.
    for (uint64_t line : {0, 128, 256}) Write(handle, line + 3, 4);
    TV_IOC* flush = TV_PopIoc(nullptr);
    flush->DeviceKey = handle;
    flush->Lba = c.lba;
    flush->SectorCount = c.count;
    flush->Callback = RecordRun;
    // A value that can be recognised afterwards, to show that the flush restores the field for its
    // caller.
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

// Two region flushes of one array at once over a line with nothing dirty (a task's flush beside a
// host's): each lets the line go to the other, which waits for it, so the line stays cached; each
// must pass it by rather than take it again for ever.
TEST_F(WriteBackTest, TwoRegionFlushesOverACleanLineBothEnd) {
  WriteBackArray(1, 1, 2)->CacheSetting |= TV_CACHE_READ;
  HostIo* read = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(read);  // the line is cached clean
  ASSERT_EQ(read->status(), TV_STATUS_SUCCESS);
  // Checks the premise: if the read had left nothing cached, both flushes would end at once and
  // the test would prove nothing.
  size_t cached = 0;
  for (TV_CacheTag* bucket : TV_TagHash)
    for (TV_CacheTag* t = bucket; t; t = t->pHashNext) cached += (t->Image.DeviceKey & 0x7FFF) == 1;
  ASSERT_GT(cached, 0u) << "the clean line is still cached";
  TV_IOC* flushes[2];
  g_ran.clear();
  for (TV_IOC*& f : flushes) {
    f = TV_PopIoc(nullptr);
    f->DeviceKey = 1, f->Lba = 0, f->SectorCount = 0xFFFFFFFFu, f->Callback = RecordRun;
    // Both flushes begin before any queued callback runs, so that they meet on the line.
    TV_CacheFlushRegionBegin(f);
  }
  // Callbacks run one at a time with a limit. Two flushes passing the line back and forth would
  // keep the queue filled for ever, and this way that shows as a failed check rather than a hang.
  for (int i = 0; i < 10000 && pCallbackReadyQueueHead; i++) TV_RunOneCallback();
  RunLoop();
  EXPECT_EQ(g_ran.size(), 2u) << "both flushes ended";
  for (TV_IOC* f : flushes) TV_FreeIoc(f);
}

TEST_F(WriteBackTest, ADiscardDropsOneArraysDirtyLinesAndKeepsTheOthers) {
  WriteBackArray(1, 1, 2);
  WriteBackArray(2, 1, 2);
  // Array 1 gets two dirty lines, at 0 and 256, and array 2 one at 0. The same line address in
  // both arrays shows that the discard goes by array and not by address alone.
  Write(1, 0, 8);
  Write(1, 300, 8);
  Write(2, 0, 8);
  commands_.clear();
  TV_IOC* discard = TV_PopIoc(nullptr);
  discard->DeviceKey = 1;
  discard->SectorCount = 0xFFFFFFFFu;
  discard->Callback = RecordRun;
  discard->SavedCallback = RecordRun;
  // Callback is the step to run once the host IOC is granted, here the walk over the array's tags;
  // SavedCallback is what runs when the walk has ended.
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
      // For 4K disks the count is turned into sectors of about the same byte size, rounded up: 1
      // gives 1, 256 gives 32, 257 gives 33 and 2048 gives 256. The odd sizes therefore stay just
      // above a multiple of 128 KiB.
      const uint32_t sectors = is4K ? (count + 7) / 8 : count;
      const uint32_t bytes = sectors * SectorBytes(handle);
      HostIo* out = NewIo(handle, 0, sectors, TV_IOC_WRITE, 3, 3000);  // a list not in the data area
      const uint32_t freeBuffers = TV_CacheBufferCount;
      TV_IOC* ioc = TV_PopIoc(nullptr);
      // One IOC serves the write and then the read, straight to the element's disk. All fields are
      // set anew each time, since the first transfer may have moved the list position and changed
      // the status.
      auto run = [&](uint32_t flags, TV_SglSegment* list) {
        ioc->Handle = e.Key.DeviceHandle;
        // The element's SubId with its low three bits replaced by the bus number, 1.
        ioc->Route = (uint16_t)(1 | (e.Key.SubId >> 3) << 3);
        ioc->Lba = e.DataStart;
        ioc->SectorCount = sectors;
        ioc->Flags = flags | (is4K ? TV_IOC_4K : 0);
        // The IOC holds its own copy of the first segment, and pSgSegment has to point at that
        // copy with index and offset at the start.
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

// The IOC's own segment takes the first 17 entries and the extension blocks the rest: 40 - 17 - 17
// = 6. The return value is the entry count of the last segment, whose pNext ends the chain.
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


// ---- Destage reserve -------------------------------------------------------------------------------

// With the write log on, each destage of a mirror line holds a write-log entry naming the line
// while its member writes are out; a RAID0 line takes none.
TEST_F(WriteBackTest, DestageOfAMirrorLineHoldsAWriteLogEntryWhileItsWritesAreOut) {
  ASSERT_NE(TV_WriteLogStack, nullptr);
  TV_CoreLogicalDevice* mirror = WriteBackArray(1, 1, 2);
  WriteBackArray(2, 2, 1);
  TV_DoLogIos = 1;
  const uint32_t free = TV_WriteLogFree;
  for (uint32_t handle : {1u, 2u}) {
    SCOPED_TRACE("array " + std::to_string(handle));
    Write(handle, 260, 8);
    EXPECT_EQ(TV_WriteLogRetiredCount, handle == 1 ? 1u : 0u) << "the host write retired its own entry";
    // The host write's entry has to be back before the destage starts, or the hook below would
    // count it along with the destage's own.
    TV_ReleaseRetiredWriteLogEntries();  // as a release pass does once the members flushed
    EXPECT_EQ(TV_WriteLogFree, free);
    // The top of the stack is the entry handed out next, so this pointer names the destage's entry
    // before the destage has taken it.
    TV_WRITE_LOG_ENTRY* entry = TV_WriteLogStack[TV_WriteLogTop];
    std::vector<uint32_t> heldAtWrite;
    std::vector<TV_WRITE_LOG_ENTRY> logged;
    // Samples at the moment a member write goes out, as the state is gone once the destage has
    // ended. The entry is copied because its release clears the sector count. This hook replaces
    // the fixture's recorder, so commands_ gets nothing more in this test.
    bus_.on_submit = [&](TV_IOC* ioc) {
      if (!(ioc->Flags & TV_IOC_WRITE)) return;
      heldAtWrite.push_back(free - TV_WriteLogFree);
      logged.push_back(*entry);
    };
    Destage();
    ASSERT_FALSE(heldAtWrite.empty());
    for (size_t i = 0; i < heldAtWrite.size(); i++) {
      EXPECT_EQ(heldAtWrite[i], handle == 1 ? 1u : 0u);
      if (handle != 1) continue;
      EXPECT_EQ(logged[i].LogicalDeviceUid, mirror->Key.DeviceId);
      // The host wrote 260-267, but the entry covers the whole line: 260 rounded down to a
      // multiple of 128 is 256, for 128 sectors.
      EXPECT_EQ(logged[i].Lba, 256u) << "the line";
      EXPECT_EQ(logged[i].SectorCount, 128u);
    }
    EXPECT_EQ(TV_WriteLogRetiredCount, handle == 1 ? 1u : 0u) << "the destage retired it";
    TV_ReleaseRetiredWriteLogEntries();
    EXPECT_EQ(TV_WriteLogFree, free) << "given back once the members flushed";
    EXPECT_EQ(entry->SectorCount, 0u);
  }
  TV_DoLogIos = 0;
}

// The flush requests of an array wait in its FIFO: while the first waits for admission the second
// has not even asked; once the first ends the second runs, and both end once.
TEST_F(WriteBackTest, TwoFlushRequestsOfOneArrayRunOneAfterTheOther) {
  WriteBackArray(1, 1, 2);
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  HostIo* first = NewIo(1, 0, 0, TV_IOC_FLUSH);
  HostIo* second = NewIo(1, 0, 0, TV_IOC_FLUSH);
  const uint32_t limit = TV_IosPerUnitLimit;
  TV_IosThisTick = limit;  // this tick's budget is spent: admission waits
  // Both requests go in before the loop runs, so the second arrives while the first is still
  // waiting.
  TV_Services->CorePerformIo(first->ioc());
  TV_Services->CorePerformIo(second->ioc());
  RunLoop();
  uint32_t waiting = 0;
  for (TV_IOC* w = pIocWaitingQueueHeadReserved; w; w = w->pNextInQueue) waiting++;
  EXPECT_EQ(waiting, 1u) << "only the first asked for admission";
  EXPECT_EQ(pIocWaitingQueueHeadReserved, first->ioc());
  EXPECT_EQ(array->pFlushRequestHead, first->ioc());
  EXPECT_EQ(array->pFlushRequestTail, second->ioc());
  EXPECT_EQ(first->completions + second->completions, 0);
  TV_IosThisTick = 0;  // the next tick
  // There is no IOC to give back. The call is made so that the waiting queue is tried again now
  // that the budget is open.
  TV_FreeIoc(nullptr);
  TV_RunCallbackReadyQueue();
  RunLoop();
  EXPECT_EQ(first->completions, 1);
  EXPECT_EQ(second->completions, 1);
  EXPECT_EQ(array->pFlushRequestHead, nullptr);
  EXPECT_EQ(array->pFlushRequestTail, nullptr);
}

TEST_F(WriteBackTest, WithThePoolTakenDestageGoesOnThroughTheReserveInArrivalOrder) {
  WriteBackArray(1, 1, 2);
  Write(1, 0, 8);
  Write(1, 128, 8);
  std::vector<TV_IOC*> taken = DrainPoolTo(2);  // the lazy writer's own two IOCs are all that is left
  const uint32_t uses = TV_DestageReserve.Uses;
  commands_.clear();
  // With the bus holding its commands the first destage cannot end, so the lazy writer meets the
  // second line while the reserve is in use.
  bus_.Hold();
  TV_LazyWriter();
  EXPECT_EQ(TV_DestagesWaiting, 1u) << "the second waits while the first holds the reserve";
  // The first release ends the first destage and lets the second one start through the reserve.
  // The second release covers commands the bus has held since then.
  bus_.ReleaseHeld();
  TV_RunCallbackReadyQueue();
  RunLoop();
  bus_.ReleaseHeld();
  TV_RunCallbackReadyQueue();
  RunLoop();
  EXPECT_EQ(TV_DestageReserve.Uses - uses, 2u);
  EXPECT_EQ(TV_DestagesWaiting, 0u);
  // Two lines with two copies each.
  EXPECT_EQ(Writes().size(), 4u);
  EXPECT_EQ(Wrong(1, 1, 0, 0, 8, 1), 0u);
  EXPECT_EQ(Wrong(1, 1, 128, 128, 8, 1), 0u);
  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
  for (TV_IOC* ioc : taken) TV_FreeIoc(ioc);
}

// ---- Battery ------------------------------------------------------------------------------------

uint32_t g_battery = 1;
// Answers the battery query with g_battery. Only the first output is filled; the other five stay
// as the caller had them.
uint32_t Battery(uint32_t* ok, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
  *ok = g_battery;
  return 0;
}

TEST_F(WriteBackTest, WithTheBatteryNotGoodTheLazyWriterRunsAfterEveryWrite) {
  WriteBackArray(1, 1, 2);
  host.UseTimers();
  host.services.OsGetBatteryStatus = Battery;
  TV_DoDataRates(TV_DataRatesIoc);  // armed again on the timer list
  Write(1, 0, 8);
  EXPECT_EQ(TV_DirtyLru.Entries, 1u) << "the battery is good: the line stays dirty";
  g_battery = 0;
  // At most 100 steps of 100 ms, which is the 10 seconds between two battery reads; the loop stops
  // as soon as the core has noticed.
  for (int tick = 0; tick < 100 && TV_BatteryIsOk; tick++) host.AdvanceTimers(100);
  EXPECT_EQ(TV_BatteryIsOk, 0u) << "read every 10 seconds";
  commands_.clear();
  // Sectors 4-11 overlap the dirty 0-7, so the destage that follows must write 0-11: both the old
  // acknowledged data and the new.
  Write(1, 4, 8);  // its line holds dirty data: served by the cache
  RunLoop();
  EXPECT_EQ(TV_DirtyLru.Entries, 0u) << "destaged at once";
  EXPECT_EQ(Wrong(1, 0, 0, 0, 4, 1), 0u);
  EXPECT_EQ(Wrong(1, 1, 4, 4, 8, 1), 0u);
  // The variable outlives the test, so it goes back to good.
  g_battery = 1;
  host.services.OsGetBatteryStatus = nullptr;
}

// ---- Periodic work ------------------------------------------------------------------------------

TEST(CacheDecisions, BypassFollowsLoadAndHitsAtTheirBounds) {
  CoreHost host;
  StartSmallCore(host);
  // Starts at a value other than the expected 0, so the check shows that the rate is written even
  // when there are no reads.
  uint32_t rate = 7;
  EXPECT_EQ(TV_DecideReadBypass(100, 0, 0, &rate), 1u) << "no reads: bypass";
  EXPECT_EQ(rate, 0u);
  EXPECT_EQ(TV_DecideReadBypass(100, 1, 8, &rate), 0u) << "one read of 8 sectors, many hits";
  EXPECT_EQ(rate, 8u);
  EXPECT_EQ(TV_DecideReadBypass(100, 1, 128, &rate), 0u) << "128 is below the second bound";
  EXPECT_EQ(TV_DecideReadBypass(100, 1, 256, &rate), 1u) << "reads must stay strictly below";
  // The same load as the first cached case, with 96 in place of 100: the hit figure alone turns
  // the answer.
  EXPECT_EQ(TV_DecideReadBypass(96, 1, 8, &rate), 1u) << "hits must exceed 96";
  EXPECT_EQ(TV_DecideWriteBypass(0, 0, 256, 0), 0u) << "no writes: cached";
  // Reads and writes treat their bounds differently. Here 4 writes of 256 reach the bound and are
  // still cached, and the fifth goes past it.
  EXPECT_EQ(TV_DecideWriteBypass(97, 4, 256, 0), 0u) << "a write load may equal its bound";
  EXPECT_EQ(TV_DecideWriteBypass(97, 5, 256, 0), 1u);
  // With few hits, size and order both matter: 256 sequential bypasses, 64 sequential does not,
  // and even 4096 is cached when random.
  EXPECT_EQ(TV_DecideWriteBypass(5, 1, 256, 1), 1u) << "a sequential burst with few hits";
  EXPECT_EQ(TV_DecideWriteBypass(5, 1, 64, 1), 0u);
  EXPECT_EQ(TV_DecideWriteBypass(5, 1, 4096, 0), 0u) << "few hits, random: cached";
}

class PeriodicTest : public IoTest {
 protected:
  // Timers must be in use before the two periodic routines run for the first time, because each
  // puts its IOC back on the timer list for the next round.
  void SetUp() override {
    IoTest::SetUp();
    host.UseTimers();
    TV_DoDataRates(TV_DataRatesIoc);
    TV_DoThrottle(TV_ThrottleIoc);
  }
};

TEST_F(PeriodicTest, TheTickRunsEvery100MsAndItsPerSecondPartEveryTenth) {
  const uint32_t ticks = TV_TickCount, seconds = TV_DataRateSeconds;
  for (int i = 0; i < 25; i++) host.AdvanceTimers(100);
  EXPECT_EQ(TV_TickCount - ticks, 25u);
  // The difference of the quotients and not 25 / 10, as the count may start anywhere: from 0 to 25
  // gives 2 seconds, from 8 to 33 gives 3.
  EXPECT_EQ(TV_DataRateSeconds - seconds, (TV_TickCount / 10) - (ticks / 10));
}

TEST_F(PeriodicTest, ReducedDataMemoryIsReportedSixTimesFiveMinutesApart) {
  TV_DataMemoryReduced = 1;
  TV_InitDone = 1;
  host.events.clear();
  // 19000 steps of 100 ms are 1900 s, a little more than six intervals of 300 s. The flag must be
  // 0 by then, which ends the reports.
  for (int i = 0; i < 19000; i++) host.AdvanceTimers(100);
  const auto posts = std::count_if(host.events.begin(), host.events.end(), [](const PostedEvent& e) { return e.code == 1171; });
  EXPECT_EQ(posts, 6);
  EXPECT_EQ(TV_DataMemoryReduced, 0u);
}

TEST_F(PeriodicTest, AdmissionOpensAgainWithTheNextTick) {
  MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 2);
  TV_IosThisTick = TV_IosPerUnitLimit;
  HostIo* io = NewIo(1, 0, 8, TV_IOC_WRITE);
  Perform(io);
  EXPECT_EQ(io->completions, 0) << "held at the limit";
  // One tick is enough: it clears the count and also lets the waiting request in, with no other
  // call from the test.
  host.AdvanceTimers(100);
  RunLoop();
  EXPECT_EQ(io->completions, 1);
  EXPECT_EQ(io->status(), TV_STATUS_SUCCESS);
}

TEST_F(PeriodicTest, AStopParksThePeriodicIocsAndTheRescanResumesThem) {
  host.AdvanceTimers(100);
  TV_CorePaused = 1;  // as a STOP holds it
  // Long enough for both periodic IOCs to come due during the pause; each is then parked with the
  // busy status instead of being armed again.
  host.AdvanceTimers(500);
  EXPECT_EQ(TV_DataRatesIoc->Status, TV_STATUS_BUSY);
  EXPECT_EQ(TV_ThrottleIoc->Status, TV_STATUS_BUSY);
  const uint32_t parkedAt = TV_TickCount;
  host.AdvanceTimers(1000);
  EXPECT_EQ(TV_TickCount, parkedAt) << "parked IOCs stay off the timer list";
  // The restart's last step finds its caller through pParent, so the test supplies one and calls
  // that step directly without running a rescan.
  TV_RescanIoc->pParent = TV_PopIoc(nullptr);
  TV_IOC* caller = TV_RescanIoc->pParent;
  caller->Callback = RecordRun;
  TV_RestartCompleted(TV_RescanIoc);
  host.AdvanceTimers(100);
  EXPECT_GT(TV_TickCount, parkedAt);
  EXPECT_EQ(TV_DataRatesIoc->Status, TV_STATUS_SUCCESS);
  TV_FreeIoc(caller);
}

// A drain or a task shutdown that never ends is ended past 60000 s, with its event.
TEST_F(PeriodicTest, ADrainOrTaskShutdownOlderThan60000SecondsEndsMarkedTimedOutWithItsEvent) {
  struct Case {
    bool drain;
    uint32_t handle, kind;
    const char* print;
  };
  for (const Case& c : {Case{true, 1, TV_STOP_WAIT_DRAIN, "DrainIO timeout - 60001"},
                        Case{false, 2, TV_STOP_WAIT_TASK_SHUTDOWN, "shutdown timeout - 60001"}}) {
    SCOPED_TRACE(c.print);
    TV_CoreLogicalDevice* array = MakeBusArray(c.handle, TV_LEVEL_MIRRORED, 1, 2);
    TV_IOC* waiter = TV_PopIoc(nullptr);
    waiter->Callback = RecordRun;
    if (c.drain) {
      array->pDrainIoc = waiter;
      array->TaskFlags |= TV_TASKF_DRAINING;
    } else {
      array->pShutdownChain = waiter;
    }
    TV_TickCount = 700000;
    // Ticks are 100 ms, so an age of 600011 ticks is 60001 whole seconds, the number in the log
    // text and the event. The tick count is set high first so that the start tick, 99989, stays
    // positive.
    waiter->StartTick = TV_TickCount - 600010 - 1;
    TV_TouchedMapDelay = 0;  // the loop still waits: at least 1 ms a round
    TV_TouchedMapRounds = 0;
    host.events.clear();
    host.log.clear();
    TV_ClearTouchedMapsStart(TV_TouchedMapIoc);
    TV_RunCallbackReadyQueue();
    g_ran.clear();
    // Up to three rounds of 1 ms, ending once the waiter has run.
    for (int i = 0; i < 3 && g_ran.empty(); i++) host.AdvanceTimers(1);
    EXPECT_EQ(g_ran, std::vector<TV_IOC*>{waiter});
    EXPECT_EQ(array->pDrainIoc, nullptr);
    EXPECT_EQ(array->pShutdownChain, nullptr);
    // The shutdown case expects the timed-out mark too, although its array never had the draining
    // flag.
    EXPECT_EQ(array->TaskFlags & (TV_TASKF_DRAINING | TV_TASKF_DRAIN_TIMED_OUT), TV_TASKF_DRAIN_TIMED_OUT);
    EXPECT_NE(host.log.find(c.print), std::string::npos);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].code, TV_EVENT_STOP_WAIT_ENDED);
    EXPECT_EQ(host.events[0].args[0], c.handle);
    EXPECT_EQ(host.events[0].args[1], c.kind);
    EXPECT_EQ(host.events[0].args[2], 60001u);
    TV_TouchedMapDelay = 500;
    TV_FreeIoc(waiter);
  }
}

// ---- In-order copies ------------------------------------------------------------------------------

std::vector<uint32_t> g_copied;
// Stands in for the copy routine: it notes the line, moves no data and completes inside the call,
// so g_copied is the order in which the core let the copies go.
void RecordCopy(TV_IOC* ioc) {
  g_copied.push_back(ioc->LinesSpanned);
  ioc->Callback(ioc);
}

TEST(InOrderCopies, TransfersOfLinesTwoThreeOneGoOutOneTwoThree) {
  CoreHost host;
  StartSmallCore(host);
  host.services.InOrderTransfers = 1;
  host.services.OsSgCopy = RecordCopy;
  TV_IOC* hostIoc = TV_PopIoc(nullptr);
  hostIoc->NextInOrderLine = 1;
  hostIoc->pInOrderNext = nullptr;
  std::vector<TV_IOC*> copies;
  TV_SglSegment list{};
  for (uint32_t line : {2u, 3u, 1u, 3u}) {
    TV_IOC* c = TV_PopIoc(nullptr);
    c->pHostIoc = hostIoc;
    c->LinesSpanned = line;
    c->Callback = RecordRun;
    if (line == 3) c->Flags |= TV_IOC_LAST_LINE;
    copies.push_back(c);
  }
  g_copied.clear();
  for (size_t i = 0; i < 3; i++) TV_MemMove(copies[i], &list, 0, 0, &list, 0, 0, 1);
  EXPECT_EQ(g_copied, (std::vector<uint32_t>{1, 2, 3})) << "all when line 1 arrives";
  TV_MemMove(copies[3], &list, 0, 0, &list, 0, 0, 1);
  EXPECT_EQ(g_copied.size(), 4u) << "a second transfer of a line already reached goes out too";
  TV_RunCallbackReadyQueue();
  for (TV_IOC* c : copies) TV_FreeIoc(c);
  TV_FreeIoc(hostIoc);
  host.services.InOrderTransfers = 0;
}

// ---- Persistent image ------------------------------------------------------------------------------

// Two Data regions 5 GiB apart: the second start finds the first one's contents moved.
class ImageTest : public WriteBackTest {
 protected:
  static constexpr uint32_t kData = 10 * kMiB;
  void SetUp() override {
    WriteBackTest::SetUp();
    first_ = Map(nullptr);
    // Tries addresses from 5 GiB above the first region in steps of 1 GiB until one is free. The
    // distance does not fit in 32 bits, so moved addresses come out right only with full 64-bit
    // arithmetic.
    for (uint64_t gib = 5; gib < 64 && !second_; gib++) second_ = Map(first_ + (gib << 30));
    ASSERT_NE(second_, nullptr);
  }
  void TearDown() override {
    // The core goes down first, as its Data region lies in one of these mappings.
    WriteBackTest::TearDown();
    munmap(first_, kData);
    munmap(second_, kData);
  }
  static uint8_t* Map(uint8_t* at) {
    void* p = mmap(at, kData, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (at ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint, so a
    // mapping at another place counts as a failure.
    return p == MAP_FAILED || (at && p != at) ? nullptr : static_cast<uint8_t*>(p);
  }
  // Starts the core again over a Data region, with array 1 (a write-back mirror) on fresh disks.
  void Restart(uint8_t* data, uint32_t size = kData) {
    host.log.clear();
    host.SetCpu(24 * kMiB);
    host.SetDataGiven(data, size);
    ASSERT_EQ(host.Start().back(), 0u);
    host.services.OsBusIo[0] = fixtures::TestBus::OsBusIo;
    host.services.OsSgCopy = TVCopySgListService;
    TV_ResetConfigModel();
    TV_BatteryIsOk = TV_CacheBudgetEnabled = TV_ConfigInitDone = 1;
    // The handle has to be the same as before the restart, since restored tags name their array by
    // it. With fresh disks, acknowledged data can come from the kept region alone.
    WriteBackArray(1, 1, 2);
  }

 public:
  // The image of the i-th dirty tag in the region (by image order).
  TV_CacheTagImage* DirtyImage(uint8_t* data, uint32_t n) {
    // TV_CacheTagImages is an address in the running core's region, so its offset from first_
    // finds the images in a copy as well. This holds only while the core runs over first_.
    auto* images = reinterpret_cast<TV_CacheTagImage*>(data + (TV_CacheTagImages - (uint64_t)first_));
    for (uint32_t i = 0; i < TV_CacheTagCount; i++) {
      const TV_CacheTagImage& im = images[i];
      // The count goes down only at a dirty tag, because && stops before n-- for a clean one: n =
      // 1 returns the second dirty image. With too few dirty tags the result is null.
      if ((im.DirtyMask[0] | im.DirtyMask[1] | im.DirtyMask[2] | im.DirtyMask[3]) && n-- == 0) return &images[i];
    }
    return nullptr;
  }

 protected:
  uint8_t* first_ = nullptr;
  uint8_t* second_ = nullptr;
};

TEST_F(ImageTest, AStartOverTheKeptRegionMovedFarAwayRestoresEveryAcknowledgedWrite) {
  Restart(first_);
  Write(1, 5, 8);
  Write(1, 300, 1);
  Write(1, 1024, 128);
  EXPECT_EQ(TV_DirtyLru.Entries, 3u);
  memcpy(second_, first_, kData);
  Restart(second_);
  EXPECT_NE(host.log.find("Restored 6 dirty buffers from 3 dirty tags"), std::string::npos) << host.log;
  ASSERT_EQ(TV_DirtyLru.Entries, 3u);
  // The first region is still mapped with the same bytes, so an address left unmoved would read
  // good data and pass every later check. Only this range check finds it.
  const uint64_t lo = (uint64_t)second_, hi = lo + kData;
  for (TV_CacheTag* t = TV_DirtyLru.pHead; t; t = t->pLruNext)
    for (int q = 0; q < 4; q++)
      if (t->Image.DirtyMask[q]) {
        EXPECT_TRUE(t->Image.BufferAddress[q] >= lo && t->Image.BufferAddress[q] < hi) << "moved with the region";
      }
  Destage();
  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
  for (uint32_t e = 0; e < 2; e++) {
    EXPECT_EQ(Wrong(1, e, 5, 5, 8, 1), 0u);
    EXPECT_EQ(Wrong(1, e, 300, 300, 1, 1), 0u);
    EXPECT_EQ(Wrong(1, e, 1024, 1024, 128, 1), 0u);
  }
}

struct ImageCase {
  const char* name;
  std::function<void(ImageTest*, uint8_t*)> spoil;
  uint32_t restored;  // dirty tags that come back
  const char* logged;
};

TEST_F(ImageTest, AStaleOrCorruptImageIsDroppedTagByTag) {
  // Each spoiled image has two dirty tags and damages one, so exactly one must come back. The case
  // without a spoil function changes the region size instead and loses both.
  const ImageCase cases[] = {
      {"a region of another size starts empty", nullptr, 0, "NVRAM Valid Cookie but invalid size, CLEARING!!!"},
      {"a dirty quarter without a buffer", [](ImageTest* t, uint8_t* d) { t->DirtyImage(d, 0)->BufferAddress[0] = 0; }, 1,
       "INVALID TAG"},
      {"a buffer outside the region",
       [](ImageTest* t, uint8_t* d) { t->DirtyImage(d, 0)->BufferAddress[0] += 64ull * kMiB; }, 1, "INVALID TAG"},
      {"a buffer off its 16 KiB slot", [](ImageTest* t, uint8_t* d) { t->DirtyImage(d, 0)->BufferAddress[0] += 512; }, 1,
       "INVALID TAG"},
      {"two tags naming one buffer",
       [](ImageTest* t, uint8_t* d) { t->DirtyImage(d, 1)->BufferAddress[0] = t->DirtyImage(d, 0)->BufferAddress[0]; },
       1, "INVALID TAG"},
      {"a handle that names no array slot",
       [](ImageTest* t, uint8_t* d) { t->DirtyImage(d, 0)->DeviceKey = 0x7FFF; }, 1, nullptr},
      {"a line LBA off its line", [](ImageTest* t, uint8_t* d) { t->DirtyImage(d, 0)->LineLba += 3; }, 1, nullptr},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second case on, the first region still holds the previous case's two dirty lines,
    // which this start restores. The writes go to the same lines, so the count stays at 2; other
    // lines here would add up from case to case.
    Restart(first_);
    Write(1, 0, 8);
    Write(1, 128, 8);
    ASSERT_EQ(TV_DirtyLru.Entries, 2u);
    memcpy(second_, first_, kData);
    // The spoil functions use images 0 and 1 without a null check, so the second one has to exist.
    ASSERT_NE(DirtyImage(second_, 1), nullptr);
    if (c.spoil) c.spoil(this, second_);
    Restart(second_, c.spoil ? kData : kData - 16 * kKiB);
    EXPECT_EQ(TV_DirtyLru.Entries, c.restored);
    if (c.logged) {
      EXPECT_NE(host.log.find(c.logged), std::string::npos);
    }
    const uint32_t freeTags = TV_FreeCacheTagCount;
    EXPECT_EQ(freeTags + TV_DirtyLru.Entries, TV_CacheTagCount) << "a dropped tag is free again";
    // There are as many buffers as tags, and each is free, held by a restored dirty quarter, or
    // part of the destage reserve. A buffer lost with a dropped tag would make the sum fall short.
    EXPECT_EQ(TV_CacheBufferCount + TV_RestoredDirtyBuffers + TV_DESTAGE_RESERVE_BUFFERS, TV_CacheTagCount)
        << "every buffer no kept tag holds is free";
  }
}

}  // namespace
}  // namespace tvtest
