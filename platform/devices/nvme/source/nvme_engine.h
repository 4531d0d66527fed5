// The controller's state and behaviour behind NvmeController: registers, queues, commands,
// interrupts, faults.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/nvme_controller.h"
#include "kernel/loop.h"
#include "nvme_defs.h"

namespace dev::nvme_model {

struct Command {
  uint8_t opcode = 0, fuse = 0, psdt = 0;
  uint16_t cid = 0;
  uint32_t nsid = 0;
  uint64_t mptr = 0, prp1 = 0, prp2 = 0;
  uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
};

// What a command produced.
struct Outcome {
  uint16_t status = 0;  // status half-word without the phase bit
  uint32_t dw0 = 0;
  uint64_t extra_us = 0;   // on top of the controller latency
  bool no_completion = false;  // held (asynchronous events) or hung
  // A media error's first failing LBA, which the error log names; else the command's start.
  bool has_error_lba = false;
  uint64_t error_lba = 0;
  // For a timed namespace: bytes over the link, bytes to or from the medium (a write the cache
  // took moves none), and whether they went to the host.
  uint64_t link_bytes = 0, media_bytes = 0;
  bool to_host = false;
};

// A host memory ring: contiguous, or pages listed at creation.
struct Ring {
  uint32_t size = 0;  // entries
  uint64_t base = 0;
  std::vector<uint64_t> pages;  // non-contiguous rings
  uint64_t Slot(uint32_t index, unsigned entry_bytes, uint64_t page_size) const;
};

struct Sq {
  uint16_t id = 0, cqid = 0;
  Ring ring;
  uint32_t head = 0, tail = 0;
  bool fetch_pending = false;
};

struct Cqe {
  uint32_t dw0 = 0;
  uint16_t sqid = 0, cid = 0, status = 0;
  uint16_t sqhd = 0;  // the head when the queue is gone by posting time
};

struct Cq {
  uint16_t id = 0;
  Ring ring;
  bool ien = true;
  uint16_t iv = 0;
  uint32_t tail = 0, head = 0;  // controller's producer index, host's consumer index
  bool phase = true;
  std::deque<Cqe> backlog;  // ready completions waiting for room
};

struct InFlight {
  uint16_t cqid = 0, real_sqid = 0;
  Cqe cqe;
  bool aer = false;
};

struct Segment {
  uint64_t address;
  uint32_t length;
};

struct FaultSlot {
  NvmeCommandFault fault;
  uint32_t seen = 0, hits = 0;
};

struct ErrorEntry {
  uint64_t count = 0;
  uint16_t sqid = 0, cid = 0, status = 0;
  uint64_t lba = 0;
  uint32_t nsid = 0;
};

struct NamespaceStats {
  uint64_t read_commands = 0, write_commands = 0, units_read = 0, units_written = 0;  // units: 512 bytes
};

// Size of BAR4, which holds the MSI-X table and its pending bits.
uint64_t MsixBarSize(uint16_t vectors);

class Engine {
 public:
  Engine(PciFunction& function, NvmeConfig config);
  ~Engine();

  const NvmeConfig& config() const { return config_; }
  uint64_t RegisterRead(uint64_t offset, unsigned size);
  void RegisterWrite(uint64_t offset, unsigned size, uint64_t value);
  uint64_t MsixRead(uint64_t offset, unsigned size);
  void MsixWrite(uint64_t offset, unsigned size, uint64_t value);
  void ConfigChanged(unsigned offset, unsigned size);
  bool ConfigWritable(unsigned offset, bool* handled) const;
  void PowerOnReset();

  void AddFault(const NvmeCommandFault& fault) { faults_.push_back({fault}); }
  void ClearFaults() { faults_.clear(); }
  void SetReadyStuck(bool v) { ready_stuck_ = v; }
  void SetDisableStuck(bool v) { disable_stuck_ = v; }
  void SetFatal() { cfs_ = true; }
  void SetCriticalWarning(uint8_t bits) { config_.critical_warning = bits; }
  void SetVectorProcessor(uint16_t vector, unsigned cpu);
  const NvmeCounters& counters() const { return counters_; }
  const std::vector<std::string>& notes() const { return notes_; }
  size_t outstanding() const { return inflight_.size(); }
  bool sanitizing() const { return sanitize_status_ == nvme_defs::kSstatRunning; }

 private:
  enum class Phase { kDisabled, kEnabling, kReady, kDisabling };
  enum class IrqMode { kIntx, kMsi, kMsix };

  // Registers and controller state (nvme_engine.cpp).
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void UpdatePhase();
  uint32_t RegisterDword(uint32_t offset);
  void WriteDword(uint32_t offset, uint32_t value);
  void WriteCc(uint32_t value);
  void Enable();
  void ControllerReset();
  void Doorbell(uint64_t offset, uint64_t value);
  void Fatal(const std::string& why);
  uint64_t PageSize() const { return 4096ull << ((cc_ >> nvme_defs::kCcMpsShift) & 0xF); }
  uint32_t Stride() const { return 4u << config_.dstrd; }
  bool Processing() const;
  // Device work on the loop; it does nothing once the controller is gone. Small closures stay
  // inside the event.
  template <class F>
  void ScheduleDevice(kern::Micros delay, F fn, const char* name) {
    kern::Loop().ScheduleDevice(
        delay,
        [alive = std::weak_ptr<int>(life_), fn = std::move(fn)]() mutable {
          if (!alive.expired()) fn();
        },
        name, device_cpu_);
  }
  bool Reachable(uint64_t address, uint64_t length, const char* what);

  // Queues and completions.
  void ScheduleFetch(Sq& sq);
  void Fetch(uint16_t sqid);
  void Execute(Sq& sq, const Command& cmd);
  FaultSlot* MatchFault(uint16_t sqid, const Command& cmd);
  void Complete(uint64_t id);
  void Post(Cq& cq, const Cqe& cqe);
  void Drain(Cq& cq);
  Sq* FindSq(uint16_t id);
  Cq* FindCq(uint16_t id);
  void AbortQueue(uint16_t sqid);
  void RecordError(uint16_t sqid, const Command& cmd, const Outcome& out);
  // Books a media command of a namespace on its first server to come free: when it is done.
  kern::Micros Serve(const NvmeNamespaceConfig& ns, uint8_t opcode, const Outcome& out);

  // Interrupts.
  IrqMode Mode() const;
  uint16_t VectorCount() const;
  void Notify(Cq& cq);
  void Signal(uint16_t vector);
  void UpdateIntx();
  bool VectorHasWork(uint16_t vector) const;
  void DeliverPendingMsix();
  void BuildCapabilities();

  // Admin commands (nvme_admin.cpp).
  Outcome Admin(const Command& cmd);
  Outcome Identify(const Command& cmd);
  Outcome GetFeatures(const Command& cmd);
  Outcome SetFeatures(const Command& cmd);
  Outcome CreateCq(const Command& cmd);
  Outcome CreateSq(const Command& cmd);
  Outcome DeleteCq(const Command& cmd);
  Outcome DeleteSq(const Command& cmd);
  Outcome GetLogPage(const Command& cmd);
  Outcome FormatNvm(const Command& cmd);
  Outcome Sanitize(const Command& cmd);
  bool MapRing(const Command& cmd, uint32_t entries, unsigned entry_bytes, Ring* ring, Outcome* fail);
  void SanitizeDone();
  std::vector<uint8_t> SmartLog(const NvmeNamespaceConfig* ns) const;
  std::vector<uint8_t> SanitizeLog() const;
  std::vector<uint8_t> ErrorLog() const;

  // I/O commands and data transfer (nvme_io.cpp).
  Outcome Io(const Command& cmd);
  Outcome ReadWrite(const Command& cmd, NvmeNamespaceConfig& ns, bool write);
  Outcome Flush(const Command& cmd);
  uint16_t BuildPrps(uint64_t prp1, uint64_t prp2, uint64_t length, std::vector<Segment>* out);
  uint16_t ToHost(const Command& cmd, const void* data, uint64_t length);
  uint16_t FromHost(const Command& cmd, void* data, uint64_t length);
  uint64_t MaxTransfer() const;
  NvmeNamespaceConfig* ActiveNamespace(uint32_t nsid);
  uint32_t NamespaceCount() const;
  uint16_t MediaBlocked() const;
  void Erase(NvmeNamespaceConfig& ns);

  PciFunction& function_;
  NvmeConfig config_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  // Register file.
  uint32_t cc_ = 0, aqa_ = 0, intms_ = 0;
  uint64_t asq_ = 0, acq_ = 0;
  Phase phase_ = Phase::kDisabled;
  kern::Micros phase_until_ = 0;
  uint32_t shst_ = nvme_defs::kShstNormal;
  kern::Micros shutdown_until_ = 0;
  bool cfs_ = false, ready_stuck_ = false, disable_stuck_ = false;
  unsigned device_cpu_ = 0;

  // Queues.
  std::map<uint16_t, std::unique_ptr<Sq>> sqs_;
  std::map<uint16_t, std::unique_ptr<Cq>> cqs_;
  std::map<uint64_t, InFlight> inflight_;
  uint64_t next_inflight_ = 1;
  std::map<uint32_t, FlashTiming> timing_;  // by NSID
  std::array<MediaLink, 2> links_{};        // the link to the host and from it
  std::vector<uint8_t> scratch_;

  // Features.
  uint32_t arbitration_ = 0, coalescing_ = 0;
  bool queues_granted_ = false;
  uint16_t granted_sq_ = 0, granted_cq_ = 0;  // 0-based

  // Logs, sanitize.
  std::vector<ErrorEntry> errors_;
  uint64_t error_count_ = 0;
  std::map<uint32_t, NamespaceStats> ns_stats_;
  uint16_t sanitize_status_ = nvme_defs::kSstatNever;
  bool sanitize_restricted_failure_ = false, global_erased_ = false;
  uint32_t sanitize_cdw10_ = 0;
  kern::Micros sanitize_start_ = 0;

  // Interrupts: capability offsets in configuration space.
  unsigned msi_cap_ = 0, msix_cap_ = 0;
  std::vector<uint32_t> msix_table_;  // 4 dwords per vector
  std::vector<bool> msix_pending_;
  bool intx_level_ = false;

  std::vector<FaultSlot> faults_;
  NvmeCounters counters_;
  std::vector<std::string> notes_;
};

inline Outcome Fail(uint8_t sct, uint8_t code, bool dnr = false) {
  Outcome o;
  o.status = nvme_defs::Status(sct, code, dnr);
  return o;
}

inline unsigned Log2(uint32_t v) {
  unsigned n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// Little-endian field helpers for host structures.
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v)), Put16(p + 2, uint16_t(v >> 16)); }
inline void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v)), Put32(p + 4, uint32_t(v >> 32)); }
inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t(Get32(p + 4)) << 32; }

}  // namespace dev::nvme_model
