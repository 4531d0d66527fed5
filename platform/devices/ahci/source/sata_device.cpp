// ATA commands of the disk: dispatch, reads and writes (28-bit, 48-bit and queued), cache flush,
// SET FEATURES, TRIM, WRITE UNCORRECTABLE EXT and DOWNLOAD MICROCODE.
#include "sata_device.h"

#include <algorithm>
#include <cstring>

namespace dev::ahci {
namespace {

// Carries out ATA commands against the disk store and describes each result in an AtaOutcome.
// Execute() is the way in: it checks the queue state and the injected faults first, then hands the
// command to one handler, which moves data through Transfer and turns store results into ATA
// status with FromStore(). What a handler accepts depends on has_, taken from the IDENTIFY image.
// queued_ holds one bit per outstanding tag, and a bit set here stays until QueuedDone(),
// QueuedFailed() or LinkReset() clears it. Once queue_error_ is set, Execute() lets nothing but a
// read of the queued-error log through.
bool IsQueued(uint8_t command) { return command == ata::kReadFpdmaQueued || command == ata::kWriteFpdmaQueued; }

bool IsReadWrite(uint8_t command) {
  switch (command) {
    case ata::kReadDma: case ata::kWriteDma: case ata::kReadDmaExt: case ata::kWriteDmaExt:
    case ata::kReadFpdmaQueued: case ata::kWriteFpdmaQueued:
      return true;
    default:
      return false;
  }
}

bool IsWrite(uint8_t command) {
  return command == ata::kWriteDma || command == ata::kWriteDmaExt || command == ata::kWriteFpdmaQueued;
}

}  // namespace

SataDevice::SataDevice(DiskStore* store, const SataDiskConfig& config) : store_(store), config_(config) {
  // Has to come first: it works out has_ and the starting settings, among them write_cache_on_,
  // which the store is given below.
  BuildPowerOnImage();
  smart_tripped_ = config_.smart_tripped;
  store_->SetWriteCache(write_cache_on_);
}

AtaOutcome SataDevice::Abort(uint8_t error) {
  AtaOutcome o;
  o.status = ata::kStatusError;
  o.error = error;
  return o;
}

// The error log's bytes are left as they are; only the outstanding tags and the abort-everything
// state go.
void SataDevice::LinkReset() {
  queued_ = 0;
  queue_error_ = false;
}

void SataDevice::QueuedFailed(const AtaOutcome& o) {
  ++counters_.queued_errors;
  ncq_log_.fill(0);
  ncq_log_[0] = o.tag & 0x1F;
  ncq_log_[2] = o.status;
  ncq_log_[3] = o.error;
  // The 48-bit LBA is split around the device byte: 0x010203040506 puts 06 05 04 in bytes 4 to 6
  // and 03 02 01 in bytes 8 to 10.
  for (int i = 0; i < 3; ++i) ncq_log_[4 + i] = static_cast<uint8_t>(o.lba >> (8 * i));
  ncq_log_[7] = ata::kDeviceLba;
  for (int i = 0; i < 3; ++i) ncq_log_[8 + i] = static_cast<uint8_t>(o.lba >> (24 + 8 * i));
  ncq_log_[12] = o.queued_count & 0xFF;
  ncq_log_[13] = static_cast<uint8_t>(o.queued_count >> 8);
  SealChecksum(ncq_log_.data());
  queued_ = 0;
  queue_error_ = true;
}

// Finds the first fault in list order that fits the command and uses up one of its times. A fault
// with opcode 0 fits any command, and one whose times is 0 from the start is never used up.
std::optional<AtaFault> SataDevice::TakeFault(AtaFaultKind kind, const AtaCommand& c, uint64_t lba, uint64_t count,
                                      bool has_range) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind || (it->opcode && it->opcode != c.command)) continue;
    // Two half-open ranges overlap: a fault on 100 to 107 hits a request for 8 sectors at 104, as
    // 100 < 112 and 104 < 108.
    if (has_range && !(it->first_lba < lba + count && lba < it->first_lba + it->lba_count)) continue;
    if (kind == AtaFaultKind::kNcqError && (!IsQueued(c.command) || ((c.count >> 3) & 0x1F) != it->tag)) continue;
    if (kind == AtaFaultKind::kLogFails && c.lba_low() != it->log) continue;
    // Copied before the erase, which would leave the iterator invalid.
    AtaFault hit = *it;
    if (it->times && --it->times == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

AtaOutcome SataDevice::Execute(const AtaCommand& c, Transfer& data, unsigned link_speed) {
  ++counters_.commands[c.command];
  const bool queued = IsQueued(c.command);
  if (queued_ && !queued) {
    // A non-queued command while queued ones are outstanding: all of them are dropped and
    // the error log says the fault was not a queued command's.
    AtaOutcome o = Abort();
    o.abort_queue = true;
    QueuedFailed(o);
    // QueuedFailed() has just written a tag here and sealed the sector, so changing the byte calls
    // for a new checksum.
    ncq_log_[0] = 0x80;
    SealChecksum(ncq_log_.data());
    return o;
  }
  // Comes before the fault checks, so a command refused here does not use up an injected fault.
  if (queue_error_ && !(c.command == ata::kReadLogExt && c.lba_low() == ata::kLogNcqError)) return Abort();
  if (TakeFault(AtaFaultKind::kNeverComplete, c)) {
    AtaOutcome o;
    o.hang = true;
    if (queued && has_.ncq) {
      o.protocol = Protocol::kQueued;
      o.tag = (c.count >> 3) & 0x1F;
      // The tag counts as outstanding although the command never ends, so using it again, or
      // sending a non-queued command, is a queueing error.
      queued_ |= 1u << o.tag;
    }
    return o;
  }
  if (TakeFault(AtaFaultKind::kAbort, c)) return Abort();
  if (config_.atapi) return ExecuteAtapi(c, data, link_speed);
  if (IsReadWrite(c.command)) return ReadWrite(c, data);
  switch (c.command) {
    case ata::kIdentifyDevice: return SendIdentify(c, data, link_speed);
    case ata::kSetFeatures: return SetFeatures(c);
    case ata::kFlushCache: case ata::kFlushCacheExt: return Flush(c);
    case ata::kDataSetManagement: return DataSetManagement(c, data);
    case ata::kWriteUncorrectableExt: return WriteUncorrectable(c);
    case ata::kDownloadMicrocode: return DownloadMicrocode(c, data);
    case ata::kSmart: return Smart(c, data);
    case ata::kReadLogExt: return ReadLogExt(c, data);
    default: return Abort();  // IDENTIFY PACKET DEVICE, PACKET and unknown opcodes
  }
}

AtaOutcome SataDevice::SendIdentify(const AtaCommand&, Transfer& data, unsigned link_speed) {
  auto words = Identify(link_speed);
  uint8_t bytes[512];
  for (unsigned i = 0; i < 256; ++i)
    bytes[2 * i] = words[i] & 0xFF, bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  AtaOutcome o;
  o.protocol = Protocol::kPioIn;
  if (data.ToHost(bytes, sizeof bytes)) counters_.bytes_read += sizeof bytes;
  return o;
}

// Latency and media bytes are passed on for failures too. A medium or write error reports the
// store's bad sector in place of the starting LBA, and a missing or hung store becomes a command
// that never completes.
AtaOutcome SataDevice::FromStore(const DiskResult& r, const AtaCommand& c, uint64_t lba) const {
  AtaOutcome o;
  o.latency = r.latency_us;
  o.media_bytes = r.media_bytes;
  o.lba = lba;
  o.device = ata::kDeviceLba;
  switch (r.status) {
    case DiskStatus::kOk: break;
    case DiskStatus::kMediumError:
      o.status = ata::kStatusError, o.error = ata::kUnc, o.lba = r.bad_lba;
      break;
    case DiskStatus::kWriteError:
      o.status = ata::kStatusError, o.error = ata::kAbrt, o.lba = r.bad_lba;
      break;
    case DiskStatus::kOutOfRange:
      o.status = ata::kStatusError, o.error = ata::kIdnf;
      break;
    case DiskStatus::kFailed:
      o.status = ata::kDrdy | ata::kDf | ata::kErr, o.error = ata::kAbrt;
      break;
    case DiskStatus::kNotPresent:
    case DiskStatus::kHang:
      o.hang = true;
      break;
  }
  (void)c;
  return o;
}

AtaOutcome SataDevice::ReadWrite(const AtaCommand& c, Transfer& data) {
  const bool queued = IsQueued(c.command), write = IsWrite(c.command);
  // True for the queued commands as well, which also take a 48-bit LBA.
  const bool ext = c.command != ata::kReadDma && c.command != ata::kWriteDma;
  if ((ext && !has_.lba48) || (queued && !has_.ncq)) return Abort();
  if (!(c.device & ata::kDeviceLba)) return Abort();  // no CHS addressing here
  uint64_t lba = ext ? c.lba : c.lba28();
  // Queued commands carry their sector count in FEATURES, because COUNT holds the tag in bits 7:3:
  // a COUNT of 0x28 is tag 5.
  uint64_t count = queued ? c.features : ext ? c.count : (c.count & 0xFF);
  // Zero stands for the largest transfer, not for an empty one.
  if (count == 0) count = ext ? 65536 : 256;
  const bool fua = queued && (c.device & ata::kDeviceFua);
  uint8_t tag = (c.count >> 3) & 0x1F;
  if (queued) {
    if (tag >= has_.depth || (queued_ & (1u << tag))) {
      // An invalid or doubled tag is a queueing error: everything outstanding is dropped.
      AtaOutcome o = Abort();
      o.abort_queue = queued_ != 0;
      QueuedFailed(o);
      ncq_log_[0] = 0x80;
      SealChecksum(ncq_log_.data());
      return o;
    }
    queued_ |= 1u << tag;
  }
  // The checks and the transfer sit in a lambda so that every early return still passes through
  // the lines after it, which add the protocol, tag and count the port needs.
  AtaOutcome o = [&] {
    const uint64_t sectors = store_->sectors();
    // Testing lba first keeps the subtraction from wrapping. With 1000 sectors, 8 sectors at 996
    // fail because only 4 are left.
    if (lba > sectors || count > sectors - lba) {
      AtaOutcome bad = Abort(ata::kIdnf);
      bad.lba = lba;
      return bad;
    }
    std::optional<AtaFault> f;
    if ((f = TakeFault(AtaFaultKind::kCrcError, c, lba, count, true))) {
      AtaOutcome bad = Abort(f->error ? f->error : ata::kIcrc | ata::kAbrt);
      bad.crc = true, bad.crc_fatal = f->fatal, bad.lba = lba;
      return bad;
    }
    if (!write && (f = TakeFault(AtaFaultKind::kMediumError, c, lba, count, true))) {
      AtaOutcome bad = Abort(f->error ? f->error : ata::kUnc);
      // The first sector that is both asked for and faulty: for a fault on 100 to 107, a read at
      // 96 reports 100 and a read at 104 reports 104.
      bad.lba = std::max(lba, f->first_lba);
      return bad;
    }
    if (write && (f = TakeFault(AtaFaultKind::kWriteError, c, lba, count, true))) {
      AtaOutcome bad = Abort(f->error ? f->error : ata::kAbrt);
      bad.lba = std::max(lba, f->first_lba);
      return bad;
    }
    if ((f = TakeFault(AtaFaultKind::kNcqError, c, lba, count, true))) {
      AtaOutcome bad = Abort(f->error ? f->error : write ? ata::kAbrt : ata::kUnc);
      bad.lba = lba;
      return bad;
    }
    uint64_t first_bad;
    // Marked sectors fail the whole read before the store is asked for data, and the lowest layer
    // of injected faults has already had its turn.
    if (!write && store_->Uncorrectable(lba, count, &first_bad)) {
      AtaOutcome bad = Abort(ata::kUnc);
      bad.lba = first_bad;
      return bad;
    }
    const uint64_t bytes = count * store_->sector_size();
    if (uint8_t* host = data.InPlace(bytes)) {
      // The store takes or fills host memory itself; a failed read leaves it untouched.
      DiskResult r = write ? store_->Write(lba, count, host, fua) : store_->Read(lba, count, host);
      // A write counts as moved even if the store then fails, just as on the buffered path below;
      // a read counts only when it succeeds.
      if (write) {
        data.Moved(bytes, false);
        counters_.bytes_written += bytes;
        if (r.ok()) store_->ClearUncorrectable(lba, count);
      } else if (r.ok()) {
        data.Moved(bytes, true);
        counters_.bytes_read += bytes;
      }
      return FromStore(r, c, lba);
    }
    // The buffer only grows, so later commands of the same size or smaller allocate nothing.
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    uint8_t* buffer = scratch_.data();
    if (write) {
      if (!data.FromHost(buffer, bytes)) return AtaOutcome{};  // the port reports the PRD fault
      counters_.bytes_written += bytes;
      DiskResult r = store_->Write(lba, count, buffer, fua);
      if (r.ok()) store_->ClearUncorrectable(lba, count);
      return FromStore(r, c, lba);
    }
    DiskResult r = store_->Read(lba, count, buffer);
    if (r.ok() && data.ToHost(buffer, bytes)) counters_.bytes_read += bytes;
    return FromStore(r, c, lba);
  }();
  // For a good read the full request size replaces the media bytes the store reported.
  if (!write && !o.failed() && !o.hang) o.media_bytes = count * store_->sector_size(), o.media_read = true;
  o.protocol = queued ? Protocol::kQueued : Protocol::kDma;
  o.tag = tag;
  // A count of 65536 wraps to 0, which is how the command itself writes it.
  o.queued_count = static_cast<uint16_t>(count);
  o.device = ata::kDeviceLba;
  return o;
}

AtaOutcome SataDevice::Flush(const AtaCommand& c) {
  if (c.command == ata::kFlushCacheExt && !has_.lba48) return Abort();
  return FromStore(store_->Flush(), c, 0);
}

// The subcommand is the low byte of FEATURES and its argument the low byte of COUNT. A setting is
// changed only if has_ lists the feature; Identify() then shows the new value to the host.
AtaOutcome SataDevice::SetFeatures(const AtaCommand& c) {
  const uint8_t sub = c.features & 0xFF, value = c.count & 0xFF;
  AtaOutcome ok;
  switch (sub) {
    case 0x02: case 0x82:
      if (!has_.write_cache) return Abort();
      write_cache_on_ = sub == 0x02;
      store_->SetWriteCache(write_cache_on_);
      return ok;
    case 0xAA: case 0x55:
      if (!has_.look_ahead) return Abort();
      look_ahead_on_ = sub == 0xAA;
      return ok;
    case 0x03: {  // transfer mode: 00h/01h PIO default, 08h+n PIO n, 20h+n multiword DMA, 40h+n UDMA
      const unsigned mode = value & 7;
      switch (value & 0xF8) {
        case 0x00: if (value > 1) return Abort(); return ok;
        case 0x08:
          // Modes 0 to 2 are always taken; 3 and 4 need bits 0 and 1 of pio_modes, so 0x0C tests
          // bit 1.
          if (mode > 4 || (mode >= 3 && !((has_.pio_modes >> (mode - 3)) & 1))) return Abort();
          return ok;
        case 0x20:
          if (!((has_.mwdma_modes >> mode) & 1)) return Abort();
          // The two DMA kinds exclude each other: -1 makes Identify() show no selected mode for
          // the other one.
          mwdma_mode_ = static_cast<int>(mode), udma_mode_ = -1;
          return ok;
        case 0x40:
          if (!((has_.udma_modes >> mode) & 1)) return Abort();
          udma_mode_ = static_cast<int>(mode), mwdma_mode_ = -1;
          return ok;
        default: return Abort();
      }
    }
    case 0x05:
      if (!has_.apm || value == 0 || value == 0xFF) return Abort();
      apm_on_ = true, apm_level_ = value;
      return ok;
    case 0x42:
      if (!has_.aam) return Abort();
      aam_on_ = true, aam_level_ = value;
      return ok;
    // Accepted without changing any setting.
    case 0x81: case 0xDE:
      return ok;
    case 0x10: case 0x90: {  // SATA features: 1 non-zero offsets, 2 auto-activate, 3 DIPM, 4 in-order
      if (value < 1 || value > 4 || !((has_.sata_features >> value) & 1)) return Abort();
      const uint16_t bit = static_cast<uint16_t>(1u << value);
      // Value 2 gives bit 0x04, the same position that IDENTIFY words 78 and 79 use for it.
      sata_enabled_ = sub == 0x10 ? sata_enabled_ | bit : sata_enabled_ & ~bit;
      return ok;
    }
    case 0x4A: {  // extended power conditions; subcommand 4 enables, 5 disables
      if (!has_.epc) return Abort();
      // The low four bits of LBA low name the subcommand; if they are zero, those of COUNT are
      // used. Other subcommands succeed without effect.
      const unsigned subcommand = (c.lba_low() & 0xF) ? (c.lba_low() & 0xF) : (value & 0xF);
      if (subcommand == 4) epc_on_ = true;
      if (subcommand == 5) epc_on_ = false;
      return ok;
    }
    default:
      return Abort();
  }
}

// COUNT is in 512-byte blocks whatever the disk's sector size, so each block brings 64 ranges.
AtaOutcome SataDevice::DataSetManagement(const AtaCommand& c, Transfer& data) {
  if (!has_.trim || !(c.features & 1) || c.count == 0) return Abort();
  const size_t bytes = size_t(c.count) * 512;
  std::vector<uint8_t> ranges(bytes);
  AtaOutcome o;
  o.protocol = Protocol::kDma;
  if (!data.FromHost(ranges.data(), bytes)) return o;
  counters_.bytes_written += bytes;
  const uint64_t sectors = store_->sectors();
  for (size_t i = 0; i + 8 <= bytes; i += 8) {  // entries: bits 47:0 LBA, 63:48 length
    uint64_t entry;
    memcpy(&entry, &ranges[i], 8);
    // An entry of 0x0008000000001000 means 8 sectors from LBA 0x1000.
    uint64_t lba = entry & 0xFFFFFFFFFFFFull, length = entry >> 48;
    if (length == 0) continue;
    // Ranges are trimmed as they are read, so those ahead of a bad entry stay trimmed.
    if (lba > sectors || length > sectors - lba) {
      AtaOutcome bad = Abort();
      bad.protocol = Protocol::kDma;
      return bad;
    }
    DiskResult r = store_->Trim(lba, length);
    if (!r.ok()) {
      AtaOutcome bad = FromStore(r, c, lba);
      bad.protocol = Protocol::kDma;
      return bad;
    }
    store_->ClearUncorrectable(lba, length);
    // The slowest range sets the latency; the times are not added up.
    o.latency = std::max(o.latency, r.latency_us);
  }
  return o;
}

AtaOutcome SataDevice::WriteUncorrectable(const AtaCommand& c) {
  const uint8_t mode = c.features & 0xFF;
  if (!has_.uncorrectable || (mode != 0x55 && mode != 0xAA && mode != 0x5A && mode != 0xA5)) return Abort();
  uint64_t count = c.count ? c.count : 65536;
  if (c.lba > store_->sectors() || count > store_->sectors() - c.lba) {
    AtaOutcome bad = Abort(ata::kIdnf);
    bad.lba = c.lba;
    return bad;
  }
  // The store keeps the marks. Reads touching them fail in ReadWrite() until a successful write or
  // TRIM clears them.
  store_->MarkUncorrectable(c.lba, count);
  return AtaOutcome{};
}

AtaOutcome SataDevice::DownloadMicrocode(const AtaCommand& c, Transfer& data) {
  // Mode 7: download and keep; the block count is COUNT with its high byte in LBA low.
  const unsigned blocks = (c.count & 0xFF) | (unsigned(c.lba_low()) << 8);
  // A count of zero is refused here, unlike in reads and writes. COUNT 0x00 with LBA low 0x01 is
  // 256 blocks, or 131072 bytes.
  if ((c.features & 0xFF) != 0x07 || blocks == 0) return Abort();
  std::vector<uint8_t> image(size_t(blocks) * 512);
  AtaOutcome o;
  o.protocol = Protocol::kPioOut;
  if (!data.FromHost(image.data(), image.size())) return o;
  counters_.bytes_written += image.size();
  ++counters_.microcode_downloads;
  counters_.last_microcode = image;
  // The image's content plays no part: the revision IDENTIFY shows changes only if the
  // configuration names a new one, and then at once.
  if (!config_.new_firmware.empty()) firmware_ = config_.new_firmware;
  return o;
}

}  // namespace dev::ahci
