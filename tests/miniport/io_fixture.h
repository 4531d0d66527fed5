// A server with one AHCI HBA of SATA disks on which norvix700 presents arrays a test installs
// before the core is marked initialised, and the host API on top: the rig of the I/O tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/member_image.h"
#include "host/host.h"
#include "miniport_fixture.h"
#include "tv/logical_device.h"

namespace iotest {

namespace rec = fixtures::records;

// The emulated one-wire id of every AHCI controller: the host id of the configuration the rig
// writes.
constexpr uint64_t kHbaId = 0x4E5658414843ull;
constexpr uint32_t kReserveMiB = 512;  // member sectors that hold no array data
constexpr uint32_t kGapMiB = 10;       // an element's region before its data
constexpr uint64_t kDiskIdBase = 0xD15C000000ull;  // member disk ids: the base plus the drive

// One array the rig writes to its disks before the server starts: level 7158 (spans of copies)
// or 7161 (one disk without metadata, which the core presents as a Legacy array). Its members are
// rig drive numbers: 1 .. disks the SATA disks by port, then the NVMe namespaces in the order the
// controllers and their namespaces are listed (Rig::NVMeDrive). An array takes the sector size of
// its first member.
struct ArraySpec {
  uint32_t handle = 1;  // the handles of the packet's arrays follow their order from 1
  uint32_t level = TV_LEVEL_MIRRORED;
  uint32_t spans = 1;
  uint32_t copies = 1;
  std::vector<uint32_t> drives;  // rig drive numbers, span by span
  uint64_t dataSectors = 0;      // per element (0: the rig's diskMiB)
  uint64_t capacity = 0;         // 0: from the geometry
  uint32_t elementFlags = 0;  // TV_ELEMENT_FAILED on every element makes it OFFLINE
  uint32_t cacheSetting = 0;
  uint32_t arrayFlags = 0;  // TV_ARRAY_NO_SCAN: made without the background array scan
};

// Member sector of an array sector: in a level-7158 layout 64 KiB units over the spans, every
// copy of a span holding the unit; a Legacy array is its disk.
struct Placement {
  uint32_t span;
  uint64_t memberLba;
};

// An NVMe controller of the rig, offered to norvix700, with its namespaces (nsid, MiB, sector).
struct NVMeSpec {
  std::string name = "nvme0";
  std::string keys = "msix=4";  // keys of the controller line
  struct Namespace {
    uint32_t nsid = 1;
    uint32_t mib = 16;
    uint32_t sector = 512;
    std::string keys;
  };
  std::vector<Namespace> namespaces = {Namespace{}};
};

struct RigOptions {
  unsigned processors = 0;  // 0: the server's default
  std::vector<NVMeSpec> nvme;
  unsigned disks = 5;
  uint32_t sectorSize = 512;
  uint32_t diskMiB = 64;
  std::string diskPreset = "no-write-cache";
  // The SATA members' write-cache policy recorded "on" once the host is up, through the
  // management command a user keeps a drive's cache on with: it is committed with the
  // configuration, so this start and every later one leave the members' volatile caches on and a
  // power cut drops what they hold. Without it a start switches a rotating member's cache off.
  bool memberCachesOn = false;
  std::string hbaIds = "vendor=0x8086 device=0x7A66 subvendor=0x1E7A subsystem=0x0B1A";  // a platform of one HBA
  std::string hbaExtra;  // keys of the HBA line (latency=...)
  std::string extraLines;  // further description lines (an ATAPI device ...)
  std::vector<ArraySpec> arrays;
  bool enumerate = true;  // run until the bus change and let the host enumerate
  storport::Script script;  // what the port answers
  std::function<void(server::Server&)> beforeEntry;  // registry values and the like
  std::string folder;  // a server kept in this (new or empty) folder; else in memory
};

// Adds `count` NVMe controllers of one namespace of `mib` MiB each, named nvme<k> on from those listed.
void AddNVMe(RigOptions& o, uint32_t count, uint32_t mib, uint32_t sector = 512);

// Two disks with one array striped over them (handle 1).
RigOptions OneStripedArray();

class Rig {
 public:
  explicit Rig(RigOptions options);
  ~Rig();
  server::Server& server() { return nv_->server(); }
  kern::EventLoop& loop() { return nv_->loop(); }
  storport::Adapter& adapter() { return *nv_->adapter("hba0"); }
  host::Host& host() { return *host_; }
  // Runs the loop until the core reported its bus change: the host then finds the arrays.
  bool WaitForBusChange();
  // Runs the loop threaded, BuildIo on every processor, until each submitted request completed.
  bool RunThreadedUntilCompleted(const std::vector<storport::Request*>& requests);
  void CreateHost();
  // Records the write-cache policy "on" for these drives (management command 29, 0x4000) and
  // checks their caches are on; false when the command failed or a cache stayed off.
  bool KeepWriteCachesOn(const std::vector<uint32_t>& drives);
  // The SATA drives that are members of the rig's arrays.
  std::vector<uint32_t> SataMembers() const;
  // The disk behind rig drive number n: port n - 1, or an NVMe namespace past the SATA disks.
  dev::DiskStore& Disk(uint32_t drive) { return DiskIn(server(), drive); }
  // The rig drive number of an NVMe namespace (0 when the rig has none of that name).
  uint32_t NVMeDrive(const std::string& controller, uint32_t nsid = 1) const;
  uint32_t SectorOf(uint32_t drive) const;
  uint32_t Drives() const { return static_cast<uint32_t>(drives_.size()); }
  // A namespace's disk of an NVMe controller of the rig.
  dev::DiskStore& Namespace(const std::string& controller, uint32_t nsid = 1) {
    return *server().Disk(controller, nsid);
  }
  const host::Lun* ArrayLun(uint32_t handle) const;
  // Where an array's sector lies on its members.
  Placement Place(const ArraySpec& a, uint64_t lba) const;
  // The first data sector of the array's elements on each of its disks.
  uint64_t DataStart(uint32_t handle) const;
  uint64_t DiskId(uint32_t drive) const { return kDiskIdBase + drive; }
  // An array's spec by handle (nullptr when the rig wrote none).
  const ArraySpec* Array(uint32_t handle) const;
  // An orderly stop, a power cut (the disks' caches lost), a cold start (a power cut, and the
  // persistent memory lost too) or an orderly stop followed by a cold start; then the server
  // starts over the same disks and the host enumerates again. `whileOff` runs in between, with the
  // disks and the persistent memory as the next start finds them.
  enum class Restart { kStop, kPowerCut, kColdStart, kStopCold };
  // With `memberCachesOn`, the restart checks the members' caches are on again.
  bool RestartServer(Restart how, const std::function<void()>& whileOff = {});

 private:
  // A drive of the rig: a SATA port of hba0 or a namespace of an NVMe controller.
  struct Drive {
    std::string controller;
    uint32_t unit;  // port or nsid
    uint32_t sector;
    uint32_t mib;  // grown to hold the regions of the arrays on it
  };
  void Lay(void);
  void WriteImages(server::Server& s);
  uint32_t ArraySector(const ArraySpec& a) const;
  uint64_t DataSectorsOf(const ArraySpec& a) const;
  std::string Description(void) const;
  dev::DiskStore& DiskIn(server::Server& s, uint32_t drive) const;
  RigOptions options_;
  std::vector<uint64_t> dataStart_;  // by handle
  std::vector<Drive> drives_;        // by drive - 1
  std::unique_ptr<mptest::NvServer> nv_;
  std::unique_ptr<host::Host> host_;
};

// The drive's disk fails every write of its configuration metadata (its commit record and its
// packets' ring) with a medium error, and nothing else: a commit that must reach it cannot.
void FailConfigurationWrites(Rig& rig, uint32_t drive);

// Free bytes of the core's allocation pool, and requests counted on the targets: both come back
// to where they were once nothing is in flight.
uint32_t FreeHeapBytes(void);
LONG OutstandingOnTargets(void);
// The core's idle-time work (a scan sweep, a touched-map clear under the lock) has ended: what it
// holds of the pool is back.
bool CoreIdleWorkEnded(void);

// A CDB of a length, the first bytes given.
std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> bytes, size_t length);
std::vector<uint8_t> ReadWrite(bool write, bool sixteen, uint64_t lba, uint32_t blocks);

// A data buffer followed by guard bytes that no answer may touch.
struct Guarded {
  explicit Guarded(uint32_t length, uint8_t fill = 0xEE);
  uint8_t* data() { return bytes.data(); }
  bool GuardIntact() const;
  uint32_t length;
  uint8_t fill;
  std::vector<uint8_t> bytes;
};

// One command to (path, target, LUN) with its buffer; no BUSY retries.
host::Result Send(Rig& rig, storport::Address address, const std::vector<uint8_t>& cdb, host::Direction direction,
                  void* data, uint32_t length, size_t bufferSize = 0);

// ---- Drains that time out -------------------------------------------------------------------

// A host write to a rig array held in flight on one member: that drive's command for it never
// completes, so the write stays counted on the array until the port's own time-out (the
// request's 10 s) ends the command and its retry lands it. The constructor returns with the write
// hung; Finish runs the loop until it has ended.
struct HeldWrite {
  HeldWrite(Rig& rig, uint32_t handle, uint32_t drive, uint64_t lba, uint32_t sectors, uint8_t fill);
  bool Finish();
  Rig& rig;
  uint64_t lba;
  std::vector<uint8_t> data;
  bool done = false;
  host::Result result;
};

// Makes an array's drain time out as soon as a drain waits on it, as a drain that lasts would. A
// loop event looks every 100 ms (so it also fires while a synchronous management write runs);
// the first time the array has a drain IOC it calls `onDrain` (a test may start more host
// requests there, which the hold drivers catch) and lets a touched-map pass come; 1.5 s later,
// with the drain still waiting, it moves the core's tick count past the drain limit (60000 s)
// and the touched-map loop checks at its next round, half a second later: all well before the
// port's 10 s time-out of a hung command. `fired` tells whether the tick count was moved.
class DrainTimeOut {
 public:
  DrainTimeOut(Rig& rig, uint32_t handle, std::function<void()> onDrain = {});
  ~DrainTimeOut();
  DrainTimeOut(const DrainTimeOut&) = delete;
  DrainTimeOut& operator=(const DrainTimeOut&) = delete;
  bool fired() const { return fired_; }

 private:
  void Arm(kern::Micros after);
  void Look();
  Rig& rig_;
  uint32_t handle_;
  std::function<void()> onDrain_;
  uint64_t event_ = 0;
  bool passed_ = false;
  bool fired_ = false;
};

}  // namespace iotest
