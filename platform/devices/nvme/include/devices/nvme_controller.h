// The emulated NVMe controller: a PCI function (class 01/08/02) with the controller registers in
// BAR0, the MSI-X table in BAR4, MSI and INTx, admin and I/O queues in host memory reached only
// through the DMA registry, and namespaces backed by disk stores. Timing (ready delay,
// completion latency, sanitize) runs on the server's event loop in virtual microseconds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/disk_store.h"
#include "devices/media.h"
#include "devices/pci.h"

namespace dev {

struct NvmeLbaFormat {
  uint32_t data_size = 512;
  uint16_t metadata_size = 0;  // metadata travels in a separate buffer (MPTR)
};

// One entry of the LBA range type list (Get Features 3).
struct NvmeLbaRange {
  uint8_t type = 0;        // 0 reserved, 1 filesystem, 2 RAID, 3 cache, 4 page or swap file
  uint8_t attributes = 1;  // bit 0: may be overwritten; bit 1: hidden from the host
  uint64_t first = 0;
  uint64_t count = 0;  // 0: to the end of the namespace
};

// A namespace; its media figures (FlashMedia) serve its reads, writes and flushes as `timed` says.
struct NvmeNamespaceConfig : FlashMedia {
  uint32_t nsid = 1;
  DiskStore* store = nullptr;
  std::vector<NvmeLbaFormat> formats;  // empty: one format of the store's sector size
  uint8_t format = 0;                  // index of the formatted one (FLBAS)
  bool has_ranges = false;             // false: Get Features 3 answers Invalid Field
  std::vector<NvmeLbaRange> ranges;
  // Service: reads, writes and flushes of the namespace are worked on `concurrency` at a time,
  // each for `service_us` (unset: the controller's latency) plus the disk store's latency.
  // Timed (what a description gives unless its server line asks for fast disks): unless
  // `service_us` is set, a read takes `read_us` and a write `write_us` (into the device's cache);
  // what reaches the medium (reads, writes past the cache, flushes of what it held) moves at
  // `media_mbs`, and all data crosses the controller's link.
  bool timed = false;
};

struct NvmeConfig {
  // Register file.
  uint64_t bar_size = 0x4000;
  uint16_t mqes = 1023;  // 0-based maximum queue entries
  bool cqr = true;       // queues must be physically contiguous
  uint8_t timeout = 20;  // CAP.TO, 500 ms units
  uint8_t dstrd = 0;     // doorbell stride 4 << DSTRD
  uint8_t mpsmin = 0, mpsmax = 0;
  uint32_t version = 0x00010300;
  // Identify controller.
  std::string serial = "EMUNVME0001", model = "Emulated NVMe Controller", firmware = "1.0";
  uint8_t rab = 0;
  uint8_t mdts = 5;  // 2^MDTS minimum pages; 0: no limit
  uint32_t nn = 0;   // 0: the highest namespace id configured
  bool vwc = true;   // a volatile write cache (the disk stores' caches are switched on)
  uint16_t fuses = 0;
  uint8_t lpa = 1;        // bit 0: SMART log per namespace
  uint32_t sanicap = 1;   // bit 0 crypto erase, bit 1 block erase, bit 2 overwrite
  uint8_t fna = 4;        // bit 0 format all, bit 1 erase all, bit 2 crypto erase
  uint8_t aerl = 3;       // 0-based asynchronous event requests held
  uint8_t elpe = 15;      // 0-based error log entries
  uint16_t cntlid = 1;
  // Queues and interrupts.
  uint16_t max_io_queues = 64;  // Number of Queues grants at most this many of each kind
  uint16_t msix_vectors = 16;   // MSI-X table size; 0: no MSI-X capability
  uint8_t msi_vectors = 1;      // MSI messages capable (1, 2, 4 .. 32); 0: no MSI capability
  std::vector<unsigned> vector_cpus;  // target processor per vector; missing: vector mod processors
  // Timing, in virtual microseconds.
  uint64_t ready_us = 1000;     // CC.EN 0 -> 1 until CSTS.RDY
  uint64_t disable_us = 500;    // CC.EN 1 -> 0 until RDY clears
  uint64_t shutdown_us = 1000;  // CC.SHN until CSTS.SHST complete
  uint64_t latency_us = 5;      // every command, on top of the disk store's latency (see service_us)
  uint64_t link_mbs = 3500;     // the PCIe link each way (Gen3 x4), for timed namespaces
  uint64_t jitter_us = 0;       // seeded extra latency per command: completions leave submission order
  uint64_t sanitize_us = 2'000'000;
  uint32_t sanitize_estimate_s = 2;  // crypto-erase estimate in the sanitize log; 0xFFFFFFFF: none
  bool sanitize_fails = false;       // a sanitize ends with SSTAT 3
  uint8_t critical_warning = 0;
  bool inactive_nsid_invalid = false;  // Identify of an inactive NSID: SC 0x0B instead of zeroes
  std::vector<NvmeNamespaceConfig> namespaces;
};

// A fault on commands. Fields left at their defaults match every command.
enum class NvmeFaultAction {
  kStatus,     // complete with sct/sc/dnr without doing the command
  kDelay,      // do it, complete delay_us later
  kDrop,       // do it, never post a completion
  kBogusCid,   // post the completion with CID = value
  kBogusSqid,  // post the completion with SQID = value
};
struct NvmeCommandFault {
  static constexpr int kAnyQueue = -1, kAnyIoQueue = -2;
  int queue = kAnyQueue;  // submission queue id; 0 is the admin queue
  int opcode = -1;
  int64_t lba = -1;  // I/O commands whose range covers this LBA
  int cid = -1;
  uint32_t skip = 0;   // let this many matching commands pass first
  uint32_t count = 1;  // then hit this many (0: every one)
  NvmeFaultAction action = NvmeFaultAction::kStatus;
  uint8_t sct = 0, sc = 0;
  bool dnr = false;
  uint64_t delay_us = 0;
  uint16_t value = 0;
};

struct NvmeQueueCounters {
  uint64_t commands = 0, completions = 0, doorbells = 0;
};
struct NvmeCounters {
  std::map<uint8_t, uint64_t> admin_commands, io_commands;  // by opcode
  uint64_t bytes_read = 0, bytes_written = 0;               // host data moved by Read and Write
  uint64_t doorbells = 0, bad_doorbells = 0;
  std::map<uint16_t, uint64_t> messages;  // MSI or MSI-X messages sent, by vector
  uint64_t intx_assertions = 0;
  uint64_t enables = 0, resets = 0;  // CC.EN 0 -> 1 and 1 -> 0
  uint64_t dropped = 0;              // commands dropped by a reset without a completion
  std::map<uint16_t, NvmeQueueCounters> sq, cq;  // by queue id
};

namespace nvme_model {
class Engine;
}

class NvmeController : public PciFunction {
 public:
  static constexpr unsigned kRegisterBar = 0, kMsixBar = 4;
  NvmeController(std::string name, const PciIds& ids, NvmeConfig config);
  ~NvmeController() override;

  const NvmeConfig& config() const;

  // Fault injection.
  void AddFault(const NvmeCommandFault& fault);
  void ClearFaults();
  void SetReadyStuck(bool never_set);     // CC.EN 0 -> 1 never sets RDY
  void SetDisableStuck(bool never_clears);  // CC.EN 1 -> 0 never clears RDY
  void SetFatal();                        // CSTS.CFS now; the next controller reset clears it
  void SetCriticalWarning(uint8_t bits);
  void SetVectorProcessor(uint16_t vector, unsigned cpu);

  // What tests read.
  NvmeCounters counters() const;
  // Host actions the standard leaves undefined (or that a driver must not do), as they happened.
  const std::vector<std::string>& notes() const;
  size_t outstanding() const;  // commands fetched whose completion is not posted yet
  bool sanitizing() const;

  void Reset() override;
  void PowerCut() override;

 protected:
  uint64_t OnRead(unsigned bar, uint64_t offset, unsigned size) override;
  void OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
  void OnConfigWrite(unsigned offset, unsigned size) override;
  bool ConfigWritable(unsigned offset) const override;

 private:
  std::unique_ptr<nvme_model::Engine> engine_;
};

// Description keys of the emulated server. Values are numbers unless said otherwise.
using NvmeKeys = std::map<std::string, std::string>;
const std::vector<std::string>& NvmeControllerKeys();
const std::vector<std::string>& NvmeNamespaceKeys();
// Apply the keys to a configuration; returns "" or what is wrong.
std::string NvmeApplyControllerKeys(const NvmeKeys& keys, NvmeConfig* config);
std::string NvmeApplyNamespaceKeys(const NvmeKeys& keys, uint32_t sector_size, NvmeNamespaceConfig* ns);
// A namespace id the controller cannot hold (0, or above an NN given by the keys).
std::string NvmeCheckNamespaceId(const NvmeKeys& controller_keys, uint32_t nsid);

}  // namespace dev
