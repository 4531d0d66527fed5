// Sector-by-sector recovery of a failed mirror read: every sector of the failed range is read from
// all copies of its span; a sector that one copy returns while another had a medium error is
// copied over the failed copies and written to every copy; a sector bad on every copy ends the
// recovery with 81. The serialised machine (TV_StartMirrorRecovery) and its NVMe twin share the
// decisions below, so both choose alike.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

struct TV_CoreLogicalDevice;

// RepairMarks of a piece's leader: what its repair already tried, so no step repeats it.
#define TV_REPAIR_RECOVERED 0x1u  // the sector recovery ran or declined; a failure now ends the piece
#define TV_REPAIR_REBUILT 0x2u    // the parity engine rebuilt (or failed to rebuild) the line once
#define TV_REPAIR_NO_RECOVERY 0x4u  // the owner must not wait for buffers: the sector recovery declines
#define TV_REPAIR_RETRY_SHIFT 8   // bits 8-15: reads reissued on other copies
#define TV_REPAIR_RETRY_MASK 0xFF00u

// Progress of one recovery, from the allocator; the owner's pRecovery points at it.
struct TV_MirrorRecoveryRecord {
  uint64_t Start;          // first sector of the range (the owner's data starts there)
  uint32_t Count;          // sectors of the range
  uint32_t CursorIndex;    // owner's cursor at the start
  uint32_t CursorOffset;
  uint32_t ChildrenBefore;  // owner's ChildCount at the start
  uint32_t Result;          // 1 once a sector was bad on every copy
  uint32_t BuffersTaken;    // 0 when a copy already held buffers: they are not the recovery's
  TV_SglSegment* CursorSegment;
  uint64_t LineLbaBefore;  // owner's LineLba at the start (a buffered piece starts inside a buffer)
  uint32_t Copies;
  uint32_t Reserved;
};

// Members per span that take part (the owner's CopyCount, bounded by the span and the child table).
uint32_t TV_MirrorRecoveryCopies(const TV_IOC* owner, const TV_CoreLogicalDevice* layout);
// 1 when the recovery must not run: a CRITICAL mirror whose span holds at most one usable member,
// or whose span cannot be found.
uint32_t TV_MirrorRecoveryDeclines(TV_IOC* owner);
// Fills the record from the owner (range, cursor, children) and returns the sectors of a round.
// A piece whose cursor is at its own buffers starts its range at the buffer's first sector.
uint32_t TV_MirrorRecoveryFillRecord(TV_IOC* owner, TV_MirrorRecoveryRecord* record, uint32_t copies);
// 16 KiB buffers a copy IOC needs for the whole range; 0 when more than one segment would hold.
uint32_t TV_MirrorRecoveryBuffers(const TV_MirrorRecoveryRecord* record, uint32_t is4K);
// The owner takes the record and starts at its first sector, one sector a round, from the new layout.
void TV_MirrorRecoveryTakeRecord(TV_IOC* owner, TV_MirrorRecoveryRecord* record, TV_IocCallback setup);
// Mirror copy that copy IOC k reads in a round: the owner's copy plus k, wrapping.
inline uint32_t TV_MirrorRecoveryCopyIndex(uint32_t ownerCopy, uint32_t k, uint32_t copies) {
  return copies ? (ownerCopy + k) % copies : 0;
}

// What a round does once every copy read the sector.
enum TV_MIRROR_ROUND : uint32_t {
  TV_MIRROR_ROUND_NO_WRITE,    // nothing written (no failure, or failures without a medium error)
  TV_MIRROR_ROUND_REWRITE,     // good data over the failed copies, then written to every copy
  TV_MIRROR_ROUND_ALL_FAILED,  // no copy read it: the recovery will end with 81
};
struct TV_MirrorRoundDecision {
  uint32_t Action;
  uint32_t GoodCopy;  // index in the copy table of the first copy that read the sector
  uint64_t FillMask;  // copies (bit = index) whose list takes the good copy's sector first
};
// A copy failed when it was not issued (0x80000) or came back with anything but 1. Whenever the
// owner (index 0) failed and a good copy exists it takes the good sector, so the caller of the
// recovery never gets an unfilled sector.
void TV_MirrorRecoveryDecideRound(TV_IOC* const* copies, uint32_t count, TV_MirrorRoundDecision* decision);
// After the round at lineLba of count sectors: 1 when the range is done; else *next is the
// count of the following round (the rest when less than two counts remain).
uint32_t TV_MirrorRecoveryAdvance(const TV_MirrorRecoveryRecord* record, uint64_t lineLba, uint32_t count,
                                  uint32_t* next);
// Moves an IOC's data cursor on by bytes across entries and chained segments; 0 when the list ends.
uint32_t TV_MirrorRecoveryMoveCursor(TV_IOC* ioc, uint64_t bytes);

// The steps' bookkeeping that both machines share.
// Copy IOC k of the owner set up to read the owner's sector into its own list, with the
// continuation; 1 when its list already holds buffers (they are not the recovery's to free).
uint32_t TV_MirrorRecoveryPrepareCopy(TV_IOC* owner, TV_IOC* copy, TV_IocCallback next);
// Every copy IOC of the round names its mirror copy, from the owner's copy on.
void TV_MirrorRecoveryPointCopies(TV_IOC* owner);
// After a round's writes: every copy back to a read; returns the first copy written whole (its
// event pair is posted), or null.
TV_IOC* TV_MirrorRecoveryBackToRead(TV_IOC* owner);
// Moves every copy on to the next round; 1 when the recovery ends instead (the range is done, or
// a list ends before it, which fails the recovery).
uint32_t TV_MirrorRecoveryNextRound(TV_IOC* owner);
// The owner back on its whole range and cursor, with 1 (every sector found) or 81.
void TV_MirrorRecoveryRestoreOwner(TV_IOC* owner);

// The serialised machine, in the order its steps run. The owner is the failed piece's leader with
// RepairCallback set; it resumes there with 1 (every sector found), 81 (a sector bad on every
// copy), or its status unchanged when the recovery declined or could not start.
void TV_StartMirrorRecovery(TV_IOC* owner);
void TV_MirrorRecoverSetup(TV_IOC* owner);
void TV_MirrorRecoverNextSector(TV_IOC* ioc);
void TV_MirrorRecoverRead(TV_IOC* owner);
void TV_MirrorRecoverReadDone(TV_IOC* ioc);
void TV_MirrorRecoverRewrite(TV_IOC* ioc);
void TV_MirrorRecoverWriteDone(TV_IOC* ioc);
