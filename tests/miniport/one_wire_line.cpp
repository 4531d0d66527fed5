/*
 * Plays the device end of a 1-Wire bus against a master that drives the line low and releases it.
 * Each low pulse is timed on the kernel loop's clock, and its length tells a reset from a 1 or a
 * 0. After a reset come eight command bits; 0x33 makes the next 64 falls send the ROM.
 */
#include "one_wire_line.h"

#include "kernel/loop.h"

namespace mptest {

// Bits go in lowest first, so the single byte 0x01 gives 0x5E.
uint8_t OneWireCrc8(const uint8_t* bytes, unsigned count) {
  uint8_t crc = 0;
  for (unsigned i = 0; i < count; i++) {
    uint8_t b = bytes[i];
    for (int bit = 0; bit < 8; bit++) {
      const bool mix = (crc ^ b) & 1;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
      b >>= 1;
    }
  }
  return crc;
}

std::array<uint8_t, 8> OneWireRom(uint8_t family, uint64_t serial) {
  std::array<uint8_t, 8> rom{};
  rom[0] = family;
  for (int i = 0; i < 6; i++) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
  rom[7] = OneWireCrc8(rom.data(), 7);
  return rom;
}

uint64_t OneWireLine::Now() const { return kern::Loop().Now(); }

void OneWireLine::DriveLow() {
  if (master_low_) return;
  master_low_ = true;
  low_since_ = Now();
  falls.push_back(low_since_);
  if (state_ == State::kTransmit && present) {
    // A read slot: a 0 bit is held low well past the master's sampling point.
    const unsigned index = bits_sent++;
    const bool one = (rom_[index / 8] >> (index % 8)) & 1;
    if (!one) device_low_until_ = low_since_ + 45;
    if (bits_sent == 64) state_ = State::kIdle;
  }
}

void OneWireLine::Release() {
  if (!master_low_) return;
  master_low_ = false;
  const uint64_t now = Now(), low = now - low_since_;
  lows.push_back(low);
  if (!present) return;
  // Tested before the state, so a reset restarts the exchange even partway through the ROM.
  if (low >= 480) {
    presence_from_ = now + 20;
    presence_until_ = now + 140;
    state_ = State::kCommand;
    command_ = 0;
    command_bits_ = 0;
    return;
  }
  if (state_ != State::kCommand) return;
  // The device samples 30 us into the slot: a short pulse is a 1.
  const uint8_t bit = low < 30 ? 1 : 0;
  // Lowest bit first: 0x33 arrives as 1, 1, 0, 0, 1, 1, 0, 0.
  command_ |= static_cast<uint8_t>(bit << command_bits_);
  if (++command_bits_ < 8) return;
  commands.push_back(command_);
  state_ = command_ == 0x33 ? State::kTransmit : State::kIdle;
  bits_sent = 0;
}

uint32_t OneWireLine::Sample() {
  if (stuck_low || master_low_) return 0;
  const uint64_t now = Now();
  if (now >= presence_from_ && now < presence_until_) return 0;
  // Keeps a 0 bit readable after the master's release, until 45 us from the fall.
  if (now < device_low_until_) return 0;
  return 1;
}

}  // namespace mptest
