// Interrupts: MSI-X vectors and their processors, MSI (one message or several), INTx with
// INTMS/INTMC.
#include "nvme_rig.h"

namespace nvme_test {
namespace {
using nvme_client::Completion;

// Submits one read on each queue and leaves the completions unconsumed.
void ReadOnEachQueue(Rig& rig, unsigned queues, dev::DmaBuffer& buf) {
  rig->messages.clear();
  for (uint16_t q = 1; q <= queues; ++q) {
    rig->queue(q).ring_head = false;
    rig->Submit(q, rig->ReadCmd(1, q, 1, buf.physical()));
    rig->Settle([&] { return rig.controller().counters().cq.count(q) && rig.controller().counters().cq.at(q).completions; });
  }
}

bool HasCapability(dev::PciFunction& f, uint8_t id) {
  for (unsigned at = f.ConfigRead(0x34, 1); at; at = f.ConfigRead(at + 1, 1))
    if (f.ConfigRead(at, 1) == id) return true;
  return false;
}

struct MsixCase {
  uint16_t vectors;
};
class MsixTest : public testing::TestWithParam<MsixCase> {};

TEST_P(MsixTest, EachQueueRaisesItsVectorOnItsProcessor) {
  const uint16_t n = GetParam().vectors;
  dev::NvmeConfig config;
  config.msix_vectors = n;
  config.msi_vectors = 0;
  config.vector_cpus = {3, 2, 1, 0};
  Rig rig(config);
  EXPECT_EQ(HasCapability(rig.controller(), 0x11), n > 0);
  rig->EnableMsix();
  ASSERT_TRUE(rig->Enable());
  const unsigned queues = 4;
  ASSERT_TRUE(rig->SetFeatures(0x07, queues << 16 | queues).ok());  // one pair more than used
  for (uint16_t q = 1; q <= queues; ++q) {
    uint16_t vector = n ? uint16_t((q - 1) % n) : 0;
    ASSERT_TRUE(rig->CreateCq(q, 16, vector).ok());
    ASSERT_TRUE(rig->CreateSq(q, 16, q).ok());
  }
  Completion beyond = rig->CreateCq(queues + 1, 16, std::max<uint16_t>(n, 1));
  EXPECT_EQ(beyond.sct(), 1);
  EXPECT_EQ(beyond.sc(), 0x08);  // invalid interrupt vector
  dev::DmaBuffer buf(4096);
  ReadOnEachQueue(rig, queues, buf);
  if (n == 0) {
    EXPECT_TRUE(rig->messages.empty());
    EXPECT_TRUE(rig->intx);
    return;
  }
  ASSERT_EQ(rig->messages.size(), queues);
  for (uint16_t q = 1; q <= queues; ++q) {
    uint16_t vector = uint16_t((q - 1) % n);
    EXPECT_EQ(rig->messages[q - 1].vector, vector) << q;
    EXPECT_EQ(rig->messages[q - 1].cpu, config.vector_cpus[vector]) << q;
  }
  EXPECT_FALSE(rig->intx);
  const uint64_t admin = 1 + 2 * queues + 1;  // every admin completion uses vector 0
  EXPECT_EQ(rig.controller().counters().messages.at(0), admin + (n == 1 ? queues : 1));
}

INSTANTIATE_TEST_SUITE_P(Vectors, MsixTest, testing::Values(MsixCase{0}, MsixCase{1}, MsixCase{4}));

// Under MSI-X, INTMS and INTMC are undefined: recorded and ignored. A masked vector keeps its
// message pending until the host unmasks it.
TEST(NvmeInterrupts, MsixMaskingAndTheMaskRegisters) {
  dev::NvmeConfig config;
  config.msix_vectors = 2;
  Rig rig(config);
  rig->EnableMsix();
  rig.Start(1);
  rig->Write32(nvme_client::kIntms, 1);
  EXPECT_FALSE(rig.controller().notes().empty());
  dev::DmaBuffer buf(4096);
  rig->MaskMsixVector(0, true);
  ReadOnEachQueue(rig, 1, buf);
  EXPECT_TRUE(rig->messages.empty());
  EXPECT_EQ(rig.controller().Read(dev::NvmeController::kMsixBar, 0x1000, 4) & 1, 1u);  // pending bit
  rig->MaskMsixVector(0, false);
  ASSERT_EQ(rig->messages.size(), 1u);
  EXPECT_EQ(rig->messages[0].vector, 0u);
  EXPECT_EQ(rig.controller().Read(dev::NvmeController::kMsixBar, 0x1000, 4) & 1, 0u);
}

// One MSI message serves every queue; with four messages enabled (one address, four data
// values) each queue's vector picks its message, and INTMS holds a vector back until INTMC.
TEST(NvmeInterrupts, MsiOneMessageOrSeveral) {
  for (unsigned log2 : {0u, 2u}) {
    dev::NvmeConfig config;
    config.msix_vectors = 0;
    config.msi_vectors = 4;
    Rig rig(config);
    rig->EnableMsi(log2);
    ASSERT_TRUE(rig->Enable());
    ASSERT_TRUE(rig->SetFeatures(0x07, 3u << 16 | 3u).ok());
    for (uint16_t q = 1; q <= 4; ++q) {
      ASSERT_TRUE(rig->CreateCq(q, 16, q - 1).ok());
      ASSERT_TRUE(rig->CreateSq(q, 16, q).ok());
    }
    rig->Write32(nvme_client::kIntms, 1u << 2);
    dev::DmaBuffer buf(4096);
    ReadOnEachQueue(rig, 4, buf);
    std::vector<uint32_t> got;
    for (const auto& m : rig->messages) got.push_back(m.vector);
    if (log2 == 0) {
      EXPECT_EQ(got, std::vector<uint32_t>({0, 0, 0, 0}));  // one message, vector 2's mask aside
      continue;
    }
    EXPECT_EQ(got, std::vector<uint32_t>({0, 1, 3}));
    rig->Write32(nvme_client::kIntmc, 1u << 2);
    ASSERT_EQ(rig->messages.size(), 4u);
    EXPECT_EQ(rig->messages.back().vector, 2u);
  }
}

// INTx is asserted while an enabled queue holds unconsumed entries and INTMS allows it.
TEST(NvmeInterrupts, IntxFollowsEntriesAndTheMask) {
  Rig rig;
  rig.Start(1);
  EXPECT_FALSE(rig->intx);
  dev::DmaBuffer buf(4096);
  ReadOnEachQueue(rig, 1, buf);
  EXPECT_TRUE(rig->intx);
  rig->Write32(nvme_client::kIntms, 1);
  EXPECT_FALSE(rig->intx);
  EXPECT_EQ(rig->Read32(nvme_client::kIntms), 1u);
  rig->Write32(nvme_client::kIntmc, 1);
  EXPECT_TRUE(rig->intx);
  rig->queue(1).ring_head = true;
  rig->Reap(1);  // consumes and writes the head doorbell
  EXPECT_FALSE(rig->intx);
  // A queue created without interrupts never raises the line.
  ASSERT_TRUE(rig->DeleteSq(1).ok());
  ASSERT_TRUE(rig->DeleteCq(1).ok());
  ASSERT_TRUE(rig->CreateCq(1, 16, 0, false).ok());
  ASSERT_TRUE(rig->CreateSq(1, 16, 1).ok());
  unsigned before = rig->intx_assertions;
  ReadOnEachQueue(rig, 1, buf);
  EXPECT_EQ(rig->intx_assertions, before);
  EXPECT_FALSE(rig->intx);
}

}  // namespace
}  // namespace nvme_test
