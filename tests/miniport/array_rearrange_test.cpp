// Arrays rearranged through the management client on the configuration device, on SATA and NVMe
// members of 512 and 4096-byte sectors: an array exported with its disks (the commit records of
// both groups of disks, refusals that change nothing), mirrors split into two arrays (two volumes, a volume and a
// two-way mirror, a degraded mirror that makes no new array, dedicated spares kept only by a part
// that is still a mirror, a split-off array kept from the host, refusals that change nothing) and
// two arrays trade handles (the host finds each under its new handle, the change survives a power
// cut, copy links follow the moved target, refusals change nothing), host reads that reach an
// array while one of these commands holds it, and drains of these commands that time out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config_rig.h"
#include "fixtures/records.h"
#include "fixtures/management_client.h"
#include "io_fixture.h"
#include "mgmt_rig.h"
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

// The SATA members' caches kept on, for the tests that cut the power.
iotest::RigOptions CachesOn(iotest::RigOptions o) {
  o.memberCachesOn = true;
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
  // Runs until the host's view shows what the command changed. The next enumeration alone is not
  // enough: it may be a scan that began before the command's last bus change.
  bool HostSees(const std::function<bool()>& seen) { return rig.loop().RunUntil(seen); }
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

// Host reads of an array around a command that holds it: one in flight on slow members when the
// drain starts (the drain waits for it), sent before the command or, for a command that writes the
// array's disks before its drain, at that first write with the members slower still; and one sent
// by a poll as soon as the array's hold driver is in (the drain holds it). Both answers are kept,
// and the most requests the array's record held while the command ran.
struct HeldRead {
  HeldRead(RearrangeRig& r, uint32_t handle, uint64_t lba, bool atFirstWrite)
      : rig(r.rig), lun(*r.rig.ArrayLun(handle)), id(IdAt(handle)), lba(lba) {
    Slow(20'000);
    if (atFirstWrite) {
      for (uint32_t drive : rig.Array(handle)->drives) rig.Disk(drive).WatchWrites([this](uint64_t, uint64_t) { wrote = true; });
    } else {
      Send(inFlight);
    }
    // Device models may not call the driver: the poll sends what their watch asked for.
    poll = std::make_unique<mgmt::Poll>(rig.loop(), 1000, [this, handle] {
      if (wrote && !inFlight.sent) {
        Slow(60'000);
        Send(inFlight);
      }
      if (!held.sent && TV_DriverTable[handle].EntryDriver == TV_HoldEntryDriver) Send(held);
      const uint32_t now = static_cast<uint32_t>(TV_FindLogicalHandleById(id) & 0xFFFF);
      if (now && TV_CoreLogicalDeviceTable[now]) mostHeld = std::max(mostHeld, TV_CoreLogicalDeviceTable[now]->HeldIoCount);
    });
  }
  void Slow(uint64_t us) {
    for (uint32_t drive = 1; drive <= rig.Drives(); drive++) rig.Disk(drive).SetLatency(us);
  }
  struct Request {
    bool sent = false, done = false;
    host::Result result;
    std::vector<uint8_t> data;
  };
  void Send(Request& q) {
    q.sent = true;
    q.data.assign(8 * lun.sector_size, 0xEE);
    rig.host().Begin(lun, lba, 8, q.data.data(), false, [&q](const host::Result& res) {
      q.result = res;
      q.done = true;
    });
  }
  // Both back, the members fast again and unwatched.
  void Finish() {
    ASSERT_TRUE(rig.loop().RunUntil([&] { return (!inFlight.sent || inFlight.done) && (!held.sent || held.done); }));
    poll.reset();
    Slow(0);
    for (uint32_t drive = 1; drive <= rig.Drives(); drive++) rig.Disk(drive).WatchWrites(nullptr);
  }
  iotest::Rig& rig;
  const host::Lun lun;
  const uint64_t id, lba;
  bool wrote = false;
  Request inFlight, held;
  uint32_t mostHeld = 0;
  std::unique_ptr<mgmt::Poll> poll;
};

// ---- Export --------------------------------------------------------------------------------------

namespace rec = fixtures::records;

struct OnDisk {
  rec::Commit commit;
  std::vector<uint8_t> packet;
  bool Holds(uint64_t id) const {
    for (size_t at = 0; at + 8 <= packet.size(); at++)
      if (memcmp(packet.data() + at, &id, 8) == 0) return true;
    return false;
  }
};

// The commit record of a member and the packet it names.
OnDisk ReadBack(iotest::Rig& rig, uint32_t drive) {
  const uint32_t sector = rig.SectorOf(drive);
  std::vector<uint8_t> bytes(sector);
  rig.Disk(drive).Peek(sector == 4096 ? 2561 : 20481, 1, bytes.data());
  OnDisk d;
  d.commit = rec::DecodeCommit(bytes.data());
  const uint32_t sectors = (d.commit.size + sector - 1) / sector;
  d.packet.resize(uint64_t{sectors ? sectors : 1} * sector);
  rig.Disk(drive).Peek(d.commit.offset, sectors ? sectors : 1, d.packet.data());
  return d;
}

CommandBlock ExportBlock(RearrangeRig& r, const std::vector<uint32_t>& handles) {
  CommandBlock b = r.Block(17, 32 + 4 + 16 * handles.size());
  b.U32(32, static_cast<uint32_t>(handles.size()));
  for (size_t i = 0; i < handles.size(); i++) RearrangeRig::ArrayEntry(b, 36 + 16 * i, handles[i]);
  return b;
}

class Export : public ::testing::TestWithParam<Members> {};

// One of two mirrors, listed twice beside an entry that names nothing, is exported: its disks
// carry a commit record whose two host serials are a new serial that is no array's id and a
// packet with only it; the other disks carry the controller's serial and a packet without it; the
// array and its disk records leave the model and the host no longer finds it.
TEST_P(Export, OneArrayLeavesWithItsDisks) {
  RearrangeRig r(Mirrors(GetParam(), 2));
  const uint32_t first = GetParam().nvme ? 2 : 1;
  const uint64_t exported = IdAt(1), kept = IdAt(2);
  const uint64_t generation = TV_ConfigGenerationNumber;
  CommandBlock b = ExportBlock(r, {1, 1, 1});
  RearrangeRig::Entry(b, 36 + 32, 0x123456789ull, 77, 1);  // names nothing
  EXPECT_EQ(r.Run(b), TV_STATUS_SUCCESS);

  EXPECT_EQ(TV_FindLogicalHandleById(exported) & 0xFFFF, 0u);
  EXPECT_EQ(TV_FindLogicalHandleById(kept) & 0xFFFF, 2u);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_FailIoDriver);
  for (uint32_t drive = first; drive < first + 2; drive++)
    EXPECT_EQ(TV_FindPhysicalDeviceById(r.rig.DiskId(drive)), nullptr) << "drive " << drive;
  for (uint32_t drive = first + 2; drive < first + 4; drive++)
    EXPECT_NE(TV_FindPhysicalDeviceById(r.rig.DiskId(drive)), nullptr) << "drive " << drive;
  EXPECT_GT(TV_ConfigGenerationNumber, generation) << "committed";
  EXPECT_EQ(TV_AltHostMode, 0u);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  const uint64_t serial = ReadBack(r.rig, first).commit.serial;
  EXPECT_NE(serial, TV_Services->ControllerId);
  EXPECT_NE(serial, exported);
  EXPECT_NE(serial, kept);
  for (uint32_t drive = first; drive < first + 2; drive++) {
    const OnDisk d = ReadBack(r.rig, drive);
    EXPECT_EQ(d.commit.serial, serial) << "drive " << drive;
    EXPECT_EQ(d.commit.lastSerial, serial) << "drive " << drive;
    EXPECT_TRUE(d.Holds(exported)) << "drive " << drive;
    EXPECT_FALSE(d.Holds(kept)) << "drive " << drive;
  }
  for (uint32_t drive = first + 2; drive < first + 4; drive++) {
    const OnDisk d = ReadBack(r.rig, drive);
    EXPECT_EQ(d.commit.serial, TV_Services->ControllerId) << "drive " << drive;
    EXPECT_EQ(d.commit.lastSerial, TV_Services->ControllerId) << "drive " << drive;
    EXPECT_TRUE(d.Holds(kept)) << "drive " << drive;
    EXPECT_FALSE(d.Holds(exported)) << "drive " << drive;
  }
  EXPECT_TRUE(r.HostSees([&] { return r.rig.ArrayLun(1) == nullptr && r.rig.ArrayLun(2) != nullptr; }))
      << "the exported array gone from the host, the other kept";
}

INSTANTIATE_TEST_SUITE_P(Members, Export,
                         ::testing::Values(Members{false, 512}, Members{false, 4096}, Members{true, 512},
                                           Members{true, 4096}),
                         Name);

// Two mirrors on the same two disks: exporting one is refused with 3; a list past the block, an
// empty list, a list that names no array and an array whose task came back after its shutdown
// change nothing either.
TEST(ExportRefusals, NothingChanges) {
  iotest::RigOptions o = Mirrors({false, 512}, 2);
  o.arrays[1].drives = o.arrays[0].drives;
  o.disks = 2;
  RearrangeRig r(o);
  const uint64_t a = IdAt(1), b = IdAt(2);
  ASSERT_TRUE(a && b);
  struct Case {
    const char* what;
    CommandBlock block;
    uint32_t status;
  };
  CommandBlock past = ExportBlock(r, {1});
  past.U32(32, 40);
  CommandBlock nothing = ExportBlock(r, {1});
  RearrangeRig::Entry(nothing, 36, 0x123456789ull, 77, 1);
  const Case cases[] = {
      {"an array sharing its disks", ExportBlock(r, {1}), TV_STATUS_FAILED},
      {"a count past the block", past, TV_STATUS_INVALID_REQUEST},
      {"an empty list", ExportBlock(r, {}), TV_STATUS_SUCCESS},
      {"no entry names an array", nothing, TV_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t generation = TV_ConfigGenerationNumber;
    CommandBlock block = c.block;
    block.U64(8, generation);
    EXPECT_EQ(r.Run(block), c.status);
    EXPECT_EQ(IdAt(1), a);
    EXPECT_EQ(IdAt(2), b);
    EXPECT_NE(TV_FindPhysicalDeviceById(r.rig.DiskId(1)), nullptr);
    EXPECT_EQ(TV_ConfigGenerationNumber, generation);
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  }
  // Both listed, but one's task resumed behind its shutdown: both stay.
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[2]->TaskMarker = TV_TASK_RUNNING; });
  const uint64_t generation = TV_ConfigGenerationNumber;
  EXPECT_EQ(r.Run(ExportBlock(r, {1, 2})), TV_STATUS_BUSY);
  EXPECT_EQ(IdAt(1), a);
  EXPECT_EQ(IdAt(2), b);
  EXPECT_EQ(TV_ConfigGenerationNumber, generation);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "drivers back";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[2]->TaskMarker = 0; });
}

// ---- Mirror split --------------------------------------------------------------------------------

uint64_t DiskOf(uint32_t handle, uint32_t span, uint32_t element) {
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  const TV_CoreLogicalElement* x = d ? TV_LdElement(d, span, element) : nullptr;
  return x ? x->Key.DeviceId : 0;
}

// Write 14 of the mirror at the handle, listing the disks (span count and elements per span of
// the kept part given with them), with the new-device option.
CommandBlock SplitBlock(uint32_t handle, const std::vector<uint64_t>& disks = {}, uint32_t spans = 0, uint32_t perSpan = 0,
                        uint32_t option = 0) {
  CommandBlock b(TV_CMD_SPLIT_MIRROR, TV_ConfigGenerationNumber, 32 + 36 + 16 * disks.size());
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  b.U64(36, d->Key.DeviceId).U16(44, d->Key.DeviceHandle).U16(46, d->Key.SubId);
  b.U32(52, static_cast<uint32_t>(disks.size())).U32(56, spans).U32(60, perSpan).U32(64, option);
  for (size_t i = 0; i < disks.size(); i++) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(disks[i]);
    RearrangeRig::Entry(b, 68 + 16 * i, disks[i], disk ? disk->DeviceHandle : 0, disk ? disk->SubId : 0);
  }
  return b;
}

std::vector<uint8_t> BootSector(uint32_t sector, uint32_t signature) {
  std::vector<uint8_t> s(sector, 0);
  memcpy(s.data() + 440, &signature, 4);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

class MirrorSplit : public ::testing::TestWithParam<Members> {};

// A two-way mirror split without a list: the mirror's id and handle stay with a volume of its
// first disk, the second disk becomes a volume with a new id at the next handle (event 1031 with
// both handles), the split-off volume's boot sector gets a signature of its own, both hold the
// host's data and the split is committed.
TEST_P(MirrorSplit, ATwoWayMirrorBecomesTwoVolumes) {
  const uint32_t sector = GetParam().sector;
  RearrangeRig r(CachesOn(Mirrors(GetParam(), 1)));
  const uint64_t id = IdAt(1), first = DiskOf(1, 0, 0), second = DiskOf(1, 0, 1);
  uint32_t free = 1;  // NVMe rigs present their idle SATA disk as a Legacy array
  while (TV_CoreLogicalDeviceTable[free]) free++;
  const host::Lun* lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> data = BootSector(sector, 0x1234ABCD);
  data.resize(8 * sector, 0xC3);
  ASSERT_TRUE(r.rig.host().Write(*lun, 0, 8, data.data()).ok());
  const uint64_t generation = TV_ConfigGenerationNumber;

  EXPECT_EQ(r.Run(SplitBlock(1)), TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* k = TV_CoreLogicalDeviceTable[1];
  const TV_CoreLogicalDevice* n = TV_CoreLogicalDeviceTable[free];
  ASSERT_NE(k, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(k->Key.DeviceId, id);
  EXPECT_NE(n->Key.DeviceId, id);
  EXPECT_EQ(n->Key.DeviceHandle, free);
  for (const TV_CoreLogicalDevice* v : {k, n}) {
    EXPECT_EQ(v->Level, TV_LEVEL_VOLUME);
    EXPECT_EQ(v->SpanCount * v->ElementsPerSpan, 1u);
    EXPECT_EQ(v->State, TV_LD_NORMAL);
    EXPECT_EQ(v->SpareCount == 0 || v->SpareTable[0].DeviceId == TV_CoreDeviceKey.DeviceId, true);
  }
  EXPECT_EQ(DiskOf(1, 0, 0), first);
  EXPECT_EQ(DiskOf(free, 0, 0), second);
  EXPECT_GT(TV_ConfigGenerationNumber, generation) << "committed";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  EXPECT_TRUE(cfgtest::Logged(*r.client, 1031, 1, free));
  const uint64_t splitId = n->Key.DeviceId;

  ASSERT_TRUE(r.HostSees([&] { return r.rig.ArrayLun(1) && r.rig.ArrayLun(free); })) << "the host finds both volumes";
  const std::vector<uint8_t> kept = r.HostRead(1, 0, 8), split = r.HostRead(free, 0, 8);
  EXPECT_EQ(kept, data) << "the kept volume is the mirror as it was";
  uint32_t signature;
  memcpy(&signature, split.data() + 440, 4);
  EXPECT_NE(signature, 0x1234ABCDu) << "a signature of its own";
  EXPECT_EQ(std::vector<uint8_t>(split.begin() + sector, split.end()), std::vector<uint8_t>(data.begin() + sector, data.end()));

  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  EXPECT_EQ(TV_FindLogicalHandleById(id) & 0xFFFF, 1u);
  EXPECT_NE(TV_FindLogicalHandleById(splitId) & 0xFFFF, 0u) << "the split-off volume was committed";
}

INSTANTIATE_TEST_SUITE_P(Members, MirrorSplit,
                         ::testing::Values(Members{false, 512}, Members{false, 4096}, Members{true, 512},
                                           Members{true, 4096}),
                         Name);

// A degraded two-way mirror makes no new array: the good disk stays as a volume (event 1112). A
// three-way mirror with a list of one disk keeps that disk as a volume and the other two become a
// two-way mirror at the next handle that keeps the mirror's bitmap.
TEST(MirrorSplitShapes, DegradedAndThreeWayMirrors) {
  RearrangeRig r(Mirrors({false, 512}, 1, 3));
  const uint64_t id = IdAt(1);
  const uint64_t disks[3] = {DiskOf(1, 0, 0), DiskOf(1, 0, 1), DiskOf(1, 0, 2)};
  const uint8_t* bitmap = TV_CoreLogicalDeviceTable[1]->Bitmap;
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(r.Run(SplitBlock(1, {disks[1]}, 1, 1)), TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* k = TV_CoreLogicalDeviceTable[1];
  const TV_CoreLogicalDevice* n = TV_CoreLogicalDeviceTable[2];
  ASSERT_TRUE(k && n);
  EXPECT_EQ(k->Key.DeviceId, id);
  EXPECT_EQ(k->Level, TV_LEVEL_VOLUME);
  EXPECT_EQ(DiskOf(1, 0, 0), disks[1]);
  EXPECT_EQ(k->Bitmap, nullptr);
  EXPECT_EQ(n->Level, TV_LEVEL_MIRRORED);
  EXPECT_EQ(n->ElementsPerSpan, 2u);
  EXPECT_EQ(n->RedundancyClass, TV_CLASS_MIRROR);
  EXPECT_EQ(DiskOf(2, 0, 0), disks[0]);
  EXPECT_EQ(DiskOf(2, 0, 1), disks[2]);
  EXPECT_EQ(n->Bitmap, bitmap) << "the mirror's bitmap";
  EXPECT_TRUE(cfgtest::Logged(*r.client, 1031, 1, 2));

  // The two-way mirror left, with its first element failed: no new array.
  cfgtest::OnCore(r.rig, [] {
    TV_CoreLogicalDevice* m = TV_CoreLogicalDeviceTable[2];
    TV_LdElement(m, 0, 0)->Flags |= TV_ELEMENT_FAILED;
    m->State = TV_LD_CRITICAL;
  });
  EXPECT_EQ(r.Run(SplitBlock(2)), TV_STATUS_SUCCESS);
  ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->Level, TV_LEVEL_VOLUME);
  EXPECT_EQ(DiskOf(2, 0, 0), disks[2]) << "the good disk stays";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[3], nullptr) << "no new array";
  EXPECT_TRUE(cfgtest::Logged(*r.client, 1112, 2, 0));
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// Lists that do not name each kept disk of the mirror once, a volume, and a split with every
// handle taken change nothing.
TEST(MirrorSplitRefusals, NothingChanges) {
  RearrangeRig r(Mirrors({false, 512}, 1, 3));
  const uint64_t disks[3] = {DiskOf(1, 0, 0), DiskOf(1, 0, 1), DiskOf(1, 0, 2)};
  const uint64_t stranger = r.rig.DiskId(5);
  struct Case {
    const char* what;
    CommandBlock block;
    uint32_t status;
  };
  CommandBlock past = SplitBlock(1, {disks[0]}, 1, 1);
  past.U32(52, 30);
  const Case cases[] = {
      {"a disk that is not a member", SplitBlock(1, {stranger}, 1, 1), TV_STATUS_INVALID_REQUEST},
      {"a count other than spans x elements", SplitBlock(1, {disks[0], disks[1]}, 1, 1), TV_STATUS_INVALID_REQUEST},
      {"a disk listed twice", SplitBlock(1, {disks[0], disks[0]}, 1, 2), TV_STATUS_INVALID_REQUEST},
      {"a span count other than the mirror's", SplitBlock(1, {disks[0], disks[1]}, 2, 1), TV_STATUS_INVALID_REQUEST},
      {"a count past the block", past, TV_STATUS_INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t generation = TV_ConfigGenerationNumber;
    CommandBlock block = c.block;
    block.U64(8, generation);
    EXPECT_EQ(r.Run(block), c.status);
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->ElementsPerSpan, 3u);
    EXPECT_EQ(TV_CoreLogicalDeviceTable[2], nullptr);
    EXPECT_EQ(TV_ConfigGenerationNumber, generation);
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  }
  TV_CoreLogicalDevice* taken[TV_MAX_LOGICAL_DEVICES] = {};
  cfgtest::OnCore(r.rig, [&] {
    for (uint32_t h = 2; h < TV_MAX_LOGICAL_DEVICES; h++) taken[h] = TV_CoreLogicalDeviceTable[h] = TV_AllocLogicalDevice(1, 1, 1, 0);
  });
  const uint64_t generation = TV_ConfigGenerationNumber;
  EXPECT_EQ(r.Run(SplitBlock(1)), TV_STATUS_NO_HANDLE);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->ElementsPerSpan, 3u);
  EXPECT_EQ(TV_ConfigGenerationNumber, generation);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "the held requests went on";
  cfgtest::OnCore(r.rig, [&] {
    for (uint32_t h = 2; h < TV_MAX_LOGICAL_DEVICES; h++) {
      TV_CoreLogicalDeviceTable[h] = nullptr;
      TV_FreeLogicalDevice(taken[h]);
    }
  });
}

// The disks an array holds as dedicated spares.
std::vector<uint64_t> Spares(uint32_t handle) {
  std::vector<uint64_t> ids;
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  for (uint32_t i = 0; d && i < d->SpareCount; i++)
    if (d->SpareTable[i].DeviceId != TV_CoreDeviceKey.DeviceId) ids.push_back(d->SpareTable[i].DeviceId);
  return ids;
}

// A two-way mirror with a dedicated spare split into two volumes leaves the spare with neither
// (1157 for each), and with the new-device option the split-off volume carries the option bit and
// the host is not shown it. A three-way mirror split by a list of one disk, without the option,
// leaves its spare with the two-way mirror split off, not with the volume, and the host sees both.
// A power cut keeps all of it.
TEST(MirrorSplitSpares, StayOnlyWithRedundancyAndTheOptionHidesTheNewArray) {
  mgmt::MgmtRig r(7, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {3}, 16, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {4, 5, 6}, {7}, 16, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  const uint64_t spare3 = store::DiskRecord(3)->DeviceId, spare7 = store::DiskRecord(7)->DeviceId;
  ASSERT_EQ(Spares(1), std::vector<uint64_t>{spare3});
  ASSERT_EQ(Spares(2), std::vector<uint64_t>{spare7});

  {
    cfgtest::EventRecorder events;
    EXPECT_EQ(r.Run(SplitBlock(1, {}, 0, 0, 1)), TV_STATUS_SUCCESS);
    EXPECT_EQ(Count(events, TV_EVENT_SPARE_REMOVED), 2u);
  }
  const TV_CoreLogicalDevice* k = TV_CoreLogicalDeviceTable[1];
  const TV_CoreLogicalDevice* n = TV_CoreLogicalDeviceTable[3];
  ASSERT_TRUE(k && n);
  EXPECT_EQ(n->Level, TV_LEVEL_VOLUME);
  EXPECT_TRUE(Spares(1).empty());
  EXPECT_TRUE(Spares(3).empty());
  EXPECT_EQ(k->ArrayFlags & TV_ARRAY_NOT_PRESENTED, 0u);
  EXPECT_NE(n->ArrayFlags & TV_ARRAY_NOT_PRESENTED, 0u) << "the option";

  {
    cfgtest::EventRecorder events;
    EXPECT_EQ(r.Run(SplitBlock(2, {store::DiskRecord(5)->DeviceId}, 1, 1)), TV_STATUS_SUCCESS);
    EXPECT_EQ(Count(events, TV_EVENT_SPARE_REMOVED), 1u);
  }
  const TV_CoreLogicalDevice* mirror = TV_CoreLogicalDeviceTable[4];
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->Level, TV_LEVEL_VOLUME);
  EXPECT_TRUE(Spares(2).empty());
  EXPECT_EQ(mirror->Level, TV_LEVEL_MIRRORED);
  EXPECT_EQ(Spares(4), std::vector<uint64_t>{spare7});
  EXPECT_EQ(mirror->ArrayFlags & TV_ARRAY_NOT_PRESENTED, 0u);
  // Once the host has found the arrays of the second split, it has long had the chance to find
  // the hidden one.
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.rig.ArrayLun(2) && r.rig.ArrayLun(4); }));
  EXPECT_NE(r.rig.ArrayLun(1), nullptr);
  EXPECT_EQ(r.rig.ArrayLun(3), nullptr) << "kept from the host";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  // All of it was committed: a power cut changes nothing.
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  ASSERT_TRUE(TV_CoreLogicalDeviceTable[3] && TV_CoreLogicalDeviceTable[4]);
  EXPECT_NE(TV_CoreLogicalDeviceTable[3]->ArrayFlags & TV_ARRAY_NOT_PRESENTED, 0u);
  EXPECT_TRUE(Spares(1).empty());
  EXPECT_TRUE(Spares(2).empty());
  EXPECT_EQ(Spares(4), std::vector<uint64_t>{spare7});
  EXPECT_EQ(r.rig.ArrayLun(3), nullptr);
  EXPECT_NE(r.rig.ArrayLun(4), nullptr);
}

// ---- Handle swap ---------------------------------------------------------------------------------

class HandleSwap : public ::testing::TestWithParam<Members> {};

// Two mirrors of different sizes with the host's data on them trade handles: each record moves to
// the other's slot and carries its new handle, the configuration is committed, the host finds each
// array's size and data under its new handle, and a power cut keeps the swap.
TEST_P(HandleSwap, TheArraysTradeHandlesOnTheHostAndOnTheDisks) {
  RearrangeRig r(CachesOn(Mirrors(GetParam(), 2)));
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

  ASSERT_TRUE(r.HostSees([&] {
    const host::Lun *one = r.rig.ArrayLun(1), *two = r.rig.ArrayLun(2);
    return one && two && one->sectors == sectorsOfB && two->sectors == sectorsOfA;
  })) << "the host finds each array's size under its new handle";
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

namespace {

// ---- Host requests held while a command holds the array ------------------------------------------

// The commands that drain array 1 before they change it: its export, its swap with array 2, its
// split.
enum class Holder { kExport, kSwap, kSplit };
const struct {
  const char* what;
  Holder holder;
} kHolders[] = {{"export", Holder::kExport}, {"swap", Holder::kSwap}, {"split", Holder::kSplit}};

uint32_t RunHolder(RearrangeRig& r, Holder holder) {
  switch (holder) {
    case Holder::kExport:
      return r.Run(ExportBlock(r, {1}));
    case Holder::kSwap:
      return r.Run(r.Swap(1, 2));
    case Holder::kSplit:
      return r.Run(SplitBlock(1));
  }
  return 0;
}

class HeldHostRequests : public ::testing::TestWithParam<Members> {};

// A host read that reaches array 1 while a command has it drained is held; once the records have
// changed, an export or a handle swap answers it with a failure (the row fails it with 25), and a
// split restarts it on the kept mirror, which reads the array's data. The read already in flight
// when the drain began ends with the data on every path.
TEST_P(HeldHostRequests, FailAfterAnExportOrSwapAndGoOnAfterASplit) {
  for (const auto& c : kHolders) {
    SCOPED_TRACE(c.what);
    RearrangeRig r(Mirrors(GetParam(), 2));
    const uint32_t sector = GetParam().sector;
    constexpr uint64_t kLba = 96;
    std::vector<uint8_t> pattern(8 * sector);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    for (uint32_t drive : r.rig.Array(1)->drives) r.rig.Disk(drive).Poke(r.rig.DataStart(1) + kLba, 8, pattern.data());

    HeldRead reads(r, 1, kLba, c.holder == Holder::kSplit);  // the split first clears the task-log sector
    EXPECT_EQ(RunHolder(r, c.holder), TV_STATUS_SUCCESS);
    reads.Finish();
    ASSERT_TRUE(reads.inFlight.sent);
    ASSERT_TRUE(reads.held.sent) << "the drain held the array";
    EXPECT_GE(reads.mostHeld, 1u) << "the read was held";
    EXPECT_TRUE(reads.inFlight.result.ok());
    EXPECT_EQ(reads.inFlight.data, pattern);
    if (c.holder == Holder::kSplit) {
      EXPECT_TRUE(reads.held.result.ok()) << "restarted on the kept mirror";
      EXPECT_EQ(reads.held.data, pattern);
    } else {
      EXPECT_FALSE(reads.held.result.ok());
      EXPECT_EQ(SRB_STATUS(reads.held.result.srb_status), SRB_STATUS_ERROR);
    }
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Members, HeldHostRequests, ::testing::Values(Members{false, 512}, Members{true, 4096}), Name);

}  // namespace

namespace {

// ---- Drains that time out --------------------------------------------------------------------------

// A host write hangs on a member of array 1, so the drain of an export, a handle swap or a split
// waits until it times out: the command refuses with 35 and changes nothing (the records, the
// handles, no commit, the drivers back, the lock free); the write that arrived during the drain is
// released and lands, and so does the hung one once the port's time-out retries it.
TEST(DrainTimeOuts, AnExportSwapOrSplitRefusesAndLosesNoWrite) {
  constexpr uint32_t kBlocks = 8;
  for (const auto& c : kHolders) {
    SCOPED_TRACE(c.what);
    RearrangeRig r(CachesOn(Mirrors({false, 512}, 2)));
    const host::Lun lun = *r.rig.ArrayLun(1);
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const uint64_t a = IdAt(1), b = IdAt(2);
    iotest::HeldWrite hung(r.rig, 1, 2, 0, kBlocks, 0xA1);
    std::vector<uint8_t> later(kBlocks * lun.sector_size, 0xB2);
    bool laterDone = false;
    host::Result laterResult;
    iotest::DrainTimeOut timeOut(r.rig, 1, [&] {
      r.rig.host().Begin(lun, 4 * kBlocks, kBlocks, later.data(), true, [&](const host::Result& x) {
        laterResult = x;
        laterDone = true;
      });
    });
    const uint64_t generation = TV_ConfigGenerationNumber;
    EXPECT_EQ(RunHolder(r, c.holder), TV_STATUS_TIMED_OUT);
    ASSERT_TRUE(timeOut.fired()) << "the command drained the array";
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1], d) << "the record stays";
    EXPECT_EQ(d->ElementsPerSpan, 2u);
    EXPECT_EQ(IdAt(1), a);
    EXPECT_EQ(IdAt(2), b);
    EXPECT_NE(TV_FindPhysicalDeviceById(r.rig.DiskId(1)), nullptr);
    EXPECT_EQ(TV_ConfigGenerationNumber, generation) << "nothing committed";
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
    for (uint32_t h : {1u, 2u}) EXPECT_NE(TV_DriverTable[h].EntryDriver, TV_HoldEntryDriver) << "drivers back on " << h;

    ASSERT_TRUE(hung.Finish()) << "the port's time-out and retry end the hung write";
    ASSERT_TRUE(r.rig.host().RunUntil([&] { return laterDone; }));
    EXPECT_TRUE(laterResult.ok());
    EXPECT_EQ(r.HostRead(1, 0, kBlocks), hung.data);
    EXPECT_EQ(r.HostRead(1, 4 * kBlocks, kBlocks), later);
  }
}

}  // namespace
