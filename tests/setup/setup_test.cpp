// The installation host's own behaviour where co-installers and drivers rely on it.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/platform.h"
#include "kernel/nt.h"
#include "setup/host.h"

namespace {

// User-mode calls take the GUID as this text; the kernel-side check parses the same text into
// bytes, so both name one variable.
constexpr const char* kGuidText = "{0d1c2b3a-4f5e-6a7b-8c9d-aebfc0d1e2f3}";

// Returns a server in memory, not yet started, with one NVMe controller and one SMBIOS string; a
// test that needs the kernel side calls Start itself. If creation fails, the test is marked failed
// and the pointer returned is null.
std::unique_ptr<server::Server> MakeServer(bool uefi = true) {
  server::Description d;
  d.uefi = uefi;
  server::ControllerDesc c;
  c.kind = "nvme";
  c.name = "nvme0";
  // These numbers come back in the hardware IDs checked below: 0x1E7A and 0xA801 become
  // SUBSYS_A8011E7A, and the last three bytes become CC_010802.
  c.ids = {0x144D, 0xA808, 0x1E7A, 0xA801, 0x02, 0x01, 0x08, 0x02};
  d.controllers.push_back(c);
  fw::SmbiosStructure oem;
  oem.type = 11;
  oem.formatted = {1};
  oem.strings = {"26[1]"};
  d.smbios.push_back(oem);
  std::string error;
  auto s = server::Server::InMemory(d, &error);
  EXPECT_TRUE(s) << error;
  return s;
}

// AdjustTokenPrivileges returns TRUE even when it could not assign the privilege, so success also
// needs GetLastError to be ERROR_SUCCESS. That is read before CloseHandle, which may change it.
// The lookup comes first because it fills in the Luid to adjust.
BOOL EnableFirmwarePrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return FALSE;
  TOKEN_PRIVILEGES tp = {};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  BOOL ok = LookupPrivilegeValueA(nullptr, SE_SYSTEM_ENVIRONMENT_NAME, &tp.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return ok;
}

TEST(SetupHost, FirmwareVariablesShareTheKernelsStore) {
  auto s = MakeServer();
  std::string error;
  ASSERT_TRUE(s->Start(&error)) << error;
  setup::Host host(*s);
  // The Win32 calls below take no host argument; the scope decides which host answers them.
  setup::HostScope scope(&host);
  uint8_t value[2] = {0x34, 0x12};
  // Holding the privilege is not enough: until it is enabled, the write is refused. The single
  // entry in writes() further down shows that this attempt stored nothing.
  EXPECT_FALSE(SetFirmwareEnvironmentVariableA("Probe", kGuidText, value, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));

  ASSERT_TRUE(EnableFirmwarePrivilege());
  ASSERT_TRUE(SetFirmwareEnvironmentVariableA("Probe", kGuidText, value, 2));
  ASSERT_EQ(s->variables().writes().size(), 1u);
  // This call has no attributes parameter, so the host supplies the three usual ones.
  EXPECT_EQ(s->variables().writes()[0].attributes, fw::kVarNonVolatile | fw::kVarBootService | fw::kVarRuntime);

  // The driver's routine reads what user mode wrote.
  s->Enter([&] {
    GUID guid;
    fw::Guid g;
    ASSERT_TRUE(fw::ParseGuid(kGuidText, &g));
    // The kernel routine takes a GUID structure while the parser yields plain bytes, so they are
    // copied across.
    memcpy(&guid, g.data(), sizeof guid);
    uint8_t read[4] = {};
    ULONG length = sizeof read, attributes = 0;
    EXPECT_EQ(ExGetFirmwareEnvironmentVariable("Probe", &guid, read, &length, &attributes), STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(read[1], 0x12);
  });

  // One byte of room for the two-byte value. These calls report failure by returning 0, and the
  // last error tells a short buffer from a missing variable.
  uint8_t small[1];
  EXPECT_EQ(GetFirmwareEnvironmentVariableA("Probe", kGuidText, small, 1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetFirmwareEnvironmentVariableA("Absent", kGuidText, small, 1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  s->Stop();

  auto bios = MakeServer(false);
  setup::Host bios_host(*bios);
  setup::HostScope bios_scope(&bios_host);
  // The privilege is enabled for this second host too, so that the failure below comes from the
  // firmware mode and not from a missing privilege.
  ASSERT_TRUE(EnableFirmwarePrivilege());
  EXPECT_EQ(GetFirmwareEnvironmentVariableA("Probe", kGuidText, small, 1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(bios_host.open_handles(), 0u);
}

// With the privilege not held, the adjust call still returns TRUE and the last error alone tells.
// The handle count follows the token from open to close.
TEST(SetupHost, PrivilegeNotHeldIsNotAllAssigned) {
  auto s = MakeServer();
  setup::Host host(*s);
  setup::HostScope scope(&host);
  host.SetPrivilegeHeld(SE_SYSTEM_ENVIRONMENT_NAME, false);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  EXPECT_EQ(host.open_handles(), 1u);
  TOKEN_PRIVILEGES tp = {};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SYSTEM_ENVIRONMENT_NAME, &tp.Privileges[0].Luid));
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_FALSE(host.PrivilegeEnabled(SE_SYSTEM_ENVIRONMENT_NAME));
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_EQ(host.open_handles(), 0u);
  // Installed just before the second close, which the host reports as a failure that this test
  // expects.
  fixtures::ExpectFailures failures;
  EXPECT_FALSE(CloseHandle(token));
  EXPECT_TRUE(failures.Saw("not an open handle"));
}

TEST(SetupHost, DeviceIdsListsAndDetails) {
  auto s = MakeServer();
  setup::Host host(*s);
  setup::HostScope scope(&host);
  setup::Device& d = host.devices().at(0);
  SP_DEVINFO_DATA data = host.DeviceData(d);
  HDEVINFO set = host.device_set();

  DWORD required = 0, type = 0;
  // With no buffer the call fails but gives the size needed, which the second call then uses.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<char> ids(required);
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, reinterpret_cast<PBYTE>(ids.data()),
                                                required, nullptr));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // IDs run from the most specific to the least. Each ends in a zero, and sizeof also counts the
  // literal's own closing zero, which supplies the second one that ends a multi-string.
  const char expected[] =
      "PCI\\VEN_144D&DEV_A808&SUBSYS_A8011E7A&REV_02\0PCI\\VEN_144D&DEV_A808&SUBSYS_A8011E7A\0"
      "PCI\\VEN_144D&DEV_A808&CC_010802\0PCI\\VEN_144D&DEV_A808&CC_0108\0";
  EXPECT_EQ(std::string(ids.begin(), ids.end()), std::string(expected, sizeof expected));

  SP_DRVINFO_DATA_A info = {};
  info.cbSize = sizeof info;
  EXPECT_FALSE(SetupDiEnumDriverInfoA(set, &data, SPDIT_CLASSDRIVER, 0, &info));  // not built yet
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &data, SPDIT_CLASSDRIVER));
  std::vector<std::string> sections;
  // A call that fails ends the loop, and the last error checked after it shows that it ended
  // because the list ran out.
  for (DWORD i = 0; SetupDiEnumDriverInfoA(set, &data, SPDIT_CLASSDRIVER, i, &info); ++i) {
    SP_DRVINFO_DETAIL_DATA_A detail = {};
    detail.cbSize = sizeof detail;
    DWORD needed = 0;
    // The fixed part only: the section name is there, the IDs are not.
    EXPECT_FALSE(SetupDiGetDriverInfoDetailA(set, &data, &info, &detail, sizeof detail, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(needed, sizeof detail);
    sections.push_back(detail.SectionName);
    std::vector<uint8_t> whole(needed);
    auto* full = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_A>(whole.data());
    // cbSize names the size of the fixed structure, not of the larger buffer, whose size is passed
    // separately.
    full->cbSize = sizeof detail;
    ASSERT_TRUE(SetupDiGetDriverInfoDetailA(set, &data, &info, full, needed, nullptr));
    EXPECT_STREQ(full->HardwareID, "PCI\\CC_010802");
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(sections, (std::vector<std::string>{"norvix_Inst_VST_nvme", "Stornvme_Inst"}));
}

TEST(SetupHost, RawSmbiosData) {
  auto s = MakeServer();
  setup::Host host(*s);
  setup::HostScope scope(&host);
  UINT size = GetSystemFirmwareTable(RSMB_PROVIDER_SIGNATURE, 0, nullptr, 0);
  ASSERT_GT(size, 8u);
  std::vector<uint8_t> raw(size);
  ASSERT_EQ(GetSystemFirmwareTable(RSMB_PROVIDER_SIGNATURE, 0, raw.data(), size), size);
  uint32_t length;
  memcpy(&length, raw.data() + 4, 4);
  EXPECT_EQ(length, size - 8);
  // Built from a range, the string keeps the zero bytes inside the table, so the search sees past
  // them.
  const std::string table(raw.begin() + 8, raw.end());
  EXPECT_NE(table.find("26[1]"), std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(table[0]), 11);  // the first structure's type
}

}  // namespace
