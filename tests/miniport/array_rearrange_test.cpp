// Arrays rearranged through the management client on the configuration device: two arrays trade
// handles (the host finds each under its new handle, the change survives a power cut, copy links
// follow the moved target, refusals change nothing), on SATA and NVMe members of 512 and 4096-byte
// sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_rig.h"
#include "fixtures/management_client.h"
#include "io_fixture.h"
#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/malloc.h"
#include "tv/drivers.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using fixtures::CommandBlock;
using fixtures::ManagementClient;

constexpr uint64_t kMiB = 1 << 20;

struct Members {
  bool nvme;
  uint32_t sector;
};

std::string Name(const ::testing::TestParamInfo<Members>& info) {
  return std::string(info.param.nvme ? "NVMe" : "SATA") + std::to_string(info.param.sector);
}

// `mirrors` mirrors of `copies` elements, 16 MiB each and 8 MiB more than the one before, over
// drives of their own; NVMe members are one namespace per controller behind one idle SATA disk.
iotest::RigOptions Mirrors(Members m, uint32_t mirrors, uint32_t copies = 2) {
  iotest::RigOptions o;
  o.sectorSize = m.sector;
  o.diskMiB = 16;
  o.diskPreset = "";
  const uint32_t drives = mirrors * copies;
  o.disks = m.nvme ? 1 : drives;
  const uint32_t first = m.nvme ? 2 : 1;
  for (uint32_t i = 0; m.nvme && i < drives; i++) {
    iotest::NVMeSpec c;
    c.name = "nvme" + std::to_string(i);
    c.namespaces[0].sector = m.sector;
    o.nvme.push_back(c);
  }
  for (uint32_t a = 0; a < mirrors; a++) {
    iotest::ArraySpec s;
    s.handle = a + 1, s.copies = copies, s.dataSectors = (16 + 8 * a) * kMiB / m.sector;
    for (uint32_t c = 0; c < copies; c++) s.drives.push_back(first + a * copies + c);
    o.arrays.push_back(s);
  }
  return o;
}

struct RearrangeRig {
  explicit RearrangeRig(const iotest::RigOptions& o) : rig(o), client(std::make_unique<ManagementClient>(rig.host(), "hba0")) {
    rig.host().Rescan("hba0");
  }
  uint32_t Run(const CommandBlock& b) {
    uint64_t generation;
    memcpy(&generation, b.bytes.data() + 8, sizeof generation);
    return client->Write(b).ok() ? TV_STATUS_SUCCESS : client->WriteStatus(generation);
  }
  CommandBlock Block(int32_t command, size_t bytes = 512) { return CommandBlock(command, TV_ConfigGenerationNumber, bytes); }
  static void Entry(CommandBlock& b, size_t at, uint64_t id, uint16_t handle, uint16_t subId) {
    b.U64(at, id).U16(at + 8, handle).U16(at + 10, subId);
  }
  static void ArrayEntry(CommandBlock& b, size_t at, uint32_t handle) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
    Entry(b, at, d->Key.DeviceId, d->Key.DeviceHandle, d->Key.SubId);
  }
  CommandBlock Swap(uint32_t a, uint32_t b) {
    CommandBlock block = Block(40);
    ArrayEntry(block, 32, a);
    ArrayEntry(block, 48, b);
    return block;
  }
  // The host's view once it has enumerated again after the command's bus change.
  void Reenumerate() {
    const unsigned seen = rig.host().enumerations();
    ASSERT_TRUE(rig.loop().RunUntil([&] { return rig.host().enumerations() > seen; }));
  }
  std::vector<uint8_t> HostRead(uint32_t handle, uint64_t lba, uint32_t sectors) {
    const host::Lun* lun = rig.ArrayLun(handle);
    EXPECT_NE(lun, nullptr) << "array " << handle;
    std::vector<uint8_t> data(sectors * rig.SectorOf(1));
    if (lun) {
      EXPECT_TRUE(rig.host().Read(*lun, lba, sectors, data.data()).ok());
    }
    return data;
  }
  void HostWrite(uint32_t handle, uint64_t lba, uint32_t sectors, uint8_t fill) {
    const host::Lun* lun = rig.ArrayLun(handle);
    ASSERT_NE(lun, nullptr) << "array " << handle;
    std::vector<uint8_t> data(sectors * rig.SectorOf(1), fill);
    ASSERT_TRUE(rig.host().Write(*lun, lba, sectors, data.data()).ok());
  }
  iotest::Rig rig;
  std::unique_ptr<ManagementClient> client;
};

uint64_t IdAt(uint32_t handle) {
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  return d ? d->Key.DeviceId : 0;
}

// ---- Handle swap ---------------------------------------------------------------------------------

class HandleSwap : public ::testing::TestWithParam<Members> {};

// Two mirrors of different sizes with the host's data on them trade handles: each record moves to
// the other's slot and carries its new handle, the configuration is committed, the host finds each
// array's size and data under its new handle, and a power cut keeps the swap.
TEST_P(HandleSwap, TheArraysTradeHandlesOnTheHostAndOnTheDisks) {
  RearrangeRig r(Mirrors(GetParam(), 2));
  const uint64_t a = IdAt(1), b = IdAt(2);
  ASSERT_TRUE(a && b);
  r.HostWrite(1, 0, 8, 0xA1);
  r.HostWrite(2, 0, 8, 0xB2);
  const uint64_t sectorsOfA = r.rig.ArrayLun(1)->sectors, sectorsOfB = r.rig.ArrayLun(2)->sectors;
  ASSERT_NE(sectorsOfA, sectorsOfB);
  const uint64_t generation = TV_ConfigGenerationNumber;

  EXPECT_EQ(r.Run(r.Swap(1, 2)), TV_STATUS_SUCCESS);
  EXPECT_EQ(IdAt(1), b);
  EXPECT_EQ(IdAt(2), a);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->Key.DeviceHandle, 1u);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->Key.DeviceHandle, 2u);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_FailIoDriver);
  EXPECT_GT(TV_ConfigGenerationNumber, generation) << "committed";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  r.Reenumerate();
  EXPECT_EQ(r.rig.ArrayLun(1)->sectors, sectorsOfB);
  EXPECT_EQ(r.rig.ArrayLun(2)->sectors, sectorsOfA);
  EXPECT_EQ(r.HostRead(1, 0, 8), std::vector<uint8_t>(8 * GetParam().sector, 0xB2));
  EXPECT_EQ(r.HostRead(2, 0, 8), std::vector<uint8_t>(8 * GetParam().sector, 0xA1));

  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  EXPECT_EQ(IdAt(1), b);
  EXPECT_EQ(IdAt(2), a);
  EXPECT_EQ(r.HostRead(1, 0, 8), std::vector<uint8_t>(8 * GetParam().sector, 0xB2));
}

INSTANTIATE_TEST_SUITE_P(Members, HandleSwap,
                         ::testing::Values(Members{false, 512}, Members{false, 4096}, Members{true, 512},
                                           Members{true, 4096}),
                         Name);

// Entries that do not name two different arrays, and an array whose task came back after its
// shutdown, change nothing and leave the lock free.
TEST(HandleSwapRefusals, NothingChangesAndTheLockIsFree) {
  RearrangeRig r(Mirrors({false, 512}, 2));
  const uint64_t a = IdAt(1), b = IdAt(2);
  struct Case {
    const char* what;
    CommandBlock block;
    uint32_t status;
  };
  CommandBlock same = r.Swap(1, 1);
  CommandBlock zero = r.Swap(1, 2);
  RearrangeRig::Entry(zero, 48, 0, 2, TV_CoreLogicalDeviceTable[2]->Key.SubId);
  CommandBlock unknown = r.Swap(1, 2);
  RearrangeRig::Entry(unknown, 48, 0x5555, 2, TV_CoreLogicalDeviceTable[2]->Key.SubId);
  CommandBlock wrongHandle = r.Swap(1, 2);
  wrongHandle.U16(48 + 8, 3);
  const Case cases[] = {
      {"the same array twice", same, TV_STATUS_INVALID_REQUEST},
      {"an id of 0", zero, TV_STATUS_INVALID_REQUEST},
      {"an id no array has", unknown, TV_STATUS_INVALID_REQUEST},
      {"an id under another handle", wrongHandle, TV_STATUS_INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t generation = TV_ConfigGenerationNumber;
    CommandBlock block = c.block;
    block.U64(8, generation);
    EXPECT_EQ(r.Run(block), c.status);
    EXPECT_EQ(IdAt(1), a);
    EXPECT_EQ(IdAt(2), b);
    EXPECT_EQ(TV_ConfigGenerationNumber, generation);
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  }
  // A task that resumed behind its shutdown keeps both arrays where they are.
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[2]->TaskMarker = TV_TASK_RUNNING; });
  EXPECT_EQ(r.Run(r.Swap(1, 2)), TV_STATUS_BUSY);
  EXPECT_EQ(IdAt(1), a);
  EXPECT_EQ(IdAt(2), b);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "drivers back";
  EXPECT_NE(TV_DriverTable[2].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[2]->TaskMarker = 0; });
}

// The target of a copy link trades handles with a third array: the source's peer is still the
// target's record, its copy layout carries the target's new handle, and the copy's working record
// names that handle too.
TEST(HandleSwapOfACopyTarget, TheSourceFollowsTheTarget) {
  RearrangeRig r(Mirrors({false, 512}, 3));
  TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  TV_CoreLogicalDevice* target = TV_CoreLogicalDeviceTable[2];
  cfgtest::OnCore(r.rig, [&] {
    uint8_t link[64] = {};
    memcpy(link, &source->Key, sizeof(TV_DeviceKey));
    memcpy(link + 20, &target->Key, sizeof(TV_DeviceKey));
    ASSERT_EQ(TV_StartCopyLink(link), TV_STATUS_SUCCESS);
    // The task's working record as the task start leaves it, the task not running.
    auto* x = static_cast<TV_TRANSFORM_STRUCT*>(TV_MALLOC(sizeof(TV_TRANSFORM_STRUCT)));
    memset(x, 0, sizeof *x);
    x->CopyOwnHandle = 1;
    x->CopyPeerHandleCopy = 2;
    source->pTransform = x;
  });
  ASSERT_EQ(source->CopyPeer, target);
  EXPECT_EQ(r.Run(r.Swap(2, 3)), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[3], target);
  EXPECT_EQ(target->Key.DeviceHandle, 3u);
  EXPECT_EQ(source->CopyPeer, target);
  ASSERT_NE(source->TransformPartner, nullptr);
  EXPECT_EQ(source->TransformPartner->Key.DeviceHandle, 3u);
  ASSERT_NE(source->pTransform, nullptr);
  EXPECT_EQ(source->pTransform->CopyPeerHandleCopy, 3u);
  EXPECT_EQ(source->pTransform->CopyOwnHandle, 1u);
  EXPECT_EQ(TV_GetTaskOwnerDevice(3), source);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_PeerEntryDriver) << "the source still writes through to its peer";
}

}  // namespace
