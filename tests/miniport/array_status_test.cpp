// The configuration and status reads through the management client: the current configuration
// image and its part that fits a short read, an older generation from the packet ring and its
// restore by write 36, the changed-disk list, the commit of write 15 and its outcome, the system
// status, the statistics with and without their reset, the deferred-print replies, the tunables
// and the controllers' debug data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "host/management_client.h"
#include "hw/common.h"
#include "store_rig.h"
#include "tv/array_management.h"
#include "tv/cache.h"
#include "tv/events.h"
#include "tv/init.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/statistics.h"

namespace {

using host::CommandBlock;
using host::ManagementClient;
using host::Reply;
using namespace store;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return bytes;
}

struct ReadRig {
  ReadRig() : rig(Options(3, 512)) {
    MakeMembers(rig, {1, 2, 3});
    rig.CreateHost();
    client = std::make_unique<ManagementClient>(rig.host(), "hba0");
    // A mirror of drives 1 and 2 without a task.
    CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, 1024);
    b.U32(32, TV_LEVEL_MIRRORED).U32(36, 2).U32(48, TV_CREATE_NO_TASK).U64(52, 20).U32(68, 1).U32(72, 2);
    for (uint32_t i = 0; i < 2; i++) {
      const TV_CorePhysicalDevice* disk = DiskRecord(i + 1);
      b.U64(184 + 16 * i, disk->DeviceId).U16(192 + 16 * i, disk->DeviceHandle).U16(194 + 16 * i, disk->SubId);
    }
    EXPECT_TRUE(client->Write(b).ok());
    rig.host().Rescan("hba0");
  }
  StoreRig rig;
  std::unique_ptr<ManagementClient> client;
};

TEST(ConfigReads, TheCurrentImageTheChangedDisksAndTheCommit) {
  ReadRig r;
  const uint32_t size = TV_ConfigPacketSize(0, 0);
  const uint32_t sectors = (size + 511) / 512;
  const uint32_t generation = static_cast<uint32_t>(TV_ConfigGenerationNumber);
  Reply image = r.client->Read(TV_CMD_GET_CONFIG_INFO, Words({generation}), sectors);
  ASSERT_TRUE(image.ok());
  const rec::Header h = rec::DecodeHeader(image.data.data());
  EXPECT_EQ(h.magic, 0xE1E10000u);
  bool listed = false;
  for (uint32_t at = h.headerSize; at + 256 <= h.headerSize + h.diskBytes; at += 256)
    listed = listed || rec::DecodeDisk(image.data.data() + at).id == DiskRecord(1)->DeviceId;
  EXPECT_TRUE(listed) << "the disks are in the image";
  ASSERT_GT(sectors, 1u);
  Reply first = r.client->Read(TV_CMD_GET_CONFIG_INFO, Words({0}), 1);
  EXPECT_FALSE(first.ok()) << "one sector of a longer image";
  EXPECT_EQ(r.client->WriteStatus(0), TV_STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(std::equal(first.data.begin(), first.data.end(), image.data.begin())) << "the part that fits";

  const uint32_t changed = TV_CountChangedPhysicalDevices();
  Reply changes = r.client->Read(4107, {}, (272 + 256 * changed + 511) / 512);
  ASSERT_TRUE(changes.ok());
  EXPECT_EQ(changes.U32(0), 272u + 256 * changed);

  // Write 15 runs under the hold, clears it and commits; a commit no member took is its outcome.
  TV_ConfigChangeHold = 1;
  EXPECT_FALSE(r.client->Write(CommandBlock(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber)).ok());
  const uint64_t before = TV_ConfigGenerationNumber;
  EXPECT_TRUE(r.client->Write(CommandBlock(TV_CMD_UPDATE_CONFIG, TV_ConfigGenerationNumber)).ok());
  EXPECT_EQ(TV_ConfigChangeHold, 0u);
  EXPECT_GT(TV_ConfigGenerationNumber, before);
  for (uint32_t d = 1; d <= 3; d++) r.rig.Disk(d).SetFailed(true);
  const uint64_t failing = TV_ConfigGenerationNumber;
  EXPECT_FALSE(r.client->Write(CommandBlock(TV_CMD_UPDATE_CONFIG, failing)).ok());
  EXPECT_EQ(r.client->WriteStatus(failing), TV_STATUS_FAILED);
}

// Two start values in the statistics: the cache tags (and buffers) the cache set up, and the live
// write-log entries the logging area kept from before the start.
TEST(StatusReads, TheStatisticsShowWhatTheStartFound) {
  ReadRig r;
  auto read = [&r](uint32_t code) {
    TV_CoreStatistics s{};
    const Reply stats = r.client->Read(code, {}, 2);
    EXPECT_TRUE(stats.ok());
    if (stats.data.size() >= sizeof s) memcpy(&s, stats.data.data(), sizeof s);
    return s;
  };
  const TV_CoreStatistics first = read(4103);
  EXPECT_GT(first.CacheStartTags, 0u);
  EXPECT_EQ(first.CacheStartTags, TV_CacheTagCount);
  EXPECT_EQ(first.WriteLogLiveAtStart, 0u);
  // A live entry (naming no array, so the replay keeps it) outlives a power cut in the area.
  auto* log = reinterpret_cast<uint8_t*>(TV_MemoryAreas[TV_MEMCID_LOGGING].Address);
  rec::Put32(log + 4096 + 16, 8);
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  for (const uint32_t code : {4104u, 4103u}) {
    SCOPED_TRACE(code);
    const TV_CoreStatistics s = read(code);
    EXPECT_EQ(s.CacheStartTags, first.CacheStartTags);
    EXPECT_EQ(s.WriteLogLiveAtStart, 1u) << "kept by a read with reset too";
  }
}

TEST(StatusReads, SystemStatusStatisticsDeferredPrintsAndTunables) {
  ReadRig r;
  Reply status = r.client->Read(4097);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.U32(0), 0xFFFFFFFFu) << "battery ok";
  EXPECT_EQ(status.U32(4), 0u);
  EXPECT_EQ(status.U32(8), 0u) << "an output left unset reads zero";
  EXPECT_EQ(status.U32(12), 4320u);
  EXPECT_EQ(status.U32(16), 1440u);
  EXPECT_TRUE(r.client->Read(4099).ok());

  // Two reads with reset: the second shows only what was counted between them.
  const host::Lun* lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> data(512 * 8, 0x11);
  ASSERT_TRUE(r.client->Read(4104, {}, 2).ok());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(r.rig.host().Write(*lun, 8 * i, 8, data.data()).ok());
  Reply stats = r.client->Read(4104, {}, 2);
  ASSERT_TRUE(stats.ok());
  TV_CoreStatistics s;
  memcpy(&s, stats.data.data(), sizeof s);
  EXPECT_EQ(std::string(s.Version), "7.2.0-0003");
  EXPECT_EQ(s.ConfigGeneration, TV_ConfigGenerationNumber);
  EXPECT_GE(s.HostRequests, 3u);
  EXPECT_LE(s.HostRequests, 8u) << "the counts of before the first read were reset";
  EXPECT_EQ(s.PolicyConstants[11], 30u) << "TV_ActiveFlushesLimit";
  EXPECT_EQ(TV_IoStatistics.HostRequests, 0u);
  Reply kept = r.client->Read(4103, {}, 2);
  ASSERT_TRUE(kept.ok());
  memcpy(&s, kept.data.data(), sizeof s);
  EXPECT_EQ(s.HostRequests, 0u) << "nothing entered since";
  ASSERT_TRUE(r.rig.host().Write(*lun, 0, 8, data.data()).ok());
  ASSERT_TRUE(r.client->Read(4103, {}, 2).ok());
  EXPECT_GT(TV_IoStatistics.HostRequests, 0u) << "4103 resets nothing";

  TV_DeferredPrintCount = 5, TV_DeferredPrintMark = 2, TV_DeferredPrintSwitch = 1, TV_DeferredPrintReserved = 0;
  Reply counters = r.client->Read(4110);
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(std::vector<uint8_t>(counters.data.begin(), counters.data.begin() + 20), Words({5, 2, 1, 0, 1}));
  TV_DeferredPrintRing[0] = {"first message %d\n", {7, 8, 9, 0, 0, 0, 0, 0}};
  Reply message = r.client->Read(4111);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.data.data())), "first message %d\n");
  EXPECT_EQ(message.U32(224), 7u);
  EXPECT_EQ(message.U32(232), 9u);
  EXPECT_EQ(TV_DeferredPrintMark, 3u);
  TV_DeferredPrintRing[0] = {};

  // Event pages: the newest position without a record, then the records one by one from the
  // oldest until the posted one; a one-sector read has room for the descriptor only.
  Reply newest = r.client->Read(TV_CMD_GET_EVENTS, Words({0}), 2);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest.U32(8), 0u) << "nothing newer";
  // The descriptor locates the log's control record: the area's header with its signature.
  const uint64_t control = newest.U32(48) | uint64_t{newest.U32(52)} << 32;
  ASSERT_NE(control, 0u);
  uint64_t signature;
  memcpy(&signature, reinterpret_cast<const void*>(control), sizeof signature);
  EXPECT_EQ(signature, TV_USER_MESSAGE_SIGNATURE);
  CommandBlock post(TV_CMD_POST_EVENT, TV_ConfigGenerationNumber);
  post.U16(32, 1999).U32(36, 42);
  ASSERT_TRUE(r.client->Write(post).ok());
  uint32_t sequence = 1;
  bool seen = false;
  for (int i = 0; i < 300 && !seen; i++) {
    Reply page = r.client->Read(TV_CMD_GET_EVENTS, Words({sequence}), 2);
    ASSERT_TRUE(page.ok());
    if (page.U32(8) == 0) break;
    EXPECT_EQ(page.U32(32), 40u);
    seen = rec::Get16(page.data.data() + 512) == 1999 && page.U32(520) == 42;
    sequence = page.U32(12);
  }
  EXPECT_TRUE(seen);
  Reply tiny = r.client->Read(TV_CMD_GET_EVENTS, Words({1}), 1);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny.U32(8), 0u) << "no room past the descriptor";

  Reply tunables = r.client->Read(4112, {}, 9);
  ASSERT_TRUE(tunables.ok());
  for (uint32_t i = 0; i < 100; i++) {
    const uint8_t* row = tunables.data.data() + 44 * i;
    const std::string name(reinterpret_cast<const char*>(row));
    EXPECT_EQ(name.empty(), i >= TV_TUNABLE_ROWS) << i;
    if (name == "TV_ActiveFlushesLimit") {
      EXPECT_EQ(rec::Get32(row + 40), 30u);
    }
    if (name == "TV_IosPerUnitLimit") {
      EXPECT_EQ(rec::Get32(row + 40), 500000u);
    }
    if (i >= TV_TUNABLE_ROWS) {
      EXPECT_TRUE(std::all_of(row, row + 44, [](uint8_t b) { return b == 0; })) << i;
    }
  }
}

// The source disk's packets by the test's own scan of its ring (magic at byte 12, generation at
// 52): the sector of each generation found.
std::map<uint64_t, uint64_t> RingPackets(StoreRig& rig, uint32_t drive) {
  constexpr uint64_t kRingStart = 0x5800, kRingSectors = 2048;
  const std::vector<uint8_t> ring = Peek(rig, drive, kRingStart, kRingSectors);
  std::map<uint64_t, uint64_t> found;
  for (uint64_t s = 0; s < kRingSectors; s++) {
    uint64_t magic, g;
    memcpy(&magic, ring.data() + s * 512 + 12, 8);
    memcpy(&g, ring.data() + s * 512 + 52, 8);
    if (magic == 0xE1E10000u) found[g] = kRingStart + s;
  }
  return found;
}

// Read 4096 of an older generation answers the packet of that generation from the ring of the disk
// the configuration was read from, the rest of the reply zero; a packet the ring no longer holds
// whole answers zeros. Write 36 commits such a packet as the current configuration (a restart
// finds the arrays it held), restores nothing for a packet it cannot find, and refuses
// generation 0.
TEST(ConfigReads, OlderGenerationsComeFromTheRingAndWrite36RestoresOne) {
  ReadRig r;
  // A configuration read from the disks names the disk it came from.
  r.client.reset();
  r.rig.loop().RunFor(1000000);  // the host's rescan ends first
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStop));
  r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
  uint32_t source = 0;
  for (uint32_t d = 1; d <= 3; d++)
    if (DiskRecord(d)->DeviceId == TV_ConfigSourceKey.DeviceId) source = d;
  ASSERT_NE(source, 0u);
  const uint32_t sectors = (TV_ConfigPacketSize(0, 0) + 511) / 512 + 2;
  const std::map<uint64_t, uint64_t> packets = RingPackets(r.rig, source);
  ASSERT_FALSE(packets.empty());
  const uint64_t mirrorOnly = packets.rbegin()->first, at = packets.rbegin()->second;  // the newest
  // A volume on the third disk: a later generation.
  CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, 1024);
  b.U32(32, TV_LEVEL_VOLUME).U32(36, 1).U64(52, 20).U32(68, 1).U32(72, 1);
  b.U64(184, DiskRecord(3)->DeviceId).U16(192, DiskRecord(3)->DeviceHandle).U16(194, DiskRecord(3)->SubId);
  ASSERT_TRUE(r.client->Write(b).ok());
  ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);

  Reply older = r.client->Read(TV_CMD_GET_CONFIG_INFO, Words({static_cast<uint32_t>(mirrorOnly)}), sectors);
  ASSERT_TRUE(older.ok());
  const rec::Header h = rec::DecodeHeader(older.data.data());
  EXPECT_EQ(h.magic, 0xE1E10000u);
  EXPECT_EQ(h.generation, mirrorOnly);
  std::vector<uint8_t> onDisk = Peek(r.rig, source, at, (h.packetSize + 511) / 512);
  onDisk.resize(h.packetSize);
  EXPECT_EQ(std::vector<uint8_t>(older.data.begin(), older.data.begin() + h.packetSize), onDisk);
  EXPECT_TRUE(std::all_of(older.data.begin() + h.packetSize, older.data.end(), [](uint8_t x) { return x == 0; }));

  // The packet's magic broken on the disk: the walk stops there and nothing is found.
  std::vector<uint8_t> sector = Peek(r.rig, source, at);
  std::vector<uint8_t> broken = sector;
  broken[12] ^= 0xFF;
  Poke(r.rig, source, at, broken);
  Reply none = r.client->Read(TV_CMD_GET_CONFIG_INFO, Words({static_cast<uint32_t>(mirrorOnly)}), sectors);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::all_of(none.data.begin(), none.data.end(), [](uint8_t x) { return x == 0; }));
  uint64_t generation = TV_ConfigGenerationNumber;
  CommandBlock restore(TV_CMD_RESTORE_PREVIOUS_CONFIG, generation);
  restore.U32(32, static_cast<uint32_t>(mirrorOnly));
  EXPECT_TRUE(r.client->Write(restore).ok());
  EXPECT_EQ(TV_ConfigGenerationNumber, generation) << "nothing committed";
  EXPECT_FALSE(r.client->Write(CommandBlock(TV_CMD_RESTORE_PREVIOUS_CONFIG, generation)).ok());
  EXPECT_EQ(r.client->WriteStatus(generation), TV_STATUS_FAILED) << "generation 0";
  Poke(r.rig, source, at, sector);

  CommandBlock again(TV_CMD_RESTORE_PREVIOUS_CONFIG, TV_ConfigGenerationNumber);
  again.U32(32, static_cast<uint32_t>(mirrorOnly));
  generation = TV_ConfigGenerationNumber;
  EXPECT_TRUE(r.client->Write(again).ok());
  EXPECT_EQ(TV_ConfigGenerationNumber, generation + 1) << "the old packet was committed";
  r.client.reset();
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStop));
  EXPECT_NE(TV_CoreLogicalDeviceTable[1], nullptr) << "the mirror";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2], nullptr) << "the volume came later";
}

// A restore brings back a packet that lists a mirror member initialised since (write 4: type 1,
// its metadata area zero and no anchor; type 0, a clean free member). Whatever reads the
// configuration next (a start, or a rescan (write 16) and task control (write 34) naming the
// mirror and the disk), that disk is no member of the mirror: the mirror runs degraded with a
// missing member and holds no region on it, an initialised disk is presented whole as a Legacy
// array, no two arrays claim one disk, and the mirror still reads its data, also after a start.
TEST(ConfigReads, ARestoredPacketDoesNotGiveAnInitialisedDiskBackToItsArray) {
  const struct {
    const char* what;
    uint32_t type;
    bool rescan;
  } cases[] = {
      {"initialised, a start", 1, false},
      {"initialised, a rescan and task control", 1, true},
      {"cleaned, a rescan and task control", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadRig r;
    r.client.reset();
    r.rig.loop().RunFor(1000000);  // the host's rescan ends first
    ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStop));  // the configuration read from a disk
    r.client = std::make_unique<ManagementClient>(r.rig.host(), "hba0");
    const host::Lun* lun = r.rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> data(64 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + i / 512);
    ASSERT_TRUE(r.rig.host().Write(*lun, 0, 64, data.data()).ok());
    const uint64_t withBoth = TV_ConfigGenerationNumber - 1;  // the packet of the last commit
    const TV_CorePhysicalDevice* second = DiskRecord(2);
    ASSERT_NE(second, nullptr);
    const uint64_t id = second->DeviceId;
    const uint16_t handle = second->DeviceHandle, subId = second->SubId;

    CommandBlock init(TV_CMD_INITIALIZE_DEVICE_LIST, TV_ConfigGenerationNumber, 1024);
    init.U32(36, 1).U32(40, c.type).U64(44, id).U16(52, handle).U16(54, subId);
    ASSERT_TRUE(r.client->Write(init).ok());
    CommandBlock restore(TV_CMD_RESTORE_PREVIOUS_CONFIG, TV_ConfigGenerationNumber);
    restore.U32(32, static_cast<uint32_t>(withBoth));
    const uint64_t before = TV_ConfigGenerationNumber;
    ASSERT_TRUE(r.client->Write(restore).ok());
    ASSERT_EQ(TV_ConfigGenerationNumber, before + 1) << "the packet with both members was committed";

    const auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      const TV_CoreLogicalDevice* mirror = TV_CoreLogicalDeviceTable[1];
      ASSERT_NE(mirror, nullptr);
      EXPECT_EQ(mirror->Level, TV_LEVEL_MIRRORED);
      EXPECT_EQ(mirror->State, TV_LD_CRITICAL);
      uint32_t legacy = 0;
      for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
        const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
        if (!d) continue;
        for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
          const TV_CoreLogicalElement& x = d->SpanTable[0][e];
          if (x.Key.DeviceId != id) continue;
          if (d->Level == TV_LEVEL_LEGACY)
            legacy = h;
          else
            EXPECT_EQ(x.RegionSize, 0u) << "array " << h << " element " << e << " keeps a region on the initialised disk";
        }
      }
      // An initialised disk is presented whole; a cleaned one is a free member.
      EXPECT_EQ(legacy != 0, c.type == 1) << "the disk is presented as a Legacy array";
      r.rig.host().Rescan("hba0");
      std::vector<uint8_t> back(data.size());
      const host::Lun* now = r.rig.ArrayLun(1);
      ASSERT_NE(now, nullptr);
      ASSERT_TRUE(r.rig.host().Read(*now, 0, 64, back.data()).ok());
      EXPECT_EQ(back, data);
    };
    if (c.rescan) {
      ASSERT_TRUE(r.client->Write(CommandBlock(TV_CMD_RESCAN, TV_ConfigGenerationNumber)).ok());
      r.rig.loop().RunFor(2'000'000);
      const TV_CoreLogicalDevice* mirror = TV_CoreLogicalDeviceTable[1];
      ASSERT_NE(mirror, nullptr);
      CommandBlock control(34, TV_ConfigGenerationNumber, 44 + 32);
      control.U32(32, 0x6001).U32(40, 2);
      control.U64(44, mirror->Key.DeviceId).U16(52, mirror->Key.DeviceHandle).U16(54, mirror->Key.SubId);
      control.U64(60, id).U16(68, handle).U16(70, subId);
      EXPECT_NE(r.client->Write(control).srb_status, SRB_STATUS_PENDING);
      r.rig.loop().RunFor(2'000'000);
      check("after the rescan and task control");
    }
    r.client.reset();
    ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStop));
    check("after a start");
  }
}

// Read 4123 gathers the debug data of the controller types that have the operation, in type order
// one behind the other, in a zeroed 64 KiB block; the read gets as much of it as it holds, and an
// operation that claims more than was left ends the block.
TEST(StatusReads, DebugDataComesFromTheControllerTypesInOrder) {
  ReadRig r;
  TV_HW_ControllerType saved[TV_HW_TYPE_RECORDS];
  memcpy(saved, TV_HW_ControllerTypeTable, sizeof saved);
  TV_HW_ControllerTypeTable[3].Ops.DebugData = [](uint8_t* at, uint32_t) -> uint32_t { return memset(at, 0xA1, 100), 100; };
  TV_HW_ControllerTypeTable[5].Ops.DebugData = [](uint8_t* at, uint32_t) -> uint32_t { return memset(at, 0xB2, 50), 50; };
  Reply all = r.client->Read(4123, {}, 128);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.data.size(), 65536u);
  EXPECT_TRUE(std::all_of(all.data.begin(), all.data.begin() + 100, [](uint8_t x) { return x == 0xA1; }));
  EXPECT_TRUE(std::all_of(all.data.begin() + 100, all.data.begin() + 150, [](uint8_t x) { return x == 0xB2; }));
  EXPECT_TRUE(std::all_of(all.data.begin() + 150, all.data.end(), [](uint8_t x) { return x == 0; }));
  Reply one = r.client->Read(4123, {}, 1);
  ASSERT_TRUE(one.ok()) << "a shorter read takes what it holds";
  EXPECT_TRUE(std::equal(one.data.begin(), one.data.end(), all.data.begin()));
  TV_HW_ControllerTypeTable[3].Ops.DebugData = [](uint8_t* at, uint32_t left) -> uint32_t {
    return memset(at, 0xC3, left), left + 10;
  };
  Reply full = r.client->Read(4123, {}, 128);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(std::all_of(full.data.begin(), full.data.end(), [](uint8_t x) { return x == 0xC3; }));
  memcpy(TV_HW_ControllerTypeTable, saved, sizeof saved);
}

}  // namespace
