// The memory plan: which region every core area lives in and how large it is, the number of cache
// buffers, cache tags and IOCs that follow from what the regions hold, and the placement of the
// areas at their regions' running bases.
#include "tv/cache.h"
#include "tv/events.h"
#include "tv/init.h"
#include "tv/ioc.h"

// Core memory is handed out by subtraction. TV_InitComputeMemoryLayout has TV_PlanFixedAreas
// reserve the logging, user message and configuration areas, takes the malloc pools, then splits
// what is left between buffers, tags and IOCs. The reservations go through TV_InitReserveMemory,
// which lowers the shared TV_MemorySizes, so the order of the calls decides what later areas can
// get. TV_InitUpdateAddress needs the Kind and Size a reservation has set.
TV_MemoryArea TV_MemoryAreas[TV_MEMCID_COUNT];
TV_MemoryPlan TV_Plan;

static uint32_t* TV_RemainingOfKind(uint32_t kind, TV_MemorySizes* sizes) {
  switch (kind) {
    case TV_MEMKIND_CPU: return &sizes->Cpu;
    case TV_MEMKIND_DATA: return &sizes->Data;
    case TV_MEMKIND_FLASH: return &sizes->Flash;
    case TV_MEMKIND_STATIC: return &sizes->Static;
    default: return nullptr;
  }
}

static uint16_t TV_RegionIdOfKind(uint32_t kind, const TV_OsServices* services) {
  switch (kind) {
    case TV_MEMKIND_CPU: return services->CpuMemId;
    case TV_MEMKIND_DATA: return services->DataMemId;
    case TV_MEMKIND_FLASH: return services->FlashMemId;
    default: return services->StaticMemId;
  }
}

// Sizes are rounded up to 8 bytes, so 13 becomes 16. On a refusal neither the area nor the
// remaining size has changed, and a region that is too small gives TV_INIT_CPU_TOO_SMALL whichever
// kind was asked for.
uint32_t TV_InitReserveMemory(uint32_t kind, uint64_t size, TV_MemoryArea* area, TV_MemorySizes* sizes,
                              TV_OsServices* services) {
  uint32_t* remaining = TV_RemainingOfKind(kind, sizes);
  if (!remaining) {
    TV_SetControllerStatus(3, 0);
    return TV_INIT_UNKNOWN_KIND;
  }
  uint64_t rounded = (size + 7) & ~7ull;
  if (rounded > *remaining) return TV_INIT_CPU_TOO_SMALL;  // never past the region's end
  area->Kind = kind;
  area->Size = static_cast<uint32_t>(rounded);
  area->MemId = TV_RegionIdOfKind(kind, services);
  *remaining -= static_cast<uint32_t>(rounded);
  return 0;
}

// Areas of one kind lie back to back in the order of the calls. Reserved sizes are multiples of 8,
// so alignment depends on the starting base alone. The base has already moved on when a
// misalignment is returned.
uint32_t TV_InitUpdateAddress(TV_MemoryArea* area, TV_MemoryBases* bases) {
  uint64_t* base;
  switch (area->Kind) {
    case TV_MEMKIND_CPU: base = &bases->Cpu; break;
    case TV_MEMKIND_DATA: base = &bases->Data; break;
    case TV_MEMKIND_FLASH: base = &bases->Flash; break;
    case TV_MEMKIND_STATIC: base = &bases->Static; break;
    default:
      TV_SetControllerStatus(3, 0);
      return TV_INIT_UNKNOWN_KIND;
  }
  area->Address = *base;
  *base += area->Size;
  return (area->Address & 7) ? TV_INIT_MISALIGNED_AREA : 0;
}

// What a region holds, rounded down so that an area never reaches past it.
static uint64_t TV_WholeWords(uint32_t bytes, uint32_t limit) {
  // TV_InitReserveMemory rounds up, so 0x10005 bytes passed as they are would become 0x10008 and
  // be refused; cut here they become 0x10000.
  uint64_t size = bytes & ~7u;
  return size < limit ? size : limit;
}

// Each choice looks at what the previous reservation left. With Static at 0x240000, logging takes
// 0x40000 and the user message area the other 0x200000, so the configuration area has to come from
// another region.
static uint32_t TV_PlanFixedAreas(TV_OsServices* services, TV_MemorySizes* sizes) {
  TV_MemoryArea* areas = TV_MemoryAreas;
  uint32_t r;
  bool loggingInStatic = false;
  if (sizes->Static >= 0x10000) {
    r = TV_InitReserveMemory(TV_MEMKIND_STATIC, TV_WholeWords(sizes->Static, 0x40000), &areas[TV_MEMCID_LOGGING],
                             sizes, services);
    loggingInStatic = true;
  } else if (sizes->Data >= 0x100000) {
    r = TV_InitReserveMemory(TV_MEMKIND_DATA, 0x100000, &areas[TV_MEMCID_LOGGING], sizes, services);
  } else if (sizes->Cpu >= 0x100000) {
    r = TV_InitReserveMemory(TV_MEMKIND_CPU, 0x100000, &areas[TV_MEMCID_LOGGING], sizes, services);
  } else {
    return TV_INIT_NO_LOGGING_AREA;
  }
  if (r) return r;

  uint32_t kind;
  if (loggingInStatic && sizes->Static > 0x1FFFFF)
    kind = TV_MEMKIND_STATIC;
  else if (sizes->Data > 0x1FFFFF)
    kind = TV_MEMKIND_DATA;
  else if (sizes->Cpu >= 0x200000)
    kind = TV_MEMKIND_CPU;
  else
    return TV_INIT_NO_USER_MESSAGE_AREA;
  if ((r = TV_InitReserveMemory(kind, 0x200000, &areas[TV_MEMCID_USER_MESSAGE], sizes, services))) return r;

  TV_MemoryArea* config = &areas[TV_MEMCID_CONFIGURATION];
  if (sizes->Flash >= 0x20000)
    r = TV_InitReserveMemory(TV_MEMKIND_FLASH, TV_WholeWords(sizes->Flash, 0x100000), config, sizes, services);
  else if (sizes->Static >= 0x20000)
    r = TV_InitReserveMemory(TV_MEMKIND_STATIC, TV_WholeWords(sizes->Static, 0x100000), config, sizes, services);
  else if (sizes->Data >= 0x100000)
    r = TV_InitReserveMemory(TV_MEMKIND_DATA, 0x100000, config, sizes, services);
  else if (sizes->Cpu >= 0x100000)
    r = TV_InitReserveMemory(TV_MEMKIND_CPU, 0x100000, config, sizes, services);
  else
    return TV_INIT_NO_CONFIGURATION_AREA;
  return r;
}

uint32_t TV_InitComputeMemoryLayout(TV_OsServices* services, TV_MemorySizes* sizes) {
  TV_MemoryArea* areas = TV_MemoryAreas;
  // Taken before the fixed areas shrink the sizes, since the malloc pool is chosen by the memory
  // at the start.
  const uint64_t startTotal = static_cast<uint64_t>(sizes->Cpu) + sizes->Data;
  uint32_t r = TV_PlanFixedAreas(services, sizes);
  if (r) return r;

  if (sizes->Cpu < 0x500000) return TV_INIT_CPU_TOO_SMALL;
  // From 90 MiB in total the pool is 40 MiB, below that 5 MiB. Data counts towards the total but
  // the pool comes from Cpu alone, so the reservation can still refuse the larger size.
  uint64_t mallocSize = startTotal >= 0x5A00000 ? 0x2800000 : 0x500000;
  if ((r = TV_InitReserveMemory(TV_MEMKIND_CPU, mallocSize, &areas[TV_MEMCID_MALLOC_POOL], sizes, services)))
    return r;
  if (sizes->Cpu < 0x600000) return TV_INIT_CPU_TOO_SMALL;
  if ((r = TV_InitReserveMemory(TV_MEMKIND_CPU, 0x600000, &areas[TV_MEMCID_MALLOC_POOL_NVMe], sizes, services)))
    return r;

  // Two IOCs and one tag per buffer, at most 3000 IOCs. A formula whose minuend is below its
  // subtrahend gives 0 buffers instead of wrapping.
  const uint64_t S = sizeof(TV_IOC) + static_cast<uint64_t>(services->IocOsExtensionSize) + 4;
  const uint64_t G = sizeof(TV_CacheTag);
  const uint64_t cpu = sizes->Cpu, data = sizes->Data;
  uint64_t o = cpu / (2 * S + G);
  // Above 1500 buffers the IOCs stay at 3000, so a further buffer costs just a tag. An o above
  // 1500 also means that cpu exceeds 3000 * S, so the subtraction cannot wrap.
  uint64_t u = o <= 1500 ? o : (cpu - 3000 * S) / G;
  // Without Data the buffers come out of Cpu as well, each adding 16448 bytes to a fixed 16412.
  uint64_t v = cpu < 16412 ? 0 : (cpu - 16412) / (2 * S + G + 16448);
  if (v > 1500) v = (cpu - 3000 * S - 16412) / (G + 16448);
  // 16 MiB of Data gives (16777216 - 16412) / 16448 = 1019 buffers.
  uint64_t w = data < 16412 ? 0 : (data - 16412) / 16448;
  uint64_t C = data == 0 ? v : (u < w ? u : w);

  // The data budget is cut into whole words downwards, so that both areas stay inside it.
  uint64_t D = C * 16448 + 16412;
  uint32_t dataKind = data == 0 ? TV_MEMKIND_CPU : TV_MEMKIND_DATA;
  // For 1019 buffers D is 16776924, split into 4194224 and 12582688 bytes. Both results are held
  // back so that a shortage of buffers is reported ahead of a failed reservation.
  uint32_t r1 = TV_InitReserveMemory(dataKind, (D / 4) & ~7ull, &areas[TV_MEMCID_DATA], sizes, services);
  uint32_t r2 = TV_InitReserveMemory(dataKind, (D - D / 4) & ~7ull, &areas[TV_MEMCID_DATA_NVMe], sizes, services);
  TV_Plan.Buffers = static_cast<uint32_t>(C);
  uint32_t minimum = TV_DumpMode ? TV_CACHE_MIN_BUFFERS_DUMP : TV_CACHE_MIN_BUFFERS;
  if (C < minimum) {
    TV_PRINT("Cache Memory needs at least %d buffers, only %d available\n", minimum, static_cast<uint32_t>(C));
    return TV_INIT_TOO_FEW_BUFFERS;
  }
  if (r1) return r1;
  if (r2) return r2;

  // The remainder of the division goes to the tags: 1019 buffers give 254 + 3 = 257 tags and leave
  // 762 entries of 8 bytes for the pointer area.
  uint64_t T = C / 4 + C % 4;
  uint64_t E = 2 * C < TV_MAX_PLAN_IOCS ? 2 * C : TV_MAX_PLAN_IOCS;
  TV_Plan.Tags = static_cast<uint32_t>(T);
  TV_Plan.Iocs = static_cast<uint32_t>(E);
  if ((r = TV_InitReserveMemory(TV_MEMKIND_CPU, T * G, &areas[TV_MEMCID_CACHE_TAG], sizes, services))) return r;
  if ((r = TV_InitReserveMemory(TV_MEMKIND_CPU, (C - T) * 8, &areas[TV_MEMCID_DATA_PTR_NVMe], sizes, services)))
    return r;
  if ((r = TV_InitReserveMemory(TV_MEMKIND_CPU, E * S, &areas[TV_MEMCID_IOC_POOL], sizes, services))) return r;
  // Reserved last, so TV_Plan is already filled in if this fails.
  return TV_InitReserveMemory(TV_MEMKIND_CPU, 5 * E * S, &areas[TV_MEMCID_IOC_POOL_NVMe], sizes, services);
}
