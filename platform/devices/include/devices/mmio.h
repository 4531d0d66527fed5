// Register windows: the port driver maps a BAR to an address range that cannot be dereferenced;
// the port's register routines turn an address in a window back into (function, BAR, offset).
#pragma once

#include <atomic>
#include <cstdint>

#include "devices/pci.h"

namespace dev {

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

// The window a thread reached last, valid while no window was mapped or unmapped since: a driver
// touches one device's registers many times in a row, so most accesses go straight to it.
struct MmioLastWindow {
  uintptr_t base = 0;
  uint64_t size = 0;
  PciFunction* function = nullptr;
  unsigned bar = 0;
  uint64_t version = 0;
};
// Constant-initialised, so that an access from another file reads it without an init check.
extern constinit thread_local MmioLastWindow t_mmio_last;
extern std::atomic<uint64_t> g_mmio_version;

// The thread's last window when it holds [address, address + size), else null.
inline const MmioLastWindow* MmioLastFor(uintptr_t address, unsigned size) {
  const MmioLastWindow& w = t_mmio_last;
  const bool holds = w.version == g_mmio_version.load(std::memory_order_acquire) && address >= w.base &&
                     address - w.base + size <= w.size;
  return holds ? &w : nullptr;
}
inline bool MmioLastHolds(uintptr_t address, unsigned size) { return MmioLastFor(address, size) != nullptr; }

inline uint64_t MmioReadFast(const volatile void* address, unsigned size) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  const MmioLastWindow* w = MmioLastFor(at, size);
  return w ? w->function->Read(w->bar, at - w->base, size) : MmioRead(address, size);
}

inline void MmioWriteFast(volatile void* address, unsigned size, uint64_t value) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (const MmioLastWindow* w = MmioLastFor(at, size))
    w->function->Write(w->bar, at - w->base, size, value);
  else
    MmioWrite(address, size, value);
}

}  // namespace dev
