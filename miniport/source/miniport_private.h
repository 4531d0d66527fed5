// Helpers shared by the sources of the adapter layer.
#pragma once

#include "miniport/miniport.h"

// Puts every global of this layer at its load value. Each DriverEntry is a fresh image of the
// driver, and the emulated server loads one image after another into the same process.
void TVResetImageGlobals(void);

// The adapter layer's debug form: the kernel debugger, component of storage miniports.
#define TV_MP_PRINT(...) StorPortDebugPrint(STOR_DEBUG_ERROR, __VA_ARGS__)

// The extension the port hands a callback.
inline TVDeviceExtension* TVExtensionOf(PVOID extension) { return static_cast<TVDeviceExtension*>(extension); }

// Elects the global extension (the registry's primary controller) and gives the core its lock.
TVDeviceExtension* TVElectGlobalExtension(void);
// Arms the all-found timer on the global extension.
void TVArmAllFoundTimer(uint32_t delay);
void TVSetReady(TVDeviceExtension* extension);
// The routines the controller layer calls of this layer, given while a global adapter exists.
void TVPublishAdapterCalls(void);
void TVWithdrawAdapterCalls(void);
// Starts the core once all adapters are known (state 3 and the all-found timer); FALSE when the
// core did not start.
BOOLEAN TVStartCoreOnce(TVDeviceExtension* extension);

// The core is up (after its start or a rescan): the targets are rebuilt, the global extension
// takes requests, the first bus change is reported and a parked request goes on (now, or from the
// timer DPC when the caller holds the interrupt lock that start-I/O takes).
void TVCoreBecameReady(bool startParkedNow);
// The parked request of the global extension goes on once the core is ready.
void TVStartParkedRequest(void);

// The PCI configuration header bytes discovery reads.
#define TV_PCI_HEADER_BYTES 256u
#define TV_PCI_SECOND_VENDOR_BYTES 380u
#define TV_PCI_SECOND_VENDOR_COUNT 0x108u
#define TV_PCI_CLASS_MASS_STORAGE 0x01u
#define TV_PCI_SUBCLASS_NVM 0x08u
#define TV_PCI_PROGIF_NVME 0x02u
#define TV_PCI_BAR5 0x24u

