// The emulated identity of an AHCI controller. The chipset has no flash part, identity header or
// property store, so the flash, property and controller-information operations answer from a RAM
// image built at driver entry; the 1-Wire line answers from its ROM (ahci_one_wire.cpp). The LED
// update keeps the per-port LED state that the controller layer reports: no enclosure message
// goes to the HBA.
#include <cstring>

#include "ahci_private.h"

uint8_t TV_HW_AHCI_IdentityHeader[TV_AHCI_IDENTITY_BYTES];
uint8_t TV_HW_AHCI_IdentityWindow2[TV_AHCI_WINDOW2_BYTES];

namespace {

constexpr uint32_t kWindow1 = 0x18000, kWindow2 = 0x1C000;
constexpr uint8_t kJedecManufacturer = 0xBF, kJedecDevice = 0x52;
constexpr uint32_t kJedecCommand1 = 0x2AAA, kJedecCommand2 = 0x5555;
constexpr uint32_t kInfoHeadBytes = 112;

struct PropertyRow {
  uint32_t Id;
  uint8_t Value;
};
const PropertyRow kProperties[] = {{0, 85}, {1, 47}, {2, 24}, {3, 82}, {4, 38}, {98, 2}};

// LED request bits, one counter each: fault, locate, and the two further states.
constexpr uint32_t kLedBits[4] = {0x800000, 0x20000, 0x20000000, 0x200};
constexpr uint32_t kLedRequestBits = 0x8020;

void Put16(uint8_t* at, uint16_t value) { memcpy(at, &value, sizeof value); }
void Put32(uint8_t* at, uint32_t value) { memcpy(at, &value, sizeof value); }

uint8_t* ByteAt(uint32_t address) {
  if (address >= kWindow1 && address < kWindow1 + TV_AHCI_IDENTITY_BYTES) return &TV_HW_AHCI_IdentityHeader[address - kWindow1];
  if (address >= kWindow2 && address < kWindow2 + TV_AHCI_WINDOW2_BYTES) return &TV_HW_AHCI_IdentityWindow2[address - kWindow2];
  return nullptr;
}

}  // namespace

void TV_HW_AHCI_BuildIdentity(const char* name) {
  uint8_t* h = TV_HW_AHCI_IdentityHeader;
  memset(h, 0, TV_AHCI_IDENTITY_BYTES);
  Put16(h + 0, TV_AHCI_IDENTITY_SIGNATURE1);
  Put16(h + 2, TV_AHCI_IDENTITY_SIGNATURE2);
  Put16(h + 4, 1);
  Put32(h + 12, 0x20000);
  strncpy(reinterpret_cast<char*>(h + TV_AHCI_IDENTITY_NAME), name, TV_AHCI_IDENTITY_NAME_BYTES - 1);
  memset(TV_HW_AHCI_IdentityWindow2, 0, TV_AHCI_WINDOW2_BYTES);
  for (uint32_t i = 0; i < 6; i++) TV_HW_AHCI_IdentityWindow2[i] = static_cast<uint8_t>(TV_HW_AHCI_ONE_WIRE_SERIAL >> (8 * i));
}

uint8_t TV_HW_AHCI_FlashReadByte(void* handle, uint32_t address) {
  if (!TV_AhciPrivate(handle)) return 0xFF;
  if (address == 0) return kJedecManufacturer;
  if (address == 1) return kJedecDevice;
  const uint8_t* at = ByteAt(address);
  return at ? *at : 0xFF;
}

void TV_HW_AHCI_FlashWriteByte(void* handle, uint32_t address, uint8_t value) {
  if (!TV_AhciPrivate(handle) || address == kJedecCommand1 || address == kJedecCommand2) return;
  if (uint8_t* at = ByteAt(address)) *at = value;
}

void TV_HW_AHCI_ReadControllerInfo(void* handle, uint8_t* info) {
  if (!info) return;
  memset(info, 0, TV_HW_CONTROLLER_INFO_BYTES);
  if (!TV_AhciPrivate(handle)) return;
  // The header's first 112 bytes, then its closing u64 and u32.
  memcpy(info, TV_HW_AHCI_IdentityHeader, kInfoHeadBytes);
  memcpy(info + kInfoHeadBytes, TV_HW_AHCI_IdentityHeader + kInfoHeadBytes, 12);
}

uint32_t TV_HW_AHCI_GetProperty(void* handle, uint32_t id, uint8_t* value) {
  if (!value) return 0;
  *value = 0xFF;
  if (!TV_AhciPrivate(handle)) return 0;
  for (const PropertyRow& row : kProperties)
    if (row.Id == id) {
      *value = row.Value;
      return 1;
    }
  return 0;
}

uint32_t TV_AhciLoadIdentity(TV_HW_AHCI_ControllerPrivate*, uint8_t* header) {
  uint16_t display;
  memcpy(&display, header + TV_AHCI_IDENTITY_DISPLAY, sizeof display);
  memcpy(header, TV_HW_AHCI_IdentityHeader, TV_AHCI_IDENTITY_BYTES);
  if (display) Put16(header + TV_AHCI_IDENTITY_DISPLAY, display);  // a number given already stays
  uint32_t closing;
  memcpy(&closing, header + 120, sizeof closing);
  return closing;
}

uint64_t TV_AhciReadControllerId(TV_HW_AHCI_ControllerPrivate*) {
  uint64_t id = 0;
  for (uint32_t i = 0; i < 6; i++) id |= static_cast<uint64_t>(TV_HW_AHCI_IdentityWindow2[i]) << (8 * i);
  return id;
}

void TV_HW_AHCI_LedUpdate(void* priv, uint32_t number, const uint32_t* words) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  // Only the port records there are; no LED state without enclosure management.
  if (!p || !words || !(p->FeatureFlags & TV_AHCI_FEAT_EMS) || number >= TV_AHCI_PORTS) return;
  TV_HW_AHCI_PortRecord* port = &p->Ports[number];
  const uint32_t set = words[0], clear = words[1];
  bool applied = ((set | clear) & kLedRequestBits) != 0;
  for (uint32_t k = 0; k < 4; k++) {
    if (set & kLedBits[k]) {
      port->LedCounters[k]++;
      if (k == TV_AHCI_LED_LOCATE) port->LocateSecond = p->SecondsCount;
      applied = true;
    }
    if (clear & kLedBits[k]) {
      if (port->LedCounters[k]) port->LedCounters[k]--;
      applied = true;
    }
  }
  if (!applied) return;
  uint8_t state = port->LedCounters[0] ? 0x01 : 0;
  if (port->LedCounters[1]) state |= 0x08;
  if (port->LedCounters[2]) state |= 0x40;
  if (port->LedCounters[3]) state |= 0x48;
  port->LedState = state;
}

uint8_t TV_HW_AHCI_LedState(void* priv, uint32_t number, uint32_t* counters) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (counters) memset(counters, 0, 4 * sizeof(uint32_t));
  if (!p || number >= TV_AHCI_PORTS) return 0;
  if (counters) memcpy(counters, p->Ports[number].LedCounters, 4 * sizeof(uint32_t));
  return p->Ports[number].LedState;
}
