// UNMAP of a Legacy target: the parameter list's block descriptors become the ATA DATA SET
// MANAGEMENT TRIM range list that the core sends to the target's drive.
#include <cstring>

#include "miniport/miniport.h"
#include "tv/init.h"
#include "tv/malloc.h"
#include "tv_private.h"
#include "hw/srb.h"

namespace {

constexpr uint32_t kWorkRecordBytes = 48;
constexpr uint32_t kDescriptorBytes = 16;
constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kTrimEntryBytes = 8;
// An entry's length field is 16 bits wide, so longer runs are split over several entries.
constexpr uint32_t kTrimMaxLength = 0xFFFF;

uint32_t Fail(PSCSI_REQUEST_BLOCK request, uint8_t status) {
  TVSrbSetStatus(request, status);
  return 0;
}

}  // namespace

// Each entry is a 6-byte LBA and a 2-byte length, both little-endian, while the descriptor is
// big-endian. A count of 70000 at LBA 0 gives (0, 65535) and (65535, 4465). Returns the number of
// entries written, 0 for an empty descriptor.
uint32_t TVUnmapToTrimRanges(uint8_t* descriptor, uint8_t* output, uint32_t room) {
  uint64_t lba = TVBe64(descriptor);
  uint32_t count = TVBe32(descriptor + 8);
  uint32_t written = 0;
  while (count && room >= kTrimEntryBytes) {
    const uint32_t length = count < kTrimMaxLength ? count : kTrimMaxLength;
    for (int i = 0; i < 6; i++) output[i] = static_cast<uint8_t>(lba >> (8 * i));
    output[6] = static_cast<uint8_t>(length);
    output[7] = static_cast<uint8_t>(length >> 8);
    lba += length;
    count -= length;
    output += kTrimEntryBytes;
    room -= kTrimEntryBytes;
    written++;
  }
  // The unconverted rest goes back into the descriptor, so it must be writable; a count left above
  // zero means the room ran out.
  TVPutBe64(descriptor, lba);
  TVPutBe32(descriptor + 8, count);
  return written;
}

// Returns the list's size in 512-byte blocks, or 0 when the request's status is already set and
// there is nothing to send. One pass checks and counts every descriptor before a second converts
// them, so a bad one never leaves a partial list.
uint32_t TVBuildUnmapIoc(PSCSI_REQUEST_BLOCK request, uint32_t slot, TVTopIoc* record) {
  const TVTarget& t = TVTargetTable[slot];
  uint32_t cdbLength;
  const uint8_t* cdb = TVSrbCdb(request, &cdbLength);
  const uint32_t listLength = cdb && cdbLength >= 9 ? TVBe16(cdb + 7) : 0;
  TV_SglSegment& sgl = record->Ioc.SgList;
  const auto* params = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(sgl.Entries[0].Address));
  const uint32_t have = sgl.EntryCount ? sgl.Entries[0].Length : 0;
  if (!(t.ProvisioningFlags & TV_PROVISION_UNMAP) || !params || listLength < kHeaderBytes || have < kHeaderBytes)
    return Fail(request, SRB_STATUS_INVALID_REQUEST);
  const uint32_t descriptorLength = TVBe16(params + 2);
  // Both the length in the CDB and the first SGL entry must cover the descriptors, as they are
  // read through that entry's address alone.
  if (listLength < descriptorLength + kHeaderBytes || have < descriptorLength + kHeaderBytes)
    return Fail(request, SRB_STATUS_INVALID_REQUEST);

  auto* work = static_cast<uint8_t*>(TV_MALLOC(kWorkRecordBytes));
  if (!work) return Fail(request, SRB_STATUS_ERROR);
  // Division drops a trailing partial descriptor: 40 bytes give 2.
  const uint32_t descriptors = descriptorLength / kDescriptorBytes;
  const uint8_t* first = params + kHeaderBytes;
  uint32_t ranges = 0;
  for (uint32_t i = 0; i < descriptors; i++) {
    const uint8_t* d = first + i * kDescriptorBytes;
    const uint64_t lba = TVBe64(d);
    const uint32_t count = TVBe32(d + 8);
    if (!count) continue;
    // Testing the LBA first keeps the subtraction from wrapping, and no sum of LBA and count can
    // overflow.
    if (lba > t.Capacity || count > t.Capacity - lba) {
      // A 48-bit TRIM LBA past the target would land on another disk's live sectors.
      TV_FREE(work);
      TVSrbReject(request, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0);
      return 0;
    }
    ranges += (count + kTrimMaxLength - 1) / kTrimMaxLength;
    if (ranges > TV_UNMAP_MAX_RANGES) {
      TV_FREE(work);
      return Fail(request, SRB_STATUS_INVALID_REQUEST);
    }
  }
  // Nothing to unmap counts as success, not as an error.
  if (ranges == 0) {
    TV_FREE(work);
    return Fail(request, SRB_STATUS_SUCCESS);
  }
  // Rounded up to whole blocks: 65 ranges take 520 bytes, so 1024 are allocated and 2 is returned.
  const uint32_t size = (ranges * kTrimEntryBytes + 511) & ~511u;
  auto* list = static_cast<uint8_t*>(TV_MALLOC(size));
  if (!list) {
    TV_FREE(work);
    return Fail(request, SRB_STATUS_ERROR);
  }
  memset(list, 0, size);
  uint8_t* out = list;
  uint32_t room = ranges * kTrimEntryBytes;
  for (uint32_t i = 0; i < descriptors && room; i++) {
    // Converted from a copy: the host's parameter list stays as it was sent.
    memcpy(work, first + i * kDescriptorBytes, kDescriptorBytes);
    const uint32_t n = TVUnmapToTrimRanges(work, out, room);
    out += n * kTrimEntryBytes;
    room -= n * kTrimEntryBytes;
  }
  TV_FREE(work);
  // The list outlives this call: the record keeps its pointer, and the SGL entry that described
  // the parameter list now points at it.
  record->TrimRanges = list;
  sgl.Entries[0].Address = reinterpret_cast<uintptr_t>(list);
  sgl.Entries[0].Length = size;
  sgl.EntryCount = 1;
  sgl.MemId = TV_CoreMemId;
  sgl.BufferKind = TV_SGL_KIND_ALLOCATOR;
  return size / 512;
}
