// Register windows: inaccessible address ranges that stand for BARs.
#include "devices/mmio.h"

#include <sys/mman.h>

#include <atomic>
#include <map>
#include <mutex>

#include "devices/pci.h"
#include "kernel/loop.h"

namespace dev {

// Reserves inaccessible address ranges for BARs and forwards register accesses in them to the
// owning PCI function. A locked map from base address to window serves lookups, and each thread
// keeps its last window to skip the lock. Every map change raises the version, by which a
// remembered window can be told to be stale.
constinit thread_local MmioLastWindow t_mmio_last;
std::atomic<uint64_t> g_mmio_version{1};  // changes whenever a window is mapped or unmapped

namespace {
struct Window {
  PciFunction* function;
  unsigned bar;
  uint64_t size;
};
std::mutex g_mutex;
std::map<uintptr_t, Window> g_windows;
std::atomic<uint64_t>& g_version = g_mmio_version;

// Finds the window that holds the whole access. On failure the outputs are not set.
bool Lookup(uintptr_t address, unsigned size, Window* out, uint64_t* offset) {
  if (MmioLastHolds(address, size)) {
    const MmioLastWindow& last = t_mmio_last;
    *out = Window{last.function, last.bar, last.size};
    *offset = address - last.base;
    return true;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // The first window above the address; the one before it is the only one that can contain it.
  auto it = g_windows.upper_bound(address);
  if (it == g_windows.begin()) return false;
  --it;
  uint64_t off = address - it->first;
  // The end counts too: 4 bytes at offset 0xFFE of a 0x1000-byte window are refused.
  if (off + size > it->second.size) return false;
  *out = it->second;
  *offset = off;
  // Relaxed order is enough, because the version changes only under the mutex held here.
  t_mmio_last = {it->first, it->second.size, it->second.function, it->second.bar,
                 g_version.load(std::memory_order_relaxed)};
  return true;
}
}  // namespace

void* MmioMap(PciFunction* function, unsigned bar) {
  uint64_t size = function->bar(bar).size;
  if (size == 0) return nullptr;
  // With PROT_NONE a direct load or store faults, so registers are reachable only through MmioRead
  // and MmioWrite.
  void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_windows[reinterpret_cast<uintptr_t>(base)] = Window{function, bar, size};
  g_version.fetch_add(1, std::memory_order_release);
  return base;
}

void MmioUnmap(void* base) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(base));
  if (it == g_windows.end()) return;
  munmap(base, it->second.size);
  g_windows.erase(it);
  g_version.fetch_add(1, std::memory_order_release);
}

// Windows hold bare pointers to their function, so this must run before the function is destroyed.
void MmioUnmapFunction(PciFunction* function) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_windows.begin(); it != g_windows.end();) {
    if (it->second.function == function) {
      munmap(reinterpret_cast<void*>(it->first), it->second.size);
      it = g_windows.erase(it);
      g_version.fetch_add(1, std::memory_order_release);
    } else {
      ++it;
    }
  }
}

bool MmioIsMapped(const volatile void* address) {
  Window w;
  uint64_t off;
  return Lookup(reinterpret_cast<uintptr_t>(address), 1, &w, &off);
}

uint64_t MmioRead(const volatile void* address, unsigned size) {
  Window w;
  uint64_t off;
  if (!Lookup(reinterpret_cast<uintptr_t>(address), size, &w, &off)) {
    kern::Fail("register read of %u bytes at %p outside every register window", size, (const void*)address);
    return ~0ull;
  }
  // The mutex is already released, so a register handler may itself map or unmap windows.
  return w.function->Read(w.bar, off, size);
}

void MmioWrite(volatile void* address, unsigned size, uint64_t value) {
  Window w;
  uint64_t off;
  if (!Lookup(reinterpret_cast<uintptr_t>(address), size, &w, &off)) {
    kern::Fail("register write of %u bytes at %p outside every register window", size, (void*)address);
    return;
  }
  w.function->Write(w.bar, off, size, value);
}

}  // namespace dev
