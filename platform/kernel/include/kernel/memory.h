// Large anonymous mappings that servers ask for again and again (driver memory of the port,
// persistent memory): the first touch of a page costs far more than writing it again, and tests
// start many servers in a row. A mapping given back is zeroed where it was touched and kept
// inaccessible, so a stale pointer into it still faults; the next request of the same size takes
// it, reading zeroes everywhere as a new mapping does. An inaccessible page borders each mapping
// on both sides, so running past either end faults.
#pragma once

#include <cstddef>

namespace kern {

struct MappingKind {
  bool below_4g = false;  // placed below 4 GiB
  bool huge = false;      // on huge pages where the system allows
};

// A zeroed read-write mapping of `length` bytes (rounded up to pages), or null.
void* MapZeroed(size_t length, MappingKind kind = {});
// Gives back a mapping MapZeroed made, with the length it was asked with.
void UnmapZeroed(void* base, size_t length);
// Zeroes the pages of [base, base + length) that hold anything: only resident pages can.
void ZeroResident(void* base, size_t length);

}  // namespace kern
