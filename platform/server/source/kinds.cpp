// The kinds of controller a description may name, and the driver packages that may attach.
#include <mutex>

#include "devices/ahci_hba.h"
#include "devices/nvme_controller.h"
#include "devices/ovx3.h"
#include "server/server.h"

namespace server {
namespace {

// Holds the list in a function-local static, built on first use, so a registration made during
// another source file's static initialization still finds a constructed vector.
std::vector<ControllerKind>& Kinds() {
  static std::vector<ControllerKind> kinds;
  return kinds;
}

// Kept like Kinds(), but it starts empty: there are no built-in packages, so the package functions
// below need no EnsureBuiltins.
std::vector<DriverPackage>& Packages() {
  static std::vector<DriverPackage> packages;
  return packages;
}

std::once_flag g_builtin_once;

// Adds the built-in kinds straight to Kinds(). It must not go through RegisterControllerKind,
// which calls EnsureBuiltins and would re-enter the call_once that is still running this function.
// The check functions parse into a throwaway config and return the error text, empty when the keys
// are good; the create functions parse the same keys again into the config they use and answer a
// bad key with null, which Server::Start turns into an error.
void RegisterBuiltinKinds() {
  ControllerKind ahci;
  ahci.kind = "ahci";
  ahci.disk_kind = "sata";
  // A chipset of the driver's model table; the subsystem ids stand for an OEM platform.
  ahci.default_ids = {0x8086, 0x1BA6, 0x1E6B, 0x0A2D, 0x00, 0x01, 0x06, 0x01};
  // Ports are bit numbers in the 32-bit mask that check_disk_on shifts, so 31 is the highest one.
  ahci.max_port = 31;
  ahci.controller_keys = dev::AhciControllerKeys();
  ahci.disk_keys = dev::SataDiskKeys();
  ahci.check_controller = [](const ControllerDesc& c) {
    dev::AhciHbaConfig config;
    return dev::ParseAhciControllerKeys(c.extra, &config);
  };
  ahci.check_disk = [](const DiskDesc& d) {
    dev::SataDiskConfig config;
    return dev::ParseSataDiskKeys(d.extra, d.sector_size, d.sectors, &config);
  };
  ahci.check_disk_on = [](const ControllerDesc& c, const DiskDesc& d) -> std::string {
    dev::AhciHbaConfig config;
    if (!dev::ParseAhciControllerKeys(c.extra, &config).empty()) return "";  // the controller line says why
    // Bit n of the mask stands for port n. With a mask of 0x3, ports 0 and 1 pass, while port 2
    // gives 0x3 >> 2 = 0 and the error text.
    if (!((dev::AhciImplementedPorts(config) >> d.port) & 1))
      return "port " + std::to_string(d.port) + " is not a port of " + c.name;
    return "";
  };
  ahci.create = [](Server& s, const ControllerDesc& c,
                   const std::vector<AttachedDisk>& disks) -> std::unique_ptr<dev::PciFunction> {
    dev::AhciHbaConfig config;
    config.seed = s.description().seed;
    if (!dev::ParseAhciControllerKeys(c.extra, &config).empty()) return nullptr;
    auto hba = std::make_unique<dev::AhciHba>(c.name, c.ids, config);
    for (const AttachedDisk& d : disks) {
      dev::SataDiskConfig disk;
      // Set before the keys are parsed, so a disk key that touches the same field has the last
      // word over the server-wide fast_disks.
      disk.timed = !s.description().fast_disks;
      if (!dev::ParseSataDiskKeys(d.desc->extra, d.desc->sector_size, d.desc->sectors, &disk).empty()) return nullptr;
      // An empty model or firmware in the description leaves what the config already has; the
      // serial is copied even when empty.
      if (!d.desc->model.empty()) disk.model = d.desc->model;
      disk.serial = d.desc->serial;
      if (!d.desc->firmware.empty()) disk.firmware = d.desc->firmware;
      // A refused disk fails the whole controller: the half-built adapter is destroyed on return
      // and no function reaches the bus.
      if (!hba->InsertDisk(d.desc->port, d.store, disk)) return nullptr;
    }
    return hba;
  };
  Kinds().push_back(ahci);

  ControllerKind nvme;
  nvme.kind = "nvme";
  nvme.disk_kind = "namespace";
  nvme.default_ids = {0x144D, 0xA808, 0x144D, 0xA801, 0x00, 0x01, 0x08, 0x02};
  // The port doubles as the namespace id (see ns.nsid in create), and NVMe namespace ids start at
  // 1.
  nvme.min_port = 1;
  nvme.max_port = 1024;
  nvme.controller_keys = dev::NvmeControllerKeys();
  nvme.disk_keys = dev::NvmeNamespaceKeys();
  nvme.check_controller = [](const ControllerDesc& c) {
    dev::NvmeConfig config;
    return dev::NvmeApplyControllerKeys(c.extra, &config);
  };
  nvme.check_disk = [](const DiskDesc& d) {
    dev::NvmeNamespaceConfig ns;
    return dev::NvmeApplyNamespaceKeys(d.extra, d.sector_size, &ns);
  };
  nvme.check_disk_on = [](const ControllerDesc& c, const DiskDesc& d) {
    return dev::NvmeCheckNamespaceId(c.extra, d.port);
  };
  nvme.create = [](Server& s, const ControllerDesc& c,
                   const std::vector<AttachedDisk>& disks) -> std::unique_ptr<dev::PciFunction> {
    dev::NvmeConfig config;
    if (!dev::NvmeApplyControllerKeys(c.extra, &config).empty()) return nullptr;
    for (const AttachedDisk& d : disks) {
      dev::NvmeNamespaceConfig ns;
      ns.timed = !s.description().fast_disks;
      // Only a default for timed namespaces: the keys are applied afterwards and may replace it.
      if (ns.timed) ns.concurrency = 32;
      if (!dev::NvmeApplyNamespaceKeys(d.desc->extra, d.desc->sector_size, &ns).empty()) return nullptr;
      // Id and store are assigned after the keys, so the port and the opened store of the
      // description always win.
      ns.nsid = d.desc->port;
      ns.store = d.store;
      config.namespaces.push_back(ns);
    }
    // Without disks the controller is still built and keeps the identity its config has by
    // default.
    if (!disks.empty()) {  // the identity of the drive comes from its first namespace
      const DiskDesc& first = *disks.front().desc;
      config.serial = first.serial;
      if (!first.model.empty()) config.model = first.model;
      if (!first.firmware.empty()) config.firmware = first.firmware;
    }
    return std::make_unique<dev::NvmeController>(c.name, c.ids, std::move(config));
  };
  Kinds().push_back(nvme);

  ControllerKind ovx3;
  ovx3.kind = "ovx3";
  ovx3.disk_kind = "ovx3disk";
  // Taken from the model's own default config, so the ids are written down in one place only.
  ovx3.default_ids = dev::Ovx3Config{}.ids;
  ovx3.controller_keys = dev::Ovx3AdapterKeys();
  ovx3.disk_keys = dev::Ovx3DeviceKeys();  // port = the device's persistent id
  // Keeps the port within 16 bits, so the cast to uint16_t in create loses nothing: 0xFFFE is
  // 65534.
  ovx3.max_port = 0xFFFE;
  ovx3.check_disk = [](const DiskDesc& d) {
    dev::Ovx3DeviceConfig device;
    return dev::ParseOvx3DeviceKeys(d.extra, &device);
  };
  ovx3.check_controller = [](const ControllerDesc& c) {
    dev::Ovx3Config config;
    return dev::ParseOvx3AdapterKeys(c.extra, &config);
  };
  ovx3.create = [](Server& s, const ControllerDesc& c,
                   const std::vector<AttachedDisk>& disks) -> std::unique_ptr<dev::PciFunction> {
    dev::Ovx3Config config;
    // This adapter receives its PCI ids through the config, not as a constructor argument like the
    // two kinds above.
    config.ids = c.ids;
    if (!dev::ParseOvx3AdapterKeys(c.extra, &config).empty()) return nullptr;
    auto adapter = std::make_unique<dev::Ovx3Adapter>(c.name, config);
    for (const AttachedDisk& d : disks) {
      dev::Ovx3DeviceConfig device;
      device.timed = !s.description().fast_disks;
      if (!dev::ParseOvx3DeviceKeys(d.desc->extra, &device).empty()) return nullptr;
      device.persistent_id = static_cast<uint16_t>(d.desc->port);
      device.store = d.store;
      device.serial = d.desc->serial;
      adapter->AddDevice(device);
    }
    return adapter;
  };
  Kinds().push_back(ovx3);
}

void EnsureBuiltins() { std::call_once(g_builtin_once, RegisterBuiltinKinds); }

}  // namespace

// Replaces a kind of the same name in place or appends a new one. The built-ins go in first, so
// that a caller's own "ahci" replaces the built-in entry; otherwise the built-in would be appended
// later as a second entry of that name.
void RegisterControllerKind(ControllerKind kind) {
  EnsureBuiltins();
  for (auto& k : Kinds())
    if (k.kind == kind.kind) {
      k = std::move(kind);
      return;
    }
  Kinds().push_back(std::move(kind));
}

// Returns a pointer into the vector, null for an unknown name. A later registration may change the
// entry or move the vector, so look the kind up again instead of keeping the pointer.
const ControllerKind* FindControllerKind(const std::string& kind) {
  EnsureBuiltins();
  for (auto& k : Kinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

// Looks a kind up by the word its disks use, such as "sata" for the "ahci" kind. If two kinds
// share a disk word, the one registered earlier is found.
const ControllerKind* FindDiskKind(const std::string& disk_kind) {
  EnsureBuiltins();
  for (auto& k : Kinds())
    if (k.disk_kind == disk_kind) return &k;
  return nullptr;
}

// A package registered again under its name takes over the old slot, so pointers to that entry
// stay good and show the new content; appending a new name may move the vector.
void RegisterDriverPackage(DriverPackage package) {
  for (auto& p : Packages())
    if (p.name == package.name) {
      p = std::move(package);
      return;
    }
  Packages().push_back(std::move(package));
}

// An unknown name is no error. Erasing shifts the later entries, so pointers from
// FindDriverPackage do not survive it.
void UnregisterDriverPackage(const std::string& name) {
  std::erase_if(Packages(), [&](const DriverPackage& p) { return p.name == name; });
}

// Server::Start keeps these pointers in its list of started packages until Stop or PowerCut, so
// the package list must not change while a server runs.
const DriverPackage* FindDriverPackage(const std::string& name) {
  for (auto& p : Packages())
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace server
