// selvaro7's outside inputs: the firmware variable NVMEModeRT (present or not, any size,
// attributes and bytes, a store that fails reads or writes, UEFI or legacy firmware), the SMBIOS
// table the firmware-table query returns (raw bytes, a different answer per call), the device's
// hardware ID, and whether the server is in system setup. What must hold:
// - the installation succeeds and installs one of the drivers the device was offered;
// - the variable is kept or only gains the seen-non-RAID bit, keeping its size and other bits;
// - the readers of both sources return a mode and an ownership in their ranges;
// - no heap block, token, key or module is left, and the walk's FlagsEx bits are cleared.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "install_fixture.h"

namespace {

using coinst_test::Installation;
using coinst_test::Scenario;

void RunCoinstaller(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t flags = in.U8();
  Scenario sc;
  sc.uefi = !(flags & 1);
  sc.system_setup = flags & 2;
  sc.kind = flags & 4 ? "ahci" : "nvme";
  sc.oem = flags & 8;
  sc.store = static_cast<fw::VariableStore::Mode>((flags >> 4) % 4 == 1 ? 0 : (flags >> 4) % 4);
  const bool present = !(flags & 0x40);
  const uint32_t attributes = in.U8() % 8;
  std::vector<uint8_t> variable = in.Bytes(in.U8() % 6);
  std::vector<std::vector<uint8_t>> smbios;
  for (uint32_t n = 1 + in.U8() % 3; n--;) smbios.push_back(in.Bytes(in.U16() % 512));
  const std::vector<uint8_t> hardwareId = flags & 0x80 ? in.Bytes(in.U8()) : std::vector<uint8_t>{};

  Installation installation(sc);
  if (present)
    installation.server().variables().Put(SELVARO7_NVME_MODE_VARIABLE, coinst_test::ModeGuid(), attributes, variable);
  installation.host().SetSmbiosImages(smbios);
  if (flags & 0x80) installation.device().hardware_id = hardwareId;
  std::vector<std::string> offered;
  for (const auto& node : installation.device().class_drivers) offered.push_back(node.section);
  for (const auto& node : installation.device().compatible_drivers) offered.push_back(node.section);

  {
    setup::HostScope scope(&installation.host());
    DWORD mode = 99, own = 99;
    const auto modeInRange = [](DWORD m, bool legacy) {
      return m == SELVARO7_NVME_RAID || m == SELVARO7_NVME_NON_RAID || m == SELVARO7_SATA_NON_RAID ||
             (legacy && m == SELVARO7_LEGACY_BIOS);
    };
    const DWORD uefiMode = GetNvmeModeFromUefi(&mode), uefiOwn = GetNvmeOwnershipFromUefi(&own);
    FUZZ_CHECK(uefiMode != 0 || modeInRange(mode, true)) << "firmware mode " << mode;
    FUZZ_CHECK(uefiOwn != 0 || own <= 1) << "firmware ownership " << own;
    mode = own = 99;
    const DWORD smbiosMode = GetNvmeModeFromSmbios(&mode), smbiosOwn = GetNvmeOwnershipFromSmbios(&own);
    FUZZ_CHECK(smbiosMode != 0 || modeInRange(mode, false)) << "SMBIOS mode " << mode;
    FUZZ_CHECK(smbiosOwn != 0 || own <= 1) << "SMBIOS ownership " << own;
    FUZZ_CHECK(installation.host().live_allocations() == 0) << "the readers left a heap block";
    FUZZ_CHECK(installation.host().open_handles() == 0) << "the readers left a handle";
  }

  const std::optional<std::vector<uint8_t>> before = installation.Variable();
  const setup::InstallOutcome outcome = installation.Run();
  FUZZ_CHECK(outcome.result == 0) << "the installation failed with " << outcome.result;
  FUZZ_CHECK(std::find(offered.begin(), offered.end(), outcome.section) != offered.end())
      << "installed '" << outcome.section << "', which the device was not offered";
  const std::optional<std::vector<uint8_t>> after = installation.Variable();
  FUZZ_CHECK(before.has_value() == after.has_value()) << "the variable appeared or vanished";
  if (before && *before != *after) {
    std::vector<uint8_t> marked = *before;
    FUZZ_CHECK(marked.size() == 2) << "a variable of " << marked.size() << " bytes was rewritten";
    marked[0] |= SELVARO7_MODE_SEEN_NON_RAID_BIT;
    FUZZ_CHECK(*after == marked) << "the variable changed other than by the seen-non-RAID bit";
  }
  FUZZ_CHECK((installation.device().flags_ex & coinst_test::kWalkFlagsEx) == 0) << "the walk's FlagsEx bits stay set";
  FUZZ_CHECK(installation.host().open_handles() == 0) << "a token or key was left open";
  FUZZ_CHECK(installation.host().live_allocations() == 0) << "a heap block was left";
  FUZZ_CHECK(installation.host().loaded_modules() == 0) << "a module was left loaded";
}

// Flags, attributes, variable, SMBIOS answers.
std::string Seed(uint8_t flags, std::vector<uint8_t> variable, const std::string& table) {
  std::string out = {static_cast<char>(flags), 7, static_cast<char>(variable.size())};
  out.append(variable.begin(), variable.end());
  std::string raw = std::string("\0\3\2\0", 4) + fuzz::Le(table.size(), 4) + table;
  out += '\0';
  out += fuzz::Le(raw.size(), 2) + raw;
  return out;
}

}  // namespace

NV_FUZZ_TARGET(coinstaller, RunCoinstaller,
               {Seed(0, {0x03, 0x00}, ""), Seed(8, {0x02, 0x00}, ""), Seed(0x02, {0x00, 0x00}, "26[1]31[0]"),
                Seed(0x40, {}, std::string("\x0b\x05\x01\x00\x01" "26[0]\0" "31[1]\0\0", 18)),
                Seed(0x20, {0x13, 0x00}, "....26[1]"), Seed(0x34, {0x02, 0x03}, "31[0]..26[0]"), Seed(1, {}, "26[1]")},
               {"26[0]", "26[1]", "31[0]", "31[1]", "[", "]"}, 1024);
