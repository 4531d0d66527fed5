// The 30 ms tick of the global adapter on the emulated server: controller timers on their
// period, the core's timers in expiry order across the 32-bit count, the end of the chain, the
// DPCs that drain one entry per pass, and interrupts while the AHCI driver holds them.
#include <gtest/gtest.h>

#include <vector>

#include "devices/ahci_hba.h"
#include "hw/ahci.h"
#include "hw/common.h"
#include "io_fixture.h"
#include "miniport/miniport.h"

namespace {

using iotest::Rig;
using iotest::RigOptions;

// Runs the loop until the tick has just advanced the millisecond count.
void UntilTick(Rig& rig) {
  const uint32_t now = TV_TimerNowMs;
  ASSERT_TRUE(rig.loop().RunUntil([now] { return TV_TimerNowMs != now; }));
}

std::vector<uint32_t> g_timerTicks;
uint32_t g_firstTickMs;
void CountTimer(void*) { g_timerTicks.push_back((TV_TimerNowMs - g_firstTickMs) / TV_TICK_MS); }

TEST(Tick, AControllerTimerRunsOnItsPeriodWithoutCatchingUp) {
  Rig rig(iotest::OneStripedArray());
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[0];
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Type.TimerPeriod, 100000u);
  UntilTick(rig);
  // The tick has added 30 to the count; its timer DPC runs the controller timers next.
  g_timerTicks.clear();
  g_firstTickMs = TV_TimerNowMs - TV_TICK_MS;
  c->Type.Ops.Timer = CountTimer;
  c->TimerAccumulator = 0;
  const uint32_t present = TV_HW_CMN_TimersPresent;
  TV_HW_CMN_TimersPresent = 1;
  rig.loop().RunUntil([] { return g_timerTicks.size() >= 4; });
  c->Type.Ops.Timer = nullptr;
  TV_HW_CMN_TimersPresent = present;
  EXPECT_EQ(g_timerTicks, (std::vector<uint32_t>{4, 7, 11, 14}));
}

struct Fired {
  std::vector<int> order;
  struct Timer {
    TV_IOC ioc{};
    uint8_t extension[64]{};
    TV_SgListOpRequest args{};
    int id = 0;
  };
  Timer timers[6];
};
Fired* g_fired;

void TimerFired(TV_IOC* ioc) {
  for (Fired::Timer& t : g_fired->timers)
    if (&t.ioc == ioc) g_fired->order.push_back(t.id);
}

void Start(Rig& rig, Fired::Timer& t, int id, uint32_t delay) {
  t.id = id;
  t.ioc.pOsExtension = t.extension;
  t.args.TimerDelay = delay;
  t.ioc.pCallArgs = &t.args;
  t.ioc.Callback = TimerFired;
  rig.loop().RunOn(0, DISPATCH_LEVEL, [&] {
    TVAcquireInterruptLock();
    TV_Services->OsStartTimer(&t.ioc);
    TVReleaseInterruptLock();
  });
}

TEST(Tick, CoreTimersFireInExpiryOrderAcrossTheWrapOfTheCount) {
  Rig rig(iotest::OneStripedArray());
  Fired fired;
  g_fired = &fired;
  UntilTick(rig);
  Start(rig, fired.timers[0], 1, 100);
  Start(rig, fired.timers[1], 2, 40);
  Start(rig, fired.timers[2], 3, 40);  // the later of two equal expiries runs first
  Start(rig, fired.timers[3], 4, 0);   // on the next tick
  rig.loop().RunUntil([&] { return fired.order.size() == 4; });
  EXPECT_EQ(fired.order, (std::vector<int>{4, 3, 2, 1}));

  // Near the top of the 32-bit count a long delay must not sort before a short one; the count is
  // rebased while timers wait and the NVMe stamps can tell.
  fired.order.clear();
  UntilTick(rig);
  TV_TimerNowMs = 0xFFFFFF00u;
  const kern::Micros start = rig.loop().Now();
  Start(rig, fired.timers[4], 5, 600);
  Start(rig, fired.timers[5], 6, 60);
  rig.loop().RunUntil([&] { return fired.order.size() == 1; });
  EXPECT_EQ(fired.order, (std::vector<int>{6}));
  EXPECT_LT(rig.loop().Now() - start, 200000u);
  rig.loop().RunUntil([&] { return fired.order.size() == 2; });
  EXPECT_GE(rig.loop().Now() - start, 600000u);
  EXPECT_EQ(TV_TimerRebaseFrom >= TV_TIMER_REBASE_AT, true);
  EXPECT_LT(TV_TimerNowMs, 1000u);
  g_fired = nullptr;
}

TEST(Tick, ClearingTheTickEnableEndsTheChain) {
  Rig rig(iotest::OneStripedArray());
  UntilTick(rig);
  TV_TickEnabled = 0;
  rig.loop().RunFor(100000);
  const uint32_t now = TV_TimerNowMs;
  rig.loop().RunFor(300000);
  EXPECT_EQ(TV_TimerNowMs, now);
}

std::vector<int> g_continued;
struct Queued {
  TV_IOC ioc{};
  int id;
};
void Continued(TV_IOC* ioc) { g_continued.push_back(reinterpret_cast<Queued*>(ioc)->id); }

TEST(Tick, AOnePerPassDpcDrainsItsListThoughIssuesCoalesce) {
  Rig rig(iotest::OneStripedArray());
  Queued q[5];
  g_continued.clear();
  rig.loop().RunOn(0, DISPATCH_LEVEL, [&] {
    for (int i = 0; i < 5; i++) {
      q[i].id = i;
      TV_HW_CMN_QueueContinuationDpc(&q[i].ioc, Continued);
      TV_HW_CMN_IssueContinuationDpc();
    }
  });
  rig.loop().RunFor(10000);
  EXPECT_EQ(g_continued, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Tick, ReadsGoOnWhileTheAhciDriverHoldsInterrupts) {
  RigOptions o = iotest::OneStripedArray();
  o.hbaExtra = "link-up=100";  // a disk pushed back at once is up again before the driver looks
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> data(4096, 0x5C), back(4096);
  ASSERT_TRUE(rig.host().Write(*lun, 0, 8, data.data()).ok());
  // A disk pulled and pushed back on a ready port: the driver holds interrupts until the next
  // controller timer step.
  auto* hba = dynamic_cast<dev::AhciHba*>(rig.server().Function("hba0"));
  ASSERT_NE(hba, nullptr);
  ASSERT_TRUE(hba->RemoveDisk(1));
  ASSERT_TRUE(hba->InsertDisk(1));
  rig.loop().RunFor(5000);
  ASSERT_EQ(TV_HW_AHCI_InterruptHold, 1u);
  ASSERT_TRUE(rig.host().Read(*lun, 0, 8, back.data()).ok());
  EXPECT_EQ(back, data);
  rig.loop().RunFor(200000);
  EXPECT_EQ(TV_HW_AHCI_InterruptHold, 0u);
  ASSERT_TRUE(rig.host().Read(*lun, 0, 8, back.data()).ok());
  EXPECT_EQ(back, data);
}

}  // namespace
