// SMBIOS table in the firmware's layout.
#include "firmware/firmware.h"

namespace fw {

// Serializes SMBIOS structures in the order they were added and closes the table with an end
// marker of type 127. RawSmbiosData puts the 8-byte query header in front.
std::vector<uint8_t> SmbiosTable::TableBytes() const {
  std::vector<uint8_t> out;
  auto emit = [&out](const SmbiosStructure& s) {
    out.push_back(s.type);
    // The length covers the header and formatted bytes but not the strings, and must fit one byte,
    // so `formatted` may hold at most 251.
    out.push_back(static_cast<uint8_t>(4 + s.formatted.size()));
    out.push_back(static_cast<uint8_t>(s.handle));
    out.push_back(static_cast<uint8_t>(s.handle >> 8));
    out.insert(out.end(), s.formatted.begin(), s.formatted.end());
    for (const auto& text : s.strings) {
      out.insert(out.end(), text.begin(), text.end());
      out.push_back(0);
    }
    // The string area ends with two zero bytes even when there are no strings.
    if (s.strings.empty()) out.push_back(0);
    out.push_back(0);
  };
  for (const auto& s : structures_) emit(s);
  SmbiosStructure end;
  end.type = 127;
  end.handle = static_cast<uint16_t>(0xFEFF);
  emit(end);
  return out;
}

std::vector<uint8_t> SmbiosTable::RawSmbiosData() const {
  std::vector<uint8_t> table = TableBytes();
  std::vector<uint8_t> out = {0, major, minor, 0};
  uint32_t length = static_cast<uint32_t>(table.size());
  // Lowest byte first: 0x1234 becomes 34 12 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

}  // namespace fw
