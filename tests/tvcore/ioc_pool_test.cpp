// The core IOC pool: admission of top-level requests, the two waiter FIFOs and their order, the
// checks of a freed record, and what admission counts.
#include <gtest/gtest.h>

#include <functional>

#include "core_host.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/malloc.h"
#include "tv/nvme_pools.h"

namespace tvtest {
namespace {

// Runs the admission and release paths of the IOC pool on a small core that is started anew for
// each test. Most requests carry RecordRun as callback, so the order in which the core lets them
// go on can be read from g_ran. Callbacks are queued rather than run at once, so a test takes or
// frees IOCs, then calls TV_RunCallbackReadyQueue, and only then looks at g_ran. Scarcity is made
// by draining the pool or by setting the core's global counters directly. Those globals are shared
// state, so a test that loops over cases must put them back before the next case.
class IocPool : public ::testing::Test {
 protected:
  // g_ran lives outside the fixture, so it is emptied here. Otherwise pointers recorded earlier
  // would show up in the order checks.
  void SetUp() override {
    StartSmallCore(host);
    g_ran.clear();
  }
  // Each record is allocated on its own, so the returned pointer stays valid while the vector
  // grows. The record lives until the fixture is destroyed. pHostIoc points back at the request
  // itself, which lets a test recognise an IOC granted for it.
  HostRecord* NewRequest() {
    requests.push_back(std::make_unique<HostRecord>());
    TV_IOC* ioc = &requests.back()->ioc;
    ioc->Callback = RecordRun;
    ioc->pHostIoc = ioc;
    return requests.back().get();
  }
  CoreHost host;
  // Declared after host, so the records are destroyed before the core host is.
  std::vector<std::unique_ptr<HostRecord>> requests;
};

// Holds every free cache buffer in one chained list.
struct BufferHolder {
  // Links the 16 segments into one chain, the last keeping its null pNext, and asks for n buffers.
  // The links point into the object itself, so a holder must not be copied or moved; the test
  // keeps it behind a unique_ptr. The chain is freed from segments[0].
  explicit BufferHolder(uint32_t n) {
    for (size_t i = 0; i + 1 < segments.size(); i++) segments[i].pNext = &segments[i + 1];
    ioc.ioc.Callback = RecordRun;
    TV_GetDataMemoryBlocking(&ioc.ioc, &segments[0], n, 0, nullptr);
  }
  std::array<TV_SglSegment, 16> segments{};
  HostRecord ioc;
};

// set brings about one refusal condition; clear removes it and must also make the core look at its
// waiters again. Changing a global does not do that, so those cases follow up with
// TV_FreeIoc(nullptr), which serves the waiters without returning an IOC.
struct AdmissionCase {
  const char* name;
  std::function<void()> set;
  std::function<void()> clear;
};

// Each condition alone refuses a first attempt; once it clears the refused requests are admitted
// in the order they came.
TEST_F(IocPool, EachAdmissionConditionRefusesAndReleasesInOrder) {
  std::vector<TV_IOC*> held;
  std::unique_ptr<BufferHolder> buffers;
  HostRecord waiter, earlier;
  // Stays null except in the case with an earlier request, so it also tells the checks below
  // whether a third request was admitted.
  TV_IOC* earlierSlot = nullptr;
  TV_SglSegment waiterList{};
  const AdmissionCase cases[] = {
      {"no free IOC", [&] { held = DrainPoolTo(0); },
       [&] {
         // Two IOCs come back because two requests are waiting and each needs one.
         TV_FreeIoc(held.back()), held.pop_back();
         TV_FreeIoc(held.back()), held.pop_back();
       }},
      {"sequential-write burst", [] { TV_SeqWriteBurst = 1; }, [] { TV_SeqWriteBurst = 0, TV_FreeIoc(nullptr); }},
      {"a buffer reservation waits",
       [&] {
         // With every buffer taken, the single buffer asked for next cannot be granted and its
         // request has to queue.
         buffers = std::make_unique<BufferHolder>(TV_CacheBufferCount);
         waiter.ioc.Callback = RecordRun;
         TV_GetDataMemoryBlocking(&waiter.ioc, &waiterList, 1, 0, nullptr);
         // An ASSERT inside a lambda leaves only the lambda; the loop over the cases would go on.
         ASSERT_EQ(pDataMemoryWaitingQueueHead, &waiter.ioc);
       },
       [&] { TV_FreeSglCacheBuffers(&buffers->segments[0]); }},
      {"an earlier request waits",
       [&] {
         earlier.ioc.Callback = RecordRun;
         // The burst is on only while this request makes its attempt. When a and b arrive it is
         // off again, so the queued request is the one thing that holds them back.
         TV_SeqWriteBurst = 1;
         TV_AllocHostIoc(&earlier.ioc, &earlierSlot);
         TV_SeqWriteBurst = 0;
       },
       [] { TV_FreeIoc(nullptr); }},
      {"throttle tick full", [] { TV_IosThisTick = TV_IosPerUnitLimit; }, [] { TV_IosThisTick = 0, TV_FreeIoc(nullptr); }},
      {"dirty budget reached",
       [] { TV_CacheBudgetEnabled = 1, TV_BuffersInFlight = TV_ActiveBuffersLimitUpper; },
       [] { TV_BuffersInFlight = 0, TV_FreeIoc(nullptr); }},
      {"read-ahead in progress", [] { TV_ReadAheadInProgress = 1; },
       [] { TV_ReadAheadInProgress = 0, TV_FreeIoc(nullptr); }},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    // Runs callbacks that the setup itself queued, such as the buffer holder's, and forgets them.
    // The emptiness check below then speaks of a and b alone.
    TV_RunCallbackReadyQueue();
    g_ran.clear();
    HostRecord* a = NewRequest();
    HostRecord* b = NewRequest();
    TV_IOC *slotA = nullptr, *slotB = nullptr;
    TV_AllocHostIoc(&a->ioc, &slotA);
    TV_AllocHostIoc(&b->ioc, &slotB);
    TV_RunCallbackReadyQueue();
    EXPECT_TRUE(g_ran.empty());
    EXPECT_EQ(slotA, nullptr);
    // Taken while both requests are still refused. The later rise by two shows that a request is
    // counted when it is admitted, not when it asks.
    uint32_t outstanding = TV_OutstandingHostIocs;

    c.clear();
    TV_RunCallbackReadyQueue();
    // More than two entries are possible: the buffer waiter or the earlier request may run first.
    // The order is therefore checked on the last two entries.
    ASSERT_GE(g_ran.size(), 2u);
    EXPECT_EQ(g_ran[g_ran.size() - 2], &a->ioc);
    EXPECT_EQ(g_ran.back(), &b->ioc);
    ASSERT_NE(slotA, nullptr);
    ASSERT_NE(slotB, nullptr);
    EXPECT_EQ(slotA->pHostIoc, &a->ioc) << "the granted IOC inherits the request";
    // With an earlier request the count goes from 0 to 3: that request, a and b. In the other
    // cases it goes from 0 to 2.
    EXPECT_EQ(TV_OutstandingHostIocs, outstanding + 2 + (earlierSlot ? 1 : 0));

    TV_FreeHostIoc(slotA);
    TV_FreeHostIoc(slotB);
    // The slot is reset to null so that the next case neither expects a third admission nor frees
    // this IOC again.
    if (earlierSlot) TV_FreeHostIoc(earlierSlot), earlierSlot = nullptr;
    for (TV_IOC* ioc : held) TV_FreeIoc(ioc);
    held.clear();
    if (buffers) {
      // The holder's own buffers went back in clear, so only the one granted to the waiter is
      // still out. Resetting the pointer keeps later cases from freeing it twice.
      TV_FreeSglCacheBuffers(&waiterList);
      buffers.reset();
    }
    TV_CacheBudgetEnabled = 0;
    TV_RunCallbackReadyQueue();
    EXPECT_EQ(TV_OutstandingHostIocs, 0u);
  }
}

// Five IOCs are free, the first request wants six and the second three. The second could be served
// at once but must not overtake.
TEST_F(IocPool, GetIocsWaitsBehindAnEarlierWaiterAndIsNeverPartlyServed) {
  std::vector<TV_IOC*> held = DrainPoolTo(5);
  HostRecord* first = NewRequest();
  HostRecord* second = NewRequest();
  TV_IOC* firstDest[6] = {};
  TV_IOC* secondDest[3] = {};
  TV_GetIocs(&first->ioc, firstDest, 6);
  TV_GetIocs(&second->ioc, secondDest, 3);  // 5 free, but the first waits
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty());
  // All five are still on the stack: a waiting request does not collect IOCs bit by bit.
  EXPECT_EQ(TV_IocStackTop, 5u);

  // The sixth IOC completes the first request and empties the pool again, so the second has to
  // wait for three further frees.
  TV_FreeIoc(held.back()), held.pop_back();
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{&first->ioc});
  for (TV_IOC* ioc : firstDest) {
    EXPECT_EQ(ioc->InUse, 1u);
  }
  EXPECT_EQ(secondDest[0], nullptr);

  TV_FreeIoc(held.back()), held.pop_back();
  TV_FreeIoc(held.back()), held.pop_back();
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran.size(), 1u) << "two of three are not enough";
  TV_FreeIoc(held.back()), held.pop_back();
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, (std::vector<TV_IOC*>{&first->ioc, &second->ioc}));
  for (TV_IOC* ioc : secondDest) {
    EXPECT_EQ(ioc->pHostIoc, &second->ioc);
  }
}

TEST_F(IocPool, GetIocsWaitersGoBeforeHostWaiters) {
  std::vector<TV_IOC*> held = DrainPoolTo(0);
  HostRecord* host = NewRequest();
  HostRecord* internal = NewRequest();
  TV_IOC* slot = nullptr;
  TV_IOC* dest[2] = {};
  // The host request asks first, so plain arrival order would favour it. The second free makes two
  // IOCs and serves the internal request; the third serves the host request.
  TV_AllocHostIoc(&host->ioc, &slot);
  TV_GetIocs(&internal->ioc, dest, 2);

  TV_FreeIoc(held.back()), held.pop_back();
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty()) << "one IOC may not go to the host waiter while a TV_GetIocs waiter wants two";
  TV_FreeIoc(held.back()), held.pop_back();
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{&internal->ioc});
  TV_FreeIoc(held.back()), held.pop_back();
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, (std::vector<TV_IOC*>{&internal->ioc, &host->ioc}));
}

// The sector limit applies to waiters admitted when a host IOC comes back, not to other frees.
TEST_F(IocPool, SectorLimitHoldsWaitersOnlyOnTheHostFreePath) {
  // The two values sit on either side of the limit: 4096 sectors in flight already hold the waiter
  // back, 4095 do not.
  for (uint32_t sectors : {4096u, 4095u}) {
    SCOPED_TRACE(sectors);
    HostRecord* first = NewRequest();
    TV_IOC* firstSlot = nullptr;
    // Admitted before the pool is drained, so there is a host IOC to give back later through
    // TV_FreeHostIoc.
    TV_AllocHostIoc(&first->ioc, &firstSlot);
    std::vector<TV_IOC*> held = DrainPoolTo(0);
    HostRecord* waiting = NewRequest();
    TV_IOC* slot = nullptr;
    TV_AllocHostIoc(&waiting->ioc, &slot);
    TV_RunCallbackReadyQueue();
    g_ran.clear();

    // Set only after the second request has queued for lack of an IOC, so the limit plays no part
    // in its first refusal.
    TV_SectorsInFlight = sectors;
    TV_FreeHostIoc(firstSlot);
    TV_RunCallbackReadyQueue();
    EXPECT_EQ(slot != nullptr, sectors < 4096);
    if (!slot) {
      // The counter still stands at 4096 here, so the admission that follows comes from the kind
      // of free and not from fewer sectors.
      TV_FreeIoc(held.back()), held.pop_back();
      TV_RunCallbackReadyQueue();
      EXPECT_NE(slot, nullptr) << "an ordinary free admits it";
    }
    TV_SectorsInFlight = 0;
    TV_FreeHostIoc(slot);
    for (TV_IOC* ioc : held) TV_FreeIoc(ioc);
    EXPECT_EQ(TV_OutstandingHostIocs, 0u);
  }
}

TEST_F(IocPool, PoppedIocInheritsFromItsParent) {
  HostRecord* parent = NewRequest();
  parent->ioc.Timeout = 10;
  // Only the sector-size flag may pass to the child. The write flag stays with the parent.
  parent->ioc.Flags = TV_IOC_4K | TV_IOC_WRITE;
  TV_IOC* child = TV_PopIoc(&parent->ioc);
  EXPECT_EQ(child->pHostIoc, &parent->ioc);
  EXPECT_EQ(child->Timeout, 10u);
  EXPECT_EQ(child->Flags, TV_IOC_4K);
  EXPECT_EQ(child->Status, TV_STATUS_SUCCESS);
  // The child starts on its own embedded list, not on the parent's.
  EXPECT_EQ(child->pSgSegment, &child->SgList);
  EXPECT_EQ(child->InUse, 1u);
  TV_FreeIoc(child);

  // A parent without a timeout does not produce a child without one; the default is filled in.
  parent->ioc.Timeout = 0;
  child = TV_PopIoc(&parent->ioc);
  EXPECT_EQ(child->Timeout, TV_IOC_DEFAULT_TIMEOUT);
  TV_FreeIoc(child);
}

TEST_F(IocPool, BadOrRepeatedFreesAreLoggedAndNotPushed) {
  struct Case {
    const char* name;
    std::function<TV_IOC*()> make;
  };
  HostRecord record;
  // Marked in use so that it looks like a live IOC. What rules it out is that it does not belong
  // to the pool.
  record.ioc.InUse = 1;
  const Case cases[] = {
      {"freed twice",
       [] {
         TV_IOC* ioc = TV_PopIoc(nullptr);
         TV_FreeIoc(ioc);
         return ioc;
       }},
      {"a host record", [&] { return &record.ioc; }},
      {"head guard broken", [] { TV_IOC* ioc = TV_PopIoc(nullptr); ioc->HeadGuard = 0; return ioc; }},
      {"tail guard broken", [] { TV_IOC* ioc = TV_PopIoc(nullptr); ioc->TailGuard = 1; return ioc; }},
      {"an NVMe-pool IOC", [] { TV_IOC* ioc = TV_PopIoc(nullptr); ioc->PathFlags = TV_PATH_NVME_POOL; return ioc; }},
  };
  const uint32_t startTop = TV_IocStackTop;
  for (const Case& c : cases) {
    for (bool host : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (host ? " through TV_FreeHostIoc" : " through TV_FreeIoc"));
      // make runs before the counters are read, so its own pop, and the first valid free in the
      // double-free case, do not disturb the comparison.
      TV_IOC* ioc = c.make();
      uint32_t top = TV_IocStackTop, outstanding = TV_OutstandingHostIocs;
      Host().log.clear();
      host ? TV_FreeHostIoc(ioc) : TV_FreeIoc(ioc);
      EXPECT_EQ(TV_IocStackTop, top);
      EXPECT_EQ(TV_OutstandingHostIocs, outstanding);
      EXPECT_NE(Host().log.find("not freed"), std::string::npos) << Host().log;
      // Only entries below the top are free IOCs. The double-free case is left out because its
      // first, valid free put the IOC there.
      for (uint32_t i = 0; i < TV_IocStackTop; i++) {
        if (TV_IocStack[i] == ioc && std::string(c.name) != "freed twice") {
          ADD_FAILURE() << "pushed";
        }
      }
    }
  }
  // Three cases, the two broken guards and the NVMe mark, each lose one popped IOC on both free
  // paths: 3 x 2 = 6. The double free returns its IOC once, and the host record never came from
  // the stack.
  EXPECT_EQ(TV_IocStackTop, startTop - 6) << "only the refused pool IOCs stay out";
}

TEST_F(IocPool, ShutdownChainIsQueuedInChainOrder) {
  HostRecord* a = NewRequest();
  HostRecord* b = NewRequest();
  HostRecord* c = NewRequest();
  a->ioc.pWaitNext = &b->ioc;
  b->ioc.pWaitNext = &c->ioc;
  TV_ScheduleCallbackShutdownIoc(&a->ioc);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, (std::vector<TV_IOC*>{&a->ioc, &b->ioc, &c->ioc}));
  // The links must be cleared, since pWaitNext is used again when a request waits in another
  // queue.
  EXPECT_EQ(a->ioc.pWaitNext, nullptr);
  EXPECT_EQ(b->ioc.pWaitNext, nullptr);

  TV_ScheduleCallbackShutdownIoc(nullptr);
  EXPECT_NE(Host().log.find("TV_ScheduleCallbackShutdownIoc:"), std::string::npos);
  EXPECT_NE(Host().log.find("Exit, error - NULL pIoc"), std::string::npos);
}

// What admission adds to the in-flight counters depends on where the request continues.
TEST_F(IocPool, AdmissionCountsBuffersAndSectorsByContinuation) {
  struct Case {
    const char* name;
    TV_IocCallback next;
    uint32_t sectors, flags;
    // The expected buffers match 32 sectors to a buffer, rounded up: 100 give 4 and 33 give 2.
    // With 4K sectors it is 4 to a buffer, so 100 give 25. The two flush continuations count
    // buffers but no sectors.
    uint32_t buffers, countedSectors;
    uint32_t status = TV_STATUS_UNAVAILABLE;  // what the step gives the request back with
  };
  const Case cases[] = {
      {"generic path", TV_GenericIoSplit, 100, 0, 4, 100},
      {"generic path, 4K sectors", TV_GenericIoSplit, 100, TV_IOC_4K, 25, 100},
      // No bus here: the first piece fails and the list ends before the second is cut.
      {"pass-through, one unit", TV_BounceIoStart, 0xFFFFFFFFu, 0, 1, 0xFFFFFFFFu, TV_STATUS_NO_BUS},
      {"region flush", TV_CacheFlushNextRegionStart, 64, 0, 2, 0, TV_STATUS_SUCCESS},
      {"device discard", TV_CacheFlushDeviceNextTag, 33, 0, 2, 0, TV_STATUS_SUCCESS},
      {"anything else", RecordRun, 100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRecord* request = NewRequest();
    request->ioc.Callback = c.next;
    // Where the request ends up once its continuation is done with it, which is how it reaches
    // g_ran in every case.
    request->ioc.SavedCallback = RecordRun;
    request->ioc.SectorCount = c.sectors;
    request->ioc.Flags = c.flags;
    TV_AllocHostIoc(&request->ioc, &request->ioc.pGrantedIoc[0]);
    // Read before the ready queue runs, because the continuation takes its share off the counters
    // again.
    EXPECT_EQ(TV_BuffersInFlight, c.buffers);
    EXPECT_EQ(TV_SectorsInFlight, c.countedSectors);
    g_ran.clear();
    TV_RunCallbackReadyQueue();  // each continuation gives the request back
    // RecordRun only records the request, so the test has to return the granted IOC itself.
    if (c.next == RecordRun) TV_FreeHostIoc(request->ioc.pGrantedIoc[0]);
    else EXPECT_EQ(request->ioc.Status, c.status);
    EXPECT_EQ(g_ran, std::vector<TV_IOC*>{&request->ioc});
    EXPECT_EQ(TV_BuffersInFlight, 0u);
    EXPECT_EQ(TV_SectorsInFlight, 0u);
    EXPECT_EQ(TV_OutstandingHostIocs, 0u);
  }
}

TEST_F(IocPool, FreeIocBuffersFollowsTheListKind) {
  TV_IOC* ioc = TV_PopIoc(nullptr);
  uint32_t freeBuffers = TV_CacheBufferCount;
  // The address is made up, so a free attempted for these kinds would act on memory nobody
  // allocated.
  for (uint8_t kind : {0, 3}) {
    ioc->SgList.BufferKind = kind;
    ioc->SgList.EntryCount = 1;
    ioc->SgList.Entries[0] = {0x1234, 512, 0};
    TV_FreeIocBuffers(ioc);
    EXPECT_EQ(ioc->SgList.Entries[0].Address, 0x1234u) << "kind " << int(kind) << " is left alone";
  }
  // Walks the heap's block list and returns either the bytes in free blocks or the number of
  // blocks. Equal bytes alone would not show that neighbouring blocks were joined again; the block
  // count does.
  auto heapBlocks = [](bool freeOnly) {
    uint32_t n = 0;
    for (TV_PoolBlock* b = TV_MallocPool.pFirst; b; b = b->pNext) n += freeOnly ? b->Free * b->Size : 1;
    return n;
  };
  const uint32_t freeBytes = heapBlocks(true), blocks = heapBlocks(false);
  ioc->SgList.BufferKind = TV_SGL_KIND_ALLOCATOR;
  ioc->SgList.EntryCount = 3;
  ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(TV_MALLOC(100)), 100, 0};
  // An empty entry in the middle must be skipped without ending the walk, or the third block would
  // leak.
  ioc->SgList.Entries[1] = {0, 0, 0};
  ioc->SgList.Entries[2] = {reinterpret_cast<uint64_t>(TV_MALLOC(700)), 700, 0};
  TV_FreeIocBuffers(ioc);
  EXPECT_EQ(ioc->SgList.Entries[0].Address, 0u);
  EXPECT_EQ(ioc->SgList.Entries[2].Address, 0u);
  EXPECT_EQ(heapBlocks(true), freeBytes);
  EXPECT_EQ(heapBlocks(false), blocks) << "both blocks are back and merged";

  ioc->SgList = TV_SglSegment{};
  ioc->Callback = RecordRun;
  TV_GetDataMemoryBlocking(ioc, &ioc->SgList, 3, 0, nullptr);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(TV_CacheBufferCount, freeBuffers - 3);
  TV_FreeIocBuffers(ioc);
  EXPECT_EQ(TV_CacheBufferCount, freeBuffers);
  TV_FreeIoc(ioc);
}

// The last 500 NVMe-pool IOCs are kept for requests that already hold one.
TEST_F(IocPool, NvmePoolKeepsItsLastIocsForRunningRequests) {
  // Sized before the loop lowers the count, so it has room for every IOC popped.
  std::vector<TV_IOC*> taken(TV_NVMeIocFreeCount);
  size_t n = 0;
  while (TV_NVMeIocFreeCount > 501) ASSERT_EQ(TV_InterlockedNVMeCoreIocPop(nullptr, &taken[n++], 1), 1u);
  HostRecord* parent = NewRequest();
  parent->ioc.PathFlags = TV_PATH_ADAPTER_PAUSE_WANTED;
  TV_IOC* three[3] = {};
  ASSERT_EQ(TV_InterlockedNVMeCoreIocPop(&parent->ioc, three, 3), 1u);
  // 501 - 3 = 498: a request with a parent may go below the 500 at which one without a parent is
  // refused.
  EXPECT_EQ(TV_NVMeIocFreeCount, 498);
  for (TV_IOC* ioc : three) {
    EXPECT_EQ(ioc->PathFlags, TV_PATH_ADAPTER_PAUSE_WANTED | TV_PATH_NVME_POOL);
    EXPECT_EQ(ioc->pHostIoc, &parent->ioc);
  }
  // Two pushes bring the count from 498 to exactly 500, where the pop without a parent must fail
  // and leave its destination untouched.
  TV_InterlockedNVMeCoreIocPush(three[0]);
  TV_InterlockedNVMeCoreIocPush(three[1]);
  TV_IOC* one = nullptr;
  EXPECT_EQ(TV_InterlockedNVMeCoreIocPop(nullptr, &one, 1), 0u);
  EXPECT_EQ(one, nullptr);
  EXPECT_EQ(TV_NVMeIocFreeCount, 500);
  TV_InterlockedNVMeCoreIocPush(three[2]);
  while (n) TV_InterlockedNVMeCoreIocPush(taken[--n]);
  EXPECT_EQ(static_cast<uint32_t>(TV_NVMeIocFreeCount), TV_IocCountNVMe);
}

TEST_F(IocPool, DumpListsTrackedRequestsAndWaiters) {
  HostRecord* tracked = NewRequest();
  tracked->ioc.Kind = 9;  // clamped
  tracked->ioc.Lba = 0x1234;
  tracked->ioc.Callback = TV_GenericIoMergeDirtyData;  // named by the injection tables
  TV_ActiveIoListHead = &tracked->ioc;
  // An empty pool forces the next host request into the waiting queue, so the dump has a waiter to
  // list.
  std::vector<TV_IOC*> held = DrainPoolTo(0);
  HostRecord* waiting = NewRequest();
  TV_IOC* slot = nullptr;
  TV_AllocHostIoc(&waiting->ioc, &slot);
  host.log.clear();
  TV_DumpTrackQueue();
  for (const char* line : {"Dump of Tracked IOC's", "NOT VALID pIoc blk:0x1234", "cb:TV_GenericIoMergeDirtyData child:",
                           "TV_DumpTrackQueue: last Ioc",
                           "pIocWaitingQueueHeadReserved:", "TV_FreeCacheTagCount = ", "TV_CleanLru:0x",
                           "Active Raid5 Flushes = 0", "Done!"}) {
    EXPECT_NE(host.log.find(line), std::string::npos) << line;
  }
  // The list head is global and was set by hand. It must not keep pointing at a record that the
  // fixture is about to destroy.
  TV_ActiveIoListHead = nullptr;
  for (TV_IOC* ioc : held) TV_FreeIoc(ioc);
}

}  // namespace
}  // namespace tvtest
