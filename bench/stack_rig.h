// What the stack benchmarks share: norvix700 booted on an emulated server with an array (a RAID0
// unless a shape says otherwise) over N SATA disks of one HBA, and a bare host that drives N disks
// of an emulated HBA through its registers with nothing in between. Both keep a set number of
// requests in flight, replacing each one that completes, on prefilled disks; they report CPU time
// per request and the IOPS reached in virtual time. A run may be marked for perf: with
// NV_PERF_CONTROL naming perf's control fifo (perf record -D -1 --control=fifo:...), only the
// stack's runs are sampled.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ahci_client.h"
#include "bench_clock.h"
#include "fixtures/member_image.h"
#include "host/host.h"
#include "miniport/miniport.h"
#include "server/server.h"
#include "storport/port.h"
#include "tv/logical_device.h"

namespace stack_bench {

using bench_clock::CpuSeconds;

struct Rate {
  uint64_t requests = 0;
  double cpu_us_per_request = 0;
  double virtual_iops = 0;  // requests per second of virtual time
  double mbps = 0;          // bytes per second of CPU time, in MB
  double events_per_request = 0;
};

// Turns perf's sampling on for its lifetime when NV_PERF_CONTROL names the control fifo.
class PerfWindow {
 public:
  PerfWindow() { Send("enable\n"); }
  ~PerfWindow() { Send("disable\n"); }

 private:
  static void Send(const char* what) {
    static const int fd = [] {
      const char* path = getenv("NV_PERF_CONTROL");
      return path ? open(path, O_WRONLY) : -1;
    }();
    static const int ack = [] {
      const char* path = getenv("NV_PERF_ACK");
      return path ? open(path, O_RDONLY) : -1;
    }();
    if (fd < 0) return;
    if (write(fd, what, strlen(what)) < 0) return;
    char reply[8];
    if (ack >= 0 && read(ack, reply, sizeof reply) < 0) return;
  }
};

inline void Prefill(dev::DiskStore* disk, uint64_t from = 0) {
  std::vector<uint8_t> fill(1 << 20, 0xA5);
  const uint64_t per = fill.size() / disk->sector_size();
  for (uint64_t lba = from; lba < disk->sectors(); lba += per)
    disk->Poke(lba, std::min(per, disk->sectors() - lba), fill.data());
}

inline void PutLba10(std::vector<uint8_t>& cdb, uint64_t lba, uint32_t sectors, bool write) {
  cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
  for (int i = 0; i < 4; i++) cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
  cdb[7] = uint8_t(sectors >> 8);
  cdb[8] = uint8_t(sectors);
}

// The array over the disks: `copies` disks a span (1: a RAID0, the disks a RAID1) and the cache
// setting of its record.
struct Shape {
  unsigned copies = 1;
  uint32_t cacheSetting = 0;
  uint32_t level = 7158;  // 7157: `copies` members a span of rotating parity
};

// The array over the first `members` disks (64 KiB units), written to them as the configuration
// store does: each member's region starts behind the 512 MiB metadata reserve, its data 10 MiB in.
constexpr uint64_t kRegionStart = (512ull << 20) / 512;
constexpr uint64_t kGap = (10ull << 20) / 512;
constexpr uint64_t kDataStart = kRegionStart + kGap;
constexpr uint64_t kHostId = 0x4E5658414843ull;  // the emulated AHCI controller's id

inline void WriteArray(server::Server& s, unsigned members, uint64_t dataSectors, Shape shape) {
  namespace rec = fixtures::records;
  const unsigned spans = members / shape.copies;
  const uint64_t perSpan = shape.level == 7157 ? (shape.copies - 1) * dataSectors : dataSectors;
  rec::Array a = rec::ArrayRecord(shape.level, spans, shape.copies, 0xB001, 1, spans * perSpan, 512);
  a.cacheSetting = shape.cacheSetting;
  std::vector<std::pair<uint64_t, uint16_t>> ids;
  for (uint16_t d = 1; d <= members; d++) {
    ids.push_back({0xBE00u + d, d});
    a.elements.push_back(rec::ElementRecord(0xBE00u + d, d, kRegionStart, kGap, dataSectors));
  }
  const std::vector<uint8_t> packet = rec::ConfigPacket(kHostId, 1, ids, {a}, 512);
  for (const auto& [id, drive] : ids)
    rec::WriteMemberImage(*s.Disk("hba0", drive - 1), 0x1234u + drive, {id, 1, kHostId, packet});
}

// `count` requests of `bytes` (at most the adapter's transfer length) to target 2 of an adapter
// whose array holds `capacity` sectors, `depth` in flight, each replaced as it completes; a
// sequential run moves `stride` sectors on between requests (0: their length).
inline Rate RunHostRequests(kern::EventLoop& loop, storport::Adapter* adapter, uint64_t capacity, bool write,
                            bool random, uint32_t bytes, uint64_t count, unsigned depth, uint32_t stride = 0) {
  bytes = std::min<uint32_t>(bytes, adapter->max_transfer());
  const uint32_t sectors = bytes / 512;
  if (!stride) stride = sectors;
  std::vector<uint8_t> buffer(size_t{depth} * bytes, 0x3C);
  std::vector<storport::Request> requests(depth);
  std::mt19937_64 rng(11);
  const uint64_t span = capacity - sectors;
  uint64_t issued = 0, done = 0, sequential = 0;
  auto submit = [&](storport::Request& r) {
    const uint64_t lba = random ? rng() % span / 8 * 8 : sequential;
    sequential = (sequential + stride) % span;
    PutLba10(r.cdb, lba, sectors, write);
    ++issued;
    adapter->Submit(&r);
  };
  for (unsigned q = 0; q < depth; q++) {
    storport::Request& r = requests[q];
    r.address = {0, 2, 0};
    r.cdb.assign(10, 0);
    r.data = buffer.data() + size_t{q} * bytes;
    r.data_length = bytes;
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r.done = [&](storport::Request& finished) {
      if (SRB_STATUS(finished.srb_status) == SRB_STATUS_BUSY) {
        loop.Schedule(100, [&] { adapter->Submit(&finished); }, kern::kAnyProcessor, 0, "busy retry");
        return;
      }
      ++done;
      if (issued < count) submit(finished);
    };
  }
  const double cpu0 = CpuSeconds();
  const kern::Micros virtual0 = loop.Now();
  const uint64_t events0 = loop.EventsRun();
  {
    PerfWindow sampled;
    for (unsigned q = 0; q < depth && issued < count; q++) submit(requests[q]);
    // Long runs get room in proportion: a request takes a few dozen events.
    kern::RunLimits limits;
    limits.max_events = std::max<uint64_t>(limits.max_events, count * 200);
    loop.RunUntil([&] { return done == issued && issued == count; }, limits);
  }
  const double cpu = CpuSeconds() - cpu0;
  const double virtual_s = double(loop.Now() - virtual0) * 1e-6;
  return {done, cpu / count * 1e6, count / virtual_s, count * double(bytes) / cpu / 1e6,
          double(loop.EventsRun() - events0) / count};
}

// The whole stack: norvix700 on one HBA; the array (disk_bytes of data on each member) shows as
// target 2.
struct Stack {
  std::unique_ptr<server::Server> server;
  std::unique_ptr<host::Host> host;
  storport::Adapter* adapter = nullptr;
  uint64_t capacity = 0;  // sectors of the array
  bool ok = false;

  Stack(unsigned disks, uint64_t disk_bytes, Shape shape = {}) {
    norvix700::RegisterDriverPackage();
    std::string text = "ahci name=hba0 vendor=0x8086 device=0x7A66 subvendor=0x1E7A subsystem=0x0B1A driver=norvix700\n";
    const uint64_t dataSectors = disk_bytes / 512;
    const uint64_t memberMiB = (kDataStart * 512 >> 20) + (disk_bytes >> 20) + 1;
    for (unsigned i = 0; i < disks; i++)
      text += "  sata controller=hba0 port=" + std::to_string(i) + " size=" + std::to_string(memberMiB) +
              "M serial=BENCH" + std::to_string(i) + " preset=no-write-cache\n";
    server::Description d;
    std::string error;
    if (!server::ParseDescription(text, &d, &error)) return;
    server = server::Server::InMemory(d, &error);
    if (!server) return;
    for (unsigned i = 0; i < disks; i++) Prefill(server->Disk("hba0", i), kDataStart);
    WriteArray(*server, disks, dataSectors, shape);
    capacity = disks / shape.copies * (shape.level == 7157 ? (shape.copies - 1) * dataSectors : dataSectors);
    if (!server->Start(&error)) return;
    adapter = storport::Port::Of(*server).Find("hba0");
    if (!adapter || !server->loop().RunUntil([this] { return adapter->bus_changes() > 0; })) return;
    host = std::make_unique<host::Host>(*server);
    ok = host->WaitForEnumeration() && host->FindLun("hba0", {0, 2, 0});
  }
  ~Stack() {
    host.reset();
    if (server && server->running()) server->Stop();
  }

  // `count` requests of `bytes` (at most the adapter's transfer length), `depth` in flight; a
  // sequential run moves `stride` sectors on between requests (0: their length).
  Rate Run(bool write, bool random, uint32_t bytes, uint64_t count, unsigned depth, uint32_t stride = 0) {
    return RunHostRequests(server->loop(), adapter, capacity, write, random, bytes, count, depth, stride);
  }
};

// A disk as a description gives it (timed: the link and a 7200-rpm disk) with its cache off,
// as the stack's members are.
inline dev::SataDiskConfig TimedDisk() {
  dev::SataDiskConfig disk;
  disk.write_cache = false;
  disk.timed = true;
  return disk;
}

// Disk `disk` of the stack stops answering; a few reads meet it, its element fails and the array
// goes on without it. True when the array is CRITICAL.
inline bool FailMember(Stack& stack, unsigned disk, uint32_t unit_bytes, unsigned members) {
  stack.server->Disk("hba0", disk)->SetFailed(true);
  stack.Run(false, false, unit_bytes, 3 * members, 1);
  stack.server->loop().RunFor(5'000'000);  // the element error is committed
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  return array && array->State == TV_LD_CRITICAL;
}

// The bare host: N disks of one HBA, each kept `depth` queued commands deep through the
// registers; an interrupt is answered by acknowledging it and re-issuing the finished tags.
// Commands address [first, first + length) of each disk (length 0: to its end), as an array's
// requests address its members' data regions.
struct Bare {
  kern::EventLoop loop{4, 1};
  std::vector<std::unique_ptr<dev::DiskStore>> stores;
  std::unique_ptr<dev::AhciHba> hba;
  std::unique_ptr<ahcitest::Client> client;
  unsigned disks;
  bool ok = true;
  uint64_t first = 0, length = 0;

  Bare(unsigned n, uint64_t disk_bytes, bool prefill = true, dev::SataDiskConfig model = TimedDisk()) : disks(n) {
    kern::LoopScope scope(&loop);
    hba = std::make_unique<dev::AhciHba>("bare0", dev::PciIds{0x8086, 0x7A66, 0x1E7A, 0x0B1A, 0, 0, 0, 0});
    for (unsigned p = 0; p < n; p++) {
      stores.push_back(std::make_unique<dev::DiskStore>(disk_bytes / 512, 512));
      if (prefill) Prefill(stores.back().get());
      dev::SataDiskConfig disk = model;
      disk.serial = "BARE" + std::to_string(p);
      hba->InsertDisk(p, stores.back().get(), disk);
    }
    client = std::make_unique<ahcitest::Client>(loop, *hba);
    client->Enable();
    for (unsigned p = 0; p < n; p++) ok = ok && client->WaitReady(p) && client->StartPort(p);
  }

  // `count` commands of `bytes` over all disks, `depth` (at most 32) queued on each.
  Rate Run(bool write, bool random, uint32_t bytes, uint64_t count, unsigned depth) {
    return RunDepths(write, random, bytes, count, std::vector<unsigned>(disks, std::min(depth, 32u)));
  }
  // The same with `in_flight` commands in all, spread over the disks as evenly as they go (at
  // most 32 on each): the load of a host that keeps `in_flight` requests at an array of them.
  Rate RunSpread(bool write, bool random, uint32_t bytes, uint64_t count, unsigned in_flight) {
    std::vector<unsigned> depths(disks);
    for (unsigned p = 0; p < disks; p++) depths[p] = std::min(in_flight / disks + (p < in_flight % disks ? 1 : 0), 32u);
    return RunDepths(write, random, bytes, count, depths);
  }

 private:
  Rate RunDepths(bool write, bool random, uint32_t bytes, uint64_t count, const std::vector<unsigned>& depths) {
    kern::LoopScope scope(&loop);
    unsigned depth = 0;  // the deepest disk's: each disk has its own slots of that many buffers
    for (unsigned d : depths) depth = std::max(depth, d);
    const uint32_t sectors = bytes / 512;
    const uint32_t prds = (bytes + 65535) / 65536;
    const uint64_t span = (length ? length : stores[0]->sectors() - first) - sectors;
    dev::DmaBuffer buffers(size_t{disks} * depth * bytes);
    std::mt19937_64 rng(11);
    std::vector<uint64_t> sequential(disks, 0);
    const uint8_t command = write ? ahcitest::ATA_WRITE_FPDMA : ahcitest::ATA_READ_FPDMA;
    auto next_lba = [&](unsigned port) {
      const uint64_t lba = random ? rng() % span / 8 * 8 : sequential[port];
      sequential[port] = (sequential[port] + sectors) % span;
      return first + lba;
    };
    for (unsigned p = 0; p < disks; p++)
      for (unsigned tag = 0; tag < depths[p]; tag++) {
        std::vector<ahcitest::Prd> list;
        const uint64_t at = buffers.physical() + (uint64_t{p} * depth + tag) * bytes;
        for (uint32_t i = 0; i < prds; i++) list.push_back({at + i * 65536ull, std::min<uint32_t>(65536, bytes - i * 65536)});
        client->Build(p, tag, ahcitest::ReadWrite(command, next_lba(p), sectors, tag), list, write);
      }
    uint64_t issued = 0, done = 0;
    std::vector<uint32_t> outstanding(disks, 0);
    const double cpu0 = CpuSeconds();
    const kern::Micros virtual0 = loop.Now();
    const uint64_t events0 = loop.EventsRun();
    for (unsigned p = 0; p < disks; p++) {
      const uint64_t room = std::min<uint64_t>(depths[p], count - issued);
      const uint32_t first = room >= 32 ? ~0u : (1u << room) - 1;
      issued += __builtin_popcount(first);
      outstanding[p] = first;
      client->Issue(p, first, true);
    }
    while (done < count && loop.RunOne()) {
      if (!client->intx()) continue;
      for (unsigned p = 0; p < disks; p++) {
        client->SetReg(p, ahcitest::PxIS, client->Reg(p, ahcitest::PxIS));
        const uint32_t finished = outstanding[p] & ~client->Reg(p, ahcitest::PxSACT);
        if (!finished) continue;
        done += __builtin_popcount(finished);
        outstanding[p] &= ~finished;
        uint32_t again = 0;
        for (uint32_t left = finished; left && issued < count; left &= left - 1, ++issued) {
          const unsigned tag = __builtin_ctz(left);
          uint8_t* fis = client->Table(p, tag);
          const uint64_t lba = next_lba(p);
          fis[4] = uint8_t(lba), fis[5] = uint8_t(lba >> 8), fis[6] = uint8_t(lba >> 16);
          fis[8] = uint8_t(lba >> 24), fis[9] = uint8_t(lba >> 32), fis[10] = uint8_t(lba >> 40);
          again |= 1u << tag;
        }
        outstanding[p] |= again;
        if (again) client->Issue(p, again, true);
      }
      client->SetHba(ahcitest::IS, client->Hba(ahcitest::IS));
    }
    const double cpu = CpuSeconds() - cpu0;
    const double virtual_s = double(loop.Now() - virtual0) * 1e-6;
    return {done, cpu / double(done) * 1e6, done / virtual_s, done * double(bytes) / cpu / 1e6,
            double(loop.EventsRun() - events0) / double(done)};
  }
};

}  // namespace stack_bench
