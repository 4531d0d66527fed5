// The pools of the NVMe fast path: reserves of IOCs and buffers, the waiter FIFOs and their order,
// the second try after a waiter is appended, list fills that fail part way, the large extensions
// with their allocator fallback, and all of it from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core_host.h"
#include "hw/common.h"
#include "storport/port.h"
#include "tv/element_errors.h"
#include "tv/malloc.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"

namespace tvtest {
namespace {

// A request of the NVMe path with room for what it is granted.
struct NVMeRequest {
  HostRecord record;
  TV_IOC* granted[TV_IOC_MAX_CHILDREN] = {};
  std::array<TV_SglSegment, 2> list{};
  std::atomic<int> grants{0};
  uint32_t wanted = 0;  // IOCs it asked for; 0: buffers
  std::thread::id requester;
  TV_IOC* ioc() { return &record.ioc; }
};

std::vector<NVMeRequest*> g_granted;
void RecordGrant(TV_IOC* ioc) {
  auto* r = reinterpret_cast<NVMeRequest*>(ioc);  // the record heads the request
  r->grants++;
  g_granted.push_back(r);
}

uint32_t g_waiterDpcs = 0;
bool g_runWaiterDpc = true;  // the DPC runs at once on the issuing processor

class NVMePools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enough NVMe buffers to work above their reserve.
    host.SetCpu(40 * kMiB);
    host.SetData(16 * kMiB);
    ASSERT_EQ(host.Start(), std::vector<uint32_t>{0});
    ASSERT_GT(TV_NVMeBufferFreeCount, 550);
    g_granted.clear();
    g_waiterDpcs = 0;
    g_runWaiterDpc = true;
    TV_HW_CMN_Adapter.IssueNVMeBufferWaiterDpc = [] {
      g_waiterDpcs++;
      if (g_runWaiterDpc) TV_NVMeServeBufferWaiter();
    };
    iocsAtStart = TV_NVMeIocFreeCount;
    buffersAtStart = TV_NVMeBufferFreeCount;
  }
  void TearDown() override {
    storport::ScriptUnownedSListFailures(0, 0);
    TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
  }
  NVMeRequest* NewRequest(TV_IocCallback callback = RecordGrant) {
    requests.push_back(std::make_unique<NVMeRequest>());
    NVMeRequest* r = requests.back().get();
    r->ioc()->Callback = callback;
    r->ioc()->pHostIoc = r->ioc();
    r->list[0].pNext = &r->list[1];
    return r;
  }
  // Holds free IOCs until `left` remain.
  void HoldIocsTo(LONG left) {
    while (TV_NVMeIocFreeCount > left) {
      TV_IOC* ioc = nullptr;
      // Below the reserve only a request's further IOCs come out: take them two at a time.
      TV_IOC* pair[2] = {};
      if (TV_NVMeIocFreeCount > TV_NVME_IOC_RESERVE && TV_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1)) {
        heldIocs.push_back(ioc);
      } else {
        ASSERT_EQ(TV_InterlockedNVMeCoreIocPop(nullptr, pair, 2), 1u);
        heldIocs.push_back(pair[0]);
        heldIocs.push_back(pair[1]);
      }
    }
  }
  void HoldBuffersTo(LONG left) {
    while (TV_NVMeBufferFreeCount > left) heldBuffers.push_back(TV_InterlockedNVMeBufferPop());
  }
  void ReleaseHeld() {
    while (!heldIocs.empty()) {
      TV_NVMeFreeIoc(heldIocs.back());
      heldIocs.pop_back();
    }
    while (!heldBuffers.empty()) {
      TV_InterlockedNVMeBufferPush(heldBuffers.back());
      heldBuffers.pop_back();
    }
  }
  CoreHost host;
  std::vector<std::unique_ptr<NVMeRequest>> requests;
  std::vector<TV_IOC*> heldIocs;
  std::vector<uint64_t> heldBuffers;
  LONG iocsAtStart = 0, buffersAtStart = 0;
};

// The last 500 IOCs serve only requests that already hold one: a first IOC waits for the 501st,
// and waiters are served in arrival order, several IOCs before one, never partly.
TEST_F(NVMePools, RequestsWaitForTheReserveAndAreServedInOrder) {
  HoldIocsTo(TV_NVME_IOC_RESERVE);
  NVMeRequest* three = NewRequest();
  NVMeRequest* two = NewRequest();
  NVMeRequest* one = NewRequest();
  TV_NVMeGetIocs(three->ioc(), three->granted, 3);
  TV_NVMeGetIocs(two->ioc(), two->granted, 2);
  TV_NVMeGetOneIoc(one->ioc(), &one->granted[0]);
  EXPECT_TRUE(g_granted.empty());
  EXPECT_EQ(TV_IocWaitersNVMe, 2);
  EXPECT_EQ(TV_SingleIocWaitersNVMe, 1);

  // One more free makes 501: the first waiter takes three (dipping into the reserve) and the second
  // finds 498 and keeps waiting.
  TV_NVMeFreeIoc(heldIocs.back());
  heldIocs.pop_back();
  ASSERT_EQ(g_granted, (std::vector<NVMeRequest*>{three}));
  EXPECT_EQ(TV_NVMeIocFreeCount, 498);
  for (TV_IOC* ioc : {three->granted[0], three->granted[1], three->granted[2]}) {
    EXPECT_EQ(ioc->PathFlags & TV_PATH_NVME_POOL, TV_PATH_NVME_POOL);
    EXPECT_EQ(ioc->pHostIoc, three->ioc());
  }
  for (int i = 0; i < 3; i++) TV_NVMeFreeIoc(three->granted[i]);
  EXPECT_EQ(g_granted, (std::vector<NVMeRequest*>{three, two})) << "at 501 free the next start is served";
  EXPECT_EQ(TV_NVMeIocFreeCount, 499);
  // The single waiter's turn comes once no request waits for several.
  TV_NVMeFreeIoc(heldIocs.back());
  heldIocs.pop_back();
  EXPECT_EQ(g_granted.size(), 2u);
  TV_NVMeFreeIoc(heldIocs.back());
  heldIocs.pop_back();
  EXPECT_EQ(g_granted, (std::vector<NVMeRequest*>{three, two, one}));
  EXPECT_EQ(TV_IocWaitersNVMe + TV_SingleIocWaitersNVMe, 0);

  for (TV_IOC* ioc : {two->granted[0], two->granted[1], one->granted[0]}) TV_NVMeFreeIoc(ioc);
  ReleaseHeld();
  EXPECT_EQ(TV_NVMeIocFreeCount, iocsAtStart);
  EXPECT_EQ(static_cast<uint32_t>(TV_NVMeIocFreeCount), TV_IocCountNVMe);
}

// The IOC that carried a drive-error report goes back like any other: a request waiting for the
// one it frees is granted.
TEST_F(NVMePools, AReturnedReportIocWakesAWaiter) {
  HoldIocsTo(TV_NVME_IOC_RESERVE);
  NVMeRequest* one = NewRequest();
  TV_NVMeGetOneIoc(one->ioc(), &one->granted[0]);
  ASSERT_TRUE(g_granted.empty());
  TV_IOC* report = heldIocs.back();
  heldIocs.pop_back();
  report->PathFlags = TV_PATH_NVME_POOL;
  report->pLd = nullptr;
  report->Handle = 0;
  TV_DriveErrorNotify(report);
  EXPECT_EQ(g_granted, (std::vector<NVMeRequest*>{one}));
  TV_NVMeFreeIoc(one->granted[0]);
  ReleaseHeld();
  EXPECT_EQ(TV_NVMeIocFreeCount, iocsAtStart);
}

// A pop that fails while IOCs are free (a free racing past the waiter, or a list error) is tried
// again once the waiter is in its FIFO: the request is granted without any later free.
TEST_F(NVMePools, AWaiterTriesAgainOnceAppended) {
  NVMeRequest* many = NewRequest();
  storport::ScriptUnownedSListFailures(0, 1);
  TV_NVMeGetIocs(many->ioc(), many->granted, 4);
  EXPECT_EQ(g_granted, (std::vector<NVMeRequest*>{many}));
  NVMeRequest* one = NewRequest();
  storport::ScriptUnownedSListFailures(0, 1);
  TV_NVMeGetOneIoc(one->ioc(), &one->granted[0]);
  EXPECT_EQ(g_granted.back(), one);
  NVMeRequest* buffers = NewRequest();
  storport::ScriptUnownedSListFailures(0, 1);
  TV_NVMeGetBuffers(buffers->ioc(), &buffers->list[0], 3, 0, nullptr);
  EXPECT_EQ(g_granted.back(), buffers);
  EXPECT_EQ(g_waiterDpcs, 0u);
  EXPECT_EQ(TV_IocWaitersNVMe + TV_SingleIocWaitersNVMe, 0);
  EXPECT_EQ(pNVMeBufferWaitingQueueHead, nullptr);
  EXPECT_NE(host.log.find("void TV_InterlockedNVMeCoreIocPop(): error returned by storPort Pop, error code: "),
            std::string::npos);

  TV_FreeSglNVMeBuffers(&buffers->list[0], nullptr);
  for (int i = 0; i < 4; i++) TV_NVMeFreeIoc(many->granted[i]);
  TV_NVMeFreeIoc(one->granted[0]);
  EXPECT_EQ(TV_NVMeIocFreeCount, iocsAtStart);
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart);
}

// 20 entries fill 17 of the first segment and 3 of the next; a failing 18th pop leaves the list as
// it was and every buffer back; too few free, the reserve and a short chain fail without a pop.
TEST_F(NVMePools, FillsTakeAllOrNothing) {
  NVMeRequest* r = NewRequest();
  TV_SglSegment* list = &r->list[0];
  ASSERT_EQ(TV_FillSglNVMeBuffers(list, 20, 0), 1u);
  EXPECT_EQ(list[0].EntryCount, 17);
  EXPECT_EQ(list[1].EntryCount, 3);
  EXPECT_EQ(list[0].MemId, TV_MemoryAreas[TV_MEMCID_DATA_NVMe].MemId);
  std::vector<uint64_t> addresses;
  for (int i = 0; i < 20; i++) {
    const TV_SglEntry& e = i < 17 ? list[0].Entries[i] : list[1].Entries[i - 17];
    EXPECT_EQ(e.Length, TV_BUFFER_BYTES);
    EXPECT_EQ((e.Address - TV_NVMeBufferBase) % TV_BUFFER_BYTES, 0u);
    addresses.push_back(e.Address);
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(std::unique(addresses.begin(), addresses.end()), addresses.end());
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart - 20);
  uint8_t counter = 25;
  TV_FreeSglNVMeBuffers(list, &counter);
  EXPECT_EQ(counter, 5) << "once per entry walked";
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart);

  // Only the empty entries: the kept one stays.
  list[0].Entries[1] = {0x1234000, 512, 0};
  ASSERT_EQ(TV_FillSglNVMeBuffers(list, 3, 1), 1u);
  EXPECT_EQ(list[0].Entries[1].Address, 0x1234000u);
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart - 2);
  list[0].Entries[1] = {};
  TV_FreeSglNVMeBuffers(list, nullptr);

  *list = TV_SglSegment{};
  list->pNext = &r->list[1];
  r->list[1] = TV_SglSegment{};
  storport::ScriptUnownedSListFailures(17, 1);
  EXPECT_EQ(TV_FillSglNVMeBuffers(list, 20, 0), 0u);
  for (const TV_SglSegment& seg : r->list) {
    EXPECT_EQ(seg.EntryCount, 0);
    for (const TV_SglEntry& e : seg.Entries) EXPECT_EQ(e.Address, 0u);
  }
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart) << "all 17 taken buffers are back";
  EXPECT_NE(host.log.find("void TV_InterlockedNVMeBufferPop(): error returned by storPort Pop"), std::string::npos);

  r->list[0].pNext = nullptr;
  EXPECT_EQ(TV_FillSglNVMeBuffers(list, 18, 0), 0u) << "one segment holds 17";
  r->list[0].pNext = &r->list[1];
  HoldBuffersTo(19);
  EXPECT_EQ(TV_FillSglNVMeBuffers(list, 20, 0), 0u);
  ReleaseHeld();
  HoldBuffersTo(TV_NVME_BUFFER_RESERVE);
  EXPECT_EQ(TV_FillSglNVMeBuffers(list, 1, 0), 0u) << "the last 500 are not for a first entry";
  list->Entries[0] = {0x1234000, 512, 0};
  EXPECT_EQ(TV_FillSglNVMeBuffers(list, 2, 1), 1u) << "the first entry is there already";
  list->Entries[0] = {};
  TV_FreeSglNVMeBuffers(list, nullptr);
  EXPECT_EQ(TV_NVMeBufferFreeCount, TV_NVME_BUFFER_RESERVE);
  ReleaseHeld();
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart);
}

// Buffer waiters are served by the waiter DPC, the first one only and only when all its buffers
// can be had, through its grant step; with no buffer waiter a free wakes the IOC waiters.
TEST_F(NVMePools, BufferWaitersAreServedFirstComeByTheirDpc) {
  HoldBuffersTo(TV_NVME_BUFFER_RESERVE);
  NVMeRequest* big = NewRequest();
  NVMeRequest* small = NewRequest();
  static std::vector<NVMeRequest*> grantedThrough;
  grantedThrough.clear();
  TV_NVMeGetBuffers(big->ioc(), &big->list[0], 6, 0, [](TV_IOC* ioc) {
    grantedThrough.push_back(reinterpret_cast<NVMeRequest*>(ioc));
  });
  TV_NVMeGetBuffers(small->ioc(), &small->list[0], 1, 0, nullptr);
  EXPECT_TRUE(g_granted.empty()) << "the small one waits behind the big one";
  EXPECT_EQ(big->list[0].BufferKind, TV_SGL_KIND_POOL);

  NVMeRequest* giver = NewRequest();
  giver->list[0].Entries[0] = {heldBuffers.back(), TV_BUFFER_BYTES, 0};
  giver->list[0].EntryCount = 1;
  heldBuffers.pop_back();
  TV_FreeSglNVMeBuffers(&giver->list[0], nullptr);
  EXPECT_EQ(g_waiterDpcs, 1u);
  EXPECT_EQ(grantedThrough, (std::vector<NVMeRequest*>{big}));
  EXPECT_EQ(big->list[0].EntryCount, 6);
  EXPECT_TRUE(g_granted.empty());
  EXPECT_EQ(pNVMeBufferWaitingQueueHead, small->ioc());

  // The DPC runs later here: until then nothing moves.
  g_runWaiterDpc = false;
  TV_FreeSglNVMeBuffers(&big->list[0], nullptr);
  EXPECT_TRUE(g_granted.empty());
  TV_NVMeServeBufferWaiter();
  EXPECT_EQ(g_granted, (std::vector<NVMeRequest*>{small}));
  EXPECT_EQ(pNVMeBufferWaitingQueueTail, nullptr);

  // No buffer waiter: the free wakes an IOC waiter instead.
  HoldIocsTo(TV_NVME_IOC_RESERVE);
  NVMeRequest* iocWaiter = NewRequest();
  TV_NVMeGetOneIoc(iocWaiter->ioc(), &iocWaiter->granted[0]);
  TV_InterlockedNVMeCoreIocPush(heldIocs.back());  // no wake
  heldIocs.pop_back();
  EXPECT_EQ(g_granted.size(), 1u);
  TV_FreeSglNVMeBuffers(&small->list[0], nullptr);
  EXPECT_EQ(g_granted.back(), iocWaiter);
  EXPECT_EQ(g_waiterDpcs, 2u);
  TV_NVMeFreeIoc(iocWaiter->granted[0]);
  ReleaseHeld();
  EXPECT_EQ(TV_NVMeIocFreeCount, iocsAtStart);
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart);
}

// Children go back last first, the request's own IOC after them; frees of what is not an
// NVMe-pool IOC in use are refused.
TEST_F(NVMePools, ChildFreesAndRefusedFrees) {
  TV_IOC* children[4] = {};
  ASSERT_EQ(TV_InterlockedNVMeCoreIocPop(nullptr, children, 4), 1u);
  TV_IOC* leader = children[0];
  std::copy(children, children + 4, leader->ChildIocs);
  leader->ChildCount = 4;
  TV_NVMeFreeChildIocs(leader);
  EXPECT_EQ(TV_NVMeIocFreeCount, iocsAtStart);
  TV_IOC* again[4] = {};
  ASSERT_EQ(TV_InterlockedNVMeCoreIocPop(nullptr, again, 4), 1u);
  EXPECT_EQ(again[0], leader) << "the leader went back last";
  EXPECT_EQ(again[1], children[1]);
  for (TV_IOC* ioc : again) TV_NVMeFreeIoc(ioc);

  TV_IOC* twice = again[3];
  TV_NVMeFreeIoc(twice);
  TV_IOC* core = TV_PopIoc(nullptr);
  TV_NVMeFreeIoc(core);
  HostRecord top;
  TV_NVMeFreeIoc(&top.ioc);
  EXPECT_EQ(TV_NVMeIocFreeCount, iocsAtStart);
  EXPECT_NE(host.log.find("TV_NVMeFreeIoc: IOC 0x"), std::string::npos);
  EXPECT_NE(host.log.find("does not belong to the NVMe pool, not freed"), std::string::npos);
  EXPECT_NE(host.log.find("not a pool IOC"), std::string::npos);
  TV_FreeIoc(core);
}

// Large extensions come from the carved list; without one from the NVMe allocator, marked 0x40;
// without that too, null and no mark.
TEST_F(NVMePools, LargeExtensionsFallBackToTheAllocator) {
  constexpr uint32_t kRecords = 3;
  auto pool = CarveLargeR5Buffers(kRecords);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, 3);

  NVMeRequest* r = NewRequest();
  std::vector<TV_NVMeLargeR5Buffer*> carved;
  for (uint32_t k = 0; k < kRecords; k++) carved.push_back(TV_InterlockedNVMeLargeR5BufferPop(r->ioc()));
  EXPECT_EQ(r->ioc()->PathFlags & TV_PATH_LARGE_SGL_ALLOCATED, 0u);
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, 0);
  for (TV_NVMeLargeR5Buffer* record : carved) {
    EXPECT_GE(record, TV_NVMeLargeR5BufferBase);
    EXPECT_LT(record, TV_NVMeLargeR5BufferBase + kRecords);
  }
  TV_NVMeLargeR5Buffer* allocated = TV_InterlockedNVMeLargeR5BufferPop(r->ioc());
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(r->ioc()->PathFlags & TV_PATH_LARGE_SGL_ALLOCATED, TV_PATH_LARGE_SGL_ALLOCATED);
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, 0);
  TV_InterlockedNVMeLargeR5BufferPush(allocated);  // no record of the list: refused
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, 0);
  TV_FREE_NVMe(allocated);

  // The allocator empty as well.
  std::vector<void*> blocks;
  while (void* p = TV_MALLOC_NVMe(sizeof(TV_NVMeLargeR5Buffer))) blocks.push_back(p);
  NVMeRequest* s = NewRequest();
  EXPECT_EQ(TV_InterlockedNVMeLargeR5BufferPop(s->ioc()), nullptr);
  EXPECT_EQ(s->ioc()->PathFlags & TV_PATH_LARGE_SGL_ALLOCATED, 0u);
  for (void* p : blocks) TV_FREE_NVMe(p);

  // A pop error counts as an empty list.
  TV_InterlockedNVMeLargeR5BufferPush(carved[0]);
  storport::ScriptUnownedSListFailures(0, 1);
  TV_NVMeLargeR5Buffer* fallback = TV_InterlockedNVMeLargeR5BufferPop(s->ioc());
  EXPECT_EQ(s->ioc()->PathFlags & TV_PATH_LARGE_SGL_ALLOCATED, TV_PATH_LARGE_SGL_ALLOCATED);
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, 1);
  TV_FREE_NVMe(fallback);
  for (size_t k = 1; k < carved.size(); k++) TV_InterlockedNVMeLargeR5BufferPush(carved[k]);
  TV_InterlockedNVMeLargeR5BufferPush(nullptr);
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, 3);
  EXPECT_NE(host.log.find("void TV_InterlockedNVMeLargeR5BufferPop(): error returned by storPort Pop"),
            std::string::npos);
  TV_NVMeLargeR5BufferCarved = 0;
  TV_NVMeLargeR5BufferBase = nullptr;
  TV_NVMeLargeR5BufferEntries = nullptr;
  TV_NVMeLargeR5BufferFreeCount = 0;
}

// Four threads take and free IOCs and buffers close to the reserves, so that requests wait and are
// granted on other threads: every request is granted once and the pools come back whole.
TEST_F(NVMePools, ThreadsWaitAndGrantEachOther) {
  constexpr int kThreads = 4, kPerThread = 400;
  HoldIocsTo(TV_NVME_IOC_RESERVE + 12);
  HoldBuffersTo(TV_NVME_BUFFER_RESERVE + 12);
  static std::mutex doneLock;
  static std::vector<NVMeRequest*> done;
  done.clear();
  std::vector<std::unique_ptr<NVMeRequest>> all(kThreads * kPerThread);
  for (auto& r : all) {
    r = std::make_unique<NVMeRequest>();
    r->list[0].pNext = &r->list[1];
  }
  static std::atomic<int> elsewhere;
  elsewhere = 0;
  auto finished = [](TV_IOC* ioc) {
    auto* r = reinterpret_cast<NVMeRequest*>(ioc);
    r->grants++;
    if (r->requester != std::this_thread::get_id()) elsewhere++;
    std::lock_guard<std::mutex> hold(doneLock);
    done.push_back(r);
  };
  std::atomic<int> freed{0};
  auto release = [&](NVMeRequest* r) {
    if (r->wanted == 0) {
      TV_FreeSglNVMeBuffers(&r->list[0], nullptr);
    } else {
      for (uint32_t i = r->wanted; i > 0; i--) TV_NVMeFreeIoc(r->granted[i - 1]);
    }
    freed++;
  };
  auto drainSome = [&]() {
    NVMeRequest* r = nullptr;
    {
      std::lock_guard<std::mutex> hold(doneLock);
      if (!done.empty()) {
        r = done.back();
        done.pop_back();
      }
    }
    if (r) release(r);
    return r != nullptr;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        NVMeRequest* r = all[t * kPerThread + i].get();
        r->ioc()->Callback = finished;
        r->ioc()->pHostIoc = r->ioc();
        r->requester = std::this_thread::get_id();
        switch (i % 3) {
          case 0:
            r->wanted = 1 + (i / 3) % 5;
            TV_NVMeGetIocs(r->ioc(), r->granted, r->wanted);
            break;
          case 1:
            r->wanted = 1;
            TV_NVMeGetOneIoc(r->ioc(), &r->granted[0]);
            break;
          default:
            TV_NVMeGetBuffers(r->ioc(), &r->list[0], 1 + i % 20, 0, nullptr);
        }
        if (i % 2) drainSome();
      }
      while (freed < kThreads * kPerThread) {
        if (!drainSome()) std::this_thread::yield();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (auto& r : all) EXPECT_EQ(r->grants, 1);

  // Whether the threads above cross depends on how they are scheduled; make one crossing certain:
  // a first IOC asked on another thread waits at the reserve, and a free on this thread grants it.
  elsewhere = 0;
  HoldIocsTo(TV_NVME_IOC_RESERVE);
  NVMeRequest late;
  late.list[0].pNext = &late.list[1];
  late.ioc()->Callback = finished;
  late.ioc()->pHostIoc = late.ioc();
  late.wanted = 1;
  std::thread([&] {
    late.requester = std::this_thread::get_id();
    TV_NVMeGetOneIoc(late.ioc(), &late.granted[0]);
  }).join();
  EXPECT_EQ(late.grants, 0) << "a first IOC waits while only the reserve is free";
  ReleaseHeld();
  EXPECT_EQ(late.grants, 1);
  EXPECT_EQ(elsewhere, 1) << "the waiter was granted by this thread's free";
  done.clear();
  TV_NVMeFreeIoc(late.granted[0]);
  EXPECT_EQ(TV_IocWaitersNVMe + TV_SingleIocWaitersNVMe, 0);
  EXPECT_EQ(pNVMeBufferWaitingQueueHead, nullptr);
  EXPECT_EQ(TV_IocWaiterLockNVMe + TV_SingleIocWaiterLockNVMe + TV_NVMeBufferWaiterLock, 0);
  ReleaseHeld();
  EXPECT_EQ(TV_NVMeIocFreeCount, iocsAtStart);
  EXPECT_EQ(TV_NVMeBufferFreeCount, buffersAtStart);
}

}  // namespace
}  // namespace tvtest
