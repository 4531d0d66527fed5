/*
 * Drives the controller core inside a test rig and looks at what it did to memory and disks.
 * Helpers wrap core entry points in a request run on the core, while Install fills an array
 * straight into the core's table and ArrayRecord, Packet and WriteImage prepare on-disk records
 * instead. The two tap classes replace bus I/O slots in the services record, note matching
 * requests and pass each request on. Taps reach their object through a file-level pointer, so one
 * of each kind can be live at a time, and taps sharing a slot must be destroyed in reverse order.
 */
#include "store_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tv/discovery.h"
#include "tv/malloc.h"
#include "tv/metadata.h"
#include "tv/tasks.h"

namespace store {

// Enumeration is off, so a test has to scan the bus itself, as MakeMembers and ReadAll do first.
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

uint32_t StartTask(iotest::Rig& rig, uint32_t code, uint16_t kind, uint32_t flags2) {
  cfgtest::CoreIoc ioc(rig);
  ioc->DeviceKey = 1;
  ioc->Handle = 1;
  ioc->Flags2 = flags2;
  ioc->RequestKind = kind;
  // Only the first word carries the code; the other 20 are zero.
  uint32_t block[21] = {code};
  ioc->pCallArgs = block;
  const uint32_t status = ioc.Run(TV_SetupTransform);
  // The block is declared after the request and so is destroyed before it; clearing the pointer
  // keeps the request's destructor from seeing a dead stack address.
  ioc->pCallArgs = nullptr;
  return status;
}

namespace {
int g_started;
void StartedDone(TV_IOC*) { g_started++; }
}  // namespace

// Issues a request without waiting for its completion. The result points at a shared counter that
// StartedDone raises, so a later Start resets the count an earlier caller is still holding.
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
  // The length check covers the furthest field read below, two bytes at offset 48.
  if (ioc->Handle == 0xFFFF && (ioc->Flags & TV_IOC_WRITE) && e.Address && e.Length >= 64) {
    const auto* block = reinterpret_cast<const uint8_t*>(e.Address);
    if (rec::Get32(block) == 29) {
      const uint32_t drive = rec::Get16(block + 48), subcommand = rec::Get32(block + 32);
      g_tap->seen.push_back({drive, subcommand});
      // The disk is failed before the request is forwarded, so this very command already meets a
      // failed disk.
      if (subcommand == 0x4004 && drive == g_tap->failFlushOf) g_tap->rig.Disk(drive).SetFailed(true);
    }
  }
  g_tap->next(ioc);
}
}  // namespace

DriveCommandTap::DriveCommandTap(iotest::Rig& r, uint32_t fail) : rig(r), failFlushOf(fail) {
  // The pointer is set before the slot is replaced, because the handler dereferences it on its
  // first request. The destructor undoes the two in the opposite order.
  g_tap = this;
  next = TV_Services->OsBusIo[0];
  TV_Services->OsBusIo[0] = TapDriveCommands;
}

DriveCommandTap::~DriveCommandTap() {
  TV_Services->OsBusIo[0] = next;
  g_tap = nullptr;
}

namespace {
ManagementTap* g_management;
// A bus callback receives nothing but the request, so the bus index is compiled into one instance
// per slot. Buses are recorded from 1: slot 0 is noted as bus 1.
template <uint32_t Bus>
void TapManagement(TV_IOC* ioc) {
  const TV_SglEntry& e = ioc->SgList.Entries[0];
  if (ioc->Handle == 0xFFFF && (ioc->Flags & TV_IOC_WRITE) && e.Address && e.Length >= 1024) {
    const auto* block = reinterpret_cast<const uint8_t*>(e.Address);
    // The 1024 bytes are copied, so the record stays valid after the request's buffer is reused.
    g_management->seen.push_back({Bus + 1, rec::Get32(block), std::vector<uint8_t>(block, block + 1024)});
  }
  g_management->next[Bus](ioc);
}
constexpr TV_IocCallback kManagementTaps[] = {TapManagement<0>, TapManagement<1>, TapManagement<2>, TapManagement<3>,
                                              TapManagement<4>, TapManagement<5>, TapManagement<6>};
}  // namespace

ManagementTap::ManagementTap() {
  g_management = this;
  // The limit of 7 matches the handler table. Only hooked slots are added to next, so its size
  // tells the destructor how many to restore.
  for (uint32_t b = 0; b < TV_Services->BusCount && b < 7; b++) {
    next.push_back(TV_Services->OsBusIo[b]);
    TV_Services->OsBusIo[b] = kManagementTaps[b];
  }
}

ManagementTap::~ManagementTap() {
  for (uint32_t b = 0; b < next.size(); b++) TV_Services->OsBusIo[b] = next[b];
  g_management = nullptr;
}

// Takes blocks of 16 MiB until one is refused, then halves the size, down to 8 bytes. Large sizes
// go first to use up the heap in few calls, and the small ones fill the remaining gaps.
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

// Puts the drive in the low 16 bits and a 1 above them: drive 3 gives 0x10003.
uint64_t KeyOf(uint32_t drive) { return drive | 1ull << 16; }

// A drive without a record still gets a key, with a made-up identity: drive 5 yields id 0xBAD0005,
// handle 5, sub id 1.
TV_DeviceKey DiskDeviceKey(uint32_t drive) {
  const TV_CorePhysicalDevice* disk = DiskRecord(drive);
  TV_DeviceKey key = {};
  key.DeviceId = disk ? disk->DeviceId : 0xBAD0000 + drive;
  key.DeviceHandle = disk ? disk->DeviceHandle : static_cast<uint16_t>(drive);
  key.SubId = disk ? disk->SubId : 1;
  return key;
}

TV_CorePhysicalDevice* DiskRecord(uint32_t drive) { return TV_FindPhysicalDeviceByHandle(drive, 1); }

uint32_t SectorOf(iotest::Rig& rig, uint32_t drive) { return rig.Disk(drive).sector_size(); }

// A failed ASSERT leaves only this helper, not the calling test, so later drives stay unwritten
// while the test goes on.
void MakeMembers(iotest::Rig& rig, const std::vector<uint32_t>& drives) {
  ASSERT_EQ(Call(rig, TV_ScanBus), TV_STATUS_SUCCESS);
  for (uint32_t drive : drives) {
    const uint32_t flags = SectorOf(rig, drive) == 4096 ? TV_IOC_4K : 0;
    ASSERT_EQ(Call(rig, TV_WriteTessavonBootRecord, KeyOf(drive), flags), TV_STATUS_SUCCESS) << drive;
    ASSERT_EQ(DiskRecord(drive)->Type, TV_PHYS_MEMBER);
  }
}

// The steps run in this order and stop at the first one that does not succeed.
void ReadAll(iotest::Rig& rig) {
  ASSERT_EQ(Call(rig, TV_ScanBus), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadMetaData), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadMBR), TV_STATUS_SUCCESS);
  ASSERT_EQ(Call(rig, TV_ReadConfig), TV_STATUS_SUCCESS);
}

void DropLegacyArrays(iotest::Rig& rig) {
  cfgtest::OnCore(rig, [] {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
      TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
      if (!array || array->Level != TV_LEVEL_LEGACY) continue;
      TV_FreeLogicalDevice(array);
      // The slot is emptied before dispatch is selected again for this handle, so neither the
      // table nor that selection meets the freed array.
      TV_CoreLogicalDeviceTable[h] = nullptr;
      TV_LdSelectIoDispatch(h);
    }
    TV_RebuildLogicalSummaryList();
  });
}

void PowerCut(iotest::Rig& rig) { rig.server().PowerCut(); }

void StartAgain(iotest::Rig& rig, bool coldStart) {
  std::string error;
  ASSERT_TRUE(rig.server().Start(&error, coldStart)) << error;
  // Legacy arrays are dropped only after the bus change has been seen; a failed start or wait
  // returns with them still in place.
  ASSERT_TRUE(rig.WaitForBusChange());
  DropLegacyArrays(rig);
}

void PowerCutAndRestart(iotest::Rig& rig, bool coldStart) {
  PowerCut(rig);
  StartAgain(rig, coldStart);
}

// Builds an array in memory without writing any disk. Each drive in the plan must already have a
// physical device record, since the record is dereferenced unchecked; a failed allocation is
// reported and returned as null.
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
        // Drives are listed span by span: with three per span, element 0 of span 1 is drives[3].
        const uint32_t drive = plan.drives[s * plan.perSpan + e];
        const TV_CorePhysicalDevice* disk = DiskRecord(drive);
        TV_CoreLogicalElement& element = array->SpanTable[s][e];
        element.Key.DeviceId = disk->DeviceId;
        element.Key.DeviceHandle = disk->DeviceHandle;
        element.Key.SubId = disk->SubId;
        // Positions are in sectors. With 512-byte sectors, offset 0 and a 64 MiB share, the region
        // starts at 1048576, data starts at 1069056 and holds 131072 sectors, and the region size
        // is 151552.
        element.RegionStart = 512 * mib + plan.offsetMiB * mib;
        element.DataStart = element.RegionStart + 10 * mib;
        element.DataSize = plan.shareMiB * mib;
        element.RegionSize = element.DataSize + 10 * mib;
      }
    array->Capacity = plan.shareMiB * mib * TV_DataElementsTotal(array);
    // The array enters the table last, once its fields are filled in.
    TV_CoreLogicalDeviceTable[plan.handle] = array;
  });
  EXPECT_NE(array, nullptr);
  return array;
}

// Copies the table by value in handle order, so a snapshot can be compared with one taken after a
// restart, when the old arrays are gone.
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

// Ids and flags print in hex. The stream keeps its base, so each switch to hex is followed by a
// return to decimal.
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

// Both lba and count are in the disk's own sectors: two sectors of 4096 bytes return 8192 bytes.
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

// Lays elements out as Install does, but as a record for disk. diskIds and handles are indexed by
// position in plan.drives, not by drive number, and need at least as many entries.
rec::Array ArrayRecord(const Plan& plan, const std::vector<uint64_t>& diskIds, uint32_t sector,
                       const std::vector<uint16_t>& handles) {
  const uint64_t mib = kMiB / sector;
  const uint32_t n = plan.perSpan;
  // For two spans of three, level 7157 counts 4 data elements, 7158 counts 2 and any other level
  // 1.
  const uint64_t dataElements = plan.level == 7157 ? (n - 1) * plan.spans : plan.level == 7158 ? plan.spans : 1;
  rec::Array a = rec::ArrayRecord(plan.level, plan.spans, plan.perSpan, plan.id ? plan.id : 0xA000 + plan.handle,
                                     static_cast<uint16_t>(plan.handle), plan.shareMiB * mib * dataElements, sector);
  for (size_t i = 0; i < plan.drives.size(); i++)
    a.elements.push_back(rec::ElementRecord(diskIds[i], handles[i], 512 * mib + plan.offsetMiB * mib, 10 * mib,
                                               plan.shareMiB * mib));
  return a;
}

std::vector<uint8_t> Packet(uint64_t hostId, uint64_t generation, const std::vector<uint64_t>& diskIds,
                            const std::vector<rec::Array>& arrays, uint32_t sector) {
  std::vector<std::pair<uint64_t, uint16_t>> members;
  // Member handles follow list position from 1, so the first disk id gets handle 1.
  for (size_t i = 0; i < diskIds.size(); i++) members.push_back({diskIds[i], static_cast<uint16_t>(i + 1)});
  return rec::ConfigPacket(hostId, generation, members, arrays, sector);
}

void WriteImage(iotest::Rig& rig, uint32_t drive, const Image& image) {
  // The added drive number gives each disk a different value: drive 2 gets 0x1236.
  rec::WriteMemberImage(rig.Disk(drive), 0x1234 + drive, image);
}

}  // namespace store
