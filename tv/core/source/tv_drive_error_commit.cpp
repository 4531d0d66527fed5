// The drive-error commit of one array on the committer IOC: under the configuration write lock
// (the adapter paused) the array is revalidated and the configuration committed; the failed
// elements it wrote are then marked for rebuild and the disks' caches flushed before the lock goes, so a
// power cut right after cannot bring a failed element back as good; a rebuild check follows.
// Writes parked for the commit may hold what the lock's owner waits for: the commit then runs
// beside that owner (TV_CommitGoesBesideOwner).
// States, in the order they run: entry (nothing failed anew: the committer goes on) -> 2 child
// granted -> 3 lock held: revalidate, commit -> 136 committed: mark for rebuild, flush the disks
// -> 137 flushed: release, the rebuild check started beside the commit -> 247 the committer
// resumed with the commit's status.
#include "tv_config_sequence_frame.h"

#include "tv/config_store.h"
#include "tv/element_errors.h"
#include "tv/management.h"
#include "tv/write_lock.h"

namespace {

constexpr uint32_t kGranted = 2, kLocked = 3, kCommitted = 136, kFlushed = 137, kDone = 247;

void TV_CommitChild(TV_IOC* committer) {
  TV_IOC* child = committer->pGrantedIoc[1];
  committer->pGrantedIoc[1] = nullptr;
  child->pParent = committer;
  child->Flags = committer->Flags;
  child->Handle = committer->Handle;
  child->Route = committer->Route;
  child->DeviceKey = committer->DeviceKey;
  child->lockCode = 8545;
  child->PathFlags |= TV_PATH_ADAPTER_PAUSE_WANTED;
  child->Status = TV_STATUS_SUCCESS;
  child->SequenceStatus = TV_STATUS_SUCCESS;
  child->Callback = TV_CommitDriveError;
  child->State = kLocked;
  TV_CommitLockAsked(child);
}

// The rebuild check runs on an IOC of its own: it may wait for the scan, whose writes may wait
// for the next commit of this queue. Without a free IOC it runs on the commit's.
void TV_RebuildCheckDone(TV_IOC* check) { TV_FreeIoc(check); }

void TV_CheckRebuildDetached(TV_IOC* ioc) {
  TV_IOC* check = TV_IocStackTop ? TV_PopIoc(nullptr) : nullptr;
  if (!check) {
    TV_CheckRebuild(ioc);
    return;
  }
  check->Handle = ioc->Handle;
  check->Route = 0;
  check->DeviceKey = ioc->Handle;
  check->Status = TV_STATUS_SUCCESS;
  check->Callback = TV_RebuildCheckDone;
  TV_CheckRebuild(check);
  TV_ScheduleCallback(ioc);
}

void TV_CommitEnd(TV_IOC* child) {
  TV_IOC* committer = child->pParent;
  committer->State = committer->SavedState;
  committer->Callback = committer->SavedCallback;
  committer->Status = child->SequenceStatus;
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  TV_FreeIoc(child);
  committer->Callback(committer);
}

}  // namespace

void TV_CommitDriveError(TV_IOC* ioc) {
  switch (ioc->State) {
    case kGranted:
      TV_CommitChild(ioc);
      return;
    case kLocked:
      TV_CommitLockHeld();
      TV_LdRevalidate(ioc);
      TV_PRINT("TV_CommitDriveError: logical device %d TV_UpdateErrorState, pIoc = 0x%x\n", ioc->Handle,
               (uint32_t)(uintptr_t)ioc);
      ioc->State = kCommitted;
      TV_LdNoteCommittedFailures(ioc);
      TV_UpdateConfig(ioc);
      return;
    case kCommitted:
      // A failed commit still marks the elements, releases the lock and checks rebuilds.
      ioc->SequenceStatus = ioc->Status;
      TV_LdMarkCommittedFailures(ioc);
      ioc->State = kFlushed;
      TV_FlushCacheAllPhysicalDevice(ioc);
      return;
    case kFlushed:
      ioc->State = kDone;
      TV_ReleaseConfigWriteLock(ioc, 8588);
      TV_CheckRebuildDetached(ioc);
      return;
    case kDone:
      TV_CommitEnd(ioc);
      return;
    default: {
      TV_CoreLogicalDevice* array = TV_LdOfHandle(ioc->Handle);
      if (!TV_LdHasUncommittedFailure(array)) {
        ioc->Callback(ioc);  // nothing failed anew
        return;
      }
      TV_SequenceBegin(ioc, TV_CommitDriveError);  // resumes in kGranted
      return;
    }
  }
}
