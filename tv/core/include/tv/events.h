// Events and the controller status.
#pragma once

#include <cstdint>

// kind 1 sets the status level (0-5); other kinds only notify.
void TV_SetControllerStatus(uint32_t kind, uint32_t level);
void TV_PostEvent(uint32_t level, uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                  uint32_t a6, uint32_t a7, uint32_t a8);
// Opens the persistent event log in its area (in place when the area lies in CPU memory).
void TV_InitUserMessageMemory(uint16_t copyAreaId, uint64_t areaAddress, uint16_t areaId, uint32_t inPlace,
                              uint32_t areaSize);
// Replays the events kept before the services record existed.
void TV_ReplayEventRing(void);

// Events posted before the services record exists wait in this ring (slot = running index & 0x7F).
#define TV_EVENT_RING_ENTRIES 128
struct TV_EventRingEntry {
  uint32_t Code;
  uint32_t Arguments[8];
};
extern TV_EventRingEntry TV_EventRing[TV_EVENT_RING_ENTRIES];
extern uint32_t TV_EventRingIndex;
void TV_LogEventToRing(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);
