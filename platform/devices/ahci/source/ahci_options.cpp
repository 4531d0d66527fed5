// Description keys of "ahci" controllers and "sata" disks.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "ahci_regs.h"
#include "devices/ahci_hba.h"

namespace dev {
namespace {

// Turns the text settings of a controller or a disk into config structs, and lists the keys each
// of the two accepts. Both parsers fill a copy of *out and store it back after the last check, so
// a refused map leaves the caller's config as it was; they return an error text, empty on success.
// Numbers pass through the strict reader here: it takes decimal, 0x hex and leading-zero octal,
// refuses empty text, trailing characters, overflow and values above max, and writes nothing when
// it refuses.
bool Number(const std::string& text, uint64_t max, uint64_t* out) {
  // strtoull accepts a minus sign and wraps, so "-1" would come back as the largest 64-bit value
  // instead of an error.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but leaves it alone on success; a stale error would make a
  // good number fail.
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// Empty items are dropped, so "a,,b," gives a and b. The CAP parser relies on this when it looks
// at flag[0].
std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// "a:b" pairs of numbers.
bool Pair(const std::string& item, uint64_t max_first, uint64_t max_second, uint64_t* first, uint64_t* second) {
  size_t colon = item.find(':');
  // A second colon lands in the second number and fails there. "0x50:16" gives 80 and 16. *first
  // may already be written when the second half is refused.
  return colon != std::string::npos && Number(item.substr(0, colon), max_first, first) &&
         Number(item.substr(colon + 1), max_second, second);
}

bool Delay(const std::string& text, kern::Micros* out) {
  if (text == "never") {
    *out = kAhciNever;
    return true;
  }
  uint64_t v;
  // The limit is one hour in microseconds.
  if (!Number(text, 3600ull * 1000000, &v)) return false;
  *out = v;
  return true;
}

struct CapName {
  const char* name;
  uint32_t bit;
};
constexpr CapName kCapNames[] = {
    {"s64a", ahci::cap::kS64A}, {"sncq", ahci::cap::kSNCQ}, {"ssntf", ahci::cap::kSSNTF}, {"smps", ahci::cap::kSMPS},
    {"sss", ahci::cap::kSSS},   {"salp", ahci::cap::kSALP}, {"sal", ahci::cap::kSAL},     {"sclo", ahci::cap::kSCLO},
    {"sam", ahci::cap::kSAM},   {"spm", ahci::cap::kSPM},   {"fbss", ahci::cap::kFBSS},   {"pmd", ahci::cap::kPMD},
    {"ssc", ahci::cap::kSSC},   {"psc", ahci::cap::kPSC},   {"cccs", ahci::cap::kCCCS},   {"ems", ahci::cap::kEMS},
    {"sxs", ahci::cap::kSXS},
};

}  // namespace

const std::vector<std::string>& AhciControllerKeys() {
  // The names repeat the branches of ParseAhciControllerKeys by hand, so a key added to one has to
  // be added to the other.
  static const std::vector<std::string> keys = {"ports",   "pi",           "cap",     "speed",   "external", "reset-delay",
                                                "engine-delay", "link-up", "spin-up", "latency", "jitter",   "config"};
  return keys;
}

const std::vector<std::string>& SataDiskKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"preset", "depth", "new-firmware", "identify", "speed"};
    k.insert(k.end(), DiskMediaKeys().begin(), DiskMediaKeys().end());
    return k;
  }();
  return keys;
}

std::string ParseAhciControllerKeys(const std::map<std::string, std::string>& keys, AhciHbaConfig* out) {
  AhciHbaConfig c = *out;
  for (const auto& [key, value] : keys) {
    uint64_t n;
    // The key and value are captured as copies with new names because a lambda cannot capture
    // structured bindings before C++20.
    auto bad = [&, k = key, v = value] { return "bad " + k + " '" + v + "'"; };
    if (key == "ports") {
      if (!Number(value, 32, &n) || n == 0) return "ports must be 1 to 32";
      c.ports = static_cast<unsigned>(n);
    } else if (key == "pi" || key == "external") {
      if (!Number(value, 0xFFFFFFFF, &n)) return bad();
      (key == "pi" ? c.implemented : c.external_ports) = static_cast<uint32_t>(n);
    } else if (key == "speed") {
      if (!Number(value, 3, &n) || n == 0) return "speed must be 1, 2 or 3";
      c.speed = static_cast<unsigned>(n);
    } else if (key == "cap") {
      for (std::string flag : List(value)) {
        bool clear = flag[0] == '-';
        if (flag[0] == '-' || flag[0] == '+') flag = flag.substr(1);
        const CapName* found = nullptr;
        for (const auto& cn : kCapNames)
          if (flag == cn.name) found = &cn;
        if (!found) return "unknown CAP flag '" + flag + "'";
        // Flags apply from left to right on top of the bits already in the config, so "sncq,-sncq"
        // ends with the bit clear.
        c.cap_flags = clear ? c.cap_flags & ~found->bit : c.cap_flags | found->bit;
      }
    } else if (key == "config") {
      for (const auto& item : List(value)) {
        uint64_t offset, byte;
        // The first 0x40 bytes are the standard PCI header, which these pairs may not change;
        // offsets 0x40 to 0xFFF are accepted.
        if (!Pair(item, 4095, 255, &offset, &byte) || offset < 0x40)
          return "config takes offset:byte pairs past the header, not '" + item + "'";
        c.config_bytes[static_cast<unsigned>(offset)] = static_cast<uint8_t>(byte);
      }
    } else {
      kern::Micros* field = key == "reset-delay"    ? &c.reset_delay
                            : key == "engine-delay" ? &c.engine_delay
                            : key == "link-up"      ? &c.link_up
                            : key == "spin-up"      ? &c.spin_up
                            : key == "latency"      ? &c.command_latency
                            : key == "jitter"       ? &c.ncq_jitter
                                                    : nullptr;
      if (!field) return "unknown key '" + key + "'";
      if (!Delay(value, field)) return bad();
    }
  }
  // Checked after the loop because the map yields "pi" before "ports". With 4 ports, 0x1F >> 4
  // leaves 1 and is refused, while 0x0F passes. 32 ports skip the test: shifting a 32-bit value by
  // 32 is undefined.
  if (c.implemented && c.ports < 32 && (c.implemented >> c.ports))
    return "pi names ports beyond the " + std::to_string(c.ports) + " ports";
  *out = c;
  return "";
}

std::string ParseSataDiskKeys(const std::map<std::string, std::string>& keys, uint32_t sector_size, uint64_t sectors,
                              SataDiskConfig* out) {
  SataDiskConfig c = *out;
  for (const auto& [key, value] : keys) {
    uint64_t n;
    std::string error;
    // The media parser sees each key first. It returns true for a key it owns, even when the value
    // is bad, and then reports through error.
    if (ParseDiskMediaKey(key, value, &c, &error)) {
      if (!error.empty()) return error;
    } else if (key == "preset") {
      // Keys arrive in name order, so "depth" is applied before "preset" and a depth16 preset
      // replaces an explicit depth. Within the list, later presets win.
      for (const auto& preset : List(value)) {
        if (preset == "no-48bit") c.lba48 = false;
        else if (preset == "no-ncq") c.ncq = false;
        else if (preset == "depth16") c.queue_depth = 16;
        else if (preset == "no-write-cache") c.write_cache = false;
        else if (preset == "no-smart") c.smart = false;
        else if (preset == "no-gpl") c.gpl = false;
        else if (preset == "no-self-test-log") c.self_test_log = false;
        else if (preset == "smart-tripped") c.smart_tripped = true;
        else if (preset == "ssd") c.rotation = 1, c.trim = true, c.form_factor = 3;
        else if (preset == "oem-qualified") c.oem_qualified = true;
        else if (preset == "atapi") {
          c.atapi = true;
          // A model that differs from the default was chosen by the caller and is kept.
          if (c.model == SataDiskConfig{}.model) c.model = "Emulated DVD-ROM";
        }
        else if (preset == "4k-native") {
          // This preset changes no field; it just insists on the sector size that makes the disk
          // 4K native.
          if (sector_size != 4096) return "preset 4k-native needs sector=4096";
        } else {
          return "unknown preset '" + preset + "'";
        }
      }
    } else if (key == "depth") {
      if (!Number(value, 32, &n) || n == 0) return "depth must be 1 to 32";
      c.queue_depth = static_cast<unsigned>(n);
    } else if (key == "speed") {
      if (!Number(value, 3, &n) || n == 0) return "speed must be 1, 2 or 3";
      c.speed = static_cast<unsigned>(n);
    } else if (key == "new-firmware") {
      if (value.empty() || value.size() > 8) return "new-firmware takes 1 to 8 characters";
      c.new_firmware = value;
    } else if (key == "identify") {
      for (const auto& item : List(value)) {
        uint64_t word, v;
        // Word 255 is out of reach because ATA keeps the integrity checksum of the identify data
        // there.
        if (!Pair(item, 254, 0xFFFF, &word, &v)) return "identify takes word:value pairs (words 0-254), not '" + item + "'";
        c.identify[static_cast<unsigned>(word)] = static_cast<uint16_t>(v);
      }
    } else {
      return "unknown key '" + key + "'";
    }
  }
  // Tested last, since atapi may come from a preset or from the config passed in. A 2048-byte
  // block is four sectors: 1000 sectors make 250 blocks, 1001 are refused.
  if (c.atapi && (sector_size != 512 || sectors % 4))
    return "an atapi device needs sector=512 and a whole number of 2048-byte blocks";
  *out = c;
  return "";
}

}  // namespace dev
