// Targets of the tasks other than a transform: the replacement of a restore's missing elements by
// extents on global or dedicated spares, the restore target on distributed spares (one element
// per span, or one span, fewer, its elements widened by the spare room), and the copy link that
// pairs two arrays for a copy task, with its re-linking after the configuration was read.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_packet.h"
#include "tv/drivers.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv_task_private.h"

namespace {

constexpr uint32_t kMissingFlags = TV_ELEMENT_FAILED | TV_ELEMENT_OFFLINE | TV_ELEMENT_FAILED_NOT_PERMANENT;
constexpr uint32_t kSpareMatchBits = 0x1212900u;  // capability bits a global spare shares with the members
constexpr uint32_t kCopyLinkFlag = 0x80000000u;

// Sizes and offsets here count the array's own blocks, so one MiB is 256 blocks of 4096 bytes or
// 2048 of 512. Each layout constant must go through this factor.
uint64_t MiBOf(const TV_CoreLogicalDevice* d) { return d->Is4K ? 256u : 2048u; }

// One sign is enough: no route (handle and SubId both 0), no device id, or one of the failure
// flags. TakeExtent has to clear the flags and set the whole key, or the element would still count
// as missing.
bool Missing(const TV_CoreLogicalElement& x) {
  return (x.Key.DeviceHandle == 0 && x.Key.SubId == 0) || x.Key.DeviceId == 0 || (x.Flags & kMissingFlags);
}

// A disk that reports a SMART error still takes data; a null disk gives false, so lookups can be
// passed in directly.
bool Usable(const TV_CorePhysicalDevice* disk) {
  return disk && (disk->State == TV_PHYS_ONLINE || disk->State == TV_PHYS_SMART_ERROR) && disk->Type == TV_PHYS_MEMBER;
}

TV_DeviceKey KeyOfDisk(const TV_CorePhysicalDevice* disk, uint32_t attributes) {
  TV_DeviceKey key = {};
  key.DeviceId = disk->DeviceId;
  key.DeviceHandle = disk->DeviceHandle;
  key.SubId = disk->SubId;
  key.KeyWord = attributes;
  return key;
}

// Packs three fields into one key word: bits 0-7, 8-15 and from 16 up. Bytes 0x01 and 0x02 with a
// high part of 0x0003 give 0x00030201.
uint32_t AttributesOf(const TV_CorePhysicalDevice* disk) {
  return disk->DeviceFlagByte | uint32_t{disk->DeviceFlagByte2} << 8 | uint32_t{disk->KeyWordHigh} << 16;
}

// The disk of the first member whose id the disk list knows: the one global spares must match.
const TV_CorePhysicalDevice* FirstMemberDisk(const TV_CoreLogicalDevice* d) {
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      // An element whose id is set but no longer in the disk list is passed over, so the search
      // goes on to a later member.
      if (x && x->Key.DeviceId)
        if (const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(x->Key.DeviceId)) return disk;
    }
  return nullptr;
}

// A disk that may take a missing element of the target: usable, routed, not yet one of its members.
bool Qualifies(const TV_CorePhysicalDevice* disk, const TV_CoreLogicalDevice* t) {
  // Handle 0 with SubId 0 is what Missing treats as no route; an element placed on such a disk
  // would be missing again at once.
  if (!Usable(disk) || (disk->DeviceHandle == 0 && disk->SubId == 0)) return false;
  const TV_DeviceKey key = KeyOfDisk(disk, 0);
  // Tested against the target, not the source: replacements are written into the target as they
  // are found, so a disk taken for one element is already seen when the next is searched.
  return !TV_IsMemberDevice(t, &key) && !TV_LdHasElementHandle(t, &key);
}

// Puts the element on the disk when it has room for the first element's region.
bool TakeExtent(TV_CoreLogicalDevice* d, TV_CoreLogicalElement* x, const TV_DeviceKey& key) {
  const uint64_t size = TV_GetFirstElementSize(d);
  if (size == 0) return false;
  // Nothing in the element changes until an extent is found, so after a false return the caller
  // can try the next spare on the same element.
  const TV_FreeExtent found = TV_FindFirstFitExtent(&key, size);
  if (found.Count == 0) return false;
  const uint64_t mib = MiBOf(d);
  x->Key = key;
  x->RegionStart = found.Start;
  x->RegionSize = found.Count;
  x->Flags = 0;
  // The data starts 10 MiB or 1 MiB into the extent, as the array's own layout does. With 512-byte
  // blocks and an extent at 4096, that is block 24576 or 6144.
  x->DataStart = found.Start + (TV_LdElementDataOffsetKind(d) == TV_GAP_10MIB ? 10 * mib : mib);
  x->DataSize = TV_GetFirstElementDataSize(d);
  return true;
}

bool ReplaceFromGlobalSpares(TV_CoreLogicalDevice* d, TV_CoreLogicalDevice* t, TV_CoreLogicalElement* x) {
  const TV_CorePhysicalDevice* member = FirstMemberDisk(d);
  uint32_t walked = 0;
  // The walk ends at the list's count as well as at a null link, so it visits no more entries than
  // the list claims to hold.
  for (const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
       disk = disk->Next, walked++) {
    if (disk->DeviceId == 0 || !(disk->Marks & TV_PHYS_MARK_GLOBAL_SPARE)) continue;
    // The list entry gives only the mark and the id; the record found by that id is the one tested
    // and used.
    const TV_CorePhysicalDevice* first = TV_FindPhysicalDeviceById(disk->DeviceId);
    if (!Qualifies(first, t)) continue;
    // The chosen bits must be equal, set or clear, on both disks. When no member's disk is known
    // there is nothing to compare with, and the test is skipped.
    if (member && (first->DriveFlags & kSpareMatchBits) != (member->DriveFlags & kSpareMatchBits)) continue;
    if (TakeExtent(d, x, KeyOfDisk(first, AttributesOf(first)))) return true;
  }
  return false;
}

bool ReplaceFromDedicatedSpares(TV_CoreLogicalDevice* d, TV_CoreLogicalDevice* t, TV_CoreLogicalElement* x) {
  for (uint32_t i = 0; d->SpareTable && i < d->SpareCount; i++) {
    // A copy, because the entry is still needed as the search key while it is being deleted from
    // both spare tables.
    const TV_DeviceKey entry = d->SpareTable[i];
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(entry.DeviceId);
    if (entry.DeviceId == 0 || !Qualifies(disk, t)) continue;
    if (!TakeExtent(d, x, KeyOfDisk(disk, entry.KeyWord))) continue;
    // A used dedicated spare is a spare no longer, of the array nor of its target.
    TV_DeleteSpareEntry(d, &entry, 1);
    TV_DeleteSpareEntry(t, &entry, 0);
    return true;
  }
  return false;
}

}  // namespace

// ---- Restore onto global or dedicated spares ----------------------------------------------------

uint32_t TV_ReplaceMissingElements(TV_CoreLogicalDevice* d, TV_CoreLogicalDevice* t, uint32_t useGlobalSpares) {
  if (!d || !t) return 0;
  uint32_t replaced = 0;
  for (uint32_t s = 0; s < t->SpanCount; s++)
    for (uint32_t e = 0; e < t->ElementsPerSpan; e++) {
      TV_CoreLogicalElement* x = TV_LdElement(t, s, e);
      if (!x || !Missing(*x)) continue;
      // The two kinds of spare are not mixed: an element that finds none of the requested kind
      // stays missing and is simply left out of the returned count.
      const bool got = useGlobalSpares ? ReplaceFromGlobalSpares(d, t, x) : ReplaceFromDedicatedSpares(d, t, x);
      replaced += got ? 1u : 0u;
    }
  return replaced;
}

// ---- Restore onto distributed spares ------------------------------------------------------------

namespace {

struct ProtectShape {
  uint32_t Spans, PerSpan, Needed;
};

// The target's shape, or Needed 0 when the device cannot give up a member per span (or a span).
ProtectShape ProtectShapeOf(const TV_CoreLogicalDevice* d) {
  // Five striped elements in one span give {1, 4, 4}; three mirrored spans of two give {2, 2, 4}.
  // Needed always equals Spans times PerSpan, which the fill loop of the target relies on.
  const uint32_t n = d->SpanCount, b = d->ElementsPerSpan;
  if (d->Level == TV_LEVEL_STRIPED && b >= 4) return {n, b - 1, n * (b - 1)};
  if (d->Level == TV_LEVEL_MIRRORED && n >= 3) return {n - 1, b, b * (n - 1)};
  return {0, 0, 0};
}

void DropTarget(TV_CoreLogicalDevice* d) {
  TV_CoreLogicalDevice* t = d->TransformPartner;
  // Unlinked before it is freed, so the array does not keep a pointer to a released record.
  d->TransformPartner = nullptr;
  if (t) TV_FreeLogicalDevice(t);
}

}  // namespace

// Builds the smaller target in two passes: the first counts live elements and takes a data size,
// the second keeps those with room for the widened data. Returns 1 when the restore is set up, 0
// when it is not.
uint32_t TV_CreateTransformProtectDevice(TV_CoreLogicalDevice* d) {
  if (!d || TV_LdIsOffline(d) || d->DistributedSpare == 0) return 0;
  const ProtectShape shape = ProtectShapeOf(d);
  uint32_t missing = 0, live = 0;
  uint64_t lastData = 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (!x || Missing(*x)) {
        missing++;
        continue;
      }
      live++;
      lastData = x->DataSize;
    }
  // Past this test at least one element is live, so lastData has been set and the allocation below
  // is not empty.
  if (shape.Needed == 0 || live < shape.Needed) return 0;
  const uint64_t mib = MiBOf(d), reserve = 10 * mib;
  const uint32_t units = TV_StripeUnits(d->Level, d->SpanCount, d->ElementsPerSpan);
  // Worked out in whole MiB: a remainder below one MiB is dropped before the mapping, so the new
  // data size is a multiple of a MiB.
  const uint64_t h = mib * TV_MapOffset1(1, units, lastData / mib);
  // The data goes 10 MiB into the region: a copy needs that room besides its widened data, else
  // the data would run into whatever follows the region.
  auto* copies = static_cast<TV_CoreLogicalElement*>(TV_MALLOC(live * sizeof(TV_CoreLogicalElement)));
  if (!copies) return 0;
  uint32_t kept = 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      if (x && !Missing(*x) && x->RegionSize >= h + reserve && kept < live) copies[kept++] = *x;
    }
  // More copies than needed is fine: with five live elements and four needed, the fifth is not
  // used.
  if (kept < shape.Needed) {
    TV_FREE(copies);
    return 0;
  }
  TV_CoreLogicalDevice* t = TV_NewTargetRecord(d, shape.Spans, shape.PerSpan, 1, d->SpareCount);
  if (!t) {
    TV_FREE(copies);
    TV_ResetTaskFields(d, true);
    TV_PRINT("TV_CreateTransformProtectDevice: Failed to create transform device\n");
    return 0;
  }
  // Linked before the elements are filled, because DropTarget finds the record to free through
  // this pointer.
  d->TransformPartner = t;
  t->Capacity = h * TV_DataElementsPerSpan(d->Level, shape.PerSpan) * shape.Spans;
  t->DistributedSpare = d->DistributedSpare - 1;
  // Copies are laid down without gaps, in source order. If element 2 of five is missing, sources
  // 0, 1, 3 and 4 become target elements 0 to 3. The index stays below Needed, which kept has
  // reached.
  uint32_t at = 0;
  for (uint32_t s = 0; s < shape.Spans; s++)
    for (uint32_t e = 0; e < shape.PerSpan; e++) {
      const TV_CoreLogicalElement& c = copies[at++];
      const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(c.Key.DeviceId);
      const char* fault = nullptr;
      if (!disk || (disk->State != TV_PHYS_ONLINE && disk->State != TV_PHYS_SMART_ERROR))
        fault = "TV_CreateTransformProtectDevice: Error - Invalid or missing device: Handle %d, Device ID = %I64x\n";
      else if (disk->Type != TV_PHYS_MEMBER)
        fault = "TV_CreateTransformProtectDevice: Error - Device not initialized: Handle %d, Device ID = %I64x\n";
      if (fault) {
        TV_PRINT(fault, c.Key.DeviceHandle, c.Key.DeviceId);
        TV_FREE(copies);
        DropTarget(d);
        return 0;
      }
      TV_CoreLogicalElement* x = TV_LdElement(t, s, e);
      *x = c;
      // The region stays where it was on the disk; only the data inside it moves and grows. The
      // room test above keeps its end within the region.
      x->DataStart = c.RegionStart + reserve;
      x->DataSize = h;
    }
  const uint32_t v = TV_RegionSize(d, t);
  const bool gap1 = TV_LdElementDataOffsetKind(d) == TV_GAP_1MIB;
  const uint32_t kind = gap1 ? TV_GAP_1MIB : TV_GAP_10MIB;
  const uint32_t shrink = gap1 ? 0 : 0x100000u, stripe = gap1 ? 0x200u : 0x100u, granularity = gap1 ? 0x20u : 0x40u;
  d->TaskKind = d->TaskNext = TV_TASK_RESTORE;
  d->RegionSize = v;
  d->TransformFlags = granularity | stripe | shrink | kind | 0x4002u;
  t->TransformFlags = granularity | stripe | shrink | 0x24002u;
  // The watermark starts one region below the chosen capacity: 1,000,000 blocks with a region of
  // 2,048 give 997,952. A region as large as the array gives 0, as the unsigned subtraction would
  // wrap.
  if (v >= d->Capacity)
    d->Watermark = 0;
  else
    d->Watermark = (t->Level == TV_LEVEL_VOLUME || TV_LdIsSingleElementStripeOrMirror(t) ? d->Capacity : t->Capacity) - v;
  d->TaskStatus = d->TaskMarker = 0;
  // The bitmap fields are emptied first, so the setup starts from none and sizes a new one for the
  // target's own capacity.
  t->ArrayFlags &= ~TV_ARRAY_HAS_BITMAP;
  t->Bitmap = nullptr;
  t->BitmapRegionSize = 0;
  t->BitmapBytes = 0;
  TV_SetupLogicalBitmap(t, t->Capacity);
  TV_FREE(copies);
  t->TaskNext = d->TaskKind;
  return 1;
}

// ---- Copy links -----------------------------------------------------------------------------------

uint32_t TV_StartCopyLink(const void* request) {
  // The request is 64 bytes: source key at 0, target key at 20, start at 40, length at 48, flags
  // at 56, priority at 60. It must be writable despite the const, since the length used is stored
  // back. Fields are copied out with memcpy because the target id at 20 is not aligned for 8
  // bytes.
  auto* r = static_cast<uint8_t*>(const_cast<void*>(request));
  uint64_t sourceId, targetId, start, length;
  uint32_t flags, priority;
  memcpy(&sourceId, r, 8);
  memcpy(&targetId, r + 20, 8);
  memcpy(&start, r + 40, 8);
  memcpy(&length, r + 48, 8);
  memcpy(&flags, r + 56, 4);
  memcpy(&priority, r + 60, 4);
  TV_CoreLogicalDevice* s = TV_TaskDeviceById(sourceId);
  TV_CoreLogicalDevice* t = TV_TaskDeviceById(targetId);
  if (!s || !t) return TV_STATUS_NO_PEER;
  // Start and length both 0 ask for the whole source; a length of 0 with another start is refused
  // below.
  if (start == 0 && length == 0) length = s->Capacity;
  // Checked without adding: a huge start or length from the host must not wrap past the test.
  if (length == 0 || start > t->Capacity || length > t->Capacity - start) return TV_STATUS_INVALID_REQUEST;
  TV_CoreLogicalDevice* c = TV_NewTargetRecord(t, t->SpanCount, t->ElementsPerSpan, t->ParentCount, t->SpareCount);
  if (!c) return TV_STATUS_NO_MEMORY;
  memcpy(r + 48, &length, 8);
  // The partner is a new record with the target's layout, while CopyPeer below points at the
  // target array itself.
  s->TransformPartner = c;
  const uint32_t region = TV_RegionSize(s, t);
  s->TaskKind = s->TaskNext = TV_TASK_COPY;
  s->RegionSize = region;
  s->Priority = priority >= 1 && priority <= 99 ? priority : 1;
  // Rounded down to a region boundary: start 5000 with a region of 2048 gives 4096. The test for 0
  // avoids a division by zero.
  s->Watermark = region ? start - start % region : start;
  const uint32_t linkFlags = (flags & 1u) ? kCopyLinkFlag : 0u;
  s->TransformFlags = linkFlags | 0x241u;
  t->TransformFlags = linkFlags | 0x241u;
  // Both arrays carry both ids, so either one can name the pair; the source is the one whose own
  // id equals CopySourceId.
  s->CopySourceId = t->CopySourceId = s->Key.DeviceId;
  s->CopyTargetId = t->CopyTargetId = t->Key.DeviceId;
  TV_InstallLogicalDeviceDrivers(s);
  t->Slots = c->Slots;
  s->CopyPeer = t;
  s->CopyRegionStart = start;
  s->CopyRegionSize = length;
  return TV_STATUS_SUCCESS;
}

void TV_RestartCopyLinks(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (!d || (d->CopySourceId == 0 && d->CopyTargetId == 0)) continue;
    // Only the source's side rebuilds the link, and an array that already has a partner is
    // skipped, so calling this again does not link a pair twice.
    if (d->CopySourceId != d->Key.DeviceId || d->TransformPartner) continue;
    TV_CoreLogicalDevice* b = TV_TaskDeviceById(d->CopyTargetId);
    // The ids stay in the record when the target is not there, so a later call can still join the
    // pair.
    if (!b) continue;
    uint8_t request[64] = {};
    TV_DeviceKey source = d->Key, target = b->Key;
    source.Reserved = target.Reserved = 0;
    target.DeviceId = d->CopyTargetId;
    memcpy(request, &source, 20);
    memcpy(request + 20, &target, 20);
    memcpy(request + 40, &d->CopyRegionStart, 8);
    memcpy(request + 48, &d->CopyRegionSize, 8);
    // Turns the stored top bit back into bit 0 of the request, the reverse of what
    // TV_StartCopyLink does with it.
    const uint32_t flags = (d->TransformFlags & kCopyLinkFlag) ? 1u : 0u;
    memcpy(request + 56, &flags, 4);
    memcpy(request + 60, &d->Priority, 4);
    // The status is not looked at: a pair that cannot be linked does not stop the ones after it.
    TV_StartCopyLink(request);
  }
}
