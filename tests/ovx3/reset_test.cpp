// The reset machine on an emulated adapter: a fault with writes in flight is noticed by the
// watchdog and recovered by a soft reset, a self-reset is re-initialised without one, resets that
// save diagnostics first, and the ways a reset ends with the adapter dead.
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"
#include "io_requests.h"

namespace {

using ovx3test::Bench;
using storport::Request;

constexpr kern::Micros kSecond = 1'000'000;

bool RunUntil(Bench& b, const std::function<bool()>& done, kern::Micros most = 400 * kSecond) {
  return b.loop().RunUntil(done, {.max_events = 20'000'000, .max_time = most});
}

bool ResetEnded(Bench& b) { return b.adapter().ResetState == 0 && !b.adapter().ResetActive; }

// The time of the first model log entry that holds `fragment`, in order with the others.
std::vector<std::string> Log(Bench& b) { return b.model().Log(); }

void StartReset(Bench& b, uint32_t reason, uint32_t type) {
  b.Run([&] {
    ovx3::CallerContext ctx{ovx3::kCallerStartIo, 0};
    auto& a = b.adapter();
    a.ResetState = 1;
    a.ResetActive = 1;
    a.ResetReason = reason;
    ovx3::StartAdapterReset(&a, type, 0, &ctx);
  });
}

// Writes held at the adapter when it faults: the watchdog starts a soft reset within a second,
// the held writes complete with a time-out, the queues come back along the saved map, and the
// writes sent again land; at 512 and 4096-byte sectors.
TEST(Ovx3Reset, AFaultWithWritesInFlightIsRecoveredBySoftReset) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    std::string disks = "ovx3disk controller=hba port=0 size=64M sector=" + std::to_string(sector) + " type=sas\n";
    Bench b({.disks = disks});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    auto queuesBefore = b.model().request_queues();
    std::vector<ovx3::ProcessorQueueMapEntry> mapBefore(a.ProcessorMap, a.ProcessorMap + a.MapEntries);
    b.model().HoldReplies(true);
    std::vector<std::vector<uint8_t>> data(16, std::vector<uint8_t>(2 * sector));
    std::vector<Request> writes;
    for (unsigned i = 0; i < data.size(); ++i) {
      memset(data[i].data(), 0x40 + i, data[i].size());
      writes.push_back(ovx3test::ReadWrite(true, 10, 8 * i, 2, data[i].data(), sector, {0, 0, 0}));
    }
    for (Request& w : writes) b.port().Submit(&w);
    b.Settle();
    ASSERT_EQ(b.model().held_replies(), writes.size());
    b.model().ClearLog();
    kern::Micros faulted = b.loop().Now();
    b.model().RaiseFault(0x2C01);
    ASSERT_TRUE(RunUntil(b, [&] { return a.ResetActive != 0; }, faulted + kSecond + 100'000));
    EXPECT_EQ(a.ResetReason, 14u);
    // A faulted IOC answers nothing; the reset forgets what it held.
    ASSERT_TRUE(RunUntil(b, [&] { return b.model().Logged("soft reset reason"); }));
    b.model().HoldReplies(false);
    ASSERT_TRUE(RunUntil(b, [&] { return ResetEnded(b); }));
    EXPECT_EQ(a.LastResetReason, 14u);
    EXPECT_EQ(a.AdapterKilled, 0);
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "SoftReset SUCCESS", ovx3::kEventInformation));
    EXPECT_TRUE(ovx3test::InOrder(Log(b), {"fault 11265", "scratchpad1 11265", "scratchpad0 14", "soft reset reason 14",
                                           "FACTS", "IOC INIT", "EVENT NOTIFICATION", "PORT ENABLE",
                                           "CREATE REPLY QUEUE", "CREATE REQUEST QUEUE"}));
    // The held writes were completed by the reset; none was left hanging.
    for (const Request& w : writes) {
      ASSERT_TRUE(w.completed);
      EXPECT_EQ(SRB_STATUS(w.srb_status), SRB_STATUS_COMMAND_TIMEOUT);
    }
    // The queues are those of bring-up again, on the same map.
    auto queuesAfter = b.model().request_queues();
    ASSERT_EQ(queuesAfter.size(), queuesBefore.size());
    for (uint16_t i = 0; i < a.MapEntries; ++i) {
      EXPECT_EQ(a.ProcessorMap[i].RequestQueueId, mapBefore[i].RequestQueueId) << i;
      EXPECT_EQ(a.ProcessorMap[i].ReplyQueueId, mapBefore[i].ReplyQueueId) << i;
    }
    // The writes sent again land, and every acknowledged block is on the disk.
    std::vector<Request> again;
    for (unsigned i = 0; i < data.size(); ++i)
      again.push_back(ovx3test::ReadWrite(true, 10, 8 * i, 2, data[i].data(), sector, {0, 0, 0}));
    ASSERT_TRUE(ovx3test::RunAll(b, again));
    dev::DiskStore* store = b.server().Disk("hba", 0);
    for (unsigned i = 0; i < data.size(); ++i) {
      EXPECT_EQ(SRB_STATUS(again[i].srb_status), SRB_STATUS_SUCCESS);
      std::vector<uint8_t> media(data[i].size());
      store->Peek(8 * i, 2, media.data());
      EXPECT_EQ(media, data[i]) << i;
    }
  }
}

// The firmware resets itself: noticed within a second, re-initialised from state 9 without a
// reset action of the driver's.
TEST(Ovx3Reset, ASelfResetIsReinitialisedWithoutAResetAction) {
  Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=sata\n"});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  b.model().ClearLog();
  kern::Micros at = b.loop().Now();
  b.model().SelfReset();
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetActive != 0; }, at + kSecond + 100'000));
  EXPECT_EQ(a.ResetReason, 18u);
  ASSERT_TRUE(RunUntil(b, [&] { return ResetEnded(b); }));
  EXPECT_EQ(a.LastResetReason, 18u);
  EXPECT_FALSE(b.model().Logged("soft reset reason"));
  EXPECT_FALSE(b.model().Logged("write enable"));
  EXPECT_TRUE(ovx3test::InOrder(Log(b), {"self reset", "enable", "FACTS", "IOC INIT", "PORT ENABLE"}));
  EXPECT_EQ(ovx3test::SystemEventTexts(b.port()).empty(), false);
  std::vector<uint8_t> data(4096, 0x77);
  Request w = ovx3test::ReadWrite(true, 10, 64, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, w));
  EXPECT_EQ(SRB_STATUS(w.srb_status), SRB_STATUS_SUCCESS);
}

// Reason 2 saves diagnostics first: 0x700 with the save bit, a wait of at least 6 s until the save
// bit clears, then the soft reset; the scratchpad shows 2, then 4.
TEST(Ovx3Reset, APassThroughTimeoutResetSavesDiagnosticsFirst) {
  Bench b({.configure = [](dev::Ovx3Adapter& m) { m.save_us = 9 * kSecond; },
           .disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  b.model().ClearLog();
  kern::Micros start = b.loop().Now();
  StartReset(b, 2, ovx3::kHostDiagSoftReset);
  ASSERT_TRUE(RunUntil(b, [&] { return ResetEnded(b); }));
  EXPECT_TRUE(ovx3test::InOrder(Log(b), {"scratchpad0 2", "diagnostic fault with save", "diagnostic save done",
                                         "scratchpad0 4", "soft reset reason 4", "IOC INIT"}));
  EXPECT_FALSE(b.model().Logged("host diagnostic written while locked"));
  EXPECT_GE(b.loop().Now() - start, 9 * kSecond);
  EXPECT_EQ(a.AdapterKilled, 0);
  EXPECT_EQ(a.LastResetReason, 4u);
}

// A short save still waits six seconds before the soft reset.
TEST(Ovx3Reset, TheSaveWaitIsSixSecondsAtLeast) {
  Bench b({.configure = [](dev::Ovx3Adapter& m) { m.save_us = 500'000; },
           .disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  kern::Micros start = b.loop().Now();
  StartReset(b, 3, ovx3::kHostDiagSoftReset);
  ASSERT_TRUE(RunUntil(b, [&] { return b.model().Logged("soft reset reason 4"); }));
  EXPECT_GE(b.loop().Now() - start, 6 * kSecond);
  ASSERT_TRUE(RunUntil(b, [&] { return ResetEnded(b); }));
}

// The ways a reset ends dead: no reset history after the soft reset (120 s, then a kill at once),
// three failed attempts, and the power-cycle fault codes, which kill without any reset.
TEST(Ovx3Reset, ResetsThatEndWithTheAdapterDead) {
  struct Case {
    const char* name;
    std::function<void(dev::Ovx3Adapter&)> configure;
    kern::Micros least;
  } cases[] = {
      {"no reset history", [](dev::Ovx3Adapter& m) { m.reset_history_never = true; }, 120 * kSecond},
      {"FACTS refused three times", [](dev::Ovx3Adapter& m) { m.SetReply(0x01, {.ioc_status = 7}); }, 0},
      {"never ready", [](dev::Ovx3Adapter& m) { m.never_ready = true; }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    b.model().HoldReplies(true);
    std::vector<uint8_t> data(4096);
    Request held = ovx3test::ReadWrite(true, 10, 0, 8, data.data(), 512, {0, 0, 0});
    b.port().Submit(&held);
    b.Settle();
    k.configure(b.model());
    b.model().ClearLog();
    kern::Micros start = b.loop().Now();
    b.model().RaiseFault(0x2C02);
    ASSERT_TRUE(RunUntil(b, [&] { return a.AdapterKilled != 0; }));
    EXPECT_GE(b.loop().Now() - start, k.least);
    EXPECT_EQ(a.ResetReason, ovx3::kKillResetFailed);
    EXPECT_EQ(a.AdapterState, ovx3::kAdapterDead);
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "SoftReset Failed-Start KillAdapter"));
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "Diag Fault completed", ovx3::kEventError));
    ASSERT_TRUE(held.completed);
    EXPECT_EQ(SRB_STATUS(held.srb_status), SRB_STATUS_COMMAND_TIMEOUT);
    // Nothing reaches the controller any more.
    size_t requests = b.model().admin_requests;
    b.loop().RunFor(5 * kSecond);
    EXPECT_EQ(b.model().admin_requests, requests);
  }
}

TEST(Ovx3Reset, APowerCycleFaultKillsWithoutReset) {
  for (uint16_t code : {0xF003, 0xF005}) {
    SCOPED_TRACE(code);
    Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    b.model().HoldReplies(true);
    std::vector<uint8_t> data(4096);
    Request held = ovx3test::ReadWrite(true, 10, 0, 8, data.data(), 512, {0, 0, 0});
    b.port().Submit(&held);
    b.Settle();
    b.model().ClearLog();
    b.model().RaiseFault(code);
    ASSERT_TRUE(RunUntil(b, [&] { return a.AdapterKilled != 0; }, b.loop().Now() + 1'100'000));
    EXPECT_EQ(a.AdapterState, ovx3::kAdapterDead);
    EXPECT_FALSE(b.model().Logged("soft reset"));
    EXPECT_FALSE(b.model().Logged("diagnostic fault"));
    b.Settle();
    ASSERT_TRUE(held.completed);
    EXPECT_EQ(SRB_STATUS(held.srb_status), SRB_STATUS_NO_DEVICE);
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "RT_EVID_ERROR_KILL_ADAPTER_POWER_CYCLE_COMPLETE_RESET_REQUIRED detected"));
  }
}

// A kill while the reset machine runs turns that run to the dead state: one run, one end.
TEST(Ovx3Reset, AKillDuringAResetRedirectsIt) {
  Bench b({.configure = [](dev::Ovx3Adapter& m) { m.reset_delay_us = 3 * kSecond; },
           .disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  StartReset(b, 15, ovx3::kHostDiagSoftReset);
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 7; }));
  b.Run([&] {
    ovx3::CallerContext ctx{ovx3::kCallerReplyDpc, 0};
    ovx3::KillAdapter(&a, ovx3::kKillBadScsiFunction, 0, &ctx);
  });
  ASSERT_TRUE(RunUntil(b, [&] { return a.AdapterKilled != 0; }));
  EXPECT_EQ(a.ResetReason, ovx3::kKillBadScsiFunction);
  b.loop().RunFor(2 * kSecond);
  size_t ends = 0;
  for (const std::string& text : ovx3test::SystemEventTexts(b.port())) ends += text.find("Diag Fault completed") != std::string::npos;
  EXPECT_EQ(ends, 1u);
  EXPECT_FALSE(ovx3test::LoggedEvent(b, "SoftReset SUCCESS"));
}

// A kill that never sees its fault (the diagnostic fault does nothing, or the register stays
// locked) leaves an IOC that may still run: it is disabled first, and the requests it held are
// completed only once it has left ready, so none of them can be written into afterwards.
TEST(Ovx3Reset, ADeadEndWithoutAFaultDisablesTheIocFirst) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    if (locked)
      b.model().key_never_opens = true;
    else
      b.model().diag_fault_never = true;
    b.model().InjectIo({.never = true});
    std::vector<uint8_t> data(4096);
    Request held = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
    bool stoppedFirst = false;
    held.done = [&](Request&) { stoppedFirst = b.model().Logged("message unit reset done"); };
    b.port().Submit(&held);
    b.Settle();
    b.model().ClearLog();
    b.Run([&] {
      ovx3::CallerContext ctx{ovx3::kCallerReplyDpc, 0};
      ovx3::KillAdapter(&a, ovx3::kKillBadScsiFunction, 0, &ctx);
    });
    ASSERT_TRUE(RunUntil(b, [&] { return a.AdapterKilled != 0; }));
    EXPECT_FALSE(b.model().Logged("fault 23056"));
    b.Settle();
    ASSERT_TRUE(held.completed);
    EXPECT_TRUE(stoppedFirst);
    EXPECT_EQ(SRB_STATUS(held.srb_status), SRB_STATUS_NO_DEVICE);
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "Diag Fault completed", ovx3::kEventError));
  }
}

// Without timers (their creation failed) each wait of the machine stalls its caller: the reset
// runs to its end inside the call, the 1 s ticks of the settling wait as stalls of 1 ms.
TEST(Ovx3Reset, AResetWithoutTimersStallsInPlace) {
  Bench b({.script = [](storport::Script& s) { s.fail_timer_init = 8; },
           .disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  EXPECT_EQ(a.ResetTimer, nullptr);
  EXPECT_EQ(a.ShutdownTimer, nullptr);
  EXPECT_TRUE(ovx3test::Traced(a, 635));
  b.model().ClearLog();
  kern::Micros start = b.loop().Now();
  StartReset(b, 15, ovx3::kHostDiagSoftReset);
  EXPECT_TRUE(ResetEnded(b));
  EXPECT_GE(b.loop().Now() - start, 5 * kSecond);
  EXPECT_EQ(a.LastResetReason, 15u);
  EXPECT_TRUE(ovx3test::InOrder(Log(b), {"soft reset reason 15", "IOC INIT", "PORT ENABLE"}));
  std::vector<uint8_t> data(4096, 0x5A);
  Request w = ovx3test::ReadWrite(true, 10, 64, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, w));
  EXPECT_EQ(SRB_STATUS(w.srb_status), SRB_STATUS_SUCCESS);
}

}  // namespace
