// Histories of packets in the rings of members, written with the independent encoder: the conflict
// check of an array that kept a pending version reads the rings of both its disks and decides from
// them whether the pending version becomes an array of its own, stays, or goes. The read of the
// configuration runs the check itself when two members hold different versions of one array.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store_rig.h"
#include "tv/init.h"
#include "tv/malloc.h"
#include "tv/management.h"

namespace {

using namespace store;

uint64_t Host() { return TV_Services->ControllerId; }

constexpr uint64_t kDiskA = 0x6001, kDiskB = 0x6002, kX = 0xA1, kSpare = 0x9999, kGone = 0x7777;
constexpr uint64_t kForeign = 0xF00D;

enum Variant { kBase, kRestored, kTransformed, kUnmarked };

// Rings of members 1 and 2 whose packets the test chooses; the configuration writes nothing back.
struct HistoryRig {
  explicit HistoryRig(uint32_t sector, uint32_t disks = 2) : rig(Options(disks, sector)), sector(sector) {
    for (uint32_t d = 0; d < disks; d++) ids.push_back(0x6001 + d);
    TV_ConfigHold = 1;
  }
  ~HistoryRig() { TV_ConfigHold = 0; }
  uint32_t RingStart() const { return sector == 4096 ? 2816 : 0x5800; }
  uint32_t RingSectors() const { return sector == 4096 ? 256 : 2048; }

  // Array kX as a packet of the given history holds it.
  rec::Array X(Variant v, std::vector<uint32_t> drives = {1, 2}) const {
    Plan p;
    p.perSpan = 2, p.drives = drives, p.id = kX, p.shareMiB = 64;
    std::vector<uint64_t> disks;
    std::vector<uint16_t> handles;
    for (uint32_t d : drives) disks.push_back(ids[d - 1]), handles.push_back(static_cast<uint16_t>(d));
    rec::Array a = ArrayRecord(p, disks, sector, handles);
    if (v == kRestored || v == kUnmarked) {  // the second copy rebuilt onto a spare
      a.elements[1].key.id = kSpare;
      a.elements[1].key.handle = 9;
      a.taskNext = v == kRestored ? 21336 : 0;
    }
    if (v == kTransformed) a.level = 7157, a.taskNext = 21332;
    return a;
  }
  std::vector<uint8_t> Holding(uint64_t generation, Variant v) const {
    return Packet(Host(), generation, ids, {X(v)}, sector);
  }
  // A packet of no records: one sector.
  std::vector<uint8_t> Filler(uint64_t generation) const {
    rec::Header h;
    h.hostId = Host();
    h.generation = generation;
    return rec::BuildPacket(h, {}, {}, {}, {}, sector);
  }
  // The packets (newest first) back to back from the ring start (the last one at `lastLba` when
  // given), each naming the next as its previous one, or the packet `previous` gives (-1: none);
  // the drive commits the first.
  void WriteRing(uint32_t drive, uint64_t generation, std::vector<std::vector<uint8_t>> packets,
                 std::vector<int> previous = {}, uint64_t serial = 0, uint32_t lastLba = 0) {
    Poke(rig, drive, RingStart(), std::vector<uint8_t>(uint64_t{RingSectors()} * sector, 0));
    std::vector<uint32_t> lba;
    uint32_t at = RingStart();
    for (auto& packet : packets) {
      packet.resize((packet.size() + sector - 1) / sector * sector, 0);
      lba.push_back(lastLba && lba.size() + 1 == packets.size() ? lastLba : at);
      at += static_cast<uint32_t>(packet.size() / sector);
    }
    ASSERT_LE(at, RingStart() + RingSectors());
    for (size_t i = 0; i < packets.size(); i++) {
      const int named = i < previous.size() ? previous[i] : (i + 1 < packets.size() ? int(i + 1) : -1);
      rec::Put32(packets[i].data() + 8, named < 0 ? 0 : lba[named]);
    }
    WriteImage(rig, drive, {ids[drive - 1], generation, serial ? serial : Host(), packets[0]});
    for (size_t i = 1; i < packets.size(); i++) Poke(rig, drive, lba[i], packets[i]);
  }
  TV_CoreLogicalDevice* ById(uint64_t id) const {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
      if (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->Key.DeviceId == id)
        return TV_CoreLogicalDeviceTable[h];
    return nullptr;
  }
  // Array kX as read, with a pending version read from the disk of `source`: its copy moved
  // 300 MiB further on (or left on its sectors), optionally with every element offline.
  TV_CoreLogicalDevice* KeepPending(uint64_t source, bool moved = true, bool offline = false) {
    TV_CoreLogicalDevice* pending = nullptr;
    cfgtest::OnCore(rig, [&] {
      TV_CoreLogicalDevice* x = ById(kX);
      if (!x) return;
      pending = TV_AllocLogicalDevice(x->SpanCount, x->ElementsPerSpan, x->ParentCount, x->SpareCount);
      TV_LdCopy(pending, x);
      pending->ParityWorkArea = nullptr;
      for (uint32_t e = 0; e < x->ElementsPerSpan; e++) {
        TV_CoreLogicalElement& element = pending->SpanTable[0][e];
        if (moved) element.RegionStart += 300 * kMiB / sector, element.DataStart += 300 * kMiB / sector;
        if (offline) element.Flags |= TV_ELEMENT_OFFLINE;
      }
      const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(source);
      pending->SourceKey = TV_DeviceKey{source, static_cast<uint16_t>(disk ? disk->DeviceHandle : 7),
                                        static_cast<uint16_t>(disk ? disk->SubId : 1), 0, 0};
      const TV_CorePhysicalDevice* a = TV_FindPhysicalDeviceById(kDiskA);
      x->SourceKey = TV_DeviceKey{kDiskA, a->DeviceHandle, a->SubId, 0, 0};
      x->PendingVersion = pending;
      x->ConfigMarks |= TV_CONFIG_MARK_PENDING_VERSION;
    });
    EXPECT_NE(pending, nullptr);
    return pending;
  }
  void Forget() {
    cfgtest::OnCore(rig, [] {
      TV_FreeCoreMemory();
      TV_ResetConfigModel();
      TV_ConfigGenerationNumber = 0;
    });
  }
  StoreRig rig;
  uint32_t sector;
  std::vector<uint64_t> ids;
};

enum Outcome { kInstalled, kStays, kDropped };

const char* Name(Outcome o) { return o == kInstalled ? "installed" : o == kStays ? "stays pending" : "dropped"; }

// What became of the pending version of kX.
Outcome Seen(HistoryRig& h, TV_CoreLogicalDevice* pending, std::string* why) {
  TV_CoreLogicalDevice* x = h.ById(kX);
  std::vector<TV_CoreLogicalDevice*> others;
  for (uint32_t k = 1; k < TV_MAX_LOGICAL_DEVICES; k++)
    if (TV_CoreLogicalDeviceTable[k] && TV_CoreLogicalDeviceTable[k] != x) others.push_back(TV_CoreLogicalDeviceTable[k]);
  if (x->PendingVersion == pending && (x->ConfigMarks & TV_CONFIG_MARK_PENDING_VERSION) && others.empty()) return kStays;
  if (x->PendingVersion || (x->ConfigMarks & TV_CONFIG_MARK_PENDING_VERSION)) {
    *why = "the pending version half gone";
    return kStays;
  }
  if (others.empty()) return kDropped;
  TV_CoreLogicalDevice* fresh = others[0];
  if (others.size() != 1 || fresh != pending) *why = "another array appeared";
  if (fresh->Key.DeviceId == kX || fresh->Key.DeviceId == 0) *why = "the new array kept the old id";
  if (fresh->Key.DeviceHandle == x->Key.DeviceHandle || TV_CoreLogicalDeviceTable[fresh->Key.DeviceHandle] != fresh)
    *why = "the new array has no handle of its own";
  if (!(fresh->ConfigMarks & TV_CONFIG_MARK_SEEN)) *why = "the new array is not marked seen";
  return kInstalled;
}

struct HistoryCase {
  const char* name;
  Outcome expected;
  std::function<void(HistoryRig&)> rings;
  uint64_t source = kDiskB;  // the pending version's disk
  bool moved = true, offline = false, fullTable = false;
};

void RunCases(uint32_t sector, const std::vector<HistoryCase>& cases) {
  HistoryRig h(sector);
  for (const HistoryCase& c : cases) {
    h.Forget();
    c.rings(h);
    ReadAll(h.rig);
    ASSERT_NE(h.ById(kX), nullptr) << c.name;
    TV_CoreLogicalDevice* pending = h.KeepPending(c.source, c.moved, c.offline);
    if (c.fullTable)
      cfgtest::OnCore(h.rig, [] {
        for (uint32_t k = 1; k < TV_MAX_LOGICAL_DEVICES; k++) {
          if (TV_CoreLogicalDeviceTable[k]) continue;
          TV_CoreLogicalDevice* filler = TV_AllocLogicalDevice(1, 1, 1, 0);
          filler->Level = TV_LEVEL_LEGACY;
          filler->Key.DeviceId = 0xD000 + k;
          filler->Key.DeviceHandle = static_cast<uint16_t>(k);
          TV_CoreLogicalDeviceTable[k] = filler;
        }
      });
    ASSERT_EQ(Call(h.rig, TV_CheckConflictAllDevices), TV_STATUS_SUCCESS) << c.name;
    if (c.fullTable) {
      const TV_CoreLogicalDevice* x = h.ById(kX);
      EXPECT_EQ(x->PendingVersion, pending) << c.name << ": no handle free, the version stays";
      EXPECT_TRUE(x->ConfigMarks & TV_CONFIG_MARK_PENDING_VERSION) << c.name;
      continue;
    }
    std::string why;
    const Outcome seen = Seen(h, pending, &why);
    EXPECT_EQ(Name(seen), std::string(Name(c.expected))) << c.name << Describe(Arrays());
    EXPECT_EQ(why, "") << c.name;
  }
}

std::vector<HistoryCase> Cases() {
  return {
      {"a restore between the common and the newest packet", kInstalled,
       [](HistoryRig& h) {
         const auto common = h.Holding(5, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kRestored), common});
         h.WriteRing(2, 5, {common});
       }},
      {"a transform in the other disk's history", kInstalled,
       [](HistoryRig& h) {
         const auto common = h.Holding(4, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kBase), common});
         h.WriteRing(2, 6, {h.Holding(5, kTransformed), common});
       }},
      {"a change no task made", kStays,
       [](HistoryRig& h) {
         const auto common = h.Holding(5, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kUnmarked), common});
         h.WriteRing(2, 5, {common});
       }},
      {"identical newest packets", kStays,
       [](HistoryRig& h) {
         const auto newest = h.Holding(6, kRestored);
         h.WriteRing(1, 7, {newest, h.Holding(5, kBase)});
         h.WriteRing(2, 7, {newest, h.Holding(5, kBase)});
       }},
      {"no common packet", kStays,
       [](HistoryRig& h) {
         h.WriteRing(1, 7, {h.Holding(6, kRestored), h.Holding(5, kBase)});
         h.WriteRing(2, 4, {h.Holding(3, kBase)});
       }},
      {"no common packet, both versions from one disk", kInstalled,
       [](HistoryRig& h) {
         h.WriteRing(1, 7, {h.Holding(6, kRestored), h.Holding(5, kBase)});
         h.WriteRing(2, 4, {h.Holding(3, kBase)});
       },
       kDiskA},
      {"a self-loop ends the walk", kInstalled,
       [](HistoryRig& h) {
         const auto looped = h.Holding(6, kBase);
         h.WriteRing(1, 7, {looped}, {0});
         h.WriteRing(2, 6, {h.Holding(5, kRestored), looped});
       }},
      {"a two-packet cycle ends at the entry limit", kInstalled,
       [](HistoryRig& h) {
         const auto common = h.Holding(5, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kRestored), common}, {1, 0});
         h.WriteRing(2, 5, {common});
       }},
      {"a packet that runs past the ring's end ends the walk", kStays,
       [](HistoryRig& h) {
         // 8 KiB of packet whose records lie in the ring's last 2 KiB (4K: its last sector), the
         // rest of it beyond.
         auto common = h.Holding(5, kBase);
         common.resize(8192, 0);
         rec::Put32(common.data() + 24, 8192);
         rec::Put64(common.data(), rec::Checksum(common.data() + 12, 8192 - 12));
         const uint32_t tail = h.sector == 512 ? 4 : 1;
         h.WriteRing(1, 7, {h.Holding(6, kRestored), common}, {}, 0, h.RingStart() + h.RingSectors() - tail);
         h.WriteRing(2, 5, {common});
       }},
      {"the pending version's disk is gone", kStays,
       [](HistoryRig& h) {
         const auto common = h.Holding(5, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kRestored), common});
         h.WriteRing(2, 5, {common});
       },
       kGone},
      {"a version that would be offline", kDropped,
       [](HistoryRig& h) {
         const auto common = h.Holding(5, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kRestored), common});
         h.WriteRing(2, 5, {common});
       },
       kDiskB, true, true},
      {"a version on the installed array's sectors", kDropped,
       [](HistoryRig& h) {
         const auto common = h.Holding(5, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kRestored), common});
         h.WriteRing(2, 5, {common});
       },
       kDiskB, false},
      {"all 255 handles in use", kStays,
       [](HistoryRig& h) {
         const auto common = h.Holding(5, kBase);
         h.WriteRing(1, 7, {h.Holding(6, kRestored), common});
         h.WriteRing(2, 5, {common});
       },
       kDiskB, true, false, true},
  };
}

TEST(ConfigHistory, HistoriesDecideWhatBecomesOfThePendingVersion) { RunCases(512, Cases()); }

TEST(ConfigHistory, HistoriesOn4KDisks) { RunCases(4096, Cases()); }

// The common packet as the last entry a history can hold, and one entry further back.
std::vector<HistoryCase> EntryLimit(uint32_t limit) {
  auto rings = [](uint32_t fillers) {
    return [fillers](HistoryRig& h) {
      const auto common = h.Holding(5, kBase);
      std::vector<std::vector<uint8_t>> packets = {h.Holding(10000, kRestored)};
      for (uint32_t i = 0; i < fillers; i++) packets.push_back(h.Filler(9000 - i));
      packets.push_back(common);
      h.WriteRing(1, 10001, packets);
      h.WriteRing(2, 5, {common});
    };
  };
  return {{"the common packet is the last entry held", kInstalled, rings(limit - 2)},
          {"the common packet lies past the entries held", kStays, rings(limit - 1)}};
}

TEST(ConfigHistory, AHistoryHolds1024EntriesOn512ByteDisks) { RunCases(512, EntryLimit(1024)); }

TEST(ConfigHistory, AHistoryHolds128EntriesOn4KDisks) { RunCases(4096, EntryLimit(128)); }

// Reads of drives while installed: the sectors of each drive's ring that were read.
struct RingTap {
  explicit RingTap(uint32_t start, uint32_t sectors) : start(start), sectors(sectors) {
    tap = this;
    next = TV_Services->OsBusIo[0];
    TV_Services->OsBusIo[0] = Record;
  }
  ~RingTap() {
    TV_Services->OsBusIo[0] = next;
    tap = nullptr;
  }
  static void Record(TV_IOC* ioc) {
    if ((ioc->Flags & TV_IOC_READ) && ioc->Handle != 0xFFFF)
      for (uint64_t s = ioc->Lba; s < ioc->Lba + ioc->SectorCount; s++)
        if (s >= tap->start && s < tap->start + tap->sectors) tap->read[ioc->Handle].insert(s);
    tap->next(ioc);
  }
  bool Whole(uint16_t drive) { return read[drive].size() == sectors; }
  inline static RingTap* tap;
  uint32_t start, sectors;
  TV_IocCallback next;
  std::map<uint16_t, std::set<uint64_t>> read;
};

class ConfigHistoryRead : public ::testing::TestWithParam<uint32_t> {};

// Members 1, 3 and 4 hold this host's configuration, in which the mirror over drives 3 and 4 is
// being rebuilt onto drive 4; member 2 another host's, in which the mirror has another handle.
// The two versions cannot be merged: the read keeps the other one pending and checks it.
TEST_P(ConfigHistoryRead, TheReadChecksAPendingVersionAgainstBothRings) {
  const uint32_t sector = GetParam();
  HistoryRig h(sector, 4);
  for (bool common : {true, false}) {
    h.Forget();
    rec::Array local = h.X(kBase, {3, 4});
    local.elements[1].flags = TV_ELEMENT_FAILED;
    local.taskNext = 21336;
    rec::Array before = h.X(kBase, {3, 4});
    before.elements[1].key.id = kSpare;
    rec::Array other = h.X(kBase, {3, 4});
    other.key.handle = 2;
    const auto older = Packet(Host(), 5, h.ids, {before}, sector);
    const auto newest = Packet(Host(), 6, h.ids, {local}, sector);
    for (uint32_t d : {1u, 3u, 4u}) {
      if (common)
        h.WriteRing(d, 7, {newest, older});
      else
        h.WriteRing(d, 7, {newest});
    }
    h.WriteRing(2, 9, {Packet(kForeign, 8, h.ids, {other}, sector), older}, {}, kForeign);
    RingTap tap(h.RingStart(), h.RingSectors());
    ReadAll(h.rig);
    const TV_CoreLogicalDevice* x = h.ById(kX);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->Key.DeviceHandle, 1u);
    EXPECT_TRUE(tap.Whole(1)) << "the ring of the disk the array was read from";
    EXPECT_TRUE(tap.Whole(2)) << "the ring of the disk its pending version was read from";
    EXPECT_FALSE(tap.Whole(3));
    EXPECT_EQ(Arrays().size(), 1u) << Describe(Arrays());
    if (common) {
      // The restore says the other version is an array of its own, but it stands on the
      // installed array's sectors: it goes.
      EXPECT_EQ(x->PendingVersion, nullptr);
      EXPECT_FALSE(x->ConfigMarks & TV_CONFIG_MARK_PENDING_VERSION);
    } else {
      EXPECT_NE(x->PendingVersion, nullptr) << "no common packet: nothing decided";
      EXPECT_TRUE(x->ConfigMarks & TV_CONFIG_MARK_PENDING_VERSION);
    }
  }
}

TEST(ConfigHistory, RingsTheHeapCannotHoldAreNotRead) {
  HistoryRig h(512);
  const auto common = h.Holding(5, kBase);
  h.WriteRing(1, 7, {h.Holding(6, kRestored), common});
  h.WriteRing(2, 5, {common});
  ReadAll(h.rig);
  TV_CoreLogicalDevice* pending = h.KeepPending(kDiskB);
  // Every block of 64 KiB or more taken: the small records fit, a ring does not.
  std::vector<void*> blocks;
  cfgtest::OnCore(h.rig, [&] {
    for (uint32_t size = 1u << 24; size >= 65536; size /= 2)
      while (void* p = TV_MALLOC(size)) blocks.push_back(p);
  });
  uint32_t status = 0;
  {
    RingTap tap(h.RingStart(), h.RingSectors());
    status = Call(h.rig, TV_CheckConflictAllDevices);
    EXPECT_TRUE(tap.read.empty()) << "nothing read";
  }
  cfgtest::OnCore(h.rig, [&] {
    for (void* p : blocks) TV_FREE(p);
  });
  EXPECT_EQ(status, TV_STATUS_NO_MEMORY);
  EXPECT_EQ(h.ById(kX)->PendingVersion, pending);
}

INSTANTIATE_TEST_SUITE_P(Sectors, ConfigHistoryRead, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sector" + std::to_string(info.param); });

}  // namespace
