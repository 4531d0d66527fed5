// The frame every configuration sequence shares: the caller's Callback and State saved in its
// IOC, one child IOC under it that takes the configuration write lock with the adapter paused
// and runs the steps, and at the end the child freed and the caller resumed with the sequence's
// status.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

// Saves the caller and asks for the child; the caller's IOC continues at `granted` in state 2.
void TV_SequenceBegin(TV_IOC* caller, TV_IocCallback granted);
// In `granted`: the child (the caller's flags when `takeFlags`) runs `steps` once it holds the lock.
TV_IOC* TV_SequenceChild(TV_IOC* caller, TV_IocCallback steps, uint32_t lockCode, bool takeFlags);
// Asks for the lock (again) on the child; the steps resume in `state` once it is held.
void TV_SequenceLock(TV_IOC* child, uint32_t lockCode, uint32_t state);
// The child's step continues at `state` through the callback-ready queue.
void TV_SequenceNext(TV_IOC* child, uint32_t state);
// A step's status: the first that is not 1 is the sequence's.
void TV_SequenceNote(TV_IOC* child, uint32_t status);
// Releases the lock when the child or an ancestor still holds it.
void TV_SequenceRelease(TV_IOC* child, uint32_t releaseLine);
// Frees the child and resumes the caller with Status = the child's SequenceStatus.
void TV_SequenceEnd(TV_IOC* child);
