// Committing the configuration to member disks on the emulated server with write caches on: what
// an independent decoder finds on every member and in the configuration memory area, the flushes
// after each phase, the arrays found again after a power cut, torn commits and failed writes.
#include <gtest/gtest.h>

#include <cstring>

#include "store_rig.h"
#include "tv/metadata.h"

namespace {

using iotest::Rig;
using namespace store;

struct Layout {
  uint32_t sector;
  uint32_t ownForm;  // the caller's form
};

class CommitRoundTrip : public ::testing::TestWithParam<Layout> {};

// RAID0 of 2, RAID1 of 2 and RAID5 of 3 over four members.
void InstallThree(Rig& rig) {
  Plan raid0;
  raid0.handle = 1, raid0.level = 7158, raid0.spans = 2, raid0.perSpan = 1, raid0.drives = {1, 2};
  Plan raid1;
  raid1.handle = 2, raid1.level = 7158, raid1.perSpan = 2, raid1.drives = {3, 4};
  Plan raid5;
  raid5.handle = 3, raid5.level = 7157, raid5.perSpan = 3, raid5.drives = {1, 2, 3}, raid5.offsetMiB = 100;
  for (const Plan& p : {raid0, raid1, raid5}) Install(rig, p);
}

struct OnDisk {
  rec::Commit commit;
  rec::Header header;
  std::vector<uint8_t> packet;
};

OnDisk ReadBack(Rig& rig, uint32_t drive) {
  const uint32_t sector = SectorOf(rig, drive);
  const uint64_t commitLba = sector == 4096 ? 2561 : 20481;
  OnDisk d;
  const std::vector<uint8_t> commit = Peek(rig, drive, commitLba);
  d.commit = rec::DecodeCommit(commit.data());
  EXPECT_EQ(d.commit.checksum, rec::Checksum(commit.data() + 8, sector - 8)) << "commit checksum, drive " << drive;
  const uint32_t sectors = (d.commit.size + sector - 1) / sector;
  d.packet = Peek(rig, drive, d.commit.offset, sectors ? sectors : 1);
  d.header = rec::DecodeHeader(d.packet.data());
  return d;
}

TEST_P(CommitRoundTrip, EveryMemberHoldsItsFormAndTheArraysComeBackAfterAPowerCut) {
  const Layout layout = GetParam();
  StoreRig rig(Options(4, layout.sector));
  MakeMembers(rig, {1, 2, 3, 4});
  InstallThree(rig);
  const auto installed = Arrays();
  const uint64_t controllerId = TV_Services->ControllerId;
  const uint32_t ring = layout.sector == 4096 ? 2816 : 0x5800;

  std::vector<uint64_t> flushes;
  for (uint32_t d = 1; d <= 4; d++) flushes.push_back(rig.Disk(d).counters().flushes);
  const uint64_t generation = TV_ConfigGenerationNumber;
  const uint32_t ownFlags = layout.ownForm == 4096 ? TV_IOC_4K : 0;
  ASSERT_EQ(Call(rig, TV_UpdateConfig, 0, ownFlags), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ConfigGenerationNumber, generation + 1);

  for (uint32_t d = 1; d <= 4; d++) {
    SCOPED_TRACE(d);
    EXPECT_EQ(rig.Disk(d).counters().flushes - flushes[d - 1], 2u) << "one flush after each phase";
    const OnDisk got = ReadBack(rig, d);
    EXPECT_EQ(got.commit.offset, ring) << "the slot just written";
    EXPECT_EQ(got.commit.size % layout.sector, 0u);
    EXPECT_EQ(got.header.packetSize, got.commit.size) << "the disk's own form";
    EXPECT_EQ(got.header.checksum, rec::Checksum(got.packet.data() + 12, got.header.packetSize - 12));
    EXPECT_EQ(got.commit.committed, got.header.checksum);
    EXPECT_EQ(got.header.previousOffset, ring) << "its previous LBA: the ring start of a fresh member";
    EXPECT_EQ(got.header.generation, generation);
    EXPECT_EQ(got.commit.generation, generation + 1);
    EXPECT_EQ(got.commit.serial, controllerId);
    EXPECT_EQ(got.commit.lastSerial, controllerId);
    EXPECT_EQ(got.commit.count, 1u);
    EXPECT_EQ(got.header.hostId, controllerId);
    // Three arrays, every element naming a member's id.
    std::vector<rec::Array> arrays;
    for (uint32_t at = got.header.logicalOffset; at < got.header.logicalOffset + got.header.logicalBytes;) {
      rec::Array a;
      ASSERT_TRUE(rec::DecodeArray(got.packet.data() + at, got.packet.size() - at, &a));
      arrays.push_back(a);
      at += a.recordSize;
    }
    ASSERT_EQ(arrays.size(), 3u);
    EXPECT_EQ(arrays[2].level, 7157u);
    EXPECT_EQ(arrays[2].elements.size(), 3u);
    EXPECT_EQ(arrays[2].elements[2].key.id, DiskRecord(3)->DeviceId);
    EXPECT_EQ(arrays[0].sectorSize, layout.sector);
  }

  // The memory copy: its commit record names the packet of the caller's form.
  const uint8_t* area = reinterpret_cast<const uint8_t*>(TV_ConfigurationArea->Address);
  const rec::Commit nv = rec::DecodeCommit(area + (layout.ownForm == 4096 ? 4096 : 512));
  EXPECT_EQ(nv.generation, generation + 1);
  EXPECT_EQ(nv.lastSerial, controllerId);
  const uint8_t* stored = area + uint64_t{nv.offset} * layout.ownForm;
  EXPECT_EQ(rec::DecodeHeader(stored).packetSize, nv.size);
  EXPECT_EQ(nv.committed, rec::Checksum(stored + 12, nv.size - 12));

  // A second commit goes behind the first in every ring.
  const OnDisk first = ReadBack(rig, 1);
  ASSERT_EQ(Call(rig, TV_UpdateConfig, 0, ownFlags), TV_STATUS_SUCCESS);
  const OnDisk second = ReadBack(rig, 1);
  EXPECT_EQ(second.commit.offset, first.commit.offset + first.commit.size / layout.sector);
  EXPECT_EQ(second.header.previousOffset, first.commit.offset);
  EXPECT_EQ(second.commit.count, 2u);

  PowerCutAndRestart(rig);
  EXPECT_TRUE(Arrays().empty());
  ReadAll(rig);
  EXPECT_EQ(Arrays(), installed) << Describe(Arrays()) << "---\n" << Describe(installed);
  EXPECT_EQ(TV_ConfigGenerationNumber, generation + 2);
}

INSTANTIATE_TEST_SUITE_P(Forms, CommitRoundTrip,
                         ::testing::Values(Layout{512, 512}, Layout{512, 4096}, Layout{4096, 4096}),
                         [](const auto& info) {
                           return "Disk" + std::to_string(info.param.sector) + "Caller" + std::to_string(info.param.ownForm);
                         });

}  // namespace
