// Bring-up: registers, ready delay, doorbell stride, Identify and features.
#include <algorithm>
#include <cstring>
#include <string>

#include "nvme_rig.h"

namespace nvme_test {
namespace {
using nvme_client::Command;
using nvme_client::Completion;

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

struct RegisterCase {
  uint8_t timeout, dstrd, mpsmin;
};
class RegisterTest : public testing::TestWithParam<RegisterCase> {};

// CAP carries the settable fields, RDY rises only after the ready delay, and the admin queue
// works through doorbells at the advertised stride.
TEST_P(RegisterTest, ReadyAfterTheDelayAndDoorbellsAtTheStride) {
  dev::NvmeConfig config;
  config.timeout = GetParam().timeout;
  config.dstrd = GetParam().dstrd;
  config.mpsmin = GetParam().mpsmin;
  config.mqes = 255;
  config.ready_us = 3000;
  Rig rig(config);
  uint64_t cap = rig->Read64(nvme_client::kCap);
  EXPECT_EQ(cap & 0xFFFF, 255u);
  EXPECT_EQ((cap >> 16) & 1, 1u);  // CQR
  EXPECT_EQ((cap >> 24) & 0xFF, GetParam().timeout);
  EXPECT_EQ((cap >> 32) & 0xF, GetParam().dstrd);
  EXPECT_EQ((cap >> 37) & 1, 1u);  // NVM command set
  EXPECT_EQ((cap >> 48) & 0xF, GetParam().mpsmin);
  EXPECT_EQ(rig->Read32(nvme_client::kVs), 0x00010300u);
  EXPECT_EQ(rig->Stride(), 4u << GetParam().dstrd);

  rig->Write32(nvme_client::kCc, 0);
  ASSERT_TRUE(rig->Enable(16, 2900) == false);  // not yet ready 2.9 ms after EN
  EXPECT_TRUE(rig->Settle([&] { return rig->Ready(); }, 200));
  EXPECT_EQ(rig->loop().Now(), 3000u);
  dev::DmaBuffer data(4096);
  EXPECT_TRUE(rig->Identify(1, 0, data).ok());
  EXPECT_EQ(rig.controller().counters().cq.at(0).doorbells, 1u);
}

INSTANTIATE_TEST_SUITE_P(Caps, RegisterTest,
                         testing::Values(RegisterCase{0, 0, 0}, RegisterCase{20, 2, 0}, RegisterCase{4, 3, 0}));

TEST(NvmeStart, IdentifyReportsTheControllerAndItsNamespaces) {
  dev::NvmeConfig config;
  config.serial = "SER123";
  config.model = "Model X";
  config.firmware = "FW9";
  config.rab = 3;
  config.mdts = 4;
  config.nn = 3;
  config.fuses = 1;
  config.lpa = 1;
  config.sanicap = 3;
  config.fna = 4;
  Rig rig(config, {Disk{1, 1000, 512}, Disk{3, 500, 4096}});
  rig.Start(0);
  dev::DmaBuffer id(4096);
  ASSERT_TRUE(rig->Identify(1, 0, id).ok());
  const uint8_t* d = id.data();
  EXPECT_EQ(U16(d + 0), 0x1D0Fu);  // VID
  EXPECT_EQ(U16(d + 2), 0x1D0Fu);  // SSVID
  EXPECT_EQ(Text(d + 4, 20), "SER123              ");
  EXPECT_EQ(Text(d + 24, 7), "Model X");
  EXPECT_EQ(Text(d + 64, 8), "FW9     ");
  EXPECT_EQ(d[72], 3);   // RAB
  EXPECT_EQ(d[77], 4);   // MDTS
  EXPECT_EQ(U32(d + 80), 0x00010300u);
  EXPECT_EQ(d[261], 1);  // LPA
  EXPECT_EQ(U32(d + 328), 3u);  // SANICAP
  EXPECT_EQ(d[512], 0x66);
  EXPECT_EQ(d[513], 0x44);
  EXPECT_EQ(U32(d + 516), 3u);  // NN
  EXPECT_EQ(U16(d + 522), 1u);  // FUSES
  EXPECT_EQ(d[524], 4);  // FNA
  EXPECT_EQ(d[525], 1);  // VWC

  struct {
    uint32_t nsid;
    uint64_t size;
    unsigned lbads;
  } active[] = {{1, 1000, 9}, {3, 500, 12}};
  for (const auto& a : active) {
    memset(id.data(), 0xAA, 4096);
    ASSERT_TRUE(rig->Identify(0, a.nsid, id).ok());
    EXPECT_EQ(U64(d + 0), a.size) << a.nsid;
    EXPECT_EQ(d[26] & 0xF, 0);  // FLBAS
    EXPECT_EQ((U32(d + 128) >> 16) & 0xFF, a.lbads) << a.nsid;
    EXPECT_EQ(U16(d + 128), 0u);  // no metadata
  }
  // Namespace 2 is inactive: zeroes; 0 and above NN are invalid; an unknown CNS is a bad field.
  memset(id.data(), 0xAA, 4096);
  ASSERT_TRUE(rig->Identify(0, 2, id).ok());
  EXPECT_TRUE(std::all_of(d, d + 4096, [](uint8_t b) { return b == 0; }));
  for (uint32_t nsid : {0u, 4u, 0xFFFFFFFFu}) EXPECT_EQ(rig->Identify(0, nsid, id).sc(), 0x0B) << nsid;
  EXPECT_EQ(rig->Identify(0x1F, 0, id).sc(), 0x02);
}

TEST(NvmeStart, InactiveNamespaceCanBeAnsweredInvalid) {
  dev::NvmeConfig config;
  config.nn = 2;
  config.inactive_nsid_invalid = true;
  Rig rig(config, {Disk{2, 64, 512}});
  rig.Start(0);
  dev::DmaBuffer id(4096);
  Completion c = rig->Identify(0, 1, id);
  EXPECT_EQ(c.sct(), 0);
  EXPECT_EQ(c.sc(), 0x0B);
  EXPECT_TRUE(rig->Identify(0, 2, id).ok());
}

TEST(NvmeStart, FeaturesFollowTheStandard) {
  dev::NvmeConfig config;
  config.max_io_queues = 4;
  Rig rig(config, {Disk{}});
  rig.Start(0);
  // Number of Queues grants up to the limit, and fixes the ids Create accepts.
  Completion q = rig->SetFeatures(0x07, 7u << 16 | 7u);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.dw0, 3u << 16 | 3u);
  EXPECT_EQ(rig->GetFeatures(0x07).dw0, 3u << 16 | 3u);
  EXPECT_EQ(rig->SetFeatures(0x07, 0xFFFF).sc(), 0x02);
  EXPECT_TRUE(rig->CreateCq(4, 16, 0).ok());
  Completion beyond = rig->CreateCq(5, 16, 0);
  EXPECT_EQ(beyond.sct(), 1);
  EXPECT_EQ(beyond.sc(), 0x01);
  EXPECT_EQ(rig->SetFeatures(0x07, 0).sc(), 0x0C);  // after I/O queues exist: sequence error

  ASSERT_TRUE(rig->SetFeatures(0x01, 0x03020103).ok());
  EXPECT_EQ(rig->GetFeatures(0x01).dw0, 0x03020103u);
  ASSERT_TRUE(rig->SetFeatures(0x08, 80u << 8 | 16u).ok());
  EXPECT_EQ(rig->GetFeatures(0x08).dw0, 80u << 8 | 16u);

  dev::DmaBuffer ranges(4096);
  EXPECT_EQ(rig->GetFeatures(0x03, 1, &ranges).sc(), 0x02);  // no LBA range list: Invalid Field
  EXPECT_EQ(rig->GetFeatures(0x42).sc(), 0x02);
  Completion saved = rig->SetFeatures(0x80000001u, 0);
  EXPECT_EQ(saved.sct(), 1);
  EXPECT_EQ(saved.sc(), 0x0D);
  Command unknown{0x7F};
  EXPECT_EQ(rig->Run(0, unknown).sc(), 0x01);
}

TEST(NvmeStart, LbaRangeListCarriesTypeAndAttributes) {
  dev::DiskStore store(2048, 512);
  dev::NvmeConfig config;
  dev::NvmeNamespaceConfig ns;
  ns.store = &store;
  ns.has_ranges = true;
  ns.ranges = {{2, 0x02, 0, 100}, {1, 0x01, 100, 0}};  // hidden RAID range, writable file system
  config.namespaces.push_back(ns);
  nvme_client::Client host(config);
  ASSERT_TRUE(host.Enable());
  dev::DmaBuffer list(4096);
  Completion c = host.GetFeatures(0x03, 1, &list);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.dw0, 1u);  // two entries, 0-based
  const uint8_t* e = list.data();
  EXPECT_EQ(e[0], 2);
  EXPECT_EQ(e[1], 0x02);
  EXPECT_EQ(U64(e + 24), 99u);
  EXPECT_EQ(e[64], 1);
  EXPECT_EQ(e[65], 0x01);
  EXPECT_EQ(U64(e + 64 + 16), 100u);
  EXPECT_EQ(U64(e + 64 + 24), 2048u - 100 - 1);
  EXPECT_EQ(host.GetFeatures(0x03, 2, &list).sc(), 0x0B);

  // The host may replace the list: one read-only cache range.
  memset(list.data(), 0, 4096);
  list.data()[0] = 3;
  uint64_t first = 5, last = 9;
  memcpy(list.data() + 16, &first, 8);
  memcpy(list.data() + 24, &last, 8);
  Command set{nvme_client::kSetFeatures};
  set.nsid = 1;
  set.prp1 = list.physical();
  set.cdw10 = 0x03;
  set.cdw11 = 0;  // one entry
  ASSERT_TRUE(host.Run(0, set).ok());
  memset(list.data(), 0xEE, 4096);
  c = host.GetFeatures(0x03, 1, &list);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.dw0, 0u);
  EXPECT_EQ(e[0], 3);
  EXPECT_EQ(e[1], 0);
  EXPECT_EQ(U64(e + 16), 5u);
  EXPECT_EQ(U64(e + 24), 9u);
}

// Asynchronous event requests are held, up to AERL + 1; a reset drops them without counting
// them as lost commands.
TEST(NvmeStart, AsyncEventRequestsAreHeld) {
  dev::NvmeConfig config;
  config.aerl = 1;
  Rig rig(config);
  rig.Start(0);
  uint16_t held[2];
  for (uint16_t& cid : held) cid = rig->Submit(0, Command{nvme_client::kAsyncEvent});
  Completion over = rig->Run(0, Command{nvme_client::kAsyncEvent});
  EXPECT_EQ(over.sct(), 1);
  EXPECT_EQ(over.sc(), 0x05);
  for (uint16_t cid : held) EXPECT_EQ(rig->Find(0, cid), nullptr);
  EXPECT_EQ(rig.controller().outstanding(), 2u);
  ASSERT_TRUE(rig->Disable());
  EXPECT_EQ(rig.controller().outstanding(), 0u);
  EXPECT_EQ(rig.controller().counters().dropped, 0u);
}

}  // namespace
}  // namespace nvme_test
