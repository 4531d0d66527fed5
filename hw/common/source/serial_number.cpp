// The controller's 48-bit id, read from its serial-number device. Controller types that answer the
// id through their one-wire ids operation are read here; the caller holds the hardware lock with
// interrupts disabled and retries.
#include "common_private.h"

TV_HW_CommonCtrlInfo* TV_HW_CMN_OneWireController;

uint32_t TV_ReadOneWireSerialNumber(TV_HW_CommonCtrlInfo* controller, uint8_t* buffer, uint32_t typeCode) {
  TV_HW_CMN_OneWireController = controller;
  switch (typeCode) {
    case 15:
    case 19:
    case 21:
      if (!controller->Type.Ops.OneWireIds) return 0;
      return controller->Type.Ops.OneWireIds(controller->pControllerPrivate, buffer, typeCode) == 0 ? 1 : 0;
    default:
      // PLACEHOLDER: the bit-banged READ ROM exchange for type codes 7 and 8 replaces this; until
      // then those types read no id. Other type codes never read one.
      return 0;
  }
}
