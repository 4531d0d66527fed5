#include "io_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hw/common.h"
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/malloc.h"

namespace iotest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

uint64_t MiBSectors(uint64_t mib, uint32_t sector) { return mib * kMiB / sector; }

uint64_t DataSectorsOf(const RigOptions& o, const ArraySpec& wanted) {
  return wanted.dataSectors ? wanted.dataSectors : MiBSectors(o.diskMiB, o.sectorSize);
}

std::string NVMeLines(const NVMeSpec& c) {
  std::string text = "nvme name=" + c.name + " driver=" + std::string(mptest::kDriver) +
                     (c.keys.empty() ? "" : " " + c.keys) + "\n";
  for (const NVMeSpec::Namespace& n : c.namespaces)
    text += "  namespace controller=" + c.name + " nsid=" + std::to_string(n.nsid) + " size=" + std::to_string(n.mib) +
            "M sector=" + std::to_string(n.sector) + " serial=" + c.name + "N" + std::to_string(n.nsid) +
            (n.keys.empty() ? "" : " " + n.keys) + "\n";
  return text;
}

std::string Description(const RigOptions& o, const std::vector<uint32_t>& diskMiB) {
  std::string text = o.processors ? "server processors=" + std::to_string(o.processors) + "\n" : "";
  text += "ahci name=hba0 " + o.hbaIds + " driver=" + std::string(mptest::kDriver) +
          (o.hbaExtra.empty() ? "" : " " + o.hbaExtra) + "\n";
  for (unsigned i = 0; i < o.disks; i++) {
    std::string preset = o.diskPreset;
    if (o.sectorSize == 4096) preset += preset.empty() ? "4k-native" : ",4k-native";
    text += "  sata controller=hba0 port=" + std::to_string(i) + " size=" + std::to_string(diskMiB[i]) + "M sector=" +
            std::to_string(o.sectorSize) + " serial=IOD" + std::to_string(i) +
            (preset.empty() ? "" : " preset=" + preset) + "\n";
  }
  for (const NVMeSpec& c : o.nvme) text += NVMeLines(c);
  return text + o.extraLines;
}

}  // namespace

// ---- The rig ------------------------------------------------------------------------------------

// Each array's elements share one region start: behind the reserve and behind what earlier arrays
// took on any of its disks. Member disks grow to hold their regions.
void Rig::Lay(void) {
  const RigOptions& o = options_;
  const uint32_t sector = o.sectorSize;
  std::vector<uint64_t> next(o.disks, MiBSectors(kReserveMiB, sector));
  std::vector<bool> member(o.disks, false);
  dataStart_.assign(TV_MAX_LOGICAL_DEVICES, 0);
  uint32_t expected = 1;  // the core gives the packet's arrays the free handles in order, Legacy disks after
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level != TV_LEVEL_LEGACY) {
      EXPECT_EQ(wanted.handle, expected++) << "arrays come with handles 1, 2, ...";
    }
  }
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level == TV_LEVEL_LEGACY) {
      EXPECT_EQ(wanted.handle, expected++) << "Legacy arrays follow the others";
    }
  }
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level == TV_LEVEL_LEGACY) continue;
    uint64_t start = 0;
    for (uint32_t drive : wanted.drives) start = std::max(start, next.at(drive - 1));
    const uint64_t gap = MiBSectors(kGapMiB, sector);
    dataStart_.at(wanted.handle) = start + gap;
    for (uint32_t drive : wanted.drives) {
      next[drive - 1] = start + gap + DataSectorsOf(o, wanted);
      member[drive - 1] = true;
    }
  }
  // A member's user area ends 512 MiB plus whole 128 MiB pieces in: its regions lie inside.
  diskMiB_.assign(o.disks, o.diskMiB);
  for (unsigned d = 0; d < o.disks; d++) {
    if (!member[d]) continue;
    const uint64_t used = (next[d] * sector + kMiB - 1) / kMiB - kReserveMiB;
    diskMiB_[d] = static_cast<uint32_t>(kReserveMiB + (used + 127) / 128 * 128);
  }
}

void Rig::WriteImages(server::Server& s) {
  const RigOptions& o = options_;
  const uint32_t sector = o.sectorSize;
  std::vector<rec::Array> records;
  std::vector<std::pair<uint64_t, uint16_t>> members;
  std::vector<bool> isMember(o.disks + 1, false);
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level == TV_LEVEL_LEGACY) continue;
    const uint64_t data = DataSectorsOf(o, wanted), gap = MiBSectors(kGapMiB, sector);
    rec::Array a = rec::ArrayRecord(wanted.level, wanted.spans, wanted.copies, 0xA000 + wanted.handle,
                               static_cast<uint16_t>(wanted.handle), wanted.capacity ? wanted.capacity : wanted.spans * data,
                               sector);
    a.cacheSetting = wanted.cacheSetting;
    for (uint32_t drive : wanted.drives) {
      a.elements.push_back(rec::ElementRecord(DiskId(drive), static_cast<uint16_t>(drive), DataStart(wanted.handle) - gap, gap,
                                         data, wanted.elementFlags));
      isMember[drive] = true;
    }
    records.push_back(a);
  }
  for (uint32_t d = 1; d <= o.disks; d++)
    if (isMember[d]) members.push_back({DiskId(d), static_cast<uint16_t>(d)});
  const std::vector<uint8_t> packet = rec::ConfigPacket(kHbaId, 1, members, records, sector);
  for (const auto& [id, drive] : members)
    rec::WriteMemberImage(*s.Disk("hba0", drive - 1), 0x1234 + drive, {id, 1, kHbaId, packet});
  // A disk with a partition of its own and no anchor is presented as a Legacy array.
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level != TV_LEVEL_LEGACY) continue;
    dev::DiskStore& disk = *s.Disk("hba0", wanted.drives.at(0) - 1);
    disk.Poke(0, 1, rec::EncodeBootRecord(0x5678 + wanted.drives[0], 0x07, 0x8000, sector).data());
  }
}

uint64_t Rig::DataStart(uint32_t handle) const { return handle < dataStart_.size() ? dataStart_[handle] : 0; }

Placement Rig::Place(const ArraySpec& a, uint64_t lba) const {
  if (a.level == TV_LEVEL_LEGACY) return {0, lba};
  const uint64_t unit = options_.sectorSize == 4096 ? 16 : 128;
  const uint64_t row = lba / (unit * a.spans), inRow = lba % (unit * a.spans);
  return {static_cast<uint32_t>(inRow / unit), DataStart(a.handle) + row * unit + inRow % unit};
}

uint32_t FreeHeapBytes(void) {
  uint32_t free = 0;
  for (TV_PoolBlock* b = TV_MallocPool.pFirst; b; b = b->pNext)
    if (b->Free) free += b->Size;
  return free;
}

LONG OutstandingOnTargets(void) {
  LONG n = 0;
  for (const TVTarget& t : TVTargetTable) n += t.Outstanding + static_cast<LONG>(t.UnmapOutstanding);
  return n;
}

RigOptions OneStripedArray() {
  RigOptions o;
  ArraySpec a;
  a.handle = 1;
  a.spans = 2;
  a.drives = {1, 2};
  o.disks = 2;
  o.arrays = {a};
  return o;
}

Rig::Rig(RigOptions options) : options_(std::move(options)) {
  Lay();
  mptest::Options start;
  start.script = options_.script;
  start.folder = options_.folder;
  start.before_entry = [this](server::Server& s) {
    WriteImages(s);
    if (options_.beforeEntry) options_.beforeEntry(s);
  };
  nv_ = std::make_unique<mptest::NvServer>(Description(options_, diskMiB_), start);
  if (!options_.enumerate) return;
  if (!WaitForBusChange()) return;
  CreateHost();
}

Rig::~Rig() {
  host_.reset();
  nv_.reset();
}

bool Rig::RestartServer(Restart how) {
  host_.reset();
  if (how == Restart::kStop)
    server().Stop();
  else
    server().PowerCut();
  std::string error;
  const bool started = server().Start(&error, how == Restart::kColdStart);
  EXPECT_TRUE(started) << error;
  if (!started || !WaitForBusChange()) return false;
  CreateHost();
  return true;
}

bool Rig::WaitForBusChange() {
  const bool ok = loop().RunUntil([this] { return adapter().bus_changes() > 0; });
  EXPECT_TRUE(ok) << "no bus change";
  return ok;
}

void Rig::CreateHost() {
  host_ = std::make_unique<host::Host>(server());
  EXPECT_TRUE(host_->WaitForEnumeration());
}

const host::Lun* Rig::ArrayLun(uint32_t handle) const {
  return host_->FindLun("hba0", {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0});
}

std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> bytes, size_t length) {
  std::vector<uint8_t> cdb(bytes);
  cdb.resize(length, 0);
  return cdb;
}

std::vector<uint8_t> ReadWrite(bool write, bool sixteen, uint64_t lba, uint32_t blocks) {
  std::vector<uint8_t> cdb(sixteen ? 16 : 10, 0);
  if (sixteen) {
    cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    for (int i = 0; i < 8; i++) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
  } else {
    cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
    for (int i = 0; i < 4; i++) cdb[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
    cdb[7] = static_cast<uint8_t>(blocks >> 8);
    cdb[8] = static_cast<uint8_t>(blocks);
  }
  return cdb;
}

Guarded::Guarded(uint32_t n, uint8_t f) : length(n), fill(f), bytes(n + 64, f) {}

bool Guarded::GuardIntact() const {
  for (size_t i = length; i < bytes.size(); i++)
    if (bytes[i] != fill) return false;
  return true;
}

host::Result Send(Rig& rig, storport::Address address, const std::vector<uint8_t>& cdb, host::Direction direction,
                  void* data, uint32_t length, size_t bufferSize) {
  host::Command c;
  c.cdb = cdb;
  c.direction = direction;
  c.data = data;
  c.length = length;
  c.buffer_size = bufferSize;
  c.retry_busy = false;
  return rig.host().Send(rig.adapter(), address, c);
}

}  // namespace iotest
