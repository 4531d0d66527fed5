#include "store_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tv/discovery.h"
#include "tv/malloc.h"
#include "tv/metadata.h"

namespace store {

iotest::RigOptions Options(unsigned disks, uint32_t sector) {
  iotest::RigOptions o;
  o.disks = disks;
  o.sectorSize = sector;
  o.diskMiB = 1024;
  o.diskPreset = "";  // write caches on
  o.enumerate = false;
  return o;
}

uint32_t Call(iotest::Rig& rig, void (*entry)(TV_IOC*), uint64_t deviceKey, uint32_t flags) {
  cfgtest::CoreIoc ioc(rig);
  ioc->DeviceKey = deviceKey;
  ioc->Flags = flags;
  ioc->PathFlags = 0;
  return ioc.Run(entry);
}

namespace {
int g_started;
void StartedDone(TV_IOC*) { g_started++; }
}  // namespace

const int* Start(iotest::Rig& rig, void (*entry)(TV_IOC*), uint32_t flags) {
  g_started = 0;
  cfgtest::OnCore(rig, [&] {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ioc->Flags = flags;
    ioc->PathFlags = 0;
    ioc->Callback = StartedDone;
    entry(ioc);
  });
  return &g_started;
}

namespace {
DriveCommandTap* g_tap;
void TapDriveCommands(TV_IOC* ioc) {
  const TV_SglEntry& e = ioc->SgList.Entries[0];
  if (ioc->Handle == 0xFFFF && (ioc->Flags & TV_IOC_WRITE) && e.Address && e.Length >= 64) {
    const auto* block = reinterpret_cast<const uint8_t*>(e.Address);
    if (rec::Get32(block) == 29) {
      const uint32_t drive = rec::Get16(block + 48), subcommand = rec::Get32(block + 32);
      g_tap->seen.push_back({drive, subcommand});
      if (subcommand == 0x4004 && drive == g_tap->failFlushOf) g_tap->rig.Disk(drive).SetFailed(true);
    }
  }
  g_tap->next(ioc);
}
}  // namespace

DriveCommandTap::DriveCommandTap(iotest::Rig& r, uint32_t fail) : rig(r), failFlushOf(fail) {
  g_tap = this;
  next = TV_Services->OsBusIo[0];
  TV_Services->OsBusIo[0] = TapDriveCommands;
}

DriveCommandTap::~DriveCommandTap() {
  TV_Services->OsBusIo[0] = next;
  g_tap = nullptr;
}

HeapExhausted::HeapExhausted(iotest::Rig& r) : rig(r) {
  cfgtest::OnCore(rig, [this] {
    for (uint32_t size = 1u << 24; size >= 8; size /= 2)
      while (void* p = TV_MALLOC(size)) blocks.push_back(p);
  });
}

HeapExhausted::~HeapExhausted() {
  cfgtest::OnCore(rig, [this] {
    for (void* p : blocks) TV_FREE(p);
  });
}

uint64_t KeyOf(uint32_t drive) { return drive | 1ull << 16; }

TV_CorePhysicalDevice* DiskRecord(uint32_t drive) { return TV_FindPhysicalDeviceByHandle(drive, 1); }

uint32_t SectorOf(iotest::Rig& rig, uint32_t drive) { return rig.Disk(drive).sector_size(); }

void MakeMembers(iotest::Rig& rig, const std::vector<uint32_t>& drives) {
  ASSERT_EQ(Call(rig, TV_ScanBus), TV_STATUS_SUCCESS);
  for (uint32_t drive : drives) {
    const uint32_t flags = SectorOf(rig, drive) == 4096 ? TV_IOC_4K : 0;
    ASSERT_EQ(Call(rig, TV_WriteTessavonBootRecord, KeyOf(drive), flags), TV_STATUS_SUCCESS) << drive;
    ASSERT_EQ(DiskRecord(drive)->Type, TV_PHYS_MEMBER);
  }
}

void ReadAll(iotest::Rig& rig) {
  ASSERT_EQ(Call(rig, TV_ScanBus), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadMetaData), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadMBR), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadConfig), TV_STATUS_SUCCESS);
}

void PowerCutAndRestart(iotest::Rig& rig) {
  rig.server().PowerCut();
  std::string error;
  ASSERT_TRUE(rig.server().Start(&error)) << error;
  ASSERT_TRUE(rig.WaitForBusChange());
}

TV_CoreLogicalDevice* Install(iotest::Rig& rig, const Plan& plan) {
  TV_CoreLogicalDevice* array = nullptr;
  cfgtest::OnCore(rig, [&] {
    array = TV_AllocLogicalDevice(plan.spans, plan.perSpan, 1, 0);
    if (!array) return;
    const uint32_t sector = SectorOf(rig, plan.drives[0]);
    const uint64_t mib = kMiB / sector;
    array->Level = plan.level;
    array->State = TV_LD_NORMAL;
    array->Key.DeviceId = plan.id ? plan.id : 0xA000 + plan.handle;
    array->Key.DeviceHandle = static_cast<uint16_t>(plan.handle);
    array->ParentKey = TV_CoreDeviceKey;
    array->ParentTable[0] = TV_CoreDeviceKey;
    array->StripeSize = 128;
    array->Is4K = sector == 4096;
    array->ConfigMarks = TV_CONFIG_MARK_SEEN;
    TV_LdSetRedundancyClass(array);
    for (uint32_t s = 0; s < plan.spans; s++)
      for (uint32_t e = 0; e < plan.perSpan; e++) {
        const uint32_t drive = plan.drives[s * plan.perSpan + e];
        const TV_CorePhysicalDevice* disk = DiskRecord(drive);
        TV_CoreLogicalElement& element = array->SpanTable[s][e];
        element.Key.DeviceId = disk->DeviceId;
        element.Key.DeviceHandle = disk->DeviceHandle;
        element.Key.SubId = disk->SubId;
        element.RegionStart = 512 * mib + plan.offsetMiB * mib;
        element.DataStart = element.RegionStart + 10 * mib;
        element.DataSize = plan.shareMiB * mib;
        element.RegionSize = element.DataSize + 10 * mib;
      }
    array->Capacity = plan.shareMiB * mib * TV_DataElementsTotal(array);
    TV_CoreLogicalDeviceTable[plan.handle] = array;
  });
  EXPECT_NE(array, nullptr);
  return array;
}

std::vector<ArrayView> Arrays() {
  std::vector<ArrayView> out;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[h];
    if (!a) continue;
    ArrayView v{a->Key.DeviceId, a->Key.DeviceHandle, a->Level, a->SpanCount, a->ElementsPerSpan, a->State, a->Capacity, {}};
    for (uint32_t s = 0; s < a->SpanCount; s++)
      for (uint32_t e = 0; e < a->ElementsPerSpan; e++) {
        const TV_CoreLogicalElement& x = a->SpanTable[s][e];
        v.elements.push_back({x.Key.DeviceId, x.Key.DeviceHandle, x.Key.SubId, x.RegionStart, x.RegionSize, x.DataStart,
                              x.DataSize, x.Flags});
      }
    out.push_back(v);
  }
  return out;
}

std::string Describe(const std::vector<ArrayView>& arrays) {
  std::ostringstream o;
  for (const ArrayView& a : arrays) {
    o << "array " << std::hex << a.id << std::dec << " handle " << a.handle << " level " << a.level << " " << a.spans
      << "x" << a.perSpan << " state " << a.state << " cap " << a.capacity << "\n";
    for (const ElementView& e : a.elements)
      o << "  disk " << std::hex << e.id << std::dec << " handle " << e.handle << " sub " << e.subId << " region "
        << e.regionStart << "+" << e.regionSize << " data " << e.dataStart << "+" << e.dataSize << " flags 0x"
        << std::hex << e.flags << std::dec << "\n";
  }
  return o.str();
}

std::vector<uint8_t> Peek(iotest::Rig& rig, uint32_t drive, uint64_t lba, uint64_t count) {
  dev::DiskStore& disk = rig.Disk(drive);
  std::vector<uint8_t> bytes(count * disk.sector_size());
  disk.Peek(lba, count, bytes.data());
  return bytes;
}

void Poke(iotest::Rig& rig, uint32_t drive, uint64_t lba, const std::vector<uint8_t>& bytes) {
  dev::DiskStore& disk = rig.Disk(drive);
  ASSERT_EQ(bytes.size() % disk.sector_size(), 0u);
  disk.Poke(lba, bytes.size() / disk.sector_size(), bytes.data());
}

rec::Array ArrayRecord(const Plan& plan, const std::vector<uint64_t>& diskIds, uint32_t sector,
                       const std::vector<uint16_t>& handles) {
  const uint64_t mib = kMiB / sector;
  rec::Array a;
  a.state = 512;
  a.level = plan.level;
  a.key.id = plan.id ? plan.id : 0xA000 + plan.handle;
  a.key.handle = static_cast<uint16_t>(plan.handle);
  a.stripeSize = 128;
  a.spans = plan.spans;
  a.elementsPerSpan = plan.perSpan;
  a.sectorSize = sector;
  const uint32_t n = plan.perSpan;
  const uint64_t dataElements = plan.level == 7157 ? (n - 1) * plan.spans : plan.level == 7158 ? plan.spans : 1;
  a.capacity = plan.shareMiB * mib * dataElements;
  for (size_t i = 0; i < plan.drives.size(); i++) {
    rec::Element e;
    e.key.id = diskIds[i];
    e.key.handle = handles[i];
    e.key.subId = 1;
    e.regionStart = 512 * mib + plan.offsetMiB * mib;
    e.dataStart = e.regionStart + 10 * mib;
    e.dataSize = plan.shareMiB * mib;
    e.regionSize = e.dataSize + 10 * mib;
    a.elements.push_back(e);
  }
  a.parents.push_back(rec::Key{});
  return a;
}

std::vector<uint8_t> Packet(uint64_t hostId, uint64_t generation, const std::vector<uint64_t>& diskIds,
                            const std::vector<rec::Array>& arrays, uint32_t sector) {
  rec::Header h;
  h.hostId = hostId;
  h.generation = generation;
  std::vector<std::vector<uint8_t>> disks, records;
  rec::Disk core;
  core.id = hostId;
  core.handle = 0xFFFF;
  core.type = 0x1201;
  core.state = 0x3000;
  auto compact = [](std::vector<uint8_t> full) {
    full.resize(128);
    return full;
  };
  disks.push_back(compact(rec::EncodeDisk(core)));
  for (size_t i = 0; i < diskIds.size(); i++) {
    rec::Disk d;
    d.id = diskIds[i];
    d.handle = static_cast<uint16_t>(i + 1);
    d.subId = 1;
    d.type = 0x1200;
    d.state = 0x3000;
    d.is4K = sector == 4096;
    disks.push_back(compact(rec::EncodeDisk(d)));
  }
  for (const rec::Array& a : arrays) records.push_back(rec::EncodeArray(a));
  return rec::BuildPacket(h, disks, records, {}, {}, sector);
}

void WriteImage(iotest::Rig& rig, uint32_t drive, const Image& image) {
  const uint32_t sector = SectorOf(rig, drive);
  const bool is4K = sector == 4096;
  const uint64_t anchorLba = is4K ? 2560 : 20480;
  const uint32_t ring = is4K ? 2816 : 0x5800;
  const std::vector<uint8_t> boot = rec::EncodeBootRecord(0x1234 + drive, 0x82, 0x100000, sector);
  Poke(rig, drive, 0, boot);
  rec::Anchor anchor = rec::MemberAnchor(image.id, sector);
  anchor.features = image.features;
  anchor.bootChecksum = rec::Checksum(boot.data(), sector);
  Poke(rig, drive, anchorLba, rec::EncodeAnchor(anchor, sector));
  if (image.packet.empty()) return;
  std::vector<uint8_t> packet = image.packet;
  packet.resize((packet.size() + sector - 1) / sector * sector, 0);
  Poke(rig, drive, ring, packet);
  rec::Commit c;
  c.offset = ring;
  c.size = static_cast<uint32_t>(image.packet.size());
  c.committed = rec::Get64(image.packet.data());
  c.generation = image.generation;
  c.serial = c.lastSerial = image.serial;
  c.count = 1;
  Poke(rig, drive, anchorLba + 1, rec::EncodeCommit(c, sector));
}

}  // namespace store
