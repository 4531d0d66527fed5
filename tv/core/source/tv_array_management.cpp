// Services of array management as the core calls them that wait for array management proper.
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/management.h"
#include "tv/sequences.h"
#include "tv/tasks.h"

uint32_t TV_AltHostMode;
uint64_t TV_AltHostSerial;
uint32_t TV_ConfigHold;

static void TV_CompleteNow(TV_IOC* ioc, uint32_t status) {
  ioc->Status = status;
  ioc->Callback(ioc);
}

// PLACEHOLDER: the controller write path; the command fails with 25 until it is built.
void TV_ControllerCommandFromBuffer(TV_IOC* ioc) { TV_CompleteNow(ioc, TV_STATUS_UNAVAILABLE); }
