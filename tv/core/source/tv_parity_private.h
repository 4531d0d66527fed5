// What the parity machines share: the stripe geometry, the set-up of member IOs, arrival counting,
// buffer reservation on both paths, member submission and the classification of member results,
// host-data moves, the parity XOR and the two ways a machine ends.
//
// A machine runs on the stripe IOC (the generic path's piece IOC; its parent counts the piece).
// Its member IOs lie in the stripe IOC's ChildIocs (ChildCount of them): data member IOs first in
// member order, the parity member IO last. Every member IO names the stripe IOC as pParent.
#pragma once

#include <cstdint>

#include "tv/internal_io.h"
#include "tv/ioc.h"

// One stripe unit (a 64 KiB line) and one quarter (a 16 KiB buffer) in sectors of the array.
inline uint32_t TV_ParityUnit(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 16u : 128u; }
inline uint32_t TV_ParityQuarter(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4u : 32u; }
#define TV_PARITY_QUARTERS 4u
#define TV_PARITY_UNIT_BYTES 0x10000u
inline uint32_t TV_ParitySectorBytes(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096u : 512u; }

// Member IO cache flags of the machines that read old values: its list is the tag's own buffers,
// it has no new data (not written), it is not read, it was read only to rebuild another member.
#define TV_PARITY_FROM_TAG 0x4u
#define TV_PARITY_UNCHANGED 0x10u
#define TV_PARITY_NOT_READ 0x100u
#define TV_PARITY_REBUILD_READ 0x2000u

// Members per span of the stripe IOC's array (0 without a layout).
uint32_t TV_ParityMembers(const TV_IOC* stripe);

// ---- Member IOs ---------------------------------------------------------------------------------
// Fills a member IO from the stripe IOC for `sectors` at the array block (the parity member IO
// with the parity bit in its key), parented to the stripe IOC, with its next step.
void TV_ParitySetUpMember(TV_IOC* stripe, TV_IOC* member, uint64_t block, uint32_t sectors, uint32_t parity,
                          TV_IocCallback next);
// The arrivals the next phase waits for.
void TV_ParityExpect(TV_IOC* stripe, uint32_t arrivals);
// Counts a member IO's arrival on its stripe IOC: 1 for the arrival that completes the phase.
uint32_t TV_ParityArrive(TV_IOC* member);
uint32_t TV_ParityArriveNVMe(TV_IOC* member);

// The shared step that runs when the parity line's tag lock is granted: the data member IOs ask
// for theirs in member order. The NVMe twin takes no lock and runs each data member IO's step.
void TV_UncachedStripeWriteDoneParityLock(TV_IOC* parity);
void TV_StripeReadDoneGetParityLockNVMe(TV_IOC* parity);

// ---- Buffers ------------------------------------------------------------------------------------
// Serialised path: `count` buffers from the top of the free stack into entries 0.. of the member
// IO's own segment (the reservation made sure they are there).
void TV_ParityTakeBuffers(TV_IOC* member, uint32_t count);
// Serialised path: when the member IO's tag holds its range valid over `quarters` whole quarters
// from its block, entries 0.. of its own segment become the tag's buffers of them (1); else 0.
uint32_t TV_ParityListTagBuffers(TV_IOC* member, uint32_t quarters);
// NVMe path: `count` buffers into the stripe IOC's NVMe segment, chained behind it through an
// extension above 17; `next` runs once they are there. A missing extension only delays it.
void TV_ParityReserveNVMe(TV_IOC* stripe, uint32_t count, TV_IocCallback next);
// The extension behind the stripe IOC's NVMe segment goes back (its buffers must be gone), and a
// reservation that waited for one may go on.
void TV_ParityReturnExtensionNVMe(TV_IOC* stripe);
void TV_ParityRetryReservationsNVMe(void);
// Moves the next `count` reserved buffers into the member IO's own segment, clearing the entries
// it takes; the cursor walks the stripe IOC's chain.
void TV_ParityHandOutNVMe(TV_SglPosition* cursor, TV_IOC* member, uint32_t count);

// ---- Member submission and results ---------------------------------------------------------------
// Sets the direction (TV_IOC_READ or TV_IOC_WRITE), status 1 and the step, then maps the member
// IO: 1 when it goes to its member, 0 when the map refused it (flag 0x80000 set; the caller makes
// it arrive).
uint32_t TV_ParityMapMember(TV_IOC* member, uint32_t direction, TV_IocCallback done);
// NVMe path: runs the step of each member IO in `arrive` (refused, or with nothing to move), then
// submits those in `issue` through the bus, all mapped before. The last submission may end the
// phase and hand the stripe IOC on: nothing of it is touched after.
void TV_ParityStartPhaseNVMe(TV_IOC** arrive, uint32_t arrivals, TV_IOC** issue, uint32_t issued);
// Walks member IOs 0 .. count - 1 after a phase: refused ones count as failed; any status other
// than 1 is a failure, printed with the step's message ("FAIL at <step>() dev:%d blk:%d size:%d")
// and handed to the element-error handling (serialised path), or marked in *reports for the end
// of the machine (NVMe path, reports not null). Returns the failed members.
uint32_t TV_ParityClassify(TV_IOC* stripe, uint32_t count, const char* failFormat, uint64_t* reports);

// ---- Data ---------------------------------------------------------------------------------------
// Copies the member IO's sectors from its host position into its own buffers: serialised through
// OsSgCopy (the member IO resumes at `next` from the callback-ready queue), NVMe in place (the
// caller goes on).
void TV_ParityCopyFromHost(TV_IOC* member, TV_IocCallback next);
void TV_ParityCopyFromHostNVMe(TV_IOC* member);
// The XOR of `count` source lists into the destination from entry 0: serialised through OsSgXor
// (the stripe IOC resumes at `next`), NVMe in place (the caller runs its next step).
void TV_ParityXor(TV_IOC* stripe, TV_SglSegment* destination, TV_SglSegment** sources, uint32_t count,
                  uint32_t sectors, uint32_t mode, TV_IocCallback next);
void TV_ParityXorNVMe(TV_IOC* stripe, TV_SglSegment* destination, TV_SglSegment** sources, uint32_t count,
                      uint32_t sectors, uint32_t mode);

// The lists a rebuild XORs into the failed member IO: every other member IO's, in member order,
// in the failed one's own source lists (member IOs never read their source lists).
TV_SglSegment** TV_ParitySourcesFor(TV_IOC* stripe, TV_IOC* failed);

// One copy between a member IO's buffers (entry, byte offset) and a host position.
struct TV_ParityHostCopy {
  TV_IOC* member;
  uint32_t entry, offset, sectors;
  TV_SglSegment* segment;
  uint32_t index, byteOffset;
};

// ---- Endings ------------------------------------------------------------------------------------
// How a member IO's tag is left at the end of a machine.
enum TV_PARITY_TAG_END : uint32_t {
  TV_PARITY_TAG_CLEAN,  // its buffers become the line's clean data where nothing else wants them
  TV_PARITY_TAG_DROP,   // its buffers go back and the line keeps no data of this write
};
// Serialised: tags settled, member IOs freed last to first, the stripe IOC untracked, the piece
// counted on the parent with hostStatus (58 is kept over 25), the stripe IOC freed.
void TV_ParityEndMachine(TV_IOC* stripe, uint32_t hostStatus, const uint32_t* tagEnds);
// The tag of a member IO that read old values, at the end of its machine (serialised path). With
// `keep` its buffers become the line's valid data over its range (entries that are the tag's own
// stay where they are). Without, the buffers it took go back and the line keeps nothing of this
// piece. A tag holding dirty data never loses it: its own buffers stay, the sectors this piece
// wrote to the member, [written, writtenEnd) of the line, are no longer dirty (the member holds
// newer data), and it goes back to the Dirty LRU while dirty sectors remain.
void TV_ParitySettleReadTag(TV_IOC* member, uint32_t keep, uint32_t written, uint32_t writtenEnd);
// NVMe: failed member IOs sent as their own element-error reports to the serialised core (the
// report returns each to the pool).
void TV_ParitySendReportsNVMe(TV_IOC** carriers, uint32_t count);
// NVMe: buffers back, member IOs freed (a failed one marked in `reports` carries its own
// element-error report to the serialised core instead), the extension returned, the stripe left,
// the stripe IOC freed, the piece counted, the stripe's next waiter resumed.
void TV_ParityEndMachineNVMe(TV_IOC* stripe, uint32_t hostStatus, uint64_t reports);
// The NVMe end of a machine whose member IOs in ParityReports failed in some phase: each reports
// its failure (a member whose later transfer succeeded still reports the earlier one).
void TV_ParityEndReportedNVMe(TV_IOC* stripe, uint32_t hostStatus);

// ---- Single-unit write and its data rebuild ---------------------------------------------------
// The piece [K, K + L) inside its unit: its stripe S, its first quarter qK, the quarters it
// covers and its byte offset B in the first of them (U and Q: unit and quarter in sectors).
struct TV_UnitShape {
  uint64_t S, K;
  uint32_t L, U, Q, qK, quarters, B;
};
TV_UnitShape TV_UnitShapeOf(const TV_IOC* stripe);
// The member IO's own list of the piece's quarters qK.. of its line. With fromTag a buffer the
// tag holds serves its quarter: it stays the tag's when `valid`, else it is taken out of the tag
// so that the read fills it. Missing ones are popped from the free stack (reserved before).
void TV_ParityFillUnitList(TV_IOC* member, const TV_UnitShape& g, bool fromTag, bool valid);
// The member IO's range is valid in its tag, with a buffer for every quarter of the piece.
bool TV_ParityHoldsRange(const TV_IOC* member, const TV_UnitShape& g);
// The step that judges the two old values of a single-unit write (member IOs 0 data, 1 parity,
// counted as arrivals); the data rebuild comes back to it with both present.
void TV_UncachedNonStripeWriteDoneOldDataReads(TV_IOC* member);
void TV_UncachedNonStripeWriteDoneOldDataReadsNVMe(TV_IOC* member);
// Rebuilds the old value of ParityFailedMember (0 data, 1 parity) from the other members.
void TV_UncachedNonStripeWriteStartDataRebuild(TV_IOC* stripe);
void TV_UncachedNonStripeWriteStartDataRebuildNVMe(TV_IOC* stripe);

// ---- Destage of a parity array's dirty lines ---------------------------------------------------
// Member IO cache flags the destage's choice sets: the member's data over the flush range is in
// the cache; it has dirty data and the range is not wholly cached (read, then merged); it has no
// dirty data and the range is not cached (read); it has dirty data (written).
#define TV_FLUSH_RANGE_CACHED 0x10u
#define TV_FLUSH_READ_MERGE 0x20u
#define TV_FLUSH_READ_CLEAN 0x40u
#define TV_FLUSH_DIRTY 0x80u
#define TV_FLUSH_CHOICE_FLAGS (TV_FLUSH_RANGE_CACHED | TV_FLUSH_READ_MERGE | TV_FLUSH_READ_CLEAN | TV_FLUSH_DIRTY)
// The member IO went to its member in the current phase (its completion is an injection point).
#define TV_FLUSH_ISSUED 0x1000000u
// Marks in the flush IOC's ParityCachedBits: its new parity is installed dirty and counted in
// TV_OpenWriteHoles; an XOR of the per-unit loops is running.
#define TV_FLUSH_HOLE_OPEN 0x1u
#define TV_FLUSH_XOR_RUNNING 0x2u

// What the cache holds of one member's line (quarters without a buffer hold nothing).
struct TV_TagDirtySummary {
  uint32_t FullyDirty, AllValid, AnyDirty, FirstDirty, LastDirty;
};
void TV_GetTagDirtyRange(TV_IOC* member, TV_TagDirtySummary* record);

// The choice of a stripe flush, run again by the per-unit flush when its reads fail.
void TV_FlushDirtyDataRAID5DoneGetDataLocks(TV_IOC* member);
// The flush kinds' steps the choice starts.
void TV_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory(TV_IOC* flush);
void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory(TV_IOC* flush);
// Maps a member IO keeping its status, step and direction: 1 when it goes to its member.
uint32_t TV_FlushMapMember(TV_IOC* member);
// The member IO's own list: the tag's buffers of `quarters` quarters from `first` (all there: 1).
uint32_t TV_FlushListTagQuarters(TV_IOC* member, uint32_t first, uint32_t quarters);
// A member IO reads into its own list from entry 0, at the byte offset of its first sector.
void TV_FlushReadyRead(TV_IOC* member, TV_IocCallback next);
// The member IOs of one phase: those that arrive without IO and those sent to their members
// (marked TV_FLUSH_ISSUED). The start waits for all of them, puts the first kind on the
// callback-ready queue and submits the others; the last submission may end the phase: nothing
// of the flush is touched after.
struct TV_FlushPhase {
  TV_IOC* Arrive[TV_IOC_MAX_CHILDREN];
  TV_IOC* Issue[TV_IOC_MAX_CHILDREN];
  uint32_t Arrivals, Issued;
};
void TV_FlushPhaseAdd(TV_FlushPhase* phase, TV_IOC* member, bool send);
void TV_FlushPhaseStart(TV_IOC* flush, TV_FlushPhase* phase);
// The dirty cached sectors of each data member with `flag` go over its own list (each resumes at
// `next`, counted as an arrival); returns how many merges were started.
uint32_t TV_FlushMergeDirty(TV_IOC* flush, uint32_t flag, TV_IocCallback next);
// The member IO's list entries that are not its tag's own buffers go back to the free stack.
void TV_FlushReturnOwnBuffers(TV_IOC* member);
// Event 1048 for every data member whose line still holds dirty data (it is being dropped).
void TV_FlushPostDropped(TV_IOC* flush);
// A flushed line leaves the cache: the flush's own buffers and the line's buffers go back, the
// line's dirty marks are cleared in its image, and the tag is let go (freed, or kept empty on
// the Ghost LRU, or with `clean` on the Clean LRU unless IOCs wait for buffers).
void TV_FlushEmptyLine(TV_IOC* member);
void TV_FlushSettleTag(TV_IOC* member, bool clean);
// The same, the tag freed wherever nobody else holds or waits for it.
void TV_FlushFreeTag(TV_IOC* member);
// Frees the member IOs last to first and ends the flush with `status`.
void TV_FlushEnd(TV_IOC* flush, uint32_t status);
// The written flush goes on in `end` with its Status set to `status`; one that wrote its stripe
// first waits, its lines still dirty, for the members' caches to be flushed and for the commit of
// any element failure of its array (a member it missed, a disk whose flush failed), and goes on
// with 25 if that commit failed or the array cannot do without the disk.
void TV_FlushEndAfterCommit(TV_IOC* flush, uint32_t status, TV_IocCallback end);
// The writes of the full-stripe and merged flushes over each member IO's range: the new parity
// installed dirty first, then the dirty data members and the parity written (on a failed flush,
// marked by the flush IOC's ErrorReported, nothing); they complete in the shared last step.
void TV_FlushIssueStripeWrites(TV_IOC* flush);
// A flush that leaves out a member whose element failure is still to be committed parks until
// that commit ends (true), to resume at `resume` with the flush's Status failed if it failed.
bool TV_FlushWaitsForCommit(TV_IOC* flush, TV_IocCallback resume);
void TV_CachedStripeWriteWritesDone(TV_IOC* member);
