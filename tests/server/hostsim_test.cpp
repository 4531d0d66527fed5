/*
 * Runs the hostsim commands as functions, passing argument lists and string streams and checking
 * the exit codes and the text they print. Each test works in its own temporary folder: Create
 * makes a server there, then Show or Start reads it back. Two tests go below the commands, one to
 * store a server from a parsed description, the other to script a driver failure before the start.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "commands.h"
#include "fixtures/platform.h"
#include "server/server.h"
#include "storport/port.h"

namespace {

TEST(Hostsim, CreateThenShowListsTheInventory) {
  fixtures::TempDir dir;
  std::ostringstream out, err;
  ASSERT_EQ(hostsim::Create({dir / "s", "--sata", "3", "--nvme", "1", "--size", "8M", "--sector", "4096"}, out, err),
            0)
      << err.str();
  std::ostringstream shown;
  ASSERT_EQ(hostsim::Show({dir / "s"}, shown, err), 0) << err.str();
  const std::string text = shown.str();
  EXPECT_NE(text.find("ahci hba0"), std::string::npos) << text;
  // Ports count from 0, so port 2 is the last of the three SATA disks.
  EXPECT_NE(text.find("port  2"), std::string::npos) << text;
  EXPECT_NE(text.find("nvme nvme0"), std::string::npos) << text;
  // 8M in 4096-byte sectors: 8388608 / 4096 = 2048.
  EXPECT_NE(text.find("2048 x 4096"), std::string::npos) << text;
}

TEST(Hostsim, BadArgumentsExitNonZeroWithUsage) {
  fixtures::TempDir dir;
  // In order: no arguments, no folder, an option without its value, a count that is not a number,
  // an unsupported sector size, a size that is not a whole number of sectors (1000 / 512), and an
  // unknown option.
  const hostsim::Args cases[] = {
      {},
      {"--sata", "2"},
      {dir / "a", "--sata"},
      {dir / "b", "--sata", "many"},
      {dir / "c", "--sector", "520"},
      {dir / "d", "--size", "1000", "--sector", "512"},
      {dir / "e", "--colour", "red"},
  };
  for (const auto& args : cases) {
    std::ostringstream out, err;
    EXPECT_NE(hostsim::Create(args, out, err), 0);
    EXPECT_NE(err.str().find("usage:"), std::string::npos) << err.str();
  }
  std::ostringstream out, err;
  EXPECT_EQ(hostsim::Show({dir / "missing"}, out, err), 1);
  EXPECT_NE(err.str().find("holds no server"), std::string::npos);
}

// What a folder holds: each file's size (a missing folder holds nothing).
std::map<std::string, uintmax_t> Sizes(const std::string& folder) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  // With an error code passed, opening a missing folder yields an empty range instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out[e.path().filename()] = e.file_size(ec);
  return out;
}

// Create makes a whole server in a new or empty folder, or leaves nothing.
TEST(Hostsim, CreateBuildsAWholeServerInAnEmptyFolderOrLeavesNothing) {
  fixtures::TempDir dir;
  std::ostringstream out, err;
  // A file of an image's name is never taken as a disk's contents.
  std::filesystem::create_directory(dir / "old");
  // The temporary stream closes at the end of this statement, so the 9 bytes are on disk before
  // Create looks at the folder.
  std::ofstream(dir / "old/hba0-port0.img") << "old bytes";
  EXPECT_EQ(hostsim::Create({dir / "old", "--sata", "1", "--size", "1M"}, out, err), 1);
  EXPECT_NE(err.str().find("is not empty"), std::string::npos) << err.str();
  EXPECT_EQ(Sizes(dir / "old"), (std::map<std::string, uintmax_t>{{"hba0-port0.img", 9}}));

  // An image that cannot be sized part way: nothing is left, and the folder can be made later.
  struct rlimit limit, small = {4u << 20, 4u << 20};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again, and the later tests would keep it.
  small.rlim_max = limit.rlim_max;
  // Growing a file past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the call fail with an error that Create can handle; the 8M images exceed the 4M limit.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int failed = hostsim::Create({dir / "part", "--sata", "2", "--size", "8M"}, out, err);
  // The limit and the handler are put back before the result is checked, so a failed check cannot
  // leave them in force.
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "part"));
  std::filesystem::create_directory(dir / "empty");
  // The same disks as in the failed attempt, now in a folder that exists but is empty.
  EXPECT_EQ(hostsim::Create({dir / "empty", "--sata", "2", "--size", "8M"}, out, err), 0) << err.str();
  EXPECT_EQ(hostsim::Show({dir / "empty"}, out, err), 0) << err.str();
}

// Show changes nothing; an image that is missing or of another size than its disk is reported.
TEST(Hostsim, ShowChangesNothingAndReportsMissingOrMisSizedImages) {
  fixtures::TempDir dir;
  std::ostringstream out, err;
  ASSERT_EQ(hostsim::Create({dir / "s", "--sata", "2", "--size", "1M"}, out, err), 0) << err.str();
  const auto whole = Sizes(dir / "s");
  ASSERT_EQ(whole.at("hba0-port1.img"), 1u << 20);
  // The changes build on each other: the image goes from 1M to 4096 bytes, then to 3M, then away.
  // The removal has to be last, since resize_file needs an existing file.
  for (const char* change : {"shorter", "longer", "missing"}) {
    SCOPED_TRACE(change);
    const std::string image = dir / "s/hba0-port1.img";
    if (std::string(change) == "missing")
      std::filesystem::remove(image);
    else
      std::filesystem::resize_file(image, std::string(change) == "shorter" ? 4096 : 3u << 20);
    // Taken after the damage, so the comparison below shows just what Show did; recreating a
    // missing image or correcting a size would make it differ.
    const auto before = Sizes(dir / "s");
    std::ostringstream shown, why;
    EXPECT_EQ(hostsim::Show({dir / "s"}, shown, why), 1);
    EXPECT_NE(why.str().find("hba0-port1.img"), std::string::npos) << why.str();
    EXPECT_EQ(Sizes(dir / "s"), before);
  }
}

// Start boots the drivers the description names and shows what the host and the RAID driver see.
TEST(Hostsim, StartShowsTheTargetsAndTheDisksTheRaidDriverFound) {
  fixtures::TempDir dir;
  std::ostringstream out, err;
  ASSERT_EQ(hostsim::Create({dir / "s", "--sata", "2", "--size", "64M", "--sector", "4096"}, out, err), 0)
      << err.str();
  std::ostringstream shown;
  ASSERT_EQ(hostsim::Start({dir / "s"}, shown, err), 0) << err.str();
  const std::string text = shown.str();
  EXPECT_NE(text.find("adapter hba0 (norvix700)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("hba0:1:0:0    configuration device"), std::string::npos) << text;
  // The count matches the two disks made with --sata 2.
  EXPECT_NE(text.find("configuration store found 2 disks"), std::string::npos) << text;
  EXPECT_NE(text.find("64.0 MiB 4K  online"), std::string::npos) << text;
  EXPECT_NE(text.find("Emulated SATA Disk, serial ES000001"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped"), std::string::npos) << text;
}

TEST(Hostsim, StartRunsTheMessageInterfaceDriverToo) {
  fixtures::TempDir dir;
  server::Description d;
  std::string why;
  // The controller is given as description text with its driver named, and the folder is then made
  // through Server::Create instead of the command.
  ASSERT_TRUE(server::ParseDescription("server processors=2 pmem=64K\novx3 name=hba driver=ovx3drv\n", &d, &why))
      << why;
  ASSERT_TRUE(server::Server::Create(dir / "o", d, &why)) << why;
  std::ostringstream out, err;
  EXPECT_EQ(hostsim::Start({dir / "o"}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("adapter hba (ovx3drv)\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("configuration store"), std::string::npos) << "no RAID driver on this server";
}

TEST(Hostsim, ADriverThatFailsToStartIsReportedWithItsStatus) {
  fixtures::TempDir dir;
  std::ostringstream out, err;
  ASSERT_EQ(hostsim::Create({dir / "s", "--sata", "1", "--size", "8M"}, out, err), 0) << err.str();
  // This test opens the server itself instead of calling Start, so it registers the driver
  // packages itself too.
  hostsim::RegisterPackages();
  std::string why;
  auto s = server::Server::Open(dir / "s", &why);
  ASSERT_TRUE(s) << why;
  storport::Script script;
  script.initialize_status = 0xC0000001;
  // The script applies to the next start on this server, so it must be set before StartServer
  // runs.
  storport::Port::ScriptNextStart(*s, script);
  std::ostringstream shown, failed;
  // Start takes a folder, so the server already opened and scripted here is handed to StartServer.
  EXPECT_EQ(hostsim::StartServer(*s, "s", shown, failed), 1);
  EXPECT_NE(failed.str().find("norvix700 failed to start"), std::string::npos) << failed.str();
  // The scripted status must reach the error text in hexadecimal.
  EXPECT_NE(failed.str().find("C0000001"), std::string::npos) << failed.str();
}

}  // namespace
