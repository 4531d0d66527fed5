// Persistent memory: a shared mapping of a file (the folder's image, or an anonymous memory file
// for a server without folder), so what the drivers store survives even a power cut. A freeze
// maps the same file privately over the same addresses: later writes go to private copies of the
// pages and the file keeps the contents of that instant, which a thaw maps back in.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/firmware.h"

namespace fw {

PersistentMemory::PersistentMemory(size_t size, std::string path, bool cold_start, std::string* error)
    : size_(size) {
  if (size == 0) return;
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
  // Dropping the file's pages zeroes them in every mapping of it.
  if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0) memset(data_, 0, size_);
}

}  // namespace fw
