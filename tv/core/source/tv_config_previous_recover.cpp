// Previous-configuration recovery: when two disks describe one array differently, the history of
// packets each disk wrote (its ring, walked backwards from the committed packet) decides whether
// the version kept beside the installed array (its PendingVersion) is a later state of the array
// made by a transform or restore task, which then becomes an array of its own, or a stale one.
// Every packet and record read from a ring is checked against the bytes the ring image holds.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/init.h"
#include "tv/malloc.h"
#include "tv_config_store_private.h"

namespace {

constexpr uint32_t kParityWorkAreaBytes = 96 * 1024;
constexpr uint32_t kNone = ~0u;

struct TV_RingImage {
  const uint8_t* Bytes;
  uint64_t Length;
  uint32_t SectorBytes;
  uint32_t RingStart;
  uint32_t RingEnd;
};

// The ring held by the IOC's list (its first entry), in the sector size of its 4K flag; empty
// when the read failed.
TV_RingImage TV_ImageOf(const TV_IOC* ring) {
  TV_RingImage image = {};
  const bool is4K = (ring->Flags & TV_IOC_4K) != 0;
  image.SectorBytes = is4K ? 4096 : 512;
  image.RingStart = is4K ? TV_RING_START_4K : TV_RING_START_512;
  image.RingEnd = is4K ? TV_RING_END_4K : TV_RING_END_512;
  const TV_SglEntry& entry = ring->SgList.Entries[0];
  if (ring->Status != TV_STATUS_SUCCESS || !ring->SgList.EntryCount || !entry.Address) return image;
  image.Bytes = reinterpret_cast<const uint8_t*>(entry.Address);
  const uint64_t ringBytes = uint64_t{image.RingEnd - image.RingStart} * image.SectorBytes;
  image.Length = entry.Length < ringBytes ? entry.Length : ringBytes;
  return image;
}

// The history's room: a 32 KiB work buffer on a 512-byte disk, 4 KiB on a 4K disk.
uint32_t TV_HistoryBytes(const TV_IOC* ring) { return (ring->Flags & TV_IOC_4K) ? 4096u : 32768u; }

// The start of the walk: the disk's committed packet as a ring offset; kNone outside the ring.
uint32_t TV_StartOffset(const TV_CorePhysicalDevice* disk, const TV_RingImage& image) {
  if (!disk || disk->ConfigPacketLba < image.RingStart || disk->ConfigPacketLba >= image.RingEnd) return kNone;
  return disk->ConfigPacketLba - image.RingStart;
}

bool TV_EntriesEqual(const TV_RingHistoryEntry& a, const TV_RingHistoryEntry& b) {
  return a.GenerationNumber == b.GenerationNumber && a.HostId == b.HostId && a.Checksum == b.Checksum &&
         a.PacketSize == b.PacketSize;
}

bool TV_SameSourceDisk(const TV_DeviceKey& a, const TV_DeviceKey& b) {
  return a.DeviceId == b.DeviceId && a.DeviceHandle == b.DeviceHandle && a.SubId == b.SubId;
}

uint32_t TV_FirstFreeHandle(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (!TV_CoreLogicalDeviceTable[h]) return h;
  return 0;
}

void TV_FreeWithPartner(TV_CoreLogicalDevice* layout) {
  TV_CoreLogicalDevice* partner = layout->TransformPartner;
  layout->TransformPartner = nullptr;
  TV_FreeLogicalDevice(partner);
  TV_FreeLogicalDevice(layout);
}

// The history of one side: none without its disk, a ring or a work buffer.
uint32_t TV_History(const TV_IOC* ring, const TV_CorePhysicalDevice* disk, TV_RingHistoryEntry** entries) {
  *entries = nullptr;
  const TV_RingImage image = TV_ImageOf(ring);
  const uint32_t start = TV_StartOffset(disk, image);
  if (!image.Bytes || start == kNone) return 0;
  const uint32_t bytes = TV_HistoryBytes(ring);
  *entries = static_cast<TV_RingHistoryEntry*>(TV_MALLOC(bytes));
  if (!*entries) return 0;
  return TV_RingReadPrevious(ring, start, *entries, bytes / sizeof(TV_RingHistoryEntry));
}

// The array's record in the packet of a history entry (which the walk found inside the image).
TV_CoreLogicalDevice* TV_EntryRecord(const TV_RingImage& image, const TV_RingHistoryEntry& entry,
                                            const TV_CoreLogicalDevice* array) {
  return TV_PacketFindLd(image.Bytes + uint64_t{entry.RingOffset} * image.SectorBytes, entry.PacketSize, array);
}

}  // namespace

uint32_t TV_RingReadPrevious(const TV_IOC* ring, uint32_t start, TV_RingHistoryEntry* entries, uint32_t maximum) {
  const TV_RingImage image = TV_ImageOf(ring);
  if (!image.Bytes) return 0;
  uint32_t count = 0;
  uint64_t offset = start;
  while (count < maximum) {
    const uint64_t at = offset * image.SectorBytes;
    if (at + TV_PACKET_HEADER_BYTES > image.Length) break;
    TV_ConfigPacketHeader header;
    memcpy(&header, image.Bytes + at, sizeof header);
    // The whole packet, at least its header, must lie inside the ring image.
    if (header.Magic != TV_PACKET_MAGIC || header.PacketSize < TV_PACKET_HEADER_BYTES ||
        header.PacketSize > image.Length - at)
      break;
    TV_RingHistoryEntry& entry = entries[count++];
    entry.RingOffset = static_cast<uint32_t>(offset);
    entry.PacketSize = header.PacketSize;
    entry.GenerationNumber = header.GenerationNumber;
    entry.HostId = header.HostId;
    entry.Checksum = header.Checksum;
    const uint32_t previous = header.PreviousConfigPacketOffset;
    if (previous < image.RingStart || previous >= image.RingEnd || previous - image.RingStart == offset) break;
    offset = previous - image.RingStart;
  }
  return count;
}

TV_CoreLogicalDevice* TV_PacketFindLd(const uint8_t* packet, uint32_t bytes, const TV_CoreLogicalDevice* array) {
  if (bytes < TV_PACKET_HEADER_BYTES) return nullptr;
  TV_ConfigPacketHeader header;
  memcpy(&header, packet, sizeof header);
  const uint64_t end = header.PacketSize < bytes ? header.PacketSize : bytes;
  for (uint64_t at = header.LogicalRecordOffset; at + TV_LD_RECORD_HEADER_BYTES <= end;) {
    uint32_t kind;
    memcpy(&kind, packet + at, sizeof kind);
    const uint8_t* record = packet + at;
    if (kind != TV_RECORD_KIND_LOGICAL || !TV_LdRecordUsable(record, static_cast<uint32_t>(end - at))) break;
    TV_LogicalDeviceRecordHeader h;
    memcpy(&h, record, sizeof h);
    if (h.Key.DeviceId == array->Key.DeviceId) {
      TV_CoreLogicalDevice* found = TV_AllocLogicalDevice(h.SpanCount, h.ElementsPerSpan, h.ParentCount, h.SpareCount);
      if (found && !TV_LdRecordDecode(found, record, static_cast<uint32_t>(end - at))) {
        TV_FreeLogicalDevice(found);
        found = nullptr;
      }
      return found;
    }
    at += h.RecordSize;
  }
  return nullptr;
}

uint32_t TV_PreviousConfigScan(const TV_CoreLogicalDevice* array, uint32_t n, const TV_RingHistoryEntry* entries,
                               const TV_IOC* ring) {
  const TV_RingImage image = TV_ImageOf(ring);
  if (!image.Bytes) return 0;
  TV_CoreLogicalDevice* previous = TV_EntryRecord(image, entries[n], array);
  uint32_t changed = 0;
  for (uint32_t i = n; i-- > 0 && !changed;) {
    TV_CoreLogicalDevice* current = TV_EntryRecord(image, entries[i], array);
    if (!current) continue;  // a packet without the array changes nothing of it
    if (previous && TV_LdCompare(previous, current) != TV_LD_SAME &&
        (current->TaskNext == TV_TASK_TRANSFORM || current->TaskNext == TV_TASK_RESTORE))
      changed = 1;
    TV_FreeLogicalDevice(previous);
    previous = current;
  }
  TV_FreeLogicalDevice(previous);
  return changed;
}

void TV_PreviousConfigApply(TV_CoreLogicalDevice* array) {
  TV_CoreLogicalDevice* pending = array->PendingVersion;
  if (!pending) return;
  uint32_t space = TV_ValidateLogicalElementSpace(pending);
  if (space != 1) space = TV_RepairLogicalElementSpace(pending);
  if (space != 1 || TV_LdIsOffline(pending)) {
    array->PendingVersion = nullptr;
    array->ConfigMarks &= ~TV_CONFIG_MARK_PENDING_VERSION;
    TV_FreeWithPartner(pending);
    return;
  }
  const uint32_t slot = TV_FirstFreeHandle();
  if (!slot) return;
  // A parity array is installed only with its stripe-lock table, as every installed one is.
  if (pending->RedundancyClass == TV_CLASS_PARITY && !TV_DumpMode && !pending->ParityWorkArea) {
    pending->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(kParityWorkAreaBytes));
    if (!pending->ParityWorkArea) return;
    memset(pending->ParityWorkArea, 0, kParityWorkAreaBytes);
  }
  const uint64_t id = TV_NewLogicalDeviceId();
  array->PendingVersion = nullptr;
  array->ConfigMarks &= ~TV_CONFIG_MARK_PENDING_VERSION;
  pending->ConfigMarks = (pending->ConfigMarks & ~TV_CONFIG_MARK_PENDING_VERSION) | TV_CONFIG_MARK_SEEN;
  pending->Key.DeviceHandle = static_cast<uint16_t>(slot);
  pending->Key.DeviceId = id;
  TV_CoreLogicalDeviceTable[slot] = pending;
  TV_ValidateLogicalDevice(pending, 0, 0, 0);
  if (TV_CoreLogicalDevice* partner = pending->TransformPartner) {
    partner->Key.DeviceHandle = static_cast<uint16_t>(slot);
    partner->Key.DeviceId = id;
    partner->ConfigMarks |= TV_CONFIG_MARK_SEEN;
    TV_ValidateLogicalDevice(partner, 0, 0, 0);
    pending->TaskFlags |= TV_TASKF_HAS_PARTNER;
    TV_InstallLogicalDeviceDrivers(pending);
  }
  TV_PRINT("TV_PreviousConfigApply: Logical Device %d installed, ID = %I64x\n", slot, id);
  TV_LdSelectIoDispatch(slot);
}

void TV_PreviousConfigRecover(const TV_IOC* ringA, const TV_IOC* ringB, TV_CoreLogicalDevice* array) {
  const TV_CoreLogicalDevice* pending = array->PendingVersion;
  if (!pending) return;
  TV_RingHistoryEntry *a = nullptr, *b = nullptr;
  const uint32_t countA = TV_History(ringA, TV_FindPhysicalDeviceById(array->SourceKey.DeviceId), &a);
  const uint32_t countB = TV_History(ringB, TV_FindPhysicalDeviceById(pending->SourceKey.DeviceId), &b);
  // The newest packet of B that A also holds; without one neither history says anything.
  uint32_t f = kNone, g = kNone;
  for (uint32_t i = 0; i < countB && f == kNone; i++)
    for (uint32_t j = 0; j < countA; j++)
      if (TV_EntriesEqual(b[i], a[j])) {
        f = i;
        g = j;
        break;
      }
  const bool sameDisk = TV_SameSourceDisk(array->SourceKey, pending->SourceKey);
  const uint32_t e = g != kNone && g > 0 ? TV_PreviousConfigScan(array, g, a, ringA) : 0;
  if (e || sameDisk || (f != kNone && f > 0 && TV_PreviousConfigScan(array, f, b, ringB)))
    TV_PreviousConfigApply(array);
  if (a) TV_FREE(a);
  if (b) TV_FREE(b);
}
