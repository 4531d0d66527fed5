// The server description: one item per line, "<kind> key=value key=\"quoted value\" ...".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "server/server.h"

namespace server {
namespace {

// Turns the text of a server description into a Description and back. ParseDescription splits each
// line with Tokenize, removes the keys it understands from a map, and takes whatever remains as
// extra settings of a registered kind or as an error. Checks look back at what earlier lines built
// up, so a controller has to stand above its disks, and registrations of kinds and server keys
// have to come before parsing. FormatDescription writes values that were left to defaults
// explicitly, in forms the same parser reads.
struct Line {
  int number = 0;
  std::string kind;
  std::vector<std::pair<std::string, std::string>> items;
};

// Splits one line into its kind and its pairs, with quotes removed: `ahci name="c 0" driver=x`
// gives kind "ahci" and the items name → "c 0" and driver → "x". A blank or comment line succeeds
// with an empty kind, which the caller skips. After a failure the line may be partly filled.
bool Tokenize(const std::string& text, int number, Line* line, std::string* error) {
  line->number = number;
  size_t i = 0;
  // Skipping '\r' lets files with CRLF line ends read the same, since getline strips only the
  // '\n'.
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  };
  skip();
  if (i < text.size() && text[i] == '#') return true;  // a comment line
  while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) line->kind += text[i++];
  for (;;) {
    skip();
    // A '#' starts a trailing comment only where a new item would begin; inside a value, as in
    // `model=a#b`, it is kept.
    if (i >= text.size() || text[i] == '#') break;
    std::string key, value;
    while (i < text.size() && text[i] != '=' && !isspace(static_cast<unsigned char>(text[i]))) key += text[i++];
    // The key ends at a blank as well as at '=', so `seed = 5` fails here: no blank may stand
    // before the '='.
    if (i >= text.size() || text[i] != '=') {
      *error = "line " + std::to_string(number) + ": '" + key + "' has no value";
      return false;
    }
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') value += text[i++];
      if (i >= text.size()) {
        *error = "line " + std::to_string(number) + ": unterminated quote";
        return false;
      }
      ++i;
    } else {
      while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) value += text[i++];
    }
    // Refusing duplicates here lets the caller copy the items into a map without silently losing
    // one.
    for (auto& [k, v] : line->items)
      if (k == key) {
        *error = "line " + std::to_string(number) + ": '" + key + "' given twice";
        return false;
      }
    line->items.emplace_back(key, value);
  }
  return true;
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. The whole text must be used
// up, and *out is written only on success.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so an old error would
  // otherwise be taken for one of this call.
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // strtoull accepts "-1" and wraps it to a huge value, hence the test of the first character.
  if (errno || *end || text[0] == '-') return false;
  *out = v;
  return true;
}

// The 0x prefix is optional: "0x0102" and "0102" hand the same digits to the hex reader.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  return fw::ParseHexBytes(text.rfind("0x", 0) == 0 ? text.substr(2) : text, out);
}

// Quoted when the value would not read back plain: a quoted value ends at the next '"', a plain
// one at a blank, so no value the parser takes holds both.
std::string Quote(const std::string& v) {
  // An empty value is quoted too, so that it is written as `key=""`.
  bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); });
  return plain ? v : "\"" + v + "\"";
}

// The folder's own files (and the temporary files they are written through) are no disk images.
bool IsFolderFile(const std::string& name) {
  // An exact name match. A disk image under one of these names would share a file with the
  // server's own state, so a new file kept in the folder belongs in this list, along with its
  // temporary name.
  static const char* const kFiles[] = {"description.txt",     "registry.txt",     "variables.txt",    "pmem.img",
                                       "description.txt.tmp", "registry.txt.tmp", "variables.txt.tmp"};
  return std::find(std::begin(kFiles), std::end(kFiles), name) != std::end(kFiles);
}

// Pads to at least four digits, so 0x1 becomes "0x0001". The buffer suits the 16-bit ids passed
// here, which need six characters and the terminator.
std::string Hex16(uint64_t v) {
  char t[16];
  snprintf(t, sizeof t, "0x%04llx", (unsigned long long)v);
  return t;
}

// The set is built on the first call, so RegisterServerKey also works from another file's static
// initializer, whatever the order of initialization.
std::set<std::string>& ServerKeys() {
  static std::set<std::string> keys = {"processors", "seed", "pmem", "firmware"};
  return keys;
}

}  // namespace

void RegisterServerKey(const std::string& key) { ServerKeys().insert(key); }

// Suffixes are powers of 1024 in either case, so "64K" and "64k" are both 65536. A bare "K" fails
// because no digits are left for ParseNumber.
bool ParseSize(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t mult = 1;
  std::string digits = text;
  switch (toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': mult = 1ull << 10; break;
    case 'M': mult = 1ull << 20; break;
    case 'G': mult = 1ull << 30; break;
    case 'T': mult = 1ull << 40; break;
    default: break;
  }
  if (mult != 1) digits.pop_back();
  uint64_t v;
  // Dividing the limit instead of multiplying first keeps the test itself from overflowing: with
  // 'T' the largest count is 16777215, and 16777216T, which is 2^64, is refused.
  if (!ParseNumber(digits, &v) || v > (~0ull) / mult) return false;
  *out = v * mult;
  return true;
}

// The result points into the controllers vector, so adding or removing a controller may leave it
// dangling. Null means no such name.
const ControllerDesc* Description::FindController(const std::string& name) const {
  for (const auto& c : controllers)
    if (c.name == name) return &c;
  return nullptr;
}

// Returns pointers into the disks vector, in port order whatever the order of the lines. They hold
// only until that vector changes.
std::vector<const DiskDesc*> Description::DisksOf(const std::string& controller) const {
  std::vector<const DiskDesc*> out;
  for (const auto& d : disks)
    if (d.controller == controller) out.push_back(&d);
  std::sort(out.begin(), out.end(), [](const DiskDesc* a, const DiskDesc* b) { return a->port < b->port; });
  return out;
}

bool ParseDescription(const std::string& text, Description* out, std::string* error) {
  // Everything is built in a local, so a failure at any line leaves the caller's *out untouched.
  Description d;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  bool saw_server = false;
  // Returns false in every case, so an error can be reported and returned in one statement.
  auto fail = [&](int line, const std::string& what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++number;
    Line line;
    if (!Tokenize(raw, number, &line, error)) return false;
    if (line.kind.empty() || line.kind[0] == '#') continue;
    KeyValues keys(line.items.begin(), line.items.end());
    // Removes the key it finds. What is still in the map after the known keys are taken is
    // therefore unknown or belongs to the kind's extras, so a new key must be taken before that
    // check.
    auto take = [&](const char* k, std::string* v) {
      auto it = keys.find(k);
      if (it == keys.end()) return false;
      *v = it->second;
      keys.erase(it);
      return true;
    };
    // The result says only whether the key was present; a malformed or too large number sets *bad
    // instead. Test *bad before using *v, which stays unset when the text is no number.
    auto take_number = [&](const char* k, uint64_t* v, uint64_t max, bool* bad) {
      std::string s;
      if (!take(k, &s)) return false;
      if (!ParseNumber(s, v) || *v > max) *bad = true;
      return true;
    };
    bool bad = false;
    std::string v;
    if (line.kind == "server") {
      // The server line may stand anywhere or be missing, in which case the defaults of
      // Description hold, but it may not be repeated.
      if (saw_server) return fail(number, "a second server line");
      saw_server = true;
      uint64_t n;
      if (take_number("processors", &n, 64, &bad)) {
        if (bad || n == 0) return fail(number, "processors must be 1 to 64");
        d.processors = static_cast<unsigned>(n);
      }
      if (take_number("seed", &n, ~0ull, &bad)) {
        if (bad) return fail(number, "bad seed");
        d.seed = n;
      }
      if (take("pmem", &v)) {
        // Up to and including 4 GiB is accepted.
        if (!ParseSize(v, &d.pmem_bytes) || d.pmem_bytes > (1ull << 32)) return fail(number, "bad pmem size '" + v + "'");
      }
      if (take("firmware", &v)) {
        if (v != "uefi" && v != "bios") return fail(number, "firmware must be uefi or bios");
        d.uefi = v == "uefi";
      }
      if (take("disks", &v)) {
        if (v != "timed" && v != "fast") return fail(number, "disks must be timed or fast");
        d.fast_disks = v == "fast";
      }
      // Keys other code has registered are stored unread; anything else is an error, so a
      // misspelled key does not pass unnoticed.
      for (auto& [k, val] : keys) {
        if (!ServerKeys().count(k)) return fail(number, "unknown key '" + k + "'");
        d.extra[k] = val;
      }
      continue;
    }
    if (line.kind == "var") {
      VarDesc var;
      if (!take("name", &var.name) || var.name.empty()) return fail(number, "var needs a name");
      if (!take("guid", &v) || !fw::ParseGuid(v, &var.guid)) return fail(number, "var needs a guid {........-....-....-....-............}");
      uint64_t n;
      if (take_number("attributes", &n, 0xFFFFFFFF, &bad)) {
        if (bad) return fail(number, "bad attributes");
        var.attributes = static_cast<uint32_t>(n);
      }
      if (take("data", &v) && !ParseHex(v, &var.data)) return fail(number, "data must be hex bytes");
      if (!keys.empty()) return fail(number, "unknown key '" + keys.begin()->first + "'");
      d.variables.push_back(std::move(var));
      continue;
    }
    if (line.kind == "smbios") {
      fw::SmbiosStructure s;
      uint64_t n;
      if (!take_number("type", &n, 255, &bad) || bad) return fail(number, "smbios needs a type 0-255");
      s.type = static_cast<uint8_t>(n);
      if (take_number("handle", &n, 0xFFFF, &bad)) {
        if (bad) return fail(number, "bad handle");
        s.handle = static_cast<uint16_t>(n);
      } else {
        // The default handle is the structure's position among the smbios lines, counted from 1:
        // the third one without a handle gets 3.
        s.handle = static_cast<uint16_t>(d.smbios.size() + 1);
      }
      if (take("data", &v) && !ParseHex(v, &s.formatted)) return fail(number, "data must be hex bytes");
      // The four header bytes (type, length, handle) come on top: 251 + 4 = 255, the most the
      // structure's one-byte length can hold.
      if (s.formatted.size() > 251) return fail(number, "formatted area too long");
      if (take("strings", &v)) {
        std::stringstream ss(v);
        std::string one;
        // '|' separates the strings: "a|b" gives two. "a||b" is refused, as an empty string would
        // end an SMBIOS string set early.
        while (std::getline(ss, one, '|')) {
          if (one.empty()) return fail(number, "empty smbios string");
          s.strings.push_back(one);
        }
      }
      if (!keys.empty()) return fail(number, "unknown key '" + keys.begin()->first + "'");
      d.smbios.push_back(std::move(s));
      continue;
    }
    // The built-in words are tested first, so a registered kind called "server", "var" or "smbios"
    // would never be reached.
    if (const ControllerKind* kind = FindControllerKind(line.kind)) {
      ControllerDesc c;
      c.line = number;
      c.kind = kind->kind;
      c.ids = kind->default_ids;
      if (!take("name", &c.name) || c.name.empty()) return fail(number, "controller needs a name");
      if (d.FindController(c.name)) return fail(number, "controller name '" + c.name + "' used twice");
      uint64_t n;
      // Each id starts from the kind's default and changes only if its key is given. The maximum
      // is the width of the target field, so the narrowing casts lose nothing: revision=0x100 is
      // an error, not 0.
      struct {
        const char* key;
        uint64_t max;
        std::function<void(uint64_t)> set;
      } fields[] = {
          {"vendor", 0xFFFF, [&](uint64_t x) { c.ids.vendor = static_cast<uint16_t>(x); }},
          {"device", 0xFFFF, [&](uint64_t x) { c.ids.device = static_cast<uint16_t>(x); }},
          {"subvendor", 0xFFFF, [&](uint64_t x) { c.ids.subsystem_vendor = static_cast<uint16_t>(x); }},
          {"subsystem", 0xFFFF, [&](uint64_t x) { c.ids.subsystem = static_cast<uint16_t>(x); }},
          {"revision", 0xFF, [&](uint64_t x) { c.ids.revision = static_cast<uint8_t>(x); }},
      };
      for (auto& f : fields) {
        if (take_number(f.key, &n, f.max, &bad)) {
          if (bad) return fail(number, std::string("bad ") + f.key);
          f.set(n);
        }
      }
      if (take("location", &v)) {
        unsigned b, dv, fn;
        char extra;
        // The trailing %c catches leftover text: "0:31.2" converts three fields, "0:31.2x" four,
        // and only exactly three passes.
        if (sscanf(v.c_str(), "%u:%u.%u%c", &b, &dv, &fn, &extra) != 3 || b > 255 || dv > 31 || fn > 7)
          return fail(number, "location must be bus:device.function");
        c.has_location = true;
        c.location = {static_cast<uint8_t>(b), static_cast<uint8_t>(dv), static_cast<uint8_t>(fn)};
        for (const auto& other : d.controllers)
          if (other.has_location && other.location == c.location) return fail(number, "location used twice");
      }
      take("driver", &c.driver);
      for (auto& [k, val] : keys) {
        if (std::find(kind->controller_keys.begin(), kind->controller_keys.end(), k) == kind->controller_keys.end())
          return fail(number, "unknown key '" + k + "'");
        c.extra[k] = val;
      }
      // Runs once all keys are stored, so the kind's check sees the complete controller, which is
      // not yet in the list.
      if (kind->check_controller) {
        std::string why = kind->check_controller(c);
        if (!why.empty()) return fail(number, why);
      }
      d.controllers.push_back(std::move(c));
      continue;
    }
    if (const ControllerKind* kind = FindDiskKind(line.kind)) {
      DiskDesc disk;
      disk.line = number;
      if (!take("controller", &disk.controller)) return fail(number, "disk needs a controller");
      // This pointer stays good to the end of the branch because only the disk list grows here,
      // not the controller list.
      const ControllerDesc* owner = d.FindController(disk.controller);
      if (!owner) return fail(number, "no controller named '" + disk.controller + "' above");
      if (owner->kind != kind->kind)
        return fail(number, "a " + line.kind + " disk cannot hang on " + owner->kind + " controller " + owner->name);
      uint64_t n;
      // Only the word differs; both keys land in disk.port, within the range the kind sets.
      const char* port_key = kind->disk_kind == "namespace" ? "nsid" : "port";
      if (!take_number(port_key, &n, kind->max_port, &bad) || bad || n < kind->min_port)
        return fail(number, std::string(port_key) + " must be " + std::to_string(kind->min_port) + " to " +
                                std::to_string(kind->max_port));
      disk.port = static_cast<uint32_t>(n);
      for (const auto& other : d.disks)
        if (other.controller == disk.controller && other.port == disk.port)
          return fail(number, std::string(port_key) + " " + std::to_string(disk.port) + " of " + disk.controller +
                                  " used twice");
      // Has to come before the size, which is divided by the sector size below.
      if (take_number("sector", &n, 0xFFFFFFFF, &bad)) {
        if (bad || (n != 512 && n != 4096)) return fail(number, "sector size must be 512 or 4096");
        disk.sector_size = static_cast<uint32_t>(n);
      }
      std::string size_text, sectors_text;
      bool has_size = take("size", &size_text), has_sectors = take("sectors", &sectors_text);
      // Equal flags mean both or neither was given. Both keys have been taken by now, so neither
      // shows up later as unknown.
      if (has_size == has_sectors) return fail(number, "give exactly one of size= and sectors=");
      if (has_size) {
        uint64_t bytes;
        if (!ParseSize(size_text, &bytes) || bytes == 0 || bytes % disk.sector_size)
          return fail(number, "size '" + size_text + "' is not a whole number of sectors");
        // size=1M with sector=4096 gives 256 sectors, with the default 512 it gives 2048.
        disk.sectors = bytes / disk.sector_size;
      } else if (!ParseNumber(sectors_text, &disk.sectors) || disk.sectors == 0) {
        return fail(number, "bad sector count '" + sectors_text + "'");
      }
      if (disk.sectors > (1ull << 48)) return fail(number, "disk larger than 2^48 sectors");
      take("model", &disk.model);
      take("serial", &disk.serial);
      take("firmware", &disk.firmware);
      // Disk 2 of controller c0 gets "c0-2.img". The default goes through the name checks below as
      // well, since a controller name may itself hold a '/'.
      if (!take("image", &disk.image)) disk.image = disk.controller + "-" + std::to_string(disk.port) + ".img";
      if (disk.image.find('/') != std::string::npos || disk.image.find("..") != std::string::npos ||
          disk.image.empty() || disk.image == "." || disk.image.find('\0') != std::string::npos)
        return fail(number, "image must be a plain file name");
      if (IsFolderFile(disk.image)) return fail(number, "image '" + disk.image + "' is a file of the server folder");
      // Filled in before the uniqueness test, so a generated serial such as "SNc0P2" is also
      // compared with those given by hand.
      if (disk.serial.empty()) disk.serial = "SN" + disk.controller + "P" + std::to_string(disk.port);
      // Serials and images must be unique across the whole server, not just per controller; all
      // images lie in one folder.
      for (const auto& other : d.disks) {
        if (other.serial == disk.serial) return fail(number, "serial '" + disk.serial + "' used twice");
        if (other.image == disk.image) return fail(number, "image '" + disk.image + "' used twice");
      }
      for (auto& [k, val] : keys) {
        if (std::find(kind->disk_keys.begin(), kind->disk_keys.end(), k) == kind->disk_keys.end())
          return fail(number, "unknown key '" + k + "'");
        disk.extra[k] = val;
      }
      if (kind->check_disk) {
        std::string why = kind->check_disk(disk);
        if (!why.empty()) return fail(number, why);
      }
      // Separate from check_disk because it needs the owner too, for limits that depend on how
      // that controller was set up.
      if (kind->check_disk_on) {
        std::string why = kind->check_disk_on(*owner, disk);
        if (!why.empty()) return fail(number, why);
      }
      d.disks.push_back(std::move(disk));
      continue;
    }
    return fail(number, "unknown item '" + line.kind + "'");
  }
  *out = std::move(d);
  return true;
}

// Output is grouped, not in the original order: the server line, each controller followed by its
// disks by port, then variables and smbios. Controllers thus precede their disks, as the parser
// demands. Comments are not kept, and a disk whose controller is not listed would not be written.
std::string FormatDescription(const Description& d) {
  std::ostringstream out;
  out << "server processors=" << d.processors << " seed=" << d.seed << " pmem=" << d.pmem_bytes
      << " firmware=" << (d.uefi ? "uefi" : "bios");
  // Timed is the default, so only the fast setting needs writing.
  if (d.fast_disks) out << " disks=fast";
  for (const auto& [k, v] : d.extra) out << ' ' << k << '=' << Quote(v);
  out << '\n';
  for (const auto& c : d.controllers) {
    // Null if the kind is not registered; the disks are then written with the plain words "disk"
    // and "port".
    const ControllerKind* kind = FindControllerKind(c.kind);
    out << c.kind << " name=" << Quote(c.name) << " vendor=" << Hex16(c.ids.vendor) << " device=" << Hex16(c.ids.device)
        << " subvendor=" << Hex16(c.ids.subsystem_vendor) << " subsystem=" << Hex16(c.ids.subsystem)
        << " revision=" << static_cast<unsigned>(c.ids.revision);
    if (c.has_location)
      out << " location=" << unsigned(c.location.bus) << ':' << unsigned(c.location.device) << '.'
          << unsigned(c.location.function);
    if (!c.driver.empty()) out << " driver=" << Quote(c.driver);
    for (const auto& [k, v] : c.extra) out << ' ' << k << '=' << Quote(v);
    out << '\n';
    for (const DiskDesc* disk : d.DisksOf(c.name)) {
      // The size goes out as a sector count, whichever of size= and sectors= was read, so no
      // rounding or suffix is involved.
      out << "  " << (kind ? kind->disk_kind : "disk") << " controller=" << Quote(disk->controller) << ' '
          << (kind && kind->disk_kind == "namespace" ? "nsid" : "port") << '=' << disk->port
          << " sectors=" << disk->sectors << " sector=" << disk->sector_size;
      if (!disk->model.empty()) out << " model=" << Quote(disk->model);
      out << " serial=" << Quote(disk->serial);
      if (!disk->firmware.empty()) out << " firmware=" << Quote(disk->firmware);
      out << " image=" << Quote(disk->image);
      for (const auto& [k, v] : disk->extra) out << ' ' << k << '=' << Quote(v);
      out << '\n';
    }
  }
  for (const auto& v : d.variables) {
    char attr[16];
    snprintf(attr, sizeof attr, "0x%x", v.attributes);
    out << "var name=" << Quote(v.name) << " guid=" << fw::FormatGuid(v.guid) << " attributes=" << attr;
    if (!v.data.empty()) out << " data=" << fw::HexBytes(v.data);
    out << '\n';
  }
  for (const auto& s : d.smbios) {
    // The handle is written even if it was a default, so moving or removing lines later does not
    // renumber the structures.
    out << "smbios type=" << unsigned(s.type) << " handle=" << s.handle;
    if (!s.formatted.empty()) out << " data=" << fw::HexBytes(s.formatted);
    if (!s.strings.empty()) {
      std::string joined;
      // The separator goes before every string but the first, giving "a|b|c" without a trailing
      // bar.
      for (size_t i = 0; i < s.strings.size(); ++i) joined += (i ? "|" : "") + s.strings[i];
      out << " strings=" << Quote(joined);
    }
    out << '\n';
  }
  return out.str();
}

}  // namespace server
