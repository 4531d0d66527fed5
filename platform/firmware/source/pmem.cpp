// Persistent memory: a shared mapping of a file (the folder's image, or an anonymous memory file
// for a server without folder), so what the drivers store survives even a power cut. A freeze
// maps the same file privately over the same addresses: later writes go to private copies of the
// pages and the file keeps the contents of that instant, which a thaw maps back in.
//
// Anonymous memories of servers that went away are kept for the servers made next: the first
// touch of a page costs far more than writing it again, and tests make many servers in a row. A
// memory is zeroed where it holds pages before it is kept, so the next server reads zeroes
// everywhere, as in a new one, and its pages stay allocated.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "kernel/memory.h"

namespace fw {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kKeptMemories = 4;

struct KeptMemory {
  int fd;
  uint8_t* data;
  size_t size;
};
std::mutex g_kept_mutex;
// Never destroyed: a memory given back during exit still finds it.
std::vector<KeptMemory>& g_kept = *new std::vector<KeptMemory>;

}  // namespace

PersistentMemory::PersistentMemory(size_t size, std::string path, bool cold_start, std::string* error)
    : size_(size), anonymous_(path.empty()) {
  if (size == 0) return;
  if (anonymous_) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it)
      if (it->size == size) {
        fd_ = it->fd;
        data_ = it->data;
        g_kept.erase(it);
        return;
      }
  }
  // Sparse either way: only the pages the drivers write take memory or disk.
  fd_ = path.empty() ? memfd_create("pmem", MFD_CLOEXEC) : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (error) *error = "cannot open " + (path.empty() ? std::string("persistent memory") : path) + ": " + strerror(errno);
    return;
  }
  struct stat st;
  bool fresh = fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) != size || cold_start;
  if (fresh && (ftruncate(fd_, 0) != 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0)) {
    if (error) *error = "cannot size " + (path.empty() ? std::string("persistent memory") : path) + ": " + strerror(errno);
    return;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    if (error) *error = "cannot map " + std::to_string(size) + " bytes of persistent memory: " + strerror(errno);
    return;
  }
  data_ = static_cast<uint8_t*>(p);
}

PersistentMemory::~PersistentMemory() {
  if (anonymous_ && data_) {
    Thaw();
    kern::ZeroResident(data_, size_);
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    g_kept.push_back({fd_, data_, size_});
    if (g_kept.size() <= kKeptMemories) return;
    munmap(g_kept.front().data, g_kept.front().size);
    close(g_kept.front().fd);
    g_kept.erase(g_kept.begin());
    return;
  }
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

bool PersistentMemory::Remap(int flags) {
  // In place: the drivers' pointers stay good, and a processor that writes meanwhile waits for
  // the new mapping.
  return mmap(data_, size_, PROT_READ | PROT_WRITE, flags | MAP_FIXED, fd_, 0) != MAP_FAILED;
}

void PersistentMemory::Sync() {
  if (data_ && !frozen_) msync(data_, size_, MS_SYNC);
}

void PersistentMemory::Freeze() {
  if (!data_ || frozen_) return;
  if (!Remap(MAP_PRIVATE)) abort();  // the range would be left unmapped
  frozen_ = true;
}

void PersistentMemory::Thaw() {
  if (!frozen_) return;
  if (!Remap(MAP_SHARED)) abort();
  frozen_ = false;
}

void PersistentMemory::Clear() {
  if (!data_) return;
  Thaw();
  // An anonymous memory keeps its pages; dropping a file's pages keeps the image sparse.
  if (anonymous_)
    kern::ZeroResident(data_, size_);
  else if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0)
    memset(data_, 0, size_);
}

}  // namespace fw
