// Array assembly: a checked configuration packet is parsed, its disks' keys and write-cache
// policies are refreshed, and each of its arrays is merged with, kept beside or installed next to
// the installed array of the same id; Legacy arrays present the disks without metadata. Every
// array installed gets a complete record (with its partner) or none at all.
#include <cstring>

#include "hw/common.h"
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/discovery.h"
#include "tv/drivers.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/stripe_lock.h"
#include "tv_config_store_private.h"


namespace {

constexpr uint32_t kParityWorkAreaBytes = sizeof(TV_StripeLockTable);
constexpr uint32_t kTaskFlagsClearedAtInstall = 0x2300;

// The member disks the local packet of the current read lists: each was one of this host's
// members when that packet was made, so that commit went to it. Filled by the local assembly.
constexpr uint32_t kLocalPacketDisksMax = 256;
uint64_t TV_LocalPacketDisks[kLocalPacketDisksMax];
uint32_t TV_LocalPacketDiskCount;

void TV_KeepLocalPacketDisks(const TV_CorePhysicalDevice* disks, uint32_t count) {
  TV_LocalPacketDiskCount = 0;
  for (uint32_t i = 0; i < count && TV_LocalPacketDiskCount < kLocalPacketDisksMax; i++)
    if (disks[i].Type == TV_PHYS_MEMBER && disks[i].DeviceId)
      TV_LocalPacketDisks[TV_LocalPacketDiskCount++] = disks[i].DeviceId;
}

bool TV_ListedByLocalPacket(uint64_t id) {
  for (uint32_t i = 0; i < TV_LocalPacketDiskCount; i++)
    if (TV_LocalPacketDisks[i] == id) return true;
  return false;
}

TV_CoreLogicalDevice* TV_InstalledById(uint64_t id) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->Key.DeviceId == id)
      return TV_CoreLogicalDeviceTable[h];
  return nullptr;
}

uint32_t TV_FreeHandle(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (!TV_CoreLogicalDeviceTable[h]) return h;
  return 0;
}

const TV_HW_DriveSummaryRow* TV_SummaryRow(uint64_t id) {
  for (uint32_t i = 0; id && i < TV_HW_MAX_DRIVES; i++)
    if (TV_HW_CMN_DriveSummaryTable[i].DriveId == id) return &TV_HW_CMN_DriveSummaryTable[i];
  return nullptr;
}

void TV_TakeSummary(TV_CoreLogicalDevice* array) {
  const TV_HW_DriveSummaryRow* row = TV_SummaryRow(array->Key.DeviceId);
  array->RotationRate = row ? row->RotationRate : 0;
  array->TrimFlags = row ? row->TrimFlags : 0;
}

// The sector size of the disks the array stands on (all share one): the first element's disk that
// was identified. A disk listed without its identify (its commands hung at the start) has no
// capacity and no sector size; the array then keeps the size its record holds, as it does with no
// disk identified. Taken from such a disk, a 4096-byte array read its elements' extents as 512-byte
// ones and found them all misplaced.
void TV_Is4KFromDisks(TV_CoreLogicalDevice* array) {
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const uint64_t id = array->SpanTable[s][e].Key.DeviceId;
      const TV_CorePhysicalDevice* disk = id ? TV_FindPhysicalDeviceById(id) : nullptr;
      TV_PRINT("Entered in RAID0LIST loop with firstcount=%d secondcount=%d DeviceId=0x%I64x\n", s, e, id);
      if (!disk || !disk->Capacity) continue;
      array->Is4K = disk->Is4K == 1;
      return;
    }
}

TV_CoreLogicalDevice* TV_AllocLike(const TV_CoreLogicalDevice* array) {
  return TV_AllocLogicalDevice(array->SpanCount, array->ElementsPerSpan, array->ParentCount, array->SpareCount);
}

// The lines the persistent cache image brought back name their arrays by the handles they had
// when they were written. An array a start installs under another handle, from whichever copy of
// the configuration, takes its lines along; a rescan's arrays never do, since the lines then are
// the running arrays' own. The moves are noted as the arrays install and made in one pass once all
// are in, so that a line moved onto a handle another array has yet to leave is not moved twice.
struct TV_CacheTagMove {
  uint16_t From, SubId, To;
};
TV_CacheTagMove TV_CacheTagMoves[TV_MAX_LOGICAL_DEVICES];
uint32_t TV_CacheTagMoveCount;

void TV_NoteCacheTagMove(uint16_t from, uint16_t subId, uint16_t to) {
  if (TV_CacheTagMoveCount < TV_MAX_LOGICAL_DEVICES) TV_CacheTagMoves[TV_CacheTagMoveCount++] = {from, subId, to};
}

void TV_FreeBlock(uint8_t* block) {
  if (block) TV_FREE(block);
}

// Refreshes the packet's disk records and arrays with the keys the conflict groups gave.
void TV_ApplyKeyUpdates(const TV_ConfigGroup* group, TV_CorePhysicalDevice* disks, uint32_t diskCount) {
  for (uint32_t g = 0; group && g < group->DiskCount; g++) {
    const TV_CorePhysicalDevice* disk = group->Disks[g];
    const uint64_t old = disk->PreviousDeviceKey.DeviceId;
    for (uint32_t i = 0; i < diskCount; i++) {
      if (disks[i].DeviceId != old) continue;
      disks[i].DeviceId = disk->DeviceId;
      disks[i].DeviceHandle = disk->DeviceHandle;
      disks[i].SubId = disk->SubId;
      disks[i].DeviceFlagByte = disk->DeviceFlagByte;
      disks[i].DeviceFlagByte2 = disk->DeviceFlagByte2;
    }
    for (uint32_t a = 1; a < TV_MAX_LOGICAL_DEVICES; a++) {
      for (TV_CoreLogicalDevice* array = TV_PacketArrayTable[a]; array; array = array->TransformPartner)
        for (uint32_t s = 0; s < array->SpanCount; s++)
          for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
            TV_DeviceKey& key = array->SpanTable[s][e].Key;
            if (key.DeviceId != old) continue;
            key.DeviceId = disk->DeviceId;
            key.DeviceHandle = disk->DeviceHandle;
            key.SubId = disk->SubId;
            key.KeyWord = disk->DeviceFlagByte | disk->DeviceFlagByte2 << 8 | uint32_t{disk->KeyWordHigh} << 16;
          }
    }
  }
}

const char* TV_DiskTypeName(uint32_t type) {
  switch (type) {
    case TV_PHYS_MEMBER:
      return "Initialize";
    case TV_PHYS_CORE:
      return "Core";
    case TV_PHYS_LEGACY:
      return "Legacy";
    default:
      return "Unknown";
  }
}

void TV_AskWriteCache(const TV_CorePhysicalDevice* disk, uint32_t command, uint32_t keep) {
  TV_DeviceKey key = {};
  key.DeviceId = disk->DeviceId;
  key.DeviceHandle = disk->DeviceHandle;
  key.SubId = disk->SubId;
  const uint32_t result = TV_UpdateDiskWriteCachePolicy(&key, command, keep);
  if (result != TV_STATUS_SUCCESS)
    TV_PRINT("%s: TV_UpdateDiskWriteCachePolicy method returned Failure. Failure Code = %d\n", "TV_BuildConfigArrays",
             result);
}

// The known disks against their records in the packet: previous keys and write-cache policies.
void TV_RefreshDisks(const TV_CorePhysicalDevice* records, uint32_t count) {
  TV_PRINT("Physical Devices:\n");
  TV_PRINT("Handle     Routing    Device ID          Capacity:Sectors   Type      \n");
  TV_PRINT("---------- ---------- ------------------ ------------------ ----------\n");
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked)) {
    TV_PRINT("%-10d 0x%-8x 0x%016I64x 0x%-16I64x %-10s\n", disk->DeviceHandle, disk->SubId, disk->DeviceId,
             disk->Capacity, TV_DiskTypeName(disk->Type));
    const TV_CorePhysicalDevice* record = nullptr;
    for (uint32_t i = 0; i < count && !record; i++)
      if (records[i].DeviceId == disk->DeviceId) record = &records[i];
    if (!record) continue;
    if (record->Capacity == disk->Capacity && record->Type == disk->Type &&
        (record->DeviceHandle != disk->DeviceHandle || record->SubId != disk->SubId)) {
      disk->PreviousDeviceKey.DeviceId = record->DeviceId;
      disk->PreviousDeviceKey.DeviceHandle = record->DeviceHandle;
      disk->PreviousDeviceKey.SubId = record->SubId;
    }
    if (disk->Type == TV_PHYS_UNTYPED) continue;
    if (record->DiskWriteCacheFlag & 1) {
      if ((record->DiskWriteCacheFlag & 7) == (disk->DiskWriteCacheFlag & 7))
        TV_PRINT("%s: No difference in DiskWriteCacheFlag for metadata and in-memory structure. Not issuing SET FEATURES\n",
                 "TV_BuildConfigArrays");
      else
        TV_AskWriteCache(disk, (record->DiskWriteCacheFlag & 2) ? 0x4000 : 0x4001, (record->DiskWriteCacheFlag >> 2) & 1);
    } else if (!(disk->DriveFlags & 0x4000000)) {
      if (disk->DriveFlags & (0x800 | 0x2))
        TV_AskWriteCache(disk, 0x4000, 1);
      else if (disk->DriveFlags & 0x4)
        TV_AskWriteCache(disk, 0x4001, 1);
    }
  }
}

// A newer version of an installed array that could not be merged waits beside it.
void TV_KeepPendingVersion(TV_CoreLogicalDevice* installed, const TV_CoreLogicalDevice* packet) {
  TV_CoreLogicalDevice* pending = TV_AllocLike(packet);
  TV_CoreLogicalDevice* partner = pending && packet->TransformPartner ? TV_AllocLike(packet->TransformPartner) : nullptr;
  if (!pending || (packet->TransformPartner && !partner)) {
    TV_FreeLogicalDevice(pending);
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_BuildConfigArrays", 0);
    return;
  }
  TV_LdCopy(pending, packet);
  pending->TransformPartner = nullptr;
  pending->ParityWorkArea = nullptr;
  TV_ValidateLogicalDevice(pending, 1, 1, 0);
  if (partner) {
    TV_LdCopy(partner, packet->TransformPartner);
    partner->TransformPartner = nullptr;
    partner->ParityWorkArea = nullptr;
    TV_ValidateLogicalDevice(partner, 1, 1, 0);
    pending->TransformPartner = partner;
    pending->TaskFlags |= TV_TASKF_HAS_PARTNER;
    TV_InstallLogicalDeviceDrivers(pending);
  }
  TV_CoreLogicalDevice* old = installed->PendingVersion;
  installed->PendingVersion = pending;
  if (old) {
    TV_CoreLogicalDevice* oldPartner = old->TransformPartner;
    old->TransformPartner = nullptr;
    TV_FreeLogicalDevice(oldPartner);
    TV_FreeLogicalDevice(old);
  }
  installed->ConfigMarks |= TV_CONFIG_MARK_PENDING_VERSION;
}

// The disk records of the packet being assembled, with the keys the conflict groups gave.
struct TV_PacketDisks {
  const TV_CorePhysicalDevice* Records;
  uint32_t Count;
};

// A disk the outdated packet lists as one of this host's members (whatever it held there: elements
// of this array or of another, a spare, nothing) that is read now, sound, with a commit of this
// host newer than that packet's: the configuration that packet is part of went on on that disk.
// One the packet does not list may have taken its newer commits in another line of this host's
// configuration (a start that found it alone, while the packet's disks were away) and says nothing
// of the packet's arrays. The same generation is no newer commit: a disk holding a commit of its
// own under that number is read behind the current ones for the arrays it alone holds.
bool TV_MemberTookALaterCommit(const TV_PacketDisks& packet) {
  for (uint32_t i = 0; i < packet.Count; i++) {
    const TV_CorePhysicalDevice& record = packet.Records[i];
    if (record.Type != TV_PHYS_MEMBER || !record.DeviceId) continue;
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(record.DeviceId);
    if (disk && disk->Type == TV_PHYS_MEMBER && disk->State != TV_PHYS_OFFLINE && disk->State &&
        disk->HostSerial == TV_Services->ControllerId && disk->Generation > TV_ReadConfigGeneration &&
        !(disk->ConfigFlags & TV_CONFIGF_INVALID))
      return true;
  }
  return false;
}

// An array of an outdated packet that the current local packet (or the memory copy, where no
// member held the current generation) did not bring (the groups are assembled newest first, so
// no newer packet brought it either), while a newer packet of the same configuration left it
// out: it was deleted while the outdated members were away. That newer packet is known from an
// element's disk, a member of this host that took that newer commit or any commit newer than
// this packet's; from any other member disk the packet lists that took a newer commit (the
// delete reaches every member, whatever its part in the array); or from a disk the local packet
// lists as a member, which took that commit too, though it may be away now (pulled in the same
// bus change that brought the outdated member back) or present without its packet read (its
// commands hung or failed at this start). It is not installed again, not even offline (its
// elements' extents on the newer members may already serve other arrays). An array whose
// configuration's disks hold no packet newer than this one is still installed: no newer packet
// of theirs speaks of it.
bool TV_LeftOutByNewerMembers(const TV_CoreLogicalDevice* array, const TV_PacketDisks& packet) {
  if (!TV_AssemblingBehindTheLocal) return false;
  bool leftOut = TV_MemberTookALaterCommit(packet);
  for (const TV_CoreLogicalDevice* a = array; a && !leftOut; a = a->TransformPartner)
    for (uint32_t s = 0; s < a->SpanCount && !leftOut; s++)
      for (uint32_t e = 0; e < a->ElementsPerSpan && !leftOut; e++) {
        const uint64_t id = a->SpanTable[s][e].Key.DeviceId;
        const TV_CorePhysicalDevice* disk = id ? TV_FindPhysicalDeviceById(id) : nullptr;
        const bool tookIt = disk && disk->Type == TV_PHYS_MEMBER && disk->HostSerial == TV_Services->ControllerId &&
                            ((disk->ConfigFlags & TV_CONFIGF_CURRENT) || disk->Generation > TV_ReadConfigGeneration) &&
                            !(disk->ConfigFlags & TV_CONFIGF_INVALID);
        const bool unread = !disk || disk->Type != TV_PHYS_MEMBER;
        leftOut = tookIt || (id && unread && TV_ListedByLocalPacket(id));
      }
  if (leftOut)
    TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x left out by the newer members, not installed\n",
             array->Key.DeviceId);
  return leftOut;
}

// An outdated member's packet that holds the array in a transform whose target is the installed
// layout (no task of its own left): the members' elements of that target, merged into it.
bool TV_EndOfItsTransform(TV_CoreLogicalDevice* installed, const TV_CoreLogicalDevice* packet, uint32_t group) {
  const TV_CoreLogicalDevice* target = packet->TransformPartner;
  if (group != TV_CONFIG_LOCAL_OUTDATE || !target || installed->TransformPartner) return false;
  if (packet->TaskKind != TV_TASK_TRANSFORM && packet->TaskNext != TV_TASK_TRANSFORM) return false;
  if (TV_LdCompare(installed, packet) == TV_LD_SAME) return false;
  return TV_LdMerge(installed, target) == TV_LD_SAME;
}

// The partner (the target of a transform, a restore or a check) belongs to the array: its elements
// on these members count again too, else they are released at the end of the read. A packet
// without one was committed before the task began (the commit that started it cut short on these
// members): their disks hold what the partner's elements name. True when an element came back.
bool TV_CountPartnerOnMembers(TV_CoreLogicalDevice* installed, const TV_CoreLogicalDevice* packet) {
  TV_CoreLogicalDevice* partner = installed->TransformPartner;
  if (!partner || (packet->TransformPartner && TV_LdMerge(partner, packet->TransformPartner) != TV_LD_SAME))
    return false;
  return TV_ValidateLogicalDevice(partner, 1, 0, 0) != 0;
}

// One packet array against the installed one of the same id; true when a commit is asked for.
bool TV_AssembleMatched(TV_CoreLogicalDevice* installed, TV_CoreLogicalDevice* packet, uint32_t group,
                        const TV_PacketDisks& disks) {
  TV_PRINT("TV_BuildConfigArrays: p_core_new_logical_device 0x%x match logical device %d\n",
           (uint32_t)(uintptr_t)packet, installed->Key.DeviceHandle);
  if (installed->Level == TV_LEVEL_LEGACY) TV_TakeSummary(installed);
  TV_Is4KFromDisks(packet);
  const uint32_t compare = TV_LdCompare(installed, packet);
  const bool otherKey = installed->Key.DeviceHandle != packet->Key.DeviceHandle || installed->Key.SubId != packet->Key.SubId;
  if (TV_EndOfItsTransform(installed, packet, group)) {
    // The commit that ended a transform cut short on these members: they still hold the running
    // transform, whose target is the layout the newer members installed. Its copy had reached
    // the end before that commit, so their elements of it count again, as after any commit cut
    // short.
    TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x outdated members hold the end of its transform\n",
             packet->Key.DeviceId);
    TV_ValidateLogicalDevice(installed, 1, 0, 0);
    return true;
  }
  if (compare == TV_LD_LEVEL_DIFFERS) {
    TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x compare_status = 0x%x\n", packet->Key.DeviceId, compare);
    if (packet->Level != TV_LEVEL_MIRRORED && packet->Level != TV_LEVEL_VOLUME) return false;
    // An outdated member's older layout of an array its newer members changed since (a transform
    // while it was away) is not made a second array beside it.
    if (TV_LeftOutByNewerMembers(packet, disks)) return false;
    if (!TV_ValidateLogicalElementSpace(packet)) TV_RemoveConflictSpaceElement(packet);
    TV_ValidateLogicalDevice(packet, 1, 1, 0);
    if (packet->State != TV_LD_NORMAL && packet->State != TV_LD_CRITICAL) return false;
    packet->Key.DeviceId = TV_NewLogicalDeviceId();
    TV_LdInstallFromConfig(packet, group);
    return false;
  }
  if (compare == TV_LD_KEYS_DIFFER || (compare == TV_LD_SAME && otherKey)) {
    if (group != TV_CONFIG_MEMORY_COPY) {
      const uint32_t merged = TV_LdMerge(installed, packet);
      if (merged != TV_LD_SAME) {
        TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x merge_status = 0x%x\n", packet->Key.DeviceId, merged);
        if (compare != TV_LD_KEYS_DIFFER) TV_KeepPendingVersion(installed, packet);
      }
      if (merged == TV_LD_SAME && (group == TV_CONFIG_FOREIGN || group == TV_CONFIG_LOCAL_OUTDATE)) {
        TV_ValidateLogicalDevice(installed, 1, 0, 0);
        TV_CountPartnerOnMembers(installed, packet);
      }
      if (group == TV_CONFIG_LOCAL) {
        TV_ValidateLogicalDevice(installed, 1, 1, 0);
        if (installed->TransformPartner && packet->TransformPartner)
          TV_ValidateLogicalDevice(installed->TransformPartner, 1, 1, 0);
      }
    }
    return true;
  }
  if (compare == TV_LD_DISK_IDS_DIFFER && group == TV_CONFIG_LOCAL_OUTDATE) {
    // A commit that moved an element to another disk (a restore's target swapped in) reached only
    // some members: these outdated ones hold the other elements on the same disks and extents, so
    // those count again as after any commit cut short; the moved element is as the newer says.
    const uint32_t merged = TV_LdMerge(installed, packet);
    TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x merge_status = 0x%x\n", packet->Key.DeviceId, merged);
    if (merged != TV_LD_SAME) return false;
    TV_ValidateLogicalDevice(installed, 1, 0, 0);
    return true;
  }
  if (compare == TV_LD_SAME) {
    // The source's disks took the newer commit and agree with these members, but the partner may
    // stand on them: a transform onto other disks whose commit (the one that started it, or any
    // later one) reached only the source's.
    if ((group == TV_CONFIG_FOREIGN || group == TV_CONFIG_LOCAL_OUTDATE) && TV_CountPartnerOnMembers(installed, packet))
      return true;
    if (installed->Level == TV_LEVEL_LEGACY && installed->State == TV_LD_OFFLINE && group == TV_CONFIG_LOCAL) {
      TV_ValidateLogicalDevice(installed, 1, 0, 0);
      TV_ValidateLogicalDevice(installed, 1, 1, 0);
      if (installed->TransformPartner) {
        TV_ValidateLogicalDevice(installed->TransformPartner, 1, 0, 0);
        TV_ValidateLogicalDevice(installed->TransformPartner, 1, 1, 0);
      }
    }
    return false;
  }
  TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x compare_status = 0x%x\n", packet->Key.DeviceId, compare);
  return false;
}

// The elements the newest packets of the current read (the memory copy's and the local group's)
// stored offline, by array id, place and disk. Gathered anew by every read, start or rescan.
struct TV_StoredOfflineElement {
  uint64_t ArrayId, DiskId;
  uint32_t Span, Element;
};
TV_StoredOfflineElement* TV_StoredOffline;
uint32_t TV_StoredOfflineCount;

uint32_t TV_CountOffline(const TV_CoreLogicalDevice* array) {
  uint32_t n = 0;
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) n += (array->SpanTable[s][e].Flags & TV_ELEMENT_OFFLINE) != 0;
  return n;
}

// Adds the offline elements of the packet's arrays; false without memory for them.
bool TV_NoteStoredOffline(uint32_t arrays) {
  uint32_t more = 0;
  for (uint32_t i = 1; i <= arrays; i++) more += TV_CountOffline(TV_PacketArrayTable[i]);
  if (!more) return true;
  auto* table = static_cast<TV_StoredOfflineElement*>(
      TV_MALLOC((TV_StoredOfflineCount + more) * sizeof(TV_StoredOfflineElement)));
  if (!table) return false;
  if (TV_StoredOffline) {
    memcpy(table, TV_StoredOffline, TV_StoredOfflineCount * sizeof(TV_StoredOfflineElement));
    TV_FREE(TV_StoredOffline);
  }
  TV_StoredOffline = table;
  for (uint32_t i = 1; i <= arrays; i++) {
    const TV_CoreLogicalDevice* array = TV_PacketArrayTable[i];
    for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
      for (uint32_t e = 0; e < array->ElementsPerSpan; e++)
        if (array->SpanTable[s][e].Flags & TV_ELEMENT_OFFLINE)
          table[TV_StoredOfflineCount++] = {array->Key.DeviceId, array->SpanTable[s][e].Key.DeviceId, s, e};
  }
  return true;
}

bool TV_StoredOfflineAt(const TV_CoreLogicalDevice* array, uint32_t s, uint32_t e) {
  const uint64_t disk = array->SpanTable[s][e].Key.DeviceId;
  for (uint32_t i = 0; i < TV_StoredOfflineCount; i++) {
    const TV_StoredOfflineElement& stored = TV_StoredOffline[i];
    if (stored.ArrayId == array->Key.DeviceId && stored.Span == s && stored.Element == e && stored.DiskId == disk)
      return true;
  }
  return false;
}

// An element the newest packet read stored offline (its disk was away when the members committed
// without it) stays offline when an outdated member's packet is merged in, at a start or at the
// rescan of a hot insert: that member missed the writes made since and lost what its cache held
// when it went, so it comes back as a disk to rebuild, never as a current copy. The element is
// released from its disk at once, as one that came back under a placeholder is at the end of the
// read: left on it, the next commit would give the disk the newest generation and a later read
// would count the element current again.
bool TV_KeepStoredOffline(TV_CoreLogicalDevice* installed) {
  constexpr uint32_t kHeldOffline = 0x80000000u;  // this pass only
  if (!installed->SpanTable) return false;
  bool changed = false;
  for (uint32_t s = 0; s < installed->SpanCount; s++)
    for (uint32_t e = 0; e < installed->ElementsPerSpan; e++) {
      uint32_t& flags = installed->SpanTable[s][e].Flags;
      if ((flags & TV_ELEMENT_OFFLINE) || !TV_StoredOfflineAt(installed, s, e)) continue;
      flags |= TV_ELEMENT_OFFLINE | kHeldOffline;
      changed = true;
    }
  if (!changed) return false;
  // An array the element's absence took offline took no writes without it: the element counts again.
  const bool offline = TV_LdIsOffline(installed);
  for (uint32_t s = 0; s < installed->SpanCount; s++)
    for (uint32_t e = 0; e < installed->ElementsPerSpan; e++) {
      TV_CoreLogicalElement& element = installed->SpanTable[s][e];
      if (!(element.Flags & kHeldOffline)) continue;
      element.Flags &= ~kHeldOffline;
      if (offline) {
        element.Flags &= ~TV_ELEMENT_OFFLINE;
        continue;
      }
      TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x element of 0x%I64x stays out, released\n", installed->Key.DeviceId,
               element.Key.DeviceId);
      TV_LdReleaseElement(&element);
    }
  if (offline) return false;
  TV_ValidateLogicalDevice(installed, 0, 0, 0);
  return true;
}

// The copy of a packet array in its own record, fully set up; null (nothing held) without memory.
TV_CoreLogicalDevice* TV_InstallCopy(const TV_CoreLogicalDevice* packet, uint32_t is4K) {
  TV_CoreLogicalDevice* array = TV_AllocLike(packet);
  if (!array) return nullptr;
  TV_LdCopy(array, packet);
  array->TransformPartner = nullptr;
  array->CopyPeer = nullptr;
  array->PendingVersion = nullptr;
  array->ParityWorkArea = nullptr;
  array->Bitmap = nullptr;
  array->pTransform = nullptr;
  array->pTaskLog = nullptr;
  array->Is4K = static_cast<uint8_t>(is4K);
  if (array->RedundancyClass == TV_CLASS_PARITY && !TV_DumpMode) {
    array->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(kParityWorkAreaBytes));
    if (!array->ParityWorkArea) {
      TV_FREE(array);
      return nullptr;
    }
    memset(array->ParityWorkArea, 0, kParityWorkAreaBytes);
  }
  return array;
}

}  // namespace

void TV_ForgetCacheTagMoves(void) { TV_CacheTagMoveCount = 0; }

void TV_ForgetStoredOffline(void) {
  if (TV_StoredOffline) TV_FREE(TV_StoredOffline);
  TV_DropStoredOffline();
}

void TV_DropStoredOffline(void) {
  TV_StoredOffline = nullptr;
  TV_StoredOfflineCount = 0;
}

void TV_MoveCacheTags(void) {
  for (uint32_t b = 0; TV_CacheTagMoveCount && b < TV_TAG_HASH_BUCKETS; b++)
    for (TV_CacheTag* tag = TV_TagHash[b]; tag; tag = tag->pHashNext) {
      uint64_t& key = tag->Image.DeviceKey;
      for (uint32_t m = 0; m < TV_CacheTagMoveCount; m++) {
        const TV_CacheTagMove& move = TV_CacheTagMoves[m];
        if ((key & 0x7FFF) != move.From || ((key >> 16) & 0xFFFF) != move.SubId) continue;
        key = (key & ~0x7FFFull) | move.To;
        break;
      }
    }
  TV_CacheTagMoveCount = 0;
}

bool TV_ConfigPacketSound(const uint8_t* packet, uint32_t bytes) {
  if (!packet || bytes < TV_PACKET_HEADER_BYTES) return false;
  const auto* header = reinterpret_cast<const TV_ConfigPacketHeader*>(packet);
  // The header's size drives the checksum and every walk: it must lie within what was read.
  if (header->PacketSize < TV_PACKET_HEADER_BYTES || header->PacketSize > bytes) {
    TV_PRINT("TV_CheckConfigPacket: PacketSize 0x%x outside the 0x%x bytes read\n", header->PacketSize, bytes);
    return false;
  }
  const uint64_t computed =
      TV_MetadataChecksum(packet + TV_PACKET_CHECKSUM_START, header->PacketSize - TV_PACKET_CHECKSUM_START);
  if (computed != header->Checksum) {
    TV_PRINT("TV_CheckConfigPacket: Checksum not match! read 0x%I64x, calculate 0x%I64x\n", header->Checksum, computed);
    return false;
  }
  return true;
}

uint64_t TV_NewLogicalDeviceId(void) {
  for (;;) {
    const uint64_t low = TV_Random(), high = TV_Random();
    const uint64_t id = high << 32 | low;
    if (id && !TV_InstalledById(id)) return id;
  }
}

namespace {

// The packet array installed in the given free slot: 1, 2 with its partner, 0 when it was not.
uint32_t TV_LdInstallAt(TV_CoreLogicalDevice* packet, uint32_t group, uint32_t slot) {
  if (!TV_ValidateLogicalElementSpace(packet) && !TV_RepairLogicalElementSpace(packet)) {
    TV_RemoveConflictSpaceElement(packet);
    TV_ValidateLogicalDevice(packet, 1, 1, 0);
  }
  TV_CoreLogicalDevice* packetPartner = packet->TransformPartner;
  if (packetPartner) {
    packetPartner->Is4K = packet->Is4K;
    if (!TV_ValidateLogicalElementSpace(packetPartner) && !TV_RepairLogicalElementSpace(packetPartner)) {
      TV_RemoveConflictSpaceElement(packetPartner);
      TV_ValidateLogicalDevice(packetPartner, 1, 1, 0);
      if (packetPartner->State == TV_LD_OFFLINE) return 0;
    }
  }
  TV_CoreLogicalDevice* array = TV_InstallCopy(packet, packet->Is4K);
  TV_CoreLogicalDevice* partner = nullptr;
  if (array && packetPartner) {
    partner = TV_InstallCopy(packetPartner, packet->Is4K);
    if (!partner) {
      TV_FreeLogicalDevice(array);
      array = nullptr;
    }
  }
  if (!array) {
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_LdInstallFromConfig", slot);
    return 0;
  }
  TV_CoreLogicalDeviceTable[slot] = array;
  array->TaskFlags &= ~kTaskFlagsClearedAtInstall;
  TV_Is4KFromDisks(array);
  TV_ValidateLogicalDevice(array, 1, 1, 0);
  if (array->Key.DeviceHandle != slot) {
    if (group == TV_CONFIG_MEMORY_COPY || !TV_RescanActive)
      TV_NoteCacheTagMove(array->Key.DeviceHandle, array->Key.SubId, static_cast<uint16_t>(slot));
    array->Key.DeviceHandle = static_cast<uint16_t>(slot);
  }
  if (array->Level == TV_LEVEL_LEGACY)
    TV_TakeSummary(array);
  else
    array->RotationRate = array->TrimFlags = 0;
  array->ConfigMarks |= TV_CONFIG_MARK_SEEN;
  if (group == TV_CONFIG_MEMORY_COPY) array->ConfigMarks |= TV_CONFIG_MARK_MEMORY_COPY_ONLY;
  if (!partner) return 1;
  partner->Is4K = array->Is4K;
  TV_ValidateLogicalDevice(partner, 1, 1, 0);
  partner->Key.DeviceHandle = array->Key.DeviceHandle;
  array->TransformPartner = partner;
  partner->ConfigMarks |= TV_CONFIG_MARK_SEEN;
  array->TaskFlags |= TV_TASKF_HAS_PARTNER;
  TV_InstallLogicalDeviceDrivers(array);
  return 2;
}

// The installed array came from the memory copy, and the local members committed past it (the
// copy's commit record is rewritten after theirs): their packet is the newer record of the array
// in every field, the element failures, the task, its partner and its progress alike. It replaces
// the copy's version whole, in the same slot, so a member the disks wrote off, in either layout,
// does not come back current, and a task goes on from what the disks last recorded of it; the
// members then commit it. Without memory for it the copy's version stays.
bool TV_TakeNewerVersion(TV_CoreLogicalDevice* installed, TV_CoreLogicalDevice* packet, uint32_t group) {
  const uint32_t slot = installed->Key.DeviceHandle;
  if (!TV_LdGeometryValid(packet) || slot == 0 || slot >= TV_MAX_LOGICAL_DEVICES ||
      TV_CoreLogicalDeviceTable[slot] != installed)
    return false;
  TV_CoreLogicalDeviceTable[slot] = nullptr;
  if (!TV_LdInstallAt(packet, group, slot)) {
    TV_CoreLogicalDeviceTable[slot] = installed;
    return false;
  }
  TV_PRINT("TV_BuildConfigArrays: Device 0x%I64x taken from the members' newer packet\n", installed->Key.DeviceId);
  TV_CoreLogicalDevice* partner = installed->TransformPartner;
  installed->TransformPartner = nullptr;
  TV_FreeLogicalDevice(partner);
  TV_FreeLogicalDevice(installed);
  return true;
}

}  // namespace

uint32_t TV_LdInstallFromConfig(TV_CoreLogicalDevice* packet, uint32_t group) {
  if (!TV_LdGeometryValid(packet) || TV_InstalledById(packet->Key.DeviceId)) return 0;
  const uint32_t slot = TV_FreeHandle();
  return slot ? TV_LdInstallAt(packet, group, slot) : 0;
}

uint32_t TV_BuildConfigArrays(const uint8_t* packet, uint32_t bytes, uint32_t group, const TV_DeviceKey* sourceKey,
                              uint32_t firstRead, const TV_ConfigGroup* keyUpdates) {
  // A read whose local group yields no packet keeps no list: the memory copy standing in for it
  // may hold commits that reached none of its disks.
  if (group == TV_CONFIG_LOCAL || group == TV_CONFIG_MEMORY_COPY) TV_LocalPacketDiskCount = 0;
  if (!TV_ConfigPacketSound(packet, bytes)) return 0;
  uint32_t diskBytes, arrayBytes, diskCount, arrayCount;
  if (!TV_CalculateInMemoryConfigPacketSize(packet, bytes, &diskBytes, &arrayBytes, &diskCount, &arrayCount)) return 0;

  auto* disks = diskBytes ? static_cast<TV_CorePhysicalDevice*>(TV_MALLOC(diskBytes)) : nullptr;
  uint8_t* first = arrayBytes ? static_cast<uint8_t*>(TV_MALLOC(arrayBytes)) : nullptr;
  uint8_t* second = nullptr;
  bool ok = (!diskBytes || disks) && (!arrayBytes || first);
  if (ok && firstRead) {
    if (TV_ConfigPhysicalDeviceList && TV_ConfigPhysicalDeviceCapacity < diskCount) {
      TV_FREE(TV_ConfigPhysicalDeviceList);
      TV_ConfigPhysicalDeviceList = nullptr;
      TV_ConfigPhysicalDeviceCapacity = 0;
    }
    if (!TV_ConfigPhysicalDeviceList && diskCount) {
      TV_ConfigPhysicalDeviceList =
          static_cast<TV_CorePhysicalDevice*>(TV_MALLOC(diskCount * sizeof(TV_CorePhysicalDevice)));
      TV_ConfigPhysicalDeviceCapacity = TV_ConfigPhysicalDeviceList ? diskCount : 0;
    }
    if (TV_ConfigPhysicalDeviceList)
      memset(TV_ConfigPhysicalDeviceList, 0, TV_ConfigPhysicalDeviceCapacity * sizeof(TV_CorePhysicalDevice));
    ok = !diskCount || TV_ConfigPhysicalDeviceList;
    if (ok && arrayBytes) {
      second = static_cast<uint8_t*>(TV_MALLOC(arrayBytes));
      ok = second != nullptr;
    }
  }
  if (!ok) {
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_BuildConfigArrays", group);
    if (disks) TV_FREE(disks);
    TV_FreeBlock(first);
    TV_FreeBlock(second);
    return 0;
  }
  if (disks) memset(disks, 0, diskBytes);
  if (second) {
    for (auto& slot : TV_PacketArraySnapshot) {
      if (!slot) continue;
      TV_FREE(slot);  // an older snapshot: its first record starts its block
      break;
    }
  }
  const uint32_t arrays = TV_BuildConfigMetadataFromRing(packet, bytes, disks, diskCount, first, arrayBytes, second,
                                                          arrayBytes, sourceKey, firstRead);
  // The snapshot is freed through its first record: a block that took none is freed here.
  if (second && TV_PacketArraySnapshot[1] != reinterpret_cast<TV_CoreLogicalDevice*>(second)) TV_FREE(second);
  if (firstRead) TV_LocalAssemblyDone = 1;
  if ((group == TV_CONFIG_LOCAL || group == TV_CONFIG_MEMORY_COPY) && !TV_NoteStoredOffline(arrays)) {
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_BuildConfigArrays", group);
    for (auto& slot : TV_PacketArrayTable) slot = nullptr;
    if (disks) TV_FREE(disks);
    TV_FreeBlock(first);
    return 0;
  }
  TV_ApplyKeyUpdates(keyUpdates, disks, diskCount);
  if (group == TV_CONFIG_LOCAL) TV_KeepLocalPacketDisks(disks, disks ? diskCount : 0);
  TV_RefreshDisks(disks, diskCount);

  bool commit = false;
  const TV_PacketDisks packetDisks = {disks, disks ? diskCount : 0};
  if (arrays) {
    if (!TV_FirstAssemblyDone) {
      for (uint32_t i = 1; i <= arrays; i++) {
        TV_Is4KFromDisks(TV_PacketArrayTable[i]);
        if (!TV_LeftOutByNewerMembers(TV_PacketArrayTable[i], packetDisks))
          TV_LdInstallFromConfig(TV_PacketArrayTable[i], group);
      }
      TV_FirstAssemblyDone = 1;
    }
    for (uint32_t i = 1; i <= arrays; i++) {
      TV_CoreLogicalDevice* array = TV_PacketArrayTable[i];
      TV_CoreLogicalDevice* installed = TV_InstalledById(array->Key.DeviceId);
      const bool fromOlderCopy =
          installed && TV_AssemblingPastTheCopy && (installed->ConfigMarks & TV_CONFIG_MARK_MEMORY_COPY_ONLY);
      if (installed && group != TV_CONFIG_MEMORY_COPY) installed->ConfigMarks &= ~TV_CONFIG_MARK_MEMORY_COPY_ONLY;
      if (fromOlderCopy && TV_TakeNewerVersion(installed, array, group)) {
        commit = true;
      } else if (installed) {
        commit = TV_AssembleMatched(installed, array, group, packetDisks) || commit;
        if (group == TV_CONFIG_LOCAL_OUTDATE && TV_KeepStoredOffline(installed)) commit = true;
      }
      else if (!TV_LeftOutByNewerMembers(array, packetDisks))
        TV_LdInstallFromConfig(array, group);
    }
  }
  for (auto& slot : TV_PacketArrayTable) slot = nullptr;
  if (disks) TV_FREE(disks);
  TV_FreeBlock(first);
  return commit ? 1 : 0;
}

void TV_GetLegacyLogicalDevice(TV_CorePhysicalDevice* disk) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    if (disk->DeviceId && array->Key.DeviceId == disk->DeviceId) return;
    const TV_CoreLogicalElement* first = TV_LdElement(array, 0, 0);
    if (!disk->DeviceId && array->Level == TV_LEVEL_LEGACY && first && first->Key.DeviceHandle == disk->DeviceHandle &&
        first->Key.SubId == disk->SubId && first->Key.DeviceId == disk->DeviceId)
      return;
  }
  const uint32_t slot = TV_FreeHandle();
  if (!slot) return;
  TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(1, 1, 1, 0);
  if (!array) return;
  array->State = TV_LD_NORMAL;
  array->Level = TV_LEVEL_LEGACY;
  array->Capacity = disk->Capacity;
  array->StripeSize = 1;
  array->RedundancyClass = TV_CLASS_NONE;
  array->CacheSetting = 0;
  array->RotationRate = disk->RotationRate;
  array->TrimFlags = disk->TrimFlags;
  array->Is4K = disk->Is4K == 1;
  array->Key.DeviceId = disk->DeviceId ? disk->DeviceId : TV_NewLogicalDeviceId();
  array->Key.DeviceHandle = static_cast<uint16_t>(slot);
  array->Key.SubId = TV_CoreDeviceKey.SubId;
  array->ParentKey = TV_CoreDeviceKey;
  array->CoreHandle = TV_CoreDeviceKey.DeviceHandle;
  array->CoreSubId = TV_CoreDeviceKey.SubId;
  TV_CoreLogicalElement& element = array->SpanTable[0][0];
  element.Key.DeviceId = disk->DeviceId;
  element.Key.DeviceHandle = disk->DeviceHandle;
  element.Key.SubId = disk->SubId;
  element.Key.KeyWord = disk->DeviceFlagByte | disk->DeviceFlagByte2 << 8 | uint32_t{disk->KeyWordHigh} << 16;
  element.RegionStart = element.DataStart = 0;
  element.RegionSize = element.DataSize = disk->Capacity;
  TV_DeviceKey host = {};
  host.DeviceId = TV_Services->ControllerId;
  host.DeviceHandle = TV_HANDLE_CONTROL;
  array->ParentTable[0] = host;
  array->Slots.MapDriver = TV_MapLegacy;
  TV_DriverTable[slot].EntryDriver = TV_EntryDriver;
  TV_DriverTable[slot].ExitDriver = TV_ExitDriver;
  array->ConfigMarks |= TV_CONFIG_MARK_SEEN;
  TV_CoreLogicalDeviceTable[slot] = array;
}
