// The configuration on a member disk's reserved area and in the configuration memory area: the
// boot record, the configuration packet with its header and record kinds (disks, arrays,
// controllers, attachments), the ring the packets of a disk live in, and the routines that size,
// place and measure packets. The controllers' inventory reply uses the same header and kinds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tv/logical_device.h"
#include "tv/metadata.h"

// ---- Layout of a member disk (sectors of the disk's own size) ----------------------------------
#define TV_ANCHOR_LBA_512 20480u
#define TV_ANCHOR_LBA_4K 2560u
#define TV_COMMIT_LBA_512 20481u
#define TV_COMMIT_LBA_4K 2561u
#define TV_RING_START_512 0x5800u
#define TV_RING_END_512 0x6000u
#define TV_RING_START_4K 2816u
#define TV_RING_END_4K 3072u
#define TV_RESERVED_SECTORS_512 0x100000ull  // the first 512 MiB hold no array data
#define TV_RESERVED_SECTORS_4K 0x20000ull

// ---- Boot record (sector 0) --------------------------------------------------------------------
struct __attribute__((packed)) TV_PartitionEntry {
  uint8_t BootFlag;
  uint8_t StartChs[3];
  uint8_t Type;
  uint8_t EndChs[3];
  uint32_t FirstLba;
  uint32_t SectorCount;
};
static_assert(sizeof(TV_PartitionEntry) == 16);

#define TV_BOOT_PARTITION_TYPE 0x82u
#define TV_BOOT_FIRST_LBA 63u
#define TV_BOOT_SIGNATURE 0xAA55u

struct __attribute__((packed)) TV_BootRecord {
  uint8_t Zero[440];
  uint32_t DiskSignature;
  uint16_t Zero444;
  TV_PartitionEntry Partitions[4];
  uint16_t Signature;  // 0xAA55
};
static_assert(sizeof(TV_BootRecord) == 512);
static_assert(offsetof(TV_BootRecord, DiskSignature) == 440 && offsetof(TV_BootRecord, Partitions) == 446);
static_assert(offsetof(TV_BootRecord, Partitions[0].Type) == 450 && offsetof(TV_BootRecord, Partitions[0].FirstLba) == 454);
static_assert(offsetof(TV_BootRecord, Partitions[0].SectorCount) == 458 && offsetof(TV_BootRecord, Signature) == 510);

// ---- Packet header -----------------------------------------------------------------------------
#define TV_PACKET_MAGIC 0xE1E10000ull
#define TV_PACKET_VERSION 1u
#define TV_PACKET_HEADER_BYTES 512u
#define TV_PACKET_MAX_HEADER 0x100000u
#define TV_PACKET_CHECKSUM_START 12u  // the checksum covers offsets 12 to PacketSize - 1

struct __attribute__((packed)) TV_ConfigPacketHeader {
  uint64_t Checksum;
  uint32_t PreviousConfigPacketOffset;  // set per disk, outside the checksum
  uint64_t Magic;
  uint32_t PacketVersion;
  uint32_t PacketSize;
  uint64_t HostId;
  uint32_t HeaderSize;  // offset of the first disk record
  uint32_t DiskRecordBytes;
  uint32_t LogicalRecordOffset;
  uint32_t LogicalRecordBytes;
  uint64_t GenerationNumber;
  uint32_t ConfigHeld;
  uint32_t ControllerRecordOffset;
  uint32_t ControllerRecordBytes;
  uint32_t AttachmentRecordOffset;
  uint32_t AttachmentRecordBytes;
  uint8_t Zero[432];
};
static_assert(sizeof(TV_ConfigPacketHeader) == TV_PACKET_HEADER_BYTES);
static_assert(offsetof(TV_ConfigPacketHeader, PreviousConfigPacketOffset) == 8 &&
              offsetof(TV_ConfigPacketHeader, Magic) == 12);
static_assert(offsetof(TV_ConfigPacketHeader, PacketSize) == 24 && offsetof(TV_ConfigPacketHeader, HostId) == 28);
static_assert(offsetof(TV_ConfigPacketHeader, HeaderSize) == 36 &&
              offsetof(TV_ConfigPacketHeader, LogicalRecordOffset) == 44);
static_assert(offsetof(TV_ConfigPacketHeader, GenerationNumber) == 52 &&
              offsetof(TV_ConfigPacketHeader, ConfigHeld) == 60);
static_assert(offsetof(TV_ConfigPacketHeader, ControllerRecordOffset) == 64 &&
              offsetof(TV_ConfigPacketHeader, AttachmentRecordBytes) == 76);

// ---- Record kinds ------------------------------------------------------------------------------
// Kind 9660, TV_PhysicalDeviceRecord (tv/logical_device.h): 128 bytes in packets on disk, the full
// 256 in management images and in the controllers' inventory replies.
#define TV_PHYSICAL_RECORD_COMPACT_BYTES 128u
#define TV_RECORD_KIND_LOGICAL 9661u
#define TV_RECORD_KIND_CONTROLLER 9662u
#define TV_RECORD_KIND_ATTACHMENT 9663u

// Kind 9662: a controller as the controller layer reports it; copied whole into every packet.
struct __attribute__((packed)) TV_ControllerRecord {
  uint32_t Kind;
  uint64_t ControllerId;  // the controller's 48-bit serial number
  uint16_t Index;
  uint16_t SubId;  // 0 in the reply; the scan gives it the bus transform of disk records
  uint8_t Flags;   // bit 0: NVMe controller
  uint8_t Zero17[19];
  char ProductText[16];
  uint16_t Zero52;
  uint16_t FlagSeen;  // a controller reported so far has bit 2 of its flag word
  char Name[32];
  uint64_t InventoryWord;
  uint64_t ControllerId2;
  uint32_t PortCount;
  uint16_t VendorId;
  uint16_t DeviceId;
  uint32_t ControllerNumber;
  uint16_t SubsystemVendorId;
  uint16_t SubsystemId;
  uint64_t CommandValue;
};
static_assert(sizeof(TV_ControllerRecord) == 128);
static_assert(offsetof(TV_ControllerRecord, Index) == 12 && offsetof(TV_ControllerRecord, SubId) == 14);
static_assert(offsetof(TV_ControllerRecord, Flags) == 16 && offsetof(TV_ControllerRecord, ProductText) == 36);
static_assert(offsetof(TV_ControllerRecord, FlagSeen) == 54 && offsetof(TV_ControllerRecord, Name) == 56);
static_assert(offsetof(TV_ControllerRecord, InventoryWord) == 88 && offsetof(TV_ControllerRecord, PortCount) == 104);
static_assert(offsetof(TV_ControllerRecord, VendorId) == 108 && offsetof(TV_ControllerRecord, ControllerNumber) == 112);
static_assert(offsetof(TV_ControllerRecord, SubsystemVendorId) == 116 &&
              offsetof(TV_ControllerRecord, CommandValue) == 120);

// Kind 9663: an attachment record of a controller.
struct __attribute__((packed)) TV_AttachmentReport {
  uint32_t Kind;
  uint64_t Identifier;
  uint16_t Index;
  uint16_t Three;  // always 3
  uint32_t Zero16;
  char Text[36];
  uint8_t Zero56[8];
};
static_assert(sizeof(TV_AttachmentReport) == 64);
static_assert(offsetof(TV_AttachmentReport, Index) == 12 && offsetof(TV_AttachmentReport, Text) == 20);

// ---- Kind 9661: the logical-device record ------------------------------------------------------
// A device key as stored: the reserved word is dropped, the key word keeps its two low bytes.
struct __attribute__((packed)) TV_PackedDeviceKey {
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;
  uint8_t KeyByte0;
  uint8_t KeyByte1;
  uint16_t KeyHigh;  // written 0
};
static_assert(sizeof(TV_PackedDeviceKey) == 16);

struct __attribute__((packed)) TV_LogicalDeviceRecordHeader {
  uint32_t Kind;
  uint32_t ElementOffset;  // 512 when written; the decoder takes the elements from here
  uint32_t State;
  uint32_t Level;
  uint32_t TaskKind;
  uint32_t TaskNext;
  uint32_t TaskStatus;
  TV_PackedDeviceKey FirstKey;
  TV_PackedDeviceKey Key;
  TV_PackedDeviceKey ParentKey;
  uint16_t CoreHandle;
  uint16_t CoreSubId;
  uint64_t Capacity;
  uint64_t Watermark;
  uint64_t TaskWord2;
  uint32_t StripeSize;
  uint32_t SpanCount;
  uint32_t ElementsPerSpan;
  uint32_t ParentCount;
  uint32_t TransformFlags;
  uint32_t RegionSize;
  uint32_t CacheSetting;
  uint32_t TaskFlags;
  uint32_t PartnerFollows;
  uint32_t SpareCount;
  uint32_t RecordSize;
  uint32_t TaskWord3;
  uint32_t ArrayFlags;  // the bitmap flags word
  uint32_t DistributedSpare;
  uint32_t Priority;
  uint32_t LastEvent;
  uint32_t LastEventTick;
  uint32_t RedundancyClass;
  char Text[32];
  uint32_t Zero208;
  uint64_t CopySourceId;
  uint64_t CopyTargetId;
  uint32_t SectorSize;
  uint8_t Zero232[280];
};
static_assert(sizeof(TV_LogicalDeviceRecordHeader) == 512);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, FirstKey) == 28 && offsetof(TV_LogicalDeviceRecordHeader, Key) == 44);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, ParentKey) == 60 &&
              offsetof(TV_LogicalDeviceRecordHeader, CoreHandle) == 76);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, Capacity) == 80 &&
              offsetof(TV_LogicalDeviceRecordHeader, TaskWord2) == 96);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, StripeSize) == 104 &&
              offsetof(TV_LogicalDeviceRecordHeader, TransformFlags) == 120);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, PartnerFollows) == 136 &&
              offsetof(TV_LogicalDeviceRecordHeader, RecordSize) == 144);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, ArrayFlags) == 152 &&
              offsetof(TV_LogicalDeviceRecordHeader, LastEvent) == 164);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, Text) == 176 &&
              offsetof(TV_LogicalDeviceRecordHeader, CopySourceId) == 212);
static_assert(offsetof(TV_LogicalDeviceRecordHeader, SectorSize) == 228);

struct __attribute__((packed)) TV_ElementRecord {
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;
  uint8_t FlagByte;
  uint8_t FlagByte2;
  uint16_t Zero14;
  uint64_t RegionStart;
  uint64_t RegionSize;
  uint64_t DataStart;
  uint64_t DataSize;
  uint32_t Flags;
  uint32_t Words[3];
};
static_assert(sizeof(TV_ElementRecord) == 64);
static_assert(offsetof(TV_ElementRecord, RegionStart) == 16 && offsetof(TV_ElementRecord, Flags) == 48);

#define TV_LD_RECORD_HEADER_BYTES 512u
#define TV_ELEMENT_RECORD_BYTES 64u
#define TV_KEY_RECORD_BYTES 16u

// Bytes of an array's record: 512 + 64 per element + 16 per parent and spare; 0 for counts out
// of range.
uint32_t TV_LogicalDeviceRecordSize(const TV_CoreLogicalDevice* array);
// Writes the record; the buffer holds TV_LogicalDeviceRecordSize bytes. Returns the bytes
// written (0: the counts are out of range and nothing was written).
uint32_t TV_LdRecordEncode(void* record, const TV_CoreLogicalDevice* array);
// 1 when a record of `available` bytes is a well-formed 9661 record: counts in range, its
// stored size that of its counts and inside `available`, its elements inside the stored size.
uint32_t TV_LdRecordShapeValid(const void* record, uint32_t available);
// Fills an array whose tables were laid out for the record's counts. Returns 1, or 0 (the array
// untouched) when the record is not well formed or does not match the tables.
uint32_t TV_LdRecordDecode(TV_CoreLogicalDevice* array, const void* record, uint32_t available);
// Copies one in-memory array into another of possibly different shape.
void TV_LdCopy(TV_CoreLogicalDevice* destination, const TV_CoreLogicalDevice* source);

// ---- Ring, sizes and measure -------------------------------------------------------------------
// Where the disk's next packet of `sectors` sectors goes: behind its last packet, or the ring
// start when that would leave the ring.
uint32_t TV_NextConfigPacketSlot(const TV_CorePhysicalDevice* disk, uint32_t sectors);
// Bytes reserved for a packet of the current configuration, rounded to 512 or 4096.
uint32_t TV_ConfigPacketSize(uint32_t compact, uint32_t is4K);
// Measures a packet read into `bytesHeld` bytes and checks its records. 1 with the bytes needed
// for its disk records (TV_CorePhysicalDevice each) and its arrays and their counts; 0 for a bad
// header (all four 0) or a malformed array record (both byte counts 0).
uint32_t TV_CalculateInMemoryConfigPacketSize(const void* packet, uint32_t bytesHeld, uint32_t* diskBytes,
                                              uint32_t* arrayBytes, uint32_t* diskCount, uint32_t* arrayCount);

// ---- The packet ring of the configuration memory area ------------------------------------------
#define TV_NV_COMMIT_OFFSET_4K 4096u
#define TV_NV_RING_START_BYTE 65536u

// Copies the stored commit record (512 bytes) of the writer's form out of the area.
void TV_NvCommitRecordRead(void* record, uint32_t is4K);
// Stores a packet behind the last stored one (or at byte 65536) and remembers where. A packet
// that cannot fit the area is not stored, and the stored commit record is made invalid.
void TV_NvConfigPacketStore(const void* packet, uint32_t size, uint32_t is4K);
// Writes the commit record for the packet the store just placed, in the store's form: the new
// generation, the packet checksum of that form, this host's id as both serials. Nothing when the
// store placed no packet.
void TV_NvCommitRecordUpdate(uint64_t generation, uint64_t packetChecksum);
// Where the last store placed its packet: sector of the writer's form, bytes (0: nothing), form.
extern uint32_t TV_NvStoredSector;
extern uint32_t TV_NvStoredBytes;
extern uint32_t TV_NvStoredIs4K;
