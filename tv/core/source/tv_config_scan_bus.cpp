// TV_ScanBus: one pass over every bus that refreshes the active disk list (the rescan list while
// TV_RescanActive is set) and the kept controller and attachment records from the buses'
// inventory replies.
// States, in the order they run: start (work record, buffers, one IOC per bus) -> first channel
// read (before the start sequence has completed once) or rescan command -> read-request
// registration (opcode 1) -> result read -> buffer growth (back to the registration when a reply
// was too small) -> parse -> release.
#include <cstring>

#include "tv/malloc.h"
#include "tv_discovery_private.h"

namespace {

constexpr uint32_t kPresent = 0x2000;
constexpr uint64_t kAreaLimit = 0x100000;

uint32_t TV_ReadWord(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

TV_PhysicalDeviceListHead* TV_ActiveList() {
  return TV_RescanActive ? &TV_RescanPhysicalDeviceList : &TV_PhysicalDeviceList;
}

TV_CorePhysicalDevice* TV_FindInList(TV_PhysicalDeviceListHead* list, uint16_t handle, uint16_t subId,
                                     TV_CorePhysicalDevice** last) {
  *last = nullptr;
  uint32_t n = 0;
  for (TV_CorePhysicalDevice* disk = list->pHead; disk && n < list->Count; disk = disk->Next, n++) {
    if (disk->DeviceHandle == handle && disk->SubId == subId) return disk;
    *last = disk;
  }
  return nullptr;
}

void TV_Append(TV_PhysicalDeviceListHead* list, TV_CorePhysicalDevice* last, TV_CorePhysicalDevice* disk) {
  disk->Next = nullptr;
  if (last)
    last->Next = disk;
  else
    list->pHead = disk;
  list->Count++;
  if (disk->Type == TV_PHYS_CORE)
    list->CoreCount++;
  else
    list->OtherCount++;
}

void TV_SetScannedState(TV_CorePhysicalDevice* disk, uint32_t reported) {
  if (disk->Presence != kPresent)
    disk->State = TV_PHYS_OFFLINE;
  else if (reported == TV_PHYS_SMART_ERROR || reported == TV_PHYS_ONLINE_OTHER)
    disk->State = reported;
  else
    disk->State = TV_PHYS_ONLINE;
  disk->Flags |= TV_PHYS_FLAG_MARKED;
}

void TV_ParseDisks(const TV_DiscoveryBus& bus, uint32_t busIndex) {
  TV_PhysicalDeviceListHead* list = TV_ActiveList();
  for (uint64_t at = TV_PACKET_HEADER_BYTES;; at += TV_PHYSICAL_RECORD_FULL_BYTES) {
    const auto* reply = reinterpret_cast<const TV_PhysicalDeviceRecord*>(
        TV_ReplyRecord(&bus, at, TV_PHYSICAL_RECORD_FULL_BYTES, TV_RECORD_KIND_PHYSICAL));
    if (!reply) return;
    auto* fresh = static_cast<TV_CorePhysicalDevice*>(TV_MALLOC(sizeof(TV_CorePhysicalDevice)));
    if (!fresh) continue;  // this disk is not recorded; the others still are
    TV_PhysicalDeviceNodeFromReply(fresh, reply);
    fresh->SubId = static_cast<uint16_t>(reply->SubId * 8 + busIndex + 1);
    TV_CorePhysicalDevice* last;
    TV_CorePhysicalDevice* disk = TV_FindInList(list, fresh->DeviceHandle, fresh->SubId, &last);
    if (disk) {
      TV_CopyPhysicalDeviceNode(disk, fresh);
      TV_FREE(fresh);
    } else {
      TV_Append(list, last, fresh);
      disk = fresh;
    }
    TV_SetScannedState(disk, reply->State);
  }
}

// The area of a kind that the reply's header names, when it names one below 1 MiB.
bool TV_ReplyArea(const TV_DiscoveryBus& bus, uint32_t offsetField, uint64_t* offset, uint64_t* bytes) {
  *offset = TV_ReadWord(bus.Reply + offsetField);
  *bytes = TV_ReadWord(bus.Reply + offsetField + 4);
  return *offset < kAreaLimit && *bytes != 0;
}

void TV_ParseControllers(const TV_DiscoveryBus& bus, uint32_t busIndex) {
  uint64_t offset, bytes;
  if (!TV_ReplyArea(bus, offsetof(TV_ConfigPacketHeader, ControllerRecordOffset), &offset, &bytes)) return;
  for (uint64_t at = offset; at + sizeof(TV_ControllerRecord) <= offset + bytes; at += sizeof(TV_ControllerRecord)) {
    const uint8_t* record = TV_ReplyRecord(&bus, at, sizeof(TV_ControllerRecord), TV_RECORD_KIND_CONTROLLER);
    if (!record) return;
    if (TV_ControllerRecordCount >= TV_MAX_CONTROLLER_RECORDS) continue;
    TV_ControllerRecord& kept = TV_ControllerRecords[TV_ControllerRecordCount++];
    memcpy(&kept, record, sizeof kept);
    kept.SubId = static_cast<uint16_t>(kept.SubId * 8 + busIndex + 1);
  }
}

void TV_ParseAttachments(const TV_DiscoveryBus& bus) {
  TV_AttachmentRecordCount = 0;  // per bus: the last bus's records are kept
  uint64_t offset, bytes;
  if (!TV_ReplyArea(bus, offsetof(TV_ConfigPacketHeader, AttachmentRecordOffset), &offset, &bytes)) return;
  for (uint64_t at = offset; at + sizeof(TV_AttachmentReport) <= offset + bytes; at += sizeof(TV_AttachmentReport)) {
    const uint8_t* record = TV_ReplyRecord(&bus, at, sizeof(TV_AttachmentReport), TV_RECORD_KIND_ATTACHMENT);
    if (!record) return;
    if (TV_AttachmentRecordCount >= TV_MAX_ATTACHMENT_RECORDS) continue;
    memcpy(&TV_AttachmentRecords[TV_AttachmentRecordCount++], record, sizeof(TV_AttachmentReport));
  }
}

void TV_ScanBusGotIocs(TV_IOC* ioc);
void TV_ScanBusChannelRead(TV_IOC* ioc);
void TV_ScanBusReadInventory(TV_IOC* ioc);
void TV_ScanBusParse(TV_IOC* ioc);

}  // namespace

void TV_ScanBus(TV_IOC* ioc) {
  if (!TV_DiscoveryBegin(ioc, TV_ScanBusGotIocs)) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    ioc->Callback(ioc);
  }
}

namespace {

void TV_ScanBusGotIocs(TV_IOC* ioc) {
  if (!TV_ConfigInitDone)
    TV_DiscoveryRunStep(ioc, TV_STEP_CHANNEL_READ, TV_ScanBusChannelRead);
  else
    TV_DiscoveryRunStep(ioc, TV_STEP_RESCAN, TV_ScanBusReadInventory);
}

// The channel IDs a bus hands out are kept from the first read on.
void TV_ScanBusChannelRead(TV_IOC* ioc) {
  TV_DiscoveryWork* work = TV_DiscoveryWorkOf(ioc);
  for (uint32_t i = 0; i < work->BusCount; i++) {
    if (work->Bus[i].Status == TV_STATUS_SUCCESS && TV_Services->BusScanWord[i] == 0)
      TV_Services->BusScanWord[i] = TV_ReadWord(work->Bus[i].Reply);
  }
  TV_ScanBusReadInventory(ioc);
}

// Registration, result read and buffer growth, then the parse.
void TV_ScanBusReadInventory(TV_IOC* ioc) { TV_DiscoveryReadInventory(ioc, TV_ScanBusParse); }

void TV_ScanBusParse(TV_IOC* ioc) {
  TV_DiscoveryWork* work = TV_DiscoveryWorkOf(ioc);
  TV_ControllerRecordCount = 0;
  for (uint32_t i = 0; i < work->BusCount; i++) {
    const TV_DiscoveryBus& bus = work->Bus[i];
    if (bus.Status != TV_STATUS_SUCCESS) continue;  // a failed read yields no records
    TV_ParseDisks(bus, i);
    TV_ParseControllers(bus, i);
    TV_ParseAttachments(bus);
  }
  TV_DiscoveryEnd(ioc, TV_STATUS_SUCCESS);
}

}  // namespace
