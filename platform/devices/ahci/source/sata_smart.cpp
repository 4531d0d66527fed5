// SMART (data, thresholds, autosave, self-tests, logs, SCT error recovery control, status) and
// the general purpose logs READ LOG EXT serves (directory, queued-command error log, OEM log).
#include <cstring>

#include "sata_device.h"

namespace dev::ahci {
namespace {

// Serves the SATA device's SMART commands and its general purpose logs, each built afresh from
// device state as 512-byte sectors. Smart checks the command's signature and the enable flag, then
// dispatches on the low features byte to the page builders, to flag changes or to SctCommand;
// ReadLogExt picks its pages by log address. Self-tests run through Smart are appended to
// self_tests_, which later feeds both the data page and the self-test log. Builders only fill
// buffers, and the byte counters move once a transfer has succeeded.
struct Attribute {
  uint8_t id;
  uint16_t flags;
  uint8_t value, threshold;
  uint64_t raw;
};

// The reallocated-sector count is the attribute that falls under its threshold when tripped.
constexpr uint8_t kReallocated = 5, kPending = 197;
constexpr uint8_t kTrippedValue = 10;

// Both SMART pages are built from this one table, so an attribute has the same slot in each. When
// tripped, attribute 5 reports value 10 against its threshold of 36; otherwise it reports 100.
std::vector<Attribute> Attributes(bool tripped, uint64_t pending) {
  return {
      {1, 0x000F, 100, 6, 0},
      {kReallocated, 0x0033, static_cast<uint8_t>(tripped ? kTrippedValue : 100), 36, tripped ? 2000u : 0u},
      {9, 0x0032, 99, 0, 1000},
      {12, 0x0032, 100, 20, 42},
      {194, 0x0022, 35, 0, 35},
      {kPending, 0x0012, 100, 0, pending},
  };
}

// Logs of the SMART log directory and their sizes in sectors.
struct LogSize {
  uint8_t log;
  uint8_t sectors;
};
constexpr LogSize kSmartLogs[] = {{ata::kLogSummaryError, 1}, {ata::kLogComprehensiveError, 2}, {ata::kLogSelfTest, 1}};

}  // namespace

std::vector<uint8_t> SataDevice::SmartData() const {
  std::vector<uint8_t> s(512);
  s[0] = 0x10;  // revision
  uint64_t pending = 0;
  // Sums sectors, not ranges: marks (100, 8) and (500, 1) give a pending count of 9.
  for (const auto& [first, count] : store_->uncorrectable()) pending += count;
  auto attributes = Attributes(smart_tripped_, pending);
  for (size_t k = 0; k < attributes.size(); ++k) {
    uint8_t* e = &s[2 + 12 * k];
    e[0] = attributes[k].id;
    e[1] = attributes[k].flags & 0xFF, e[2] = static_cast<uint8_t>(attributes[k].flags >> 8);
    e[3] = attributes[k].value, e[4] = attributes[k].value;  // worst = value
    // The raw value is stored as 48 bits, low byte first: 2000 (0x7D0) becomes D0 07 00 00 00 00.
    for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<uint8_t>(attributes[k].raw >> (8 * b));
  }
  s[362] = 0x82;  // off-line collection completed
  s[363] = self_tests_.empty() ? 0 : self_tests_.back()[1];
  s[364] = 0x78;  // 120 s off-line collection
  s[367] = 0x7B;  // off-line capability: immediate, auto, off-line scan, self-tests, conveyance, selective
  s[368] = 0x03;  // SMART capability: saves before power-saving, autosave timer
  s[370] = 0x01;  // error logging
  s[372] = 2, s[373] = 60, s[374] = 5;  // self-test polling minutes
  // The checksum covers the finished sector, so it has to come after every other store.
  SealChecksum(s.data());
  return s;
}

std::vector<uint8_t> SataDevice::SmartThresholds() const {
  std::vector<uint8_t> s(512);
  s[0] = 0x10;
  // Thresholds don't depend on the arguments, so neutral ones do.
  auto attributes = Attributes(false, 0);
  for (size_t k = 0; k < attributes.size(); ++k) {
    s[2 + 12 * k] = attributes[k].id;
    s[3 + 12 * k] = attributes[k].threshold;
  }
  SealChecksum(s.data());
  return s;
}

// Returns false for an unknown or disabled log or an excessive length, which Smart turns into an
// abort. By then `out` has already been resized and zeroed.
bool SataDevice::SmartLog(uint8_t log, unsigned sectors, std::vector<uint8_t>* out) const {
  out->assign(size_t(sectors) * 512, 0);
  if (log == ata::kLogDirectory) {
    if (sectors != 1) return false;
    (*out)[0] = 1;  // version
    for (const auto& l : kSmartLogs)
      if (l.log != ata::kLogSelfTest || config_.self_test_log) (*out)[2 * l.log] = l.sectors;
    // Directory entries are two bytes at twice the log address, so an absent log keeps its zero
    // size.
    SealChecksum(out->data());
    return true;
  }
  for (const auto& l : kSmartLogs) {
    if (l.log != log || (log == ata::kLogSelfTest && !config_.self_test_log)) continue;
    // Asking for fewer sectors than the log has is allowed; only more is refused.
    if (sectors > l.sectors) return false;
    for (unsigned i = 0; i < sectors; ++i) {
      uint8_t* sector = out->data() + 512 * i;
      if (log == ata::kLogSelfTest && i == 0) {
        sector[0] = 1;  // revision
        // Only the newest 21 tests fit, oldest first. With 25 recorded, entries 4 to 24 are
        // copied, and byte 508 gets 21, the one-based slot of the newest (0 when there are none).
        const size_t shown = std::min<size_t>(self_tests_.size(), 21);
        for (size_t k = 0; k < shown; ++k)
          memcpy(sector + 2 + 24 * k, self_tests_[self_tests_.size() - shown + k].data(), 24);
        sector[508] = static_cast<uint8_t>(shown);
      } else if (i == 0) {
        sector[0] = 1;
      }
      SealChecksum(sector);
    }
    return true;
  }
  return false;
}

AtaOutcome SataDevice::SctCommand(const AtaCommand& c, Transfer& data) {
  uint8_t sector[512];
  AtaOutcome o;
  o.protocol = Protocol::kPioOut;
  // The parameter sector must arrive before it can be judged, so the rejections below keep the
  // PIO-out protocol. A failed transfer returns here with both timers unchanged.
  if (!data.FromHost(sector, sizeof sector)) return o;
  counters_.bytes_written += sizeof sector;
  auto word = [&](int i) { return static_cast<uint16_t>(sector[2 * i] | (sector[2 * i + 1] << 8)); };
  // Action 3: error recovery control; function 1 sets, 2 returns; selection 1 read, 2 write.
  if (!has_.sct_erc || word(0) != 3 || (word(2) != 1 && word(2) != 2)) {
    AtaOutcome bad = Abort();
    bad.protocol = Protocol::kPioOut;
    return bad;
  }
  uint16_t& timer = word(2) == 1 ? sct_read_timer_ : sct_write_timer_;
  if (word(1) == 1) {
    timer = word(3);
  } else if (word(1) == 2) {
    // The current timer travels back in the count field, as this command sends no data to the
    // host.
    o.count = timer;
  } else {
    AtaOutcome bad = Abort();
    bad.protocol = Protocol::kPioOut;
    return bad;
  }
  o.lba = c.lba;
  return o;
}

AtaOutcome SataDevice::Smart(const AtaCommand& c, Transfer& data) {
  const uint8_t sub = c.features & 0xFF;
  // Recorded before validation, so rejected commands show up here too.
  counters_.last_smart = {sub, static_cast<uint8_t>(c.count & 0xFF), c.lba_low()};
  if (!has_.smart || c.lba_mid() != ata::kSmartLbaMid || c.lba_high() != ata::kSmartLbaHigh) return Abort();
  // While SMART is off, enable is the one subcommand let through.
  if (!smart_on_ && sub != ata::kSmartEnable) return Abort();
  AtaOutcome o;
  o.lba = c.lba;
  // Captures `o` by reference, so the LBA set above is kept in the returned outcome.
  auto send = [&](const std::vector<uint8_t>& bytes) {
    o.protocol = Protocol::kPioIn;
    if (data.ToHost(bytes.data(), bytes.size())) counters_.bytes_read += bytes.size();
    return o;
  };
  switch (sub) {
    case ata::kSmartReadData: return send(SmartData());
    case ata::kSmartReadThresholds: return send(SmartThresholds());
    case ata::kSmartAutosave:
      if ((c.count & 0xFF) != 0xF1 && (c.count & 0xFF) != 0) return Abort();
      autosave_on_ = (c.count & 0xFF) == 0xF1;
      return o;
    case ata::kSmartOfflineImmediate: {
      const uint8_t test = c.lba_low();
      if (test > 3) return Abort();
      // Test 0 succeeds without leaving a log entry.
      if (test != 0) {  // self-tests finish at once, without error
        std::array<uint8_t, 24> entry{};
        entry[0] = test;
        // Stamps 1000 as E8 03, the same figure attribute 9 reports as its raw value.
        entry[2] = 1000 & 0xFF, entry[3] = 1000 >> 8;
        self_tests_.push_back(entry);
      }
      return o;
    }
    case ata::kSmartReadLog: {
      std::vector<uint8_t> log;
      const unsigned sectors = c.count & 0xFF;
      if (sectors == 0 || !SmartLog(c.lba_low(), sectors, &log)) return Abort();
      return send(log);
    }
    case ata::kSmartWriteLog:
      if (c.lba_low() != ata::kLogSctCommand || (c.count & 0xFF) != 1) return Abort();
      return SctCommand(c, data);
    case ata::kSmartEnable:
      smart_on_ = true;
      return o;
    case ata::kSmartDisable:
      smart_on_ = false;
      return o;
    case ata::kSmartReturnStatus:
      // Health is reported through LBA bits 8 to 23. Untripped, the command's own signature is
      // echoed; tripped, those two bytes are replaced and the rest of the LBA is kept.
      if (smart_tripped_)
        o.lba = (c.lba & ~0xFFFF00ull) | (uint64_t(ata::kSmartTrippedHigh) << 16) | (uint64_t(ata::kSmartTrippedMid) << 8);
      return o;
    default:
      return Abort();
  }
}

AtaOutcome SataDevice::ReadLogExt(const AtaCommand& c, Transfer& data) {
  const uint8_t log = c.lba_low();
  const unsigned page = (c.lba >> 8) & 0xFFFF, pages = c.count;
  if (!has_.gpl || pages == 0) return Abort();
  // Checked before the log is chosen, so an injected failure leaves queue_error_ set.
  if (TakeFault(AtaFaultKind::kLogFails, c)) return Abort();
  std::vector<uint8_t> out;
  // Each log here is a single page, so only page 0 with a count of 1 is accepted. `bytes` must
  // point to at least 512 bytes.
  auto one_page = [&](const uint8_t* bytes) {
    if (page != 0 || pages != 1) return false;
    out.assign(bytes, bytes + 512);
    return true;
  };
  bool found = false;
  if (log == ata::kLogDirectory) {
    uint8_t dir[512] = {};
    dir[0] = 1;
    dir[2 * ata::kLogNcqError] = 1;
    if (config_.oem_qualified) dir[2 * ata::kLogOem] = 1;
    found = one_page(dir);
  } else if (log == ata::kLogNcqError) {
    found = one_page(ncq_log_.data());
    // An accepted read of this log ends the queued-error state, while a bad page or count aborts
    // and leaves it in place.
    if (found) queue_error_ = false;
  } else if (log == ata::kLogOem && config_.oem_qualified) {
    uint8_t oem[512] = {'w', '0'};
    found = one_page(oem);
  }
  if (!found) return Abort();
  AtaOutcome o;
  o.protocol = Protocol::kPioIn;
  if (data.ToHost(out.data(), out.size())) counters_.bytes_read += out.size();
  return o;
}

}  // namespace dev::ahci
