// Events and the controller status: the persistent event log (a ring of 40-byte records in the
// user-message area, kept in place or through copies), the posting of events, the reads of the
// management protocol, the controller status level and its notices, and the ring that holds
// events posted before the services record exists.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- The log's memory format -------------------------------------------------------------------
#define TV_USER_MESSAGE_SIGNATURE 0x0519640910AB9934ull
#define TV_USER_MESSAGE_VERSION 0x02001290u
#define TV_USER_MESSAGE_RESERVED 512u     // bytes of the area the size field leaves out
#define TV_USER_MESSAGE_OVERHEAD 5264u    // the reserve and the header space no slot takes
#define TV_USER_MESSAGE_FIRST_SEQUENCE 3u  // 0, 1 and 2 select what a read wants

struct __attribute__((packed)) TV_UserMessageState {
  uint32_t Wrap;          // times the sequence number wrapped
  uint32_t Start;         // slot of sequence 3 in the current wrap
  uint32_t NextSequence;  // of the next record
  uint32_t ReadCursor;    // next sequence the kind-2 reader has not had
};
static_assert(sizeof(TV_UserMessageState) == 16);

struct __attribute__((packed)) TV_UserMessageHeader {
  uint64_t Signature;
  uint64_t LogId;
  uint32_t Version;
  uint32_t Size;      // area size - 512
  uint32_t Capacity;  // record slots
  TV_UserMessageState State;
};
static_assert(sizeof(TV_UserMessageHeader) == 44);
static_assert(offsetof(TV_UserMessageHeader, State) == 28);

struct __attribute__((packed)) TV_UserMessage {
  uint16_t Code;
  uint8_t Unused;  // never written by the log
  uint8_t Zero;
  uint32_t Sequence;
  uint32_t Arguments[8];
};
static_assert(sizeof(TV_UserMessage) == 40);
static_assert(offsetof(TV_UserMessage, Sequence) == 4 && offsetof(TV_UserMessage, Arguments) == 8);

#define TV_EVENT_LOG_CREATED 1001u
#define TV_EVENT_LOG_RESUMED 1002u
#define TV_EVENT_LOG_VERSION 1003u
#define TV_EVENT_LOG_SIZE 1004u
#define TV_EVENT_LOG_CAPACITY 1005u
#define TV_EVENT_LOG_START_INDEX 1006u
#define TV_EVENT_LOG_LOST 1008u

// ---- Posting and reading -----------------------------------------------------------------------
// kind 1 sets the status level (0-5) and 5 too; the notice bits go to OsNotifyState once the
// adapter layer has started the core.
void TV_SetControllerStatus(uint32_t kind, uint32_t level);
// Logs the event, hands it to OsPostEvent and updates the controller status with its level.
void TV_PostEvent(uint32_t level, uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                  uint32_t a6, uint32_t a7, uint32_t a8);
void TV_UserMessageSetArgs(uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                           uint32_t a6, uint32_t a7, uint32_t a8);
void TV_UserMessageAdvance(uint16_t code);
// Opens the log in its area (in place when the area lies in CPU memory, else through copies with
// copyAreaId naming the core's globals): resumes a valid log, else creates it anew.
void TV_InitUserMessageMemory(uint16_t copyAreaId, uint64_t areaAddress, uint16_t areaId, uint32_t inPlace,
                              uint32_t areaSize);
// Where the records a management read asks for lie: which 0 (nothing new), 1 (the oldest), 2 (the
// read cursor) or a sequence number; returns the records of one contiguous run (one when single)
// that fit the buffer, with the area's id to copy them with and the sequence to go on from.
uint32_t TV_GetUserMessages(uint32_t which, uint32_t bufferBytes, uint64_t* address, uint32_t* bytes,
                            uint16_t* areaId, uint32_t* next, uint64_t* logId, uint32_t single);
// The location of the open log's control record (its header with the ring's state, at the area's
// start), 0 while no log is open.
uint64_t TV_UserMessageControlRecord(void);
// Replays the events kept before the services record existed.
void TV_ReplayEventRing(void);
// Forgets the open log (a fresh start of the core opens it again).
void TV_ResetUserMessages(void);

// Set by the adapter layer once TV_Initialize has returned: status notices go out from then on.
extern uint32_t TV_CoreStarted;

// Events posted before the services record exists wait in this ring (slot = running index & 0x7F).
#define TV_EVENT_RING_ENTRIES 128
struct TV_EventRingEntry {
  uint32_t Code;
  uint32_t Arguments[8];
};
extern TV_EventRingEntry TV_EventRing[TV_EVENT_RING_ENTRIES];
extern uint32_t TV_EventRingIndex;
void TV_LogEventToRing(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);
