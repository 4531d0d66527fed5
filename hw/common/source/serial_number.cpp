// The controller's 48-bit id, read from its 1-Wire serial-number device (family code 0x01) with
// the READ ROM command: bit-banged through the line operations of controller types that give
// direct line access, or answered by the controller's one-wire ids operation. The caller holds the
// hardware lock with interrupts disabled, so the microsecond timing holds, and retries.
#include "common_private.h"
#include "storport/storport.h"

TV_HW_CommonCtrlInfo* TV_HW_CMN_OneWireController;

namespace {

constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kSerialFamily = 0x01;

uint8_t gCrc;
bool gCrcFeeding;

void Wait(uint32_t micros) { StorPortStallExecution(micros); }

void WriteBit(uint32_t bit) {
  TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_DRIVE_LOW);
  Wait(bit ? 7 : 63);
  TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_RELEASE);
  Wait(bit ? 63 : 7);
}

void WriteByte(uint8_t value) {
  for (uint32_t i = 0; i < 8; i++) WriteBit((value >> i) & 1);
}

// Reset and presence: the idle line must read 1, and a device must answer the reset pulse.
bool ResetAndPresence(void) {
  TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_RELEASE);
  for (uint32_t i = 0; i < 20; i++) Wait(500);
  if (TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_SAMPLE) != 1) return false;  // nothing on the line
  TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_DRIVE_LOW);
  Wait(500);
  Wait(60);
  TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_RELEASE);
  Wait(70);
  const bool present = TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_SAMPLE) == 0;
  Wait(410);
  return present;
}

uint32_t ReadRom(TV_HW_CommonCtrlInfo* controller, uint8_t* buffer) {
  const TV_HW_ControllerOps& ops = controller->Type.Ops;
  if (!ops.OneWireBit || !ops.OneWireReset) return 0;
  if (!ResetAndPresence()) return 0;
  WriteByte(kReadRom);
  gCrc = 0;
  gCrcFeeding = true;
  const uint8_t family = TV_HW_CMN_OneWireReadByte();
  if ((family & 0x7F) != kSerialFamily) {
    gCrcFeeding = false;
    return 0;
  }
  for (uint32_t i = 0; i < 6; i++) buffer[i] = TV_HW_CMN_OneWireReadByte();
  buffer[6] = buffer[7] = 0;
  TV_HW_CMN_OneWireReadByte();  // the CRC byte, fed like the others
  gCrcFeeding = false;
  return gCrc == 0 ? 1 : 0;
}

}  // namespace

uint32_t TV_HW_CMN_OneWireLine(uint32_t op) {
  TV_HW_CommonCtrlInfo* c = TV_HW_CMN_OneWireController;
  if (!c) return 0;
  void* handle = c->pControllerPrivate;
  switch (op) {
    case TV_HW_ONE_WIRE_RELEASE:
      if (c->Type.Ops.OneWireReset) c->Type.Ops.OneWireReset(handle, TRUE);
      return 0;
    case TV_HW_ONE_WIRE_DRIVE_LOW:
      if (c->Type.Ops.OneWireReset) c->Type.Ops.OneWireReset(handle, FALSE);
      return 0;
    case TV_HW_ONE_WIRE_SAMPLE:
      return c->Type.Ops.OneWireBit ? (c->Type.Ops.OneWireBit(handle) & 1) : 0;
    default:
      return 0;
  }
}

uint8_t TV_HW_CMN_OneWireReadByte(void) {
  uint8_t value = 0;
  for (uint32_t i = 0; i < 8; i++) {
    TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_DRIVE_LOW);
    Wait(6);
    TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_RELEASE);
    Wait(12);
    const uint32_t bit = TV_HW_CMN_OneWireLine(TV_HW_ONE_WIRE_SAMPLE);
    Wait(60);
    if (gCrcFeeding) TV_HW_CMN_OneWireCrcBit(bit);
    value = static_cast<uint8_t>((value >> 1) | (bit << 7));
  }
  return value;
}

// CRC-8, x^8 + x^5 + x^4 + 1, one bit at a time in wire order.
void TV_HW_CMN_OneWireCrcBit(uint32_t bit) {
  const uint8_t feedback = static_cast<uint8_t>((bit ^ (gCrc >> 7)) & 1);
  uint8_t next = static_cast<uint8_t>(gCrc << 1) | feedback;
  next ^= static_cast<uint8_t>(feedback << 4 | feedback << 5);
  gCrc = next;
}

uint32_t TV_ReadOneWireSerialNumber(TV_HW_CommonCtrlInfo* controller, uint8_t* buffer, uint32_t typeCode) {
  TV_HW_CMN_OneWireController = controller;
  switch (typeCode) {
    case 7:
    case 8:
      return ReadRom(controller, buffer);
    case 15:
    case 19:
    case 21:
      if (!controller->Type.Ops.OneWireIds) return 0;
      return controller->Type.Ops.OneWireIds(controller->pControllerPrivate, buffer, typeCode) == 0 ? 1 : 0;
    default:
      return 0;  // other types carry no serial-number device
  }
}
