// Spares: dedicated spares in an array's spare table (added, removed one by one or all at once),
// global spares as a mark on the disk record with its anchor sector rewritten, the write cache of a
// new dedicated spare set like the array's members, and the membership queries of the spare code.
#include <cstring>

#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/events.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

constexpr uint32_t kCountAt = 24, kHandleAt = 12;

bool IsCoreKey(const TV_DeviceKey& key) { return TV_DeviceKeyEqual(&key, &TV_CoreDeviceKey) != 0; }

uint32_t RequestWord(const uint8_t* request, uint32_t at) {
  uint32_t v;
  memcpy(&v, request + at, sizeof v);
  return v;
}

const TV_DeviceKey* RequestKeys(const uint8_t* request) {
  return reinterpret_cast<const TV_DeviceKey*>(request + TV_MANAGE_REQUEST_HEADER);
}

TV_CoreLogicalDevice* DeviceOfRequest(const uint8_t* request) {
  uint16_t handle;
  memcpy(&handle, request + kHandleAt, sizeof handle);
  return TV_LdOfHandle(handle);
}

// The first disk record with that id (records of other disks may share a handle).
TV_CorePhysicalDevice* DiskWithId(uint64_t id) {
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
       disk = disk->Next, walked++)
    if (disk->DeviceId == id) return disk;
  return nullptr;
}

// Removes table position i, keeping the order; the freed last position names no disk.
void RemoveAt(TV_CoreLogicalDevice* d, uint32_t i, uint32_t postEvent) {
  if (postEvent)
    if (const TV_CorePhysicalDevice* disk = DiskWithId(d->SpareTable[i].DeviceId))
      TV_PostDiskEvent(TV_EVENT_SPARE_REMOVED, disk, d->Key.DeviceHandle);
  for (uint32_t k = i + 1; k < d->SpareCount; k++) d->SpareTable[k - 1] = d->SpareTable[k];
  d->SpareTable[d->SpareCount - 1] = TV_CoreDeviceKey;
  d->SpareCount--;
}

// The position of the spare with the key's id, or the count when none.
uint32_t SpareIndexOf(const TV_CoreLogicalDevice* d, uint64_t id) {
  for (uint32_t i = 0; i < d->SpareCount; i++)
    if (d->SpareTable[i].DeviceId == id && !IsCoreKey(d->SpareTable[i])) return i;
  return d->SpareCount;
}

void Resume(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  TV_ScheduleCallback(ioc);
}

}  // namespace

// The controller and port digits follow the model and serial in the identity text.
void TV_PostDiskEvent(uint16_t code, const TV_CorePhysicalDevice* disk, uint32_t third) {
  TV_PostEvent(TV_Services->ControllerStatus, code, TV_LocationDigit(disk->IdentityText[60]),
               TV_LocationDigit(disk->IdentityText[61]), third, 0, 0, 0, 0, 0);
}

// ---- Membership queries -----------------------------------------------------------------------

uint32_t TV_IsMemberDevice(const TV_CoreLogicalDevice* d, const TV_DeviceKey* key) {
  if (!d || !key || key->DeviceId == 0) return 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (x && x->Key.DeviceId == key->DeviceId && !IsCoreKey(x->Key)) return 1;
    }
  return 0;
}

uint32_t TV_LdHasElementHandle(const TV_CoreLogicalDevice* d, const TV_DeviceKey* key) {
  if (!d || !key) return 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (x && x->Key.DeviceHandle == key->DeviceHandle && x->Key.SubId == key->SubId && !IsCoreKey(x->Key)) return 1;
    }
  return 0;
}

namespace {
template <typename Size>
uint64_t FirstNonZero(TV_CoreLogicalDevice* d, Size size) {
  for (uint32_t s = 0; d && s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (x && size(*x)) return size(*x);
    }
  return 0;
}
}  // namespace

uint64_t TV_GetFirstElementSize(TV_CoreLogicalDevice* d) {
  return FirstNonZero(d, [](const TV_CoreLogicalElement& x) { return x.RegionSize; });
}

uint64_t TV_GetFirstElementDataSize(TV_CoreLogicalDevice* d) {
  return FirstNonZero(d, [](const TV_CoreLogicalElement& x) { return x.DataSize; });
}

uint32_t TV_RemoveMemberDisk(TV_CoreLogicalDevice* d, const TV_DeviceKey* key) {
  if (!d || !key) return 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (!x || x->Key.DeviceId != key->DeviceId || IsCoreKey(x->Key)) continue;
      x->Key = TV_CoreDeviceKey;
      x->RegionStart = x->RegionSize = x->DataStart = x->DataSize = 0;
      x->Flags |= TV_ELEMENT_OFFLINE;
      return 1;
    }
  return 0;
}

// ---- Write cache of a new dedicated spare ------------------------------------------------------

uint32_t TV_FindAndUpdatePDWriteCacheForDHS(const TV_CoreLogicalDevice* d, const TV_DeviceKey* spare) {
  const TV_CorePhysicalDevice* reference = nullptr;
  for (uint32_t s = 0; d && s < d->SpanCount && !reference; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan && !reference; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (!x || x->Key.DeviceId == 0 || IsCoreKey(x->Key) || (x->Flags & (TV_ELEMENT_MISSING_MASK))) continue;
      const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(x->Key.DeviceHandle, x->Key.SubId);
      if (disk && disk->State == TV_PHYS_ONLINE) reference = disk;
    }
  // Without a live member there is nothing to match: the spare is refused.
  if (!reference || !spare) return 0;
  const uint8_t w = reference->DiskWriteCacheFlag;
  uint32_t value, keep = 0;
  if (w & TV_DISK_CACHE_FOLLOWS_DEFAULT) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(spare->DeviceHandle, spare->SubId);
    const uint32_t drive = disk ? disk->DriveFlags : 0;
    if (drive & TV_DRIVE_CACHE_DEFAULT_ON)
      value = TV_WRITE_CACHE_ENABLE;
    else if (drive & TV_DRIVE_CACHE_DEFAULT_OFF)
      value = TV_WRITE_CACHE_DISABLE;
    else
      return 0;
    keep = 1;
  } else {
    value = (w & TV_DISK_CACHE_ON) ? TV_WRITE_CACHE_ENABLE : TV_WRITE_CACHE_DISABLE;
  }
  const uint32_t result = TV_UpdateDiskWriteCachePolicy(spare, value, keep);
  if (result == TV_STATUS_SUCCESS) return 1;
  TV_PRINT("%s: TV_UpdateDiskWriteCachePolicy method returned Failure. Failure Code = %d\n",
           "TV_FindAndUpdatePDWriteCacheForDHS", result);
  return 0;
}

// ---- Dedicated spares ---------------------------------------------------------------------------

namespace {

// Runs `each` (device, key) over the request's entries: 1 when one of them did its work, else 3;
// 29 without the device, 48 without a request.
template <typename Each>
void ForEachEntry(TV_IOC* ioc, Each each) {
  const auto* request = static_cast<const uint8_t*>(ioc->pCallArgs);
  TV_CoreLogicalDevice* d = request ? DeviceOfRequest(request) : nullptr;
  if (!d) {
    Resume(ioc, request ? TV_STATUS_REFUSED : TV_STATUS_NO_MEMORY);
    return;
  }
  const uint32_t count = RequestWord(request, kCountAt);
  uint32_t done = 0;
  for (uint32_t i = 0; i < count; i++) done += each(d, RequestKeys(request)[i]) ? 1 : 0;
  Resume(ioc, done ? TV_STATUS_SUCCESS : TV_STATUS_FAILED);
}

bool AddOneSpare(TV_CoreLogicalDevice* d, const TV_DeviceKey& a) {
  const TV_CorePhysicalDevice* disk = DiskWithId(a.DeviceId);
  if (!disk || disk->State == TV_PHYS_SMART_ERROR || IsCoreKey(a)) return false;
  if (disk->State != TV_PHYS_ONLINE || disk->Type != TV_PHYS_MEMBER || d->SpareCount >= d->SpareCapacity) return false;
  if (TV_IsMemberDevice(d, &a)) return false;
  for (uint32_t s = 0; s < d->SpareCount; s++)
    if (TV_DeviceKeyEqual(&d->SpareTable[s], &a)) return true;  // already a spare: done, not twice
  if (!(disk->DriveFlags & TV_DRIVE_CACHE_FIXED) && !TV_FindAndUpdatePDWriteCacheForDHS(d, &a)) {
    TV_PRINT("%s: Set Physical Disk Write Cache Failed while assigning DHS to VD \n", "TV_AddSpare");
    return false;
  }
  TV_DeviceKey entry = a;
  entry.Reserved = 0;
  d->SpareTable[d->SpareCount++] = entry;
  TV_PostDiskEvent(TV_EVENT_SPARE_ADDED, disk, d->Key.DeviceHandle);
  return true;
}

}  // namespace

void TV_AddSpare(TV_IOC* ioc) { ForEachEntry(ioc, AddOneSpare); }

void TV_DeleteSpares(TV_IOC* ioc) {
  ForEachEntry(ioc, [](TV_CoreLogicalDevice* d, const TV_DeviceKey& key) { return TV_DeleteSpareEntry(d, &key, 1) != 0; });
}

uint32_t TV_DeleteSpareEntry(TV_CoreLogicalDevice* d, const TV_DeviceKey* key, uint32_t postEvent) {
  if (!d || !key || !d->SpareTable) return 0;
  const uint32_t i = SpareIndexOf(d, key->DeviceId);
  if (i >= d->SpareCount) return 0;
  RemoveAt(d, i, postEvent);
  return 1;
}

void TV_DeleteAllSpares(TV_CoreLogicalDevice* d) {
  if (!d || !d->SpareTable) return;
  const uint32_t rounds = d->SpareCount;
  uint32_t at = 0;
  for (uint32_t r = 0; r < rounds && at < d->SpareCount; r++) {
    if (IsCoreKey(d->SpareTable[at])) {
      at++;
      continue;
    }
    RemoveAt(d, at, 1);
  }
}

// ---- Global spares ------------------------------------------------------------------------------

namespace {

// Marks (set) or unmarks every record with the entry's id; the walk's status.
uint32_t WalkGlobalSpare(const TV_DeviceKey* entry, bool set) {
  if (!entry || entry->DeviceId == 0) return TV_STATUS_REFUSED;
  bool met = false;
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
       disk = disk->Next, walked++) {
    if (disk->DeviceId != entry->DeviceId) continue;
    if (disk->State == TV_PHYS_OFFLINE) return TV_STATUS_OFFLINE;
    if (disk->State == 0) return TV_STATUS_NO_STATE;
    if (disk->Type != TV_PHYS_MEMBER) return TV_STATUS_NOT_MEMBER_DISK;
    const bool marked = (disk->Marks & TV_PHYS_MARK_GLOBAL_SPARE) != 0;
    if (marked == set) {
      met = true;
      continue;
    }
    TV_PostDiskEvent(set ? TV_EVENT_GLOBAL_SPARE_SET : TV_EVENT_GLOBAL_SPARE_CLEARED, disk, 0);
    if (set)
      disk->Marks |= TV_PHYS_MARK_GLOBAL_SPARE;
    else
      disk->Marks &= ~TV_PHYS_MARK_GLOBAL_SPARE;
    return TV_STATUS_SUCCESS;
  }
  return met ? TV_STATUS_SUCCESS : TV_STATUS_REFUSED;
}

// The anchors of the disks the command reached are rewritten, one child each.
struct GlobalSpareWork {
  uint32_t Count;
  TV_IOC** Children;  // Count IOCs, then the Count disks they write
  void* Request;
  uint32_t Status;  // the command's outcome, passed on once the anchors are written
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
};

void AnchorsWritten(TV_IOC* ioc) {
  auto* w = static_cast<GlobalSpareWork*>(ioc->pCallArgs);
  TV_CountGlobalSpares();
  ioc->Status = w->Status;
  ioc->Callback = w->SavedCallback;
  ioc->State = w->SavedState;
  ioc->pCallArgs = w->Request;
  TV_FREE(w->Children);
  TV_FREE(w);
  TV_ScheduleCallback(ioc);
}

void AnchorDone(TV_IOC* child) {
  TV_IOC* parent = child->pParent;
  if (child->Status != TV_STATUS_SUCCESS)
    TV_PRINT("TV_ManageGlobalSpare: anchor write failed, status %d\n", child->Status);
  TV_FreeIoc(child);
  if (++parent->ChildrenCompletedIo < parent->ExpectedChildren) return;
  AnchorsWritten(parent);
}

void ChildrenGranted(TV_IOC* ioc) {
  auto* w = static_cast<GlobalSpareWork*>(ioc->pCallArgs);
  ioc->ExpectedChildren = w->Count;
  ioc->ChildrenCompletedIo = 0;
  for (uint32_t i = 0; i < w->Count; i++) {
    TV_IOC* child = w->Children[i];
    const auto* disk = reinterpret_cast<const TV_CorePhysicalDevice*>(w->Children[w->Count + i]);
    child->pParent = ioc;
    child->DeviceKey = TV_DiskIocKey(disk);
    child->Flags = disk->Is4K ? TV_IOC_4K : 0;
    child->PathFlags = 0;
    child->Status = TV_STATUS_SUCCESS;
    child->Callback = AnchorDone;
    TV_UpdateMetaData(child);
  }
}

// Rewrites the anchors of the n disks (the mark of each one as it now is), then resumes the IOC
// with the status given and its call arguments back.
void RewriteAnchors(TV_IOC* ioc, GlobalSpareWork* w, TV_IOC** children, TV_CorePhysicalDevice** disks, uint32_t n,
                    void* request, uint32_t status) {
  for (uint32_t k = 0; k < n; k++) children[n + k] = reinterpret_cast<TV_IOC*>(disks[k]);
  *w = {n, children, request, status, ioc->Callback, ioc->State};
  ioc->pCallArgs = w;
  if (n == 0) {
    AnchorsWritten(ioc);
    return;
  }
  ioc->Callback = ChildrenGranted;
  TV_GetIocs(ioc, children, n);
}

}  // namespace

uint32_t TV_SetGlobalSpare(const TV_DeviceKey* entry) { return WalkGlobalSpare(entry, true); }
uint32_t TV_ClearGlobalSpare(const TV_DeviceKey* entry) { return WalkGlobalSpare(entry, false); }

void TV_ManageGlobalSpare(TV_IOC* ioc) {
  auto* request = static_cast<uint8_t*>(ioc->pCallArgs);
  if (!request) {
    Resume(ioc, TV_STATUS_NO_MEMORY);
    return;
  }
  const uint32_t code = RequestWord(request, 0), count = RequestWord(request, kCountAt);
  const TV_DeviceKey* keys = RequestKeys(request);
  if (count == 0) {
    Resume(ioc, TV_STATUS_INVALID_REQUEST);
    return;
  }
  if (code == TV_SPARE_ASSIGN && TV_AnyDeviceHasSmartError(keys, count)) {
    TV_PRINT("TV_ManageGlobalSpare: Error - devices have smart error\n");
    Resume(ioc, TV_STATUS_SMART_ERROR);
    return;
  }
  // Every entry the walk reached gets its anchor rewritten, also when a later one fails: the marks
  // in memory and on disk stay the same.
  uint32_t status = TV_STATUS_SUCCESS, reached = 0;
  for (; reached < count; reached++) {
    const uint32_t result = code == TV_SPARE_ASSIGN   ? TV_SetGlobalSpare(&keys[reached])
                            : code == TV_SPARE_REMOVE ? TV_ClearGlobalSpare(&keys[reached])
                                                      : TV_STATUS_SUCCESS;
    if (result != TV_STATUS_SUCCESS) {
      status = result;
      break;
    }
  }
  auto* w = static_cast<GlobalSpareWork*>(TV_MALLOC(sizeof(GlobalSpareWork)));
  auto** children = w ? static_cast<TV_IOC**>(TV_MALLOC(sizeof(TV_IOC*) * 2 * (reached + 1))) : nullptr;
  if (!children) {
    if (w) TV_FREE(w);
    TV_CountGlobalSpares();
    Resume(ioc, TV_STATUS_NO_MEMORY);
    return;
  }
  // Each disk once, however often the list names it.
  TV_CorePhysicalDevice** disks = reinterpret_cast<TV_CorePhysicalDevice**>(children + reached + 1);
  uint32_t n = 0;
  for (uint32_t i = 0; i < reached; i++) {
    TV_CorePhysicalDevice* disk = DiskWithId(keys[i].DeviceId);
    bool seen = !disk;
    for (uint32_t k = 0; k < n && !seen; k++) seen = disks[k] == disk;
    if (!seen) disks[n++] = disk;
  }
  RewriteAnchors(ioc, w, children, disks, n, request, status);
}

void TV_RetireUsedGlobalSpares(TV_IOC* ioc) {
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0x7FFF));
  uint32_t elements = 0;
  for (uint32_t s = 0; d && d->SpanTable && s < d->SpanCount; s++) elements += d->ElementsPerSpan;
  auto* w = elements ? static_cast<GlobalSpareWork*>(TV_MALLOC(sizeof(GlobalSpareWork))) : nullptr;
  auto** children = w ? static_cast<TV_IOC**>(TV_MALLOC(sizeof(TV_IOC*) * 2 * (elements + 1))) : nullptr;
  if (!children) {
    if (w) TV_FREE(w);
    TV_ScheduleCallback(ioc);  // nothing to retire, or no memory: the marks stay as they were
    return;
  }
  TV_CorePhysicalDevice** disks = reinterpret_cast<TV_CorePhysicalDevice**>(children + elements + 1);
  uint32_t n = 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_DeviceKey& key = d->SpanTable[s][e].Key;
      if (!key.DeviceId || TV_DeviceKeyEqual(&key, &TV_CoreDeviceKey)) continue;
      TV_CorePhysicalDevice* disk = DiskWithId(key.DeviceId);
      if (!disk || !(disk->Marks & TV_PHYS_MARK_GLOBAL_SPARE)) continue;
      if (TV_ClearGlobalSpare(&key) == TV_STATUS_SUCCESS) disks[n++] = disk;
    }
  RewriteAnchors(ioc, w, children, disks, n, ioc->pCallArgs, ioc->Status);
}
