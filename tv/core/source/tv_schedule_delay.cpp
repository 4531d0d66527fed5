// Timed waits of the core. In a file of its own, so that a program that brings a timer stand-in
// of its own links that one in place of this.
#include "tv/entry.h"
#include "tv/periodic.h"

namespace {

// The wait is over: the IOC has its own call arguments back.
void TV_DelayEnded(TV_IOC* ioc) {
  ioc->pCallArgs = ioc->SgOp.pDelayedCallArgs;
  TV_ExternalCallDone(ioc);
}

}  // namespace

// The delay rides in the IOC's own argument block (the IOC's call arguments are kept beside it
// and given back when the wait ends); the adapter layer's timer list calls the continuation,
// which puts the IOC back on the callback-ready queue. Without a timer service, as while the core
// is paused, the IOC goes on at once.
void TV_ScheduleDelay(TV_IOC* ioc, uint32_t milliseconds) {
  if (milliseconds == 0 || TV_CorePaused || !TV_Services || !TV_Services->OsStartTimer) {
    TV_ScheduleCallback(ioc);
    return;
  }
  ioc->SgOp.TimerDelay = milliseconds;
  ioc->SgOp.pDelayedCallArgs = ioc->pCallArgs;
  ioc->pCallArgs = &ioc->SgOp;
  ioc->ExternalSavedCallback = ioc->Callback;
  ioc->Callback = TV_DelayEnded;
  TV_Services->OsStartTimer(ioc);
}
