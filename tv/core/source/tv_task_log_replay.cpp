// Log replay after a configuration read (start and rescan): the tasks named by the task logs kept
// from before resume, tasks without a log restart from their disk log, every cache is flushed, the
// ranges of the write log are rewritten so that the members agree, Check Bitmap tasks start where
// a bitmap shows unfinished writes, and a restart that changed the configuration commits it.
// States of the child, in the order they run: task logs (one record after another) -> tasks
// without log (handle by handle) -> caches flushed -> write log (entry by entry) -> the rewritten
// arrays' member disks flushed, their entries given up -> bitmap checks
// -> commit -> the caller resumed. One replay runs at a time (under the configuration write lock
// of its sequence): the walks share one cursor.
// Also TV_ResyncRange, the rewrite of one range.
#include <cstring>

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logging_area.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/tasks.h"
#include "tv_task_private.h"

namespace {

enum : uint32_t {
  kTaskLogs = 1,
  kTaskLogRestarted,
  kWithoutLog,
  kWithoutLogRestarted,
  kFlushCaches,
  kCacheFlushed,
  kWriteLog,
  kRangeResynced,
  kRewritesFlushed,
  kBitmapChecks,
  kBitmapCheckStarted,
  kCommit,
  kCommitted,
};

uint16_t TV_LogArea() { return TV_MemoryAreas[TV_MEMCID_LOGGING].MemId; }
uint16_t TV_Stack() { return TV_Services->StackMemId; }

TV_TASK_LOG* TV_ReplaySlot(uint32_t i) { return static_cast<TV_TASK_LOG*>(TV_TaskLogStackPtr[i]); }

void TV_ZeroWord(void* word) { TV_Services->OsMemZero(word, TV_LogArea(), 4); }

uint32_t TV_ReplayCursor;
// The array each entry of the write log's replay range was rewritten on (0: not rewritten): its
// entry goes once the array's member disks flushed their caches.
uint16_t* TV_ReplayRewritten;

void TV_NoteRewritten(uint32_t cursor, uint32_t handle) {
  if (!TV_ReplayRewritten) {
    TV_ReplayRewritten = static_cast<uint16_t*>(TV_MALLOC(TV_WriteLogReplayCount * sizeof(uint16_t)));
    if (!TV_ReplayRewritten) return;  // the entry stays for the next replay
    memset(TV_ReplayRewritten, 0, TV_WriteLogReplayCount * sizeof(uint16_t));
  }
  TV_ReplayRewritten[cursor] = static_cast<uint16_t>(handle);
}

// The rewritten entries go when every flush succeeded; otherwise they stay for the next replay.
void TV_GiveUpRewritten(uint32_t flushed) {
  if (!TV_ReplayRewritten) return;
  for (uint32_t i = 0; flushed && i < TV_WriteLogReplayCount; i++)
    if (TV_ReplayRewritten[i]) TV_ZeroWord(&TV_WriteLogStack[i]->SectorCount);
  TV_FREE(TV_ReplayRewritten);
  TV_ReplayRewritten = nullptr;
}

void TV_ReplayStep(TV_IOC* child);

void TV_ReplayNext(TV_IOC* child, uint32_t state, uint32_t cursor) {
  child->State = state;
  TV_ReplayCursor = cursor;
  child->Callback = TV_ReplayStep;
}

// Points the child at the handle's array for a routine that calls it back.
void TV_ReplayOn(TV_IOC* child, uint32_t handle, uint32_t state, uint32_t cursor) {
  TV_ReplayNext(child, state, cursor);
  child->DeviceKey = handle;
  child->Handle = static_cast<uint16_t>(handle);
  child->Status = TV_STATUS_SUCCESS;
  child->Flags = child->Flags2 = 0;
  child->pCallArgs = nullptr;
}

// The replay range of the task logs after the restarts: the records still live at the front.
void TV_CompactTaskLogReplayRange(void) {
  const uint32_t replay = TV_TaskLogReplayCount;
  if (!TV_TaskLogStackPtr || replay == 0) return;
  auto* copy = static_cast<TV_TASK_LOG*>(TV_MALLOC(replay * sizeof(TV_TASK_LOG)));
  if (!copy) return;
  for (uint32_t i = 0; i < replay; i++)
    TV_Services->OsMemCopy(&copy[i], TV_ReplaySlot(i), TV_Services->CpuMemId, TV_LogArea(), sizeof(TV_TASK_LOG));
  const uint32_t live = TV_CompactTaskLogs(replay, copy);
  TV_FREE(copy);
  TV_TaskLogReplayCount = live;
  TV_TaskLogFreeCount = TV_TaskLogMemoryStackPtr + 1 - live;
}

void TV_CompactWriteLogReplayRange(void) {
  const uint32_t replay = TV_WriteLogReplayCount;
  if (!TV_WriteLogStack || replay == 0) return;
  auto* copy = static_cast<TV_WRITE_LOG_ENTRY*>(TV_MALLOC(replay * sizeof(TV_WRITE_LOG_ENTRY)));
  if (!copy) return;
  for (uint32_t i = 0; i < replay; i++)
    TV_Services->OsMemCopy(&copy[i], TV_WriteLogStack[i], TV_Services->CpuMemId, TV_LogArea(), sizeof *copy);
  const uint32_t live = TV_CompactWriteLog(replay, copy);
  TV_FREE(copy);
  TV_WriteLogReplayCount = live;
  TV_WriteLogFree = TV_WriteLogTop + 1 - live;
}

// One record of the replay range: true when a routine was started that calls the child back.
bool TV_ReplayTaskLog(TV_IOC* child, uint32_t i) {
  TV_TASK_LOG* slot = TV_ReplaySlot(i);
  TV_TASK_LOG record;
  TV_Services->OsMemCopy(&record, slot, TV_Stack(), TV_LogArea(), sizeof record);
  if (record.TaskKind == 0) return false;
  TV_CoreLogicalDevice* d = TV_TaskDeviceById(record.DeviceId);
  if (!d) {
    TV_ZeroWord(&slot->TaskKind);
    return false;
  }
  const uint32_t handle = d->Key.DeviceHandle;
  if (TV_LdIsOffline(d)) {
    TV_ZeroWord(&slot->TaskKind);
    d->pTaskLog = nullptr;
    TV_ReplayOn(child, handle, kTaskLogs, i + 1);
    TV_RemoveLogicalDeviceTask(child);
    return true;
  }
  // A Copy without its target waits for its copy link, which is rebuilt with the copy links.
  if (!d->TransformPartner) {
    TV_ZeroWord(&slot->TaskKind);
    d->pTaskLog = nullptr;
    return false;
  }
  TV_TASK_LOG* fresh = TV_GetTaskLog();
  if (!fresh) return false;  // the record stays for the next replay
  TV_Services->OsMemCopy(fresh, &record, TV_LogArea(), TV_Stack(), sizeof record);
  d->pTaskLog = fresh;
  TV_ReplayOn(child, handle, kTaskLogRestarted, i);
  TV_RestartTask(child);
  return true;
}

// Arrays whose task has no log in the logging area (it did not survive the stop): their disk log.
bool TV_QualifiesWithoutLog(const TV_CoreLogicalDevice* d) {
  if (!d || !(d->TransformPartner || d->TaskKind == TV_TASK_COPY)) return false;
  if ((d->TaskFlags & 0x200u) || d->pTaskLog || TV_LdIsOffline(d)) return false;
  return !(d->CopyTargetId && d->CopyTargetId == d->Key.DeviceId);
}

void TV_ReplayEnd(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_FreeIoc(child);
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = ioc->SavedCallback;
  ioc->State = ioc->SavedState;
  TV_ScheduleCallback(ioc);
}

void TV_ReplayStep(TV_IOC* child) {
  uint32_t cursor = TV_ReplayCursor;
  switch (child->State) {
    case kTaskLogRestarted:
      if (child->Status == TV_STATUS_SUCCESS && cursor < TV_TaskLogReplayCount)
        TV_ZeroWord(&TV_ReplaySlot(cursor)->TaskKind);
      cursor++;
      [[fallthrough]];
    case kTaskLogs:
      for (; TV_TaskLogStackPtr && cursor < TV_TaskLogReplayCount; cursor++)
        if (TV_ReplayTaskLog(child, cursor)) return;
      TV_CompactTaskLogReplayRange();
      cursor = 1;
      if (TV_DumpMode) {
        TV_ReplayNext(child, kFlushCaches, 0);
        TV_ReplayStep(child);
        return;
      }
      [[fallthrough]];
    case kWithoutLog:
    case kWithoutLogRestarted:
      if (child->State == kWithoutLogRestarted) cursor++;
      for (; cursor < TV_MAX_LOGICAL_DEVICES; cursor++) {
        TV_CoreLogicalDevice* d = TV_LdOfHandle(cursor);
        if (!TV_QualifiesWithoutLog(d)) continue;
        d->pTaskLog = TV_GetTaskLog();
        if (!d->pTaskLog) continue;
        TV_ReplayOn(child, cursor, kWithoutLogRestarted, cursor);
        TV_RestartTask(child);
        return;
      }
      cursor = 0;
      [[fallthrough]];
    case kFlushCaches:
    case kCacheFlushed:
      if (child->State == kCacheFlushed) cursor++;
      for (; cursor < TV_MAX_LOGICAL_DEVICES; cursor++) {
        const TV_CoreLogicalDevice* d = TV_LdOfHandle(cursor);
        if (!d || TV_LdIsOffline(d)) continue;
        TV_ReplayOn(child, cursor, kCacheFlushed, cursor);
        child->Lba = 0;
        child->SectorCount = 0xFFFFFFFFu;
        TV_CacheFlushRegionBegin(child);
        return;
      }
      cursor = 0;
      [[fallthrough]];
    case kWriteLog:
    case kRangeResynced:
      if (child->State == kRangeResynced) {
        if (child->Status == TV_STATUS_SUCCESS && cursor < TV_WriteLogReplayCount)
          TV_NoteRewritten(cursor, child->Handle);
        cursor++;
      }
      for (; TV_WriteLogStack && cursor < TV_WriteLogReplayCount; cursor++) {
        TV_WRITE_LOG_ENTRY entry;
        TV_Services->OsMemCopy(&entry, TV_WriteLogStack[cursor], TV_Stack(), TV_LogArea(), sizeof entry);
        if (entry.SectorCount == 0) continue;
        const TV_CoreLogicalDevice* d = TV_TaskDeviceById(entry.LogicalDeviceUid);
        if (!d) continue;  // stays live for a later replay
        TV_ReplayOn(child, d->Key.DeviceHandle, kRangeResynced, cursor);
        child->Lba = entry.Lba;
        child->SectorCount = entry.SectorCount;
        TV_ResyncRange(child);
        return;
      }
      // The rewrites sit in the members' caches: on the media first, then the entries go.
      if (TV_ReplayRewritten) {
        uint8_t marked[TV_MAX_LOGICAL_DEVICES] = {};
        for (uint32_t i = 0; i < TV_WriteLogReplayCount; i++)
          if (TV_ReplayRewritten[i] < TV_MAX_LOGICAL_DEVICES) marked[TV_ReplayRewritten[i]] = 1;
        marked[0] = 0;
        TV_ReplayNext(child, kRewritesFlushed, 0);
        TV_FlushMembersOfArrays(child, marked, TV_ReplayStep);
        return;
      }
      [[fallthrough]];
    case kRewritesFlushed:
      if (child->State == kRewritesFlushed) {
        if (child->Status != TV_STATUS_SUCCESS)
          TV_PRINT("TV_FlushLogs: a member cache flush failed, status %d: the rewritten entries stay\n",
                   child->Status);
        TV_GiveUpRewritten(child->Status == TV_STATUS_SUCCESS);
      }
      if (!TV_RescanActive) TV_CompactWriteLogReplayRange();
      cursor = 1;
      if (TV_DumpMode) {
        TV_ReplayNext(child, kCommit, 0);
        TV_ReplayStep(child);
        return;
      }
      [[fallthrough]];
    case kBitmapChecks:
    case kBitmapCheckStarted:
      if (child->State == kBitmapCheckStarted) cursor++;
      for (; cursor < TV_MAX_LOGICAL_DEVICES; cursor++) {
        if (!TV_BitmapCheckDue(child, cursor)) continue;
        TV_ReplayOn(child, cursor, kBitmapCheckStarted, cursor);
        const uint32_t code = TV_REQUEST_CHECK_BITMAP;
        memset(child->XorBlock, 0, sizeof child->XorBlock);
        memcpy(child->XorBlock, &code, sizeof code);
        child->pCallArgs = child->XorBlock;
        child->RequestKind = TV_REQUEST_CODE;
        TV_SetupTransform(child);
        return;
      }
      [[fallthrough]];
    case kCommit:
      child->pCallArgs = nullptr;
      if (TV_RestartCommitPending == 1) {
        TV_RestartCommitPending = 0;
        TV_ReplayNext(child, kCommitted, 0);
        TV_UpdateConfig(child);
        return;
      }
      [[fallthrough]];
    case kCommitted:
    default:
      TV_ReplayEnd(child);
      return;
  }
}

void TV_ReplayGranted(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  child->pParent = ioc;
  child->LockHandle = ioc->LockHandle;
  child->PathFlags = 0;
  // While a rescan reads the disks again, the records of the tasks it shut down form the replay
  // range.
  if (TV_RescanActive && TV_TaskLogStackPtr) TV_InitTaskLogStack(&TV_LoggingHeader.TaskLog);
  TV_ReplayRewritten = nullptr;  // what an earlier start of the core held went with its memory
  TV_ReplayNext(child, kTaskLogs, 0);
  TV_ReplayStep(child);
}

}  // namespace

bool TV_BitmapCheckDue(TV_IOC* child, uint32_t handle) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d || !(d->ArrayFlags & TV_ARRAY_BITMAP_DIRTY) || !TV_LdHasComparableCopies(d)) return false;
  child->DeviceKey = handle;
  return TV_CheckTaskAllowed(child) == TV_STATUS_SUCCESS;
}

void TV_FlushLogs(TV_IOC* ioc) {
  TV_TaskShutdownActive = 0;
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = TV_ReplayGranted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

// ---- TV_ResyncRange ---------------------------------------------------------------------------
// The range, widened to whole stripes and cut at the capacity, is read and written back piece by
// piece through the array's entry driver. A piece that fails does not stop the others; the first
// failure is the result, so that a failed range keeps its write-log entry.

namespace {

constexpr uint32_t kSegmentEntries = TV_SGL_ENTRIES;
constexpr uint32_t kLargePieceSegments = 8;  // the embedded segment and 7 extensions

struct TV_ResyncWork {
  uint64_t Start, End;     // the widened range
  uint64_t Next;           // the next piece
  uint64_t PieceLba;       // the piece in work
  uint32_t PieceCount;
  uint32_t PieceSectors;
  uint32_t FirstFailure;
  uint32_t Segments;       // extension segments chained behind the child's own
};

TV_ResyncWork* TV_WorkOf(TV_IOC* child) { return static_cast<TV_ResyncWork*>(child->pCallArgs); }

void TV_ResyncEnd(TV_IOC* child, uint32_t status) {
  TV_IOC* ioc = child->pParent;
  TV_ResyncWork* w = TV_WorkOf(child);
  TV_FreeIocBuffers(child);
  for (TV_SglSegment* s = child->SgList.pNext; s;) {
    TV_SglSegment* next = s->pNext;
    TV_FREE(s);
    s = next;
  }
  child->SgList.pNext = nullptr;
  if (w) {
    if (status == TV_STATUS_SUCCESS && w->FirstFailure != TV_STATUS_SUCCESS) status = w->FirstFailure;
    TV_FREE(w);
  }
  child->pCallArgs = nullptr;
  TV_FreeIoc(child);
  ioc->Status = status;
  ioc->Callback = ioc->SavedCallback;
  ioc->State = ioc->SavedState;
  TV_ScheduleCallback(ioc);
}

void TV_ResyncPiece(TV_IOC* child);

void TV_ResyncIo(TV_IOC* child, uint32_t direction, TV_IocCallback done) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(child->Handle);
  const TV_ResyncWork* w = TV_WorkOf(child);
  child->Lba = child->LineLba = w->PieceLba;
  child->SectorCount = w->PieceCount;
  child->Flags = direction | (d && d->Is4K ? TV_IOC_4K : 0u);
  child->Flags2 = 0;
  child->Status = TV_STATUS_SUCCESS;
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  child->StartTick = 0;
  child->Callback = done;
  TV_IocCallback entry = d ? TV_DriverTable[child->Handle].EntryDriver : nullptr;
  if (!entry) {
    child->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(child);
    return;
  }
  entry(child);
}

void TV_ResyncNote(TV_IOC* child) {
  TV_ResyncWork* w = TV_WorkOf(child);
  if (child->Status != TV_STATUS_SUCCESS && w->FirstFailure == TV_STATUS_SUCCESS) w->FirstFailure = child->Status;
  TV_ResyncPiece(child);
}

void TV_ResyncRead(TV_IOC* child) {
  if (child->Status != TV_STATUS_SUCCESS) {
    TV_ResyncNote(child);
    return;
  }
  TV_ResyncIo(child, TV_IOC_WRITE, TV_ResyncNote);
}

void TV_ResyncPiece(TV_IOC* child) {
  TV_ResyncWork* w = TV_WorkOf(child);
  if (w->Next >= w->End) {
    TV_ResyncEnd(child, TV_STATUS_SUCCESS);
    return;
  }
  const uint64_t left = w->End - w->Next;
  w->PieceLba = w->Next;
  w->PieceCount = static_cast<uint32_t>(left < w->PieceSectors ? left : w->PieceSectors);
  w->Next += w->PieceCount;
  TV_ResyncIo(child, TV_IOC_READ, TV_ResyncRead);
}

void TV_ResyncBuffers(TV_IOC* child) {
  TV_WorkOf(child)->Next = TV_WorkOf(child)->Start;
  TV_ResyncPiece(child);
}

void TV_ResyncGranted(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  child->pParent = ioc;
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  child->DeviceKey = handle;
  child->Handle = static_cast<uint16_t>(handle);
  child->LockHandle = ioc->LockHandle;
  child->Flags2 = 0;
  child->PathFlags = 0;
  child->SgList.EntryCount = 0;
  child->SgList.pNext = nullptr;
  child->pCallArgs = nullptr;
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  if (!d) {
    TV_ResyncEnd(child, TV_STATUS_REFUSED);
    return;
  }
  // A range that passes the capacity is made consistent up to it.
  if (ioc->Lba >= d->Capacity || ioc->SectorCount == 0) {
    TV_ResyncEnd(child, TV_STATUS_SUCCESS);
    return;
  }
  const uint64_t wanted = ioc->SectorCount < d->Capacity - ioc->Lba ? ioc->SectorCount : d->Capacity - ioc->Lba;
  child->Lba = child->LineLba = ioc->Lba;
  child->SectorCount = static_cast<uint32_t>(wanted);
  if (!TV_AlignIoToStripe(child)) {
    child->Lba = ioc->Lba;
    child->SectorCount = static_cast<uint32_t>(wanted);
  }
  auto* w = static_cast<TV_ResyncWork*>(TV_MALLOC(sizeof(TV_ResyncWork)));
  if (!w) {
    TV_ResyncEnd(child, TV_STATUS_NO_MEMORY);
    return;
  }
  child->pCallArgs = w;
  w->Start = child->Lba;
  w->End = child->Lba + child->SectorCount;
  if (w->End > d->Capacity) w->End = d->Capacity;
  w->FirstFailure = TV_STATUS_SUCCESS;
  const uint32_t per = d->Is4K ? 4u : 32u;
  const uint64_t sectors = w->End - w->Start;
  const uint64_t n = (sectors + per - 1) / per;
  uint32_t segments;
  if (n <= kSegmentEntries) {
    w->PieceSectors = static_cast<uint32_t>(sectors);
    segments = 0;
  } else if (n / kSegmentEntries < kLargePieceSegments) {
    w->PieceSectors = static_cast<uint32_t>(sectors);
    segments = static_cast<uint32_t>(n / kSegmentEntries);
  } else {
    const uint32_t most = kLargePieceSegments * kSegmentEntries * per;
    uint32_t piece = d->Is4K ? 256u : 2048u;
    if (d->Level == TV_LEVEL_STRIPED) {
      const uint32_t width = TV_GetStripeDataWidth(child);
      if (width && width <= most) piece = width;
    }
    w->PieceSectors = piece;
    segments = kLargePieceSegments - 1;
  }
  w->Segments = segments;
  TV_SglSegment* tail = &child->SgList;
  for (uint32_t i = 0; i < segments; i++) {
    auto* s = static_cast<TV_SglSegment*>(TV_MALLOC(sizeof(TV_SglSegment)));
    if (!s) {
      TV_ResyncEnd(child, TV_STATUS_NO_MEMORY);
      return;
    }
    memset(s, 0, sizeof *s);
    tail->pNext = s;
    tail = s;
  }
  child->Callback = TV_ResyncBuffers;
  TV_GetDataMemoryBlocking(child, &child->SgList, (w->PieceSectors + per - 1) / per, 0, nullptr);
}

}  // namespace

void TV_ResyncRange(TV_IOC* ioc) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = TV_ResyncGranted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}
