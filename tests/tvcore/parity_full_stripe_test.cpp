// Full-stripe writes of RAID5 and RAID50 arrays on the test bus, on the serialised path and on the
// NVMe path: every member written once and nothing read, data and parity where the reference
// model puts them, missing and failing members, the cache after the write, host lists cut in odd
// places, and the NVMe reservation with and without its extension records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <map>
#include <vector>

#include "fixtures/parity_model.h"
#include "hw/common.h"
#include "io_fixture.h"
#include "parity_core_fixture.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/malloc.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"
#include "tv/statistics.h"
#include "tv/stripe_lock.h"
#include "storport/port.h"

namespace tvtest {
namespace {

class FullStripeTest : public ParityCoreTest {};

struct Shape {
  const char* name;
  uint32_t members, spans;
  bool is4K;
};
const Shape kShapes[] = {
    {"RAID5 of 3", 3, 1, false},  {"RAID5 of 4", 4, 1, false},  {"RAID5 of 5", 5, 1, false},
    {"RAID5 of 8", 8, 1, false},  {"RAID50 of 2x3", 3, 2, false}, {"RAID5 of 3, 4K", 3, 1, true},
    {"RAID5 of 4, 4K", 4, 1, true}, {"RAID5 of 5, 4K", 5, 1, true}, {"RAID5 of 8, 4K", 8, 1, true},
    {"RAID50 of 2x3, 4K", 3, 2, true},
};

// k whole stripes from a stripe start: one write per member and stripe, no read, every member
// sector as the model says, the data read back, the counters balanced.
class FullStripeShapes : public FullStripeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullStripeShapes, StripesLandOnTheirMembersWithTheirParity) {
  {
    const bool nvme = GetParam();
    uint32_t handle = 1;
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (nvme ? " on the NVMe path" : ""));
      TV_CoreLogicalDevice* array = Raid5(handle, shape.members, shape.spans, shape.is4K, nvme);
      fixtures::ParityModel model = ModelOf(array);
      const uint64_t W = model.layout().StripeSectors();
      const uint32_t stripes = 2 * shape.spans + 1;
      const InFlight before = InFlight::Now();
      const LONG nvmeIocs = TV_NVMeIocFreeCount, nvmeBuffers = TV_NVMeBufferFreeCount;
      const uint32_t fullStripes = TV_IoStatistics.FullStripeWrites;
      bus_.ClearLog();
      const std::vector<uint16_t> drives = Drives(handle);
      HostIo* write = NewIo(handle, W, (uint32_t)(stripes * W), TV_IOC_WRITE, handle);
      nvme ? PerformNVMe(write) : Perform(write);
      ASSERT_EQ(write->completions, 1);
      EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
      model.Write(W, stripes * W, write->data.get());
      EXPECT_EQ(Mismatches(handle, model), 0u);
      EXPECT_EQ(Reads(), 0u);
      std::map<uint32_t, uint32_t> expected;
      for (uint32_t k = 1; k <= stripes; k++)
        for (uint32_t e = 0; e < shape.members; e++) expected[(k % shape.spans) * shape.members + e]++;
      EXPECT_EQ(WritesPerElement(drives), expected);
      EXPECT_EQ(TV_IoStatistics.FullStripeWrites - fullStripes, nvme ? 0 : stripes);
      EXPECT_EQ(TV_IoStatistics.MemoryMovesInFlight, 0u);
      EXPECT_EQ(TV_IoStatistics.XorsInFlight, 0u);

      HostIo* read = NewIo(handle, W, (uint32_t)(stripes * W), TV_IOC_READ);
      nvme ? PerformNVMe(read) : Perform(read);
      EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
      EXPECT_EQ(memcmp(read->data.get(), write->data.get(), write->bytes), 0);
      while (TV_CleanLru.Entries) TV_EvictCleanTag();
      EXPECT_EQ(InFlight::Now(), before);
      EXPECT_EQ(TV_NVMeIocFreeCount, nvmeIocs);
      EXPECT_EQ(TV_NVMeBufferFreeCount, nvmeBuffers);
      handle++;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FullStripeShapes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "NVMe" : "Serialised"; });

// Host lists whose entries do not follow the units: the data starts inside an entry, entries of
// odd lengths, and entries of 4 KiB so that a unit boundary falls in the second segment.
TEST_F(FullStripeTest, EachDataUnitTakesItsExactHostPosition) {
  struct Case {
    const char* name;
    uint32_t entryBytes, startOffset;
    bool is4K;
  } cases[] = {
      {"4 KiB entries", 4096, 0, false},
      {"starts inside its first entry", 4096, 700, false},
      {"entries of 3000 bytes", 3000, 1234, false},
      {"entries longer than a unit", 0x10000 + 512, 512, true},
  };
  uint32_t handle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = Raid5(handle, 4, 1, c.is4K);
    fixtures::ParityModel model = ModelOf(array);
    const uint64_t W = model.layout().StripeSectors();
    const uint32_t bytes = model.layout().sectorBytes;
    HostIo* write = NewIo(handle, 0, (uint32_t)(2 * W) + 8, TV_IOC_WRITE, handle, c.entryBytes);
    write->ioc()->SectorCount = (uint32_t)(2 * W);
    write->ioc()->SgOffset = c.startOffset;
    bus_.ClearLog();
    Perform(write);
    EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(bus_.log().size(), 8u);
    model.Write(0, 2 * W, write->data.get() + c.startOffset);
    EXPECT_EQ(Mismatches(handle, model), 0u);
    (void)bytes;
    handle++;
  }
}

// Members the map refuses and member writes that fail: one is tolerated (the parity still
// covers the missing unit), two fail the host request while the usable members are written. A
// failing write, whatever status it ends with (a failed drive, a time-out, a drive gone), marks
// its element failed on both paths.
TEST_F(FullStripeTest, OneMissingOrFailingMemberIsToleratedTwoAreNot) {
  struct Case {
    const char* name;
    std::vector<uint32_t> refused, failing;
    uint32_t status;
    uint32_t reply;  // what the failing members' writes end with (0: the drive fails, 25)
  } cases[] = {
      {"one member refused", {1}, {}, TV_STATUS_SUCCESS, 0},
      {"the parity member refused", {2}, {}, TV_STATUS_SUCCESS, 0},
      {"two members refused", {0, 3}, {}, TV_STATUS_UNAVAILABLE, 0},
      {"one member write fails", {}, {3}, TV_STATUS_SUCCESS, 0},
      {"one refused, one failing", {0}, {2}, TV_STATUS_UNAVAILABLE, 0},
      {"two member writes fail", {}, {1, 2}, TV_STATUS_UNAVAILABLE, 0},
      {"one member write times out", {}, {1}, TV_STATUS_SUCCESS, 35},
      {"one member's drive is gone", {}, {0}, TV_STATUS_SUCCESS, 11},
      {"one member's write ends with 42", {}, {2}, TV_STATUS_SUCCESS, 42},
      {"two member writes time out", {}, {0, 3}, TV_STATUS_UNAVAILABLE, 35},
  };
  for (bool nvme : {false, true}) {
    uint32_t handle = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nvme ? " on the NVMe path" : ""));
      TV_CoreLogicalDevice* array = Raid5(handle, 4, 1, false, nvme);
      if (c.status == TV_STATUS_SUCCESS) ListMembers(array);
      for (uint32_t e : c.refused) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
      const std::vector<uint16_t> drives = Drives(handle);
      std::vector<uint16_t> replying;
      for (uint32_t e : c.failing) {
        if (c.reply)
          replying.push_back(drives[e]);
        else
          Disk(handle, e)->SetFailed(true);
      }
      bus_.reply = [&](const TV_IOC* io) -> uint32_t {
        return std::find(replying.begin(), replying.end(), io->Handle) != replying.end() ? c.reply : 0;
      };
      fixtures::ParityModel model = ModelOf(array);
      const uint64_t W = model.layout().StripeSectors();
      const LONG nvmeIocs = TV_NVMeIocFreeCount;
      bus_.ClearLog();
      HostIo* write = NewIo(handle, 3 * W, (uint32_t)W, TV_IOC_WRITE, handle);
      Go(write, nvme);  // the failed member IOs carry their reports to the serialised core
      ASSERT_EQ(write->completions, 1);
      EXPECT_EQ(write->status(), c.status);
      EXPECT_EQ(TV_NVMeIocFreeCount, nvmeIocs);
      std::map<uint32_t, uint32_t> expected;
      for (uint32_t e = 0; e < 4; e++)
        if (std::find(c.refused.begin(), c.refused.end(), e) == c.refused.end()) expected[e] = 1;
      EXPECT_EQ(WritesPerElement(drives), expected);
      for (uint32_t e : c.failing) {
        EXPECT_TRUE(array->SpanTable[0][e].Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_OFFLINE))
            << "element " << e << " flags " << std::hex << array->SpanTable[0][e].Flags;
        Disk(handle, e)->SetFailed(false);
      }
      bus_.reply = nullptr;
      model.Write(3 * W, W, write->data.get());
      std::vector<uint32_t> unwritten = c.refused;
      unwritten.insert(unwritten.end(), c.failing.begin(), c.failing.end());
      EXPECT_EQ(Mismatches(handle, model, unwritten), 0u) << "the usable members hold the stripe";
      handle++;
    }
  }
}

// With the NVMe IOC pool down to its reserve once the stripe has its IOCs, a failing member's
// report still reaches the drive-error handling: the failed member IO carries it.
TEST_F(FullStripeTest, ANVMeFailureReportNeedsNoFreeIoc) {
  TV_CoreLogicalDevice* array = Raid5(1, 4, 1, false, true);
  ListMembers(array);  // the commit that ends the write revalidates against the disk list
  Disk(1, 2)->SetFailed(true);
  // The request takes its parent, the piece's IOC and four member IOs: the pool is then at the
  // reserve, below which no report could be had.
  std::vector<TV_IOC*> drained;
  TV_IOC* ioc = nullptr;
  while (TV_NVMeIocFreeCount > TV_NVME_IOC_RESERVE + 6 && TV_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1))
    drained.push_back(ioc);
  ASSERT_EQ(TV_NVMeIocFreeCount, TV_NVME_IOC_RESERVE + 6);
  const LONG lost = TV_NVMeElementReportsLost;
  HostIo* write = NewIo(1, 0, 384, TV_IOC_WRITE, 5);
  PerformNVMe(write);
  EXPECT_EQ(write->completions, 0) << "answered before the failure reached the core";
  EXPECT_EQ(DeliverReports(), 1u);
  ASSERT_EQ(write->completions, 1);
  EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_NVMeElementReportsLost, lost);
  EXPECT_TRUE(array->SpanTable[0][2].Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_OFFLINE));
  EXPECT_EQ(TV_NVMeIocFreeCount, TV_NVME_IOC_RESERVE + 6) << "the report's IOC is back too";
  for (TV_IOC* taken : drained) TV_InterlockedNVMeCoreIocPush(taken);
  Disk(1, 2)->SetFailed(false);
}

// The flags of element 2 of array 1 when the host heard of its write.
uint32_t gElement2FlagsAtCompletion;
void NoteElement2ThenDone(TV_IOC* ioc) {
  gElement2FlagsAtCompletion = TV_CoreLogicalDeviceTable[1]->SpanTable[0][2].Flags;
  reinterpret_cast<HostIo*>(ioc)->completions++;
  g_completed.push_back(ioc);
}

// A stripe written without a member that failed under the write is answered only once the commit
// that fails the member's element has run (it marks the element for rebuild): a cut before the
// commit would bring the member back current with its old data.
TEST_F(FullStripeTest, AStripeThatMissedAMemberEndsAfterTheElementFailureIsCommitted) {
  TV_CoreLogicalDevice* array = Raid5(1, 4, 1, false);
  ListMembers(array);
  Disk(1, 2)->SetFailed(true);
  const uint64_t W = ModelOf(array).layout().StripeSectors();
  HostIo* write = NewIo(1, W, (uint32_t)W, TV_IOC_WRITE, 7);
  write->ioc()->Callback = NoteElement2ThenDone;
  gElement2FlagsAtCompletion = 0;
  Perform(write);
  Disk(1, 2)->SetFailed(false);
  ASSERT_EQ(write->completions, 1);
  EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(gElement2FlagsAtCompletion & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED), TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)
      << "answered before the commit";
  EXPECT_NE(TV_DriveErrorIoc, nullptr) << "the committer is idle";
}

// A copy of host data that fails keeps every member write back: the stripe would otherwise carry
// data the host never gave. 58 found on a copy reaches the host as it is.
TEST_F(FullStripeTest, AStripeWhoseCopiesFailWritesNoMember) {
  static uint32_t copyStatus;
  for (uint32_t status : {TV_STATUS_UNAVAILABLE, TV_STATUS_NOT_ISSUED}) {
    SCOPED_TRACE(status);
    TV_CoreLogicalDevice* array = Raid5(1, 3, 1, false);
    (void)array;
    copyStatus = status;
    // The second data unit's host copy reports the status.
    TV_Services->OsSgCopy = [](TV_IOC* ioc) {
      static int calls;
      ioc->Status = TV_STATUS_SUCCESS;
      if (++calls % 2 == 0) {
        ioc->Status = copyStatus;
        ioc->Callback(ioc);
        return;
      }
      TVCopySgListService(ioc);
    };
    const InFlight before = InFlight::Now();
    bus_.ClearLog();
    HostIo* write = NewIo(1, 0, 256, TV_IOC_WRITE);
    Perform(write);
    EXPECT_EQ(write->status(), status);
    EXPECT_EQ(bus_.log().size(), 0u);
    EXPECT_EQ(TV_CleanLru.Entries, 0u) << "none of the data is kept";
    EXPECT_EQ(InFlight::Now(), before);
    EXPECT_EQ(TV_IoStatistics.MemoryMovesInFlight, 0u);
    EXPECT_EQ(TV_IoStatistics.XorsInFlight, 0u);
    TV_Services->OsSgCopy = TVCopySgListService;
  }
}

// After the write its data units are clean cached lines: reading them reaches no member. The
// parity line keeps no buffers, and on an array whose cache is write-back the parity line's dirty
// data goes before the write.
TEST_F(FullStripeTest, TheDataUnitsStayCachedAndTheParityLineKeepsNothing) {
  TV_CoreLogicalDevice* array = Raid5(1, 4, 1, false);
  array->CacheSetting = TV_CACHE_READ;  // reads look into the cache; writes go through
  fixtures::ParityModel model = ModelOf(array);
  const uint64_t W = model.layout().StripeSectors();
  HostIo* write = NewIo(1, W, (uint32_t)W, TV_IOC_WRITE, 7);
  Perform(write);
  ASSERT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_CleanLru.Entries, 3u);
  TV_IOC probe{};
  probe.DeviceKey = 1 | TV_PARITY_CHILD;
  probe.LineLba = W;
  const TV_CacheTag* parity = TV_TagLookup(&probe);
  if (parity) {
    for (uint64_t address : parity->Image.BufferAddress) EXPECT_EQ(address, 0u);
  }
  bus_.ClearLog();
  for (uint32_t unit = 0; unit < 3; unit++) {
    HostIo* read = NewIo(1, W + unit * 128 + 10, 100, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(read->data.get(), write->data.get() + (unit * 128 + 10) * 512, 100 * 512), 0);
  }
  EXPECT_EQ(bus_.log().size(), 0u) << "served from the cache";
}

// An array whose cache is write-back, writing through uncached (no battery): a dirty parity line
// of the stripe, as a read-modify-write leaves one, is older than the parity the write computes.
// It is dropped, so no later destage puts the stale parity back over the new one.
TEST_F(FullStripeTest, AnUncachedWriteDropsTheStripesDirtyParityLine) {
  TV_CoreLogicalDevice* array = Raid5(1, 4, 1, false);
  array->CacheSetting = TV_CACHE_WRITE_BACK;
  const uint32_t battery = TV_BatteryIsOk;
  TV_BatteryIsOk = 0;
  fixtures::ParityModel model = ModelOf(array);
  const uint64_t W = model.layout().StripeSectors();
  const uint32_t freeBuffers = TV_CacheBufferCount;
  TV_IOC probe{};
  probe.DeviceKey = 1 | TV_PARITY_CHILD;
  probe.LineLba = W;
  probe.Callback = [](TV_IOC*) {};
  TV_TagGetLock(&probe);
  RunLoop();
  TV_RunCallbackReadyQueue();  // the granted probe leaves the ready queue before its frame ends
  TV_CacheTag* stale = probe.pTag;
  ASSERT_NE(stale, nullptr);
  stale->Image.BufferAddress[0] = TV_CacheBufferStack[--TV_CacheBufferCount];
  memset(reinterpret_cast<void*>(stale->Image.BufferAddress[0]), 0xA5, 16384);
  stale->ValidMask[0] = stale->Image.DirtyMask[0] = 0xFFFFFFFFu;
  TV_TagReleaseLock(&probe);
  TV_TagToDirtyLru(stale);
  ASSERT_EQ(TV_DirtyLru.Entries, 1u);

  HostIo* write = NewIo(1, W, (uint32_t)W, TV_IOC_WRITE, 9);
  Perform(write);
  ASSERT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_DirtyLru.Entries, 0u) << "the stale parity is not left to be destaged";
  EXPECT_EQ(TV_DirtyLru.BufferCount, 0u);
  if (const TV_CacheTag* parity = TV_TagLookup(&probe)) {
    EXPECT_FALSE(TV_TagHasDirtyData(parity));
    for (uint64_t address : parity->Image.BufferAddress) EXPECT_EQ(address, 0u);
  }
  model.Write(W, W, write->data.get());
  EXPECT_EQ(Mismatches(1, model), 0u) << "the parity on the member is the new one";
  // What the cache holds now is the three clean data lines; every other buffer is back.
  EXPECT_EQ(TV_CacheBufferCount + 3 * TV_LINE_QUARTERS, freeBuffers);
  TV_BatteryIsOk = battery;
}

uint32_t FreeNVMeHeapBytes() {
  uint32_t free = 0;
  for (TV_PoolBlock* b = TV_MallocPoolNVMe.pFirst; b; b = b->pNext)
    if (b->Free) free += b->Size;
  return free;
}

// The NVMe reservation of 4n buffers: up to 17 in the stripe IOC's own segment, up to 153 with one
// extension record (from the carved list; from the allocator when the list is empty or its pop
// fails), beyond that segments from the allocator. With neither list nor allocator the piece
// waits and goes on once a parity piece ends after memory came back. Everything comes back.
TEST_F(FullStripeTest, NVMeReservationsTakeTheirExtensionAndGiveItBack) {
  constexpr uint32_t kRecords = 2;
  auto pool = CarveLargeR5Buffers(kRecords);
  ASSERT_FALSE(HasFailure());

  enum class Records { kThere, kEmpty, kPopFails, kNoMemory };
  struct Case {
    const char* name;
    uint32_t members;
    Records records;
  } cases[] = {
      {"16 buffers", 4, Records::kThere},
      {"20 buffers", 5, Records::kThere},
      {"20 buffers, list empty", 5, Records::kEmpty},
      {"20 buffers, pop fails", 5, Records::kPopFails},
      {"152 buffers", 38, Records::kThere},
      {"156 buffers", 39, Records::kThere},
      {"20 buffers, neither list nor allocator", 5, Records::kNoMemory},
  };
  uint32_t handle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = Raid5(handle, c.members, 1, true, true);
    fixtures::ParityModel model = ModelOf(array);
    const uint64_t W = model.layout().StripeSectors();
    const LONG records = TV_NVMeLargeR5BufferFreeCount, buffers = TV_NVMeBufferFreeCount, iocs = TV_NVMeIocFreeCount;
    const uint32_t heap = FreeNVMeHeapBytes();
    std::vector<TV_NVMeLargeR5Buffer*> taken;
    std::vector<void*> blocks;
    TV_IOC holder{};
    if (c.records != Records::kThere && c.records != Records::kPopFails)
      for (uint32_t k = 0; k < kRecords; k++) taken.push_back(TV_InterlockedNVMeLargeR5BufferPop(&holder));
    if (c.records == Records::kPopFails) storport::ScriptUnownedSListFailures(0, 1);
    if (c.records == Records::kNoMemory)
      while (void* p = TV_MALLOC_NVMe(sizeof(TV_NVMeLargeR5Buffer))) blocks.push_back(p);
    HostIo* write = NewIo(handle, 0, (uint32_t)W, TV_IOC_WRITE, handle);
    PerformNVMe(write);
    if (c.records == Records::kNoMemory) {
      EXPECT_EQ(write->completions, 0) << "a shortage only delays the piece";
      for (void* p : blocks) TV_FREE_NVMe(p);
      // The next parity piece to end lets the waiter try again.
      TV_CoreLogicalDevice* other = Raid5(handle + 1, 3, 1, true, true);
      (void)other;
      HostIo* small = NewIo(handle + 1, 0, 32, TV_IOC_WRITE, handle);
      PerformNVMe(small);
      EXPECT_EQ(small->status(), TV_STATUS_SUCCESS);
      handle++;
    }
    ASSERT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
    model.Write(0, W, write->data.get());
    EXPECT_EQ(Mismatches(handle - (c.records == Records::kNoMemory), model), 0u);
    for (TV_NVMeLargeR5Buffer* record : taken) TV_InterlockedNVMeLargeR5BufferPush(record);
    EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, records);
    EXPECT_EQ(TV_NVMeBufferFreeCount, buffers);
    EXPECT_EQ(TV_NVMeIocFreeCount, iocs);
    EXPECT_EQ(FreeNVMeHeapBytes(), heap);
    handle++;
  }
  TV_NVMeLargeR5BufferCarved = 0;
  TV_NVMeLargeR5BufferBase = nullptr;
  TV_NVMeLargeR5BufferEntries = nullptr;
}

}  // namespace
}  // namespace tvtest
