// The load values of the controller layer's words, for a fresh image of the driver.
#include <cstring>
#include <initializer_list>

#include "hw/common.h"
#include "hw/nvme.h"

// Puts the controller layer's global words back to their load values, from the registry and
// controller table through counters, marks and IOC lists to the adapter routines, then has the
// NVMe driver reset its own. The lists are emptied without taking their flags or calling anyone
// back, so an IOC still queued here would be lost.
void TV_HW_CMN_ResetLayer(void) {
  TV_HW_CMN_ResetRegistry();
  memset(TV_HW_ControllerTypeTable, 0, sizeof(TV_HW_ControllerTypeTable));
  TV_HW_CMN_PrimaryVendor = 0;
  TV_HW_CMN_TimersPresent = 0;
  TV_HW_CMN_ControllersStarted = 0;
  TV_HW_CMN_PhysicalDriveCount = 0;
  TV_HW_CMN_AttachmentCount = 0;
  TV_HW_CMN_ControllerRestarted = 0;
  // Only the two ends are cleared: Link picks the next pointer a list threads through, so it has
  // to keep its static value.
  for (TV_HW_IocList* list : {&TV_HW_CMN_NVMeStartDpcList, &TV_HW_CMN_ContinuationDpcList,
                              &TV_HW_CMN_MirrorFanoutDpcList, &TV_HW_CMN_DoneList, &TV_HW_CMN_DeferredIoList,
                              &TV_HW_CMN_CompletionList, &TV_HW_CMN_PolledList, &TV_HW_CMN_RetryListA,
                              &TV_HW_CMN_RetryListB, &TV_HW_CMN_RetryListC})
    list->Head = list->Tail = nullptr;
  TV_HW_CMN_DeviceIoCount = 0;
  TV_HW_CMN_ClaimedInterrupts = 0;
  TV_HW_CMN_UnclaimedInterrupts = 0;
  TV_HW_CMN_ForcedPolls = TV_HW_CMN_StrayInterruptCount = 0;
  TV_HW_CMN_InterruptsMasked = TV_HW_CMN_PollPending = 0;
  TV_HW_CMN_HwConfigChanged = TV_HW_CMN_DeviceRemovalPending = 0;
  TV_HW_CMN_RemovalRescanArmed = TV_HW_CMN_RemovalArraysListed = 0;
  TV_HW_CMN_RemovalArraysIdleCount = TV_HW_CMN_RemovalArraysBusyCount = 0;
  TV_HW_CMN_PortDriveRemoved = TV_HW_CMN_PortDriveInserted = 0;
  TV_HW_CMN_PortChangeWaitRunning = TV_HW_CMN_PortChangeWaitDone = 0;
  TV_HW_CMN_RescanRequestActive = TV_HW_CMN_RemovalWaitCount = 0;
  TV_PendingLedWriteQueue = {nullptr, nullptr};
  // Callers test these pointers before use, so the adapter layer's routines must be filled in
  // after this reset.
  TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
  TV_HW_NVMe_ResetDriver();
}
