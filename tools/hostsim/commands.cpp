/*
 * Turns the hostsim command line into actions: the first word picks a command and the rest go to
 * its handler, whose return value becomes the exit status. Creating a server runs in stages: the
 * options are parsed and checked, a description of controllers and disks is built from them in
 * memory, and only then is the server made from it. Showing one opens an existing folder and
 * prints its description. The order in which disks enter the description matters, because their
 * positions are the disk numbers that are printed.
 */
#include "commands.h"

#include <stdlib.h>

#include <cstdio>
#include <iomanip>

#include "server/server.h"

namespace hostsim {
namespace {

// What create builds when no option is given: four SATA disks of 1 GiB on one HBA. ovx3_devices
// has an effect only when ovx3 is above 0.
struct CreateOptions {
  unsigned sata = 4, nvme = 0, ovx3 = 0, processors = 4;
  uint64_t size = 1ull << 30;
  uint32_t sector = 512;
  std::vector<std::string> ovx3_devices = {"sas", "nvme"};  // each Ovx3 adapter's devices, by type
};

// "sas,sata,nvme,vd": the device types of one Ovx3 adapter, each at most 128 times.
bool ParseDeviceTypes(const std::string& text, std::vector<std::string>* out) {
  // The caller's list holds the defaults, so a given list replaces them instead of adding to them.
  out->clear();
  std::string type;
  // Runs one step past the last character so that the end of the text closes the last type as a
  // comma would. An empty type matches no name, so "", "sas," and "sas,,vd" are all refused.
  for (size_t at = 0; at <= text.size(); at++) {
    if (at < text.size() && text[at] != ',') {
      type += text[at];
      continue;
    }
    if (type != "sas" && type != "sata" && type != "nvme" && type != "vd") return false;
    out->push_back(type);
    type.clear();
  }
  return !out->empty() && out->size() <= 128;
}

// Takes decimal text from 0 to max and leaves *out alone on failure. Trailing characters, as in
// "12x", stop the parse before the end and are refused. A number too big for strtoul comes back as
// ULONG_MAX, which is above the limits used here.
bool ParseUnsigned(const std::string& text, unsigned max, unsigned* out) {
  char* end = nullptr;
  unsigned long v = strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end || v > max) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// Parses "--name value" pairs; returns false with a message on anything else.
bool ParseCreate(const Args& args, size_t from, CreateOptions* o, std::string* why) {
  // Options go in pairs, so i stays on a flag. A repeated flag overwrites the earlier value.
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
    } else if (flag == "--ovx3") {
      ok = ParseUnsigned(value, 8, &o->ovx3);
    } else if (flag == "--ovx3-devices") {
      if (!ParseDeviceTypes(value, &o->ovx3_devices)) {
        *why = "bad value '" + value + "' for --ovx3-devices (a list of sas, sata, nvme and vd)";
        return false;
      }
    } else if (flag == "--processors") {
      ok = ParseUnsigned(value, 64, &o->processors) && o->processors > 0;
    } else if (flag == "--size") {
      // ParseSize gets the option field itself, so a refused value may already be in *o; the
      // caller must drop *o when this returns false.
      ok = server::ParseSize(value, &o->size) && o->size > 0;
    } else if (flag == "--sector") {
      // The range check alone would let 513 through, so the number waits in a local until it is
      // known to be 512 or 4096.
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
  // Checked after the loop because --size and --sector can come in either order. A size of 6144
  // fits 512-byte sectors (12 of them) but not 4096-byte ones, where 2048 bytes are left over.
  if (o->size % o->sector) {
    *why = "the disk size is not a whole number of sectors";
    return false;
  }
  return true;
}

// The kind must be one that FindControllerKind knows, as its result is used without a null check.
void AddController(server::Description* d, const std::string& kind, const std::string& name, const char* driver) {
  server::ControllerDesc c;
  c.kind = kind;
  c.name = name;
  c.ids = server::FindControllerKind(kind)->default_ids;
  c.driver = driver;
  d->controllers.push_back(c);
}

// "0042" of 42 at width 4.
std::string Padded(unsigned n, int width) {
  // The width is a minimum: 12345 at width 4 keeps its five digits.
  char text[16];
  snprintf(text, sizeof text, "%0*u", width, n);
  return text;
}

// A disk of the options' size and sector on a controller.
void AddDisk(server::Description* d, const CreateOptions& o, const std::string& controller, uint32_t port,
             const std::string& serial, const std::string& image, const char* model) {
  server::DiskDesc disk;
  disk.controller = controller;
  disk.port = port;
  disk.sector_size = o.sector;
  // Exact, since ParseCreate refused sizes with a remainder: 1 GiB at 512 bytes is 2097152
  // sectors.
  disk.sectors = o.size / o.sector;
  if (model) {
    disk.model = model;
    disk.firmware = "1.00";
  }
  disk.serial = serial;
  disk.image = image;
  d->disks.push_back(disk);
}

// Adds the SATA disks first, then NVMe, then Ovx3. With 4 SATA, 2 NVMe and one Ovx3 adapter with
// two devices, the disks are numbered 0-3, 4-5 and 6-7; a changed order would renumber them for
// commands that name disks by number.
server::Description BuildDescription(const CreateOptions& o) {
  server::Description d;
  d.processors = o.processors;
  const unsigned ports_per_hba = 8;
  // Rounds up: 4 disks need one HBA, 9 need two, and 0 need none.
  unsigned hbas = (o.sata + ports_per_hba - 1) / ports_per_hba;
  for (unsigned h = 0; h < hbas; ++h) AddController(&d, "ahci", "hba" + std::to_string(h), "norvix700");
  for (unsigned i = 0; i < o.sata; ++i) {
    // Disk 9 lands on hba1 port 1 with serial ES010009 and image hba1-port1.img. The serial's last
    // four digits count across all HBAs, not per HBA.
    const std::string hba = "hba" + std::to_string(i / ports_per_hba);
    const uint32_t port = i % ports_per_hba;
    AddDisk(&d, o, hba, port, "ES" + Padded(i / ports_per_hba, 2) + Padded(i, 4),
            hba + "-port" + std::to_string(port) + ".img", "Emulated SATA Disk");
  }
  for (unsigned n = 0; n < o.nvme; ++n) {
    const std::string name = "nvme" + std::to_string(n);
    AddController(&d, "nvme", name, "norvix700");
    AddDisk(&d, o, name, 1, "EN" + Padded(n, 4), name + "-ns1.img", "Emulated NVMe Disk");
  }
  for (unsigned a = 0; a < o.ovx3; ++a) {
    const std::string name = "ovx" + std::to_string(a);
    AddController(&d, "ovx3", name, "ovx3drv");
    for (unsigned i = 0; i < o.ovx3_devices.size(); ++i) {
      // The device's persistent id is its place in the list: the driver shows it as bus 0, target i.
      AddDisk(&d, o, name, i, "EX" + Padded(a, 2) + Padded(i, 4), name + "-dev" + std::to_string(i) + ".img", nullptr);
      // back() is the disk AddDisk has just appended, so this must directly follow that call.
      d.disks.back().extra["type"] = o.ovx3_devices[i];
    }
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
    // May be null for a kind that is not known; its disks are then listed with "port" and their
    // model.
    const server::ControllerKind* kind = server::FindControllerKind(c.kind);
    bool ns = kind && kind->disk_kind == "namespace", device = kind && kind->disk_kind == "ovx3disk";
    for (const server::DiskDesc* disk : d.DisksOf(c.name)) {
      // hostsim's disk numbers are the description's order; an Ovx3 device shows its type.
      auto type = disk->extra.find("type");
      const std::string shown = device ? (type == disk->extra.end() ? "sas" : type->second) + " device"
                                       : disk->model.empty() ? "-" : disk->model;
      // The subtraction gives the disk's index, which relies on DisksOf returning pointers into
      // d.disks itself. setw lasts for one item but left and right persist, hence the switches
      // back.
      out << "    disk " << std::left << std::setw(3) << (disk - d.disks.data()) << std::right
          << (ns ? "nsid " : device ? "id   " : "port ") << std::setw(2) << disk->port << "  " << std::left
          << std::setw(22) << shown << " serial " << std::setw(12) << disk->serial << " fw "
          << std::setw(8) << (disk->firmware.empty() ? "-" : disk->firmware) << std::right << ' '
          << HumanBytes(disk->sectors * disk->sector_size) << " (" << disk->sectors << " x " << disk->sector_size
          << ")\n";
    }
  }
  for (const auto& v : d.variables) out << "  variable " << v.name << ' ' << fw::FormatGuid(v.guid) << '\n';
  for (const auto& sm : d.smbios) out << "  smbios type " << unsigned(sm.type) << ", " << sm.strings.size() << " strings\n";
}

}  // namespace

// Returns 2 so that a handler can print the usage and end with the bad-usage status in one
// statement.
int Usage(std::ostream& err) {
  err << "usage:\n"
         "  hostsim create DIR [--sata N] [--nvme N] [--ovx3 N] [--ovx3-devices sas,sata,nvme,vd,...]\n"
         "                     [--size BYTES] [--sector 512|4096] [--processors N]\n"
         "  hostsim show DIR\n"
         "  hostsim install DIR\n"
         "  hostsim start DIR\n"
         "  hostsim array DIR create --level 0|1|5|10 --disks N,N,... [--size BYTES] [--strip 64] [--name TEXT]\n"
         "                           [--cache write-back|write-through]\n"
         "  hostsim array DIR list | delete HANDLE | spare N\n"
         "  hostsim io DIR HANDLE|ADAPTER:BUS:TARGET:LUN write|read|verify [--offset BYTES] [--size BYTES] [--block BYTES] [--seed N]\n"
         "                           [--depth N] [--flush-every N] [--power-cut]\n"
         "  hostsim fault DIR disk N remove|insert|fail|medium-error LBA[+COUNT]|clear\n"
         "  hostsim fault DIR device ADAPTER:BUS:TARGET:LUN remove|insert\n"
         "  hostsim fault DIR adapter NAME fault\n"
         "  hostsim wait DIR\n"
         "  hostsim demo\n"
         "  hostsim help\n";
  return 2;
}

int Main(Args args, std::ostream& out, std::ostream& err, bool terminal) {
  if (args.empty()) return Usage(err);
  const std::string command = args.front();
  // From here args[0] is the command's own first argument, usually the folder.
  args.erase(args.begin());
  if (command == "help" || command == "--help" || command == "-h") {
    Usage(out);
    return 0;
  }
  if (command == "create") return Create(args, out, err);
  if (command == "show") return Show(args, out, err);
  if (command == "install") return Install(args, out, err);
  if (command == "start") return Start(args, out, err);
  // Set before the commands below are run; those above return without touching it.
  g_terminal = terminal;
  if (command == "array") return Array(args, out, err);
  if (command == "io") return Io(args, out, err);
  if (command == "fault") return Fault(args, out, err);
  if (command == "wait") return Wait(args, out, err);
  if (command == "demo") return Demo(args, out, err);
  err << "hostsim: unknown command '" << command << "'\n";
  return Usage(err);
}

int Create(const Args& args, std::ostream& out, std::ostream& err) {
  // Without the prefix test, "create --sata 2" would take "--sata" as the folder name.
  if (args.empty() || args[0].rfind("--", 0) == 0) return Usage(err);
  CreateOptions o;
  std::string why;
  // Parsing starts after the folder. Bad options end with status 2 and the usage text, while a
  // server that cannot be created gives status 1 and only the reason.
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
