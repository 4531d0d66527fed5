// Inside the AHCI model: the HBA state shared by its ports, and one port with its link, its
// command engine and the device behind it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ahci_regs.h"
#include "device_timers.h"
#include "devices/ahci_hba.h"
#include "sata_device.h"

namespace dev::ahci {

class Port;

// One PRD entry as the port read it.
struct PrdEntry {
  uint64_t address;
  uint32_t length;
  bool interrupt;
};

// What the ports need of the HBA.
// What every register access looks at comes first, together.
struct HbaState {
  AhciHba* function = nullptr;
  uint32_t cap = 0;
  uint32_t ghc = 0;
  uint32_t is = 0;
  uint32_t ccc_ctl = 0;
  bool resetting = false;  // GHC.HR in progress
  bool all_ones = false;
  uint32_t ports_interrupting = 0;     // ports whose PxIS & PxIE is not 0
  std::array<Port*, 32> port_table{};  // the ports below, for the register decoder
  DeviceTimers timers;
  AhciHbaConfig config;
  std::mt19937_64 rng;
  AhciCounters counters;
  // What each aligned dword of the ABAR reads, kept current wherever a register changes: the
  // ports keep their registers in it, the host control words follow UpdateInterrupts.
  AbarRegisters image{};
  std::vector<std::unique_ptr<Port>> ports;  // 32 entries; null where PI has no bit
  DeviceTimers::Handle reset_timer;

  HbaState(AhciHba* f, const AhciHbaConfig& c, kern::EventLoop* loop);
  const std::string& name() const { return function->name(); }
  bool has(uint32_t cap_bit) const { return cap & cap_bit; }
  // Sets IS from the ports and drives INTx: asserted while GHC.IE is set and IS is not 0.
  // Every change of GHC, IS or CCC_CTL ends here, so the image takes them here too.
  void UpdateInterrupts();
  // The image answers reads unless all-ones faults change what they return.
  void UpdateImageLive();
  // A port's interrupt cause appeared or went away.
  void PortInterrupting(unsigned port, bool on);
  // Every port's cause anew (after resets), then the line.
  void RefreshPorts();
  void StartReset();
  void FinishReset();
};

class Port {
 public:
  Port(HbaState& hba, unsigned index);

  // Power-on values; a device that is there starts training its link.
  void PowerOn();
  // GHC.HR: every field but PxCLB, PxFB and the HwInit bits back to reset values; the device
  // loses its queued work; the link drops until the reset ends.
  void HbaReset();
  void AfterHbaReset();

  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  // PxIS as software reads it: PRCS, PCS and UFS follow PxSERR.
  uint32_t interrupt_status() const;
  bool interrupting() const { return interrupt_status() & r_.ie; }
  // Tells the HBA when this port's interrupt cause changed; does nothing otherwise.
  void Signal();
  void Resync() { signalled_ = interrupting(); }
  bool signalled() const { return signalled_; }

  bool Insert(DiskStore* store, const SataDiskConfig& config);
  bool Reinsert();
  bool Remove();
  bool has_device() const { return device_ != nullptr; }
  SataDevice* device() { return device_.get(); }

  void SetNoLink(bool no_link);
  void SetEngineStuck(bool cr, bool fr);
  void HoldBusy(kern::Micros duration);
  void SetAllOnes(bool on) { all_ones_ = on; }
  bool all_ones() const { return all_ones_; }
  const SataDiskCounters& last_counters() const { return last_counters_; }

 private:
  enum class Link { kDown, kComReset, kTraining, kUp, kOffline };

  // Link.
  bool spun_up() const { return !hba_.has(cap::kSSS) || (r_.cmd & pcmd::kSUD); }
  void StartTraining();
  void LinkUp();
  void DropLink(bool reset_device);
  void SendSignature();
  void WriteSctl(uint32_t value);
  unsigned NegotiatedSpeed() const;
  // PxSSTS follows the link and the device: every change of link_, speed_, ipm_ or device_
  // publishes it before its function returns.
  uint32_t LinkStatus() const;
  void PublishLink() { r_.ssts = LinkStatus(); }
  // PxSERR changes only here: PxIS.PRCS, PCS and UFS follow it.
  void SetSerr(uint32_t value);

  // Engine.
  void WriteCmd(uint32_t value);
  void FollowEngine();
  bool CanIssue() const;
  void Pump();
  void Issue(unsigned slot);
  void DeviceControl(unsigned slot, const uint8_t* cfis);
  void FinishNonQueued(unsigned slot, uint64_t generation, AtaOutcome outcome, uint32_t bytes);
  void FinishQueued(AtaOutcome outcome, uint64_t generation, unsigned slot, uint32_t bytes);
  void CancelDeviceWork();
  // The disk's queue and media (devices/media.h): a command's answer comes when its data has
  // crossed the media and the port's link. Queued commands go by their tag.
  static constexpr uint64_t kQueuedCommand = 0x100;
  void Enqueue(uint64_t id, const AtaOutcome& o, uint64_t link_bytes);
  void Dispatch();
  void DropQueued();
  void Halt(uint32_t cause);
  void InterfaceError(const AtaOutcome& o);

  // Host memory.
  uint64_t CommandList() const;
  uint64_t FisArea() const;
  void PostFis(uint32_t offset, const uint8_t* fis, size_t length);
  void PostRegisterFis(const AtaOutcome& o, bool interrupt);
  void WriteByteCount(unsigned slot, uint32_t bytes);

  HbaState& hba_;
  unsigned index_;
  std::string name_;
  // Registers: this port's block of the HBA's image holds them as software reads them.
  PortRegisters& r_;
  bool all_ones_ = false;
  bool signalled_ = false;  // the cause the HBA knows of
  // Link.
  Link link_ = Link::kDown;
  unsigned speed_ = 0;
  uint32_t ipm_ = sstatus::kIpmActive;
  bool no_link_ = false;
  bool device_ready_ = false;  // the signature FIS came; commands may go
  kern::Micros busy_until_ = 0;
  // Engine.
  bool cr_stuck_ = false, fr_stuck_ = false;
  bool halted_ = false;
  bool executing_ = false;  // a non-queued command holds the device
  bool pumping_ = false;
  bool software_reset_ = false;
  uint32_t issued_ = 0;     // slots handed to the device whose PxCI bit is still set
  unsigned next_slot_ = 0;
  uint64_t generation_ = 0;  // bumped when ST is cleared: late answers clear no slot
  // Device.
  std::unique_ptr<SataDevice> device_;
  DiskStore* removed_store_ = nullptr;
  SataDiskConfig removed_config_;
  SataDiskCounters last_counters_;
  // Timed work: the answer of a command waits here until its time comes.
  struct Finish {
    AtaOutcome outcome;
    uint64_t generation = 0;
    unsigned slot = 0;
    uint32_t bytes = 0;
  };
  DeviceTimers::Handle cr_timer_, fr_timer_, link_timer_, signature_timer_, command_timer_, busy_timer_;
  std::array<DeviceTimers::Handle, 32> queued_timers_;
  Finish command_finish_;
  std::array<Finish, 32> queued_finish_;
  // The disk's timing (see SataDiskConfig), resolved when it was inserted or powered on.
  void Resolve();
  DiskQueue disk_;
  DeviceTimers::Handle dispatch_timer_;
  MediaLink wire_;  // the link's data path, half duplex: both ways in turn
  std::vector<PrdEntry> prds_;         // of the command being issued
  std::vector<uint8_t> prd_table_;
};

// Register accesses are defined here so that the HBA's decoder takes them in line: a driver
// writes several registers for each command (most reads are answered from the image).
inline uint32_t Port::interrupt_status() const { return r_.is; }

inline uint32_t Port::Read(uint32_t offset) {
  switch (offset) {
    case px::kClb: return r_.clb;
    case px::kClbu: return r_.clbu;
    case px::kFb: return r_.fb;
    case px::kFbu: return r_.fbu;
    case px::kIs: return (r_.is & ~pis::kFromSerr) | pis::FromSerr(r_.serr);  // anew: the image must agree
    case px::kIe: return r_.ie;
    case px::kCmd: return r_.cmd;
    case px::kTfd: return r_.tfd;
    case px::kSig: return r_.sig;
    case px::kSsts: return LinkStatus();
    case px::kSctl: return r_.sctl;
    case px::kSerr: return r_.serr;
    case px::kSact: return r_.sact;
    case px::kCi: return r_.ci;
    default: return 0;
  }
}

inline uint32_t Port::LinkStatus() const {
  switch (link_) {
    case Link::kUp: return sstatus::kDetUp | speed_ << 4 | ipm_ << 8;
    case Link::kComReset: case Link::kTraining: return device_ ? sstatus::kDetPresent : sstatus::kDetNone;
    case Link::kOffline: return sstatus::kDetOffline;
    case Link::kDown: break;
  }
  return sstatus::kDetNone;
}

inline void Port::SetSerr(uint32_t value) {
  r_.serr = value;
  r_.is = (r_.is & ~pis::kFromSerr) | pis::FromSerr(value);
}

inline void Port::Signal() {
  const bool on = interrupting();
  if (on == signalled_) return;
  signalled_ = on;
  hba_.PortInterrupting(index_, on);
}

inline void Port::Write(uint32_t offset, uint32_t value) {
  auto ignored = [this] { ++hba_.counters.ignored_writes; };
  const bool s64a = hba_.has(cap::kS64A);
  switch (offset) {
    case px::kClb: r_.clb = value & ~0x3FFu; break;
    case px::kClbu: s64a ? void(r_.clbu = value) : ignored(); break;
    case px::kFb: r_.fb = value & ~0xFFu; break;
    case px::kFbu: s64a ? void(r_.fbu = value) : ignored(); break;
    case px::kIs: r_.is &= ~(value & pis::kWriteClear); break;
    case px::kIe: r_.ie = value & pis::kEnableMask; break;
    case px::kCmd: WriteCmd(value); break;
    case px::kSctl: WriteSctl(value); break;
    case px::kSerr: SetSerr(r_.serr & ~(value & serr::kMask)); break;
    case px::kSact:
      if (!(r_.cmd & pcmd::kST)) return ignored();
      r_.sact |= value;
      break;
    case px::kCi:
      if (!(r_.cmd & pcmd::kST)) return ignored();
      r_.ci |= value;
      Pump();
      break;
    default: return ignored();  // PxTFD, PxSIG, PxSSTS, reserved and vendor offsets
  }
  Signal();
}

}  // namespace dev::ahci
