#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/platform.h"
#include "kernel/loop.h"
#include "kernel/nt.h"

namespace {

// The link comes first so that a popped entry's address is also the item's address, which the
// casts below depend on. The 16-byte alignment also holds for every element of an array, as the
// list demands.
struct alignas(16) Item {
  SLIST_ENTRY link;
  int value;
};

TEST(SList, PushPopFlushDepth) {
  alignas(16) SLIST_HEADER head;
  InitializeSListHead(&head);
  Item items[3] = {};
  for (int i = 0; i < 3; ++i) {
    items[i].value = i;
    InterlockedPushEntrySList(&head, &items[i].link);
  }
  EXPECT_EQ(QueryDepthSList(&head), 3);
  EXPECT_EQ(reinterpret_cast<Item*>(InterlockedPopEntrySList(&head))->value, 2);
  // The flush detaches the whole chain at once, still in last-in, first-out order: with 2 already
  // popped, 1 leads to 0.
  PSLIST_ENTRY rest = InterlockedFlushSList(&head);
  EXPECT_EQ(QueryDepthSList(&head), 0);
  EXPECT_EQ(reinterpret_cast<Item*>(rest)->value, 1);
  EXPECT_EQ(reinterpret_cast<Item*>(rest->Next)->value, 0);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST(SList, MisalignedEntryIsRefused) {
  alignas(16) SLIST_HEADER head;
  InitializeSListHead(&head);
  alignas(16) uint8_t raw[64];
  fixtures::ExpectFailures failures;
  // The buffer is 16-byte aligned, so adding 8 guarantees a misaligned entry.
  InterlockedPushEntrySList(&head, reinterpret_cast<PSLIST_ENTRY>(raw + 8));
  EXPECT_TRUE(failures.Saw("16-byte aligned"));
  EXPECT_EQ(QueryDepthSList(&head), 0);
}

TEST(SList, ContentionOnRealThreadsLosesNothing) {
  constexpr int kThreads = 4, kItems = 2000, kRounds = 50;
  alignas(16) SLIST_HEADER head;
  InitializeSListHead(&head);
  std::vector<Item> items(kThreads * kItems);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].value = static_cast<int>(i);
    InterlockedPushEntrySList(&head, &items[i].link);
  }
  std::atomic<long> pops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<PSLIST_ENTRY> mine;
      for (int r = 0; r < kRounds; ++r) {
        // Four threads hold at most 4 * 1000 of the 8000 entries at a time, and each returns its
        // own before the next round, so the full depth must be back after the joins.
        for (int i = 0; i < kItems / 2; ++i)
          if (PSLIST_ENTRY e = InterlockedPopEntrySList(&head)) mine.push_back(e), ++pops;
        for (PSLIST_ENTRY e : mine) InterlockedPushEntrySList(&head, e);
        mine.clear();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(pops.load(), 0);
  EXPECT_EQ(QueryDepthSList(&head), items.size());
  // Depth alone could hide one entry lost and another linked twice; distinct values expose that.
  std::set<int> seen;
  while (PSLIST_ENTRY e = InterlockedPopEntrySList(&head)) seen.insert(reinterpret_cast<Item*>(e)->value);
  EXPECT_EQ(seen.size(), items.size());
}

TEST(Interlocked, ReturnsWhatThePlatformReturns) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 2), 9);
  // The new value precedes the comparand: v is 9 + 2 = 11, so it matches and becomes 1. The later
  // call compares with 3 and stores nothing.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 11);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 3), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedOr(&v, 6), 1);
  EXPECT_EQ(InterlockedAnd(&v, 3), 7);
  EXPECT_EQ(v, 3);
  std::atomic<int> done{0};
  volatile LONG counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
      ++done;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(SpinLock, LevelsAndMisuseAreAsserted) {
  kern::EventLoop loop(2);
  loop.RunOn(0, PASSIVE_LEVEL, [] {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    {
      fixtures::ExpectFailures failures;
      KeAcquireSpinLockAtDpcLevel(&lock);
      EXPECT_TRUE(failures.Saw("acquired again by its owner"));
    }
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // This collector covers both misuses below; the second fails because the release returned the
    // processor to passive level.
    fixtures::ExpectFailures failures;
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_TRUE(failures.Saw("released while not held"));
    EX_SPIN_LOCK ex = 0;
    ExAcquireSpinLockExclusiveAtDpcLevel(&ex);
    EXPECT_TRUE(failures.Saw("below dispatch level"));
  });
  loop.RunOn(1, DEVICE_LEVEL, [] {
    KSPIN_LOCK lock = 0;
    KIRQL old;
    fixtures::ExpectFailures failures;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_TRUE(failures.Saw("KeAcquireSpinLock called at level 5"));
  });
}

TEST(DbgPrint, DriverConversions) {
  fixtures::CaptureDebug capture;
  ULONG64 big = 0x1234ABCD5678ull;
  DbgPrint("a=%I64x b=%016I64X c=%lu d=%ld e=%s f=%04x g=%I64u h=%c\n", big, big, (ULONG)4000000000u, (LONG)-5,
           "txt", 0xAB, (ULONG64)18446744073709551615ull, 'z');
  EXPECT_EQ(capture.text(), "a=1234abcd5678 b=00001234ABCD5678 c=4000000000 d=-5 e=txt f=00ab g=18446744073709551615 h=z\n");
  char buf[8];
  EXPECT_EQ(KeFormatString(buf, sizeof buf, "%d", 1234567), 7);
  // Eight digits leave no room for the terminator in 8 bytes, so the result is -1, yet the buffer
  // must still end in a null.
  EXPECT_EQ(KeFormatString(buf, sizeof buf, "%d", 12345678), -1);
  EXPECT_STREQ(buf, "1234567");
}

}  // namespace
