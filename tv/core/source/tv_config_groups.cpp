// Configuration groups: the commit records of the members decide the current generation of this
// host and which disks are outdated or foreign; disks that share an id are split (one keeps it,
// the other gets a new id and joins a conflict group); foreign disks are grouped by host and this
// host's outdated generations are listed, newest first.
#include <cstring>

#include "tv/array_management.h"
#include "tv/malloc.h"
#include "tv_config_store_private.h"

namespace {

bool TV_Online(const TV_CorePhysicalDevice* disk) { return disk->State != TV_PHYS_OFFLINE && disk->State != 0; }

bool TV_OnlineMember(const TV_CorePhysicalDevice* disk) { return disk->Type == TV_PHYS_MEMBER && TV_Online(disk); }

bool TV_IsLocal(const TV_CorePhysicalDevice* disk) { return disk->HostSerial == TV_Services->ControllerId; }

bool TV_IsForeign(const TV_CorePhysicalDevice* disk) {
  return (disk->Flags & TV_PHYS_FLAG_FOREIGN) == TV_PHYS_FLAG_FOREIGN;
}

void TV_MarkInvalid(TV_CorePhysicalDevice* disk) {
  disk->ConfigFlags &= ~TV_CONFIGF_VALID;
  disk->ConfigFlags |= TV_CONFIGF_INVALID;
}

// Takes one commit record into its disk; false when it names no usable packet.
bool TV_TakeCommit(TV_CorePhysicalDevice* disk, const TV_ConfigCommitRecord* commit) {
  if (!TV_CheckConfigCommit(commit)) {
    disk->Type = TV_PHYS_UNKNOWN;
    TV_MarkInvalid(disk);
    return false;
  }
  if (commit->Checksum == 0) {
    TV_PRINT("TV_UpdateCorePhysicalDevice: *** INVALID *** Commit config checksum = 0x%I64x\n", commit->Checksum);
    TV_PRINT("TV_UpdateCorePhysicalDevice: CommittedChecksum = 0x%I64x\n", commit->CommittedChecksum);
    TV_MarkInvalid(disk);
    return false;
  }
  disk->ConfigFlags &= ~TV_CONFIGF_INVALID;
  disk->ConfigFlags |= TV_CONFIGF_VALID;
  TV_PRINT("TV_UpdateCorePhysicalDevice: p_core_phy_device = 0x%x, configpacketoffset 0x%x, packetsize 0x%x\n",
           (uint32_t)(uintptr_t)disk, commit->ConfigPacketOffset, commit->PacketSize);
  if (commit->ConfigPacketOffset == 0 || commit->ConfigPacketOffset > TV_RingEndLba(disk)) {
    disk->ConfigPacketLba = TV_RingStartLba(disk);
    TV_PRINT("TV_UpdateCorePhysicalDevice: *** INVALID *** Config packet offset = 0x%x\n", commit->ConfigPacketOffset);
    TV_RefuseMemberMetadata(disk, TV_REFUSED_COMMIT_RECORD);
    return false;
  }
  disk->ConfigPacketLba = commit->ConfigPacketOffset;
  if (commit->PacketSize >= TV_COMMIT_MAX_PACKET) {
    disk->ConfigPacketSize = 0;
    TV_PRINT("TV_UpdateCorePhysicalDevice: *** INVALID *** Config packet size = 0x%x\n", commit->PacketSize);
    TV_RefuseMemberMetadata(disk, TV_REFUSED_COMMIT_RECORD);
    return false;
  }
  disk->ConfigPacketSize = commit->PacketSize;
  disk->Generation = commit->LastOnlineGenerationNumber;
  disk->HostSerial = commit->LastOnlineSerialNumber;
  disk->PacketChecksum = commit->CommittedChecksum;
  disk->CommitCount = static_cast<int64_t>(commit->CommitCount);
  return true;
}

uint32_t TV_CountForeignMembers(const TV_ReadConfigStruct* rs) {
  uint32_t count = 0, walked = 0;
  for (TV_CorePhysicalDevice* disk = rs->List->pHead; disk; disk = TV_ListNext(rs->List, disk, &walked))
    count += TV_OnlineMember(disk) && TV_IsForeign(disk) ? 1 : 0;
  return count;
}

uint32_t TV_AddConflict(TV_ConfigGroup** list, uint32_t* count, TV_CorePhysicalDevice* disk) {
  TV_ConfigGroup** tail = list;
  for (TV_ConfigGroup* group = *list; group; tail = &group->Next, group = group->Next) {
    if (group->PacketChecksum != disk->PacketChecksum || group->Generation != disk->Generation ||
        group->HostSerial != disk->HostSerial)
      continue;
    auto** grown = static_cast<TV_CorePhysicalDevice**>(TV_MALLOC((group->DiskCount + 1) * sizeof(TV_CorePhysicalDevice*)));
    if (!grown) return 0;
    for (uint32_t i = 0; i < group->DiskCount; i++) grown[i] = group->Disks[i];
    grown[group->DiskCount] = disk;
    TV_FREE(group->Disks);
    group->Disks = grown;
    group->DiskCount++;
    return 1;
  }
  auto* group = static_cast<TV_ConfigGroup*>(TV_MALLOC(sizeof(TV_ConfigGroup)));
  auto** disks = group ? static_cast<TV_CorePhysicalDevice**>(TV_MALLOC(sizeof(TV_CorePhysicalDevice*))) : nullptr;
  if (!disks) {
    if (group) TV_FREE(group);
    return 0;
  }
  memset(group, 0, sizeof *group);
  group->PacketChecksum = disk->PacketChecksum;
  group->Generation = disk->Generation;
  group->HostSerial = disk->HostSerial;
  group->DiskCount = 1;
  group->Disks = disks;
  disks[0] = disk;
  *tail = group;
  ++*count;
  return 1;
}

void TV_FreeGroupList(TV_ConfigGroup** list) {
  for (TV_ConfigGroup* group = *list; group;) {
    TV_ConfigGroup* next = group->Next;
    TV_FREE(group->Disks);
    TV_FREE(group);
    group = next;
  }
  *list = nullptr;
}

// Candidates of the duplicate-id resolution: online members with a valid commit that share an id.
bool TV_DuplicateCandidate(const TV_CorePhysicalDevice* disk) {
  return TV_OnlineMember(disk) && !(disk->ConfigFlags & TV_CONFIGF_INVALID) &&
         (disk->ConfigFlags & TV_CONFIGF_DUPLICATE_ID);
}

// The disk that gives its id up: a local disk keeps it against a foreign one, then the higher
// generation, then the one earlier in the list (`first`).
TV_CorePhysicalDevice* TV_IdLoser(TV_CorePhysicalDevice* first, TV_CorePhysicalDevice* second) {
  if (TV_IsLocal(first) != TV_IsLocal(second)) return TV_IsLocal(first) ? second : first;
  if (first->Generation != second->Generation) return first->Generation > second->Generation ? second : first;
  return second;
}

void TV_GiveNewId(TV_ReadConfigStruct* rs, TV_CorePhysicalDevice* disk) {
  disk->PreviousDeviceKey.DeviceId = disk->DeviceId;
  disk->PreviousDeviceKey.DeviceHandle = disk->DeviceHandle;
  disk->PreviousDeviceKey.SubId = disk->SubId;
  disk->PreviousDeviceKey.Word = disk->DeviceFlagByte | disk->DeviceFlagByte2 << 8 | uint32_t{disk->KeyWordHigh} << 16;
  disk->PreviousFlagWord = disk->DeviceFlagByte | disk->DeviceFlagByte2 << 8;
  disk->DeviceId = TV_NewPhysicalDeviceId();
  disk->Flags &= ~TV_PHYS_FLAG_ID_KEPT;
  disk->ConfigFlags &= ~TV_CONFIGF_DUPLICATE_ID;
  const uint32_t added = TV_IsLocal(disk) ? TV_ConfigGroupAddLocalConflict(rs, disk)
                                          : TV_ConfigGroupAddForeignConflict(rs, disk);
  if (!added) TV_PRINT("TV_ConfigGroupsBuild: Exit, error - TV_MALLOC failed \n");
}

// No member carries a generation newer than the one this instance counts from: the commit in
// force there is the one this instance made or read last, or (at a start) the one the memory
// copy names, the last the instance before made. Left undecided, the first member of that
// generation would be the current one, whichever view of the arrays it holds: a member back with
// a commit of its own under the running number would then be read as the running configuration,
// its stale elements counted again and the running ones left out.
void TV_CommitInForce(TV_ReadConfigStruct* rs, uint64_t current, uint64_t checksum[2], bool decided[2]) {
  if (!current) return;
  if (TV_InForceGeneration == current) {
    checksum[0] = TV_InForceChecksum512, checksum[1] = TV_InForceChecksum4K;
    decided[0] = checksum[0] != 0, decided[1] = checksum[1] != 0;
    return;
  }
  if (!TV_NvConfigValid || TV_NvLastOnlineGeneration != current || !TV_NvCommittedChecksum) return;
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    const TV_CorePhysicalDevice* disk = at.Disk;
    if (!TV_OnlineMember(disk) || !(disk->ConfigFlags & TV_CONFIGF_VALID) || (disk->ConfigFlags & TV_CONFIGF_INVALID) ||
        TV_IsForeign(disk) || disk->Generation != current || disk->PacketChecksum != TV_NvCommittedChecksum)
      continue;
    const int form = disk->Is4K == 1 ? 1 : 0;
    checksum[form] = disk->PacketChecksum;
    decided[form] = true;
    return;
  }
}

}  // namespace

void TV_RefuseMemberMetadata(TV_CorePhysicalDevice* disk, uint32_t what) {
  TV_PRINT("TV_ReadConfig: device %d configuration refused (%s)\n", disk->DeviceHandle,
           what == TV_REFUSED_PACKET ? "packet" : "commit record");
  TV_MarkInvalid(disk);
  TV_PostDiskEvent(TV_EVENT_MEMBER_METADATA_REFUSED, disk, what);
}

void TV_UpdateCorePhysicalDevice(TV_ReadConfigStruct* rs, uint32_t* foreignCount, uint32_t* outdatedCount) {
  *foreignCount = *outdatedCount = 0;
  uint64_t current = TV_ConfigGenerationNumber;
  uint64_t checksum[2] = {0, 0};  // 512 form, 4K form
  int marker = -1;                 // the form whose disk set the current generation
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    TV_CorePhysicalDevice* disk = at.Disk;
    if (!rs->DiskRead[at.Index] || !TV_OnlineMember(disk)) continue;
    const uint32_t status = TV_StepStatus(rs, at);
    if (status != TV_STATUS_SUCCESS) {
      TV_PRINT("TV_UpdateCorePhysicalDevice io error - status %d\n", status);
      disk->State = TV_PHYS_OFFLINE;
      continue;
    }
    if (!TV_TakeCommit(disk, reinterpret_cast<const TV_ConfigCommitRecord*>(TV_StepSector(rs, at)))) continue;
    const int form = disk->Is4K == 1 ? 1 : 0;
    if (marker != form) checksum[form] = disk->PacketChecksum;
    if (TV_IsLocal(disk)) {
      if (disk->Generation > current) {
        current = disk->Generation;
        TV_ConfigGenerationNumber = current;
        checksum[form] = disk->PacketChecksum;
        marker = form;
      }
    } else {
      disk->Flags |= TV_PHYS_FLAG_FOREIGN;
      ++*foreignCount;
    }
  }
  // Which commit of the current generation is the current one, by form (a member's commit names
  // the checksum of its own form only).
  bool decided[2] = {marker == 0, marker == 1};
  if (marker < 0) TV_CommitInForce(rs, current, checksum, decided);
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    TV_CorePhysicalDevice* disk = at.Disk;
    if (!TV_OnlineMember(disk) || (disk->ConfigFlags & TV_CONFIGF_INVALID) || !(disk->ConfigFlags & TV_CONFIGF_VALID) ||
        TV_IsForeign(disk))
      continue;
    const int form = disk->Is4K == 1 ? 1 : 0;
    const bool differs = disk->PacketChecksum != checksum[form];
    // A disk of the current generation whose commit is not the current one (the commit in force,
    // else the one the first disk of that generation carries) took a commit of its own under the
    // same number: a start that could not read the newest member counted on from the others. It
    // is read behind the current one as an older one, so the arrays it alone holds come back.
    const bool split = disk->Generation == current && differs && decided[form];
    const bool outdated = disk->Generation < current || split;
    disk->ConfigFlags |= outdated ? TV_CONFIGF_OUTDATED : TV_CONFIGF_CURRENT;
    disk->ConfigFlags |= differs ? TV_CONFIGF_CHECKSUM_DIFFERS : TV_CONFIGF_CHECKSUM_MATCHES;
    *outdatedCount += outdated ? 1 : 0;
  }
}

void TV_ConfigGroupsBuild(TV_ReadConfigStruct* rs) {
  for (bool again = true; again;) {
    again = false;
    uint32_t walked = 0;
    for (TV_CorePhysicalDevice* disk = rs->List->pHead; disk && !again; disk = TV_ListNext(rs->List, disk, &walked)) {
      if (!TV_DuplicateCandidate(disk)) continue;
      TV_CorePhysicalDevice* twin = nullptr;
      uint32_t seen = 0;
      for (TV_CorePhysicalDevice* other = rs->List->pHead; other && !twin; other = TV_ListNext(rs->List, other, &seen))
        if (other != disk && TV_DuplicateCandidate(other) && other->DeviceId == disk->DeviceId) twin = other;
      if (!twin) {
        disk->ConfigFlags &= ~TV_CONFIGF_DUPLICATE_ID;
        continue;
      }
      // `disk` is the earlier of the two: the walk takes candidates in list order.
      TV_GiveNewId(rs, TV_IdLoser(disk, twin));
      again = true;  // from the head of the list again
    }
  }
}

uint32_t TV_ConfigGroupMatchForeign(TV_ReadConfigStruct* rs) {
  const uint32_t room = TV_CountForeignMembers(rs);
  if (!room) return 0;
  if (!rs->ForeignHosts) {
    rs->ForeignHosts = static_cast<TV_ConfigHostEntry*>(TV_MALLOC(room * sizeof(TV_ConfigHostEntry)));
    if (!rs->ForeignHosts) return 0;
  }
  uint32_t hosts = 0, walked = 0;
  for (TV_CorePhysicalDevice* disk = rs->List->pHead; disk; disk = TV_ListNext(rs->List, disk, &walked)) {
    if (!TV_OnlineMember(disk) || !TV_IsForeign(disk)) continue;
    uint32_t h = 0;
    while (h < hosts && rs->ForeignHosts[h].HostSerial != disk->HostSerial) h++;
    if (h == hosts) {
      if (hosts == room) continue;
      rs->ForeignHosts[hosts++] = {disk->PacketChecksum, disk->Generation, disk->HostSerial};
    } else if (disk->Generation > rs->ForeignHosts[h].Generation) {
      rs->ForeignHosts[h].Generation = disk->Generation;
      rs->ForeignHosts[h].PacketChecksum = disk->PacketChecksum;
    }
  }
  walked = 0;
  for (TV_CorePhysicalDevice* disk = rs->List->pHead; disk; disk = TV_ListNext(rs->List, disk, &walked)) {
    if (!TV_OnlineMember(disk) || !TV_IsForeign(disk)) continue;
    for (uint32_t h = 0; h < hosts; h++) {
      const TV_ConfigHostEntry& host = rs->ForeignHosts[h];
      if (host.HostSerial != disk->HostSerial) continue;
      disk->ConfigFlags |= disk->Generation < host.Generation ? TV_CONFIGF_OUTDATED : TV_CONFIGF_CURRENT;
      disk->ConfigFlags |=
          disk->PacketChecksum == host.PacketChecksum ? TV_CONFIGF_CHECKSUM_MATCHES : TV_CONFIGF_CHECKSUM_DIFFERS;
    }
  }
  return hosts;
}

uint32_t TV_ConfigGroupListOutdated(TV_ReadConfigStruct* rs) {
  uint32_t room = 0, walked = 0;
  auto outdated = [](const TV_CorePhysicalDevice* d) {
    return TV_OnlineMember(d) && !TV_IsForeign(d) && (d->ConfigFlags & TV_CONFIGF_OUTDATED);
  };
  for (TV_CorePhysicalDevice* disk = rs->List->pHead; disk; disk = TV_ListNext(rs->List, disk, &walked))
    room += outdated(disk) ? 1 : 0;
  if (!room) return 0;
  if (!rs->Outdated) {
    rs->Outdated = static_cast<TV_ConfigHostEntry*>(TV_MALLOC(room * sizeof(TV_ConfigHostEntry)));
    if (!rs->Outdated) return 0;
  }
  uint32_t count = 0;
  walked = 0;
  for (TV_CorePhysicalDevice* disk = rs->List->pHead; disk; disk = TV_ListNext(rs->List, disk, &walked)) {
    if (!outdated(disk)) continue;
    uint32_t i = 0;
    while (i < count && rs->Outdated[i].Generation != disk->Generation) i++;
    if (i == count && count < room) rs->Outdated[count++] = {disk->PacketChecksum, disk->Generation, disk->HostSerial};
  }
  // Newest first; a stable insertion sort keeps equal entries in list order.
  for (uint32_t i = 1; i < count; i++) {
    const TV_ConfigHostEntry entry = rs->Outdated[i];
    uint32_t j = i;
    for (; j > 0 && rs->Outdated[j - 1].Generation < entry.Generation; j--) rs->Outdated[j] = rs->Outdated[j - 1];
    rs->Outdated[j] = entry;
  }
  return count;
}

uint32_t TV_ConfigGroupAddLocalConflict(TV_ReadConfigStruct* rs, TV_CorePhysicalDevice* disk) {
  return TV_AddConflict(&rs->LocalConflicts, &rs->LocalConflictCount, disk);
}

uint32_t TV_ConfigGroupAddForeignConflict(TV_ReadConfigStruct* rs, TV_CorePhysicalDevice* disk) {
  return TV_AddConflict(&rs->ForeignConflicts, &rs->ForeignConflictCount, disk);
}

void TV_ConfigGroupsFree(TV_ReadConfigStruct* rs) {
  TV_FreeGroupList(&rs->LocalConflicts);
  TV_FreeGroupList(&rs->ForeignConflicts);
  rs->LocalConflictCount = rs->ForeignConflictCount = 0;
  if (rs->ForeignHosts) TV_FREE(rs->ForeignHosts);
  if (rs->Outdated) TV_FREE(rs->Outdated);
  rs->ForeignHosts = rs->Outdated = nullptr;
}
