// Enclosure-LED requests. Every event the core posts is looked up in the event-to-LED table; a row
// becomes a drive command 0x4021 naming the drives whose LEDs change (one drive by its location,
// or the elements of an array) with the bits to set and clear. The AHCI timer sends the request
// as a management write through the core (CfgWriteToIOC), and the drive-command processor hands
// it, like the management application's own LED subcommands, to TV_LED_ManageRequest, which
// drives the SATA controller's LED update.
#include <cstring>

#include "common_private.h"
#include "tv/cache.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/malloc.h"
#include "tv/metadata.h"
#include "tv/tasks.h"

namespace {

constexpr uint32_t kOneDrive = 2;  // Control bit 1
constexpr uint32_t kRequestCommand = 29, kLedSubcode = 0x4021;
constexpr uint32_t kLocateAsk = 0x4005, kLocateOff = 0x4006, kFaultOn = 0x4007, kFaultOff = 0x4008;
constexpr uint32_t kFaultBit = 0x800000;
constexpr uint16_t kEventNotMember = 1149, kEventMember = 1150, kEventLocateOff = 1151;
// Neither code has a row in kAenLedTable, so reporting a failed LED request does not itself give
// rise to another one.
constexpr uint16_t kEventDriveFailed = 1147, kEventArrayFailed = 1148;
constexpr uint32_t kLedWriteFlags = 0x200000u | TV_IOC_WRITE;
// Each position holds a single character: controller 1, port 3 is matched by '1' at position 60
// and '3' at position 61.
constexpr uint32_t kLedPortDigit = 61, kLedControllerDigit = 60;  // in a disk's identity text
constexpr uint16_t kEndReason = 0xFFFF;

// Event code -> LED bits to set and clear; the last row ends the table.
const TV_AenLedEntry kAenLedTable[] = {
    {0x20000000, 0x20, 2, 1013}, {0, 0x20000D00, 0, 1014}, {0x800, 0, 0, 1015},     {0x400, 0, 0, 1016},
    {0x200, 0x100, 0, 1017},     {0, 0x200, 0, 1018},      {0, 0x200, 0, 1019},     {0x200, 0x100, 0, 1020},
    {0, 0x200, 0, 1021},         {0, 0x200, 0, 1022},      {0x40001000, 0, 0, 1023}, {0, 0x40001000, 0, 1024},
    {0, 0x40001000, 0, 1025},    {0x200, 0x100, 0, 1026},  {0, 0x200, 0, 1027},     {0, 0x200, 0, 1028},
    {0, 0, 2, 1041},             {0x8000, 0x20, 2, 1042},  {0x20, 0xFFFFFFFF, 2, 1043}, {0x20000000, 0, 2, 1049},
    {0x200, 0x100, 0, 1053},     {0, 0x200, 0, 1054},      {0, 0x200, 0, 1055},     {0x40, 0, 2, 1061},
    {0, 0x200, 0, 1097},         {0, 0x40001000, 0, 1098}, {0, 0x200, 0, 1099},     {0, 0x200, 0, 1100},
    {0, 0x200, 0, 1101},         {0, 0x200, 0, 1102},      {0, 0x40001000, 0, 1103}, {0, 0x200, 0, 1104},
    {0, 0x200, 0, 1105},         {0, 0x200, 0, 1106},      {0, 0x200, 0, 1107},     {0, 0x40001000, 0, 1108},
    {0, 0x200, 0, 1109},         {0, 0x200, 0, 1110},      {0, 0x200, 0, 1111},     {0x2000, 0, 2, 1132},
    {0, 0x2000, 2, 1133},        {0, 0x200, 0, 1137},      {0x20020, 0, 2, 1149},   {0x20100, 0, 2, 1150},
    {0, 0x20120, 2, 1151},       {0x100, 0x200, 0, 1152},  {0, 0, 0, kEndReason},
};

// Null means the event changes no LED. The end row is never returned, and since the table is
// static a caller may keep the row pointer.
const TV_AenLedEntry* RowOf(uint16_t code) {
  for (const TV_AenLedEntry* row = kAenLedTable; row->Reason != kEndReason; row++)
    if (row->Reason == code) return row;
  return nullptr;
}

// The disk whose location digits name the controller and port.
const TV_CorePhysicalDevice* DiskAt(uint32_t controllerIndex, uint32_t portIndex) {
  for (const TV_CorePhysicalDevice* d = TV_PhysicalDeviceList.pHead; d; d = d->Next)
    if (d->IdentityText[kLedControllerDigit] == static_cast<char>('0' + controllerIndex) &&
        d->IdentityText[kLedPortDigit] == static_cast<char>('0' + portIndex))
      return d;
  return nullptr;
}

// Whether some array has an element on the drive at this controller and port.
bool IsMember(uint32_t controllerIndex, uint32_t port) {
  // Handle 0 is not looked at. The walk goes from array elements to drive table entries, because
  // an element carries a device handle and not a controller and port.
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array || !array->SpanTable) continue;
    for (uint32_t s = 0; s < array->SpanCount; s++)
      for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
        const uint32_t index = TV_HW_CMN_DriveIndex(array->SpanTable[s][e].Key.DeviceHandle);
        if (index >= TV_HW_MAX_DRIVES) continue;
        const TV_HW_PhysicalDrive& drive = TV_HW_CMN_PhysicalDriveTable[index];
        // The Device test comes first because Port is read through that pointer, and a table entry
        // may have none.
        if (drive.Device && drive.ControllerIndex == controllerIndex && drive.Device->Port == port) return true;
      }
  }
  return false;
}

// The core can take a management write when it is up and neither IOCs nor cache buffers are short.
bool CoreCanTake(void) {
  if (!TV_CoreReady || TV_DumpMode || !TV_IocStack || TV_IocStackTop == 0) return false;
  // Clean buffers count as available too. With a lower limit of 100, at least 50 buffers must be
  // found in the two counts together.
  return TV_CacheBufferCount + TV_CleanLru.BufferCount >= TV_ActiveBuffersLimitLower / 2;
}

}  // namespace

// Expects a zeroed request, since not every field is written on each path. False comes back only
// for an array row whose array is absent or has no elements; a one-drive row always yields a
// request.
bool BuildManageLEDDevice(TV_LedRequest* request, const TV_AenLedEntry* row, uint32_t arrayIndex,
                          uint32_t controllerIndex, uint32_t portIndex) {
  request->Command = kRequestCommand;
  request->GenerationNumber = TV_ConfigGenerationNumber;
  request->ApiMajor = TV_CONFIG_API_MAJOR;
  request->ApiMinor = TV_CONFIG_API_MINOR;
  request->Subcode = kLedSubcode;
  request->LEDSetFields = row->LEDSetFields;
  request->LEDClearFields = row->LEDClearFields;
  request->Control = row->Control;
  request->Reason = row->Reason;
  if (row->Control & kOneDrive) {
    const TV_CorePhysicalDevice* disk = DiskAt(controllerIndex, portIndex);
    TV_LedDriveEntry& entry = request->Entries[0];
    // The core's own IDs are used only for an array member that is online or has a SMART error; a
    // disk in another state is named by its place, like an unknown one.
    if (disk && disk->Type == TV_PHYS_MEMBER && (disk->State == TV_PHYS_ONLINE || disk->State == TV_PHYS_SMART_ERROR)) {
      entry.DriveId = disk->DeviceId;
      entry.DeviceHandle = disk->DeviceHandle;
      entry.SubId = disk->SubId;
      request->DeviceCount = 1;
      TV_PRINT("%s: device_count=%d\n", "BuildManageLEDDevice", request->DeviceCount);
    } else {
      // A drive the core does not know is named by its place.
      entry.DeviceHandle = static_cast<uint16_t>(controllerIndex);
      entry.SubId = static_cast<uint16_t>(portIndex);
      // With the count at 0, entry 0 holds the controller index in DeviceHandle and the port in
      // SubId, which is how TV_LED_ManageRequest reads it when it is given no drive.
      request->DeviceCount = 0;
    }
    return true;
  }
  const TV_CoreLogicalDevice* array = arrayIndex < TV_MAX_LOGICAL_DEVICES ? TV_CoreLogicalDeviceTable[arrayIndex] : nullptr;
  if (!array) return false;
  // While an array is being transformed or copied, the LEDs follow the elements of its partner or
  // peer instead of its own. The transform partner wins if both are set, and only one step is
  // followed.
  if (array->TransformPartner)
    array = array->TransformPartner;
  else if (array->State == TV_TASK_COPY && array->CopyPeer)
    array = array->CopyPeer;
  uint32_t count = 0;
  // The count test keeps the entries inside the request's fixed list; elements beyond
  // TV_HW_LED_LIST_MAX are left out. An array without a span table ends with a count of 0.
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan && count < TV_HW_LED_LIST_MAX; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      request->Entries[count++] = {element.Key.DeviceId, element.Key.DeviceHandle, element.Key.SubId, 0};
    }
  request->DeviceCount = count;
  return count != 0;
}

// Fills pending and returns the same request it stores there, or null. A null Row then means the
// event has no LED effect, while a Row without a Request means that building failed. A non-null
// arguments must hold at least two words.
void* AENToCfgWrite(uint16_t code, const uint32_t* arguments, TV_PendingLedWrite* pending) {
  memset(pending, 0, sizeof(*pending));
  pending->EventCode = code;
  const TV_AenLedEntry* row = RowOf(code);
  if (!row) return nullptr;
  pending->Row = row;
  // The first argument serves as array index or controller index, and the row's Control decides
  // which is used. Event 1149 with {1, 3} means controller 1, port 3; event 1017 with {5, 0} means
  // array 5.
  pending->ArrayIndex = pending->ControllerIndex = arguments ? arguments[0] : 0;
  pending->PortIndex = arguments ? arguments[1] : 0;
  TV_PRINT("%s: LEDSetFields=0x%x, LEDClearFields=0x%x, Control=0x%x, Reason=%d, array_index=0x%x, "
           "controller_index=0x%x, port_index=0x%x\n",
           "AENToCfgWrite", row->LEDSetFields, row->LEDClearFields, row->Control, row->Reason, pending->ArrayIndex,
           pending->ControllerIndex, pending->PortIndex);
  auto* request = static_cast<TV_LedRequest*>(TV_MALLOC(sizeof(TV_LedRequest)));
  if (!request) return nullptr;
  memset(request, 0, sizeof(*request));
  if (!BuildManageLEDDevice(request, row, pending->ArrayIndex, pending->ControllerIndex, pending->PortIndex)) {
    TV_FREE(request);
    return nullptr;
  }
  // From here pending owns the buffer, until TV_LED_RequestFailed frees it or the IOC's callback
  // does.
  pending->Request = request;
  return request;
}

// The result is 1 on every path, so the caller has to look at *out: null means no IOC was prepared
// and the request still belongs to the caller. Otherwise the IOC is filled in but not yet started.
uint32_t CfgWriteToIOC(void* request, TV_IOC** out) {
  *out = nullptr;
  if (!CoreCanTake()) return 1;
  TV_IOC* ioc = TV_PopIoc(nullptr);
  if (!ioc) return 1;
  TV_InitIoc(ioc);
  ioc->InUse = 1;
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Handle = TV_HANDLE_CONTROL;
  ioc->Callback = TV_LED_CfgWriteDone;
  ioc->Flags = kLedWriteFlags;
  // Both sectors of the request: drive entries lie past the first one.
  ioc->SectorCount = sizeof(TV_LedRequest) / 512;
  ioc->SgList.EntryCount = 1;
  ioc->SgList.MemId = TV_Services->CpuMemId;
  // TV_LED_CfgWriteDone finds the buffer to free through this entry, so its address must stay
  // unchanged until the IOC completes.
  ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(request), static_cast<uint32_t>(sizeof(TV_LedRequest)), 0};
  ioc->pSgSegment = &ioc->SgList;
  TV_PRINT("%s: pIoc=0x%p\n", "CfgWriteToIOC", ioc);
  *out = ioc;
  return 1;
}

void TV_LED_CfgWriteDone(TV_IOC* ioc) {
  // The address has to be read before TV_FreeIoc gives the IOC back.
  void* request = reinterpret_cast<void*>(ioc->SgList.Entries[0].Address);
  if (request) TV_FREE(request);
  TV_FreeIoc(ioc);
}

void TV_LED_RequestFailed(TV_PendingLedWrite* pending) {
  const auto* request = static_cast<const TV_LedRequest*>(pending->Request);
  const auto* row = static_cast<const TV_AenLedEntry*>(pending->Row);
  // The request may never have been built, so the row is the fallback. With neither, control is 0
  // and the failure is reported against the array index.
  const uint32_t control = request ? request->Control : row ? row->Control : 0;
  if (control & kOneDrive)
    TV_HW_CMN_PostEvent(kEventDriveFailed, pending->ControllerIndex, pending->PortIndex, 0);
  else
    TV_HW_CMN_PostEvent(kEventArrayFailed, pending->ArrayIndex, 0, 0);
  if (pending->Request) TV_FREE(pending->Request);
  // Cleared so that a second call on the same pending write cannot free the buffer twice.
  pending->Request = nullptr;
}

void TV_LED_ManageRequest(const uint8_t* block, TV_HW_CommonCtrlInfo* controller, const TV_HW_PhysicalDrive* entry,
                          uint32_t subcode) {
  uint32_t controllerIndex, port;
  // A known drive supplies its own place and uses the controller passed in. Without one, only
  // subcode 0x4021 can go on, because its first entry may carry the place.
  if (entry && entry->Device) {
    controllerIndex = entry->ControllerIndex;
    port = entry->Device->Port;
  } else if (subcode == kLedSubcode) {
    TV_LedDriveEntry first;
    memcpy(&first, block + offsetof(TV_LedRequest, Entries), sizeof first);
    controllerIndex = first.DeviceHandle;
    port = first.SubId;
    // The index comes out of the request block, so it is range-checked before the table is read,
    // and the controller must also be active.
    controller = controllerIndex < TV_HW_MAX_CONTROLLERS ? TV_AllControllerInfo[controllerIndex] : nullptr;
    if (!controller || controller->State != TV_HW_STATE_ACTIVE) return;
  } else {
    return;
  }
  // Only a SATA controller keeps LED state (its update ignores ports it has no record of).
  if (!controller || controller->Kind != TV_HW_KIND_SATA || !controller->Type.Ops.LedUpdate) return;
  // Word 0 holds the bits to set and word 1 the bits to clear.
  uint32_t words[2] = {0, 0};
  switch (subcode) {
    case kLocateAsk:
      // Locate changes no LED here. The posted event has a table row that comes back as a 0x4021
      // request, setting 0x20100 for an array member or 0x20020 for another drive.
      TV_HW_CMN_PostEvent(IsMember(controllerIndex, port) ? kEventMember : kEventNotMember, controllerIndex, port, 0);
      return;
    case kLocateOff:
      // The row for 1151 clears 0x20120, the union of both locate patterns, so membership need not
      // be looked up again.
      TV_HW_CMN_PostEvent(kEventLocateOff, controllerIndex, port, 0);
      return;
    case kFaultOn:
      // Unlike locate, the fault subcodes go straight to the LED update without an event.
      words[0] = kFaultBit;
      break;
    case kFaultOff:
      words[1] = kFaultBit;
      break;
    default:
      // Subcode 0x4021 takes both masks from the block, copied bytewise because block is a plain
      // byte pointer with no promised alignment.
      memcpy(&words[0], block + offsetof(TV_LedRequest, LEDSetFields), sizeof words[0]);
      memcpy(&words[1], block + offsetof(TV_LedRequest, LEDClearFields), sizeof words[1]);
      break;
  }
  controller->Type.Ops.LedUpdate(controller->pControllerPrivate, port, words);
}
