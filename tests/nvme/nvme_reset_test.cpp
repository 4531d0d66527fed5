// Controller reset (CC.EN 1 -> 0), ready faults, fatal status, shutdown and surprise removal.
#include <algorithm>
#include <cstring>

#include "nvme_rig.h"

namespace nvme_test {
namespace {
using nvme_client::Command;
using nvme_client::Completion;

// True when the whole buffer is zero, so the caller must clear the ring beforehand for the check
// to mean anything.
bool Untouched(dev::DmaBuffer& b) { return std::all_of(b.data(), b.data() + b.size(), [](uint8_t x) { return !x; }); }

TEST(NvmeReset, DisableDropsCommandsAndQueuesButKeepsTheAdminRegisters) {
  dev::NvmeConfig config;
  config.disable_us = 800;
  Rig rig(config);
  rig.Start(1);
  rig.store().SetLatency(50'000);
  dev::DmaBuffer buf(4 * 4096);
  // Eight 512-byte sectors fill one 4096-byte page, so command i writes LBAs 8i to 8i + 7 from
  // page i and no two commands overlap.
  for (int i = 0; i < 4; ++i) rig->Submit(1, rig->WriteCmd(1, i * 8, 8, buf.physical() + 4096 * i));
  // The predicate stays false, so this just lets 1000 us pass, far short of the 50,000 us latency.
  // All four writes are still in flight afterwards.
  rig->Settle([] { return false; }, 1000);
  ASSERT_EQ(rig.controller().outstanding(), 4u);
  const uint32_t aqa = rig->Read32(nvme_client::kAqa);
  const uint64_t asq = rig->Read64(nvme_client::kAsq), acq = rig->Read64(nvme_client::kAcq);
  nvme_client::Queue& io = rig->queue(1);
  // The ring is cleared before the disable, so a completion posted later shows up as nonzero
  // bytes.
  memset(io.cq->data(), 0, io.cq->size());

  // Clearing bit 0 drops EN and leaves the other CC fields as they were.
  rig->Write32(nvme_client::kCc, nvme_client::kCcEnable & ~1u);
  EXPECT_TRUE(rig->Ready());  // RDY follows after the disable delay
  // With a delay of 800 us, RDY must still be set after 700 us and must fall within the next 200
  // us.
  EXPECT_FALSE(rig->Settle([&] { return !rig->Ready(); }, 700));
  EXPECT_TRUE(rig->Settle([&] { return !rig->Ready(); }, 200));
  rig->Settle([] { return false; }, 100'000);  // long past the store latency
  EXPECT_TRUE(Untouched(*io.cq));
  EXPECT_EQ(rig.controller().outstanding(), 0u);
  dev::NvmeCounters n = rig.controller().counters();
  EXPECT_EQ(n.dropped, 4u);
  EXPECT_EQ(n.resets, 1u);
  EXPECT_EQ(rig->Read32(nvme_client::kAqa), aqa);
  EXPECT_EQ(rig->Read64(nvme_client::kAsq), asq);
  EXPECT_EQ(rig->Read64(nvme_client::kAcq), acq);

  // Re-enabled, the controller starts from empty queues: queue 1 must be made again.
  rig.store().SetLatency(0);
  ASSERT_TRUE(rig->Enable());
  rig->RingSq(1, 1);
  EXPECT_EQ(rig.controller().counters().bad_doorbells, 1u);
  ASSERT_TRUE(rig->AddQueuePairs(1));
  EXPECT_TRUE(rig->Run(1, rig->ReadCmd(1, 0, 1, buf.physical())).ok());
  EXPECT_EQ(rig.controller().counters().enables, 2u);
}

TEST(NvmeReset, ReadyThatNeverComesAndReadyThatNeverGoes) {
  dev::NvmeConfig config;
  config.timeout = 2;  // 1 s
  Rig rig(config);
  rig.controller().SetReadyStuck(true);
  // The wait runs out after one second, but EN stays set. Releasing the fault is therefore enough
  // for RDY to rise, with no second write to CC.
  EXPECT_FALSE(rig->Enable(32, 1'000'000));
  EXPECT_EQ(rig->Read32(nvme_client::kCsts) & 1, 0u);
  rig.controller().SetReadyStuck(false);
  EXPECT_TRUE(rig->Settle([&] { return rig->Ready(); }, 10));

  rig.controller().SetDisableStuck(true);
  EXPECT_FALSE(rig->Disable(1'000'000));
  rig->Write32(nvme_client::kCc, nvme_client::kCcEnable);  // the host should not: recorded
  EXPECT_TRUE(rig->Ready());
  bool noted = false;
  // The notes are searched in full because the wanted one need not be the last.
  for (const auto& n : rig.controller().notes()) noted |= n.find("still 1") != std::string::npos;
  EXPECT_TRUE(noted);
  rig.controller().SetDisableStuck(false);
  rig->Write32(nvme_client::kCc, 0);
  EXPECT_TRUE(rig->Settle([&] { return !rig->Ready(); }));
  EXPECT_TRUE(rig->Enable());
}

TEST(NvmeReset, FatalStatusStopsTheControllerUntilAReset) {
  Rig rig;
  rig.Start(1);
  rig.controller().SetFatal();
  // Bit 1 of CSTS is Controller Fatal Status.
  EXPECT_EQ(rig->Read32(nvme_client::kCsts) & 2, 2u);
  dev::DmaBuffer buf(4096);
  uint16_t cid = rig->Submit(1, rig->ReadCmd(1, 0, 1, buf.physical()));
  EXPECT_FALSE(rig->Wait(1, cid, nullptr, 100'000));
  ASSERT_TRUE(rig->Disable());
  ASSERT_TRUE(rig->Enable());
  EXPECT_EQ(rig->Read32(nvme_client::kCsts) & 2, 0u);
  // The reset also removed the I/O queues, so pair 1 has to be made again before the read.
  ASSERT_TRUE(rig->AddQueuePairs(1));
  EXPECT_TRUE(rig->Run(1, rig->ReadCmd(1, 0, 1, buf.physical())).ok());
}

TEST(NvmeReset, InvalidEnableSetsFatalStatus) {
  Rig rig;
  // AQA sizes are 0-based, so 0 means one entry, below the minimum of two. CC is written directly
  // to enable the controller with that value in place.
  rig->Write32(nvme_client::kAqa, 0);  // one-entry admin queues
  rig->Write32(nvme_client::kCc, nvme_client::kCcEnable);
  rig->Settle([] { return false; }, 5000);
  EXPECT_EQ(rig->Read32(nvme_client::kCsts) & 2, 2u);
}

TEST(NvmeReset, ShutdownCommitsTheWriteCache) {
  dev::NvmeConfig config;
  config.shutdown_us = 2000;
  Rig rig(config);
  rig.Start(1);
  dev::DmaBuffer buf(4096);
  ASSERT_TRUE(rig->Run(1, rig->WriteCmd(1, 0, 8, buf.physical())).ok());
  // A completed write may still sit in the volatile cache: here all eight sectors do.
  EXPECT_EQ(rig.store().CachedSectors(), 8u);
  rig->Write32(nvme_client::kCc, nvme_client::kCcEnable | 1u << 14);  // normal shutdown
  // CSTS bits 3:2 report shutdown progress: 1 is under way, 2 is complete. The cache is checked
  // after 2 is seen.
  EXPECT_EQ((rig->Read32(nvme_client::kCsts) >> 2) & 3, 1u);
  EXPECT_TRUE(rig->Settle([&] { return ((rig->Read32(nvme_client::kCsts) >> 2) & 3) == 2; }));
  EXPECT_EQ(rig.store().CachedSectors(), 0u);
}

TEST(NvmeReset, SurpriseRemovalMidIo) {
  Rig rig;
  rig.Start(1);
  rig.store().SetLatency(1000);
  dev::DmaBuffer buf(4096);
  uint16_t cid = rig->Submit(1, rig->WriteCmd(1, 0, 8, buf.physical()));
  rig->Settle([] { return false; }, 100);
  // Taken while the write is in flight, 100 us into its 1000 us latency, so an interrupt raised
  // after the removal would change the count.
  const uint64_t raised = rig.controller().interrupts_raised;
  rig.controller().SurpriseRemove();
  EXPECT_FALSE(rig->Wait(1, cid, nullptr, 100'000));
  // Reads from an absent PCI device return all ones.
  EXPECT_EQ(rig->Read32(nvme_client::kCsts), 0xFFFFFFFFu);
  EXPECT_EQ(rig->Read32(nvme_client::kVs), 0xFFFFFFFFu);
  EXPECT_EQ(rig.controller().ConfigRead(dev::pcicfg::kVendorId, 2), 0xFFFFu);
  EXPECT_EQ(rig.controller().interrupts_raised, raised);
  EXPECT_FALSE(rig->intx);
}

}  // namespace
}  // namespace nvme_test
