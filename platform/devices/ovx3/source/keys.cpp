// Description keys of "ovx3" adapters and their "ovx3disk" devices. A SAS or SATA device (and a
// virtual disk's members) takes the keys a SATA disk does for its media and link (rpm, seek,
// service, media-mbs, concurrency, preset=ssd, speed), an NVMe device those of an NVMe namespace
// and controller (read_us, write_us, service_us, media_mbs, concurrency, link_mbs).
#include <algorithm>

#include "devices/ovx3.h"

namespace dev {
namespace {

// Turns maps of key and value strings into adapter and device settings, returning an empty string
// on success and a message otherwise. Both parsers work on a copy and store it only once the keys
// are accepted, so a refused description leaves the caller's settings as they were. For a device
// the type is settled first, since it decides whether a key goes to DiskKey or to the flash rules.
const char* KindName(Ovx3DeviceKind kind) {
  switch (kind) {
    case Ovx3DeviceKind::kSas: return "a SAS device";
    case Ovx3DeviceKind::kSata: return "a SATA device";
    case Ovx3DeviceKind::kNvme: return "an NVMe device";
    case Ovx3DeviceKind::kVirtualDisk: return "a virtual disk";
  }
  return "a device";
}

// A key of a SAS or SATA device, or of a virtual disk's members.
std::string DiskKey(const std::string& key, const std::string& value, Ovx3DeviceConfig* d) {
  std::string error;
  uint64_t n;
  // ParseDiskMediaKey has the first say: when it returns true the key was its own and error is the
  // result, empty or not. Otherwise the names below are tried.
  if (ParseDiskMediaKey(key, value, &d->disk, &error)) return error;
  if (key == "preset") {
    if (value != "ssd") return "unknown preset '" + value + "' (ssd)";
    d->disk.rotation = 1;
  } else if (key == "speed") {
    if (!ParseMediaNumber(value, 3, &n) || n == 0) return "speed must be 1, 2 or 3";
    d->speed = static_cast<unsigned>(n);
  } else if (key == "members" && d->kind == Ovx3DeviceKind::kVirtualDisk) {
    if (!ParseMediaNumber(value, 32, &n) || n < 2) return "members must be 2 to 32";
    d->members = static_cast<unsigned>(n);
  } else if (key == "strip" && d->kind == Ovx3DeviceKind::kVirtualDisk) {
    // n & (n - 1) is zero just for a power of two: 64 & 63 is 0 and passes, 96 & 95 is 64 and is
    // refused.
    if (!ParseMediaNumber(value, 1024, &n) || n < 4 || (n & (n - 1)))
      return "strip must be 4 to 1024 KiB, a power of two";
    // KiB to bytes: 64 becomes 65536.
    d->strip_bytes = static_cast<uint32_t>(n << 10);
  } else {
    return key + " does not apply to " + KindName(d->kind);
  }
  return "";
}

}  // namespace

const std::vector<std::string>& Ovx3AdapterKeys() {
  static const std::vector<std::string> keys = {"register_bar", "vectors", "security", "link_mbs"};
  return keys;
}

std::string ParseOvx3AdapterKeys(const std::map<std::string, std::string>& keys, Ovx3Config* config) {
  Ovx3Config c = *config;
  for (const auto& [key, value] : keys) {
    uint64_t v = 0;
    if (key == "link_mbs") {
      if (!ParseMediaNumber(value, kMaxMediaMbs, &v) || v == 0) return "link_mbs must be 1 to 64000";
      c.link_mbs = v;
      continue;
    }
    // A failed parse or a value out of range, such as vectors=200, falls through the chain to the
    // "bad" message; other names end as unknown.
    const bool ok = ParseMediaNumber(value, 0xFFFFFFFF, &v);
    if (key == "register_bar" && ok && v <= 1) c.register_bar = static_cast<unsigned>(v);
    else if (key == "vectors" && ok && v >= 1 && v <= 128) c.msix_vectors = static_cast<uint16_t>(v);
    else if (key == "security" && ok && v <= 0xF) c.security_state = static_cast<uint32_t>(v);
    else if (key == "register_bar" || key == "vectors" || key == "security") return "bad " + key + " '" + value + "'";
    else return "unknown key '" + key + "'";
  }
  *config = c;
  return "";
}

const std::vector<std::string>& Ovx3DeviceKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"type", "preset", "speed", "members", "strip", "link_mbs"};
    // A name already in the list is skipped, so a key that both media lists carry appears once.
    for (const auto* more : {&DiskMediaKeys(), &FlashMediaKeys()})
      for (const std::string& key : *more)
        if (std::find(k.begin(), k.end(), key) == k.end()) k.push_back(key);
    return k;
  }();
  return keys;
}

std::string ParseOvx3DeviceKeys(const std::map<std::string, std::string>& keys, Ovx3DeviceConfig* device) {
  Ovx3DeviceConfig d = *device;
  // The map is walked in key order, where "members" comes before "type", so the kind must be known
  // before the loop. Without a type the caller's kind stands.
  if (auto it = keys.find("type"); it != keys.end()) {
    const std::string& type = it->second;
    if (type == "sas") d.kind = Ovx3DeviceKind::kSas;
    else if (type == "sata") d.kind = Ovx3DeviceKind::kSata;
    else if (type == "nvme") d.kind = Ovx3DeviceKind::kNvme;
    else if (type == "vd") d.kind = Ovx3DeviceKind::kVirtualDisk;
    else return "bad type '" + type + "' (sas, sata, nvme or vd)";
  }
  const std::vector<std::string>& flash = FlashMediaKeys();
  for (const auto& [key, value] : keys) {
    if (key == "type") continue;
    if (d.kind != Ovx3DeviceKind::kNvme) {
      if (std::string error = DiskKey(key, value, &d); !error.empty()) return error;
    } else if (key == "link_mbs") {
      uint64_t v;
      if (!ParseMediaNumber(value, kMaxMediaMbs, &v) || v == 0) return "link_mbs must be 1 to 64000";
      d.link_mbs = v;
    } else if (std::find(flash.begin(), flash.end(), key) == flash.end()) {
      return key + " does not apply to " + KindName(d.kind);
    }
  }
  // The loop only checked that these keys belong to an NVMe device; the flash values are read
  // here, from the whole map.
  if (d.kind == Ovx3DeviceKind::kNvme)
    if (std::string error = ParseFlashMediaKeys(keys, &d.flash); !error.empty()) return error;
  *device = d;
  return "";
}

}  // namespace dev
