// The management command processor: every request on the control handle that is not STOP,
// SHUTDOWN or RESCAN. A READ at LBA 0 hands out a channel ID, a write carries a command block,
// and a READ at a channel's LBA runs the read command registered under it. All work runs on one
// command IOC; the request completes exactly once, and the command IOC, its buffers, the block
// and the read request copy go back on every path.
// States, in the order they run: 101 command IOC asked for (request) -> 102 dispatch by
// transfer (request) -> 103 channel ID into a buffer -> 104 reply moved, request completed; or
// 105 written data into four buffers -> 106 gathered, checked, dispatched -> a handler ->
// finish (113-125, 139-148, 150, 154), writes 4, 16 and 30 through the post-configuration check
// (146 lock, 143 release and rebuild check, 147) first.
#include <cstring>

#include "hw/common.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/internal_io.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

uint64_t TV_LastConfigGeneration;

namespace {

constexpr uint32_t kWriteBuffers = 4;
constexpr uint32_t kResumeDelayMs = 1500;
constexpr uint32_t kPostCheckLockCode = 3317, kPostCheckReleaseCode = 3336;

uint32_t SectorBytes(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096u : 512u; }

TV_IOC* RequestOf(TV_IOC* command) { return command->pParent; }

// A read's registered request belongs to its command IOC once taken from the channel; it rides in
// the user area of the command IOC's own list.
void* ReadRequestOf(const TV_IOC* command) {
  void* request;
  memcpy(&request, command->SgList.UserArea, sizeof request);
  return request;
}

void SetReadRequest(TV_IOC* command, void* request) { memcpy(command->SgList.UserArea, &request, sizeof request); }

void FreeReadRequest(TV_IOC* command) {
  if (void* request = ReadRequestOf(command)) TV_FREE(request);
  SetReadRequest(command, nullptr);
}

TV_SglSegment* DataList(TV_IOC* request) { return request->pSgSegment ? request->pSgSegment : &request->SgList; }

void* BlockOf(TV_IOC* command) {
  TV_SglSegment& list = command->SgList;
  return list.BufferKind == TV_SGL_KIND_ALLOCATOR && list.EntryCount ? reinterpret_cast<void*>(list.Entries[0].Address)
                                                                     : nullptr;
}

void FreeBlock(TV_IOC* command) {
  void* block = BlockOf(command);
  if (!block) return;
  TV_FREE(block);
  command->SgList.Entries[0] = TV_SglEntry{};
  command->SgList.EntryCount = 0;
  command->SgList.BufferKind = 0;
}

// Everything the command IOC holds goes back, then the IOC itself.
void ReleaseCommand(TV_IOC* command) {
  if (command->SgList.BufferKind == TV_SGL_KIND_POOL) TV_FreeSglCacheBuffers(&command->SgList);
  FreeBlock(command);
  FreeReadRequest(command);
  TV_FreeIoc(command);
}

void RestoreRequest(TV_IOC* request, uint32_t status) {
  request->Callback = request->SavedCallback;
  request->Flags = request->SavedFlags;
  request->Status = status;
}

// A refusal of the processor itself: ring entry under `generation`, command IOC back, request
// completed once through the callback-ready queue.
void Refuse(TV_IOC* command, uint64_t generation, uint32_t status) {
  TV_IOC* request = RequestOf(command);
  TV_ConfigRecordWriteStatus(generation, status);
  ReleaseCommand(command);
  RestoreRequest(request, status);
  TV_ScheduleCallback(request);
}

// Immediate completion of a command that is done: no ring entry.
void CompleteNow(TV_IOC* command, uint32_t status) {
  TV_IOC* request = RequestOf(command);
  ReleaseCommand(command);
  RestoreRequest(request, status);
  TV_ScheduleCallback(request);
}

TV_CONFIG_COMMAND* Block(TV_IOC* command) { return static_cast<TV_CONFIG_COMMAND*>(BlockOf(command)); }

void StartHandler(TV_IOC* command, uint32_t finishState, TV_ConfigHandler handler) {
  command->Flags &= TV_IOC_4K;
  command->Callback = TV_CoreConfigIo;
  command->State = finishState;
  handler(command);
}

// ---- 101, 102 ---------------------------------------------------------------------------------

void Entry(TV_IOC* request) {
  request->SavedCallback = request->Callback;
  request->SavedFlags = request->Flags;
  request->Callback = TV_CoreConfigIo;
  request->State = TV_CONFIG_FINISH_GET_IOC;
  request->pGrantedIoc[0] = nullptr;
  TV_GetIocs(request, &request->pGrantedIoc[0], 1);
}

void DispatchRead(TV_IOC* command);

void DispatchTransfer(TV_IOC* request) {
  TV_IOC* command = request->pGrantedIoc[0];
  request->pGrantedIoc[0] = nullptr;
  command->pParent = request;
  command->Flags = request->Flags & TV_IOC_4K;
  command->Callback = TV_CoreConfigIo;
  const uint32_t sector = SectorBytes(request);
  if (request->Flags & TV_IOC_READ) {
    if (request->Lba != 0) {
      DispatchRead(command);
      return;
    }
    // A channel read shorter than a sector moves nothing.
    if (request->SectorCount == 0) {
      Refuse(command, TV_LastConfigGeneration, TV_STATUS_BUFFER_TOO_SMALL);
      return;
    }
    command->State = TV_CONFIG_ASSEMBLE_CONFIG_HANDLES;
    TV_GetDataMemoryBlocking(command, &command->SgList, 1, 0, nullptr);
    return;
  }
  if (request->Flags & TV_IOC_WRITE) {
    // The four buffers hold 64 KiB: an empty or larger write is refused before any copy.
    const uint64_t bytes = uint64_t{request->SectorCount} * sector;
    if (bytes == 0 || bytes > TV_CONFIG_COMMAND_MAX_BYTES) {
      TV_PRINT("TV_CoreConfigIo: write of %d sectors refused\n", request->SectorCount);
      Refuse(command, TV_ConfigGenerationNumber, TV_STATUS_UNKNOWN_WRITE_COMMAND);
      return;
    }
    command->State = TV_CONFIG_TRANSFER_WRITE_COMMAND;
    TV_GetDataMemoryBlocking(command, &command->SgList, kWriteBuffers, 0, nullptr);
    return;
  }
  // Neither a read nor a write: nothing was done, so success is never reported for it.
  const uint32_t carried = request->Status;
  const uint32_t status = carried == 0 || carried == TV_STATUS_SUCCESS ? TV_STATUS_UNKNOWN_WRITE_COMMAND : carried;
  Refuse(command, TV_ConfigGenerationNumber, status);
}

// ---- 103, 104: the channel ID and every reply that goes through a buffer --------------------

void MoveReply(TV_IOC* command, uint32_t sectors) {
  TV_IOC* request = RequestOf(command);
  command->State = TV_CONFIG_FINISH_DMA;
  TV_MemMoveList(command, DataList(request), request->SgIndex, request->SgOffset, &command->SgList, 0, 0, sectors);
}

void AssembleChannelId(TV_IOC* command) {
  uint8_t* buffer = reinterpret_cast<uint8_t*>(command->SgList.Entries[0].Address);
  const uint16_t memId = command->SgList.MemId;
  const uint32_t id = TV_ConfigNextChannelId(&TV_ConfigChannels);
  // The rest of the sector would carry stale cache data out: it reads as zero.
  TV_Services->OsMemZero(buffer, memId, SectorBytes(command));
  TV_Services->OsMemCopy(buffer, &id, memId, TV_Services->StackMemId, sizeof id);
  command->Status = TV_STATUS_SUCCESS;
  MoveReply(command, 1);
}

void ReplyMoved(TV_IOC* command) {
  TV_IOC* request = RequestOf(command);
  const uint32_t status = command->Status;  // a request list too short for the reply fails the move
  if (status != TV_STATUS_SUCCESS) TV_ConfigRecordWriteStatus(TV_LastConfigGeneration, status);
  ReleaseCommand(command);
  RestoreRequest(request, status);
  TV_ScheduleCallback(request);
}

// ---- Reads at a channel -------------------------------------------------------------------------

void DispatchRead(TV_IOC* command) {
  TV_IOC* request = RequestOf(command);
  request->Status = TV_STATUS_SUCCESS;
  // The LBA is compared in full: one past 32 bits names no channel.
  const uint32_t channel = request->Lba <= 0xFFFFFFFFull ? static_cast<uint32_t>(request->Lba) : 0;
  void* readRequest = TV_ConfigChannelTake(&TV_ConfigChannels, channel);
  if (!readRequest) {
    Refuse(command, TV_LastConfigGeneration, TV_STATUS_UNKNOWN_CHANNEL);
    return;
  }
  // The copy leaves its slot now and belongs to the command until it ends.
  SetReadRequest(command, readRequest);
  uint32_t code;
  memcpy(&code, readRequest, sizeof code);
  TV_ConfigReadRow* row = TV_ConfigReadRowOf(code);
  if (!row || (row->Kind == TV_CONFIG_ROW_HANDLER && !row->Handler) || (row->Kind == TV_CONFIG_ROW_REPLY && !row->Fill)) {
    TV_PRINT("Write command is unknown: %d\n", code);
    Refuse(command, TV_LastConfigGeneration, TV_STATUS_UNKNOWN_OPCODE);
    return;
  }
  if (row->Kind == TV_CONFIG_ROW_REFUSED) {
    Refuse(command, TV_LastConfigGeneration, row->Status);
    return;
  }
  if (row->Kind == TV_CONFIG_ROW_REPLY) {
    command->State = row->State;
    TV_GetDataMemoryBlocking(command, &command->SgList, 1, 0, nullptr);
    return;
  }
  // A handler of its own writes into the request's data.
  command->SgList = *DataList(request);
  command->SgList.BufferKind = 0;  // the request's buffers stay the request's
  SetReadRequest(command, readRequest);
  command->pSgSegment = &command->SgList;
  command->SgIndex = request->SgIndex;
  command->SgOffset = request->SgOffset;
  command->SectorCount = request->SectorCount;
  command->pCallArgs = readRequest;
  StartHandler(command, row->State, row->Handler);
}

// The reply fills the buffer; its sectors move only when the read can take them all.
void FillReply(TV_IOC* command, const TV_ConfigReadRow* row) {
  TV_IOC* request = RequestOf(command);
  uint8_t* buffer = reinterpret_cast<uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t sector = SectorBytes(command);
  const uint32_t sectors = (row->ReplyBytes + sector - 1) / sector;
  if (request->SectorCount < sectors) {
    Refuse(command, TV_LastConfigGeneration, TV_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  TV_Services->OsMemZero(buffer, command->SgList.MemId, sectors * sector);
  const uint32_t status = row->Fill(command, static_cast<const uint8_t*>(ReadRequestOf(command)), buffer);
  if (status != TV_STATUS_SUCCESS) {
    Refuse(command, TV_LastConfigGeneration, status);
    return;
  }
  command->Status = TV_STATUS_SUCCESS;
  MoveReply(command, sectors);
}

// ---- 105, 106: a write --------------------------------------------------------------------------

void TransferWrite(TV_IOC* command) {
  TV_IOC* request = RequestOf(command);
  command->SectorCount = request->SectorCount;
  command->State = TV_CONFIG_DECODE_WRITE_COMMAND;
  TV_MemMoveList(command, &command->SgList, 0, 0, DataList(request), request->SgIndex, request->SgOffset,
                 request->SectorCount);
}

// The written data in scatter-gather order, zero behind it, as the command IOC's only entry.
bool Gather(TV_IOC* command, uint32_t received) {
  auto* block = static_cast<uint8_t*>(TV_MALLOC(TV_CONFIG_COMMAND_MAX_BYTES));
  if (!block) return false;
  const uint16_t cpu = TV_Services->CpuMemId;
  TV_SglSegment& list = command->SgList;
  uint32_t at = 0;
  for (uint32_t i = 0; i < list.EntryCount && at < received; i++) {
    const uint32_t n = received - at < list.Entries[i].Length ? received - at : list.Entries[i].Length;
    TV_Services->OsMemCopy(block + at, reinterpret_cast<const void*>(list.Entries[i].Address), cpu, list.MemId, n);
    at += n;
  }
  TV_Services->OsMemZero(block + at, cpu, TV_CONFIG_COMMAND_MAX_BYTES - at);
  TV_FreeSglCacheBuffers(&list);
  list = TV_SglSegment{};
  list.EntryCount = 1;
  list.BufferKind = TV_SGL_KIND_ALLOCATOR;
  list.MemId = cpu;
  list.Entries[0] = {reinterpret_cast<uint64_t>(block), TV_CONFIG_COMMAND_MAX_BYTES, 0};
  command->pSgSegment = &list;
  command->SgIndex = command->SgOffset = 0;
  return true;
}

uint32_t Check(const TV_CONFIG_COMMAND* block) {
  if (block->ApiMajor != TV_CONFIG_API_MAJOR || block->ApiMinor != TV_CONFIG_API_MINOR) {
    TV_PRINT("TV_CoreConfigIo: Unsupported API Version: major version %d, minor version %d\n", block->ApiMajor,
             block->ApiMinor);
    TV_PRINT("TV_CoreConfigIo:   Supported API Version: major version %d, minor version %d\n", TV_CONFIG_API_MAJOR,
             TV_CONFIG_API_MINOR);
    return TV_STATUS_API_VERSION;
  }
  const int32_t code = block->Command;
  const bool anyGeneration = code == TV_CMD_WRITE_PART_OF_READ || code == TV_CMD_RESCAN ||
                             code == TV_CMD_STORE_REQUEST_BLOCK || block->GenerationNumber == TV_CONFIG_WILDCARD_GENERATION;
  if (!anyGeneration) {
    if (block->GenerationNumber != TV_ConfigGenerationNumber) {
      TV_PRINT("WRITE COMMAND, invalid generation number %I64x, current generation number %I64x\n",
               block->GenerationNumber, TV_ConfigGenerationNumber);
      return TV_STATUS_STALE_GENERATION;
    }
    if (!TV_Services->LdSupport) {
      TV_PRINT("WRITE COMMAND, error: logical device support is disable\n");
      return TV_STATUS_STALE_GENERATION;
    }
  }
  if (TV_ConfigChangeHold == 1 && code != TV_CMD_WRITE_PART_OF_READ && code != TV_CMD_UPDATE_CONFIG)
    return TV_STATUS_CONFIG_HELD;
  return TV_STATUS_SUCCESS;
}

// The controller record of a u64 controller ID at byte 32; null when the table has none.
const TV_ControllerRecord* ControllerOf(const TV_CONFIG_COMMAND* block) {
  uint64_t id;
  memcpy(&id, block->Parameters, sizeof id);
  for (uint32_t i = 0; i < TV_ControllerRecordCount && i < TV_MAX_CONTROLLER_RECORDS; i++)
    if (TV_ControllerRecords[i].ControllerId == id) return &TV_ControllerRecords[i];
  return nullptr;
}

// A row whose handler lands later answers as an unknown code.
bool WriteRowReady(const TV_ConfigWriteRow* row) {
  if (!row) return false;
  switch (row->Kind) {
    case TV_CONFIG_ROW_DONE:
      return row->Done != nullptr;
    case TV_CONFIG_ROW_REGISTER:
    case TV_CONFIG_ROW_DONE_REPORT:
    case TV_CONFIG_ROW_CONTROLLER:  // an unknown controller is answered without the handler
      return true;
    default:
      return row->Handler != nullptr;
  }
}

void DecodeWrite(TV_IOC* command) {
  TV_IOC* request = RequestOf(command);
  const uint32_t received = request->SectorCount * SectorBytes(request);
  if (command->Status != TV_STATUS_SUCCESS) {  // the request's list held less than it claimed
    Refuse(command, TV_ConfigGenerationNumber, command->Status);
    return;
  }
  if (!Gather(command, received)) {
    Refuse(command, TV_ConfigGenerationNumber, TV_STATUS_NO_MEMORY);
    return;
  }
  const TV_CONFIG_COMMAND* block = Block(command);
  if (block->Flags) command->Flags2 |= TV_IOC2_WAIT_FOR_END;
  const uint64_t generation = block->GenerationNumber;
  TV_LastConfigGeneration = generation;
  uint32_t status = Check(block);
  TV_ConfigWriteRow* row = status == TV_STATUS_SUCCESS ? TV_ConfigWriteRowOf(block->Command) : nullptr;
  if (status == TV_STATUS_SUCCESS && !WriteRowReady(row)) {
    TV_PRINT("WRITE COMMAND, Unknown write command %d\n", block->Command);
    status = TV_STATUS_UNKNOWN_WRITE_COMMAND;
  }
  if (status != TV_STATUS_SUCCESS) {
    Refuse(command, generation, status);
    return;
  }
  switch (row->Kind) {
    case TV_CONFIG_ROW_REGISTER:
      CompleteNow(command, TV_ConfigChannelAdd(&TV_ConfigChannels, block->ChannelId, block->Parameters,
                                               TV_Services->CpuMemId, received - TV_CONFIG_PARAMETERS_OFFSET));
      return;
    case TV_CONFIG_ROW_DONE: {
      // A command done at once whose block names nothing it knows is refused as an unknown code
      // is: its status stays in the ring.
      const uint32_t done = row->Done(block, received);
      if (done == TV_STATUS_UNKNOWN_WRITE_COMMAND)
        Refuse(command, generation, done);
      else
        CompleteNow(command, done);
      return;
    }
    case TV_CONFIG_ROW_DONE_REPORT:
      CompleteNow(command, TV_STATUS_SUCCESS);
      TV_ReportMemoryLeaks();  // after the command's own memory went back
      return;
    case TV_CONFIG_ROW_CONTROLLER: {
      const TV_ControllerRecord* controller = ControllerOf(block);
      if (!controller) {  // no such controller: nothing is sent
        command->Status = TV_STATUS_SUCCESS;
        command->State = row->FinishState;
        TV_ScheduleCallback(command);
        return;
      }
      if (!row->Handler) {
        Refuse(command, generation, TV_STATUS_UNKNOWN_WRITE_COMMAND);
        return;
      }
      command->Handle = TV_HANDLE_CONTROL;
      command->DeviceKey = controller->Index;
      command->Route = controller->SubId;
      StartHandler(command, row->FinishState, row->Handler);
      return;
    }
    case TV_CONFIG_ROW_HANDLER:
      StartHandler(command, row->FinishState, row->Handler);
      return;
    default:
      command->Flags &= TV_IOC_4K;
      TV_ConfigStartPausedCommand(command, row);
      return;
  }
}

// ---- Post-configuration check and finish -------------------------------------------------------

// The lock is taken only to wait for earlier holders, with the adapter paused meanwhile.
void PostCheckLock(TV_IOC* command) {
  // The command's status waits in the block's reserved word, which nothing reads; only writes
  // come here.
  if (TV_CONFIG_COMMAND* block = Block(command)) block->Reserved = command->Status;
  command->lockCode = kPostCheckLockCode;
  command->PathFlags |= TV_PATH_ADAPTER_PAUSE_WANTED;
  command->State = TV_CONFIG_POST_CHECK_RELEASE;
  TV_GetConfigWriteLock(command, 1);
}

void PostCheckRelease(TV_IOC* command) {
  TV_ReleaseConfigWriteLock(command, kPostCheckReleaseCode);
  command->State = TV_CONFIG_POST_CHECK_DONE;
  if (TV_TaskShutdownActive) {
    TV_ScheduleCallback(command);
    return;
  }
  TV_CheckRebuildAll(command);
}

void PostCheckRebuilt(TV_IOC* command) {
  // The rebuild check leaves the command's status alone unless it ran out of memory.
  const TV_CONFIG_COMMAND* block = Block(command);
  if (block && command->Status != TV_STATUS_NO_MEMORY) command->Status = block->Reserved;
  command->State = 148;  // any finish state of a command with a block
  TV_CoreConfigIo(command);
}

void Finish(TV_IOC* command) {
  TV_IOC* request = RequestOf(command);
  if (command->Flags & TV_IOC_4K) {
    request->Flags |= TV_IOC_4K;
    request->SavedFlags |= TV_IOC_4K;
  }
  const TV_CONFIG_COMMAND* block = Block(command);
  // A write's ring entry goes under its own generation, even when another block was decoded since.
  const uint64_t generation = block ? block->GenerationNumber : TV_LastConfigGeneration;
  const uint32_t status = command->Status;
  FreeBlock(command);
  FreeReadRequest(command);
  if (TV_ConfigTakeResumeAtFinish(command)) {
    command->Callback = TV_ConfigResumeStorPort;
    TV_ScheduleDelay(command, kResumeDelayMs);
  } else {
    TV_FreeIoc(command);
  }
  RestoreRequest(request, status);
  if (status != TV_STATUS_SUCCESS) TV_ConfigRecordWriteStatus(generation, status);
  request->Callback(request);
}

bool IsFinishState(uint32_t state) {
  return (state >= 113 && state <= 125) || state == 139 || state == 140 || state == 141 || state == 144 ||
         state == 145 || state == 148 || state == 150 || state == 154;
}

}  // namespace

void TV_CoreConfigIo(TV_IOC* ioc) {
  const uint32_t state = ioc->State;
  if (state < TV_CONFIG_STATE_START || state > TV_CONFIG_STATE_LAST) return;
  switch (state) {
    case TV_CONFIG_STATE_START:
      Entry(ioc);
      return;
    case TV_CONFIG_FINISH_GET_IOC:
      DispatchTransfer(ioc);
      return;
    case TV_CONFIG_ASSEMBLE_CONFIG_HANDLES:
      AssembleChannelId(ioc);
      return;
    case TV_CONFIG_FINISH_DMA:
      ReplyMoved(ioc);
      return;
    case TV_CONFIG_TRANSFER_WRITE_COMMAND:
      TransferWrite(ioc);
      return;
    case TV_CONFIG_DECODE_WRITE_COMMAND:
      DecodeWrite(ioc);
      return;
    case TV_CONFIG_POST_CHECK_LOCK:
      PostCheckLock(ioc);
      return;
    case TV_CONFIG_POST_CHECK_RELEASE:
      PostCheckRelease(ioc);
      return;
    case TV_CONFIG_POST_CHECK_DONE:
      PostCheckRebuilt(ioc);
      return;
    default:
      break;
  }
  if (IsFinishState(state)) {
    Finish(ioc);
    return;
  }
  // A reply's fill state belongs to the read command the command IOC carries.
  const void* readRequest = ReadRequestOf(ioc);
  if (!readRequest) return;
  uint32_t code;
  memcpy(&code, readRequest, sizeof code);
  const TV_ConfigReadRow* row = TV_ConfigReadRowOf(code);
  if (row && row->Kind == TV_CONFIG_ROW_REPLY && row->State == state) FillReply(ioc, row);
}

uint32_t TV_ConfigWrittenBytes(const TV_IOC* command) {
  uint32_t bytes = command->SgList.EntryCount ? command->SgList.Entries[0].Length : 0;
  const TV_IOC* carrier = command->pParent;
  if (carrier && (carrier->Flags & TV_IOC_WRITE)) {
    const uint64_t received = uint64_t{carrier->SectorCount} * SectorBytes(carrier);
    if (received < bytes) bytes = static_cast<uint32_t>(received);
  }
  return bytes;
}

void TV_ConfigResumeStorPort(TV_IOC* ioc) {
  if (TV_HW_CMN_Adapter.ResumeAdapter) TV_HW_CMN_Adapter.ResumeAdapter(0);
  TV_FreeIoc(ioc);
}
