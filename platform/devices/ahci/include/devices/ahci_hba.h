// The emulated AHCI host bus adapter with SATA disks and ATAPI devices behind its ports.
//
// The model answers the AHCI 1.3 register set in BAR 5, walks command lists, command tables and
// PRD tables in host memory (only through the DMA registry, so a stray address fails the test as
// wild DMA), posts received FISes, raises INTx while GHC.IE is set and IS is not zero, and runs
// the ATA commands a storage driver sends against the disks' stores. All of its timing (engine
// start and stop, COMRESET and link-up, spin-up, HBA reset, command latency, NCQ completion
// order) runs on the server's virtual clock; a register access first brings the model up to the
// current time, so a driver that polls while the clock moves sees the device progress.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/disk_store.h"
#include "devices/media.h"
#include "devices/pci.h"
#include "kernel/loop.h"

namespace dev {

// A delay that never ends: an HBA reset that never clears, an engine that never follows.
constexpr kern::Micros kAhciNever = ~0ull;

// CAP bits the HBA has by default besides NP, NCS and ISS: S64A (physical addresses are process
// addresses), SNCQ, SALP, SAL, SCLO, SSC and PSC.
constexpr uint32_t kAhciDefaultCapFlags = 0xC7006000;

struct AhciHbaConfig {
  unsigned ports = 8;               // CAP.NP + 1
  uint32_t implemented = 0;         // PI; 0: the first `ports` ports
  uint32_t cap_flags = kAhciDefaultCapFlags;
  unsigned speed = 3;               // CAP.ISS: 1 Gen1, 2 Gen2, 3 Gen3
  uint32_t external_ports = 0;      // ports whose PxCMD.ESP is set
  kern::Micros reset_delay = 500;   // GHC.HR clears itself after this
  kern::Micros engine_delay = 20;   // PxCMD.CR follows ST and FR follows FRE after this
  kern::Micros link_up = 2000;      // COMRESET released (or device plugged) until PhyRdy
  kern::Micros spin_up = 10000;     // PhyRdy until the signature FIS; BSY meanwhile
  kern::Micros command_latency = 20;  // a command's service time, unless its disk sets its own
  kern::Micros ncq_jitter = 50;     // not 0: a disk that does not position takes its queue in a seeded order
  uint64_t seed = 1;                // of the completion order
  std::map<unsigned, uint8_t> config_bytes;  // configuration space bytes (past the header)
};

// A disk on a port; its media figures (DiskMedia) serve its commands as `timed` says.
struct SataDiskConfig : DiskMedia {
  std::string model = "Emulated SATA Disk";
  std::string serial = "EMU00000000000000001";
  std::string firmware = "1.00";
  std::string new_firmware;  // revision after DOWNLOAD MICROCODE ("": unchanged)
  bool atapi = false;        // a packet device (READ(10) in 2048-byte blocks of a 512-byte store)
  bool lba48 = true;
  bool ncq = true;
  unsigned queue_depth = 32;
  bool write_cache = true;   // supported, and on at power-on
  bool smart = true;
  bool gpl = true;           // general purpose logging (READ LOG EXT)
  bool self_test_log = true;  // the SMART self-test log is kept (and listed in the log directory)
  bool trim = false;
  bool oem_qualified = false;  // READ LOG EXT 99h starts "w0"
  bool smart_tripped = false;
  unsigned speed = 3;        // the device's fastest link generation
  // Service: commands beyond the disk's concurrency wait in its queue, so its IOPS is bounded.
  // Untimed (this struct's default, the fast disk of the test rigs): that is all a command
  // costs (concurrency 4 for a solid-state disk, else 1; service the HBA's command latency).
  // Timed (what a description gives unless its server line asks for fast disks): every
  // command's data also crosses the port's link in turn at the negotiated speed (150, 300 or
  // 600 MB/s), and the media move it at `media_mbs`; a rotating disk (`rotation` > 1) first
  // seeks and waits for the sector unless the command goes on where the last one ended, and
  // takes its queued commands nearest first; a solid-state disk (concurrency 8, service 80 us)
  // has no positioning.
  bool timed = false;
  uint8_t form_factor = 2;   // IDENTIFY word 168
  std::map<unsigned, uint16_t> identify;  // IDENTIFY words replaced last
};

// ATA-level faults of one port's device, beside the disk store's own (medium errors, failure,
// latency, hangs). A fault hits the commands it matches, `times` times (0: until cleared).
enum class AtaFaultKind {
  kMediumError,    // the command fails with ERR.UNC at the first LBA in range
  kWriteError,     // a write fails with ERR.ABRT
  kCrcError,       // ERR.ICRC|ABRT, PxSERR.DIAG.C and H, PxIS.IFS (fatal) or INFS
  kNcqError,       // the queued command with `tag` fails; the device aborts the others
  kLogFails,       // READ LOG EXT of `log` aborts
  kNeverComplete,  // the device takes the command and never answers
  kAbort,          // the command aborts (SMART aborting, microcode download failing ...)
};

struct AtaFault {
  AtaFaultKind kind = AtaFaultKind::kAbort;
  uint8_t opcode = 0;  // 0: any command the kind applies to
  uint64_t first_lba = 0, lba_count = ~0ull;  // for data commands: only those touching this range
  uint8_t tag = 0;     // kNcqError
  uint8_t log = 0x10;  // kLogFails
  uint8_t error = 0;   // error register to report (0: the kind's own)
  bool fatal = false;  // kCrcError: IFS, the port stops; otherwise INFS
  uint32_t times = 1;
};

struct SataDiskCounters {
  std::array<uint64_t, 256> commands{};  // by ATA opcode
  uint64_t bytes_read = 0;     // moved into host memory
  uint64_t bytes_written = 0;  // taken from host memory
  uint64_t comresets = 0;
  uint64_t queued_errors = 0;
  uint64_t microcode_downloads = 0;
  std::vector<uint8_t> last_microcode;  // the image of the last DOWNLOAD MICROCODE
  // The last SMART command the disk took: its feature, count and LBA low.
  struct {
    uint8_t features = 0, count = 0, lba_low = 0;
  } last_smart;
};

struct AhciCounters {
  std::array<uint64_t, 256> commands{};  // all ports, by ATA opcode
  uint64_t bytes_read = 0, bytes_written = 0;
  uint64_t comresets = 0;
  uint64_t hba_resets = 0;
  uint64_t interrupts = 0;          // INTx assertions
  uint64_t spurious_interrupts = 0;
  uint64_t ignored_writes = 0;      // to read-only or reserved registers
};

class AhciHba : public PciFunction {
 public:
  // Powers on at the current virtual time of the current loop. Default ids: class 01/06/01.
  AhciHba(std::string name, const PciIds& ids, const AhciHbaConfig& config = {});
  ~AhciHba() override;

  const AhciHbaConfig& config() const;
  unsigned port_count() const;

  // Hot plug. A disk inserted before the first register access is present at power-on. The
  // store must outlive its time in the port; removal drops what its volatile cache held.
  // Return false for a port the HBA does not implement or one that is occupied (or empty).
  bool InsertDisk(unsigned port, DiskStore* store, const SataDiskConfig& config);
  bool InsertDisk(unsigned port);  // the disk removed from this port last
  bool RemoveDisk(unsigned port);
  bool HasDisk(unsigned port) const;

  // Faults.
  void InjectFault(unsigned port, const AtaFault& fault);
  void ClearFaults(unsigned port);
  void SetNoLink(unsigned port, bool no_link);      // PhyRdy never comes: PxSSTS.DET stays 1
  void SetEngineStuck(unsigned port, bool cr, bool fr);  // CR or FR keep their value
  void HoldBusy(unsigned port, kern::Micros duration);   // the device shows BSY for this long
  void SetSmartTripped(unsigned port, bool tripped);
  void SetAllOnes(bool on);                       // every register read returns all ones
  void SetPortAllOnes(unsigned port, bool on);
  void RaiseSpuriousInterrupt();                  // INTx pulses with IS zero

  AhciCounters counters() const;
  SataDiskCounters disk_counters(unsigned port) const;

  // Power-on reset: registers to their reset values, devices powered up with their settings
  // back to defaults, links trained anew.
  void Reset() override;
  void Stop() override;
  void PowerCut() override;

  struct Impl;

 protected:
  uint64_t OnRead(unsigned bar, uint64_t offset, unsigned size) override;
  void OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
  void OnConfigWrite(unsigned offset, unsigned size) override;

 private:
  // Every access that is not one aligned dword of the ABAR, or that finds a device action due.
  uint64_t ReadAny(unsigned bar, uint64_t offset, unsigned size);
  void WriteAny(unsigned bar, uint64_t offset, unsigned size, uint64_t value);
  std::unique_ptr<Impl> impl_;
};

// Description keys of the server's "ahci" controllers and "sata" disks. The parsers return ""
// or an error text that names the key.
const std::vector<std::string>& AhciControllerKeys();
const std::vector<std::string>& SataDiskKeys();
std::string ParseAhciControllerKeys(const std::map<std::string, std::string>& keys, AhciHbaConfig* out);
// The ports an HBA of this configuration implements (PI).
uint32_t AhciImplementedPorts(const AhciHbaConfig& config);
std::string ParseSataDiskKeys(const std::map<std::string, std::string>& keys, uint32_t sector_size, uint64_t sectors,
                              SataDiskConfig* out);

}  // namespace dev
