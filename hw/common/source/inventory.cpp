// The inventory report of management read command 0x1000: a packet-shaped header, one 256-byte
// record per reported drive (kind 9660), one 128-byte record per controller (9662) and one 64-byte
// record per attachment (9663), copied into the request's buffer.
#include <cstring>

#include "common_private.h"
#include "hw/ahci.h"
#include "tv/config_packet.h"
#include "tv/malloc.h"


namespace {

// Builds the report in zeroed scratch memory and copies it out to the request's scatter list.
// TV_HW_CMN_InventoryReport computes the size from the table counts, refuses a buffer that does
// not fit, then has Build lay the header and the three runs of records end to end. Writing a drive
// record also refreshes that drive's row in the summary table. The pass-through reply uses the
// same copy routine.
constexpr uint32_t kUsableDrive = 0x2000, kSubTypeDrive = 0x2001;
constexpr uint32_t kServiceFlag = 0x4;  // bit 2 of a controller's flag word

// Bytes of the first segment's entries; false for a chained list or an entry without memory.
bool SegmentBytes(const TV_IOC* ioc, uint64_t* bytes) {
  const TV_SglSegment& list = ioc->SgList;
  const uint32_t entries = list.EntryCount < TV_SGL_ENTRIES ? list.EntryCount : TV_SGL_ENTRIES;
  bool usable = !list.pNext && entries != 0;
  *bytes = 0;
  // The sum goes on past an unusable entry because the caller compares the size first and only
  // then looks at whether the list is usable.
  for (uint32_t i = 0; i < entries; i++) {
    usable = usable && list.Entries[i].Address != 0;
    *bytes += list.Entries[i].Length;
  }
  return usable;
}

// Copies text up to its first NUL and pads with blanks.
void PadText(char* out, const char* text, size_t size) {
  size_t n = 0;
  while (n < size && text[n]) n++;
  memcpy(out, text, n);
  memset(out + n, ' ', size - n);
}

// The index is the drive's table position, not its place in the report: index + 1 is the number
// TV_HW_CMN_DriveIndex maps back, so it must not close up over skipped drives.
void DriveRecord(TV_PhysicalDeviceRecord* r, const TV_HW_PhysicalDrive& entry, uint32_t index) {
  const TV_HW_DeviceRecord& d = *entry.Device;
  r->Kind = TV_RECORD_KIND_PHYSICAL;
  r->DeviceId = d.DriveId;
  r->DeviceHandle = static_cast<uint16_t>(index + 1);
  r->Capacity = d.Capacity;
  r->Presence = d.SubType ? kSubTypeDrive : kUsableDrive;
  r->State = d.State;
  // The low 16 bits of capability word 0 go into the upper half; its own upper half is shifted
  // out.
  r->Features = TV_HW_CMN_PortCapability(&entry, 0) << 16;
  // The link speed (bits 0-2 of the port's flags) stays here: the core reads 0x2 and 0x4 of the
  // word as the write cache's default.
  r->DriveFlags = d.Flags & ~0x7u;
  r->RotationRate = d.RotationRate;
  r->TrimFlags = d.TrimFlags;
  r->Is4K = d.Is4K;
  r->NamespaceId = d.NamespaceId;
  memcpy(r->FirmwareRevision, d.FirmwareRevision, sizeof r->FirmwareRevision);
  PadText(r->IdentityText, d.Model, sizeof d.Model);
  PadText(r->IdentityText + sizeof d.Model, d.Serial, sizeof d.Serial);
  // The digit names the controller by its index: controller records carry no display number.
  r->IdentityText[60] = static_cast<char>('0' + entry.ControllerIndex);
  r->IdentityText[61] = static_cast<char>('0' + d.Port);
  r->IdentityText[62] = d.Attached ? 'M' : 'S';
  memcpy(r->Vendor, d.Vendor, sizeof r->Vendor);
  r->FormFactor = d.FormFactor;

  // The row sits at the drive's table position, so drives left out of the report keep whatever
  // their row held before.
  TV_HW_DriveSummaryRow& row = TV_HW_CMN_DriveSummaryTable[index];
  row.DriveId = d.DriveId;
  row.DriveNumber = static_cast<uint16_t>(index + 1);
  row.Zero = 0;
  row.RotationRate = d.RotationRate;
  row.TrimFlags = d.TrimFlags;
  row.Zero23 = 0;
}

// The flagSeen value runs across calls in slot order: once a controller has the flag, its record
// and all later ones report 1, while earlier ones stay at 0.
void ControllerRecord(TV_ControllerRecord* r, TV_HW_CommonCtrlInfo* c, bool* flagSeen) {
  if (c->Kind == TV_HW_KIND_SATA && c->Type.Ops.FirmwareReload)
    c->Type.Ops.FirmwareReload(c->pControllerPrivate, c->FlashTypeIndex);
  if (c->Flags & kServiceFlag) *flagSeen = true;
  r->Kind = TV_RECORD_KIND_CONTROLLER;
  r->ControllerId = c->ControllerId;
  r->Index = static_cast<uint16_t>(c->Index);
  r->Flags = c->Kind == TV_HW_KIND_NVME ? 1 : 0;
  // The product text is the name the driver keeps for the controller.
  memcpy(r->ProductText, c->Name, sizeof r->ProductText);
  r->FlagSeen = *flagSeen ? 1 : 0;
  memcpy(r->Name, c->Name, sizeof r->Name);
  r->InventoryWord = TV_HW_CMN_InventoryWord;
  r->ControllerId2 = c->ControllerId;
  r->PortCount = c->Kind == TV_HW_KIND_NVME ? 1 : TV_HW_AHCI_PortCount(c->pControllerPrivate);
  r->VendorId = c->VendorId;
  r->DeviceId = c->DeviceId;
  r->ControllerNumber = c->Index;
  r->SubsystemVendorId = c->Descriptor.SubsystemVendorId;
  r->SubsystemId = c->Descriptor.SubsystemId;
  // Without the operation, or when it returns false, CommandValue keeps the zero of the cleared
  // report.
  uint64_t value = 0;
  if (c->Type.Ops.ControllerCommand && c->Type.Ops.ControllerCommand(c->pControllerPrivate, &value, nullptr))
    r->CommandValue = value;
}

void AttachmentRecord(TV_AttachmentReport* r, const TV_HW_AttachmentEntry& entry, uint32_t index) {
  r->Kind = TV_RECORD_KIND_ATTACHMENT;
  r->Identifier = entry.Record->Identifier;
  r->Index = static_cast<uint16_t>(index);
  r->Three = 3;
  memcpy(r->Text, entry.Record->Text, sizeof r->Text);
}

// The report memory must hold size bytes and arrive zeroed. With two drives and one controller,
// all reported, the controller records start at 512 + 2 * 256 = 1024 and the attachments at 1152.
void Build(uint8_t* report, uint32_t size, uint32_t drives, uint32_t controllers, uint32_t attachments) {
  auto* header = reinterpret_cast<TV_ConfigPacketHeader*>(report);
  header->Magic = TV_PACKET_MAGIC;
  header->PacketVersion = TV_PACKET_VERSION;
  // The size counts skipped drives and empty controller slots too, so these leave zero bytes at
  // the end instead of shrinking the packet.
  header->PacketSize = size;
  header->HeaderSize = TV_PACKET_HEADER_BYTES;
  uint8_t* at = report + TV_PACKET_HEADER_BYTES;
  uint32_t reported = 0;
  for (uint32_t i = 0; i < drives; i++) {
    const TV_HW_PhysicalDrive& entry = TV_HW_CMN_PhysicalDriveTable[i];
    if (!entry.Device || (entry.Device->Flags & TV_HW_DEV_ATAPI) || entry.Device->State == 0) continue;
    DriveRecord(reinterpret_cast<TV_PhysicalDeviceRecord*>(at), entry, i);
    at += TV_PHYSICAL_RECORD_FULL_BYTES;
    reported++;
  }
  header->DiskRecordBytes = TV_PHYSICAL_RECORD_FULL_BYTES * reported;
  const uint32_t controllerOffset = static_cast<uint32_t>(at - report);
  // No logical records are written, so their offset is simply where the controller records begin.
  header->LogicalRecordOffset = controllerOffset;
  header->ControllerRecordOffset = controllerOffset;
  uint32_t kept = 0;
  bool flagSeen = false;
  for (uint32_t i = 0; i < controllers && i < TV_HW_MAX_CONTROLLERS; i++) {
    if (!TV_AllControllerInfo[i]) continue;
    ControllerRecord(reinterpret_cast<TV_ControllerRecord*>(at), TV_AllControllerInfo[i], &flagSeen);
    at += sizeof(TV_ControllerRecord);
    kept++;
  }
  header->ControllerRecordBytes = sizeof(TV_ControllerRecord) * kept;
  header->AttachmentRecordOffset = static_cast<uint32_t>(at - report);
  for (uint32_t i = 0; i < attachments; i++) {
    AttachmentRecord(reinterpret_cast<TV_AttachmentReport*>(at), TV_HW_CMN_AttachmentList[i], i);
    at += sizeof(TV_AttachmentReport);
  }
  header->AttachmentRecordBytes = sizeof(TV_AttachmentReport) * attachments;
}

// The 512-byte answer of a refused read, cut to what the first entry holds.
void RefusalBlock(TV_IOC* ioc, uint32_t size, uint32_t status) {
  uint8_t block[TV_PACKET_HEADER_BYTES] = {};
  memcpy(block + 24, &size, sizeof size);
  const TV_SglEntry& first = ioc->SgList.Entries[0];
  const uint32_t bytes = first.Length < sizeof block ? first.Length : sizeof block;
  TV_Services->OsMemCopy(reinterpret_cast<void*>(first.Address), block, ioc->SgList.MemId, TV_Services->CpuMemId,
                         bytes);
  ioc->Status = status;
}

}  // namespace

// Answers 0 for a missing entry, device or controller and for a word past 1. The controller's kind
// must be known before PortInfo is cast: for NVMe it points to the port record that FillNVMeDevice
// set.
uint32_t TV_HW_CMN_PortCapability(const TV_HW_PhysicalDrive* entry, uint32_t word) {
  if (!entry || !entry->Device || word > 1) return 0;
  const TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerOfEntry(entry);
  if (!c) return 0;
  if (c->Kind == TV_HW_KIND_NVME) {
    const auto* port = static_cast<const NVMePortRecord*>(entry->Device->PortInfo);
    return port ? port->Capability[word] : 0;
  }
  return TV_HW_AHCI_CapabilityWord(c->pControllerPrivate, entry->Device->Port, word);
}

// Spreads the data over the entries of the first segment and returns the bytes copied, fewer than
// length when the entries run out or one has no address. 1000 bytes into entries of 512 and 4096
// go as 512 and 488.
uint32_t TV_HW_CMN_CopyRequestData(TV_IOC* ioc, const void* data, uint32_t length) {
  const TV_SglSegment& list = ioc->SgList;
  const uint8_t* from = static_cast<const uint8_t*>(data);
  uint32_t copied = 0;
  for (uint32_t i = 0; i < list.EntryCount && i < TV_SGL_ENTRIES && copied < length; i++) {
    const TV_SglEntry& entry = list.Entries[i];
    if (!entry.Address) break;
    const uint32_t n = entry.Length < length - copied ? entry.Length : length - copied;
    TV_Services->OsMemCopy(reinterpret_cast<void*>(entry.Address), from + copied, list.MemId, TV_Services->CpuMemId, n);
    copied += n;
  }
  return copied;
}

void TV_HW_CMN_InventoryReport(TV_IOC* ioc) {
  const uint32_t drives = TV_HW_CMN_PhysicalDriveCount < TV_HW_MAX_DRIVES ? TV_HW_CMN_PhysicalDriveCount : TV_HW_MAX_DRIVES;
  const uint32_t controllers = TV_HW_CMN_ControllerCount;
  const uint32_t attachments =
      TV_HW_CMN_AttachmentCount < TV_HW_MAX_ATTACHMENTS ? TV_HW_CMN_AttachmentCount : TV_HW_MAX_ATTACHMENTS;
  // Counted in 64-byte units: 8 for the header, 4 per drive, 2 per controller slot, 1 per
  // attachment. Two drives and one controller make 64 * 18 = 1152 bytes.
  const uint32_t size = 64 * (attachments + 2 * controllers + 4 * drives + 8);
  uint64_t held = 0;
  const bool single = SegmentBytes(ioc, &held);
  if (held < size) {
    RefusalBlock(ioc, size, TV_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  const uint64_t sectorBytes = (ioc->Flags & TV_IOC_4K) ? 4096 : 512;
  // The buffer must also match the transfer length exactly: a report of 1152 bytes can go into 3
  // sectors of 512, which is 1536 bytes.
  if (!single || held != ioc->SectorCount * sectorBytes) {
    RefusalBlock(ioc, size, TV_HW_STATUS_BAD_READ_BUFFER);
    return;
  }
  for (uint32_t i = 0; i < ioc->SgList.EntryCount; i++)
    TV_Services->OsMemZero(reinterpret_cast<void*>(ioc->SgList.Entries[i].Address), ioc->SgList.MemId,
                           ioc->SgList.Entries[i].Length);
  auto* report = static_cast<uint8_t*>(TV_MALLOC(size));
  if (!report) {
    ioc->Status = TV_STATUS_NO_MEMORY;
    return;
  }
  // Unset fields and the room of skipped records would otherwise carry old heap contents to the
  // requester.
  TV_Services->OsMemZero(report, TV_Services->CpuMemId, size);
  Build(report, size, drives, controllers, attachments);
  TV_HW_CMN_CopyRequestData(ioc, report, size);
  TV_FREE(report);
}

// Copies at most TV_HW_PASS_THROUGH_BYTES; a shorter list gets only the beginning of the buffer.
void TV_HW_CMN_ReturnPassThroughData(TV_IOC* ioc) {
  TV_HW_CMN_CopyRequestData(ioc, TV_HW_CMN_PassThroughBuffer, TV_HW_PASS_THROUGH_BYTES);
}
