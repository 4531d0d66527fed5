// Where an array's elements lie on their disks: an element must stay out of the metadata reserve,
// keep its data inside its region behind the metadata gap, hold its share of the capacity and not
// overlap another installed array on the same disk. Elements that break a rule are re-placed when
// one of their two extents is sound, else emptied.
#include "tv/tasks.h"
#include "tv_config_store_private.h"

namespace {

struct TV_SpaceRules {
  uint64_t Reserve;  // R: the metadata reserve
  uint64_t Gap;      // M: 10 MiB
  uint64_t Small;    // m: 1 MiB
  uint64_t Share;    // G: the capacity per data element
  bool Strict;       // the shapes that must hold G
  bool Redundant;    // redundant for space
  TV_ElementGapKind Kind;
};

TV_SpaceRules TV_RulesOf(const TV_CoreLogicalDevice* array) {
  TV_SpaceRules rules;
  const uint64_t sector = array->Is4K ? 4096 : 512;
  rules.Reserve = array->Is4K ? TV_RESERVED_SECTORS_4K : TV_RESERVED_SECTORS_512;
  rules.Gap = 0xA00000 / sector;
  rules.Small = 0x100000 / sector;
  const uint32_t elements = TV_DataElementsTotal(array);
  rules.Share = elements ? array->Capacity / elements : 0;
  rules.Strict = array->Level == TV_LEVEL_STRIPED ||
                 (array->Level == TV_LEVEL_MIRRORED && (array->ElementsPerSpan == 1 || array->SpanCount == 1));
  rules.Redundant = TV_LdIsRedundant(array);
  rules.Kind = TV_LdElementDataOffsetKind(array);
  return rules;
}

bool TV_HasElements(const TV_CoreLogicalDevice* array, const char* name) {
  if (array->SpanCount && array->ElementsPerSpan && array->SpanTable) return true;
  TV_PRINT("%s: logical device has no elements, ID = %I64x\n", name, array->Key.DeviceId);
  return false;
}

bool TV_OnKnownMember(const TV_CoreLogicalElement& element) {
  if (!element.Key.DeviceId) return false;
  const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(element.Key.DeviceId);
  return disk && disk->Type == TV_PHYS_MEMBER;
}

bool TV_Overlap(uint64_t start, uint64_t size, uint64_t otherStart, uint64_t otherSize) {
  if (!size || !otherSize) return false;
  const uint64_t end = start + size < start ? ~0ull : start + size;
  const uint64_t otherEnd = otherStart + otherSize < otherStart ? ~0ull : otherStart + otherSize;
  return start < otherEnd && otherStart < end;
}

bool TV_ArrayUsesSpace(const TV_CoreLogicalDevice* other, const TV_CoreLogicalElement& element) {
  for (uint32_t s = 0; other->SpanTable && s < other->SpanCount; s++) {
    for (uint32_t e = 0; e < other->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& used = other->SpanTable[s][e];
      if (used.Key.DeviceId != element.Key.DeviceId || used.Key.DeviceHandle >= TV_PLACEHOLDER_HANDLE) continue;
      if (TV_Overlap(element.RegionStart, element.RegionSize, used.RegionStart, used.RegionSize)) return true;
    }
  }
  return false;
}

// The element's region against what the other installed arrays (and their partners) use on the
// same disk.
bool TV_OverlapsOtherArray(const TV_CoreLogicalDevice* array, const TV_CoreLogicalElement& element) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* other = TV_CoreLogicalDeviceTable[h];
    if (!other || other == array || other == array->TransformPartner) continue;
    if (TV_ArrayUsesSpace(other, element)) return true;
    const TV_CoreLogicalDevice* partner = other->TransformPartner;
    if (partner && partner != array && TV_ArrayUsesSpace(partner, element)) return true;
  }
  return false;
}

// Rules 2 to 5: reserve, data inside the region behind the gap, the share of the capacity.
bool TV_PlacementValid(const TV_SpaceRules& rules, const TV_CoreLogicalElement& e) {
  return e.RegionStart >= rules.Reserve && e.DataStart >= rules.Reserve && e.RegionStart < e.DataStart &&
         e.DataSize < e.RegionSize && e.RegionSize >= e.DataSize + rules.Gap && (!rules.Strict || e.DataSize >= rules.Share);
}

void TV_RegionAroundData(const TV_SpaceRules& rules, TV_CoreLogicalElement& e) {
  if (rules.Kind != TV_GAP_10MIB && rules.Kind != TV_GAP_1MIB) return;
  const uint64_t gap = rules.Kind == TV_GAP_10MIB ? rules.Gap : rules.Small;
  if (e.DataStart < gap) return;
  e.RegionSize = e.DataSize + rules.Gap;
  e.RegionStart = e.DataStart - gap;
}

// What every check ends with: distributed spare space kept only where it still exists, the
// bitmap of an array that cannot use it dropped, a finished task's status kept.
void TV_SpaceFinish(TV_CoreLogicalDevice* array, const TV_SpaceRules& rules, bool clearMarker) {
  if (!rules.Redundant) {
    array->DistributedSpare = 0;
    TV_FreeLogicalBitmap(array);
  } else if (array->DistributedSpare) {
    for (uint32_t s = 0; s < array->SpanCount; s++)
      for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
        const TV_CoreLogicalElement& element = array->SpanTable[s][e];
        if (TV_OnKnownMember(element) && element.RegionSize == element.DataSize + rules.Gap) array->DistributedSpare = 0;
      }
  }
  if (array->TaskStatus != TV_TASK_COMPLETED) {
    array->TaskStatus = 0;
    if (clearMarker) array->TaskMarker = 0;
  }
}

// Valid elements of a non-redundant array with distributed spare space lose that space.
void TV_ReplaceValid(TV_CoreLogicalDevice* array, const TV_SpaceRules& rules, TV_CoreLogicalElement& element) {
  if (!rules.Redundant && array->DistributedSpare) TV_RegionAroundData(rules, element);
}

}  // namespace

uint32_t TV_ValidateLogicalElementSpace(TV_CoreLogicalDevice* array) {
  if (!TV_HasElements(array, "TV_ValidateLogicalElementSpace")) return 0;
  if (array->Level == TV_LEVEL_LEGACY) return 1;
  const TV_SpaceRules rules = TV_RulesOf(array);
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      if (TV_OnKnownMember(element) && (!TV_PlacementValid(rules, element) || TV_OverlapsOtherArray(array, element)))
        return 0;
    }
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++)
      if (TV_OnKnownMember(array->SpanTable[s][e])) TV_ReplaceValid(array, rules, array->SpanTable[s][e]);
  TV_SpaceFinish(array, rules, false);
  return 1;
}

uint32_t TV_RepairLogicalElementSpace(TV_CoreLogicalDevice* array) {
  if (!TV_HasElements(array, "TV_RepairLogicalElementSpace")) return 0;
  const TV_SpaceRules rules = TV_RulesOf(array);
  const uint64_t G = rules.Share, M = rules.Gap;
  const bool placeable = !rules.Redundant || !array->DistributedSpare;
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t i = 0; i < array->ElementsPerSpan; i++) {
      TV_CoreLogicalElement& e = array->SpanTable[s][i];
      if (!TV_OnKnownMember(e)) continue;
      // A region sized for the share makes a data extent of another size wrong.
      bool dataOk = e.DataSize == G || (e.RegionSize != G + M && e.DataSize < e.RegionSize);
      bool regionOk = e.DataSize != G || e.DataSize < e.RegionSize;
      if (e.RegionSize < e.DataSize + M) {
        if (e.DataSize == G)
          regionOk = false;
        else if (e.RegionSize == G + M)
          dataOk = false;
      }
      if (rules.Strict) {
        if (!dataOk && e.DataSize != G) {
          e.DataSize = G;
          dataOk = true;
        }
        if (!regionOk && e.RegionSize != G + M && placeable) {
          e.RegionSize = G + M;
          regionOk = true;
        }
      }
      if (placeable) {
        if ((e.RegionStart < rules.Reserve || !regionOk) && e.DataStart >= rules.Reserve && dataOk) {
          TV_RegionAroundData(rules, e);
        } else if (e.RegionStart >= rules.Reserve && regionOk && (e.DataStart < rules.Reserve || !dataOk)) {
          // Behind a 10 MiB gap the data moves to 1 MiB into the region, behind a 1 MiB gap to 10 MiB.
          if (rules.Kind == TV_GAP_10MIB || rules.Kind == TV_GAP_1MIB) {
            e.DataStart = e.RegionStart + (rules.Kind == TV_GAP_10MIB ? rules.Small : rules.Gap);
            e.DataSize = e.RegionSize >= M ? e.RegionSize - M : 0;
          }
        }
      }
      if (TV_OverlapsOtherArray(array, e)) return 0;
      TV_ReplaceValid(array, rules, e);
    }
  TV_SpaceFinish(array, rules, false);
  return 1;
}

void TV_RemoveConflictSpaceElement(TV_CoreLogicalDevice* array) {
  if (!TV_HasElements(array, "TV_RemoveConflictSpaceElement")) return;
  if (array->Level == TV_LEVEL_LEGACY) return;
  const TV_SpaceRules rules = TV_RulesOf(array);
  for (uint32_t s = 0; s < array->SpanCount; s++)
    for (uint32_t i = 0; i < array->ElementsPerSpan; i++) {
      TV_CoreLogicalElement& e = array->SpanTable[s][i];
      if (!TV_OnKnownMember(e)) continue;
      if (TV_OverlapsOtherArray(array, e) || !TV_PlacementValid(rules, e)) {
        e.RegionStart = e.RegionSize = e.DataStart = e.DataSize = 0;
        e.Key.DeviceHandle = 0;
        e.Key.DeviceId = 0;  // the sub id stays
        continue;
      }
      TV_ReplaceValid(array, rules, e);
    }
  TV_SpaceFinish(array, rules, true);
}
