// A configuration packet read from a ring, turned into what the assembly works on: one disk record
// per kind-9660 record, and the arrays of the kind-9661 records laid out in an array block (each
// with its tables, a transform partner linked to the array it follows). The packet was measured
// before; every record is still checked against the bytes held and the block it goes into.
#include <cstring>

#include "hw/common.h"
#include "tv_config_store_private.h"


namespace {

// Records may start at any byte of the packet, so the word is copied rather than read through a
// cast pointer.
uint32_t TV_Read32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// An id of 0 never matches, so unused rows with a zero id are not taken for a drive.
const TV_HW_DriveSummaryRow* TV_SummaryRowOf(uint64_t id) {
  for (uint32_t i = 0; i < TV_HW_MAX_DRIVES; i++)
    if (TV_HW_CMN_DriveSummaryTable[i].DriveId == id && id) return &TV_HW_CMN_DriveSummaryTable[i];
  return nullptr;
}

void TV_DiskFromRecord(TV_CorePhysicalDevice* disk, const uint8_t* bytes) {
  // Only the compact part is copied from the packet; zeroing first leaves any later fields of the
  // record at 0 instead of undefined.
  TV_PhysicalDeviceRecord record = {};
  memcpy(&record, bytes, TV_PHYSICAL_RECORD_COMPACT_BYTES);
  // This clears the Next link too, so a caller that chains records has to link them after this
  // call.
  memset(disk, 0, sizeof *disk);
  disk->DeviceId = record.DeviceId;
  disk->DeviceHandle = record.DeviceHandle;
  disk->SubId = record.SubId;
  disk->DeviceFlagByte = record.DeviceFlagByte;
  disk->DeviceFlagByte2 = record.DeviceFlagByte2;
  disk->KeyWordHigh = record.Zero18;
  disk->PreviousDeviceKey.DeviceHandle = record.PreviousDeviceHandle;
  disk->PreviousDeviceKey.SubId = record.PreviousSubId;
  disk->Type = record.Type;
  disk->Presence = record.Presence;
  disk->Marks = record.Marks;
  disk->Is4K = record.Is4K;
  disk->Capacity = record.Capacity;
  memcpy(disk->Reserved2, record.Zero52, sizeof disk->Reserved2);
  disk->Features = record.Features;
  disk->DriveFlags = record.DriveFlags;
  // Only the low three bits are kept: a policy of 0x0D is stored as 5.
  disk->DiskWriteCacheFlag = static_cast<uint8_t>(record.WriteCachePolicy & 7u);
  // When the drive has a row in the summary table, the row's rotation rate and trim flags win over
  // those in the packet; the packet's values serve only for drives without one.
  const TV_HW_DriveSummaryRow* row = TV_SummaryRowOf(record.DeviceId);
  disk->RotationRate = row ? row->RotationRate : record.RotationRate;
  disk->TrimFlags = row ? row->TrimFlags : record.TrimFlags;
}


// Lays the arrays of the packet into one block; returns how many took a table entry.
uint32_t TV_ParseArrays(const uint8_t* packet, uint32_t end, uint8_t* block, uint32_t blockBytes,
                        TV_CoreLogicalDevice** table, const TV_DeviceKey* sourceKey) {
  const auto* header = reinterpret_cast<const TV_ConfigPacketHeader*>(packet);
  // The table is emptied before the block is tested, so a call without a block leaves no pointers
  // from an earlier packet behind.
  for (uint32_t i = 0; i < TV_MAX_LOGICAL_DEVICES; i++) table[i] = nullptr;
  if (!block) return 0;
  // The sum is made in 64 bits so that a large offset and length cannot wrap to a small limit; it
  // is then cut to the bytes held.
  uint64_t limit = uint64_t{header->LogicalRecordOffset} + header->LogicalRecordBytes;
  if (limit > end) limit = end;
  uint64_t at = header->LogicalRecordOffset;
  uint32_t used = 0, entries = 0;
  TV_CoreLogicalDevice* previous = nullptr;
  bool previousFollows = false;
  // The length test comes first: the kind word is read only when a whole record header lies within
  // the limit.
  while (at + TV_LD_RECORD_HEADER_BYTES <= limit && TV_Read32(packet + at) == TV_RECORD_KIND_LOGICAL) {
    const uint8_t* record = packet + at;
    TV_PRINT("TV_BuildConfigMetadataFromRing: p_logical_device = 0x%x\n", (uint32_t)(uintptr_t)record);
    if (!TV_LdRecordUsable(record, static_cast<uint32_t>(limit - at))) break;
    const auto* h = reinterpret_cast<const TV_LogicalDeviceRecordHeader*>(record);
    const uint32_t bytes = TV_LogicalDeviceSize(h->SpanCount, h->ElementsPerSpan, h->ParentCount, h->SpareCount);
    // The size in memory differs from the record's size in the packet, so it is checked separately
    // against the block. used never exceeds blockBytes, which keeps the subtraction from wrapping.
    if (!bytes || bytes > blockBytes - used) break;  // the measured block holds no more
    const bool partner = previous && previousFollows;
    // Entry 0 stays null, so at most TV_MAX_LOGICAL_DEVICES - 1 arrays get an entry. A partner
    // takes none and is accepted even when the table is full.
    if (!partner && entries + 1 >= TV_MAX_LOGICAL_DEVICES) break;
    auto* array = reinterpret_cast<TV_CoreLogicalDevice*>(block + used);
    memset(array, 0, bytes);
    // The element, parent and spare tables are placed directly behind the array structure, in the
    // same stretch of the block; they have to exist before the decode fills them.
    TV_LdCarveElementTables(array, reinterpret_cast<uint8_t*>(array + 1), h->SpanCount, h->ElementsPerSpan,
                            h->ParentCount, h->SpareCount);
    // A failed decode ends the parse before the array is entered or linked, so the table holds
    // only fully decoded arrays.
    if (!TV_LdRecordDecode(array, record, static_cast<uint32_t>(limit - at))) break;
    array->Is4K = h->SectorSize == 4096;
    array->SourceKey = *sourceKey;
    TV_LdSetRedundancyClass(array);
    TV_LdSetLevelRoutines(array);
    if (header->HostId != TV_Services->ControllerId && TV_LdIsRedundant(array))
      array->ArrayFlags |= TV_ARRAY_BITMAP_DIRTY;  // another host's bitmap is not ours to trust
    // Records A (PartnerFollows 1), B and C give A entry 1, B as A's partner and C entry 2, so 2
    // is returned. Clearing the flag means a partner's own PartnerFollows is ignored.
    if (partner) {
      previous->TransformPartner = array;
      previousFollows = false;
    } else {
      table[++entries] = array;
      previousFollows = h->PartnerFollows == 1;
    }
    previous = array;
    used += bytes;
    at += h->RecordSize;
  }
  // An array whose partner never came is taken without one.
  return entries;
}

}  // namespace

// The shape is checked before the header fields are read. Demanding the exact RecordSize matters
// because TV_ParseArrays steps by it to reach the next record.
bool TV_LdRecordUsable(const uint8_t* record, uint32_t available) {
  if (!TV_LdRecordShapeValid(record, available)) return false;
  const auto* h = reinterpret_cast<const TV_LogicalDeviceRecordHeader*>(record);
  const bool level = h->Level == TV_LEVEL_STRIPED || h->Level == TV_LEVEL_MIRRORED || h->Level == TV_LEVEL_VOLUME ||
                     h->Level == TV_LEVEL_LEGACY;
  // Computed in 64 bits from the counts: 2 spans of 3 elements with one parent and no spares need
  // the header, six element records and one key record.
  const uint64_t expected = TV_LD_RECORD_HEADER_BYTES +
                            uint64_t{TV_ELEMENT_RECORD_BYTES} * h->SpanCount * h->ElementsPerSpan +
                            uint64_t{TV_KEY_RECORD_BYTES} * (h->ParentCount + h->SpareCount);
  return level && h->StripeSize && h->Capacity && h->RecordSize == expected;
}

uint32_t TV_BuildConfigMetadataFromRing(const uint8_t* packet, uint32_t bytes, TV_CorePhysicalDevice* diskRecords,
                                        uint32_t diskCapacity, uint8_t* firstBlock, uint32_t firstBytes,
                                        uint8_t* secondBlock, uint32_t secondBytes, const TV_DeviceKey* sourceKey,
                                        uint32_t fillConfigList) {
  const auto* header = reinterpret_cast<const TV_ConfigPacketHeader*>(packet);
  // The packet's own size is honoured only up to the bytes really held.
  const uint32_t end = header->PacketSize < bytes ? header->PacketSize : bytes;
  uint32_t disks = 0;
  TV_CorePhysicalDevice* tail = nullptr;
  for (uint64_t at = header->HeaderSize; at + TV_PHYSICAL_RECORD_COMPACT_BYTES <= end;
       at += TV_PHYSICAL_RECORD_COMPACT_BYTES) {
    if (TV_Read32(packet + at) != TV_RECORD_KIND_PHYSICAL) break;
    // Disks beyond the capacity are not stored here but still counted, so the index into the
    // configuration list, which has its own capacity, stays right.
    if (disks < diskCapacity) TV_DiskFromRecord(&diskRecords[disks], packet + at);
    if (fillConfigList && TV_ConfigPhysicalDeviceList && disks < TV_ConfigPhysicalDeviceCapacity) {
      TV_CorePhysicalDevice* entry = TV_ConfigPhysicalDeviceList + disks;
      TV_DiskFromRecord(entry, packet + at);
      // Only the configuration list is chained; the entry was just zeroed by the fill, so the last
      // one ends the chain with a null Next.
      if (tail) tail->Next = entry;
      tail = entry;
    }
    disks++;
  }
  const uint32_t arrays = TV_ParseArrays(packet, end, firstBlock, firstBytes, TV_PacketArrayTable, sourceKey);
  // The packet is parsed a second time rather than copied, since the arrays hold pointers into
  // their own block. The snapshot's count is dropped; the result is that of the first block.
  if (secondBlock) TV_ParseArrays(packet, end, secondBlock, secondBytes, TV_PacketArraySnapshot, sourceKey);
  return arrays;
}
