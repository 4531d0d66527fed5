// DMA registry over the process's address space. Registrations are indexed by the 64 KiB granules
// they touch (long ones sit on one list of their own); readers walk the index under a sequence
// count and retry when a registration changed meanwhile, so a lookup takes no lock. The index's
// storage is never freed, so a reader that races a change follows valid memory until it retries.
#include "devices/dma.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/loop.h"

namespace dev {
namespace {

constexpr unsigned kGranuleShift = 16;
constexpr uint64_t kWideGranules = 1024;  // longer registrations go to the wide list
constexpr unsigned kBucketBits = 14;
constexpr unsigned kSlabBits = 12;
constexpr uint32_t kSlabs = 4096;

struct Entry {
  std::atomic<uintptr_t> start{0}, end{0};
  std::atomic<const void*> owner{nullptr};
  std::atomic<uint64_t> order{0};  // later registrations of one address are undone first
};

struct Link {
  std::atomic<uint32_t> entry{0}, next{0};
};

// Records by id (from 1). Slabs stay once made; ids are reused only by the writer.
template <class T>
class Slab {
 public:
  T* At(uint32_t id) const {
    if ((id >> kSlabBits) >= kSlabs) return nullptr;
    T* slab = slabs_[id >> kSlabBits].load(std::memory_order_acquire);
    return slab ? &slab[id & ((1u << kSlabBits) - 1)] : nullptr;
  }
  uint32_t Take() {
    if (!free_.empty()) {
      uint32_t id = free_.back();
      free_.pop_back();
      return id;
    }
    const uint32_t id = next_;
    if ((id >> kSlabBits) >= kSlabs) return 0;
    ++next_;
    auto& slot = slabs_[id >> kSlabBits];
    if (!slot.load(std::memory_order_relaxed)) slot.store(new T[1u << kSlabBits], std::memory_order_release);
    return id;
  }
  void Give(uint32_t id) { free_.push_back(id); }
  uint32_t issued() const { return next_ - 1; }

 private:
  std::atomic<T*> slabs_[kSlabs] = {};
  std::vector<uint32_t> free_;
  uint32_t next_ = 1;
};

std::mutex g_writer;  // registrations change one at a time
std::atomic<uint64_t> g_version{0};  // odd while a registration changes
std::atomic<uint32_t> g_buckets[1u << kBucketBits] = {};
std::atomic<uint32_t> g_wide{0};
std::atomic<size_t> g_count{0};
std::atomic<uint32_t> g_links_issued{0};
Slab<Entry> g_entries;
Slab<Link> g_links;
uint64_t g_order = 0;

std::atomic<uint32_t>& Bucket(uintptr_t address) {
  const uint64_t granule = address >> kGranuleShift;
  return g_buckets[(granule * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits)];
}

// Calls fn(entry) for each registration on the chain until it returns true. False when the walk
// ran longer than any chain can be (a change raced it; the caller retries).
template <class F>
bool Walk(const std::atomic<uint32_t>& head, F fn) {
  const uint32_t bound = g_links_issued.load(std::memory_order_relaxed) + 1;
  uint32_t steps = 0;
  for (uint32_t l = head.load(std::memory_order_relaxed); l; ++steps) {
    if (steps > bound) return false;
    const Link* link = g_links.At(l);
    if (!link) return false;
    const Entry* e = g_entries.At(link->entry.load(std::memory_order_relaxed));
    if (e && fn(*e)) return true;
    l = link->next.load(std::memory_order_relaxed);
  }
  return true;
}

// Runs a lookup until it saw no registration change.
template <class F>
void Consistent(F lookup) {
  for (;;) {
    const uint64_t before = g_version.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    const bool whole = lookup();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_version.load(std::memory_order_relaxed) == before && whole) return;
  }
}

class WriteScope {
 public:
  WriteScope() : lock_(g_writer) {
    g_version.store(g_version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  ~WriteScope() {
    g_links_issued.store(g_links.issued(), std::memory_order_relaxed);
    g_version.store(g_version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

void Push(std::atomic<uint32_t>& head, uint32_t entry) {
  const uint32_t l = g_links.Take();
  if (!l) {
    kern::Fail("DmaRegister: the registry is full");
    return;
  }
  Link* link = g_links.At(l);
  link->entry.store(entry, std::memory_order_relaxed);
  link->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  head.store(l, std::memory_order_relaxed);
}

void Unlink(std::atomic<uint32_t>& head, uint32_t entry) {
  std::atomic<uint32_t>* prev = &head;
  for (uint32_t l = head.load(std::memory_order_relaxed); l;) {
    Link* link = g_links.At(l);
    const uint32_t next = link->next.load(std::memory_order_relaxed);
    if (link->entry.load(std::memory_order_relaxed) == entry) {
      prev->store(next, std::memory_order_relaxed);
      g_links.Give(l);
      return;
    }
    prev = &link->next;
    l = next;
  }
}

bool Wide(uintptr_t start, uintptr_t end) {
  const uint64_t first = start >> kGranuleShift, last = (end > start ? end - 1 : start) >> kGranuleShift;
  return last - first + 1 > kWideGranules;
}

template <class F>
void ForEachGranule(uintptr_t start, uintptr_t end, F fn) {
  const uintptr_t last = end > start ? end - 1 : start;
  for (uintptr_t g = start >> kGranuleShift; g <= (last >> kGranuleShift); ++g) fn(g << kGranuleShift);
}

bool Covered(uintptr_t start, size_t length) {
  if (length == 0) return true;
  const uintptr_t end = start + length;
  if (end < start) return false;
  bool found = false;
  Consistent([&] {
    found = false;
    auto covers = [&](const Entry& e) {
      found = e.start.load(std::memory_order_relaxed) <= start && e.end.load(std::memory_order_relaxed) >= end;
      return found;
    };
    if (!Walk(Bucket(start), covers)) return false;
    return found || Walk(g_wide, covers);
  });
  return found;
}

}  // namespace

void DmaRegister(const void* address, size_t length, const void* owner) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = start + length < start ? UINTPTR_MAX : start + length;
  WriteScope write;
  const uint32_t id = g_entries.Take();
  if (!id) {
    kern::Fail("DmaRegister: the registry is full");
    return;
  }
  Entry* e = g_entries.At(id);
  e->start.store(start, std::memory_order_relaxed);
  e->end.store(end, std::memory_order_relaxed);
  e->owner.store(owner, std::memory_order_relaxed);
  e->order.store(++g_order, std::memory_order_relaxed);
  if (Wide(start, end))
    Push(g_wide, id);
  else
    ForEachGranule(start, end, [id](uintptr_t at) { Push(Bucket(at), id); });
  g_count.fetch_add(1, std::memory_order_relaxed);
}

void DmaUnregister(const void* address) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  WriteScope write;
  uint32_t latest = 0;
  uint64_t latest_order = 0;
  auto consider = [&](const std::atomic<uint32_t>& head) {
    for (uint32_t l = head.load(std::memory_order_relaxed); l;) {
      const Link* link = g_links.At(l);
      const uint32_t id = link->entry.load(std::memory_order_relaxed);
      const Entry* e = g_entries.At(id);
      if (e->start.load(std::memory_order_relaxed) == start && e->order.load(std::memory_order_relaxed) > latest_order)
        latest = id, latest_order = e->order.load(std::memory_order_relaxed);
      l = link->next.load(std::memory_order_relaxed);
    }
  };
  consider(Bucket(start));
  consider(g_wide);
  if (!latest) {
    kern::Fail("DmaUnregister: %p was never registered", address);
    return;
  }
  Entry* e = g_entries.At(latest);
  const uintptr_t end = e->end.load(std::memory_order_relaxed);
  if (Wide(start, end))
    Unlink(g_wide, latest);
  else
    ForEachGranule(start, end, [latest](uintptr_t at) { Unlink(Bucket(at), latest); });
  e->end.store(0, std::memory_order_relaxed);
  g_entries.Give(latest);
  g_count.fetch_sub(1, std::memory_order_relaxed);
}

bool DmaIsRegistered(uint64_t physical, size_t length) { return Covered(static_cast<uintptr_t>(physical), length); }

size_t DmaRegistrationCount() { return g_count.load(std::memory_order_relaxed); }

bool DmaFind(uint64_t physical, const void* owner, DmaRegion* out) {
  const uintptr_t at = static_cast<uintptr_t>(physical);
  DmaRegion best;
  bool found = false;
  Consistent([&] {
    found = false;
    best = {};
    auto consider = [&](const Entry& e) {
      const uintptr_t start = e.start.load(std::memory_order_relaxed), end = e.end.load(std::memory_order_relaxed);
      if (e.owner.load(std::memory_order_relaxed) != owner || start > at || at >= end) return false;
      if (!found || start > best.start || (start == best.start && end - start > best.length)) best = {start, end - start};
      found = true;
      return false;
    };
    return Walk(Bucket(at), consider) && Walk(g_wide, consider);
  });
  if (found && out) *out = best;
  return found;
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

DmaBuffer::DmaBuffer(size_t length, size_t alignment) : length_(length) {
  size_t rounded = (length + alignment - 1) / alignment * alignment;
  data_ = static_cast<uint8_t*>(aligned_alloc(alignment, rounded ? rounded : alignment));
  memset(data_, 0, rounded ? rounded : alignment);
  DmaRegister(data_, length);
}

DmaBuffer::~DmaBuffer() {
  DmaUnregister(data_);
  free(data_);
}

}  // namespace dev
