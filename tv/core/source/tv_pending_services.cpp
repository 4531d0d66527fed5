// PLACEHOLDER: routines of other layers that the array drivers call, until those layers land
// (see tv/pending_services.h for what replaces each).
#include "tv/array_drivers.h"
#include "tv/pending_services.h"

TV_PendingServiceRecord TV_PendingServices;

void TV_ResetPendingServices(void) { TV_PendingServices = TV_PendingServiceRecord{}; }

static void TV_RecordIoc(TV_PendingIocLog* log, TV_IOC* ioc) {
  const LONG n = InterlockedIncrement(reinterpret_cast<volatile LONG*>(&log->Count)) - 1;
  if (n < TV_PENDING_LOG_SLOTS) log->Iocs[n] = ioc;
}

void TV_ReportElementErrorNVMe(TV_IOC* ioc) { TV_RecordIoc(&TV_PendingServices.NVMeElementErrors, ioc); }

static void TV_FailPendingEntry(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  ioc->Callback(ioc);
}

void TV_StartGenericIoNVMe(TV_IOC* ioc) { TV_FailPendingEntry(ioc); }

// The seed source of TV_Random that belongs to the adapter layer.
uint32_t TV_TimerNowMs;
