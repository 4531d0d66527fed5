// The emulated server's registry: keys by path (case-insensitive, "HKLM\\SYSTEM\\..."), each with
// typed values; kept in the server folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace server {

constexpr uint32_t kRegSz = 1, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7;

struct RegValue {
  uint32_t type = kRegDword;
  std::vector<uint8_t> data;
};

class Registry {
 public:
  explicit Registry(std::string path = {});
  bool Load(std::string* error);
  bool Save() const;

  bool KeyExists(const std::string& key) const;
  void CreateKey(const std::string& key);
  bool DeleteKey(const std::string& key);
  bool GetValue(const std::string& key, const std::string& name, RegValue* out) const;
  void SetValue(const std::string& key, const std::string& name, const RegValue& value);
  bool DeleteValue(const std::string& key, const std::string& name);
  bool GetDword(const std::string& key, const std::string& name, uint32_t* out) const;
  void SetDword(const std::string& key, const std::string& name, uint32_t value);
  std::vector<std::string> ValueNames(const std::string& key) const;

 private:
  static std::string Fold(const std::string& text);
  std::string path_;
  // folded key -> (folded value name -> (shown name, value)); the key's shown path is kept too.
  struct Key {
    std::string shown;
    std::map<std::string, std::pair<std::string, RegValue>> values;
  };
  std::map<std::string, Key> keys_;
};

}  // namespace server
