// selvaro7 through CoInstallerEntry, run by the device installer stand-in.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/platform.h"
#include "install_fixture.h"

namespace coinst_test {
namespace {

// The section names the rows expect to see installed. The two RAID names share a prefix,
// norvix_Inst_VST, so a comparison by prefix alone would take the NVMe section for the SATA one.
constexpr const char* kRaidNvme = "norvix_Inst_VST_nvme";
constexpr const char* kRaidSata = "norvix_Inst_VST";
constexpr const char* kInbox = "Stornvme_Inst";
const std::string kLongSection(LINE_LEN, 'x');  // fills SectionName without a terminator

// One line of the decision table: the machine before the run and what the run must leave behind.
// With by_coinstaller false, the device installer's own choice went in and the co-installer only
// let it pass.
struct ChoiceRow {
  const char* name;
  Scenario scenario;
  std::string section;  // the driver installed
  bool by_coinstaller;
  // No value means the variable must not exist after the run, which is how the rows without UEFI
  // or without a variable show that nothing was created.
  std::optional<std::vector<uint8_t>> variable_after;
};

TEST(DriverChoice, DecisionTable) {
  using Mode = fw::VariableStore::Mode;
  // The variable's bits decide most rows. With another vendor's drive, 0x0003 leads to the inbox
  // driver, while 0x0013, which adds only bit 4, keeps the RAID section. 0x0002 is stored back as
  // 0x0006 because bit 2 is added, and 0xAB06 stays as it is because that bit is already set.
  // Where the variable is absent, unreadable or of the wrong size, the SMBIOS texts or the setup
  // state decide instead, and the bytes in the store must not change.
  const std::vector<ChoiceRow> rows = {
      {"RAID mode, another vendor's drive: the inbox driver is installed",
       {.variable = Word(0x0003)}, kInbox, true, Word(0x0003)},
      {"RAID mode, an OEM drive: the RAID section stands",
       {.variable = Word(0x0003), .oem = true}, kRaidNvme, false, Word(0x0003)},
      {"RAID mode owning all drives: the RAID section stands",
       {.variable = Word(0x0013)}, kRaidNvme, false, Word(0x0013)},
      {"non-RAID mode: written back with bit 2, the next driver installed",
       {.variable = Word(0x0002), .oem = true}, kInbox, true, Word(0x0006)},
      {"non-RAID mode seen before: only bit 2 is ever added",
       {.variable = Word(0xAB06)}, kInbox, true, Word(0xAB06)},
      {"mode bits not valid during system setup: the RAID section stands",
       {.variable = Word(0x0000), .system_setup = true}, kRaidNvme, false, Word(0x0000)},
      {"mode bits not valid after system setup: skipped",
       {.variable = Word(0x0000)}, kInbox, true, Word(0x0000)},
      {"legacy BIOS: mode 4 skips the RAID section even in system setup",
       {.uefi = false, .smbios = {"26[1]", "31[0]"}, .system_setup = true}, kInbox, true, std::nullopt},
      {"unreadable variable: SMBIOS gives RAID mode owning all drives",
       {.variable = Word(0x0002), .store = Mode::kReadFails, .smbios = {"26[1]", "31[0]"}}, kRaidNvme, false,
       Word(0x0002)},
      {"absent variable, SMBIOS non-RAID: skipped, nothing written",
       {.smbios = {"26[0]", "31[0]"}}, kInbox, true, std::nullopt},
      {"SMBIOS without a 26 text during system setup: mode 3, the section stands",
       {.smbios = {"31[1]"}, .system_setup = true}, kRaidNvme, false, std::nullopt},
      {"a failed write-back falls back to SMBIOS (RAID mode, OEM drive)",
       {.variable = Word(0x0002), .store = Mode::kWriteFails, .smbios = {"26[1]"}, .oem = true}, kRaidNvme, false,
       Word(0x0002)},
      {"a variable of three bytes is not trusted",
       {.variable = std::vector<uint8_t>{0x13, 0x00, 0x00}}, kInbox, true, std::vector<uint8_t>{0x13, 0x00, 0x00}},
      {"a variable of one byte is not trusted",
       {.variable = std::vector<uint8_t>{0x13}}, kInbox, true, std::vector<uint8_t>{0x13}},
      {"an AHCI controller: the SATA section stands",
       {.variable = Word(0x0002), .kind = "ahci"}, kRaidSata, false, Word(0x0006)},
      {"an NVMe drive offered only the SATA section: the choice stands",
       {.variable = Word(0x0003), .class_sections = std::vector<std::string>{kRaidSata}}, kRaidSata, false,
       Word(0x0003)},
      {"the class list runs out: the compatible list decides",
       {.variable = Word(0x0002),
        .class_sections = std::vector<std::string>{kRaidNvme},
        .compatible_sections = std::vector<std::string>{kInbox}},
       kInbox, true, Word(0x0006)},
      {"the first driver decides: another vendor's section ahead of the RAID one",
       {.variable = Word(0x0013), .class_sections = std::vector<std::string>{"Vendor_Inst", kRaidNvme}},
       "Vendor_Inst", true, Word(0x0013)},
      {"an unterminated section name is read within its field",
       {.variable = Word(0x0013), .class_sections = std::vector<std::string>{kLongSection, kRaidNvme}},
       kLongSection, true, Word(0x0013)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario sc = row.scenario;
    Installation in(sc);
    // InfFileName follows SectionName directly in the driver detail structure, so a search that
    // ran past the unterminated field would come upon this name.
    if (row.section == kLongSection) in.device().class_drivers[0].inf = "Stornvme_Inst.inf";
    setup::InstallOutcome out = in.Run();
    EXPECT_EQ(out.result, 0u);
    EXPECT_EQ(out.section, row.section);
    EXPECT_EQ(out.by_coinstaller, row.by_coinstaller);
    // This looks into the store itself, so the row whose reads fail can still show that its 0x0002
    // was left alone.
    EXPECT_EQ(in.Variable(), row.variable_after);
    ExpectCleanExit(in);
  }
}

// The variable is 0x0003, RAID mode without owning all drives, so the hardware ID alone decides
// between the two sections. The two IDs differ only in their last four digits, which are the
// subsystem vendor in a PCI hardware ID: 1E7A keeps the RAID section, 144D goes to the inbox
// driver.
TEST(DriverChoice, HardwareIdWithoutTerminatorOrAbsent) {
  // Values with no terminator at all are searched within the bytes read.
  struct Row {
    const char* name;
    std::string id;  // stored without a terminator; "" removes the property
    std::string section;
  } rows[] = {
      {"an OEM drive", "PCI\\VEN_144D&DEV_A808&SUBSYS_A8011E7A", kRaidNvme},
      {"another vendor's drive", "PCI\\VEN_144D&DEV_A808&SUBSYS_A801144D", kInbox},
      {"no hardware ID", "", kInbox},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation in({.variable = Word(0x0003), .oem = true});
    // Copying from begin to end leaves out the terminating zero. This also replaces the ID the
    // scenario's OEM flag led to, so the row with no ID ends at the inbox driver although the
    // controller was described as an OEM one.
    in.device().hardware_id.assign(row.id.begin(), row.id.end());
    EXPECT_EQ(in.Run().section, row.section);
    ExpectCleanExit(in);
  }
}

// 0x0302 must become 0x0306: bit 2 is added and the high byte 0x03 survives.
// SetFirmwareEnvironmentVariableA has no parameter for attributes, so the write has to arrive with
// the three default ones.
TEST(DriverChoice, UserModeWriteBackKeepsTheOtherBitsAndDefaultAttributes) {
  Installation in({.variable = Word(0x0302)});
  in.Run();
  const auto& writes = in.server().variables().writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data, Word(0x0306));
  EXPECT_EQ(writes[0].attributes, fw::kVarNonVolatile | fw::kVarBootService | fw::kVarRuntime);
}

// One way out of the driver choice. Three endings are told apart: a zero result with
// by_coinstaller true means the co-installer picked the driver, a zero result with it false means
// the walk gave up and the device installer's choice stood, and an error with an empty section
// means nothing was installed.
struct ExitRow {
  const char* name;
  // Runs after the machine is built and before the installation starts, so a failure arranged here
  // cannot upset the setup of the test itself.
  std::function<void(setup::Host&)> arrange;
  DWORD result;
  std::string section;  // installed; "" when the installation failed
  bool by_coinstaller;
};

// Every way out of the driver choice, with the variable asking for the inbox driver.
TEST(DriverChoice, EveryExitCleansUp) {
  const auto fail = [](const char* routine, DWORD error, unsigned after = 0, unsigned times = 1) {
    // Captured by value because the returned function is called long after this call's parameters
    // are gone.
    return [=](setup::Host& h) { h.FailCall(routine, error, after, times); };
  };
  // The path rows sit on both sides of MAX_PATH, which is 260. In the first, the directory is 3 +
  // 245 = 248 characters, and "\NEWDEV.DLL" adds 11 and the terminator 1, which makes exactly 260.
  // One more letter makes 261 and must give ERROR_INSUFFICIENT_BUFFER. A missing NEWDEV.DLL is
  // reported as ERROR_DI_DONT_INSTALL, while a missing export passes on the lookup's own error.
  const std::vector<ExitRow> rows = {
      {"the walk runs to its end", [](setup::Host&) {}, 0, kInbox, true},
      {"install parameters unreadable", fail("SetupDiGetDeviceInstallParamsA", ERROR_INVALID_HANDLE),
       ERROR_INVALID_HANDLE, "", false},
      {"install parameters not stored: no class list",
       fail("SetupDiSetDeviceInstallParamsA", ERROR_ACCESS_DENIED), 0, kRaidNvme, false},
      {"class list not built", fail("SetupDiBuildDriverInfoList", ERROR_NOT_ENOUGH_MEMORY), ERROR_NOT_ENOUGH_MEMORY,
       "", false},
      {"hardware ID unreadable", fail("SetupDiGetDeviceRegistryPropertyA", ERROR_GEN_FAILURE, 0, 0), 0, kInbox, true},
      {"hardware ID buffer not allocated", fail("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY), ERROR_OUTOFMEMORY, "", false},
      {"class list failing mid-walk", fail("SetupDiEnumDriverInfoA", ERROR_GEN_FAILURE, 1), 0, kRaidNvme, false},
      {"driver details failing", fail("SetupDiGetDriverInfoDetailA", ERROR_GEN_FAILURE), 0, kRaidNvme, false},
      {"selection failing", fail("SetupDiSetSelectedDriverA", ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED, "", false},
      {"system directory unreadable", fail("GetSystemDirectoryA", ERROR_GEN_FAILURE), ERROR_GEN_FAILURE, "", false},
      {"NEWDEV.DLL path just fits",
       [](setup::Host& h) { h.SetSystemDirectory("C:\\" + std::string(MAX_PATH - 12 - 3, 'd')); }, 0, kInbox, true},
      {"NEWDEV.DLL path one byte too long",
       [](setup::Host& h) { h.SetSystemDirectory("C:\\" + std::string(MAX_PATH - 11 - 3, 'd')); },
       ERROR_INSUFFICIENT_BUFFER, "", false},
      {"NEWDEV.DLL missing", [](setup::Host& h) { h.RemoveModule("NEWDEV.DLL"); }, ERROR_DI_DONT_INSTALL, "", false},
      {"InstallSelectedDriver missing", [](setup::Host& h) { h.RemoveExport("NEWDEV.DLL", "InstallSelectedDriver"); },
       ERROR_PROC_NOT_FOUND, "", false},
      // Firmware failures fall back to SMBIOS, which has no texts here: mode 3, not in setup.
      {"token not opened", fail("OpenProcessToken", ERROR_ACCESS_DENIED, 0, 0), 0, kInbox, true},
      {"privilege unknown", fail("LookupPrivilegeValueA", ERROR_NO_SUCH_PRIVILEGE, 0, 0), 0, kInbox, true},
      {"privilege not adjusted", fail("AdjustTokenPrivileges", ERROR_ACCESS_DENIED, 0, 0), 0, kInbox, true},
      {"privilege not held", [](setup::Host& h) { h.SetPrivilegeHeld(SE_SYSTEM_ENVIRONMENT_NAME, false); }, 0,
       kInbox, true},
      {"variable read failing", fail("GetFirmwareEnvironmentVariableA", ERROR_IO_DEVICE, 0, 0), 0, kInbox, true},
      {"variable write failing", fail("SetFirmwareEnvironmentVariableA", ERROR_IO_DEVICE), 0, kInbox, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation in({.variable = Word(0x0002)});
    row.arrange(in.host());
    setup::InstallOutcome out = in.Run();
    EXPECT_EQ(out.result, row.result);
    EXPECT_EQ(out.section, row.section);
    EXPECT_EQ(out.by_coinstaller, row.by_coinstaller);
    ExpectCleanExit(in);
    // Whatever the walk stored is undone by its last store.
    const auto& stored = in.device().flags_ex_stored;
    // A run that ended before storing any parameters leaves this list empty, and back() on an
    // empty vector is undefined.
    if (!stored.empty()) {
      EXPECT_EQ(stored.back() & kWalkFlagsEx, 0u);
    }
    // A failed installation keeps the driver the function had.
    std::string error;
    ASSERT_TRUE(setup::ApplyInstallation(in.server(), {out}, &error)) << error;
    // The fixture describes the controller with norvix700 as its driver, so that is the name a
    // failed run must leave in place.
    EXPECT_EQ(in.server().description().controllers[0].driver, row.section.empty() ? "norvix700" : out.package);
  }
}

// Exactly two stores are expected: the walk flags added to what was there, then the old value
// again. Being in system setup gives the device a flag of its own beforehand, so an ending that
// simply stored zero would fail here.
TEST(DriverChoice, WalkFlagsAreSetWhileTheListsAreBuilt) {
  Installation in({.variable = Word(0x0003), .system_setup = true});
  in.Run();
  const DWORD setup_flag = DI_FLAGSEX_IN_SYSTEM_SETUP;
  EXPECT_EQ(in.device().flags_ex_stored, (std::vector<DWORD>{setup_flag | kWalkFlagsEx, setup_flag}));
}

TEST(CoInstallerEntry, AllowInstallMarksTheDriverUpdate) {
  // The mark goes under the norvixf6 service, not under norvix700, the driver name the fixture
  // gives the controller.
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\norvixf6";
  struct Row {
    const char* name;
    const char* failing;
    bool key_after, value_after;
  } rows[] = {
      {"the key is created with IsUpdate", nullptr, true, true},
      {"a failing write still allows the installation", "RegSetValueExA", true, false},
      {"a failing create still allows the installation", "RegCreateKeyExA", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation in({});
    if (row.failing) in.host().FailCall(row.failing, ERROR_ACCESS_DENIED);
    // Zero in each row: marking the update is best effort, and a registry failure must not block
    // the installation.
    EXPECT_EQ(in.Call(DIF_ALLOW_INSTALL), 0u);
    server::Registry& registry = in.server().registry();
    EXPECT_EQ(registry.KeyExists(key), row.key_after);
    uint32_t value = 0;
    EXPECT_EQ(registry.GetDword(key, "IsUpdate", &value), row.value_after);
    if (row.value_after) {
      EXPECT_EQ(value, 2u);
    }
    // The row whose value write fails has already opened the key, so this also checks that the key
    // is closed on that path.
    EXPECT_EQ(in.host().open_handles(), 0u);
  }
}

TEST(CoInstallerEntry, InstallDeviceFilesReenumeratesTheTree) {
  Installation in({});
  EXPECT_EQ(in.Call(DIF_INSTALLDEVICEFILES), 0u);
  ASSERT_EQ(in.host().reenumerations().size(), 1u);
  // The whole tree is enumerated again from the root node, once and with no flags.
  EXPECT_EQ(in.host().reenumerations()[0], std::make_pair(in.host().root_devinst(), ULONG{0}));

  Installation unlocated({});
  // CM_ routines return a CONFIGRET code instead of setting the last error, hence CR_FAILURE here.
  // Without a root node there is nothing to enumerate, and the install function still succeeds.
  unlocated.host().FailCall("CM_Locate_DevNodeA", CR_FAILURE);
  EXPECT_EQ(unlocated.Call(DIF_INSTALLDEVICEFILES), 0u);
  EXPECT_TRUE(unlocated.host().reenumerations().empty());
}

// The variable starts at 0x0002, which a driver choice would store back as 0x0006. An unchanged
// value, no stored flags and no writes together show that the choice never began, either in the
// post-processing call or for a function the co-installer does not handle.
TEST(CoInstallerEntry, PostProcessingAndOtherFunctionsTouchNothing) {
  const DI_FUNCTION kSelectBestCompatibleDriver = 0x17;
  // The inner DI_FUNCTION braces give both pairs the same type, which the braced list needs to be
  // deduced.
  for (auto [function, post] : {std::pair{DI_FUNCTION{DIF_INSTALLDEVICE}, true},
                                std::pair{kSelectBestCompatibleDriver, false}}) {
    Installation in({.variable = Word(0x0002)});
    EXPECT_EQ(in.Call(function, post), 0u);
    EXPECT_EQ(in.Variable(), Word(0x0002));
    EXPECT_TRUE(in.device().flags_ex_stored.empty());
    EXPECT_TRUE(in.server().variables().writes().empty());
  }
}

}  // namespace
}  // namespace coinst_test
