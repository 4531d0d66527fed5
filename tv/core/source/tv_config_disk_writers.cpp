// The writers that prepare one disk, each on a child IOC of the caller: TV_UpdateMetaData rewrites
// the anchor, TV_ClearMetaData zeroes the 20 MiB from the anchor on, TV_WriteTessavonBootRecord
// makes the disk a member (boot record, then the first anchor). With the disk's write cache on,
// only what a flush brought to the media counts as written: the last write is followed by a flush
// of the disk's cache, so a power cut after the caller heard of it keeps what it wrote (a wiped
// disk's old anchor never comes back). The caller resumes with the status of the last write or of
// that flush.
// States, in the order they run: start (work record, buffer, one child) -> child granted: first
// write -> written: next write (or the anchor after the boot record) -> flushed -> release, resume.
#include <cstring>

#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_config_store_private.h"

namespace {

enum TV_DiskWriterKind : uint32_t { kAnchor = 1, kClear = 2, kBootRecord = 3 };

struct TV_DiskWriterWork {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  TV_IOC* Child;
  uint32_t Kind;
  uint32_t Writes;  // done so far
  uint64_t DeviceKey;
  uint32_t Is4K;
  uint64_t NewId;  // the anchor's id (a fresh one when the disk's was taken)
  uint8_t* Buffer;
};

TV_DiskWriterWork* TV_WriterOf(TV_IOC* ioc) { return static_cast<TV_DiskWriterWork*>(ioc->pCallArgs); }

void TV_WriterGotChild(TV_IOC* ioc);
void TV_WriterWritten(TV_IOC* child);
void TV_WriterFlushed(TV_IOC* child);

void TV_WriterFinish(TV_IOC* ioc, uint32_t status) {
  TV_DiskWriterWork* work = TV_WriterOf(ioc);
  if (work->Child) TV_FreeIoc(work->Child);
  if (work->Buffer) TV_FREE(work->Buffer);
  const TV_IocCallback callback = work->SavedCallback;
  const uint32_t state = work->SavedState;
  void* callArgs = work->SavedCallArgs;
  TV_FREE(work);
  TV_ResumeSaved(ioc, callback, state, callArgs, status, true);
}

void TV_WriterFail(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  TV_ScheduleCallback(ioc);
}

// The id the anchor carries: the disk's own, unless it is 0 or an earlier disk of the list has it.
uint64_t TV_AnchorId(const TV_CorePhysicalDevice* disk) {
  if (disk->DeviceId && TV_FindPhysicalDeviceById(disk->DeviceId) == disk) return disk->DeviceId;
  return TV_NewPhysicalDeviceId();
}

void TV_WriterStart(TV_IOC* ioc, uint32_t kind, const char* name) {
  TV_PRINT("%s: ioc                =  0x%x,\n", name, (uint32_t)(uintptr_t)ioc);
  TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(ioc->DeviceKey);
  if (!disk) {
    TV_WriterFail(ioc, TV_STATUS_NO_SUCH_DRIVE);
    return;
  }
  // The anchor writer takes the sector size from the disk; the others from the caller, which must
  // agree with the disk or every write would land at the wrong place.
  const uint32_t is4K = kind == kAnchor ? disk->Is4K == 1 : (ioc->Flags & TV_IOC_4K) != 0;
  if (is4K != (disk->Is4K == 1)) {
    TV_WriterFail(ioc, TV_STATUS_FAILED);
    return;
  }
  const uint32_t bytes = kind == kClear ? TV_CLEAR_METADATA_BYTES : TV_DiskSectorBytes(disk);
  auto* work = static_cast<TV_DiskWriterWork*>(TV_MALLOC(sizeof(TV_DiskWriterWork)));
  uint8_t* buffer = work ? static_cast<uint8_t*>(TV_MALLOC(bytes)) : nullptr;
  if (!buffer) {
    if (work) TV_FREE(work);
    TV_WriterFail(ioc, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(work, 0, sizeof *work);
  memset(buffer, 0, bytes);
  work->SavedCallback = ioc->Callback;
  work->SavedState = ioc->State;
  work->SavedCallArgs = ioc->pCallArgs;
  work->Kind = kind;
  work->DeviceKey = ioc->DeviceKey;
  work->Is4K = is4K;
  work->Buffer = buffer;
  ioc->pCallArgs = work;
  ioc->Callback = TV_WriterGotChild;
  TV_GetIocs(ioc, &work->Child, 1);
}

void TV_WriterSend(TV_IOC* ioc, TV_CorePhysicalDevice* disk, uint64_t lba, uint32_t sectors) {
  TV_IOC* child = TV_WriterOf(ioc)->Child;
  TV_DiskIoPrepare(child, disk, 1, lba, TV_WriterOf(ioc)->Buffer, sectors);
  child->pParent = ioc;
  child->Callback = TV_WriterWritten;
  TV_InternalIo(child);
}

void TV_PutBootRecord(TV_DiskWriterWork* work, TV_CorePhysicalDevice* disk) {
  uint64_t signature;
  do {
    const uint64_t low = TV_Random(), high = TV_Random();
    signature = high << 32 | low;
  } while (TV_FindPhysicalDeviceById(signature));
  auto* boot = reinterpret_cast<TV_BootRecord*>(work->Buffer);
  boot->DiskSignature = static_cast<uint32_t>(signature);
  boot->Partitions[0].Type = TV_BOOT_PARTITION_TYPE;
  boot->Partitions[0].FirstLba = TV_BOOT_FIRST_LBA;
  boot->Partitions[0].SectorCount = static_cast<uint32_t>(disk->Capacity);
  boot->Signature = TV_BOOT_SIGNATURE;
  disk->BootRecordChecksum = TV_MetadataChecksum(work->Buffer, TV_DiskSectorBytes(disk));
}

// The anchor of the disk record with the id it will carry; the boot record's anchor has no marks.
void TV_PutAnchor(TV_DiskWriterWork* work, TV_CorePhysicalDevice* disk) {
  work->NewId = TV_AnchorId(disk);
  const uint64_t kept = disk->DeviceId;
  disk->DeviceId = work->NewId;
  memset(work->Buffer, 0, TV_DiskSectorBytes(disk));
  TV_FillAnchor(work->Buffer, disk, work->Kind == kBootRecord ? 0 : disk->Marks);
  disk->DeviceId = kept;  // taken once the anchor is on the disk
}

void TV_WriterGotChild(TV_IOC* ioc) {
  TV_DiskWriterWork* work = TV_WriterOf(ioc);
  TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(work->DeviceKey);
  if (!disk) {
    TV_WriterFinish(ioc, TV_STATUS_NO_SUCH_DRIVE);
    return;
  }
  switch (work->Kind) {
    case kAnchor:
      TV_PutAnchor(work, disk);
      TV_WriterSend(ioc, disk, TV_AnchorLba(disk), 1);
      return;
    case kClear:
      TV_WriterSend(ioc, disk, TV_AnchorLba(disk), TV_CLEAR_METADATA_BYTES / TV_DiskSectorBytes(disk));
      return;
    default:
      TV_PutBootRecord(work, disk);
      TV_WriterSend(ioc, disk, 0, 1);
      return;
  }
}

// The disk record of a fresh member, once its anchor is written.
void TV_BecomeMember(TV_CorePhysicalDevice* disk, uint64_t id) {
  disk->DeviceId = id;
  disk->ConfigPacketLba = TV_RingStartLba(disk);
  disk->ConfigPacketSize = 0;
  disk->Generation = TV_ConfigGenerationNumber;
  disk->Type = TV_PHYS_MEMBER;
  disk->HostSerial = TV_Services->ControllerId;
  disk->PacketChecksum = disk->Is4K == 1 ? TV_ConfigPacketChecksum4K : TV_ConfigPacketChecksum512;
  disk->Capacity = TV_UserAreaEnd(disk->Capacity, disk->Is4K == 1);
}

void TV_WriterWritten(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_DiskWriterWork* work = TV_WriterOf(ioc);
  const uint32_t status = child->Status;
  TV_CorePhysicalDevice* disk = TV_DiskOfIocKey(work->DeviceKey);
  work->Writes++;
  if (status != TV_STATUS_SUCCESS || !disk) {
    TV_WriterFinish(ioc, disk ? status : TV_STATUS_NO_SUCH_DRIVE);
    return;
  }
  switch (work->Kind) {
    case kAnchor:
      disk->DeviceId = work->NewId;
      break;
    case kClear:
      if (work->Writes < TV_CLEAR_METADATA_WRITES) {
        const uint32_t sectors = TV_CLEAR_METADATA_BYTES / TV_DiskSectorBytes(disk);
        TV_WriterSend(ioc, disk, TV_AnchorLba(disk) + uint64_t{work->Writes} * sectors, sectors);
        return;
      }
      break;
    default:
      if (work->Writes == 1) {  // the boot record is down: now the anchor
        TV_PutAnchor(work, disk);
        TV_WriterSend(ioc, disk, TV_AnchorLba(disk), 1);
        return;
      }
      TV_BecomeMember(disk, work->NewId);
      break;
  }
  child->DeviceKey = work->DeviceKey;
  child->Flags = TV_IOC_FLUSH;
  child->Callback = TV_WriterFlushed;
  TV_FlushPhysicalDeviceCache(child);
}

void TV_WriterFlushed(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  if (child->Status != TV_STATUS_SUCCESS)
    TV_PRINT("TV_DiskWriter: flush of the written metadata failed, status %d\n", child->Status);
  TV_WriterFinish(ioc, child->Status);
}

}  // namespace

void TV_UpdateMetaData(TV_IOC* ioc) { TV_WriterStart(ioc, kAnchor, "TV_UpdateMetaData"); }

void TV_ClearMetaData(TV_IOC* ioc) { TV_WriterStart(ioc, kClear, "TV_ClearMetaData"); }

void TV_WriteTessavonBootRecord(TV_IOC* ioc) { TV_WriterStart(ioc, kBootRecord, "TV_WriteTessavonBootRecord"); }
