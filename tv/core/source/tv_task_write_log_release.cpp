// A write-log entry outlives its write until the members' volatile caches no longer hold what the
// write left there: a write that ends (a host write, a mirror line's destage, a parity stripe's
// destage) retires its entry, which stays live in the logging area, and a release pass later
// flushes the caches of the member disks of the arrays that retired entries and only then gives
// those entries up. A cut before that replays them. A write-back destage likewise waits for a pass
// before its lines count clean (TV_AwaitMemberFlush): until then the persistent cache image keeps
// them dirty. One pass runs at a time, over the entries retired and the destages parked before it
// began, so one flush of a disk serves every one of them; the data-rate tick starts a pass each
// second, a write that retires an entry starts one at once when free entries run short, and a
// parked destage starts one at once (or as soon as the pass in flight ends). The pass has an IOC of
// its own, so it goes on with the pool empty.
// A flush that fails is mostly refused while a command of the disk hangs until the port's time-out
// and retry end it: the pass tries again a second later on the adapter timer, the entries and
// destages parked meanwhile joining it. Only its last try (TV_MEMBER_FLUSH_TRIES, or any try of a
// STOP or SHUTDOWN past its watchdog's bound, which the sequence's own flush would end the same
// way) takes the disk for one that may have lost what it held: its elements fail in the marked
// arrays, the pass keeps its entries for the next pass, and each parked destage goes on once its
// array's failure is committed (failing when its array cannot do without the disk).
// The start's replay flushes the disks of the arrays it rewrote the same way before it gives their
// entries up (TV_FlushMembersOfArrays).
// Pass states, in the order they run: begun (the disks listed) -> one disk flushed after the
// other -> a failed try waits a second and lists the disks again -> end (the entries given up or
// kept, the destages resumed).
#include <cstring>

#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv_config_store_private.h"

namespace {

struct TV_RetiredEntry {
  TV_WRITE_LOG_ENTRY* Entry;
  uint32_t Handle;  // the array the write went to
};

TV_RetiredEntry* TV_Retired;
uint32_t TV_RetiredRoom;
TV_IOC* TV_ReleasePass;   // the pass in flight, or null
uint32_t TV_ReleaseBatch;  // the retired entries it gives up: the first ones

// A destage parked until its array's members flushed their caches.
struct TV_FlushWaiter {
  TV_IOC* Ioc;
  TV_IocCallback Resume;
  TV_FlushWaiter* Next;
};
TV_FlushWaiter* TV_Parked;      // for the next pass, in arrival order
TV_FlushWaiter** TV_ParkedTail = &TV_Parked;
TV_FlushWaiter* TV_PassWaiters;  // those the pass in flight serves, in arrival order
TV_FlushWaiter** TV_PassWaitersTail = &TV_PassWaiters;
uint32_t TV_ReleaseTries;  // the failed tries of the pass in flight
uint32_t TV_ReleaseLastTry;  // the try in flight fails the disks whose flush failed
uint32_t TV_ReleaseRefused;  // flushes the try in flight saw refused by disks that are there

struct TV_MemberFlushWork {
  void* SavedCallArgs;
  TV_IocCallback Done;
  uint32_t FailMembers;  // a failed disk's elements fail in the marked arrays
  uint32_t* Refused;     // counts the failed flushes of disks that are there (a pass's, else null)
  uint8_t Marked[TV_MAX_LOGICAL_DEVICES];
  uint32_t Count, Next, Status;
  uint64_t Keys[1];  // Count of them
};

uint32_t TV_WaiterHandle(const TV_IOC* ioc) { return static_cast<uint32_t>(ioc->DeviceKey & 0x7FFF); }

// The disk behind a flush that failed may have lost what it held: its elements fail in the arrays
// that wrote to it, as under a failed write.
void TV_FailFlushedDisk(const uint8_t* marked, uint64_t key) {
  const TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(key);
  if (!disk || !disk->DeviceId) return;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (marked[h] && TV_LdOfHandle(h)) TV_LdFailElementsOnDisk(h, disk->DeviceId);
}

// The disk of an element the array's writes reach; 0 for none (missing or failed).
uint64_t TV_WrittenDiskKey(const TV_CoreLogicalElement* e) {
  if (!e || TV_ElementIsMissing(e) || (e->Flags & TV_ELEMENT_FAILED) || (e->Key.DeviceHandle == 0 && e->Key.SubId == 0))
    return 0;
  return e->Key.DeviceHandle | static_cast<uint64_t>(e->Key.SubId) << 16;
}

// The member disks of the marked arrays, of their task targets and of their copy peers, each
// once; with no room given, how many elements there are to look at.
uint32_t TV_ListMemberDisks(const uint8_t* marked, uint64_t* keys, uint32_t room) {
  uint32_t n = 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* d = marked[h] ? TV_LdOfHandle(h) : nullptr;
    if (!d) continue;
    const TV_CoreLogicalDevice* holders[] = {d, d->TransformPartner, d->CopyPeer};
    for (const TV_CoreLogicalDevice* x : holders) {
      for (uint32_t s = 0; x && x->SpanTable && s < x->SpanCount; s++)
        for (uint32_t e = 0; e < x->ElementsPerSpan; e++) {
          if (!keys) {
            n++;
            continue;
          }
          const uint64_t key = TV_WrittenDiskKey(TV_LdElement(x, s, e));
          bool known = key == 0;
          for (uint32_t i = 0; i < n && !known; i++) known = keys[i] == key;
          if (!known && n < room) keys[n++] = key;
        }
    }
  }
  return n;
}

void TV_MemberFlushStep(TV_IOC* ioc) {
  auto* w = static_cast<TV_MemberFlushWork*>(ioc->pCallArgs);
  if (w->Next && ioc->Status != TV_STATUS_SUCCESS) {
    if (w->Status == TV_STATUS_SUCCESS) w->Status = ioc->Status;
    if (w->Refused && ioc->Status != TV_STATUS_NO_SUCH_DRIVE) (*w->Refused)++;
    if (w->FailMembers) TV_FailFlushedDisk(w->Marked, w->Keys[w->Next - 1]);
  }
  if (w->Next < w->Count) {
    ioc->DeviceKey = w->Keys[w->Next++];
    ioc->Flags = TV_IOC_FLUSH;
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->Callback = TV_MemberFlushStep;
    TV_FlushPhysicalDeviceCache(ioc);
    return;
  }
  ioc->pCallArgs = w->SavedCallArgs;
  ioc->Status = w->Status;
  ioc->Callback = w->Done;
  TV_FREE(w);
  TV_ScheduleCallback(ioc);
}

void TV_ReleaseStart(void);
void TV_FlushMembers(TV_IOC* ioc, const uint8_t* marked, bool failMembers, uint32_t* refused, TV_IocCallback done);

// A parked destage goes on: failed where its array cannot do without a disk whose flush failed,
// after the commit of its array's element failures where one is due, else at once.
void TV_ResumeWaiter(TV_FlushWaiter* waiter) {
  TV_IOC* ioc = waiter->Ioc;
  const TV_IocCallback resume = waiter->Resume;
  TV_FREE(waiter);
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(TV_WaiterHandle(ioc));
  if (ioc->Status == TV_STATUS_SUCCESS && (!d || TV_LdIsOffline(d) || d->State == TV_LD_OFFLINE))
    ioc->Status = TV_STATUS_UNAVAILABLE;
  if (ioc->Status == TV_STATUS_SUCCESS && TV_WaitForDriveErrorCommit(ioc, resume)) return;
  ioc->Callback = resume;
  TV_ScheduleCallback(ioc);
}

void TV_ReleaseTry(TV_IOC* ioc);

// A failed try waits a second on the adapter timer, which runs while the core is paused too.
void TV_ReleaseRetryFired(TV_IOC* ioc) {
  ioc->pCallArgs = nullptr;
  ioc->Callback = TV_ReleaseTry;
  TV_ScheduleCallback(ioc);
  TV_RunCallbackReadyQueue();
}

// The pass's entries go when every flush succeeded; the entries retired meanwhile move up. Its
// destages go on after the last try either way: a failed disk's elements failed.
void TV_ReleaseEnd(TV_IOC* ioc) {
  const uint32_t batch = TV_ReleaseBatch;
  const uint32_t status = ioc->Status;
  // A disk without a record is gone: trying again flushes nothing.
  if (status != TV_STATUS_SUCCESS && TV_ReleaseRefused && !TV_ReleaseLastTry && !TV_CoreStopped) {
    TV_ReleaseTries++;
    TV_PRINT("TV_ReleaseWriteLog: a member cache flush failed, status %d: try %d of %d again\n", status,
             TV_ReleaseTries, TV_MEMBER_FLUSH_TRIES);
    ioc->SgOp.TimerDelay = 1000;
    ioc->pCallArgs = &ioc->SgOp;
    ioc->Callback = TV_ReleaseRetryFired;
    TV_Services->OsStartTimer(ioc);
    return;
  }
  TV_ReleasePass = nullptr;
  TV_ReleaseBatch = TV_ReleaseTries = TV_ReleaseLastTry = 0;
  if (ioc != TV_ReleasePassIoc) TV_FreeIoc(ioc);
  TV_FlushWaiter* waiter = TV_PassWaiters;
  TV_PassWaiters = nullptr;
  TV_PassWaitersTail = &TV_PassWaiters;
  while (waiter) {
    TV_FlushWaiter* next = waiter->Next;
    // No disk was flushed (no memory for the list): the lines stay dirty for a later destage.
    if (status == TV_STATUS_NO_MEMORY) waiter->Ioc->Status = TV_STATUS_UNAVAILABLE;
    TV_ResumeWaiter(waiter);
    waiter = next;
  }
  if (status != TV_STATUS_SUCCESS) {
    TV_PRINT("TV_ReleaseWriteLog: a member cache flush failed, status %d: %d entries kept\n", status, batch);
  } else {
    for (uint32_t i = 0; i < batch; i++) TV_FreeWriteLogEntry(TV_Retired[i].Entry);
    memmove(TV_Retired, TV_Retired + batch, (TV_WriteLogRetiredCount - batch) * sizeof *TV_Retired);
    TV_WriteLogRetiredCount -= batch;
  }
  if (TV_Parked || (status == TV_STATUS_SUCCESS && TV_WriteLogFree < TV_WriteLogCount / 4)) TV_ReleaseStart();
}

// One try of the pass: the disks of the arrays of every entry retired and every destage parked so
// far, the parked destages joining those of earlier tries.
void TV_ReleaseTry(TV_IOC* ioc) {
  uint8_t marked[TV_MAX_LOGICAL_DEVICES] = {};
  for (uint32_t i = 0; i < TV_WriteLogRetiredCount; i++)
    if (TV_Retired[i].Handle < TV_MAX_LOGICAL_DEVICES) marked[TV_Retired[i].Handle] = 1;
  *TV_PassWaitersTail = TV_Parked;
  if (TV_Parked) TV_PassWaitersTail = TV_ParkedTail;
  TV_Parked = nullptr;
  TV_ParkedTail = &TV_Parked;
  for (const TV_FlushWaiter* waiter = TV_PassWaiters; waiter; waiter = waiter->Next)
    if (TV_WaiterHandle(waiter->Ioc) < TV_MAX_LOGICAL_DEVICES) marked[TV_WaiterHandle(waiter->Ioc)] = 1;
  marked[0] = 0;
  TV_ReleaseBatch = TV_WriteLogRetiredCount;
  TV_ReleaseLastTry = TV_MemberFlushLastTry(TV_ReleaseTries);
  ioc->pParent = nullptr;
  ioc->pCallArgs = nullptr;
  ioc->Handle = 0;
  ioc->Route = 0;
  ioc->PathFlags = 0;
  ioc->Flags2 = 0;
  TV_ReleaseRefused = 0;
  TV_FlushMembers(ioc, marked, TV_ReleaseLastTry != 0, &TV_ReleaseRefused, TV_ReleaseEnd);
}

void TV_ReleaseStart(void) {
  if (TV_ReleasePass || (!TV_WriteLogRetiredCount && !TV_Parked) || TV_CoreStopped || TV_DumpMode) return;
  TV_IOC* ioc = TV_ReleasePassIoc;
  if (!ioc) {
    // The pool's pop takes no empty stack: with the pool empty the next tick tries again.
    if (!TV_IocStackTop) return;
    ioc = TV_PopIoc(nullptr);
  }
  TV_ReleasePass = ioc;
  TV_ReleaseTries = 0;
  TV_ReleaseTry(ioc);
}

}  // namespace

uint32_t TV_WriteLogRetiredCount;
TV_IOC* TV_ReleasePassIoc;

bool TV_MemberFlushLastTry(uint32_t failedTries) {
  return failedTries + 1 >= TV_MEMBER_FLUSH_TRIES || (TV_StopWatchRunning && TV_StopWatchSeconds >= TV_STOP_WAIT_LIMIT_S) ||
         !TV_Services || !TV_Services->OsStartTimer;
}

void TV_AwaitMemberFlush(TV_IOC* ioc, TV_IocCallback resume) {
  auto* waiter = static_cast<TV_FlushWaiter*>(TV_MALLOC(sizeof(TV_FlushWaiter)));
  if (!waiter || TV_CoreStopped || TV_DumpMode) {
    // No pass runs now: the destage goes on as a write that reached its members.
    if (waiter) TV_FREE(waiter);
    if (!waiter) TV_PRINT("TV_AwaitMemberFlush: no memory: the destage goes on unflushed\n");
    ioc->Callback = resume;
    if (ioc->Status == TV_STATUS_SUCCESS && TV_WaitForDriveErrorCommit(ioc, resume)) return;
    TV_ScheduleCallback(ioc);
    return;
  }
  *waiter = {ioc, resume, nullptr};
  *TV_ParkedTail = waiter;
  TV_ParkedTail = &waiter->Next;
  TV_ReleaseStart();
}

void TV_ResetWriteLogRelease(uint32_t entries) {
  TV_Retired = nullptr;
  TV_RetiredRoom = TV_WriteLogRetiredCount = TV_ReleaseBatch = 0;
  TV_ReleasePass = nullptr;
  TV_Parked = TV_PassWaiters = nullptr;  // what an earlier start of the core held went with its memory
  TV_ParkedTail = &TV_Parked;
  TV_PassWaitersTail = &TV_PassWaiters;
  TV_ReleaseTries = TV_ReleaseLastTry = 0;
  if (!entries) return;
  TV_Retired = static_cast<TV_RetiredEntry*>(TV_MALLOC(entries * sizeof(TV_RetiredEntry)));
  if (TV_Retired)
    TV_RetiredRoom = entries;
  else
    TV_PRINT("TV_ResetWriteLogRelease: no memory for %d retired entries: ended writes keep theirs\n", entries);
}

void TV_RetireWriteLogEntry(TV_WRITE_LOG_ENTRY* entry, uint32_t handle) {
  if (!entry) return;
  // Without room the entry stays live: the next start rewrites its range once more.
  if (TV_WriteLogRetiredCount >= TV_RetiredRoom) return;
  TV_Retired[TV_WriteLogRetiredCount++] = {entry, handle};
  if (TV_WriteLogFree < TV_WriteLogCount / 4) TV_ReleaseStart();
}

void TV_StartWriteLogRelease(void) { TV_ReleaseStart(); }

void TV_ReleaseRetiredWriteLogEntries(void) {
  const uint32_t from = TV_ReleaseBatch;  // the pass in flight gives up its own
  for (uint32_t i = from; i < TV_WriteLogRetiredCount; i++) TV_FreeWriteLogEntry(TV_Retired[i].Entry);
  TV_WriteLogRetiredCount = from;
}

void TV_FlushMembersOfArrays(TV_IOC* ioc, const uint8_t* marked, TV_IocCallback done) {
  TV_FlushMembers(ioc, marked, false, nullptr, done);
}

namespace {

void TV_FlushMembers(TV_IOC* ioc, const uint8_t* marked, bool failMembers, uint32_t* refused, TV_IocCallback done) {
  const uint32_t most = TV_ListMemberDisks(marked, nullptr, 0);
  auto* w = static_cast<TV_MemberFlushWork*>(
      TV_MALLOC(sizeof(TV_MemberFlushWork) + (most ? most - 1 : 0) * sizeof(uint64_t)));
  if (!w) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    ioc->Callback = done;
    TV_ScheduleCallback(ioc);
    return;
  }
  w->SavedCallArgs = ioc->pCallArgs;
  w->Done = done;
  w->Count = TV_ListMemberDisks(marked, w->Keys, most);
  w->FailMembers = failMembers;
  w->Refused = refused;
  memcpy(w->Marked, marked, sizeof w->Marked);
  w->Next = 0;
  w->Status = TV_STATUS_SUCCESS;
  ioc->pCallArgs = w;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_MemberFlushStep(ioc);
}

}  // namespace

