// Persistent memory: a shared file mapping, so what the drivers store survives even a power cut.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/firmware.h"
#include "kernel/memory.h"

namespace fw {

PersistentMemory::PersistentMemory(size_t size, std::string path, bool cold_start, std::string* error)
    : size_(size) {
  if (size == 0) return;
  if (path.empty()) {
    // Zeroed and touched only where the drivers write: servers start many times in a test.
    data_ = static_cast<uint8_t*>(kern::MapZeroed(size));
    if (!data_ && error) *error = "cannot map " + std::to_string(size) + " bytes of persistent memory";
    return;
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    if (error) *error = "cannot open " + path + ": " + strerror(errno);
    return;
  }
  struct stat st;
  bool fresh = fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != size || cold_start;
  if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    if (error) *error = "cannot size " + path + ": " + strerror(errno);
    close(fd);
    return;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    if (error) *error = "cannot map " + path + ": " + strerror(errno);
    return;
  }
  data_ = static_cast<uint8_t*>(p);
  mapped_ = true;
}

PersistentMemory::~PersistentMemory() {
  if (!data_) return;
  if (mapped_) {
    munmap(data_, size_);
  } else {
    kern::UnmapZeroed(data_, size_);
  }
}

void PersistentMemory::Sync() {
  if (mapped_) msync(data_, size_, MS_SYNC);
}

}  // namespace fw
