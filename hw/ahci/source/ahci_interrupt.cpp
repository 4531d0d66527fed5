// Interrupts of an AHCI controller: finished commands are completed from PxCI and PxSACT,
// task-file and interface errors are recovered (the guilty command fails, the others go round
// again), hot plug is followed, and a once-a-second check times out commands that run too long.
// Completed IOCs go to the controller layer's completion list; re-queued ones continue in the
// bus routine and so re-enter StartIo.
#include <cstring>

#include "ahci_private.h"
#include "storport/storport.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kHotPlugCauses = AHCI_PxIS_PRCS | AHCI_PxIS_PCS;
constexpr uint32_t kQuietCauses = AHCI_PxIS_DHRS | AHCI_PxIS_PSS | AHCI_PxIS_DPS;
constexpr uint32_t kSpinupDueTicks = 200;

bool IsPassThrough(const TV_IOC* ioc) { return (ioc->Flags & TV_AHCI_IOC_PASS_THROUGH) == TV_AHCI_IOC_PASS_THROUGH; }
bool IsFirmware(const TV_IOC* ioc) { return (ioc->Flags & TV_AHCI_IOC_FIRMWARE) != 0; }
bool IsRead(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_READ) != 0; }
bool IsAtapiPort(const TV_HW_AHCI_PortRecord* port) {
  return (port->DeviceFlags & (TV_AHCI_DEV_PACKET | TV_AHCI_DEV_ATAPI)) != 0;
}

bool KnownDataCommand(uint8_t command) {
  switch (command) {
    case 0x25: case 0x26: case 0x35: case 0x36: case 0x60: case 0x61: case 0xC8: case 0xCA: case 0xA0: case 0x06:
      return true;
    default:
      return false;
  }
}

TV_HW_AHCI_Slot* SlotOf(TV_HW_AHCI_ControllerPrivate* p, uint32_t port, uint32_t number) {
  TV_HW_AHCI_SlotTable* t = p->pSlotTable[port];
  return (t && number < t->Count) ? &t->Slots[number] : nullptr;
}

void ClearBits(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, uint32_t number) {
  port->IssuedMask &= ~(1u << number);
  p->NcqMask[port->Number] &= ~(1u << number);
}

// The D2H FIS holds the ending LBA and count; status and error are the task file's as the command
// ended (a PIO command ends without a D2H FIS of its own).
void StoreReturnedTaskFile(TV_HW_AHCI_PortRecord* port, TV_IOC* ioc) {
  auto* block = static_cast<TV_HW_AtaCommandBlock*>(ioc->pHwCommandBlock);
  if (!block) return;
  if (port->pLastD2H) memcpy(block->ReturnedTaskFile, port->pLastD2H, sizeof(block->ReturnedTaskFile));
  uint32_t tfd = TV_AhciPortRead(port, AHCI_PxTFD);
  if (tfd == kAllOnes) return;
  block->ReturnedTaskFile[0] = FIS_TYPE_REG_D2H;
  block->ReturnedTaskFile[2] = static_cast<uint8_t>(tfd);
  block->ReturnedTaskFile[3] = static_cast<uint8_t>(tfd >> AHCI_PxTFD_ERR_SHIFT);
}

// An ATA device answers a failed command with its task file alone: the fixed-format sense data a
// translation to SCSI gives it (the key and code from the error bits; error, status, device and
// count in the information bytes) go where the command block asks.
void AtaSense(TV_IOC* ioc) {
  auto* block = static_cast<TV_HW_AtaCommandBlock*>(ioc->pHwCommandBlock);
  if (!block || !block->pSense || block->SenseLength < SENSE_BUFFER_SIZE) return;
  const uint8_t* tf = block->ReturnedTaskFile;
  const uint8_t status = tf[offsetof(FIS_REG_D2H, Status)], error = tf[offsetof(FIS_REG_D2H, Error)];
  uint8_t key = SCSI_SENSE_ABORTED_COMMAND, asc = 0, ascq = 0;
  if (error & ATA_ERR_ICRC) {
    asc = 0x47, ascq = 0x03;
  } else if (error & ATA_ERR_UNC) {
    key = SCSI_SENSE_MEDIUM_ERROR, asc = 0x11;
  } else if (error & ATA_ERR_IDNF) {
    key = SCSI_SENSE_ILLEGAL_REQUEST, asc = 0x21;
  } else if (status & ATA_STS_DF) {
    key = SCSI_SENSE_HARDWARE_ERROR, asc = 0x44;
  }
  auto* sense = static_cast<uint8_t*>(block->pSense);
  memset(sense, 0, SENSE_BUFFER_SIZE);
  sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
  sense[2] = key;
  sense[3] = error, sense[4] = status;
  sense[5] = tf[offsetof(FIS_REG_D2H, Device)], sense[6] = tf[offsetof(FIS_REG_D2H, Count)];
  sense[7] = SENSE_BUFFER_SIZE - 8;
  sense[12] = asc, sense[13] = ascq;
  block->SenseLength = SENSE_BUFFER_SIZE;
  ioc->Flags |= TV_AHCI_IOC_SENSE_VALID;
}

// A non-queued IOC leaves the port: the next one may run.
void NonQueuedDone(TV_HW_AHCI_PortRecord* port, TV_IOC* ioc) {
  if (!(ioc->Flags & TV_AHCI_IOC_NON_QUEUED)) return;
  if (port->NonQueuedCount) port->NonQueuedCount--;
  // Only one runs at a time: it is over whatever else still waits.
  port->NonQueuedInProgress = 0;
}

void FirmwareDownloaded(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port) {
  TV_HW_CMN_PostEvent(TV_AHCI_EVENT_FIRMWARE_DONE, TV_AhciControllerIndex(p), port->Number, 0);
  if (TV_AhciIdentify(port, 33000)) {
    TV_AhciIdentity id;
    TV_AhciParseIdentify(reinterpret_cast<const uint16_t*>(port->pDataBuffer), &id);
    memcpy(port->Firmware, id.Firmware, sizeof(port->Firmware));
  }
  TV_HW_CMN_PauseGlobalAdapter();
  TV_HW_CMN_HwConfigChanged = 1;
}

// The slot's IOC leaves through the completion list; the next queued IOC of the port follows.
void Finish(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, TV_HW_AHCI_Slot* slot, TV_IOC* ioc) {
  NonQueuedDone(port, ioc);
  TV_AhciReleaseSlot(p, port->Number, slot);
  TV_AhciStartNext(p, port->Number);
  TV_HW_CMN_QueueCompletion(ioc, ioc->Callback);
}

void CompleteFinished(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, uint32_t ci, uint32_t sact) {
  const uint32_t n = port->Number;
  // Bits the HBA shows for slots never issued are no completions.
  uint32_t finished = p->NcqMask[n] ? (sact ^ p->NcqMask[n]) & p->NcqMask[n] : (ci ^ port->IssuedMask) & port->IssuedMask;
  for (uint32_t s = 0; finished; s++, finished >>= 1) {
    if (!(finished & 1)) continue;
    TV_HW_AHCI_Slot* slot = SlotOf(p, n, s);
    if (!slot || !(slot->Flags & TV_AHCI_SLOT_BUSY)) {
      ClearBits(p, port, s);
      continue;
    }
    TV_IOC* ioc = slot->pIoc;
    if (!ioc) {
      TV_AhciLogRegisters(port);
      ClearBits(p, port, s);
      continue;
    }
    const bool normal = !IsPassThrough(ioc) && !IsFirmware(ioc);
    // A slot whose command is not what this driver sends is left to the time-out check.
    if (normal && !KnownDataCommand(slot->pCommandTable[2])) {
      ClearBits(p, port, s);
      continue;
    }
    if (ioc->Status == TV_STATUS_UNAVAILABLE) continue;
    ClearBits(p, port, s);
    if ((ioc->Flags & TV_AHCI_IOC_RAW_READ) == TV_AHCI_IOC_RAW_READ) {
      // The count becomes what moved, never more than was asked for.
      uint32_t moved = port->pCommandList[s].Prdbc;
      if (moved < ioc->SectorCount) ioc->SectorCount = moved;
    }
    TV_AhciCountOff(p, n);
    ioc->Status = TV_STATUS_SUCCESS;
    if (IsPassThrough(ioc)) StoreReturnedTaskFile(port, ioc);
    if (IsFirmware(ioc)) FirmwareDownloaded(p, port);
    Finish(p, port, slot, ioc);
  }
}

// REQUEST SENSE to a packet device after a failed command.
void RequestSense(TV_HW_AHCI_PortRecord* port, TV_IOC* ioc) {
  auto* block = static_cast<TV_HW_AtaCommandBlock*>(ioc->pHwCommandBlock);
  if (!block || !block->pSense || block->SenseLength == 0) return;
  uint32_t length = block->SenseLength > 252 ? 252 : block->SenseLength;
  if (length > port->DataBufferBytes) length = port->DataBufferBytes;
  const uint8_t cdb[6] = {0x03, 0, 0, 0, static_cast<uint8_t>(length), 0};
  bool ok = TV_AhciWaitNotBusy(port, 1000000, 10) && TV_AhciPacketCommand(port, cdb, sizeof(cdb), length, 3000);
  if (ok) {
    memcpy(block->pSense, port->pDataBuffer, length);
    block->SenseLength = length;
    ioc->Flags |= TV_AHCI_IOC_SENSE_VALID;
  } else {
    ioc->Flags &= ~TV_AHCI_IOC_SENSE_VALID;
    block->SenseLength = 0;
  }
}

void ErrorCompleteNonQueued(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, uint32_t mask) {
  const uint32_t n = port->Number;
  for (uint32_t s = 0; mask; s++, mask >>= 1) {
    if (!(mask & 1)) continue;
    TV_HW_AHCI_Slot* slot = SlotOf(p, n, s);
    ClearBits(p, port, s);
    if (!slot || !(slot->Flags & TV_AHCI_SLOT_BUSY) || !slot->pIoc) continue;
    TV_IOC* ioc = slot->pIoc;
    TV_AhciCountOff(p, n);
    ioc->SectorCount = 0;
    ioc->Status = IsRead(ioc) ? TV_AHCI_STATUS_MEDIUM : TV_STATUS_UNAVAILABLE;
    TV_AhciReleaseSlot(p, n, slot);
    if (IsPassThrough(ioc)) StoreReturnedTaskFile(port, ioc);
    if (IsAtapiPort(port))
      RequestSense(port, ioc);
    else if (IsPassThrough(ioc))
      AtaSense(ioc);
    if (IsFirmware(ioc)) {
      ioc->Status = TV_STATUS_FAILED;
      TV_HW_CMN_PostEvent(TV_AHCI_EVENT_FIRMWARE_FAILED, TV_AhciControllerIndex(p), n, 0);
    }
    NonQueuedDone(port, ioc);
    TV_AhciStartNext(p, n);
    TV_HW_CMN_QueueCompletion(ioc, ioc->Callback);
  }
}

// The six LBA bytes of a register FIS or of the NCQ error log (bytes 4-6 and 8-10 in both).
uint64_t ReportedLba(const uint8_t* at) {
  return uint64_t{at[4]} | uint64_t{at[5]} << 8 | uint64_t{at[6]} << 16 | uint64_t{at[8]} << 24 |
         uint64_t{at[9]} << 32 | uint64_t{at[10]} << 40;
}

// Fails the guilty slots; an IOC that may still succeed stays for the re-queue that follows.
// `failedAt` is where the device says the command failed (TV_AHCI_NO_LBA: it said nothing).
void FailSlots(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, uint32_t mask, uint8_t error,
               bool timeoutMark, uint64_t failedAt) {
  const uint32_t n = port->Number;
  const uint32_t controller = TV_AhciControllerIndex(p);
  for (uint32_t s = 0; mask; s++, mask >>= 1) {
    if (!(mask & 1)) continue;
    TV_HW_AHCI_Slot* slot = SlotOf(p, n, s);
    if (!slot || !(slot->Flags & TV_AHCI_SLOT_BUSY) || !slot->pIoc) continue;
    TV_IOC* ioc = slot->pIoc;
    const bool passThrough = IsPassThrough(ioc);
    if (passThrough) {
      StoreReturnedTaskFile(port, ioc);
      if (!IsAtapiPort(port)) AtaSense(ioc);
    } else if (!IsFirmware(ioc)) {
      if (slot->StartSecond == 0 && !(error & ATA_ERR_UNC)) {
        ioc->HwRetryCount++;
        continue;
      }
      if (timeoutMark && ioc->HwRetryCount == 0) continue;
    }
    ClearBits(p, port, s);
    if (!passThrough) TV_AhciReportFailure(ioc, n, controller, failedAt);
    TV_AhciCountOff(p, n);
    TV_AhciReleaseSlot(p, n, slot);
    if (IsFirmware(ioc)) TV_HW_CMN_PostEvent(TV_AHCI_EVENT_FIRMWARE_FAILED, controller, n, 0);
    NonQueuedDone(port, ioc);
    TV_HW_CMN_QueueCompletion(ioc, ioc->Callback);
  }
}

// Clears ST and sets it again, as a command list restart after an error needs.
void CycleStart(TV_HW_AHCI_PortRecord* port) {
  uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (cmd == kAllOnes) return;
  TV_AhciPortWrite(port, AHCI_PxCMD, cmd & ~AHCI_PxCMD_ST);
  for (uint32_t i = 0; i < 5000; i++) {
    cmd = TV_AhciPortRead(port, AHCI_PxCMD);
    if (cmd == kAllOnes) return;
    if (!(cmd & AHCI_PxCMD_CR)) break;
    TV_AhciStall(100);
  }
  TV_AhciPortWrite(port, AHCI_PxCMD, cmd | AHCI_PxCMD_ST);
}

void Recovery(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, int32_t given) {
  const uint32_t n = port->Number;
  // What names the guilty command is read before the restart clears it.
  uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  uint32_t tfd = TV_AhciPortRead(port, AHCI_PxTFD);
  if (cmd == kAllOnes || tfd == kAllOnes) {
    TV_AhciPortFatal(port, "TV_HW_AHCI_Recovery", __LINE__);
    return;
  }
  uint8_t error = static_cast<uint8_t>(tfd >> AHCI_PxTFD_ERR_SHIFT);
  const uint32_t ccs = (cmd >> AHCI_PxCMD_CCS_SHIFT) & AHCI_PxCMD_CCS_MASK;
  const uint32_t ncq = p->NcqMask[n];

  CycleStart(port);
  tfd = TV_AhciPortRead(port, AHCI_PxTFD);
  if (tfd != kAllOnes && (tfd & (AHCI_PxTFD_STS_BSY | AHCI_PxTFD_STS_DRQ))) {
    if (TV_HW_AHCI_StopAHCI(port))
      TV_HW_AHCI_RestartAHCI(port);
    else if (TV_HW_AHCI_HardReset(port))
      TV_HW_AHCI_RestartAHCI(port);
  }
  if (p->PortState[n] == TV_AHCI_PORT_EMPTY) return;  // the port's fatal path took its work

  bool timeoutMark = false;
  int32_t guilty = -1;
  // Where the command failed, as the device reports it: the NCQ error log names it for a queued
  // command, the register FIS of the error for one that was not; a time-out names nowhere.
  uint64_t failedAt = TV_AHCI_NO_LBA;
  if (given >= 0) {
    timeoutMark = true;
    guilty = given;
  } else if (ncq) {
    if (!TV_AhciReadLogExt(port, ATA_LOG_NCQ_ERROR, 10000)) {
      TV_AhciRequeue(p, n, port->IssuedMask, TV_AHCI_RETRY_COUNTED);
      return;
    }
    const uint8_t* log = port->pDataBuffer;
    if (!(log[0] & ATA_NCQ_LOG_NQ)) {
      guilty = log[0] & ATA_NCQ_LOG_TAG_MASK;
      error = log[3];
      failedAt = ReportedLba(log);
    } else {
      guilty = static_cast<int32_t>(ccs);
    }
  } else {
    guilty = static_cast<int32_t>(ccs);
    if (port->pLastD2H) failedAt = ReportedLba(reinterpret_cast<const uint8_t*>(port->pLastD2H));
  }
  TV_HW_AHCI_Slot* slot = guilty >= 0 ? SlotOf(p, n, static_cast<uint32_t>(guilty)) : nullptr;
  // The device must name a command it was given; a time-out names its own slot.
  if (!slot || !(slot->Flags & TV_AHCI_SLOT_BUSY) || !slot->pIoc ||
      (given < 0 && !(port->IssuedMask & (1u << static_cast<uint32_t>(guilty))))) {
    // The device named no command of ours: every one goes round again, each counting a try, so
    // an error that keeps coming ends at the retry limit.
    TV_AhciRequeue(p, n, port->IssuedMask, TV_AHCI_RETRY_COUNTED);
    return;
  }
  const uint32_t bit = 1u << static_cast<uint32_t>(guilty);
  FailSlots(p, port, bit, error, timeoutMark, failedAt);
  if (timeoutMark) {
    TV_HW_AHCI_HardReset(port);
    timeoutMark = false;
  }
  TV_AhciRequeue(p, n, port->IssuedMask | bit, TV_AHCI_RETRY_FIRST);
}

void HotPlug(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port, uint32_t serr) {
  const uint32_t n = port->Number;
  const uint32_t state = p->PortState[n];
  bool present;
  if (state != TV_AHCI_PORT_CHANGED && state != TV_AHCI_PORT_READY) {
    present = TV_AhciHardResetLink(port, false) != 0;
  } else if (serr & (AHCI_PxSERR_ERR_M | AHCI_PxSERR_ERR_P)) {
    TV_AhciPortWrite(port, AHCI_PxSERR, serr);
    present = false;
  } else {
    TV_AhciStall(1000);
    present = (TV_AhciPortRead(port, AHCI_PxSSTS) & AHCI_PxSSTS_LINK_MASK) == 0x103;
  }
  if (present) {
    port->LedState = 0;
    port->FlagWord |= TV_AHCI_PF_LINK_UP;
    TV_AhciClearCounters(port);
    if (state == TV_AHCI_PORT_EMPTY) {
      p->PortState[n] = TV_AHCI_PORT_SPINUP;
      port->SpinupStartTick = p->TickCount;
      port->SpinupDueTick = p->TickCount + kSpinupDueTicks;
      TV_HW_CMN_PortDriveInserted = 1;
      TV_HW_CMN_PostEvent(TV_AHCI_EVENT_INSERTED, TV_AhciControllerIndex(p), n, 0);
    } else if (state == TV_AHCI_PORT_READY) {
      TV_HW_AHCI_InterruptHold = 1;
    } else if (state == TV_AHCI_PORT_CHANGED) {
      p->PortState[n] = TV_AHCI_PORT_RECONNECT;
    }
  } else {
    port->DeviceFlags = 0;
    port->FlagWord &= ~TV_AHCI_PF_LINK_UP;
    port->SpinupStartTick = port->SpinupDueTick = 0;
    if (state != TV_AHCI_PORT_EMPTY) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_ProcessInterrupt", 6890);
      TV_HW_CMN_PostEvent(TV_AHCI_EVENT_REMOVED, TV_AhciControllerIndex(p), n, 0);
      p->PortState[n] = TV_AHCI_PORT_EMPTY;
      memset(p->CapWords[n], 0, sizeof(p->CapWords[n]));
    }
  }
}

void ServicePort(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port) {
  const uint32_t n = port->Number;
  uint32_t pis = TV_AhciPortRead(port, AHCI_PxIS);
  uint32_t ci = TV_AhciPortRead(port, AHCI_PxCI);
  uint32_t sact = TV_AhciPortRead(port, AHCI_PxSACT);
  // PxIS has reserved bits: all ones means the port is gone (PxCI and PxSACT may well be).
  if (pis == kAllOnes) {
    if (p->PortState[n] != TV_AHCI_PORT_EMPTY || port->IssuedMask) TV_AhciPortFatal(port, "TV_HW_AHCI_ProcessInterrupt", 6945);
    return;
  }
  TV_AhciPortWrite(port, AHCI_PxIS, pis);
  if (pis == 0 && ci == port->IssuedMask && sact == p->NcqMask[n]) return;
  if (ci != port->IssuedMask || sact != p->NcqMask[n]) CompleteFinished(p, port, ci, sact);

  // A packet device's command ends with any error the port saw: a data overflow (a host buffer
  // shorter than what the device sends) would otherwise leave it running until its time-out.
  if (((pis & AHCI_PxIS_TFES) && (IsAtapiPort(port) || port->NonQueuedInProgress)) ||
      ((pis & AHCI_PORT_ERRORS) && IsAtapiPort(port))) {
    CycleStart(port);
    ErrorCompleteNonQueued(p, port, ci & port->IssuedMask);
    return;
  }
  if (!(pis & ~kQuietCauses)) return;
  uint32_t serr = TV_AhciPortRead(port, AHCI_PxSERR);
  uint32_t ssts = TV_AhciPortRead(port, AHCI_PxSSTS);
  if (serr == kAllOnes || ssts == kAllOnes) {
    TV_AhciPortFatal(port, "TV_HW_AHCI_ProcessInterrupt", 6945);
    return;
  }
  uint32_t remaining = pis & ~kQuietCauses;
  const bool infsAlone = (remaining & ~AHCI_PxIS_SDBS) == AHCI_PxIS_INFS;
  if ((pis & kHotPlugCauses) || (infsAlone && (serr & AHCI_PxSERR_ERR_M))) {
    HotPlug(p, port, serr);
    TV_AhciPortWrite(port, AHCI_PxSERR, AHCI_PxSERR_HOTPLUG);
    TV_AhciPortWrite(port, AHCI_PxIS, kHotPlugCauses | AHCI_PxIS_INFS);
    remaining &= ~(kHotPlugCauses | AHCI_PxIS_INFS);
  }
  if (!remaining) return;
  if (TV_AhciPortRead(port, AHCI_PxCMD) == kAllOnes || TV_AhciPortRead(port, AHCI_PxSERR) == kAllOnes ||
      TV_AhciPortRead(port, AHCI_PxTFD) == kAllOnes) {
    TV_AhciPortFatal(port, "TV_HW_AHCI_ProcessInterrupt", 6945);
    return;
  }
  if (remaining & AHCI_PORT_ERRORS) {
    TV_AhciPortWrite(port, AHCI_PxIS, TV_AhciPortRead(port, AHCI_PxIS));
    TV_AhciPortWrite(port, AHCI_PxSERR, TV_AhciPortRead(port, AHCI_PxSERR));
    if (!IsAtapiPort(port)) Recovery(p, port, -1);
  } else {
    TV_AhciPortWrite(port, AHCI_PxIS, TV_AhciPortRead(port, AHCI_PxIS));
  }
}

}  // namespace

void TV_AhciCountOff(TV_HW_AHCI_ControllerPrivate* p, uint32_t port) {
  if (p->ControllerInFlight) p->ControllerInFlight--;
  if (p->InFlight[port]) p->InFlight[port]--;
}

void TV_HW_AHCI_ProcessInterrupt(void* priv) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || !p->pHba) return;
  uint32_t is = p->SavedInterruptStatus;
  p->SavedInterruptStatus = 0;
  if (TV_AhciRead(p, AHCI_IS) == kAllOnes) {
    TV_AhciGlobalPciError(p, __LINE__);
    return;
  }
  TV_AhciWrite(p, AHCI_IS, is);
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
    if (!TV_AhciImplemented(p, i)) continue;
    if (TV_HW_CMN_PrimaryVendor == TV_HW_SECOND_VENDOR && !(is & (1u << i))) continue;
    ServicePort(p, &p->Ports[i]);
  }
}

void TV_AhciRequeue(TV_HW_AHCI_ControllerPrivate* p, uint32_t port, uint32_t mask, TV_AhciRetry retry) {
  TV_HW_AHCI_PortRecord* r = &p->Ports[port];
  for (uint32_t s = 0; mask; s++, mask >>= 1) {
    if (!(mask & 1)) continue;
    TV_HW_AHCI_Slot* slot = SlotOf(p, port, s);
    ClearBits(p, r, s);
    if (!slot) continue;
    slot->StartSecond = 0;
    TV_AhciPortWrite(r, AHCI_PxIS, TV_AhciPortRead(r, AHCI_PxIS));
    if (!(slot->Flags & TV_AHCI_SLOT_BUSY) || !slot->pIoc) continue;
    TV_IOC* ioc = slot->pIoc;
    TV_AhciCountOff(p, port);
    if (retry == TV_AHCI_RETRY_COUNTED || (retry == TV_AHCI_RETRY_FIRST && ioc->HwRetryCount == 0))
      ioc->HwRetryCount++;
    if (ioc->Flags & TV_AHCI_IOC_NON_QUEUED) r->NonQueuedInProgress = 0;
    TV_AhciReleaseSlot(p, port, slot);
    ioc->Status = TV_STATUS_SUCCESS;
    TV_HW_CMN_QueueCompletion(ioc, TV_HW_CMN_DeviceIO);
  }
  TV_AhciStartNext(p, port);
}

void TV_AhciReportFailure(TV_IOC* ioc, uint32_t port, uint32_t controllerIndex, uint64_t failedAt) {
  if (IsFirmware(ioc)) {
    ioc->Status = TV_STATUS_FAILED;
    return;
  }
  if (IsRead(ioc)) {
    TV_HW_CMN_PostEvent(TV_AHCI_EVENT_READ_ERROR, controllerIndex, port, 0);
    ioc->Status = TV_AHCI_STATUS_MEDIUM;
  } else {
    TV_HW_CMN_PostEvent(TV_AHCI_EVENT_WRITE_ERROR, controllerIndex, port, 0);
    // A failure never leaves a success or an in-progress status behind.
    if (ioc->Status == TV_STATUS_SUCCESS || ioc->Status == TV_AHCI_STATUS_IN_PROGRESS) ioc->Status = TV_STATUS_UNAVAILABLE;
  }
  // The place the device named when it lies in the command's transfer, else the transfer's start.
  const bool inside = failedAt >= ioc->Lba && failedAt - ioc->Lba < ioc->SectorCount;
  const uint64_t lba = inside ? failedAt : ioc->Lba;
  TV_HW_CMN_PostEvent(TV_AHCI_EVENT_ERROR_LBA, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32), 0);
}

void TV_AhciTimeoutCheck(TV_HW_AHCI_ControllerPrivate* p) {
  const uint32_t now = p->SecondsCount;
  const uint32_t controller = TV_AhciControllerIndex(p);
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    TV_HW_AHCI_SlotTable* t = p->pSlotTable[n];
    TV_HW_AHCI_PortRecord* port = &p->Ports[n];
    if (!t || !TV_AhciImplemented(p, n)) continue;
    for (uint32_t s = 0; s < t->Count; s++) {
      TV_HW_AHCI_Slot* slot = &t->Slots[s];
      if (!(slot->Flags & TV_AHCI_SLOT_BUSY)) {
        ClearBits(p, port, s);
        continue;
      }
      TV_IOC* ioc = slot->pIoc;
      if (!ioc) continue;
      if (slot->StartSecond == 0) {
        slot->StartSecond = now ? now : 1;
        continue;
      }
      uint32_t limit = ioc->Timeout == TV_IOC_DEFAULT_TIMEOUT ? 30 : ioc->Timeout;
      if (now - slot->StartSecond < limit) continue;
      if (!IsPassThrough(ioc)) TV_HW_CMN_PostEvent(TV_AHCI_EVENT_TIMEOUT, controller, n, 0);
      ioc->Status = TV_AHCI_STATUS_TIMED_OUT;
      if (IsAtapiPort(port)) {
        // The reset drops the command: it ends here with its time-out status.
        TV_HW_AHCI_HardReset(port);
        if (!(slot->Flags & TV_AHCI_SLOT_BUSY) || slot->pIoc != ioc) continue;
        ClearBits(p, port, s);
        TV_AhciCountOff(p, n);
        Finish(p, port, slot, ioc);
      } else {
        Recovery(p, port, static_cast<int32_t>(s));
      }
    }
  }
}

void TV_HW_AHCI_TimeoutCheck(void* priv) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p) return;
  p->SecondsCount++;
  if (p->Ops.TimeoutCheck) p->Ops.TimeoutCheck(p);
}
