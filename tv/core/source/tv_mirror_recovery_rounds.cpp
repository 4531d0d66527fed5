// The decisions of the mirror sector recovery that the serialised machine and the NVMe twin
// share: whether a recovery may run, how its range and buffers are sized, what a round does with
// the copies' outcomes, and how the range advances; and the bookkeeping of their steps.
#include "tv/address_maps.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/mirror_recovery.h"
#include "tv_maps_private.h"

// Holds the steps of a mirror recovery that neither issue nor schedule I/O, so that two state
// machines can share them. A machine asks for the copy count and whether to decline, fills a
// record, checks its buffer need and then attaches it to the owner. Filling must come before
// attaching, because attaching overwrites the range that the record saves. From then on pRecovery
// leads each step to the record, until the owner is restored from it. The copy count falls back to
// the span's element count when the owner's is zero or too large, and is capped at
// TV_IOC_MAX_CHILDREN.
uint32_t TV_MirrorRecoveryCopies(const TV_IOC* owner, const TV_CoreLogicalDevice* layout) {
  uint32_t copies = owner->CopyCount;
  if (layout && (copies == 0 || copies > layout->ElementsPerSpan)) copies = layout->ElementsPerSpan;
  return copies < TV_IOC_MAX_CHILDREN ? copies : TV_IOC_MAX_CHILDREN;
}

// The span serving the owner's LineLba, from the level's own index routine (which may add the
// layout's cache bits to the flags: the owner keeps its own).
static uint32_t TV_MirrorRecoverySpan(TV_IOC* owner, const TV_CoreLogicalDevice* layout) {
  const TV_LevelDrivers* drivers = TV_LevelDriversFor(layout->Level);
  // All ones is at or above any SpanCount, so the caller's range check turns a level without an
  // index routine into a refusal.
  if (!drivers || !drivers->ElementIndexDriver) return ~0u;
  const uint32_t flags = owner->Flags;
  const uint32_t span = drivers->ElementIndexDriver(owner);
  owner->Flags = flags;
  return span;
}

uint32_t TV_MirrorRecoveryDeclines(TV_IOC* owner) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle((uint32_t)(owner->DeviceKey & 0x7FFF));
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(owner);
  if (!array || !layout || !layout->SpanTable) return 1;
  // Only a critical mirror needs its members counted; anything else may go ahead at this point.
  if (array->State != TV_LD_CRITICAL || layout->RedundancyClass != TV_CLASS_MIRROR) return 0;
  const uint32_t span = TV_MirrorRecoverySpan(owner, layout);
  if (span >= layout->SpanCount) return 1;
  uint32_t usable = 0;
  for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) usable += TV_ElementUsable(&layout->SpanTable[span][e]) != 0;
  // With one usable element or none there is no second copy to take good data from. A two-element
  // span with one member gone gives 1 and declines.
  return usable <= 1;
}

uint32_t TV_MirrorRecoveryFillRecord(TV_IOC* owner, TV_MirrorRecoveryRecord* record, uint32_t copies) {
  const uint64_t B = (owner->Flags & TV_IOC_4K) ? 4 : 32;
  // A cursor at the start of the owner's own buffers reads them whole; one inside a buffer (a
  // destage's merge read) stands at LineLba itself.
  const bool ownBuffers =
      (owner->pSgSegment == &owner->SgList || owner->pSgSegment == &owner->SgListNVMe) && owner->SgOffset == 0;
  record->LineLbaBefore = owner->LineLba;
  // Rounds down to a multiple of B: with B = 32 and LineLba 70 the remainder is 6, so Start is 64.
  // Count is not changed by the rounding.
  record->Start = ownBuffers ? owner->LineLba - owner->LineLba % B : owner->LineLba;
  record->Count = owner->SectorCount;
  record->CursorSegment = owner->pSgSegment;
  record->CursorIndex = owner->SgIndex;
  record->CursorOffset = owner->SgOffset;
  record->ChildrenBefore = owner->ChildCount;
  record->Result = 0;
  record->BuffersTaken = 1;
  record->Copies = copies;
  record->Reserved = 0;
  return 1;
}

// Zero means refusal to the callers. It results from an empty range as well as from one that needs
// more than TV_SGL_ENTRIES buffers.
uint32_t TV_MirrorRecoveryBuffers(const TV_MirrorRecoveryRecord* record, uint32_t is4K) {
  const uint64_t bytes = (uint64_t)record->Count * (is4K ? 4096u : 512u);
  const uint64_t buffers = (bytes + TV_BUFFER_BYTES - 1) / TV_BUFFER_BYTES;
  return buffers <= TV_SGL_ENTRIES ? (uint32_t)buffers : 0;
}

static bool TV_CopyFailed(const TV_IOC* copy) {
  return (copy->Flags & TV_IOC_MEMBER_MISSING) || copy->Status != TV_STATUS_SUCCESS;
}

// Picks the lowest good copy and the set to fill. Say copy 0 has a medium error, copy 1 is good
// and copy 2 is missing: failed is binary 101, GoodCopy is 1 and the action is a rewrite filling
// copies 0 and 2. If copy 0 had failed with some other status, nothing would be written and only
// copy 0 would be filled.
void TV_MirrorRecoveryDecideRound(TV_IOC* const* copies, uint32_t count, TV_MirrorRoundDecision* decision) {
  uint64_t failed = 0;
  bool medium = false;
  // The value count stands for "no good copy found", as no valid index can equal it.
  uint32_t good = count;
  for (uint32_t i = 0; i < count && i < 64; i++) {
    if (TV_CopyFailed(copies[i])) {
      failed |= 1ull << i;
      const uint32_t status = copies[i]->Status;
      medium = medium || (!(copies[i]->Flags & TV_IOC_MEMBER_MISSING) &&
                          (status == TV_STATUS_MEDIUM_ERROR || status == TV_STATUS_MEDIUM_RETRY_FAILED));
    } else if (good == count) {
      good = i;
    }
  }
  decision->GoodCopy = good;
  if (good == count) {
    decision->Action = count ? TV_MIRROR_ROUND_ALL_FAILED : TV_MIRROR_ROUND_NO_WRITE;
    decision->FillMask = 0;
  } else if (failed && medium) {
    decision->Action = TV_MIRROR_ROUND_REWRITE;
    decision->FillMask = failed;
  } else {
    decision->Action = TV_MIRROR_ROUND_NO_WRITE;
    // Without a medium error only slot 0 receives the data. It is the slot that the setup and the
    // final release both skip, so it uses no buffers taken for the recovery.
    decision->FillMask = failed & 1;
  }
}

// Returns 1 at the end of the range, else sets the next step. A remainder shorter than two steps
// is taken whole: with Start 0, Count 10 and a step of 4 at 0, 6 sectors remain, which is below 8,
// so next becomes 6. A step of one sector stays at one throughout.
uint32_t TV_MirrorRecoveryAdvance(const TV_MirrorRecoveryRecord* record, uint64_t lineLba, uint32_t count,
                                  uint32_t* next) {
  const uint64_t end = record->Start + record->Count, after = lineLba + count;
  if (count == 0 || after >= end) return 1;
  const uint64_t rest = end - after;
  *next = rest < 2ull * count ? (uint32_t)rest : count;
  return 0;
}

// The cursor fields change only when the position exists; on failure they keep their old values.
uint32_t TV_MirrorRecoveryMoveCursor(TV_IOC* ioc, uint64_t bytes) {
  TV_SglPosition at;
  if (!TV_SgFindPosition(ioc->pSgSegment, bytes, ioc->SgIndex, ioc->SgOffset, &at)) return 0;
  ioc->pSgSegment = at.Segment;
  ioc->SgIndex = at.Index;
  ioc->SgOffset = at.Offset;
  return 1;
}

void TV_MirrorRecoveryTakeRecord(TV_IOC* owner, TV_MirrorRecoveryRecord* record, TV_IocCallback setup) {
  owner->Flags2 &= ~TV_IOC2_OLD_LAYOUT;
  owner->ErrorReported = 0;
  owner->Status = TV_STATUS_SUCCESS;
  // A non-null pRecovery is how the counting helpers tell the owner from a copy, so it must be set
  // before the first step is counted.
  owner->pRecovery = record;
  owner->LineLba = record->Start;
  owner->SectorCount = 1;
  owner->Callback = setup;
}

static TV_MirrorRecoveryRecord* TV_RecordOf(TV_IOC* owner) {
  return static_cast<TV_MirrorRecoveryRecord*>(owner->pRecovery);
}

#define TV_IOC_BACK_TO_READ_CLEARS 0x20000000u

// Returns 1 when the copy already holds buffers, and the caller then counts it at once; on 0 the
// caller must first get buffers for it. Range and direction come from the owner, which must
// already stand on the first sector.
uint32_t TV_MirrorRecoveryPrepareCopy(TV_IOC* owner, TV_IOC* copy, TV_IocCallback next) {
  copy->pParent = owner;
  copy->ChildIocs[0] = owner;
  copy->Flags = TV_IOC_READ | (owner->Flags & TV_IOC_4K);
  copy->Status = TV_STATUS_SUCCESS;
  copy->SectorCount = owner->SectorCount;
  copy->pLd = owner->pLd;
  copy->Flags2 = owner->Flags2;
  copy->DeviceKey = owner->DeviceKey;
  copy->LineLba = owner->LineLba;
  copy->pSgSegment = &copy->SgList;
  copy->SgIndex = copy->SgOffset = 0;
  copy->Callback = next;
  if (!copy->SgList.EntryCount || !copy->SgList.Entries[0].Address) return 0;
  // Tells the end step to leave the copies' buffer lists alone.
  TV_RecordOf(owner)->BuffersTaken = 0;
  return 1;
}

// Preparation gave every copy the owner's Flags2, copy index included. Each slot from 1 up gets
// its own index here, before the first mapping, or the copies would all carry the owner's.
void TV_MirrorRecoveryPointCopies(TV_IOC* owner) {
  const uint32_t copies = TV_RecordOf(owner)->Copies;
  const uint32_t ownerCopy = owner->Flags2 & TV_IOC2_COPY_MASK;
  for (uint32_t k = 1; k < owner->ChildCount; k++) {
    TV_IOC* copy = owner->ChildIocs[k];
    copy->Flags2 = (copy->Flags2 & ~TV_IOC2_COPY_MASK) | TV_MirrorRecoveryCopyIndex(ownerCopy, k, copies);
  }
}

TV_IOC* TV_MirrorRecoveryBackToRead(TV_IOC* owner) {
  TV_IOC* written = nullptr;
  for (uint32_t i = 0; i < owner->ChildCount; i++) {
    TV_IOC* copy = owner->ChildIocs[i];
    // The write flag has to be read before the next line clears it. After a round without a
    // rewrite no copy carries it, so the result is null and the caller posts no event.
    if (!written && (copy->Flags & TV_IOC_WRITE) && copy->Status == TV_STATUS_SUCCESS) written = copy;
    copy->Flags = (copy->Flags & ~(TV_IOC_WRITE | TV_IOC_BACK_TO_READ_CLEARS)) | TV_IOC_READ;
  }
  return written;
}

uint32_t TV_MirrorRecoveryNextRound(TV_IOC* owner) {
  TV_MirrorRecoveryRecord* record = TV_RecordOf(owner);
  uint32_t next = 0;
  // Taken before the loop, which sets new sector counts while the old one is still needed to move
  // LineLba and the cursors.
  const uint32_t count = owner->SectorCount;
  if (TV_MirrorRecoveryAdvance(record, owner->LineLba, count, &next)) return 1;
  // Every list covers the range; one that ends early is not read past: the recovery fails.
  const uint64_t bytes = (uint64_t)count * ((owner->Flags & TV_IOC_4K) ? 4096u : 512u);
  bool moved = true;
  for (uint32_t i = 0; i < owner->ChildCount; i++) {
    TV_IOC* copy = owner->ChildIocs[i];
    copy->LineLba += count;
    copy->SectorCount = next;
    // The move stands left of the && so that every cursor is advanced even after an earlier one
    // failed.
    moved = TV_MirrorRecoveryMoveCursor(copy, bytes) && moved;
  }
  if (moved) return 0;
  record->Result = 1;
  return 1;
}

void TV_MirrorRecoveryRestoreOwner(TV_IOC* owner) {
  TV_MirrorRecoveryRecord* record = TV_RecordOf(owner);
  owner->LineLba = record->LineLbaBefore;
  owner->SectorCount = record->Count;
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(owner);
  const TV_MapRoutine map = layout ? layout->Slots.MapDriver : nullptr;
  // The map runs on the restored LineLba, and Lba then goes back by what the rounding removed. For
  // LineLba 70 and Start 64 that is 6 sectors, matching buffers that begin at the rounded start.
  if (map && map(owner) == TV_MAP_MAPPED) owner->Lba -= record->LineLbaBefore - record->Start;
  owner->pSgSegment = record->CursorSegment;
  owner->SgIndex = record->CursorIndex;
  owner->SgOffset = record->CursorOffset;
  // Result stays set once any round found no good copy or a list ended early, so one lost sector
  // fails the whole request even if later sectors were recovered.
  if (record->Result) {
    owner->Status = TV_STATUS_MEDIUM_RETRY_FAILED;
  } else {
    owner->Flags &= ~TV_IOC_MEMBER_MISSING;
    owner->Status = TV_STATUS_SUCCESS;  // the last round may have left the owner's own failure
  }
}
