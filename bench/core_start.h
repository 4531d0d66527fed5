// A services record over heap regions, and the start of the core on it, for the benchmarks of the
// RAID core; the core's timed waits on the wall clock for the programs that want its periodic
// ticks.
#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "tv/init.h"
#include "tv/ioc.h"

namespace bench_core {

inline void MemCopy(void* destination, const void* source, uint16_t, uint16_t, uint32_t length) {
  memmove(destination, source, length);
}
inline void MemZero(void* address, uint16_t, uint32_t length) { memset(address, 0, length); }
inline uint32_t g_initCode = ~0u;
inline void Completion(uint32_t code) { g_initCode = code; }

// OsStartTimer keeps the IOC until its delay in milliseconds has passed on the wall clock; Fire
// continues the ones due. Without it the core's periodic IOCs stay idle after their first tick,
// and with them the throttle that gives every tick its budget of host requests. The clock may be
// moved on to the next expiry (waits of the core's start take no time).
class Timers {
 public:
  static void Start(TV_IOC* ioc) {
    const auto* args = static_cast<const TV_SgListOpRequest*>(ioc->pCallArgs);
    const double delay = args ? double(args->TimerDelay) * 1e-3 : 0;
    Pending().push_back({Now() + delay, ioc});
  }
  static bool Idle() { return Pending().empty(); }
  static void SkipToNext() {
    double next = 0;
    for (const auto& [due, ioc] : Pending())
      if (next == 0 || due < next) next = due;
    if (next > Now()) Skipped() += next - Now();
  }
  static void Fire() {
    const double now = Now();
    std::vector<std::pair<double, TV_IOC*>>& pending = Pending();
    bool fired = false;
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].first > now) {
        i++;
        continue;
      }
      TV_IOC* ioc = pending[i].second;
      pending[i] = pending.back();
      pending.pop_back();
      ioc->Status = TV_STATUS_SUCCESS;
      ioc->Callback(ioc);
      fired = true;
    }
    if (fired) TV_RunCallbackReadyQueue();
  }

 private:
  static double Now() { return bench_clock::WallSeconds() + Skipped(); }
  static double& Skipped() {
    static double skipped = 0;
    return skipped;
  }
  static std::vector<std::pair<double, TV_IOC*>>& Pending() {
    static std::vector<std::pair<double, TV_IOC*>> pending;
    return pending;
  }
};

// Starts the core on CPU 24 MiB and Data 10 MiB; the caller may fill further slots first (with
// the timers, the start's own waits are run through them).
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
  for (uint32_t n = 0; g_initCode == ~0u && services->OsStartTimer && !Timers::Idle() && n < 100000; n++) {
    Timers::SkipToNext();
    Timers::Fire();
  }
  return g_initCode == 0;
}

}  // namespace bench_core
