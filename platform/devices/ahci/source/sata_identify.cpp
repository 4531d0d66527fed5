// IDENTIFY DEVICE and IDENTIFY PACKET DEVICE data: built once at power-on from the disk's
// configuration (with its word overrides last), then refreshed with the current settings each
// time the host asks.
#include <algorithm>

#include "sata_device.h"

namespace dev::ahci {
namespace {

// ATA strings: two characters per word, the first in the high byte, blank padded.
void PutString(std::array<uint16_t, 256>& w, unsigned first, unsigned words, const std::string& text) {
  for (unsigned i = 0; i < words; ++i) {
    char hi = 2 * i < text.size() ? text[2 * i] : ' ';
    char lo = 2 * i + 1 < text.size() ? text[2 * i + 1] : ' ';
    w[first + i] = static_cast<uint16_t>((uint8_t(hi) << 8) | uint8_t(lo));
  }
}

void SetBit(uint16_t& word, unsigned bit, bool on) {
  word = static_cast<uint16_t>(on ? word | (1u << bit) : word & ~(1u << bit));
}

bool Bit(uint16_t word, unsigned bit) { return (word >> bit) & 1; }

int Highest(uint16_t modes) {
  for (int m = 15; m >= 0; --m)
    if (Bit(modes, m)) return m;
  return -1;
}

}  // namespace

void SealChecksum(uint8_t* sector) {
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + sector[i]);
  sector[511] = static_cast<uint8_t>(-sum);
}

void SataDevice::BuildAtaImage() {
  auto& w = image_;
  const uint64_t sectors = store_->sectors();
  const SataDiskConfig& c = config_;
  w[0] = 0x0040;
  w[1] = 16383, w[3] = 16, w[6] = 63;
  w[2] = 0xC837;  // no SET FEATURES needed to spin up, IDENTIFY complete
  w[47] = 0x8010;
  w[49] = 0x0F00;  // IORDY, DMA, LBA
  w[50] = 0x4000;
  w[53] = 0x0006;  // words 64-70 and 88 valid
  w[59] = 0x0110;
  const uint64_t lba28 = std::min<uint64_t>(sectors, 0x0FFFFFFF);
  w[60] = lba28 & 0xFFFF, w[61] = static_cast<uint16_t>(lba28 >> 16);
  w[63] = 0x0007;
  w[64] = 0x0003;  // PIO 3 and 4
  w[65] = w[66] = w[67] = w[68] = 120;
  if (c.trim) w[69] = 0x4020;  // deterministic, zeroes after TRIM
  if (c.ncq) w[75] = static_cast<uint16_t>((std::clamp(c.queue_depth, 1u, 32u) - 1) & 0x1F);
  for (unsigned g = 1; g <= std::min(c.speed, 3u); ++g) SetBit(w[76], g, true);
  SetBit(w[76], 8, c.ncq);
  // SATA features: non-zero buffer offsets, DMA setup auto-activate, DIPM, in-order delivery,
  // settings preservation; auto-activate and preservation on.
  w[78] = 0x005E;
  w[79] = 0x0044;
  w[80] = 0x07F0;
  w[82] = 0x7048;  // NOP, buffers, look-ahead, power management
  SetBit(w[82], 0, c.smart);
  SetBit(w[82], 5, c.write_cache);
  w[83] = 0x7008;  // FLUSH CACHE (EXT), APM
  SetBit(w[83], 10, c.lba48);
  if (!c.lba48) SetBit(w[83], 13, false);
  w[84] = 0x4000;
  SetBit(w[84], 0, c.smart);
  SetBit(w[84], 1, c.smart);
  SetBit(w[84], 5, c.gpl);
  w[85] = w[82];  // everything supported starts enabled
  w[86] = static_cast<uint16_t>((w[83] & 0x3FFF) | 0x8000);
  w[87] = w[84];
  w[88] = 0x407F;  // UDMA 0-6, mode 6 selected
  w[91] = 0x0060;  // APM level below 128: the host raises it
  if (c.lba48) {
    w[100] = sectors & 0xFFFF, w[101] = (sectors >> 16) & 0xFFFF, w[102] = (sectors >> 32) & 0xFFFF;
    w[103] = (sectors >> 48) & 0xFFFF;
  }
  if (store_->sector_size() == 4096) {
    w[106] = 0x5000;  // logical sector longer than 256 words
    w[117] = 2048, w[118] = 0;
  } else {
    w[106] = 0x4000;
  }
  w[119] = 0x4084;  // WRITE UNCORRECTABLE EXT, extended power conditions
  w[120] = 0x4004;  // the first on, power conditions off
  w[168] = c.form_factor & 0xF;
  if (c.trim) w[169] = 0x0001;
  w[206] = c.smart ? 0x0009 : 0;  // SCT with error recovery control
  w[217] = c.rotation;
  w[222] = 0x107F;
  PutString(w, 10, 10, c.serial);
  PutString(w, 23, 4, c.firmware);
  PutString(w, 27, 20, c.model);
}

void SataDevice::BuildAtapiImage() {
  auto& w = image_;
  w[0] = 0x8580;  // packet device, CD/DVD, removable, 12-byte packets
  w[49] = 0x0F00;
  w[50] = 0x4000;
  w[53] = 0x0006;
  w[63] = 0x0007;
  w[64] = 0x0003;
  w[65] = w[66] = w[67] = w[68] = 120;
  for (unsigned g = 1; g <= std::min(config_.speed, 3u); ++g) SetBit(w[76], g, true);
  w[80] = 0x01F0;
  w[82] = 0x4210;  // NOP, DEVICE RESET, packet feature set
  w[83] = 0x4000;
  w[84] = 0x4000;
  w[85] = w[82];
  w[86] = 0;
  w[87] = 0x4000;
  w[88] = 0x203F;  // UDMA 0-5, mode 5 selected
  w[222] = 0x107F;
  PutString(w, 10, 10, config_.serial);
  PutString(w, 23, 4, config_.firmware);
  PutString(w, 27, 20, config_.model);
}

void SataDevice::BuildPowerOnImage() {
  image_.fill(0);
  if (config_.atapi)
    BuildAtapiImage();
  else
    BuildAtaImage();
  for (const auto& [index, value] : config_.identify)
    if (index < 255) image_[index] = value;
  const auto& w = image_;
  has_.lba48 = Bit(w[83], 10);
  has_.ncq = Bit(w[76], 8);
  has_.depth = (w[75] & 0x1F) + 1u;
  has_.write_cache = Bit(w[82], 5);
  has_.look_ahead = Bit(w[82], 6);
  has_.smart = Bit(w[82], 0);
  has_.gpl = Bit(w[84], 5);
  has_.trim = Bit(w[169], 0);
  has_.uncorrectable = Bit(w[119], 2);
  has_.sct_erc = Bit(w[206], 0) && Bit(w[206], 3);
  has_.apm = Bit(w[83], 3);
  has_.aam = Bit(w[83], 9);
  has_.epc = Bit(w[119], 7);
  has_.sata_features = w[78] & 0x1E;
  has_.udma_modes = w[88] & 0x7F;
  has_.mwdma_modes = w[63] & 0x07;
  has_.pio_modes = w[64] & 0x03;
  write_cache_on_ = has_.write_cache && Bit(w[85], 5);
  look_ahead_on_ = has_.look_ahead && Bit(w[85], 6);
  smart_on_ = has_.smart && Bit(w[85], 0);
  apm_on_ = has_.apm && Bit(w[86], 3);
  apm_level_ = w[91] & 0xFF;
  aam_on_ = has_.aam && Bit(w[86], 9);
  aam_level_ = w[94] & 0xFF;
  epc_on_ = has_.epc && Bit(w[120], 7);
  sata_enabled_ = w[79] & has_.sata_features;
  udma_mode_ = Highest((w[88] >> 8) & has_.udma_modes);
  mwdma_mode_ = Highest((w[63] >> 8) & has_.mwdma_modes);
  firmware_ = config_.firmware;
}

std::array<uint16_t, 256> SataDevice::Identify(unsigned link_speed) const {
  std::array<uint16_t, 256> w = image_;
  PutString(w, 23, 4, firmware_);
  if (!config_.atapi) {
    SetBit(w[85], 0, smart_on_);
    SetBit(w[85], 5, write_cache_on_);
    SetBit(w[85], 6, look_ahead_on_);
    SetBit(w[86], 3, apm_on_);
    SetBit(w[86], 9, aam_on_);
    w[91] = static_cast<uint16_t>((w[91] & 0xFF00) | apm_level_);
    w[94] = static_cast<uint16_t>((w[94] & 0xFF00) | aam_level_);
    w[79] = static_cast<uint16_t>((w[79] & ~0x1E) | sata_enabled_);
    SetBit(w[120], 7, epc_on_);
  }
  w[88] = static_cast<uint16_t>((w[88] & 0x80FF) | (udma_mode_ >= 0 ? 0x100u << udma_mode_ : 0));
  w[63] = static_cast<uint16_t>((w[63] & 0xF8FF) | (mwdma_mode_ >= 0 ? 0x100u << mwdma_mode_ : 0));
  w[77] = static_cast<uint16_t>((w[77] & ~0x000E) | ((link_speed & 7) << 1));
  // Integrity word: signature A5h, then the checksum of the whole structure.
  uint8_t bytes[512];
  w[255] = 0x00A5;
  for (unsigned i = 0; i < 256; ++i) bytes[2 * i] = w[i] & 0xFF, bytes[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  SealChecksum(bytes);
  w[255] = static_cast<uint16_t>(0x00A5 | (bytes[511] << 8));
  return w;
}

}  // namespace dev::ahci
