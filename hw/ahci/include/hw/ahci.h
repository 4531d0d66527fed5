// The AHCI driver: one controller type of the controller registry. It drives the SATA
// controllers of the supported chipsets through their AHCI registers: HBA and port set-up,
// command memory, port bring-up and drive set-up, command issue with the port start queues,
// interrupts, completion, error recovery and hot plug. The rest of the driver reaches it through
// the operation table its type entry carries.
#pragma once

#include <cstdint>

#include "hw/common.h"

// Bytes of the private area of one AHCI controller (the registry sizes its pool slots from it).
#define TV_HW_AHCI_PRIVATE_SIZE 24452u
#define TV_HW_AHCI_TYPE_CODE 15u
#define TV_HW_AHCI_TIMER_PERIOD 100000u
#define TV_HW_AHCI_CONTEXT_SIZE 16u
// Port records of an AHCI controller's private area: no other port number is handled.
#define TV_HW_SATA_PORT_RECORDS 8u

// Command slots per port: 32, or 2 in the crash-dump instance (set by the driver entry).
extern uint32_t TV_AhciDumpSlotLimit;
// While set the adapter's interrupt callback claims interrupts without servicing them.
extern uint32_t TV_HW_AHCI_InterruptHold;
// Set by the adapter layer while its passive-level start runs: polled commands then wait longer
// and the ports of a controller come up in parallel work items.
extern uint32_t TV_InPassiveInit;

// Fills the AHCI entry of the controller-type table (at driver entry).
void TV_HW_AHCI_InitControllerType(TV_HW_ControllerType* entry);

// Operations (the type entry's table holds them).
uint32_t TV_HW_AHCI_InitController(TV_HW_DiscoveryDescriptor* descriptor);
void TV_HW_AHCI_GetDeviceList(void* priv, TV_HW_DeviceRecord* devices, TV_HW_AttachmentRecord* attachments);
void TV_HW_AHCI_StartIo(void* priv, void* portInfo, TV_IOC* ioc);
void TV_HW_AHCI_ProcessInterrupt(void* priv);
uint32_t TV_HW_AHCI_IsrCheck(void* priv, uint32_t previous);
void TV_HW_AHCI_NoOp(void* priv);
void TV_HW_AHCI_DisableInterrupts(void* priv, int32_t port);
void TV_HW_AHCI_EnableInterrupts(void* priv, int32_t port);
uint32_t TV_HW_AHCI_FeatureCommand(void* priv, void* portInfo, uint32_t code, uint32_t arg1, uint32_t arg2);
void TV_HW_AHCI_FirmwareReload(void* handle, uint16_t flashTypeIndex);
void TV_HW_AHCI_StartNoOp(void* priv, uint32_t argument);
void TV_HW_AHCI_ReinitController(void* priv);
uint32_t TV_HW_AHCI_NoOp2(void* priv, void* portInfo);
uint32_t TV_HW_AHCI_OneWireReadIds(void* handle, uint8_t* buffer, uint32_t typeCode);
// The emulated 1-Wire line: a reset with the release flag clear starts over with the presence
// pulse; reads then give the ROM image bit by bit, wrapping after 64 bits.
uint32_t TV_HW_AHCI_OneWireReadBit(void* handle);
void TV_HW_AHCI_OneWireReset(void* handle, BOOLEAN release);
// Builds the ROM image (family 0x01, the serial number, CRC-8) at driver entry.
void TV_HW_AHCI_BuildOneWireRom(void);
extern uint8_t TV_HW_AHCI_OneWireRom[8];
// A SMART subcommand, a feature code or the cache flush (0x4004) on a port, polled: status 1 when
// the drive did it, else 3 (a data-moving SMART subcommand takes a count of exactly one sector).
uint32_t TV_HW_AHCI_AtaPassThrough(void* priv, void* portInfo, uint32_t command, uint32_t features, uint32_t count,
                                   uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);

// The emulated identity (built at driver entry with the model name): the flash answers 0xBF and
// 0x52 at addresses 0 and 1, the 124-byte identity header at 0x18000 and 16 bytes holding the
// controller id at 0x1C000, 0xFF elsewhere; writes to the JEDEC command addresses are ignored.
void TV_HW_AHCI_BuildIdentity(const char* name);
uint8_t TV_HW_AHCI_FlashReadByte(void* handle, uint32_t address);
void TV_HW_AHCI_FlashWriteByte(void* handle, uint32_t address, uint8_t value);
// 128 bytes: the header's first 112, its closing u64 and u32; the name at 66.
void TV_HW_AHCI_ReadControllerInfo(void* handle, uint8_t* info);
// 1 and the value of a known property, else 0 (and 0xFF).
uint32_t TV_HW_AHCI_GetProperty(void* handle, uint32_t id, uint8_t* value);
// The LED state of a port below 8 from {set, clear} words, when the HBA has enclosure management.
void TV_HW_AHCI_LedUpdate(void* priv, uint32_t port, const uint32_t* words);
// The LED state byte and the four LED counters of a port (0 for a port that is not there).
uint8_t TV_HW_AHCI_LedState(void* priv, uint32_t port, uint32_t* counters);

// The fixed 48-bit serial number of the emulated one-wire device of every AHCI controller.
#define TV_HW_AHCI_ONE_WIRE_SERIAL 0x4E5658414843ull

// What the removal of a SATA drive asks of the driver: every busy slot of the port released
// (mode 1: re-queued through the bus routine, else failed with 25 and event 1041), its start
// queue failed with 25, and, once the drive entry is cleared, the port's state and records.
void TV_FlushCommandQueue(void* priv, uint32_t port, uint32_t mode, uint32_t slotCount);
void TV_HW_AHCI_FlushStartQueue(void* priv, uint32_t port);
void TV_HW_AHCI_PortRemoved(TV_HW_CommonCtrlInfo* controller, uint32_t port, TV_HW_PhysicalDrive* entry);

// The controller timer, every 100 ms: COMRESET releases, spin-up waits, the per-second command
// time-out check, SMART status polls, UNMAP grants, expiry of requests held too long, reconnects
// and the rescan request after hardware changes.
void TV_HW_AHCI_CheckDeviceTimer(void* priv);
// The per-second time-out check alone (seconds counter + 1), and the reconnect of a port whose
// state asks for one (5).
void TV_HW_AHCI_TimeoutCheck(void* priv);
void TV_HW_AHCI_ReconnectAndReInitPort(void* priv, uint32_t port);
// The set-up of a port left identified (9) once its drive is no longer busy: a ready drive posts
// 1042, asks for a rescan and starts the port's queue; a changed one stays in state 1.
void TV_HW_AHCI_FinishDriveSetup(void* priv, uint32_t port);
// State of a port (0 no usable device ... 3 ready, 5 reconnect requested); 0 for a bad handle.
uint32_t TV_HW_AHCI_PortState(void* priv, uint32_t port);
// A port's capability word (0 or 1) and the controller's port count; 0 for a bad handle.
uint32_t TV_HW_AHCI_CapabilityWord(void* priv, uint32_t port, uint32_t word);
uint32_t TV_HW_AHCI_PortCount(void* priv);
// The SMART threshold sector read at drive setup (zeros when the drive gave none); null for a bad
// handle or port.
const uint8_t* TV_HW_AHCI_SmartThresholds(void* priv, uint32_t port);
// Sectors of SMART log 0-7 in the drive's log directory read at setup (0: not listed or not read).
uint32_t TV_HW_AHCI_LogSectors(void* priv, uint32_t port, uint32_t log);
