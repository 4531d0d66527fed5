// Port services beyond the core set of storport.h: the performance counter and the platform's
// backup-power answer for adapter memory.
#pragma once

#include "kernel/nt.h"

extern "C" {

// The performance counter and its frequency (counts per second); either pointer may be null.
ULONG StorPortQueryPerformanceCounter(PVOID HwDeviceExtension, PLARGE_INTEGER PerformanceFrequency,
                                      PLARGE_INTEGER PerformanceCounter);

// TRUE when [Address, Address + Length) lies in memory the platform keeps through a power loss
// (battery-backed or persistent memory): on the emulated server, its persistent memory.
BOOLEAN StorPortMemoryIsPersistent(PVOID HwDeviceExtension, PVOID Address, SIZE_T Length);

}  // extern "C"
