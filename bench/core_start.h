// A services record over heap regions, and the start of the core on it, for the benchmarks of the
// RAID core.
#pragma once

#include <cstdlib>
#include <cstring>

#include "tv/init.h"

namespace bench_core {

inline void MemCopy(void* destination, const void* source, uint16_t, uint16_t, uint32_t length) {
  memmove(destination, source, length);
}
inline void MemZero(void* address, uint16_t, uint32_t length) { memset(address, 0, length); }
inline uint32_t g_initCode = ~0u;
inline void Completion(uint32_t code) { g_initCode = code; }

// Starts the core on CPU 24 MiB and Data 10 MiB; the caller may fill further slots first.
inline bool StartCore(TV_OsServices* services) {
  const uint32_t cpu = 24u << 20, data = 10u << 20;
  services->CpuMemId = 40;
  services->DataMemId = 50;
  services->CpuMemBase = reinterpret_cast<uint64_t>(aligned_alloc(16384, cpu));
  services->CpuMemSize = cpu;
  services->DataMemBase = reinterpret_cast<uint64_t>(aligned_alloc(16384, data));
  services->DataMemSize = data;
  services->OsMemCopy = MemCopy;
  services->OsMemZero = MemZero;
  services->IocOsExtensionSize = 40;
  services->ControllerId = 1;
  TV_Initialize(services, Completion);
  return g_initCode == 0;
}

}  // namespace bench_core
