// Words of the controller layer that other layers fill or read: the adapter layer's routines, the
// interrupt counters (a seed source of the core's random generator) and the physical drive table,
// which the core reads without the rest of the layer.
#include "hw/common.h"

TV_HW_AdapterCalls TV_HW_CMN_Adapter;
volatile LONG TV_HW_CMN_ClaimedInterrupts;
volatile LONG TV_HW_CMN_UnclaimedInterrupts;
TV_HW_PhysicalDrive TV_HW_CMN_PhysicalDriveTable[TV_HW_MAX_DRIVES];
uint32_t TV_HW_CMN_PhysicalDriveCount;
