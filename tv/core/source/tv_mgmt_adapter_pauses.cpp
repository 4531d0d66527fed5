// Management commands that run with the global adapter paused. The pause is the adapter layer's
// owned pause, asked for through its hooks; the serialised core asks under the interrupt lock,
// where the adapter layer leaves the pause to its DPC.
// Write 3: pause -> 1500 ms -> deletion started, then TV_RescanResumeWanted (the next bus rescan
// resumes). Write 4: pause -> 1500 ms -> TV_ResumeAfterInitialize, then the device-list
// initialisation (it resumes) -> post-configuration check. Write 8: pause -> transform ->
// finish; the last write 8 to finish resumes 1500 ms later.
#include "hw/common.h"
#include "tv/management.h"
#include "tv/periodic.h"

uint32_t TV_ConfigResumePending;
uint32_t TV_RescanResumeWanted;
uint32_t TV_ResumeAfterInitialize;

namespace {

constexpr uint32_t kPauseDelayMs = 1500;

void PauseAdapter(void) {
  if (TV_HW_CMN_Adapter.PauseAdapter) TV_HW_CMN_Adapter.PauseAdapter(0);
}

void RunHandler(TV_IOC* command, TV_ConfigRowKind kind) {
  const TV_ConfigWriteRow* row = TV_ConfigWriteRowOf(kind == TV_CONFIG_ROW_PAUSE_DELETE ? TV_CMD_DELETE_DEVICE
                                                                                         : TV_CMD_INITIALIZE_DEVICE_LIST);
  command->Callback = TV_CoreConfigIo;
  command->State = row->FinishState;
  row->Handler(command);
}

void DeleteAfterPause(TV_IOC* command) {
  // Before the handler: a delete refused at once asks for the rescan that resumes.
  TV_RescanResumeWanted = 1;
  RunHandler(command, TV_CONFIG_ROW_PAUSE_DELETE);
}

void InitializeAfterPause(TV_IOC* command) {
  TV_ResumeAfterInitialize = 1;
  RunHandler(command, TV_CONFIG_ROW_PAUSE_INITIALIZE);
}

}  // namespace

void TV_ConfigStartPausedCommand(TV_IOC* command, const TV_ConfigWriteRow* row) {
  switch (row->Kind) {
    case TV_CONFIG_ROW_PAUSE_DELETE:
      TV_RescanResumeWanted = 0;
      PauseAdapter();
      command->Callback = DeleteAfterPause;
      TV_ScheduleDelay(command, kPauseDelayMs);
      return;
    case TV_CONFIG_ROW_PAUSE_INITIALIZE:
      TV_ResumeAfterInitialize = 0;
      PauseAdapter();
      command->Callback = InitializeAfterPause;
      TV_ScheduleDelay(command, kPauseDelayMs);
      return;
    default:
      // Only the finish of a command that paused resumes; with several running, the last one.
      TV_ConfigResumePending++;
      command->PathFlags |= TV_PATH_RESUME_AT_FINISH;
      PauseAdapter();
      command->Callback = TV_CoreConfigIo;
      command->State = row->FinishState;
      row->Handler(command);
      return;
  }
}

uint32_t TV_ConfigTakeResumeAtFinish(TV_IOC* command) {
  if (!(command->PathFlags & TV_PATH_RESUME_AT_FINISH)) return 0;
  command->PathFlags &= ~TV_PATH_RESUME_AT_FINISH;
  if (TV_ConfigResumePending) TV_ConfigResumePending--;
  return TV_ConfigResumePending == 0;
}
