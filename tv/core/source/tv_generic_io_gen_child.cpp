// Piece generation of the generic path: TV_GenericIoGenChild runs once per piece on the parent,
// with the piece's IOCs just granted. It sizes the piece (a line, or on parity arrays a full
// stripe, a stripe read-modify-write or a stripe read), fills its children, maps each onto its
// member, hands the leader to the tag lock or to the parity engine, and asks for the next piece's
// IOCs; after the last piece the parent waits for its pieces in TV_GenericIoParentDone.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/parity.h"
#include "tv/periodic.h"
#include "tv/read_streams.h"
#include "tv/statistics.h"
#include "tv/tasks.h"
#include "tv_generic_io_private.h"

namespace {

uint64_t TV_Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

// Sizes the next piece from the parent's remaining range without changing the parent. An array
// that is not parity, or a parity layout with fewer than three elements per span, gets the rest of
// the current line, cut to what is left of the request. With L = 128, a request at sector 100
// first gets 28 sectors, so later pieces start on a line boundary.
TV_Piece TV_ChoosePiece(const TV_IOC* parent, const TV_CoreLogicalDevice* layout) {
  const uint64_t L = TV_LineSectors(parent), K = parent->Lba, S = parent->SectorCount;
  const TV_Piece line = {TV_PIECE_LINE, TV_Min(L - K % L, S)};
  if (layout->RedundancyClass != TV_CLASS_PARITY || layout->ElementsPerSpan < 3) return line;
  const uint64_t n = layout->ElementsPerSpan, W = (n - 1) * L;
  if (parent->Flags & TV_IOC_WRITE) {
    // Write-back data goes through the tag lock a line at a time, so this test has to come before
    // the stripe kinds.
    if (parent->CacheFlags & TV_CACHE_WRITE_BACK) return line;
    if (K % W == 0 && S >= W) return {TV_PIECE_FULL_STRIPE, W};
    // Read-modify-write of the stripe when that costs fewer member transfers than line writes.
    const uint64_t J = K - K % L, I = TV_Min((J / W + 1) * W, K + S), Iu = (I + L - 1) / L * L;
    const int64_t m = (int64_t)((Iu - J) / L);
    // Example with n = 5 and L = 128: a write of 384 sectors at 0 touches m = 3 lines, so d = 2 +
    // 2 = 4, which is below 12, and the stripe is chosen. A write of 128 sectors at 0 has m = 1
    // and d = 4 + 2 - 1 = 5, which is not below 4, so it stays a line write.
    const int64_t d = ((int64_t)n - m) + 2 + (Iu != K + S) + (J != K) - (J + L == Iu);
    if (((layout->ArrayFlags & 0x100) && !(parent->Flags & TV_IOC_ON_TARGET)) || d < 4 * m)
      return {TV_PIECE_RMW_STRIPE, I - K};
    return line;
  }
  if ((TV_Services->InOrderTransfers || layout->State == TV_LD_CRITICAL) && !(parent->Flags & TV_IOC_READ_AHEAD)) {
    const uint64_t G = TV_Min((K / W + 1) * W, K + S);
    if ((G - 1) / L != K / L) return {TV_PIECE_STRIPE_READ, G - K};
  }
  return line;
}

namespace {

uint32_t TV_MapChild(TV_MapRoutine map, TV_IOC* child, uint32_t index) {
  // The map routine receives only the IOC, so the copy index has to be in Flags2 before the call.
  child->Flags2 = (child->Flags2 & ~TV_IOC2_COPY_MASK) | (index & TV_IOC2_COPY_MASK);
  return map ? map(child) : TV_MAP_REFUSED;
}

// Maps every child of the piece; returns the number that mapped.
uint32_t TV_MapPieceChildren(TV_IOC* parent, TV_IOC* leader, TV_CoreLogicalDevice* layout, TV_MapRoutine map,
                             uint32_t sectors, uint32_t firstPiece) {
  const uint32_t children = leader->ChildCount;
  uint32_t mapped = 0;
  // A mirror read needs one copy, so only the leader is mapped. Each copy is tried once, starting
  // from the chosen one; the leader is marked missing only when all of them refuse.
  if ((parent->Flags & TV_IOC_READ) && layout->RedundancyClass == TV_CLASS_MIRROR) {
    const uint32_t copies = parent->CopyCount;
    uint32_t index = TV_ChooseMirrorCopy(parent, layout, sectors, firstPiece);
    for (uint32_t tried = 0; tried < copies; tried++) {
      if (TV_MapChild(map, leader, index) == TV_MAP_MAPPED) {
        mapped = 1;
        break;
      }
      index = (index + 1) % copies;  // the next copy, and the cursor with it
      TV_MirrorReadCursor = index;
    }
    if (!mapped) leader->Flags |= TV_IOC_MEMBER_MISSING;
    return mapped;
  }
  for (uint32_t j = 0; j < children; j++) {
    TV_IOC* child = leader->ChildIocs[j];
    // A write gives each child its own copy index. A refused child is flagged and the loop goes
    // on, so the remaining copies are still written.
    if (TV_MapChild(map, child, (parent->Flags & TV_IOC_WRITE) ? j : 0) == TV_MAP_MAPPED)
      mapped++;
    else
      child->Flags |= TV_IOC_MEMBER_MISSING;
  }
  return mapped;
}

// Hands a parity piece to the machine of its kind; the machine's IOCs go into the leader's list.
void TV_StartParityPiece(TV_IOC* leader, uint32_t kind, uint32_t members) {
  uint32_t iocs = members;
  switch (kind) {
    case TV_PIECE_FULL_STRIPE:
      leader->Callback = TV_UncachedStripeWriteDoneGetIocs;
      break;
    case TV_PIECE_RMW_STRIPE:
      leader->Callback = TV_UncachedRMWStripeDoneGetIocs;
      break;
    case TV_PIECE_STRIPE_READ:
      leader->Callback = TV_StripeReadDoneGetIocs;
      break;
    default:
      leader->Callback = TV_UncachedNonStripeWriteDoneGetIocs;
      // Only a parity line write gets here, and it asks for two IOCs whatever the number of
      // members.
      iocs = 2;
      break;
  }
  // This replaces the count set by TV_FillPieceChildren, because the machine's IOCs now take over
  // the leader's list.
  leader->ChildCount = iocs;
  TV_GetIocs(leader, leader->ChildIocs, iocs);
}

}  // namespace

// Copies the granted IOCs into the leader's own list, since the parent's list is filled again for
// the next piece. The leader is child 0 as well, so its ChildIocs[0] points to itself; in every
// child that slot leads back to the leader, which is how a finished write finds the piece's
// counters.
TV_IOC* TV_FillPieceChildren(TV_IOC* parent, uint32_t sectors) {
  TV_IOC* leader = parent->ChildIocs[0];
  const uint32_t children = parent->ChildrenPerPiece;
  leader->ChildCount = leader->ExpectedChildren = children;
  for (uint32_t j = 0; j < children; j++) leader->ChildIocs[j] = parent->ChildIocs[j];
  for (uint32_t j = 0; j < children; j++) {
    TV_IOC* child = leader->ChildIocs[j];
    child->ChildIocs[0] = leader;
    child->pHostIoc = parent->pHostIoc;
    child->pLd = parent->pLd;
    child->pParent = parent;
    child->CacheFlags = parent->CacheFlags;
    child->CopyCount = parent->CopyCount;
    child->ChildrenCompletedIo = 0;
    child->SectorCount = sectors;
    child->Status = TV_STATUS_SUCCESS;
    child->Flags = parent->Flags;
    child->Handle = parent->Handle;
    child->Route = parent->Route;
    child->Lba = parent->Lba;
    child->DeviceKey = parent->DeviceKey;
    child->LineLba = parent->Lba;
    // The parent's copy bits are dropped so that TV_MapChild sets the index on a clean field.
    child->Flags2 = parent->Flags2 & ~TV_IOC2_COPY_MASK;
  }
  return leader;
}

// Tells whether a mirror read must use copy 0: when the bitmap-dirty flag is set, or when a create
// or check task is recorded and the piece ends beyond the watermark. With the watermark at 1000,
// 128 sectors at 900 end at 1028 and take copy 0, although they start below it.
uint32_t TV_MirrorReadTakesFirstCopy(const TV_IOC* parent, uint32_t sectors) {
  if (parent->pLd && (parent->pLd->ArrayFlags & TV_ARRAY_BITMAP_DIRTY)) return 1;
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(parent->Handle);
  if (!array || parent->Lba + sectors <= array->Watermark) return 0;
  const uint32_t kind = array->TaskKind;
  return kind == TV_TASK_CREATE || kind == TV_TASK_CHECK || kind == TV_TASK_CHECK_BITMAP;
}

// Picks the copy to try first, by falling priority: forced first copy, configured preference,
// staying on the current copy, nearest last position, then round robin. A forced first copy
// returns early and leaves the cursor and the position table as they were.
uint32_t TV_ChooseMirrorCopy(TV_IOC* parent, TV_CoreLogicalDevice* layout, uint32_t sectors, uint32_t firstPiece) {
  if (TV_MirrorReadTakesFirstCopy(parent, sectors)) return 0;
  const uint32_t copies = parent->CopyCount ? parent->CopyCount : 1;
  const uint64_t lba = parent->Lba, L = TV_LineSectors(parent);
  const uint64_t spans = layout->SpanCount ? layout->SpanCount : 1;
  // The nearest-position table has 64 entries for all arrays; a layout that does not fit in it
  // balances its copies round robin.
  const uint64_t base = ((lba / L) % spans) * copies;
  const bool inTable = base + copies <= TV_MIRROR_LAST_LBA_ENTRIES;
  TV_ReadStream* stream = static_cast<TV_ReadStream*>(parent->pStream);
  const uint32_t next = (TV_MirrorReadCursor + 1) % copies;
  uint32_t copy;
  // PreferredReadCopy counts from 1; zero means no preference, and a value above the number of
  // copies is ignored.
  if (layout->PreferredReadCopy > 0 && layout->PreferredReadCopy <= copies) {
    copy = layout->PreferredReadCopy - 1;
  } else if ((stream && stream->HitCount > TV_MirrorStreamMinHits) || !firstPiece) {
    TV_MirrorStreamCounter++;
    copy = TV_MirrorReadCursor % copies;
    // A stream moves to the next copy once enough sectors have been read and the read rate is high
    // enough. With 2 spans, a threshold of 1024 and pieces of 128 sectors, the counter must reach
    // 16. The counter is shared by all streams and starts over only at a switch.
    if (stream && (uint64_t)sectors * TV_MirrorStreamCounter >= spans * TV_MirrorStreamSwitchSectors &&
        TV_ReadRate > TV_MirrorStreamSwitchRate) {
      copy = next;
      stream->MirrorCopy = copy;
      TV_MirrorStreamCounter = 0;
    }
  } else if (TV_MirrorNearestRead && inTable) {
    // Every 16th nearest choice takes the next copy whatever the distance, so that one copy does
    // not keep winning.
    if (++TV_MirrorNearestCount >= 16) {
      TV_MirrorNearestCount = 0;
      copy = next;
    } else {
      copy = 0;
      uint32_t best = 0xFFFFFFFFu;
      for (uint32_t k = 0; k < copies; k++) {
        const uint32_t last = (uint32_t)TV_MirrorLastLba[base + k], here = (uint32_t)lba;
        const uint32_t distance = last > here ? last - here : here - last;
        // With last positions 1000 and 5000, a read at 1200 compares 200 with 3800 and takes copy
        // 0. The strict comparison leaves a tie with the lower copy.
        if (distance < best) {
          best = distance;
          copy = k;
        }
      }
    }
  } else {
    copy = next;
  }
  TV_MirrorReadCursor = copy;
  if (inTable) TV_MirrorLastLba[base + copy] = lba;
  return copy;
}

void TV_GenericIoGenChild(TV_IOC* parent) {
  TV_CoreLogicalDevice* layout = parent->pLd;
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(parent->Handle);
  const TV_MapRoutine map = array ? array->Slots.MapDriver : nullptr;
  const TV_Piece piece = TV_ChoosePiece(parent, layout);
  const uint32_t o = (uint32_t)piece.Sectors;
  // Lba moves forward with each piece while LineLba is left alone here, so the two match only on
  // the first piece. Later pieces of a mirror read then stay on the cursor's copy.
  const uint32_t firstPiece = parent->Lba == parent->LineLba;
  const bool parity = layout->RedundancyClass == TV_CLASS_PARITY;
  if (piece.Kind == TV_PIECE_FULL_STRIPE) TV_IoStatistics.FullStripeWrites++;

  // The leader holds the tag lock and counts the copies of the piece.
  TV_IOC* leader = TV_FillPieceChildren(parent, o);
  TV_TrackIoc(leader, TV_IOC_KIND_CHILD);
  parent->ExpectedChildren++;
  // A parity piece is not failed here when nothing maps, because its data can still be rebuilt
  // from the other members. Other pieces carry the failure on through the tag lock.
  if (TV_MapPieceChildren(parent, leader, layout, map, o, firstPiece) == 0 && !parity) {
    leader->Flags |= TV_IOC_MEMBER_MISSING;
    leader->Status = TV_STATUS_UNAVAILABLE;
  }
  // The leader must take its scatter/gather position before TV_SgAdvance moves the parent to the
  // next piece.
  leader->pSgSegment = parent->pSgSegment;
  leader->SgIndex = parent->SgIndex;
  leader->SgOffset = parent->SgOffset;
  leader->pPieceSgSegment = parent->pSgSegment;

  parent->SectorCount -= o;
  const bool last = parent->SectorCount == 0;
  if (!last) {
    parent->Lba += o;
    TV_SgAdvance(&parent->pSgSegment, &parent->SgIndex, &parent->SgOffset, (uint64_t)o * TV_SectorBytes(parent));
  } else {
    parent->Callback = TV_GenericIoParentDone;
    // This piece was counted above, so dropping the split's hold still leaves the parent waiting
    // for it. Until then the hold keeps early finishers from ending the parent.
    parent->ExpectedChildren--;  // the split's own count
    leader->Flags |= TV_IOC_LAST_LINE;
  }
  if (leader->CacheFlags & (TV_CACHE_BUFFERED | TV_CACHE_WRITE_BACK | TV_CACHE_READ)) {
    const uint32_t B = TV_BufferSectors(leader);
    // The count is rounded up: 100 sectors with 16-sector buffers give 7 entries.
    leader->SgList.EntryCount = (uint8_t)((o + B - 1) / B);
    leader->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  } else {
    leader->SgList.MemId = parent->SgList.MemId;
  }

  const bool read = parent->Flags & TV_IOC_READ;
  // This is the step after the tag lock; TV_StartParityPiece overwrites it for pieces that go to
  // the parity engine instead.
  leader->Callback = read ? TV_GenericIoGetLockDoneRead : TV_GenericIoGetLockDoneWrite;
  if (!parity) {
    TV_TagGetLock(leader);
  } else if (read) {
    if (parent->pStream && (parent->CacheFlags & TV_CACHE_DIRECT)) TV_StartParityPreRead(leader);
    if (piece.Kind == TV_PIECE_STRIPE_READ)
      TV_StartParityPiece(leader, piece.Kind, layout->ElementsPerSpan);
    else
      TV_TagGetLock(leader);
  } else if (leader->CacheFlags & TV_CACHE_WRITE_BACK) {
    TV_TagGetLock(leader);
  } else {
    TV_StartParityPiece(leader, piece.Kind, layout->ElementsPerSpan);
  }

  // The test uses the local flag because, once the last piece has been started, nothing holds the
  // parent any longer and it may already have ended.
  if (!last)
    TV_GetIocs(parent, parent->ChildIocs, parent->ChildrenPerPiece);
  else
    TV_StartNextSplitIo();
}
