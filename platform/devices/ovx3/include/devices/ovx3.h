// The emulated Ovx3 host adapter: configuration space with its capabilities, the system
// interface registers, enable/ready/reset behaviour, the host-diagnostic key, faults, the admin
// request/reply engine and the two free queues, the operational queues with SCSI IO on SAS, SATA,
// NVMe devices and virtual disks (on disk stores), MSI-X messages, events and device removal. The register and message layouts here are the
// model's own, written from the message interface the adapter speaks; nothing is shared with the
// driver. What a driver does wrong on the wire (a free-queue entry the adapter never lent, a bad
// IOC INIT) is reported through kern::Fail.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/disk_store.h"
#include "devices/media.h"
#include "devices/pci.h"
#include "kernel/loop.h"

namespace dev {
namespace ovx3 {

// System interface registers (offsets into the register BAR).
constexpr uint32_t kIocInformation = 0x00, kIocInformationHigh = 0x04, kIocConfig = 0x14, kIocStatus = 0x1C,
                   kAdminQueueEntries = 0x24, kAdminRequestAddressLow = 0x28, kAdminRequestAddressHigh = 0x2C,
                   kAdminReplyAddressLow = 0x30, kAdminReplyAddressHigh = 0x34, kCoalesceControl = 0x40,
                   kAdminRequestPI = 0x1000, kAdminReplyCI = 0x1004, kOperationalBase = 0x1008,
                   kWriteSequence = 0x1C04, kHostDiagnostic = 0x1C08, kFaultCode = 0x1C10, kFaultInfo0 = 0x1C14,
                   kReplyFreeHostIndex = 0x1C40, kSenseFreeHostIndex = 0x1C44, kScratchpad0 = 0x1CF0,
                   kScratchpad1 = 0x1CF4;
constexpr uint32_t kMsixTableOffset = 0x2000, kMsixPbaOffset = 0x2800, kRegisterBarSize = 0x4000;

constexpr uint32_t kConfigEnable = 0x1, kConfigDiagSave = 0x10, kConfigShutdown = 0x6000;
constexpr uint32_t kStatusReady = 0x1, kStatusFault = 0x2, kStatusShutdownDone = 0x8, kStatusResetHistory = 0x10;
constexpr uint32_t kDiagWriteEnable = 0x1, kDiagSaveInProgress = 0x80, kDiagResetMask = 0x700,
                   kDiagSoftReset = 0x100, kDiagFaultReset = 0x700;
// The key that opens write enable of HostDiagnostic, and the value that closes it again.
constexpr uint32_t kKeySequence[7] = {0x0F, 0x04, 0x0B, 0x02, 0x07, 0x0D, 0x05};
constexpr uint32_t kKeyClose = 0x00;

// Functions and internal tags of the message interface.
constexpr uint8_t kFnFacts = 0x01, kFnInit = 0x02, kFnPortEnable = 0x03, kFnEventNotification = 0x04,
                  kFnEventAck = 0x05, kFnIoUnitControl = 0x08, kFnPersistentEventLog = 0x09, kFnConfig = 0x10,
                  kFnScsiIo = 0x20, kFnScsiTaskMgmt = 0x21, kFnCiDownload = 0x06, kFnCreateRequestQueue = 0x70, kFnCreateReplyQueue = 0x72,
                  kFnDiagPost = 0x81, kFnDiagRelease = 0x82, kFnDiagUpload = 0x83;
constexpr uint16_t kTagInit = 0xADA0, kTagPassThrough = 0xADB0;
// Configuration pages: types, actions, the 8-byte header (version at 0, number at 2, type at 3,
// length in words at 4).
constexpr uint8_t kPageManufacturing = 1, kPageDriver = 3;
constexpr uint8_t kActionHeader = 0, kActionDefault = 1, kActionCurrent = 2, kActionPersistent = 4;
constexpr unsigned kPageHeaderSize = 8;
// Diagnostic buffers: types, the status event and its reasons.
constexpr uint8_t kDiagTrace = 1, kDiagFirmware = 2, kDiagDriverTrace = 16;
constexpr uint8_t kEventDiagStatus = 80;
constexpr uint8_t kDiagReleased = 1, kDiagPaused = 2, kDiagResumed = 3;
// IOC statuses of SCSI IO replies the model sends on its own.
constexpr uint16_t kStatusDeviceNotThere = 0x0043, kStatusDataUnderrun = 0x0045, kStatusTaskTerminated = 0x0048;
// Reply descriptor types.
constexpr uint16_t kDescAddress = 0, kDescSuccess = 1, kDescStatus = 3;
// IOC statuses the model answers with.
constexpr uint16_t kStatusInvalidFunction = 0x0001, kStatusBusy = 0x0002, kStatusInvalidField = 0x0004,
                   kStatusInternalError = 0x0007, kStatusInvalidPage = 0x0022;

constexpr unsigned kAdminFrameSize = 128, kDescriptorSize = 16, kFactsSize = 104, kDriverInfoSize = 120,
                   kSenseBufferSize = 256;

struct CdbResult;  // what a device made of a command (the model's own)

}  // namespace ovx3

// What IOC FACTS reports. Word sizes are in 32-bit words, as on the wire.
struct Ovx3Facts {
  uint32_t interface_version = 0x03001B00;
  uint8_t firmware_version[8] = {0x34, 0x12, 0, 0, 2, 5, 30, 1};
  uint16_t max_msix_vectors = 16;
  uint16_t max_outstanding = 1024;
  uint16_t request_frame_words = 32;
  uint16_t reply_frame_words = 32;
  uint16_t max_persistent_id = 256;
  uint8_t sge_modifier_mask = 0, sge_modifier_value = 0, sge_modifier_shift = 0;
  uint8_t protocol_flags = 0x02;  // SCSI initiator
  uint16_t max_request_queues = 8, max_reply_queues = 8;
  uint16_t shutdown_timeout = 0;
  uint32_t trace_buffer_size = 0, firmware_buffer_size = 0;
  uint8_t max_devices_per_throttle_group = 0;
  uint16_t throttle_data_length = 0, max_throttle_groups = 0, throttle_low = 0, throttle_high = 0;
};

// How the adapter answers one admin function.
struct Ovx3ReplyPlan {
  kern::Micros delay_us = 0;  // late replies
  bool never = false;         // withheld
  uint16_t ioc_status = 0;    // a failure status
  uint32_t log_info = 0;
  int descriptor_type = -1;   // -1: the function's usual descriptor; else the type to send (any 0-15)
  int times = -1;             // how many requests the plan covers (-1: all)
  uint64_t frame_address = 0;  // an address reply naming this address instead of a frame the adapter holds
  uint8_t response_code = 0;   // task management: the reply's response code
};

// One event the adapter sends once EVENT NOTIFICATION has been taken.
struct Ovx3Event {
  uint8_t code = 0;
  bool ack_wanted = false;
  uint32_t context = 0;
  std::vector<uint32_t> data;
};

// A configuration page the adapter serves. Its first 8 bytes are the header, which the adapter
// writes itself from the fields here.
struct Ovx3Page {
  uint8_t version = 1;
  std::vector<uint8_t> bytes;  // the whole page, a multiple of 4 bytes
  int claim_words = -1;        // the header claims this length (in words) instead of the page's
};

// Host diagnostic buffer sizes of driver page 1, in KiB.
struct Ovx3DiagSizes {
  uint16_t trace_max = 0, trace_min = 0, trace_decrement = 0;
  uint16_t firmware_max = 0, firmware_min = 0, firmware_decrement = 0;
};

// One trigger entry of driver page 2.
struct Ovx3Trigger {
  enum Kind : uint8_t { kEvent = 0, kSense = 1, kReply = 2 } kind = kEvent;
  bool buffer1 = true, buffer2 = true;  // the buffers it releases
  uint8_t event = 0;                    // event
  uint16_t ioc_status = 0xFFFF;         // reply (0xFFFF any)
  uint32_t log_info = 0, log_info_mask = 0;
  uint8_t key = 0xFF, asc = 0xFF, ascq = 0xFF;  // sense (0xFF any)
};

// A host buffer the adapter was given, as the adapter sees it.
struct Ovx3DiagBufferState {
  bool posted = false, released = false, paused = false;
  uint64_t address = 0;
  uint32_t length = 0;
  uint64_t writes = 0;  // records the adapter wrote into it
};
// What the adapter writes into a trace or firmware buffer: a 16-byte record at its start.
constexpr char kDiagRecordMagic[4] = {'D', 'G', 'B', 'F'};

// A device behind the adapter, on a disk store.
enum class Ovx3DeviceKind : uint8_t { kSas, kSata, kNvme, kVirtualDisk };

struct Ovx3DeviceConfig {
  Ovx3DeviceKind kind = Ovx3DeviceKind::kSas;
  uint16_t persistent_id = 0;
  uint16_t handle = 0;         // 0: the next free handle
  DiskStore* store = nullptr;  // not owned; null: a memory store of its own
  uint64_t sectors = 1ull << 21;
  uint32_t sector_size = 512;
  // Its page 0, as the device events carry it.
  uint16_t queue_depth = 32;
  uint8_t access_status = 0;
  uint16_t flags = 0;       // bit 3 hidden, bit 4 I/O throttle
  int device_info = -1;     // SAS/SATA: form-specific word 10; -1: the kind's (SAS 0x0101, SATA 0x0081)
  uint16_t pcie_kind = 1;   // PCIe: form-specific word 6 (low three bits 1 or 3: a usable device)
  uint8_t page_shift = 12;  // PCIe: log2 of the device's memory page size
  uint16_t group = 0;       // virtual disk: throttle group (word 6)
  uint16_t depth_word = 0, low_mib = 0, high_mib = 0;  // virtual disk: words 4, 8 and 10
  std::string serial;
  // Timing. Untimed (this struct's default, the test rigs' devices): a request takes the
  // adapter's io_latency_us and the store's latency. Timed (what a description gives unless its
  // server line asks for fast disks): reads, writes and cache flushes are served by the device's
  // media, and their data crosses the device's link and the adapter's. A SAS device's link runs
  // at `speed` 1, 2 or 3 (3, 6, 12 Gb/s: 300, 600, 1200 MB/s each way), a SATA device's likewise
  // (1.5, 3, 6 Gb/s: 150, 300, 600 MB/s, both ways in turn), an NVMe device's at `link_mbs` each
  // way. SAS and SATA devices are disks as `disk` gives them (a 7200-rpm disk by default, solid
  // state at rotation 1), as a SATA disk on an AHCI port is; an NVMe device is flash as an NVMe
  // namespace is; a virtual disk is striped in `strip_bytes` over `members` disks of its own,
  // each a SAS device as `disk` and `speed` give it.
  bool timed = false;
  unsigned speed = 3;
  DiskMedia disk;
  FlashMedia flash = [] {
    FlashMedia f;
    f.concurrency = 32;  // as a timed NVMe namespace's
    return f;
  }();
  uint64_t link_mbs = 3500;  // PCIe Gen3 x4
  unsigned members = 4;
  uint32_t strip_bytes = 64 << 10;
};

// An answer the adapter gives the next SCSI IO requests it matches, in place of the device's.
struct Ovx3IoFault {
  uint16_t handle = 0;   // 0: any device
  int opcode = -1;       // -1: any command
  int times = 1;         // -1: every matching request
  bool execute = false;  // the command still runs on the device first (its data moves)
  bool never = false;    // the request is never answered (until a target reset ends it)
  uint16_t ioc_status = 0;
  uint32_t log_info = 0;
  uint8_t scsi_status = 0;
  std::vector<uint8_t> sense;
  int scsi_state = -1;  // -1: 0 with sense, 3 without
  int64_t sense_count = -1;     // -1: the sense's length
  int64_t transfer_count = -1;  // -1: what moved
  uint32_t response_data = 0;
  bool success_descriptor = false;  // answer with a success descriptor whatever happened
  // Values the driver must not trust.
  int descriptor_type = -1;    // 0-15
  int host_tag = -1;           // of the descriptor and the frame
  int function = -1;           // of the frame
  int queue_id = -1;           // the descriptor's request-queue id
  int64_t frame_address = -1;  // the descriptor's frame address
  int64_t sense_address = -1;  // the frame's sense-buffer address
};

// How the last SCSI IO request's SGL was laid out: simple elements per segment (the frame first)
// and the length of each chain element.
struct Ovx3SglShape {
  std::vector<unsigned> segments;
  std::vector<uint32_t> chain_lengths;
  uint64_t bytes = 0;
};

struct Ovx3Config {
  PciIds ids{0x1F3C, 0x00A5, 0x1F3C, 0x0A01, 0x01, 0x01, 0x07, 0x00};
  unsigned register_bar = 1;  // the other of BARs 0 and 1 is an I/O range
  uint64_t register_bar_size = ovx3::kRegisterBarSize;  // 0: the adapter offers no memory range
  uint16_t msix_vectors = 16;
  bool serial_capability = true;
  uint32_t security_state = 0x8;    // dword 4 of the serial-number capability: bits 1-3
  bool extended_id_invalid = false;  // the first extended capability id reads above 0xFF
  bool extended_chain_loops = false;
  uint8_t ready_timeout = 5;         // IocInformation bits 24-31
  uint8_t request_entry_log2 = 7;    // IocConfig bits 16-19
  uint8_t reply_entry_log2 = 4;      // IocConfig bits 20-23
  uint64_t link_mbs = 7000;          // the PCIe link each way (Gen3 x8), for timed devices
};

// Description keys of an "ovx3" adapter line and of its "ovx3disk" device lines; each parse
// returns what is wrong with them ("": nothing).
const std::vector<std::string>& Ovx3AdapterKeys();
std::string ParseOvx3AdapterKeys(const std::map<std::string, std::string>& keys, Ovx3Config* config);
const std::vector<std::string>& Ovx3DeviceKeys();
std::string ParseOvx3DeviceKeys(const std::map<std::string, std::string>& keys, Ovx3DeviceConfig* device);

enum class Ovx3PowerOn { kReset, kEnabledReady, kEnabledNotReady, kReadyNotEnabled, kFaulted };

class Ovx3Adapter : public PciFunction {
 public:
  Ovx3Adapter(const std::string& name, const Ovx3Config& config);
  ~Ovx3Adapter() override;

  const Ovx3Config& settings() const { return config_; }

  // Called for every adapter built from now on, before any driver sees it (tests set knobs here).
  using CreationHook = std::function<void(Ovx3Adapter&)>;
  static void SetCreationHook(CreationHook hook);
  // Changes the configuration (BARs, capabilities) before a driver has looked at the adapter.
  void Reconfigure(const Ovx3Config& config);

  // State at power-on (before a driver looks).
  void SetPowerOnState(Ovx3PowerOn state, uint16_t fault_code = 0);
  // Behaviour knobs.
  kern::Micros ready_delay_us = 20'000;
  kern::Micros reset_delay_us = 100'000;
  bool never_ready = false;
  bool ready_stays_after_unit_reset = false;
  bool reset_history_never = false;
  bool key_never_opens = false;
  // IOC FACTS: the n-th request gets facts[min(n, size - 1)].
  std::vector<Ovx3Facts> facts{Ovx3Facts{}};
  void SetReply(uint8_t function, const Ovx3ReplyPlan& plan);
  // Events sent after EVENT NOTIFICATION, before the PORT ENABLE reply (after the device-added
  // events of the devices when `announce_devices` is set).
  std::vector<Ovx3Event> events_before_port_enable;
  bool announce_devices = true;
  bool reset_history_on_enable = false;  // an enable shows reset history instead of ready

  // Devices. AddDevice returns the handle.
  uint16_t AddDevice(const Ovx3DeviceConfig& device);
  bool RemoveDevice(uint16_t handle);
  DiskStore* DeviceStore(uint16_t handle);
  std::vector<uint16_t> DeviceHandles() const;
  // Events on command: the data as the adapter would send it; Raise sends it now.
  Ovx3Event DeviceEvent(uint8_t code, uint16_t handle) const;  // 7 added, 8 changed
  Ovx3Event StatusChangeEvent(uint16_t handle, uint8_t reason) const;
  Ovx3Event TopologyEvent(bool pcie, const std::vector<std::pair<uint16_t, uint8_t>>& entries) const;
  void Raise(const Ovx3Event& event);

  // SCSI I/O.
  void InjectIo(const Ovx3IoFault& fault);
  void HoldReplies(bool hold);  // replies wait while held, and all go out at the release
  size_t held_replies() const;
  kern::Micros io_latency_us = 5;
  uint64_t scsi_requests = 0;
  std::map<uint16_t, uint64_t> requests_per_queue() const;
  Ovx3SglShape last_sgl() const;
  std::vector<uint8_t> last_cdb() const;  // the 32 CDB bytes of the last SCSI IO request

  // Interrupt coalescing as the driver last set it.
  bool coalescing(uint16_t vector) const;
  bool coalescing_enabled() const;
  uint32_t coalescing_timeout() const;
  uint32_t coalescing_depth() const;
  bool vector_masked(uint16_t vector) const;

  // The persistent event log: a new entry ends a pending wait.
  void AddPelEntry();
  uint32_t pel_newest() const;

  // Faults with any code; the next soft reset clears them.
  void RaiseFault(uint16_t code);
  bool save_in_progress = false;  // HostDiagnostic bit 7: a diagnostic save runs
  // A diagnostic fault (0x700) with the save bit (IocConfig bit 4) holds HostDiagnostic bit 7 this
  // long, then faults with `diag_fault_code`; without the save bit it faults at once.
  kern::Micros save_us = 3'000'000;
  uint16_t diag_fault_code = 0x5A10;
  bool diag_fault_never = false;  // a diagnostic fault is taken and does nothing
  // The firmware resets itself (as after a fault it recovers from): queues gone, reset history set.
  void SelfReset();
  // Normal shutdown (IocConfig 0x6000) reports completion after this long, or never.
  kern::Micros shutdown_delay_us = 200'000;
  bool shutdown_never = false;
  size_t unexpected_event_acks = 0;  // EVENT ACKs naming no event that asked for one

  // Management pass-through (tag 0xADB0): SCSI IO, SCSI management (0x0A), SMP (0x22) and NVMe
  // (0x24). A held SCSI IO pass-through ends with a task-management request for its device.
  bool pass_through_never = false;
  size_t nvme_prp_entries = 0;  // PRP entries of the last NVMe pass-through
  std::vector<uint8_t> last_pass_through;  // the frame of the last one, as received

  // CI DOWNLOAD: every chunk as received, the components reassembled in order, activation.
  struct CiChunk {
    uint32_t type, size, offset, length;
    uint8_t flags;
  };
  std::vector<CiChunk> ci_chunks;
  std::vector<uint8_t> downloaded_image;
  uint8_t activation_reply_byte = 0;  // reply byte 16 of the activation
  kern::Micros activation_delay_us = 100'000;
  bool activate_by_self_reset = false;  // else by fault 0xF001
  uint8_t activated_version[8] = {0x35, 0x12, 0, 0, 3, 0, 1, 2};  // FACTS after an activation
  uint64_t firmware_activations = 0;

  // Configuration pages (CONFIG, page types 1 and 3, numbers 0-2). A plan for one page and action
  // (0 header, 1, 2, 4) comes before the plan of the whole function.
  void SetPage(uint8_t type, uint8_t number, const Ovx3Page& page);
  void SetPageReply(uint8_t type, uint8_t number, uint8_t action, const Ovx3ReplyPlan& plan);
  static Ovx3Page ManufacturingPage0(const std::string& tracer);  // the tracer at 112
  static Ovx3Page DriverPage1(const Ovx3DiagSizes& sizes);       // sizes at 0x10-0x1C
  // Mask at 8, count at 28 (the entries' unless given), 16-byte entries from 32.
  static Ovx3Page DriverPage2(uint64_t global_mask, const std::vector<Ovx3Trigger>& triggers, int count = -1);

  // Diagnostic buffers the driver posted (types 1, 2 and 16). The adapter writes a record into a
  // posted trace or firmware buffer at the post, at each admin request and when asked here, and
  // stops once it is released or paused.
  Ovx3DiagBufferState diag_buffer(uint8_t type) const;
  void WriteDiagnosticData();
  // Event 80 for a buffer (type at 0, reason at 1), the adapter's state following the reason.
  void DiagBufferStatus(uint8_t type, uint8_t reason);
  uint64_t diag_releases = 0;  // DIAG BUFFER RELEASE requests taken

  // The adapter's own text trace, written by DIAG BUFFER UPLOAD of type 16 into the host area: a
  // "CRIC" head (end offset at 16, start at 20) and zero-terminated lines from +4096. The first
  // line goes at `firmware_trace_first` of the text, and the lines wrap at its end.
  std::vector<std::string> firmware_trace_lines{"boot: controller started", "link: 8 lanes up",
                                                "events: subscribed"};
  uint32_t firmware_trace_first = 0;
  bool firmware_trace_bad_head = false;                          // the head without its "CRIC"
  int64_t firmware_trace_start = -1, firmware_trace_end = -1;  // offsets claimed instead

  // What happened, in order ("enable", "ready", "FACTS", "IOC INIT", "soft reset" ...).
  std::vector<std::string> Log() const;
  bool Logged(const std::string& fragment) const;
  size_t CountLogged(const std::string& fragment) const;
  void ClearLog();

  // The last IOC INIT frame and driver-information block as received.
  std::vector<uint8_t> last_init_frame() const;
  std::vector<uint8_t> last_driver_info() const;
  uint32_t Register(uint32_t offset) const;  // a register's value without side effects

  struct ReplyQueueInfo {
    uint16_t id, vector, depth;
    uint64_t base;
  };
  struct RequestQueueInfo {
    uint16_t id, reply_id, depth;
    uint64_t base;
  };
  std::vector<ReplyQueueInfo> reply_queues() const;
  std::vector<RequestQueueInfo> request_queues() const;

  // Free queues: frames and sense buffers the adapter currently holds, and taking some of them
  // out as if replies had used them (for tests that hand frames back).
  size_t held_reply_frames() const;
  size_t held_sense_buffers() const;
  size_t lent_reply_frames() const;  // known at IOC INIT
  std::vector<uint64_t> TakeReplyFrames(size_t count);
  std::vector<uint64_t> TakeSenseBuffers(size_t count);

  uint64_t admin_requests = 0, admin_replies = 0;

  void Reset() override;

 protected:
  uint64_t OnRead(unsigned bar, uint64_t offset, unsigned size) override;
  void OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
  bool ConfigWritable(unsigned offset) const override;

 private:
  struct Timed {
    uint64_t generation;  // actions of an earlier reset generation are dropped
    std::function<void()> fn;
  };
  struct FreeQueue {
    const char* what = "";
    uint64_t base = 0;
    uint16_t depth = 0;
    uint32_t host_index = 0;  // last written
    uint32_t taken = 0;       // the adapter's consumer index
    bool known = false;       // set by IOC INIT
    std::set<uint64_t> lent;  // every address queued at IOC INIT
    std::deque<uint64_t> held;
    std::set<uint64_t> held_set;
  };
  struct ReplyQueue {
    uint16_t id, vector, depth;
    uint64_t base;
    uint16_t pi = 0;
    uint8_t phase = 1;
    uint16_t ci = 0;  // the driver's, as last written
    std::deque<std::vector<uint8_t>> waiting;  // no room yet
  };
  struct RequestQueue {
    uint16_t id, reply_id, depth;
    uint64_t base;
    uint16_t ci = 0;
  };
  // A timed device's media: one disk (a virtual disk's member, a SAS or SATA device) or flash
  // (an NVMe device), and its link to the adapter, [0] towards it and [1] from it.
  struct Drive {
    DiskQueue disk;
    FlashTiming flash;
    MediaLink link[2];
  };
  struct Device {
    Ovx3DeviceConfig config;
    DiskStore* store = nullptr;
    std::unique_ptr<DiskStore> own;
    std::vector<Drive> drives;     // timed only
    kern::Micros dispatch_at = 0;  // a dispatch of its disks' queues is due then (0: none)
  };
  // One SCSI IO request from its reception to its reply.
  struct Io {
    uint16_t request_queue = 0, tag = 0, handle = 0;
    uint8_t opcode = 0;
    bool has_fault = false;
    Ovx3IoFault fault;
    // The result as the device gave it.
    uint16_t ioc_status = 0;
    uint32_t log_info = 0;
    uint8_t scsi_status = 0;
    std::vector<uint8_t> sense;
    uint64_t transferred = 0;
    uint32_t data_length = 0;
    bool never = false;
    // Timed: pieces still waiting in its device's queues, and when the booked ones are done.
    unsigned pieces = 0;
    kern::Micros done = 0;
  };

  void BuildConfigSpace();
  void Log(const std::string& text);
  void At(kern::Micros delay, std::function<void()> fn);
  void RunDue();
  void NewGeneration();
  void ArmLoopEvent();
  unsigned DeviceProcessor() const;

  void WriteConfig(uint32_t value);
  void WriteStatus(uint32_t value);
  void WriteSequence(uint32_t value);
  void WriteHostDiagnostic(uint32_t value);
  void BecomeReady();
  void DropQueues();
  void SoftReset();
  void UnitReset();

  void TakeAdminRequests(uint16_t new_pi);
  void HandleAdminRequest(const uint8_t* frame);
  bool PlanFor(uint8_t function, Ovx3ReplyPlan* plan);
  void Reply(uint8_t function, uint16_t tag, uint8_t msg_flags, const Ovx3ReplyPlan& plan, uint16_t usual_type,
             const std::vector<uint8_t>& extra = {});
  void PostDescriptor(const uint8_t descriptor[16]);
  void FlushPendingDescriptors();
  void SignalVector(uint16_t vector);
  void SendEvent(const Ovx3Event& event);

  void DoFacts(const uint8_t* frame);
  // Each checks and logs the request; a refused one changes nothing.
  uint16_t DoConfig(const uint8_t* frame, bool refused);
  uint16_t DoDiagPost(const uint8_t* frame, bool refused);
  uint16_t DoDiagRelease(const uint8_t* frame, bool refused);
  uint16_t DoDiagUpload(const uint8_t* frame, bool refused);
  void WriteDiagRecords();
  void SendDiagStatus(uint8_t type, uint8_t reason);
  void DoIoUnitControl(const uint8_t* frame);
  bool DoPersistentEventLog(const uint8_t* frame, std::vector<uint8_t>* extra);
  void DoTaskMgmt(const uint8_t* frame);
  std::vector<uint8_t> Page0(const Device& d) const;

  // SCSI I/O (io.cpp).
  bool OperationalRegisterWrite(uint32_t offset, uint32_t value);
  void TakeRequests(RequestQueue& q, uint16_t new_pi);
  void HandleScsiIo(RequestQueue& q, const uint8_t* entry);
  // A chain ends the frame's part of the list when `chain_ends_frame` (the pass-through's layout).
  bool ParseSgl(const uint8_t* frame, uint32_t data_length, std::vector<std::pair<uint64_t, uint32_t>>* pieces,
                std::string* problem, bool chain_ends_frame = false);
  void Schedule(uint64_t id, kern::Micros delay);
  // Timing of a timed device's requests (timing.cpp).
  void ResolveTiming(Device& d);
  void StartMedia(uint64_t id, Device& d, const ovx3::CdbResult& r, uint64_t link_bytes, bool to_host);
  void Booked(uint64_t id, kern::Micros done);  // a piece of a request is booked
  void DispatchDevice(uint16_t handle);
  void DropDeviceWork(Device& d);
  void Deliver(uint64_t id);
  void PostReply(uint16_t reply_queue, const uint8_t descriptor[16]);
  void FlushReplyQueue(ReplyQueue& rq);
  void WriteMsixTable(uint32_t index, uint32_t value);
  void WriteCoalesce(uint32_t value);
  void TerminateDevice(uint16_t handle);
  bool DoInit(const uint8_t* frame, bool take, std::string* problem);
  bool GatherElements(const uint8_t* frame, unsigned at, std::vector<std::pair<uint64_t, uint32_t>>* pieces,
                      std::vector<uint8_t>* flags);
  void DoPassThrough(const uint8_t* frame);
  void EndHeldPassThrough(uint16_t handle);
  uint16_t DoCiDownload(const uint8_t* frame, std::vector<uint8_t>* extra);
  uint16_t DoCreateReplyQueue(const uint8_t* frame);
  uint16_t DoCreateRequestQueue(const uint8_t* frame);

  void LearnFreeQueue(FreeQueue& q, uint64_t base, uint16_t depth);
  void TakeFreeEntries(FreeQueue& q, uint32_t new_index);
  bool PopFrame(uint64_t* address);

  Ovx3Config config_;
  mutable std::recursive_mutex mutex_;
  kern::EventLoop* loop_;
  std::vector<std::pair<kern::Micros, std::string>> log_;

  // Registers.
  uint32_t ioc_config_ = 0, ioc_status_ = 0, admin_entries_ = 0, host_diag_ = 0, fault_code_ = 0;
  uint32_t admin_req_lo_ = 0, admin_req_hi_ = 0, admin_rep_lo_ = 0, admin_rep_hi_ = 0;
  uint32_t coalesce_ = 0, scratch0_ = 0, scratch1_ = 0, fault_info_[3] = {};
  std::vector<uint32_t> msix_table_;
  unsigned key_position_ = 0;

  // Admin queue as latched at enable.
  bool admin_live_ = false;
  uint16_t admin_req_entries_ = 0, admin_rep_entries_ = 0;
  uint64_t admin_req_base_ = 0, admin_rep_base_ = 0;
  uint16_t admin_req_ci_ = 0, admin_rep_pi_ = 0, admin_rep_ci_ = 0;
  uint8_t admin_phase_ = 1;
  std::deque<std::vector<uint8_t>> pending_descriptors_;  // waiting for room in the reply queue

  std::map<uint8_t, Ovx3ReplyPlan> plans_;
  std::multiset<std::pair<uint8_t, uint32_t>> acks_owed_;  // events sent that asked for an EVENT ACK
  bool saving_ = false;  // a save of a diagnostic fault runs (it sets save_in_progress)
  std::pair<uint16_t, uint16_t> held_pass_through_{};  // tag and handle of a pass-through not answered
  std::vector<uint8_t> component_;  // the component being received
  uint32_t component_type_ = 0, component_size_ = 0;
  bool activation_pending_ = false;  // a whole component arrived since the last activation
  size_t facts_served_ = 0;
  size_t reply_frame_bytes_ = 128;  // of the last IOC FACTS
  bool events_enabled_ = false;
  std::vector<uint8_t> last_init_, last_driver_info_;
  FreeQueue reply_free_, sense_free_;
  std::map<uint16_t, ReplyQueue> reply_queues_;
  std::map<uint16_t, RequestQueue> request_queues_;

  std::map<std::pair<kern::Micros, uint64_t>, Timed> timed_;  // by due time, then order
  uint64_t timed_seq_ = 0, generation_ = 0;
  uint64_t loop_event_ = 0;
  kern::Micros loop_event_when_ = 0;
  bool in_loop_event_ = false;
  uint16_t change_count_ = 0;
  std::map<uint32_t, uint32_t> operational_registers_;

  // Devices and I/O.
  std::map<uint16_t, Device> devices_;
  uint16_t next_handle_ = 0x11;
  std::deque<Ovx3IoFault> faults_;
  std::map<uint64_t, Io> ios_;
  uint64_t next_io_ = 1;
  bool hold_replies_ = false;
  std::vector<uint64_t> held_;
  std::deque<uint64_t> waiting_for_frame_;
  std::map<uint16_t, uint64_t> per_queue_;
  Ovx3SglShape last_sgl_;
  std::vector<uint8_t> last_cdb_;
  std::vector<bool> msix_pending_;
  std::vector<bool> coalesce_on_;
  bool coalesce_enabled_ = false;
  uint32_t coalesce_global_ = 0;  // the last global setting written
  uint32_t coalesce_timeout_ = 0, coalesce_depth_ = 0;
  uint32_t pel_newest_ = 0;
  std::map<std::pair<uint8_t, uint8_t>, Ovx3Page> pages_;
  std::map<uint32_t, Ovx3ReplyPlan> page_plans_;  // by type << 16 | number << 8 | action
  std::map<uint8_t, Ovx3DiagBufferState> diag_;
  int pel_wait_tag_ = -1;  // a PERSISTENT EVENT LOG wait not yet answered
  uint32_t pel_wait_from_ = 0;
  MediaLink host_link_[2];  // the PCIe link: [0] to the host, [1] from it
};

}  // namespace dev
