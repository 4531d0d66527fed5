// Write command 7: one request code applied to one array under the configuration write lock: a
// Check, Check Bitmap or Create task started (or the task removed), dedicated spares added (a
// restore started when an element failed) or deleted, global spares assigned (the rebuild checks
// run) or removed, the array forced online, its cache policy, preferred element, task priority,
// option bits or host data set, or every dedicated spare removed; changes are committed. The work
// runs on one child of the command whose request pointer is the manage request.
// States of the child, in the order they run:
//   2 lock -> 3 checks (a disk scan first for 31906 and 31908) -> 68 the background scan paused,
//   dispatch -> 134 after added spares / 135 after global spares -> 132 lock for the commit ->
//   73 commit -> 227 end.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_mgmt_private.h"

namespace {

// The lock code is put on the child before it asks for the configuration write lock. The release
// values are passed along when the lock is given back, so each place that takes or releases it has
// its own number.
constexpr uint32_t kLockCode = 1257, kRemoveReleaseLine = 1423, kGlobalReleaseLine = 1817, kCommitLockCode = 1850;
constexpr uint32_t kEndReleaseWaiting = 1932, kEndRelease = 1936;
constexpr uint32_t kScanWaitMs = 250;
// Set in the value of a Check or Check Bitmap request, this bit turns the start of the task into
// its removal.
constexpr uint32_t kRemoveTaskBit = 0x10000000u;

// The command's parameters, from byte 32 of the block.
constexpr uint32_t kCountAt = 20, kValueAt = 24, kHostDataAt = 28, kEntriesAt = 60, kEntryBytes = 16;
// The manage request.
constexpr uint32_t kRequestCountAt = 24, kRequestValueAt = 28, kRequestHostDataAt = 32, kKeyBytes = 20;

// A state added here needs its own case in Step. The default case there schedules nothing, so a
// child left in an unhandled state would never resume its command.
enum : uint32_t {
  kChecked = 3,
  kPaused = 68,
  kCommitLock = 132,
  kCommit = 73,
  kSparesAdded = 134,
  kGlobalAssigned = 135,
  kEnd = 227,
};

enum : uint32_t {
  kCheck = 31904,
  kCreate = 31905,
  kAddSpares = 31906,
  kDeleteSpares = 31907,
  kAssignGlobal = 31908,
  kRemoveGlobal = 31909,
  kForceOnline = 31910,
  kCheckBitmap = 31911,
  kCachePolicy = 31912,
  kPreferElement = 31913,
  kPriority = 31914,
  kOptions = 31915,
  kHostData = 31916,
  kDeleteAllSpares = 31917,
};

// One record per command, hung on the command's argument pointer while the work runs. The
// command's own callback, state and argument pointer are parked in the Saved fields and put back
// by End, which also frees the record and the request.
struct ManageWork {
  TV_IOC* Command;
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  TV_IOC* Child;
  TV_IOC* Second;     // the task removal's IOC
  uint32_t OpStatus;  // the operation's, kept through the commit
  // Set just before the configuration is written. It tells the end state whether OpStatus counts,
  // since paths that skip the commit leave their result in the child's own status.
  uint32_t Committed;
  uint32_t Code, Value, Handle;
  uint8_t* Request;
};

// The record is reached through the parent because the child's own argument pointer holds the
// manage request. It works only for the direct child of the command: the removal's IOC has the
// child as its parent.
ManageWork* WorkOf(TV_IOC* child) { return static_cast<ManageWork*>(child->pParent->pCallArgs); }

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Looked up afresh by handle instead of being kept in the record, so callers must be ready for
// null at every step.
TV_CoreLogicalDevice* DeviceOf(const ManageWork* w) { return TV_LdOfHandle(w->Handle); }

void Step(TV_IOC* child);

// Only arms the child and starts nothing. It is called before a service is given the child, so
// that the completion finds the right state and callback.
void Next(TV_IOC* child, uint32_t state) {
  child->State = state;
  child->Callback = Step;
}

// For results known at once: the next state still runs through the scheduler, not as a nested call
// to Step.
void Go(TV_IOC* child, uint32_t state, uint32_t status) {
  Next(child, state);
  child->Status = status;
  TV_ScheduleCallback(child);
}

bool UsesScanPause(uint32_t code) {
  return code == kCheck || code == kCreate || code == kAddSpares || code == kCheckBitmap;
}

// The priority of the array, its task's target and the other side of its copy pair.
uint32_t SetPriority(ManageWork* w) {
  TV_CoreLogicalDevice* d = DeviceOf(w);
  if (!d) return TV_STATUS_REFUSED;
  // The value is unsigned, so a negative number from the host, such as -1, arrives as 4294967295
  // and fails the upper bound. 1 and 99 are accepted; 0 and 100 are not.
  if (w->Value < 1 || w->Value > 99) {
    TV_PRINT("TV_ManageDevice: invalid priority %d\n", w->Value);
    return TV_STATUS_INVALID_REQUEST;
  }
  d->Priority = w->Value;
  if (d->TransformPartner) {
    d->TransformPartner->Priority = w->Value;
    TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_PRIORITY_COPIED, d->Key.DeviceHandle, 0, 0, 0, 0, 0, 0, 0);
  }
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* other = TV_CoreLogicalDeviceTable[h];
    // The test for a nonzero id matters when the array has no copy pair: a copy id of 0 would
    // otherwise match table entries whose own id is 0 and change their priority.
    if (other && other != d && other->Key.DeviceId &&
        (other->Key.DeviceId == d->CopyTargetId || other->Key.DeviceId == d->CopySourceId))
      other->Priority = w->Value;
  }
  return TV_STATUS_SUCCESS;
}

uint32_t SetHostData(ManageWork* w) {
  TV_CoreLogicalDevice* d = DeviceOf(w);
  if (!d) return TV_STATUS_REFUSED;
  memcpy(d->Text, w->Request + kRequestHostDataAt, sizeof d->Text);
  if (d->TransformPartner) memcpy(d->TransformPartner->Text, d->Text, sizeof d->Text);
  return TV_STATUS_SUCCESS;
}

// Bit 30 stands for write-back and bit 31 for read-ahead. The pair is tested first, because either
// single test would also catch it: 0xC0000000 gives 1067, 0x40000000 gives 1035, 0x80000000 gives
// 1034, and neither bit gives 1036.
uint16_t CachePolicyEvent(uint32_t value) {
  const bool writeBack = value & 0x40000000u, readAhead = value & 0x80000000u;
  if (writeBack && readAhead) return 1067;
  if (writeBack) return 1035;
  if (readAhead) return 1034;
  return 1036;
}

void RemoveGot(TV_IOC* child);

// Task starts go straight to the end state without passing the commit states, so whatever status
// the child ends with becomes the command's result. The check that precedes the start reads the
// request code through the child's argument pointer, which must still be the manage request.
void StartTask(TV_IOC* child, ManageWork* w) {
  Next(child, kEnd);
  if ((w->Code == kCheck || w->Code == kCheckBitmap) && (w->Value & kRemoveTaskBit)) {
    // The removal runs on an IOC of its own while the lock is given up for the task's end.
    child->pGrantedIoc[1] = nullptr;
    // Replaces the callback that Next has just set, so the granted IOC leads to RemoveGot and not
    // to the end state.
    child->Callback = RemoveGot;
    TV_GetIocs(child, &child->pGrantedIoc[1], 1);
    return;
  }
  child->Status = TV_CheckVerifyAllowed(child);
  if (child->Status != TV_STATUS_SUCCESS) {
    TV_ScheduleCallback(child);
    return;
  }
  TV_SetupTransform(child);
}

void RemoveGot(TV_IOC* child) {
  ManageWork* w = WorkOf(child);
  TV_IOC* second = child->pGrantedIoc[1];
  // The IOC now belongs to the work record, from which End reads its status and frees it.
  child->pGrantedIoc[1] = nullptr;
  w->Second = second;
  // The child's counters and next state are in place before the removal starts, because its
  // completion comes back to the child through TV_ChildIoDone.
  child->ExpectedChildren = 1;
  child->ChildrenCompletedIo = 0;
  Next(child, kEnd);
  second->pParent = child;
  second->Status = TV_STATUS_SUCCESS;
  second->Handle = static_cast<uint16_t>(w->Handle);
  second->DeviceKey = w->Handle;
  second->Flags2 = child->Flags2 & TV_IOC2_WAIT_FOR_END;
  second->Callback = TV_ChildIoDone;
  TV_RemoveLogicalDeviceTask(second);
  TV_ReleaseConfigWriteLock(child, kRemoveReleaseLine);
}

// Each case arms the state that follows before it hands the child to a service, or computes the
// result in place and passes it to Go. The state chosen decides whether a commit follows: task
// starts and unknown codes skip it, and added spares skip it when a restore is started.
void Dispatch(TV_IOC* child, ManageWork* w) {
  child->RequestKind = TV_REQUEST_CODE;
  child->Status = TV_STATUS_SUCCESS;
  switch (w->Code) {
    case kCheck:
    case kCheckBitmap:
    case kCreate:
      StartTask(child, w);
      return;
    case kAddSpares:
      Next(child, kSparesAdded);
      TV_AddSpare(child);
      return;
    case kDeleteSpares:
      Next(child, kCommitLock);
      TV_DeleteSpares(child);
      return;
    case kAssignGlobal:
      Next(child, kGlobalAssigned);
      TV_ManageGlobalSpare(child);
      return;
    case kRemoveGlobal:
      // The same service handles assigning and removing global spares, and it is the next state
      // that differs: a removal needs no rebuild checks and goes directly to the commit.
      Next(child, kCommitLock);
      TV_ManageGlobalSpare(child);
      return;
    case kForceOnline:
      Next(child, kCommitLock);
      TV_ForceLogicalOnline(child);
      return;
    case kCachePolicy:
      Next(child, kCommitLock);
      TV_SetLogicalCachePolicy(child, w->Request);
      return;
    case kPreferElement:
      Next(child, kCommitLock);
      TV_SetPreferElement(child, w->Request);
      return;
    case kPriority:
      Go(child, kCommitLock, SetPriority(w));
      return;
    case kOptions:
      Next(child, kCommitLock);
      TV_SetLogicalOptions(child, w->Request);
      return;
    case kHostData:
      Go(child, kCommitLock, SetHostData(w));
      return;
    case kDeleteAllSpares:
      if (TV_CoreLogicalDevice* d = DeviceOf(w)) TV_DeleteAllSpares(d);
      Go(child, kCommitLock, TV_STATUS_SUCCESS);
      return;
    default:
      Go(child, kEnd, TV_STATUS_SUCCESS);
      return;
  }
}

// The single way out, for refusals as well as finished work. The status is copied to a local first
// because the child and the removal's IOC are freed before the command gets it, and the command is
// scheduled last, once nothing of the record is needed.
void End(TV_IOC* child) {
  ManageWork* w = WorkOf(child);
  TV_IOC* command = w->Command;
  uint32_t status = child->Status;
  if (w->Second) {
    // For a removal the outcome is that of the second IOC, not of the child that waited for it.
    status = w->Second->Status;
    TV_FreeIoc(w->Second);
    if (TV_CoreLogicalDevice* d = DeviceOf(w); d && d->pShutdownChain) {
      d->TaskFlags &= ~TV_TASKF_REMOVE;
      d->pShutdownChain = nullptr;
    }
  }
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  // Ownership is asked for because the paths differ: a removal gives the lock up early, while a
  // refused check arrives here still holding it.
  if (TV_IsConfigWriteLockOwner(child))
    TV_ReleaseConfigWriteLock(child, (child->Flags2 & TV_IOC2_WAIT_FOR_END) ? kEndReleaseWaiting : kEndRelease);
  TV_ClearBasPause(w->Handle);
  // The pointer leads into the request, which is freed further down, so it is cleared before the
  // IOC goes back.
  child->pCallArgs = nullptr;
  TV_FreeIoc(child);
  command->Callback = w->SavedCallback;
  command->State = w->SavedState;
  command->pCallArgs = w->SavedCallArgs;
  command->Status = status;
  TV_FREE(w->Request);
  TV_FREE(w);
  TV_ScheduleCallback(command);
}

void Step(TV_IOC* child) {
  ManageWork* w = WorkOf(child);
  TV_CoreLogicalDevice* d = DeviceOf(w);
  switch (child->State) {
    case kChecked:
      // Global spare requests are not tied to one array, so they skip the key and offline checks.
      if (w->Code != kAssignGlobal && w->Code != kRemoveGlobal) {
        // The handle alone may be stale or forged: the key's id and sub id must be the array's.
        TV_DeviceKey named;
        memcpy(&named, w->Request + 4, sizeof named);
        if (!d || TV_MgmtNamedArray(named) != d) {
          Go(child, kEnd, TV_STATUS_REFUSED);
          return;
        }
        // Forcing online is exempt, since an offline array is just what it is meant for.
        if (w->Code != kForceOnline && TV_LdIsOffline(d)) {
          Go(child, kEnd, TV_STATUS_OFFLINE);
          return;
        }
      }
      Next(child, kPaused);
      child->Status = TV_STATUS_SUCCESS;
      if (w->Code == kAssignGlobal || w->Code == kAddSpares) {
        // Dispatch sets the status to success again, so the outcome of this scan does not decide
        // whether the operation runs.
        TV_ScanDisk(child);
        return;
      }
      TV_ScheduleCallback(child);
      return;
    case kPaused:
      if (UsesScanPause(w->Code)) {
        if (!d || (d->ArrayFlags & TV_ARRAY_NO_SCAN)) {
          TV_PRINT("%s: WARNING: no logical device to pause BAS withcommand %u\n", "TV_ManageDevice", w->Code);
        } else {
          d->TaskFlags |= TV_TASKF_SCAN_PAUSE;
          TV_PRINT("%s: Pausing BAS on Logical Device %p:%d -- 0x%I64x\n", "TV_ManageDevice", d, w->Handle,
                   d->ArrayScanStart);
          // While the scan is still running, the child comes back to this same state every 250 ms.
          // The number of rounds has no limit, and the lock is not released here while waiting.
          if (d->TaskMarker == TV_TASK_SCAN_RUNNING) {
            TV_PRINT("%s: Logical Device %d - waiting for BAS to finish\n", "TV_ManageDevice", w->Handle);
            Next(child, kPaused);
            TV_ScheduleDelay(child, kScanWaitMs);
            return;
          }
        }
      }
      child->pCallArgs = w->Request;  // a wait on the timer took it over
      Dispatch(child, w);
      return;
    case kSparesAdded:
      // A restore follows only when the spares were added, an element has failed and a task is
      // allowed. It then ends the command without the commit state. In the other cases the child's
      // status goes on to the commit; the return value of the task check is not itself reported.
      if (child->Status == TV_STATUS_SUCCESS && d && TV_LdHasFailedElement(d) &&
          TV_CheckTaskAllowed(child) == TV_STATUS_SUCCESS) {
        Next(child, kEnd);
        child->RequestKind = TV_REQUEST_CODE;
        TV_SetupTransform(child);
        return;
      }
      Go(child, kCommitLock, child->Status);
      return;
    case kGlobalAssigned:
      if (TV_IsConfigWriteLockOwner(child)) TV_ReleaseConfigWriteLock(child, kGlobalReleaseLine);
      // Saved before the rebuild checks, which run on the same child and may leave another status
      // in it.
      w->OpStatus = child->Status;
      Next(child, kCommitLock);
      if (child->Status == TV_STATUS_SUCCESS && !TV_TaskShutdownActive) {
        TV_CheckRebuildAll(child);
        return;
      }
      TV_ScheduleCallback(child);
      return;
    case kCommitLock:
      // The operation's own failure outlives the commit that follows it.
      if (w->OpStatus == TV_STATUS_SUCCESS) w->OpStatus = child->Status;
      if (w->Code == kCachePolicy && w->OpStatus == TV_STATUS_SUCCESS)
        TV_PostEvent(TV_Services->ControllerStatus, CachePolicyEvent(w->Value), w->Handle, 0, 0, 0, 0, 0, 0, 0);
      Next(child, kCommit);
      // Most operations arrive with the lock still held, and asking for it again is skipped. After
      // a global spare assignment it has been released and must be taken anew.
      if (TV_IsConfigWriteLockOwner(child)) {
        TV_ScheduleCallback(child);
        return;
      }
      child->lockCode = kCommitLockCode;
      TV_GetConfigWriteLock(child, 1);
      return;
    case kCommit:
      Next(child, kEnd);
      // Cleared so that the end state sees the commit's own result. The commit runs even when the
      // operation failed, with that failure waiting in OpStatus.
      child->Status = TV_STATUS_SUCCESS;
      w->Committed = 1;
      TV_UpdateConfig(child);
      return;
    case kEnd:
      // If the operation was refused and the commit succeeded, the command reports the refusal. If
      // the operation succeeded and the commit failed, the commit's status stands.
      if (w->Committed && w->OpStatus != TV_STATUS_SUCCESS) child->Status = w->OpStatus;
      if (child->Status == TV_STATUS_TASK_STARTED) child->Status = TV_STATUS_SUCCESS;  // already running: done
      End(child);
      return;
    default:
      return;
  }
}

// Runs on the command once the child IOC has been granted, and fills in the child's fields before
// it queues for the lock. Of the command's flags only the 4K and wait-for-end bits are handed
// down.
void Granted(TV_IOC* command) {
  auto* w = static_cast<ManageWork*>(command->pCallArgs);
  TV_IOC* child = w->Child;
  child->pParent = command;
  child->pCallArgs = w->Request;
  child->Handle = static_cast<uint16_t>(w->Handle);
  child->DeviceKey = w->Handle;
  child->Route = 0;
  child->Flags = command->Flags & TV_IOC_4K;
  child->Flags2 = command->Flags2 & TV_IOC2_WAIT_FOR_END;
  child->PathFlags = 0;
  child->LockHandle = command->LockHandle;
  child->Status = TV_STATUS_SUCCESS;
  child->lockCode = kLockCode;
  Next(child, kChecked);
  TV_GetConfigWriteLock(child, 1);
}

}  // namespace

uint32_t TV_CheckVerifyAllowed(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  if (!d) return TV_STATUS_REFUSED;
  if (d->TransformPartner) return TV_STATUS_TASK_ACTIVE;
  if (TV_LdIsSingleElementStripeOrMirror(d) || d->Level == TV_LEVEL_VOLUME) return TV_STATUS_COMMAND_REFUSED;
  uint32_t c = TV_STATUS_SUCCESS;
  if (TV_LdIsOffline(d))
    c = TV_STATUS_OFFLINE;
  else if (d->TaskMarker == TV_TASK_RUNNING)
    c = TV_STATUS_TASK_ACTIVE;
  uint32_t code = 0;
  if (ioc->pCallArgs) memcpy(&code, ioc->pCallArgs, sizeof code);
  // This answer returns at once and so outranks the status gathered above: a Check on an offline
  // array with a failed element reports the failed element, not offline. A Create keeps the
  // gathered status, as does a call without a request, whose code stays 0.
  if ((code == kCheck || code == kCheckBitmap) && TV_LdHasFailedElement(d)) return TV_STATUS_VERIFY_FAILED_ELEMENT;
  return c;
}

void TV_ManageDevice(TV_IOC* command) {
  const auto* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t bytes = TV_ConfigWrittenBytes(command);
  const uint32_t head = TV_CONFIG_PARAMETERS_OFFSET + kEntriesAt;
  const uint8_t* p = block ? block + TV_CONFIG_PARAMETERS_OFFSET : nullptr;
  const uint32_t count = p && bytes >= head ? Word(p + kCountAt) : 0;
  // Dividing the room avoids a product that could wrap: 0x10000000 entries of 16 bytes come to 0
  // in 32 bits and would seem to fit. With 40 bytes after the head, at most 2 entries pass.
  if (!p || bytes < head || count > (bytes - head) / kEntryBytes) {
    TV_PRINT("TV_ManageDevice: %d entries do not fit the request\n", count);
    command->Status = TV_STATUS_INVALID_REQUEST;
    TV_ScheduleCallback(command);
    return;
  }
  auto* w = static_cast<ManageWork*>(TV_MALLOC(sizeof(ManageWork)));
  // Space for one key is kept even when the request lists no entries.
  const uint32_t requestBytes = TV_MANAGE_REQUEST_HEADER + kKeyBytes * (count ? count : 1);
  auto* request = w ? static_cast<uint8_t*>(TV_MALLOC(requestBytes)) : nullptr;
  if (!request) {
    if (w) TV_FREE(w);
    command->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(command);
    return;
  }
  memset(w, 0, sizeof *w);
  memset(request, 0, requestBytes);
  TV_ImportManageRequest(request, p, count);
  w->Command = command;
  w->Request = request;
  w->Code = Word(request);
  w->Value = Word(request + kRequestValueAt);
  uint16_t handle;
  memcpy(&handle, request + 12, sizeof handle);
  w->Handle = handle;
  w->OpStatus = TV_STATUS_SUCCESS;
  // The command's fields must be saved before the two assignments below overwrite them, and the
  // IOC is requested last because Granted relies on the whole record.
  w->SavedCallback = command->Callback;
  w->SavedState = command->State;
  w->SavedCallArgs = command->pCallArgs;
  command->pCallArgs = w;
  command->Callback = Granted;
  TV_GetIocs(command, &w->Child, 1);
}

// The host's entries are 16 bytes and the keys here 20, so each is converted singly and the fields
// after the first key move up by 4. Entry 2 is read at parameter byte 92 and written 40 bytes past
// the header. The caller must supply a buffer sized for the count.
void TV_ImportManageRequest(uint8_t* request, const uint8_t* parameters, uint32_t count) {
  memcpy(request, parameters, 4);  // request code
  const TV_DeviceKey device = TV_KeyOfHostEntry(parameters + 4);
  memcpy(request + 4, &device, sizeof device);
  // The count comes from the argument the caller has already checked against the received bytes,
  // not from the parameters again.
  memcpy(request + kRequestCountAt, &count, 4);
  memcpy(request + kRequestValueAt, parameters + kValueAt, 4);
  memcpy(request + kRequestHostDataAt, parameters + kHostDataAt, 32);
  for (uint32_t i = 0; i < count; i++) {
    const TV_DeviceKey key = TV_KeyOfHostEntry(parameters + kEntriesAt + kEntryBytes * i);
    memcpy(request + TV_MANAGE_REQUEST_HEADER + kKeyBytes * i, &key, sizeof key);
  }
}
