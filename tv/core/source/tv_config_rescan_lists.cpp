// What the rescan does with the two disk lists: the comparison of the known disks with the disks
// the rescan found, the move of changed keys into the arrays, the release of the rescan list, and
// the rescan marks and shared-disk test of array management's partial rescan.
#include <cstring>

#include "tv/malloc.h"
#include "tv/sequences.h"
#include "tv_config_store_private.h"

namespace {

// Returns the first disk in list order with this id, or null when none has it. Both passes of the
// comparison and the key move pair known and found disks through this lookup, so the id is what
// identifies a disk across a rescan, not its handle.
TV_CorePhysicalDevice* TV_FindIdIn(const TV_PhysicalDeviceListHead* list, uint64_t id) {
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = list->pHead; disk; disk = TV_ListNext(list, disk, &walked))
    if (disk->DeviceId == id) return disk;
  return nullptr;
}

// The id is left out because callers have already paired the two disks by it; a difference here
// means the same disk answered under another handle or sub id.
bool TV_SameKey(const TV_CorePhysicalDevice* a, const TV_CorePhysicalDevice* b) {
  return a->DeviceHandle == b->DeviceHandle && a->SubId == b->SubId;
}

// Stricter than TV_SameKey: two bytes of IdentityText must agree as well. Only the pass over the
// known disks uses it, so a disk with an equal key but a different byte 60 counts as moved there
// and as matched in the pass over the found disks.
bool TV_SamePlace(const TV_CorePhysicalDevice* a, const TV_CorePhysicalDevice* b) {
  return TV_SameKey(a, b) && a->IdentityText[60] == b->IdentityText[60] && a->IdentityText[61] == b->IdentityText[61];
}

// Flags are compared whole, so a TV_PHYS_FLAG_MARKED bit set on just one of the two records is
// enough to count as a change.
bool TV_Changed(const TV_CorePhysicalDevice* a, const TV_CorePhysicalDevice* b) {
  return a->Type != b->Type || a->State != b->State || a->Flags != b->Flags ||
         memcmp(a->IdentityBytes, b->IdentityBytes, sizeof a->IdentityBytes) != 0;
}

// Packs the three parts from the low byte up: flag bytes 0x12 and 0x34 with a high part of 0x5678
// give 0x56783412.
uint32_t TV_KeyWordOf(const TV_CorePhysicalDevice* disk) {
  return disk->DeviceFlagByte | uint32_t{disk->DeviceFlagByte2} << 8 | uint32_t{disk->KeyWordHigh} << 16;
}

// Every element on the old key (id, handle, sub id) takes the new handle, sub id and key word.
void TV_MoveElementKeys(TV_CoreLogicalDevice* array, const TV_CorePhysicalDevice* old,
                        const TV_CorePhysicalDevice* fresh) {
  // A null array or one without a span table skips the loop, which lets the caller pass
  // TransformPartner unchecked.
  for (uint32_t s = 0; array && array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      TV_DeviceKey& key = array->SpanTable[s][e].Key;
      // KeyWord takes no part in the match, so an element holding an outdated key word is still
      // found and brought up to date below.
      if (key.DeviceId != old->DeviceId || key.DeviceHandle != old->DeviceHandle || key.SubId != old->SubId) continue;
      key.DeviceHandle = fresh->DeviceHandle;
      key.SubId = fresh->SubId;
      key.KeyWord = TV_KeyWordOf(fresh);
    }
}

bool TV_HoldsDisk(const TV_CoreLogicalDevice* array, const TV_CorePhysicalDevice* disk) {
  for (uint32_t s = 0; array && array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_DeviceKey& key = array->SpanTable[s][e].Key;
      if (key.DeviceId == disk->DeviceId && key.DeviceHandle == disk->DeviceHandle && key.SubId == disk->SubId)
        return true;
    }
  return false;
}

// Other bits of the word are kept: mark 0x2 on 0x5 gives 0x7 when on, and 0x5 again when off.
void TV_SetMark(uint32_t* word, uint32_t mark, bool on) { *word = on ? (*word | mark) : (*word & ~mark); }

// Members are found by testing each known disk against the array's elements, so an element whose
// disk is not in TV_PhysicalDeviceList marks nothing.
void TV_MarkArrayAndDisks(TV_CoreLogicalDevice* array, bool on) {
  if (!array) return;
  TV_SetMark(&array->ConfigMarks, TV_CONFIG_MARK_SEEN, on);
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
       disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked))
    if (TV_HoldsDisk(array, disk)) TV_SetMark(&disk->Flags, TV_PHYS_FLAG_MARKED, on);
}

// Only the value 1 selects the whole table, and then each listed disk is marked whether or not it
// is a member. Other values of all fall through to the single handle and its transform partner.
void TV_Mark(uint32_t handle, uint32_t all, bool on) {
  if (all == 1) {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
      if (TV_CoreLogicalDeviceTable[h]) TV_SetMark(&TV_CoreLogicalDeviceTable[h]->ConfigMarks, TV_CONFIG_MARK_SEEN, on);
    uint32_t walked = 0;
    for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk;
         disk = TV_ListNext(&TV_PhysicalDeviceList, disk, &walked))
      TV_SetMark(&disk->Flags, TV_PHYS_FLAG_MARKED, on);
    return;
  }
  // Entry 0 is never walked as an array in this file, and the upper bound keeps the table index in
  // range; either case leaves the marks untouched.
  if (handle == 0 || handle >= TV_MAX_LOGICAL_DEVICES) return;
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
  if (!array) return;
  TV_MarkArrayAndDisks(array, on);
  TV_MarkArrayAndDisks(array->TransformPartner, on);
}

bool TV_KeyListed(const TV_DeviceKey* keys, uint32_t count, const TV_DeviceKey& key) {
  for (uint32_t i = 0; i < count; i++) {
    TV_DeviceKey listed;
    // The keys lie four bytes into a caller's buffer and may be misaligned, so each is copied out
    // before it is compared.
    memcpy(&listed, &keys[i], sizeof listed);
    if (TV_DeviceKeyEqual(&listed, &key)) return true;
  }
  return false;
}

// A handle or a sub id alone is enough, but the id must be set: handle 0, sub id 3, id 7 is a
// disk, while the same key with id 0 is an empty slot.
bool TV_ElementHasDisk(const TV_CoreLogicalElement& element) {
  return (element.Key.DeviceHandle || element.Key.SubId) && element.Key.DeviceId;
}

bool TV_ArrayUsesDiskKey(const TV_CoreLogicalDevice* array, const TV_DeviceKey& disk) {
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      if (TV_ElementHasDisk(element) && TV_DeviceKeyEqual(&element.Key, &disk)) return true;
    }
  return false;
}

}  // namespace

// Changes neither list. A moved disk may be counted in both passes, which does no harm since
// vanishedOrMoved is only tested for being nonzero.
uint32_t TV_CheckRescanPhysicalDevice(void) {
  uint32_t vanishedOrMoved = 0, changed = 0, added = 0, matchedKnown = 0, matchedFound = 0;
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* known = TV_PhysicalDeviceList.pHead; known;
       known = TV_ListNext(&TV_PhysicalDeviceList, known, &walked)) {
    const TV_CorePhysicalDevice* found = TV_FindIdIn(&TV_RescanPhysicalDeviceList, known->DeviceId);
    if (!found || !TV_SamePlace(known, found)) {
      vanishedOrMoved++;
      continue;
    }
    matchedKnown++;
    if (TV_Changed(known, found)) changed++;
  }
  walked = 0;
  for (TV_CorePhysicalDevice* found = TV_RescanPhysicalDeviceList.pHead; found;
       found = TV_ListNext(&TV_RescanPhysicalDeviceList, found, &walked)) {
    const TV_CorePhysicalDevice* known = TV_FindIdIn(&TV_PhysicalDeviceList, found->DeviceId);
    if (!known)
      added++;
    else if (TV_SameKey(known, found))
      matchedFound++;
    else
      vanishedOrMoved++;
  }
  // One vanished or moved disk outweighs additions: known A, B against found A, C is CHANGED,
  // because B is gone.
  if (vanishedOrMoved) return TV_RESCAN_CHANGED;
  // Known A, B against found A, B, C gives added 1 and both match counts 2, hence DISKS_ADDED,
  // even if B's state differs too. A change without an addition is CHANGED.
  if (added || changed) return added && matchedKnown == matchedFound ? TV_RESCAN_DISKS_ADDED : TV_RESCAN_CHANGED;
  // The counts can differ when an id occurs twice: one known disk found twice under its key gives
  // 1 against 2, which is reported as CHANGED.
  return matchedKnown == matchedFound ? TV_RESCAN_UNCHANGED : TV_RESCAN_CHANGED;
}

// Must run before the caller swaps the lists, since it needs the old keys from the known list and
// the new ones from the rescan list. Known disks the scan did not find are skipped, and elements
// naming them keep their keys.
void TV_ConfigUpdatePhysicalDeviceChange(void) {
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* known = TV_PhysicalDeviceList.pHead; known;
       known = TV_ListNext(&TV_PhysicalDeviceList, known, &walked)) {
    const TV_CorePhysicalDevice* found = TV_FindIdIn(&TV_RescanPhysicalDeviceList, known->DeviceId);
    if (!found) continue;
    if (!TV_SameKey(known, found) || TV_KeyWordOf(known) != TV_KeyWordOf(found)) {
      for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
        TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
        if (!array) continue;
        TV_MoveElementKeys(array, known, found);
        TV_MoveElementKeys(array->TransformPartner, known, found);
      }
    }
    // The disk's own key is replaced only after the arrays are done, because TV_MoveElementKeys
    // recognises elements by the old handle and sub id still held here.
    known->DeviceHandle = found->DeviceHandle;
    known->SubId = found->SubId;
    known->DeviceFlagByte = found->DeviceFlagByte;
    known->DeviceFlagByte2 = found->DeviceFlagByte2;
    known->KeyWordHigh = found->KeyWordHigh;
  }
}

void TV_FreeRescanPhysicalDeviceList(void) {
  TV_PhysicalDeviceListHead& list = TV_RescanPhysicalDeviceList;
  uint32_t n = 0;
  for (TV_CorePhysicalDevice* disk = list.pHead; disk && n < list.Count; n++) {
    // The link is read before the record holding it is freed.
    TV_CorePhysicalDevice* next = disk->Next;
    TV_FREE(disk);
    disk = next;
  }
  // Resetting the head makes a repeated call harmless; the rescan frees this list before scanning
  // and again at its end, when after a swap it holds the formerly known disks.
  list = TV_PhysicalDeviceListHead{};
}

void TV_MarkDevicesForRescan(uint32_t handle, uint32_t all) { TV_Mark(handle, all, true); }
void TV_UnmarkDevicesForRescan(uint32_t handle, uint32_t all) { TV_Mark(handle, all, false); }

// Returns 1 when a disk of an array named in the request is also used by an array the request does
// not name. A request that is missing, too short or inconsistent gets the same answer, so callers
// treat it as shared.
uint32_t TV_RequestSharesDisks(const void* request, uint32_t bytes) {
  if (!request || bytes < sizeof(uint32_t)) return 1;
  uint32_t count;
  memcpy(&count, request, sizeof count);
  // Dividing the space left avoids the overflow that multiplying count by the key size could
  // cause; with room for three keys, a count of 4 is refused.
  if (count > (bytes - sizeof(uint32_t)) / sizeof(TV_DeviceKey)) return 1;
  const auto* keys = reinterpret_cast<const TV_DeviceKey*>(static_cast<const uint8_t*>(request) + sizeof(uint32_t));
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* listed = TV_CoreLogicalDeviceTable[h];
    if (!listed || !TV_KeyListed(keys, count, listed->Key)) continue;
    for (uint32_t s = 0; listed->SpanTable && s < listed->SpanCount; s++)
      for (uint32_t e = 0; e < listed->ElementsPerSpan; e++) {
        const TV_CoreLogicalElement& element = listed->SpanTable[s][e];
        if (!TV_ElementHasDisk(element)) continue;
        for (uint32_t o = 1; o < TV_MAX_LOGICAL_DEVICES; o++) {
          const TV_CoreLogicalDevice* other = TV_CoreLogicalDeviceTable[o];
          // Arrays that are themselves listed may share disks with one another; only use by an
          // unlisted one counts.
          if (other && other != listed && !TV_KeyListed(keys, count, other->Key) &&
              TV_ArrayUsesDiskKey(other, element.Key))
            return 1;
        }
      }
  }
  return 0;
}
