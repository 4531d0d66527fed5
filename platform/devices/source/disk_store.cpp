// Disk store: media in one sparse mapping or a file, a volatile write cache, injected faults.
#include "devices/disk_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace dev {
namespace {
constexpr uint64_t kChunk = 32 * 1024;  // the write cache's unit: 64 sectors of 512 bytes at most
// Memory media notes what was written by units of a page, or larger on very large disks so that
// the note stays small (up to 64 KiB units).
constexpr uint32_t kPageShift = 12, kLargestUnitShift = 16;
constexpr uint64_t kMostUnits = 1ull << 24;
constexpr uint64_t kFileBlock = 4096;  // an image file's unit of holes

// Media mappings of disks that went away, kept for the disks made next: the first touch of a page
// costs far more than writing it again, and tests make many disks in a row. A mapping is zeroed
// wherever its disk wrote before it is kept, so a disk that takes it reads zeroes everywhere, as
// on a new mapping; the pages stay committed. Only mappings noted page by page are kept, and
// only while the pages their disks wrote stay under a bound.
constexpr size_t kSpareMappings = 8;
constexpr uint64_t kSparePagesMost = (256ull << 20) >> kPageShift;

struct SpareMapping {
  uint8_t* base;
  size_t length;
  uint64_t pages;  // pages its disks wrote, counted again for each disk: at least what it holds
};
std::mutex g_spares_mutex;
// Never destroyed: a disk store that outlives the others at exit still finds it.
std::vector<SpareMapping>& g_spares = *new std::vector<SpareMapping>;
uint64_t g_spare_pages = 0;

// The smallest kept mapping that holds `length` bytes.
bool TakeSpare(size_t length, SpareMapping* out) {
  std::lock_guard<std::mutex> lock(g_spares_mutex);
  auto best = g_spares.end();
  for (auto it = g_spares.begin(); it != g_spares.end(); ++it)
    if (it->length >= length && (best == g_spares.end() || it->length < best->length)) best = it;
  if (best == g_spares.end()) return false;
  *out = *best;
  g_spare_pages -= best->pages;
  g_spares.erase(best);
  return true;
}

// Keeps a zeroed mapping, giving back the oldest ones past the bounds.
void GiveSpare(const SpareMapping& spare) {
  std::lock_guard<std::mutex> lock(g_spares_mutex);
  g_spares.push_back(spare);
  g_spare_pages += spare.pages;
  while (g_spares.size() > kSpareMappings || g_spare_pages > kSparePagesMost) {
    munmap(g_spares.front().base, g_spares.front().length);
    g_spare_pages -= g_spares.front().pages;
    g_spares.erase(g_spares.begin());
  }
}

// Bits [from, to) of a mask, to <= 64.
uint64_t Bits(uint32_t from, uint32_t to) {
  const uint64_t upto = to >= 64 ? ~0ull : (1ull << to) - 1;
  return upto & ~((1ull << from) - 1);
}

// Calls fn(first, n) for each run of set bits of a mask.
template <class F>
void ForEachRun(uint64_t mask, F fn) {
  while (mask) {
    const uint32_t first = static_cast<uint32_t>(__builtin_ctzll(mask));
    const uint64_t from_first = mask >> first;
    const uint32_t n = ~from_first ? static_cast<uint32_t>(__builtin_ctzll(~from_first)) : 64 - first;
    fn(first, n);
    mask &= ~Bits(first, first + n);
  }
}
}  // namespace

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

DiskStore::DiskStore(uint64_t sectors, uint32_t sector_size) : sectors_(sectors), sector_size_(sector_size) {
  const uint64_t bytes = sectors * sector_size;
  while (unit_shift_ < kLargestUnitShift && (bytes >> unit_shift_) > kMostUnits) ++unit_shift_;
  const uint64_t unit = 1ull << unit_shift_;
  const uint64_t length = (bytes + unit - 1) / unit * unit;
  SpareMapping spare;
  if (length && unit_shift_ == kPageShift && TakeSpare(length, &spare)) {
    media_ = spare.base;
    media_length_ = spare.length;
    spare_pages_ = spare.pages;
    written_.assign((media_length_ / unit + 63) / 64, 0);
    return;
  }
  void* p = length ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                   : MAP_FAILED;
  if (p != MAP_FAILED) {
    media_ = static_cast<uint8_t*>(p);
    media_length_ = length;
    // Pages, not huge pages: a sector written alone commits one page.
    madvise(p, length, MADV_NOHUGEPAGE);
    written_.assign((length / unit + 63) / 64, 0);
    return;
  }
  // Too large to map: an anonymous file holds the sectors instead.
  fd_ = memfd_create("disk", 0);
  if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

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
  if (!media_) return;
  uint64_t pages = spare_pages_;
  for (uint64_t word : written_) pages += static_cast<uint64_t>(__builtin_popcountll(word));
  if (unit_shift_ != kPageShift || pages > kSparePagesMost) {
    munmap(media_, media_length_);
    return;
  }
  // What this disk wrote is zeroed before another disk may take the mapping.
  for (size_t i = 0; i < written_.size(); ++i)
    ForEachRun(written_[i], [&](uint32_t first, uint32_t n) {
      memset(media_ + ((i * 64 + first) << kPageShift), 0, uint64_t(n) << kPageShift);
    });
  GiveSpare({media_, media_length_, pages});
}

void DiskStore::MediaRead(uint64_t lba, uint64_t count, uint8_t* into) const {
  uint64_t offset = lba * sector_size_, length = count * sector_size_;
  if (!media_) {
    while (length) {
      ssize_t n = fd_ >= 0 ? pread(fd_, into, length, static_cast<off_t>(offset)) : 0;
      if (n <= 0) {
        memset(into, 0, length);
        return;
      }
      into += n, offset += n, length -= n;
    }
    return;
  }
  const uint64_t unit = 1ull << unit_shift_;
  while (length) {
    const uint64_t i = offset >> unit_shift_;
    const uint64_t n = std::min(length, unit - (offset & (unit - 1)));
    if ((written_[i >> 6] >> (i & 63)) & 1)
      memcpy(into, media_ + offset, n);
    else
      memset(into, 0, n);  // never written: leave the mapping untouched
    into += n, offset += n, length -= n;
  }
}

// Whole file blocks of zeros become holes, which read back as zeros: an array's initialisation
// leaves its images sparse, and copying them or writing them again costs nothing for the zeros.
void DiskStore::FileWrite(uint64_t offset, uint64_t length, const uint8_t* from) {
  static const uint8_t zero[kFileBlock] = {};
  auto put = [&](uint64_t at, uint64_t n, const uint8_t* data) {
    while (n) {
      const ssize_t done = pwrite(fd_, data, n, static_cast<off_t>(at));
      if (done <= 0) return;
      data += done, at += done, n -= done;
    }
  };
  const uint64_t end = offset + length;
  uint64_t data_from = offset;  // start of the bytes not yet written
  for (uint64_t at = (offset + kFileBlock - 1) / kFileBlock * kFileBlock; at + kFileBlock <= end;) {
    if (memcmp(from + (at - offset), zero, kFileBlock) != 0) {
      at += kFileBlock;
      continue;
    }
    uint64_t zeros_end = at + kFileBlock;
    while (zeros_end + kFileBlock <= end && memcmp(from + (zeros_end - offset), zero, kFileBlock) == 0)
      zeros_end += kFileBlock;
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                  static_cast<off_t>(zeros_end - at)) == 0) {
      put(data_from, at - data_from, from + (data_from - offset));
      data_from = zeros_end;
    }
    at = zeros_end;
  }
  put(data_from, end - data_from, from + (data_from - offset));
}

void DiskStore::MediaWrite(uint64_t lba, uint64_t count, const uint8_t* from) {
  uint64_t offset = lba * sector_size_, length = count * sector_size_;
  if (!media_) {
    if (fd_ >= 0) FileWrite(offset, length, from);
    return;
  }
  // A whole unit of zeros where nothing was written is left as it is: it reads as zero already, and
  // a task that zeroes a large disk commits no memory for it.
  const uint64_t unit = 1ull << unit_shift_;
  while (length) {
    const uint64_t i = offset >> unit_shift_;
    const uint64_t n = std::min(length, unit - (offset & (unit - 1)));
    uint64_t& word = written_[i >> 6];
    const uint64_t bit = 1ull << (i & 63);
    if ((word & bit) || n != unit || from[0] != 0 || memcmp(from, from + 1, n - 1) != 0) {
      memcpy(media_ + offset, from, n);
      word |= bit;
    }
    from += n, offset += n, length -= n;
  }
}

void DiskStore::MediaZero(uint64_t lba, uint64_t count) {
  if (!media_) {
    static const uint8_t zero[64 * 1024] = {};
    const uint64_t most = sizeof zero / sector_size_;
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min(count - done, most);
      MediaWrite(lba + done, n, zero);
      done += n;
    }
    return;
  }
  uint64_t offset = lba * sector_size_, length = count * sector_size_;
  const uint64_t unit = 1ull << unit_shift_;
  uint64_t release_from = 0, release_length = 0;  // a run of whole units to give back
  auto release = [&] {
    if (release_length) madvise(media_ + release_from, release_length, MADV_DONTNEED);
    release_length = 0;
  };
  while (length) {
    const uint64_t i = offset >> unit_shift_;
    const uint64_t n = std::min(length, unit - (offset & (unit - 1)));
    uint64_t& word = written_[i >> 6];
    const uint64_t bit = 1ull << (i & 63);
    if (word & bit) {
      if (n == unit) {
        // A whole unit gives its memory back and reads as zero again.
        if (!release_length || release_from + release_length != offset) release(), release_from = offset;
        release_length += unit;
        word &= ~bit;
      } else {
        memset(media_ + offset, 0, n);
      }
    }
    offset += n, length -= n;
  }
  release();
}

// ---- Write cache ---------------------------------------------------------------------------

uint32_t DiskStore::ChunkSectors() const { return static_cast<uint32_t>(kChunk / sector_size_); }

// A cached chunk without bytes holds zeros in every sector its mask names: zeroing a metadata
// area through the cache copies nothing.
void DiskStore::CacheWrite(uint64_t lba, uint64_t count, const uint8_t* from) {
  const uint32_t per = ChunkSectors();
  while (count) {
    const uint64_t chunk = lba / per;
    const uint32_t first = static_cast<uint32_t>(lba % per);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, per - first));
    const size_t bytes = size_t(n) * sector_size_;
    CachedChunk& c = cache_[chunk];
    if (c.data) {
      memcpy(c.data.get() + size_t(first) * sector_size_, from, bytes);
    } else if (from[0] != 0 || memcmp(from, from + 1, bytes - 1) != 0) {
      if (spare_chunks_.empty()) {
        c.data.reset(new uint8_t[kChunk]);
      } else {
        c.data = std::move(spare_chunks_.back());
        spare_chunks_.pop_back();
      }
      // The sectors cached so far were zeros.
      ForEachRun(c.mask, [&](uint32_t s, uint32_t k) {
        memset(c.data.get() + size_t(s) * sector_size_, 0, size_t(k) * sector_size_);
      });
      memcpy(c.data.get() + size_t(first) * sector_size_, from, bytes);
    }
    const uint64_t bits = Bits(first, first + n);
    cached_sectors_ += static_cast<size_t>(__builtin_popcountll(bits & ~c.mask));
    c.mask |= bits;
    from += bytes, lba += n, count -= n;
  }
}

namespace {
// Calls fn(entry, first, to) for each cached chunk that sectors [lba, lba + count) touch, with
// the chunk's sectors in range.
template <class Map, class F>
void ForEachCachedChunk(Map& cache, uint32_t per, uint64_t lba, uint64_t count, F fn) {
  if (cache.empty()) return;
  for (uint64_t at = lba, end = lba + count; at < end;) {
    const uint64_t chunk = at / per;
    const uint32_t first = static_cast<uint32_t>(at % per);
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(per, first + (end - at)));
    auto it = cache.find(chunk);
    if (it != cache.end()) fn(it, first, to);
    at += to - first;
  }
}
}  // namespace

void DiskStore::CacheOverlay(uint64_t lba, uint64_t count, uint8_t* into) const {
  const uint32_t per = ChunkSectors();
  ForEachCachedChunk(cache_, per, lba, count, [&](auto it, uint32_t first, uint32_t to) {
    const uint64_t base = it->first * per;
    const uint8_t* data = it->second.data.get();
    ForEachRun(it->second.mask & Bits(first, to), [&](uint32_t s, uint32_t n) {
      uint8_t* at = into + (base + s - lba) * sector_size_;
      if (data)
        memcpy(at, data + size_t(s) * sector_size_, size_t(n) * sector_size_);
      else
        memset(at, 0, size_t(n) * sector_size_);
    });
  });
}

void DiskStore::CacheDrop(uint64_t lba, uint64_t count) {
  ForEachCachedChunk(cache_, ChunkSectors(), lba, count, [&](auto it, uint32_t first, uint32_t to) {
    const uint64_t bits = Bits(first, to);
    cached_sectors_ -= static_cast<size_t>(__builtin_popcountll(bits & it->second.mask));
    it->second.mask &= ~bits;
    if (!it->second.mask) {
      if (it->second.data) spare_chunks_.push_back(std::move(it->second.data));
      cache_.erase(it);
    }
  });
}

void DiskStore::CacheDestage() {
  const uint32_t per = ChunkSectors();
  for (auto& entry : cache_) {
    // Named apart: lambdas of the older compilers the libFuzzer build uses take no bindings.
    const auto chunk = entry.first;
    auto& c = entry.second;
    ForEachRun(c.mask, [&](uint32_t s, uint32_t n) {
      if (c.data)
        MediaWrite(chunk * per + s, n, c.data.get() + size_t(s) * sector_size_);
      else
        MediaZero(chunk * per + s, n);
    });
  }
  CacheClear();
}

void DiskStore::CacheClear() {
  // The buffers stay for the next writes: the cache costs no allocation once it was this full.
  for (auto& [chunk, c] : cache_)
    if (c.data) spare_chunks_.push_back(std::move(c.data));
  cache_.clear();
  cached_sectors_ = 0;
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
  if (hang_count_ && count && lba < hang_first_ + hang_span_ && hang_first_ < lba + count &&
      (static_cast<int>(hang_op_) & static_cast<int>(op))) {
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
  std::lock_guard<std::mutex> lock(mutex_);
  DiskResult r = Check(lba, count, FaultOp::kRead);
  if (!r.ok()) return r;
  auto* out = static_cast<uint8_t*>(into);
  MediaRead(lba, count, out);
  CacheOverlay(lba, count, out);
  for (const auto& [first, n] : corrupt_reads_) {
    for (uint64_t s = std::max(first, lba); s < std::min(first + n, lba + count); ++s)
      out[(s - lba) * sector_size_ + (s % sector_size_)] ^= 0x01;
  }
  ++counters_.reads;
  counters_.bytes_read += count * sector_size_;
  return r;
}

DiskResult DiskStore::Write(uint64_t lba, uint64_t count, const void* from, bool force_unit_access) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frozen_) return {};
  DiskResult r = Check(lba, count, FaultOp::kWrite);
  if (!r.ok()) return r;
  if (watch_) watch_(lba, count);
  const uint64_t reach = gate_ ? std::min(count, gate_(lba, count)) : count;
  const auto* in = static_cast<const uint8_t*>(from);
  if (write_cache_ && !force_unit_access) {
    CacheWrite(lba, reach, in);
  } else {
    CacheDrop(lba, reach);
    MediaWrite(lba, reach, in);
    r.media_bytes = reach * sector_size_;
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (frozen_) return {};
  DiskResult r = Check(0, 0, FaultOp::kWrite);
  if (!r.ok()) return r;
  if (failing_flushes_) {
    --failing_flushes_;
    ++counters_.faults;
    r.status = DiskStatus::kWriteError;
    return r;
  }
  r.media_bytes = cached_sectors_ * sector_size_;
  CacheDestage();
  ++counters_.flushes;
  return r;
}

DiskResult DiskStore::Trim(uint64_t lba, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frozen_) return {};
  DiskResult r = Check(lba, count, FaultOp::kWrite);
  if (!r.ok()) return r;
  if (watch_) watch_(lba, count);
  CacheDrop(lba, count);
  MediaZero(lba, count);
  ++counters_.trims;
  return r;
}

void DiskStore::SetWriteCache(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled && write_cache_) CacheDestage();
  write_cache_ = enabled;
}

size_t DiskStore::CachedSectors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cached_sectors_;
}

void DiskStore::PowerCut() {
  std::lock_guard<std::mutex> lock(mutex_);
  CacheClear();
  gate_ = nullptr;
  frozen_ = false;
}

void DiskStore::Sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) fsync(fd_);
}

void DiskStore::AddMediumError(const MediumErrorRange& range) {
  std::lock_guard<std::mutex> lock(mutex_);
  medium_errors_.push_back(range);
}

void DiskStore::MarkUncorrectable(uint64_t lba, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Joined with neighbouring or overlapping marks.
  uint64_t first = lba, end = lba + count;
  auto it = uncorrectable_.upper_bound(first);
  if (it != uncorrectable_.begin() && std::prev(it)->second >= first) --it;
  while (it != uncorrectable_.end() && it->first <= end) {
    first = std::min(first, it->first), end = std::max(end, it->second);
    it = uncorrectable_.erase(it);
  }
  uncorrectable_[first] = end;
}

bool DiskStore::Uncorrectable(uint64_t lba, uint64_t count, uint64_t* first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uncorrectable_.upper_bound(lba);
  if (it != uncorrectable_.begin() && std::prev(it)->second > lba) {
    *first = lba;
    return true;
  }
  if (it != uncorrectable_.end() && it->first < lba + count) {
    *first = it->first;
    return true;
  }
  return false;
}

void DiskStore::ClearUncorrectable(uint64_t lba, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t end = lba + count;
  auto it = uncorrectable_.upper_bound(lba);
  if (it != uncorrectable_.begin()) --it;
  while (it != uncorrectable_.end() && it->first < end) {
    auto [first, last] = *it;
    if (last <= lba) {
      ++it;
      continue;
    }
    it = uncorrectable_.erase(it);
    if (first < lba) uncorrectable_[first] = lba;
    if (last > end) uncorrectable_[end] = last;
  }
}

std::vector<std::pair<uint64_t, uint64_t>> DiskStore::uncorrectable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint64_t, uint64_t>> marks;
  for (const auto& [first, end] : uncorrectable_) marks.emplace_back(first, end - first);
  return marks;
}

void DiskStore::ClearMediumErrors() {
  std::lock_guard<std::mutex> lock(mutex_);
  medium_errors_.clear();
}

std::vector<MediumErrorRange> DiskStore::medium_errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return medium_errors_;
}

void DiskStore::SetFailed(bool failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  failed_ = failed;
}

void DiskStore::SetPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pulling a disk loses what its volatile cache held.
  if (!present) CacheClear();
  present_ = present;
}

void DiskStore::HangCommands(uint64_t count, uint64_t first, uint64_t span, FaultOp op) {
  std::lock_guard<std::mutex> lock(mutex_);
  hang_count_ = count, hang_first_ = first, hang_span_ = span, hang_op_ = op;
}

void DiskStore::CorruptReads(uint64_t first, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_reads_.emplace_back(first, count);
}

void DiskStore::FailFlushes(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_flushes_ = count;
}

DiskCounters DiskStore::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void DiskStore::Peek(uint64_t lba, uint64_t count, void* into) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lba > sectors_ || count > sectors_ - lba) return;
  auto* out = static_cast<uint8_t*>(into);
  MediaRead(lba, count, out);
  CacheOverlay(lba, count, out);
}

void DiskStore::WatchWrites(std::function<void(uint64_t lba, uint64_t count)> watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  watch_ = std::move(watch);
}

void DiskStore::GateWrites(std::function<uint64_t(uint64_t lba, uint64_t count)> gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_ = std::move(gate);
}

void DiskStore::Poke(uint64_t lba, uint64_t count, const void* from) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lba > sectors_ || count > sectors_ - lba) return;
  CacheDrop(lba, count);
  MediaWrite(lba, count, static_cast<const uint8_t*>(from));
}

}  // namespace dev
