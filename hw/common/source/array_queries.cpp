// What the core and the adapter layer ask the controller layer about an array's members (NVMe or
// not, on a particular controller model), and the list of ATAPI drives for pass-through targets.
#include <cstring>

#include "common_private.h"
#include "tv/logical_device.h"

namespace {

constexpr uint16_t kDeviceId0B60 = 0x0B60;

const TV_HW_PhysicalDrive* EntryOfDriveId(uint64_t driveId) {
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount && i < TV_HW_MAX_DRIVES; i++) {
    const TV_HW_PhysicalDrive& e = TV_HW_CMN_PhysicalDriveTable[i];
    if (e.Device && e.Device->DriveId == driveId) return &e;
  }
  return nullptr;
}

// Product text: 16 bytes, space padded after the first NUL of the model.
void CopyPadded(char* to, const char* from, size_t n) {
  bool ended = false;
  for (size_t i = 0; i < n; i++) {
    if (!ended && from[i] == 0) ended = true;
    to[i] = ended ? ' ' : from[i];
  }
}

}  // namespace

uint32_t TV_HW_CMN_ArrayOnDevice0B60(uint32_t handle) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  if (!array || !array->SpanTable) return 0;
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* element = TV_LdElement(array, s, e);
      if (!element) continue;
      const TV_HW_PhysicalDrive* entry = EntryOfDriveId(element->Key.DeviceId);
      if (!entry || entry->ControllerIndex >= TV_HW_MAX_CONTROLLERS) continue;
      const TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[entry->ControllerIndex];
      if (c && c->DeviceId == kDeviceId0B60) return 1;
    }
  }
  return 0;
}

uint32_t TV_HW_CMN_ListAtapiDevices(TV_HW_AtapiRecord* output) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount && i < TV_HW_MAX_DRIVES && n < TV_HW_MAX_ATAPI; i++) {
    const TV_HW_PhysicalDrive& entry = TV_HW_CMN_PhysicalDriveTable[i];
    const TV_HW_DeviceRecord* d = entry.Device;
    if (!d || !(d->Flags & TV_HW_DEV_ATAPI)) continue;
    TV_HW_AtapiRecord& r = output[n++];
    memset(&r, 0, sizeof r);
    r.DriveId = d->DriveId;
    r.DriveNumber = static_cast<uint16_t>(i + 1);
    r.One = 1;
    r.Port = static_cast<uint16_t>(d->Port);
    memcpy(r.Vendor, d->Vendor, sizeof r.Vendor);
    CopyPadded(r.Product, d->Model, sizeof r.Product);
    memcpy(r.Revision, d->FirmwareRevision, sizeof r.Revision);
    memcpy(r.Serial, d->Serial, sizeof r.Serial);
  }
  return n;
}
