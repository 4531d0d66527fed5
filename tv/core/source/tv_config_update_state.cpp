// TV_UpdatePhysicalDeviceState: refreshes the controller half of the feature word of every known
// disk (the drive's port capability word 0) from a fresh inventory of every bus; nothing else of
// the disk records changes.
// States, in the order they run: start (work record, buffers, one IOC per bus) -> read-request
// registration (opcode 1) -> result read -> growth (back to the registration when a reply was too
// small) -> refresh -> release.
#include <cstring>

#include "tv_discovery_private.h"

namespace {

void TV_RefreshFeatures(const TV_DiscoveryBus& bus) {
  for (uint64_t at = TV_PACKET_HEADER_BYTES;; at += TV_PHYSICAL_RECORD_FULL_BYTES) {
    const auto* reply = reinterpret_cast<const TV_PhysicalDeviceRecord*>(
        TV_ReplyRecord(&bus, at, TV_PHYSICAL_RECORD_FULL_BYTES, TV_RECORD_KIND_PHYSICAL));
    if (!reply) return;
    uint32_t n = 0;
    for (TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && n < TV_PhysicalDeviceList.Count;
         disk = disk->Next, n++) {
      if (disk->DeviceHandle != reply->DeviceHandle) continue;
      disk->Features = (reply->Features & 0xFFFF0000u) | (disk->Features & 0xFFFFu);
      break;
    }
  }
}

void TV_UpdateStateStart(TV_IOC* ioc);
void TV_UpdateStateRefresh(TV_IOC* ioc);

}  // namespace

void TV_UpdatePhysicalDeviceState(TV_IOC* ioc) {
  if (!TV_DiscoveryBegin(ioc, TV_UpdateStateStart)) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    ioc->Callback(ioc);
  }
}

namespace {

// Registration, result read and buffer growth, then the refresh.
void TV_UpdateStateStart(TV_IOC* ioc) { TV_DiscoveryReadInventory(ioc, TV_UpdateStateRefresh); }

void TV_UpdateStateRefresh(TV_IOC* ioc) {
  TV_DiscoveryWork* work = TV_DiscoveryWorkOf(ioc);
  for (uint32_t i = 0; i < work->BusCount; i++)
    if (work->Bus[i].Status == TV_STATUS_SUCCESS) TV_RefreshFeatures(work->Bus[i]);
  TV_DiscoveryEnd(ioc, TV_STATUS_SUCCESS);
}

}  // namespace
