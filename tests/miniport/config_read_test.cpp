// Reading the configuration from member images built with the independent record encoder:
// sector 0 and the anchor decide membership, commit records sort the members into groups
// (current, outdated, foreign, conflicts), and bad records are refused with the disk kept apart.
#include <gtest/gtest.h>

#include <cstring>

#include "store_rig.h"
#include "tv/discovery.h"
#include "tv/metadata.h"

namespace {

using iotest::Rig;
using namespace store;

// Put in commit records and packets as the serial of another host. The tests that use it need it
// to differ from what Host() returns.
constexpr uint64_t kForeignHost = 0xF0F0F0F0F0ull;

// Read from the services at each call, so every test here builds its StoreRig before it asks.
uint64_t Host() { return TV_Services->ControllerId; }

// A mirror over drives 1 and 2 of the given ids, in a packet of that generation and host.
std::vector<uint8_t> MirrorPacket(const std::vector<uint64_t>& ids, uint64_t host, uint64_t generation,
                                  uint64_t arrayId = 0xA001) {
  // Only ids[0] and ids[1] become elements, with handles 1 and 2, so `ids` needs at least two
  // entries. The whole list still goes into the packet, which lets a third or fourth disk be known
  // to the configuration without carrying the mirror.
  Plan mirror;
  mirror.perSpan = 2, mirror.drives = {1, 2}, mirror.id = arrayId;
  const rec::Array a = ArrayRecord(mirror, {ids[0], ids[1]}, 512, {1, 2});
  return Packet(host, generation, ids, {a}, 512);
}

TEST(ReadSectorZero, BootRecordAndAnchorDecideWhatEachDiskIs) {
  StoreRig rig(Options(4));
  const std::vector<uint64_t> ids = {0x1111, 0x2222};
  const auto packet = MirrorPacket(ids, Host(), 3);
  WriteImage(rig, 1, {ids[0], 3, Host(), packet});
  WriteImage(rig, 2, {ids[1], 3, Host(), packet});
  // Another system wrote its partition table over drive 2's boot record.
  Poke(rig, 2, 0, rec::EncodeBootRecord(0x77, 0x07, 0x200000, 512));
  // Type 0xEE is the protective entry of a GPT disk. Drive 3 is given no anchor, so its boot
  // record alone has to keep it from being typed Legacy as drive 2 is.
  Poke(rig, 3, 0, rec::EncodeBootRecord(0x78, 0xEE, 0x200000, 512));
  WriteImage(rig, 4, {0, 3, Host(), packet});  // a valid anchor without an id
  ReadAll(rig);
  EXPECT_EQ(DiskRecord(1)->Type, TV_PHYS_MEMBER);
  EXPECT_EQ(DiskRecord(1)->DeviceId, ids[0]);
  EXPECT_EQ(DiskRecord(1)->Capacity, 0x200000u) << "the user-area end";
  EXPECT_EQ(DiskRecord(2)->Type, TV_PHYS_LEGACY) << "partition type 0x07";
  EXPECT_EQ(DiskRecord(2)->HostSerial, TV_CoreDeviceKey.DeviceId);
  EXPECT_EQ(DiskRecord(3)->Type, TV_PHYS_UNKNOWN) << "a protective table is not Legacy";
  EXPECT_EQ(DiskRecord(4)->Type, TV_PHYS_MEMBER);
  EXPECT_NE(DiskRecord(4)->DeviceId, 0u) << "a fresh id";
  // The fresh id shows in the disk record only; the anchor at sector 20480 still decodes to 0
  // after the read.
  EXPECT_EQ(rec::DecodeAnchor(Peek(rig, 4, 20480).data()).id, 0u) << "its anchor stays as it was";

  // The mirror lost drive 2; drives 2 and 3 are presented as Legacy arrays, once each.
  const auto arrays = Arrays();
  // One mirror plus one Legacy array each for drives 2 and 3. Drive 4 is a member that no array
  // uses, so it adds nothing to the count.
  ASSERT_EQ(arrays.size(), 3u) << Describe(arrays);
  EXPECT_EQ(arrays[0].id, 0xA001u);
  EXPECT_EQ(arrays[0].state, TV_LD_CRITICAL);
  // The Legacy arrays follow the mirror in drive order: arrays[1] stands on handle 2 and arrays[2]
  // on handle 3.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(arrays[i].level, TV_LEVEL_LEGACY);
    EXPECT_EQ(arrays[i].elements[0].handle, i + 1);
  }
  // Drive 3 already has its Legacy array from the read, so asking for it a second time must leave
  // the count at 3.
  cfgtest::OnCore(rig, [] { TV_GetLegacyLogicalDevice(DiskRecord(3)); });
  EXPECT_EQ(Arrays().size(), 3u) << "one Legacy array per disk";
}

TEST(ReadSectorZero, AnAnchorWithoutTheSmartPollBitIsRewrittenOnce) {
  StoreRig rig(Options(1));
  Image image{0x3333, 1, Host(), {}};
  image.features = 0x1;
  WriteImage(rig, 1, image);
  ASSERT_EQ(Call(rig, TV_ScanBus), TV_STATUS_SUCCESS);
  // Sampled after the scan, so that the difference checked below is made by TV_ReadMetaData alone.
  const uint64_t writes = rig.Disk(1).counters().writes;
  ASSERT_EQ(Call(rig, TV_ReadMetaData), TV_STATUS_SUCCESS);
  const std::vector<uint8_t> sector = Peek(rig, 1, 20480);
  const rec::Anchor anchor = rec::DecodeAnchor(sector.data());
  // The missing bit is added to what the anchor held: 0x1 | 0x4 = 0x5. The checksum has to be
  // renewed in the same write, or the next read would meet an anchor that no longer matches its
  // own sum.
  EXPECT_EQ(anchor.features, 0x5u);
  EXPECT_EQ(anchor.checksum, rec::SectorChecksum(sector.data()));
  EXPECT_EQ(rig.Disk(1).counters().writes, writes + 1);
  EXPECT_EQ(DiskRecord(1)->Features & 0xFFFF, 0x5u);
  // The second read finds the bit set. The count is compared with the same starting value, so a
  // rewrite on every read would show as writes + 2.
  ASSERT_EQ(Call(rig, TV_ReadMetaData), TV_STATUS_SUCCESS);
  EXPECT_EQ(rig.Disk(1).counters().writes, writes + 1) << "nothing more to rewrite";
}

TEST(ReadSectorZero, ABadAnchorOrAnUnreadableDiskIsNoMember) {
  StoreRig rig(Options(3));
  const auto packet = MirrorPacket({0x4444, 0x5555}, Host(), 1);
  WriteImage(rig, 1, {0x4444, 1, Host(), packet});
  WriteImage(rig, 2, {0x5555, 1, Host(), packet});
  // The version is the one field changed from what MemberAnchor gives for this id, so the refusal
  // comes from the version and not from a strange id.
  rec::Anchor bad = rec::MemberAnchor(0x5555, 512);
  bad.version = 0x30001;
  Poke(rig, 2, 20480, rec::EncodeAnchor(bad, 512));
  WriteImage(rig, 3, {0x6666, 1, Host(), packet});
  // The fault covers reads of the anchor's single sector. Sector 0 still answers, which separates
  // a disk whose anchor is wrong (drive 2) from one whose anchor is unknown (drive 3).
  rig.Disk(3).AddMediumError({20480, 1, dev::FaultOp::kRead, false});
  ReadAll(rig);
  EXPECT_EQ(DiskRecord(1)->Type, TV_PHYS_MEMBER);
  EXPECT_EQ(DiskRecord(2)->Type, TV_PHYS_LEGACY) << "a wrong version: not a member; its 0x82 table is foreign";
  EXPECT_TRUE(DiskRecord(2)->Features & 0x4);
  EXPECT_EQ(DiskRecord(3)->Type, TV_PHYS_UNTYPED) << "its readable boot record does not make it foreign";
  EXPECT_EQ(DiskRecord(3)->State, TV_PHYS_OFFLINE) << "its anchor did not answer";
  // Drive 2 is shown raw, drive 3 is not: a member whose anchor did not answer must not take the
  // host's writes over its array's data.
  for (const auto& a : Arrays())
    EXPECT_FALSE(a.level == TV_LEVEL_LEGACY && a.elements[0].handle == DiskRecord(3)->DeviceHandle) << Describe(Arrays());
}

struct GroupCase {
  const char* name;
  // 0 stands for this host's serial, which the test fills in itself: the parameters are built
  // before any test has its rig.
  uint64_t serial3;      // commit serial of drive 3
  uint64_t generation3;  // its generation
  uint64_t current;      // the current generation after the read
  // Both flag fields are masks of bits that must be set. Other bits may be set as well, and 0 asks
  // for nothing.
  uint32_t flags3;       // ConfigFlags bits drive 3 must carry
  uint32_t diskFlags3;   // Flags bits drive 3 must carry
};

class ReadGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ReadGroups, CommitRecordsDecideTheCurrentGeneration) {
  const GroupCase& g = GetParam();
  StoreRig rig(Options(3));
  const std::vector<uint64_t> ids = {0x1001, 0x1002, 0x1003};
  const uint64_t serial3 = g.serial3 ? g.serial3 : Host();
  WriteImage(rig, 1, {ids[0], 7, Host(), MirrorPacket(ids, Host(), 6)});
  WriteImage(rig, 2, {ids[1], 7, Host(), MirrorPacket(ids, Host(), 6)});
  // Drive 3 names a different array, 0xB001, so the id of the first array tells whose packet was
  // used. Each packet is one generation behind the commit record that points to it: 7 and 6 on
  // drives 1 and 2, 6 and 5 on drive 3 in the outdated case.
  WriteImage(rig, 3, {ids[2], g.generation3, serial3, MirrorPacket(ids, serial3, g.generation3 - 1, 0xB001)});
  ReadAll(rig);
  for (uint32_t d : {1u, 2u}) EXPECT_TRUE(DiskRecord(d)->ConfigFlags & TV_CONFIGF_CURRENT) << d;
  EXPECT_EQ(DiskRecord(3)->ConfigFlags & g.flags3, g.flags3);
  EXPECT_EQ(DiskRecord(3)->Flags & g.diskFlags3, g.diskFlags3);
  const auto arrays = Arrays();
  ASSERT_GE(arrays.size(), 1u) << Describe(arrays);
  EXPECT_EQ(arrays[0].id, 0xA001u);
  EXPECT_EQ(arrays[0].state, TV_LD_NORMAL);
  // A read that commits what it assembled raises the current generation by one.
  const uint64_t now = TV_ConfigGenerationNumber;
  EXPECT_TRUE(now == g.current || now == g.current + 1) << now;
  // Whether or not the read committed, the generation in memory and the one on drive 1 must agree.
  EXPECT_EQ(rec::DecodeCommit(Peek(rig, 1, 20481).data()).generation, now);
}

// In the second case drive 3 is at 9 and this host still stays at 7: generations are ranked only
// among disks of one serial. Drive 3 is then current within its own host's group and foreign at
// the same time.
INSTANTIATE_TEST_SUITE_P(
    Generations, ReadGroups,
    ::testing::Values(GroupCase{"OutdatedSix", 0, 6, 7, TV_CONFIGF_OUTDATED | TV_CONFIGF_VALID, 0},
                      GroupCase{"ForeignHigher", kForeignHost, 9, 7, TV_CONFIGF_VALID | TV_CONFIGF_CURRENT,
                                TV_PHYS_FLAG_FOREIGN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadGroups, BadCommitRecordsKeepTheirDisksApart) {
  StoreRig rig(Options(4));
  const std::vector<uint64_t> ids = {0x2001, 0x2002, 0x2003, 0x2004};
  const auto packet = MirrorPacket(ids, Host(), 4);
  for (uint32_t d = 1; d <= 4; d++) WriteImage(rig, d, {ids[d - 1], 5, Host(), packet});
  // Drive 2 is damaged in its raw bytes, drives 3 and 4 by encoding a record with one bad field.
  // The outcomes differ: a record that fails its checksum costs drive 2 its membership, while
  // drive 3 stays a member with its configuration marked invalid.
  std::vector<uint8_t> commit = Peek(rig, 2, 20481);
  commit[30] ^= 1;  // checksum no longer right
  Poke(rig, 2, 20481, commit);
  rec::Commit c = rec::DecodeCommit(Peek(rig, 3, 20481).data());
  c.offset = 0x6001;  // past the ring end
  Poke(rig, 3, 20481, rec::EncodeCommit(c, 512));
  c = rec::DecodeCommit(Peek(rig, 4, 20481).data());
  // The offset is left as it was, so the size alone has to get the record refused.
  c.size = 0x100000;
  Poke(rig, 4, 20481, rec::EncodeCommit(c, 512));
  ReadAll(rig);
  EXPECT_EQ(DiskRecord(2)->Type, TV_PHYS_UNKNOWN);
  EXPECT_TRUE(DiskRecord(2)->ConfigFlags & TV_CONFIGF_INVALID);
  EXPECT_EQ(DiskRecord(3)->Type, TV_PHYS_MEMBER);
  EXPECT_TRUE(DiskRecord(3)->ConfigFlags & TV_CONFIGF_INVALID);
  // The refused offset 0x6001 must not survive in the disk record; the position falls back to the
  // start of the ring.
  EXPECT_EQ(DiskRecord(3)->ConfigPacketLba, 0x5800u) << "the ring start";
  EXPECT_TRUE(DiskRecord(4)->ConfigFlags & TV_CONFIGF_INVALID);
  const auto arrays = Arrays();
  ASSERT_GE(arrays.size(), 1u);
  // The mirror stands on drives 1 and 2 only, so the refusal of drives 3 and 4 does not affect its
  // state.
  EXPECT_EQ(arrays[0].state, TV_LD_CRITICAL) << "drive 2 no longer counts";
}

TEST(ReadGroups, DuplicateIdsKeepTheLocalOrEarlierDisk) {
  StoreRig rig(Options(4));
  const uint64_t shared = 0x3001, other = 0x3002;
  // Drives 1 (local, generation 3) and 2 (foreign, generation 9) share an id; so do drives 3 and
  // 4 (both local, generation 3).
  WriteImage(rig, 1, {shared, 3, Host(), MirrorPacket({shared, other}, Host(), 2)});
  // The higher generation, 9 against 3, must not win the id for the foreign disk. Its packet names
  // another array, 0xB002, so that its configuration can be told from the local one.
  WriteImage(rig, 2, {shared, 9, kForeignHost, MirrorPacket({shared, other}, kForeignHost, 8, 0xB002)});
  WriteImage(rig, 3, {other, 3, Host(), MirrorPacket({shared, other}, Host(), 2)});
  // The same image as drive 3, so nothing but the order of the disks can decide which one keeps
  // the id.
  WriteImage(rig, 4, {other, 3, Host(), MirrorPacket({shared, other}, Host(), 2)});
  ReadAll(rig);
  EXPECT_EQ(DiskRecord(1)->DeviceId, shared) << "local against foreign";
  EXPECT_NE(DiskRecord(2)->DeviceId, shared);
  // The id that was taken away is kept as the previous key, so the disk can still be matched with
  // records that name it by the old one.
  EXPECT_EQ(DiskRecord(2)->PreviousDeviceKey.DeviceId, shared);
  EXPECT_EQ(DiskRecord(3)->DeviceId, other) << "equal generations: the earlier one";
  EXPECT_NE(DiskRecord(4)->DeviceId, other);
  for (uint32_t d = 1; d <= 4; d++) EXPECT_FALSE(DiskRecord(d)->ConfigFlags & TV_CONFIGF_DUPLICATE_ID) << d;
  // The foreign host's configuration is assembled beside the local one.
  bool found = false;
  for (const ArrayView& a : Arrays()) found = found || a.id == 0xB002;
  EXPECT_TRUE(found) << Describe(Arrays());
}

TEST(ReadGroups, DisksOfOneConflictKeyShareAGroup) {
  StoreRig rig(Options(3));
  MakeMembers(rig, {1, 2, 3});
  cfgtest::OnCore(rig, [] {
    TV_ReadConfigStruct rs = {};
    for (uint32_t d = 1; d <= 3; d++) {
      TV_CorePhysicalDevice* disk = DiskRecord(d);
      // Generation and serial are equal on all three disks, so the checksum alone parts them.
      // Drive 1 opens a group, drive 2 joins it and drive 3 opens a second one behind it: two
      // groups, of 2 disks and 1.
      disk->PacketChecksum = d == 3 ? 0x99 : 0x42;
      disk->Generation = 5;
      disk->HostSerial = 0x77;
      EXPECT_EQ(TV_ConfigGroupAddLocalConflict(&rs, disk), 1u);
    }
    EXPECT_EQ(rs.LocalConflictCount, 2u);
    ASSERT_NE(rs.LocalConflicts, nullptr);
    EXPECT_EQ(rs.LocalConflicts->DiskCount, 2u);
    EXPECT_EQ(rs.LocalConflicts->Disks[1], DiskRecord(2));
    EXPECT_EQ(rs.LocalConflicts->Next->DiskCount, 1u);
    TV_ConfigGroupsFree(&rs);
  });
}

TEST(ReadGroups, AllButOneMemberOutdatedIsReadFromThatOne) {
  StoreRig rig(Options(3));
  const std::vector<uint64_t> ids = {0x4001, 0x4002, 0x4003};
  WriteImage(rig, 1, {ids[0], 4, Host(), MirrorPacket(ids, Host(), 3, 0xC004)});
  WriteImage(rig, 2, {ids[1], 4, Host(), MirrorPacket(ids, Host(), 3, 0xC004)});
  WriteImage(rig, 3, {ids[2], 5, Host(), MirrorPacket(ids, Host(), 4, 0xC005)});
  ReadAll(rig);
  // Two disks at generation 4 do not outvote the one at 5: the array comes from drive 3, though
  // drive 3 is not an element of it. The variable keeps the last generation tried, not the one the
  // array came from.
  EXPECT_EQ(TV_ReadConfigGeneration, 4u) << "the outdated generation is tried after the current one";
  const auto arrays = Arrays();
  ASSERT_GE(arrays.size(), 1u);
  EXPECT_EQ(arrays[0].id, 0xC005u) << Describe(arrays);
}

TEST(ReadFailures, NoMemoryEndsTheReadWithNothingInstalled) {
  StoreRig rig(Options(2));
  const std::vector<uint64_t> ids = {0x5001, 0x5002};
  for (uint32_t d = 1; d <= 2; d++) WriteImage(rig, d, {ids[d - 1], 2, Host(), MirrorPacket(ids, Host(), 1)});
  // The earlier steps run one by one while memory is still available, so that the shortage below
  // meets TV_ReadConfig alone.
  ASSERT_EQ(Call(rig, TV_ScanBus), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadMetaData), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadMBR), TV_STATUS_SUCCESS);
  cfgtest::CoreIoc ioc(rig);
  {
    HeapExhausted dry(rig);
    EXPECT_EQ(ioc.Run(TV_ReadConfig), TV_STATUS_NO_MEMORY);
    EXPECT_TRUE(Arrays().empty());
    // The builder is also called directly with a good packet, so its own handling of a failed
    // allocation is tested even if the read gives up before reaching it.
    cfgtest::OnCore(rig, [&] {
      const auto packet = MirrorPacket(ids, Host(), 1);
      EXPECT_EQ(TV_BuildConfigArrays(packet.data(), static_cast<uint32_t>(packet.size()), TV_CONFIG_LOCAL,
                                     &TV_CoreDeviceKey, 1, nullptr),
                0u);
    });
    EXPECT_TRUE(Arrays().empty());
  }
  // The heap is usable again once `dry` has gone. The same request then succeeds without a new
  // scan, so the failed run must leave the disk records fit for another try.
  EXPECT_EQ(ioc.Run(TV_ReadConfig), TV_STATUS_SUCCESS);
  EXPECT_EQ(Arrays().size(), 1u);
}

TEST(MetadataAreaIo, RawRequestsStayInsideTheReservedArea) {
  StoreRig rig(Options(1));
  MakeMembers(rig, {1});
  // Exactly the 16 sectors each request names; the two sizes have to change together.
  std::vector<uint8_t> buffer(16 * 512, 0xA5);
  auto request = [&](uint64_t lba, uint32_t write) {
    cfgtest::CoreIoc ioc(rig);
    ioc.UseBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
    ioc->DeviceKey = KeyOf(1);
    ioc->Lba = lba;
    ioc->SectorCount = 16;
    ioc->Flags = write ? TV_IOC_WRITE : TV_IOC_READ;
    return ioc.Run(TV_MetadataAreaIo);
  };
  // The end of a request is compared, not just its start: 0x0FFFF0 + 16 = 0x100000 is refused,
  // while 0x0FFFEF + 16 = 0x0FFFFF is the last end accepted.
  EXPECT_EQ(request(0x0FFFF0, 1), TV_STATUS_OUTSIDE_METADATA) << "ends at the end of the area";
  EXPECT_EQ(request(0x0FFFEF, 1), TV_STATUS_SUCCESS);
  EXPECT_EQ(Peek(rig, 1, 0x0FFFEF, 16), buffer);
  EXPECT_EQ(request(0x100000, 0), TV_STATUS_OUTSIDE_METADATA);
}

}  // namespace
