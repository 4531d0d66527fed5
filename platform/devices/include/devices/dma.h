// The DMA registry: physical addresses are process addresses, and device models may only reach
// memory that a driver allocation registered as DMA-capable, or the program's static data (a driver
// image's nonpaged globals). Anything else is a wild DMA.
// Lookups take no lock (a device model on any thread may ask); registrations are short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dev {

// Registers [address, address + length) as reachable by devices. Overlapping registrations are
// allowed (a request buffer inside a registered pool); each Register is undone by one Unregister
// of the same address, the latest registration there first, or by one Unregister of the handle it
// returned, which undoes just that registration without looking for it. `owner` tags the
// registration for DmaFind (the port driver finds only the memory it handed out itself).
struct DmaHandle {
  uint32_t id = 0;     // 0: none (the registry was full)
  uint64_t order = 0;  // tells this registration from a later one that reuses the id
};
DmaHandle DmaRegister(const void* address, size_t length, const void* owner = nullptr);
void DmaUnregister(const void* address);
void DmaUnregister(DmaHandle handle, const void* address);
bool DmaIsRegistered(uint64_t physical, size_t length);
size_t DmaRegistrationCount();

// The registration of `owner` that holds `physical` and starts nearest below it (the longest
// of those starting there). False when none holds it.
struct DmaRegion {
  uintptr_t start = 0;
  size_t length = 0;
};
bool DmaFind(uint64_t physical, const void* owner, DmaRegion* out);

// The program's static data, where a driver image keeps its nonpaged globals: physically
// addressable as non-paged pool is, without a registration. The range that holds `physical`.
bool DmaInProgramData(uint64_t physical, DmaRegion* out);

// Device-side accesses. Outside the registry they report "wild DMA" (naming the device) through
// kern::Fail and move nothing.
bool DmaRead(const std::string& device, uint64_t physical, void* into, size_t length);
bool DmaWrite(const std::string& device, uint64_t physical, const void* from, size_t length);

// Registers on construction, unregisters on destruction (for stand-ins and tests).
class DmaBuffer {
 public:
  explicit DmaBuffer(size_t length, size_t alignment = 4096);
  ~DmaBuffer();
  DmaBuffer(const DmaBuffer&) = delete;
  DmaBuffer& operator=(const DmaBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return length_; }
  uint64_t physical() const { return reinterpret_cast<uintptr_t>(data_); }

 private:
  uint8_t* data_;
  size_t length_;
};

}  // namespace dev
