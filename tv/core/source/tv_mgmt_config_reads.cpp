// Configuration reads of the management application on the command IOC: the current
// configuration image (read 4096) and an older one from the packet ring, the changed disks (4107),
// the size queries of the create and transform commands (4109, 4108), a page of the event log
// (4098) and the controllers' debug data (4123); the commit of write 15 and the restore of an older
// configuration (write 36). Each builds its reply in a zeroed pool block and moves the sectors that
// fit the read into the request's data; a reply longer than the read is cut and answered 26.
#include <cstring>

#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/model.h"
#include "tv/malloc.h"
#include "tv/metadata.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/events.h"
#include "tv/write_lock.h"
#include "tv_config_store_private.h"

namespace {

constexpr uint32_t kReplyRounding = 16384;
constexpr uint32_t kQueryReplyBytes = 1024;
constexpr uint32_t kCreateQueryMark = 0x2000, kTransformQueryMark = 0x100000;
constexpr uint32_t kDescriptorBytes = 512;

uint32_t SectorBytes(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096u : 512u; }

// A reply under construction; the command's own continuation comes back at its end.
struct ReplyWork {
  TV_IOC* Command;
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedArgs;
  uint8_t* Block;
  uint32_t Bytes;     // of the reply
  uint32_t Status;    // of the work, passed on unless the move fails
  TV_IOC* Helper;     // the IOC the work ran on, freed at the end
  uint8_t* Request;   // a query's copy of the read request
  uint64_t Generation;  // an older packet's
  uint32_t Restore;     // write 36: the packet found is written back
  uint32_t Start;       // the newest packet's sector in the ring
  TV_SglSegment List;  // the block as the move's source
};

ReplyWork* WorkOfList(TV_SglSegment* list) {
  return reinterpret_cast<ReplyWork*>(reinterpret_cast<uint8_t*>(list) - offsetof(ReplyWork, List));
}

void Complete(TV_IOC* command, ReplyWork* w, uint32_t status) {
  if (w) {
    if (w->Helper) TV_FreeIoc(w->Helper);
    if (w->Block) TV_FREE(w->Block);
    if (w->Request) TV_FREE(w->Request);
    command->Callback = w->SavedCallback;
    command->State = w->SavedState;
    command->pCallArgs = w->SavedArgs;
    TV_FREE(w);
  }
  command->Status = status;
  command->Callback(command);
}

// A work record with a zeroed block for `bytes` (16 KiB rounding); null without memory.
ReplyWork* BeginReply(TV_IOC* command, uint32_t bytes) {
  auto* w = static_cast<ReplyWork*>(TV_MALLOC(sizeof(ReplyWork)));
  if (!w) return nullptr;
  memset(w, 0, sizeof *w);
  const uint32_t rounded = (bytes + kReplyRounding - 1) / kReplyRounding * kReplyRounding;
  w->Block = static_cast<uint8_t*>(TV_MALLOC(rounded ? rounded : kReplyRounding));
  if (!w->Block) {
    TV_FREE(w);
    return nullptr;
  }
  memset(w->Block, 0, rounded ? rounded : kReplyRounding);
  w->Command = command;
  w->SavedCallback = command->Callback;
  w->SavedState = command->State;
  w->SavedArgs = command->pCallArgs;
  w->Bytes = bytes;
  w->Status = TV_STATUS_SUCCESS;
  return w;
}

void ReplyMoved(TV_IOC* command) {
  ReplyWork* w = WorkOfList(command->SgOp.pSource);
  const uint32_t status = command->Status != TV_STATUS_SUCCESS ? command->Status : w->Status;
  Complete(command, w, status);
}

// The reply's sectors that fit the read go into the request's data; 26 when some did not.
void MoveReply(ReplyWork* w) {
  TV_IOC* command = w->Command;
  const uint32_t sector = SectorBytes(command);
  const uint32_t needed = (w->Bytes + sector - 1) / sector;
  const uint32_t sectors = command->SectorCount < needed ? command->SectorCount : needed;
  if (command->SectorCount < needed && w->Status == TV_STATUS_SUCCESS) w->Status = TV_STATUS_BUFFER_TOO_SMALL;
  if (sectors == 0) {
    Complete(command, w, w->Status);
    return;
  }
  w->List = TV_SglSegment{};
  w->List.EntryCount = 1;
  w->List.MemId = TV_Services->CpuMemId;
  w->List.Entries[0] = {reinterpret_cast<uint64_t>(w->Block), sectors * sector, 0};
  command->Callback = ReplyMoved;
  TV_MemMoveList(command, command->pSgSegment, command->SgIndex, command->SgOffset, &w->List, 0, 0, sectors);
}

// ---- 4096: the current configuration image ----------------------------------------------------

void StateRefreshed(TV_IOC* helper) {
  ReplyWork* w = static_cast<ReplyWork*>(helper->pCallArgs);
  TV_IOC* command = w->Command;
  const uint32_t is4K = (command->Flags & TV_IOC_4K) ? 1 : 0;
  const uint32_t size = TV_ConfigPacketSize(0, is4K);
  const uint32_t rounded = (size + kReplyRounding - 1) / kReplyRounding * kReplyRounding;
  uint8_t* block = rounded ? static_cast<uint8_t*>(TV_MALLOC(rounded)) : nullptr;
  if (!block) {
    Complete(command, w, TV_STATUS_NO_MEMORY);
    return;
  }
  TV_FREE(w->Block);
  w->Block = block;
  memset(block, 0, rounded);
  uint32_t used = 0;
  TV_BuildConfigPacket(block, rounded, is4K, TV_PACKET_FORM_HEADER, &used);
  if (used == 0) {
    Complete(command, w, TV_STATUS_FAILED);
    return;
  }
  w->Bytes = size;
  MoveReply(w);
}

void StateHelperGranted(TV_IOC* command) {
  ReplyWork* w = static_cast<ReplyWork*>(command->pCallArgs);
  TV_IOC* helper = command->pGrantedIoc[1];
  command->pGrantedIoc[1] = nullptr;
  w->Helper = helper;
  helper->pParent = command;
  helper->pCallArgs = w;
  helper->Flags = command->Flags & TV_IOC_4K;
  helper->Status = TV_STATUS_SUCCESS;
  helper->Callback = StateRefreshed;
  TV_UpdatePhysicalDeviceState(helper);
}

// Starts a reply whose work runs on a helper IOC (`granted` gets the command, always through the
// callback-ready queue); null when the command was completed for want of memory.
ReplyWork* WithHelper(TV_IOC* command, uint32_t bytes, TV_IocCallback granted) {
  ReplyWork* w = BeginReply(command, bytes);
  if (!w) {
    Complete(command, nullptr, TV_STATUS_NO_MEMORY);
    return nullptr;
  }
  command->pCallArgs = w;
  command->Callback = granted;
  command->pGrantedIoc[1] = nullptr;
  TV_GetIocs(command, &command->pGrantedIoc[1], 1);
  return w;
}

// The granted helper becomes the work's: it carries the work record (the pause before a lock is
// granted uses the command's own argument word) and starts clean.
TV_IOC* AdoptHelper(TV_IOC* command) {
  auto* w = static_cast<ReplyWork*>(command->pCallArgs);
  TV_IOC* helper = command->pGrantedIoc[1];
  w->Helper = helper;
  helper->pParent = command;
  helper->pCallArgs = w;
  helper->Flags = helper->Flags2 = helper->PathFlags = 0;
  helper->Status = TV_STATUS_SUCCESS;
  return helper;
}

// The configuration write lock with the adapter paused; `next` runs holding it.
void LockPausing(TV_IOC* command, uint32_t lockCode, TV_IocCallback next) {
  command->lockCode = lockCode;
  command->PathFlags |= TV_PATH_ADAPTER_PAUSE_WANTED;
  command->Callback = next;
  TV_GetConfigWriteLock(command, 1);
}

// ---- 4108, 4109: size queries ---------------------------------------------------------------------

void QueryAnswered(TV_IOC* helper) {
  ReplyWork* w = static_cast<ReplyWork*>(helper->pCallArgs);
  w->Status = helper->Status;
  MoveReply(w);
}

void QueryHelperGranted(TV_IOC* command) {
  ReplyWork* w = static_cast<ReplyWork*>(command->pCallArgs);
  TV_IOC* helper = command->pGrantedIoc[1];
  command->pGrantedIoc[1] = nullptr;
  w->Helper = helper;
  uint32_t code;
  memcpy(&code, w->Request, sizeof code);
  const bool create = code == TV_CMD_CONFIG_READ_CREATE;
  // The reply block is laid out as a command block; the query answers over its parameters.
  helper->pParent = create ? command : nullptr;
  helper->pCallArgs = w;
  helper->Flags = command->Flags & TV_IOC_4K;
  helper->Flags2 = 0;
  helper->Status = TV_STATUS_SUCCESS;
  helper->SgList = TV_SglSegment{};
  helper->SgList.EntryCount = 1;
  helper->SgList.MemId = TV_Services->CpuMemId;
  const uint32_t rounded = (w->Bytes + kReplyRounding - 1) / kReplyRounding * kReplyRounding;
  helper->SgList.Entries[0] = {reinterpret_cast<uint64_t>(w->Block), rounded, 0};
  helper->pSgSegment = &helper->SgList;
  helper->Callback = QueryAnswered;
  helper->State = create ? 145 : 139;
  if (create)
    TV_CreateDevice(helper);
  else
    TV_TransformDevice(helper);
}

// ---- 4096 of an older generation, write 36: a packet of the ring ---------------------------------

constexpr uint32_t kRestoreLock = 14297, kRestoreRelease = 14481;
constexpr uint32_t kResultBytes = 1u << 20;  // a ring in either sector size

// The disk the configuration was read from (the core's own key when none was), or null when no
// disk of the list answers to the key.
const TV_CorePhysicalDevice* SourceDisk(void) {
  const TV_DeviceKey& key = TV_ConfigSourceKey.DeviceId ? TV_ConfigSourceKey : TV_CoreDeviceKey;
  const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(key.DeviceId);
  if (!disk || disk->DeviceHandle != key.DeviceHandle || disk->SubId != key.SubId) return nullptr;
  return disk;
}

void EndPrevious(TV_IOC* command, ReplyWork* w, uint32_t status) {
  if (w->Restore) TV_ReleaseConfigWriteLock(command, kRestoreRelease);
  Complete(command, w, status);
}

void Restored(TV_IOC* helper) {
  auto* w = static_cast<ReplyWork*>(helper->pCallArgs);
  if (helper->Flags2 & TV_IOC2_EXTENSION_ALLOCATED) TV_FreeIocBuffers(helper);
  // A packet that could not be written back is no restore.
  EndPrevious(w->Command, w, helper->Status);
}

// The block holds the ring as read: the packet of the wanted generation, found by a walk that
// stays inside the ring and goes back no further than the generations between, is moved to the
// front and everything behind it zeroed; without one the whole block is zero.
void RingRead(TV_IOC* helper) {
  auto* w = static_cast<ReplyWork*>(helper->pCallArgs);
  TV_IOC* command = w->Command;
  const uint32_t sector = (helper->Flags & TV_IOC_4K) ? 4096u : 512u;
  uint32_t packet = 0;
  if (helper->Status == TV_STATUS_SUCCESS && w->Generation < TV_ConfigGenerationNumber) {
    const uint64_t back = TV_ConfigGenerationNumber - w->Generation + 1;
    const uint32_t most = back < kResultBytes / sector ? static_cast<uint32_t>(back) : kResultBytes / sector;
    auto* entries = static_cast<TV_RingHistoryEntry*>(TV_MALLOC(most * sizeof(TV_RingHistoryEntry)));
    if (!entries) {
      EndPrevious(command, w, TV_STATUS_NO_MEMORY);
      return;
    }
    const uint32_t count = TV_RingReadPrevious(helper, w->Start, entries, most);
    for (uint32_t k = 0; k < count && !packet; k++) {
      if (entries[k].GenerationNumber != w->Generation) continue;
      packet = entries[k].PacketSize;
      memmove(w->Block, w->Block + uint64_t{entries[k].RingOffset} * sector, packet);
    }
    TV_FREE(entries);
  }
  memset(w->Block + packet, 0, kResultBytes - packet);
  if (!w->Restore) {
    // The read takes what fits of the result, packet or not.
    const uint64_t readBytes = uint64_t{command->SectorCount} * SectorBytes(command);
    w->Bytes = readBytes < kResultBytes ? static_cast<uint32_t>(readBytes) : kResultBytes;
    MoveReply(w);
    return;
  }
  if (!packet) {
    EndPrevious(command, w, TV_STATUS_SUCCESS);
    return;
  }
  const uint32_t sectors = (packet + sector - 1) / sector;
  TV_IocUseBuffer(helper, w->Block, sectors * sector);
  helper->SectorCount = sectors;
  helper->Status = TV_STATUS_SUCCESS;
  helper->Callback = Restored;
  TV_UpdatePreviousConfig(helper);
}

// The helper reads the source disk's whole ring into the block; without the disk nothing is read.
void ReadRing(TV_IOC* command) {
  TV_IOC* helper = command->pGrantedIoc[1];
  command->pGrantedIoc[1] = nullptr;
  auto* w = static_cast<ReplyWork*>(helper->pCallArgs);
  const TV_CorePhysicalDevice* disk = SourceDisk();
  const uint32_t start = disk ? TV_RingStartLba(disk) : 0, end = disk ? TV_RingEndLba(disk) : 0;
  const uint32_t sector = disk ? TV_DiskSectorBytes(disk) : 512u;
  if (!disk || disk->ConfigPacketLba < start || disk->ConfigPacketLba >= end ||
      uint64_t{end - start} * sector > kResultBytes) {
    helper->Status = TV_STATUS_FAILED;
    RingRead(helper);
    return;
  }
  w->Start = disk->ConfigPacketLba - start;
  TV_DiskIoPrepare(helper, disk, 0, start, w->Block, end - start);
  helper->Callback = RingRead;
  TV_InternalIo(helper);
}

void PreviousHelperGranted(TV_IOC* command) {
  const bool restore = static_cast<ReplyWork*>(command->pCallArgs)->Restore != 0;
  AdoptHelper(command);
  if (restore)
    LockPausing(command, kRestoreLock, ReadRing);
  else
    ReadRing(command);
}

// The packet of `generation` from the ring, for a read (`restore` 0) or to be written back.
void StartPrevious(TV_IOC* command, uint32_t generation, uint32_t restore) {
  if (ReplyWork* w = WithHelper(command, kResultBytes, PreviousHelperGranted)) {
    w->Generation = generation;
    w->Restore = restore;
  }
}

}  // namespace

void TV_GetConfigInfo(TV_IOC* command) {
  uint32_t generation;
  memcpy(&generation, static_cast<const uint8_t*>(command->pCallArgs) + 4, sizeof generation);
  if (generation != 0 && generation < static_cast<uint32_t>(TV_ConfigGenerationNumber)) {
    StartPrevious(command, generation, 0);
    return;
  }
  WithHelper(command, 0, StateHelperGranted);
}

void TV_RestorePreviousConfig(TV_IOC* command) {
  uint32_t generation;
  memcpy(&generation, reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address) + 32, sizeof generation);
  if (generation == 0) {
    Complete(command, nullptr, TV_STATUS_FAILED);
    return;
  }
  StartPrevious(command, generation, 1);
}

void TV_ConfigRead(TV_IOC* command) {
  const auto* request = static_cast<const uint8_t*>(command->pCallArgs);
  uint32_t code;
  memcpy(&code, request, sizeof code);
  const bool create = code == TV_CMD_CONFIG_READ_CREATE;
  int32_t count;
  memcpy(&count, request + (create ? 8 : 24), sizeof count);
  if (count < 0) {
    Complete(command, nullptr, TV_STATUS_INVALID_REQUEST);
    return;
  }
  const uint32_t copied = TV_READ_REQUEST_BYTES + 16u * static_cast<uint32_t>(count);
  const uint32_t reply = kQueryReplyBytes + 16u * static_cast<uint32_t>(count);
  ReplyWork* w = BeginReply(command, reply);
  uint8_t* copy = w ? static_cast<uint8_t*>(TV_MALLOC(copied)) : nullptr;
  if (!copy) {
    if (w) Complete(command, w, TV_STATUS_NO_MEMORY);
    else Complete(command, nullptr, TV_STATUS_NO_MEMORY);
    return;
  }
  memcpy(copy, request, copied);
  w->Request = copy;
  uint32_t flags;
  memcpy(&flags, copy + (create ? 20 : 32), sizeof flags);
  flags |= create ? kCreateQueryMark : kTransformQueryMark;
  memcpy(copy + (create ? 20 : 32), &flags, sizeof flags);
  const uint32_t one = 1;
  memcpy(w->Block, &one, sizeof one);
  const uint32_t parameters = (create ? 168u : 140u) + 16u * static_cast<uint32_t>(count);
  memcpy(w->Block + TV_CONFIG_PARAMETERS_OFFSET, copy + 4, parameters);
  command->pCallArgs = w;
  command->Callback = QueryHelperGranted;
  command->pGrantedIoc[1] = nullptr;
  TV_GetIocs(command, &command->pGrantedIoc[1], 1);
}

void TV_GetConfigChange(TV_IOC* command) {
  const uint32_t sector = SectorBytes(command);
  const uint32_t bytes = 272 + 256 * TV_CountChangedPhysicalDevices();
  ReplyWork* w = BeginReply(command, (bytes + sector - 1) / sector * sector);
  if (!w) {
    Complete(command, nullptr, TV_STATUS_NO_MEMORY);
    return;
  }
  TV_BuildChangePhysicalDeviceList(w->Block);
  MoveReply(w);
}

// ---- 4098: one page of the event log -------------------------------------------------------------

void TV_GetEvents(TV_IOC* command) {
  uint32_t which;
  memcpy(&which, static_cast<const uint8_t*>(command->pCallArgs) + 4, sizeof which);
  const uint32_t readBytes = command->SectorCount * SectorBytes(command);
  if (readBytes < kDescriptorBytes) {  // no room even for the descriptor: nothing moves
    Complete(command, nullptr, TV_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  uint64_t location = 0, logId = 0;
  uint32_t bytes = 0, next = 0;
  uint16_t areaId = 0;
  const uint32_t records =
      TV_GetUserMessages(which, readBytes - kDescriptorBytes, &location, &bytes, &areaId, &next, &logId, 1);
  const uint32_t recordBytes = records && bytes <= readBytes - kDescriptorBytes ? bytes : 0;
  ReplyWork* w = BeginReply(command, kDescriptorBytes + recordBytes);
  if (!w) {
    Complete(command, nullptr, TV_STATUS_NO_MEMORY);
    return;
  }
  uint8_t* d = w->Block;
  const uint32_t count = recordBytes ? records : 0;
  const uint64_t length = recordBytes, area = areaId, control = TV_UserMessageControlRecord();
  memcpy(d + 0, &logId, 8);
  memcpy(d + 8, &count, 4);
  memcpy(d + 12, &next, 4);
  memcpy(d + 16, &location, 8);
  memcpy(d + 32, &length, 8);
  memcpy(d + 40, &area, 8);
  memcpy(d + 48, &control, 8);
  if (recordBytes)
    TV_Services->OsMemCopy(d + kDescriptorBytes, reinterpret_cast<const void*>(location), TV_Services->CpuMemId, areaId,
                           recordBytes);
  MoveReply(w);
}

// ---- 4123: the controllers' debug data ------------------------------------------------------------

uint32_t (*TV_DebugDataRoutine)(uint8_t* buffer, uint32_t bytes);

void TV_GetDebugData(TV_IOC* command) {
  constexpr uint32_t kDebugDataBytes = 64u << 10;
  // Zeroed: what no controller writes reads 0; the read gets at most the block.
  ReplyWork* w = BeginReply(command, kDebugDataBytes);
  if (!w) {
    Complete(command, nullptr, TV_STATUS_NO_MEMORY);
    return;
  }
  if (TV_DebugDataRoutine) TV_DebugDataRoutine(w->Block, kDebugDataBytes);
  const uint64_t readBytes = uint64_t{command->SectorCount} * SectorBytes(command);
  w->Bytes = readBytes < kDebugDataBytes ? static_cast<uint32_t>(readBytes) : kDebugDataBytes;
  MoveReply(w);
}

// ---- Write 15: commit and end the configuration hold ----------------------------------------------

namespace {

constexpr uint32_t kCommitLock = 14180, kCommitRelease = 14233;

void Committed(TV_IOC* helper) {
  auto* w = static_cast<ReplyWork*>(helper->pCallArgs);
  TV_IOC* command = w->Command;
  const uint32_t status = helper->Status;
  if (helper->Flags2 & TV_IOC2_EXTENSION_ALLOCATED) TV_FreeIocBuffers(helper);
  TV_ReleaseConfigWriteLock(command, kCommitRelease);
  // What the commit left is the command's outcome: a commit that wrote nothing is not success.
  Complete(command, w, status);
}

// The helper carries the work record: the pause before the lock is granted uses the command's
// own argument word.
void CommitLocked(TV_IOC* command) {
  TV_IOC* helper = command->pGrantedIoc[1];
  command->pGrantedIoc[1] = nullptr;
  helper->Callback = Committed;
  TV_ConfigChangeHold = 0;
  TV_UpdateConfig(helper);
}

void CommitHelperGranted(TV_IOC* command) {
  AdoptHelper(command);
  LockPausing(command, kCommitLock, CommitLocked);
}

}  // namespace

void TV_CommitConfigCommand(TV_IOC* command) {
  ReplyWork* w = BeginReply(command, 0);
  if (!w) {
    Complete(command, nullptr, TV_STATUS_NO_MEMORY);
    return;
  }
  command->pCallArgs = w;
  command->Callback = CommitHelperGranted;
  command->pGrantedIoc[1] = nullptr;
  TV_GetIocs(command, &command->pGrantedIoc[1], 1);
}
