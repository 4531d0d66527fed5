// Threaded runs of the event loop: processors run their events at once on real threads, the clock
// moves when none has anything left at the current time, stalls wait for the clock (preempted at
// passive level by their own interrupts and DPCs), device work runs one event at a time, every
// event holds the platform lock unless it gives it up, and the loop is one-threaded again after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/platform.h"
#include "kernel/loop.h"
#include "kernel/nt.h"

namespace {

// Waits (in real time, a bounded while) until `count` threads have arrived.
bool Meet(std::atomic<int>& arrived, int count) {
  arrived++;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (arrived < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return arrived >= count;
}

// Four events due at once meet inside their bodies: they run at the same time, each on its
// processor, and the clock does not move while they do.
TEST(ThreadedLoop, ProcessorsRunTheirEventsAtOnce) {
  kern::EventLoop loop(4);
  loop.SetThreaded(true);
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  std::vector<std::thread::id> threads(4);
  for (unsigned cpu = 0; cpu < 4; cpu++) {
    loop.Schedule(50, [&, cpu] {
      // The driver code of an event runs without the platform lock, which the stand-ins give up.
      kern::PlatformUnlock unlocked;
      EXPECT_EQ(loop.CurrentProcessor(), cpu);
      EXPECT_EQ(KeGetCurrentProcessorNumber(), cpu);
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      EXPECT_EQ(loop.Now(), 50u);
      threads[cpu] = std::this_thread::get_id();
      if (Meet(arrived, 4)) met++;
    }, cpu, DISPATCH_LEVEL);
  }
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(met, 4);
  for (unsigned cpu = 0; cpu < 4; cpu++) EXPECT_NE(threads[cpu], std::this_thread::get_id());
  EXPECT_EQ(loop.Now(), 50u);
  // One-threaded again once the mode is off: the same events run on the calling thread.
  loop.SetThreaded(false);
  std::thread::id ran;
  loop.Schedule(5, [&] { ran = std::this_thread::get_id(); }, 2);
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(ran, std::this_thread::get_id());
}

// Each processor keeps its own order; the clock goes from one due time to the next; events
// scheduled meanwhile join in; RunFor ends at its time; RunUntil stops once its condition holds.
TEST(ThreadedLoop, TheClockMovesFromOneDueTimeToTheNext) {
  kern::EventLoop loop(2);
  loop.SetThreaded(true);
  std::mutex m;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> hold(m);
    seen.push_back(what + "@" + std::to_string(loop.Now()));
  };
  loop.Schedule(30, [&] { note("a30"); }, 0);
  loop.Schedule(10, [&] {
    note("b10");
    loop.Schedule(5, [&] { note("b15"); });  // on the same processor
    loop.Schedule(0, [&] { note("a10"); }, 0);
  }, 1);
  ASSERT_TRUE(loop.RunFor(20));
  EXPECT_EQ(loop.Now(), 20u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a10@10", "b10@10", "b15@15"}));
  int ticks = 0;
  std::function<void()> tick = [&] {
    ticks++;
    loop.Schedule(100, tick, 1);
  };
  loop.Schedule(0, tick, 1);
  ASSERT_TRUE(loop.RunUntil([&] { return ticks >= 5; }));
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(loop.Now(), 420u) << "five ticks from 20 on";
  EXPECT_GE(loop.PendingCount(), 1u);
}

// A stall waits for the clock while the other processors go on; at passive level its own DPC
// preempts it; a stall at dispatch level runs nothing of its own processor; device work due
// meanwhile runs on some processor thread, one event at a time.
TEST(ThreadedLoop, StallsWaitForTheClock) {
  kern::EventLoop loop(2);
  loop.SetThreaded(true);
  std::mutex m;
  std::string order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> hold(m);
    order += what;
    order += "@" + std::to_string(loop.Now()) + ",";
  };
  loop.Schedule(0, [&] {
    kern::PlatformUnlock unlocked;
    note("stall");
    KeStallExecutionProcessor(1000);
    EXPECT_EQ(loop.Now(), 1000u);
    note("resumed");
  }, 0, PASSIVE_LEVEL);
  loop.Schedule(200, [&] { note("dpc0"); }, 0, DISPATCH_LEVEL);
  loop.Schedule(300, [&] { note("passive0"); }, 0, PASSIVE_LEVEL);
  loop.Schedule(100, [&] { note("cpu1"); }, 1, PASSIVE_LEVEL);
  std::atomic<int> devicesAtOnce{0}, mostAtOnce{0};
  for (int i = 0; i < 6; i++) {
    loop.ScheduleDevice(400, [&] {
      const int now = ++devicesAtOnce;
      if (now > mostAtOnce) mostAtOnce = now;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      devicesAtOnce--;
    }, "device");
  }
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(order, "stall@0,cpu1@100,dpc0@200,resumed@1000,passive0@1000,");
  EXPECT_EQ(mostAtOnce, 1);

  order.clear();
  loop.Schedule(0, [&] {
    kern::PlatformUnlock unlocked;
    KeStallExecutionProcessor(500);
    note("dispatch-stall");
  }, 0, DISPATCH_LEVEL);
  loop.Schedule(100, [&] { note("dpc0"); }, 0, DISPATCH_LEVEL);
  loop.Schedule(100, [&] { note("cpu1"); }, 1, DISPATCH_LEVEL);
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(order, "cpu1@1100,dispatch-stall@1500,dpc0@1500,");
  EXPECT_EQ(loop.Now(), 1500u);
}

// Events hold the platform lock: two events due at once that do not give it up never overlap;
// the lock may be taken again by its holder and given up wholly.
TEST(ThreadedLoop, EventsHoldThePlatformLock) {
  kern::EventLoop loop(4);
  loop.SetThreaded(true);
  std::atomic<int> inside{0}, overlaps{0};
  for (unsigned cpu = 0; cpu < 4; cpu++) {
    for (int i = 0; i < 50; i++) {
      loop.Schedule(i, [&] {
        kern::PlatformLock again;  // taken again by its holder
        if (++inside > 1) overlaps++;
        std::this_thread::yield();
        inside--;
      }, cpu);
    }
  }
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(loop.EventsRun(), 200u);
}

// A run that cannot end fails at its bounds; the loop is usable afterwards.
TEST(ThreadedLoop, BoundsAndIdleRunsFail) {
  kern::EventLoop loop(2);
  loop.SetThreaded(true);
  fixtures::ExpectFailures failures;
  std::function<void()> forever = [&] { loop.Schedule(1000, forever, 0); };
  loop.Schedule(0, forever, 0);
  EXPECT_FALSE(loop.RunUntil([] { return false; }, kern::RunLimits{1'000'000, 50'000}));
  ASSERT_EQ(failures.messages().size(), 1u);
  EXPECT_NE(failures.messages()[0].find("bound of 50000 us"), std::string::npos);
  kern::EventLoop quiet(2);
  quiet.SetThreaded(true);
  EXPECT_FALSE(quiet.RunUntil([] { return false; }));
  ASSERT_EQ(failures.messages().size(), 2u);
  EXPECT_NE(failures.messages()[1].find("went idle"), std::string::npos);
}

}  // namespace
