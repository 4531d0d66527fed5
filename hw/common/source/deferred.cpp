// The deferred-IO list: IOCs that the core releases from an array's hold queue or a finished copy
// task wait here until the deferred-IO DPC enters each through its array's entry driver. That
// driver is the serialised core's (the NVMe path's own entry is another slot of the row), so each
// entry runs under the interrupt lock, as from start-I/O; the list itself is taken outside it.
#include "common_private.h"
#include "tv/array_drivers.h"
#include "tv/drivers.h"
#include "tv/logical_device.h"

TV_HW_IocList TV_HW_CMN_DeferredIoList = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};

void TV_HW_CMN_QueueDeferredIo(TV_IOC* ioc) { TV_HW_CMN_Append(&TV_HW_CMN_DeferredIoList, ioc); }

void TV_HW_CMN_IssueDeferredIoDpc(void) { TV_HW_CMN_IssueAdapterDpc(TV_HW_CMN_Adapter.IssueDeferredIoDpc); }

void TV_HW_CMN_RunDeferredIos(void) {
  for (;;) {
    TV_IOC* ioc = TV_HW_CMN_TakeOne(&TV_HW_CMN_DeferredIoList, nullptr);
    if (!ioc) return;
    // The entry driver may complete and free the IOC: what the count needs is read first.
    uint16_t handle = ioc->Handle;
    bool released = (ioc->PathFlags & TV_PATH_RESTARTED) != 0;
    uint32_t row = handle & 0x7FFFu;
    const TV_InterruptLockHooks lock = TV_InterruptLock;
    if (lock.Acquire) lock.Acquire();
    TV_IocCallback entry = row < TV_DRIVER_ROWS ? TV_DriverTable[row].EntryDriver : nullptr;
    if (entry)
      entry(ioc);
    else
      TV_FailIoDriver(ioc);
    if (lock.Release) lock.Release();
    TV_CoreLogicalDevice* ld = TV_CoreLogicalDeviceTable[handle & 0xFFu];
    if (ld) {
      volatile LONG* count = released ? &ld->DeferredDrainCount : &ld->DeferredCopyCount;
      if (*count > 0) InterlockedDecrement(count);
    }
  }
}
