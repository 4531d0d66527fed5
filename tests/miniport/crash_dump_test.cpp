// The crash-dump instance on the rig: loaded with the normal instance's dump pointers, it finds
// the controllers again, runs polled, and a dump written to a mirror on SATA members and to one on
// NVMe members lands where the address maps say; after the restart the host reads it back.
#include <gtest/gtest.h>

#include <vector>

#include "io_fixture.h"
#include "nvme_fixture.h"
#include "miniport/miniport.h"
#include "storport/port.h"
#include "tv/init.h"

namespace iotest {
namespace {

// Two SATA disks (drives 1, 2) and two NVMe controllers (drives 3, 4): a mirror on each pair.
RigOptions MirrorsOnSataAndNVMe(uint32_t sector) {
  RigOptions o;
  o.disks = 2;
  o.sectorSize = sector;
  o.diskMiB = 16;
  for (int i = 0; i < 2; i++) {
    NVMeSpec n;
    n.name = "nvme" + std::to_string(i);
    n.namespaces[0].sector = sector;
    o.nvme.push_back(n);
  }
  ArraySpec sata, nvme;
  sata.handle = 1, sata.copies = 2, sata.drives = {1, 2};
  nvme.handle = 2, nvme.copies = 2, nvme.drives = {3, 4};
  o.arrays = {sata, nvme};
  return o;
}

// One request to the dump adapter, polled to its end.
uint8_t DumpIo(storport::Adapter& dump, uint32_t handle, bool write, uint64_t lba, uint32_t blocks, uint8_t* data,
               uint32_t bytes) {
  storport::Request r;
  r.address = {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0};
  r.cdb = ReadWrite(write, false, lba, blocks);
  r.data = data;
  r.data_length = bytes;
  r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
  dump.Submit(&r);
  EXPECT_TRUE(dump.Poll([&r] { return r.completed; })) << "never completed";
  return SRB_STATUS(r.srb_status);
}

// After the restart the normal instance reads each array's dump back.
void ExpectDumpsReadBack(Rig& rig, uint64_t lba, uint32_t blocks, const std::vector<std::vector<uint8_t>>& written) {
  for (uint32_t handle : {1u, 2u}) {
    const host::Lun* lun = rig.ArrayLun(handle);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> back(written[handle - 1].size());
    ASSERT_TRUE(rig.host().Read(*lun, lba, blocks, back.data()).ok()) << "array " << handle;
    EXPECT_EQ(back, written[handle - 1]) << "array " << handle;
  }
}

class CrashDump : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CrashDump, ADumpToMirrorsOnSataAndNVMeMembersLandsWhereTheMapsSayAndReadsBackAfterTheRestart) {
  const uint32_t sector = GetParam();
  Rig rig(MirrorsOnSataAndNVMe(sector));
  ASSERT_NE(rig.ArrayLun(1), nullptr);
  ASSERT_NE(rig.ArrayLun(2), nullptr);
  storport::Adapter* dump = storport::Port::Of(rig.server()).LoadDumpInstance(rig.adapter());
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(TV_DumpMode, 1u);

  // A dump crosses a 64 KiB unit: blocks from just before one to past it.
  const uint32_t unit = (64u << 10) / sector, blocks = unit + 8;
  const uint64_t lba = 3 * unit - 4;
  std::vector<std::vector<uint8_t>> written;
  for (uint32_t handle : {1u, 2u}) {
    SCOPED_TRACE(handle);
    written.emplace_back(size_t{blocks} * sector);
    std::vector<uint8_t>& data = written.back();
    nvmetest::Fill(data.data(), data.size(), static_cast<uint8_t>(handle + sector / 512));
    ASSERT_EQ(DumpIo(*dump, handle, true, lba, blocks, data.data(), static_cast<uint32_t>(data.size())),
              SRB_STATUS_SUCCESS);
    const ArraySpec& a = *rig.Array(handle);
    std::vector<uint8_t> member(sector);
    for (uint32_t i = 0; i < blocks; i++) {
      const Placement p = rig.Place(a, lba + i);
      for (uint32_t drive : a.drives) {
        rig.Disk(drive).Peek(p.memberLba, 1, member.data());
        ASSERT_TRUE(std::equal(member.begin(), member.end(), data.begin() + size_t{i} * sector))
            << "drive " << drive << " sector " << lba + i;
      }
    }
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(DumpIo(*dump, handle, false, lba, blocks, back.data(), static_cast<uint32_t>(back.size())),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(back, data) << "read back by the dump instance";
  }

  // The machine restarts (the frozen instance does nothing more, the disks keep what the dump
  // wrote): the normal instance reads the dump. The persistent memory is kept as the normal
  // instance left it before the dump, so its configuration copy is a generation older than the
  // packets the dump instance's start committed to the disks; the arrays come back all the same.
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kStop));
  ExpectDumpsReadBack(rig, lba, blocks, written);
}

INSTANTIATE_TEST_SUITE_P(Sectors, CrashDump, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sector" + std::to_string(info.param); });

// What the dump stack sends when the dump is written: a SYNCHRONIZE CACHE, or the flush function,
// to the dump disk. The dump lay in the NVMe members' volatile write caches (the rig's SATA disks
// have none); the closing flush empties them, so the dump survives the power cut that follows and
// the normal instance reads it back from both mirrors.
struct ClosingFlush {
  const char* name;
  bool function;  // SRB_FUNCTION_FLUSH, else SYNCHRONIZE CACHE (10)
};
class CrashDumpFlush : public ::testing::TestWithParam<ClosingFlush> {};

TEST_P(CrashDumpFlush, TheDumpStacksClosingFlushKeepsTheDumpThroughAPowerCut) {
  Rig rig(MirrorsOnSataAndNVMe(512));
  storport::Adapter* dump = storport::Port::Of(rig.server()).LoadDumpInstance(rig.adapter());
  ASSERT_NE(dump, nullptr);
  constexpr uint32_t kBlocks = 64;
  constexpr uint64_t kLba = 100;
  std::vector<std::vector<uint8_t>> written;
  for (uint32_t handle : {1u, 2u}) {
    SCOPED_TRACE(handle);
    written.emplace_back(size_t{kBlocks} * 512);
    nvmetest::Fill(written.back().data(), written.back().size(), static_cast<uint8_t>(handle + 40));
    ASSERT_EQ(DumpIo(*dump, handle, true, kLba, kBlocks, written.back().data(), kBlocks * 512), SRB_STATUS_SUCCESS);
  }
  for (uint32_t drive : rig.Array(2)->drives) EXPECT_GT(rig.Disk(drive).CachedSectors(), 0u) << drive;
  for (uint32_t handle : {1u, 2u}) {
    SCOPED_TRACE(handle);
    storport::Request r;
    r.address = {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0};
    if (GetParam().function) {
      r.function = SRB_FUNCTION_FLUSH;
    } else {
      r.cdb = Cdb({SCSIOP_SYNCHRONIZE_CACHE}, 10);
    }
    r.srb_flags = SRB_FLAGS_NO_DATA_TRANSFER;
    dump->Submit(&r);
    ASSERT_TRUE(dump->Poll([&r] { return r.completed; }));
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
    for (uint32_t drive : rig.Array(handle)->drives) EXPECT_EQ(rig.Disk(drive).CachedSectors(), 0u) << drive;
  }

  // With the memory kept, as the restart after the dump above.
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
  ExpectDumpsReadBack(rig, kLba, kBlocks, written);
}

const ClosingFlush kClosingFlushes[] = {{"SynchronizeCache", false}, {"FlushFunction", true}};
INSTANTIATE_TEST_SUITE_P(Requests, CrashDumpFlush, ::testing::ValuesIn(kClosingFlushes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iotest
