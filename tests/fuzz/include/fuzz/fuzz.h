// Fuzz targets: each outside input of the package has a function of a byte string that feeds it
// to the code and checks what must hold. A target registers its name, its function, a seed corpus
// and optional dictionary words:
//
//   void RunDescription(const uint8_t* data, size_t size) { ... FUZZ_CHECK(ok) << "why"; }
//   NV_FUZZ_TARGET(description, RunDescription, {"server processors=2\n"}, {"sata", "port="});
//
// and tests/fuzz/CMakeLists.txt builds it with nv_add_fuzz_target(description SOURCES ... LIBS ...).
// In the ordinary build the program runs the seeds and then a seeded random loop of mutated
// inputs for a few seconds (a test of `make test`); given files it replays them. Built with
// -DNV_LIBFUZZER=ON under clang it is a libFuzzer program (README: "Fuzz targets").
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace fuzz {

using TargetFunction = void (*)(const uint8_t* data, size_t size);

struct Target {
  std::string name;
  TargetFunction run = nullptr;
  std::vector<std::string> seeds;       // run first; the loop mutates them
  std::vector<std::string> dictionary;  // words the loop's mutator inserts
  size_t max_size = 4096;               // the loop's inputs stay below this many bytes
};

// Registers a target; used through NV_FUZZ_TARGET.
bool Register(Target target);
const std::vector<Target>& Targets();

// The input being run, for failure reports.
void SetCurrent(const Target* target, const uint8_t* data, size_t size);
// Reports a failed check with the input (hexadecimal, and saved to a file) and aborts.
[[noreturn]] void Fail(const std::string& where, const std::string& message);
// Saves the current input to fuzz-<target>-failure.bin and shows its head.
void SaveCurrentInput();

class Failure {
 public:
  Failure(const char* file, int line, const char* condition);
  [[noreturn]] ~Failure();
  std::ostream& stream() { return message_; }

 private:
  std::string where_;
  std::ostringstream message_;
};

// Reads fields from the input; past its end every read gives zero bytes.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return at_ < size_ ? size_ - at_ : 0; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
  // A value below `bound` (bound > 0).
  uint32_t Below(uint32_t bound) { return U32() % bound; }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- && !empty()) out.push_back(U8());
    return out;
  }
  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(data_) + (at_ < size_ ? at_ : size_), left());
    at_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Little-endian bytes of a value, for building binary seeds.
std::string Le(uint64_t value, int bytes);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  if (condition) {            \
  } else                      \
    ::fuzz::Failure(__FILE__, __LINE__, #condition).stream()

#define NV_FUZZ_TARGET(name, function, ...) \
  [[maybe_unused]] static const bool nv_fuzz_registered_##name = ::fuzz::Register({#name, function, __VA_ARGS__})
