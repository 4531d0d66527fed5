// TV_ReadPerLdRecords: while the configuration is read, every usable array takes back the
// background scan's position and pass count from its per-array record, when the record's checksum
// and LD id are the array's own.
// States, in the order they run: 1 take the child -> 2 read the next array's record -> 3 record
// back: check and take it (back to 2 while arrays remain) -> release, resume the caller.
#include <cstring>

#include "tv/malloc.h"
#include "tv/metadata.h"
#include "tv_config_store_private.h"

namespace {

enum : uint32_t { kTakeChild = 1, kReadNext = 2, kRecordBack = 3 };

constexpr uint32_t kSectorBytes = 4096;  // room for either sector size

struct TV_PerLdRecordWork {
  TV_SavedCaller Caller;
  TV_IOC* Child;
  uint8_t* Sector;
  uint32_t Handle;  // of the array being read
};

TV_PerLdRecordWork* TV_WorkOf(TV_IOC* ioc) { return static_cast<TV_PerLdRecordWork*>(ioc->pCallArgs); }

bool TV_RecordWanted(const TV_CoreLogicalDevice* array) {
  return array && array->State != TV_LD_OFFLINE && !(array->ArrayFlags & TV_ARRAY_NO_SCAN);
}

void TV_ReadNext(TV_IOC* ioc);
void TV_RecordBack(TV_IOC* child);

void TV_Finish(TV_IOC* ioc, uint32_t status) {
  TV_PerLdRecordWork* work = TV_WorkOf(ioc);
  if (work->Child) TV_FreeIoc(work->Child);
  if (work->Sector) TV_FREE(work->Sector);
  TV_EndSubOperation(ioc, status);
}

void TV_Granted(TV_IOC* ioc) {
  TV_WorkOf(ioc)->Child->Status = TV_STATUS_SUCCESS;
  TV_ReadNext(ioc);
}

void TV_ReadNext(TV_IOC* ioc) {
  TV_PerLdRecordWork* work = TV_WorkOf(ioc);
  ioc->State = kReadNext;
  while (++work->Handle < TV_MAX_LOGICAL_DEVICES && !TV_RecordWanted(TV_CoreLogicalDeviceTable[work->Handle])) {
  }
  TV_IOC* child = work->Child;
  if (work->Handle >= TV_MAX_LOGICAL_DEVICES) {
    TV_Finish(ioc, child->Status);
    return;
  }
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[work->Handle];
  const uint32_t sector = array->Is4K ? 4096 : 512;
  memset(work->Sector, 0, kSectorBytes);
  child->pParent = ioc;
  child->pLd = array;
  child->Handle = static_cast<uint16_t>(work->Handle);
  child->DeviceKey = work->Handle;
  child->Flags = TV_IOC_READ | (array->Is4K ? TV_IOC_4K : 0);
  child->Flags2 = TV_IOC2_LD_GIVEN;
  child->Lba = 0;
  child->SectorCount = 1;
  child->Status = TV_STATUS_SUCCESS;
  TV_IocUseBuffer(child, work->Sector, sector);
  child->Callback = TV_RecordBack;
  ioc->State = kRecordBack;
  TV_WriteArrayScanRecord(child);
}

void TV_RecordBack(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_PerLdRecordWork* work = TV_WorkOf(ioc);
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[work->Handle];
  TV_ArrayScanRecord record;
  memcpy(&record, work->Sector, sizeof record);
  const uint64_t checksum = TV_MetadataChecksum(work->Sector + 8, TV_ARRAY_SCAN_RECORD_CHECKED);
  if (array && child->Status == TV_STATUS_SUCCESS && record.Checksum == checksum &&
      record.DeviceId == array->Key.DeviceId) {
    array->ArrayScanStart = record.ArrayScanStart;
    array->ArrayScanPasses = record.ScanPassCount;
  }
  TV_ReadNext(ioc);
}

}  // namespace

void TV_ReadPerLdRecords(TV_IOC* ioc) {
  uint8_t* sector = static_cast<uint8_t*>(TV_MALLOC(kSectorBytes));
  void* block = sector ? TV_BeginSubOperation(ioc, sizeof(TV_PerLdRecordWork)) : nullptr;
  auto* work = static_cast<TV_PerLdRecordWork*>(block);
  if (!work) {
    if (sector) TV_FREE(sector);
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_ReadPerLdRecords", kSectorBytes);
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  work->Sector = sector;
  bool any = false;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES && !any; h++) any = TV_RecordWanted(TV_CoreLogicalDeviceTable[h]);
  if (!any) {
    TV_Finish(ioc, TV_STATUS_SUCCESS);
    return;
  }
  ioc->State = kTakeChild;
  ioc->Callback = TV_Granted;
  TV_GetIocs(ioc, &work->Child, 1);
}
