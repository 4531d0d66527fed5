// Arrays on NVMe namespaces on the miniport rig: host requests enter the NVMe fast path from
// BuildIo on four processors at once (a threaded loop), the member images hold the data where the
// address maps put it, and every request completes exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "hw/common.h"
#include "io_fixture.h"
#include "nvme_fixture.h"
#include "storport/port.h"

namespace iotest {
namespace {

// Four controllers of one namespace each (rig drives 2 .. 5 behind the one SATA disk), with a
// RAID0 over the first two, a RAID1 over the last two and a RAID10 over all four.
RigOptions NVMeArrays(uint32_t sector) {
  RigOptions o;
  o.processors = 4;
  o.disks = 1;
  for (int i = 0; i < 4; i++) o.nvme.push_back(nvmetest::Controller("nvme" + std::to_string(i), "msix=4", sector));
  const uint64_t data = (4u << 20) / sector;
  ArraySpec raid0, raid1, raid10;
  raid0.handle = 1, raid0.spans = 2, raid0.drives = {2, 3}, raid0.dataSectors = data;
  raid1.handle = 2, raid1.copies = 2, raid1.drives = {4, 5}, raid1.dataSectors = data;
  raid10.handle = 3, raid10.spans = 2, raid10.copies = 2, raid10.drives = {2, 3, 4, 5}, raid10.dataSectors = data;
  o.arrays = {raid0, raid1, raid10};
  return o;
}

// One host request with its own buffer.
struct Io {
  uint32_t handle = 0;
  uint64_t lba = 0;
  uint32_t blocks = 0;
  std::vector<uint8_t> data;
  storport::Request request;
  unsigned completions = 0;
};

// Submits every request before the loop runs, so that the port hands them to BuildIo on all
// processors together, and runs the threaded loop until each has completed.
void RunAll(Rig& rig, std::vector<std::unique_ptr<Io>>& ios, bool write) {
  for (size_t i = 0; i < ios.size(); i++) {
    Io& io = *ios[i];
    storport::Request& r = io.request;
    r = storport::Request{};
    r.address = {TV_PATH_ARRAYS, static_cast<uint8_t>(io.handle + 1), 0};
    r.cdb = ReadWrite(write, i % 2 == 1, io.lba, io.blocks);
    r.data = io.data.data();
    r.data_length = static_cast<uint32_t>(io.data.size());
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    io.completions = 0;
    r.done = [&io](storport::Request&) { io.completions++; };
    rig.adapter().Submit(&r);
  }
  std::vector<storport::Request*> requests;
  for (const auto& io : ios) requests.push_back(&io->request);
  const bool done = rig.RunThreadedUntilCompleted(requests);
  ASSERT_TRUE(done) << "requests left in flight";
  rig.loop().RunFor(1000);  // nothing completes twice meanwhile
  std::set<unsigned> cpus;
  for (const auto& io : ios) {
    EXPECT_EQ(io->completions, 1u) << "array " << io->handle << " lba " << io->lba;
    EXPECT_EQ(SRB_STATUS(io->request.srb_status), SRB_STATUS_SUCCESS) << "array " << io->handle << " lba " << io->lba;
    cpus.insert(io->request.submit_cpu);
  }
  EXPECT_EQ(cpus.size(), 4u) << "BuildIo ran on every processor";
  EXPECT_EQ(rig.adapter().Outstanding(), 0u);
  EXPECT_EQ(OutstandingOnTargets(), 0);
}

class NVMeArraysTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NVMeArraysTest, ConcurrentHostIoReachesTheMembersWhereTheMapsSay) {
  const uint32_t sector = GetParam();
  Rig rig(NVMeArrays(sector));
  for (uint32_t h = 1; h <= 3; h++) {
    ASSERT_NE(rig.ArrayLun(h), nullptr) << "array " << h;
    EXPECT_TRUE(TV_HW_CMN_IsNVMeLogicalDevice(h)) << "array " << h << " takes the NVMe path";
  }
  const uint32_t before = FreeHeapBytes();

  // Each array gets requests in slots of their own (so the order they land in does not matter),
  // of random lengths and offsets that cross the 64 KiB units.
  const uint32_t unit = (64u << 10) / sector, slot = 4 * unit;
  std::mt19937 random(sector);
  std::vector<std::unique_ptr<Io>> ios;
  for (uint32_t h = 1; h <= 3; h++) {
    for (uint32_t n = 0; n < 16; n++) {
      auto io = std::make_unique<Io>();
      io->handle = h;
      io->blocks = 1 + random() % (2 * unit);
      io->lba = n * slot + random() % (slot - io->blocks + 1);
      io->data.resize(size_t{io->blocks} * sector);
      nvmetest::Fill(io->data.data(), io->data.size(), static_cast<uint8_t>(h * 16 + n));
      ios.push_back(std::move(io));
    }
  }
  RunAll(rig, ios, true);

  // Every sector lies on each copy of its span at the map's member sector.
  std::vector<uint8_t> got(sector);
  for (const auto& io : ios) {
    const ArraySpec& a = *rig.Array(io->handle);
    for (uint32_t i = 0; i < io->blocks; i++) {
      const Placement p = rig.Place(a, io->lba + i);
      for (uint32_t c = 0; c < a.copies; c++) {
        rig.Disk(a.drives[p.span * a.copies + c]).Peek(p.memberLba, 1, got.data());
        ASSERT_EQ(memcmp(got.data(), io->data.data() + size_t{i} * sector, sector), 0)
            << "array " << io->handle << " sector " << io->lba + i << " copy " << c;
      }
    }
  }

  // Read back concurrently; the mirror reads spread over both copies.
  uint64_t mirrorReads[2];
  for (int c = 0; c < 2; c++) mirrorReads[c] = rig.Disk(4 + c).counters().reads;
  std::vector<std::vector<uint8_t>> written;
  for (auto& io : ios) {
    written.push_back(io->data);
    std::fill(io->data.begin(), io->data.end(), 0xEE);
  }
  RunAll(rig, ios, false);
  for (size_t i = 0; i < ios.size(); i++)
    EXPECT_TRUE(ios[i]->data == written[i]) << "array " << ios[i]->handle << " lba " << ios[i]->lba;
  for (int c = 0; c < 2; c++) EXPECT_GT(rig.Disk(4 + c).counters().reads, mirrorReads[c]) << "copy " << c;
  EXPECT_EQ(FreeHeapBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Sectors, NVMeArraysTest, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Sector" + std::to_string(i.param); });

}  // namespace
}  // namespace iotest
