// Controller commands: the management writes that go to a controller as they stand (9 drive-error
// injection, 37 controller firmware, 41 controller check, 49 controller command, 50 drive
// firmware), and the core's own controller commands, a command block in a request's data. Each
// reaches the management device of its route's bus through the controller write path; a route
// whose bus is not one with a routine is refused with 36 there and nothing is sent.
// Forwarder states, in the order they run: start (copy of the block, one child) -> lock -> the
// controller write on the child -> back (the lock given up, child and copy freed, the command
// resumed with the child's status).
// Command from a buffer: start (one child with a 16 KiB buffer) -> the request's data copied in ->
// the block sent -> back (buffer and child freed, the caller resumed).
#include <cstring>

#include "tv/array_management.h"
#include "tv/config_packet.h"
#include "tv/discovery.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/write_lock.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kLockCode = 2652, kReleaseLine = 2753;
constexpr uint32_t kInjectRouteAt = 34, kFirmwareIdAt = 32, kDriveKeyAt = 32, kDriveHandleAt = 40, kDriveRouteAt = 42;
constexpr uint32_t kBlockBytes = 16384;

struct ForwardWork {
  TV_MgmtCaller Caller;
  TV_IOC* Child;
  uint8_t Block[kBlockBytes];
};

ForwardWork* WorkOf(TV_IOC* command) { return static_cast<ForwardWork*>(command->pCallArgs); }

template <typename T>
T Read(const uint8_t* block, uint32_t at) {
  T v;
  memcpy(&v, block + at, sizeof v);
  return v;
}

void ForwardBack(TV_IOC* child);

void ForwardEnd(TV_IOC* command, uint32_t status) {
  ForwardWork* w = WorkOf(command);
  if (w->Child) TV_FreeIoc(w->Child);
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w);
  TV_ReleaseConfigWriteLock(command, kReleaseLine);
  TV_MgmtReturnToCaller(command, caller, status);
}

// Where the block goes: the u16 route of write 9's block, the controller record of write 37's
// controller ID, or the key the processor gave the command (41, 49, 50).
void Aim(TV_IOC* child, const TV_IOC* command, const uint8_t* block) {
  child->Handle = TV_HANDLE_CONTROL;
  child->DeviceKey = command->DeviceKey;
  child->Route = command->Route;
  switch (Read<int32_t>(block, 0)) {
    case TV_CMD_INJECT_DRIVE_ERROR:
      child->Route = Read<uint16_t>(block, kInjectRouteAt);
      child->DeviceKey = uint64_t{child->Route} << 16;
      break;
    case TV_CMD_UPDATE_CONTROLLER_FIRMWARE: {
      const uint64_t id = Read<uint64_t>(block, kFirmwareIdAt);
      child->DeviceKey = 0;
      child->Route = 0;  // no such controller: no bus, refused
      for (uint32_t i = 0; i < TV_ControllerRecordCount && i < TV_MAX_CONTROLLER_RECORDS; i++)
        if (TV_ControllerRecords[i].ControllerId == id) {
          child->DeviceKey = TV_ControllerRecords[i].Index | uint64_t{TV_ControllerRecords[i].SubId} << 16;
          child->Route = TV_ControllerRecords[i].SubId;
          break;
        }
      break;
    }
    default:
      break;
  }
}

void ForwardLocked(TV_IOC* command) {
  ForwardWork* w = WorkOf(command);
  TV_IOC* child = w->Child;
  child->pParent = command;
  child->Flags2 = command->Flags2;
  child->Flags = 0;
  child->Status = TV_STATUS_SUCCESS;
  Aim(child, command, w->Block);
  child->SgList = TV_SglSegment{};
  child->SgList.EntryCount = 1;
  child->SgList.MemId = TV_Services->CpuMemId;
  child->SgList.Entries[0] = {reinterpret_cast<uint64_t>(w->Block), kBlockBytes, 0};
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  child->Callback = ForwardBack;
  TV_ControllerWriteCommand(child);
}

void ForwardGotChild(TV_IOC* command) {
  command->lockCode = kLockCode;
  command->Callback = ForwardLocked;
  TV_GetConfigWriteLock(command, 1);
}

void ForwardBack(TV_IOC* child) {
  TV_IOC* command = child->pParent;
  const uint32_t status = child->Status;
  child->SgList = TV_SglSegment{};  // the block is the work record's
  ForwardEnd(command, status);
}

}  // namespace

void TV_ForwardControllerCommand(TV_IOC* command) {
  const auto* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  auto* w = block ? static_cast<ForwardWork*>(TV_MALLOC(sizeof(ForwardWork))) : nullptr;
  if (!w) {
    command->Status = block ? TV_STATUS_NO_MEMORY : TV_STATUS_INVALID_REQUEST;
    command->Callback(command);
    return;
  }
  memset(w, 0, sizeof *w);
  // A block of a management write is 64 KiB, zero past what was written: 16 KiB of it go.
  TV_Services->OsMemCopy(w->Block, block, TV_Services->CpuMemId, command->SgList.MemId, kBlockBytes);
  if (Read<int32_t>(w->Block, 0) == TV_CMD_UPDATE_DRIVE_FIRMWARE) {
    command->DeviceKey = Read<uint16_t>(w->Block, kDriveHandleAt) | uint64_t{Read<uint16_t>(w->Block, kDriveRouteAt)} << 16;
    command->Route = Read<uint16_t>(w->Block, kDriveRouteAt);
  }
  w->Caller = TV_MgmtParkCaller(command, w, ForwardGotChild);
  TV_GetIocs(command, &w->Child, 1);
}

// ---- The core's controller commands -------------------------------------------------------------

namespace {

void BlockSent(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  const uint32_t status = child->Status;
  TV_FreeIocBuffers(child);
  TV_FreeIoc(child);
  ioc->Status = status;
  ioc->Callback(ioc);
}

// The data is in the buffer, zero behind it: the block goes as the caller laid it out.
void DataCopied(TV_IOC* child) {
  if (child->Status != TV_STATUS_SUCCESS) {
    BlockSent(child);
    return;
  }
  const uint32_t bytes = child->SectorCount * ((child->Flags & TV_IOC_4K) ? 4096u : 512u);
  auto* buffer = reinterpret_cast<uint8_t*>(child->SgList.Entries[0].Address);
  if (bytes < child->SgList.Entries[0].Length)
    TV_Services->OsMemZero(buffer + bytes, child->SgList.MemId, child->SgList.Entries[0].Length - bytes);
  child->Callback = BlockSent;
  TV_SendControllerCommandBlock(child);
}

void BufferGranted(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_SglSegment* source = ioc->pSgSegment ? ioc->pSgSegment : &ioc->SgList;
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = DataCopied;
  TV_MemMoveList(child, &child->SgList, 0, 0, source, ioc->SgIndex, ioc->SgOffset, ioc->SectorCount);
}

void ChildGranted(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  ioc->Callback = ioc->SavedCallback;
  child->pParent = ioc;
  child->DeviceKey = ioc->DeviceKey;
  child->Handle = ioc->Handle;
  child->Route = ioc->Route;
  child->Flags = ioc->Flags & TV_IOC_4K;
  child->Flags2 = TV_IOC2_OWNS_BUFFERS;
  child->SectorCount = ioc->SectorCount;
  child->Lba = ioc->Lba;
  child->SgList = TV_SglSegment{};
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  child->Callback = BufferGranted;
  TV_GetDataMemoryBlocking(child, &child->SgList, 1, 0, nullptr);
}

}  // namespace

void TV_SendControllerCommandBlock(TV_IOC* ioc) {
  ioc->Handle = TV_HANDLE_CONTROL;
  TV_ControllerWriteCommand(ioc);
}

void TV_ControllerCommandFromBuffer(TV_IOC* ioc) {
  ioc->SavedCallback = ioc->Callback;
  ioc->Callback = ChildGranted;
  ioc->pGrantedIoc[1] = nullptr;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}
