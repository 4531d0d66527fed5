/*
 * Runs core code for tests on core 0 with the interrupt lock held, and watches what it sends to
 * the bus and posts as events. CoreIoc takes a pool IOC through OnCore; its Run starts an entry
 * and turns the loop until CoreIocDone has counted a completion. BusTap and EventRecorder swap a
 * pointer in TV_Services for a hook that logs and then calls the saved routine. Each hook finds
 * its object through a global, so one of each kind can be installed at a time.
 */
#include <algorithm>
#include "config_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fixtures/records.h"
#include "hw/common.h"
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/management.h"
#include "tv/os_services.h"

namespace cfgtest {
namespace {

BusTap* g_tap = nullptr;
TV_IocCallback g_tapped = nullptr;
EventRecorder* g_recorder = nullptr;
TV_OsPostEventRoutine g_posted = nullptr;

// A read logs its LBA with bit 16 set: LBA 0x1002 appears as 0x11002, apart from any opcode below
// 0x10000. Requests with another handle pass through unlogged.
void TapRoutine(TV_IOC* ioc) {
  const TV_SglEntry& first = ioc->SgList.Entries[0];
  if (ioc->Handle == 0xFFFF) {
    if ((ioc->Flags & TV_IOC_WRITE) && first.Address && first.Length >= 4)
      g_tap->seen.push_back(fixtures::records::Get32(reinterpret_cast<const uint8_t*>(first.Address)));
    else if (ioc->Flags & TV_IOC_READ)
      g_tap->seen.push_back(0x10000 | static_cast<uint32_t>(ioc->Lba));
  }
  g_tapped(ioc);
}

void RecordEvent(uint16_t code, const uint32_t* arguments) {
  g_recorder->events.push_back({code, arguments[0], arguments[1]});
  g_posted(code, arguments);
}

}  // namespace

// Callers use results of fn right after this returns, so RunOn has to finish first. Draining the
// queue before the release lets callbacks queued by fn run under the same hold of the lock.
void OnCore(iotest::Rig& rig, const std::function<void()>& fn) {
  rig.loop().RunOn(0, DISPATCH_LEVEL, [&] {
    TVAcquireInterruptLock();
    fn();
    TV_RunCallbackReadyQueue();
    TVReleaseInterruptLock();
  });
}

// The caller keeps count * sector within TV_BUFFER_BYTES and a buffer on the stack. Returning the
// IOC and the buffer is left to the completion.
void EntryWrite(iotest::Rig& rig, uint64_t lba, uint32_t count, uint8_t fill, uint32_t sector, void (*done)(TV_IOC*)) {
  OnCore(rig, [&] {
    TV_IOC* w = TV_PopIoc(nullptr);
    w->SgList.EntryCount = 1;
    w->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
    w->SgList.BufferKind = TV_SGL_KIND_POOL;
    w->SgList.Entries[0] = {TV_CacheBufferStack[--TV_CacheBufferCount], TV_BUFFER_BYTES, 0};
    memset(reinterpret_cast<void*>(w->SgList.Entries[0].Address), fill, count * sector);
    w->pSgSegment = &w->SgList;
    w->SgIndex = w->SgOffset = 0;
    w->DeviceKey = w->Handle = 1;
    w->Flags = TV_IOC_WRITE | (sector == 4096 ? TV_IOC_4K : 0);
    w->Lba = w->LineLba = lba;
    w->SectorCount = count;
    w->Status = TV_STATUS_SUCCESS;
    w->Callback = done;
    TV_DriverTable[1].EntryDriver(w);
  });
}

static std::map<TV_IOC*, CoreIoc*> g_owners;

static void CoreIocDone(TV_IOC* ioc) {
  CoreIoc* self = g_owners.at(ioc);
  self->calls++;
  self->status = ioc->Status;
}

CoreIoc::CoreIoc(iotest::Rig& r) : rig(r) {
  OnCore(rig, [this] { ioc = TV_PopIoc(nullptr); });
  g_owners[ioc] = this;
  ioc->Callback = CoreIocDone;
}

// The map entry goes first, since a freed IOC can be popped again by other code.
CoreIoc::~CoreIoc() {
  g_owners.erase(ioc);
  OnCore(rig, [this] { TV_FreeIoc(ioc); });
}

// Stores the address, not a copy, so data must live until the IOC completes.
void CoreIoc::UseBuffer(void* data, uint32_t bytes) {
  memset(&ioc->SgList, 0, sizeof ioc->SgList);
  ioc->SgList.EntryCount = 1;
  ioc->SgList.MemId = TV_Services->CpuMemId;
  ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(data), bytes, 0};
  ioc->pSgSegment = &ioc->SgList;
  ioc->SgIndex = ioc->SgOffset = 0;
}

// Compares with the earlier count instead of zeroing it, so one CoreIoc can run several entries in
// turn.
uint32_t CoreIoc::Run(void (*entry)(TV_IOC*)) {
  const int before = calls;
  ioc->Callback = CoreIocDone;
  OnCore(rig, [this, entry] { entry(ioc); });
  EXPECT_TRUE(rig.loop().RunUntil([this, before] { return calls > before; })) << "never called back";
  EXPECT_EQ(calls, before + 1) << "called back once";
  return status;
}

std::vector<uint8_t> Block(uint32_t opcode, std::initializer_list<uint32_t> parameters, size_t bytes) {
  std::vector<uint8_t> block(bytes, 0);
  fixtures::records::Put32(block.data(), opcode);
  size_t at = 32;
  for (uint32_t p : parameters) fixtures::records::Put32(block.data() + at, p), at += 4;
  return block;
}

// Drive k lands at byte 48 + 16 * k, so the 1024-byte block has room for 61 drives. Passing count
// explicitly lets it differ from the list's length.
std::vector<uint8_t> DriveCommand(uint32_t subcommand, const std::vector<uint16_t>& drives, uint32_t count) {
  std::vector<uint8_t> block = Block(29, {subcommand, count == ~0u ? static_cast<uint32_t>(drives.size()) : count});
  for (size_t k = 0; k < drives.size(); k++) fixtures::records::Put16(block.data() + 40 + 16 * k + 8, drives[k]);
  return block;
}

BusTap::BusTap() {
  g_tap = this;
  g_tapped = TV_Services->OsBusIo[0];
  TV_Services->OsBusIo[0] = TapRoutine;
}

BusTap::~BusTap() {
  TV_Services->OsBusIo[0] = g_tapped;
  g_tap = nullptr;
}

uint32_t Count(const EventRecorder& r, uint32_t code) {
  return static_cast<uint32_t>(
      std::count_if(r.events.begin(), r.events.end(), [&](const EventRecorder::Event& e) { return e.code == code; }));
}

EventRecorder::EventRecorder() {
  g_recorder = this;
  g_posted = TV_Services->OsPostEvent;
  TV_Services->OsPostEvent = RecordEvent;
}

EventRecorder::~EventRecorder() {
  TV_Services->OsPostEvent = g_posted;
  g_recorder = nullptr;
}

// Follows the next sequence number in each reply, starting at 1; the bound of 400 ends a chain
// that never does.
bool Logged(fixtures::ManagementClient& client, uint16_t code, uint32_t a1, uint32_t a2) {
  uint32_t sequence = 1;
  for (int i = 0; i < 400; i++) {
    std::vector<uint8_t> word(4);
    memcpy(word.data(), &sequence, 4);
    host::Reply page = client.Read(TV_CMD_GET_EVENTS, word, 2);
    if (!page.ok() || page.U32(8) == 0) return false;
    uint16_t logged;
    memcpy(&logged, page.data.data() + 512, 2);
    if (logged == code && page.U32(520) == a1 && page.U32(524) == a2) return true;
    sequence = page.U32(12);
  }
  return false;
}

dev::AhciHba& Hba(iotest::Rig& rig) { return *dynamic_cast<dev::AhciHba*>(rig.server().Function("hba0")); }

// text must not be longer than size: the unsigned difference would wrap and std::string would
// throw.
std::string Padded(const std::string& text, size_t size) { return text + std::string(size - text.size(), ' '); }

}  // namespace cfgtest
