// Raw reads and writes of a physical disk for management, confined to the reserved metadata area
// at the start of the disk (no array data lies there). The request goes out as one internal
// request on a child IOC with the caller's key, place, flags and list.
// States, in the order they run: start (checks, work record, one child) -> granted: sent -> back:
// the caller resumes with the child's status.
#include <cstring>

#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv_config_store_private.h"

namespace {

struct TV_AreaIoWork {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  TV_IOC* Child;
};

void TV_AreaIoBack(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  auto* work = static_cast<TV_AreaIoWork*>(ioc->pCallArgs);
  const uint32_t status = child->Status;
  child->SgList.pNext = nullptr;  // the caller's segments stay the caller's
  TV_FreeIoc(child);
  const TV_IocCallback callback = work->SavedCallback;
  const uint32_t state = work->SavedState;
  void* callArgs = work->SavedCallArgs;
  TV_FREE(work);
  TV_ResumeSaved(ioc, callback, state, callArgs, status, true);
}

void TV_AreaIoGranted(TV_IOC* ioc) {
  auto* work = static_cast<TV_AreaIoWork*>(ioc->pCallArgs);
  TV_IOC* child = work->Child;
  child->Handle = static_cast<uint16_t>(ioc->DeviceKey);
  child->Route = static_cast<uint16_t>(ioc->DeviceKey >> 16);
  child->DeviceKey = ioc->DeviceKey;
  child->Lba = ioc->Lba;
  child->SectorCount = ioc->SectorCount;
  child->Flags = ioc->Flags;
  child->Flags2 = 0;
  child->SgList = ioc->SgList;
  child->pSgSegment = !ioc->pSgSegment || ioc->pSgSegment == &ioc->SgList ? &child->SgList : ioc->pSgSegment;
  child->SgIndex = ioc->SgIndex;
  child->SgOffset = ioc->SgOffset;
  child->Status = TV_STATUS_SUCCESS;
  child->pParent = ioc;
  child->Callback = TV_AreaIoBack;
  TV_InternalIo(child);
}

void TV_AreaIoRefuse(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  TV_ScheduleCallback(ioc);
}

}  // namespace

void TV_MetadataAreaIo(TV_IOC* ioc) {
  if (!TV_PhysicalDeviceList.pHead || !TV_PhysicalDeviceList.Count) {
    TV_AreaIoRefuse(ioc, TV_STATUS_REFUSED);
    return;
  }
  const TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(ioc->DeviceKey);
  const bool is4K = disk ? disk->Is4K == 1 : (ioc->Flags & TV_IOC_4K) != 0;
  const uint64_t end = is4K ? TV_RESERVED_SECTORS_4K : TV_RESERVED_SECTORS_512;
  const uint16_t handle = static_cast<uint16_t>(ioc->DeviceKey);
  // Strictly inside: a request that ends exactly at the end of the area is refused as well.
  if (!handle || ioc->Lba >= end || ioc->SectorCount >= end - ioc->Lba) {
    TV_AreaIoRefuse(ioc, TV_STATUS_OUTSIDE_METADATA);
    return;
  }
  auto* work = static_cast<TV_AreaIoWork*>(TV_MALLOC(sizeof(TV_AreaIoWork)));
  if (!work) {
    TV_AreaIoRefuse(ioc, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(work, 0, sizeof *work);
  work->SavedCallback = ioc->Callback;
  work->SavedState = ioc->State;
  work->SavedCallArgs = ioc->pCallArgs;
  ioc->pCallArgs = work;
  ioc->Callback = TV_AreaIoGranted;
  TV_GetIocs(ioc, &work->Child, 1);
}
