// The two write phases of a commit, on the commit's child IOC and the job it carries. The packet
// phase chooses the members once (marked members online or with a SMART error), places the
// packet in each one's ring behind its last packet and writes it in the disk's own form; the
// commit phase writes the new commit record, naming that same slot, to every member whose packet
// reached the media. Disks are written one after the other, each write followed by a flush of the
// disk's cache; a failed write or flush sets the disk offline.
// States, in the order they run: start (members chosen) -> write the next member -> written:
// flush it -> flushed: record it, next member -> evaluate and resume the caller.
#include <cstring>
#include <initializer_list>

#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

TV_ConfigCommitJob* TV_JobOf(TV_IOC* ioc) { return static_cast<TV_ConfigCommitJob*>(ioc->pCallArgs); }

bool TV_IsCommitPhase(const TV_ConfigCommitJob* job) { return job->PhaseState == 2; }

bool TV_OnlineForWrites(uint32_t state) { return state == TV_PHYS_ONLINE || state == TV_PHYS_SMART_ERROR; }

// A member both phases write: the walk and the count agree on it.
bool TV_WrittenMember(const TV_CorePhysicalDevice* disk) {
  return disk->Type == TV_PHYS_MEMBER && (disk->Flags & TV_PHYS_FLAG_MARKED) && TV_OnlineForWrites(disk->State);
}

void TV_PhaseNext(TV_IOC* ioc);
void TV_PhaseWritten(TV_IOC* ioc);
void TV_PhaseFlushed(TV_IOC* ioc);

// The members of this commit, in list order; false without memory.
bool TV_ChooseMembers(TV_ConfigCommitJob* job) {
  uint32_t walked = 0, count = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked))
    count += TV_WrittenMember(disk) ? 1 : 0;
  job->DiskCount = 0;
  if (!count) return true;
  job->Disks = static_cast<TV_ConfigDiskWrite*>(TV_MALLOC(count * sizeof(TV_ConfigDiskWrite)));
  if (!job->Disks) return false;
  memset(job->Disks, 0, count * sizeof(TV_ConfigDiskWrite));
  walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && job->DiskCount < count;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked)) {
    if (!TV_WrittenMember(disk)) continue;
    TV_ConfigDiskWrite& entry = job->Disks[job->DiskCount++];
    entry.Disk = disk;
    const bool is4K = disk->Is4K == 1;
    entry.Bytes = is4K ? job->Size4K : job->Size512;
    entry.Lba = TV_NextConfigPacketSlot(disk, entry.Bytes / TV_DiskSectorBytes(disk));
  }
  return true;
}

void TV_PhaseEnd(TV_IOC* ioc) {
  TV_ConfigCommitJob* job = TV_JobOf(ioc);
  for (uint32_t i = 0; i < job->DiskCount; i++)
    if (job->Disks[i].Failed) job->Disks[i].Disk->State = TV_PHYS_OFFLINE;
  TV_PRINT("%s: return - pIoc = 0x%x\n", job->PhaseName, (uint32_t)(uintptr_t)ioc);
  ioc->Callback = job->PhaseDone;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

void TV_PhaseStart(TV_IOC* ioc, uint32_t state, const char* name) {
  TV_ConfigCommitJob* job = TV_JobOf(ioc);
  job->PhaseDone = ioc->Callback;
  job->PhaseState = state;
  job->PhaseName = name;
  job->Next = 0;
  for (uint32_t i = 0; i < job->DiskCount; i++) job->Disks[i].Failed = 0;
  TV_PhaseNext(ioc);
}

// The packet in the disk's form: its own previous slot, size and checksum in the shared buffer.
void TV_PreparePacket(TV_ConfigCommitJob* job, const TV_ConfigDiskWrite& entry) {
  auto* header = reinterpret_cast<TV_ConfigPacketHeader*>(job->Packet);
  const bool is4K = entry.Disk->Is4K == 1;
  header->PreviousConfigPacketOffset = entry.Disk->ConfigPacketLba;
  header->PacketSize = entry.Bytes;
  header->Checksum = is4K ? job->Checksum4K : job->Checksum512;
  TV_PRINT("TV_WriteAllConfigData: p_core_phy_device = 0x%x, PreviousConfigPacketOffset = 0x%x\n",
           (uint32_t)(uintptr_t)entry.Disk, header->PreviousConfigPacketOffset);
  TV_PRINT("TV_WriteAllConfigData: p_core_phy_device = 0x%x, Config Packet GenerationNumber = %d\n",
           (uint32_t)(uintptr_t)entry.Disk, (uint32_t)header->GenerationNumber);
}

void TV_PrepareCommit(TV_ConfigCommitJob* job, const TV_ConfigDiskWrite& entry) {
  const uint32_t sectorBytes = TV_DiskSectorBytes(entry.Disk);
  memset(job->Sector, 0, 4096);
  auto* commit = reinterpret_cast<TV_ConfigCommitRecord*>(job->Sector);
  const uint64_t serial = TV_AltHostMode ? TV_AltHostSerial : TV_Services->ControllerId;
  commit->ConfigPacketOffset = entry.Lba;
  commit->PacketSize = entry.Bytes;
  commit->CommittedChecksum = entry.Disk->Is4K == 1 ? job->Checksum4K : job->Checksum512;
  commit->LastOnlineGenerationNumber = job->Generation;
  commit->SerialNumber = serial;
  commit->LastOnlineSerialNumber = serial;
  commit->CommitCount = static_cast<uint64_t>(entry.Disk->CommitCount + 1);
  commit->Checksum = TV_MetadataSectorChecksum(job->Sector, sectorBytes);
}

void TV_PhaseNext(TV_IOC* ioc) {
  TV_ConfigCommitJob* job = TV_JobOf(ioc);
  while (job->Next < job->DiskCount) {
    TV_ConfigDiskWrite& entry = job->Disks[job->Next];
    const bool commit = TV_IsCommitPhase(job);
    if (commit && !entry.PacketDone) {
      job->Next++;  // its packet did not reach the media: its old commit record stays
      continue;
    }
    TV_CorePhysicalDevice* disk = entry.Disk;
    if (!TV_WrittenMember(disk)) {
      // Gone offline since the members were chosen: it keeps what it had.
      TV_PRINT("%s: Device goes offline during update\n", job->PhaseName);
      job->Next++;
      continue;
    }
    if (commit) {
      TV_PrepareCommit(job, entry);
      TV_DiskIoPrepare(ioc, disk, 1, TV_CommitLba(disk), job->Sector, 1);
    } else {
      TV_PreparePacket(job, entry);
      TV_DiskIoPrepare(ioc, disk, 1, entry.Lba, job->Packet, entry.Bytes / TV_DiskSectorBytes(disk));
    }
    ioc->Callback = TV_PhaseWritten;
    TV_InternalIo(ioc);
    return;
  }
  TV_PhaseEnd(ioc);
}

void TV_PhaseWritten(TV_IOC* ioc) {
  TV_ConfigCommitJob* job = TV_JobOf(ioc);
  TV_ConfigDiskWrite& entry = job->Disks[job->Next];
  entry.Status = ioc->Status;
  if (ioc->Status != TV_STATUS_SUCCESS) {
    TV_PRINT("%s: write of device 0x%x failed with %d\n", job->PhaseName, entry.Disk->DeviceHandle, ioc->Status);
    entry.Failed = 1;
    job->Next++;
    TV_PhaseNext(ioc);
    return;
  }
  // With write caches on, only what a flush brought to the media counts as written.
  ioc->DeviceKey = TV_DiskIocKey(entry.Disk);
  ioc->Flags = TV_IOC_FLUSH;
  ioc->Callback = TV_PhaseFlushed;
  TV_FlushPhysicalDeviceCache(ioc);
}

void TV_PhaseFlushed(TV_IOC* ioc) {
  TV_ConfigCommitJob* job = TV_JobOf(ioc);
  TV_ConfigDiskWrite& entry = job->Disks[job->Next];
  entry.Status = ioc->Status;
  if (ioc->Status != TV_STATUS_SUCCESS) {
    TV_PRINT("%s: flush of device 0x%x failed with %d\n", job->PhaseName, entry.Disk->DeviceHandle, ioc->Status);
    entry.Failed = 1;
  } else if (!TV_IsCommitPhase(job)) {
    entry.PacketDone = 1;
  } else {
    TV_CorePhysicalDevice* disk = entry.Disk;
    disk->ConfigPacketLba = entry.Lba;
    disk->ConfigPacketSize = entry.Bytes;
    disk->CommitCount++;
    job->Committed++;
  }
  job->Next++;
  TV_PhaseNext(ioc);
}

}  // namespace

bool TV_ArraysOnUnwrittenDisk(void) {
  for (const TV_CoreLogicalDevice* array : TV_CoreLogicalDeviceTable) {
    if (!array || array->Level == TV_LEVEL_LEGACY) continue;
    for (const TV_CoreLogicalDevice* layout : {array, static_cast<const TV_CoreLogicalDevice*>(array->TransformPartner)})
      for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
        for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
          const TV_CoreLogicalElement& element = layout->SpanTable[s][e];
          if ((element.Flags & TV_ELEMENT_MISSING_MASK) || !element.Key.DeviceId) continue;
          const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(element.Key.DeviceId);
          const bool marked = disk && (disk->Flags & TV_PHYS_FLAG_MARKED);
          if (marked && disk->Type == TV_PHYS_MEMBER && !TV_OnlineForWrites(disk->State)) return true;
        }
  }
  return false;
}

void TV_WriteAllConfigData(TV_IOC* ioc) {
  TV_ConfigCommitJob* job = TV_JobOf(ioc);
  if (!job->Disks && !TV_ChooseMembers(job)) {
    // Without the member table nothing is written; the commit then finds no member written.
    TV_PRINT("TV_WriteAllConfigData: Exit, error - TV_MALLOC failed\n");
    job->DiskCount = 0;
    job->NoMemory = 1;
  }
  TV_PhaseStart(ioc, 1, "TV_WriteAllConfigData");
}

void TV_CommitAllConfigData(TV_IOC* ioc) {
  TV_ConfigCommitJob* job = TV_JobOf(ioc);
  if (job->DiskCount && !job->Sector) {
    job->Sector = static_cast<uint8_t*>(TV_MALLOC(4096));
    if (!job->Sector) {
      TV_PRINT("TV_CommitAllConfigData: Exit, error - TV_MALLOC failed\n");
      for (uint32_t i = 0; i < job->DiskCount; i++) job->Disks[i].PacketDone = 0;  // none is written
      job->NoMemory = 1;
    }
  }
  TV_PhaseStart(ioc, 2, "TV_CommitAllConfigData");
}
