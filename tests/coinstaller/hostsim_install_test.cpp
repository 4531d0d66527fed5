// hostsim install on a server folder: the drivers chosen land in the description, and the
// firmware variable and the registry keep what the co-installer wrote across a restart.
#include <gtest/gtest.h>

#include <sstream>

#include "commands.h"
#include "fixtures/platform.h"
#include "selvaro7/selvaro7.h"
#include "server/server.h"

namespace {

fw::Guid ModeGuid() {
  fw::Guid guid{};
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. A text that does not parse fails the test and leaves the GUID as it is.
  EXPECT_TRUE(fw::ParseGuid(SELVARO7_NVME_MODE_GUID, &guid));
  return guid;
}

// Goes through the folder on disk from end to end: create, plant the variable, install, start and
// stop, then reopen and compare. Each step opens the server anew, so a value kept only in memory
// would be lost before the checks.
TEST(HostsimInstall, ChoiceWriteBackAndUpdateMarkSurviveARestart) {
  fixtures::TempDir tmp;
  const std::string dir = tmp / "server";
  std::ostringstream out, err;
  ASSERT_EQ(hostsim::Create({dir, "--sata", "1", "--nvme", "1", "--size", "1M"}, out, err), 0) << err.str();
  {
    std::string why;
    auto s = server::Server::Open(dir, &why);
    ASSERT_TRUE(s) << why;
    // The bytes are little-endian, so this is 0x0002, non-RAID mode. The install adds bit 2, and
    // 0x06, 0x00 is expected at the end.
    s->variables().Put(SELVARO7_NVME_MODE_VARIABLE, ModeGuid(), 7, {0x02, 0x00});
  }

  ASSERT_EQ(hostsim::Install({dir}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("nvme0: stornvme (Stornvme_Inst, installed by the co-installer)"), std::string::npos)
      << out.str();
  // The same variable leaves the SATA controller with its RAID section, since the mode only steers
  // NVMe drives.
  EXPECT_NE(out.str().find("hba0: norvix700 (norvix_Inst_VST, the device installer's choice)"), std::string::npos);

  std::string why;
  {
    auto s = server::Server::Open(dir, &why);
    ASSERT_TRUE(s) << why;
    ASSERT_TRUE(s->Start(&why)) << why;
    s->Stop();
  }
  auto s = server::Server::Open(dir, &why);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(s->description().FindController("nvme0")->driver, "stornvme");
  EXPECT_EQ(s->description().FindController("hba0")->driver, "norvix700");
  std::vector<uint8_t> value;
  uint32_t attributes = 0;
  ASSERT_TRUE(s->variables().Peek(SELVARO7_NVME_MODE_VARIABLE, ModeGuid(), &value, &attributes));
  EXPECT_EQ(value, (std::vector<uint8_t>{0x06, 0x00}));
  EXPECT_EQ(attributes, fw::kVarNonVolatile | fw::kVarBootService | fw::kVarRuntime);
  uint32_t update = 0;
  ASSERT_TRUE(s->registry().GetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\norvixf6", "IsUpdate", &update));
  EXPECT_EQ(update, 2u);
}

// Status 2 stands for a wrong number of folders, none or two, and status 1 for a well-formed call
// whose folder holds no server.
TEST(HostsimInstall, RefusesBadArgumentsAndMissingFolders) {
  fixtures::TempDir tmp;
  std::ostringstream out, err;
  EXPECT_EQ(hostsim::Install({}, out, err), 2);
  EXPECT_EQ(hostsim::Install({tmp / "a", tmp / "b"}, out, err), 2);
  EXPECT_EQ(hostsim::Install({tmp / "none"}, out, err), 1);
  EXPECT_NE(err.str().find("holds no server"), std::string::npos) << err.str();
}

}  // namespace
