// On-disk metadata records used at core start: the anchor sector and the commit record (on every
// member disk and in the configuration memory area), and the 64-bit checksum that guards them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tv/init.h"

#define TV_METADATA_IDENT 0x6E6F766173736554ull  // "Tessavon", first byte 'T'
#define TV_METADATA_VERSION 0x30000u
#define TV_COMMIT_MAX_PACKET 0x100000u

// Anchor sector: identifies a member and points at the rest of its metadata.
struct __attribute__((packed)) TV_AnchorSector {
  uint64_t Checksum;  // over bytes 8-511
  uint64_t TVIdent;
  uint64_t DeviceId;
  uint64_t CommitRecordLba;
  uint64_t RingStartLba;
  uint32_t RingLength;  // sectors
  uint32_t Version;
  uint32_t Features;
  uint32_t DeviceMarks;
  uint64_t BootRecordChecksum;
  uint8_t Zero[448];
};
static_assert(sizeof(TV_AnchorSector) == 512);
static_assert(offsetof(TV_AnchorSector, TVIdent) == 8 && offsetof(TV_AnchorSector, CommitRecordLba) == 24);
static_assert(offsetof(TV_AnchorSector, RingLength) == 40 && offsetof(TV_AnchorSector, Version) == 44);
static_assert(offsetof(TV_AnchorSector, BootRecordChecksum) == 56 && offsetof(TV_AnchorSector, Zero) == 64);

// Commit record: names the configuration packet in force.
struct __attribute__((packed)) TV_ConfigCommitRecord {
  uint64_t Checksum;  // over bytes 8-511
  uint32_t ConfigPacketOffset;
  uint32_t PacketSize;
  uint64_t CommittedChecksum;
  uint64_t LastOnlineGenerationNumber;
  uint64_t SerialNumber;
  uint64_t LastOnlineSerialNumber;
  uint64_t CommitCount;
  uint64_t Reserved;
  uint8_t Zero[448];
};
static_assert(sizeof(TV_ConfigCommitRecord) == 512);
static_assert(offsetof(TV_ConfigCommitRecord, PacketSize) == 12 &&
              offsetof(TV_ConfigCommitRecord, CommittedChecksum) == 16);
static_assert(offsetof(TV_ConfigCommitRecord, LastOnlineGenerationNumber) == 24 &&
              offsetof(TV_ConfigCommitRecord, LastOnlineSerialNumber) == 40);
static_assert(offsetof(TV_ConfigCommitRecord, CommitCount) == 48 && offsetof(TV_ConfigCommitRecord, Zero) == 64);

// Layout of the configuration memory area, in bytes from its start.
#define TV_NV_COMMIT_OFFSET 512u
#define TV_NV_RING_START_LBA 128u  // byte 65536

uint64_t TV_MetadataChecksum(const void* buffer, uint32_t length);
uint32_t TV_CheckMetaData(const TV_AnchorSector* anchor);
uint32_t TV_CheckConfigCommit(const TV_ConfigCommitRecord* commit);

// Current configuration generation.
extern uint64_t TV_ConfigGenerationNumber;
// The configuration memory area and what core start found in it.
extern TV_MemoryArea* TV_ConfigurationArea;
extern uint32_t TV_NvConfigValid;  // the stored commit record passed its check
extern uint64_t TV_NvCommittedChecksum;
extern uint64_t TV_NvLastOnlineGeneration;
extern uint32_t TV_NvPacketSize;

// Reads the anchor and commit copy of the configuration area, writing a fresh anchor when the
// stored one fails. Without work blocks from the heap it leaves the area alone.
void TV_InitConfigurationMemory(TV_MemoryArea* area);
