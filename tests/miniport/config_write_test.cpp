// Committing the configuration to member disks on the emulated server with write caches on: what
// an independent decoder finds on every member and in the configuration memory area, the flushes
// after each phase, the arrays found again after a power cut, torn commits and failed writes.
#include <gtest/gtest.h>

#include <cstring>

#include "store_rig.h"
#include "tv/management.h"
#include "tv/metadata.h"

namespace {

using iotest::Rig;
using namespace store;

// One pairing of the disks' sector size with the form the caller asks for through TV_IOC_4K. The
// two may differ, in which case the memory copy and the packets on disk are laid out in different
// sector sizes.
struct Layout {
  uint32_t sector;
  uint32_t ownForm;  // the caller's form
};

class CommitRoundTrip : public ::testing::TestWithParam<Layout> {};

// RAID0 of 2, RAID1 of 2 and RAID5 of 3 over four members.
void InstallThree(Rig& rig) {
  // The first two arrays share level 7158 and differ in geometry: two spans of one drive stripe,
  // one span of two drives mirrors.
  Plan raid0;
  raid0.handle = 1, raid0.level = 7158, raid0.spans = 2, raid0.perSpan = 1, raid0.drives = {1, 2};
  Plan raid1;
  raid1.handle = 2, raid1.level = 7158, raid1.perSpan = 2, raid1.drives = {3, 4};
  Plan raid5;
  // Drives 1 to 3 already carry part of another array, so this one starts 100 MiB further in to
  // keep the regions apart.
  raid5.handle = 3, raid5.level = 7157, raid5.perSpan = 3, raid5.drives = {1, 2, 3}, raid5.offsetMiB = 100;
  for (const Plan& p : {raid0, raid1, raid5}) Install(rig, p);
}

struct OnDisk {
  rec::Commit commit;
  rec::Header header;
  std::vector<uint8_t> packet;
};

// Finds the packet as the disk itself describes it: the commit record sits at a fixed LBA and
// names the packet's LBA and byte size. The record is the sector after the 10 MiB mark in both
// sizes, as 20480 * 512 and 2560 * 4096 are both 10 MiB.
OnDisk ReadBack(Rig& rig, uint32_t drive) {
  const uint32_t sector = SectorOf(rig, drive);
  const uint64_t commitLba = sector == 4096 ? 2561 : 20481;
  OnDisk d;
  const std::vector<uint8_t> commit = Peek(rig, drive, commitLba);
  d.commit = rec::DecodeCommit(commit.data());
  // The record's checksum covers byte 8 to the end of the sector, so 504 bytes on a 512-byte disk
  // and 4088 on a 4K one.
  EXPECT_EQ(d.commit.checksum, rec::Checksum(commit.data() + 8, sector - 8)) << "commit checksum, drive " << drive;
  const uint32_t sectors = (d.commit.size + sector - 1) / sector;
  // A size of zero still reads one sector, so that DecodeHeader has bytes to work on and the
  // expectations fail instead of the decoder.
  d.packet = Peek(rig, drive, d.commit.offset, sectors ? sectors : 1);
  d.header = rec::DecodeHeader(d.packet.data());
  return d;
}

// Commits twice by hand and once through a restart, checking after the first commit that disks,
// memory and generation counter agree. The generation therefore ends three above where it began.
TEST_P(CommitRoundTrip, EveryMemberHoldsItsFormAndTheArraysComeBackAfterAPowerCut) {
  const Layout layout = GetParam();
  StoreRig rig(Options(4, layout.sector));
  MakeMembers(rig, {1, 2, 3, 4});
  InstallThree(rig);
  const auto installed = Arrays();
  const uint64_t controllerId = TV_Services->ControllerId;
  // The ring starts at 11 MiB in either form: 0x5800 is 22528, and 22528 * 512 equals 2816 * 4096.
  const uint32_t ring = layout.sector == 4096 ? 2816 : 0x5800;

  // The counters are sampled here because making the members and installing the arrays may already
  // have flushed.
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
    // The commit record repeats the packet's own checksum, which ties it to that exact packet. Any
    // packet in the ring without such a record is not the committed one.
    EXPECT_EQ(got.commit.committed, got.header.checksum);
    EXPECT_EQ(got.header.previousOffset, ring) << "its previous LBA: the ring start of a fresh member";
    // For a commit that moves the counter from g to g + 1, the packet header carries g and the
    // commit record g + 1. A check that mixes the two up is off by one.
    EXPECT_EQ(got.header.generation, generation);
    EXPECT_EQ(got.commit.generation, generation + 1);
    EXPECT_EQ(got.commit.serial, controllerId);
    EXPECT_EQ(got.commit.lastSerial, controllerId);
    EXPECT_EQ(got.commit.count, 1u);
    EXPECT_EQ(got.header.hostId, controllerId);
    // Three arrays, every element naming a member's id.
    std::vector<rec::Array> arrays;
    // Array records lie back to back and vary in length, so the walk steps by the size each record
    // states and stops at the end of the logical section.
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
  // The area mirrors the disk layout in the caller's form: the record is in its second sector, and
  // its offset counts sectors of ownForm, not of the disks.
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
  // The next slot begins where the last packet ended, counted in disk sectors. A first packet of
  // 4096 bytes at 0x5800 on a 512-byte disk would put the second at 0x5808, with previousOffset
  // pointing back to 0x5800.
  EXPECT_EQ(second.commit.offset, first.commit.offset + first.commit.size / layout.sector);
  EXPECT_EQ(second.header.previousOffset, first.commit.offset);
  EXPECT_EQ(second.commit.count, 2u);

  // The start sequence reads the arrays back and commits them once more.
  PowerCutAndRestart(rig);
  EXPECT_EQ(Arrays(), installed) << Describe(Arrays()) << "---\n" << Describe(installed);
  EXPECT_EQ(TV_ConfigGenerationNumber, generation + 3);
}

// The middle pairing is the one where the forms differ, so a packet written in the wrong form
// shows up there.
INSTANTIATE_TEST_SUITE_P(Forms, CommitRoundTrip,
                         ::testing::Values(Layout{512, 512}, Layout{512, 4096}, Layout{4096, 4096}),
                         [](const auto& info) {
                           return "Disk" + std::to_string(info.param.sector) + "Caller" + std::to_string(info.param.ownForm);
                         });

}  // namespace

namespace {

using iotest::Rig;
using namespace store;

uint64_t CommitLba(uint32_t sector) { return sector == 4096 ? 2561 : 20481; }

// Decodes without checking the checksum, which is enough for tests that ask which generation a
// disk holds.
rec::Commit CommitOf(Rig& rig, uint32_t drive) {
  return rec::DecodeCommit(Peek(rig, drive, CommitLba(SectorOf(rig, drive))).data());
}

// Three members with a mirror on drives 1 and 2, committed once.
struct Committed {
  // The generation is read after the commit, so it equals the one in the commit record on all
  // three disks. Later checks count from it: unchanged means the old configuration, + 1 the next
  // commit. EXPECT is used because a fatal ASSERT cannot return from a constructor.
  Committed() : rig(Options(3)) {
    MakeMembers(rig, {1, 2, 3});
    Plan mirror;
    mirror.handle = 1, mirror.perSpan = 2, mirror.drives = {1, 2};
    Install(rig, mirror);
    EXPECT_EQ(Call(rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
    before = Arrays();
    generation = TV_ConfigGenerationNumber;
  }
  // A second array the next commit adds.
  void AddStripe() {
    // This changes the core's memory and leaves the disks as they were until a commit. Drive 3
    // holds no array before it, yet as a member it receives commit records too.
    Plan stripe;
    stripe.handle = 2, stripe.spans = 1, stripe.drives = {3};
    Install(rig, stripe);
  }
  StoreRig rig;
  std::vector<ArrayView> before;
  uint64_t generation;
};

TEST(CommitTorn, APowerCutWhileTheCommitRecordsHangLeavesThePreviousConfiguration) {
  Committed c;
  c.AddStripe();
  // The hang covers just the commit record's sector, so the packets can still reach the ring. That
  // stops the commit between its two phases.
  for (uint32_t d = 1; d <= 3; d++) c.rig.Disk(d).HangCommands(1000, CommitLba(512), 1);
  const int* done = Start(c.rig, TV_UpdateConfig);
  ASSERT_TRUE(c.rig.loop().RunUntil([&] { return c.rig.Disk(1).counters().faults > 0; })) << "the commit record hangs";
  EXPECT_EQ(*done, 0);
  for (uint32_t d = 1; d <= 3; d++) c.rig.Disk(d).HangCommands(0);
  PowerCut(c.rig);
  // The new packet may be in the ring by now, but the record still names the old one, and the
  // record decides what a start reads.
  for (uint32_t d = 1; d <= 3; d++) EXPECT_EQ(CommitOf(c.rig, d).generation, c.generation) << d;
  StartAgain(c.rig);  // reads the previous configuration and commits it once more
  EXPECT_EQ(Arrays(), c.before) << Describe(Arrays());
  EXPECT_EQ(TV_ConfigGenerationNumber, c.generation + 1);
}

// The counterpart to the torn commit: once the records are written, the loss of power no longer
// undoes the change.
TEST(CommitTorn, APowerCutAfterTheCommitPhaseKeepsTheNewConfiguration) {
  Committed c;
  c.AddStripe();
  const auto both = Arrays();
  ASSERT_EQ(Call(c.rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
  PowerCut(c.rig);
  for (uint32_t d = 1; d <= 3; d++) EXPECT_EQ(CommitOf(c.rig, d).generation, c.generation + 1) << d;
  StartAgain(c.rig);
  EXPECT_EQ(Arrays(), both) << Describe(Arrays());
}

struct FailureCase {
  const char* name;
  bool packetWrite;  // else the flush fails
};

class CommitFailure : public ::testing::TestWithParam<FailureCase> {};

// One member fails in the packet phase while the others succeed. It must not receive a commit
// record, because that record would name a packet that may not be on the disk, and its older
// generation is how the restart recognises it as outdated.
TEST_P(CommitFailure, TheDiskGoesOfflineWithItsOldCommitAndTheNextReadUsesTheOthers) {
  Committed c;
  c.AddStripe();
  const auto both = Arrays();
  if (GetParam().packetWrite) {
    // The range is 0x800 sectors, or 1 MiB, from the ring start, since the second packet goes
    // behind the first and not at 0x5800 itself. The commit record at 20481 lies outside it, so an
    // unchanged record shows that the write was skipped, not that it failed.
    c.rig.Disk(2).AddMediumError({0x5800, 0x800, dev::FaultOp::kWrite, false});
    ASSERT_EQ(Call(c.rig, TV_UpdateConfig), TV_STATUS_SUCCESS) << "two members took the commit";
  } else {
    DriveCommandTap fail(c.rig, 2);
    ASSERT_EQ(Call(c.rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
    // The disk has to answer again, or it could not be read in the checks below or take part in
    // the restart.
    c.rig.Disk(2).SetFailed(false);
  }
  EXPECT_EQ(DiskRecord(2)->State, TV_PHYS_OFFLINE);
  EXPECT_EQ(CommitOf(c.rig, 2).generation, c.generation) << "its old commit record";
  EXPECT_EQ(CommitOf(c.rig, 1).generation, c.generation + 1);
  EXPECT_EQ(CommitOf(c.rig, 3).generation, c.generation + 1);
  // Cleared before the restart, because the start sequence commits again and would meet the same
  // error in the ring.
  c.rig.Disk(2).ClearMediumErrors();
  PowerCutAndRestart(c.rig);  // the start sequence reads the configuration
  EXPECT_TRUE(DiskRecord(2)->ConfigFlags & TV_CONFIGF_OUTDATED);
  EXPECT_TRUE(DiskRecord(1)->ConfigFlags & TV_CONFIGF_CURRENT);
  // The new configuration, read from the members that took it; the outdated member's packet
  // still names it as a sound copy of the mirror, so it is merged back.
  EXPECT_EQ(Arrays(), both) << Describe(Arrays());
}

INSTANTIATE_TEST_SUITE_P(Writes, CommitFailure,
                         ::testing::Values(FailureCase{"PacketWrite", true}, FailureCase{"Flush", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommitFailure, NoMemberTakingTheCommitRecordIsAFailure) {
  Committed c;
  // The error hits the record's sector alone, so all packets go through and the second phase fails
  // everywhere. With even one member taking the record, the commit would report success.
  for (uint32_t d = 1; d <= 3; d++) c.rig.Disk(d).AddMediumError({CommitLba(512), 1, dev::FaultOp::kWrite, false});
  EXPECT_EQ(Call(c.rig, TV_UpdateConfig), TV_STATUS_FAILED);
  for (uint32_t d = 1; d <= 3; d++) EXPECT_EQ(CommitOf(c.rig, d).generation, c.generation);
  // The memory copy still names what the disks hold.
  const uint8_t* area = reinterpret_cast<const uint8_t*>(TV_ConfigurationArea->Address);
  EXPECT_EQ(rec::DecodeCommit(area + 512).generation, c.generation);
}

// A held commit and missing array support report success without writing, while exhausted memory
// is an error. Each condition is undone before the next is set, so that one cannot hide another.
TEST(CommitFailure, HeldWritesNoSupportAndNoMemoryWriteNothing) {
  Committed c;
  c.AddStripe();
  auto writes = [&] {
    uint64_t n = 0;
    for (uint32_t d = 1; d <= 3; d++) n += c.rig.Disk(d).counters().writes;
    return n;
  };
  const uint64_t before = writes();
  TV_ConfigHold = 1;
  EXPECT_EQ(Call(c.rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
  TV_ConfigHold = 0;
  TV_Services->LdSupport = 0;
  EXPECT_EQ(Call(c.rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
  TV_Services->LdSupport = 1;
  {
    cfgtest::CoreIoc ioc(c.rig);  // taken before the heap runs dry
    // Declared after the IOC and so destroyed before it, which means the IOC is returned with the
    // heap usable again.
    HeapExhausted dry(c.rig);
    EXPECT_EQ(ioc.Run(TV_UpdateConfig), TV_STATUS_NO_MEMORY);
  }
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(TV_ConfigGenerationNumber, c.generation);
}

TEST(CommitFailure, APacketTooLargeToChecksumIsRefused) {
  StoreRig rig(Options(1));
  MakeMembers(rig, {1});
  Plan wide;
  // 256 spans of 32 make 8192 elements, all on drive 1, which swells the packet without needing
  // more disks. The write count shows that the refusal comes before anything reaches the disk.
  wide.handle = 1, wide.level = 7159, wide.spans = 256, wide.perSpan = 32, wide.shareMiB = 1;
  wide.drives.assign(256 * 32, 1);
  ASSERT_NE(Install(rig, wide), nullptr);
  const uint64_t writes = rig.Disk(1).counters().writes;
  EXPECT_EQ(Call(rig, TV_UpdateConfig), TV_STATUS_FAILED);
  EXPECT_EQ(rig.Disk(1).counters().writes, writes);
}

// With g as the fixture's generation, the saved packet was written with g - 1 in its header. The
// stripe's commit moves the counter to g + 1, and putting the old packet back moves it to g + 2
// with g + 1 in the header, so the packet is restamped and not copied byte for byte.
TEST(CommitPrevious, AnEarlierPacketIsCommittedAgainUnderTheCurrentGeneration) {
  Committed c;
  const rec::Commit first = CommitOf(c.rig, 1);
  std::vector<uint8_t> earlier = Peek(c.rig, 1, first.offset, first.size / 512);
  c.AddStripe();
  ASSERT_EQ(Call(c.rig, TV_UpdateConfig), TV_STATUS_SUCCESS);

  // The packet is taken by value because UseBuffer keeps its address; this copy lives until Run
  // has returned.
  auto commitPacket = [&](std::vector<uint8_t> packet) {
    cfgtest::CoreIoc ioc(c.rig);
    ioc.UseBuffer(packet.data(), static_cast<uint32_t>(packet.size()));
    ioc->SectorCount = static_cast<uint32_t>(packet.size() / 512);
    ioc->Flags = 0;
    return ioc.Run(TV_UpdatePreviousConfig);
  };
  std::vector<uint8_t> flipped = earlier;
  // Byte 700 lies past the first 12, so the packet's checksum covers it and one changed bit is
  // enough for a refusal.
  flipped[700] ^= 1;
  EXPECT_EQ(commitPacket(flipped), TV_STATUS_FAILED);
  EXPECT_EQ(CommitOf(c.rig, 1).generation, c.generation + 1) << "nothing written";
  ASSERT_EQ(commitPacket(earlier), TV_STATUS_SUCCESS);
  const rec::Commit now = CommitOf(c.rig, 1);
  EXPECT_EQ(now.generation, c.generation + 2);
  const std::vector<uint8_t> packet = Peek(c.rig, 1, now.offset, now.size / 512);
  EXPECT_EQ(rec::DecodeHeader(packet.data()).generation, c.generation + 1);
  PowerCutAndRestart(c.rig);
  ReadAll(c.rig);
  // The stripe is gone although its commit was newer: the packet put back describes the mirror
  // alone and now has the highest generation.
  ASSERT_EQ(Arrays().size(), 1u) << Describe(Arrays());
  EXPECT_EQ(Arrays()[0].id, c.before[0].id);
}

// A transform joins two array descriptions under one handle. On disk the partner's record comes
// directly after its array's, announced by partnerFollows, and the restart has to hang it back on
// the array instead of giving it a slot of its own.
TEST(CommitRoundTrip, OneMemberWithATransformPartnerComesBackWithItsPartner) {
  StoreRig rig(Options(1));
  MakeMembers(rig, {1});
  Plan layout;
  layout.handle = 1, layout.drives = {1};
  TV_CoreLogicalDevice* array = Install(rig, layout);
  Plan second = layout;
  second.handle = 2, second.offsetMiB = 100;
  TV_CoreLogicalDevice* partner = Install(rig, second);
  cfgtest::OnCore(rig, [&] {
    TV_CoreLogicalDeviceTable[2] = nullptr;  // the partner hangs on its array, in no slot
    // Both descriptions carry the same key, which is why the partner answers to handle 1 after the
    // restart.
    partner->Key = array->Key;
    array->TaskKind = TV_TASK_TRANSFORM;
    array->TransformFlags = TV_TRANSFORM_UP;
    array->TransformPartner = partner;
  });
  ASSERT_EQ(Call(rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
  const rec::Commit commit = rec::DecodeCommit(Peek(rig, 1, 20481).data());
  const std::vector<uint8_t> packet = Peek(rig, 1, commit.offset, commit.size / 512);
  const rec::Header h = rec::DecodeHeader(packet.data());
  rec::Array first, follows;
  ASSERT_TRUE(rec::DecodeArray(packet.data() + h.logicalOffset, packet.size() - h.logicalOffset, &first));
  ASSERT_TRUE(rec::DecodeArray(packet.data() + h.logicalOffset + first.recordSize,
                               packet.size() - h.logicalOffset - first.recordSize, &follows));
  EXPECT_EQ(first.partnerFollows, 1u);
  EXPECT_EQ(follows.partnerFollows, 0u);
  // The offset counts from a region base of 512 MiB, so the partner starts at 612 MiB, which is
  // sector 1253376.
  EXPECT_EQ(follows.elements[0].regionStart, (512 + 100) * kMiB / 512);
  EXPECT_EQ(first.transformFlags & 0x10000000, 0u) << "not a management image";

  PowerCutAndRestart(rig);
  ReadAll(rig);
  ASSERT_EQ(Arrays().size(), 1u) << Describe(Arrays());
  const TV_CoreLogicalDevice* back = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(back->TransformPartner, nullptr);
  EXPECT_EQ(back->TransformPartner->Key.DeviceHandle, 1u);
  EXPECT_EQ(back->TransformPartner->SpanTable[0][0].RegionStart, (512 + 100) * kMiB / 512);
  EXPECT_EQ(back->TaskFlags, 0u) << "no task log on disk: the restart drops the transform's marks";
  EXPECT_EQ(back->State, TV_LD_NORMAL);
}

TEST(DiskCommands, FlushesAndFeaturesGoToEveryDisk) {
  Committed c;
  Poke(c.rig, 3, 20480, std::vector<uint8_t>(512, 0));  // no anchor: its partition table is foreign
  ReadAll(c.rig);
  ASSERT_EQ(DiskRecord(3)->Type, TV_PHYS_LEGACY);
  std::vector<uint64_t> flushes;
  for (uint32_t d = 1; d <= 3; d++) flushes.push_back(c.rig.Disk(d).counters().flushes);
  EXPECT_EQ(Call(c.rig, TV_FlushCacheAllPhysicalDevice), TV_STATUS_SUCCESS);
  for (uint32_t d = 1; d <= 3; d++) EXPECT_EQ(c.rig.Disk(d).counters().flushes, flushes[d - 1] + 1) << d;
  DriveCommandTap tap(c.rig);
  // The low five bits become 0x05 whatever they were, so the expected commands do not depend on
  // the disk's defaults.
  DiskRecord(1)->Features = (DiskRecord(1)->Features & ~0x1Fu) | 0x1 | 0x4;  // cache on, look-ahead off, poll on
  EXPECT_EQ(Call(c.rig, TV_UpdateAllPhysicalDeviceFeatures), TV_STATUS_SUCCESS);
  std::vector<uint32_t> one, three;
  for (const auto& command : tap.seen) {
    if (command.drive == 1) one.push_back(command.subcommand);
    if (command.drive == 3) three.push_back(command.subcommand);
  }
  EXPECT_EQ(one, (std::vector<uint32_t>{0x4000, 0x4003, 0x401B}));
  EXPECT_EQ(three.size(), 1u) << "a Legacy disk keeps its write cache and look-ahead";
  EXPECT_TRUE(DiskRecord(3)->Features & 0x18);
  c.rig.Disk(2).SetFailed(true);
  EXPECT_NE(Call(c.rig, TV_FlushCacheAllPhysicalDevice), TV_STATUS_SUCCESS) << "a failed flush is reported";
  c.rig.Disk(2).SetFailed(false);
  // The scan meets this read error on drive 3 and still returns success; the result is seen in the
  // disk's state, so callers have to look there.
  c.rig.Disk(3).AddMediumError({20608, 1, dev::FaultOp::kRead, false});
  EXPECT_EQ(Call(c.rig, TV_ScanDisk), TV_STATUS_SUCCESS);
  EXPECT_EQ(DiskRecord(3)->State, TV_PHYS_OFFLINE);
  EXPECT_EQ(DiskRecord(1)->State, TV_PHYS_ONLINE);
}

// The cleared area is 320 chunks of 128 sectors (64 KiB each) from LBA 20480, so chunk 319 is the
// last. The pattern is laid down first because untouched sectors could read as zero anyway, and
// chunks 3 to 5 surround the one that fails on the second disk.
TEST(DiskWriters, ClearMetaDataZeroesTwentyMiBAndStopsAtAFailedWrite) {
  StoreRig rig(Options(2));
  MakeMembers(rig, {1, 2});
  const std::vector<uint8_t> pattern(128 * 512, 0x5A);
  for (uint32_t d = 1; d <= 2; d++)
    for (uint64_t chunk : {0u, 3u, 4u, 5u, 319u}) Poke(rig, d, 20480 + chunk * 128, pattern);
  EXPECT_EQ(Call(rig, TV_ClearMetaData, KeyOf(1)), TV_STATUS_SUCCESS);
  for (uint64_t chunk : {0u, 5u, 319u}) EXPECT_EQ(Peek(rig, 1, 20480 + chunk * 128, 128), std::vector<uint8_t>(65536, 0));
  rig.Disk(2).AddMediumError({20480 + 4 * 128, 1, dev::FaultOp::kWrite, false});
  EXPECT_NE(Call(rig, TV_ClearMetaData, KeyOf(2)), TV_STATUS_SUCCESS);
  EXPECT_EQ(Peek(rig, 2, 20480 + 3 * 128, 128), std::vector<uint8_t>(65536, 0)) << "the writes before it";
  EXPECT_EQ(Peek(rig, 2, 20480 + 5 * 128, 128), pattern) << "none after it";
  // With two disks, drive 7 does not exist, and that has its own status, distinct from a failed
  // write.
  EXPECT_EQ(Call(rig, TV_ClearMetaData, KeyOf(7)), TV_STATUS_NO_SUCH_DRIVE);
}

// LBAs and counts here are in 4096-byte units, so the anchor at 2560, the commit record at 2561
// and the ring at 2816 begin where they should for a 4K disk. Both checksums span the whole
// sector, not just its first 512 bytes.
TEST(DiskWriters, ABootRecordOnA4KDiskWritesWholeSectorsAtZeroAndTheAnchor) {
  StoreRig rig(Options(1, 4096));
  MakeMembers(rig, {1});
  const std::vector<uint8_t> boot = Peek(rig, 1, 0);
  EXPECT_EQ(boot[450], 0x82);
  EXPECT_EQ(rec::Get16(boot.data() + 510), 0xAA55);
  // Byte 458 is the sector count of the first partition entry (446 + 12). For 1024 MiB it is
  // 262144 in 4096-byte sectors; counting in 512-byte units would give 2097152.
  EXPECT_EQ(rec::Get32(boot.data() + 458), static_cast<uint32_t>((1024 * kMiB) / 4096));
  const std::vector<uint8_t> sector = Peek(rig, 1, 2560);
  const rec::Anchor anchor = rec::DecodeAnchor(sector.data());
  EXPECT_EQ(anchor.checksum, rec::Checksum(sector.data() + 8, 4088));
  EXPECT_EQ(anchor.checksum, rec::SectorChecksum(sector.data())) << "zero past 512";
  EXPECT_EQ(anchor.bootChecksum, rec::Checksum(boot.data(), 4096));
  EXPECT_EQ(anchor.id, DiskRecord(1)->DeviceId);
  EXPECT_EQ(anchor.commitLba, 2561u);
  EXPECT_EQ(anchor.ringStart, 2816u);
  EXPECT_EQ(DiskRecord(1)->ConfigPacketLba, 2816u);
  EXPECT_EQ(DiskRecord(1)->Capacity, (1024 * kMiB) / 4096);
  EXPECT_EQ(Call(rig, TV_WriteTessavonBootRecord, KeyOf(1), 0), TV_STATUS_FAILED) << "512-byte form on a 4K disk";
}

}  // namespace
