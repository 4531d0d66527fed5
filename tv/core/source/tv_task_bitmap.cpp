// The logical bitmap of a redundant array: one bit per region, set before a write may leave the
// members inconsistent and cleared once the region is known to be consistent again. The block
// lives in core memory and is written whole to the first element of the first span, 64 KiB into
// its reserved region, each time bits change; it is read back when the configuration is read.
// Bits change in memory at once; one write of the block is in flight per array, and the requests
// that changed bits meanwhile go on when the next write, which carries their change, is done.
// With the disks' write caches on, a mark must be on the media before the writes it protects go
// out, and the writes a clear stops protecting must be on the media before the clear is: a write
// of the block is followed by a cache flush of the disk that holds it, and an image that carries
// a clear is preceded by a cache flush of every member. A refused flush after a written block is
// tried again a second later, the writes it marks waiting: a disk refuses flushes while one of its
// commands hangs until the port's time-out ends it, and meanwhile the block may sit in its cache
// only. When the tries run out, the disk counts as one that lost what it held: its elements fail.
// Transfer states, in the order they run: the caller's IOC waits for one IOC -> the writer waits
// for its buffers -> the image is copied -> (a clear: the members' caches flushed) -> the member
// request sent -> (a write: the disk's cache flushed, a refusal tried again a second later) ->
// done: the callers go on.
#include <bit>
#include <cstring>

#include "tv/address_maps.h"
#include "tv/cache.h"
#include "tv/init.h"
#include "tv/internal_io.h"
#include "tv/direct_io.h"
#include "tv/element_errors.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv_config_store_private.h"
#include "tv_task_private.h"

#define TV_BITMAP_WHOLE_COUNT 0xFFFFFFFFu
#define TV_BITMAP_IO_FLAGS2 0x200201u  // the array given, buffers of its own, the bitmap's sectors

namespace {

uint32_t TV_SectorBytes(uint32_t is4K) { return is4K ? 4096u : 512u; }

// The smallest power-of-two number of GiB, in sectors, not below the capacity; 0 beyond the
// largest size the bitmap is laid out for.
uint64_t TV_BitmapSpan(uint64_t capacity, uint32_t s) {
  const uint64_t gib = (1ull << 30) / s, limit = gib << 34;
  uint64_t e = gib;
  while (e < capacity) {
    e *= 2;
    if (e > limit) return 0;
  }
  return e;
}

struct TV_BitmapTransfer {
  TV_CoreLogicalDevice* Device;
  TV_IOC* Driver;  // the request whose IOC waited for the writer
  TV_IocCallback DriverCallback;
  uint32_t DriverState;
  TV_IOC* Covered;  // further requests whose change the image carries
  TV_IOC* Writer;
  uint32_t Read;
  uint32_t NextHolder, NextMember;  // the members' cache flush ahead of a clearing image
  uint32_t FlushTries;              // refused flushes of the disk that took the block
};

// The disk of an element, as the disk commands name it; 0 when the element holds none.
uint64_t TV_ElementDiskKey(const TV_CoreLogicalElement* e) {
  if (!e || TV_ElementIsMissing(e) || (e->Key.DeviceHandle == 0 && e->Key.SubId == 0)) return 0;
  return e->Key.DeviceHandle | static_cast<uint64_t>(e->Key.SubId) << 16;
}

void TV_ResumeCaller(TV_IOC* ioc, uint32_t read) {
  if (!read) {
    ioc->LineLba = ioc->SavedLineLba;
    ioc->SectorCount = ioc->SavedSectorCount;
  }
  TV_ScheduleCallback(ioc);
}

void TV_FailCaller(TV_IOC* ioc, uint32_t read) {
  ioc->Status = TV_STATUS_NO_MEMORY;
  TV_ResumeCaller(ioc, read);
}

// Copies between the block and the writer's 16 KiB buffers.
void TV_CopyBlock(TV_IOC* writer, uint8_t* block, uint32_t bytes, bool intoBuffers) {
  const uint16_t cpu = TV_Services->CpuMemId, data = writer->SgList.MemId;
  for (uint32_t i = 0, done = 0; i < writer->SgList.EntryCount && done < bytes; i++) {
    const uint32_t n = bytes - done < TV_BUFFER_BYTES ? bytes - done : TV_BUFFER_BYTES;
    void* buffer = reinterpret_cast<void*>(writer->SgList.Entries[i].Address);
    if (intoBuffers)
      TV_Services->OsMemCopy(buffer, block + done, data, cpu, n);
    else
      TV_Services->OsMemCopy(block + done, buffer, cpu, data, n);
    done += n;
  }
}

// The image in the writer's buffers with every bit set.
void TV_MarkEveryRegion(TV_IOC* writer, uint32_t bytes) {
  uint8_t marked[512];
  memset(marked, 0xFF, sizeof marked);
  const uint16_t stack = TV_Services->StackMemId, data = writer->SgList.MemId;
  for (uint32_t i = 0, done = 0; i < writer->SgList.EntryCount && done < bytes; i++) {
    auto* buffer = reinterpret_cast<uint8_t*>(writer->SgList.Entries[i].Address);
    for (uint32_t at = 0; at < TV_BUFFER_BYTES && done < bytes; at += sizeof marked, done += sizeof marked)
      TV_Services->OsMemCopy(buffer + at, marked, data, stack, sizeof marked);
  }
}

void TV_StartTransfer(TV_CoreLogicalDevice* device, TV_IOC* driver, uint32_t read);

// The writer as the block's transfer; a cache flush on the writer leaves these to be set again.
void TV_PrepareTransfer(TV_IOC* writer, const TV_CoreLogicalDevice* device, uint32_t read) {
  const uint32_t s = TV_SectorBytes(device->Is4K), sectors = device->BitmapBytes / s;
  writer->DeviceKey = device->Key.DeviceHandle;
  writer->Handle = device->Key.DeviceHandle;
  writer->Flags2 = TV_BITMAP_IO_FLAGS2;
  writer->Flags = (read ? TV_IOC_READ : TV_IOC_WRITE) | (device->Is4K ? TV_IOC_4K : 0);
  writer->Lba = writer->LineLba = 0;
  writer->SectorCount = sectors ? sectors : 1;
  writer->Status = TV_STATUS_SUCCESS;
}

// Sends a cache flush of one disk on the writer; `next` runs with its status.
void TV_FlushDiskOnWriter(TV_IOC* writer, uint64_t diskKey, TV_IocCallback next) {
  writer->DeviceKey = diskKey;
  writer->Flags = TV_IOC_FLUSH;
  writer->Status = TV_STATUS_SUCCESS;
  writer->Callback = next;
  TV_FlushPhysicalDeviceCache(writer);
}

void TV_TransferDone(TV_IOC* writer) {
  auto* t = static_cast<TV_BitmapTransfer*>(writer->pCallArgs);
  TV_CoreLogicalDevice* device = t->Device;
  if (t->Read && device->Bitmap) {
    if (writer->Status == TV_STATUS_SUCCESS) {
      TV_CopyBlock(writer, device->Bitmap, device->BitmapBytes, false);
    } else {
      // What the members hold is unknown: every region is checked.
      TV_PRINT("TV_FlushLogicalBitmap: Logical Device %d read failed, status %d\n", device->Key.DeviceHandle,
               writer->Status);
      memset(device->Bitmap, 0xFF, device->BitmapBytes);
      device->ArrayFlags |= TV_ARRAY_BITMAP_DIRTY;
    }
  }
  if (!t->Read) TV_DebugTrace("TV_SetLogicalBitmap: write done - pIoc = 0x%x\n", (uint64_t)(uintptr_t)t->Driver);
  TV_FreeIocBuffers(writer);
  writer->pCallArgs = nullptr;
  TV_FreeIoc(writer);
  device->pBitmapWrite = nullptr;
  TV_IOC* driver = t->Driver;
  TV_IOC* covered = t->Covered;
  const uint32_t read = t->Read;
  TV_FREE(t);
  TV_ResumeCaller(driver, read);
  while (covered) {
    TV_IOC* next = covered->pWaitNext;
    covered->pWaitNext = nullptr;
    TV_ResumeCaller(covered, 0);
    covered = next;
  }
  // Changes made while this write was out go with the next one.
  TV_IOC* waiter = device->BitmapWaitHead;
  if (!waiter) return;
  device->BitmapWaitHead = waiter->pWaitNext;
  if (!device->BitmapWaitHead) device->BitmapWaitTail = nullptr;
  waiter->pWaitNext = nullptr;
  TV_StartTransfer(device, waiter, 0);
}

void TV_BlockWritten(TV_IOC* writer);

// The block counts written once on the media. A disk that is gone flushes nothing that a later
// try would; one that refused is asked again, and after its last try its elements fail in the
// array (the writes the block marks then wait for that failure's commit).
void TV_BlockOnMedia(TV_IOC* writer) {
  auto* t = static_cast<TV_BitmapTransfer*>(writer->pCallArgs);
  const uint32_t status = writer->Status;
  if (status == TV_STATUS_SUCCESS || status == TV_STATUS_NO_SUCH_DRIVE) {
    TV_TransferDone(writer);
    return;
  }
  TV_CoreLogicalDevice* device = t->Device;
  if (!TV_MemberFlushLastTry(t->FlushTries++)) {
    writer->Status = TV_STATUS_SUCCESS;
    writer->Callback = TV_BlockWritten;
    TV_ScheduleDelay(writer, 1000);
    return;
  }
  TV_PRINT("TV_SetLogicalBitmap: Logical Device %d bitmap not flushed, status %d: its disk's elements fail\n",
           device->Key.DeviceHandle, status);
  const TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(writer->DeviceKey);
  if (disk && disk->DeviceId) TV_LdFailElementsOnDisk(device->Key.DeviceHandle, disk->DeviceId);
  TV_TransferDone(writer);
}

// A written block counts once the disk that took it flushed its cache.
void TV_BlockWritten(TV_IOC* writer) {
  const uint64_t disk = TV_ElementDiskKey(TV_LdElement(writer->pLd, 0, 0));
  if (writer->Status != TV_STATUS_SUCCESS || !disk) {
    TV_TransferDone(writer);
    return;
  }
  TV_FlushDiskOnWriter(writer, disk, TV_BlockOnMedia);
}

// The block's sectors on the first element: one direct transfer through the array's map.
void TV_SendToMember(TV_IOC* writer) {
  auto* t = static_cast<TV_BitmapTransfer*>(writer->pCallArgs);
  TV_CoreLogicalDevice* device = writer->pLd;
  TV_PrepareTransfer(writer, device, t->Read);
  writer->pSgSegment = &writer->SgList;
  writer->SgIndex = writer->SgOffset = 0;
  writer->Callback = t->Read ? TV_TransferDone : TV_BlockWritten;
  if (!device->Bitmap) {
    writer->Status = TV_STATUS_UNAVAILABLE;
    TV_ScheduleCallback(writer);
    return;
  }
  TV_StartDirectIo(writer);
}

// Every member of the array, of its task target and of its copy peer flushes its cache before
// an image that clears bits goes out. When one fails, the disk gets every region marked instead
// (the marks the image carries go out, no clear does) and the next write tries the clear again.
void TV_FlushMembersBeforeClear(TV_IOC* writer) {
  auto* t = static_cast<TV_BitmapTransfer*>(writer->pCallArgs);
  TV_CoreLogicalDevice* device = t->Device;
  if (writer->Status != TV_STATUS_SUCCESS) {
    TV_PRINT("TV_SetLogicalBitmap: Logical Device %d member cache not flushed, status %d: every region stays marked\n",
             device->Key.DeviceHandle, writer->Status);
    device->BitmapClearPending = 1;
    TV_MarkEveryRegion(writer, device->BitmapBytes);
    TV_SendToMember(writer);
    return;
  }
  const TV_CoreLogicalDevice* holders[] = {device, device->TransformPartner, device->CopyPeer};
  for (; t->NextHolder < 3; t->NextHolder++, t->NextMember = 0) {
    const TV_CoreLogicalDevice* h = holders[t->NextHolder];
    const uint32_t total = h && h->SpanTable ? h->SpanCount * h->ElementsPerSpan : 0;
    while (t->NextMember < total) {
      const uint32_t i = t->NextMember++;
      const uint64_t disk = TV_ElementDiskKey(TV_LdElement(h, i / h->ElementsPerSpan, i % h->ElementsPerSpan));
      if (!disk) continue;
      TV_FlushDiskOnWriter(writer, disk, TV_FlushMembersBeforeClear);
      return;
    }
  }
  TV_SendToMember(writer);
}

void TV_BuffersReady(TV_IOC* writer) {
  auto* t = static_cast<TV_BitmapTransfer*>(writer->pCallArgs);
  TV_CoreLogicalDevice* device = t->Device;
  if (!t->Read) {
    if (device->Bitmap) TV_CopyBlock(writer, device->Bitmap, device->BitmapBytes, true);
    t->Covered = device->BitmapWaitHead;
    device->BitmapWaitHead = device->BitmapWaitTail = nullptr;
    TV_DebugTrace("TV_SetLogicalBitmap: Start direct IO - pIoc = 0x%x\n", (uint64_t)(uintptr_t)t->Driver);
    if (device->BitmapClearPending) {  // the image carries a clear: what it unmarks goes first
      device->BitmapClearPending = 0;
      writer->Status = TV_STATUS_SUCCESS;
      TV_FlushMembersBeforeClear(writer);
      return;
    }
  }
  TV_SendToMember(writer);
}

void TV_WriterGranted(TV_IOC* driver) {
  TV_CoreLogicalDevice* device = driver->pLd;
  auto* t = static_cast<TV_BitmapTransfer*>(device->pBitmapWrite);
  driver->Callback = t->DriverCallback;
  driver->State = t->DriverState;
  TV_IOC* writer = t->Writer;
  const uint32_t s = TV_SectorBytes(device->Is4K);
  writer->pParent = driver;
  writer->pCallArgs = t;
  writer->pLd = device;
  TV_PrepareTransfer(writer, device, t->Read);
  writer->Callback = TV_BuffersReady;
  const uint32_t perBuffer = TV_BUFFER_BYTES / s;
  TV_DebugTrace("TV_SetLogicalBitmap: Call TV_GetDataMemoryBlocking - pIoc = 0x%x\n", (uint64_t)(uintptr_t)driver);
  TV_GetDataMemoryBlocking(writer, &writer->SgList, (writer->SectorCount + perBuffer - 1) / perBuffer, 0, nullptr);
}

void TV_StartTransfer(TV_CoreLogicalDevice* device, TV_IOC* driver, uint32_t read) {
  auto* t = static_cast<TV_BitmapTransfer*>(TV_MALLOC(sizeof(TV_BitmapTransfer)));
  if (!t) {
    TV_FailCaller(driver, read);
    TV_IOC* waiter = device->BitmapWaitHead;  // their change waits for a write that cannot start
    device->BitmapWaitHead = device->BitmapWaitTail = nullptr;
    while (!read && waiter) {
      TV_IOC* next = waiter->pWaitNext;
      waiter->pWaitNext = nullptr;
      TV_FailCaller(waiter, 0);
      waiter = next;
    }
    return;
  }
  *t = TV_BitmapTransfer{};
  t->Device = device;
  t->Driver = driver;
  t->DriverCallback = driver->Callback;
  t->DriverState = driver->State;
  t->Read = read;
  device->pBitmapWrite = t;
  driver->Callback = TV_WriterGranted;
  TV_GetIocs(driver, &t->Writer, 1);
}

void TV_SetBits(uint8_t* bitmap, uint32_t bytes, uint64_t first, uint64_t last, bool set) {
  for (uint64_t i = first; i <= last && i / 8 < bytes; i++) {
    if (set)
      bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    else
      bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  }
}

uint64_t TV_MarkedRegions(const TV_CoreLogicalDevice* device) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < device->BitmapBytes; i++) n += static_cast<uint64_t>(std::popcount(device->Bitmap[i]));
  return n;
}

void TV_ChangeBits(TV_CoreLogicalDevice* device, const TV_IOC* ioc) {
  const uint32_t s = TV_SectorBytes(device->Is4K);
  const bool whole = ioc->SectorCount == TV_BITMAP_WHOLE_COUNT;
  uint64_t count = ioc->SectorCount;
  if (ioc->Flags2 & TV_BITMAP_TIB_UNITS) count *= (1ull << 40) / s;
  if (ioc->Flags2 & TV_BITMAP_CLEAR) {
    if (count < device->BitmapRegionSize) return;
    const uint64_t before = TV_MarkedRegions(device);
    if (whole)
      memset(device->Bitmap, 0, device->BitmapBytes);
    else
      TV_CleanBitmapRange(device, ioc->LineLba, count);
    if (TV_MarkedRegions(device) != before) device->BitmapClearPending = 1;
    return;
  }
  TV_MarkBitmapRange(device, ioc->LineLba, whole ? device->Capacity : count);
}

}  // namespace

uint32_t TV_LogicalBitmapBytes(uint64_t capacity, uint32_t is4K) {
  const uint64_t s = TV_SectorBytes(is4K);
  const uint64_t e = TV_BitmapSpan(capacity, static_cast<uint32_t>(s));
  if (e == 0) return static_cast<uint32_t>(s);
  const uint64_t f = (1ull << 40) / s, h = 128 * ((1ull << 20) / s), g = e / (8 * s);
  if ((g > h ? g : h) <= f) return static_cast<uint32_t>(s);
  uint64_t b = s;
  for (; b <= 0xE0000; b *= 2)
    if (e / (8 * b) <= f) return static_cast<uint32_t>(b);
  if (g < h) return static_cast<uint32_t>(b);
  for (b = s; b <= 0xE0000; b *= 2)
    if (e / (8 * b) <= 4 * f) return static_cast<uint32_t>(b);
  return static_cast<uint32_t>(b);
}

uint64_t TV_LogicalBitmapRegionSize(TV_CoreLogicalDevice* device) {
  const uint32_t s = TV_SectorBytes(device->Is4K);
  const uint64_t b = TV_LogicalBitmapBytes(device->Capacity, device->Is4K);
  const uint64_t d = TV_DataElementsPerSpan(device->Level, device->ElementsPerSpan);
  const uint64_t g = uint64_t{device->SpanCount ? device->SpanCount : 1u} * d * (65536 / s);
  const uint64_t f = TV_RegionSize(device, device);
  uint64_t e = TV_BitmapSpan(device->Capacity, s);
  if (e == 0) e = device->Capacity;
  uint64_t r = e / (8 * b);
  if (r < 100ull * (1u << 20) / s) r = 100ull * (1u << 20) / s;
  if (r < f) r = f;
  if (r > f && f) r = (r + f - 1) / f * f;
  if (g) r = (r + g - 1) / g * g;
  return r < device->Capacity ? r : device->Capacity;
}

void TV_MarkBitmapRange(TV_CoreLogicalDevice* device, uint64_t lba, uint64_t count) {
  const uint64_t r = device->BitmapRegionSize, capacity = device->Capacity;
  if (!device->Bitmap || !r || lba >= capacity || count == 0) return;
  const uint64_t last = lba + (count < capacity - lba ? count : capacity - lba) - 1;
  TV_SetBits(device->Bitmap, device->BitmapBytes, lba / r, last / r, true);
}

void TV_CleanBitmapRange(TV_CoreLogicalDevice* device, uint64_t lba, uint64_t count) {
  const uint64_t r = device->BitmapRegionSize, capacity = device->Capacity;
  if (!device->Bitmap || !r || lba >= capacity || count == 0) return;
  uint64_t end = count > ~0ull - lba ? ~0ull : lba + count;
  if (lba % r) {
    const uint64_t next = (lba / r + 1) * r;
    if (next >= capacity || end <= next) return;
    lba = next;
  }
  if (end > capacity) end = capacity;
  if (end < capacity && end - lba < r) return;
  const uint64_t whole = (end - lba) / r;
  if (whole) TV_SetBits(device->Bitmap, device->BitmapBytes, lba / r, lba / r + whole - 1, false);
  if (end == capacity) TV_SetBits(device->Bitmap, device->BitmapBytes, (capacity - 1) / r, (capacity - 1) / r, false);
}

uint32_t TV_BitmapRegionDirty(TV_IOC* ioc, uint64_t start, uint64_t count) {
  const TV_CoreLogicalDevice* device = ioc->pLd;
  if (!device || !device->Bitmap || !device->BitmapRegionSize || start >= device->Capacity || count == 0) return 0;
  const uint64_t room = device->Capacity - start;
  const uint64_t n = count == TV_BITMAP_WHOLE_DEVICE || count > room ? room : count;
  const uint64_t r = device->BitmapRegionSize;
  for (uint64_t i = start / r; i <= (start + n - 1) / r && i / 8 < device->BitmapBytes; i++)
    if (device->Bitmap[i / 8] & (1u << (i % 8))) return 1;
  return 0;
}

void TV_SetupLogicalBitmap(TV_CoreLogicalDevice* device, uint64_t capacity) {
  if (device->Bitmap) {
    TV_PRINT("TV_SetupLogicalBitmap: Logical Device %d Free old bitmap 0x%x\n", device->Key.DeviceHandle,
             (uint32_t)(uintptr_t)device->Bitmap);
    TV_FreeLogicalBitmap(device);
  }
  const uint32_t bytes = TV_LogicalBitmapBytes(capacity, device->Is4K);
  device->Bitmap = static_cast<uint8_t*>(TV_MALLOC(bytes));
  device->BitmapBytes = bytes;
  device->BitmapRegionSize = TV_LogicalBitmapRegionSize(device);
  TV_PRINT("TV_SetupLogicalBitmap: Logical Device %d allocate bitmap 0x%x\n", device->Key.DeviceHandle,
           (uint32_t)(uintptr_t)device->Bitmap);
  if (!device->Bitmap) return;
  memset(device->Bitmap, 0, bytes);
  device->ArrayFlags |= TV_ARRAY_HAS_BITMAP;
}

namespace {

struct TV_BitmapRelease {
  uint8_t* Block;
  uint32_t References;
  bool Freed;
};

void TV_ForgetBitmap(TV_CoreLogicalDevice* d) {
  d->Bitmap = nullptr;
  d->BitmapBytes = 0;
  d->BitmapRegionSize = 0;
  d->ArrayFlags &= ~TV_ARRAY_HAS_BITMAP;
}

void TV_CountBitmapReference(TV_CoreLogicalDevice* d, void* context) {
  auto* r = static_cast<TV_BitmapRelease*>(context);
  if (d->Bitmap == r->Block) r->References++;
}

// The first record met frees the block; every one lets go of it.
void TV_DropBitmapReference(TV_CoreLogicalDevice* d, void* context) {
  auto* r = static_cast<TV_BitmapRelease*>(context);
  if (d->Bitmap != r->Block) return;
  TV_PRINT(r->Freed ? "TV_FreeLogicalDeviceBitmapInstance: Logical Device %d CLEAR old bitmap 0x%x\n"
                    : "TV_FreeLogicalDeviceBitmapInstance: Logical Device %d FREE old bitmap 0x%x\n",
           d->Key.DeviceHandle, (uint32_t)(uintptr_t)r->Block);
  if (!r->Freed) TV_FREE(r->Block);
  r->Freed = true;
  TV_ForgetBitmap(d);
}

}  // namespace

void TV_FreeLogicalBitmap(TV_CoreLogicalDevice* device) {
  uint8_t* block = device ? device->Bitmap : nullptr;
  if (!block) return;
  TV_BitmapRelease release = {block, 0, false};
  TV_ForEachLinkedRecord(TV_CountBitmapReference, &release);
  if (release.References <= 1) {
    TV_PRINT("TV_FreeLogicalBitmap: Logical Device %d Free old bitmap 0x%x\n", device->Key.DeviceHandle,
             (uint32_t)(uintptr_t)block);
    TV_FREE(block);
    TV_ForgetBitmap(device);
    return;
  }
  TV_ForEachLinkedRecord(TV_DropBitmapReference, &release);
  TV_DropBitmapReference(device, &release);
}

void TV_SetLogicalBitmap(TV_IOC* ioc) {
  TV_CoreLogicalDevice* device = ioc->pLd;
  if (!device || !device->Bitmap) {
    TV_ResumeCaller(ioc, 0);
    return;
  }
  TV_ChangeBits(device, ioc);
  if (device->pBitmapWrite) {
    ioc->pWaitNext = nullptr;
    if (device->BitmapWaitTail)
      device->BitmapWaitTail->pWaitNext = ioc;
    else
      device->BitmapWaitHead = ioc;
    device->BitmapWaitTail = ioc;
    return;
  }
  TV_StartTransfer(device, ioc, 0);
}

void TV_FlushLogicalBitmap(TV_IOC* ioc) {
  TV_CoreLogicalDevice* device = ioc->pLd;
  if (!device || !device->Bitmap) {
    TV_ScheduleCallback(ioc);
    return;
  }
  if (device->pBitmapWrite) {  // not at configuration time: the bits cannot be trusted
    memset(device->Bitmap, 0xFF, device->BitmapBytes);
    device->ArrayFlags |= TV_ARRAY_BITMAP_DIRTY;
    TV_ScheduleCallback(ioc);
    return;
  }
  TV_StartTransfer(device, ioc, 1);
}

// ---- Clearing the bitmaps of a task's arrays ----------------------------------------------------

namespace {

TV_CoreLogicalDevice* TV_TaskBitmapDevice(TV_IOC* parent, uint32_t which) {
  TV_CoreLogicalDevice* device = TV_LdOfHandle(static_cast<uint32_t>(parent->DeviceKey & 0xFFFF));
  if (!device) return nullptr;
  switch (which) {
    case 0:
      return device;
    case 1:
      return device->TransformPartner;
    case 2:
      return device->CopyPeer;
    default:
      return nullptr;
  }
}

// The child's change of one layout's bitmap: every region cleared, or no bit changed (the image
// goes as it is).
void TV_SendTaskBitmap(TV_IOC* child, TV_CoreLogicalDevice* device, bool clear, TV_IocCallback next) {
  child->pLd = device;
  child->DeviceKey = device->Key.DeviceHandle;
  child->Handle = device->Key.DeviceHandle;
  child->Flags2 = TV_IOC2_LD_GIVEN | (clear ? TV_BITMAP_CLEAR : 0);
  child->Lba = child->LineLba = child->SavedLineLba = 0;
  child->SectorCount = child->SavedSectorCount = clear ? TV_BITMAP_WHOLE_COUNT : 0;
  child->Callback = next;
  TV_SetLogicalBitmap(child);
}

void TV_ResumeTaskAfterBitmaps(TV_IOC* child) {
  TV_IOC* parent = child->pParent;
  TV_FreeIoc(child);
  parent->Callback = parent->SavedCallback;
  parent->State = parent->SavedState;
  TV_ScheduleCallback(parent);
}

void TV_ClearNextTaskBitmap(TV_IOC* child) {
  TV_IOC* parent = child->pParent;
  while (child->State < 3) {
    TV_CoreLogicalDevice* device = TV_TaskBitmapDevice(parent, child->State++);
    if (!device || !device->Bitmap) continue;
    TV_SendTaskBitmap(child, device, true, TV_ClearNextTaskBitmap);
    return;
  }
  TV_ResumeTaskAfterBitmaps(child);
}

void TV_WriteKeptBitmap(TV_IOC* child) {
  TV_CoreLogicalDevice* layout = TV_TaskBitmapDevice(child->pParent, 1);
  if (!layout || !layout->Bitmap) {
    TV_ResumeTaskAfterBitmaps(child);
    return;
  }
  TV_SendTaskBitmap(child, layout, false, TV_ResumeTaskAfterBitmaps);
}

// The task's IOC waits for one child IOC, which `first` then runs.
template <TV_IocCallback first>
void TV_TaskBitmapChildGranted(TV_IOC* ioc) {
  TV_IOC* child = ioc->pGrantedIoc[1];
  ioc->pGrantedIoc[1] = nullptr;
  child->pParent = ioc;
  child->State = 0;
  child->Status = TV_STATUS_SUCCESS;
  first(child);
}

void TV_StartTaskBitmapChild(TV_IOC* ioc, TV_IocCallback granted) {
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = granted;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

}  // namespace

void TV_ClearTaskBitmaps(TV_IOC* ioc) { TV_StartTaskBitmapChild(ioc, TV_TaskBitmapChildGranted<TV_ClearNextTaskBitmap>); }

// The marks a task's end keeps go on with the new layout, whose first element, where its block
// lives, may be another disk (a restore's spare) that never took the block. A later write whose
// regions are marked in memory writes no block, so the block goes there now: else a stop without
// shutdown would find that disk's block clear and pass over what the marks cover.
void TV_WriteKeptTaskBitmap(TV_IOC* ioc) { TV_StartTaskBitmapChild(ioc, TV_TaskBitmapChildGranted<TV_WriteKeptBitmap>); }
