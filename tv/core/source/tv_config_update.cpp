// TV_UpdateConfig commits the model; TV_UpdatePreviousConfig commits an earlier packet again.
// Both build or check the packet on one child IOC, keep a copy in the configuration memory area,
// write the packet to every online member (packet phase), raise the generation, and write the new
// commit record to every member that took the packet (commit phase). Each phase flushes every
// member it wrote, so a power cut leaves either the old or the new commit record in force.
// States, in the order they run: 0 entry (held or unsupported: resumed) -> 1 child granted:
// packet built or checked, memory copy, packet phase -> 2 packets written: generation, commit
// phase -> 3 committed: memory commit record, summary, status report, bus change, release.
#include <cstring>

#include "tv/entry.h"
#include "tv/events.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_config_store_private.h"


namespace {

constexpr uint32_t kStateGotChild = 1, kStatePacketsWritten = 2, kStateCommitted = 3;
constexpr uint32_t kNotifyBusRescan = 0x10;  // OsNotifyState: re-present the arrays

struct TV_UpdateWork {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  TV_IOC* Child;
  uint32_t OwnIs4K;
  uint32_t Previous;  // TV_UpdatePreviousConfig: the caller's packet is committed
  uint32_t Status;
  uint8_t* CallerPacket;  // the copy of the caller's packet
  uint32_t CallerBytes;
  TV_ConfigCommitJob Job;
};

TV_UpdateWork* TV_WorkOf(TV_IOC* ioc) { return static_cast<TV_UpdateWork*>(ioc->pCallArgs); }

void TV_UpdateGotChild(TV_IOC* ioc);
void TV_UpdateAskChild(TV_IOC* ioc);
void TV_UpdatePacketsWritten(TV_IOC* child);
void TV_UpdateCommitted(TV_IOC* child);

// Without configuration support, or while writes are held, the caller resumes with nothing written.
bool TV_ResumedWithoutWrites(TV_IOC* ioc) {
  if (TV_Services->LdSupport != 0 && !TV_ConfigHold) return false;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
  return true;
}

uint32_t TV_RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// Everything the update holds goes; the caller resumes through the callback-ready queue.
void TV_UpdateFinish(TV_IOC* ioc, uint32_t status) {
  TV_UpdateWork* work = TV_WorkOf(ioc);
  if (work->Child) TV_FreeIoc(work->Child);
  if (work->Job.Packet) TV_FREE(work->Job.Packet);
  if (work->Job.Disks) TV_FREE(work->Job.Disks);
  if (work->Job.Sector) TV_FREE(work->Job.Sector);
  if (work->CallerPacket) TV_FREE(work->CallerPacket);
  const TV_IocCallback callback = work->SavedCallback;
  const uint32_t state = work->SavedState;
  void* callArgs = work->SavedCallArgs;
  TV_FREE(work);
  if (TV_UpdateConfigRunning == ioc) {
    TV_UpdateConfigRunning = nullptr;
    if (TV_UpdateConfigWaitingCount) {
      TV_IOC* next = TV_UpdateConfigWaiting[0];
      for (uint32_t i = 1; i < TV_UpdateConfigWaitingCount; i++) TV_UpdateConfigWaiting[i - 1] = TV_UpdateConfigWaiting[i];
      TV_UpdateConfigWaitingCount--;
      TV_UpdateAskChild(next);
    }
  }
  TV_ResumeSaved(ioc, callback, state, callArgs, status, true);
}

// The work record on the caller and the child asked for; false (caller resumed) without memory.
bool TV_UpdateBegin(TV_IOC* ioc, uint32_t previous) {
  auto* work = static_cast<TV_UpdateWork*>(TV_MALLOC(sizeof(TV_UpdateWork)));
  if (!work) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return false;
  }
  memset(work, 0, sizeof *work);
  work->SavedCallback = ioc->Callback;
  work->SavedState = ioc->State;
  work->SavedCallArgs = ioc->pCallArgs;
  work->OwnIs4K = (ioc->Flags & TV_IOC_4K) ? 1 : 0;
  work->Previous = previous;
  work->Status = TV_STATUS_SUCCESS;
  ioc->pCallArgs = work;
  return true;
}

// Updates run one at a time: a drive-error commit that runs beside the lock's owner may meet the
// owner's own, and two in flight would write the ring and the commit records over each other.
void TV_UpdateAskChild(TV_IOC* ioc) {
  if (TV_UpdateConfigRunning && TV_UpdateConfigRunning != ioc && TV_UpdateConfigWaitingCount < TV_UPDATE_WAITERS) {
    TV_UpdateConfigWaiting[TV_UpdateConfigWaitingCount++] = ioc;
    return;
  }
  TV_UpdateConfigRunning = ioc;
  ioc->State = kStateGotChild;
  ioc->Callback = TV_UpdateGotChild;
  TV_GetIocs(ioc, &TV_WorkOf(ioc)->Child, 1);
}

// The firmware's one-shot request drops the offline Legacy arrays before Windows has seen them.
void TV_ReleaseOfflineLegacyArrays(void) {
  if (!TV_TakeOneShotBeforeBusChange || !TV_TakeOneShotBeforeBusChange()) return;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array || array->Level != TV_LEVEL_LEGACY || array->State != TV_LD_OFFLINE) continue;
    TV_CoreLogicalDeviceTable[h] = nullptr;
    TV_FreeLogicalDevice(array);
  }
}

// Both forms' sizes and checksums of the packet in the job's buffer (the buffer holds the 4K
// form, zero past the content); the header is left in the caller's form.
void TV_SetBothForms(TV_ConfigCommitJob* job, uint32_t ownIs4K, uint64_t ownChecksum) {
  auto* header = reinterpret_cast<TV_ConfigPacketHeader*>(job->Packet);
  const uint32_t otherSize = ownIs4K ? job->Size512 : job->Size4K;
  header->PacketSize = otherSize;
  const uint64_t other = TV_MetadataChecksum(job->Packet + TV_PACKET_CHECKSUM_START, otherSize - TV_PACKET_CHECKSUM_START);
  header->PacketSize = ownIs4K ? job->Size4K : job->Size512;
  job->Checksum512 = ownIs4K ? other : ownChecksum;
  job->Checksum4K = ownIs4K ? ownChecksum : other;
  TV_ConfigPacketSize512 = job->Size512;
  TV_ConfigPacketSize4K = job->Size4K;
  TV_ConfigPacketChecksum512 = job->Checksum512;
  TV_ConfigPacketChecksum4K = job->Checksum4K;
}

// The packet of the current model: 3 when it cannot be committed, 48 without memory.
uint32_t TV_BuildCommitPacket(TV_UpdateWork* work) {
  TV_ConfigCommitJob* job = &work->Job;
  job->Size512 = TV_RoundUp(TV_ConfigPacketSize(1, 0), 512);
  job->Size4K = TV_RoundUp(TV_ConfigPacketSize(1, 1), 4096);
  if (job->Size4K > TV_PACKET_MAX_COMMIT_BYTES) {
    TV_PRINT("TV_UpdateConfig: packet of %d bytes is too large to commit\n", job->Size4K);
    return TV_STATUS_FAILED;
  }
  job->Packet = static_cast<uint8_t*>(TV_MALLOC(job->Size4K));
  if (!job->Packet) return TV_STATUS_NO_MEMORY;
  memset(job->Packet, 0, job->Size4K);
  uint32_t used = 0;
  const uint64_t own = TV_BuildConfigPacket(job->Packet, work->OwnIs4K ? job->Size4K : job->Size512, work->OwnIs4K,
                                            TV_PACKET_FORM_COMMIT, &used);
  if (!used) return TV_STATUS_FAILED;
  TV_SetBothForms(job, work->OwnIs4K, own);
  return TV_STATUS_SUCCESS;
}

// The caller's earlier packet, checked: its magic, a size that its list holds and that can be
// checksummed, and its checksum. It then carries the current generation.
uint32_t TV_CheckPreviousPacket(TV_UpdateWork* work) {
  TV_ConfigCommitJob* job = &work->Job;
  const uint8_t* packet = work->CallerPacket;
  const auto* header = reinterpret_cast<const TV_ConfigPacketHeader*>(packet);
  const uint32_t sector = work->OwnIs4K ? 4096 : 512;
  if (work->CallerBytes < TV_PACKET_HEADER_BYTES || header->Magic != TV_PACKET_MAGIC ||
      header->PacketSize < TV_PACKET_HEADER_BYTES)
    return TV_STATUS_FAILED;
  const uint32_t size = TV_RoundUp(header->PacketSize, sector);
  if (size < header->PacketSize || size > work->CallerBytes || TV_RoundUp(size, 4096) > TV_PACKET_MAX_COMMIT_BYTES)
    return TV_STATUS_FAILED;
  const uint64_t computed =
      TV_MetadataChecksum(packet + TV_PACKET_CHECKSUM_START, header->PacketSize - TV_PACKET_CHECKSUM_START);
  if (computed != header->Checksum) {
    TV_PRINT("TV_UpdatePreviousConfig: Checksum not match! read 0x%I64x, calculate 0x%I64x\n", header->Checksum,
             computed);
    return TV_STATUS_FAILED;
  }
  // The other form's size: the content rounded to its sector size (bytes beyond are zero in it).
  uint64_t end = TV_PACKET_HEADER_BYTES;
  const uint64_t areas[][2] = {{header->HeaderSize, header->DiskRecordBytes},
                               {header->LogicalRecordOffset, header->LogicalRecordBytes},
                               {header->ControllerRecordOffset, header->ControllerRecordBytes},
                               {header->AttachmentRecordOffset, header->AttachmentRecordBytes}};
  for (const auto& area : areas)
    if (area[0] + area[1] > end) end = area[0] + area[1];
  if (end > size) end = size;
  job->Size512 = work->OwnIs4K ? TV_RoundUp(static_cast<uint32_t>(end), 512) : size;
  job->Size4K = work->OwnIs4K ? size : TV_RoundUp(size, 4096);
  job->Packet = static_cast<uint8_t*>(TV_MALLOC(job->Size4K));
  if (!job->Packet) return TV_STATUS_NO_MEMORY;
  memset(job->Packet, 0, job->Size4K);
  memcpy(job->Packet, packet, work->OwnIs4K ? size : job->Size512);
  auto* h = reinterpret_cast<TV_ConfigPacketHeader*>(job->Packet);
  h->PreviousConfigPacketOffset = 0;
  h->GenerationNumber = TV_ConfigGenerationNumber;
  h->PacketSize = work->OwnIs4K ? job->Size4K : job->Size512;
  h->Checksum = TV_MetadataChecksum(job->Packet + TV_PACKET_CHECKSUM_START, h->PacketSize - TV_PACKET_CHECKSUM_START);
  TV_SetBothForms(job, work->OwnIs4K, h->Checksum);
  return TV_STATUS_SUCCESS;
}

// Copies up to `bytes` of the IOC's list from its cursor; returns what the list held.
uint32_t TV_CopyFromList(TV_IOC* ioc, uint8_t* to, uint32_t bytes) {
  TV_SglSegment* segment = ioc->pSgSegment ? ioc->pSgSegment : &ioc->SgList;
  uint32_t index = ioc->SgIndex, offset = ioc->SgOffset, copied = 0;
  while (segment && copied < bytes) {
    const uint32_t entries = segment->pNext ? TV_SGL_ENTRIES : (segment->EntryCount < TV_SGL_ENTRIES ? segment->EntryCount : TV_SGL_ENTRIES);
    if (index >= entries) {
      segment = segment->pNext;
      index = offset = 0;
      continue;
    }
    const TV_SglEntry& entry = segment->Entries[index];
    if (entry.Address && offset < entry.Length) {
      const uint32_t take = entry.Length - offset < bytes - copied ? entry.Length - offset : bytes - copied;
      TV_Services->OsMemCopy(to + copied, reinterpret_cast<const uint8_t*>(entry.Address) + offset,
                             TV_Services->CpuMemId, segment->MemId, take);
      copied += take;
    }
    index++;
    offset = 0;
  }
  return copied;
}

void TV_UpdateGotChild(TV_IOC* ioc) {
  TV_UpdateWork* work = TV_WorkOf(ioc);
  const uint32_t status = work->Previous ? TV_CheckPreviousPacket(work) : TV_BuildCommitPacket(work);
  if (status != TV_STATUS_SUCCESS) {
    TV_UpdateFinish(ioc, status);
    return;
  }
  const uint32_t ownSize = work->OwnIs4K ? work->Job.Size4K : work->Job.Size512;
  if (!TV_AltHostMode) TV_NvConfigPacketStore(work->Job.Packet, ownSize, work->OwnIs4K);
  TV_IOC* child = work->Child;
  child->pParent = ioc;
  child->pCallArgs = &work->Job;
  child->Flags = TV_IOC_WRITE | (work->OwnIs4K ? TV_IOC_4K : 0);
  child->SectorCount = ownSize / (work->OwnIs4K ? 4096 : 512);
  child->Callback = TV_UpdatePacketsWritten;
  ioc->State = kStatePacketsWritten;
  TV_WriteAllConfigData(child);
}

void TV_UpdatePacketsWritten(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_UpdateWork* work = TV_WorkOf(ioc);
  // The generation rises once per commit, whatever the packet writes did.
  TV_ConfigGenerationNumber++;
  work->Job.Generation = TV_ConfigGenerationNumber;
  child->Callback = TV_UpdateCommitted;
  ioc->State = kStateCommitted;
  TV_CommitAllConfigData(child);
}

void TV_UpdateCommitted(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_UpdateWork* work = TV_WorkOf(ioc);
  // Members were to be written and none took the new commit record, or none was left to write
  // while the arrays stand on members that earlier commits failed to write (set offline, their
  // elements still counting): the commit did not happen.
  const bool noneTook = work->Job.DiskCount ? !work->Job.Committed : TV_ArraysOnUnwrittenDisk();
  uint32_t status = noneTook ? TV_STATUS_FAILED : TV_STATUS_SUCCESS;
  if (work->Job.NoMemory) status = TV_STATUS_NO_MEMORY;
  // The memory copy follows the members: a commit that no member took leaves it naming the
  // configuration still in force on the disks.
  if (!TV_AltHostMode && status == TV_STATUS_SUCCESS) {
    TV_NvCommitRecordUpdate(work->Job.Generation, work->OwnIs4K ? work->Job.Checksum4K : work->Job.Checksum512);
    // Only a commit a member holds speaks for the members: one the memory alone took (no member
    // present) says nothing of a disk that arrives later with that number.
    if (work->Job.Committed) {
      TV_InForceGeneration = work->Job.Generation;
      TV_InForceChecksum512 = work->Job.Checksum512;
      TV_InForceChecksum4K = work->Job.Checksum4K;
    }
  }
  if (!work->Previous) {
    TV_RebuildLogicalSummaryList();
    if (ioc->PathFlags & TV_PATH_REPORT_STATUS) {
      TV_SetControllerStatus(5, TV_Services->ControllerStatus);
      TV_BusChangePending = 0;
    } else if (TV_BusChangePending) {
      TV_BusChangePending = 0;
      if (TV_Services->OsNotifyState) TV_Services->OsNotifyState(kNotifyBusRescan, 0, kNotifyBusRescan);
    }
    TV_PRINT("TV_UpdateConfig: Updated, pIoc = 0x%x\n", (uint32_t)(uintptr_t)ioc);
  } else {
    TV_PRINT("TV_UpdatePreviousConfig: Updated, pIoc = 0x%x\n", (uint32_t)(uintptr_t)ioc);
  }
  TV_UpdateFinish(ioc, status);
}

}  // namespace

void TV_UpdateConfig(TV_IOC* ioc) {
  if (TV_ResumedWithoutWrites(ioc)) return;
  TV_ReleaseOfflineLegacyArrays();
  TV_CountGlobalSpares();
  if (!TV_UpdateBegin(ioc, 0)) return;
  TV_UpdateAskChild(ioc);
}

void TV_UpdatePreviousConfig(TV_IOC* ioc) {
  if (TV_ResumedWithoutWrites(ioc)) return;
  const uint32_t sector = (ioc->Flags & TV_IOC_4K) ? 4096 : 512;
  const uint64_t held = uint64_t{ioc->SectorCount} * sector;
  // The caller's packet as far as its list holds it, bounded by what a packet may be.
  const uint32_t bytes = held > TV_COMMIT_MAX_PACKET ? TV_COMMIT_MAX_PACKET : static_cast<uint32_t>(held);
  if (!TV_UpdateBegin(ioc, 1)) return;
  TV_UpdateWork* work = TV_WorkOf(ioc);
  work->CallerPacket = bytes ? static_cast<uint8_t*>(TV_MALLOC(bytes)) : nullptr;
  if (!work->CallerPacket) {
    TV_UpdateFinish(ioc, bytes ? TV_STATUS_NO_MEMORY : TV_STATUS_FAILED);
    return;
  }
  work->CallerBytes = TV_CopyFromList(ioc, work->CallerPacket, bytes);
  TV_UpdateAskChild(ioc);
}
