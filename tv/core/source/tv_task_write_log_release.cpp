// A write-log entry outlives its write until the members' volatile caches no longer hold what the
// write left there: a write that ends (a host write, a mirror line's destage, a parity stripe's
// destage) retires its entry, which stays live in the logging area, and a release pass later
// flushes the caches of the member disks of the arrays that retired entries and only then gives
// those entries up. A cut before that replays them. One pass runs at a time, over the entries
// retired before it began, so one flush of a disk releases every entry of its arrays; the
// data-rate tick starts a pass each second, and a write that retires an entry starts one at once
// when free entries run short. A pass whose flush fails keeps its entries for the next pass.
// The start's replay flushes the disks of the arrays it rewrote the same way before it gives their
// entries up (TV_FlushMembersOfArrays).
// Pass states, in the order they run: begun (the disks listed) -> one disk flushed after the
// other -> end (the entries given up or kept, the IOC freed).
#include <cstring>

#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/tasks.h"

namespace {

struct TV_RetiredEntry {
  TV_WRITE_LOG_ENTRY* Entry;
  uint32_t Handle;  // the array the write went to
};

TV_RetiredEntry* TV_Retired;
uint32_t TV_RetiredRoom;
TV_IOC* TV_ReleasePass;   // the pass in flight, or null
uint32_t TV_ReleaseBatch;  // the retired entries it gives up: the first ones

struct TV_MemberFlushWork {
  void* SavedCallArgs;
  TV_IocCallback Done;
  uint32_t Count, Next, Status;
  uint64_t Keys[1];  // Count of them
};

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
  if (w->Next && ioc->Status != TV_STATUS_SUCCESS && w->Status == TV_STATUS_SUCCESS) w->Status = ioc->Status;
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

// The pass's entries go when every flush succeeded; the entries retired meanwhile move up.
void TV_ReleaseEnd(TV_IOC* ioc) {
  const uint32_t batch = TV_ReleaseBatch;
  const uint32_t status = ioc->Status;
  TV_ReleasePass = nullptr;
  TV_ReleaseBatch = 0;
  TV_FreeIoc(ioc);
  if (status != TV_STATUS_SUCCESS) {
    TV_PRINT("TV_ReleaseWriteLog: a member cache flush failed, status %d: %d entries kept\n", status, batch);
    return;
  }
  for (uint32_t i = 0; i < batch; i++) TV_FreeWriteLogEntry(TV_Retired[i].Entry);
  memmove(TV_Retired, TV_Retired + batch, (TV_WriteLogRetiredCount - batch) * sizeof *TV_Retired);
  TV_WriteLogRetiredCount -= batch;
  if (TV_WriteLogFree < TV_WriteLogCount / 4) TV_ReleaseStart();
}

void TV_ReleaseStart(void) {
  if (TV_ReleasePass || !TV_WriteLogRetiredCount || TV_CoreStopped || TV_DumpMode) return;
  // The pool's pop takes no empty stack: with the pool empty the next tick tries again.
  if (!TV_IocStackTop) return;
  TV_IOC* ioc = TV_PopIoc(nullptr);
  uint8_t marked[TV_MAX_LOGICAL_DEVICES] = {};
  for (uint32_t i = 0; i < TV_WriteLogRetiredCount; i++)
    if (TV_Retired[i].Handle < TV_MAX_LOGICAL_DEVICES) marked[TV_Retired[i].Handle] = 1;
  TV_ReleasePass = ioc;
  TV_ReleaseBatch = TV_WriteLogRetiredCount;
  ioc->pParent = nullptr;
  ioc->pCallArgs = nullptr;
  ioc->Handle = 0;
  ioc->Route = 0;
  ioc->PathFlags = 0;
  ioc->Flags2 = 0;
  TV_FlushMembersOfArrays(ioc, marked, TV_ReleaseEnd);
}

}  // namespace

uint32_t TV_WriteLogRetiredCount;

void TV_ResetWriteLogRelease(uint32_t entries) {
  TV_Retired = nullptr;
  TV_RetiredRoom = TV_WriteLogRetiredCount = TV_ReleaseBatch = 0;
  TV_ReleasePass = nullptr;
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
  w->Next = 0;
  w->Status = TV_STATUS_SUCCESS;
  ioc->pCallArgs = w;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_MemberFlushStep(ioc);
}
