// The shutdown sequence of STOP, SHUTDOWN and the flush of all arrays: under the configuration
// write lock every array's background task is shut down (the lock given up meanwhile), then the
// arrays are drained, their caches flushed, their touched maps cleared, the disks' caches flushed,
// the drivers reinstalled and the held IO released. A failed drain or cache flush is the
// sequence's status: dirty data may be unwritten.
// States, in the order they run: 2 child granted -> 3 lock held (a flush request goes to 73) ->
// 72 tasks down -> 73 lock taken again -> 70 drained -> 71 flushed, touched maps cleared one per
// flushed array -> 258 disks flushed (a member whose flush failed failed) -> 259 such failures
// committed -> 243 drivers back, held IO released, lock released.
#include "tv/array_drivers.h"
#include "tv/config_store.h"
#include "tv/element_errors.h"
#include "tv/logical_device.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_sequence_frame.h"

namespace {

const char* const kName = "TV_ConfigShutdown";
uint32_t Id(const TV_IOC* ioc) { return (uint32_t)(uintptr_t)ioc; }

void TV_ConfigShutdownSteps(TV_IOC* ioc);

bool TV_AnyUncommittedFailure(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDeviceTable[h] && TV_LdHasUncommittedFailure(TV_CoreLogicalDeviceTable[h])) return true;
  return false;
}

// The flush's status arrives here once; state 71 is then re-entered per touched map.
void TV_ConfigShutdownFlushed(TV_IOC* ioc) {
  TV_SequenceNote(ioc, ioc->Status);
  ioc->Callback = TV_ConfigShutdownSteps;
  TV_ConfigShutdownSteps(ioc);
}

void TV_ConfigShutdownDrain(TV_IOC* ioc) {
  TV_PRINT("TV_ConfigShutdown: Call  TV_DrainAllLogicalDevice - pIoc = %x\n", Id(ioc));
  ioc->State = TV_CORE_STATE_DRAIN_DONE;
  TV_DrainAllLogicalDevice(ioc);
}

void TV_ConfigShutdownSteps(TV_IOC* ioc) {
  switch (ioc->State) {
    case TV_CORE_STATE_LOCK_DONE:
      if (ioc->Flags & TV_IOC_FLUSH) {
        TV_ConfigShutdownDrain(ioc);
        return;
      }
      TV_PRINT("TV_ConfigShutdown: Call  TV_ShutdownTaskAllLogicalDevice - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_TASKS_DOWN;
      TV_ShutdownTaskAllLogicalDevice(ioc);
      TV_PRINT("TV_ConfigShutdown: Call  TV_RELEASE_CONFIG_WRITE_LOCK - pIoc = %x\n", Id(ioc));
      TV_ReleaseConfigWriteLock(ioc, 5622);
      return;
    case TV_CORE_STATE_TASKS_DOWN:
      TV_PRINT("TV_ConfigShutdown: Call  TV_GetConfigWriteLock - pIoc = %x\n", Id(ioc));
      TV_SequenceLock(ioc, 5638, TV_CORE_STATE_LOCK_AGAIN);
      return;
    case TV_CORE_STATE_LOCK_AGAIN:
      TV_ConfigShutdownDrain(ioc);
      return;
    case TV_CORE_STATE_DRAIN_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigShutdown: Call  TV_FlushCacheAllLogicalDevice - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_FLUSH_DONE;
      ioc->ChildrenCompletedIo = 0;  // the flush counts the arrays whose touched maps follow
      ioc->Callback = TV_ConfigShutdownFlushed;
      TV_FlushCacheAllLogicalDevice(ioc);
      return;
    case TV_CORE_STATE_FLUSH_DONE:
      if (ioc->ChildrenCompletedIo) {
        TV_PRINT("TV_ConfigShutdown: Call  TV_FastClearTouchedMaps - pIoc = %x, pIoc->ChildrenCompletedIo = %d\n",
                 Id(ioc), ioc->ChildrenCompletedIo);
        ioc->ChildrenCompletedIo--;
        TV_FastClearTouchedMaps(ioc);
        return;
      }
      TV_PRINT("TV_ConfigShutdown: Call  TV_FlushCacheAllDisksFailingMembers - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_DISKS_FLUSHED;
      TV_FlushCacheAllDisksFailingMembers(ioc);
      return;
    case TV_CORE_STATE_DISKS_FLUSHED:
      // A member whose cache could not be flushed (a command hung on it, a refused flush) may lose
      // what was answered: it is out of its arrays on the survivors' media before the sequence ends.
      TV_SequenceNote(ioc, ioc->Status);
      ioc->State = TV_CORE_STATE_MEMBERS_COMMITTED;
      if (TV_AnyUncommittedFailure()) {
        TV_PRINT("TV_ConfigShutdown: Call  TV_UpdateConfig - pIoc = %x\n", Id(ioc));
        TV_UpdateConfig(ioc);
        return;
      }
      [[fallthrough]];
    case TV_CORE_STATE_MEMBERS_COMMITTED:
      TV_SequenceNote(ioc, ioc->Status);
      // Nothing runs on the arrays and every member flushed its cache: no ended write needs its entry.
      if (ioc->SequenceStatus == TV_STATUS_SUCCESS) TV_ReleaseRetiredWriteLogEntries();
      ioc->State = TV_CORE_STATE_LAST;
      [[fallthrough]];
    case TV_CORE_STATE_LAST:
      TV_PRINT("TV_ConfigShutdown: Call  TV_ConfigUpdateAllDriver - pIoc = %x\n", Id(ioc));
      TV_ConfigUpdateAllDriver();
      TV_PRINT("TV_ConfigShutdown: Call  TV_ReleaseAllDrainQueue - pIoc = %x\n", Id(ioc));
      TV_ReleaseAllDrainQueue();
      if (TV_IsConfigWriteLockOwner(ioc)) {
        TV_PRINT("TV_ConfigShutdown: Call  TV_RELEASE_CONFIG_WRITE_LOCK - pIoc = %x\n", Id(ioc));
        TV_ReleaseConfigWriteLock(ioc, 5731);
      }
      TV_PRINT("TV_ConfigShutdown: Call  TV_FreeIoc - pIoc = %x\n", Id(ioc));
      TV_SequenceEnd(ioc);
      return;
    default:
      TV_PRINT("%s: unexpected state %d, pIoc = %x\n", kName, ioc->State, Id(ioc));
      return;
  }
}

void TV_ConfigShutdownGranted(TV_IOC* caller) {
  TV_PRINT("TV_ConfigShutdown: Call  TV_GetConfigWriteLock - p_ioc = %x\n", Id(caller));
  TV_SequenceChild(caller, TV_ConfigShutdownSteps, 5597, true);
}

}  // namespace

void TV_ConfigShutdown(TV_IOC* ioc) { TV_SequenceBegin(ioc, TV_ConfigShutdownGranted); }
