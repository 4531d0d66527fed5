// Services a miniport calls: memory (uncached extension, pool, contiguous memory by node),
// physical addresses, bus data and register access, processor and NUMA topology, interrupt
// messages and performance options, registry parameters, logging, time and debug output.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "devices/mmio.h"
#include "kernel/memory.h"
#include "internal.h"
#include "server/server.h"
#include "storport/extra.h"

namespace storport {

namespace {
// Blocks of a megabyte or more (the NVMe driver's large pool) come from kept mappings, so a test
// that starts many servers faults their pages in once. Each ends where its mapping ends, so
// running past it reaches the guard page; the bytes before it are poisoned for the address
// checker, as the redzone of one of its own allocations would be.
constexpr size_t kMappedPoolBytes = size_t{1} << 20;
// PoolMapLength rounds with a mask built from this value, so it has to stay a power of two.
constexpr size_t kPage = 4096;
// Rounds up to a multiple of 16, so 20 bytes become 32. The allocating and the freeing side both
// derive block positions from this result, so a change here moves both together.
size_t PoolRounded(size_t bytes) { return (bytes + 15) & ~size_t{15}; }
// Length of the whole mapping behind a large block. For 1048577 bytes the rounded size is 1048592,
// and the next page multiple is 1052672, or 257 pages.
size_t PoolMapLength(size_t bytes) { return (PoolRounded(bytes) + kPage - 1) & ~(kPage - 1); }

// Does nothing in a build without the address sanitizer; the casts there just keep the parameters
// from counting as unused.
void PoisonPool(void* at, size_t length, bool poison) {
#if defined(__SANITIZE_ADDRESS__)
  if (poison)
    __asan_poison_memory_region(at, length);
  else
    __asan_unpoison_memory_region(at, length);
#else
  (void)at, (void)length, (void)poison;
#endif
}
}  // namespace

// Returns a block aligned to 16 bytes, or null when the host has no memory. No header is stored
// with the block, so the caller has to remember the byte count and hand the same one to
// FreePoolBlock.
void* AllocatePoolBlock(size_t bytes) {
  const size_t rounded = PoolRounded(bytes);
  uint8_t* block;
  if (bytes < kMappedPoolBytes) {
    // The rounded size is passed because aligned_alloc traditionally wants a size that is a
    // multiple of the alignment.
    block = static_cast<uint8_t*>(aligned_alloc(16, rounded));
    if (!block) return nullptr;
  } else {
    const size_t length = PoolMapLength(bytes);
    auto* base = static_cast<uint8_t*>(kern::MapZeroed(length, kern::MappingKind{false, true}));
    if (!base) return nullptr;
    // Pushes the block to the end of its mapping. With 1048577 bytes the mapping has 1052672 and
    // the rounded block 1048592, so it starts 4080 bytes in. The start remains a multiple of 16
    // because both lengths are.
    block = base + (length - rounded);
    PoisonPool(base, length - rounded, true);
  }
  // Fills the rounded size, which ends exactly at the end of the mapping for a large block and
  // leaves the poisoned bytes before it untouched.
  memset(block, 0xCD, rounded);  // pool is not zeroed
  return block;
}

// The byte count must be the one given to AllocatePoolBlock: it decides between heap and mapping,
// and the start of the mapping is worked out from it again.
void FreePoolBlock(void* block, size_t bytes) {
  if (bytes < kMappedPoolBytes) {
    free(block);
    return;
  }
  const size_t rounded = PoolRounded(bytes), length = PoolMapLength(bytes);
  uint8_t* base = static_cast<uint8_t*>(block) - (length - rounded);
  // Poison marks belong to the addresses and not to the mapping, so they are lifted before the
  // range goes back; otherwise a later use of the same addresses would be reported.
  PoisonPool(base, length - rounded, false);
  kern::UnmapZeroed(base, length);
}

// Gives the number of interrupt messages the function advertises, with the MSI-X count preferred
// over MSI, and 0 when it has neither capability or no capability list at all.
unsigned MessageCount(dev::PciFunction* f) {
  // MSI-X first, then MSI, from the function's capability list.
  unsigned msi = 0, msix = 0;
  // The low two bits of a capability pointer are reserved, so they are masked off here and at each
  // step of the walk. A pointer of 0 ends the list.
  unsigned at = f->ConfigRead(dev::pcicfg::kCapabilities, 1) & 0xFC;
  // The step limit ends the walk even if the next pointers form a loop.
  for (int guard = 0; at && guard < 48; ++guard) {
    unsigned id = f->ConfigRead(at, 1);
    unsigned control = f->ConfigRead(at + 2, 2);
    // The MSI-X table size field holds the count less one: a control word of 0x001F means 32
    // messages.
    if (id == 0x11) msix = (control & 0x7FF) + 1;
    // MSI stores the count as a power of two in bits 1 to 3: a control word of 0x0006 gives 3
    // there, hence 8 messages.
    if (id == 0x05) msi = 1u << ((control >> 1) & 7);
    at = f->ConfigRead(at + 1, 1) & 0xFC;
  }
  // The capability pointer means something just when the status register announces a list, so
  // whatever the walk collected is dropped if that bit is clear.
  if (!(f->ConfigRead(dev::pcicfg::kStatus, 2) & dev::pcicfg::kStatusCapList)) return 0;
  return msix ? msix : msi;
}

// Maps an interrupt message to a flat processor number. The script's list decides for the messages
// it covers; beyond it, message n goes to processor n. The remainder wraps the result, so with 8
// processors and no list, message 10 lands on processor 2. The message information, performance
// options and start-I/O parameters below all use this mapping, which keeps their answers
// consistent.
unsigned MessageCpu(AdapterState* a, unsigned message) {
  const std::vector<unsigned>& targets = a->port->script.message_cpus;
  unsigned cpu = message < targets.size() ? targets[message] : message;
  return cpu % a->port->Processors();
}

// Puts back the state that a successful StorPortInitializePerfOpts call sets, so the adapter
// counts as having no options applied.
void SetPerformanceDefaults(AdapterState* a) {
  a->perf_flags = 0;
  a->perf_applied = false;
}

}  // namespace storport

using namespace storport;

namespace {

// Anonymous memory; below 4 GiB when asked. alignment is a power of two >= the page size.
void* MapMemory(size_t bytes, bool below_4g, size_t alignment, void** map_base, size_t* map_length) {
  // Rounds up to whole pages: 5000 bytes take 8192.
  size_t length = (bytes + 4095) & ~size_t{4095};
  // For an alignment above a page, one extra alignment's worth is mapped, so that an aligned start
  // with the full length behind it exists wherever the mapping falls.
  size_t extra = alignment > 4096 ? alignment : 0;
  // Large blocks on huge pages: a driver that zeroes its hundreds of MiB then takes few faults.
  void* base = kern::MapZeroed(length + extra, kern::MappingKind{below_4g, length + extra >= (2u << 20)});
  if (!base) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(base);
  // Rounds the start up to the alignment. A start of 0x10001000 with 8 MiB alignment becomes
  // 0x10800000. The result may lie inside the mapping, which is why the caller also receives the
  // mapping's own base and length for the later unmap.
  uintptr_t aligned = extra ? (start + alignment - 1) & ~(uintptr_t(alignment) - 1) : start;
  *map_base = base;
  *map_length = length + extra;
  // Checked on the aligned end, since moving the start up can push the block past 4 GiB. On this
  // failure the two outputs already name the released mapping, so a caller may use them only when
  // the return value is not null.
  if (below_4g && aligned + length > (1ull << 32)) {
    kern::UnmapZeroed(base, length + extra);
    return nullptr;
  }
  return reinterpret_cast<void*>(aligned);
}

// True when the configuration sets none of the three 64-bit DMA flags, in which case the extension
// has to lie where a 32-bit address reaches it.
bool NeedsLowMemory(const PORT_CONFIGURATION_INFORMATION& c) {
  return !(c.Dma64BitAddresses & (SCSI_DMA64_MINIPORT_SUPPORTED | SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED |
                                  SCSI_DMA64_MINIPORT_FULL64BIT_NO_BOUNDARY_REQ));
}

// The platform backs uncached extensions with the server's persistent memory while they fit
// whole, in the order they are asked for, so that a start asking as the last one did finds what
// the last one left there. Null when the rest of it cannot hold this one.
void* PersistentExtension(PortState& port, size_t length, bool below_4g) {
  fw::PersistentMemory* pmem = port.server ? port.server->pmem() : nullptr;
  // The size is compared with the used part first because the subtraction after it is unsigned and
  // would wrap to a huge remainder otherwise.
  if (!pmem || !pmem->ok() || pmem->size() < port.persistent_used || length > pmem->size() - port.persistent_used)
    return nullptr;
  uint8_t* at = pmem->data() + port.persistent_used;
  // Refusing here leaves persistent_used as it was, so the space stays free for a later request
  // and the caller falls back to ordinary memory.
  if (below_4g && reinterpret_cast<uintptr_t>(at) + length > (1ull << 32)) return nullptr;
  // Space is handed out by moving this mark forward. The caller passes lengths in whole pages, so
  // each block starts a whole number of pages after the start of the persistent memory.
  port.persistent_used += length;
  return at;
}

// Gives one group and the mask of the node's processors inside it. A node without processors
// yields mask 0 in group 0.
void Topology(PortState& port, unsigned node, KAFFINITY* mask, USHORT* group) {
  KAFFINITY m = 0;
  USHORT g = 0;
  // A scripted sparse mask replaces the computed layout altogether: node 0 gets all of it and
  // other nodes get nothing.
  if (port.script.sparse_affinity) {
    *mask = node == 0 ? port.script.sparse_affinity : 0;
    *group = 0;
    return;
  }
  // The first processor found fixes the group, and those of the node in other groups are left out,
  // because a single mask covers 64 processors. A node holding processors 60 to 67 reports group 0
  // with bits 60 to 63.
  for (unsigned cpu = 0; cpu < port.Processors(); ++cpu)
    if (port.NodeOf(cpu) == node) {
      if (!m) g = static_cast<USHORT>(cpu / 64);
      if (cpu / 64 == g) m |= KAFFINITY{1} << (cpu % 64);
    }
  *mask = m;
  *group = g;
}

// Rounds up, so 64 processors make one group and 65 make two.
unsigned Groups(PortState& port) { return (port.Processors() + 63) / 64; }

// The scripted sparse mask stands in for group 0 only; other groups are computed from the
// processor count.
KAFFINITY GroupMask(PortState& port, unsigned group) {
  if (port.script.sparse_affinity && group == 0) return port.script.sparse_affinity;
  KAFFINITY m = 0;
  // The last group may be partly filled: with 70 processors, group 1 covers 64 to 69 and its mask
  // is 0x3F. A group past the end gives 0.
  for (unsigned cpu = group * 64; cpu < port.Processors() && cpu < group * 64 + 64; ++cpu)
    m |= KAFFINITY{1} << (cpu % 64);
  return m;
}

// The function at a bus and slot, or null when none answers there.
dev::PciFunction* SlotFunction(AdapterState* a, ULONG bus, ULONG slot_number) {
  // The slot number packs the device into its low five bits and the function into the next three:
  // 0x23 is device 3, function 1. The server pointer is used without a check below, so callers
  // test it first.
  PCI_SLOT_NUMBER slot;
  slot.u.AsULONG = slot_number;
  dev::PciLocation at{static_cast<uint8_t>(bus), static_cast<uint8_t>(slot.u.bits.DeviceNumber),
                      static_cast<uint8_t>(slot.u.bits.FunctionNumber)};
  dev::PciFunction* f = a->port->server->bus().Find(at);
  // A function that has been removed is treated like an empty slot, so bus data calls see it as
  // gone.
  return f && !f->removed() ? f : nullptr;
}

// A null string becomes an empty one, since constructing std::string from a null pointer is not
// allowed.
std::string Narrow(PCSTR text) { return text ? std::string(text) : std::string(); }
}  // namespace

extern "C" {

// ------------------------------------------------------------------------------------------
// Memory.

PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                   ULONG NumberOfBytes) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetUncachedExtension");
  if (!a) return nullptr;
  // The extension can be obtained only while the adapter is in its find-adapter phase, and only
  // with the adapter's own configuration block, because the DMA flags read below come from that
  // block.
  if (a->phase != Phase::kFindAdapter) {
    kern::Fail("StorPortGetUncachedExtension: %s asked outside HwFindAdapter", a->name.c_str());
    return nullptr;
  }
  if (ConfigInfo != &a->config) {
    kern::Fail("StorPortGetUncachedExtension: %p is not the port configuration of %s", (void*)ConfigInfo,
               a->name.c_str());
    return nullptr;
  }
  if (NumberOfBytes == 0) return nullptr;
  Script& s = a->port->script;
  // A request over the limit is refused before TakeScripted is reached, so it does not touch the
  // scripted failure.
  if (NumberOfBytes > s.uncached_limit || TakeScripted(s.fail_uncached)) return nullptr;
  // An adapter has one extension. A repeated call gets the same block back if the first one is
  // large enough, and null otherwise; it is not enlarged.
  if (a->uncached) return NumberOfBytes <= a->uncached_size ? a->uncached : nullptr;
  const size_t rounded = (size_t{NumberOfBytes} + 4095) & ~size_t{4095};
  // Persistent memory is tried first. Null covers both its absence and lack of room, and leads to
  // a fresh mapping below.
  void* p = PersistentExtension(*a->port, rounded, NeedsLowMemory(a->config));
  size_t length = rounded;
  if (p) {
    // Records that the block is part of the server's persistent memory and not a mapping made for
    // this adapter.
    a->uncached_persistent = true;
  } else {
    void* base;
    // With page alignment MapMemory adds no extra space, so the block starts at the mapping's base
    // and length receives the whole mapped size. That is why base itself need not be kept.
    p = MapMemory(NumberOfBytes, NeedsLowMemory(a->config), 4096, &base, &length);
    if (!p) return nullptr;
  }
  a->uncached = p;
  a->uncached_size = length;
  // Registering the range lets the address translation routines below find it. The range covers
  // the bytes asked for, not the rounded size.
  a->port->AddRegion(p, NumberOfBytes);
  return p;
}

BOOLEAN StorPortMemoryIsPersistent(PVOID HwDeviceExtension, PVOID Address, SIZE_T Length) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortMemoryIsPersistent");
  fw::PersistentMemory* pmem = a && a->port->server ? a->port->server->pmem() : nullptr;
  if (!pmem || !pmem->ok() || !Address || !Length) return FALSE;
  const uintptr_t first = reinterpret_cast<uintptr_t>(pmem->data()), at = reinterpret_cast<uintptr_t>(Address);
  // Written with subtractions so that a huge length cannot wrap an end address. With 0x1000 bytes
  // of persistent memory, offset 0xF00 passes with length 0x100 and fails with 0x101; the whole
  // range has to lie inside.
  return at >= first && at - first <= pmem->size() && Length <= pmem->size() - (at - first) ? TRUE : FALSE;
}

ULONG StorPortAllocatePool(PVOID HwDeviceExtension, ULONG NumberOfBytes, ULONG Tag, PVOID* BufferPointer) {
  kern::PlatformLock platform;
  (void)Tag;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortAllocatePool", DISPATCH_LEVEL);
  // Once the output pointer is known to be usable it is cleared, so failures after this point
  // leave null there and not a stale value.
  if (!a || !BufferPointer) return STOR_STATUS_INVALID_PARAMETER;
  *BufferPointer = nullptr;
  if (NumberOfBytes == 0) return STOR_STATUS_INVALID_PARAMETER;
  if (TakeScripted(a->port->script.fail_pool)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  void* p = AllocatePoolBlock(NumberOfBytes);
  if (!p) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  // The size is remembered because FreePoolBlock needs it to release the block.
  a->pool[p] = NumberOfBytes;
  // Non-paged pool is physically addressable: drivers may hand it to a device.
  a->port->AddRegion(p, NumberOfBytes);
  *BufferPointer = p;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreePool(PVOID HwDeviceExtension, PVOID BufferPointer) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortFreePool", DISPATCH_LEVEL);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  // Pool may be freed through any adapter of the driver.
  for (auto& inst : a->port->instances)
    for (auto& other : inst->adapters) {
      // The map that holds the block is found by its exact start address; a pointer into the
      // middle of a block matches nothing and ends in the failure below.
      auto it = other->pool.find(BufferPointer);
      if (it == other->pool.end()) continue;
      // The range leaves the port's regions before the memory is released. The map entry goes
      // last, as its key and size are still being read.
      a->port->RemoveRegion(it->first);
      FreePoolBlock(it->first, it->second);
      other->pool.erase(it);
      return STOR_STATUS_SUCCESS;
    }
  kern::Fail("StorPortFreePool: %p was not allocated by the port", BufferPointer);
  return STOR_STATUS_INVALID_PARAMETER;
}

ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID HwDeviceExtension, SIZE_T NumberOfBytes,
                                                       PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                       PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                       PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                       MEMORY_CACHING_TYPE CacheType, NODE_REQUIREMENT PreferredNode,
                                                       PVOID* BufferPointer) {
  kern::PlatformLock platform;
  (void)CacheType;
  AdapterState* a =
      ForDevice(HwDeviceExtension, "StorPortAllocateContiguousMemorySpecifyCacheNode", DISPATCH_LEVEL);
  if (!a || !BufferPointer) return STOR_STATUS_INVALID_PARAMETER;
  *BufferPointer = nullptr;
  if (NumberOfBytes == 0) return STOR_STATUS_INVALID_PARAMETER;
  PortState& port = *a->port;
  // Either the any-node value or a node the port really has; the number is checked before a
  // scripted failure can be used up.
  if (PreferredNode != MM_ANY_NODE_OK && PreferredNode >= port.Nodes()) return STOR_STATUS_INVALID_PARAMETER;
  Script& s = port.script;
  if (NumberOfBytes > s.contiguous_limit) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  // A negative node in the script matches every request, otherwise only requests for that node
  // fail. The count goes down just on a match, so calls for other nodes do not consume it.
  if (s.fail_contiguous && (s.fail_contiguous_node < 0 || ULONG(s.fail_contiguous_node) == PreferredNode)) {
    --s.fail_contiguous;
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  uint64_t boundary = static_cast<uint64_t>(BoundaryAddressMultiple.QuadPart);
  size_t alignment = 4096;
  if (boundary) {
    // A block larger than the boundary would have to cross it, so the request cannot be met at
    // all.
    if (NumberOfBytes > boundary) return STOR_STATUS_INVALID_PARAMETER;
    while (alignment < NumberOfBytes) alignment <<= 1;  // a power-of-two block never crosses a larger boundary
  }
  const uint64_t highest = static_cast<uint64_t>(HighestAcceptableAddress.QuadPart);
  // An upper limit of 0 is taken as no limit. A limit of 0xFFFFFFFF asks for low memory;
  // 0x100000000 does not.
  const bool low = highest && highest < (1ull << 32);
  int64_t across = -1;
  // Each scripted crossing serves one request, the first whose byte count matches, and is then
  // removed. The loop has to stop there because the erased iterator can no longer be advanced. The
  // entry is used up even when a boundary keeps it from taking effect.
  for (auto it = s.contiguous_across_8m.begin(); it != s.contiguous_across_8m.end(); ++it)
    if (it->bytes == NumberOfBytes) {
      across = static_cast<int64_t>(it->at);
      s.contiguous_across_8m.erase(it);
      break;
    }
  void* base;
  size_t length;
  void* p;
  if (across >= 0 && !boundary) {
    // The block starts that many pages below an 8 MiB boundary.
    constexpr uint64_t k8M = 8ull << 20;
    // Reduces the wanted distance to whole pages under 8 MiB. A value of 0x3000 places the block
    // 0x3000 bytes before the boundary, so a longer block crosses it.
    const uint64_t below = (uint64_t(across) % k8M) & ~uint64_t{4095};
    // Maps 8 MiB more than the block needs, aligned to 8 MiB. The boundary meant is the one 8 MiB
    // into this memory, so a block starting anywhere from there back to the aligned start still
    // fits whole.
    void* aligned = MapMemory(k8M + NumberOfBytes, low, k8M, &base, &length);
    p = aligned ? static_cast<uint8_t*>(aligned) + k8M - below : nullptr;
  } else {
    // A block crosses an 8 MiB boundary only where the script puts it there: left to where the
    // host's mappings fall, a run would meet such a block now and then, and runs would differ.
    if (!boundary && NumberOfBytes <= (8u << 20))
      while (alignment < NumberOfBytes) alignment <<= 1;
    // By now the alignment is the first power of two, from a page upward, that holds the block,
    // provided a boundary was given or the block is at most 8 MiB: 12288 bytes get 16384.
    p = MapMemory(NumberOfBytes, low, alignment, &base, &length);
  }
  if (!p) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  // Addresses are known only after mapping, so the range is tested here. The upper limit is
  // inclusive, hence the comparison with the last byte. A misfit is given up without trying
  // another place.
  if (at < static_cast<uint64_t>(LowestAcceptableAddress.QuadPart) || (highest && at + NumberOfBytes - 1 > highest)) {
    // Releases the mapping from its own base, which can differ from the block's address.
    kern::UnmapZeroed(base, length);
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG node = PreferredNode == MM_ANY_NODE_OK ? 0 : PreferredNode;
  // Keeps the mapping's base and length beside the block's size, because the block may start
  // inside its mapping and the free routine has to unmap all of it. A request for any node is
  // recorded as node 0.
  a->contiguous[p] = AdapterState::Contiguous{NumberOfBytes, base, length, node};
  port.AddRegion(p, NumberOfBytes);
  *BufferPointer = p;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID HwDeviceExtension, PVOID BaseAddress, SIZE_T NumberOfBytes,
                                               MEMORY_CACHING_TYPE CacheType) {
  kern::PlatformLock platform;
  (void)CacheType;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortFreeContiguousMemorySpecifyCache", DISPATCH_LEVEL);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  // Looks through all adapters of the port, so a block may be freed through a different adapter
  // than the one that allocated it.
  for (auto& inst : a->port->instances)
    for (auto& other : inst->adapters) {
      auto it = other->contiguous.find(BaseAddress);
      if (it == other->contiguous.end()) continue;
      // The caller must repeat the exact size it asked for. On a mismatch the block stays
      // allocated and registered, and a later call with the right size can still free it.
      if (it->second.length != NumberOfBytes) {
        kern::Fail("StorPortFreeContiguousMemorySpecifyCache: %p has %zu bytes, not %zu", BaseAddress,
                   it->second.length, (size_t)NumberOfBytes);
        return STOR_STATUS_INVALID_PARAMETER;
      }
      a->port->RemoveRegion(BaseAddress);
      kern::UnmapZeroed(it->second.map_base, it->second.map_length);
      other->contiguous.erase(it);
      return STOR_STATUS_SUCCESS;
    }
  kern::Fail("StorPortFreeContiguousMemorySpecifyCache: %p was not allocated by the port", BaseAddress);
  return STOR_STATUS_INVALID_PARAMETER;
}

STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                                 PVOID VirtualAddress, PULONG Length) {
  kern::PlatformLock platform;
  STOR_PHYSICAL_ADDRESS none;
  none.QuadPart = 0;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortGetPhysicalAddress", HIGH_LEVEL);
  // Cleared before the checks, so that each failure reports a length of zero together with address
  // zero.
  if (Length) *Length = 0;
  if (!a) return none;
  if (!VirtualAddress) {
    kern::Fail("StorPortGetPhysicalAddress: null address");
    return none;
  }
  // The request is optional. When one is given it must be in progress on this adapter; it takes no
  // part in the translation itself.
  if (Srb && !ActiveRecord(a, Srb)) {
    kern::Fail("StorPortGetPhysicalAddress: %p is no request of %s in progress", (void*)Srb, a->name.c_str());
    return none;
  }
  uintptr_t va = reinterpret_cast<uintptr_t>(VirtualAddress);
  dev::DmaRegion r;
  // The port's registered regions are asked first, then the program's own data. An address in
  // neither is reported as a failure and not translated.
  if (!a->port->FindRegion(va, &r) && !dev::DmaInProgramData(va, &r)) {
    kern::Fail("StorPortGetPhysicalAddress: %p lies in no memory the port gave out or a request carries",
               VirtualAddress);
    return none;
  }
  if (TakeScripted(a->port->script.zero_physical)) return none;
  // Counts what is left from the address to the end of its region: 0x300 bytes into a region of
  // 0x1000, 0xD00 remain.
  uint64_t length = r.start + r.length - va;
  // With page breaks scripted, the run ends at the next page edge, as if the following page lay
  // elsewhere. An address ending in 0xF80 then gets at most 128 bytes, so the driver has to ask
  // again for each page.
  if (a->port->script.physical_page_breaks) length = std::min<uint64_t>(length, 4096 - (va & 4095));
  // A region can be longer than the 32-bit output can express, so the length is capped instead of
  // being cut to its low bits.
  if (Length) *Length = static_cast<ULONG>(std::min<uint64_t>(length, 0xFFFFFFFFull));
  STOR_PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(va);  // identity mapping
  return pa;
}

PVOID StorPortGetVirtualAddress(PVOID HwDeviceExtension, STOR_PHYSICAL_ADDRESS PhysicalAddress) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetVirtualAddress");
  if (!a) return nullptr;
  dev::DmaRegion r;
  uintptr_t pa = static_cast<uintptr_t>(PhysicalAddress.QuadPart);
  // Only regions registered with the port count here. An address in program data, which
  // StorPortGetPhysicalAddress accepts, is not translated back.
  if (!a->port->FindRegion(pa, &r)) {
    kern::Fail("StorPortGetVirtualAddress: 0x%llx lies in no memory the port gave out",
               (unsigned long long)PhysicalAddress.QuadPart);
    return nullptr;
  }
  // Physical and virtual addresses are the same number here, so finding the region is the whole
  // check and no offset is applied.
  return reinterpret_cast<PVOID>(pa);
}

VOID StorPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length) {
  kern::PlatformLock platform;
  // memmove keeps the result right when the two buffers overlap. With a length of 0 neither
  // pointer is touched.
  if (Length) memmove(WriteBuffer, ReadBuffer, Length);
}

// ------------------------------------------------------------------------------------------
// Bus data and registers.

ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber, ULONG SlotNumber,
                         PVOID Buffer, ULONG Length) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(DeviceExtension, "StorPortGetBusData", DISPATCH_LEVEL);
  if (!a || BusDataType != PCIConfiguration || !a->port->server) return 0;
  if (!Buffer || Length == 0) {
    kern::Fail("StorPortGetBusData: no buffer");
    return 0;
  }
  dev::PciFunction* f = SlotFunction(a, SystemIoBusNumber, SlotNumber);
  auto* out = static_cast<uint8_t*>(Buffer);
  if (!f) {
    // The whole buffer is filled, yet the return value is 2, the size of the vendor id that tells
    // the caller the slot is empty.
    memset(out, 0xFF, Length);  // no function answers: vendor id 0xFFFF
    return 2;
  }
  // Configuration space ends at 4096 bytes; a longer request is shortened and the return value
  // says how much was read.
  ULONG n = std::min<ULONG>(Length, 4096);
  for (ULONG i = 0; i < n;) {
    // Reads whole aligned words while at least four bytes remain, then single bytes. A length of 6
    // makes one 4-byte read at 0 and byte reads at 4 and 5.
    if ((i & 3) == 0 && n - i >= 4) {
      uint32_t v = f->ConfigRead(i, 4);
      memcpy(out + i, &v, 4);
      i += 4;
    } else {
      out[i] = static_cast<uint8_t>(f->ConfigRead(i, 1));
      ++i;
    }
  }
  return n;
}

ULONG StorPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                 ULONG SlotNumber, PVOID Buffer, ULONG Offset, ULONG Length) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(DeviceExtension, "StorPortSetBusDataByOffset", DISPATCH_LEVEL);
  if (!a || BusDataType != PCIConfiguration || !a->port->server || !Buffer) return 0;
  dev::PciFunction* f = SlotFunction(a, SystemIoBusNumber, SlotNumber);
  // Offsets past the end are turned away first, since the subtraction below is unsigned and would
  // wrap.
  if (!f || Offset >= 4096) return 0;
  ULONG n = std::min<ULONG>(Length, 4096 - Offset);
  const auto* in = static_cast<const uint8_t*>(Buffer);
  // Splits the data into the widest naturally aligned writes that fit, so each register is written
  // once and in as few pieces as possible. Offset 4090 with length 16 is cut to 6 bytes: a 2-byte
  // write at 4090, then a 4-byte write at 4092.
  for (ULONG i = 0; i < n;) {
    ULONG at_offset = Offset + i;
    if ((at_offset & 3) == 0 && n - i >= 4) {
      uint32_t v;
      // Copied through a local because the driver's buffer may have any alignment.
      memcpy(&v, in + i, 4);
      f->ConfigWrite(at_offset, 4, v);
      i += 4;
    } else if ((at_offset & 1) == 0 && n - i >= 2) {
      uint16_t v;
      memcpy(&v, in + i, 2);
      f->ConfigWrite(at_offset, 2, v);
      i += 2;
    } else {
      f->ConfigWrite(at_offset, 1, in[i]);
      ++i;
    }
  }
  return n;
}

PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType, ULONG SystemIoBusNumber,
                            STOR_PHYSICAL_ADDRESS IoAddress, ULONG NumberOfBytes, BOOLEAN InIoSpace) {
  kern::PlatformLock platform;
  (void)BusType;
  (void)SystemIoBusNumber;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortGetDeviceBase", DISPATCH_LEVEL);
  if (!a) return nullptr;
  const uint64_t address = static_cast<uint64_t>(IoAddress.QuadPart);
  // Searches the function's own BARs for one that contains the whole range asked for. The bus type
  // and number play no part.
  for (unsigned i = 0; i < 6; ++i) {
    const dev::Bar& bar = a->function->bar(i);
    if (!bar.size || bar.io != (InIoSpace != 0)) continue;
    uint64_t low = a->function->ConfigRead(dev::pcicfg::kBar0 + 4 * i, 4);
    // The low bits of a BAR are flags and not address: two for an I/O BAR, four for a memory BAR.
    uint64_t start = low & (bar.io ? ~0x3ull : ~0xFull);
    // A 64-bit BAR keeps the upper half of its address in the register after it, so index 5 has no
    // partner to read.
    if (bar.is64 && i < 5) start |= uint64_t(a->function->ConfigRead(dev::pcicfg::kBar0 + 4 * (i + 1), 4)) << 32;
    // The whole range must fit, not just its start. In a BAR of 0x4000 bytes at 0xF0000000,
    // address 0xF0001000 with 0x3000 bytes fits exactly, and one byte more does not.
    if (address < start || address + NumberOfBytes > start + bar.size) continue;
    // A reference into the adapter's table: the BAR is mapped on first use, and later calls for
    // any part of it share that mapping.
    void*& base = a->windows[i];
    if (!base) base = dev::MmioMap(a->function, i);
    if (!base) return nullptr;
    // The driver gets a pointer as far into the window as its address lies into the BAR;
    // 0xF0001000 in a BAR at 0xF0000000 gives the base plus 0x1000.
    return static_cast<uint8_t*>(base) + (address - start);
  }
  kern::DebugWrite("storport: " + a->name + ": no BAR covers the device base asked for\n");
  return nullptr;
}

VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress) {
  kern::PlatformLock platform;
  (void)MappedAddress;
  AdapterOf(HwDeviceExtension, "StorPortFreeDeviceBase");  // windows stay until the adapter goes
}

// Single accesses take the platform lock only while some loop runs threaded (it guards nothing
// otherwise): the common access then goes straight to the model, with nothing to undo after it.
namespace {
// Kept out of line so that the lock's setup and release do not weigh on the register routines,
// which call this on their unlikely path.
[[gnu::noinline]] uint64_t LockedRead(const volatile void* at, unsigned size) {
  kern::PlatformLock platform;
  return dev::MmioReadFast(at, size);
}
[[gnu::noinline]] void LockedWrite(volatile void* at, unsigned size, uint64_t value) {
  kern::PlatformLock platform;
  dev::MmioWriteFast(at, size, value);
}
}  // namespace
// The adapter argument has no name because it is not looked at: the register address alone leads
// to the device. Size has to equal the byte width of Type, as the value passes through the model
// as a plain integer.
#define NV_REGISTER_ROUTINES(Suffix, Type, Size)                                                          \
  Type StorPortReadRegister##Suffix(PVOID, Type* Register) {                                              \
    if (kern::EventLoop::AnyThreaded()) [[unlikely]]                                                      \
      return static_cast<Type>(LockedRead(Register, Size));                                               \
    return static_cast<Type>(dev::MmioReadFast(Register, Size));                                          \
  }                                                                                                       \
  VOID StorPortWriteRegister##Suffix(PVOID, Type* Register, Type Value) {                                 \
    if (kern::EventLoop::AnyThreaded()) [[unlikely]]                                                      \
      return LockedWrite(Register, Size, Value);                                                          \
    dev::MmioWriteFast(Register, Size, Value);                                                            \
  }
NV_REGISTER_ROUTINES(Uchar, UCHAR, 1)
NV_REGISTER_ROUTINES(Ushort, USHORT, 2)
NV_REGISTER_ROUTINES(Ulong, ULONG, 4)
NV_REGISTER_ROUTINES(Ulong64, ULONG64, 8)
#undef NV_REGISTER_ROUTINES

#define NV_BUFFER_ROUTINES(Suffix, Type, Size)                                                              \
  VOID StorPortReadRegisterBuffer##Suffix(PVOID, Type* Register, Type* Buffer, ULONG Count) {               \
    kern::PlatformLock platform;                                                                            \
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = static_cast<Type>(dev::MmioReadFast(Register, Size));         \
  }                                                                                                         \
  VOID StorPortWriteRegisterBuffer##Suffix(PVOID, Type* Register, Type* Buffer, ULONG Count) {              \
    kern::PlatformLock platform;                                                                            \
    for (ULONG i = 0; i < Count; ++i) dev::MmioWriteFast(Register, Size, Buffer[i]);                            \
  }
NV_BUFFER_ROUTINES(Uchar, UCHAR, 1)
NV_BUFFER_ROUTINES(Ushort, USHORT, 2)
NV_BUFFER_ROUTINES(Ulong, ULONG, 4)
#undef NV_BUFFER_ROUTINES

#define NV_PORT_ROUTINES(Suffix, Type, Size)                                                                \
  Type StorPortReadPort##Suffix(PVOID, Type* Port) {                                                          \
    kern::PlatformLock platform;                                                                            \
    return static_cast<Type>(dev::MmioReadFast(Port, Size));                                                \
  }                                                                                                         \
  VOID StorPortWritePort##Suffix(PVOID, Type* Port, Type Value) {                                           \
    kern::PlatformLock platform;                                                                            \
    dev::MmioWriteFast(Port, Size, Value);                                                                  \
  }
NV_PORT_ROUTINES(Uchar, UCHAR, 1)
NV_PORT_ROUTINES(Ushort, USHORT, 2)
NV_PORT_ROUTINES(Ulong, ULONG, 4)
#undef NV_PORT_ROUTINES

// ------------------------------------------------------------------------------------------
// Interrupt messages and performance options.

ULONG StorPortGetMSIInfo(PVOID HwDeviceExtension, ULONG MessageId, PMESSAGE_INTERRUPT_INFORMATION InterruptInfo) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetMSIInfo");
  if (!a || !InterruptInfo) return STOR_STATUS_INVALID_PARAMETER;
  // Message numbers run from 0 to the count less one, so an adapter without messages has every
  // number refused.
  if (MessageId >= a->messages) return STOR_STATUS_INVALID_PARAMETER;
  unsigned cpu = MessageCpu(a, MessageId);
  // Fields that are not set below read as zero.
  memset(InterruptInfo, 0, sizeof *InterruptInfo);
  InterruptInfo->MessageId = MessageId;
  // Message 2 on processor 3 comes out as data 0x4062, address 0xFEE03000 and vector 0x62. The
  // processor number goes into the address from bit 12 up, where x86 expects the interrupt's
  // destination.
  InterruptInfo->MessageData = 0x4000 | (0x60 + MessageId);
  InterruptInfo->MessageAddress.QuadPart = 0xFEE00000ll | (LONGLONG(cpu) << 12);
  InterruptInfo->InterruptVector = 0x60 + MessageId;
  InterruptInfo->InterruptLevel = DEVICE_LEVEL;
  InterruptInfo->InterruptMode = Latched;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortInitializePerfOpts(PVOID HwDeviceExtension, BOOLEAN Query, PPERF_CONFIGURATION_DATA PerfConfigData) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortInitializePerfOpts", DEVICE_LEVEL);
  if (!a || !PerfConfigData) return STOR_STATUS_INVALID_PARAMETER;
  PERF_CONFIGURATION_DATA& d = *PerfConfigData;
  // Version 0 has no meaning here, and the upper check comes before the version is used as an
  // index into the table below.
  if (d.Version == 0 || d.Version > STOR_PERF_VERSION) return STOR_STATUS_UNSUPPORTED_VERSION;
  // The fields up to DeviceNode are enough for a caller that does not ask for locality; the full
  // structure is demanded further down for that option alone.
  if (d.Size < offsetof(PERF_CONFIGURATION_DATA, DeviceNode)) return STOR_STATUS_INVALID_BUFFER_SIZE;
  // What each version may carry.
  static const ULONG kByVersion[] = {
      0,
      STOR_PERF_DPC_REDIRECTION,
      STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS,
      STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS | STOR_PERF_INTERRUPT_MESSAGE_RANGES,
      STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS | STOR_PERF_INTERRUPT_MESSAGE_RANGES |
          STOR_PERF_ADV_CONFIG_LOCALITY,
      0x3F,
      0xFF,
  };
  // An option is on offer when both the script and the caller's structure version allow it. A
  // version 1 caller is thus offered DPC redirection at most.
  const ULONG supported = a->port->script.perf_supported & kByVersion[d.Version];
  // A query changes nothing in the adapter and is answered before the phase check, so it works
  // outside initialization too.
  if (Query) {
    d.Flags = supported;
    return STOR_STATUS_SUCCESS;
  }
  if (a->phase != Phase::kInitialize) return STOR_STATUS_INVALID_DEVICE_STATE;
  // One unsupported flag refuses the whole request; nothing is applied in part.
  if (d.Flags & ~supported) return STOR_STATUS_INVALID_PARAMETER;
  if (a->port->script.perf_apply_status != STOR_STATUS_SUCCESS) return a->port->script.perf_apply_status;
  // Without an explicit range all messages are meant. With no messages both ends are 0, and the
  // loop below tests the count separately to skip that case.
  ULONG first = 0, last = a->messages ? a->messages - 1 : 0;
  if (d.Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) {
    // Both ends are inclusive, and the last must be an existing message.
    if (d.FirstRedirectionMessageNumber > d.LastRedirectionMessageNumber || d.LastRedirectionMessageNumber >= a->messages)
      return STOR_STATUS_INVALID_PARAMETER;
    first = d.FirstRedirectionMessageNumber;
    last = d.LastRedirectionMessageNumber;
  }
  if (d.Flags & STOR_PERF_ADV_CONFIG_LOCALITY) {
    if (d.Size < sizeof(PERF_CONFIGURATION_DATA) || !d.MessageTargets) return STOR_STATUS_INVALID_PARAMETER;
    for (ULONG m = first; a->messages && m <= last; ++m) {
      unsigned cpu = MessageCpu(a, m);
      // The target array starts at the first message of the range, not at message 0: for a range
      // from 2, message 3 fills element 1. The caller must supply last - first + 1 elements.
      GROUP_AFFINITY& t = d.MessageTargets[m - first];
      memset(&t, 0, sizeof t);
      // Splits the flat processor number into groups of 64: processor 70 becomes group 1 with mask
      // 0x40.
      t.Group = static_cast<USHORT>(cpu / 64);
      t.Mask = KAFFINITY{1} << (cpu % 64);
    }
  }
  // Reached only after every check has passed, so a refused call leaves the options applied
  // earlier in place.
  a->perf_flags = d.Flags;
  a->perf_applied = true;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortGetStartIoPerfParams(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                   PSTARTIO_PERFORMANCE_PARAMETERS StartIoPerfParams) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortGetStartIoPerfParams", DEVICE_LEVEL);
  if (!a || !StartIoPerfParams) return STOR_STATUS_INVALID_PARAMETER;
  if (StartIoPerfParams->Version == 0 || StartIoPerfParams->Size < sizeof(STARTIO_PERFORMANCE_PARAMETERS))
    return STOR_STATUS_INVALID_PARAMETER;
  // The answer depends on the processor the request was submitted on, which is kept in its record,
  // so the request must still be in progress.
  RequestRecord* rec = ActiveRecord(a, Srb);
  if (!rec) {
    kern::Fail("StorPortGetStartIoPerfParams: %p is no request of %s in progress", (void*)Srb, a->name.c_str());
    return STOR_STATUS_INVALID_PARAMETER;
  }
  if (!a->messages) return STOR_STATUS_UNSUCCESSFUL;
  if (a->port->script.startio_perf_status != STOR_STATUS_SUCCESS) return a->port->script.startio_perf_status;
  unsigned cpu = rec->submit_cpu;
  // Used when no message targets the submitting processor. With 4 messages, 8 processors and no
  // scripted targets, processor 6 matches none and gets message 2.
  ULONG message = cpu % a->messages;
  // Prefers the first message whose interrupt goes to the submitting processor, so that completion
  // arrives where the request started.
  for (ULONG m = 0; m < a->messages; ++m)
    if (MessageCpu(a, m) == cpu) {
      message = m;
      break;
    }
  StartIoPerfParams->MessageNumber = message;
  StartIoPerfParams->ChannelNumber = 0;
  StartIoPerfParams->ProcessorNumber.Group = static_cast<USHORT>(cpu / 64);
  StartIoPerfParams->ProcessorNumber.Number = static_cast<UCHAR>(cpu % 64);
  StartIoPerfParams->ProcessorNumber.Reserved = 0;
  return STOR_STATUS_SUCCESS;
}

// ------------------------------------------------------------------------------------------
// Processors and NUMA.

ULONG StorPortGetCurrentProcessorNumber(PVOID HwDeviceExtension, PPROCESSOR_NUMBER ProcNumber) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetCurrentProcessorNumber");
  if (!a || !ProcNumber) return STOR_STATUS_INVALID_PARAMETER;
  // The loop counts processors in one flat range; number 70 is reported as group 1, number 6.
  unsigned cpu = a->loop().CurrentProcessor();
  ProcNumber->Group = static_cast<USHORT>(cpu / 64);
  ProcNumber->Number = static_cast<UCHAR>(cpu % 64);
  ProcNumber->Reserved = 0;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortGetActiveGroupCount(PVOID HwDeviceExtension, PUSHORT NumberGroups) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetActiveGroupCount");
  if (!a || !NumberGroups) return STOR_STATUS_INVALID_PARAMETER;
  *NumberGroups = static_cast<USHORT>(Groups(*a->port));
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortGetGroupAffinity(PVOID HwDeviceExtension, USHORT GroupNumber, PKAFFINITY GroupAffinityMask) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetGroupAffinity");
  // Valid group numbers are those below the count that StorPortGetActiveGroupCount reports.
  if (!a || !GroupAffinityMask || GroupNumber >= Groups(*a->port)) return STOR_STATUS_INVALID_PARAMETER;
  *GroupAffinityMask = GroupMask(*a->port, GroupNumber);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortGetActiveNodeCount(PVOID HwDeviceExtension, PULONG NumberNodes) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetActiveNodeCount");
  if (!a || !NumberNodes) return STOR_STATUS_INVALID_PARAMETER;
  *NumberNodes = a->port->Nodes();
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortGetNodeAffinity(PVOID HwDeviceExtension, ULONG NodeNumber, PGROUP_AFFINITY NodeAffinity) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetNodeAffinity");
  if (!a || !NodeAffinity || NodeNumber >= a->port->Nodes()) return STOR_STATUS_INVALID_PARAMETER;
  // Topology fills in just the mask and the group, so the remaining fields are cleared here.
  memset(NodeAffinity, 0, sizeof *NodeAffinity);
  Topology(*a->port, NodeNumber, &NodeAffinity->Mask, &NodeAffinity->Group);
  return STOR_STATUS_SUCCESS;
}

// Nodes are numbered from 0 without gaps, so the highest number is the count less one, the last
// that StorPortGetNodeAffinity accepts.
ULONG StorPortGetHighestNodeNumber(PVOID HwDeviceExtension, PULONG HighestNode) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetHighestNodeNumber");
  if (!a || !HighestNode) return STOR_STATUS_INVALID_PARAMETER;
  *HighestNode = a->port->Nodes() - 1;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortGetLogicalProcessorRelationship(PVOID HwDeviceExtension, PPROCESSOR_NUMBER ProcessorNumber,
                                              LOGICAL_PROCESSOR_RELATIONSHIP RelationshipType,
                                              PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Buffer, PULONG Length) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortGetLogicalProcessorRelationship", DISPATCH_LEVEL);
  if (!a || !Length) return STOR_STATUS_INVALID_PARAMETER;
  PortState& port = *a->port;
  // Each of these three relationships has its own scripted failure, and only a request for exactly
  // that type touches it. RelationAll passes by all of them.
  if ((RelationshipType == RelationGroup && TakeScripted(port.script.fail_group_relationship)) ||
      (RelationshipType == RelationNumaNode && TakeScripted(port.script.fail_numa_relationship)) ||
      (RelationshipType == RelationNumaNodeEx && TakeScripted(port.script.fail_numa_ex_relationship)))
    return STOR_STATUS_UNSUCCESSFUL;
  // Holds the flat number of the processor the caller wants to hear about, or -1 for no
  // restriction.
  int only = -1;
  if (ProcessorNumber) {
    only = ProcessorNumber->Group * 64 + ProcessorNumber->Number;
    // The number within a group is tested by itself because group 0, number 70 would otherwise
    // pass as processor 70, which belongs to group 1.
    if (ProcessorNumber->Number >= 64 || unsigned(only) >= port.Processors()) return STOR_STATUS_INVALID_PARAMETER;
  }
  std::vector<uint8_t> out;
  // A record is built in room for the whole structure and handed out at its own size.
  auto add = [&](const std::vector<uint8_t>& record) {
    // Records are appended back to back by their own Size, which is what a caller uses to step
    // from one to the next.
    const ULONG size = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(record.data())->Size;
    out.insert(out.end(), record.begin(), record.begin() + size);
  };
  auto header = [](LOGICAL_PROCESSOR_RELATIONSHIP type, size_t size) {
    // The vector is at least as large as the full structure, since it is accessed through a
    // pointer to that type even when the record is shorter. Zero filling clears the fields not set
    // later.
    std::vector<uint8_t> r(std::max(size, sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX)), 0);
    auto* h = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(r.data());
    h->Relationship = type;
    h->Size = static_cast<ULONG>(size);
    return r;
  };
  const bool all = RelationshipType == RelationAll;
  if (all || RelationshipType == RelationProcessorCore) {
    // Each processor is described as a core of its own.
    for (unsigned cpu = 0; cpu < port.Processors(); ++cpu) {
      if (only >= 0 && unsigned(only) != cpu) continue;
      // The 8 covers the Relationship and Size fields that stand before the variable part of the
      // structure; the other record sizes are built the same way.
      auto r = header(RelationProcessorCore, 8 + sizeof(PROCESSOR_RELATIONSHIP));
      auto* h = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(r.data());
      h->Processor.GroupCount = 1;
      h->Processor.GroupMask[0].Group = static_cast<USHORT>(cpu / 64);
      h->Processor.GroupMask[0].Mask = KAFFINITY{1} << (cpu % 64);
      add(r);
    }
  }
  // Node records come in an older and an extended form with the same layout. RelationAll includes
  // just the extended one, so no node appears twice.
  for (LOGICAL_PROCESSOR_RELATIONSHIP kind : {RelationNumaNode, RelationNumaNodeEx}) {
    if (!(RelationshipType == kind || (all && kind == RelationNumaNodeEx))) continue;
    for (unsigned node = 0; node < port.Nodes(); ++node) {
      // With a processor given, only the node it belongs to is described.
      if (only >= 0 && port.NodeOf(only) != node) continue;
      auto r = header(kind, 8 + sizeof(NUMA_NODE_RELATIONSHIP));
      auto* h = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(r.data());
      h->NumaNode.NodeNumber = node;
      // The older form leaves the group count at 0, while the extended form states the one group
      // that Topology reports.
      h->NumaNode.GroupCount = kind == RelationNumaNodeEx ? 1 : 0;
      Topology(port, node, &h->NumaNode.GroupMask[0].Mask, &h->NumaNode.GroupMask[0].Group);
      add(r);
    }
  }
  if (all || RelationshipType == RelationGroup) {
    unsigned groups = Groups(port);
    // The group record ends in an array with one element per group, so its size is computed from
    // the count. The processor restriction has no effect on it.
    auto r = header(RelationGroup, 8 + offsetof(GROUP_RELATIONSHIP, GroupInfo) + groups * sizeof(PROCESSOR_GROUP_INFO));
    auto* h = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(r.data());
    h->Group.MaximumGroupCount = h->Group.ActiveGroupCount = static_cast<USHORT>(groups);
    for (unsigned g = 0; g < groups; ++g) {
      KAFFINITY mask = GroupMask(port, g);
      h->Group.GroupInfo[g].MaximumProcessorCount = 64;
      // The count is taken from the mask itself, so the two agree for a scripted sparse mask as
      // well: mask 0x15 gives 3 active processors.
      h->Group.GroupInfo[g].ActiveProcessorCount = static_cast<UCHAR>(__builtin_popcountll(mask));
      h->Group.GroupInfo[g].ActiveProcessorMask = mask;
    }
    add(r);
  }
  // Nothing was built because the relationship type is not one of those handled above.
  if (out.empty()) return STOR_STATUS_NOT_IMPLEMENTED;
  // A caller may first pass no buffer to learn the size, then call again with enough room. Nothing
  // is written to a buffer that is too small.
  if (!Buffer || *Length < out.size()) {
    *Length = static_cast<ULONG>(out.size());
    return STOR_STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(Buffer, out.data(), out.size());
  *Length = static_cast<ULONG>(out.size());
  return STOR_STATUS_SUCCESS;
}

// ------------------------------------------------------------------------------------------
// Registry.

PUCHAR StorPortAllocateRegistryBuffer(PVOID HwDeviceExtension, PULONG Length) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortAllocateRegistryBuffer", DISPATCH_LEVEL);
  if (!a || !Length || *Length == 0) return nullptr;
  if (TakeScripted(a->port->script.fail_registry_buffer)) return nullptr;
  auto* p = static_cast<PUCHAR>(calloc(1, *Length));
  a->registry_buffers.insert(p);
  return p;
}

VOID StorPortFreeRegistryBuffer(PVOID HwDeviceExtension, PUCHAR Buffer) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortFreeRegistryBuffer");
  if (!a) return;
  // Removing the pointer from the set doubles as the ownership check: a foreign pointer, or one
  // freed before, is not found and is not passed to free. Unlike pool, the buffer has to be
  // returned through the adapter that allocated it.
  if (!a->registry_buffers.erase(Buffer)) {
    kern::Fail("StorPortFreeRegistryBuffer: %p is no registry buffer of %s", (void*)Buffer, a->name.c_str());
    return;
  }
  free(Buffer);
}

BOOLEAN StorPortRegistryRead(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global, ULONG Type, PUCHAR Buffer,
                             PULONG BufferLength) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortRegistryRead", DISPATCH_LEVEL);
  if (!a || !ValueName || !BufferLength) return FALSE;
  // The driver must read into a buffer that this adapter allocated with
  // StorPortAllocateRegistryBuffer and has not yet freed.
  if (!a->registry_buffers.count(Buffer)) {
    kern::Fail("StorPortRegistryRead: %p is no buffer from StorPortAllocateRegistryBuffer", (void*)Buffer);
    return FALSE;
  }
  if (Type != MINIPORT_REG_DWORD || !a->port->server) return FALSE;
  std::string key = a->instance->registry_path + "\\Parameters\\Device";
  // Global values live under the key ending in Device, which the adapters of the instance share.
  // For one adapter its index is appended, so index 0 reads from Device0.
  if (!Global) key += std::to_string(a->index);
  uint32_t value;
  if (!a->port->server->registry().GetDword(key, reinterpret_cast<const char*>(ValueName), &value)) return FALSE;
  // The needed size goes back through the length, so the caller can retry with a larger buffer.
  // When the value does not exist the length is left unchanged.
  if (*BufferLength < sizeof value) {
    *BufferLength = sizeof value;
    return FALSE;
  }
  memcpy(Buffer, &value, sizeof value);
  *BufferLength = sizeof value;
  return TRUE;
}

// ------------------------------------------------------------------------------------------
// Logging, time, debug output.

VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                      ULONG ErrorCode, ULONG UniqueId) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortLogError", DEVICE_LEVEL);
  if (!a) return;
  ErrorLogEntry e;
  e.address = {PathId, TargetId, Lun};
  e.error_code = ErrorCode;
  e.unique_id = UniqueId;
  if (Srb) {
    // The entry names the request only while it is in progress; otherwise the error is still
    // logged, without a name.
    if (RequestRecord* rec = ActiveRecord(a, Srb)) e.request = rec->Name();
  }
  a->error_log.push_back(e);
  // A longer text is cut to fit, which affects the debug line only; the entry stored above is
  // complete.
  char text[128];
  snprintf(text, sizeof text, "storport: %s: error log entry 0x%X, unique id 0x%X\n", a->name.c_str(), ErrorCode,
           UniqueId);
  kern::DebugWrite(text);
}

ULONG StorPortLogSystemEvent(PVOID HwDeviceExtension, PSTOR_LOG_EVENT_DETAILS LogDetails, PULONG MaximumSize) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortLogSystemEvent", DEVICE_LEVEL);
  if (!a || !LogDetails) return STOR_STATUS_INVALID_PARAMETER;
  if (LogDetails->InterfaceRevision != STOR_CURRENT_LOG_INTERFACE_REVISION) return STOR_STATUS_UNSUPPORTED_VERSION;
  if (LogDetails->Size < sizeof(STOR_LOG_EVENT_DETAILS)) return STOR_STATUS_INVALID_BUFFER_SIZE;
  // Tells the caller the largest dump it may attach, so that it can shorten the data and log
  // again.
  if (LogDetails->DumpDataSize > STOR_LOG_MAX_DUMP_DATA) {
    if (MaximumSize) *MaximumSize = STOR_LOG_MAX_DUMP_DATA;
    return STOR_STATUS_INVALID_BUFFER_SIZE;
  }
  // A count or size other than zero requires the matching pointer, since both are followed below.
  if (LogDetails->StringCount > STOR_LOG_MAX_STRINGS || (LogDetails->StringCount && !LogDetails->StringList) ||
      (LogDetails->DumpDataSize && !LogDetails->DumpData))
    return STOR_STATUS_INVALID_PARAMETER;
  // Dump data and strings are copied into the entry, so the driver may reuse its buffers once the
  // call returns.
  SystemEventEntry e;
  e.error_code = LogDetails->ErrorCode;
  e.unique_id = LogDetails->UniqueId;
  auto* data = static_cast<const uint8_t*>(LogDetails->DumpData);
  if (data) e.dump_data.assign(data, data + LogDetails->DumpDataSize);
  // A null string in the list is kept as an empty one, so the positions of the others do not
  // shift.
  for (ULONG i = 0; i < LogDetails->StringCount; ++i) e.strings.push_back(Narrow(LogDetails->StringList[i]));
  a->system_events.push_back(std::move(e));
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortEtwLogError(PVOID HwDeviceExtension, PSTOR_ADDRESS Address, ULONG ErrorCode, PCSTR Message,
                          PVOID Data, ULONG DataLength) {
  kern::PlatformLock platform;
  (void)Address;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortEtwLogError", DEVICE_LEVEL);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  // A scripted status is returned before the arguments are examined, and nothing is logged then.
  if (a->port->script.etw_status != STOR_STATUS_SUCCESS) return a->port->script.etw_status;
  // Looks at no more than one character past the limit, so an unterminated message is not read
  // further. A message of exactly the maximum length passes.
  if (!Message || strnlen(Message, STOR_ETW_MAX_MESSAGE_LENGTH + 1) > STOR_ETW_MAX_MESSAGE_LENGTH ||
      DataLength > STOR_ETW_MAX_DATA_LENGTH || (DataLength && !Data))
    return STOR_STATUS_INVALID_PARAMETER;
  EtwLogEntry e;
  e.error_code = ErrorCode;
  e.message = Message;
  auto* bytes = static_cast<const uint8_t*>(Data);
  if (bytes) e.data.assign(bytes, bytes + DataLength);
  a->etw_log.push_back(std::move(e));
  return STOR_STATUS_SUCCESS;
}

VOID StorPortDebugPrint(ULONG DebugPrintLevel, PCSTR DebugMessage, ...) {
  kern::PlatformLock platform;
  (void)DebugPrintLevel;
  if (!DebugMessage) return;
  va_list args;
  va_start(args, DebugMessage);
  // The level does not filter anything: each message that is not null is formatted and written.
  std::string text = kern::FormatDriverString(DebugMessage, args);
  va_end(args);
  kern::DebugWrite(text);
}

VOID StorPortStallExecution(ULONG Delay) { KeStallExecutionProcessor(Delay); }

VOID StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  kern::PlatformLock platform;
  if (CurrentTime) KeQuerySystemTime(CurrentTime);
}

VOID StorPortQueryTickCount(PVOID HwDeviceExtension, PLARGE_INTEGER TickCount) {
  kern::PlatformLock platform;
  (void)HwDeviceExtension;
  if (TickCount) KeQueryTickCount(TickCount);
}

ULONG StorPortGetSystemPortNumber(PVOID HwDeviceExtension, PSTOR_ADDRESS Address) {
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetSystemPortNumber");
  if (!a || !Address) return STOR_STATUS_INVALID_PARAMETER;
  // Fills in the port number and leaves the rest of the address structure to the caller.
  Address->Port = static_cast<USHORT>(a->system_port);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortQueryTimerMinInterval(PVOID HwDeviceExtension, PULONG TimerMinInterval) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortQueryTimerMinInterval");
  if (!a || !TimerMinInterval) return STOR_STATUS_INVALID_PARAMETER;
  *TimerMinInterval = 1;  // microseconds: the virtual clock has no coarser grain
  return STOR_STATUS_SUCCESS;
}

}  // extern "C"
