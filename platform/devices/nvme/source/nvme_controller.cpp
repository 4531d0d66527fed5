// The PCI face of the controller: BARs and configuration space, forwarded to the engine.
#include "devices/nvme_controller.h"

#include "nvme_engine.h"

namespace dev {
namespace {
// Works on a copy and overwrites whatever class the caller gave, so a driver that matches on the
// class code finds the device with any vendor and device id.
PciIds StorageClass(PciIds ids) {
  ids.class_code = 0x01;  // mass storage
  ids.subclass = 0x08;    // non-volatile memory
  ids.prog_if = 0x02;     // NVM Express
  return ids;
}
}  // namespace

NvmeController::NvmeController(std::string name, const PciIds& ids, NvmeConfig config)
    : PciFunction(std::move(name), StorageClass(ids)) {
  // The BARs are set from config before it is moved into the engine; reading it after the move
  // would see emptied fields. engine_ is null until the last statement.
  SetBar(kRegisterBar, Bar{config.bar_size, false, true});
  if (config.msix_vectors) SetBar(kMsixBar, Bar{nvme_model::MsixBarSize(config.msix_vectors), false, true});
  engine_ = std::make_unique<nvme_model::Engine>(*this, std::move(config));
}

// Defined here because the header only forward-declares Engine, and unique_ptr needs the complete
// type to delete it.
NvmeController::~NvmeController() = default;

const NvmeConfig& NvmeController::config() const { return engine_->config(); }
void NvmeController::AddFault(const NvmeCommandFault& fault) { engine_->AddFault(fault); }
void NvmeController::ClearFaults() { engine_->ClearFaults(); }
void NvmeController::SetReadyStuck(bool never_set) { engine_->SetReadyStuck(never_set); }
void NvmeController::SetDisableStuck(bool never_clears) { engine_->SetDisableStuck(never_clears); }
void NvmeController::SetFatal() { engine_->SetFatal(); }
void NvmeController::SetCriticalWarning(uint8_t bits) { engine_->SetCriticalWarning(bits); }
void NvmeController::SetVectorProcessor(uint16_t vector, unsigned cpu) { engine_->SetVectorProcessor(vector, cpu); }
NvmeCounters NvmeController::counters() const { return engine_->counters(); }
const std::vector<std::string>& NvmeController::notes() const { return engine_->notes(); }
size_t NvmeController::outstanding() const { return engine_->outstanding(); }
bool NvmeController::sanitizing() const { return engine_->sanitizing(); }
// A reset of the function and a loss of power both take the engine's power-on path.
void NvmeController::Reset() { engine_->PowerOnReset(); }
void NvmeController::PowerCut() { engine_->PowerOnReset(); }

// Offsets are relative to the BAR. A read of any other BAR returns 0, and OnWrite ignores such a
// write.
uint64_t NvmeController::OnRead(unsigned bar, uint64_t offset, unsigned size) {
  if (bar == kRegisterBar) return engine_->RegisterRead(offset, size);
  if (bar == kMsixBar) return engine_->MsixRead(offset, size);
  return 0;
}

void NvmeController::OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  if (bar == kRegisterBar) engine_->RegisterWrite(offset, size, value);
  if (bar == kMsixBar) engine_->MsixWrite(offset, size, value);
}

void NvmeController::OnConfigWrite(unsigned offset, unsigned size) { engine_->ConfigChanged(offset, size); }

// The engine sets handled for offsets it decides on itself; the rest follow the base class rule.
// The null test covers calls made before the constructor has created the engine.
bool NvmeController::ConfigWritable(unsigned offset) const {
  bool handled = false;
  bool writable = engine_ ? engine_->ConfigWritable(offset, &handled) : false;
  return handled ? writable : PciFunction::ConfigWritable(offset);
}

}  // namespace dev
