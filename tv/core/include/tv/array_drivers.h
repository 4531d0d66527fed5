// Array drivers: the installation of an array's five driver slots, the entry and exit drivers that
// fail, hold and drain an array whole or region by region, the release of held IO, the drain of
// an array for management steps, and the active-IO lists that drains count.
#pragma once

#include <cstdint>

#include "kernel/nt.h"
#include "tv/drivers.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"

// ---- Slot installation and the standard drivers -----------------------------------------------
void TV_InstallLogicalDeviceDrivers(TV_CoreLogicalDevice* array);
void TV_ExitDriver(TV_IOC* ioc);
// Entry drivers of the IO paths, named by the rows and slots filled here.
void TV_EntryDriver(TV_IOC* ioc);
void TV_PeerEntryDriver(TV_IOC* ioc);
void TV_StartGenericIoNVMe(TV_IOC* ioc);

// ---- Protect-pair duplication (the source of a copy link) -----------------------------------------
// Steps after TV_PeerEntryDriver: the peer half's admission of a write, both halves filled and
// entered, the completion of either half, and the end after the peer's task was asked to stop.
void TV_PeerWriteGetPeerIoc(TV_IOC* host);
void TV_PeerIoIssue(TV_IOC* host);
void TV_PeerIoChildDone(TV_IOC* half);
void TV_PeerIoFinish(TV_IOC* peerHalf);

// ---- Whole-device hold and drain ----------------------------------------------------------------
void TV_HoldEntryDriver(TV_IOC* ioc);
void TV_HoldEntryDriverLocked(TV_IOC* ioc);
bool TV_HoldDriversIn(uint32_t handle);  // a drain's hold row is the array's entry
void TV_DrainExitDriver(TV_IOC* ioc);
void TV_DrainExitDriverNVMe(TV_IOC* ioc);
// Ends a whole-device drain: the normal row back, the held IOCs restarted in arrival order.
void TV_ReleaseDrainQueue(uint32_t handle);
// Host requests held on the array for `seconds` or more leave its held list with status 78 (the
// adapter layer answers them busy) through their callbacks; the others stay in order.
void TV_ExpireHeldIos(TV_CoreLogicalDevice* array, uint32_t seconds);
void TV_ReleaseAllDrainQueue(void);
// Holds the new requests of every array that is not offline without waiting for those in flight
// (a rescan during an NVMe recovery, whose stuck commands no drain would see end); the release
// above ends it.
void TV_HoldAllLogicalDevices(void);

// ---- Region hold and drain -------------------------------------------------------------------------
void TV_RegionHoldEntryDriver(TV_IOC* ioc);
void TV_RegionHoldEntryDriverLocked(TV_IOC* ioc);
void TV_DrainRegionExitDriver(TV_IOC* ioc);
void TV_DrainRegionExitDriverNVMe(TV_IOC* ioc);
// The array is the one of the handle in the drain IOC's DeviceKey.
void TV_StartRegionDrain(TV_IOC* drainIoc);
void TV_ReleaseRegionDrain(TV_IOC* drainIoc);

// The array that carries the IO of a copy pair or transform; never a Legacy array.
TV_CoreLogicalDevice* TV_GetTransformTopDevice(uint32_t handle);

// [first, last] of an IOC overlaps [regionFirst, regionLast].
uint32_t TV_RangesOverlap(uint64_t first, uint64_t last, uint64_t regionFirst, uint64_t regionLast);

// ---- Active IO ------------------------------------------------------------------------------------
void TV_TrackIoc(TV_IOC* ioc, uint32_t kind);
void TV_UntrackIoc(TV_IOC* ioc);
// EXTERNAL array requests of the key's array (bit 15 ignored) overlapping [start, start + size - 1].
uint32_t TV_ActiveIoOverlapCount(uint64_t deviceKey, uint64_t start, uint64_t size);

// Host requests of the NVMe fast path never join TV_ActiveIoList. They join the list of their
// handle here so that a drain can count them: the path tracks a request before it reads the
// handle's NVMe entry slot and untracks it before it reads the NVMe exit slot. A drain marks the
// requests it counted; only marked requests count it down.
#define TV_PATH_RESTARTED 0x2u         // restarted from a held list
#define TV_PATH_DRAIN_COUNTED 0x200u   // counted by a whole-device drain
#define TV_PATH_REGION_COUNTED 0x400u  // counted by a region drain
#define TV_PATH_NVME_TRACKED 0x800u    // on its handle's fast-path list

struct TV_NVMeActiveIoList {
  EX_SPIN_LOCK Lock;
  uint32_t Count;
  TV_IOC* pHead;  // linked through pTrackNext/pTrackPrev
};
extern TV_NVMeActiveIoList TV_NVMeActiveIo[TV_MAX_LOGICAL_DEVICES];

void TV_TrackIocNVMe(TV_IOC* ioc);
void TV_UntrackIocNVMe(TV_IOC* ioc);

// Completion of a child IOC: counts it on its parent and calls the parent's callback when the
// parent's expected children are all back.
void TV_ChildIoDone(TV_IOC* child);

// ---- Locks ----------------------------------------------------------------------------------------
// Guards the held-IO lists of arrays with NVMe members.
extern EX_SPIN_LOCK TV_NVMeDrainLock;

// The adapter layer's interrupt lock, under which serialised core work runs. The adapter layer
// sets both routines while a global adapter exists; without them nothing is taken.
typedef void (*TV_LockRoutine)(void);
struct TV_InterruptLockHooks {
  TV_LockRoutine Acquire;
  TV_LockRoutine Release;
};
extern TV_InterruptLockHooks TV_InterruptLock;

// ---- What the drivers use of the controller layer and the element-error handling -------------------
// 1 when the array's first member that names a drive sits on an NVMe drive.
uint32_t TV_HW_CMN_IsNVMeLogicalDevice(uint32_t handle);
// Appends a released IOC to the deferred-IO list; the deferred-IO DPC re-enters it.
void TV_HW_CMN_QueueDeferredIo(TV_IOC* ioc);
void TV_HW_CMN_IssueDeferredIoDpc(void);
// Handles the error of a refused or failed member IO on the serialised path.
void TV_ElementIoErrorFind(TV_IOC* ioc);
// The NVMe path's deferred report: a copy of the refused IOC goes to the drive-error handling
// through the continuation DPC; the IOC itself goes on at once.
void TV_ReportElementErrorNVMe(TV_IOC* ioc);
