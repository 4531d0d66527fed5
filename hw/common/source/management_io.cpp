// Management I/O: drive number 0xFFFF is the controller layer's management path. A read at LBA 0
// hands out a channel ID; a write registers a read request under it (opcode 1) or carries one
// command (error injection, rescan, drive commands, restarts, controller queries); the read at
// LBA = channel ID runs the registered request (inventory, pass-through data, controller
// firmware) and removes the channel.
#include <cstring>

#include "common_private.h"
#include "hw/ahci.h"
#include "tv/malloc.h"
#include "tv/periodic.h"

TV_CONFIG_CHANNEL_TABLE TV_HW_CMN_ConfigChannels;
TV_CONFIG_CHANNEL_SLOT TV_HW_CMN_ConfigChannelSlots[TV_HW_CMN_CONFIG_CHANNELS];
uint64_t TV_HW_CMN_InventoryWord;

namespace {

constexpr uint32_t kRequestBytes = TV_CONFIG_COMMAND_BYTES;
constexpr uint32_t kFrameWriteBytes = 16384;
constexpr uint32_t kRescanDelayMs = 1500;
constexpr uint64_t kControllerIdMask = 0xFFFFFFFFFFFFull;
constexpr uint32_t kEventControllerFirmware = 1127;

enum : uint32_t {
  kOpRegister = 1,
  kOpInjection = 9,
  kOpRescan = 16,
  kOpDriveCommand = 29,
  kOpRestartAll = 33,
  kOpControllerFirmware = 37,
  kOpPassThroughData = 38,
  kOpControllerExists = 41,
  kOpControllerCommand = 49,
  kOpDriveFirmware = 50,
};

enum : uint32_t { kInjectClear = 4, kInjectHit = 7, kInjectMarkSector = 8 };

// The first entry of the request's list: where a write's block and a read's small answers live.
struct FirstSegment {
  uint8_t* Address;
  uint32_t Length;
  uint16_t MemId;
};

FirstSegment FirstOf(const TV_IOC* ioc) {
  const TV_SglEntry& entry = ioc->SgList.Entries[0];
  return {reinterpret_cast<uint8_t*>(entry.Address), entry.Length, ioc->SgList.MemId};
}

void Complete(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  TV_HW_CMN_CallBack(ioc);
}

// ---- Read path --------------------------------------------------------------------------------------

void ReadControllerFirmware(TV_IOC* ioc, const uint8_t* request) {
  void* buffer = TV_MALLOC(kFrameWriteBytes);
  if (!buffer) {
    TV_PRINT("TV_HW_CMN_ReadControllerFirmware - cannot allocate memory\n");
    ioc->Status = TV_STATUS_NO_MEMORY;
    return;
  }
  TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerWithId(TV_HW_CMN_Quad(request + 4));
  if (!c) {
    TV_PRINT("TV_HW_CMN_ReadControllerFirmware - Conteroller device not found\n");
    TV_FREE(buffer);
    ioc->Status = TV_HW_STATUS_NO_CONTROLLER;
    return;
  }
  TV_PRINT("TV_HW_CMN_ReadControllerFirmware - Read Controller %d\n", c->Index);
  if (TV_HW_CMN_Word(request + 16) != 0) {
    for (uint32_t retry = 1; retry <= 9; retry++) TV_PRINT("TV_HW_CMN_ReadControllerFirmware - retry - %d\n", retry);
    ioc->Status = TV_HW_STATUS_FIRMWARE_READ_FAILED;
  } else {
    ioc->Status = TV_STATUS_SUCCESS;
  }
  TV_FREE(buffer);
  if (c->Type.Ops.FirmwareReload) c->Type.Ops.FirmwareReload(c->pControllerPrivate, c->FlashTypeIndex);
}

void ReadPath(TV_IOC* ioc, const FirstSegment& first) {
  if (ioc->Lba == 0) {
    if (first.Length < sizeof(uint32_t)) {
      Complete(ioc, TV_HW_STATUS_BAD_READ_BUFFER);
      return;
    }
    const uint32_t channel = TV_ConfigNextChannelId(&TV_HW_CMN_ConfigChannels);
    TV_Services->OsMemCopy(first.Address, &channel, first.MemId, TV_Services->CpuMemId, sizeof channel);
    Complete(ioc, TV_STATUS_SUCCESS);
    return;
  }
  const uint32_t channel = static_cast<uint32_t>(ioc->Lba);
  const uint8_t* request = nullptr;
  for (uint32_t i = 0; channel && i < TV_HW_CMN_ConfigChannels.SlotCount && TV_HW_CMN_ConfigChannels.pSlots; i++) {
    const TV_CONFIG_CHANNEL_SLOT& slot = TV_HW_CMN_ConfigChannels.pSlots[i];
    if (slot.ChannelId == channel) request = static_cast<const uint8_t*>(slot.pRequest);
  }
  if (!request) {
    Complete(ioc, TV_STATUS_UNKNOWN_CHANNEL);
    return;
  }
  switch (TV_HW_CMN_Word(request)) {
    case TV_HW_READ_INVENTORY:
      TV_HW_CMN_InventoryReport(ioc);
      break;
    case TV_HW_READ_PASS_THROUGH:
      TV_HW_CMN_ReturnPassThroughData(ioc);
      break;
    case TV_HW_READ_CONTROLLER_FIRMWARE:
      ReadControllerFirmware(ioc, request);
      break;
    default:
      ioc->Status = TV_STATUS_UNKNOWN_OPCODE;
      break;
  }
  // A collected channel is gone whether or not its read succeeded.
  TV_ConfigChannelRemove(&TV_HW_CMN_ConfigChannels, channel);
  TV_HW_CMN_CallBack(ioc);
}

// ---- Write path -------------------------------------------------------------------------------------

// Error injection on a drive; type 8 marks one sector unreadable on the drive itself and the IOC
// completes with that command. Returns true when the IOC is completed elsewhere.
bool Injection(TV_IOC* ioc, const uint8_t* block) {
  uint16_t number;
  memcpy(&number, block + 32, sizeof number);
  const uint32_t type = TV_HW_CMN_Word(block + 36), lba = TV_HW_CMN_Word(block + 40), count = TV_HW_CMN_Word(block + 44);
  const uint32_t index = TV_HW_CMN_DriveIndex(number);
  if (index >= TV_HW_MAX_DRIVES) {
    ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
    return false;
  }
  TV_HW_PhysicalDrive* entry = &TV_HW_CMN_PhysicalDriveTable[index];
  switch (type) {
    case kInjectClear:
      entry->InjectType = entry->InjectBlock = entry->InjectCount = 0;
      return false;
    case kInjectHit:
      entry->InjectHits++;
      return false;
    case kInjectMarkSector: {
      TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerOfEntry(entry);
      // Only a SATA controller's StartIo knows how to mark a sector; anything else fails once.
      if (!c || c->Kind != TV_HW_KIND_SATA || !c->Type.Ops.StartIo || !entry->Device) {
        ioc->Status = TV_STATUS_FAILED;
        return false;
      }
      ioc->Flags |= TV_IOC_MARK_UNCORRECTABLE;
      ioc->Lba = lba;
      ioc->SectorCount = 1;
      TV_HW_CMN_StartUncorrectableMark(ioc, entry, c);
      return true;
    }
    default:
      entry->InjectBlock = lba;
      entry->InjectCount = count;
      entry->InjectType = type;
      TV_PRINT("set inject dev %u ErrorType %u ErrorCount %u BlockNumber 0x%x\n", number, type, count, lba);
      return false;
  }
}

// The write completes once the table is rebuilt: the rescan that sent it reads the inventory
// and moves its arrays' keys over the new table, never over one that changes after it ended.
bool Rescan(TV_IOC* write) {
  const TV_HW_AdapterCalls& adapter = TV_HW_CMN_Adapter;
  if (adapter.AdapterPaused && adapter.AdapterPaused()) {
    TV_HW_CMN_RescanAll();
    return false;
  }
  if (!TV_IocStack || TV_IocStackTop == 0) {
    TV_HW_CMN_RescanAll();  // no IOC to wait on: the rescan cannot be put off
    return false;
  }
  TV_IOC* ioc = TV_PopIoc(nullptr);
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->pParent = write;
  // Under the interrupt lock the pause waits for the adapter's pause DPC, which runs it, and the
  // resume after the rescan, in the order asked.
  if (adapter.PauseAdapter) adapter.PauseAdapter(0);
  ioc->Callback = TV_HW_CMN_RescanAfterPause;
  TV_ScheduleDelay(ioc, kRescanDelayMs);
  return true;
}

uint32_t RestartAll(void) {
  uint32_t status = TV_STATUS_SUCCESS;
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c) continue;
    if (c->Kind == TV_HW_KIND_NVME) {
      if (!c->pNVMe || !NvmeAdapterControlPowerUp(c->pNVMe)) status = TV_STATUS_UNAVAILABLE;
      c->State = TV_HW_STATE_ACTIVE;
      continue;
    }
    if (c->Type.Ops.Reinit) c->Type.Ops.Reinit(c->pControllerPrivate);
    c->State = TV_HW_STATE_ACTIVE;
  }
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || c->Kind != TV_HW_KIND_SATA) continue;
    if (c->Type.Ops.Start) c->Type.Ops.Start(c->pControllerPrivate, 1);
    if (c->Type.Ops.EnableInterrupts) c->Type.Ops.EnableInterrupts(c->pControllerPrivate, TV_HW_ALL_PORTS);
  }
  return status;
}

uint32_t ControllerExists(const uint8_t* block) {
  const TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerWithId(TV_HW_CMN_Quad(block + 32));
  uint16_t vendor, device;
  memcpy(&vendor, block + 40, sizeof vendor);
  memcpy(&device, block + 44, sizeof device);
  return c && c->VendorId == vendor && c->DeviceId == device ? TV_STATUS_SUCCESS : TV_HW_STATUS_NO_CONTROLLER;
}

uint32_t ControllerCommand(const uint8_t* block) {
  TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerWithId(TV_HW_CMN_Quad(block + 32));
  if (!c || !c->Type.Ops.ControllerCommand) return TV_STATUS_FAILED;
  uint64_t value = TV_HW_CMN_Quad(block + 40);
  return c->Type.Ops.ControllerCommand(c->pControllerPrivate, nullptr, &value) ? TV_STATUS_SUCCESS : TV_STATUS_FAILED;
}

// The frame's 16 KiB request copied out of the caller's buffer.
uint8_t* CopyFrameRequest(const FirstSegment& first) {
  auto* copy = static_cast<uint8_t*>(TV_MALLOC(kFrameWriteBytes));
  if (copy) TV_Services->OsMemCopy(copy, first.Address, TV_Services->CpuMemId, first.MemId, kFrameWriteBytes);
  return copy;
}

uint32_t ControllerFirmware(const FirstSegment& first, const uint8_t* block) {
  const uint32_t length = TV_HW_CMN_Word(block + 48), offset = TV_HW_CMN_Word(block + 64);
  if (offset >= kFrameWriteBytes || length > kFrameWriteBytes - offset) return TV_HW_STATUS_FRAME_OUTSIDE;
  uint8_t* copy = CopyFrameRequest(first);
  if (!copy) return TV_STATUS_NO_MEMORY;
  uint32_t index = 0;
  const uint32_t result = TV_HW_CMN_UpdateControllerFirmware(copy, copy + offset, &index);
  TV_FREE(copy);
  if (result != TV_STATUS_SUCCESS) TV_HW_CMN_PostEvent(kEventControllerFirmware, index, result, 0);
  return result;
}

bool DriveFirmware(TV_IOC* ioc, const FirstSegment& first) {
  uint8_t* copy = CopyFrameRequest(first);
  if (!copy) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    return false;
  }
  const bool handedOn = TV_HW_CMN_DriveFirmwareFrame(ioc, copy);
  TV_FREE(copy);
  return handedOn;
}

void WritePath(TV_IOC* ioc, const FirstSegment& first) {
  // Nothing is read past what the request carries.
  if (first.Length < kRequestBytes) {
    Complete(ioc, TV_STATUS_EMPTY_REQUEST);
    return;
  }
  uint8_t block[kRequestBytes];
  TV_Services->OsMemCopy(block, first.Address, TV_Services->CpuMemId, first.MemId, kRequestBytes);
  const uint32_t opcode = TV_HW_CMN_Word(block);
  if ((opcode == kOpControllerFirmware || opcode == kOpDriveFirmware) && first.Length < kFrameWriteBytes) {
    Complete(ioc, TV_STATUS_EMPTY_REQUEST);
    return;
  }
  ioc->Status = TV_STATUS_SUCCESS;
  switch (opcode) {
    case kOpRegister: {
      const uint32_t channel = TV_HW_CMN_Word(block + 4);
      // 0 marks a free slot: a request under it would never be found again.
      ioc->Status = channel == 0 ? TV_STATUS_UNKNOWN_CHANNEL
                                 : TV_ConfigChannelAdd(&TV_HW_CMN_ConfigChannels, channel, first.Address + 32,
                                                       first.MemId, first.Length - 32);
      break;
    }
    case kOpInjection:
      if (Injection(ioc, block)) return;
      break;
    case kOpRescan:
      if (Rescan(ioc)) return;
      break;
    case kOpDriveCommand:
      TV_HW_CMN_DriveCommand(block, ioc);
      break;
    case kOpRestartAll:
      ioc->Status = RestartAll();
      break;
    case kOpControllerFirmware:
      ioc->Status = ControllerFirmware(first, block);
      break;
    case kOpDriveFirmware:
      if (DriveFirmware(ioc, first)) return;
      break;
    case kOpPassThroughData: {
      const uint32_t bytes = first.Length < TV_HW_PASS_THROUGH_BYTES ? first.Length : TV_HW_PASS_THROUGH_BYTES;
      TV_Services->OsMemCopy(first.Address, TV_HW_CMN_PassThroughBuffer, first.MemId, TV_Services->CpuMemId, bytes);
      break;
    }
    case kOpControllerExists:
      ioc->Status = ControllerExists(block);
      break;
    case kOpControllerCommand:
      ioc->Status = ControllerCommand(block);
      break;
    default:
      ioc->Status = TV_STATUS_UNKNOWN_OPCODE;
      break;
  }
  TV_HW_CMN_CallBack(ioc);
}

}  // namespace

TV_HW_CommonCtrlInfo* TV_HW_CMN_ControllerWithId(uint64_t id) {
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (c && (c->ControllerId & kControllerIdMask) == (id & kControllerIdMask)) return c;
  }
  return nullptr;
}

void TV_HW_CMN_ManagementIo(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_SUCCESS;
  const FirstSegment first = FirstOf(ioc);
  if (!first.Address || first.Length == 0 || ioc->SectorCount == 0 || !TV_Services) {
    Complete(ioc, TV_STATUS_EMPTY_REQUEST);
    return;
  }
  if (ioc->Flags & TV_IOC_READ)
    ReadPath(ioc, first);
  else if (ioc->Flags & TV_IOC_WRITE)
    WritePath(ioc, first);
  else
    Complete(ioc, TV_STATUS_UNKNOWN_OPCODE);
}

