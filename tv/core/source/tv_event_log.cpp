// The persistent event log, the posting of events and the controller status. The log is a ring of
// 40-byte records behind a 44-byte header in the user-message area. In CPU memory it is kept in
// place; elsewhere its state and the record being built live in globals and every change is
// copied to the area, since the core reaches other areas only through OsMemCopy.
#include "tv/events.h"

#include <cstring>

#include "tv/logical_device.h"
#include "tv/os_services.h"

// Records events in a ring that outlives a restart, passes them on to the operating system and
// tracks the controller's level. Opening the log either resumes the ring found in the area or
// creates a new one, and it must precede posting, as events are dropped from the log while no area
// is set. A posted event has its arguments written into the record being built, then gets its
// sequence number, and last updates the controller status. Readers get the address of a run of
// records and a sequence number to continue from. Events raised too early for this wait in a small
// separate ring until they are replayed.
uint32_t TV_CoreStarted;

namespace {

// State and Building may point at StateCopy and RecordCopy inside this same struct, so a copy of
// the struct would still refer to the original's members.
struct TV_UserMessageLog {
  uint64_t Area;  // 0: no log is open
  uint16_t AreaId;
  // Id of the memory that holds this struct and gLostRecord; it is the source side of copies to
  // the area.
  uint16_t CopyAreaId;
  uint32_t InPlace;
  uint32_t Capacity;
  uint64_t LogId;
  TV_UserMessageState* State;  // the area's in place, else StateCopy
  TV_UserMessage* Building;    // the slot of the next record in place, else RecordCopy
  TV_UserMessageState StateCopy;
  TV_UserMessage RecordCopy;
};

TV_UserMessageLog gLog;
// Handed to a reader whose position has already been overwritten, in place of the records that are
// gone.
TV_UserMessage gLostRecord;

uint64_t TV_SlotAddress(uint32_t slot) {
  return gLog.Area + sizeof(TV_UserMessageHeader) + uint64_t{slot} * sizeof(TV_UserMessage);
}

// Start is the slot of the first sequence number. With Start 0 and a capacity of 100, the first
// number falls in slot 0 and the number 100 later falls in slot 0 again. The 64-bit sum keeps a
// large sequence from overflowing before the modulo.
uint32_t TV_SlotOf(uint32_t sequence) {
  return static_cast<uint32_t>((uint64_t{gLog.State->Start} + sequence - TV_USER_MESSAGE_FIRST_SEQUENCE) % gLog.Capacity);
}

// OsMemCopy takes the destination's memory id before the source's; swapping them would describe
// the wrong side as the area.
void TV_CopyToArea(uint64_t address, const void* from, uint32_t bytes) {
  TV_Services->OsMemCopy(reinterpret_cast<void*>(address), from, gLog.AreaId, gLog.CopyAreaId, bytes);
}

void TV_WriteStateCopy(void) {
  TV_CopyToArea(gLog.Area + offsetof(TV_UserMessageHeader, State), &gLog.StateCopy, sizeof gLog.StateCopy);
}

// The opening's check of a header with the signature: the event of the first mismatch, or 0.
uint32_t TV_HeaderMismatch(const TV_UserMessageHeader& h, uint32_t size, uint32_t capacity) {
  if (h.Version != TV_USER_MESSAGE_VERSION) return TV_EVENT_LOG_VERSION;
  // The stored size leaves out the reserved bytes, so they are taken off before comparing.
  if (h.Size != size - TV_USER_MESSAGE_RESERVED) return TV_EVENT_LOG_SIZE;
  if (h.Capacity != capacity) return TV_EVENT_LOG_CAPACITY;
  if (h.State.Start > capacity) return TV_EVENT_LOG_START_INDEX;
  return 0;
}

// The start-up events carry no arguments of their own.
void TV_PostStartupEvent(uint32_t code) {
  // Goes straight to the log: neither the operating system's event hook nor the controller status
  // is involved.
  TV_UserMessageSetArgs(static_cast<uint16_t>(code), 0, 0, 0, 0, 0, 0, 0, 0);
}

}  // namespace

// Forgets the log without touching the area, so opening the same area again can resume it.
void TV_ResetUserMessages(void) { gLog = TV_UserMessageLog{}; }

uint64_t TV_UserMessageControlRecord(void) { return gLog.Area; }

// Completes the record in Building, whose arguments must be there already, and moves on to the
// next one.
void TV_UserMessageAdvance(uint16_t code) {
  if (!gLog.Area) return;
  TV_UserMessageState* s = gLog.State;
  // Taken before NextSequence and Start change, because both enter the calculation.
  const uint32_t slot = TV_SlotOf(s->NextSequence);
  TV_UserMessage* record = gLog.Building;
  record->Sequence = s->NextSequence;
  record->Zero = 0;
  record->Code = code;
  if (++s->NextSequence == 0) {  // the 32-bit count wrapped
    // Numbering restarts, so Start moves to the slot after this record. If the last number went to
    // slot 41, the first number now maps to slot 42 and the ring goes on without a jump.
    s->Start = (slot + 1) % gLog.Capacity;
    s->Wrap++;
    s->NextSequence = TV_USER_MESSAGE_FIRST_SEQUENCE;
  }
  if (gLog.InPlace) {
    // The finished record already sits in its slot, so there is nothing to copy; only the place
    // for the next one is worked out.
    gLog.Building = reinterpret_cast<TV_UserMessage*>(TV_SlotAddress(TV_SlotOf(s->NextSequence)));
    return;
  }
  // The record goes out before the state that counts it, so the area's state does not announce a
  // record that has not been written.
  TV_CopyToArea(TV_SlotAddress(slot), record, sizeof *record);
  TV_WriteStateCopy();
}

void TV_UserMessageSetArgs(uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                           uint32_t a6, uint32_t a7, uint32_t a8) {
  if (!gLog.Area) return;
  const uint32_t arguments[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
  memcpy(gLog.Building->Arguments, arguments, sizeof arguments);
  TV_UserMessageAdvance(code);
}

void TV_InitUserMessageMemory(uint16_t copyAreaId, uint64_t areaAddress, uint16_t areaId, uint32_t inPlace,
                              uint32_t areaSize) {
  // Cleared first, so that a refused area leaves the log closed and later posts are dropped
  // quietly.
  gLog = TV_UserMessageLog{};
  if (!areaAddress || areaSize < TV_USER_MESSAGE_OVERHEAD + sizeof(TV_UserMessage) || !TV_Services ||
      !TV_Services->OsMemCopy) {
    TV_PRINT("TV_InitUserMessageMemory: no room for the event log (%d bytes)\n", areaSize);
    return;
  }
  // The division rounds down: 4100 bytes after the overhead give 102 records of 40 bytes, and the
  // last 20 bytes stay unused.
  const uint32_t capacity = (areaSize - TV_USER_MESSAGE_OVERHEAD) / sizeof(TV_UserMessage);
  uint8_t first[sizeof(TV_UserMessageHeader) + sizeof(TV_UserMessage)];
  TV_Services->OsMemCopy(first, reinterpret_cast<const void*>(areaAddress), TV_Services->StackMemId, areaId,
                         sizeof first);
  TV_UserMessageHeader header;
  memcpy(&header, first, sizeof header);
  uint32_t mismatch = 0;
  bool resumed = false;
  // Without the signature the area counts as unused and a log is created with no mismatch event;
  // with it, a header that does not fit also leads to a new log, but the reason is posted.
  if (header.Signature == TV_USER_MESSAGE_SIGNATURE) {
    mismatch = TV_HeaderMismatch(header, areaSize, capacity);
    resumed = mismatch == 0;
  }
  if (!resumed) {
    header.Signature = TV_USER_MESSAGE_SIGNATURE;
    // Two draws fill the 64-bit id. Every read returns it, which lets a reader notice that its
    // sequence numbers belong to an earlier log.
    const uint64_t high = TV_Random();
    header.LogId = high << 32 | TV_Random();
    header.Version = TV_USER_MESSAGE_VERSION;
    header.Size = areaSize - TV_USER_MESSAGE_RESERVED;
    header.Capacity = capacity;
    header.State = {0, 0, TV_USER_MESSAGE_FIRST_SEQUENCE, TV_USER_MESSAGE_FIRST_SEQUENCE};
    memcpy(first, &header, sizeof header);
    TV_Services->OsMemCopy(reinterpret_cast<void*>(areaAddress), first, areaId, TV_Services->StackMemId,
                           sizeof first);
  }
  gLog.Area = areaAddress;
  gLog.AreaId = areaId;
  gLog.CopyAreaId = copyAreaId;
  gLog.InPlace = inPlace;
  gLog.Capacity = capacity;
  gLog.LogId = header.LogId;
  if (inPlace) {
    gLog.State = reinterpret_cast<TV_UserMessageState*>(areaAddress + offsetof(TV_UserMessageHeader, State));
    // TV_SlotAddress needs Area, and TV_SlotOf needs State and Capacity, so this comes after they
    // are set.
    gLog.Building = reinterpret_cast<TV_UserMessage*>(TV_SlotAddress(TV_SlotOf(gLog.State->NextSequence)));
  } else {
    gLog.StateCopy = header.State;
    gLog.State = &gLog.StateCopy;
    gLog.RecordCopy = TV_UserMessage{};
    gLog.Building = &gLog.RecordCopy;
  }
  // Posted once State and Building are valid, since these events are the first records written
  // through them.
  TV_PostStartupEvent(resumed ? TV_EVENT_LOG_RESUMED : TV_EVENT_LOG_CREATED);
  if (mismatch) TV_PostStartupEvent(mismatch);
  gLostRecord = TV_UserMessage{};
  gLostRecord.Code = TV_EVENT_LOG_LOST;
}

// Returns the number of records at *address, which points into the log itself and not at a copy.
// The selector is 0 for the current end, 1 for the oldest record, 2 for the saved read cursor, and
// otherwise a sequence number. *areaId is left unset when no log is open or nothing newer exists.
uint32_t TV_GetUserMessages(uint32_t which, uint32_t bufferBytes, uint64_t* address, uint32_t* bytes,
                            uint16_t* areaId, uint32_t* next, uint64_t* logId, uint32_t single) {
  *address = 0;
  *bytes = 0;
  *logId = gLog.LogId;
  *next = 0;
  if (!gLog.Area) return 0;
  TV_UserMessageState* s = gLog.State;
  const uint32_t seq = s->NextSequence, capacity = gLog.Capacity;
  // Once the ring is full, the last capacity numbers survive: with 100 slots and 250 as the next
  // number, 150 is the oldest.
  const uint32_t oldest = seq < capacity + 4 && s->Wrap == 0 ? TV_USER_MESSAGE_FIRST_SEQUENCE : seq - capacity;
  const uint32_t first = which == 0 ? seq : which == 1 ? oldest : which == 2 ? s->ReadCursor : which;
  // The reader fell behind the ring. It gets the lost record, which lives in the core's globals
  // and so carries the copy area's id, and continues from the oldest record.
  if (first < oldest && which != 1) {
    *address = reinterpret_cast<uintptr_t>(&gLostRecord);
    *bytes = sizeof gLostRecord;
    *areaId = gLog.CopyAreaId;
    *next = oldest;
    return 1;
  }
  if (first >= seq) {
    *next = first;
    return 0;
  }
  const uint32_t index = TV_SlotOf(first), end = TV_SlotOf(seq);
  // One address can describe only adjacent slots, so a run stops at the ring's end: from slot 90
  // of 100 with the end at slot 20, this call offers 10 records and the next starts at slot 0.
  const uint32_t run = single ? 1 : index < end ? end - index : capacity - index;
  // Whole records only: a 100-byte buffer takes 2, and one under 40 bytes takes none, which leaves
  // *next where the read began.
  const uint32_t fit = bufferBytes / sizeof(TV_UserMessage);
  const uint32_t n = fit < run ? fit : run;
  const uint32_t m = first + n;
  // The cursor follows the furthest read, so going back over older records does not rewind it. The
  // old value is kept to write the state out only if it changed.
  const uint32_t cursor = s->ReadCursor;
  if (m < first)
    s->ReadCursor = m + TV_USER_MESSAGE_FIRST_SEQUENCE;
  else if (m > s->ReadCursor)
    s->ReadCursor = m;
  if (!gLog.InPlace && s->ReadCursor != cursor) TV_WriteStateCopy();
  *address = TV_SlotAddress(index);
  *bytes = n * sizeof(TV_UserMessage);
  *areaId = gLog.AreaId;
  *next = m < first ? m + TV_USER_MESSAGE_FIRST_SEQUENCE : m;
  return n;
}

// ---- Posting and the controller status -----------------------------------------------------------

void TV_PostEvent(uint32_t level, uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                  uint32_t a6, uint32_t a7, uint32_t a8) {
  TV_UserMessageSetArgs(code, a1, a2, a3, a4, a5, a6, a7, a8);
  if (TV_Services && TV_Services->OsPostEvent) {
    const uint32_t arguments[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    TV_Services->OsPostEvent(code, arguments);
  }
  // An event at the level already in force is reported as kind 2, which notifies without storing a
  // level; a different level goes through kind 1.
  TV_SetControllerStatus(TV_Services && level == TV_Services->ControllerStatus ? 2 : 1, level);
}

void TV_SetControllerStatus(uint32_t kind, uint32_t level) {
  if (!TV_Services) return;
  uint32_t bits;
  bool setLevel = false;
  switch (kind) {
    case 1:
    case 5: {
      const uint32_t was = TV_Services->ControllerStatus;
      if (level > 5) {
        bits = 8;
      } else {
        // Bits are raised on entering level 2 or 3, not while staying there: from 1 to 3 gives 1,
        // while 3 again or a drop to 1 gives 0 and, for kind 1, no notification.
        bits = (level == 2 && was != 2 ? 2u : 0u) | (level == 3 && was != 3 ? 1u : 0u);
        setLevel = true;
      }
      if (kind == 5) bits |= 0x10;
      break;
    }
    case 2:
      bits = 4;
      break;
    case 4:
      bits = 0x14;
      break;
    default:
      bits = 8;
      break;
  }
  // Stored before the notification, so a handler reading the status sees the new level. It is
  // stored even when the core has not started, though the notification is then skipped.
  if (setLevel) TV_Services->ControllerStatus = level;
  if (bits && TV_CoreStarted && TV_Services->OsNotifyState) TV_Services->OsNotifyState(bits, 0, bits);
}

// ---- Events before the services record -------------------------------------------------------------

TV_EventRingEntry TV_EventRing[TV_EVENT_RING_ENTRIES];
// Counts events written and is not reduced to a slot here, so replay can tell whether the ring has
// gone round.
uint32_t TV_EventRingIndex;

void TV_LogEventToRing(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  // The mask picks the slot, which works only while the number of entries is a power of two.
  TV_EventRingEntry& entry = TV_EventRing[TV_EventRingIndex++ & (TV_EVENT_RING_ENTRIES - 1)];
  entry = {code, {a1, a2, a3, 0, 0, 0, 0, 0}};
}

// Oldest first: from the slot after the last one written once the ring has gone round.
void TV_ReplayEventRing(void) {
  uint32_t n = TV_EventRingIndex;
  // Reset up front, so a second replay posts nothing unless new events came in.
  TV_EventRingIndex = 0;
  uint32_t count = n < TV_EVENT_RING_ENTRIES ? n : TV_EVENT_RING_ENTRIES;
  // If the ring had 16 entries and 20 events were logged, the first 4 would be gone and replay
  // would start at slot 20 & 15 = 4.
  uint32_t first = n > TV_EVENT_RING_ENTRIES - 1 ? n & (TV_EVENT_RING_ENTRIES - 1) : 0;
  // Replaying at the current level makes TV_PostEvent choose kind 2, so old events do not change
  // the controller status.
  uint32_t level = TV_Services ? TV_Services->ControllerStatus : 0;
  for (uint32_t i = 0; i < count; i++) {
    const TV_EventRingEntry& e = TV_EventRing[(first + i) & (TV_EVENT_RING_ENTRIES - 1)];
    const uint32_t* a = e.Arguments;
    TV_PostEvent(level, static_cast<uint16_t>(e.Code), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  }
}
