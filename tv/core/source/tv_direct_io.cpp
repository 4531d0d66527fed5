// Direct I/O of the serialised core: one transfer of a caller's IOC through one child IOC.
//
// TV_StartDirectIo: caller start (State and Callback saved, one IOC asked for) -> caller state 2
// (the child filled and mapped; on a parity array of NVMe members it takes the stripe lock, which
// the NVMe fast path shares) -> child state 21 (to the bus routine) -> child state 6 (the caller's
// State and Callback back, the status, the element error, the stripe lock left, the child freed).
// TV_StartDirectPhysicalIo passes 2 and 6 only: the transfer already names its member.
//
// The entries always start a transfer; the steps run in continuations of their own, so a caller
// whose own State happens to be 2, 6 or 21 is never taken for one of them.
#include "tv/direct_io.h"

#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/os_services.h"
#include "tv/stripe_lock.h"

TV_DirectIoStatistics TV_DirectIoStats;

void TV_ResetDirectIoState(void) { TV_DirectIoStats = TV_DirectIoStatistics{}; }

static void TV_DirectIoStep(TV_IOC* ioc);
static void TV_DirectPhysicalIoStep(TV_IOC* ioc);

static void TV_BeginDirect(TV_IOC* ioc, TV_IocCallback step) {
  ioc->StartTick = TV_TickCount;
  ioc->SavedCallback = ioc->Callback;
  ioc->SavedState = ioc->State;
  ioc->Callback = step;
  ioc->State = TV_DIRECT_STATE_GRANTED;
  ioc->pGrantedIoc[1] = nullptr;
  TV_GetIocs(ioc, &ioc->pGrantedIoc[1], 1);
}

void TV_StartDirectIo(TV_IOC* ioc) {
  TV_DebugTrace("TV_StartDirectIo: Start direct IO - pIoc = 0x%x\n", (uint32_t)(uintptr_t)ioc);
  TV_BeginDirect(ioc, TV_DirectIoStep);
}

void TV_StartDirectPhysicalIo(TV_IOC* ioc) { TV_BeginDirect(ioc, TV_DirectPhysicalIoStep); }

static void TV_CopyTransfer(TV_IOC* child, const TV_IOC* caller) {
  child->pParent = const_cast<TV_IOC*>(caller);
  child->DeviceKey = caller->DeviceKey;
  child->Flags2 = caller->Flags2;
  child->Flags = caller->Flags;
  child->SectorCount = caller->SectorCount;
  child->pSgSegment = caller->pSgSegment == &caller->SgList ? &child->SgList : caller->pSgSegment;
  child->SgIndex = caller->SgIndex;
  child->SgOffset = caller->SgOffset;
  child->SgList = caller->SgList;
  child->pLd = caller->pLd;
}

// To the bus of the low 3 bits of the route; a bus without a routine completes with 36.
static void TV_SubmitDirect(TV_IOC* child, const char* trace) {
  child->Status = TV_STATUS_SUCCESS;
  child->State = TV_DIRECT_STATE_DONE;
  child->ExternalSavedCallback = child->Callback;
  child->Callback = TV_ExternalCallDone;
  TV_DebugTrace(trace, (uint32_t)(uintptr_t)child);
  const uint32_t bus = child->Route & 7;
  child->Route = (uint16_t)(child->Route >> 3);
  TV_DirectIoStats.InFlight++;
  TV_DirectIoStats.Sectors += child->SectorCount;
  if (child->Flags & TV_IOC_READ)
    TV_DirectIoStats.SectorsRead += child->SectorCount;
  else
    TV_DirectIoStats.SectorsWritten += child->SectorCount;
  TV_IocCallback busIo = bus ? TV_Services->OsBusIo[bus - 1] : nullptr;
  if (!busIo) {
    child->Status = TV_STATUS_NO_BUS;
    TV_ExternalCallDone(child);
    return;
  }
  busIo(child);
}

// The caller's State and Callback come back; returns the caller.
static TV_IOC* TV_RestoreCaller(TV_IOC* child) {
  TV_IOC* caller = child->pParent;
  const uint32_t latency = TV_TickCount - caller->StartTick;
  if (latency > TV_DirectIoStats.MaxLatencyTicks) TV_DirectIoStats.MaxLatencyTicks = latency;
  caller->State = caller->SavedState;
  caller->Callback = caller->SavedCallback;
  caller->pGrantedIoc[1] = nullptr;
  return caller;
}

static void TV_FreeDirectChild(TV_IOC* child) {
  child->SgList.Entries[0] = TV_SglEntry{};
  TV_FreeIoc(child);
  if (TV_DirectIoStats.InFlight) TV_DirectIoStats.InFlight--;
}

static TV_CoreLogicalDevice* TV_DirectRecord(const TV_IOC* ioc) {
  if ((ioc->Flags2 & TV_IOC2_LD_GIVEN) && ioc->pLd) return ioc->pLd;
  return TV_LdOfHandle((uint32_t)(ioc->DeviceKey & 0x7FFF));
}

static bool TV_TakesStripeLock(const TV_IOC* child) {
  const uint32_t handle = (uint32_t)(child->DeviceKey & 0x7FFF);
  const TV_CoreLogicalDevice* layout = TV_GetIoLogicalDevice(const_cast<TV_IOC*>(child));
  return layout && layout->RedundancyClass == TV_CLASS_PARITY && TV_HW_CMN_IsNVMeLogicalDevice(handle);
}

static void TV_DirectIoGranted(TV_IOC* caller) {
  TV_IOC* child = caller->pGrantedIoc[1];
  TV_CopyTransfer(child, caller);
  child->LineLba = caller->LineLba;
  child->Callback = TV_DirectIoStep;
  child->State = TV_DIRECT_STATE_SUBMIT;
  const TV_CoreLogicalDevice* record = TV_DirectRecord(caller);
  const TV_MapRoutine map = record ? record->Slots.MapDriver : nullptr;
  if (!map || map(child) != TV_MAP_MAPPED) {
    TV_DebugTrace("TV_StartDirectIo: Error Flag set - pIoc = 0x%x\n", (uint32_t)(uintptr_t)caller);
    child->Status = TV_STATUS_UNAVAILABLE;
    child->State = TV_DIRECT_STATE_DONE;
    TV_DirectIoStats.InFlight++;
    TV_DirectIoStep(child);
    return;
  }
  if (TV_TakesStripeLock(child) && !TV_NVMeStripeLockAcquire(child)) return;  // resumed in state 21
  TV_ScheduleCallback(child);
}

// A failure other than a medium error is 25 for the caller; the element's error is raised when the
// element is still there and not offline.
static uint32_t TV_DirectIoFailure(TV_IOC* child) {
  const uint32_t status = child->Status == TV_STATUS_MEDIUM_ERROR ? TV_STATUS_MEDIUM_ERROR : TV_STATUS_UNAVAILABLE;
  TV_CoreLogicalElement* element = TV_LdFindElementOfIo(child);
  if (element && (element->Key.DeviceHandle || element->Key.SubId) && element->Key.DeviceId &&
      !(element->Flags & TV_ELEMENT_OFFLINE))
    TV_ElementIoError(child, element);
  return status;
}

static void TV_DirectIoDone(TV_IOC* child) {
  TV_IOC* caller = TV_RestoreCaller(child);
  if (child->Status == TV_STATUS_SUCCESS) {
    caller->Status = TV_STATUS_SUCCESS;
  } else {
    TV_DebugTrace("TV_StartDirectIo: Error - pIoc = 0x%x\n", (uint32_t)(uintptr_t)caller);
    caller->Status = TV_DirectIoFailure(child);
  }
  TV_IOC* waiter = nullptr;
  const uint32_t releaserFlags = child->PathFlags;
  if (child->StripeGranted) waiter = TV_NVMeStripeLockRelease(child);
  TV_FreeDirectChild(child);
  TV_DebugTrace("TV_StartDirectIo: Done - pIoc = 0x%x\n", (uint32_t)(uintptr_t)caller);
  caller->Callback(caller);
  TV_NVMeStripeLockResume(waiter, releaserFlags);
}

static void TV_DirectIoStep(TV_IOC* ioc) {
  switch (ioc->State) {
    case TV_DIRECT_STATE_GRANTED:
      TV_DirectIoGranted(ioc);
      return;
    case TV_DIRECT_STATE_SUBMIT:
      ioc->Callback = TV_DirectIoStep;
      TV_DebugTrace("TV_StartDirectIo: Call bus routine - pIoc = 0x%x, bus = %d\n", (uint32_t)(uintptr_t)ioc);
      TV_SubmitDirect(ioc, "TV_StartDirectIo: call TV_PrepareForExternalCall - pIoc = 0x%x\n");
      return;
    default:
      TV_DirectIoDone(ioc);
      return;
  }
}

// ---- Member-addressed transfers ------------------------------------------------------------------

// The element of the child's array record whose handle is the child's and whose route is the one
// it was submitted on (kept in the child's SavedState).
static TV_CoreLogicalElement* TV_PhysicalElementOf(TV_IOC* child) {
  TV_CoreLogicalDevice* layout = nullptr;
  if ((child->Flags2 & TV_IOC2_LD_GIVEN) && child->pLd)
    layout = child->pLd;
  else
    layout = TV_GetIoLogicalDevice(child);
  for (uint32_t s = 0; layout && layout->SpanTable && s < layout->SpanCount; s++)
    for (uint32_t e = 0; e < layout->ElementsPerSpan; e++) {
      TV_CoreLogicalElement& element = layout->SpanTable[s][e];
      if (element.Key.DeviceHandle == child->Handle && element.Key.SubId == child->SavedState) return &element;
    }
  return nullptr;
}

static void TV_DirectPhysicalIoStep(TV_IOC* ioc) {
  if (ioc->State == TV_DIRECT_STATE_GRANTED) {
    TV_IOC* child = ioc->pGrantedIoc[1];
    TV_CopyTransfer(child, ioc);
    child->Lba = ioc->Lba;
    child->Handle = ioc->Handle;
    child->Route = ioc->Route;
    child->SavedState = ioc->Route;
    child->Callback = TV_DirectPhysicalIoStep;
    TV_DebugTrace("TV_StartDirectPhysicalIo: Call bus routine - p_ioc = 0x%x, bus = %d\n", (uint32_t)(uintptr_t)child);
    TV_SubmitDirect(child, "TV_StartDirectPhysicalIo: call TV_PrepareForExternalCall - p_ioc = 0x%x\n");
    return;
  }
  TV_IOC* child = ioc;
  TV_IOC* caller = TV_RestoreCaller(child);
  if (child->Status == TV_STATUS_SUCCESS) {
    caller->Status = TV_STATUS_SUCCESS;
  } else {
    TV_DebugTrace("TV_StartDirectPhysicalIo: Error - pIoc = 0x%x\n", (uint32_t)(uintptr_t)caller);
    if (TV_CoreLogicalElement* element = TV_PhysicalElementOf(child)) TV_ElementIoError(child, element);
    caller->Status = TV_STATUS_UNAVAILABLE;
  }
  TV_FreeDirectChild(child);
  TV_DebugTrace("TV_StartDirectPhysicalIo: Done - pIoc = 0x%x\n", (uint32_t)(uintptr_t)caller);
  caller->Callback(caller);
}
