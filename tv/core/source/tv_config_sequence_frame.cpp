// The frame of the configuration sequences.
#include "tv_config_sequence_frame.h"

#include "tv/sequences.h"
#include "tv/write_lock.h"

// Runs a configuration sequence on a child IOC while the caller's IOC waits. The caller's Callback
// and State go into its Saved fields, the child arrives in pGrantedIoc[1], and TV_SequenceEnd puts
// both fields back before it calls the caller. The Saved fields hold one level, so a second begin
// on the same caller before the end would overwrite them.
void TV_SequenceBegin(TV_IOC* caller, TV_IocCallback granted) {
  caller->SavedCallback = caller->Callback;
  caller->SavedState = caller->State;
  caller->State = TV_CORE_STATE_GET_IOC_DONE;
  caller->Callback = granted;
  caller->pGrantedIoc[1] = nullptr;
  TV_GetIocs(caller, &caller->pGrantedIoc[1], 1);
}

TV_IOC* TV_SequenceChild(TV_IOC* caller, TV_IocCallback steps, uint32_t lockCode, bool takeFlags) {
  TV_IOC* child = caller->pGrantedIoc[1];
  caller->pGrantedIoc[1] = nullptr;
  child->pParent = caller;
  // Without takeFlags the child keeps just its own TV_IOC_4K bit and drops its other flags.
  child->Flags = takeFlags ? caller->Flags : (child->Flags & TV_IOC_4K);
  child->Handle = caller->Handle;
  child->Route = caller->Route;
  child->Status = TV_STATUS_SUCCESS;
  child->SequenceStatus = TV_STATUS_SUCCESS;
  child->PathFlags = 0;
  child->Callback = steps;
  TV_SequenceLock(child, lockCode, TV_CORE_STATE_LOCK_DONE);
  return child;
}

void TV_SequenceLock(TV_IOC* child, uint32_t lockCode, uint32_t state) {
  // State is set before the request, because the steps choose their case from it once the lock is
  // held.
  child->State = state;
  child->lockCode = lockCode;
  child->PathFlags |= TV_PATH_ADAPTER_PAUSE_WANTED;
  TV_GetConfigWriteLock(child, 0);
}

void TV_SequenceNext(TV_IOC* child, uint32_t state) {
  child->State = state;
  TV_ScheduleCallback(child);
}

void TV_SequenceNote(TV_IOC* child, uint32_t status) {
  if (status != TV_STATUS_SUCCESS && child->SequenceStatus == TV_STATUS_SUCCESS) child->SequenceStatus = status;
}

void TV_SequenceRelease(TV_IOC* child, uint32_t releaseLine) {
  if (TV_IsConfigWriteLockOwner(child)) TV_ReleaseConfigWriteLock(child, releaseLine);
}

void TV_SequenceEnd(TV_IOC* child) {
  TV_IOC* caller = child->pParent;
  // Read before TV_FreeIoc, since the child must not be touched after it is freed.
  const uint32_t status = child->SequenceStatus;
  // A pause this child took and did not give back with the lock is given back now.
  if (child->PathFlags & (TV_PATH_ADAPTER_PAUSED | TV_PATH_DEVICE_PAUSED)) TV_ReleaseConfigWriteLock(child, 0);
  TV_FreeIoc(child);
  caller->Callback = caller->SavedCallback;
  caller->State = caller->SavedState;
  caller->Status = status;
  caller->Callback(caller);
}
