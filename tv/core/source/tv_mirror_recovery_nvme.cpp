// The NVMe path's mirror sector recovery: the twin of the serialised machine, on the same round
// decisions (tv/mirror_recovery.h). The adapter layer's mirror fan-out DPC starts it with the
// leader of a read piece whose copies all failed (the owner); the owner resumes its RepairCallback
// directly at the end, with 1, 81 or its status unchanged when the recovery declined.
//
// States, in the order they run: TV_StartMirrorRecoveryNVMe (decide, record, copy IOCs) ->
// TV_MirrorRecoverSetupNVMe (copy IOCs and their NVMe buffers) -> TV_MirrorRecoverNextSectorNVMe
// (copy indexes) -> per sector: TV_MirrorRecoverReadNVMe -> TV_MirrorRecoverReadDoneNVMe (good
// data over the failed copies) -> TV_MirrorRecoverRewriteNVMe (every copy written) ->
// TV_MirrorRecoverWriteDoneNVMe (events; the next sector or the end).
//
// Completions of the copies may run on several processors at once: each step is counted on the
// owner with an interlocked add, and the completion that reaches the expected count goes on.
// Copies that cannot be issued and the next round go on the NVMe callback queue, which the read
// step drains itself after issuing, so a recovery of many sectors never nests one call per round.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/mirror_recovery.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/os_services.h"
#include "tv_generic_io_private.h"

static void TV_MirrorRecoverSetupNVMe(TV_IOC* owner);
static void TV_MirrorRecoverNextSectorNVMe(TV_IOC* ioc);
static void TV_MirrorRecoverReadNVMe(TV_IOC* owner);
static void TV_MirrorRecoverReadDoneNVMe(TV_IOC* ioc);
static void TV_MirrorRecoverRewriteNVMe(TV_IOC* ioc);
static void TV_MirrorRecoverWriteDoneNVMe(TV_IOC* ioc);

static TV_MirrorRecoveryRecord* TV_RecordOf(TV_IOC* owner) {
  return static_cast<TV_MirrorRecoveryRecord*>(owner->pRecovery);
}

static volatile LONG* TV_Word(uint32_t* word) { return reinterpret_cast<volatile LONG*>(word); }

// A copy IOC counts on the owner (its pParent); the owner counts on itself. Returns the owner
// once every expected completion of the step is in, else null.
static TV_IOC* TV_CountOnOwnerNVMe(TV_IOC* ioc) {
  TV_IOC* owner = ioc->pRecovery ? ioc : ioc->pParent;
  const LONG done = InterlockedIncrement(TV_Word(&owner->ChildrenCompletedIo));  // a full fence too
  if ((uint32_t)done < owner->ExpectedChildren) return nullptr;
  owner->ChildrenCompletedIo = 0;
  owner->ExpectedChildren = 0;
  return owner;
}

static void TV_ResumeRepairNVMe(TV_IOC* owner) {
  owner->RepairMarks |= TV_REPAIR_RECOVERED;
  owner->Callback = owner->RepairCallback;
  owner->Callback(owner);
}

static uint32_t TV_MapCopyNVMe(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  const TV_MapRoutine map = layout ? layout->Slots.MapDriver : nullptr;
  return map ? map(ioc) : TV_MAP_REFUSED;
}

// To the bus of the copy's route; the completion comes back through the NVMe callback queue.
static void TV_IssueCopyNVMe(TV_IOC* copy) {
  copy->ExternalSavedCallback = copy->Callback;
  copy->Callback = TV_ExternalCallDoneNVMe;
  copy->StartTick = TV_TickCount;
  const uint32_t bus = copy->Route & 7;
  copy->Route = (uint16_t)(copy->Route >> 3);
  TV_IocCallback routine = bus ? TV_Services->OsBusIo[bus - 1] : nullptr;
  if (!routine) {
    copy->Status = TV_STATUS_NO_BUS;
    copy->Callback = copy->ExternalSavedCallback;
    TV_ScheduleCallbackNVMe(copy);
    return;
  }
  routine(copy);
}

// Every copy of the round goes to its member with the continuation; the owner counts all of them
// before the first can complete.
static void TV_IssueRoundNVMe(TV_IOC* owner, TV_IocCallback next) {
  const uint32_t count = owner->ChildCount;
  TV_IOC* copies[TV_IOC_MAX_CHILDREN];
  owner->ChildrenCompletedIo = 0;
  owner->ExpectedChildren = count;
  for (uint32_t i = 0; i < count; i++) {
    TV_IOC* copy = copies[i] = owner->ChildIocs[i];
    copy->Status = TV_STATUS_SUCCESS;
    copy->Callback = next;
    if (TV_MapCopyNVMe(copy) == TV_MAP_MAPPED) {
      copy->Flags &= ~TV_IOC_MEMBER_MISSING;
    } else {
      copy->Flags |= TV_IOC_MEMBER_MISSING;
      copy->Status = TV_STATUS_UNAVAILABLE;
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    if (copies[i]->Flags & TV_IOC_MEMBER_MISSING) {
      TV_ScheduleCallbackNVMe(copies[i]);
    } else {
      TV_NewCommand(copies[i]);
      TV_IssueCopyNVMe(copies[i]);
    }
  }
}

void TV_StartMirrorRecoveryNVMe(TV_IOC* owner) {
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(owner);
  const uint32_t copies = TV_MirrorRecoveryCopies(owner, layout);
  TV_MirrorRecoveryRecord* record = nullptr;
  if (!TV_MirrorRecoveryDeclines(owner) && copies > 0 && owner->ChildCount <= copies)
    record = static_cast<TV_MirrorRecoveryRecord*>(TV_MALLOC_NVMe(sizeof(TV_MirrorRecoveryRecord)));
  if (record) {
    TV_MirrorRecoveryFillRecord(owner, record, copies);
    if (!TV_MirrorRecoveryBuffers(record, owner->Flags & TV_IOC_4K)) {
      TV_FREE_NVMe(record);
      record = nullptr;
    }
  }
  if (!record) {
    TV_PRINT("TV_StartMirrorRecoveryNVMe() declined dev:%d blk:%d size:%d\n", (uint32_t)(owner->DeviceKey & 0x7FFF),
             (uint32_t)owner->LineLba, owner->SectorCount);
    TV_ResumeRepairNVMe(owner);
    return;
  }
  TV_MirrorRecoveryTakeRecord(owner, record, TV_MirrorRecoverSetupNVMe);
  if (copies > owner->ChildCount)
    TV_NVMeGetIocs(owner, &owner->ChildIocs[owner->ChildCount], copies - owner->ChildCount);
  else
    TV_MirrorRecoverSetupNVMe(owner);
}

static void TV_MirrorRecoverSetupNVMe(TV_IOC* owner) {
  TV_MirrorRecoveryRecord* record = TV_RecordOf(owner);
  const uint32_t copies = record->Copies;
  owner->ChildrenCompletedIo = 0;
  owner->ChildCount = copies;
  owner->Callback = TV_MirrorRecoverNextSectorNVMe;
  if (copies < 2) {
    owner->ExpectedChildren = 1;
    TV_MirrorRecoverNextSectorNVMe(owner);
    return;
  }
  owner->ExpectedChildren = copies - 1;
  const uint32_t buffers = TV_MirrorRecoveryBuffers(record, owner->Flags & TV_IOC_4K);
  TV_IOC* waiting[TV_IOC_MAX_CHILDREN];
  bool held[TV_IOC_MAX_CHILDREN];
  for (uint32_t k = 1; k < copies; k++) {
    waiting[k] = owner->ChildIocs[k];
    held[k] = TV_MirrorRecoveryPrepareCopy(owner, waiting[k], TV_MirrorRecoverNextSectorNVMe) != 0;
  }
  // Each copy counts once it holds its buffers; the last to count goes on.
  for (uint32_t k = 1; k < copies; k++) {
    TV_IOC* copy = waiting[k];
    if (held[k])
      TV_MirrorRecoverNextSectorNVMe(copy);
    else
      TV_NVMeGetBuffers(copy, &copy->SgList, buffers, 0, nullptr);
  }
}

static void TV_MirrorRecoverNextSectorNVMe(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwnerNVMe(ioc);
  if (!owner) return;
  TV_MirrorRecoveryPointCopies(owner);
  owner->Callback = TV_MirrorRecoverReadNVMe;
  TV_ScheduleCallbackNVMe(owner);
  while (TV_RunOneCallbackNVMe()) {
  }
}

static void TV_MirrorRecoverReadNVMe(TV_IOC* owner) {
  TV_IssueRoundNVMe(owner, TV_MirrorRecoverReadDoneNVMe);
  while (TV_RunOneCallbackNVMe()) {
  }
}

static void TV_MirrorRecoverReadDoneNVMe(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwnerNVMe(ioc);
  if (!owner) return;
  TV_MirrorRoundDecision decision;
  TV_MirrorRecoveryDecideRound(owner->ChildIocs, owner->ChildCount, &decision);
  if (decision.Action == TV_MIRROR_ROUND_ALL_FAILED) TV_RecordOf(owner)->Result = 1;
  if (!decision.FillMask) {
    owner->ExpectedChildren = 1;
    TV_MirrorRecoverWriteDoneNVMe(owner);
    return;
  }
  // The copies run at once, one after another here: every one is counted before the first.
  const TV_IocCallback next =
      decision.Action == TV_MIRROR_ROUND_REWRITE ? TV_MirrorRecoverRewriteNVMe : TV_MirrorRecoverWriteDoneNVMe;
  for (uint32_t i = 0; i < owner->ChildCount; i++) owner->ExpectedChildren += (decision.FillMask >> i) & 1;
  TV_IOC* good = owner->ChildIocs[decision.GoodCopy];
  TV_IOC* fill[TV_IOC_MAX_CHILDREN];
  uint32_t n = 0;
  for (uint32_t i = 0; i < owner->ChildCount; i++)
    if ((decision.FillMask >> i) & 1) fill[n++] = owner->ChildIocs[i];
  for (uint32_t i = 0; i < n; i++) {
    TV_IOC* copy = fill[i];
    copy->Callback = next;
    TV_MemMoveNVMe(copy, copy->pSgSegment, copy->SgIndex, copy->SgOffset, good->pSgSegment, good->SgIndex,
                   good->SgOffset, good->SectorCount);
    next(copy);  // the copy ran in place
  }
}

static void TV_MirrorRecoverRewriteNVMe(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwnerNVMe(ioc);
  if (!owner) return;
  for (uint32_t i = 0; i < owner->ChildCount; i++) {
    TV_IOC* copy = owner->ChildIocs[i];
    copy->Flags = (copy->Flags & ~TV_IOC_READ) | TV_IOC_WRITE;
  }
  TV_IssueRoundNVMe(owner, TV_MirrorRecoverWriteDoneNVMe);
}

// Gives back what the recovery took and puts the owner back on its whole range.
static void TV_EndMirrorRecoveryNVMe(TV_IOC* owner) {
  TV_MirrorRecoveryRecord* record = TV_RecordOf(owner);
  TV_MirrorRecoveryRestoreOwner(owner);
  for (uint32_t k = 1; k < owner->ChildCount; k++) {
    TV_IOC* copy = owner->ChildIocs[k];
    if (record->BuffersTaken) TV_FreeSglNVMeBuffers(&copy->SgList, nullptr);
    if (k >= record->ChildrenBefore) {
      TV_NVMeFreeIoc(copy);
      owner->ChildIocs[k] = nullptr;
    }
  }
  owner->ChildCount = record->ChildrenBefore;
  TV_FREE_NVMe(record);
  owner->pRecovery = nullptr;
  owner->ExpectedChildren = 1;
  owner->ChildrenCompletedIo = 0;
  TV_ResumeRepairNVMe(owner);
}

static void TV_MirrorRecoverWriteDoneNVMe(TV_IOC* ioc) {
  TV_IOC* owner = TV_CountOnOwnerNVMe(ioc);
  if (!owner) return;
  if (const TV_IOC* written = TV_MirrorRecoveryBackToRead(owner)) TV_PostSectorEventNVMe(written, TV_EVENT_BLOCK_REWRITTEN);
  if (TV_MirrorRecoveryNextRound(owner)) {
    TV_EndMirrorRecoveryNVMe(owner);
    return;
  }
  owner->Callback = TV_MirrorRecoverReadNVMe;
  TV_ScheduleCallbackNVMe(owner);
}
