// The array table, allocation and release of array records, the summary list, lookups over the
// disks and arrays, the debug print of an array and the random generator.
#include "tv/array_drivers.h"
#include "tv/config_store.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/os_services.h"

// Indexed by device handle. Slot 0 is not used: TV_LdOfHandle refuses handle 0 and the searches
// start at 1. An empty slot is null.
TV_CoreLogicalDevice* TV_CoreLogicalDeviceTable[TV_MAX_LOGICAL_DEVICES];
// Walks over this list stop at a null Next or after Count disks, whichever comes first, so the
// head and Count must be changed together.
TV_PhysicalDeviceListHead TV_PhysicalDeviceList;
TV_PhysicalDeviceListHead TV_RescanPhysicalDeviceList;
// A snapshot taken by TV_CountGlobalSpares; a change of a disk's marks shows here only after the
// next count.
uint32_t TV_GlobalSpareCount;
// The marker means that no seed has been drawn yet; the first call of TV_Random replaces it.
uint32_t TV_RandomSeed = TV_RANDOM_SEED_MARKER;
// Milliseconds of the adapter timer (30 ms a global tick), the seed source of TV_Random.
uint32_t TV_TimerNowMs;
// Set by the start sequence once its log stage is over, also when logical devices are not
// supported, and cleared by TV_ResetConfigModel.
uint32_t TV_ConfigInitDone;

// A fresh start of the core: no array, no disk, no change seen. The generator keeps its seed
// until the driver unloads.
void TV_ResetConfigModel(void) {
  // Only the pointers are dropped here; no array record is freed.
  for (auto& slot : TV_CoreLogicalDeviceTable) slot = nullptr;
  for (auto& slot : TV_PacketArraySnapshot) slot = nullptr;
  for (auto& list : TV_NVMeActiveIo) list = TV_NVMeActiveIoList{};
  TV_PhysicalDeviceList = TV_PhysicalDeviceListHead{};
  TV_RescanPhysicalDeviceList = TV_PhysicalDeviceListHead{};
  // TV_ConfigInitDiskRecords returns early while this is set, so clearing it lets the next start
  // allocate a list sized for the disks found then.
  TV_ConfigPhysicalDeviceList = nullptr;
  TV_GlobalSpareCount = 0;
  TV_ConfigChangeLevel = 0;
  TV_ConfigChangeHold = 0;
  TV_ConfigInitDone = 0;
  TV_NVMeDrainLock = 0;
  TV_RescanActive = 0;
  TV_RescanReadsDisks = 0;
  TV_ControllerRecordCount = TV_AttachmentRecordCount = 0;
  TV_ResetConfigStore();
}

// Only the low 15 bits of the handle select the slot, so 0x8001 and 1 find the same array, while
// 0x8000 becomes 0 and finds none. The result is null for an empty slot too.
TV_CoreLogicalDevice* TV_LdOfHandle(uint32_t handle) {
  handle &= 0x7FFF;
  if (handle == 0 || handle >= TV_MAX_LOGICAL_DEVICES) return nullptr;
  return TV_CoreLogicalDeviceTable[handle];
}

// Returns null for a missing array or table and for an index outside the shape. The pointer leads
// into the array's own block and is valid only as long as that record lives.
TV_CoreLogicalElement* TV_LdElement(const TV_CoreLogicalDevice* array, uint32_t span, uint32_t element) {
  if (!array || !array->SpanTable || span >= array->SpanCount || element >= array->ElementsPerSpan) return nullptr;
  return &array->SpanTable[span][element];
}

uint32_t TV_ElementIsMissing(const TV_CoreLogicalElement* element) {
  return (element->Flags & TV_ELEMENT_MISSING_MASK) != 0;
}

// KeyWord and Reserved are left out, so two keys that differ only in their flag bits count as the
// same device.
uint32_t TV_DeviceKeyEqual(const TV_DeviceKey* a, const TV_DeviceKey* b) {
  return a->DeviceId == b->DeviceId && a->DeviceHandle == b->DeviceHandle && a->SubId == b->SubId;
}

// ---- Allocation and release -------------------------------------------------------------------

TV_CoreLogicalDevice* TV_AllocLogicalDevice(uint32_t spans, uint32_t elementsPerSpan, uint32_t parents,
                                            uint32_t spares) {
  // A size of 0 means the shape was refused; the caller gets null, just as it does when memory
  // runs out.
  uint32_t bytes = TV_LogicalDeviceSize(spans, elementsPerSpan, parents, spares);
  if (bytes == 0) return nullptr;
  auto* array = static_cast<TV_CoreLogicalDevice*>(TV_MALLOC(bytes));
  if (!array) return nullptr;
  TV_PRINT("TV_AllocLogicalDevice: ALLOCATE Logical Device - 0x%x\n", (ULONG)(ULONG_PTR)array);
  // The block must be cleared before the tables are carved, because carving writes the table
  // pointers into it. The clearing also leaves the links and ParityWorkArea null, which the
  // release code depends on.
  TV_Services->OsMemZero(array, TV_CoreMemId, bytes);
  // The tables start directly behind the structure in the same block, so a single TV_FREE of the
  // array releases them as well.
  TV_LdCarveElementTables(array, reinterpret_cast<uint8_t*>(array + 1), spans, elementsPerSpan, parents, spares);
  return array;
}

// The work area is an allocation of its own, reachable only through the record, so it has to go
// first. References to the record are not looked at; the callers deal with them.
static void TV_ReleaseLogicalDeviceBlock(TV_CoreLogicalDevice* array) {
  if (array->ParityWorkArea) TV_FREE(array->ParityWorkArea);
  TV_FREE(array);
}

// Every place that may refer to an array record: the table slots and the three links of every
// installed array.
static uint32_t TV_CountLogicalDeviceReferences(const TV_CoreLogicalDevice* array) {
  // An installed array counts its own slot as well, so one that is also the CopyPeer of another
  // array gives 2. The caller only asks whether the result is 0.
  uint32_t references = 0;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* other = TV_CoreLogicalDeviceTable[h];
    if (!other) continue;
    if (other == array) references++;
    if (other->TransformPartner == array) references++;
    if (other->CopyPeer == array) references++;
    if (other->PendingVersion == array) references++;
  }
  return references;
}

// Releases a record whether it is installed or not. One without references, such as an array never
// put in the table, is freed directly; otherwise TV_FreeLogicalDeviceInstance also clears the
// slots and links that point to it.
void TV_FreeLogicalDevice(TV_CoreLogicalDevice* array) {
  if (!array) return;
  if (TV_CountLogicalDeviceReferences(array) != 0) {
    TV_FreeLogicalDeviceInstance(array);
    return;
  }
  TV_PRINT("TV_FreeLogicalDevice: FREE Logical Device %d - 0x%x\n", array->Key.DeviceHandle,
           (ULONG)(ULONG_PTR)array);
  TV_ReleaseLogicalDeviceBlock(array);
}

// Clears one reference to a record; the first one found frees it.
static void TV_DropLogicalDeviceReference(TV_CoreLogicalDevice** reference, TV_CoreLogicalDevice* array,
                                          uint32_t handle, bool* freed) {
  if (*reference != array) return;
  *reference = nullptr;
  // The block is already gone here, so only the pointer is cleared. The handle is passed in as a
  // value because the record can no longer be asked for it.
  if (*freed) {
    TV_PRINT("TV_FreeLogicalDeviceInstance: CLEAR Logical Device %d - 0x%x\n", handle, (ULONG)(ULONG_PTR)array);
    return;
  }
  TV_PRINT("TV_FreeLogicalDeviceInstance: FREE Logical Device %d - 0x%x\n", handle, (ULONG)(ULONG_PTR)array);
  TV_ReleaseLogicalDeviceBlock(array);
  *freed = true;
}

// Frees the record at its first reference and clears every reference; the freed record itself is
// never read again.
void TV_FreeLogicalDeviceInstance(TV_CoreLogicalDevice* array) {
  // A record with no reference at all is not freed by this function, as the release happens at the
  // first reference met. TV_FreeLogicalDevice therefore counts the references first.
  if (!array) return;
  // Read before the loop, since the record may be freed in its first round.
  const uint32_t handle = array->Key.DeviceHandle;
  bool freed = false;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* other = TV_CoreLogicalDeviceTable[h];
    if (!other) continue;
    // If slot 1 has the array as CopyPeer and the array sits in slot 2, round 1 clears the link
    // and frees the block, and round 2 merely clears the slot. The local pointer keeps the old
    // address, which is afterwards compared but not followed.
    TV_DropLogicalDeviceReference(&TV_CoreLogicalDeviceTable[h], array, handle, &freed);
    if (other == array) continue;  // its own links went with it
    TV_DropLogicalDeviceReference(&other->TransformPartner, array, handle, &freed);
    TV_DropLogicalDeviceReference(&other->CopyPeer, array, handle, &freed);
    TV_DropLogicalDeviceReference(&other->PendingVersion, array, handle, &freed);
  }
}

// ---- Summary list ------------------------------------------------------------------------------

void TV_FreeLogicalSummaryList(void) {
  if (!TV_Services) return;
  auto* summary = static_cast<TV_LogicalSummary*>(TV_Services->LdSummaryList);
  while (summary) {
    // The link must be read before the node that holds it is freed.
    TV_LogicalSummary* next = summary->Next;
    TV_FREE(summary);
    summary = next;
  }
  // Without this the services block would keep pointing at freed nodes, and the next call would
  // free them again.
  TV_Services->LdSummaryList = nullptr;
}

// Expects a zeroed summary: the identity fields are written only for a legacy array whose first
// disk is found, and Next is left to the caller.
static void TV_FillLogicalSummary(TV_LogicalSummary* summary, const TV_CoreLogicalDevice* array) {
  summary->State = array->State;
  summary->LogicalDeviceId = array->Key.DeviceId;
  // Packs the handle into bits 0 to 15, SubId from bit 16 and Reserved from bit 32. Handle 5 with
  // SubId 1 and Reserved 0 gives 0x10005.
  summary->KeyWord = array->Key.DeviceHandle | (uint64_t)array->Key.SubId << 16 | (uint64_t)array->Key.Reserved << 32;
  // KeyWord is split over three fields: bit 0, bits 8 to 15, and everything from bit 16. A value
  // of 0x21201 gives 1, 0x12 and 2; bits 1 to 7 are not passed on.
  summary->KeyFlag = array->Key.KeyWord & 1;
  summary->KeyByte2 = (array->Key.KeyWord >> 8) & 0xFF;
  summary->KeyHigh = array->Key.KeyWord >> 16;
  summary->Capacity = array->Capacity;
  summary->ArrayFlags = array->ArrayFlags;
  summary->CacheSetting = array->CacheSetting;
  summary->Level = array->Level;
  summary->SpanCount = (uint16_t)array->SpanCount;
  summary->ElementsPerSpan = (uint16_t)array->ElementsPerSpan;
  summary->RotationRate = array->RotationRate;
  summary->TrimFlags = array->TrimFlags;
  summary->Is4K = array->Is4K;
  const TV_CoreLogicalElement* first = TV_LdElement(array, 0, 0);
  if (array->Level != TV_LEVEL_LEGACY || !first) return;
  const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(first->Key.DeviceId);
  if (!disk) return;
  TV_Services->OsMemCopy(summary->IdentityText, disk->IdentityText, TV_CoreMemId, TV_CoreMemId,
                         sizeof summary->IdentityText);
  TV_Services->OsMemCopy(summary->IdentityBytes2, disk->IdentityBytes2, TV_CoreMemId, TV_CoreMemId,
                         sizeof summary->IdentityBytes2);
  TV_Services->OsMemCopy(summary->IdentityBytes, disk->IdentityBytes, TV_CoreMemId, TV_CoreMemId,
                         sizeof summary->IdentityBytes);
}

// Throws the old list away and builds a new one in slot order. The summaries are copies, so a
// later change of an array is not seen until this runs again, and pointers into the old list are
// invalid afterwards.
void TV_RebuildLogicalSummaryList(void) {
  if (!TV_Services) return;
  TV_FreeLogicalSummaryList();
  TV_LogicalSummary* tail = nullptr;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    auto* summary = static_cast<TV_LogicalSummary*>(TV_MALLOC(sizeof(TV_LogicalSummary)));
    if (!summary) {
      // An array without memory for its summary is left out and the others still get theirs. The
      // number printed is the table slot.
      TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_RebuildLogicalSummaryList", h);
      continue;
    }
    // The zeroed Next also ends the list, as each new node is appended at the tail.
    TV_Services->OsMemZero(summary, TV_CoreMemId, sizeof *summary);
    TV_FillLogicalSummary(summary, array);
    if (tail)
      tail->Next = summary;
    else
      TV_Services->LdSummaryList = summary;
    tail = summary;
  }
}

// ---- Lookups -----------------------------------------------------------------------------------

TV_CorePhysicalDevice* TV_FindPhysicalDeviceByHandle(uint16_t deviceHandle, uint16_t subId) {
  // Counting the steps limits the walk to Count disks even if the chain of Next pointers is
  // longer.
  uint32_t n = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && n < TV_PhysicalDeviceList.Count;
       disk = disk->Next, n++) {
    if (disk->DeviceHandle == deviceHandle && disk->SubId == subId) return disk;
  }
  return nullptr;
}

// Returns the first disk with this id. An id of 0 is not refused and would match a disk whose id
// is 0, so several callers test for 0 beforehand.
TV_CorePhysicalDevice* TV_FindPhysicalDeviceById(uint64_t deviceId) {
  uint32_t n = 0;
  for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && n < TV_PhysicalDeviceList.Count;
       disk = disk->Next, n++) {
    if (disk->DeviceId == deviceId) return disk;
  }
  return nullptr;
}

// An id of 0 or an unknown disk gives 0, the same answer as a disk with 512-byte sectors; only the
// debug print tells them apart.
uint32_t TV_IsPhysicalDevice4K(uint64_t deviceId) {
  const TV_CorePhysicalDevice* disk = deviceId ? TV_FindPhysicalDeviceById(deviceId) : nullptr;
  if (!disk) {
    TV_PRINT("TV_IsPhysicalDevice4K: Device not found, Device ID mismatch %d\n", (ULONG)deviceId);
    return 0;
  }
  if (disk->Is4K == 1) {
    TV_PRINT("TV_IsPhysicalDevice4K: Returning 4K %d\n", disk->DeviceHandle);
    return 1;
  }
  TV_PRINT("TV_IsPhysicalDevice4K: Returning 512 %d\n", disk->DeviceHandle);
  return 0;
}

// Uses the same layout as the summary's KeyWord: handle, SubId from bit 16, reserved part from bit
// 32. A result of 0 stands for an id of 0 or a disk not found.
uint64_t TV_GetDeviceWord(uint64_t deviceId) {
  const TV_CorePhysicalDevice* disk = deviceId ? TV_FindPhysicalDeviceById(deviceId) : nullptr;
  if (!disk) return 0;
  return disk->DeviceHandle | (uint64_t)disk->SubId << 16 | (uint64_t)disk->KeyReserved << 32;
}

// Despite the name the result is the packed key word, with the handle in its low 16 bits. It is 0
// if no installed array has the id.
uint64_t TV_FindLogicalHandleById(uint64_t logicalDeviceId) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (array && array->Key.DeviceId == logicalDeviceId)
      return array->Key.DeviceHandle | (uint64_t)array->Key.SubId << 16 | (uint64_t)array->Key.Reserved << 32;
  }
  return 0;
}

// Looks through the rescan list only; disks of the main list are not counted.
uint32_t TV_CountNewPhysicalDevicesOfType(uint32_t type) {
  uint32_t found = 0, n = 0;
  for (const TV_CorePhysicalDevice* disk = TV_RescanPhysicalDeviceList.pHead;
       disk && n < TV_RescanPhysicalDeviceList.Count; disk = disk->Next, n++) {
    if (disk->Type == type) found++;
  }
  return found;
}

// Counts from scratch and stores the total at the end. The start sequence calls it right after the
// configuration is read. Disks with id 0 are passed over even when they carry the mark.
void TV_CountGlobalSpares(void) {
  uint32_t spares = 0, n = 0;
  for (const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && n < TV_PhysicalDeviceList.Count;
       disk = disk->Next, n++) {
    if (disk->DeviceId != 0 && (disk->Marks & TV_PHYS_MARK_GLOBAL_SPARE)) spares++;
  }
  TV_GlobalSpareCount = spares;
}

// Keys whose disk is not in the list are skipped, so 0 does not prove that every disk was found. A
// null key list gives 0.
uint32_t TV_AnyDeviceHasSmartError(const TV_DeviceKey* keys, uint32_t count) {
  for (uint32_t i = 0; keys && i < count; i++) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(keys[i].DeviceId);
    if (disk && disk->State == TV_PHYS_SMART_ERROR) return 1;
  }
  return 0;
}

// Compares each key with those behind it, so 4 keys take at most 6 comparisons. Keys with id 0 are
// skipped, which keeps several unfilled entries from counting as duplicates.
uint32_t TV_RequestHasDuplicateDevices(const TV_DeviceKey* keys, uint32_t count) {
  for (uint32_t i = 0; keys && i < count; i++) {
    for (uint32_t j = i + 1; j < count; j++) {
      if (keys[i].DeviceId != 0 && TV_DeviceKeyEqual(&keys[i], &keys[j])) return 1;
    }
  }
  return 0;
}

// Matches by disk id alone, whatever the element's flags say, so a failed element still counts as
// held. The span table must be present.
static uint32_t TV_LdHoldsDisk(const TV_CoreLogicalDevice* array, uint64_t deviceId) {
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      if (array->SpanTable[s][e].Key.DeviceId == deviceId) return 1;
    }
  }
  return 0;
}

// Answers yes or no, not which array: 1 if the key names an installed mirrored array that is idle,
// not offline and has more than one element per span, and if it holds every disk listed. An empty
// or null disk list passes the last test.
uint32_t TV_FindLogicalForRequest(const TV_DeviceKey* arrayKey, const TV_DeviceKey* disks, uint32_t count) {
  const TV_CoreLogicalDevice* array = nullptr;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES && !array; h++) {
    const TV_CoreLogicalDevice* candidate = TV_CoreLogicalDeviceTable[h];
    if (candidate && TV_DeviceKeyEqual(&candidate->Key, arrayKey)) array = candidate;
  }
  if (!array || array->Level != TV_LEVEL_MIRRORED || array->TaskKind != TV_TASK_NONE ||
      array->State == TV_LD_OFFLINE || array->ElementsPerSpan <= 1)
    return 0;
  for (uint32_t i = 0; disks && i < count; i++) {
    if (!TV_LdHoldsDisk(array, disks[i].DeviceId)) return 0;
  }
  return 1;
}

// ---- Debug print -------------------------------------------------------------------------------

const char* TV_LdLevelName(const TV_CoreLogicalDevice* array) {
  // The name follows from level and shape together. A striped array of 2 spans with 3 elements
  // each is RAID50, and with 1 element per span it is RAID0; a mirrored one with 1 element per
  // span is RAID0 as well.
  switch (array->Level) {
    case TV_LEVEL_STRIPED:
      if (array->ElementsPerSpan == 1) return "RAID0";
      return array->SpanCount == 1 ? "RAID5" : "RAID50";
    case TV_LEVEL_MIRRORED:
      if (array->ElementsPerSpan == 1) return "RAID0";
      return array->SpanCount == 1 ? "RAID1" : "RAID10N";
    case TV_LEVEL_VOLUME:
      return "Volume";
    case TV_LEVEL_LEGACY:
      return "Legacy";
    default:
      return "Unknown";
  }
}

const char* TV_LdStateName(uint32_t state) {
  switch (state) {
    case TV_LD_NORMAL:
      return "NORMAL";
    case TV_LD_CRITICAL:
      return "CRITICAL";
    case TV_LD_OFFLINE:
      return "OFFLINE";
    default:
      return "UNKNOWN";
  }
}

// Entries equal to the core's own device key are left out. The format must take the handle first
// and the 64-bit id second, as both callers' formats do.
static void TV_PrintKeyTable(const char* format, const TV_DeviceKey* keys, uint32_t count) {
  for (uint32_t i = 0; keys && i < count; i++) {
    if (TV_DeviceKeyEqual(&keys[i], &TV_CoreDeviceKey)) continue;
    TV_PRINT(format, keys[i].DeviceHandle, keys[i].DeviceId);
  }
}

// Prints one line for the array, one for each element and one for each parent and spare that
// TV_PrintKeyTable does not skip. The array must have its span table if its counts are not 0.
void TV_PrintLogicalDevice(const TV_CoreLogicalDevice* array) {
  if (!array) return;
  TV_PRINT("%-10d ", array->Key.DeviceHandle);
  TV_PRINT("%-7s ", TV_LdLevelName(array));
  TV_PRINT("0x%016I64x ", array->Key.DeviceId);
  TV_PRINT("%-4d ", array->StripeSize);
  TV_PRINT("0x%-16I64x ", array->Capacity);
  TV_PRINT("%-3d %-3d %-3d ", array->SpanCount, array->ElementsPerSpan, array->ParentCount);
  TV_PRINT("%-8s\n", TV_LdStateName(array->State));
  static const struct {
    uint32_t flag;
    const char* word;
  } kFlagWords[] = {{TV_ELEMENT_FAILED, " Failed "},
                    {TV_ELEMENT_UPDATED, " Updated "},
                    {TV_ELEMENT_OFFLINE, " Offline "},
                    {TV_ELEMENT_FAILED_NOT_PERMANENT, " Failed - (not permanent) "}};
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      TV_PRINT("\t%-10d ", element.Key.DeviceHandle);
      TV_PRINT("\t0x%-8x  ", element.Key.SubId);
      TV_PRINT("0x%-16I64x 0x%-16I64x ", element.DataStart, element.DataSize);
      // The flags are tested one by one, so an element with several of them set gets several words
      // on its line.
      for (const auto& word : kFlagWords) {
        if (element.Flags & word.flag) TV_PRINT("%s", word.word);
      }
      TV_PRINT("\n");
    }
  }
  TV_PrintKeyTable("        Parent: handle: %-6d  id: %I64x\n", array->ParentTable, array->ParentCount);
  TV_PrintKeyTable("        Spare:  handle: %-6d  id: %I64x\n", array->SpareTable, array->SpareCount);
}

// ---- Random numbers ----------------------------------------------------------------------------

// The value a zero seed or a zero step falls back to.
static uint32_t TV_RandomFallback(void) {
  // Both interrupt counters are used if both have moved. If only one has, the OR yields that one:
  // 7 and 0 give 7. With neither, the timer and tick count are used. The sums can wrap to 0, which
  // TV_Random handles itself.
  uint32_t claimed = (uint32_t)TV_HW_CMN_ClaimedInterrupts, unclaimed = (uint32_t)TV_HW_CMN_UnclaimedInterrupts;
  if (claimed && unclaimed) return claimed + unclaimed;
  if (claimed || unclaimed) return claimed | unclaimed;
  return TV_TimerNowMs + TV_TickCount + 12345679u;
}

// Park and Miller's multiplicative step in Schrage's form, on unsigned 32-bit words.
uint32_t TV_Random(void) {
  uint32_t seed = TV_RandomSeed;
  // Happens on the first call only. Without services, or with a start timestamp of 0, the seed
  // becomes 0 and the fallback takes over.
  if (seed == TV_RANDOM_SEED_MARKER) seed = TV_Services ? TV_Services->StartTimestamp : 0;
  if (seed == 0) seed = TV_RandomFallback();
  // Seed 1 gives 16807. Seed 127773 gives 2147480811 minus 2147483647, which wraps to 4294964460;
  // the difference is not brought back into 31 bits, so callers must expect values over the whole
  // 32-bit range.
  uint32_t next = 16807u * seed - 2147483647u * (seed / 127773u);
  if (next == 0) next = TV_RandomFallback();
  // The last resort for a fallback that wrapped to 0, so the function does not return 0.
  if (next == 0) next = 2147483647u;
  // The result is also the next seed, so all callers share one chain of numbers.
  TV_RandomSeed = next;
  return next;
}
