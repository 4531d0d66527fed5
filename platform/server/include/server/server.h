// The emulated server: its description (a small text file in the server folder), its parts
// (event loop, PCI bus with device models, disks, firmware, persistent memory, registry) and its
// life cycle (create, start, orderly stop, power cut). Driver packages attach at start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/disk_store.h"
#include "devices/pci.h"
#include "firmware/firmware.h"
#include "kernel/loop.h"
#include "server/registry.h"

namespace server {

using KeyValues = std::map<std::string, std::string>;

struct DiskDesc {
  int line = 0;
  std::string controller;  // name of the controller it hangs on
  uint32_t port = 0;       // port (AHCI), namespace id (NVMe), target (host adapters)
  uint64_t sectors = 0;
  uint32_t sector_size = 512;
  std::string model, serial, firmware;
  std::string image;  // file in the server folder
  KeyValues extra;    // keys of the device model
};

struct ControllerDesc {
  int line = 0;
  std::string kind;  // "ahci", "nvme", ...
  std::string name;
  dev::PciIds ids;
  bool has_location = false;
  dev::PciLocation location;
  std::string driver;  // the driver package the device installer gave it ("" = none)
  KeyValues extra;
};

struct VarDesc {
  std::string name;
  fw::Guid guid{};
  uint32_t attributes = fw::kVarNonVolatile | fw::kVarBootService | fw::kVarRuntime;
  std::vector<uint8_t> data;
};

struct Description {
  unsigned processors = 4;
  uint64_t seed = 1;
  // Room for the storage adapter's whole uncached extension (Data area and controller memory), as
  // on a platform whose extension memory is battery-backed; sparse, so unused pages cost nothing.
  uint64_t pmem_bytes = 512ull << 20;
  bool uefi = true;
  // Disks whose commands cost only a fixed service time, not their bytes over the link and the
  // media (server line `disks=fast`): the test rigs' disks, where timing is not under test.
  bool fast_disks = false;
  KeyValues extra;  // server-wide settings of other stand-ins
  std::vector<ControllerDesc> controllers;
  std::vector<DiskDesc> disks;
  std::vector<VarDesc> variables;
  std::vector<fw::SmbiosStructure> smbios;

  const ControllerDesc* FindController(const std::string& name) const;
  std::vector<const DiskDesc*> DisksOf(const std::string& controller) const;
};

// Parses and checks a description; errors name the line ("line 7: ...").
bool ParseDescription(const std::string& text, Description* out, std::string* error);
std::string FormatDescription(const Description& description);
// Sizes such as 512, 64K, 16M, 2G, 1T.
bool ParseSize(const std::string& text, uint64_t* out);

class Server;

// A disk handed to a device model: its description and its store.
struct AttachedDisk {
  const DiskDesc* desc;
  dev::DiskStore* store;
};

// A kind of controller the description may name; device models register theirs.
struct ControllerKind {
  std::string kind;       // the line word of the controller: "ahci"
  std::string disk_kind;  // the line word of its disks: "sata"
  std::vector<std::string> controller_keys;  // extra keys allowed on the controller line
  std::vector<std::string> disk_keys;        // extra keys allowed on disk lines
  dev::PciIds default_ids;
  uint32_t max_port = 31;
  uint32_t min_port = 0;
  // Extra checks; return an error text (without the line) or "".
  std::function<std::string(const ControllerDesc&)> check_controller;
  std::function<std::string(const DiskDesc&)> check_disk;
  // Checks of a disk against the controller it hangs on.
  std::function<std::string(const ControllerDesc&, const DiskDesc&)> check_disk_on;
  // Builds the PCI function with its disks.
  std::function<std::unique_ptr<dev::PciFunction>(Server&, const ControllerDesc&, const std::vector<AttachedDisk>&)>
      create;
};
void RegisterControllerKind(ControllerKind kind);
// Server-line keys other stand-ins read (their values land in Description::extra).
void RegisterServerKey(const std::string& key);
const ControllerKind* FindControllerKind(const std::string& kind);
const ControllerKind* FindDiskKind(const std::string& disk_kind);

// The registration point of driver packages: a package named by controllers' `driver=` gets
// their PCI functions at start and is told of stop and power cut.
struct DriverPackage {
  std::string name;
  std::function<bool(Server&, const std::vector<dev::PciFunction*>& functions, std::string* error)> start;
  std::function<void(Server&)> stop;       // orderly shutdown, before the disks are flushed
  std::function<void(Server&)> power_cut;  // nothing runs; state is dropped
};
void RegisterDriverPackage(DriverPackage package);
void UnregisterDriverPackage(const std::string& name);
const DriverPackage* FindDriverPackage(const std::string& name);

class Server {
 public:
  // Creates a server folder (description, sparse disk images) in a new or empty folder and
  // returns it stopped; on failure nothing of it is left.
  static std::unique_ptr<Server> Create(const std::string& dir, const Description& description, std::string* error);
  // Opens an existing folder; changes nothing in it (a missing or mis-sized image is an error).
  static std::unique_ptr<Server> Open(const std::string& dir, std::string* error);
  // A server without a folder: memory-backed disks and persistent memory (for tests).
  static std::unique_ptr<Server> InMemory(const Description& description, std::string* error);
  ~Server();

  // Power-on: builds the loop, the bus and its device models, then starts the driver packages.
  // A cold start loses persistent memory (kept otherwise, in memory too for a server without
  // folder).
  bool Start(std::string* error, bool cold_start = false);
  // Orderly stop: drivers shut down, disk caches are flushed, everything is written to the folder.
  void Stop();
  // Power cut: nothing more runs; the disks' volatile caches are lost.
  void PowerCut();
  // A power cut at a write: counting from now, the k-th write command that any disk of the server
  // takes lets only its first `sectors` sectors reach the medium (all of them: the cut comes at
  // its completion, before anyone hears of it); then the power is gone. No disk takes anything
  // more, and the persistent memory as it was at that instant is what the next start finds.
  // The server runs on meanwhile (what it does is lost): stop it with PowerCut().
  void CutPowerAtWrite(uint64_t k, uint64_t sectors = ~0ull);
  bool power_was_cut() const { return cut_.fired; }
  bool running() const { return running_; }

  const std::string& dir() const { return dir_; }
  const Description& description() const { return description_; }
  // Changes the description (the device installer's driver assignment) and saves it.
  bool UpdateDescription(const Description& description, std::string* error);

  kern::EventLoop& loop() { return *loop_; }
  dev::PciBus& bus() { return *bus_; }
  fw::VariableStore& variables() { return *variables_; }
  fw::SmbiosTable& smbios() { return smbios_; }
  fw::PersistentMemory* pmem() { return pmem_.get(); }
  Registry& registry() { return *registry_; }
  dev::DiskStore* Disk(const std::string& controller, uint32_t port);
  dev::PciFunction* Function(const std::string& controller);

  // Runs fn with this server's loop current (the way tools enter driver code).
  void Enter(const std::function<void()>& fn);

 private:
  Server() = default;
  // Opens the disk images (making them, for a new folder); memory disks without a folder.
  bool OpenDisks(std::string* error, bool create = false);
  std::string PathOf(const std::string& file) const { return dir_.empty() ? "" : dir_ + "/" + file; }

  std::string dir_;
  Description description_;
  std::unique_ptr<kern::EventLoop> loop_;
  std::unique_ptr<dev::PciBus> bus_;
  std::unique_ptr<fw::VariableStore> variables_;
  fw::SmbiosTable smbios_;
  std::unique_ptr<fw::PersistentMemory> pmem_;
  struct WriteCut {
    uint64_t left = 0;  // writes until the cut; 0: none armed
    uint64_t sectors = 0;
    bool fired = false;
  };
  WriteCut cut_;
  uint64_t CutGate(uint64_t count);
  std::unique_ptr<Registry> registry_;
  std::map<std::pair<std::string, uint32_t>, std::unique_ptr<dev::DiskStore>> disks_;
  std::vector<const DriverPackage*> started_;
  bool running_ = false;
};

}  // namespace server
