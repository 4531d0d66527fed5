// Services behind the slots of the services record: the core's timer list and posted events.
#include <gtest/gtest.h>

#include <vector>

#include "miniport/miniport.h"
#include "miniport_fixture.h"
#include "tv/init.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/sequences.h"

namespace {

// A pool IOC as the timer list sees it: its extension, and the delay in its argument block.
struct TimedIoc {
  TV_IOC ioc{};
  alignas(16) uint8_t extension[64]{};
  TV_SgListOpRequest args{};
  explicit TimedIoc(uint64_t delay) {
    ioc.pOsExtension = extension;
    ioc.pCallArgs = &args;
    args.TimerDelay = delay;
  }
};

TEST(Services, TimersAreOrderedByExpiryNewestFirstAmongEquals) {
  TV_HW_IocContextSize = 16;
  TV_TimerList = nullptr;
  TV_TimerNowMs = 90;
  TV_TimerNowMs64 = 90;
  TimedIoc a(30), b(0), c(30), d(10), e(0);
  for (TimedIoc* t : {&a, &b, &c, &d, &e}) TVMiniportStartTimer(&t->ioc);

  std::vector<TV_IOC*> order;
  std::vector<uint64_t> expiries;
  for (TVTimerNode* n = TV_TimerList; n; n = n->Next) {
    order.push_back(n->Ioc);
    expiries.push_back(n->Expiry);
  }
  EXPECT_EQ(order, (std::vector<TV_IOC*>{&e.ioc, &b.ioc, &d.ioc, &c.ioc, &a.ioc}));
  EXPECT_EQ(expiries, (std::vector<uint64_t>{90, 90, 100, 120, 120}));
  // The node lies in the adapter's part of the extension, after the controller layer's context.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(TV_TimerList), e.extension + 16);
  TV_TimerList = nullptr;
  TV_TimerNowMs = 0;
  TV_TimerNowMs64 = 0;
}

TEST(Services, AnEventWithoutAnLedMappingAllocatesNothing) {
  mptest::NvServer s(mptest::Hba("hba0", 0x8086, 0x7A66, 0x0B1A));
  s.RunFor(6 * mptest::kSecond);
  ASSERT_EQ(TV_CoreStartCount, 1u);
  void* probe = TV_MALLOC(64);
  ASSERT_NE(probe, nullptr);
  TV_FREE(probe);
  const uint32_t arguments[8] = {0, 1};
  TVMiniportPostEvent(1012, arguments);
  EXPECT_EQ(TV_PendingLedWriteQueue.Head, nullptr);
  // The same block comes back: nothing was taken meanwhile.
  void* again = TV_MALLOC(64);
  EXPECT_EQ(again, probe);
  TV_FREE(again);
}

}  // namespace
