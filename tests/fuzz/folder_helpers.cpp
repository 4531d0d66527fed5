/*
 * Turns a folder into a map of comparable strings, so that two snapshots can be checked with ==.
 */
#include "folder_helpers.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzzfs {

Listing List(const std::string& folder) {
  Listing out;
  std::error_code ec;
  // With an error code, a missing folder yields the end iterator and the loop is skipped.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    std::string shown = entry.is_directory(ec) ? "folder" : "size " + std::to_string(entry.file_size(ec));
    // A failed file_size returns the largest value, so that entry is not read.
    if (entry.is_regular_file(ec) && entry.file_size(ec) <= 65536) {
      std::ifstream in(entry.path(), std::ios::binary);
      shown += ": " + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    out[name] = shown;
  }
  return out;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace fuzzfs
