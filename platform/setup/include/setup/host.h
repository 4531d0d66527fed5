// The user-mode side of an emulated server while the device installer runs on it: one device
// per AHCI and NVMe function of the description with its install parameters, driver lists and
// hardware IDs; the process token, handles, heap and module table; the server's registry, UEFI
// variable store and SMBIOS data. Tests and tools script it; the routines of setup/setup.h work
// on the host made current with HostScope. Any routine can be made to fail with a chosen error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/pci.h"
#include "server/server.h"
#include "setup/setup.h"

namespace setup {

// Server-line key: "yes" while the server runs its initial system setup (the device installer
// then sets DI_FLAGSEX_IN_SYSTEM_SETUP on every device).
constexpr const char* kSystemSetupKey = "system_setup";

// A driver the driver store offers for a device.
struct DriverNode {
  std::string section;      // install section of the INF
  std::string package;      // the driver package it installs, as the description names it
  std::string description;
  std::string provider;
  std::string inf = "oem0.inf";
  std::vector<std::string> hardware_ids;  // the INF's ids for this driver
};

struct InstallRecord {
  std::string section;
  std::string package;
  bool by_coinstaller = false;  // through NEWDEV.DLL's InstallSelectedDriver
};

struct Device {
  std::string name;  // the controller's name in the description
  std::string kind;  // "ahci", "nvme"
  dev::PciIds ids;
  DEVINST devinst = 0;
  DWORD flags = 0, flags_ex = 0;
  std::vector<DWORD> flags_ex_stored;  // FlagsEx of every successful SetupDiSetDeviceInstallParamsA
  std::vector<DriverNode> class_drivers, compatible_drivers;
  bool class_list_built = false, compatible_list_built = false;
  std::vector<uint8_t> hardware_id;  // SPDRP_HARDWAREID as stored (REG_MULTI_SZ); empty: absent
  bool has_selection = false;
  DWORD selected_type = 0;  // SPDIT_CLASSDRIVER or SPDIT_COMPATDRIVER
  size_t selected_index = 0;
  std::vector<InstallRecord> installs;

  const DriverNode* Selected() const;
};

// The PCI hardware IDs of a function, most specific first, as a REG_MULTI_SZ value.
std::vector<uint8_t> PciHardwareIds(const dev::PciIds& ids);
// Default driver store: AHCI {norvix_Inst_VST}; NVMe {norvix_Inst_VST_nvme, Stornvme_Inst}.
std::vector<DriverNode> DefaultClassDrivers(const std::string& kind);

class HostState;

class Host {
 public:
  explicit Host(server::Server& server);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  server::Server& server();
  bool in_system_setup() const;
  std::vector<Device>& devices();
  Device* FindDevice(const std::string& name);
  DEVINST root_devinst() const;

  // The device information set the device installer hands to its co-installers, and one
  // device's element of it. The selected device is the one InstallSelectedDriver works on.
  HDEVINFO device_set() const;
  SP_DEVINFO_DATA DeviceData(const Device& device) const;
  void SelectDevice(Device* device);

  // The routine's calls after the first `after` fail with `error` (HeapAlloc returns null),
  // `times` of them (0: all).
  void FailCall(const std::string& routine, DWORD error, unsigned after = 0, unsigned times = 1);
  void ClearFaults();

  void SetSystemDirectory(const std::string& directory);
  void RemoveModule(const std::string& file);
  void RemoveExport(const std::string& file, const std::string& name);
  // Whether the process token holds a privilege (it holds SeSystemEnvironmentPrivilege, not
  // yet enabled, unless told otherwise).
  void SetPrivilegeHeld(const std::string& name, bool held);
  bool PrivilegeEnabled(const std::string& name) const;
  // Raw firmware-table answers in place of the description's SMBIOS data: call k of
  // GetSystemFirmwareTable gets image k (the last one repeats).
  void SetSmbiosImages(std::vector<std::vector<uint8_t>> images);

  size_t open_handles() const;      // tokens and registry keys not closed
  size_t live_allocations() const;  // heap blocks not freed
  size_t loaded_modules() const;    // LoadLibraryA references not freed
  const std::vector<std::pair<DEVINST, ULONG>>& reenumerations() const;

  HostState& state() { return *state_; }

 private:
  std::unique_ptr<HostState> state_;
};

// Makes a host current on this thread for the routines of setup/setup.h.
class HostScope {
 public:
  explicit HostScope(Host* host);
  ~HostScope();
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;

 private:
  Host* previous_;
};
Host* CurrentHost();

// The device installer's run over every device: DIF_ALLOW_INSTALL, DIF_INSTALLDEVICEFILES,
// DIF_INSTALLDEVICE before and after the installation of the selected driver (the first of the
// class list, else of the compatible list, unless a co-installer selects another).
using CoInstallerRoutine = DWORD (*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

struct InstallOutcome {
  std::string device;
  DWORD result = 0;  // the first failure of a step; 0: the driver below is installed
  std::string section, package;
  bool by_coinstaller = false;
};

std::vector<InstallOutcome> InstallDevices(Host& host, CoInstallerRoutine coinstaller);
// Gives each successfully installed controller of the description its driver package and saves
// the description; failed devices keep the driver they had.
bool ApplyInstallation(server::Server& server, const std::vector<InstallOutcome>& outcomes, std::string* error);

}  // namespace setup
