// Port services beyond the core set of storport.h: the performance counter.
#pragma once

#include "kernel/nt.h"

extern "C" {

// The performance counter and its frequency (counts per second); either pointer may be null.
ULONG StorPortQueryPerformanceCounter(PVOID HwDeviceExtension, PLARGE_INTEGER PerformanceFrequency,
                                      PLARGE_INTEGER PerformanceCounter);

}  // extern "C"
