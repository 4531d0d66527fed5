// The serialised mirror sector recovery. A failed read piece (the owner) is redone one sector at
// a time on every copy of its span; the owner resumes its RepairCallback at the end.
//
// States, in the order they run: TV_StartMirrorRecovery (decide, record, copy IOCs) ->
// TV_MirrorRecoverSetup (copy IOCs and their buffers) -> TV_MirrorRecoverNextSector (copy
// indexes) -> per sector: TV_MirrorRecoverRead -> TV_MirrorRecoverReadDone (good data over the
// failed copies) -> TV_MirrorRecoverRewrite (every copy written) -> TV_MirrorRecoverWriteDone
// (events; the next sector or the end).
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/mirror_recovery.h"
#include "tv_generic_io_private.h"

static TV_MirrorRecoveryRecord* TV_RecordOf(TV_IOC* owner) {
  return static_cast<TV_MirrorRecoveryRecord*>(owner->pRecovery);
}

// A copy IOC counts on the owner (its pParent); the owner counts on itself. Returns the owner
// once every expected completion of the step is in, else null.
static TV_IOC* TV_CountOnOwner(TV_IOC* ioc) {
  TV_IOC* owner = ioc->pRecovery ? ioc : ioc->pParent;
  if (++owner->ChildrenCompletedIo < owner->ExpectedChildren) return nullptr;
  owner->ChildrenCompletedIo = 0;
  owner->ExpectedChildren = 0;
  return owner;
}

static void TV_ResumeRepair(TV_IOC* owner) {
  owner->RepairMarks |= TV_REPAIR_RECOVERED;
  owner->Callback = owner->RepairCallback;
  TV_ScheduleCallback(owner);
}

static uint32_t TV_MapCopy(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  const TV_MapRoutine map = layout ? layout->Slots.MapDriver : nullptr;
  return map ? map(ioc) : TV_MAP_REFUSED;
}

// Sends every copy of the round to its member with the continuation; a copy whose member is not
// usable fails at once. The owner counts all of them before the first can complete.
static void TV_IssueRound(TV_IOC* owner, TV_IocCallback next) {
  owner->ChildrenCompletedIo = 0;
  owner->ExpectedChildren = owner->ChildCount;
  for (uint32_t i = 0; i < owner->ChildCount; i++) {
    TV_IOC* copy = owner->ChildIocs[i];
    copy->Status = TV_STATUS_SUCCESS;
    copy->Callback = next;
    if (TV_MapCopy(copy) != TV_MAP_MAPPED) {
      copy->Flags |= TV_IOC_MEMBER_MISSING;
      copy->Status = TV_STATUS_UNAVAILABLE;
      TV_ScheduleCallback(copy);
    } else {
      copy->Flags &= ~TV_IOC_MEMBER_MISSING;
      TV_NewCommand(copy);
      TV_DoBusIo(copy);
    }
  }
}

void TV_StartMirrorRecovery(TV_IOC* owner) {
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(owner);
  const uint32_t copies = TV_MirrorRecoveryCopies(owner, layout);
  TV_MirrorRecoveryRecord* record = nullptr;
  if (!(owner->RepairMarks & TV_REPAIR_NO_RECOVERY) && !TV_MirrorRecoveryDeclines(owner) && copies > 0 &&
      owner->ChildCount <= copies)
    record = static_cast<TV_MirrorRecoveryRecord*>(TV_MALLOC(sizeof(TV_MirrorRecoveryRecord)));
  if (record) {
    TV_MirrorRecoveryFillRecord(owner, record, copies);
    if (!TV_MirrorRecoveryBuffers(record, owner->Flags & TV_IOC_4K)) {
      TV_FREE(record);
      record = nullptr;
    }
  }
  if (!record) {
    TV_PRINT("TV_StartMirrorRecovery() declined dev:%d blk:%d size:%d\n", (uint32_t)(owner->DeviceKey & 0x7FFF),
             (uint32_t)owner->LineLba, owner->SectorCount);
    TV_ResumeRepair(owner);
    return;
  }
  TV_MirrorRecoveryTakeRecord(owner, record, TV_MirrorRecoverSetup);
  if (copies > owner->ChildCount)
    TV_GetIocs(owner, &owner->ChildIocs[owner->ChildCount], copies - owner->ChildCount);
  else
    TV_ScheduleCallback(owner);
}

void TV_MirrorRecoverSetup(TV_IOC* owner) {
  TV_MirrorRecoveryRecord* record = TV_RecordOf(owner);
  const uint32_t copies = record->Copies;
  owner->ChildrenCompletedIo = 0;
  owner->ChildCount = copies;
  owner->Callback = TV_MirrorRecoverNextSector;
  if (copies < 2) {
    owner->ExpectedChildren = 1;
    TV_ScheduleCallback(owner);
    return;
  }
  owner->ExpectedChildren = copies - 1;
  const uint32_t buffers = TV_MirrorRecoveryBuffers(record, owner->Flags & TV_IOC_4K);
  for (uint32_t k = 1; k < copies; k++) {
    TV_IOC* copy = owner->ChildIocs[k];
    if (TV_MirrorRecoveryPrepareCopy(owner, copy, TV_MirrorRecoverNextSector)) {
      TV_ScheduleCallback(copy);
    } else {
      copy->SgList.MemId = owner->SgList.MemId;
      TV_GetDataMemoryBlocking(copy, &copy->SgList, buffers, 0, nullptr);
    }
  }
}

void TV_MirrorRecoverNextSector(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwner(ioc);
  if (!owner) return;
  TV_MirrorRecoveryPointCopies(owner);
  owner->Callback = TV_MirrorRecoverRead;
  TV_ScheduleCallback(owner);
}

void TV_MirrorRecoverRead(TV_IOC* owner) { TV_IssueRound(owner, TV_MirrorRecoverReadDone); }

void TV_MirrorRecoverReadDone(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwner(ioc);
  if (!owner) return;
  TV_MirrorRoundDecision decision;
  TV_MirrorRecoveryDecideRound(owner->ChildIocs, owner->ChildCount, &decision);
  if (decision.Action == TV_MIRROR_ROUND_ALL_FAILED) TV_RecordOf(owner)->Result = 1;
  if (!decision.FillMask) {
    owner->ExpectedChildren = 1;
    owner->Callback = TV_MirrorRecoverWriteDone;
    TV_ScheduleCallback(owner);
    return;
  }
  // Every copy that takes the good sector is counted before the first move completes.
  const TV_IocCallback next =
      decision.Action == TV_MIRROR_ROUND_REWRITE ? TV_MirrorRecoverRewrite : TV_MirrorRecoverWriteDone;
  for (uint32_t i = 0; i < owner->ChildCount; i++) owner->ExpectedChildren += (decision.FillMask >> i) & 1;
  TV_IOC* good = owner->ChildIocs[decision.GoodCopy];
  for (uint32_t i = 0; i < owner->ChildCount; i++) {
    if (!((decision.FillMask >> i) & 1)) continue;
    TV_IOC* copy = owner->ChildIocs[i];
    copy->Callback = next;
    TV_MemMoveList(copy, copy->pSgSegment, copy->SgIndex, copy->SgOffset, good->pSgSegment, good->SgIndex,
                   good->SgOffset, good->SectorCount);
  }
}

void TV_MirrorRecoverRewrite(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwner(ioc);
  if (!owner) return;
  for (uint32_t i = 0; i < owner->ChildCount; i++) {
    TV_IOC* copy = owner->ChildIocs[i];
    copy->Flags = (copy->Flags & ~TV_IOC_READ) | TV_IOC_WRITE;
  }
  TV_IssueRound(owner, TV_MirrorRecoverWriteDone);
}

// Gives back what the recovery took and puts the owner back on its whole range.
static void TV_EndMirrorRecovery(TV_IOC* owner) {
  TV_MirrorRecoveryRecord* record = TV_RecordOf(owner);
  TV_MirrorRecoveryRestoreOwner(owner);
  for (uint32_t k = 1; k < owner->ChildCount; k++) {
    TV_IOC* copy = owner->ChildIocs[k];
    if (record->BuffersTaken) TV_FreeSglCacheBuffers(&copy->SgList);
    if (k >= record->ChildrenBefore) {
      TV_FreeIoc(copy);
      owner->ChildIocs[k] = nullptr;
    }
  }
  owner->ChildCount = record->ChildrenBefore;
  TV_FREE(record);
  owner->pRecovery = nullptr;
  owner->ExpectedChildren = 1;
  owner->ChildrenCompletedIo = 0;
  TV_ResumeRepair(owner);
}

void TV_MirrorRecoverWriteDone(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwner(ioc);
  if (!owner) return;
  if (const TV_IOC* written = TV_MirrorRecoveryBackToRead(owner)) TV_PostSectorEvent(written, TV_EVENT_BLOCK_REWRITTEN);
  if (TV_MirrorRecoveryNextRound(owner)) {
    TV_EndMirrorRecovery(owner);
    return;
  }
  owner->Callback = TV_MirrorRecoverRead;
  TV_ScheduleCallback(owner);
}
