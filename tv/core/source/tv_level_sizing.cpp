// Sizes of background tasks and layouts that depend only on the levels and shapes involved: the
// region of a task, its progress, the split of a planned region into pieces, and the offset and
// distributed-spare rules of the transforms.
#include "tv/logical_device.h"
#include "tv/tasks.h"

namespace {

// A volume lists one concatenated element per span entry, so multiplying by its SpanCount would
// count elements as parallel rows.
uint32_t TV_SpansForRegions(const TV_CoreLogicalDevice* array) {
  return array->Level == TV_LEVEL_VOLUME ? 1 : array->SpanCount;
}

uint32_t TV_RoundDown(uint32_t value, uint32_t multiple) { return multiple ? value / multiple * multiple : value; }

}  // namespace

// Works in sectors: u is 64 KiB and L is 9 MiB per data element. The region must hold whole rows
// of both layouts, so everything below is built from R, a common multiple of a and b. For 512-byte
// rows of 3 and 4 data elements, a = 384 and b = 512 halve to 3 and 4, giving R = 512 * 3 = 1536.
uint32_t TV_RegionSize(TV_CoreLogicalDevice* source, const TV_CoreLogicalDevice* destination) {
  const bool is4K = source->Is4K;
  const uint32_t sector = is4K ? 4096 : 512;
  const uint32_t L = (0xA00000u - 0x100000u) / sector, maxSectors = is4K ? 0x1000u : 0x8000u, u = 0x10000u / sector;
  const uint32_t rowSource = TV_DataElementsPerSpan(source->Level, source->ElementsPerSpan) * TV_SpansForRegions(source);
  const uint32_t rowTarget =
      TV_DataElementsPerSpan(destination->Level, destination->ElementsPerSpan) * TV_SpansForRegions(destination);
  uint32_t a = rowSource * u, b = rowTarget * u;
  const uint32_t A = rowSource * L, B = rowTarget * L;
  uint32_t R = a;
  if (a != b) {
    // A common multiple of both rows: b times what is left of a once their shared twos are gone.
    const uint32_t unhalved = b;
    do {
      a /= 2;
      b /= 2;
    } while (b % 2 == 0 && a >= 2 && b >= 2 && a % 2 == 0);
    R = unhalved * a;
  }
  uint32_t R2 = A == B ? A : R <= B ? TV_RoundDown(B, R) : R;
  // With a striped layout on either side t equals R2, so the cap has no effect. Otherwise R2 drops
  // to the largest multiple of R within maxSectors, or to R itself when R is no smaller: R = 1536
  // gives 32256 under 32768.
  if (R2 > maxSectors) {
    const bool parity = source->Level == TV_LEVEL_STRIPED || destination->Level == TV_LEVEL_STRIPED;
    const uint32_t t = parity ? R2 : maxSectors;
    R2 = R < t ? TV_RoundDown(t, R) : R;
  }
  const uint32_t base = 0x2000000u / sector;
  // Rounds 32 MiB up to whole multiples of R2, so 65536 sectors with R2 = 32256 become 96768.
  uint32_t result = R2 ? (base + R2 - 1) / R2 * R2 : base;
  // A zeroing task discards the size above: it takes 100 MiB per data-bearing element, at most the
  // capacity.
  if (source->TaskKind == TV_TASK_ZERO) {
    const uint64_t capacity = source->Capacity;
    uint64_t zero;
    if (source->Level == TV_LEVEL_VOLUME) {
      uint32_t count = 0;
      zero = uint64_t{TV_GetVolumeZeroLimit(source, 0, &count)} * count;
    } else {
      const uint32_t n = source->ElementsPerSpan, S = source->SpanCount;
      const uint32_t elements = source->Level == TV_LEVEL_STRIPED    ? (n ? (n - 1) * S : 0)
                                : source->Level == TV_LEVEL_MIRRORED ? S
                                : source->Level == TV_LEVEL_LEGACY   ? 1
                                                                     : n * S;
      zero = uint64_t{0x6400000u / sector} * elements;
    }
    result = static_cast<uint32_t>(capacity < zero ? capacity : zero);
  }
  return result;
}

// The scale is 100000 for the whole; a zero done asks for the part still left. With T = 1000000
// and P = 250000, q is 10 and the result 25000, or 75000 left.
uint32_t TV_TaskProgress(const TV_TRANSFORM_STRUCT* task, uint32_t done) {
  const uint64_t T = task->TargetCapacity, P = task->ProtectRegionStart, q = T / 100000;
  if (q > 0) {
    // q is rounded down, so v can pass 100000 and needs the clamp: T = P = 150000 gives q = 1 and
    // v = 150000.
    const uint64_t v = P / q;
    if (done) return static_cast<uint32_t>(v < 100000 ? v : 100000);
    return v <= 100000 ? static_cast<uint32_t>(100000 - v) : 0;
  }
  if (T < 100) return 100000;
  const uint64_t v = P / (T / 100);
  if (done) return static_cast<uint32_t>((v < 100 ? v : 100) * 1000);
  return v <= 100 ? static_cast<uint32_t>(100000 - 1000 * v) : 0;
}

void TV_UpdateDistribution(TV_TRANSFORM_STRUCT* task, uint32_t level, uint32_t is4K) {
  const uint32_t c = task->NextRegionSectorCount;
  if (c == 0) return;
  const uint32_t b = (is4K ? 0x100000u / 4096 : 0x100000u / 512), g = task->TargetStripeSectors;
  uint32_t p = task->StripeLimitA ? task->StripeLimitA : 1;
  uint32_t piece = c / p;
  if (g != 0) {  // no granule: no whole stripes to keep
    // f ends as the largest factor of StripeLimitB whose whole stripes stay below both 1 MiB and
    // c. With g = 128, StripeLimitB = 12 and c = 6144, f is 12, piece 1536 and p 4.
    uint32_t f = 0;
    for (uint32_t i = 2; i <= 15; i++)
      if (task->StripeLimitB % i == 0 && uint64_t{i} * g < b && uint64_t{i} * g < c) f = i;
    if (f) {
      piece = f * g;
      p = c / piece;
    }
  }
  if (b >= c) {
    piece = c;
    p = 1;
  } else if (b < g) {
    // Here g exceeds 1 MiB, so no f was found and piece is still c / p.
    if (level == TV_LEVEL_STRIPED) {
      const uint32_t unit = task->TargetDataWidth;
      if (unit) {  // without a unit the piece size stays
        piece = unit;
        p = c / unit;
      }
    } else {
      while (piece > b) {
        piece /= 2;
        p *= 2;
      }
    }
  }
  // Both limits are inputs of the next call, which therefore starts from this split.
  task->StripeLimitA = task->StripeLimitB = p;
  task->StepSectorCount = task->IoSectorCount = task->PieceSectorCount = piece;
}

// Each step adds c / k rounded up, with k falling from b. For a = 2, b = 4, c = 10 becomes 13,
// then 18.
uint64_t TV_MapOffset1(uint32_t a, uint32_t b, uint64_t c) {
  uint32_t k = b;
  const uint32_t m = a < b ? a : b;
  for (uint32_t r = 0; r < m && k > 0; r++, k--) c += (c + k - 1) / k;
  return c;
}

// One step per repetition while the divisor is above 0.
uint64_t TV_MapOffset2(uint32_t a, uint32_t b, uint64_t c) {
  const uint32_t m = a < b ? a : b;
  // Starts one above the last divisor of TV_MapOffset1 and climbs, undoing its steps in reverse
  // order: 18 becomes 13 with k = 4, then 10 with k = 5. Changing either range breaks the round
  // trip.
  uint64_t k = uint64_t{b} + 2 - m;
  for (uint32_t r = 0; r < m && k > 0; r++, k++) c -= (c + k - 1) / k;
  return c;
}

uint32_t TV_StripeUnits(uint32_t level, uint32_t spans, uint32_t n) {
  uint32_t units = 0;
  if (level == TV_LEVEL_STRIPED && n >= 4)
    units = n - 2;
  else if (level == TV_LEVEL_MIRRORED && n >= 2 && spans >= 3)
    units = spans - 1;
  return units < 2 ? 0 : units;
}

uint32_t TV_StripeMap(uint32_t level, uint32_t shape, uint32_t spans, uint32_t elements, uint32_t units,
                      uint32_t protect) {
  if (units < 2) return 0;
  auto automatic = [](uint32_t count) { return count <= 1 ? 0u : count < 8 ? 1u : count / 8; };
  uint32_t f = protect;
  if (level == TV_LEVEL_STRIPED) {
    // Shape 1 ignores protect and derives the count: 24 elements give 3, which the limits below
    // cut to 2. Fewer than 4 elements end at 0.
    if (shape == 1) f = automatic(elements);
    if (f > elements / 4) f = elements / 4;
    if (f > 2) f = 2;
  } else if (level == TV_LEVEL_MIRRORED) {
    if (shape == 1) f = automatic(spans);
    if (f > spans / 3) f = spans / 3;
    if (f > 2) f = 2;
  }
  // The two levels above already stop at 2, so this bound matters only for other levels, where
  // protect arrives unlimited.
  return units < f ? units : f;
}
