// DMA registry over the process's address space.
#include "devices/dma.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/loop.h"

namespace dev {
namespace {
struct Registration {
  size_t length;
  std::string owner;
};
std::mutex g_mutex;
std::multimap<uintptr_t, Registration> g_regions;  // by start address
size_t g_longest = 0;

bool Covered(uintptr_t start, size_t length) {
  if (length == 0) return true;
  uintptr_t end = start + length;
  if (end < start) return false;
  // Any registration starting within g_longest before `start` may cover it.
  auto it = g_regions.upper_bound(start);
  while (it != g_regions.begin()) {
    --it;
    if (start - it->first > g_longest) break;
    if (it->first <= start && it->first + it->second.length >= end) return true;
  }
  return false;
}
}  // namespace

void DmaRegister(const void* address, size_t length, const std::string& owner) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_regions.emplace(reinterpret_cast<uintptr_t>(address), Registration{length, owner});
  if (length > g_longest) g_longest = length;
}

void DmaUnregister(const void* address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_regions.find(reinterpret_cast<uintptr_t>(address));
  if (it == g_regions.end()) {
    kern::Fail("DmaUnregister: %p was never registered", address);
    return;
  }
  g_regions.erase(it);
}

bool DmaIsRegistered(uint64_t physical, size_t length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Covered(static_cast<uintptr_t>(physical), length);
}

size_t DmaRegistrationCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_regions.size();
}

bool DmaRead(const std::string& device, uint64_t physical, void* into, size_t length) {
  if (!DmaIsRegistered(physical, length)) {
    kern::Fail("wild DMA: %s read %zu bytes at 0x%llx outside registered memory", device.c_str(), length,
               (unsigned long long)physical);
    return false;
  }
  if (length) memcpy(into, reinterpret_cast<const void*>(static_cast<uintptr_t>(physical)), length);
  return true;
}

bool DmaWrite(const std::string& device, uint64_t physical, const void* from, size_t length) {
  if (!DmaIsRegistered(physical, length)) {
    kern::Fail("wild DMA: %s wrote %zu bytes at 0x%llx outside registered memory", device.c_str(), length,
               (unsigned long long)physical);
    return false;
  }
  if (length) memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(physical)), from, length);
  return true;
}

DmaBuffer::DmaBuffer(size_t length, size_t alignment, const std::string& owner) : length_(length) {
  size_t rounded = (length + alignment - 1) / alignment * alignment;
  data_ = static_cast<uint8_t*>(aligned_alloc(alignment, rounded ? rounded : alignment));
  memset(data_, 0, rounded ? rounded : alignment);
  DmaRegister(data_, length, owner);
}

DmaBuffer::~DmaBuffer() {
  DmaUnregister(data_);
  free(data_);
}

}  // namespace dev
