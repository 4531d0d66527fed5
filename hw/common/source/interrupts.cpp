// Interrupt servicing of SATA controllers: the shared interrupt entry that finds the controller
// that claims an interrupt, masking and unmasking of every controller under the hardware lock, and
// the masked polling the layer falls back to when interrupts go unclaimed.
#include "common_private.h"
#include "tv/array_drivers.h"
#include "tv/init.h"

uint32_t TV_HW_CMN_ForcedPolls;
uint32_t TV_HW_CMN_StrayInterruptCount;
uint32_t TV_HW_CMN_InterruptsMasked;
uint32_t TV_HW_CMN_PollPending;

namespace {

constexpr uint32_t kStrayLimit = 11;

bool ActiveSata(const TV_HW_CommonCtrlInfo* c) {
  return c && c->Kind == TV_HW_KIND_SATA && c->State == TV_HW_STATE_ACTIVE;
}

uint32_t Ask(TV_HW_CommonCtrlInfo* c, uint32_t previous) {
  if (!ActiveSata(c) || !c->Type.Ops.IsrCheck) return 0;
  return c->Type.Ops.IsrCheck(c->pControllerPrivate, previous);
}

TV_HW_CommonCtrlInfo* Primary(void) {
  return PrimaryIndex < TV_HW_MAX_CONTROLLERS ? TV_AllControllerInfo[PrimaryIndex] : nullptr;
}

bool PrimaryIsFirstVendor(void) {
  TV_HW_CommonCtrlInfo* primary = Primary();
  return primary && primary->VendorId == TV_HW_PRIMARY_VENDOR;
}

uint32_t ServiceClaimed(TV_HW_CommonCtrlInfo* controller, TV_HW_CommonCtrlInfo* primary, bool onPrimary);

void PortDpc(TV_HW_CommonCtrlInfo* c) {
  if (TV_HW_CMN_Adapter.IssuePortDpc)
    TV_HW_CMN_Adapter.IssuePortDpc(reinterpret_cast<void*>(static_cast<uintptr_t>(c->Index)), c->Index % 8);
}

void PollUnderInterruptLock(uint32_t index) {
  const TV_InterruptLockHooks lock = TV_InterruptLock;
  if (lock.Acquire) lock.Acquire();
  TV_HW_CMN_PollControllers(index);
  if (lock.Release) lock.Release();
}

}  // namespace

// The controller a masking left unmasked (another adapter's interrupt leaves the primary to poll).
static const TV_HW_CommonCtrlInfo* gLeftUnmasked;

void TV_HW_CMN_MaskControllersLocked(const TV_HW_CommonCtrlInfo* except) {
  TV_HW_CMN_InterruptsMasked = 1;
  gLeftUnmasked = except;
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || c == except || c->State != TV_HW_STATE_ACTIVE) continue;
    if (c->Kind == TV_HW_KIND_NVME) {
      if (c->pNVMe && c->pNVMe->pRegisters && !c->pNVMe->LayerMasked) {
        TV_HW_CMN_NVMeWrite(c->pNVMe, NVME_REG_INTMS, 1);
        c->pNVMe->LayerMasked = 1;
      }
    } else if (c->Type.Ops.DisableInterrupts) {
      c->Type.Ops.DisableInterrupts(c->pControllerPrivate, TV_HW_ALL_PORTS);
    }
  }
  TV_HW_CMN_PollPending = 0;
}

void TV_HW_CMN_UnmaskControllerLocked(TV_HW_CommonCtrlInfo* c) {
  if (!c || c->State != TV_HW_STATE_ACTIVE) return;
  if (c->Kind == TV_HW_KIND_NVME) {
    if (c->pNVMe && c->pNVMe->pRegisters && c->pNVMe->LayerMasked) {
      TV_HW_CMN_NVMeWrite(c->pNVMe, NVME_REG_INTMC, 1);
      c->pNVMe->LayerMasked = 0;
    }
  } else if (c->Type.Ops.EnableInterrupts) {
    c->Type.Ops.EnableInterrupts(c->pControllerPrivate, TV_HW_ALL_PORTS);
  }
}

void TV_HW_CMN_DisableAllInterrupts(void) {
  BOOLEAN saved = TV_HW_CMN_AcquireHwLock();
  TV_HW_CMN_MaskControllersLocked(nullptr);
  TV_HW_CMN_ReleaseHwLock(saved);
}

void TV_HW_CMN_EnableAllInterrupts(uint32_t all, TV_HW_CommonCtrlInfo* controller) {
  BOOLEAN saved = TV_HW_CMN_AcquireHwLock();
  if (all) {
    for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++)
      TV_HW_CMN_UnmaskControllerLocked(TV_AllControllerInfo[i]);
    TV_HW_CMN_InterruptsMasked = 0;
  } else {
    TV_HW_CMN_UnmaskControllerLocked(controller);
  }
  TV_HW_CMN_ReleaseHwLock(saved);
}

void TV_HW_CMN_ServiceAndDrain(uint32_t index) {
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    if (index != TV_HW_ALL_CONTROLLERS && i != index) continue;
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!ActiveSata(c) || !c->Type.Ops.ProcessInterrupt) continue;
    do {
      c->Type.Ops.ProcessInterrupt(c->pControllerPrivate);
    } while (Ask(c, 0) == 1);
  }
  TV_HW_CMN_DrainCompletions();
}

// Entered with the controllers masked; services until no forced poll was asked for meanwhile.
void TV_HW_CMN_PollControllers(uint32_t index) {
  BOOLEAN saved = TV_HW_CMN_AcquireHwLock();
  bool again = false;
  do {
    if (again) TV_HW_CMN_MaskControllersLocked(nullptr);
    again = true;
    TV_HW_CMN_ReleaseHwLock(saved);
    TV_HW_CMN_ServiceAndDrain(PrimaryIsFirstVendor() ? TV_HW_ALL_CONTROLLERS : index);
    saved = TV_HW_CMN_AcquireHwLock();
    if (TV_HW_CMN_InterruptsMasked) {
      for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++)
        TV_HW_CMN_UnmaskControllerLocked(TV_AllControllerInfo[i]);
      TV_HW_CMN_InterruptsMasked = 0;
    }
  } while (TV_HW_CMN_PollPending);
  TV_HW_CMN_ReleaseHwLock(saved);
}

uint32_t TV_HW_CMN_ServiceInterrupts(TV_HW_CommonCtrlInfo* controller) {
  TV_HW_CommonCtrlInfo* primary = Primary();
  bool onPrimary = controller && controller == primary;
  // Another adapter's interrupt masks every controller but the primary and leaves the poll to it:
  // the primary, still unmasked, claims its own interrupts until the poll has run.
  if (TV_HW_CMN_InterruptsMasked && !(onPrimary && controller == gLeftUnmasked)) return 0;

  uint32_t answer = 0;
  if (onPrimary) {
    if (TV_HW_CMN_PollPending) answer = 1;
    for (uint32_t i = 0; !answer && i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++)
      answer = Ask(TV_AllControllerInfo[i], answer);
  } else {
    answer = Ask(controller, 0);
  }

  if (!answer) {
    if (Ask(primary, 0) == 1) TV_HW_CMN_StrayInterruptCount++;
    if (TV_HW_CMN_StrayInterruptCount < kStrayLimit) {
      InterlockedIncrement(&TV_HW_CMN_UnclaimedInterrupts);
      return 0;
    }
    // The primary keeps reporting work no interrupt delivers: fall back to masked polling.
    TV_HW_CMN_ForcedPolls++;
    BOOLEAN saved = TV_HW_CMN_AcquireHwLock();
    TV_HW_CMN_MaskControllersLocked(nullptr);
    TV_HW_CMN_PollPending = 1;
    TV_HW_CMN_ReleaseHwLock(saved);
    TV_HW_CMN_StrayInterruptCount = 0;
    InterlockedIncrement(&TV_HW_CMN_ClaimedInterrupts);
    return 1;
  }

  TV_HW_CMN_StrayInterruptCount = 0;
  uint32_t claimed = ServiceClaimed(controller, primary, onPrimary);
  if (claimed) InterlockedIncrement(&TV_HW_CMN_ClaimedInterrupts);
  return claimed;
}

namespace {

// In crash-dump mode and while an adapter restart re-initialises the controllers the entry polls
// at once (another adapter's entry under the global adapter's interrupt lock); else the port DPC.
void PollOrIssuePortDpc(TV_HW_CommonCtrlInfo* controller, bool underInterruptLock) {
  if (!TV_DumpMode && !TVAdapterRestartPolling) {
    PortDpc(controller);
    return;
  }
  TV_HW_CMN_DisableAllInterrupts();
  if (underInterruptLock)
    PollUnderInterruptLock(controller->Index);
  else
    TV_HW_CMN_PollControllers(controller->Index);
}

uint32_t ServiceClaimed(TV_HW_CommonCtrlInfo* controller, TV_HW_CommonCtrlInfo* primary, bool onPrimary) {
  bool primaryActive = primary && primary->State == TV_HW_STATE_ACTIVE;
  if (onPrimary) {
    if (primaryActive) PollOrIssuePortDpc(controller, false);
    return 1;
  }
  if (PrimaryIsFirstVendor()) {
    if (TV_HW_CMN_PollPending) return 0;
    BOOLEAN saved = TV_HW_CMN_AcquireHwLock();
    TV_HW_CMN_MaskControllersLocked(primary);
    TV_HW_CMN_PollPending = 1;
    TV_HW_CMN_ReleaseHwLock(saved);
    return TV_HW_CMN_Adapter.CompleteParkedSrb ? TV_HW_CMN_Adapter.CompleteParkedSrb(controller) : 0;
  }
  if (primaryActive) PollOrIssuePortDpc(controller, true);
  return 1;
}

}  // namespace
