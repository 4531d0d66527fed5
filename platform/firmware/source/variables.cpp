// UEFI variable store. The file keeps one non-volatile variable per line:
//   <guid> <attributes hex> <name, escaped> <data hex>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "firmware/firmware.h"

namespace fw {
namespace {

// Up to eight hexadecimal digits and nothing else.
bool ParseAttributes(const std::string& text, uint32_t* out) {
  // Eight digits fill exactly 32 bits, so the shifts below cannot push a digit out of the value.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 1 << 4 | 15 = 31.
    v = v << 4 | static_cast<uint32_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseGuid(const std::string& text, Guid* out) {
  std::string t = text;
  // The braces are optional, so both the form FormatGuid writes and the bare 36-character form are
  // accepted.
  if (!t.empty() && t.front() == '{') t = t.substr(1);
  if (!t.empty() && t.back() == '}') t.pop_back();
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Checking every character first matters because sscanf's %x would also take blanks, signs and
    // short fields.
    if (dash ? t[i] != '-' : !isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  unsigned d1, d2, d3, b[8];
  if (sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
             &b[5], &b[6], &b[7]) != 11)
    return false;
  Guid g{};
  // The first three fields are stored low byte first and the last eight bytes in text order, so a
  // GUID starting 12345678 is held as 78 56 34 12. FormatGuid reverses this.
  for (int i = 0; i < 4; ++i) g[i] = static_cast<uint8_t>(d1 >> (8 * i));
  g[4] = static_cast<uint8_t>(d2), g[5] = static_cast<uint8_t>(d2 >> 8);
  g[6] = static_cast<uint8_t>(d3), g[7] = static_cast<uint8_t>(d3 >> 8);
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<uint8_t>(b[i]);
  *out = g;
  return true;
}

std::string FormatGuid(const Guid& g) {
  char text[40];
  // The top byte is cast before its shift because a value of 0x80 or more would otherwise move
  // into the sign bit of an int.
  unsigned d1 = g[0] | g[1] << 8 | g[2] << 16 | static_cast<unsigned>(g[3]) << 24;
  snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", d1, g[4] | g[5] << 8,
           g[6] | g[7] << 8, g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

VariableStore::VariableStore(std::string path) : path_(std::move(path)) {}

bool VariableStore::Load(std::string* error) {
  // Clearing first means a store without a path or without a file ends up empty instead of keeping
  // earlier contents.
  vars_.clear();
  if (path_.empty()) return true;
  std::ifstream in(path_);
  if (!in) return true;  // no file yet: no variables
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Blank lines are skipped but still counted, so the number in an error message matches the
    // file.
    if (w.empty()) continue;
    Var v;
    // Three words describe a variable with no data, and the fourth word is parsed only when it is
    // there. The name is one word here, so it relies on EscapeField and UnescapeField for its
    // blanks.
    const bool ok = (w.size() == 3 || w.size() == 4) && ParseGuid(w[0], &v.guid) && ParseAttributes(w[1], &v.attributes) &&
                    UnescapeField(w[2], &v.name) && !v.name.empty() &&
                    (w.size() == 3 || ParseHexBytes(w[3], &v.data));
    if (!ok) {
      if (error) *error = path_ + ":" + std::to_string(number) + ": malformed variable " + QuoteLine(line);
      // Loading is all or nothing: one bad line also discards the variables read before it.
      vars_.clear();
      return false;
    }
    vars_.push_back(std::move(v));
  }
  return true;
}

bool VariableStore::Save() const {
  if (path_.empty()) return true;
  // The new contents go to a side file that then replaces the real one by rename, so a failed
  // write leaves the previous file as it was. The inner block closes the stream before the rename.
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& v : vars_) {
      // Volatile variables live in memory only.
      if (!(v.attributes & kVarNonVolatile)) continue;
      char attr[16];
      snprintf(attr, sizeof attr, "%x", v.attributes);
      out << FormatGuid(v.guid) << ' ' << attr << ' ' << EscapeField(v.name, true) << ' ' << HexBytes(v.data) << '\n';
    }
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), path_.c_str()) == 0;
}

VariableStore::Var* VariableStore::Find(const std::string& name, const Guid& guid) {
  for (auto& v : vars_)
    if (v.name == name && v.guid == guid) return &v;
  return nullptr;
}

const VariableStore::Var* VariableStore::Find(const std::string& name, const Guid& guid) const {
  return const_cast<VariableStore*>(this)->Find(name, guid);
}

VarStatus VariableStore::Get(const std::string& name, const Guid& guid, void* data, uint32_t* length,
                             uint32_t* attributes) const {
  if (mode_ == Mode::kAbsent) return VarStatus::kNotUefi;
  if (mode_ == Mode::kReadFails) return VarStatus::kDeviceError;
  const Var* v = Find(name, guid);
  if (!v) return VarStatus::kNotFound;
  if (attributes) *attributes = v->attributes;
  // The length is both input and output: capacity on entry, the variable's size on return. With 6
  // bytes stored and a capacity of 4, the caller gets kBufferTooSmall, a length of 6 and the
  // attributes, but no data. A null length counts as capacity 0.
  uint32_t have = length ? *length : 0;
  if (length) *length = static_cast<uint32_t>(v->data.size());
  if (have < v->data.size() || (!data && !v->data.empty())) return VarStatus::kBufferTooSmall;
  if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
  return VarStatus::kOk;
}

VarStatus VariableStore::Set(const std::string& name, const Guid& guid, const void* data, uint32_t length,
                             uint32_t attributes) {
  if (mode_ == Mode::kAbsent) return VarStatus::kNotUefi;
  if (mode_ == Mode::kWriteFails) return VarStatus::kDeviceError;
  if (name.empty() || (length && !data)) return VarStatus::kInvalidParameter;
  // In strict mode runtime access requires boot-service access as well. A zero length skips this
  // check, so deletions pass with whatever attributes they carry.
  if (length && strict_ && (attributes & kVarRuntime) && !(attributes & kVarBootService))
    return VarStatus::kInvalidParameter;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The request is logged before it is applied, so deleting a variable that does not exist is also
  // recorded, while requests refused above are not.
  writes_.push_back(VarWrite{name, guid, attributes, std::vector<uint8_t>(bytes, bytes + length)});
  Var* v = Find(name, guid);
  // Zero length means delete, and the attributes play no part in it.
  if (length == 0) {
    if (!v) return VarStatus::kNotFound;
    std::erase_if(vars_, [&](const Var& x) { return x.name == name && x.guid == guid; });
  } else if (v) {
    v->attributes = attributes;
    v->data.assign(bytes, bytes + length);
  } else {
    vars_.push_back(Var{name, guid, attributes, std::vector<uint8_t>(bytes, bytes + length)});
  }
  Save();
  return VarStatus::kOk;
}

// Works regardless of mode_ and leaves writes_ alone, unlike Set, so contents can be arranged
// while the store simulates failures. Empty data is stored as an empty variable here, not taken as
// a deletion.
void VariableStore::Put(const std::string& name, const Guid& guid, uint32_t attributes, std::vector<uint8_t> data) {
  if (Var* v = Find(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
  } else {
    vars_.push_back(Var{name, guid, attributes, std::move(data)});
  }
  Save();
}

// Reads past mode_, so the contents stay visible even when Get would report an error.
bool VariableStore::Peek(const std::string& name, const Guid& guid, std::vector<uint8_t>* data,
                         uint32_t* attributes) const {
  const Var* v = Find(name, guid);
  if (!v) return false;
  if (data) *data = v->data;
  if (attributes) *attributes = v->attributes;
  return true;
}

void VariableStore::DropVolatile() {
  // The file needs no rewrite because Save leaves these variables out anyway.
  std::erase_if(vars_, [](const Var& v) { return !(v.attributes & kVarNonVolatile); });
}

}  // namespace fw
