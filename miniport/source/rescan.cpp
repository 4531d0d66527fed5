// The core rescan an adapter's initialisation starts after the core is up (a late or restarted
// adapter): the configuration is read again, then the targets are rebuilt and the core is ready.
#include "miniport_private.h"
#include "tv/management.h"
#include "tv/sequences.h"

void TV_Rescan(void) {
  TV_IOC* ioc = TV_IocStack && TV_IocStackTop ? TV_PopIoc(nullptr) : nullptr;
  if (!ioc) {
    TV_MP_PRINT("TV_Rescan: no IOC for the core RESCAN\n");
    TV_RescanRetry = 1;  // the timer DPC asks again
    return;
  }
  TV_RescanRetry = 0;
  TV_InitIoc(ioc);
  ioc->Status = TV_STATUS_SUCCESS;
  // Discovery of the late adapter already cleared TV_CoreReady; the global extension still tells
  // whether the core was ready, and then the targets are rebuilt and readiness comes back.
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (TV_CoreReady || (global && global->CoreReady)) {
    TV_CoreReady = 0;
    if (global) global->CoreReady = 0;
    ioc->Flags |= TV_IOC_FLAG_REBUILD_TARGETS;
  }
  TV_MP_PRINT("TV_Rescan: Perform core RESCAN (pIoc %x, Flags %x)\n",
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), ioc->Flags);
  ioc->Callback = TV_RescanComplete;
  TV_ConfigRescan(ioc);
  TV_RunCallbackReadyQueue();  // the sequence goes on from the callback-ready queue
}

void TV_RescanComplete(TV_IOC* ioc) {
  TV_MP_PRINT("TV_RescanComplete: Rescan completed! pIoc %x, Flags %x\n",
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), ioc->Flags);
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  // Under the interrupt lock: a parked request goes on from the timer DPC.
  if (ioc->Flags & TV_IOC_FLAG_REBUILD_TARGETS) TVCoreBecameReady(false);
  if (!TV_NVMeHotPlugSeen) {
    TV_FreeIoc(ioc);
    return;
  }
  if (TV_AdapterPausePending) TV_AdapterPausePending--;
  TV_CoreReady = 1;
  if (global) global->CoreReady = 1;
  TV_NVMeHotPlugSeen = 0;
  ioc->Callback = TV_ConfigResumeStorPort;
  TV_ScheduleDelay(ioc, 3000);
}
