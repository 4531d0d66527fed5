// The bus dispatch: a physical child request leaves the core through the OsBusIo routine of the
// bus named by the low 3 bits of its Route, and comes back through TV_DoBusIoDoCallback, which
// restores its continuation, counts it and runs the callback-ready queue.
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/parity.h"
#include "tv/os_services.h"
#include "tv/statistics.h"

void TV_DoBusIo(TV_IOC* ioc) {
  TV_StatRaise(&TV_IoStatistics.BusIosInFlight, &TV_IoStatistics.BusIosInFlightMax);
  TV_IoStatistics.BusIos++;
  ioc->ExternalSavedCallback = ioc->Callback;
  ioc->Callback = TV_DoBusIoDoCallback;
  TV_IoStatistics.BusSectors += ioc->SectorCount;
  if (ioc->Flags & TV_IOC_READ)
    TV_IoStatistics.BusSectorsRead += ioc->SectorCount;
  else if (ioc->Flags & TV_IOC_WRITE)
    TV_IoStatistics.BusSectorsWritten += ioc->SectorCount;
  ioc->StartTick = TV_TickCount;
  const uint32_t bus = ioc->Route & 7;
  ioc->Route = (uint16_t)(ioc->Route >> 3);  // the next hop
  TV_IocCallback routine = bus ? TV_Services->OsBusIo[bus - 1] : nullptr;
  if (!routine) {  // a route to a bus that has no routine reaches nothing
    TV_PRINT("TV_DoBusIo: no routine for bus %d, IOC 0x%x\n", bus, (uint32_t)(uintptr_t)ioc);
    ioc->Status = TV_STATUS_NO_BUS;
    TV_DoBusIoDoCallback(ioc);
    return;
  }
  routine(ioc);
}

void TV_DoBusIoDoCallback(TV_IOC* ioc) {
  TV_SeqWriteBurst = 0;
  ioc->Callback = ioc->ExternalSavedCallback;
  TV_StatLower(&TV_BusIosInFlight);
  TV_ScheduleCallback(ioc);
  if (ioc->Handle >= 1 && ioc->Handle <= 32) {
    const uint32_t elapsed = TV_TickCount >= ioc->StartTick ? TV_TickCount - ioc->StartTick : ioc->StartTick - TV_TickCount;
    if (elapsed > TV_MaxLatency[ioc->Handle - 1]) TV_MaxLatency[ioc->Handle - 1] = elapsed;
  }
  // FORCE_WRITE_HOLE_EXIT: a member write fails while a stripe's new parity is held dirty.
  if (TV_OpenWriteHoles && (ioc->Flags & TV_IOC_WRITE) && ioc->Status == TV_STATUS_SUCCESS)
    TV_INJECTION_POINT(TV_DoBusIoDoCallback, ioc);
  TV_RunCallbackReadyQueue();
}
