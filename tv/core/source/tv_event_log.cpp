// Events and the controller status.
#include "tv/events.h"

#include "tv/os_services.h"

// PLACEHOLDER: the controller status proper also computes notification bits for OsNotifyState;
// until the event log is built the status level is only recorded.
void TV_SetControllerStatus(uint32_t kind, uint32_t level) {
  if ((kind == 1 || kind == 5) && level <= 5 && TV_Services) TV_Services->ControllerStatus = level;
}

// PLACEHOLDER: the event log keeps events in its persistent ring; until it is built an event only
// reaches the adapter layer.
void TV_PostEvent(uint32_t level, uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                  uint32_t a6, uint32_t a7, uint32_t a8) {
  if (TV_Services && TV_Services->OsPostEvent) {
    const uint32_t arguments[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    TV_Services->OsPostEvent(code, arguments);
  }
  TV_SetControllerStatus(TV_Services && level == TV_Services->ControllerStatus ? 2 : 1, level);
}

// PLACEHOLDER: opening the persistent event log; until it is built there is no log to open.
void TV_InitUserMessageMemory(uint16_t, uint64_t, uint16_t, uint32_t, uint32_t) {}

// PLACEHOLDER: the pre-core event ring comes with the event log; until then nothing was kept.
void TV_ReplayEventRing(void) {}
