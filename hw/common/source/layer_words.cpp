// Words of the controller layer that other layers fill or read: the adapter layer's routines and
// the interrupt counters (a seed source of the core's random generator).
#include "hw/common.h"

TV_HW_AdapterCalls TV_HW_CMN_Adapter;
volatile LONG TV_HW_CMN_ClaimedInterrupts;
volatile LONG TV_HW_CMN_UnclaimedInterrupts;
