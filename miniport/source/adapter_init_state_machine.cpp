// The adapter initialisation state machine. The port offers the functions one at a time and the
// driver cannot know how many will come, so each adapter's initialisation moves this machine on
// until the expected number has appeared, or a time-out passes, and only then is the core started.
//
// States, in the order they run:
//   1  the first adapter: elect the global extension, wait for more (or start the passive
//      initialisation when this adapter completes the expected SATA count)
//   2  more adapters expected: as 1
//   3  all found: start the controllers and the core (also from the all-found timer)
//   5  an adapter after the core started (hot plug or restart): start it and rescan
#include <cstring>

#include "hw/ahci.h"
#include "miniport_private.h"
#include "tv/array_drivers.h"
#include "tv/init.h"
#include "tv/ioc.h"

namespace {

void LockRoutine(void) { TVAcquireInterruptLock(); }
void UnlockRoutine(void) { TVReleaseInterruptLock(); }

// SATA controllers decide the waiting: a matched table row, or the second vendor's row with a
// count that is valid or came from the controller itself.
bool SataControllersMatched(void) {
  return TV_SataControllerMatched ||
         (TV_SecondVendorSataMatched && (TV_ExpectedAdapterCountValid || !TV_ExpectedAdapterCountSet));
}

void WaitForMoreAdapters(TVDeviceExtension* ext) {
  TVDeviceExtension* global = TVElectGlobalExtension();
  if (global) TVSetReady(global);
  if (!SataControllersMatched()) {
    if (global) TVSetReady(global);
    TVArmAllFoundTimer(TV_ALL_FOUND_DELAY_PASSIVE);
    return;
  }
  if (ext->Kind == TV_KIND_AHCI && TV_SataInitCount == TV_SataAdapterExpected) {
    // The last SATA adapter expected: its ports come up at passive level, then the timer runs.
    TV_AllFoundDelay = TV_ALL_FOUND_DELAY_PASSIVE;
    StorPortEnablePassiveInitialization(ext, TVPassiveInitRoutine);
    return;
  }
  if (ext->Kind == TV_KIND_NVME && !TV_AllFoundArmed) return;
  TVArmAllFoundTimer(TV_AllFoundDelay);
}

void StartLateAdapter(TVDeviceExtension* ext) {
  if (TV_AdapterPausePending) {
    TVStartAdapterPauseChain();
  } else {
    TV_HW_CMN_FinalHWInitialization();
    TV_HW_CMN_StartControllers();
    TV_Rescan();
  }
  TV_AdapterRestartPending = 0;
  if (TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
  TVSetReady(ext);
}

}  // namespace

TVDeviceExtension* TVElectGlobalExtension(void) {
  TV_GlobalDeviceExtension = static_cast<TVDeviceExtension*>(TV_HW_CMN_GetGlobalDeviceExtension());
  if (TV_GlobalDeviceExtension) {
    TV_InterruptLock.Acquire = LockRoutine;
    TV_InterruptLock.Release = UnlockRoutine;
    TVPublishAdapterCalls();
  } else {
    TV_InterruptLock = TV_InterruptLockHooks{};
    TVWithdrawAdapterCalls();
  }
  return TV_GlobalDeviceExtension;
}

void TVSetReady(TVDeviceExtension* extension) { extension->Ready = 1; }

void TVArmAllFoundTimer(uint32_t delay) {
  if (!TV_GlobalDeviceExtension) return;
  StorPortNotification(RequestTimerCall, TV_GlobalDeviceExtension, TVAllAdaptersFound, delay);
  TV_AllFoundArmed = 1;
  TV_AllFoundSuppressed = 0;
}

uint32_t TVChooseAdapterInitState(uint32_t state, uint32_t found, uint32_t expected, uint32_t dump,
                                  uint32_t restartPending, uint32_t* choice) {
  *choice = TV_INIT_ACT;
  if (!dump && found == 1) return 1;
  if ((state == 1 || state == 2) && found == expected) return 3;
  if (state == 1 && !dump && found < expected) return 2;
  if (found == 1 && dump) return 3;
  if (restartPending) return 5;
  if (found < expected) {
    *choice = TV_INIT_WAIT_MORE;
    return state;
  }
  *choice = TV_INIT_BEYOND_EXPECTED;
  return 5;
}

BOOLEAN TVStartCoreOnce(TVDeviceExtension* ext) {
  TV_AdapterInitState = 3;
  if (TV_DumpMode) TVElectGlobalExtension();
  if (TV_CoreStarted) {
    // The core runs already (a stale all-found timer): this adapter is only made ready.
    if (TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
    TVSetReady(ext);
    return TRUE;
  }
  TVResetTargetTable();
  TV_HW_CMN_FinalHWInitialization();
  TV_HW_CMN_StartControllers();
  TV_TopIocSlistInitialize();
  TV_CoreStartRequested = 1;
  if (!TVMiniportStartCore()) return FALSE;
  if (TV_GlobalDeviceExtension)
    StorPortNotification(RequestTimerCall, TV_GlobalDeviceExtension, TVAdapterTimer, TV_ADAPTER_TIMER_FIRST);
  TV_AdapterRestartPending = 0;
  if (TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
  TVSetReady(ext);
  return TRUE;
}

BOOLEAN TVAdapterInitStateMachine(TVDeviceExtension* ext) {
  if (ext->Kind == TV_KIND_AHCI) TV_SataInitCount++;
  const uint32_t expected = TV_SataAdapterExpected + TV_NVMeAdapterPresent;
  uint32_t choice;
  uint32_t state = TVChooseAdapterInitState(TV_AdapterInitState, TV_AdapterFound, expected, TV_DumpMode,
                                            TV_AdapterRestartPending, &choice);
  if (choice == TV_INIT_WAIT_MORE && TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
  if (choice == TV_INIT_BEYOND_EXPECTED && ext->Kind == TV_KIND_NVME) TV_NVMeAdapterPresent++;
  TV_AdapterInitState = state;

  switch (state) {
    case 1:
    case 2:
      WaitForMoreAdapters(ext);
      return TRUE;
    case 3:
      return TVStartCoreOnce(ext);
    case 5:
      StartLateAdapter(ext);
      return TRUE;
    default:
      return TRUE;
  }
}

BOOLEAN TVMiniportHwInitialize(PVOID HwDeviceExtension) {
  TVDeviceExtension* ext = TVExtensionOf(HwDeviceExtension);
  if (!TV_AdapterFound || !ext->Kind) return FALSE;
  if (ext->Kind == TV_KIND_NVME) {
    // The machine runs later, from the NVMe passive initialisation.
    BOOLEAN ok = NVMeInitialize(&ext->NVMe);
    if (TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
    TVSetReady(ext);
    return ok;
  }
  if (ext == TV_GlobalDeviceExtension) {
    PERF_CONFIGURATION_DATA perf;
    memset(&perf, 0, sizeof perf);
    perf.Version = 3;
    perf.Size = sizeof perf;
    if (StorPortInitializePerfOpts(ext, TRUE, &perf) == STOR_STATUS_SUCCESS &&
        (perf.Flags & STOR_PERF_DPC_REDIRECTION)) {
      PERF_CONFIGURATION_DATA apply;
      memset(&apply, 0, sizeof apply);
      apply.Version = 3;
      apply.Size = sizeof apply;
      apply.Flags = STOR_PERF_DPC_REDIRECTION;
      StorPortInitializePerfOpts(ext, FALSE, &apply);
    }
  }
  return TVAdapterInitStateMachine(ext);
}

BOOLEAN TVPassiveInitRoutine(PVOID HwDeviceExtension) {
  (void)HwDeviceExtension;
  TV_InPassiveInit = 1;
  TV_PassiveInitRan = 1;
  TV_HW_CMN_FinalHWInitialization();
  TV_InPassiveInit = 0;
  if (TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
  TVArmAllFoundTimer(TV_ALL_FOUND_DELAY_PASSIVE);
  return TRUE;
}

BOOLEAN TVNVMeRestartInit(PVOID HwDeviceExtension) {
  TVDeviceExtension* ext = TVExtensionOf(HwDeviceExtension);
  if (!NVMePassiveInitialize(&ext->NVMe)) {
    // Discovery held the all-found timer for this adapter's initialisation: without it the core
    // would never start.
    if (TV_AllFoundSuppressed) TVArmAllFoundTimer(TV_AllFoundDelay);
    return FALSE;
  }
  return TVAdapterInitStateMachine(ext);
}

VOID TVAllAdaptersFound(PVOID HwDeviceExtension) {
  TVDeviceExtension* ext = TVExtensionOf(HwDeviceExtension);
  if (ext != TV_GlobalDeviceExtension || TV_AllFoundSuppressed) return;
  TV_NVMeAdapterPresent = static_cast<uint8_t>(TV_NVMeAdapterFound);
  TV_SataAdapterExpected = TV_SataInitCount;
  if ((TV_SecondVendorSataMatched && TV_ExpectedAdapterCountSet && !TV_ExpectedAdapterCountValid) ||
      !TV_PassiveInitRan)
    TV_HW_CMN_FinalHWInitialization();
  TV_MP_PRINT("**** Found all adapters, SATA: %d, NVMe: %d ****\n", TV_AdapterFound - TV_NVMeAdapterFound,
              TV_NVMeAdapterFound);
  TVStartCoreOnce(ext);
}

uint32_t TVStartAdapterPauseChain(void) {
  TVAcquireInterruptLock();
  TV_IOC* ioc = TV_IocStackTop ? TV_PopIoc(nullptr) : nullptr;
  if (ioc) {
    TV_InitIoc(ioc);
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->Callback = TV_AdapterPauseTimer;
    TV_ScheduleDelay(ioc, 30000);
  }
  // With the core's stack empty the pending count stays and the tick tries again.
  TV_AdapterPauseRetry = ioc ? 0 : 1;
  TVReleaseInterruptLock();
  return ioc ? 1 : 0;
}
