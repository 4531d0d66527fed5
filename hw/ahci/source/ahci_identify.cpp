// Reading a drive's IDENTIFY DEVICE or IDENTIFY PACKET DEVICE data. The words come from the
// device: every value is checked before it is used, texts are copied at their fixed lengths.
#include <cstring>

#include "ahci_private.h"

namespace {

constexpr uint64_t kMax48 = (1ull << 48) - 1;

bool Bit(uint16_t word, unsigned bit) { return (word >> bit) & 1u; }

}  // namespace

void TV_AhciIdentifyText(const uint16_t* words, uint32_t first, uint32_t count, char* out) {
  // ATA strings hold two characters a word, the first in the high byte.
  for (uint32_t i = 0; i < count; i++) {
    out[2 * i] = static_cast<char>(words[first + i] >> 8);
    out[2 * i + 1] = static_cast<char>(words[first + i] & 0xFF);
  }
}

int TV_AhciHighestUdma(uint16_t word88) {
  for (int mode = 6; mode >= 0; mode--)
    if (Bit(word88, static_cast<unsigned>(mode))) return mode;
  return -1;
}

void TV_AhciParseIdentify(const uint16_t* w, TV_AhciIdentity* out) {
  memset(out, 0, sizeof(*out));
  out->Packet = Bit(w[0], 15);
  out->Incomplete = Bit(w[0], 2);
  out->NeedsSpinupFeature = Bit(w[83], 6) && Bit(w[86], 6) && (w[2] == 0x37C8 || w[2] == 0x738C);
  out->Lba48 = Bit(w[83], 10) && Bit(w[86], 10);
  uint64_t lba28 = static_cast<uint64_t>(w[60]) | static_cast<uint64_t>(w[61]) << 16;
  uint64_t lba48 = static_cast<uint64_t>(w[100]) | static_cast<uint64_t>(w[101]) << 16 |
                   static_cast<uint64_t>(w[102]) << 32 | static_cast<uint64_t>(w[103]) << 48;
  if (out->Lba48) {
    // A capacity past 48 bits cannot be addressed: the drive is limited to what can.
    out->Capacity = lba48 > kMax48 ? kMax48 : lba48;
    if (out->Capacity == 0) out->Lba48 = false;
  }
  if (!out->Lba48) out->Capacity = lba28;
  out->Is4K = w[106] == 0x5000 && w[117] == 2048 && w[118] == 0;
  out->QueueDepth = (w[75] & 0x1F) + 1u;
  out->Ncq = Bit(w[76], 8);
  out->RotationRate = w[217];
  out->NonRotating = w[217] == 1;
  out->TrimFlags = static_cast<uint8_t>((Bit(w[169], 0) ? 1 : 0) | (Bit(w[69], 14) ? 2 : 0) | (Bit(w[69], 5) ? 4 : 0));
  out->FormFactor = static_cast<uint8_t>(w[168] & 0xF);
  TV_AhciIdentifyText(w, 27, 20, out->Model);
  TV_AhciIdentifyText(w, 10, 10, out->Serial);
  TV_AhciIdentifyText(w, 23, 4, out->Firmware);
}
