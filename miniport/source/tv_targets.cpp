// The SCSI targets of the global adapter: the target table built from the core's array summary
// list and the controller layer's ATAPI drives, the lookup of a request's address, and the queue
// depth of arrays on NVMe members.
#include <cstring>

#include "miniport/miniport.h"
#include "tv/logical_device.h"
#include "tv_private.h"
#include "hw/srb.h"

// Keeps the table that ties a SCSI address to a device, one slot per target. TVResetTargetTable
// empties it and sets up the configuration device; TVInitLogicalArrays then rebuilds the other
// slots from the core's list, with an array's handle as its slot number. TVLookupTarget turns a
// request's address into the slot that request handling works with. TVNVMeArrayQueueDepth reads
// the same table to share out a budget of outstanding requests, and TVBusChangeOnFirstInquiry asks
// the port to scan again when the core's state calls for it.
TVTarget TVTargetTable[TV_TARGET_SLOTS];
uint32_t TV_ArrayInquirySeen;
uint32_t TV_ReportLunsSeen;
uint32_t TV_ReadCapacitySeen;
uint32_t TV_InquiryBusChangeArmed;
uint32_t TV_InquiryBusChangeSent;

namespace {

// An address holds the target in bits 0 to 6, the path in bits 8 to 15 and the LUN from bit 16, so
// this is path 1, target 0, LUN 0.
constexpr uint32_t kConfigAddress = 0x100;
constexpr uint64_t kConfigCapacity = 0x200000;
constexpr uint64_t kConfigId = 69;
constexpr uint32_t kLegacyLevel = TV_LEVEL_LEGACY;
constexpr uint32_t kNotPresented = TV_ARRAY_NOT_PRESENTED;

// Index 0 marks a free slot, which is why handle 0 gets no slot and the configuration device
// carries TV_TARGET_CONTROL.
bool InUse(const TVTarget& t) { return t.LdIndex != 0; }

void Copy(char* to, const void* from, size_t n) { memcpy(to, from, n); }

// Empties slots 1..69; requests still in flight keep counting on the slot they were sent to.
void ClearArraySlots(void) {
  for (uint32_t i = 1; i < TV_TARGET_SLOTS; i++) {
    TVTarget& t = TVTargetTable[i];
    // TVFinishRequest takes its count back from the slot a request was counted on. If the memset
    // wiped the counters, requests finishing later would drive Outstanding below zero.
    const LONG outstanding = t.Outstanding;
    const uint32_t unmaps = t.UnmapOutstanding;
    memset(&t, 0, sizeof t);
    t.Address = TV_TARGET_EMPTY;
    t.Outstanding = outstanding;
    t.UnmapOutstanding = unmaps;
  }
}

void FillArraySlot(TVTarget& t, const TV_LogicalSummary* s, uint32_t handle) {
  t.Id = s->LogicalDeviceId;
  t.Capacity = s->Capacity;
  // The slot is the handle but the target is one higher: handle 3 sits in slot 3 and answers at
  // path 0, target 4, LUN 0.
  t.Address = handle + 1;
  t.ArrayNumber = static_cast<uint16_t>(handle);
  t.LdIndex = static_cast<uint16_t>(handle);
  t.State = s->State;
  t.CachePolicy = s->CacheSetting;
  t.RotationRate = s->RotationRate;
  t.ProvisioningFlags = s->TrimFlags;
  t.SectorSize4K = s->Is4K ? 1 : 0;
  t.PeripheralType = TV_PERIPHERAL_DISK;
  const bool legacy = s->Level == kLegacyLevel;
  if (legacy) {
    // The member disk's identity: model (40), serial (20), then the controller and port digits.
    Copy(t.Kind, "LEGACY", 7);
    // These identity fields have fixed widths and get no terminator, so they must be read by
    // length, not as strings.
    Copy(t.Vendor, s->IdentityBytes2, sizeof t.Vendor);
    Copy(t.Product, s->IdentityText, sizeof t.Product);
    Copy(t.Revision, s->IdentityBytes, sizeof t.Revision);
    Copy(t.Serial, s->IdentityText + 40, sizeof t.Serial);
  } else {
    Copy(t.Kind, "RAID", 5);
  }
  TV_PRINT("%s: array [number %d, index %d] is%s legacy\n", "TVInitLogicalArrays", t.ArrayNumber, t.LdIndex,
           legacy ? "" : " not");
}

void FillPassThroughSlots(void) {
  TV_HW_AtapiRecord drives[TV_HW_MAX_ATAPI];
  uint32_t n = TV_HW_CMN_ListAtapiDevices(drives);
  // The count is cut to the local array before the loop, and the loop also stops at the last
  // pass-through slot.
  if (n > TV_HW_MAX_ATAPI) n = TV_HW_MAX_ATAPI;
  for (uint32_t i = 0; i < n && TV_TARGET_PASS_FIRST + i <= TV_TARGET_PASS_LAST; i++) {
    TVTarget& t = TVTargetTable[TV_TARGET_PASS_FIRST + i];
    const TV_HW_AtapiRecord& d = drives[i];
    t.Address = (d.Port & 0x7F) | TV_PATH_PASS << 8;
    t.Id = d.DriveId;
    t.Route = 1;
    t.LdIndex = d.DriveNumber;
    t.ArrayNumber = d.Port;
    Copy(t.Vendor, d.Vendor, sizeof t.Vendor);
    Copy(t.Product, d.Product, sizeof t.Product);
    Copy(t.Revision, d.Revision, sizeof t.Revision);
    Copy(t.Serial, d.Serial, sizeof t.Serial);
    t.PeripheralType = TV_PERIPHERAL_PASS;
  }
}

}  // namespace

// Accepts null, which handlers pass when a request has no data address. Words are written just
// when both address and length are multiples of 4; a length of 6 goes to memset.
void TVZeroBuffer(void* buffer, uint32_t length) {
  if (!buffer) return;
  if ((reinterpret_cast<uintptr_t>(buffer) & 3) == 0 && (length & 3) == 0) {
    auto* words = static_cast<uint32_t*>(buffer);
    for (uint32_t i = 0; i < length / 4; i++) words[i] = 0;
    return;
  }
  memset(buffer, 0, length);
}

void TVResetTargetTable(void) {
  // Wipes the request counters as well, unlike ClearArraySlots, so it must not run while requests
  // are counted on a slot.
  memset(TVTargetTable, 0, sizeof TVTargetTable);
  TVTarget& config = TVTargetTable[TV_TARGET_CONFIG_SLOT];
  config.Address = kConfigAddress;
  config.Capacity = kConfigCapacity;
  config.PeripheralType = TV_PERIPHERAL_CONFIG;
  config.Id = kConfigId;
  config.ArrayNumber = TV_TARGET_CONTROL;
  config.LdIndex = TV_TARGET_CONTROL;
  for (uint32_t i = 1; i < TV_TARGET_SLOTS; i++) TVTargetTable[i].Address = TV_TARGET_EMPTY;
}

void TVInitLogicalArrays(void) {
  ClearArraySlots();
  // Without a summary list the pass-through slots stay empty too, which leaves the configuration
  // device alone in the table.
  if (!TV_Services || !TV_Services->LdSummaryList) return;
  for (auto* s = static_cast<const TV_LogicalSummary*>(TV_Services->LdSummaryList); s; s = s->Next) {
    const uint32_t handle = static_cast<uint32_t>(s->KeyWord & 0xFFFF);
    // Ends the walk at the first handle above the limit, which suits a list in ascending order of
    // handle; arrays behind it get no slot.
    if (handle > TV_TARGET_MAX_ARRAY) break;
    if (handle == 0 || (s->ArrayFlags & kNotPresented)) continue;
    FillArraySlot(TVTargetTable[handle], s, handle);
  }
  FillPassThroughSlots();
}

uint32_t TVLookupTarget(uint32_t key, uint32_t* sameTarget) {
  uint32_t found = TV_TARGET_NONE, same = 0;
  // The loop goes on after a match because same has to count the used slots at this path and
  // target, whatever their LUN. REPORT LUNS uses that count for a LUN that does not exist.
  for (uint32_t i = 0; i < TV_TARGET_NONE; i++) {
    const TVTarget& t = TVTargetTable[i];
    if (!InUse(t)) continue;
    if (found == TV_TARGET_NONE && t.Address == key) found = i;
    if ((t.Address & 0x7F) == (key & 0x7F) && ((t.Address >> 8) & 0xFF) == ((key >> 8) & 0xFF)) same++;
  }
  if (sameTarget) *sameTarget = same;
  return found;
}

uint32_t TVArrayQueueDepthClass(uint32_t handle) {
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(handle);
  // 0 means that no special depth applies; otherwise the result is the number of members per span
  // of a parity array with a failed member.
  if (!array || array->RedundancyClass != TV_CLASS_PARITY || !TV_LdHasFailedElement(array)) return 0;
  return array->ElementsPerSpan;
}

uint32_t TVNVMeArrayQueueDepth(uint32_t slot) {
  uint32_t m = 0, j = 0, n = 0, p = 0, k = 0, o = 0, l = 0, mm = 0;
  bool thisDegraded = false, thisTask = false;
  for (uint32_t i = 0; i < TV_TARGET_SLOTS; i++) {
    TVTarget& t = TVTargetTable[i];
    // Skips the configuration device, offline arrays and empty slots. The rest are counted as
    // non-NVMe (m), with a task (n), degraded parity (p) or ordinary NVMe (j).
    if (t.LdIndex == TV_TARGET_CONTROL || t.State == TV_LD_OFFLINE || t.State == 0) continue;
    if (!TV_HW_CMN_IsNVMeLogicalDevice(t.LdIndex)) {
      m++;
      continue;
    }
    const TV_CoreLogicalDevice* array = TV_LdOfHandle(t.LdIndex);
    if (!array) {
      j++;
    } else if (array->TaskKind != 0) {
      n++;
      if (i == slot) thisTask = true;
    } else if (const uint32_t cls = TVArrayQueueDepthClass(t.LdIndex)) {
      p++;
      if (i == slot) thisDegraded = true;
      // The wider a degraded array is, the fewer requests it may hold. The hint is stored in the
      // table because the sum below charges the same amounts.
      if (cls <= 4) {
        t.QueueDepthHint = 254;
        k++;
      } else if (cls <= 8) {
        t.QueueDepthHint = 128;
        o++;
      } else if (cls <= 12) {
        t.QueueDepthHint = 8;
        l++;
      } else if (cls <= 16) {
        t.QueueDepthHint = 8;
        mm++;
      }
    } else {
      j++;
    }
  }
  // Takes 20 off for each array outside j, and what is left is split among those in j. One
  // non-NVMe and five ordinary NVMe arrays give (980 - 20) / 5 = 192.
  uint32_t budget = 980u - 20u * (m + n + p);
  uint32_t r = 8;
  // In a small setup degraded arrays get their hint and are charged for it: 254, 128 or 8, the 128
  // being 8 x 16. One degraded array of four members leaves 980 - 254 = 726 for the ordinary ones.
  if (j + m + n + p <= 4 && p <= 3 && (k || o || l || mm)) {
    r = TVTargetTable[slot].QueueDepthHint ? TVTargetTable[slot].QueueDepthHint : 8;
    budget = 980u - 20u * n - 20u * m - 8u * (mm + 16u * o + l) - 254u * k;
  }
  budget = j ? budget / j : 0;
  uint32_t depth;
  // Legacy interrupts override the budget with small fixed depths.
  if (TV_NVMeLegacyInterrupts) {
    depth = thisDegraded ? 8 : thisTask ? 1 : 32;
  } else if (thisDegraded) {
    depth = r;
  } else if (thisTask) {
    depth = 20;
  } else if (budget >= 254) {
    depth = 254;
  } else {
    depth = TV_HW_CMN_ArrayOnDevice0B60(TVTargetTable[slot].LdIndex) ? 254 : budget;
  }
  return depth ? depth : 1;  // a budget spread over 49 arrays comes out 0
}

void TVBusChangeOnFirstInquiry(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global) return;
  // Remembers that a request arrived on another adapter; the notice sent once the core is ready
  // depends on it.
  if (extension != global) TV_InquiryBusChangeArmed = 1;
  if (TV_CoreReady) {
    // Bit 0 of TV_InquiryBusChangeSent records this notice and bit 1 the one below, so each goes
    // out at most once until the flags are reset.
    if (TV_InquiryBusChangeArmed && global->CoreReady && !(TV_InquiryBusChangeSent & 1)) {
      TV_InquiryBusChangeSent |= 1;
      StorPortNotification(BusChangeDetected, global, static_cast<UCHAR>(STOR_ALL_PATHS));
    }
    return;
  }
  uint8_t path, target, lun;
  TVSrbAddress(request, &path, &target, &lun);
  // Before the core is ready, a request to target 120 on the pass-through path triggers the other
  // notice.
  if (!global->CoreReady && path == TV_PATH_PASS && target == 120 && !(TV_InquiryBusChangeSent & 2)) {
    TV_InquiryBusChangeSent |= 2;
    StorPortNotification(BusChangeDetected, global, static_cast<UCHAR>(STOR_ALL_PATHS));
  }
}
