// Array creation: management write 2 and the size query of read 4109. The host's parameters become
// a create request; under the configuration write lock the disks are probed, the request is
// checked and its elements placed, the new array is installed, its first 16 KiB zeroed, its logical
// bitmap cleared on disk, the members' and spares' write caches set from the policy word, and the
// configuration committed, or the array's Create or Zero task started (which commits).
// Steps on the child IOC, in order: probed -> zeroed -> bitmap cleared -> committed -> finished.
#include <cstring>

#include "tv/array_management.h"
#include "tv/array_drivers.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv_config_store_private.h"
#include "tv_mgmt_private.h"

namespace {

constexpr uint32_t kLockCode = 2160, kReleaseWaiting = 2554, kReleaseLine = 2557;
constexpr uint32_t kMaxProtect = 8, kMaxRaid5 = 16, kMinRaid5 = 3, kMaxMirror = 16;
constexpr uint16_t kEventCreated = 1138, kEventCreateDone = 1027;
constexpr uint32_t kParityCacheBytes = 0x18000;

// The block is raw bytes, so a word is copied out with memcpy, which needs no alignment of p + at.
// The caller has to know that at + 4 lies inside the block.
uint32_t Word(const uint8_t* p, uint32_t at) {
  uint32_t v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

// Sectors in one MiB: 256 x 4096 and 2048 x 512 both make 1,048,576 bytes. Sizes in this file are
// in MiB until they are multiplied by this value, then in sectors of the members' own size.
uint64_t MiBOfSector(uint32_t sector) { return sector == 4096 ? 256 : 2048; }

uint32_t SectorOfKey(const TV_DeviceKey& key) { return TV_IsPhysicalDevice4K(key.DeviceId) ? 4096u : 512u; }

// The command, its parked caller and the bytes of its block ride ahead of the request.
struct alignas(8) CreateWork {
  TV_IOC* Command;
  TV_MgmtCaller Caller;
  // Points into the command's own block, not into a copy, so an answer written here lands where
  // the host's parameters were.
  uint8_t* Parameters;  // the block's byte 32: the size query answers here
  // Zero until TV_CreateRaidArray has installed the array; the steps after Probed find the array
  // again through it.
  uint16_t Handle;
};

CreateWork* WorkOf(TV_IOC* ioc) { return static_cast<CreateWork*>(ioc->pCallArgs); }
// The request starts right behind the work record in the same allocation. The record's alignment
// of 8 keeps its size a multiple of 8, so the 64-bit fields of the request are aligned too.
// Freeing the record frees the request.
TV_CoreCreateLogicalDevice* RequestOf(CreateWork* w) { return reinterpret_cast<TV_CoreCreateLogicalDevice*>(w + 1); }

// True when no Create task has to run, which is the exact opposite of the Create condition in
// SetTask; the two must change together. A Zero task is not considered here, so callers test
// TV_CREATE_ZERO_TASK beside it.
bool TaskLess(const TV_CoreCreateLogicalDevice* r) {
  return r->Level == TV_LEVEL_VOLUME || (r->CreateFlags & TV_CREATE_NO_TASK) ||
         ((r->Level == TV_LEVEL_STRIPED || r->Level == TV_LEVEL_MIRRORED) && r->ElementsPerSpan == 1);
}

// ---- TV_CreateRaidArray --------------------------------------------------------------------------

uint32_t FreeHandle() {
  // Handle 0 is never given out, which lets 0 mean that the table is full. The handle is not
  // reserved by this search: it stays free until the array is stored in the table, so the
  // configuration write lock has to be held across both.
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (!TV_CoreLogicalDeviceTable[h]) return h;
  return 0;
}

// How many element sizes of data the array holds. Striped loses one element per span: 2 spans of 5
// give (5 - 1) * 2 = 8. Mirrored counts one element for each span, however many copies there are.
uint32_t DataUnits(uint32_t level, uint32_t spans, uint32_t elements) {
  switch (level) {
    case TV_LEVEL_STRIPED: return (elements - 1) * spans;
    case TV_LEVEL_MIRRORED:
    case TV_LEVEL_VOLUME:
    case TV_LEVEL_LEGACY: return spans;
    default: return elements * spans;
  }
}

// The size query's answer in MiB: what the members' free space allows.
uint64_t LargestSize(const TV_CoreCreateLogicalDevice* r, uint64_t mib) {
  TV_FreeSpaceSurvey survey;
  TV_SurveyFreeSpace(nullptr, nullptr, r->Devices, &survey, r->SpanCount, r->ElementsPerSpan, r->Level);
  // With no elements per span the striped case would compute 0 - 1 in unsigned arithmetic, and
  // this runs before the caller refuses zero counts, hence the guard.
  const uint64_t units = r->ElementsPerSpan ? DataUnits(r->Level, r->SpanCount, r->ElementsPerSpan) : 0;
  uint64_t size = 0, h = 0;
  if (r->Level == TV_LEVEL_VOLUME) {
    size = survey.VolumeFreeSum / mib;
  } else if (survey.LargestMin > 10 * mib) {
    // The smallest member sets the size, less the 10 MiB reserve each element carries. With 1010
    // MiB as the survey's LargestMin, h is 1000, and a striped span of 4 has 3 units, so the size
    // is 3000 MiB. At 10 MiB or less the size stays 0, which the caller then refuses.
    h = (survey.LargestMin - 10 * mib) / mib;
    size = units * h;
  }
  if (size) {
    // Distributed spares take part of every element, so h shrinks and the size is worked out again
    // from it. A volume has no per-element h and keeps the sum from above.
    h = TV_SizeAfterDistributedSpares(r->Level, r->SpanCount, r->ElementsPerSpan, r->CreateFlags & TV_CREATE_AUTO_PROTECT,
                                      r->ProtectLevel, h);
    if (r->Level != TV_LEVEL_VOLUME) size = units * h;
  }
  return size;
}

// Per-element size in MiB for the asked size, or 0 with the refusal in *status.
uint64_t ElementMiB(const TV_CoreCreateLogicalDevice* r, uint64_t f, uint32_t* status) {
  // The divisions below rely on the caller having refused zero spans and zero elements. *status is
  // written only on a refusal, so the caller has to set it to success first; a size of 0 returns 0
  // with the status untouched.
  const uint32_t spans = r->SpanCount, n = r->ElementsPerSpan;
  if (f == 0) return 0;
  switch (r->Level) {
    case TV_LEVEL_VOLUME: return f;
    case TV_LEVEL_STRIPED: {
      if (n > kMaxRaid5) {
        TV_PRINT("TV_CreateRaidArray: Error, raid5 set greater than %d elements\n", kMaxRaid5);
        *status = TV_STATUS_INVALID_REQUEST;
        return 0;
      }
      if (n < kMinRaid5) {
        TV_PRINT("TV_CreateRaidArray: Error, second_count = %d, less than raid5 minimum element %d\n", n, kMinRaid5);
        *status = TV_STATUS_INVALID_REQUEST;
        return 0;
      }
      // Rounds up, so the array is never smaller than asked. For 1000 MiB on one span of 4, 1000 /
      // 3 gives 333, which covers only 999, so h becomes 334. One step is enough because the
      // divisions lose less than one element size. The minimum of 3 elements above keeps n - 1
      // from being zero.
      uint64_t h = f / spans / (n - 1);
      if (uint64_t{spans} * (n - 1) * h < f) h++;
      return h;
    }
    case TV_LEVEL_MIRRORED:
      if (spans == 1 && n == 1) {
        TV_PRINT("TV_CreateRaidArray: Error, raid0 set with only 1 element\n");
        *status = TV_STATUS_INVALID_REQUEST;
        return 0;
      }
      if (n > kMaxMirror) {
        TV_PRINT("TV_CreateRaidArray: Error, raid1 set greater than %d elements\n", kMaxMirror);
        *status = TV_STATUS_INVALID_REQUEST;
        return 0;
      }
      // Each span holds its share of the data once, rounded up: 1001 MiB over 2 spans gives 501
      // per element.
      return (f + spans - 1) / spans;
    default: return f;
  }
}

struct SpareLayout {
  bool Distributed;
  uint32_t Units;  // e': the distributed spare units, at most 8
  uint64_t A;      // the raw element size with them, in MiB
};

SpareLayout DistributedSpares(const TV_CoreCreateLogicalDevice* r, uint64_t h) {
  // Starts from the level the request asked for. Units alone decides nothing: FillRecord and the
  // raw size use it only when Distributed is set, so a striped span of 3 gets no distributed
  // spares whatever the request says.
  SpareLayout s{false, r->ProtectLevel, 0};
  const uint32_t level = r->Level, spans = r->SpanCount, n = r->ElementsPerSpan;
  if ((level == TV_LEVEL_STRIPED && n > 3) || (level == TV_LEVEL_MIRRORED && spans > 2)) {
    const uint32_t units = TV_StripeUnits(level, spans, n);
    s.Units = TV_StripeMap(level, r->CreateFlags & TV_CREATE_AUTO_PROTECT, spans, n, units, r->ProtectLevel);
    s.A = TV_MapOffset1(s.Units, units, h);
    // Both values must be non-zero; otherwise the array is laid out plainly and the element size
    // is h with no addition for spares.
    s.Distributed = units && s.Units;
  } else if (level != TV_LEVEL_VOLUME && level != TV_LEVEL_STRIPED && level != TV_LEVEL_MIRRORED) {
    s.Distributed = true;
  }
  // An automatic protect level is let past the caller's range check, so the value is brought into
  // range here before it reaches the array's record.
  if (s.Units > kMaxProtect) s.Units = kMaxProtect;
  return s;
}

// The members' disks are all of the first one's sector size (the maps work in one unit).
bool OneSectorSize(const TV_CoreCreateLogicalDevice* r, uint32_t members) {
  // The first member sets the unit for the whole array, so the caller must pass at least one.
  // Members whose disk is not found are passed over here, because PlaceMembers refuses them with
  // the more exact offline status.
  const uint32_t sector = SectorOfKey(r->Devices[0]);
  for (uint32_t i = 1; i < members; i++)
    if (TV_FindPhysicalDeviceById(r->Devices[i].DeviceId) && SectorOfKey(r->Devices[i]) != sector) return false;
  return true;
}

// Places every member; the last failure's status (1 when all got extents). A volume counts its
// members with an extent and their data.
uint32_t PlaceMembers(TV_CoreLogicalDevice* d, const TV_CoreCreateLogicalDevice* r, uint64_t mib, uint64_t h,
                      uint64_t raw, uint32_t* placed, uint64_t* dataSum) {
  uint32_t status = TV_STATUS_SUCCESS;
  const bool volume = r->Level == TV_LEVEL_VOLUME;
  const uint64_t reserve = 10 * mib;
  // For a volume this is what is still to be found and it shrinks from member to member; at other
  // levels it stays at raw, as every member needs the same extent.
  uint64_t need = raw;
  for (uint32_t j = 0; j < r->SpanCount; j++)
    for (uint32_t k = 0; k < r->ElementsPerSpan; k++) {
      // The request lists its devices span after span: with 4 elements per span, element 1 of span
      // 2 is entry 9.
      const TV_DeviceKey& entry = r->Devices[j * r->ElementsPerSpan + k];
      const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceById(entry.DeviceId);
      if (!disk || (disk->State != TV_PHYS_ONLINE && disk->State != TV_PHYS_SMART_ERROR)) {
        TV_PRINT("TV_CreateRaidArray: Error - Invalid or missing device: Handle %d, Device ID = %I64x\n",
                 entry.DeviceHandle, entry.DeviceId);
        status = TV_STATUS_OFFLINE;
        // This leaves only the current span. The next span is still tried, but status is never set
        // back to success, so one failure anywhere is enough for the caller to drop the whole
        // array.
        break;
      }
      if (disk->Type != TV_PHYS_MEMBER) {
        TV_PRINT("TV_CreateRaidArray: Error - Device not initialized: Handle %d, Device ID = %I64x\n",
                 entry.DeviceHandle, entry.DeviceId);
        status = TV_STATUS_NOT_MEMBER_DISK;
        break;
      }
      // A volume already has all its space, so the remaining members get no extent. The test comes
      // after the disk checks on purpose: even a member that is not needed must be present and
      // initialized.
      if (need == 0) continue;
      // The disk's own handle and route: the free-space map and the member IO go by them.
      TV_DeviceKey key = entry;
      key.DeviceHandle = disk->DeviceHandle;
      key.SubId = disk->SubId;
      TV_FreeExtent got;
      TV_AllocateElementExtent(&got, &key, TV_LdElement(d, j, k), need, h * mib, TV_GAP_10MIB, r->Level);
      if (got.Count == 0) {
        if (!volume) {
          status = TV_STATUS_NO_SPACE;
          break;
        }
        // A full disk is no error for a volume. It is left without an extent, and the caller
        // compares the sum of the others with the capacity.
        continue;
      }
      if (!volume) continue;
      (*placed)++;
      *dataSum += got.Count - reserve;
      // Every extent spends 10 MiB on its own reserve, so the rest needs that amount again. For
      // 1000 MiB of data, need starts at 1010; an extent of 410 brings 400 of data and leaves 1010
      // - 410 + 10 = 610, which is the missing 600 plus one reserve.
      need = got.Count < need ? need - got.Count + reserve : 0;
    }
  return status;
}

void FillRecord(TV_CoreLogicalDevice* d, const TV_CoreCreateLogicalDevice* r, uint32_t handle, uint64_t capacity,
                const SpareLayout& spares, uint32_t sector) {
  d->State = TV_LD_NORMAL;
  d->Level = r->Level;
  d->Key.DeviceHandle = static_cast<uint16_t>(handle);
  d->Key.SubId = 0;
  d->Key.KeyWord = 0;
  d->CoreHandle = TV_CoreDeviceKey.DeviceHandle;
  d->CoreSubId = TV_CoreDeviceKey.SubId;
  d->ParentKey = TV_CoreDeviceKey;
  TV_DeviceKey host = {};
  host.DeviceId = TV_Services->ControllerId;
  host.DeviceHandle = TV_HANDLE_CONTROL;
  d->ParentTable[0] = host;
  d->Capacity = capacity;
  // The disk cache bits concern the member disks and are applied by SetWriteCaches; they must not
  // stay in the array's own policy.
  d->CacheSetting = r->Policy & ~TV_POLICY_DISK_CACHE_BITS;
  d->ConfigMarks = TV_CONFIG_MARK_SEEN;
  // A volume stores its element count here, taken from d and not from the request because
  // compaction may have reduced it. Otherwise it is 64 KiB in sectors: 16 x 4096 or 128 x 512.
  d->StripeSize = r->Level == TV_LEVEL_VOLUME ? d->SpanCount * d->ElementsPerSpan : (sector == 4096 ? 16u : 128u);
  d->DistributedSpare = spares.Distributed ? spares.Units : 0;
  // The preferred copy counts from 1, and 0 means no preference. A value beyond the copies in a
  // span is dropped without an error.
  const bool preferred = r->Level == TV_LEVEL_MIRRORED && r->ElementsPerSpan > 1 && r->PreferredElement > 0 &&
                         r->PreferredElement <= r->ElementsPerSpan;
  d->PreferredReadCopy = preferred ? r->PreferredElement : 0;
  // Values outside 1 to 99 become 1 and do not refuse the request.
  d->Priority = r->Priority >= 1 && r->Priority <= 99 ? r->Priority : 1;
  d->RedundancyClass = TV_RedundancyClassFor(r->Level, r->ElementsPerSpan);
  d->Is4K = sector == 4096;
  memcpy(d->Text, r->HostData, sizeof d->Text);
}

bool IdInUse(uint64_t id) {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->Key.DeviceId == id) return true;
  return false;
}

void AddRequestSpares(TV_CoreLogicalDevice* d, const TV_CoreCreateLogicalDevice* r) {
  const uint32_t n = r->SpareCount < TV_CREATE_MAX_SPARES ? r->SpareCount : TV_CREATE_MAX_SPARES;
  // Spares that do not fit the table are left out silently, as are those already serving as
  // members of the array and those listed twice. None of these fails the creation.
  for (uint32_t i = 0; i < n && d->SpareCount < d->SpareCapacity; i++) {
    const TV_DeviceKey& spare = r->Spares[i];
    if (TV_LdHasElementHandle(d, &spare)) continue;
    bool listed = false;
    for (uint32_t s = 0; s < d->SpareCount && !listed; s++)
      listed = d->SpareTable[s].DeviceHandle == spare.DeviceHandle && d->SpareTable[s].SubId == spare.SubId &&
               !TV_DeviceKeyEqual(&d->SpareTable[s], &TV_CoreDeviceKey);
    if (!listed) d->SpareTable[d->SpareCount++] = spare;
  }
}

// The task rule; false when the task's target could not be built.
bool SetTask(TV_CoreLogicalDevice* d, const TV_CoreCreateLogicalDevice* r) {
  // The zero flag is tested first and decides alone; TV_CreateRaidArray has already refused a
  // request that sets it together with the no-task flag.
  const uint32_t flags = r->CreateFlags;
  if (flags & TV_CREATE_ZERO_TASK) {
    d->TaskKind = TV_TASK_ZERO;
    return TV_CreateTransformDevice(d, 0) != 0;
  }
  const bool striped = r->Level == TV_LEVEL_STRIPED || r->Level == TV_LEVEL_MIRRORED;
  if (!(flags & TV_CREATE_NO_TASK) && ((striped && r->ElementsPerSpan > 1) || (!striped && r->Level != TV_LEVEL_VOLUME))) {
    d->TaskKind = TV_TASK_CREATE;
    // The mark is set before the transform device is built. Only the striped level needs it, since
    // its parity does not match the data until the task has run.
    if (r->Level == TV_LEVEL_STRIPED) d->ArrayFlags |= TV_ARRAY_PARITY_DIRTY;
    return TV_CreateTransformDevice(d, 0) != 0;
  }
  // With no task, every field that describes a running transform is cleared and its I/O entry is
  // set to the failing driver.
  d->TransformFlags = 0;
  d->RegionSize = 0;
  d->Slots.EntryDriver = TV_FailIoDriver;
  d->Watermark = 0;
  d->TaskKind = d->TaskStatus = d->TaskMarker = 0;
  d->TransformPartner = nullptr;
  d->State = TV_LD_NORMAL;
  // A redundant array whose task was declined is marked, so the skipped work stays on record.
  if ((flags & TV_CREATE_NO_TASK) && TV_LdIsRedundant(d)) d->ArrayFlags |= TV_ARRAY_TASK_DUE;
  return true;
}

void WriteQueryReply(uint8_t* reply, const TV_CoreCreateLogicalDevice* r, uint32_t count, uint64_t sizeMiB,
                     uint32_t spans, uint32_t elements) {
  // The answer uses the same offsets that TV_ImportCreateRequest reads, so level, count, size and
  // shape go back in the places where a create request carries them. For a compacted volume the
  // shape is the reduced one.
  memcpy(reply + 0, &r->Level, 4);
  memcpy(reply + 4, &count, 4);
  memcpy(reply + 20, &sizeMiB, 8);
  memcpy(reply + 36, &spans, 4);
  memcpy(reply + 40, &elements, 4);
}

}  // namespace

// Builds a new volume of placed spans with one element each from the elements that got space. With
// extents on members 0 and 2 of 4, the result has 2 spans, in the same order. The old array is
// left alone and the caller frees it; null means the allocation failed.
TV_CoreLogicalDevice* TV_MgmtCompactVolume(const TV_CoreLogicalDevice* d, uint32_t placed) {
  TV_CoreLogicalDevice* v = TV_AllocLogicalDevice(placed, 1, d->ParentCount, d->SpareCount);
  if (!v) return nullptr;
  TV_LdCopy(v, d);
  uint32_t at = 0;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* x = TV_LdElement(d, s, e);
      // A region size of zero marks a member that got no extent. The bound on at keeps the copy
      // inside the new table even if placed were smaller than the number of such elements.
      if (x && x->RegionSize && at < placed) *TV_LdElement(v, at++, 0) = *x;
    }
  v->StripeSize = placed;
  return v;
}

TV_DeviceKey TV_KeyOfHostEntry(const uint8_t* entry) {
  TV_DeviceKey key = {};
  // An entry is 16 packed bytes: an 8-byte ID, two 2-byte fields and a 4-byte word. They are
  // copied one by one because the entry need not be aligned.
  memcpy(&key.DeviceId, entry, 8);
  memcpy(&key.DeviceHandle, entry + 8, 2);
  memcpy(&key.SubId, entry + 10, 2);
  key.Reserved = 0;
  memcpy(&key.KeyWord, entry + 12, 4);
  return key;
}

uint32_t TV_ImportCreateRequest(TV_CoreCreateLogicalDevice* r, const uint8_t* p) {
  // The host's fields are packed, with 8-byte values at offsets 20 and 28, so each is copied on
  // its own. Nothing but the spare count is limited here: the caller has to make sure that r has
  // room for, and p contains, as many device entries as the count at offset 4 says.
  r->Unused = 0;
  memcpy(&r->Level, p, 4);
  memcpy(&r->DeviceCount, p + 4, 4);
  memcpy(&r->SpareCount, p + 8, 4);
  memcpy(&r->Policy, p + 12, 4);
  memcpy(&r->CreateFlags, p + 16, 4);
  memcpy(&r->SizeMiB, p + 20, 8);
  memcpy(&r->DeviceId, p + 28, 8);
  memcpy(&r->SpanCount, p + 36, 4);
  memcpy(&r->ElementsPerSpan, p + 40, 4);
  memcpy(&r->ProtectLevel, p + 44, 4);
  memcpy(&r->PreferredElement, p + 48, 4);
  memcpy(&r->Priority, p + 52, 4);
  memcpy(r->HostData, p + 56, sizeof r->HostData);
  r->CreatedId = 0;
  r->CreatedHandle = r->CreatedSubId = 0;
  r->CreatedWord = r->Output = 0;
  // The spare entries that lie before the device entries; the rest of the slots name no disk.
  const uint32_t spares = r->SpareCount < TV_CREATE_HOST_SPARES ? r->SpareCount : TV_CREATE_HOST_SPARES;
  for (uint32_t i = 0; i < TV_CREATE_MAX_SPARES; i++)
    r->Spares[i] = i < spares ? TV_KeyOfHostEntry(p + TV_CREATE_SPARES_AT + TV_CREATE_ENTRY_BYTES * i) : TV_CoreDeviceKey;
  // The count is cut to the entries really read, so AddRequestSpares does not walk into the slots
  // filled with the core's own key.
  r->SpareCount = spares;
  for (uint32_t i = 0; i < r->DeviceCount; i++)
    r->Devices[i] = TV_KeyOfHostEntry(p + TV_CREATE_DEVICES_AT + TV_CREATE_ENTRY_BYTES * i);
  return spares;
}

// Refusals come first, then placing, then installing, so a failure before the table entry is
// written only has to free d. A size query takes the same path through placing and stops there,
// which means that the size it reports was really placed once. The Created fields of the request
// count only when success is returned.
uint32_t TV_CreateRaidArray(TV_CoreCreateLogicalDevice* r, uint16_t* handleOut, uint8_t* reply) {
  const uint32_t sector = r->DeviceCount ? SectorOfKey(r->Devices[0]) : 512u;
  const uint64_t mib = MiBOfSector(sector);
  const uint32_t handle = FreeHandle();
  if (!handle) return TV_STATUS_NO_HANDLE;
  // The size in the answer is cleared early, so a query refused further down does not leave the
  // host's own number standing there.
  if (reply) memset(reply + 20, 0, 8);
  const uint32_t flags = r->CreateFlags;
  if ((flags & TV_CREATE_ZERO_TASK) && (flags & TV_CREATE_NO_TASK)) return TV_STATUS_INVALID_REQUEST;
  if (r->Policy & ~(TV_POLICY_ARRAY_CACHE_BITS | TV_POLICY_DISK_CACHE_BITS)) {
    // The policy goes into every member request's flags: only bits the stack knows may.
    TV_PRINT("TV_CreateRaidArray: Error, unknown policy bits 0x%x\n",
             r->Policy & ~(TV_POLICY_ARRAY_CACHE_BITS | TV_POLICY_DISK_CACHE_BITS));
    return TV_STATUS_INVALID_REQUEST;
  }
  const uint32_t spans = r->SpanCount, n = r->ElementsPerSpan;
  // The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32 and pass. Once it
  // is no larger than the device count it fits in 32 bits, which makes the casts below lossless.
  // The check has to precede LargestSize, which hands the device list and this shape to the
  // survey.
  const uint64_t members = uint64_t{spans} * n;
  if (members > r->DeviceCount) return TV_STATUS_INVALID_REQUEST;
  uint64_t f = r->SizeMiB;
  if (flags & TV_CREATE_SIZE_QUERY) f = LargestSize(r, mib);
  if (r->ProtectLevel > kMaxProtect && !(flags & TV_CREATE_AUTO_PROTECT)) {
    TV_PRINT("TV_CreateRaidArray: Error, invalid protect level %d\n", r->ProtectLevel);
    return TV_STATUS_INVALID_REQUEST;
  }
  // Must stay ahead of ElementMiB, which divides by the span count.
  if (spans == 0 || n == 0) {
    TV_PRINT("TV_CreateRaidArray: Error, first_count = %d, second_count = %d\n", spans, n);
    return TV_STATUS_INVALID_REQUEST;
  }
  if (spans > TV_MAX_SPANS || n > TV_MAX_ELEMENTS_PER_SPAN) return TV_STATUS_FAILED;
  if (r->Level == TV_LEVEL_LEGACY && members != 1) {
    // A Legacy array passes its first element through: more spans would map past that element's
    // region, and more elements would hold regions nothing reads or frees with the disk.
    TV_PRINT("TV_CreateRaidArray: Error, a legacy device of %d spans of %d\n", spans, n);
    return TV_STATUS_INVALID_REQUEST;
  }
  uint32_t status = TV_STATUS_SUCCESS;
  const uint64_t h = ElementMiB(r, f, &status);
  if (status != TV_STATUS_SUCCESS) return status;
  const SpareLayout spares = DistributedSpares(r, h);
  if (h == 0) {
    TV_PRINT("TV_CreateRaidArray: Error - segment size less than 1 M\n");
    return TV_STATUS_INVALID_REQUEST;
  }
  if (TV_RequestHasDuplicateDevices(r->Devices, static_cast<uint32_t>(members))) {
    TV_PRINT("TV_CreateRaidArray: Error - Duplicate devices\n");
    return TV_STATUS_DUPLICATE_DEVICES;
  }
  if (TV_AnyDeviceHasSmartError(r->Devices, static_cast<uint32_t>(members))) {
    TV_PRINT("TV_CreateRaidArray: Error - devices have smart error\n");
    return TV_STATUS_SMART_ERROR;
  }
  if (TV_RedundancyClassFor(r->Level, n) == 0) {
    TV_PRINT("TV_CreateRaidArray: unknown base_type\n");
    return TV_STATUS_INVALID_REQUEST;
  }
  if (!OneSectorSize(r, static_cast<uint32_t>(members))) {
    TV_PRINT("TV_CreateRaidArray: Error - members of different sector sizes\n");
    return TV_STATUS_INVALID_REQUEST;
  }
  const uint32_t dataPerSpan = TV_DataElementsPerSpan(r->Level, n);
  // For 1000 MiB on one striped span of 4 with 512-byte sectors, h is 334 and the capacity 334 x
  // 2048 x 3 = 2,052,096 sectors, or 1002 MiB. A volume's h is already the size of the whole
  // array, so it is not multiplied by the spans.
  uint64_t capacity = h * mib * dataPerSpan;
  if (r->Level != TV_LEVEL_VOLUME) capacity *= spans;
  // What each member must give up: the element, or its larger size with distributed spares, plus
  // the 10 MiB reserve. In the example above that is 344 MiB, or 704,512 sectors.
  const uint64_t raw = ((spares.Distributed && spares.Units) ? spares.A + 10 : h + 10) * mib;
  TV_CoreLogicalDevice* d = TV_AllocLogicalDevice(spans, n, 1, 0);
  if (!d) return TV_STATUS_NO_MEMORY;
  TV_PRINT("RAID0list %d, &list 0x%x, list 0x%x\n", spans, (uint32_t)(uintptr_t)d->SpanTable,
           (uint32_t)(uintptr_t)d->SpanTable[0]);
  TV_PRINT("p_core_logical_element address = 0x%x, first %d, second %d\n", (uint32_t)(uintptr_t)d->SpanTable[0], spans, n);
  uint32_t placed = 0;
  uint64_t dataSum = 0;
  status = PlaceMembers(d, r, mib, h, raw, &placed, &dataSum);
  uint32_t count = r->DeviceCount;
  if (status == TV_STATUS_SUCCESS && r->Level == TV_LEVEL_VOLUME) {
    if (dataSum < capacity) {
      TV_PRINT("TV_CreateRaidArray: not enough free space: required: %I64x, available: %I64x\n", capacity, dataSum);
      status = TV_STATUS_NO_SPACE;
    } else if (placed < spans * n) {
      TV_CoreLogicalDevice* v = TV_MgmtCompactVolume(d, placed);
      TV_FreeLogicalDevice(d);
      // The old array is already freed, so d takes the new one even when it is null, and the null
      // case returns without another free.
      d = v;
      if (!d) return TV_STATUS_NO_MEMORY;
    }
    count = placed;
  }
  if (status != TV_STATUS_SUCCESS) {
    TV_FreeLogicalDevice(d);
    return status;
  }
  // The placed array was only a trial. It never entered the table, and freeing it ends the query.
  if (flags & TV_CREATE_SIZE_QUERY) {
    if (reply) WriteQueryReply(reply, r, count, f, d->SpanCount, d->ElementsPerSpan);
    TV_FreeLogicalDevice(d);
    return TV_STATUS_SUCCESS;
  }
  FillRecord(d, r, handle, capacity, spares, sector);
  if (d->RedundancyClass == TV_CLASS_PARITY) {
    d->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(kParityCacheBytes));
    if (!d->ParityWorkArea) {
      TV_FreeLogicalDevice(d);
      return TV_STATUS_NO_MEMORY;
    }
    TV_Services->OsMemZero(d->ParityWorkArea, TV_Services->CpuMemId, kParityCacheBytes);
  }
  d->Key.DeviceId = r->DeviceId;
  // The ID from the request is kept if it is free, so a host can choose it; zero or an ID already
  // in the table gets a new one.
  if (d->Key.DeviceId == 0 || IdInUse(d->Key.DeviceId)) d->Key.DeviceId = TV_NewLogicalDeviceId();
  if (sector == 4096) TV_PRINT("TV_CreateRaidArray: Setting Array as 4K for Array %d\n, logical", handle);
  if ((r->Level == TV_LEVEL_STRIPED || r->Level == TV_LEVEL_MIRRORED) && TV_LdIsRedundant(d)) {
    d->ArrayFlags &= ~TV_ARRAY_HAS_BITMAP;
    TV_SetupLogicalBitmap(d, d->Capacity);
  }
  r->CreatedId = d->Key.DeviceId;
  r->CreatedHandle = static_cast<uint16_t>(handle);
  AddRequestSpares(d, r);
  // An array about to be zeroed is held back from the host just like one created as hidden.
  if (flags & (TV_CREATE_ZERO_TASK | TV_CREATE_HIDDEN)) d->ArrayFlags |= TV_ARRAY_NOT_PRESENTED;
  if (flags & TV_CREATE_OPTION_NO_SCAN) d->ArrayFlags |= TV_ARRAY_NO_SCAN;
  if (!SetTask(d, r)) {
    TV_FreeLogicalDevice(d);
    return TV_STATUS_FAILED;
  }
  TV_InstallLogicalDeviceDrivers(d);
  // From here on the array can be found by its handle, so its record, task and drivers have to be
  // complete before this store. The dispatch is selected afterwards because it goes by the handle.
  TV_CoreLogicalDeviceTable[handle] = d;
  TV_LdSelectIoDispatch(handle);
  if (!TV_LdGeometryValid(d)) {  // cannot fail after the checks above; kept as the last guard
    // The reverse order matters: the table entry goes first and the dispatch is chosen again, and
    // only then is the memory freed, so the table never points at a freed array.
    TV_CoreLogicalDeviceTable[handle] = nullptr;
    TV_LdSelectIoDispatch(handle);
    TV_FreeLogicalDevice(d);
    return TV_STATUS_FAILED;
  }
  *handleOut = static_cast<uint16_t>(handle);
  TV_PostEvent(TV_Services->ControllerStatus, kEventCreated, handle, 0, 0, 0, 0, 0, 0, 0);
  // With no task to wait for, the array is validated and reported as done at once.
  if (TaskLess(r) && !(flags & TV_CREATE_ZERO_TASK)) {
    TV_ValidateLogicalDevice(d, 0, 0, 0);
    TV_PostEvent(TV_Services->ControllerStatus, kEventCreateDone, handle, 0, 0, 0, 0, 0, 0, 0);
  }
  return TV_STATUS_SUCCESS;
}

// ---- TV_CreateDevice ------------------------------------------------------------------------------

namespace {

void Finished(TV_IOC* child);

// Ends the command from a step that has no further I/O outstanding. The child and the work record
// are gone when it returns, so the caller must not touch them.
void Finish(TV_IOC* child, uint32_t status) {
  child->Status = status;
  Finished(child);
}

// The member disks' write caches from the policy word, then the dedicated spares like the members.
void SetWriteCaches(const TV_CoreCreateLogicalDevice* r, const TV_CoreLogicalDevice* d) {
  const uint32_t policy = r->Policy;
  // An explicit on or off applies to every member alike, unless the default bit is set too.
  // Otherwise each disk follows its own default, and a disk that is missing, fixed or without a
  // default is left as it is.
  const bool forced = (policy & (TV_POLICY_DISK_CACHE_ON | TV_POLICY_DISK_CACHE_OFF)) &&
                      !(policy & TV_POLICY_DISK_CACHE_DEFAULT);
  // This walks the request, not the array, so it also reaches members that a compacted volume left
  // out. A failed update is only printed and does not fail the creation.
  for (uint32_t j = 0; j < r->SpanCount; j++)
    for (uint32_t k = 0; k < r->ElementsPerSpan; k++) {
      const TV_DeviceKey& key = r->Devices[j * r->ElementsPerSpan + k];
      uint32_t value, keep;
      if (forced) {
        value = (policy & TV_POLICY_DISK_CACHE_ON) ? TV_WRITE_CACHE_ENABLE : TV_WRITE_CACHE_DISABLE;
        keep = 0;
      } else {
        const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(key.DeviceHandle, key.SubId);
        const uint32_t drive = disk ? disk->DriveFlags : 0;
        if (!disk || (drive & TV_DRIVE_CACHE_FIXED)) continue;
        if (drive & TV_DRIVE_CACHE_DEFAULT_ON)
          value = TV_WRITE_CACHE_ENABLE;
        else if (drive & TV_DRIVE_CACHE_DEFAULT_OFF)
          value = TV_WRITE_CACHE_DISABLE;
        else
          continue;
        keep = 1;
      }
      const uint32_t result = TV_UpdateDiskWriteCachePolicy(&key, value, keep);
      if (result != TV_STATUS_SUCCESS)
        TV_PRINT("%s: TV_UpdateDiskWriteCachePolicy method returned Failure. Failure Code = %d\n", "TV_CreateDevice",
                 result);
    }
  for (uint32_t i = 0; d && i < d->SpareCount; i++) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(d->SpareTable[i].DeviceHandle, d->SpareTable[i].SubId);
    if (disk && (disk->DriveFlags & TV_DRIVE_CACHE_FIXED)) continue;
    if (!TV_FindAndUpdatePDWriteCacheForDHS(d, &d->SpareTable[i]))
      TV_PRINT("%s: Set Physical Disk Write Cache Failed while creating VD \n", "TV_CreateDevice");
  }
}

void Finished(TV_IOC* child) {
  CreateWork* w = WorkOf(child);
  TV_IOC* command = w->Command;
  if (child->Flags2 & TV_IOC2_OWNS_BUFFERS) TV_FreeIocBuffers(child);
  // For the host, a task that was started counts as a successful creation.
  const uint32_t status = child->Status == TV_STATUS_TASK_STARTED ? TV_STATUS_SUCCESS : child->Status;
  // Without the wait flag the lock is always still held and is given up here. With it, the lock
  // went along with the child's work, so it is released only while the child still counts as its
  // owner.
  if (!(child->Flags2 & TV_IOC2_WAIT_FOR_END))
    TV_ReleaseConfigWriteLock(command, kReleaseLine);
  else if (pConfigWriteLockOwner && TV_IsConfigWriteLockOwner(child))
    TV_ReleaseConfigWriteLock(command, kReleaseWaiting);
  child->pCallArgs = nullptr;
  TV_FreeIoc(child);
  // The parked caller is copied out because the work record is freed before the command is
  // resumed. The lock has been dealt with by then, so the resumed command finds it settled.
  const TV_MgmtCaller caller = w->Caller;
  TV_FREE(w);
  TV_MgmtReturnToCaller(command, caller, status);
}

void Committed(TV_IOC* child) {
  CreateWork* w = WorkOf(child);
  const TV_CoreCreateLogicalDevice* r = RequestOf(w);
  child->PathFlags &= ~TV_PATH_REPORT_STATUS;
  child->DeviceKey = w->Handle;
  child->Handle = w->Handle;
  // Reached after a real commit for arrays without a task, and directly from BitmapCleared for the
  // others. The first kind, and any failure, ends here; the second goes on to start its task,
  // which does the commit.
  if (child->Status != TV_STATUS_SUCCESS || (TaskLess(r) && !(r->CreateFlags & TV_CREATE_ZERO_TASK))) {
    Finished(child);
    return;
  }
  if (child->Flags2 & TV_IOC2_WAIT_FOR_END) child->LockHandle = w->Command->LockHandle;
  child->RequestKind = TV_REQUEST_TASK_SET;
  child->Callback = Finished;
  TV_SetupTransform(child);
}

void BitmapCleared(TV_IOC* child) {
  CreateWork* w = WorkOf(child);
  const TV_CoreCreateLogicalDevice* r = RequestOf(w);
  SetWriteCaches(r, TV_LdOfHandle(w->Handle));
  child->Flags2 &= ~TV_BITMAP_CLEAR;
  // The result of clearing the bitmap is not carried on: the status is set to success so that
  // Committed judges only the commit.
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = Committed;
  // The same test as in Committed. If the two differed, an array could be neither committed nor
  // given a task.
  if (TaskLess(r) && !(r->CreateFlags & TV_CREATE_ZERO_TASK)) {
    child->PathFlags |= TV_PATH_REPORT_STATUS;
    TV_UpdateConfig(child);
    return;
  }
  TV_ScheduleCallback(child);
}

// Also entered directly when the request asked for no zeroing. A failed zeroing is printed and
// creation goes on, since the array is already installed.
void Zeroed(TV_IOC* child) {
  CreateWork* w = WorkOf(child);
  if (child->Status != TV_STATUS_SUCCESS)
    TV_PRINT("TV_CreateDevice: zeroing the start of device %d failed, status %d\n", w->Handle, child->Status);
  TV_CoreLogicalDevice* d = TV_LdOfHandle(w->Handle);
  child->pLd = d;
  child->Flags2 |= TV_IOC2_LD_GIVEN;
  child->Callback = BitmapCleared;
  // Only redundant arrays have their bitmap cleared, over the whole device; the others go straight
  // to the next step with the same callback.
  if (d && TV_LdIsRedundant(d)) {
    child->Flags2 |= TV_BITMAP_CLEAR;
    child->LineLba = child->Lba = 0;
    child->SectorCount = TV_BITMAP_WHOLE_DEVICE;
    child->SavedLineLba = 0;
    child->SavedSectorCount = 0;
    TV_SetLogicalBitmap(child);
    return;
  }
  TV_ScheduleCallback(child);
}

void Probed(TV_IOC* child) {
  CreateWork* w = WorkOf(child);
  TV_CoreCreateLogicalDevice* r = RequestOf(w);
  // The probe may find out that 4096-byte sectors are in use, and the command has to carry that
  // flag as well.
  if (child->Flags & TV_IOC_4K) w->Command->Flags |= TV_IOC_4K;
  if (r->CreateFlags & TV_CREATE_SIZE_QUERY) {
    uint16_t unused = 0;
    // A query needs no handle of its own, so the one passed is thrown away. The answer goes
    // straight into the command's parameter bytes.
    Finish(child, TV_CreateRaidArray(r, &unused, w->Parameters));
    return;
  }
  // The disk write-cache bit is set again for the members' step: the array's policy has none.
  uint32_t cacheBit = 0;
  const uint32_t bits[] = {TV_POLICY_DISK_CACHE_DEFAULT, TV_POLICY_DISK_CACHE_ON, TV_POLICY_DISK_CACHE_OFF};
  // Only the first bit found is taken out, with the default bit before on and off. Any other disk
  // cache bit stays in the request and is masked out by FillRecord.
  for (uint32_t bit : bits)
    if (!cacheBit && (r->Policy & bit)) cacheBit = bit;
  r->Policy &= ~cacheBit;
  uint16_t handle = 0;
  const uint32_t status = TV_CreateRaidArray(r, &handle, nullptr);
  r->Policy |= cacheBit;
  if (status != TV_STATUS_SUCCESS) {
    TV_PRINT("TV_CreateDevice: Failed (%d)\n", status);
    Finish(child, status);
    return;
  }
  w->Handle = handle;
  child->Callback = Zeroed;
  if (r->CreateFlags & TV_CREATE_NO_ZERO) {
    TV_ScheduleCallback(child);
    return;
  }
  const TV_CoreLogicalDevice* d = TV_LdOfHandle(handle);
  child->Handle = handle;
  child->DeviceKey = handle;
  child->Lba = 0;
  child->SectorCount = d && d->Is4K ? 4 : 32;  // 16 KiB
  TV_ZeroLogicalRange(child);
}

void Locked(TV_IOC* command) {
  CreateWork* w = WorkOf(command);
  // The child was granted before the lock was asked for. It is taken out of the command's slot
  // here, and from now on Finished is what frees it.
  TV_IOC* child = command->pGrantedIoc[1];
  command->pGrantedIoc[1] = nullptr;
  child->pParent = command;
  child->pCallArgs = w;
  child->Flags2 = command->Flags2 & TV_IOC2_WAIT_FOR_END;
  child->Flags = command->Flags & TV_IOC_4K;
  child->LockHandle = command->LockHandle;
  child->RequestKind = TV_REQUEST_TASK_SET;
  child->State = 68;
  child->Status = TV_STATUS_SUCCESS;
  child->PathFlags = 0;
  child->Callback = Probed;
  TV_ScanDisk(child);
}

void Granted(TV_IOC* command) {
  // The lock is requested only once the child is in hand, so the command does not hold it while
  // waiting for an IOC.
  command->lockCode = kLockCode;
  command->Callback = Locked;
  TV_GetConfigWriteLock(command, 1);
}

// Only for refusals before the caller is parked: it neither restores a parked caller nor frees a
// work record. Later failures go through Finish.
void Refuse(TV_IOC* command, uint32_t status) {
  command->Status = status;
  TV_ScheduleCallback(command);
}

}  // namespace

void TV_CreateDevice(TV_IOC* command) {
  auto* block = reinterpret_cast<uint8_t*>(command->SgList.Entries[0].Address);
  const uint32_t bytes = TV_ConfigWrittenBytes(command);
  const uint32_t entriesAt = TV_CONFIG_PARAMETERS_OFFSET + TV_CREATE_DEVICES_AT;
  // The written part must reach the device entries. This makes the fixed fields readable and keeps
  // the subtraction in the count check from wrapping.
  if (!block || bytes < entriesAt) {
    Refuse(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  const uint8_t* p = block + TV_CONFIG_PARAMETERS_OFFSET;
  const uint32_t count = Word(p, 4);
  const uint64_t members = uint64_t{Word(p, 36)} * Word(p, 40);
  // The count is limited by the bytes actually written, which bounds both the allocation and the
  // entries the import reads. The shape may use fewer devices than listed, but not more.
  if (count > (bytes - entriesAt) / TV_CREATE_ENTRY_BYTES || members > count) {
    TV_PRINT("TV_CreateDevice: %d device entries do not fit the request\n", count);
    Refuse(command, TV_STATUS_INVALID_REQUEST);
    return;
  }
  if (count && TV_IsPhysicalDevice4K(TV_KeyOfHostEntry(p + TV_CREATE_DEVICES_AT).DeviceId)) command->Flags |= TV_IOC_4K;
  auto* w = static_cast<CreateWork*>(TV_MALLOC(sizeof(CreateWork) + TV_CREATE_REQUEST_BYTES(count)));
  if (!w) {
    Refuse(command, TV_STATUS_NO_MEMORY);
    return;
  }
  memset(w, 0, sizeof(CreateWork) + TV_CREATE_REQUEST_BYTES(count));
  w->Command = command;
  w->Parameters = block + TV_CONFIG_PARAMETERS_OFFSET;
  TV_ImportCreateRequest(RequestOf(w), p);
  // From here the command's callback and arguments belong to this operation, and every way out has
  // to pass through Finished to give them back.
  w->Caller = TV_MgmtParkCaller(command, w, Granted);
  command->State = 2;
  command->pGrantedIoc[1] = nullptr;
  TV_GetIocs(command, &command->pGrantedIoc[1], 1);
}
