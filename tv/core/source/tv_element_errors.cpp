// Element errors of member IO: the element of a failed child IO, the decision whether its array
// survives the loss, the drive event, the queue of drive-error commits, the NVMe path's report,
// and the release of elements whose disk came back under a placeholder handle.
#include "tv/element_errors.h"

#include <initializer_list>

#include "hw/common.h"
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/events.h"
#include "tv/nvme_pools.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_store_private.h"
#include "tv_nvme_reports_private.h"

uint16_t TV_DriveErrorPending[TV_MAX_LOGICAL_DEVICES];

// Writes that missed a copy wait for the commit that fails its element: those parked before the
// commit of their array started, and those it covers. Both linked through pWaitNext.
static TV_IOC* TV_CommitWaiters;
static TV_IOC* TV_CommitCovered;
static uint32_t TV_DriveErrorRunning;  // the handle of the commit running, plus one
// Arrays whose last drive-error commit failed: their disks may still count a failed element
// current, so a write that misses a member fails until a commit of the array succeeds.
static uint8_t TV_DriveErrorCommitFailed[TV_MAX_LOGICAL_DEVICES];

static TV_IOC* TV_CommitLockRequest;  // the commit's child while it queues for the lock

void TV_ResetDriveErrors(void) {
  for (uint16_t& flag : TV_DriveErrorPending) flag = 0;
  for (uint8_t& flag : TV_DriveErrorCommitFailed) flag = 0;
  TV_CommitWaiters = TV_CommitCovered = nullptr;
  TV_DriveErrorRunning = 0;
  TV_CommitLockRequest = nullptr;
}

bool TV_CommitGoesBesideOwner(void) {
  return pConfigWriteLockOwner && (TV_CommitWaiters || TV_CommitCovered) && !TV_RescanReadsDisks;
}

void TV_LetCommitInBesideOwner(void) {
  if (TV_CommitLockRequest && TV_CommitGoesBesideOwner() && TV_ConfigWriteLockLetIn(TV_CommitLockRequest))
    TV_CommitLockRequest = nullptr;
}

void TV_CommitLockHeld(void) { TV_CommitLockRequest = nullptr; }

void TV_CommitLockAsked(TV_IOC* child) {
  TV_CommitLockRequest = child;
  TV_GetConfigWriteLock(child, 0);
  TV_LetCommitInBesideOwner();
}

namespace {

bool TV_HasDisk(const TV_CoreLogicalElement* e) {
  return (e->Key.DeviceHandle || e->Key.SubId) && e->Key.DeviceId;
}

bool TV_SameElement(const TV_CoreLogicalElement& a, const TV_CoreLogicalElement* b) {
  return a.Key.DeviceHandle == b->Key.DeviceHandle && a.Key.SubId == b->Key.SubId && a.Key.DeviceId == b->Key.DeviceId;
}

// The offline rule applied to the array as it would be without the element.
bool TV_WouldGoOffline(const TV_CoreLogicalDevice* array, const TV_CoreLogicalElement* failing) {
  const uint32_t n = array->ElementsPerSpan;
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount && n > 0; s++) {
    uint32_t count = 0;
    for (uint32_t e = 0; e < n; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      if ((element.Flags & TV_ELEMENT_MISSING_MASK) || TV_SameElement(element, failing)) count++;
    }
    if (count == 1 && (array->RedundancyClass == TV_CLASS_NONE || array->Level == TV_LEVEL_VOLUME)) return true;
    if (count >= 2 && array->Level != TV_LEVEL_MIRRORED) return true;
    if (count >= 2 && count >= n) return true;
  }
  return false;
}

// A Create, Check, Zero or Restore runs over a second record, a copy of the array's own (a
// Restore's with spares in place of missing members), and its end keeps one of the two: an
// element failed in either record is failed in both, or the end may drop the failure.
TV_CoreLogicalElement* TV_TwinElement(TV_CoreLogicalDevice* array, const TV_CoreLogicalDevice* layout,
                                      const TV_CoreLogicalElement* element) {
  TV_CoreLogicalDevice* partner = array ? array->TransformPartner : nullptr;
  if (!partner || (layout != array && layout != partner)) return nullptr;
  const uint32_t kind = array->pTransform ? array->pTransform->TaskKindOfStruct : array->TaskKind;
  if (kind != TV_TASK_CREATE && kind != TV_TASK_CHECK && kind != TV_TASK_CHECK_BITMAP && kind != TV_TASK_ZERO &&
      kind != TV_TASK_RESTORE)
    return nullptr;
  const TV_CoreLogicalDevice* other = layout == array ? partner : array;
  for (uint32_t s = 0; other->SpanTable && s < other->SpanCount; s++)
    for (uint32_t e = 0; e < other->ElementsPerSpan; e++) {
      TV_CoreLogicalElement& candidate = other->SpanTable[s][e];
      if (&candidate != element && TV_SameElement(candidate, element) && candidate.DataStart == element->DataStart)
        return &candidate;
    }
  return nullptr;
}

// A drain or region drain holds the row until its owner releases it, which refills it then; its
// exit drivers must go on counting the requests in flight.
bool TV_RowHeldByDrain(uint32_t handle) {
  const TV_IocCallback entry = TV_DriverTable[handle].EntryDriver;
  return entry == TV_HoldEntryDriver || entry == TV_HoldEntryDriverLocked || entry == TV_RegionHoldEntryDriver ||
         entry == TV_RegionHoldEntryDriverLocked;
}

// An array that went offline fails its IO from its driver row on, requests in flight included.
void TV_RevalidateArray(TV_CoreLogicalDevice* array) {
  for (TV_CoreLogicalDevice* layout : {array, array ? array->TransformPartner : nullptr}) {
    if (!layout) continue;
    TV_ValidateLogicalDevice(layout, 0, 0, 0);
    TV_SendCriticalOfflineMessage(0);
  }
  if (!array || array->State != TV_LD_OFFLINE) return;
  const uint32_t handle = array->Key.DeviceHandle & 0x7FFF;
  if (handle < TV_MAX_LOGICAL_DEVICES && !TV_RowHeldByDrain(handle)) TV_LdSelectIoDispatch(handle);
}

void TV_PostDriveMissing(const TV_CorePhysicalDevice* disk) {
  const uint32_t controller = TV_LocationDigit(disk->IdentityText[60]), port = TV_LocationDigit(disk->IdentityText[61]);
  if (TV_Services)
    TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_DRIVE_MISSING, controller, port, 0, 0, 0, 0, 0, 0);
  else
    TV_LogEventToRing(TV_EVENT_DRIVE_MISSING, controller, port, 0);
  TV_HW_CMN_HwConfigChanged = 1;
}

uint32_t TV_HandleOfWaiter(const TV_IOC* ioc) { return static_cast<uint32_t>(ioc->DeviceKey & 0x7FFF); }

// Takes the waiters of the handle off `list`, in their order, as a chain through pWaitNext.
TV_IOC* TV_TakeWaitersOf(TV_IOC** list, uint32_t handle) {
  TV_IOC* taken = nullptr;
  TV_IOC** tail = &taken;
  for (TV_IOC** at = list; *at;) {
    TV_IOC* waiter = *at;
    if (TV_HandleOfWaiter(waiter) != handle) {
      at = &waiter->pWaitNext;
      continue;
    }
    *at = waiter->pWaitNext;
    waiter->pWaitNext = nullptr;
    *tail = waiter;
    tail = &waiter->pWaitNext;
  }
  return taken;
}

// Resumes the waiters of the handle on `list`; a commit that failed fails their writes.
void TV_ReleaseCommitWaiters(TV_IOC** list, uint32_t handle, uint32_t status) {
  for (TV_IOC* waiter = TV_TakeWaitersOf(list, handle); waiter;) {
    TV_IOC* next = waiter->pWaitNext;
    waiter->pWaitNext = nullptr;
    if (status != TV_STATUS_SUCCESS) waiter->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(waiter);
    waiter = next;
  }
}

}  // namespace

TV_CoreLogicalElement* TV_LdFindElementOfIo(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_GetIoLogicalDevice(ioc);
  if (!array || !array->Slots.MapDriver || !array->SpanTable) return nullptr;
  const uint32_t flags = ioc->Flags;
  ioc->Flags = TV_IOC_READ | (flags & TV_IOC_4K);
  array->Slots.MapDriver(ioc);
  ioc->Flags = flags;
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      TV_CoreLogicalElement& element = array->SpanTable[s][e];
      if (element.Key.DeviceHandle == ioc->Handle && element.Key.SubId == ioc->Route) return &element;
    }
  return nullptr;
}

void TV_ElementIoError(TV_IOC* ioc, TV_CoreLogicalElement* element) {
  TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(ioc);
  if (!layout || !element) return;
  if (ioc->Status == TV_STATUS_MEDIUM_ERROR) {  // the IO path repairs it
    layout->FailedLba = ioc->Lba;
    return;
  }
  // A read the bus refused reached no disk: a drive number the drive table no longer holds (the
  // removal's rescan renumbered the disks under a member read already under way) says nothing of
  // the member, and the rescan that moves the keys finds the disks that are gone. A refused write
  // still fails its element: the member would miss what its copy holds.
  if (ioc->Status == TV_STATUS_REFUSED && (ioc->Flags & (TV_IOC_READ | TV_IOC_WRITE)) == TV_IOC_READ) return;
  TV_ElementFails(layout, static_cast<uint32_t>(ioc->DeviceKey & 0x7FFF), element);
}

void TV_ElementFails(TV_CoreLogicalDevice* layout, uint32_t handle, TV_CoreLogicalElement* element) {
  const bool sound = TV_HasDisk(element) && !(element->Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_OFFLINE |
                                                                TV_ELEMENT_FAILED_NOT_PERMANENT));
  if (sound) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(element->Key.DeviceId);
    if (disk) TV_PostDriveMissing(disk);
  }
  handle &= 0x7FFF;
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  TV_CoreLogicalElement* twin = TV_TwinElement(array, layout, element);
  if (TV_WouldGoOffline(layout, element)) {
    // No commit: the disks keep the element as it was, so it is back when the array is.
    if (sound) element->Flags |= TV_ELEMENT_FAILED_NOT_PERMANENT;
    if (sound && twin) twin->Flags |= TV_ELEMENT_FAILED_NOT_PERMANENT;
    TV_RevalidateArray(array ? array : layout);
    return;
  }
  if (TV_HasDisk(element)) element->Flags |= TV_ELEMENT_FAILED;
  if (twin && TV_HasDisk(twin)) twin->Flags |= TV_ELEMENT_FAILED;
  TV_DriveErrorQueueAdd(handle);
}

void TV_LdDataDropped(uint32_t handle) {
  handle &= 0x7FFF;
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  bool failed = false;
  for (TV_CoreLogicalDevice* layout : {array, array ? array->TransformPartner : nullptr})
    for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
      for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
        TV_CoreLogicalElement& element = layout->SpanTable[s][e];
        if ((element.Flags & (TV_ELEMENT_FAILED_NOT_PERMANENT | TV_ELEMENT_FAILED)) != TV_ELEMENT_FAILED_NOT_PERMANENT ||
            !TV_HasDisk(&element))
          continue;
        element.Flags |= TV_ELEMENT_FAILED;
        failed = true;
      }
  if (failed) TV_DriveErrorQueueAdd(handle);
}

bool TV_LdFailElementsOnDisk(uint32_t handle, uint64_t deviceId) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array) return false;
  TV_CoreLogicalDevice* const layouts[] = {array, array->TransformPartner};
  for (TV_CoreLogicalDevice* layout : layouts)
    for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
      for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
        TV_CoreLogicalElement& element = layout->SpanTable[s][e];
        if (deviceId && element.Key.DeviceId == deviceId && TV_HasDisk(&element) && !TV_ElementIsMissing(&element))
          TV_ElementFails(layout, handle, &element);
      }
  for (const TV_CoreLogicalDevice* layout : layouts)
    if (layout && (TV_LdIsOffline(layout) || layout->State == TV_LD_OFFLINE)) return false;
  return true;
}

void TV_LdMemberPulled(uint16_t driveNumber) {
  constexpr uint32_t kFeatureCacheOn = 0x1;  // the write cache the disk was last set to
  const TV_CorePhysicalDevice* disk = nullptr;
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* d = TV_PhysicalDeviceList.pHead; d && !disk; d = TV_ListNext(&TV_PhysicalDeviceList, d, &walked))
    if (d->DeviceHandle == driveNumber && d->Type == TV_PHYS_MEMBER) disk = d;
  if (!disk || !disk->DeviceId || !(disk->Features & kFeatureCacheOn)) return;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (d && (TV_LdHasElementOnDisk(d, disk->DeviceId) || TV_LdHasElementOnDisk(d->TransformPartner, disk->DeviceId)))
      TV_LdFailElementsOnDisk(h, disk->DeviceId);
  }
}

void TV_ElementIoErrorFind(TV_IOC* ioc) {
  if (TV_CoreLogicalElement* element = TV_LdFindElementOfIo(ioc)) TV_ElementIoError(ioc, element);
}

void TV_LdRevalidate(TV_IOC* ioc) { TV_RevalidateArray(TV_LdOfHandle(ioc->Handle)); }

namespace {

// Visits every element of the array and of its transform partner; stops when visit returns true.
template <typename Visit>
bool TV_AnyElement(TV_CoreLogicalDevice* array, Visit visit) {
  for (TV_CoreLogicalDevice* layout : {array, array ? array->TransformPartner : nullptr})
    for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
      for (uint32_t e = 0; e < layout->ElementsPerSpan; e++)
        if (visit(layout->SpanTable[s][e])) return true;
  return false;
}

bool TV_IsUncommittedFailure(const TV_CoreLogicalElement& element) {
  return (element.Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)) == TV_ELEMENT_FAILED;
}

// The failed elements the running drive-error commit writes, noted before it builds the records:
// only they are committed when its writes are in. One that fails while they are out is not in
// them and stays uncommitted for the commit that follows.
constexpr uint32_t kCommitNotedMax = 2 * TV_MAX_SPANS;
const TV_CoreLogicalElement* TV_CommitNoted[kCommitNotedMax];
uint32_t TV_CommitNotedCount;
bool TV_CommitNotedOverflow;

bool TV_CommitNotes(const TV_CoreLogicalElement* element) {
  for (uint32_t i = 0; i < TV_CommitNotedCount; i++)
    if (TV_CommitNoted[i] == element) return true;
  return false;
}

}  // namespace

bool TV_LdHasUncommittedFailure(const TV_CoreLogicalDevice* array) {
  return TV_AnyElement(const_cast<TV_CoreLogicalDevice*>(array), TV_IsUncommittedFailure);
}

void TV_LdNoteCommittedFailures(TV_IOC* ioc) {
  TV_CommitNotedCount = 0;
  TV_CommitNotedOverflow = false;
  TV_AnyElement(TV_LdOfHandle(ioc->Handle), [](const TV_CoreLogicalElement& element) {
    if (!TV_IsUncommittedFailure(element)) return false;
    if (TV_CommitNotedCount < kCommitNotedMax)
      TV_CommitNoted[TV_CommitNotedCount++] = &element;
    else
      TV_CommitNotedOverflow = true;
    return false;
  });
}

void TV_LdMarkCommittedFailures(TV_IOC* ioc) {
  TV_CoreLogicalDevice* array = TV_LdOfHandle(ioc->Handle);
  TV_AnyElement(array, [](TV_CoreLogicalElement& element) {
    if (TV_IsUncommittedFailure(element) && TV_CommitNotes(&element)) element.Flags |= TV_ELEMENT_UPDATED;
    return false;
  });
  TV_CommitNotedCount = 0;
  // Failures the note had no room for get a commit of their own.
  const uint32_t handle = ioc->Handle & 0x7FFFu;
  if (TV_CommitNotedOverflow && handle < TV_MAX_LOGICAL_DEVICES && TV_LdHasUncommittedFailure(array))
    TV_DriveErrorPending[handle] = 1;
  TV_CommitNotedOverflow = false;
}

void TV_LdMarkElementsRebuild(TV_IOC* ioc) {
  TV_AnyElement(TV_LdOfHandle(ioc->Handle), [](TV_CoreLogicalElement& element) {
    if (TV_IsUncommittedFailure(element)) element.Flags |= TV_ELEMENT_UPDATED;
    return false;
  });
}

// ---- The queue of commits ------------------------------------------------------------------------

void TV_DriveErrorQueueAdd(uint32_t handle) {
  handle %= 0x8000;
  if (handle >= TV_MAX_LOGICAL_DEVICES) return;
  TV_IOC* committer = TV_DriveErrorIoc;
  if (!committer) {
    TV_DriveErrorPending[handle] = 1;
    return;
  }
  TV_DriveErrorIoc = nullptr;
  TV_DriveErrorPending[handle] = 0;
  TV_DriveErrorRunning = handle + 1;
  // The waiters parked so far had their failures queued before this commit began.
  for (TV_IOC* waiter = TV_TakeWaitersOf(&TV_CommitWaiters, handle); waiter;) {
    TV_IOC* next = waiter->pWaitNext;
    waiter->pWaitNext = TV_CommitCovered;
    TV_CommitCovered = waiter;
    waiter = next;
  }
  committer->Handle = static_cast<uint16_t>(handle);
  committer->Route = 0;
  committer->DeviceKey = handle;
  committer->State = 1;
  // What the waiters get when nothing failed anew: what the array's last commit gave.
  committer->Status = TV_DriveErrorCommitFailed[handle] ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS;
  committer->Callback = TV_DriveErrorQueueNext;
  TV_CommitDriveError(committer);
}

void TV_DriveErrorQueueNext(TV_IOC* ioc) {
  TV_DriveErrorIoc = ioc;
  if (TV_DriveErrorRunning) {
    TV_DriveErrorCommitFailed[TV_DriveErrorRunning - 1] = ioc->Status != TV_STATUS_SUCCESS;
    TV_ReleaseCommitWaiters(&TV_CommitCovered, TV_DriveErrorRunning - 1, ioc->Status);
    TV_DriveErrorRunning = 0;
  }
  for (uint32_t h = 0; h < TV_MAX_LOGICAL_DEVICES; h++) {
    if (!TV_DriveErrorPending[h]) continue;
    if (TV_CoreLogicalDeviceTable[h]) {
      TV_DriveErrorQueueAdd(h);
      return;
    }
    TV_DriveErrorPending[h] = 0;
    TV_ReleaseCommitWaiters(&TV_CommitWaiters, h, TV_STATUS_UNAVAILABLE);  // no array left to commit
  }
}

bool TV_WaitForDriveErrorCommit(TV_IOC* ioc, TV_IocCallback resume) {
  const uint32_t handle = TV_HandleOfWaiter(ioc);
  if (handle >= TV_MAX_LOGICAL_DEVICES) return false;
  const bool running = TV_DriveErrorRunning == handle + 1;
  if (!running && !TV_DriveErrorPending[handle]) {
    if (!TV_DriveErrorCommitFailed[handle]) return false;  // the failure's commit has ended
    ioc->Status = TV_STATUS_UNAVAILABLE;  // the member missed may still count current on disk
    ioc->Callback = resume;
    TV_ScheduleCallback(ioc);
    return true;
  }
  // Work under the configuration write lock (a start's cache flush, a task's own IO, a rescan's
  // log replay) waits too: the commit runs beside the lock's owner. Only while a rescan reads the
  // disks, when it cannot, does such work go on: the commit queues behind that lock, which its
  // owner keeps until this IO ends.
  if (TV_IsConfigWriteLockOwner(ioc) && TV_RescanReadsDisks) return false;
  // The commit running may have read the elements before this failure: one more follows.
  if (running) TV_DriveErrorPending[handle] = 1;
  ioc->Callback = resume;
  ioc->pWaitNext = TV_CommitWaiters;
  TV_CommitWaiters = ioc;
  TV_LetCommitInBesideOwner();
  return true;
}

bool TV_DriveErrorCommitToCome(uint32_t handle) {
  handle %= 0x8000;
  if (handle >= TV_MAX_LOGICAL_DEVICES) return false;
  return TV_DriveErrorRunning == handle + 1 || TV_DriveErrorPending[handle] ||
         TV_LdHasUncommittedFailure(TV_LdOfHandle(handle));
}

bool TV_WaitForCommitBeforeWrites(TV_IOC* ioc, TV_IocCallback resume) {
  return TV_DriveErrorCommitToCome(TV_HandleOfWaiter(ioc)) && TV_WaitForDriveErrorCommit(ioc, resume);
}

// ---- The NVMe path's report ----------------------------------------------------------------------

// The write piece a report carried is counted, the report freed: on the continuation DPC, as a
// piece ends on this path, outside the lock the serialised core runs under.
static void TV_CountCarriedPieceNVMe(TV_IOC* ioc) {
  TV_IOC* parent = ioc->pParent;
  const uint32_t status = ioc->Status;
  ioc->pParent = nullptr;
  ioc->PathFlags &= ~TV_PATH_COUNTS_PIECE;
  TV_NVMeFreeIoc(ioc);
  TV_GenericIoCountPieceNVMe(parent, status);
}

static void TV_ResumeCarriedPieceNVMe(TV_IOC* ioc) {
  TV_HW_CMN_QueueContinuationDpc(ioc, TV_CountCarriedPieceNVMe);
  TV_HW_CMN_IssueContinuationDpc();
}

bool TV_DriveErrorCommitAwaited(uint32_t handle) {
  handle %= 0x8000;
  if (handle >= TV_MAX_LOGICAL_DEVICES) return false;
  return TV_DriveErrorRunning == handle + 1 || TV_DriveErrorPending[handle] || TV_DriveErrorCommitFailed[handle] ||
         TV_LdHasUncommittedFailure(TV_LdOfHandle(handle));
}

void TV_DriveErrorNotify(TV_IOC* ioc) {
  const bool locked = TV_InterruptLock.Acquire != nullptr;
  if (locked) TV_InterruptLock.Acquire();
  TV_CoreLogicalElement* element = nullptr;
  if (ioc->Status == TV_STATUS_SUCCESS) {
    // A report without a failure only waits for the array's commit.
  } else if ((ioc->PathFlags & 0x200) && ioc->pLd) {
    TV_CoreLogicalDevice* layout = ioc->pLd;
    for (uint32_t s = 0; layout->SpanTable && s < layout->SpanCount; s++)
      for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
        TV_CoreLogicalElement& candidate = layout->SpanTable[s][e];
        if (candidate.Key.DeviceHandle == ioc->Handle && candidate.Key.SubId == ioc->Route) element = &candidate;
      }
  } else {
    element = TV_LdFindElementOfIo(ioc);
  }
  if (element) {
    TV_ElementIoError(ioc, element);
    if (TV_HW_CMN_HwConfigChanged && TV_HW_CMN_Adapter.PauseAdapter) TV_HW_CMN_Adapter.PauseAdapter(0);
    TV_RunCallbackReadyQueue();
  }
  // A report that carries a write piece's count waits for the commit of the failure; a failed
  // commit fails the piece.
  const bool counts = (ioc->PathFlags & TV_PATH_COUNTS_PIECE) != 0;
  bool parked = false;
  if (counts) {
    ioc->Status = TV_STATUS_SUCCESS;
    parked = TV_WaitForDriveErrorCommit(ioc, TV_ResumeCarriedPieceNVMe);
  }
  if (locked && TV_InterruptLock.Release) TV_InterruptLock.Release();
  if (parked) return;
  if (counts) {
    TV_CountCarriedPieceNVMe(ioc);
    return;
  }
  // Freed as any NVMe IOC, so a request waiting for one is woken.
  TV_NVMeFreeIoc(ioc);
}

// ---- Elements whose disk is back ---------------------------------------------------------------

void TV_LdReleaseElement(TV_CoreLogicalElement* element) {
  element->Key = TV_CoreDeviceKey;
  element->RegionStart = element->RegionSize = element->DataStart = element->DataSize = 0;
  element->Flags |= TV_ELEMENT_OFFLINE;
}

// A disk present under a missing element's id stands outside the array: a member (the read would
// have matched it to the element otherwise), or a disk without member metadata, which the read
// presents whole as a Legacy array; the element must not claim a region of it beside that array.
static bool TV_PresentOutsideTheArray(const TV_CorePhysicalDevice* disk) {
  return disk->Type == TV_PHYS_MEMBER || disk->Type == TV_PHYS_UNKNOWN || disk->Type == TV_PHYS_LEGACY;
}

void TV_LdResolveElementDisks(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    for (TV_CoreLogicalDevice* layout : {array, array->TransformPartner}) {
      for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
        for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
          TV_CoreLogicalElement& element = layout->SpanTable[s][e];
          if (element.Key.DeviceHandle < TV_PLACEHOLDER_HANDLE || !element.Key.DeviceId) continue;
          if (TV_DeviceKeyEqual(&element.Key, &TV_CoreDeviceKey)) continue;
          uint32_t walked = 0;
          const TV_CorePhysicalDevice* present = nullptr;
          for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && !present;
               disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked))
            if (disk->DeviceId == element.Key.DeviceId && TV_PresentOutsideTheArray(disk)) present = disk;
          if (!present || (present->State != TV_PHYS_ONLINE && present->State != TV_PHYS_SMART_ERROR)) continue;
          TV_LdReleaseElement(&element);
        }
    }
  }
}
