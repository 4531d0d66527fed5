// Kept anonymous mappings, and huge pages for the program's large static data.
#include "kernel/memory.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace kern {
namespace {

constexpr size_t kPage = 4096;
// Bounds of what a process keeps: a few servers' worth.
constexpr size_t kKeptMappings = 8;
constexpr size_t kKeptBytesMost = size_t{1} << 30;

struct Kept {
  void* base;
  size_t length;
  MappingKind kind;
};
std::mutex g_mutex;
// Never destroyed: a mapping given back during exit still finds it.
std::vector<Kept>& g_kept = *new std::vector<Kept>;
size_t g_kept_bytes = 0;
std::map<void*, MappingKind>& g_kinds = *new std::map<void*, MappingKind>;  // of mappings in use

// Each mapping has an inaccessible page on either side: a driver that runs past its memory faults.
void Release(void* base, size_t length) { munmap(static_cast<uint8_t*>(base) - kPage, length + 2 * kPage); }

size_t Rounded(size_t length) { return (length + kPage - 1) & ~(kPage - 1); }
bool Same(MappingKind a, MappingKind b) { return a.below_4g == b.below_4g && a.huge == b.huge; }

// The program's large zero-initialised static data (a driver's static areas run to tens of MiB)
// goes on huge pages where the system allows: its first touch, by the driver or by the leak
// checker's scan of every static byte at exit, then costs a fault per 2 MiB instead of one per
// page, which made up most of a test program's start and exit.
int HugeStaticData(dl_phdr_info* info, size_t, void*) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& h = info->dlpi_phdr[i];
    if (h.p_type != PT_LOAD || !(h.p_flags & PF_W) || h.p_memsz <= h.p_filesz) continue;
    const uintptr_t zeroed = info->dlpi_addr + h.p_vaddr + h.p_filesz, end = info->dlpi_addr + h.p_vaddr + h.p_memsz;
    const uintptr_t from = (zeroed + kHuge - 1) & ~(kHuge - 1), to = end & ~(kHuge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  return 1;  // the program comes first; the libraries' data is small
}
[[maybe_unused]] const int g_huge_static_data = dl_iterate_phdr(HugeStaticData, nullptr);

}  // namespace

// Zeroes the pages of a region that hold anything: only resident pages can.
void ZeroResident(void* base, size_t length) {
  uint8_t* data = static_cast<uint8_t*>(base);
  std::vector<unsigned char> resident((length + kPage - 1) / kPage);
  if (mincore(data, length, resident.data()) != 0) {
    memset(data, 0, length);
    return;
  }
  for (size_t i = 0; i < resident.size();) {
    if (!(resident[i] & 1)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < resident.size() && (resident[j] & 1)) ++j;
    memset(data + i * kPage, 0, std::min(length, j * kPage) - i * kPage);
    i = j;
  }
}

void* MapZeroed(size_t length, MappingKind kind) {
  length = Rounded(length);
  if (!length) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it)
      if (it->length == length && Same(it->kind, kind)) {
        void* base = it->base;
        g_kept_bytes -= length;
        g_kept.erase(it);
        if (mprotect(base, length, PROT_READ | PROT_WRITE) == 0) {
          g_kinds[base] = kind;
          return base;
        }
        Release(base, length);
        break;
      }
  }
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (kind.below_4g ? MAP_32BIT : 0);
  void* guarded = mmap(nullptr, length + 2 * kPage, PROT_NONE, flags, -1, 0);
  if (guarded == MAP_FAILED) return nullptr;
  void* base = static_cast<uint8_t*>(guarded) + kPage;
  if (mprotect(base, length, PROT_READ | PROT_WRITE) != 0) {
    munmap(guarded, length + 2 * kPage);
    return nullptr;
  }
  if (kind.huge) madvise(base, length, MADV_HUGEPAGE);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_kinds[base] = kind;
  return base;
}

void UnmapZeroed(void* base, size_t length) {
  length = Rounded(length);
  if (!base || !length) return;
  MappingKind kind;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_kinds.find(base);
    if (it == g_kinds.end()) {
      munmap(base, length);  // not one of ours: nothing to keep
      return;
    }
    kind = it->second;
    g_kinds.erase(it);
  }
  if (length > kKeptBytesMost) {
    Release(base, length);
    return;
  }
  ZeroResident(base, length);
  if (mprotect(base, length, PROT_NONE) != 0) {
    Release(base, length);
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_kept.push_back({base, length, kind});
  g_kept_bytes += length;
  while (g_kept.size() > kKeptMappings || g_kept_bytes > kKeptBytesMost) {
    Release(g_kept.front().base, g_kept.front().length);
    g_kept_bytes -= g_kept.front().length;
    g_kept.erase(g_kept.begin());
  }
}

}  // namespace kern
