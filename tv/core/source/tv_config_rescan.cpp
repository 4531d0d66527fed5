// The rescan sequence: the arrays' background tasks are shut down (the lock given up meanwhile),
// the arrays drained and flushed, the buses scanned into the rescan list, its anchors and boot
// records read, the two disk lists compared and, when they differ, the keys moved and the lists
// swapped; then the configuration is read (skipped when nothing changed and all is well),
// committed, the logs replayed, the held IO released and rebuilds checked. A task found running
// when the lock is taken again is asked to stop too (a few rounds); one that still runs after
// them abandons the rescan (60) before anything is drained.
// States, in the order they run: 2 child granted -> 3 lock held -> 72 tasks down -> 73 lock
// taken again -> 70 drained -> 71 flushed -> 11 scanned -> 12 anchors read -> 87 boot records
// read -> 15 configuration read -> 85 features applied -> 16 committed -> 76 logs replayed ->
// 243 rebuilds checked: the rescan list freed, critical and offline arrays reported.
#include <utility>

#include "hw/common.h"
#include "hw/nvme.h"
#include "tv/array_drivers.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/management.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_sequence_frame.h"

namespace {

const char* const kName = "TV_ConfigRescan";
uint32_t Id(const TV_IOC* ioc) { return (uint32_t)(uintptr_t)ioc; }
bool LdSupported(void) { return TV_Services->LdSupport == 1; }
bool NVMeResetPending(void) { return TV_NVMeRecoveryRunning != 0; }

// The rescan reads and writes no sectors of its own before its drain: until then its Lba counts
// the shutdowns it asked for tasks that ran beside it. A task still running after the last one
// makes the rescan give up.
constexpr uint64_t kShutdownRounds = 4;
uint64_t& ShutdownRounds(TV_IOC* ioc) { return ioc->Lba; }

// Nothing changed, but the configuration is read again when an array is offline or the scan
// found a disk that is no member (new, initialised or legacy).
bool TV_RescanNeedsRead(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDeviceTable[h] && TV_LdIsOffline(TV_CoreLogicalDeviceTable[h])) return true;
  uint32_t n = 0;
  for (const TV_CorePhysicalDevice* disk = TV_RescanPhysicalDeviceList.pHead;
       disk && n < TV_RescanPhysicalDeviceList.Count; disk = disk->Next, n++)
    if (disk->Type == TV_PHYS_UNTYPED || disk->Type == TV_PHYS_UNKNOWN || disk->Type == TV_PHYS_LEGACY) return true;
  return false;
}

void TV_ConfigRescanSteps(TV_IOC* ioc);

void TV_RescanScan(TV_IOC* ioc) {
  TV_FreeRescanPhysicalDeviceList();
  TV_RescanActive = 1;
  TV_RescanReadsDisks = 1;
  TV_PRINT("TV_ConfigRescan: Call  TV_ScanBus - pIoc = %x\n", Id(ioc));
  ioc->State = TV_CORE_STATE_SCAN_BUS_DONE;
  TV_ScanBus(ioc);
}

void TV_RescanCompare(TV_IOC* ioc) {
  TV_PRINT("%s:%d: TV_CORE_STATE_READ_MBR_DONE, call  TV_CheckRescanPhysicalDevice - pIoc = %x\n", kName, __LINE__,
           Id(ioc));
  const uint32_t change = TV_CheckRescanPhysicalDevice();
  if (change == TV_RESCAN_UNCHANGED) {
    if (!TV_RescanNeedsRead()) {
      TV_SequenceNext(ioc, TV_CORE_STATE_READ_CONFIG_DONE);
      return;
    }
  } else {
    TV_PRINT("%s:%d: Call  TV_ConfigUpdatePhysicalDeviceChange - pIoc = %x\n", kName, __LINE__, Id(ioc));
    TV_ConfigUpdatePhysicalDeviceChange();
    std::swap(TV_PhysicalDeviceList, TV_RescanPhysicalDeviceList);
  }
  TV_PRINT("%s:%d: Call  TV_ReadConfig - pIoc = %x\n", kName, __LINE__, Id(ioc));
  ioc->State = TV_CORE_STATE_READ_CONFIG_DONE;
  TV_ReadConfig(ioc);
}

void TV_ConfigRescanSteps(TV_IOC* ioc) {
  TV_PRINT("%s:%d: Entry, pIoc:0x%X, pIoc->State:0x%X \n", kName, __LINE__, Id(ioc), ioc->State);
  switch (ioc->State) {
    case TV_CORE_STATE_LOCK_DONE:
      ShutdownRounds(ioc) = 0;
      if (TV_CoreStopped) {
        TV_RescanScan(ioc);
        return;
      }
      TV_PRINT("%s:%d: Call  TV_ShutdownTaskAllLogicalDevice - pIoc = %x\n", kName, __LINE__, Id(ioc));
      if (NVMeResetPending()) {
        TV_ReleaseConfigWriteLock(ioc, 3768);
        TV_SequenceNext(ioc, TV_CORE_STATE_TASKS_DOWN);
        return;
      }
      ioc->State = TV_CORE_STATE_TASKS_DOWN;
      TV_ShutdownTaskAllLogicalDevice(ioc);
      TV_PRINT("%s:%d: Call  TV_RELEASE_CONFIG_WRITE_LOCK - pIoc = %x\n", kName, __LINE__, Id(ioc));
      TV_ReleaseConfigWriteLock(ioc, 3778);
      return;
    case TV_CORE_STATE_TASKS_DOWN:
      TV_PRINT("%s:%d: Call  TV_GetConfigWriteLock - pIoc = %x\n", kName, __LINE__, Id(ioc));
      TV_SequenceLock(ioc, 3797, TV_CORE_STATE_LOCK_AGAIN);
      return;
    case TV_CORE_STATE_LOCK_AGAIN:
      if (!TV_CorePaused && TV_IsAnyTaskRunning() &&
          (TV_RunningTasksAllEnding() || ++ShutdownRounds(ioc) < kShutdownRounds)) {
        // Tasks asked to stop before (by an NVMe recovery's shutdown, say) are still ending, or a
        // task runs that no request stops: one started while the lock was given up (a command's
        // or a restart's), or one ending by itself. The rescan asks them all and waits for them,
        // else it would give up and leave the tasks it stopped shut down for good.
        TV_ReleaseConfigWriteLock(ioc, 3824);
        ioc->State = TV_CORE_STATE_TASKS_DOWN;
        TV_ShutdownTaskAllLogicalDevice(ioc);
        return;
      }
      if (TV_IsAnyTaskRunning()) {
        // Nothing was drained: the arrays stay as they are, their tasks shut down.
        TV_TaskShutdownActive = 0;
        TV_ReleaseConfigWriteLock(ioc, 3824);
        TV_SequenceNote(ioc, TV_STATUS_BUSY);
        TV_RescanInProgress = 0;
        TV_PRINT("%s:%d: Exit, pIoc:0x%X, pIoc->State:0x%X \n", kName, __LINE__, Id(ioc), ioc->State);
        TV_SequenceEnd(ioc);
        return;
      }
      if (NVMeResetPending()) {
        // No drain: but the scan renumbers the disks, and a request let through before the keys
        // move would reach another disk than its member's.
        TV_HoldAllLogicalDevices();
        TV_RescanScan(ioc);
        return;
      }
      TV_PRINT("TV_ConfigRescan: Call  TV_DrainAllLogicalDevice - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_DRAIN_DONE;
      TV_DrainAllLogicalDevice(ioc);
      return;
    case TV_CORE_STATE_DRAIN_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigRescan: Call  TV_FlushCacheAllLogicalDevice - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_FLUSH_DONE;
      TV_FlushCacheAllLogicalDevice(ioc);
      return;
    case TV_CORE_STATE_FLUSH_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_RescanScan(ioc);
      return;
    case TV_CORE_STATE_SCAN_BUS_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigRescan: Call  TV_ReadMetaData - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_READ_METADATA_DONE;
      TV_ReadMetaData(ioc);
      return;
    case TV_CORE_STATE_READ_METADATA_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigRescan: Call  TV_ReadMBR - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_READ_MBR_DONE;
      TV_ReadMBR(ioc);
      return;
    case TV_CORE_STATE_READ_MBR_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_RescanCompare(ioc);
      return;
    case TV_CORE_STATE_READ_CONFIG_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_CountGlobalSpares();
      TV_PRINT("%s:%d: Call  TV_UpdateAllPhysicalDeviceFeatures - pIoc = %x\n", kName, __LINE__, Id(ioc));
      ioc->State = TV_CORE_STATE_UPDATE_FEATURES_STATE_DONE;
      TV_UpdateAllPhysicalDeviceFeatures(ioc);
      return;
    case TV_CORE_STATE_UPDATE_FEATURES_STATE_DONE:
      TV_PRINT("%s:%d: TV_CORE_STATE_UPDATE_FEATURES_STATE_DONE, call  TV_ConfigUpdateAllDriver - pIoc = %x\n", kName,
               __LINE__, Id(ioc));
      TV_ConfigUpdateAllDriver();
      TV_RestartCopyLinks();
      if (!LdSupported()) {
        TV_SequenceNext(ioc, TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE);
        return;
      }
      ioc->PathFlags |= TV_PATH_REPORT_STATUS;
      TV_PRINT("TV_ConfigRescan: Call  TV_UpdateConfig - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE;
      TV_UpdateConfig(ioc);
      return;
    case TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE:
      TV_PRINT("%s:%d: TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE \n", kName, __LINE__);
      // What the disks hold is in the model and committed: the replay's cache flushes may wait for
      // a write parked for a member's commit, which now goes beside the lock held until the end.
      TV_RescanReadsDisks = 0;
      TV_LetCommitInBesideOwner();
      if (!LdSupported()) {
        TV_SequenceNext(ioc, TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE);
        return;
      }
      TV_SequenceNote(ioc, ioc->Status);
      ioc->PathFlags &= ~TV_PATH_REPORT_STATUS;
      TV_PRINT("TV_ConfigRescan: Call  TV_FlushLogs - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE;
      TV_FlushLogs(ioc);
      return;
    case TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE:
      TV_PRINT("%s:%d: TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE, call  TV_ReleaseAllDrainQueue - pIoc = %x\n", kName,
               __LINE__, Id(ioc));
      TV_ReleaseAllDrainQueue();
      if (TV_IsConfigWriteLockOwner(ioc)) {
        TV_PRINT("TV_ConfigRescan: Call  TV_RELEASE_CONFIG_WRITE_LOCK - pIoc = %x\n", Id(ioc));
        TV_ReleaseConfigWriteLock(ioc, 4125);
      }
      if (!LdSupported()) {
        TV_SequenceNext(ioc, TV_CORE_STATE_LAST);
        return;
      }
      TV_ClearBasPauseAll();
      TV_PRINT("TV_ConfigRescan: Call  TV_CheckRebuildAll - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_LAST;
      TV_CheckRebuildAll(ioc);
      return;
    case TV_CORE_STATE_LAST:
      TV_RescanActive = 0;
      TV_RescanReadsDisks = 0;
      TV_PRINT("TV_ConfigRescan: Call  TV_FreeRescanPhysicalDeviceList - pIoc = %x\n", Id(ioc));
      TV_FreeRescanPhysicalDeviceList();
      TV_SendCriticalOfflineMessage(TV_HW_CMN_ControllerRestarted);
      TV_HW_CMN_ControllerRestarted = 0;
      TV_RescanInProgress = 0;
      TV_PRINT("TV_ConfigRescan: Call  TV_FreeIoc - pIoc = %x\n", Id(ioc));
      TV_PRINT("%s:%d: Exit, pIoc:0x%X, pIoc->State:0x%X \n", kName, __LINE__, Id(ioc), ioc->State);
      TV_SequenceEnd(ioc);
      return;
    default:
      TV_PRINT("%s:%d: unexpected state 0x%X, pIoc = %x\n", kName, __LINE__, ioc->State, Id(ioc));
      return;
  }
}

void TV_ConfigRescanGranted(TV_IOC* caller) {
  TV_PRINT("TV_ConfigRescan: Call  TV_GetConfigWriteLock - p_ioc = %x\n", Id(caller));
  TV_SequenceChild(caller, TV_ConfigRescanSteps, 3739, false);
}

}  // namespace

void TV_ConfigRescan(TV_IOC* ioc) {
  TV_PRINT("%s:%d: Entry, pIoc:0x%X, pIoc->State:0x%X \n", kName, __LINE__, Id(ioc), ioc->State);
  TV_RescanInProgress = 1;
  TV_SequenceBegin(ioc, TV_ConfigRescanGranted);
}
