// The registry of fuzz targets and the report of a failed check.
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fuzz {
namespace {

// A function-local static is built on first use. Targets register from static initialisers in
// other source files, whose order against this one is not fixed.
std::vector<Target>& Registry() {
  static std::vector<Target> targets;
  return targets;
}

// The input is not copied, so the caller's target and buffer must stay alive until the next
// SetCurrent.
const Target* g_target;
const uint8_t* g_data;
size_t g_size;

}  // namespace

bool Register(Target target) {
  Registry().push_back(std::move(target));
  return true;
}

const std::vector<Target>& Targets() { return Registry(); }

void SetCurrent(const Target* target, const uint8_t* data, size_t size) {
  g_target = target;
  g_data = data;
  g_size = size;
}

void SaveCurrentInput(void) {
  if (!g_target || !g_data) return;
  const std::string file = "fuzz-" + g_target->name + "-failure.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(g_data), static_cast<long>(g_size));
  fprintf(stderr, "fuzz target %s: input of %zu bytes saved in %s (replay: fuzz_%s %s)\n", g_target->name.c_str(),
          g_size, file.c_str(), g_target->name.c_str(), file.c_str());
  const size_t shown = g_size < 512 ? g_size : 512;
  fprintf(stderr, "input:");
  // A line break comes before bytes 0, 32, 64 and so on.
  for (size_t i = 0; i < shown; i++) fprintf(stderr, "%s%02x", i % 32 ? "" : "\n  ", g_data[i]);
  fprintf(stderr, "%s\n", shown < g_size ? " ..." : "");
}

void Fail(const std::string& where, const std::string& message) {
  fprintf(stderr, "fuzz check failed at %s: %s\n", where.c_str(), message.c_str());
  SaveCurrentInput();
  fflush(stderr);
  abort();
}

Failure::Failure(const char* file, int line, const char* condition)
    : where_(std::string(file) + ":" + std::to_string(line)) {
  message_ << condition << ": ";
}

// The temporary made by FUZZ_CHECK dies at the end of the full statement, after the streamed text
// has been added, so the report holds the whole message.
Failure::~Failure() { Fail(where_, message_.str()); }

std::string Le(uint64_t value, int bytes) {
  std::string out;
  // Lowest byte first: Le(0x5800, 2) gives 00 58.
  for (int i = 0; i < bytes; i++) out += static_cast<char>(value >> (8 * i));
  return out;
}

}  // namespace fuzz
