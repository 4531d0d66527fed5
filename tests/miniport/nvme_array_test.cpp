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
#include "tv/nvme_io.h"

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

// A request whose data list the members' PRPs cannot describe (an entry boundary inside a member
// transfer that is not on a page) is refused alone: nothing reaches a member, no element is
// failed for it, and the array serves the next request. Boundaries on the 64 KiB units never lie
// inside a member transfer, so such lists go whatever their entries' offsets.
TEST(NVMeArrayLists, AListThePrpsCannotDescribeIsRefusedAndNoMemberFails) {
  RigOptions o;
  o.processors = 4;
  o.disks = 1;
  for (int i = 0; i < 3; i++) o.nvme.push_back(nvmetest::Controller("nvme" + std::to_string(i)));
  ArraySpec raid0;
  raid0.spans = 3, raid0.drives = {2, 3, 4}, raid0.dataSectors = (4u << 20) / 512;
  o.arrays = {raid0};
  nvmetest::NVMeRig nv(o);
  Rig& rig = nv.rig();
  ASSERT_NE(rig.ArrayLun(1), nullptr);
  ASSERT_TRUE(TV_HW_CMN_IsNVMeLogicalDevice(1));

  struct Case {
    const char* name;
    uint32_t entryBytes, offset;  // list entries of this length over a buffer this far into a page
    uint64_t lba;
    uint32_t sectors;
    bool goes;
  };
  const Case cases[] = {
      {"three-sector entries", 1536, 0, 0, 8192, false},
      {"pages one sector into a page", 4096, 512, 0, 384, false},
      {"two-page entries", 8192, 0, 64, 640, true},
      {"units one sector into a page", 65536, 512, 128, 384, true},
  };
  const uint32_t maxBytes = 8192 * 512;
  uint8_t* buffer = nv.Buffer(maxBytes + 4096);
  uint8_t seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t bytes = c.sectors * 512;
    uint8_t* data = buffer + c.offset;
    nvmetest::Fill(data, bytes, seed);
    nvmetest::Child write(nvmetest::Kind::Top, 1, TV_IOC_WRITE, c.lba, c.sectors, nullptr, 0);
    std::vector<std::unique_ptr<TV_SglSegment>> segments;
    TV_SglSegment* list = &write->SgList;
    for (uint32_t done = 0; done < bytes;) {
      if (list->EntryCount == TV_SGL_ENTRIES) {
        segments.push_back(std::make_unique<TV_SglSegment>());
        list->pNext = segments.back().get();
        list = list->pNext;
      }
      TV_SglEntry& e = list->Entries[list->EntryCount++];
      e.Address = reinterpret_cast<uintptr_t>(data + done);
      e.Length = std::min(c.entryBytes, bytes - done);
      done += e.Length;
    }
    uint64_t writesBefore = 0;
    for (uint32_t d = 2; d <= 4; d++) writesBefore += rig.Disk(d).counters().writes;
    nv.Run([&] { TV_PerformIoNVMe(write.get()); }, DISPATCH_LEVEL, 1);
    ASSERT_TRUE(nv.RunUntil([&] { return write.completions == 1; }));
    rig.loop().RunFor(500'000);  // element reports and their commit would come meanwhile
    uint64_t writesAfter = 0;
    for (uint32_t d = 2; d <= 4; d++) writesAfter += rig.Disk(d).counters().writes;
    if (c.goes) {
      EXPECT_EQ(write.status, TV_STATUS_SUCCESS);
      std::vector<uint8_t> back(bytes);
      ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), c.lba, c.sectors, back.data()).ok());
      EXPECT_EQ(memcmp(back.data(), data, bytes), 0);
    } else {
      EXPECT_EQ(write.status, TV_STATUS_REFUSED);
      EXPECT_EQ(writesAfter, writesBefore) << "a member saw the refused request";
    }
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->State, TV_LD_NORMAL);
    for (uint32_t span = 0; span < 3; span++)
      EXPECT_EQ(array->SpanTable[span][0].Flags & TV_ELEMENT_MISSING_MASK, 0u) << "element " << span;
    // The array still serves a plain request.
    std::vector<uint8_t> one(512, seed), got(512);
    ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(1), 9000, 1, one.data()).ok());
    ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), 9000, 1, got.data()).ok());
    EXPECT_EQ(got, one);
    seed += 11;
  }
}

// A mirror whose first member is an NVMe namespace takes the NVMe path with its SATA member too,
// whose completions come from the SATA port's DPC under the interrupt lock. A read meeting a medium
// error on the SATA copy is served from the NVMe copy and the SATA sector is written again; the
// rewrite's completion posts its event under the interrupt lock, which it takes itself, so it must
// not run inside the port's DPC. The reads succeed, nothing takes the lock twice, the sectors are
// rewritten and the data reads back.
TEST(MixedMemberArrays, AMirrorOnTheNVMePathRepairsItsSATACopy) {
  RigOptions o;
  o.disks = 1;
  o.nvme = {nvmetest::Controller("nvme0")};
  o.nvme[0].namespaces[0].mib = 64;
  ArraySpec mirror;  // 16 MiB: the host is shown arrays from 10 MiB
  mirror.copies = 2, mirror.drives = {2, 1}, mirror.dataSectors = (16u << 20) / 512;
  o.arrays = {mirror};
  nvmetest::NVMeRig nv(o);
  Rig& rig = nv.rig();
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  ASSERT_TRUE(TV_HW_CMN_IsNVMeLogicalDevice(1));
  constexpr uint32_t kBytes = 64 * 512;
  uint8_t* data = nv.Buffer(kBytes);  // page-aligned, as requests' buffers are
  uint8_t* back = nv.Buffer(kBytes);
  nvmetest::Fill(data, kBytes, 7);
  ASSERT_TRUE(rig.host().Write(*lun, 256, 64, data).ok());
  const uint64_t at = rig.Place(*rig.Array(1), 256).memberLba;
  rig.Disk(1).AddMediumError({at, 64, dev::FaultOp::kRead});
  // The copies take turns: one of two reads goes to the SATA copy first.
  for (int i = 0; i < 2; i++) {
    memset(back, 0, kBytes);
    ASSERT_TRUE(rig.host().Read(*lun, 256, 64, back).ok()) << "read " << i;
    EXPECT_EQ(memcmp(back, data, kBytes), 0) << "read " << i;
  }
  EXPECT_TRUE(rig.Disk(1).medium_errors().empty()) << "the SATA copy was written again";
  std::vector<uint8_t> copy(kBytes);
  rig.Disk(1).Peek(at, 64, copy.data());
  EXPECT_EQ(memcmp(copy.data(), data, kBytes), 0);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, TV_LD_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Sectors, NVMeArraysTest, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Sector" + std::to_string(i.param); });

}  // namespace
}  // namespace iotest
