// Disk store: media in memory chunks or a sparse file, a volatile write cache, injected faults.
#include "devices/disk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace dev {
namespace {
constexpr uint64_t kChunk = 64 * 1024;
}

const char* DiskStatusName(DiskStatus status) {
  switch (status) {
    case DiskStatus::kOk: return "ok";
    case DiskStatus::kMediumError: return "medium error";
    case DiskStatus::kWriteError: return "write error";
    case DiskStatus::kOutOfRange: return "out of range";
    case DiskStatus::kFailed: return "failed";
    case DiskStatus::kNotPresent: return "not present";
    case DiskStatus::kHang: return "hang";
  }
  return "?";
}

DiskStore::DiskStore(uint64_t sectors, uint32_t sector_size) : sectors_(sectors), sector_size_(sector_size) {}

DiskStore::DiskStore(uint64_t sectors, uint32_t sector_size, int fd)
    : sectors_(sectors), sector_size_(sector_size), fd_(fd) {}

std::unique_ptr<DiskStore> DiskStore::OpenFile(const std::string& path, uint64_t sectors, uint32_t sector_size,
                                               std::string* error, bool create) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  if (sector_size == 0 || sectors > static_cast<uint64_t>(INT64_MAX) / sector_size)
    return fail("image " + path + " would be too large");
  const off_t want = static_cast<off_t>(sectors * sector_size);
  int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0644);
  if (fd < 0) {
    if (errno == ENOENT) return fail("image " + path + " is missing");
    return fail("cannot " + std::string(create ? "create " : "open ") + path + ": " + strerror(errno));
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    why = path + " is not an image file";
  else if (create && ftruncate(fd, want) != 0)
    why = "cannot size " + path + ": " + strerror(errno);
  else if (!create && st.st_size != want)
    why = "image " + path + " holds " + std::to_string(st.st_size) + " bytes; the disk has " +
          std::to_string(want);
  if (!why.empty()) {
    close(fd);
    if (create) unlink(path.c_str());
    return fail(why);
  }
  return std::unique_ptr<DiskStore>(new DiskStore(sectors, sector_size, fd));
}

DiskStore::~DiskStore() {
  if (fd_ >= 0) close(fd_);
}

void DiskStore::MediaRead(uint64_t lba, uint64_t count, uint8_t* into) const {
  uint64_t offset = lba * sector_size_, length = count * sector_size_;
  if (fd_ >= 0) {
    while (length) {
      ssize_t n = pread(fd_, into, length, static_cast<off_t>(offset));
      if (n <= 0) {
        memset(into, 0, length);
        return;
      }
      into += n, offset += n, length -= n;
    }
    return;
  }
  while (length) {
    uint64_t chunk = offset / kChunk, within = offset % kChunk;
    uint64_t n = std::min(length, kChunk - within);
    auto it = chunks_.find(chunk);
    if (it == chunks_.end())
      memset(into, 0, n);
    else
      memcpy(into, it->second.get() + within, n);
    into += n, offset += n, length -= n;
  }
}

void DiskStore::MediaWrite(uint64_t lba, uint64_t count, const uint8_t* from) {
  uint64_t offset = lba * sector_size_, length = count * sector_size_;
  if (fd_ >= 0) {
    while (length) {
      ssize_t n = pwrite(fd_, from, length, static_cast<off_t>(offset));
      if (n <= 0) return;
      from += n, offset += n, length -= n;
    }
    return;
  }
  while (length) {
    uint64_t chunk = offset / kChunk, within = offset % kChunk;
    uint64_t n = std::min(length, kChunk - within);
    auto& slot = chunks_[chunk];
    if (!slot) {
      slot.reset(new uint8_t[kChunk]);
      memset(slot.get(), 0, kChunk);
    }
    memcpy(slot.get() + within, from, n);
    from += n, offset += n, length -= n;
  }
}

DiskResult DiskStore::Check(uint64_t lba, uint64_t count, FaultOp op) {
  DiskResult r;
  r.latency_us = latency_us_;
  if (!present_) {
    r.status = DiskStatus::kNotPresent;
    return r;
  }
  if (failed_) {
    r.status = DiskStatus::kFailed;
    ++counters_.faults;
    return r;
  }
  if (lba > sectors_ || count > sectors_ - lba) {
    r.status = DiskStatus::kOutOfRange;
    return r;
  }
  if (hang_count_ && count && lba < hang_first_ + hang_span_ && hang_first_ < lba + count) {
    --hang_count_;
    r.status = DiskStatus::kHang;
    ++counters_.faults;
    return r;
  }
  if (hang_count_ && count == 0 && hang_span_ == ~0ull) {
    --hang_count_;
    r.status = DiskStatus::kHang;
    return r;
  }
  uint64_t first_bad = ~0ull;
  for (const auto& m : medium_errors_) {
    if (!(static_cast<int>(m.op) & static_cast<int>(op))) continue;
    if (m.first < lba + count && lba < m.first + m.count) first_bad = std::min(first_bad, std::max(m.first, lba));
  }
  if (first_bad != ~0ull) {
    r.status = op == FaultOp::kWrite ? DiskStatus::kWriteError : DiskStatus::kMediumError;
    r.bad_lba = first_bad;
    ++counters_.faults;
  }
  return r;
}

DiskResult DiskStore::Read(uint64_t lba, uint64_t count, void* into) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DiskResult r = Check(lba, count, FaultOp::kRead);
  if (!r.ok()) return r;
  auto* out = static_cast<uint8_t*>(into);
  MediaRead(lba, count, out);
  for (auto it = cache_.lower_bound(lba); it != cache_.end() && it->first < lba + count; ++it)
    memcpy(out + (it->first - lba) * sector_size_, it->second.data(), sector_size_);
  for (const auto& [first, n] : corrupt_reads_) {
    for (uint64_t s = std::max(first, lba); s < std::min(first + n, lba + count); ++s)
      out[(s - lba) * sector_size_ + (s % sector_size_)] ^= 0x01;
  }
  ++counters_.reads;
  counters_.bytes_read += count * sector_size_;
  return r;
}

DiskResult DiskStore::Write(uint64_t lba, uint64_t count, const void* from, bool force_unit_access) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DiskResult r = Check(lba, count, FaultOp::kWrite);
  if (!r.ok()) return r;
  const auto* in = static_cast<const uint8_t*>(from);
  if (write_cache_ && !force_unit_access) {
    for (uint64_t i = 0; i < count; ++i)
      cache_[lba + i].assign(in + i * sector_size_, in + (i + 1) * sector_size_);
  } else {
    cache_.erase(cache_.lower_bound(lba), cache_.lower_bound(lba + count));
    MediaWrite(lba, count, in);
  }
  // A successful write remaps sectors that only failed on read.
  std::erase_if(medium_errors_, [&](const MediumErrorRange& m) {
    return m.op == FaultOp::kRead && m.cleared_by_write && lba <= m.first && m.first + m.count <= lba + count;
  });
  ++counters_.writes;
  counters_.bytes_written += count * sector_size_;
  return r;
}

DiskResult DiskStore::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DiskResult r = Check(0, 0, FaultOp::kWrite);
  if (!r.ok()) return r;
  for (auto& [lba, data] : cache_) MediaWrite(lba, 1, data.data());
  cache_.clear();
  ++counters_.flushes;
  return r;
}

DiskResult DiskStore::Trim(uint64_t lba, uint64_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DiskResult r = Check(lba, count, FaultOp::kWrite);
  if (!r.ok()) return r;
  cache_.erase(cache_.lower_bound(lba), cache_.lower_bound(lba + count));
  std::vector<uint8_t> zero(std::min<uint64_t>(count, 256) * sector_size_);
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min<uint64_t>(count - done, 256);
    MediaWrite(lba + done, n, zero.data());
    done += n;
  }
  ++counters_.trims;
  return r;
}

void DiskStore::SetWriteCache(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!enabled && write_cache_) {
    for (auto& [lba, data] : cache_) MediaWrite(lba, 1, data.data());
    cache_.clear();
  }
  write_cache_ = enabled;
}

size_t DiskStore::CachedSectors() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cache_.size();
}

void DiskStore::PowerCut() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  cache_.clear();
}

void DiskStore::Sync() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ >= 0) fsync(fd_);
}

void DiskStore::AddMediumError(const MediumErrorRange& range) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  medium_errors_.push_back(range);
}

void DiskStore::ClearMediumErrors() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  medium_errors_.clear();
}

void DiskStore::SetFailed(bool failed) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failed_ = failed;
}

void DiskStore::SetPresent(bool present) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Pulling a disk loses what its volatile cache held.
  if (!present) cache_.clear();
  present_ = present;
}

void DiskStore::HangCommands(uint64_t count, uint64_t first, uint64_t span) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  hang_count_ = count, hang_first_ = first, hang_span_ = span;
}

void DiskStore::CorruptReads(uint64_t first, uint64_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  corrupt_reads_.emplace_back(first, count);
}

DiskCounters DiskStore::counters() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return counters_;
}

void DiskStore::Peek(uint64_t lba, uint64_t count, void* into) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (lba > sectors_ || count > sectors_ - lba) return;
  auto* out = static_cast<uint8_t*>(into);
  MediaRead(lba, count, out);
  for (auto it = cache_.lower_bound(lba); it != cache_.end() && it->first < lba + count; ++it)
    memcpy(out + (it->first - lba) * sector_size_, it->second.data(), sector_size_);
}

void DiskStore::Poke(uint64_t lba, uint64_t count, const void* from) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (lba > sectors_ || count > sectors_ - lba) return;
  cache_.erase(cache_.lower_bound(lba), cache_.lower_bound(lba + count));
  MediaWrite(lba, count, static_cast<const uint8_t*>(from));
}

}  // namespace dev
