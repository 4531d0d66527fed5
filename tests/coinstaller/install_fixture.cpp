/*
 * Builds an emulated server with one storage controller from a Scenario and runs CoInstallerEntry
 * against it. The constructor turns the scenario into a description, opens it in memory and puts a
 * setup::Host on top; after that a test may still change the device or arrange failures. Run takes
 * the whole installation path and Call a single install function, while Variable and
 * ExpectCleanExit look at what is left afterwards.
 */
#include "install_fixture.h"

#include <gtest/gtest.h>

namespace coinst_test {

fw::Guid ModeGuid() {
  fw::Guid guid{};
  EXPECT_TRUE(fw::ParseGuid(SELVARO7_NVME_MODE_GUID, &guid));
  return guid;
}

std::vector<uint8_t> Word(uint16_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

setup::DriverNode NodeFor(const std::string& section) {
  for (const char* kind : {"nvme", "ahci"})
    for (const auto& node : setup::DefaultClassDrivers(kind))
      if (node.section == section) return node;
  // A section found in neither default list becomes another vendor's driver, so a test can make up
  // names freely.
  return setup::DriverNode{section, "othervendor", "Another Vendor's Driver", "Other", "other.inf", {}};
}

Installation::Installation(const Scenario& sc) {
  server::Description d;
  d.uefi = sc.uefi;
  if (sc.system_setup) d.extra[setup::kSystemSetupKey] = "yes";
  server::ControllerDesc c;
  c.kind = sc.kind;
  c.name = sc.kind + "0";
  c.ids = server::FindControllerKind(sc.kind)->default_ids;
  if (sc.oem) c.ids.subsystem_vendor = kOemVendor;
  c.driver = "norvix700";
  d.controllers.push_back(c);
  if (sc.variable) d.variables.push_back({SELVARO7_NVME_MODE_VARIABLE, ModeGuid(), 7, *sc.variable});
  if (!sc.smbios.empty()) {
    fw::SmbiosStructure bios;  // something ahead of the OEM strings
    bios.type = 0;
    bios.formatted = {1, 2, 0, 0xF0, 3, 0x7F};
    bios.strings = {"Emulated Firmware", "1.0"};
    d.smbios.push_back(bios);
    fw::SmbiosStructure oem;
    oem.type = 11;
    oem.formatted = {static_cast<uint8_t>(sc.smbios.size())};
    oem.strings = sc.smbios;
    d.smbios.push_back(oem);
  }
  std::string error;
  server_ = server::Server::InMemory(d, &error);
  EXPECT_TRUE(server_) << error;
  // Set only once the server holds its variables, so a failing store still has the scenario's
  // value in it.
  server_->variables().SetMode(sc.store);
  host_ = std::make_unique<setup::Host>(*server_);
  auto nodes = [](const std::vector<std::string>& sections) {
    std::vector<setup::DriverNode> out;
    for (const auto& s : sections) out.push_back(NodeFor(s));
    return out;
  };
  if (sc.class_sections) device().class_drivers = nodes(*sc.class_sections);
  if (sc.compatible_sections) device().compatible_drivers = nodes(*sc.compatible_sections);
}

// The description has a single controller, so the first outcome is the only one.
setup::InstallOutcome Installation::Run() { return setup::InstallDevices(*host_, &CoInstallerEntry).front(); }

std::optional<std::vector<uint8_t>> Installation::Variable() const {
  std::vector<uint8_t> data;
  if (!server_->variables().Peek(SELVARO7_NVME_MODE_VARIABLE, ModeGuid(), &data, nullptr)) return std::nullopt;
  return data;
}

// Calls the entry point directly, without the device installer around it. The scope must outlive
// the call, and the device is selected first because CoInstallerEntry works on the host's current
// device set.
DWORD Installation::Call(DI_FUNCTION function, bool post) {
  setup::HostScope scope(host_.get());
  SP_DEVINFO_DATA data = host_->DeviceData(device());
  COINSTALLER_CONTEXT_DATA context = {post ? TRUE : FALSE, 0, nullptr};
  host_->SelectDevice(&device());
  return CoInstallerEntry(function, host_->device_set(), &data, &context);
}

void ExpectCleanExit(Installation& in) {
  EXPECT_EQ(in.device().flags_ex & kWalkFlagsEx, 0u);
  EXPECT_EQ(in.host().open_handles(), 0u) << "a token or key left open";
  EXPECT_EQ(in.host().live_allocations(), 0u) << "a heap block left";
  EXPECT_EQ(in.host().loaded_modules(), 0u) << "NEWDEV.DLL left loaded";
}

}  // namespace coinst_test
