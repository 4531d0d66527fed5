// UNMAP through the core: one child to the bus with the TRIM list and the drive id, the host
// taking the child's status and count, the list freed once by the core, and the counters back
// where they were, whether the bus completes inside its call or later.
#include <gtest/gtest.h>

#include "io_fixture.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/malloc.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {

uint32_t FreeHeap() {
  uint32_t bytes = 0;
  for (TV_PoolBlock* block = TV_MallocPool.pFirst; block; block = block->pNext)
    if (block->Free) bytes += block->Size;
  return bytes;
}

struct Counters {
  uint32_t inCore, busIos, inFlight, outstanding, unmaps, hostIocs;
  static Counters Now() {
    return {TV_HostRequestsInCore, TV_BusIosInFlight, TV_IoStatistics.SplitRequestsInFlight,
            TV_OutstandingIos,     TV_UnmapCount,     TV_OutstandingHostIocs};
  }
  bool operator==(const Counters&) const = default;
};

// The bus of this test: records what it got and answers with `status`, at once or later.
struct UnmapBus {
  static inline std::vector<TV_IOC> seen;
  static inline std::vector<uint64_t> lists;  // the first entry of each child's list as it came
  static inline std::vector<TV_IOC*> held;
  static inline bool inside = true;
  static inline uint32_t status = TV_STATUS_SUCCESS;
  static void OsBusIo(TV_IOC* child) {
    seen.push_back(*child);
    lists.push_back(child->pSgSegment->Entries[0].Address);
    if (!inside) {
      held.push_back(child);
      return;
    }
    child->Status = status;
    child->Callback(child);
  }
  static void Release() {
    for (TV_IOC* child : held) {
      child->Status = status;
      child->Callback(child);
    }
    held.clear();
  }
};

class UnmapTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1);
    host.services.OsBusIo[0] = UnmapBus::OsBusIo;
    UnmapBus::seen.clear();
    UnmapBus::held.clear();
  }
  // An UNMAP of the array as the adapter layer hands it over: a TRIM list of the core's heap.
  HostIo* NewUnmap(uint64_t driveId, void** list) {
    HostIo* io = NewIo(1, 0, 1, TV_IOC_UNMAP);
    *list = TV_MALLOC(512);
    io->segments[0]->Entries[0].Address = reinterpret_cast<uintptr_t>(*list);
    io->segments[0]->Entries[0].Length = 512;
    io->segments[0]->BufferKind = TV_SGL_KIND_ALLOCATOR;
    io->ioc()->TargetDriveId = driveId;
    return io;
  }
};

TEST_F(UnmapTest, OneChildReachesTheBusAndTheHostTakesItsStatus) {
  struct Case {
    bool inside;
    uint32_t status;  // the controller layer's answer: 29 for a drive id it does not know
  };
  for (Case c : {Case{true, TV_STATUS_SUCCESS}, Case{false, TV_STATUS_SUCCESS}, Case{true, TV_STATUS_REFUSED},
                 Case{false, TV_STATUS_UNAVAILABLE}}) {
    SCOPED_TRACE(std::to_string(c.inside) + " " + std::to_string(c.status));
    UnmapBus::inside = c.inside;
    UnmapBus::status = c.status;
    UnmapBus::seen.clear();
    UnmapBus::lists.clear();
    const Counters before = Counters::Now();
    const uint32_t heap = FreeHeap();
    void* list = nullptr;
    HostIo* io = NewUnmap(0x1234567890ull, &list);
    const uint32_t heapWithList = FreeHeap();
    EXPECT_LT(heapWithList, heap);
    Perform(io);
    ASSERT_EQ(UnmapBus::seen.size(), 1u);
    const TV_IOC& child = UnmapBus::seen[0];
    EXPECT_EQ(child.TargetDriveId, 0x1234567890ull);
    EXPECT_TRUE(child.Flags & TV_IOC_UNMAP);
    EXPECT_EQ(child.Route, 0u);  // bus 1, nothing after it
    EXPECT_EQ(child.Timeout, 10u);
    EXPECT_EQ(UnmapBus::lists[0], reinterpret_cast<uintptr_t>(list));
    if (!c.inside) {
      EXPECT_EQ(io->completions, 0);
      EXPECT_EQ(TV_BusIosInFlight, before.busIos + 1);
      UnmapBus::Release();
      RunLoop();
    }
    EXPECT_EQ(io->completions, 1);
    EXPECT_EQ(io->status(), c.status);
    EXPECT_EQ(io->segments[0]->Entries[0].Address, 0u);  // freed, and the entry says so
    EXPECT_EQ(FreeHeap(), heap);
    Counters after = Counters::Now();
    EXPECT_EQ(after.unmaps, before.unmaps + 1);
    after.unmaps = before.unmaps;
    EXPECT_EQ(after, before);
  }
}

// A route to a bus without a routine reaches nothing: 36, and the list is freed all the same.
// A list that is not the allocator's stays where it is.
TEST_F(UnmapTest, NoBusRoutineEndsWith36AndOnlyTheAllocatorsListIsFreed) {
  host.services.OsBusIo[0] = nullptr;
  const uint32_t heap = FreeHeap();
  void* list = nullptr;
  HostIo* io = NewUnmap(1, &list);
  Perform(io);
  EXPECT_EQ(io->completions, 1);
  EXPECT_EQ(io->status(), TV_STATUS_NO_BUS);
  EXPECT_EQ(FreeHeap(), heap);

  host.services.OsBusIo[0] = UnmapBus::OsBusIo;
  UnmapBus::inside = true;
  UnmapBus::status = TV_STATUS_SUCCESS;
  HostIo* plain = NewIo(1, 0, 1, TV_IOC_UNMAP);
  const uint64_t own = plain->segments[0]->Entries[0].Address;
  Perform(plain);
  EXPECT_EQ(plain->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(plain->segments[0]->Entries[0].Address, own);
  EXPECT_EQ(FreeHeap(), heap);
}

}  // namespace
}  // namespace tvtest
