// Admin commands: Identify, features, queue creation and deletion, log pages, asynchronous
// events, Format NVM and Sanitize.
#include <algorithm>
#include <cstring>

#include "devices/dma.h"
#include "nvme_defs.h"
#include "nvme_engine.h"

namespace dev::nvme_model {
using namespace nvme_defs;

namespace {
Outcome InvalidField() { return Fail(kSctGeneric, sc::kInvalidField); }

// Fills a fixed-width Identify text field. The text is padded with spaces, cut off at the width
// and never null-terminated: "1.0" in the 8-byte firmware field becomes three characters and five
// spaces.
void PutText(uint8_t* at, size_t width, const std::string& text) {
  memset(at, ' ', width);
  memcpy(at, text.data(), std::min(width, text.size()));
}
}  // namespace

// Dispatches on the opcode after refusing fused commands and a nonzero PSDT, so the handlers below
// can assume plain PRP data pointers. Each handler returns an Outcome holding the status and
// result dword to report.
Outcome Engine::Admin(const Command& cmd) {
  if (cmd.fuse || cmd.psdt) return InvalidField();
  switch (cmd.opcode) {
    case kAdminIdentify: return Identify(cmd);
    case kAdminGetFeatures: return GetFeatures(cmd);
    case kAdminSetFeatures: return SetFeatures(cmd);
    case kAdminCreateCq: return CreateCq(cmd);
    case kAdminCreateSq: return CreateSq(cmd);
    case kAdminDeleteCq: return DeleteCq(cmd);
    case kAdminDeleteSq: return DeleteSq(cmd);
    case kAdminGetLogPage: return GetLogPage(cmd);
    case kAdminFormatNvm: return FormatNvm(cmd);
    case kAdminSanitize: return Sanitize(cmd);
    case kAdminAsyncEvent: {
      size_t held = std::count_if(inflight_.begin(), inflight_.end(), [](const auto& f) { return f.second.aer; });
      // aerl is 0-based: with the default of 3 the command is refused once four held requests are
      // counted.
      if (held > config_.aerl) return Fail(kSctCommand, sc::kAerLimit);
      Outcome o;
      o.no_completion = true;  // no event is ever reported: held until a reset
      return o;
    }
    default: return Fail(kSctGeneric, sc::kInvalidOpcode);
  }
}

// Builds a 4096-byte structure chosen by the low byte of CDW10 (1 controller, 0 namespace) and
// copies it to the host. Fields not set here stay zero, which the host reads as not supported or
// not reported.
Outcome Engine::Identify(const Command& cmd) {
  std::vector<uint8_t> d(4096, 0);
  switch (cmd.cdw10 & 0xFF) {
    case 1: {
      Put16(&d[idc::kVid], function_.ids().vendor);
      Put16(&d[idc::kSsvid], function_.ids().subsystem_vendor);
      PutText(&d[idc::kSn], 20, config_.serial);
      PutText(&d[idc::kMn], 40, config_.model);
      PutText(&d[idc::kFr], 8, config_.firmware);
      d[idc::kRab] = config_.rab;
      d[idc::kMdts] = config_.mdts;
      Put16(&d[idc::kCntlid], config_.cntlid);
      Put32(&d[idc::kVer], config_.version);
      Put16(&d[idc::kOacs], 0x0002);  // Format NVM
      d[idc::kAcl] = 3;
      d[idc::kAerl] = config_.aerl;
      d[idc::kLpa] = config_.lpa;
      d[idc::kElpe] = config_.elpe;
      Put32(&d[idc::kSanicap], config_.sanicap);
      // Each nibble is a power of two, minimum and maximum entry size: 2^6 = 64 bytes here and 2^4
      // = 16 bytes for completions. They must agree with kSqeSize and kCqeSize, which MapRing is
      // given as entry sizes.
      d[idc::kSqes] = 0x66;
      d[idc::kCqes] = 0x44;
      Put32(&d[idc::kNn], NamespaceCount());
      Put16(&d[idc::kFuses], config_.fuses);
      d[idc::kFna] = config_.fna;
      d[idc::kVwc] = config_.vwc ? 1 : 0;
      break;
    }
    case 0: {
      // Ids outside 1..NN are always an error; an id in range without an active namespace is
      // handled separately below.
      if (cmd.nsid == 0 || cmd.nsid > NamespaceCount()) return Fail(kSctGeneric, sc::kInvalidNamespace);
      NvmeNamespaceConfig* ns = ActiveNamespace(cmd.nsid);
      if (!ns) {
        if (config_.inactive_nsid_invalid) return Fail(kSctGeneric, sc::kInvalidNamespace);
        break;  // an inactive namespace reads as zeroes
      }
      uint64_t size = ns->store->sectors();
      Put64(&d[idn::kNsze], size);
      Put64(&d[idn::kNcap], size);
      Put64(&d[idn::kNuse], size);
      // NLBAF is 0-based, so a single format reads as 0. The format list must hold at least one
      // entry by now, or the subtraction would wrap to 255.
      d[idn::kNlbaf] = uint8_t(ns->formats.size() - 1);
      d[idn::kFlbas] = ns->format & 0xF;
      for (const auto& f : ns->formats)
        if (f.metadata_size) d[idn::kMc] = 0x02;  // metadata in a separate buffer
      // The descriptor has the metadata size in bits 15:0 and the data size as a power of two from
      // bit 16: 512-byte sectors with 8 bytes of metadata give 0x00090008.
      for (size_t i = 0; i < ns->formats.size() && i < 16; ++i)
        Put32(&d[idn::kLbaf + 4 * i], ns->formats[i].metadata_size | Log2(ns->formats[i].data_size) << 16);
      break;
    }
    default: return InvalidField();
  }
  Outcome o;
  o.status = ToHost(cmd, d.data(), d.size());
  return o;
}

Outcome Engine::GetFeatures(const Command& cmd) {
  Outcome o;
  switch (cmd.cdw10 & 0xFF) {
    case kFeatArbitration: o.dw0 = arbitration_; return o;
    case kFeatInterruptCoalescing: o.dw0 = coalescing_; return o;
    // Before the host has negotiated, the answer is the configured ceiling, afterwards the grant.
    // Both halves are 0-based: 64 queues of each kind read as 0x003F003F.
    case kFeatNumberOfQueues: {
      uint32_t sq = queues_granted_ ? granted_sq_ : config_.max_io_queues - 1u;
      uint32_t cq = queues_granted_ ? granted_cq_ : config_.max_io_queues - 1u;
      o.dw0 = cq << 16 | sq;
      return o;
    }
    case kFeatLbaRangeType: {
      NvmeNamespaceConfig* ns = ActiveNamespace(cmd.nsid);
      if (!ns) return Fail(kSctGeneric, sc::kInvalidNamespace);
      // An empty list is refused too, since the 0-based entry count returned in dword 0 could not
      // express it.
      if (!ns->has_ranges || ns->ranges.empty()) return InvalidField();
      std::vector<uint8_t> d(4096, 0);
      // 64 entries of 64 bytes fill the 4096-byte buffer exactly; a longer configured list is cut
      // here so that the loop stays inside it.
      size_t n = std::min<size_t>(ns->ranges.size(), 64);
      for (size_t i = 0; i < n; ++i) {
        const NvmeLbaRange& r = ns->ranges[i];
        uint8_t* e = &d[64 * i];
        e[0] = r.type;
        e[1] = r.attributes;
        Put64(e + 16, r.first);
        // A count of 0 runs to the end of the namespace. With 1000 sectors and first = 200 it
        // becomes 800, sent 0-based as 799. Clamping first to the sector count keeps the
        // subtraction from wrapping when a range starts past the end.
        uint64_t count = r.count ? r.count : ns->store->sectors() - std::min(r.first, ns->store->sectors());
        Put64(e + 24, count ? count - 1 : 0);
      }
      o.status = ToHost(cmd, d.data(), d.size());
      o.dw0 = uint32_t(n - 1);
      return o;
    }
    default: return InvalidField();
  }
}

Outcome Engine::SetFeatures(const Command& cmd) {
  // Bit 31 asks for the value to persist. No feature can be saved here, so the request fails
  // before anything changes.
  if (cmd.cdw10 >> 31) return Fail(kSctCommand, sc::kNotSaveable);
  Outcome o;
  switch (cmd.cdw10 & 0xFF) {
    case kFeatArbitration: arbitration_ = cmd.cdw11; return o;
    case kFeatInterruptCoalescing: coalescing_ = cmd.cdw11 & 0xFFFF; return o;  // accepted, not applied
    case kFeatNumberOfQueues: {
      // Counts can be negotiated only while each map holds at most one queue. CreateSq and
      // CreateCq check ids against the grant, so changing it later could leave existing queues
      // outside the limit.
      if (sqs_.size() > 1 || cqs_.size() > 1) return Fail(kSctGeneric, sc::kSequenceError);
      uint32_t nsqr = cmd.cdw11 & 0xFFFF, ncqr = cmd.cdw11 >> 16;
      if (nsqr == 0xFFFF || ncqr == 0xFFFF) return InvalidField();
      // Requests and limit are both 0-based. With max_io_queues 64 the limit is 63, so asking for
      // 127 (128 queues) grants 63, and CreateCq and CreateSq then accept ids 1 to 64.
      uint32_t limit = config_.max_io_queues ? config_.max_io_queues - 1u : 0;
      granted_sq_ = uint16_t(std::min(nsqr, limit));
      granted_cq_ = uint16_t(std::min(ncqr, limit));
      queues_granted_ = true;
      o.dw0 = uint32_t(granted_cq_) << 16 | granted_sq_;
      return o;
    }
    case kFeatLbaRangeType: {
      NvmeNamespaceConfig* ns = ActiveNamespace(cmd.nsid);
      if (!ns) return Fail(kSctGeneric, sc::kInvalidNamespace);
      if (!ns->has_ranges) return InvalidField();
      size_t n = (cmd.cdw11 & 0x3F) + 1;
      std::vector<uint8_t> d(4096, 0);
      // The old list is replaced only after the transfer succeeds, so a failed read leaves the
      // ranges as they were.
      if ((o.status = FromHost(cmd, d.data(), d.size()))) return o;
      ns->ranges.clear();
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = &d[64 * i];
        // Converts the 0-based length to a count, the reverse of GetFeatures. A length of all ones
        // wraps to 0, which GetFeatures takes as "to the end of the namespace".
        ns->ranges.push_back({e[0], e[1], Get64(e + 16), Get64(e + 24) + 1});
      }
      return o;
    }
    default: return InvalidField();
  }
}

// Resolves the host memory behind a new queue into either ring->base (contiguous) or ring->pages
// (a list of page addresses). On failure it sets *fail through a comma expression and returns
// false; the ring may then be partly filled, and the callers discard it with the unregistered
// queue.
bool Engine::MapRing(const Command& cmd, uint32_t entries, unsigned entry_bytes, Ring* ring, Outcome* fail) {
  uint64_t page = PageSize(), bytes = uint64_t(entries) * entry_bytes;
  ring->size = entries;
  if (cmd.cdw11 & 1) {  // physically contiguous
    if (cmd.prp1 & (page - 1)) return *fail = Fail(kSctGeneric, sc::kInvalidPrpOffset), false;
    if (!Reachable(cmd.prp1, bytes, "queue")) return *fail = InvalidField(), false;
    ring->base = cmd.prp1;
    return true;
  }
  // CAP.CQR tells the host that only contiguous queues work, so a page list is refused when cqr is
  // set.
  if (config_.cqr) return *fail = InvalidField(), false;
  if (cmd.prp1 & (page - 1)) return *fail = Fail(kSctGeneric, sc::kInvalidPrpOffset), false;
  // Rounded up to whole pages: 1024 submission entries of 64 bytes are 65536 bytes, hence 16 pages
  // of 4096 and a 128-byte list.
  uint64_t n = (bytes + page - 1) / page;
  std::vector<uint8_t> list(n * 8);
  if (!DmaRead(function_.name(), cmd.prp1, list.data(), list.size()))
    return *fail = Fail(kSctGeneric, sc::kDataTransferError), false;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t p = Get64(&list[8 * i]);
    if (p & (page - 1)) return *fail = Fail(kSctGeneric, sc::kInvalidPrpOffset), false;
    if (!Reachable(p, page, "queue page")) return *fail = InvalidField(), false;
    ring->pages.push_back(p);
  }
  return true;
}

// Validates id, size and vector, maps the ring, and only then enters the queue into cqs_, so a
// refused command leaves no trace. Sizes arrive 0-based; a queue needs at least two entries
// because a ring counts as full with one slot still free.
Outcome Engine::CreateCq(const Command& cmd) {
  uint16_t qid = uint16_t(cmd.cdw10), iv = uint16_t(cmd.cdw11 >> 16);
  uint32_t size = (cmd.cdw10 >> 16) + 1;
  // The grant is 0-based, hence the + 1. Without negotiation the configured maximum applies
  // directly.
  uint32_t limit = queues_granted_ ? granted_cq_ + 1u : config_.max_io_queues;
  if (qid == 0 || qid > limit || FindCq(qid)) return Fail(kSctCommand, sc::kInvalidQueueId);
  if (size < 2 || size > config_.mqes + 1u) return Fail(kSctCommand, sc::kInvalidQueueSize);
  if (iv >= VectorCount()) return Fail(kSctCommand, sc::kInvalidVector);
  auto cq = std::make_unique<Cq>();
  Outcome fail;
  if (!MapRing(cmd, size, kCqeSize, &cq->ring, &fail)) return fail;
  cq->id = qid;
  cq->ien = cmd.cdw11 & 2;
  cq->iv = iv;
  cqs_[qid] = std::move(cq);
  return {};
}

Outcome Engine::CreateSq(const Command& cmd) {
  uint16_t qid = uint16_t(cmd.cdw10), cqid = uint16_t(cmd.cdw11 >> 16);
  uint32_t size = (cmd.cdw10 >> 16) + 1;
  uint32_t limit = queues_granted_ ? granted_sq_ + 1u : config_.max_io_queues;
  if (qid == 0 || qid > limit || FindSq(qid)) return Fail(kSctCommand, sc::kInvalidQueueId);
  if (size < 2 || size > config_.mqes + 1u) return Fail(kSctCommand, sc::kInvalidQueueSize);
  // The completion queue must exist first. Together with the check in DeleteCq this keeps the cqid
  // of every I/O submission queue resolvable.
  if (cqid == 0 || !FindCq(cqid)) return Fail(kSctCommand, sc::kCqInvalid);
  auto sq = std::make_unique<Sq>();
  Outcome fail;
  if (!MapRing(cmd, size, kSqeSize, &sq->ring, &fail)) return fail;
  sq->id = qid;
  sq->cqid = cqid;
  sqs_[qid] = std::move(sq);
  return {};
}

// The queue's commands are aborted while it is still in sqs_; erasing first would leave AbortQueue
// with an id that no longer resolves. Id 0, the admin queue, cannot be deleted this way.
Outcome Engine::DeleteSq(const Command& cmd) {
  uint16_t qid = uint16_t(cmd.cdw10);
  if (qid == 0 || !FindSq(qid)) return Fail(kSctCommand, sc::kInvalidQueueId);
  AbortQueue(qid);
  sqs_.erase(qid);
  return {};
}

Outcome Engine::DeleteCq(const Command& cmd) {
  uint16_t qid = uint16_t(cmd.cdw10);
  if (qid == 0 || !FindCq(qid)) return Fail(kSctCommand, sc::kInvalidQueueId);
  // Refused while a submission queue still posts here, so the host has to delete the submission
  // queues first.
  for (const auto& [id, sq] : sqs_)
    if (sq->cqid == qid) return Fail(kSctCommand, sc::kInvalidQueueDeletion);
  cqs_.erase(qid);
  // Runs after the erase, so the interrupt line is worked out without the deleted queue.
  UpdateIntx();
  return {};
}

// ---- log pages -------------------------------------------------------------------------------

Outcome Engine::GetLogPage(const Command& cmd) {
  uint8_t lid = uint8_t(cmd.cdw10);
  // The dword count is 0-based and split over CDW10 and CDW11: CDW10 = 0x007F0002 asks for log 2
  // with 0x7F + 1 = 128 dwords, or 512 bytes.
  uint64_t dwords = ((uint64_t(cmd.cdw11 & 0xFFFF) << 16) | (cmd.cdw10 >> 16)) + 1;
  uint64_t length = dwords * 4, offset = cmd.cdw12 | uint64_t(cmd.cdw13) << 32;
  // The length check comes before the buffer is allocated, so the host cannot request more than
  // one command may transfer.
  if (offset & 3 || length > MaxTransfer()) return InvalidField();
  std::vector<uint8_t> page;
  switch (lid) {
    case kLogError: page = ErrorLog(); break;
    case kLogSanitize: page = SanitizeLog(); break;
    case kLogSmart: {
      const NvmeNamespaceConfig* ns = nullptr;
      // Namespace 0 or 0xFFFFFFFF selects the whole controller and leaves ns null; SmartLog then
      // sums over all namespaces.
      if (cmd.nsid != 0 && cmd.nsid != 0xFFFFFFFF) {
        if (!(config_.lpa & 1)) return InvalidField();
        if (!(ns = ActiveNamespace(cmd.nsid))) return Fail(kSctGeneric, sc::kInvalidNamespace);
      }
      page = SmartLog(ns);
      break;
    }
    default: return Fail(kSctCommand, sc::kInvalidLogPage);
  }
  // An offset past the page would put the copy's start beyond its end. An offset equal to the size
  // is accepted and returns only zeroes, as does whatever part of the request lies past the page.
  if (offset > page.size()) return InvalidField();
  std::vector<uint8_t> data(length, 0);
  std::copy(page.begin() + offset, page.begin() + std::min<uint64_t>(page.size(), offset + length), data.begin());
  Outcome o;
  o.status = ToHost(cmd, data.data(), length);
  return o;
}

std::vector<uint8_t> Engine::SmartLog(const NvmeNamespaceConfig* ns) const {
  std::vector<uint8_t> d(512, 0);
  NamespaceStats total;
  for (const auto& [nsid, s] : ns_stats_) {
    if (ns && nsid != ns->nsid) continue;
    total.read_commands += s.read_commands;
    total.write_commands += s.write_commands;
    total.units_read += s.units_read;
    total.units_written += s.units_written;
  }
  d[0] = config_.critical_warning;
  Put16(&d[1], 314);  // composite temperature, kelvin
  d[3] = 100;         // available spare
  d[4] = 10;          // spare threshold
  // Units are rounded up, so any traffic shows as at least 1: 2500 sectors of 512 bytes read as 3.
  Put64(&d[32], (total.units_read + 999) / 1000);  // data units of 1000 x 512 bytes
  Put64(&d[48], (total.units_written + 999) / 1000);
  Put64(&d[64], total.read_commands);
  Put64(&d[80], total.write_commands);
  Put64(&d[112], 1);  // power cycles
  // Power-on hours from the loop's virtual microseconds; the field stays 0 when no event loop is
  // running.
  if (kern::CurrentLoop()) Put64(&d[128], kern::CurrentLoop()->Now() / 3'600'000'000ull);
  Put64(&d[176], error_count_);
  return d;
}

std::vector<uint8_t> Engine::SanitizeLog() const {
  std::vector<uint8_t> d(512, 0);
  // Progress is a fraction of 65536. It reads 0xFFFF when no sanitize is running, except that it
  // is 0 if none was ever started.
  uint16_t progress = sanitize_status_ == kSstatNever ? 0 : 0xFFFF;
  if (sanitize_status_ == kSstatRunning && config_.sanitize_us) {
    uint64_t elapsed = kern::CurrentLoop() ? kern::CurrentLoop()->Now() - sanitize_start_ : 0;
    // 500,000 of 2,000,000 microseconds gives 16384, a quarter. The cap keeps a finished interval
    // from wrapping to 0 in 16 bits.
    progress = uint16_t(std::min<uint64_t>(0xFFFF, elapsed * 65536 / config_.sanitize_us));
  }
  Put16(&d[0], progress);
  Put16(&d[2], uint16_t(sanitize_status_ | (global_erased_ ? kSstatGlobalDataErased : 0)));
  Put32(&d[4], sanitize_cdw10_);
  Put32(&d[8], config_.sanicap & 4 ? config_.sanitize_estimate_s : 0xFFFFFFFF);   // overwrite
  Put32(&d[12], config_.sanicap & 2 ? config_.sanitize_estimate_s : 0xFFFFFFFF);  // block erase
  Put32(&d[16], config_.sanicap & 1 ? config_.sanitize_estimate_s : 0xFFFFFFFF);  // crypto erase
  return d;
}

std::vector<uint8_t> Engine::ErrorLog() const {
  // elpe is 0-based, so the default of 15 gives 16 slots of 64 bytes. errors_ must never hold more
  // than elpe + 1 entries, or the loop would write past the buffer. Unused slots stay zero.
  std::vector<uint8_t> d((size_t(config_.elpe) + 1) * 64, 0);
  for (size_t i = 0; i < errors_.size(); ++i) {
    uint8_t* e = &d[64 * i];
    const ErrorEntry& x = errors_[i];
    Put64(e, x.count);
    Put16(e + 8, x.sqid);
    Put16(e + 10, x.cid);
    Put16(e + 12, x.status);
    Put16(e + 14, 0xFFFF);  // parameter location not reported
    Put64(e + 16, x.lba);
    Put32(e + 24, x.nsid);
  }
  return d;
}

// ---- erase -----------------------------------------------------------------------------------

uint16_t Engine::MediaBlocked() const {
  if (sanitize_status_ == kSstatRunning) return Status(kSctGeneric, sc::kSanitizeInProgress);
  if (sanitize_restricted_failure_) return Status(kSctGeneric, sc::kSanitizeFailed);
  return kOk;
}

void Engine::Erase(NvmeNamespaceConfig& ns) {
  if (ns.store) ns.store->Trim(0, ns.store->sectors());
}

// Checks every target before changing one, so a refused format leaves all namespaces as they were.
// Without a secure erase only the format index changes and the data is not trimmed.
Outcome Engine::FormatNvm(const Command& cmd) {
  if (uint16_t blocked = MediaBlocked()) return Outcome{blocked, 0, 0, false};
  // Example: CDW10 = 0x0201 selects format 1 with secure erase setting 1 and no protection or
  // inline metadata.
  unsigned lbaf = cmd.cdw10 & 0xF, mset = (cmd.cdw10 >> 4) & 1, pi = (cmd.cdw10 >> 5) & 7, ses = (cmd.cdw10 >> 9) & 7;
  std::vector<NvmeNamespaceConfig*> targets;
  bool all = cmd.nsid == 0xFFFFFFFF || (config_.fna & 1);
  if (!all && !ActiveNamespace(cmd.nsid)) return Fail(kSctGeneric, sc::kInvalidNamespace);
  for (auto& ns : config_.namespaces)
    if (ns.store && (all || ns.nsid == cmd.nsid)) targets.push_back(&ns);
  if (ses > 2 || (ses == 2 && !(config_.fna & 4))) return InvalidField();
  if (pi || mset) return Fail(kSctCommand, sc::kInvalidFormat);
  for (auto* ns : targets)
    if (lbaf >= ns->formats.size() || ns->formats[lbaf].data_size != ns->store->sector_size())
      return Fail(kSctCommand, sc::kInvalidFormat);
  for (auto* ns : targets) {
    ns->format = uint8_t(lbaf);
    if (ses) Erase(*ns);
  }
  // With FNA bit 1 an erase reaches all namespaces, even if only one was formatted.
  if (ses && (config_.fna & 2))
    for (auto& ns : config_.namespaces) Erase(ns);
  return {};
}

// Starts the operation and returns at once; SanitizeDone erases the media when the time is up.
// Until then MediaBlocked reports it as in progress and a second Sanitize is refused.
Outcome Engine::Sanitize(const Command& cmd) {
  if (!(config_.sanicap & 7)) return Fail(kSctGeneric, sc::kInvalidOpcode);
  unsigned action = cmd.cdw10 & 7;
  if (sanitize_status_ == kSstatRunning) return Fail(kSctGeneric, sc::kSanitizeInProgress);
  if (action == kSanactExitFailure) {
    if (sanitize_restricted_failure_) return Fail(kSctGeneric, sc::kSanitizeFailed);
    return {};
  }
  bool supported = (action == kSanactCryptoErase && (config_.sanicap & 1)) ||
                   (action == kSanactBlockErase && (config_.sanicap & 2)) ||
                   (action == kSanactOverwrite && (config_.sanicap & 4));
  if (!supported) return InvalidField();
  sanitize_status_ = kSstatRunning;
  sanitize_cdw10_ = cmd.cdw10;
  sanitize_start_ = kern::Loop().Now();
  global_erased_ = false;
  // The operation outlives controller resets: it is not one of the commands a reset drops.
  ScheduleDevice(config_.sanitize_us, [this] { SanitizeDone(); }, "nvme sanitize");
  return {};
}

// Ends the run started by Sanitize. A removed function returns early, leaving the stores
// untouched.
void Engine::SanitizeDone() {
  if (function_.removed()) return;
  bool ok = !config_.sanitize_fails;
  if (ok)
    for (auto& ns : config_.namespaces) Erase(ns);
  sanitize_status_ = ok ? kSstatDone : kSstatFailed;
  // Assigned on success as well, so a later run that succeeds, or fails with AUSE set, lifts the
  // restriction.
  sanitize_restricted_failure_ = !ok && !(sanitize_cdw10_ & 0x8);  // AUSE clear: restricted mode
  global_erased_ = ok;
}

}  // namespace dev::nvme_model
