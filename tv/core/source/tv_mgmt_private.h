// Steps that the array commands which build, remove or rearrange arrays share: aiming a child at
// an array, the re-check after a drain, giving a drained array back its drivers, failing its held
// requests, the whole-array cache write-back and discard, and the volume that keeps only its
// placed members.
#pragma once

#include <cstdint>

#include "tv/ioc.h"
#include "tv/logical_device.h"

// The caller a command parks while it runs: what it gets back when the command ends.
struct TV_MgmtCaller {
  TV_IocCallback Callback;
  uint32_t State;
  void* CallArgs;
};
// Parks the command's caller; the command goes on with the work record and the next step.
TV_MgmtCaller TV_MgmtParkCaller(TV_IOC* command, void* work, TV_IocCallback next);
// The command goes back to its parked caller with the status.
void TV_MgmtReturnToCaller(TV_IOC* command, const TV_MgmtCaller& caller, uint32_t status);
// A child IOC and the buffers it owns go back to their pools (null: nothing).
void TV_MgmtFreeChild(TV_IOC* child);

// The child works for the command: its parent and lock, no flags, status 1, back through
// `TV_ChildIoDone`.
void TV_MgmtReadyChild(TV_IOC* command, TV_IOC* child);

// The array a host entry's key names: handle 1..255 with the same sub id and id; else null.
TV_CoreLogicalDevice* TV_MgmtNamedArray(const TV_DeviceKey& key);
// The IOC goes on through the callback queue with the status.
void TV_MgmtContinue(TV_IOC* ioc, uint32_t status);
// The child works on the array: its handle, route 0, the array's sector size.
void TV_MgmtAimAtArray(TV_IOC* child, const TV_CoreLogicalDevice* d);
// Whether a drained array may change: 1, else why not (the drain's 48, 35 for a drain that timed
// out with requests still in flight, 60 for a task that came back after its shutdown).
uint32_t TV_MgmtDrainOutcome(const TV_CoreLogicalDevice* d, uint32_t drainStatus);
// A drained array that stays as it was: its drivers back and its held requests restarted.
void TV_MgmtUndrain(TV_CoreLogicalDevice* d);
// Takes the held requests off the array and hands each to the entry driver of the handle's row,
// in arrival order (a failing row answers them 25).
void TV_MgmtResubmitHeldIos(TV_CoreLogicalDevice* d, uint32_t handle);
// Writes the whole cache of the child's array back; the child resumes through its callback.
void TV_MgmtWriteBackArray(TV_IOC* child);
// Drops every line the cache still holds for the child's array (after a write-back, the lines
// that could not be written); the child resumes through its callback.
void TV_MgmtDiscardArrayLines(TV_IOC* child);
// The child commits the configuration for the command (the status-only commit): the command
// expects it alone and goes on through its callback when the commit is done.
void TV_MgmtCommitOnChild(TV_IOC* command, TV_IOC* child);
// Takes a drained array out of the model: its task logs, target and bitmap, copy link, working
// record and pending version go, the handle's row fails every request and the held requests
// fail with 25. No events.
void TV_MgmtFreeArrayRecord(uint32_t handle);
// A volume record that keeps the members that got an extent, in order, one span each (the header
// copied, the stripe size the member count); null without memory. The record given stays.
TV_CoreLogicalDevice* TV_MgmtCompactVolume(const TV_CoreLogicalDevice* d, uint32_t placed);
