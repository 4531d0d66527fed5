// The per-disk reading steps: one sector of every disk of interest read at once, then all results
// evaluated in list order. TV_ReadMetaData reads the anchors (which disks are members, their ids,
// anchors to write back with the SMART-poll bit), TV_ReadMBR the boot records (membership kept,
// Legacy and Unknown disks, each member's user-area end), TV_ScanDisk a probe sector.
// States, in the order they run: start (structure, IOCs) -> IOCs granted: reads out -> all back:
// evaluate -> (anchors) rewrites back -> release, resume the caller.
#include <cstring>

#include "hw/common.h"
#include "tv/discovery.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv_config_store_private.h"

// ---- The engine ---------------------------------------------------------------------------------

TV_ReadConfigStruct* TV_ReadStructOf(TV_IOC* ioc) { return static_cast<TV_ReadConfigStruct*>(ioc->pCallArgs); }

static uint32_t TV_ListSectorBytes(const TV_PhysicalDeviceListHead* list) {
  uint32_t bytes = 0, walked = 0;
  for (TV_CorePhysicalDevice* disk = list->pHead; disk; disk = TV_ListNext(list, disk, &walked))
    bytes += TV_DiskSectorBytes(disk);
  return bytes;
}

TV_ReadConfigStruct* TV_ReadStructBegin(TV_IOC* ioc, TV_PhysicalDeviceListHead* list, uint32_t extra,
                                        TV_IocCallback granted) {
  uint32_t disks = 0, walked = 0;
  for (TV_CorePhysicalDevice* disk = list->pHead; disk; disk = TV_ListNext(list, disk, &walked)) disks++;
  const uint32_t entries = disks + extra;
  if (!entries) {  // no disk: nothing to do
    ioc->Status = TV_STATUS_SUCCESS;
    TV_ScheduleCallback(ioc);
    return nullptr;
  }
  const uint32_t sectorBytes = TV_ListSectorBytes(list) + extra * 4096;
  auto* rs = static_cast<TV_ReadConfigStruct*>(TV_MALLOC(sizeof(TV_ReadConfigStruct)));
  TV_IOC** iocs = rs && entries ? static_cast<TV_IOC**>(TV_MALLOC(entries * sizeof(TV_IOC*))) : nullptr;
  uint8_t* sectors = iocs && sectorBytes ? static_cast<uint8_t*>(TV_MALLOC(sectorBytes)) : nullptr;
  uint8_t* read = sectors ? static_cast<uint8_t*>(TV_MALLOC(entries)) : nullptr;
  if (!read) {
    if (sectors) TV_FREE(sectors);
    if (iocs) TV_FREE(iocs);
    if (rs) TV_FREE(rs);
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return nullptr;
  }
  memset(rs, 0, sizeof *rs);
  memset(iocs, 0, entries * sizeof(TV_IOC*));
  memset(sectors, 0, sectorBytes);
  memset(read, 0, entries);
  rs->SavedCallback = ioc->Callback;
  rs->SavedState = ioc->State;
  rs->SavedCallArgs = ioc->pCallArgs;
  rs->List = list;
  rs->DiskCount = entries;
  rs->pDeviceIocList = iocs;
  rs->Sectors = sectors;
  rs->SectorBytes = sectorBytes;
  rs->DiskRead = read;
  ioc->pCallArgs = rs;
  ioc->Callback = granted;
  TV_GetIocs(ioc, iocs, entries);
  return rs;
}

void TV_ReadStructEnd(TV_IOC* ioc, uint32_t status) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  for (uint32_t i = 0; i < rs->DiskCount; i++)
    if (rs->pDeviceIocList[i]) TV_FreeIoc(rs->pDeviceIocList[i]);
  TV_ConfigGroupsFree(rs);
  if (rs->Packet) TV_FREE(rs->Packet);
  TV_FREE(rs->pDeviceIocList);
  TV_FREE(rs->Sectors);
  TV_FREE(rs->DiskRead);
  const TV_IocCallback callback = rs->SavedCallback;
  const uint32_t state = rs->SavedState;
  void* callArgs = rs->SavedCallArgs;
  TV_FREE(rs);
  TV_ResumeSaved(ioc, callback, state, callArgs, status, true);
}

bool TV_StepFirst(const TV_ReadConfigStruct* rs, TV_StepDisk* at) {
  at->Index = 0;
  at->Offset = 0;
  at->Disk = rs->List->Count ? rs->List->pHead : nullptr;
  return at->Disk != nullptr;
}

bool TV_StepNext(const TV_ReadConfigStruct* rs, TV_StepDisk* at) {
  at->Offset += TV_DiskSectorBytes(at->Disk);
  at->Disk = TV_ListNext(rs->List, at->Disk, &at->Index);
  return at->Disk != nullptr;
}

uint32_t TV_StepStatus(const TV_ReadConfigStruct* rs, const TV_StepDisk& at) {
  return rs->pDeviceIocList[at.Index]->Status;
}

uint8_t* TV_StepSector(const TV_ReadConfigStruct* rs, const TV_StepDisk& at) { return rs->Sectors + at.Offset; }

uint32_t TV_ReadStructMark(TV_ReadConfigStruct* rs, TV_DiskWanted wanted) {
  uint32_t marked = 0;
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    rs->DiskRead[at.Index] = wanted(at.Disk) ? 1 : 0;
    marked += rs->DiskRead[at.Index];
  }
  return marked;
}

uint32_t TV_ReadStructIssue(TV_IOC* ioc, TV_DiskLba lba, uint32_t write, TV_IocCallback back) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  uint32_t count = 0;
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) count += rs->DiskRead[at.Index];
  rs->Issued = count;
  if (!count) return 0;
  // One share more than the requests is held while they go out, so no completion can resume the
  // step before the last one is sent.
  ioc->ExpectedChildren = count + 1;
  ioc->ChildrenCompletedIo = 0;
  ioc->Callback = back;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    if (!rs->DiskRead[at.Index]) continue;
    TV_IOC* child = rs->pDeviceIocList[at.Index];
    TV_DiskIoPrepare(child, at.Disk, write, lba(at.Disk), TV_StepSector(rs, at), 1);
    child->pParent = ioc;
    child->Callback = TV_ChildIoDone;
    TV_InternalIo(child);
  }
  if (++ioc->ChildrenCompletedIo == ioc->ExpectedChildren) ioc->Callback(ioc);
  return count;
}

bool TV_NVMeChangeSeen(void) { return TV_NVMeRemovalCount != 0 || TV_NVMeHotPlugSeen != 0; }

namespace {

bool TV_NotCoreRecord(const TV_CorePhysicalDevice* disk) { return disk->Type != TV_PHYS_CORE; }
uint32_t TV_AnchorPlace(const TV_CorePhysicalDevice* disk) { return TV_AnchorLba(disk); }
uint32_t TV_BootPlace(const TV_CorePhysicalDevice*) { return 0; }
uint32_t TV_ProbePlace(const TV_CorePhysicalDevice* disk) { return TV_ProbeLba(disk); }

// A disk that did not answer loses its type; it has no state once NVMe drives came or went.
void TV_ReadFailed(TV_CorePhysicalDevice* disk, const char* format, uint32_t status) {
  TV_PRINT(format, status);
  disk->Type = TV_PHYS_UNTYPED;
  disk->State = TV_NVMeChangeSeen() ? 0 : TV_PHYS_OFFLINE;
}

// Starts a step: its structure, the reads once the IOCs are granted.
void TV_StepBegin(TV_IOC* ioc, TV_PhysicalDeviceListHead* list, TV_IocCallback granted) {
  uint32_t walked = 0, wanted = 0;
  for (TV_CorePhysicalDevice* disk = list->pHead; disk; disk = TV_ListNext(list, disk, &walked))
    wanted += TV_NotCoreRecord(disk) ? 1 : 0;
  if (!wanted) {
    ioc->Status = TV_STATUS_SUCCESS;
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_ReadStructBegin(ioc, list, 0, granted);
}

void TV_StepRead(TV_IOC* ioc, TV_DiskLba lba, TV_IocCallback back) {
  TV_ReadStructMark(TV_ReadStructOf(ioc), TV_NotCoreRecord);
  if (!TV_ReadStructIssue(ioc, lba, 0, back)) TV_ReadStructEnd(ioc, TV_STATUS_SUCCESS);
}

// ---- TV_ReadMetaData -------------------------------------------------------------------------------

void TV_AnchorsGranted(TV_IOC* ioc);
void TV_AnchorsRead(TV_IOC* ioc);
void TV_AnchorsRewritten(TV_IOC* ioc);

// Another record of the list that already carries the id: in the rescan list any disk, in the
// main list only members.
TV_CorePhysicalDevice* TV_IdHolder(const TV_ReadConfigStruct* rs, const TV_CorePhysicalDevice* disk, uint64_t id) {
  const bool rescan = rs->List == &TV_RescanPhysicalDeviceList;
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* other = rs->List->pHead; other; other = TV_ListNext(rs->List, other, &walked)) {
    if (other == disk || other->DeviceId != id) continue;
    if (rescan || other->Type == TV_PHYS_MEMBER) return other;
  }
  return nullptr;
}

void TV_TakeAnchor(TV_ReadConfigStruct* rs, const TV_StepDisk& at) {
  TV_CorePhysicalDevice* disk = at.Disk;
  uint8_t* sector = TV_StepSector(rs, at);
  auto* anchor = reinterpret_cast<TV_AnchorSector*>(sector);
  rs->DiskRead[at.Index] = 0;
  if (TV_StepStatus(rs, at) != TV_STATUS_SUCCESS) {
    TV_ReadFailed(disk, "TV_ReadMetaData io error - status %d\n", TV_StepStatus(rs, at));
    return;
  }
  if (!TV_CheckMetaData(anchor)) {
    disk->Features |= 0x4;
    disk->Type = TV_PHYS_UNKNOWN;
    return;
  }
  if (anchor->DeviceId == 0) {
    // A member without an id of its own gets one; its anchor is left as it is.
    disk->DeviceId = TV_NewPhysicalDeviceId();
    disk->Type = TV_PHYS_MEMBER;
    return;
  }
  if (!(anchor->Features & 0x4)) {
    anchor->Features |= 0x4;
    rs->DiskRead[at.Index] = 1;  // written back once the evaluation is done
  }
  disk->Features = (disk->Features & 0xFFFF0000u) | (anchor->Features & 0xFFFFu);
  disk->Marks = anchor->DeviceMarks;
  disk->BootRecordChecksum = anchor->BootRecordChecksum;
  disk->Type = TV_PHYS_MEMBER;
  if (disk->State != TV_PHYS_SMART_ERROR && disk->State != TV_PHYS_ONLINE_OTHER) disk->State = TV_PHYS_ONLINE;
  TV_CorePhysicalDevice* holder = TV_IdHolder(rs, disk, anchor->DeviceId);
  if (holder && (holder->DeviceHandle != disk->DeviceHandle || holder->SubId != disk->SubId)) {
    holder->ConfigFlags |= TV_CONFIGF_DUPLICATE_ID;  // the groups decide which one keeps it
    disk->ConfigFlags |= TV_CONFIGF_DUPLICATE_ID;
  }
  disk->DeviceId = anchor->DeviceId;
  TV_PRINT("TV_ReadMetaData: Update p_core_phy_device 0x%x, DeviceID 0x%I64x\n", (uint32_t)(uintptr_t)disk,
           disk->DeviceId);
}

void TV_AnchorsGranted(TV_IOC* ioc) { TV_StepRead(ioc, TV_AnchorPlace, TV_AnchorsRead); }

void TV_AnchorsRead(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    if (rs->DiskRead[at.Index]) TV_TakeAnchor(rs, at);
  }
  // The marked anchors go back in place with a fresh checksum.
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    if (!rs->DiskRead[at.Index]) continue;
    uint8_t* sector = TV_StepSector(rs, at);
    reinterpret_cast<TV_AnchorSector*>(sector)->Checksum = TV_MetadataSectorChecksum(sector, TV_DiskSectorBytes(at.Disk));
  }
  if (!TV_ReadStructIssue(ioc, TV_AnchorPlace, 1, TV_AnchorsRewritten)) TV_ReadStructEnd(ioc, TV_STATUS_SUCCESS);
}

void TV_AnchorsRewritten(TV_IOC* ioc) { TV_ReadStructEnd(ioc, TV_STATUS_SUCCESS); }

// ---- TV_ReadMBR ------------------------------------------------------------------------------------

void TV_BootRecordsGranted(TV_IOC* ioc);
void TV_BootRecordsRead(TV_IOC* ioc);

bool TV_ForeignPartitionType(uint8_t type) {
  static const uint8_t kTypes[] = {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F,
                                   0x12, 0x42, 0x82, 0x83, 0x86, 0x87, 0x8B, 0x8C};
  for (uint8_t t : kTypes)
    if (t == type) return true;
  return false;
}

void TV_TakeBootRecord(TV_ReadConfigStruct* rs, const TV_StepDisk& at) {
  TV_CorePhysicalDevice* disk = at.Disk;
  // A disk whose anchor did not answer stays unclassified until a later scan reads it: its boot
  // record cannot tell a member from a foreign disk, and a member shown as a raw disk would take
  // the host's writes over its array's data.
  if (disk->Type == TV_PHYS_UNTYPED) return;
  if (TV_StepStatus(rs, at) != TV_STATUS_SUCCESS) {
    TV_ReadFailed(disk, "TV_ReadMBR io error - status %d\n", TV_StepStatus(rs, at));
    return;
  }
  const uint8_t* sector = TV_StepSector(rs, at);
  const auto* boot = reinterpret_cast<const TV_BootRecord*>(sector);
  if (disk->Type == TV_PHYS_MEMBER) {
    const uint64_t checksum = TV_MetadataChecksum(sector, TV_DiskSectorBytes(disk));
    const bool kept = disk->BootRecordChecksum ? disk->BootRecordChecksum == checksum
                                               : boot->Partitions[0].Type == TV_BOOT_PARTITION_TYPE;
    if (kept) {
      disk->Capacity = TV_UserAreaEnd(disk->Capacity, disk->Is4K == 1);
      return;
    }
    disk->Type = TV_PHYS_UNTYPED;  // another system wrote sector 0: no longer a member
  }
  const bool legacy = boot->Signature == TV_BOOT_SIGNATURE && TV_ForeignPartitionType(boot->Partitions[0].Type);
  disk->Type = legacy ? TV_PHYS_LEGACY : TV_PHYS_UNKNOWN;
  disk->HostSerial = TV_CoreDeviceKey.DeviceId;
}

void TV_BootRecordsGranted(TV_IOC* ioc) { TV_StepRead(ioc, TV_BootPlace, TV_BootRecordsRead); }

void TV_BootRecordsRead(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    if (rs->DiskRead[at.Index]) TV_TakeBootRecord(rs, at);
  }
  TV_ReadStructEnd(ioc, TV_STATUS_SUCCESS);
}

// ---- TV_ScanDisk -------------------------------------------------------------------------------------

void TV_ProbesGranted(TV_IOC* ioc);
void TV_ProbesRead(TV_IOC* ioc);

void TV_ProbesGranted(TV_IOC* ioc) { TV_StepRead(ioc, TV_ProbePlace, TV_ProbesRead); }

void TV_ProbesRead(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    if (!rs->DiskRead[at.Index]) continue;
    TV_CorePhysicalDevice* disk = at.Disk;
    const uint32_t status = TV_StepStatus(rs, at);
    if (status != TV_STATUS_SUCCESS) {
      TV_PRINT("TV_ScanDisk io error - status %d\n", status);
      disk->State = TV_PHYS_OFFLINE;
    } else if (disk->State != TV_PHYS_SMART_ERROR && disk->State != TV_PHYS_ONLINE_OTHER) {
      disk->State = TV_PHYS_ONLINE;
    }
  }
  TV_ReadStructEnd(ioc, TV_STATUS_SUCCESS);
}

}  // namespace

void TV_ReadMetaData(TV_IOC* ioc) { TV_StepBegin(ioc, TV_ActiveDeviceList(), TV_AnchorsGranted); }

void TV_ReadMBR(TV_IOC* ioc) { TV_StepBegin(ioc, TV_ActiveDeviceList(), TV_BootRecordsGranted); }

void TV_ScanDisk(TV_IOC* ioc) { TV_StepBegin(ioc, &TV_PhysicalDeviceList, TV_ProbesGranted); }
