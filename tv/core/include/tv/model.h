// Records of the configuration model that the core's foundation already names.
#pragma once

#include <cstdint>

// Names a device wherever an element, a parent, a spare or an array does.
struct __attribute__((packed)) TV_DeviceKey {
  uint64_t DeviceId;
  uint16_t DeviceHandle;
  uint16_t SubId;  // routing
  uint32_t Reserved;  // not stored on disk
  uint32_t KeyWord;
};
static_assert(sizeof(TV_DeviceKey) == 20);

// The key of the RAID core itself: ControllerId with the control handle.
extern TV_DeviceKey TV_CoreDeviceKey;

struct TV_CoreLogicalDevice;
