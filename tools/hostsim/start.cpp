// hostsim start: boots a server folder with the drivers its description names, lets the host
// side enumerate, shows what the host sees and the disks the RAID driver's configuration store
// found, then stops the server in order.
#include <cstdio>
#include <functional>
#include <iomanip>
#include <mutex>
#include <string>

#include "commands.h"
#include "session.h"
#include "host/host.h"
#include "miniport/miniport.h"
#include "ovx3/ovx3drv.h"
#include "server/server.h"
#include "storport/port.h"
#include "tv/discovery.h"

namespace hostsim {
namespace {

// Reads a fixed-width field that need not be NUL-terminated: the text ends at the first NUL, or at
// size when there is none, and then loses its trailing spaces. Leading spaces stay, so " AB  "
// gives " AB".
std::string Trimmed(const char* text, size_t size) {
  std::string s(text, size);
  s = s.substr(0, s.find('\0'));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Searches the server's description by controller name. An unknown name gives an empty string,
// which matches no driver name in the comparisons below.
std::string DriverOf(const server::Server& s, const std::string& controller) {
  for (const auto& c : s.description().controllers)
    if (c.name == controller) return c.driver;
  return "";
}

// What a target of the RAID driver is, by the path it sits on.
std::string KindOf(const server::Server& s, const host::Lun& lun) {
  // The path numbers below carry these meanings only for targets of the RAID driver, so targets of
  // other drivers are sorted out first.
  if (DriverOf(s, lun.adapter) != "norvix700") return "device";
  switch (lun.address.path) {
    case TV_PATH_CONFIG:
      return "configuration device";
    case TV_PATH_ARRAYS:
      return "array";
    case TV_PATH_PASS:
      return "pass-through disk";
    default:
      return "target";
  }
}

const char* StateName(uint32_t state) {
  switch (state) {
    case TV_PHYS_ONLINE:
      return "online";
    case TV_PHYS_OFFLINE:
      return "offline";
    case TV_PHYS_SMART_ERROR:
      return "online, SMART error";
    case TV_PHYS_ONLINE_OTHER:
      return "online (other)";
    default:
      return "no state";
  }
}

bool RunsRaidDriver(const server::Server& s) {
  for (const auto& c : s.description().controllers)
    if (c.driver == "norvix700") return true;
  return false;
}

// False means that the core or the enumeration did not come up. The server is left running in
// either case; StartServer stops it.
bool ShowRunning(server::Server& s, std::ostream& out, std::ostream& err) {
  // The RAID driver presents its targets once its core is up (it reports the bus change then).
  const bool raid = RunsRaidDriver(s);
  // Without a RAID controller the short circuit skips the wait, since no core would ever report
  // ready.
  if (raid && !CoreCameUp(s)) {
    err << "hostsim start: the RAID driver's core did not come up" << CoreNotUpReason(s) << '\n';
    return false;
  }
  host::Host host(s);
  if (!host.WaitForEnumeration()) {
    err << "hostsim start: the host side did not finish enumerating\n";
    return false;
  }
  const auto luns = host.Luns();
  out << "host sees " << luns.size() << " target" << (luns.size() == 1 ? "" : "s") << '\n';
  for (const host::Lun& lun : luns) {
    out << "  " << std::left << std::setw(12) << AddressText(lun) << std::right << "  " << std::left << std::setw(22) << KindOf(s, lun) << std::right << ' '
        << lun.vendor << ' ' << lun.product;
    if (lun.sectors) out << "  " << HumanBytes(lun.sectors * lun.sector_size) << " (" << lun.sectors << " x " << lun.sector_size << ")";
    out << '\n';
  }
  // Without the RAID driver or its services record there is no store to list, which still counts
  // as success.
  if (!raid || !TV_Services) return true;
  out << "configuration store found " << TV_PhysicalDeviceList.Count << " disk"
      << (TV_PhysicalDeviceList.Count == 1 ? "" : "s") << '\n';
  uint32_t n = 0;
  // Ends at the null link or at Count, whichever comes first, so the lines never outnumber the
  // disks announced above.
  for (const TV_CorePhysicalDevice* d = TV_PhysicalDeviceList.pHead; d && n < TV_PhysicalDeviceList.Count;
       d = d->Next, n++) {
    // Capacity counts sectors of the disk's own size: 1000 sectors are 512,000 bytes, or 4,096,000
    // on a 4K disk.
    const uint32_t sector = d->Is4K ? 4096 : 512;
    char handle[32];
    snprintf(handle, sizeof handle, "handle %u/%u", d->DeviceHandle, d->SubId);
    // IdentityText holds two adjoining fields, 40 bytes and then the 20 of the serial, so each is
    // cut out by its length.
    out << "  " << std::left << std::setw(14) << handle << std::right << ' ' << HumanBytes(d->Capacity * sector)
        << (d->Is4K ? " 4K" : "   ") << "  " << std::left << std::setw(20) << StateName(d->State) << std::right
        << ' ' << Trimmed(d->IdentityText, 40) << ", serial " << Trimmed(d->IdentityText + 40, 20) << '\n';
  }
  return true;
}

}  // namespace

// The wait also ends when only the logged flag is set, hence the second test of TV_CoreReady: a
// logged failure gives false.
bool CoreCameUp(server::Server& s) {
  // A driver that logged why its core cannot start is not waited for any longer.
  return s.loop().RunUntil([] { return TV_CoreReady != 0 || TV_NoSataControllerLogged != 0; }) && TV_CoreReady;
}

// The text begins with its own colon because the caller appends it straight to its message; with
// no matching log entry it is empty and the message stands alone.
std::string CoreNotUpReason(server::Server& s) {
  for (storport::Adapter* a : storport::Port::Of(s).Adapters()) {
    if (DriverOf(s, a->name()) != "norvix700") continue;
    for (const storport::ErrorLogEntry& e : a->error_log())
      if (e.unique_id == TV_NO_SATA_CONTROLLER_LOG_ID)
        return ": no SATA controller to run it on (the RAID driver runs its core on a SATA controller; a server of "
               "NVMe drives alone is not supported)";
  }
  return "";
}

extern std::function<void(server::Server&)> g_power_on;

void RegisterPackages() {
  static std::once_flag once;
  // A second pass would wrap the already wrapped start routines, and the power-on hook would then
  // run twice for one start.
  std::call_once(once, [] {
    // Both registrations must precede the loop, which looks the packages up by name and
    // dereferences the result.
    norvix700::RegisterDriverPackage();
    ovx3::RegisterDriverPackage();
    // The faults a folder keeps are on the disks before a driver first looks at them.
    for (const char* name : {"norvix700", "ovx3drv"}) {
      // Works on a copy of the package. The lambda captures the previous start routine before the
      // member is overwritten, so it calls that routine and not itself.
      server::DriverPackage package = *server::FindDriverPackage(name);
      package.start = [start = package.start](server::Server& s, const std::vector<dev::PciFunction*>& functions,
                                              std::string* error) {
        // The hook is read when a driver starts, not at registration, so one assigned later still
        // takes effect; an empty one is skipped.
        if (g_power_on) g_power_on(s);
        return start(s, functions, error);
      };
      server::RegisterDriverPackage(std::move(package));
    }
  });
}

// Returns the exit code: 1 when the server does not start or ShowRunning fails, else 0.
int StartServer(server::Server& s, const std::string& name, std::ostream& out, std::ostream& err) {
  std::string why;
  if (!s.Start(&why)) {
    err << "hostsim start: " << why << '\n';
    return 1;
  }
  out << "started " << name << '\n';
  for (storport::Adapter* a : storport::Port::Of(s).Adapters())
    out << "  adapter " << a->name() << " (" << DriverOf(s, a->name()) << ")" << (a->started() ? "" : " not started")
        << '\n';
  // The result is kept rather than returned at once so that the server is stopped after a failure
  // too. ShowRunning's host object is already gone by then.
  const bool shown = ShowRunning(s, out, err);
  s.Stop();
  out << "stopped\n";
  return shown ? 0 : 1;
}

int Start(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return Usage(err);
  RegisterPackages();
  std::string why;
  auto s = server::Server::Open(args[0], &why);
  if (!s) {
    err << "hostsim start: " << why << '\n';
    return 1;
  }
  return StartServer(*s, args[0], out, err);
}

}  // namespace hostsim
