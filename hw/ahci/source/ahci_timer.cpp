// The AHCI controller timer: ten ticks a second from the adapter layer's timer DPC, under the
// global adapter's interrupt lock. It drives the slow port states (COMRESET release, the spin-up
// of an inserted drive through states 2, 7, 8 and 9, reconnects of state-5 ports), the SMART status
// poll, the UNMAP grants, the rescan request after hardware changes, the expiry of requests held
// on SATA arrays too long, the LED housekeeping, and once a second the command time-out check and the restart of
// ports whose start queues hold work.
#include <cstring>

#include "ahci_private.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kTicksPerSecond = 10;
constexpr uint32_t kSpinupLimitTicks = 300;
constexpr uint32_t kComresetReleaseTicks = 16;
constexpr uint32_t kPredictedFailureRepeatSeconds = 82944;
constexpr uint32_t kHeldExpirySeconds = 70;
constexpr uint32_t kSmartTimeoutMs = 10000;
constexpr uint32_t kLocateOffSeconds = 300;
constexpr uint16_t kEventLocateOff = 1151;
constexpr uint32_t kSmartPollNeeds = TV_AHCI_CAP1_SMART_POLL | TV_AHCI_CAP1_SMART_DATA | TV_AHCI_CAP1_LOG_DIRECTORY;

bool Every(uint32_t tick, uint32_t n) { return tick % n == 0; }

bool Busy(TV_HW_AHCI_PortRecord* port) {
  const uint32_t tfd = TV_AhciPortRead(port, AHCI_PxTFD);
  return tfd == kAllOnes || (tfd & AHCI_PxTFD_STS_BSY);
}

bool SpinupExpired(const TV_HW_AHCI_ControllerPrivate* p, const TV_HW_AHCI_PortRecord* port) {
  return p->TickCount - port->SpinupStartTick >= kSpinupLimitTicks;
}

// A COMRESET given while a drive spins up: the link trains again and the spin-up goes on.
void ComReset(TV_HW_AHCI_PortRecord* port) {
  const uint32_t sctl = TV_AhciPortRead(port, AHCI_PxSCTL);
  if (sctl == kAllOnes) return;
  TV_AhciPortWrite(port, AHCI_PxSCTL, (sctl & ~AHCI_PxSCTL_DET_MASK) | AHCI_PxSCTL_DET_COMRESET);
  TV_AhciStall(3000);
  TV_AhciPortWrite(port, AHCI_PxSCTL, sctl & ~AHCI_PxSCTL_DET_MASK);
}

// The port reset of controllers with the alternate register layout. No supported controller is
// known to have it, so no controller is marked (TV_AHCI_FEAT_ALT_LAYOUT); its register layout is
// not known well enough to write it, so a marked controller gets the COMRESET as well.
uint32_t AlternateLayoutReset(TV_HW_AHCI_PortRecord* port) {
  ComReset(port);
  return 1;
}

// Step 2: the countdowns of the COMRESET hold and release.
void Countdowns(TV_HW_AHCI_ControllerPrivate* p) {
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    if (!p->PolledCountdown[n] || --p->PolledCountdown[n] || !TV_AhciImplemented(p, n)) continue;
    TV_HW_AHCI_PortRecord* port = &p->Ports[n];
    if (p->PortState[n] == TV_AHCI_PORT_COMRESET_HELD) {
      TV_AhciPortWrite(port, AHCI_PxSCTL, TV_AhciPortRead(port, AHCI_PxSCTL) & ~AHCI_PxSCTL_DET_MASK);
      p->PortState[n] = TV_AHCI_PORT_COMRESET_RELEASED;
      p->PolledCountdown[n] = kComresetReleaseTicks;
    } else if (p->PortState[n] == TV_AHCI_PORT_COMRESET_RELEASED) {
      if (TV_AhciLinkCheck(port))
        TV_HW_AHCI_InitAndSpinup(port);
      else
        TV_AhciPortFatal(port, "TV_HW_AHCI_CheckDeviceTimer", 4757);
    }
  }
}

// SMART ENABLE OPERATIONS and RETURN STATUS, polled. Only a status that was read decides: a
// failed command says nothing of the drive.
void SmartPoll(TV_HW_AHCI_ControllerPrivate* p, TV_HW_AHCI_PortRecord* port) {
  const uint32_t n = port->Number;
  uint32_t* cap1 = &p->CapWords[n][1];
  const uint64_t smartLba = static_cast<uint64_t>(SMART_LBA_MID) << 8 | static_cast<uint64_t>(SMART_LBA_HIGH) << 16;
  TV_HW_AHCI_DisableInterrupts(p, static_cast<int32_t>(n));
  const bool enabled = TV_AhciDataCommand(port, ATA_SMART, SMART_ENABLE_OPERATIONS, 0, smartLba, ATA_DEVICE_LBA, 0,
                                          kSmartTimeoutMs, false) == TV_STATUS_SUCCESS;
  const bool read = enabled && TV_AhciDataCommand(port, ATA_SMART, SMART_RETURN_STATUS, 0, smartLba, ATA_DEVICE_LBA,
                                                  0, kSmartTimeoutMs, false) == TV_STATUS_SUCCESS;
  const bool tripped = read && port->pLastD2H && port->pLastD2H->Lba1 == SMART_TRIPPED_LBA_MID &&
                       port->pLastD2H->Lba2 == SMART_TRIPPED_LBA_HIGH;
  TV_AhciPortWrite(port, AHCI_PxIS, TV_AhciPortRead(port, AHCI_PxIS));
  TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(n));
  if (!read) return;
  const uint32_t controller = TV_AhciControllerIndex(p);
  if (tripped) {
    if (!(*cap1 & TV_AHCI_CAP1_PREDICTED_FAILURE)) TV_HW_CMN_PredictedFailure(cap1, controller, n);
  } else if (*cap1 & TV_AHCI_CAP1_PREDICTED_FAILURE) {
    *cap1 &= ~TV_AHCI_CAP1_PREDICTED_FAILURE;
    if (controller < TV_HW_MAX_CONTROLLERS && TV_AllControllerInfo[controller])
      TV_AllControllerInfo[controller]->Devices[n].PredictedFailure = 0;
    TV_HW_CMN_HwConfigChanged = 1;
  }
}

// A poll falls due on its second; a port busy with commands then is polled once it is idle.
void SmartPolls(TV_HW_AHCI_ControllerPrivate* p) {
  const bool due = TV_DoSmart && TV_SmartPollInterval && !TV_DumpMode && Every(p->SecondsCount, TV_SmartPollInterval);
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    TV_HW_AHCI_PortRecord* port = &p->Ports[n];
    if ((p->CapWords[n][1] & kSmartPollNeeds) != kSmartPollNeeds || p->PortState[n] != TV_AHCI_PORT_READY ||
        !TV_AhciImplemented(p, n)) {
      port->SmartPollDue = 0;
      continue;
    }
    if (due) port->SmartPollDue = 1;
    if (!port->SmartPollDue || port->IssuedMask || p->InFlight[n] || port->NonQueuedInProgress) continue;
    port->SmartPollDue = 0;
    SmartPoll(p, port);
  }
}

// A management IOC for an LED request, queued for the completion drain at the end of the tick;
// false (the request still the caller's) when the core cannot spare one.
bool SendLedRequest(void* request) {
  TV_IOC* ioc = nullptr;
  CfgWriteToIOC(request, &ioc);
  if (!ioc) return false;
  TV_HW_CMN_QueueCompletion(ioc, TV_HW_CMN_ManagementIo);
  return true;
}

// The LED housekeeping: a locate left on for 300 s is switched off by the request of event 1151;
// then the requests that posted events left waiting go out, in order, while IOCs last.
void ProcessPendingLedWrites(TV_HW_AHCI_ControllerPrivate* p) {
  const uint32_t controller = TV_AhciControllerIndex(p);
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    TV_HW_AHCI_PortRecord* port = &p->Ports[n];
    if (!port->LedCounters[TV_AHCI_LED_LOCATE] || p->SecondsCount - port->LocateSecond <= kLocateOffSeconds) continue;
    const uint32_t arguments[8] = {controller, n};
    TV_PendingLedWrite record;
    void* request = AENToCfgWrite(kEventLocateOff, arguments, &record);
    if (request && SendLedRequest(request)) continue;
    TV_LED_RequestFailed(&record);
    port->LocateSecond = p->SecondsCount;
  }
  TV_HW_LedWriteQueue& q = TV_PendingLedWriteQueue;
  while (q.Head) {
    auto* entry = static_cast<TV_PendingLedWrite*>(q.Head);
    if (!SendLedRequest(entry->Request)) break;  // it stays at the head for the next second
    q.Head = entry->Next;
    if (!q.Head) q.Tail = nullptr;
    TV_FREE(entry);
  }
}

void OncePerSecond(TV_HW_AHCI_ControllerPrivate* p) {
  p->SecondsCount++;
  if (Every(p->SecondsCount, kPredictedFailureRepeatSeconds)) {
    const uint32_t controller = TV_AhciControllerIndex(p);
    for (uint32_t n = 0; n < TV_AHCI_PORTS; n++)
      if (p->CapWords[n][1] & TV_AHCI_CAP1_PREDICTED_FAILURE) TV_HW_CMN_PredictedFailure(nullptr, controller, n);
  }
  ProcessPendingLedWrites(p);
  SmartPolls(p);
}

// Step 5: an inserted drive spinning up.
void SpinupPorts(TV_HW_AHCI_ControllerPrivate* p) {
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    if (p->PortState[n] != TV_AHCI_PORT_SPINUP || !TV_AhciImplemented(p, n)) continue;
    TV_HW_AHCI_PortRecord* port = &p->Ports[n];
    TV_HW_AHCI_DisableInterrupts(p, static_cast<int32_t>(n));
    if (TV_AhciWaitNotBusy(port, 100, 10)) {
      TV_AhciProgramPort(port);
      p->PortState[n] = TV_AHCI_PORT_LINK_WAIT;
    } else if (SpinupExpired(p, port)) {
      TV_AhciPortFatal(port, "TV_HW_AHCI_Spinup", 4029);
      continue;
    } else if (port->SpinupDueTick && p->TickCount >= port->SpinupDueTick) {
      port->SpinupDueTick = 0;
      if (p->FeatureFlags & TV_AHCI_FEAT_ALT_LAYOUT)
        AlternateLayoutReset(port);
      else
        ComReset(port);
    }
    TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(n));
  }
}

// Step 6: the link after the spin-up.
void LinkWaitPorts(TV_HW_AHCI_ControllerPrivate* p) {
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    if (p->PortState[n] != TV_AHCI_PORT_LINK_WAIT || !TV_AhciImplemented(p, n)) continue;
    TV_HW_AHCI_PortRecord* port = &p->Ports[n];
    if (TV_AhciLinkUp(port))
      p->PortState[n] = TV_AHCI_PORT_LINK_UP;
    else if (SpinupExpired(p, port))
      TV_AhciPortFatal(port, "TV_HW_AHCI_CheckDeviceSpinupWait", 4085);
  }
}

// Step 7: bring-up of a linked port, then the drive set-up once it is not busy.
void BringUpPorts(TV_HW_AHCI_ControllerPrivate* p) {
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    if (!TV_AhciImplemented(p, n)) continue;
    TV_HW_AHCI_PortRecord* port = &p->Ports[n];
    if (p->PortState[n] == TV_AHCI_PORT_LINK_UP) {
      if (TV_InitDone) TV_HW_CMN_PauseGlobalAdapter();
      TV_HW_AHCI_InitAndSpinup(port);
      TV_HW_AHCI_EnableInterrupts(p, static_cast<int32_t>(n));
      if (p->PortState[n] == TV_AHCI_PORT_EMPTY) {
        port->FlagWord &= ~(TV_AHCI_PF_RESET_REQUESTED | TV_AHCI_PF_LINK_UP);
        TV_AhciProgramPort(port);
      }
    } else if (p->PortState[n] == TV_AHCI_PORT_IDENTIFIED) {
      if (Busy(port) && !TV_AhciWaitNotBusy(port, 100000, 100) && SpinupExpired(p, port) && port->SpinupStartTick) {
        TV_AhciPortFatal(port, "TV_HW_AHCI_CheckDeviceSpinupDone", 4153);
        continue;
      }
      TV_HW_AHCI_FinishDriveSetup(p, n);
    }
  }
}

// Step 9: the rescan request, after the port-change wait when SATA drives came or went.
void HardwareChanges(void) {
  if (!TV_HW_CMN_HwConfigChanged) return;
  if (!(TV_HW_CMN_PortDriveRemoved || TV_HW_CMN_PortDriveInserted) || TV_HW_CMN_PortChangeWaitRunning)
    TV_HW_CMN_RequestCoreRescan();
  else
    TV_HW_CMN_StartPortChangeWait();
}

// Step 10: requests held on a SATA array for 70 s are answered busy.
void ExpireHeldRequests(void) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* ld = TV_CoreLogicalDeviceTable[h];
    if (!ld || !ld->HeldIoHead || ld->State == 0 || ld->State == TV_LD_OFFLINE || TV_HW_CMN_IsNVMeLogicalDevice(h))
      continue;
    TV_ExpireHeldIos(ld, kHeldExpirySeconds);
  }
}

// Step 12: with nothing in flight on the controller, each port's start queue gets going again.
void RestartQueues(TV_HW_AHCI_ControllerPrivate* p) {
  if (p->ControllerInFlight) return;
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++) {
    TV_HW_AHCI_PortStartQueue* q = &p->Queues[n];
    for (uint32_t list = 0; list < 3; list++) {
      if (!q->Counts[list]) continue;
      if (TV_IOC* ioc = TV_AhciQueuePop(q)) TV_HW_CMN_QueueCompletion(ioc, TV_HW_CMN_DeviceIO);
    }
  }
}

}  // namespace

void TV_HW_AHCI_CheckDeviceTimer(void* priv) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || !p->pHba) return;
  const uint32_t tick = ++p->TickCount;
  Countdowns(p);
  if (Every(tick, kTicksPerSecond)) OncePerSecond(p);
  if (Every(tick, 20) && TV_HW_CMN_Adapter.SetAllUnmapGrants) TV_HW_CMN_Adapter.SetAllUnmapGrants();
  if (Every(tick, 5)) SpinupPorts(p);
  if (Every(tick, 7)) LinkWaitPorts(p);
  if (Every(tick, 9)) BringUpPorts(p);
  for (uint32_t n = 0; n < TV_AHCI_PORTS; n++)
    if (p->PortState[n] == TV_AHCI_PORT_RECONNECT) TV_HW_AHCI_ReconnectAndReInitPort(p, n);
  HardwareChanges();
  if (Every(tick, 100)) ExpireHeldRequests();
  if (Every(tick, kTicksPerSecond)) {
    if (p->Ops.TimeoutCheck) p->Ops.TimeoutCheck(p);
    RestartQueues(p);
  }
  TV_HW_CMN_DrainCompletions();
}
