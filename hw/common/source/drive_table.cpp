// The physical drive table: every usable drive of every controller gets a number (its position + 1)
// and a device record; the table is rebuilt from scratch at every rescan, so the configuration
// store names disks by their 64-bit drive id.
#include <cstring>

#include "common_private.h"
#include "tv/logical_device.h"

// Turns the controller list into numbered drive and attachment tables. TV_HW_CMN_RescanAll sorts
// the controllers, has each one refill its own device and attachment records, then appends a
// pointer for each present device, so the tables point into controller memory and hold no copies.
// NVMe records are filled here from Identify data, those of other kinds through the DeviceList
// operation. The drive id hashed from the serial number also links an NVMe record to the core's
// device nodes, whose states change along the way.
TV_HW_AttachmentEntry TV_HW_CMN_AttachmentList[TV_HW_MAX_ATTACHMENTS];
uint32_t TV_HW_CMN_AttachmentCount;

namespace {

constexpr uint32_t kNVMeTimerPeriod = 100000;
// The NVMe data size is a power of two: 9 stands for 512 bytes, as 12 would for 4096.
constexpr uint32_t kLbadsOf512 = 9;

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

void SetNodesOfDrive(uint64_t driveId, uint32_t state) {
  for (TV_CorePhysicalDevice* node = TV_PhysicalDeviceList.pHead; node; node = node->Next)
    if (node->DeviceId == driveId) node->State = state;
}

void ReturnNodesOfDrive(uint64_t driveId) {
  for (TV_CorePhysicalDevice* node = TV_PhysicalDeviceList.pHead; node; node = node->Next)
    if (node->DeviceId == driveId && node->State == TV_HW_DRIVE_UNSUPPORTED) node->State = TV_HW_DRIVE_USABLE;
}

void MarkUntypedNodesMissing(void) {
  for (TV_CorePhysicalDevice* node = TV_PhysicalDeviceList.pHead; node; node = node->Next)
    if (node->Type == 0 && node->State == 0) node->State = TV_HW_DRIVE_MISSING;
}

// SATA controllers before NVMe controllers, each kind in its order; empty slots move with NVMe.
void OrderSataFirst(void) {
  // Two passes over the same slots keep each kind's order and place each slot exactly once, so n
  // ends at count: NVMe, SATA, empty becomes SATA, NVMe, empty.
  TV_HW_CommonCtrlInfo* sorted[TV_HW_MAX_CONTROLLERS] = {};
  uint32_t n = 0, count = TV_HW_CMN_ControllerCount;
  if (count > TV_HW_MAX_CONTROLLERS) count = TV_HW_MAX_CONTROLLERS;
  for (uint32_t i = 0; i < count; i++)
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i]->Kind == TV_HW_KIND_SATA) sorted[n++] = TV_AllControllerInfo[i];
  for (uint32_t i = 0; i < count; i++)
    if (!TV_AllControllerInfo[i] || TV_AllControllerInfo[i]->Kind != TV_HW_KIND_SATA) sorted[n++] = TV_AllControllerInfo[i];
  for (uint32_t i = 0; i < count; i++) {
    TV_AllControllerInfo[i] = sorted[i];
    // The index must follow the controller to its new slot, because events and reports name it by
    // Index.
    if (sorted[i]) sorted[i]->Index = i;
  }
}

uint8_t Lbads(const uint8_t* identifyNamespace) {
  // The low four bits choose the LBA format. Each format entry takes 4 bytes with the data size in
  // byte 2, so format 1 is read at NVME_IDN_LBAF + 6.
  uint32_t format = identifyNamespace[NVME_IDN_FLBAS] & 0xFu;
  return identifyNamespace[NVME_IDN_LBAF + 4 * format + 2];
}

void FillNVMeDevice(TV_HW_CommonCtrlInfo* c) {
  TV_HW_DeviceRecord* dev = &c->Devices[0];
  NVMeDeviceExtension* nvme = c->pNVMe;
  if (c->State == TV_HW_STATE_NVME_DELETED || c->State == TV_HW_STATE_NVME_REMOVED || !nvme ||
      !c->pControllerPrivate) {
    memset(dev, 0, sizeof(*dev));
    return;
  }
  NVMeControllerPrivate* priv = static_cast<NVMeControllerPrivate*>(c->pControllerPrivate);
  const uint8_t* idc = nvme->IdentifyController;
  const NVMeLunExtension* lun = nvme->pLunExtension;
  bool held = lun && lun->NamespaceId != 0;

  dev->Present = 1;
  dev->Port = 0;
  dev->SubType = 0;
  dev->PortInfo = &priv->Port;
  dev->State = held ? TV_HW_DRIVE_USABLE : TV_HW_DRIVE_MISSING;
  // Computed afresh, so a layout mark does not outlive the layout that caused it.
  dev->Flags = TV_HW_DEV_NVME_ALWAYS | TV_HW_DEV_NVME | TV_HW_DEV_NVME_BASE;
  if (idc[NVME_IDC_VWC] & 1) priv->Port.Capability[0] |= NVME_CAP0_WRITE_CACHE;
  if (idc[NVME_IDC_FUSES] & 1) priv->Port.Capability[0] |= NVME_CAP0_FUSED;
  priv->Port.Capability[1] |= NVME_CAP1_SMART;
  if (idc[NVME_IDC_LPA] & 1) priv->Port.Capability[1] |= NVME_CAP1_OWN_NAMESPACE_LOG;
  uint16_t ssvid = static_cast<uint16_t>(idc[NVME_IDC_SSVID] | (idc[NVME_IDC_SSVID + 1] << 8));
  if (ssvid == TV_OemPciVendorId) dev->Flags |= TV_HW_DEV_OEM;

  // The id has to be set before the namespace checks, which use it to find the core's nodes.
  dev->DriveId = TV_HW_CMN_SerialToDriveId(reinterpret_cast<const char*>(idc + NVME_IDC_SN));
  bool multi = nvme->NamespacesFound > 1;
  if (multi) {
    dev->Flags |= TV_HW_DEV_NVME_LAYOUT;
    if (dev->State != TV_HW_DRIVE_MISSING) {
      dev->State = TV_HW_DRIVE_UNSUPPORTED;
      SetNodesOfDrive(dev->DriveId, TV_HW_DRIVE_UNSUPPORTED);
    }
    TV_HW_CMN_PostEvent(1165, c->Index, 0, 0);
  }
  if (held) {
    dev->NamespaceId = lun->NamespaceId;
    dev->Capacity = Le64(lun->IdentifyNamespace + NVME_IDN_NSZE);
    dev->Is4K = Lbads(lun->IdentifyNamespace) != kLbadsOf512;
    // Only namespace 1 is accepted, and the nodes are given back only if it stands alone;
    // otherwise this would undo the mark set just above.
    if (lun->NamespaceId == 1) {
      if (!multi) ReturnNodesOfDrive(dev->DriveId);
    } else {
      dev->Flags |= TV_HW_DEV_NVME_LAYOUT;
      dev->State = TV_HW_DRIVE_UNSUPPORTED;
      SetNodesOfDrive(dev->DriveId, TV_HW_DRIVE_UNSUPPORTED);
    }
  } else {
    dev->NamespaceId = 0;
    dev->Capacity = 0;
    dev->Is4K = 0;
  }
  dev->Attached = 1;
  dev->TrimFlags = 0;
  dev->RotationRate = 0;
  dev->FormFactor = 0;
  memcpy(dev->Model, idc + NVME_IDC_MN, NVME_IDC_MN_BYTES);
  memcpy(dev->Vendor, "NVMe    ", sizeof(dev->Vendor));
  memcpy(dev->Serial, idc + NVME_IDC_SN, NVME_IDC_SN_BYTES);
  memcpy(dev->FirmwareRevision, idc + NVME_IDC_FR, NVME_IDC_FR_BYTES);

  // Must follow the namespace checks, which can still turn a usable drive into an unsupported one.
  priv->Port.State = dev->State == TV_HW_DRIVE_USABLE ? 3 : 0;
  c->PortCount = 1;
  priv->PortCount = 1;
  c->Flags |= TV_HW_CTRL_FINAL_INIT_DONE;
}

// The entry keeps a pointer into the controller's Devices array, so a later refill changes what it
// shows. Drives past TV_HW_MAX_DRIVES are dropped.
void AppendDrive(uint32_t controllerIndex, TV_HW_DeviceRecord* dev) {
  if (TV_HW_CMN_PhysicalDriveCount >= TV_HW_MAX_DRIVES) return;
  TV_HW_PhysicalDrive* entry = &TV_HW_CMN_PhysicalDriveTable[TV_HW_CMN_PhysicalDriveCount++];
  memset(entry, 0, sizeof(*entry));
  entry->ControllerIndex = controllerIndex;
  entry->Device = dev;
}

}  // namespace

// Feeds exactly 20 serial bytes, no terminator needed, and 12 filler bytes through two 31-bit
// shift registers, lowest bit of each byte first. From the all-ones start, a 0 bit turns a into
// 0x3FFFFFFF and a 1 bit leaves it at 0x7FFFFFFF. Changing the filler, seeds or taps would give
// disks new ids that no longer match the stored configuration.
uint64_t TV_HW_CMN_SerialToDriveId(const char* serial) {
  uint8_t bytes[32];
  memcpy(bytes, serial, 20);
  memset(bytes + 20, 0x74, 12);
  uint32_t a = 0x7FFFFFFF, b = 0x7FFFFFFF;
  for (uint8_t byte : bytes)
    for (int bit = 0; bit < 8; bit++) {
      uint32_t in = (byte >> bit) & 1u;
      if (in != (((a >> 2) ^ (a >> 30)) & 1u)) a |= 0x80000000u;
      a >>= 1;
      if (in != (((b >> 3) ^ (b >> 29)) & 1u)) b |= 0x80000000u;
      b >>= 1;
    }
  return (static_cast<uint64_t>(b) << 32) + a;
}

// Numbers 0 and 1 both mean the first drive. A number past the table gives TV_HW_MAX_DRIVES, which
// callers test for: with three drives, 3 gives 2 and 4 gives TV_HW_MAX_DRIVES.
uint32_t TV_HW_CMN_DriveIndex(uint32_t driveNumber) {
  uint32_t index = driveNumber <= 1 ? 0 : driveNumber - 1;
  return index < TV_HW_CMN_PhysicalDriveCount ? index : TV_HW_MAX_DRIVES;
}

void TV_HW_CMN_RescanAll(void) {
  TV_HW_CMN_PhysicalDriveCount = 0;
  TV_HW_CMN_AttachmentCount = 0;
  if (!TV_HW_CMN_DeviceRemovalPending && !TV_BusRescanPending) MarkUntypedNodesMissing();

  OrderSataFirst();
  // Looked up after the sort, since the sort moves slots. PrimaryIndex keeps its previous value
  // when no controller carries the flag.
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && (TV_AllControllerInfo[i]->Flags & TV_HW_CTRL_PRIMARY)) {
      PrimaryIndex = i;
      break;
    }

  uint32_t atapiController = TV_HW_NO_CONTROLLER;
  // Held back until the controllers are done, so that the ATAPI device takes the last number and
  // does not shift the disks.
  TV_HW_DeviceRecord* atapi = nullptr;
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || (i > 0 && TV_AllControllerInfo[i - 1] == c)) continue;
    // Presence is cleared first, so a device the refill no longer reports drops out of the table.
    for (TV_HW_DeviceRecord& dev : c->Devices) dev.Present = 0;
    for (TV_HW_AttachmentRecord& att : c->Attachments) att.InUse = 0;

    if (c->Kind == TV_HW_KIND_NVME) {
      c->Type.Ops.Timer = NVMeControllerTimer;
      c->Type.TimerPeriod = kNVMeTimerPeriod;
      TV_HW_CMN_TimersPresent = 1;
      FillNVMeDevice(c);
    } else if (c->Type.Ops.DeviceList && !(c->Flags & TV_HW_CTRL_NO_MEMORY)) {
      c->Type.Ops.DeviceList(c->pControllerPrivate, c->Devices, c->Attachments);
    }

    for (TV_HW_DeviceRecord& dev : c->Devices) {
      if (!dev.Present) continue;
      if (dev.PredictedFailure == 1) dev.State = TV_HW_DRIVE_PREDICTED_FAILURE;
      if (dev.Flags & TV_HW_DEV_ATAPI) {
        atapi = &dev;
        atapiController = i;
        continue;
      }
      AppendDrive(i, &dev);
    }
    for (TV_HW_AttachmentRecord& att : c->Attachments)
      if (att.InUse && TV_HW_CMN_AttachmentCount < TV_HW_MAX_ATTACHMENTS)
        TV_HW_CMN_AttachmentList[TV_HW_CMN_AttachmentCount++] = {i, &att};

    if (c->Kind == TV_HW_KIND_SATA) TV_HW_CMN_ReadControllerName(c);
  }

  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || !(c->Flags & TV_HW_CTRL_HOT_PLUGGED)) continue;
    // Clearing the flag keeps the next rescan from announcing the same arrival again.
    c->Flags &= ~TV_HW_CTRL_HOT_PLUGGED;
    if (c->Kind == TV_HW_KIND_NVME) TV_HW_CMN_PostEvent(1042, i, 0, 0);
  }
  // The table holds 64 entries, the ATAPI device included.
  if (atapi) AppendDrive(atapiController, atapi);
}
