// The management entry of a transform (write command 8) and of a copy link (write command 35):
// the command's parameters become a request block, the array's background scan is paused, the
// target layout is built (or the copy pair linked) and the task is handed to the task start.
#include <cstring>

#include "tv/config_store.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_task_private.h"

namespace {

constexpr uint32_t kTransformHeaderBytes = 244;  // the header with room for one new member
constexpr uint32_t kOldEntriesAt = 92, kNewEntriesAt = 156, kEntryBytes = 16;
constexpr uint32_t kOldEntriesRoom = (kNewEntriesAt - kOldEntriesAt) / kEntryBytes;  // four
constexpr uint32_t kSizeQuery = 0x100000u;
const char kName[] = "TV_TransformDevice";

enum : uint32_t { kLocked = 1, kScanned, kScanPaused };

uint32_t Word(const uint8_t* p, uint32_t at) {
  uint32_t v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

// A 16-byte device entry of a command as a device key: the reserved word zero, the flag bit kept.
TV_DeviceKey TV_KeyOfEntry(const uint8_t* entry) {
  TV_DeviceKey key = {};
  memcpy(&key.DeviceId, entry, 8);
  memcpy(&key.DeviceHandle, entry + 8, 2);
  memcpy(&key.SubId, entry + 10, 2);
  key.Reserved = 0;
  uint32_t word;
  memcpy(&word, entry + 12, 4);
  key.KeyWord = (word & ~0xFFu) | (entry[12] & 1u);
  return key;
}

// The request block follows its work record in one allocation; the IOCs carry the request block
// itself (the task start reads it there).
struct alignas(8) TV_TransformRequestWork {
  TV_IOC* Command;
  void* CommandArgs;  // the command's own pCallArgs, back at the end
  uint32_t CopyLink;
  uint32_t Handle;
  uint32_t SizeQuery;
  uint32_t PassStatus;  // the child's status reaches the command unchanged
  uint32_t Linked;      // the copy pair was linked here: a start that fails unlinks it again
  uint32_t PairStatus[2];
};

uint8_t* TV_RequestOf(TV_TransformRequestWork* w) { return reinterpret_cast<uint8_t*>(w + 1); }

TV_TransformRequestWork* TV_WorkOf(TV_IOC* ioc) {
  return reinterpret_cast<TV_TransformRequestWork*>(static_cast<uint8_t*>(ioc->pCallArgs)) - 1;
}

void TV_TransformStep(TV_IOC* child);

// The source (at 0) or target (at 20) id of a copy-link request.
uint64_t TV_CopyId(const uint8_t* request, uint32_t at) {
  uint64_t id;
  memcpy(&id, request + at, sizeof id);
  return id;
}

// A copy whose task did not start: both arrays go back to standing alone, with the task status
// they had before the link.
void TV_UnlinkUnstartedCopy(TV_TransformRequestWork* w) {
  TV_CoreLogicalDevice* pair[] = {TV_TaskDeviceById(TV_CopyId(TV_RequestOf(w), 0)),
                                   TV_TaskDeviceById(TV_CopyId(TV_RequestOf(w), 20))};
  if (pair[0]) TV_CompleteCopyTask(pair[0]->Key.DeviceHandle);
  for (uint32_t i = 0; i < 2; i++)
    if (pair[i]) pair[i]->TaskStatus = w->PairStatus[i];
}

bool TV_CopyNeverRan(TV_TransformRequestWork* w) {
  const TV_CoreLogicalDevice* source = TV_TaskDeviceById(TV_CopyId(TV_RequestOf(w), 0));
  return source && source->TaskStatus == 0 && !source->pTransform && source->TaskMarker != TV_TASK_RUNNING;
}

// A copy writes its target too: a scan region still out there would find the copy's working
// record where its own was, so the target's scan pauses with the source's.
TV_CoreLogicalDevice* TV_CopyTargetOf(TV_TransformRequestWork* w) {
  if (!w->CopyLink) return nullptr;
  TV_CoreLogicalDevice* t = TV_TaskDeviceById(TV_CopyId(TV_RequestOf(w), 20));
  return t && t != TV_LdOfHandle(w->Handle) && !(t->ArrayFlags & TV_ARRAY_NO_SCAN) ? t : nullptr;
}

void TV_TransformFinish(TV_IOC* child) {
  TV_TransformRequestWork* w = TV_WorkOf(child);
  TV_IOC* command = w->Command;
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  command->Status =
      child->Status == TV_STATUS_TASK_STARTED && !w->PassStatus ? TV_STATUS_SUCCESS : child->Status;
  // Without the wait-for-end mark a failure here is a start that failed; with it the status may
  // be the task's own end, which keeps the link as the engine left it, unless the task never ran.
  if (w->Linked && command->Status != TV_STATUS_SUCCESS &&
      (!(child->Flags2 & TV_IOC2_WAIT_FOR_END) || TV_CopyNeverRan(w)))
    TV_UnlinkUnstartedCopy(w);
  if (!(child->Flags2 & TV_IOC2_WAIT_FOR_END))
    TV_ReleaseConfigWriteLock(child, 447);
  else if (pConfigWriteLockOwner && TV_IsConfigWriteLockOwner(child))
    TV_ReleaseConfigWriteLock(child, 440);
  TV_ClearBasPause(w->Handle);
  if (const TV_CoreLogicalDevice* target = TV_CopyTargetOf(w)) TV_ClearBasPause(target->Key.DeviceHandle);
  command->pCallArgs = w->CommandArgs;
  TV_FREE(w);
  child->pCallArgs = nullptr;
  TV_FreeIoc(child);
  TV_ScheduleCallback(command);
}

void TV_Finish(TV_IOC* child, uint32_t status) {
  child->Status = status;
  TV_TransformFinish(child);
}

// The copy pair: two arrays that exist, differ, are usable and run no task.
uint32_t TV_CopyLinkAllowed(const uint8_t* request) {
  TV_CoreLogicalDevice* a = TV_TaskDeviceById(TV_CopyId(request, 0));
  TV_CoreLogicalDevice* b = TV_TaskDeviceById(TV_CopyId(request, 20));
  if (!a || !b || a == b) return 0;
  const TV_CoreLogicalDevice* const pair[] = {a, b};
  for (const TV_CoreLogicalDevice* d : pair) {
    if (TV_LdIsOffline(d) || d->TaskMarker == TV_TASK_RUNNING || d->TaskKind ||
        (d->TaskStatus == TV_TASK_FAILED && d->TransformPartner))
      return 0;
  }
  return 1;
}

void TV_StartTheTask(TV_IOC* child) {
  TV_TransformRequestWork* w = TV_WorkOf(child);
  if (w->CopyLink) {
    const TV_CoreLogicalDevice* source = TV_TaskDeviceById(TV_CopyId(TV_RequestOf(w), 0));
    const TV_CoreLogicalDevice* target = TV_TaskDeviceById(TV_CopyId(TV_RequestOf(w), 20));
    w->PairStatus[0] = source ? source->TaskStatus : 0;
    w->PairStatus[1] = target ? target->TaskStatus : 0;
    const uint32_t status =
        TV_CopyLinkAllowed(TV_RequestOf(w)) ? TV_StartCopyLink(TV_RequestOf(w)) : TV_STATUS_FAILED;
    if (status != TV_STATUS_SUCCESS) {
      TV_Finish(child, status);
      return;
    }
    w->Linked = 1;
    // The pair has no task status until its task runs: one still 0 at the end says it never did.
    if (TV_CoreLogicalDevice* linked = TV_TaskDeviceById(TV_CopyId(TV_RequestOf(w), 0))) linked->TaskStatus = 0;
  } else {
    uint32_t status = TV_CheckTaskAllowed(child);
    void* reply = reinterpret_cast<uint8_t*>(w->Command->SgList.Entries[0].Address) + TV_CONFIG_PARAMETERS_OFFSET;
    if (status == TV_STATUS_SUCCESS && w->SizeQuery) status = TV_CalculateTransformMaxSize(TV_RequestOf(w), reply);
    if (status == TV_STATUS_SUCCESS && !w->SizeQuery) status = TV_CreateTransformRaidArray(TV_RequestOf(w));
    if (status != TV_STATUS_SUCCESS || w->SizeQuery) {
      w->PassStatus = 1;  // 49 here is a request that changes nothing, not a started task
      TV_Finish(child, status);
      return;
    }
    TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
    TV_CoreLogicalDevice* t = d ? d->TransformPartner : nullptr;
    if (t && TV_LdIsRedundant(t)) TV_CleanBitmapRange(t, 0, t->Capacity);
  }
  child->RequestKind = static_cast<uint16_t>(w->CopyLink ? TV_REQUEST_COPY_LINK : TV_REQUEST_TRANSFORM);
  child->Callback = TV_TransformFinish;
  TV_SetupTransform(child);
}

void TV_PauseScan(TV_IOC* child) {
  TV_TransformRequestWork* w = TV_WorkOf(child);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
  bool visited = false;
  if (!d || (d->ArrayFlags & TV_ARRAY_NO_SCAN)) {
    TV_PRINT("%s: WARNING: no logical device to pause BAS\n", kName);
  } else {
    if (!(d->TaskFlags & TV_TASKF_SCAN_PAUSE) && !w->SizeQuery)
      TV_PostEvent(TV_Services->ControllerStatus, 1154, w->Handle, 0, 0, 0, 0, 0, 0, 0);
    d->TaskFlags |= TV_TASKF_SCAN_PAUSE;
    TV_PRINT("%s: Pausing BAS on Logical Device %p:%d -- 0x%I64x\n", kName, d, w->Handle, d->ArrayScanStart);
    visited = d->TaskMarker == TV_TASK_SCAN_RUNNING;
  }
  if (TV_CoreLogicalDevice* target = TV_CopyTargetOf(w)) {
    target->TaskFlags |= TV_TASKF_SCAN_PAUSE;
    visited |= target->TaskMarker == TV_TASK_SCAN_RUNNING;
  }
  if (visited) {
    TV_PRINT("%s: Logical Device %d - waiting for BAS to finish\n", kName, w->Handle);
    child->State = kScanPaused;
    child->Callback = TV_TransformStep;
    TV_ScheduleDelay(child, 250);
    return;
  }
  TV_StartTheTask(child);
}

void TV_TransformStep(TV_IOC* child) {
  switch (child->State) {
    case kLocked:
      child->State = kScanned;
      child->Callback = TV_TransformStep;
      TV_ScanDisk(child);
      return;
    default:
      TV_PauseScan(child);
  }
}

void TV_TransformGranted(TV_IOC* command) {
  TV_IOC* child = command->pGrantedIoc[1];
  command->pGrantedIoc[1] = nullptr;
  command->Callback = command->SavedCallback;
  command->State = command->SavedState;
  TV_TransformRequestWork* w = TV_WorkOf(command);
  command->pCallArgs = w->CommandArgs;
  child->pParent = command;
  child->pCallArgs = TV_RequestOf(w);
  child->DeviceKey = child->Handle = static_cast<uint16_t>(w->Handle);
  child->Flags2 = command->Flags2 & TV_IOC2_WAIT_FOR_END;
  child->LockHandle = command->LockHandle;
  child->Status = TV_STATUS_SUCCESS;
  child->lockCode = 167;
  child->State = kLocked;
  child->Callback = TV_TransformStep;
  TV_GetConfigWriteLock(child, 0);
}

// Bytes of the request block; 0 when a transform's entries do not lie inside the written block.
uint32_t TV_RequestBytes(const uint8_t* block, uint32_t received, bool copyLink) {
  if (copyLink) return 64;
  if (received < kNewEntriesAt) return 0;
  const uint32_t members = Word(block, 52);
  if (members > (received - kNewEntriesAt) / kEntryBytes) return 0;
  return kTransformHeaderBytes + 20 * members;
}

void TV_CopyLinkRequest(uint8_t* request, const uint8_t* block) {
  memset(request, 0, 64);
  const TV_DeviceKey source = TV_KeyOfEntry(block + 32), target = TV_KeyOfEntry(block + 48);
  memcpy(request, &source, 20);
  memcpy(request + 20, &target, 20);
  memcpy(request + 40, block + 64, 24);  // region start and length, link flags, priority
}

}  // namespace

void TV_CopyTransformRequest(void* request, const void* parameters) {
  auto* r = static_cast<uint8_t*>(request);
  const auto* p = static_cast<const uint8_t*>(parameters);  // byte n is the command's byte n + 32
  const uint32_t members = Word(p, 20), old = Word(p, 24);
  memset(r, 0, kTransformHeaderBytes + 20 * members);
  memcpy(r, p, 4);                                   // new level
  const TV_DeviceKey device = TV_KeyOfEntry(p + 4);  // the array to transform
  memcpy(r + 4, &device, 20);
  memcpy(r + 24, p + 20, 40);  // member counts, flags, size, shape, protect level, read element, priority
  for (uint32_t i = 0; i < old && i < kOldEntriesRoom; i++) {
    const TV_DeviceKey key = TV_KeyOfEntry(p + kOldEntriesAt - 32 + kEntryBytes * i);
    memcpy(r + 64 + 20 * i, &key, 20);
  }
  for (uint32_t i = 0; i < members; i++) {
    const TV_DeviceKey key = TV_KeyOfEntry(p + kNewEntriesAt - 32 + kEntryBytes * i);
    memcpy(r + 224 + 20 * i, &key, 20);
  }
}

void TV_TransformDevice(TV_IOC* command) {
  const auto* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
  const TV_IOC* carrier = command->pParent;
  const uint32_t received =
      carrier ? carrier->SectorCount * ((carrier->Flags & TV_IOC_4K) ? 4096u : 512u) : TV_CONFIG_COMMAND_BYTES;
  const bool copyLink = Word(block, 0) == TV_CMD_TRANSFORM_DEVICE_ONLINE;
  const uint32_t bytes = TV_RequestBytes(block, received, copyLink);
  auto* w = bytes ? static_cast<TV_TransformRequestWork*>(TV_MALLOC(sizeof(TV_TransformRequestWork) + bytes)) : nullptr;
  if (!w) {
    command->Status = bytes ? TV_STATUS_NO_MEMORY : TV_STATUS_INVALID_REQUEST;
    TV_ScheduleCallback(command);
    return;
  }
  uint8_t* request = TV_RequestOf(w);
  if (copyLink)
    TV_CopyLinkRequest(request, block);
  else
    TV_CopyTransformRequest(request, block + TV_CONFIG_PARAMETERS_OFFSET);
  uint16_t handle;
  memcpy(&handle, request + (copyLink ? 8 : 12), sizeof handle);
  if (copyLink) {
    // The pair is named by ids: the task runs on the source the id names, whatever handle came.
    uint64_t sourceId;
    memcpy(&sourceId, request, sizeof sourceId);
    if (const uint64_t found = TV_FindLogicalHandleById(sourceId)) handle = static_cast<uint16_t>(found);
  }
  *w = {command, command->pCallArgs, copyLink ? 1u : 0u, handle,
        !copyLink && (Word(request, 32) & kSizeQuery) ? 1u : 0u, 0u, 0u, {0u, 0u}};
  command->pCallArgs = request;
  command->SavedCallback = command->Callback;
  command->SavedState = command->State;
  command->Callback = TV_TransformGranted;
  TV_GetIocs(command, &command->pGrantedIoc[1], 1);
}
