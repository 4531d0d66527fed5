// The disk store: the sectors of one emulated disk, backed by memory or a sparse file, with a
// volatile write cache and fault injection. Device models turn commands into these calls.
// Memory media is one sparse mapping of the whole disk, reserved without commitment: a sector
// costs memory once written (whole pages of zeros written where nothing was cost none), and
// reading what was never written touches nothing. A mapping of a disk that went away is zeroed
// where it was written and reused, pages and all, by a disk made next.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace dev {

enum class DiskStatus {
  kOk,
  kMediumError,  // a read or write hit a bad range; `bad_lba` names the first bad sector
  kWriteError,
  kOutOfRange,
  kFailed,       // the whole disk failed
  kNotPresent,   // removed
  kHang,         // the command never completes: the model must drop it silently
};
const char* DiskStatusName(DiskStatus status);

struct DiskResult {
  DiskStatus status = DiskStatus::kOk;
  uint64_t bad_lba = 0;
  uint64_t latency_us = 0;  // how long the model should take to complete the command
  // What the command wrote to the medium: a write past the cache its own bytes, a flush what the
  // cache held; device models charge it at their media rate.
  uint64_t media_bytes = 0;
  bool ok() const { return status == DiskStatus::kOk; }
};

enum class FaultOp { kRead = 1, kWrite = 2, kBoth = 3 };

struct MediumErrorRange {
  uint64_t first = 0, count = 0;
  FaultOp op = FaultOp::kRead;
  bool cleared_by_write = true;  // a write remaps the sectors, as drives do
};

struct DiskCounters {
  uint64_t reads = 0, writes = 0, flushes = 0, trims = 0;
  uint64_t bytes_read = 0, bytes_written = 0;
  uint64_t faults = 0;
};

class DiskStore {
 public:
  // Memory-backed disk.
  DiskStore(uint64_t sectors, uint32_t sector_size);
  // File-backed disk. A new image (`create`) must not exist yet and is made sparse at its full
  // size; an existing one must hold exactly the disk's bytes. Nothing is created or resized else.
  static std::unique_ptr<DiskStore> OpenFile(const std::string& path, uint64_t sectors, uint32_t sector_size,
                                             std::string* error, bool create = false);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  uint64_t sectors() const { return sectors_; }
  uint32_t sector_size() const { return sector_size_; }
  uint64_t bytes() const { return sectors_ * sector_size_; }

  DiskResult Read(uint64_t lba, uint64_t count, void* into);
  DiskResult Write(uint64_t lba, uint64_t count, const void* from, bool force_unit_access = false);
  DiskResult Flush();
  DiskResult Trim(uint64_t lba, uint64_t count);  // reads back zero

  // Volatile write cache: writes without FUA stay in it until a flush; a power cut drops it.
  void SetWriteCache(bool enabled);
  bool write_cache() const { return write_cache_; }
  size_t CachedSectors() const;
  void PowerCut();  // drops what the cache held
  void Sync();      // makes the backing file durable (orderly stop)

  // Fault injection.
  void AddMediumError(const MediumErrorRange& range);
  void ClearMediumErrors();
  std::vector<MediumErrorRange> medium_errors() const;  // what is left (writes remap sectors)
  void SetFailed(bool failed);
  bool failed() const { return failed_; }
  void SetPresent(bool present);
  bool present() const { return present_; }
  void SetLatency(uint64_t microseconds) { latency_us_ = microseconds; }
  // The next `count` commands (optionally only those touching [first, first+span), and only reads
  // or only writes) never complete.
  void HangCommands(uint64_t count, uint64_t first = 0, uint64_t span = ~0ull, FaultOp op = FaultOp::kBoth);
  // Reads of [first, first+count) return data with one flipped bit per sector; the media keeps
  // the right data.
  void CorruptReads(uint64_t first, uint64_t count);
  // The next `count` cache flushes fail with a write error; the cache keeps what it held.
  void FailFlushes(uint64_t count);

  // Sectors a drive's write-uncorrectable command marked: media state, as the data is. The device
  // model fails reads of them and clears the marks its writes cover; they stay with the disk
  // (over a removal, and in a server folder over a restart) until written.
  void MarkUncorrectable(uint64_t lba, uint64_t count);
  bool Uncorrectable(uint64_t lba, uint64_t count, uint64_t* first) const;  // *first: the first marked
  void ClearUncorrectable(uint64_t lba, uint64_t count);
  std::vector<std::pair<uint64_t, uint64_t>> uncorrectable() const;  // (first, count), in order

  DiskCounters counters() const;
  // Told of every write and trim the store takes (first sector, count) as it takes it.
  void WatchWrites(std::function<void(uint64_t lba, uint64_t count)> watch);
  // Power-cut stand-in: before a write command's sectors reach the medium, `gate` says how many
  // of its first sectors do (the rest never does). Once frozen, nothing more reaches the medium
  // (writes, trims and flushes end as if done) until PowerCut(), which also drops the gate.
  void GateWrites(std::function<uint64_t(uint64_t lba, uint64_t count)> gate);
  void Freeze() { frozen_ = true; }

  // Direct media access for tests and tools (no faults, no counters, sees the cache).
  void Peek(uint64_t lba, uint64_t count, void* into) const;
  void Poke(uint64_t lba, uint64_t count, const void* from);

 private:
  // What the write cache holds of one chunk of the disk: the chunk's bytes and a mask of the
  // sectors that are cached (a chunk has at most 64 sectors).
  struct CachedChunk {
    uint64_t mask = 0;
    std::unique_ptr<uint8_t[]> data;
  };

  DiskStore(uint64_t sectors, uint32_t sector_size, int fd);
  DiskResult Check(uint64_t lba, uint64_t count, FaultOp op);
  void MediaRead(uint64_t lba, uint64_t count, uint8_t* into) const;
  void MediaWrite(uint64_t lba, uint64_t count, const uint8_t* from);
  void FileWrite(uint64_t offset, uint64_t length, const uint8_t* from);
  void MediaZero(uint64_t lba, uint64_t count);
  void CacheWrite(uint64_t lba, uint64_t count, const uint8_t* from);
  void CacheOverlay(uint64_t lba, uint64_t count, uint8_t* into) const;
  void CacheDrop(uint64_t lba, uint64_t count);
  void CacheDestage();  // writes what the cache holds to the media and empties it
  void CacheClear();
  uint32_t ChunkSectors() const;

  uint64_t sectors_;
  uint32_t sector_size_;
  int fd_ = -1;  // file media (an image, or memory too large to map)
  uint8_t* media_ = nullptr;
  size_t media_length_ = 0;
  uint32_t unit_shift_ = 12;       // memory media: the unit `written_` notes, a page or larger
  std::vector<uint64_t> written_;  // memory media: a bit per unit written (reads of others see zero)
  uint64_t spare_pages_ = 0;       // pages earlier disks on this mapping wrote (zeroed, committed)
  std::unordered_map<uint64_t, CachedChunk> cache_;  // by chunk index
  std::vector<std::unique_ptr<uint8_t[]>> spare_chunks_;
  size_t cached_sectors_ = 0;
  bool write_cache_ = false;
  bool failed_ = false;
  bool present_ = true;
  uint64_t latency_us_ = 0;
  uint64_t hang_count_ = 0, hang_first_ = 0, hang_span_ = 0;
  FaultOp hang_op_ = FaultOp::kBoth;
  uint64_t failing_flushes_ = 0;
  std::vector<MediumErrorRange> medium_errors_;
  std::map<uint64_t, uint64_t> uncorrectable_;  // [first, end)
  std::vector<std::pair<uint64_t, uint64_t>> corrupt_reads_;
  DiskCounters counters_;
  std::function<void(uint64_t, uint64_t)> watch_;
  std::function<uint64_t(uint64_t, uint64_t)> gate_;
  std::atomic<bool> frozen_{false};  // set from another disk's gate: no lock
  mutable std::mutex mutex_;
};

}  // namespace dev
