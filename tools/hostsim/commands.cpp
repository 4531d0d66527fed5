#include "commands.h"

#include <stdlib.h>

#include <cstdio>
#include <iomanip>

#include "server/server.h"

namespace hostsim {
namespace {

struct CreateOptions {
  unsigned sata = 4, nvme = 0, processors = 4;
  uint64_t size = 1ull << 30;
  uint32_t sector = 512;
};

bool ParseUnsigned(const std::string& text, unsigned max, unsigned* out) {
  char* end = nullptr;
  unsigned long v = strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end || v > max) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// Parses "--name value" pairs; returns false with a message on anything else.
bool ParseCreate(const Args& args, size_t from, CreateOptions* o, std::string* why) {
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      *why = "option " + flag + " needs a value";
      return false;
    }
    const std::string& value = args[i + 1];
    bool ok = true;
    if (flag == "--sata") {
      ok = ParseUnsigned(value, 64, &o->sata);
    } else if (flag == "--nvme") {
      ok = ParseUnsigned(value, 32, &o->nvme);
    } else if (flag == "--processors") {
      ok = ParseUnsigned(value, 64, &o->processors) && o->processors > 0;
    } else if (flag == "--size") {
      ok = server::ParseSize(value, &o->size) && o->size > 0;
    } else if (flag == "--sector") {
      unsigned s = 0;
      ok = ParseUnsigned(value, 4096, &s) && (s == 512 || s == 4096);
      if (ok) o->sector = s;
    } else {
      *why = "unknown option " + flag;
      return false;
    }
    if (!ok) {
      *why = "bad value '" + value + "' for " + flag;
      return false;
    }
  }
  if (o->size % o->sector) {
    *why = "the disk size is not a whole number of sectors";
    return false;
  }
  return true;
}

server::Description BuildDescription(const CreateOptions& o) {
  server::Description d;
  d.processors = o.processors;
  const unsigned ports_per_hba = 8;
  unsigned hbas = (o.sata + ports_per_hba - 1) / ports_per_hba;
  for (unsigned h = 0; h < hbas; ++h) {
    server::ControllerDesc c;
    c.kind = "ahci";
    c.name = "hba" + std::to_string(h);
    c.ids = server::FindControllerKind("ahci")->default_ids;
    c.driver = "norvix700";
    d.controllers.push_back(c);
  }
  for (unsigned i = 0; i < o.sata; ++i) {
    server::DiskDesc disk;
    disk.controller = "hba" + std::to_string(i / ports_per_hba);
    disk.port = i % ports_per_hba;
    disk.sector_size = o.sector;
    disk.sectors = o.size / o.sector;
    disk.model = "Emulated SATA Disk";
    char serial[32];
    snprintf(serial, sizeof serial, "ES%02u%04u", i / ports_per_hba, i);
    disk.serial = serial;
    disk.firmware = "1.00";
    disk.image = disk.controller + "-port" + std::to_string(disk.port) + ".img";
    d.disks.push_back(disk);
  }
  for (unsigned n = 0; n < o.nvme; ++n) {
    server::ControllerDesc c;
    c.kind = "nvme";
    c.name = "nvme" + std::to_string(n);
    c.ids = server::FindControllerKind("nvme")->default_ids;
    c.driver = "norvix700";
    d.controllers.push_back(c);
    server::DiskDesc disk;
    disk.controller = c.name;
    disk.port = 1;
    disk.sector_size = o.sector;
    disk.sectors = o.size / o.sector;
    disk.model = "Emulated NVMe Disk";
    char serial[32];
    snprintf(serial, sizeof serial, "EN%04u", n);
    disk.serial = serial;
    disk.firmware = "1.00";
    disk.image = c.name + "-ns1.img";
    d.disks.push_back(disk);
  }
  return d;
}

void PrintInventory(const server::Server& s, std::ostream& out) {
  const server::Description& d = s.description();
  out << "server " << (s.dir().empty() ? "(in memory)" : s.dir()) << ": " << d.processors << " processors, "
      << HumanBytes(d.pmem_bytes) << " persistent memory, " << (d.uefi ? "UEFI" : "legacy BIOS") << " firmware\n";
  for (const auto& c : d.controllers) {
    char ids[64];
    snprintf(ids, sizeof ids, "%04x:%04x subsystem %04x:%04x", c.ids.vendor, c.ids.device, c.ids.subsystem_vendor,
             c.ids.subsystem);
    out << "  " << c.kind << ' ' << c.name << "  pci " << ids << "  driver " << (c.driver.empty() ? "-" : c.driver);
    for (const auto& [key, value] : c.extra) out << ' ' << key << '=' << value;
    out << '\n';
    const server::ControllerKind* kind = server::FindControllerKind(c.kind);
    bool ns = kind && kind->disk_kind == "namespace";
    for (const server::DiskDesc* disk : d.DisksOf(c.name)) {
      // hostsim's disk numbers are the description's order.
      out << "    disk " << std::left << std::setw(3) << (disk - d.disks.data()) << std::right << (ns ? "nsid " : "port ") << std::setw(2) << disk->port << "  " << std::left << std::setw(22)
          << (disk->model.empty() ? "-" : disk->model) << " serial " << std::setw(12) << disk->serial << " fw "
          << std::setw(8) << (disk->firmware.empty() ? "-" : disk->firmware) << std::right << ' '
          << HumanBytes(disk->sectors * disk->sector_size) << " (" << disk->sectors << " x " << disk->sector_size
          << ")\n";
    }
  }
  for (const auto& v : d.variables) out << "  variable " << v.name << ' ' << fw::FormatGuid(v.guid) << '\n';
  for (const auto& sm : d.smbios) out << "  smbios type " << unsigned(sm.type) << ", " << sm.strings.size() << " strings\n";
}

}  // namespace

int Usage(std::ostream& err) {
  err << "usage:\n"
         "  hostsim create DIR [--sata N] [--nvme N] [--size BYTES] [--sector 512|4096] [--processors N]\n"
         "  hostsim show DIR\n"
         "  hostsim install DIR\n"
         "  hostsim start DIR\n"
         "  hostsim array DIR create --level 0|1|5|10 --disks N,N,... [--size BYTES] [--strip 64] [--name TEXT]\n"
         "                           [--cache write-back|write-through]\n"
         "  hostsim array DIR list | delete HANDLE | spare N\n"
         "  hostsim io DIR HANDLE write|read|verify [--offset BYTES] [--size BYTES] [--block BYTES] [--seed N]\n"
         "                           [--depth N] [--flush-every N] [--power-cut]\n"
         "  hostsim fault DIR disk N remove|insert|fail|medium-error LBA[+COUNT]|clear\n"
         "  hostsim wait DIR\n"
         "  hostsim demo\n";
  return 2;
}

int Create(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0].rfind("--", 0) == 0) return Usage(err);
  CreateOptions o;
  std::string why;
  if (!ParseCreate(args, 1, &o, &why)) {
    err << "hostsim create: " << why << '\n';
    return Usage(err);
  }
  auto s = server::Server::Create(args[0], BuildDescription(o), &why);
  if (!s) {
    err << "hostsim create: " << why << '\n';
    return 1;
  }
  out << "created " << args[0] << '\n';
  return 0;
}

int Show(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return Usage(err);
  std::string why;
  auto s = server::Server::Open(args[0], &why);
  if (!s) {
    err << "hostsim show: " << why << '\n';
    return 1;
  }
  PrintInventory(*s, out);
  return 0;
}

}  // namespace hostsim
