// Drive commands the core sends for one disk: the cache flush and the features of its feature
// word, each a management command 29 block sent through the controller write path of the disk's
// bus. The caller's IOC carries them; its route and list are given back when it resumes.
// States, in the order they run: start (work block, the subcommands) -> send the next one ->
// back (next, or restore and resume the caller).
#include <cstring>

#include "hw/common.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/management.h"
#include "tv/malloc.h"
#include "tv/metadata.h"
#include "tv/periodic.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_store_private.h"

namespace {

constexpr uint32_t kFlushCache = 0x4004;
constexpr uint32_t kListOffset = 40, kDriveNumberInEntry = 8;

struct TV_DriveCommandWork {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  uint16_t SavedRoute;
  TV_SglSegment SavedList;
  TV_SglSegment* SavedCursor;
  uint32_t SavedIndex, SavedOffset;
  uint32_t Subcommands[3];
  uint32_t Count, Next;
  uint32_t Status;  // the first failure, else 1
  TV_CONFIG_COMMAND Block;
};

void TV_DriveCommandSend(TV_IOC* ioc);
void TV_DriveCommandBack(TV_IOC* ioc);

void TV_DriveCommandFinish(TV_IOC* ioc) {
  auto* work = static_cast<TV_DriveCommandWork*>(ioc->pCallArgs);
  ioc->Route = work->SavedRoute;
  ioc->SgList = work->SavedList;
  ioc->pSgSegment = work->SavedCursor;
  ioc->SgIndex = work->SavedIndex;
  ioc->SgOffset = work->SavedOffset;
  const TV_IocCallback callback = work->SavedCallback;
  const uint32_t state = work->SavedState, status = work->Status;
  void* callArgs = work->SavedCallArgs;
  TV_FREE(work);
  TV_ResumeSaved(ioc, callback, state, callArgs, status, false);
}

// Takes over the caller's route and list for the commands; false (status 48 given, the caller
// resumed) without memory.
bool TV_DriveCommandStart(TV_IOC* ioc, const TV_CorePhysicalDevice* disk, const uint32_t* subcommands,
                          uint32_t count) {
  auto* work = static_cast<TV_DriveCommandWork*>(TV_MALLOC(sizeof(TV_DriveCommandWork)));
  if (!work) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return false;
  }
  memset(work, 0, sizeof *work);
  work->SavedCallback = ioc->Callback;
  work->SavedState = ioc->State;
  work->SavedCallArgs = ioc->pCallArgs;
  work->SavedRoute = ioc->Route;
  work->SavedList = ioc->SgList;
  work->SavedCursor = ioc->pSgSegment == &ioc->SgList ? &ioc->SgList : ioc->pSgSegment;
  work->SavedIndex = ioc->SgIndex;
  work->SavedOffset = ioc->SgOffset;
  for (uint32_t i = 0; i < count; i++) work->Subcommands[i] = subcommands[i];
  work->Count = count;
  work->Status = TV_STATUS_SUCCESS;
  TV_CONFIG_COMMAND& block = work->Block;
  block.Command = TV_CMD_MANAGE_PHYSICAL_DEVICE;
  block.GenerationNumber = TV_ConfigGenerationNumber;
  block.ApiMajor = TV_CONFIG_API_MAJOR;
  block.ApiMinor = TV_CONFIG_API_MINOR;
  uint8_t* parameters = reinterpret_cast<uint8_t*>(&block);
  const uint32_t one = 1;
  memcpy(parameters + 36, &one, sizeof one);
  memcpy(parameters + kListOffset, &disk->DeviceId, sizeof disk->DeviceId);
  memcpy(parameters + kListOffset + kDriveNumberInEntry, &disk->DeviceHandle, sizeof disk->DeviceHandle);
  ioc->pCallArgs = work;
  ioc->Route = static_cast<uint16_t>(disk->SubId & 7);
  memset(&ioc->SgList, 0, sizeof ioc->SgList);
  ioc->SgList.EntryCount = 1;
  ioc->SgList.MemId = TV_Services->CpuMemId;
  ioc->SgList.Entries[0].Address = reinterpret_cast<uint64_t>(&block);
  ioc->SgList.Entries[0].Length = sizeof block;
  ioc->pSgSegment = &ioc->SgList;
  ioc->SgIndex = ioc->SgOffset = 0;
  TV_DriveCommandSend(ioc);
  return true;
}

void TV_DriveCommandSend(TV_IOC* ioc) {
  auto* work = static_cast<TV_DriveCommandWork*>(ioc->pCallArgs);
  if (work->Next == work->Count) {
    TV_DriveCommandFinish(ioc);
    return;
  }
  const uint32_t subcommand = work->Subcommands[work->Next++];
  memcpy(reinterpret_cast<uint8_t*>(&work->Block) + TV_CONFIG_PARAMETERS_OFFSET, &subcommand, sizeof subcommand);
  ioc->Callback = TV_DriveCommandBack;
  TV_ControllerWriteCommand(ioc);
}

void TV_DriveCommandBack(TV_IOC* ioc) {
  auto* work = static_cast<TV_DriveCommandWork*>(ioc->pCallArgs);
  if (ioc->Status != TV_STATUS_SUCCESS && work->Status == TV_STATUS_SUCCESS) work->Status = ioc->Status;
  TV_DriveCommandSend(ioc);
}

}  // namespace

void TV_FlushPhysicalDeviceCache(TV_IOC* ioc) {
  if (!(ioc->Flags & TV_IOC_FLUSH)) {
    ioc->Status = TV_STATUS_SUCCESS;  // nothing asked
    TV_ScheduleCallback(ioc);
    return;
  }
  const TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(ioc->DeviceKey);
  if (!disk) {
    ioc->Status = TV_STATUS_NO_SUCH_DRIVE;  // a flush of no disk reached no media
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_DriveCommandStart(ioc, disk, &kFlushCache, 1);
}

void TV_SetPhysicalDeviceFeatures(TV_IOC* ioc) {
  const TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(ioc->DeviceKey);
  if (!disk) {
    ioc->Status = TV_STATUS_NO_SUCH_DRIVE;
    TV_ScheduleCallback(ioc);
    return;
  }
  const uint32_t features = disk->Features;
  uint32_t subcommands[3], count = 0;
  if (!(features & 0x8)) subcommands[count++] = (features & 0x1) ? 0x4000 : 0x4001;
  if (!(features & 0x10)) subcommands[count++] = (features & 0x2) ? 0x4002 : 0x4003;
  subcommands[count++] = (features & 0x4) ? 0x401B : 0x401C;
  TV_DriveCommandStart(ioc, disk, subcommands, count);
}

// ---- Write command 29 ---------------------------------------------------------------------------
// The drive-command block goes to the controller layer of the disk's route on a child of the
// command: a copy of the block, the child's status passed back. A subcode that changes the disks'
// features runs under the configuration write lock, and once the controller layer carried it out
// the disk records follow and the configuration is committed. States: start (copy, child) ->
// (feature: lock) -> the controller write on the child -> (feature: records, commit) -> back (the
// lock given up, both freed, the command resumed with the first failure). A feature command
// naming a disk the core has not found yet, while a hardware change is still to be scanned, gives
// the lock up and looks again: (lock) -> wait -> lock -> aim.

namespace {

constexpr uint32_t kLedAll = 0x4021, kRouteAt = 50, kLedRouteAt = 66;
constexpr uint32_t kCountAt = 36, kEntryBytes = 16, kSubIdInEntry = 10;
constexpr uint32_t kFeatureLockCode = 2949, kFeatureReleaseLine = 3043;

struct TV_ForwardWork {
  void* SavedCallArgs;
  TV_IOC* Child;
  uint32_t Feature;  // the records follow the command, under the lock
  uint32_t Status;   // the first failure, else 1
  uint32_t Looks;    // waits for a disk still to be scanned
  uint8_t Block[TV_CONFIG_COMMAND_BYTES];
};

bool TV_IsForwarded(uint32_t subcode) {
  return (subcode >= 0x4005 && subcode <= 0x4008) || (subcode >= 0x400D && subcode <= 0x4018) ||
         subcode == 0x401D || subcode == 0x401E || subcode == kLedAll;
}

TV_ForwardWork* TV_ForwardWorkOf(TV_IOC* command) { return static_cast<TV_ForwardWork*>(command->pCallArgs); }

void TV_ForwardNote(TV_ForwardWork* work, uint32_t status) {
  if (status != TV_STATUS_SUCCESS && work->Status == TV_STATUS_SUCCESS) work->Status = status;
}

void TV_ForwardSend(TV_IOC* command);
void TV_ForwardBack(TV_IOC* child);

void TV_ForwardEnd(TV_IOC* command) {
  TV_ForwardWork* work = TV_ForwardWorkOf(command);
  if (work->Child) TV_FreeIoc(work->Child);
  const uint32_t status = work->Status, feature = work->Feature;
  command->pCallArgs = work->SavedCallArgs;
  TV_FREE(work);
  if (feature) TV_ReleaseConfigWriteLock(command, kFeatureReleaseLine);
  command->Status = status;
  command->Callback = TV_CoreConfigIo;
  command->Callback(command);
}

void TV_ForwardLock(TV_IOC* command) {
  command->lockCode = kFeatureLockCode;
  command->Callback = TV_ForwardSend;
  TV_GetConfigWriteLock(command, 1);
}

void TV_ForwardGotChild(TV_IOC* command) {
  TV_ForwardWork* work = TV_ForwardWorkOf(command);
  if (!work->Feature) {
    TV_ForwardSend(command);
    return;
  }
  TV_ForwardLock(command);
}

void TV_ForwardAim(TV_IOC* child, TV_ForwardWork* work) {
  child->SgList = TV_SglSegment{};
  child->SgList.EntryCount = 1;
  child->SgList.MemId = TV_Services->CpuMemId;
  child->SgList.Entries[0] = {reinterpret_cast<uint64_t>(work->Block), TV_CONFIG_COMMAND_BYTES, 0};
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  child->Status = TV_STATUS_SUCCESS;
}

// Drive numbers are dealt anew at every rescan, and a feature command that waited for the lock
// behind one runs after it: each entry is aimed at the disk its id names now, never at the one
// that took over its old number. An id that names no disk of the inventory fails the command
// (11) before any drive is sent anything; an entry without an id keeps its number.
bool TV_ForwardAimEntries(TV_ForwardWork* work) {
  uint32_t count;
  memcpy(&count, work->Block + kCountAt, sizeof count);
  const uint32_t room = (TV_CONFIG_COMMAND_BYTES - kListOffset) / kEntryBytes;
  if (count > room) count = room;  // the controller layer refuses the rest
  for (uint32_t k = 0; k < count; k++) {
    uint8_t* entry = work->Block + kListOffset + kEntryBytes * k;
    uint64_t id;
    memcpy(&id, entry, sizeof id);
    if (id == 0) continue;
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(id);
    if (!disk || !(disk->Flags & TV_PHYS_FLAG_MARKED)) return false;
    memcpy(entry + kDriveNumberInEntry, &disk->DeviceHandle, sizeof disk->DeviceHandle);
    memcpy(entry + kSubIdInEntry, &disk->SubId, sizeof disk->SubId);
  }
  return true;
}

// A disk put back while a rescan ran after its scan is found only by the rescan that follows;
// until the change has been scanned, an id the list lacks may well be on the bus. The command
// looks again every 100 ms, the lock given up meanwhile, up to the stop bound.
constexpr uint32_t kLookMs = 100, kLooks = TV_STOP_WAIT_LIMIT_S * 1000 / kLookMs;

bool TV_ForwardWaitsForScan(TV_IOC* command) {
  TV_ForwardWork* work = TV_ForwardWorkOf(command);
  if (!(TV_RescanInProgress || TV_HW_CMN_ChangeToBeScanned()) || work->Looks >= kLooks) return false;
  work->Looks++;
  TV_ReleaseConfigWriteLock(command, kFeatureReleaseLine);
  command->Callback = TV_ForwardLock;
  TV_ScheduleDelay(command, kLookMs);
  return true;
}

void TV_ForwardSend(TV_IOC* command) {
  TV_ForwardWork* work = TV_ForwardWorkOf(command);
  TV_IOC* child = work->Child;
  uint32_t subcode;
  memcpy(&subcode, work->Block + TV_CONFIG_PARAMETERS_OFFSET, sizeof subcode);
  if (work->Feature && !TV_ForwardAimEntries(work)) {
    if (TV_ForwardWaitsForScan(command)) return;
    TV_ForwardNote(work, TV_STATUS_NO_SUCH_DRIVE);
    TV_ForwardEnd(command);
    return;
  }
  uint16_t route;
  memcpy(&route, work->Block + (subcode == kLedAll ? kLedRouteAt : kRouteAt), sizeof route);
  child->pParent = command;
  child->Flags2 = command->Flags2;
  child->LockHandle = command->LockHandle;
  child->Route = route;
  TV_ForwardAim(child, work);
  child->Callback = TV_ForwardBack;
  TV_ControllerWriteCommand(child);
}

void TV_FeatureCommitted(TV_IOC* child) {
  TV_ForwardNote(TV_ForwardWorkOf(child->pParent), child->Status);
  TV_ForwardEnd(child->pParent);
}

void TV_FeatureRecorded(TV_IOC* child) {
  TV_ForwardNote(TV_ForwardWorkOf(child->pParent), child->Status);
  child->PathFlags |= TV_PATH_REPORT_STATUS;
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = TV_FeatureCommitted;
  TV_UpdateConfig(child);
}

// A disk record changes only when the drive took the command.
void TV_ForwardBack(TV_IOC* child) {
  TV_IOC* command = child->pParent;
  TV_ForwardWork* work = TV_ForwardWorkOf(command);
  TV_ForwardNote(work, child->Status);
  if (!work->Feature || child->Status != TV_STATUS_SUCCESS) {
    TV_ForwardEnd(command);
    return;
  }
  TV_ForwardAim(child, work);
  child->Callback = TV_FeatureRecorded;
  TV_UpdateDeviceFeature(child);
}

void TV_ForwardStart(TV_IOC* command, const uint8_t* block, uint32_t feature) {
  auto* work = static_cast<TV_ForwardWork*>(TV_MALLOC(sizeof(TV_ForwardWork)));
  if (!work) {
    command->Status = TV_STATUS_NO_MEMORY;
    command->Callback(command);
    return;
  }
  memset(work, 0, sizeof *work);
  TV_Services->OsMemCopy(work->Block, block, TV_Services->CpuMemId, command->SgList.MemId, TV_CONFIG_COMMAND_BYTES);
  work->Feature = feature;
  work->Status = TV_STATUS_SUCCESS;
  work->SavedCallArgs = command->pCallArgs;
  command->pCallArgs = work;
  command->Callback = TV_ForwardGotChild;
  TV_GetIocs(command, &work->Child, 1);
}

}  // namespace

void TV_ManagePhysicalDevice(TV_IOC* command) {
  const TV_SglEntry& entry = command->SgList.Entries[0];
  const auto* block = reinterpret_cast<const uint8_t*>(entry.Address);
  uint32_t subcode = 0;
  if (block) memcpy(&subcode, block + TV_CONFIG_PARAMETERS_OFFSET, sizeof subcode);
  TV_PRINT("TV_CoreConfigIo entered for TV_CMD_MANAGE_PHYSICAL_DEVICE, code 0x%x\n", subcode);
  if (!block) {
    command->Status = TV_STATUS_INVALID_REQUEST;
    command->Callback(command);
    return;
  }
  if (!TV_IsForwarded(subcode)) {
    TV_DriveCommandWithFeatureUpdate(command);
    return;
  }
  TV_ForwardStart(command, block, 0);
}

void TV_DriveCommandWithFeatureUpdate(TV_IOC* command) {
  const auto* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  // The disks to update must lie inside the block the controller layer is sent.
  uint32_t bytes = TV_ConfigWrittenBytes(command);
  if (bytes > TV_CONFIG_COMMAND_BYTES) bytes = TV_CONFIG_COMMAND_BYTES;
  if (!TV_FeatureEntriesFit(block, bytes)) {
    TV_PRINT("TV_DriveCommandWithFeatureUpdate: the drive entries do not fit the request\n");
    command->Status = TV_STATUS_INVALID_REQUEST;
    command->Callback(command);
    return;
  }
  TV_ForwardStart(command, block, 1);
}
