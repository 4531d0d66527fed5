// The HBA: PCI identity, generic host control registers, HBA reset, the interrupt line, and the
// public model interface (hot plug, faults, counters).
#include <algorithm>

#include "ahci_model.h"

namespace dev {
namespace {

// Register accesses enter at OnRead and OnWrite. Aligned dwords of BAR 5 with no device action due
// go straight to Impl::Read and Impl::Write; the rest pass through ReadAny and WriteAny, which
// catch the timers up before they decode. The decoders serve the global registers from HbaState
// and hand port offsets to the Port objects. UpdateInterrupts merges the ports' signals into IS,
// refreshes the register image and sets INTx, so it must follow every change to ghc, is or
// ccc_ctl. Hot plug and faults reach a port through Impl::port, which is null for one not
// implemented.
PciIds WithAhciClass(PciIds ids) {
  ids.class_code = 0x01, ids.subclass = 0x06, ids.prog_if = 0x01;  // mass storage, SATA, AHCI 1.0
  return ids;
}

// Mixed into the configured seed, so that HBAs with the same seed but different names draw
// different sequences, while each run repeats its own.
uint64_t NameHash(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

uint32_t AhciImplementedPorts(const AhciHbaConfig& config) {
  if (config.implemented) return config.implemented;
  const unsigned ports = std::clamp(config.ports, 1u, 32u);
  // 32 ports are handled apart because shifting a 32-bit value by 32 is undefined. 8 ports give (1
  // << 8) - 1 = 0xFF.
  return ports == 32 ? ~0u : (1u << ports) - 1;
}

namespace ahci {

HbaState::HbaState(AhciHba* f, const AhciHbaConfig& c, kern::EventLoop* loop)
    : function(f), timers(loop, f->name()), config(c), rng(c.seed ^ NameHash(f->name())) {
  // The clamps come before cap is built: a port count of 0 would wrap in `ports - 1`.
  config.ports = std::clamp(config.ports, 1u, 32u);
  config.speed = std::clamp(config.speed, 1u, 3u);
  config.implemented = AhciImplementedPorts(config);
  // CAP stores the counts of ports and command slots less one: 8 ports are 7, and 31 stands for 32
  // slots.
  cap = (config.cap_flags & cap::kFlagMask) | (config.speed << cap::kIssShift) | (31u << cap::kNcsShift) |
        (config.ports - 1);
  // All 32 entries exist and stay null for ports not implemented, so loops over them must test
  // each pointer.
  ports.resize(32);
  for (unsigned p = 0; p < 32; ++p)
    if ((config.implemented >> p) & 1) {
      ports[p] = std::make_unique<Port>(*this, p);
      port_table[p] = ports[p].get();
    }
  // These words are written once, as they do not change later; UpdateInterrupts keeps GHC, IS and
  // CCC_CTL current.
  image.cap = cap;
  image.pi = config.implemented;
  image.vs = hba::kVersion13;
  image.em_ctl = has(cap::kEMS) ? 1u << 16 : 0;  // LED messages supported
}

// A port that still signals sets its IS bit again at once. If port 2 signals and the driver writes
// 4 to IS, the bit is cleared, then set again here, and INTx stays up; the driver must clear the
// cause in the port first.
void HbaState::UpdateInterrupts() {
  is |= ports_interrupting;
  // With CAP.SAM there is no legacy mode, so AE reads 1 whatever was written. Read applies the
  // same rule, and the two must agree.
  image.ghc = ghc | (has(cap::kSAM) ? ghc::kAE : 0);
  image.is = is;
  image.ccc_ctl = ccc_ctl;
  function->SetIntx((ghc & ghc::kIE) && is != 0 && !resetting);
}

void HbaState::UpdateImageLive() {
  // One flag covers the whole image, so a single port that reads all ones sends every register
  // read to the decoder.
  bool live = !all_ones;
  for (const Port* p : port_table) live = live && !(p && p->all_ones());
  function->register_image().live = live;
}

void HbaState::PortInterrupting(unsigned port, bool on) {
  // Dropping a port's signal leaves its bit in `is`, which stays until the driver clears it or a
  // reset does.
  ports_interrupting = on ? ports_interrupting | 1u << port : ports_interrupting & ~(1u << port);
  UpdateInterrupts();
}

// Rebuilds the signal mask from the ports themselves, since the resets change all of them at once.
void HbaState::RefreshPorts() {
  ports_interrupting = 0;
  for (unsigned p = 0; p < 32; ++p)
    if (ports[p]) {
      ports[p]->Resync();
      if (ports[p]->signalled()) ports_interrupting |= 1u << p;
    }
  UpdateInterrupts();
}

void HbaState::StartReset() {
  ++counters.hba_resets;
  // Set before the ports are reset, so that UpdateInterrupts cannot raise INTx in the course of
  // it.
  resetting = true;
  // HR is the only bit left, and a driver polling GHC sees it until FinishReset; AE and IE are
  // lost.
  ghc = ghc::kHR;
  is = 0;
  for (auto& p : ports)
    if (p) p->HbaReset();
  RefreshPorts();
  function->SetIntx(false);
  timers.Cancel(&reset_timer);
  reset_timer = timers.After(config.reset_delay, [this] { FinishReset(); });
}

void HbaState::FinishReset() {
  reset_timer = {};
  resetting = false;
  // IE is now off, so INTx stays low until the driver enables it again, even if a port sets a bit
  // in IS.
  ghc = 0;
  for (auto& p : ports)
    if (p) p->AfterHbaReset();
  RefreshPorts();
}

}  // namespace ahci

struct AhciHba::Impl : ahci::HbaState {
  using HbaState::HbaState;
  // Callers may pass any number: one out of range gives null, just as a port not implemented does.
  ahci::Port* port(unsigned index) const { return index < 32 ? port_table[index] : nullptr; }
  // In line: the decoder below is the path of every register write and of the reads the
  // register image does not answer.
  inline uint32_t Read(uint32_t offset);
  inline void Write(uint32_t offset, uint32_t value);
};

using namespace ahci;

inline uint32_t AhciHba::Impl::Read(uint32_t offset) {
  if (all_ones) return ~0u;
  if (offset >= hba::kPortBase) {
    // Ports lie 0x80 bytes apart from 0x100 in AHCI, so offset 0x190 is port 1, register 0x10.
    Port* p = port((offset - hba::kPortBase) / hba::kPortStride);
    if (!p) return 0;
    return p->all_ones() ? ~0u : p->Read((offset - hba::kPortBase) % hba::kPortStride);
  }
  switch (offset) {
    case hba::kCap: return cap;
    case hba::kGhc: return ghc | (has(cap::kSAM) ? ghc::kAE : 0);
    case hba::kIs: return is;
    case hba::kPi: return config.implemented;
    case hba::kVs: return hba::kVersion13;
    case hba::kCccCtl: return ccc_ctl;
    case hba::kEmCtl: return has(cap::kEMS) ? 1u << 16 : 0;
    default: return 0;
  }
}

inline void AhciHba::Impl::Write(uint32_t offset, uint32_t value) {
  if (all_ones) return;
  auto ignored = [this] { ++counters.ignored_writes; };
  if (resetting) return ignored();  // nothing takes writes until GHC.HR reads 0
  if (offset >= hba::kPortBase) {
    Port* p = port((offset - hba::kPortBase) / hba::kPortStride);
    if (!p) return ignored();
    const uint32_t reg = (offset - hba::kPortBase) % hba::kPortStride;
    // A 0 written to a write-one-to-clear register changes nothing: a polling driver writes one
    // to every quiet port's PxIS on each interrupt.
    if (!value && (reg == px::kIs || reg == px::kSerr)) return;
    return p->Write(reg, value);
  }
  switch (offset) {
    case hba::kGhc:
      // HR wins over the other bits of the same write. StartReset updates the interrupt state
      // itself, so the early return skips nothing.
      if (value & ghc::kHR) return StartReset();
      ghc = value & (ghc::kAE | ghc::kIE);
      break;
    case hba::kIs: is &= ~value; break;
    case hba::kCccCtl:
      // No command completion coalescing: only "off" is taken.
      if (value != 0 && !has(cap::kCCCS)) return ignored();
      ccc_ctl = value;
      break;
    case hba::kEmCtl:
      if (!has(cap::kEMS)) return ignored();
      break;  // transmit and reset bits clear themselves at once
    default: return ignored();  // CAP, PI, VS, EM_LOC, CAP2, BOHC, reserved and vendor offsets
  }
  UpdateInterrupts();
}

AhciHba::AhciHba(std::string name, const PciIds& ids, const AhciHbaConfig& config)
    : PciFunction(std::move(name), WithAhciClass(ids)) {
  impl_ = std::make_unique<Impl>(this, config, &kern::Loop());
  SetBar(5, Bar{hba::kAbarSize, false, false});
  // The standard header below 0x40 cannot be replaced this way; such offsets are skipped. The base
  // class must be named because AhciHba::config() hides its config().
  for (const auto& [offset, value] : impl_->config.config_bytes)
    if (offset >= 0x40 && offset < 4096) PciFunction::config()[offset] = value;
  Reset();
  RegisterImage& image = register_image();
  // The image points into impl_, which must therefore stay in place as long as the image is used.
  image.words = reinterpret_cast<const uint32_t*>(&impl_->image);
  image.size = hba::kAbarSize;
  image.bar = 5;
  image.clock = impl_->timers.loop();
  image.due = impl_->timers.first_due();
  impl_->UpdateImageLive();
}

AhciHba::~AhciHba() = default;

const AhciHbaConfig& AhciHba::config() const { return impl_->config; }
unsigned AhciHba::port_count() const { return impl_->config.ports; }

void AhciHba::Reset() {
  // Cancelled first, so that no action planned before the reset touches the fresh state. The
  // registers are cleared before RefreshPorts because UpdateInterrupts only adds bits to IS.
  impl_->timers.CancelAll();
  impl_->ghc = 0, impl_->is = 0, impl_->ccc_ctl = 0;
  impl_->resetting = false;
  impl_->reset_timer = {};
  for (auto& p : impl_->ports)
    if (p) p->PowerOn();
  impl_->RefreshPorts();
}

void AhciHba::Stop() { impl_->timers.CancelAll(); }
void AhciHba::PowerCut() { impl_->timers.CancelAll(); }

// The drivers' accesses are aligned dwords of the ABAR, mostly with no device action due: such
// reads are answered from the register image before they get here, and such writes decode in
// line and call nothing.
namespace {
// AbarDword uses the size as a bit mask, which works only for a power of two.
static_assert((hba::kAbarSize & (hba::kAbarSize - 1)) == 0);
// An aligned dword inside the ABAR, tested at once.
bool AbarDword(unsigned bar, uint64_t offset, unsigned size) {
  // Each term is 0 only when its test passes. The mask keeps the two low bits and those from the
  // ABAR size up: for a size of 0x1000, offset 0x104 gives 0, 0x106 gives 2 and 0x1004 gives
  // 0x1000.
  return ((bar ^ 5) | (size ^ 4) | (offset & ~(hba::kAbarSize - 4))) == 0;
}
}  // namespace

uint64_t AhciHba::OnRead(unsigned bar, uint64_t offset, unsigned size) {
  if (AbarDword(bar, offset, size) && !impl_->timers.ActionDue()) [[likely]]
    return impl_->Read(static_cast<uint32_t>(offset));
  return ReadAny(bar, offset, size);
}

void AhciHba::OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  if (AbarDword(bar, offset, size) && !impl_->timers.ActionDue()) [[likely]]
    return impl_->Write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
  WriteAny(bar, offset, size, value);
}

[[gnu::noinline]] uint64_t AhciHba::ReadAny(unsigned bar, uint64_t offset, unsigned size) {
  // An access outside the ABAR reads all ones in its own width, 0xFFFF for 2 bytes. 8 bytes are
  // handled apart because a shift by 64 is undefined.
  if (bar != 5 || offset >= hba::kAbarSize) return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
  impl_->timers.CatchUp();
  const uint32_t aligned = static_cast<uint32_t>(offset & ~3ull);
  if (size == 8) return impl_->Read(aligned) | uint64_t(impl_->Read(aligned + 4)) << 32;
  // Narrow reads take their bytes from the whole dword: 2 bytes at 0x102 are the dword at 0x100
  // shifted right by 16.
  const uint32_t v = impl_->Read(aligned) >> (8 * (offset & 3));
  return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

[[gnu::noinline]] void AhciHba::WriteAny(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  // Due actions run first, or a write after the end of an HBA reset would still be ignored as if
  // the reset were running.
  impl_->timers.CatchUp();
  if (bar != 5 || offset >= hba::kAbarSize || (offset & 3) || (size != 4 && size != 8)) {
    ++impl_->counters.ignored_writes;  // registers take whole, aligned dwords
    return;
  }
  impl_->Write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
  // The low dword goes first, so a 64-bit write to a port's command list base sets PxCLB and then
  // PxCLBU.
  if (size == 8) impl_->Write(static_cast<uint32_t>(offset + 4), static_cast<uint32_t>(value >> 32));
}

// The PCI command register can disable INTx, so the line is worked out again after a configuration
// write.
void AhciHba::OnConfigWrite(unsigned, unsigned) { impl_->UpdateInterrupts(); }

bool AhciHba::InsertDisk(unsigned port, DiskStore* store, const SataDiskConfig& config) {
  Port* p = impl_->port(port);
  return p && p->Insert(store, config);
}

bool AhciHba::InsertDisk(unsigned port) {
  Port* p = impl_->port(port);
  return p && p->Reinsert();
}

bool AhciHba::RemoveDisk(unsigned port) {
  Port* p = impl_->port(port);
  return p && p->Remove();
}

bool AhciHba::HasDisk(unsigned port) const {
  Port* p = impl_->port(port);
  return p && p->has_device();
}

void AhciHba::InjectFault(unsigned port, const AtaFault& fault) {
  // Faults belong to the device, not the port: on an empty port this does nothing, so the disk
  // must be inserted first.
  if (Port* p = impl_->port(port); p && p->device()) p->device()->AddFault(fault);
}

void AhciHba::ClearFaults(unsigned port) {
  if (Port* p = impl_->port(port); p && p->device()) p->device()->ClearFaults();
}

void AhciHba::SetNoLink(unsigned port, bool no_link) {
  if (Port* p = impl_->port(port)) p->SetNoLink(no_link);
}

void AhciHba::SetEngineStuck(unsigned port, bool cr, bool fr) {
  if (Port* p = impl_->port(port)) p->SetEngineStuck(cr, fr);
}

void AhciHba::HoldBusy(unsigned port, kern::Micros duration) {
  if (Port* p = impl_->port(port)) p->HoldBusy(duration);
}

void AhciHba::SetSmartTripped(unsigned port, bool tripped) {
  if (Port* p = impl_->port(port); p && p->device()) p->device()->SetSmartTripped(tripped);
}

void AhciHba::SetAllOnes(bool on) {
  impl_->all_ones = on;
  // Must follow the change of the flag, or the register image would go on answering with the real
  // values.
  impl_->UpdateImageLive();
}

void AhciHba::SetPortAllOnes(unsigned port, bool on) {
  if (Port* p = impl_->port(port)) p->SetAllOnes(on);
  impl_->UpdateImageLive();
}

void AhciHba::RaiseSpuriousInterrupt() {
  ++impl_->counters.spurious_interrupts;
  // Raises the line whatever GHC.IE and IS hold.
  SetIntx(true);
  impl_->UpdateInterrupts();  // back to what IS says
}

AhciCounters AhciHba::counters() const {
  AhciCounters c = impl_->counters;
  // The base class counts the assertions, so the figure is filled into the copy here.
  c.interrupts = interrupts_raised;
  return c;
}

SataDiskCounters AhciHba::disk_counters(unsigned port) const {
  Port* p = impl_->port(port);
  if (!p) return {};
  // An empty port still answers, with the counters it keeps itself.
  return p->device() ? p->device()->counters() : p->last_counters();
}

}  // namespace dev
