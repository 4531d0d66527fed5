// The port driver seen from outside the miniports: registering a miniport as a driver package,
// the adapters it started, the request path the host side feeds, adapter control, the dump
// instance, and what tests script and read back. Miniports use storport/storport.h only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/loop.h"
#include "storport/storport.h"

namespace dev {
class PciFunction;
}
namespace server {
class Server;
}

namespace storport {

using DriverEntryRoutine = ULONG (*)(PVOID DriverObject, PVOID RegistryPath);

// Registers a miniport as a driver package: Server::Start then calls its DriverEntry and offers
// it the PCI functions the description assigns to `name`; Server::Stop shuts it down in order.
void RegisterMiniport(const std::string& name, DriverEntryRoutine entry);

// Defaults of values the miniports leave open.
constexpr uint32_t kDefaultLunQueueDepth = 20;
constexpr uint32_t kMaxLunQueueDepth = 254;
constexpr uint8_t kDefaultBuses = 1;
constexpr uint8_t kDefaultTargets = 8;
constexpr uint8_t kDefaultLuns = 8;
constexpr uint64_t kBusyHoldUs = 250'000;  // StorPortBusy holds new requests at most this long
constexpr uint32_t kDumpRegionDefault = 32u << 20;
constexpr uint32_t kDefaultMaxTransfer = 64u << 10;  // when the miniport leaves it open
constexpr uint32_t kDefaultPhysicalBreaks = 16;

// What tests script. Counters fail the next N calls; the rest are standing answers.
struct Script {
  std::optional<ULONG> initialize_status;  // StorPortInitialize returns this (and records nothing on failure)
  unsigned fail_uncached = 0;              // the next N uncached-extension requests are refused
  uint64_t uncached_limit = ~0ull;         // requests above this many bytes are refused
  unsigned fail_pool = 0;
  unsigned fail_contiguous = 0;
  uint64_t contiguous_limit = ~0ull;  // contiguous requests above this many bytes are refused
  int fail_contiguous_node = -1;  // with fail_contiguous: only requests preferring this node fail
  unsigned fail_pause = 0, fail_resume = 0, fail_pause_device = 0, fail_resume_device = 0;
  unsigned fail_queue_depth = 0;
  unsigned fail_work_item_init = 0, fail_work_item_queue = 0;
  unsigned fail_timer_init = 0;
  unsigned fail_slist = 0;  // the next N S-list calls answer slist_status and change nothing
  ULONG slist_status = STOR_STATUS_UNSUCCESSFUL;
  unsigned fail_registry_buffer = 0;
  bool physical_page_breaks = false;  // contiguous lengths and SG elements stop at 4 KiB pages
  unsigned zero_physical = 0;         // the next N physical-address answers are 0
  std::optional<unsigned> message_count;  // interrupt messages of every function (default: its capability)
  ULONG perf_supported = STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES |
                         STOR_PERF_ADV_CONFIG_LOCALITY | STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO |
                         STOR_PERF_COMPLETE_ON_REQUEST_PROCESSOR;
  ULONG perf_apply_status = STOR_STATUS_SUCCESS;
  bool threaded_dpc_supported = true;
  bool msix_mask_supported = true;
  ULONG msix_mask_status = STOR_STATUS_SUCCESS;  // a failure other than "not implemented" when set
  std::optional<ULONG> dpc_time_count;           // the DPC time left that the watchdog query answers
  ULONG dpc_watchdog_status = STOR_STATUS_SUCCESS;
  ULONG startio_perf_status = STOR_STATUS_SUCCESS;
  uint32_t sg_element_bytes = 0;  // scatter-gather elements are cut into runs of this many bytes
  ULONG etw_status = STOR_STATUS_SUCCESS;
  unsigned numa_nodes = 1;  // processors are spread over this many nodes in contiguous blocks
  // The processor each interrupt message targets (default: message mod processors).
  std::vector<unsigned> message_cpus;
  // Nonzero: the active-processor mask that the group and NUMA queries report for group 0, holes
  // and all (one node).
  uint64_t sparse_affinity = 0;
  // Contiguous blocks placed across an 8 MiB physical boundary: the next block of `bytes` bytes
  // gets the boundary `at` bytes in (rounded down to a page). Each entry is used once.
  struct Placement {
    uint64_t bytes = 0, at = 0;
  };
  std::vector<Placement> contiguous_across_8m;
  // The next N processor-relationship queries of each kind fail.
  unsigned fail_group_relationship = 0, fail_numa_relationship = 0, fail_numa_ex_relationship = 0;
  // A SCSI request still in the miniport when its time-out passes makes the port call HwResetBus
  // (off by default: most tests hold requests longer on purpose).
  bool bus_reset_on_timeout = false;
};

// S-list calls made without a device extension (lists a driver keeps for itself): after `skip`
// calls pass, the next `fail` calls answer `status` and change nothing. Process-wide.
void ScriptUnownedSListFailures(unsigned skip, unsigned fail, ULONG status = STOR_STATUS_UNSUCCESSFUL);

struct Address {
  uint8_t path = 0, target = 0, lun = 0;
  bool operator==(const Address&) const = default;
  bool operator<(const Address& o) const {
    return (path << 16 | target << 8 | lun) < (o.path << 16 | o.target << 8 | o.lun);
  }
};

enum class SrbForm { kAuto, kClassic, kExtended };  // kAuto: extended when the miniport takes them

// One request as the host side hands it to an adapter. The caller keeps it alive until done.
struct Request {
  std::string name;  // names the request in failures; without one, Adapter::NameOf makes one up
  uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;
  Address address;
  std::vector<uint8_t> cdb;
  void* data = nullptr;
  uint32_t data_length = 0;  // DataTransferLength
  size_t buffer_size = 0;    // bytes at `data`; 0 means data_length. A longer data_length is refused.
  uint32_t srb_flags = 0;    // SRB_FLAGS_DATA_IN / _OUT and others
  uint32_t timeout_s = 10;
  uint8_t sense_length = SENSE_BUFFER_SIZE;
  uint8_t queue_action = SRB_SIMPLE_TAG_REQUEST;
  SrbForm form = SrbForm::kAuto;
  bool variable_cdb = false;  // carry the CDB in a variable-length block
  std::optional<STOR_PNP_ACTION> pnp_action;
  uint32_t pnp_flags = 0;
  std::optional<STOR_POWER_ACTION> power_action;
  STOR_DEVICE_POWER_STATE power_state = StorPowerDeviceUnspecified;
  uint8_t power_flags = 0;
  std::optional<uint8_t> wmi_subfunction;
  uint8_t wmi_flags = 0;
  void* wmi_data_path = nullptr;
  bool omit_data_block = false;  // an extended request without its function's data block (malformed)
  std::function<void(Request&)> done;  // runs on the loop after completion

  // Results.
  bool completed = false;
  uint8_t srb_status = SRB_STATUS_PENDING;  // with its flag bits
  uint8_t scsi_status = 0;
  std::vector<uint8_t> sense;  // valid bytes when SRB_STATUS_AUTOSENSE_VALID
  uint32_t transferred = 0;    // DataTransferLength as completed
  unsigned submit_cpu = 0, complete_cpu = 0;
  uint64_t sequence = 0;  // the adapter's number for it, given when it was accepted
};

struct ErrorLogEntry {
  Address address;
  ULONG error_code = 0, unique_id = 0;
  std::string request;  // name of the request it concerns, if any
};
struct EtwLogEntry {
  ULONG error_code = 0;
  std::string message;
  std::vector<uint8_t> data;
};
struct SystemEventEntry {
  ULONG error_code = 0, unique_id = 0;
  std::vector<uint8_t> dump_data;
  std::vector<std::string> strings;
};

class AdapterState;

// One started (or failed) PCI function of one driver instance.
class Adapter {
 public:
  explicit Adapter(AdapterState* state) : state_(state) {}
  const std::string& name() const;  // the controller's name
  dev::PciFunction* function() const;
  bool dump() const;       // an adapter of a dump instance
  bool started() const;    // found, initialised and not stopped
  bool removed() const;
  bool again() const;  // HwFindAdapter set its Again output
  void* extension() const;
  const std::string& argument_string() const;  // the driver-parameter string HwFindAdapter got
  unsigned messages() const;                    // interrupt messages connected (0: line interrupt)
  // Effective limits after HwFindAdapter: the longest transfer one request may carry (bounded
  // by the physical breaks), and the buses, targets and LUNs the port addresses.
  uint32_t max_transfer() const;
  uint8_t buses() const;
  uint8_t targets() const;
  uint8_t luns() const;
  const PORT_CONFIGURATION_INFORMATION& config() const;  // as the miniport wrote it back
  const HW_INITIALIZATION_DATA& init_data() const;
  // Callbacks in the order the port made them ("HwFindAdapter", "HwInitialize", ...), with the
  // adapter's pauses and resumes and their virtual times ("StorPortPause(30) @ 1500000",
  // "StorPortResume @ 3000000"; " refused" before the time when scripted to fail).
  const std::vector<std::string>& calls() const;

  // The request path. Done callbacks run on the loop. A request is named (for messages) by its
  // own name, or by what it does, its number and its address: names are made only when asked.
  void Submit(Request* request);
  std::string NameOf(const Request& request) const;
  unsigned Outstanding() const;  // in the miniport
  size_t Queued() const;         // held by the port (pause, busy, queue depth)
  bool Paused() const;
  bool DevicePaused(Address address) const;
  uint32_t QueueDepth(Address address) const;
  void* LogicalUnit(Address address) const;

  // Adapter control and PnP, at passive level.
  SCSI_ADAPTER_CONTROL_STATUS Control(SCSI_ADAPTER_CONTROL_TYPE type, void* parameters);
  std::vector<bool> SupportedControlTypes(ULONG max);
  void Stop();      // ScsiStopAdapter; requests still queued are answered NO_HBA
  bool Restart();   // ScsiRestartAdapter after Stop
  void SurpriseRemove();  // the model's SurpriseRemove, then the PnP removal requests and stop

  // What the miniport reported.
  const std::vector<ErrorLogEntry>& error_log() const;
  const std::vector<EtwLogEntry>& etw_log() const;
  const std::vector<SystemEventEntry>& system_events() const;
  unsigned bus_changes() const;
  unsigned resets_detected() const;

  // Dump instance: runs the miniport's interrupt, timers and DPCs until pred holds.
  bool Poll(const std::function<bool()>& pred, kern::Micros max_time = 60'000'000);

  AdapterState* state() const { return state_; }
  static Adapter* FromExtension(const void* extension);  // null for an unknown extension

 private:
  AdapterState* state_;
};

// Bus changes and adapter starts, for the host side.
struct Listener {
  std::function<void(Adapter&)> started;
  std::function<void(Adapter&, uint8_t path)> bus_change;
  std::function<void(Adapter&)> stopped;
  std::function<void()> shutdown;  // the orderly stop begins: flush and shut down disks now
};

class PortState;

// The port of one emulated server.
class Port {
 public:
  // The port on a server's loop (created on first use).
  static Port& Of(kern::EventLoop& loop);
  static Port& Of(server::Server& server);
  // What the port of `server` starts with at its next Server::Start (the port exists only once
  // the server runs; start-time behaviour is scripted here).
  static void ScriptNextStart(server::Server& server, const Script& script);

  Script& script();
  std::vector<Adapter*> Adapters() const;
  Adapter* Find(const std::string& controller) const;  // the normal instance's adapter
  int AddListener(Listener listener);
  void RemoveListener(int id);

  // Offers one more PCI function to a driver's normal instance while the server runs (an adapter
  // that arrives late): HwFindAdapter, HwInitialize and the passive initialisation run as at
  // start. Null when the driver has no running instance.
  Adapter* Offer(const std::string& driver, dev::PciFunction* function);

  // A shutdown that stops several adapters at once: each gets the shutdown POWER request, then the
  // first is stopped on processor 0 and each next one on a processor of its own, `gap` after the
  // one before, so that it runs while an earlier stop waits. Returns once all have stopped.
  void StopTogether(const std::vector<Adapter*>& adapters, kern::Micros gap);

  // Loads a second instance of the driver that runs `boot` as its crash-dump instance: the
  // dump pointers are asked of `boot`, DriverEntry(NULL, NULL) runs, and the new adapter gets the
  // dump region and the dump data. `boot`'s instance is frozen from then on. Null on failure.
  Adapter* LoadDumpInstance(Adapter& boot, uint32_t dump_region_bytes = 0);

  PortState* state() const { return state_; }
  explicit Port(PortState* state) : state_(state) {}

 private:
  PortState* state_;
};

}  // namespace storport
