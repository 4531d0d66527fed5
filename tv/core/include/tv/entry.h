// The core's request entry and the request-path state that initialisation resets.
#pragma once

#include <cstdint>

#include "tv/ioc.h"

extern uint32_t TV_InitDone;     // the configuration init sequence let the core serve requests
extern uint32_t TV_RestartDone;  // 1 after initialisation and after every RESCAN
extern uint32_t TV_CoreStopped;
extern uint32_t TV_RescanInProgress;
extern TV_IOC* TV_InitQueueHead;  // requests held before init or restart, linked through pTrackNext
extern TV_IOC* TV_InitQueueTail;
extern TV_IOC* TV_LargeIoWaitQueueHead;
extern TV_IOC* TV_ActiveIoListHead;  // tracked requests, linked through pTrackNext/pTrackPrev
extern uint32_t TV_ActiveIoCount;
extern uint32_t TV_TickCount;  // periods of 100 ms

// The one entry of the serialised core; the result arrives through the IOC's Callback.
void TV_PerformIo(TV_IOC* ioc);
void TV_ResetRequestPath(void);

// First steps of the generic path and of a physical pass-through request: admission counts the
// buffers and sectors of requests that continue in them.
void TV_GenericIoSplit(TV_IOC* ioc);
void TV_BounceIoStart(TV_IOC* ioc);
