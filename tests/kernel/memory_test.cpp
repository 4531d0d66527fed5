// Kept mappings: what a server wrote never shows to the next one, and a stale pointer still faults.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <cstring>
#include <vector>

#include "kernel/memory.h"

namespace {

// The access rights of the mapping that holds p, as /proc/self/maps shows them ("rw-p" ...).
std::string Rights(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char rights[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, rights) == 3 && at >= from && at < to) return rights;
  }
  return "unmapped";
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

TEST(KeptMemory, AMappingGivenBackComesBackZeroedAndIsInaccessibleMeanwhile) {
  for (const kern::MappingKind kind : {kern::MappingKind{}, kern::MappingKind{false, true}}) {
    constexpr size_t kLength = 6u << 20;  // not a multiple of a huge page
    auto* p = static_cast<uint8_t*>(kern::MapZeroed(kLength - 100, kind));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, kLength));
    EXPECT_EQ(Rights(p - 1), "---p") << "a guard page before";
    EXPECT_EQ(Rights(p + kLength), "---p") << "a guard page after";
    // Written here and there, and wholly at the end: only touched pages need zeroing.
    memset(p + 4096 * 3 + 17, 0xA5, 9000);
    memset(p + kLength - (1u << 20), 0x5A, 1u << 20);
    kern::UnmapZeroed(p, kLength - 100);
    // Kept, and a stale pointer faults: the kept pages take no access.
    EXPECT_EQ(Rights(p), "---p");
    auto* again = static_cast<uint8_t*>(kern::MapZeroed(kLength, kind));
    EXPECT_EQ(again, p) << "the same length takes the kept mapping";
    EXPECT_TRUE(AllZero(again, kLength));
    // Another length does not.
    auto* other = static_cast<uint8_t*>(kern::MapZeroed(kLength + 4096, kind));
    EXPECT_NE(other, again);
    EXPECT_TRUE(AllZero(other, kLength + 4096));
    kern::UnmapZeroed(other, kLength + 4096);
    kern::UnmapZeroed(again, kLength);
  }
}

TEST(KeptMemory, AHugeMappingIsNotTakenForAPlainOneAndOnlyAFewAreKept) {
  constexpr size_t kLength = 4u << 20;
  void* huge = kern::MapZeroed(kLength, {false, true});
  ASSERT_NE(huge, nullptr);
  kern::UnmapZeroed(huge, kLength);
  void* plain = kern::MapZeroed(kLength);
  EXPECT_NE(plain, huge);
  kern::UnmapZeroed(plain, kLength);
  // Past the count kept, the oldest mappings go back to the system.
  std::vector<void*> many;
  for (int i = 0; i < 12; ++i) many.push_back(kern::MapZeroed(65536 + 4096 * i));
  for (int i = 0; i < 12; ++i) kern::UnmapZeroed(many[i], 65536 + 4096 * i);
  EXPECT_EQ(Rights(many[0]), "unmapped") << "the oldest went back";
  EXPECT_EQ(Rights(many[11]), "---p") << "the newest is kept";
}

}  // namespace
