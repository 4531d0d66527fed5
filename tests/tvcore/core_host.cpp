/*
 * Plays the operating system under the core so tests can run it inside their own process. The
 * constructor fills a service table whose callbacks append to lists in the current host, reached
 * through one global pointer, so one CoreHost may live at a time. Memory sizes are set before
 * Start, which hands the table to TV_Initialize and returns the completion codes. Time stands
 * still until a test calls AdvanceTimers, which completes due requests and then runs the ready
 * queue.
 */
#include "core_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "hw/common.h"
#include "kernel/loop.h"
#include "kernel/memory.h"
#include "storport/port.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"

namespace tvtest {
namespace {
CoreHost* g_host = nullptr;

// The trace of every task-log slot a start builds, thousands of lines no test reads: left out of
// the log unless a test asks for it.
constexpr char kSlotTrace[] = "TV_InitTaskLogStack: TV_TaskLogStackPtr[";

uint32_t DebugPrint(const char* format, ...) {
  // Compares without the terminator, which makes it a prefix test, and returns before the costly
  // formatting.
  if (!g_host->slotTraces && strncmp(format, kSlotTrace, sizeof kSlotTrace - 1) == 0) return 1;
  va_list args;
  va_start(args, format);
  g_host->log += kern::FormatDriverString(format, args);
  va_end(args);
  return 1;
}
void MemCopy(void* destination, const void* source, uint16_t, uint16_t, uint32_t length) {
  memmove(destination, source, length);
}
void MemZero(void* address, uint16_t, uint32_t length) { memset(address, 0, length); }
void PostEvent(uint16_t code, const uint32_t* arguments) {
  PostedEvent event{code, {}};
  std::copy(arguments, arguments + 8, event.args.begin());
  g_host->events.push_back(event);
}
void Completion(uint32_t code) { g_host->completions.push_back(code); }
void NotifyState(uint32_t bits, uint32_t, uint32_t) { g_host->notices.push_back(bits); }
void StartTimer(TV_IOC* ioc) {
  const auto* args = static_cast<const TV_SgListOpRequest*>(ioc->pCallArgs);
  // A request without arguments is due at once, but still waits for the next AdvanceTimers call to
  // complete.
  g_host->timers.push_back({ioc, g_host->nowMs + (args ? args->TimerDelay : 0)});
}
}  // namespace

std::vector<std::string>& AdapterCalls() {
  static std::vector<std::string> calls;
  return calls;
}

namespace {
uint32_t Record(const std::string& call) {
  AdapterCalls().push_back(call);
  return 1;
}
}  // namespace

void RecordAdapterCalls() {
  AdapterCalls().clear();
  TV_HW_CMN_Adapter.PauseAdapter = [](uint32_t flag) { return Record("pause " + std::to_string(flag)); };
  TV_HW_CMN_Adapter.ResumeAdapter = [](uint32_t flag) { return Record("resume " + std::to_string(flag)); };
  TV_HW_CMN_Adapter.PauseDevice = [](uint32_t handle) { return Record("pause device " + std::to_string(handle)); };
  TV_HW_CMN_Adapter.ResumeDevice = [](uint32_t handle) { return Record("resume device " + std::to_string(handle)); };
}

std::vector<TV_IOC*> g_ran;
void RecordRun(TV_IOC* ioc) { g_ran.push_back(ioc); }

CoreHost::CoreHost() {
  g_host = this;
  g_ran.clear();
  services.CpuMemId = 40;
  services.DataMemId = 50;
  services.StackMemId = 10;
  services.GlobalMemId = 20;
  services.ThirdMemId = 30;
  services.OsMemCopy = MemCopy;
  services.OsMemZero = MemZero;
  services.OsPostEvent = PostEvent;
  services.OsDebugPrint = DebugPrint;
  services.OsNotifyState = NotifyState;
  services.BusCount = 1;
  services.IocOsExtensionSize = 40;
  services.ControllerId = kControllerId;
  services.AlignedIoPolicy = 1;
  services.LdSupport = 1;
  services.ConfigChangeLevelLimit = 5;
  TV_DumpMode = 0;
}

CoreHost::~CoreHost() {
  // Cleared before the regions are unmapped: the table is a member of this host and must not stay
  // reachable after it.
  TV_Services = nullptr;
  TV_DumpMode = 0;
  g_host = nullptr;
  for (const Region& region : regions_) kern::UnmapZeroed(region.base, region.length);
}

// A region 16 KiB aligned. Taken as a kept mapping: every test starts a core that zeroes its
// pools, and on pages a test before it touched that costs a write instead of a fault per page.
uint64_t CoreHost::Own(uint32_t size) {
  if (!size) return 0;
  constexpr size_t kAlign = 16384;
  // Mappings start on a 4096-byte boundary, so up to 12288 bytes may be skipped to reach
  // alignment. A size of 1 maps 16384 + 12288 = 28672 bytes.
  const size_t length = ((size_t{size} + kAlign - 1) & ~(kAlign - 1)) + kAlign - 4096;
  void* p = kern::MapZeroed(length, kern::MappingKind{false, length >= (2u << 20)});
  if (!p) return 0;
  // Keeps the address as mapped, not the aligned one returned, because unmapping needs the
  // original base and length.
  regions_.push_back({p, length});
  return (reinterpret_cast<uint64_t>(p) + kAlign - 1) & ~uint64_t{kAlign - 1};
}

const std::vector<uint32_t>& CoreHost::Start() {
  TV_Initialize(&services, Completion);
  return completions;
}

void CoreHost::UseTimers() {
  services.OsStartTimer = StartTimer;
  if (TV_Services == &services) TV_Services->OsStartTimer = StartTimer;
}

void CoreHost::AdvanceTimers(uint32_t ms) {
  nowMs += ms;
  for (;;) {
    auto due = std::find_if(timers.begin(), timers.end(), [this](const Timer& t) { return t.due <= nowMs; });
    if (due == timers.end()) break;
    TV_IOC* ioc = due->ioc;
    // Removed before the callback runs, since the callback may start a timer and so invalidate the
    // iterator. The search then begins anew, so a new timer with no delay fires in this same call.
    timers.erase(due);
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->Callback(ioc);  // the external-call completion puts it back on the queue
  }
  TV_RunCallbackReadyQueue();
}

CoreHost& Host() { return *g_host; }

void StartSmallCore(CoreHost& host) {
  host.SetCpu(24 * kMiB);
  host.SetData(10 * kMiB);
  ASSERT_EQ(host.Start(), std::vector<uint32_t>{0});
}

void StartNVMeCore(CoreHost& host) {
  host.SetCpu(64 * kMiB);
  host.SetData(24 * kMiB);
  ASSERT_EQ(host.Start(), std::vector<uint32_t>{0});
}

std::unique_ptr<uint8_t, void (*)(void*)> CarveLargeR5Buffers(uint32_t records) {
  // One block holds the list entries first and the buffers behind them, which puts the entries on
  // the 16-byte boundary the list needs. The caller must keep the returned owner as long as the
  // pool is in use.
  std::unique_ptr<uint8_t, void (*)(void*)> pool(
      static_cast<uint8_t*>(aligned_alloc(16, records * (sizeof(SLIST_ENTRY) + sizeof(TV_NVMeLargeR5Buffer)))), free);
  EXPECT_EQ(StorPortInitializeSListHead(nullptr, &TVNVMeLargeR5BufferSList), STOR_STATUS_SUCCESS);
  TV_NVMeLargeR5BufferEntries = reinterpret_cast<SLIST_ENTRY*>(pool.get());
  TV_NVMeLargeR5BufferBase = reinterpret_cast<TV_NVMeLargeR5Buffer*>(pool.get() + records * sizeof(SLIST_ENTRY));
  TV_NVMeLargeR5BufferCarved = records;
  TV_NVMeLargeR5BufferFreeCount = 0;
  for (uint32_t k = 0; k < records; k++) TV_InterlockedNVMeLargeR5BufferPush(&TV_NVMeLargeR5BufferBase[k]);
  return pool;
}

// Leaves the given number in the pool to let a test reach exhaustion; the caller holds the popped
// ones. A pool already that low gives an empty result.
std::vector<TV_IOC*> DrainPoolTo(uint32_t left) {
  std::vector<TV_IOC*> taken;
  while (TV_IocStackTop > left) taken.push_back(TV_PopIoc(nullptr));
  return taken;
}

}  // namespace tvtest
