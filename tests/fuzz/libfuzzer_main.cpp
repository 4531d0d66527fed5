// The entry of a libFuzzer program (built with -DNV_LIBFUZZER=ON under clang): one target per
// program. When the first corpus folder on the command line is empty it is filled with the
// target's seeds.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"
#include "kernel/loop.h"

namespace {

const fuzz::Target* g_target;

void WriteSeeds(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec) || !std::filesystem::is_empty(folder, ec)) return;
  int n = 0;
  for (const std::string& seed : g_target->seeds) {
    std::ofstream(folder + "/seed-" + std::to_string(n++), std::ios::binary).write(seed.data(), seed.size());
  }
  fprintf(stderr, "fuzz target %s: %d seeds written to %s\n", g_target->name.c_str(), n, folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (fuzz::Targets().size() != 1) {
    fprintf(stderr, "a libFuzzer program takes exactly one fuzz target (%zu linked)\n", fuzz::Targets().size());
    abort();
  }
  g_target = &fuzz::Targets().front();
  kern::SetFailureHandler([](const std::string& message) { fuzz::Fail("platform", message); });
  for (int i = 1; i < *argc; i++) {
    if ((*argv)[i][0] == '-') continue;
    WriteSeeds((*argv)[i]);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetCurrent(g_target, data, size);
  g_target->run(data, size);
  fuzz::SetCurrent(nullptr, nullptr, 0);
  return 0;
}
