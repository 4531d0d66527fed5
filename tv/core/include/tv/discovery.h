// Discovery of the physical disks: every bus is asked for its inventory through management I/O
// to drive 0xFFFF, every disk of the reply becomes or refreshes a TV_CorePhysicalDevice, and the
// controller and attachment records of the reply are kept for the configuration packet. Also the
// two carriers through which array management sends one management command to a bus.
#pragma once

#include <cstdint>

#include "tv/config_packet.h"
#include "tv/ioc.h"

// ---- Management I/O as the core sends it --------------------------------------------------------
#define TV_MGMT_COMMAND_BYTES 16384u  // a management write carries this buffer
#define TV_MGMT_REPLY_BYTES 65536u    // the first reply buffer of an inventory read
#define TV_MGMT_READ_INVENTORY 0x1000u
#define TV_MGMT_OPCODE_REGISTER 1u
#define TV_MGMT_OPCODE_RESCAN 16u
#define TV_MGMT_PARAMETERS 32u
#define TV_MGMT_READ_REQUEST_BYTES 176u  // the parameter block of a controller read command

// ---- What the last scan kept --------------------------------------------------------------------
#define TV_MAX_CONTROLLER_RECORDS 72u
#define TV_MAX_ATTACHMENT_RECORDS 32u
extern TV_ControllerRecord TV_ControllerRecords[TV_MAX_CONTROLLER_RECORDS];
extern uint32_t TV_ControllerRecordCount;
extern TV_AttachmentReport TV_AttachmentRecords[TV_MAX_ATTACHMENT_RECORDS];
extern uint32_t TV_AttachmentRecordCount;

// Set by the rescan sequence: scans fill TV_RescanPhysicalDeviceList instead of the main list.
extern uint32_t TV_RescanActive;
// Set while the rescan reads the disks into the model, from its scan until its own commit of what
// it read: no drive-error commit can run beside it then.
extern uint32_t TV_RescanReadsDisks;

// Refreshes the active disk list and the 9662/9663 tables from every bus; completes through the
// IOC's Callback with its State restored (48 when the work table cannot be had).
void TV_ScanBus(TV_IOC* ioc);
// Refreshes the controller half of Features of every known disk from a fresh inventory.
void TV_UpdatePhysicalDeviceState(TV_IOC* ioc);
// The bus is the low 3 bits of the IOC's Route. The read command: the 176-byte parameter block at
// pCallArgs is registered with opcode 1 and the result read into the IOC's own list (SectorCount
// sectors, its flags' sector size) at LBA = the bus's channel ID. The write command: the
// 1024-byte command block (16 KiB for opcodes 37 and 50) at the IOC's list cursor goes out as one
// 16 KiB management write. Both complete through Callback with the status of the bus (48 when no
// buffer could be had, 36 for a bus that does not exist, 21 for a list too short for the block)
// and State, Callback and pCallArgs restored.
void TV_ControllerReadCommand(TV_IOC* ioc);
void TV_ControllerWriteCommand(TV_IOC* ioc);

// A disk record from a reply's 256-byte disk record; the run-time fields start at 0.
void TV_PhysicalDeviceNodeFromReply(TV_CorePhysicalDevice* disk, const TV_PhysicalDeviceRecord* reply);
// Refreshes a known record from a fresh one, keeping its link, its boot-record checksum and the
// upper five bits of its write-cache flag.
void TV_CopyPhysicalDeviceNode(TV_CorePhysicalDevice* known, const TV_CorePhysicalDevice* fresh);
