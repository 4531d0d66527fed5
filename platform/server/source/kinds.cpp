// The kinds of controller a description may name, and the driver packages that may attach.
#include <mutex>

#include "devices/nvme_controller.h"
#include "server/server.h"

namespace server {
namespace {

// A function with configuration space and BARs and no register behaviour.
// PLACEHOLDER: the AHCI HBA model replaces this for its kind.
class BareFunction : public dev::PciFunction {
 public:
  BareFunction(const std::string& name, const dev::PciIds& ids, unsigned bar, uint64_t size)
      : PciFunction(name, ids) {
    SetBar(bar, dev::Bar{size, false, bar == 0});
  }

 protected:
  uint64_t OnRead(unsigned, uint64_t, unsigned) override { return 0; }
  void OnWrite(unsigned, uint64_t, unsigned, uint64_t) override {}
};

std::vector<ControllerKind>& Kinds() {
  static std::vector<ControllerKind> kinds;
  return kinds;
}

std::vector<DriverPackage>& Packages() {
  static std::vector<DriverPackage> packages;
  return packages;
}

std::once_flag g_builtin_once;

void RegisterBuiltinKinds() {
  ControllerKind ahci;
  ahci.kind = "ahci";
  ahci.disk_kind = "sata";
  ahci.default_ids = {0x8086, 0x2826, 0x8086, 0x0000, 0x00, 0x01, 0x06, 0x01};
  ahci.max_port = 31;
  ahci.create = [](Server&, const ControllerDesc& c, const std::vector<AttachedDisk>&) {
    return std::make_unique<BareFunction>(c.name, c.ids, 5, 0x2000);
  };
  Kinds().push_back(ahci);

  ControllerKind nvme;
  nvme.kind = "nvme";
  nvme.disk_kind = "namespace";
  nvme.default_ids = {0x144D, 0xA808, 0x144D, 0xA801, 0x00, 0x01, 0x08, 0x02};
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
  nvme.create = [](Server&, const ControllerDesc& c,
                   const std::vector<AttachedDisk>& disks) -> std::unique_ptr<dev::PciFunction> {
    dev::NvmeConfig config;
    if (!dev::NvmeApplyControllerKeys(c.extra, &config).empty()) return nullptr;
    for (const AttachedDisk& d : disks) {
      dev::NvmeNamespaceConfig ns;
      if (!dev::NvmeApplyNamespaceKeys(d.desc->extra, d.desc->sector_size, &ns).empty()) return nullptr;
      ns.nsid = d.desc->port;
      ns.store = d.store;
      config.namespaces.push_back(ns);
    }
    if (!disks.empty()) {  // the identity of the drive comes from its first namespace
      const DiskDesc& first = *disks.front().desc;
      config.serial = first.serial;
      if (!first.model.empty()) config.model = first.model;
      if (!first.firmware.empty()) config.firmware = first.firmware;
    }
    return std::make_unique<dev::NvmeController>(c.name, c.ids, std::move(config));
  };
  Kinds().push_back(nvme);
}

void EnsureBuiltins() { std::call_once(g_builtin_once, RegisterBuiltinKinds); }

}  // namespace

void RegisterControllerKind(ControllerKind kind) {
  EnsureBuiltins();
  for (auto& k : Kinds())
    if (k.kind == kind.kind) {
      k = std::move(kind);
      return;
    }
  Kinds().push_back(std::move(kind));
}

const ControllerKind* FindControllerKind(const std::string& kind) {
  EnsureBuiltins();
  for (auto& k : Kinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

const ControllerKind* FindDiskKind(const std::string& disk_kind) {
  EnsureBuiltins();
  for (auto& k : Kinds())
    if (k.disk_kind == disk_kind) return &k;
  return nullptr;
}

void RegisterDriverPackage(DriverPackage package) {
  for (auto& p : Packages())
    if (p.name == package.name) {
      p = std::move(package);
      return;
    }
  Packages().push_back(std::move(package));
}

void UnregisterDriverPackage(const std::string& name) {
  std::erase_if(Packages(), [&](const DriverPackage& p) { return p.name == name; });
}

const DriverPackage* FindDriverPackage(const std::string& name) {
  for (auto& p : Packages())
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace server
