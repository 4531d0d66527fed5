// Helpers of the configuration-store tests on the miniport rig: core work run on the rig's loop
// under the interrupt lock (as the serialised core runs), pool IOCs that record their completion,
// and a tap on the bus routine that logs the management requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/ahci_hba.h"
#include "fixtures/management_client.h"
#include "io_fixture.h"
#include "tv/ioc.h"

namespace cfgtest {

// Runs fn under the interrupt lock, then the callback-ready queue.
void OnCore(iotest::Rig& rig, const std::function<void()>& fn);

// A pool IOC whose completions are counted; taken and returned on the core.
struct CoreIoc {
  explicit CoreIoc(iotest::Rig& rig);
  ~CoreIoc();
  TV_IOC* operator->() { return ioc; }
  // Points the IOC's list at one buffer (in the core's CPU area id).
  void UseBuffer(void* data, uint32_t bytes);
  // Runs `entry` on the IOC and the loop until its callback ran; returns its status.
  uint32_t Run(void (*entry)(TV_IOC*));
  iotest::Rig& rig;
  TV_IOC* ioc = nullptr;
  int calls = 0;
  uint32_t status = 0;
};

// A write of `count` sectors of `fill` at `lba` of array 1, handed to its entry driver on the core
// as the host path hands it; `done` is its callback.
void EntryWrite(iotest::Rig& rig, uint64_t lba, uint32_t count, uint8_t fill, uint32_t sector, void (*done)(TV_IOC*));

// A management write block: opcode, then 32-bit words from byte 32 on.
std::vector<uint8_t> Block(uint32_t opcode, std::initializer_list<uint32_t> parameters = {}, size_t bytes = 1024);
// A drive command block (opcode 29): subcommand, count, the drive numbers of the list.
std::vector<uint8_t> DriveCommand(uint32_t subcommand, const std::vector<uint16_t>& drives, uint32_t count = ~0u);

// What the bus routine of bus 1 saw while a tap is installed: a write's opcode, or 0x10000 plus
// the LBA of a read.
struct BusTap {
  BusTap();
  ~BusTap();
  std::vector<uint32_t> seen;
};

// Events posted through the services record while a recorder is installed.
struct EventRecorder {
  EventRecorder();
  ~EventRecorder();
  struct Event {
    uint32_t code, a1, a2;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
};

// How many events with this code were posted.
uint32_t Count(const EventRecorder& r, uint32_t code);

// Whether the event log holds a record of the code with these first two arguments (read 4098
// page by page from the oldest); it outlives a start, which a recorder does not.
bool Logged(fixtures::ManagementClient& client, uint16_t code, uint32_t a1, uint32_t a2);

dev::AhciHba& Hba(iotest::Rig& rig);
std::string Padded(const std::string& text, size_t size);

}  // namespace cfgtest
