// Replies the driver must not trust: descriptors and frames with values it never gave out kill the
// adapter, and every request it held completes once; a kill with writes in flight leaves none
// hanging.
#include <gtest/gtest.h>

#include "bench.h"
#include "io_requests.h"

namespace {

using ovx3test::Bench;
using storport::Request;

const char* kOneDisk = "ovx3disk controller=hba port=0 size=64M type=sas\n";

TEST(Ovx3Disagreements, ValuesTheDriverNeverGaveOutKillTheAdapter) {
  struct Case {
    const char* name;
    std::function<dev::Ovx3IoFault(ovx3::Ovx3AdapterExtension&)> fault;
    uint32_t kill;
  } cases[] = {
      {"success with tag 0", [](auto&) { return dev::Ovx3IoFault{.host_tag = 0}; }, ovx3::kKillHostTagZero},
      {"success with a tag past the pools", [](auto&) { return dev::Ovx3IoFault{.host_tag = 0x9000}; },
       ovx3::kKillHostTagZero},
      {"address reply with tag 0", [](auto&) { return dev::Ovx3IoFault{.scsi_status = 2, .host_tag = 0}; },
       ovx3::kKillHostTagZeroAddressReply},
      {"address reply with a tag past the pools", [](auto&) { return dev::Ovx3IoFault{.scsi_status = 2, .host_tag = 16385}; },
       ovx3::kKillHostTagZeroAddressReply},
      {"reply of another function", [](auto&) { return dev::Ovx3IoFault{.function = 0x21}; },
       ovx3::kKillBadScsiFunction},
      {"request queue 0", [](auto&) { return dev::Ovx3IoFault{.queue_id = 0}; }, ovx3::kKillBadReplyField},
      {"request queue never created", [](auto&) { return dev::Ovx3IoFault{.queue_id = 9}; }, ovx3::kKillBadReplyField},
      {"frame outside the pool",
       [](auto& a) { return dev::Ovx3IoFault{.frame_address = static_cast<int64_t>(a.FactsBuffer.Physical)}; },
       ovx3::kKillBadReplyField},
      {"frame inside a frame",
       [](auto& a) { return dev::Ovx3IoFault{.frame_address = static_cast<int64_t>(a.ReplyFramePool.Physical + 8)}; },
       ovx3::kKillBadReplyField},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.disks = kOneDisk});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    b.model().InjectIo(k.fault(a));
    std::vector<uint8_t> data(4096);
    Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
    ASSERT_TRUE(ovx3test::RunOne(b, r));
    EXPECT_EQ(r.srb_status, SRB_STATUS_NO_DEVICE);  // completed by the kill (a runtime trace exists)
    EXPECT_EQ(a.AdapterKilled, 1);
    EXPECT_EQ(a.ResetReason, k.kill);
    EXPECT_EQ(a.AdapterState, ovx3::kAdapterDead);
    // A dead adapter answers at once, and sends nothing more.
    uint64_t sent = b.model().scsi_requests;
    Request after = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
    ASSERT_TRUE(ovx3test::RunOne(b, after));
    EXPECT_EQ(after.srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(b.model().scsi_requests, sent);
  }
}

// A descriptor of an unknown type is passed over; the queue goes on behind it.
TEST(Ovx3Disagreements, AnInvalidDescriptorTypeIsPassedOver) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  b.model().InjectIo({.descriptor_type = 2});
  std::vector<uint8_t> data(4096);
  Request lost = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  b.port().Submit(&lost);
  b.Settle();
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "An invalid reply descriptor type was received, Ignored", ovx3::kEventWarning));
  Request next = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, next));
  EXPECT_EQ(next.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(b.adapter().AdapterKilled, 0);
  EXPECT_FALSE(lost.completed);  // its completion never came
}

// A second success descriptor for a tag already completed completes nothing.
TEST(Ovx3Disagreements, ADuplicateCompletionCompletesNothing) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  std::vector<uint8_t> data(4096);
  Request first = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, first));
  // The next request takes the slot after it: answer it with the first one's tag.
  b.model().InjectIo({.host_tag = 1});
  Request second = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  b.port().Submit(&second);
  b.Settle();
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "Received NULL SRB with bad context"));
  EXPECT_EQ(b.adapter().AdapterKilled, 0);
}

TEST(Ovx3Disagreements, AKillWithWritesInFlightLeavesNoneHanging) {
  Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"
                    "ovx3disk controller=hba port=1 size=64M type=sata\n"});
  ASSERT_TRUE(b.found());
  b.model().HoldReplies(true);
  std::vector<std::vector<uint8_t>> data(64, std::vector<uint8_t>(4096, 0x5A));
  std::vector<Request> writes;
  for (unsigned i = 0; i < 64; ++i)
    writes.push_back(ovx3test::ReadWrite(true, 10, 8 * i, 8, data[i].data(), 512, {0, static_cast<uint8_t>(i % 2), 0}));
  for (Request& w : writes) b.port().Submit(&w);
  b.Settle();
  ASSERT_EQ(b.model().held_replies(), 64u);
  // One reply frame of the wrong function in the middle of them.
  b.model().InjectIo({.function = 0x55});
  std::vector<uint8_t> last(4096);
  Request killer = ovx3test::ReadWrite(true, 10, 4096, 8, last.data(), 512, {0, 0, 0});
  b.port().Submit(&killer);
  b.Settle();
  b.model().HoldReplies(false);
  ASSERT_TRUE(b.loop().RunUntil([&] {
    if (!killer.completed) return false;
    for (const Request& w : writes)
      if (!w.completed) return false;
    return true;
  }, {.max_events = 1'000'000, .max_time = 10'000'000}));
  EXPECT_EQ(b.adapter().ResetReason, ovx3::kKillBadScsiFunction);
  size_t flushed = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    uint8_t s = writes[i].srb_status;
    EXPECT_TRUE(s == SRB_STATUS_SUCCESS || s == SRB_STATUS_NO_DEVICE) << i;
    flushed += s == SRB_STATUS_NO_DEVICE;
  }
  EXPECT_EQ(killer.srb_status, SRB_STATUS_NO_DEVICE);
  EXPECT_GT(flushed, 0u);
  // The replies still queued behind the kill find nothing to complete twice.
  b.loop().RunFor(100'000);
  EXPECT_EQ(b.port().Outstanding(), 0u);
}

}  // namespace
