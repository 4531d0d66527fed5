// The background-task shutdown of every array under the configuration write lock, and the
// synchronous wrapper the adapter and controller layers call from contexts that cannot wait.
// States, in the order they run: 2 child granted -> 3 lock held: the task shutdown started, the
// lock given up at once -> 72 tasks down: the child freed, the caller resumed.
#include "tv/array_drivers.h"
#include "tv/sequences.h"
#include "tv/write_lock.h"
#include "tv_config_sequence_frame.h"

namespace {

const char* const kName = "TV_ProcessBackgroundTaskShutdown";

void TV_TaskShutdownSteps(TV_IOC* ioc) {
  TV_PRINT("%s:%d: Entry, pIoc:0x%X, pIoc->State:0x%X \n", kName, __LINE__, (uint32_t)(uintptr_t)ioc, ioc->State);
  switch (ioc->State) {
    case TV_CORE_STATE_LOCK_DONE:
      TV_PRINT("%s:%d: Call  TV_ShutdownTaskAllLogicalDevice - pIoc = %x\n", kName, __LINE__, (uint32_t)(uintptr_t)ioc);
      ioc->State = TV_CORE_STATE_TASKS_DOWN;
      TV_ShutdownTaskAllLogicalDevice(ioc);
      TV_PRINT("%s:%d: Call  TV_RELEASE_CONFIG_WRITE_LOCK - pIoc = %x\n", kName, __LINE__, (uint32_t)(uintptr_t)ioc);
      TV_ReleaseConfigWriteLock(ioc, 4242);
      break;
    case TV_CORE_STATE_TASKS_DOWN:
      TV_PRINT("%s:%d: Exit, pIoc:0x%X, pIoc->State:0x%X \n", kName, __LINE__, (uint32_t)(uintptr_t)ioc, ioc->State);
      TV_SequenceEnd(ioc);
      break;
    default:
      break;
  }
}

void TV_TaskShutdownGranted(TV_IOC* caller) {
  TV_PRINT("TV_ConfigRescan: Call  TV_GetConfigWriteLock - p_ioc = %x\n", (uint32_t)(uintptr_t)caller);
  TV_SequenceChild(caller, TV_TaskShutdownSteps, 4225, false);
}

}  // namespace

void TV_ProcessBackgroundTaskShutdown(TV_IOC* ioc) { TV_SequenceBegin(ioc, TV_TaskShutdownGranted); }

// Its IOC frees itself once the shutdown has ended; draining the queue in place makes that happen
// before the wrapper returns, unless a runner further up the stack drains it.
void TV_ShutdownBackgroundTasksSync(uint32_t takeInterruptLock) {
  const bool locked = takeInterruptLock && TV_InterruptLock.Acquire;
  if (locked) TV_InterruptLock.Acquire();
  if (TV_IocStackTop == 0) {
    TV_PRINT("TV_ShutdownBackgroundTasksSync: no free IOC, background tasks not shut down\n");
  } else {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->Callback = TV_FreeIoc;
    TV_ProcessBackgroundTaskShutdown(ioc);
    TV_RunCallbackReadyQueue();
  }
  if (locked && TV_InterruptLock.Release) TV_InterruptLock.Release();
}
