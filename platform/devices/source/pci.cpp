// PCI functions and the bus.
#include "devices/pci.h"

#include <cstring>

#include "devices/mmio.h"
#include "kernel/loop.h"

namespace dev {

// Models PCI functions by their configuration bytes, BARs and interrupt wires, and a bus that
// finds them by location or name. The constructor fills the ids, and interrupt pin 1 stands for
// INTA. Configuration accesses go from the bus to the function, which guards read-only bytes and
// then tells the model through OnConfigWrite. After a surprise removal the function stays on the
// bus but reads as all ones, ignores writes and raises no interrupts.
PciFunction::PciFunction(std::string name, const PciIds& ids) : name_(std::move(name)), ids_(ids) {
  auto put16 = [this](unsigned off, uint16_t v) { memcpy(&config_[off], &v, 2); };
  put16(pcicfg::kVendorId, ids.vendor);
  put16(pcicfg::kDeviceId, ids.device);
  put16(pcicfg::kSubsystemVendor, ids.subsystem_vendor);
  put16(pcicfg::kSubsystem, ids.subsystem);
  config_[pcicfg::kRevision] = ids.revision;
  config_[pcicfg::kProgIf] = ids.prog_if;
  config_[pcicfg::kSubclass] = ids.subclass;
  config_[pcicfg::kClass] = ids.class_code;
  config_[pcicfg::kInterruptPin] = 1;
}

// Cross-checks the register image against the model and returns the image's word. OnRead really
// runs, so its side effects happen too. The model's value is compared at 64 bits, so stray high
// bits also count as a difference.
uint32_t PciFunction::CheckedImageRead(unsigned bar, uint64_t offset) {
  const uint32_t held = image_.words[offset / 4];
  const uint64_t model = OnRead(bar, offset, 4);
  if (model != held)
    kern::Fail("%s: the register image holds 0x%08x at BAR %u offset 0x%llx, the model reads 0x%08llx",
               name_.c_str(), held, bar, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(model));
  return held;
}

uint32_t PciFunction::ConfigRead(unsigned offset, unsigned size) const {
  // All ones in the width asked for, such as 0xFF for one byte and 0xFFFF for two, which is how an
  // absent PCI device reads.
  if (removed_) return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  if (size != 1 && size != 2 && size != 4) return 0xFFFFFFFFu;
  if (offset + size > config_.size()) return size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  uint32_t v = 0;
  memcpy(&v, &config_[offset], size);
  return v;
}

// Answers for a single byte. BAR and status bytes pass here, so ConfigWrite must handle them
// first.
bool PciFunction::ConfigWritable(unsigned offset) const {
  // Ids, class codes and the header are read-only; BARs are handled by ConfigWrite.
  if (offset < 0x04) return false;
  if (offset >= 0x08 && offset < 0x10) return offset == 0x0C || offset == 0x0D;  // cache line, latency
  if (offset >= 0x28 && offset < 0x3C) return false;
  if (offset == pcicfg::kInterruptPin) return false;
  return true;
}

// Works byte by byte, so a write that spans several registers obeys each one's rules. The model is
// told once at the end, even if no byte changed.
void PciFunction::ConfigWrite(unsigned offset, unsigned size, uint32_t value) {
  if (removed_ || (size != 1 && size != 2 && size != 4) || offset + size > config_.size()) return;
  for (unsigned i = 0; i < size; ++i) {
    unsigned at = offset + i;
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    if (at >= pcicfg::kBar0 && at < pcicfg::kBar0 + 24) {
      // BARs: the size bits read back as zero, as sizing software expects.
      unsigned index = (at - pcicfg::kBar0) / 4;
      const Bar& b = bars_[index];
      // Needs a power-of-two size. For 0x4000, writing all ones leaves 0xFFFFC000 plus the type
      // bits; a BAR of size 0 takes no writes.
      uint64_t mask = b.size ? ~(b.size - 1) : 0;
      unsigned shift = 8 * ((at - pcicfg::kBar0) % 4);
      // The lowest bits give the BAR's type, two for I/O and four for memory, and must survive the
      // write.
      uint8_t keep_low = (at - pcicfg::kBar0) % 4 == 0 ? (b.io ? 0x3 : 0xF) : 0;
      uint8_t writable = static_cast<uint8_t>(mask >> shift) & ~keep_low;
      config_[at] = (config_[at] & ~writable) | (byte & writable);
      continue;
    }
    if (at == pcicfg::kStatus || at == pcicfg::kStatus + 1) continue;  // status bits: read-only here
    if (ConfigWritable(at)) config_[at] = byte;
  }
  OnConfigWrite(offset, size);
}

uint16_t PciFunction::command() const {
  uint16_t v;
  memcpy(&v, &config_[pcicfg::kCommand], 2);
  return v;
}

void PciFunction::SetBar(unsigned index, const Bar& bar) {
  if (index >= bars_.size()) return;
  bars_[index] = bar;
  uint32_t low = bar.io ? 1u : (bar.is64 ? 0x4u : 0u);
  // Addresses are never used for access (windows are mapped by the port); give a plausible one.
  uint64_t address = bar.size ? (0xF0000000ull + 0x100000ull * index) & ~(bar.size - 1) : 0;
  uint32_t v = static_cast<uint32_t>(address) | low;
  memcpy(&config_[pcicfg::kBar0 + 4 * index], &v, 4);
  // A 64-bit BAR takes the next slot for its upper half.
  if (bar.is64 && index + 1 < bars_.size()) {
    uint32_t high = static_cast<uint32_t>(address >> 32);
    memcpy(&config_[pcicfg::kBar0 + 4 * (index + 1)], &high, 4);
  }
}


// The line is a level, so only changes are counted and passed on. With INTx disabled even a
// request to assert lowers it.
void PciFunction::SetIntx(bool asserted) {
  if (command() & pcicfg::kCommandIntxDisable) asserted = false;
  if (removed_) asserted = false;
  if (asserted == intx_) return;
  intx_ = asserted;
  if (asserted) {
    ++interrupts_raised;
    config_[pcicfg::kStatus] |= pcicfg::kStatusInterrupt;
  } else {
    config_[pcicfg::kStatus] &= ~pcicfg::kStatusInterrupt;
  }
  if (wires_.intx) wires_.intx(asserted);
}

void PciFunction::SignalMessage(uint32_t message, unsigned cpu) {
  if (removed_) return;
  ++interrupts_raised;
  if (wires_.msi) wires_.msi(message, cpu);
}

// Lowers a raised line first, so whoever listens on the wire is not left with a stuck interrupt.
void PciFunction::SurpriseRemove() {
  if (intx_) SetIntx(false);
  removed_ = true;
}

PciFunction& PciBus::Add(std::unique_ptr<PciFunction> function) {
  PciLocation at{0, next_device_, 0};
  return Add(std::move(function), at);
}

PciFunction& PciBus::Add(std::unique_ptr<PciFunction> function, PciLocation at) {
  if (Find(at)) kern::Fail("PCI: two functions at %u:%u.%u", at.bus, at.device, at.function);
  // Keeps automatic numbering past devices placed by hand: after one at 0:5.0, the next gets
  // device 6.
  if (at.bus == 0 && at.device >= next_device_) next_device_ = at.device + 1;
  function->set_location(at);
  functions_.push_back(std::move(function));
  // The reference stays good as the bus grows, because the list holds pointers, not the functions
  // themselves.
  return *functions_.back();
}

PciFunction* PciBus::Find(PciLocation at) const {
  for (auto& f : functions_)
    if (f->location() == at) return f.get();
  return nullptr;
}

PciFunction* PciBus::FindByName(const std::string& name) const {
  for (auto& f : functions_)
    if (f->name() == name) return f.get();
  return nullptr;
}

// An empty location reads as all ones, which bus scans take to mean no device.
uint32_t PciBus::ConfigRead(PciLocation at, unsigned offset, unsigned size) const {
  PciFunction* f = Find(at);
  if (!f) return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  return f->ConfigRead(offset, size);
}

void PciBus::ConfigWrite(PciLocation at, unsigned offset, unsigned size, uint32_t value) {
  if (PciFunction* f = Find(at)) f->ConfigWrite(offset, size, value);
}

}  // namespace dev
