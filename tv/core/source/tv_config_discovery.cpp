// Disk discovery: the records a scan keeps, the disk records made from a reply, and what the scan
// and the state refresh share: their work record, the management requests they send on every
// bus and the growth of a reply buffer.
#include <cstring>

#include "tv/entry.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv_discovery_private.h"

// Holds the discovery records and drives management requests over the buses in parallel, one step
// at a time. TV_DiscoveryBegin hangs a work record with buffers on the caller's IOC,
// TV_DiscoveryRunStep sends one request per bus and resumes that IOC when the last has answered,
// and TV_DiscoveryEnd restores the IOC and completes it. Reading the inventory chains a
// registration and a result read, and repeats both while a reply buffer has to grow. Between begin
// and end the IOC's pCallArgs belongs to the work record.
TV_ControllerRecord TV_ControllerRecords[TV_MAX_CONTROLLER_RECORDS];
uint32_t TV_ControllerRecordCount;
TV_AttachmentReport TV_AttachmentRecords[TV_MAX_ATTACHMENT_RECORDS];
uint32_t TV_AttachmentRecordCount;
uint32_t TV_RescanActive;
uint32_t TV_RescanReadsDisks;

// ---- Disk records ----------------------------------------------------------------------------------

void TV_PhysicalDeviceNodeFromReply(TV_CorePhysicalDevice* disk, const TV_PhysicalDeviceRecord* reply) {
  // Clearing first leaves the fields a reply does not supply, such as Next and BootRecordChecksum,
  // at zero; the node is not linked into a list yet.
  memset(disk, 0, sizeof *disk);
  disk->DeviceId = reply->DeviceId;
  disk->DeviceHandle = reply->DeviceHandle;
  disk->SubId = reply->SubId;
  disk->DeviceFlagByte = reply->DeviceFlagByte;
  disk->DeviceFlagByte2 = reply->DeviceFlagByte2;
  disk->KeyWordHigh = reply->Zero18;
  disk->PreviousDeviceKey.DeviceHandle = reply->PreviousDeviceHandle;
  disk->PreviousDeviceKey.SubId = reply->PreviousSubId;
  disk->Type = reply->Type;
  disk->Presence = reply->Presence;
  disk->RotationRate = reply->RotationRate;
  disk->TrimFlags = reply->TrimFlags;
  disk->Is4K = reply->Is4K;
  disk->Marks = reply->Marks;
  disk->Capacity = reply->Capacity;
  memcpy(disk->Reserved2, reply->Zero52, sizeof disk->Reserved2);
  disk->Features = reply->Features;
  disk->DriveFlags = reply->DriveFlags;
  // Only the low three bits come from the reply. The bits above them belong to the record itself,
  // and TV_CopyPhysicalDeviceNode preserves them.
  disk->DiskWriteCacheFlag = static_cast<uint8_t>(reply->WriteCachePolicy & 7);
  memcpy(disk->IdentityText, reply->IdentityText, sizeof disk->IdentityText);
  memcpy(disk->IdentityBytes, reply->FirmwareRevision, sizeof disk->IdentityBytes);
  memcpy(disk->IdentityBytes2, reply->Vendor, sizeof disk->IdentityBytes2);
  disk->IdentityByte = reply->FormFactor;
}

void TV_CopyPhysicalDeviceNode(TV_CorePhysicalDevice* known, const TV_CorePhysicalDevice* fresh) {
  // The copy below overwrites the whole record, so what must survive is saved first: the link that
  // keeps the node in its list, the checksum and the upper cache bits. Example: a known flag of
  // 0x0A and a fresh one of 0x05 give 0x08 | 0x05 = 0x0D.
  TV_CorePhysicalDevice* next = known->Next;
  const uint64_t bootRecordChecksum = known->BootRecordChecksum;
  const uint8_t ownBits = known->DiskWriteCacheFlag & ~7u;
  memcpy(known, fresh, sizeof *known);
  known->Next = next;
  known->BootRecordChecksum = bootRecordChecksum;
  known->DiskWriteCacheFlag = static_cast<uint8_t>(ownBits | (fresh->DiskWriteCacheFlag & 7u));
}

// ---- Management requests on a bus -------------------------------------------------------------------

void TV_MgmtPrepare(TV_IOC* ioc, uint32_t bus, uint32_t flags, uint64_t lba, void* buffer, uint32_t bytes) {
  // The same IOC serves several steps, so the status, list and position left by the previous
  // request are reset here. The parent and callback are left to the caller, who must set them
  // before the start.
  ioc->Handle = TV_HANDLE_CONTROL;
  ioc->Route = static_cast<uint16_t>(bus);
  ioc->Flags = flags;
  ioc->Lba = lba;
  // Whole sectors of 512 bytes are counted, so the size should be a multiple of 512; 16 KiB gives
  // 32.
  ioc->SectorCount = bytes / 512;
  ioc->Status = TV_STATUS_SUCCESS;
  memset(&ioc->SgList, 0, sizeof ioc->SgList);
  ioc->SgList.EntryCount = 1;
  ioc->SgList.MemId = TV_Services->CpuMemId;
  ioc->SgList.Entries[0].Address = reinterpret_cast<uint64_t>(buffer);
  ioc->SgList.Entries[0].Length = bytes;
  ioc->pSgSegment = &ioc->SgList;
  ioc->SgIndex = ioc->SgOffset = 0;
  ioc->Flags2 |= TV_IOC2_USE_CALLER_LIST;
}

void TV_MgmtStart(TV_IOC* ioc) {
  ioc->SavedState = ioc->State;
  ioc->State = 1;
  TV_SimpleIO(ioc);
}

// ---- The pass over the buses --------------------------------------------------------------------------

static void TV_FreeDiscoveryBuffers(TV_DiscoveryWork* work) {
  // All slots are visited, not just those of the buses in use, so this also works on a record that
  // was only partly filled. It relies on the record having been zeroed.
  for (uint32_t i = 0; i < TV_OS_BUS_SLOTS; i++) {
    if (work->Bus[i].Command) TV_FREE(work->Bus[i].Command);
    if (work->Bus[i].Reply) TV_FREE(work->Bus[i].Reply);
  }
  TV_FREE(work);
}

bool TV_DiscoveryBegin(TV_IOC* ioc, TV_IocCallback next) {
  auto* work = static_cast<TV_DiscoveryWork*>(TV_MALLOC(sizeof(TV_DiscoveryWork)));
  if (!work) return false;
  memset(work, 0, sizeof *work);
  const uint32_t buses = TV_Services->BusCount < TV_OS_BUS_SLOTS ? TV_Services->BusCount : TV_OS_BUS_SLOTS;
  work->BusCount = buses;
  for (uint32_t i = 0; i < buses; i++) {
    TV_DiscoveryBus& bus = work->Bus[i];
    bus.Command = static_cast<uint8_t*>(TV_MALLOC(TV_MGMT_COMMAND_BYTES));
    bus.Reply = static_cast<uint8_t*>(TV_MALLOC(TV_MGMT_REPLY_BYTES));
    bus.ReplyBytes = TV_MGMT_REPLY_BYTES;
    if (!bus.Command || !bus.Reply) {
      TV_FreeDiscoveryBuffers(work);
      return false;
    }
  }
  // The IOC is changed only after every allocation has succeeded, so on a false return it is
  // untouched and the caller still has to complete it.
  work->SavedCallback = ioc->Callback;
  work->SavedState = ioc->State;
  work->SavedCallArgs = ioc->pCallArgs;
  ioc->pCallArgs = work;
  ioc->Callback = next;
  TV_GetIocs(ioc, work->Iocs, buses);
  return true;
}

void TV_DiscoveryEnd(TV_IOC* ioc, uint32_t status) {
  TV_DiscoveryWork* work = TV_DiscoveryWorkOf(ioc);
  for (uint32_t i = 0; i < work->BusCount; i++)
    if (work->Bus[i].Ioc) TV_FreeIoc(work->Bus[i].Ioc);
  // The saved fields must be put back before the work record that holds them is freed. The
  // caller's callback comes last, as nothing here may touch the IOC after it.
  ioc->Callback = work->SavedCallback;
  ioc->State = work->SavedState;
  ioc->pCallArgs = work->SavedCallArgs;
  TV_FreeDiscoveryBuffers(work);
  ioc->Status = status;
  ioc->Callback(ioc);
}

static void TV_DiscoveryBusDone(TV_IOC* busIoc) {
  TV_IOC* parent = busIoc->pParent;
  TV_DiscoveryWork* work = TV_DiscoveryWorkOf(parent);
  // The status is stored before the count goes down, so the next step finds the results of all
  // buses in place.
  for (uint32_t i = 0; i < work->BusCount; i++)
    if (work->Bus[i].Ioc == busIoc) work->Bus[i].Status = busIoc->Status;
  if (--work->Pending == 0) TV_ScheduleCallback(parent);
}

static void TV_PutWord(uint8_t* p, uint32_t value) { memcpy(p, &value, sizeof value); }

void TV_DiscoveryRunStep(TV_IOC* ioc, TV_DiscoveryStep step, TV_IocCallback next) {
  TV_DiscoveryWork* work = TV_DiscoveryWorkOf(ioc);
  ioc->Callback = next;
  // Every bus counts before the first is sent: a bus may answer at once.
  work->Pending = work->BusCount + 1;
  for (uint32_t i = 0; i < work->BusCount; i++) {
    TV_DiscoveryBus& bus = work->Bus[i];
    // The first step moves the granted IOCs into the bus entries, where TV_DiscoveryEnd finds them
    // to give back; later steps reuse them.
    if (!bus.Ioc) bus.Ioc = work->Iocs[i];
    TV_IOC* busIoc = bus.Ioc;
    const uint32_t channel = TV_Services->BusScanWord[i];
    busIoc->pParent = ioc;
    busIoc->Callback = TV_DiscoveryBusDone;
    if (step != TV_STEP_CHANNEL_READ && channel == 0) {
      // No channel was ever handed out on this bus: nothing can be asked of it.
      bus.Status = TV_STATUS_UNKNOWN_CHANNEL;
      // This cannot bring the count to zero, because the loop still holds its own extra one.
      work->Pending--;
      continue;
    }
    switch (step) {
      case TV_STEP_CHANNEL_READ:
        memset(bus.Reply, 0, TV_MGMT_COMMAND_BYTES);
        TV_MgmtPrepare(busIoc, i + 1, TV_IOC_READ, 0, bus.Reply, TV_MGMT_COMMAND_BYTES);
        break;
      case TV_STEP_RESCAN:
      case TV_STEP_REGISTER: {
        memset(bus.Command, 0, TV_MGMT_COMMAND_BYTES);
        TV_PutWord(bus.Command, step == TV_STEP_RESCAN ? TV_MGMT_OPCODE_RESCAN : TV_MGMT_OPCODE_REGISTER);
        // The command block has the opcode at offset 0, the channel at 4 and, for a registration,
        // the read command at the start of the parameters.
        TV_PutWord(bus.Command + 4, channel);
        if (step == TV_STEP_REGISTER) TV_PutWord(bus.Command + TV_MGMT_PARAMETERS, TV_MGMT_READ_INVENTORY);
        TV_MgmtPrepare(busIoc, i + 1, TV_IOC_WRITE, 0, bus.Command, TV_MGMT_COMMAND_BYTES);
        break;
      }
      case TV_STEP_RESULT_READ:
        // A bus whose read fails leaves a zeroed reply: it yields no records.
        memset(bus.Reply, 0, bus.ReplyBytes);
        TV_MgmtPrepare(busIoc, i + 1, TV_IOC_READ, channel, bus.Reply, bus.ReplyBytes);
        break;
    }
    TV_MgmtStart(busIoc);
  }
  // Gives up the loop's own count. With 2 buses the count starts at 3, so even if both answer
  // during the loop it stops at 1, and the caller is scheduled once, from here. If a bus is still
  // out, its completion does it.
  if (--work->Pending == 0) TV_ScheduleCallback(ioc);
}

static uint32_t TV_DiscoveryGrowReplies(TV_DiscoveryWork* work) {
  uint32_t grew = 0;
  for (uint32_t i = 0; i < work->BusCount; i++) {
    TV_DiscoveryBus& bus = work->Bus[i];
    if (bus.Status != TV_STATUS_BUFFER_TOO_SMALL) continue;
    uint32_t needed;
    memcpy(&needed, bus.Reply + 24, sizeof needed);
    // Rounds to the next multiple above the size asked for, so an exact multiple gets one unit
    // more: a need of TV_BUFFER_BYTES gives twice that. The 64-bit sum cannot wrap, and a size
    // beyond 32 bits is treated as lack of memory below.
    const uint64_t size = (uint64_t{needed} + TV_BUFFER_BYTES) / TV_BUFFER_BYTES * TV_BUFFER_BYTES;
    if (size <= bus.ReplyBytes) {
      // A bus that asks for no more than it had would be asked for ever: it yields nothing.
      memset(bus.Reply, 0, bus.ReplyBytes);
      continue;
    }
    uint8_t* grown = size <= 0xFFFFFFFFu ? static_cast<uint8_t*>(TV_MALLOC(static_cast<uint32_t>(size))) : nullptr;
    // The old buffer is still in place at this point, so TV_DiscoveryEnd can free every bus as
    // usual. Buses grown earlier in the loop keep their new buffers.
    if (!grown) return TV_STATUS_NO_MEMORY;
    TV_FREE(bus.Reply);
    bus.Reply = grown;
    bus.ReplyBytes = static_cast<uint32_t>(size);
    grew = 1;
  }
  return grew;
}

// Declared ahead because the steps form a loop: register, read the result, grow, and register
// again. It ends because a repeat needs at least one buffer to have become larger, and sizes are
// limited to 32 bits.
static void TV_InventoryRegister(TV_IOC* ioc);

// Replaces the buffer of every bus whose read ended with 26 by one of the size its reply asked
// for and reads every bus again.
static void TV_InventoryGrowth(TV_IOC* ioc) {
  TV_DiscoveryWork* work = TV_DiscoveryWorkOf(ioc);
  const uint32_t grew = TV_DiscoveryGrowReplies(work);
  // The result carries either a flag or a status, so the status has to be tested before the plain
  // nonzero case.
  if (grew == TV_STATUS_NO_MEMORY)
    TV_DiscoveryEnd(ioc, TV_STATUS_NO_MEMORY);
  else if (grew)
    TV_InventoryRegister(ioc);
  else
    work->InventoryDone(ioc);
}

static void TV_InventoryResultRead(TV_IOC* ioc) { TV_DiscoveryRunStep(ioc, TV_STEP_RESULT_READ, TV_InventoryGrowth); }

static void TV_InventoryRegister(TV_IOC* ioc) { TV_DiscoveryRunStep(ioc, TV_STEP_REGISTER, TV_InventoryResultRead); }

// Needs the IOCs granted through TV_DiscoveryBegin. The done callback also runs when reads on some
// buses failed, so it has to look at each bus's status or records. If a buffer cannot grow, it is
// not called and the whole discovery ends with the no-memory status.
void TV_DiscoveryReadInventory(TV_IOC* ioc, TV_IocCallback done) {
  TV_DiscoveryWorkOf(ioc)->InventoryDone = done;
  TV_InventoryRegister(ioc);
}

// Returns a pointer into the reply buffer, valid until that buffer is replaced or freed, or null
// if the record does not fit or its first word is another kind. In a reply of 4096 bytes, 96 bytes
// at offset 4000 still fit and 97 do not. The size must cover at least the four bytes of the kind.
const uint8_t* TV_ReplyRecord(const TV_DiscoveryBus* bus, uint64_t offset, uint32_t size, uint32_t kind) {
  if (offset + size > bus->ReplyBytes) return nullptr;
  const uint8_t* record = bus->Reply + offset;
  uint32_t found;
  memcpy(&found, record, sizeof found);
  return found == kind ? record : nullptr;
}
