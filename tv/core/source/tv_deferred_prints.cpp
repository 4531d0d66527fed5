// Debug messages the core keeps for later, replayed through the services' printer.
#include "tv/logical_device.h"
#include "tv/os_services.h"

TV_DeferredPrintEntry TV_DeferredPrintRing[TV_DEFERRED_PRINT_ENTRIES];
uint32_t TV_DeferredPrintCount;
uint32_t TV_DeferredPrintMark;
uint32_t TV_DeferredPrintSwitch;
uint32_t TV_DeferredPrintReserved;

void TV_FlushDeferredPrints(void) {
  TV_DeferredPrintCount++;
  for (const TV_DeferredPrintEntry& entry : TV_DeferredPrintRing) {
    if (!entry.Format) continue;
    const uint32_t* a = entry.Arguments;
    TV_PRINT(entry.Format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  }
}
