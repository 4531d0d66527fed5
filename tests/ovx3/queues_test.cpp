// The admin queue (posting, the poll, the walk and its routing), the free queues and the adapter
// locks, on a found adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "bench.h"
#include "fixtures/platform.h"

namespace {

using dev::Ovx3Adapter;
using ovx3test::Bench;
namespace m = dev::ovx3;

struct Frame {
  uint8_t bytes[128] = {};
  Frame(uint8_t function, uint16_t tag) {
    memcpy(bytes, &tag, 2);
    bytes[3] = function;
  }
};

// IOC FACTS into the adapter's facts buffer.
Frame FactsFrame(ovx3::Ovx3AdapterExtension& a) {
  Frame f(ovx3::kFunctionIocFacts, ovx3::HostTagInit);
  auto* request = reinterpret_cast<ovx3::IocFactsRequest*>(f.bytes);
  request->Data.Address = a.FactsBuffer.Physical;
  request->Data.Length = ovx3::kFactsDataSize;
  request->Data.Flags = ovx3::kSgeFlagsEndOfList;
  return f;
}

ovx3::CallerContext Polling() { return {ovx3::kCallerFindAdapter, 1}; }

TEST(Ovx3AdminQueue, SixtyThreeFramesFitAndTheNextPostFailsWithTwelve) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  Frame unknown(0x55, 0x1234);
  b.Run([&] {
    ovx3::CallerContext ctx = Polling();
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(ovx3::AdminQueueRequestPost(&a, unknown.bytes, 0, &ctx)) << i;
    EXPECT_FALSE(ovx3::AdminQueueRequestPost(&a, unknown.bytes, 0, &ctx));
    EXPECT_EQ(a.InitFailureCode, ovx3::kInitAdminQueueFull);
    // The replies bring the IOC's consumer index back: the queue takes frames again.
    EXPECT_TRUE(ovx3::PollAdminReplies(&a, &ctx));
    EXPECT_TRUE(ovx3::AdminQueueRequestPost(&a, unknown.bytes, 0, &ctx));
  });
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "AdminQueueRequestPost Failed: Admin queue is full", ovx3::kEventError));
  EXPECT_EQ(b.model().CountLogged("unknown function 0x55"), 64u);
}

TEST(Ovx3AdminQueue, ThePollDecodesEveryDescriptorType) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  struct Case {
    const char* name;
    dev::Ovx3ReplyPlan plan;
    bool ok;
    uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"address", {.descriptor_type = 0}, true, 0, nullptr},
      {"success", {.descriptor_type = 1}, true, 0, nullptr},
      {"status", {.descriptor_type = 3}, true, 0, nullptr},
      {"status with LogInfo only", {.log_info = 0x31170000, .descriptor_type = 3}, true, 0, nullptr},
      {"address with LogInfo only", {.log_info = 0x31170000, .descriptor_type = 0}, true, 0, nullptr},
      {"failed status", {.ioc_status = m::kStatusInvalidField, .descriptor_type = 3}, false,
       ovx3::kInitAdminReplyFailed, "Admin reply did not complete with Success status"},
      {"type 2", {.descriptor_type = 2}, false, ovx3::kInitAdminReplyFailed, "Invalid Reply Descriptor received"},
      {"type 9", {.descriptor_type = 9}, false, ovx3::kInitAdminReplyFailed, "Invalid Reply Descriptor received"},
      {"foreign frame", {.descriptor_type = 0, .frame_address = a.FactsBuffer.Physical}, false,
       ovx3::kInitAdminReplyFailed, "Invalid Reply Descriptor received"},
      {"withheld", {.never = true}, false, ovx3::kInitNoAdminReply, "Reply not posted within timeout"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dev::Ovx3ReplyPlan plan = k.plan;
    plan.times = 1;
    b.model().SetReply(m::kFnFacts, plan);
    a.InitFailureCode = 0;
    a.RetryFlag = 0;
    bool ok = false;
    Frame facts = FactsFrame(a);
    b.Run([&] {
      ovx3::CallerContext ctx = Polling();
      a.AdminPolling = 1;  // the interrupt path leaves the admin queue to the poll, as in a reset
      ok = ovx3::AdminRequestPostAndPoll(&a, facts.bytes, ovx3::HostTagInit, 5, 0, &ctx);
      a.AdminPolling = 0;
    });
    EXPECT_EQ(ok, k.ok);
    EXPECT_EQ(a.InitFailureCode, k.code);
    EXPECT_EQ(a.RetryFlag, k.code == ovx3::kInitNoAdminReply ? 1 : 0);
    if (k.message) {
      EXPECT_TRUE(ovx3test::LoggedEvent(b, k.message));
    }
    EXPECT_EQ(b.model().held_reply_frames(), 1049u);  // a used frame came back, a foreign one did not go out
  }
}

// The poll ends only on the reply to its own tag; replies for other tags that come first are
// routed as the interrupt path would route them.
TEST(Ovx3AdminQueue, ThePollRoutesRepliesOfOtherTags) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  b.model().events_before_port_enable = {{.code = ovx3::kEventResetPending}};
  b.model().SetReply(m::kFnFacts, {.delay_us = 50'000, .times = 1});
  Frame portEnable(ovx3::kFunctionPortEnable, ovx3::HostTagPortEnable);
  Frame facts = FactsFrame(a);
  bool ok = false;
  b.Run([&] {
    ovx3::CallerContext ctx = Polling();
    a.PortEnablePending = 1;
    ASSERT_TRUE(ovx3::AdminQueueRequestPost(&a, portEnable.bytes, 0, &ctx));
    a.AdminPolling = 1;
    ok = ovx3::AdminRequestPostAndPoll(&a, facts.bytes, ovx3::HostTagInit, 5, 0, &ctx);
    a.AdminPolling = 0;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.PortEnablePending, 0);
  EXPECT_EQ(a.PortEnableOk, 1);
  EXPECT_EQ(a.Event10Seen, 1);
  EXPECT_EQ(b.model().held_reply_frames(), 1049u);
}

// The admin walk routes by descriptor type, function and tag; disagreements kill the adapter.
TEST(Ovx3AdminQueue, TheWalkRoutesAndKills) {
  struct Case {
    const char* name;
    uint8_t function;
    uint16_t tag;
    dev::Ovx3ReplyPlan plan;
    uint32_t kill;  // 0: none
    std::function<void(ovx3::Ovx3AdapterExtension&)> check;
  };
  const Case cases[] = {
      {"manufacturing page done", m::kFnPortEnable, ovx3::HostTagMfgPage, {}, 0,
       [](auto& a) { EXPECT_EQ(a.MfgPageState, 4u); }},
      {"manufacturing page failed", m::kFnPortEnable, ovx3::HostTagMfgPage, {.ioc_status = m::kStatusInternalError},
       0, [](auto& a) { EXPECT_EQ(a.MfgPageState, 5u); }},
      {"queue created", m::kFnPortEnable, ovx3::HostTagCreateQueue, {}, 0,
       [](auto& a) { EXPECT_EQ(a.QueueCreateOk, 1); }},
      {"event reply under any tag", m::kFnEventNotification, 0x0777, {.descriptor_type = 0}, 0,
       [](auto& a) { EXPECT_EQ(ovx3test::LastTraced(a), 4096u); }},
      {"address reply of a function nobody sent", 0x55, 0x0777, {.descriptor_type = 0}, ovx3::kKillBadAddressReply,
       nullptr},
      {"invalid type", m::kFnPortEnable, ovx3::HostTagPortEnable, {.descriptor_type = 5}, 0,
       [](auto& a) { EXPECT_EQ(a.PortEnablePending, 1); }},
      {"success descriptor of an internal tag", m::kFnPortEnable, ovx3::HostTagMfgPage, {.descriptor_type = 1},
       ovx3::kKillBadSuccessDescriptor, nullptr},
      {"foreign frame", 0x55, 0x0777, {.descriptor_type = 0, .frame_address = 0x1000}, ovx3::kKillBadReplyField,
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    dev::Ovx3ReplyPlan plan = k.plan;
    plan.times = 1;
    b.model().SetReply(k.function, plan);
    Frame request(k.function, k.tag);
    b.Run([&] {
      ovx3::CallerContext ctx = Polling();
      a.PortEnablePending = 1;
      ASSERT_TRUE(ovx3::AdminQueueRequestPost(&a, request.bytes, 0, &ctx));
      EXPECT_TRUE(ovx3::PollAdminReplies(&a, &ctx));
    });
    if (k.kill) {
      // The kill's diagnostic fault takes a few seconds.
      EXPECT_TRUE(b.loop().RunUntil([&] { return a.AdapterKilled != 0; }, {.max_time = 30'000'000}));
      EXPECT_EQ(a.AdapterKilled, 1);
      EXPECT_EQ(a.ResetReason, k.kill);
      EXPECT_TRUE(ovx3test::LoggedEvent(b, "Kill Adapter (Driver)"));
    } else {
      EXPECT_EQ(a.AdapterKilled, 0);
      k.check(a);
      EXPECT_EQ(b.model().held_reply_frames(), 1049u);
    }
  }
}

TEST(Ovx3AdminQueue, EventRepliesReachTheEventHandlerAndGiveTheirFrameBack) {
  Bench b({.configure = [](Ovx3Adapter& model) {
    model.events_before_port_enable = {{.code = 7, .data = {1, 2, 3}}, {.code = 21}};
  }});
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.adapter().IocChangeCount, 2);
  EXPECT_EQ(b.adapter().Event10Seen, 0);
  EXPECT_EQ(b.model().held_reply_frames(), 1049u);
}

// An IOC that asks for a new start during PORT ENABLE gets one: the attempt is repeated.
TEST(Ovx3AdminQueue, AResetPendingEventDuringPortEnableRepeatsTheAttempt) {
  Bench b({.configure = [](Ovx3Adapter& model) {
    model.SetPowerOnState(dev::Ovx3PowerOn::kEnabledReady);  // the unit reset earns a repeat
    model.events_before_port_enable = {{.code = ovx3::kEventResetPending}};
  }});
  // Every attempt sees the event again, so the bring-up gives up; but it asked twice.
  EXPECT_FALSE(b.found());
  EXPECT_EQ(b.model().CountLogged("PORT ENABLE"), 2u);
  EXPECT_EQ(b.adapter().AdapterState, ovx3::kAdapterDead);
}

TEST(Ovx3FreeQueues, FramesComeBackFromFourThreadsInSlotOrder) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  for (int round = 0; round < 8; ++round) {
    std::vector<uint64_t> frames = b.model().TakeReplyFrames(400);
    std::vector<uint64_t> sense = b.model().TakeSenseBuffers(200);
    ASSERT_EQ(frames.size(), 400u);
    ASSERT_EQ(sense.size(), 200u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        kern::LoopScope scope(&b.loop());
        for (int i = t; i < 400; i += 4) {
          ovx3::ReplyDescriptor d = {};
          d.ReplyFrameAddress = frames[i];
          ovx3::ReturnReplyFrame(&a, &d, 0);
          if (i % 2 == 0) ovx3::ReturnFreeQueueEntry(&a, &a.SenseFree, sense[i / 2]);
        }
      });
    for (auto& t : threads) t.join();
    // The adapter checked every entry up to each host index it saw (a breach fails the test).
    EXPECT_EQ(b.model().held_reply_frames(), 1049u);
    EXPECT_EQ(b.model().held_sense_buffers(), 339u);
    EXPECT_EQ(a.ReplyFree.Published, a.ReplyFree.Reserve);
  }
}

TEST(Ovx3Locks, NestingOrderAndTheInterruptPath) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  ASSERT_EQ(a.PerRequestVector, 1);
  b.Run([&] {
    // The interrupt path spins on its flag; nesting takes it once.
    ovx3::CallerContext isr = {ovx3::kCallerInterrupt, 0};
    ovx3::AcquireAdapterLocks(&a, 0, &isr);
    ovx3::AcquireAdapterLocks(&a, 0, &isr);
    EXPECT_EQ(a.InterruptPathSpin, 1);
    ovx3::ReleaseAdapterLocks(&a, 0, &isr);
    EXPECT_EQ(a.InterruptPathSpin, 1);
    ovx3::ReleaseAdapterLocks(&a, 0, &isr);
    EXPECT_EQ(a.InterruptPathSpin, 0);
    ovx3::ReleaseAdapterLocks(&a, 0, &isr);  // one release too many: traced, nothing changes
    EXPECT_EQ(ovx3test::LastTraced(a), 525u);
    EXPECT_EQ(isr.LockNesting, 0);

    // Other paths take every placed vector's MSI lock in increasing order and give them back in
    // decreasing order: the first saves the caller's level, the rest the raised one.
    a.PlacedVectors = 3;
    ovx3::CallerContext control = {ovx3::kCallerAdapterControl, 0};
    ovx3::AcquireAdapterLocks(&a, 0, &control);
    KIRQL raised = KeGetCurrentIrql();
    ovx3::AcquireAdapterLocks(&a, 0, &control);  // nested: nothing taken twice
    EXPECT_GT(raised, PASSIVE_LEVEL);
    EXPECT_EQ(a.SavedMsiIrqls[0], PASSIVE_LEVEL);
    EXPECT_EQ(a.SavedMsiIrqls[1], raised);
    EXPECT_EQ(a.SavedMsiIrqls[2], raised);
    ovx3::ReleaseAdapterLocks(&a, 0, &control);
    EXPECT_EQ(KeGetCurrentIrql(), raised);
    ovx3::ReleaseAdapterLocks(&a, 0, &control);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // No vector placed: message 0's lock still keeps the interrupt out.
    a.PlacedVectors = 0;
    ovx3::AcquireAdapterLocks(&a, 0, &control);
    EXPECT_GT(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ovx3::ReleaseAdapterLocks(&a, 0, &control);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Crash-dump mode runs on one thread and takes nothing.
    a.CrashDump = 1;
    ovx3::AcquireAdapterLocks(&a, 0, &control);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(control.LockNesting, 0);
    ovx3::ReleaseAdapterLocks(&a, 0, &control);
    a.CrashDump = 0;
  });
}

}  // namespace
