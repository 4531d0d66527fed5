// I/O commands and data transfer: PRP walking, Read, Write and Flush on the disk stores.
#include <algorithm>

#include "devices/dma.h"
#include "nvme_defs.h"
#include "nvme_engine.h"

namespace dev::nvme_model {
using namespace nvme_defs;

namespace {

// A disk store answer as a completion.
Outcome FromDisk(const DiskResult& r, bool write) {
  // Latency and media bytes are copied before the status is looked at, so a failed command still
  // carries the time it took.
  Outcome o;
  o.extra_us = r.latency_us;
  o.media_bytes = r.media_bytes;
  switch (r.status) {
    case DiskStatus::kOk: break;
    case DiskStatus::kMediumError:
    case DiskStatus::kWriteError:
      // A medium error counts as a write fault when the caller was writing, and as an unrecovered
      // read otherwise. kWriteError is a write fault either way.
      o.status = write || r.status == DiskStatus::kWriteError ? Status(kSctMedia, sc::kWriteFault)
                                                              : Status(kSctMedia, sc::kUnrecoveredRead);
      o.has_error_lba = true;
      o.error_lba = r.bad_lba;
      break;
    case DiskStatus::kOutOfRange: o.status = Status(kSctGeneric, sc::kLbaOutOfRange, true); break;
    case DiskStatus::kFailed:
    case DiskStatus::kNotPresent: o.status = Status(kSctGeneric, sc::kInternalError, true); break;
    // A hang leaves the status at zero, so callers have to test no_completion as well as status
    // before they treat the result as success.
    case DiskStatus::kHang: o.no_completion = true; break;
  }
  return o;
}
}  // namespace

// Without a configured nn this is the highest namespace id, not the number of entries: ids 1 and 5
// give 5, and no namespaces give 0.
uint32_t Engine::NamespaceCount() const {
  if (config_.nn) return config_.nn;
  uint32_t n = 0;
  for (const auto& ns : config_.namespaces) n = std::max(n, ns.nsid);
  return n;
}

// Null means id 0, an id above NamespaceCount(), or an id with no disk store behind it. The
// pointer refers into config_.namespaces and is not owned by the caller.
NvmeNamespaceConfig* Engine::ActiveNamespace(uint32_t nsid) {
  if (nsid == 0 || nsid > NamespaceCount()) return nullptr;
  for (auto& ns : config_.namespaces)
    if (ns.nsid == nsid && ns.store) return &ns;
  return nullptr;
}

// mdts is a power of two in units of the minimum page: mpsmin 0 with mdts 5 gives 4096 << 5 =
// 131072 bytes. Zero means no limit, returned as the largest value so that callers need no special
// case.
uint64_t Engine::MaxTransfer() const {
  if (!config_.mdts) return ~0ull;
  return (4096ull << config_.mpsmin) << config_.mdts;
}

// Turns PRP1/PRP2 into host memory segments for `length` bytes. PRP1 may start inside a page;
// every later entry starts a page. A list that needs more entries than its page holds
// continues at the page named by the page's last entry.
uint16_t Engine::BuildPrps(uint64_t prp1, uint64_t prp2, uint64_t length, std::vector<Segment>* out) {
  out->clear();
  if (!length) return kOk;
  const uint64_t page = PageSize();
  const uint16_t bad_offset = Status(kSctGeneric, sc::kInvalidPrpOffset);
  if (prp1 & 3) return bad_offset;
  // With 4096-byte pages, prp1 = 0x1E00 and length 8192, the first segment is the 512 bytes up to
  // the page end. The 7680 left need two list entries, of 4096 and 3584 bytes.
  uint64_t first = std::min(length, page - (prp1 & (page - 1)));
  out->push_back({prp1, uint32_t(first)});
  uint64_t left = length - first;
  if (!left) return kOk;
  // PRP2 has two meanings: the second data page itself when the rest fits in one page, otherwise
  // the address of a list.
  if (left <= page) {
    if (prp2 & (page - 1)) return bad_offset;
    out->push_back({prp2, uint32_t(left)});
    return kOk;
  }
  uint64_t list = prp2;
  if (list & 7) return bad_offset;
  uint64_t pages = (left + page - 1) / page;
  std::vector<uint8_t> entries;
  while (pages) {
    // The first list may start inside a page, so only the slots up to the page end count. At page
    // offset 0xFF0 there are 2; with 3 pages to go, one slot holds data and the other the next
    // list's address. When pages equals slots, the last slot is an ordinary data entry.
    uint64_t slots = (page - (list & (page - 1))) / 8;
    bool chain = pages > slots;
    uint64_t here = chain ? slots - 1 : pages;
    entries.resize((chain ? slots : here) * 8);
    if (!DmaRead(function_.name(), list, entries.data(), entries.size()))
      return Status(kSctGeneric, sc::kDataTransferError);
    for (uint64_t i = 0; i < here; ++i) {
      uint64_t e = Get64(&entries[8 * i]);
      if (e & (page - 1)) return bad_offset;
      uint64_t n = std::min(page, left);
      out->push_back({e, uint32_t(n)});
      left -= n;
      --pages;
    }
    if (chain) {
      list = Get64(&entries[8 * (slots - 1)]);
      // A chained list has to start a page, so each later round has a full page of slots and the
      // loop makes progress.
      if (list & (page - 1)) return bad_offset;
    }
  }
  return kOk;
}

// All PRPs are resolved before the first byte moves, so a bad entry leaves host memory untouched.
// A DMA failure halfway leaves the earlier segments written.
uint16_t Engine::ToHost(const Command& cmd, const void* data, uint64_t length) {
  std::vector<Segment> segments;
  if (uint16_t st = BuildPrps(cmd.prp1, cmd.prp2, length, &segments)) return st;
  const uint8_t* from = static_cast<const uint8_t*>(data);
  for (const Segment& s : segments) {
    if (!DmaWrite(function_.name(), s.address, from, s.length)) return Status(kSctGeneric, sc::kDataTransferError);
    from += s.length;
  }
  return kOk;
}

uint16_t Engine::FromHost(const Command& cmd, void* data, uint64_t length) {
  std::vector<Segment> segments;
  if (uint16_t st = BuildPrps(cmd.prp1, cmd.prp2, length, &segments)) return st;
  uint8_t* into = static_cast<uint8_t*>(data);
  for (const Segment& s : segments) {
    if (!DmaRead(function_.name(), s.address, into, s.length)) return Status(kSctGeneric, sc::kDataTransferError);
    into += s.length;
  }
  return kOk;
}

Outcome Engine::Io(const Command& cmd) {
  if (cmd.fuse || cmd.psdt) return Fail(kSctGeneric, sc::kInvalidField);
  switch (cmd.opcode) {
    case kIoRead:
    case kIoWrite: {
      NvmeNamespaceConfig* ns = ActiveNamespace(cmd.nsid);
      if (!ns) return Fail(kSctGeneric, sc::kInvalidNamespace);
      if (uint16_t blocked = MediaBlocked()) return Outcome{blocked, 0, 0, false};
      return ReadWrite(cmd, *ns, cmd.opcode == kIoWrite);
    }
    case kIoFlush:
      // Flush tests for blocked media before the namespace id, the reverse of Read and Write,
      // which decides the status when both apply.
      if (uint16_t blocked = MediaBlocked()) return Outcome{blocked, 0, 0, false};
      return Flush(cmd);
    default: return Fail(kSctGeneric, sc::kInvalidOpcode);
  }
}

Outcome Engine::ReadWrite(const Command& cmd, NvmeNamespaceConfig& ns, bool write) {
  // The block count is zero-based: 0 means one block and 0xFFFF means 65536.
  uint64_t slba = cmd.cdw10 | uint64_t(cmd.cdw11) << 32, count = (cmd.cdw12 & 0xFFFF) + 1ull;
  bool fua = cmd.cdw12 >> 30 & 1;
  DiskStore& store = *ns.store;
  // Subtracting from the disk size avoids a wrap in slba + count, and the first test keeps the
  // subtraction from going below zero. On 1000 sectors, slba 996 with count 5 is refused because
  // only 4 remain.
  if (slba >= store.sectors() || count > store.sectors() - slba) return Fail(kSctGeneric, sc::kLbaOutOfRange);
  uint64_t bytes = count * store.sector_size();
  if (bytes > MaxTransfer()) return Fail(kSctGeneric, sc::kInvalidField);
  uint64_t metadata = uint64_t(ns.formats[ns.format].metadata_size) * count;
  // The buffer is a member reused by each transfer, so two ReadWrite calls must not overlap.
  scratch_.resize(bytes);
  NamespaceStats& stats = ns_stats_[ns.nsid];
  Outcome o;
  if (write) {
    // Data and metadata are both fetched before the store is written, so a failed host transfer
    // leaves the disk unchanged.
    if ((o.status = FromHost(cmd, scratch_.data(), bytes))) return o;
    if (metadata && cmd.mptr) {
      std::vector<uint8_t> meta(metadata);
      if (!DmaRead(function_.name(), cmd.mptr, meta.data(), meta.size()))
        return Fail(kSctGeneric, sc::kDataTransferError);
    }
    o = FromDisk(store.Write(slba, count, scratch_.data(), fua), true);
    if (o.status || o.no_completion) return o;
    global_erased_ = false;
    o.link_bytes = bytes;
    counters_.bytes_written += bytes;
    ++stats.write_commands;
    // Units are 512 bytes whatever the sector size: 8 sectors of 4096 bytes add 64.
    stats.units_written += bytes / 512;
    return o;
  }
  o = FromDisk(store.Read(slba, count, scratch_.data()), false);
  if (o.status || o.no_completion) return o;
  // Only the status is replaced here, so a failed transfer to the host keeps the latency of the
  // disk read.
  if ((o.status = ToHost(cmd, scratch_.data(), bytes))) return o;
  if (metadata && cmd.mptr) {
    std::vector<uint8_t> meta(metadata, 0);  // the model keeps no metadata: it reads as zeroes
    if (!DmaWrite(function_.name(), cmd.mptr, meta.data(), meta.size()))
      return Fail(kSctGeneric, sc::kDataTransferError);
  }
  o.link_bytes = o.media_bytes = bytes, o.to_host = true;
  counters_.bytes_read += bytes;
  ++stats.read_commands;
  stats.units_read += bytes / 512;
  return o;
}

Outcome Engine::Flush(const Command& cmd) {
  bool all = cmd.nsid == 0xFFFFFFFF;
  if (!all && !ActiveNamespace(cmd.nsid)) return Fail(kSctGeneric, sc::kInvalidNamespace);
  Outcome o;
  for (auto& ns : config_.namespaces) {
    // The broadcast id takes in each namespace that has a store, and succeeds with nothing to do
    // if none has.
    if (!ns.store || (!all && ns.nsid != cmd.nsid)) continue;
    Outcome one = FromDisk(ns.store->Flush(), true);
    // The first failure ends the command; namespaces earlier in the list have already been
    // flushed.
    if (one.status || one.no_completion) return one;
    // Latencies combine as if the stores flushed in parallel: 300 and 500 us give 500, while the
    // media bytes add up.
    o.extra_us = std::max(o.extra_us, one.extra_us);
    o.media_bytes += one.media_bytes;
  }
  return o;
}

}  // namespace dev::nvme_model
