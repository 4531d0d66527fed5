// Whether an array's members are NVMe drives: the core and the adapter layer choose their paths by
// it. It reads only the array record and the drive table.
#include "hw/common.h"
#include "tv/logical_device.h"

uint32_t TV_HW_CMN_IsNVMeLogicalDevice(uint32_t handle) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array || !array->SpanCount || !array->SpanTable) return 0;
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* element = TV_LdElement(array, s, e);
      // Device handles 0 and 1 name the first drive, n the drive n - 1; others name no drive.
      if (!element || element->Key.DeviceHandle > TV_HW_MAX_DRIVES) continue;
      const uint32_t index = element->Key.DeviceHandle <= 1 ? 0 : element->Key.DeviceHandle - 1u;
      if (index >= TV_HW_CMN_PhysicalDriveCount) return 0;
      const TV_HW_DeviceRecord* device = TV_HW_CMN_PhysicalDriveTable[index].Device;
      return device && (device->Flags & TV_HW_DEV_NVME) ? 1 : 0;
    }
  }
  return 0;
}
