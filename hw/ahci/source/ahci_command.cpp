// Command issue on an AHCI port: the StartIo operation with its checks, command slots, the
// command FIS and PRD table, the polled commands of the reserved slot, the crash-dump polled
// path through the bounce buffer, and the feature and ATA pass-through operations.
#include <cstring>

#include "ahci_private.h"
#include "storport/storport.h"
#include "tv/init.h"

namespace {

// Turns the port driver's requests (IOCs) into AHCI commands, by two routes. TV_HW_AHCI_StartIo
// checks an IOC and either completes it, puts it on the port's queue, or takes a slot, describes
// its data in PRD entries and has the build step ring PxCI without waiting for the end. Polled
// commands borrow a hardware slot through the reserved entry, move data through the port's own
// buffer and spin in TV_HW_AHCI_WaitCommandComplete; crash-dump I/O spins there too, but from an
// ordinary slot. Both routes share the free-slot stack, and the port's issued and NCQ masks tell
// them what is still outstanding.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// First sector number a 28-bit command cannot name: 268,435,456, which is 128 GiB into a drive
// with 512-byte sectors.
constexpr uint64_t kLba28Limit = 1ull << 28;
constexpr uint64_t kLba48Limit = 1ull << 48;

// Controllers of the primary vendor that take any number of commands per port.
const uint16_t kUnlimitedDepth[] = {0x1BA6, 0x1BD6, 0x1BF6, 0x1D04, 0x2823, 0x43D4, 0x43D6, 0x7916, 0x7A66,
                                    0x8C04, 0x8D06, 0x8D66, 0xA106, 0xA186, 0xA1D6, 0xA206, 0xA256, 0xA356};

// Compared against the whole mask, so if the mask has several bits an IOC with only some of them
// set is not a pass-through; the tests below accept any overlap.
bool IsPassThrough(const TV_IOC* ioc) { return (ioc->Flags & TV_AHCI_IOC_PASS_THROUGH) == TV_AHCI_IOC_PASS_THROUGH; }
bool IsFirmware(const TV_IOC* ioc) { return (ioc->Flags & TV_AHCI_IOC_FIRMWARE) != 0; }
bool IsUnmap(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_UNMAP) != 0; }
bool IsRaw(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_BYTE_LENGTH) != 0; }
bool IsWrite(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_WRITE) != 0; }
bool IsAtapiPort(const TV_HW_AHCI_PortRecord* port) {
  return (port->DeviceFlags & (TV_AHCI_DEV_PACKET | TV_AHCI_DEV_ATAPI)) != 0;
}
// Commands that must not share the port with NCQ commands. StartIo holds them until NcqMask is
// zero, and holds ordinary I/O back while one is pending.
bool IsNonQueued(const TV_IOC* ioc) { return IsPassThrough(ioc) || IsFirmware(ioc) || IsUnmap(ioc); }
// A plain data read or write of the drive's sectors.
bool IsDataIo(const TV_IOC* ioc) {
  return (ioc->Flags & (TV_IOC_READ | TV_IOC_WRITE)) && !IsNonQueued(ioc) && !IsRaw(ioc) &&
         !(ioc->Flags & TV_IOC_MARK_UNCORRECTABLE);
}

// The status is stored before the callback runs so the callback can read it. An IOC without a
// callback just keeps the status.
void Complete(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  if (ioc->Callback) ioc->Callback(ioc);
}

// The number of commands StartIo lets run on a port before it queues the rest: 16 for other
// vendors, no practical limit for the listed devices, 2 for the primary vendor's remaining ones.
uint32_t DepthLimit(TV_HW_AHCI_ControllerPrivate* p) {
  if (TV_HW_CMN_PrimaryVendor != TV_HW_PRIMARY_VENDOR) return 16;
  for (uint16_t id : kUnlimitedDepth)
    if (p->Config.DeviceId == id) return ~0u;
  return 2;
}

// Spreads the address over the FIS, lowest byte first: 0x0ABCDEF1 gives Lba0 0xF1, Lba1 0xDE, Lba2
// 0xBC and Lba3 0x0A. A 28-bit command must afterwards move bits 24 to 27 into Device and clear
// Lba3 to Lba5.
void SetLba(FIS_REG_H2D* fis, uint64_t lba) {
  fis->Lba0 = static_cast<uint8_t>(lba), fis->Lba1 = static_cast<uint8_t>(lba >> 8);
  fis->Lba2 = static_cast<uint8_t>(lba >> 16), fis->Lba3 = static_cast<uint8_t>(lba >> 24);
  fis->Lba4 = static_cast<uint8_t>(lba >> 32), fis->Lba5 = static_cast<uint8_t>(lba >> 40);
}

// Fills the slot's command header and starts a clean command FIS, which the caller completes. The
// header copies slot->PrdCount here, so the count has to be right before this call or be written
// to Prdtl again before the command is issued.
FIS_REG_H2D* PrepareCommand(TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot, uint32_t headerFlags) {
  AHCI_COMMAND_HEADER* h = &port->pCommandList[slot->Number];
  memset(h, 0, sizeof(*h));
  h->Flags = static_cast<uint16_t>(AHCI_CMDHDR_CFL_H2D | headerFlags);
  h->Prdtl = slot->PrdCount;
  h->Ctba = static_cast<uint32_t>(slot->CommandTablePhys);
  h->Ctbau = static_cast<uint32_t>(slot->CommandTablePhys >> 32);
  // Clears only the part ahead of the PRD table. Entries already written by TV_BuildPRDTable or
  // SetSinglePrd must survive, since both can run before this.
  memset(slot->pCommandTable, 0, AHCI_COMMAND_TABLE_PRDT);
  auto* fis = reinterpret_cast<FIS_REG_H2D*>(slot->pCommandTable);
  fis->Type = FIS_TYPE_REG_H2D;
  fis->PmpC = FIS_H2D_C;
  fis->Device = ATA_DEVICE_LBA;
  return fis;
}

AHCI_PRD* PrdArea(TV_HW_AHCI_Slot* slot) { return reinterpret_cast<AHCI_PRD*>(slot->pCommandTable + AHCI_COMMAND_TABLE_PRDT); }

// Describes one physically contiguous buffer. Zero bytes leaves PrdCount at 0, which makes a
// command without data.
void SetSinglePrd(TV_HW_AHCI_Slot* slot, uint64_t phys, uint32_t bytes) {
  slot->PrdCount = bytes ? 1 : 0;
  if (!bytes) return;
  AHCI_PRD* prd = PrdArea(slot);
  prd->Dba = static_cast<uint32_t>(phys), prd->Dbau = static_cast<uint32_t>(phys >> 32), prd->Reserved = 0;
  // The field holds the byte count less one, with bit 0 always set because the HBA moves even
  // counts: 512 bytes gives 0x1FF, and 5 bytes gives 5, a transfer of 6.
  prd->Dbc = (bytes - 1) | 1u;
}

// Rounds up to whole sectors: 513 bytes at 512 per sector is 2.
uint32_t SectorsOf(uint64_t bytes, uint32_t sector) { return static_cast<uint32_t>((bytes + sector - 1) / sector); }

bool PortReady(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port) {
  return p->PortState[port->Number] == TV_AHCI_PORT_READY;
}

// An IOC that took a slot but cannot go out: the slot and what was counted are given back and the
// IOC completes with the status.
void Abandon(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot, TV_IOC* ioc,
             uint32_t status, bool counted) {
  // The caller passes counted as true only once StartIo has raised the in-flight counts; taking
  // them off earlier would leave the port's count too low.
  if (counted) TV_AhciCountOff(p, port->Number);
  TV_AhciReleaseSlot(p, port->Number, slot);
  if (ioc->Flags & TV_AHCI_IOC_NON_QUEUED) {
    // The IOC ends here, so both its running mark and its place in NonQueuedCount go. Otherwise
    // ordinary I/O on this port would stay queued behind a command that no longer exists.
    port->NonQueuedInProgress = 0;
    if (port->NonQueuedCount) port->NonQueuedCount--;
  }
  Complete(ioc, status);
}

// Undoes what starting an IOC counted and sends it back to the start queue, or fails it in
// crash-dump mode: a slot that was never issued is no slot any check visits.
void UnwindStart(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot, TV_IOC* ioc,
                 bool counted) {
  if (counted) TV_AhciCountOff(p, port->Number);
  // NonQueuedCount is left alone: the IOC goes back to the queue still flagged, so it keeps
  // holding ordinary I/O back, and StartIo will not count it a second time.
  if (ioc->Flags & TV_AHCI_IOC_NON_QUEUED) port->NonQueuedInProgress = 0;
  TV_AhciReleaseSlot(p, port->Number, slot);
  if (TV_DumpMode) {
    Complete(ioc, TV_STATUS_UNAVAILABLE);
    return;
  }
  ioc->Status = TV_STATUS_SUCCESS;
  TV_AhciQueuePush(&p->Queues[port->Number], ioc);
}

// Crash-dump polled I/O: chunks through the bounce buffer, each polled to its end.
uint32_t DumpPolledIo(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot,
                      TV_IOC* ioc) {
  const uint32_t sector = TV_AhciDriveSectorBytes(port);
  // Either way a chunk is at most 16 KiB: 4 sectors of 4096 bytes or 32 of 512.
  const uint32_t chunkMax = sector == ATA_4K_SECTOR_BYTES ? 4 : 32;
  const bool write = IsWrite(ioc);
  const bool lba48 = (p->CapWords[port->Number][0] & TV_AHCI_CAP0_LBA48) != 0;
  const uint64_t physBounce = port->DataBufferLow | static_cast<uint64_t>(port->DataBufferHigh) << 32;
  TV_SglSegment* seg = ioc->pSgSegment;
  // The walk uses local copies of the cursor, so the IOC's own position in its scatter list does
  // not change.
  uint32_t index = ioc->SgIndex, offset = ioc->SgOffset;
  uint64_t lba = ioc->Lba;
  uint32_t left = ioc->SectorCount;
  while (left) {
    while (seg && index >= seg->EntryCount) seg = seg->pNext, index = 0;
    // Running out of list entries while sectors are left fails the request. Chunks moved before
    // this point are not undone.
    if (!seg || index >= TV_SGL_ENTRIES || offset >= seg->Entries[index].Length) return TV_STATUS_UNAVAILABLE;
    const TV_SglEntry& e = seg->Entries[index];
    // Whole sectors left in this entry. A chunk never crosses an entry, and a remainder smaller
    // than a sector is refused: with 4096-byte sectors, 6144 bytes left gives room for 1, and the
    // 2048 bytes after it then fail.
    uint32_t room = (e.Length - offset) / sector;
    if (room == 0 || e.Address == 0) return TV_STATUS_UNAVAILABLE;
    uint32_t n = left < chunkMax ? left : chunkMax;
    if (n > room) n = room;
    // Here the entry's address is used as a virtual address, since the processor copies the data
    // to or from the bounce buffer itself.
    uint8_t* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.Address)) + offset;
    if (write) memcpy(port->pDataBuffer, data, n * sector);
    // Set ahead of PrepareCommand, which copies it into the header; the entry itself is written
    // below by SetSinglePrd, before the command is issued.
    slot->PrdCount = 1;
    uint8_t cmd = lba48 ? (write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT) : (write ? ATA_WRITE_DMA : ATA_READ_DMA);
    FIS_REG_H2D* fis = PrepareCommand(port, slot, write ? AHCI_CMDHDR_WRITE : 0);
    fis->Command = cmd;
    SetLba(fis, lba);
    fis->Count = static_cast<uint8_t>(n), fis->CountExp = static_cast<uint8_t>(n >> 8);
    // The 28-bit form has no upper LBA bytes, so address bits 24 to 27 travel in the low half of
    // Device and the bytes SetLba filled are cleared.
    if (!lba48) fis->Device = static_cast<uint8_t>(ATA_DEVICE_LBA | ((lba >> 24) & 0xF)), fis->Lba3 = fis->Lba4 = fis->Lba5 = 0;
    SetSinglePrd(slot, physBounce, n * sector);
    // Issues the chunk and waits up to 5 seconds for it. A failed read is reported as a medium
    // error and a failed write as unavailable.
    if (!TV_HW_AHCI_WaitCommandComplete(port, slot, 5000, true)) return write ? TV_STATUS_UNAVAILABLE : TV_AHCI_STATUS_MEDIUM;
    // Only after the wait succeeds does the bounce buffer hold the sectors read, so the copy out
    // cannot come earlier.
    if (!write) memcpy(data, port->pDataBuffer, n * sector);
    offset += n * sector;
    if (offset >= e.Length) index++, offset = 0;
    lba += n;
    left -= n;
  }
  return TV_STATUS_SUCCESS;
}

// Masks a port for a polled command; returns whether its interrupts were on.
bool MaskPort(TV_HW_AHCI_PortRecord* port) {
  bool on = (port->FlagWord & TV_AHCI_PF_INTERRUPTS_ON) != 0;
  TV_HW_AHCI_DisableInterrupts(port->pPrivate, static_cast<int32_t>(port->Number));
  return on;
}

// Takes the value MaskPort returned, so a port whose interrupts were already off before the polled
// command stays that way.
void UnmaskPort(TV_HW_AHCI_PortRecord* port, bool wasOn) {
  if (wasOn) TV_HW_AHCI_EnableInterrupts(port->pPrivate, static_cast<int32_t>(port->Number));
}

// Milliseconds. During passive initialization a polled command may take up to 100 seconds in place
// of the caller's usual limit.
uint32_t PolledTimeout(uint32_t normal) { return TV_AhciPassiveStart() ? 100000 : normal; }

// The range blocks of an UNMAP: the parameter buffer at the cursor, whole 512-byte blocks that a
// 16-bit count can name; 0 when the buffer is not such.
uint64_t UnmapBytes(const TV_IOC* ioc) {
  const TV_SglSegment* seg = ioc->pSgSegment;
  if (!seg || ioc->SgIndex >= seg->EntryCount || ioc->SgIndex >= TV_SGL_ENTRIES) return 0;
  uint64_t bytes = seg->Entries[ioc->SgIndex].Length;
  if (bytes == 0 || bytes % ATA_SECTOR_BYTES || bytes / ATA_SECTOR_BYTES > 0xFFFF) return 0;
  return bytes;
}

}  // namespace

uint32_t TV_AhciDriveSectorBytes(const TV_HW_AHCI_PortRecord* port) {
  return (port->DeviceFlags & TV_AHCI_DEV_4K) ? ATA_4K_SECTOR_BYTES : ATA_SECTOR_BYTES;
}

// For a raw IOC SectorCount already holds bytes; otherwise it counts the drive's own sectors, so 8
// on a 4K drive is 32768 bytes. The cast comes first so the product is formed in 64 bits.
uint64_t TV_AhciTransferBytes(const TV_IOC* ioc, const TV_HW_AHCI_PortRecord* port) {
  if (IsRaw(ioc)) return ioc->SectorCount;
  return static_cast<uint64_t>(ioc->SectorCount) * TV_AhciDriveSectorBytes(port);
}

bool TV_AhciPassiveStart(void) { return TV_InPassiveInit != 0; }

// ---- Slots ---------------------------------------------------------------------------------------

TV_HW_AHCI_Slot* TV_AhciTakeSlot(TV_HW_AHCI_ControllerPrivate* p, uint32_t port, bool polled) {
  TV_HW_AHCI_SlotTable* t = p->pSlotTable[port];
  // A polled command needs both a free hardware slot and the reserved entry, so only one polled
  // command per port can hold a slot at a time.
  if (!t || t->FreeTop == 0 || (polled && (t->Polled.Flags & TV_AHCI_SLOT_BUSY))) return nullptr;
  // The free stack hands out the slot released last. It is popped only after the entry proves to
  // be idle and to carry the free marker, so a mismatch returns null and leaves the table as it
  // was.
  TV_HW_AHCI_Slot* s = &t->Slots[t->FreeStack[t->FreeTop - 1]];
  if ((s->Flags & TV_AHCI_SLOT_BUSY) || s->pIoc != reinterpret_cast<TV_IOC*>(uintptr_t{TV_AHCI_SLOT_FREE_MARKER}))
    return nullptr;
  t->FreeTop--;
  s->Flags |= TV_AHCI_SLOT_BUSY;
  s->pIoc = nullptr;
  s->StartSecond = 0;
  // Commands without data rely on this zero, because nothing sets PrdCount for them later.
  s->PrdCount = 0;
  if (!polled) return s;
  // The reserved slot borrows a free hardware slot for as long as its command runs.
  TV_HW_AHCI_Slot* r = &t->Polled;
  *r = *s;
  // The copy keeps the slot's number and command table, while the table entry it came from stays
  // busy, so nobody else can take that hardware slot until TV_AhciReleaseSlot.
  r->pIoc = nullptr;
  return r;
}

void TV_AhciReleaseSlot(TV_HW_AHCI_ControllerPrivate* p, uint32_t port, TV_HW_AHCI_Slot* slot) {
  TV_HW_AHCI_SlotTable* t = p->pSlotTable[port];
  // Releasing an idle slot does nothing, so a second release cannot push the same number onto the
  // free stack twice.
  if (!t || !slot || !(slot->Flags & TV_AHCI_SLOT_BUSY)) return;
  if (slot == &t->Polled) {
    slot->Flags &= ~TV_AHCI_SLOT_BUSY;
    // The reserved entry only borrowed its number, so the hardware slot it was copied from is
    // freed as well.
    slot = &t->Slots[slot->Number];
  }
  slot->Flags &= ~TV_AHCI_SLOT_BUSY;
  slot->pIoc = reinterpret_cast<TV_IOC*>(uintptr_t{TV_AHCI_SLOT_FREE_MARKER});
  slot->StartSecond = 0;
  if (t->FreeTop < TV_AHCI_MAX_SLOTS) t->FreeStack[t->FreeTop++] = slot->Number;
}

// ---- PRD table -----------------------------------------------------------------------------------

uint32_t TV_BuildPRDTable(TV_IOC* ioc, TV_HW_AHCI_Slot* slot, uint64_t bytes) {
  // Walks the IOC's scatter list from its cursor and writes one entry per physically contiguous
  // run. Returns 1 when all bytes are covered and 0 on the first thing it cannot map. PrdCount is
  // written only on success, and the IOC's cursor is not moved, so a retry starts from the same
  // place.
  AHCI_PRD* prd = PrdArea(slot);
  uint32_t count = 0;
  TV_SglSegment* seg = ioc->pSgSegment;
  uint32_t index = ioc->SgIndex, offset = ioc->SgOffset;
  while (bytes) {
    while (seg && index >= seg->EntryCount) seg = seg->pNext, index = 0;
    if (!seg || index >= TV_SGL_ENTRIES) {
      TV_AHCI_PRINT("TV_BuildPRDTable: map_size 0x%x address 0x%llx\n", 0u, 0ull);
      return 0;
    }
    const TV_SglEntry& e = seg->Entries[index];
    // An offset at or past the end of the entry gives a piece of 0, which is refused below instead
    // of wrapping to a huge length.
    uint64_t piece = offset < e.Length ? e.Length - offset : 0;
    if (piece > bytes) piece = bytes;
    // The HBA moves words: a piece must start and end on one.
    if (piece == 0 || e.Address == 0 || ((e.Address + offset) & 1) || (piece & 1)) {
      TV_AHCI_PRINT("TV_BuildPRDTable: map_size 0x%x address 0x%llx\n", static_cast<uint32_t>(piece), e.Address + offset);
      return 0;
    }
    uint8_t* va = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.Address + offset));
    uint64_t done = 0;
    while (done < piece) {
      ULONG mapped = 0;
      // One entry describes at most AHCI_PRD_MAX_BYTES, so longer pieces are asked for in parts.
      uint32_t want = static_cast<uint32_t>((piece - done) < AHCI_PRD_MAX_BYTES ? piece - done : AHCI_PRD_MAX_BYTES);
      STOR_PHYSICAL_ADDRESS pa = TV_HW_CMN_GetPhysicalAddress(nullptr, ioc, va + done, &mapped, 0, want);
      if (pa.QuadPart == 0 || mapped == 0) {
        TV_AHCI_PRINT("TV_BuildPRDTable: address: 0x%llx phyaddr: 0x%llx, byte_mapped 0x%x\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va + done)),
                 static_cast<unsigned long long>(pa.QuadPart), mapped);
        return 0;
      }
      // The mapping may report more than was asked for or less. An 8192-byte piece that maps 4096
      // bytes at a time takes two passes and two entries, even if the pages happen to be adjacent.
      uint32_t run = mapped < want ? mapped : want;
      // Keeps each entry an even length. If 4095 bytes were mapped, 4094 are used and the next
      // pass goes on from there; a run of one byte becomes 0 and fails.
      run &= ~1u;
      if (run == 0 || count >= AHCI_MAX_PRDS) {
        if (count >= AHCI_MAX_PRDS) TV_AHCI_PRINT("TV_BuildPRDTable: more than %d PRD entries\n", AHCI_MAX_PRDS);
        return 0;
      }
      uint64_t phys = static_cast<uint64_t>(pa.QuadPart);
      if (!(slot->PrdFormat == TV_AHCI_PRD_FORMAT_AHCI || slot->PrdFormat == 3)) return 0;
      prd[count].Dba = static_cast<uint32_t>(phys);
      prd[count].Dbau = static_cast<uint32_t>(phys >> 32);
      prd[count].Reserved = 0;
      // Byte count less one with bit 0 set, so a 4096-byte run is stored as 0xFFF.
      prd[count].Dbc = (run - 1) | 1u;
      count++;
      done += run;
    }
    bytes -= piece;
    offset += static_cast<uint32_t>(piece);
    if (offset >= e.Length) index++, offset = 0;
  }
  slot->PrdCount = static_cast<uint16_t>(count);
  return 1;
}

// ---- StartIo -------------------------------------------------------------------------------------

void TV_HW_AHCI_StartIo(void* priv, void* portInfo, TV_IOC* ioc) {
  if (!ioc) return;
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  auto* port = static_cast<TV_HW_AHCI_PortRecord*>(portInfo);
  // The pointer has to lie within this controller's own port array, and its number within the
  // ports in use, before it serves as an index into the per-port arrays.
  if (!p || !port || port < &p->Ports[0] || port > &p->Ports[TV_AHCI_PORTS - 1] || port->Number >= p->PortCount) {
    Complete(ioc, TV_STATUS_REFUSED);
    return;
  }
  const uint32_t n = port->Number;
  const bool drive4K = (port->DeviceFlags & TV_AHCI_DEV_4K) != 0;
  if (drive4K != ((ioc->Flags & TV_IOC_4K) != 0) && !IsAtapiPort(port)) {
    TV_AHCI_PRINT(drive4K ? "\n############# Error found wrong io for 4K disk ##############\n\n"
                     : "\n############# Error found wrong io for 512 disk ##############\n\n");
    // Reading or writing sectors of the other size would move the wrong data.
    if (IsDataIo(ioc)) {
      Complete(ioc, TV_STATUS_UNAVAILABLE);
      return;
    }
  }

  if (ioc->Flags & TV_IOC_MARK_UNCORRECTABLE) {
    uint32_t status = TV_STATUS_FAILED;
    if (p->CapWords[n][0] & TV_AHCI_CAP0_WRITE_UNC) {
      // The command is polled from here, so the port's interrupts are masked to keep the interrupt
      // path from handling its end as well. The IOC completes at once and never takes a place in
      // the queue.
      bool on = MaskPort(port);
      if (TV_AhciDataCommand(port, ATA_WRITE_UNCORRECTABLE_EXT, 0xAA, 1, ioc->Lba, ATA_DEVICE_LBA, 0,
                             PolledTimeout(10000), false) == TV_STATUS_SUCCESS)
        status = TV_STATUS_SUCCESS;
      UnmaskPort(port, on);
    }
    Complete(ioc, status);
    return;
  }

  // The comparison relies on the order of the port state values: every state below
  // TV_AHCI_PORT_SPINUP is refused, while later ones that are not yet ready only make the IOC
  // wait.
  if (p->PortState[n] < TV_AHCI_PORT_SPINUP || !TV_AhciImplemented(p, n)) {
    Complete(ioc, TV_STATUS_UNAVAILABLE);
    return;
  }

  const bool nonQueued = IsNonQueued(ioc);
  bool mustWait;
  if (TV_DumpMode && (IsAtapiPort(port) || IsPassThrough(ioc) || IsUnmap(ioc) || IsFirmware(ioc) || IsRaw(ioc))) {
    // The polled path of crash-dump mode moves sector data only; there is no firmware buffer.
    Complete(ioc, TV_STATUS_FAILED);
    return;
  }
  if (TV_DumpMode && p->PortState[n] == TV_AHCI_PORT_RECONNECT) {
    // A command that ran out of time left the drive busy: the port is reset and set up again,
    // polled, before this one.
    TV_HW_AHCI_ReconnectAndReInitPort(p, n);
    if (p->PortState[n] == TV_AHCI_PORT_IDENTIFIED) TV_HW_AHCI_FinishDriveSetup(p, n);
  }
  if (nonQueued) {
    // A non-queued command waits until no NCQ command is outstanding, the port is ready and no
    // other non-queued command runs.
    mustWait = p->NcqMask[n] != 0 || !PortReady(p, port) || port->NonQueuedInProgress;
    // The flag makes each IOC count once, however often it is queued and started again. Counting
    // it while it still waits matters: ordinary I/O is then held back, so the NCQ commands can
    // drain and its turn comes.
    if (!(ioc->Flags & TV_AHCI_IOC_NON_QUEUED)) {
      ioc->Flags |= TV_AHCI_IOC_NON_QUEUED;
      port->NonQueuedCount++;
    }
  } else {
    mustWait = !PortReady(p, port) || port->NonQueuedCount != 0;
  }

  if (ioc->HwRetryCount >= 4) {
    if (IsPassThrough(ioc) || IsAtapiPort(port)) {
      Complete(ioc, TV_AHCI_STATUS_TIMED_OUT);
      return;
    }
    // Both limits are the first 512 MiB of the drive: 0x20000 sectors of 4096 bytes or 0x100000 of
    // 512.
    uint64_t early = drive4K ? 0x20000 : 0x100000;
    if ((ioc->Flags & TV_IOC_RAW_QUEUE) && ioc->Lba < early && !IsUnmap(ioc))
      TV_AhciPortFatal(port, "TV_HW_AHCI_StartIo", __LINE__);
    if (nonQueued && port->NonQueuedCount) port->NonQueuedCount--;
    TV_AhciReportFailure(ioc, n, TV_AhciControllerIndex(p), TV_AHCI_NO_LBA);
    if (ioc->Callback) ioc->Callback(ioc);
    return;
  }

  ioc->Status = TV_STATUS_SUCCESS;
  if (IsDataIo(ioc) && !IsAtapiPort(port)) {
    // Counts are in the drive's own sectors; the largest count is sent as 0.
    const bool lba48 = (p->CapWords[n][0] & TV_AHCI_CAP0_LBA48) != 0;
    const uint64_t max = lba48 ? 65536 : 256;
    const uint64_t limit = lba48 ? kLba48Limit : kLba28Limit;
    // The request must end at or before the limit. On a 28-bit drive one sector at 0x0FFFFFFF is
    // accepted and two are refused. This runs before queueing, so a bad request fails at once
    // rather than after a wait.
    if (ioc->SectorCount == 0 || ioc->SectorCount > max || ioc->Lba >= limit || ioc->Lba + ioc->SectorCount > limit) {
      Complete(ioc, TV_STATUS_UNAVAILABLE);
      return;
    }
  }

  if (mustWait || p->InFlight[n] >= DepthLimit(p)) {
    TV_AhciQueuePush(&p->Queues[n], ioc);
    return;
  }
  TV_HW_AHCI_Slot* slot = TV_AhciTakeSlot(p, n, false);
  if (!slot) {
    TV_AhciQueuePush(&p->Queues[n], ioc);
    return;
  }
  // Marked before anything can fail, because Abandon and UnwindStart both clear it for a flagged
  // IOC.
  if (nonQueued) port->NonQueuedInProgress = 1;
  slot->pIoc = ioc;
  // Crash-dump I/O uses the bounce buffer and firmware uses the controller's buffer, so neither
  // needs the scatter list mapped. An UNMAP maps its range blocks, not the sectors it names, and a
  // transfer of 0 bytes leaves the slot without entries.
  if (!TV_DumpMode && !IsFirmware(ioc)) {
    uint64_t bytes = IsUnmap(ioc) ? UnmapBytes(ioc) : TV_AhciTransferBytes(ioc, port);
    bool ok = IsUnmap(ioc) ? bytes != 0 : true;
    if (ok && bytes) ok = TV_BuildPRDTable(ioc, slot, bytes) != 0;
    if (!ok) {
      // Nothing has been counted yet, hence the false.
      Abandon(p, port, slot, ioc, TV_STATUS_UNAVAILABLE, false);
      return;
    }
  }
  // Interrupts left masked earlier are turned on before the command goes out, since in normal
  // operation its end is not polled for.
  if (p->InterruptsLeftMasked) {
    p->InterruptsLeftMasked = 0;
    TV_HW_AHCI_EnableInterrupts(p, TV_HW_ALL_PORTS);
  }
  ioc->Status = TV_AHCI_STATUS_IN_PROGRESS;
  p->ControllerInFlight++;
  p->InFlight[n]++;
  if (TV_DumpMode) {
    // Cleared first so that a set value afterwards can only come from this IOC's own waits. The
    // port then goes to TV_AHCI_PORT_RECONNECT, which makes the next dump request reset it before
    // doing anything else.
    port->PolledTimedOut = 0;
    uint32_t status = DumpPolledIo(p, port, slot, ioc);
    if (port->PolledTimedOut) p->PortState[n] = TV_AHCI_PORT_RECONNECT;
    // The counts and the slot are given back before the completion is queued, so a callback that
    // starts another request finds the port free.
    TV_AhciCountOff(p, n);
    TV_AhciReleaseSlot(p, n, slot);
    if (status != TV_STATUS_SUCCESS) {
      ioc->Status = status;
      TV_AhciReportFailure(ioc, n, TV_AhciControllerIndex(p), TV_AHCI_NO_LBA);
    } else {
      ioc->Status = TV_STATUS_SUCCESS;
    }
    TV_HW_CMN_QueueCompletion(ioc, ioc->Callback);
    TV_HW_AHCI_ProcessInterrupt(p);
    TV_HW_CMN_DrainCompletions();
    return;
  }
  uint32_t built = p->Ops.BuildAndIssue ? p->Ops.BuildAndIssue(p, port, slot) : TV_AhciBuildAndIssue(p, port, slot);
  // The slot and the counts are already given back and the callback may have run, so neither the
  // slot nor the IOC may be touched again.
  if (built == 2) return;  // completed by the build step itself
  if (!built) {
    // Leaving the ready state makes later IOCs queue up behind this one, which UnwindStart puts
    // back on the queue.
    p->PortState[n] = TV_AHCI_PORT_RECONNECT;
    UnwindStart(p, port, slot, ioc, true);
  }
}

// ---- Build and issue -----------------------------------------------------------------------------

// 1 issued, 0 could not issue, 2 the IOC was completed here.
uint32_t TV_AhciBuildAndIssue(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot) {
  // Expects slot->pIoc to be set and, for commands mapped from the scatter list, the PRD entries
  // to be built. On 0 the slot and counts are still held and the caller has to unwind them.
  const uint32_t n = port->Number;
  TV_IOC* ioc = slot->pIoc;
  if (!ioc || !TV_AhciImplemented(p, n) || !PortReady(p, port)) return 0;
  const uint32_t sector = TV_AhciDriveSectorBytes(port);
  const bool lba48 = (p->CapWords[n][0] & TV_AHCI_CAP0_LBA48) != 0;
  uint32_t headerFlags = (IsWrite(ioc) || IsUnmap(ioc)) ? AHCI_CMDHDR_WRITE : 0;
  bool ncq = false;

  auto* block = static_cast<TV_HW_AtaCommandBlock*>(ioc->pHwCommandBlock);
  if (IsAtapiPort(port) || IsPassThrough(ioc)) {
    // These commands come with their command block; one without it, or with a packet command of
    // no or too many bytes, cannot go out.
    bool usable = block && (!IsAtapiPort(port) || (block->CdbLength != 0 && block->CdbLength <= 16));
    if (!usable) {
      Abandon(p, port, slot, ioc, TV_STATUS_UNAVAILABLE, true);
      return 2;
    }
  }
  if (IsAtapiPort(port)) {
    FIS_REG_H2D* fis = PrepareCommand(port, slot, headerFlags | AHCI_CMDHDR_ATAPI | AHCI_CMDHDR_PREFETCH);
    uint64_t bytes = TV_AhciTransferBytes(ioc, port);
    // The byte count limit of a packet command is a 16-bit field, capped here at the largest even
    // value: a 65536-byte transfer sends 0xFFFE, as 0xFE in Lba1 and 0xFF in Lba2.
    uint32_t limit = bytes > 0xFFFE ? 0xFFFE : static_cast<uint32_t>(bytes);
    fis->Command = ATA_PACKET;
    fis->Features = 0x01;
    fis->Device = 0;
    fis->Lba1 = static_cast<uint8_t>(limit), fis->Lba2 = static_cast<uint8_t>(limit >> 8);
    memcpy(slot->pCommandTable + AHCI_COMMAND_TABLE_ACMD, block->Cdb, block->CdbLength);
  } else if (IsPassThrough(ioc)) {
    FIS_REG_H2D* fis = PrepareCommand(port, slot, headerFlags);
    // Overwrites the fields PrepareCommand filled in, which is why the FIS type and the command
    // bit are set again after the copy.
    memcpy(fis, block->TaskFile, sizeof(block->TaskFile));
    // Whatever the block says, it goes out as a command FIS.
    fis->Type = FIS_TYPE_REG_H2D;
    fis->PmpC = FIS_H2D_C;
  } else if (IsFirmware(ioc)) {
    uint64_t bytes = static_cast<uint64_t>(ioc->SectorCount) * sector;
    if (!p->pFirmwareBuffer || !p->FirmwareBufferPhys || bytes == 0 || bytes > (3u << 20)) {
      // No buffer, or more than it holds: nothing goes out.
      Abandon(p, port, slot, ioc, TV_STATUS_FAILED, true);
      return 2;
    }
    // Comes before PrepareCommand so that the header picks up the single entry.
    SetSinglePrd(slot, p->FirmwareBufferPhys, static_cast<uint32_t>(bytes));
    FIS_REG_H2D* fis = PrepareCommand(port, slot, AHCI_CMDHDR_WRITE);
    fis->Command = ATA_DOWNLOAD_MICROCODE;
    fis->Features = 0x07;
    // The block count is split, low byte in Count and high byte in Lba0. The full 3 MiB in
    // 512-byte sectors is 6144, or 0x1800, and goes out as 0x00 and 0x18.
    fis->Count = static_cast<uint8_t>(ioc->SectorCount);
    fis->Lba0 = static_cast<uint8_t>(ioc->SectorCount >> 8);
  } else if (IsUnmap(ioc)) {
    // StartIo has already refused a buffer for which this would be 0. Two range blocks, 1024
    // bytes, give a Count of 2.
    uint32_t blocks = static_cast<uint32_t>(UnmapBytes(ioc) / ATA_SECTOR_BYTES);
    FIS_REG_H2D* fis = PrepareCommand(port, slot, headerFlags);
    fis->Command = ATA_DATA_SET_MANAGEMENT;
    fis->Features = 0x01;
    fis->Device = ATA_DEVICE_TRIM;
    fis->Count = static_cast<uint8_t>(blocks), fis->CountExp = static_cast<uint8_t>(blocks >> 8);
  } else {
    // A raw IOC gives its length in bytes, and the drive needs it in whole sectors.
    const uint32_t count = IsRaw(ioc) ? SectorsOf(ioc->SectorCount, sector) : ioc->SectorCount;
    const uint32_t wire = (count == (lba48 ? 65536u : 256u)) ? 0 : count;
    // Queued commands are 48-bit commands: a drive without 48-bit addressing gets READ/WRITE DMA.
    ncq = lba48 && (p->CapWords[n][0] & TV_AHCI_CAP0_NCQ) && (p->FeatureFlags & TV_AHCI_FEAT_SNCQ);
    // AHCI does not allow the prefetch bit on native queued commands, so only the other transfers
    // set it.
    FIS_REG_H2D* fis = PrepareCommand(port, slot, headerFlags | (ncq ? 0 : AHCI_CMDHDR_PREFETCH));
    const bool write = IsWrite(ioc);
    SetLba(fis, ioc->Lba);
    if (!lba48) {
      fis->Command = write ? ATA_WRITE_DMA : ATA_READ_DMA;
      fis->Device = static_cast<uint8_t>(ATA_DEVICE_LBA | ((ioc->Lba >> 24) & 0xF));
      fis->Lba3 = fis->Lba4 = fis->Lba5 = 0;
      fis->Count = static_cast<uint8_t>(wire);
    } else if (ncq) {
      fis->Command = write ? ATA_WRITE_FPDMA_QUEUED : ATA_READ_FPDMA_QUEUED;
      // A queued command carries its sector count in the Features fields, because Count holds the
      // tag.
      fis->Features = static_cast<uint8_t>(wire), fis->FeaturesExp = static_cast<uint8_t>(wire >> 8);
      // The tag sits in bits 3 to 7 and must equal the slot number, since the drive reports
      // completion by tag and the HBA clears that bit in PxSACT. Slot 5 gives 0x28.
      fis->Count = static_cast<uint8_t>(slot->Number << 3);
    } else {
      fis->Command = write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT;
      fis->Count = static_cast<uint8_t>(wire), fis->CountExp = static_cast<uint8_t>(wire >> 8);
    }
  }
  port->pCommandList[slot->Number].Prdtl = slot->PrdCount;

  const uint32_t bit = 1u << slot->Number;
  // The masks are updated before the doorbell, so that even a command that ends at once is already
  // on record.
  port->IssuedMask |= bit;
  if (ncq) {
    p->NcqMask[n] |= bit;
    // AHCI requires the PxSACT bit to be set before the PxCI bit of a queued command. Writing just
    // this slot's bit leaves the others alone, because zeros written to either register have no
    // effect.
    TV_AhciPortWrite(port, AHCI_PxSACT, bit);
  }
  TV_AhciPortWrite(port, AHCI_PxCI, bit);
  return 1;
}

// ---- Polled commands -----------------------------------------------------------------------------

bool TV_AhciWaitNotBusy(TV_HW_AHCI_PortRecord* port, uint32_t microseconds, uint32_t step) {
  // The status is read once more after the last pause, so a drive that gets ready during it still
  // counts. The step must be above zero or the wait never advances.
  for (uint32_t waited = 0;; waited += step) {
    uint32_t tfd = TV_AhciPortRead(port, AHCI_PxTFD);
    // All ones is what a read returns when the controller no longer answers, so waiting longer is
    // pointless.
    if (tfd == kAllOnes) return false;
    if (!(tfd & AHCI_PxTFD_STS_BSY)) return true;
    if (waited >= microseconds) return false;
    TV_AhciStall(step);
  }
}

uint32_t TV_HW_AHCI_WaitCommandComplete(TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot, uint32_t timeoutMs,
                                        bool issue) {
  const uint32_t bit = 1u << slot->Number;
  if (issue) TV_AhciPortWrite(port, AHCI_PxCI, bit);
  // Each pass pauses for 10 microseconds, so 100 passes make a millisecond: a 5000 ms limit is
  // 500,000 passes, plus the time the register reads take.
  const uint64_t steps = static_cast<uint64_t>(timeoutMs) * 100;
  for (uint64_t i = 0; i < steps; i++) {
    uint32_t tfd = TV_AhciPortRead(port, AHCI_PxTFD);
    if (tfd == kAllOnes) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_WaitCommandComplete", 7039);
      return 0;
    }
    if (!(tfd & AHCI_PxTFD_STS_BSY)) {
      uint32_t is = TV_AhciPortRead(port, AHCI_PxIS);
      if ((is & AHCI_PxIS_TFES) && (tfd & AHCI_PxTFD_STS_ERR)) {
        uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
        // After a task file error the port has to be stopped before it can take commands again.
        // The loop below gives the command engine up to 500 ms, 5000 pauses of 100 microseconds,
        // to report that it has stopped.
        TV_AhciPortWrite(port, AHCI_PxCMD, cmd & ~AHCI_PxCMD_ST);
        bool stopped = false;
        for (uint32_t w = 0; w < 5000; w++) {
          cmd = TV_AhciPortRead(port, AHCI_PxCMD);
          if (cmd == kAllOnes) break;
          if (!(cmd & (AHCI_PxCMD_ST | AHCI_PxCMD_CR))) {
            stopped = true;
            break;
          }
          TV_AhciStall(100);
        }
        TV_AhciPortWrite(port, AHCI_PxSERR, AHCI_PxSERR_ALL);
        // The error is handled here: the interrupt path must not recover it again.
        TV_AhciPortWrite(port, AHCI_PxIS, AHCI_PxIS_TFES);
        tfd = TV_AhciPortRead(port, AHCI_PxTFD);
        // An engine that did not stop, or a drive still busy or asking for data, cannot simply be
        // restarted and needs a hard reset first. Whatever the recovery achieves, the command
        // itself is reported as failed.
        if (!stopped || (tfd & (AHCI_PxTFD_STS_BSY | AHCI_PxTFD_STS_DRQ))) {
          if (!TV_HW_AHCI_HardReset(port)) return 0;
        }
        TV_HW_AHCI_RestartAHCI(port);
        return 0;
      }
      // The command has ended once the HBA clears its bit in PxCI. Until then the loop goes on
      // even though the drive is not busy, as it may not have picked the command up yet.
      if (!(TV_AhciPortRead(port, AHCI_PxCI) & bit)) return 1;
    }
    TV_AhciStall(10);
  }
  TV_AhciLogRegisters(port);
  // Tells the crash-dump path apart a timeout from an ordinary command error.
  port->PolledTimedOut = 1;
  // The device stays busy on a command it never ends until a reset: left so, every later command
  // of the port would time out behind it. The reset drops it, and what was issued on the port
  // goes round again (the reset cleared its bits, which the next interrupt would take for ends).
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  // A polled command never enters IssuedMask, so only IOCs issued by the build step are requeued.
  // The polled one is reported as failed to its caller.
  if (TV_HW_AHCI_HardReset(port) && p->PortState[port->Number] != TV_AHCI_PORT_EMPTY && port->IssuedMask)
    TV_AhciRequeue(p, port->Number, port->IssuedMask, TV_AHCI_RETRY_FIRST);
  return 0;
}

bool TV_AhciPacketCommand(TV_HW_AHCI_PortRecord* port, const uint8_t* cdb, uint32_t cdbLength, uint32_t bytes,
                          uint32_t timeoutMs) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  // The CDB has to fit the 16 bytes the other packet path also allows, and the data has to fit the
  // port buffer.
  if (cdbLength > 16 || bytes > port->DataBufferBytes) return false;
  TV_HW_AHCI_Slot* slot = TV_AhciTakeSlot(p, port->Number, true);
  if (!slot) return false;
  const uint64_t bufferPhys = port->DataBufferLow | static_cast<uint64_t>(port->DataBufferHigh) << 32;
  SetSinglePrd(slot, bufferPhys, bytes);
  // The write flag is not set, so data moves only from the device to the port buffer, where the
  // caller finds it after success.
  FIS_REG_H2D* fis = PrepareCommand(port, slot, AHCI_CMDHDR_ATAPI);
  fis->Command = ATA_PACKET;
  fis->Features = 0x01;
  fis->Device = 0;
  fis->Lba1 = static_cast<uint8_t>(bytes), fis->Lba2 = static_cast<uint8_t>(bytes >> 8);
  memcpy(slot->pCommandTable + AHCI_COMMAND_TABLE_ACMD, cdb, cdbLength);
  uint32_t ok = TV_HW_AHCI_WaitCommandComplete(port, slot, timeoutMs, true);
  TV_AhciReleaseSlot(p, port->Number, slot);
  return ok != 0;
}

uint32_t TV_AhciDataCommand(TV_HW_AHCI_PortRecord* port, uint8_t command, uint8_t features, uint16_t count,
                            uint64_t lba, uint8_t device, uint32_t transferBytes, uint32_t timeoutMs, bool write) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  const uint32_t n = port->Number;
  if (!TV_AhciImplemented(p, n) || p->PortState[n] == TV_AHCI_PORT_EMPTY || !port->pDataBuffer) return TV_STATUS_FAILED;
  // The port buffer is all a polled command may reach.
  if (transferBytes > port->DataBufferBytes) return TV_STATUS_FAILED;
  // A non-queued command must not go out while NCQ commands are active. The drive gets about 50 ms
  // to finish them; after that a separate status tells the caller that the port was busy, not that
  // the command failed.
  if (p->NcqMask[n]) {
    uint32_t ms = 0;
    for (;; ms++) {
      uint32_t sact = TV_AhciPortRead(port, AHCI_PxSACT);
      if (sact == 0) break;
      if (ms >= 50) return TV_AHCI_POLL_NCQ_BUSY;
      TV_AhciStall(1000);
    }
  }
  TV_HW_AHCI_Slot* slot = TV_AhciTakeSlot(p, n, true);
  if (!slot) return TV_STATUS_FAILED;
  const uint64_t bufferPhys = port->DataBufferLow | static_cast<uint64_t>(port->DataBufferHigh) << 32;
  // With transferBytes at 0 no entry is made and the command carries no data. For a write the
  // caller must have filled the port buffer beforehand.
  SetSinglePrd(slot, bufferPhys, transferBytes);
  FIS_REG_H2D* fis = PrepareCommand(port, slot, write ? AHCI_CMDHDR_WRITE : 0);
  fis->Command = command;
  fis->Features = features;
  fis->Count = static_cast<uint8_t>(count), fis->CountExp = static_cast<uint8_t>(count >> 8);
  SetLba(fis, lba);
  fis->Device = device;
  uint32_t ok = TV_HW_AHCI_WaitCommandComplete(port, slot, timeoutMs, true);
  TV_AhciReleaseSlot(p, n, slot);
  return ok ? TV_STATUS_SUCCESS : TV_STATUS_FAILED;
}

uint32_t TV_AhciNonDataCommand(TV_HW_AHCI_PortRecord* port, uint8_t features, uint8_t count, uint8_t lbaLow,
                               uint8_t lbaMid, uint8_t lbaHigh) {
  const uint8_t device = (port->DeviceFlags & TV_AHCI_DEV_PACKET) ? 0 : ATA_DEVICE_LBA;
  // Packs the three register bytes into the address form SetLba takes apart again: low 0x11, mid
  // 0x22 and high 0x33 become 0x332211.
  const uint64_t lba = lbaLow | static_cast<uint64_t>(lbaMid) << 8 | static_cast<uint64_t>(lbaHigh) << 16;
  uint32_t r = TV_AhciDataCommand(port, ATA_SET_FEATURES, features, count, lba, device, 0, PolledTimeout(3000), false);
  // Writing back the bits just read clears them, so the command's leftover status does not raise
  // an interrupt once the port is unmasked.
  if (r == TV_STATUS_SUCCESS) TV_AhciPortWrite(port, AHCI_PxIS, TV_AhciPortRead(port, AHCI_PxIS));
  return r;
}

uint32_t TV_AhciPolledData(TV_HW_AHCI_PortRecord* port, uint8_t command, uint8_t features, uint16_t count,
                           uint64_t lba, uint8_t device) {
  // The header's direction bit follows from the command, and only the two log writes send data to
  // the drive. The length assumes 512-byte blocks: a count of 2 moves 1024 bytes.
  const bool write =
      (command == ATA_SMART && features == SMART_WRITE_LOG) || command == ATA_WRITE_LOG_EXT;
  return TV_AhciDataCommand(port, command, features, count, lba, device, static_cast<uint32_t>(count) * ATA_SECTOR_BYTES,
                            PolledTimeout(10000), write);
}

// ---- Feature and pass-through operations --------------------------------------------------------

namespace {

// Codes 0x4000..0x4003: the SET FEATURES subcommand, with the enabled bits of capability word 0
// updated; 0 when the drive lacks the feature.
uint8_t FeatureCode(uint32_t code, uint32_t* cap0) {
  // Codes outside this range return before the capability word is touched. Within it the word may
  // already be changed on return, so callers save it first and restore it if the drive refuses.
  if (code < 0x4000 || code > 0x4003) return 0;
  return static_cast<uint8_t>(TV_HW_CMN_DriveFeatureCode(code, cap0));
}

TV_HW_AHCI_PortRecord* CheckedPort(void* priv, void* portInfo) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  auto* port = static_cast<TV_HW_AHCI_PortRecord*>(portInfo);
  // Null for a pointer outside the controller's port array, so callers can follow port->pPrivate
  // only after this test.
  if (!p || !port || port < &p->Ports[0] || port > &p->Ports[TV_AHCI_PORTS - 1]) return nullptr;
  return port;
}

void FinishPolledOperation(TV_HW_AHCI_PortRecord* port) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  p->PortState[port->Number] = TV_AHCI_PORT_READY;
  TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(port->Number));
  uint32_t index = TV_AhciControllerIndex(p);
  // Commands issued before the port was masked may have ended in the meantime, so the interrupt
  // status is serviced by hand right after unmasking.
  if (index < TV_HW_MAX_CONTROLLERS && TV_AllControllerInfo[index]) TV_HW_CMN_ServiceInterrupts(TV_AllControllerInfo[index]);
}

}  // namespace

uint32_t TV_HW_AHCI_FeatureCommand(void* priv, void* portInfo, uint32_t code, uint32_t, uint32_t) {
  TV_HW_AHCI_PortRecord* port = CheckedPort(priv, portInfo);
  if (!port) return 0;
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  uint32_t* cap = p->CapWords[port->Number];
  // These two codes only switch a flag kept by the driver; nothing is sent to the drive and its
  // interrupts are not touched.
  if (code == 0x401B || code == 0x401C) {
    cap[1] = code == 0x401B ? cap[1] | TV_AHCI_CAP1_SMART_POLL : cap[1] & ~TV_AHCI_CAP1_SMART_POLL;
    return 1;
  }
  uint32_t saved = cap[0];
  uint8_t sub = FeatureCode(code, &cap[0]);
  if (!sub) return 0;
  TV_HW_AHCI_DisableInterrupts(p, static_cast<int32_t>(port->Number));
  TV_AhciWaitNotBusy(port, 1000000, 10);
  uint32_t r = TV_AhciNonDataCommand(port, sub, 0, 0, 0, 0);
  // FeatureCode changed the word before the drive was asked, so a refusal puts the old value back.
  if (r != TV_STATUS_SUCCESS) cap[0] = saved;
  FinishPolledOperation(port);
  // Returns 1 for success and 0 for failure, unlike TV_HW_AHCI_AtaPassThrough, which returns a
  // TV_STATUS value.
  return r == TV_STATUS_SUCCESS ? 1 : 0;
}

uint32_t TV_HW_AHCI_AtaPassThrough(void* priv, void* portInfo, uint32_t command, uint32_t features, uint32_t count,
                                   uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh) {
  TV_HW_AHCI_PortRecord* port = CheckedPort(priv, portInfo);
  if (!port) return TV_STATUS_FAILED;
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  const uint32_t n = port->Number;
  if (!TV_AhciImplemented(p, n) || p->PortState[n] == TV_AHCI_PORT_CHANGED) return TV_STATUS_FAILED;
  uint32_t* cap = p->CapWords[n];
  uint32_t saved = cap[0];
  uint8_t cmd = 0, feat = 0;
  uint16_t sectors = 0;
  // Only the low byte of each argument is used, giving a 24-bit address value.
  uint64_t lba = (lbaLow & 0xFF) | (lbaMid & 0xFF) << 8 | static_cast<uint64_t>(lbaHigh & 0xFF) << 16;
  if (command == ATA_SMART && (features == SMART_READ_DATA || features == SMART_READ_THRESHOLDS || features == SMART_READ_LOG ||
                               features == SMART_WRITE_LOG)) {
    // These move one 512-byte sector through the port buffer: any other count would be answered
    // with less (or other) data than asked for.
    if (count != 1) return TV_STATUS_FAILED;
    cmd = ATA_SMART, feat = static_cast<uint8_t>(features), sectors = 1;
  } else if (command == ATA_SMART) {
    cmd = ATA_SMART, feat = static_cast<uint8_t>(features);
  } else if (command == 0x4004) {
    // For this code the lookup supplies the ATA command byte itself; for 0x4000 to 0x4003 it
    // supplies a SET FEATURES subcommand.
    cmd = static_cast<uint8_t>(TV_HW_CMN_DriveFeatureCode(command, &cap[0]));
  } else if ((feat = FeatureCode(command, &cap[0])) != 0) {
    cmd = ATA_SET_FEATURES;
  } else {
    return TV_STATUS_FAILED;
  }
  TV_HW_AHCI_DisableInterrupts(p, static_cast<int32_t>(n));
  TV_AhciWaitNotBusy(port, 1000000, 10);
  // The one-sector SMART commands send a count of 1. The rest move no data, and the low byte of
  // the caller's count goes out as a plain register value.
  uint16_t wireCount = sectors ? sectors : static_cast<uint16_t>(count & 0xFF);
  uint32_t r = TV_AhciDataCommand(port, cmd, feat, wireCount, lba, ATA_DEVICE_LBA, sectors * ATA_SECTOR_BYTES,
                                  PolledTimeout(10000), cmd == ATA_SMART && feat == SMART_WRITE_LOG);
  if (r != TV_STATUS_SUCCESS)
    cap[0] = saved;
  else if (sectors)
    memcpy(TV_HW_CMN_PassThroughBuffer, port->pDataBuffer, ATA_SECTOR_BYTES);
  // Comes after the copy out of the port buffer, because it opens the port to other work that may
  // use the buffer again.
  FinishPolledOperation(port);
  // A port still busy with NCQ commands is reported to the caller as an ordinary failure.
  return r == TV_STATUS_SUCCESS ? TV_STATUS_SUCCESS : TV_STATUS_FAILED;
}
