// Queues: phase over wraps, a full completion queue, creation and deletion checks, doorbells.
#include <cstring>

#include "nvme_rig.h"

namespace nvme_test {
namespace {
using nvme_client::Command;
using nvme_client::Completion;

// One command at a time through an 8-entry pair: every completion carries SQHD, SQID and CID,
// and the phase bit written into each slot inverts on every pass.
TEST(NvmeQueues, PhaseInvertsOnEveryWrap) {
  Rig rig;
  rig.Start(0);
  ASSERT_TRUE(rig->SetFeatures(0x07, 0).ok());
  ASSERT_TRUE(rig->CreateCq(1, 8, 0).ok());
  ASSERT_TRUE(rig->CreateSq(1, 8, 1).ok());
  dev::DmaBuffer buf(4096);
  const int kCommands = 3 * 8 + 3;
  for (int i = 0; i < kCommands; ++i) {
    uint16_t cid = rig->Submit(1, rig->ReadCmd(1, i, 1, buf.physical()));
    Completion c;
    ASSERT_TRUE(rig->Wait(1, cid, &c)) << i;
    EXPECT_EQ(c.sqid, 1);
    EXPECT_EQ(c.sqhd, (i + 1) % 8) << i;
    EXPECT_TRUE(c.ok());
    uint16_t half;
    memcpy(&half, rig->queue(1).cq->data() + (i % 8) * 16 + 14, 2);
    EXPECT_EQ(half & 1, (i / 8) % 2 == 0 ? 1 : 0) << "slot " << i % 8 << " pass " << i / 8;
  }
  EXPECT_EQ(rig.controller().counters().cq.at(1).completions, uint64_t(kCommands));
}

// A completion queue with one free slot left is not written until the host frees slots.
TEST(NvmeQueues, FullCompletionQueueIsNeverOverwritten) {
  Rig rig;
  rig.Start(0);
  ASSERT_TRUE(rig->SetFeatures(0x07, 0).ok());
  ASSERT_TRUE(rig->CreateCq(1, 4, 0).ok());
  ASSERT_TRUE(rig->CreateSq(1, 16, 1).ok());
  nvme_client::Queue& q = rig->queue(1);
  q.ring_head = false;  // the host reads but does not free slots yet
  dev::DmaBuffer buf(4096);
  for (int i = 0; i < 8; ++i) rig->Submit(1, rig->ReadCmd(1, i, 1, buf.physical()));
  rig->Settle([] { return false; }, 10'000);
  rig->Reap(1);
  EXPECT_EQ(q.seen.size(), 3u);
  uint8_t untouched[16] = {};
  EXPECT_EQ(memcmp(q.cq->data() + 3 * 16, untouched, 16), 0);
  EXPECT_EQ(rig.controller().outstanding(), 0u);  // done, waiting for room
  q.ring_head = true;
  rig->RingCq(1, q.cq_head);
  ASSERT_TRUE(rig->Settle([&] {
    rig->Reap(1);
    return q.seen.size() == 8;
  }));
  EXPECT_TRUE(rig.controller().notes().empty());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q.seen[i].cid, i);
}

struct QueueCheck {
  const char* what;
  uint8_t opcode;
  uint32_t cdw10, cdw11;
  uint8_t sct, sc;
};

class QueueCheckTest : public testing::TestWithParam<QueueCheck> {};

// Create and Delete refuse what the standard refuses. Queue pair 1 exists; three pairs are
// granted; MQES is 63; the controller has four MSI-X vectors.
TEST_P(QueueCheckTest, RefusedWithTheStandardStatus) {
  dev::NvmeConfig config;
  config.mqes = 63;
  config.msix_vectors = 4;
  config.msi_vectors = 0;
  Rig rig(config);
  rig.Start(0);
  ASSERT_TRUE(rig->SetFeatures(0x07, 2u << 16 | 2u).ok());
  ASSERT_TRUE(rig->CreateCq(1, 16, 0).ok());
  ASSERT_TRUE(rig->CreateSq(1, 16, 1).ok());
  dev::DmaBuffer ring(64 * 64);
  const QueueCheck& p = GetParam();
  Command c{p.opcode};
  c.prp1 = ring.physical();
  c.cdw10 = p.cdw10;
  c.cdw11 = p.cdw11;
  Completion done = rig->Run(0, c);
  EXPECT_EQ(done.sct(), p.sct) << p.what;
  EXPECT_EQ(done.sc(), p.sc) << p.what;
}

constexpr uint32_t Q(uint32_t id, uint32_t entries) { return (entries - 1) << 16 | id; }
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueCheckTest,
    testing::Values(QueueCheck{"CQ id 0", nvme_client::kCreateCq, Q(0, 16), 1, 1, 0x01},
                    QueueCheck{"CQ id above the grant", nvme_client::kCreateCq, Q(4, 16), 1, 1, 0x01},
                    QueueCheck{"CQ id in use", nvme_client::kCreateCq, Q(1, 16), 1, 1, 0x01},
                    QueueCheck{"CQ of one entry", nvme_client::kCreateCq, Q(2, 1), 1, 1, 0x02},
                    QueueCheck{"CQ above MQES", nvme_client::kCreateCq, Q(2, 65), 1, 1, 0x02},
                    QueueCheck{"CQ vector beyond the table", nvme_client::kCreateCq, Q(2, 16), 4u << 16 | 3, 1, 0x08},
                    QueueCheck{"CQ not contiguous", nvme_client::kCreateCq, Q(2, 16), 2, 0, 0x02},
                    QueueCheck{"SQ id 0", nvme_client::kCreateSq, Q(0, 16), 1u << 16 | 1, 1, 0x01},
                    QueueCheck{"SQ on CQ 0", nvme_client::kCreateSq, Q(2, 16), 0u << 16 | 1, 1, 0x00},
                    QueueCheck{"SQ on a missing CQ", nvme_client::kCreateSq, Q(2, 16), 3u << 16 | 1, 1, 0x00},
                    QueueCheck{"SQ above MQES", nvme_client::kCreateSq, Q(2, 100), 1u << 16 | 1, 1, 0x02},
                    QueueCheck{"delete a CQ in use", nvme_client::kDeleteCq, 1, 0, 1, 0x0C},
                    QueueCheck{"delete the admin CQ", nvme_client::kDeleteCq, 0, 0, 1, 0x01},
                    QueueCheck{"delete a missing SQ", nvme_client::kDeleteSq, 2, 0, 1, 0x01},
                    QueueCheck{"delete the admin SQ", nvme_client::kDeleteSq, 0, 0, 1, 0x01}));

// Deleting a submission queue aborts what it still holds; then its CQ may go.
TEST(NvmeQueues, DeletingAQueueAbortsItsCommands) {
  Rig rig;
  rig.Start(1);
  dev::DmaBuffer buf(4096);
  rig.store().HangCommands(1);
  uint16_t cid = rig->Submit(1, rig->ReadCmd(1, 0, 1, buf.physical()));
  EXPECT_FALSE(rig->Wait(1, cid, nullptr, 100'000));
  ASSERT_TRUE(rig->DeleteSq(1).ok());
  rig->Reap(1);
  const Completion* aborted = rig->Find(1, cid);
  ASSERT_NE(aborted, nullptr);
  EXPECT_EQ(aborted->sc(), 0x08);
  EXPECT_TRUE(rig->DeleteCq(1).ok());
  EXPECT_EQ(rig.controller().outstanding(), 0u);
}

// Doorbells for missing queues or with values out of range are recorded and change nothing.
TEST(NvmeQueues, BadDoorbellsAreRecordedAndIgnored) {
  Rig rig;
  rig.Start(1, 16);
  rig->RingSq(9, 1);
  rig->RingCq(9, 1);
  rig->RingSq(1, 16);  // beyond the queue
  rig->RingCq(1, 5);   // head passes the tail
  rig->Write32(0x1002, 1);
  rig->Settle([] { return false; }, 1000);
  dev::NvmeCounters n = rig.controller().counters();
  EXPECT_EQ(n.bad_doorbells, 5u);
  EXPECT_EQ(n.io_commands.size(), 0u);
  EXPECT_GE(rig.controller().notes().size(), 5u);
  dev::DmaBuffer buf(4096);
  EXPECT_TRUE(rig->Run(1, rig->ReadCmd(1, 0, 1, buf.physical())).ok());
}

}  // namespace
}  // namespace nvme_test
