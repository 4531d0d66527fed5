// Log pages, Sanitize over virtual time, Format NVM, and the command fault modes.
#include <algorithm>
#include <cstring>

#include "nvme_rig.h"

namespace nvme_test {
namespace {
using nvme_client::Command;
using nvme_client::Completion;


// Exercises log pages, erase commands and injected faults by sending commands through the rig's
// client and checking completions, log bytes and the disk store. Each test builds its own rig and
// starts it before sending I/O, so counters, faults and media contents do not carry over. Sanitize
// and delay tests depend on the rig's virtual clock, which moves on while Settle or Run waits. The
// parameterized suites take their expected status from a table, and the small helpers build the
// commands and fault descriptions those tables and tests share.
bool Zero(dev::DiskStore& store, uint64_t lba, uint64_t count) {
  std::vector<uint8_t> data(count * store.sector_size());
  // Peek looks at the store without issuing an NVMe read, so the check still works when the
  // controller is refusing reads after a failed sanitize.
  store.Peek(lba, count, data.data());
  return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

Command SanitizeCmd(bool ause) {
  Command c{nvme_client::kSanitize};
  // The low bits select the sanitize action and bit 3 allows unrestricted exit after a failure, so
  // the value is 12 with ause and 4 without.
  c.cdw10 = 4 | (ause ? 8 : 0);  // crypto erase
  return c;
}

TEST(NvmeLogs, SmartLogCarriesTheWarningAndPerNamespaceCounts) {
  dev::NvmeConfig config;
  config.critical_warning = 0x04;
  Rig rig(config, {Disk{1, 4096, 512}, Disk{2, 4096, 512}});
  rig.Start(1);
  dev::DmaBuffer buf(4096), log(4096);
  // The three writes cover LBAs 0 to 23 of namespace 1 and the single read goes to namespace 2, so
  // a mix-up between namespaces shows in the counts below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig->Run(1, rig->WriteCmd(1, i * 8, 8, buf.physical())).ok());
  ASSERT_TRUE(rig->Run(1, rig->ReadCmd(2, 0, 8, buf.physical())).ok());
  ASSERT_TRUE(rig->GetLogPage(0x02, 128, log).ok());
  EXPECT_EQ(log.data()[0], 0x04);
  EXPECT_EQ(U64(log.data() + 64), 1u);  // host reads
  EXPECT_EQ(U64(log.data() + 80), 3u);  // host writes
  EXPECT_EQ(U64(log.data() + 48), 1u);  // 12 units of 512 bytes, in thousands rounded up
  // Restricted to namespace 2, the page must show its one read and none of the writes that went to
  // namespace 1.
  ASSERT_TRUE(rig->GetLogPage(0x02, 128, log, 2).ok());
  EXPECT_EQ(U64(log.data() + 64), 1u);
  EXPECT_EQ(U64(log.data() + 80), 0u);
  // The warning byte can change while the controller runs, and the per-namespace page carries the
  // new value too.
  rig.controller().SetCriticalWarning(0x01);
  ASSERT_TRUE(rig->GetLogPage(0x02, 128, log, 1).ok());
  EXPECT_EQ(log.data()[0], 0x01);
  EXPECT_EQ(U64(log.data() + 80), 3u);
  EXPECT_EQ(rig->GetLogPage(0x02, 128, log, 3).sc(), 0x0B);
  // This failure and the namespace 3 request before it both enter the error log, which is why the
  // count checked below reaches three after the out-of-range read.
  Completion unknown = rig->GetLogPage(0x42, 16, log);
  EXPECT_EQ(unknown.sct(), 1);
  EXPECT_EQ(unknown.sc(), 0x09);
  // The error log names the failed command.
  rig->Run(1, rig->ReadCmd(1, 1u << 20, 1, buf.physical()));
  ASSERT_TRUE(rig->GetLogPage(0x01, 16, log).ok());
  EXPECT_EQ(U64(log.data()), 3u);  // three errors so far
  // Offset 8 holds the submission queue of the failed command and offset 16 its LBA. The read went
  // to queue 1 at LBA 1048576, far past the 4096 sectors of the disk.
  EXPECT_EQ(U16(log.data() + 8), 1u);
  EXPECT_EQ(U64(log.data() + 16), 1u << 20);
}

TEST(NvmeLogs, LogPageOffsets) {
  dev::NvmeConfig config;
  config.critical_warning = 0x02;
  Rig rig(config);
  rig.Start(0);
  dev::DmaBuffer whole(4096), part(4096);
  ASSERT_TRUE(rig->GetLogPage(0x02, 128, whole).ok());
  Command c{nvme_client::kGetLogPage};
  c.nsid = 0xFFFFFFFF;
  c.prp1 = part.physical();
  // The dword count sits in the upper half and is zero-based, so 7 asks for 8 dwords, the 32 bytes
  // compared below.
  c.cdw10 = 7u << 16 | 0x02;  // 8 dwords
  // CDW12 is a byte offset into the page, so the reply must equal bytes 112 to 143 of the full
  // copy.
  c.cdw12 = 112;
  ASSERT_TRUE(rig->Run(0, c).ok());
  EXPECT_EQ(memcmp(part.data(), whole.data() + 112, 32), 0);
  c.cdw12 = 2;  // not dword aligned
  EXPECT_EQ(rig->Run(0, c).sc(), 0x02);
  c.cdw12 = 1024;  // past the page
  EXPECT_EQ(rig->Run(0, c).sc(), 0x02);
}

TEST(NvmeLogs, SmartLogPerNamespaceNeedsTheCapability) {
  dev::NvmeConfig config;
  // With no log page attributes set, a SMART request for namespace 1 is an invalid field, while
  // the controller-wide request still works.
  config.lpa = 0;
  Rig rig(config);
  rig.Start(0);
  dev::DmaBuffer log(4096);
  EXPECT_EQ(rig->GetLogPage(0x02, 128, log, 1).sc(), 0x02);
  EXPECT_TRUE(rig->GetLogPage(0x02, 128, log).ok());
}

// One outcome of a sanitize. The fails and ause flags together decide whether reads work
// afterwards: only a failure without ause leaves media access blocked.
struct SanitizeCase {
  const char* what;
  bool fails, ause;
  uint32_t estimate;
  uint16_t sstat;        // at the end
  uint8_t read_after;    // status code of a read afterwards
};
class SanitizeTest : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTest, RunsOverVirtualTime) {
  const SanitizeCase& p = GetParam();
  dev::NvmeConfig config;
  config.sanitize_us = 4'000'000;
  config.sanitize_estimate_s = p.estimate;
  config.sanitize_fails = p.fails;
  Rig rig(config);
  rig.Start(1);
  dev::DmaBuffer buf(4096), log(4096);
  Fill(buf.data(), 4096, 3);
  ASSERT_TRUE(rig->Run(1, rig->WriteCmd(1, 0, 8, buf.physical())).ok());
  // The command completes successfully as soon as the sanitize has started; the erase itself goes
  // on in the background for the configured 4 seconds.
  ASSERT_TRUE(rig->Run(0, SanitizeCmd(p.ause)).ok());
  EXPECT_TRUE(rig.controller().sanitizing());

  // While it runs: media commands and a second sanitize are refused, progress grows.
  EXPECT_EQ(rig->Run(1, rig->ReadCmd(1, 0, 1, buf.physical())).sc(), 0x1D);
  EXPECT_EQ(rig->Run(0, SanitizeCmd(p.ause)).sc(), 0x1D);
  ASSERT_TRUE(rig->GetLogPage(0x81, 0x1F, log).ok());
  EXPECT_EQ(U16(log.data() + 2) & 7, 2u);
  uint16_t early = U16(log.data());
  // The log repeats CDW10 of the sanitize that started the operation, and offset 16 holds the
  // estimated time for a crypto erase.
  EXPECT_EQ(U32(log.data() + 4), SanitizeCmd(p.ause).cdw10);
  EXPECT_EQ(U32(log.data() + 16), p.estimate);
  // The predicate is never true, so Settle runs for its whole time limit. Two of the four virtual
  // seconds pass, and progress, a fraction of 65536, should be near 0x8000. The tolerance of 0x100
  // is about 16 ms, room for the time the commands themselves take.
  rig->Settle([] { return false; }, 2'000'000);
  ASSERT_TRUE(rig->GetLogPage(0x81, 0x1F, log).ok());
  EXPECT_GT(U16(log.data()), early);
  EXPECT_NEAR(U16(log.data()), 0x8000, 0x100);

  // Together with the earlier wait this makes 4.1 seconds, just past the configured end.
  rig->Settle([] { return false; }, 2'100'000);
  EXPECT_FALSE(rig.controller().sanitizing());
  ASSERT_TRUE(rig->GetLogPage(0x81, 0x1F, log).ok());
  // The low bits give the result, 1 for success and 3 for failure; bit 8 in 0x101 reports that the
  // data was erased globally.
  EXPECT_EQ(U16(log.data() + 2), p.sstat) << p.what;
  EXPECT_EQ(Zero(rig.store(), 0, 8), !p.fails) << p.what;
  EXPECT_EQ(rig->Run(1, rig->ReadCmd(1, 0, 1, buf.physical())).sc(), p.read_after) << p.what;
  // Leaving failure mode without a sanitize is refused only in the restricted mode.
  Command exit{nvme_client::kSanitize};
  exit.cdw10 = 1;
  EXPECT_EQ(rig->Run(0, exit).sc(), p.read_after == 0x1C ? 0x1C : 0x00) << p.what;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SanitizeTest,
    testing::Values(SanitizeCase{"done", false, true, 4, 0x101, 0x00},
                    SanitizeCase{"done, no estimate", false, false, 0xFFFFFFFF, 0x101, 0x00},
                    SanitizeCase{"failed, restricted", true, false, 4, 3, 0x1C},
                    SanitizeCase{"failed, unrestricted", true, true, 4, 3, 0x00}));

TEST(NvmeErase, FormatNvmWithCryptoEraseErases) {
  dev::NvmeConfig config;
  Rig rig(config, {Disk{1, 256, 4096}});
  rig.Start(1);
  dev::DmaBuffer buf(4096);
  Fill(buf.data(), 4096, 1);
  ASSERT_TRUE(rig->Run(1, rig->WriteCmd(1, 7, 1, buf.physical())).ok());
  Command format{nvme_client::kFormatNvm};
  format.nsid = 1;
  // The secure erase setting occupies bits 9 to 11 and the format index the low bits, so one CDW10
  // value carries both.
  format.cdw10 = 2u << 9;  // SES 2, LBA format 0
  ASSERT_TRUE(rig->Run(0, format).ok());
  EXPECT_TRUE(Zero(rig.store(), 7, 1));
  format.cdw10 = 2u << 9 | 1;  // a format the namespace does not have
  Completion bad = rig->Run(0, format);
  EXPECT_EQ(bad.sct(), 1);
  EXPECT_EQ(bad.sc(), 0x0A);
  // Secure erase setting 3 is reserved, so it is rejected as an invalid field, a generic status,
  // unlike the command-specific one for a bad format.
  format.cdw10 = 3u << 9;
  EXPECT_EQ(rig->Run(0, format).sc(), 0x02);
}

// When completes is false, want_status is not looked at. Bogus CID and SQID cases expect status 0
// because only the identity in the completion is altered.
struct FaultCase {
  const char* what;
  dev::NvmeCommandFault fault;
  int command;  // 0 read of LBA 5, 1 Identify, 2 Create CQ 2, 3 Delete SQ 1, 4 Set Features 7, 5 Sanitize
  uint16_t want_status;  // status half-word (without phase)
  bool completes;
};

dev::NvmeCommandFault StatusFault(int queue, int opcode, uint8_t sct, uint8_t sc, bool dnr) {
  dev::NvmeCommandFault f;
  f.queue = queue;
  f.opcode = opcode;
  f.sct = sct;
  f.sc = sc;
  f.dnr = dnr;
  return f;
}
// The fault is tied to LBA 5 on the I/O queues. A command is hit when its range covers that block,
// as a read of LBAs 4 to 7 does.
dev::NvmeCommandFault ActionFault(dev::NvmeFaultAction action, uint16_t value = 0, uint64_t delay = 0) {
  dev::NvmeCommandFault f;
  f.queue = dev::NvmeCommandFault::kAnyIoQueue;
  f.lba = 5;
  f.action = action;
  f.value = value;
  f.delay_us = delay;
  return f;
}
// Bit 0 is left clear for the phase tag. For example, St(2, 0x81, true) is 0x102 | 0x400 | 0x8000,
// which gives 0x8502.
constexpr uint16_t St(uint8_t sct, uint8_t sc, bool dnr = false) { return uint16_t(sc << 1 | sct << 9 | (dnr ? 0x8000 : 0)); }

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, ShowsOnTheWire) {
  const FaultCase& p = GetParam();
  Rig rig;
  rig.Start(0);
  ASSERT_TRUE(rig->SetFeatures(0x07, 3u << 16 | 3u).ok());
  ASSERT_TRUE(rig->CreateCq(1, 16, 0).ok());
  ASSERT_TRUE(rig->CreateSq(1, 16, 1).ok());
  // The fault is added after the queues exist; earlier, a case aimed at Set Features or Create CQ
  // would hit the setup commands instead.
  rig.controller().AddFault(p.fault);
  dev::DmaBuffer buf(4096), ring(4096);
  Command c;
  uint16_t q = 0;
  switch (p.command) {
    case 0: c = rig->ReadCmd(1, 4, 4, buf.physical()), q = 1; break;
    case 1: c = Command{nvme_client::kIdentify}, c.prp1 = buf.physical(), c.cdw10 = 1; break;
    // The queue size is zero-based, so 15 means 16 entries, and CDW11 marks the ring as
    // contiguous. Queue 2 is within the four pairs requested above.
    case 2: c = Command{nvme_client::kCreateCq}, c.prp1 = ring.physical(), c.cdw10 = 15u << 16 | 2, c.cdw11 = 1; break;
    case 3: c = Command{nvme_client::kDeleteSq}, c.cdw10 = 1; break;
    case 4: c = Command{nvme_client::kSetFeatures}, c.cdw10 = 7; break;
    case 5: c = SanitizeCmd(true); break;
  }
  uint16_t cid = rig->Submit(q, c);
  // Waits a fixed 50 ms of virtual time instead of waiting for the completion, since a dropped one
  // never arrives.
  rig->Settle([] { return false; }, 50'000);
  rig->Reap(q);
  const auto& seen = rig->queue(q).seen;
  if (!p.completes) {
    EXPECT_EQ(rig->Find(q, cid), nullptr) << p.what;
    EXPECT_EQ(rig.controller().outstanding(), 1u) << p.what;
    return;
  }
  ASSERT_FALSE(seen.empty()) << p.what;
  // Takes the newest completion rather than looking it up by CID, because a bogus CID would not
  // match the submitted one.
  const Completion& got = seen.back();
  EXPECT_EQ(got.status, p.want_status) << p.what;
  bool bogus_cid = p.fault.action == dev::NvmeFaultAction::kBogusCid;
  EXPECT_EQ(got.cid, bogus_cid ? p.fault.value : cid) << p.what;
  EXPECT_EQ(got.sqid, p.fault.action == dev::NvmeFaultAction::kBogusSqid ? p.fault.value : q) << p.what;
  // A status fault hits once: the same command passes afterwards.
  if (p.fault.action == dev::NvmeFaultAction::kStatus && p.command <= 2) {
    EXPECT_TRUE(rig->Run(q, c).ok()) << p.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FaultTest,
    testing::Values(
        FaultCase{"read: media error with DNR", StatusFault(-2, 2, 2, 0x81, true), 0, St(2, 0x81, true), true},
        FaultCase{"read: generic retryable", StatusFault(-2, 2, 0, 0x04, false), 0, St(0, 0x04), true},
        FaultCase{"read: command specific", StatusFault(1, -1, 1, 0x80, false), 0, St(1, 0x80), true},
        FaultCase{"identify fails", StatusFault(0, 6, 0, 0x06, true), 1, St(0, 0x06, true), true},
        FaultCase{"create fails", StatusFault(0, 5, 1, 0x01, true), 2, St(1, 0x01, true), true},
        FaultCase{"delete fails", StatusFault(0, 0, 1, 0x01, false), 3, St(1, 0x01), true},
        FaultCase{"features fail", StatusFault(0, 9, 0, 0x02, false), 4, St(0, 0x02), true},
        FaultCase{"sanitize in progress", StatusFault(0, 0x84, 0, 0x1D, false), 5, St(0, 0x1D), true},
        FaultCase{"sanitize failed", StatusFault(0, 0x84, 0, 0x1C, false), 5, St(0, 0x1C), true},
        FaultCase{"sanitize refused 0x0B", StatusFault(0, 0x84, 1, 0x0B, false), 5, St(1, 0x0B), true},
        FaultCase{"sanitize refused 0x10", StatusFault(0, 0x84, 1, 0x10, false), 5, St(1, 0x10), true},
        FaultCase{"sanitize refused 0x11", StatusFault(0, 0x84, 1, 0x11, false), 5, St(1, 0x11), true},
        FaultCase{"sanitize refused 0x23", StatusFault(0, 0x84, 1, 0x23, false), 5, St(1, 0x23), true},
        FaultCase{"completion never posted", ActionFault(dev::NvmeFaultAction::kDrop), 0, 0, false},
        FaultCase{"bogus CID", ActionFault(dev::NvmeFaultAction::kBogusCid, 0x7777), 0, 0, true},
        FaultCase{"bogus SQID", ActionFault(dev::NvmeFaultAction::kBogusSqid, 9), 0, 0, true}));

TEST(NvmeFaults, DelaySkipAndCount) {
  Rig rig;
  rig.Start(1);
  dev::NvmeCommandFault slow = ActionFault(dev::NvmeFaultAction::kDelay, 0, 30'000);
  // Of the four reads, the first is let through, the next two are delayed, and the fourth finds
  // the count used up.
  slow.skip = 1;
  slow.count = 2;
  rig.controller().AddFault(slow);
  dev::DmaBuffer buf(4096);
  std::vector<kern::Micros> took;
  for (int i = 0; i < 4; ++i) {
    kern::Micros start = rig->loop().Now();
    ASSERT_TRUE(rig->Run(1, rig->ReadCmd(1, 5, 1, buf.physical())).ok());
    took.push_back(rig->loop().Now() - start);
  }
  EXPECT_LT(took[0], 1000u);
  EXPECT_GE(took[1], 30'000u);
  EXPECT_GE(took[2], 30'000u);
  EXPECT_LT(took[3], 1000u);
  // Commands that do not cover the LBA are never hit.
  rig.controller().ClearFaults();
  rig.controller().AddFault(ActionFault(dev::NvmeFaultAction::kDrop));
  // The read covers LBAs 6 to 9 and so just misses block 5; had the drop applied, it would never
  // complete.
  EXPECT_TRUE(rig->Run(1, rig->ReadCmd(1, 6, 4, buf.physical())).ok());
}

}  // namespace
}  // namespace nvme_test
