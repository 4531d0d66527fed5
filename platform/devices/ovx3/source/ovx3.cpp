// The emulated Ovx3 adapter: configuration space, registers, reset behaviour and timing. The
// admin engine and the free queues are in admin.cpp.
#include <algorithm>
#include <cstring>

#include "devices/ovx3.h"
#include "wire.h"

namespace dev {

using namespace ovx3;

namespace {
// Models the adapter as state that register reads report and register writes change. OnRead and
// OnWrite first run the timed actions that have come due, then turn to Register or to the handler
// for the offset. Enabling through WriteConfig latches the admin queue and leads to BecomeReady
// after a delay; clearing enable or a soft reset goes through NewGeneration and DropQueues, so old
// timers and queues do not survive. A loop event runs the same timed actions when no register
// access comes. The mutex is recursive, as timed actions and split writes enter locking methods
// while it is held.
Ovx3Adapter::CreationHook& Hook() {
  static Ovx3Adapter::CreationHook hook;
  return hook;
}


constexpr unsigned kPcieCap = 0x40, kMsixCap = 0x50;
constexpr unsigned kExtFirst = 0x100, kExtSecond = 0x140, kExtThird = 0x180;
constexpr uint16_t kExtIdErrorReporting = 0x0001, kExtIdSerialNumber = 0x0003, kExtIdVendor = 0x000B;

// Bits 0 to 15 hold the id, 16 to 19 the version (1) and 20 to 31 the next offset: id 0x0001 with
// next 0x140 gives 0x14010001. A next of 0 ends the chain.
uint32_t ExtHeader(uint16_t id, unsigned next) { return id | (1u << 16) | (static_cast<uint32_t>(next) << 20); }
}  // namespace

Ovx3Adapter::Ovx3Adapter(const std::string& name, const Ovx3Config& config)
    : PciFunction(name, config.ids), config_(config), loop_(kern::CurrentLoop()) {
  reply_free_.what = "reply-free";
  sense_free_.what = "sense-buffer-free";
  // The pages of a board as it leaves the factory: a tracer number, two buffers of 64 KiB that
  // may shrink to 16 and 32 KiB, no triggers.
  pages_[{kPageManufacturing, 0}] = ManufacturingPage0("TRC-5A01-000173");
  pages_[{kPageDriver, 1}] = DriverPage1({64, 16, 16, 64, 32, 16});
  pages_[{kPageDriver, 2}] = DriverPage2(0, {});
  Reconfigure(config);
  // The hook runs last, so it sees the BARs, the vector table and the configuration space already
  // set up.
  if (Hook()) Hook()(*this);
}

// Applies settings to the BARs, the MSI-X state and the configuration space. The IOC registers and
// the queues are not touched, so it is no substitute for a reset.
void Ovx3Adapter::Reconfigure(const Ovx3Config& settings) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_ = settings;
  for (unsigned bar = 0; bar < 2; ++bar) SetBar(bar, Bar{});
  unsigned other = config_.register_bar == 0 ? 1 : 0;
  SetBar(other, Bar{0x100, true, false});
  SetBar(config_.register_bar, Bar{config_.register_bar_size, false, false});
  // Vectors come unmasked: the platform has set the table up before a driver looks.
  msix_table_.assign(config_.msix_vectors * 4u, 0);
  msix_pending_.assign(config_.msix_vectors, false);
  coalesce_on_.assign(128, false);
  Put16(config() + pcicfg::kVendorId, config_.ids.vendor);
  Put16(config() + pcicfg::kDeviceId, config_.ids.device);
  config()[pcicfg::kRevision] = config_.ids.revision;
  config()[pcicfg::kCapabilities] = 0;
  // Everything from the first capability up is wiped before the rebuild, or blocks that the new
  // settings leave out would remain from the old ones.
  memset(config() + 0x40, 0, 4096 - 0x40);
  BuildConfigSpace();
}

void Ovx3Adapter::SetCreationHook(CreationHook hook) { Hook() = std::move(hook); }

Ovx3Adapter::~Ovx3Adapter() {
  // The scheduled callback captures this, so it must not outlive the adapter.
  if (loop_ && loop_event_) loop_->Cancel(loop_event_);
}

void Ovx3Adapter::BuildConfigSpace() {
  uint8_t* c = config();
  c[pcicfg::kStatus] |= pcicfg::kStatusCapList;
  c[pcicfg::kCapabilities] = kPcieCap;
  // PCI Express capability (version 2, endpoint), then MSI-X.
  c[kPcieCap] = 0x10;
  c[kPcieCap + 1] = kMsixCap;
  Put16(c + kPcieCap + 2, 0x0002);
  c[kMsixCap] = 0x11;
  c[kMsixCap + 1] = 0;
  // MSI-X encodes the table size as one less than the count: 8 vectors are written as 7.
  Put16(c + kMsixCap + 2, static_cast<uint16_t>(config_.msix_vectors ? config_.msix_vectors - 1 : 0));
  // The low three bits of the table and PBA dwords select the BAR and the rest is the offset, so
  // the offsets need those bits clear.
  Put32(c + kMsixCap + 4, kMsixTableOffset | config_.register_bar);
  Put32(c + kMsixCap + 8, kMsixPbaOffset | config_.register_bar);

  // Extended capabilities: error reporting, then the serial number with the security state.
  if (config_.extended_id_invalid) {
    // An all-ones header stands in place of the whole extended chain, and nothing after it is
    // written.
    Put32(c + kExtFirst, 0xFFFFFFFFu);
    return;
  }
  Put32(c + kExtFirst, ExtHeader(kExtIdErrorReporting, kExtSecond));
  if (config_.extended_chain_loops) {
    // 0x100 points to 0x140 and 0x140 back to 0x100. The serial number block at 0x180 is filled in
    // but no link leads to it, so a walk needs its own limit to end.
    Put32(c + kExtSecond, ExtHeader(kExtIdVendor, kExtFirst));
    Put32(c + kExtThird, ExtHeader(kExtIdSerialNumber, 0));
    Put32(c + kExtThird + 4, config_.security_state);
    return;
  }
  if (config_.serial_capability) {
    Put32(c + kExtSecond, ExtHeader(kExtIdSerialNumber, 0));
    Put32(c + kExtSecond + 4, config_.security_state);
    Put32(c + kExtSecond + 8, 0x5EC0A001u);
  } else {
    Put32(c + kExtSecond, ExtHeader(kExtIdVendor, 0));
  }
}

bool Ovx3Adapter::ConfigWritable(unsigned offset) const {
  // Capabilities are read-only but for the MSI-X enable and function-mask byte.
  if (offset >= kPcieCap) return offset == kMsixCap + 3;
  return PciFunction::ConfigWritable(offset);
}

// Unlike SoftReset this acts at once: no delay, no log line and no reset history bit.
void Ovx3Adapter::Reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  NewGeneration();
  ioc_config_ = ioc_status_ = host_diag_ = fault_code_ = 0;
  key_position_ = 0;
  DropQueues();
}

// Sets the registers directly, without timers. A state with the ready bit does not make the admin
// queue live; of the code in this file only BecomeReady does that.
void Ovx3Adapter::SetPowerOnState(Ovx3PowerOn state, uint16_t fault_code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ioc_config_ = 0;
  ioc_status_ = 0;
  fault_code_ = 0;
  switch (state) {
    case Ovx3PowerOn::kReset:
      break;
    case Ovx3PowerOn::kEnabledReady:
      ioc_config_ = kConfigEnable;
      ioc_status_ = kStatusReady;
      break;
    case Ovx3PowerOn::kEnabledNotReady:
      ioc_config_ = kConfigEnable;
      break;
    case Ovx3PowerOn::kReadyNotEnabled:
      ioc_status_ = kStatusReady;
      break;
    case Ovx3PowerOn::kFaulted:
      ioc_status_ = kStatusFault;
      fault_code_ = fault_code;
      break;
  }
}

void Ovx3Adapter::RaiseFault(uint16_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The fault bit is added to the others, so an adapter that was ready shows both. Pending timed
  // actions stay queued.
  ioc_status_ |= kStatusFault;
  fault_code_ = code;
  Log("fault " + std::to_string(code));
}

// ---- log ----

void Ovx3Adapter::Log(const std::string& text) { log_.emplace_back(loop_ ? loop_->Now() : 0, text); }

std::vector<std::string> Ovx3Adapter::Log() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> out;
  for (auto& [when, text] : log_) out.push_back(text);
  return out;
}

bool Ovx3Adapter::Logged(const std::string& fragment) const { return CountLogged(fragment) > 0; }

size_t Ovx3Adapter::CountLogged(const std::string& fragment) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::count_if(log_.begin(), log_.end(),
                       [&](const auto& e) { return e.second.find(fragment) != std::string::npos; });
}

void Ovx3Adapter::ClearLog() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.clear();
}

// ---- timing: actions due at a virtual time run at the first register access or loop event after it ----

unsigned Ovx3Adapter::DeviceProcessor() const {
  unsigned n = loop_->ProcessorCount();
  if (n <= 1 || in_loop_event_) return loop_->CurrentProcessor();
  // With four processors, a caller on 3 gets (3 + 1) % 4 = 0. A timer armed again from within its
  // own event stays on its processor.
  return (loop_->CurrentProcessor() + 1) % n;  // another processor, so a driver's stall lets it run
}

// With no delay or no loop the action runs inside the call, so callers must have finished their
// own state changes first. Otherwise it is queued under the due time and a rising number, which
// keeps actions due at the same moment in the order they were added.
void Ovx3Adapter::At(kern::Micros delay, std::function<void()> fn) {
  if (delay == 0 || !loop_) {
    fn();
    return;
  }
  timed_.emplace(std::make_pair(loop_->Now() + delay, ++timed_seq_), Timed{generation_, std::move(fn)});
  ArmLoopEvent();
}

void Ovx3Adapter::RunDue() {
  if (!loop_) return;
  while (!timed_.empty() && timed_.begin()->first.first <= loop_->Now()) {
    // The entry is taken out before it runs, because the action may itself call At or
    // NewGeneration and change the map.
    Timed t = std::move(timed_.begin()->second);
    timed_.erase(timed_.begin());
    if (t.generation == generation_) t.fn();
  }
  ArmLoopEvent();
}

void Ovx3Adapter::NewGeneration() {
  // Must come before any At of the reset that calls it, or the reset would discard its own
  // completion. The loop event is not cancelled here: it may fire with nothing due, and RunDue
  // then arms it again or clears it.
  ++generation_;
  timed_.clear();  // actions of the earlier generation never run
}

void Ovx3Adapter::ArmLoopEvent() {
  if (timed_.empty()) {
    if (loop_event_) loop_->Cancel(loop_event_);
    loop_event_ = 0;
    return;
  }
  kern::Micros first = timed_.begin()->first.first;
  // An event that is due no later than the first action is kept. With one pending for 100 and the
  // first action at 150, it fires at 100, finds nothing due and is armed again for 150.
  if (loop_event_ && loop_->Pending(loop_event_) && loop_event_when_ <= first) return;
  if (loop_event_) loop_->Cancel(loop_event_);
  kern::Micros now = loop_->Now();
  loop_event_when_ = first;
  loop_event_ = loop_->Schedule(
      first > now ? first - now : 0,
      [this] {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The event has fired, so its handle is dropped before RunDue; ArmLoopEvent would
        // otherwise treat it as one still to cancel.
        loop_event_ = 0;
        in_loop_event_ = true;
        RunDue();
        in_loop_event_ = false;
      },
      DeviceProcessor(), 0, "ovx3 timer");
}

// ---- registers ----

uint32_t Ovx3Adapter::Register(uint32_t offset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (offset) {
    case kIocInformation:
      return (static_cast<uint32_t>(config_.ready_timeout) << 24) | 0x0001;
    case kIocInformationHigh:
      return 0x00030000;
    case kIocConfig:
      // Bits 16 to 23 come from the configuration, not from what was written: a request log2 of 7
      // and a reply log2 of 4 read as 0x00470000.
      return (ioc_config_ & ~0x00FF0000u) | (static_cast<uint32_t>(config_.request_entry_log2 & 0xF) << 16) |
             (static_cast<uint32_t>(config_.reply_entry_log2 & 0xF) << 20);
    case kIocStatus:
      return ioc_status_;
    case kAdminQueueEntries:
      return admin_entries_;
    case kAdminRequestAddressLow:
      return admin_req_lo_;
    case kAdminRequestAddressHigh:
      return admin_req_hi_;
    case kAdminReplyAddressLow:
      return admin_rep_lo_;
    case kAdminReplyAddressHigh:
      return admin_rep_hi_;
    case kCoalesceControl:
      return coalesce_;
    case kAdminRequestPI:
      return admin_req_ci_;
    case kAdminReplyCI:
      return admin_rep_ci_;
    case kWriteSequence:
      return 0;
    case kHostDiagnostic:
      // The save bit is kept apart from host_diag_ and merged in on reads, so a write to the
      // register cannot set or clear it.
      return host_diag_ | (save_in_progress ? kDiagSaveInProgress : 0);
    case kFaultCode:
      return fault_code_;
    case kFaultInfo0:
    case kFaultInfo0 + 4:
    case kFaultInfo0 + 8:
      return fault_info_[(offset - kFaultInfo0) / 4];
    case kReplyFreeHostIndex:
      return reply_free_.host_index;
    case kSenseFreeHostIndex:
      return sense_free_.host_index;
    case kScratchpad0:
      return scratch0_;
    case kScratchpad1:
      return scratch1_;
  }
  if (offset >= kMsixTableOffset && offset < kMsixTableOffset + msix_table_.size() * 4)
    return msix_table_[(offset - kMsixTableOffset) / 4];
  // An offset with no meaning of its own reads back the value stored by OnWrite, or 0 if there is
  // none.
  auto it = operational_registers_.find(offset);
  return it == operational_registers_.end() ? 0 : it->second;
}

uint64_t Ovx3Adapter::OnRead(unsigned bar, uint64_t offset, unsigned size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (bar != config_.register_bar) return ~0ull;
  // Due actions run before the value is taken, so a driver that polls sees a change as soon as its
  // time has come.
  RunDue();
  uint64_t aligned = offset & ~3ull;
  uint64_t value = Register(static_cast<uint32_t>(aligned));
  if (size == 8) value |= static_cast<uint64_t>(Register(static_cast<uint32_t>(aligned + 4))) << 32;
  // Narrow reads are cut out of the aligned dword: one byte at offset 2 shifts right by 16 and
  // keeps 8 bits. Size 8 skips the mask, since shifting a 64-bit one by 64 is undefined.
  value >>= 8 * (offset - aligned);
  return size >= 8 ? value : value & ((1ull << (8 * size)) - 1);
}

void Ovx3Adapter::OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (bar != config_.register_bar) return;
  RunDue();
  if (size == 8) {
    // The low half goes first, then the high half, each as a register write of its own.
    OnWrite(bar, offset, 4, value & 0xFFFFFFFFu);
    OnWrite(bar, offset + 4, 4, value >> 32);
    return;
  }
  uint32_t v = static_cast<uint32_t>(value);
  uint32_t at = static_cast<uint32_t>(offset);
  switch (at) {
    case kIocConfig:
      WriteConfig(v);
      return;
    case kIocStatus:
      WriteStatus(v);
      return;
    case kAdminQueueEntries:
      admin_entries_ = v;
      return;
    case kAdminRequestAddressLow:
      admin_req_lo_ = v;
      return;
    case kAdminRequestAddressHigh:
      admin_req_hi_ = v;
      return;
    case kAdminReplyAddressLow:
      admin_rep_lo_ = v;
      return;
    case kAdminReplyAddressHigh:
      admin_rep_hi_ = v;
      return;
    case kCoalesceControl:
      WriteCoalesce(v);
      return;
    case kAdminRequestPI:
      TakeAdminRequests(static_cast<uint16_t>(v));
      return;
    case kAdminReplyCI:
      // Before the queue is live there are no entries to acknowledge, and admin_rep_entries_ may
      // still be 0.
      if (!admin_live_) return;
      if ((v & 0xFFFF) >= admin_rep_entries_) {
        kern::Fail("%s: admin reply consumer index %u beyond %u entries", name().c_str(), v & 0xFFFF,
                   admin_rep_entries_);
        return;
      }
      admin_rep_ci_ = static_cast<uint16_t>(v);
      FlushPendingDescriptors();
      // The indices are compared after FlushPendingDescriptors, so the line is lowered only if the
      // reply queue is empty once waiting descriptors had their turn.
      if (admin_rep_ci_ == admin_rep_pi_ && intx_asserted()) SetIntx(false);
      return;
    case kWriteSequence:
      WriteSequence(v);
      return;
    case kHostDiagnostic:
      WriteHostDiagnostic(v);
      return;
    case kReplyFreeHostIndex:
      TakeFreeEntries(reply_free_, v);
      return;
    case kSenseFreeHostIndex:
      TakeFreeEntries(sense_free_, v);
      return;
    case kScratchpad0:
      scratch0_ = v;
      Log("scratchpad0 " + std::to_string(v));
      return;
    case kScratchpad1:
      scratch1_ = v;
      Log("scratchpad1 " + std::to_string(v));
      return;
  }
  if (at >= kFaultInfo0 && at < kFaultInfo0 + 12) {
    fault_info_[(at - kFaultInfo0) / 4] = v;
    return;
  }
  if (at >= kMsixTableOffset && at < kMsixTableOffset + msix_table_.size() * 4) {
    WriteMsixTable((at - kMsixTableOffset) / 4, v);
    return;
  }
  // OperationalRegisterWrite has the first claim; only what it declines is stored for reading
  // back.
  if (OperationalRegisterWrite(at, v)) return;
  operational_registers_[at] = v;
}

void Ovx3Adapter::WriteConfig(uint32_t value) {
  bool was = ioc_config_ & kConfigEnable;
  bool now = value & kConfigEnable;
  // Shutdown acts on the bit going from 0 to 1. Writing the register again with the bit still set
  // does not start a second one.
  bool shutdown = (value & kConfigShutdown) && !(ioc_config_ & kConfigShutdown);
  ioc_config_ = value & ~0x00FF0000u;
  if (shutdown) {
    Log("shutdown");
    if (!shutdown_never) At(shutdown_delay_us, [this] {
        ioc_status_ |= kStatusShutdownDone;
        Log("shutdown done");
      });
  }
  if (!was && now) {
    // The queue registers are latched at the enable edge; later writes to them wait for the next
    // enable. 0x00800040 means 64 request entries in the low half and 128 reply entries in the
    // high half.
    admin_req_entries_ = static_cast<uint16_t>(admin_entries_);
    admin_rep_entries_ = static_cast<uint16_t>(admin_entries_ >> 16);
    admin_req_base_ = (static_cast<uint64_t>(admin_req_hi_) << 32) | admin_req_lo_;
    admin_rep_base_ = (static_cast<uint64_t>(admin_rep_hi_) << 32) | admin_rep_lo_;
    char text[64];
    snprintf(text, sizeof text, "admin queue 0x%08X", admin_entries_);
    Log(text);
    Log("enable");
    // A faulted adapter accepts the enable bit but never starts towards ready; the fault must
    // first be cleared by a reset.
    if (ioc_status_ & kStatusFault) return;
    if (reset_history_on_enable) {
      At(ready_delay_us, [this] {
        ioc_status_ |= kStatusResetHistory;
        Log("reset history instead of ready");
      });
      return;
    }
    if (!never_ready) At(ready_delay_us, [this] { BecomeReady(); });
  } else if (was && !now) {
    UnitReset();
  }
}

void Ovx3Adapter::WriteStatus(uint32_t value) {
  // Reset history is cleared by writing it back; the other bits are the adapter's.
  if ((value & kStatusResetHistory) && (ioc_status_ & kStatusResetHistory)) ioc_status_ &= ~kStatusResetHistory;
}

void Ovx3Adapter::BecomeReady() {
  // Checked again because a fault can arrive during the ready delay without cancelling this
  // action.
  if (!(ioc_config_ & kConfigEnable) || (ioc_status_ & kStatusFault)) return;
  ioc_status_ |= kStatusReady;
  // The queue needs at least two entries on each side and nonzero addresses. Failing that the
  // adapter still turns ready, but without an admin queue.
  admin_live_ = admin_req_entries_ >= 2 && admin_rep_entries_ >= 2 && admin_req_base_ && admin_rep_base_;
  admin_req_ci_ = admin_rep_pi_ = admin_rep_ci_ = 0;
  // The phase starts at 1 so that entries of the first pass differ from a ring the host has
  // zeroed.
  admin_phase_ = 1;
  Log(admin_live_ ? "ready" : "ready without an admin queue");
}

// Shared by the resets; forgets what the host set up, but leaves the IOC registers to the caller.
// A partly received firmware component is dropped, while activation_pending_ is kept, so a
// complete image can still be activated afterwards.
void Ovx3Adapter::DropQueues() {
  admin_live_ = false;
  events_enabled_ = false;
  pending_descriptors_.clear();
  reply_queues_.clear();
  request_queues_.clear();
  operational_registers_.clear();
  ios_.clear();  // requests of the old queues are never answered
  for (auto& [handle, device] : devices_) DropDeviceWork(device);
  held_.clear();
  waiting_for_frame_.clear();
  pel_wait_tag_ = -1;
  acks_owed_.clear();
  held_pass_through_ = {};
  component_.clear();
  diag_.clear();  // a reset IOC knows no host buffer
  for (FreeQueue* q : {&reply_free_, &sense_free_}) {
    q->known = false;
    q->lent.clear();
    q->held.clear();
    q->held_set.clear();
    q->taken = 0;
  }
  if (intx_asserted()) SetIntx(false);
}

void Ovx3Adapter::UnitReset() {
  Log("message unit reset");
  NewGeneration();
  DropQueues();
  At(reset_delay_us, [this] {
    // The ready bit stays visible until the delay has passed, whereas SoftReset clears it at once.
    // The fault bit is not touched here.
    if (!ready_stays_after_unit_reset) ioc_status_ &= ~kStatusReady;
    if (!reset_history_never) ioc_status_ |= kStatusResetHistory;
    Log("message unit reset done");
  });
}

void Ovx3Adapter::SoftReset() {
  Log("soft reset reason " + std::to_string(scratch0_));
  NewGeneration();
  // NewGeneration has dropped the action that would end a diagnostic save, so the flags are
  // cleared here. Testing saving_ leaves alone a save_in_progress that was set without a save.
  if (saving_) save_in_progress = saving_ = false;
  ioc_config_ = 0;
  ioc_status_ &= ~(kStatusReady | kStatusFault | kStatusShutdownDone);
  fault_code_ = 0;
  host_diag_ = 0;
  key_position_ = 0;
  DropQueues();
  At(reset_delay_us, [this] {
    if (!reset_history_never) ioc_status_ |= kStatusResetHistory;
    Log("soft reset done");
  });
}

// Raises the reset history at once instead of after reset_delay_us, and leaves host_diag_ and the
// key position as they are.
void Ovx3Adapter::SelfReset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Log("self reset");
  NewGeneration();
  ioc_config_ = 0;
  ioc_status_ &= ~(kStatusReady | kStatusFault | kStatusShutdownDone);
  fault_code_ = 0;
  DropQueues();
  ioc_status_ |= kStatusResetHistory;
}

void Ovx3Adapter::WriteSequence(uint32_t value) {
  if (value == kKeyClose && (host_diag_ & kDiagWriteEnable)) {
    host_diag_ &= ~kDiagWriteEnable;
    key_position_ = 0;
    Log("write enable closed");
    return;
  }
  if (value == kKeySequence[key_position_]) {
    if (++key_position_ == 7) {
      // Back to 0 even if key_never_opens holds the lock shut, since the position indexes the
      // seven keys and must stay below 7.
      key_position_ = 0;
      if (!key_never_opens) {
        host_diag_ |= kDiagWriteEnable;
        Log("write enable");
      }
    }
    return;
  }
  // A wrong key starts the sequence over, but if it is itself the first key it already counts as
  // step one.
  key_position_ = value == kKeySequence[0] ? 1 : 0;
}

void Ovx3Adapter::WriteHostDiagnostic(uint32_t value) {
  if (!(host_diag_ & kDiagWriteEnable)) {
    Log("host diagnostic written while locked");
    return;
  }
  switch (value & kDiagResetMask) {
    case kDiagSoftReset:
      SoftReset();
      return;
    case kDiagFaultReset: {
      bool save = ioc_config_ & kConfigDiagSave;
      Log(save ? "diagnostic fault with save" : "diagnostic fault");
      if (diag_fault_never) {
        Log("diagnostic fault without effect");
        return;
      }
      // Write enable is carried over whatever the host wrote, so the register stays unlocked for a
      // following reset.
      host_diag_ = (host_diag_ & kDiagWriteEnable) | (value & ~kDiagResetMask & ~kDiagSaveInProgress);
      if (!save) {
        RaiseFault(diag_fault_code);
        return;
      }
      // The save bit shows until save_us has passed, and only then is the fault raised, so a
      // driver sees the save end before or together with the fault.
      save_in_progress = saving_ = true;
      At(save_us, [this] {
        save_in_progress = saving_ = false;
        Log("diagnostic save done");
        RaiseFault(diag_fault_code);
      });
      return;
    }
    default:
      // A plain write cannot lock the register again; that takes the close key or a reset that
      // clears host_diag_.
      host_diag_ = (value & ~kDiagSaveInProgress) | kDiagWriteEnable;
  }
}

}  // namespace dev
