// Port bring-up and drive set-up: all ports of a controller are reset and checked for a link
// together, then brought up (in parallel work items during the passive-level start), identified
// and configured; the port record keeps the drive's identity, from which the device list fills
// the controller's device records. Reconnects after hot plug or failed commands take the same
// steps. Every ATA command here is a polled command through the port's reserved slot.
#include <cstring>

#include "ahci_private.h"
#include "storport/storport.h"

namespace {

// A controller that has dropped off the bus answers register reads with all ones, so this value is
// checked before bits of a register are trusted.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr ULONG kBringupTag = 0x73417441;  // "AtAs"
constexpr uint32_t kBringupListBytes = 72;
constexpr uint32_t kIdentifyMs = 3000;

// The list the bring-up work items take their ports from.
struct BringupList {
  TV_HW_AHCI_ControllerPrivate* p;
  uint32_t Controller;
  uint32_t Count;
  // Ports are handed out through this counter and finished items are counted in Done; both are
  // changed with interlocked operations because several items run at once.
  volatile LONG Next;
  volatile LONG Done;
  uint8_t Ports[TV_AHCI_PORTS];
  // Kept beside Ports under the same index, so that an item can find its port and the starter can
  // free the items afterwards.
  void* Items[TV_AHCI_PORTS];
};
static_assert(sizeof(BringupList) >= kBringupListBytes);

bool Bit(uint16_t word, unsigned bit) { return (word >> bit) & 1u; }

void SetFlag(uint32_t* flags, uint32_t bit, bool on) { *flags = on ? (*flags | bit) : (*flags & ~bit); }

// Fills a fixed-width field without a terminator: "ATA" in an 8-byte field becomes the three
// letters and five spaces, and longer text is cut at size.
void PadText(char* out, size_t size, const char* text) {
  memset(out, ' ', size);
  size_t n = strlen(text);
  memcpy(out, text, n < size ? n : size);
}

// The global table is preferred; the record from the configuration serves when the index is out of
// range or the table entry is still empty.
TV_HW_CommonCtrlInfo* ControllerOf(TV_HW_AHCI_ControllerPrivate* p) {
  uint32_t i = TV_AhciControllerIndex(p);
  if (i < TV_HW_MAX_CONTROLLERS && TV_AllControllerInfo[i]) return TV_AllControllerInfo[i];
  return p->Config.ControllerRecord;
}

// Device records are indexed by port number. The result is null when the controller has no record,
// so callers test it before writing.
TV_HW_DeviceRecord* DeviceRecordOf(TV_HW_AHCI_PortRecord* port) {
  TV_HW_CommonCtrlInfo* c = ControllerOf(port->pPrivate);
  return c ? &c->Devices[port->Number] : nullptr;
}

// Matches on controller index and port number, skipping entries without a device. Null means that
// no drive-table entry exists for this port.
TV_HW_PhysicalDrive* DriveEntryOf(TV_HW_AHCI_PortRecord* port) {
  uint32_t controller = TV_AhciControllerIndex(port->pPrivate);
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount && i < TV_HW_MAX_DRIVES; i++) {
    TV_HW_PhysicalDrive* e = &TV_HW_CMN_PhysicalDriveTable[i];
    if (e->ControllerIndex == controller && e->Device && e->Device->Port == port->Number) return e;
  }
  return nullptr;
}

uint32_t SetFeatures(TV_HW_AHCI_PortRecord* port, uint8_t feature, uint8_t count, uint8_t l0 = 0, uint8_t l1 = 0,
                     uint8_t l2 = 0) {
  return TV_AhciNonDataCommand(port, feature, count, l0, l1, l2);
}

uint32_t Smart(TV_HW_AHCI_PortRecord* port, uint8_t feature, uint8_t count, uint8_t lbaLow, uint16_t sectors) {
  // The SMART command is accepted only with its fixed signature in the middle and high LBA bytes;
  // the low byte is left for a log address or subcommand.
  uint64_t lba = lbaLow | static_cast<uint64_t>(SMART_LBA_MID) << 8 | static_cast<uint64_t>(SMART_LBA_HIGH) << 16;
  // Zero sectors selects a command without data, which passes count on and waits ten times longer
  // during the passive-level start. With data, the sector count takes the place of count, and the
  // data is found in pDataBuffer.
  if (sectors == 0)
    return TV_AhciDataCommand(port, ATA_SMART, feature, count, lba, ATA_DEVICE_LBA, 0,
                              TV_AhciPassiveStart() ? 100000 : 10000, false);
  return TV_AhciPolledData(port, ATA_SMART, feature, sectors, lba, ATA_DEVICE_LBA);
}

// Step 5 of the set-up: NCQ needs these SATA features in these states.
bool PrepareNcq(TV_HW_AHCI_PortRecord* port, const uint16_t* w) {
  // IDENTIFY word 78 tells which SATA features the drive supports and word 79 which are on. A
  // command goes out only where the state differs: with 0x14 supported and 0x04 enabled, bit 2 is
  // switched off and bit 4 is switched on.
  const uint16_t supported = w[78], enabled = w[79];
  // Results are gathered with &=, which does not short-circuit, so the remaining features are
  // still set after one fails. A single failure is enough to make the caller leave NCQ off.
  bool ok = true;
  if (Bit(supported, 2) && Bit(enabled, 2))
    ok &= SetFeatures(port, SETF_DISABLE_SATA_FEATURE, SATA_FEATURE_DMA_SETUP_AUTO) == TV_STATUS_SUCCESS;
  if (Bit(supported, 4) && !Bit(enabled, 4))
    ok &= SetFeatures(port, SETF_ENABLE_SATA_FEATURE, SATA_FEATURE_IN_ORDER) == TV_STATUS_SUCCESS;
  if (Bit(supported, 1) && Bit(enabled, 1))
    ok &= SetFeatures(port, SETF_DISABLE_SATA_FEATURE, SATA_FEATURE_NONZERO_OFFSETS) == TV_STATUS_SUCCESS;
  // Bit 7 of word 119 reports the extended power conditions feature set and bit 7 of word 120 that
  // it is enabled, so it is enabled first when needed and then configured.
  if (Bit(w[119], 7)) {
    if (!Bit(w[120], 7)) ok &= SetFeatures(port, SETF_EPC, 4) == TV_STATUS_SUCCESS;
    ok &= SetFeatures(port, SETF_EPC, 0x83, 0x22, 0x28, 0x23) == TV_STATUS_SUCCESS;
  }
  if (Bit(supported, 3) && Bit(enabled, 3))
    ok &= SetFeatures(port, SETF_DISABLE_SATA_FEATURE, SATA_FEATURE_DIPM) == TV_STATUS_SUCCESS;
  return ok;
}

void TransferMode(TV_HW_AHCI_PortRecord* port, const uint16_t* w) {
  // Drives behind controllers with this vendor ID keep the transfer mode they already have.
  if (port->pPrivate->Config.VendorId == 0x1002) return;
  // Bit 1 of word 53 declares word 64 valid, and bit 2 does the same for word 88; without them the
  // words may hold anything.
  if (Bit(w[53], 1)) {
    // The value combines 0x08, PIO with flow control, and the mode number: 0x0C is mode 4 and 0x0B
    // is mode 3. The higher mode wins.
    if (Bit(w[64], 1))
      SetFeatures(port, SETF_TRANSFER_MODE, 0x0C);
    else if (Bit(w[64], 0))
      SetFeatures(port, SETF_TRANSFER_MODE, 0x0B);
  }
  if (Bit(w[53], 2)) {
    // Tries Ultra DMA modes downwards until the drive accepts one: a highest mode of 6 sends 0x46,
    // then 0x45, down to 0x40. A negative highest mode sends nothing.
    for (int mode = TV_AhciHighestUdma(w[88]); mode >= 0; mode--)
      if (SetFeatures(port, SETF_TRANSFER_MODE, static_cast<uint8_t>(0x40 + mode)) == TV_STATUS_SUCCESS) break;
  }
}

void AcousticAndPower(TV_HW_AHCI_PortRecord* port, const uint16_t* w, uint32_t* cap0) {
  if (Bit(w[83], 9)) {
    *cap0 |= TV_AHCI_CAP0_AAM;
    // Word 94 carries the vendor's recommended acoustic level in its high byte and the current one
    // in its low byte. 0x80FE therefore changes 0xFE to 0x80, while 0x8080 needs no command.
    const uint8_t recommended = static_cast<uint8_t>(w[94] >> 8), current = static_cast<uint8_t>(w[94]);
    if (Bit(w[86], 9)) {
      *cap0 |= TV_AHCI_CAP0_AAM_MANAGED;
      if (recommended == 0)
        SetFeatures(port, SETF_SET_AAM, 0x80);
      else if (current != recommended)
        SetFeatures(port, SETF_SET_AAM, recommended);
    }
  }
  if (Bit(w[83], 3)) {
    *cap0 |= TV_AHCI_CAP0_APM;
    if (Bit(w[86], 3)) {
      *cap0 |= TV_AHCI_CAP0_APM_ON;
      // APM levels below 128 let the drive spin down by itself. 0x80 is the lowest level that does
      // not, so lower settings are raised and higher ones are left alone.
      if ((w[91] & 0xFF) < 128) SetFeatures(port, SETF_ENABLE_APM, 0x80);
    }
  }
}

// SCT error recovery control: reads give up after 10 seconds.
void ErrorRecoveryControl(TV_HW_AHCI_PortRecord* port) {
  memset(port->pDataBuffer, 0, ATA_SECTOR_BYTES);
  // The words are the action code (error recovery control), the function (set), the selection
  // (read timer) and the value in units of 100 ms: 100 x 100 ms = 10 s.
  const uint16_t sct[4] = {3, 1, 1, 100};
  memcpy(port->pDataBuffer, sct, sizeof(sct));
  Smart(port, SMART_WRITE_LOG, 1, ATA_LOG_SCT_COMMAND, 1);
}

// Step 11. Returns false when the set-up must stop (the port was reconnected without link).
bool SmartSetup(TV_HW_AHCI_PortRecord* port, const uint16_t* w, uint32_t* cap0, uint32_t* cap1) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  const uint32_t n = port->Number;
  TV_HW_DeviceRecord* record = DeviceRecordOf(port);
  // The old prediction is dropped before anything is asked, so a drive without SMART does not
  // inherit the mark of an earlier one.
  if (record) record->PredictedFailure = 0;
  *cap1 &= ~TV_AHCI_CAP1_PREDICTED_FAILURE;
  if (!(*cap0 & TV_AHCI_CAP0_SMART)) return true;
  // A failed or timed-out command may leave the port stuck, so the port is reconnected. The set-up
  // goes on only if the link flag is set afterwards.
  auto reconnect = [&]() {
    TV_HW_AHCI_ReconnectAndReInitPort(p, n);
    return (port->FlagWord & TV_AHCI_PF_LINK_UP) != 0;
  };
  // Cleared here so that the checks below see only time-outs of this set-up's own commands.
  port->PolledTimedOut = 0;
  if (Smart(port, SMART_ENABLE_OPERATIONS, 0, 0, 0) != TV_STATUS_SUCCESS) return reconnect();
  *cap1 |= TV_AHCI_CAP1_SMART;
  bool tripped = false;
  // RETURN STATUS moves no data. The drive answers in the LBA middle and high bytes of its D2H
  // FIS, which change from the SMART signature to a second pair when a threshold has been
  // exceeded.
  if (Smart(port, SMART_RETURN_STATUS, 0, 0, 0) == TV_STATUS_SUCCESS && port->pLastD2H)
    tripped = port->pLastD2H->Lba1 == SMART_TRIPPED_LBA_MID && port->pLastD2H->Lba2 == SMART_TRIPPED_LBA_HIGH;
  if (port->PolledTimedOut) return reconnect();
  *cap1 |= TV_AHCI_CAP1_SMART_ON | (Bit(w[84], 0) ? TV_AHCI_CAP1_ERROR_LOG : 0) |
           (Bit(w[84], 1) ? TV_AHCI_CAP1_SELF_TEST : 0);
  // A drive that refused autosave once is not asked again while the flag stays set. The refusal
  // also clears the whole capability word gathered so far.
  if (!port->AutosaveFailed) {
    if (Smart(port, SMART_ATTRIBUTE_AUTOSAVE, SMART_AUTOSAVE_ENABLE, 0, 0) != TV_STATUS_SUCCESS) {
      port->AutosaveFailed = 1;
      *cap1 = 0;
    }
    if (port->PolledTimedOut) return reconnect();
  }
  if (Bit(w[84], 5)) {
    *cap1 |= TV_AHCI_CAP1_GPL;
    // The thresholds stay for the attribute merge of the SMART data subcommand.
    memset(p->SmartThresholds[n], 0, TV_AHCI_SMART_BYTES);
    if (Smart(port, SMART_READ_THRESHOLDS, 0, 0, 1) == TV_STATUS_SUCCESS)
      memcpy(p->SmartThresholds[n], port->pDataBuffer, TV_AHCI_SMART_BYTES);
    if (Smart(port, SMART_READ_DATA, 0, 0, 1) == TV_STATUS_SUCCESS) {
      memcpy(p->SmartData[n], port->pDataBuffer, TV_AHCI_SMART_BYTES);
      // Byte 367 of the SMART data is the offline data collection capability.
      const uint8_t offline = port->pDataBuffer[367];
      *cap1 |= TV_AHCI_CAP1_SMART_DATA;
      // Translates capability bits into this driver's flags. 0x5B has bits 0, 1, 3, 4 and 6 set
      // and gives 0x80 | 0x800 | 0x100 | 0x400 = 0xD80; bit 4 has no entry and is ignored.
      static const struct {
        unsigned Bit;
        uint32_t Cap;
      } kOffline[] = {{0, 0x80}, {3, 0x100}, {5, 0x200}, {6, 0x400}, {1, 0x800}, {2, 0x10000}};
      for (const auto& o : kOffline)
        if ((offline >> o.Bit) & 1) *cap1 |= o.Cap;
      // The flag is set before the read, so the directory is requested once and a failed read is
      // not repeated at later set-ups.
      if (!port->LogDirectoryRead) {
        port->LogDirectoryRead = 1;
        // The first word of the directory is its version, low byte first; the counts are used only
        // for version 1.
        if (Smart(port, SMART_READ_LOG, 1, ATA_LOG_DIRECTORY, 1) == TV_STATUS_SUCCESS &&
            (port->pDataBuffer[0] | port->pDataBuffer[1] << 8) == 1) {
          *cap1 |= TV_AHCI_CAP1_LOG_DIRECTORY;
          if (TV_HW_PhysicalDrive* entry = DriveEntryOf(port)) memcpy(entry->WorkArea, port->pDataBuffer, 256);
          // The port keeps the counts: drive-table entries are made afresh at every rescan.
          for (uint32_t log = 0; log < sizeof port->LogSectors; log++) port->LogSectors[log] = port->pDataBuffer[2 * log];
        }
      }
    }
    if (port->PolledTimedOut) return reconnect();
  }
  // Applied last from the local variable, because a refused autosave above sets the capability
  // word to 0 and would erase the bit.
  if (tripped) {
    *cap1 |= TV_AHCI_CAP1_PREDICTED_FAILURE;
    if (record) record->PredictedFailure = 1;
    TV_HW_CMN_PostEvent(TV_AHCI_EVENT_PREDICTED_FAILURE, TV_AhciControllerIndex(p), n, 0);
  }
  return true;
}

// The bring-up of one port as a work item or in the caller: then the set-up when the drive is not
// busy any more (else the timer finishes it).
void BringUp(TV_HW_AHCI_PortRecord* port) {
  TV_HW_AHCI_InitAndSpinup(port);
  // Any other state means that the bring-up stopped on the way, and the data buffer then holds no
  // identity to set up from.
  if (port->pPrivate->PortState[port->Number] != TV_AHCI_PORT_IDENTIFIED) return;
  uint32_t tfd = TV_AhciPortRead(port, AHCI_PxTFD);
  if (tfd != kAllOnes && !(tfd & AHCI_PxTFD_STS_BSY)) TV_AhciDriveSetup(port);
}

void BringupWorkItem(PVOID, PVOID context, PVOID workItem) {
  auto* list = static_cast<BringupList*>(context);
  TV_HW_AHCI_ControllerPrivate* p = list->p;
  // InterlockedIncrement returns the new value, so the first item to run gets index 0. Ports
  // therefore go out in order of arrival, whichever item was queued for them.
  LONG index = InterlockedIncrement(&list->Next) - 1;
  uint32_t port = TV_AHCI_PORTS;
  if (index >= 0 && static_cast<uint32_t>(index) < list->Count) port = list->Ports[index];
  for (uint32_t i = 0; port == TV_AHCI_PORTS && i < list->Count; i++)
    if (list->Items[i] == workItem) port = list->Ports[i];
  if (port < TV_AHCI_PORTS) {
    TV_AHCI_PRINT("TV_HW_AHCI_StartAllPorts: Ctlr %d/Port %d comes up in a work item on processor %d\n",
                  list->Controller, port, KeGetCurrentProcessorNumber());
    BringUp(&p->Ports[port]);
  }
  // Counted even when no port was found, since the starter waits for Done to reach Count.
  InterlockedIncrement(&list->Done);
}

// Adds up the processors of all groups. When the groups cannot be read it answers 1, which sends
// the caller down the sequential path.
uint32_t ActiveProcessors(void* extension) {
  USHORT groups = 0;
  if (StorPortGetActiveGroupCount(extension, &groups) != STOR_STATUS_SUCCESS || groups == 0) return 1;
  uint32_t count = 0;
  for (USHORT g = 0; g < groups; g++) {
    KAFFINITY mask = 0;
    if (StorPortGetGroupAffinity(extension, g, &mask) == STOR_STATUS_SUCCESS) count += __builtin_popcountll(mask);
  }
  return count;
}

// Runs the bring-up of the listed ports in parallel work items and marks the ports it took; a
// port whose work item cannot be had or queued is left to the caller.
void BringUpInWorkItems(TV_HW_AHCI_ControllerPrivate* p, const uint8_t* ports, uint32_t count, bool* handled) {
  void* extension = p->Config.AdapterExtension;
  BringupList* list = nullptr;
  if (StorPortAllocatePool(extension, sizeof(BringupList), kBringupTag, reinterpret_cast<PVOID*>(&list)) !=
          STOR_STATUS_SUCCESS ||
      !list)
    return;
  memset(list, 0, sizeof(*list));
  list->p = p;
  list->Controller = TV_AhciControllerIndex(p);
  // The items run once the starter stalls, so the list holds exactly the queued ports by then.
  for (uint32_t i = 0; i < count; i++) {
    void* item = nullptr;
    // The port's entry in handled stays false, so the caller brings this port up itself.
    if (StorPortInitializeWorkItem(extension, &item) != STOR_STATUS_SUCCESS || !item) continue;
    list->Ports[list->Count] = ports[i];
    list->Items[list->Count] = item;
    if (StorPortQueueWorkItem(extension, BringupWorkItem, item, list) != STOR_STATUS_SUCCESS) {
      // Count has not moved yet, so the next port reuses this entry of both arrays.
      StorPortFreeWorkItem(extension, item);
      continue;
    }
    list->Count++;
    handled[i] = true;
  }
  // The bound only guards against a work item that never runs.
  for (uint64_t waited = 0; static_cast<uint32_t>(list->Done) < list->Count && waited < 600ull * 1000000;
       waited += 500)
    StorPortStallExecution(500);
  for (uint32_t i = 0; i < list->Count; i++) StorPortFreeWorkItem(extension, list->Items[i]);
  StorPortFreePool(extension, list);
}

}  // namespace

// ---- Start of all ports ----------------------------------------------------------------------------

void TV_AhciStartAllPorts(TV_HW_AHCI_ControllerPrivate* p) {
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if (!TV_AhciImplemented(p, i)) continue;
    TV_HW_AHCI_PortRecord* port = &p->Ports[i];
    // The command engine must be stopped before DET is changed, as AHCI allows a COMRESET only
    // while ST is clear.
    TV_HW_AHCI_StopAHCI(port);
    uint32_t sctl = TV_AhciPortRead(port, AHCI_PxSCTL);
    // Only the DET field is replaced; the speed and power management limits in the register stay
    // as they were. The reset is asserted on all ports first, so that one stall serves them all.
    TV_AhciPortWrite(port, AHCI_PxSCTL, (sctl & ~AHCI_PxSCTL_DET_MASK) | AHCI_PxSCTL_DET_COMRESET);
  }
  TV_AhciStall(100);
  uint8_t found[TV_AHCI_PORTS];
  uint32_t count = 0;
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if (!TV_AhciImplemented(p, i)) continue;
    TV_HW_AHCI_PortRecord* port = &p->Ports[i];
    TV_AhciPortWrite(port, AHCI_PxSCTL, TV_AhciPortRead(port, AHCI_PxSCTL) & ~AHCI_PxSCTL_DET_MASK);
    // Tells the drive set-up to accept whatever identity answers as new instead of comparing it
    // with the stored one.
    port->FlagWord |= TV_AHCI_PF_RESET_REQUESTED;
  }
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if (!TV_AhciImplemented(p, i)) continue;
    if (TV_AhciLinkCheck(&p->Ports[i])) {
      p->PortState[i] = TV_AHCI_PORT_LINK_FOUND;
      // Ports with a link are packed to the front: links on ports 1 and 4 give found = {1, 4} and
      // count = 2.
      found[count++] = static_cast<uint8_t>(i);
    } else {
      p->PortState[i] = TV_AHCI_PORT_EMPTY;
    }
  }
  bool handled[TV_AHCI_PORTS] = {};
  // Work items gain time only with a second processor, and they are used only during the
  // passive-level start. Otherwise handled stays all false and the loop below does every port in
  // turn.
  if (count && TV_AhciPassiveStart() && ActiveProcessors(p->Config.AdapterExtension) > 1)
    BringUpInWorkItems(p, found, count, handled);
  for (uint32_t i = 0; i < count; i++)
    if (!handled[i]) BringUp(&p->Ports[found[i]]);
}

// ---- Per-port bring-up -------------------------------------------------------------------------------

void TV_HW_AHCI_InitAndSpinup(TV_HW_AHCI_PortRecord* port) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  const uint32_t n = port->Number;
  p->PortState[n] = TV_AHCI_PORT_INIT;
  // The hard reset is tried only when the link is down.
  if (!TV_AhciLinkUp(port) && !TV_HW_AHCI_HardReset(port)) return;  // the reset took the fatal path
  uint32_t ssts = TV_AhciPortRead(port, AHCI_PxSSTS);
  uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (ssts == kAllOnes || cmd == kAllOnes) {
    TV_AhciPortFatal(port, "TV_HW_AHCI_InitAndSpinup", 3816);
    return;
  }
  // The speed and external flags describe the present link, so they are cleared before being
  // derived again; a reconnect may settle on another speed.
  port->DeviceFlags &= ~(TV_AHCI_DEV_GEN1 | TV_AHCI_DEV_GEN2 | TV_AHCI_DEV_GEN3 | TV_AHCI_DEV_EXTERNAL);
  static const uint32_t kSpeed[] = {0, TV_AHCI_DEV_GEN1, TV_AHCI_DEV_GEN2, TV_AHCI_DEV_GEN3};
  uint32_t spd = (ssts >> AHCI_PxSSTS_SPD_SHIFT) & AHCI_PxSSTS_SPD_MASK;
  // A speed of 1, 2 or 3 selects its generation flag. 0 adds nothing, and larger values would fall
  // outside the table.
  if (spd < 4) port->DeviceFlags |= kSpeed[spd];
  if (cmd & AHCI_PxCMD_ESP) port->DeviceFlags |= TV_AHCI_DEV_EXTERNAL;
  if (!TV_HW_AHCI_RestartAHCI(port)) return;
  if (!TV_AhciIdentify(port, kIdentifyMs)) {
    // One hard reset and one more try are given to a silent drive before the port is declared
    // failed.
    if (!TV_HW_AHCI_HardReset(port)) return;
    if (!TV_AhciIdentify(port, kIdentifyMs)) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_InitAndSpinup", 3816);
      return;
    }
  }
  TV_AhciIdentity id;
  TV_AhciParseIdentify(reinterpret_cast<const uint16_t*>(port->pDataBuffer), &id);
  if (id.NeedsSpinupFeature || id.Incomplete) {
    // The drive wants another look once it has spun up: the engine starts over.
    port->SpinupRestarts++;
    if (TV_HW_AHCI_StopAHCI(port)) TV_HW_AHCI_RestartAHCI(port);
  }
  // Moves on only from the state set at the top, so a state that a failed restart may have left
  // behind is not overwritten.
  if (p->PortState[n] == TV_AHCI_PORT_INIT) p->PortState[n] = TV_AHCI_PORT_IDENTIFIED;
}

// On success returns 1 with the 512 identify bytes in pDataBuffer, the device flags updated and
// the link flag set. On failure returns 0 and leaves the link flag alone.
uint32_t TV_AhciIdentify(TV_HW_AHCI_PortRecord* port, uint32_t timeoutMs) {
  uint32_t& flags = port->DeviceFlags;
  if (!(flags & TV_AHCI_DEV_KNOWN_MASK))
    flags |= TV_AHCI_DEV_DEFAULTS;
  else
    flags = (flags | TV_AHCI_DEV_DEFAULT) & ~TV_AHCI_DEV_SMART_ONE_SECTOR;
  bool done = false;
  for (uint32_t attempt = 0; attempt < 2 && !done; attempt++) {
    TV_AhciWaitNotBusy(port, 1000000, 1);
    // Read again for each attempt, because the signature decides between the two identify commands
    // and may arrive only when the drive is no longer busy.
    uint32_t sig = TV_AhciPortRead(port, AHCI_PxSIG);
    const bool packet = sig != kAllOnes && (sig >> 16) == AHCI_SIG_ATAPI_HIGH;
    SetFlag(&flags, TV_AHCI_DEV_PACKET | TV_AHCI_DEV_ATAPI, packet);
    if (packet) flags &= ~TV_AHCI_DEV_SMART_ONE_SECTOR;
    done = TV_AhciDataCommand(port, packet ? ATA_IDENTIFY_PACKET_DEVICE : ATA_IDENTIFY_DEVICE, 0, 0, 0,
                              packet ? 0 : ATA_DEVICE_LBA, ATA_SECTOR_BYTES, timeoutMs, false) == TV_STATUS_SUCCESS;
  }
  if (!done) return 0;
  port->FlagWord |= TV_AHCI_PF_LINK_UP;
  const uint16_t* w = reinterpret_cast<const uint16_t*>(port->pDataBuffer);
  // 0x5000 in word 106 means that the word is valid and the logical sector is longer than 256
  // words; words 117 and 118 give its length in words, 2048 x 2 = 4096 bytes. Drives that emulate
  // 512-byte sectors do not match.
  SetFlag(&flags, TV_AHCI_DEV_4K, w[106] == 0x5000 && w[117] == 2048 && w[118] == 0);
  if (flags & TV_AHCI_DEV_PACKET) {
    char serial[24];
    // Packet devices get a made-up serial from the port number, such as "ATAPIport03" for port 3,
    // padded with spaces to the field's width.
    KeFormatString(serial, sizeof(serial), "ATAPIport%02d", port->Number);
    PadText(port->IdentifySerial, sizeof(port->IdentifySerial), serial);
    flags &= ~TV_AHCI_DEV_NONROTATING;
  } else {
    // Words 10 to 19 hold the 20 characters of the serial number.
    TV_AhciIdentifyText(w, 10, 10, port->IdentifySerial);
    SetFlag(&flags, TV_AHCI_DEV_NONROTATING, w[217] == 1);
  }
  return 1;
}

// ---- Drive set-up ----------------------------------------------------------------------------------

void TV_AhciDriveSetup(TV_HW_AHCI_PortRecord* port) {
  // Expects a fresh identify sector in pDataBuffer. The outcome is the port state: ready, changed
  // or empty, or whatever a reconnect on the way has left.
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  const uint32_t n = port->Number;
  uint16_t w[256];
  memcpy(w, port->pDataBuffer, sizeof(w));  // later commands reuse the buffer
  TV_AhciIdentity id;
  TV_AhciParseIdentify(w, &id);
  const bool packet = (port->DeviceFlags & TV_AHCI_DEV_PACKET) != 0;
  if (TV_HW_DeviceRecord* record = DeviceRecordOf(port)) {
    record->RotationRate = id.RotationRate;
    record->TrimFlags = id.TrimFlags;
    record->Is4K = id.Is4K ? 1 : 0;
    record->FormFactor = id.FormFactor;
  }
  const uint64_t lba28 = static_cast<uint64_t>(w[60]) | static_cast<uint64_t>(w[61]) << 16;
  // Words 60 and 61 give the 28-bit sector count. A disk reporting 2048 sectors or fewer, 1 MiB at
  // 512 bytes each, is treated as no drive; packet devices are exempt because they report no such
  // capacity.
  if (!id.Packet && lba28 <= 2048) {
    p->PortState[n] = TV_AHCI_PORT_EMPTY;
    port->FlagWord &= ~TV_AHCI_PF_LINK_UP;
    return;
  }
  char serial[20];
  memcpy(serial, port->IdentifySerial, sizeof(serial));
  // The first identity after a requested reset is stored. Later ones must match it in serial,
  // model and firmware, so that another drive on the same port is not used under the old identity.
  if (port->FlagWord & TV_AHCI_PF_RESET_REQUESTED) {
    port->FlagWord &= ~TV_AHCI_PF_RESET_REQUESTED;
    memcpy(port->Serial, serial, sizeof(port->Serial));
    memcpy(port->Model, id.Model, sizeof(port->Model));
    memcpy(port->Firmware, id.Firmware, sizeof(port->Firmware));
  } else if (memcmp(port->Serial, serial, sizeof(serial)) || memcmp(port->Model, id.Model, sizeof(id.Model)) ||
             memcmp(port->Firmware, id.Firmware, sizeof(id.Firmware))) {
    // The stored identity stays that of the old drive; the device list routine later accepts the
    // new one.
    p->PortState[n] = TV_AHCI_PORT_CHANGED;
    return;
  }
  uint32_t* cap = p->CapWords[n];
  uint32_t cap0 = cap[0], cap1 = cap[1];
  port->DriveId = TV_HW_CMN_SerialToDriveId(port->Serial);
  port->Capacity = id.Capacity;
  SetFlag(&cap0, TV_AHCI_CAP0_LBA48, id.Lba48);

  bool ncq = false;
  // NCQ is used only at the full depth of 32 and only if all the features it depends on could be
  // set.
  if (id.Ncq && id.QueueDepth == 32) ncq = PrepareNcq(port, w);
  SetFlag(&cap0, TV_AHCI_CAP0_NCQ, ncq);
  SetFlag(&port->DeviceFlags, TV_AHCI_DEV_NCQ, ncq);

  PadText(port->Vendor, sizeof(port->Vendor), packet ? "ATAPI" : "ATA");
  if (Bit(w[86], 2)) SetFeatures(port, SETF_0x81, 0);
  TransferMode(port, w);

  // Word 82 says what the drive supports and word 85 what is switched on, hence a pair of flags
  // for the write cache and another for look-ahead.
  SetFlag(&cap0, TV_AHCI_CAP0_WCACHE, Bit(w[82], 5));
  SetFlag(&cap0, TV_AHCI_CAP0_WCACHE_ON, Bit(w[85], 5));
  SetFlag(&cap0, TV_AHCI_CAP0_LOOKAHEAD, Bit(w[82], 6));
  SetFlag(&cap0, TV_AHCI_CAP0_LOOKAHEAD_ON, Bit(w[85], 6));
  SetFlag(&cap0, TV_AHCI_CAP0_SMART, Bit(w[82], 0));
  if (Bit(w[85], 8)) SetFeatures(port, SETF_0xDE, 0);
  // Bit 15 of word 86 declares words 119 and 120 valid, so it is tested together with the bit
  // taken from word 120.
  SetFlag(&cap0, TV_AHCI_CAP0_WRITE_UNC, Bit(w[86], 15) && Bit(w[120], 2));
  SetFlag(&cap0, TV_AHCI_CAP0_GEN3, Bit(w[76], 3));
  cap0 &= ~(TV_AHCI_CAP0_AAM | TV_AHCI_CAP0_AAM_MANAGED | TV_AHCI_CAP0_APM | TV_AHCI_CAP0_APM_ON);
  AcousticAndPower(port, w, &cap0);
  if (Bit(w[206], 3) && (cap0 & TV_AHCI_CAP0_SMART)) ErrorRecoveryControl(port);
  // Stored before the SMART set-up, which may return early; the flags found so far are then kept.
  cap[0] = cap0;
  if (!SmartSetup(port, w, &cap0, &cap1)) return;
  cap[0] = cap0;
  cap[1] = cap1;

  port->DeviceFlags &= ~TV_AHCI_DEV_OEM;
  // Identifies again because the commands above changed drive settings and reused the data buffer.
  if (!TV_AhciIdentify(port, kIdentifyMs)) {
    p->PortState[n] = TV_AHCI_PORT_EMPTY;
    port->FlagWord &= ~TV_AHCI_PF_LINK_UP;
    return;
  }
  p->PortState[n] = TV_AHCI_PORT_READY;
  if (ncq) {
    if (TV_AhciReadLogExt(port, ATA_LOG_OEM_QUALIFIED, 10000) && port->pDataBuffer[0] == 'w' &&
        port->pDataBuffer[1] == '0')
      port->DeviceFlags |= TV_AHCI_DEV_OEM;
    else
      TV_HW_CMN_PostEvent(TV_AHCI_EVENT_NOT_QUALIFIED, TV_AhciControllerIndex(p), n, 0);
  }
}

uint32_t TV_AhciReadLogExt(TV_HW_AHCI_PortRecord* port, uint8_t log, uint32_t timeoutMs) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  if (TV_AhciWaitNotBusy(port, 1000000, 10) &&
      TV_AhciDataCommand(port, ATA_READ_LOG_EXT, 0, 1, log, ATA_DEVICE_LBA, ATA_SECTOR_BYTES, timeoutMs, false) ==
          TV_STATUS_SUCCESS) {
    // Interrupt status bits are cleared by writing them back as ones, so what the polled command
    // left does not look like a new event.
    TV_AhciPortWrite(port, AHCI_PxIS, TV_AhciPortRead(port, AHCI_PxIS));
    p->PortState[port->Number] = TV_AHCI_PORT_READY;
    return 1;
  }
  // Any failure resets the port, so a stuck command does not block the reserved slot for the next
  // one.
  TV_HW_AHCI_HardReset(port);
  return 0;
}

// ---- Reconnect ---------------------------------------------------------------------------------------

void TV_HW_AHCI_ReconnectAndReInitPort(void* priv, uint32_t number) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || !TV_AhciImplemented(p, number)) return;
  TV_HW_AHCI_PortRecord* port = &p->Ports[number];
  p->PortState[number] = TV_AHCI_PORT_INIT;
  // The steps below poll the hardware; the port's interrupts stay off meanwhile and come back on
  // at the end.
  TV_HW_AHCI_DisableInterrupts(p, static_cast<int32_t>(number));
  uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (cmd == kAllOnes) {
    TV_AhciPortFatal(port, "TV_HW_AHCI_ReconnectAndReInitPort", 2119);
    return;
  }
  bool clean = true;
  // A port whose engine is started or still running must be reset first, because its link may not
  // be touched while commands are processed.
  if (cmd & (AHCI_PxCMD_ST | AHCI_PxCMD_CR | AHCI_PxCMD_FR)) {
    uint32_t r = TV_AhciPortReset(port);
    if (r == 4) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_ReconnectAndReInitPort", 2132);
      return;
    }
  }
  uint32_t serr = TV_AhciPortRead(port, AHCI_PxSERR);
  if (serr == kAllOnes) {
    TV_AhciPortFatal(port, "TV_HW_AHCI_ReconnectAndReInitPort", 2144);
    return;
  }
  if (serr & AHCI_PxSERR_LINK_TROUBLE) {
    // A link that reported trouble is limited to the lowest speed, and the error bits just read
    // are cleared by writing them back. Clearing clean then forces a link reset.
    TV_AhciPortWrite(port, AHCI_PxSCTL, AHCI_PxSCTL_SPD_GEN1);
    TV_AhciPortWrite(port, AHCI_PxSERR, serr & AHCI_PxSERR_LINK_TROUBLE);
    clean = false;
  }
  if (clean) {
    TV_HW_AHCI_InitAndSpinup(port);
  } else if (TV_AhciHardResetLink(port, false)) {
    TV_HW_AHCI_InitAndSpinup(port);
  } else {
    // No link: COMRESET is held until the timer releases it.
    uint32_t sctl = TV_AhciPortRead(port, AHCI_PxSCTL);
    TV_AhciPortWrite(port, AHCI_PxSCTL, (sctl & ~AHCI_PxSCTL_DET_MASK) | AHCI_PxSCTL_DET_COMRESET);
    p->PortState[number] = TV_AHCI_PORT_COMRESET_HELD;
    p->PolledCountdown[number] = 16;
  }
  TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(number));
}

void TV_HW_AHCI_FinishDriveSetup(void* priv, uint32_t number) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || !TV_AhciImplemented(p, number) || p->PortState[number] != TV_AHCI_PORT_IDENTIFIED) return;
  TV_HW_AHCI_PortRecord* port = &p->Ports[number];
  if (!TV_AhciWaitNotBusy(port, 100000, 100)) return;  // still spinning up: the next pass looks again
  TV_HW_AHCI_DisableInterrupts(p, static_cast<int32_t>(number));
  // The identity is read afresh, as the buffer may hold data from an earlier command or from
  // before the drive had spun up.
  if (!TV_AhciIdentify(port, kIdentifyMs)) {
    p->PortState[number] = TV_AHCI_PORT_EMPTY;
  } else {
    TV_AhciDriveSetup(port);
  }
  const uint32_t state = p->PortState[number];
  // A changed drive also goes on: the rescan requested below reaches the device list routine,
  // which takes the drive as new.
  if (state != TV_AHCI_PORT_READY && state != TV_AHCI_PORT_CHANGED) {
    p->PortState[number] = TV_AHCI_PORT_EMPTY;
    // Without a usable drive the busy slots are released for re-queueing; a port without a slot
    // table passes a count of 0.
    TV_FlushCommandQueue(p, number, 1, p->pSlotTable[number] ? p->pSlotTable[number]->Count : 0);
    TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(number));
    return;
  }
  TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(number));
  TV_HW_CMN_PostEvent(TV_AHCI_EVENT_READY, TV_AhciControllerIndex(p), number, 0);
  TV_HW_CMN_HwConfigChanged = 1;
  TV_HW_AHCI_StartAHCI(port);
}

// ---- Device list and queue start ---------------------------------------------------------------------

void TV_HW_AHCI_GetDeviceList(void* priv, TV_HW_DeviceRecord* devices, TV_HW_AttachmentRecord*) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || !devices) return;
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    TV_HW_DeviceRecord* d = &devices[i];
    TV_HW_AHCI_PortRecord* port = &p->Ports[i];
    if (p->PortState[i] == TV_AHCI_PORT_CHANGED && TV_AhciImplemented(p, i)) {
      // A different drive answered: it is taken as new, and what waited on the port runs again.
      port->FlagWord |= TV_AHCI_PF_RESET_REQUESTED;
      // If this fails, the port stays in the changed state with the reset request still set, so it
      // is reported missing now and tried again at the next listing.
      if (TV_AhciIdentify(port, kIdentifyMs)) TV_AhciDriveSetup(port);
      TV_FlushCommandQueue(p, i, 1, p->pSlotTable[i] ? p->pSlotTable[i]->Count : 0);
      TV_HW_AHCI_StartAHCI(port);
    }
    if (p->PortState[i] != TV_AHCI_PORT_READY) {
      // The whole record is wiped so that no pointer or identity of a former drive survives; only
      // the port number and the missing state are put back.
      memset(d, 0, sizeof(*d));
      d->Port = i;
      d->State = TV_HW_DRIVE_MISSING;
      continue;
    }
    // The record is not cleared here, because rotation rate, trim flags, sector format, form
    // factor and failure prediction were already written to it by the drive set-up.
    d->Port = i;
    d->SubType = 0;
    d->Present = 1;
    d->Attached = 1;
    d->PortInfo = port;
    d->State = TV_HW_DRIVE_USABLE;
    d->Capacity = port->Capacity;
    d->DriveId = port->DriveId;
    d->Flags = port->DeviceFlags;
    memcpy(d->Model, port->Model, sizeof(d->Model));
    memcpy(d->Serial, port->Serial, sizeof(d->Serial));
    memcpy(d->FirmwareRevision, port->Firmware, sizeof(d->FirmwareRevision));
    memcpy(d->Vendor, port->Vendor, sizeof(d->Vendor));
  }
}

void TV_HW_AHCI_StartAHCI(TV_HW_AHCI_PortRecord* port) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  const uint32_t n = port->Number;
  const uint32_t state = p->PortState[n];
  // In any other state the queue is left untouched and only finished requests are delivered.
  if (state == TV_AHCI_PORT_CHANGED || state == TV_AHCI_PORT_READY) {
    uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
    if (cmd == kAllOnes) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_StartAHCI", 2462);
      TV_HW_AHCI_FlushStartQueue(p, n);
    } else if (cmd & AHCI_PxCMD_ST) {
      TV_AhciStartNext(p, n);
    } else if (TV_HW_AHCI_RestartAHCI(port)) {
      port->FlagWord &= ~TV_AHCI_PF_RESTART_PENDING;
      TV_AhciStartNext(p, n);
    } else {
      // The engine did not start, so waiting requests are failed instead of being left in the
      // queue.
      TV_HW_AHCI_FlushStartQueue(p, n);
    }
  }
  // Reached on every path, so requests failed by a flush above are completed here too.
  TV_HW_CMN_DrainCompletions();
}
