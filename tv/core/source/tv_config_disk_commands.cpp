// Drive commands to every disk of the main list at once: the cache flush of the shutdown, and the
// features of each disk's feature word (Legacy and Unknown disks keep their write cache and
// look-ahead as they are and get only the SMART-poll command); and the cache flush of the disks
// of one array and its task partners, behind a task's checkpoint.
// States, in the order they run: start (structure, one IOC per disk) -> granted: commands out ->
// all back -> release, resume the caller with the first failure, else 1.
#include "tv/array_drivers.h"
#include "tv/element_errors.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

bool TV_NotCoreRecord(const TV_CorePhysicalDevice* disk) { return disk->Type != TV_PHYS_CORE; }

using TV_DiskMarker = uint32_t (*)(TV_IOC* ioc, TV_ReadConfigStruct* rs);

uint32_t TV_MarkAllDisks(TV_IOC*, TV_ReadConfigStruct* rs) { return TV_ReadStructMark(rs, TV_NotCoreRecord); }

// The disks of the IOC's array, of its task target and of its copy peer; missing elements' disks
// are left out, as their failures say nothing of where the array's sectors are.
uint32_t TV_MarkArrayDisks(TV_IOC* ioc, TV_ReadConfigStruct* rs) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  const TV_CoreLogicalDevice* holders[] = {d, d ? d->TransformPartner : nullptr, d ? d->CopyPeer : nullptr};
  uint32_t marked = 0;
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    bool wanted = false;
    for (const TV_CoreLogicalDevice* h : holders)
      wanted = wanted || (at.Disk->DeviceId && TV_LdHasElementOnDisk(h, at.Disk->DeviceId));
    rs->DiskRead[at.Index] = wanted ? 1 : 0;
    marked += rs->DiskRead[at.Index];
  }
  return marked;
}

// A disk of the array whose cache flush failed may have lost what it held: its elements fail as
// under a failed write, and the flush counts as done where the arrays can do without them.
bool TV_ArrayDoesWithout(TV_IOC* ioc, const TV_CorePhysicalDevice* disk) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  if (!d) return false;
  bool survives = TV_LdFailElementsOnDisk(d->Key.DeviceHandle, disk->DeviceId);
  if (d->CopyPeer && TV_LdHasElementOnDisk(d->CopyPeer, disk->DeviceId))
    survives = TV_LdFailElementsOnDisk(d->CopyPeer->Key.DeviceHandle, disk->DeviceId) && survives;
  return survives;
}

// The same over every array: a disk that holds none lost nothing an array needs.
bool TV_ArraysDoWithout(TV_IOC*, const TV_CorePhysicalDevice* disk) {
  bool survives = true;
  for (uint32_t h = 1; disk->DeviceId && h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (d && (TV_LdHasElementOnDisk(d, disk->DeviceId) || TV_LdHasElementOnDisk(d->TransformPartner, disk->DeviceId)))
      survives = TV_LdFailElementsOnDisk(h, disk->DeviceId) && survives;
  }
  return survives;
}

using TV_FlushFailure = bool (*)(TV_IOC* ioc, const TV_CorePhysicalDevice* disk);

void TV_CommandsEnd(TV_IOC* ioc, TV_FlushFailure doesWithout) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  uint32_t status = TV_STATUS_SUCCESS;
  TV_StepDisk at;
  for (bool more = TV_StepFirst(rs, &at); more; more = TV_StepNext(rs, &at)) {
    const uint32_t own = TV_StepStatus(rs, at);
    if (!rs->DiskRead[at.Index] || own == TV_STATUS_SUCCESS) continue;
    if (doesWithout && doesWithout(ioc, at.Disk)) continue;
    if (status == TV_STATUS_SUCCESS) status = own;
  }
  TV_ReadStructEnd(ioc, status);
}

void TV_CommandsBack(TV_IOC* ioc) { TV_CommandsEnd(ioc, nullptr); }
void TV_ArrayFlushBack(TV_IOC* ioc) { TV_CommandsEnd(ioc, TV_ArrayDoesWithout); }
void TV_MemberFlushBack(TV_IOC* ioc) { TV_CommandsEnd(ioc, TV_ArraysDoWithout); }

void TV_CommandsSend(TV_IOC* ioc, bool flush, TV_DiskMarker mark, TV_IocCallback back = TV_CommandsBack) {
  TV_ReadConfigStruct* rs = TV_ReadStructOf(ioc);
  const uint32_t count = mark(ioc, rs);
  ioc->ExpectedChildren = count + 1;
  ioc->ChildrenCompletedIo = 0;
  ioc->Callback = back;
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

void TV_FlushGranted(TV_IOC* ioc) { TV_CommandsSend(ioc, true, TV_MarkAllDisks); }
void TV_ArrayFlushGranted(TV_IOC* ioc) { TV_CommandsSend(ioc, true, TV_MarkArrayDisks, TV_ArrayFlushBack); }
void TV_FeaturesGranted(TV_IOC* ioc) { TV_CommandsSend(ioc, false, TV_MarkAllDisks); }
void TV_MemberFlushGranted(TV_IOC* ioc) { TV_CommandsSend(ioc, true, TV_MarkAllDisks, TV_MemberFlushBack); }

}  // namespace

void TV_FlushCacheAllPhysicalDevice(TV_IOC* ioc) { TV_ReadStructBegin(ioc, &TV_PhysicalDeviceList, 0, TV_FlushGranted); }

void TV_FlushCacheAllDisksFailingMembers(TV_IOC* ioc) {
  TV_ReadStructBegin(ioc, &TV_PhysicalDeviceList, 0, TV_MemberFlushGranted);
}

void TV_FlushCacheArrayDisks(TV_IOC* ioc) { TV_ReadStructBegin(ioc, &TV_PhysicalDeviceList, 0, TV_ArrayFlushGranted); }

void TV_UpdateAllPhysicalDeviceFeatures(TV_IOC* ioc) {
  TV_ReadStructBegin(ioc, &TV_PhysicalDeviceList, 0, TV_FeaturesGranted);
}
