// hostsim install: the device installer runs on a stopped server folder, with selvaro7 as the
// co-installer of every AHCI and NVMe function; the description records the drivers installed.
#include <cstdio>

#include "commands.h"
#include "selvaro7/selvaro7.h"
#include "server/server.h"
#include "setup/host.h"

namespace hostsim {

int Install(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0].rfind("--", 0) == 0) return Usage(err);
  std::string why;
  auto s = server::Server::Open(args[0], &why);
  if (!s) {
    err << "hostsim install: " << why << '\n';
    return 1;
  }
  setup::Host host(*s);
  std::vector<setup::InstallOutcome> outcomes = setup::InstallDevices(host, &CoInstallerEntry);
  int rc = 0;
  for (const auto& o : outcomes) {
    if (o.result != NO_ERROR) {
      char code[16];
      snprintf(code, sizeof code, "0x%08X", o.result);
      out << "  " << o.device << ": installation failed, error " << code << '\n';
      rc = 1;
      continue;
    }
    out << "  " << o.device << ": " << o.package << " (" << o.section << ", "
        << (o.by_coinstaller ? "installed by the co-installer" : "the device installer's choice") << ")\n";
  }
  if (!setup::ApplyInstallation(*s, outcomes, &why)) {
    err << "hostsim install: " << why << '\n';
    return 1;
  }
  return rc;
}

}  // namespace hostsim
