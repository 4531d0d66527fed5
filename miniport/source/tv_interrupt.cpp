// The interrupt callback: SATA adapters ask the controller layer which controller claims the
// interrupt; NVMe adapters on a line interrupt look for the completion queue with new entries.
#include "hw/ahci.h"
#include "miniport/miniport.h"
#include "tv_private.h"

namespace {

constexpr uint32_t kCompletionEntryBytes = 16;
constexpr uint32_t kStatusByte = 14;  // the phase tag is bit 0 of the status field's low byte

// The stored phase is that of the entries already consumed: a new one carries the other.
bool NewCompletion(const NVMeCplQueueInfo& q) {
  if (!q.pRing || !q.Entries) return false;
  const uint8_t* entry = q.pRing + uint32_t(q.Head % q.Entries) * kCompletionEntryBytes;
  return (entry[kStatusByte] & 1) != (q.Phase & 1);
}

BOOLEAN NVMeLineInterrupt(TVDeviceExtension* x) {
  NVMeDeviceExtension* nvme = &x->NVMe;
  if (!nvme->pCplQueueInfo) return FALSE;
  uint32_t last = nvme->CplQueuesCreated;
  if (last > nvme->IoCplQueuesAllocated) last = nvme->IoCplQueuesAllocated;
  for (uint32_t q = 0; q <= last; q++) {
    if (!NewCompletion(nvme->pCplQueueInfo[q])) continue;
    NVMeInterruptHandler(nvme, 0, q);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN TVMiniportInterrupt(PVOID extension) {
  auto* x = static_cast<TVDeviceExtension*>(extension);
  if (TV_HW_AHCI_InterruptHold) {
    // Claimed without servicing: masked polling from the tick keeps completions flowing until the
    // controller's timer step clears the hold.
    TV_HW_CMN_DisableAllInterrupts();
    TV_HW_CMN_PollPending = 1;
    return TRUE;
  }
  if (x->Kind == TV_KIND_NVME) return NVMeLineInterrupt(x);
  return TV_HW_CMN_ServiceInterrupts(&x->Controller) ? TRUE : FALSE;
}
