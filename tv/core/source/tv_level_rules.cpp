// Level rules that depend only on an array's level, shape and element flags, the layout of its
// tables in its block, and the comparison of two versions of an array.
#include "tv/logical_device.h"

// Answers questions about an array from its record and element tables alone, without I/O. One
// table plan serves both the size of an array's block and the placing of its tables, so the two
// cannot drift apart. The state rules count missing elements span by span, and several depend on
// the redundancy class already stored in the record. The comparisons walk two arrays position by
// position or pair by pair; the growth kind reads marks that the sharing check sets on the
// elements, so that check has to run first.
static uint64_t TV_Align8(uint64_t value) { return (value + 7) & ~7ull; }

// Zero spares are valid, but zero spans, elements or parents are not.
static uint32_t TV_CountsValid(uint32_t spans, uint32_t elementsPerSpan, uint32_t parents, uint32_t spares) {
  return spans != 0 && elementsPerSpan != 0 && parents != 0 && spans <= TV_MAX_SPANS &&
         elementsPerSpan <= TV_MAX_ELEMENTS_PER_SPAN && parents <= TV_MAX_PARENTS && spares <= TV_MAX_SPARES;
}

// Rounds up to a multiple of four with a minimum of four: 3 parents get 4 slots, 5 get 8.
static uint32_t TV_ParentCapacityFor(uint32_t parents) { return parents <= 4 ? 4 : (parents + 3) / 4 * 4; }
// The result is above the count even at a multiple of six, so a free slot remains: 0 and 5 spares
// get 6 slots, 6 spares get 12.
static uint32_t TV_SpareCapacityFor(uint32_t spares) { return (spares + 6) / 6 * 6; }

// Offsets of the tables behind the record, from the start of the area: one plan for the size and
// for the carving.
struct TV_TableLayout {
  // Each offset is a multiple of 8, and End is the size of the whole area.
  uint64_t Elements, Parents, Spares, End;
};

// The order is span pointers, elements, parent keys, spare keys. The key tables are sized by
// capacity instead of count, so entries can be added later without moving anything.
static TV_TableLayout TV_PlanTables(uint32_t spans, uint32_t elementsPerSpan, uint32_t parents, uint32_t spares) {
  TV_TableLayout layout;
  layout.Elements = TV_Align8(spans * sizeof(TV_CoreLogicalElement*));
  layout.Parents = TV_Align8(layout.Elements + (uint64_t)spans * elementsPerSpan * sizeof(TV_CoreLogicalElement));
  layout.Spares = TV_Align8(layout.Parents + TV_ParentCapacityFor(parents) * sizeof(TV_DeviceKey));
  layout.End = TV_Align8(layout.Spares + TV_SpareCapacityFor(spares) * sizeof(TV_DeviceKey));
  return layout;
}

// Returns 0 for counts out of range, so a caller can tell a refused shape from a size. The record
// is rounded up to 8 bytes before the tables are added.
uint32_t TV_LogicalDeviceSize(uint32_t spans, uint32_t elementsPerSpan, uint32_t parents, uint32_t spares) {
  if (!TV_CountsValid(spans, elementsPerSpan, parents, spares)) return 0;
  return (uint32_t)(TV_Align8(sizeof(TV_CoreLogicalDevice)) + TV_PlanTables(spans, elementsPerSpan, parents, spares).End);
}

// The counts are taken as given, so they must be the ones the area was sized for. The area has to
// be aligned to 8 bytes, because the plan aligns only offsets. Only pointers and counts are set;
// the table entries keep whatever the area held.
uint8_t* TV_LdCarveElementTables(TV_CoreLogicalDevice* array, uint8_t* area, uint32_t spans,
                                 uint32_t elementsPerSpan, uint32_t parents, uint32_t spares) {
  const TV_TableLayout layout = TV_PlanTables(spans, elementsPerSpan, parents, spares);
  array->SpanCount = spans;
  array->ElementsPerSpan = elementsPerSpan;
  array->ParentCount = parents;
  array->SpareCount = spares;
  array->ParentCapacity = TV_ParentCapacityFor(parents);
  array->SpareCapacity = TV_SpareCapacityFor(spares);
  array->SpanTable = reinterpret_cast<TV_CoreLogicalElement**>(area);
  auto* elements = reinterpret_cast<TV_CoreLogicalElement*>(area + layout.Elements);
  // All spans share one contiguous block: with 4 elements per span, SpanTable[2][1] is element 9
  // of it.
  for (uint32_t s = 0; s < spans; s++) array->SpanTable[s] = elements + (uint64_t)s * elementsPerSpan;
  array->ParentTable = reinterpret_cast<TV_DeviceKey*>(area + layout.Parents);
  array->SpareTable = reinterpret_cast<TV_DeviceKey*>(area + layout.Spares);
  // This is the end of the elements, not of the area: the parent and spare tables lie behind it.
  return reinterpret_cast<uint8_t*>(elements + (uint64_t)spans * elementsPerSpan);
}

// Must run again after a change of level or element count, since other rules read the stored class
// instead of working it out.
void TV_LdSetRedundancyClass(TV_CoreLogicalDevice* array) {
  const uint32_t n = array->ElementsPerSpan;
  uint32_t kind = TV_CLASS_NONE;
  if (array->Level == TV_LEVEL_STRIPED)
    kind = n >= 3 ? TV_CLASS_PARITY : n == 2 ? TV_CLASS_MIRROR : TV_CLASS_NONE;
  else if (array->Level == TV_LEVEL_MIRRORED)
    kind = n >= 2 ? TV_CLASS_MIRROR : TV_CLASS_NONE;
  array->RedundancyClass = kind;
}

// Losses are judged per span, so a parity array with one element missing in each of two spans is
// still online. An array without spans or tables is reported as not offline.
uint32_t TV_LdIsOffline(const TV_CoreLogicalDevice* array) {
  if (array->SpanCount == 0 || !array->SpanTable) return 0;
  const uint32_t n = array->ElementsPerSpan;
  for (uint32_t s = 0; s < array->SpanCount && n > 0; s++) {
    uint32_t missing = 0;
    for (uint32_t e = 0; e < n; e++) missing += TV_ElementIsMissing(&array->SpanTable[s][e]);
    // A single loss is fatal only where nothing can replace the data.
    if (missing == 1 && (array->RedundancyClass == TV_CLASS_NONE || array->Level == TV_LEVEL_VOLUME)) return 1;
    // Mirrors are left to the next test: a span of 4 copies with 2 missing goes on, while a parity
    // span of 4 with 2 missing does not.
    if (missing >= 2 && array->Level != TV_LEVEL_MIRRORED) return 1;
    if (missing >= 2 && missing >= n) return 1;  // every copy of a mirror span
  }
  return 0;
}

// Checks the record's own numbers only; the element tables are not looked at.
uint32_t TV_LdGeometryValid(const TV_CoreLogicalDevice* array) {
  const uint32_t level = array->Level;
  const bool known = level == TV_LEVEL_STRIPED || level == TV_LEVEL_MIRRORED || level == TV_LEVEL_VOLUME ||
                     level == TV_LEVEL_LEGACY;
  return known && TV_CountsValid(array->SpanCount, array->ElementsPerSpan, array->ParentCount, array->SpareCount) &&
         array->StripeSize != 0 && array->Capacity != 0;
}

uint32_t TV_DataElementsTotal(const TV_CoreLogicalDevice* array) {
  const uint32_t n = array->ElementsPerSpan, spans = array->SpanCount;
  switch (array->Level) {
    case TV_LEVEL_STRIPED:
      // One element's worth of each span goes to parity: 4 elements in 2 spans give 6. The test
      // for zero keeps the unsigned subtraction from wrapping.
      return n ? (n - 1) * spans : 0;
    case TV_LEVEL_MIRRORED:
      return spans;
    case TV_LEVEL_VOLUME:
    case TV_LEVEL_LEGACY:
      return 1;
    default:
      return n * spans;
  }
}

// The first usable element whose data starts 10 MiB or 1 MiB behind its region decides.
TV_ElementGapKind TV_LdElementDataOffsetKind(const TV_CoreLogicalDevice* array) {
  const uint64_t sector = array->Is4K ? 4096 : 512;
  // In sectors these are 20480 and 2048 on 512-byte arrays, 2560 and 256 on 4K arrays.
  const uint64_t tenMiB = 0xA00000 / sector, oneMiB = 0x100000 / sector;
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      // An element without a usable key, marked offline or with an empty extent says nothing about
      // the gap and is passed over.
      if ((!element.Key.DeviceHandle && !element.Key.SubId) || !element.Key.DeviceId ||
          (element.Flags & TV_ELEMENT_OFFLINE) || !element.RegionSize || !element.DataSize)
        continue;
      if (element.DataStart == element.RegionStart + tenMiB) return TV_GAP_10MIB;
      if (element.DataStart == element.RegionStart + oneMiB) return TV_GAP_1MIB;
    }
  }
  // Reached when no usable element has either gap; an element with some other gap does not end the
  // search.
  return 0;
}

uint32_t TV_LdIsSingleElementStripeOrMirror(const TV_CoreLogicalDevice* array) {
  return (array->Level == TV_LEVEL_STRIPED || array->Level == TV_LEVEL_MIRRORED) && array->ElementsPerSpan == 1;
}

// The level is tested as well as the class, so a class stored on a volume or legacy array does not
// make it redundant.
uint32_t TV_LdIsRedundant(const TV_CoreLogicalDevice* array) {
  return array->Level != TV_LEVEL_VOLUME && array->Level != TV_LEVEL_RESERVED && array->Level != TV_LEVEL_LEGACY &&
         array->RedundancyClass != TV_CLASS_NONE && !TV_LdIsSingleElementStripeOrMirror(array);
}

// A critical state is enough by itself, even when no element is missing.
uint32_t TV_LdHasFailedElement(const TV_CoreLogicalDevice* array) {
  if (array->State == TV_LD_CRITICAL) return 1;
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      if (TV_ElementIsMissing(&array->SpanTable[s][e])) return 1;
    }
  }
  return 0;
}

// A degraded mirror's spans that still hold two copies, and a degraded parity array's spans that
// miss no member, can differ after a power cut as a whole array's can: its writes keep marking the
// bitmap and its start checks them.
uint32_t TV_LdHasComparableCopies(const TV_CoreLogicalDevice* array) {
  // An array with no failure passes whatever its class; the span test below is for degraded ones
  // only.
  if (!TV_LdHasFailedElement(array)) return 1;
  const bool mirror = array->RedundancyClass == TV_CLASS_MIRROR;
  if ((!mirror && array->RedundancyClass != TV_CLASS_PARITY) || !array->SpanTable) return 0;
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    uint32_t present = 0;
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) present += !TV_ElementIsMissing(&array->SpanTable[s][e]);
    // One intact span is enough. A 3-copy mirror span with one missing still has two to compare,
    // but a parity span of 4 with 3 present cannot be checked.
    if (mirror ? present >= 2 : present == array->ElementsPerSpan) return 1;
  }
  return 0;
}

// A null layout gives 0, and an element that carries the id but is missing does not count.
uint32_t TV_LdHasElementOnDisk(const TV_CoreLogicalDevice* layout, uint64_t deviceId) {
  for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
    for (uint32_t e = 0; e < layout->ElementsPerSpan; e++)
      if (layout->SpanTable[s][e].Key.DeviceId == deviceId && !TV_ElementIsMissing(&layout->SpanTable[s][e])) return 1;
  return 0;
}

// Returns nonzero when the two elements differ, so that one walk serves all three element
// comparisons.
typedef uint32_t (*TV_ElementDiff)(const TV_CoreLogicalElement* x, const TV_CoreLogicalElement* y);

static uint32_t TV_DiskIdDiffers(const TV_CoreLogicalElement* x, const TV_CoreLogicalElement* y) {
  return x->Key.DeviceId != y->Key.DeviceId;
}

static uint32_t TV_ExtentDiffers(const TV_CoreLogicalElement* x, const TV_CoreLogicalElement* y) {
  return x->RegionStart != y->RegionStart || x->RegionSize != y->RegionSize || x->DataStart != y->DataStart ||
         x->DataSize != y->DataSize;
}

static uint32_t TV_KeyDiffers(const TV_CoreLogicalElement* x, const TV_CoreLogicalElement* y) {
  return x->Key.DeviceHandle != y->Key.DeviceHandle || x->Key.SubId != y->Key.SubId;
}

// Walks the elements of a and b position by position (a's shape; b has the same by now).
static uint32_t TV_AnyElementDiffers(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b,
                                     TV_ElementDiff differs) {
  // Neither the tables nor b's counts are checked here: both arrays need their tables, and
  // TV_LdCompare has to settle the shape first.
  for (uint32_t s = 0; s < a->SpanCount; s++) {
    for (uint32_t e = 0; e < a->ElementsPerSpan; e++) {
      if (differs(&a->SpanTable[s][e], &b->SpanTable[s][e])) return 1;
    }
  }
  return 0;
}

// The first difference, in the order id, level, capacity, shape, disk ids, extents, keys.
uint32_t TV_LdCompare(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b) {
  if (a->Key.DeviceId != b->Key.DeviceId) return TV_LD_ID_DIFFERS;
  if (a->Level != b->Level) return TV_LD_LEVEL_DIFFERS;
  if (a->Capacity != b->Capacity) return TV_LD_CAPACITY_DIFFERS;
  if (a->StripeSize != b->StripeSize || a->SpanCount != b->SpanCount || a->ElementsPerSpan != b->ElementsPerSpan)
    return TV_LD_SHAPE_DIFFERS;
  // Each walk covers the whole array before the next starts, so a different disk id on the last
  // element outranks a different extent on the first.
  if (TV_AnyElementDiffers(a, b, TV_DiskIdDiffers)) return TV_LD_DISK_IDS_DIFFER;
  if (TV_AnyElementDiffers(a, b, TV_ExtentDiffers)) return TV_LD_EXTENTS_DIFFER;
  if (TV_AnyElementDiffers(a, b, TV_KeyDiffers)) return TV_LD_KEYS_DIFFER;
  return TV_LD_SAME;
}

// Works from a level and count without a record. Two striped elements give 0 here, while
// TV_LdSetRedundancyClass stores the mirror class for them, so the two functions are not
// interchangeable.
uint32_t TV_RedundancyClassFor(uint32_t level, uint32_t n) {
  switch (level) {
    case TV_LEVEL_STRIPED:
      return n >= 3 ? TV_CLASS_PARITY : 0;
    case TV_LEVEL_MIRRORED:
      return n >= 2 ? TV_CLASS_MIRROR : TV_CLASS_NONE;
    case TV_LEVEL_VOLUME:
    case TV_LEVEL_LEGACY:
      return TV_CLASS_NONE;
    default:
      return 0;
  }
}

uint32_t TV_LdIsPlainMirror(const TV_CoreLogicalDevice* array) {
  return array->Level == TV_LEVEL_MIRRORED && array->SpanCount == 1 && array->ElementsPerSpan > 1;
}

// A span number past the end counts as failed, whereas an array without elements or tables gives
// 0.
uint32_t TV_LdSpanHasFailedElement(const TV_CoreLogicalDevice* array, uint32_t span) {
  if (span >= array->SpanCount) return 1;
  if (array->ElementsPerSpan == 0 || !array->SpanTable) return 0;
  for (uint32_t e = 0; e < array->ElementsPerSpan; e++)
    if (TV_ElementIsMissing(&array->SpanTable[span][e])) return 1;
  return 0;
}

// Only the task mark bits are cleared; the other element flags, such as offline, stay.
void TV_LdClearElementField(TV_CoreLogicalDevice* array) {
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) array->SpanTable[s][e].Flags &= ~TV_ELEMENT_TASK_MARKS;
}

// The figure for one span, from level and count alone; an unknown level counts each element as
// data.
uint32_t TV_DataElementsPerSpan(uint32_t level, uint32_t n) {
  switch (level) {
    case TV_LEVEL_STRIPED:
      return n ? n - 1 : 0;
    case TV_LEVEL_MIRRORED:
    case TV_LEVEL_VOLUME:
    case TV_LEVEL_LEGACY:
      return 1;
    default:
      return n;
  }
}

// ---- Comparisons of two arrays ------------------------------------------------------------------

namespace {

// The disk id must be nonzero, so two empty positions never count as the same disk.
bool TV_OnSameDisk(const TV_CoreLogicalElement& x, const TV_CoreLogicalElement& y) {
  return x.Key.DeviceId && x.Key.DeviceId == y.Key.DeviceId && x.Key.DeviceHandle == y.Key.DeviceHandle &&
         x.Key.SubId == y.Key.SubId;
}

const TV_CoreLogicalElement* TV_At(const TV_CoreLogicalDevice* array, uint32_t span, uint32_t element) {
  return TV_LdElement(array, span, element);
}

}  // namespace

// The test has a direction for volumes: b may have more spans or a larger stripe size than a, but
// each element of a must be found at the same position in b. Other levels need an identical shape.
uint32_t TV_IsGeometryCompatible(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b) {
  if (a->Level != b->Level) return 0;
  if (a->Level == TV_LEVEL_VOLUME) {
    if (b->StripeSize < a->StripeSize || b->SpanCount < a->SpanCount) return 0;
  } else if (a->SpanCount != b->SpanCount || a->ElementsPerSpan != b->ElementsPerSpan || a->StripeSize != b->StripeSize) {
    return 0;
  }
  for (uint32_t s = 0; s < a->SpanCount; s++)
    for (uint32_t e = 0; e < a->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_At(a, s, e);
      const TV_CoreLogicalElement* y = TV_At(b, s, e);
      if (!x || !y || !TV_OnSameDisk(*x, *y)) return 0;
    }
  return 1;
}

// Counts how many spans of a, from the first on, b repeats by disk id, stopping at the first
// mismatch. If b adds a fourth span to a volume of 3 single-element spans, the result is 3; a
// different disk in the second span gives 1.
uint32_t TV_CompareElements(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b) {
  if (b->StripeSize < a->StripeSize || a->SpanCount == 0) return 0;
  uint32_t lastSpan = 0;
  for (uint32_t s = 0; s < a->SpanCount; s++)
    for (uint32_t e = 0; e < a->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_At(a, s, e);
      const TV_CoreLogicalElement* y = TV_At(b, s, e);
      if (!x || !y || x->Key.DeviceId != y->Key.DeviceId) return lastSpan;
      lastSpan = s + 1;
    }
  return lastSpan;
}

// Only the first element of b is looked for, and by disk id alone. An array a with several spans
// gives 0.
uint32_t TV_MirrorHoldsDiskOf(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b) {
  const TV_CoreLogicalElement* first = TV_At(b, 0, 0);
  if (a->Level != TV_LEVEL_MIRRORED || a->SpanCount > 1 || !first) return 0;
  for (uint32_t e = 0; e < a->ElementsPerSpan; e++) {
    const TV_CoreLogicalElement* x = TV_At(a, 0, e);
    if (x && x->Key.DeviceId == first->Key.DeviceId) return 1;
  }
  return 0;
}

// Goes on after the first match, because each shared element of both arrays has to get its mark.
// Marks from earlier calls are not cleared.
uint32_t TV_SharesElements(TV_CoreLogicalDevice* a, TV_CoreLogicalDevice* b) {
  uint32_t shared = 0;
  for (uint32_t s = 0; a->SpanTable && s < a->SpanCount; s++)
    for (uint32_t e = 0; e < a->ElementsPerSpan; e++)
      for (uint32_t t = 0; b->SpanTable && t < b->SpanCount; t++)
        for (uint32_t f = 0; f < b->ElementsPerSpan; f++) {
          TV_CoreLogicalElement& x = a->SpanTable[s][e];
          TV_CoreLogicalElement& y = b->SpanTable[t][f];
          if (!TV_OnSameDisk(x, y)) continue;
          x.Flags |= TV_ELEMENT_SHARED;
          y.Flags |= TV_ELEMENT_SHARED;
          shared = 1;
        }
  return shared;
}

// The pointer leads into the array's own table, so writes through it change the array and it lasts
// only as long as that table.
TV_CoreLogicalElement* TV_FindElement(const TV_CoreLogicalDevice* array, const TV_DeviceKey* key) {
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      TV_CoreLogicalElement& x = array->SpanTable[s][e];
      if (x.Key.DeviceHandle == key->DeviceHandle && x.Key.SubId == key->SubId && x.Key.DeviceId == key->DeviceId)
        return &x;
    }
  return nullptr;
}

uint32_t TV_ElementStateSummary(const TV_CoreLogicalDevice* array) {
  bool copied = false, copied2 = false;
  for (uint32_t s = 0; array->SpanTable && s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const uint32_t flags = array->SpanTable[s][e].Flags;
      // Elements not marked by TV_SharesElements are ignored, so their copy flags have no effect.
      if (!(flags & TV_ELEMENT_SHARED)) continue;
      copied = copied || (flags & TV_ELEMENT_COPIED);
      copied2 = copied2 || (flags & TV_ELEMENT_COPIED2);
    }
  // One shared element with the first copy flag decides over any number with the second; with
  // neither flag, or nothing shared, the result is 4096.
  return copied ? 8192u : copied2 ? 0x4000u : 4096u;
}

uint32_t TV_CompareGrowthKind(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b) {
  const uint32_t da = TV_DataElementsTotal(a), db = TV_DataElementsTotal(b);
  // The gap is read from a but the element state from b, so swapping the arguments changes more
  // than the direction of growth.
  const bool tenMiB = TV_LdElementDataOffsetKind(a) == TV_GAP_10MIB;
  const uint32_t t = TV_ElementStateSummary(b);
  // This result carries no state bits, unlike the ones below.
  if (da > db) return 0x21241u;
  // The gap is tested before growth, so an array a with the 10 MiB gap gets this kind even when b
  // has more data elements.
  if (tenMiB) return 0x10211u | t;
  // Going from 2 to 4 data elements with state 4096 gives 0x110141 | 0x1000 = 0x111141.
  return (da < db ? 0x110141u : 0x20222u) | t;
}
