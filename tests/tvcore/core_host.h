// A host for the RAID core in unit tests: a services record over memory regions of its own (kept
// mappings, so that the next test's core finds its pages already there) or given, such as a
// file-backed configuration region, and records of what the core reported through it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tv/init.h"
#include "tv/ioc.h"
#include "tv/os_services.h"

namespace tvtest {

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kKiB = 1024;
constexpr uint64_t kControllerId = 0x0000123456789ABCull;

struct PostedEvent {
  uint16_t code;
  std::array<uint32_t, 8> args;
};

class CoreHost {
 public:
  CoreHost();
  ~CoreHost();
  CoreHost(const CoreHost&) = delete;
  CoreHost& operator=(const CoreHost&) = delete;

  // Regions the host owns; a size of 0 leaves the region out.
  void SetCpu(uint32_t size) { services.CpuMemBase = Own(size), services.CpuMemSize = size; }
  void SetData(uint32_t size) { services.DataMemBase = Own(size), services.DataMemSize = size; }
  void SetStatic(uint32_t size) { services.StaticMemBase = Own(size), services.StaticMemSize = size; }
  void SetFlash(uint8_t* base, uint32_t size) { services.FlashMemBase = reinterpret_cast<uint64_t>(base), services.FlashMemSize = size; }
  // A Data region the test keeps (the event log lies in it), 16 KiB aligned.
  void SetDataGiven(uint8_t* base, uint32_t size) { services.DataMemBase = reinterpret_cast<uint64_t>(base), services.DataMemSize = size; }
  // A timer list the test fires by hand (OsStartTimer); without it timed waits go on at once.
  void UseTimers();
  // Runs the waits that are due after `ms` more milliseconds, in order, then the callback queue.
  void AdvanceTimers(uint32_t ms);
  struct Timer {
    TV_IOC* ioc;
    uint64_t due;
  };
  std::vector<Timer> timers;
  uint64_t nowMs = 0;
  std::vector<uint32_t> notices;  // OsNotifyState bits

  // TV_Initialize; returns the codes the completion received (once, when all is well).
  const std::vector<uint32_t>& Start();

  TV_OsServices services{};
  std::vector<uint32_t> completions;
  std::vector<PostedEvent> events;
  std::string log;
  bool slotTraces = false;  // the log keeps the per-slot traces of the task-log stack too

 private:
  uint64_t Own(uint32_t size);
  struct Region {
    void* base;
    size_t length;
  };
  std::vector<Region> regions_;
};

// The host the service routines report to.
CoreHost& Host();

// A small core that most tests start on: CPU 24 MiB and Data 10 MiB give 381 cache buffers.
void StartSmallCore(CoreHost& host);
// A core with more NVMe buffers than their reserve and room for arrays of many members.
void StartNVMeCore(CoreHost& host);

// Carves `records` large parity-buffer records into the NVMe list, all free, as discovery would.
// The memory returned holds them: keep it while the core runs.
std::unique_ptr<uint8_t, void (*)(void*)> CarveLargeR5Buffers(uint32_t records);

// A host request record: a whole core record with a signature that is not the pool's.
struct alignas(16) HostRecord {
  TV_IOC ioc{};
  uint32_t adapterField = 0;
};

// Continuations that record the order in which IOCs ran.
extern std::vector<TV_IOC*> g_ran;
void RecordRun(TV_IOC* ioc);

// The adapter layer's pause hooks recording their calls in order ("pause 1", "resume 0",
// "pause device 7"); installing them empties the record.
std::vector<std::string>& AdapterCalls();
void RecordAdapterCalls();

// Takes free IOCs from the pool until `left` remain.
std::vector<TV_IOC*> DrainPoolTo(uint32_t left);

}  // namespace tvtest
