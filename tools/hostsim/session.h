// One hostsim command's run of a server folder: the folder locked against a second hostsim, the
// disk store's faults the folder keeps applied before the drivers start, the server started with
// the host side enumerated, the management client on the RAID driver's configuration device, and
// an orderly stop or a power cut at the end.
#pragma once

#include <sys/file.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "commands.h"
#include "host/host.h"
#include "host/management_client.h"
#include "server/server.h"

namespace hostsim {

// Exit codes: done, failed (a verify found a bad block, a step did not complete), bad input.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

// A fault of one disk as faults.txt keeps it: "disk N removed", "disk N failed",
// "disk N medium-error FIRST+COUNT"; and sectors the drivers marked uncorrectable on a disk, "disk
// N uncorrectable FIRST+COUNT" (the disk's media state, kept until written or cleared). A SATA
// disk or an Ovx3 device can be removed.
struct DiskFault {
  unsigned disk = 0;
  enum Kind { kRemoved, kFailed, kMediumError, kUncorrectable } kind = kRemoved;
  uint64_t first = 0, count = 0;
  bool operator==(const DiskFault&) const = default;
};
bool LoadFaults(const std::string& dir, std::vector<DiskFault>* faults, std::string* why);
bool SaveFaults(const std::string& dir, const std::vector<DiskFault>& faults, std::string* why);

// A disk of the RAID driver as the configuration image shows it.
struct DiskInfo {
  unsigned number = 0;  // hostsim's disk number (the description's order)
  uint64_t id = 0;
  uint16_t handle = 0, sub_id = 0;
  uint32_t type = 0, state = 0, marks = 0;
  uint64_t capacity = 0, largest_free = 0;  // sectors
  bool is4k = false;
  bool found = false;  // the driver reported it
};

struct MemberInfo {
  int disk = -1;  // hostsim's disk number, -1 when no disk holds the element
  uint64_t id = 0;
  uint32_t flags = 0;
};

struct ArrayInfo {
  uint16_t handle = 0, sub_id = 0;
  uint64_t id = 0;
  std::string name;
  uint32_t level = 0, state = 0, spans = 0, per_span = 0;
  uint64_t capacity = 0;  // sectors
  uint32_t sector = 512;
  uint32_t task = 0, task_status = 0, transform_flags = 0;
  uint64_t watermark = 0;
  std::vector<MemberInfo> members;
  std::vector<int> spares;  // dedicated spares by disk number
  std::string LevelName() const;
  std::string StateName() const;
  std::string TaskName() const;   // "" without a task
  double Progress() const;        // 0..1 of the running task
};

struct ConfigImage {
  uint64_t generation = 0;
  std::vector<DiskInfo> disks;   // by hostsim disk number
  std::vector<ArrayInfo> arrays;
  const ArrayInfo* Array(uint32_t handle) const;
};

// The management status in words ("no space on the disks").
std::string StatusText(uint32_t status);

class Session {
 public:
  // Opens and locks a server folder; nullptr with the exit code and its message on err.
  // `undo`: keep what the folder held at the first start, for Finish to put back.
  static std::unique_ptr<Session> Open(const std::string& dir, const std::string& command, std::ostream& err,
                                       int* rc, bool undo = true);
  ~Session();

  // Powers on with the folder's faults applied, waits for the RAID driver's core and the host's
  // enumeration. False with a message. The first start keeps a copy of what the folder held, so
  // a command refused for bad input leaves it as it was (the driver commits at every start).
  bool Start(std::ostream& err);
  bool EnsureStarted(std::ostream& err) { return server_->running() || Start(err); }
  // Ends a command: an orderly stop when still running, and for bad input (exit 2) the folder
  // put back as it was before. Returns rc.
  int Finish(int rc);
  void Stop();      // orderly: drivers shut down, caches flushed
  void PowerCut();  // the disks' volatile caches lost
  // Runs virtual time (the drivers' background work goes on).
  void RunFor(uint64_t micros);
  // What the stand-ins reported as misuse while the server ran (a host bound, a wild DMA ...).
  const std::vector<std::string>& failures() const { return failures_; }
  // Lets the host enumerate again (after arrays came or went).
  void Rescan();

  server::Server& server() { return *server_; }
  host::Host& host() { return *host_; }
  host::ManagementClient& client() { return *client_; }
  const std::string& dir() const { return dir_; }
  const std::string& adapter() const { return adapter_; }
  std::vector<DiskFault>& faults() { return faults_; }
  const std::vector<const server::DiskDesc*>& disks() const { return disks_; }
  // The disk store and the controller kind of a disk number.
  dev::DiskStore* Store(unsigned disk);
  bool IsSata(unsigned disk) const;
  bool IsOvx3Device(unsigned disk) const;
  // Whether a controller runs the RAID driver; false with "hostsim COMMAND: ..." on err.
  bool raid() const { return raid_; }
  bool NeedsRaid(const std::string& command, std::ostream& err) const;
  // The Ovx3 device at ADAPTER:BUS:TARGET:LUN by the folder's description (present or pulled),
  // as a disk number; -1 when none is there.
  int Ovx3DiskAt(const std::string& address) const;
  // A target the host sees, named by an array handle or by ADAPTER:BUS:TARGET:LUN; false with a
  // message. `shown` names it in messages ("array 1", "ovx0:0:1:0").
  bool FindTarget(const std::string& text, host::Lun* lun, std::string* shown, std::string* why) const;

  // The current configuration image (read 4096), parsed. False with a message.
  bool ReadConfig(ConfigImage* image, std::string* why);
  // The array a command's word names: a handle, an id (0x...) or a name. A handle that now holds
  // another array than the one this folder last saw under it (a start renumbered the arrays) is
  // refused, as is a name two arrays share. nullptr with a message.
  const ArrayInfo* FindArray(const ConfigImage& image, const std::string& word, std::string* why) const;
  // The same check of a handle through the host side alone: the id the array's LUN reports
  // (INQUIRY, identification page) against the one the folder last saw under the handle.
  bool CheckHandle(uint32_t handle, std::string* why);
  bool LunArrayId(uint32_t handle, uint64_t* id);
  // Records the image's arrays as the ones the folder saw (arrays.txt).
  void NoteArrays(const ConfigImage& image);
  // A management write; the driver's status of it (a refusal's read back by its generation).
  uint32_t Write(const host::CommandBlock& block);
  // The array's LUN on the host (nullptr when the host does not see it).
  const host::Lun* ArrayLun(uint32_t handle) const;
  // Applies a fault to the running server as it happens (hot removal, a failing disk ...).
  void ApplyLive(const DiskFault& fault);
  // Puts a removed disk back (a SATA disk into its port, an Ovx3 device onto its adapter).
  void Insert(unsigned disk);
  // What the disk stores kept of their medium errors (the drivers' rewrites remap sectors).
  void KeepMediumErrors();

 private:
  Session() = default;
  void ApplyAtPowerOn();
  bool Keep(std::string* why);  // copies the folder's changing files aside
  std::vector<std::string> Changing() const;
  void PutBack(const std::vector<std::string>& files);
  void Discard();

  std::string dir_, adapter_;
  int lock_ = -1;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::ManagementClient> client_;
  std::vector<const server::DiskDesc*> disks_;
  std::vector<DiskFault> faults_;
  std::map<uint32_t, uint64_t> seen_;  // handle -> id of the arrays the folder last saw
  std::vector<std::string> failures_;  // stand-in misuse reported while running
  kern::FailureHandler previous_handler_;
  bool raid_ = false;
  bool applied_ = false;  // the folder's faults are on the disks of this power-on
  std::string kept_;  // the copies' folder while kept
  bool undo_ = true;
};

// The verbs on a session (started on demand, left running): what the commands and the demo run.
int RunArray(Session& s, const Args& args, std::ostream& out, std::ostream& err);
// `midway` runs once when half the blocks are done, the rest still in flight (the demo's fault).
int RunIo(Session& s, const Args& args, std::ostream& out, std::ostream& err, const std::function<void()>& midway = nullptr);
int RunFault(Session& s, const Args& args, std::ostream& out, std::ostream& err);
int RunWait(Session& s, std::ostream& out, std::ostream& err);
// Opens the folder of args[0], runs the verb and finishes the session.
int RunCommand(const std::string& name, const Args& args, std::ostream& err,
               const std::function<int(Session&)>& verb);

// "ovx0:0:1:0" of a host target.
std::string AddressText(const host::Lun& lun);
// Parses "ADAPTER:BUS:TARGET:LUN"; false when the text is not of that form.
bool ParseAddress(const std::string& text, std::string* adapter, storport::Address* address);

// Parses "--name value" options into a map; false with a message on an unknown or valueless one.
bool ParseOptions(const Args& args, size_t from, const std::vector<std::string>& known,
                  std::vector<std::pair<std::string, std::string>>* out, std::string* why);
bool ParseNumber(const std::string& text, uint64_t* out);
// An array id as `array list` shows it: 0x and up to 16 hexadecimal digits.
bool ParseId(const std::string& text, uint64_t* out);
std::string IdText(uint64_t id);

}  // namespace hostsim
