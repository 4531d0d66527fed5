// Helpers shared by the sources of the common controller layer.
#pragma once

#include <cstring>

#include "hw/common.h"
#include "hw/nvme.h"
#include "tv/ioc.h"

// Issues a DPC of the global adapter through the adapter layer, when it offers one.
inline void TV_HW_CMN_IssueAdapterDpc(void (*issue)(void)) {
  if (issue) issue();
}

// Appends to a list (the caller holds its flag where it has one).
void TV_HW_CMN_AppendLocked(TV_HW_IocList* list, TV_IOC* ioc);
// Puts a chain (kept by a pass over the list) back in front of what was appended meanwhile.
void TV_HW_CMN_PutBackInFront(TV_HW_IocList* list, TV_HW_IocList* chain);

// The controller that owns a drive-table entry, or null.
TV_HW_CommonCtrlInfo* TV_HW_CMN_ControllerOfEntry(const TV_HW_PhysicalDrive* entry);
// The controller whose 48-bit id is the id's low 48 bits, or null.
TV_HW_CommonCtrlInfo* TV_HW_CMN_ControllerWithId(uint64_t id);
// First table index of a controller's drive, or TV_HW_MAX_DRIVES.
uint32_t TV_HW_CMN_FirstEntryOfController(uint32_t controllerIndex);

// The NVMe presence check: false when the controller, its NVMe record or the drive is missing,
// the record is shut down, or VS reads all ones (then the record is shut down as removed).
bool TV_HW_CMN_NVMePresent(TV_HW_CommonCtrlInfo* controller, const TV_HW_PhysicalDrive* entry);

// Completes an IOC of the NVMe paths: at once for top IOCs, NVMe-path IOCs and in crash-dump
// mode, else through the done list and its DPC; an NVMe-path IOC completed under the interrupt
// lock goes to the IOC-callback DPC.
void TV_HW_CMN_CompleteNVMeIoc(TV_IOC* ioc);
// Calls an IOC of the NVMe paths back, or hands an NVMe-path IOC to the IOC-callback DPC when
// the caller holds the interrupt lock.
void TV_HW_CMN_ContinueNVMeIoc(TV_IOC* ioc);

// Register access of an NVMe controller.
uint32_t TV_HW_CMN_NVMeRead(NVMeDeviceExtension* nvme, uint32_t offset);
void TV_HW_CMN_NVMeWrite(NVMeDeviceExtension* nvme, uint32_t offset, uint32_t value);

// Masking of every active controller but one (null: all) with the hardware lock held.
void TV_HW_CMN_MaskControllersLocked(const TV_HW_CommonCtrlInfo* except);
void TV_HW_CMN_UnmaskControllerLocked(TV_HW_CommonCtrlInfo* controller);

// Keeps the 32-byte name from the controller-info operation in the record.
void TV_HW_CMN_ReadControllerName(TV_HW_CommonCtrlInfo* controller);

// Calls an IOC's callback (a missing one is a caller's fault: the IOC is dropped with a print).
void TV_HW_CMN_CallBack(TV_IOC* ioc);

// Little-endian words of a request block, at any byte offset.
inline uint32_t TV_HW_CMN_Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t TV_HW_CMN_Quad(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
