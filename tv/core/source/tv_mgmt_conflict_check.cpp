// TV_CheckConflict: the array named by the IOC's handle kept a pending version; the whole packet
// ring of the disk the array was read from and of the disk the pending version was read from are
// read on two child IOCs, and the histories in them decide what becomes of the pending version.
// A disk no longer in the disk list gives its side no ring.
// States, in the order they run: 1 the work record and the ring buffers -> 2 children granted:
// both rings read -> 3 both back: the recovery decides, release, resume the caller.
#include <cstring>

#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

enum : uint32_t { kStart = 1, kRead = 2, kBack = 3 };

struct TV_ConflictCheck {
  TV_SavedCaller Caller;
  uint32_t Outstanding;
  TV_CoreLogicalDevice* Array;
  TV_CorePhysicalDevice* Disk[2];  // the array's source disk, the pending version's
  uint8_t* Ring[2];
  TV_IOC* Children[2];
};

TV_ConflictCheck* TV_CheckOf(TV_IOC* ioc) { return static_cast<TV_ConflictCheck*>(ioc->pCallArgs); }

uint32_t TV_RingSectors(const TV_CorePhysicalDevice* disk) { return TV_RingEndLba(disk) - TV_RingStartLba(disk); }

uint32_t TV_RingBytes(const TV_CorePhysicalDevice* disk) { return TV_RingSectors(disk) * TV_DiskSectorBytes(disk); }

void TV_Finish(TV_IOC* ioc, uint32_t status) {
  TV_ConflictCheck* check = TV_CheckOf(ioc);
  for (uint32_t i = 0; i < 2; i++) {
    if (check->Children[i]) TV_FreeIoc(check->Children[i]);
    if (check->Ring[i]) TV_FREE(check->Ring[i]);
  }
  TV_EndSubOperation(ioc, status);
}

void TV_Decide(TV_IOC* ioc) {
  TV_ConflictCheck* check = TV_CheckOf(ioc);
  ioc->State = kBack;
  // The array still holds the version the rings were read for.
  TV_CoreLogicalDevice* array = TV_LdOfHandle(ioc->Handle);
  if (array == check->Array && array->PendingVersion)
    TV_PreviousConfigRecover(check->Children[0], check->Children[1], array);
  TV_Finish(ioc, TV_STATUS_SUCCESS);
}

void TV_RingRead(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  if (--TV_CheckOf(ioc)->Outstanding == 0) TV_Decide(ioc);
}

void TV_Granted(TV_IOC* ioc) {
  TV_ConflictCheck* check = TV_CheckOf(ioc);
  ioc->State = kRead;
  check->Outstanding = 1;  // held until both reads are out
  for (uint32_t i = 0; i < 2; i++) {
    TV_IOC* child = check->Children[i];
    child->pParent = ioc;
    memset(&child->SgList, 0, sizeof child->SgList);
    child->Status = TV_STATUS_FAILED;  // no ring until one is read
    const TV_CorePhysicalDevice* disk = check->Disk[i];
    if (!disk) continue;
    TV_DiskIoPrepare(child, disk, 0, TV_RingStartLba(disk), check->Ring[i], TV_RingSectors(disk));
    child->Callback = TV_RingRead;
    check->Outstanding++;
    TV_InternalIo(child);
  }
  TV_RingRead(check->Children[0]);
}

}  // namespace

void TV_CheckConflict(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(ioc->Handle);
  if (!array || !array->PendingVersion) {
    ioc->Status = TV_STATUS_SUCCESS;
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_CorePhysicalDevice* disks[2] = {TV_FindPhysicalDeviceById(array->SourceKey.DeviceId),
                                     TV_FindPhysicalDeviceById(array->PendingVersion->SourceKey.DeviceId)};
  // The read goes through 16 KiB bounce buffers of the cache pool: a ring the pool can never
  // hold would wait for ever.
  for (const TV_CorePhysicalDevice* disk : disks) {
    if (disk && TV_RingBytes(disk) / TV_BUFFER_BYTES > TV_CacheBufferCapacity) {
      TV_PRINT("TV_CheckConflict: IoSize too large, not supported yet!\n");
      ioc->Status = TV_STATUS_NO_MEMORY;
      TV_ScheduleCallback(ioc);
      return;
    }
  }
  auto* check = static_cast<TV_ConflictCheck*>(TV_BeginSubOperation(ioc, sizeof(TV_ConflictCheck)));
  bool buffers = check != nullptr;
  for (uint32_t i = 0; i < 2 && buffers; i++) {
    if (!disks[i]) continue;
    check->Disk[i] = disks[i];
    check->Ring[i] = static_cast<uint8_t*>(TV_MALLOC(TV_RingBytes(disks[i])));
    buffers = check->Ring[i] != nullptr;
  }
  if (!buffers) {
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_CheckConflict", 0);
    if (check) {
      TV_Finish(ioc, TV_STATUS_NO_MEMORY);
      return;
    }
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  check->Array = array;
  ioc->State = kStart;
  ioc->Callback = TV_Granted;
  TV_GetIocs(ioc, check->Children, 2);
}
