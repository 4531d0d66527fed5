// The disk records after a drive-feature command the controller layer carried out: the feature
// word and write-cache byte of each listed disk follow the subcode (write cache on or off, the
// look-ahead on or off, the status poll, the drive's own default), the changes the drive did not
// already report post their events, and a member disk gets its anchor rewritten so the policy
// outlives a restart. The disks go one after the other on one child.
// States, in the order they run: start (work record, one child) -> next disk: record changed,
// anchor written on the child -> ... -> end (child freed, the caller resumed with the first
// failure, else 1).
#include <cstring>

#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"

namespace {

constexpr uint32_t kSubcodeAt = 32, kCountAt = 36, kEntriesAt = 40, kLedEntriesAt = 56, kEntryBytes = 16;
constexpr uint32_t kHandleInEntry = 8, kSubIdInEntry = 10;
constexpr uint32_t kLedAll = 0x4021;
constexpr uint32_t kReportedCacheOn = 0x400000, kReportedLookAheadOn = 0x1000000;

struct FeatureWork {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  TV_IOC* Child;
  const uint8_t* Block;
  uint32_t Subcode, Count, Next, Status;
};

FeatureWork* WorkOf(TV_IOC* ioc) { return static_cast<FeatureWork*>(ioc->pCallArgs); }

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint16_t Half(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void Post(uint16_t code, const TV_CorePhysicalDevice* disk) { TV_PostDiskEvent(code, disk, 0); }

// The record change of one subcode; the event only where the drive did not already report it.
void Apply(TV_CorePhysicalDevice* disk, uint32_t subcode) {
  uint32_t& c = disk->Features;
  uint8_t& b = disk->DiskWriteCacheFlag;
  switch (subcode) {
    case 0x4000:
      if (!(c & kReportedCacheOn)) Post(1142, disk);
      c = (c & ~0x8u) | 0x1;
      b = static_cast<uint8_t>((b & ~0x4) | 0x3);
      break;
    case 0x4001:
      if (c & kReportedCacheOn) Post(1143, disk);
      c &= ~0x9u;
      b = static_cast<uint8_t>((b & ~0x6) | 0x1);
      break;
    case 0x4002:
      if (!(c & kReportedLookAheadOn)) Post(1144, disk);
      c = (c & ~0x10u) | 0x2;
      break;
    case 0x4003:
      if (c & kReportedLookAheadOn) Post(1145, disk);
      c &= ~0x12u;
      break;
    case 0x401B:
      c |= 0x4;
      break;
    case 0x401C:
      c &= ~0x4u;
      break;
    case 0x4022:
      c |= 0x8;
      b |= 0x5;
      if (disk->DriveFlags & TV_DRIVE_CACHE_DEFAULT_ON) {
        b |= 0x2;
        c |= 0x1;
      } else if (disk->DriveFlags & TV_DRIVE_CACHE_DEFAULT_OFF) {
        b = static_cast<uint8_t>(b & ~0x2);
        c &= ~0x1u;
      }
      TV_PRINT("%s: Cache Policy - p_core_phy_device->DiskWriteCacheFlag -- 0x%x, Features -- 0x%x\n",
               "TV_UpdateDeviceFeature", b, c);
      break;
    default:
      break;
  }
}

void NextDisk(TV_IOC* ioc);

void AnchorWritten(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  FeatureWork* w = WorkOf(ioc);
  if (child->Status != TV_STATUS_SUCCESS && w->Status == TV_STATUS_SUCCESS) w->Status = child->Status;
  NextDisk(ioc);
}

void End(TV_IOC* ioc) {
  FeatureWork* w = WorkOf(ioc);
  TV_FreeIoc(w->Child);
  ioc->Callback = w->SavedCallback;
  ioc->State = w->SavedState;
  ioc->pCallArgs = w->SavedCallArgs;
  ioc->Status = w->Status;
  TV_FREE(w);
  TV_ScheduleCallback(ioc);
}

void NextDisk(TV_IOC* ioc) {
  FeatureWork* w = WorkOf(ioc);
  const uint32_t at = w->Subcode == kLedAll ? kLedEntriesAt : kEntriesAt;
  while (w->Next < w->Count) {
    const uint8_t* entry = w->Block + at + kEntryBytes * w->Next++;
    TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(Half(entry + kHandleInEntry), Half(entry + kSubIdInEntry));
    if (!disk) continue;  // gone since the command: nothing to record
    Apply(disk, w->Subcode);
    if (disk->Type != TV_PHYS_MEMBER) continue;
    TV_IOC* child = w->Child;
    child->pParent = ioc;
    child->DeviceKey = TV_DiskIocKey(disk);
    child->Flags = disk->Is4K == 1 ? TV_IOC_4K : 0;
    child->Status = TV_STATUS_SUCCESS;
    child->Callback = AnchorWritten;
    TV_UpdateMetaData(child);
    return;
  }
  End(ioc);
}

void GotChild(TV_IOC* ioc) { NextDisk(ioc); }

}  // namespace

uint32_t TV_FeatureEntriesFit(const uint8_t* block, uint32_t bytes) {
  if (!block || bytes < kEntriesAt) return 0;
  const uint32_t at = Word(block + kSubcodeAt) == kLedAll ? kLedEntriesAt : kEntriesAt;
  const uint32_t count = Word(block + kCountAt);
  return bytes >= at && count <= (bytes - at) / kEntryBytes;
}

void TV_UpdateDeviceFeature(TV_IOC* ioc) {
  const auto* block = reinterpret_cast<const uint8_t*>(ioc->SgList.Entries[0].Address);
  auto* w = block ? static_cast<FeatureWork*>(TV_MALLOC(sizeof(FeatureWork))) : nullptr;
  if (!w) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  memset(w, 0, sizeof *w);
  w->SavedCallback = ioc->Callback;
  w->SavedState = ioc->State;
  w->SavedCallArgs = ioc->pCallArgs;
  w->Block = block;
  w->Subcode = Word(block + kSubcodeAt);
  // Never past the block the IOC carries, whatever its count says.
  const uint32_t length = ioc->SgList.Entries[0].Length;
  const uint32_t at = w->Subcode == kLedAll ? kLedEntriesAt : kEntriesAt;
  const uint32_t room = length > at ? (length - at) / kEntryBytes : 0;
  w->Count = Word(block + kCountAt) < room ? Word(block + kCountAt) : room;
  w->Status = TV_STATUS_SUCCESS;
  ioc->pCallArgs = w;
  ioc->Callback = GotChild;
  TV_GetIocs(ioc, &w->Child, 1);
}
