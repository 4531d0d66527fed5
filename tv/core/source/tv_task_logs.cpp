// The persistent logs of the logging area: the write log (one entry per logged write in flight),
// the task logs (one checkpoint per running task) and the third log, each a fixed array of records
// with a pointer stack in ordinary memory. The area is reached only through the services' copy
// and zero routines: a record is copied whole into local memory, looked at there, and written back.
// After a restart the records are outside input: they are used only after their checks.
#include <cstring>
#include <initializer_list>

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/drivers.h"
#include "tv/init.h"
#include "tv/logging_area.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/metadata.h"
#include "tv/tasks.h"

// Holds the slot bookkeeping of three record stores and moves task checkpoints between a device's
// running state, its slot and a sector on the members. An init routine points a stack at the
// descriptor's slots and packs the surviving records to the front. That front is the replay range,
// the slots behind it up to the top index are free, and those past the top are handed out.
// TV_FillTaskLog builds a checkpoint, which goes as a record to the slot or as a packed image to
// disk. Disk requests save the caller's callback and state in its IOC, run on a granted child, and
// restore both on completion.
TV_WRITE_LOG_ENTRY** TV_WriteLogStack;
// Index of the highest free slot, not a count: 100 free slots give 99, and with no free slot and
// no replay range it wraps to 0xFFFFFFFF. Code therefore tests top + 1.
uint32_t TV_WriteLogTop;
uint32_t TV_WriteLogCount;
// Slots 0 up to this count hold kept entries; the free part of the stack starts behind them.
uint32_t TV_WriteLogReplayCount;
uint32_t TV_WriteLogLiveAtStart;
// Kept equal to top + 1 less the replay count whenever the replay range changes, so kept entries
// do not count as free.
uint32_t TV_WriteLogFree;
void** TV_TaskLogStackPtr;
// Works like TV_WriteLogTop, for the task-log stack: TV_GetTaskLog takes the slot here and steps
// down, TV_FreeTaskLog steps up and stores.
uint32_t TV_TaskLogMemoryStackPtr;
uint32_t TV_TaskLogMemoryMaxStackEntries;
uint32_t TV_TaskLogReplayCount;
uint32_t TV_TaskLogFreeCount;
void** TV_Log32Stack;
uint32_t TV_Log32Count;
uint32_t TV_Log32LiveCount;
uint32_t TV_Log32Free;

namespace {

uint16_t TV_LogArea() { return TV_MemoryAreas[TV_MEMCID_LOGGING].MemId; }
uint16_t TV_Stack() { return TV_Services->StackMemId; }
uint16_t TV_Cpu() { return TV_Services->CpuMemId; }

// The memory ids tell the copy service which side is which: the local side must be on the stack,
// since TV_Stack() is passed for it. Heap copies go through OsMemCopy with TV_Cpu() instead.
void TV_ReadRecord(void* local, const void* record, uint32_t bytes) {
  TV_Services->OsMemCopy(local, record, TV_Stack(), TV_LogArea(), bytes);
}
void TV_WriteRecord(void* record, const void* local, uint32_t bytes) {
  TV_Services->OsMemCopy(record, local, TV_LogArea(), TV_Stack(), bytes);
}
void TV_ZeroRecord(void* record, uint32_t bytes) { TV_Services->OsMemZero(record, TV_LogArea(), bytes); }

TV_TASK_LOG* TV_TaskSlot(uint32_t i) { return static_cast<TV_TASK_LOG*>(TV_TaskLogStackPtr[i]); }

// A copy of a whole log in core memory; null when it cannot be had.
void* TV_CopyLog(const TV_LOG_DESCRIPTOR* log, uint32_t bytes) {
  // The caller frees the copy. When it is null, the init routines return with an empty replay
  // range and all slots counted as free.
  void* copy = TV_MALLOC(bytes);
  if (copy) TV_Services->OsMemCopy(copy, reinterpret_cast<void*>(log->Address), TV_Cpu(), TV_LogArea(), bytes);
  return copy;
}

// The fields TV_TaskLogEqual compares, in one place.
struct TV_TaskLogKey {
  uint64_t Words[8];
  uint8_t Middle[44];  // offsets 32 .. 75
};

// Handle and sub id share one word: handle 5 with sub id 3 gives 5 * 65536 + 3 = 327683. The
// middle bytes are taken raw from the record, so its layout at offsets 32 to 75 matters here.
TV_TaskLogKey TV_KeyOf(const TV_TASK_LOG* r) {
  TV_TaskLogKey k{};
  k.Words[0] = r->Checksum;
  k.Words[1] = r->DeviceId;
  k.Words[2] = (uint64_t{r->DeviceHandle} << 16) | r->SubId;
  k.Words[3] = r->TaskKind;
  k.Words[4] = r->SecondId;
  k.Words[5] = (uint64_t{r->SecondHandle} << 16) | r->SecondSubId;
  k.Words[6] = r->CopyRegionStart;
  k.Words[7] = r->CopyRegionLength;
  memcpy(k.Middle, reinterpret_cast<const uint8_t*>(r) + 32, sizeof k.Middle);
  return k;
}

// The device a kept record names: its handle's low byte indexes the table (1 .. 255 only).
TV_CoreLogicalDevice* TV_DeviceOfRecord(uint16_t handle) {
  const uint32_t index = handle & 0xFFu;
  return index ? TV_CoreLogicalDeviceTable[index] : nullptr;
}

// Removes adjacent duplicates among the first `live` slots; the new live count.
uint32_t TV_RemoveDuplicateTaskLogs(uint32_t live) {
  // Holds the two records under comparison; the second half also serves as the bounce buffer when
  // records move down. Without memory the duplicates simply stay.
  auto* pair = static_cast<TV_TASK_LOG*>(TV_MALLOC(2 * sizeof(TV_TASK_LOG)));
  if (!pair) return live;
  uint32_t i = 1;
  while (i < live) {
    TV_Services->OsMemCopy(&pair[0], TV_TaskSlot(i - 1), TV_Cpu(), TV_LogArea(), sizeof(TV_TASK_LOG));
    TV_Services->OsMemCopy(&pair[1], TV_TaskSlot(i), TV_Cpu(), TV_LogArea(), sizeof(TV_TASK_LOG));
    if (!TV_TaskLogEqual(&pair[0], &pair[1])) {
      i++;
      continue;
    }
    // Closes the gap by moving each later record down one slot. With A B B C, slot 2 is cleared, C
    // moves from slot 3 to slot 2, slot 3 is zeroed and the live count drops from 4 to 3. A B A is
    // left as it is, because only neighbours are compared.
    TV_ZeroRecord(TV_TaskSlot(i), sizeof(TV_TASK_LOG));
    for (uint32_t j = i + 1; j < live; j++) {
      TV_Services->OsMemCopy(&pair[1], TV_TaskSlot(j), TV_Cpu(), TV_LogArea(), sizeof(TV_TASK_LOG));
      TV_Services->OsMemCopy(TV_TaskSlot(j - 1), &pair[1], TV_LogArea(), TV_Cpu(), sizeof(TV_TASK_LOG));
    }
    TV_ZeroRecord(TV_TaskSlot(live - 1), sizeof(TV_TASK_LOG));
    live--;
    // Starts over from the first pair, so a run such as B B B shrinks one record per pass until a
    // single one is left.
    i = 1;
  }
  TV_FREE(pair);
  return live;
}

}  // namespace

// ---- Write log -----------------------------------------------------------------------------------

uint32_t TV_CompactWriteLog(uint32_t count, const TV_WRITE_LOG_ENTRY* copy) {
  // The source is a copy taken beforehand, so writing to the front slots cannot destroy entries
  // not yet looked at. Sector counts 0, 8, 0, 4 put entries 1 and 3 in slots 0 and 1, and slots 2
  // and 3 are zeroed. The order of the survivors is kept, and so are the stack's pointers: only
  // the contents move.
  uint32_t live = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (copy[i].SectorCount == 0) continue;
    TV_Services->OsMemCopy(TV_WriteLogStack[live++], &copy[i], TV_LogArea(), TV_Cpu(), sizeof(TV_WRITE_LOG_ENTRY));
  }
  for (uint32_t i = live; i < count; i++) TV_ZeroRecord(TV_WriteLogStack[i], sizeof(TV_WRITE_LOG_ENTRY));
  return live;
}

// The stack array must already have room for the descriptor's count. With 100 slots and 3 live
// entries the result is replay 3, free 97 and top 99.
void TV_InitWriteLogStack(TV_LOG_DESCRIPTOR* descriptor) {
  const uint32_t count = descriptor->Count;
  for (uint32_t i = 0; i < count; i++)
    TV_WriteLogStack[i] = reinterpret_cast<TV_WRITE_LOG_ENTRY*>(descriptor->Address + uint64_t{i} * 20);
  // These values describe a log without kept entries and stand if the copy below cannot be
  // allocated.
  TV_WriteLogCount = TV_WriteLogFree = count;
  TV_WriteLogTop = count - 1;
  TV_WriteLogReplayCount = TV_WriteLogLiveAtStart = 0;
  TV_ResetWriteLogRelease(count);
  auto* copy = static_cast<TV_WRITE_LOG_ENTRY*>(TV_CopyLog(descriptor, count * 20));
  if (!copy) return;
  const uint32_t live = TV_CompactWriteLog(count, copy);
  TV_FREE(copy);
  // The replay count shrinks when the replay range is compacted or emptied later; the other value
  // keeps the number found here.
  TV_WriteLogReplayCount = TV_WriteLogLiveAtStart = live;
  TV_WriteLogFree = count - live;
}

void TV_FreeWriteLogEntry(TV_WRITE_LOG_ENTRY* entry) {
  if (!entry || !TV_WriteLogStack || TV_WriteLogTop + 1 >= TV_WriteLogCount) return;  // the stack is full
  // The slot pointer goes back on top of the stack, so the entry freed last is on top.
  TV_WriteLogStack[++TV_WriteLogTop] = entry;
  TV_WriteLogFree++;
  // Clearing this one field is enough to retire the entry, since TV_CompactWriteLog takes a zero
  // sector count as empty.
  TV_ZeroRecord(&entry->SectorCount, sizeof entry->SectorCount);
}

// ---- Task logs -----------------------------------------------------------------------------------

uint32_t TV_TaskLogEqual(const TV_TASK_LOG* a, const TV_TASK_LOG* b) {
  const TV_TaskLogKey x = TV_KeyOf(a), y = TV_KeyOf(b);
  return memcmp(&x, &y, sizeof x) == 0;
}

// A slot fresh from TV_GetTaskLog does not count as empty, because its task kind is already 1.
uint32_t TV_TaskLogEmpty(const TV_TASK_LOG* record) {
  const TV_TaskLogKey x = TV_KeyOf(record), zero{};
  return memcmp(&x, &zero, sizeof x) == 0;
}

// The copy must have been taken from slots 0 up to count, in order, because the index into it is
// also used as the slot index. A nonzero task kind alone makes a record live; the checksum is not
// looked at here.
uint32_t TV_CompactTaskLogs(uint32_t count, const TV_TASK_LOG* copy) {
  uint32_t live = 0;
  for (uint32_t i = 0; i < count; i++) {
    const TV_TASK_LOG& record = copy[i];
    TV_CoreLogicalDevice* device = TV_DeviceOfRecord(record.DeviceHandle);
    if (record.TaskKind != 0) {
      // A device whose task failed lets go of its log, while the record itself is still kept for
      // replay.
      if (device && device->pTaskLog && device->TaskStatus == TV_TASK_FAILED) device->pTaskLog = nullptr;
      TV_Services->OsMemCopy(TV_TaskSlot(live++), &record, TV_LogArea(), TV_Cpu(), sizeof record);
      continue;
    }
    // The slot is about to be overwritten by a later record or zeroed, so a device still pointing
    // at it must not keep writing there.
    if (device && device->pTaskLog == TV_TaskLogStackPtr[i]) device->pTaskLog = nullptr;
  }
  for (uint32_t i = live; i < count; i++) TV_ZeroRecord(TV_TaskSlot(i), sizeof(TV_TASK_LOG));
  // Duplicates can only exist with two or more records. The result may thus be lower than the
  // number of records with a task kind, and callers derive their replay and free counts from it.
  return live > 1 ? TV_RemoveDuplicateTaskLogs(live) : live;
}

// Also run during a rescan, from the log replay, to turn the records of the tasks it shut down
// into a replay range. With 8 slots and 3 live records it leaves replay 3, free 5 and top 7.
void TV_InitTaskLogStack(TV_LOG_DESCRIPTOR* descriptor) {
  const uint32_t count = descriptor->Count;
  for (uint32_t i = 0; i < count; i++) {
    TV_TaskLogStackPtr[i] = reinterpret_cast<void*>(descriptor->Address + uint64_t{i} * sizeof(TV_TASK_LOG));
    TV_PRINT("TV_InitTaskLogStack: TV_TaskLogStackPtr[%d] = 0x%x\n", i, (uint32_t)(uintptr_t)TV_TaskLogStackPtr[i]);
  }
  TV_TaskLogMemoryMaxStackEntries = TV_TaskLogFreeCount = count;
  TV_TaskLogMemoryStackPtr = count - 1;
  TV_TaskLogReplayCount = 0;
  // The stack must be filled before this point, because the compaction writes through its
  // pointers.
  auto* copy = static_cast<TV_TASK_LOG*>(TV_CopyLog(descriptor, count * sizeof(TV_TASK_LOG)));
  if (!copy) return;
  const uint32_t live = TV_CompactTaskLogs(count, copy);
  TV_FREE(copy);
  TV_TaskLogReplayCount = live;
  TV_TaskLogFreeCount = count - live;
}

TV_TASK_LOG* TV_GetTaskLog(void) {
  // The free count, not the top index, guards the replay range. With 8 slots and 3 kept records,
  // five calls hand out slots 7 down to 3 and the sixth returns null, leaving slots 0 to 2
  // untouched.
  if (!TV_TaskLogStackPtr || TV_TaskLogFreeCount == 0) return nullptr;
  TV_TASK_LOG* record = TV_TaskSlot(TV_TaskLogMemoryStackPtr);
  TV_ZeroRecord(record, sizeof *record);
  // A nonzero task kind marks the slot as live, so a compaction before the first checkpoint does
  // not drop it. With the checksum still zero, TV_ValidateTaskLog refuses such a record.
  const uint32_t inUse = 1;
  TV_WriteRecord(&record->TaskKind, &inUse, sizeof inUse);
  TV_PRINT("TV_GetTaskLog: entry %d, tasklog 0x%x\n", TV_TaskLogMemoryStackPtr, (uint32_t)(uintptr_t)record);
  // Taking slot 0 wraps the index to 0xFFFFFFFF; adding 1 brings it back to 0 in the tests
  // elsewhere.
  TV_TaskLogMemoryStackPtr--;
  TV_TaskLogFreeCount--;
  return record;
}

// Zero for start or end selects the default bound, the free part of the stack. With replay 3 and
// top 5 it searches slots 3 to 5; the end is exclusive.
uint32_t TV_TaskLogInFreeRange(const void* record, uint32_t start, uint32_t end) {
  if (!TV_TaskLogStackPtr) return 0;
  if (start == 0) start = TV_TaskLogReplayCount;
  if (end == 0) end = TV_TaskLogMemoryStackPtr + 1;  // 0 when every slot is handed out
  for (uint32_t i = start; i < end && i < TV_TaskLogMemoryMaxStackEntries; i++)
    if (TV_TaskLogStackPtr[i] == record) return 1;
  return 0;
}

void TV_FreeTaskLog(TV_TASK_LOG* record) {
  // A record already in the free part is ignored, so a second free cannot put the same slot on the
  // stack twice. The device's own pointer is not touched here; TV_ClearTaskLog resets it.
  if (!record || !TV_TaskLogStackPtr || TV_TaskLogInFreeRange(record, 0, 0)) return;
  if (TV_TaskLogMemoryStackPtr + 1 >= TV_TaskLogMemoryMaxStackEntries) return;  // the stack is full
  TV_PRINT("TV_FreeTaskLog: TV_TaskLogMemoryStackPtr %d, TV_TaskLogMemoryMaxStackEntries = %d, pTaskLog = 0x%x\n",
           TV_TaskLogMemoryStackPtr, TV_TaskLogMemoryMaxStackEntries, (uint32_t)(uintptr_t)record);
  TV_TaskLogStackPtr[++TV_TaskLogMemoryStackPtr] = record;
  TV_TaskLogFreeCount++;
  // Retires the record for a later compaction, which would otherwise take it for a task to replay.
  TV_ZeroRecord(&record->TaskKind, sizeof record->TaskKind);
}

// Zeroes the task kind in both modes, so the checkpoint no longer counts as live. A device without
// a log is accepted.
void TV_ClearTaskLog(uint32_t handle, uint32_t free) {
  TV_CoreLogicalDevice* device = TV_LdOfHandle(handle);
  if (!device) return;
  auto* record = static_cast<TV_TASK_LOG*>(device->pTaskLog);
  if (record) {
    TV_TASK_LOG local;
    TV_ReadRecord(&local, record, sizeof local);
    if (TV_TaskLogEmpty(&local))
      TV_PRINT("TV_ClearTaskLog: Logical device %d Free EMPTY TaskLog %x\n", handle, (uint32_t)(uintptr_t)record);
    TV_ZeroRecord(&record->TaskKind, sizeof record->TaskKind);
  }
  // With any value but 1 the device keeps its slot, and the next TV_WriteTaskLog fills it again.
  if (free != 1) return;
  TV_PRINT("TV_ClearTaskLog: Logical device %d Free TaskLog %x\n", handle, (uint32_t)(uintptr_t)record);
  if (record && !TV_TaskLogInFreeRange(record, 0, 0)) TV_FreeTaskLog(record);
  device->pTaskLog = nullptr;
}

// Only the records that name the handle go, in the replay range as among those handed out, so the
// kept records of other arrays stay for their replay.
void TV_ReleaseTaskLogsOfDevice(uint32_t handle) {
  if (!TV_TaskLogStackPtr) return;
  // Reads just the handle field and compares it in full, unlike TV_DeviceOfRecord, which uses the
  // low byte. A match is zeroed in place: the slot keeps its position and the counters do not
  // change, and a zeroed record in the replay range is skipped by the replay and dropped by the
  // next compaction.
  auto release = [handle](uint32_t i) {
    uint16_t named;
    TV_ReadRecord(&named, &TV_TaskSlot(i)->DeviceHandle, sizeof named);
    if (named == handle) TV_ZeroRecord(TV_TaskSlot(i), sizeof(TV_TASK_LOG));
  };
  for (uint32_t i = 0; i < TV_TaskLogReplayCount; i++) release(i);
  // Guards against the wrapped index when no slot is free. With 8 slots, replay 3 and top 5, the
  // second pass covers slots 5 to 7; with top 2 it starts at 3, so the replay range is not read
  // twice.
  const uint32_t top = TV_TaskLogMemoryStackPtr + 1 == 0 ? 0 : TV_TaskLogMemoryStackPtr;
  for (uint32_t i = top < TV_TaskLogReplayCount ? TV_TaskLogReplayCount : top; i < TV_TaskLogMemoryMaxStackEntries; i++)
    release(i);
}

// The image is what the checksum covers. KeySpare and the upper 16 bits of both key words are not
// carried over, so a change there goes unnoticed by TV_ValidateTaskLog.
void TV_PackTaskLog(const TV_TASK_LOG* r, TV_TASK_LOG_IMAGE* image) {
  *image = TV_TASK_LOG_IMAGE{};
  image->Checksum = r->Checksum;
  image->DeviceId = r->DeviceId;
  image->DeviceHandle = r->DeviceHandle;
  image->SubId = r->SubId;
  // The low byte goes first: 0x1234 is stored as 0x34 and 0x12.
  image->KeyByte0 = static_cast<uint8_t>(r->KeyWord);
  image->KeyByte1 = static_cast<uint8_t>(r->KeyWord >> 8);
  image->TaskKind = r->TaskKind;
  image->NextRegionStart = r->NextRegionStart;
  image->SectorStart = r->SectorStart;
  image->StepSectorCount = r->StepSectorCount;
  image->TransformFlags = r->TransformFlags;
  image->NextRegionSectorCount = r->NextRegionSectorCount;
  image->CurrentStripe = r->CurrentStripe;
  image->StripeLimitA = r->StripeLimitA;
  image->StripeLimitB = r->StripeLimitB;
  image->State = r->State;
  image->SecondId = r->SecondId;
  image->SecondHandle = r->SecondHandle;
  image->SecondSubId = r->SecondSubId;
  image->SecondByte0 = static_cast<uint8_t>(r->SecondKeyWord);
  image->SecondByte1 = static_cast<uint8_t>(r->SecondKeyWord >> 8);
  image->CopyRegionStart = r->CopyRegionStart;
  image->CopyRegionLength = r->CopyRegionLength;
}

// Undoes TV_PackTaskLog for the fields it stores; nothing is checked here, so an image read from
// disk still needs TV_ValidateTaskLog afterwards.
void TV_UnpackTaskLog(const TV_TASK_LOG_IMAGE* image, TV_TASK_LOG* r) {
  *r = TV_TASK_LOG{};
  r->Checksum = image->Checksum;
  r->DeviceId = image->DeviceId;
  r->DeviceHandle = image->DeviceHandle;
  r->SubId = image->SubId;
  // Bytes 0x34 and 0x12 give 0x1234 again.
  r->KeyWord = image->KeyByte0 | (uint32_t{image->KeyByte1} << 8);
  r->TaskKind = image->TaskKind;
  r->NextRegionStart = image->NextRegionStart;
  r->SectorStart = image->SectorStart;
  r->StepSectorCount = image->StepSectorCount;
  r->TransformFlags = image->TransformFlags;
  r->NextRegionSectorCount = image->NextRegionSectorCount;
  r->CurrentStripe = image->CurrentStripe;
  r->StripeLimitA = image->StripeLimitA;
  r->StripeLimitB = image->StripeLimitB;
  r->State = image->State;
  r->SecondId = image->SecondId;
  r->SecondHandle = image->SecondHandle;
  r->SecondSubId = image->SecondSubId;
  r->SecondKeyWord = image->SecondByte0 | (uint32_t{image->SecondByte1} << 8);
  r->CopyRegionStart = image->CopyRegionStart;
  r->CopyRegionLength = image->CopyRegionLength;
}

// Skips the first 8 bytes, where the checksum itself lies. That is why the sum can be taken before
// the field is set and compared again after it is filled.
static uint64_t TV_ImageChecksum(const TV_TASK_LOG_IMAGE* image) {
  return TV_MetadataChecksum(reinterpret_cast<const uint8_t*>(image) + 8, TV_TASK_LOG_CHECKED_BYTES);
}

// Tells TV_FillTaskLog whether to record state 2 or 1. Without a transform structure or a partner
// the answer is 0.
uint32_t TV_DeviceRegionsDone(const TV_CoreLogicalDevice* device) {
  const TV_TRANSFORM_STRUCT* t = device->pTransform;
  const TV_CoreLogicalDevice* target = device->TransformPartner;
  if (!t || !target) return 0;
  // This case is settled before the kind, target and direction of the transform are considered.
  if ((device->TaskFlags & TV_TASKF_PARTNER_BUSY) && device->RegionSize == 0) return 1;
  const bool plainTarget = target->Level == TV_LEVEL_VOLUME ||
                           ((target->Level == TV_LEVEL_MIRRORED || target->Level == TV_LEVEL_STRIPED) &&
                            target->ElementsPerSpan == 1);
  // Past the source's end a plain target needs nothing moved: an ascending transform is done
  // there. A descending one starts above its top region, past the end, with every region still
  // to move, and is done only once its planner reaches the array's start.
  const bool ascending = device->TransformFlags & TV_TRANSFORM_UP;
  // With a capacity of 1000, a protected region starting at 1000 is done and one starting at 999
  // is not. Tasks of another kind get 0 here.
  return t->TaskKindOfStruct == TV_TASK_TRANSFORM && plainTarget && ascending && t->ProtectRegionStart >= device->Capacity;
}

// Gives both forms of the checkpoint with the same checksum: the record for the logging area, the
// image for the disk sector. The fields naming a second device are not filled from the device.
void TV_FillTaskLog(const TV_CoreLogicalDevice* device, TV_TASK_LOG* r, TV_TASK_LOG_IMAGE* image) {
  *r = TV_TASK_LOG{};
  r->DeviceId = device->Key.DeviceId;
  r->DeviceHandle = device->Key.DeviceHandle;
  r->SubId = device->Key.SubId;
  r->KeySpare = device->Key.Reserved;
  r->KeyWord = device->Key.KeyWord;
  r->TaskKind = device->TaskKind;
  r->TransformFlags = device->TransformFlags;
  const TV_TRANSFORM_STRUCT* t = device->pTransform;
  // While the first-region flag is set, or without a transform structure, the position fields and
  // the state stay zero, so the record names the task but claims no progress.
  if (!(device->TaskFlags & TV_TASKF_FIRST_REGION) && t) {
    r->SectorStart = t->SectorStart;
    r->StepSectorCount = t->StepSectorCount;
    r->NextRegionStart = t->NextRegionStart;
    r->NextRegionSectorCount = t->NextRegionSectorCount;
    r->CurrentStripe = t->CurrentStripe;
    r->StripeLimitA = t->StripeLimitA;
    r->StripeLimitB = t->StripeLimitB;
    r->CopyRegionStart = t->CopyRegionStartCopy;
    r->CopyRegionLength = t->CopyRegionLengthCopy;
    r->State = TV_DeviceRegionsDone(device) ? 2 : 1;
  }
  TV_PackTaskLog(r, image);
  // Must come last: a field changed after this needs TV_SealTaskLog, or validation fails.
  image->Checksum = r->Checksum = TV_ImageChecksum(image);
}

// Returns 1 only for a record with a nonzero checksum, device id, task kind and transform flags
// whose packed image gives the stored sum. The cheap tests come first, so blank or freshly handed
// out slots are turned away without computing a checksum.
uint32_t TV_ValidateTaskLog(const TV_TASK_LOG* record) {
  if (TV_TaskLogEmpty(record) || !record->Checksum || !record->DeviceId || !record->TaskKind ||
      !record->TransformFlags)
    return 0;
  TV_TASK_LOG_IMAGE image;
  TV_PackTaskLog(record, &image);
  return TV_ImageChecksum(&image) == record->Checksum;
}

// To be called after changing a record's fields by hand. It does not make a record valid by
// itself: zero transform flags, for example, are still refused.
void TV_SealTaskLog(TV_TASK_LOG* record) {
  TV_TASK_LOG_IMAGE image;
  TV_PackTaskLog(record, &image);
  record->Checksum = TV_ImageChecksum(&image);
}

// Sums the raw record rather than the packed image, over four possible lengths, and accepts the
// first that matches. The longest reads 8 + 104 = 112 bytes, so the argument must be a whole
// record.
uint32_t TV_TaskLogChecksumLegacy(const TV_TASK_LOG* record) {
  const uint8_t* body = reinterpret_cast<const uint8_t*>(record) + 8;
  for (uint32_t bytes : {96u, 104u, 68u, 64u})
    if (TV_MetadataChecksum(body, bytes) == record->Checksum) return 1;
  return 0;
}

// The record is built completely in local memory before the copy to the slot. Without a device or
// a log nothing is written, but the caller is still called back, with its status left as it was.
void TV_WriteTaskLog(TV_IOC* ioc) {
  TV_CoreLogicalDevice* device = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  if (device && device->pTaskLog) {
    TV_TASK_LOG record;
    TV_TASK_LOG_IMAGE image;
    TV_FillTaskLog(device, &record, &image);
    (void)TV_ValidateTaskLog(&record);
    TV_WriteRecord(device->pTaskLog, &record, sizeof record);
  }
  TV_ScheduleCallback(ioc);
}

// ---- Third log -----------------------------------------------------------------------------------

void TV_InitLog32Stack(TV_LOG_DESCRIPTOR* descriptor) {
  // Here a record counts as live when its first 4 bytes are nonzero. Packing works as for the
  // other logs: with first words 0, 7, 0, 9 the records 1 and 3 land in slots 0 and 1.
  const uint32_t count = descriptor->Count;
  for (uint32_t i = 0; i < count; i++) TV_Log32Stack[i] = reinterpret_cast<void*>(descriptor->Address + uint64_t{i} * 32);
  TV_Log32Count = TV_Log32Free = count;
  TV_Log32LiveCount = 0;
  auto* copy = static_cast<uint8_t*>(TV_CopyLog(descriptor, count * 32));
  if (!copy) return;
  uint32_t live = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t first;
    memcpy(&first, copy + 32 * i, sizeof first);
    if (first) TV_Services->OsMemCopy(TV_Log32Stack[live++], copy + 32 * i, TV_LogArea(), TV_Cpu(), 32);
  }
  for (uint32_t i = live; i < count; i++) TV_ZeroRecord(TV_Log32Stack[i], 32);
  TV_FREE(copy);
  TV_Log32LiveCount = live;
  TV_Log32Free = count - live;
}

// ---- Quiesce -------------------------------------------------------------------------------------

// The kept records of all three logs go; records handed out (a paused task's log) stay theirs.
void TV_EmptyPersistentLogs(void) {
  if (TV_WriteLogStack) {
    for (uint32_t i = 0; i < TV_WriteLogReplayCount; i++) TV_ZeroRecord(TV_WriteLogStack[i], 20);
    TV_WriteLogReplayCount = 0;
    // With the replay range gone, all slots up to the top are free: top 99 gives 100. The top
    // itself must not move, since the slots above it are still in use.
    TV_WriteLogFree = TV_WriteLogTop + 1;
  }
  if (TV_TaskLogStackPtr) {
    for (uint32_t i = 0; i < TV_TaskLogReplayCount; i++) TV_ZeroRecord(TV_TaskSlot(i), sizeof(TV_TASK_LOG));
    TV_TaskLogReplayCount = 0;
    TV_TaskLogFreeCount = TV_TaskLogMemoryStackPtr + 1;
  }
  if (TV_Log32Stack) {
    for (uint32_t i = 0; i < TV_Log32LiveCount; i++) TV_ZeroRecord(TV_Log32Stack[i], 32);
    TV_Log32LiveCount = 0;
    TV_Log32Free = TV_Log32Count;
  }
}

// ---- The task-log sector on the members ----------------------------------------------------------
// One sector behind the capacity of the layout that carries the task's IO, which the maps place at
// the region start of the element it selects: the packed image, or zeros when the task is over.
// The writer, the reader and the clear address the same sector, all with the array's 4K mark: the
// capacity of a Copy's own array, else of the task's target, or of the array itself once the
// target took its slot.

namespace {

TV_CoreLogicalDevice* TV_TaskLogCarrier(TV_CoreLogicalDevice* device) {
  if (device->TaskKind == TV_TASK_COPY || !device->TransformPartner) return device;
  return device->TransformPartner;
}

// Starts the child's one-sector request on the sector through the layout that carries the task's
// IO (a Copy: the top of its pair); without one it fails with 25.
void TV_TaskLogSectorIo(TV_IOC* child, TV_CoreLogicalDevice* device, uint32_t handle, uint32_t flags,
                        uint32_t flags2) {
  TV_CoreLogicalDevice* carrier = TV_TaskLogCarrier(device);
  child->Flags = flags | (device->Is4K ? TV_IOC_4K : 0u);
  child->Flags2 = flags2;
  // Sectors are counted from 0, so a capacity of 1000 has data in 0 to 999 and the log sector at
  // 1000.
  child->Lba = child->LineLba = carrier->Capacity;
  child->SectorCount = 1;
  child->Status = TV_STATUS_SUCCESS;
  child->pSgSegment = &child->SgList;
  child->SgIndex = child->SgOffset = 0;
  TV_IocCallback entry = nullptr;
  if (device->TaskKind == TV_TASK_COPY) {
    TV_CoreLogicalDevice* top = TV_GetTransformTopDevice(handle);
    entry = top ? top->Slots.EntryDriver : nullptr;
  } else if (carrier != device) {
    entry = carrier->Slots.EntryDriver;
  }
  // If the carrying layout has no driver, or just the one that fails requests, the array's own
  // entry in the driver table is used.
  if (!entry || entry == TV_FailIoDriver) entry = TV_DriverTable[handle].EntryDriver;
  if (!entry) {
    child->Status = TV_STATUS_UNAVAILABLE;
    // The failure is delivered through the child's callback, so it is cleaned up by the same
    // routine as a finished request.
    TV_ScheduleCallback(child);
    return;
  }
  entry(child);
}

void TV_DiskLogWritten(TV_IOC* child) {
  // The parent is fetched first because the child is given back before the caller is scheduled.
  TV_IOC* ioc = child->pParent;
  ioc->Status = child->Status;
  ioc->Callback = ioc->SavedCallback;
  ioc->State = ioc->SavedState;
  child->SgList.Entries[0].Address = 0;  // the sector buffer is the caller's
  child->SgList.EntryCount = 0;
  TV_FreeIoc(child);
  TV_ScheduleCallback(ioc);
}

void TV_DiskLogGranted(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  TV_CoreLogicalDevice* device = TV_LdOfHandle(handle);
  child->pParent = ioc;
  child->DeviceKey = ioc->DeviceKey;
  child->Handle = static_cast<uint16_t>(handle);
  child->Callback = TV_DiskLogWritten;
  // A clear of an array without a task addresses its own layout.
  const bool carried = device && (device->TaskKind == TV_TASK_COPY || device->TransformPartner ||
                                  (ioc->Flags2 & TV_IOC2_ZERO_DISK_LOG));
  if (!carried || !ioc->SgList.EntryCount || !ioc->SgList.Entries[0].Address) {
    // Refusing through the child lets TV_DiskLogWritten release it and restore the caller's
    // callback. This covers a missing device, an array without a task that is not being cleared,
    // and a call without a sector buffer.
    child->Status = TV_STATUS_FAILED;
    TV_ScheduleCallback(child);
    return;
  }
  // Replaces all flags of the caller's IOC, not just the 4K mark. The caller's buffer must hold a
  // whole sector, 4096 bytes in this case.
  if (device->Is4K) ioc->Flags = TV_IOC_4K;
  const uint32_t sector = (ioc->Flags & TV_IOC_4K) ? 4096u : 512u;
  void* buffer = reinterpret_cast<void*>(ioc->SgList.Entries[0].Address);
  const uint16_t area = ioc->SgList.MemId;
  // Zeroing the whole sector defines the bytes behind the image; for a clear, the zeros are
  // already the content to write.
  TV_Services->OsMemZero(buffer, area, sector);
  if (!(ioc->Flags2 & TV_IOC2_ZERO_DISK_LOG)) {
    TV_TASK_LOG record;
    TV_TASK_LOG_IMAGE image;
    TV_FillTaskLog(device, &record, &image);
    (void)TV_ValidateTaskLog(&record);
    // The disk gets the packed image, whereas the logging area gets the record itself.
    TV_Services->OsMemCopy(buffer, &image, area, TV_Services->StackMemId, sizeof image);
  }
  // The child only borrows the caller's buffer, which is why TV_DiskLogWritten empties the list
  // before the child is freed.
  child->SgList.Entries[0] = ioc->SgList.Entries[0];
  child->SgList.EntryCount = 1;
  child->SgList.MemId = area;
  child->SgList.BufferKind = ioc->SgList.BufferKind;
  child->SgList.pNext = nullptr;
  TV_TaskLogSectorIo(child, device, handle, TV_IOC_WRITE, TV_IOC2_REGION_START | TV_IOC2_TASK_METADATA);
}

// The reader and the clear: a child of their own with one 16 KiB buffer.
void TV_DiskLogSectorDone(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  // Copies the sector's leading bytes as they are, neither unpacked nor checked. The destination
  // must be core memory with room for sizeof(TV_TASK_LOG) bytes; it stays unchanged when the read
  // fails, and with a null pointer only the status is returned.
  if ((child->Flags & TV_IOC_READ) && child->Status == TV_STATUS_SUCCESS && ioc->pCallArgs)
    TV_Services->OsMemCopy(ioc->pCallArgs, reinterpret_cast<void*>(child->SgList.Entries[0].Address), TV_Cpu(),
                           child->SgList.MemId, sizeof(TV_TASK_LOG));
  ioc->Status = child->Status;
  ioc->Callback = ioc->SavedCallback;
  ioc->State = ioc->SavedState;
  TV_FreeIocBuffers(child);
  TV_FreeIoc(child);
  TV_ScheduleCallback(ioc);
}

void TV_DiskLogSectorBuffer(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  const uint32_t handle = static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF);
  // Looked up again by handle once the buffer has arrived, since the array may be gone after the
  // wait; that ends with the refused status.
  TV_CoreLogicalDevice* device = TV_LdOfHandle(handle);
  child->Callback = TV_DiskLogSectorDone;
  if (!device) {
    child->Status = TV_STATUS_REFUSED;
    TV_ScheduleCallback(child);
    return;
  }
  // The state holds the direction set when the child was granted: the read bit, or zero for a
  // clear.
  if (child->State == TV_IOC_READ) {
    TV_TaskLogSectorIo(child, device, handle, TV_IOC_READ, TV_IOC2_REGION_START);
    return;
  }
  // A buffer from the pool has no defined content, so it is cleared over its full length although
  // only one sector of it is written.
  TV_Services->OsMemZero(reinterpret_cast<void*>(child->SgList.Entries[0].Address), child->SgList.MemId,
                         child->SgList.Entries[0].Length);
  TV_TaskLogSectorIo(child, device, handle, TV_IOC_WRITE, TV_IOC2_REGION_START | TV_IOC2_TASK_METADATA);
}

void TV_DiskLogSectorGranted(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  child->pParent = ioc;
  child->DeviceKey = ioc->DeviceKey & 0xFFFF;
  child->Handle = static_cast<uint16_t>(ioc->DeviceKey & 0xFFFF);
  child->State = ioc->Flags & TV_IOC_READ;
  child->Flags = ioc->Flags & TV_IOC_READ;
  child->Callback = TV_DiskLogSectorBuffer;
  child->SgList.EntryCount = 0;
  child->SgList.pNext = nullptr;
  TV_GetDataMemoryBlocking(child, &child->SgList, 1, 0, nullptr);
}

void TV_DiskLogSector(TV_IOC* ioc, uint32_t read) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  // Exactly one direction bit is left set and the other flags are kept; TV_DiskLogSectorGranted
  // reads the direction from here.
  ioc->Flags = (ioc->Flags & ~(TV_IOC_READ | TV_IOC_WRITE)) | (read ? TV_IOC_READ : TV_IOC_WRITE);
  ioc->Callback = TV_DiskLogSectorGranted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

}  // namespace

// The caller provides the sector buffer in the first entry of its list and keeps ownership of it;
// without one the request ends as failed. SavedCallback and SavedState are overwritten, so the
// caller cannot keep values of its own there.
void TV_TransformDiskLogNextRegion(TV_IOC* ioc) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = TV_DiskLogGranted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

// The destination is passed in pCallArgs and is valid once the callback runs with a success
// status.
void TV_ReadDiskTaskLog(TV_IOC* ioc) { TV_DiskLogSector(ioc, 1); }

// With a sector buffer of the caller's in the IOC's list the sector is written from it, else from a
// buffer of its own.
void TV_ClearDiskTaskLog(TV_IOC* ioc) {
  if (ioc->SgList.EntryCount && ioc->SgList.Entries[0].Address) {
    // This flag makes TV_DiskLogGranted write zeros instead of a checkpoint and accept an array
    // without a task.
    ioc->Flags2 |= TV_IOC2_ZERO_DISK_LOG;
    TV_TransformDiskLogNextRegion(ioc);
    return;
  }
  TV_DiskLogSector(ioc, 0);
}
