// The timing of a timed device's requests: its media serve its reads, writes and cache flushes
// (a disk and its queue, a virtual disk's member disks, an NVMe device's flash), their data
// crosses the device's link and the adapter's PCIe link, and the reply goes out io_latency_us
// after the last of it.
#include <algorithm>

#include "devices/ovx3.h"
#include "targets.h"

namespace dev {

namespace {

// A disk's own time for a command, as a SATA disk's behind an AHCI port by default.
constexpr kern::Micros kDiskCommandUs = 20;

// Each way; a SATA link carries both ways in turn.
uint64_t LinkMbs(const Ovx3DeviceConfig& c) {
  const unsigned generation = std::clamp(c.speed, 1u, 3u);
  switch (c.kind) {
    case Ovx3DeviceKind::kNvme: return c.link_mbs;
    case Ovx3DeviceKind::kSata: return 75u << generation;  // 1.5, 3, 6 Gb/s after 8b/10b encoding
    default: return 150u << generation;                     // SAS: 3, 6, 12 Gb/s
  }
}

}  // namespace

void Ovx3Adapter::ResolveTiming(Device& d) {
  const Ovx3DeviceConfig& c = d.config;
  d.drives.clear();
  d.dispatch_at = 0;
  if (!c.timed || !loop_) return;
  const unsigned n = c.kind == Ovx3DeviceKind::kVirtualDisk ? std::max(c.members, 1u) : 1;
  d.drives.resize(n);
  const uint64_t sectors = (d.store->sectors() + n - 1) / n;
  for (Drive& drive : d.drives) {
    drive.link[0].mbs = drive.link[1].mbs = LinkMbs(c);
    drive.disk.Configure(ResolveDiskFigures(c.disk, true, kDiskCommandUs), sectors, d.store->sector_size());
  }
}

void Ovx3Adapter::StartMedia(uint64_t id, Device& d, const ovx3::CdbResult& r, uint64_t link_bytes, bool to_host) {
  Io& io = ios_.at(id);
  const kern::Micros now = loop_->Now();
  for (MediaLink& link : host_link_) link.mbs = config_.link_mbs;
  const bool half_duplex = d.config.kind == Ovx3DeviceKind::kSata;
  auto path = [&](Drive& drive) {
    return LinkPath{{&drive.link[to_host || half_duplex ? 0 : 1], &host_link_[to_host ? 0 : 1]}};
  };
  if (d.config.kind == Ovx3DeviceKind::kNvme) {
    Drive& drive = d.drives.front();
    const FlashMedia& f = d.config.flash;
    const kern::Micros own = f.OwnTime(r.sectors && to_host, r.sectors && !to_host, io_latency_us) + r.latency_us;
    io.pieces = 1;
    return Booked(id, drive.flash.Book(f.concurrency, f.media_mbs, now,
                                       {to_host, own, link_bytes, r.media_bytes, path(drive)}));
  }
  // A virtual disk's strips go round its members; a member's part of one request is one run of
  // its own sectors. A cache flush reaches every member with its share of what the cache held.
  const size_t n = d.drives.size();
  const uint32_t sector = d.store->sector_size();
  struct Piece {
    bool used = false;
    uint64_t lba = 0, sectors = 0;
  };
  std::vector<Piece> pieces(n);
  if (n == 1 || !r.sectors) {
    for (Piece& p : pieces) p = {true, n == 1 ? r.lba : 0, r.sectors};
  } else {
    const uint64_t strip = std::max<uint64_t>(d.config.strip_bytes / sector, 1);
    for (uint64_t at = r.lba, end = r.lba + r.sectors; at < end;) {
      const uint64_t row = at / strip, take = std::min(end - at, strip - at % strip);
      Piece& p = pieces[row % n];
      if (!p.used) p = {true, row / n * strip + at % strip, 0};
      p.sectors += take;
      at += take;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = pieces[i];
    if (!p.used) continue;
    const uint64_t bytes = p.sectors * sector;
    const uint64_t link = n == 1 ? link_bytes : link_bytes ? bytes : 0;
    const uint64_t media = n == 1 || !r.media_bytes ? r.media_bytes : r.sectors ? bytes : (r.media_bytes + n - 1) / n;
    d.drives[i].disk.Add({id, r.media_read, p.lba, link, media, r.latency_us, path(d.drives[i])});
    ++io.pieces;
  }
  DispatchDevice(d.config.handle);
}

void Ovx3Adapter::Booked(uint64_t id, kern::Micros done) {
  auto it = ios_.find(id);
  if (it == ios_.end()) return;
  Io& io = it->second;
  if (done == kMediaNever) io.never = true;
  else io.done = std::max(io.done, done);
  if (io.pieces) --io.pieces;
  if (!io.pieces && !io.never) Schedule(id, io.done - loop_->Now() + io_latency_us);
}

void Ovx3Adapter::DispatchDevice(uint16_t handle) {
  auto it = devices_.find(handle);
  if (it == devices_.end()) return;
  Device& d = it->second;
  const kern::Micros now = loop_->Now();
  kern::Micros next = kMediaNever;
  for (Drive& drive : d.drives)
    next = std::min(next, drive.disk.Dispatch(now, [this](const DiskQueue::Command& c, kern::Micros done) {
      Booked(c.id, done);
    }));
  if (next == kMediaNever || next == d.dispatch_at) return;
  // One dispatch stands ready for the device; an earlier one armed for another time does nothing.
  d.dispatch_at = next;
  At(next - now, [this, handle, next] {
    auto again = devices_.find(handle);
    if (again == devices_.end() || again->second.dispatch_at != next) return;
    again->second.dispatch_at = 0;
    DispatchDevice(handle);
  });
}

void Ovx3Adapter::DropDeviceWork(Device& d) {
  for (Drive& drive : d.drives) drive.disk.Drop([](const DiskQueue::Command&) { return true; });
  d.dispatch_at = 0;
}

}  // namespace dev
