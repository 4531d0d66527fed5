// The write cache of one member disk: switched by SET FEATURES through the controller layer and
// recorded in the disk record (the policy byte and the feature word) only when the drive took it;
// and what the disk's own default is.
#include "tv/array_management.h"
#include "tv/management.h"

// Switches one disk's write cache through a replaceable routine and reports what the disk uses by
// default. Both functions find the disk from the handle and sub id in the key, and a null key
// finds no disk. An update checks the command and the disk first, then calls the routine, and only
// then rewrites the two fields of the record, so a failed or uninstalled routine leaves the old
// policy readable.
uint32_t (*TV_SetDriveWriteCacheRoutine)(uint16_t driveNumber, uint32_t subcommand);

namespace {

constexpr uint32_t kFeatureCacheOn = 0x1, kFeatureFollowsDefault = 0x8;

TV_CorePhysicalDevice* DiskOf(const TV_DeviceKey* key) {
  return key ? TV_FindPhysicalDeviceByHandle(key->DeviceHandle, key->SubId) : nullptr;
}

}  // namespace

uint32_t TV_UpdateDiskWriteCachePolicy(const TV_DeviceKey* key, uint32_t command, uint32_t keep) {
  TV_CorePhysicalDevice* disk = DiskOf(key);
  if (!key || (command != TV_WRITE_CACHE_ENABLE && command != TV_WRITE_CACHE_DISABLE)) return TV_STATUS_FAILED;
  // A disk flagged as fixed is refused before any command goes out; the default query answers 3
  // for the same flag.
  if (!disk || (disk->DriveFlags & TV_DRIVE_CACHE_FIXED)) return TV_STATUS_FAILED;
  const uint32_t result = TV_SetDriveWriteCacheRoutine ? TV_SetDriveWriteCacheRoutine(disk->DeviceHandle, command)
                                                      : TV_STATUS_UNAVAILABLE;
  if (result != TV_STATUS_SUCCESS) {
    TV_PRINT("%s: SET FEATURES command to set Disk Write Cache Policy Failed. Failure Code = %d\n",
             "TV_UpdateDiskWriteCachePolicy", result);
    return result;
  }
  const bool on = command == TV_WRITE_CACHE_ENABLE;
  // Both bits are cleared before the new ones go in, so nothing of the earlier policy survives,
  // while unrelated bits stay.
  uint8_t flag = disk->DiskWriteCacheFlag & ~(TV_DISK_CACHE_ON | TV_DISK_CACHE_FOLLOWS_DEFAULT);
  flag |= TV_DISK_CACHE_SET | (on ? TV_DISK_CACHE_ON : 0) | (keep ? TV_DISK_CACHE_FOLLOWS_DEFAULT : 0);
  disk->DiskWriteCacheFlag = flag;
  uint32_t features = disk->Features & ~(kFeatureCacheOn | kFeatureFollowsDefault);
  features |= (on ? kFeatureCacheOn : 0) | (keep ? kFeatureFollowsDefault : 0);
  disk->Features = features;
  TV_PRINT("%s: Cache Policy - p_core_physical_device->DiskWriteCacheFlag -- 0x%x, Features -- 0x%x\n",
           "TV_UpdateDiskWriteCachePolicy", disk->DiskWriteCacheFlag, disk->Features);
  return TV_STATUS_SUCCESS;
}

uint32_t TV_GetDiskWriteCacheDefault(const TV_DeviceKey* key) {
  const TV_CorePhysicalDevice* disk = DiskOf(key);
  if (!disk) return 0;
  // The fixed flag is tested first and wins over either default flag. Zero covers both an unknown
  // disk and one with none of the three flags.
  if (disk->DriveFlags & TV_DRIVE_CACHE_FIXED) return 3;
  if (disk->DriveFlags & TV_DRIVE_CACHE_DEFAULT_ON) return 1;
  if (disk->DriveFlags & TV_DRIVE_CACHE_DEFAULT_OFF) return 2;
  return 0;
}
