#include <gtest/gtest.h>

#include "fixtures/platform.h"
#include "kernel/loop.h"
#include "kernel/nt.h"

namespace {

TEST(EventLoop, OrdersByTimeThenInsertionAndRunsOnTheChosenProcessor) {
  kern::EventLoop loop(4);
  struct Case {
    kern::Micros delay;
    unsigned cpu;
    uint8_t irql;
    const char* tag;
  } cases[] = {{30, 1, DISPATCH_LEVEL, "c"}, {10, 2, PASSIVE_LEVEL, "a"}, {30, 3, DEVICE_LEVEL, "d"},
               {10, 0, DISPATCH_LEVEL, "b"}, {0, 3, PASSIVE_LEVEL, "first"}};
  std::string order;
  for (const auto& c : cases) {
    loop.Schedule(c.delay, [&order, &loop, c] {
      order += std::string(c.tag) + ",";
      EXPECT_EQ(loop.CurrentProcessor(), c.cpu);
      EXPECT_EQ(KeGetCurrentProcessorNumber(), c.cpu);
      EXPECT_EQ(KeGetCurrentIrql(), c.irql);
      EXPECT_EQ(loop.Now(), c.delay);
    }, c.cpu, c.irql);
  }
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(order, "first,a,b,c,d,");
  EXPECT_EQ(loop.Now(), 30u);
}

// Work scheduled with no delay keeps its place among timed events: after everything due at the
// same time that was scheduled before it, and before anything later; it can be cancelled, is
// counted as pending, and runs during a stall like any other.
TEST(EventLoop, ZeroDelayWorkRunsInTimeThenInsertionOrder) {
  kern::EventLoop loop(2);
  kern::LoopScope scope(&loop);
  std::string order;
  auto note = [&order](const char* tag) { return [&order, tag] { order += std::string(tag) + ","; }; };
  loop.Schedule(10, [&] {
    order += "a,";
    loop.Schedule(0, note("b-now"));
    loop.Schedule(1, note("e"));
  });
  loop.Schedule(10, note("c"));
  loop.Schedule(0, [&] {
    order += "x,";
    loop.Schedule(0, note("y"));
  });
  const uint64_t dropped = loop.Schedule(0, note("dropped"));
  EXPECT_EQ(loop.PendingCount(), 4u);
  EXPECT_TRUE(loop.Pending(dropped));
  EXPECT_TRUE(loop.Cancel(dropped));
  EXPECT_FALSE(loop.Pending(dropped));
  ASSERT_TRUE(loop.RunFor(10));
  EXPECT_EQ(order, "x,y,a,c,b-now,");
  order.clear();
  // A stall at passive level on processor 0 lets work of processor 1 scheduled now run in it.
  loop.Schedule(0, note("other"), 1);
  loop.Schedule(0, note("own"), 0);
  loop.RunOn(0, PASSIVE_LEVEL, [&] { loop.Stall(5); });
  EXPECT_EQ(order, "other,");
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(order, "other,own,e,");
}

TEST(EventLoop, CancelAndRoundRobinProcessors) {
  kern::EventLoop loop(3);
  int ran = 0;
  uint64_t id = loop.Schedule(5, [&] { ++ran; });
  loop.Schedule(6, [&] { ran += 10; });
  EXPECT_TRUE(loop.Pending(id));
  EXPECT_TRUE(loop.Cancel(id));
  EXPECT_FALSE(loop.Cancel(id));
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(loop.NextProcessor(), 0u);
  EXPECT_EQ(loop.NextProcessor(), 1u);
  EXPECT_EQ(loop.NextProcessor(), 2u);
  EXPECT_EQ(loop.NextProcessor(), 0u);
}

TEST(EventLoop, TimersAndStallsUseVirtualTimeOnly) {
  kern::EventLoop loop(2);
  kern::LoopScope scope(&loop);
  std::vector<kern::Micros> fired;
  // A periodic timer every 30 ms, stopped after 5 shots; a stall inside one shot moves the clock.
  std::function<void()> tick = [&] {
    fired.push_back(loop.Now());
    if (fired.size() == 2) KeStallExecutionProcessor(1000);
    if (fired.size() < 5) loop.Schedule(30000, tick);
  };
  loop.Schedule(30000, tick);
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(fired, (std::vector<kern::Micros>{30000, 60000, 91000, 121000, 151000}));
  LARGE_INTEGER freq;
  LARGE_INTEGER now = KeQueryPerformanceCounter(&freq);
  EXPECT_EQ(freq.QuadPart, 10000000);
  EXPECT_EQ(now.QuadPart, 1510000);
}

TEST(EventLoop, RunForAdvancesToTheEndEvenWhenIdle) {
  kern::EventLoop loop(1);
  int n = 0;
  loop.Schedule(100, [&] { ++n; });
  loop.Schedule(5000, [&] { ++n; });
  ASSERT_TRUE(loop.RunFor(1000));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(loop.Now(), 1000u);
  ASSERT_TRUE(loop.RunUntil([&] { return n == 2; }));
}

TEST(EventLoop, ABusyRunFailsAtItsBoundQuickly) {
  kern::EventLoop loop(1);
  std::function<void()> forever = [&] { loop.Schedule(1, forever, kern::kAnyProcessor, 0, "spinner"); };
  loop.Schedule(0, forever, kern::kAnyProcessor, 0, "spinner");
  {
    fixtures::ExpectFailures failures;
    EXPECT_FALSE(loop.RunUntilIdle({.max_events = 100000, .max_time = ~0ull}));
    EXPECT_TRUE(failures.Saw("bound of 100000 events"));
    EXPECT_TRUE(failures.Saw("spinner"));
  }
  {
    fixtures::ExpectFailures failures;
    EXPECT_FALSE(loop.RunUntilIdle({.max_events = ~0ull, .max_time = 5000}));
    EXPECT_TRUE(failures.Saw("5000 us of virtual time"));
  }
  {
    fixtures::ExpectFailures failures;
    kern::EventLoop idle(1);
    EXPECT_FALSE(idle.RunUntil([] { return false; }));
    EXPECT_TRUE(failures.Saw("went idle"));
  }
}

}  // namespace

namespace {
TEST(EventLoop, APassiveStallLetsOtherProcessorsRun) {
  kern::EventLoop loop(2);
  std::string order;
  loop.Schedule(0, [&] {
    order += "start,";
    // Waits for work on processor 1 the way a starter waits for its work items.
    for (int i = 0; i < 10 && order.find("item") == std::string::npos; ++i) KeStallExecutionProcessor(100);
    order += "done,";
  }, 0, PASSIVE_LEVEL);
  loop.Schedule(250, [&] { order += "item,"; }, 1, PASSIVE_LEVEL);
  loop.Schedule(100, [&] { order += "same-cpu,"; }, 0, PASSIVE_LEVEL);
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(order, "start,item,done,same-cpu,");
  // A stall at dispatch level runs nothing else.
  order.clear();
  loop.Schedule(0, [&] {
    KeStallExecutionProcessor(1000);
    order += "dpc,";
  }, 0, DISPATCH_LEVEL);
  loop.Schedule(10, [&] { order += "other,"; }, 1, PASSIVE_LEVEL);
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(order, "dpc,other,");
}
}  // namespace

namespace {
TEST(EventLoop, DeviceWorkRunsDuringAStallAtAnyLevel) {
  kern::EventLoop loop(2);
  std::string order;
  bool done = false;
  loop.Schedule(0, [&] {
    // A polling loop at device level (a dump instance, an initialisation routine) sees the device
    // finish, but no other processor's work.
    loop.ScheduleDevice(300, [&] { done = true; order += "device,"; }, "command");
    for (int i = 0; i < 10 && !done; ++i) KeStallExecutionProcessor(100);
    order += done ? "seen," : "missed,";
  }, 0, DEVICE_LEVEL);
  loop.Schedule(100, [&] { order += "other-cpu,"; }, 1, PASSIVE_LEVEL);
  ASSERT_TRUE(loop.RunUntilIdle());
  EXPECT_EQ(order, "device,seen,other-cpu,");
}
}  // namespace
