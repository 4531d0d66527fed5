// The start sequence, run once by the core's initialisation: under the configuration write lock
// the buses are scanned, the anchors, boot records and configuration read, the disks' features
// applied, the drivers reinstalled, the configuration committed, the logs replayed; then the lock
// goes, rebuilds are checked, the caller is resumed, and the core is marked initialised: what was
// held meanwhile is replayed and the touched-map loop starts on an IOC of its own.
// States, in the order they run: 2 child granted -> 3 lock held -> 11 scanned -> 12 anchors read ->
// 87 boot records read -> 15 configuration read -> 85 features applied -> 16 committed -> 76 logs
// replayed -> 243 rebuilds checked, the caller resumed -> the touched-map loop's IOC granted.
#include <cstring>

#include "hw/ahci.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_sequence_frame.h"

namespace {

uint32_t Id(const TV_IOC* ioc) { return (uint32_t)(uintptr_t)ioc; }
bool LdSupported(void) { return TV_Services->LdSupport == 1; }

void TV_ConfigInitSteps(TV_IOC* ioc);

// The records of the configuration's own disks, sized with the record.
void TV_ConfigInitDiskRecords(void) {
  if (TV_ConfigPhysicalDeviceList) return;
  const uint32_t count = TV_PhysicalDeviceList.Count + 1u;
  const uint32_t bytes = count * static_cast<uint32_t>(sizeof(TV_CorePhysicalDevice));
  TV_ConfigPhysicalDeviceList = static_cast<TV_CorePhysicalDevice*>(TV_MALLOC(bytes));
  TV_ConfigPhysicalDeviceCapacity = TV_ConfigPhysicalDeviceList ? count : 0;
  if (TV_ConfigPhysicalDeviceList) memset(TV_ConfigPhysicalDeviceList, 0, bytes);
}

void TV_ConfigInitTouchedMapIoc(TV_IOC* ioc) {
  TV_IOC* loop = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  TV_FreeIoc(ioc);
  loop->Status = TV_STATUS_SUCCESS;
  loop->pSgSegment = &loop->SgList;
  TV_TouchedMapIoc = loop;
  TV_ClearTouchedMapsStart(loop);
}

// After the caller: the core goes live on the child, which then waits for the loop's IOC.
void TV_ConfigInitFinish(TV_IOC* ioc) {
  TV_IOC* caller = ioc->pParent;
  caller->Callback = caller->SavedCallback;
  caller->State = caller->SavedState;
  caller->Status = ioc->SequenceStatus;
  caller->Callback(caller);
  TV_ScheduleFlushData();
  TV_SendCriticalOfflineMessage(1);
  TV_InitDone = 1;
  TV_FlushInitQueue();
  if (TV_DumpMode || TV_HW_AHCI_InterruptHold) {
    TV_PRINT("TV_ConfigInit skip the periodic task TV_ClearTouchedMapsStart\n");
    TV_FreeIoc(ioc);
    return;
  }
  ioc->pParent = nullptr;
  ioc->Callback = TV_ConfigInitTouchedMapIoc;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

void TV_ConfigInitSteps(TV_IOC* ioc) {
  switch (ioc->State) {
    case TV_CORE_STATE_LOCK_DONE:
      for (uint32_t bus = 0; bus < TV_Services->BusCount && bus < TV_OS_BUS_SLOTS; bus++)
        TV_Services->BusScanWord[bus] = 0;
      TV_PRINT("TV_ConfigInit: Call  TV_ScanBus - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_SCAN_BUS_DONE;
      TV_ScanBus(ioc);
      return;
    case TV_CORE_STATE_SCAN_BUS_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigInit: Call  TV_ReadMetaData - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_READ_METADATA_DONE;
      TV_ReadMetaData(ioc);
      return;
    case TV_CORE_STATE_READ_METADATA_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigInit: Call  TV_ReadMBR - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_READ_MBR_DONE;
      TV_ReadMBR(ioc);
      return;
    case TV_CORE_STATE_READ_MBR_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigInit: Call  TV_ReadConfig - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_READ_CONFIG_DONE;
      TV_ReadConfig(ioc);
      return;
    case TV_CORE_STATE_READ_CONFIG_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_CountGlobalSpares();
      TV_PRINT("TV_ConfigInit: Call  TV_UpdateAllPhysicalDeviceFeatures - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_UPDATE_FEATURES_STATE_DONE;
      TV_UpdateAllPhysicalDeviceFeatures(ioc);
      return;
    case TV_CORE_STATE_UPDATE_FEATURES_STATE_DONE:
      TV_PRINT("TV_ConfigInit: Call  TV_ConfigUpdateAllDriver - pIoc = %x\n", Id(ioc));
      TV_ConfigUpdateAllDriver();
      TV_RestartCopyLinks();
      if (!LdSupported()) {
        TV_SequenceNext(ioc, TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE);
        return;
      }
      TV_PRINT("TV_ConfigInit: Call  TV_UpdateConfig - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE;
      TV_UpdateConfig(ioc);
      return;
    case TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE:
      if (!LdSupported()) {
        TV_SequenceNext(ioc, TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE);
        return;
      }
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigInit: Call  TV_FlushLogs - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE;
      TV_FlushLogs(ioc);
      return;
    case TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE:
      TV_ConfigInitDone = 1;
      if (!LdSupported()) {
        TV_SequenceNext(ioc, TV_CORE_STATE_LAST);
        return;
      }
      TV_PRINT("TV_ConfigInit: Call  TV_RELEASE_CONFIG_WRITE_LOCK - pIoc = %x\n", Id(ioc));
      TV_ReleaseConfigWriteLock(ioc, 3596);
      TV_ClearBasPauseAll();
      TV_PRINT("TV_ConfigInit: Call  TV_CheckRebuildAll - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_LAST;
      TV_CheckRebuildAll(ioc);
      return;
    case TV_CORE_STATE_LAST:
      TV_ConfigInitDiskRecords();
      TV_CacheBudgetEnabled = 1;
      TV_NvCacheNotRestored = 0;
      TV_WriteLogNotAttached = 0;
      TV_FirstAssemblyDone = 1;
      TV_SequenceRelease(ioc, 3640);
      if (ioc->PathFlags & (TV_PATH_ADAPTER_PAUSED | TV_PATH_DEVICE_PAUSED)) TV_ReleaseConfigWriteLock(ioc, 0);
      TV_ConfigInitFinish(ioc);
      return;
    default:
      TV_PRINT("TV_ConfigInit: unexpected state %d, pIoc = %x\n", ioc->State, Id(ioc));
      return;
  }
}

void TV_ConfigInitGranted(TV_IOC* caller) {
  TV_PRINT("TV_ConfigInit: Call  TV_GetConfigWriteLock - p_ioc = %x\n", Id(caller));
  TV_SequenceChild(caller, TV_ConfigInitSteps, 3437, false);
}

}  // namespace

void TV_ConfigInit(TV_IOC* ioc) { TV_SequenceBegin(ioc, TV_ConfigInitGranted); }
