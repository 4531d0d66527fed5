// The one place where an array's state is decided: each element is matched to a member disk that
// belongs to the configuration being read (or marked offline with a placeholder handle), the
// spares follow their disks, and the state follows from the missing elements. Also the merge of
// two versions of an array and the events that announce critical and offline arrays.
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/free_space.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

// Any character that is not a decimal digit gives 0, so a blank or unset location text reads as
// position 0: '7' gives 7, 'A' gives 0.
uint32_t TV_LocationDigit(char digit) { return digit >= '0' && digit <= '9' ? static_cast<uint32_t>(digit - '0') : 0; }

namespace {

// A disk an element may stand on: a member, or for a Legacy array a disk without metadata.
bool TV_DiskCounts(const TV_CoreLogicalDevice* array, const TV_CorePhysicalDevice* disk, uint32_t checkCommit) {
  // Only a Legacy array may stand on a disk of unknown or Legacy type; for every other level the
  // disk must be a member.
  const bool legacy = array->Level == TV_LEVEL_LEGACY;
  if (disk->Type != TV_PHYS_MEMBER && !(legacy && (disk->Type == TV_PHYS_UNKNOWN || disk->Type == TV_PHYS_LEGACY)))
    return false;
  // The commit test applies to members only. A disk a Legacy array accepted without being a member
  // passes even with checkCommit set.
  if (!checkCommit || disk->Type != TV_PHYS_MEMBER) return true;
  const uint64_t committed = disk->Is4K == 1 ? TV_ReadCommittedChecksum4K : TV_ReadCommittedChecksum512;
  // Host serial, generation and packet checksum must all match the configuration being read. The
  // checksum is compared in the disk's own sector form, because the 4K and the 512-byte packet
  // have separate checksums.
  if (disk->HostSerial == TV_ReadConfigHostSerial && disk->Generation == TV_ReadConfigGeneration &&
      disk->PacketChecksum == committed)
    return true;
  TV_PRINT("TV_UpdateCorePhysicalDevice: p_core_phy_device->ReadCommittedChecksum %I64x CommittedChecksum = 0x%I64x\n",
           disk->PacketChecksum, committed);
  return false;
}

// Finds the disk for an element by its id. A disk with the right id that does not count is passed
// over and the walk goes on, so a later entry with the same id can still serve. Id 0 matches
// nothing.
const TV_CorePhysicalDevice* TV_CountingDisk(const TV_CoreLogicalDevice* array, uint64_t id, uint32_t checkCommit) {
  if (!id) return nullptr;
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked))
    if (disk->DeviceId == id && TV_DiskCounts(array, disk, checkCommit)) return disk;
  return nullptr;
}

// Placeholders count down from 0x9000 and never leave the placeholder range.
uint16_t TV_TakePlaceholderHandle(void) {
  // Once the lowest placeholder is handed out the counter stands one below the range, and the next
  // call starts again at the top.
  if (TV_NextPlaceholderHandle < TV_PLACEHOLDER_HANDLE || TV_NextPlaceholderHandle > TV_PLACEHOLDER_HANDLE_TOP)
    TV_NextPlaceholderHandle = TV_PLACEHOLDER_HANDLE_TOP;
  return static_cast<uint16_t>(TV_NextPlaceholderHandle--);
}

bool TV_KeyIsCore(const TV_DeviceKey& key) { return TV_DeviceKeyEqual(&key, &TV_CoreDeviceKey) != 0; }

// Records the event on the array before sending it, because TV_SendCriticalOfflineMessage reads
// LastEvent and LastEventTick to avoid repeating itself. A tick of 0 means nothing is announced,
// so a tick count of 0 is stored as 1. Without services the event goes to the log ring.
void TV_Post(TV_CoreLogicalDevice* array, uint32_t code) {
  array->LastEvent = code;
  array->LastEventTick = TV_TickCount ? TV_TickCount : 1;
  if (TV_Services)
    TV_PostEvent(TV_Services->ControllerStatus, static_cast<uint16_t>(code), array->Key.DeviceHandle, 0, 0, 0, 0, 0,
                 0, 0);
  else
    TV_LogEventToRing(code, array->Key.DeviceHandle, 0, 0);
}

void TV_PostDriveEvents(const TV_CoreLogicalDevice* array) {
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      // Posting needs both a missing element and a disk that its id still finds, since the
      // location comes from that disk. An element with no id therefore posts nothing.
      const bool missing = (!element.Key.DeviceHandle && !element.Key.SubId) || !element.Key.DeviceId ||
                           (element.Flags & 0x4030u);
      const TV_CorePhysicalDevice* disk = element.Key.DeviceId ? TV_FindPhysicalDeviceById(element.Key.DeviceId) : nullptr;
      if (!missing || !disk) continue;
      const uint32_t controller = TV_LocationDigit(disk->IdentityText[60]), port = TV_LocationDigit(disk->IdentityText[61]);
      if (TV_Services)
        TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_DRIVE_MISSING, controller, port, 0, 0, 0, 0, 0, 0);
      else
        TV_LogEventToRing(TV_EVENT_DRIVE_MISSING, controller, port, 0);
    }
}

void TV_DeleteSpareAt(TV_CoreLogicalDevice* array, uint32_t* index) {
  const uint32_t before = array->SpareCount;
  // The key is copied because the deletion works on the table that holds it.
  const TV_DeviceKey key = array->SpareTable[*index];
  if (TV_DeleteSpareEntry(array, &key, 1) && array->SpareCount < before) return;  // the next one moved here
  // A deletion that removed nothing must still move the index on, or the caller's loop would never
  // end.
  ++*index;
}

}  // namespace

// Returns 1 only when an offline or updated flag was cleared. An element newly marked offline or
// moved to another key does not count; TV_ValidateLogicalDevice notices the former only if it
// alters the array's state.
uint32_t TV_ValidateLogicalElement(TV_CoreLogicalDevice* array, uint32_t clearOffline, uint32_t checkCommit,
                                   uint32_t clearUpdated) {
  uint32_t changed = 0;
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      TV_CoreLogicalElement& element = array->SpanTable[s][e];
      const TV_CorePhysicalDevice* disk = TV_CountingDisk(array, element.Key.DeviceId, checkCommit);
      if (!disk) {
        TV_PRINT("%s: logical element offline, ID = %I64x\n", "TV_ValidateLogicalElement", element.Key.DeviceId);
        element.Flags |= TV_ELEMENT_OFFLINE;
        // An element that already has a placeholder keeps it, so repeated validation of a missing
        // disk does not use up handles.
        if (element.Key.DeviceHandle < TV_PLACEHOLDER_HANDLE) element.Key.DeviceHandle = TV_TakePlaceholderHandle();
        continue;
      }
      if (element.Key.DeviceHandle != disk->DeviceHandle || element.Key.SubId != disk->SubId) {
        // The disk came back under another key: the element follows it.
        element.Key.DeviceHandle = disk->DeviceHandle;
        element.Key.SubId = disk->SubId;
        // A move is the weakest of these change levels: it never replaces a degraded or offline
        // level, and nothing is recorded before initialisation is done.
        if (TV_ConfigInitDone && TV_ConfigChangeLevel != TV_CHANGE_MOVED && TV_ConfigChangeLevel != TV_CHANGE_DEGRADED &&
            TV_ConfigChangeLevel != TV_CHANGE_OFFLINE)
          TV_ConfigChangeLevel = TV_CHANGE_MOVED;
      }
      // Without clearOffline the element takes the disk's current key but stays offline.
      if (clearOffline && (element.Flags & TV_ELEMENT_OFFLINE)) {
        element.Flags &= ~TV_ELEMENT_OFFLINE;
        // A Legacy array is its disk passed through, with no other copy and nothing stored of the
        // failure: a request failed while the disk was away, and back it serves again, as after a
        // start.
        if (array->Level == TV_LEVEL_LEGACY) element.Flags &= ~TV_ELEMENT_FAILED_NOT_PERMANENT;
        changed = 1;
      }
      // Reached only with a counting disk; an element that has none keeps its updated flag.
      if (clearUpdated && (element.Flags & TV_ELEMENT_UPDATED)) {
        element.Flags &= ~TV_ELEMENT_UPDATED;
        changed = 1;
      }
    }
  return changed;
}

// Elements come first, because their flags decide the state, then the spares' handles, which
// pruning relies on. Returns nonzero if a flag was cleared or the state differs from the one on
// entry.
uint32_t TV_ValidateLogicalDevice(TV_CoreLogicalDevice* array, uint32_t clearOffline, uint32_t checkCommit,
                                  uint32_t clearUpdated) {
  if (!array) return 0;
  const uint32_t changed = TV_ValidateLogicalElement(array, clearOffline, checkCommit, clearUpdated);
  for (uint32_t i = 0; array->SpareTable && i < array->SpareCount && i < array->SpareCapacity; i++) {
    TV_DeviceKey& spare = array->SpareTable[i];
    const TV_CorePhysicalDevice* disk = spare.DeviceId ? TV_FindPhysicalDeviceById(spare.DeviceId) : nullptr;
    // A spare whose disk is gone keeps its entry and id with a zero handle and SubId, so a later
    // validation can match it again.
    spare.DeviceHandle = disk ? disk->DeviceHandle : 0;
    spare.SubId = disk ? disk->SubId : 0;
  }
  const uint32_t before = array->State;
  array->State = TV_LD_NORMAL;
  // Offline outranks critical: failed without offline gives critical, offline gives offline
  // whatever failed says, and neither leaves the normal state set above.
  const uint32_t failed = TV_LdHasFailedElement(array), offline = TV_LdIsOffline(array);
  if (!offline) TV_PruneDedicatedSpares(array);
  if (failed && !offline) {
    TV_PRINT("%s: logical device critical, ID = %I64x\n", "TV_ValidateLogicalDevice", array->Key.DeviceId);
    array->State = TV_LD_CRITICAL;
  } else if (offline) {
    TV_PRINT("%s: logical device offline, ID = %I64x\n", "TV_ValidateLogicalDevice", array->Key.DeviceId);
    array->State = TV_LD_OFFLINE;
  }
  return changed || array->State != before;
}

// Drops spares that are too small. With a failed element the measure is the free space a rebuild
// needs; with none it is the capacity of the smallest member disk. An offline array keeps its
// spares.
void TV_PruneDedicatedSpares(TV_CoreLogicalDevice* array) {
  if (!array->SpareCount || !array->SpareTable || TV_LdIsOffline(array)) return;
  if (TV_LdHasFailedElement(array)) {
    // A spare must hold a whole element in one free extent.
    const uint64_t needed = TV_GetFirstElementSize(array);
    for (uint32_t i = 0; i < array->SpareCount && i < array->SpareCapacity;) {
      const TV_DeviceKey& spare = array->SpareTable[i];
      const TV_CorePhysicalDevice* disk = TV_KeyIsCore(spare) ? nullptr : TV_FindPhysicalDeviceById(spare.DeviceId);
      TV_FreeSpaceMap map;
      // A spare that cannot be measured is kept: only a proven lack of space removes it.
      if (!disk || !TV_PhysFreeSpaceInit(&map, &spare)) {
        i++;
        continue;
      }
      uint64_t largest = 0;
      if (TV_PhysFreeSpaceBuild(&map) == TV_STATUS_SUCCESS) {
        for (uint32_t f = 0; f < map.FreeCount; f++)
          if (map.Free[f].Length > largest) largest = map.Free[f].Length;
        // Both values are 1 MiB in sectors, 256 of 4096 bytes or 2048 of 512. The extent is
        // rounded down to whole MiB: 5000 sectors of 512 bytes count as 4096.
        const uint64_t mib = disk->Is4K == 1 ? 256 : 2048;
        largest = largest / mib * mib;
      }
      // Read before the map is released. If the map was not built, largest is still 0 and says
      // nothing about the disk, so the spare stays.
      const bool built = map.Built != 0;
      TV_PhysFreeSpaceRelease(&map);
      if (built && largest < needed)
        TV_DeleteSpareAt(array, &i);
      else
        i++;
    }
    return;
  }
  uint64_t smallest = ~0ull;
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      const TV_CorePhysicalDevice* disk = element.Key.DeviceId ? TV_FindPhysicalDeviceById(element.Key.DeviceId) : nullptr;
      if (disk && disk->Type == TV_PHYS_MEMBER && disk->Capacity < smallest) smallest = disk->Capacity;
    }
  for (uint32_t i = 0; i < array->SpareCount && i < array->SpareCapacity;) {
    const TV_DeviceKey& spare = array->SpareTable[i];
    const TV_CorePhysicalDevice* disk = spare.DeviceId ? TV_FindPhysicalDeviceById(spare.DeviceId) : nullptr;
    // Equal capacity is enough. With members of 1000 and 900 sectors, a spare of 900 stays and one
    // of 899 goes.
    if (disk && disk->Capacity < smallest)
      TV_DeleteSpareAt(array, &i);
    else
      i++;
  }
}

// Announces each array once per condition: the same event is not repeated until the array has been
// healthy in between, while a change from critical to offline is announced at once. Drive events
// have no such memory and are posted on every call that asks for them.
void TV_SendCriticalOfflineMessage(uint32_t withDriveEvents) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    const uint32_t failed = TV_LdHasFailedElement(array), offline = TV_LdIsOffline(array);
    if (failed && !offline) {
      TV_PRINT("TV_SendCriticalOfflineMessage: logical device critical, ID = %I64x\n", array->Key.DeviceId);
      if (array->LastEvent != TV_EVENT_ARRAY_CRITICAL || !array->LastEventTick) TV_Post(array, TV_EVENT_ARRAY_CRITICAL);
    } else if (offline) {
      TV_PRINT("TV_SendCriticalOfflineMessage: logical device offline, ID = %I64x\n", array->Key.DeviceId);
      if (array->LastEvent != TV_EVENT_ARRAY_OFFLINE || !array->LastEventTick) TV_Post(array, TV_EVENT_ARRAY_OFFLINE);
    } else {
      // Clearing the tick rearms the announcement, although LastEvent keeps its old code.
      array->LastEventTick = 0;
    }
    if (withDriveEvents && (failed || offline)) TV_PostDriveEvents(array);
  }
}

// Brings what the other version knows into the installed array; the other is only read. All checks
// run before the first change, so any result but TV_LD_SAME leaves the installed array untouched.
uint32_t TV_LdMerge(TV_CoreLogicalDevice* installed, const TV_CoreLogicalDevice* other) {
  const uint32_t compare = TV_LdCompare(installed, other);
  if (compare != TV_LD_SAME && compare != TV_LD_DISK_IDS_DIFFER && compare != TV_LD_KEYS_DIFFER) return compare;
  // These dimensions index both tables, so the accepted comparison results must imply equal
  // shapes.
  const uint32_t spans = installed->SpanCount, n = installed->ElementsPerSpan;
  if (compare == TV_LD_DISK_IDS_DIFFER) {
    for (uint32_t s = 0; s < spans; s++)
      for (uint32_t e = 0; e < n; e++) {
        const TV_CoreLogicalElement& a = installed->SpanTable[s][e];
        const TV_CoreLogicalElement& b = other->SpanTable[s][e];
        // Elements on different disks may differ in extents; the same disk with other extents
        // means the layouts conflict.
        if (a.Key.DeviceId == b.Key.DeviceId && (a.RegionStart != b.RegionStart || a.RegionSize != b.RegionSize ||
                                                 a.DataStart != b.DataStart || a.DataSize != b.DataSize))
          return TV_LD_EXTENTS_DIFFER;
      }
  }
  // The flag check applies only when neither version is offline. If either is, the two may
  // complete each other.
  if (!TV_LdIsOffline(installed) && !TV_LdIsOffline(other)) {
    for (uint32_t s = 0; s < spans; s++)
      for (uint32_t e = 0; e < n; e++) {
        const uint32_t a = installed->SpanTable[s][e].Flags, b = other->SpanTable[s][e].Flags;
        if ((a & TV_ELEMENT_FAILED) || (b & TV_ELEMENT_FAILED) || ((a | b) & TV_ELEMENT_UPDATED)) return TV_LD_MERGE_REFUSED;
      }
  }
  for (uint32_t s = 0; s < spans; s++)
    for (uint32_t e = 0; e < n; e++) {
      TV_CoreLogicalElement& a = installed->SpanTable[s][e];
      const TV_CoreLogicalElement& b = other->SpanTable[s][e];
      if (a.Key.DeviceId != b.Key.DeviceId) continue;
      // Decided before the offline flag is cleared below, since the second condition reads that
      // flag. If the installed element is offline and the other is not, it loses the flag and
      // takes the other's key; in the reverse case its flags stay as they are.
      const bool takeKey = compare == TV_LD_KEYS_DIFFER ||
                           ((a.Flags & TV_ELEMENT_OFFLINE) && !(b.Flags & TV_ELEMENT_OFFLINE));
      if ((a.Flags & TV_ELEMENT_OFFLINE) && !(b.Flags & TV_ELEMENT_OFFLINE)) a.Flags &= ~TV_ELEMENT_OFFLINE;
      if (takeKey) {
        a.Key.DeviceHandle = b.Key.DeviceHandle;
        a.Key.SubId = b.Key.SubId;
        a.Key.KeyWord = b.Key.KeyWord;
      }
    }
  return TV_LD_SAME;
}
