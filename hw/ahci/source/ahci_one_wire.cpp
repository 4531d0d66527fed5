// The emulated 1-Wire serial-number device of an AHCI controller: the chipset has none, so the
// line answers from a ROM image of the fixed serial number that the ids operation also gives.
#include "ahci_private.h"

uint8_t TV_HW_AHCI_OneWireRom[8];

namespace {

constexpr uint8_t kFamily = 0x01;

// The 1-Wire CRC-8 (x^8 + x^5 + x^4 + 1) as the device computes it, least significant bit first.
uint8_t Crc8(const uint8_t* bytes, uint32_t count) {
  uint8_t crc = 0;
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t bit = 0; bit < 8; bit++) {
      const bool mix = ((crc ^ (bytes[i] >> bit)) & 1) != 0;
      crc = static_cast<uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
    }
  return crc;
}

}  // namespace

void TV_HW_AHCI_BuildOneWireRom(void) {
  TV_HW_AHCI_OneWireRom[0] = kFamily;
  for (uint32_t i = 0; i < 6; i++)
    TV_HW_AHCI_OneWireRom[1 + i] = static_cast<uint8_t>(TV_HW_AHCI_ONE_WIRE_SERIAL >> (8 * i));
  TV_HW_AHCI_OneWireRom[7] = Crc8(TV_HW_AHCI_OneWireRom, 7);
}

uint32_t TV_HW_AHCI_OneWireReadBit(void* handle) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(handle);
  if (!p) return 1;  // an idle line
  if (p->OneWirePresence) {
    p->OneWirePresence = 0;
    return 0;
  }
  const uint32_t at = p->OneWireBit % 64;
  p->OneWireBit = (at + 1) % 64;
  return (TV_HW_AHCI_OneWireRom[at / 8] >> (at % 8)) & 1;
}

void TV_HW_AHCI_OneWireReset(void* handle, BOOLEAN release) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(handle);
  if (!p || release) return;
  p->OneWireBit = 0;
  p->OneWirePresence = 1;
}
