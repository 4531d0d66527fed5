// The stripe lock of parity arrays through its own interface: sharing and arrival order, buckets
// shared by stripes that never block each other, the geometry of a transform's partner, resumes
// across execution contexts, and four threads taking one bucket at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hw/common.h"
#include "model_fixture.h"
#include "tv/malloc.h"
#include "tv/stripe_lock.h"
#include "tv/tasks.h"

namespace tvtest {
namespace {

struct Piece {
  HostRecord record;
  int resumed = 0;
  TV_IOC* ioc() { return &record.ioc; }
};

std::vector<TV_IOC*> g_resumed;
void Resumed(TV_IOC* ioc) {
  reinterpret_cast<Piece*>(ioc)->resumed++;
  g_resumed.push_back(ioc);
}

class StripeLock : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    g_resumed.clear();
    array = ParityArray(1, 1, 4);  // a data stripe is 3 lines of 128 sectors
    ASSERT_EQ(array->RedundancyClass, TV_CLASS_PARITY);
  }
  TV_CoreLogicalDevice* ParityArray(uint32_t handle, uint32_t spans, uint32_t elements, bool is4K = false) {
    TV_CoreLogicalDevice* a = MakeArray(handle, TV_LEVEL_STRIPED, spans, elements, is4K);
    a->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(sizeof(TV_StripeLockTable)));
    memset(a->ParityWorkArea, 0, sizeof(TV_StripeLockTable));
    return a;
  }
  // A piece of the array at a stripe (its first line), reading or writing, from a pool.
  Piece* NewPiece(uint64_t stripe, uint32_t flags, bool nvmePool = true, uint32_t handle = 1, uint64_t lines = 3) {
    pieces.push_back(std::make_unique<Piece>());
    TV_IOC* ioc = pieces.back()->ioc();
    ioc->DeviceKey = handle;
    ioc->LineLba = stripe * 128 * lines;
    ioc->Flags = flags;
    ioc->PathFlags = nvmePool ? TV_PATH_NVME_POOL : 0;
    ioc->Callback = Resumed;
    return pieces.back().get();
  }
  const TV_StripeLockBucket& Bucket(uint64_t stripe, TV_CoreLogicalDevice* a = nullptr) {
    return (a ? a : array)->ParityWorkArea->Buckets[stripe & 0xFFF];
  }
  TV_CoreLogicalDevice* array = nullptr;
  std::vector<std::unique_ptr<Piece>> pieces;
};

// Readers share; a writer waits for every reader before it; a reader after a waiting writer
// waits behind it; each release grants at most the next waiter.
TEST_F(StripeLock, ReadersShareAndWritersWaitInArrivalOrder) {
  Piece* r1 = NewPiece(7, TV_IOC_READ);
  Piece* r2 = NewPiece(7, TV_IOC_READ);
  Piece* w = NewPiece(7, TV_IOC_WRITE);
  Piece* r3 = NewPiece(7, TV_IOC_READ);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(r1->ioc()), 1u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(r2->ioc()), 1u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(w->ioc()), 0u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(r3->ioc()), 0u) << "only readers hold the stripe, but a writer waits first";
  EXPECT_EQ(r1->ioc()->StripeNumber, 7u);
  EXPECT_EQ(Bucket(7).Count, 4u);
  EXPECT_EQ(w->ioc()->StripeGranted, 0);

  EXPECT_EQ(TV_NVMeStripeLockRelease(r1->ioc()), nullptr) << "the writer still waits for the second reader";
  EXPECT_EQ(TV_NVMeStripeLockRelease(r2->ioc()), w->ioc());
  EXPECT_EQ(w->ioc()->StripeGranted, 1);
  EXPECT_EQ(r3->ioc()->StripeGranted, 0);
  EXPECT_EQ(TV_NVMeStripeLockRelease(w->ioc()), r3->ioc());
  EXPECT_EQ(TV_NVMeStripeLockRelease(r3->ioc()), nullptr);
  EXPECT_EQ(Bucket(7).Count, 0u);
  EXPECT_EQ(Bucket(7).pHead, nullptr);
  EXPECT_EQ(Bucket(7).pTail, nullptr);
  EXPECT_TRUE(g_resumed.empty()) << "a release only names the waiter; the releaser resumes it";
}

// Stripes 5 and 4101 share a bucket but not a lock; a release looks only at its own stripe.
TEST_F(StripeLock, StripesOfOneBucketNeverBlockEachOther) {
  Piece* a = NewPiece(5, TV_IOC_WRITE);
  Piece* b = NewPiece(4101, TV_IOC_WRITE);
  Piece* c = NewPiece(5, TV_IOC_WRITE);
  Piece* d = NewPiece(4101, TV_IOC_READ);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(a->ioc()), 1u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(b->ioc()), 1u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(c->ioc()), 0u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(d->ioc()), 0u);
  EXPECT_EQ(&Bucket(5), &Bucket(4101));
  EXPECT_EQ(Bucket(5).Count, 4u);
  EXPECT_EQ(TV_NVMeStripeLockRelease(b->ioc()), d->ioc());
  EXPECT_EQ(TV_NVMeStripeLockRelease(a->ioc()), c->ioc());
  EXPECT_EQ(TV_NVMeStripeLockRelease(d->ioc()), nullptr);
  EXPECT_EQ(TV_NVMeStripeLockRelease(c->ioc()), nullptr);
  EXPECT_EQ(Bucket(5).Count, 0u);
}

// The stripe number from the array's geometry: data lines per stripe, 16-sector lines on 4K
// arrays, spans of two elements; without an array or in the crash-dump instance nothing locks.
TEST_F(StripeLock, StripeNumbersFollowTheGeometry) {
  struct Case {
    uint32_t spans, elements;
    bool is4K;
    uint64_t lineLba, stripe;
  };
  const Case cases[] = {
      {1, 4, false, 384 * 9 + 383, 9},  // 3 data lines
      {1, 4, true, 48 * 9, 9},          // 16-sector lines
      {2, 5, false, 1024 * 3, 3},       // 2 spans x 4 data lines
      {3, 2, false, 384 * 6, 6},        // pairs: one line per span
  };
  uint32_t handle = 2;
  for (const Case& c : cases) {
    ParityArray(handle, c.spans, c.elements, c.is4K);
    Piece* p = NewPiece(0, TV_IOC_READ, true, handle);
    p->ioc()->LineLba = c.lineLba;
    EXPECT_EQ(TV_NVMeStripeLockAcquire(p->ioc()), 1u);
    EXPECT_EQ(p->ioc()->StripeNumber, c.stripe) << handle;
    EXPECT_EQ(TV_NVMeStripeLockRelease(p->ioc()), nullptr);
    handle++;
  }

  Piece* stray = NewPiece(1, TV_IOC_WRITE, true, 200);  // no such array
  EXPECT_EQ(TV_NVMeStripeLockAcquire(stray->ioc()), 1u);
  EXPECT_EQ(TV_NVMeStripeLockRelease(stray->ioc()), nullptr);

  TV_DumpMode = 1;
  Piece* first = NewPiece(1, TV_IOC_WRITE);
  Piece* second = NewPiece(1, TV_IOC_WRITE);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(first->ioc()), 1u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(second->ioc()), 1u);
  EXPECT_EQ(Bucket(1).Count, 0u);
  EXPECT_EQ(TV_NVMeStripeLockRelease(first->ioc()), nullptr);
  TV_NVMeStripeLockResume(second->ioc(), 0);
  EXPECT_TRUE(g_resumed.empty());
  TV_DumpMode = 0;
}

// Below the region a transform works on, stripes are numbered by the partner's geometry; the
// table is the partner's when the array has none; a release finds its IOC where it joined even
// after the region moved on.
TEST_F(StripeLock, ATransformUsesThePartnersGeometryBelowItsRegion) {
  TV_CoreLogicalDevice* partner = MakeLooseArray(9, TV_LEVEL_STRIPED, 1, 5);  // 4 data lines
  array->TaskKind = TV_TASK_TRANSFORM;
  array->TransformPartner = partner;
  array->NVMeRegionStart = 512 * 100;
  Piece* below = NewPiece(0, TV_IOC_WRITE);
  below->ioc()->LineLba = 512 * 30;
  Piece* above = NewPiece(0, TV_IOC_WRITE);
  above->ioc()->LineLba = 384 * 200;
  EXPECT_EQ(TV_NVMeStripeLockAcquire(below->ioc()), 1u);
  EXPECT_EQ(below->ioc()->StripeNumber, 30u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(above->ioc()), 1u);
  EXPECT_EQ(above->ioc()->StripeNumber, 200u);

  // The region moves past the piece while it holds its stripe: now it would count as stripe 40.
  array->NVMeRegionStart = 0;
  Piece* later = NewPiece(0, TV_IOC_WRITE);
  later->ioc()->LineLba = 512 * 30;
  EXPECT_EQ(TV_NVMeStripeLockAcquire(later->ioc()), 1u);
  EXPECT_EQ(later->ioc()->StripeNumber, 40u);
  EXPECT_EQ(TV_NVMeStripeLockRelease(below->ioc()), nullptr);
  EXPECT_EQ(Bucket(30).Count, 0u);
  EXPECT_EQ(Bucket(30).pHead, nullptr);
  EXPECT_EQ(TV_NVMeStripeLockRelease(later->ioc()), nullptr);
  EXPECT_EQ(TV_NVMeStripeLockRelease(above->ioc()), nullptr);

  // The partner's table serves an array without one.
  partner->ParityWorkArea = array->ParityWorkArea;
  array->ParityWorkArea = nullptr;
  Piece* one = NewPiece(0, TV_IOC_WRITE);
  Piece* two = NewPiece(0, TV_IOC_WRITE);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(one->ioc()), 1u);
  EXPECT_EQ(TV_NVMeStripeLockAcquire(two->ioc()), 0u);
  EXPECT_EQ(partner->ParityWorkArea->Buckets[0].Count, 2u);
  EXPECT_EQ(TV_NVMeStripeLockRelease(one->ioc()), two->ioc());
  EXPECT_EQ(TV_NVMeStripeLockRelease(two->ioc()), nullptr);
  array->ParityWorkArea = partner->ParityWorkArea;
  partner->ParityWorkArea = nullptr;
  array->TransformPartner = nullptr;
  array->TaskKind = TV_TASK_NONE;
  TV_FreeLogicalDevice(partner);
}

// A waiter resumes where it belongs: at once on the same side, through the callback-ready queue
// for a core-pool IOC released by the core, and across through the two DPC lists otherwise.
TEST_F(StripeLock, AResumeCrossesToTheWaitersContext) {
  static std::vector<TV_IOC*> iocCallbackDpc, callbackReadyDpc;
  iocCallbackDpc.clear();
  callbackReadyDpc.clear();
  TV_HW_CMN_Adapter.QueueIocCallbackDpc = [](TV_IOC* ioc) { iocCallbackDpc.push_back(ioc); };
  TV_HW_CMN_Adapter.QueueCallbackReadyDpc = [](TV_IOC* ioc) { callbackReadyDpc.push_back(ioc); };
  struct Case {
    bool waiterNVMe, releaserNVMe;
  };
  for (const Case c : {Case{true, true}, Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << c.waiterNVMe << c.releaserNVMe);
    g_resumed.clear();
    iocCallbackDpc.clear();
    callbackReadyDpc.clear();
    Piece* holder = NewPiece(3, TV_IOC_WRITE, c.releaserNVMe);
    Piece* waiter = NewPiece(3, TV_IOC_READ, c.waiterNVMe);
    ASSERT_EQ(TV_NVMeStripeLockAcquire(holder->ioc()), 1u);
    ASSERT_EQ(TV_NVMeStripeLockAcquire(waiter->ioc()), 0u);
    TV_IOC* next = TV_NVMeStripeLockRelease(holder->ioc());
    ASSERT_EQ(next, waiter->ioc());
    TV_NVMeStripeLockResume(next, holder->ioc()->PathFlags);
    if (c.waiterNVMe && c.releaserNVMe) {
      EXPECT_EQ(g_resumed, std::vector<TV_IOC*>{waiter->ioc()});
    } else if (!c.waiterNVMe && !c.releaserNVMe) {
      EXPECT_TRUE(g_resumed.empty());
      TV_RunCallbackReadyQueue();
      EXPECT_EQ(g_resumed, std::vector<TV_IOC*>{waiter->ioc()});
    } else if (c.waiterNVMe) {
      EXPECT_EQ(iocCallbackDpc, std::vector<TV_IOC*>{waiter->ioc()});
      EXPECT_TRUE(callbackReadyDpc.empty());
    } else {
      EXPECT_EQ(callbackReadyDpc, std::vector<TV_IOC*>{waiter->ioc()});
      EXPECT_TRUE(iocCallbackDpc.empty());
    }
    EXPECT_EQ(TV_NVMeStripeLockRelease(waiter->ioc()), nullptr);
  }
  TV_NVMeStripeLockResume(nullptr, 0);
}

// Four threads write and read stripes of one bucket at once: a writer is always alone on its
// stripe, every waiter is resumed once, and the bucket ends empty.
TEST_F(StripeLock, FourThreadsShareOneBucket) {
  constexpr int kThreads = 4, kRounds = 3000;
  struct Stripe {
    std::atomic<int> readers{0}, writers{0};
  };
  static Stripe stripes[2];
  static std::atomic<int> violations, lost;
  violations = lost = 0;
  struct Worker {
    HostRecord record;
    std::atomic<int> go{0};
  };
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < kThreads; t++) workers.push_back(std::make_unique<Worker>());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      TV_IOC* ioc = &workers[t]->record.ioc;
      ioc->DeviceKey = 1;
      ioc->PathFlags = TV_PATH_NVME_POOL;
      ioc->Callback = [](TV_IOC* waiter) { reinterpret_cast<Worker*>(waiter)->go = 1; };
      for (int i = 0; i < kRounds; i++) {
        const int which = (i + t) % 2;
        const bool write = (i * 7 + t) % 3 == 0;
        ioc->LineLba = (which ? 4096 + 5 : 5) * 384ull;
        ioc->Flags = write ? TV_IOC_WRITE : TV_IOC_READ;
        workers[t]->go = 0;
        if (!TV_NVMeStripeLockAcquire(ioc)) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!workers[t]->go && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          if (!workers[t]->go) {
            lost++;  // never resumed
            return;
          }
        }
        Stripe& s = stripes[which];
        if (write) {
          if (s.writers.fetch_add(1) != 0 || s.readers.load() != 0) violations++;
          s.writers.fetch_sub(1);
        } else {
          s.readers.fetch_add(1);
          if (s.writers.load() != 0) violations++;
          s.readers.fetch_sub(1);
        }
        TV_NVMeStripeLockResume(TV_NVMeStripeLockRelease(ioc), ioc->PathFlags);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(violations, 0);
  ASSERT_EQ(lost, 0);
  EXPECT_EQ(Bucket(5).Count, 0u);
  EXPECT_EQ(Bucket(5).pHead, nullptr);
  EXPECT_EQ(Bucket(5).SpinFlag, 0);
}

}  // namespace
}  // namespace tvtest
