// The delayed adapter pause of deferred NVMe hot plugs: 30 s after the initialisation found hot
// plugs pending, the last pending one pauses the global adapter, shuts down the background tasks,
// restarts the controllers and rescans; earlier ones only count down.
// Steps, in the order they run: TV_AdapterPauseTimer (pause) -> 2000 ms -> shut down the tasks ->
// 5000 ms -> TV_AdapterPauseFinish (controllers, rescan).
#include "miniport_private.h"
#include "tv/periodic.h"
#include "tv/sequences.h"

namespace {

constexpr uint32_t kShutdownDelayMs = 2000;
constexpr uint32_t kFinishDelayMs = 5000;

void TV_AdapterPauseShutdownTasks(TV_IOC* ioc);
void TV_AdapterPauseFinish(TV_IOC* ioc);

}  // namespace

void TV_AdapterPauseTimer(TV_IOC* ioc) {
  if (TV_AdapterPausePending != 1 || !TV_GlobalDeviceExtension) {
    // A later request runs the chain; with none pending there is nothing to run.
    if (TV_AdapterPausePending > 1) TV_AdapterPausePending--;
    TV_FreeIoc(ioc);
    return;
  }
  TVPauseAdapter(0);
  ioc->Callback = TV_AdapterPauseShutdownTasks;
  TV_ScheduleDelay(ioc, kShutdownDelayMs);
}

namespace {

void TV_AdapterPauseShutdownTasks(TV_IOC* ioc) {
  TV_ShutdownBackgroundTasksSync(0);
  ioc->Callback = TV_AdapterPauseFinish;
  TV_ScheduleDelay(ioc, kFinishDelayMs);
}

void TV_AdapterPauseFinish(TV_IOC* ioc) {
  TV_HW_CMN_StartControllers();
  TV_Rescan();
  TV_FreeIoc(ioc);
}

}  // namespace
