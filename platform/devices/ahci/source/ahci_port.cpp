// One AHCI port: its registers, the link (COMRESET, PhyRdy, signature), the command engine
// (ST/CR, FRE/FR, slot issue from PxCI, queued commands through PxSACT and Set Device Bits
// FISes), received-FIS posting and error stops.
#include <algorithm>
#include <cstring>

#include "ahci_model.h"
#include "devices/dma.h"

namespace dev::ahci {
namespace {

// Simulates one SATA port from register write to interrupt. Writes to PxCI, PxCMD or PxSCTL lead
// to Pump, which picks a slot; Issue reads the command from host memory and runs it on the device
// at once. The outcome then waits in the disk queue until a timer calls FinishNonQueued or
// FinishQueued, which post FISes, update the slot's registers and raise interrupt bits. Ordinary
// commands need a trained link and a received signature first. These paths share the register
// block, issued_, halted_ and generation_. Timer callbacks that can change PxIS end in Signal,
// since no register write follows to do it.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

using Prd = PrdEntry;

// Moves a command's data through its PRD table, only into registered DMA memory.
class PrdTransfer : public Transfer {
 public:
  PrdTransfer(const std::string& device, const std::vector<Prd>& prds) : device_(device), prds_(prds) {
    for (const auto& p : prds_) capacity_ += p.length;
  }
  uint64_t capacity() const override { return capacity_; }
  bool ToHost(const uint8_t* data, size_t length) override {
    return Move(const_cast<uint8_t*>(data), length, true);
  }
  bool FromHost(uint8_t* data, size_t length) override { return Move(data, length, false); }
  uint8_t* InPlace(size_t length) override {
    // A direct pointer is given when the whole length fits in the rest of the current PRD. With
    // 512 bytes left, a request for 1024 gets null and has to go through ToHost or FromHost. Data
    // moved in place is accounted for through Moved.
    if (index_ >= prds_.size() || length > prds_[index_].length - offset_) return nullptr;
    const uint64_t at = prds_[index_].address + offset_;
    return DmaIsRegistered(at, length) ? reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(at)) : nullptr;
  }
  void Moved(size_t length, bool to_host) override { Advance(length, to_host); }
  bool broken() const override { return overflow_ || dma_failed_; }
  bool overflow() const { return overflow_; }
  bool dma_failed() const { return dma_failed_; }
  bool interrupt_hit() const { return interrupt_hit_; }
  uint64_t moved() const { return to_host_ + from_host_; }
  uint64_t to_host() const { return to_host_; }
  uint64_t from_host() const { return from_host_; }

 private:
  // Splits the data at PRD borders: 1024 bytes over PRDs of 512 and 4096 take two passes and leave
  // offset_ at 512 in the second. Bytes moved before a failure stay counted, and Issue reports
  // that count on overflow.
  bool Move(uint8_t* data, size_t length, bool to_host) {
    while (length) {
      if (index_ >= prds_.size()) {
        overflow_ = true;  // nothing goes past the last PRD
        return false;
      }
      const Prd& p = prds_[index_];
      size_t n = std::min<size_t>(length, p.length - offset_);
      bool ok = to_host ? DmaWrite(device_, p.address + offset_, data, n) : DmaRead(device_, p.address + offset_, data, n);
      if (!ok) {
        dma_failed_ = true;
        return false;
      }
      Advance(n, to_host);
      data += n, length -= n;
    }
    return true;
  }

  // Accounts for n bytes moved within the current PRD.
  void Advance(size_t n, bool to_host) {
    const Prd& p = prds_[index_];
    (to_host ? to_host_ : from_host_) += n;
    offset_ += static_cast<uint32_t>(n);
    // n must not exceed what is left in the PRD, or this equality would miss its end. The PRD's
    // interrupt flag counts once its last byte has moved.
    if (offset_ == p.length) {
      if (p.interrupt) interrupt_hit_ = true;
      ++index_, offset_ = 0;
    }
  }

  // References, not copies: the name and the PRD vector have to outlive the transfer, and the
  // vector must not be resized during it.
  const std::string& device_;
  const std::vector<Prd>& prds_;
  uint64_t capacity_ = 0;
  size_t index_ = 0;
  uint32_t offset_ = 0;
  uint64_t to_host_ = 0, from_host_ = 0;
  bool overflow_ = false, dma_failed_ = false, interrupt_hit_ = false;
};

}  // namespace

Port::Port(HbaState& hba, unsigned index)
    : hba_(hba),
      index_(index),
      name_(hba.name() + " port " + std::to_string(index)),
      r_(hba.image.ports[index]) {
  r_.tfd = 0x7F, r_.sig = ~0u;
}

// ---- Life cycle ------------------------------------------------------------------------------

void Port::PowerOn() {
  // Timers go first, so that no answer meant for the old device reaches the one built below.
  CancelDeviceWork();
  for (auto* t : {&cr_timer_, &fr_timer_, &link_timer_, &signature_timer_, &busy_timer_}) hba_.timers.Cancel(t);
  r_.clb = r_.clbu = r_.fb = r_.fbu = r_.is = r_.ie = 0;
  r_.cmd = pcmd::kPOD | (hba_.has(cap::kSSS) ? 0 : pcmd::kSUD) |
           ((hba_.config.external_ports >> index_) & 1 ? pcmd::kESP : 0);
  r_.tfd = 0x7F, r_.sig = ~0u, r_.sctl = r_.sact = r_.ci = 0;
  SetSerr(0);
  link_ = Link::kDown, speed_ = 0, ipm_ = sstatus::kIpmActive;
  device_ready_ = halted_ = executing_ = software_reset_ = false;
  issued_ = 0, next_slot_ = 0, busy_until_ = 0;
  ++generation_;
  // The new device is built before the old one is destroyed, so store and config can still be read
  // from the old one.
  if (device_) device_ = std::make_unique<SataDevice>(device_->store(), device_->config());  // power cycle
  Resolve();
  if (spun_up()) StartTraining();
  PublishLink();
}

// Unlike PowerOn, this keeps the device object, the list addresses and any HoldBusy period, and
// leaves training to AfterHbaReset. ipm_ needs no reset here because LinkUp sets it.
void Port::HbaReset() {
  CancelDeviceWork();
  for (auto* t : {&cr_timer_, &fr_timer_, &link_timer_, &signature_timer_}) hba_.timers.Cancel(t);
  if (device_) device_->LinkReset();
  r_.is = r_.ie = 0;
  r_.cmd = pcmd::kPOD | (hba_.has(cap::kSSS) ? 0 : pcmd::kSUD) | (r_.cmd & pcmd::kESP);
  r_.tfd = 0x7F, r_.sig = ~0u, r_.sctl = r_.sact = r_.ci = 0;
  SetSerr(0);
  link_ = Link::kDown, speed_ = 0;
  device_ready_ = halted_ = executing_ = software_reset_ = false;
  issued_ = 0, next_slot_ = 0;
  ++generation_;
  PublishLink();
}

// With staggered spin-up, HbaReset cleared SUD, so the port stays down until software sets it and
// WriteCmd starts the training.
void Port::AfterHbaReset() {
  // Without staggered spin-up the reset ends in a COMRESET on every port.
  if (!spun_up() || !device_) return;
  ++hba_.counters.comresets, ++device_->counters().comresets;
  StartTraining();
}

bool Port::Insert(DiskStore* store, const SataDiskConfig& config) {
  if (device_ || !store) return false;
  if (config.atapi && (store->sector_size() != 512 || store->sectors() % (scsi::kBlock / 512))) return false;
  store->SetPresent(true);
  device_ = std::make_unique<SataDevice>(store, config);
  Resolve();
  // In the other cases training starts elsewhere: WriteSctl does it when DET returns to 0,
  // WriteCmd when SUD is set, and AfterHbaReset at the end of an HBA reset.
  if (link_ == Link::kDown && spun_up() && !hba_.resetting) StartTraining();
  PublishLink();
  return true;
}

// Uses the store and config that Remove kept. The port does not own the store, so it has to
// outlive the time the disk is out.
bool Port::Reinsert() {
  if (device_ || !removed_store_) return false;
  return Insert(removed_store_, removed_config_);
}

bool Port::Remove() {
  if (!device_) return false;
  DropLink(false);
  CancelDeviceWork();
  // Store, config and counters are taken before device_.reset(), since they are read through the
  // device.
  removed_store_ = device_->store();
  removed_config_ = device_->config();
  last_counters_ = device_->counters();
  removed_store_->SetPresent(false);
  device_.reset();
  Resolve();
  if (link_ != Link::kComReset && link_ != Link::kOffline) link_ = Link::kDown;
  PublishLink();
  Signal();
  return true;
}

// ---- Faults ----------------------------------------------------------------------------------

void Port::SetNoLink(bool no_link) {
  no_link_ = no_link;
  if (no_link && (link_ == Link::kUp || link_ == Link::kTraining)) {
    DropLink(true);
    // Training without a pending link_timer_ is the stuck state: PxSSTS shows a device but no
    // established link. Lifting the fault recognises it by the missing timer and trains again.
    link_ = Link::kTraining;
    hba_.timers.Cancel(&link_timer_);
  } else if (!no_link && link_ == Link::kTraining && !hba_.timers.Pending(link_timer_)) {
    StartTraining();
  }
  PublishLink();
  Signal();
}

// Cancelling the timer freezes CR or FR at its present value. Once the fault is lifted,
// FollowEngine sees any mismatch with ST or FRE and starts a fresh delay.
void Port::SetEngineStuck(bool cr, bool fr) {
  cr_stuck_ = cr, fr_stuck_ = fr;
  if (cr) hba_.timers.Cancel(&cr_timer_);
  if (fr) hba_.timers.Cancel(&fr_timer_);
  FollowEngine();
}

void Port::HoldBusy(kern::Micros duration) {
  // CanIssue holds commands back until this time, and LinkUp puts off the signature to it.
  busy_until_ = hba_.timers.Now() + duration;
  r_.tfd |= ata::kBsy;
  hba_.timers.Cancel(&busy_timer_);
  busy_timer_ = hba_.timers.After(duration, [this] {
    // BSY stays if the device still owes its signature or runs a non-queued command; their
    // completion sets PxTFD itself.
    if (device_ready_ && !executing_) r_.tfd &= ~uint32_t(ata::kBsy);
    Pump();
    Signal();
  });
}

// ---- Link ------------------------------------------------------------------------------------

unsigned Port::NegotiatedSpeed() const {
  // The lowest of the HBA's speed, the device's and the PxSCTL limit wins; a limit of 0 means
  // none. HBA 3, device 2 and limit 1 give 1.
  unsigned speed = std::min((hba_.cap & cap::kIssMask) >> cap::kIssShift, device_ ? device_->speed() : 1u);
  const unsigned limit = (r_.sctl >> 4) & 0xF;
  if (limit) speed = std::min(speed, limit);
  return std::max(speed, 1u);
}

void Port::StartTraining() {
  hba_.timers.Cancel(&link_timer_);
  hba_.timers.Cancel(&signature_timer_);
  device_ready_ = false;
  // Without a device the link stays down. With the no-link fault it stays in training, because no
  // timer is started below.
  link_ = device_ ? Link::kTraining : Link::kDown;
  PublishLink();
  if (device_ && !no_link_) link_timer_ = hba_.timers.After(hba_.config.link_up, [this] { LinkUp(); });
}

void Port::LinkUp() {
  link_timer_ = {};
  link_ = Link::kUp;
  // Link state, speed and power state are set before PublishLink, which computes PxSSTS from them.
  speed_ = NegotiatedSpeed();
  ipm_ = sstatus::kIpmActive;
  PublishLink();
  // COMINIT came (exchanged) and PhyRdy changed; the device is busy until its signature.
  SetSerr(r_.serr | serr::kDiagN | serr::kDiagW | serr::kDiagX);
  r_.tfd = ata::kBsy;
  r_.sig = ~0u;
  const kern::Micros now = hba_.timers.Now();
  // The signature waits for the later of the two: at time 1000 with spin-up 500 and busy_until_
  // 2000, it comes after 1000 more microseconds.
  const kern::Micros ready = std::max(now + hba_.config.spin_up, busy_until_);
  signature_timer_ = hba_.timers.After(ready - now, [this] { SendSignature(); });
  Signal();
}

void Port::SendSignature() {
  signature_timer_ = {};
  if (!device_) return;
  device_ready_ = true;
  const uint32_t signature = device_->signature();
  AtaOutcome o;
  o.status = device_->atapi() ? 0 : ata::kStatusGood;
  o.error = 0x01;  // diagnostics passed
  // PostRegisterFis spreads count and lba over the FIS, so the signature is split to match.
  // 0xEB140101 gives count 0x01 and lba 0xEB1401, sent low byte first as 01 14 EB.
  o.count = signature & 0xFF;
  o.lba = signature >> 8;
  PostRegisterFis(o, false);
  r_.sig = signature;
  // Software may have set PxCI while the device was not ready; those slots go out now.
  Pump();
  Signal();
}

// Leaves the link down and published. A caller that wants another state, such as COMRESET or
// offline, sets link_ afterwards and publishes again.
void Port::DropLink(bool reset_device) {
  if (link_ == Link::kUp) SetSerr(r_.serr | serr::kDiagN);
  hba_.timers.Cancel(&link_timer_);
  hba_.timers.Cancel(&signature_timer_);
  link_ = Link::kDown;
  speed_ = 0;
  PublishLink();
  device_ready_ = false;
  software_reset_ = false;
  if (reset_device && device_) {
    device_->LinkReset();
    CancelDeviceWork();
  }
}

void Port::WriteSctl(uint32_t value) {
  const uint32_t old_det = r_.sctl & 0xF, det = value & 0xF;
  r_.sctl = value & 0xFFF;
  // Acts on a change of DET, so rewriting the speed limit with the same DET does not disturb the
  // link. Going from 0x301 to 0x300 ends the COMRESET and starts training.
  if (det == old_det) return;
  if (det == 1) {  // COMRESET held until DET is cleared
    ++hba_.counters.comresets;
    if (device_) ++device_->counters().comresets;
    DropLink(true);
    link_ = Link::kComReset;
  } else if (det == 4) {
    DropLink(true);
    link_ = Link::kOffline;
  } else if (det == 0) {
    link_ = Link::kDown;
    if (spun_up()) StartTraining();
  }
  PublishLink();
}

// ---- Engine ----------------------------------------------------------------------------------

void Port::WriteCmd(uint32_t value) {
  const uint32_t old = r_.cmd;
  uint32_t writable = pcmd::kST | pcmd::kFRE | pcmd::kATAPI | pcmd::kDLAE | pcmd::kAPSTE;
  if (hba_.has(cap::kSSS)) writable |= pcmd::kSUD;
  if (hba_.has(cap::kSALP)) writable |= pcmd::kASP | pcmd::kALPE;
  if (hba_.has(cap::kSPM)) writable |= pcmd::kPMA;
  // Bits outside the mask keep their value, so software cannot set CR, FR or CCS, nor features the
  // CAP bits do not offer. CLO and ICC are also outside it: they act below and are not stored.
  r_.cmd = (r_.cmd & ~writable) | (value & writable);
  if ((old & pcmd::kST) && !(value & pcmd::kST)) {
    // Stopping the engine drops every issued command from the HBA's view.
    r_.ci = r_.sact = issued_ = 0;
    r_.cmd &= ~pcmd::kCcsMask;
    halted_ = false;
    next_slot_ = 0;
    // The device's answers are still on their timers. The new generation keeps them from writing a
    // byte count or clearing a PxCI bit that may belong to a new command.
    ++generation_;
  }
  if ((value & pcmd::kCLO) && hba_.has(cap::kSCLO)) r_.tfd &= ~uint32_t(ata::kBsy | ata::kDrq);
  // SUD moves the link just when it changes and DET is 0; otherwise DET governs the link, and
  // WriteSctl checks SUD when DET returns to 0.
  if (hba_.has(cap::kSSS) && ((old ^ r_.cmd) & pcmd::kSUD) && (r_.sctl & 0xF) == 0) {
    if (r_.cmd & pcmd::kSUD)
      StartTraining();
    else
      DropLink(true);
  }
  const uint32_t icc = value >> pcmd::kIccShift;
  // Values 1, 2 and 6 ask for active, partial and slumber. The low-power states need their CAP
  // bit, and a link that is not up ignores the request.
  if (icc && link_ == Link::kUp) {
    if (icc == 1) ipm_ = sstatus::kIpmActive;
    if (icc == 2 && hba_.has(cap::kPSC)) ipm_ = sstatus::kIpmPartial;
    if (icc == 6 && hba_.has(cap::kSSC)) ipm_ = sstatus::kIpmSlumber;
  }
  PublishLink();
  FollowEngine();
  Pump();
}

void Port::FollowEngine() {
  // CR follows ST and FR follows FRE after the engine delay, unless stuck.
  auto follow = [this](uint32_t control, uint32_t status, bool stuck, DeviceTimers::Handle* timer) {
    const bool want = r_.cmd & control, have = r_.cmd & status;
    if (want == have || stuck) {
      // If ST or FRE went back before the delay ran out, the pending change is dropped and the
      // status bit does not flicker.
      if (!stuck) hba_.timers.Cancel(timer);
      return;
    }
    // A running delay is not restarted, so repeated PxCMD writes cannot keep pushing it back.
    if (hba_.timers.Pending(*timer)) return;
    *timer = hba_.timers.After(hba_.config.engine_delay, [this, control, status, timer] {
      *timer = {};
      // The control bit is read again at expiry. A CR that has just come on may release slots
      // already waiting in PxCI, hence the Pump.
      r_.cmd = (r_.cmd & control) ? r_.cmd | status : r_.cmd & ~status;
      Pump();
      Signal();
    });
  };
  follow(pcmd::kST, pcmd::kCR, cr_stuck_, &cr_timer_);
  follow(pcmd::kFRE, pcmd::kFR, fr_stuck_, &fr_timer_);
}

// executing_ admits one non-queued command at a time; queued ones do not set it and may overlap.
// software_reset_ lets the second reset FIS through while the device is not ready.
bool Port::CanIssue() const {
  return (hba_.ghc & ghc::kAE) && !hba_.resetting && (r_.cmd & pcmd::kST) && (r_.cmd & pcmd::kCR) && !halted_ &&
         link_ == Link::kUp && device_ && (device_ready_ || software_reset_) && !executing_ &&
         hba_.timers.Now() >= busy_until_;
}

void Port::Pump() {
  // Issue can reach other code through Signal. A nested call returns here, and the outer loop
  // reads PxCI again on each pass, so no new slot is missed.
  if (pumping_) return;
  pumping_ = true;
  for (;;) {
    const uint32_t waiting = r_.ci & ~issued_;
    if (!waiting) break;
    // The search starts after the last issued slot and wraps, so low slots do not starve high
    // ones. With next_slot_ 30 and slots 2 and 31 waiting, 31 goes first. waiting is not 0, so the
    // search ends.
    unsigned slot = next_slot_;
    while (!((waiting >> slot) & 1)) slot = (slot + 1) % 32;
    if (!CanIssue()) {
      // A software-reset command goes out even to a busy device.
      const bool engine = (hba_.ghc & ghc::kAE) && !hba_.resetting && (r_.cmd & pcmd::kST) && (r_.cmd & pcmd::kCR) &&
                          !halted_ && link_ == Link::kUp && device_;
      // One dword is enough to see the reset bit; Issue reads the whole header itself.
      uint8_t header[4];
      const uint64_t at = CommandList() + slot * hdr::kSize;
      if (!engine || !DmaIsRegistered(at, 4) || !DmaRead(name_, at, header, 4) || !(Le32(header) & hdr::kReset))
        break;
    }
    Issue(slot);
  }
  pumping_ = false;
}

void Port::Issue(unsigned slot) {
  const uint32_t bit = 1u << slot;
  // Marked before anything can fail: if Issue halts, the slot keeps its PxCI bit, yet Pump does
  // not pick it again until the engine is restarted.
  issued_ |= bit;
  r_.cmd = (r_.cmd & ~pcmd::kCcsMask) | (slot << pcmd::kCcsShift);
  next_slot_ = (slot + 1) % 32;
  const bool s64a = hba_.has(cap::kS64A);
  uint8_t header[hdr::kSize];
  if (!DmaRead(name_, CommandList() + slot * hdr::kSize, header, sizeof header)) return Halt(pis::kHBFS);
  const uint32_t dw0 = Le32(header);
  const unsigned cfl = dw0 & hdr::kCflMask, prdtl = dw0 >> hdr::kPrdtlShift;
  // Command tables are 128-byte aligned, so the low seven bits are dropped. The upper dword counts
  // just on an HBA with 64-bit addressing.
  const uint64_t table = (Le32(header + 8) & ~0x7Fu) | (s64a ? uint64_t(Le32(header + 12)) << 32 : 0);
  if (cfl < 5 || cfl > 16) {  // shorter than a register FIS, or longer than the FIS area
    SetSerr(r_.serr | serr::kErrP);
    return Halt(pis::kIFS);
  }
  uint8_t cfis[64] = {};
  // cfl counts dwords and is at most 16 here, so the read fits the 64 bytes of cfis; what it does
  // not cover stays zero.
  if (!DmaRead(name_, table + tbl::kCfis, cfis, cfl * 4)) return Halt(pis::kHBFS);
  if (cfis[0] != fis::kRegH2D) {
    SetSerr(r_.serr | serr::kErrP);
    return Halt(pis::kIFS);
  }
  std::vector<Prd>& prds = prds_;  // kept from command to command: no allocation each time
  prds.resize(prdtl);
  if (prdtl) {
    std::vector<uint8_t>& raw = prd_table_;
    raw.resize(size_t(prdtl) * tbl::kPrdSize);
    if (!DmaRead(name_, table + tbl::kPrdt, raw.data(), raw.size())) return Halt(pis::kHBFS);
    for (unsigned i = 0; i < prdtl; ++i) {
      const uint8_t* e = &raw[i * tbl::kPrdSize];
      const uint32_t dw3 = Le32(e + 12), dbc = dw3 & tbl::kDbcMask;
      if (!(dbc & 1)) return Halt(pis::kHBDS);  // byte counts are even: DBC bit 0 is always set
      // DBC holds the length less one: 0x1FF means 512 bytes.
      prds[i] = {(Le32(e) & ~1u) | (s64a ? uint64_t(Le32(e + 4)) << 32 : 0), dbc + 1, (dw3 & tbl::kPrdInterrupt) != 0};
    }
  }
  // With the command bit clear the FIS carries the device control register, not a command, so
  // nothing is executed or queued.
  if (!(cfis[1] & fis::kCommandBit)) return DeviceControl(slot, cfis);

  AtaCommand c;
  c.command = cfis[2];
  c.features = static_cast<uint16_t>(cfis[3] | cfis[11] << 8);
  // Byte 7 is the device register and splits the LBA in two. LBA 0x0123456789 arrives as 89 67 45
  // in bytes 4 to 6 and 23 01 00 in bytes 8 to 10.
  c.lba = uint64_t(cfis[4]) | uint64_t(cfis[5]) << 8 | uint64_t(cfis[6]) << 16 | uint64_t(cfis[8]) << 24 |
          uint64_t(cfis[9]) << 32 | uint64_t(cfis[10]) << 40;
  c.device = cfis[7];
  c.count = static_cast<uint16_t>(cfis[12] | cfis[13] << 8);
  c.control = cfis[15];
  if ((dw0 & hdr::kAtapi) && !DmaRead(name_, table + tbl::kAcmd, c.packet, sizeof c.packet)) return Halt(pis::kHBFS);

  PrdTransfer data(name_, prds);
  // The data moves here, within this call; only the completion is delayed. Software may thus find
  // its buffer filled before the interrupt comes.
  AtaOutcome o = device_->Execute(c, data, speed_);
  ++hba_.counters.commands[c.command];
  hba_.counters.bytes_read += data.to_host();
  hba_.counters.bytes_written += data.from_host();
  const uint32_t bytes = static_cast<uint32_t>(data.moved());
  // A failed transfer stops the port before the outcome is used, so no completion is scheduled and
  // the slot stays set in PxCI.
  if (data.dma_failed()) return Halt(pis::kHBFS);
  if (data.overflow()) {
    WriteByteCount(slot, bytes);
    return Halt(pis::kOFS);
  }
  if (data.interrupt_hit()) r_.is |= pis::kDPS;
  if (o.abort_queue) DropQueued();
  const uint64_t generation = generation_;
  if (o.protocol == Protocol::kQueued) {
    // The device takes the command: a register FIS with BSY clear frees the slot's PxCI bit.
    AtaOutcome accepted;
    accepted.status = ata::kDrdy;
    PostRegisterFis(accepted, false);
    uint8_t setup[28] = {fis::kDmaSetup, static_cast<uint8_t>(c.command == ata::kReadFpdmaQueued ? fis::kDirectionToHost : 0)};
    setup[4] = o.tag;
    memcpy(setup + 20, &bytes, 4);
    PostFis(rfis::kDsfis, setup, sizeof setup);
    // PxCI clears on acceptance, while the tag's PxSACT bit stays set until FinishQueued. With
    // o.hang no completion is scheduled, so that bit remains.
    r_.ci &= ~bit, issued_ &= ~bit;
    if (!o.hang) {
      // Filed by tag, as the timer callback in Dispatch looks it up, and stored before Enqueue so
      // that the entry is ready when the timer fires.
      queued_finish_[o.tag] = {o, generation, slot, bytes};
      Enqueue(kQueuedCommand | o.tag, o, bytes);
    }
    return;
  }
  executing_ = true;
  r_.tfd = ata::kBsy;
  if (o.hang) return;  // BSY until a reset
  command_finish_ = {o, generation, slot, bytes};
  Enqueue(0, o, bytes);
}

// A software reset takes two FISes: SRST set resets the device and holds it, SRST clear releases
// it, and the signature follows after the command latency. A control FIS outside a reset just
// frees its slot.
void Port::DeviceControl(unsigned slot, const uint8_t* cfis) {
  const uint32_t bit = 1u << slot;
  if (cfis[15] & fis::kControlSrst) {
    software_reset_ = true;
    device_ready_ = false;
    device_->LinkReset();
    CancelDeviceWork();
    hba_.timers.Cancel(&signature_timer_);
    r_.tfd = ata::kBsy;
  } else if (software_reset_) {
    software_reset_ = false;
    signature_timer_ = hba_.timers.After(hba_.config.command_latency, [this] { SendSignature(); });
  }
  r_.ci &= ~bit, issued_ &= ~bit;  // nothing to wait for: the slot is free once the FIS went out
}

void Port::FinishNonQueued(unsigned slot, uint64_t generation, AtaOutcome o, uint32_t bytes) {
  command_timer_ = {};
  executing_ = false;
  const uint32_t bit = 1u << slot;
  // A command issued in generation 3 that finishes after ST was cleared meets generation 4. Its
  // FIS is still posted, but the byte count and PxCI are left alone.
  const bool current = generation == generation_ && (issued_ & bit);
  if (current) WriteByteCount(slot, bytes);
  if (o.failed()) {
    PostRegisterFis(o, true);
    InterfaceError(o);
    Halt(pis::kTFES);  // PxCI keeps the failed slot; PxCMD.CCS names it
  } else {
    // A PIO read ends with the PIO Setup FIS: its ending status goes to PxTFD and PSS is raised. A
    // PIO write gets a register FIS after it, like the other protocols.
    if (o.protocol == Protocol::kPioIn || o.protocol == Protocol::kPioOut) {
      const bool in = o.protocol == Protocol::kPioIn;
      uint8_t setup[20] = {fis::kPioSetup, static_cast<uint8_t>((in ? fis::kDirectionToHost | fis::kInterruptBit : 0)),
                           static_cast<uint8_t>(ata::kStatusGood | ata::kDrq)};
      setup[15] = o.status;  // ending status
      setup[16] = bytes & 0xFF, setup[17] = static_cast<uint8_t>(bytes >> 8);
      PostFis(rfis::kPsfis, setup, sizeof setup);
      if (in) {
        r_.tfd = uint32_t(o.error) << 8 | o.status;
        r_.is |= pis::kPSS;
      } else {
        PostRegisterFis(o, true);
      }
    } else {
      PostRegisterFis(o, true);
    }
    if (current) r_.ci &= ~bit, issued_ &= ~bit;
  }
  Pump();
  Signal();
}

void Port::FinishQueued(AtaOutcome o, uint64_t generation, unsigned slot, uint32_t bytes) {
  queued_timers_[o.tag] = {};
  if (!device_) return;
  if (generation == generation_) WriteByteCount(slot, bytes);
  // Set Device Bits cannot carry BSY (0x80) or DRQ (0x08), so 0x77 masks them out, and PxTFD keeps
  // its own two bits through 0x88.
  uint8_t sdb[8] = {fis::kSetDeviceBits, fis::kInterruptBit, static_cast<uint8_t>(o.status & 0x77), o.error};
  if (o.failed()) {
    // The device drops every other queued command and reports the error without a tag.
    device_->QueuedFailed(o);
    DropQueued();
    PostFis(rfis::kSdbfis, sdb, sizeof sdb);
    // With PxTFD at 0x50, status 0x41 and error 0x40, the result is 0x4041. PxSACT is not touched,
    // so software can see which tags are unfinished.
    r_.tfd = uint32_t(o.error) << 8 | (r_.tfd & 0x88) | (o.status & 0x77);
    r_.is |= pis::kSDBS;
    InterfaceError(o);
    Halt(pis::kTFES);
  } else {
    device_->QueuedDone(o.tag);
    sdb[2] = ata::kDrdy;
    // The FIS names finished commands by a bit per tag: tag 5 is 0x20, which is also the PxSACT
    // bit to clear.
    const uint32_t done = 1u << o.tag;
    memcpy(sdb + 4, &done, 4);
    PostFis(rfis::kSdbfis, sdb, sizeof sdb);
    r_.tfd = (r_.tfd & 0x88) | ata::kDrdy;
    r_.sact &= ~done;
    r_.is |= pis::kSDBS;
  }
  Pump();
  Signal();
}

// Forgets the timed answers, the disk queue and the link time already booked. PxCI, PxSACT and
// issued_ are left to the caller, so after a COMRESET the slots stay set until ST is cleared.
void Port::CancelDeviceWork() {
  hba_.timers.Cancel(&command_timer_);
  for (auto& t : queued_timers_) hba_.timers.Cancel(&t);
  hba_.timers.Cancel(&dispatch_timer_);
  disk_.Clear();
  wire_.free_ns = 0;
  executing_ = false;
}

void Port::DropQueued() {
  // The disk dropped what it worked on and what waited.
  for (auto& t : queued_timers_) hba_.timers.Cancel(&t);
  // Non-queued entries lack the kQueuedCommand bit and survive. Their dispatch timer is cancelled
  // below, so Dispatch has to run again if something still waits.
  disk_.Drop([](const DiskQueue::Command& c) { return c.id & kQueuedCommand; });
  hba_.timers.Cancel(&dispatch_timer_);
  if (disk_.waiting()) Dispatch();
}

// Has to run whenever device_ changes, because the queue's timing and geometry come from it.
// Without a device the queue gets placeholder figures.
void Port::Resolve() {
  if (!device_) return disk_.Configure({}, 1, 512);
  disk_.Configure(ResolveDiskFigures(device_->config(), device_->config().timed, hba_.config.command_latency),
                  device_->store()->sectors(), device_->store()->sector_size());
}

void Port::Enqueue(uint64_t id, const AtaOutcome& o, uint64_t link_bytes) {
  disk_.Add({id, o.media_read, o.lba, link_bytes, o.media_bytes, o.latency, LinkPath{{&wire_, nullptr}}});
  Dispatch();
}

void Port::Dispatch() {
  hba_.timers.Cancel(&dispatch_timer_);
  // Set at each dispatch because the link may have retrained at another speed. At 10 line bits per
  // byte, 1.5 Gb/s carries 150 MB/s.
  wire_.mbs = speed_ == 1 ? 150 : speed_ == 2 ? 300 : 600;  // after 8b/10b encoding
  const kern::Micros now = hba_.timers.Now();
  auto booked = [this, now](const DiskQueue::Command& c, kern::Micros done) {
    // The "never" value passes through as it is; subtracting now would turn it into an ordinary,
    // very long delay.
    const kern::Micros delay = done == kAhciNever ? kAhciNever : done - now;
    if (c.id & kQueuedCommand) {
      // The cast drops the kQueuedCommand bit: id 0x105 becomes tag 5.
      const auto tag = static_cast<uint8_t>(c.id);
      queued_timers_[tag] = hba_.timers.After(delay, [this, tag] {
        // Copied first, because FinishQueued ends in Pump, which may issue a command that reuses
        // this tag's entry.
        const Finish f = queued_finish_[tag];
        FinishQueued(f.outcome, f.generation, f.slot, f.bytes);
      });
    } else {
      command_timer_ = hba_.timers.After(delay, [this] {
        const Finish f = command_finish_;
        FinishNonQueued(f.slot, f.generation, f.outcome, f.bytes);
      });
    }
  };
  // The queue reports each command it schedules through booked and returns when it wants to be
  // called again. Without jitter it gets no random source.
  const kern::Micros next = disk_.Dispatch(now, booked, hba_.config.ncq_jitter ? &hba_.rng : nullptr);
  if (next != kMediaNever)
    dispatch_timer_ = hba_.timers.After(next - now, [this] {
      dispatch_timer_ = {};
      Dispatch();
    });
}

// Stops further issue until ST is cleared or the port is reset. PxCI is kept, so software can see
// what was outstanding.
void Port::Halt(uint32_t cause) {
  r_.is |= cause;
  halted_ = true;
  Signal();
}

// A fatal CRC error stops the port with IFS; a recovered one just records the non-fatal cause
// INFS.
void Port::InterfaceError(const AtaOutcome& o) {
  if (!o.crc) return;
  SetSerr(r_.serr | serr::kDiagC | serr::kDiagH | (o.crc_fatal ? serr::kErrC : serr::kErrT));
  if (o.crc_fatal)
    Halt(pis::kIFS);
  else
    r_.is |= pis::kINFS;
}

// ---- Host memory -----------------------------------------------------------------------------

uint64_t Port::CommandList() const {
  // The list is 32 headers of 32 bytes, 1 KiB in all and aligned to it; slot 3 starts 96 bytes in.
  return (r_.clb & ~0x3FFu) | (hba_.has(cap::kS64A) ? uint64_t(r_.clbu) << 32 : 0);
}

uint64_t Port::FisArea() const { return (r_.fb & ~0xFFu) | (hba_.has(cap::kS64A) ? uint64_t(r_.fbu) << 32 : 0); }

void Port::PostFis(uint32_t offset, const uint8_t* fis, size_t length) {
  // The test is on FR, not FRE, so FISes are dropped until the engine delay has passed. Callers
  // update PxTFD and PxIS either way.
  if (!(r_.cmd & pcmd::kFR)) return;  // FIS receive off: registers only
  if (!DmaWrite(name_, FisArea() + offset, fis, length)) Halt(pis::kHBFS);
}

void Port::PostRegisterFis(const AtaOutcome& o, bool interrupt) {
  uint8_t f[20] = {fis::kRegD2H, static_cast<uint8_t>(interrupt ? fis::kInterruptBit : 0), o.status, o.error};
  f[4] = o.lba & 0xFF, f[5] = (o.lba >> 8) & 0xFF, f[6] = (o.lba >> 16) & 0xFF, f[7] = o.device;
  f[8] = (o.lba >> 24) & 0xFF, f[9] = (o.lba >> 32) & 0xFF, f[10] = (o.lba >> 40) & 0xFF;
  f[12] = o.count & 0xFF, f[13] = static_cast<uint8_t>(o.count >> 8);
  PostFis(rfis::kRfis, f, sizeof f);
  // The error goes in the high byte and the status in the low one: error 0x04 with status 0x51
  // reads 0x0451. This happens even if the FIS was not posted.
  r_.tfd = uint32_t(o.error) << 8 | o.status;
  if (interrupt) r_.is |= pis::kDHRS;
}

void Port::WriteByteCount(unsigned slot, uint32_t bytes) {
  uint8_t le[4] = {static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes >> 16),
                   static_cast<uint8_t>(bytes >> 24)};
  // The count is the second dword of the command header, hence the 4; it is written low byte
  // first.
  DmaWrite(name_, CommandList() + slot * hdr::kSize + 4, le, sizeof le);
}

}  // namespace dev::ahci
