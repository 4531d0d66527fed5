// Engine control, links and resets of one AHCI port: stopping and restarting the command engine,
// COMRESET, the port reset for engines that will not stop (with the HBA reset it may need, after
// which every port is set up again), the hard reset with its link wait, port programming and the
// link check.
#include <cstring>

#include "ahci_private.h"
#include "storport/storport.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Waits until (PxCMD & mask) == want; 0 on a time-out, 2 when PxCMD reads all ones, else 1.
uint32_t WaitCmd(TV_HW_AHCI_PortRecord* port, uint32_t mask, uint32_t want, uint32_t step, uint32_t tries) {
  for (uint32_t i = 0;; i++) {
    uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
    if (cmd == kAllOnes) return 2;
    if ((cmd & mask) == want) return 1;
    if (i >= tries) return 0;
    TV_AhciStall(step);
  }
}

// Clears ST, then FRE, each waited for; 1 stopped, 0 not (the caller decides what that means).
uint32_t StopEngine(TV_HW_AHCI_PortRecord* port) {
  uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (cmd == kAllOnes) return 0;
  TV_AhciPortWrite(port, AHCI_PxCMD, cmd & ~AHCI_PxCMD_ST);
  if (WaitCmd(port, AHCI_PxCMD_ST | AHCI_PxCMD_CR, 0, 100, 5000) != 1) return 0;
  cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (cmd == kAllOnes) return 0;
  TV_AhciPortWrite(port, AHCI_PxCMD, cmd & ~AHCI_PxCMD_FRE);
  return WaitCmd(port, AHCI_PxCMD_FRE | AHCI_PxCMD_FR, 0, 100, 5000) == 1;
}

bool gRecoveringFromHbaReset;

}  // namespace

uint32_t TV_HW_AHCI_StopAHCI(TV_HW_AHCI_PortRecord* port) {
  if (StopEngine(port)) return 1;
  TV_AhciPortFatal(port, "TV_HW_AHCI_StopAHCI", __LINE__);
  return 0;
}

uint32_t TV_HW_AHCI_RestartAHCI(TV_HW_AHCI_PortRecord* port) {
  uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (cmd != kAllOnes) {
    if ((cmd & (AHCI_PxCMD_ST | AHCI_PxCMD_FRE)) == (AHCI_PxCMD_ST | AHCI_PxCMD_FRE)) return 1;
    TV_AhciPortWrite(port, AHCI_PxCMD, cmd | AHCI_PxCMD_FRE);
    if (WaitCmd(port, AHCI_PxCMD_FRE, AHCI_PxCMD_FRE, 100, 300) == 1) {
      cmd = TV_AhciPortRead(port, AHCI_PxCMD);
      if (cmd != kAllOnes) {
        TV_AhciPortWrite(port, AHCI_PxCMD, cmd | AHCI_PxCMD_ST);
        if (WaitCmd(port, AHCI_PxCMD_ST, AHCI_PxCMD_ST, 100, 300) == 1) return 1;
      }
    }
  }
  TV_AhciPortFatal(port, "TV_HW_AHCI_RestartAHCI", __LINE__);
  return 0;
}

void TV_AhciComReset(TV_HW_AHCI_PortRecord* port) {
  // The engine may be the reason for the reset: a stop that does not finish is no failure here.
  StopEngine(port);
  uint32_t sctl = TV_AhciPortRead(port, AHCI_PxSCTL);
  TV_AhciPortWrite(port, AHCI_PxSCTL, (sctl & ~AHCI_PxSCTL_DET_MASK) | AHCI_PxSCTL_DET_COMRESET);
  TV_AhciStall(3000);
  sctl = TV_AhciPortRead(port, AHCI_PxSCTL);
  TV_AhciPortWrite(port, AHCI_PxSCTL, sctl & ~AHCI_PxSCTL_DET_MASK);
  TV_AhciStall(1000000);
}

uint32_t TV_AhciPortReset(TV_HW_AHCI_PortRecord* port) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  TV_AhciComReset(port);
  TV_AhciPortWrite(port, AHCI_PxSERR, AHCI_PxSERR_ALL);
  uint32_t r = WaitCmd(port, AHCI_PxCMD_CR | AHCI_PxCMD_FR, 0, 1000, 1000);
  if (r == 1) return 2;
  if (r == 2) return 4;
  // Only an HBA reset is left. It resets every port and GHC.IE as well.
  TV_AhciWrite(p, AHCI_GHC, TV_AhciRead(p, AHCI_GHC) | AHCI_GHC_HR);
  uint32_t i = 0;
  for (; i < 1000 && (TV_AhciRead(p, AHCI_GHC) & AHCI_GHC_HR); i++) TV_AhciStall(1000);
  r = i < 1000 ? WaitCmd(port, AHCI_PxCMD_CR | AHCI_PxCMD_FR, 0, 1000, 1000) : 0;
  TV_AhciRecoverFromHbaReset(p);
  return r == 1 ? 3 : 4;
}

void TV_AhciRecoverFromHbaReset(TV_HW_AHCI_ControllerPrivate* p) {
  if (gRecoveringFromHbaReset) return;  // a reset during the recovery is handled by its caller
  gRecoveringFromHbaReset = true;
  // GHC.IE was lost with the reset; the recovery puts it back if it was on.
  bool interruptsWereOn = false;
  for (uint32_t i = 0; i < TV_AHCI_PORTS; i++)
    if (p->Ports[i].FlagWord & TV_AHCI_PF_INTERRUPTS_ON) interruptsWereOn = true;
  if (TV_HW_AHCI_ReInitDevHandle(p)) {
    for (uint32_t i = 0; i < TV_AHCI_PORTS; i++) {
      if (!TV_AhciImplemented(p, i)) continue;
      TV_HW_AHCI_PortRecord* port = &p->Ports[i];
      uint32_t state = p->PortState[i];
      if (state == TV_AHCI_PORT_READY || state == TV_AHCI_PORT_CHANGED) {
        // The link comes back with the reset; a port without it is reconnected by the timer.
        if (!TV_AhciLinkCheck(port)) p->PortState[i] = TV_AHCI_PORT_RECONNECT;
      }
      // Whatever the reset cut off goes round again, without counting against its retries.
      TV_AhciRequeue(p, i, port->IssuedMask, TV_AHCI_RETRY_NONE);
    }
    if (interruptsWereOn) TV_HW_AHCI_EnableInterrupts(p, TV_HW_ALL_PORTS);
  }
  gRecoveringFromHbaReset = false;
}

bool TV_AhciLinkUp(TV_HW_AHCI_PortRecord* port) {
  uint32_t ssts = TV_AhciPortRead(port, AHCI_PxSSTS);
  if (ssts == kAllOnes) return false;
  uint32_t link = ssts & AHCI_PxSSTS_LINK_MASK;
  return link == 0x103 || link == 0x203 || link == 0x603;
}

void TV_AhciClearCounters(TV_HW_AHCI_PortRecord* port) {
  memset(port->LedCounters, 0, sizeof(port->LedCounters));
  port->LedState = 0;
}

uint32_t TV_HW_AHCI_HardReset(TV_HW_AHCI_PortRecord* port) { return TV_AhciHardResetLink(port, true); }

uint32_t TV_AhciHardResetLink(TV_HW_AHCI_PortRecord* port, bool fatal) {
  uint32_t cmd = TV_AhciPortRead(port, AHCI_PxCMD);
  if (cmd != kAllOnes) {
    cmd &= ~AHCI_PxCMD_ST;
    if (!(cmd & AHCI_PxCMD_SUD)) cmd |= AHCI_PxCMD_SUD;
    TV_AhciPortWrite(port, AHCI_PxCMD, cmd);
  }
  port->FlagWord &= ~TV_AHCI_PF_LINK_UP;
  TV_AhciComReset(port);
  for (uint32_t i = 0; i <= 500; i++) {
    if (TV_AhciLinkUp(port)) {
      port->FlagWord |= TV_AHCI_PF_LINK_UP;
      TV_AhciClearCounters(port);
      TV_AhciProgramPort(port);
      TV_AhciPortWrite(port, AHCI_PxSERR, AHCI_PxSERR_ALL);
      return 1;
    }
    TV_AhciStall(1000);
  }
  if (fatal) TV_AhciPortFatal(port, "TV_HW_AHCI_HardReset", __LINE__);
  TV_AhciPortWrite(port, AHCI_PxSERR, AHCI_PxSERR_ALL);
  return 0;
}

void TV_AhciProgramPort(TV_HW_AHCI_PortRecord* port) {
  TV_HW_AHCI_ControllerPrivate* p = port->pPrivate;
  if (!port->pCommandList) return;  // no command memory: the port stays out of use
  TV_HW_AHCI_StopAHCI(port);
  bool globallyOn = (TV_AhciRead(p, AHCI_GHC) & AHCI_GHC_IE) != 0;
  bool wide = (p->FeatureFlags & TV_AHCI_FEAT_S64A) != 0;
  TV_AhciPortWrite(port, AHCI_PxCLB, port->CommandListLow);
  TV_AhciPortWrite(port, AHCI_PxCLBU, wide ? port->CommandListHigh : 0);
  TV_AhciPortWrite(port, AHCI_PxFB, port->ReceivedFisLow);
  TV_AhciPortWrite(port, AHCI_PxFBU, wide ? port->ReceivedFisHigh : 0);
  TV_AhciPortWrite(port, AHCI_PxSERR, AHCI_PxSERR_ALL);
  if (port->FlagWord & TV_AHCI_PF_LINK_UP)
    TV_HW_AHCI_RestartAHCI(port);
  else
    TV_AhciPortWrite(port, AHCI_PxSCTL, 0);
  // The port's own enable; GHC.IE stays as it is, so polled bring-up raises no interrupts.
  if (globallyOn) {
    TV_AhciPortWrite(port, AHCI_PxIE, AHCI_PORT_INTERRUPTS);
    port->FlagWord |= TV_AHCI_PF_INTERRUPTS_ON;
  }
}

uint32_t TV_AhciLinkCheck(TV_HW_AHCI_PortRecord* port) {
  port->FlagWord &= ~TV_AHCI_PF_LINK_UP;
  if (!(port->DeviceFlags & TV_AHCI_DEV_KNOWN_MASK)) port->DeviceFlags |= TV_AHCI_DEV_DEFAULTS;
  TV_AhciStall(1000);
  bool up = false;
  for (uint32_t round = 0; round < 2 && !up; round++) {
    for (uint32_t i = 0; i < 500 && !(up = TV_AhciLinkUp(port)); i++) TV_AhciStall(1000);
    if (up) break;
    // A second wait only for a device that is there but has no link yet.
    uint32_t ssts = TV_AhciPortRead(port, AHCI_PxSSTS);
    if (ssts == kAllOnes || (ssts & AHCI_PxSSTS_DET_MASK) != AHCI_PxSSTS_DET_PRESENT) break;
  }
  if (up) {
    port->FlagWord |= TV_AHCI_PF_LINK_UP;
    TV_AhciClearCounters(port);
  }
  TV_AhciProgramPort(port);
  return up ? 1 : 0;
}
