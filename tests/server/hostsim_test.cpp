#include <gtest/gtest.h>

#include <sstream>

#include "commands.h"
#include "fixtures/platform.h"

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
  EXPECT_NE(text.find("port  2"), std::string::npos) << text;
  EXPECT_NE(text.find("nvme nvme0"), std::string::npos) << text;
  EXPECT_NE(text.find("2048 x 4096"), std::string::npos) << text;
}

TEST(Hostsim, BadArgumentsExitNonZeroWithUsage) {
  fixtures::TempDir dir;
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

}  // namespace
