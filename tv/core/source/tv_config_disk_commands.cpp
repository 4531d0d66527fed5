// Drive commands to every disk of the main list at once: the cache flush of the shutdown, and the
// features of each disk's feature word (Legacy and Unknown disks keep their write cache and
// look-ahead as they are and get only the SMART-poll command).
// States, in the order they run: start (structure, one IOC per disk) -> granted: commands out ->
// all back -> release, resume the caller with the first failure, else 1.
#include "tv/array_drivers.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

bool TV_NotCoreRecord(const TV_CorePhysicalDevice* disk) { return disk->Type != TV_PHYS_CORE; }

void TV_CommandsBack(TV_IOC* ioc) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  uint32_t status = TV_STATUS_SUCCESS;
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    const uint32_t own = TV_StepStatus(rs, at);
    if (rs->DiskRead[at.Index] && own != TV_STATUS_SUCCESS && status == TV_STATUS_SUCCESS) status = own;
  }
  TV_ReadStructEnd(ioc, status);
}

void TV_CommandsSend(TV_IOC* ioc, bool flush) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  const uint32_t count = TV_ReadStructMark(rs, TV_NotCoreRecord);
  ioc->ExpectedChildren = count + 1;
  ioc->ChildrenCompletedIo = 0;
  ioc->Callback = TV_CommandsBack;
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    if (!rs->DiskRead[at.Index]) continue;
    TV_CorePhysicalDevice* disk = at.Disk;
    TV_IOC* child = rs->pDeviceIocList[at.Index];
    child->DeviceKey = TV_DiskIocKey(disk);
    child->pParent = ioc;
    child->Callback = TV_ChildIoDone;
    child->Status = TV_STATUS_SUCCESS;
    if (flush) {
      child->Flags = TV_IOC_FLUSH;
      TV_FlushPhysicalDeviceCache(child);
      continue;
    }
    if (disk->Type == TV_PHYS_LEGACY || disk->Type == TV_PHYS_UNKNOWN) disk->Features |= 0x18;
    TV_SetPhysicalDeviceFeatures(child);
  }
  if (++ioc->ChildrenCompletedIo == ioc->ExpectedChildren) ioc->Callback(ioc);
}

void TV_FlushGranted(TV_IOC* ioc) { TV_CommandsSend(ioc, true); }
void TV_FeaturesGranted(TV_IOC* ioc) { TV_CommandsSend(ioc, false); }

}  // namespace

void TV_FlushCacheAllPhysicalDevice(TV_IOC* ioc) { TV_ReadStructBegin(ioc, &TV_PhysicalDeviceList, 0, TV_FlushGranted); }

void TV_UpdateAllPhysicalDeviceFeatures(TV_IOC* ioc) {
  TV_ReadStructBegin(ioc, &TV_PhysicalDeviceList, 0, TV_FeaturesGranted);
}
