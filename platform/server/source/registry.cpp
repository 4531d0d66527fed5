// Registry stand-in. File form, one line per value:  <key>\t<name>\t<type>\t<hex data>
// (a key without values is kept with an empty name and type 0); key and name are escaped fields.
#include "server/registry.h"

#include "firmware/firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace server {
namespace {

// A value type: decimal digits that fit 32 bits.
bool ParseType(const std::string& text, uint32_t* out) {
  // Ten digits are enough for 4294967295, the largest type, and keep the 64-bit sum far from
  // overflow.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967296 is refused here. The output is written only on
  // success.
  if (v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

Registry::Registry(std::string path) : path_(std::move(path)) {}

// Makes the lookup form of a key or value name: lower case, without trailing backslashes, so
// "Software\Abc\" and "software\abc" meet in one entry. Every access to the maps must fold first;
// the spelling to show is stored beside the entry.
std::string Registry::Fold(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Replaces the content with that of the file. An empty path means a registry held in memory only,
// and a file that cannot be opened counts as an empty registry; both succeed. One malformed line
// fails the whole load and leaves no keys behind.
bool Registry::Load(std::string* error) {
  keys_.clear();
  if (path_.empty()) return true;
  std::ifstream in(path_);
  if (!in) return true;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines are skipped, so the number in the error text is the real line of
    // the file.
    ++number;
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '\t')) f.push_back(part);
    std::string shown, name;
    uint32_t type = 0;
    RegValue v;
    // getline yields no field after a final tab, so the marker line Save writes for an empty key
    // splits into three fields: key, empty name, "0". A line holding just a key is accepted too.
    bool ok = !f.empty() && f.size() <= 4 && fw::UnescapeField(f[0], &shown);
    if (ok && f.size() > 1) {
      // Two fields are too few, since a name needs a type. Three fields mean a value with empty
      // data, and type 0 is taken only with neither name nor data, as the mark of a key without
      // values.
      ok = f.size() >= 3 && fw::UnescapeField(f[1], &name) && ParseType(f[2], &type) &&
           (f.size() == 3 || fw::ParseHexBytes(f[3], &v.data)) && (type != 0 || (name.empty() && v.data.empty()));
    }
    if (!ok) {
      keys_.clear();
      if (error) *error = path_ + ":" + std::to_string(number) + ": malformed value " + fw::QuoteLine(line);
      return false;
    }
    // The key is entered before the type is looked at, so a marker line creates it; several lines
    // of one key share the entry, and a repeated value name keeps the last value.
    Key& k = keys_[Fold(shown)];
    k.shown = shown;
    if (type == 0) continue;
    v.type = type;
    k.values[Fold(name)] = {name, v};
  }
  return true;
}

// Writes everything to a temporary file and renames it over the real one, so a write that fails
// midway leaves the previous file in place.
bool Registry::Save() const {
  if (path_.empty()) return true;
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    for (const auto& [folded, key] : keys_) {
      const std::string shown = fw::EscapeField(key.shown, false);
      // Without this line a key that has no values would be lost at the next Load.
      if (key.values.empty()) out << shown << "\t\t0\t\n";
      for (const auto& [fname, named] : key.values)
        out << shown << '\t' << fw::EscapeField(named.first, false) << '\t' << named.second.type << '\t'
            << fw::HexBytes(named.second.data) << '\n';
    }
    // Output is buffered, so a full disk may show only at the flush. The block then closes the
    // stream before the rename.
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), path_.c_str()) == 0;
}

bool Registry::KeyExists(const std::string& key) const { return keys_.count(Fold(key)) != 0; }

// An existing key keeps its values and the spelling it was first given.
void Registry::CreateKey(const std::string& key) {
  Key& k = keys_[Fold(key)];
  if (k.shown.empty()) k.shown = key;
  Save();
}

// Removes this one entry. Keys are stored flat by full path, so deleting "a" leaves "a\b" in
// place.
bool Registry::DeleteKey(const std::string& key) {
  bool erased = keys_.erase(Fold(key)) != 0;
  Save();
  return erased;
}

// Pass a null out to ask only whether the value exists.
bool Registry::GetValue(const std::string& key, const std::string& name, RegValue* out) const {
  auto k = keys_.find(Fold(key));
  if (k == keys_.end()) return false;
  auto v = k->second.values.find(Fold(name));
  if (v == k->second.values.end()) return false;
  if (out) *out = v->second.second;
  return true;
}

// Creates the key if needed. The key keeps its first spelling, while the value name takes the
// spelling of the latest call.
void Registry::SetValue(const std::string& key, const std::string& name, const RegValue& value) {
  Key& k = keys_[Fold(key)];
  if (k.shown.empty()) k.shown = key;
  k.values[Fold(name)] = {name, value};
  Save();
}

bool Registry::DeleteValue(const std::string& key, const std::string& name) {
  auto k = keys_.find(Fold(key));
  if (k == keys_.end()) return false;
  bool erased = k->second.values.erase(Fold(name)) != 0;
  Save();
  return erased;
}

// Succeeds only for a value of the DWORD type with exactly four data bytes, and leaves out
// untouched otherwise.
bool Registry::GetDword(const std::string& key, const std::string& name, uint32_t* out) const {
  RegValue v;
  if (!GetValue(key, name, &v) || v.type != kRegDword || v.data.size() != 4) return false;
  memcpy(out, v.data.data(), 4);
  return true;
}

// Stores the bytes in the machine's own order, the order in which GetDword copies them back;
// saving happens in SetValue.
void Registry::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  RegValue v;
  v.type = kRegDword;
  v.data.resize(4);
  memcpy(v.data.data(), &value, 4);
  SetValue(key, name, v);
}

// Gives the names as spelled by the caller, not folded; an unknown key gives an empty list.
std::vector<std::string> Registry::ValueNames(const std::string& key) const {
  std::vector<std::string> names;
  auto k = keys_.find(Fold(key));
  if (k != keys_.end())
    for (const auto& [folded, named] : k->second.values) names.push_back(named.first);
  return names;
}

}  // namespace server
