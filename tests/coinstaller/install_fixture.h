// A server with one AHCI or NVMe function as the device installer finds it, and the
// installation's outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "selvaro7/selvaro7.h"
#include "server/server.h"
#include "setup/host.h"

namespace coinst_test {

constexpr uint16_t kOemVendor = 0x1E7A;
constexpr DWORD kWalkFlagsEx = DI_FLAGSEX_ALLOWEXCLUDEDDRVS | DI_FLAGSEX_INSTALLEDDRIVER;

struct Scenario {
  std::optional<std::vector<uint8_t>> variable = std::nullopt;  // NVMEModeRT as stored; none: absent
  fw::VariableStore::Mode store = fw::VariableStore::Mode::kNormal;
  bool uefi = true;
  std::vector<std::string> smbios = {};  // OEM strings of one SMBIOS structure; empty: none
  bool system_setup = false;
  std::string kind = "nvme";
  bool oem = false;  // the function carries the OEM's subsystem vendor
  std::optional<std::vector<std::string>> class_sections = std::nullopt;
  std::optional<std::vector<std::string>> compatible_sections = std::nullopt;
};

fw::Guid ModeGuid();
std::vector<uint8_t> Word(uint16_t value);
// Driver nodes by section name: the default store's, else another vendor's driver.
setup::DriverNode NodeFor(const std::string& section);

class Installation {
 public:
  explicit Installation(const Scenario& scenario);
  server::Server& server() { return *server_; }
  setup::Host& host() { return *host_; }
  setup::Device& device() { return host_->devices().front(); }
  // Runs the device installer with selvaro7 over the device.
  setup::InstallOutcome Run();
  std::optional<std::vector<uint8_t>> Variable() const;
  // Calls the entry once, the way the device installer would, with this host current.
  DWORD Call(DI_FUNCTION function, bool post = false);

 private:
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<setup::Host> host_;
};

// What every exit of the driver choice leaves behind: the walk's FlagsEx bits cleared, no
// handle, heap block or module reference left.
void ExpectCleanExit(Installation& installation);

}  // namespace coinst_test
