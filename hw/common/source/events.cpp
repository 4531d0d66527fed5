// Events of the controller layer: through the core's event log once the core has its services
// record, before that into the early event ring that the core replays at initialisation.
#include "common_private.h"
#include "tv/events.h"

void TV_HW_CMN_PostEvent(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (TV_Services)
    TV_PostEvent(TV_Services->ControllerStatus, code, a1, a2, a3, 0, 0, 0, 0, 0);
  else
    TV_LogEventToRing(code, a1, a2, a3);
}

void TV_HW_CMN_PostDriveEvent(uint32_t code, TV_IOC* ioc) {
  if (code < 1167 || code > 1170) return;
  uint32_t index = TV_HW_CMN_DriveIndex(ioc->Handle);
  if (index >= TV_HW_MAX_DRIVES) return;
  const TV_HW_PhysicalDrive* entry = &TV_HW_CMN_PhysicalDriveTable[index];
  TV_HW_CommonCtrlInfo* controller = TV_HW_CMN_ControllerOfEntry(entry);
  if (!controller || !entry->Device) return;
  TV_HW_CMN_PostEvent(code, controller->Index, entry->Device->Port, 0);
}

void TV_HW_CMN_LogLunResetEvent(uint32_t target) { TV_HW_CMN_PostEvent(1166, target, 0, 0); }
