// The configuration packet of the current model: the core's own disk record, one record per
// marked disk, the arrays (each transform partner right behind its array), the kept controller
// and attachment records, and the header that sizes and checksums them. Packets on disk use the
// compact disk records; the management image keeps the full ones with the free space of members.
#include <cstring>

#include "tv/discovery.h"
#include "tv/free_space.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv_config_store_private.h"

namespace {

const char kDriverVersion[32] = "7.2.0-0003";

struct TV_PacketCursor {
  uint8_t* Buffer;
  uint32_t Size;
  uint32_t At;
  bool Overflow;
};

// Room for `bytes` more at the cursor; the packet is spoilt once something does not fit.
uint8_t* TV_PacketTake(TV_PacketCursor* cursor, uint32_t bytes) {
  if (cursor->Overflow || bytes > cursor->Size || cursor->At > cursor->Size - bytes) {
    cursor->Overflow = true;
    return nullptr;
  }
  uint8_t* at = cursor->Buffer + cursor->At;
  cursor->At += bytes;
  return at;
}

// A member's free space for the management image: one more build when the first leaves the map
// unbuilt.
void TV_FillFreeSpace(TV_PhysicalDeviceRecord* record, const TV_CorePhysicalDevice* disk) {
  TV_DeviceKey key = {};
  key.DeviceId = disk->DeviceId;
  key.DeviceHandle = disk->DeviceHandle;
  key.SubId = disk->SubId;
  TV_FreeSpaceMap map;
  if (!TV_PhysFreeSpaceInit(&map, &key)) return;
  if (TV_PhysFreeSpaceBuild(&map) != TV_STATUS_SUCCESS || !map.Built) TV_PhysFreeSpaceBuild(&map);
  if (map.Built) {
    record->LargestFree = map.LargestFree;
    record->TotalFree = map.TotalFree;
  }
  TV_PhysFreeSpaceRelease(&map);
}

void TV_FillDiskRecord(TV_PhysicalDeviceRecord* record, const TV_CorePhysicalDevice* disk, bool full) {
  record->Kind = TV_RECORD_KIND_PHYSICAL;
  record->DeviceId = disk->DeviceId;
  record->DeviceHandle = disk->DeviceHandle;
  record->SubId = disk->SubId;
  record->DeviceFlagByte = disk->DeviceFlagByte;
  record->DeviceFlagByte2 = disk->DeviceFlagByte2;
  record->PreviousDeviceHandle = disk->PreviousDeviceKey.DeviceHandle;
  record->PreviousSubId = disk->PreviousDeviceKey.SubId;
  record->Capacity = disk->Capacity;
  record->Type = disk->Type;
  record->State = disk->State;
  record->Marks = disk->Marks;
  record->Features = disk->Features;
  record->Is4K = disk->Is4K;
  record->WriteCachePolicy = disk->DiskWriteCacheFlag & 7u;
  if (!full) return;
  record->DriveFlags = disk->DriveFlags;
  memcpy(record->FirmwareRevision, disk->IdentityBytes, sizeof record->FirmwareRevision);
  memcpy(record->IdentityText, disk->IdentityText, sizeof record->IdentityText);
  memcpy(record->Vendor, disk->IdentityBytes2, sizeof record->Vendor);
  record->FormFactor = disk->IdentityByte;
  if (disk->Type == TV_PHYS_MEMBER) TV_FillFreeSpace(record, disk);
}

// The core's record carries the driver version at offset 136; in the compact form the next
// record starts at 128 and covers it.
bool TV_PutCoreRecord(TV_PacketCursor* cursor, uint32_t recordBytes) {
  const uint32_t start = cursor->At;
  auto* record = reinterpret_cast<TV_PhysicalDeviceRecord*>(TV_PacketTake(cursor, recordBytes));
  if (!record) return false;
  record->Kind = TV_RECORD_KIND_PHYSICAL;
  record->DeviceId = TV_CoreDeviceKey.DeviceId;
  record->DeviceHandle = TV_CoreDeviceKey.DeviceHandle;
  record->SubId = TV_CoreDeviceKey.SubId;
  record->DeviceFlagByte = static_cast<uint8_t>(TV_CoreDeviceKey.KeyWord);
  record->DeviceFlagByte2 = static_cast<uint8_t>(TV_CoreDeviceKey.KeyWord >> 8);
  record->Type = TV_PHYS_CORE;
  record->State = TV_PHYS_ONLINE;
  const uint32_t text = offsetof(TV_PhysicalDeviceRecord, IdentityText);
  if (start + text + sizeof kDriverVersion <= cursor->Size)
    memcpy(cursor->Buffer + start + text, kDriverVersion, sizeof kDriverVersion);
  return true;
}

bool TV_PutArray(TV_PacketCursor* cursor, TV_CoreLogicalDevice* array, bool full, uint32_t sectorSize,
                 uint32_t partnerFollows) {
  // The record carries the form in its transform word; the array keeps its own word, whose bit
  // 0x10000000 a running task reads as "one region covers the whole array": left set by a
  // management read, it made a rebuild pass over every region after the current one unmoved.
  const uint32_t flags = array->TransformFlags;
  array->TransformFlags = full ? flags | TV_TRANSFORM_MANAGEMENT_IMAGE : flags & ~TV_TRANSFORM_MANAGEMENT_IMAGE;
  const uint32_t bytes = TV_LogicalDeviceRecordSize(array);
  uint8_t* record = bytes ? TV_PacketTake(cursor, bytes) : nullptr;
  const bool encoded = record && TV_LdRecordEncode(record, array) == bytes;
  array->TransformFlags = flags;
  if (!encoded) return false;
  auto* header = reinterpret_cast<TV_LogicalDeviceRecordHeader*>(record);
  header->SectorSize = sectorSize;
  header->PartnerFollows = partnerFollows;
  return true;
}

bool TV_PutArrays(TV_PacketCursor* cursor, bool full) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array || !(array->ConfigMarks & TV_CONFIG_MARK_SEEN) || !TV_LdGeometryValid(array)) continue;
    TV_CoreLogicalDevice* partner = array->TransformPartner;
    if (partner && !TV_LdGeometryValid(partner)) continue;
    const uint32_t sectorSize = array->Is4K ? 4096 : 512;
    const bool withPartner = partner && array->TaskKind != TV_TASK_COPY;
    if (!TV_PutArray(cursor, array, full, sectorSize, withPartner ? 1 : 0)) return false;
    if (withPartner && !TV_PutArray(cursor, partner, full, sectorSize, 0)) return false;
  }
  return true;
}

}  // namespace

uint64_t TV_BuildConfigPacket(void* buffer, uint32_t packetSize, uint32_t is4K, uint32_t formFlags,
                              uint32_t* bytesUsed) {
  (void)is4K;  // the content is the same in both forms; only PacketSize differs
  *bytesUsed = 0;
  const bool header = (formFlags & TV_PACKET_FORM_HEADER) != 0;
  const bool full = (formFlags & TV_PACKET_FORM_COMPACT) == 0;
  const uint32_t diskBytes = full ? TV_PHYSICAL_RECORD_FULL_BYTES : TV_PHYSICAL_RECORD_COMPACT_BYTES;
  TV_PacketCursor cursor = {static_cast<uint8_t*>(buffer), packetSize, header ? TV_PACKET_HEADER_BYTES : 0, false};
  if (header && packetSize < TV_PACKET_HEADER_BYTES) return 0;

  const uint32_t disksStart = cursor.At;
  TV_PutCoreRecord(&cursor, diskBytes);
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked)) {
    if (!(disk->Flags & TV_PHYS_FLAG_MARKED)) continue;
    uint8_t* at = TV_PacketTake(&cursor, diskBytes);
    if (!at) break;
    memset(at, 0, diskBytes);
    TV_PhysicalDeviceRecord record = {};
    TV_FillDiskRecord(&record, disk, full);
    memcpy(at, &record, diskBytes);
  }
  const uint32_t logicalStart = cursor.At;
  TV_PutArrays(&cursor, full);
  const uint32_t controllersStart = cursor.At;
  for (uint32_t i = 0; i < TV_ControllerRecordCount && i < TV_MAX_CONTROLLER_RECORDS; i++) {
    uint8_t* at = TV_PacketTake(&cursor, sizeof(TV_ControllerRecord));
    if (!at) break;
    memcpy(at, &TV_ControllerRecords[i], sizeof(TV_ControllerRecord));
    reinterpret_cast<TV_ControllerRecord*>(at)->Kind = TV_RECORD_KIND_CONTROLLER;
  }
  const uint32_t attachmentsStart = cursor.At;
  for (uint32_t i = 0; i < TV_AttachmentRecordCount && i < TV_MAX_ATTACHMENT_RECORDS; i++) {
    uint8_t* at = TV_PacketTake(&cursor, sizeof(TV_AttachmentReport));
    if (!at) break;
    memcpy(at, &TV_AttachmentRecords[i], sizeof(TV_AttachmentReport));
    reinterpret_cast<TV_AttachmentReport*>(at)->Kind = TV_RECORD_KIND_ATTACHMENT;
  }
  if (cursor.Overflow) {
    TV_PRINT("TV_BuildConfigPacket: the configuration does not fit %d bytes\n", packetSize);
    return 0;
  }
  *bytesUsed = cursor.At;
  if (!header) return 0;

  auto* h = static_cast<TV_ConfigPacketHeader*>(buffer);
  h->Magic = TV_PACKET_MAGIC;
  h->PacketVersion = TV_PACKET_VERSION;
  h->PacketSize = packetSize;
  h->HostId = TV_Services->ControllerId;
  h->HeaderSize = TV_PACKET_HEADER_BYTES;
  h->DiskRecordBytes = logicalStart - disksStart;
  h->LogicalRecordOffset = logicalStart;
  h->LogicalRecordBytes = controllersStart - logicalStart;
  h->GenerationNumber = TV_ConfigGenerationNumber;
  h->ConfigHeld = TV_ConfigHold ? 1 : 0;
  h->ControllerRecordOffset = controllersStart;
  h->ControllerRecordBytes = attachmentsStart - controllersStart;
  h->AttachmentRecordOffset = attachmentsStart;
  h->AttachmentRecordBytes = cursor.At - attachmentsStart;
  h->PreviousConfigPacketOffset = 0;
  h->Checksum = TV_MetadataChecksum(static_cast<uint8_t*>(buffer) + TV_PACKET_CHECKSUM_START,
                                    packetSize - TV_PACKET_CHECKSUM_START);
  return h->Checksum;
}
