// Description keys of NVMe controllers and their namespaces.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "devices/nvme_controller.h"

namespace dev {
namespace {

// Parses a whole string as a number with an optional K or M suffix in powers of 1024, so "4K"
// gives 4096. A leading minus is refused up front because strtoull would accept it and wrap the
// value.
bool Number(const std::string& text, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  uint64_t mult = 1;
  std::string digits = text;
  char last = digits.back();
  // The last character is read once, before either suffix is removed, so at most one suffix is
  // taken and "4KM" fails on the K left behind.
  if (last == 'K' || last == 'k') mult = 1024, digits.pop_back();
  if (last == 'M' || last == 'm') mult = 1024 * 1024, digits.pop_back();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
  unsigned long long v = strtoull(digits.c_str(), &end, 0);
  // The empty test catches a bare "K", and the end test catches trailing text.
  if (errno || digits.empty() || *end) return false;
  *out = v * mult;
  return true;
}

// An empty text gives no parts and a trailing separator adds none, but "a,,b" gives an empty
// middle part, which the callers then refuse.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string one;
  while (std::getline(in, one, sep)) parts.push_back(one);
  return parts;
}

struct Field {
  const char* key;
  // Both limits are inclusive and are checked before `set` runs. They have to fit the target
  // field, since the setters narrow the value with a plain cast.
  uint64_t min, max;
  std::function<void(NvmeConfig&, uint64_t)> set;
};

// Table order is also the order in which keys are applied, so it decides which error is reported
// when several values are wrong.
const std::vector<Field>& ControllerFields() {
  static const std::vector<Field> fields = {
      {"bar", 0x1000, 0x100000, [](NvmeConfig& c, uint64_t v) { c.bar_size = v; }},
      {"mqes", 1, 0xFFFF, [](NvmeConfig& c, uint64_t v) { c.mqes = uint16_t(v); }},
      {"cqr", 0, 1, [](NvmeConfig& c, uint64_t v) { c.cqr = v; }},
      {"to", 0, 255, [](NvmeConfig& c, uint64_t v) { c.timeout = uint8_t(v); }},
      {"dstrd", 0, 15, [](NvmeConfig& c, uint64_t v) { c.dstrd = uint8_t(v); }},
      {"mpsmin", 0, 15, [](NvmeConfig& c, uint64_t v) { c.mpsmin = uint8_t(v); }},
      {"mpsmax", 0, 15, [](NvmeConfig& c, uint64_t v) { c.mpsmax = uint8_t(v); }},
      {"mdts", 0, 20, [](NvmeConfig& c, uint64_t v) { c.mdts = uint8_t(v); }},
      {"nn", 1, 1024, [](NvmeConfig& c, uint64_t v) { c.nn = uint32_t(v); }},
      {"rab", 0, 255, [](NvmeConfig& c, uint64_t v) { c.rab = uint8_t(v); }},
      {"vwc", 0, 1, [](NvmeConfig& c, uint64_t v) { c.vwc = v; }},
      {"fuses", 0, 0xFFFF, [](NvmeConfig& c, uint64_t v) { c.fuses = uint16_t(v); }},
      {"lpa", 0, 255, [](NvmeConfig& c, uint64_t v) { c.lpa = uint8_t(v); }},
      {"sanicap", 0, 0xFFFFFFFF, [](NvmeConfig& c, uint64_t v) { c.sanicap = uint32_t(v); }},
      {"fna", 0, 7, [](NvmeConfig& c, uint64_t v) { c.fna = uint8_t(v); }},
      {"aerl", 0, 255, [](NvmeConfig& c, uint64_t v) { c.aerl = uint8_t(v); }},
      {"queues", 1, 0xFFFF, [](NvmeConfig& c, uint64_t v) { c.max_io_queues = uint16_t(v); }},
      {"msix", 0, 2048, [](NvmeConfig& c, uint64_t v) { c.msix_vectors = uint16_t(v); }},
      {"msi", 0, 32, [](NvmeConfig& c, uint64_t v) { c.msi_vectors = uint8_t(v); }},
      {"ready_us", 0, 60'000'000, [](NvmeConfig& c, uint64_t v) { c.ready_us = v; }},
      {"disable_us", 0, 60'000'000, [](NvmeConfig& c, uint64_t v) { c.disable_us = v; }},
      {"shutdown_us", 0, 60'000'000, [](NvmeConfig& c, uint64_t v) { c.shutdown_us = v; }},
      {"latency_us", 0, 60'000'000, [](NvmeConfig& c, uint64_t v) { c.latency_us = v; }},
      {"link_mbs", 1, 64'000, [](NvmeConfig& c, uint64_t v) { c.link_mbs = v; }},
      {"jitter_us", 0, 60'000'000, [](NvmeConfig& c, uint64_t v) { c.jitter_us = v; }},
      {"sanitize_us", 0, 3'600'000'000ull, [](NvmeConfig& c, uint64_t v) { c.sanitize_us = v; }},
      {"sanitize_estimate", 0, 0xFFFFFFFF, [](NvmeConfig& c, uint64_t v) { c.sanitize_estimate_s = uint32_t(v); }},
      {"sanitize_fails", 0, 1, [](NvmeConfig& c, uint64_t v) { c.sanitize_fails = v; }},
      {"critical_warning", 0, 255, [](NvmeConfig& c, uint64_t v) { c.critical_warning = uint8_t(v); }},
  };
  return fields;
}

}  // namespace

const std::vector<std::string>& NvmeControllerKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // Table rows are listed here by themselves; a key parsed by hand in NvmeApplyControllerKeys
    // has to be added below.
    for (const Field& f : ControllerFields()) k.push_back(f.key);
    k.push_back("vector_cpus");
    k.push_back("inactive_nsid");
    return k;
  }();
  return keys;
}

const std::vector<std::string>& NvmeNamespaceKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"formats", "format", "ranges"};
    // The two iterators come from separate calls, which works because both refer to the same
    // vector.
    k.insert(k.end(), FlashMediaKeys().begin(), FlashMediaKeys().end());
    return k;
  }();
  return keys;
}

// Returns an empty string on success. Keys that are absent leave their field as it was, and on an
// error the fields set earlier stay changed, so the config should not be used then.
std::string NvmeApplyControllerKeys(const NvmeKeys& keys, NvmeConfig* config) {
  for (const Field& f : ControllerFields()) {
    auto it = keys.find(f.key);
    if (it == keys.end()) continue;
    uint64_t v;
    // Limits apply after the suffix: bar=16K is tested as 16384. Number comes first because `v`
    // has no value until it succeeds.
    if (!Number(it->second, &v) || v < f.min || v > f.max)
      return std::string(f.key) + " must be " + std::to_string(f.min) + " to " + std::to_string(f.max);
    f.set(*config, v);
  }
  // These checks wait until the whole table is applied, as they also cover values left at their
  // defaults and pairs of fields. A power of two shares no bit with itself minus one: 0x3000 &
  // 0x2FFF leaves 0x2000 and is refused.
  if (config->bar_size & (config->bar_size - 1)) return "bar must be a power of two";
  // Zero passes this test too, and means no MSI vectors.
  if (config->msi_vectors & (config->msi_vectors - 1)) return "msi must be 0, 1, 2, 4, 8, 16 or 32";
  if (config->mpsmax < config->mpsmin) return "mpsmax is below mpsmin";
  if (auto it = keys.find("vector_cpus"); it != keys.end()) {
    // A given list replaces the earlier one instead of adding to it.
    config->vector_cpus.clear();
    for (const std::string& one : Split(it->second, ',')) {
      uint64_t cpu;
      if (!Number(one, &cpu) || cpu > 63) return "vector_cpus must list processor numbers 0 to 63";
      config->vector_cpus.push_back(unsigned(cpu));
    }
  }
  if (auto it = keys.find("inactive_nsid"); it != keys.end()) {
    if (it->second != "zero" && it->second != "invalid") return "inactive_nsid must be zero or invalid";
    config->inactive_nsid_invalid = it->second == "invalid";
  }
  return "";
}

// formats=512,512+8,4096  format=N  ranges=none | type:attributes:first:count;...
std::string NvmeApplyNamespaceKeys(const NvmeKeys& keys, uint32_t sector_size, NvmeNamespaceConfig* ns) {
  // Formats are rebuilt from nothing, so a second call does not add to the first call's list.
  ns->formats.clear();
  if (auto it = keys.find("formats"); it != keys.end()) {
    for (const std::string& one : Split(it->second, ',')) {
      auto parts = Split(one, '+');
      uint64_t data, meta = 0;
      // "512+8" gives 512 data and 8 metadata bytes; without a plus the metadata size stays 0. An
      // empty item, as in "512,,4096", has no parts and is refused before parts[0] is read.
      if (parts.empty() || parts.size() > 2 || !Number(parts[0], &data) || data < 512 || data > 65536 ||
          (data & (data - 1)) || (parts.size() == 2 && (!Number(parts[1], &meta) || meta > 0xFFFF)))
        return "LBA format '" + one + "' is not data[+metadata] with a power-of-two data size";
      ns->formats.push_back({uint32_t(data), uint16_t(meta)});
    }
    if (ns->formats.empty() || ns->formats.size() > 16) return "formats must list 1 to 16 LBA formats";
  } else {
    // Without the key the namespace gets a single format that matches the disk and has no
    // metadata.
    ns->formats.push_back({sector_size, 0});
  }
  ns->format = 0;
  if (auto it = keys.find("format"); it != keys.end()) {
    uint64_t index;
    // The index counts from 0, and the limit of 16 formats keeps it within the uint8_t below.
    if (!Number(it->second, &index) || index >= ns->formats.size())
      return "unknown LBA format " + it->second + " (the namespace has " + std::to_string(ns->formats.size()) + ")";
    ns->format = uint8_t(index);
  }
  // The engine counts transfer bytes in the store's sectors, so the chosen format has to agree. On
  // a disk with 4096-byte sectors, formats=512,4096 needs format=1, because the default of 0 picks
  // the 512-byte one.
  if (ns->formats[ns->format].data_size != sector_size)
    return "LBA format " + std::to_string(ns->format) + " holds " + std::to_string(ns->formats[ns->format].data_size) +
           "-byte blocks but the disk has " + std::to_string(sector_size) + "-byte sectors";
  if (std::string error = ParseFlashMediaKeys(keys, ns); !error.empty()) return error;
  // has_ranges separates a namespace without ranges (key absent or "none") from one with a list.
  ns->has_ranges = false;
  ns->ranges.clear();
  if (auto it = keys.find("ranges"); it != keys.end() && it->second != "none") {
    ns->has_ranges = true;
    for (const std::string& one : Split(it->second, ';')) {
      auto parts = Split(one, ':');
      uint64_t v[4];
      // Type and attributes have to fit a byte, while first and count stay 64-bit and may use
      // suffixes: "2:1:0:2K" covers 2048 blocks from block 0.
      if (parts.size() != 4 || !Number(parts[0], &v[0]) || !Number(parts[1], &v[1]) || !Number(parts[2], &v[2]) ||
          !Number(parts[3], &v[3]) || v[0] > 255 || v[1] > 255)
        return "LBA range '" + one + "' is not type:attributes:first:count";
      ns->ranges.push_back({uint8_t(v[0]), uint8_t(v[1]), v[2], v[3]});
    }
    // An empty value lands here with no entries and is refused; "none" is the way to ask for no
    // ranges.
    if (ns->ranges.empty() || ns->ranges.size() > 64) return "ranges must list 1 to 64 LBA ranges";
  }
  return "";
}

// Works on the raw key text, so it needs no parsed config. With nn=4, id 5 is refused; without nn,
// each id but 0 passes.
std::string NvmeCheckNamespaceId(const NvmeKeys& controller_keys, uint32_t nsid) {
  if (nsid == 0) return "namespace id 0 is not valid";
  auto it = controller_keys.find("nn");
  uint64_t nn;
  // An nn that does not parse is passed over here, since NvmeApplyControllerKeys reports it.
  if (it != controller_keys.end() && Number(it->second, &nn) && nsid > nn)
    return "namespace id " + std::to_string(nsid) + " is above the controller's NN of " + std::to_string(nn);
  return "";
}

}  // namespace dev
