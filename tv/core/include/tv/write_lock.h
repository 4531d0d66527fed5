// The configuration write lock: one FIFO of requester IOCs whose head owns the lock. A descendant of
// the owner works under the owner's hold; an owner that asks for it has the adapter (or one array's
// SCSI device) paused before it runs, and its release resumes what it paused.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

extern TV_IOC* pConfigWriteLockOwner;  // head of the FIFO; null while the lock is free
extern TV_IOC* pConfigWriteLockTail;   // linked through pWaitNext

// The IOC continues through the callback-ready queue once it holds the lock. exclusive 0 lets a
// descendant of the owner in at once; 1 always queues. PathFlags 0x10 (or 0x80) set beforehand
// pauses the adapter (or the device of the IOC's DeviceHandle) before the owner runs.
void TV_GetConfigWriteLock(TV_IOC* ioc, uint32_t exclusive);
// Resumes what this IOC paused and, when its LockHandle is the owner's, passes the lock on.
void TV_ReleaseConfigWriteLock(TV_IOC* ioc, uint32_t releaseLine);
// 1 when the IOC or one of its pool ancestors holds the lock.
uint32_t TV_IsConfigWriteLockOwner(const TV_IOC* ioc);
// A requester queued for the lock runs at once beside the owner, under its hold, as a descendant
// of the owner does (no pause, nothing released when it lets go); false when it is not queued.
bool TV_ConfigWriteLockLetIn(TV_IOC* ioc);
// The pauses a starting owner asked for; each continues the IOC after its delay.
void TV_PauseAdapterForConfig(TV_IOC* ioc);
void TV_PauseDeviceForConfig(TV_IOC* ioc);

// Empties the lock for a fresh start of the core.
void TV_ResetConfigWriteLock(void);

#define TV_ADAPTER_PAUSE_DELAY_MS 1500u
#define TV_DEVICE_PAUSE_DELAY_MS 100u
