// The XOR block kernels: one destination run against up to 16 source runs of the same length, 64
// bytes at a time. Each block is built in a 64-byte scratch block before it is stored, so the
// destination may also be one of the sources. The sources are folded in from the last down to
// the first by one straight-line sequence per source count, entered at the count, so the block
// loop carries no loop over sources. Loads and stores are unaligned 128-bit SSE2 operations; a
// run whose length is not a multiple of 64 ends with a byte-wise tail.
#include <emmintrin.h>

#include <cstring>

#include "tv/parity.h"

alignas(64) uint8_t TVXorBlockScratch[64];

namespace {

struct TV_XorLanes {
  __m128i L0, L1, L2, L3;
};

inline __m128i TV_Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void TV_Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline void TV_Fold(TV_XorLanes* x, const uint8_t* p) {
  x->L0 = _mm_xor_si128(x->L0, TV_Load(p));
  x->L1 = _mm_xor_si128(x->L1, TV_Load(p + 16));
  x->L2 = _mm_xor_si128(x->L2, TV_Load(p + 32));
  x->L3 = _mm_xor_si128(x->L3, TV_Load(p + 48));
}

inline void TV_StoreLanes(uint8_t* p, const TV_XorLanes* x) {
  TV_Store(p, x->L0);
  TV_Store(p + 16, x->L1);
  TV_Store(p + 32, x->L2);
  TV_Store(p + 48, x->L3);
}

// Folds sources count-1 down to 0 of the block at byte `at`. The compare needs the same order: it
// tests the block once source 0, the last one folded, is in.
inline void TV_FoldSources(TV_XorLanes* x, const uint8_t* const* s, uint64_t at, uint32_t count) {
  switch (count) {
    case 16: TV_Fold(x, s[15] + at); [[fallthrough]];
    case 15: TV_Fold(x, s[14] + at); [[fallthrough]];
    case 14: TV_Fold(x, s[13] + at); [[fallthrough]];
    case 13: TV_Fold(x, s[12] + at); [[fallthrough]];
    case 12: TV_Fold(x, s[11] + at); [[fallthrough]];
    case 11: TV_Fold(x, s[10] + at); [[fallthrough]];
    case 10: TV_Fold(x, s[9] + at); [[fallthrough]];
    case 9: TV_Fold(x, s[8] + at); [[fallthrough]];
    case 8: TV_Fold(x, s[7] + at); [[fallthrough]];
    case 7: TV_Fold(x, s[6] + at); [[fallthrough]];
    case 6: TV_Fold(x, s[5] + at); [[fallthrough]];
    case 5: TV_Fold(x, s[4] + at); [[fallthrough]];
    case 4: TV_Fold(x, s[3] + at); [[fallthrough]];
    case 3: TV_Fold(x, s[2] + at); [[fallthrough]];
    case 2: TV_Fold(x, s[1] + at); [[fallthrough]];
    case 1: TV_Fold(x, s[0] + at); [[fallthrough]];
    default: break;
  }
}

inline void TV_StartLanes(TV_XorLanes* x, const uint8_t* destination, uint32_t accumulate) {
  if (accumulate) {
    x->L0 = TV_Load(destination), x->L1 = TV_Load(destination + 16);
    x->L2 = TV_Load(destination + 32), x->L3 = TV_Load(destination + 48);
  } else {
    x->L0 = x->L1 = x->L2 = x->L3 = _mm_setzero_si128();
  }
}

// The bytes of a run's last partial block, folded in the same order.
void TV_BuildTail(uint8_t* scratch, const uint8_t* destination, const uint8_t* const* s, uint64_t at,
                  uint32_t bytes, uint32_t count, uint32_t accumulate) {
  if (accumulate)
    memcpy(scratch, destination, bytes);
  else
    memset(scratch, 0, bytes);
  for (uint32_t i = count; i-- > 0;)
    for (uint32_t b = 0; b < bytes; b++) scratch[b] ^= s[i][at + b];
}

// One run of either kernel; the compare stops at the first block that does not XOR to zero, before
// storing it, and returns 1.
uint32_t TV_XorBlocks(uint8_t* scratch, uint8_t* destination, const uint8_t* const* sources, uint64_t length,
                      uint32_t count, uint32_t accumulate, bool compare) {
  if (count > 16) count = 16;
  const uint64_t blocks = length & ~uint64_t{63};
  for (uint64_t at = 0; at < blocks; at += 64) {
    TV_XorLanes x;
    TV_StartLanes(&x, destination + at, accumulate);
    TV_FoldSources(&x, sources, at, count);
    if (compare) {
      const __m128i any = _mm_or_si128(_mm_or_si128(x.L0, x.L1), _mm_or_si128(x.L2, x.L3));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) return 1;
    }
    TV_StoreLanes(scratch, &x);
    TV_StoreLanes(destination + at, &x);
  }
  if (const uint32_t tail = (uint32_t)(length - blocks)) {
    TV_BuildTail(scratch, destination + blocks, sources, blocks, tail, count, accumulate);
    for (uint32_t b = 0; compare && b < tail; b++)
      if (scratch[b]) return 1;
    memcpy(destination + blocks, scratch, tail);
  }
  return 0;
}

}  // namespace

void TVXorBlocksIoc(uint8_t* scratch, uint8_t* destination, const uint8_t* const* sources, uint64_t length,
                    uint32_t count, uint32_t accumulate) {
  TV_XorBlocks(scratch, destination, sources, length, count, accumulate, false);
}

uint32_t TVXorCompareBlocksIoc(uint8_t* scratch, uint8_t* destination, const uint8_t* const* sources,
                               uint64_t length, uint32_t count, uint32_t accumulate) {
  return TV_XorBlocks(scratch, destination, sources, length, count, accumulate, true);
}

void TVXorBlocksGlobal(uint8_t* destination, const uint8_t* const* sources, uint64_t length, uint32_t count,
                       uint32_t accumulate) {
  TV_XorBlocks(TVXorBlockScratch, destination, sources, length, count, accumulate, false);
}

uint32_t TVXorCompareBlocksGlobal(uint8_t* destination, const uint8_t* const* sources, uint64_t length,
                                  uint32_t count, uint32_t accumulate) {
  return TV_XorBlocks(TVXorBlockScratch, destination, sources, length, count, accumulate, true);
}
