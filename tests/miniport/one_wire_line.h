// A 1-Wire serial-number device on an open-drain line, timed on the virtual microsecond clock:
// it answers a reset pulse with a presence pulse, takes a ROM command bit by bit, and sends its
// eight ROM bytes in the read slots after READ ROM. The master's pulses are recorded.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace mptest {

// The 1-Wire CRC-8 of bytes, as the device computes it (reflected form, polynomial 0x8C).
uint8_t OneWireCrc8(const uint8_t* bytes, unsigned count);
// Family, six serial bytes (least significant first) and their CRC.
std::array<uint8_t, 8> OneWireRom(uint8_t family, uint64_t serial);

class OneWireLine {
 public:
  explicit OneWireLine(std::array<uint8_t, 8> rom) : rom_(rom) {}
  bool present = true;     // a device hangs on the line
  bool stuck_low = false;  // the line never rises

  void DriveLow();
  void Release();
  uint32_t Sample();

  std::vector<uint64_t> lows;   // duration of every low pulse of the master, in microseconds
  std::vector<uint64_t> falls;  // when each one began
  std::vector<uint8_t> commands;  // ROM commands the device took
  unsigned bits_sent = 0;

 private:
  enum class State { kIdle, kCommand, kTransmit };
  uint64_t Now() const;
  std::array<uint8_t, 8> rom_;
  State state_ = State::kIdle;
  bool master_low_ = false;
  uint64_t low_since_ = 0;
  uint64_t presence_from_ = 0, presence_until_ = 0;
  uint64_t device_low_until_ = 0;
  uint8_t command_ = 0;
  unsigned command_bits_ = 0;
};

}  // namespace mptest
