// Firmware of the emulated server: the UEFI variable store, the SMBIOS table and the region of
// persistent memory. Each persists in the server folder when given a path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fw {

using Guid = std::array<uint8_t, 16>;
// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional) in the platform's byte order.
bool ParseGuid(const std::string& text, Guid* out);
std::string FormatGuid(const Guid& guid);

// Text of the server folder's files. A field keeps every byte: control bytes, '%' and (where
// blanks separate fields) blanks are written as %XX. Hexadecimal data is read strictly. Errors
// quote at most the first 80 characters of a line.
std::string EscapeField(const std::string& field, bool blanks);
bool UnescapeField(const std::string& text, std::string* field);
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out);
std::string HexBytes(const std::vector<uint8_t>& data);
std::string QuoteLine(const std::string& line);

constexpr uint32_t kVarNonVolatile = 0x1, kVarBootService = 0x2, kVarRuntime = 0x4;

enum class VarStatus { kOk, kNotFound, kBufferTooSmall, kNotUefi, kDeviceError, kInvalidParameter };

struct VarWrite {
  std::string name;
  Guid guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class VariableStore {
 public:
  enum class Mode { kNormal, kAbsent /* not UEFI firmware */, kReadFails, kWriteFails };

  // Loads the non-volatile variables kept in `path` (empty: memory only).
  explicit VariableStore(std::string path = {});
  bool Load(std::string* error);

  void SetMode(Mode mode) { mode_ = mode; }
  Mode mode() const { return mode_; }
  // UEFI refuses runtime access without boot-service access; on by default.
  void SetStrictAttributes(bool strict) { strict_ = strict; }

  VarStatus Get(const std::string& name, const Guid& guid, void* data, uint32_t* length, uint32_t* attributes) const;
  // A write of length 0 deletes the variable. Non-volatile variables are saved at once.
  VarStatus Set(const std::string& name, const Guid& guid, const void* data, uint32_t length, uint32_t attributes);
  // Writes that went through, in order (tests read them).
  const std::vector<VarWrite>& writes() const { return writes_; }
  // Direct access for descriptions and tests (no mode, no recording).
  void Put(const std::string& name, const Guid& guid, uint32_t attributes, std::vector<uint8_t> data);
  bool Peek(const std::string& name, const Guid& guid, std::vector<uint8_t>* data, uint32_t* attributes) const;
  // A restart: volatile variables are gone.
  void DropVolatile();
  // Writes the non-volatile variables to the file (also done by every change); false when the
  // file cannot be written.
  bool Save() const;

 private:
  struct Var {
    std::string name;
    Guid guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  Var* Find(const std::string& name, const Guid& guid);
  const Var* Find(const std::string& name, const Guid& guid) const;

  std::string path_;
  Mode mode_ = Mode::kNormal;
  bool strict_ = true;
  std::vector<Var> vars_;
  std::vector<VarWrite> writes_;
};

struct SmbiosStructure {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::vector<uint8_t> formatted;  // bytes after the 4-byte header
  std::vector<std::string> strings;
};

class SmbiosTable {
 public:
  void Add(SmbiosStructure s) { structures_.push_back(std::move(s)); }
  const std::vector<SmbiosStructure>& structures() const { return structures_; }
  // The table as the firmware lays it out (structures, strings, type 127 end marker).
  std::vector<uint8_t> TableBytes() const;
  // The firmware-table query's raw form: 1 calling-method byte, major, minor, DMI revision,
  // u32 length, then the table.
  std::vector<uint8_t> RawSmbiosData() const;
  uint8_t major = 3, minor = 2;

 private:
  std::vector<SmbiosStructure> structures_;
};

// Persistent memory: survives a restart of the server (file-backed when given a path) unless the
// server cold-starts. A power cut freezes it: what it held at that instant is what the next start
// finds, whatever is written after.
class PersistentMemory {
 public:
  PersistentMemory(size_t size, std::string path, bool cold_start, std::string* error);
  ~PersistentMemory();
  PersistentMemory(const PersistentMemory&) = delete;
  PersistentMemory& operator=(const PersistentMemory&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  bool ok() const { return data_ != nullptr; }
  void Sync();
  // From now on writes still land (at the same addresses) but are dropped by Thaw().
  void Freeze();
  // Back to the contents of the Freeze(); nothing when not frozen.
  void Thaw();
  bool frozen() const { return frozen_; }
  // Everything reads as zero again (a cold start of a memory that is kept).
  void Clear();

 private:
  bool Remap(int flags);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;  // the backing object: the image file, or an anonymous memory file
  bool anonymous_ = false;
  bool frozen_ = false;
};

}  // namespace fw
