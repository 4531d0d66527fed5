// Disk timing: links, a disk's queue and media, a flash device's channels, and the description
// keys of their figures.
#include "devices/media.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace dev {

// Turns disk and flash commands into completion times by booking them on shared resources: servers
// or channels, the medium and the links. Text settings are parsed into media figures; for a disk,
// defaults are then filled in, and DiskQueue picks a waiting command whenever a server is free and
// books it. FlashTiming books straight onto the earliest free channel. Free times persist between
// calls, so a later command queues behind earlier ones. Medium and links count in nanoseconds,
// servers and channels in microseconds, rounded up.
bool ParseMediaNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  std::string digits = text;
  uint64_t mult = 1;
  const char last = digits.back();
  if (last == 'K' || last == 'k') mult = 1024, digits.pop_back();
  else if (last == 'M' || last == 'm') mult = 1024 * 1024, digits.pop_back();
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(digits.c_str(), &end, 0);
  // Dividing max by the multiplier keeps v * mult from overflowing; "4K" gives 4096, and a bare
  // "K" fails because no digits are left.
  if (errno || digits.empty() || *end || v > max / mult) return false;
  *out = v * mult;
  return true;
}

// One MB/s is one byte per microsecond, so 4096 bytes at 520 MB/s take 4096000 / 520, rounded up
// to 7877 ns. A speed of 0 means the transfer costs no time.
uint64_t TransferNs(uint64_t bytes, uint64_t mbs) { return mbs ? (bytes * 1000 + mbs - 1) / mbs : 0; }
kern::Micros CeilMicros(uint64_t ns) { return (ns + 999) / 1000; }

// Books the bytes on each link from the same start, so links overlap instead of adding up; the
// slowest or busiest one decides. From 1000 ns, 4096 bytes over idle links of 1000 and 500 MB/s
// arrive at 9192 ns. Without bytes nothing is booked.
uint64_t LinkPath::Carry(uint64_t from_ns, uint64_t bytes) const {
  uint64_t across = from_ns;
  if (!bytes) return across;
  for (MediaLink* link : links) {
    if (!link || !link->mbs) continue;
    link->free_ns = std::max(from_ns, link->free_ns) + TransferNs(bytes, link->mbs);
    across = std::max(across, link->free_ns);
  }
  return across;
}

// ---- a disk's media ----

const std::vector<std::string>& DiskMediaKeys() {
  static const std::vector<std::string> keys = {"concurrency", "service", "seek", "media-mbs", "rpm"};
  return keys;
}

// Returns false only for an unknown key. A known key with a bad value returns true with *error set
// and leaves the media field as it was, so callers must check both.
bool ParseDiskMediaKey(const std::string& key, const std::string& value, DiskMedia* media, std::string* error) {
  uint64_t n = 0;
  error->clear();
  if (key == "concurrency") {
    if (!ParseMediaNumber(value, 256, &n) || n == 0) *error = "concurrency must be 1 to 256";
    else media->concurrency = static_cast<unsigned>(n);
  } else if (key == "service" || key == "seek") {
    if (!ParseMediaNumber(value, kMaxMediaLatency, &n) || n == 0)
      *error = key + " must be 1 to 10000000 microseconds";
    else (key == "service" ? media->service_time : media->seek_time) = n;
  } else if (key == "media-mbs") {
    if (!ParseMediaNumber(value, kMaxMediaMbs, &n) || n == 0) *error = "media-mbs must be 1 to 64000 MB/s";
    else media->media_mbs = n;
  } else if (key == "rpm") {
    if (!ParseMediaNumber(value, 0xFFFE, &n) || n < 0x401) *error = "rpm must be 1025 to 65534";
    else media->rotation = static_cast<uint16_t>(n);
  } else {
    return false;
  }
  return true;
}

// Rotation 1 marks flash. Explicit settings win over defaults, and a concurrency of 0 counts as
// not set, so there is at least one server, which Dispatch relies on.
DiskFigures ResolveDiskFigures(const DiskMedia& m, bool timed, kern::Micros untimed_service) {
  DiskFigures f;
  const bool flash = m.rotation == 1;
  f.timed = timed;
  f.rotating = timed && !flash;
  f.servers = m.concurrency ? m.concurrency : flash ? (timed ? 8 : 4) : 1;
  f.service = m.service_time.value_or(timed && flash ? 80 : untimed_service);
  f.seek = m.seek_time.value_or(8500);
  f.media_mbs = m.media_mbs.value_or(flash ? 520 : 200);
  // Rotation values outside 1025 to 65534 are not speeds and fall back to 7200 rpm, a revolution
  // of 8333 microseconds.
  const unsigned rpm = m.rotation > 0x400 && m.rotation < 0xFFFF ? m.rotation : 7200;
  f.revolution = 60'000'000 / rpm;
  return f;
}

void DiskQueue::Configure(const DiskFigures& figures, uint64_t sectors, uint32_t sector_size) {
  figures_ = figures;
  // Positioning divides by both the sector count and the sector size, so neither may be zero.
  sectors_ = std::max<uint64_t>(sectors, 1);
  sector_size_ = sector_size ? sector_size : 512;
  // An empty list makes the next Dispatch rebuild it with every server free; waiting commands stay
  // queued.
  servers_.clear();
}

// Books waiting commands until no server is free at `now`. Returns when the next server comes
// free, so the caller can call again then, or kMediaNever once nothing waits.
kern::Micros DiskQueue::Dispatch(kern::Micros now, const Booked& booked, std::mt19937_64* shuffle) {
  if (servers_.size() != figures_.servers) servers_.assign(figures_.servers, 0);
  while (!waiting_.empty()) {
    auto free = std::min_element(servers_.begin(), servers_.end());
    if (*free > now) return *free;
    const size_t pick = PickNext(now, shuffle);
    // Copied and removed before the callback runs, so the callback sees a queue without this
    // command.
    const Command c = waiting_[pick];
    waiting_.erase(waiting_.begin() + static_cast<ptrdiff_t>(pick));
    booked(c, Serve(c, &*free, now));
  }
  return kMediaNever;
}

// Frees all servers but keeps the medium's booked time, which Clear also resets.
void DiskQueue::Drop(const std::function<bool(const Command&)>& drop) {
  std::erase_if(waiting_, drop);
  std::fill(servers_.begin(), servers_.end(), 0);
}

void DiskQueue::Clear() {
  waiting_.clear();
  std::fill(servers_.begin(), servers_.end(), 0);
  media_free_ns_ = 0;
}

size_t DiskQueue::PickNext(kern::Micros now, std::mt19937_64* shuffle) const {
  if (waiting_.size() == 1) return 0;
  if (figures_.rotating) {
    // The waiting command the head reaches first; one that needs no media goes at once.
    size_t best = 0;
    kern::Micros shortest = kMediaNever;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      const Command& c = waiting_[i];
      // Judged from the moment the service time is over, since the platter keeps turning
      // meanwhile. On a tie the earlier command wins.
      const kern::Micros t = c.media_bytes ? Positioning(c.lba, now + figures_.service) : 0;
      if (t < shortest) shortest = t, best = i;
    }
    return best;
  }
  // Without a moving head the order costs nothing: a random pick when a generator is given,
  // otherwise first come, first served.
  return shuffle ? static_cast<size_t>((*shuffle)() % waiting_.size()) : 0;
}

// Returns when the command completes and sets *server to when its server can take another. These
// differ for reads, as the server does not wait for the links. A flash read of 4096 bytes at time
// 0, with 80 us service, 520 MB/s media and a 1000 MB/s link, frees the server at 88 us and
// completes at 92.
kern::Micros DiskQueue::Serve(const Command& c, kern::Micros* server, kern::Micros now) {
  const DiskFigures& f = figures_;
  // The server never comes free again, so the command hangs and occupies its place until Drop,
  // Clear or a new configuration.
  if (f.service == kMediaNever) return *server = kMediaNever;
  const kern::Micros work = f.service + c.store_latency;
  if (!f.timed) return *server = now + work;
  const uint64_t media = TransferNs(c.media_bytes, f.media_mbs);
  const kern::Micros position = f.rotating && c.media_bytes ? Positioning(c.lba, now + work) : 0;
  const uint64_t ready = (now + work + position) * 1000;  // the disk's own time is over
  uint64_t done;
  if (c.media_read) {
    // The medium is read, then the data crosses the path.
    const uint64_t media_end = std::max(ready, media_free_ns_) + media;
    media_free_ns_ = media_end;
    *server = CeilMicros(media_end);
    done = c.path.Carry(media_end, c.link_bytes);
  } else {
    // Data from the host crosses the path first, while the head moves.
    done = std::max(ready, c.path.Carry(now * 1000, c.link_bytes));
    // Commands share one medium, so a transfer starts only after the previous one ends, however
    // many servers there are.
    if (c.media_bytes) media_free_ns_ = done = std::max(done, media_free_ns_) + media;
    *server = CeilMicros(done);
  }
  // A command that starts at this sector next needs no positioning.
  if (f.rotating && c.media_bytes) head_lba_ = c.lba + c.media_bytes / sector_size_;
  return CeilMicros(done);
}

kern::Micros DiskQueue::Positioning(uint64_t lba, kern::Micros at) const {
  if (lba == head_lba_) return 0;  // goes on where the last transfer ended
  const DiskFigures& f = figures_;
  // Sectors passing under the head in one revolution: 200 MB/s * 8333 us / 512 bytes gives 3255.
  // Shorter distances need no seek, only rotation.
  const uint64_t track = std::max<uint64_t>(f.media_mbs * f.revolution / sector_size_, 1);
  const uint64_t distance = lba > head_lba_ ? lba - head_lba_ : head_lba_ - lba;
  kern::Micros seek = 0;
  if (distance >= track) {
    // From a track-to-track seek to a full stroke, growing with the root of the distance; a
    // random command's seek averages `seek`.
    const double near = f.seek / 8.0, full = near + (f.seek - near) * 15 / 8;
    seek = static_cast<kern::Micros>(near + (full - near) * std::sqrt(double(distance) / double(sectors_)));
  }
  // Then the sector comes under the head once a revolution.
  const kern::Micros angle = (at + seek) % f.revolution, target = (lba % track) * f.revolution / track;
  // Adding a revolution keeps the difference from going below zero: target 1000 and angle 3000
  // wait 6333 of 8333 us.
  return seek + (target + f.revolution - angle) % f.revolution;
}

// ---- a flash device's media ----

const std::vector<std::string>& FlashMediaKeys() {
  static const std::vector<std::string> keys = {"concurrency", "service_us", "read_us", "write_us", "media_mbs"};
  return keys;
}

// Returns an empty string on success, otherwise the first error; values stored before that error
// stay. Unknown keys are ignored.
std::string ParseFlashMediaKeys(const std::map<std::string, std::string>& keys, FlashMedia* media) {
  if (auto it = keys.find("concurrency"); it != keys.end()) {
    uint64_t n;
    if (!ParseMediaNumber(it->second, 256, &n) || n == 0) return "concurrency must be 1 to 256";
    media->concurrency = unsigned(n);
  }
  struct Figure {
    const char* key;
    uint64_t max;
    uint64_t* field;
  };
  uint64_t service = 0;
  for (const Figure& f : {Figure{"service_us", kMaxMediaLatency, &service},
                          Figure{"read_us", kMaxMediaLatency, &media->read_us},
                          Figure{"write_us", kMaxMediaLatency, &media->write_us},
                          Figure{"media_mbs", kMaxMediaMbs, &media->media_mbs}}) {
    auto it = keys.find(f.key);
    if (it == keys.end()) continue;
    uint64_t v;
    if (!ParseMediaNumber(it->second, f.max, &v) || v == 0)
      return std::string(f.key) + " must be 1 to " + std::to_string(f.max);
    *f.field = v;
    // Set only when the key is present, so an absent service_us leaves the field untouched.
    if (f.field == &service) media->service_us = v;
  }
  return "";
}

// A changed channel count forgets all bookings, and 0 channels count as one. The pointer goes into
// channels_ and holds only until the next resize.
kern::Micros* FlashTiming::FreeChannel(unsigned channels) {
  if (channels_.size() != std::max(channels, 1u)) channels_.assign(std::max(channels, 1u), 0);
  return &*std::min_element(channels_.begin(), channels_.end());
}

// Books a channel for a given time without touching the medium or the links.
kern::Micros FlashTiming::BookFixed(unsigned channels, kern::Micros now, kern::Micros work) {
  kern::Micros* free = FreeChannel(channels);
  return *free = std::max(*free, now) + work;
}

kern::Micros FlashTiming::Book(unsigned channels, uint64_t media_mbs, kern::Micros now, const Command& c) {
  kern::Micros* free = FreeChannel(channels);
  const uint64_t media = TransferNs(c.media_bytes, media_mbs);
  uint64_t done;
  if (c.to_host) {
    const uint64_t media_end = std::max((std::max(*free, now) + c.own) * 1000, media_free_ns_) + media;
    if (media) media_free_ns_ = media_end;
    *free = CeilMicros(media_end);
    done = c.path.Carry(media_end, c.link_bytes);
  } else {
    // Data from the host crosses the path before the device takes it.
    done = std::max(*free * 1000, c.path.Carry(now * 1000, c.link_bytes)) + c.own * 1000;
    if (media) media_free_ns_ = done = std::max(done, media_free_ns_) + media;
    *free = CeilMicros(done);
  }
  return CeilMicros(done);
}

void FlashTiming::Clear() {
  channels_.clear();
  media_free_ns_ = 0;
}

}  // namespace dev
