// The device installer's run: the co-installer's steps around the installation of the
// selected driver, device by device.
#include "host_state.h"

namespace setup {
namespace {

// The device installer's own choice: the best driver it found, here the first one listed.
void SelectBestDriver(Device& d) {
  d.has_selection = !d.class_drivers.empty() || !d.compatible_drivers.empty();
  d.selected_type = d.class_drivers.empty() ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
  d.selected_index = 0;
}

DWORD RunStep(CoInstallerRoutine coinstaller, Host& host, Device& d, DI_FUNCTION function, bool post, DWORD result) {
  SP_DEVINFO_DATA data = host.DeviceData(d);
  COINSTALLER_CONTEXT_DATA context = {post ? TRUE : FALSE, result, nullptr};
  return coinstaller(function, host.device_set(), &data, &context);
}

InstallOutcome InstallOne(Host& host, Device& d, CoInstallerRoutine coinstaller) {
  InstallOutcome out;
  out.device = d.name;
  d.installs.clear();
  SelectBestDriver(d);
  DWORD result = RunStep(coinstaller, host, d, DIF_ALLOW_INSTALL, false, 0);
  if (result == NO_ERROR) result = RunStep(coinstaller, host, d, DIF_INSTALLDEVICEFILES, false, 0);
  if (result == NO_ERROR) {
    host.SelectDevice(&d);
    result = RunStep(coinstaller, host, d, DIF_INSTALLDEVICE, false, 0);
    if (result == NO_ERROR) {
      // The default installation of whatever driver is selected now, unless a co-installer
      // already installed just that one.
      const DriverNode* node = d.Selected();
      if (!node) {
        result = ERROR_NO_DRIVER_SELECTED;
      } else if (d.installs.empty() || d.installs.back().section != node->section) {
        d.installs.push_back({node->section, node->package, false});
      }
    }
    DWORD post = RunStep(coinstaller, host, d, DIF_INSTALLDEVICE, true, result);
    if (result == NO_ERROR) result = post;
    host.SelectDevice(nullptr);
  }
  out.result = result;
  if (result == NO_ERROR && !d.installs.empty()) {
    out.section = d.installs.back().section;
    out.package = d.installs.back().package;
    out.by_coinstaller = d.installs.back().by_coinstaller;
  }
  return out;
}

}  // namespace

std::vector<InstallOutcome> InstallDevices(Host& host, CoInstallerRoutine coinstaller) {
  HostScope scope(&host);
  std::vector<InstallOutcome> outcomes;
  for (auto& d : host.devices()) outcomes.push_back(InstallOne(host, d, coinstaller));
  return outcomes;
}

bool ApplyInstallation(server::Server& server, const std::vector<InstallOutcome>& outcomes, std::string* error) {
  server::Description description = server.description();
  for (const auto& o : outcomes) {
    if (o.result != NO_ERROR) continue;
    for (auto& c : description.controllers)
      if (c.name == o.device) c.driver = o.package;
  }
  return server.UpdateDescription(description, error);
}

}  // namespace setup
