// Configuration packets: where a disk's next packet goes in its ring, the size reserved for a
// packet of the current configuration, the measure and check of a packet read from a disk, and
// the ring of packet copies in the configuration memory area with its commit record.
#include <cstring>

#include "tv/config_packet.h"
#include "tv/discovery.h"
#include "tv/malloc.h"

uint32_t TV_NvStoredSector;
uint32_t TV_NvStoredBytes;
uint32_t TV_NvStoredIs4K;

namespace {

uint32_t TV_Read32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint64_t TV_RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The bytes an array adds to a packet: only arrays that pass the geometry check travel.
uint32_t TV_PacketArrayBytes(const TV_CoreLogicalDevice* array) {
  return TV_LdGeometryValid(array) ? TV_LogicalDeviceRecordSize(array) : 0;
}

// A packet array record as it must be: well formed, its stored size that of its counts, a level
// the configuration knows, a stripe size and a capacity.
bool TV_PacketArrayValid(const uint8_t* record, uint32_t available) {
  if (!TV_LdRecordShapeValid(record, available)) return false;
  const auto* h = reinterpret_cast<const TV_LogicalDeviceRecordHeader*>(record);
  const uint64_t expected = TV_LD_RECORD_HEADER_BYTES + uint64_t{TV_ELEMENT_RECORD_BYTES} * h->SpanCount * h->ElementsPerSpan +
                            uint64_t{TV_KEY_RECORD_BYTES} * (h->ParentCount + h->SpareCount);
  const bool level = h->Level == TV_LEVEL_STRIPED || h->Level == TV_LEVEL_MIRRORED || h->Level == TV_LEVEL_VOLUME ||
                     h->Level == TV_LEVEL_LEGACY;
  return h->RecordSize == expected && level && h->StripeSize != 0 && h->Capacity != 0;
}

TV_MemoryArea* TV_NvArea(uint64_t needed) {
  TV_MemoryArea* area = TV_ConfigurationArea;
  return area && area->Address && area->Size >= needed ? area : nullptr;
}

uint32_t TV_NvCommitOffset(uint32_t is4K) { return is4K ? TV_NV_COMMIT_OFFSET_4K : TV_NV_COMMIT_OFFSET; }

// Zeroes both commit copies: neither names the configuration in force any more.
void TV_NvInvalidateCommits(TV_MemoryArea* area) {
  uint8_t* base = reinterpret_cast<uint8_t*>(area->Address);
  TV_Services->OsMemZero(base + TV_NV_COMMIT_OFFSET, area->MemId, sizeof(TV_ConfigCommitRecord));
  if (area->Size >= TV_NV_COMMIT_OFFSET_4K + sizeof(TV_ConfigCommitRecord))
    TV_Services->OsMemZero(base + TV_NV_COMMIT_OFFSET_4K, area->MemId, sizeof(TV_ConfigCommitRecord));
}

}  // namespace

uint32_t TV_NextConfigPacketSlot(const TV_CorePhysicalDevice* disk, uint32_t sectors) {
  const bool is4K = disk->Is4K == 1;
  const uint32_t start = is4K ? TV_RING_START_4K : TV_RING_START_512;
  const uint32_t end = is4K ? TV_RING_END_4K : TV_RING_END_512;
  const uint32_t sectorBytes = is4K ? 4096 : 512;
  const uint64_t next = uint64_t{disk->ConfigPacketLba} + (uint64_t{disk->ConfigPacketSize} + sectorBytes - 1) / sectorBytes;
  if (next < start || next + sectors > end) return start;
  return static_cast<uint32_t>(next);
}

uint32_t TV_ConfigPacketSize(uint32_t compact, uint32_t is4K) {
  const uint64_t diskRecord = compact ? TV_PHYSICAL_RECORD_COMPACT_BYTES : TV_PHYSICAL_RECORD_FULL_BYTES;
  uint64_t size = TV_PACKET_HEADER_BYTES + diskRecord;  // the core's own record
  uint32_t n = 0;
  for (const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && n < TV_PhysicalDeviceList.Count;
       disk = disk->Next, n++)
    size += diskRecord;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    const uint32_t bytes = TV_PacketArrayBytes(array);
    if (!bytes) continue;
    size += bytes;
    if (array->TransformPartner) size += TV_PacketArrayBytes(array->TransformPartner);
  }
  size += uint64_t{sizeof(TV_ControllerRecord)} * TV_ControllerRecordCount;
  size += uint64_t{sizeof(TV_AttachmentReport)} * TV_AttachmentRecordCount;
  return static_cast<uint32_t>(TV_RoundUp(size, is4K ? 4096 : 512));
}

uint32_t TV_CalculateInMemoryConfigPacketSize(const void* packet, uint32_t bytesHeld, uint32_t* diskBytes,
                                              uint32_t* arrayBytes, uint32_t* diskCount, uint32_t* arrayCount) {
  *diskBytes = *arrayBytes = *diskCount = *arrayCount = 0;
  if (!packet || bytesHeld < TV_PACKET_HEADER_BYTES) return 0;
  const auto* header = static_cast<const TV_ConfigPacketHeader*>(packet);
  const uint8_t* bytes = static_cast<const uint8_t*>(packet);
  if (header->Magic != TV_PACKET_MAGIC || header->HeaderSize > TV_PACKET_MAX_HEADER ||
      header->PacketSize < TV_PACKET_HEADER_BYTES || header->PacketSize > bytesHeld)
    return 0;
  const uint64_t end = header->PacketSize;

  uint32_t disks = 0;
  for (uint64_t at = header->HeaderSize; at + TV_PHYSICAL_RECORD_COMPACT_BYTES <= end;
       at += TV_PHYSICAL_RECORD_COMPACT_BYTES) {
    if (TV_Read32(bytes + at) != TV_RECORD_KIND_PHYSICAL) break;
    disks++;
  }
  *diskCount = disks;

  const uint64_t first = header->LogicalRecordOffset;
  const uint64_t limit = first + header->LogicalRecordBytes;
  if (limit > end) return 0;
  uint32_t arrays = 0;
  uint64_t inMemory = 0;
  for (uint64_t at = first; at + 4 <= limit && TV_Read32(bytes + at) == TV_RECORD_KIND_LOGICAL;) {
    TV_PRINT("TV_CalculateInMemoryConfigPacketSize: p_logical_device = 0x%x", (uint32_t)(uintptr_t)(bytes + at));
    const uint8_t* record = bytes + at;
    if (!TV_PacketArrayValid(record, static_cast<uint32_t>(limit - at))) {
      *arrayCount = arrays;
      return 0;
    }
    const auto* h = reinterpret_cast<const TV_LogicalDeviceRecordHeader*>(record);
    inMemory += TV_LogicalDeviceSize(h->SpanCount, h->ElementsPerSpan, h->ParentCount, h->SpareCount);
    arrays++;
    at += h->RecordSize;
  }
  *arrayCount = arrays;
  // The disk-record block holds TV_CorePhysicalDevice records as they are built, not as stored.
  const uint64_t diskTotal = uint64_t{disks} * sizeof(TV_CorePhysicalDevice);
  if (diskTotal > 0xFFFFFFFFu || inMemory > 0xFFFFFFFFu) return 0;
  *diskBytes = static_cast<uint32_t>(diskTotal);
  *arrayBytes = static_cast<uint32_t>(inMemory);
  return 1;
}

// ---- The configuration memory area ----------------------------------------------------------------

void TV_NvCommitRecordRead(void* record, uint32_t is4K) {
  const uint32_t offset = TV_NvCommitOffset(is4K);
  TV_MemoryArea* area = TV_NvArea(offset + sizeof(TV_ConfigCommitRecord));
  if (!area) {
    memset(record, 0, sizeof(TV_ConfigCommitRecord));  // reads as no valid record
    return;
  }
  TV_Services->OsMemCopy(record, reinterpret_cast<uint8_t*>(area->Address) + offset, TV_Services->CpuMemId,
                         area->MemId, sizeof(TV_ConfigCommitRecord));
}

void TV_NvConfigPacketStore(const void* packet, uint32_t size, uint32_t is4K) {
  TV_NvStoredBytes = 0;
  TV_MemoryArea* area = TV_NvArea(TV_NV_RING_START_BYTE);
  if (!area || !packet || !size) return;
  auto* commit = static_cast<TV_ConfigCommitRecord*>(TV_MALLOC(sizeof(TV_ConfigCommitRecord)));
  if (!commit) return;
  const uint64_t sectorBytes = is4K ? 4096 : 512;
  TV_NvCommitRecordRead(commit, is4K);
  uint64_t at = TV_NV_RING_START_BYTE;
  if (TV_CheckConfigCommit(commit)) {
    const uint64_t next = TV_RoundUp(uint64_t{commit->ConfigPacketOffset} * sectorBytes + commit->PacketSize, sectorBytes);
    if (next >= TV_NV_RING_START_BYTE) at = next;  // never over the anchor and the commit copies
  }
  if (at + size > area->Size) at = TV_NV_RING_START_BYTE;
  TV_FREE(commit);
  if (at + size > area->Size) {
    // Not even the ring start holds it: the stored copy would name an older configuration.
    TV_PRINT("TV_NvConfigPacketStore: packet of %d bytes does not fit the area\n", size);
    TV_NvInvalidateCommits(area);
    return;
  }
  TV_Services->OsMemCopy(reinterpret_cast<uint8_t*>(area->Address) + at, packet, area->MemId, TV_Services->CpuMemId,
                         size);
  TV_NvStoredSector = static_cast<uint32_t>(at / sectorBytes);
  TV_NvStoredBytes = size;
  TV_NvStoredIs4K = is4K ? 1 : 0;
}

void TV_NvCommitRecordUpdate(uint64_t generation, uint64_t packetChecksum) {
  const uint32_t offset = TV_NvCommitOffset(TV_NvStoredIs4K);
  TV_MemoryArea* area = TV_NvArea(offset + sizeof(TV_ConfigCommitRecord));
  if (!area || !TV_NvStoredBytes) return;
  auto* commit = static_cast<TV_ConfigCommitRecord*>(TV_MALLOC(sizeof(TV_ConfigCommitRecord)));
  if (!commit) return;
  memset(commit, 0, sizeof *commit);
  commit->ConfigPacketOffset = TV_NvStoredSector;
  commit->PacketSize = TV_NvStoredBytes;
  commit->CommittedChecksum = packetChecksum;
  commit->LastOnlineGenerationNumber = generation;
  commit->SerialNumber = TV_Services->ControllerId;
  commit->LastOnlineSerialNumber = TV_Services->ControllerId;
  commit->Checksum = TV_MetadataChecksum(reinterpret_cast<uint8_t*>(commit) + 8, sizeof *commit - 8);
  TV_Services->OsMemCopy(reinterpret_cast<uint8_t*>(area->Address) + offset, commit, area->MemId,
                         TV_Services->CpuMemId, sizeof *commit);
  TV_FREE(commit);
  // The other form's copy names an older configuration now: a start that reads it would install
  // that one before the disks' packet.
  const uint32_t other = TV_NvCommitOffset(TV_NvStoredIs4K ? 0 : 1);
  if (area->Size >= other + sizeof(TV_ConfigCommitRecord))
    TV_Services->OsMemZero(reinterpret_cast<uint8_t*>(area->Address) + other, area->MemId,
                           sizeof(TV_ConfigCommitRecord));
}
