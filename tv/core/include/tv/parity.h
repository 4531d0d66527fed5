// What the core uses of the parity engine: the scatter-gather copy, XOR and compare services of
// the services record, the RAID5 machines that take over pieces of the generic and NVMe paths,
// read rebuild and parity pre-read, the destage of dirty parity lines, and the counters they keep.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

// Mode bits of an XOR request
#define TV_SGOP_OVERWRITE 0x1u
#define TV_SGOP_COMPARE 0x2u

#define TV_STATUS_XOR_MISMATCH 32u
#define TV_STATUS_COMPARE_MISMATCH 33u

// Whether the row of the IOC's LineLba may hold parity that does not match its data: its region
// is marked in the array's bitmap and the layout's StaleParityMarks is set (a stop without
// shutdown left the marks, and no Check has made them consistent since). Nothing is rebuilt from
// such parity: a data sector only it could give is unreadable.
bool TV_ParityUntrusted(const TV_IOC* ioc);

// ---- Scatter-gather services (the OsSgCopy, OsSgXor and OsSgCompare slots) -------------------
// Each takes an IOC whose SgOp describes the operation, does it at once, sets Status and calls the
// IOC's Callback exactly once.
//
// Copy: SectorCount sectors (4096 bytes with the IOC's 4K flag, else 512) from the source position
// (pSource, SourceIndex, SourceOffset) to the destination position. A list that ends before the
// count gives status 25; what fits is copied.
void TVCopySgListService(TV_IOC* ioc);
// XOR of SourceCount lists (ppSources) into the destination, 16 sources at a time; every list
// starts at the destination's entry index and byte offset. Mode bit 0 overwrites the destination
// with the first group's result, later groups accumulate; bit 1 compares on the last group: the
// destination and all sources must XOR to zero (status 32 on a difference, the walk goes on), and
// what matched is left zero. A missing or too short list gives status 25 with nothing written.
// The blocks are built in TVXorBlockScratch: serialised core only.
void TVXorSgListsService(TV_IOC* ioc);
// Compares SourceCount lists (ppSources) pairwise, each with the one before it, from
// DestinationOffset of entry 0 over SectorCount sectors: status 33 and the sector's index in
// WantedIocs at the first difference. A missing or too short list gives status 25.
void TVCompareSgListsService(TV_IOC* ioc);

// The same XOR, called directly on any processor (NVMe path): the blocks are built in the IOC's
// own XorBlock, cleared first. Ends by calling the IOC's Callback like a service.
void TVXorSgLists(TV_IOC* ioc);
// Fills the IOC's SgOp (entry 0 at the given byte offset) and runs TVXorSgLists so that the
// caller goes on at once: on return Status holds the result and Callback is the caller's again.
void TV_XorListNVMe(TV_IOC* ioc, TV_SglSegment* destination, uint32_t ignored, uint32_t offset,
                    TV_SglSegment** sources, uint32_t count, uint32_t sectors, uint32_t mode);

// XOR block kernels: a destination run against 1 to 16 source runs of `length` bytes; with
// `accumulate` the result starts from the destination's contents, else from zero. The compare
// kernels store a block only when it XORs to zero and return 1 at the first that does not.
extern uint8_t TVXorBlockScratch[64];
void TVXorBlocksIoc(uint8_t* scratch, uint8_t* destination, const uint8_t* const* sources, uint64_t length,
                    uint32_t count, uint32_t accumulate);
uint32_t TVXorCompareBlocksIoc(uint8_t* scratch, uint8_t* destination, const uint8_t* const* sources,
                               uint64_t length, uint32_t count, uint32_t accumulate);
void TVXorBlocksGlobal(uint8_t* destination, const uint8_t* const* sources, uint64_t length, uint32_t count,
                       uint32_t accumulate);
uint32_t TVXorCompareBlocksGlobal(uint8_t* destination, const uint8_t* const* sources, uint64_t length,
                                  uint32_t count, uint32_t accumulate);

// ---- Parity machines ------------------------------------------------------------------------------
// A block of 8 chained segments behind an NVMe-path IOC's SgListNVMe.
struct TV_NVMeLargeR5Buffer {
  TV_SglSegment Segments[8];
};
static_assert(sizeof(TV_NVMeLargeR5Buffer) % 16 == 0, "the records follow one another in the carved pool");

// RAID5 stripe writes whose new parity is held dirty while their member writes are not all done.
extern uint32_t TV_OpenWriteHoles;

// Continuations the generic path stores in the leader of a parity piece before TV_GetIocs grants
// the machine its IOCs into the leader's ChildIocs (ChildCount of them): a full-stripe write (n
// IOCs, n = members per span), a stripe read-modify-write (n), a single-line write without
// write-back (2) and a stripe read (n). Each takes its own tag locks, performs the piece, passes a
// failure to the parent, frees its IOCs, untracks the leader and counts the piece on the parent.
void TV_UncachedStripeWriteDoneGetIocs(TV_IOC* leader);
void TV_UncachedRMWStripeDoneGetIocs(TV_IOC* leader);
void TV_UncachedNonStripeWriteDoneGetIocs(TV_IOC* leader);
void TV_StripeReadDoneGetIocs(TV_IOC* leader);
// The stripe read for a caller that has the stripe IOC ready: asks for its n member IOCs.
void TV_StartStripeRead(TV_IOC* stripe);

// Rebuilds a failed line read of a parity array from the other members into the leader's buffers
// and resumes the leader's continuation (status 1, or 80 with ErrorReported set).
void TV_StartReadRebuild(TV_IOC* leader);
// Reads the stripe's parity unit ahead of a stream of reads; returns at once and leaves the
// leader as it was.
void TV_StartParityPreRead(TV_IOC* leader);

// The NVMe path's twins.
void TV_StartReadRebuildNVMe(TV_IOC* leader);
void TV_StartParityPreReadNVMe(TV_IOC* leader);
void TV_StartUncachedStripeWriteNVMe(TV_IOC* leader);
void TV_StartUncachedRMWStripeNVMe(TV_IOC* leader);
void TV_StartUncachedNonStripeWriteNVMe(TV_IOC* leader);
void TV_StartStripeReadNVMe(TV_IOC* leader);

// Sector-by-sector recovery of the stripe IOC's member IOs (ChildIocs, ChildCount of them, each
// reading its own buffers from one entry and offset; member IO 0's range is walked): where one
// member fails at a sector it is regenerated and rewritten to a member that reported a medium
// error. Resumes the stripe IOC's continuation with the ranges back; with ErrorReported set (status
// 80, the parent's ErrorReported too) some sector could not be had and every member IO has 37.
void TV_StartSectorRecovery(TV_IOC* stripe);
void TV_StartSectorRecoveryNVMe(TV_IOC* stripe);

// Destage of one dirty line of a parity array with the whole stripe; calls the saved Callback
// with status 1 or 25.
void TV_FlushDirtyDataRAID5(TV_IOC* ioc);
