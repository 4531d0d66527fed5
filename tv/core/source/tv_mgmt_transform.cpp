// The target layout of a transform (write 8) and the size query before it (read 4108): the new
// layout's record built over the disks of the request, its elements placed where the data of
// elements on shared disks may stay, grow in place or must move, and the transform flag words of
// both layouts that tell the task engine the direction and granularity of the migration.
#include <cstring>

#include "tv/array_drivers.h"
#include "tv/array_management.h"
#include "tv/config_packet.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/stripe_lock.h"
#include "tv/tasks.h"
#include "tv/transform_map.h"
#include "tv_mgmt_private.h"

namespace {

// The request block of write 8 as the task start keeps it.
struct __attribute__((packed)) TV_TransformRequest {
  // The block arrives as raw bytes and is only cast to this type, so the struct is packed: an
  // 8-byte SizeMiB can then sit at offset 36, right after Flags, where the size query also writes
  // its answer by number.
  uint32_t Level;
  TV_DeviceKey Device;
  uint32_t MemberCount;
  uint32_t OldMemberCount;
  uint32_t Flags;
  uint64_t SizeMiB;
  uint32_t SpanCount;
  uint32_t ElementsPerSpan;
  uint32_t ProtectLevel;
  uint32_t PreferredElement;
  uint32_t Priority;
  TV_DeviceKey OldMembers[8];
  TV_DeviceKey Members[1];  // MemberCount entries
};
// These offsets are the contract with whoever fills the block; a changed field or key size must
// stop the build here and not shift the member list.
static_assert(__builtin_offsetof(TV_TransformRequest, MemberCount) == 24);
static_assert(__builtin_offsetof(TV_TransformRequest, SizeMiB) == 36);
static_assert(__builtin_offsetof(TV_TransformRequest, Priority) == 60);
static_assert(__builtin_offsetof(TV_TransformRequest, Members) == 224);

// With this bit set, ProtectLevel may exceed 8, and the spare calculations receive the bit next to
// the level.
constexpr uint32_t kAutoProtect = 0x1u;
constexpr uint32_t kEventTransformStarted = 1140;

// Reply of the size query, over the parameters of the block (its offsets are the request's).
constexpr uint32_t kReplyLevelAt = 0, kReplySizeAt = 32, kReplySpansAt = 40, kReplyElementsAt = 44;

// Case bits of the decision table.
constexpr uint32_t kSameLayout = 0x1000000u, kSourceInPlace = 0x2000000u, kTargetInPlace = 0x4000000u;

// Element classifications.
constexpr uint32_t kMapsInPlace = 0x100000u, kKeepsLayout = 0x200000u, kSameRange = 0x400000u, kFixed = 0x800000u;

// Sectors per MiB: 256 sectors of 4096 bytes or 2048 of 512 bytes. Capacities and extents are in
// the source's sectors, while request sizes are in MiB, so each crossing goes through this factor.
uint64_t MiBOf(const TV_CoreLogicalDevice* d) { return d->Is4K ? 256u : 2048u; }

// The data units of a layout: elements' worth of data per span times spans, one for a volume.
uint32_t UnitsOf(uint32_t level, uint32_t spans, uint32_t perSpan) {
  // One element per span goes to parity, so 2 spans of 5 give (5 - 1) * 2 = 8 units. A mirrored
  // span counts once however many copies it has. The caller must have ruled out zero counts.
  if (level == TV_LEVEL_STRIPED) return (perSpan - 1) * spans;
  if (level == TV_LEVEL_MIRRORED) return spans;
  return 1;
}

// A key counts only with a device id and at least one of handle or SubId. Classify needs this
// because positions can match for an element whose disk is marked missing.
bool Live(const TV_CoreLogicalElement& x) {
  return x.Key.DeviceId && (x.Key.DeviceHandle || x.Key.SubId) && !(x.Flags & TV_ELEMENT_MISSING_MASK);
}

// The checks both routines make first; 1 or the status.
uint32_t CommonChecks(const TV_TransformRequest* r, const char* name) {
  if (r->ProtectLevel > 8 && !(r->Flags & kAutoProtect)) {
    TV_PRINT("%s: Error, invalid protect level %d\n", name, r->ProtectLevel);
    return TV_STATUS_INVALID_REQUEST;
  }
  // Zero counts must be refused here, before SizeRules divides by the span count and before a
  // record of that shape is allocated.
  if (r->SpanCount == 0 || r->ElementsPerSpan == 0) {
    TV_PRINT("%s: Error, first_count = %d, second_count = %d\n", name, r->SpanCount, r->ElementsPerSpan);
    return TV_STATUS_INVALID_REQUEST;
  }
  // Placement walks spans x elements entries: the request must hold exactly that many.
  if (r->SpanCount > TV_MAX_SPANS || r->ElementsPerSpan > TV_MAX_ELEMENTS_PER_SPAN ||
      r->MemberCount != r->SpanCount * r->ElementsPerSpan) {
    TV_PRINT("%s: Error, member count %d for %d x %d\n", name, r->MemberCount, r->SpanCount, r->ElementsPerSpan);
    return TV_STATUS_INVALID_REQUEST;
  }
  return TV_STATUS_SUCCESS;
}

// A listed disk with a SMART error that the source does not already use.
bool SmartErrorOutsideSource(const TV_TransformRequest* r, const TV_CoreLogicalDevice* source) {
  // An entry whose disk is not found passes this test; FillKeys refuses it later with the offline
  // status.
  for (uint32_t i = 0; i < r->MemberCount; i++) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(r->Members[i].DeviceId);
    if (disk && disk->State == TV_PHYS_SMART_ERROR && !TV_IsMemberDevice(source, &r->Members[i])) return true;
  }
  return false;
}

// The level rules of the size query; 1 or 7.
uint32_t QueryLevelChecks(const TV_TransformRequest* r) {
  const char* name = "TV_CalculateTransformMaxSize";
  switch (r->Level) {
    case TV_LEVEL_STRIPED:
      // Parity spans take 3 to 16 elements. SizeRules repeats these limits for the real transform,
      // so a change belongs in both places.
      if (r->ElementsPerSpan > 16) {
        TV_PRINT("%s: Error, raid5 set greater than %d elements\n", name, 16);
        return TV_STATUS_INVALID_REQUEST;
      }
      if (r->ElementsPerSpan < 3) {
        TV_PRINT("%s: unknown base_type\n", name);
        return TV_STATUS_INVALID_REQUEST;
      }
      return TV_STATUS_SUCCESS;
    case TV_LEVEL_MIRRORED:
      // Only 1 x 1 is refused: several spans of one element each are a plain stripe without copies
      // and pass.
      if (r->SpanCount == 1 && r->ElementsPerSpan == 1) {
        TV_PRINT("%s: Error, raid0 set with only 1 element\n", name);
        return TV_STATUS_INVALID_REQUEST;
      }
      if (r->ElementsPerSpan > 16) {
        TV_PRINT("%s: Error, raid1 set greater than %d elements\n", name, 16);
        return TV_STATUS_INVALID_REQUEST;
      }
      return TV_STATUS_SUCCESS;
    case TV_LEVEL_VOLUME:
    case TV_LEVEL_LEGACY:
      return TV_STATUS_SUCCESS;
    default:
      TV_PRINT("%s: unknown base_type\n", name);
      return TV_STATUS_INVALID_REQUEST;
  }
}

// A fresh record of the request's shape in the source's unit; null without memory.
TV_CoreLogicalDevice* NewLayout(const TV_TransformRequest* r, const TV_CoreLogicalDevice* source) {
  TV_CoreLogicalDevice* d = TV_AllocLogicalDevice(r->SpanCount, r->ElementsPerSpan, source->ParentCount, source->SpareCount);
  if (!d) return nullptr;
  d->Level = r->Level;
  d->Is4K = source->Is4K;
  TV_LdSetRedundancyClass(d);
  // The stripe is 64 KiB in either sector size: 16 * 4096 or 128 * 512 bytes. A volume has no
  // stripe and keeps its member count in this field.
  d->StripeSize = r->Level == TV_LEVEL_VOLUME ? r->MemberCount : (source->Is4K ? 16u : 128u);
  d->State = TV_LD_NORMAL;
  return d;
}

// Element keys from the request, each with its disk's own handle and route; 1 or the status. A
// disk with a SMART error is still online: the check before this one keeps such a disk out unless
// the source already uses it.
uint32_t FillKeys(TV_CoreLogicalDevice* d, const TV_TransformRequest* r, const char* name) {
  // A refusal in the middle leaves the earlier elements filled, so the caller has to free the
  // record on any status but success.
  for (uint32_t s = 0; s < r->SpanCount; s++)
    for (uint32_t e = 0; e < r->ElementsPerSpan; e++) {
      // The member list is flat, span after span: with 4 elements per span, span 1 element 2 is
      // entry 6. CommonChecks has matched MemberCount to the product, which keeps this index
      // inside the list.
      const TV_DeviceKey& entry = r->Members[s * r->ElementsPerSpan + e];
      const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(entry.DeviceId);
      if (!disk || (disk->State != TV_PHYS_ONLINE && disk->State != TV_PHYS_SMART_ERROR)) {
        TV_PRINT("%s: Error - Invalid or missing device: Handle %d, Device ID = %I64x\n", name, entry.DeviceHandle,
                 entry.DeviceId);
        return TV_STATUS_OFFLINE;
      }
      if (disk->Type != TV_PHYS_MEMBER) {
        TV_PRINT("%s: Error - Device not initialized: Handle %d, Device ID = %I64x\n", name, entry.DeviceHandle,
                 entry.DeviceId);
        return TV_STATUS_NOT_MEMBER_DISK;
      }
      TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      x->Key = entry;
      // Only the device id of the request is used to find the disk. Handle and SubId come from the
      // disk's current record, so stale values in the request do not reach the layout.
      x->Key.DeviceHandle = disk->DeviceHandle;
      x->Key.SubId = disk->SubId;
      x->Key.Reserved = 0;
    }
  return TV_STATUS_SUCCESS;
}

// Gives the count that TV_CopyElementMap takes for volume targets; every other pairing of levels
// yields 0. Callers ask only when the two layouts share disks.
uint32_t VolumeCount(const TV_CoreLogicalDevice* source, const TV_CoreLogicalDevice* target) {
  if (source->Level == TV_LEVEL_VOLUME && target->Level == TV_LEVEL_VOLUME) return TV_CompareElements(source, target);
  if (source->Level == TV_LEVEL_MIRRORED && target->Level == TV_LEVEL_VOLUME) return TV_MirrorHoldsDiskOf(source, target);
  return 0;
}

void Finish(TV_CoreLogicalDevice* scratch) {
  if (scratch) TV_FreeLogicalDevice(scratch);
}

}  // namespace

// ---- The size query -------------------------------------------------------------------------------

uint32_t TV_CalculateTransformMaxSize(const void* request, void* reply) {
  // Builds a throwaway layout of the requested shape, surveys the free space on its disks and
  // decides whether the shared elements may grow where they are or need new extents. The largest
  // size in MiB follows from that choice. The source record is only compared against, and the
  // scratch record is freed on every path after it is built.
  const auto* r = static_cast<const TV_TransformRequest*>(request);
  auto* out = static_cast<uint8_t*>(reply);
  const char* name = "TV_CalculateTransformMaxSize";
  uint64_t size = 0;
  // The reply's size is cleared before any check, so a refused query leaves zero there and not an
  // old value.
  if (out) memcpy(out + kReplySizeAt, &size, 8);
  TV_CoreLogicalDevice* source = TV_LdOfHandle(r->Device.DeviceHandle);
  if (!source) return TV_STATUS_REFUSED;
  // Ten MiB of every element are held back from data: 20480 sectors of 512 bytes or 2560 of 4096.
  const uint64_t mib = MiBOf(source), reserve = 10 * mib;
  uint32_t status = CommonChecks(r, name);
  if (status != TV_STATUS_SUCCESS) return status;
  if (TV_RequestHasDuplicateDevices(r->Members, r->MemberCount)) {
    TV_PRINT("%s: Error - Duplicate devices\n", name);
    return TV_STATUS_DUPLICATE_DEVICES;
  }
  if (SmartErrorOutsideSource(r, source)) {
    TV_PRINT("%s: Error - devices have smart error\n", name);
    return TV_STATUS_SMART_ERROR;
  }
  status = QueryLevelChecks(r);
  if (status != TV_STATUS_SUCCESS) return status;
  TV_CoreLogicalDevice* scratch = NewLayout(r, source);
  if (!scratch) return TV_STATUS_NO_MEMORY;
  status = FillKeys(scratch, r, "TV_CreateTransformRaidArray");
  if (status != TV_STATUS_SUCCESS) {
    Finish(scratch);
    return status;
  }
  const bool shared = TV_SharesElements(source, scratch);
  // The volume count and the data-offset kind of the source matter only when its disks are reused,
  // hence zero otherwise.
  const uint32_t w = shared ? VolumeCount(source, scratch) : 0;
  const TV_ElementGapKind f = shared ? TV_LdElementDataOffsetKind(source) : 0;
  TV_FreeSpaceSurvey survey = {};
  TV_SurveyFreeSpace(source, scratch, r->Members, &survey, r->SpanCount, r->ElementsPerSpan, r->Level);
  const uint32_t units = UnitsOf(r->Level, r->SpanCount, r->ElementsPerSpan);
  bool far = false;
  // The smallest extent must exceed the reserve, or the unsigned subtraction below would wrap to a
  // huge element size. When it does not, no map is copied and far stays false.
  if (survey.ExtentMin > reserve) {
    TV_CopyElementMap(source, scratch, survey.ExtentMin, survey.ExtentMin - reserve, 1, w, f);
    scratch->Capacity = (survey.ExtentMin - reserve) * units;
    // One full stripe over all data elements, in sectors: 8 data elements of 128 sectors make
    // 1024.
    const uint64_t stripe = (scratch->Is4K ? 16u : 128u) * uint64_t{TV_DataElementsTotal(scratch)};
    for (uint32_t s = 0; s < scratch->SpanCount && !far; s++)
      for (uint32_t e = 0; e < scratch->ElementsPerSpan && !far; e++) {
        const TV_CoreLogicalElement* x = TV_LdElement(scratch, s, e);
        if (!(x->Flags & TV_ELEMENT_SHARED)) continue;
        TV_TransformMap map;
        TV_TransformMapInit(&map, x, source, scratch);
        // One shared element whose gap is wider than a stripe is enough to end both loops. Growing
        // in place is then ruled out for the whole layout, and the size comes from free extents
        // alone.
        far = TV_TransformAheadCheck(&map) && TV_TransformAheadGap(&map) > stripe;
      }
  }
  // This nibble tells how the disks are shared. 0x1000 is the value that the transform itself uses
  // when all elements go to new extents.
  const uint32_t g = TV_CompareGrowthKind(source, scratch) & 0xF000u;
  const uint32_t autoFlag = r->Flags & kAutoProtect;
  auto sized = [&](uint64_t largest) -> uint64_t {
    // Tested before the subtraction because the values are unsigned. For 512-byte sectors, a
    // largest extent of 2068480 less 20480 gives 2048000, or 1000 MiB per element; that goes
    // through the spare calculation, and its result is multiplied by the data units.
    if (largest <= reserve) return 0;
    return units * TV_SizeAfterDistributedSpares(r->Level, r->SpanCount, r->ElementsPerSpan, autoFlag, r->ProtectLevel,
                                                 (largest - reserve) / mib);
  };
  if (!shared || far || g == 0x1000u) {
    // A volume adds up the free space of its members, while the other levels are bound by the
    // member with the least, since their elements have equal size.
    if (r->Level == TV_LEVEL_VOLUME)
      size = survey.VolumeFreeSum > reserve ? survey.VolumeFreeSum / mib : 0;
    else
      size = sized(survey.LargestMin);
  } else if (r->Level == TV_LEVEL_VOLUME) {
    // A volume may grow its old extents or take free ones, so the larger sum wins. If neither
    // exceeds the reserve, the present capacity is reported, which still allows a transform that
    // adds no room.
    const uint64_t v = survey.VolumeGrowSum > survey.VolumeFreeSum ? survey.VolumeGrowSum : survey.VolumeFreeSum;
    size = v > reserve ? v / mib : source->Capacity / mib;
  } else {
    // Each figure is already the minimum over the members, so the better of the two holds for all
    // of them.
    size = sized(survey.LargestMin > survey.GrowRoomMin ? survey.LargestMin : survey.GrowRoomMin);
  }
  Finish(scratch);
  // The answer also replaces SizeMiB in the request through a const cast, so the caller's block
  // must be writable. This happens only on success.
  memcpy(const_cast<uint8_t*>(static_cast<const uint8_t*>(request)) + 36, &size, 8);
  // The reply is optional; without it the caller reads the size from the request.
  if (out) {
    memcpy(out + kReplyLevelAt, &r->Level, 4);
    memcpy(out + kReplySizeAt, &size, 8);
    memcpy(out + kReplySpansAt, &r->SpanCount, 4);
    memcpy(out + kReplyElementsAt, &r->ElementsPerSpan, 4);
  }
  return TV_STATUS_SUCCESS;
}

// ---- The target of a transform ----------------------------------------------------------------------

namespace {

const char kCreateName[] = "TV_CreateTransformRaidArray";

// Per-element sizes that SizeRules derives from the request. For a volume, H is the whole asked
// size, because its members are filled one after another and not equally.
struct TargetSizes {
  uint64_t H;        // element data in MiB
  uint64_t A;        // with the distributed spare room
  uint32_t Spares;   // distributed spare units (e')
  bool Distributed;
};

// The size rules of array creation: h from the asked size; 1 or 7.
uint32_t SizeRules(const TV_TransformRequest* r, TargetSizes* z) {
  const uint64_t f = r->SizeMiB;
  const uint32_t spans = r->SpanCount, n = r->ElementsPerSpan;
  z->H = f;
  // Holds the bare protect level until the stripe map replaces it below. It is used as a spare
  // count only when Distributed is set.
  z->Spares = r->ProtectLevel;
  z->A = 0;
  z->Distributed = false;
  if (r->Level == TV_LEVEL_STRIPED) {
    if (n > 16) {
      TV_PRINT("%s: Error, raid5 set greater than %d elements\n", kCreateName, 16);
      return TV_STATUS_INVALID_REQUEST;
    }
    if (n < 3) {
      TV_PRINT("%s: Error, second_count = %d, less than raid5 minimum element %d\n", kCreateName, n, 3);
      return TV_STATUS_INVALID_REQUEST;
    }
    // The share of a span is divided over its data elements and rounded up: 1001 MiB in one span
    // of 4 gives (1001 + 2) / 3 = 334 MiB each.
    z->H = ((f / spans) + (n - 2)) / (n - 1);
  } else if (r->Level == TV_LEVEL_MIRRORED) {
    if (spans == 1 && n == 1) {
      TV_PRINT("%s: Error, raid0 set with only 1 element\n", kCreateName);
      return TV_STATUS_INVALID_REQUEST;
    }
    if (n > 16) {
      TV_PRINT("%s: Error, raid1 set greater than %d elements\n", kCreateName, 16);
      return TV_STATUS_INVALID_REQUEST;
    }
    // Rounded up so that the spans hold at least the asked size: 1001 MiB over 2 spans gives 501
    // each.
    z->H = (f + spans - 1) / spans;
  }
  // Distributed spare room needs more than the minimal width: over 3 elements in a parity span, or
  // over 2 spans in a mirrored layout. Smaller layouts keep A at zero and Distributed false.
  if ((r->Level == TV_LEVEL_STRIPED && n > 3) || (r->Level == TV_LEVEL_MIRRORED && spans > 2)) {
    const uint32_t units = TV_StripeUnits(r->Level, spans, n);
    z->Spares = TV_StripeMap(r->Level, r->Flags & kAutoProtect, spans, n, units, r->ProtectLevel);
    z->A = TV_MapOffset1(z->Spares, units, z->H);
    z->Distributed = units && z->Spares;
  }
  // Catches a zero request and also one that rounds away: 1 MiB over 2 parity spans of 3 gives a
  // share of 0, then (0 + 1) / 2 = 0.
  if (z->H == 0) {
    TV_PRINT("%s: Error - segment size less than 1 M\n", kCreateName);
    return TV_STATUS_INVALID_REQUEST;
  }
  // The branches above let an unknown level through; it is refused here because no redundancy
  // class exists for it.
  if (TV_RedundancyClassFor(r->Level, n) == 0) {
    TV_PRINT("%s: unknown base_type\n", kCreateName);
    return TV_STATUS_INVALID_REQUEST;
  }
  return TV_STATUS_SUCCESS;
}

// The seven parts of the transform flag words.
struct FlagParts {
  // Each part owns its own bits: Direction 0xF, Granularity 0xF0, Stripe 0xF00, Shared 0xF000,
  // Kind 0xF0000, Shrink 0xF00000, and Cases above them. That is why they can be joined with a
  // plain OR.
  uint32_t Direction, Granularity, Stripe, Shared, Kind, Shrink, Cases;
  // The kind is passed in because source and target may place data at different offsets in their
  // extents; the other six parts are the same in both words.
  uint32_t Word(uint32_t kind) const { return Cases | Shrink | kind | Stripe | Granularity | Shared | Direction; }
};

// Sets a forward transform without shrink. Cases is deliberately untouched, so a caller may set
// its case bits before or after this call.
void SetParts(FlagParts* p, uint32_t granularity, uint32_t stripe, uint32_t shared, uint32_t kind) {
  p->Direction = TV_TRANSFORM_UP;
  p->Granularity = granularity;
  p->Stripe = stripe;
  p->Shared = shared;
  p->Kind = kind;
  p->Shrink = 0;
}

bool AllInside(const TV_TransformMap& m) {
  // A map carries three probe positions. One that falls outside the other layout's element, in
  // either direction, is enough to fail.
  for (uint32_t k = 0; k < 3; k++)
    if (!m.SourceInDest[k] || !m.DestInSource[k]) return false;
  return true;
}

// The classification marks of one shared element.
uint32_t Classify(const TV_TransformMap& m, const TV_CoreLogicalElement& x) {
  // Reduces the three probes of a map to independent marks. They sit in element flag bits that the
  // caller ORs into the element, and more than one can be set at once.
  uint32_t marks = 0;
  const bool level = TV_TransformLevelCompatible(&m);
  bool selfImages = true, sourceOnTarget = true, sameSectors = true, sourceInside = true;
  // Starts from the parity test and is then narrowed by each probe, so kFixed needs both the
  // parity position and all three source images to hold.
  bool fixedMap = TV_TransformKeepsParityPosition(&m) != 0;
  for (uint32_t k = 0; k < 3; k++) {
    selfImages = selfImages && m.SourceCheckInSource[k] == m.SourceCheckInDest[k] &&
                 m.DestCheckInSource[k] == m.DestCheckInDest[k];
    sourceOnTarget = sourceOnTarget && m.SourceCheckInSource[k] == m.DestCheckInDest[k];
    sameSectors = sameSectors && m.SourceCheck[k] == m.DestCheck[k];
    sourceInside = sourceInside && m.SourceInDest[k];
    fixedMap = fixedMap && m.SourceCheckInDest[k] == m.SourceCheckInSource[k];
  }
  const bool inside = AllInside(m);
  // The strictest mark: every probe lies inside both layouts, maps back onto itself and lands on
  // the same address, and the element's disk is present. The caller counts these to find out
  // whether a whole layout stays in place.
  if (inside && selfImages && sourceOnTarget && level && TV_TransformInPlaceSame(&m) && Live(x)) marks |= kMapsInPlace;
  if (level && sourceOnTarget) marks |= kKeepsLayout;
  // Looks only at sectors, so it can be set even when the two levels are not compatible.
  if (sourceInside && sameSectors) marks |= kSameRange;
  // Unlike kMapsInPlace, this compares source with target at the first probe only, so an element
  // can be fixed without mapping in place.
  if (inside && fixedMap && m.SourceCheckInSource[0] == m.DestCheckInDest[0] &&
      m.SourceCheckInSource[0] == m.DestCheckInSource[0] && m.SourceCheck[0] == m.DestCheck[0] && level)
    marks |= kFixed;
  return marks;
}

// Whether a shared element's data must move for the direction of the task.
bool MustMove(TV_CoreLogicalDevice* source, TV_CoreLogicalDevice* target, const TV_CoreLogicalElement* x,
              const FlagParts& p, uint64_t stripe) {
  TV_TransformMap m;
  TV_TransformMapInit(&m, x, source, target);
  // The direction selects the side that could be overwritten: behind the position when the task
  // runs down, ahead of it otherwise.
  const bool down = p.Direction & TV_TRANSFORM_DOWN;
  const bool check = down ? TV_TransformBehindCheck(&m) : TV_TransformAheadCheck(&m);
  const uint64_t gap = down ? TV_TransformBehindGap(&m) : TV_TransformAheadGap(&m);
  // A gap wider than a stripe forces the move; a smaller one does so only without a shrink part.
  // With a stripe of 1024, a gap of 512 moves the element when Shrink is 0 and leaves it
  // otherwise. A zero gap does not move it.
  return check && (gap > stripe || (gap && p.Shrink == 0));
}

struct Placement {
  // Kept and Grown count elements that stay on the source's extent, Placed counts all that got
  // room. The caller compares the first two with its count of fixed elements.
  uint32_t Status, Placed, Kept, Grown;
  uint64_t DataSum;
};

// A new extent for the element; false (and the status) when a non-volume element gets none.
bool NewExtent(TV_CoreLogicalElement* x, uint64_t raw, uint64_t hs, uint32_t kind, uint32_t level, Placement* p,
               uint64_t* got) {
  TV_FreeExtent e;
  const TV_DeviceKey key = x->Key;
  TV_AllocateElementExtent(&e, &key, x, raw, hs, kind, level);
  *got = e.Count;
  // A volume may go without one member's room, so an empty extent is reported there only through a
  // zero count. At other levels every element must exist, and the whole placement fails.
  if (e.Count == 0 && level != TV_LEVEL_VOLUME) {
    p->Status = TV_STATUS_NO_SPACE;
    return false;
  }
  return true;
}

// Places every element; the shared ones by the rules of their marks unless `simple`.
Placement PlaceElements(TV_CoreLogicalDevice* source, TV_CoreLogicalDevice* target, uint64_t rawStart, uint64_t hs,
                        const FlagParts& parts, uint32_t kind, bool simple, uint64_t mib, uint64_t stripe) {
  Placement p = {TV_STATUS_SUCCESS, 0, 0, 0, 0};
  const uint64_t reserve = 10 * mib;
  const bool volumes = source->Level == TV_LEVEL_VOLUME && target->Level == TV_LEVEL_VOLUME;
  const bool volume = target->Level == TV_LEVEL_VOLUME;
  // For a volume this is the raw size still to be found and shrinks with each member; for other
  // levels it stays the size of every element.
  uint64_t raw = rawStart;
  bool firstPlaced = true;
  FlagParts effective = parts;
  for (uint32_t s = 0; s < target->SpanCount; s++) {
    for (uint32_t e = 0; e < target->ElementsPerSpan && raw > 0; e++) {
      TV_CoreLogicalElement* x = TV_LdElement(target, s, e);
      uint64_t region = 0;
      bool placed = true;
      const bool sharedDisk = !simple && (x->Flags & TV_ELEMENT_SHARED);
      // The element already carries the source's region from the map copy, so staying needs no new
      // values, only a count.
      if (sharedDisk && (x->Flags & TV_ELEMENT_EXTENTS_COPIED) && !(x->Flags & TV_ELEMENT_EXTENTS_GROWN)) {
        if (MustMove(source, target, x, effective, stripe)) {
          if (!NewExtent(x, raw, hs, kind, target->Level, &p, &region)) break;
        } else {
          region = x->RegionSize;
          p.Kept++;
        }
      } else if (sharedDisk && (x->Flags & TV_ELEMENT_EXTENTS_GROWN)) {
        // Growing starts from the source's own extent on the same disk, because the target's copy
        // may already hold changed numbers.
        const TV_CoreLogicalElement* from = TV_FindElement(source, &x->Key);
        bool move = MustMove(source, target, x, effective, stripe);
        if (!move && from) {
          const uint64_t have = from->RegionSize;
          TV_FreeExtent more = {0, 0};
          if (raw > have) {
            const TV_DeviceKey key = x->Key;
            // A volume accepts whatever free space follows its extent. Other levels need the full
            // missing length, as a shorter element would be useless to them.
            more = volumes ? TV_FindFreeExtentAt(&key, from->RegionStart + have)
                           : TV_FindFreeExtentAtOfSize(&key, from->RegionStart + have, raw - have);
          }
          if (more.Count || raw <= have) {
            p.Grown++;
            const uint64_t grown = have + more.Count;
            x->RegionStart = from->RegionStart;
            // The region is cut to what is needed or stays partial: 1000 present, 300 added and
            // 1500 wanted gives 1300, while 2000 present and 1500 wanted gives 1500.
            x->RegionSize = (grown == raw || have >= raw) ? raw : grown;
            x->Flags |= TV_ELEMENT_EXTENTS_GROWN;
            // A volume's element that grows in place keeps its data where it is, the start its move
            // was judged on: the kind names the first element's offset, which the others of a
            // volume made from a mirror need not share.
            const bool keepsStart = volumes && from->DataStart >= from->RegionStart &&
                                    from->DataStart - from->RegionStart <= reserve;
            x->DataStart = keepsStart ? from->DataStart : x->RegionStart + (kind == TV_GAP_1MIB ? mib : reserve);
            x->DataSize = volume ? x->RegionSize - reserve : hs;
            region = x->RegionSize;
          } else if (volume) {
            // Nothing is free behind this volume member, so it stays exactly as it is in the
            // source and later members supply the rest.
            x->RegionStart = from->RegionStart;
            x->RegionSize = from->RegionSize;
            x->DataStart = from->DataStart;
            x->DataSize = from->DataSize;
            region = x->RegionSize;
            p.Kept++;
          } else {
            // Outside a volume an element cannot stay short of its size, so it looks for a new
            // extent instead.
            move = true;
          }
        } else if (!from) {
          move = true;
        }
        if (move && !NewExtent(x, raw, hs, kind, target->Level, &p, &region)) break;
      } else {
        // Reached by elements on new disks, by shared ones without a usable map, and by all
        // elements of a simple placement.
        if (!NewExtent(x, raw, hs, kind, target->Level, &p, &region)) break;
        placed = region != 0;
      }
      if (!placed || region == 0) {
        // A volume member that got no room holds no extent: the copied element map may have left
        // it the source's (or a grown) region, which other arrays may own, and the volume's
        // compaction keeps every element with a region.
        x->RegionStart = x->RegionSize = x->DataStart = x->DataSize = 0;
        continue;
      }
      if (firstPlaced && !(x->Flags & TV_ELEMENT_SHARED)) effective.Cases &= ~kSourceInPlace;
      firstPlaced = false;
      p.Placed++;
      p.DataSum += x->DataSize;
      // Each further member pays its own reserve, so it is added back. In MiB, 100 of data starts
      // as 110; a region of 60 holds 50 of data and leaves 110 - 60 + 10 = 60, which a second
      // region of 60 fills exactly.
      if (volume) raw = region < raw ? raw - region + reserve : 0;
    }
    // The break above leaves only the current span; this one ends the walk over the others.
    if (p.Status != TV_STATUS_SUCCESS && !volume) break;
  }
  return p;
}

}  // namespace

// Checks the request, sizes and builds the target record, marks which shared elements can stay,
// places all of them, and finally links the record to the source as its transform partner. Until
// that link the source's layout is unchanged, and each refusal frees the target.
// TV_STATUS_TASK_STARTED is returned when the target equals the source, without any task being set
// up.
uint32_t TV_CreateTransformRaidArray(const void* request) {
  const auto* r = static_cast<const TV_TransformRequest*>(request);
  TV_CoreLogicalDevice* source = TV_LdOfHandle(r->Device.DeviceHandle);
  if (!source) return TV_STATUS_REFUSED;
  // A priority outside 1 to 99 is not an error; it becomes 1.
  const uint32_t priority = r->Priority >= 1 && r->Priority <= 99 ? r->Priority : 1;
  const uint32_t preferred = r->Level == TV_LEVEL_MIRRORED && r->ElementsPerSpan > 1 &&
                                     r->PreferredElement <= r->ElementsPerSpan
                                 ? r->PreferredElement
                                 : 0;
  uint32_t status = CommonChecks(r, kCreateName);
  TargetSizes z = {};
  if (status == TV_STATUS_SUCCESS) status = SizeRules(r, &z);
  if (status != TV_STATUS_SUCCESS) return status;
  const uint64_t mib = MiBOf(source);
  const uint64_t hs = z.H * mib;
  // The raw extent adds the 10 MiB reserve to the data: for 512-byte sectors, an H of 100 gives
  // 204800 data sectors and 225280 raw ones. With distributed spares, A takes the place of H.
  const uint64_t rawStart = ((z.Distributed && z.Spares) ? z.A + 10 : z.H + 10) * mib;
  uint64_t capacity = uint64_t{TV_DataElementsPerSpan(r->Level, r->ElementsPerSpan)} * hs;
  // A volume is excluded because hs already covers its whole size.
  if (r->Level != TV_LEVEL_VOLUME) capacity *= r->SpanCount;
  // A transform may keep or enlarge the capacity but not reduce it. The watermark calculation near
  // the end relies on this.
  if (capacity < source->Capacity) {
    TV_PRINT("%s: Error - Array size too small: %I64x, old size %I64x\n", kCreateName, capacity, source->Capacity);
    return TV_STATUS_INVALID_REQUEST;
  }
  if (TV_RequestHasDuplicateDevices(r->Members, r->MemberCount)) {
    TV_PRINT("%s: Error - Duplicate devices\n", kCreateName);
    return TV_STATUS_DUPLICATE_DEVICES;
  }
  if (SmartErrorOutsideSource(r, source)) {
    TV_PRINT("%s: Error - devices have smart error\n", kCreateName);
    return TV_STATUS_SMART_ERROR;
  }
  // No memory for the target: the source is left as it was.
  TV_CoreLogicalDevice* t = TV_AllocLogicalDevice(r->SpanCount, r->ElementsPerSpan, source->ParentCount, source->SpareCount);
  if (!t) return TV_STATUS_NO_MEMORY;
  t->Is4K = source->Is4K;
  // From here on the target exists, so every early return has to free it.
  status = FillKeys(t, r, kCreateName);
  if (status != TV_STATUS_SUCCESS) {
    TV_FreeLogicalDevice(t);
    return status;
  }
  t->Level = r->Level;
  TV_LdSetRedundancyClass(t);
  t->StripeSize = r->Level == TV_LEVEL_VOLUME ? r->MemberCount : (source->Is4K ? 16u : 128u);
  t->State = TV_LD_NORMAL;
  const uint32_t dataElements = TV_DataElementsTotal(t);
  const uint64_t stripe = (t->Is4K ? 16u : 128u) * uint64_t{dataElements};
  const bool shared = TV_SharesElements(source, t);
  uint32_t x = 0;
  const TV_ElementGapKind v = TV_LdElementDataOffsetKind(source);
  const uint32_t w = shared ? VolumeCount(source, t) : 0;
  if (shared) {
    // A legacy source cannot hand its extents over to another layout, so sharing its disks is
    // refused.
    if (source->Level == TV_LEVEL_LEGACY) {
      TV_FreeLogicalDevice(t);
      return TV_STATUS_INVALID_REQUEST;
    }
    x = TV_IsGeometryCompatible(source, t);
    TV_CopyElementMap(source, t, rawStart, hs, 1, w, v);
  }
  FlagParts parts = {};
  if (x == 1) {
    // Identity and capacity are filled in before the comparison; a fresh record would differ from
    // the source in these alone.
    t->Key.DeviceId = source->Key.DeviceId;
    t->Capacity = capacity;
    const uint32_t same = TV_LdCompare(source, t);
    if (same == TV_LD_SAME && source->State == t->State) {
      TV_FreeLogicalDevice(t);
      return TV_STATUS_TASK_STARTED;  // nothing to change
    }
    SetParts(&parts, 0x40, 0x200, same == TV_LD_SAME ? 0x2000u : 0x4000u, v);
  } else if (shared) {
    const uint32_t c = TV_CompareGrowthKind(source, t);
    // The comparison packs six answers into one word, split here by nibble: 0x14241, for example,
    // gives direction 1, granularity 0x40, stripe 0x200, shared 0x4000, kind 0x10000 and no
    // shrink.
    parts.Direction = c & 0xF;
    parts.Granularity = c & 0xF0;
    parts.Stripe = c & 0xF00;
    parts.Shared = c & 0xF000;
    parts.Kind = c & 0xF0000;
    parts.Shrink = c & 0xF00000;
  } else {
    SetParts(&parts, 0x40, 0x200, 0x1000, TV_GAP_10MIB);
  }
  bool skipCopy = false;
  uint32_t fixed = 0;
  if (shared && parts.Shared != 0x1000u) {
    uint32_t inPlace = 0, below = 0;
    for (uint32_t s = 0; s < t->SpanCount; s++)
      for (uint32_t e = 0; e < t->ElementsPerSpan; e++) {
        TV_CoreLogicalElement* el = TV_LdElement(t, s, e);
        // Only elements that took an extent from the source can be classified; others have no old
        // position to compare.
        if (!(el->Flags & TV_ELEMENT_SHARED) || !(el->Flags & (TV_ELEMENT_EXTENTS_COPIED | TV_ELEMENT_EXTENTS_GROWN)))
          continue;
        TV_TransformMap m;
        TV_TransformMapInit(&m, el, source, t);
        const uint32_t marks = Classify(m, *el);
        el->Flags |= marks;
        inPlace += (marks & kMapsInPlace) ? 1u : 0u;
        fixed += (marks & kFixed) ? 1u : 0u;
        // Counts the volume members whose first probe lies below the new capacity, which are the
        // ones whose data still matters. A single mirrored span as source holds one set of data,
        // so there the count is simply 1.
        if (source->Level == TV_LEVEL_VOLUME && t->Level == TV_LEVEL_VOLUME)
          below += m.SourceCheckInDest[0] < capacity ? 1u : 0u;
        else if (source->Level == TV_LEVEL_MIRRORED && source->SpanCount == 1 && source->ElementsPerSpan > 1 &&
                 t->Level == TV_LEVEL_VOLUME && m.SourceCheckInDest[0] < capacity)
          below = 1;
      }
    const uint32_t sourceTotal = source->SpanCount * source->ElementsPerSpan, targetTotal = t->SpanCount * t->ElementsPerSpan;
    // Applies a case found by counting. False means that target and source are equal, and the
    // caller then frees the target and reports that nothing has to run.
    auto asA = [&](uint32_t cases, uint32_t stripePart) -> bool {
      t->Key.DeviceId = source->Key.DeviceId;
      t->Capacity = capacity;
      parts.Cases |= cases;
      if (TV_LdCompare(source, t) == TV_LD_SAME && source->State == t->State) return false;
      SetParts(&parts, 0x40, stripePart, 0x2000, v);
      return true;
    };
    bool ok = true;
    // The counts tell which side stays whole. With 4 elements in place, a source of 4 and a target
    // of 6 keep the source in place, while a source of 6 and a target of 4 keep the target in
    // place.
    if (inPlace == sourceTotal && inPlace == targetTotal)
      ok = asA(kSameLayout, 0x400);
    else if (inPlace == sourceTotal)
      ok = asA(kSourceInPlace, 0x200);
    else if (inPlace == targetTotal)
      ok = asA(kTargetInPlace, 0x400);
    if (!ok) {
      TV_FreeLogicalDevice(t);
      return TV_STATUS_TASK_STARTED;
    }
    if (t->Level == TV_LEVEL_VOLUME && (TV_LdIsPlainMirror(source) || source->Level == TV_LEVEL_VOLUME)) {
      // At equal capacity, all data-bearing members are in place but not all source members are,
      // so the target merely drops members that hold nothing it needs.
      if (inPlace == below && inPlace != sourceTotal && capacity == source->Capacity) {
        parts.Cases |= kTargetInPlace;
        SetParts(&parts, 0x40, 0x400, 0x2000, v);
      } else if (fixed == below) {
        SetParts(&parts, 0x40, 0x200, 0x4000, v);
        if (capacity > source->Capacity) parts.Cases |= kSourceInPlace;
      }
    }
    // All source elements are fixed and no case was chosen above. The map copied earlier is then
    // already right, and skipCopy protects it from the second copy below.
    if (fixed == sourceTotal && !parts.Cases) {
      parts.Cases = kSourceInPlace;
      if (x != 1) {
        SetParts(&parts, 0x40, 0x200, 0x4000, v);
        skipCopy = true;
      }
    }
    // SetParts stores granularity 0x40, so this second copy runs only when the parts still come
    // from the growth comparison with another granularity.
    if (!skipCopy && parts.Granularity != 0x40) TV_CopyElementMap(source, t, rawStart, hs, 0, w, v);
  }
  // The data-offset kind of the target's own new extents.
  const uint32_t kind = parts.Kind ? parts.Kind : TV_GAP_10MIB;
  Placement p;
  // A Shared part of 0x1000 means new extents throughout, so placement then ignores the sharing
  // marks.
  const bool sharedPlacement = shared && parts.Shared != 0x1000u;
  p = PlaceElements(source, t, rawStart, hs, parts, kind, !sharedPlacement, mib, stripe);
  // Too few elements stayed or grew for the fixed ones: every element gets a new extent.
  if (sharedPlacement && p.Status == TV_STATUS_SUCCESS && !(parts.Cases & (kSameLayout | kTargetInPlace)) &&
      p.Grown != fixed && p.Kept != fixed && fixed != 0 && parts.Shared == 0x4000u &&
      ((p.Kept < fixed && p.Kept + p.Grown < fixed) || t->Level != TV_LEVEL_VOLUME || p.DataSum != capacity)) {
    // The parts are rewritten as for layouts without common disks before the second pass, so that
    // the flag words agree with extents that are all new.
    parts.Direction = TV_TRANSFORM_UP;
    parts.Stripe = 0x200;
    parts.Kind = TV_GAP_10MIB;
    parts.Shared = 0x1000;
    parts.Cases = 0;
    p = PlaceElements(source, t, rawStart, hs, parts, TV_GAP_10MIB, true, mib, stripe);
  }
  // Taken again because the second pass may have replaced the kind chosen before placement.
  const uint32_t targetKind = parts.Kind ? parts.Kind : TV_GAP_10MIB;
  status = p.Status;
  t->Capacity = capacity;
  // Placement does not fail a volume that ran out of room, so the shortage shows only in the sum
  // of its data sizes.
  if (status == TV_STATUS_SUCCESS && t->Level == TV_LEVEL_VOLUME && p.DataSum < capacity) status = TV_STATUS_NO_SPACE;
  if (status == TV_STATUS_SUCCESS && t->Level == TV_LEVEL_VOLUME && p.Placed < t->SpanCount) {
    // Unused members are dropped by building a smaller record. If that fails, t still points to
    // the old record, which the status check below frees.
    TV_CoreLogicalDevice* compact = TV_MgmtCompactVolume(t, p.Placed);
    if (!compact) {
      status = TV_STATUS_NO_MEMORY;
    } else {
      TV_FreeLogicalDevice(t);
      t = compact;
      // The request names the layout that was built: one span for each placed member.
      const_cast<TV_TransformRequest*>(r)->MemberCount = p.Placed;
    }
  }
  if (status != TV_STATUS_SUCCESS) {
    TV_FreeLogicalDevice(t);
    return status;
  }
  // The record as the task needs it.
  t->Capacity = capacity;
  // These fields are set only now because compaction may have replaced the record. The key is the
  // source's, with SubId and KeyWord cleared.
  t->Level = r->Level;
  t->Key = source->Key;
  t->Key.SubId = 0;
  t->Key.KeyWord = 0;
  t->ParentKey = source->ParentKey;
  // The parent table is bounded by the target's capacity as well, and the count below is cut to
  // match it.
  for (uint32_t i = 0; i < t->ParentCapacity && i < source->ParentCount; i++) t->ParentTable[i] = source->ParentTable[i];
  t->ParentCount = source->ParentCount < t->ParentCapacity ? source->ParentCount : t->ParentCapacity;
  t->CoreHandle = source->CoreHandle;
  t->CoreSubId = source->CoreSubId;
  TV_LdSetRedundancyClass(t);
  // A parity layout needs a stripe-lock table from its first write on. A parity source lends its
  // own until the end hands it over; any other source has none to lend.
  if (t->RedundancyClass == TV_CLASS_PARITY && !source->ParityWorkArea && !TV_DumpMode) {
    t->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(sizeof(TV_StripeLockTable)));
    if (!t->ParityWorkArea) {
      TV_FreeLogicalDevice(t);
      return TV_STATUS_NO_MEMORY;
    }
    // The table is allocated but not initialised, so it is cleared before the record can be used
    // for writes.
    memset(t->ParityWorkArea, 0, sizeof(TV_StripeLockTable));
  }
  t->PreferredReadCopy = preferred;
  // The target starts without a bitmap, and its copied array flags drop the bitmap bit; a
  // redundant layout gets its own below, once the capacity is known.
  t->Bitmap = nullptr;
  t->BitmapBytes = 0;
  t->BitmapRegionSize = 0;
  t->State = TV_LD_NORMAL;
  t->Priority = source->Priority = priority;
  t->ConfigMarks = TV_CONFIG_MARK_SEEN;
  t->ArrayFlags = source->ArrayFlags & ~TV_ARRAY_HAS_BITMAP;
  t->Is4K = source->Is4K;
  t->DistributedSpare = z.Distributed ? z.Spares : 0;
  t->CacheSetting = source->CacheSetting;
  memcpy(t->Text, source->Text, sizeof t->Text);
  if (TV_LdIsRedundant(t)) TV_SetupLogicalBitmap(t, t->Capacity);
  t->SpareCount = 0;
  // Spares carry over except for disks that the target now uses as members, which would otherwise
  // serve twice.
  for (uint32_t i = 0; i < source->SpareCount && t->SpareTable && t->SpareCount < t->SpareCapacity; i++) {
    const TV_DeviceKey& spare = source->SpareTable[i];
    if (!TV_IsMemberDevice(t, &spare)) t->SpareTable[t->SpareCount++] = spare;
  }
  // No element stayed on its old extent, so the stripe and shrink parts that describe data in
  // place are replaced.
  if (p.Kept == 0 && p.Grown == 0 && shared && (parts.Stripe & 0x100u)) {
    parts.Stripe = 0x200;
    parts.Shrink = 0;
  }
  source->TransformFlags = parts.Word(v);
  t->TransformFlags = parts.Word(targetKind);
  source->TaskKind = TV_TASK_TRANSFORM;
  const uint32_t region = TV_RegionSize(source, t);
  // A downward task starts one region below the end: 2048000 sectors with a region of 2048 start
  // at 2045952. The end is the source's for a volume or single-element target and the target's
  // otherwise. The subtraction cannot wrap, as the target is at least as large as the source.
  if ((source->TransformFlags & TV_TRANSFORM_DOWN) && source->Capacity > region)
    source->Watermark = (t->Level == TV_LEVEL_VOLUME || TV_LdIsSingleElementStripeOrMirror(t) ? source->Capacity
                                                                                             : t->Capacity) -
                        region;
  else
    source->Watermark = 0;
  source->RegionSize = region;
  source->TaskStatus = source->TaskMarker = 0;
  source->TransformPartner = t;
  // The drivers are chosen again only after flags, watermark and partner are set, so that the
  // choice sees the complete transform.
  TV_InstallLogicalDeviceDrivers(source);
  TV_LdSelectIoDispatch(source->Key.DeviceHandle);
  if (!TV_LdGeometryValid(source) || !TV_LdGeometryValid(t)) {
    // Unlinked before it is freed: the source must not point at a freed record.
    source->TransformPartner = nullptr;
    source->TaskKind = 0;
    source->TransformFlags = 0;
    TV_FreeLogicalDevice(t);
    // The previous selection was made with the partner linked; it is repeated now that the link
    // and flags are gone.
    TV_InstallLogicalDeviceDrivers(source);
    TV_LdSelectIoDispatch(source->Key.DeviceHandle);
    return TV_STATUS_INVALID_REQUEST;
  }
  // Set in both records only after both geometries were accepted, so a refused transform does not
  // leave a next task behind.
  source->TaskNext = t->TaskNext = TV_TASK_TRANSFORM;
  TV_PostEvent(TV_Services ? TV_Services->ControllerStatus : 0, kEventTransformStarted, source->Key.DeviceHandle, 0,
               0, 0, 0, 0, 0, 0);
  return TV_STATUS_SUCCESS;
}
