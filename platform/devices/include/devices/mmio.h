// Register windows: the port driver maps a BAR to an address range that cannot be dereferenced;
// the port's register routines turn an address in a window back into (function, BAR, offset).
#pragma once

#include <cstdint>

namespace dev {
class PciFunction;

// Reserves an inaccessible range for the BAR and returns its base (null for a missing BAR).
void* MmioMap(PciFunction* function, unsigned bar);
void MmioUnmap(void* base);
// Drops every window of a function (it left the bus).
void MmioUnmapFunction(PciFunction* function);

// Register access through a mapped address. An address in no window reports through kern::Fail
// and reads all ones.
uint64_t MmioRead(const volatile void* address, unsigned size);
void MmioWrite(volatile void* address, unsigned size, uint64_t value);
bool MmioIsMapped(const volatile void* address);

}  // namespace dev
