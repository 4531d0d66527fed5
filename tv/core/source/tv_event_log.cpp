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

TV_EventRingEntry TV_EventRing[TV_EVENT_RING_ENTRIES];
uint32_t TV_EventRingIndex;

void TV_LogEventToRing(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  TV_EventRingEntry& entry = TV_EventRing[TV_EventRingIndex++ & (TV_EVENT_RING_ENTRIES - 1)];
  entry = {code, {a1, a2, a3, 0, 0, 0, 0, 0}};
}

// Oldest first: from the slot after the last one written once the ring has gone round.
void TV_ReplayEventRing(void) {
  uint32_t n = TV_EventRingIndex;
  TV_EventRingIndex = 0;
  uint32_t count = n < TV_EVENT_RING_ENTRIES ? n : TV_EVENT_RING_ENTRIES;
  uint32_t first = n > TV_EVENT_RING_ENTRIES - 1 ? n & (TV_EVENT_RING_ENTRIES - 1) : 0;
  uint32_t level = TV_Services ? TV_Services->ControllerStatus : 0;
  for (uint32_t i = 0; i < count; i++) {
    const TV_EventRingEntry& e = TV_EventRing[(first + i) & (TV_EVENT_RING_ENTRIES - 1)];
    const uint32_t* a = e.Arguments;
    TV_PostEvent(level, static_cast<uint16_t>(e.Code), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  }
}
