// The change check that follows every configuration read: which member disks went missing,
// appeared or moved since the configuration was written, and how far the arrays changed. The
// change level it leaves decides whether array management holds further configuration changes.
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/os_services.h"

// Matches the disks of the configuration's list with those of the main list by DeviceId, and the
// arrays of a packet snapshot with the installed ones. One walk over the disk lists serves two
// purposes: it counts the differences and, given cursors, also writes them out as records.
// TV_CheckConfigChange runs both comparisons and reduces them to a single level, and a level that
// reaches the limit in TV_Services sets the hold. A check uses up the array snapshot, so it has to
// be filled again before the next check can compare arrays.
TV_CorePhysicalDevice* TV_ConfigPhysicalDeviceList;
TV_CoreLogicalDevice* TV_PacketArraySnapshot[TV_MAX_LOGICAL_DEVICES];
uint32_t TV_ConfigChangeLevel;
uint32_t TV_ConfigChangeHold;

// Member records of the main list: at most its count.
static const TV_CorePhysicalDevice* TV_NextKnownMember(const TV_CorePhysicalDevice* disk, uint32_t* walked) {
  // The counter also goes up for records of other types, and callers pass the same counter back
  // with disk->Next, so a whole walk visits at most Count records, wherever the Next chain leads.
  for (; disk && *walked < TV_PhysicalDeviceList.Count; disk = disk->Next) {
    ++*walked;
    if (disk->Type == TV_PHYS_MEMBER) return disk;
  }
  return nullptr;
}

static const TV_CorePhysicalDevice* TV_FindKnownMember(uint64_t deviceId) {
  uint32_t walked = 0;
  for (const TV_CorePhysicalDevice* disk = TV_NextKnownMember(TV_PhysicalDeviceList.pHead, &walked); disk;
       disk = TV_NextKnownMember(disk->Next, &walked)) {
    if (disk->DeviceId == deviceId) return disk;
  }
  return nullptr;
}

static const TV_CorePhysicalDevice* TV_FindConfiguredMember(uint64_t deviceId) {
  for (const TV_CorePhysicalDevice* disk = TV_ConfigPhysicalDeviceList; disk; disk = disk->Next) {
    if (disk->Type == TV_PHYS_MEMBER && disk->DeviceId == deviceId) return disk;
  }
  return nullptr;
}

// A disk without a configuration record gives 0 here, because it counts as new and not as moved.
static uint32_t TV_DiskMoved(const TV_CorePhysicalDevice* known, const TV_CorePhysicalDevice* configured) {
  return configured && (configured->DeviceHandle != known->DeviceHandle || configured->SubId != known->SubId);
}

struct TV_ChangeCounts {
  uint32_t Missing, New, Moved;
};

static void TV_WriteChangeEntry(TV_PhysicalDeviceRecord** cursor, const TV_CorePhysicalDevice* disk) {
  // A null cursor means a counting pass, which writes nothing. Otherwise the caller's cursor moves
  // on one entry, so the next call continues behind this one.
  if (!cursor) return;
  TV_PhysicalDeviceRecord* entry = (*cursor)++;
  entry->Kind = TV_RECORD_KIND_PHYSICAL;
  entry->DeviceId = disk->DeviceId;
  entry->DeviceHandle = disk->DeviceHandle;
  entry->SubId = disk->SubId;
  entry->DeviceFlagByte = disk->DeviceFlagByte;
  entry->DeviceFlagByte2 = disk->DeviceFlagByte2;
  entry->PreviousDeviceHandle = disk->PreviousDeviceKey.DeviceHandle;
  entry->PreviousSubId = disk->PreviousDeviceKey.SubId;
  entry->Capacity = disk->Capacity;
  entry->Type = disk->Type;
  entry->Presence = disk->Presence;
  entry->Marks = disk->Marks;
}

// One pass over both lists; with entry cursors it also writes the entries of each kind.
static TV_ChangeCounts TV_WalkChanges(TV_PhysicalDeviceRecord** missing, TV_PhysicalDeviceRecord** added,
                                      TV_PhysicalDeviceRecord** moved) {
  // Example: with A and B configured, and B at another handle plus C in the main list, A is
  // missing, B is moved and C is new, so each count is 1.
  TV_ChangeCounts counts = {0, 0, 0};
  for (const TV_CorePhysicalDevice* disk = TV_ConfigPhysicalDeviceList; disk; disk = disk->Next) {
    if (disk->Type != TV_PHYS_MEMBER || TV_FindKnownMember(disk->DeviceId)) continue;
    counts.Missing++;
    if (missing) TV_PRINT("TV_BuildChangePhysicalDeviceList: missing device: ID = %I64x\n", disk->DeviceId);
    TV_WriteChangeEntry(missing, disk);
  }
  uint32_t walked = 0;
  for (const TV_CorePhysicalDevice* disk = TV_NextKnownMember(TV_PhysicalDeviceList.pHead, &walked); disk;
       disk = TV_NextKnownMember(disk->Next, &walked)) {
    const TV_CorePhysicalDevice* configured = TV_FindConfiguredMember(disk->DeviceId);
    if (!configured) {
      counts.New++;
      TV_WriteChangeEntry(added, disk);
    } else if (TV_DiskMoved(disk, configured)) {
      counts.Moved++;
      // The entry is made from the configuration's record, so it carries the handle and SubId the
      // disk had then, not the ones it has now.
      TV_WriteChangeEntry(moved, configured);
    }
  }
  return counts;
}

uint32_t TV_CountChangedPhysicalDevices(void) {
  TV_ChangeCounts counts = TV_WalkChanges(nullptr, nullptr, nullptr);
  return counts.Missing + counts.New + counts.Moved;
}

void TV_BuildChangePhysicalDeviceList(void* buffer) {
  // The counts must be known before the groups can be placed. Both lists must stay unchanged until
  // the second walk is over, or its entries would no longer fit the places worked out here. The
  // buffer must hold the whole total, as all of it is zeroed first.
  TV_ChangeCounts counts = TV_WalkChanges(nullptr, nullptr, nullptr);
  const uint32_t entries = counts.Missing + counts.New + counts.Moved;
  const uint32_t total = TV_PHYSICAL_RECORD_FULL_BYTES * entries + 272;
  TV_Services->OsMemZero(buffer, TV_CoreMemId, total);
  auto* header = static_cast<TV_ChangeListHeader*>(buffer);
  auto* first = reinterpret_cast<TV_PhysicalDeviceRecord*>(header + 1);
  TV_PhysicalDeviceRecord* missing = first;
  // The groups lie back to back: with 2 missing, 1 new and 3 moved disks, the missing ones take
  // indexes 0 and 1, the new one 2 and the moved ones 3 to 5.
  TV_PhysicalDeviceRecord* added = first + counts.Missing;
  TV_PhysicalDeviceRecord* moved = added + counts.New;
  TV_WalkChanges(&missing, &added, &moved);
  header->TotalSize = total;
  header->MissingCount = counts.Missing;
  header->NewCount = counts.New;
  header->MovedCount = counts.Moved;
}

// What the comparison of the packet's arrays with the installed ones found.
struct TV_ArrayChanges {
  bool Degraded, Offline, Moved;
};

static void TV_CompareSnapshotArray(const TV_CoreLogicalDevice* snapshot, TV_ArrayChanges* changes) {
  bool found = false;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* installed = TV_CoreLogicalDeviceTable[h];
    if (!installed || installed->Key.DeviceId != snapshot->Key.DeviceId) continue;
    found = true;
    const uint32_t result = TV_LdCompare(installed, snapshot);
    if (result == TV_LD_SAME) return;
    // Only a change for the worse counts: an array that already had a failed element, or was
    // already offline, in the snapshot does not raise that flag again.
    if (!TV_LdHasFailedElement(snapshot) && TV_LdHasFailedElement(installed)) changes->Degraded = true;
    if (!TV_LdIsOffline(snapshot) && TV_LdIsOffline(installed)) changes->Offline = true;
    if (result == TV_LD_DISK_IDS_DIFFER) changes->Moved = true;
  }
  if (!found) changes->Offline = true;  // the array of the previous configuration is gone
}

static void TV_FreePacketArraySnapshot(void) {
  // The snapshots share one allocation, so a single free releases them. The pointers are then
  // cleared, since the next check would otherwise follow them into freed memory.
  for (uint32_t i = 0; i < TV_MAX_LOGICAL_DEVICES; i++) {
    if (!TV_PacketArraySnapshot[i]) continue;
    TV_FREE(TV_PacketArraySnapshot[i]);  // the first record starts the block
    break;
  }
  for (uint32_t i = 0; i < TV_MAX_LOGICAL_DEVICES; i++) TV_PacketArraySnapshot[i] = nullptr;
}

void TV_CheckConfigChange(void) {
  TV_ChangeCounts counts = TV_WalkChanges(nullptr, nullptr, nullptr);
  const uint32_t changed = counts.Missing + counts.New + counts.Moved;
  void* list = nullptr;
  // The 783 is the 272 bytes ahead of the entries plus 511 for rounding up to a multiple of 512:
  // 240 bytes of entries give 512, and 241 give 1024.
  if (changed) {
    // Without memory the level still follows from the counts; only the list is not built.
    list = TV_MALLOC((changed * TV_PHYSICAL_RECORD_FULL_BYTES + 783) & ~511u);
    if (list)
      TV_BuildChangePhysicalDeviceList(list);
    else
      TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_CheckConfigChange", changed);
  }
  TV_ArrayChanges arrays = {false, false, counts.Moved != 0};
  for (uint32_t i = 0; i < TV_MAX_LOGICAL_DEVICES; i++) {
    if (TV_PacketArraySnapshot[i]) TV_CompareSnapshotArray(TV_PacketArraySnapshot[i], &arrays);
  }
  // Later lines overwrite earlier ones, so offline outranks degraded, degraded outranks moved, and
  // moved outranks missing or new disks. With no difference found, the level keeps its earlier
  // value.
  if (counts.Missing || counts.New) TV_ConfigChangeLevel = TV_CHANGE_DISKS;
  if (arrays.Moved) TV_ConfigChangeLevel = TV_CHANGE_MOVED;
  if (arrays.Degraded) TV_ConfigChangeLevel = TV_CHANGE_DEGRADED;
  if (arrays.Offline) TV_ConfigChangeLevel = TV_CHANGE_OFFLINE;
  if (list) TV_FREE(list);
  TV_FreePacketArraySnapshot();
  if (TV_ConfigInitDone == 1 && TV_Services) {
    const uint32_t limit = TV_Services->ConfigChangeLevelLimit;
    // The disabled value switches the hold off from either side, as limit or as level, and has to
    // be ruled out before the two are compared by size. The hold is set here but not cleared.
    if (limit != TV_CHANGE_HOLD_DISABLED && TV_ConfigChangeLevel != TV_CHANGE_HOLD_DISABLED &&
        TV_ConfigChangeLevel >= limit)
      TV_ConfigChangeHold = 1;
  }
}
