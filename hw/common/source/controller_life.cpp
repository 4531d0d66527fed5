// Restart and delete of controllers, and the removal of NVMe drives: the state words, device
// records and events of a controller that goes away, the notice to the arrays that lose a member,
// and the wait that lets the core's configuration rescan follow.
#include <cstring>

#include "common_private.h"
#include "storport/storport.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/nvme_pools.h"

// Takes controllers out of service and passes the loss of an NVMe drive on to the arrays that used
// it. TV_NVME_RemoveDrive marks the drive missing, lists the affected arrays, runs the polled
// list, sends the offline notices, fails the commands still pending and then schedules
// TV_HW_CMN_NVMeRemovalWait. The removal lists and flags defined here are shared with the rescan
// code, which reads them to decide how long to wait and clears them once the rescan request is
// done. Restart and delete work on the slots of TV_AllControllerInfo.
uint32_t TV_HW_CMN_RemovalRescanArmed;
uint32_t TV_HW_CMN_RemovalArraysListed;
// Arrays whose TaskMarker was 0 when the drive left. The pointers are borrowed from the core's
// logical device table, and the rescan code empties the list without freeing them.
TV_CoreLogicalDevice* TV_HW_CMN_RemovalArraysIdle[TV_HW_REMOVAL_LIST];
uint32_t TV_HW_CMN_RemovalArraysIdleCount;
// Arrays that already had a task marker at that moment. The removal wait judges them by TaskKind,
// where the idle list is also judged by TaskMarker.
TV_CoreLogicalDevice* TV_HW_CMN_RemovalArraysBusy[TV_HW_REMOVAL_LIST];
uint32_t TV_HW_CMN_RemovalArraysBusyCount;
uint32_t TV_HW_CMN_PortDriveRemoved;
// While this is set and TV_HW_CMN_PortChangeWaitDone is not, a SATA drive change holds the rescan
// request back.
uint32_t TV_HW_CMN_PortChangeWaitRunning;
uint32_t TV_HW_CMN_PortChangeWaitDone;
TV_HW_LedWriteQueue TV_PendingLedWriteQueue;

namespace {

// Delays in milliseconds before the first run of the removal wait; the longer one applies when an
// array loses a member.
constexpr uint32_t kRemovalDelay = 1500;
constexpr uint32_t kRemovalDelayWithArrays = 2500;
constexpr uint32_t kSettleStalls = 21;
constexpr uint32_t kSettleStallMicros = 49;
constexpr uint8_t kSrbStatusNoDevice = 0x08;
constexpr uint32_t kPciConfigBytes = 256;
constexpr uint32_t kTaskMarkerActive = 0xA1A1;

TV_HW_CommonCtrlInfo* ControllerOfExtension(void* extension) {
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i]->AdapterExtension == extension) return TV_AllControllerInfo[i];
  return nullptr;
}

NVMePortRecord* PortOf(TV_HW_CommonCtrlInfo* c) {
  return c->pControllerPrivate ? &static_cast<NVMeControllerPrivate*>(c->pControllerPrivate)->Port : nullptr;
}

// The drive of an NVMe controller leaves: record, port and event.
void MarkDriveGone(TV_HW_CommonCtrlInfo* c, TV_HW_DeviceRecord* dev) {
  dev->Present = 0;
  dev->State = TV_HW_DRIVE_MISSING;
  if (NVMePortRecord* port = PortOf(c)) port->State = 0;
  TV_HW_CMN_PostEvent(1043, c->Index, 0, 0);
}

// Calls visit for the elements of the spans that exist, at most SpanCount times ElementsPerSpan of
// them. A span pointer leads to a contiguous run of elements. The visitor cannot stop the walk, so
// HasMemberOn keeps its result sticky.
template <class Visit>
void ForEachElement(TV_CoreLogicalDevice* ld, Visit visit) {
  if (!ld->SpanTable) return;
  for (uint32_t s = 0; s < ld->SpanCount; s++) {
    TV_CoreLogicalElement* span = ld->SpanTable[s];
    if (!span) continue;
    for (uint32_t e = 0; e < ld->ElementsPerSpan; e++) visit(&span[e]);
  }
}

bool HasMemberOn(TV_CoreLogicalDevice* ld, uint64_t driveId) {
  bool found = false;
  ForEachElement(ld, [&](TV_CoreLogicalElement* element) { found = found || element->Key.DeviceId == driveId; });
  return found;
}

// Lists the arrays that lose a member with the drive; true when there is any.
bool ListRemovalArrays(uint64_t driveId) {
  bool any = false;
  for (uint32_t handle = 1; handle < 256; handle++) {
    TV_CoreLogicalDevice* ld = TV_CoreLogicalDeviceTable[handle];
    if (!ld) continue;
    // These three filters match those of Settling in the rescan code, so an array that could not
    // rebuild does not lengthen the wait. One span of one element gives 1 * 1 == 1 and is left
    // out; one span of two gives 2 and stays.
    if (ld->Level >= TV_LEVEL_VOLUME && ld->Level <= TV_LEVEL_LEGACY) continue;
    if (ld->RedundancyClass == TV_CLASS_NONE) continue;
    if ((ld->Level == TV_LEVEL_STRIPED || ld->Level == TV_LEVEL_MIRRORED) && ld->SpanCount * ld->ElementsPerSpan == 1)
      continue;
    if (!HasMemberOn(ld, driveId)) continue;
    // The marker is sampled here, before the notices go out, because the core's reaction to them
    // may start a task.
    if (ld->TaskMarker == 0) {
      if (TV_HW_CMN_RemovalArraysIdleCount < TV_HW_REMOVAL_LIST)
        TV_HW_CMN_RemovalArraysIdle[TV_HW_CMN_RemovalArraysIdleCount++] = ld;
    } else if (TV_HW_CMN_RemovalArraysBusyCount < TV_HW_REMOVAL_LIST) {
      TV_HW_CMN_RemovalArraysBusy[TV_HW_CMN_RemovalArraysBusyCount++] = ld;
    }
    // Set even when the list was full and the array was not stored, so the longer delay still
    // applies.
    TV_HW_CMN_RemovalArraysListed = 1;
    any = true;
  }
  return any;
}

void ResumeOwnedPause(void) {
  if (TV_HW_CMN_Adapter.ResumeAdapter) TV_HW_CMN_Adapter.ResumeAdapter(0);
}

// LED requests still waiting go with the controllers that would have sent them; their records
// and request buffers are the core's.
void DropPendingLedWrites(void) {
  for (void* next = TV_PendingLedWriteQueue.Head; next;) {
    auto* entry = static_cast<TV_PendingLedWrite*>(next);
    // The link is read before the entry that holds it is freed.
    next = entry->Next;
    if (entry->Request) TV_FREE(entry->Request);
    TV_FREE(entry);
  }
  TV_PendingLedWriteQueue = {nullptr, nullptr};
}

void FailPending(TV_HW_CommonCtrlInfo* c) {
  if (c->pNVMe) NVMeDetectPendingCmds(c->pNVMe, TRUE, kSrbStatusNoDevice);
}

}  // namespace

void TV_HW_CMN_RestartController(uint32_t index) {
  if (index >= TV_HW_MAX_CONTROLLERS || !TV_AllControllerInfo[index]) return;
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[index];
  if (c->Kind == TV_HW_KIND_NVME) {
    c->State = TV_HW_STATE_ACTIVE;
    return;
  }
  // Only controllers of another kind than NVMe get here. Reinit comes first and interrupts are
  // enabled last, when the state is already active.
  TV_HW_CMN_ControllerRestarted = 1;
  if (c->Type.Ops.Reinit) c->Type.Ops.Reinit(c->pControllerPrivate);
  c->State = TV_HW_STATE_ACTIVE;
  if (c->Type.Ops.EnableInterrupts) c->Type.Ops.EnableInterrupts(c->pControllerPrivate, TV_HW_ALL_PORTS);
}

void TV_HW_CMN_DeleteController(TV_HW_CommonCtrlInfo* controller) {
  if (!controller) return;
  TV_PRINT("TV_HW_CMN_DeleteController: Ctlr %x : %x : Active %x\n", controller->Index, controller,
           controller->State == TV_HW_STATE_ACTIVE);
  // Only the record that still occupies its slot is accepted. A second delete of an NVMe
  // controller whose slot was emptied below ends here.
  if (controller->Index >= TV_HW_MAX_CONTROLLERS || TV_AllControllerInfo[controller->Index] != controller) return;
  auto remove = [](TV_HW_CommonCtrlInfo* c) {
    if (c->Kind == TV_HW_KIND_NVME) {
      c->State = TV_HW_STATE_NVME_DELETED;
      return;
    }
    if (c->Type.Ops.DisableInterrupts) c->Type.Ops.DisableInterrupts(c->pControllerPrivate, TV_HW_ALL_PORTS);
    c->State = TV_HW_STATE_SATA_ADDED;
  };
  // Deleting the primary controller takes all the others down with it. Their slots stay filled in
  // this case, whereas a single NVMe delete empties its own.
  if (controller->Index == PrimaryIndex) {
    TV_HW_CMN_AttachmentCount = 0;
    DropPendingLedWrites();
    for (TV_HW_CommonCtrlInfo* c : TV_AllControllerInfo)
      if (c) remove(c);
    return;
  }
  remove(controller);
  // From here on ControllerOfExtension no longer finds the record; the record itself is not freed.
  if (controller->Kind == TV_HW_KIND_NVME) TV_AllControllerInfo[controller->Index] = nullptr;
}

void TV_HW_CMN_NotifyArraysOfRemoval(uint32_t driveIndex) {
  if (driveIndex >= TV_HW_CMN_PhysicalDriveCount) return;
  // MarkDriveGone leaves DriveId alone, so the notice can follow it.
  uint64_t driveId = TV_HW_CMN_PhysicalDriveTable[driveIndex].Device->DriveId;
  for (uint32_t handle = 1; handle < 256; handle++) {
    TV_CoreLogicalDevice* ld = TV_CoreLogicalDeviceTable[handle];
    if (!ld || ld->TaskMarker == kTaskMarkerActive) continue;
    ForEachElement(ld, [&](TV_CoreLogicalElement* element) {
      if (element->Key.DeviceId != driveId) return;
      TV_IOC* ioc = nullptr;
      // With no IOC to be had, this element gets no notice and the walk goes on to the next.
      if (!TV_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1) || !ioc) return;
      ioc->pLd = ld;
      // Handle names the lost member, while DeviceKey below carries the array's own index in the
      // table.
      ioc->Handle = element->Key.DeviceHandle;
      ioc->Route = element->Key.SubId;
      ioc->DeviceKey = handle;
      ioc->Status = TV_STATUS_OFFLINE;
      ioc->PathFlags |= TV_PATH_REMOVAL_NOTICE;
      TV_DriveErrorNotify(ioc);  // handles the element error and frees the IOC
    });
  }
}

void TV_HW_CMN_CheckNVMeSurpriseRemoval(void) {
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++) {
    TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ActiveController(i);
    if (!c || c->Kind != TV_HW_KIND_NVME) continue;
    // Zeroed first, so a read that fills in nothing gives vendor ID 0 and the controller counts as
    // present.
    uint8_t config[kPciConfigBytes] = {};
    StorPortGetBusData(c->AdapterExtension, PCIConfiguration, c->PciBus, c->PciSlot, config, kPciConfigBytes);
    // The vendor ID is little-endian: bytes 0x34, 0x12 give 0x1234. A PCI device that no longer
    // answers reads as all ones, 0xFFFF.
    if ((config[0] | (config[1] << 8)) != 0xFFFF) continue;
    c->State = TV_HW_STATE_NVME_REMOVED;
    if (c->pNVMe) c->pNVMe->DeviceRemoved = 1;
    MarkDriveGone(c, &c->Devices[0]);
    // Work already on the polled list runs before the arrays hear of the loss.
    TV_HW_CMN_RunPolledList();
    uint32_t entry = TV_HW_CMN_FirstEntryOfController(i);
    if (entry < TV_HW_MAX_DRIVES) TV_HW_CMN_NotifyArraysOfRemoval(entry);
    FailPending(c);
  }
}

void TV_NVME_RemoveDrive(void* adapterExtension) {
  TV_PRINT("%s:%d: Entry, pHwDeviceExt:0x%X \n", "TV_NVME_RemoveDrive", __LINE__, adapterExtension);
  if (TV_HW_CMN_Adapter.ClearExtensionPresent) TV_HW_CMN_Adapter.ClearExtensionPresent(adapterExtension);
  TV_HW_CommonCtrlInfo* c = ControllerOfExtension(adapterExtension);
  if (!c || c->Kind != TV_HW_KIND_NVME || c->State != TV_HW_STATE_ACTIVE) {
    // No removal wait will follow on this path. Left set without the armed flag, the pending flag
    // would block every later rescan request.
    TV_HW_CMN_DeviceRemovalPending = 0;
    if (TV_NVMeRemovalCount == 0) ResumeOwnedPause();
    TV_PRINT("%s:%d: Exit, pHwDeviceExt:0x%X \n", "TV_NVME_RemoveDrive", __LINE__, adapterExtension);
    return;
  }
  // Set before anything else, so a repeated call for the same extension takes the early exit
  // above.
  c->State = TV_HW_STATE_NVME_REMOVED;
  uint32_t entry = TV_HW_CMN_FirstEntryOfController(c->Index);
  uint32_t delay = kRemovalDelay;
  if (entry < TV_HW_MAX_DRIVES) {
    TV_HW_DeviceRecord* dev = TV_HW_CMN_PhysicalDriveTable[entry].Device;
    // Listing must come before TV_HW_CMN_NotifyArraysOfRemoval, which may change the markers that
    // sort the arrays.
    if (ListRemovalArrays(dev->DriveId)) delay = kRemovalDelayWithArrays;
    MarkDriveGone(c, dev);
  }
  // Busy-waits 21 * 49 = 1029 microseconds, about one millisecond, in short stalls.
  for (uint32_t i = 0; i < kSettleStalls; i++) StorPortStallExecution(kSettleStallMicros);
  TV_HW_CMN_RunPolledList();
  if (entry < TV_HW_MAX_DRIVES) TV_HW_CMN_NotifyArraysOfRemoval(entry);
  FailPending(c);
  TV_HW_CMN_CheckNVMeSurpriseRemoval();
  if (entry < TV_HW_MAX_DRIVES) {
    // The depth is tested first because the popped IOC is used without a null check.
    if (TV_IocStackTop > 0) {
      TV_IOC* ioc = TV_PopIoc(nullptr);
      ioc->Status = TV_STATUS_SUCCESS;
      ioc->Callback = TV_HW_CMN_NVMeRemovalWait;
      TV_ScheduleDelay(ioc, delay);
    } else {
      // No IOC for the wait: go on to the rescan as the end of the wait would.
      TV_HW_CMN_HwConfigChanged = 1;
      // A pending removal needs this flag before a request is let through. The request also needs
      // an IOC, so with the stack still empty the call below returns at once and both flags stay
      // set for a later caller.
      TV_HW_CMN_RemovalRescanArmed = 1;
      TV_HW_CMN_RequestCoreRescan();
    }
  }
  TV_PRINT("%s:%d: Exit, pHwDeviceExt:0x%X \n", "TV_NVME_RemoveDrive", __LINE__, adapterExtension);
}

void TV_HW_CMN_RescanAfterPause(TV_IOC* ioc) {
  TV_HW_CMN_RescanAll();
  ResumeOwnedPause();
  // The parent is taken out and unlinked before the IOC is freed. It is called back last, so the
  // write completes only after the rescan has run and the adapter was resumed.
  TV_IOC* write = ioc->pParent;
  ioc->pParent = nullptr;
  TV_FreeIoc(ioc);
  if (write) TV_HW_CMN_CallBack(write);  // the management write that asked for it
}
