// TV_ReadConfig: the commit records of the members are read and sorted into configuration groups;
// one packet per group is read and assembled, the local group first, then foreign hosts, outdated
// generations and conflict groups; the copy in the configuration memory area stands in when no
// member yields a packet. Then the arrays' states are decided, the change check, bitmaps and
// per-array records follow, a commit when the assembly asked for one, and the Legacy arrays.
// States, in the order they run: 1 start -> 2 IOCs granted: commit records read -> 3 groups ->
// 4 next group: choose the disk, read its packet -> 5 packet back -> 6 assemble -> 7 conflicts
// checked (back to 4 while groups remain) -> 8 finish the arrays: bitmaps -> 9 per-array records
// -> 10 commit or summary -> 11 Legacy disks, release.
#include <cstring>

#include "tv/cache.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

enum : uint32_t {
  kStart = 1,
  kCommitsRead = 2,
  kGroups = 3,
  kNextGroup = 4,
  kPacketRead = 5,
  kAssemble = 6,
  kConflicts = 7,
  kBitmaps = 8,
  kPerArrayRecords = 9,
  kCommitted = 10,
  kRelease = 11,
};

TV_IOC* TV_Spare(TV_ReadConfigStruct* rs) { return rs->pDeviceIocList[rs->DiskCount - 1]; }

bool TV_Online(const TV_CorePhysicalDevice* disk) { return disk->State != TV_PHYS_OFFLINE && disk->State != 0; }
bool TV_CommitToRead(const TV_CorePhysicalDevice* disk) { return disk->Type == TV_PHYS_MEMBER && TV_Online(disk); }
uint32_t TV_CommitPlace(const TV_CorePhysicalDevice* disk) { return TV_CommitLba(disk); }

uint32_t TV_CountMembers(void) {
  uint32_t members = 0, walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked))
    members += disk->Type == TV_PHYS_MEMBER ? 1 : 0;
  return members;
}

void TV_CommitsRead(TV_IOC* ioc);
void TV_Groups(TV_IOC* ioc);
void TV_NextGroup(TV_IOC* ioc);
void TV_ChooseDisk(TV_IOC* ioc);
void TV_PacketRead(TV_IOC* spare);
void TV_Assemble(TV_IOC* ioc);
void TV_ConflictsChecked(TV_IOC* spare);
void TV_FinishArrays(TV_IOC* ioc);
void TV_BitmapsDone(TV_IOC* spare);
void TV_PerArrayRecordsDone(TV_IOC* spare);
void TV_Committed(TV_IOC* spare);

// Runs `routine` on the spare IOC; `back` continues with it.
void TV_OnSpare(TV_IOC* ioc, uint32_t state, void (*routine)(TV_IOC*), TV_IocCallback back) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  TV_IOC* spare = TV_Spare(rs);
  ioc->State = state;
  spare->pParent = ioc;
  spare->Callback = back;
  spare->Flags = ioc->Flags & TV_IOC_4K;
  spare->PathFlags = 0;
  spare->Status = TV_STATUS_SUCCESS;
  routine(spare);
}

void TV_Granted(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  ioc->State = kCommitsRead;
  if (!TV_PhysicalDeviceList.Count || !TV_CountMembers()) {
    TV_Assemble(ioc);  // nothing to group: the memory copy alone
    return;
  }
  TV_ReadStructMark(rs, TV_CommitToRead);
  // The spare entry is never a disk.
  rs->DiskRead[rs->DiskCount - 1] = 0;
  if (!TV_ReadStructIssue(ioc, TV_CommitPlace, 0, TV_CommitsRead)) TV_Groups(ioc);
}

void TV_CommitsRead(TV_IOC* ioc) { TV_Groups(ioc); }

void TV_Groups(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  ioc->State = kGroups;
  TV_UpdateCorePhysicalDevice(rs, &rs->ForeignDisks, &rs->OutdatedDisks);
  TV_ConfigGroupsBuild(rs);
  if (rs->ForeignDisks) rs->ForeignCount = TV_ConfigGroupMatchForeign(rs);
  if (rs->OutdatedDisks) rs->OutdatedCount = TV_ConfigGroupListOutdated(rs);
  TV_NextGroup(ioc);
}

bool TV_GroupsLeft(const TV_ReadConfigStruct* rs) {
  return !rs->LocalTried || rs->ForeignIndex < rs->ForeignCount || rs->OutdatedIndex < rs->OutdatedCount ||
         rs->LocalConflictIndex < rs->LocalConflictCount || rs->ForeignConflictIndex < rs->ForeignConflictCount;
}

TV_ConfigGroup* TV_NthGroup(TV_ConfigGroup* list, uint32_t n) {
  while (list && n--) list = list->Next;
  return list;
}

// Picks the next group: the serial (and, for an outdated group, the generation) a disk's commit
// must carry to serve it.
void TV_PickGroup(TV_ReadConfigStruct* rs) {
  const uint64_t own = TV_Services->ControllerId;
  rs->CurrentConflict = nullptr;
  rs->GroupGeneration = 0;
  if (!rs->LocalTried) {
    rs->LocalTried = 1;
    rs->GroupType = TV_CONFIG_LOCAL;
    rs->GroupIndex = 1;
    rs->GroupSerial = own;
    return;
  }
  if (rs->ForeignIndex < rs->ForeignCount) {
    rs->GroupType = TV_CONFIG_FOREIGN;
    rs->GroupIndex = ++rs->ForeignIndex;
    rs->GroupSerial = rs->ForeignHosts[rs->ForeignIndex - 1].HostSerial;
    return;
  }
  if (rs->OutdatedIndex < rs->OutdatedCount) {
    rs->GroupType = TV_CONFIG_LOCAL_OUTDATE;
    rs->GroupIndex = ++rs->OutdatedIndex;
    rs->GroupSerial = own;
    rs->GroupGeneration = rs->Outdated[rs->OutdatedIndex - 1].Generation;
    return;
  }
  if (rs->LocalConflictIndex < rs->LocalConflictCount) {
    rs->GroupType = TV_CONFIG_LOCAL_CONFLICT;
    rs->GroupIndex = ++rs->LocalConflictIndex;
    rs->CurrentConflict = TV_NthGroup(rs->LocalConflicts, rs->GroupIndex - 1);
  } else {
    rs->GroupType = TV_CONFIG_FOREIGN_CONFLICT;
    rs->GroupIndex = ++rs->ForeignConflictIndex;
    rs->CurrentConflict = TV_NthGroup(rs->ForeignConflicts, rs->GroupIndex - 1);
  }
  rs->GroupSerial = rs->CurrentConflict ? rs->CurrentConflict->HostSerial : 0;
}

void TV_NextGroup(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  ioc->State = kNextGroup;
  if (rs->Packet) TV_FREE(rs->Packet);
  rs->Packet = nullptr;
  rs->PacketBytes = 0;
  rs->PacketRead = 0;
  if (!TV_GroupsLeft(rs)) {
    TV_FinishArrays(ioc);
    return;
  }
  TV_PickGroup(rs);
  TV_ChooseDisk(ioc);
}

bool TV_DiskServesGroup(const TV_ReadConfigStruct* rs, const TV_CorePhysicalDevice* disk) {
  if (disk->Type != TV_PHYS_MEMBER || !TV_Online(disk) || !disk->ConfigPacketSize ||
      (disk->ConfigFlags & TV_CONFIGF_INVALID))
    return false;
  // An older generation is read only from the disks that hold it as outdated ones.
  if (((disk->ConfigFlags & TV_CONFIGF_OUTDATED) != 0) != (rs->GroupType == TV_CONFIG_LOCAL_OUTDATE)) return false;
  if (disk->HostSerial != rs->GroupSerial) {
    TV_PRINT("TV_ReadConfig: skip tessavon device %d, Serial number not match p_config_commit->LastOnlineSerialNumber=0x%I64x,  config_sn=0x%I64x\n",
             disk->DeviceHandle, disk->HostSerial, rs->GroupSerial);
    return false;
  }
  if (rs->GroupType == TV_CONFIG_LOCAL_OUTDATE && disk->Generation != rs->GroupGeneration) {
    TV_PRINT("TV_ReadConfig: skip tessavon device %d, generation number not match p_config_commit->LastOnlineGenerationNumber=0x%I64x,  config_generation=0x%x\n",
             disk->DeviceHandle, disk->Generation, (uint32_t)rs->GroupGeneration);
    return false;
  }
  return true;
}

// The other form's checksum of the chosen disk's commit: from the last member of that form that
// carries the same commit, else from the last member of that form.
uint64_t TV_OtherFormChecksum(const TV_CorePhysicalDevice* chosen, uint8_t is4K) {
  uint64_t same = 0, any = 0;
  bool haveSame = false;
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked)) {
    if (disk->Type != TV_PHYS_MEMBER || (disk->Is4K == 1) != (is4K == 1)) continue;
    any = disk->PacketChecksum;
    if (disk->Generation == chosen->Generation && disk->HostSerial == chosen->HostSerial) {
      same = disk->PacketChecksum;
      haveSame = true;
    }
  }
  return haveSame ? same : any;
}

void TV_TakeChosen(TV_ReadConfigStruct* rs, const TV_CorePhysicalDevice* disk) {
  TV_ReadConfigGeneration = disk->Generation;
  TV_ReadConfigHostSerial = disk->HostSerial;
  const bool is4K = disk->Is4K == 1;
  TV_ReadCommittedChecksum512 = is4K ? TV_OtherFormChecksum(disk, 0) : disk->PacketChecksum;
  TV_ReadCommittedChecksum4K = is4K ? disk->PacketChecksum : TV_OtherFormChecksum(disk, 1);
  rs->SourceKey = TV_DeviceKey{};
  rs->SourceKey.DeviceId = disk->DeviceId;
  rs->SourceKey.DeviceHandle = disk->DeviceHandle;
  rs->SourceKey.SubId = disk->SubId;
  rs->SourceIs4K = is4K ? 1 : 0;
}

void TV_ChooseDisk(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  TV_CorePhysicalDevice* chosen = nullptr;
  if (rs->CurrentConflict) {
    uint32_t walked = 0;
    for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
         disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked)) {
      if (disk != rs->CurrentConflict->Disks[0] && disk->Type == TV_PHYS_MEMBER)
        TV_PRINT("TV_ReadConfig: skip p_core_phy_device device %d, not in current config group\n", disk->DeviceHandle);
    }
    TV_CorePhysicalDevice* first = rs->CurrentConflict->Disks[0];
    if (first->Type == TV_PHYS_MEMBER && TV_Online(first) && first->ConfigPacketSize &&
        !(first->ConfigFlags & TV_CONFIGF_INVALID))
      chosen = first;
  } else {
    uint32_t walked = 0;
    for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && !chosen;
         disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked))
      if (TV_DiskServesGroup(rs, disk)) chosen = disk;
  }
  if (!chosen) {
    TV_Assemble(ioc);  // the group yields nothing
    return;
  }
  TV_TakeChosen(rs, chosen);
  const uint32_t sector = TV_DiskSectorBytes(chosen);
  // The whole sectors the packet takes: the buffer is rounded up, never the read cut down.
  const uint32_t bytes = (chosen->ConfigPacketSize + sector - 1) / sector * sector;
  rs->Packet = static_cast<uint8_t*>(TV_MALLOC(bytes));
  if (!rs->Packet) {
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_ReadConfig", bytes);
    TV_Assemble(ioc);
    return;
  }
  memset(rs->Packet, 0, bytes);
  rs->PacketBytes = bytes;
  TV_PRINT("TV_ReadConfig: p_core_phy_device 0x%x, read config packet from 0x%x\n", (uint32_t)(uintptr_t)chosen,
           chosen->ConfigPacketLba);
  TV_IOC* spare = TV_Spare(rs);
  TV_DiskIoPrepare(spare, chosen, 0, chosen->ConfigPacketLba, rs->Packet, bytes / sector);
  spare->pParent = ioc;
  spare->pCallArgs = chosen;
  spare->Callback = TV_PacketRead;
  ioc->State = kPacketRead;
  TV_InternalIo(spare);
}

// The packet its commit record names, whole and sound: the checksum the commit took is the one
// the packet carries.
bool TV_PacketIsCommitted(const TV_ReadConfigStruct* rs, const TV_CorePhysicalDevice* disk) {
  if (!TV_ConfigPacketSound(rs->Packet, rs->PacketBytes)) return false;
  const auto* header = reinterpret_cast<const TV_ConfigPacketHeader*>(rs->Packet);
  if (header->Checksum == disk->PacketChecksum) return true;
  TV_PRINT("TV_ReadConfig: packet checksum 0x%I64x, the commit took 0x%I64x\n", header->Checksum,
           disk->PacketChecksum);
  return false;
}

void TV_PacketRead(TV_IOC* spare) {
  TV_IOC* ioc = spare->pParent;
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  auto* disk = static_cast<TV_CorePhysicalDevice*>(spare->pCallArgs);
  if (spare->Status == TV_STATUS_SUCCESS && TV_PacketIsCommitted(rs, disk)) {
    rs->PacketRead = 1;
    TV_Assemble(ioc);
    return;
  }
  // That disk's packet cannot be read or is not the one its commit took: the group is read from
  // the next disk that serves it (the sequence's commit after the read writes this one anew).
  if (spare->Status != TV_STATUS_SUCCESS) {
    TV_PRINT("TV_ReadConfig: config packet read error - status %d\n", spare->Status);
    disk->ConfigFlags |= TV_CONFIGF_INVALID;
  } else {
    TV_RefuseMemberMetadata(disk, TV_REFUSED_PACKET);
  }
  TV_FREE(rs->Packet);
  rs->Packet = nullptr;
  rs->PacketBytes = 0;
  TV_ChooseDisk(ioc);
}

// The copy in the configuration memory area, assembled as its own group.
void TV_AssembleMemoryCopy(TV_ReadConfigStruct* rs) {
  rs->MemoryCopyTried = 1;
  TV_ConfigCommitRecord commit;
  TV_NvCommitRecordRead(&commit, 0);
  uint32_t bytes = 0;
  uint8_t* packet = TV_NvConfigPacketRead(&commit, 0, &bytes);
  if (!packet) return;
  rs->MemoryCopyGeneration = commit.LastOnlineGenerationNumber;
  TV_ReadConfigGeneration = commit.LastOnlineGenerationNumber;
  TV_ReadConfigHostSerial = commit.LastOnlineSerialNumber;
  TV_ReadCommittedChecksum512 = commit.CommittedChecksum;
  // The same content in the 4K form: only the size field differs, the padding is zero.
  auto* header = reinterpret_cast<TV_ConfigPacketHeader*>(packet);
  if (header->PacketSize == bytes) {
    header->PacketSize = (bytes + 4095) / 4096 * 4096;
    TV_ReadCommittedChecksum4K = TV_MetadataChecksum(packet + TV_PACKET_CHECKSUM_START, bytes - TV_PACKET_CHECKSUM_START);
    header->PacketSize = bytes;
  }
  if (!TV_ConfigGroupTypeRecorded) {
    TV_ConfigGroupTypeRecorded = TV_CONFIG_MEMORY_COPY;
    TV_ConfigSourceKey = TV_CoreDeviceKey;
  }
  rs->UpdateNeeded |= TV_BuildConfigArrays(packet, bytes, TV_CONFIG_MEMORY_COPY, &TV_CoreDeviceKey, 1, nullptr);
  TV_FREE(packet);
}

void TV_AssembleDiskPacket(TV_ReadConfigStruct* rs) {
  uint32_t local = 0;
  const TV_ConfigGroup* keys = nullptr;
  switch (rs->GroupType) {
    case TV_CONFIG_LOCAL:
      TV_PRINT("TV_ReadConfig: TV_CONFIG_LOCAL\n");
      local = TV_LocalAssemblyDone ? 0 : 1;
      rs->LocalGeneration = TV_ReadConfigGeneration;
      // The other form's checksum is only a guess from another member: that form stays undecided.
      TV_InForceGeneration = TV_ReadConfigGeneration;
      TV_InForceChecksum512 = rs->SourceIs4K ? 0 : TV_ReadCommittedChecksum512;
      TV_InForceChecksum4K = rs->SourceIs4K ? TV_ReadCommittedChecksum4K : 0;
      if (!TV_ConfigGroupTypeRecorded || TV_DeviceKeyEqual(&TV_ConfigSourceKey, &TV_CoreDeviceKey)) {
        TV_ConfigGroupTypeRecorded = TV_CONFIG_LOCAL;
        TV_ConfigSourceKey = rs->SourceKey;
      }
      break;
    case TV_CONFIG_FOREIGN:
      TV_PRINT("TV_ReadConfig: TV_CONFIG_FOREIGN - %d\n", rs->GroupIndex);
      break;
    case TV_CONFIG_LOCAL_CONFLICT:
      TV_PRINT("TV_ReadConfig: TV_CONFIG_LOCAL_CONFLICT - %d\n", rs->GroupIndex);
      keys = rs->CurrentConflict;
      break;
    case TV_CONFIG_FOREIGN_CONFLICT:
      TV_PRINT("TV_ReadConfig: TV_CONFIG_FOREIGN_CONFLICT - %d\n", rs->GroupIndex);
      keys = rs->CurrentConflict;
      break;
    case TV_CONFIG_LOCAL_OUTDATE:
      TV_PRINT("TV_ReadConfig: TV_CONFIG_LOCAL_OUTDATE - %d\n", rs->GroupIndex);
      break;
    default:
      TV_PRINT("TV_ReadConfig: Unknown Config Type\n");
      return;
  }
  TV_AssemblingPastTheCopy = rs->GroupType == TV_CONFIG_LOCAL && rs->MemoryCopyGeneration &&
                             TV_ReadConfigGeneration > rs->MemoryCopyGeneration;
  // An outdated group is read behind the local packet, or behind the memory copy where no member
  // held the current generation (every member was away at the commits that only the memory took).
  TV_AssemblingBehindTheLocal = rs->GroupType == TV_CONFIG_LOCAL_OUTDATE &&
                                (rs->LocalGeneration || rs->MemoryCopyGeneration > rs->GroupGeneration);
  rs->UpdateNeeded |=
      TV_BuildConfigArrays(rs->Packet, rs->PacketBytes, rs->GroupType, &rs->SourceKey, local, keys);
  TV_AssemblingPastTheCopy = TV_AssemblingBehindTheLocal = 0;
}

void TV_Assemble(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  ioc->State = kAssemble;
  const bool noMembers = !TV_PhysicalDeviceList.Count || !TV_CountMembers();
  const bool packet = rs->PacketRead && rs->Packet;
  if (!rs->MemoryCopyTried && ((TV_NvConfigValid && !TV_RescanActive) || noMembers || !packet)) {
    // The disk packet is judged by its own disk's commit, never by the memory copy's: a copy left
    // older than the disks (a crash-dump instance commits to the disks, not to this memory) would
    // otherwise count every member outdated and take the arrays offline.
    const uint64_t generation = TV_ReadConfigGeneration, serial = TV_ReadConfigHostSerial;
    const uint64_t checksum512 = TV_ReadCommittedChecksum512, checksum4K = TV_ReadCommittedChecksum4K;
    TV_AssembleMemoryCopy(rs);
    if (noMembers) rs->UpdateNeeded = 1;  // the memory area alone keeps the configuration
    if (!noMembers && packet) {
      TV_ReadConfigGeneration = generation;
      TV_ReadConfigHostSerial = serial;
      TV_ReadCommittedChecksum512 = checksum512;
      TV_ReadCommittedChecksum4K = checksum4K;
    }
  }
  if (!noMembers && packet) TV_AssembleDiskPacket(rs);
  if (!noMembers && !packet && TV_NvConfigValid) rs->UpdateNeeded = 1;
  TV_OnSpare(ioc, kConflicts, TV_CheckConflictAllDevices, TV_ConflictsChecked);
}

void TV_ConflictsChecked(TV_IOC* spare) {
  TV_IOC* ioc = spare->pParent;
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  const bool noMembers = !TV_PhysicalDeviceList.Count || !TV_CountMembers();
  if (!noMembers && TV_GroupsLeft(rs)) {
    TV_NextGroup(ioc);
    return;
  }
  TV_FinishArrays(ioc);
}

bool TV_CacheNamesHandle(uint32_t handle) {
  for (uint32_t b = 0; b < TV_TAG_HASH_BUCKETS; b++)
    for (const TV_CacheTag* tag = TV_TagHash[b]; tag; tag = tag->pHashNext)
      if ((tag->Image.DeviceKey & 0x7FFF) == handle) return true;
  return false;
}

// An array that only the memory copy named, while the members' own packet is newer than the copy:
// the disks committed past it (its deletion reached every member before the copy's commit record
// was rewritten), so it is not installed again, not even offline. One whose lines the cache still
// holds stays.
void TV_DropArraysOfAnOlderCopy(const TV_ReadConfigStruct* rs) {
  const bool older = rs->MemoryCopyGeneration && rs->LocalGeneration > rs->MemoryCopyGeneration;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array || !(array->ConfigMarks & TV_CONFIG_MARK_MEMORY_COPY_ONLY)) continue;
    array->ConfigMarks &= ~TV_CONFIG_MARK_MEMORY_COPY_ONLY;
    if (!older || TV_CacheNamesHandle(h)) continue;
    TV_PRINT("TV_ReadConfig: logical device %I64x only in an older memory copy, dropped\n", array->Key.DeviceId);
    TV_CoreLogicalDeviceTable[h] = nullptr;
    TV_CoreLogicalDevice* partner = array->TransformPartner;
    array->TransformPartner = nullptr;
    TV_FreeLogicalDevice(partner);
    TV_FreeLogicalDevice(array);
    TV_LdSelectIoDispatch(h);
  }
}

void TV_FinishArrays(TV_IOC* ioc) {
  ioc->State = kBitmaps;
  TV_MoveCacheTags();
  TV_DropArraysOfAnOlderCopy(TV_ReadStructOf(ioc));
  TV_ForgetStoredOffline();
  TV_LdResolveElementDisks();
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    TV_ValidateLogicalDevice(array, 0, 0, 0);
    if (array->TransformPartner) TV_ValidateLogicalDevice(array->TransformPartner, 0, 0, 0);
  }
  TV_CheckConfigChange();
  TV_OnSpare(ioc, kBitmaps, TV_ConfigBitmap, TV_BitmapsDone);
}

void TV_BitmapsDone(TV_IOC* spare) {
  TV_OnSpare(spare->pParent, kPerArrayRecords, TV_ReadPerLdRecords, TV_PerArrayRecordsDone);
}

void TV_PerArrayRecordsDone(TV_IOC* spare) {
  TV_IOC* ioc = spare->pParent;
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  if (rs->UpdateNeeded) {
    TV_OnSpare(ioc, kCommitted, TV_UpdateConfig, TV_Committed);
    return;
  }
  TV_RebuildLogicalSummaryList();
  TV_Committed(spare);
}

void TV_PresentLegacyDisks(void) {
  if (TV_Services->LdSupport != 1) return;
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked)) {
    if ((disk->Type != TV_PHYS_UNKNOWN && disk->Type != TV_PHYS_LEGACY) || (disk->DiskWriteCacheFlag & 1)) continue;
    uint32_t command = 0;
    if (!(disk->DriveFlags & 0x4000000)) {
      if (disk->DriveFlags & (0x800 | 0x2))
        command = 0x4000;
      else if (disk->DriveFlags & 0x4)
        command = 0x4001;
    }
    if (command) {
      TV_DeviceKey key = {};
      key.DeviceId = disk->DeviceId;
      key.DeviceHandle = disk->DeviceHandle;
      key.SubId = disk->SubId;
      const uint32_t result = TV_UpdateDiskWriteCachePolicy(&key, command, 0);
      if (result != TV_STATUS_SUCCESS)
        TV_PRINT("%s: TV_UpdateDiskWriteCachePolicy method returned Failure. Failure Code = %d\n", "TV_ReadConfig",
                 result);
    }
    TV_GetLegacyLogicalDevice(disk);
  }
  TV_PRINT("Logical Devices:\n");
  TV_PRINT("Handle     Level   ID                 Strp Capacity           Sp  El  Pa  State   \n");
  TV_PRINT("---------- ------- ------------------ ---- ------------------ --- --- --- --------\n");
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) TV_PrintLogicalDevice(TV_CoreLogicalDeviceTable[h]);
}

void TV_Committed(TV_IOC* spare) {
  TV_IOC* ioc = spare->pParent;
  ioc->State = kRelease;
  TV_PresentLegacyDisks();
  TV_ReadConfigHostSerial = TV_Services->ControllerId;
  TV_ReadStructEnd(ioc, TV_STATUS_SUCCESS);
}

}  // namespace

void TV_ReadConfig(TV_IOC* ioc) {
  if (!TV_Services->LdSupport) {
    ioc->Status = TV_STATUS_SUCCESS;
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_ForgetCacheTagMoves();
  TV_ForgetStoredOffline();
  TV_ReadStructBegin(ioc, &TV_PhysicalDeviceList, 1, TV_Granted);
}
