// The AHCI controller: its type entry, the private area with its port records, HBA set-up, the
// carving of command memory, interrupt masking and the fatal paths of ports and controllers.
#include <cstring>

#include "ahci_private.h"
#include "storport/storport.h"
#include "tv/init.h"

// Used both to size the memory request in TV_HW_AHCI_InitControllerType and to carve it later, in
// normal mode as well as in crash-dump mode. Raising it between the two would make the carver walk
// past the memory that was asked for.
uint32_t TV_AhciDumpSlotLimit = TV_AHCI_MAX_SLOTS;
uint32_t TV_InPassiveInit;

namespace {

struct ModelRow {
  uint16_t Vendor;
  uint16_t Device;
  const char* Name;
};
// A vendor and device pair found here gives the controller its internal Ops and its PortCount.
// With no row, PortCount stays 0 and TV_AhciImplemented rejects all its ports.
const ModelRow kModels[] = {
    {TV_HW_SECOND_VENDOR, 0x7916, "Q350"}, {TV_HW_PRIMARY_VENDOR, 0x1BA6, "Q350"}, {TV_HW_PRIMARY_VENDOR, 0x1BF6, "Q350"},
    {TV_HW_PRIMARY_VENDOR, 0x1BD6, "Q350"}, {TV_HW_PRIMARY_VENDOR, 0x7A66, "Q350"},
};
constexpr uint32_t kDefaultDisplayNumber = 1;

// What a register read yields once the device has stopped answering on the bus. Callers test for
// it before they look at single bits, since every bit would seem set.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint64_t k4GiB = 1ull << 32;
constexpr uint32_t kFirmwareBufferBytes = 3u << 20;

// Works only when "to" is a power of two, as the mask relies on it: RoundUp(1025, 1024) is 2048 &
// ~1023 = 2048, and 1024 stays 1024.
uint32_t RoundUp(uint32_t n, uint32_t to) { return (n + to - 1) & ~(to - 1); }
uint8_t* RoundUp(uint8_t* p, uintptr_t to) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + to - 1) & ~(to - 1));
}

// Layout of one port's command block for n slots: command list, command tables from the next
// 256-byte boundary, received-FIS area, the port data buffer (not in crash-dump mode), work areas.
struct BlockLayout {
  uint32_t Tables, Fis, Data, Work, Contiguous, Size;
};
// All offsets are relative to the start of the block. The type entry uses Size to ask for memory
// and the carver uses the offsets to hand it out, so both must pass the same n and dump mode.
BlockLayout LayoutFor(uint32_t n, bool dump) {
  BlockLayout l;
  l.Tables = RoundUp(n * AHCI_COMMAND_HEADER_BYTES, 256);
  l.Fis = l.Tables + n * AHCI_COMMAND_TABLE_BYTES;
  l.Data = l.Fis + AHCI_RECEIVED_FIS_BYTES;
  // In crash-dump mode Data and Work are the same offset, as the ports share a bounce buffer that
  // lies outside their blocks.
  l.Work = l.Data + (dump ? 0 : TV_AHCI_DATA_BUFFER_BYTES);
  l.Contiguous = l.Work;  // what the HBA reaches must be one physical run
  // Work areas come last because only the CPU uses them, so they may lie beyond the physically
  // contiguous part.
  l.Size = l.Work + n * TV_AHCI_WORK_AREA_BYTES;
  return l;
}

bool FindModel(uint16_t vendor, uint16_t device) {
  for (const ModelRow& row : kModels)
    if (row.Vendor == vendor && row.Device == device) return true;
  return false;
}

bool PrimaryTaken() {
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && (TV_AllControllerInfo[i]->Flags & TV_HW_CTRL_PRIMARY)) return true;
  return false;
}

// Called only for models in kModels. For others the table stays zeroed, which is why
// TV_HW_AHCI_InitController and TV_HW_AHCI_ReInitDevHandle test a pointer before calling through
// it.
void InstallInternalOps(TV_HW_AHCI_ControllerPrivate* p) {
  p->Ops.BuildAndIssue = TV_AhciBuildAndIssue;
  p->Ops.TimeoutCheck = TV_AhciTimeoutCheck;
  p->Ops.DisableInterrupts = TV_HW_AHCI_DisableInterrupts;
  p->Ops.EnableInterrupts = TV_HW_AHCI_EnableInterrupts;
  p->Ops.Start = TV_HW_AHCI_StartNoOp;
  p->Ops.LoadIdentity = TV_AhciLoadIdentity;
  p->Ops.ReadControllerId = TV_AhciReadControllerId;
  p->Ops.Property = TV_HW_AHCI_GetProperty;
}

// Packs scattered CAP bits into the driver's own flag word. A CAP with only S64A and SNCQ set
// gives 0x1000 | 0x800 = 0x1800.
uint32_t FeatureFlagsOf(uint32_t cap) {
  static const struct {
    uint32_t Cap, Flag;
  } kMap[] = {
      {AHCI_CAP_PSC, 0x1},    {AHCI_CAP_SSC, 0x2},    {AHCI_CAP_PMD, 0x4},     {AHCI_CAP_FBSS, 0x8},
      {AHCI_CAP_SAM, 0x10},   {AHCI_CAP_BIT19, 0x20}, {AHCI_CAP_SCLO, 0x40},   {AHCI_CAP_SAL, 0x80},
      {AHCI_CAP_SALP, 0x100}, {AHCI_CAP_SSS, 0x200},  {AHCI_CAP_SMPS, 0x400},  {AHCI_CAP_SNCQ, 0x800},
      {AHCI_CAP_S64A, 0x1000}, {AHCI_CAP_EMS, 0x2000}, {AHCI_CAP_SSNTF, 0x4000},
  };
  uint32_t flags = 0;
  for (const auto& m : kMap)
    if (cap & m.Cap) flags |= m.Flag;
  return flags;
}

// True when [phys, phys + length) is reachable by this HBA.
bool Reachable(const TV_HW_AHCI_ControllerPrivate* p, uint64_t phys, uint64_t length) {
  // Zero means that there is no usable address. Without 64-bit addressing a run may end exactly at
  // 4 GiB: 0xFFFFF000 + 0x1000 passes, one byte more fails. FeatureFlags must already be filled
  // from CAP.
  return phys != 0 && ((p->FeatureFlags & TV_AHCI_FEAT_S64A) || phys + length <= k4GiB);
}

uint64_t PhysicalRun(void* va, uint32_t wanted, uint32_t* length) {
  // Starts at 0 so that a translation that reports no length fails the callers' comparison with
  // the size they need.
  ULONG got = 0;
  STOR_PHYSICAL_ADDRESS pa = TV_HW_CMN_GetPhysicalAddress(nullptr, nullptr, va, &got, 0, wanted);
  *length = got;
  return static_cast<uint64_t>(pa.QuadPart);
}

uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Set while TV_AhciGlobalPciError runs, so that another all-ones read during its clean-up does not
// start it again. One flag serves all controllers.
bool gInGlobalError;

}  // namespace

// ---- Checked access ------------------------------------------------------------------------------

TV_HW_AHCI_ControllerPrivate* TV_AhciPrivate(void* priv) {
  // Entry points that receive an untyped handle go through this check. The signature is written by
  // TV_HW_AHCI_InitController, so a handle that has not been through it comes back as null.
  auto* p = static_cast<TV_HW_AHCI_ControllerPrivate*>(priv);
  return (p && p->Signature == TV_AHCI_PRIVATE_SIGNATURE) ? p : nullptr;
}

bool TV_AhciImplemented(TV_HW_AHCI_ControllerPrivate* p, uint32_t port) {
  // The first bound keeps both the shift and the Ports index in range, so it must stay in front.
  // With ImplementedPorts 0x5 only ports 0 and 2 can pass, and a port that lost its memory or its
  // registers drops out through FlagWord.
  return port < TV_AHCI_PORTS && port < p->PortCount && port < p->PortsPerCap && (p->ImplementedPorts & (1u << port)) &&
         !(p->Ports[port].FlagWord & (TV_AHCI_PF_NO_MEMORY | TV_AHCI_PF_GONE));
}

TV_HW_AHCI_PortRecord* TV_AhciPort(TV_HW_AHCI_ControllerPrivate* p, uint32_t port) {
  // Checks the range only. The record may belong to a port that is not implemented, so its
  // registers need a separate TV_AhciImplemented test.
  return (p && port < TV_AHCI_PORTS) ? &p->Ports[port] : nullptr;
}

uint32_t TV_AhciControllerIndex(TV_HW_AHCI_ControllerPrivate* p) { return TV_HW_CMN_ControllerIndexOfPrivate(p); }

uint32_t TV_AhciRead(TV_HW_AHCI_ControllerPrivate* p, uint32_t offset) {
  return StorPortReadRegisterUlong(p->Config.AdapterExtension, reinterpret_cast<PULONG>(p->pHba + offset));
}

void TV_AhciWrite(TV_HW_AHCI_ControllerPrivate* p, uint32_t offset, uint32_t value) {
  StorPortWriteRegisterUlong(p->Config.AdapterExtension, reinterpret_cast<PULONG>(p->pHba + offset), value);
}

uint32_t TV_AhciPortRead(TV_HW_AHCI_PortRecord* port, uint32_t offset) {
  // Needs pRegs, which TV_HW_AHCI_ReInitDevHandle sets, and the pPrivate back pointer from
  // TV_HW_AHCI_InitController.
  return StorPortReadRegisterUlong(port->pPrivate->Config.AdapterExtension,
                                   reinterpret_cast<PULONG>(port->pRegs + offset));
}

void TV_AhciPortWrite(TV_HW_AHCI_PortRecord* port, uint32_t offset, uint32_t value) {
  StorPortWriteRegisterUlong(port->pPrivate->Config.AdapterExtension, reinterpret_cast<PULONG>(port->pRegs + offset),
                             value);
}

void TV_AhciStall(uint32_t microseconds) { StorPortStallExecution(microseconds); }

// Only reads. AHCI status bits clear when ones are written to them, so logging leaves them for
// whoever handles them next.
void TV_AhciLogRegisters(TV_HW_AHCI_PortRecord* port) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  TV_AHCI_PRINT("AHCI: CAP %x GHC %x IS %x PI %x\n", TV_AhciRead(p, AHCI_CAP), TV_AhciRead(p, AHCI_GHC),
           TV_AhciRead(p, AHCI_IS), TV_AhciRead(p, AHCI_PI));
  TV_AHCI_PRINT("AHCI: Port %d IS %x IE %x CMD %x TFD %x SSTS %x SERR %x SACT %x CI %x\n", port->Number,
           TV_AhciPortRead(port, AHCI_PxIS), TV_AhciPortRead(port, AHCI_PxIE), TV_AhciPortRead(port, AHCI_PxCMD),
           TV_AhciPortRead(port, AHCI_PxTFD), TV_AhciPortRead(port, AHCI_PxSSTS), TV_AhciPortRead(port, AHCI_PxSERR),
           TV_AhciPortRead(port, AHCI_PxSACT), TV_AhciPortRead(port, AHCI_PxCI));
}

// ---- Type entry ----------------------------------------------------------------------------------

void TV_HW_AHCI_InitControllerType(TV_HW_ControllerType* entry) {
  memset(entry, 0, sizeof(*entry));
  entry->TypeCodes[0] = TV_HW_AHCI_TYPE_CODE;
  entry->CodeValues[0] = 6;
  entry->PortCounts[0] = TV_AHCI_PORTS;
  uint32_t n = TV_AhciDumpSlotLimit;
  BlockLayout l = LayoutFor(n, TV_DumpMode != 0);
  // Each block is rounded to 1024 just as TV_HW_AHCI_CarveCommandMemory steps from port to port,
  // so the two must change together. The tail is the shared bounce buffer in crash-dump mode and
  // the firmware buffer otherwise.
  entry->MemoryNeed = TV_AHCI_PORTS * RoundUp(l.Size, 1024) + (TV_DumpMode ? TV_AHCI_BOUNCE_BYTES : kFirmwareBufferBytes);
  entry->PrivateSize = TV_HW_AHCI_PRIVATE_SIZE;
  entry->TimerPeriod = TV_HW_AHCI_TIMER_PERIOD;
  entry->ContextSize = TV_HW_AHCI_CONTEXT_SIZE;
  TV_HW_ControllerOps& ops = entry->Ops;
  ops.Init = TV_HW_AHCI_InitController;
  ops.DeviceList = TV_HW_AHCI_GetDeviceList;
  ops.StartIo = TV_HW_AHCI_StartIo;
  ops.ProcessInterrupt = TV_HW_AHCI_ProcessInterrupt;
  ops.IsrCheck = TV_HW_AHCI_IsrCheck;
  ops.Spare = TV_HW_AHCI_NoOp;
  ops.DisableInterrupts = TV_HW_AHCI_DisableInterrupts;
  ops.EnableInterrupts = TV_HW_AHCI_EnableInterrupts;
  ops.Timer = TV_HW_AHCI_CheckDeviceTimer;
  ops.Feature = TV_HW_AHCI_FeatureCommand;
  ops.Flash.ReadByte = TV_HW_AHCI_FlashReadByte;
  ops.Flash.WriteByte = TV_HW_AHCI_FlashWriteByte;
  ops.FirmwareReload = TV_HW_AHCI_FirmwareReload;
  ops.Start = TV_HW_AHCI_StartNoOp;
  ops.Reinit = TV_HW_AHCI_ReinitController;
  ops.DriveReset = TV_HW_AHCI_NoOp2;
  ops.OneWireBit = TV_HW_AHCI_OneWireReadBit;
  ops.OneWireReset = TV_HW_AHCI_OneWireReset;
  ops.OneWireIds = TV_HW_AHCI_OneWireReadIds;
  TV_HW_AHCI_BuildOneWireRom();
  ops.AtaPassThrough = TV_HW_AHCI_AtaPassThrough;
  ops.LedUpdate = TV_HW_AHCI_LedUpdate;
  ops.GetPrivate = TV_HW_AHCI_GetPrivate;
  ops.Property = TV_HW_AHCI_GetProperty;
  ops.ControllerInfo = TV_HW_AHCI_ReadControllerInfo;
  // Any row would do here, as all of them carry the same name.
  TV_HW_AHCI_BuildIdentity(kModels[0].Name);
}

// These four fill the Spare, FirmwareReload, Start and DriveReset entries, so a call through the
// table has a target even where this controller has nothing to do.
void TV_HW_AHCI_NoOp(void*) {}
void TV_HW_AHCI_FirmwareReload(void*, uint16_t) {}
void TV_HW_AHCI_StartNoOp(void*, uint32_t) {}
uint32_t TV_HW_AHCI_NoOp2(void*, void*) { return 0; }

// Returns 1 on failure and 0 on success, the reverse of the init functions. The buffer must hold 8
// bytes, and the lowest byte of the serial goes first.
uint32_t TV_HW_AHCI_OneWireReadIds(void* handle, uint8_t* buffer, uint32_t) {
  if (!buffer || !TV_AhciPrivate(handle)) return 1;
  // Three 16-bit words of the serial number and a zero word.
  for (uint32_t i = 0; i < 6; i++) buffer[i] = static_cast<uint8_t>(TV_HW_AHCI_ONE_WIRE_SERIAL >> (8 * i));
  buffer[6] = buffer[7] = 0;
  return 0;
}

// ---- Init ----------------------------------------------------------------------------------------

uint32_t TV_HW_AHCI_InitController(TV_HW_DiscoveryDescriptor* descriptor) {
  if (!descriptor || !descriptor->pPrivate) return 0;
  auto* p = static_cast<TV_HW_AHCI_ControllerPrivate*>(descriptor->pPrivate);
  memset(p, 0, sizeof(*p));
  p->Signature = TV_AHCI_PRIVATE_SIGNATURE;
  // A copy, so later changes to the descriptor do not show up in Config unless they are made there
  // too.
  p->Config = *descriptor;
  p->ResetPending = 1;
  p->BarIndex = 5;
  // AHCI places its registers behind BAR 5. BAR 0 is the fallback, and BarIndex records which one
  // is in use.
  p->pHba = static_cast<uint8_t*>(descriptor->Bars[5] ? descriptor->Bars[5] : descriptor->Bars[0]);
  if (!descriptor->Bars[5]) p->BarIndex = 0;
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    // Port routines take only the port record and find the controller through this pointer.
    p->Ports[i].pPrivate = p;
    p->Ports[i].Number = i;
    p->pSlotTable[i] = &p->SlotTables[i];
  }
  // Must come before TV_HW_AHCI_ReInitDevHandle, which skips every port while PortCount is 0.
  if (FindModel(descriptor->VendorId, descriptor->DeviceId)) {
    InstallInternalOps(p);
    p->PortCount = TV_AHCI_PORTS;
  }
  if (!p->pHba || !TV_HW_AHCI_ReInitDevHandle(p)) return 0;

  // Zeroed so that a load that fills in nothing does not leave stray stack bytes to be compared
  // with the signatures.
  uint8_t header[TV_AHCI_IDENTITY_BYTES] = {};
  if (p->Ops.LoadIdentity) p->Ops.LoadIdentity(p, header);
  // Holds the first ten bytes of the header. The DISPLAY and PRIMARY constants are byte offsets,
  // hence the halving, and must stay below 10.
  uint16_t words[5];
  memcpy(words, header, sizeof words);
  if (p->Ops.LoadIdentity && words[0] == TV_AHCI_IDENTITY_SIGNATURE1 && words[1] == TV_AHCI_IDENTITY_SIGNATURE2) {
    p->DisplayNumber = words[TV_AHCI_IDENTITY_DISPLAY / 2];
    memcpy(p->Name, header + TV_AHCI_IDENTITY_NAME, sizeof p->Name);
    // The header need not end the name with a zero, so the last byte is forced to one.
    p->Name[sizeof p->Name - 1] = 0;
    // The first controller whose header says so becomes the primary one.
    if (words[TV_AHCI_IDENTITY_PRIMARY / 2] && !PrimaryTaken()) descriptor->Flags |= TV_HW_CTRL_PRIMARY;
    descriptor->ControllerId = p->Ops.ReadControllerId ? p->Ops.ReadControllerId(p) : 0;
  } else {
    p->DisplayNumber = kDefaultDisplayNumber;
    descriptor->ControllerId = TV_HW_AHCI_ONE_WIRE_SERIAL;
  }
  // Config was copied before the id was known, so it is stored a second time.
  p->Config.ControllerId = descriptor->ControllerId;

  // A failed carve still lets init return 1: the controller is present, but its ports are not
  // started.
  if (p->Config.MappableMemory && TV_HW_AHCI_CarveCommandMemory(p)) TV_AhciStartAllPorts(p);
  return 1;
}

// Brings the HBA to a quiet state: engines dealt with, interrupts masked, old status cleared. It
// starts no port, which is left to the caller, and returns 0 when the HBA does not answer or its
// reset does not finish.
uint32_t TV_HW_AHCI_ReInitDevHandle(TV_HW_AHCI_ControllerPrivate* p) {
  p->ControllerInFlight = 0;
  p->ResetPending = 1;
  if (TV_DumpMode) {
    TV_AhciWrite(p, AHCI_GHC, TV_AhciRead(p, AHCI_GHC) | AHCI_GHC_AE | AHCI_GHC_HR);
    uint32_t i = 0;
    // HR clears itself when the reset is done. The loop stalls at most 1000 times for 1000
    // microseconds, about one second, before giving up.
    for (;; i++) {
      uint32_t ghc = TV_AhciRead(p, AHCI_GHC);
      // Has to come before the HR test, because all ones has HR set too and would look like a
      // reset still running.
      if (ghc == kAllOnes) {
        TV_AhciGlobalPciError(p, __LINE__);
        return 0;
      }
      if (!(ghc & AHCI_GHC_HR)) break;
      if (i >= 1000) return 0;
      TV_AhciStall(1000);
    }
    p->ImplementedPorts = TV_AhciRead(p, AHCI_PI);
    // On the first pass PortsPerCap is still 0, so no port counts as implemented and only GHC.IE
    // is set. The port registers could not be reached yet anyway, as pRegs is filled in further
    // down.
    TV_HW_AHCI_EnableInterrupts(p, TV_HW_ALL_PORTS);
    // A full second, spent after the reset and before any port register is read.
    TV_AhciStall(1000000);
  }
  // AE first: the port registers are AHCI registers.
  TV_AhciWrite(p, AHCI_GHC, TV_AhciRead(p, AHCI_GHC) | AHCI_GHC_AE);
  uint32_t pi = TV_AhciRead(p, AHCI_PI);
  if (pi == kAllOnes) {
    TV_AhciGlobalPciError(p, __LINE__);
    return 0;
  }
  p->ImplementedPorts = pi;
  uint32_t cap = TV_AhciRead(p, AHCI_CAP);
  // NP is stored as the count less one: a field of 5 means 6 ports.
  uint32_t np = (cap & AHCI_CAP_NP_MASK) + 1;
  // For the primary vendor the count from CAP is ignored and PI alone picks the ports. Otherwise
  // the count is capped at 8, so 6 stays 6 and 32 becomes 8.
  p->PortsPerCap = TV_HW_CMN_PrimaryVendor == TV_HW_PRIMARY_VENDOR ? TV_AHCI_PORTS : (np < 8 ? np : 8);
  // Also stored less one: a field of 31 means 32 slots.
  p->SlotsPerCap = ((cap >> AHCI_CAP_NCS_SHIFT) & AHCI_CAP_NCS_MASK) + 1;
  p->InterfaceSpeed = (cap >> AHCI_CAP_ISS_SHIFT) & AHCI_CAP_ISS_MASK;
  p->FeatureFlags = FeatureFlagsOf(cap);

  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    TV_HW_AHCI_PortRecord* port = &p->Ports[i];
    port->pRegs = p->pHba + AHCI_PORT_BASE + AHCI_PORT_STRIDE * i;
    // Gives a port that had vanished another chance. NO_MEMORY is kept, because command memory is
    // carved only once.
    port->FlagWord &= ~TV_AHCI_PF_GONE;
    memset(port->LedCounters, 0, sizeof(port->LedCounters));
    if (!TV_AhciImplemented(p, i)) continue;
    uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
    if (cmd == kAllOnes) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_ReInitDevHandle", __LINE__);
      continue;
    }
    // A command engine or FIS receiver still running from an earlier owner has to stop first. Only
    // result 4 of the reset counts as fatal; the port goes on with any other.
    if ((cmd & (AHCI_PxCMD_CR | AHCI_PxCMD_FR)) && TV_AhciPortReset(port) == 4) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_ReInitDevHandle", __LINE__);
      continue;
    }
    // Read again because the reset may have changed the register since the first read.
    cmd = TV_AhciPortRead(port, AHCI_PxCMD);
    // Turns off the link power saving that the HBA starts by itself and asks for the active state,
    // so the link does not drop to partial or slumber between commands.
    cmd = (cmd & ~(AHCI_PxCMD_ICC_MASK | AHCI_PxCMD_ASP | AHCI_PxCMD_ALPE)) | AHCI_PxCMD_ICC_ACTIVE;
    TV_AhciPortWrite(port, AHCI_PxCMD, cmd);
  }

  // Masked before the status is cleared, so that events arriving meanwhile do not raise an
  // interrupt.
  TV_HW_AHCI_DisableInterrupts(p, TV_HW_ALL_PORTS);
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if (!TV_AhciImplemented(p, i)) continue;
    // Writing back the value read clears just the bits seen. The port's status goes before its bit
    // in IS, which would be set again while PxIS still had something pending.
    TV_AhciPortWrite(&p->Ports[i], AHCI_PxIS, TV_AhciPortRead(&p->Ports[i], AHCI_PxIS));
    TV_AhciPortWrite(&p->Ports[i], AHCI_PxSERR, TV_AhciPortRead(&p->Ports[i], AHCI_PxSERR));
    TV_AhciWrite(p, AHCI_IS, 1u << i);
  }
  TV_AhciWrite(p, AHCI_GHC, TV_AhciRead(p, AHCI_GHC) | AHCI_GHC_AE);
  uint8_t property = 0;
  if (p->Ops.Property) p->Ops.Property(p, 98, &property);
  // Switches off command completion coalescing, so completions are not held back to be reported in
  // groups.
  TV_AhciWrite(p, AHCI_CCC_CTL, 0);
  // The crash-dump start leaves them masked until the first command.
  p->InterruptsLeftMasked = TV_DumpMode ? 1 : 0;
  return 1;
}

void TV_HW_AHCI_ReinitController(void* priv) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || !TV_HW_AHCI_ReInitDevHandle(p)) return;
  // Command memory survives a reinit. Without it there is nothing for the ports to run from, so
  // they stay stopped.
  if (p->Carved) TV_AhciStartAllPorts(p);
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if (!TV_AhciImplemented(p, i)) continue;
    // Clears what starting the ports has raised, again ports first and the controller's summary
    // after them.
    TV_AhciPortWrite(&p->Ports[i], AHCI_PxIS, TV_AhciPortRead(&p->Ports[i], AHCI_PxIS));
    TV_AhciPortWrite(&p->Ports[i], AHCI_PxSERR, TV_AhciPortRead(&p->Ports[i], AHCI_PxSERR));
  }
  TV_AhciWrite(p, AHCI_IS, TV_AhciRead(p, AHCI_IS));
}

// ---- Command memory ------------------------------------------------------------------------------

uint32_t TV_HW_AHCI_CarveCommandMemory(TV_HW_AHCI_ControllerPrivate* p) {
  // The carving happens once; later calls keep the existing pointers and slot tables.
  if (p->Carved) return 1;
  const bool dump = TV_DumpMode != 0;
  // Clamped because the slot tables are indexed up to this number. A limit above the maximum only
  // makes the memory request larger than needed.
  const uint32_t n = TV_AhciDumpSlotLimit < TV_AHCI_MAX_SLOTS ? TV_AhciDumpSlotLimit : TV_AHCI_MAX_SLOTS;
  const BlockLayout l = LayoutFor(n, dump);
  const uint32_t controller = TV_AhciControllerIndex(p);
  // The AHCI command list must start on a 1 KiB boundary, and it sits at the start of each block.
  uint8_t* at = RoundUp(p->Config.MappableMemory, 1024);
  uint8_t* bounce = nullptr;
  uint64_t bouncePhys = 0;
  if (dump) {
    bounce = at;
    memset(bounce, 0, TV_AHCI_BOUNCE_BYTES);
    uint32_t got = 0;
    bouncePhys = PhysicalRun(bounce, TV_AHCI_BOUNCE_BYTES, &got);
    // Zero marks the bounce buffer as unusable, which then makes every port fail the test below,
    // as they all depend on it in crash-dump mode.
    if (got < TV_AHCI_BOUNCE_BYTES || !Reachable(p, bouncePhys, TV_AHCI_BOUNCE_BYTES)) bouncePhys = 0;
    at = RoundUp(at + TV_AHCI_BOUNCE_BYTES, 1024);
  }
  uint32_t carved = 0;
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    TV_HW_AHCI_PortRecord* port = &p->Ports[i];
    uint8_t* block = at;
    // Moved on before the block is checked, so a port that fails still uses up its share and the
    // next one starts at its proper place.
    at = RoundUp(block + l.Size, 1024);
    memset(block, 0, l.Size);
    uint32_t got = 0;
    // Asks only for the part that the HBA reaches; the work areas behind it may be physically
    // scattered.
    uint64_t phys = PhysicalRun(block, l.Contiguous, &got);
    if (got < l.Contiguous || !Reachable(p, phys, l.Contiguous) || (dump && !bouncePhys)) {
      port->FlagWord |= TV_AHCI_PF_NO_MEMORY;
      TV_HW_CMN_PostEvent(TV_AHCI_EVENT_NO_MEMORY, controller, i, 0);
      continue;
    }
    port->pCommandList = reinterpret_cast<AHCI_COMMAND_HEADER*>(block);
    port->CommandListLow = Lo(phys), port->CommandListHigh = Hi(phys);
    port->pCommandTables = block + l.Tables;
    port->CommandTablesLow = Lo(phys + l.Tables), port->CommandTablesHigh = Hi(phys + l.Tables);
    port->pReceivedFis = block + l.Fis;
    port->ReceivedFisLow = Lo(phys + l.Fis), port->ReceivedFisHigh = Hi(phys + l.Fis);
    port->pLastD2H = reinterpret_cast<FIS_REG_D2H*>(port->pReceivedFis + AHCI_RFIS_D2H);
    if (dump) {
      // Every port's polled commands go through the one bounce buffer.
      port->pDataBuffer = bounce;
      port->DataBufferLow = Lo(bouncePhys), port->DataBufferHigh = Hi(bouncePhys);
      port->DataBufferBytes = TV_AHCI_BOUNCE_BYTES;
    } else {
      port->pDataBuffer = block + l.Data;
      port->DataBufferLow = Lo(phys + l.Data), port->DataBufferHigh = Hi(phys + l.Data);
      port->DataBufferBytes = TV_AHCI_DATA_BUFFER_BYTES;
    }
    port->pWorkAreas = block + l.Work;

    TV_HW_AHCI_SlotTable* table = p->pSlotTable[i];
    memset(table, 0, sizeof(*table));
    table->Count = n;
    for (uint32_t s = 0; s < n; s++) {
      TV_HW_AHCI_Slot* slot = &table->Slots[s];
      // A marker for a free slot, not an address, so it must be compared and not dereferenced.
      slot->pIoc = reinterpret_cast<TV_IOC*>(static_cast<uintptr_t>(TV_AHCI_SLOT_FREE_MARKER));
      slot->pCommandTable = port->pCommandTables + s * AHCI_COMMAND_TABLE_BYTES;
      // Plain arithmetic is enough here, because the whole run up to the work areas was found to
      // be physically contiguous.
      slot->CommandTablePhys = phys + l.Tables + s * AHCI_COMMAND_TABLE_BYTES;
      slot->pWorkArea = port->pWorkAreas + s * TV_AHCI_WORK_AREA_BYTES;
      slot->Number = static_cast<uint8_t>(s);
      slot->PrdFormat = TV_AHCI_PRD_FORMAT_AHCI;
    }
    // The stack hands out low slot numbers first.
    for (uint32_t s = n; s-- > 0;) table->FreeStack[table->FreeTop++] = static_cast<uint8_t>(s);
    table->Polled.PrdFormat = TV_AHCI_PRD_FORMAT_AHCI;
    carved++;
  }
  if (!dump) {
    uint8_t* fw = RoundUp(at, 1024);
    uint32_t got = 0;
    uint64_t phys = PhysicalRun(fw, kFirmwareBufferBytes, &got);
    p->pFirmwareBuffer = fw;
    // A zero here is the sign that the buffer cannot be used; pFirmwareBuffer is set either way.
    p->FirmwareBufferPhys = (got >= kFirmwareBufferBytes && Reachable(p, phys, kFirmwareBufferBytes)) ? phys : 0;
    // The firmware update fills the buffer through the controller record.
    if (p->Config.ControllerRecord) p->Config.ControllerRecord->FirmwareBuffer = p->FirmwareBufferPhys ? fw : nullptr;
  }
  // A port without memory stays out of use; the others work.
  p->Carved = carved != 0;
  return p->Carved;
}

// ---- Interrupt masking ---------------------------------------------------------------------------

namespace {

// PxIE of one port or of every implemented one (-1); GHC.IE follows when all are meant (enabling
// any port turns it on).
void SetInterrupts(void* priv, int32_t port, bool on) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p) return;
  // Read once and reused for the write at the end, so a vanished controller is caught before any
  // port is touched.
  uint32_t ghc = TV_AhciRead(p, AHCI_GHC);
  if (ghc == kAllOnes) {
    TV_AhciGlobalPciError(p, __LINE__);
    return;
  }
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if ((port >= 0 && static_cast<uint32_t>(port) != i) || !TV_AhciImplemented(p, i)) continue;
    // The port masks are set before GHC.IE goes on. FlagWord mirrors the result, so other code can
    // tell the state without a register read.
    TV_AhciPortWrite(&p->Ports[i], AHCI_PxIE, on ? AHCI_PORT_INTERRUPTS : 0);
    p->Ports[i].FlagWord = on ? p->Ports[i].FlagWord | TV_AHCI_PF_INTERRUPTS_ON
                              : p->Ports[i].FlagWord & ~TV_AHCI_PF_INTERRUPTS_ON;
  }
  if (on)
    TV_AhciWrite(p, AHCI_GHC, ghc | AHCI_GHC_IE);
  else if (port < 0)
    TV_AhciWrite(p, AHCI_GHC, ghc & ~AHCI_GHC_IE);
}

}  // namespace

void TV_HW_AHCI_EnableInterrupts(void* priv, int32_t port) { SetInterrupts(priv, port, true); }

void TV_HW_AHCI_DisableInterrupts(void* priv, int32_t port) { SetInterrupts(priv, port, false); }

// Tells whether the interrupt belongs to this controller: 1 claims it, 0 leaves it to others
// sharing the line. It acknowledges nothing; the summary is only saved.
uint32_t TV_HW_AHCI_IsrCheck(void* priv, uint32_t) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || !p->pHba) return 0;
  uint32_t is = TV_AhciRead(p, AHCI_IS);
  if (is == kAllOnes) return 0;  // gone: the time-out check finds its commands
  p->SavedInterruptStatus = is;
  // Only ports in use count: one whose registers are gone would claim forever.
  uint32_t live = 0;
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++)
    if (TV_AhciImplemented(p, i)) live |= 1u << i;
  // With ports 0 and 1 in use live is 0x3, so an IS of 0x4 does not claim the interrupt here.
  if (is & live) return 1;
  if (TV_HW_CMN_PrimaryVendor == TV_HW_SECOND_VENDOR && p->ImplementedPorts == 0) return 0;
  // Second chance for a port that has an event pending although its summary bit is not set. Only
  // causes that the driver enables count.
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if (!TV_AhciImplemented(p, i)) continue;
    uint32_t pis = TV_AhciPortRead(&p->Ports[i], AHCI_PxIS);
    if (pis != kAllOnes && (pis & AHCI_PORT_INTERRUPTS)) return 1;
  }
  return 0;
}

// ---- Fatal paths ---------------------------------------------------------------------------------

void TV_AhciGlobalPciError(TV_HW_AHCI_ControllerPrivate* p, uint32_t line) {
  // An all-ones read inside the removal below would otherwise lead back here without end.
  if (gInGlobalError) return;
  gInGlobalError = true;
  TV_AHCI_PRINT("%s: Ctlr %d - GLOBAL PCI ERROR DETECTED AT LINE %d - KILL ALL PORTS!\n", "TV_HW_AHCI",
           TV_AhciControllerIndex(p), line);
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    // Set before the drive is removed, so code reached from that call already finds the port
    // empty.
    p->PortState[i] = TV_AHCI_PORT_EMPTY;
    TV_HW_CMN_SataDriveRemoved(p, i);
    p->NcqMask[i] = 0;
    p->Ports[i].LedState = 0;
    memset(&p->Queues[i], 0, sizeof(p->Queues[i]));
  }
  gInGlobalError = false;
}

void TV_AhciPortFatal(TV_HW_AHCI_PortRecord* port, const char* routine, uint32_t line) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  // Logged first, while the registers still show the state at the failure; the write to CMD below
  // would change it.
  TV_AhciLogRegisters(port);
  const uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (cmd == kAllOnes)
    port->FlagWord |= TV_AHCI_PF_GONE;
  else if (cmd & AHCI_PxCMD_ST)
    // Stopping the engine drops the slots still issued: a disk that comes back to the port would
    // otherwise run them from buffers that their requests, failed here, no longer own. The port's
    // next start runs the engine again.
    TV_AhciPortWrite(port, AHCI_PxCMD, cmd & ~AHCI_PxCMD_ST);
  TV_AHCI_PRINT("%s: Ctlr %d/Port %d - FATAL ERROR DETECTED AT LINE %d - KILL PORT!\n", routine,
           TV_AhciControllerIndex(p), port->Number, line);
  TV_HW_CMN_SataDriveRemoved(p, port->Number);
  p->NcqMask[port->Number] = 0;
  port->IssuedMask = 0;
  memset(&p->Queues[port->Number], 0, sizeof(p->Queues[port->Number]));
  // A port that still answers gets its interrupts back. One just marked as gone is skipped and
  // only GHC.IE is written; if GHC reads all ones too, this grows into TV_AhciGlobalPciError.
  TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(port->Number));
}

void TV_HW_AHCI_PortRemoved(TV_HW_CommonCtrlInfo* controller, uint32_t port, TV_HW_PhysicalDrive*) {
  TV_HW_AHCI_ControllerPrivate* p = controller ? TV_AhciPrivate(controller->pControllerPrivate) : nullptr;
  if (!p || port >= TV_AHCI_PORTS) return;
  TV_HW_AHCI_PortRecord* r = &p->Ports[port];
  // Resets the software state only and touches no register, so it also works after the hardware
  // has vanished.
  p->PortState[port] = TV_AHCI_PORT_EMPTY;
  p->PolledCountdown[port] = 0;
  p->InFlight[port] = 0;
  p->NcqMask[port] = 0;
  memset(p->CapWords[port], 0, sizeof(p->CapWords[port]));
  r->IssuedMask = 0;
  r->DeviceFlags = 0;
  r->DriveId = 0;
  r->Capacity = 0;
  r->NonQueuedCount = 0;
  r->NonQueuedInProgress = 0;
  // The flags for missing memory, missing registers and enabled interrupts stay, since they
  // describe the port and not the drive that left.
  r->FlagWord &= ~(TV_AHCI_PF_LINK_UP | TV_AHCI_PF_RESTART_PENDING);
}

uint32_t TV_HW_AHCI_PortState(void* priv, uint32_t port) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  return (p && port < TV_AHCI_PORTS) ? p->PortState[port] : 0;
}

uint32_t TV_HW_AHCI_CapabilityWord(void* priv, uint32_t port, uint32_t word) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  return (p && port < TV_AHCI_PORTS && word < 2) ? p->CapWords[port][word] : 0;
}

const uint8_t* TV_HW_AHCI_SmartThresholds(void* priv, uint32_t port) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  // Points into the private area and is not a copy, so the content changes with it. Null for a bad
  // handle or port.
  return (p && port < TV_AHCI_PORTS) ? p->SmartThresholds[port] : nullptr;
}

uint32_t TV_HW_AHCI_LogSectors(void* priv, uint32_t port, uint32_t log) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  const TV_HW_AHCI_PortRecord* r = p && port < TV_AHCI_PORTS ? &p->Ports[port] : nullptr;
  // The limit is a size in bytes, so it equals the number of entries only as long as LogSectors
  // holds single bytes.
  return r && log < sizeof r->LogSectors ? r->LogSectors[log] : 0;
}

uint32_t TV_HW_AHCI_PortCount(void* priv) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  return p ? p->PortCount : 0;
}
