// Registers, controller enable and reset, doorbells, queue processing, completion posting and
// interrupt delivery.
#include "nvme_engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <algorithm>

#include "devices/dma.h"
#include "nvme_defs.h"

namespace dev::nvme_model {
using namespace nvme_defs;

namespace {
constexpr size_t kMaxNotes = 256;
constexpr unsigned kMsiCapAt = 0x50, kMsixCapAt = 0x70;

// `size` bytes at byte `skip` of two consecutive dwords.
uint64_t Bytes(uint32_t low, uint32_t high, uint64_t skip, unsigned size) {
  uint64_t window = (low | uint64_t(high) << 32) >> (8 * skip);
  return size >= 8 ? window : window & ((1ull << (8 * size)) - 1);
}
uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }
uint64_t NextPow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}
}  // namespace

uint64_t Ring::Slot(uint32_t index, unsigned entry_bytes, uint64_t page_size) const {
  uint64_t offset = uint64_t(index) * entry_bytes;
  if (pages.empty()) return base + offset;
  return pages[offset / page_size] + offset % page_size;
}

uint64_t MsixBarSize(uint16_t vectors) {
  if (!vectors) return 0;
  uint64_t table = RoundUp(uint64_t(vectors) * 16, 4096);
  return NextPow2(table + 4096);
}

Engine::Engine(PciFunction& function, NvmeConfig config) : function_(function), config_(std::move(config)) {
  if (config_.mpsmax < config_.mpsmin) config_.mpsmax = config_.mpsmin;
  for (auto& ns : config_.namespaces) {
    if (ns.formats.empty() && ns.store) ns.formats.push_back({ns.store->sector_size(), 0});
    if (ns.store && config_.vwc) ns.store->SetWriteCache(true);
  }
  msix_table_.assign(size_t(config_.msix_vectors) * 4, 0);
  for (size_t v = 0; v < config_.msix_vectors; ++v) msix_table_[v * 4 + 3] = 1;  // vectors start masked
  msix_pending_.assign(config_.msix_vectors, false);
  BuildCapabilities();
}

Engine::~Engine() = default;

void Engine::Note(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (notes_.size() < kMaxNotes) notes_.push_back(text);
}

void Engine::BuildCapabilities() {
  uint8_t* cfg = function_.config();
  unsigned first = 0;
  if (config_.msi_vectors) {
    msi_cap_ = kMsiCapAt;
    cfg[msi_cap_] = kCapMsi;
    cfg[msi_cap_ + 1] = config_.msix_vectors ? kMsixCapAt : 0;
    cfg[msi_cap_ + 2] = uint8_t(0x80 | (Log2(config_.msi_vectors) << 1));  // 64-bit, MMC
    first = msi_cap_;
  }
  if (config_.msix_vectors) {
    msix_cap_ = kMsixCapAt;
    cfg[msix_cap_] = kCapMsix;
    cfg[msix_cap_ + 1] = 0;
    Put16(cfg + msix_cap_ + 2, uint16_t(config_.msix_vectors - 1));
    Put32(cfg + msix_cap_ + 4, 0 | NvmeController::kMsixBar);  // table at offset 0 of BAR4
    uint32_t pba = uint32_t(RoundUp(uint64_t(config_.msix_vectors) * 16, 4096));
    Put32(cfg + msix_cap_ + 8, pba | NvmeController::kMsixBar);
    if (!first) first = msix_cap_;
  }
  if (first) {
    cfg[pcicfg::kCapabilities] = uint8_t(first);
    cfg[pcicfg::kStatus] |= pcicfg::kStatusCapList;
  }
}

bool Engine::ConfigWritable(unsigned offset, bool* handled) const {
  *handled = false;
  if (msi_cap_ && offset >= msi_cap_ && offset < msi_cap_ + 16) {
    *handled = true;
    unsigned at = offset - msi_cap_;
    return at == 2 || (at >= 4 && at < 14);
  }
  if (msix_cap_ && offset >= msix_cap_ && offset < msix_cap_ + 12) {
    *handled = true;
    return offset == msix_cap_ + 3;
  }
  return false;
}

void Engine::ConfigChanged(unsigned offset, unsigned size) {
  uint8_t* cfg = function_.config();
  bool touched = false;
  if (msi_cap_ && offset < msi_cap_ + 4 && offset + size > msi_cap_ + 2) {
    unsigned mmc = Log2(config_.msi_vectors);
    unsigned mme = (cfg[msi_cap_ + 2] >> 4) & 7;
    if (mme > mmc) mme = mmc;
    cfg[msi_cap_ + 2] = uint8_t((cfg[msi_cap_ + 2] & 1) | (mme << 4) | (mmc << 1) | 0x80);
    touched = true;
  }
  if (msix_cap_ && offset < msix_cap_ + 4 && offset + size > msix_cap_ + 3) {
    cfg[msix_cap_ + 3] = uint8_t((cfg[msix_cap_ + 3] & 0xC0) | (((config_.msix_vectors - 1) >> 8) & 0x7));
    touched = true;
  }
  if (offset <= pcicfg::kCommand + 1 && offset + size > pcicfg::kCommand) touched = true;  // INTx disable
  if (!touched) return;
  DeliverPendingMsix();
  UpdateIntx();
}

void Engine::PowerOnReset() {
  ControllerReset();
  cc_ = aqa_ = intms_ = 0;
  asq_ = acq_ = 0;
  phase_ = Phase::kDisabled;
  shst_ = kShstNormal;
  counters_.resets = 0;
}

// ---- registers -------------------------------------------------------------------------------

void Engine::UpdatePhase() {
  kern::EventLoop* loop = kern::CurrentLoop();
  if (!loop) return;
  kern::Micros now = loop->Now();
  if (phase_ == Phase::kEnabling && !ready_stuck_ && now >= phase_until_) phase_ = Phase::kReady;
  if (phase_ == Phase::kDisabling && !disable_stuck_ && now >= phase_until_) phase_ = Phase::kDisabled;
  if (shst_ == kShstOccurring && now >= shutdown_until_) {
    // A normal or abrupt shutdown commits the volatile write cache.
    for (auto& ns : config_.namespaces)
      if (ns.store) ns.store->Flush();
    shst_ = kShstComplete;
  }
}

bool Engine::Processing() const { return phase_ == Phase::kReady && !cfs_ && !function_.removed(); }


uint32_t Engine::RegisterDword(uint32_t offset) {
  uint64_t cap = uint64_t(config_.mqes) | uint64_t(config_.cqr) << 16 | uint64_t(config_.timeout) << 24 |
                 uint64_t(config_.dstrd & 0xF) << 32 | 1ull << 37 | uint64_t(config_.mpsmin & 0xF) << 48 |
                 uint64_t(config_.mpsmax & 0xF) << 52;
  switch (offset) {
    case kCap: return uint32_t(cap);
    case kCap + 4: return uint32_t(cap >> 32);
    case kVs: return config_.version;
    case kIntms:
    case kIntmc: return Mode() == IrqMode::kMsix ? 0 : intms_;
    case kCc: return cc_;
    case kCsts: {
      bool rdy = phase_ == Phase::kReady || phase_ == Phase::kDisabling;
      return (rdy ? kCstsRdy : 0) | (cfs_ ? kCstsCfs : 0) | shst_ << kCstsShstShift;
    }
    case kAqa: return aqa_;
    case kAsq: return uint32_t(asq_);
    case kAsq + 4: return uint32_t(asq_ >> 32);
    case kAcq: return uint32_t(acq_);
    case kAcq + 4: return uint32_t(acq_ >> 32);
    default: return 0;
  }
}

uint64_t Engine::RegisterRead(uint64_t offset, unsigned size) {
  UpdatePhase();
  if (offset >= kDoorbells) return 0;  // doorbells are write-only
  uint32_t base = uint32_t(offset & ~3ull);
  if (offset + size > base + 8u) {
    Note("%u-byte register read at 0x%llx crosses registers", size, (unsigned long long)offset);
    return 0;
  }
  return Bytes(RegisterDword(base), offset + size > base + 4u ? RegisterDword(base + 4) : 0, offset - base, size);
}

void Engine::RegisterWrite(uint64_t offset, unsigned size, uint64_t value) {
  if (kern::EventLoop* loop = kern::CurrentLoop()) {
    // The model's work runs on another processor than the writer's, so that a driver waiting
    // at passive level on its own processor sees the device progress.
    unsigned n = loop->ProcessorCount();
    device_cpu_ = n > 1 ? (loop->CurrentProcessor() + 1) % n : 0;
  }
  UpdatePhase();
  if (offset >= kDoorbells) {
    if (size != 4) {
      Note("%u-byte doorbell write at 0x%llx ignored", size, (unsigned long long)offset);
      ++counters_.bad_doorbells;
      return;
    }
    Doorbell(offset, value);
    return;
  }
  if (size == 8 && offset % 8 == 0) {
    WriteDword(uint32_t(offset), uint32_t(value));
    WriteDword(uint32_t(offset + 4), uint32_t(value >> 32));
  } else if (size == 4 && offset % 4 == 0) {
    WriteDword(uint32_t(offset), uint32_t(value));
  } else {
    Note("%u-byte register write at 0x%llx ignored", size, (unsigned long long)offset);
  }
}

void Engine::WriteDword(uint32_t offset, uint32_t value) {
  bool enabled = cc_ & kCcEn;
  switch (offset) {
    case kIntms:
    case kIntmc: {
      if (Mode() == IrqMode::kMsix) {
        Note("%s written while MSI-X is enabled", offset == kIntms ? "INTMS" : "INTMC");
        return;
      }
      uint32_t cleared = offset == kIntmc ? intms_ & value : 0;
      if (offset == kIntms)
        intms_ |= value;
      else
        intms_ &= ~value;
      if (Mode() == IrqMode::kMsi)
        for (uint16_t v = 0; v < 32; ++v)
          if ((cleared >> v & 1) && VectorHasWork(v)) Signal(v);
      UpdateIntx();
      return;
    }
    case kCc: WriteCc(value); return;
    case kAqa:
    case kAsq:
    case kAsq + 4:
    case kAcq:
    case kAcq + 4:
      if (enabled) Note("admin queue register 0x%x written while CC.EN is 1", offset);
      if (offset == kAqa) aqa_ = value & 0x0FFF0FFF;
      if (offset == kAsq) asq_ = (asq_ & ~0xFFFFFFFFull) | (value & ~0xFFFu);
      if (offset == kAsq + 4) asq_ = (asq_ & 0xFFFFFFFFull) | uint64_t(value) << 32;
      if (offset == kAcq) acq_ = (acq_ & ~0xFFFFFFFFull) | (value & ~0xFFFu);
      if (offset == kAcq + 4) acq_ = (acq_ & 0xFFFFFFFFull) | uint64_t(value) << 32;
      return;
    default: return;  // read-only or reserved
  }
}

void Engine::WriteCc(uint32_t value) {
  uint32_t old = cc_;
  cc_ = value;
  bool was = old & kCcEn, now = value & kCcEn;
  if (!was && now) {
    Enable();
  } else if (was && !now) {
    ControllerReset();
  }
  unsigned shn_old = (old >> kCcShnShift) & 3, shn = (value >> kCcShnShift) & 3;
  if (shn && !shn_old && (cc_ & kCcEn)) {
    shst_ = kShstOccurring;
    shutdown_until_ = kern::Loop().Now() + config_.shutdown_us;
    ScheduleDevice(config_.shutdown_us, [this] { UpdatePhase(); }, "nvme shutdown");
  }
}

void Engine::Fatal(const std::string& why) {
  if (!cfs_) Note("controller fatal status: %s", why.c_str());
  cfs_ = true;
  UpdateIntx();
}

bool Engine::Reachable(uint64_t address, uint64_t length, const char* what) {
  if (DmaIsRegistered(address, length)) return true;
  kern::Fail("wild DMA: %s %s of %llu bytes at 0x%llx is outside registered memory", function_.name().c_str(), what,
             (unsigned long long)length, (unsigned long long)address);
  return false;
}

void Engine::Enable() {
  if (phase_ == Phase::kDisabling) {
    if (disable_stuck_) {
      Note("CC.EN set while CSTS.RDY is still 1 from the last reset: ignored");
      return;
    }
    Note("CC.EN set before CSTS.RDY cleared");
  }
  ++counters_.enables;
  shst_ = kShstNormal;
  phase_ = Phase::kEnabling;
  phase_until_ = kern::Loop().Now() + config_.ready_us;
  ScheduleDevice(config_.ready_us, [this] { UpdatePhase(); }, "nvme ready");
  unsigned css = (cc_ >> kCcCssShift) & 7, mps = (cc_ >> kCcMpsShift) & 0xF, ams = (cc_ >> kCcAmsShift) & 7;
  if (css != 0) return Fatal("CC.CSS " + std::to_string(css) + " is not supported");
  if (mps < config_.mpsmin || mps > config_.mpsmax) return Fatal("CC.MPS " + std::to_string(mps) + " out of range");
  if (ams != 0) return Fatal("CC.AMS " + std::to_string(ams) + " is not supported");
  uint32_t sq_size = (aqa_ & 0xFFF) + 1, cq_size = ((aqa_ >> 16) & 0xFFF) + 1;
  if (sq_size < 2 || cq_size < 2) return Fatal("AQA gives an admin queue of one entry");
  if (!Reachable(asq_, uint64_t(sq_size) * kSqeSize, "admin submission queue") ||
      !Reachable(acq_, uint64_t(cq_size) * kCqeSize, "admin completion queue"))
    return Fatal("admin queue outside host memory");
  auto sq = std::make_unique<Sq>();
  sq->ring = {sq_size, asq_, {}};
  sqs_[0] = std::move(sq);
  auto cq = std::make_unique<Cq>();
  cq->ring = {cq_size, acq_, {}};
  cqs_[0] = std::move(cq);
}

void Engine::ControllerReset() {
  if (phase_ != Phase::kDisabled || !sqs_.empty()) ++counters_.resets;
  for (auto& [id, f] : inflight_)
    if (!f.aer) ++counters_.dropped;
  inflight_.clear();
  timing_.clear();  // what the namespaces worked on is dropped with the queues
  for (MediaLink& link : links_) link.free_ns = 0;
  sqs_.clear();
  cqs_.clear();
  arbitration_ = coalescing_ = 0;
  queues_granted_ = false;
  granted_sq_ = granted_cq_ = 0;
  intms_ = 0;
  std::fill(msix_pending_.begin(), msix_pending_.end(), false);
  cfs_ = false;
  if (phase_ == Phase::kReady || phase_ == Phase::kDisabling) {
    phase_ = Phase::kDisabling;
    if (kern::EventLoop* loop = kern::CurrentLoop()) {
      phase_until_ = loop->Now() + config_.disable_us;
      ScheduleDevice(config_.disable_us, [this] { UpdatePhase(); }, "nvme disable");
    }
  } else {
    phase_ = Phase::kDisabled;
  }
  UpdateIntx();
}

void Engine::Doorbell(uint64_t offset, uint64_t value) {
  ++counters_.doorbells;
  uint64_t rel = offset - kDoorbells;
  auto bad = [&](const char* why, unsigned qid) {
    ++counters_.bad_doorbells;
    Note("doorbell 0x%llx (%s %u) value %llu: %s", (unsigned long long)offset, rel / Stride() % 2 ? "CQ" : "SQ", qid,
         (unsigned long long)value, why);
  };
  if (rel % Stride()) return bad("between doorbells", 0);
  unsigned index = unsigned(rel / Stride()), qid = index / 2;
  if (!Processing()) return bad("controller not ready", qid);
  if (index % 2) {
    Cq* cq = FindCq(uint16_t(qid));
    if (qid > 0xFFFF || !cq) return bad("no such queue", qid);
    uint32_t size = cq->ring.size;
    if (value >= size) return bad("beyond the queue", qid);
    uint32_t available = (cq->tail + size - cq->head) % size, step = uint32_t(value + size - cq->head) % size;
    if (step > available) return bad("head passes the tail", qid);
    cq->head = uint32_t(value);
    ++counters_.cq[cq->id].doorbells;
    Drain(*cq);
    UpdateIntx();
  } else {
    Sq* sq = FindSq(uint16_t(qid));
    if (qid > 0xFFFF || !sq) return bad("no such queue", qid);
    uint32_t size = sq->ring.size;
    if (value >= size) return bad("beyond the queue", qid);
    uint32_t used = (sq->tail + size - sq->head) % size, added = uint32_t(value + size - sq->tail) % size;
    if (used + added > size - 1) return bad("overflows the queue", qid);
    sq->tail = uint32_t(value);
    ++counters_.sq[sq->id].doorbells;
    ScheduleFetch(*sq);
  }
}

// ---- queues ----------------------------------------------------------------------------------

Sq* Engine::FindSq(uint16_t id) {
  auto it = sqs_.find(id);
  return it == sqs_.end() ? nullptr : it->second.get();
}

Cq* Engine::FindCq(uint16_t id) {
  auto it = cqs_.find(id);
  return it == cqs_.end() ? nullptr : it->second.get();
}

void Engine::ScheduleFetch(Sq& sq) {
  if (sq.fetch_pending) return;
  sq.fetch_pending = true;
  uint16_t id = sq.id;
  ScheduleDevice(0, [this, id] { Fetch(id); }, "nvme fetch");
}

void Engine::Fetch(uint16_t sqid) {
  Sq* sq = FindSq(sqid);
  if (!sq) return;
  sq->fetch_pending = false;
  uint8_t raw[kSqeSize];
  while (sq && sq->head != sq->tail && Processing()) {
    if (!DmaRead(function_.name(), sq->ring.Slot(sq->head, kSqeSize, PageSize()), raw, kSqeSize))
      return Fatal("submission queue " + std::to_string(sqid) + " outside host memory");
    sq->head = (sq->head + 1) % sq->ring.size;
    Command c;
    c.opcode = raw[0];
    c.fuse = raw[1] & 3;
    c.psdt = raw[1] >> 6;
    c.cid = uint16_t(raw[2] | raw[3] << 8);
    c.nsid = Get32(raw + 4);
    c.mptr = Get64(raw + 16);
    c.prp1 = Get64(raw + 24);
    c.prp2 = Get64(raw + 32);
    c.cdw10 = Get32(raw + 40);
    c.cdw11 = Get32(raw + 44);
    c.cdw12 = Get32(raw + 48);
    c.cdw13 = Get32(raw + 52);
    c.cdw14 = Get32(raw + 56);
    c.cdw15 = Get32(raw + 60);
    Execute(*sq, c);
    sq = FindSq(sqid);
  }
}

FaultSlot* Engine::MatchFault(uint16_t sqid, const Command& cmd) {
  for (auto& slot : faults_) {
    const NvmeCommandFault& f = slot.fault;
    if (f.queue == NvmeCommandFault::kAnyIoQueue ? sqid == 0 : (f.queue >= 0 && f.queue != sqid)) continue;
    if (f.opcode >= 0 && f.opcode != cmd.opcode) continue;
    if (f.cid >= 0 && f.cid != cmd.cid) continue;
    if (f.lba >= 0) {
      uint64_t slba = cmd.cdw10 | uint64_t(cmd.cdw11) << 32, n = (cmd.cdw12 & 0xFFFF) + 1ull;
      if (sqid == 0 || uint64_t(f.lba) < slba || uint64_t(f.lba) >= slba + n) continue;
    }
    if (f.count && slot.hits >= f.count) continue;
    if (slot.seen++ < f.skip) continue;
    ++slot.hits;
    return &slot;
  }
  return nullptr;
}

void Engine::Execute(Sq& sq, const Command& cmd) {
  ++counters_.sq[sq.id].commands;
  ++(sq.id == 0 ? counters_.admin_commands : counters_.io_commands)[cmd.opcode];
  const FaultSlot* fault = MatchFault(sq.id, cmd);
  Outcome out;
  if (fault && fault->fault.action == NvmeFaultAction::kStatus)
    out.status = Status(fault->fault.sct, fault->fault.sc, fault->fault.dnr);
  else
    out = sq.id == 0 ? Admin(cmd) : Io(cmd);
  if (out.status) RecordError(sq.id, cmd, out);
  InFlight f;
  f.cqid = sq.cqid;
  f.cqe = {out.dw0, sq.id, cmd.cid, out.status, uint16_t(sq.head)};
  f.aer = sq.id == 0 && cmd.opcode == kAdminAsyncEvent && out.no_completion;
  if (fault) {
    switch (fault->fault.action) {
      case NvmeFaultAction::kDelay: out.extra_us += fault->fault.delay_us; break;
      case NvmeFaultAction::kDrop: out.no_completion = true; break;
      case NvmeFaultAction::kBogusCid: f.cqe.cid = fault->fault.value; break;
      case NvmeFaultAction::kBogusSqid: f.cqe.sqid = fault->fault.value; break;
      case NvmeFaultAction::kStatus: break;
    }
  }
  f.real_sqid = sq.id;
  uint64_t id = next_inflight_++;
  inflight_[id] = f;
  if (out.no_completion) return;
  kern::Micros delay = config_.latency_us + out.extra_us;
  const bool media = sq.id != 0 && (cmd.opcode == kIoRead || cmd.opcode == kIoWrite || cmd.opcode == kIoFlush);
  if (const NvmeNamespaceConfig* ns = media ? ActiveNamespace(cmd.nsid) : nullptr)
    delay = Serve(*ns, cmd.opcode, out) - kern::Loop().Now();
  if (config_.jitter_us) delay += kern::Loop().Random()() % (config_.jitter_us + 1);
  ScheduleDevice(delay, [this, id] { Complete(id); }, "nvme completion");
}

kern::Micros Engine::Serve(const NvmeNamespaceConfig& ns, uint8_t opcode, const Outcome& out) {
  FlashTiming& t = timing_[ns.nsid];
  const kern::Micros now = kern::Loop().Now();
  if (!ns.timed) return t.BookFixed(ns.concurrency, now, ns.service_us.value_or(config_.latency_us) + out.extra_us);
  // Timed: the namespace's own time, then its data crosses the media and the controller's link.
  MediaLink& link = links_[out.to_host ? 0 : 1];
  link.mbs = config_.link_mbs;
  const kern::Micros own = ns.OwnTime(opcode == kIoRead, opcode == kIoWrite, config_.latency_us) + out.extra_us;
  return t.Book(ns.concurrency, ns.media_mbs, now,
                {out.to_host, own, out.link_bytes, out.media_bytes, LinkPath{{&link, nullptr}}});
}

void Engine::RecordError(uint16_t sqid, const Command& cmd, const Outcome& out) {
  ErrorEntry e;
  e.count = ++error_count_;
  e.sqid = sqid;
  e.cid = cmd.cid;
  e.status = out.status;
  e.nsid = cmd.nsid;
  if (sqid != 0) e.lba = out.has_error_lba ? out.error_lba : cmd.cdw10 | uint64_t(cmd.cdw11) << 32;
  errors_.insert(errors_.begin(), e);
  if (errors_.size() > size_t(config_.elpe) + 1) errors_.pop_back();
}

void Engine::Complete(uint64_t id) {
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return;
  InFlight f = it->second;
  inflight_.erase(it);
  if (!Processing()) return;
  Cq* cq = FindCq(f.cqid);
  if (!cq) return;
  if (Sq* sq = FindSq(f.real_sqid)) f.cqe.sqhd = uint16_t(sq->head);
  Post(*cq, f.cqe);
}

void Engine::Post(Cq& cq, const Cqe& cqe) {
  cq.backlog.push_back(cqe);
  Drain(cq);
}

void Engine::Drain(Cq& cq) {
  bool posted = false;
  uint8_t raw[kCqeSize];
  while (!cq.backlog.empty() && (cq.tail + 1) % cq.ring.size != cq.head) {
    const Cqe& e = cq.backlog.front();
    Put32(raw, e.dw0);
    Put32(raw + 4, 0);
    Put16(raw + 8, e.sqhd);
    Put16(raw + 10, e.sqid);
    Put16(raw + 12, e.cid);
    Put16(raw + 14, uint16_t(e.status | (cq.phase ? 1 : 0)));
    if (!DmaWrite(function_.name(), cq.ring.Slot(cq.tail, kCqeSize, PageSize()), raw, kCqeSize))
      return Fatal("completion queue " + std::to_string(cq.id) + " outside host memory");
    if (++cq.tail == cq.ring.size) {
      cq.tail = 0;
      cq.phase = !cq.phase;
    }
    cq.backlog.pop_front();
    ++counters_.cq[cq.id].completions;
    posted = true;
  }
  if (posted) Notify(cq);
}

// Completions of commands still on a deleted submission queue: aborted.
void Engine::AbortQueue(uint16_t sqid) {
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (it->second.real_sqid != sqid) {
      ++it;
      continue;
    }
    InFlight f = it->second;
    it = inflight_.erase(it);
    if (Cq* cq = FindCq(f.cqid)) {
      f.cqe.status = Status(kSctGeneric, sc::kAbortSqDeleted);
      Post(*cq, f.cqe);
    }
  }
}

// ---- interrupts ------------------------------------------------------------------------------

Engine::IrqMode Engine::Mode() const {
  if (msix_cap_ && (function_.ConfigRead(msix_cap_ + 2, 2) & 0x8000)) return IrqMode::kMsix;
  if (msi_cap_ && (function_.ConfigRead(msi_cap_ + 2, 2) & 1)) return IrqMode::kMsi;
  return IrqMode::kIntx;
}

uint16_t Engine::VectorCount() const {
  uint16_t n = std::max<uint16_t>(config_.msix_vectors, config_.msi_vectors);
  return n ? n : 1;
}

void Engine::SetVectorProcessor(uint16_t vector, unsigned cpu) {
  if (config_.vector_cpus.size() <= vector) {
    unsigned processors = kern::CurrentLoop() ? kern::CurrentLoop()->ProcessorCount() : 1;
    for (size_t v = config_.vector_cpus.size(); v <= vector; ++v)
      config_.vector_cpus.push_back(unsigned(v % processors));
  }
  config_.vector_cpus[vector] = cpu;
}

void Engine::Signal(uint16_t vector) {
  unsigned processors = kern::Loop().ProcessorCount();
  unsigned cpu = vector < config_.vector_cpus.size() ? config_.vector_cpus[vector] : vector;
  ++counters_.messages[vector];
  function_.SignalMessage(vector, cpu % processors);
}

void Engine::Notify(Cq& cq) {
  if (!cq.ien) return;
  switch (Mode()) {
    case IrqMode::kMsix: {
      uint16_t v = cq.iv;
      if (v >= config_.msix_vectors) return Note("CQ %u vector %u beyond the MSI-X table", cq.id, v);
      bool masked = (function_.ConfigRead(msix_cap_ + 2, 2) & 0x4000) || (msix_table_[v * 4 + 3] & 1);
      if (masked)
        msix_pending_[v] = true;
      else
        Signal(v);
      return;
    }
    case IrqMode::kMsi: {
      unsigned enabled = 1u << ((function_.ConfigRead(msi_cap_ + 2, 2) >> 4) & 7);
      uint16_t v = uint16_t(cq.iv & (enabled - 1));
      if (!(intms_ >> v & 1)) Signal(v);  // a masked vector is sent when INTMC unmasks it
      return;
    }
    case IrqMode::kIntx: UpdateIntx(); return;
  }
}

bool Engine::VectorHasWork(uint16_t vector) const {
  unsigned enabled = 1u << ((function_.ConfigRead(msi_cap_ + 2, 2) >> 4) & 7);
  for (const auto& [id, cq] : cqs_)
    if (cq->ien && (cq->iv & (enabled - 1)) == vector && cq->tail != cq->head) return true;
  return false;
}

void Engine::UpdateIntx() {
  bool level = false;
  if (Mode() == IrqMode::kIntx && Processing() && !(intms_ & 1))
    for (const auto& [id, cq] : cqs_)
      if (cq->ien && cq->tail != cq->head) level = true;
  bool before = function_.intx_asserted();
  function_.SetIntx(level);
  if (!before && function_.intx_asserted()) ++counters_.intx_assertions;
}

void Engine::DeliverPendingMsix() {
  if (Mode() != IrqMode::kMsix || (function_.ConfigRead(msix_cap_ + 2, 2) & 0x4000)) return;
  for (uint16_t v = 0; v < config_.msix_vectors; ++v)
    if (msix_pending_[v] && !(msix_table_[v * 4 + 3] & 1)) {
      msix_pending_[v] = false;
      Signal(v);
    }
}

uint64_t Engine::MsixRead(uint64_t offset, unsigned size) {
  uint64_t table_bytes = msix_table_.size() * 4, pba = RoundUp(table_bytes, 4096);
  auto dword = [&](uint64_t at) -> uint32_t {
    if (at < table_bytes) return msix_table_[at / 4];
    if (at >= pba && (at - pba) / 4 < (msix_pending_.size() + 31) / 32) {
      uint32_t bits = 0, first = uint32_t((at - pba) / 4 * 32);
      for (uint32_t b = 0; b < 32 && first + b < msix_pending_.size(); ++b)
        if (msix_pending_[first + b]) bits |= 1u << b;
      return bits;
    }
    return 0;
  };
  uint64_t base = offset & ~3ull;
  return Bytes(dword(base), offset + size > base + 4 ? dword(base + 4) : 0, offset - base, size);
}

void Engine::MsixWrite(uint64_t offset, unsigned size, uint64_t value) {
  if (offset % 4 || (size != 4 && size != 8)) return Note("%u-byte MSI-X table write at 0x%llx ignored", size,
                                                          (unsigned long long)offset);
  for (unsigned i = 0; i < size / 4; ++i) {
    uint64_t at = offset / 4 + i;
    if (at < msix_table_.size()) msix_table_[at] = uint32_t(value >> (32 * i));
  }
  DeliverPendingMsix();
}

}  // namespace dev::nvme_model
