// Steps the generic path's files share.
#pragma once

#include <cstdint>

#include "tv/generic_io.h"
#include "tv/ioc.h"

// A host write to a mirror or parity array (its regions go into the logical bitmap before the
// members see it), whether its regions still need marking, and the marking itself: the regions
// of the write set and the bitmap written, then `then` runs with the parent's range restored.
// Serialised core.
bool TV_IsLoggedWrite(const TV_IOC* parent);
bool TV_BitmapNeedsSetting(const TV_IOC* parent);
void TV_MarkBitmapForWrite(TV_IOC* parent, TV_IocCallback then);

// How a piece's tag is placed when the piece ends and nobody else wants it.
enum TV_TAG_PLACEMENT : uint32_t {
  TV_PLACE_UNBUFFERED,
  TV_PLACE_WRITE_BACK,
  TV_PLACE_BUFFERED_READ,
  TV_PLACE_WRITE_THROUGH,
};

// Gives up the leader's tag: passed on to waiters and sharers, or put where its contents belong.
void TV_PlaceTagAtPieceEnd(TV_IOC* leader, uint32_t placement);
// Counts a finished piece on its parent (a status other than 1 becomes the parent's) and puts the
// parent on the callback-ready queue when every piece is in.
void TV_CountPieceOnParent(TV_IOC* leader, uint32_t status);
// Returns the piece's copies and then its leader to the pool.
void TV_FreePieceIocs(TV_IOC* leader);
// Ends a piece that could not be served: its tag placed without keeping cached data, the piece
// counted on the parent with the status, its IOCs freed.
void TV_FailPiece(TV_IOC* leader, uint32_t status);
// Buffers the leader's list took beyond the tag's own go back to the pool.
void TV_ReturnPieceBuffers(TV_IOC* leader);

// What a path does in the repair steps the serialised and the NVMe paths share: how a member
// transfer goes out, how the saved step resumes (queued, or called at once), the sector recovery,
// the element-error report, the sector events, the map onto the copy Flags2 names, the path's own
// two repair steps and their messages.
struct TV_RepairPath {
  void (*Issue)(TV_IOC* ioc);
  void (*Resume)(TV_IOC* ioc);
  void (*Recover)(TV_IOC* ioc);
  void (*ReportElement)(TV_IOC* ioc);
  void (*PostSectorEvent)(const TV_IOC* ioc, uint32_t code);
  uint32_t (*Remap)(TV_IOC* ioc);
  TV_IocCallback ReadDone;
  TV_IocCallback WriteDone;
  const char* ContinueMessage;
  const char* WritingMessage;
  const char* SuccessMessage;
  const char* FailedMessage;
};
extern const TV_RepairPath TV_SerialRepairPath;

// The retry of a failed mirror read on the next copy that maps (a medium error goes through the
// bad-block repair), or the sector recovery once no copy is left; 1 when it took the IOC over.
uint32_t TV_RetryMirrorOn(TV_IOC* ioc, const char* remappedMessage, const TV_RepairPath* path);
uint32_t TV_GenericIoRetryMirror(TV_IOC* ioc, const char* remappedMessage);
// The bad-block repair: the good data read (from another copy, or rebuilt) is written over the
// copy that failed, then the saved step resumes.
void TV_RepairReadDoneOn(TV_IOC* ioc, const TV_RepairPath* path);
void TV_RepairWriteDoneOn(TV_IOC* ioc, const TV_RepairPath* path);
// Maps the IOC onto the copy its Flags2 names; a piece in its own buffers starts at a buffer.
uint32_t TV_RemapKeepingOffset(TV_IOC* ioc);
uint32_t TV_IsMediumError(uint32_t status);
// An event of the IOC's array (1056 or 1130) and the sector's LBA (1052) after it.
void TV_PostSectorEvent(const TV_IOC* ioc, uint32_t code);

// What the next piece of a parent is: a line, or on parity arrays a full stripe, a stripe
// read-modify-write or a stripe read, and how many sectors it takes.
enum TV_PIECE_KIND : uint32_t {
  TV_PIECE_LINE,
  TV_PIECE_FULL_STRIPE,
  TV_PIECE_RMW_STRIPE,
  TV_PIECE_STRIPE_READ,
};
struct TV_Piece {
  uint32_t Kind;
  uint64_t Sectors;
};
TV_Piece TV_ChoosePiece(const TV_IOC* parent, const TV_CoreLogicalDevice* layout);

// The piece's IOCs in the parent's ChildIocs become the leader's copies, each filled from the
// parent for `sectors` at its Lba; returns the leader (the first of them).
TV_IOC* TV_FillPieceChildren(TV_IOC* parent, uint32_t sectors);
// The parent's fields a host request hands it (handle, route, key, flags, range, cursor, timeout,
// host links, the 4K flag of an internal request's array).
void TV_CopyHostToParent(TV_IOC* host, TV_IOC* parent);
// The copies a request's array keeps and the children each of its pieces gets.
void TV_SetIoCopies(TV_IOC* ioc, const TV_CoreLogicalDevice* layout);

inline uint32_t TV_LineSectors(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 16u : 128u; }
inline uint32_t TV_BufferSectors(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4u : 32u; }
inline uint64_t TV_SectorBytes(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_4K) ? 4096u : 512u; }

// An IOC sent again (to another copy, as a repair write, or for a sector of a recovery) is a
// command of its own: the controller layer's retries of its last command must not count against
// it (a command that used them up would be refused unsent).
inline void TV_NewCommand(TV_IOC* ioc) {
  ioc->HwRetryCount = 0;
  for (uint8_t& retries : ioc->HwRetries) retries = 0;
}
