// The start queue of a port: the elevator over two LBA-ordered sweep lists and the list of
// non-queued commands, and a non-queued command waiting for the queued ones to drain.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ahci_private.h"
#include "fixtures/ahci_adapter.h"

namespace {

// Pushes and pops on one queue; each step is an LBA to push or a pop (-1).
std::vector<uint64_t> Elevator(const std::vector<int64_t>& steps, uint64_t nonQueuedLba = ~0ull) {
  TV_HW_AHCI_PortStartQueue q{};
  std::vector<std::unique_ptr<TV_IOC>> iocs;
  std::vector<uint64_t> order;
  for (int64_t step : steps) {
    if (step < 0) {
      TV_IOC* ioc = TV_AhciQueuePop(&q);
      if (ioc) order.push_back(ioc->Lba);
      continue;
    }
    iocs.push_back(std::make_unique<TV_IOC>());
    iocs.back()->Lba = static_cast<uint64_t>(step);
    if (static_cast<uint64_t>(step) == nonQueuedLba) iocs.back()->Flags = TV_AHCI_IOC_NON_QUEUED;
    TV_AhciQueuePush(&q, iocs.back().get());
  }
  while (TV_IOC* ioc = TV_AhciQueuePop(&q)) order.push_back(ioc->Lba);
  EXPECT_TRUE(TV_AhciQueueEmpty(&q));
  return order;
}

TEST(AhciStartQueue, ElevatorOrder) {
  struct Case {
    const char* name;
    std::vector<int64_t> steps;
    std::vector<uint64_t> order;
  };
  const Case cases[] = {
      {"arrivals are served in ascending LBA order", {40, 10, 30, 20}, {10, 20, 30, 40}},
      {"equal LBAs keep their arrival order", {7, 3, 7, 3}, {3, 3, 7, 7}},
      // After 50 started, 55 lies ahead of the sweep before 60; 10 waits for the wrap.
      {"a sweep takes what lies ahead, then wraps", {50, 60, -1, 55, 10}, {50, 55, 60, 10}},
      {"behind the sweep waits for the wrap", {50, 60, 70, -1, -1, 10, 65}, {50, 60, 65, 70, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(Elevator(c.steps), c.order) << c.name;
}

TEST(AhciStartQueue, ThirteenthIocSwitchesLists) {
  std::vector<int64_t> steps;
  for (int i = 13; i >= 1; i--) steps.push_back(i * 1000);
  steps.push_back(5);      // list 0 holds 13: this goes to the other list
  steps.push_back(20000);  // and so does this
  std::vector<uint64_t> order = Elevator(steps);
  std::vector<uint64_t> want;
  for (int i = 1; i <= 13; i++) want.push_back(i * 1000);
  want.push_back(5);
  want.push_back(20000);
  EXPECT_EQ(order, want);
  // Twelve in one list do not switch.
  steps.assign({12000, 11000, 10000, 9000, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000, 5});
  EXPECT_EQ(Elevator(steps), std::vector<uint64_t>({5, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000,
                                               12000}));
}

TEST(AhciStartQueue, NonQueuedCommandsGoFirst) {
  EXPECT_EQ(Elevator({30, 20, 90, 10}, 90), std::vector<uint64_t>({90, 10, 20, 30}));
}

// A non-queued command waits in the high-priority list while queued commands run, and the
// queued commands that arrive after it wait for it.
TEST(AhciStartQueue, NonQueuedWaitsForQueuedCommandsToDrain) {
  ahcifix::AhciServer s(
      "ahci name=hba0\n"
      "sata controller=hba0 port=0 size=64M serial=SSD preset=ssd\n");
  ASSERT_TRUE(s.started());
  s.Rescan();
  uint16_t drive = s.Drive(0);
  std::vector<ahcifix::Io*> before, after;
  for (int i = 0; i < 8; i++) before.push_back(s.Read(drive, i * 64, 64, s.Buffer(64 * 512)));
  uint8_t* ranges = s.Buffer(512);
  memset(ranges, 0, 512);
  const uint64_t range = 4096 | (uint64_t{8} << 48);
  memcpy(ranges, &range, sizeof(range));
  ahcifix::Io* unmap = s.Send(0, TV_IOC_UNMAP, 0, 1, {{ranges, 512}},
                              [&](TV_IOC* ioc) { ioc->TargetDriveId = s.Device(0)->DriveId; });
  EXPECT_FALSE(unmap->done());
  for (int i = 0; i < 8; i++) after.push_back(s.Read(drive, 8192 + i * 64, 64, s.Buffer(64 * 512)));
  std::vector<ahcifix::Io*> all = before;
  all.insert(all.end(), after.begin(), after.end());
  all.push_back(unmap);
  ASSERT_TRUE(s.WaitAll(all));
  for (ahcifix::Io* io : all) EXPECT_EQ(io->status, TV_STATUS_SUCCESS);
  for (ahcifix::Io* io : before) EXPECT_LE(io->done_at, unmap->done_at);
  for (ahcifix::Io* io : after) EXPECT_GE(io->done_at, unmap->done_at);
}

}  // namespace
