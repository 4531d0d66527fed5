// The management quiesce: under the configuration write lock every array is drained and its cache
// flushed, then the persistent logs are emptied and the held IO released.
// States, in the order they run: 2 child granted -> 3 lock held -> 70 drained -> 71 flushed ->
// 257 logs emptied: held IO released, lock released.
#include "tv/array_drivers.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_sequence_frame.h"

namespace {

uint32_t Id(const TV_IOC* ioc) { return (uint32_t)(uintptr_t)ioc; }

void TV_ConfigQuiesceSteps(TV_IOC* ioc) {
  switch (ioc->State) {
    case TV_CORE_STATE_LOCK_DONE:
      TV_PRINT("TV_ConfigQuiesce: Call  TV_DrainAllLogicalDevice - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_DRAIN_DONE;
      TV_DrainAllLogicalDevice(ioc);
      return;
    case TV_CORE_STATE_DRAIN_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_PRINT("TV_ConfigQuiesce: Call  TV_FlushCacheAllLogicalDevice - pIoc = %x\n", Id(ioc));
      ioc->State = TV_CORE_STATE_FLUSH_DONE;
      TV_FlushCacheAllLogicalDevice(ioc);
      return;
    case TV_CORE_STATE_FLUSH_DONE:
      TV_SequenceNote(ioc, ioc->Status);
      TV_EmptyPersistentLogs();
      TV_SequenceNext(ioc, TV_CORE_STATE_LOGS_EMPTIED);
      return;
    case TV_CORE_STATE_LOGS_EMPTIED:
      TV_ReleaseAllDrainQueue();
      TV_ReleaseConfigWriteLock(ioc, 5853);
      TV_SequenceEnd(ioc);
      return;
    default:
      TV_PRINT("TV_ConfigQuiesce: unexpected state %d, pIoc = %x\n", ioc->State, Id(ioc));
      return;
  }
}

void TV_ConfigQuiesceGranted(TV_IOC* caller) { TV_SequenceChild(caller, TV_ConfigQuiesceSteps, 5796, false); }

}  // namespace

void TV_ConfigQuiesce(TV_IOC* ioc) { TV_SequenceBegin(ioc, TV_ConfigQuiesceGranted); }
