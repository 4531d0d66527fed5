// Steps the hold, drain and release drivers share.
#pragma once

#include <cstdint>

#include "tv/array_drivers.h"

// Spin locks are taken at dispatch level; the serialised core may already run above it.
inline KIRQL TV_RaiseToDispatch(void) {
  KIRQL previous = KeGetCurrentIrql();
  if (previous < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &previous);
  return previous;
}

inline void TV_LowerFromDispatch(KIRQL previous) {
  if (previous < DISPATCH_LEVEL) KeLowerIrql(previous);
}

// TV_NVMeDrainLock at dispatch level, from whatever level the caller runs at.
KIRQL TV_NVMeDrainLockAcquire(void);
void TV_NVMeDrainLockRelease(KIRQL previous);

// Appends an IOC to the held list of its array (under TV_NVMeDrainLock).
void TV_HoldIoc(TV_CoreLogicalDevice* array, TV_IOC* ioc);
// Empties the held list into the aside list and hands every aside IOC on in arrival order: on an
// array with NVMe members to the deferred-IO list, otherwise to the row's entry driver.
void TV_RedispatchHeldIocs(TV_CoreLogicalDevice* array, uint32_t handle);
// The array whose held list takes the IOC; null after failing the IOC with 25 (handle 0, an
// empty row, no array record).
TV_CoreLogicalDevice* TV_HoldTarget(TV_IOC* ioc);

// Puts a drain's row in place (the NVMe pair only on an array with NVMe members) and makes
// drainIoc the array's drain IOC, stamped with the tick. Both come before the count, so that what
// is counted finds them.
void TV_InstallDrainRow(TV_CoreLogicalDevice* array, uint32_t handle, const TV_DriverRow* row, TV_IOC* drainIoc);

// Counts the array's requests in flight over [start, start + size - 1] into *counter: the
// serialised ones of TV_ActiveIoList and the fast-path ones, which get mark (and lose a mark of
// that kind left from an earlier drain). The count is in place before any marked request can
// reach an exit driver. Returns the count.
uint32_t TV_DrainCountInFlight(uint32_t handle, uint64_t start, uint64_t size, uint32_t mark, uint32_t* counter);

// Counts one counted IO out of a drain. The IO that brings the count to 0 updates TaskFlags and
// takes the drain IOC (returned); a count already at 0 sets *wasZero and changes nothing.
TV_IOC* TV_DrainCountDown(TV_CoreLogicalDevice* array, uint32_t* counter, uint32_t clearFlags, uint32_t setFlags,
                          bool* wasZero);
// Calls a drain IOC back from the NVMe path: under the interrupt lock, where the serialised core
// then runs what the callback queued.
void TV_CallDrainIocFromNVMe(TV_IOC* drainIoc);
// Clears the drain marks of the fast-path requests of a handle still in flight.
void TV_DrainClearMarks(uint32_t handle, uint32_t marks);
// Takes a fast-path request's counted mark (after untracking it): 1 when it carried it.
uint32_t TV_TakeCountedMark(TV_IOC* ioc, uint32_t mark);

inline uint32_t TV_IocArrayHandle(const TV_IOC* ioc) { return ioc->Handle & 0x7FFFu; }
