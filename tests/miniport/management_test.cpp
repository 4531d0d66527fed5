// Management I/O to drive 0xFFFF on the emulated server, through the real controller layer and
// AHCI driver: channel IDs, registration and collection of read requests, the inventory report
// (read with a decoder written from the record tables), the write opcodes and bad requests; and
// the drive commands that reach the emulated SATA disks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config_rig.h"
#include "host/management_client.h"
#include "fixtures/records.h"
#include "hw/ahci.h"
#include "hw/common.h"
#include "tv/discovery.h"
#include "tv/malloc.h"

namespace {

using cfgtest::Block;
using cfgtest::CoreIoc;
using cfgtest::OnCore;
using iotest::Rig;
using iotest::RigOptions;
namespace rec = fixtures::records;

constexpr uint64_t kHbaId = 0x4E5658414843ull;  // the emulated one-wire id of every AHCI controller

RigOptions Disks(unsigned disks, uint32_t sector, const std::string& preset = "no-write-cache") {
  RigOptions o;
  o.disks = disks;
  o.sectorSize = sector;
  o.diskPreset = preset;
  return o;
}

// One management request straight into the controller layer's path.
uint32_t Manage(CoreIoc& ioc, uint32_t flags, uint64_t lba, std::vector<uint8_t>& buffer, uint32_t sectors = 0) {
  ioc.UseBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ioc->Handle = 0xFFFF;
  ioc->Flags = flags;
  ioc->Lba = lba;
  ioc->SectorCount = sectors ? sectors : static_cast<uint32_t>((buffer.size() + 511) / 512);
  return ioc.Run(TV_HW_CMN_ManagementIo);
}

uint32_t Register(CoreIoc& ioc, uint32_t channel, uint32_t readCommand) {
  std::vector<uint8_t> block = Block(1, {readCommand});
  rec::Put32(block.data() + 4, channel);
  return Manage(ioc, TV_IOC_WRITE, 0, block);
}

class Management : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Management, ChannelsAreHandedOutRegisteredAndCollectedOnce) {
  Rig rig(Disks(2, GetParam()));
  CoreIoc ioc(rig);
  std::vector<uint8_t> word(512, 0xEE);
  TV_HW_CMN_ConfigChannels.LastChannelId = 0x7FFFE0;
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 0, word), TV_STATUS_SUCCESS);
  EXPECT_EQ(rec::Get32(word.data()), 0x7FFFF0u);
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 0, word), TV_STATUS_SUCCESS);
  EXPECT_EQ(rec::Get32(word.data()), 16u) << "wraps before 0x800000";
  EXPECT_EQ(word[4], 0xEE) << "only the ID is written";

  std::vector<uint8_t> reply(4096, 0);
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 16, reply), TV_STATUS_UNKNOWN_CHANNEL) << "not registered";
  EXPECT_EQ(Register(ioc, 16, 0x1000), TV_STATUS_SUCCESS);
  EXPECT_EQ(Register(ioc, 16, 0x1000), TV_STATUS_CHANNEL_IN_USE);
  EXPECT_EQ(Register(ioc, 0, 0x1000), TV_STATUS_UNKNOWN_CHANNEL) << "0 marks a free slot";
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 16, reply), TV_STATUS_SUCCESS);
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 16, reply), TV_STATUS_UNKNOWN_CHANNEL) << "collected";
  // A read command the path does not know still removes its channel.
  EXPECT_EQ(Register(ioc, 32, 0x1234), TV_STATUS_SUCCESS);
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 32, reply), TV_STATUS_UNKNOWN_OPCODE);
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 32, reply), TV_STATUS_UNKNOWN_CHANNEL);
}

TEST_P(Management, InventoryReportsDisksAndControllerByTheTables) {
  const uint32_t sector = GetParam();
  Rig rig(Disks(4, sector));
  CoreIoc ioc(rig);
  ASSERT_EQ(Register(ioc, 48, 0x1000), TV_STATUS_SUCCESS);
  std::vector<uint8_t> reply(8192, 0xEE);
  ASSERT_EQ(Manage(ioc, TV_IOC_READ, 48, reply), TV_STATUS_SUCCESS);

  const rec::Header h = rec::DecodeHeader(reply.data());
  EXPECT_EQ(h.magic, 0xE1E10000u);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.packetSize, 512u + 4 * 256 + 128) << "64 x (2 x controllers + 4 x drives + 8)";
  EXPECT_EQ(h.headerSize, 512u);
  EXPECT_EQ(h.diskBytes, 4 * 256u);
  EXPECT_EQ(h.logicalOffset, 512u + 4 * 256);
  EXPECT_EQ(h.controllerOffset, h.logicalOffset);
  EXPECT_EQ(h.controllerBytes, 128u);
  EXPECT_EQ(h.attachmentOffset, h.controllerOffset + 128);
  EXPECT_EQ(h.attachmentBytes, 0u);
  for (uint32_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const rec::Disk d = rec::DecodeDisk(reply.data() + 512 + 256 * i);
    const std::string serial = cfgtest::Padded("IOD" + std::to_string(i), 20);
    EXPECT_EQ(rec::Get32(reply.data() + 512 + 256 * i), 9660u);
    EXPECT_EQ(d.id, TV_HW_CMN_SerialToDriveId(serial.c_str()));
    EXPECT_EQ(d.handle, i + 1);
    EXPECT_EQ(d.subId, 0u);
    EXPECT_EQ(d.capacity, (64ull << 20) / sector);
    EXPECT_EQ(d.presence, 0x2000u);
    EXPECT_EQ(d.state, 0x3000u);
    EXPECT_EQ(d.features & 0x10000, 0x10000u) << "the port's capability word 0 (48-bit) in the high half";
    EXPECT_EQ(d.is4K, sector == 4096 ? 1 : 0);
    EXPECT_EQ(d.model, cfgtest::Padded("Emulated SATA Disk", 40));
    EXPECT_EQ(d.serial, serial);
    EXPECT_EQ(d.controllerDigit, '0');
    EXPECT_EQ(d.portDigit, static_cast<char>('0' + i));
    EXPECT_EQ(d.attached, 'M');
    EXPECT_EQ(d.vendor, "ATA     ");
    EXPECT_EQ(d.rotationRate, 7200u);
    EXPECT_EQ(TV_HW_CMN_DriveSummaryTable[i].DriveId, d.id);
    EXPECT_EQ(TV_HW_CMN_DriveSummaryTable[i].DriveNumber, i + 1);
    EXPECT_EQ(TV_HW_CMN_DriveSummaryTable[i].RotationRate, 7200u);
  }
  rec::Controller c;
  c.id = c.id2 = kHbaId;
  c.inventoryWord = 0x4E37303000010001ull;
  c.portCount = 8;
  c.productText = c.name = "Q350";  // from the emulated identity
  c.vendorId = 0x8086, c.deviceId = 0x7A66, c.subsystemVendorId = 0x1E7A, c.subsystemId = 0x0B1A;
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + h.controllerOffset, reply.begin() + h.controllerOffset + 128),
            rec::EncodeController(c));
  EXPECT_TRUE(std::all_of(reply.begin() + h.packetSize, reply.end(), [](uint8_t b) { return b == 0; }))
      << "the rest of the buffer is zeroed";
}

TEST_P(Management, InventoryRefusalsTellTheSizeAndStayInsideTheBuffer) {
  Rig rig(Disks(4, GetParam()));
  CoreIoc ioc(rig);
  const uint32_t size = 512 + 4 * 256 + 128;
  struct Case {
    const char* name;
    uint32_t bytes, sectors;
    int shape;  // 0 one entry, 1 two entries of one segment, 2 a chained segment
    uint32_t status;
  } cases[] = {
      {"one byte short", size - 1, 4, 0, TV_STATUS_BUFFER_TOO_SMALL},
      {"shorter than the answer block", 100, 1, 0, TV_STATUS_BUFFER_TOO_SMALL},
      {"length not the sector count's", 4096, 9, 0, 6},
      {"a chained list", 2048, 4, 2, 6},
      {"two entries of one segment", 2048, 4, 1, TV_STATUS_SUCCESS},
      {"exactly the sector count", 2048, 4, 0, TV_STATUS_SUCCESS},
  };
  TV_SglSegment chained{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Register(ioc, 64, 0x1000), TV_STATUS_SUCCESS);
    std::vector<uint8_t> buffer(c.bytes + 64, 0xEE);
    ioc.UseBuffer(buffer.data(), c.bytes);
    if (c.shape == 1) {
      ioc->SgList.EntryCount = 2;
      ioc->SgList.Entries[0].Length = c.bytes / 2;
      ioc->SgList.Entries[1] = {reinterpret_cast<uint64_t>(buffer.data() + c.bytes / 2), c.bytes / 2, 0};
    }
    if (c.shape == 2) ioc->SgList.pNext = &chained;
    ioc->Handle = 0xFFFF, ioc->Flags = TV_IOC_READ, ioc->Lba = 64, ioc->SectorCount = c.sectors;
    EXPECT_EQ(ioc.Run(TV_HW_CMN_ManagementIo), c.status);
    if (c.status != TV_STATUS_SUCCESS && c.bytes >= 28) {
      EXPECT_EQ(rec::Get32(buffer.data() + 24), size);
    }
    EXPECT_TRUE(std::all_of(buffer.begin() + c.bytes, buffer.end(), [](uint8_t b) { return b == 0xEE; }))
        << "nothing written past the request's buffer";
    if (c.status == TV_STATUS_SUCCESS) {
      EXPECT_EQ(rec::DecodeHeader(buffer.data()).packetSize, size);
      EXPECT_EQ(rec::DecodeController(buffer.data() + size - 128).id, kHbaId) << "across both entries";
    }
  }
}

TEST(Management, InventoryOfAControllerWithoutDrives) {
  Rig rig(Disks(0, 512));
  CoreIoc ioc(rig);
  ASSERT_EQ(Register(ioc, 16, 0x1000), TV_STATUS_SUCCESS);
  std::vector<uint8_t> reply(1024, 0);
  ASSERT_EQ(Manage(ioc, TV_IOC_READ, 16, reply), TV_STATUS_SUCCESS);
  const rec::Header h = rec::DecodeHeader(reply.data());
  EXPECT_EQ(h.packetSize, 640u);
  EXPECT_EQ(h.diskBytes, 0u);
  EXPECT_EQ(h.controllerOffset, 512u);
  EXPECT_EQ(rec::DecodeController(reply.data() + 512).id, kHbaId);
}

TEST(Management, WritesRefuseWhatTheyCannotCarryOut) {
  Rig rig(Disks(2, 512));
  CoreIoc ioc(rig);
  std::vector<uint8_t> shortBlock(1023, 0);
  rec::Put32(shortBlock.data(), 16);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, shortBlock), TV_STATUS_EMPTY_REQUEST) << "under 1024 bytes";
  std::vector<uint8_t> frame = Block(37, {}, 16383);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, frame), TV_STATUS_EMPTY_REQUEST) << "a frame needs 16 KiB";
  std::vector<uint8_t> unknown = Block(99);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, unknown), TV_STATUS_UNKNOWN_OPCODE);
  EXPECT_EQ(Manage(ioc, 0, 0, unknown), TV_STATUS_UNKNOWN_OPCODE) << "neither read nor write";
  ioc.UseBuffer(nullptr, 1024);
  ioc->Flags = TV_IOC_WRITE, ioc->SectorCount = 2;
  EXPECT_EQ(ioc.Run(TV_HW_CMN_ManagementIo), TV_STATUS_EMPTY_REQUEST) << "no buffer";
  ioc.UseBuffer(unknown.data(), 1024);
  ioc->SectorCount = 0;
  EXPECT_EQ(ioc.Run(TV_HW_CMN_ManagementIo), TV_STATUS_EMPTY_REQUEST) << "no sectors";

  // Controller queries by the controller's 48-bit id.
  std::vector<uint8_t> exists = Block(41, {static_cast<uint32_t>(kHbaId), static_cast<uint32_t>(kHbaId >> 32), 0x8086,
                                           0x7A66});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, exists), TV_STATUS_SUCCESS);
  rec::Put16(exists.data() + 44, 0x7A67);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, exists), 65u);
  std::vector<uint8_t> command = Block(49, {static_cast<uint32_t>(kHbaId), static_cast<uint32_t>(kHbaId >> 32)});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, command), TV_STATUS_FAILED) << "AHCI has no controller command";
}

// The rescan rebuilds the drive table under a pause, a while after it is asked for; its write is
// answered only then, so that the inventory its sender reads next, and the keys it moves, are
// those of the rebuilt table: a disk pulled in between is gone from the table by the answer.
TEST(Management, RescanAndRestartLeaveTheDrivesAtWork) {
  Rig rig(Disks(3, 512, ""));
  CoreIoc ioc(rig);
  std::vector<uint8_t> rescan = Block(16);
  ioc.UseBuffer(rescan.data(), static_cast<uint32_t>(rescan.size()));
  ioc->Handle = 0xFFFF;
  ioc->Flags = TV_IOC_WRITE;
  ioc->Lba = 0;
  ioc->SectorCount = static_cast<uint32_t>(rescan.size() / 512);
  ioc->Callback = [](TV_IOC* done) { done->State = 0x5CA; };
  ioc->State = 0;
  cfgtest::OnCore(rig, [&] { TV_HW_CMN_ManagementIo(ioc.ioc); });
  // Asked under the interrupt lock: the pause comes all the same, and the resume after the rescan.
  rig.loop().RunFor(100'000);
  EXPECT_TRUE(rig.adapter().Paused());
  EXPECT_NE(ioc->State, 0x5CAu) << "not answered before the table is rebuilt";
  ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(2));
  uint32_t countAtAnswer = 0;
  ASSERT_TRUE(rig.loop().RunUntil([&] {
    if (ioc->State == 0x5CA && !countAtAnswer) countAtAnswer = TV_HW_CMN_PhysicalDriveCount;
    return ioc->State == 0x5CA;
  }));
  EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(countAtAnswer, 2u) << "the table the answer leaves lacks the pulled disk";
  std::vector<uint8_t> restart = Block(33);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, restart), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_AllControllerInfo[0]->State, TV_HW_STATE_ACTIVE);
  std::vector<uint8_t> flush = cfgtest::DriveCommand(0x4004, {2});
  ioc.UseBuffer(flush.data(), 1024);
  ioc->Route = 1;
  EXPECT_EQ(ioc.Run(TV_ControllerWriteCommand), TV_STATUS_SUCCESS);
  EXPECT_EQ(cfgtest::Hba(rig).disk_counters(1).commands[0xEA], 1u);
}

TEST(Management, ErrorInjectionAddressesTheTableLikeEverywhereElse) {
  Rig rig(Disks(2, 512));
  CoreIoc ioc(rig);
  std::vector<uint8_t> set = Block(9, {0, 2, 0x55, 3});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, set), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[0].InjectType, 2u);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[0].InjectBlock, 0x55u);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[0].InjectCount, 3u);
  std::vector<uint8_t> clear = Block(9, {1, 4});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, clear), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[0].InjectType, 0u) << "drive 1 is the same entry as drive 0";
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[1].InjectType, 0u);
  std::vector<uint8_t> hit = Block(9, {2, 7});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, hit), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[1].InjectHits, 1u);
  std::vector<uint8_t> beyond = Block(9, {3, 2, 1, 1});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, beyond), TV_STATUS_NO_SUCH_DRIVE);

  // Type 8 marks the sector on the drive; the outcome is posted when the command completes.
  cfgtest::EventRecorder events;
  std::vector<uint8_t> mark = Block(9, {2, 8, 100, 1});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, mark), TV_STATUS_SUCCESS);
  EXPECT_EQ(cfgtest::Hba(rig).disk_counters(1).commands[0x45], 1u) << "WRITE UNCORRECTABLE EXT";
  EXPECT_EQ(events.events, (std::vector<cfgtest::EventRecorder::Event>{{1158, 0, 1}, {1052, 100, 0}}));
}

TEST(Management, PassThroughDataComesBackByReadOrWrite) {
  Rig rig(Disks(1, 512));
  CoreIoc ioc(rig);
  for (uint32_t i = 0; i < TV_HW_PASS_THROUGH_BYTES; i++) TV_HW_CMN_PassThroughBuffer[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(Register(ioc, 16, 0x1013), TV_STATUS_SUCCESS);
  std::vector<uint8_t> small(1024 + 64, 0xEE);
  ioc.UseBuffer(small.data(), 1024);
  ioc->Handle = 0xFFFF, ioc->Flags = TV_IOC_READ, ioc->Lba = 16, ioc->SectorCount = 2;
  EXPECT_EQ(ioc.Run(TV_HW_CMN_ManagementIo), TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(small.data(), TV_HW_CMN_PassThroughBuffer, 1024), 0);
  EXPECT_EQ(small[1024], 0xEE) << "as much as the request holds";
  std::vector<uint8_t> large = Block(38, {}, 20000);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, large), TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(large.data(), TV_HW_CMN_PassThroughBuffer, TV_HW_PASS_THROUGH_BYTES), 0);
  EXPECT_EQ(large[TV_HW_PASS_THROUGH_BYTES], 0) << "at most 16 KiB";

  // The controller firmware read answers by the controller's id and the retry word.
  for (auto [id, retry, status] : {std::tuple{kHbaId, 0u, 1u}, {kHbaId, 1u, 70u}, {kHbaId + 1, 0u, 65u}}) {
    std::vector<uint8_t> request = Block(1, {0x1015});
    rec::Put32(request.data() + 4, 32);
    rec::Put64(request.data() + 36, id);
    rec::Put32(request.data() + 48, retry);
    ASSERT_EQ(Manage(ioc, TV_IOC_WRITE, 0, request), TV_STATUS_SUCCESS);
    std::vector<uint8_t> reply(512, 0);
    EXPECT_EQ(Manage(ioc, TV_IOC_READ, 32, reply), status);
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Management, ::testing::Values(512u, 4096u));

// ---- Drive commands -----------------------------------------------------------------------------

class DriveCommands : public ::testing::TestWithParam<uint32_t> {};

uint32_t Send(CoreIoc& ioc, std::vector<uint8_t>& block) {
  ioc.UseBuffer(block.data(), static_cast<uint32_t>(block.size()));
  ioc->Route = 1;
  ioc->State = 5;
  const uint32_t status = ioc.Run(TV_ControllerWriteCommand);
  EXPECT_EQ(ioc->State, 5u) << "the caller's State comes back";
  return status;
}

uint32_t CapabilityWord(uint32_t port, uint32_t word) {
  return TV_HW_AHCI_CapabilityWord(TV_AllControllerInfo[0]->pControllerPrivate, port, word);
}

TEST_P(DriveCommands, FlushEmptiesTheDisksVolatileCache) {
  for (const char* preset : {"", "no-48bit"}) {
    SCOPED_TRACE(preset);
    Rig rig(Disks(2, GetParam(), preset));
    CoreIoc ioc(rig);
    std::vector<uint8_t> data(GetParam() * 4, 0x5A);
    ASSERT_TRUE(rig.Disk(1).Write(100, 4, data.data()).ok());
    ASSERT_GT(rig.Disk(1).CachedSectors(), 0u);
    std::vector<uint8_t> flush = cfgtest::DriveCommand(0x4004, {1});
    EXPECT_EQ(Send(ioc, flush), TV_STATUS_SUCCESS);
    EXPECT_EQ(rig.Disk(1).CachedSectors(), 0u);
    const bool ext = std::string(preset).empty();
    EXPECT_EQ(cfgtest::Hba(rig).disk_counters(0).commands[ext ? 0xEA : 0xE7], 1u);
    EXPECT_EQ(cfgtest::Hba(rig).disk_counters(0).commands[ext ? 0xE7 : 0xEA], 0u);

    // A flush that does not reach the disk fails the command.
    cfgtest::Hba(rig).InjectFault(0, {dev::AtaFaultKind::kAbort, static_cast<uint8_t>(ext ? 0xEA : 0xE7)});
    EXPECT_EQ(Send(ioc, flush), TV_STATUS_FAILED);
  }
}

TEST_P(DriveCommands, WriteCacheAndSmartPollFollowTheirCommands) {
  Rig rig(Disks(2, GetParam(), ""));
  CoreIoc ioc(rig);
  dev::AhciHba& hba = cfgtest::Hba(rig);
  ASSERT_TRUE(rig.Disk(2).write_cache());
  const uint32_t on = CapabilityWord(1, 0);
  ASSERT_EQ(on & 0x60, 0x60u) << "supported and enabled";

  std::vector<uint8_t> off = cfgtest::DriveCommand(0x4001, {2});
  EXPECT_EQ(Send(ioc, off), TV_STATUS_SUCCESS);
  EXPECT_FALSE(rig.Disk(2).write_cache());
  EXPECT_EQ(CapabilityWord(1, 0), on & ~0x40u);
  std::vector<uint8_t> enable = cfgtest::DriveCommand(0x4000, {2});
  EXPECT_EQ(Send(ioc, enable), TV_STATUS_SUCCESS);
  EXPECT_TRUE(rig.Disk(2).write_cache());
  EXPECT_EQ(CapabilityWord(1, 0), on);

  // A SET FEATURES the drive refuses leaves the capability word as it was.
  hba.InjectFault(1, {dev::AtaFaultKind::kAbort, 0xEF});
  EXPECT_EQ(Send(ioc, off), TV_STATUS_SUCCESS) << "only refusals of the request set a status";
  EXPECT_TRUE(rig.Disk(2).write_cache());
  EXPECT_EQ(CapabilityWord(1, 0), on);

  // The SMART status poll changes capability word 1 alone and sends nothing to the drive.
  const uint64_t commands = hba.counters().commands[0xEF] + hba.counters().commands[0xB0];
  const uint32_t word1 = CapabilityWord(1, 1);
  std::vector<uint8_t> poll = cfgtest::DriveCommand(0x401B, {2});
  EXPECT_EQ(Send(ioc, poll), TV_STATUS_SUCCESS);
  EXPECT_EQ(CapabilityWord(1, 1), word1 | 0x20000);
  EXPECT_EQ(CapabilityWord(1, 0), on);
  std::vector<uint8_t> noPoll = cfgtest::DriveCommand(0x401C, {2});
  EXPECT_EQ(Send(ioc, noPoll), TV_STATUS_SUCCESS);
  EXPECT_EQ(CapabilityWord(1, 1), word1 & ~0x20000u);
  EXPECT_EQ(hba.counters().commands[0xEF] + hba.counters().commands[0xB0], commands);

  // Array management's direct switch.
  uint32_t results[3];
  OnCore(rig, [&] {
    results[0] = TV_HW_CMN_SetDriveWriteCache(2, 0x4001);
    results[1] = TV_HW_CMN_SetDriveWriteCache(2, 0x4002);
    results[2] = TV_HW_CMN_SetDriveWriteCache(9, 0x4000);
  });
  EXPECT_EQ(results[0], TV_STATUS_SUCCESS);
  EXPECT_FALSE(rig.Disk(2).write_cache());
  EXPECT_EQ(results[1], TV_STATUS_FAILED) << "not a write-cache command";
  EXPECT_EQ(results[2], TV_STATUS_FAILED) << "beyond the table";
}

TEST_P(DriveCommands, TheDriveListIsBoundedAndAddressesTheTable) {
  Rig rig(Disks(3, GetParam(), ""));
  CoreIoc ioc(rig);
  dev::AhciHba& hba = cfgtest::Hba(rig);
  std::vector<uint8_t> both = cfgtest::DriveCommand(0x4004, {0, 1});
  EXPECT_EQ(Send(ioc, both), TV_STATUS_SUCCESS);
  EXPECT_EQ(hba.disk_counters(0).commands[0xEA], 2u) << "drives 0 and 1 are the first drive";
  EXPECT_EQ(hba.disk_counters(1).commands[0xEA], 0u);

  std::vector<uint8_t> past = cfgtest::DriveCommand(0x4004, {9, 3});
  EXPECT_EQ(Send(ioc, past), TV_STATUS_NO_SUCH_DRIVE);
  EXPECT_EQ(hba.disk_counters(2).commands[0xEA], 1u) << "the list goes on past a drive beyond the table";

  const uint64_t before = hba.counters().commands[0xEA];
  std::vector<uint8_t> tooMany = cfgtest::DriveCommand(0x4004, {1}, 62);
  EXPECT_EQ(Send(ioc, tooMany), TV_STATUS_NO_SUCH_DRIVE);
  EXPECT_EQ(hba.counters().commands[0xEA], before) << "refused before any drive";
  std::vector<uint8_t> full = cfgtest::DriveCommand(0x4004, std::vector<uint16_t>(61, 2));
  EXPECT_EQ(Send(ioc, full), TV_STATUS_SUCCESS);
  EXPECT_EQ(hba.disk_counters(1).commands[0xEA], 61u);
}

// Each SMART subcommand reaches the disk as SMART with its feature, count and LBA low; data and
// logs come back through read 0x1013 and opcode 38. The SMART data carries the thresholds read at
// drive setup; a log the directory lists as empty is not read; the extended logs need an
// operation the AHCI controller does not have.
TEST_P(DriveCommands, SmartSubcommandsReachTheDiskAndTheirDataComesBack) {
  Rig rig(Disks(2, GetParam(), ""));
  CoreIoc ioc(rig);
  dev::AhciHba& hba = cfgtest::Hba(rig);
  struct Case {
    uint32_t sub;
    uint8_t feature, count, lbaLow;
  } const cases[] = {
      {0x400E, 0xD5, 1, 0}, {0x400F, 0xD5, 1, 1}, {0x4010, 0xD5, 1, 6}, {0x4011, 0xD5, 1, 2},
      {0x4014, 0xD0, 1, 0}, {0x4015, 0xD4, 0, 0}, {0x4016, 0xD4, 0, 1}, {0x4017, 0xD4, 0, 2}, {0x4018, 0xD4, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.sub);
    const uint64_t before = hba.disk_counters(1).commands[0xB0];
    std::vector<uint8_t> block = cfgtest::DriveCommand(c.sub, {2});
    ASSERT_EQ(Send(ioc, block), TV_STATUS_SUCCESS);
    EXPECT_EQ(hba.disk_counters(1).commands[0xB0], before + 1);
    const auto& seen = hba.disk_counters(1).last_smart;
    EXPECT_EQ(seen.features, c.feature);
    EXPECT_EQ(seen.count, c.count);
    EXPECT_EQ(seen.lba_low, c.lbaLow);
  }
  // The self-test log lists the four tests run above, newest last; read 0x1013 returns it.
  std::vector<uint8_t> log = cfgtest::DriveCommand(0x4010, {2});
  ASSERT_EQ(Send(ioc, log), TV_STATUS_SUCCESS);
  ASSERT_EQ(Register(ioc, 32, 0x1013), TV_STATUS_SUCCESS);
  std::vector<uint8_t> reply(512, 0xEE);
  EXPECT_EQ(Manage(ioc, TV_IOC_READ, 32, reply), TV_STATUS_SUCCESS);
  EXPECT_EQ(reply[0], 1) << "log revision";
  EXPECT_EQ(reply[508], 3) << "three self-tests logged (0x4015 is the off-line collection)";

  // SMART data through opcode 38: attribute 1 (threshold 6) and 5 (threshold 36) carry theirs.
  std::vector<uint8_t> data = cfgtest::DriveCommand(0x4014, {2});
  ASSERT_EQ(Send(ioc, data), TV_STATUS_SUCCESS);
  std::vector<uint8_t> back = Block(38, {}, 16384);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, back), TV_STATUS_SUCCESS);
  EXPECT_EQ(back[2], 1);
  EXPECT_EQ(back[13], 6);
  EXPECT_EQ(back[14], 5);
  EXPECT_EQ(back[25], 36);

  // The extended logs are not in the SMART log directory: nothing is read.
  const uint64_t logReads = hba.disk_counters(1).commands[0x2F];
  for (uint32_t sub : {0x4012u, 0x4013u}) {
    TV_HW_CMN_PassThroughBuffer[0] = 0x77;
    std::vector<uint8_t> ext = cfgtest::DriveCommand(sub, {2});
    EXPECT_EQ(Send(ioc, ext), TV_STATUS_SUCCESS);
    EXPECT_EQ(TV_HW_CMN_PassThroughBuffer[0], 0);
  }
  EXPECT_EQ(hba.disk_counters(1).commands[0x2F], logReads);
  // A SMART read the disk refuses fails the command.
  const uint64_t smart = hba.disk_counters(1).commands[0xB0];
  hba.InjectFault(1, {dev::AtaFaultKind::kAbort, 0xB0});
  EXPECT_EQ(Send(ioc, data), TV_STATUS_FAILED);
  EXPECT_EQ(hba.disk_counters(1).commands[0xB0], smart + 1);
}

// A self-test log the directory lists with no sectors is not read: the buffer's first byte is
// cleared and nothing goes to the disk.
TEST_P(DriveCommands, AnUnlistedLogSendsNothing) {
  Rig rig(Disks(1, GetParam(), "no-self-test-log"));
  CoreIoc ioc(rig);
  dev::AhciHba& hba = cfgtest::Hba(rig);
  const uint64_t before = hba.disk_counters(0).commands[0xB0];
  TV_HW_CMN_PassThroughBuffer[0] = 0x77;
  std::vector<uint8_t> log = cfgtest::DriveCommand(0x4010, {1});
  ASSERT_EQ(Send(ioc, log), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_HW_CMN_PassThroughBuffer[0], 0);
  EXPECT_EQ(hba.disk_counters(0).commands[0xB0], before);
  std::vector<uint8_t> errors = cfgtest::DriveCommand(0x400F, {1});
  ASSERT_EQ(Send(ioc, errors), TV_STATUS_SUCCESS);
  EXPECT_EQ(hba.disk_counters(0).commands[0xB0], before + 1) << "a listed log is read";
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, DriveCommands, ::testing::Values(512u, 4096u));

}  // namespace

namespace {

// ---- Emulated identity and LED requests ------------------------------------------------------------

// The flash answers the JEDEC id, the identity header and window 2 and 0xFF elsewhere; writes to
// the command addresses change nothing; the properties and the controller information come from
// the same image.
TEST(Identity, FlashPropertiesAndControllerInformationAnswerFromTheImage) {
  Rig rig(Disks(1, 512));
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[0];
  ASSERT_NE(c, nullptr);
  void* h = c->pControllerPrivate;
  const TV_HW_FlashOps& flash = c->Flash;
  ASSERT_NE(flash.ReadByte, nullptr);
  EXPECT_EQ(flash.ReadByte(h, 0), 0xBF);
  EXPECT_EQ(flash.ReadByte(h, 1), 0x52);
  EXPECT_EQ(flash.ReadByte(h, 0x18000), 0x1D);
  EXPECT_EQ(flash.ReadByte(h, 0x18001), 0x2A);
  EXPECT_EQ(flash.ReadByte(h, 0x1C005), static_cast<uint8_t>(kHbaId >> 40)) << "byte 5 of window 2";
  EXPECT_EQ(flash.ReadByte(h, 0x1C010), 0xFF);
  EXPECT_EQ(flash.ReadByte(h, 0x5555), 0xFF);
  flash.WriteByte(h, 0x5555, 0xAA);
  EXPECT_EQ(flash.ReadByte(h, 0x5555), 0xFF) << "a JEDEC command address stores nothing";
  const uint8_t saved = flash.ReadByte(h, 0x1C00F);
  flash.WriteByte(h, 0x1C00F, 0x5A);
  EXPECT_EQ(flash.ReadByte(h, 0x1C00F), 0x5A);
  flash.WriteByte(h, 0x1C00F, saved);

  struct Property {
    uint32_t id, known;
    uint8_t value;
  } const properties[] = {{0, 1, 85}, {1, 1, 47}, {2, 1, 24}, {3, 1, 82}, {4, 1, 38}, {98, 1, 2}, {5, 0, 255}};
  for (const Property& p : properties) {
    uint8_t value = 0;
    EXPECT_EQ(c->Type.Ops.Property(h, p.id, &value), p.known) << p.id;
    EXPECT_EQ(value, p.value) << p.id;
  }
  uint8_t info[TV_HW_CONTROLLER_INFO_BYTES];
  c->Type.Ops.ControllerInfo(h, info);
  EXPECT_EQ(rec::Get32(info + 12), 0x20000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + TV_HW_CONTROLLER_NAME_OFFSET), "Q350");
  EXPECT_EQ(c->ControllerId, kHbaId) << "the id read from window 2";
}

uint32_t ToCoreLedRequest(uint16_t code, const std::vector<uint32_t>& arguments, TV_LedRequest* out) {
  TV_PendingLedWrite pending;
  uint32_t args[8] = {};
  for (size_t i = 0; i < arguments.size(); i++) args[i] = arguments[i];
  void* request = AENToCfgWrite(code, args, &pending);
  if (!request) return pending.Row ? 1 : 0;
  memcpy(out, request, sizeof *out);
  TV_FREE(request);
  return 2;
}

// Events become LED requests by the table: one drive by its place (known or not), an array's
// members, nothing for an event without a row. The request goes to the controller layer as a
// drive command and the port's LED state follows it (with enclosure management only).
TEST(LedRequests, EventsBecomeRequestsAndRequestsBecomeLedState) {
  RigOptions o = iotest::OneStripedArray();
  o.hbaExtra = "cap=+ems";
  Rig rig(o);
  CoreIoc ioc(rig);
  TV_LedRequest request{};
  OnCore(rig, [&] {
    EXPECT_EQ(ToCoreLedRequest(1012, {0, 3}, &request), 0u) << "no row";
    ASSERT_EQ(ToCoreLedRequest(1043, {0, 3}, &request), 2u);
  });
  EXPECT_EQ(request.Command, 29u);
  EXPECT_EQ(request.Subcode, 0x4021u);
  EXPECT_EQ(request.LEDSetFields, 0x20u);
  EXPECT_EQ(request.LEDClearFields, 0xFFFFFFFFu);
  EXPECT_EQ(request.Control, 2u);
  EXPECT_EQ(request.Reason, 1043u);
  EXPECT_EQ(request.DeviceCount, 0u) << "no disk at port 3";
  EXPECT_EQ(request.Entries[0].DeviceHandle, 0u);
  EXPECT_EQ(request.Entries[0].SubId, 3u);

  OnCore(rig, [&] { ASSERT_EQ(ToCoreLedRequest(1042, {0, 1}, &request), 2u); });
  EXPECT_EQ(request.DeviceCount, 1u) << "the member disk at port 1";
  EXPECT_EQ(request.Entries[0].DeviceHandle, 2u);

  OnCore(rig, [&] { ASSERT_EQ(ToCoreLedRequest(1017, {1}, &request), 2u); });
  EXPECT_EQ(request.DeviceCount, 2u) << "both members of array 1";
  OnCore(rig, [&] { EXPECT_EQ(ToCoreLedRequest(1017, {7}, &request), 1u) << "no array 7: nothing to send"; });

  // Locate asked for a member drive posts 1150, whose request sets 0x20100 on it.
  cfgtest::EventRecorder events;
  std::vector<uint8_t> locate = cfgtest::DriveCommand(0x4005, {2});
  EXPECT_EQ(Send(ioc, locate), TV_STATUS_SUCCESS);
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.back().code, 1150u);
  OnCore(rig, [&] { ASSERT_EQ(ToCoreLedRequest(1150, {0, 1}, &request), 2u); });
  EXPECT_EQ(request.LEDSetFields, 0x20100u);
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&request), reinterpret_cast<uint8_t*>(&request) + 1024);
  void* h = TV_AllControllerInfo[0]->pControllerPrivate;
  for (int i = 0; i < 2; i++) EXPECT_EQ(Send(ioc, bytes), TV_STATUS_SUCCESS);
  uint32_t counters[4];
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0x08);
  EXPECT_EQ(counters[1], 2u);
  std::vector<uint8_t> off = cfgtest::DriveCommand(0x4006, {2});
  EXPECT_EQ(Send(ioc, off), TV_STATUS_SUCCESS);
  EXPECT_EQ(events.events.back().code, 1151u);
  OnCore(rig, [&] { ASSERT_EQ(ToCoreLedRequest(1151, {0, 1}, &request), 2u); });
  memcpy(bytes.data(), &request, 1024);
  EXPECT_EQ(Send(ioc, bytes), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0x08) << "locate set twice, cleared once";
  EXPECT_EQ(counters[1], 1u);

  // The fault LED by its subcommands; a request naming a port past the records does nothing.
  std::vector<uint8_t> fault = cfgtest::DriveCommand(0x4007, {1});
  EXPECT_EQ(Send(ioc, fault), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 0, counters), 0x01);
  request.DeviceCount = 0;
  request.Entries[0].DeviceHandle = 0;
  request.Entries[0].SubId = 9;
  memcpy(bytes.data(), &request, 1024);
  EXPECT_EQ(Send(ioc, bytes), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 9, counters), 0);
}

// Write command 29 through the configuration device: LED and log subcommands go to the controller
// layer of the disk's route (byte 50, byte 66 for a 0x4021 request); a route with no bus is
// refused, a feature subcommand's too.
TEST(LedRequests, DriveCommandsThroughTheConfigurationDeviceReachTheControllerLayer) {
  RigOptions o = Disks(2, 512);
  o.hbaExtra = "cap=+ems";
  Rig rig(o);
  host::ManagementClient client(rig.host(), "hba0");
  void* h = TV_AllControllerInfo[0]->pControllerPrivate;
  uint32_t counters[4];
  auto command = [&](uint32_t sub, uint16_t route, uint32_t routeAt) {
    host::CommandBlock b(29, TV_ConfigGenerationNumber, 1024);
    b.U32(32, sub).U32(36, 1).U16(48, 2).U16(routeAt, route);
    if (sub != 0x4021) b.U16(40 + 8, 2);  // drive 2: the disk at port 1
    return b;
  };
  EXPECT_TRUE(client.Write(command(0x4007, 1, 50)).ok());
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0x01) << "fault on";
  EXPECT_FALSE(client.Write(command(0x4008, 5, 50)).ok()) << "no bus 5";
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0x01);
  host::CommandBlock led = command(0x4021, 1, 66);
  led.U32(36, 0).U32(40, 0).U32(44, 0x800000).U32(48, 2);  // clear the fault of controller 0, port 1
  led.U16(64, 0).U16(66, 1);
  EXPECT_TRUE(client.Write(led).ok());
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0) << "fault off";
  EXPECT_TRUE(client.Write(command(0x4000, 1, 50)).ok()) << "a feature subcommand with its record update";
  EXPECT_FALSE(client.Write(command(0x4000, 5, 50)).ok()) << "no bus 5";
}

// Without enclosure management the LED state stays as it is.
TEST(LedRequests, NoLedStateWithoutEnclosureManagement) {
  Rig rig(Disks(1, 512));
  CoreIoc ioc(rig);
  std::vector<uint8_t> fault = cfgtest::DriveCommand(0x4007, {1});
  EXPECT_EQ(Send(ioc, fault), TV_STATUS_SUCCESS);
  uint32_t counters[4];
  EXPECT_EQ(TV_HW_AHCI_LedState(TV_AllControllerInfo[0]->pControllerPrivate, 0, counters), 0);
  EXPECT_EQ(counters[0], 0u);
}

}  // namespace

namespace {

// ---- Firmware update -------------------------------------------------------------------------------

TEST(Firmware, Crc32OfTheStandardChecks) {
  EXPECT_EQ(TV_Crc32(nullptr, 0), 0u);
  const char* check = "123456789";
  EXPECT_EQ(TV_Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

struct Frame {
  uint32_t imageBytes, length, count, number;
  bool last;
  uint32_t crc;
};

// A controller image frame: the block, its data at 1024 of the 16 KiB write.
std::vector<uint8_t> ControllerFrame(uint64_t id, const Frame& f, const std::vector<uint8_t>& image,
                                     uint32_t flashOffset = 0, uint16_t device = 0x7A66) {
  std::vector<uint8_t> b = Block(37, {}, 16384);
  rec::Put64(b.data() + 32, id);
  for (auto [at, value] : {std::pair{44u, f.imageBytes}, {48u, f.length}, {52u, flashOffset}, {56u, f.count},
                           {60u, f.number}, {64u, 1024u}, {68u, f.last ? 1u : 0u}, {72u, f.crc}, {76u, 0x8086u},
                           {80u, static_cast<uint32_t>(device)}})
    rec::Put32(b.data() + at, value);
  const size_t at = f.number ? (f.number - 1) * 4096u : 0;
  if (at + f.length <= image.size()) memcpy(b.data() + 1024, image.data() + at, f.length);
  return b;
}

std::vector<uint8_t> Pattern(uint32_t bytes, uint8_t seed) {
  std::vector<uint8_t> image(bytes);
  for (uint32_t i = 0; i < bytes; i++) image[i] = static_cast<uint8_t>(i * 7 + seed);
  return image;
}

// Controller images: frames refused before any buffer is taken, a bad CRC and a short image end
// the update, a good image fails its flash write after ten attempts (no controller can write its
// flash); each failure posts 1127 with the controller and the result.
TEST(Firmware, ControllerFramesAreCheckedAndTheFlashWriteFails) {
  Rig rig(Disks(1, 512));
  CoreIoc ioc(rig);
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[0];
  const std::vector<uint8_t> image = Pattern(8192, 3), shortImage = Pattern(1000, 5);
  const uint32_t crc = TV_Crc32(image.data(), 8192), shortCrc = TV_Crc32(shortImage.data(), 1000);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> frames;
    uint32_t status;
    uint32_t eventController;
  } cases[] = {
      {"frame 0", {ControllerFrame(kHbaId, {8192, 4096, 2, 0, false, crc}, image)}, 67, 0},
      {"frame past the count", {ControllerFrame(kHbaId, {8192, 4096, 2, 3, false, crc}, image)}, 67, 0},
      {"another controller", {ControllerFrame(kHbaId + 1, {8192, 4096, 2, 1, false, crc}, image)}, 65, 0xFFFFFFFF},
      {"another device id", {ControllerFrame(kHbaId, {8192, 4096, 2, 1, false, crc}, image, 0, 0x1234)}, 74, 0},
      {"unaligned flash offset", {ControllerFrame(kHbaId, {8192, 4096, 2, 1, false, crc}, image, 100)}, 68, 0},
      {"a frame past the image", {ControllerFrame(kHbaId, {4096, 4096, 2, 2, false, crc}, image)}, 22, 0},
      {"bad CRC",
       {ControllerFrame(kHbaId, {8192, 4096, 2, 1, false, crc}, image),
        ControllerFrame(kHbaId, {8192, 4096, 2, 2, true, crc + 1}, image)},
       66, 0},
      {"short image", {ControllerFrame(kHbaId, {1000, 1000, 1, 1, true, shortCrc}, shortImage)}, 69, 0},
      {"good image",
       {ControllerFrame(kHbaId, {8192, 4096, 2, 1, false, crc}, image),
        ControllerFrame(kHbaId, {8192, 4096, 2, 2, true, crc}, image)},
       71, 0},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    cfgtest::EventRecorder events;
    uint32_t status = 0;
    for (std::vector<uint8_t>& frame : k.frames) status = Manage(ioc, TV_IOC_WRITE, 0, frame);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(c->ImageBuffer, nullptr) << "no image left open";
    ASSERT_FALSE(events.events.empty());
    EXPECT_EQ(events.events.back(), (cfgtest::EventRecorder::Event{1127, k.eventController, k.status}));
  }
  // A first frame keeps its buffer until the image is complete; a frame of another size is refused.
  std::vector<uint8_t> first = ControllerFrame(kHbaId, {8192, 4096, 2, 1, false, crc}, image);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, first), TV_STATUS_SUCCESS);
  EXPECT_NE(c->ImageBuffer, nullptr);
  std::vector<uint8_t> resized = ControllerFrame(kHbaId, {12288, 4096, 3, 2, false, crc}, image);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, resized), 22u);
}

// A drive image in frames reaches the disk whole by one DOWNLOAD MICROCODE; a frame naming
// another drive, with a bad CRC or outside the image is refused.
TEST(Firmware, ADriveImageIsDownloadedWholeByItsLastFrame) {
  // The disks come up with the new revision once they took an image.
  Rig rig(Disks(2, 512, "no-write-cache new-firmware=NEWREV1"));
  CoreIoc ioc(rig);
  dev::AhciHba& hba = cfgtest::Hba(rig);
  const std::vector<uint8_t> image = Pattern(6144, 9);
  const uint32_t crc = TV_Crc32(image.data(), 6144);
  const uint64_t driveId = TV_HW_CMN_PhysicalDriveTable[1].Device->DriveId;
  auto frame = [&](uint64_t id, uint16_t drive, const Frame& f) {
    std::vector<uint8_t> b = Block(50, {}, 16384);
    rec::Put64(b.data() + 32, id);
    rec::Put16(b.data() + 40, drive);
    for (auto [at, value] : {std::pair{48u, f.imageBytes}, {52u, f.length}, {60u, f.count}, {64u, f.number},
                             {68u, 2048u}, {72u, f.last ? 1u : 0u}, {76u, f.crc}})
      rec::Put32(b.data() + at, value);
    const size_t at = f.number ? (f.number - 1) * 4096u : 0;
    if (at + f.length <= image.size()) memcpy(b.data() + 2048, image.data() + at, f.length);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint32_t status;
  } refusals[] = {
      {"another drive's id", frame(driveId + 1, 2, {6144, 4096, 2, 1, false, crc}), 29},
      {"no such drive", frame(driveId, 9, {6144, 4096, 2, 1, false, crc}), 29},
      {"frame 0", frame(driveId, 2, {6144, 4096, 2, 0, false, crc}), 67},
      {"not whole sectors", frame(driveId, 2, {6000, 4096, 2, 1, false, crc}), 22},
      {"past the drive buffer", frame(driveId, 2, {4u << 20, 4096, 2, 1, false, crc}), 22},
  };
  for (Case& k : refusals) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, k.frame), k.status);
  }
  std::vector<uint8_t> one = frame(driveId, 2, {6144, 4096, 2, 1, false, crc});
  std::vector<uint8_t> bad = frame(driveId, 2, {6144, 2048, 2, 2, true, crc ^ 1});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, one), TV_STATUS_SUCCESS);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, bad), 66u);
  EXPECT_EQ(hba.disk_counters(1).microcode_downloads, 0u);

  const uint64_t written = hba.disk_counters(1).bytes_written;
  std::vector<uint8_t> two = frame(driveId, 2, {6144, 2048, 2, 2, true, crc});
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, one), TV_STATUS_SUCCESS);
  EXPECT_EQ(Manage(ioc, TV_IOC_WRITE, 0, two), TV_STATUS_SUCCESS);
  EXPECT_EQ(hba.disk_counters(1).microcode_downloads, 1u);
  EXPECT_EQ(hba.disk_counters(1).bytes_written - written, 6144u);
  EXPECT_EQ(hba.disk_counters(1).last_microcode, image) << "byte-exact";
  // The IDENTIFY after the download shows the new revision; the rescan it asks for carries it to
  // the drive's record.
  auto revision = [] { return std::string(TV_HW_CMN_PhysicalDriveTable[1].Device->FirmwareRevision, 7); };
  EXPECT_TRUE(rig.loop().RunUntil([&] { return TV_HW_CMN_PhysicalDriveTable[1].Device && revision() == "NEWREV1"; },
                                  kern::RunLimits{10'000'000, 30'000'000}));
  EXPECT_NE(std::string(TV_HW_CMN_PhysicalDriveTable[0].Device->FirmwareRevision, 7), "NEWREV1") << "the other disk";
}

}  // namespace
