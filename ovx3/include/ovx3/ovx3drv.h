// ovx3drv: the StorPort miniport for Ovx 3.0 host adapters.
#pragma once

#include "kernel/nt.h"

namespace ovx3 {

// The driver's entry: fills StorPort's initialisation record and returns StorPortInitialize's status.
ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath);

// Makes ovx3drv known to the port under the package name "ovx3drv", so that an emulated server
// whose controllers name driver=ovx3drv loads it at start.
void RegisterDriverPackage();

}  // namespace ovx3
