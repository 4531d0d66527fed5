// What the configuration writers, readers and assembly share: places on a member disk, one-disk
// internal requests, the anchor of a disk record, list walks, fresh disk ids, the memory copy's
// packet, and the state a read leaves for the next commit.
#include <cstring>

#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv_config_store_private.h"

// Keeps the state that configuration reads and commits share, and the helpers they build on. A
// disk record's sector size selects its metadata places, and TV_DiskIoPrepare turns such a place
// into a request on a child IOC. TV_BeginSubOperation and TV_EndSubOperation bracket work that
// borrows a caller's IOC, and they must be paired, because the caller is kept in the block between
// them.
uint64_t TV_ReadConfigGeneration;
uint64_t TV_ReadConfigHostSerial;
uint64_t TV_ReadCommittedChecksum512;
uint64_t TV_ReadCommittedChecksum4K;
uint32_t TV_ConfigGroupTypeRecorded;
TV_DeviceKey TV_ConfigSourceKey;
uint32_t TV_NextPlaceholderHandle = TV_PLACEHOLDER_HANDLE_TOP;
uint32_t TV_ConfigPacketSize512;
uint32_t TV_ConfigPacketSize4K;
uint64_t TV_ConfigPacketChecksum512;
uint64_t TV_ConfigPacketChecksum4K;
uint64_t TV_InForceGeneration;
uint64_t TV_InForceChecksum512;
uint64_t TV_InForceChecksum4K;
TV_IOC* TV_UpdateConfigRunning;
TV_IOC* TV_UpdateConfigWaiting[TV_UPDATE_WAITERS];
uint32_t TV_UpdateConfigWaitingCount;
uint32_t TV_AltHostMode;
uint64_t TV_AltHostSerial;
uint32_t TV_ConfigHold;
uint32_t (*TV_TakeOneShotBeforeBusChange)(void);
uint32_t TV_FirstAssemblyDone;
uint32_t TV_LocalAssemblyDone;
uint32_t TV_AssemblingPastTheCopy;
uint32_t TV_AssemblingBehindTheLocal;
uint32_t TV_ConfigPhysicalDeviceCapacity;
TV_CoreLogicalDevice* TV_PacketArrayTable[TV_MAX_LOGICAL_DEVICES];

// Is4K counts as 4096-byte sectors at exactly 1; with any other value the disk is handled as
// 512-byte, here and in the LBA helpers below.
uint32_t TV_DiskSectorBytes(const TV_CorePhysicalDevice* disk) { return disk->Is4K == 1 ? 4096 : 512; }
uint32_t TV_AnchorLba(const TV_CorePhysicalDevice* disk) { return disk->Is4K == 1 ? TV_ANCHOR_LBA_4K : TV_ANCHOR_LBA_512; }
uint32_t TV_CommitLba(const TV_CorePhysicalDevice* disk) { return disk->Is4K == 1 ? TV_COMMIT_LBA_4K : TV_COMMIT_LBA_512; }
// The distance is in the disk's own sectors: 65536 bytes past the anchor at 512, 524288 at 4096.
uint32_t TV_ProbeLba(const TV_CorePhysicalDevice* disk) { return TV_AnchorLba(disk) + 128; }
uint32_t TV_RingStartLba(const TV_CorePhysicalDevice* disk) {
  return disk->Is4K == 1 ? TV_RING_START_4K : TV_RING_START_512;
}
uint32_t TV_RingEndLba(const TV_CorePhysicalDevice* disk) { return disk->Is4K == 1 ? TV_RING_END_4K : TV_RING_END_512; }

uint64_t TV_UserAreaEnd(uint64_t capacity, uint32_t is4K) {
  const uint64_t reserve = is4K ? TV_RESERVED_SECTORS_4K : TV_RESERVED_SECTORS_512;
  // A piece is 262144 sectors of 512 bytes or 32768 sectors of 4096.
  const uint64_t piece = (128ull << 20) / (is4K ? 4096 : 512);
  if (capacity <= reserve) return capacity;  // nothing beyond the reserve to round
  // The division drops the partial piece: with 512-byte sectors, 600000 sectors beyond the reserve
  // hold two pieces, so the area ends at reserve + 524288.
  return reserve + (capacity - reserve) / piece * piece;
}

uint64_t TV_DiskIocKey(const TV_CorePhysicalDevice* disk) {
  // The handle fills the low 16 bits and SubId the bits above: handle 0x12 with SubId 9 gives
  // 0x90012. Widening before the shift keeps a SubId of 0x8000 or more from reaching the sign bit
  // of an int.
  return disk->DeviceHandle | static_cast<uint64_t>(disk->SubId) << 16;
}

void TV_DiskIoPrepare(TV_IOC* child, const TV_CorePhysicalDevice* disk, uint32_t write, uint64_t lba, void* buffer,
                      uint32_t sectors) {
  child->Handle = disk->DeviceHandle;
  child->Route = disk->SubId;
  child->DeviceKey = TV_DiskIocKey(disk);
  // Assigned whole rather than merged, so flags left from the IOC's earlier use do not survive.
  child->Flags = (write ? TV_IOC_WRITE : TV_IOC_READ) | (disk->Is4K == 1 ? TV_IOC_4K : 0);
  child->Lba = lba;
  child->SectorCount = sectors;
  child->Status = TV_STATUS_SUCCESS;
  child->Flags2 = 0;
  TV_IocUseBuffer(child, buffer, sectors * TV_DiskSectorBytes(disk));
}

void TV_IocUseBuffer(TV_IOC* ioc, void* buffer, uint32_t bytes) {
  memset(&ioc->SgList, 0, sizeof ioc->SgList);
  ioc->SgList.EntryCount = 1;
  ioc->SgList.MemId = TV_Services->CpuMemId;
  // The list holds the buffer's address, not a copy, so the buffer must stay allocated until the
  // request is back.
  ioc->SgList.Entries[0].Address = reinterpret_cast<uint64_t>(buffer);
  ioc->SgList.Entries[0].Length = bytes;
  ioc->pSgSegment = &ioc->SgList;
  ioc->SgIndex = ioc->SgOffset = 0;
}

TV_CorePhysicalDevice* TV_DiskOfIocKey(uint64_t deviceKey) {
  // Undoes TV_DiskIocKey: the first cast keeps the low 16 bits as the handle, the shift brings
  // SubId down.
  return TV_FindPhysicalDeviceByHandle(static_cast<uint16_t>(deviceKey), static_cast<uint16_t>(deviceKey >> 16));
}

uint64_t TV_MetadataSectorChecksum(const uint8_t* sector, uint32_t sectorBytes) {
  // Skips the 8 checksum bytes at the front, so storing the result does not change what it covers;
  // a 4096-byte sector is summed over 4088 bytes.
  return TV_MetadataChecksum(sector + 8, sectorBytes - 8);
}

void TV_FillAnchor(uint8_t* sector, const TV_CorePhysicalDevice* disk, uint32_t marks) {
  auto* anchor = reinterpret_cast<TV_AnchorSector*>(sector);
  const bool is4K = disk->Is4K == 1;
  anchor->TVIdent = TV_METADATA_IDENT;
  anchor->DeviceId = disk->DeviceId;
  anchor->CommitRecordLba = is4K ? TV_COMMIT_LBA_4K : TV_COMMIT_LBA_512;
  anchor->RingStartLba = is4K ? TV_RING_START_4K : TV_RING_START_512;
  anchor->RingLength = is4K ? TV_RING_END_4K - TV_RING_START_4K : TV_RING_END_512 - TV_RING_START_512;
  anchor->Version = TV_METADATA_VERSION;
  anchor->Features = disk->Features;
  anchor->DeviceMarks = marks;
  anchor->BootRecordChecksum = disk->BootRecordChecksum;
  // Comes last because it covers the fields set above; a later change to the sector needs a new
  // checksum.
  anchor->Checksum = TV_MetadataSectorChecksum(sector, TV_DiskSectorBytes(disk));
}

TV_CorePhysicalDevice* TV_ListDisk(const TV_PhysicalDeviceListHead* list, uint32_t n) {
  uint32_t i = 0;
  for (TV_CorePhysicalDevice* disk = list->pHead; disk && i < list->Count; disk = disk->Next, i++)
    if (i == n) return disk;
  return nullptr;
}

TV_CorePhysicalDevice* TV_ListNext(const TV_PhysicalDeviceListHead* list, TV_CorePhysicalDevice* disk,
                                   uint32_t* walked) {
  // Start with the list's head and `walked` at 0. With a Count of 3 the calls give the second
  // record, the third, then null, even if the last record still has a Next.
  if (!disk || ++*walked >= list->Count) return nullptr;
  return disk->Next;
}

TV_PhysicalDeviceListHead* TV_ActiveDeviceList(void) {
  return TV_RescanActive ? &TV_RescanPhysicalDeviceList : &TV_PhysicalDeviceList;
}

void TV_ResumeSaved(TV_IOC* ioc, TV_IocCallback callback, uint32_t state, void* callArgs, uint32_t status,
                    bool queued) {
  ioc->Callback = callback;
  ioc->State = state;
  ioc->pCallArgs = callArgs;
  ioc->Status = status;
  if (queued)
    TV_ScheduleCallback(ioc);
  else
    ioc->Callback(ioc);
}

// `bytes` must cover at least a TV_SavedCaller, which is written at the block's front. Each block
// keeps the previous pCallArgs, so sub-operations can nest on one IOC if they end in reverse
// order.
void* TV_BeginSubOperation(TV_IOC* ioc, uint32_t bytes) {
  void* block = TV_MALLOC(bytes);
  if (!block) return nullptr;
  memset(block, 0, bytes);
  auto* saved = static_cast<TV_SavedCaller*>(block);
  saved->Callback = ioc->Callback;
  saved->CallArgs = ioc->pCallArgs;
  saved->State = ioc->State;
  ioc->pCallArgs = block;
  return block;
}

void TV_EndSubOperation(TV_IOC* ioc, uint32_t status) {
  // Copied out first, because the next line frees the block that holds it.
  const TV_SavedCaller saved = *static_cast<TV_SavedCaller*>(ioc->pCallArgs);
  TV_FREE(ioc->pCallArgs);
  TV_ResumeSaved(ioc, saved.Callback, saved.State, saved.CallArgs, status, true);
}

static bool TV_IdInList(const TV_PhysicalDeviceListHead* list, uint64_t id) {
  uint32_t walked = 0;
  for (TV_CorePhysicalDevice* disk = list->pHead; disk; disk = TV_ListNext(list, disk, &walked))
    if (disk->DeviceId == id) return true;
  return false;
}

uint64_t TV_NewPhysicalDeviceId(void) {
  for (;;) {
    const uint64_t low = TV_Random(), high = TV_Random();
    const uint64_t id = high << 32 | low;
    // Draws again on zero or on an id found in either list, so a disk known just to a rescan also
    // blocks its id.
    if (id && !TV_IdInList(&TV_PhysicalDeviceList, id) && !TV_IdInList(&TV_RescanPhysicalDeviceList, id)) return id;
  }
}

// On success the caller owns the returned buffer; on each null return `size` is 0.
uint8_t* TV_NvConfigPacketRead(const TV_ConfigCommitRecord* commit, uint32_t is4K, uint32_t* size) {
  *size = 0;
  TV_MemoryArea* area = TV_ConfigurationArea;
  if (!area || !area->Address || !TV_CheckConfigCommit(commit)) return nullptr;
  // The offset counts sectors of the given size; widening it first keeps a large one from wrapping
  // before the bounds check.
  const uint64_t at = uint64_t{commit->ConfigPacketOffset} * (is4K ? 4096 : 512);
  const uint32_t bytes = commit->PacketSize;
  // The copy lives in the ring behind the anchor and commit copies, wholly inside the area.
  if (bytes < TV_PACKET_HEADER_BYTES || at < TV_NV_RING_START_BYTE || at + bytes > area->Size) return nullptr;
  auto* packet = static_cast<uint8_t*>(TV_MALLOC(bytes));
  if (!packet) return nullptr;
  TV_Services->OsMemCopy(packet, reinterpret_cast<uint8_t*>(area->Address) + at, TV_Services->CpuMemId, area->MemId,
                         bytes);
  *size = bytes;
  return packet;
}

// TV_AltHostMode, TV_AltHostSerial, TV_ConfigHold and the TV_TakeOneShotBeforeBusChange hook keep
// their values across this reset.
void TV_ResetConfigStore(void) {
  TV_ReadConfigGeneration = TV_ReadConfigHostSerial = 0;
  TV_ReadCommittedChecksum512 = TV_ReadCommittedChecksum4K = 0;
  TV_ConfigGroupTypeRecorded = 0;
  TV_ConfigSourceKey = TV_DeviceKey{};
  TV_NextPlaceholderHandle = TV_PLACEHOLDER_HANDLE_TOP;
  TV_ConfigPacketSize512 = TV_ConfigPacketSize4K = 0;
  TV_ConfigPacketChecksum512 = TV_ConfigPacketChecksum4K = 0;
  TV_InForceGeneration = TV_InForceChecksum512 = TV_InForceChecksum4K = 0;
  TV_UpdateConfigRunning = nullptr;
  TV_UpdateConfigWaitingCount = 0;
  TV_FirstAssemblyDone = TV_LocalAssemblyDone = TV_AssemblingPastTheCopy = TV_AssemblingBehindTheLocal = 0;
  TV_ConfigPhysicalDeviceCapacity = 0;
  for (auto& slot : TV_PacketArrayTable) slot = nullptr;
  TV_DropStoredOffline();
}
