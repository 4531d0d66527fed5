// The bus routine through which every child IOC of the RAID core reaches a physical drive: by the
// drive number (or, for UNMAP, the drive id) to management I/O, to the SATA controller's StartIo
// operation, or to the NVMe driver, directly or by way of the start DPC.
#include "common_private.h"
#include "storport/storport.h"
#include "tv/init.h"

uint32_t TV_HW_CMN_DeviceIoCount;

namespace {

constexpr uint32_t kStatusZeroCount = 6;
constexpr uint32_t kVersionGone = 0xFFFFFFFFu;

void Fail(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  TV_HW_CMN_CallBack(ioc);
}

TV_HW_PhysicalDrive* EntryOfDriveId(uint64_t driveId) {
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++)
    if (TV_HW_CMN_PhysicalDriveTable[i].Device && TV_HW_CMN_PhysicalDriveTable[i].Device->DriveId == driveId)
      return &TV_HW_CMN_PhysicalDriveTable[i];
  return nullptr;
}

// An error injected by management I/O fails a SATA IO that covers the block.
bool Injected(TV_HW_PhysicalDrive* entry, TV_HW_CommonCtrlInfo* controller, TV_IOC* ioc) {
  uint32_t type = entry->InjectType;
  uint64_t block = entry->InjectBlock;
  if (type == 0 || block == 0 || block < ioc->Lba || block - ioc->Lba >= ioc->SectorCount) return false;
  bool read = (ioc->Flags & TV_IOC_READ) != 0;
  bool write = (ioc->Flags & TV_IOC_WRITE) != 0;
  if (!(type == 1 || (type == 2 && read) || (type == 3 && write))) return false;
  // A count of 0 (as management may leave it) injects once; it never wraps to 2^32 - 1 more.
  if (entry->InjectCount > 0) entry->InjectCount--;
  if (entry->InjectCount == 0) {
    entry->InjectType = 0;
    entry->InjectBlock = 0;
  }
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_HW_CMN_PostEvent(read ? 1047 : 1041, controller->Index, entry->Device->Port, 0);
  TV_HW_CMN_PostEvent(1052, static_cast<uint32_t>(ioc->Lba), static_cast<uint32_t>(ioc->Lba >> 32), 0);
  TV_PRINT("Port %d inject %s ERROR, sec=%I64x", entry->Device->Port, read ? "read" : "write", ioc->Lba);
  return true;
}

void RouteNVMe(TV_IOC* ioc, TV_HW_PhysicalDrive* entry, TV_HW_CommonCtrlInfo* controller) {
  bool top = TV_HW_CMN_IsTopIoc(ioc);
  bool nvmePath = TV_HW_CMN_IsNVMePathIoc(ioc);
  if (controller->State != TV_HW_STATE_ACTIVE || entry->Device->State == TV_HW_DRIVE_MISSING ||
      !TV_HW_CMN_NVMePresent(controller, entry)) {
    ioc->Status = TV_STATUS_OFFLINE;
    TV_PRINT("TV_HW_CMN_DeviceIO(ERROR) NVMe device offline. pIoc=0x%08X, Dev=%d", ioc, ioc->Handle);
    if (top || nvmePath)
      TV_HW_CMN_QueuePolled(ioc);
    else
      TV_HW_CMN_CallBack(ioc);
    return;
  }
  if (ioc->Flags & TV_IOC_MARK_UNCORRECTABLE) {
    // The NVMe driver has no command that makes a sector unreadable: the mark fails, and never
    // goes out as a write of whatever the IOC's buffer holds.
    ioc->Status = TV_STATUS_FAILED;
    TV_HW_CMN_PostEvent(1159, controller->Index, 0, 0);
    if (top || nvmePath)
      TV_HW_CMN_QueuePolled(ioc);
    else
      TV_HW_CMN_CallBack(ioc);
    return;
  }
  if (TV_DumpMode || top || nvmePath) {
    TV_HW_NVMe_Internal_StartIo(controller->pNVMe, ioc);
    return;
  }
  TV_HW_CMN_QueueNVMeStart(controller->pNVMe, ioc);
  TV_PRINT("%s:%d: scheduling & submitting to TV_HW_NVMe_Internal_StartIo using DPC", "TV_HW_CMN_DeviceIO", __LINE__);
}

void RouteSata(TV_IOC* ioc, TV_HW_PhysicalDrive* entry, TV_HW_CommonCtrlInfo* controller) {
  if (controller->State != TV_HW_STATE_ACTIVE || !controller->Type.Ops.StartIo) {
    TV_PRINT("TV_HW_CMN_DeviceIO(ERROR): SATA Controller not started");
    Fail(ioc, TV_STATUS_OFFLINE);
    return;
  }
  TV_HW_DeviceRecord* device = entry->Device;
  if (device->State == TV_HW_DRIVE_MISSING) {
    TV_PRINT("TV_HW_CMN_DeviceIO(ERROR) SATA device offline. pIoc=0x%08X, Dev=%d", ioc, ioc->Handle);
    Fail(ioc, TV_STATUS_OFFLINE);
    return;
  }
  if (Injected(entry, controller, ioc)) {
    TV_HW_CMN_CallBack(ioc);
    return;
  }
  if (ioc->Flags & TV_IOC_MARK_UNCORRECTABLE) {
    TV_HW_CMN_StartUncorrectableMark(ioc, entry, controller);
    return;
  }
  controller->Type.Ops.StartIo(controller->pControllerPrivate, device->PortInfo, ioc);
}

// The outcome of a mark is known only when the command completes; by then the IOC may already
// be back with its owner, so the events go out before its own callback runs.
void MarkDone(TV_IOC* ioc) {
  ioc->Callback = ioc->HwSavedCallback;
  TV_HW_CMN_PostEvent(ioc->Status == TV_STATUS_SUCCESS ? 1158 : 1159, ioc->HwPlace >> 8, ioc->HwPlace & 0xFF, 0);
  TV_HW_CMN_PostEvent(1052, static_cast<uint32_t>(ioc->Lba), static_cast<uint32_t>(ioc->Lba >> 32), 0);
  TV_HW_CMN_CallBack(ioc);
}

}  // namespace

void TV_HW_CMN_QueueNVMeStart(NVMeDeviceExtension* nvme, TV_IOC* ioc) {
  ioc->pHwStartNext = nullptr;
  ioc->pHwNVMe = nvme;
  TV_HW_CMN_Append(&TV_HW_CMN_NVMeStartDpcList, ioc);
  TV_HW_CMN_IssueAdapterDpc(TV_HW_CMN_Adapter.IssueNVMeStartDpc);
}

void TV_HW_CMN_StartUncorrectableMark(TV_IOC* ioc, TV_HW_PhysicalDrive* entry, TV_HW_CommonCtrlInfo* controller) {
  ioc->HwSavedCallback = ioc->Callback;
  ioc->HwPlace = controller->Index << 8 | (entry->Device->Port & 0xFF);
  ioc->Callback = MarkDone;
  controller->Type.Ops.StartIo(controller->pControllerPrivate, entry->Device->PortInfo, ioc);
}

TV_HW_CommonCtrlInfo* TV_HW_CMN_ControllerOfEntry(const TV_HW_PhysicalDrive* entry) {
  return entry->ControllerIndex < TV_HW_MAX_CONTROLLERS ? TV_AllControllerInfo[entry->ControllerIndex] : nullptr;
}

uint32_t TV_HW_CMN_FirstEntryOfController(uint32_t controllerIndex) {
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++)
    if (TV_HW_CMN_PhysicalDriveTable[i].ControllerIndex == controllerIndex) return i;
  return TV_HW_MAX_DRIVES;
}

uint32_t TV_HW_CMN_NVMeRead(NVMeDeviceExtension* nvme, uint32_t offset) {
  return StorPortReadRegisterUlong(nvme->AdapterExtension, reinterpret_cast<PULONG>(nvme->pRegisters + offset));
}

void TV_HW_CMN_NVMeWrite(NVMeDeviceExtension* nvme, uint32_t offset, uint32_t value) {
  StorPortWriteRegisterUlong(nvme->AdapterExtension, reinterpret_cast<PULONG>(nvme->pRegisters + offset), value);
}

bool TV_HW_CMN_NVMePresent(TV_HW_CommonCtrlInfo* controller, const TV_HW_PhysicalDrive* entry) {
  if (!controller || !controller->pNVMe) return false;
  NVMeDeviceExtension* nvme = controller->pNVMe;
  if (nvme->Shutdown == 1) return false;
  if (!entry || !entry->Device || entry->Device->State == TV_HW_DRIVE_MISSING) return false;
  if (!nvme->pRegisters) return false;
  if (TV_HW_CMN_NVMeRead(nvme, NVME_REG_VS) == kVersionGone) {
    nvme->Shutdown = 1;
    TV_HW_CMN_DeviceRemovalPending = 1;
    return false;
  }
  return true;
}

void TV_HW_CMN_DeviceIO(TV_IOC* ioc) {
  TV_HW_CMN_DeviceIoCount++;
  if (ioc->SectorCount == 0 && !(ioc->Flags & (TV_IOC_BYTE_LENGTH | TV_IOC_RAW))) {
    TV_PRINT("TV_HW_CMN_DeviceIO(ERROR) SectorCount==0");
    Fail(ioc, kStatusZeroCount);
    return;
  }
  if (ioc->Route != 0) {
    TV_PRINT("TV_HW_CMN_DeviceIO(ERROR) bad routing path");
    Fail(ioc, TV_STATUS_NO_BUS);
    return;
  }
  if (ioc->Handle == TV_HW_MANAGEMENT_DRIVE) {
    TV_HW_CMN_ManagementIo(ioc);
    return;
  }
  TV_HW_PhysicalDrive* entry;
  if (ioc->Flags & TV_IOC_UNMAP) {
    // The drive number is ignored: the IOC names its drive by id.
    entry = EntryOfDriveId(ioc->TargetDriveId);
    if (!entry) {
      TV_PRINT("TV_HW_CMN_DeviceIO(ERROR) bad device for UNMAP");
      Fail(ioc, TV_STATUS_REFUSED);
      return;
    }
  } else {
    uint32_t index = TV_HW_CMN_DriveIndex(ioc->Handle);
    if (index >= TV_HW_MAX_DRIVES) {
      TV_PRINT("TV_HW_CMN_DeviceIO(ERROR) bad device");
      Fail(ioc, TV_STATUS_REFUSED);
      return;
    }
    entry = &TV_HW_CMN_PhysicalDriveTable[index];
  }
  TV_HW_CommonCtrlInfo* controller = TV_HW_CMN_ControllerOfEntry(entry);
  if (!controller || !entry->Device) {
    Fail(ioc, TV_STATUS_OFFLINE);
    return;
  }
  if (controller->Kind == TV_HW_KIND_NVME)
    RouteNVMe(ioc, entry, controller);
  else
    RouteSata(ioc, entry, controller);
}
