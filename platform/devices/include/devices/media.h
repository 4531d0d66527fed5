// Disk timing on the virtual clock: the links a command's data crosses and the media it is read
// from or written to. The device models share it: the SATA disks behind an AHCI port, the
// namespaces of an NVMe controller, the devices behind an Ovx3 adapter. Links and media keep
// their time in nanoseconds so that small transfers add up exactly; answers are in microseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/loop.h"

namespace dev {

// A command that never ends (a disk whose service time is "never").
constexpr kern::Micros kMediaNever = ~kern::Micros{0};
// Figures no device reaches: a latency above 10 s, a transfer rate above 64 GB/s.
constexpr uint64_t kMaxMediaLatency = 10'000'000, kMaxMediaMbs = 64'000;

// Nanoseconds to move `bytes` at `mbs` MB/s (a byte a microsecond is 1 MB/s), rounded up; none
// at 0 MB/s.
uint64_t TransferNs(uint64_t bytes, uint64_t mbs);
kern::Micros CeilMicros(uint64_t ns);

// A link that carries transfers one after another: one direction of a full-duplex link, or both
// of a half-duplex one.
struct MediaLink {
  uint64_t mbs = 0;
  uint64_t free_ns = 0;  // when it is next free
};

// The links a command's data crosses: a disk's own and, behind an adapter, the adapter's. The
// data streams through them at once, so it is across once the busiest of them has carried it.
struct LinkPath {
  MediaLink* links[2] = {};
  // Carries `bytes` from `from_ns` on: when they are across (`from_ns` for none).
  uint64_t Carry(uint64_t from_ns, uint64_t bytes) const;
};

// A disk's media as its description gives them: a SATA disk, a SAS or SATA device behind an
// adapter. Unset figures take the defaults of the disk's kind.
struct DiskMedia {
  uint16_t rotation = 7200;  // rpm, as IDENTIFY word 217 reports it (1: solid state)
  // The disk works on at most `concurrency` commands at once (0: the default of its kind), each
  // for `service_time` (unset: the default of its kind) plus the disk store's latency.
  unsigned concurrency = 0;
  std::optional<kern::Micros> service_time;
  std::optional<kern::Micros> seek_time;  // rotating: average seek of a random command (8500 us)
  std::optional<uint64_t> media_mbs;      // MB/s (200 rotating, 520 solid state)
};

// A figure of a description: a number in any base strtoull takes, with an optional K or M
// (binary) suffix, no more than `max`.
bool ParseMediaNumber(const std::string& text, uint64_t max, uint64_t* out);

// The keys of a disk's media: concurrency, service and seek (microseconds), media-mbs, rpm.
const std::vector<std::string>& DiskMediaKeys();
// False when `key` is none of them; else *error says what is wrong with `value` ("": nothing).
bool ParseDiskMediaKey(const std::string& key, const std::string& value, DiskMedia* media, std::string* error);

// What a disk's media take, resolved from its description.
struct DiskFigures {
  bool timed = false, rotating = false;
  unsigned servers = 1;
  kern::Micros service = 0, seek = 0, revolution = 0;
  uint64_t media_mbs = 0;
};
// Untimed (the test rigs' fast disks), a command costs its service time alone: 4 servers for a
// solid-state disk, else 1, and `untimed_service` unless the media set one. Timed, a rotating
// disk has 1 server and positions; a solid-state one 8 servers of 80 us each.
DiskFigures ResolveDiskFigures(const DiskMedia& media, bool timed, kern::Micros untimed_service);

// A disk's queue and media: a command waits until one of the disk's servers is free, then is
// booked on it, a rotating disk taking the waiting command its head reaches first. A timed
// command is done when its data has crossed the media and its path: a read is read from the
// medium, then carried to the host; a write's data crosses the path while the disk positions,
// then goes to the medium (none for a write the disk's cache took).
class DiskQueue {
 public:
  struct Command {
    uint64_t id = 0;  // the model's own
    bool media_read = false;
    uint64_t lba = 0, link_bytes = 0, media_bytes = 0;
    kern::Micros store_latency = 0;
    LinkPath path;
  };
  using Booked = std::function<void(const Command&, kern::Micros done)>;

  // Takes the disk's figures and size; what its servers worked on is forgotten.
  void Configure(const DiskFigures& figures, uint64_t sectors, uint32_t sector_size);
  const DiskFigures& figures() const { return figures_; }
  void Add(const Command& command) { waiting_.push_back(command); }
  bool waiting() const { return !waiting_.empty(); }
  // Books what waits on the servers free at `now`; `booked` hears of each with when it is done
  // (kMediaNever: never). A disk that does not position takes its queue in order, or in a seeded
  // order from `shuffle`. Returns when a server comes free for what still waits (kMediaNever:
  // nothing waits, or no server ever comes free).
  kern::Micros Dispatch(kern::Micros now, const Booked& booked, std::mt19937_64* shuffle = nullptr);
  // The disk drops what it worked on (its servers are free at once) and the waiting commands
  // `drop` names.
  void Drop(const std::function<bool(const Command&)>& drop);
  // The disk starts afresh: nothing waits, nothing is in work, the medium is free.
  void Clear();

 private:
  size_t PickNext(kern::Micros now, std::mt19937_64* shuffle) const;
  // Books one command on a free server at `now`: when it is done.
  kern::Micros Serve(const Command& c, kern::Micros* server, kern::Micros now);
  // A rotating disk's seek and rotational wait from where its head is, at `at`, to `lba`.
  kern::Micros Positioning(uint64_t lba, kern::Micros at) const;

  DiskFigures figures_;
  uint64_t sectors_ = 1;
  uint32_t sector_size_ = 512;
  std::vector<kern::Micros> servers_;  // when each of the disk's servers comes free
  std::vector<Command> waiting_;
  uint64_t media_free_ns_ = 0;  // when the medium is next free
  uint64_t head_lba_ = 0;       // where the last media transfer ended
};

// A flash device's media as its description gives them: an NVMe namespace, an NVMe device
// behind an adapter.
struct FlashMedia {
  unsigned concurrency = 16;            // reads, writes and flushes worked on at once
  std::optional<uint64_t> service_us;   // one time for every command, in place of the two below
  uint64_t read_us = 80, write_us = 20;  // a write into the device's cache
  uint64_t media_mbs = 3000;            // reads, writes past the cache, flushes of what it held
  // A command's own time; `other` for one that neither reads nor writes.
  kern::Micros OwnTime(bool read, bool write, kern::Micros other) const {
    return service_us.value_or(read ? read_us : write ? write_us : other);
  }
};

// The keys of a flash device's media: concurrency, service_us, read_us, write_us, media_mbs.
const std::vector<std::string>& FlashMediaKeys();
// What is wrong with the keys of `keys` that are flash media keys ("": nothing).
std::string ParseFlashMediaKeys(const std::map<std::string, std::string>& keys, FlashMedia* media);

// A flash device's channels: a command takes the first channel to come free for its own time,
// what reaches the medium moves at the media rate one transfer after another, and its data
// crosses its path (a write's before the device takes it).
class FlashTiming {
 public:
  struct Command {
    bool to_host = false;
    kern::Micros own = 0;
    uint64_t link_bytes = 0, media_bytes = 0;
    LinkPath path;
  };
  // Untimed: the command takes `work` on its channel and nothing for its bytes. Both return
  // when the command is done.
  kern::Micros BookFixed(unsigned channels, kern::Micros now, kern::Micros work);
  kern::Micros Book(unsigned channels, uint64_t media_mbs, kern::Micros now, const Command& c);
  void Clear();

 private:
  kern::Micros* FreeChannel(unsigned channels);
  std::vector<kern::Micros> channels_;  // when each comes free
  uint64_t media_free_ns_ = 0;
};

}  // namespace dev
