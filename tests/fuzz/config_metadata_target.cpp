// On-disk configuration metadata: three member images (boot record, anchor, commit record, packet
// and the older packets of its ring history) built with the independent encoder, edited byte by
// byte from the input (optionally with their checksums made right again so the edits reach the
// deeper checks), then read by the configuration read of the real stack. One variant gives the
// third member another host's version of the mirror that cannot be merged, so the read checks it
// against the histories of both rings. Checks: every step calls back in bounded virtual time with
// a clear status, nothing is installed that no packet passing its checks carries, every array the
// untouched members hold is installed when the edits refused drive 1's packet alone, and the core's
// heap is whole again once the model is freed.
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

#include "config_rig.h"
#include "fuzz/fuzz.h"
#include "store_rig.h"
#include "tv/discovery.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/metadata.h"

namespace {

using namespace store;

constexpr uint32_t kDisks = 3;
constexpr uint32_t kPacketBytes = 4096;
constexpr uint64_t kForeign = 0xF00D;
constexpr uint32_t kRingStart = 0x5800;
constexpr uint32_t kHistoryLba = kRingStart + kPacketBytes / 512;  // two older packets follow

enum Region : uint8_t { kBoot, kAnchor, kCommit, kPacket, kHistory, kRegions };

struct DiskImage {
  std::vector<uint8_t> region[kRegions];
};

iotest::Rig* TheRig() {
  static iotest::Rig* rig = [] {
    auto* r = new StoreRig(Options(kDisks));
    return static_cast<iotest::Rig*>(r);
  }();
  return rig;
}

// The images before the edits: a mirror over drives 1 and 2 and a RAID5 over all three, with
// generations and hosts from the input's first byte. Behind each packet its ring holds the one
// before (the mirror's second copy on a spare) and a packet all three share.
std::vector<DiskImage> BaseImages(uint8_t variant) {
  const uint64_t host = TV_Services->ControllerId;
  const bool pending = variant & 0x80;  // drive 3's host holds the mirror under another handle
  const std::vector<uint64_t> ids = {0x9001, 0x9002, variant & 0x10 ? 0x9001u : 0x9003u};
  Plan mirror;
  mirror.perSpan = 2, mirror.drives = {1, 2}, mirror.id = 0xA1, mirror.shareMiB = 8;
  Plan raid5;
  raid5.level = 7157, raid5.perSpan = 3, raid5.drives = {1, 2, 3}, raid5.id = 0xA2, raid5.offsetMiB = 64,
  raid5.shareMiB = 8;
  const std::vector<rec::Array> arrays = {ArrayRecord(mirror, {ids[0], ids[1]}, 512, {1, 2}),
                                          ArrayRecord(raid5, ids, 512, {1, 2, 3})};
  std::vector<rec::Array> spared = arrays;
  spared[0].elements[1].key.id = 0x9999;
  const std::vector<uint8_t> shared = Packet(host, 2, ids, arrays, 512);
  std::vector<DiskImage> images(kDisks);
  for (uint32_t d = 0; d < kDisks; d++) {
    const uint64_t serial = ((variant & 0x40) || pending) && d == 2 ? kForeign : host;
    const uint64_t generation = 5 + ((variant >> d) & 1);
    std::vector<rec::Array> own = arrays;
    if ((variant & 0x20) && !pending && d == 2) own[0].level = 7157;  // another version of the mirror's id
    if (pending && d != 2) own[0].elements[1].flags = 0x10, own[0].taskNext = 21336;  // being rebuilt
    if (pending && d == 2) own[0].key.handle = 2;
    std::vector<uint8_t> packet = Packet(serial, generation - 1, ids, own, 512);
    packet.resize(kPacketBytes, 0);
    rec::Put32(packet.data() + 8, kHistoryLba);
    std::vector<uint8_t> history = Packet(host, 3, ids, spared, 512);
    history.resize(kPacketBytes, 0);
    rec::Put32(history.data() + 8, kHistoryLba + kPacketBytes / 512);
    history.insert(history.end(), shared.begin(), shared.end());
    history.resize(2 * kPacketBytes, 0);
    DiskImage& image = images[d];
    image.region[kBoot] = rec::EncodeBootRecord(0x100 + d, 0x82, 0x200000, 512);
    rec::Anchor anchor = rec::MemberAnchor(ids[d], 512);
    anchor.features = 0x4;
    anchor.bootChecksum = rec::Checksum(image.region[kBoot].data(), 512);
    image.region[kAnchor] = rec::EncodeAnchor(anchor, 512);
    rec::Commit commit;
    commit.offset = kRingStart;
    commit.size = rec::DecodeHeader(packet.data()).packetSize;
    commit.committed = rec::Get64(packet.data());
    commit.generation = generation;
    commit.serial = commit.lastSerial = serial;
    image.region[kCommit] = rec::EncodeCommit(commit, 512);
    image.region[kPacket] = packet;
    image.region[kHistory] = history;
  }
  return images;
}

// A packet's checksum over its own size, when that size lies inside the bytes given.
void FixPacketChecksum(uint8_t* packet, size_t bytes) {
  const uint32_t size = rec::DecodeHeader(packet).packetSize;
  if (size >= 512 && size <= bytes) rec::Put64(packet, rec::Checksum(packet + 12, size - 12));
}

void FixChecksums(DiskImage& image, uint8_t flags) {
  if (flags & 1) rec::Put64(image.region[kAnchor].data(), rec::SectorChecksum(image.region[kAnchor].data()));
  if (flags & 2) rec::Put64(image.region[kCommit].data(), rec::SectorChecksum(image.region[kCommit].data()));
  std::vector<uint8_t>& packet = image.region[kPacket];
  if (flags & 4) {
    FixPacketChecksum(packet.data(), packet.size());
    for (size_t at = 0; at < image.region[kHistory].size(); at += kPacketBytes)
      FixPacketChecksum(image.region[kHistory].data() + at, kPacketBytes);
  }
  if (flags & 8) {  // the commit record names the packet's checksum again
    rec::Put64(image.region[kCommit].data() + 16, rec::Get64(packet.data()));
    rec::Put64(image.region[kCommit].data(), rec::SectorChecksum(image.region[kCommit].data()));
  }
}

using Signature = std::tuple<uint32_t, uint64_t, uint32_t, uint32_t>;  // level, capacity, shape

// What drive d's packet carries when it passes every check, read from the disk as the driver will
// read it; with `committed`, only when it is also the packet the commit record took.
std::set<Signature> DriveArrays(iotest::Rig& rig, uint32_t d, bool committed, bool* sound = nullptr) {
  std::set<Signature> out;
  if (sound) *sound = false;
  const std::vector<uint8_t> sector = Peek(rig, d, 20481);
  const rec::Commit c = rec::DecodeCommit(sector.data());
  if (c.checksum != rec::SectorChecksum(sector.data()) || c.size == 0 || c.size >= 0x100000 || c.offset == 0 ||
      c.offset > 0x6000)
    return out;
  const std::vector<uint8_t> packet = Peek(rig, d, c.offset, (c.size + 511) / 512);
  const rec::Header h = rec::DecodeHeader(packet.data());
  if (h.magic != 0xE1E10000 || h.packetSize < 512 || h.packetSize > packet.size() ||
      h.checksum != rec::Checksum(packet.data() + 12, h.packetSize - 12) || (committed && h.checksum != c.committed))
    return out;
  if (sound) *sound = true;
  for (uint64_t at = h.logicalOffset; at + 512 <= h.packetSize;) {
    rec::Array a;
    if (!rec::DecodeArray(packet.data() + at, h.packetSize - at, &a) || a.recordSize == 0) break;
    out.insert({a.level, a.capacity, a.spans, a.elementsPerSpan});
    at += a.recordSize;
  }
  return out;
}

std::set<Signature> CheckedArrays(iotest::Rig& rig) {
  std::set<Signature> out;
  for (uint32_t d = 1; d <= kDisks; d++) out.merge(DriveArrays(rig, d, false));
  return out;
}

uint64_t FreeHeapBytes() {
  uint64_t free = 0;
  for (const TV_PoolBlock* b = TV_MallocPool.pFirst; b; b = b->pNext) free += b->Free ? b->Size : 0;
  return free;
}

// Runs one reading step on a fresh IOC; false when it never called back.
bool Step(iotest::Rig& rig, void (*entry)(TV_IOC*), uint32_t* status) {
  static int calls;
  static uint32_t got;
  calls = 0;
  TV_IOC* ioc = nullptr;
  cfgtest::OnCore(rig, [&] {
    ioc = TV_PopIoc(nullptr);
    ioc->Callback = [](TV_IOC* done) {
      calls++;
      got = done->Status;
    };
    entry(ioc);
  });
  const bool back = rig.loop().RunUntil([] { return calls > 0; });
  *status = got;
  if (back) cfgtest::OnCore(rig, [&] { TV_FreeIoc(ioc); });
  return back && calls == 1;
}

void RunConfigMetadata(const uint8_t* data, size_t size) {
  iotest::Rig& rig = *TheRig();
  fuzz::Reader in(data, size);
  const uint8_t variant = in.U8();
  const uint8_t fix = in.U8();
  const bool firstOnly = fix & 0x10;  // the edits hit drive 1 alone
  std::vector<DiskImage> images = BaseImages(variant);
  while (in.left() >= 4) {
    const uint8_t where = in.U8();
    const uint16_t offset = in.U16();
    const uint8_t value = in.U8();
    std::vector<uint8_t>& region = images[firstOnly ? 0 : (where / kRegions) % kDisks].region[where % kRegions];
    region[offset % region.size()] = value;
  }
  for (DiskImage& image : images) FixChecksums(image, fix);
  for (uint32_t d = 1; d <= kDisks; d++) {
    const DiskImage& image = images[d - 1];
    Poke(rig, d, 0, image.region[kBoot]);
    Poke(rig, d, 20480, image.region[kAnchor]);
    Poke(rig, d, 20481, image.region[kCommit]);
    Poke(rig, d, kRingStart, image.region[kPacket]);
    Poke(rig, d, kHistoryLba, image.region[kHistory]);
  }
  const std::set<Signature> checked = CheckedArrays(rig);
  // With drive 1's own packet refused, the arrays the untouched members hold all come back (the
  // variants that give drive 3 another host or another version of an array aside).
  std::set<Signature> kept;
  bool firstSound = true;
  DriveArrays(rig, 1, true, &firstSound);
  if (firstOnly && !(variant & 0xF0) && !firstSound)
    for (uint32_t d = 2; d <= kDisks; d++) kept.merge(DriveArrays(rig, d, true));

  static uint64_t baseline = 0;
  TV_ConfigHold = 1;  // the read assembles; nothing it would commit reaches the disks
  uint32_t status = 0;
  void (*const steps[])(TV_IOC*) = {TV_ScanBus, TV_ReadMetaData, TV_ReadMBR, TV_ReadConfig};
  for (auto step : steps) {
    FUZZ_CHECK(Step(rig, step, &status)) << "a reading step never called back";
    FUZZ_CHECK(status == TV_STATUS_SUCCESS || status == TV_STATUS_NO_MEMORY) << "status " << status;
  }
  for (const ArrayView& a : Arrays()) {
    if (a.level == TV_LEVEL_LEGACY) continue;
    FUZZ_CHECK(checked.count({a.level, a.capacity, a.spans, a.perSpan}))
        << "array " << a.id << " installed from no packet that passes its checks";
    kept.erase({a.level, a.capacity, a.spans, a.perSpan});
  }
  FUZZ_CHECK(kept.empty()) << kept.size() << " arrays the sound members hold are not installed";
  FUZZ_CHECK(rig.loop().RunUntil(iotest::CoreIdleWorkEnded))
      << "the core's idle-time work never ended";
  cfgtest::OnCore(rig, [] {
    TV_FreeCoreMemory();
    TV_ResetConfigModel();
    TV_ConfigGenerationNumber = 0;
  });
  const uint64_t free = FreeHeapBytes();
  if (!baseline) baseline = free;
  FUZZ_CHECK(free == baseline) << "the heap lost " << (baseline - free) << " bytes";
}

std::string Seed(uint8_t variant, uint8_t fix, std::initializer_list<std::tuple<uint8_t, uint16_t, uint8_t>> edits) {
  std::string s;
  s += static_cast<char>(variant);
  s += static_cast<char>(fix);
  for (const auto& [where, offset, value] : edits) s += static_cast<char>(where) + fuzz::Le(offset, 2) + static_cast<char>(value);
  return s;
}

NV_FUZZ_TARGET(config_metadata, RunConfigMetadata,
               {Seed(0, 0, {}), Seed(0x03, 0, {}), Seed(0x10, 0, {}), Seed(0x60, 0, {}),
                Seed(0, 0xF, {{kPacket, 24, 0x01}, {kPacket, 37, 0x10}}),        // PacketSize, HeaderSize
                Seed(0, 0xF, {{kPacket, 44, 0xF0}, {kPacket, 512 + 128 * 4 + 108, 0}}),  // records
                Seed(0, 0x7, {{kCommit, 8, 0x01}, {kCommit, 14, 0x10}}),          // offset, size
                Seed(0, 0x1, {{kAnchor, 16, 0}, {kAnchor, 48, 0}}),              // id, features
                Seed(0, 0, {{kBoot, 450, 0x07}, {kBoot + kRegions, 511, 0}}),
                Seed(0, 0x10, {{kPacket, 280, 0xB5}}),                            // drive 1 alone: a byte
                Seed(0, 0x12, {{kCommit, 12, 0xE8}, {kCommit, 13, 0x03}}),        // its commit's size 1000
                Seed(0x01, 0x14, {{kPacket, 24, 0x10}}),  // newer, its packet cut short and resealed
                Seed(0x80, 0, {}), Seed(0x81, 0xF, {}),
                Seed(0x80, 0x4, {{kPacket, 8, 0x00}}),                                            // a self-loop
                Seed(0x80, 0x4, {{kHistory + 2 * kRegions, 24, 0xFF}, {kHistory, 14, 0}}),          // size, magic
                Seed(0x80, 0x4, {{kHistory, 512 + 128 * 4 + 140, 0x40}, {kHistory, 9, 0x60}})},      // counts, offset
               {fuzz::Le(0xE1E10000, 4), fuzz::Le(9661, 4), fuzz::Le(9660, 4), fuzz::Le(512, 4),
                fuzz::Le(0x100000, 4), fuzz::Le(0x5800, 2)});

}  // namespace
