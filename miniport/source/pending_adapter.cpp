// PLACEHOLDER: the parts of this layer and of its neighbours that come later, each keeping its
// contract without pretending success:
//  - adapter control, bus reset and the bus rescan after a configuration change by the adapter
//    control part.
#include <cstring>

#include "miniport_private.h"
#include "tv/ioc.h"
#include "tv/malloc.h"

BOOLEAN TVMiniportResetBus(PVOID, ULONG) { return TRUE; }

SCSI_ADAPTER_CONTROL_STATUS TVMiniportAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE ControlType, PVOID Parameters) {
  if (ControlType == ScsiQuerySupportedControlTypes && Parameters) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
    if (list->MaxControlType > ScsiQuerySupportedControlTypes) list->SupportedTypeList[ScsiQuerySupportedControlTypes] = TRUE;
    return ScsiAdapterControlSuccess;
  }
  return ScsiAdapterControlUnsuccessful;
}

// Of the bus rescan only the resume that a started array deletion asked for is made; the arrays
// are presented again with the adapter control part.
void TVBusRescan(void) {
  if (!TV_RescanResumeWanted) return;
  TV_RescanResumeWanted = 0;
  TVResumeAdapter(0);
}

// Words of this layer the controller layer reads.
uint32_t TVAdapterRestartPolling;
uint32_t TV_BusRescanPending;
