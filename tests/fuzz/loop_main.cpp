// The fuzz program of the ordinary build: a test per registered target that runs its seeds and
// then a seeded random loop of mutated inputs. Given files, it replays each through the targets.
//   NV_FUZZ_SECONDS  time of the loop per target (default 2)
//   NV_FUZZ_RUNS     most inputs of the loop (default 1000000)
//   NV_FUZZ_SEED     seed of the mutator (default fixed, so a run can be repeated)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "fuzz/fuzz.h"
#include "kernel/loop.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// The death callback is part of the sanitizer runtime, so main may name it only in a build that
// links that runtime.
#define NV_FUZZ_DEATH_CALLBACK 1
#endif

namespace {

// An unset or empty variable gives the fallback. Base 0 lets the text be decimal, hex or octal:
// "0x10" is 16 and "010" is 8. Text with no number in it reads as 0, which for NV_FUZZ_RUNS means
// no mutated inputs.
uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  return text && *text ? strtoull(text, nullptr, 0) : fallback;
}

// The input is made current before the target runs, so that a failure inside the run can be tied
// to its bytes. They must stay alive and unchanged until the second SetCurrent clears them.
void RunOne(const fuzz::Target& target, const std::string& input) {
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  fuzz::SetCurrent(&target, data, input.size());
  target.run(data, input.size());
  fuzz::SetCurrent(nullptr, nullptr, 0);
}

class Mutator {
 public:
  Mutator(const fuzz::Target& target, uint64_t seed) : target_(target), rng_(seed) {}

  // Applies one to four steps on top of each other. The string may outgrow max_size between steps;
  // only the end result is cut.
  void Mutate(std::string& s, const std::vector<std::string>& pool) {
    const int steps = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < steps; i++) Step(s, pool);
    if (s.size() > target_.max_size) s.resize(target_.max_size);
  }

 private:
  // The test for 0 avoids a modulo by zero, but 0 is no valid index into an empty string, so
  // callers that index check for that first. Callers that insert pass size() + 1, which makes the
  // end a possible place.
  size_t Pick(size_t n) { return n ? rng_() % n : 0; }

  void Step(std::string& s, const std::vector<std::string>& pool) {
    static const char kBytes[] = {0, 1, 0x7F, '\x80', '\xFF', '\n', ' ', '=', '"', '#', '\t', '|', '-', '0'};
    static const uint32_t kWords[] = {0, 1, 0xFF, 0x100, 0x200, 0x1000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFF};
    switch (rng_() % 10) {
      case 0:
        if (!s.empty()) s[Pick(s.size())] ^= static_cast<char>(1 << (rng_() % 8));
        break;
      case 1:
        if (!s.empty()) s[Pick(s.size())] = static_cast<char>(rng_());
        break;
      case 2:
        if (!s.empty()) s[Pick(s.size())] = kBytes[Pick(sizeof kBytes)];
        break;
      case 3: {
        std::string bytes(1 + Pick(8), 0);
        for (char& c : bytes) c = static_cast<char>(rng_());
        s.insert(Pick(s.size() + 1), bytes);
        break;
      }
      case 4:
        if (!s.empty()) {
          const size_t at = Pick(s.size());
          // erase stops at the end of the string: with 5 bytes and at = 3, a count of 16 removes
          // 2.
          s.erase(at, 1 + Pick(16));
        }
        break;
      case 5:
        if (!s.empty()) {
          const size_t at = Pick(s.size());
          const std::string piece = s.substr(at, 1 + Pick(32));
          s.insert(Pick(s.size() + 1), piece);
        }
        break;
      case 6:
        if (!target_.dictionary.empty())
          s.insert(Pick(s.size() + 1), target_.dictionary[Pick(target_.dictionary.size())]);
        break;
      case 7:
        if (!pool.empty()) {
          const std::string& other = pool[Pick(pool.size())];
          const size_t cut = Pick(s.size() + 1), from = Pick(other.size() + 1);
          // Joins a head of this input to a tail of another: "abcd" cut at 2 and "wxyz" taken from
          // 3 give "abz". Either part may be empty.
          s = s.substr(0, cut) + other.substr(from);
        }
        break;
      case 8: {
        // A binary word, little- or big-endian, over the bytes at a place.
        const uint32_t word = kWords[Pick(std::size(kWords))] + static_cast<uint32_t>(Pick(3)) - 1;
        // The word is a boundary value moved by -1, 0 or 1, wrapping around, so 0 can become
        // 0xFFFFFFFF. The width is 1, 2 or 4 bytes, and a narrow one keeps just the low bytes.
        const int width = 1 << Pick(3);
        const bool big = rng_() & 1;
        const size_t at = Pick(s.size() + 1);
        // The place may be the very end, so the string grows to hold the whole word.
        if (s.size() < at + width) s.resize(at + width);
        // With width 2 and word 0x100, big-endian writes 01 00 and little-endian 00 01.
        for (int b = 0; b < width; b++) s[at + b] = static_cast<char>(word >> (8 * (big ? width - 1 - b : b)));
        break;
      }
      default: {
        // A number in text, for the text formats.
        static const uint64_t kNumbers[] = {0, 1, 7, 8, 31, 32, 64, 255, 256, 512, 4096, 65535, 65536, 4294967295ull,
                                            4294967296ull, 18446744073709551615ull};
        const std::string text = std::to_string(kNumbers[Pick(std::size(kNumbers))]);
        s.insert(Pick(s.size() + 1), text);
        break;
      }
    }
  }

  const fuzz::Target& target_;
  std::mt19937_64 rng_;
};

uint64_t NameHash(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
  // change the hash between platforms.
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

void Loop(const fuzz::Target& target) {
  kern::SetFailureHandler([](const std::string& message) { fuzz::Fail("platform", message); });
  for (const std::string& seed : target.seeds) RunOne(target, seed);
  const auto budget = std::chrono::milliseconds(Setting("NV_FUZZ_SECONDS", 2) * 1000);
  const uint64_t runs = Setting("NV_FUZZ_RUNS", 1000000);
  // Mixing in the name gives targets different sequences under one NV_FUZZ_SEED. The summary line
  // prints this mixed value, not the setting.
  const uint64_t seed = Setting("NV_FUZZ_SEED", 20260101) ^ NameHash(target.name);
  Mutator mutator(target, seed);
  std::mt19937_64 keep(seed + 1);
  std::vector<std::string> pool = target.seeds;
  // The loop takes a modulo by the pool's size, so a target without seeds starts from one empty
  // input, which then counts as a seed.
  if (pool.empty()) pool.push_back("");
  const size_t seeds = pool.size();
  const auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  // The clock is read between inputs, so a slow input can overrun the budget. A repeated seed
  // gives the same order of inputs, but how many run may depend on the machine's speed.
  while (done < runs && std::chrono::steady_clock::now() - start < budget) {
    std::string input = pool[keep() % pool.size()];
    mutator.Mutate(input, pool);
    RunOne(target, input);
    done++;
    // Keep some inputs to mutate further; the seeds always stay.
    if (keep() % 8 == 0) {
      // The pool grows to 256 entries, then a random entry behind the seeds is replaced: with 3
      // seeds, one of 3 to 255. The input is moved away here, so this must come after its run.
      if (pool.size() < 256)
        pool.push_back(std::move(input));
      else
        pool[seeds + keep() % (pool.size() - seeds)] = std::move(input);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("fuzz target %s: %zu seeds, %llu mutated inputs in %.1f s (seed %llu)\n", target.name.c_str(),
         target.seeds.size(), static_cast<unsigned long long>(done), seconds, static_cast<unsigned long long>(seed));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kern::SetFailureHandler([](const std::string& message) { fuzz::Fail("platform", message); });  // replays
#ifdef NV_FUZZ_DEATH_CALLBACK
  __sanitizer_set_death_callback(fuzz::SaveCurrentInput);
#endif
  // InitGoogleTest has already taken its own flags out of argv, so what is left is read as files
  // to replay, and no tests run.
  if (argc > 1) {
    for (int i = 1; i < argc; i++) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file does not say which target it belongs to, so it goes through all of them, without
      // the cut to max_size.
      for (const fuzz::Target& target : fuzz::Targets()) RunOne(target, input);
      printf("replayed %s (%zu bytes)\n", argv[i], input.size());
    }
    return 0;
  }
  // Tests registered at run time must be in place before RUN_ALL_TESTS. The lambda holds a
  // reference to the target, so the list must not change until the tests have run.
  for (const fuzz::Target& target : fuzz::Targets())
    testing::RegisterTest("Fuzz", target.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [&target]() -> testing::Test* {
                            struct One : testing::Test {
                              explicit One(const fuzz::Target& t) : target(t) {}
                              void TestBody() override { Loop(target); }
                              const fuzz::Target& target;
                            };
                            // GoogleTest owns the returned object and deletes it after the test.
                            return new One(target);
                          });
  return RUN_ALL_TESTS();
}
