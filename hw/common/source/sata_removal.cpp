// Removal of a SATA drive from its port: the adapter is paused for the rescan that follows, the
// port's running and queued work is failed, and the drive is marked gone.
#include "hw/ahci.h"
#include "hw/common.h"
#include "storport/storport.h"
#include "tv/periodic.h"

namespace {

constexpr uint32_t kSataPorts = 16;
constexpr uint32_t kPauseSeconds = 30;
constexpr uint32_t kPauseRetries = 5;

TV_HW_PhysicalDrive* EntryOf(uint32_t controller, uint32_t port) {
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount && i < TV_HW_MAX_DRIVES; i++) {
    TV_HW_PhysicalDrive* e = &TV_HW_CMN_PhysicalDriveTable[i];
    if (e->ControllerIndex == controller && e->Device && e->Device->Port == port) return e;
  }
  return nullptr;
}

}  // namespace

// PLACEHOLDER: the adapter layer's pause bookkeeping (who paused, the resume after the rescan, a
// pause asked for under the interrupt lock) takes this over; until then a pause asked for above
// dispatch level, where the port refuses it, is not made.
void TV_HW_CMN_PauseGlobalAdapter(void) {
  void* global = TV_HW_CMN_GetGlobalDeviceExtension();
  if (!global || KeGetCurrentIrql() > DISPATCH_LEVEL) return;
  for (uint32_t i = 0; i <= kPauseRetries; i++) {
    if (StorPortPause(global, kPauseSeconds)) return;
    StorPortStallExecution(500);
  }
}

void TV_HW_CMN_SataDriveRemoved(void* priv, uint32_t port) {
  uint32_t index = TV_HW_CMN_ControllerIndexOfPrivate(priv);
  if (index >= TV_HW_MAX_CONTROLLERS || port >= kSataPorts) return;
  TV_HW_PhysicalDrive* entry = EntryOf(index, port);
  if (entry && !TV_AdapterStopping) {
    TV_HW_CMN_PortDriveRemoved = 1;
    TV_HW_CMN_PauseGlobalAdapter();
  }
  TV_FlushCommandQueue(priv, port, 0, TV_AhciDumpSlotLimit);
  TV_HW_AHCI_FlushStartQueue(priv, port);
  if (entry) {
    entry->Device->Present = 0;
    TV_HW_CMN_HwConfigChanged = 1;
  }
  TV_HW_AHCI_PortRemoved(TV_AllControllerInfo[index], port, entry);
}
