// What the discovery machines share: one work record per pass over the buses, the management
// requests they send on each bus, and the growth of a reply buffer that was too small.
#pragma once

#include <cstdint>

#include "tv/discovery.h"
#include "tv/os_services.h"

struct TV_DiscoveryBus {
  TV_IOC* Ioc;
  uint8_t* Command;  // TV_MGMT_COMMAND_BYTES
  uint8_t* Reply;
  uint32_t ReplyBytes;
  uint32_t Status;  // of the bus's last request
};

struct TV_DiscoveryWork {
  TV_IocCallback SavedCallback;  // the caller's, back at the end
  uint32_t SavedState;
  void* SavedCallArgs;
  uint32_t BusCount;
  uint32_t Pending;  // bus requests of the current step still out
  TV_IocCallback InventoryDone;  // where TV_DiscoveryReadInventory continues
  TV_IOC* Iocs[TV_OS_BUS_SLOTS];
  TV_DiscoveryBus Bus[TV_OS_BUS_SLOTS];
};

enum TV_DiscoveryStep : uint32_t {
  TV_STEP_CHANNEL_READ = 1,  // read at LBA 0: a new channel ID
  TV_STEP_RESCAN = 2,        // opcode 16
  TV_STEP_REGISTER = 3,      // opcode 1 with the inventory read command
  TV_STEP_RESULT_READ = 4,   // read at LBA = channel ID
};

// Takes the work record and its buffers, saves the caller and asks for one IOC per bus; the IOC
// continues at `next`. False (nothing held, caller untouched) without memory.
bool TV_DiscoveryBegin(TV_IOC* ioc, TV_IocCallback next);
// Sends the step on every bus (a bus that has no channel ID yet skips the steps that need one);
// the IOC continues at `next` once all are back.
void TV_DiscoveryRunStep(TV_IOC* ioc, TV_DiscoveryStep step, TV_IocCallback next);
// Registers the inventory read on every bus and reads the replies, again with larger buffers
// while a reply was too small (26); continues at `done` with every bus's status and reply, or
// ends the pass with 48 when a larger buffer cannot be had.
void TV_DiscoveryReadInventory(TV_IOC* ioc, TV_IocCallback done);
// Frees what the pass holds and resumes the caller with the status.
void TV_DiscoveryEnd(TV_IOC* ioc, uint32_t status);

inline TV_DiscoveryWork* TV_DiscoveryWorkOf(TV_IOC* ioc) { return static_cast<TV_DiscoveryWork*>(ioc->pCallArgs); }

// The reply's records of a kind at a header-given area, each inside the bytes read.
const uint8_t* TV_ReplyRecord(const TV_DiscoveryBus* bus, uint64_t offset, uint32_t size, uint32_t kind);

// A management request on a bus IOC over a flat buffer of core memory, taken as it is.
void TV_MgmtPrepare(TV_IOC* ioc, uint32_t bus, uint32_t flags, uint64_t lba, void* buffer, uint32_t bytes);
// Sends it through TV_SimpleIO (one request: a management read cut in chunks would name other
// channels); the IOC's Callback runs with Status.
void TV_MgmtStart(TV_IOC* ioc);
