#include "io_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hw/common.h"
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/malloc.h"
#include "tv/sequences.h"

namespace iotest {
namespace {

const RigOptions* g_installing;

uint64_t DriveId(uint32_t drive) {
  const TV_HW_DeviceRecord* d = TV_HW_CMN_PhysicalDriveTable[drive - 1].Device;
  return d ? d->DriveId : 0;
}

// The disk record the configuration store would keep: a Legacy array takes its identity from it.
void AddDiskRecord(uint32_t drive) {
  const TV_HW_DeviceRecord* d = TV_HW_CMN_PhysicalDriveTable[drive - 1].Device;
  auto* disk = static_cast<TV_CorePhysicalDevice*>(TV_MALLOC(sizeof(TV_CorePhysicalDevice)));
  ASSERT_NE(disk, nullptr);
  memset(disk, 0, sizeof *disk);
  disk->DeviceId = d->DriveId;
  disk->DeviceHandle = static_cast<uint16_t>(drive);
  disk->SubId = 1;
  disk->Type = TV_PHYS_LEGACY;
  disk->State = TV_PHYS_ONLINE;
  memcpy(disk->IdentityText, d->Model, sizeof d->Model);
  memcpy(disk->IdentityText + 40, d->Serial, sizeof d->Serial);
  memcpy(disk->IdentityBytes, d->FirmwareRevision, sizeof disk->IdentityBytes);
  memcpy(disk->IdentityBytes2, d->Vendor, sizeof disk->IdentityBytes2);
  disk->Next = TV_PhysicalDeviceList.pHead;
  TV_PhysicalDeviceList.pHead = disk;
  TV_PhysicalDeviceList.Count++;
  TV_PhysicalDeviceList.OtherCount++;
}

void Install(const ArraySpec& spec, uint32_t sectorSize, uint64_t diskSectors) {
  TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(spec.spans, spec.copies, 1, 0);
  ASSERT_NE(array, nullptr);
  // A Legacy array is its disk: the disk's id and the whole disk.
  const bool legacy = spec.level == TV_LEVEL_LEGACY;
  const uint64_t start = legacy ? 0 : kDataStart;
  const uint64_t data = spec.dataSectors ? spec.dataSectors : diskSectors - start;
  array->Level = spec.level;
  array->State = TV_LD_NORMAL;
  array->Key.DeviceId = legacy ? DriveId(spec.drives[0]) : 0xA000 + spec.handle;
  array->Key.DeviceHandle = static_cast<uint16_t>(spec.handle);
  array->StripeSize = 128;
  array->Is4K = sectorSize == 4096;
  array->TrimFlags = spec.trim;
  array->CacheSetting = spec.cacheSetting;
  array->Capacity = spec.capacity ? spec.capacity : spec.spans * data;
  array->ConfigMarks |= TV_CONFIG_MARK_SEEN;
  ASSERT_EQ(spec.drives.size(), size_t{spec.spans} * spec.copies);
  for (uint32_t s = 0; s < spec.spans; s++) {
    for (uint32_t c = 0; c < spec.copies; c++) {
      const uint32_t drive = spec.drives[s * spec.copies + c];
      TV_CoreLogicalElement& e = array->SpanTable[s][c];
      e.Key.DeviceId = DriveId(drive);
      e.Key.DeviceHandle = static_cast<uint16_t>(drive);
      e.Key.SubId = 1;  // bus 1: the controller layer
      e.RegionStart = 0;
      e.DataStart = start;
      e.DataSize = data;
      e.RegionSize = start + data;
      e.Flags = spec.elementFlags;
    }
  }
  if (legacy) AddDiskRecord(spec.drives[0]);
  TV_LdSetRedundancyClass(array);
  TV_InstallLogicalDeviceDrivers(array);
  TV_CoreLogicalDeviceTable[spec.handle] = array;
  TV_LdSelectIoDispatch(spec.handle);
}

void InstallArrays(void) {
  const RigOptions& o = *g_installing;
  const uint64_t diskSectors = (uint64_t{o.diskMiB} << 20) / o.sectorSize;
  for (const ArraySpec& spec : o.arrays) Install(spec, o.sectorSize, diskSectors);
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

std::string Description(const RigOptions& o) {
  std::string text = o.processors ? "server processors=" + std::to_string(o.processors) + "\n" : "";
  text += "ahci name=hba0 " + o.hbaIds + " driver=" + std::string(mptest::kDriver) +
          (o.hbaExtra.empty() ? "" : " " + o.hbaExtra) + "\n";
  for (unsigned i = 0; i < o.disks; i++) {
    std::string preset = o.diskPreset;
    if (o.sectorSize == 4096) preset += preset.empty() ? "4k-native" : ",4k-native";
    text += "  sata controller=hba0 port=" + std::to_string(i) + " size=" + std::to_string(o.diskMiB) + "M sector=" +
            std::to_string(o.sectorSize) + " serial=IOD" + std::to_string(i) +
            (preset.empty() ? "" : " preset=" + preset) + "\n";
  }
  for (const NVMeSpec& c : o.nvme) text += NVMeLines(c);
  return text + o.extraLines;
}

}  // namespace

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

Placement Place(const ArraySpec& a, uint64_t lba, uint32_t sectorSize) {
  if (a.level == TV_LEVEL_LEGACY) return {0, lba};
  const uint64_t unit = sectorSize == 4096 ? 16 : 128;
  const uint64_t row = lba / (unit * a.spans), inRow = lba % (unit * a.spans);
  return {static_cast<uint32_t>(inRow / unit), kDataStart + row * unit + inRow % unit};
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
  g_installing = &options_;
  TV_ConfigInitArrays = InstallArrays;
  mptest::Options start;
  start.script = options_.script;
  start.before_entry = options_.beforeEntry;
  nv_ = std::make_unique<mptest::NvServer>(Description(options_), start);
  if (!options_.enumerate) return;
  if (!WaitForBusChange()) return;
  CreateHost();
}

Rig::~Rig() {
  host_.reset();
  nv_.reset();
  TV_ConfigInitArrays = nullptr;
  g_installing = nullptr;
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
