// DMA registry over the process's address space. Registrations are indexed by the granules they
// touch, at the finest of two levels (4 KiB, 2 MiB) where they touch few; longer ones sit on one
// list of their own. Readers walk the index under a sequence
// count and retry when a registration changed meanwhile, so a lookup takes no lock. The index's
// storage is never freed, so a reader that races a change follows valid memory until it retries.
#include "devices/dma.h"

#include <elf.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/loop.h"

namespace dev {
namespace {

constexpr unsigned kLevels = 2;
constexpr unsigned kLevelShift[kLevels] = {12, 21};
constexpr uint64_t kMaxGranules = 32;  // a registration touching more goes up a level
constexpr unsigned kBucketBits = 14;
constexpr unsigned kSlabBits = 12;
constexpr uint32_t kSlabs = 4096;

struct Entry {
  std::atomic<uintptr_t> start{0}, end{0};
  std::atomic<const void*> owner{nullptr};
  // Later registrations of one address are undone first. Each registration has its own, and a
  // free entry has 0: a reader that remembers the entry and its order knows it still stands.
  std::atomic<uint64_t> order{0};
};

// A place of a registration in one chain; it carries the registration's range, so a walk reads
// one record a step.
struct Link {
  std::atomic<uintptr_t> start{0}, end{0};
  std::atomic<const void*> owner{nullptr};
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

std::atomic<bool> g_writer{false};  // registrations change one at a time (a short spin)
std::atomic<uint64_t> g_version{0};  // odd while a registration changes
std::atomic<uint32_t> g_buckets[kLevels][1u << kBucketBits] = {};
std::atomic<uint32_t> g_wide{0};
std::atomic<size_t> g_count{0};
std::atomic<uint32_t> g_links_issued{0};
Slab<Entry> g_entries;
Slab<Link> g_links;
uint64_t g_order = 0;

std::atomic<uint32_t>& Bucket(unsigned level, uintptr_t address) {
  const uint64_t granule = address >> kLevelShift[level];
  return g_buckets[level][(granule * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits)];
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
    if (fn(*link)) return true;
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
  WriteScope() {
    while (g_writer.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    g_version.store(g_version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  ~WriteScope() {
    g_links_issued.store(g_links.issued(), std::memory_order_relaxed);
    g_version.store(g_version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    g_writer.store(false, std::memory_order_release);
  }
};

// Registrations this thread made or found covering an access lately, by the 4 KiB granule the
// access starts in, with the order they had: a range stays covered while its registration stands.
// A registration is put in at its start, where the device's access to a request buffer begins.
struct CoveredCache {
  struct Range {
    uintptr_t start = 0, end = 0;
    const Entry* entry = nullptr;
    uint64_t order = 0;
  };
  static constexpr unsigned kBits = 8;
  Range ranges[1u << kBits];
  static unsigned Slot(uintptr_t address) {
    return static_cast<unsigned>(((address >> 12) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }
  bool Holds(uintptr_t start, uintptr_t end) const {
    const Range& r = ranges[Slot(start)];
    return r.start <= start && r.end >= end && r.entry && r.entry->order.load(std::memory_order_acquire) == r.order;
  }
  void Add(uintptr_t at, const Range& r) { ranges[Slot(at)] = r; }
};
constinit thread_local CoveredCache t_covered;

void Push(std::atomic<uint32_t>& head, uint32_t entry, const Entry& e) {
  const uint32_t l = g_links.Take();
  if (!l) {
    kern::Fail("DmaRegister: the registry is full");
    return;
  }
  Link* link = g_links.At(l);
  link->start.store(e.start.load(std::memory_order_relaxed), std::memory_order_relaxed);
  link->end.store(e.end.load(std::memory_order_relaxed), std::memory_order_relaxed);
  link->owner.store(e.owner.load(std::memory_order_relaxed), std::memory_order_relaxed);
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

// The level a registration is indexed at; kLevels: the wide list.
unsigned LevelOf(uintptr_t start, uintptr_t end) {
  const uintptr_t last = end > start ? end - 1 : start;
  for (unsigned level = 0; level < kLevels; ++level)
    if ((last >> kLevelShift[level]) - (start >> kLevelShift[level]) < kMaxGranules) return level;
  return kLevels;
}

// The chains a registration is on: one per granule of its level, or the wide list.
template <class F>
void ForEachChain(uintptr_t start, uintptr_t end, F fn) {
  const unsigned level = LevelOf(start, end);
  if (level == kLevels) return fn(g_wide);
  const uintptr_t last = end > start ? end - 1 : start;
  const unsigned shift = kLevelShift[level];
  for (uintptr_t g = start >> shift; g <= (last >> shift); ++g) fn(Bucket(level, g << shift));
}

// Walks every chain that may hold a registration of `address`, until fn returns true.
template <class F>
bool WalkAll(uintptr_t address, F fn, bool* found) {
  for (unsigned level = 0; level < kLevels; ++level) {
    if (!Walk(Bucket(level, address), fn)) return false;
    if (*found) return true;
  }
  return Walk(g_wide, fn);
}

// The walk behind Covered, when this thread's cache does not hold the range.
[[gnu::noinline]] bool WalkCovered(uintptr_t start, uintptr_t end) {
  bool found = false;
  CoveredCache::Range hit;
  Consistent([&] {
    found = false;
    auto covers = [&](const Link& e) {
      const uintptr_t s = e.start.load(std::memory_order_relaxed), t = e.end.load(std::memory_order_relaxed);
      found = s <= start && t >= end;
      if (found) {
        const Entry* entry = g_entries.At(e.entry.load(std::memory_order_relaxed));
        hit = {s, t, entry, entry ? entry->order.load(std::memory_order_relaxed) : 0};
      }
      return found;
    };
    return WalkAll(start, covers, &found);
  });
  if (found && hit.order) t_covered.Add(start, hit);
  return found;
}

inline bool Covered(uintptr_t start, size_t length) {
  if (length == 0) return true;
  const uintptr_t end = start + length;
  if (end < start) return false;
  return t_covered.Holds(start, end) || WalkCovered(start, end);
}

}  // namespace

DmaHandle DmaRegister(const void* address, size_t length, const void* owner) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = start + length < start ? UINTPTR_MAX : start + length;
  WriteScope write;
  const uint32_t id = g_entries.Take();
  if (!id) {
    kern::Fail("DmaRegister: the registry is full");
    return {};
  }
  Entry* e = g_entries.At(id);
  e->start.store(start, std::memory_order_relaxed);
  e->end.store(end, std::memory_order_relaxed);
  e->owner.store(owner, std::memory_order_relaxed);
  e->order.store(++g_order, std::memory_order_relaxed);
  ForEachChain(start, end, [id, e](std::atomic<uint32_t>& chain) { Push(chain, id, *e); });
  t_covered.Add(start, {start, end, e, g_order});  // devices reach a new registration soon, mostly from this thread
  g_count.store(g_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // under the writer
  return {id, g_order};
}

namespace {
// Takes registration `id` (at `start`) out of the index; under the writer.
void Remove(uint32_t id, uintptr_t start) {
  Entry* e = g_entries.At(id);
  const uintptr_t end = e->end.load(std::memory_order_relaxed);
  ForEachChain(start, end, [id](std::atomic<uint32_t>& chain) { Unlink(chain, id); });
  e->end.store(0, std::memory_order_relaxed);
  e->order.store(0, std::memory_order_release);
  g_entries.Give(id);
  g_count.store(g_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}
}  // namespace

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
  for (unsigned level = 0; level < kLevels; ++level) consider(Bucket(level, start));
  consider(g_wide);
  if (!latest) {
    kern::Fail("DmaUnregister: %p was never registered", address);
    return;
  }
  Remove(latest, start);
}

void DmaUnregister(DmaHandle handle, const void* address) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  WriteScope write;
  const Entry* e = handle.id ? g_entries.At(handle.id) : nullptr;
  if (!e || e->order.load(std::memory_order_relaxed) != handle.order ||
      e->start.load(std::memory_order_relaxed) != start) {
    kern::Fail("DmaUnregister: %p has no such registration standing", address);
    return;
  }
  Remove(handle.id, start);
}

namespace {

// The writable segments of the program itself (the first object the loader lists).
const std::vector<DmaRegion>& ProgramData() {
  static const std::vector<DmaRegion> ranges = [] {
    std::vector<DmaRegion> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* found = static_cast<std::vector<DmaRegion>*>(data);
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
              found->push_back({static_cast<uintptr_t>(info->dlpi_addr + ph.p_vaddr), static_cast<size_t>(ph.p_memsz)});
          }
          return 1;
        },
        &out);
    return out;
  }();
  return ranges;
}

}  // namespace

bool DmaInProgramData(uint64_t physical, DmaRegion* out) {
  const uintptr_t at = static_cast<uintptr_t>(physical);
  for (const DmaRegion& r : ProgramData()) {
    if (at < r.start || at - r.start >= r.length) continue;
    if (out) *out = r;
    return true;
  }
  return false;
}

namespace {
[[gnu::noinline]] bool InProgramData(uint64_t physical, size_t length) {
  DmaRegion r;
  return length && DmaInProgramData(physical, &r) && physical + length <= r.start + r.length;
}
inline bool Reachable(uint64_t physical, size_t length) {
  return Covered(static_cast<uintptr_t>(physical), length) || InProgramData(physical, length);
}
}  // namespace

bool DmaIsRegistered(uint64_t physical, size_t length) { return Reachable(physical, length); }

size_t DmaRegistrationCount() { return g_count.load(std::memory_order_relaxed); }

bool DmaFind(uint64_t physical, const void* owner, DmaRegion* out) {
  const uintptr_t at = static_cast<uintptr_t>(physical);
  DmaRegion best;
  bool found = false;
  Consistent([&] {
    found = false;
    best = {};
    auto consider = [&](const Link& e) {
      const uintptr_t start = e.start.load(std::memory_order_relaxed), end = e.end.load(std::memory_order_relaxed);
      if (e.owner.load(std::memory_order_relaxed) != owner || start > at || at >= end) return false;
      if (!found || start > best.start || (start == best.start && end - start > best.length)) best = {start, end - start};
      found = true;
      return false;
    };
    bool never = false;  // every chain is walked: the nearest start wins
    return WalkAll(at, consider, &never);
  });
  if (found && out) *out = best;
  return found;
}

bool DmaRead(const std::string& device, uint64_t physical, void* into, size_t length) {
  if (!Reachable(physical, length)) [[unlikely]] {
    kern::Fail("wild DMA: %s read %zu bytes at 0x%llx outside registered memory", device.c_str(), length,
               (unsigned long long)physical);
    return false;
  }
  if (length) memcpy(into, reinterpret_cast<const void*>(static_cast<uintptr_t>(physical)), length);
  return true;
}

bool DmaWrite(const std::string& device, uint64_t physical, const void* from, size_t length) {
  if (!Reachable(physical, length)) [[unlikely]] {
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
