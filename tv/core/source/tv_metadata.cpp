// The metadata checksum, the checks of anchor and commit record, and the start-up reading of the
// configuration memory area: sector 0 holds an anchor, byte 512 the commit copy, byte 65536 on the
// ring of stored packets.
#include <cstring>

#include "tv/entry.h"
#include "tv/malloc.h"
#include "tv/config_packet.h"
#include "tv/metadata.h"

uint64_t TV_ConfigGenerationNumber;
TV_MemoryArea* TV_ConfigurationArea;
uint32_t TV_NvConfigValid;
uint64_t TV_NvCommittedChecksum;
uint64_t TV_NvLastOnlineGeneration;
uint32_t TV_NvPacketSize;

uint64_t TV_MetadataChecksum(const void* buffer, uint32_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint16_t words = static_cast<uint16_t>(length / 8);  // the format keeps the count in 16 bits
  uint64_t sum = 0;
  for (uint32_t i = 0; i < words; i++) {
    uint64_t w;
    memcpy(&w, bytes + 8 * i, sizeof(w));
    uint32_t j = w & 3, k = sum & 3;
    if (j == k) {
      j = i & 3;
      k = (i + 1) & 3;
    }
    uint64_t laneJ = (w >> (16 * j)) & 0xFFFF, laneK = (w >> (16 * k)) & 0xFFFF;
    w &= ~((0xFFFFull << (16 * j)) | (0xFFFFull << (16 * k)));
    w |= (laneJ << (16 * k)) | (laneK << (16 * j));
    sum ^= w;
  }
  return sum;
}

static uint64_t TV_SectorChecksum(const void* sector) {
  return TV_MetadataChecksum(static_cast<const uint8_t*>(sector) + 8, 504);
}

uint32_t TV_CheckMetaData(const TV_AnchorSector* anchor) {
  if (anchor->TVIdent != TV_METADATA_IDENT || anchor->Version != TV_METADATA_VERSION) {
    TV_PRINT("TV_CheckMetaData: not valid metatata TVIdent = 0x%I64x, Version = 0x%x", anchor->TVIdent,
             anchor->Version);
    return 0;
  }
  uint64_t computed = TV_SectorChecksum(anchor);
  if (computed != anchor->Checksum) {
    TV_PRINT("TV_CheckMetaData: Checksum not match! read 0x%I64x, calculate 0x%I64x", anchor->Checksum, computed);
    return 0;
  }
  return 1;
}

uint32_t TV_CheckConfigCommit(const TV_ConfigCommitRecord* commit) {
  uint64_t computed = TV_SectorChecksum(commit);
  if (computed == commit->Checksum && commit->PacketSize >= 1 && commit->PacketSize <= TV_COMMIT_MAX_PACKET) return 1;
  if (TV_InitDone)
    TV_PRINT("TV_CheckConfigCommit: Invalid checksum or packetsize! read 0x%I64x, calculate 0x%I64x, PacketSize %d",
             commit->Checksum, computed, commit->PacketSize);
  return 0;
}

void TV_InitConfigurationMemory(TV_MemoryArea* area) {
  TV_ConfigurationArea = area;
  TV_NvStoredBytes = 0;  // nothing stored by this start yet
  TV_AnchorSector* anchor = static_cast<TV_AnchorSector*>(TV_MALLOC(sizeof(TV_AnchorSector)));
  TV_ConfigCommitRecord* commit = static_cast<TV_ConfigCommitRecord*>(TV_MALLOC(sizeof(TV_ConfigCommitRecord)));
  uint8_t* base = reinterpret_cast<uint8_t*>(area->Address);
  uint16_t heapId = TV_Services->CpuMemId;
  if (anchor && commit) {
    TV_Services->OsMemCopy(anchor, base, heapId, area->MemId, sizeof(*anchor));
    if (TV_CheckMetaData(anchor)) {
      // The commit copy always lies at byte 512: the anchor's own pointer is not trusted.
      TV_Services->OsMemCopy(commit, base + TV_NV_COMMIT_OFFSET, heapId, area->MemId, sizeof(*commit));
      if (TV_CheckConfigCommit(commit)) {
        TV_NvCommittedChecksum = commit->CommittedChecksum;
        TV_NvLastOnlineGeneration = commit->LastOnlineGenerationNumber;
        TV_NvPacketSize = commit->PacketSize;
        TV_ConfigGenerationNumber = commit->LastOnlineGenerationNumber;
        TV_NvConfigValid = 1;
      }
    } else {
      // A fresh anchor over what the area held; bytes it does not name stay as they were.
      uint32_t sectors = area->Size / 512;
      anchor->CommitRecordLba = 1;
      anchor->TVIdent = TV_METADATA_IDENT;
      anchor->RingStartLba = TV_NV_RING_START_LBA;
      anchor->RingLength = sectors > TV_NV_RING_START_LBA ? sectors - TV_NV_RING_START_LBA : 0;
      anchor->Version = TV_METADATA_VERSION;
      anchor->DeviceId = TV_Services->ControllerId;
      anchor->Checksum = TV_SectorChecksum(anchor);
      TV_Services->OsMemCopy(base, anchor, area->MemId, heapId, sizeof(*anchor));
    }
  }
  TV_FREE(anchor);
  TV_FREE(commit);
}
