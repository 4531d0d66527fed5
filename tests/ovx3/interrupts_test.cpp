// How replies reach the processors: the interrupt set-up along the processor map, the choices the
// port's answers leave, the DPC that takes over a loaded vector, and interrupt coalescing by load.
#include <gtest/gtest.h>

#include "bench.h"
#include "io_requests.h"

namespace {

using ovx3test::Bench;
using ovx3test::InOrder;
using ovx3test::Options;
using storport::Request;

const char* kOneDisk = "ovx3disk controller=hba port=0 size=64M type=sas\n";
// A LUN takes at most 254 requests at once from the port: loads go to four.
const char* kFourDisks =
    "ovx3disk controller=hba port=0 size=64M type=sas\n"
    "ovx3disk controller=hba port=1 size=64M type=sas\n"
    "ovx3disk controller=hba port=2 size=64M type=sas\n"
    "ovx3disk controller=hba port=3 size=64M type=sas\n";

// A read of 4 KiB at the start of the disk works.
bool ReadWorks(Bench& b) {
  std::vector<uint8_t> data(4096);
  Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  return ovx3test::RunOne(b, r) && r.srb_status == SRB_STATUS_SUCCESS;
}

TEST(Ovx3Interrupts, OnePairPerProcessorAlongTheMap) {
  Bench b({.configure = [](dev::Ovx3Adapter& model) {
             dev::Ovx3Config c = model.settings();
             c.msix_vectors = 8;
             model.Reconfigure(c);
             model.facts[0].max_msix_vectors = 8;
             model.facts[0].max_request_queues = model.facts[0].max_reply_queues = 4;
           },
           .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  EXPECT_EQ(a.AdapterUp, 1);
  EXPECT_EQ(a.AdapterStarted, 1);
  EXPECT_EQ(a.PerRequestVector, 1);
  EXPECT_EQ(a.PerfOptions.Flags, 0x9Du);
  EXPECT_EQ(a.CompleteOnProcessor, 1);
  EXPECT_EQ(a.MsixMaskSupport, 1);
  EXPECT_EQ(a.InterruptRoutineOnly, 0);
  EXPECT_EQ(a.PlacedVectors, 4u);  // vectors 4-7 begin at processors that have one
  for (uint16_t p = 0; p < 4; ++p) {
    EXPECT_EQ(a.ProcessorMap[p].Vector, p);
    EXPECT_EQ(a.ProcessorMap[p].ReplyQueueId, p + 1);
    EXPECT_EQ(a.ProcessorMap[p].RequestQueueId, p + 1);
    EXPECT_EQ(a.VectorToReplyQueue[p], p + 1);
  }
  auto replies = b.model().reply_queues();
  auto requests = b.model().request_queues();
  ASSERT_EQ(replies.size(), 4u);
  ASSERT_EQ(requests.size(), 4u);
  for (uint16_t q = 0; q < 4; ++q) {
    EXPECT_EQ(replies[q].id, q + 1);
    EXPECT_EQ(replies[q].vector, q);
    EXPECT_EQ(requests[q].reply_id, q + 1);
    EXPECT_EQ(b.model().coalescing(q), false);
  }
  // The 2 ms timer has run: with no vector busy it switched coalescing off altogether.
  EXPECT_TRUE(b.model().Logged("coalescing disabled"));
  EXPECT_TRUE(ReadWorks(b));
}

TEST(Ovx3Interrupts, ThePortsAnswersNarrowTheSetUp) {
  struct Case {
    const char* name;
    std::function<void(storport::Script&)> script;
    uint8_t selection, onProcessor, routineOnly, maskSupport;
    size_t replyQueues;
    const char* message;
  } cases[] = {
      {"every option", [](storport::Script& s) { s.perf_supported = 0x9F; }, 1, 1, 0, 1, 4,
       "SPMaskMsixInterrupt API is supported"},
      {"no message targets", [](storport::Script& s) { s.perf_supported = 0x97; }, 0, 1, 0, 1, 1, nullptr},
      {"no completion on the processor", [](storport::Script& s) { s.perf_supported = 0x1F; }, 1, 0, 0, 1, 4, nullptr},
      {"options refused", [](storport::Script& s) { s.perf_apply_status = STOR_STATUS_INVALID_PARAMETER; }, 0, 1, 0,
       1, 1, "StorPortInitializePerfOpts failed, Numa Disabled"},
      {"no threaded DPCs", [](storport::Script& s) { s.threaded_dpc_supported = false; }, 1, 1, 1, 1, 4, nullptr},
      {"no mask function", [](storport::Script& s) { s.msix_mask_supported = false; }, 1, 1, 0, 0, 4,
       "SPMaskMsixInterrupt API is unsupported in current OS, alternative used"},
      {"mask function fails", [](storport::Script& s) { s.msix_mask_status = STOR_STATUS_UNSUCCESSFUL; }, 1, 1, 0,
       0, 4, "Call to SPMaskMsixInterrupt is unsuccessful at SOD"},
      {"no messages", [](storport::Script& s) { s.message_count = 0; }, 0, 0, 0, 0, 1,
       "StorPortGetMSIInfo failed, Numa Disabled"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.script = k.script, .disks = kOneDisk});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    EXPECT_EQ(a.PerRequestVector, k.selection);
    EXPECT_EQ(a.CompleteOnProcessor, k.onProcessor);
    EXPECT_EQ(a.InterruptRoutineOnly, k.routineOnly);
    EXPECT_EQ(a.MsixMaskSupport, k.maskSupport);
    EXPECT_EQ(b.model().reply_queues().size(), k.replyQueues);
    if (k.replyQueues == 1) {
      EXPECT_EQ(b.model().reply_queues()[0].vector, 0);
      EXPECT_EQ(a.MaxOpReplyQueues, 1);
    }
    // Without threaded DPCs no vector has one: every reply is walked by the interrupt routine.
    EXPECT_EQ(a.VectorDpcs[0].Signature != 0, !k.routineOnly);
    if (k.message) {
      EXPECT_TRUE(ovx3test::LoggedEvent(b, k.message));
    }
    EXPECT_TRUE(ReadWorks(b));  // on a line interrupt too
  }
}

TEST(Ovx3Interrupts, OneProcessorGetsOnePair) {
  Bench b({.processors = 1, .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.model().reply_queues().size(), 1u);
  EXPECT_TRUE(ReadWorks(b));
}

// Reads held by the adapter until `release`, `perVector` on each processor's vector.
std::vector<Request> HeldReads(Bench& b, unsigned perVector, std::vector<std::vector<uint8_t>>* buffers) {
  b.model().HoldReplies(true);
  std::vector<Request> reads;
  buffers->assign(4 * perVector, std::vector<uint8_t>(512));
  // The port hands request i to processor i mod 4; the targets take turns every four.
  for (unsigned i = 0; i < 4 * perVector; ++i)
    reads.push_back(ovx3test::ReadWrite(false, 10, i, 1, (*buffers)[i].data(), 512,
                                        {0, static_cast<uint8_t>(i / 4 % 4), 0}));
  for (Request& r : reads) b.port().Submit(&r);
  b.loop().RunUntil([&] { return b.model().held_replies() == reads.size(); });
  return reads;
}

bool AllDone(Bench& b, std::vector<Request>& requests) {
  bool ran = b.loop().RunUntil([&] {
    for (const Request& r : requests)
      if (!r.completed) return false;
    return true;
  }, {.max_events = 5'000'000, .max_time = 10'000'000});
  for (const Request& r : requests)
    if (r.srb_status != SRB_STATUS_SUCCESS) return false;
  return ran;
}

TEST(Ovx3Interrupts, ALoadedVectorIsMaskedAndWalkedByItsDpc) {
  for (bool portMasks : {false, true}) {
    SCOPED_TRACE(portMasks ? "the port masks" : "the driver writes the table");
    Bench b({.script = [&](storport::Script& s) { s.msix_mask_supported = portMasks; }, .disks = kFourDisks});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<Request> reads = HeldReads(b, 150, &buffers);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(a.Vectors[v].Outstanding, 150) << v;
    b.model().ClearLog();
    b.model().HoldReplies(false);
    EXPECT_TRUE(AllDone(b, reads));
    for (int v = 0; v < 4; ++v) {
      EXPECT_EQ(a.Vectors[v].Outstanding, 0) << v;
      EXPECT_EQ(b.model().vector_masked(v), false) << v;
      if (!portMasks) {
        std::string n = std::to_string(v);
        EXPECT_TRUE(InOrder(b.model().Log(), {"vector " + n + " masked", "vector " + n + " unmasked"})) << v;
      }
    }
  }
  // At 100 outstanding the interrupt routine walks the queue itself.
  Bench b({.script = [](storport::Script& s) { s.msix_mask_supported = false; }, .disks = kFourDisks});
  ASSERT_TRUE(b.found());
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<Request> reads = HeldReads(b, 100, &buffers);
  b.model().ClearLog();
  b.model().HoldReplies(false);
  EXPECT_TRUE(AllDone(b, reads));
  EXPECT_FALSE(b.model().Logged("masked"));
}

// A DPC out of budget keeps its place: the next interrupt goes on behind it.
TEST(Ovx3Interrupts, ADpcOutOfBudgetResumesInPlace) {
  Bench b({.script = [](storport::Script& s) { s.dpc_time_count = 25; }, .disks = kFourDisks});
  ASSERT_TRUE(b.found());
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<Request> reads = HeldReads(b, 150, &buffers);
  b.model().HoldReplies(false);
  b.Settle();
  auto done = [&] {
    size_t n = 0;
    for (const Request& r : reads) n += r.completed;
    return n;
  };
  EXPECT_EQ(done(), 4u);  // one descriptor per vector, then the budget ended
  // One more request on each vector: its interrupt continues where the DPC stopped.
  std::vector<std::vector<uint8_t>> more(4, std::vector<uint8_t>(512));
  std::vector<Request> extra;
  for (unsigned i = 0; i < 4; ++i) extra.push_back(ovx3test::ReadWrite(false, 10, i, 1, more[i].data(), 512, {0, 0, 0}));
  for (Request& r : extra) b.port().Submit(&r);
  b.Settle();
  EXPECT_EQ(done(), 8u);
  for (const Request& r : extra) EXPECT_FALSE(r.completed);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(reads[i].completed) << i;  // in the order they were answered

  storport::Port::Of(b.server()).script().dpc_time_count.reset();
  std::vector<std::vector<uint8_t>> last(4, std::vector<uint8_t>(512));
  std::vector<Request> flush;
  for (unsigned i = 0; i < 4; ++i) flush.push_back(ovx3test::ReadWrite(false, 10, i, 1, last[i].data(), 512, {0, 0, 0}));
  for (Request& r : flush) b.port().Submit(&r);
  EXPECT_TRUE(AllDone(b, reads));
  EXPECT_TRUE(AllDone(b, extra));
  EXPECT_TRUE(AllDone(b, flush));
}

TEST(Ovx3Interrupts, CoalescingFollowsEachVectorsAverageLoad) {
  for (unsigned perVector : {3u, 4u}) {
    SCOPED_TRACE(perVector);
    Bench b({.disks = kFourDisks});
    ASSERT_TRUE(b.found());
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<Request> reads = HeldReads(b, perVector, &buffers);
    b.loop().RunFor(40'000);  // more than 16 samples of 2 ms
    bool busy = perVector >= 4;
    for (int v = 0; v < 4; ++v) EXPECT_EQ(b.model().coalescing(v), busy) << v;
    EXPECT_EQ(b.model().coalescing_enabled(), busy);
    if (busy) {
      EXPECT_EQ(b.model().coalescing_timeout(), 8u);  // average 4, halved: below 5
      EXPECT_EQ(b.model().coalescing_depth(), 2u);
    }
    b.model().HoldReplies(false);
    EXPECT_TRUE(AllDone(b, reads));
    b.loop().RunFor(40'000);
    for (int v = 0; v < 4; ++v) EXPECT_FALSE(b.model().coalescing(v)) << v;
    EXPECT_FALSE(b.model().coalescing_enabled());
  }
}

}  // namespace

namespace {

// Without the start-I/O parameters every request goes to map entry 0's pair; without the DPC
// budget answer a DPC takes 500 ticks.
TEST(Ovx3Interrupts, FailedQueriesOnTheIoPathFallBack) {
  Bench b({.script = [](storport::Script& s) {
             s.startio_perf_status = STOR_STATUS_UNSUCCESSFUL;
             s.dpc_watchdog_status = STOR_STATUS_NOT_IMPLEMENTED;
           },
           .disks = kFourDisks});
  ASSERT_TRUE(b.found());
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<Request> reads = HeldReads(b, 120, &buffers);
  EXPECT_EQ(ovx3test::LastTraced(b.adapter()), 631u);
  EXPECT_EQ(b.adapter().Vectors[0].Outstanding, 480);
  b.model().HoldReplies(false);
  EXPECT_TRUE(AllDone(b, reads));
  std::map<uint16_t, uint64_t> perQueue = b.model().requests_per_queue();
  ASSERT_EQ(perQueue.size(), 1u);
  EXPECT_EQ(perQueue.begin()->first, 1);
}

}  // namespace
