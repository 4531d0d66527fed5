// Data and raw pass-through commands of the management application: one disk or controller,
// bypassing the arrays. Read 4120 returns the block write 43 stored; read 4121 and write 44 read
// and write inside the reserved metadata area of a disk; read 4117 asks a controller for its
// firmware image; read 4116 returns the controller layer's SMART and pass-through result; reads
// 4124 and 4125 run a raw drive command with data in or out and answer with its status, result
// word and sense in the read's own buffer.
// Each handler runs on the command IOC and one transfer IOC: work record and transfer IOC taken ->
// request checked -> transfer buffers -> the disk or controller I/O -> the move to or from the
// application -> clean-up, which gives back everything taken and resumes the command at its
// finish state with the command's status.
#include <cstring>

#include "hw/common.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/write_lock.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kReadLimitBytes = 128u << 10;
constexpr uint32_t kSmartResultBytes = 16u << 10;
constexpr uint32_t kSmartBlockBytes = 64u << 10;
constexpr uint32_t kSmartLock = 5401, kSmartRelease = 5525;
constexpr uint32_t kReadPassThrough = 4115;

// Write 44's parameters in its command block.
constexpr uint32_t kWriteDiskAt = 32, kWriteLbaAt = 48, kWriteCountAt = 56, kWriteOffsetAt = 60;
// Read 4121's and 4117's fields in the read request.
constexpr uint32_t kRequestIdAt = 4, kReadLbaAt = 20, kReadCountAt = 28;

uint32_t SectorBytes(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096u : 512u; }

template <typename T>
T Field(const uint8_t* block, uint32_t offset) {
  T value;
  memcpy(&value, block + offset, sizeof value);
  return value;
}

struct PassWork {
  TV_IOC* Command;
  TV_IOC* Transfer;
  TV_MgmtCaller Caller;   // its argument word is the registered read request of a read
  const uint8_t* Request; // the read request, or write 44's command block
  uint32_t Code;
  uint32_t Sectors;       // moved between the transfer buffers and the application, in the transfer's sectors
  uint32_t Status;        // of the work, passed on unless a later step fails
  uint32_t Locked;
  uint8_t* Block;         // 4116: where the controller layer's result lands
  TV_SglSegment List;     // a list of one block (the stored block, the SMART result)
  uint8_t ControllerRequest[TV_MGMT_READ_REQUEST_BYTES];
  // Raw commands: the drive kind, the data's bytes and offset in the read, the command blocks the
  // controller layer takes, and the sense data it brings back.
  uint32_t IsNVMe;
  uint32_t DataBytes, DataOffset;
  TV_HW_AtaCommandBlock Ata;
  TV_HW_NVMeRawCommand NVMe;
  uint8_t Sense[18];
};

// The work record rides on the command: the transfer's own argument word belongs to the services
// it calls.
PassWork* WorkOf(TV_IOC* transfer) { return static_cast<PassWork*>(transfer->pParent->pCallArgs); }

// The transfer IOC's buffers, the transfer IOC, the block and the work record go back; the command
// resumes at its finish state.
void Finish(PassWork* w, uint32_t status) {
  TV_IOC* command = w->Command;
  if (TV_IOC* transfer = w->Transfer) {
    if (w->Locked) TV_ReleaseConfigWriteLock(transfer, kSmartRelease);
    if (transfer->SgList.BufferKind == TV_SGL_KIND_POOL) TV_FreeSglCacheBuffers(&transfer->SgList);
    TV_FreeIoc(transfer);
  }
  if (w->Block) TV_FREE(w->Block);
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w);
  TV_MgmtReturnToCaller(command, caller, status);
}

void FinishWithTransferStatus(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  Finish(w, transfer->Status != TV_STATUS_SUCCESS ? transfer->Status : w->Status);
}

void Refuse(TV_IOC* command, uint32_t status) {
  command->Status = status;
  command->Callback(command);
}

// The work record and the transfer IOC; `granted` runs on the command once the IOC is there.
void Begin(TV_IOC* command, uint32_t code, const uint8_t* request, TV_IocCallback granted) {
  auto* w = static_cast<PassWork*>(TV_MALLOC(sizeof(PassWork)));
  if (!w) {
    Refuse(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w, 0, sizeof *w);
  w->Command = command;
  w->Request = request;
  w->Code = code;
  w->Status = TV_STATUS_SUCCESS;
  w->Caller = TV_MgmtParkCaller(command, w, granted);
  TV_GetIocs(command, &w->Transfer, 1);
}

TV_IOC* TakeTransfer(TV_IOC* command) {
  PassWork* w = static_cast<PassWork*>(command->pCallArgs);
  TV_IOC* transfer = w->Transfer;
  transfer->pParent = command;
  transfer->Status = TV_STATUS_SUCCESS;
  transfer->Flags = transfer->Flags2 = transfer->PathFlags = 0;
  transfer->Handle = transfer->Route = 0;
  transfer->DeviceKey = 0;
  transfer->Lba = 0;
  transfer->SectorCount = 0;
  transfer->SgList = TV_SglSegment{};
  transfer->pSgSegment = &transfer->SgList;
  transfer->SgIndex = transfer->SgOffset = 0;
  return transfer;
}

// Buffers for `bytes` in the transfer's list; `next` runs on the transfer once they are there.
void ReserveBuffers(TV_IOC* transfer, uint64_t bytes, TV_IocCallback next) {
  transfer->Callback = next;
  const uint32_t buffers = static_cast<uint32_t>((bytes + TV_BUFFER_BYTES - 1) / TV_BUFFER_BYTES);
  TV_GetDataMemoryBlocking(transfer, &transfer->SgList, buffers ? buffers : 1, 0, nullptr);
}

// The transfer's sectors go into the application's read at its cursor; then the clean-up.
void MoveIntoRead(TV_IOC* transfer, TV_SglSegment* source, uint32_t sectors) {
  TV_IOC* command = transfer->pParent;
  transfer->Callback = FinishWithTransferStatus;
  TV_MemMoveList(transfer, command->pSgSegment, command->SgIndex, command->SgOffset, source, 0, 0, sectors);
}

uint64_t ReadBytesOf(const TV_IOC* command) { return uint64_t{command->SectorCount} * SectorBytes(command); }

// Reads longer than 128 KiB are refused before anything is taken.
bool ReadTooLong(TV_IOC* command) {
  if (ReadBytesOf(command) <= kReadLimitBytes) return false;
  Refuse(command, TV_STATUS_READ_TOO_LONG);
  return true;
}

// A one-entry list over a block of the core's heap.
TV_SglSegment* BlockList(PassWork* w, void* block, uint32_t bytes) {
  w->List = TV_SglSegment{};
  w->List.EntryCount = 1;
  w->List.MemId = TV_Services->CpuMemId;
  w->List.Entries[0] = {reinterpret_cast<uint64_t>(block), bytes, 0};
  return &w->List;
}

// ---- 4120: the stored block ------------------------------------------------------------------------

void StoredBlockMoved(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  // Forgotten only once the application has it: a failed move keeps it for the next read.
  if (transfer->Status == TV_STATUS_SUCCESS && TV_StoredRequestBlock) {
    TV_FREE(TV_StoredRequestBlock);
    TV_StoredRequestBlock = nullptr;
    TV_StoredRequestBytes = 0;
  }
  Finish(w, transfer->Status);
}

void StoredBlockGranted(TV_IOC* command) {
  PassWork* w = static_cast<PassWork*>(command->pCallArgs);
  TV_IOC* transfer = TakeTransfer(command);
  transfer->Flags = TV_IOC_READ | (command->Flags & TV_IOC_4K);
  if (!TV_StoredRequestBlock) {
    Finish(w, TV_STATUS_FAILED);
    return;
  }
  const uint32_t sector = SectorBytes(command);
  const uint32_t stored = TV_StoredRequestBytes / sector;
  // A read that cannot take the whole block gets nothing and the block stays.
  if (command->SectorCount < stored) {
    Finish(w, TV_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  if (stored == 0) {
    StoredBlockMoved(transfer);
    return;
  }
  transfer->Callback = StoredBlockMoved;
  TV_MemMoveList(transfer, command->pSgSegment, command->SgIndex, command->SgOffset,
                 BlockList(w, TV_StoredRequestBlock, stored * sector), 0, 0, stored);
}

// ---- 4121 and write 44: the metadata area of a disk -----------------------------------------------

// The disk and the range of a metadata transfer on the transfer IOC: 1, or the refusal.
uint32_t AimAtDisk(TV_IOC* transfer, uint64_t id, uint64_t lba, uint32_t count, uint32_t direction) {
  const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead ? TV_FindPhysicalDeviceById(id) : nullptr;
  if (!disk) return TV_STATUS_REFUSED;
  transfer->DeviceKey = TV_DiskIocKey(disk);
  transfer->Lba = lba;
  transfer->SectorCount = count;
  transfer->Flags = direction | (disk->Is4K == 1 ? TV_IOC_4K : 0);
  return TV_STATUS_SUCCESS;
}

void MetadataRead(TV_IOC* transfer) {
  if (transfer->Status != TV_STATUS_SUCCESS) {
    FinishWithTransferStatus(transfer);
    return;
  }
  MoveIntoRead(transfer, &transfer->SgList, transfer->SectorCount);
}

void MetadataReadBuffers(TV_IOC* transfer) {
  transfer->Callback = MetadataRead;
  TV_MetadataAreaIo(transfer);
}

void MetadataReadGranted(TV_IOC* command) {
  PassWork* w = static_cast<PassWork*>(command->pCallArgs);
  TV_IOC* transfer = TakeTransfer(command);
  const uint32_t count = Field<uint32_t>(w->Request, kReadCountAt);
  const uint32_t status = AimAtDisk(transfer, Field<uint64_t>(w->Request, kRequestIdAt),
                                    Field<uint64_t>(w->Request, kReadLbaAt), count, TV_IOC_READ);
  if (status != TV_STATUS_SUCCESS) {
    Finish(w, status);
    return;
  }
  if (count == 0) {
    Finish(w, TV_STATUS_INVALID_REQUEST);
    return;
  }
  // The sectors must fit the read that takes them.
  const uint64_t bytes = uint64_t{count} * SectorBytes(transfer);
  if (bytes > ReadBytesOf(command)) {
    Finish(w, TV_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  ReserveBuffers(transfer, bytes, MetadataReadBuffers);
}

void MetadataWriteFilled(TV_IOC* transfer) {
  if (transfer->Status != TV_STATUS_SUCCESS) {
    FinishWithTransferStatus(transfer);
    return;
  }
  transfer->Callback = FinishWithTransferStatus;
  TV_MetadataAreaIo(transfer);
}

// The data come from the received block, from their offset on.
void MetadataWriteBuffers(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  TV_IOC* command = w->Command;
  transfer->Callback = MetadataWriteFilled;
  TV_MemMoveList(transfer, &transfer->SgList, 0, 0, &command->SgList, 0, Field<uint32_t>(w->Request, kWriteOffsetAt),
                 transfer->SectorCount);
}

void MetadataWriteGranted(TV_IOC* command) {
  PassWork* w = static_cast<PassWork*>(command->pCallArgs);
  TV_IOC* transfer = TakeTransfer(command);
  const uint32_t count = Field<uint32_t>(w->Request, kWriteCountAt);
  const uint32_t offset = Field<uint32_t>(w->Request, kWriteOffsetAt);
  const uint32_t status = AimAtDisk(transfer, Field<uint64_t>(w->Request, kWriteDiskAt),
                                    Field<uint64_t>(w->Request, kWriteLbaAt), count, TV_IOC_WRITE);
  if (status != TV_STATUS_SUCCESS) {
    Finish(w, status);
    return;
  }
  // Only what the write carried can be written: the count and offset must lie inside it.
  const uint64_t bytes = uint64_t{count} * SectorBytes(transfer);
  if (count == 0 || offset > TV_ConfigWrittenBytes(command) || bytes > TV_ConfigWrittenBytes(command) - offset) {
    TV_PRINT("TV_WritePhysicalDevice: %d sectors at offset %d do not fit the block\n", count, offset);
    Finish(w, TV_STATUS_INVALID_REQUEST);
    return;
  }
  ReserveBuffers(transfer, bytes, MetadataWriteBuffers);
}

// ---- 4117: controller firmware --------------------------------------------------------------------

void FirmwareRead(TV_IOC* transfer) {
  if (transfer->Status != TV_STATUS_SUCCESS) {
    FinishWithTransferStatus(transfer);
    return;
  }
  MoveIntoRead(transfer, &transfer->SgList, transfer->SectorCount);
}

// The controller layer sends no image: the read gets zeros, not what the buffers held before.
void FirmwareBuffers(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  for (uint32_t i = 0; i < transfer->SgList.EntryCount; i++)
    TV_Services->OsMemZero(reinterpret_cast<void*>(transfer->SgList.Entries[i].Address), transfer->SgList.MemId,
                           transfer->SgList.Entries[i].Length);
  transfer->pCallArgs = w->ControllerRequest;
  transfer->Callback = FirmwareRead;
  TV_ControllerReadCommand(transfer);
}

void FirmwareGranted(TV_IOC* command) {
  PassWork* w = static_cast<PassWork*>(command->pCallArgs);
  TV_IOC* transfer = TakeTransfer(command);
  const uint64_t id = Field<uint64_t>(w->Request, kRequestIdAt);
  const TV_ControllerRecord* controller = nullptr;
  for (uint32_t i = 0; i < TV_ControllerRecordCount && i < TV_MAX_CONTROLLER_RECORDS; i++)
    if (TV_ControllerRecords[i].ControllerId == id) controller = &TV_ControllerRecords[i];
  if (!controller) {
    Finish(w, TV_STATUS_NO_CONTROLLER);
    return;
  }
  memcpy(w->ControllerRequest, w->Request, TV_READ_REQUEST_BYTES);
  transfer->Handle = TV_HANDLE_CONTROL;
  transfer->DeviceKey = controller->Index;
  transfer->Route = controller->SubId;
  transfer->SectorCount = command->SectorCount;
  transfer->Flags = TV_IOC_READ | (command->Flags & TV_IOC_4K);
  ReserveBuffers(transfer, ReadBytesOf(command), FirmwareBuffers);
}

// ---- 4116: SMART log data -------------------------------------------------------------------------

void SmartMoved(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  Finish(w, transfer->Status != TV_STATUS_SUCCESS ? transfer->Status : w->Status);
}

// As much of the result as the read holds; a read that holds less is told so.
void SmartRead(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  TV_IOC* command = w->Command;
  if (transfer->Status != TV_STATUS_SUCCESS) {
    Finish(w, transfer->Status);
    return;
  }
  const uint32_t sector = SectorBytes(command);
  const uint32_t result = kSmartResultBytes / sector;
  uint32_t sectors = result;
  if (command->SectorCount < result) {
    sectors = command->SectorCount;
    w->Status = TV_STATUS_BUFFER_TOO_SMALL;
  }
  if (sectors == 0) {
    Finish(w, w->Status);
    return;
  }
  transfer->Flags = TV_IOC_READ | (command->Flags & TV_IOC_4K);
  transfer->Callback = SmartMoved;
  TV_MemMoveList(transfer, command->pSgSegment, command->SgIndex, command->SgOffset, BlockList(w, w->Block, sectors * sector),
                 0, 0, sectors);
}

// Under the lock: the pass-through result of the management device of bus 1.
void SmartLocked(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  TV_IOC* command = w->Command;
  w->Locked = 1;
  uint32_t code = kReadPassThrough;
  memcpy(w->ControllerRequest, &code, sizeof code);
  transfer->Handle = TV_HANDLE_CONTROL;
  transfer->Route = 1;
  transfer->Flags = TV_IOC_READ | (command->Flags & TV_IOC_4K);
  transfer->SectorCount = kSmartResultBytes / SectorBytes(command);
  transfer->SgList = *BlockList(w, w->Block, kSmartResultBytes);
  transfer->pSgSegment = &transfer->SgList;
  transfer->SgIndex = transfer->SgOffset = 0;
  transfer->pCallArgs = w->ControllerRequest;
  transfer->Callback = SmartRead;
  TV_ControllerReadCommand(transfer);
}

void SmartGranted(TV_IOC* command) {
  PassWork* w = static_cast<PassWork*>(command->pCallArgs);
  TV_IOC* transfer = TakeTransfer(command);
  w->Block = static_cast<uint8_t*>(TV_MALLOC(kSmartBlockBytes));
  if (!w->Block) {
    Finish(w, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w->Block, 0, kSmartBlockBytes);
  transfer->lockCode = kSmartLock;
  transfer->PathFlags |= TV_PATH_ADAPTER_PAUSE_WANTED;
  transfer->Callback = SmartLocked;
  TV_GetConfigWriteLock(transfer, 1);
}

// ---- 4124 and 4125: raw drive commands ------------------------------------------------------------

// Read request fields of a raw command.
constexpr uint32_t kRawAtaAt = 20, kRawNVMeAt = 56, kRawLengthAt = 44, kRawTimeoutAt = 48, kRawOffsetAt = 52,
                   kRawFlagByteAt = 121;
constexpr uint32_t kAtaCommandBytes = 20, kSenseBytes = 18, kReplyBytes = 8;
constexpr uint8_t kRawAdminQueue = 0x1;  // flag byte: an NVMe command of the admin queue

bool IsDataIn(const PassWork* w) { return w->Code == TV_CMD_PHYSICAL_DEVICE_COMMAND_IN; }

// Bytes into the read `at` bytes from its cursor, inside its first buffer entry; false when that
// entry holds less.
bool PutIntoRead(TV_IOC* command, uint32_t at, const void* from, uint32_t bytes) {
  TV_SglSegment* list = command->pSgSegment;
  if (!list || command->SgIndex >= list->EntryCount) return false;
  const TV_SglEntry& e = list->Entries[command->SgIndex];
  const uint64_t room = e.Length > command->SgOffset ? e.Length - command->SgOffset : 0;
  if (uint64_t{at} + bytes > room) return false;
  TV_Services->OsMemCopy(reinterpret_cast<uint8_t*>(e.Address) + command->SgOffset + at, from, list->MemId,
                         TV_Services->CpuMemId, bytes);
  return true;
}

// The reply's first words: the raw command's status and its result word.
void RawReply(PassWork* w, uint32_t status, uint32_t result) {
  const uint32_t words[2] = {status, result};
  PutIntoRead(w->Command, 0, words, sizeof words);
}

// An ATA command's ending status and error; an NVMe command's completion dword 0.
uint32_t RawResult(const PassWork* w) {
  if (w->IsNVMe) return w->NVMe.Result;
  return uint32_t{w->Ata.ReturnedTaskFile[2]} | uint32_t{w->Ata.ReturnedTaskFile[3]} << 8;
}

// The position of the data in the read: `DataOffset` bytes past its cursor.
bool DataPosition(PassWork* w, TV_SglPosition* at) {
  TV_IOC* command = w->Command;
  return TV_SgFindPosition(command->pSgSegment, w->DataOffset, command->SgIndex, command->SgOffset, at) != 0;
}

void RawEnd(TV_IOC* transfer) {
  // The raw command's outcome travels in the reply; the command itself succeeded.
  PassWork* w = WorkOf(transfer);
  Finish(w, transfer->Status == TV_STATUS_SUCCESS ? TV_STATUS_SUCCESS : transfer->Status);
}

void RawDone(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  TV_IOC* command = w->Command;
  const uint32_t status = transfer->Status;
  RawReply(w, status, RawResult(w));
  if (status != TV_STATUS_SUCCESS) {
    // Sense data go where the application can take them whole, or nowhere.
    if (transfer->Flags & TV_IOC_SENSE_VALID) PutIntoRead(command, IsDataIn(w) ? w->DataOffset : kReplyBytes, w->Sense, kSenseBytes);
    Finish(w, TV_STATUS_SUCCESS);
    return;
  }
  TV_SglPosition at;
  if (!IsDataIn(w) || w->Sectors == 0 || !DataPosition(w, &at)) {
    Finish(w, TV_STATUS_SUCCESS);
    return;
  }
  transfer->Flags = TV_IOC_READ | (command->Flags & TV_IOC_4K);
  transfer->Status = TV_STATUS_SUCCESS;
  transfer->Callback = RawEnd;
  TV_MemMoveList(transfer, at.Segment, at.Index, at.Offset, &transfer->SgList, 0, 0, w->Sectors);
}

// The command as the drive takes it: an ATA command for a SATA disk, an NVMe command for an NVMe disk.
void RawStart(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  if (transfer->Status != TV_STATUS_SUCCESS) {  // the data to send could not be had
    RawReply(w, transfer->Status, 0);
    Finish(w, TV_STATUS_SUCCESS);
    return;
  }
  const uint32_t direction = IsDataIn(w) ? TV_IOC_READ : TV_IOC_WRITE;
  transfer->Flags = direction | TV_IOC_RAW_QUEUE | (w->IsNVMe ? TV_IOC_RAW_ANSWER : 0);
  transfer->SectorCount = w->DataBytes;
  transfer->Timeout = Field<uint32_t>(w->Request, kRawTimeoutAt);
  transfer->StartTick = 0;
  if (w->IsNVMe) {
    memcpy(w->NVMe.Command, w->Request + kRawNVMeAt, sizeof w->NVMe.Command);
    w->NVMe.pSense = w->Sense;
    w->NVMe.SenseLength = kSenseBytes;
    transfer->pHwCommandBlock = &w->NVMe;
    transfer->HwQueueSelector = (w->Request[kRawFlagByteAt] & kRawAdminQueue) ? 0 : 1;
  } else {
    memcpy(w->Ata.TaskFile, w->Request + kRawAtaAt, sizeof w->Ata.TaskFile);  // the FIS's last word is reserved
    w->Ata.pSense = w->Sense;
    w->Ata.SenseLength = kSenseBytes;
    transfer->pHwCommandBlock = &w->Ata;
  }
  transfer->Status = TV_STATUS_SUCCESS;
  transfer->Callback = RawDone;
  TV_StartRawIo(transfer);
}

// Data out come from the read's own buffer, from the data offset on.
void RawBuffers(TV_IOC* transfer) {
  PassWork* w = WorkOf(transfer);
  TV_SglPosition at;
  if (IsDataIn(w) || w->Sectors == 0) {
    RawStart(transfer);
    return;
  }
  if (!DataPosition(w, &at)) {
    transfer->Status = TV_STATUS_INVALID_REQUEST;
    RawStart(transfer);
    return;
  }
  transfer->Flags = TV_IOC_WRITE | (w->Command->Flags & TV_IOC_4K);
  transfer->Callback = RawStart;
  TV_MemMoveList(transfer, &transfer->SgList, 0, 0, at.Segment, at.Index, at.Offset, w->Sectors);
}

void RawGranted(TV_IOC* command) {
  PassWork* w = static_cast<PassWork*>(command->pCallArgs);
  TV_IOC* transfer = TakeTransfer(command);
  const uint32_t zero[2] = {0, 0};
  // Without room for the reply nothing can be told: nothing is sent.
  if (!PutIntoRead(command, 0, zero, sizeof zero)) {
    Finish(w, TV_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  const TV_CorePhysicalDevice* disk =
      TV_PhysicalDeviceList.pHead ? TV_FindPhysicalDeviceById(Field<uint64_t>(w->Request, kRequestIdAt)) : nullptr;
  if (!disk) {
    RawReply(w, TV_STATUS_REFUSED, 0);
    Finish(w, TV_STATUS_SUCCESS);
    return;
  }
  // The data, in whole sectors of the read, must lie inside the read.
  const uint32_t sector = SectorBytes(command);
  w->DataBytes = Field<uint32_t>(w->Request, kRawLengthAt);
  w->DataOffset = Field<uint32_t>(w->Request, kRawOffsetAt);
  w->Sectors = static_cast<uint32_t>((uint64_t{w->DataBytes} + sector - 1) / sector);
  if (uint64_t{w->DataOffset} + uint64_t{w->Sectors} * sector > ReadBytesOf(command)) {
    TV_PRINT("TV_PhysicalDeviceCommand: %d bytes at offset %d do not fit the read\n", w->DataBytes, w->DataOffset);
    RawReply(w, TV_STATUS_INVALID_REQUEST, 0);
    Finish(w, TV_STATUS_SUCCESS);
    return;
  }
  w->IsNVMe = (disk->DriveFlags & TV_HW_DEV_NVME) != 0;
  transfer->DeviceKey = TV_DiskIocKey(disk);
  transfer->Handle = disk->DeviceHandle;
  transfer->Route = disk->SubId;
  ReserveBuffers(transfer, uint64_t{w->Sectors} * sector, RawBuffers);
}

const uint8_t* ReadRequest(const TV_IOC* command) { return static_cast<const uint8_t*>(command->pCallArgs); }

}  // namespace

void TV_ReadStoredRequestBlock(TV_IOC* command) {
  if (ReadTooLong(command)) return;
  Begin(command, 4120, ReadRequest(command), StoredBlockGranted);
}

void TV_ReadPhysicalDevice(TV_IOC* command) {
  if (ReadTooLong(command)) return;
  Begin(command, TV_CMD_READ_PHYSICAL_DEVICE, ReadRequest(command), MetadataReadGranted);
}

void TV_WritePhysicalDevice(TV_IOC* command) {
  const auto* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  Begin(command, TV_CMD_WRITE_PHYSICAL_DEVICE, block, MetadataWriteGranted);
}

void TV_ReadControllerFirmware(TV_IOC* command) {
  if (ReadTooLong(command)) return;
  Begin(command, TV_CMD_READ_CONTROLLER_FIRMWARE, ReadRequest(command), FirmwareGranted);
}

void TV_GetSmartLogData(TV_IOC* command) { Begin(command, TV_CMD_GET_SMARTLOG_DATA, ReadRequest(command), SmartGranted); }

void TV_PhysicalDeviceCommand(TV_IOC* command) {
  if (ReadTooLong(command)) return;
  const uint8_t* request = ReadRequest(command);
  Begin(command, Field<uint32_t>(request, 0), request, RawGranted);
}
