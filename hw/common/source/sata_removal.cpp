// Removal of a SATA drive from its port: the adapter is paused for the rescan that follows, the
// port's running and queued work is failed, and the drive is marked gone.
#include "hw/ahci.h"
#include "hw/common.h"
#include "storport/storport.h"
#include "tv/element_errors.h"
#include "tv/init.h"
#include "tv/periodic.h"

namespace {


TV_HW_PhysicalDrive* EntryOf(uint32_t controller, uint32_t port) {
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount && i < TV_HW_MAX_DRIVES; i++) {
    TV_HW_PhysicalDrive* e = &TV_HW_CMN_PhysicalDriveTable[i];
    if (e->ControllerIndex == controller && e->Device && e->Device->Port == port) return e;
  }
  return nullptr;
}

}  // namespace

// The adapter layer's bookkeeping makes the pause (deferred to its DPC when asked under the
// interrupt lock) and owns it, so the rescan's completion resumes it.
void TV_HW_CMN_PauseGlobalAdapter(void) {
  if (TV_HW_CMN_Adapter.PauseAdapter) TV_HW_CMN_Adapter.PauseAdapter(0);
}

void TV_HW_CMN_SataDriveRemoved(void* priv, uint32_t port) {
  uint32_t index = TV_HW_CMN_ControllerIndexOfPrivate(priv);
  if (index >= TV_HW_MAX_CONTROLLERS || port >= TV_HW_SATA_PORT_RECORDS) return;
  TV_HW_PhysicalDrive* entry = EntryOf(index, port);
  if (entry && !TV_AdapterStopping) {
    TV_HW_CMN_PortDriveRemoved = 1;
    TV_HW_CMN_PauseGlobalAdapter();
  }
  TV_FlushCommandQueue(priv, port, 0, TV_AhciDumpSlotLimit);
  TV_HW_AHCI_FlushStartQueue(priv, port);
  // The drive's cache went with it: the core fails its elements before any rescan can find it back.
  if (entry && !TV_AdapterStopping && !TV_DumpMode)
    TV_LdMemberPulled(static_cast<uint16_t>(entry - TV_HW_CMN_PhysicalDriveTable + 1));
  if (entry) {
    entry->Device->Present = 0;
    TV_HW_CMN_HwConfigChanged = 1;
  }
  TV_HW_AHCI_PortRemoved(TV_AllControllerInfo[index], port, entry);
}
