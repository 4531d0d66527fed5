// Words of the controller layer that other layers fill or read: the adapter layer's routines, the
// interrupt counters (a seed source of the core's random generator), the physical drive table and
// its summary rows, the change marks the configuration store sets and reads, and whether a change
// is still to be scanned, all without the rest of the layer.
#include "hw/ahci.h"
#include "hw/common.h"
#include "hw/nvme.h"

TV_HW_AdapterCalls TV_HW_CMN_Adapter;
volatile LONG TV_HW_CMN_ClaimedInterrupts;
volatile LONG TV_HW_CMN_UnclaimedInterrupts;
TV_HW_PhysicalDrive TV_HW_CMN_PhysicalDriveTable[TV_HW_MAX_DRIVES];
uint32_t TV_HW_CMN_PhysicalDriveCount;
TV_HW_DriveSummaryRow TV_HW_CMN_DriveSummaryTable[TV_HW_MAX_DRIVES];
uint32_t TV_HW_CMN_HwConfigChanged;
uint32_t TV_HW_CMN_ControllerRestarted;
uint32_t TV_HW_AHCI_InterruptHold;
uint32_t TV_NVMeRemovalCount;     // NVMe removals the PnP handling has counted and not finished
uint32_t TV_NVMeRecoveryRunning;  // a controller recovery is under way: retries and time-outs hold off
uint32_t TV_NVMeHotPlugSeen;      // kept by the adapter layer
uint32_t TV_DataMemoryReduced;    // kept by the adapter layer, cleared by the core
uint32_t TV_HW_CMN_DeviceRemovalPending;  // a SATA drive removal waits for the core
uint32_t TV_HW_CMN_PortDriveInserted;
uint32_t TV_HW_CMN_RescanRequestActive;

bool TV_HW_CMN_ChangeToBeScanned(void) {
  return TV_HW_CMN_PortDriveInserted || TV_HW_CMN_HwConfigChanged || TV_HW_CMN_RescanRequestActive;
}
