// What the file-system fuzz targets compare of a folder.
#pragma once

#include <map>
#include <string>

namespace fuzzfs {

// What a folder holds: file name -> size and, for files up to 64 KiB, content (missing folder:
// nothing). Two listings compare equal when nothing in the folder changed.
using Listing = std::map<std::string, std::string>;
Listing List(const std::string& folder);
bool Exists(const std::string& path);

}  // namespace fuzzfs
