// Private state of the port driver: driver instances, adapters, requests, locks and the
// memory the port gave out. Shared by the port's sources only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/dma.h"
#include "devices/pci.h"
#include "kernel/loop.h"
#include "storport/port.h"
#include "storport/storport.h"

namespace server {
class Server;
}

namespace storport {

class PortState;
class AdapterState;

constexpr uint32_t kDriverObjectSignature = 0x4F525644;  // 'DVRO'
constexpr ULONG kDpcSignature = 0x43504453;               // 'SDPC'
constexpr uint32_t kRetiredRequests = 256;
constexpr kern::Micros kDumpPollUs = 10;

// One DriverEntry of a miniport: the normal instance, or a dump instance.
struct Instance {
  PortState* port = nullptr;
  std::string name;
  DriverEntryRoutine entry = nullptr;
  bool dump = false;
  bool initialized = false;  // StorPortInitialize succeeded
  bool frozen = false;       // a dump instance took over: nothing of this instance runs any more
  HW_INITIALIZATION_DATA init{};
  PVOID hw_context = nullptr;
  struct DriverObject {
    uint32_t signature = kDriverObjectSignature;
    Instance* instance = nullptr;
  } driver_object;
  std::string registry_path;
  std::vector<std::unique_ptr<AdapterState>> adapters;
};

// A spin lock of the port: the word holds the owning processor + 1. Its name is made only for
// a message: what kind of lock, of which adapter (and message).
struct Lock {
  ULONG_PTR* word = nullptr;
  const char* kind = "lock";
  const std::string* owner = nullptr;
  int message = -1;
  uint8_t level = DISPATCH_LEVEL;
  std::string Name() const;
};

enum class Phase { kNone, kFindAdapter, kInitialize, kPassive, kRunning, kStopped, kFailed, kRemoved };

struct LunState;

// The largest request block the port builds: an extended block with its address and one data
// block (a variable-length CDB of 255 bytes at most), or a classic one.
size_t constexpr Align8(size_t n) { return (n + 7) & ~size_t{7}; }
constexpr size_t kSrbCapacity =
    std::max({Align8(sizeof(STORAGE_REQUEST_BLOCK)) + Align8(sizeof(STOR_ADDR_BTL8)) +
                  std::max({sizeof(SRBEX_DATA_SCSI_CDB16), sizeof(SRBEX_DATA_SCSI_CDB32),
                            Align8(offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) + 255), sizeof(SRBEX_DATA_POWER),
                            sizeof(SRBEX_DATA_PNP), sizeof(SRBEX_DATA_WMI)}),
              sizeof(SCSI_REQUEST_BLOCK), sizeof(SCSI_POWER_REQUEST_BLOCK), sizeof(SCSI_PNP_REQUEST_BLOCK)}) +
    8;

// One request block of an adapter with what goes with it (SRB extension, sense buffer, the
// aligned copy of a misaligned buffer, the SG list). Records are made in slabs per adapter and
// reused: a completed one rests among the retired records before it carries another request, so
// a second completion of it can still be named.
struct RequestRecord {
  enum class State { kFree, kQueued, kInMiniport };

  Request* request = nullptr;
  AdapterState* adapter = nullptr;
  LunState* lun = nullptr;  // of queued kinds
  State state = State::kFree;
  Address address;
  uint8_t function = 0;
  uint8_t cdb[16] = {};  // the CDB's first bytes, to name the request
  uint8_t cdb_length = 0;
  std::string given_name;  // the request's own name, if it came with one
  bool extended = false;
  bool queued_kind = false;  // held by pauses, busy and queue depth
  bool data_registered = false;
  dev::DmaHandle data_registration;  // undone by its handle: no search among the registrations
  bool completed = false;
  bool in_build_io = false;
  unsigned submit_cpu = 0;
  uint64_t sequence = 0;
  size_t srb_size = 0;
  void* srb = nullptr;
  uint8_t* srb_extension = nullptr;  // registered for DMA while the record lives
  size_t srb_extension_size = 0;
  uint8_t* sense = nullptr;          // sense_memory while the request asks for sense data
  uint8_t* bounce = nullptr;         // bounce_memory while the buffer breaks the alignment
  uint8_t* bounce_memory = nullptr;
  size_t bounce_capacity = 0;
  std::vector<uint8_t> sg_memory;
  bool sg_built = false;
  RequestRecord* next = nullptr;  // in the port's queue or among the retired
  RequestRecord* prev = nullptr;
  alignas(16) uint8_t srb_memory[kSrbCapacity];
  uint8_t sense_memory[256];

  RequestRecord() = default;
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  ~RequestRecord() {
    free(srb_extension);
    free(bounce_memory);
  }

  PSCSI_REQUEST_BLOCK classic() const { return static_cast<PSCSI_REQUEST_BLOCK>(srb); }
  PSTORAGE_REQUEST_BLOCK ex() const { return static_cast<PSTORAGE_REQUEST_BLOCK>(srb); }
  uint8_t& SrbStatus() const { return static_cast<uint8_t*>(srb)[3]; }
  ULONG DataTransferLength() const { return extended ? ex()->DataTransferLength : classic()->DataTransferLength; }
  PVOID DataBuffer() const { return bounce ? bounce : request->data; }
  std::string Name() const;  // for messages only
};

// Records in order: the port's queue, and the retired records oldest first.
struct RecordList {
  RequestRecord* head = nullptr;
  RequestRecord* tail = nullptr;
  size_t size = 0;
  void PushBack(RequestRecord* r);
  void Remove(RequestRecord* r);
  RequestRecord* PopFront();
  bool empty() const { return size == 0; }
};

struct ExtTimer {
  uint32_t signature = 0x52544D54;  // 'TMTR'
  AdapterState* adapter = nullptr;
  uint64_t event = 0;
  bool freed = false;
};

struct WorkItem {
  uint32_t signature = 0x4D544957;  // 'WITM'
  AdapterState* adapter = nullptr;
  uint64_t event = 0;
  bool queued = false;
  bool freed = false;
};

struct LunState {
  unsigned outstanding = 0;
  size_t waiting = 0;  // in the port's queue
  uint32_t depth = 0;  // 0: the adapter's default
  bool paused = false;
  uint64_t pause_event = 0;
  unsigned busy_remaining = 0;
  kern::Micros busy_until = 0;
  std::unique_ptr<uint8_t[]> extension;
};

class AdapterState {
 public:
  AdapterState(PortState* port, Instance* instance, dev::PciFunction* function, unsigned index);
  ~AdapterState();

  PortState* port;
  Instance* instance;
  dev::PciFunction* function;
  unsigned index;  // within the instance
  unsigned system_port = 0;  // the system's port number, over every adapter of the port
  std::string name;
  Adapter handle{this};
  bool dump = false;
  Phase phase = Phase::kNone;
  bool again = false;

  uint8_t* extension = nullptr;
  size_t extension_size = 0;
  PORT_CONFIGURATION_INFORMATION config{};
  std::vector<ACCESS_RANGE> ranges;
  std::string argument_string;
  std::vector<std::string> calls;

  // Effective values after HwFindAdapter.
  uint32_t max_transfer = 0;
  uint32_t physical_breaks = 0;
  uint8_t buses = 0, targets = 0, luns = 0;
  uint32_t srb_extension_size = 0;

  // Memory.
  void* uncached = nullptr;
  size_t uncached_size = 0;
  bool uncached_persistent = false;  // it lies in the server's persistent memory
  std::map<void*, size_t> pool;
  struct Contiguous {
    size_t length;
    void* map_base;
    size_t map_length;
    ULONG node;
  };
  std::map<void*, Contiguous> contiguous;
  std::map<unsigned, void*> windows;  // BAR -> mapped base
  std::set<void*> registry_buffers;
  void* dump_region = nullptr;
  size_t dump_region_size = 0;

  // Locks.
  ULONG_PTR interrupt_word = 0, startio_word = 0;
  Lock interrupt_lock, startio_lock;
  std::vector<std::unique_ptr<ULONG_PTR>> msi_words;
  std::vector<Lock> msi_locks;
  std::vector<Lock> held;  // taken by the miniport and not yet released

  // Interrupts.
  unsigned messages = 0;
  std::vector<bool> masked, pending, delivering;
  bool line_event_pending = false;
  unsigned storm = 0;
  ULONG perf_flags = 0;
  bool perf_applied = false;

  // Timers, DPCs, work items, passive initialisation.
  std::map<PHW_TIMER, uint64_t> timer_calls;
  std::vector<std::unique_ptr<ExtTimer>> ext_timers;
  std::vector<std::unique_ptr<WorkItem>> work_items;
  std::set<PSTOR_DPC> dpcs;
  PHW_PASSIVE_INITIALIZE_ROUTINE passive = nullptr;
  unsigned next_work_cpu = 0;

  // Requests.
  struct RecordSlab {
    std::unique_ptr<RequestRecord[]> records;
    size_t count = 0;
  };
  std::vector<RecordSlab> slabs;  // each twice the one before (up to a bound): few to look through
  RecordList queue;    // held by the port
  size_t queue_held_kinds = 0;  // of them, kinds that pauses, busy and queue depth hold
  RecordList retired;  // free for reuse once more than kRetiredRequests rest here
  RecordList fresh;    // never used yet
  std::vector<Address> blocked;  // the pump's scratch list
  unsigned outstanding = 0;
  std::map<Address, LunState> lun_state;
  bool paused = false;
  uint64_t pause_event = 0;
  unsigned busy_remaining = 0;
  kern::Micros busy_until = 0;
  bool busy = false;
  bool pump_pending = false;
  bool poll_pending = false;
  uint64_t sequence = 0;

  // What the miniport reported.
  std::vector<ErrorLogEntry> error_log;
  std::vector<EtwLogEntry> etw_log;
  std::vector<SystemEventEntry> system_events;
  unsigned bus_changes = 0, resets_detected = 0, next_requests = 0, wmi_events = 0;

  // Helpers.
  kern::EventLoop& loop() const;
  bool alive() const { return !instance->frozen && phase != Phase::kNone; }  // its events may still run
  bool running() const { return phase == Phase::kRunning; }
  // An event of this adapter: it runs only while the adapter's instance is alive.
  template <class F>
  uint64_t Schedule(kern::Micros delay, unsigned cpu, uint8_t irql, const char* what, F&& fn) {
    return loop().Schedule(
        delay,
        [self = this, fn = std::forward<F>(fn)]() mutable {
          if (self->alive()) fn();
        },
        cpu % loop().ProcessorCount(), irql, what);
  }
  // Runs a miniport callback at a level on a processor and checks that it released its locks.
  void Call(const char* routine, unsigned cpu, uint8_t irql, const std::function<void()>& fn);
  void CheckLocksReleased(const char* routine);
  // LUN states are never taken out of the map, so the one asked for last is kept at hand.
  LunState& Lun(Address a) {
    if (!last_lun || !(last_lun_address == a)) {
      last_lun = &lun_state[a];
      last_lun_address = a;
    }
    return *last_lun;
  }
  LunState* last_lun = nullptr;
  Address last_lun_address;
  uint32_t DepthOf(Address a) { return DepthOf(Lun(a)); }
  uint32_t DepthOf(const LunState& l) const;
  void Release();  // gives back memory, windows and DMA registrations (teardown)
};

struct ListenerEntry {
  int id;
  Listener listener;
};

class PortState {
 public:
  PortState() = default;
  ~PortState();
  kern::EventLoop* loop = nullptr;
  server::Server* server = nullptr;
  Script script;
  Port handle{this};
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<ListenerEntry> listeners;
  int next_listener = 1;
  unsigned next_system_port = 0;
  Instance* loading_dump = nullptr;
  bool shutdown_notified = false;  // the orderly stop told the host once
  std::vector<kern::Micros> dpc_starts;  // start of the DPC running on each processor
  size_t persistent_used = 0;  // bytes of the server's persistent memory given to uncached extensions

  // Memory the port handed out or a request carries is registered for DMA in the port's name;
  // physical-address answers come from those registrations. A buffer two requests carry at once
  // is registered twice.
  dev::DmaHandle AddRegion(const void* start, size_t length);
  void RemoveRegion(const void* start);
  void RemoveRegion(dev::DmaHandle handle, const void* start);
  bool FindRegion(uintptr_t address, dev::DmaRegion* region) const;

  Instance* NormalInstance(const std::string& name) const;
  unsigned Processors() const { return loop->ProcessorCount(); }
  unsigned Nodes() const;
  unsigned NodeOf(unsigned cpu) const;
  // A processor for work scheduled from code on the current processor: the preferred one,
  // unless that is the current processor at passive level (which may go on to stall).
  unsigned PickCpu(unsigned preferred) const;
  void NotifyStarted(Adapter& a);
  void NotifyStopped(Adapter& a);
  void NotifyBusChange(Adapter& a, uint8_t path);
  void NotifyShutdown();
};

inline kern::EventLoop& AdapterState::loop() const { return *port->loop; }

// Adapters by extension, process-wide (miniports name an adapter only by its extension). The
// adapter a thread asked about last is answered in line: most calls name the same one again.
struct LastAdapter {
  const void* extension = nullptr;
  AdapterState* adapter = nullptr;
  uint64_t version = 0;
};
extern constinit thread_local LastAdapter t_last_adapter;
extern std::atomic<uint64_t> g_extensions_version;  // changes with every registration
AdapterState* FindAdapterInMap(const void* extension);
[[gnu::cold]] void UnknownExtension(const void* extension, const char* routine);
inline AdapterState* FindAdapter(const void* extension) {
  const LastAdapter& last = t_last_adapter;
  if (last.extension == extension && last.version == g_extensions_version.load(std::memory_order_acquire))
    return last.adapter;
  return FindAdapterInMap(extension);
}
// Fails on an unknown extension.
inline AdapterState* AdapterOf(const void* extension, const char* routine) {
  AdapterState* a = FindAdapter(extension);
  if (!a) [[unlikely]] UnknownExtension(extension, routine);
  return a;
}
// AdapterOf after checking the level the service may be called at.
inline AdapterState* ForDevice(const void* extension, const char* routine, uint8_t max_level) {
  kern::AssertIrqlAtMost(max_level, routine);
  return AdapterOf(extension, routine);
}
// A scripted failure: true (and one fewer left) while the counter is not zero.
bool TakeScripted(unsigned& counter);
void RegisterExtension(const void* extension, AdapterState* adapter);
void UnregisterExtension(const void* extension);
PortState& PortOf(kern::EventLoop& loop);

// Locks (sync.cpp). Take/Drop hold a lock for the port itself at the current level.
bool TakeLock(Lock& lock, const char* routine);
void DropLock(Lock& lock, const char* routine);
void ConnectInterrupts(AdapterState* a);
void DisconnectInterrupts(AdapterState* a);
void CallLineInterrupt(AdapterState* a);

// Requests (requests.cpp).
void Accept(AdapterState* a, Request* r);
void SchedulePump(AdapterState* a, kern::Micros delay = 0);
void CompleteRequest(AdapterState* a, void* srb, const char* routine, bool on_request_processor);
void FailQueued(AdapterState* a, uint8_t status);
void CheckNeverCompleted(AdapterState* a);
RequestRecord* RecordOf(AdapterState* a, const void* srb);  // the record whose block this is, or null
RequestRecord* ActiveRecord(AdapterState* a, void* srb);    // ... while it carries a request

// Start and life cycle (port.cpp).
AdapterState* StartAdapter(Instance* instance, dev::PciFunction* function, bool dump, void* dump_region,
                           size_t dump_region_size, void* dump_data);

// Pool blocks (services.cpp): NumberOfBytes as the driver asked; FreePoolBlock takes the same.
void* AllocatePoolBlock(size_t bytes);
void FreePoolBlock(void* block, size_t bytes);

// Topology and interrupts (services.cpp).
unsigned MessageCount(dev::PciFunction* f);
unsigned MessageCpu(AdapterState* a, unsigned message);
void SetPerformanceDefaults(AdapterState* a);

}  // namespace storport
