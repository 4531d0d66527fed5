// The NVMe path's element-failure reports that carry a write piece's count to the serialised core:
// a write piece that succeeded while missing members is answered only after their failures'
// drive-error commit.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

// A member's failure report that counts its write piece on pParent once the serialised core has
// committed the failure (a report without a failure only waits for the array's commit).
#define TV_PATH_COUNTS_PIECE 0x2000u

// The copy of the refused IOC that travels as the report, not yet sent (null, counted as lost,
// without a free IOC).
TV_IOC* TV_MakeElementReportNVMe(const TV_IOC* ioc);
// Counts a finished piece on its parent; the parent goes on when its last piece is in.
void TV_GenericIoCountPieceNVMe(TV_IOC* parent, uint32_t status);
// The reports of a write piece that succeeded: those made for the members it missed, or, when it
// made none but missed a member whose array's commit is awaited, one report without a failure
// (none when the pool is empty). Returns how many carry the piece's count.
uint32_t TV_CarryWritePieceNVMe(const TV_IOC* leader, bool missed, TV_IOC** reports, uint32_t made);
// TV_GenericIoEndPieceNVMe whose count, when `carried`, goes to the first `carried` reports (sent
// by the caller after this): each counts once, the parent's expected count raised to match.
void TV_GenericIoEndWritePieceNVMe(TV_IOC* leader, uint32_t status, TV_IOC** reports, uint32_t carried);
// A write that missed a member of the array would wait for a drive-error commit now (read without
// the lock by the NVMe path, to spare a write that needs none the trip to the core).
bool TV_DriveErrorCommitAwaited(uint32_t handle);
// An element of the array failed and its commit has not ended (read without the lock as above).
bool TV_DriveErrorCommitToCome(uint32_t handle);
