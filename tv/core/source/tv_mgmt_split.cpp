// Write command 14: splits a mirror without moving data. The host either lists, span by span, the
// member disks that keep the mirror's identity, or the mirror keeps the first usable element of
// each span. The elements split off become a new array with a new id and the lowest free handle
// when they make a usable one. Under the configuration write lock the mirror loses its task logs,
// is drained and has its cache written back; then its record is replaced by the kept part (K) and
// the split-off part (N) is installed, N's disk signature is renewed, the held host requests go on
// on K and the configuration is committed. The work runs on one child of the command.
// States of the command IOC, in the order they run:
//   start -> 3 request checked, child -> 2 task logs -> 63 drain -> 7 re-check, write-back ->
//   58 split -> 79 held requests restarted, commit -> 251 end.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_store_private.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kLockCode = 5716, kRefusedReleaseLine = 5765, kEndReleaseLine = 6116;
// The parameters, from byte 32 of the block.
constexpr uint32_t kIdAt = 4, kHandleAt = 12, kSubIdAt = 14, kAttributesAt = 16, kCountAt = 20, kSpansAt = 24,
                   kPerSpanAt = 28, kOptionAt = 32, kEntriesAt = 36, kEntryBytes = 16;
constexpr uint32_t kSectorBytes = 4096;
constexpr uint16_t kEventSplit = 1031, kEventSplitNoNew = 1112;

enum : uint32_t {
  kChecked = 3,
  kLogs = 2,
  kLogsCleared = 63,
  kDrained = 7,
  kWrittenBack = 58,
  kSplit = 79,
  kEnd = 251,
};

struct SplitWork {
  TV_MgmtCaller Caller;
  TV_IOC* Child;
  uint8_t* Sector;  // zeros for the task-log sector
  uint32_t Status;
  TV_SplitRequest* Request;
};

SplitWork* WorkOf(TV_IOC* command) { return static_cast<SplitWork*>(command->pCallArgs); }

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

bool Explicit(const TV_SplitRequest* r) { return r->Count && r->SplitSpans && r->SplitPerSpan; }

TV_CoreLogicalDevice* Mirror(const TV_SplitRequest* r) {
  const uint64_t handle = TV_FindLogicalHandleById(r->Mirror.DeviceId);
  return TV_LdOfHandle(static_cast<uint32_t>(handle & 0xFFFF));
}

// The index in the span of the element on the disk, or the span's size when none is.
uint32_t ElementOnDisk(const TV_CoreLogicalDevice* m, uint32_t span, uint64_t diskId) {
  for (uint32_t e = 0; e < m->ElementsPerSpan; e++)
    if (diskId && TV_LdElement(m, span, e)->Key.DeviceId == diskId) return e;
  return m->ElementsPerSpan;
}

// A listed split names span by span d disks of each of the mirror's spans, each once.
bool ListFits(const TV_CoreLogicalDevice* m, const TV_SplitRequest* r) {
  const uint32_t s = r->SplitSpans, d = r->SplitPerSpan;
  if (s != m->SpanCount || d > m->ElementsPerSpan || uint64_t{s} * d != r->Count) return false;
  for (uint32_t j = 0; j < r->Count; j++) {
    if (ElementOnDisk(m, j / d, r->Disks[j].DeviceId) == m->ElementsPerSpan) return false;
    for (uint32_t k = 0; k < j; k++)
      if (r->Disks[k].DeviceId == r->Disks[j].DeviceId) return false;
  }
  return true;
}

uint32_t LowestFreeHandle() {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (!TV_CoreLogicalDeviceTable[h]) return h;
  return 0;
}

// A record of the mirror's shape with `perSpan` elements, its pointers its own: no task, no held
// requests, no links, no bitmap writer.
TV_CoreLogicalDevice* PartOf(const TV_CoreLogicalDevice* m, uint32_t perSpan) {
  TV_CoreLogicalDevice* p = TV_AllocLogicalDevice(m->SpanCount, perSpan, m->ParentCount, m->SpareCount);
  if (!p) return nullptr;
  TV_LdCopy(p, m);
  p->pTransform = nullptr;
  p->pShutdownChain = nullptr;
  p->pTaskLog = nullptr;
  p->CopyPeer = p->PendingVersion = nullptr;
  p->HeldIoHead = p->HeldIoTail = p->AsideIoHead = nullptr;
  p->HeldIoCount = p->AsideIoCount = 0;
  p->DeferredDrainCount = 0;
  p->DeferredCopyCount = 0;
  p->pDrainIoc = nullptr;
  p->pFlushRequestHead = p->pFlushRequestTail = nullptr;
  p->ParityWorkArea = nullptr;
  p->pBitmapWrite = nullptr;
  p->BitmapWaitHead = p->BitmapWaitTail = nullptr;
  p->PreferredReadCopy = 0;
  for (uint32_t s = 0; s < p->SpanCount; s++)
    for (uint32_t e = 0; e < perSpan; e++) {
      TV_CoreLogicalElement* x = TV_LdElement(p, s, e);
      *x = TV_CoreLogicalElement{};
      x->Key = TV_CoreDeviceKey;
      x->Flags = TV_ELEMENT_FAILED;
    }
  return p;
}

// Level, class and stripe of a part of a mirror: one element in all is a volume.
void Shape(TV_CoreLogicalDevice* p) {
  const bool single = p->SpanCount == 1 && p->ElementsPerSpan == 1;
  p->Level = single ? TV_LEVEL_VOLUME : TV_LEVEL_MIRRORED;
  if (single) p->StripeSize = 1;  // a volume keeps its element count there
  p->RedundancyClass = p->ElementsPerSpan >= 2 && !single ? TV_CLASS_MIRROR : TV_CLASS_NONE;
}

void ForgetBitmap(TV_CoreLogicalDevice* p) {
  p->Bitmap = nullptr;
  p->BitmapBytes = 0;
  p->BitmapRegionSize = 0;
  p->ArrayFlags &= ~TV_ARRAY_HAS_BITMAP;
}

void Validate(TV_CoreLogicalDevice* p) {
  TV_ValidateLogicalElementSpace(p);
  TV_ValidateLogicalDevice(p, 0, 0, 0);
}

bool WithoutRedundancy(const TV_CoreLogicalDevice* p) {
  return (p->Level >= TV_LEVEL_VOLUME && p->Level <= TV_LEVEL_LEGACY) || p->RedundancyClass == TV_CLASS_NONE ||
         TV_LdIsSingleElementStripeOrMirror(p);
}

void Step(TV_IOC* command);

void Next(TV_IOC* command, uint32_t state) {
  command->State = state;
  command->Callback = Step;
}

// The child goes on for the command, which resumes in `state` when it is back.
TV_IOC* ChildFor(TV_IOC* command, uint32_t state) {
  SplitWork* w = WorkOf(command);
  TV_IOC* child = w->Child;
  TV_MgmtReadyChild(command, child);
  command->ExpectedChildren = 1;
  command->ChildrenCompletedIo = 0;
  Next(command, state);
  return child;
}

void End(TV_IOC* command, uint32_t status) {
  SplitWork* w = WorkOf(command);
  TV_MgmtFreeChild(w->Child);
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w->Request);
  TV_FREE(w->Sector);
  TV_FREE(w);
  TV_ReleaseConfigWriteLock(command, kEndReleaseLine);
  TV_MgmtReturnToCaller(command, caller, status);
}

// The request from the parameters; null for a list past the block (status 7) or without memory.
TV_SplitRequest* Import(TV_IOC* command, uint32_t* status) {
  const uint8_t* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t bytes = TV_ConfigWrittenBytes(command);
  *status = TV_STATUS_INVALID_REQUEST;
  if (!block || bytes < TV_CONFIG_PARAMETERS_OFFSET + kEntriesAt) return nullptr;
  const uint8_t* p = block + TV_CONFIG_PARAMETERS_OFFSET;
  const uint32_t count = Word(p + kCountAt);
  if (count > (bytes - TV_CONFIG_PARAMETERS_OFFSET - kEntriesAt) / kEntryBytes) {
    TV_PRINT("TV_SplitDevice: %d entries do not fit the request\n", count);
    return nullptr;
  }
  const uint32_t size = sizeof(TV_SplitRequest) + count * sizeof(TV_DeviceKey);
  auto* r = static_cast<TV_SplitRequest*>(TV_MALLOC(size));
  *status = TV_STATUS_NO_MEMORY;
  if (!r) return nullptr;
  memset(r, 0, size);
  memcpy(&r->Mirror.DeviceId, p + kIdAt, 8);
  memcpy(&r->Mirror.DeviceHandle, p + kHandleAt, 2);
  memcpy(&r->Mirror.SubId, p + kSubIdAt, 2);
  memcpy(&r->Mirror.KeyWord, p + kAttributesAt, 4);
  r->NewDevice = TV_CoreDeviceKey;
  r->Count = count;
  r->SplitSpans = Word(p + kSpansAt);
  r->SplitPerSpan = Word(p + kPerSpanAt);
  r->NewDeviceOption = Word(p + kOptionAt);
  for (uint32_t i = 0; i < count; i++) r->Disks[i] = TV_KeyOfHostEntry(p + kEntriesAt + i * kEntryBytes);
  *status = TV_STATUS_SUCCESS;
  return r;
}

void Checked(TV_IOC* command) {
  SplitWork* w = WorkOf(command);
  uint32_t status;
  w->Request = Import(command, &status);
  TV_SplitRequest* r = w->Request;
  const bool explicitSplit = r && Explicit(r);
  if (r && (!TV_FindLogicalForRequest(&r->Mirror, r->Disks, explicitSplit ? r->Count : 0) ||
            TV_LdIsOffline(TV_LdOfHandle(r->Mirror.DeviceHandle)) ||
            (explicitSplit && !ListFits(TV_LdOfHandle(r->Mirror.DeviceHandle), r)))) {
    TV_PRINT("TV_SplitDevice: no mirror to split as asked\n");
    status = TV_STATUS_INVALID_REQUEST;
  }
  if (status != TV_STATUS_SUCCESS) {
    TV_PRINT("TV_SplitDevice: refused, line %d\n", kRefusedReleaseLine);
    End(command, status);
    return;
  }
  command->Callback = Step;
  command->State = kLogs;
  TV_GetIocs(command, &w->Child, 1);
}

void Step(TV_IOC* command) {
  SplitWork* w = WorkOf(command);
  TV_SplitRequest* r = w->Request;
  TV_CoreLogicalDevice* m = Mirror(r);
  switch (command->State) {
    case kLogs: {
      TV_IOC* child = ChildFor(command, kLogsCleared);
      if (!m) {
        TV_ScheduleCallback(child);
        return;
      }
      if (m->pTaskLog) TV_ClearTaskLog(m->Key.DeviceHandle, 1);
      TV_MgmtAimAtArray(child, m);
      child->SgList = TV_SglSegment{};
      child->SgList.EntryCount = 1;
      child->SgList.MemId = TV_Services->CpuMemId;
      child->SgList.Entries[0] = {reinterpret_cast<uint64_t>(w->Sector), kSectorBytes, 0};
      TV_ClearDiskTaskLog(child);
      return;
    }
    case kLogsCleared: {
      w->Child->SgList = TV_SglSegment{};  // the sector buffer is the command's
      TV_IOC* child = ChildFor(command, kDrained);
      if (!m) {
        TV_ScheduleCallback(child);
        return;
      }
      m->TaskFlags &= ~TV_TASKF_DRAIN_TIMED_OUT;  // only this drain's time-out counts
      TV_MgmtAimAtArray(child, m);
      TV_DrainLogicalDevice(child);
      return;
    }
    case kDrained: {
      const uint32_t drain = w->Child->Status;
      TV_IOC* child = ChildFor(command, kWrittenBack);
      if (!m) {
        TV_ScheduleCallback(child);
        return;
      }
      // Requests still in flight would reach a record that is about to be freed.
      const uint32_t outcome = TV_MgmtDrainOutcome(m, drain);
      if (outcome != TV_STATUS_SUCCESS) {
        if (drain != TV_STATUS_NO_MEMORY) TV_MgmtUndrain(m);
        End(command, outcome);
        return;
      }
      m->pDrainIoc = nullptr;
      TV_MgmtAimAtArray(child, m);
      TV_MgmtWriteBackArray(child);
      return;
    }
    case kWrittenBack: {
      TV_IOC* child = ChildFor(command, kSplit);
      r->NewDevice = TV_CoreDeviceKey;
      if (m) r->Mirror.DeviceHandle = m->Key.DeviceHandle;
      r->Result = m ? TV_SplitMirror(r) : 0;
      if (!r->Result && !m) r->Refusal = TV_STATUS_INVALID_REQUEST;
      if (TV_DeviceKeyEqual(&r->NewDevice, &TV_CoreDeviceKey)) {
        TV_ScheduleCallback(child);
        return;
      }
      // The split-off array shows the host a disk of its own.
      const TV_CoreLogicalDevice* n = TV_LdOfHandle(r->NewDevice.DeviceHandle);
      child->DeviceKey = child->Handle = r->NewDevice.DeviceHandle;
      child->Route = 0;
      child->Flags = n && n->Is4K ? TV_IOC_4K : 0;
      child->State = kSplit;
      TV_RenewDiskSignature(child);
      return;
    }
    case kSplit:
      if (w->Child->Status != TV_STATUS_SUCCESS)
        TV_PRINT("TV_SplitDevice: disk signature not renewed, status %d\n", w->Child->Status);
      if (m) {
        TV_LdSelectIoDispatch(m->Key.DeviceHandle);
        TV_ReleaseDrainQueue(m->Key.DeviceHandle);
      }
      if (!r->Result) {
        End(command, r->Refusal);
        return;
      }
      Next(command, kEnd);
      TV_MgmtCommitOnChild(command, w->Child);
      return;
    case kEnd:
      End(command, w->Child->Status);
      return;
    default:
      return;
  }
}

}  // namespace

void TV_SplitDevice(TV_IOC* command) {
  auto* w = static_cast<SplitWork*>(TV_MALLOC(sizeof(SplitWork)));
  uint8_t* sector = w ? static_cast<uint8_t*>(TV_MALLOC(kSectorBytes)) : nullptr;
  if (!sector) {
    if (w) TV_FREE(w);
    command->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(command);
    return;
  }
  memset(w, 0, sizeof *w);
  memset(sector, 0, kSectorBytes);
  w->Sector = sector;
  w->Caller = TV_MgmtParkCaller(command, w, Checked);
  command->State = kChecked;
  command->lockCode = kLockCode;
  TV_GetConfigWriteLock(command, 1);
}

uint32_t TV_SplitMirror(TV_SplitRequest* r) {
  r->Refusal = TV_STATUS_INVALID_REQUEST;
  TV_CoreLogicalDevice* m = TV_LdOfHandle(r->Mirror.DeviceHandle);
  if (!m || m->Level != TV_LEVEL_MIRRORED || m->ElementsPerSpan <= 1 || !m->SpanTable) return 0;
  const uint32_t h = LowestFreeHandle();
  if (!h) {
    r->Refusal = TV_STATUS_NO_HANDLE;
    return 0;
  }
  const bool explicitSplit = Explicit(r);
  if (explicitSplit && !ListFits(m, r)) return 0;
  const uint32_t n = m->SpanCount, e = m->ElementsPerSpan, d = explicitSplit ? r->SplitPerSpan : 1;

  // Which elements of each span K keeps: the listed ones, or the first usable one.
  bool makeN = d < e;
  TV_CoreLogicalDevice* k = PartOf(m, d);
  if (!k) {
    r->Refusal = TV_STATUS_NO_MEMORY;
    return 0;
  }
  uint8_t taken[TV_MAX_ELEMENTS_PER_SPAN];
  for (uint32_t s = 0; s < n; s++) {
    memset(taken, 0, sizeof taken);
    uint32_t usable = 0;
    for (uint32_t x = 0; x < e; x++) usable += !TV_ElementIsMissing(TV_LdElement(m, s, x));
    for (uint32_t j = 0; j < d; j++) {
      uint32_t x = 0;
      if (explicitSplit) {
        x = ElementOnDisk(m, s, r->Disks[s * d + j].DeviceId);
      } else {
        while (x < e && TV_ElementIsMissing(TV_LdElement(m, s, x))) x++;
        if (x == e) x = 0;
      }
      *TV_LdElement(k, s, j) = *TV_LdElement(m, s, x);
      taken[x] = 1;
    }
    if (!explicitSplit && usable < 2) makeN = false;  // the new array would have nothing to read
  }
  k->State = TV_LD_NORMAL;
  k->Level = TV_LEVEL_MIRRORED;
  Shape(k);
  ForgetBitmap(k);
  if (explicitSplit && TV_LdIsOffline(k)) {
    TV_FreeLogicalDevice(k);
    return 0;
  }

  TV_CoreLogicalDevice* nd = makeN ? PartOf(m, e - d) : nullptr;
  if (nd) {
    for (uint32_t s = 0; s < n; s++) {
      uint32_t at = 0;
      for (uint32_t x = 0; x < e && at < e - d; x++) {
        const TV_CoreLogicalElement* y = TV_LdElement(m, s, x);
        bool inK = false;
        for (uint32_t j = 0; j < d && !inK; j++) inK = TV_LdElement(k, s, j)->Key.DeviceId == y->Key.DeviceId;
        if (!inK && y->Key.DeviceId) *TV_LdElement(nd, s, at++) = *y;
      }
    }
    nd->Key.DeviceId = TV_NewLogicalDeviceId();
    nd->Key.DeviceHandle = static_cast<uint16_t>(h);
    if (r->NewDeviceOption) nd->ArrayFlags |= TV_ARRAY_NOT_PRESENTED;
    Shape(nd);
    if (TV_LdIsOffline(nd)) {
      TV_FreeLogicalDevice(nd);
      nd = nullptr;
    }
  }
  // The mirror's bitmap stays with a part that is still a mirror of several copies.
  const bool nKeepsBitmap = nd && nd->ElementsPerSpan > 1;
  if (nd && !nKeepsBitmap) ForgetBitmap(nd);
  if (!nKeepsBitmap) TV_FreeLogicalBitmap(m);
  if (d > 1) TV_SetupLogicalBitmap(k, k->Capacity);

  // K takes the mirror's slot, its held requests and its parity work area.
  k->ParityWorkArea = m->ParityWorkArea;
  m->ParityWorkArea = nullptr;
  k->HeldIoHead = m->HeldIoHead;
  k->HeldIoTail = m->HeldIoTail;
  k->HeldIoCount = m->HeldIoCount;
  k->AsideIoHead = m->AsideIoHead;
  k->AsideIoCount = m->AsideIoCount;
  m->HeldIoHead = m->HeldIoTail = m->AsideIoHead = nullptr;
  m->HeldIoCount = m->AsideIoCount = 0;
  const uint32_t mh = m->Key.DeviceHandle;
  TV_CoreLogicalDeviceTable[mh] = k;
  Validate(k);
  TV_InstallLogicalDeviceDrivers(k);
  TV_LdSelectIoDispatch(mh);
  if (nd) {
    Validate(nd);
    TV_InstallLogicalDeviceDrivers(nd);
    TV_CoreLogicalDeviceTable[h] = nd;
    TV_LdSelectIoDispatch(h);
    r->NewDevice = nd->Key;
  }
  if (nd)
    TV_UserMessageSetArgs(kEventSplit, mh, h, 0, 0, 0, 0, 0, 0);
  else
    TV_UserMessageSetArgs(kEventSplitNoNew, mh, 0, 0, 0, 0, 0, 0, 0);
  TV_SetControllerStatus(4, TV_Services->ControllerStatus);
  if (WithoutRedundancy(k)) TV_DeleteAllSpares(k);
  if (nd && WithoutRedundancy(nd)) TV_DeleteAllSpares(nd);
  TV_PRINT("TV_SplitMirror: array %d split, new array %d\n", mh, nd ? h : 0);
  TV_FreeLogicalDevice(m);
  return 1;
}
