// Events of the controller layer before the core has its services record: kept in the early
// ring, replayed oldest first once the record exists.
#include <vector>

#include "hw_fixture.h"
#include "tv/events.h"
#include "tv/os_services.h"

namespace hwtest {
namespace {

std::vector<std::pair<uint16_t, uint32_t>> g_posted;

TEST(EarlyEvents, GoToTheRingThenToTheLogOldestFirst) {
  ResetLayer();
  // 130 events: the ring keeps the last 128.
  for (uint32_t i = 1; i <= 130; i++) TV_HW_CMN_PostEvent(1000 + i, i, 0, 0);
  EXPECT_EQ(TV_EventRingIndex, 130u);
  TV_OsServices services{};
  services.OsPostEvent = [](uint16_t code, const uint32_t* arguments) { g_posted.push_back({code, arguments[0]}); };
  TV_Services = &services;
  g_posted.clear();
  TV_ReplayEventRing();
  ASSERT_EQ(g_posted.size(), 128u);
  EXPECT_EQ(g_posted.front(), (std::pair<uint16_t, uint32_t>{1003, 3}));
  EXPECT_EQ(g_posted.back(), (std::pair<uint16_t, uint32_t>{1130, 130}));
  EXPECT_EQ(TV_EventRingIndex, 0u);
  // With the record set, events go to the log at once.
  TV_HW_CMN_PostEvent(1043, 2, 0, 0);
  EXPECT_EQ(g_posted.back(), (std::pair<uint16_t, uint32_t>{1043, 2}));
  EXPECT_EQ(TV_EventRingIndex, 0u);
  // A ring that has not gone round replays from its first slot.
  TV_Services = nullptr;
  TV_HW_CMN_PostEvent(1126, 15, 9, 0);
  TV_Services = &services;
  g_posted.clear();
  TV_ReplayEventRing();
  EXPECT_EQ(g_posted, (std::vector<std::pair<uint16_t, uint32_t>>{{1126, 15}}));
  ResetLayer();
}

}  // namespace
}  // namespace hwtest
