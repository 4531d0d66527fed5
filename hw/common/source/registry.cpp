// The controller registry: every controller the adapter layer accepts gets a common record with a
// copy of its type record and a private area, registered in a slot of TV_AllControllerInfo;
// starting the controllers after discovery and handing SATA controllers their memory.
#include <cstring>

#include "common_private.h"
#include "storport/storport.h"
#include "tv/init.h"

// Slots can have gaps, so each loop here tests for null. DiscoverAdapter fills a slot,
// FinalHWInitialization hands out memory and may set TV_HW_CTRL_NO_MEMORY, and StartControllers
// then leaves such a controller inactive; that order has to be kept. A registered record's Index
// names its slot, which TV_HW_CMN_UnregisterController checks before it clears anything.
TV_HW_CommonCtrlInfo* TV_AllControllerInfo[TV_HW_MAX_CONTROLLERS];
// The highest occupied slot plus one, not the number of controllers: with slots 0 and 2 in use it
// is 3.
uint32_t TV_HW_CMN_ControllerCount;
// Stays 0 when no primary controller has been found, so a reader must also check
// TV_HW_CTRL_PRIMARY in the record it leads to.
uint32_t PrimaryIndex;
TV_HW_ControllerType TV_HW_ControllerTypeTable[TV_HW_TYPE_RECORDS];
uint16_t TV_HW_CMN_PrimaryVendor;
uint32_t TV_HW_CMN_TimersPresent;
uint32_t TV_HW_CMN_ControllersStarted;
volatile LONG TV_HW_CMN_HwLock;

// Flash parts the controllers may carry; the index of the end row is handed to the firmware
// reload operation.
const TV_HW_FlashPart TV_HW_CMN_FlashPartTable[] = {
    {0x00BF, 0x0052, 0x40000, 0x1000, "SPI 256K"},
    {0x00BF, 0x0041, 0x200000, 0x1000, "SPI 2M"},
    {0, 0, 0, 0, ""},
};

namespace {

constexpr uint32_t kPoolTag = 0x70436854;  // "ThCp"
// Thirty tries with a 5000 microsecond stall after each failure add up to 150 ms of busy waiting
// for a controller that never answers.
constexpr uint32_t kSerialTries = 30;
constexpr uint32_t kSerialRetryMicros = 5000;
constexpr uint64_t kControllerIdMask = 0xFFFFFFFFFFFFull;

// The two pools of private areas. Slots are sized from the largest private area a type asks for
// (rounded up to 16), so no area reaches into the next.
struct PrivatePool {
  // Null until EnsurePool has allocated the pool; SlotBytes is set at the same time and does not
  // change afterwards.
  uint8_t* Base;
  uint32_t SlotBytes;
};
PrivatePool gPool;        // TV_HW_CMN_PrivatePool
PrivatePool gPoolSecond;  // TV_HW_CMN_PrivatePoolSecondVendor

// The PCI function that last took each private area of the first pool: a controller found again
// after an adapter restart is recognised by its location, not by its record.
struct AreaOwner {
  // Tells a filled entry from one still zero, which could otherwise match a function at bus 0,
  // slot 0.
  uint32_t Used;
  uint16_t DeviceId;
  uint32_t Bus, Slot, Function;
};
AreaOwner gOwner[TV_HW_MAX_CONTROLLERS];

// The next free page of the mappable region; gMappableBase remembers the region start it was
// worked out from, so a changed region is noticed.
uint8_t* gMappableNext;
uint8_t* gMappableBase;

uint32_t RoundUp16(uint32_t n) { return (n + 15u) & ~15u; }

// The search begins with the NVMe private area because NVMe controllers take areas from the first
// pool too, and they can register without a type record.
uint32_t SlotBytesNeeded(void) {
  uint32_t largest = sizeof(NVMeControllerPrivate);
  for (const TV_HW_ControllerType& type : TV_HW_ControllerTypeTable)
    if (type.PrivateSize > largest) largest = type.PrivateSize;
  return RoundUp16(largest);
}

// The slot size comes from the type table as it stands at the first successful call. A larger type
// added later does not enlarge the pool; TV_HW_CMN_DiscoverAdapter compares sizes and refuses it.
bool EnsurePool(PrivatePool* pool) {
  if (pool->Base) return true;
  uint32_t slot = SlotBytesNeeded();
  uint8_t* base = static_cast<uint8_t*>(
      ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(slot) * TV_HW_MAX_CONTROLLERS, kPoolTag));
  if (!base) return false;
  memset(base, 0, static_cast<size_t>(slot) * TV_HW_MAX_CONTROLLERS);
  pool->Base = base;
  pool->SlotBytes = slot;
  return true;
}

uint8_t* AreaOf(PrivatePool* pool, uint32_t i) { return pool->Base + static_cast<size_t>(i) * pool->SlotBytes; }

bool UsesSecondPool(const TV_HW_DiscoveryDescriptor* d) {
  return TV_HW_CMN_PrimaryVendor == TV_HW_SECOND_VENDOR && d->Kind == TV_HW_KIND_SATA;
}

// A zero in TypeCodes is an unused place, so a type code of 0 finds nothing. codeIndex receives
// the position within TypeCodes, which also selects the matching entry of PortCounts; it is left
// untouched when no type matches.
const TV_HW_ControllerType* FindType(uint32_t typeCode, uint32_t* codeIndex) {
  for (const TV_HW_ControllerType& type : TV_HW_ControllerTypeTable)
    for (uint32_t j = 0; j < TV_HW_TYPE_CODES; j++)
      if (type.TypeCodes[j] != 0 && type.TypeCodes[j] == typeCode) {
        if (codeIndex) *codeIndex = j;
        return &type;
      }
  return nullptr;
}

// Needed after a slot is emptied: with slots 0 and 3 in use, clearing slot 3 brings the count from
// 4 down to 1, while clearing slot 0 leaves it at 4.
void RecomputeCount(void) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i]) count = i + 1;
  TV_HW_CMN_ControllerCount = count;
}

// Is private area i of a pool held by a registered record other than this one? After the rescan
// has reordered the slots, slot i and area i need not belong together.
bool AreaHeldByOther(PrivatePool* pool, uint32_t i, const TV_HW_CommonCtrlInfo* record) {
  uint8_t* area = AreaOf(pool, i);
  for (TV_HW_CommonCtrlInfo* other : TV_AllControllerInfo)
    if (other && other != record && other->pControllerPrivate == area) return true;
  return false;
}

// Picks an area in three steps: the record's own, then the one with the slot's number, then the
// first that no other record holds. Null means other records hold them all.
uint8_t* ChooseArea(PrivatePool* pool, uint32_t slot, const TV_HW_CommonCtrlInfo* record) {
  if (record->pControllerPrivate) {
    // The record registers again: it keeps the area it has when that is this pool's.
    uint8_t* own = static_cast<uint8_t*>(record->pControllerPrivate);
    // An area from the other pool fails this range test, so the record gets a new one from the
    // pool it now belongs to.
    if (own >= pool->Base && own < pool->Base + static_cast<size_t>(pool->SlotBytes) * TV_HW_MAX_CONTROLLERS)
      return own;
  }
  if (!AreaHeldByOther(pool, slot, record)) return AreaOf(pool, slot);
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (!AreaHeldByOther(pool, i, record)) return AreaOf(pool, i);
  return nullptr;
}

// The area must lie inside the pool; callers check that or have just obtained it from the pool.
uint32_t AreaIndex(PrivatePool* pool, const void* area) {
  return static_cast<uint32_t>((static_cast<const uint8_t*>(area) - pool->Base) / pool->SlotBytes);
}

bool SameFunction(const AreaOwner& owner, const TV_HW_DiscoveryDescriptor* d) {
  return owner.Used && owner.DeviceId == d->DeviceId && owner.Bus == d->Bus && owner.Slot == d->Slot &&
         owner.Function == d->Function;
}

// Steps 4 and 5 of registration: a slot whose private area was last taken by this same PCI
// function goes to the new record; otherwise the first slot free or already holding the record.
// Returns the slot, or TV_HW_MAX_CONTROLLERS when every slot holds another record.
uint32_t TakeSlot(TV_HW_CommonCtrlInfo* record, TV_HW_DiscoveryDescriptor* d) {
  PrivatePool* pool = UsesSecondPool(d) ? &gPoolSecond : &gPool;
  // gOwner describes areas of the first pool only, so a controller of the second pool cannot be
  // recognised by location and goes straight to the slot search below.
  if (!UsesSecondPool(d)) {
    for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++) {
      TV_HW_CommonCtrlInfo* old = TV_AllControllerInfo[i];
      if (!old || old == record || !old->pControllerPrivate) continue;
      uint8_t* area = static_cast<uint8_t*>(old->pControllerPrivate);
      if (area < gPool.Base || area >= gPool.Base + static_cast<size_t>(gPool.SlotBytes) * TV_HW_MAX_CONTROLLERS)
        continue;
      if (!SameFunction(gOwner[AreaIndex(&gPool, area)], d)) continue;
      TV_PRINT("TV_HW_CMN_AddController: Update ctrl %x, %x since old Controller %x is invalid\n", i, record, old);
      // The old controller's state must not leak into the new one. The loop further down finds the
      // record in this slot, and ChooseArea returns this same area.
      memset(area, 0, gPool.SlotBytes);
      TV_AllControllerInfo[i] = record;
      record->pControllerPrivate = area;
      break;
    }
  }
  // The slot that already holds the record, else the first free one (never a second slot for it).
  uint32_t first = TV_HW_MAX_CONTROLLERS;
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] == record) first = i;
  for (uint32_t i = first == TV_HW_MAX_CONTROLLERS ? 0 : first; i < TV_HW_MAX_CONTROLLERS; i++) {
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i] != record) continue;
    uint8_t* area = ChooseArea(pool, i, record);
    if (!area) return TV_HW_MAX_CONTROLLERS;
    TV_PRINT("TV_HW_CMN_AddController: Add ctrl %x, %x\n", i, record);
    // An area the record already holds is left alone: it was either cleared just above or belongs
    // to a record registering again, whose contents are kept.
    if (area != record->pControllerPrivate) memset(area, 0, pool->SlotBytes);
    record->State = TV_HW_STATE_SATA_ADDED;
    TV_AllControllerInfo[i] = record;
    record->pControllerPrivate = area;
    record->Index = i;
    if (TV_HW_CMN_ControllerCount < i + 1) TV_HW_CMN_ControllerCount = i + 1;
    if (pool == &gPool) {
      // Remembers the location so that a later record for the same PCI function can take over this
      // slot and area.
      AreaOwner& owner = gOwner[AreaIndex(&gPool, area)];
      owner = {1, d->DeviceId, d->Bus, d->Slot, d->Function};
    }
    return i;
  }
  return TV_HW_MAX_CONTROLLERS;
}

// Returns the low 48 bits of the serial number, or 0 after the last failed try;
// TV_HW_CMN_DiscoverAdapter takes 0 from a SATA controller as having no id. The lock is released
// before each stall, so interrupts are not held off for the whole wait.
uint64_t ReadControllerId(TV_HW_CommonCtrlInfo* record, uint32_t typeCode) {
  for (uint32_t attempt = 1; attempt <= kSerialTries; attempt++) {
    uint8_t buffer[8] = {};
    BOOLEAN saved = TV_HW_CMN_AcquireHwLock();
    uint32_t ok = TV_ReadOneWireSerialNumber(record, buffer, typeCode);
    TV_HW_CMN_ReleaseHwLock(saved);
    if (ok) {
      uint64_t id = 0;
      // The lowest byte comes first in the buffer: 01 02 followed by zeros gives 0x0201. The mask
      // then drops buffer[6] and buffer[7].
      for (int b = 7; b >= 0; b--) id = (id << 8) | buffer[b];
      return id & kControllerIdMask;
    }
    TV_PRINT("TV_HW_CMN_ReadSerialNumber: try %d - TV_ReadOneWireSerialNumber failed\n", attempt);
    StorPortStallExecution(kSerialRetryMicros);
  }
  TV_PRINT("TV_HW_CMN_ReadSerialNumber: TV_ReadOneWireSerialNumber failed\n");
  return 0;
}

// Counts rows until both ids are 0, which gives 2 for the present table. The zero row must stay
// last, since nothing else stops the loop.
uint16_t FlashTypeIndex(void) {
  uint16_t n = 0;
  while (TV_HW_CMN_FlashPartTable[n].ManufacturerId != 0 || TV_HW_CMN_FlashPartTable[n].DeviceId != 0) n++;
  return n;
}

}  // namespace

// Clears the slots but neither the records nor the pools, so a record discovered again still
// points to its private area and can keep it.
void TV_HW_CMN_ResetRegistry(void) {
  memset(TV_AllControllerInfo, 0, sizeof(TV_AllControllerInfo));
  TV_HW_CMN_ControllerCount = 0;
  PrimaryIndex = 0;
  // Discovery that runs again hands mappable memory out from its start again.
  gMappableBase = gMappableNext = nullptr;
}

// The slot must still hold this very record; a stale record whose slot has passed to another
// controller changes nothing. The record keeps its private area pointer.
void TV_HW_CMN_UnregisterController(TV_HW_CommonCtrlInfo* record) {
  if (!record || record->Index >= TV_HW_MAX_CONTROLLERS || TV_AllControllerInfo[record->Index] != record) return;
  TV_AllControllerInfo[record->Index] = nullptr;
  RecomputeCount();
}

// Returns the aligned memory need, or 0 when it gives up early. A SATA controller must have a type
// record, while an NVMe controller goes on without one and keeps the sizes already in its
// descriptor.
uint32_t TV_HW_CMN_DiscoverAdapter(TV_HW_DiscoveryDescriptor* d) {
  TV_HW_CommonCtrlInfo* record = d ? d->ControllerRecord : nullptr;
  if (!record) return 0;
  // A record found again keeps its private area; everything else starts from zero.
  void* keptArea = record->pControllerPrivate;
  memset(record, 0, sizeof(*record));
  record->pControllerPrivate = keptArea;
  record->DeviceId = d->DeviceId;
  TV_PRINT("TV_HW_CMN_DiscoverAdapter: TV_HW_CommonCtrlInfo %x, HwDevExtension %x\n", record, d->AdapterExtension);

  const TV_HW_ControllerType* type = FindType(d->TypeCode, nullptr);
  if (d->Kind == TV_HW_KIND_SATA) {
    if (!type) {
      record->pControllerPrivate = nullptr;
      return 0;
    }
    record->Type = *type;
  }
  // Type is copied for SATA only, so an NVMe record's operations are still null from the memset
  // and the tests on Ops pass it by.
  if (record->Type.Ops.Timer) {
    record->TimerAccumulator = 0;
    TV_HW_CMN_TimersPresent = 1;
  }

  PrivatePool* pool = UsesSecondPool(d) ? &gPoolSecond : &gPool;
  // The slot size was fixed when the pool was allocated; a type that needs more is refused here,
  // as its area would run into the next one.
  if (!EnsurePool(pool) || (type && RoundUp16(type->PrivateSize) > pool->SlotBytes)) {
    TV_PRINT("TV_HW_CMN_DiscoverAdapter: no private area for ctrl %x\n", record);
    record->pControllerPrivate = nullptr;
    return 0;
  }
  if (keptArea && (static_cast<uint8_t*>(keptArea) < pool->Base ||
                   static_cast<uint8_t*>(keptArea) >= pool->Base + static_cast<size_t>(pool->SlotBytes) *
                                                                        TV_HW_MAX_CONTROLLERS))
    record->pControllerPrivate = nullptr;
  if (TakeSlot(record, d) == TV_HW_MAX_CONTROLLERS) {
    record->pControllerPrivate = nullptr;
    return 0;
  }

  record->Kind = d->Kind;
  record->AdapterExtension = d->AdapterExtension;
  record->pNVMe = d->NVMeRecord;
  record->PciBus = d->Bus;
  record->PciSlot = d->Slot;
  record->VendorId = d->VendorId;
  d->pPrivate = record->pControllerPrivate;
  record->Descriptor = *d;
  record->Flags = d->Flags;
  if (d->Kind == TV_HW_KIND_SATA && record->Type.Ops.Init) {
    record->Type.Ops.Init(d);
    // Init receives the caller's descriptor and may change it, so the copy and the flags are taken
    // a second time.
    record->Descriptor = *d;
    record->Flags = d->Flags;
  }

  if (d->Flags & TV_HW_CTRL_PRIMARY) {
    PrimaryIndex = record->Index;
    TV_PRINT("TV_HW_CMN_DiscoverAdapter: Primary %x DevExt %x\n", PrimaryIndex, d->AdapterExtension);
  }
  TV_PRINT("%s: p_cmn_ctrl %x = TV_AllControllerInfo[%d] PrimaryIndex %x, pControllerPrivate %x\n",
           "TV_HW_CMN_DiscoverAdapter", record, record->Index, PrimaryIndex, record->pControllerPrivate);

  record->Flash = record->Type.Ops.Flash;

  if (d->Kind == TV_HW_KIND_SATA) {
    void* handle = record->Type.Ops.GetPrivate ? record->Type.Ops.GetPrivate(record->pControllerPrivate) : nullptr;
    TV_PRINT("%s: pDevHdl = 0x%x\n", "TV_HW_CMN_DiscoverAdapter", handle);
    if (!handle) return 0;
    record->FlashTypeIndex = FlashTypeIndex();
    if (record->Type.Ops.FirmwareReload) record->Type.Ops.FirmwareReload(handle, record->FlashTypeIndex);
    record->ControllerId = ReadControllerId(record, d->TypeCode);
  }

  d->ControllerId = record->ControllerId;
  if (type) {
    d->PrivateSize = type->PrivateSize;
    d->ContextSize = type->ContextSize;
    // Rounds to whole pages with at least 17 bytes to spare: a need of 0x5000 becomes 0x6010 and
    // then 0x6000, and 0x4FEF becomes 0x5FFF and then 0x5000.
    d->AlignedMemoryNeed = (type->MemoryNeed + 4112u) & ~0xFFFu;
  }
  record->MappedMemory = d->AlignedMemoryNeed;
  record->PrivateSize = d->PrivateSize;
  record->ContextSize = d->ContextSize;
  // The record's descriptor was copied before these values were known, so they are brought up to
  // date one by one.
  record->Descriptor.ControllerId = d->ControllerId;
  record->Descriptor.AlignedMemoryNeed = d->AlignedMemoryNeed;
  record->Descriptor.PrivateSize = d->PrivateSize;
  record->Descriptor.ContextSize = d->ContextSize;

  if (d->Kind == TV_HW_KIND_SATA && record->ControllerId == 0) {
    // An AHCI controller without an id is not kept; only its own slot is given up.
    TV_AllControllerInfo[record->Index] = nullptr;
    RecomputeCount();
  }
  return d->AlignedMemoryNeed;
}

void TV_HW_CMN_StartControllers(void) {
  TV_HW_CMN_RescanAll();
  TV_HW_CMN_ControllersStarted = 1;
  // All eligible controllers become active before the first Start operation runs, so
  // TV_HW_CMN_ActiveController already finds them all by then.
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount; i++)
    if (TV_AllControllerInfo[i] && !(TV_AllControllerInfo[i]->Flags & TV_HW_CTRL_NO_MEMORY))
      TV_AllControllerInfo[i]->State = TV_HW_STATE_ACTIVE;
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || c->Kind != TV_HW_KIND_SATA || (c->Flags & TV_HW_CTRL_NO_MEMORY)) continue;
    if (c->Type.Ops.Start) c->Type.Ops.Start(c->pControllerPrivate, 1);
    if (c->Type.Ops.EnableInterrupts) c->Type.Ops.EnableInterrupts(c->pControllerPrivate, TV_HW_ALL_PORTS);
    TV_HW_CMN_ReadControllerName(c);
  }
}

void TV_HW_CMN_FinalHWInitialization(void) {
  TV_PRINT("%s:%d: MemStart 0x%p, # of Ctlrs %x\n", "TV_HW_CMN_FinalHWInitialization", __LINE__,
           TV_MappableMemoryStart, TV_HW_CMN_ControllerCount);
  if (TV_HW_CMN_ControllerCount == 0) return;
  // The cursor restarts only for a new region. A further call with the same region carries on
  // behind the shares already given out.
  if (gMappableBase != TV_MappableMemoryStart) {
    gMappableBase = TV_MappableMemoryStart;
    gMappableNext = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(gMappableBase) + 0xFFFu) & ~uintptr_t{0xFFF});
  }
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || c->Kind != TV_HW_KIND_SATA) continue;
    if ((i > 0 && TV_AllControllerInfo[i - 1] == c) || (c->Flags & TV_HW_CTRL_FINAL_INIT_DONE)) {
      TV_PRINT("STOP: i %x, pCtlr %p, pMappable %x\n", i, c, c->Descriptor.MappableMemory);
      continue;
    }
    // Set before the memory check, so a controller that does not fit is not tried again on a later
    // call either.
    c->Flags |= TV_HW_CTRL_FINAL_INIT_DONE;
    // Whole pages keep the cursor page-aligned for the next controller. With 0x8000 bytes left, a
    // share of 0x6000 fits; a second one finds 0x2000 left and is turned away.
    const uintptr_t share = (c->MappedMemory + 0xFFFu) & ~uintptr_t{0xFFF};
    if (!c->Descriptor.MappableMemory && gMappableNext && TV_MappableMemoryEnd &&
        share > static_cast<uintptr_t>(TV_MappableMemoryEnd - gMappableNext)) {
      // Its command memory would run past the region: the controller is not started.
      TV_PRINT("%s: ctrl %x does not fit the mappable memory\n", "TV_HW_CMN_FinalHWInitialization", i);
      c->State = TV_HW_STATE_SATA_ADDED;
      c->Flags |= TV_HW_CTRL_NO_MEMORY;
      continue;
    }
    if (!c->Descriptor.MappableMemory && gMappableNext) {
      c->Descriptor.MappableMemory = gMappableNext;
      c->Descriptor.MappableMemId = TV_Services ? TV_Services->DataMemId : 50;
      memset(gMappableNext, 0, c->MappedMemory);
      gMappableNext += share;
    }
    TV_HW_CMN_PostEvent(1126, c->Descriptor.TypeCode, c->Descriptor.SecondTypeWord, 0);
    // Init ran once during discovery; this run works on the record's own descriptor, which now
    // carries the mappable memory.
    if (c->Type.Ops.Init) c->Type.Ops.Init(&c->Descriptor);
    uint32_t j = 0;
    if (FindType(c->Descriptor.TypeCode, &j)) c->PortCount = c->Type.PortCounts[j];
    c->MappableEnd = gMappableNext ? gMappableNext - 16 : nullptr;
  }
}

// The result never exceeds bytes. With a 100-byte buffer, a first operation writing 60 and a
// second claiming 70 give 60 + 40 = 100, and the loop ends.
uint32_t TV_HW_CMN_CollectDebugData(uint8_t* buffer, uint32_t bytes) {
  uint32_t used = 0;
  for (const TV_HW_ControllerType& type : TV_HW_ControllerTypeTable) {
    if (used >= bytes) break;
    if (!type.Ops.DebugData) continue;
    // An operation that claims more than was left still ends the block there.
    const uint32_t written = type.Ops.DebugData(buffer + used, bytes - used);
    used += written < bytes - used ? written : bytes - used;
  }
  return used;
}

// The flag test matters because PrimaryIndex is 0 by default: without it, an ordinary controller
// in slot 0 would pass for the primary one.
void* TV_HW_CMN_GetGlobalDeviceExtension(void) {
  if (PrimaryIndex >= TV_HW_MAX_CONTROLLERS) return nullptr;
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[PrimaryIndex];
  return (c && (c->Flags & TV_HW_CTRL_PRIMARY)) ? c->AdapterExtension : nullptr;
}

// Both addresses are rounded up to 16 before the comparison, so an area at an address ending in 8
// is also found by its aligned start 8 bytes on. A pointer further inside the area does not match.
uint32_t TV_HW_CMN_ControllerIndexOfPrivate(void* priv) {
  uintptr_t want = (reinterpret_cast<uintptr_t>(priv) + 15u) & ~uintptr_t{15};
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (c && ((reinterpret_cast<uintptr_t>(c->pControllerPrivate) + 15u) & ~uintptr_t{15}) == want) return i;
  }
  return TV_HW_NO_CONTROLLER;
}

TV_HW_CommonCtrlInfo* TV_HW_CMN_ActiveController(uint32_t index) {
  if (index >= TV_HW_MAX_CONTROLLERS) return nullptr;
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[index];
  return (c && c->State == TV_HW_STATE_ACTIVE) ? c : nullptr;
}

// The buffer starts zeroed, so whatever the operation leaves unwritten reaches Name as zeros. A
// fixed number of bytes is copied and no terminator is added.
void TV_HW_CMN_ReadControllerName(TV_HW_CommonCtrlInfo* controller) {
  if (!controller->Type.Ops.ControllerInfo) return;
  uint8_t info[TV_HW_CONTROLLER_INFO_BYTES] = {};
  controller->Type.Ops.ControllerInfo(controller->pControllerPrivate, info);
  memcpy(controller->Name, info + TV_HW_CONTROLLER_NAME_OFFSET, TV_HW_CONTROLLER_NAME_BYTES);
}

void* TV_HW_AHCI_GetPrivate(void* priv) { return priv; }

BOOLEAN TV_HW_CMN_InterruptsOff(void) { return KeDisableInterrupts(); }

void TV_HW_CMN_RestoreInterrupts(BOOLEAN saved) { KeRestoreInterrupts(saved); }

// Interrupts go off before the flag is taken; otherwise an interrupt handler on the same processor
// could spin for a lock held by the code it interrupted. The returned state must be passed to
// TV_HW_CMN_ReleaseHwLock.
BOOLEAN TV_HW_CMN_AcquireHwLock(void) {
  BOOLEAN saved = TV_HW_CMN_InterruptsOff();
  TV_SpinFlagAcquire(&TV_HW_CMN_HwLock);
  return saved;
}

// Undoes the steps in reverse: restoring interrupts first would let a handler run here while the
// lock is still held.
void TV_HW_CMN_ReleaseHwLock(BOOLEAN saved) {
  TV_SpinFlagRelease(&TV_HW_CMN_HwLock);
  TV_HW_CMN_RestoreInterrupts(saved);
}
